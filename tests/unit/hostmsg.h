// hostmsg.h - a small DNS reply builder and resolver driver for the address-type tests.
//
// Replies are written field by field (RFC 1035 4.1); names are written
// uncompressed unless a test asks for a compression pointer.  The driver
// feeds replies straight to the reply processing, so no test needs a server:
// the queries the library sends go to a loopback address nobody answers on.
#pragma once

#include "internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostmsg {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, unsigned v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
inline void put32(Bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
// "a.b" -> 1 'a' 1 'b' 0; "" is the root.
inline void put_name(Bytes &b, const std::string &name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back((uint8_t)(dot - start));
    b.insert(b.end(), name.begin() + (long)start, name.begin() + (long)dot);
    start = dot + 1;
  }
  b.push_back(0);
}

// Record data helpers.
inline Bytes rd_a(const char *text) {
  Bytes b(4);
  EXPECT_EQ(inet_pton(AF_INET, text, b.data()), 1) << text;
  return b;
}
inline Bytes rd_aaaa(const char *text) {
  Bytes b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}
inline Bytes rd_name(const std::string &name) {
  Bytes b;
  put_name(b, name);
  return b;
}
inline Bytes rd_mx(unsigned pref, const std::string &host) {
  Bytes b;
  put16(b, pref);  // PREFERENCE
  put_name(b, host);  // EXCHANGE
  return b;
}
inline Bytes rd_srv(unsigned prio, unsigned weight, unsigned port, const std::string &host) {
  Bytes b;
  put16(b, prio);
  put16(b, weight);
  put16(b, port);
  put_name(b, host);  // Target
  return b;
}
inline Bytes rd_soa() {
  Bytes b;
  put_name(b, "ns.example");
  put_name(b, "admin.example");
  for (uint32_t v : {1u, 3600u, 600u, 86400u, 300u}) put32(b, v);
  return b;
}

struct Rr {
  std::string owner;
  unsigned type;
  Bytes rdata;
  unsigned ttl = 3600;
  unsigned rrclass = DNS_CLASS_IN;
};

enum : unsigned { T_A = 1, T_NS = 2, T_CNAME = 5, T_SOA = 6, T_PTR = 12, T_MX = 15, T_AAAA = 28, T_SRV = 33 };

inline void put_rr(Bytes &b, const Rr &rr) {
  put_name(b, rr.owner);
  put16(b, rr.type);
  put16(b, rr.rrclass);
  put32(b, rr.ttl);
  put16(b, (unsigned)rr.rdata.size());  // RDLENGTH
  b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
}

// A reply to the query datagram q: its id and question, QR RD RA set.
inline Bytes reply(const byte *q, int qlen, unsigned rcode, const std::vector<Rr> &an,
                   const std::vector<Rr> &ns = {}, const std::vector<Rr> &ar = {}) {
  Bytes b;
  b.push_back(q[0]);  // ID
  b.push_back(q[1]);
  b.push_back(0x81);  // QR=1 opcode=0 AA=0 TC=0 RD=1
  b.push_back((uint8_t)(0x80 | rcode));  // RA=1 Z=0 RCODE
  put16(b, 1);  // QDCOUNT
  put16(b, (unsigned)an.size());
  put16(b, (unsigned)ns.size());
  put16(b, (unsigned)ar.size());
  b.insert(b.end(), q + DNS_HDRSIZE, q + qlen);  // the question, as asked
  for (const Rr &rr : an) put_rr(b, rr);
  for (const Rr &rr : ns) put_rr(b, rr);
  for (const Rr &rr : ar) put_rr(b, rr);
  return b;
}

// The question name of a query datagram as dotted text.
inline std::string qname(const ovra_query q) {
  std::string s;
  int pos = DNS_HDRSIZE;
  while (int len = q->query_datagram[pos]) {
    if (!s.empty()) s += '.';
    s.append(reinterpret_cast<const char *>(q->query_datagram + pos + 1), (size_t)len);
    pos += len + 1;
  }
  return s;
}
inline unsigned qtype(const ovra_query q) {
  return get_u16(q->query_datagram + q->query_length - 4);
}

// A resolver with one loopback nameserver that never answers; replies are
// handed to it directly.
class Resolver {
 public:
  explicit Resolver(const std::string &extra_config = "", ovra_initflags flags = 0) {
    std::string text = "nameserver 127.0.0.77\n" + extra_config;
    // Every public call checks the whole state on entry and exit.
    int r = ovra_init_text(&ads, flags | ovra_iflag_no_autoprocess | ovra_iflag_checkc_freq, nullptr,
                           text.c_str());
    EXPECT_EQ(r, 0);
  }
  ~Resolver() {
    if (ads) ovra_shutdown(ads);
  }
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;

  ovra_query submit(const char *owner, ovra_rrtype type, ovra_queryflags flags = 0) {
    ovra_query qu = nullptr;
    EXPECT_EQ(ovra_submit(ads, owner, type, flags, nullptr, &qu), 0);
    return qu;
  }

  // Queries waiting for a UDP reply, oldest first.
  std::vector<ovra_query> waiting() const {
    std::vector<ovra_query> v;
    for (ovra_query q = ads->udpw.head; q; q = q->next) v.push_back(q);
    return v;
  }
  // The one waiting query asking for this name and DNS type.
  ovra_query waiting_for(const std::string &name, unsigned type) const {
    ovra_query found = nullptr;
    for (ovra_query q : waiting())
      if (qname(q) == name && qtype(q) == type) {
        EXPECT_EQ(found, nullptr) << "two queries for " << name << " type " << type;
        found = q;
      }
    EXPECT_NE(found, nullptr) << "no query for " << name << " type " << type;
    return found;
  }

  void feed(const Bytes &msg) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    ovra__procdgram(ads, msg.data(), (int)msg.size(), 0, 0, now);
    ovra__intdone_run(ads);
    ovra_consistency_check(ads, nullptr);
  }
  // Answers the waiting query for name/type.
  void answer(const std::string &name, unsigned type, unsigned rcode, const std::vector<Rr> &an,
              const std::vector<Rr> &ns = {}, const std::vector<Rr> &ar = {}) {
    ovra_query q = waiting_for(name, type);
    if (!q) return;
    feed(reply(q->query_datagram, q->query_length, rcode, an, ns, ar));
  }
  // A "no such data" reply: an SOA in the authority section (RFC 2308 2.2).
  void nodata(const std::string &name, unsigned type) {
    answer(name, type, 0, {}, {{"example", T_SOA, rd_soa()}});
  }
  void nxdomain(const std::string &name, unsigned type) {
    answer(name, type, 3, {}, {{"example", T_SOA, rd_soa()}});
  }

  // The answer of a finished query; the caller frees it.
  ovra_answer *collect(ovra_query qu) {
    ovra_answer *ans = nullptr;
    void *ctx;
    EXPECT_EQ(qu->state, query_done);
    EXPECT_EQ(ovra_check(ads, &qu, &ans, &ctx), 0);
    return ans;
  }

  ovra_state ads = nullptr;
};

// The text form of record i of an answer.
inline std::string rr_text(const ovra_answer *ans, int i) {
  char *text = nullptr;
  ovra_status st = ovra_rr_info(ans->type, nullptr, nullptr, nullptr,
                                ans->rrs.bytes + (size_t)i * (size_t)ans->rrsz, &text);
  EXPECT_EQ(st, ovra_st_ok);
  std::string s = text ? text : "";
  free(text);
  return s;
}
inline std::vector<std::string> rr_texts(const ovra_answer *ans) {
  std::vector<std::string> v;
  for (int i = 0; i < ans->nrrs; i++) v.push_back(rr_text(ans, i));
  return v;
}

struct AnswerDeleter {
  void operator()(ovra_answer *a) const { free(a); }
};

}  // namespace hostmsg
