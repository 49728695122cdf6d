// test_query.cpp - submission, the search list, cancellation, child queries,
// per-query memory and the answer block.
//
// Linked with --wrap=malloc and --wrap=realloc (failalloc.h) for the
// out-of-memory roads.  Queries go by UDP to 127.0.0.1:53, where nothing
// answers; replies are handed to the reply processing directly.
#include "dnsmsg.h"
#include "failalloc.h"
#include "roadtest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using dnsmsg::Bytes;
using roadtest::Answer;
using roadtest::on_queue;
using roadtest::qname_text;
using roadtest::Resolver;

// Gives a non-null sentinel that is only ever compared, never dereferenced, to show that a refused
// call leaves its out parameter as it was.
ovra_query no_query() { return reinterpret_cast<ovra_query>(uintptr_t(0x5a5a)); }

// --- Submission -------------------------------------------------------------

TEST(Submit, RefusesUnknownFlagsAndTypes) {
  // The internal flag bits, bits outside the accepted set and unknown type values must all be
  // refused with ENOSYS.
  const struct {
    ovra_rrtype type;
    ovra_queryflags flags;
  } refused[] = {
      {ovra_type_a, ovra_qflag_internal_have_family},
      {ovra_type_a, ovra_qflag_internal_cname_restart},
      {ovra_type_a, 0x00100000},
      {ovra_type_a, int(0x80000000u)},
      {int(0x80000001u), 0},
      {0x3, 0},
      {0x10003, 0},
  };
  Resolver r;
  for (const auto &c : refused) {
    SCOPED_TRACE(c.flags);
    ovra_query qu = no_query();
    EXPECT_EQ(ENOSYS, ovra_submit(r.ads, "x.test", c.type, c.flags, nullptr, &qu));
    EXPECT_EQ(no_query(), qu) << "no query is handed out";
  }
  // A refused submit queues nothing.
  EXPECT_EQ(nullptr, r.ads->udpw.head);
  EXPECT_EQ(nullptr, r.ads->output.head);
}

TEST(Submit, AcceptedBitsWithoutEffectChangeNothing) {
  Resolver r;
  ovra_query plain = r.submit("x.test", ovra_type_a, 0);
  // These bits are accepted but change nothing: the datagram matches byte for byte except the
  // two-byte id, and the ids are consecutive because each submission takes the next one.
  ovra_query odd = r.submit("x.test", ovra_type_a, 0x40000000 | 0x80000 | 0x10000 | 0x20 | 0x8);
  ASSERT_EQ(plain->query_length, odd->query_length);
  EXPECT_EQ(0, memcmp(plain->query_datagram + 2, odd->query_datagram + 2,
                      size_t(plain->query_length - 2)))
      << "same datagram but for the id";
  EXPECT_EQ(plain->id + 1, odd->id);
}

TEST(Submit, NewQueryIsSentByUdp) {
  Resolver r;
  int context = 0;
  ovra_query qu = r.submit("Host.Example", ovra_type_mx_raw, 0, &context);
  ASSERT_TRUE(qu);
  EXPECT_TRUE(on_queue(r.ads->udpw, qu));
  EXPECT_EQ(0x311f, qu->id);
  // The text goes into the datagram with its letter case unchanged.
  EXPECT_EQ("Host.Example", qname_text(qu));
  EXPECT_EQ(1, qu->retries);
  EXPECT_EQ(&context, qu->ctx.context);
  EXPECT_EQ(ovra_type_mx_raw, qu->answer->type);
  EXPECT_EQ(16, qu->answer->rrsz);
  // The answer's expiry stays -1 until completion, while the query already carries the latest
  // expiry it may have, now + MAXTTLBELIEVE.
  EXPECT_EQ(-1, qu->answer->expires);
  EXPECT_EQ(r.now().tv_sec + MAXTTLBELIEVE, qu->expires);
}

// 252 characters that make one 63-byte label under ovra_qflag_qc_query.
std::string escaped63() {
  std::string s;
  // Each four-character escape stands for one byte: 63 × 4 = 252 characters of text become one
  // 63-byte label.
  for (int i = 0; i < 63; i++) s += "\\065";
  return s;
}

struct OwnerCase {
  const char *what;
  std::string owner;
  ovra_queryflags flags;
  // ovra_st_ok means the query was sent; any other status means it was refused before sending and
  // is answered at once.
  ovra_status status;        // ok: the query went out
  const char *qname;         // the name it asked for
  bool search_kept;
};

// Length limits: 252 + ".bcd" is 256 characters and is accepted, while ".bcde" makes 257 and is
// too long. A final dot turns the search flag off, but an escaped final dot keeps it.
std::vector<OwnerCase> owner_cases() {
  const int S = ovra_qflag_search, QC = ovra_qflag_qc_query;
  return {
      {"the root", ".", S, ovra_st_ok, "", false},
      {"empty", "", 0, ovra_st_querydomaininvalid, nullptr, false},
      {"two dots in a row", "a..b", 0, ovra_st_querydomaininvalid, nullptr, false},
      {"final dot makes it absolute", "host.", S, ovra_st_ok, "host", false},
      {"escaped final dot stays", "host\\.", S | QC, ovra_st_ok, "host\\.", true},
      {"256 characters", escaped63() + ".bcd", QC, ovra_st_ok, nullptr, false},
      {"257 characters", escaped63() + ".bcde", QC, ovra_st_querydomaintoolong, nullptr, false},
      {"label check of the row", "bad_label.test", 0, ovra_st_querydomaininvalid, nullptr, false},
  };
}

TEST(Submit, OwnerTexts) {
  for (const OwnerCase &c : owner_cases()) {
    SCOPED_TRACE(c.what);
    Resolver r;
    ovra_query qu = r.submit(c.owner.c_str(), ovra_type_a, c.flags);
    ASSERT_TRUE(qu);
    // A refused owner sends nothing, and its answer is ready with no records and the expiry set
    // when the query was created.
    if (c.status) {
      EXPECT_EQ(nullptr, r.ads->udpw.head) << "nothing sent";
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      EXPECT_EQ(c.status, ans->status);
      EXPECT_EQ(0, ans->nrrs);
      EXPECT_EQ(r.now().tv_sec + MAXTTLBELIEVE, ans->expires) << "expiry of its creation";
      continue;
    }
    EXPECT_TRUE(on_queue(r.ads->udpw, qu));
    if (c.qname) {
      EXPECT_EQ(c.qname, qname_text(qu));
    }
    EXPECT_EQ(c.search_kept, (qu->flags & ovra_qflag_search) != 0);
  }
}

// With automatic processing, a submit processes the whole state once its
// query is started, even when that query then fails on its own road; a
// query refused before it is started (empty or overlong text) does not.
// The sign: another query whose resend deadline lies in the past is sent
// again.
TEST(Submit, ProcessesTheStateOnceTheQueryIsStarted) {
  const struct {
    const char *what;
    std::string owner;
    ovra_queryflags flags;
    ovra_status status;
    bool processed;
  } cases[] = {
      {"sent", "sent.test", 0, ovra_st_ok, true},
      {"refused by the datagram builder", "a..b", 0, ovra_st_querydomaininvalid, true},
      {"refused while searching", "a..b", ovra_qflag_search, ovra_st_querydomaininvalid, true},
      {"refused by the row's label check", "bad_label.test", 0, ovra_st_querydomaininvalid, true},
      {"empty", "", 0, ovra_st_querydomaininvalid, false},
      {"257 characters", std::string(257, 'x'), 0, ovra_st_querydomaintoolong, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // This resolver lacks ovra_iflag_no_autoprocess, so each submit processes the whole state.
    Resolver r("nameserver 127.0.0.1", ovra_iflag_checkc_freq);
    ovra_query waiting = r.submit("waiting.test");
    ASSERT_EQ(1, waiting->retries);
    // A zero start puts the waiting query's resend deadline in the past, so any processing sends
    // it again and raises retries from 1 to 2.
    waiting->timeout_start = {0, 0};
    ovra_query qu = r.submit(c.owner.c_str(), ovra_type_a, c.flags);
    EXPECT_EQ(c.processed ? 2 : 1, waiting->retries);
    if (c.status) {
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      EXPECT_EQ(c.status, ans->status);
    } else {
      EXPECT_TRUE(on_queue(r.ads->udpw, qu));
    }
  }
}

TEST(Submit, RootDatagramHoldsTheRootLabelOnly) {
  Resolver r;
  ovra_query qu = r.submit(".", ovra_type_ns_raw);
  // The datagram is the 12-byte header, the single zero byte of the root label, and 4 bytes of
  // type and class.
  ASSERT_EQ(12 + 1 + 4, qu->query_length);
  EXPECT_EQ(0, qu->query_datagram[12]);
}

TEST(Submit, OwnerWantedWithoutSearchIsTheTextLessItsFinalDot) {
  Resolver r;
  ovra_query qu = r.submit("Host.Example.", ovra_type_a, ovra_qflag_want_owner);
  dnsmsg::Message m = r.reply_to(qu);
  // A reply with no records at all ends as nodata, which still carries the owner when it is
  // wanted.
  r.deliver(m.build());  // no records at all: nodata
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_nodata, ans->status);
  ASSERT_TRUE(ans->owner);
  EXPECT_STREQ("Host.Example", ans->owner);
}

// --- The search list --------------------------------------------------------

struct SearchCase {
  const char *what;
  const char *config;
  const char *owner;
  // tried lists the question names in the order they are sent.
  std::vector<std::string> tried;
};

std::vector<SearchCase> search_cases() {
  // Names with fewer dots than ndots try the search list before the name as given, and the others
  // try it after. An escaped dot still counts, and a final dot means only the name itself is
  // tried.
  const char *two = "nameserver 127.0.0.1\nsearch one.test two.test\n";
  const char *two_ndots2 = "nameserver 127.0.0.1\nsearch one.test two.test\noptions ndots:2\n";
  const char *none = "nameserver 127.0.0.1\n";
  return {
      {"no dot, ndots 1", two, "host", {"host.one.test", "host.two.test", "host"}},
      {"one dot, ndots 1", two, "a.host", {"a.host", "a.host.one.test", "a.host.two.test"}},
      {"one dot, ndots 2", two_ndots2, "a.host", {"a.host.one.test", "a.host.two.test", "a.host"}},
      {"two dots, ndots 2", two_ndots2, "b.a.host",
       {"b.a.host", "b.a.host.one.test", "b.a.host.two.test"}},
      {"final dot", two, "host.", {"host"}},
      {"escaped dot counts", two, "a\\.b", {"a\\.b", "a\\.b.one.test", "a\\.b.two.test"}},
      {"empty search list", none, "host", {"host"}},
  };
}

Bytes nxdomain_for(Resolver &r, ovra_query qu) {
  dnsmsg::Message m = r.reply_to(qu);
  m.rcode(dnsmsg::RCODE_NXDOMAIN);
  return m.build();
}

TEST(Search, CandidateOrder) {
  for (const SearchCase &c : search_cases()) {
    SCOPED_TRACE(c.what);
    Resolver r(c.config);
    ovra_query qu = r.submit(c.owner, ovra_type_a,
                             ovra_qflag_search | ovra_qflag_want_owner | ovra_qflag_qc_query);
    std::vector<std::string> tried;
    std::vector<int> ids;
    // Each NXDOMAIN moves the query on to the next candidate. The cap of 10 ends a loop that never
    // stops resending.
    while (qu->state == query_tosend && tried.size() < 10) {
      tried.push_back(qname_text(qu));
      ids.push_back(qu->id);
      // retries counts sends across all candidates, so it equals the number of candidates tried so
      // far.
      EXPECT_EQ(int(tried.size()), qu->retries) << "sends carry over between candidates";
      r.deliver(nxdomain_for(r, qu));
    }
    EXPECT_EQ(c.tried, tried);
    // Each candidate is sent with a fresh id, one above the previous one.
    for (size_t i = 1; i < ids.size(); i++) EXPECT_EQ(ids[i - 1] + 1, ids[i]);
    Answer ans = r.take(qu);
    ASSERT_TRUE(ans);
    EXPECT_EQ(ovra_st_nxdomain, ans->status);
    ASSERT_TRUE(ans->owner);
    // The name as given, not the last candidate tried.
    std::string given(c.owner);
    if (given.back() == '.') given.pop_back();
    EXPECT_EQ(given, ans->owner);
  }
}

TEST(Search, OwnerIsTheCandidateThatAnswered) {
  Resolver r("nameserver 127.0.0.1\nsearch one.test two.test\n");
  ovra_query qu = r.submit("host", ovra_type_a, ovra_qflag_search | ovra_qflag_want_owner);
  // "host" has no dot, so host.one.test is tried first; its NXDOMAIN moves the query on to
  // host.two.test.
  r.deliver(nxdomain_for(r, qu));
  ASSERT_EQ("host.two.test", qname_text(qu));
  dnsmsg::Message m = r.reply_to(qu);
  // ptr(12) compresses the owner to the question name, which starts right after the 12-byte
  // header.
  m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), dnsmsg::TYPE_A, 60, dnsmsg::ipv4(192, 0, 2, 7)));
  r.deliver(m.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
  EXPECT_STREQ("host.two.test", ans->owner);
  ASSERT_EQ(1, ans->nrrs);
  EXPECT_EQ(htonl(0xc0000207), ans->rrs.inaddr[0].s_addr);
}

TEST(Search, CandidateTooLongIsSkipped) {
  std::string longdomain;
  for (int i = 0; i < 4; i++) longdomain += std::string(60, 'd') + ".";
  // Four labels of 60 plus a dot make 244 characters, and "test" brings the total to 248. Adding
  // "hostname." gives 257, one over the 256 limit, so that candidate is skipped.
  longdomain += "test";  // 248 characters
  std::string config = "nameserver 127.0.0.1\nsearch " + longdomain + " short.test\n";
  Resolver r(config.c_str());
  ASSERT_EQ(2, r.ads->nsearchlist);
  ovra_query qu = r.submit("hostname", ovra_type_a, ovra_qflag_search);
  EXPECT_EQ("hostname.short.test", qname_text(qu));
}

// --- Reverse submits --------------------------------------------------------

sockaddr_in ipv4_address(const char *text) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &sin.sin_addr);
  return sin;
}

TEST(Reverse, OnlyPtrTypes) {
  Resolver r;
  sockaddr_in sin = ipv4_address("192.0.2.1");
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&sin);
  ovra_query qu = no_query();
  // A type that is not a PTR type is refused with EINVAL, and the sentinel shows nothing was
  // handed out.
  EXPECT_EQ(EINVAL, ovra_submit_reverse(r.ads, sa, ovra_type_a, 0, nullptr, &qu));
  EXPECT_EQ(no_query(), qu);
  // This type is accepted, and the search flag is cleared for reverse queries.
  ASSERT_EQ(0, ovra_submit_reverse(r.ads, sa, 0x0101000c, ovra_qflag_search, nullptr, &qu));
  // The address octets appear in reverse order under in-addr.arpa.
  EXPECT_EQ("1.2.0.192.in-addr.arpa", qname_text(qu));
  EXPECT_FALSE(qu->flags & ovra_qflag_search);
  ASSERT_EQ(0, ovra_submit_reverse(r.ads, sa, ovra_type_ptr_raw, 0, nullptr, &qu));
  EXPECT_EQ("1.2.0.192.in-addr.arpa", qname_text(qu));
}

TEST(Reverse, ZoneOfTheCaller) {
  Resolver r;
  sockaddr_in sin = ipv4_address("192.0.2.1");
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&sin);
  ovra_query qu = nullptr;
  ASSERT_EQ(0, ovra_submit_reverse_zone(r.ads, sa, "example.net", ovra_type_ptr_raw,
                                        ovra_qflag_search, nullptr, &qu));
  EXPECT_EQ("1.2.0.192.example.net", qname_text(qu));
  EXPECT_FALSE(qu->flags & ovra_qflag_search);
  // A zone too long for the local buffer takes a heap block.
  std::string zone = std::string(60, 'z') + "." + std::string(60, 'y');
  ASSERT_EQ(0, ovra_submit_reverse_zone(r.ads, sa, zone.c_str(), ovra_type_ptr_raw, 0, nullptr,
                                        &qu));
  EXPECT_EQ("1.2.0.192." + zone, qname_text(qu));

  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  // An AF_UNIX address has no reverse form, so the call returns ENOSYS.
  EXPECT_EQ(ENOSYS, ovra_submit_reverse(r.ads, &unix_family, ovra_type_ptr, 0, nullptr, &qu));
}

// --- Cancellation and the synchronous lookup --------------------------------

TEST(Cancel, AnyQueryInAnyState) {
  Resolver r;
  ovra_query waiting = r.submit("wait.test");
  ovra_query finished = r.submit("");  // ends at once, never collected
  ovra_query parent = r.submit("both.test", ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies);
  // A query for both address families waits on childw while its children run.
  ASSERT_TRUE(on_queue(r.ads->childw, parent));
  ASSERT_TRUE(parent->children.head);
  ovra_cancel(waiting);
  ovra_cancel(finished);
  ovra_cancel(parent);  // the whole tree goes
  EXPECT_EQ(nullptr, r.ads->udpw.head);
  EXPECT_EQ(nullptr, r.ads->childw.head);
  EXPECT_EQ(nullptr, r.ads->output.head);
  EXPECT_EQ(nullptr, r.ads->intdone.head);
  ovra_query none = nullptr;
  ovra_answer *ans = nullptr;
  // ESRCH shows nothing is left to collect, not even the finished query that was never taken.
  EXPECT_EQ(ESRCH, ovra_check(r.ads, &none, &ans, nullptr));
}

TEST(LookupSync, FailedOwnerIsAnsweredAtOnce) {
  Resolver r;
  ovra_answer *raw = nullptr;
  // A refused owner still returns 0, with the failure given as the answer's status, and leaves
  // nothing queued.
  ASSERT_EQ(0, ovra_lookup_sync(r.ads, "", ovra_type_a, 0, &raw));
  Answer ans(raw);
  EXPECT_EQ(ovra_st_querydomaininvalid, ans->status);
  EXPECT_EQ(nullptr, r.ads->output.head);
  // An unknown flag bit is refused with ENOSYS before any query exists.
  EXPECT_EQ(ENOSYS, ovra_lookup_sync(r.ads, "x", ovra_type_a, 0x100000, &raw));
}

void on_alarm(int) {}

TEST(LookupSync, InterruptedWaitLeavesNoQuery) {
  // ovra_iflag_return_eintr makes the wait return EINTR instead of retrying.
  Resolver r("nameserver 127.0.0.1", roadtest::kFlags | ovra_iflag_return_eintr);
  struct sigaction sa {}, old {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: the wait's select sees EINTR
  sigaction(SIGALRM, &sa, &old);
  itimerval tick{};
  tick.it_value.tv_usec = 20000;
  setitimer(ITIMER_REAL, &tick, nullptr);
  ovra_answer *ans = nullptr;
  int rc = ovra_lookup_sync(r.ads, "slow.test", ovra_type_a, 0, &ans);
  itimerval stop{};
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(EINTR, rc);
  // After EINTR the lookup's query is gone from every queue.
  EXPECT_EQ(nullptr, r.ads->udpw.head);
  EXPECT_EQ(nullptr, r.ads->output.head);
}

// --- Child queries and the internal completions ------------------------------

std::vector<std::pair<ovra_query, ovra_status>> g_callbacks;

// Records the child's status. If other children remain, the parent goes back on childw to wait for
// them; otherwise the parent completes.
void complete_parent(ovra_query parent, ovra_query child) {
  g_callbacks.push_back({parent, child->answer->status});
  if (parent->children.head) {
    list_link_tail<QueueLinks>(parent->ads->childw, parent);
    return;
  }
  ovra__query_complete(parent);
}

class Children : public ::testing::Test {
protected:
  // Builds a parent by hand in the state a submitted parent would have: state query_childw and
  // linked on childw.
  Children() {
    g_callbacks.clear();
    parent = ovra__query_create(r.ads, row_a, ovra_type_a, 0, r.now());
    parent->state = query_childw;
    list_link_tail<QueueLinks>(r.ads->childw, parent);
  }
  ~Children() override {
    // A parent left without children may not wait on childw.
    if (on_queue(r.ads->childw, parent) && !parent->children.head) {
      list_unlink<QueueLinks>(r.ads->childw, parent);
      ovra__query_complete(parent);
    }
  }

  // Starts a child; with fail >= 0, that allocation of the start fails.
  ovra_status start_child(const char *name, ovra_query *child, long fail = -1) {
    vbuf vb;
    ovra__vbuf_setup(&vb);
    int id;
    EXPECT_EQ(ovra_st_ok, ovra__mkquery_text(r.ads, &vb, &id, name, int(strlen(name)), row_a,
                                             ovra_type_a, 0));
    qcontext ctx{};
    ctx.callback = complete_parent;
    struct timeval now = r.now();
    // The failure is armed only after the datagram has been built, so only the child's own
    // allocations are counted.
    if (fail >= 0) failalloc::fail_at(fail);
    ovra_status st = ovra__submit_child(r.ads, child, parent, row_a, ovra_type_a, &vb, id, 0,
                                        now, &ctx);
    failalloc::off();
    // On success and on failure alike, the buffer ends up owned by the child or freed, so vb is
    // left empty.
    EXPECT_EQ(nullptr, vb.buf) << "the datagram buffer moved into the child or was released";
    return st;
  }

  Resolver r;
  const typeinfo *row_a = ovra__type_lookup(ovra_type_a);
  ovra_query parent;
};

TEST_F(Children, FinishedChildrenReachTheirParentsCallback) {
  ovra_query first = nullptr, second = nullptr;
  ASSERT_EQ(ovra_st_ok, start_child("one.test", &first));
  ASSERT_EQ(ovra_st_ok, start_child("two.test", &second));
  EXPECT_EQ(parent, first->parent);
  EXPECT_EQ(first, parent->children.head);
  EXPECT_EQ(second, parent->children.tail);
  EXPECT_TRUE(on_queue(r.ads->udpw, first));
  EXPECT_EQ("one.test", qname_text(first));
  EXPECT_EQ(nullptr, first->ctx.context);

  // The child is taken off its wait queue before it is failed, as a real failure would do.
  ovra__wait_unlink(r.ads, first);
  ovra__query_error(first, ovra_st_nxdomain);
  EXPECT_TRUE(on_queue(r.ads->intdone, first)) << "a finished child waits for its parent";
  // Running intdone delivers the finished child to complete_parent.
  ovra__intdone_run(r.ads);
  ASSERT_EQ(1u, g_callbacks.size());
  EXPECT_EQ(ovra_st_nxdomain, g_callbacks[0].second);
  EXPECT_TRUE(on_queue(r.ads->childw, parent)) << "parent back on childw while children remain";
  EXPECT_EQ(second, parent->children.head);

  ovra__wait_unlink(r.ads, second);
  ovra__query_error(second, ovra_st_timeout);
  ovra__intdone_run(r.ads);
  ASSERT_EQ(2u, g_callbacks.size());
  EXPECT_EQ(ovra_st_timeout, g_callbacks[1].second);
  // The last child's callback completed the parent; its own status is ok because the parent never
  // failed.
  Answer ans = r.take(parent);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_ok, ans->status);
}

TEST_F(Children, RefusedLabelMakesNoChild) {
  ovra_query child = no_query();
  EXPECT_EQ(ovra_st_querydomaininvalid, start_child("bad_label.test", &child));
  EXPECT_EQ(no_query(), child);
  EXPECT_EQ(nullptr, parent->children.head);
}

TEST_F(Children, NoMemoryForTheRecordMakesNoChild) {
  ovra_query child = no_query();
  ovra_status st = start_child("one.test", &child, 0);
  EXPECT_EQ(ovra_st_nomemory, st);
  EXPECT_EQ(no_query(), child);
}

TEST_F(Children, NoMemoryForTheDatagramCopyFailsTheChildUnsent) {
  ovra_query child = nullptr;
  // The query record, its answer header, then the copy.
  ovra_status st = start_child("one.test", &child, 2);
  EXPECT_EQ(ovra_st_ok, st) << "the child exists and has failed";
  ASSERT_TRUE(child);
  EXPECT_EQ(nullptr, r.ads->udpw.head) << "nothing sent";
  // retries is 0 because the child was never sent.
  EXPECT_EQ(0, child->retries);
  EXPECT_TRUE(on_queue(r.ads->intdone, child));
  EXPECT_EQ(ovra_st_nomemory, child->answer->status);
  ovra__intdone_run(r.ads);
  ASSERT_EQ(1u, g_callbacks.size());
  EXPECT_EQ(ovra_st_nomemory, g_callbacks[0].second);
}

// --- Per-query memory -------------------------------------------------------

class Memory : public ::testing::Test {
protected:
  ovra_query create(ovra_rrtype type = ovra_type_ns_raw) {
    return ovra__query_create(r.ads, ovra__type_lookup(type), type, 0, r.now());
  }
  void finish(ovra_query qu) { ovra__query_complete(qu); }

  Resolver r;
};

TEST_F(Memory, AccountsInMultiplesOfEight) {
  ovra_query qu = create();
  // A request of zero bytes returns the query itself as a placeholder and is not counted.
  EXPECT_EQ(qu, ovra__interim_alloc(qu, 0)) << "nothing asked, the placeholder given";
  EXPECT_EQ(0, qu->interim_allocd);
  void *a = ovra__interim_alloc(qu, 1);
  void *b = ovra__preserved_alloc(qu, 9);
  void *c = ovra__private_alloc(qu, 100);
  ASSERT_TRUE(a && b && c);
  // The interim 1 rounds up to 8 and the preserved 9 rounds up to 16, and both are counted. The
  // private 100 is not counted, so the total is 8 + 16 = 24.
  EXPECT_EQ(8 + 16, qu->interim_allocd);
  EXPECT_EQ(16, qu->preserved_size);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);
  ovra__free_interim(qu, a);
  // Freeing a takes back its 8.
  EXPECT_EQ(16, qu->interim_allocd);
  ovra__free_interim(qu, qu);  // the placeholder: nothing
  ovra__free_interim(qu, nullptr);
  EXPECT_EQ(16, qu->interim_allocd);
  void *d = ovra__interim_alloc(qu, 24);
  ASSERT_TRUE(d);
  ovra__reset_preserved(qu);
  // Resetting drops every interim block after the preserved part, so d's 24 goes and the 16 stays.
  EXPECT_EQ(16, qu->interim_allocd) << "back to the preserved part";
  finish(qu);
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
}

TEST_F(Memory, TransferMovesTheAccountAndTheEarlierExpiry) {
  ovra_query from = create(), to = create();
  from->expires = 1000;
  to->expires = 5000;
  void *block = ovra__interim_alloc(from, 40);
  ASSERT_TRUE(block);
  // The 40 bytes move between the accounts, and `to` takes the earlier of the two expiries.
  ovra__transfer_interim(from, to, block);
  EXPECT_EQ(0, from->interim_allocd);
  EXPECT_EQ(40, to->interim_allocd);
  EXPECT_EQ(1000, to->expires);
  EXPECT_EQ(nullptr, from->allocations.head);
  // The block sits directly after its link record, so the tail record plus one is the block.
  EXPECT_EQ(block, static_cast<void *>(to->allocations.tail + 1));
  ovra__transfer_interim(from, to, from);  // the placeholder: nothing
  EXPECT_EQ(40, to->interim_allocd);
  finish(from);
  finish(to);
  r.take(from);
  r.take(to);
}

TEST_F(Memory, ExpiryOnlyComesEarlier) {
  ovra_query qu = create();
  struct timeval now = {1000, 0};
  qu->expires = 5000;
  // 1000 + 600 = 1600, which is earlier than 5000, so it replaces it.
  ovra__update_expires(qu, 600, now);
  EXPECT_EQ(1600, qu->expires);
  // 1000 + 604800 is later than 1600, so the expiry stays.
  ovra__update_expires(qu, 604800, now);
  EXPECT_EQ(1600, qu->expires);
  // A TTL of 0 brings the expiry down to now, 1000.
  ovra__update_expires(qu, 0, now);
  EXPECT_EQ(1000, qu->expires);
  finish(qu);
  Answer ans = r.take(qu);
  EXPECT_EQ(1000, ans->expires);
}

TEST_F(Memory, EmptyAnswerKeepsItsHeaderBlock) {
  ovra_query qu = create();
  ovra_answer *header = qu->answer;
  // With no records, completion must not realloc the header; it is delivered as it stands.
  failalloc::watch_realloc(header);
  finish(qu);
  failalloc::unwatch();
  EXPECT_EQ(0, failalloc::g_watched_reallocs);
  Answer ans = r.take(qu);
  EXPECT_EQ(header, ans.get());
  EXPECT_EQ(nullptr, ans->cname);
  EXPECT_EQ(nullptr, ans->owner);
  EXPECT_EQ(nullptr, ans->rrs.untyped);
}

TEST_F(Memory, NoMemoryForTheSearchOwnerRestartsTheCompletion) {
  ovra_query qu = create(ovra_type_a);
  qu->flags = ovra_qflag_search | ovra_qflag_want_owner;
  ASSERT_TRUE(ovra__vbuf_put_str(&qu->search_name, "host.test"));
  qu->answer->rrs.untyped = ovra__interim_alloc(qu, 8);
  qu->answer->nrrs = 2;
  // The first allocation of the completion fails while the owner is being placed. The completion
  // restarts as nomemory and drops the records.
  failalloc::fail_at(0);
  finish(qu);
  failalloc::off();
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_nomemory, ans->status);
  EXPECT_EQ(nullptr, ans->owner);
  EXPECT_EQ(0, ans->nrrs);
  EXPECT_EQ(nullptr, ans->rrs.untyped);
}

// A CNAME of 9 characters, an owner of 3 and two NS records of 8 bytes whose
// host names take 8 bytes each.
Bytes layout_reply(Resolver &r, ovra_query qu) {
  dnsmsg::Message m = r.reply_to(qu);
  m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), dnsmsg::TYPE_CNAME, 300, dnsmsg::name("c.example")));
  m.answer.push_back(dnsmsg::rr(dnsmsg::name("c.example"), dnsmsg::TYPE_NS, 300, dnsmsg::name("ns1.x")));
  m.answer.push_back(dnsmsg::rr(dnsmsg::name("c.example"), dnsmsg::TYPE_NS, 300, dnsmsg::name("ns2.x")));
  return m.build();
}

TEST(AnswerBlock, LayoutAndExactSize) {
  Resolver r;
  ovra_query qu = r.submit("abc", ovra_type_ns_raw, ovra_qflag_want_owner);
  failalloc::watch_realloc(qu->answer);
  r.deliver(layout_reply(r, qu));
  failalloc::unwatch();
  EXPECT_EQ(1, failalloc::g_watched_reallocs);
  const size_t header = sizeof(ovra_answer);
  // The sizes are: the header; "c.example" with its NUL is 10 bytes, rounded to 16; "abc" is 4,
  // rounded to 8; two 8-byte records make 16; "ns1.x" and "ns2.x" are 6 each, rounded to 8. Hence
  // the offsets 0, 16, 24, 40 and 48 checked below.
  EXPECT_EQ(header + 16 + 8 + 16 + 8 + 8, failalloc::g_watched_size)
      << "the header and exactly what the pieces take, each rounded to 8";

  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  ASSERT_EQ(ovra_st_ok, ans->status);
  const char *base = reinterpret_cast<const char *>(ans.get());
  EXPECT_EQ(base + header, ans->cname);
  EXPECT_STREQ("c.example", ans->cname);
  EXPECT_EQ(base + header + 16, ans->owner);
  EXPECT_STREQ("abc", ans->owner);
  ASSERT_EQ(2, ans->nrrs);
  EXPECT_EQ(8, ans->rrsz);
  EXPECT_EQ(static_cast<const void *>(base + header + 24), ans->rrs.untyped);
  EXPECT_EQ(base + header + 40, ans->rrs.str[0]);
  EXPECT_STREQ("ns1.x", ans->rrs.str[0]);
  EXPECT_EQ(base + header + 48, ans->rrs.str[1]);
  EXPECT_STREQ("ns2.x", ans->rrs.str[1]);
}

TEST(AnswerBlock, NoMemoryForTheBlockDeliversTheBareHeader) {
  Resolver r;
  ovra_query qu = r.submit("abc", ovra_type_ns_raw, ovra_qflag_want_owner);
  ovra_answer *header = qu->answer;
  // The reply's last allocation is the final block.
  Bytes reply = layout_reply(r, qu);
  failalloc::count_from_here();
  {
    Resolver probe;
    ovra_query twin = probe.submit("abc", ovra_type_ns_raw, ovra_qflag_want_owner);
    Bytes twin_reply = layout_reply(probe, twin);
    // The count restarts just before delivery, so it covers only the reply processing of an
    // identical twin.
    failalloc::count_from_here();
    probe.deliver(twin_reply);
  }
  long allocations = failalloc::count();
  // The last allocation of that processing is the final answer block, and it is the one made to
  // fail.
  failalloc::fail_at(allocations - 1);
  r.deliver(reply);
  failalloc::off();
  ASSERT_TRUE(failalloc::fired());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  // When the final block cannot be had, the bare header is still delivered, with nomemory status
  // and no pieces.
  EXPECT_EQ(header, ans.get());
  EXPECT_EQ(ovra_st_nomemory, ans->status);
  EXPECT_EQ(nullptr, ans->cname);
  EXPECT_EQ(nullptr, ans->owner);
  EXPECT_EQ(0, ans->nrrs);
  EXPECT_EQ(nullptr, ans->rrs.untyped);
}

TEST(AnswerBlock, RecordsInTheRowsOrderEqualOnesInReplyOrder) {
  Resolver r;
  ovra_query qu = r.submit("mail.test", ovra_type_mx_raw);
  dnsmsg::Message m = r.reply_to(qu);
  const struct {
    int preference;
    const char *host;
  } mx[] = {{20, "a.test"}, {10, "b.test"}, {20, "c.test"}, {10, "d.test"}};
  for (const auto &x : mx)
    m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), dnsmsg::TYPE_MX, 60,
                                  dnsmsg::mx(x.preference, dnsmsg::name(x.host))));
  r.deliver(m.build());
  Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  ASSERT_EQ(4, ans->nrrs);
  std::vector<std::string> order;
  for (int i = 0; i < ans->nrrs; i++) order.push_back(ans->rrs.intstr[i].str);
  // Records are sorted by preference, 10 before 20, and records of equal preference keep their
  // order in the reply.
  EXPECT_EQ((std::vector<std::string>{"b.test", "d.test", "a.test", "c.test"}), order);
}

// Every allocation of a whole road, from submission to the answer, failed in
// turn: the query ends with its answer or with ovra_st_nomemory, never
// anything else, and (in the sanitizer build) nothing leaks.  The roads take
// the owner from the search text or copy it at submission.
TEST(OutOfMemory, EveryAllocationOfTheRoad) {
  const struct {
    const char *what;
    ovra_queryflags flags;
    const char *owner;
  } roads[] = {
      {"searched", ovra_qflag_want_owner | ovra_qflag_search, "abc.one.test"},
      {"not searched", ovra_qflag_want_owner, "abc"},
  };
  for (const auto &road : roads) {
    SCOPED_TRACE(road.what);
    long n = 0;
    for (; n < 200; n++) {
      SCOPED_TRACE(n);
      Resolver r("nameserver 127.0.0.1\nsearch one.test\n");
      ovra_query qu = nullptr;
      failalloc::fail_at(n);
      int rc = ovra_submit(r.ads, "abc", ovra_type_ns_raw, road.flags, nullptr, &qu);
      // A failure during submission returns ENOMEM and hands out no query.
      if (rc) {
        failalloc::off();
        EXPECT_EQ(ENOMEM, rc);
        continue;
      }
      // A query already failed during submission is not waiting to send, so no reply is delivered
      // to it.
      if (qu->state == query_tosend) {
        // Answer the first candidate with a CNAME and two records.
        r.deliver(layout_reply(r, qu));
      }
      failalloc::off();
      bool fired = failalloc::fired();
      Answer ans = r.take(qu);
      ASSERT_TRUE(ans);
      if (ans->status == ovra_st_ok) {
        EXPECT_STREQ("c.example", ans->cname);
        EXPECT_STREQ(road.owner, ans->owner);
        EXPECT_EQ(2, ans->nrrs);
      } else {
        EXPECT_EQ(ovra_st_nomemory, ans->status);
        EXPECT_EQ(0, ans->nrrs);
        EXPECT_EQ(nullptr, ans->rrs.untyped);
      }
      // If the nth allocation was never reached, the whole road ran without a failure, so it must
      // have succeeded and the loop ends.
      if (!fired) {
        EXPECT_EQ(ovra_st_ok, ans->status);
        break;
      }
    }
    EXPECT_LT(n, 200) << "the road ended without a failure to inject";
    // Ending after n > 5 shows the road made at least six allocations, so the earlier rounds each
    // failed a real allocation.
    EXPECT_GT(n, 5);
  }
}

}  // namespace
