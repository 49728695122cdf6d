// poll.cpp - the poll counterpart of the select integration.
#include "internal.h"

int ovra_beforepoll(ovra_state, struct pollfd *, int *, int *, const struct timeval *) {
  OVRA_ASSERT(!"not yet written");
  return 0;
}
void ovra_afterpoll(ovra_state, const struct pollfd *, int, const struct timeval *) { OVRA_ASSERT(!"not yet written"); }
int ovra_wait_poll(ovra_state, ovra_query *, ovra_answer **, void **) { OVRA_ASSERT(!"not yet written"); return 0; }
