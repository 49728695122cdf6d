// test_timeouts.cpp - the library's clock, deadline arithmetic, the timeouts
// pass with and without acting, and the failure of every waiting query.
#include "loopbed.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>

using namespace loopbed;

namespace {

constexpr int QUIET_CHECKED = ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";
const char TWO_SERVERS[] = "nameserver 127.0.0.9\nnameserver 127.0.0.10\n";

// Moving a query that waits for TCP to udpw makes one that was "sent" by
// UDP, with no network.
void move_to_udpw(Resolver &r, ovra_query qu, timeval start, int retries = 1) {
  // The query is taken off its current wait list before its state, flags and deadline change, and
  // linked back only once the new deadline is set.
  ovra__wait_unlink(r, qu);
  qu->state = query_tosend;
  // Clearing the TCP flag and marking one datagram as sent makes the query look like a UDP query
  // already sent once, so no socket is needed.
  qu->flags &= ~ovra_qflag_tcp;
  qu->udpsent = 1;
  // The default of 1 matches a query after its first send; passing UDPMAXRETRIES makes a query
  // whose send budget is spent.
  qu->retries = retries;
  // The deadline is start plus UDPRETRYMS, so a start of 1000.0 falls due at 1002.0, as the
  // callers' comments note.
  wait_on(qu, start, UDPRETRYMS);
  ovra__wait_link(r, qu);
}

// ---------------------------------------------------------------------------
// Clock and arithmetic.

TEST(Timevaladd, CarriesIntoSeconds) {
  // Each case adds ms milliseconds to start and expects want.
  struct Case {
    timeval start;
    long ms;
    timeval want;
  } cases[] = {
      {tv(10, 0), 0, tv(10, 0)},
      {tv(10, 0), 14000, tv(24, 0)},
      {tv(10, 500000), 500, tv(11, 0)},          // exactly one second of microseconds
      {tv(10, 999999), 1, tv(11, 999)},
      {tv(10, 999000), 1999, tv(12, 998000)},
      {tv(5, 1), 999, tv(5, 999001)},
  };
  // Worked carry: 10.999999 plus 1 ms is 999999 + 1000 = 1000999 microseconds, which carries one
  // second and leaves 999, giving 11.000999.
  for (const Case &c : cases) {
    timeval t = c.start;
    ovra__timevaladd(&t, c.ms);
    EXPECT_TRUE(same(t, c.want)) << c.start.tv_sec << "." << c.start.tv_usec << " + " << c.ms
                                 << " ms gave " << t.tv_sec << "." << t.tv_usec;
  }
}

// The library's reading is bracketed by two readings of the clock the flags should select; the two
// clocks differ by far more than the bracket, so reading the wrong one fails a bound.
TEST(ReadClock, WallClockByDefaultMonotonicWithThePidFlag) {
  struct Case {
    int flags;
    clockid_t clock;
  } cases[] = {{0, CLOCK_REALTIME}, {ovra_iflag_pid_monotonic, CLOCK_MONOTONIC}};
  for (const Case &c : cases) {
    Resolver r(c.flags | ovra_iflag_no_autoprocess, ONE_SERVER);
    timespec before, after;
    timeval got;
    clock_gettime(c.clock, &before);
    ASSERT_EQ(0, ovra__read_clock(r, &got));
    clock_gettime(c.clock, &after);
    // Both bounds are truncated to whole microseconds, as the timeval is, so a reading at the same
    // instant as before or after still passes.
    long long us = got.tv_sec * 1000000LL + got.tv_usec;
    EXPECT_GE(us, before.tv_sec * 1000000LL + before.tv_nsec / 1000) << "flags " << c.flags;
    EXPECT_LE(us, after.tv_sec * 1000000LL + after.tv_nsec / 1000) << "flags " << c.flags;
  }
}

// A non-null now pointer is left pointing at the caller's time; a null one is pointed at the
// caller's buffer.
TEST(EnsureNow, KeepsAGivenTime) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  timeval given = tv(42, 7), buf = tv(0, 0);
  const timeval *now = &given;
  ovra__ensure_now(r, &now, &buf);
  EXPECT_EQ(now, &given);
  now = nullptr;
  ovra__ensure_now(r, &now, &buf);
  EXPECT_EQ(now, &buf);
}

// ---------------------------------------------------------------------------
// The pass without acting: it only lowers the caller's timeout.

TEST(NextTimeout, NothingOutstandingSetsNoLimit) {
  // With no query outstanding the pass leaves the timeout pointer as it found it: a null pointer
  // stays null, meaning no limit, and a caller's value is not touched.
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1000, 0));
  EXPECT_EQ(tvp, nullptr);
  timeval mine = tv(5, 0);
  tvp = &mine;
  ovra_next_timeout(r, &tvp, &buf, tv(1000, 0));
  EXPECT_EQ(tvp, &mine);
  EXPECT_TRUE(is_tv(tvp, 5, 0));
}

TEST(NextTimeout, LowersTheCallersTimeoutToTheNearestDeadline) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  // Two deadlines, 1002.0 and 1001.9; at now 1000.5 the nearer one leaves 1001.9 - 1000.5 = 1.4 s,
  // the 1, 400000 the cases expect.
  move_to_udpw(r, tcp_query(r, "a.example"), tv(1000, 0));  // due 1002.0
  move_to_udpw(r, tcp_query(r, "b.example"), tv(999, 900000));  // due 1001.9
  const timeval now = tv(1000, 500000);

  struct Case {
    const char *what;
    bool given;
    timeval mine;
    long sec, usec;
  } cases[] = {
      {"no limit yet: the buffer is used", false, {}, 1, 400000},
      {"a longer limit is lowered in place", true, tv(3, 0), 1, 400000},
      {"a shorter limit stays", true, tv(0, 250000), 0, 250000},
  };
  for (const Case &c : cases) {
    // The buffer starts at an impossible value, so the first case shows it was written, and mine
    // is reset for each case.
    timeval buf = tv(-1, -1), mine = c.mine, *tvp = c.given ? &mine : nullptr;
    ovra_next_timeout(r, &tvp, &buf, now);
    // A given limit is lowered in its own storage and the pointer keeps pointing at it; with none
    // given the pointer is set to the buffer.
    EXPECT_EQ(tvp, c.given ? &mine : &buf) << c.what;
    EXPECT_TRUE(is_tv(tvp, c.sec, c.usec)) << c.what;
  }
}

// Due at 1002.0 and asked at exactly 1002.0: the remaining time is zero, yet the query is not
// expired, so it stays at the head of udpw with one try counted.
TEST(NextTimeout, DeadlineNotYetPassedAtItsOwnInstant) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query qu = tcp_query(r);
  move_to_udpw(r, qu, tv(1000, 0));
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1002, 0));
  EXPECT_TRUE(is_tv(tvp, 0, 0));
  // Acting at that same instant does nothing: only a later time expires it.
  timeval now = tv(1002, 0);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(r->udpw.head, qu);
  EXPECT_EQ(qu->retries, 1);
}

// Each arrangement alone must bring a 60 s limit down to zero, meaning there is work to do right
// now.
TEST(NextTimeout, ExpiredOrUnconnectedWorkMakesItZero) {
  struct Case {
    const char *what;
    void (*arrange)(Resolver &, FakeConnection **);
  } cases[] = {
      {"an expired UDP query",
       [](Resolver &r, FakeConnection **) { move_to_udpw(r, tcp_query(r), tv(990, 0)); }},
      {"an expired query behind a waiting one",
       [](Resolver &r, FakeConnection **) {
         move_to_udpw(r, tcp_query(r, "a.example"), tv(1000, 0));
         // This expired query (due 992.0) sits behind one not yet due (1002.0), so the pass must
         // look past the head of udpw.
         move_to_udpw(r, tcp_query(r, "b.example"), tv(990, 0));
       }},
      {"a query waiting for TCP with no connection",
       [](Resolver &r, FakeConnection **) { tcp_query(r); }},
      {"a broken connection and nothing waiting",
       [](Resolver &r, FakeConnection **) { r->tcpstate = server_broken; }},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, ONE_SERVER);
    FakeConnection *conn = nullptr;
    c.arrange(r, &conn);
    timeval buf, mine = tv(60, 0), *tvp = &mine;
    ovra_next_timeout(r, &tvp, &buf, tv(1000, 0));
    EXPECT_TRUE(is_tv(tvp, 0, 0)) << c.what;
  }
}

// A now of 900.25, before the query's start of 1000.0, restarts its wait from now, so a full 2 s
// remain rather than a negative or huge value.
TEST(NextTimeout, ClockGoneBackRestartsTheWait) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query qu = tcp_query(r);
  move_to_udpw(r, qu, tv(1000, 0));
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(900, 250000));
  EXPECT_TRUE(same(qu->timeout_start, tv(900, 250000)));
  EXPECT_TRUE(is_tv(tvp, 2, 0));
  // Nor does acting at the new time expire it.
  timeval now = tv(900, 300000);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(r->udpw.head, qu);
}

// ---------------------------------------------------------------------------
// The acting pass.

TEST(ProcessTimeouts, ExpiredQueriesEndWithTimeout) {
  // Four queries: three on udpw and on_tcp left on tcpw, due at 990 + TCPWAITMS = 1020.0.
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  // udpw: spent, waiting, spent; every query after an expired one is still
  // looked at.  A spent query has made its fifteenth send and is not sent
  // again, so this needs no network.
  ovra_query first = tcp_query(r, "first.example");
  ovra_query waiting = tcp_query(r, "waiting.example");
  ovra_query last = tcp_query(r, "last.example");
  ovra_query on_tcp = tcp_query(r, "tcp.example");
  move_to_udpw(r, first, tv(1000, 0), UDPMAXRETRIES);
  move_to_udpw(r, waiting, tv(1019, 0));
  move_to_udpw(r, last, tv(1000, 0), UDPMAXRETRIES);
  wait_on(on_tcp, tv(990, 0), TCPWAITMS);  // due 1020.0

  // One microsecond past 1020.0 is past the spent queries' 1002.0 and on_tcp's 1020.0, but not
  // past waiting's 1021.0.
  timeval now = tv(1020, 1);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(status_of(r, first), ovra_st_timeout);
  EXPECT_EQ(status_of(r, last), ovra_st_timeout);
  EXPECT_EQ(status_of(r, on_tcp), ovra_st_timeout);
  EXPECT_EQ(r->udpw.head, waiting);
  EXPECT_EQ(r->udpw.tail, waiting);
  EXPECT_EQ(r->tcpw.head, nullptr);
  // With tcpw empty, the connection state goes back to disconnected.
  EXPECT_EQ(r->tcpstate, server_disconnected) << "nothing left to connect for";
}

TEST(ProcessTimeouts, ExpiredUdpQueryIsSentToTheNextNameserver) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, TWO_SERVERS);
  UdpPeer second("127.0.0.10", 53);
  ovra_query qu = tcp_query(r);
  move_to_udpw(r, qu, tv(1000, 0));
  qu->udpnextserver = 1;
  timeval now = tv(1002, 1);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(second.receive(), datagram_of(qu));
  EXPECT_EQ(r->udpw.head, qu);
  // After the resend: one more try counted, the server index wraps from 1 back to 0 of two, and
  // udpsent goes from 1 to 3, as if each server sent to adds its own bit.
  EXPECT_EQ(qu->retries, 2);
  EXPECT_EQ(qu->udpnextserver, 0);
  EXPECT_EQ(qu->udpsent, 3ul);
  // The new deadline counts from the time of the resend.
  EXPECT_TRUE(same(qu->timeout_start, now));
}

// ---------------------------------------------------------------------------
// System failure.

TEST(SystemFailure, FailsEveryWaitingQueryAndDropsTheConnection) {
  // Two servers let the failure move the TCP server index from 0 to 1.
  Resolver r(QUIET_CHECKED, TWO_SERVERS);
  ovra_query on_udp = tcp_query(r, "udp.example");
  move_to_udpw(r, on_udp, tv(1000, 0));
  ovra_query on_tcp = tcp_query(r, "tcp.example");
  FakeConnection conn(r, server_connecting);
  // The queries on udpw and on tcpw must both end with ovra_st_systemfail.
  ovra_systemfailure(r);
  EXPECT_EQ(status_of(r, on_udp), ovra_st_systemfail);
  EXPECT_EQ(status_of(r, on_tcp), ovra_st_systemfail);
  EXPECT_EQ(r->tcpstate, server_broken);
  // The connection is dropped: marked broken, with no socket left.
  EXPECT_EQ(r->tcpsocket, -1);
  EXPECT_EQ(r->tcpserver, 1);
  EXPECT_EQ(r.log.text, "") << "no message and no try counted";
}

// With nothing outstanding, the connection state and server index are unchanged and no answer
// appears, so taking any query reports ESRCH.
TEST(SystemFailure, WithNothingToFailChangesNothing) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_systemfailure(r);
  EXPECT_EQ(r->tcpstate, server_disconnected);
  EXPECT_EQ(r->tcpserver, 0);
  ovra_query none = nullptr;
  ovra_answer *ans;
  EXPECT_EQ(ESRCH, r.take(&none, &ans));
}

}  // namespace
