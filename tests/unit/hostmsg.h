// hostmsg.h - replies by record lists and a resolver driver for the address-type tests.
//
// Replies are laid out by dnsmsg.h from records given with dotted owner
// names.  The driver feeds them straight to the reply processing, so no test
// needs a server: the queries the library sends go to a loopback address
// nobody answers on.
#pragma once

#include "dnsmsg.h"
#include "internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostmsg {

using dnsmsg::Bytes;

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
inline Bytes rd_name(const std::string &name) { return dnsmsg::name(name); }
inline Bytes rd_mx(unsigned pref, const std::string &host) {
  return dnsmsg::mx((int)pref, dnsmsg::name(host));
}
// RFC 2782: Priority, Weight, Port, Target.
inline Bytes rd_srv(unsigned prio, unsigned weight, unsigned port, const std::string &host) {
  Bytes b;
  dnsmsg::put16(b, prio);
  dnsmsg::put16(b, weight);
  dnsmsg::put16(b, port);
  Bytes target = dnsmsg::name(host);
  b.insert(b.end(), target.begin(), target.end());
  return b;
}
inline Bytes rd_soa() { return dnsmsg::soa(dnsmsg::name("ns.example"), dnsmsg::name("admin.example")); }

// One record, owner as dotted text.
struct Rr {
  std::string owner;
  unsigned type;
  Bytes rdata;
  unsigned ttl = 3600;
  unsigned rrclass = DNS_CLASS_IN;
};

enum : unsigned { T_A = 1, T_NS = 2, T_CNAME = 5, T_SOA = 6, T_PTR = 12, T_MX = 15, T_AAAA = 28, T_SRV = 33 };

inline dnsmsg::RR wire_rr(const Rr &r) {
  dnsmsg::RR w = dnsmsg::rr(dnsmsg::name(r.owner), (uint16_t)r.type, r.ttl, r.rdata);
  w.rrclass = (uint16_t)r.rrclass;
  return w;
}

// A reply to the query datagram q: its id and question, RA set.
inline Bytes reply(const byte *q, int qlen, unsigned rcode, const std::vector<Rr> &an,
                   const std::vector<Rr> &ns = {}, const std::vector<Rr> &ar = {}) {
  dnsmsg::Message m = dnsmsg::reply_to(q, (size_t)qlen);
  m.rcode((uint8_t)rcode);
  for (const Rr &r : an) m.answer.push_back(wire_rr(r));
  for (const Rr &r : ns) m.authority.push_back(wire_rr(r));
  for (const Rr &r : ar) m.additional.push_back(wire_rr(r));
  return m.build();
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
