// timeouts.cpp - the library's clock and its deadlines: the timeouts pass
// over the waiting queries and the TCP connection (tcp.cpp), the caller's
// timeout it lowers, and the failure of every waiting query when the
// platform fails us.
#include "internal.h"

#include <initializer_list>

// ---------------------------------------------------------------------------
// Clock and time arithmetic.

int ovra__read_clock(ovra_state ads, struct timeval *tv) {
  if (ads->initflags & ovra_iflag_pid_monotonic) {
    struct timespec ts;
    int r = sys::clock_gettime_monotonic(&ts);
    if (r == 0) {
      tv->tv_sec = ts.tv_sec;
      tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
  }
  return sys::gettimeofday(tv);
}

void ovra__ensure_now(ovra_state ads, const struct timeval **now_io, struct timeval *buf) {
  if (*now_io) return;
  if (ovra__read_clock(ads, buf) == 0) {
    *now_io = buf;
    return;
  }
  ovra__log_diag(ads, -1, nullptr, "gettimeofday/clock_gettime failed: %s", strerror(errno));
  ovra_systemfailure(ads);
}

namespace {

inline void timeval_add_ms(struct timeval *tv, long ms) {
  OVRA_ASSERT(ms >= 0);
  tv->tv_usec += (ms % 1000) * 1000;
  tv->tv_sec += ms / 1000;
  if (tv->tv_usec > 999999) {
    tv->tv_usec -= 1000000;
    tv->tv_sec++;
  }
}

inline bool later(const struct timeval &a, const struct timeval &b) { return ovra__timeval_later(a, b); }

}  // namespace

void ovra__timevaladd(struct timeval *tv, long ms) { timeval_add_ms(tv, ms); }

// ---------------------------------------------------------------------------
// The caller's timeout.

void ovra__timeout_now(struct timeval **tv_io, struct timeval *tvbuf) {
  if (!tv_io) return;
  if (!*tv_io) *tv_io = tvbuf;
  (*tv_io)->tv_sec = 0;
  (*tv_io)->tv_usec = 0;
}

void ovra__timeout_until(struct timeval **tv_io, struct timeval *tvbuf, struct timeval now,
                         struct timeval deadline) {
  if (!tv_io) return;
  struct timeval left;
  left.tv_sec = deadline.tv_sec - now.tv_sec;
  left.tv_usec = deadline.tv_usec - now.tv_usec;
  if (left.tv_usec < 0) {
    left.tv_usec += 1000000;
    left.tv_sec--;
  }
  if (left.tv_sec < 0) left.tv_sec = left.tv_usec = 0;
  if (!*tv_io) {
    *tvbuf = left;
    *tv_io = tvbuf;
  } else if (later(**tv_io, left)) {
    **tv_io = left;
  }
}

// ---------------------------------------------------------------------------
// The timeouts pass.

namespace {

// A query whose deadline has passed: a query sent by UDP is sent again (to
// the next nameserver, or ends with ovra_st_timeout once its tries are
// spent), one waiting for TCP ends with ovra_st_timeout.
void query_expired(ovra_state ads, ovra_query qu, struct timeval now) {
  ovra__wait_unlink(ads, qu);
  if (qu->state == query_tosend)
    ovra__query_send(qu, now);
  else
    ovra__query_error(qu, ovra_st_timeout);
}

// The pass over one waiting queue, query by query from the head.
void queue_timeouts_walk(ovra_state ads, int act, struct timeval **tv_io, struct timeval *tvbuf,
                         struct timeval now, query_queue *queue) {
  // The caller's timeout is lowered once, to the nearest deadline of the
  // queue: the same as lowering it query by query.
  bool pending = false;
  struct timeval nearest = {0, 0};
  ovra_query next;
  for (ovra_query qu = queue->head; qu; qu = next) {
    next = qu->next;
    // A clock that went back restarts the wait rather than stretching it.
    if (later(qu->timeout_start, now)) qu->timeout_start = now;
    struct timeval deadline = qu->timeout_start;
    timeval_add_ms(&deadline, qu->timeout_ms);
    if (!later(now, deadline)) {
      if (!pending || later(nearest, deadline)) nearest = deadline;
      pending = true;
      continue;
    }
    if (!act) {
      ovra__timeout_now(tv_io, tvbuf);
      return;
    }
    // Acting on one query never touches another query of the queue (a
    // resend goes to the tail with a fresh deadline, a failure leaves for
    // output or intdone), so the walk goes on from the saved successor;
    // starting again from the head would find nothing more and would make
    // a burst of expiries quadratic in the length of the queue.
    query_expired(ads, qu, now);
  }
  if (pending) ovra__timeout_until(tv_io, tvbuf, now, nearest);
}

// Whether the queue is in the order that the short pass relies on.
bool queue_sorted(const query_queue *queue) {
  for (ovra_query qu = queue->head; qu && qu->next; qu = qu->next)
    if (qu->next->timeout_ms != qu->timeout_ms || later(qu->timeout_start, qu->next->timeout_start))
      return false;
  return true;
}

// The pass over one waiting queue.  In a queue known to be in deadline order
// whose latest start is not after `now` (so no start needs to be brought
// back), the queries that have expired are a prefix of the queue and the
// first one that has not holds the nearest deadline: the pass stops there,
// with the same effects in the same order as the walk over every query.
void queue_timeouts(ovra_state ads, int act, struct timeval **tv_io, struct timeval *tvbuf,
                    struct timeval now, query_queue *queue, bool *in_order) {
  if (!queue->head) return;
  if (!*in_order || later(queue->tail->timeout_start, now)) {
    queue_timeouts_walk(ads, act, tv_io, tvbuf, now, queue);
    *in_order = queue_sorted(queue);
    return;
  }
  while (ovra_query qu = queue->head) {
    struct timeval deadline = qu->timeout_start;
    timeval_add_ms(&deadline, qu->timeout_ms);
    if (!later(now, deadline)) {
      ovra__timeout_until(tv_io, tvbuf, now, deadline);
      return;
    }
    if (!act) {
      ovra__timeout_now(tv_io, tvbuf);
      return;
    }
    query_expired(ads, qu, now);
  }
}

}  // namespace

void ovra__timeouts_pass(ovra_state ads, int act, struct timeval **tv_io,
                         struct timeval *tvbuf, struct timeval now) {
  queue_timeouts(ads, act, tv_io, tvbuf, now, &ads->udpw, &ads->udpw_in_order);
  queue_timeouts(ads, act, tv_io, tvbuf, now, &ads->tcpw, &ads->tcpw_in_order);
  ovra__tcp_events(ads, act, tv_io, tvbuf, now);
}

// ---------------------------------------------------------------------------
// Public calls.

void ovra_systemfailure(ovra_state ads) {
  ovra__consistency(ads, nullptr, consistency_entry);
  for (query_queue *queue : {&ads->udpw, &ads->tcpw}) {
    while (ovra_query qu = queue->head) {
      ovra__wait_unlink(ads, qu);
      ovra__query_error(qu, ovra_st_systemfail);
    }
  }
  // No query is left to count a try against, and no message: the failure
  // is the platform's, not the nameserver's.
  if (ads->tcpstate == server_connecting || ads->tcpstate == server_ok)
    ovra__tcp_broken(ads, nullptr, nullptr);
  ovra__api_return(ads, nullptr);
}

void ovra_next_timeout(ovra_state ads, struct timeval **tv_io, struct timeval *tvbuf,
                       struct timeval now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  ovra__timeouts_pass(ads, 0, tv_io, tvbuf, now);
  ovra__api_return(ads, nullptr);
}

void ovra_processtimeouts(ovra_state ads, const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  struct timeval buf;
  ovra__ensure_now(ads, &now, &buf);
  if (now) ovra__timeouts_pass(ads, 1, nullptr, nullptr, *now);
  ovra__api_return(ads, nullptr);
}
