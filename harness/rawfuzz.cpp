// rawfuzz.cpp - the raw-fuzz flavour: every hooked call takes its outcome,
// field by field, from the compact fuzzraw stream (the form the playback
// flavour dumps), with every value checked against what a kernel could hand
// back.  Nothing is compared: the stream has no call lines.
//
// With OVRA_TEST_FUZZRAW_TRACEPRINT set, each call line goes to a trace on
// standard error; at level 2 and up, every field read as well.
#include "harness.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static bool setup_done;
static FILE *rawin;
// One flags byte per descriptor number known so far.
static vbuf fdtab;
constexpr byte FD_INUSE = 1, FD_NONBLOCK = 2;
// No socket result above this: the program puts its descriptors in fd_sets.
constexpr uint32_t MAX_NEWFD = 1000;
// Errno values as the text log can carry them.
constexpr int32_t MAX_ERRNO = 255;
// Room for an address text: scopes and all, far more than any real one.
constexpr uint32_t MAX_ADDRTEXT = 510;

static int tracelevel;
static FILE *traceout;

[[noreturn]] static void P_formaterror(const char *what) {
  fprintf(stderr, "ovra test harness: format error in raw log input file: %s\n", what);
  exit(-1);
}

static void trace_flush() {
  if (fflush(traceout)) Toutput_error();
}

void Tensuresetup() {
  if (setup_done) return;
  setup_done = true;
  int fd = Tinput_fd();
  OVRA_ASSERT(fd >= 0);
  rawin = fdopen(fd, "rb");
  if (!rawin) Tfailure("fdopen record fd");
  while (fdtab.used < 3) {
    if (!ovra__vbuf_put_byte(&fdtab, FD_INUSE)) Tout_of_memory();
  }
  const char *level = getenv("OVRA_TEST_FUZZRAW_TRACEPRINT");
  if (level) {
    long l = strtol(level, nullptr, 10);
    tracelevel = l > INT_MAX ? INT_MAX : l < INT_MIN ? INT_MIN : (int)l;
    int tracefd = dup(2);
    if (tracefd < 0) Tfailure("dup for tracefd");
    traceout = fdopen(tracefd, "w");
    if (!traceout) Tfailure("fdopen for traceout");
  }
}

void Tline_sink() {
  if (!tracelevel) return;
  if (!ovra__vbuf_put_byte(&vb, 0)) Tout_of_memory();
  if (fprintf(traceout, " %s\n", reinterpret_cast<const char *>(vb.buf)) < 0) Toutput_error();
  trace_flush();
}

// Reads the next n bytes of the stream; what names the field in the trace.
static void P_read(void *buf, size_t n, const char *what) {
  off_t at = ftello(rawin);
  size_t got = fread(buf, 1, n, rawin);
  if (ferror(rawin)) Tfailure("read test log input file");
  if (got < n && feof(rawin)) P_formaterror("eof at syscall reply");
  OVRA_ASSERT(got==n);
  if (!n || tracelevel < 2) return;
  const byte *b = static_cast<const byte *>(buf);
  if (fprintf(traceout, "%8lx %8s:", (unsigned long)at, what) < 0) Toutput_error();
  fputs(" | ", traceout);
  for (size_t i = 0; i < n; i++) fprintf(traceout, "%02x", b[i]);
  if (n <= 16) {
    fputs(" | ", traceout);
    for (size_t i = n; i-- > 0;) fprintf(traceout, "%02x", b[i]);
  }
  if (fputs(" |\n", traceout) < 0) Toutput_error();
  trace_flush();
}

template <class T> static T P_field(const char *what) {
  T value;
  P_read(&value, sizeof value, what);
  return value;
}

unsigned int P_fdf(int fd) {
  OVRA_ASSERT(fd>=0 && fd<fdtab.used);
  return fdtab.buf[fd];
}

// The stream gives the program's clock as steps from zero; a step backwards
// or one past the clock's range is none a clock can take.
void Ttime_step() {
  int64_t delta[2];
  P_read(delta, sizeof delta, "delta");
  if (!Tclock_advance(&currenttime, delta[0], delta[1])) P_formaterror("time step out of range");
}

// The end check: the run must have used the whole stream.
void Tflavour_shutdown() {
  ovra__vbuf_release(&fdtab);
  if (!rawin) return;
  int c = getc(rawin);
  if (c != EOF) P_formaterror("unwanted additional syscall reply data");
  if (ferror(rawin)) Tfailure("read test log input (at end)");
}

// "e" of every call but fcntl: false to go on with the call's own fields,
// true when the call fails with errno set.
static bool P_failed() {
  int32_t e = P_field<int32_t>("e");
  if (e < 0 || e > MAX_ERRNO) P_formaterror("wrong errno value");
  if (!e) return false;
  errno = e;
  return true;
}

// Keeps the members of one select set whose bits are 1.  The fdmap words
// come as the playback dump writes them (harness.h, FR_write): from
// descriptor max-1 downwards, 16 to a word, the highest in bit 0.
static void P_fdmap(fd_set *set, int max, int *count) {
  if (!set || max < 1) return;
  uint16_t word = 0;
  for (int i = 0; i < max; i++) {
    if (!(i % 16)) word = P_field<uint16_t>("fdmap");
    int fd = max - 1 - i;
    bool bit = word >> (i % 16) & 1;
    if (fd >= FD_SETSIZE || !FD_ISSET(fd, set)) continue;
    P_fdf(fd);
    if (bit)
      ++*count;
    else
      FD_CLR(fd, set);
  }
}

// A count returned by a call that took len bytes.
static int P_count(size_t len) {
  int32_t r = P_field<int32_t>("r");
  if (r < 0) P_formaterror("negative nonerror syscall return");
  if ((size_t)r > len) P_formaterror("write return value too large");
  return r;
}

// "bl" and the bytes into a buffer of buflen.
static int P_block(void *buf, size_t buflen) {
  int32_t bl = P_field<int32_t>("bl");
  if (bl < 0 || (size_t)bl > buflen) P_formaterror("bad byte block len");
  P_read(buf, (size_t)bl, "bytes");
  return bl;
}

// ---------------------------------------------------------------------------
// The hooks.

extern "C" {

int Hselect(int max, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            struct timeval *timeout) {
  Tensuresetup();
  if (tracelevel) Tcall_select(max, readfds, writefds, exceptfds, timeout);
  if (P_failed()) return -1;
  int count = 0;
  P_fdmap(readfds, max, &count);
  P_fdmap(writefds, max, &count);
  P_fdmap(exceptfds, max, &count);
  if (!count && !timeout) P_formaterror("select/poll returning 0 but infinite timeout");
  return count;
}

int Hpoll(struct pollfd *fds, int nfds, int timeout) {
  Tensuresetup();
  if (tracelevel) Tcall_poll(fds, nfds, timeout);
  if (P_failed()) return -1;
  int count = 0;
  for (int i = 0; i < nfds; i++) {
    if (!fds[i].events) continue;
    P_fdf(fds[i].fd);
    int16_t revents = P_field<int16_t>("fds[fd].revents");
    // Only what was asked for, and the conditions reported unasked.
    if (revents & ~(fds[i].events | POLLERR | POLLHUP | POLLNVAL))
      P_formaterror("poll revents not asked for");
    fds[i].revents = revents;
    count += revents != 0;
  }
  if (!count && timeout < 0) P_formaterror("select/poll returning 0 but infinite timeout");
  return count;
}

int Hsocket(int domain, int type, int protocol) {
  (void)protocol;
  Tcase_handled("socket", "domain", domain == AF_INET || domain == AF_INET6);
  Tcase_handled("socket", "type", type == SOCK_STREAM || type == SOCK_DGRAM);
  Tensuresetup();
  if (tracelevel) Tcall_socket(domain, type);
  if (P_failed()) return -1;
  int32_t newfd = P_field<int32_t>("newfd");
  if ((uint32_t)newfd > MAX_NEWFD) P_formaterror("new fd out of range");
  while (fdtab.used <= newfd) {
    if (!ovra__vbuf_put_byte(&fdtab, 0)) Tout_of_memory();
  }
  if (fdtab.buf[newfd]) P_formaterror("new fd already in use");
  fdtab.buf[newfd] = FD_INUSE;
  return newfd;
}

// Answered from the descriptor table: the stream holds nothing for fcntl.
int Hfcntl(int fd, int cmd, ...) {
  Tcase_handled("fcntl", "cmd", cmd == F_GETFL || cmd == F_SETFL);
  int arg = 0;
  if (cmd == F_SETFL) {
    va_list al;
    va_start(al, cmd);
    arg = va_arg(al, int);
    va_end(al);
  }
  Tensuresetup();
  if (tracelevel) Tcall_fcntl(fd, cmd, arg);
  unsigned int flags = P_fdf(fd);
  if (cmd == F_GETFL) return flags & FD_NONBLOCK ? O_NONBLOCK : 0;
  fdtab.buf[fd] = (byte)(arg & O_NONBLOCK ? flags | FD_NONBLOCK : flags & ~FD_NONBLOCK);
  return 0;
}

int Hconnect(int fd, const struct sockaddr *addr, int addrlen) {
  Tensuresetup();
  if (tracelevel) Tcall_connect(fd, addr, addrlen);
  return P_failed() ? -1 : 0;
}

int Hbind(int fd, const struct sockaddr *addr, int addrlen) {
  Tensuresetup();
  if (tracelevel) Tcall_bind(fd, addr, addrlen);
  return P_failed() ? -1 : 0;
}

int Hlisten(int fd, int backlog) {
  Tensuresetup();
  if (tracelevel) Tcall_listen(fd, backlog);
  return P_failed() ? -1 : 0;
}

// The descriptor is free again whatever the outcome, as with the kernel.
int Hclose(int fd) {
  Tensuresetup();
  if (tracelevel) Tcall_close(fd);
  P_fdf(fd);
  fdtab.buf[fd] = 0;
  return P_failed() ? -1 : 0;
}

int Hsendto(int fd, const void *buf, int len, unsigned int flags,
            const struct sockaddr *addr, int addrlen) {
  Tcase_handled("sendto", "flags", flags == 0);
  Tensuresetup();
  if (tracelevel) Tcall_sendto(fd, buf, len, addr, addrlen);
  if (P_failed()) return -1;
  return P_count(len < 0 ? 0 : (size_t)len);
}

int Hwrite(int fd, const void *buf, size_t len) {
  Tensuresetup();
  if (tracelevel) Tcall_write(fd, buf, len);
  if (P_failed()) return -1;
  return P_count(len);
}

int Hrecvfrom(int fd, void *buf, int buflen, unsigned int flags, struct sockaddr *addr,
              int *addrlen) {
  Tcase_handled("recvfrom", "flags", flags == 0);
  Tcase_handled("recvfrom", "*addrlen", *addrlen >= 16);
  Tensuresetup();
  if (tracelevel) Tcall_recvfrom(fd, buflen);
  if (P_failed()) return -1;
  int32_t al = P_field<int32_t>("al");
  if ((uint32_t)al > MAX_ADDRTEXT) P_formaterror("bad addr len");
  char text[MAX_ADDRTEXT + 1];
  P_read(text, (size_t)al, "addrtext");
  text[al] = 0;
  uint16_t port = P_field<uint16_t>("port");
  socklen_t len = (socklen_t)*addrlen;
  int r = ovra_text2addr(text, port, ovra_qflag_scope_numeric, addr, &len);
  if (r == EINVAL) P_formaterror("bad addr text");
  OVRA_ASSERT(r==0 || r==ENOSPC);
  *addrlen = (int)len;
  return P_block(buf, buflen < 0 ? 0 : (size_t)buflen);
}

int Hread(int fd, void *buf, size_t buflen) {
  Tensuresetup();
  if (tracelevel) Tcall_read(fd, buflen);
  if (P_failed()) return -1;
  return P_block(buf, buflen > INT_MAX ? INT_MAX : buflen);
}

}  // extern "C"
