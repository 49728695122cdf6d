// event.cpp - descriptor processing and the select, check and wait interface.
#include "internal.h"

namespace {

bool retryable_memory(int e) { return e == ENOMEM || e == ENOBUFS; }

// The caller's fd_sets hold descriptors below FD_SETSIZE only; touching a
// set for any other descriptor would write or read past its end.
bool fits_fd_set(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

// The TCP byte stream: hands on every complete message (RFC 1035 4.2.2:
// a two-byte big-endian length, then the message) and reads more until the
// socket is empty or the connection breaks.
int tcp_read(ovra_state ads, const struct timeval *now) {
  OVRA_ASSERT(!ads->tcprecv_skip);
  int skip = 0;
  for (;;) {
    int want;
    for (;;) {
      // Bytes from skip onward are unconsumed. Worked example: used=10 holding a 7-byte frame
      // (length 5) and 3 more bytes. The first frame is handed on and skip becomes 7. Then 10 >= 9
      // reads a length of, say, 20, and 10 < 29 sets want to 22.
      if (ads->tcprecv.used < skip + 2) {
        want = 2;
        break;
      }
      const int length = (int)get_u16(ads->tcprecv.buf + skip);
      if (ads->tcprecv.used < skip + 2 + length) {
        want = length + 2;
        break;
      }
      // skip is reread from tcprecv_skip after the call, so the value stored there is what moves
      // the loop past this frame.
      ads->tcprecv_skip = skip + 2 + length;
      ovra__procdgram(ads, ads->tcprecv.buf + skip + 2, length, ads->tcpserver, 1, *now);
      // Processing a message can break or close the connection; the buffer must not be touched
      // after that.
      if (ads->tcpstate != server_ok) return 0;
      skip = ads->tcprecv_skip;
    }

    // Consumed frames are moved out, so the partial frame starts at offset 0 and want counts from
    // the buffer start.
    if (skip) {
      memmove(ads->tcprecv.buf, ads->tcprecv.buf + skip, (size_t)(ads->tcprecv.used - skip));
      ads->tcprecv.used -= skip;
    }
    ads->tcprecv_skip = 0;
    // want is what the frame at the front needs, prefix included: 2 when even its length is not in
    // yet.
    if (!ovra__vbuf_reserve(&ads->tcprecv, want)) return ENOMEM;

    OVRA_ASSERT(ads->tcprecv.used <= ads->tcprecv.avail);
    // When the buffer is already full there is nothing to read into; the loop goes round and
    // examines the buffer again.
    if (ads->tcprecv.used < ads->tcprecv.avail) {
      ssize_t r = sys::read(ads->tcpsocket, ads->tcprecv.buf + ads->tcprecv.used,
                            (size_t)(ads->tcprecv.avail - ads->tcprecv.used));
      if (r > 0) {
        ads->tcprecv.used += (int)r;
      } else if (r == 0) {
        ovra__tcp_broken(ads, "read", "closed");
      } else {
        const int e = errno;
        // The socket is empty: every complete frame has been handed on and the partial one waits
        // in the buffer.
        if (e == EAGAIN || e == EWOULDBLOCK) return 0;
        if (retryable_memory(e)) return e;
        // On EINTR the loop simply goes round; with skip reset to 0 the inner loop re-examines the
        // same compacted bytes.
        if (e != EINTR) ovra__tcp_broken(ads, "read", strerror(e));
      }
    }
    if (ads->tcpstate != server_ok) return 0;
    skip = 0;
  }
}

// Every datagram waiting on one UDP socket.  Only a reply from the address
// and port of a configured nameserver is looked at; anybody can send to our
// port.
int udp_read(ovra_state ads, int fd, const struct timeval *now) {
  // A descriptor that is not one of the UDP sockets is not read at all and reports success.
  bool ours = false;
  for (int i = 0; i < ads->nudpsockets; i++) ours = ours || ads->udpsockets[i].fd == fd;
  if (!ours) return 0;

  for (;;) {
    // recvfrom discards whatever part of a datagram does not fit in this buffer.
    byte dgram[DNS_MAXUDP];
    ovra_sockaddr from;
    socklen_t fromlen = sizeof from;
    ssize_t r = sys::recvfrom(fd, dgram, sizeof dgram, 0, &from.sa, &fromlen);
    if (r < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return 0;
      if (retryable_memory(e)) return e;
      ovra__log_warning(ads, -1, nullptr, "datagram receive error: %s", strerror(e));
      return 0;
    }
    int server;
    // The matching server's index goes to ovra__procdgram, so a reply is tied to the nameserver
    // whose address and port it came from.
    for (server = 0; server < ads->nservers; server++)
      if (ovra__sockaddr_same(&from.sa, &ads->servers[server].addr.sa)) break;
    if (server == ads->nservers) {
      char text[ADDR_TEXT_BUFSZ];
      ovra__log_warning(ads, -1, nullptr, "datagram received from unknown nameserver %s",
                        ovra__sockaddr_ntoa(&from.sa, text));
      continue;
    }
    ovra__procdgram(ads, dgram, (int)r, server, 0, *now);
  }
}

// Has the connection in progress come up?  A zero-timeout select (or poll
// for a descriptor that no fd_set can hold), then a one-byte read that must
// find nothing: a nameserver speaks only when asked.
int tcp_connect_check(ovra_state ads) {
  // The one-byte probe below reads into tcprecv at offset 0, which is only possible while nothing
  // has been received.
  OVRA_ASSERT(!ads->tcprecv.used && !ads->tcprecv_skip);
  for (;;) {
    int r;
    if (fits_fd_set(ads->tcpsocket)) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(ads->tcpsocket, &writable);
      struct timeval zero = {0, 0};
      r = sys::select(ads->tcpsocket + 1, nullptr, &writable, nullptr, &zero);
      // Only this descriptor was put in the set, so a positive count can only mean it is writable.
      if (r > 0) OVRA_ASSERT(FD_ISSET(ads->tcpsocket, &writable));
    } else {
      struct pollfd pfd = {ads->tcpsocket, POLLOUT, 0};
      r = sys::poll(&pfd, 1, 0);
    }
    // Not yet writable means the connect is still in progress, so the writable event will come
    // again.
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      ovra__tcp_broken(ads, "select", "failed connecting writeability check");
      return 0;
    }

    if (!ovra__vbuf_reserve(&ads->tcprecv, 1)) return ENOMEM;
    ssize_t n = sys::read(ads->tcpsocket, ads->tcprecv.buf, 1);
    // Finding nothing to read means the connection is up and the server silent, as expected.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      ovra__tcp_connected(ads);
      return 0;
    }
    // The stray byte sits in tcprecv.buf but is never counted in used; the connection is dropped
    // anyway.
    if (n > 0) {
      ovra__tcp_broken(ads, "connect/read", "sent data before first request");
      return 0;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (retryable_memory(e)) return e;
    ovra__tcp_broken(ads, "connect/read", strerror(e));
    return 0;
  }
}

// Writes what waits in tcpsend, under the SIGPIPE guard.  A write that takes
// nothing (a socket never does, a hook can) ends the drain: the writable
// event asks again while bytes remain, and a loop here would never end.
int tcp_drain(ovra_state ads) {
  while (ads->tcpsend.used) {
    ovra__sigpipe_protect(ads);
    ssize_t r = sys::write(ads->tcpsocket, ads->tcpsend.buf, (size_t)ads->tcpsend.used);
    // errno is taken before the unprotect call so that nothing in between can change it.
    const int e = errno;
    ovra__sigpipe_unprotect(ads);
    if (r > 0) {
      OVRA_ASSERT(r <= ads->tcpsend.used);
      ads->tcpsend.used -= (int)r;
      // The unwritten tail moves to the front. Example: used=100 and r=60 leave 40 bytes, moved
      // from offset 60.
      memmove(ads->tcpsend.buf, ads->tcpsend.buf + r, (size_t)ads->tcpsend.used);
      continue;
    }
    if (r == 0) return 0;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    if (retryable_memory(e)) return e;
    ovra__tcp_broken(ads, "write", strerror(e));
    return 0;
  }
  return 0;
}

typedef int handler_fn(ovra_state ads, int fd, const struct timeval *now);

void dispatch_one_event(ovra_state ads, int fd, int revents, int flag, int maxfd,
                        const fd_set *set, handler_fn *handler, struct timeval now,
                        int *result_r) {
  // An event the descriptor did not report is skipped. With a caller's set, the descriptor must
  // also lie below maxfd, fit an fd_set and be marked there.
  if (!(revents & flag)) return;
  if (set && !(fd < maxfd && fits_fd_set(fd) && FD_ISSET(fd, set))) return;
  int r = handler(ads, fd, &now);
  if (!r) return;
  // With result_r, a later failing handler overwrites an earlier code. Without it, any failure is
  // logged and becomes a system failure.
  if (result_r) {
    *result_r = r;
    return;
  }
  ovra__log_diag(ads, -1, nullptr, "process fd failed after select: %s", strerror(r));
  ovra_systemfailure(ads);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interest list and dispatch.

int ovra__pollfds(ovra_state ads, struct pollfd pollfds[MAX_POLLFDS]) {
  int n = 0;
  // Each UDP socket is watched for input. The TCP socket is watched for writability while
  // connecting, and for input, urgent data and, only while bytes wait to be sent, writability once
  // up.
  for (int i = 0; i < ads->nudpsockets; i++) pollfds[n++] = {ads->udpsockets[i].fd, POLLIN, 0};
  switch (ads->tcpstate) {
    case server_connecting:
      pollfds[n++] = {ads->tcpsocket, POLLOUT, 0};
      break;
    case server_ok:
      pollfds[n++] = {ads->tcpsocket,
                      (short)(POLLIN | POLLPRI | (ads->tcpsend.used ? POLLOUT : 0)), 0};
      break;
    default:
      break;
  }
  OVRA_ASSERT(n <= MAX_POLLFDS);
  return n;
}

void ovra__dispatch_fd_events(ovra_state ads, const struct pollfd *pollfds, int npollfds,
                              int maxfd, const fd_set *readfds, const fd_set *writefds,
                              const fd_set *exceptfds, struct timeval now, int *result_r) {
  for (int i = 0; i < npollfds; i++) {
    const int fd = pollfds[i].fd, revents = pollfds[i].revents;
    // For each descriptor the handlers run in a fixed order: readable, then writable, then
    // exceptional.
    dispatch_one_event(ads, fd, revents, POLLIN, maxfd, readfds, ovra_processreadable, now, result_r);
    dispatch_one_event(ads, fd, revents, POLLOUT, maxfd, writefds, ovra_processwriteable, now, result_r);
    dispatch_one_event(ads, fd, revents, POLLPRI, maxfd, exceptfds, ovra_processexceptional, now, result_r);
  }
}

// ---------------------------------------------------------------------------
// Descriptor processing.

int ovra_processreadable(ovra_state ads, int fd, const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  // The TCP socket is read here only when its connection is up. Any other descriptor goes to
  // udp_read, which ignores descriptors that are not its own.
  int r = ads->tcpstate == server_ok && fd == ads->tcpsocket ? tcp_read(ads, now)
                                                             : udp_read(ads, fd, now);
  ovra__api_return(ads, nullptr);
  return r;
}

int ovra_processwriteable(ovra_state ads, int fd, const struct timeval *) {
  ovra__consistency(ads, nullptr, consistency_entry);
  int r = 0;
  if (fd == ads->tcpsocket) {
    // The writable event means completion while connecting and room to send once connected. In any
    // other state it is ignored.
    if (ads->tcpstate == server_connecting)
      r = tcp_connect_check(ads);
    else if (ads->tcpstate == server_ok)
      r = tcp_drain(ads);
  }
  ovra__api_return(ads, nullptr);
  return r;
}

int ovra_processexceptional(ovra_state ads, int fd, const struct timeval *) {
  ovra__consistency(ads, nullptr, consistency_entry);
  if ((ads->tcpstate == server_connecting || ads->tcpstate == server_ok) && fd == ads->tcpsocket)
    ovra__tcp_broken(ads, "poll/select", "exceptional condition detected");
  ovra__api_return(ads, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// The select pair.

void ovra_beforeselect(ovra_state ads, int *maxfd_io, fd_set *readfds_io, fd_set *writefds_io,
                       fd_set *exceptfds_io, struct timeval **tv_mod, struct timeval *tvbuf,
                       const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  // A zero timeout cannot be shortened, so timeouts are only processed when the caller's timeout
  // is absent or nonzero.
  if (tv_mod && (!*tv_mod || (*tv_mod)->tv_sec || (*tv_mod)->tv_usec)) {
    struct timeval nowbuf;
    ovra__ensure_now(ads, &now, &nowbuf);
    // Without a clock no deadline can be worked out, so the caller is told to come back at once.
    if (!now) {
      ovra__timeout_now(tv_mod, tvbuf);
      ovra__api_return(ads, nullptr);
      return;
    }
    ovra__timeouts_pass(ads, 0, tv_mod, tvbuf, *now);
  }

  struct pollfd pollfds[MAX_POLLFDS];
  int n = ovra__pollfds(ads, pollfds);
  for (int i = 0; i < n; i++) {
    // The first descriptor too high for select triggers a system failure and a zero timeout.
    if (fits_fd_set(pollfds[i].fd)) continue;
    // select cannot watch this descriptor at all: the queries that wait on
    // it could never be answered, so they fail now instead of timing out,
    // and the caller comes straight back to collect them.
    ovra__log_diag(ads, -1, nullptr, "descriptor %d too high for select (FD_SETSIZE %d)",
                   pollfds[i].fd, FD_SETSIZE);
    ovra_systemfailure(ads);
    ovra__timeout_now(tv_mod, tvbuf);
    // The list is built again, since the sockets watched may differ after ovra_systemfailure.
    n = ovra__pollfds(ads, pollfds);
    break;
  }

  // maxfd stays one past the highest descriptor, as select's first argument needs. It is only ever
  // raised. Example: 4 with descriptors 5 and 3 gives 6.
  int maxfd = *maxfd_io;
  for (int i = 0; i < n; i++) {
    const int fd = pollfds[i].fd;
    if (!fits_fd_set(fd)) continue;
    if (fd >= maxfd) maxfd = fd + 1;
    if (pollfds[i].events & POLLIN) FD_SET(fd, readfds_io);
    if (pollfds[i].events & POLLOUT) FD_SET(fd, writefds_io);
    if (pollfds[i].events & POLLPRI) FD_SET(fd, exceptfds_io);
  }
  *maxfd_io = maxfd;
  ovra__api_return(ads, nullptr);
}

void ovra_afterselect(ovra_state ads, int maxfd, const fd_set *readfds, const fd_set *writefds,
                      const fd_set *exceptfds, const struct timeval *now) {
  ovra__consistency(ads, nullptr, consistency_entry);
  struct timeval nowbuf;
  ovra__ensure_now(ads, &now, &nowbuf);
  if (now) {
    // Timeouts are processed before descriptors, and only when a clock reading is to hand.
    ovra_processtimeouts(ads, now);
    struct pollfd pollfds[MAX_POLLFDS];
    int n = ovra__pollfds(ads, pollfds);
    // The caller's sets alone decide what is processed.
    for (int i = 0; i < n; i++) pollfds[i].revents = POLLIN | POLLPRI | POLLOUT;
    // result_r is null, so a handler's failure here becomes a system failure instead of a returned
    // code.
    ovra__dispatch_fd_events(ads, pollfds, n, maxfd, readfds, writefds, exceptfds, *now, nullptr);
  }
  ovra__api_return(ads, nullptr);
}

// ---------------------------------------------------------------------------
// Processing without a loop of the caller's, and collecting answers.

int ovra_processany(ovra_state ads) {
  ovra__consistency(ads, nullptr, consistency_entry);
  // Without a clock the descriptors are still worth reading; the replies
  // then carry the start of the clock as their time, which at worst brings
  // a resend forward.
  struct timeval now;
  if (ovra__read_clock(ads, &now) == 0)
    ovra_processtimeouts(ads, &now);
  else
    now = timeval{0, 0};

  struct pollfd pollfds[MAX_POLLFDS];
  int n = ovra__pollfds(ads, pollfds);
  // Each socket is treated as ready for what it asks, except urgent data; handlers stop by
  // themselves when a non-blocking read or write finds nothing.
  for (int i = 0; i < n; i++) pollfds[i].revents = (short)(pollfds[i].events & ~POLLPRI);
  int dropped = 0;
  // maxfd 0 and null sets switch off the set checks in dispatch_one_event; the collected code in
  // dropped is not returned.
  ovra__dispatch_fd_events(ads, pollfds, n, 0, nullptr, nullptr, nullptr, now, &dropped);
  ovra__api_return(ads, nullptr);
  return 0;
}

void ovra__auto_process(ovra_state ads) {
  if (ads->initflags & ovra_iflag_no_autoprocess) return;
  ovra_processany(ads);
}

int ovra__take_finished(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r,
                        void **context_r) {
  ovra_query qu = *query_io;
  if (qu) {
    // A named query is only taken once it is finished, meaning a negative id and query_done;
    // otherwise EAGAIN.
    if (qu->id >= 0 || qu->state != query_done) return EAGAIN;
  } else {
    qu = ads->output.head;
    // With no query named, EAGAIN means queries still wait on UDP or TCP, and ESRCH means there is
    // nothing left at all.
    if (!qu) return ads->udpw.head || ads->tcpw.head ? EAGAIN : ESRCH;
  }
  list_unlink<QueueLinks>(ads->output, qu);
  *answer_r = qu->answer;
  if (context_r) *context_r = qu->ctx.context;
  *query_io = qu;
  // The query record is freed after its answer and context are handed out; *query_io only tells
  // the caller which query it was.
  sys::free(qu);
  return 0;
}

int ovra_check(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r, void **context_r) {
  ovra__consistency(ads, *query_io, consistency_entry);
  struct timeval now;
  // Descriptors are serviced first only when the clock reads and automatic processing is on; the
  // answer is taken either way.
  if (ovra__read_clock(ads, &now) == 0 && !(ads->initflags & ovra_iflag_no_autoprocess))
    ovra_processany(ads);
  int r = ovra__take_finished(ads, query_io, answer_r, context_r);
  ovra__api_return(ads, nullptr);
  return r;
}

int ovra_wait(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r, void **context_r) {
  ovra__consistency(ads, *query_io, consistency_entry);
  int r;
  for (;;) {
    ovra_query qu = *query_io;
    // This is the same readiness test ovra__take_finished applies, so that call succeeds here.
    if (qu ? qu->id < 0 && qu->state == query_done : ads->output.head != nullptr) {
      r = ovra__take_finished(ads, query_io, answer_r, context_r);
      break;
    }
    if (!qu && !ads->output.head && !ads->udpw.head && !ads->tcpw.head) {
      r = ESRCH;
      break;
    }

    int maxfd = 0;
    fd_set readfds, writefds, exceptfds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    FD_ZERO(&exceptfds);
    // A null timeout pointer lets ovra_beforeselect fill in the nearest deadline, or zero, through
    // tvbuf.
    struct timeval *tv = nullptr, tvbuf;
    ovra_beforeselect(ads, &maxfd, &readfds, &writefds, &exceptfds, &tv, &tvbuf, nullptr);
    OVRA_ASSERT(tv);

    int n = sys::select(maxfd, &readfds, &writefds, &exceptfds, tv);
    if (n == -1) {
      const int e = errno;
      if (e == EINTR) {
        // An interrupted select ends the wait only under ovra_iflag_return_eintr; otherwise it is
        // simply retried.
        if (ads->initflags & ovra_iflag_return_eintr) {
          r = EINTR;
          break;
        }
        continue;
      }
      ovra__log_diag(ads, -1, nullptr, "select failed in wait: %s", strerror(e));
      // After a failed select the system failure is raised and the loop goes round, where the
      // checks at the top decide again.
      ovra_systemfailure(ads);
      continue;
    }
    OVRA_ASSERT(n >= 0);
    ovra_afterselect(ads, maxfd, &readfds, &writefds, &exceptfds, nullptr);
  }
  ovra__api_return(ads, nullptr);
  return r;
}
