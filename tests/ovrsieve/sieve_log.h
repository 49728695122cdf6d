// sieve_log.h - a test log of an ovrsieve run written call by call, to be
// replayed by the playback build: a run in which the nameserver's replies,
// the input and the program's writes meet exactly as a test needs them to.
//
// Every call takes one microsecond of the simulated clock.  The program's
// standard input and output are descriptors 0 and 1, the library's UDP
// socket is descriptor 4, the nameserver 127.0.0.2.
#pragma once

#include "../unit/dnsmsg.h"

#include <cstdio>
#include <string>
#include <string_view>

class SieveLog {
 public:
  SieveLog() : text_(" start 1797259411.407430\n") {}

  // Standard input and output made non-blocking, the library's socket made.
  SieveLog &startup() {
    nonblocking(true);
    call("socket domain=AF_INET type=SOCK_DGRAM", "socket=4");
    call("fcntl fd=4 cmd=F_GETFL", "fcntl=~O_NONBLOCK&...");
    return call("fcntl fd=4 cmd=F_SETFL O_NONBLOCK|...", "fcntl=OK");
  }
  // Blocking mode back, the socket closed, the normal end.
  std::string ending() {
    nonblocking(false);
    call("close fd=4", "close=OK");
    return text_ + " exit 0\n";
  }

  // A select that watches `watched` (the call's sets and timeout, as in
  // "max=2 rfds=[0] wfds=[] efds=[] to=null") and finds `ready` ("rfds=[0]
  // wfds=[] efds=[]").
  SieveLog &select(const std::string &watched, int count, const std::string &ready) {
    return call("select " + watched, "select=" + std::to_string(count) + " " + ready);
  }
  SieveLog &read(std::string_view data) { return call("read fd=0 buflen=512", "read=OK" + block(data)); }
  SieveLog &write(std::string_view data) {
    return call("write fd=1" + block(data), "write=" + std::to_string(data.size()));
  }
  SieveLog &send(const dnsmsg::Bytes &datagram) {
    return call("sendto fd=4 addr=127.0.0.2:53" + block(datagram),
                "sendto=" + std::to_string(datagram.size()));
  }
  SieveLog &receive(const dnsmsg::Bytes &datagram) {
    return call("recvfrom fd=4 buflen=512", "recvfrom=OK addr=127.0.0.2:53" + block(datagram));
  }
  SieveLog &nothing_received() { return call("recvfrom fd=4 buflen=512", "recvfrom=EAGAIN"); }

  SieveLog &call(const std::string &call, const std::string &reply) {
    text_ += " " + call + "\n " + reply + "\n +0.000001\n";
    now_us_++;
    return *this;
  }

  // The simulated clock: microseconds since the start.
  long long now_us() const { return now_us_; }
  // A select timeout as the log writes it.
  static std::string timeout(long long us) {
    char t[40];
    snprintf(t, sizeof t, "%lld.%06lld", us / 1000000, us % 1000000);
    return t;
  }

  // The reverse lookup of 192.0.2.N without the forward check, as the
  // library sends it as its query `id`, and a reply naming `host`.
  static dnsmsg::Bytes ptr_query(uint16_t id, int n) {
    dnsmsg::Message q = dnsmsg::question(id, ptr_name(n), dnsmsg::TYPE_PTR);
    q.flags1 = dnsmsg::F1_RD;
    q.flags2 = 0;
    return q.build();
  }
  static dnsmsg::Bytes ptr_reply(uint16_t id, int n, const char *host) {
    dnsmsg::Bytes query = ptr_query(id, n);
    dnsmsg::Message m = dnsmsg::reply_to(query.data(), query.size());
    m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(dnsmsg::QNAME_OFFSET), dnsmsg::TYPE_PTR, 3600,
                                  dnsmsg::name(host)));
    return m.build();
  }

 private:
  static dnsmsg::Bytes ptr_name(int n) {
    return dnsmsg::name(std::to_string(n) + ".2.0.192.in-addr.arpa");
  }

  void nonblocking(bool on) {
    const char *const before = on ? "~O_NONBLOCK&..." : "O_NONBLOCK|...";
    const char *const after = on ? "O_NONBLOCK|..." : "~O_NONBLOCK&...";
    for (int fd : {0, 1}) {
      std::string f = "fcntl fd=" + std::to_string(fd);
      call(f + " cmd=F_GETFL", std::string("fcntl=") + before);
      call(f + " cmd=F_SETFL " + after, "fcntl=OK");
    }
  }

  // A byte block as the log writes it: 32 bytes a line, a space after
  // every 4, a full stop after the last.
  template <typename Bytes>
  static std::string block(const Bytes &bytes) {
    std::string b;
    for (size_t i = 0; i < bytes.size(); i++) {
      b += i % 32 == 0 ? "\n     " : i % 4 == 0 ? " " : "";
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", (unsigned)(unsigned char)bytes[i]);
      b += hex;
    }
    return (bytes.size() ? b : "\n     ") + ".";
  }

  std::string text_;
  long long now_us_ = 0;
};
