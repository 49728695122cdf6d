// hooks.h - the hook interface: every system call, allocation, clock reading
// and exit of the hooked library and of the programs goes through these.
//
// Each build links exactly one definition of every function declared here:
// the plain binding (direct.cpp) sends them straight to the platform; the
// harness builds split them between the common layer, one flavour unit and
// one glue unit.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

extern "C" {

// The program's own main, under this name in every build.
int Hmain(int argc, char **argv);

int Hselect(int max, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            struct timeval *timeout);
int Hpoll(struct pollfd *fds, int nfds, int timeout);
int Hsocket(int domain, int type, int protocol);
int Hfcntl(int fd, int cmd, ...);
int Hconnect(int fd, const struct sockaddr *addr, int addrlen);
int Hbind(int fd, const struct sockaddr *addr, int addrlen);
int Hlisten(int fd, int backlog);
int Hsendto(int fd, const void *buf, int len, unsigned int flags,
            const struct sockaddr *addr, int addrlen);
int Hrecvfrom(int fd, void *buf, int buflen, unsigned int flags,
              struct sockaddr *addr, int *addrlen);
int Hread(int fd, void *buf, size_t buflen);
int Hwrite(int fd, const void *buf, size_t len);
int Hclose(int fd);
int Hgettimeofday(struct timeval *tv, struct timezone *tz);
int Hclock_gettime(clockid_t clk, struct timespec *ts);
pid_t Hgetpid(void);
[[noreturn]] void Hexit(int status);
int Hwritev(int fd, ...);
void *Hmalloc(size_t size);
void *Hrealloc(void *block, size_t size);
void Hfree(void *block);
FILE *Hfopen(const char *path, const char *mode);

// The harness exit: shutdown, end-of-run checks and leak report, then exit.
[[noreturn]] void Tharness_exit(int status);

}  // extern "C"
