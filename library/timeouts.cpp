// timeouts.cpp - the library's clock, its deadlines and its one TCP connection.
#include "internal.h"

#include <limits.h>
#include <netdb.h>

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

}  // namespace

void ovra__timevaladd(struct timeval *tv, long ms) { timeval_add_ms(tv, ms); }

namespace {

inline bool later(const struct timeval &a, const struct timeval &b) { return ovra__timeval_later(a, b); }

// The caller's timeout, when one is kept, becomes zero: something is due now.
void timeout_now(struct timeval **tv_io, struct timeval *tvbuf) {
  if (!tv_io) return;
  if (!*tv_io) *tv_io = tvbuf;
  (*tv_io)->tv_sec = 0;
  (*tv_io)->tv_usec = 0;
}

// The caller's timeout is lowered to the time left until `deadline`.
void timeout_until(struct timeval **tv_io, struct timeval *tvbuf, struct timeval now,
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
      timeout_now(tv_io, tvbuf);
      return;
    }
    // Acting on one query never touches another query of the queue (a
    // resend goes to the tail with a fresh deadline, a failure leaves for
    // output or intdone), so the walk goes on from the saved successor;
    // starting again from the head would find nothing more and would make
    // a burst of expiries quadratic in the length of the queue.
    ovra__wait_unlink(ads, qu);
    if (qu->state == query_tosend)
      ovra__query_send(qu, now);
    else
      ovra__query_error(qu, ovra_st_timeout);
  }
  if (pending) timeout_until(tv_io, tvbuf, now, nearest);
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
      timeout_until(tv_io, tvbuf, now, deadline);
      return;
    }
    if (!act) {
      timeout_now(tv_io, tvbuf);
      return;
    }
    ovra__wait_unlink(ads, qu);
    if (qu->state == query_tosend)
      ovra__query_send(qu, now);
    else
      ovra__query_error(qu, ovra_st_timeout);
  }
}

void close_tcp(ovra_state ads) {
  sys::close(ads->tcpsocket);
  ads->tcpsocket = -1;
  ads->tcpsend.used = 0;
  ads->tcprecv.used = 0;
  ads->tcprecv_skip = 0;
  ads->tcpanswered = false;
}

void tcp_broken_events(ovra_state ads) {
  OVRA_ASSERT(ads->tcpstate == server_broken);
  ovra_query next;
  for (ovra_query qu = ads->tcpw.head; qu; qu = next) {
    next = qu->next;
    OVRA_ASSERT(qu->state == query_tcpw);
    if (qu->retries > ads->nservers) {
      ovra__wait_unlink(ads, qu);
      ovra__query_error(qu, ovra_st_allservfail);
    }
  }
  ads->tcpstate = server_disconnected;
}

void tcp_connected(ovra_state ads) {
  ovra__log_debug(ads, ads->tcpserver, nullptr, "TCP connected");
  ads->tcpstate = server_ok;
  for (ovra_query qu = ads->tcpw.head; qu; qu = qu->next) ovra__tcp_send_query(qu);
}

enum class attempt { made, failed_locally };

// Up to one attempt per nameserver.  A failure before connect() is ours,
// not a nameserver's, and is reported to the caller so that it can end the
// pass instead of trying again at once.
attempt tcp_tryconnect(ovra_state ads, struct timeval now) {
  for (int tries = 0; tries < ads->nservers; tries++) {
    if (ads->tcpstate != server_disconnected) return attempt::made;
    OVRA_ASSERT(!ads->tcpsend.used && !ads->tcprecv.used && !ads->tcprecv_skip);

    const struct protoent *proto = getprotobyname("tcp");
    if (!proto) {
      ovra__log_diag(ads, -1, nullptr, "unable to find protocol no. for TCP !");
      return attempt::failed_locally;
    }
    const server_entry *server = &ads->servers[ads->tcpserver];
    int fd = sys::socket(server->addr.sa.sa_family, SOCK_STREAM, proto->p_proto);
    if (fd < 0) {
      ovra__log_diag(ads, -1, nullptr, "cannot create TCP socket: %s", strerror(errno));
      return attempt::failed_locally;
    }
    if (int e = ovra__set_nonblocking(ads, fd)) {
      ovra__log_diag(ads, -1, nullptr, "cannot make TCP socket nonblocking: %s", strerror(e));
      sys::close(fd);
      return attempt::failed_locally;
    }

    int r = sys::connect(fd, &server->addr.sa, (socklen_t)server->len);
    ads->tcpsocket = fd;
    ads->tcpstate = server_connecting;
    if (r == 0) {
      tcp_connected(ads);
      return attempt::made;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      ads->tcptimeout = now;
      timeval_add_ms(&ads->tcptimeout, TCPCONNMS);
      return attempt::made;
    }
    ovra__tcp_broken(ads, "connect", strerror(errno));
    tcp_broken_events(ads);
  }
  return attempt::made;
}

// The waiting TCP queries cannot be served at all while we cannot even make
// a socket; failing them now ends the pass, where leaving them would make
// every later pass try again at once (the caller's timeout is zero while
// queries wait with no connection) and spin until their own deadline.
void tcp_fail_waiting(ovra_state ads) {
  while (ovra_query qu = ads->tcpw.head) {
    ovra__wait_unlink(ads, qu);
    ovra__query_error(qu, ovra_st_systemfail);
  }
}

void tcp_events(ovra_state ads, int act, struct timeval **tv_io, struct timeval *tvbuf,
                struct timeval now) {
  for (;;) {
    switch (ads->tcpstate) {
      case server_disconnected:
        if (!ads->tcpw.head) return;
        if (!act) {
          timeout_now(tv_io, tvbuf);
          return;
        }
        if (tcp_tryconnect(ads, now) == attempt::failed_locally) {
          tcp_fail_waiting(ads);
          return;
        }
        continue;

      case server_broken:
        if (!act) {
          timeout_now(tv_io, tvbuf);
          return;
        }
        tcp_broken_events(ads);
        if (!ads->tcpw.head) return;
        if (tcp_tryconnect(ads, now) == attempt::failed_locally) {
          tcp_fail_waiting(ads);
          return;
        }
        continue;

      case server_ok:
        // No idle deadline while queries wait: their own deadlines rule.
        if (ads->tcpw.head) return;
        if (!ads->tcptimeout.tv_sec) {
          OVRA_ASSERT(!ads->tcptimeout.tv_usec);
          ads->tcptimeout = now;
          timeval_add_ms(&ads->tcptimeout, TCPIDLEMS);
        }
        [[fallthrough]];

      case server_connecting:
        if (!act || !later(now, ads->tcptimeout)) {
          timeout_until(tv_io, tvbuf, now, ads->tcptimeout);
          return;
        }
        if (ads->tcpstate == server_connecting) {
          ovra__tcp_broken(ads, "unable to make connection", "timed out");
          continue;
        }
        close_tcp(ads);
        ads->tcpstate = server_disconnected;
        return;

      default:
        OVRA_ASSERT(!"tcpstate value");
    }
  }
}

}  // namespace

void ovra__timeouts_pass(ovra_state ads, int act, struct timeval **tv_io,
                         struct timeval *tvbuf, struct timeval now) {
  queue_timeouts(ads, act, tv_io, tvbuf, now, &ads->udpw, &ads->udpw_in_order);
  queue_timeouts(ads, act, tv_io, tvbuf, now, &ads->tcpw, &ads->tcpw_in_order);
  tcp_events(ads, act, tv_io, tvbuf, now);
}

// ---------------------------------------------------------------------------
// The TCP connection.

void ovra__tcp_tryconnect(ovra_state ads, struct timeval now) { tcp_tryconnect(ads, now); }

void ovra__tcp_broken(ovra_state ads, const char *what, const char *why) {
  OVRA_ASSERT(ads->tcpstate == server_connecting || ads->tcpstate == server_ok);
  if (what) ovra__log_warning(ads, ads->tcpserver, nullptr, "TCP connection failed: %s: %s", what, why);
  // A connection that never came up, or that broke before it answered any
  // query, counts against the waiting queries as a refused one does: a
  // nameserver that accepts and drops every connection is left in turn
  // rather than reconnected to without end.  A connection that has answered
  // may break for ordinary reasons (an idle close, a restart) and is made
  // again at no cost.
  if (ads->tcpstate == server_connecting || !ads->tcpanswered)
    for (ovra_query qu = ads->tcpw.head; qu; qu = qu->next) qu->retries++;
  close_tcp(ads);
  ads->tcpstate = server_broken;
  ads->tcpserver = (ads->tcpserver + 1) % ads->nservers;
}

void ovra__tcp_send_query(ovra_query qu) {
  ovra_state ads = qu->ads;
  if (ads->tcpstate != server_ok) return;
  // RFC 1035 4.2.2: each message on a TCP connection is preceded by its
  // length as two bytes, most significant first.  Room for the whole frame
  // is made first so that a failure never leaves half a frame behind; the
  // query then stays on tcpw and ends by its deadline at the latest.
  const int length = qu->query_length;
  if (length > INT_MAX - 2 - ads->tcpsend.used) return;
  if (!ovra__vbuf_reserve(&ads->tcpsend, ads->tcpsend.used + 2 + length)) return;
  const byte prefix[2] = {(byte)(length >> 8), (byte)length};
  ovra__vbuf_put_unchecked(&ads->tcpsend, prefix, 2);
  ovra__vbuf_put_unchecked(&ads->tcpsend, qu->query_datagram, length);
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
  if (ads->tcpstate == server_connecting || ads->tcpstate == server_ok) {
    close_tcp(ads);
    ads->tcpstate = server_broken;
    ads->tcpserver = (ads->tcpserver + 1) % ads->nservers;
  }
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
