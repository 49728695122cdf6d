// record.cpp - the record flavour: every logged hook makes the real call and
// appends the call, its result and the time it took to the test log.
#include "harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Null until the set-up has run.
static FILE *logfile;

void Tensuresetup() {
  if (logfile) return;
  logfile = stdout;
  int fd = Tenv_fd("OVRA_TEST_OUT_FD");
  if (fd >= 0) {
    logfile = fdopen(fd, "a");
    if (!logfile) Tfailure("fdopen OVRA_TEST_OUT_FD");
  }
  struct timeval now;
  if (gettimeofday(&now, nullptr)) Tfailure("gettimeofday syscallbegin");
  currenttime = {now.tv_sec, now.tv_usec};
  // The first entry's flush carries the start line out.
  if (fprintf(logfile, " start %ld.%06ld\n", (long)currenttime.sec, (long)currenttime.usec) < 0)
    Toutput_error();
}

void Tline_sink() {
  if (!ovra__vbuf_put_byte(&vb, 0)) Tout_of_memory();
  Tensuresetup();
  if (fprintf(logfile, " %s\n", reinterpret_cast<const char *>(vb.buf)) < 0) Toutput_error();
  if (fflush(logfile)) Toutput_error();
}

// The program's clock moves only at logged calls, exactly as a playback of
// this log will move it.
void Ttime_step() {}

// Nothing to release: the process end flushes the log.
void Tflavour_shutdown() {}

// ---------------------------------------------------------------------------
// The reply entry of one logged call.

static void reply_begin(const char *name) {
  vb.used = 0;
  Tvbstr(name);
  Tvbstr("=");
}

// Appends the time line, writes the reply entry and hands the real call's
// outcome back to the program.
static int reply_end(int result, int saved_errno) {
  Tensuresetup();
  struct timeval now;
  if (gettimeofday(&now, nullptr)) Tfailure("gettimeofday syscallbegin");
  int64_t sec = now.tv_sec - currenttime.sec;
  int64_t usec = now.tv_usec - currenttime.usec;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  Tvbfmt("\n +%ld.%06ld", (long)sec, (long)usec);
  currenttime = {now.tv_sec, now.tv_usec};
  Tline_sink();
  errno = saved_errno;
  return result;
}

// Calls whose success is a count: select, poll, socket, sendto, write.
static int reply_count(const char *name, int result, int e) {
  reply_begin(name);
  if (result == -1)
    Tvberrno(e);
  else
    Tvbfmt("%d", result);
  return reply_end(result, e);
}

// Calls that succeed with 0: connect, bind, listen, close.
static int reply_ok(const char *name, int result, int e) {
  reply_begin(name);
  if (result)
    Tvberrno(e);
  else
    Tvbstr("OK");
  return reply_end(result, e);
}

// ---------------------------------------------------------------------------
// The logged hooks.

extern "C" {

int Hselect(int max, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            struct timeval *timeout) {
  Tcall_select(max, readfds, writefds, exceptfds, timeout);
  int r = select(max, readfds, writefds, exceptfds, timeout);
  int e = errno;
  reply_begin("select");
  if (r == -1) {
    Tvberrno(e);
  } else {
    Tvbfmt("%d", r);
    Tvbselectsets(max, readfds, writefds, exceptfds);
  }
  return reply_end(r, e);
}

int Hpoll(struct pollfd *fds, int nfds, int timeout) {
  Tcall_poll(fds, nfds, timeout);
  int r = poll(fds, (nfds_t)nfds, timeout);
  int e = errno;
  reply_begin("poll");
  if (r == -1) {
    Tvberrno(e);
  } else {
    Tvbfmt("%d", r);
    Tvbstr(" fds=");
    Tvbpollarray(fds, nfds);
  }
  return reply_end(r, e);
}

int Hsocket(int domain, int type, int protocol) {
  Tcase_handled("socket", "domain", domain == AF_INET || domain == AF_INET6);
  Tcase_handled("socket", "type", type == SOCK_STREAM || type == SOCK_DGRAM);
  Tcall_socket(domain, type);
  int r = socket(domain, type, protocol);
  int e = errno;
  return reply_count("socket", r, e);
}

int Hfcntl(int fd, int cmd, ...) {
  Tcase_handled("fcntl", "cmd", cmd == F_GETFL || cmd == F_SETFL);
  int arg = 0;
  if (cmd == F_SETFL) {
    va_list al;
    va_start(al, cmd);
    arg = va_arg(al, int);
    va_end(al);
  }
  Tcall_fcntl(fd, cmd, arg);
  int r = cmd == F_SETFL ? fcntl(fd, F_SETFL, arg) : fcntl(fd, F_GETFL);
  int e = errno;
  reply_begin("fcntl");
  if (r == -1) {
    Tvberrno(e);
  } else if (cmd == F_GETFL) {
    Tvbstr(r & O_NONBLOCK ? "O_NONBLOCK|..." : "~O_NONBLOCK&...");
  } else {
    Tcase_handled("fcntl", "return", r == 0);
    Tvbstr("OK");
  }
  return reply_end(r, e);
}

int Hconnect(int fd, const struct sockaddr *addr, int addrlen) {
  Tcall_connect(fd, addr, addrlen);
  int r = connect(fd, addr, (socklen_t)addrlen);
  int e = errno;
  return reply_ok("connect", r, e);
}

int Hbind(int fd, const struct sockaddr *addr, int addrlen) {
  Tcall_bind(fd, addr, addrlen);
  int r = bind(fd, addr, (socklen_t)addrlen);
  int e = errno;
  return reply_ok("bind", r, e);
}

int Hlisten(int fd, int backlog) {
  Tcall_listen(fd, backlog);
  int r = listen(fd, backlog);
  int e = errno;
  return reply_ok("listen", r, e);
}

int Hsendto(int fd, const void *buf, int len, unsigned int flags,
            const struct sockaddr *addr, int addrlen) {
  Tcase_handled("sendto", "flags", flags == 0);
  Tcall_sendto(fd, buf, len, addr, addrlen);
  int r = (int)sendto(fd, buf, (size_t)len, (int)flags, addr, (socklen_t)addrlen);
  int e = errno;
  return reply_count("sendto", r, e);
}

int Hrecvfrom(int fd, void *buf, int buflen, unsigned int flags, struct sockaddr *addr,
              int *addrlen) {
  Tcase_handled("recvfrom", "flags", flags == 0);
  Tcase_handled("recvfrom", "*addrlen", *addrlen >= 16);
  Tcall_recvfrom(fd, buflen);
  socklen_t alen = (socklen_t)*addrlen;
  int r = (int)recvfrom(fd, buf, (size_t)buflen, (int)flags, addr, &alen);
  int e = errno;
  *addrlen = (int)alen;
  reply_begin("recvfrom");
  if (r == -1) {
    Tvberrno(e);
  } else {
    Tcase_handled("recvfrom", "return", r <= buflen);
    Tvbstr("OK addr=");
    Tvbaddr(addr, *addrlen);
    Tvbhex(buf, r);
  }
  return reply_end(r, e);
}

int Hread(int fd, void *buf, size_t buflen) {
  Tcall_read(fd, buflen);
  int r = (int)read(fd, buf, buflen);
  int e = errno;
  reply_begin("read");
  if (r == -1) {
    Tvberrno(e);
  } else {
    Tcase_handled("read", "return", (size_t)r <= buflen);
    Tvbstr("OK");
    Tvbhex(buf, r);
  }
  return reply_end(r, e);
}

int Hwrite(int fd, const void *buf, size_t len) {
  Tcall_write(fd, buf, len);
  int r = (int)write(fd, buf, len);
  int e = errno;
  return reply_count("write", r, e);
}

int Hclose(int fd) {
  Tcall_close(fd);
  int r = close(fd);
  int e = errno;
  return reply_ok("close", r, e);
}

}  // extern "C"
