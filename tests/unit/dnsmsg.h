// dnsmsg.h - a small DNS message builder for test fixtures (RFC 1035 4.1).
//
// Names are given either as dotted text (dnsmsg::name, no escapes, no
// compression) or pieced together from labels and compression pointers
// (dnsmsg::label, dnsmsg::ptr) where a fixture needs odd wire forms.
// Messages are laid out in order: header, question, answer, authority,
// additional.  Counts default to the number of entries but can be forced,
// and every field can be set to something invalid on purpose.
//
//   dnsmsg::Message m = dnsmsg::reply_to(query_bytes, query_length);
//   m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), dnsmsg::TYPE_A, 300,
//                                 dnsmsg::ipv4(192, 0, 2, 1)));
//   std::vector<uint8_t> wire = m.build();
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace dnsmsg {

using Bytes = std::vector<uint8_t>;

constexpr int HEADER_SIZE = 12;
constexpr int QNAME_OFFSET = 12;  // where the question's name starts

constexpr uint16_t TYPE_A = 1, TYPE_NS = 2, TYPE_CNAME = 5, TYPE_SOA = 6, TYPE_PTR = 12,
                   TYPE_MX = 15, TYPE_TXT = 16, TYPE_AAAA = 28;
constexpr uint16_t CLASS_IN = 1, CLASS_CH = 3;

// Header flag bytes (RFC 1035 4.1.1).
constexpr uint8_t F1_QR = 0x80, F1_TC = 0x02, F1_RD = 0x01;
constexpr uint8_t F2_RA = 0x80;
constexpr uint8_t RCODE_NOERROR = 0, RCODE_FORMERR = 1, RCODE_SERVFAIL = 2, RCODE_NXDOMAIN = 3,
                  RCODE_NOTIMP = 4, RCODE_REFUSED = 5;

inline void put16(Bytes &b, unsigned v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline void put32(Bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One label: its length byte and its bytes, no terminating zero.  (Sized
// up front here and in mx: g++ 12 at -O3 warns falsely of a range insert
// into a vector of one or two bytes.)
inline Bytes label(std::string_view text) {
  Bytes b(1 + text.size());
  b[0] = uint8_t(text.size());
  std::copy(text.begin(), text.end(), b.begin() + 1);
  return b;
}

// A compression pointer to the given message offset (RFC 1035 4.1.4).
inline Bytes ptr(int offset) { return Bytes{uint8_t(0xc0 | (offset >> 8)), uint8_t(offset)}; }

// The root label, the zero byte that ends every uncompressed name.
inline Bytes root() { return Bytes{0}; }

// Dotted text in wire form; "" and "." give the root name.  A final dot
// is optional.
inline Bytes name(std::string_view dotted) {
  Bytes b;
  while (!dotted.empty() && dotted != ".") {
    size_t dot = dotted.find('.');
    std::string_view first = dotted.substr(0, dot);
    Bytes l = label(first);
    b.insert(b.end(), l.begin(), l.end());
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  b.push_back(0);
  return b;
}

// Record data helpers.
inline Bytes ipv4(int a, int b, int c, int d) {
  return Bytes{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
}

// MX data: preference, then the exchange's name (wire form).
inline Bytes mx(int preference, const Bytes &exchange) {
  Bytes b(2 + exchange.size());
  b[0] = uint8_t(preference >> 8);
  b[1] = uint8_t(preference);
  std::copy(exchange.begin(), exchange.end(), b.begin() + 2);
  return b;
}

// SOA data (RFC 1035 3.3.13): MNAME, RNAME, then five 32-bit numbers.
inline Bytes soa(const Bytes &mname, const Bytes &rname, uint32_t serial = 1,
                 uint32_t refresh = 3600, uint32_t retry = 600, uint32_t expire = 86400,
                 uint32_t minimum = 300) {
  Bytes b = cat({mname, rname});
  for (uint32_t v : {serial, refresh, retry, expire, minimum}) put32(b, v);
  return b;
}

struct RR {
  Bytes owner;  // wire form, may end in a pointer
  uint16_t type = TYPE_A;
  uint16_t rrclass = CLASS_IN;
  uint32_t ttl = 3600;
  Bytes rdata;
  int rdlength = -1;  // forced RDLENGTH; -1: the size of rdata
};

inline RR rr(Bytes owner, uint16_t type, uint32_t ttl, Bytes rdata) {
  RR r;
  r.owner = std::move(owner);
  r.type = type;
  r.ttl = ttl;
  r.rdata = std::move(rdata);
  return r;
}

inline void put_rr(Bytes &b, const RR &r) {
  b.insert(b.end(), r.owner.begin(), r.owner.end());
  put16(b, r.type);
  put16(b, r.rrclass);
  put32(b, r.ttl);
  put16(b, unsigned(r.rdlength >= 0 ? r.rdlength : int(r.rdata.size())));
  b.insert(b.end(), r.rdata.begin(), r.rdata.end());
}

struct Message {
  uint16_t id = 0;
  uint8_t flags1 = F1_QR | F1_RD;  // a response to a recursive query
  uint8_t flags2 = F2_RA;          // recursion available, RCODE 0
  Bytes question;                  // QNAME QTYPE QCLASS, as it stands in the message
  std::vector<RR> answer, authority, additional;
  // Forced section counts; -1: the number of entries (the question counts 1
  // when present).
  int qdcount = -1, ancount = -1, nscount = -1, arcount = -1;

  Message &rcode(uint8_t code) {
    flags2 = uint8_t((flags2 & 0xf0) | code);
    return *this;
  }

  Bytes build() const {
    Bytes b;
    put16(b, id);
    b.push_back(flags1);
    b.push_back(flags2);
    put16(b, unsigned(qdcount >= 0 ? qdcount : question.empty() ? 0 : 1));
    put16(b, unsigned(ancount >= 0 ? ancount : int(answer.size())));
    put16(b, unsigned(nscount >= 0 ? nscount : int(authority.size())));
    put16(b, unsigned(arcount >= 0 ? arcount : int(additional.size())));
    b.insert(b.end(), question.begin(), question.end());
    for (const RR &r : answer) put_rr(b, r);
    for (const RR &r : authority) put_rr(b, r);
    for (const RR &r : additional) put_rr(b, r);
    return b;
  }
};

// The question of a query datagram: QNAME QTYPE QCLASS as they stand.
inline Message question(uint16_t id, const Bytes &qname, uint16_t qtype) {
  Message m;
  m.id = id;
  m.question = qname;
  put16(m.question, qtype);
  put16(m.question, CLASS_IN);
  return m;
}

// A reply skeleton to a query datagram: its id, RD echoed, RA set, its
// question copied byte for byte.
inline Message reply_to(const uint8_t *query, size_t length) {
  Message m;
  m.id = uint16_t(query[0] << 8 | query[1]);
  m.flags1 = uint8_t(F1_QR | (query[2] & F1_RD));
  m.question.assign(query + HEADER_SIZE, query + length);
  return m;
}

}  // namespace dnsmsg
