// loopbed.h - what the event-loop tests share: a private loopback network,
// a resolver state whose log is captured, a stand-in nameserver on port 53,
// a stand-in TCP connection, hand-made queue states, time values and a
// minimal reply builder.
//
// The tests that need a nameserver move their process into a network
// namespace of its own (only a loopback interface, which they bring up), so
// that nothing they send can leave the machine and no other test's servers
// are in the way.  That needs root; without it those tests are skipped.
#pragma once

#include "internal.h"
#include "logpiece.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace loopbed {

using Bytes = std::vector<uint8_t>;

// Enters a fresh network namespace with its loopback interface up, once per
// process; false when that is not allowed here.
inline bool private_net() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = 0;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  strcpy(ifr.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  state = up ? 1 : 0;
  return up;
}

#define REQUIRE_PRIVATE_NET() \
  if (!loopbed::private_net()) GTEST_SKIP() << "needs root for a private network namespace"

// Collects the log lines of a state; pieces are joined into whole lines.
struct Log {
  std::string text;
  bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
  size_t count(const std::string &s) const {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) n++;
    return n;
  }
};

inline void capture(ovra_state, void *data, const char *fmt, va_list al) {
  static_cast<Log *>(data)->text += log_piece(fmt, al);
}

// A resolver state made by the text init, its log captured.
struct Resolver {
  ovra_state ads = nullptr;
  Log log;
  Resolver(int flags, const std::string &config) {
    int r = ovra_init_callback(&ads, flags, config.c_str(), capture, &log);
    EXPECT_EQ(0, r) << config;
  }
  ~Resolver() {
    if (ads) ovra_shutdown(ads);
  }
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;
  ovra_state operator->() const { return ads; }
  operator ovra_state() const { return ads; }

  // Submits an A query; with `tcp` it waits on tcpw without touching the
  // network.
  ovra_query submit(const char *owner, int flags = 0, void *context = nullptr) {
    ovra_query qu = nullptr;
    EXPECT_EQ(0, ovra_submit(ads, owner, ovra_type_a, flags, context, &qu));
    return qu;
  }
  // Takes the answer of a finished query (or of any, with none given).
  int take(ovra_query *qu, ovra_answer **ans, void **ctx = nullptr) {
    return ovra__take_finished(ads, qu, ans, ctx);
  }
};

// The status of a finished query, whose answer is taken and freed; -1 (and
// a failure) when it has not finished.
inline ovra_status status_of(Resolver &r, ovra_query qu) {
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, r.take(&qu, &ans)) << "query not finished";
  if (!ans) return -1;
  ovra_status st = ans->status;
  free(ans);
  return st;
}

// Hand-made queue states: a query waiting for TCP needs no network at all.
inline ovra_query tcp_query(Resolver &r, const char *owner = "host.example") {
  return r.submit(owner, ovra_qflag_tcp);
}

inline void wait_on(ovra_query qu, timeval start, int ms) {
  qu->timeout_start = start;
  qu->timeout_ms = ms;
}

// A connected pair of stream sockets standing in for the TCP connection:
// the library's end is installed as the state's TCP socket.
struct FakeConnection {
  int ours = -1, peer = -1;
  explicit FakeConnection(ovra_state ads, int state = server_ok) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ours = sv[0];
    peer = sv[1];
    EXPECT_EQ(0, ovra__set_nonblocking(ads, ours));
    EXPECT_EQ(0, ovra__set_nonblocking(ads, peer));
    ads->tcpsocket = ours;
    ads->tcpstate = state;
  }
  ~FakeConnection() {
    if (peer >= 0) close(peer);
  }
  FakeConnection(const FakeConnection &) = delete;
  FakeConnection &operator=(const FakeConnection &) = delete;

  void send(const Bytes &b) { EXPECT_EQ((ssize_t)b.size(), write(peer, b.data(), b.size())); }
  Bytes receive_all() {
    Bytes all;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(peer, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
    return all;
  }
  // Fills our end's send buffer until it would block, so that it is not
  // writable; returns the byte count written.
  size_t fill() {
    static const uint8_t junk[4096] = {};
    size_t total = 0;
    ssize_t n;
    while ((n = write(ours, junk, sizeof junk)) > 0) total += (size_t)n;
    return total;
  }
  void drain(size_t bytes) {
    uint8_t buf[4096];
    while (bytes) {
      ssize_t n = read(peer, buf, std::min(bytes, sizeof buf));
      if (n <= 0) break;
      bytes -= (size_t)n;
    }
  }
};

// Time values.
inline timeval tv(long sec, long usec) { return timeval{sec, usec}; }

inline bool same(const timeval &a, const timeval &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

inline ::testing::AssertionResult is_tv(const timeval *got, long sec, long usec) {
  if (!got) return ::testing::AssertionFailure() << "no timeout set";
  if (got->tv_sec == sec && got->tv_usec == usec) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timeout " << got->tv_sec << "." << got->tv_usec
                                       << ", wanted " << sec << "." << usec;
}

inline ovra_sockaddr inet(const char *text, int port) {
  ovra_sockaddr sa;
  socklen_t len = sizeof sa;
  EXPECT_EQ(0, ovra_text2addr(text, (uint16_t)port, 0, &sa.sa, &len)) << text;
  return sa;
}

inline socklen_t salen(const ovra_sockaddr &sa) {
  return sa.sa.sa_family == AF_INET6 ? sizeof sa.inet6 : sizeof sa.inet;
}

// A UDP socket bound to ADDR:PORT: a nameserver, or an impostor.
struct UdpPeer {
  int fd = -1;
  ovra_sockaddr addr;
  UdpPeer(const char *text, int port) : addr(inet(text, port)) {
    fd = socket(addr.sa.sa_family, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, bind(fd, &addr.sa, salen(addr))) << text << " port " << port << ": " << strerror(errno);
  }
  ~UdpPeer() { close(fd); }
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;

  // Waits for one datagram; remembers who sent it.
  Bytes receive(ovra_sockaddr *from = nullptr) {
    Bytes b(512);
    ovra_sockaddr src;
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, &src.sa, &len);
    EXPECT_GE(n, 0) << strerror(errno);
    b.resize(n < 0 ? 0 : (size_t)n);
    if (from) *from = src;
    return b;
  }
  void send(const Bytes &b, const ovra_sockaddr &to) {
    EXPECT_EQ((ssize_t)b.size(), sendto(fd, b.data(), b.size(), 0, &to.sa, salen(to)));
  }
};

// A reply to `query` carrying one A record per address, the owner given by
// a compression pointer to the question (RFC 1035 4.1.4).
inline Bytes a_reply(const Bytes &query, std::vector<const char *> addrs, unsigned ttl = 300) {
  Bytes r(query);
  r[2] = 0x81;                 // QR, opcode 0, RD
  r[3] = 0x80;                 // RA, RCODE 0
  r[6] = 0;                    // ANCOUNT
  r[7] = (uint8_t)addrs.size();
  for (const char *text : addrs) {
    const uint8_t rr[] = {
        0xc0, 0x0c,              // owner: the question's name
        0x00, 0x01,              // TYPE A
        0x00, 0x01,              // CLASS IN
        (uint8_t)(ttl >> 24), (uint8_t)(ttl >> 16), (uint8_t)(ttl >> 8), (uint8_t)ttl,
        0x00, 0x04,              // RDLENGTH
    };
    r.insert(r.end(), rr, rr + sizeof rr);
    uint8_t a[4];
    EXPECT_EQ(1, inet_pton(AF_INET, text, a));
    r.insert(r.end(), a, a + 4);
  }
  return r;
}

// The query datagram the library built for `qu`.
inline Bytes datagram_of(ovra_query qu) {
  return Bytes(qu->query_datagram, qu->query_datagram + qu->query_length);
}

// RFC 1035 4.2.2: a message on a TCP connection, preceded by its length.
inline Bytes framed(const Bytes &message) {
  Bytes b(message.size() + 2);
  b[0] = (uint8_t)(message.size() >> 8);
  b[1] = (uint8_t)message.size();
  std::copy(message.begin(), message.end(), b.begin() + 2);
  return b;
}

inline std::string dotted(const struct in_addr &a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace loopbed
