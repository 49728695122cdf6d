// test_reply.cpp - reply processing: header checks, matching, RCODEs, aliases,
// negative answers, referrals, truncation and hostile replies.
//
// Replies are crafted with dnsmsg.h and handed straight to ovra__procdgram
// in blocks of exactly their size (the sanitizer build then catches any
// read past the end).  Linked with --wrap=malloc and --wrap=realloc.
#include "dnsmsg.h"
#include "failalloc.h"
#include "roadtest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dnsmsg::Bytes;
using dnsmsg::cat;
using dnsmsg::label;
using dnsmsg::Message;
using dnsmsg::name;
using dnsmsg::ptr;
using dnsmsg::rr;
using roadtest::Answer;
using roadtest::on_queue;
using roadtest::qname_text;
using roadtest::Resolver;

constexpr int kDebug = roadtest::kFlags | ovra_iflag_debug;
const char kContext[] = " (QNAME=www.example.com, QTYPE=A, NS=127.0.0.1)\n";

dnsmsg::RR a_record(Bytes owner, uint32_t ttl, int last_octet) {
  return rr(std::move(owner), dnsmsg::TYPE_A, ttl, dnsmsg::ipv4(192, 0, 2, last_octet));
}

dnsmsg::RR soa_record(Bytes owner, uint32_t ttl) {
  return rr(std::move(owner), dnsmsg::TYPE_SOA, ttl,
            dnsmsg::soa(name("ns.example.com"), name("admin.example.com")));
}

dnsmsg::RR ns_record(Bytes owner, const char *host) {
  return rr(std::move(owner), dnsmsg::TYPE_NS, 3600, name(host));
}

// A state with one query for www.example.com type A in flight.
class Reply : public ::testing::Test {
protected:
  // Every test starts from this state: the constructor submits the query and records `received`
  // right away, so expiry checks below can be written as `received.tv_sec` plus a TTL.
  explicit Reply(int flags = roadtest::kFlags,
                 const char *config = "nameserver 127.0.0.1")
      : r(config, flags) {
    qu = r.submit("www.example.com");
    received = r.now();
  }

  Message reply() { return r.reply_to(qu); }
  // Delivers at the fixed `received` time rather than the current time, so expiries are exact.
  // `server` is the index of the nameserver the datagram claims to come from, and `via_tcp` the
  // transport it arrived on.
  void deliver(const Message &m, int server = 0, bool via_tcp = false) {
    r.deliver_at(m.build(), received, server, via_tcp);
  }
  Answer answer() { return r.take(qu); }
  // True while the query is still on the UDP wait queue. Tests use it to show that a reply was
  // ignored or rejected without ending the query.
  bool waiting() { return on_queue(r.ads->udpw, qu); }

  Resolver r;
  ovra_query qu;
  struct timeval received;
};

class ReplyDebug : public Reply {
protected:
  ReplyDebug() : Reply(kDebug) {}
};

class ReplyTwoServers : public Reply {
protected:
  ReplyTwoServers() : Reply(roadtest::kFlags, "nameserver 127.0.0.1\nnameserver 127.0.0.2") {}
};

// --- Header checks and matching ---------------------------------------------

TEST_F(Reply, HeaderChecks) {
  struct Case {
    const char *what;
    Bytes msg;
    std::string log;
  };
  // Replacing all of the first flag byte with RD alone clears QR, so the message reads as a query.
  Message query_flagged = reply();
  query_flagged.flags1 = dnsmsg::F1_RD;
  Message opcode2 = reply();
  // The opcode occupies bits 3 to 6 of the first flag byte, so 2 << 3 gives opcode 2.
  opcode2.flags1 |= 2 << 3;
  // Built once so the first case can take an 11-byte prefix, one byte short of the 12-byte header.
  Bytes full = reply().build();
  const Case cases[] = {
      {"shorter than a header", Bytes(full.begin(), full.begin() + 11),
       "ovra: received datagram too short for message header (11) (NS=127.0.0.1)\n"},
      {"empty", Bytes{}, "ovra: received datagram too short for message header (0) (NS=127.0.0.1)\n"},
      {"QR clear", query_flagged.build(),
       "ovra: server sent us a query, not a response (NS=127.0.0.1)\n"},
      {"opcode 2", opcode2.build(),
       "ovra: server sent us unknown opcode 2 (wanted 0=QUERY) (NS=127.0.0.1)\n"},
  };
  // Each rejected datagram must log its reason, with only the nameserver as context, and leave the
  // query waiting for a usable reply.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r.deliver_at(c.msg, received);
    EXPECT_EQ(c.log, r.take_log());
    EXPECT_TRUE(waiting());
  }
}

TEST_F(ReplyDebug, UnmatchedReplies) {
  struct Case {
    const char *what;
    Message m;
    std::string log;
  };
  std::vector<Case> cases;
  Message wrong_id = reply();
  // Flipping the low bit of the ID means the log quotes an ID one below the one in the other
  // cases.
  wrong_id.id ^= 1;
  cases.push_back({"other id", wrong_id,
                   "ovra debug: reply not found, id 311e, query owner www.example.com (NS=127.0.0.1)\n"});
  Message other_case = reply();
  // question[0] is the length byte of "www", so [1] is its first letter. Matching the quoted
  // question is case-sensitive, as the log shows.
  other_case.question[1] = 'W';
  cases.push_back({"question in other case", other_case,
                   "ovra debug: reply not found, id 311f, query owner Www.example.com (NS=127.0.0.1)\n"});
  Message other_type = reply();
  // A question ends with two bytes of QTYPE and two of QCLASS, so size() - 3 is the low byte of
  // QTYPE.
  other_type.question[other_type.question.size() - 3] = dnsmsg::TYPE_AAAA;
  cases.push_back({"question of another type", other_type,
                   "ovra debug: reply not found, id 311f, query owner www.example.com (NS=127.0.0.1)\n"});
  Message no_question = reply();
  no_question.question.clear();
  cases.push_back({"no question", no_question,
                   "ovra: server sent reply without quoting our question (NS=127.0.0.1)\n"});
  Message two_questions = reply();
  // QDCOUNT claims two questions while only one is encoded. The count alone is rejected.
  two_questions.qdcount = 2;
  cases.push_back({"two questions", two_questions,
                   "ovra: server claimed to answer 2 questions with one message (NS=127.0.0.1)\n"});
  // Copies the ID-mismatched reply, so the failure cannot be tied to any query.
  Message servfail = wrong_id;
  servfail.rcode(dnsmsg::RCODE_SERVFAIL);
  cases.push_back({"failure for no known query", servfail,
                   "ovra debug: server failure on unidentifiable query (NS=127.0.0.1)\n"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    deliver(c.m);
    EXPECT_EQ(c.log, r.take_log());
    EXPECT_TRUE(waiting());
  }
}

// The same mismatch as above, but without the debug flag nothing is logged.
TEST_F(Reply, UnmatchedReplyIsSilentWithoutDebug) {
  Message m = reply();
  m.id ^= 1;
  deliver(m);
  EXPECT_EQ("", r.take_log());
  EXPECT_TRUE(waiting());
}

// Each of the first two deliveries has one wrong attribute and must be ignored. Only the third
// matches in server, transport and ID.
TEST_F(ReplyTwoServers, OnlyTheNameserverAskedIsBelieved) {
  Message m = reply();
  m.answer.push_back(a_record(ptr(12), 60, 1));
  deliver(m, 1);
  EXPECT_TRUE(waiting()) << "never sent to the second nameserver";
  deliver(m, 0, true);
  EXPECT_TRUE(waiting()) << "a TCP reply answers only queries waiting for TCP";
  deliver(m, 0);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
}

TEST_F(Reply, AnswerWithRecords) {
  Message m = reply();
  // ptr(12) is a compression pointer to offset 12, where the question name starts right after the
  // 12-byte header. The second owner is spelled in capitals, so owner comparison ignores case.
  m.answer.push_back(a_record(ptr(12), 600, 1));
  m.answer.push_back(a_record(name("WWW.EXAMPLE.COM"), 300, 2));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_EQ(nullptr, ans->cname);
  ASSERT_EQ(2, ans->nrrs);
  EXPECT_EQ(htonl(0xc0000201), ans->rrs.inaddr[0].s_addr);
  EXPECT_EQ(htonl(0xc0000202), ans->rrs.inaddr[1].s_addr);
  // The answer expires at the smallest TTL among the records: min(600, 300) = 300 seconds after
  // receipt.
  EXPECT_EQ(received.tv_sec + 300, ans->expires);
  EXPECT_EQ("", r.take_log());
}

// --- Response codes ---------------------------------------------------------

TEST(ReplyRcode, EndsTheQueryWithoutAskingAnotherServer) {
  // RCODE 3 is missing here because a name error is a negative answer, covered by ReplyNegative.
  // SERVFAIL logs nothing even with debug on.
  const struct {
    int rcode;
    ovra_status status;
    const char *log;  // without the context
  } cases[] = {
      {1, ovra_st_rcodeformaterror, "ovra warning: server cannot understand our query (Format Error)"},
      {2, ovra_st_rcodeservfail, ""},
      {4, ovra_st_rcodenotimplemented, "ovra warning: server claims not to implement our query"},
      {5, ovra_st_rcoderefused, "ovra debug: server refused our query"},
      {6, ovra_st_rcodeunknown, "ovra warning: server gave unknown response code 6"},
      {15, ovra_st_rcodeunknown, "ovra warning: server gave unknown response code 15"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rcode);
    // Two nameservers are configured so the test can show the second one is never tried. The A
    // record in the reply shows that an error RCODE discards the answer records.
    Resolver r("nameserver 127.0.0.1\nnameserver 127.0.0.2", kDebug);
    ovra_query qu = r.submit("www.example.com");
    Message m = r.reply_to(qu);
    m.rcode(uint8_t(c.rcode));
    m.answer.push_back(a_record(ptr(12), 60, 1));
    r.deliver(m.build());
    EXPECT_EQ(nullptr, r.ads->udpw.head) << "no other nameserver is asked";
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    EXPECT_EQ(c.status, ans->status);
    EXPECT_EQ(0, ans->nrrs);
    // An empty expected log means no context line either.
    EXPECT_EQ(*c.log ? std::string(c.log) + kContext : "", r.take_log());
  }
}

// --- Aliases ----------------------------------------------------------------

TEST_F(ReplyDebug, AliasThenRecordsOfTheCanonicalName) {
  Message m = reply();
  // This record has the canonical name as its owner but comes before the CNAME that introduces it,
  // so it is logged as an unexpected owner and skipped.
  m.answer.push_back(a_record(name("real.example.com"), 60, 9));  // before the alias: not counted
  // The canonical name is kept exactly as the CNAME data spells it, mixed case included. Later
  // owners are compared to it ignoring case.
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("Real.Example.com")));
  m.answer.push_back(a_record(name("real.example.com"), 400, 1));
  // Once the alias is taken, records owned by the query name no longer count.
  m.answer.push_back(a_record(ptr(12), 60, 8));  // the alias's own: not counted
  m.answer.push_back(a_record(name("REAL.example.COM"), 450, 2));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_STREQ("Real.Example.com", ans->cname);
  ASSERT_EQ(2, ans->nrrs);
  EXPECT_EQ(htonl(0xc0000201), ans->rrs.inaddr[0].s_addr);
  EXPECT_EQ(htonl(0xc0000202), ans->rrs.inaddr[1].s_addr);
  // Only the counted records and the CNAME set the expiry: min(500, 400, 450) = 400. The two
  // skipped records with TTL 60 do not lower it.
  EXPECT_EQ(received.tv_sec + 400, ans->expires);
  std::string log = r.take_log();
  EXPECT_NE(std::string::npos, log.find("ignoring RR with an unexpected owner real.example.com"));
  EXPECT_NE(std::string::npos, log.find("ignoring RR with an unexpected owner www.example.com"));
}

// A CNAME that follows an ordinary record for the same owner is dropped, and that record stands as
// the answer.
TEST_F(ReplyDebug, AliasAfterRecordsIsIgnored) {
  Message m = reply();
  m.answer.push_back(a_record(ptr(12), 60, 1));
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, name("real.example.com")));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_EQ(nullptr, ans->cname);
  EXPECT_EQ(1, ans->nrrs);
  EXPECT_EQ(std::string("ovra debug: ignoring CNAME (to real.example.com) coexisting with RR") +
                kContext,
            r.take_log());
}

// The second CNAME is owned by the first one's target, an alias chain, so the whole answer is
// refused.
TEST_F(ReplyDebug, AliasOfAnAliasIsProhibited) {
  Message m = reply();
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, name("a.example")));
  m.answer.push_back(rr(name("a.example"), dnsmsg::TYPE_CNAME, 60, name("b.example")));
  m.answer.push_back(a_record(name("b.example"), 60, 1));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_prohibitedcname, ans->status);
  EXPECT_STREQ("a.example", ans->cname) << "the alias text is kept";
  EXPECT_EQ(0, ans->nrrs);
  EXPECT_EQ(std::string("ovra debug: allegedly canonical name a.example is actually alias for "
                        "b.example") + kContext,
            r.take_log());
}

// With ovra_qflag_cname_reject, any CNAME for the query name ends the query with
// ovra_st_prohibitedcname.
TEST(ReplyAlias, RejectedWhenTheCallerSaysSo) {
  Resolver r;
  ovra_query qu = r.submit("www.example.com", ovra_type_a, ovra_qflag_cname_reject);
  Message m = r.reply_to(qu);
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, name("a.example")));
  r.deliver(m.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_prohibitedcname, ans->status);
}

// When CNAME records are what was asked for, the record is the answer itself, and no alias is
// recorded in `cname`.
TEST(ReplyAlias, AliasesAreTheAnswerToAnAliasQuery) {
  Resolver r;
  ovra_query qu = r.submit("www.example.com", ovra_type_cname);
  Message m = r.reply_to(qu);
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, name("a.example")));
  r.deliver(m.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_EQ(nullptr, ans->cname);
  ASSERT_EQ(1, ans->nrrs);
  EXPECT_STREQ("a.example", ans->rrs.str[0]);
}

// The label "odd name" holds a space. It is rendered with the octal escape \040 unless
// ovra_qflag_qc_cname demands a plain domain, in which case the answer is invalid.
TEST(ReplyAlias, TargetRenderedQuotedUnlessForbidden) {
  for (bool forbid : {false, true}) {
    SCOPED_TRACE(forbid);
    Resolver r;
    ovra_query qu = r.submit("www.example.com", ovra_type_a, forbid ? ovra_qflag_qc_cname : 0);
    Message m = r.reply_to(qu);
    m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, cat({label("odd name"), name("test")})));
    m.answer.push_back(a_record(cat({label("odd name"), name("test")}), 60, 1));
    r.deliver(m.build());
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    if (forbid) {
      EXPECT_EQ(ovra_st_answerdomaininvalid, ans->status);
    } else {
      EXPECT_EQ(ovra_st_ok, ans->status);
      EXPECT_STREQ("odd\\040name.test", ans->cname);
    }
  }
}

// An alias whose target cannot be read: cut off by the end of the message
// (a truncated reply when TC says so, else an invalid one), or running out
// of its own record data (always invalid).
TEST(ReplyAlias, TargetThatCannotBeRead) {
  const char outside_itself[] = "ovra: server sent datagram which points outside itself";
  const char outside_data[] = "ovra: label in domain runs or points outside of packet";
  const struct {
    const char *what;
    Bytes target;
    // -1 keeps the length of the encoded target. A smaller value cuts the target off inside its
    // own record.
    int rdlength;  // forced RDLENGTH, -1: the target's size
    bool tc;
    ovra_status status;  // ovra_st_ok: asked again by TCP
    const char *log;     // without the context
  } cases[] = {
      {"target points past the end", cat({label("real"), ptr(0x3fff)}), -1, false,
       ovra_st_invalidresponse, outside_itself},
      {"target points past the end, TC set", cat({label("real"), ptr(0x3fff)}), -1, true,
       ovra_st_ok, ""},
      {"target runs out of its record data", name("real.example.com"), 3, false,
       ovra_st_invalidresponse, outside_data},
      {"target runs out of its record data, TC set", name("real.example.com"), 3, true,
       ovra_st_invalidresponse, outside_data},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Resolver r;
    ovra_query qu = r.submit("www.example.com");
    Message m = r.reply_to(qu);
    if (c.tc) m.flags1 |= dnsmsg::F1_TC;
    dnsmsg::RR alias = rr(ptr(12), dnsmsg::TYPE_CNAME, 60, c.target);
    // Applied unconditionally, so the -1 cases depend on rr leaving the length derived from the
    // data.
    alias.rdlength = c.rdlength;
    m.answer.push_back(alias);
    r.deliver(m.build());
    EXPECT_EQ(*c.log ? std::string(c.log) + kContext : "", r.take_log());
    // ovra_st_ok is the value tested false here. It marks the case expected to move to TCP.
    if (!c.status) {
      EXPECT_TRUE(on_queue(r.ads->tcpw, qu));
      // The unreadable alias must leave no trace: no saved datagram and no canonical name on the
      // pending answer.
      EXPECT_EQ(nullptr, qu->cname_datagram) << "no alias taken";
      EXPECT_EQ(nullptr, qu->answer->cname);
      continue;
    }
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    EXPECT_EQ(c.status, ans->status);
  }
}

// A CNAME with nothing for its target plus an SOA means no data for the canonical name. The expiry
// comes from the SOA's TTL of 200, not the CNAME's 500.
TEST_F(Reply, AliasWithoutRecordsAndAnSoaIsNoData) {
  Message m = reply();
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("real.example.com")));
  m.authority.push_back(soa_record(name("example.com"), 200));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_nodata, ans->status);
  EXPECT_STREQ("real.example.com", ans->cname);
  EXPECT_EQ(received.tv_sec + 200, ans->expires);
}

// A CNAME with only an NS referral makes the resolver ask again for the canonical name. It sends a
// new datagram with the next ID, and a fresh retry count already showing that one send.
TEST_F(Reply, AliasWithAReferralAsksForTheCanonicalName) {
  int old_id = qu->id;
  Message m = reply();
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("real.example.com")));
  m.authority.push_back(ns_record(name("example.com"), "ns.example.com"));
  deliver(m);
  ASSERT_TRUE(waiting());
  EXPECT_EQ("real.example.com", qname_text(qu));
  EXPECT_EQ(old_id + 1, qu->id) << "a new datagram, a new id";
  EXPECT_EQ(1, qu->retries) << "a new send budget";
  EXPECT_STREQ("real.example.com", qu->answer->cname);

  // reply() is built from the query as it now stands, so ptr(12) in this reply names
  // real.example.com.
  Message again = reply();
  again.answer.push_back(a_record(ptr(12), 300, 5));
  deliver(again);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_STREQ("real.example.com", ans->cname);
  ASSERT_EQ(1, ans->nrrs);
  EXPECT_EQ(received.tv_sec + 300, ans->expires);
}

// After re-asking for the canonical name, a second CNAME is an alias chain and is refused.
TEST(ReplyAlias, SecondReplyMayNotBeAnAliasEither) {
  Resolver r;
  ovra_query qu = r.submit("www.example.com");
  Message m = r.reply_to(qu);
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("real.example.com")));
  m.authority.push_back(ns_record(name("example.com"), "ns.example.com"));
  r.deliver(m.build());
  Message again = r.reply_to(qu);
  again.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("other.example.com")));
  r.deliver(again.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_prohibitedcname, ans->status);
}

// Each of the three records is skipped for its own reason, and the logs come out in record order.
// Only the wrong-class message carries no debug prefix, so it would appear without debug too.
TEST_F(ReplyDebug, RecordsSkippedAndNotCounted) {
  Message m = reply();
  dnsmsg::RR chaos = a_record(ptr(12), 60, 1);
  chaos.rrclass = dnsmsg::CLASS_CH;
  m.answer.push_back(chaos);
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_TXT, 60, Bytes{2, 'h', 'i'}));
  m.answer.push_back(a_record(name("other.example"), 60, 2));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_nodata, ans->status);
  EXPECT_EQ(std::string("ovra: ignoring answer RR with wrong class 3 (expected IN=1)") + kContext +
                "ovra debug: ignoring answer RR with irrelevant type 16" + kContext +
                "ovra debug: ignoring RR with an unexpected owner other.example" + kContext,
            r.take_log());
}

// A TTL of 0xffffffff is clamped to 604800 seconds (7 × 86400).
TEST_F(Reply, TtlsAreCappedAtOneWeek) {
  Message m = reply();
  m.answer.push_back(a_record(ptr(12), 0xffffffffu, 1));
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(received.tv_sec + 604800, ans->expires);
}

// --- Negative answers and referrals -----------------------------------------

struct NegativeCase {
  const char *what;
  int rcode;
  bool ra, rd;
  std::vector<dnsmsg::RR> authority;
  ovra_status status;
  // Zero means the expiry equals the receipt time, which is the case when no SOA supplied a TTL.
  long expires_after;  // seconds after receipt
  const char *log;     // without the context
};

// The TXT and CHAOS-class SOA records give no usable negative TTL, so those cases expect expiry 0.
// An NS without an SOA is a referral, and every referral case expects the one-week cap.
std::vector<NegativeCase> negative_cases() {
  dnsmsg::RR chaos_soa = soa_record(name("example.com"), 100);
  chaos_soa.rrclass = dnsmsg::CLASS_CH;
  dnsmsg::RR other = rr(name("example.com"), dnsmsg::TYPE_TXT, 5, Bytes{1, 'x'});
  dnsmsg::RR ns = ns_record(name("example.com"), "ns.example.com");
  dnsmsg::RR soa = soa_record(name("example.com"), 300);
  return {
      {"name error without SOA", 3, true, true, {}, ovra_st_nxdomain, 0, ""},
      {"name error with SOA", 3, true, true, {ns, soa}, ovra_st_nxdomain, 300, ""},
      {"no data with SOA", 0, true, true, {soa}, ovra_st_nodata, 300, ""},
      {"no data, SOA after NS", 0, true, true, {ns, soa}, ovra_st_nodata, 300, ""},
      {"no data, nothing said", 0, true, true, {other}, ovra_st_nodata, 0, ""},
      {"SOA of another class is skipped", 0, true, true, {chaos_soa}, ovra_st_nodata, 0,
       "ovra: ignoring authority RR with wrong class 3 (expected IN=1)"},
      {"referral without recursion", 0, false, true, {ns}, ovra_st_norecurse, 604800,
       "ovra: server is not willing to do recursive lookups for us"},
      {"referral, RD not echoed", 0, true, false, {ns}, ovra_st_invalidresponse, 604800,
       "ovra: server thinks we didn't ask for recursive lookup"},
      {"referral from a recursive server", 0, true, true, {ns}, ovra_st_invalidresponse, 604800,
       "ovra debug: server claims to do recursion, but gave us a referral"},
  };
}

TEST(ReplyNegative, EveryCase) {
  for (const NegativeCase &c : negative_cases()) {
    SCOPED_TRACE(c.what);
    Resolver r("nameserver 127.0.0.1", kDebug);
    ovra_query qu = r.submit("www.example.com");
    struct timeval received = r.now();
    Message m = r.reply_to(qu);
    m.rcode(uint8_t(c.rcode));
    // Both flag bytes are rebuilt by hand: RA plus the RCODE in the low four bits, and QR plus RD
    // only. This overrides whatever reply_to and rcode() set.
    m.flags2 = uint8_t((c.ra ? dnsmsg::F2_RA : 0) | c.rcode);
    m.flags1 = uint8_t(dnsmsg::F1_QR | (c.rd ? dnsmsg::F1_RD : 0));
    m.authority = c.authority;
    r.deliver_at(m.build(), received);
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    EXPECT_EQ(c.status, ans->status);
    // The expiry of creation may lie a second before the receipt.
    EXPECT_NEAR(double(received.tv_sec + c.expires_after), double(ans->expires), 1.0);
    EXPECT_EQ(*c.log ? std::string(c.log) + kContext : "", r.take_log());
  }
}

TEST(ReplyNegative, NameErrorAfterAnAliasEndsTheSearch) {
  Resolver r("nameserver 127.0.0.1\nsearch one.test\n");
  ovra_query qu = r.submit("www.example.com", ovra_type_a, ovra_qflag_search);
  ASSERT_EQ("www.example.com", qname_text(qu));
  Message m = r.reply_to(qu);
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, name("gone.example.com")));
  m.rcode(dnsmsg::RCODE_NXDOMAIN);
  r.deliver(m.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_nxdomain, ans->status);
  EXPECT_STREQ("gone.example.com", ans->cname);
}

// Without an alias, a name error moves the query on to the next search domain. Because
// ovra_qflag_tcp is set, the new question stays on the TCP queue.
TEST(ReplyNegative, NameErrorOverTcpMovesTheSearchOn) {
  Resolver r("nameserver 127.0.0.1\nsearch one.test\n");
  ovra_query qu = r.submit("www.example.com", ovra_type_a, ovra_qflag_search | ovra_qflag_tcp);
  ASSERT_TRUE(on_queue(r.ads->tcpw, qu));
  Message m = r.reply_to(qu);
  m.rcode(dnsmsg::RCODE_NXDOMAIN);
  r.deliver(m.build(), 0, true);
  EXPECT_TRUE(on_queue(r.ads->tcpw, qu));
  EXPECT_EQ(query_tcpw, qu->state);
  EXPECT_EQ("www.example.com.one.test", qname_text(qu));
}

// --- Truncation -------------------------------------------------------------

TEST_F(Reply, TruncatedReplyMovesTheQueryToTcp) {
  int id = qu->id;
  Message m = reply();
  m.flags1 |= dnsmsg::F1_TC;
  m.answer.push_back(a_record(ptr(12), 60, 1));  // complete, yet not believed
  deliver(m);
  EXPECT_TRUE(on_queue(r.ads->tcpw, qu));
  EXPECT_EQ(query_tcpw, qu->state);
  EXPECT_TRUE(qu->flags & ovra_qflag_tcp);
  EXPECT_EQ(0, qu->retries) << "a new budget";
  EXPECT_EQ(id, qu->id) << "the same question goes by TCP";
  EXPECT_EQ(0, qu->answer->nrrs);

  Message by_tcp = reply();
  by_tcp.answer.push_back(a_record(ptr(12), 60, 1));
  deliver(by_tcp, 0, true);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_EQ(1, ans->nrrs);
}

// The first delivery moves the query to TCP. The same truncated message then arriving over TCP
// cannot be retried again, so it is invalid.
TEST_F(Reply, TruncatedOverTcpIsInvalid) {
  Message m = reply();
  m.flags1 |= dnsmsg::F1_TC;
  deliver(m);
  ASSERT_TRUE(on_queue(r.ads->tcpw, qu));
  deliver(m, 0, true);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_invalidresponse, ans->status);
  EXPECT_EQ(std::string("ovra: server sent datagram with TC over TCP") + kContext, r.take_log());
}

TEST_F(Reply, TruncatedOverTcpIsInvalidWithoutTheFlagToo) {
  // A query that went to TCP for its length alone does not carry the flag;
  // the transport the reply came on decides.
  ovra__wait_unlink(r.ads, qu);
  // Moves the query to the TCP queue directly, so ovra_qflag_tcp stays clear. Unlinking first
  // keeps the queues consistent.
  qu->state = query_tcpw;
  ovra__wait_link(r.ads, qu);
  Message m = reply();
  m.flags1 |= dnsmsg::F1_TC;
  deliver(m, 0, true);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_invalidresponse, ans->status);
}

TEST_F(Reply, RecordPastTheEndWithoutTruncationIsInvalid) {
  Message m = reply();
  dnsmsg::RR cut = a_record(ptr(12), 60, 1);
  // A four-byte address with RDLENGTH 5 makes this last record claim one byte past the end.
  // Without TC that is invalid rather than truncated.
  cut.rdlength = 5;
  m.answer.push_back(cut);
  deliver(m);
  Answer ans = answer();
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_invalidresponse, ans->status);
  EXPECT_EQ(std::string("ovra: server sent datagram which points outside itself") + kContext,
            r.take_log());
}

// --- Malformed records ------------------------------------------------------

TEST(ReplyMalformed, EndsTheQueryWithTheReadersStatus) {
  // 63 is the longest label. Four of them take 4 × 64 = 256 bytes before the pointer, already over
  // the 255-byte name limit.
  std::string l63(63, 'x');
  const struct {
    const char *what;
    Bytes owner;
    Bytes rdata;
    ovra_status status;
  } cases[] = {
      {"pointer chain", ptr(2) /* patched below to point at itself */, dnsmsg::ipv4(1, 2, 3, 4),
       ovra_st_invalidresponse},
      {"label type 01", Bytes{0x41, 0}, dnsmsg::ipv4(1, 2, 3, 4), ovra_st_unknownformat},
      {"name too long",
       cat({label(l63), label(l63), label(l63), label(l63), ptr(12)}), dnsmsg::ipv4(1, 2, 3, 4),
       ovra_st_answerdomaintoolong},
      {"address of three bytes", ptr(12), Bytes{1, 2, 3}, ovra_st_invaliddata},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Resolver r;
    ovra_query qu = r.submit("www.example.com");
    Message m = r.reply_to(qu);
    m.answer.push_back(rr(c.owner, dnsmsg::TYPE_A, 60, c.rdata));
    Bytes msg = m.build();
    if (c.status == ovra_st_invalidresponse) {
      // The answer's owner is a pointer to its own offset.
      size_t at = size_t(qu->query_length);
      // A pointer is 0b11 followed by a 14-bit offset; writing this record's own offset makes a
      // pointer loop.
      msg[at] = uint8_t(0xc0 | (at >> 8));
      msg[at + 1] = uint8_t(at);
    }
    r.deliver(msg);
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    EXPECT_EQ(c.status, ans->status);
    EXPECT_EQ(0, ans->nrrs);
  }
}

// The NS hosts need addresses, so the query waits on child queries with both records already held.
TEST(ReplyChildren, RecordsThatNeedAddressesWaitForTheirChildren) {
  Resolver r;
  ovra_query qu = r.submit("example.com", ovra_type_ns);
  Message m = r.reply_to(qu);
  m.answer.push_back(ns_record(ptr(12), "ns1.example.net"));
  m.answer.push_back(ns_record(ptr(12), "ns2.example.net"));
  r.deliver(m.build());
  EXPECT_TRUE(on_queue(r.ads->childw, qu));
  EXPECT_EQ(query_childw, qu->state);
  ASSERT_TRUE(qu->children.head);
  EXPECT_EQ(2, qu->answer->nrrs);
}

// Every allocation of processing a reply, failed in turn: the query ends
// with ovra_st_nomemory, or (once no allocation is left to fail) goes on
// as it would have.
TEST(ReplyMemory, NoMemoryAnywhereInTheProcessing) {
  // A target long enough that rendering it grows the working buffer.
  const std::string target = std::string(60, 't') + ".example.com";
  const struct {
    const char *what;
    bool referral;  // the alias comes with a referral: asked again
  } cases[] = {{"alias and its records", false}, {"alias and a referral", true}};
  for (const auto &c : cases) {
    // n is the index of the allocation made to fail. The first n at which nothing fails equals the
    // number of allocations the processing makes.
    long n = 0;
    for (; n < 100; n++) {
      SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
      Resolver r;
      ovra_query qu = r.submit("www.example.com", ovra_type_mx_raw);
      Message m = r.reply_to(qu);
      m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 60, name(target)));
      if (c.referral)
        m.authority.push_back(ns_record(name("example.com"), "ns.example.com"));
      else
        m.answer.push_back(rr(name(target), dnsmsg::TYPE_MX, 60, dnsmsg::mx(5, name("mx.test"))));
      Bytes msg = m.build();
      // Failure is armed only around the delivery, so that take and the checks after it can
      // allocate normally.
      failalloc::fail_at(n);
      r.deliver(msg);
      failalloc::off();
      // Nothing failed, so allocation n did not happen and the processing must finish as it would
      // with memory.
      if (!failalloc::fired()) {
        if (c.referral) {
          EXPECT_TRUE(on_queue(r.ads->udpw, qu));
          EXPECT_EQ(target, qname_text(qu));
        } else {
          Answer ans = r.take(qu);
          ASSERT_TRUE(ans);
          EXPECT_EQ(ovra_st_ok, ans->status);
        }
        break;
      }
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      EXPECT_EQ(ovra_st_nomemory, ans->status);
      EXPECT_EQ(0, ans->nrrs);
    }
    // The bounds show the sweep met several allocations and ended before the cap.
    EXPECT_GT(n, 3) << c.what;
    EXPECT_LT(n, 100) << c.what;
  }
}

// --- Sweeps over hostile and cut-short replies --------------------------------

// The reply that the sweeps cut and mangle: an alias, two addresses of the
// canonical name, a referral and an additional address, compressed.
struct SweepFixture {
  Bytes msg;
  // Fields are byte offsets in msg.
  int question_end;  // where the question ends
  int answer_end;    // where the answer section ends
};

SweepFixture sweep_reply(Resolver &r, ovra_query qu, bool tc) {
  Message m = r.reply_to(qu);
  if (tc) m.flags1 |= dnsmsg::F1_TC;
  // The question follows the 12-byte header.
  int qend = 12 + int(m.question.size());
  // Offset 12 holds "\3www" (four bytes), so ptr(16) points at "example.com" in the question. The
  // target reads real.example.com.
  m.answer.push_back(rr(ptr(12), dnsmsg::TYPE_CNAME, 500, cat({label("real"), ptr(16)})));
  m.answer.push_back(a_record(cat({label("real"), ptr(16)}), 60, 1));
  // The answer section starts at qend. The first record's owner pointer takes 2 bytes and its
  // type, class, TTL and RDLENGTH take 10, so qend + 12 is where the CNAME's target begins.
  m.answer.push_back(a_record(ptr(qend + 12), 60, 2));  // the alias target's name
  // Built before the authority and additional records are added, so its length marks where the
  // answer section ends.
  Bytes answers = m.build();
  int aend = int(answers.size());
  m.authority.push_back(ns_record(ptr(16), "ns.example.com"));
  m.additional.push_back(a_record(name("ns.example.com"), 60, 3));
  return {m.build(), qend, aend};
}

TEST(ReplySweep, EveryPrefixOfAReply) {
  for (bool tc : {false, true}) {
    Resolver probe;
    // The probe only fixes the full length. Each cut runs on a fresh resolver, whose reply must be
    // byte-identical, ID included.
    SweepFixture full = sweep_reply(probe, probe.submit("www.example.com"), tc);
    for (size_t length = 0; length <= full.msg.size(); length++) {
      SCOPED_TRACE(std::string(tc ? "TC " : "") + "length " + std::to_string(length));
      Resolver r;
      ovra_query qu = r.submit("www.example.com");
      SweepFixture f = sweep_reply(r, qu, tc);
      ASSERT_EQ(full.msg, f.msg);
      r.deliver(Bytes(f.msg.begin(), f.msg.begin() + long(length)));
      int len = int(length);
      // Cut before the end of the quoted question, the reply cannot be matched, and the query
      // keeps waiting.
      if (len < f.question_end) {
        EXPECT_TRUE(on_queue(r.ads->udpw, qu)) << "not matched";
        continue;
      }
      // With TC set, any cut that can be matched is treated as truncated, the complete message
      // included.
      if (tc) {
        EXPECT_TRUE(on_queue(r.ads->tcpw, qu)) << "truncated: asked again by TCP";
        continue;
      }
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      // A cut inside the answer section is invalid. A cut in the authority or additional sections
      // still gives the full answer of two addresses under the alias.
      if (len < f.answer_end) {
        EXPECT_EQ(ovra_st_invalidresponse, ans->status);
      } else {
        EXPECT_EQ(ovra_st_ok, ans->status);
        EXPECT_EQ(2, ans->nrrs);
        EXPECT_STREQ("real.example.com", ans->cname);
      }
    }
  }
}

TEST(ReplySweep, EveryPrefixOfANegativeAnswer) {
  // RCODE 0 with an SOA is no data, and 3 is a name error.
  for (int rcode : {0, 3}) {
    Resolver probe;
    ovra_query pq = probe.submit("www.example.com");
    Message m = probe.reply_to(pq);
    m.rcode(uint8_t(rcode));
    m.authority.push_back(ns_record(ptr(16), "ns.example.com"));
    m.authority.push_back(soa_record(ptr(16), 300));
    Bytes full = m.build();
    // Starts where the echoed question ends. Here every cut short of the full message is invalid,
    // because the negative answer relies on its authority records.
    for (size_t length = size_t(pq->query_length); length <= full.size(); length++) {
      SCOPED_TRACE(std::to_string(rcode) + " length " + std::to_string(length));
      Resolver r;
      ovra_query qu = r.submit("www.example.com");
      r.deliver(Bytes(full.begin(), full.begin() + long(length)));
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      ovra_status expected = length < full.size() ? ovra_st_invalidresponse
                             : rcode               ? ovra_st_nxdomain
                                                   : ovra_st_nodata;
      EXPECT_EQ(expected, ans->status);
    }
  }
}

TEST(ReplySweep, EveryByteOverwritten) {
  // Each byte after the header replaced by values that are special to the
  // name reader: the processing always ends with the query on one queue.
  Resolver probe;
  SweepFixture f = sweep_reply(probe, probe.submit("www.example.com"), false);
  // Starts at offset 2 so the ID stays intact and the mangled reply can still match the query.
  for (size_t at = 2; at < f.msg.size(); at++) {
    // In a name, 0x00 ends it, 0x3f is the longest label length, 0x40 and 0xc0 set the label-type
    // bits, and 0xff sets every bit.
    for (uint8_t value : {0x00, 0x01, 0x3f, 0x40, 0xc0, 0xff}) {
      SCOPED_TRACE(std::to_string(at) + " := " + std::to_string(value));
      Resolver r;
      ovra_query qu = r.submit("www.example.com");
      Bytes msg = sweep_reply(r, qu, false).msg;
      msg[at] = value;
      r.deliver(msg);
      // Each mangled reply must leave the resolver's queues and query states consistent.
      ovra_consistency_check(r.ads, nullptr);
      if (qu->state == query_done) {
        Answer ans = r.take(qu);
        ASSERT_TRUE(ans);
        // A success built from a mangled reply must still hold at least one record.
        if (ans->status == ovra_st_ok) {
          EXPECT_GT(ans->nrrs, 0);
        }
      }
    }
  }
}

}  // namespace
