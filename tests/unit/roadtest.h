// roadtest.h - a resolver state for unit tests of the query road.
//
// The state is made from configuration text only (never the machine's
// resolver files), with an explicit nameserver on 127.0.0.x, automatic
// processing off and the full consistency checks on, and its log lines
// captured.  Queries submitted on it are sent by UDP to 127.0.0.x:53, where
// nothing answers; replies are handed straight to the reply processing.
#pragma once

#include "dnsmsg.h"
#include "logpiece.h"
#include "internal.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace roadtest {

struct AnswerFree {
  void operator()(ovra_answer *a) const { free(a); }
};
using Answer = std::unique_ptr<ovra_answer, AnswerFree>;

constexpr int kFlags = ovra_iflag_no_autoprocess | ovra_iflag_checkc_freq;

inline void capture_log(ovra_state, void *data, const char *fmt, va_list al) {
  static_cast<std::string *>(data)->append(log_piece(fmt, al));
}

inline bool on_queue(const query_queue &q, ovra_query qu) {
  for (ovra_query p = q.head; p; p = p->next)
    if (p == qu) return true;
  return false;
}

class Resolver {
public:
  explicit Resolver(const char *config = "nameserver 127.0.0.1", int flags = kFlags) {
    int r = ovra_init_callback(&ads, flags, config, capture_log, &log);
    EXPECT_EQ(0, r) << "init failed; log: " << log;
    log.clear();
  }
  ~Resolver() {
    if (ads) ovra_shutdown(ads);
  }
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;

  struct timeval now() const {
    struct timeval tv;
    EXPECT_EQ(0, ovra__read_clock(ads, &tv));
    return tv;
  }

  ovra_query submit(const char *owner, ovra_rrtype type = ovra_type_a, ovra_queryflags flags = 0,
                    void *context = nullptr) {
    ovra_query qu = nullptr;
    EXPECT_EQ(0, ovra_submit(ads, owner, type, flags, context, &qu));
    return qu;
  }

  // A reply skeleton for the datagram the query has in flight.
  dnsmsg::Message reply_to(ovra_query qu) const {
    return dnsmsg::reply_to(qu->query_datagram, size_t(qu->query_length));
  }

  // Hands a message to the reply processing as if it had come from the
  // given nameserver.  The bytes sit in a block of exactly their size, so
  // that the sanitizer build catches any read past the end.
  void deliver(const dnsmsg::Bytes &msg, int server = 0, bool via_tcp = false) {
    deliver_at(msg, now(), server, via_tcp);
  }
  void deliver_at(const dnsmsg::Bytes &msg, struct timeval at, int server = 0,
                  bool via_tcp = false) {
    std::unique_ptr<byte[]> copy(new byte[msg.size()]);
    if (!msg.empty()) memcpy(copy.get(), msg.data(), msg.size());
    ovra__procdgram(ads, copy.get(), int(msg.size()), server, via_tcp, at);
    ovra__api_return(ads, nullptr);
  }

  // The answer of a finished query, collected as a caller would.
  Answer take(ovra_query qu) {
    ovra_answer *ans = nullptr;
    int r = ovra_check(ads, &qu, &ans, nullptr);
    EXPECT_EQ(0, r) << "query not finished";
    return Answer(r ? nullptr : ans);
  }

  std::string take_log() {
    std::string s;
    s.swap(log);
    return s;
  }

  ovra_state ads = nullptr;
  std::string log;
};

// The text form of the name at offset 12 of a datagram, quoted.
inline std::string qname_text(const byte *dgram, int length) {
  vbuf_guard g;
  int pos = DNS_HDRSIZE;
  ovra_status st = ovra__domain_parse(nullptr, -1, nullptr, &g.vb, domain_parse_quote_ok, dgram,
                                      length, &pos, length);
  if (st || !g.vb.used) return "<bad>";
  return std::string(reinterpret_cast<const char *>(g.vb.buf));
}

inline std::string qname_text(ovra_query qu) {
  return qname_text(qu->query_datagram, qu->query_length);
}

}  // namespace roadtest
