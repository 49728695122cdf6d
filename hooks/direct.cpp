// direct.cpp - the plain binding: every hook goes straight to the platform.
// This is how a user runs the programs; it adds no behaviour of its own.
#include "hooks.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {

int Hselect(int max, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) { return select(max, r, w, e, tv); }
int Hpoll(struct pollfd *fds, int nfds, int timeout) { return poll(fds, (nfds_t)nfds, timeout); }
int Hsocket(int domain, int type, int protocol) { return socket(domain, type, protocol); }

// Only F_SETFL reads a third argument, an int; any other command is passed on with none, so a
// caller's extra argument is ignored.
int Hfcntl(int fd, int cmd, ...) {
  va_list al;
  va_start(al, cmd);
  int arg = cmd == F_SETFL ? va_arg(al, int) : 0;
  va_end(al);
  return cmd == F_SETFL ? fcntl(fd, cmd, arg) : fcntl(fd, cmd);
}

int Hconnect(int fd, const struct sockaddr *a, int len) { return connect(fd, a, (socklen_t)len); }
int Hbind(int fd, const struct sockaddr *a, int len) { return bind(fd, a, (socklen_t)len); }
int Hlisten(int fd, int backlog) { return listen(fd, backlog); }

int Hsendto(int fd, const void *buf, int len, unsigned int flags, const struct sockaddr *a, int alen) {
  return (int)sendto(fd, buf, (size_t)len, (int)flags, a, (socklen_t)alen);
}

int Hrecvfrom(int fd, void *buf, int buflen, unsigned int flags, struct sockaddr *a, int *alen) {
  // The platform takes the address length as socklen_t, so the caller's int is copied in and the
  // length recvfrom writes back is copied out.
  socklen_t l = (socklen_t)*alen;
  int r = (int)recvfrom(fd, buf, (size_t)buflen, (int)flags, a, &l);
  *alen = (int)l;
  return r;
}

int Hread(int fd, void *buf, size_t len) { return (int)read(fd, buf, len); }
int Hwrite(int fd, const void *buf, size_t len) { return (int)write(fd, buf, len); }
int Hclose(int fd) { return close(fd); }
int Hgettimeofday(struct timeval *tv, struct timezone *tz) { return gettimeofday(tv, tz); }
int Hclock_gettime(clockid_t clk, struct timespec *ts) { return clock_gettime(clk, ts); }
pid_t Hgetpid(void) { return getpid(); }
void Hexit(int status) { exit(status); }
// In this binding the harness exit does no shutdown, checks or leak report; it just ends the
// process like Hexit.
void Tharness_exit(int status) { exit(status); }

// The arguments after fd are read in order as the iovec array pointer and then an int count, so
// every caller must pass both.
int Hwritev(int fd, ...) {
  va_list al;
  va_start(al, fd);
  const struct iovec *iov = va_arg(al, const struct iovec *);
  int n = va_arg(al, int);
  va_end(al);
  return (int)writev(fd, iov, n);
}

void *Hmalloc(size_t size) { return malloc(size); }
void *Hrealloc(void *block, size_t size) { return realloc(block, size); }
void Hfree(void *block) { free(block); }
FILE *Hfopen(const char *path, const char *mode) { return fopen(path, mode); }

}  // extern "C"

// The program's own main is run as Hmain and its result becomes the exit status.
int main(int argc, char **argv) { return Hmain(argc, argv); }
