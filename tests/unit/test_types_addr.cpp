// test_types_addr.cpp - address records and the address type: sizes, family choice, parsing, merging.
#include "hostmsg.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace hostmsg;

namespace {

// The address type with the bigaddr and bothfamilies bits, and the same without bothfamilies.
constexpr ovra_rrtype addr_both = ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies;
constexpr ovra_rrtype addr_big = ovra_type_addr | ovra_type_bigaddr;

using Answer = std::unique_ptr<ovra_answer, AnswerDeleter>;

// ---------------------------------------------------------------------------
// Record size and family choice.

TEST(AddrSize, FollowsTheBigaddrBit) {
  // For each type, ovra_rr_info and ovra__addr_size must report the same record size.
  struct {
    ovra_rrtype type;
    int size;
  } cases[] = {{0x10001, 20}, {0x1010001, 32}, {0x3010001, 32}, {0x2010001, 20}};
  for (const auto &c : cases) {
    int size = -1;
    EXPECT_EQ(ovra_rr_info(c.type, nullptr, nullptr, &size, nullptr, nullptr), ovra_st_ok);
    EXPECT_EQ(size, c.size) << std::hex << c.type;
    EXPECT_EQ(ovra__addr_size(ovra__type_lookup(c.type), c.type), c.size) << std::hex << c.type;
  }
}

// Traced from the cases: query flags, when set, replace the type's default; init flags narrow that
// choice only where they share a bit with it, and otherwise the query's choice stands.
TEST(AddrFamilies, ChoiceFromTypeQueryFlagsAndInitFlags) {
  struct {
    ovra_rrtype type;
    ovra_queryflags qflags;
    ovra_initflags iflags;
    unsigned families;  // 1 IPv4, 2 IPv6
    const char *why;
  } cases[] = {
      {0x10001, ovra_qflag_want_ipv6, 0, 1, "20-byte records hold IPv4 only"},
      {0x1010001, 0, 0, 1, "big records without both-families default to IPv4"},
      {0x3010001, 0, 0, 3, "both families"},
      {0x3010001, ovra_qflag_want_ipv6, 0, 2, "the query flag narrows"},
      {0x1010001, ovra_qflag_want_ipv4 | ovra_qflag_want_ipv6, 0, 3, "both asked by flags"},
      {0x3010001, 0, ovra_iflag_want_ipv4, 1, "the init flag narrows"},
      {0x3010001, 0, ovra_iflag_want_ipv6, 2, "the init flag narrows to IPv6"},
      {0x3010001, ovra_qflag_want_ipv6, ovra_iflag_want_ipv4, 2, "no shared bit: query wins"},
      {0x1010001, ovra_qflag_want_ipv6 | ovra_qflag_want_ipv4, ovra_iflag_want_ipv6, 2,
       "shared bit kept"},
  };
  for (const auto &c : cases) {
    // A zeroed state with only the init flags set is all the family choice reads.
    ovra_state_record st{};
    st.initflags = c.iflags;
    EXPECT_EQ(ovra__addr_families(&st, c.type, c.qflags), c.families) << c.why;
  }
}

// ---------------------------------------------------------------------------
// pap_addr on hand-made record data.

struct ParseCase {
  const char *name;
  int rrtype;
  Bytes data;
  ovra_rrtype qtype;
  ovra_queryflags qflags;
  ovra_status status;
  int family;
  const char *text;  // expected text form
};

// Test listings show a case by its name.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class PapAddr : public ::testing::TestWithParam<ParseCase> {};

// The record slot is sized from the query type as an answer would be, and the parser must fill it
// without writing past it.
TEST_P(PapAddr, ParsesIntoARecordOfTheAnswerSize) {
  const ParseCase &c = GetParam();
  ovra_answer ans{};
  ans.type = c.qtype;
  ans.rrsz = ovra__addr_size(nullptr, c.qtype);
  ovra_query_record qu{};
  qu.answer = &ans;
  qu.flags = c.qflags;
  // Record data somewhere inside a message.
  Bytes msg(7, 0xee);
  msg.insert(msg.end(), c.data.begin(), c.data.end());
  msg.push_back(0xee);
  parseinfo pai{};
  pai.qu = &qu;
  pai.datagram = msg.data();
  pai.length = (int)msg.size();

  // The slot is exactly rrsz bytes; the guard bytes after it must survive.
  std::vector<uint8_t> slot((size_t)ans.rrsz + 16, 0xa5);
  int offset = 7;
  int end = 7 + (int)c.data.size();
  ovra_status st = ovra__pap_addr(&pai, c.rrtype, (size_t)ans.rrsz, &offset, end,
                                  reinterpret_cast<ovra_rr_addr *>(slot.data()));
  ASSERT_EQ(st, c.status) << c.name;
  for (size_t i = (size_t)ans.rrsz; i < slot.size(); i++)
    ASSERT_EQ(slot[i], 0xa5) << c.name << ": wrote past the record at byte " << i;
  if (st) return;
  // A successful parse consumes exactly the record data.
  EXPECT_EQ(offset, end);
  const auto *rr = reinterpret_cast<const ovra_rr_addr *>(slot.data());
  EXPECT_EQ(rr->addr.sa.sa_family, c.family);
  // The length is 16 for an IPv4 address and 28 for an IPv6 one; ports and the other IPv6 fields
  // must be zero.
  EXPECT_EQ(rr->len, c.family == AF_INET ? 16 : 28);
  if (c.family == AF_INET) {
    EXPECT_EQ(rr->addr.inet.sin_port, 0);
  } else {
    EXPECT_EQ(rr->addr.inet6.sin6_port, 0);
    EXPECT_EQ(rr->addr.inet6.sin6_flowinfo, 0u);
    EXPECT_EQ(rr->addr.inet6.sin6_scope_id, 0u);
  }
  char *text = nullptr;
  ASSERT_EQ(ovra_rr_info(c.qtype, nullptr, nullptr, nullptr, rr, &text), ovra_st_ok);
  EXPECT_STREQ(text, c.text);
  free(text);
}

// Mapping an IPv4 record to IPv6 needs big records; with small ones it stays IPv4. Data one byte
// short of or past the address size is invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, PapAddr,
    ::testing::Values(
        ParseCase{"a_small", 1, rd_a("192.0.2.1"), 0x10001, 0, ovra_st_ok, AF_INET, "INET 192.0.2.1"},
        ParseCase{"a_big", 1, rd_a("192.0.2.1"), 0x1010001, 0, ovra_st_ok, AF_INET, "INET 192.0.2.1"},
        ParseCase{"a_mapped", 1, rd_a("192.0.2.1"), 0x1010001, ovra_qflag_ipv6_mapped, ovra_st_ok,
                  AF_INET6, "INET6 ::ffff:192.0.2.1"},
        ParseCase{"mapped_needs_big_records", 1, rd_a("192.0.2.1"), 0x10001,
                  ovra_qflag_ipv6_mapped, ovra_st_ok, AF_INET, "INET 192.0.2.1"},
        ParseCase{"aaaa", 28, rd_aaaa("2001:db8::1"), 0x3010001, 0, ovra_st_ok, AF_INET6,
                  "INET6 2001:db8::1"},
        ParseCase{"a_short", 1, Bytes{192, 0, 2}, 0x10001, 0, ovra_st_invaliddata, 0, ""},
        ParseCase{"a_long", 1, Bytes{192, 0, 2, 1, 0}, 0x10001, 0, ovra_st_invaliddata, 0, ""},
        ParseCase{"aaaa_short", 28, Bytes(15, 1), 0x3010001, 0, ovra_st_invaliddata, 0, ""},
        ParseCase{"aaaa_long", 28, Bytes(17, 1), 0x3010001, 0, ovra_st_invaliddata, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A family the printer does not know is shown by its number.
TEST(AddrText, UnknownFamilyPrintsItsNumber) {
  ovra_rr_addr rr{};
  rr.len = 16;
  rr.addr.sa.sa_family = AF_UNIX;
  char *text = nullptr;
  ASSERT_EQ(ovra_rr_info(addr_big, nullptr, nullptr, nullptr, &rr, &text), ovra_st_ok);
  EXPECT_STREQ(text, "AF=1");
  free(text);
}

// ---------------------------------------------------------------------------
// The address type through the query road.

class AddrQuery : public ::testing::Test {
 protected:
  // Submits an address query for both families and answers its A and then its AAAA sub-query; an
  // empty list answers with no data.
  Answer run_both(const std::vector<Rr> &a, const std::vector<Rr> &aaaa) {
    ovra_query qu = r.submit("host.example", addr_both);
    if (a.empty())
      r.nodata("host.example", T_A);
    else
      r.answer("host.example", T_A, 0, a);
    if (aaaa.empty())
      r.nodata("host.example", T_AAAA);
    else
      r.answer("host.example", T_AAAA, 0, aaaa);
    return Answer(r.collect(qu));
  }
  Resolver r;
};

// The address query itself waits on childw while one sub-query per family, A then AAAA, waits with
// its own id, the same record size and no search flag.
TEST_F(AddrQuery, OneSubQueryPerFamilyUnderTheAddressQuery) {
  ovra_query qu = r.submit("host.example", addr_both);
  std::vector<ovra_query> w = r.waiting();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(qtype(w[0]), T_A);
  EXPECT_EQ(qtype(w[1]), T_AAAA);
  for (ovra_query sub : w) {
    EXPECT_EQ(sub->parent, qu);
    EXPECT_EQ(qname(sub), "host.example");
    EXPECT_EQ(sub->answer->rrsz, qu->answer->rrsz);
    EXPECT_FALSE(sub->flags & ovra_qflag_search);
  }
  EXPECT_NE(w[0]->id, w[1]->id);
  EXPECT_EQ(qu->state, query_childw);
  EXPECT_EQ(r.ads->childw.head, qu);
  EXPECT_EQ(r.ads->childw.tail, qu);
  ovra_cancel(qu);
  EXPECT_TRUE(r.waiting().empty()) << "cancelling the address query cancels its sub-queries";
}

// Without bigaddr only 20-byte records are possible, so the IPv6 flag is ignored and only A is
// asked.
TEST_F(AddrQuery, SmallRecordsAskIPv4Only) {
  ovra_query qu = r.submit("host.example", ovra_type_addr, ovra_qflag_want_ipv6);
  std::vector<ovra_query> w = r.waiting();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(qtype(w[0]), T_A);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_A, rd_a("192.0.2.1")}, {"host.example", T_A, rd_a("192.0.2.2")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(ans->rrsz, 20);
  EXPECT_EQ(rr_texts(ans.get()), (std::vector<std::string>{"INET 192.0.2.1", "INET 192.0.2.2"}));
}

// Records of both families are merged, A before AAAA, into 32-byte records, with no canonical name
// when no alias was seen.
TEST_F(AddrQuery, BothFamiliesMerge) {
  Answer ans = run_both(
      {{"host.example", T_A, rd_a("192.0.2.1")}, {"host.example", T_A, rd_a("192.0.2.2")}},
      {{"host.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(ans->rrsz, 32);
  EXPECT_EQ(ans->cname, nullptr);
  EXPECT_EQ(rr_texts(ans.get()), (std::vector<std::string>{"INET 192.0.2.1", "INET 192.0.2.2",
                                                            "INET6 2001:db8::1"}));
}

TEST_F(AddrQuery, OneFamilyWithoutDataStillAnswers) {
  Answer ans = run_both({}, {{"host.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(ans.get()), std::vector<std::string>{"INET6 2001:db8::1"});
}

TEST_F(AddrQuery, NoFamilyWithDataIsNodata) {
  Answer ans = run_both({}, {});
  EXPECT_EQ(ans->status, ovra_st_nodata);
  EXPECT_EQ(ans->nrrs, 0);
}

// A SERVFAIL (rcode 2) in one family fails the whole query, and the A record already received is
// not kept.
TEST_F(AddrQuery, AFailingFamilyFailsTheQuery) {
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.example", T_AAAA, 2, {});  // SERVFAIL
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_rcodeservfail);
  EXPECT_EQ(ans->nrrs, 0);
}

// Each step moves the simulated clock UDPRETRYMS/1000 + 1 seconds past the AAAA sub-query's
// deadline, at most UDPMAXRETRIES + 1 times, stopping once the query is done.
TEST_F(AddrQuery, AFamilyTimingOutFailsTheQuery) {
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.1")}});
  // Let every resend deadline of the AAAA sub-query pass on a simulated clock.
  struct timeval now;
  gettimeofday(&now, nullptr);
  for (int i = 0; i < UDPMAXRETRIES + 1 && qu->state != query_done; i++) {
    now.tv_sec += UDPRETRYMS / 1000 + 1;
    ovra_processtimeouts(r.ads, &now);
  }
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_timeout);
}

// With ovra_qflag_ipv6_mapped an A record comes back as an IPv6 address of length 28.
TEST_F(AddrQuery, IPv6MappedRecordsAreIPv6) {
  ovra_query qu = r.submit("host.example", addr_big, ovra_qflag_ipv6_mapped);
  r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  ASSERT_EQ(ans->nrrs, 1);
  EXPECT_EQ(ans->rrs.addr[0].addr.sa.sa_family, AF_INET6);
  EXPECT_EQ(ans->rrs.addr[0].len, 28);
  EXPECT_EQ(rr_text(ans.get(), 0), "INET6 ::ffff:192.0.2.1");
}

// Aliases: every record of the answer must belong to one canonical name.

TEST_F(AddrQuery, AliasFirstThenPlainAnswerAsksAgainForTheCanonicalName) {
  // A comes through an alias to real.example while AAAA answers for host.example itself; that AAAA
  // record is dropped and AAAA is asked again for real.example with the cname_reject and
  // internal_cname_restart flags.
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_CNAME, rd_name("real.example")},
            {"real.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.example", T_AAAA, 0, {{"host.example", T_AAAA, rd_aaaa("2001:db8::bad")}});
  // The AAAA answer for the alias itself is dropped and asked for its target.
  ovra_query again = r.waiting_for("real.example", T_AAAA);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->flags & ovra_qflag_cname_reject);
  EXPECT_TRUE(again->flags & ovra_qflag_internal_cname_restart);
  r.answer("real.example", T_AAAA, 0, {{"real.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_STREQ(ans->cname, "real.example");
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{"INET 192.0.2.1", "INET6 2001:db8::1"}));
}

// The reverse order: A answered for host.example first, then AAAA through the alias; the earlier A
// record goes, A is asked for real.example, and the merged order is AAAA then A.
TEST_F(AddrQuery, PlainFirstThenAliasReplacesTheEarlierRecords) {
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.99")}});
  r.answer("host.example", T_AAAA, 0,
           {{"host.example", T_CNAME, rd_name("real.example")},
            {"real.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  // The A records of the alias go; A is asked for the canonical name.
  r.answer("real.example", T_A, 0, {{"real.example", T_A, rd_a("192.0.2.1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_STREQ(ans->cname, "real.example");
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{"INET6 2001:db8::1", "INET 192.0.2.1"}));
}

// The second family names a different alias, two.example; its records are dropped and AAAA is
// asked again for one.example, the first alias seen.
TEST_F(AddrQuery, DifferentAliasesFollowTheFirst) {
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_CNAME, rd_name("one.example")},
            {"one.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.example", T_AAAA, 0,
           {{"host.example", T_CNAME, rd_name("two.example")},
            {"two.example", T_AAAA, rd_aaaa("2001:db8::2")}});
  r.answer("one.example", T_AAAA, 0, {{"one.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_STREQ(ans->cname, "one.example");
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{"INET 192.0.2.1", "INET6 2001:db8::1"}));
}

// The name asked again answers with another alias, which ends the query with
// ovra_st_prohibitedcname.
TEST_F(AddrQuery, CanonicalNameThatIsAnAliasIsProhibited) {
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_CNAME, rd_name("real.example")},
            {"real.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.example", T_AAAA, 0, {{"host.example", T_AAAA, rd_aaaa("2001:db8::bad")}});
  r.answer("real.example", T_AAAA, 0,
           {{"real.example", T_CNAME, rd_name("other.example")},
            {"other.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_prohibitedcname);
}

// A restart for the canonical name asks for the very name the reply gave,
// whatever bytes it holds and whatever quoting the caller allowed for its
// own names: the name is the server's, not the caller's.
TEST(AddrAliasRestart, AsksForExactlyTheCanonicalNameTheReplyGave) {
  // One canonical name: its wire bytes and the escaped text form the answer must show.
  struct Alias {
    const char *what;
    Bytes wire;        // the canonical name
    const char *text;  // how the answer shows it
  };
  const std::vector<Alias> aliases = {
      {"a space", dnsmsg::cat({dnsmsg::label("a b"), dnsmsg::name("example")}), "a\\040b.example"},
      {"a byte above 0x7f", dnsmsg::cat({dnsmsg::label("a\xc3"), dnsmsg::name("example")}),
       "a\\303.example"},
      {"a dot inside a label", dnsmsg::cat({dnsmsg::label("a.b"), dnsmsg::name("example")}),
       "a\\.b.example"},
      {"a backslash and digits", dnsmsg::cat({dnsmsg::label("\\1"), dnsmsg::name("example")}),
       "\\\\1.example"},
      {"plain", dnsmsg::name("real.example"), "real.example"},
  };
  for (const Alias &alias : aliases) {
    // Each name is tried with and without caller quoting, and with the alias reached by A first or
    // by AAAA last.
    for (int flags : {0, (int)ovra_qflag_qc_query}) {
      for (bool alias_first : {true, false}) {
        SCOPED_TRACE(std::string(alias.what) + (flags ? ", quoting allowed" : "") +
                     (alias_first ? ", A through the alias first" : ", AAAA through it last"));
        Resolver r;
        ovra_query qu = r.submit("host.example", addr_both, flags);
        // The family that goes through the alias, and the one asked again.
        unsigned via = alias_first ? T_A : T_AAAA, again = alias_first ? T_AAAA : T_A;
        auto through_alias = [&](ovra_query q) {
          // The reply echoes the query; ptr(12) points at the question name just after the header,
          // and the record for the canonical name is of the family being answered.
          dnsmsg::Message m = dnsmsg::reply_to(q->query_datagram, (size_t)q->query_length);
          m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), T_CNAME, 300, alias.wire));
          m.answer.push_back(dnsmsg::rr(alias.wire, (uint16_t)via, 300,
                                        via == T_A ? rd_a("192.0.2.1") : rd_aaaa("2001:db8::1")));
          r.feed(m.build());
        };
        if (alias_first) {
          through_alias(r.waiting_for("host.example", T_A));
          r.answer("host.example", T_AAAA, 0, {{"host.example", T_AAAA, rd_aaaa("2001:db8::bad")}});
        } else {
          r.answer("host.example", T_A, 0, {{"host.example", T_A, rd_a("192.0.2.99")}});
          through_alias(r.waiting_for("host.example", T_AAAA));
        }
        std::vector<ovra_query> w = r.waiting();
        ASSERT_EQ(w.size(), 1u) << "one family is asked again";
        ASSERT_EQ(qtype(w[0]), again);
        // The question name lies between the header and the last 4 bytes, type and class, and must
        // equal the canonical name byte for byte.
        Bytes asked(w[0]->query_datagram + DNS_HDRSIZE, w[0]->query_datagram + w[0]->query_length - 4);
        EXPECT_EQ(asked, alias.wire);
        dnsmsg::Message m = dnsmsg::reply_to(w[0]->query_datagram, (size_t)w[0]->query_length);
        m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), (uint16_t)again, 300,
                                      again == T_A ? rd_a("192.0.2.1") : rd_aaaa("2001:db8::1")));
        r.feed(m.build());
        Answer ans(r.collect(qu));
        ASSERT_EQ(ans->status, ovra_st_ok);
        EXPECT_STREQ(ans->cname, alias.text);
        EXPECT_EQ(ans->nrrs, 2);
      }
    }
  }
}

// Addresses inside the sortlist's networks move ahead of the others across both families; within
// each group the merged order, A before AAAA, is kept.
TEST(AddrSortlist, ConfiguredNetworksComeFirst) {
  Resolver r("sortlist 10.0.0.0/8 2001:db8:1::/48\n");
  ovra_query qu = r.submit("host.example", addr_both);
  r.answer("host.example", T_A, 0,
           {{"host.example", T_A, rd_a("192.0.2.1")}, {"host.example", T_A, rd_a("10.1.2.3")}});
  r.answer("host.example", T_AAAA, 0,
           {{"host.example", T_AAAA, rd_aaaa("2001:db8:2::1")},
            {"host.example", T_AAAA, rd_aaaa("2001:db8:1::1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{"INET 10.1.2.3", "INET6 2001:db8:1::1", "INET 192.0.2.1",
                                      "INET6 2001:db8:2::1"}));
}

// Search list: a name that does not exist moves the whole query on.

TEST(AddrSearch, NxdomainMovesOnAndAsksEveryFamilyAgain) {
  // AAAA finds no data for host.a.example, then A finds that the name does not exist, so both
  // families are asked again for host.b.example.
  Resolver r("search a.example b.example\n");
  ovra_query qu = r.submit("host", addr_both, ovra_qflag_search);
  // One family answers for the first candidate before the other finds that
  // the name does not exist.
  r.nodata("host.a.example", T_AAAA);
  r.nxdomain("host.a.example", T_A);
  std::vector<ovra_query> w = r.waiting();
  ASSERT_EQ(w.size(), 2u) << "the next candidate is asked for both families";
  r.answer("host.b.example", T_A, 0, {{"host.b.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.b.example", T_AAAA, 0, {{"host.b.example", T_AAAA, rd_aaaa("2001:db8::1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{"INET 192.0.2.1", "INET6 2001:db8::1"}));
}

// After the only search entry fails, both families are asked for the bare name, and its A
// sub-query answering NXDOMAIN ends the query with ovra_st_nxdomain.
TEST(AddrSearch, ExhaustedListIsNxdomain) {
  Resolver r("search a.example\n");
  ovra_query qu = r.submit("host", addr_both, ovra_qflag_search);
  r.nxdomain("host.a.example", T_A);
  ASSERT_EQ(r.waiting().size(), 2u);
  r.nxdomain("host", T_A);
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_nxdomain);
}

// A follows an alias to real.example, then AAAA answers NXDOMAIN (rcode 3) through the same alias;
// since an alias was already followed, the search does not move on and nothing is left waiting.
TEST(AddrSearch, AnAliasAlreadyFollowedStopsTheSearch) {
  Resolver r("search a.example b.example\n");
  ovra_query qu = r.submit("host", addr_both, ovra_qflag_search);
  r.answer("host.a.example", T_A, 0,
           {{"host.a.example", T_CNAME, rd_name("real.example")},
            {"real.example", T_A, rd_a("192.0.2.1")}});
  r.answer("host.a.example", T_AAAA, 3, {{"host.a.example", T_CNAME, rd_name("real.example")}},
           {{"example", T_SOA, rd_soa()}});
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_nxdomain);
  EXPECT_TRUE(r.waiting().empty());
}

}  // namespace
