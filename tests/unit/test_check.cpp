// test_check.cpp - the self-checks of the resolver state: what each one
// catches, and when the init flags make the library run them.
#include "loopbed.h"

#include <functional>

using namespace loopbed;

namespace {

// Two servers make nservers 2. The death cases that set tcpserver or udpnextserver to 2 rely on
// that value being one past the last valid index.
const char TWO_SERVERS[] = "nameserver 127.0.0.9\nnameserver 127.0.0.10\n";

// The assertion report names the broken check by its text.
std::string report_of(const std::string &text) {
  // Escapes every regex metacharacter so the death-test matcher matches the assertion text
  // literally. For example "(child)" becomes "\(child\)", and "ads->tcpserver >= 0" stays as it
  // is.
  std::string re = "Assertion `";
  for (char c : text) {
    if (strchr(".[]()*+?{}|^$\\", c)) re += '\\';
    re += c;
  }
  // The expected report reads Assertion `<text>' failed. The backquote and the apostrophe take no
  // escape because neither is in the metacharacter set.
  return re + "' failed";
}

// Queries waiting for TCP: a state with queries in it and no network.
struct Filled {
  Resolver r;
  ovra_query q1, q2;
  // no_autoprocess is added to every flag set, so submitting does no I/O. Both TCP queries then
  // stay on tcpw, which the cases expect when they change q1 or q2.
  explicit Filled(int flags) : r(flags | ovra_iflag_no_autoprocess, TWO_SERVERS) {
    q1 = r.submit("one.example", ovra_qflag_tcp);
    q2 = r.submit("two.example", ovra_qflag_tcp);
  }
};

// The query is unlinked while its old state still names its queue and relinked after the change. A
// query moved this way turns up on the UDP wait queue, because the "qu->state==query_tosend" case
// fails only once its state is changed back.
void to_udpw(Filled &f, ovra_query qu) {
  ovra__wait_unlink(f.r, qu);
  qu->state = query_tosend;
  // Bit 0 marks server 0 as tried. A query on this queue with udpsent 0 fails the "qu->udpsent"
  // check.
  qu->udpsent = 1;
  ovra__wait_link(f.r, qu);
}

// `parent` waits on childw for `child`, which stays where it is.
void to_childw(Filled &f, ovra_query parent, ovra_query child) {
  ovra__wait_unlink(f.r, parent);
  parent->state = query_childw;
  // Only the parent changes queue. The child is left on tcpw and is joined to the parent only
  // through the sibling list and its parent pointer.
  list_link_tail<QueueLinks>(f.r->childw, parent);
  child->parent = parent;
  list_link_tail<SiblingLinks>(parent->children, child);
}

void noop_callback(ovra_query, ovra_query) {}

// `child` of `parent` has finished and waits on intdone for its callback.
void child_done(Filled &f, ovra_query parent, ovra_query child) {
  to_childw(f, parent, child);
  // A done child must be on intdone and must have a callback. Each of these steps is undone
  // separately by the "done child not on intdone" and "qu->ctx.callback" cases.
  ovra__wait_unlink(f.r, child);
  child->state = query_done;
  child->ctx.callback = noop_callback;
  list_link_tail<QueueLinks>(f.r->intdone, child);
}

TEST(Consistency, FreshAndBusyStatesPass) {
  {
    Resolver empty(0, TWO_SERVERS);
    ovra_consistency_check(empty, nullptr);
  }
  Filled f(0);
  ovra_consistency_check(f.r, nullptr);
  ovra_consistency_check(f.r, f.q1);
  to_udpw(f, f.q2);
  ovra_consistency_check(f.r, f.q2);
  // An empty name fails at once, so the check is also run against a query that has already
  // finished.
  ovra_query bad = f.r.submit("");  // finished at once: on output
  ovra_consistency_check(f.r, bad);

  Filled family(0);
  to_childw(family, family.q1, family.q2);
  ovra_consistency_check(family.r, family.q1);
  ovra_consistency_check(family.r, family.q2);
}

// Each case builds a fresh Filled inside its own death-test child, so one corruption never carries
// into the next. Each case is expected to abort with exactly the assertion it breaks.
TEST(ConsistencyDeathTest, EachBrokenInvariantIsNamed) {
  struct Case {
    const char *text;
    std::function<void(Filled &)> corrupt;
  } cases[] = {
      {"ads->tcpserver >= 0 && ads->tcpserver < ads->nservers", [](Filled &f) { f.r->tcpserver = 2; }},
      {"ads->tcpsocket == -1", [](Filled &f) { f.r->tcpsocket = 99; }},
      {"ads->tcpsocket >= 0", [](Filled &f) { f.r->tcpstate = server_connecting; }},
      {"!ads->tcpsend.used",
       [](Filled &f) {
         // A broken connection may keep no unsent TCP bytes.
         f.r->tcpstate = server_broken;
         f.r->tcpsend.used = 1;
       }},
      {"ads->tcprecv_skip <= ads->tcprecv.used",
       [](Filled &f) {
         // server_ok needs a socket, so one is supplied. That way only the skip check can fail:
         // skip is 1 and the receive buffer holds 0 bytes.
         f.r->tcpstate = server_ok;
         f.r->tcpsocket = 99;
         f.r->tcprecv_skip = 1;
       }},
      {"!ads->tcpanswered", [](Filled &f) { f.r->tcpanswered = true; }},
      {"ads->tcpstate value", [](Filled &f) { f.r->tcpstate = 7; }},
      {"ads->searchlist || !ads->nsearchlist", [](Filled &f) { f.r->nsearchlist = 1; }},
      {"! (ads->tcpw).head-> back", [](Filled &f) { f.q1->back = f.q2; }},
      {"(qu)-> next ? (qu) == (qu)-> next-> back : (qu) == (ads->tcpw).tail",
       [](Filled &f) { f.r->tcpw.tail = f.q1; }},
      {"qu->state==query_tcpw", [](Filled &f) { f.q2->state = query_tosend; }},
      {"qu->retries <= ads->nservers+1", [](Filled &f) { f.q1->retries = 4; }},
      {"qu->state==query_tosend",
       [](Filled &f) {
         // q1 sits on the UDP queue but is given the TCP state, so the per-queue state check names
         // tosend.
         to_udpw(f, f.q1);
         f.q1->state = query_tcpw;
       }},
      {"qu->retries <= UDPMAXRETRIES",
       [](Filled &f) {
         to_udpw(f, f.q1);
         // One retry above the UDP limit. On tcpw the limit is nservers+1, which is 3 here, so the
         // earlier case uses 4.
         f.q1->retries = UDPMAXRETRIES + 1;
       }},
      {"qu->udpsent",
       [](Filled &f) {
         to_udpw(f, f.q1);
         // Clearing udpsent after the move leaves a query on the UDP queue with no server tried.
         f.q1->udpsent = 0;
       }},
      {"qu->udpnextserver < ads->nservers", [](Filled &f) { f.q2->udpnextserver = 2; }},
      {"!(qu->udpsent & (~0UL << ads->nservers))", [](Filled &f) { f.q2->udpsent = 4; }},
      {"qu->search_pos <= ads->nsearchlist", [](Filled &f) { f.q2->search_pos = 1; }},
      {"!qu->children.head && !qu->children.tail", [](Filled &f) { f.q1->children.tail = f.q2; }},
      {"(child)", [](Filled &f) { f.q2->parent = f.q1; }},
      {"parent->state == query_childw",
       [](Filled &f) {
         // The parent is on childw but claims to wait for TCP, so the parent's state is what
         // fails.
         to_childw(f, f.q1, f.q2);
         f.q1->state = query_tcpw;
       }},
      {"parent->children.head",
       [](Filled &f) {
         to_childw(f, f.q1, f.q2);
         // With both links removed, q1 still waits on childw with no child. This breaks the rule
         // that a childw query has children.
         f.q1->children = {};
         f.q2->parent = nullptr;
       }},
      {"! (parent->children).head->siblings. back",
       [](Filled &f) {
         to_childw(f, f.q1, f.q2);
         // The head of a sibling list must have no back link.
         f.q2->siblings.back = f.q1;
       }},
      {"(child)->siblings. next ? (child) == (child)->siblings. next->siblings. back : (child) == "
       "(parent->children).tail",
       [](Filled &f) {
         to_childw(f, f.q1, f.q2);
         // Dropping the tail breaks the last child's check that, lacking a next sibling, it must
         // be the tail.
         f.q1->children.tail = nullptr;
       }},
      {"child->parent == parent",
       [](Filled &f) {
         to_childw(f, f.q1, f.q2);
         // The child is still on the parent's list but no longer points back to it.
         f.q2->parent = nullptr;
       }},
      {"done child not on intdone",
       [](Filled &f) {
         // The child is marked done but is left off intdone after being unlinked from tcpw.
         to_childw(f, f.q1, f.q2);
         ovra__wait_unlink(f.r, f.q2);
         f.q2->state = query_done;
       }},
      {"(parent)-> next ? (parent) == (parent)-> next-> back : (parent) == (ads->childw).tail",
       [](Filled &f) {
         to_childw(f, f.q1, f.q2);
         // q1 is the only entry on childw, so with no tail its own tail check fails.
         f.r->childw.tail = nullptr;
       }},
      {"qu->parent",
       [](Filled &f) {
         // The check requires each query on intdone to have a parent, and q2 has none.
         ovra__wait_unlink(f.r, f.q2);
         f.q2->state = query_done;
         f.q2->ctx.callback = noop_callback;
         list_link_tail<QueueLinks>(f.r->intdone, f.q2);
       }},
      {"qu->ctx.callback",
       [](Filled &f) {
         child_done(f, f.q1, f.q2);
         f.q2->ctx.callback = nullptr;
       }},
      {"qu->state == query_done",
       [](Filled &f) {
         // A finished query on the output list must stay in the done state.
         ovra_query bad = f.r.submit("");
         bad->state = query_tcpw;
       }},
      {"!qu->parent",
       [](Filled &f) {
         // An output query may not name a parent.
         ovra_query bad = f.r.submit("");
         bad->parent = f.q1;
       }},
      {"!qu->allocations.head && !qu->allocations.tail",
       [](Filled &f) {
         // The node is static so that it outlives the lambda, because the check reads it after
         // corrupt returns.
         static allocnode node{};
         ovra_query bad = f.r.submit("");
         bad->allocations.tail = &node;
       }},
      {"! (qu->allocations).head-> back",
       [](Filled &f) {
         // A one-node allocation list whose head has a back link.
         static allocnode node{}, other{};
         node.back = &other;
         f.q1->allocations.head = f.q1->allocations.tail = &node;
       }},
      {"(an)-> next ? (an) == (an)-> next-> back : (an) == (qu->allocations).tail",
       [](Filled &f) {
         // With a head but no matching tail, the first node's tail check fails.
         static allocnode node{};
         f.q1->allocations.head = &node;
       }},
  };
  for (const Case &c : cases) {
    EXPECT_DEATH(
        {
          Filled f(0);
          c.corrupt(f);
          ovra_consistency_check(f.r, nullptr);
        },
        report_of(c.text))
        << c.text;
  }
}

// The query passed in must be found on the queue its state names. A valid but unlinked state fails
// the search, while an unknown state such as 9 fails before any search.
TEST(ConsistencyDeathTest, TheGivenQueryMustStandOnItsQueue) {
  EXPECT_DEATH(
      {
        Filled f(0);
        ovra__wait_unlink(f.r, f.q1);
        ovra_consistency_check(f.r, f.q1);
      },
      report_of("(search)"));
  EXPECT_DEATH(
      {
        Filled f(0);
        ovra__wait_unlink(f.r, f.q1);
        f.q1->state = 9;
        ovra_consistency_check(f.r, f.q1);
      },
      report_of("specific query state"));
}

// Which calls check the state, by init flags: a broken state goes unnoticed
// by a call that does not check, and ends the process in one that does.
TEST(ConsistencyDeathTest, FlagsDecideWhichCallsCheck) {
  // The socket is set while tcpstate stays disconnected, which breaks "ads->tcpsocket == -1". The
  // value is restored before f is destroyed.
  auto broken_then = [](int flags, const std::function<void(Filled &)> &call) {
    Filled f(flags);
    f.r->tcpsocket = 99;  // disconnected, yet a socket
    call(f);
    f.r->tcpsocket = -1;
  };
  auto public_call = [](Filled &f) {
    ovra_query none = nullptr;
    ovra_answer *ans;
    // With nothing finished, ovra_check returns EAGAIN and leaves the query pointer null.
    EXPECT_EQ(EAGAIN, ovra_check(f.r, &none, &ans, nullptr));
  };
  auto discard = [](Filled &f) { ovra__query_discard(f.q1); };

  // Flags 0 and 0x200 let a public call pass the broken state unchecked. entex checks public entry
  // but not discard, while freq also checks inside discard.
  broken_then(0, public_call);
  broken_then(0x200, public_call);
  broken_then(ovra_iflag_checkc_entex, discard);
  EXPECT_DEATH(broken_then(ovra_iflag_checkc_entex, public_call), report_of("ads->tcpsocket == -1"));
  EXPECT_DEATH(broken_then(ovra_iflag_checkc_freq, discard), report_of("ads->tcpsocket == -1"));

  // By a call's exit every internal completion has run.
  auto exit_with_a_child_done = [](int flags) {
    Filled f(flags);
    child_done(f, f.q1, f.q2);
    // The exit check requires intdone to be empty. It runs only under entex, so flags 0 lets a
    // done child on intdone pass.
    ovra__consistency(f.r, nullptr, consistency_exit);
  };
  exit_with_a_child_done(0);
  EXPECT_DEATH(exit_with_a_child_done(ovra_iflag_checkc_entex), report_of("!ads->intdone.head"));
}

}  // namespace
