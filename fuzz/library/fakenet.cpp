// fakenet.cpp - every hook of hooks.h, answered by a pretend kernel (see fakenet.h).
#include "fakenet.h"

#include "hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace fakenet {
namespace {

// Implements every hook with a pretend kernel whose whole state sits in one World reached through
// world(): a fake clock, a table of Socket objects keyed by descriptor, the Peer that plays the
// network, call counters and in-memory files. reset must run before each input, since it clears
// sockets, files, counters and any pending allocation failure. Time moves only through advance_to,
// advance_ms and the waits in Hselect and Hpoll, and each step forward calls the peer's
// time_passed so it can queue replies. Allocations carry a header with size and a magic word, so
// bad frees abort, live blocks are counted, and one chosen allocation can be made to fail.
// Descriptors start at 3, above the standard streams.
constexpr int FIRST_FD = 3;
// A wait with no deadline and nothing to wake it would sleep for ever; a
// real program would hang there, so this many in a row end the run.
constexpr int MAX_ENDLESS_WAITS = 1000;

// The single shared state; every hook and helper reads and changes it through world().
struct World {
  Peer *peer = nullptr;
  struct timeval clock = {0, 0};
  // Owns each Socket; Hclose and reset erase entries, destroying the socket and anything queued on
  // it.
  std::map<int, std::unique_ptr<Socket>> sockets;
  // Only grows until reset, so a closed descriptor number is never handed out again within a run.
  int next_fd = FIRST_FD;
  // Consecutive waits with no deadline and no peer event; set back to 0 whenever a wait finds
  // something ready.
  int endless_waits = 0;
  Counts counts{};
  std::map<std::string, std::string> files;
};

World &world() {
  static World w;
  return w;
}

// Allocation bookkeeping: a header in front of each block.
struct alignas(alignof(max_align_t)) BlockHeader {
  size_t size;
  uint64_t magic;
};
// A block holds LIVE while allocated and is set to DEAD before being released; Hfree, Hrealloc and
// block_size test it.
constexpr uint64_t LIVE = 0x6c697665626c6b21ull, DEAD = 0x6465616464656164ull;
size_t g_live = 0;
// Negative means no failure is planned; n means n allocations succeed and the next one fails.
long g_fail_countdown = -1;
bool g_failed = false;

// With a countdown of 2, the first two calls return false (2 to 1, 1 to 0); the third sees 0,
// drops it to -1 and fails, and every later call succeeds, so exactly one allocation fails.
bool should_fail() {
  if (g_fail_countdown < 0) return false;
  if (g_fail_countdown-- > 0) return false;
  g_failed = true;
  return true;
}

// A fresh live block of size bytes, or null (errno ENOMEM) when this
// allocation is the one chosen to fail.
BlockHeader *new_block(size_t size) {
  if (should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  BlockHeader *h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  h->magic = LIVE;
  return h;
}

// a minus b in microseconds; positive when a is later.
long tv_diff_us(const struct timeval &a, const struct timeval &b) {
  return (a.tv_sec - b.tv_sec) * 1000000L + (a.tv_usec - b.tv_usec);
}

// A pending TCP connect is readable only once it has failed, which lets the error surface through
// a read.
bool readable(const Socket &s) {
  if (!s.tcp) return !s.inbox.empty();
  if (s.connecting) return s.connect_error != 0;
  return s.connected && !s.from_server.empty();
}

bool writable(const Socket &s) {
  if (!s.tcp) return true;
  if (s.connecting) return true;  // the connection is decided: up or refused
  return s.connected;
}

// Called before a wait looks at the descriptors.
void settle() {
  World &w = world();
  if (w.peer) w.peer->time_passed();
}

// Nothing is ready: sleep until the timeout (microseconds, -1 for none) or
// the peer's next scheduled reply, whichever comes first.
void sleep_until_something(long timeout_us) {
  World &w = world();
  struct timeval when = w.clock, event;
  bool have_event = w.peer && w.peer->next_event(&event);
  // With no deadline and nothing scheduled, the wait is capped at one second instead.
  if (timeout_us < 0 && !have_event) {
    if (++w.endless_waits > MAX_ENDLESS_WAITS) {
      fprintf(stderr, "fakenet: the library waits for ever with nothing to wake it\n");
      abort();
    }
    timeout_us = 1000000;
  }
  // Example: clock 10.900000 and timeout 200000 us give 10.1100000, normalized to 11.100000; a
  // peer event at 11.000000 is earlier and wins.
  if (timeout_us >= 0) {
    when.tv_sec += timeout_us / 1000000;
    when.tv_usec += timeout_us % 1000000;
    if (when.tv_usec >= 1000000) {
      when.tv_sec++;
      when.tv_usec -= 1000000;
    }
  }
  if (have_event && (timeout_us < 0 || tv_diff_us(event, when) < 0)) when = event;
  // Even a wait that asks for no time at all takes some, as on a real
  // system: a deadline reached exactly is then passed.
  if (tv_diff_us(when, w.clock) <= 0) {
    when = w.clock;
    if (++when.tv_usec == 1000000) when.tv_sec++, when.tv_usec = 0;
  }
  advance_to(when);
}

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

// g_live is not reset, so a block leaked in one run stays counted in later ones.
void reset(Peer *peer, struct timeval start) {
  World &w = world();
  w.sockets.clear();
  w.peer = peer;
  w.clock = start;
  w.next_fd = FIRST_FD;
  w.endless_waits = 0;
  w.counts = Counts{};
  w.files.clear();
  g_fail_countdown = -1;
  g_failed = false;
}

struct timeval now() { return world().clock; }

// Never moves the clock backwards, and an unchanged time does not notify the peer.
void advance_to(struct timeval when) {
  World &w = world();
  if (tv_diff_us(when, w.clock) <= 0) return;
  w.clock = when;
  if (w.peer) w.peer->time_passed();
}

void advance_ms(long ms) {
  struct timeval t = world().clock;
  t.tv_sec += ms / 1000;
  t.tv_usec += (ms % 1000) * 1000;
  if (t.tv_usec >= 1000000) {
    t.tv_sec++;
    t.tv_usec -= 1000000;
  }
  advance_to(t);
}

Socket *socket_of(int fd) {
  auto it = world().sockets.find(fd);
  return it == world().sockets.end() ? nullptr : it->second.get();
}

std::vector<int> open_fds() {
  std::vector<int> v;
  for (auto &kv : world().sockets) v.push_back(kv.first);
  return v;
}

// The address is truncated to the room in Datagram, but fromlen keeps the caller's value, so
// Hrecvfrom reports the full length.
void deliver(Socket &s, const sockaddr *from, socklen_t fromlen, const uint8_t *bytes, size_t n) {
  Datagram d;
  memset(&d.from, 0, sizeof d.from);
  memcpy(&d.from, from, std::min<size_t>(fromlen, sizeof d.from));
  d.fromlen = fromlen;
  d.bytes.assign(bytes, bytes + n);
  s.inbox.push_back(std::move(d));
}

size_t live_blocks() { return g_live; }

// block must come from Hmalloc or Hrealloc, because the header is read just before it; returns
// false for null or a block that is not live.
bool block_size(const void *block, size_t *size) {
  if (!block) return false;
  const BlockHeader *h = static_cast<const BlockHeader *>(block) - 1;
  if (h->magic != LIVE) return false;
  *size = h->size;
  return true;
}

void fail_allocation_after(long n) {
  g_fail_countdown = n;
  g_failed = false;
}

bool allocation_failed() { return g_failed; }

void set_file(const std::string &path, const std::string &contents) {
  world().files[path] = contents;
}

Counts counts() { return world().counts; }

}  // namespace fakenet

using namespace fakenet;

extern "C" {

// type is compared exactly, so flags such as SOCK_NONBLOCK ORed into it give EINVAL; the protocol
// is ignored.
int Hsocket(int domain, int type, int) {
  World &w = world();
  if (domain != AF_INET && domain != AF_INET6) return fail(EAFNOSUPPORT);
  if (type != SOCK_DGRAM && type != SOCK_STREAM) return fail(EINVAL);
  auto s = std::make_unique<Socket>();
  s->fd = w.next_fd++;
  s->family = domain;
  s->tcp = type == SOCK_STREAM;
  int fd = s->fd;
  w.sockets[fd] = std::move(s);
  return fd;
}

// Only O_NONBLOCK is tracked; F_SETFL drops every other flag.
int Hfcntl(int fd, int cmd, ...) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (cmd == F_GETFL) return O_RDWR | (s->nonblocking ? O_NONBLOCK : 0);
  if (cmd == F_SETFL) {
    va_list al;
    va_start(al, cmd);
    int flags = va_arg(al, int);
    va_end(al);
    s->nonblocking = (flags & O_NONBLOCK) != 0;
    return 0;
  }
  return fail(EINVAL);
}

// The peer decides: 0 connects at once, EINPROGRESS on a nonblocking socket leaves it pending, and
// any other value is returned as errno; with no peer the connect is refused.
int Hconnect(int fd, const struct sockaddr *addr, int addrlen) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (!s->tcp || s->connected || s->connecting) return fail(EISCONN);
  memcpy(&s->peer, addr, std::min<size_t>((size_t)addrlen, sizeof s->peer));
  World &w = world();
  int r = w.peer ? w.peer->tcp_connect(*s, addr) : ECONNREFUSED;
  if (r == 0) {
    s->connected = true;
    return 0;
  }
  if (r == EINPROGRESS) {
    if (!s->nonblocking) return fail(EINVAL);  // the library always asks without blocking
    s->connecting = true;
  }
  return fail(r);
}

int Hbind(int, const struct sockaddr *, int) { return fail(ENOSYS); }
int Hlisten(int, int) { return fail(ENOSYS); }

// Counts every send, even with no peer, in which case the whole datagram is taken as sent;
// otherwise the peer's return value is passed back.
int Hsendto(int fd, const void *buf, int len, unsigned int, const struct sockaddr *addr, int) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (s->tcp || len < 0) return fail(EINVAL);
  World &w = world();
  w.counts.sends++;
  if (!w.peer) return len;
  return w.peer->udp_sent(*s, addr, static_cast<const uint8_t *>(buf), (size_t)len);
}

int Hrecvfrom(int fd, void *buf, int buflen, unsigned int, struct sockaddr *addr, int *addrlen) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (s->tcp) return fail(ENOTCONN);
  world().counts.reads++;
  if (s->inbox.empty()) return fail(EAGAIN);
  Datagram d = std::move(s->inbox.front());
  s->inbox.pop_front();
  // A datagram longer than the buffer loses its tail, as with a real socket.
  size_t n = std::min<size_t>(d.bytes.size(), (size_t)buflen);
  if (n) memcpy(buf, d.bytes.data(), n);
  // Copies at most the caller's room but reports the full sender length, as a real recvfrom does.
  if (addr && addrlen) {
    size_t room = std::min<size_t>((size_t)*addrlen, d.fromlen);
    memcpy(addr, &d.from, room);
    *addrlen = (int)d.fromlen;
  }
  return (int)n;
}

int Hread(int fd, void *buf, size_t buflen) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (!s->tcp) return fail(EINVAL);
  world().counts.reads++;
  // The first read after a pending connect settles it: the stored error, or a connected socket and
  // EAGAIN.
  if (s->connecting) {
    // The check the library makes once the connect may have finished.
    s->connecting = false;
    if (s->connect_error) return fail(s->connect_error);
    s->connected = true;
    return fail(EAGAIN);
  }
  if (!s->connected) return fail(ENOTCONN);
  if (s->from_server.empty()) return fail(EAGAIN);
  Chunk &c = s->from_server.front();
  // An empty chunk marks the end: with no error it is left queued so every later read returns 0;
  // with an error it is removed and the connection dropped.
  if (c.bytes.empty()) {
    if (!c.error) return 0;  // the end of the stream stays the end
    int e = c.error;
    s->from_server.pop_front();
    s->connected = false;
    return fail(e);
  }
  // A chunk larger than buf is consumed in parts across reads.
  size_t n = std::min(buflen, c.bytes.size());
  memcpy(buf, c.bytes.data(), n);
  c.bytes.erase(c.bytes.begin(), c.bytes.begin() + (ptrdiff_t)n);
  if (c.bytes.empty()) s->from_server.pop_front();
  return (int)n;
}

// A set write_error takes precedence over every other state; accepted bytes go whole onto
// to_server and the peer is told.
int Hwrite(int fd, const void *buf, size_t len) {
  Socket *s = socket_of(fd);
  if (!s) return fail(EBADF);
  if (!s->tcp) return fail(EDESTADDRREQ);
  if (s->write_error) return fail(s->write_error);
  if (s->connecting) return fail(EAGAIN);
  if (!s->connected) return fail(ENOTCONN);
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  s->to_server.insert(s->to_server.end(), b, b + len);
  if (World &w = world(); w.peer) w.peer->tcp_written(*s);
  return (int)len;
}

int Hwritev(int, ...) { return fail(ENOSYS); }

int Hclose(int fd) {
  World &w = world();
  if (!w.sockets.erase(fd)) return fail(EBADF);
  return 0;
}

// Readiness is computed in at most two rounds: if nothing is ready, one sleep up to the timeout or
// the next peer event, then a second look whose result is returned even when zero. Exceptional
// conditions are never reported, and a null timeout means no deadline.
int Hselect(int max, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            struct timeval *timeout) {
  World &w = world();
  w.counts.selects++;
  if (max < 0 || max > FD_SETSIZE) return fail(EINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000))
    return fail(EINVAL);
  for (int fd = 0; fd < max; fd++) {
    bool asked = (readfds && FD_ISSET(fd, readfds)) || (writefds && FD_ISSET(fd, writefds)) ||
                 (exceptfds && FD_ISSET(fd, exceptfds));
    // Asking about a descriptor that is not open fails the whole call, as select does.
    if (asked && !socket_of(fd)) return fail(EBADF);
  }
  for (int round = 0; round < 2; round++) {
    settle();
    int n = 0;
    fd_set r, wr, e;
    FD_ZERO(&r);
    FD_ZERO(&wr);
    FD_ZERO(&e);
    for (int fd = 0; fd < max; fd++) {
      Socket *s = socket_of(fd);
      if (!s) continue;
      if (readfds && FD_ISSET(fd, readfds) && readable(*s)) FD_SET(fd, &r), n++;
      if (writefds && FD_ISSET(fd, writefds) && writable(*s)) FD_SET(fd, &wr), n++;
    }
    if (n || round) {
      if (readfds) *readfds = r;
      if (writefds) *writefds = wr;
      if (exceptfds) *exceptfds = e;
      if (n) w.endless_waits = 0;
      return n;
    }
    long us = timeout ? timeout->tv_sec * 1000000L + timeout->tv_usec : -1;
    sleep_until_something(us);
  }
  return 0;
}

// Same two rounds as Hselect; a negative fd is skipped, and an unknown one gets POLLNVAL and
// counts as ready. timeout is in milliseconds.
int Hpoll(struct pollfd *fds, int nfds, int timeout) {
  World &w = world();
  w.counts.polls++;
  if (nfds < 0) return fail(EINVAL);
  for (int round = 0; round < 2; round++) {
    settle();
    int n = 0;
    for (int i = 0; i < nfds; i++) {
      fds[i].revents = 0;
      if (fds[i].fd < 0) continue;
      Socket *s = socket_of(fds[i].fd);
      if (!s) {
        fds[i].revents = POLLNVAL;
      } else {
        if ((fds[i].events & POLLIN) && readable(*s)) fds[i].revents |= POLLIN;
        if ((fds[i].events & POLLOUT) && writable(*s)) fds[i].revents |= POLLOUT;
      }
      if (fds[i].revents) n++;
    }
    if (n || round) {
      if (n) w.endless_waits = 0;
      return n;
    }
    sleep_until_something(timeout < 0 ? -1 : timeout * 1000L);
  }
  return 0;
}

int Hgettimeofday(struct timeval *tv, struct timezone *) {
  *tv = world().clock;
  return 0;
}

// Every clock id reads the same fake clock.
int Hclock_gettime(clockid_t, struct timespec *ts) {
  ts->tv_sec = world().clock.tv_sec;
  ts->tv_nsec = world().clock.tv_usec * 1000L;
  return 0;
}

pid_t Hgetpid(void) { return 4242; }

// Aborts so the fuzzer records a library exit as a crash.
void Hexit(int status) {
  fprintf(stderr, "fakenet: exit(%d) called\n", status);
  abort();
}

void Tharness_exit(int status) {
  fprintf(stderr, "fakenet: harness exit(%d) called\n", status);
  abort();
}

// Only a successful allocation increments g_live.
void *Hmalloc(size_t size) {
  if (!size) {
    fprintf(stderr, "fakenet: an allocation of 0 bytes\n");
    abort();
  }
  BlockHeader *h = new_block(size);
  if (!h) return nullptr;
  g_live++;
  return h + 1;
}

// Always moves to a fresh block and copies the smaller size; g_live stays the same. On failure the
// old block is left live and unchanged.
void *Hrealloc(void *block, size_t size) {
  if (!block) return Hmalloc(size);
  BlockHeader *old = static_cast<BlockHeader *>(block) - 1;
  if (old->magic != LIVE) {
    fprintf(stderr, "fakenet: realloc of a block that is not live\n");
    abort();
  }
  if (!size) {
    fprintf(stderr, "fakenet: a reallocation to 0 bytes\n");
    abort();
  }
  BlockHeader *h = new_block(size);
  if (!h) return nullptr;
  memcpy(h + 1, block, std::min(size, old->size));
  old->magic = DEAD;
  free(old);
  return h + 1;
}

void Hfree(void *block) {
  if (!block) return;
  BlockHeader *h = static_cast<BlockHeader *>(block) - 1;
  if (h->magic != LIVE) {
    fprintf(stderr, "fakenet: free of a block that is not live\n");
    abort();
  }
  h->magic = DEAD;
  g_live--;
  free(h);
}

// Only read modes of stored paths succeed; anything else gives ENOENT. fmemopen reads the stored
// string in place.
FILE *Hfopen(const char *path, const char *mode) {
  World &w = world();
  auto it = w.files.find(path);
  if (it == w.files.end() || mode[0] != 'r') {
    errno = ENOENT;
    return nullptr;
  }
  // fmemopen wants at least one byte of buffer, so an empty file is one
  // with nothing in it.
  const std::string &c = it->second;
  if (c.empty()) return fopen("/dev/null", "r");
  return fmemopen(const_cast<char *>(c.data()), c.size(), "r");
}

}  // extern "C"
