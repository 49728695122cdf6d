// poll.cpp - the poll counterpart of the select integration.
#include "internal.h"

#include <limits.h>

namespace {

// The longest caller timeout we take: its conversion to a time value and
// back (microseconds rounded up to whole milliseconds) cannot overflow.
constexpr int POLL_TIMEOUT_MAX = 2147482647;

}  // namespace

int ovra_beforepoll(ovra_state ads, struct pollfd *fds, int *nfds_io, int *timeout_io,
                    const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  if (timeout_io) {
    struct timeval nowbuf;
    ovra__ensure_now(ads, &now, &nowbuf);
    if (!now) {
      *nfds_io = 0;
      ovra__api_return(ads, nullptr);
      return 0;
    }

    // poll takes any negative timeout as no limit; a larger one than we can
    // carry is cut to the largest we can.
    int ms = *timeout_io;
    if (ms < -1) ms = -1;
    if (ms > POLL_TIMEOUT_MAX) ms = POLL_TIMEOUT_MAX;
    struct timeval tvbuf, *tv = nullptr;
    if (ms >= 0) {
      tvbuf.tv_sec = ms / 1000;
      tvbuf.tv_usec = (ms % 1000) * 1000;
      tv = &tvbuf;
    }
    ovra__timeouts_pass(ads, 0, &tv, &tvbuf, *now);

    if (!tv) {
      *timeout_io = -1;
    } else {
      const long roundup_ms = ((long)tv->tv_usec + 999) / 1000;
      // Library deadlines are seconds away, but a wall clock set back by
      // weeks puts the TCP deadline that far ahead: wait the longest we can
      // rather than overflow.
      if (tv->tv_sec >= (INT_MAX - roundup_ms) / 1000)
        *timeout_io = POLL_TIMEOUT_MAX;
      else
        *timeout_io = (int)(tv->tv_sec * 1000 + roundup_ms);
    }
  }

  const int room = *nfds_io;
  int r = 0;
  if (room >= MAX_POLLFDS) {
    *nfds_io = ovra__pollfds(ads, fds);
  } else {
    struct pollfd local[MAX_POLLFDS];
    const int n = ovra__pollfds(ads, local);
    *nfds_io = n;
    if (room < n)
      r = ERANGE;
    else
      memcpy(fds, local, sizeof local[0] * (size_t)n);
  }
  ovra__api_return(ads, nullptr);
  return r;
}

void ovra_afterpoll(ovra_state ads, const struct pollfd *fds, int nfds, const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  struct timeval nowbuf;
  ovra__ensure_now(ads, &now, &nowbuf);
  if (now) {
    ovra__timeouts_pass(ads, 1, nullptr, nullptr, *now);
    ovra__intdone_run(ads);
    ovra__dispatch_fd_events(ads, fds, nfds, 0, nullptr, nullptr, nullptr, *now, nullptr);
  }
  ovra__api_return(ads, nullptr);
}

int ovra_wait_poll(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r,
                   void **context_r) {
  ovra__consistency(ads, nullptr, consistency_entry);
  int r = ovra__take_finished(ads, query_io, answer_r, context_r);
  while (r == EAGAIN) {
    struct pollfd fds[MAX_POLLFDS];
    int nfds = MAX_POLLFDS, timeout = -1;
    ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
    // No descriptors (there is always a UDP socket) means the clock could
    // not be read: beforepoll has failed every waiting query and set no
    // limit.  Polling that would never return; collect instead, and ask
    // again if a completion started new queries.
    if (!nfds) {
      r = ovra__take_finished(ads, query_io, answer_r, context_r);
      continue;
    }

    int n = sys::poll(fds, (nfds_t)nfds, timeout);
    if (n == -1) {
      const int e = errno;
      if (e == EINTR) {
        if (ads->initflags & ovra_iflag_return_eintr) {
          r = EINTR;
          break;
        }
      } else {
        ovra__log_diag(ads, -1, nullptr, "poll failed in wait: %s", strerror(e));
        ovra_systemfailure(ads);
      }
    } else {
      OVRA_ASSERT(n >= 0);
      ovra_afterpoll(ads, fds, nfds, nullptr);
    }
    r = ovra__take_finished(ads, query_io, answer_r, context_r);
  }
  ovra__api_return(ads, nullptr);
  return r;
}
