// timeouts.cpp - the library's clock, its deadlines and its one TCP connection.
#include "internal.h"

int ovra__read_clock(ovra_state, struct timeval *) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__ensure_now(ovra_state, const struct timeval **, struct timeval *) { OVRA_ASSERT(!"not yet written"); }
void ovra__timevaladd(struct timeval *, long) { OVRA_ASSERT(!"not yet written"); }
void ovra__timeouts_pass(ovra_state, int, struct timeval **, struct timeval *, struct timeval) {
  OVRA_ASSERT(!"not yet written");
}
void ovra__tcp_tryconnect(ovra_state, struct timeval) { OVRA_ASSERT(!"not yet written"); }
void ovra__tcp_broken(ovra_state, const char *, const char *) { OVRA_ASSERT(!"not yet written"); }
void ovra__tcp_send_query(ovra_query) { OVRA_ASSERT(!"not yet written"); }
void ovra_systemfailure(ovra_state) { OVRA_ASSERT(!"not yet written"); }
void ovra_next_timeout(ovra_state, struct timeval **, struct timeval *, struct timeval) {
  OVRA_ASSERT(!"not yet written");
}
void ovra_processtimeouts(ovra_state, const struct timeval *) { OVRA_ASSERT(!"not yet written"); }
