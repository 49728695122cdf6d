// event.cpp - descriptor processing and the select, check and wait interface.
#include "internal.h"

int ovra__pollfds(ovra_state, struct pollfd[MAX_POLLFDS]) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__dispatch_fd_events(ovra_state, const struct pollfd *, int, int, const fd_set *, const fd_set *,
                              const fd_set *, struct timeval, int *) { OVRA_ASSERT(!"not yet written"); }
void ovra__auto_process(ovra_state) { OVRA_ASSERT(!"not yet written"); }
int ovra__take_finished(ovra_state, ovra_query *, ovra_answer **, void **) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra_processreadable(ovra_state, int, const struct timeval *) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra_processwriteable(ovra_state, int, const struct timeval *) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra_processexceptional(ovra_state, int, const struct timeval *) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra_beforeselect(ovra_state, int *, fd_set *, fd_set *, fd_set *, struct timeval **, struct timeval *,
                       const struct timeval *) { OVRA_ASSERT(!"not yet written"); }
void ovra_afterselect(ovra_state, int, const fd_set *, const fd_set *, const fd_set *, const struct timeval *) {
  OVRA_ASSERT(!"not yet written");
}
int ovra_processany(ovra_state) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra_check(ovra_state, ovra_query *, ovra_answer **, void **) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra_wait(ovra_state, ovra_query *, ovra_answer **, void **) { OVRA_ASSERT(!"not yet written"); return 0; }
