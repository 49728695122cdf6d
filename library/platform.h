// platform.h - the library's one binding to the platform.
//
// The library is compiled twice from the same sources: directly against the
// platform, and (with OVRA_HOOKED defined) against the hook interface of the
// harness.  Every system call, allocation, clock reading and stream opening
// the library makes is written as sys::name(...), and only this header knows
// which of the two it is.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifdef OVRA_HOOKED
#include "hooks.h"
#endif

namespace ovra::sys {

#ifdef OVRA_HOOKED

// With OVRA_HOOKED defined, each wrapper forwards to the matching hook, converting argument types
// where the hook's signature differs, so library code written as sys::name never changes between
// the two builds.
inline void *malloc(size_t n) { return Hmalloc(n); }
inline void *realloc(void *p, size_t n) { return Hrealloc(p, n); }
inline void free(void *p) { Hfree(p); }
inline FILE *fopen(const char *path, const char *mode) { return Hfopen(path, mode); }
inline int socket(int domain, int type, int protocol) { return Hsocket(domain, type, protocol); }
// The hook takes the address length as int, so the socklen_t is converted on the way in.
inline int connect(int fd, const struct sockaddr *addr, socklen_t len) { return Hconnect(fd, addr, (int)len); }
// fcntl is split into a get and a set wrapper; the get passes 0 as the unused third argument so
// both builds make the same three-argument call.
inline int fcntl_getfl(int fd) { return Hfcntl(fd, F_GETFL, 0); }
inline int fcntl_setfl(int fd, int flags) { return Hfcntl(fd, F_SETFL, flags); }
// The hook takes the length and address length as int and the flags as unsigned; its int result
// widens to ssize_t.
inline ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr, socklen_t alen) {
  return Hsendto(fd, buf, (int)len, (unsigned)flags, addr, (int)alen);
}
inline ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *alen) {
  // The in/out address length goes through an int copy: the hook sees the caller's room (say 16),
  // may lower it to the size it filled, and that value is written back to *alen.
  int l = (int)*alen;
  int r = Hrecvfrom(fd, buf, (int)len, (unsigned)flags, addr, &l);
  *alen = (socklen_t)l;
  return r;
}
inline ssize_t read(int fd, void *buf, size_t len) { return Hread(fd, buf, len); }
inline ssize_t write(int fd, const void *buf, size_t len) { return Hwrite(fd, buf, len); }
inline int close(int fd) { return Hclose(fd); }
inline int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) { return Hselect(n, r, w, e, tv); }
// The descriptor count is narrowed from nfds_t to the hook's int.
inline int poll(struct pollfd *fds, nfds_t n, int timeout) { return Hpoll(fds, (int)n, timeout); }
// The timezone argument is always passed as null, so callers give only the time value.
inline int gettimeofday(struct timeval *tv) { return Hgettimeofday(tv, nullptr); }
// Only the monotonic clock is reachable; the clock id is fixed here rather than chosen by callers.
inline int clock_gettime_monotonic(struct timespec *ts) { return Hclock_gettime(CLOCK_MONOTONIC, ts); }
inline pid_t getpid() { return Hgetpid(); }

#else

// The :: qualifier is needed: inside ovra::sys an unqualified malloc would name this wrapper
// itself and recurse forever.
inline void *malloc(size_t n) { return ::malloc(n); }
inline void *realloc(void *p, size_t n) { return ::realloc(p, n); }
inline void free(void *p) { ::free(p); }
inline FILE *fopen(const char *path, const char *mode) { return ::fopen(path, mode); }
inline int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
inline int connect(int fd, const struct sockaddr *addr, socklen_t len) { return ::connect(fd, addr, len); }
inline int fcntl_getfl(int fd) { return ::fcntl(fd, F_GETFL, 0); }
inline int fcntl_setfl(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
inline ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr, socklen_t alen) {
  return ::sendto(fd, buf, len, flags, addr, alen);
}
inline ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *alen) {
  return ::recvfrom(fd, buf, len, flags, addr, alen);
}
inline ssize_t read(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
inline ssize_t write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
inline int close(int fd) { return ::close(fd); }
inline int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) { return ::select(n, r, w, e, tv); }
inline int poll(struct pollfd *fds, nfds_t n, int timeout) { return ::poll(fds, n, timeout); }
// As in the hooked build, the timezone argument is always null.
inline int gettimeofday(struct timeval *tv) { return ::gettimeofday(tv, nullptr); }
inline int clock_gettime_monotonic(struct timespec *ts) { return ::clock_gettime(CLOCK_MONOTONIC, ts); }
inline pid_t getpid() { return ::getpid(); }

#endif

}  // namespace ovra::sys
