// test_waitqueues.cpp - the short timeouts pass and the id index against what
// they stand in for: the walk over every waiting query, and a reply matched
// by walking the queue from its head.
//
// Two states are driven through the same random steps (submissions by UDP
// and TCP, replies, truncations, cancellations, clock jumps both ways, passes
// with and without acting); one of them is made to take the full walk in
// every pass.  After every step both must hold the same queries in the same
// order with the same deadlines, have lowered the caller's timeout alike and
// logged the same lines, and each reply must have been taken by the first
// query in queue order that it answers.
#include "roadtest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <vector>

using namespace roadtest;

namespace {

const char TWO_SERVERS[] = "nameserver 127.0.0.1\nnameserver 127.0.0.2\n";
const char *const NAMES[] = {"a.example", "b.example", "c.example", "d.example"};

timeval plus_ms(timeval t, long ms) {
  long long us = t.tv_sec * 1000000LL + t.tv_usec + ms * 1000LL;
  return timeval{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
}

// A stand-in TCP connection that is up: queries waiting for TCP then stay on
// tcpw until their deadline, and no connect is ever made.
void fake_connection(ovra_state ads) {
  if (ads->tcpstate == server_ok) return;
  ads->tcpsocket = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(ads->tcpsocket, 0);
  ads->tcpstate = server_ok;
}

intptr_t tag_of(ovra_query qu) { return reinterpret_cast<intptr_t>(qu->ctx.context); }

std::string describe(const query_queue &q) {
  std::ostringstream out;
  for (ovra_query qu = q.head; qu; qu = qu->next)
    out << tag_of(qu) << ":id" << qu->id << ",r" << int(qu->retries) << ",s" << int(qu->udpsent) << ",t"
        << qu->timeout_start.tv_sec << "." << qu->timeout_start.tv_usec << "+" << qu->timeout_ms << ",st"
        << qu->answer->status << " ";
  return out.str();
}

std::string snapshot(ovra_state ads) {
  return "udpw " + describe(ads->udpw) + "\ntcpw " + describe(ads->tcpw) + "\noutput " + describe(ads->output) +
         "\ntcp " + std::to_string(ads->tcpstate);
}

// The query a reply answers, found the way the index stands in for: the
// first of the queue, from its head, with the reply's id and question that
// was sent (by UDP) to the replying nameserver.
ovra_query walk_for_match(ovra_state ads, const dnsmsg::Bytes &reply, int server, bool via_tcp) {
  int id = reply[0] << 8 | reply[1];
  for (ovra_query qu = (via_tcp ? ads->tcpw : ads->udpw).head; qu; qu = qu->next) {
    if (qu->id != id || qu->query_length > int(reply.size())) continue;
    if (memcmp(reply.data() + DNS_HDRSIZE, qu->query_datagram + DNS_HDRSIZE, size_t(qu->query_length - DNS_HDRSIZE)))
      continue;
    if (!via_tcp && !(qu->udpsent & (1u << server))) continue;
    return qu;
  }
  return nullptr;
}

struct Pair {
  Resolver fast{TWO_SERVERS}, full{TWO_SERVERS};
  timeval now{1000000, 0};
  intptr_t next_tag = 1;
  std::mt19937 rng;

  explicit Pair(unsigned seed) : rng(seed) {
    fake_connection(fast.ads);
    fake_connection(full.ads);
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // Starts the same query on both states at the simulated time; with `reuse`
  // it takes the id of a query already waiting.
  void start(const char *owner, ovra_queryflags flags, ovra_query reuse_fast, ovra_query reuse_full) {
    intptr_t tag = next_tag++;
    for (auto [r, reuse] : {std::pair{&fast, reuse_fast}, std::pair{&full, reuse_full}}) {
      ovra_state ads = r->ads;
      if (reuse) ads->idseq = reuse->id;
      const typeinfo *row = ovra__type_lookup(ovra_type_a);
      ovra_query qu = ovra__query_create(ads, row, ovra_type_a, flags, now);
      ASSERT_TRUE(qu);
      qu->ctx.context = reinterpret_cast<void *>(tag);
      ovra__query_start(ads, qu, owner, int(strlen(owner)), row, flags, now);
      ovra__api_return(ads, nullptr);
    }
  }

  // The query of the same tag on the other state.
  static ovra_query twin(ovra_state ads, intptr_t tag) {
    for (const query_queue *q : {&ads->udpw, &ads->tcpw})
      for (ovra_query qu = q->head; qu; qu = qu->next)
        if (tag_of(qu) == tag) return qu;
    return nullptr;
  }

  void pass(bool act, int timeout_ms_in) {
    timeval got[2];
    bool set[2];
    for (int i = 0; i < 2; i++) {
      ovra_state ads = i ? full.ads : fast.ads;
      if (i) ads->udpw_in_order = ads->tcpw_in_order = false;  // the full walk, always
      timeval buf, *tv = nullptr;
      if (timeout_ms_in >= 0) {
        buf = timeval{timeout_ms_in / 1000, (timeout_ms_in % 1000) * 1000};
        tv = &buf;
      }
      ovra__timeouts_pass(ads, act, act ? nullptr : &tv, act ? nullptr : &buf, now);
      ovra__api_return(ads, nullptr);
      set[i] = tv != nullptr;
      if (tv) got[i] = *tv;
    }
    ASSERT_EQ(set[0], set[1]);
    if (set[0]) {
      EXPECT_EQ(got[0].tv_sec, got[1].tv_sec);
      EXPECT_EQ(got[0].tv_usec, got[1].tv_usec);
    }
  }

  void reply(bool truncated) {
    std::vector<ovra_query> waiting;
    for (const query_queue *q : {&fast.ads->udpw, &fast.ads->tcpw})
      for (ovra_query qu = q->head; qu; qu = qu->next) waiting.push_back(qu);
    if (waiting.empty()) return;
    ovra_query to = waiting[size_t(pick(int(waiting.size())))];
    const bool via_tcp = to->state == query_tcpw;
    const int server = via_tcp ? 0 : pick(2);
    dnsmsg::Message m = fast.reply_to(to);
    if (truncated) {
      m.flags1 |= dnsmsg::F1_TC;
    } else {
      m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), dnsmsg::TYPE_A, 300, dnsmsg::ipv4(192, 0, 2, 1)));
    }
    dnsmsg::Bytes bytes = m.build();
    ovra_query expected = walk_for_match(fast.ads, bytes, server, via_tcp);
    intptr_t expected_tag = expected ? tag_of(expected) : 0;
    int expected_state = expected ? expected->state : -1;
    fast.deliver_at(bytes, now, server, via_tcp);
    full.deliver_at(bytes, now, server, via_tcp);
    if (!expected) return;
    // The matched query has left its place: finished, or sent again (by TCP
    // after a truncation, or once more by UDP) at the tail of a queue.
    ovra_query left = twin(fast.ads, expected_tag);
    bool finished = false;
    for (ovra_query qu = fast.ads->output.head; qu; qu = qu->next) finished |= tag_of(qu) == expected_tag;
    EXPECT_TRUE(finished || (left && left->next == nullptr && left->state != expected_state))
        << "reply for tag " << expected_tag << " taken by another query";
  }

  void cancel() {
    std::vector<intptr_t> tags;
    for (const query_queue *q : {&fast.ads->udpw, &fast.ads->tcpw})
      for (ovra_query qu = q->head; qu; qu = qu->next) tags.push_back(tag_of(qu));
    if (tags.empty()) return;
    intptr_t tag = tags[size_t(pick(int(tags.size())))];
    ovra_cancel(twin(fast.ads, tag));
    ovra_cancel(twin(full.ads, tag));
  }

  void collect() {
    for (Resolver *r : {&fast, &full})
      while (ovra_query qu = r->ads->output.head) free(r->take(qu).release());
  }

  void step() {
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: {
        const char *owner = NAMES[pick(4)];
        start(owner, pick(6) ? 0 : ovra_qflag_tcp, nullptr, nullptr);
        break;
      }
      case 3: {  // a query with the id of one already waiting, often the same name
        ovra_query reuse = fast.ads->udpw.head ? fast.ads->udpw.tail : fast.ads->tcpw.tail;
        if (!reuse) break;
        ovra_query reuse_full = twin(full.ads, tag_of(reuse));
        start(pick(2) ? NAMES[pick(4)] : qname_text(reuse).c_str(), 0, reuse, reuse_full);
        break;
      }
      case 4:
      case 5: reply(false); break;
      case 6: reply(true); break;
      case 7: cancel(); break;
      case 8: now = plus_ms(now, pick(2500)); break;
      case 9: now = plus_ms(now, -pick(4000)); break;  // the clock goes back
      case 10: pass(true, -1); break;
      case 11: pass(false, pick(3) ? -1 : pick(5000)); break;
    }
    fake_connection(fast.ads);
    fake_connection(full.ads);
    if (pick(4) == 0) collect();
  }
};

TEST(WaitQueues, ShortPassAndIndexAgreeWithTheWalkOverRandomSteps) {
  for (unsigned seed = 1; seed <= 40; seed++) {
    Pair p(seed);
    for (int i = 0; i < 300; i++) {
      p.step();
      ASSERT_EQ(snapshot(p.full.ads), snapshot(p.fast.ads)) << "seed " << seed << ", step " << i;
      ASSERT_EQ(p.full.log, p.fast.log) << "seed " << seed << ", step " << i;
      if (::testing::Test::HasFailure()) FAIL() << "seed " << seed << ", step " << i;
    }
    p.collect();
  }
}

// A queue known to be in order is passed over only as far as the first
// deadline not yet due; one whose order is in doubt is walked whole and is
// then known to be in order again.
TEST(WaitQueues, OrderIsTrustedOnlyWhereItHolds) {
  Resolver r(TWO_SERVERS);
  fake_connection(r.ads);
  timeval t0{2000000, 0};
  const typeinfo *row = ovra__type_lookup(ovra_type_a);
  auto start_at = [&](timeval at) {
    ovra_query qu = ovra__query_create(r.ads, row, ovra_type_a, 0, at);
    ovra__query_start(r.ads, qu, "a.example", 9, row, 0, at);
    return qu;
  };
  start_at(plus_ms(t0, 10));
  start_at(plus_ms(t0, 20));
  EXPECT_TRUE(r.ads->udpw_in_order);
  ovra_query early = start_at(plus_ms(t0, 5));  // joins with an earlier start
  EXPECT_FALSE(r.ads->udpw_in_order);

  // Its deadline is the nearest, though it stands last.
  timeval *tv = nullptr, buf;
  ovra__timeouts_pass(r.ads, 0, &tv, &buf, plus_ms(t0, 1000));
  ASSERT_TRUE(tv);
  EXPECT_EQ(1, tv->tv_sec);
  EXPECT_EQ(5000, tv->tv_usec);
  // The pass walked the queue; it is still out of order.
  EXPECT_FALSE(r.ads->udpw_in_order);

  // Acting once every deadline has passed sends all three again, in queue
  // order, and the queue is in order from then on.
  ovra__timeouts_pass(r.ads, 1, nullptr, nullptr, plus_ms(t0, 2021));
  ovra__api_return(r.ads, nullptr);
  EXPECT_TRUE(r.ads->udpw_in_order);
  EXPECT_EQ(early, r.ads->udpw.tail);
  EXPECT_EQ(2, early->retries);

  // Emptied, a queue is in order whatever came before.
  ovra_query a = start_at(plus_ms(t0, 1));
  EXPECT_FALSE(r.ads->udpw_in_order);
  while (ovra_query qu = r.ads->udpw.head) ovra_cancel(qu);
  EXPECT_TRUE(r.ads->udpw_in_order);
  (void)a;
}

// The datagram of a name without escapes is built by copying the text; with
// escapes, character by character.  Both must make the same bytes and reach
// the same verdict, and leave the same length behind on a refusal.
TEST(WaitQueues, NamesWithAndWithoutEscapesMakeTheSameDatagram) {
  const std::string l63(63, 'x'), l64(64, 'x');
  const std::string cases[] = {
      "a",          "host1.ovra.test", "a.b.",      "a..b",      ".a",
      "a.",         l63 + ".example",  l64 + ".example", std::string(256, 'y'),
      l63 + "." + l63 + "." + l63 + "." + std::string(61, 'z'),  // 254 bytes with lengths: fits
      l63 + "." + l63 + "." + l63 + "." + std::string(62, 'z'),  // one more: too long
  };
  Resolver r;
  for (const std::string &name : cases) {
    SCOPED_TRACE(name.substr(0, 20) + "... (" + std::to_string(name.size()) + ")");
    // One character spelt as \DDD (decimal) takes the other road: the last,
    // or the first where the last is a dot (an escaped dot is no separator).
    const size_t at = name.back() != '.' ? name.size() - 1 : 0;
    char esc[8];
    snprintf(esc, sizeof esc, "\\%03d", (unsigned char)name[at]);
    const std::string escaped = name.substr(0, at) + esc + name.substr(at + 1);
    vbuf_guard plain, spelt;
    int id1, id2;
    r.ads->idseq = 0x1234;
    ovra_status st1 = ovra__mkquery_text(r.ads, &plain.vb, &id1, name.data(), int(name.size()), nullptr, ovra_type_a,
                                         ovra_qflag_qc_query);
    r.ads->idseq = 0x1234;
    ovra_status st2 = ovra__mkquery_text(r.ads, &spelt.vb, &id2, escaped.data(), int(escaped.size()), nullptr,
                                         ovra_type_a, ovra_qflag_qc_query);
    EXPECT_EQ(st2, st1);
    ASSERT_EQ(spelt.vb.used, plain.vb.used);
    EXPECT_EQ(0, memcmp(spelt.vb.buf, plain.vb.buf, size_t(plain.vb.used)));
  }
}

}  // namespace

namespace {

// The host-name check over a whole name at once against the same check made
// label by label, as the type rows' hook is called.
TEST(WaitQueues, WholeNameCheckAgreesWithTheLabelCheck) {
  const char *const names[] = {"a-b.example", "-a.example", "a_b.example", "1a.example", "a.-b",
                               "a.b-",        "xn--d.e",    "A.B.C",       "a.b*c",      "a"};
  Resolver r;
  for (const char *name : names) {
    for (ovra_queryflags flags : {ovra_queryflags(0), ovra_queryflags(ovra_qflag_qc_query)}) {
      SCOPED_TRACE(std::string(name) + (flags ? " (quoting allowed)" : ""));
      vbuf_guard g;
      int id;
      ASSERT_EQ(ovra_st_ok,
                ovra__mkquery_text(r.ads, &g.vb, &id, name, int(strlen(name)), nullptr, ovra_type_a, flags));
      ovra_status by_label = ovra_st_ok;
      checklabel_state cls;
      for (int pos = DNS_HDRSIZE, labnum = 0; !by_label; labnum++) {
        int lablen = g.vb.buf[pos];
        by_label = ovra__hostlabel_check(r.ads, flags, &cls, nullptr, labnum, g.vb.buf, pos + 1, lablen);
        if (!lablen) break;
        pos += 1 + lablen;
      }
      EXPECT_EQ(by_label, ovra__hostname_check(flags, g.vb.buf, g.vb.used));
    }
  }
}

}  // namespace
