// test_types_ptr.cpp - checked PTR: reverse-name check and the forward confirmation of every target.
#include "hostmsg.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

using namespace hostmsg;

namespace {

using Answer = std::unique_ptr<ovra_answer, AnswerDeleter>;

const char *const rev4 = "1.2.0.192.in-addr.arpa";
const char *const rev6 =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";

// Builds n labels of "1." each, so labels(3) gives "1.1.1."; the result ends in a dot, ready for a
// suffix.
std::string labels(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "1.";
  return s;
}

TEST(PtrChecked, OnlyReverseNamesAreAccepted) {
  // An ip6.arpa name has one label per nibble, 32 in all, so 33 of them is one too many.
  const std::string long6 = labels(33) + "ip6.arpa";  // 35 labels
  const char *names[] = {
      "host.example",
      "2.0.192.in-addr.arpa",      // three octets
      "1.1.2.0.192.in-addr.arpa",  // five octets
      "1.2.0.192.in-addr.example",
      "01.2.0.192.in-addr.arpa",
      "256.2.0.192.in-addr.arpa",
      "x.2.0.192.in-addr.arpa",
      long6.c_str(),
  };
  // Each malformed name must be refused both with no flags and with ovra_qflag_qc_query. The
  // refusal comes at submit: no query is left waiting, and collect returns
  // ovra_st_querydomainwrong.
  for (ovra_queryflags flags : {0, (int)ovra_qflag_qc_query}) {
    for (const char *name : names) {
      Resolver r;
      ovra_query qu = r.submit(name, ovra_type_ptr, flags);
      EXPECT_TRUE(r.waiting().empty()) << name;
      Answer ans(r.collect(qu));
      EXPECT_EQ(ans->status, ovra_st_querydomainwrong) << name << " flags " << flags;
    }
  }
}

class PtrQuery : public ::testing::Test {
 protected:
  // Exactly one query should be waiting after submit: the reverse lookup itself, since no forward
  // lookup starts before the PTR answer arrives.
  ovra_query ask(const char *name = rev4) {
    ovra_query qu = r.submit(name, ovra_type_ptr);
    EXPECT_EQ(r.waiting().size(), 1u);
    return qu;
  }
  Resolver r;
};

TEST_F(PtrQuery, TargetLeadingBackToTheAddressIsConfirmed) {
  // Upper-case labels are accepted, and the same spelling is used when answering.
  ovra_query qu = ask("1.2.0.192.IN-ADDR.ARPA");
  r.answer("1.2.0.192.IN-ADDR.ARPA", T_PTR, 0,
           {{"1.2.0.192.IN-ADDR.ARPA", T_PTR, rd_name("host.example")}});
  // The PTR answer starts an A lookup for its target, and that lookup records the reverse query as
  // its parent.
  ovra_query fwd = r.waiting_for("host.example", T_A);
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(fwd->parent, qu);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_A, rd_a("192.0.2.9")}, {"host.example", T_A, rd_a("192.0.2.1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  ASSERT_EQ(ans->nrrs, 1);
  EXPECT_STREQ(ans->rrs.str[0], "host.example");
}

// One failing forward answer: a case name, the reply's rcode, its answer records, and the status
// the PTR query must end with.
struct Forward {
  const char *name;
  unsigned rcode;
  std::vector<Rr> records;
  ovra_status status;
};

// Test listings show a case by its name.
void PrintTo(const Forward &c, std::ostream *os) { *os << c.name; }

class PtrForward : public ::testing::TestWithParam<Forward> {};

TEST_P(PtrForward, AnythingButTheAddressFailsTheQuery) {
  const Forward &c = GetParam();
  Resolver r;
  ovra_query qu = r.submit(rev4, ovra_type_ptr);
  r.answer(rev4, T_PTR, 0, {{rev4, T_PTR, rd_name("host.example")}});
  // An empty reply with rcode 0 or 3 carries an SOA in its authority section, making it a negative
  // answer. Rcode 2 (servfail) is sent bare.
  if (c.records.empty() && c.rcode != 2)
    r.answer("host.example", T_A, c.rcode, {}, {{"example", T_SOA, rd_soa()}});
  else
    r.answer("host.example", T_A, c.rcode, c.records);
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, c.status) << c.name;
  EXPECT_EQ(ans->nrrs, 0);
}

// Each case is listed under its own name rather than a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtrForward,
    ::testing::Values(
        Forward{"other_address", 0, {{"host.example", T_A, rd_a("192.0.2.2")}},
                ovra_st_inconsistent},
        Forward{"target_nxdomain", 3, {}, ovra_st_inconsistent},
        Forward{"target_nodata", 0, {}, ovra_st_inconsistent},
        Forward{"target_servfail", 2, {}, ovra_st_rcodeservfail}),
    [](const auto &info) { return std::string(info.param.name); });

// "trailing byte" appends a zero after a complete encoded name. "name cut off" has a length-4
// label "host" with no terminating root label.
TEST(PtrChecked, BadRecordDataStartsNoForwardQuery) {
  struct {
    const char *why;
    Bytes rdata;
  } cases[] = {
      {"trailing byte", [] {
         Bytes b = rd_name("host.example");
         b.push_back(0);
         return b;
       }()},
      {"name cut off", Bytes{4, 'h', 'o', 's', 't'}},
  };
  for (const auto &c : cases) {
    Resolver r;
    ovra_query qu = r.submit(rev4, ovra_type_ptr);
    r.answer(rev4, T_PTR, 0, {{rev4, T_PTR, c.rdata}});
    // Bad rdata ends the query at once with ovra_st_invaliddata, before any forward lookup is
    // queued.
    EXPECT_TRUE(r.waiting().empty()) << c.why;
    Answer ans(r.collect(qu));
    EXPECT_EQ(ans->status, ovra_st_invaliddata) << c.why;
    EXPECT_EQ(ans->nrrs, 0) << c.why;
  }
}

TEST(PtrChecked, EveryTargetMustConfirm) {
  for (bool second_confirms : {true, false}) {
    Resolver r;
    ovra_query qu = r.submit(rev4, ovra_type_ptr);
    r.answer(rev4, T_PTR, 0,
             {{rev4, T_PTR, rd_name("a.example")}, {rev4, T_PTR, rd_name("b.example")}});
    ASSERT_EQ(r.waiting().size(), 2u) << "one forward query per PTR record";
    r.answer("a.example", T_A, 0, {{"a.example", T_A, rd_a("192.0.2.1")}});
    r.answer("b.example", T_A, 0,
             {{"b.example", T_A, rd_a(second_confirms ? "192.0.2.1" : "192.0.2.7")}});
    Answer ans(r.collect(qu));
    if (second_confirms) {
      ASSERT_EQ(ans->status, ovra_st_ok);
      EXPECT_EQ(rr_texts(ans.get()), (std::vector<std::string>{"a.example", "b.example"}));
    } else {
      EXPECT_EQ(ans->status, ovra_st_inconsistent);
    }
  }
}

// Duplicate targets are not merged: each PTR record gets its own forward query and its own record
// in the result.
TEST_F(PtrQuery, SameTargetTwiceIsCheckedTwice) {
  ovra_query qu = ask();
  r.answer(rev4, T_PTR, 0,
           {{rev4, T_PTR, rd_name("host.example")}, {rev4, T_PTR, rd_name("host.example")}});
  std::vector<ovra_query> w = r.waiting();
  ASSERT_EQ(w.size(), 2u);
  for (ovra_query fwd : w) {
    EXPECT_EQ(qname(fwd), "host.example");
    // Each reply is built from that forward query's own datagram, so the two queries are answered
    // one by one.
    r.feed(reply(fwd->query_datagram, fwd->query_length, 0,
                 {{"host.example", T_A, rd_a("192.0.2.1")}}));
  }
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(ans->nrrs, 2);
}

// 2001:db8::101 differs from 2001:db8::1 only in byte 14, so a comparison that stopped short of
// all sixteen bytes would wrongly confirm it.
TEST(PtrChecked, IPv6NameIsCheckedWithAAAAOnAllSixteenBytes) {
  for (const char *addr : {"2001:db8::1", "2001:db8::101"}) {
    Resolver r;
    ovra_query qu = r.submit(rev6, ovra_type_ptr);
    r.answer(rev6, T_PTR, 0, {{rev6, T_PTR, rd_name("host.example")}});
    r.answer("host.example", T_AAAA, 0, {{"host.example", T_AAAA, rd_aaaa(addr)}});
    Answer ans(r.collect(qu));
    EXPECT_EQ(ans->status, std::string(addr) == "2001:db8::1" ? ovra_st_ok : ovra_st_inconsistent)
        << addr;
  }
}

TEST_F(PtrQuery, ForwardLookupsDoNotShortenTheExpiry) {
  ovra_query qu = ask();
  struct timeval now;
  // The time is taken before the answers arrive, so now plus the TTL is a lower bound on the
  // expiry.
  gettimeofday(&now, nullptr);
  // The PTR record lives 3600 s and the A record only 5 s. The expiry must follow the PTR record's
  // 3600 s, with at most 5 s of slack for time elapsed.
  r.answer(rev4, T_PTR, 0, {{rev4, T_PTR, rd_name("host.example"), 3600}});
  r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.1"), 5}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_GE(ans->expires, now.tv_sec + 3600);
  EXPECT_LE(ans->expires, now.tv_sec + 3600 + 5);
}

}  // namespace
