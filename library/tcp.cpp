// tcp.cpp - the one TCP connection: connecting to the current TCP nameserver,
// coming up, breaking and moving on, the idle close, and the framing of the
// queries written to it.  The bytes themselves are read and written by the
// descriptor processing (event.cpp); the timeouts pass (timeouts.cpp) drives
// the connection through its states here.
#include "internal.h"

#include <limits.h>
#include <netdb.h>

namespace {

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
      ovra__tcp_connected(ads);
      return attempt::made;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      ads->tcptimeout = now;
      ovra__timevaladd(&ads->tcptimeout, TCPCONNMS);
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

}  // namespace

void ovra__tcp_events(ovra_state ads, int act, struct timeval **tv_io, struct timeval *tvbuf,
                      struct timeval now) {
  for (;;) {
    switch (ads->tcpstate) {
      case server_disconnected:
        if (!ads->tcpw.head) return;
        if (!act) {
          ovra__timeout_now(tv_io, tvbuf);
          return;
        }
        if (tcp_tryconnect(ads, now) == attempt::failed_locally) {
          tcp_fail_waiting(ads);
          return;
        }
        continue;

      case server_broken:
        if (!act) {
          ovra__timeout_now(tv_io, tvbuf);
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
          ovra__timevaladd(&ads->tcptimeout, TCPIDLEMS);
        }
        [[fallthrough]];

      case server_connecting:
        if (!act || !ovra__timeval_later(now, ads->tcptimeout)) {
          ovra__timeout_until(tv_io, tvbuf, now, ads->tcptimeout);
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

void ovra__tcp_tryconnect(ovra_state ads, struct timeval now) { tcp_tryconnect(ads, now); }

void ovra__tcp_connected(ovra_state ads) {
  ovra__log_debug(ads, ads->tcpserver, nullptr, "TCP connected");
  ads->tcpstate = server_ok;
  for (ovra_query qu = ads->tcpw.head; qu; qu = qu->next) ovra__tcp_send_query(qu);
}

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
