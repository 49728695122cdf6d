// common.cpp - the hook layer every harness build shares: call-line tracing,
// the simulated clock and process id, the exit hook, failure reports and the
// shutdown.
#include "harness.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

vbuf vb;
vbuf writev_vb;
harness_time currenttime;

// ---------------------------------------------------------------------------
// Failure reporters.  Status -1 reaches the parent as 255.

void Tfailure(const char *what) {
  // errno is printed as the failing call left it, so a caller whose failure sets no errno of its
  // own must set one first; exit(-1) ends the run before any harness shutdown or leak report.
  fprintf(stderr, "ovra test harness: failure: %s: %s\n", what, strerror(errno));
  exit(-1);
}

void Toutput_error() { Tfailure("write error on test harness output"); }
void Tout_of_memory() { Tfailure("unable to malloc/realloc"); }

// No errno text here: the call itself worked, but the log format has no way to write this
// argument.
void Tcase_handled(const char *call, const char *arg, int ok) {
  if (ok) return;
  fprintf(stderr, "ovra test harness: case not handled: system call %s, arg %s", call, arg);
  exit(-1);
}

int Tenv_fd(const char *var) {
  const char *value = getenv(var);
  if (!value) return -1;
  long fd = 0;
  const char *p = value;
  // The loop stops as soon as the value passes INT_MAX, so it never grows past one more digit. For
  // example, "12" gives 12, while "12x", "-1" and "" all fail: the first stops at 'x' and the
  // other two read no digit.
  for (; *p >= '0' && *p <= '9' && fd <= INT_MAX; p++) fd = fd * 10 + (*p - '0');
  if (p == value || *p || fd > INT_MAX) {
    fprintf(stderr,
            "ovra test harness: failure: %s bad value: not a decimal descriptor number: \"%s\"\n",
            var, value);
    exit(-1);
  }
  // F_GETFD fails with EBADF on a closed number, and Tfailure reports that errno.
  if (fcntl((int)fd, F_GETFD) == -1) {
    char what[100];
    snprintf(what, sizeof what, "%s names no open descriptor (%ld)", var, fd);
    Tfailure(what);
  }
  return (int)fd;
}

// ---------------------------------------------------------------------------
// Trace-buffer operations.

void Tvbstr(const char *s) {
  if (!ovra__vbuf_put_str(&vb, s)) Tout_of_memory();
}

void Tvbfmt(const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  Tvbvf(fmt, al);
  va_end(al);
}

void Tvbvf(const char *fmt, va_list al) {
  // Every piece is far shorter than this; the tab sentinel catches one that
  // is not instead of tracing a silently truncated call.
  char buf[1000];
  // vsnprintf writes a character at index 998 only when the text is 998 characters or longer. At
  // exactly 998 the terminator lands there; at 999 or more a text character does. So the tab
  // survives only for texts of at most 997 characters.
  buf[sizeof(buf) - 2] = '\t';
  vsnprintf(buf, sizeof(buf), fmt, al);
  OVRA_ASSERT(buf[sizeof(buf)-2] == '\t');
  Tvbstr(buf);
}

// Members are written in ascending order, comma separated. With 3 and 5 set and max 6 this gives
// "[3,5]"; an empty set gives "[]".
void Tvbfds(int max, const fd_set *set) {
  if (!set) {
    Tvbstr("null");
    return;
  }
  Tvbstr("[");
  const char *sep = "";
  // An fd_set has no room above FD_SETSIZE, whatever max says.
  for (int fd = 0; fd < max && fd < FD_SETSIZE; fd++) {
    if (!FD_ISSET(fd, set)) continue;
    Tvbfmt("%s%d", sep, fd);
    sep = ",";
  }
  Tvbstr("]");
}

// Only these three bits are named; any other bit is dropped. A value with none of them, including
// 0, is written "0". POLLIN|POLLOUT gives "POLLIN|POLLOUT".
void Tvbevents(int events) {
  static constexpr struct {
    int bit;
    const char *name;
  } names[] = {{POLLIN, "POLLIN"}, {POLLOUT, "POLLOUT"}, {POLLPRI, "POLLPRI"}};
  const char *sep = "";
  bool any = false;
  for (const auto &n : names) {
    if (!(events & n.bit)) continue;
    Tvbstr(sep);
    Tvbstr(n.name);
    sep = "|";
    any = true;
  }
  if (!any) Tvbstr("0");
}

void Tvbselectsets(int max, const fd_set *readfds, const fd_set *writefds, const fd_set *exceptfds) {
  Tvbstr(" rfds=");
  Tvbfds(max, readfds);
  Tvbstr(" wfds=");
  Tvbfds(max, writefds);
  Tvbstr(" efds=");
  Tvbfds(max, exceptfds);
}

void Tvbpollarray(const struct pollfd *fds, int nfds) {
  Tvbstr("[");
  for (int i = 0; i < nfds; i++) {
    Tvbfmt("%s{fd=%d, events=", i ? ", " : "", fds[i].fd);
    Tvbevents(fds[i].events);
    Tvbstr(", revents=");
    Tvbevents(fds[i].revents);
    Tvbstr("}");
  }
  Tvbstr("]");
}

void Tvbaddr(const struct sockaddr *addr, int addrlen) {
  (void)addrlen;
  char text[ADDR_TEXT_BUFSZ];
  int textlen = sizeof text;
  int port;
  // The port comes back separately; a failed conversion is an assertion, not a logged value.
  int err = ovra_addr2text(addr, 0, text, &textlen, &port);
  OVRA_ASSERT(!err);
  // A colon means IPv6: the brackets keep the port apart from the address.
  if (strchr(text, ':'))
    Tvbfmt("[%s]:%d", text, port);
  else
    Tvbfmt("%s:%d", text, port);
}

// The hex bytes follow on indented lines of 32 bytes each, with a blank after every 4 bytes and a
// period at the end. Six bytes give "\n     00010203 0405.", and no bytes give the indent and the
// period alone.
void Tvbhex(const void *data, int len) {
  const byte *p = static_cast<const byte *>(data);
  if (len == 0) {
    Tvbstr("\n     .");
    return;
  }
  for (int i = 0; i < len; i++) {
    if (!(i % 32))
      Tvbstr("\n     ");
    else if (!(i % 4))
      Tvbstr(" ");
    Tvbfmt("%02x", p[i]);
  }
  Tvbstr(".");
}

// EAGAIN comes before its alias EWOULDBLOCK, so the writer names 11 EAGAIN.
const harness_errno errnotab[] = {
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"EINPROGRESS", EINPROGRESS},
    {"EINTR", EINTR},
    {"EINVAL", EINVAL},
    {"EMSGSIZE", EMSGSIZE},
    {"ENOBUFS", ENOBUFS},
    {"ENOENT", ENOENT},
    {"ENOPROTOOPT", ENOPROTOOPT},
    {"ENOSPC", ENOSPC},
    {"EWOULDBLOCK", EWOULDBLOCK},
    {"EHOSTUNREACH", EHOSTUNREACH},
    {"ECONNRESET", ECONNRESET},
    {"ECONNREFUSED", ECONNREFUSED},
    {"EPIPE", EPIPE},
    {"ENOTSOCK", ENOTSOCK},
    {nullptr, 0},
};

void Tvberrno(int e) {
  // The scan stops at the first row with the value, so a later alias in the table is never
  // written. An unnamed value such as 200 becomes "E#200".
  for (const harness_errno *row = errnotab; row->n; row++) {
    if (row->value != e) continue;
    Tvbstr(row->n);
    return;
  }
  Tvbfmt("E#%d", e);
}

// ---------------------------------------------------------------------------
// Call-line formatters.

static void call_begin(const char *name) {
  // Each line starts from an empty buffer, so Tline_sink must already have taken the previous
  // line.
  vb.used = 0;
  Tvbstr(name);
}

static void fd_flags_text(int flags) {
  // Only O_NONBLOCK is carried in the log; the other flag bits are left as "...".
  Tvbstr(flags & O_NONBLOCK ? "O_NONBLOCK|..." : "~O_NONBLOCK&...");
}

void Tcall_select(int max, const fd_set *readfds, const fd_set *writefds,
                  const fd_set *exceptfds, const struct timeval *timeout) {
  call_begin("select");
  Tvbfmt(" max=%d", max);
  Tvbselectsets(max, readfds, writefds, exceptfds);
  // The microseconds are padded to six digits: {2, 500} is written " to=2.000500".
  if (timeout)
    Tvbfmt(" to=%ld.%06ld", (long)timeout->tv_sec, (long)timeout->tv_usec);
  else
    Tvbstr(" to=null");
  Tline_sink();
}

void Tcall_poll(const struct pollfd *fds, int nfds, int timeout) {
  call_begin("poll");
  Tvbstr(" fds=");
  Tvbpollarray(fds, nfds);
  Tvbfmt(" timeout=%d", timeout);
  Tline_sink();
}

void Tcall_socket(int domain, int type) {
  call_begin("socket");
  // Any domain other than AF_INET is written as AF_INET6, and any type other than SOCK_STREAM as
  // SOCK_DGRAM. This relies on the hooks having refused other values.
  Tvbstr(domain == AF_INET ? " domain=AF_INET" : " domain=AF_INET6");
  Tvbstr(type == SOCK_STREAM ? " type=SOCK_STREAM" : " type=SOCK_DGRAM");
  Tline_sink();
}

void Tcall_fcntl(int fd, int cmd, int arg) {
  call_begin("fcntl");
  Tvbfmt(" fd=%d", fd);
  if (cmd == F_GETFL) {
    Tvbstr(" cmd=F_GETFL");
  } else {
    // These two commands are the only ones the log carries; any other command is an assertion.
    OVRA_ASSERT(cmd == F_SETFL);
    Tvbstr(" cmd=F_SETFL ");
    fd_flags_text(arg);
  }
  Tline_sink();
}

static void call_fd_addr(const char *name, int fd, const struct sockaddr *addr, int addrlen) {
  call_begin(name);
  Tvbfmt(" fd=%d", fd);
  Tvbstr(" addr=");
  Tvbaddr(addr, addrlen);
}

void Tcall_connect(int fd, const struct sockaddr *addr, int addrlen) {
  call_fd_addr("connect", fd, addr, addrlen);
  Tline_sink();
}

void Tcall_bind(int fd, const struct sockaddr *addr, int addrlen) {
  call_fd_addr("bind", fd, addr, addrlen);
  Tline_sink();
}

void Tcall_listen(int fd, int backlog) {
  call_begin("listen");
  Tvbfmt(" fd=%d", fd);
  Tvbfmt(" backlog=%d", backlog);
  Tline_sink();
}

void Tcall_sendto(int fd, const void *buf, int len, const struct sockaddr *addr, int addrlen) {
  call_fd_addr("sendto", fd, addr, addrlen);
  Tvbhex(buf, len);
  Tline_sink();
}

void Tcall_recvfrom(int fd, int buflen) {
  call_begin("recvfrom");
  Tvbfmt(" fd=%d", fd);
  Tvbfmt(" buflen=%lu", (unsigned long)(long)buflen);
  Tline_sink();
}

void Tcall_read(int fd, size_t buflen) {
  call_begin("read");
  Tvbfmt(" fd=%d", fd);
  Tvbfmt(" buflen=%lu", (unsigned long)buflen);
  Tline_sink();
}

void Tcall_write(int fd, const void *buf, size_t len) {
  call_begin("write");
  Tvbfmt(" fd=%d", fd);
  Tvbhex(buf, (int)len);
  Tline_sink();
}

void Tcall_close(int fd) {
  call_begin("close");
  Tvbfmt(" fd=%d", fd);
  Tline_sink();
}

// ---------------------------------------------------------------------------
// Hooks that behave alike in every flavour.

extern "C" {

int Hgettimeofday(struct timeval *tv, struct timezone *tz) {
  Tensuresetup();
  Tcase_handled("gettimeofday", "tz", !tz);
  // The clock is stepped before it is read, so every time-of-day query sees the flavour's next
  // step.
  Ttime_step();
  tv->tv_sec = (time_t)currenttime.sec;
  tv->tv_usec = (suseconds_t)currenttime.usec;
  return 0;
}

int Hclock_gettime(clockid_t clk, struct timespec *ts) {
  Tensuresetup();
  // This clock does not step the harness clock. With sec 1700000000 and usec 250, CLOCK_REALTIME
  // reads 1700000000 s and 250666 ns, and CLOCK_MONOTONIC reads 200000000 s and the same
  // nanoseconds.
  ts->tv_sec = (time_t)currenttime.sec;
  // The odd nanoseconds show a reader that the value came from the harness.
  ts->tv_nsec = (long)(currenttime.usec * 1000 + 666);
  if (clk == CLOCK_REALTIME) return 0;
  Tcase_handled("clock_gettime", "clk", clk == CLOCK_MONOTONIC);
  // Far from the time of day, so that mixing up the two clocks shows.
  ts->tv_sec -= 1500000000;
  return 0;
}

// A fixed value keeps every run's output alike.
pid_t Hgetpid(void) { return 2264; }

void Hexit(int status) {
  Tensuresetup();
  // The buffer is reset directly, since the exit line has no call name.
  vb.used = 0;
  Tvbfmt("exit %d", status);
  Tline_sink();
  // The program's status lives in the exit line; the harness itself ran well.
  Tharness_exit(0);
}

int Hwritev(int fd, ...) {
  va_list al;
  va_start(al, fd);
  // The vector and its count follow fd in the variable arguments.
  const struct iovec *iov = va_arg(al, const struct iovec *);
  int iovcnt = va_arg(al, int);
  va_end(al);
  // Gathered into one logged write, so a log shows one call for one writev.
  writev_vb.used = 0;
  for (int i = 0; i < iovcnt; i++) {
    // A piece longer than INT_MAX cannot go into the gather buffer and ends the run as out of
    // memory.
    if (iov[i].iov_len > INT_MAX || !ovra__vbuf_put(&writev_vb, iov[i].iov_base, (int)iov[i].iov_len))
      Tout_of_memory();
  }
  return Hwrite(fd, writev_vb.buf, (size_t)writev_vb.used);
}

}  // extern "C"

bool Tclock_advance(harness_time *clock, int64_t sec, int64_t usec) {
  // Both parts are bounded to 2^40 before the sums, so the additions cannot overflow.
  if (sec < 0 || usec < 0 || sec > HARNESS_CLOCK_MAX_SEC || usec > HARNESS_CLOCK_MAX_SEC) return false;
  // For example, {5, 900000} plus {1, 200000} gives s 6 and us 1100000. The carry makes that 7 and
  // 100000.
  int64_t s = clock->sec + sec, us = clock->usec + usec;
  if (us > 999999) {
    s++;
    us -= 1000000;
  }
  us %= 1000000;
  // The bound is checked after the carry, so a carry that reaches past the limit is refused too.
  if (s > HARNESS_CLOCK_MAX_SEC) return false;
  *clock = {s, us};
  return true;
}

void Tshutdown_all() {
  Tflavour_shutdown();
  ovra__vbuf_release(&vb);
  ovra__vbuf_release(&writev_vb);
  Tleak_report();
}
