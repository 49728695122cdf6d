// test_timeouts.cpp - the library's clock, deadline arithmetic, the timeouts
// pass with and without acting, and the TCP connection's states.
#include "loopbed.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

using namespace loopbed;

namespace {

constexpr int QUIET_CHECKED = ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";
const char TWO_SERVERS[] = "nameserver 127.0.0.9\nnameserver 127.0.0.10\n";

timeval tv(long sec, long usec) { return timeval{sec, usec}; }

bool same(const timeval &a, const timeval &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

::testing::AssertionResult is_tv(const timeval *got, long sec, long usec) {
  if (!got) return ::testing::AssertionFailure() << "no timeout set";
  if (got->tv_sec == sec && got->tv_usec == usec) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timeout " << got->tv_sec << "." << got->tv_usec
                                       << ", wanted " << sec << "." << usec;
}

// Hand-made queue states: a query waiting for TCP needs no network at all,
// and moving it to udpw makes a query that was "sent" by UDP.
ovra_query tcp_query(Resolver &r, const char *owner = "host.example") {
  return r.submit(owner, ovra_qflag_tcp);
}

void wait_on(ovra_query qu, timeval start, int ms) {
  qu->timeout_start = start;
  qu->timeout_ms = ms;
}

void move_to_udpw(Resolver &r, ovra_query qu, timeval start, int retries = 1) {
  ovra__wait_unlink(r, qu);
  qu->state = query_tosend;
  qu->flags &= ~ovra_qflag_tcp;
  qu->udpsent = 1;
  qu->retries = retries;
  wait_on(qu, start, UDPRETRYMS);
  ovra__wait_link(r, qu);
}

ovra_status status_of(Resolver &r, ovra_query qu) {
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, r.take(&qu, &ans)) << "query not finished";
  if (!ans) return -1;
  ovra_status st = ans->status;
  free(ans);
  return st;
}

// A connected pair of stream sockets standing in for the TCP connection.
struct FakeConnection {
  int ours = -1, peer = -1;
  explicit FakeConnection(ovra_state ads, int state = server_ok) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ours = sv[0];
    peer = sv[1];
    EXPECT_EQ(0, ovra__set_nonblocking(ads, ours));
    ads->tcpsocket = ours;
    ads->tcpstate = state;
  }
  ~FakeConnection() {
    if (peer >= 0) close(peer);
  }
};

// ---------------------------------------------------------------------------
// Clock and arithmetic.

TEST(Timevaladd, CarriesIntoSeconds) {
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
  for (const Case &c : cases) {
    timeval t = c.start;
    ovra__timevaladd(&t, c.ms);
    EXPECT_TRUE(same(t, c.want)) << c.start.tv_sec << "." << c.start.tv_usec << " + " << c.ms
                                 << " ms gave " << t.tv_sec << "." << t.tv_usec;
  }
}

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
    long long us = got.tv_sec * 1000000LL + got.tv_usec;
    EXPECT_GE(us, before.tv_sec * 1000000LL + before.tv_nsec / 1000) << "flags " << c.flags;
    EXPECT_LE(us, after.tv_sec * 1000000LL + after.tv_nsec / 1000) << "flags " << c.flags;
  }
}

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
    timeval buf = tv(-1, -1), mine = c.mine, *tvp = c.given ? &mine : nullptr;
    ovra_next_timeout(r, &tvp, &buf, now);
    EXPECT_EQ(tvp, c.given ? &mine : &buf) << c.what;
    EXPECT_TRUE(is_tv(tvp, c.sec, c.usec)) << c.what;
  }
}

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

TEST(NextTimeout, IdleConnectionDeadlineIsSetOnceAndKept) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1000, 0));
  EXPECT_TRUE(same(r->tcptimeout, tv(1030, 0)));
  EXPECT_TRUE(is_tv(tvp, 30, 0));
  // Later passes count down to the same deadline.
  tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1010, 0));
  EXPECT_TRUE(same(r->tcptimeout, tv(1030, 0)));
  EXPECT_TRUE(is_tv(tvp, 20, 0));
}

TEST(NextTimeout, NoIdleDeadlineWhileQueriesWaitOnTheConnection) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  ovra_query qu = tcp_query(r);
  wait_on(qu, tv(1000, 0), TCPWAITMS);
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1001, 0));
  EXPECT_EQ(r->tcptimeout.tv_sec, 0);
  EXPECT_TRUE(is_tv(tvp, 29, 0));
}

// ---------------------------------------------------------------------------
// The acting pass.

TEST(ProcessTimeouts, ExpiredQueriesEndWithTimeout) {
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

  timeval now = tv(1020, 1);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(status_of(r, first), ovra_st_timeout);
  EXPECT_EQ(status_of(r, last), ovra_st_timeout);
  EXPECT_EQ(status_of(r, on_tcp), ovra_st_timeout);
  EXPECT_EQ(r->udpw.head, waiting);
  EXPECT_EQ(r->udpw.tail, waiting);
  EXPECT_EQ(r->tcpw.head, nullptr);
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
  EXPECT_EQ(qu->retries, 2);
  EXPECT_EQ(qu->udpnextserver, 0);
  EXPECT_EQ(qu->udpsent, 3ul);
  EXPECT_TRUE(same(qu->timeout_start, now));
}

// ---------------------------------------------------------------------------
// The TCP connection.

// Drives the connection the way an event loop does until the query ends:
// acting passes, and the connect check whenever the socket is writable.
void drive_until_finished(Resolver &r, ovra_query qu) {
  for (int round = 0; round < 20 && qu->state != query_done; round++) {
    timeval now;
    gettimeofday(&now, nullptr);
    ovra_processtimeouts(r, &now);
    if (r->tcpstate != server_connecting) continue;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(r->tcpsocket, &w);
    ASSERT_EQ(1, select(r->tcpsocket + 1, nullptr, &w, nullptr, nullptr));
    EXPECT_EQ(0, ovra_processwriteable(r, r->tcpsocket, &now));
  }
}

TEST(TcpConnect, RefusedByEveryNameserverFailsAfterOneTryMore) {
  REQUIRE_PRIVATE_NET();
  struct Case {
    const char *config;
    std::vector<const char *> refused_by;
  } cases[] = {
      {ONE_SERVER, {"127.0.0.9", "127.0.0.9"}},
      {TWO_SERVERS, {"127.0.0.9", "127.0.0.10", "127.0.0.9"}},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, c.config);
    ovra_query qu = tcp_query(r);
    drive_until_finished(r, qu);
    EXPECT_EQ(status_of(r, qu), ovra_st_allservfail) << c.config;
    std::string want;
    for (const char *ns : c.refused_by)
      want += std::string("ovra warning: TCP connection failed: connect/read: Connection refused (NS=") + ns + ")\n";
    EXPECT_EQ(r.log.text, want);
    EXPECT_EQ(r->tcpstate, server_disconnected);
  }
}

// A listening socket on 127.0.0.9:53 in the private network.
struct Listener {
  int fd = -1;
  Listener() {
    ovra_sockaddr sa = inet("127.0.0.9", 53);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(0, bind(fd, &sa.sa, sizeof sa.inet)) << strerror(errno);
    EXPECT_EQ(0, listen(fd, 4));
  }
  ~Listener() { close(fd); }
};

TEST(TcpConnect, QueriesAreFramedOnceTheConnectionIsUp) {
  REQUIRE_PRIVATE_NET();
  Listener server;
  Resolver r(QUIET_CHECKED | ovra_iflag_debug, ONE_SERVER);
  ovra_query first = tcp_query(r, "first.example");
  ovra_query second = tcp_query(r, "second.example");
  timeval now = tv(1000, 0);
  ovra_processtimeouts(r, &now);
  if (r->tcpstate == server_connecting) {
    EXPECT_TRUE(same(r->tcptimeout, tv(1014, 0)));
    fd_set w;
    FD_ZERO(&w);
    FD_SET(r->tcpsocket, &w);
    ASSERT_EQ(1, select(r->tcpsocket + 1, nullptr, &w, nullptr, nullptr));
    EXPECT_EQ(0, ovra_processwriteable(r, r->tcpsocket, &now));
  }
  ASSERT_EQ(r->tcpstate, server_ok);
  EXPECT_TRUE(r.log.has("ovra debug: TCP connected (NS=127.0.0.9)\n")) << r.log.text;

  Bytes want = framed(datagram_of(first)), second_frame = framed(datagram_of(second));
  want.insert(want.end(), second_frame.begin(), second_frame.end());
  EXPECT_EQ(Bytes(r->tcpsend.buf, r->tcpsend.buf + r->tcpsend.used), want);

  // Written out by the writable processing; a later query goes straight on.
  int conn = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(0, ovra_processwriteable(r, r->tcpsocket, &now));
  EXPECT_EQ(r->tcpsend.used, 0);
  ovra_query third = tcp_query(r, "third.example");
  EXPECT_EQ(Bytes(r->tcpsend.buf, r->tcpsend.buf + r->tcpsend.used), framed(datagram_of(third)));
  EXPECT_EQ(0, ovra_processwriteable(r, r->tcpsocket, &now));
  Bytes third_frame = framed(datagram_of(third));
  want.insert(want.end(), third_frame.begin(), third_frame.end());
  Bytes got(want.size());
  EXPECT_EQ((ssize_t)got.size(), recv(conn, got.data(), got.size(), MSG_WAITALL));
  EXPECT_EQ(got, want);
  close(conn);
}

TEST(NextTimeout, ConnectDeadlineCountsDownThenIsDue) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query qu = tcp_query(r);
  wait_on(qu, tv(1000, 0), TCPWAITMS);
  FakeConnection conn(r, server_connecting);
  r->tcptimeout = tv(1014, 0);
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1004, 500000));
  EXPECT_TRUE(is_tv(tvp, 9, 500000));
  tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1014, 1));
  EXPECT_TRUE(is_tv(tvp, 0, 0));
  EXPECT_EQ(r->tcpstate, server_connecting) << "without acting nothing breaks";
}

TEST(TcpConnect, ConnectDeadlineBreaksAndTheNextNameserverIsTriedAtOnce) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, TWO_SERVERS);
  ovra_query qu = tcp_query(r);
  wait_on(qu, tv(1000, 0), TCPWAITMS);
  FakeConnection conn(r, server_connecting);
  r->tcptimeout = tv(1014, 0);
  timeval now = tv(1014, 1);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(r.log.text,
            "ovra warning: TCP connection failed: unable to make connection: timed out (NS=127.0.0.9)\n");
  EXPECT_EQ(qu->retries, 1);
  EXPECT_EQ(r->tcpserver, 1);
  EXPECT_EQ(r->tcpstate, server_connecting) << "a new attempt in the same pass";
  EXPECT_TRUE(same(r->tcptimeout, tv(1028, 1)));
  char byte;
  EXPECT_EQ(0, read(conn.peer, &byte, 1)) << "the old socket was closed";
}

TEST(TcpConnect, BreakOfAConnectionWarnsAndMovesOn) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  tcp_query(r);
  FakeConnection conn(r);
  ovra__tcp_broken(r, "read", "closed");
  EXPECT_EQ(r->tcpstate, server_broken);
  EXPECT_EQ(r->tcpserver, 0) << "one nameserver: the next is the same";
  EXPECT_TRUE(r.log.has("ovra warning: TCP connection failed: read: closed (NS=127.0.0.9)\n"));
  // Without a description the break is silent.
  r->tcpstate = server_disconnected;
  FakeConnection again(r);
  size_t before = r.log.text.size();
  ovra__tcp_broken(r, nullptr, nullptr);
  EXPECT_EQ(r.log.text.size(), before);
}

TEST(TcpConnect, IdleConnectionClosesAtItsDeadline) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  r->tcptimeout = tv(1030, 0);
  timeval now = tv(1030, 0);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(r->tcpstate, server_ok) << "not yet: the deadline itself has not passed";
  now = tv(1030, 1);
  ovra_processtimeouts(r, &now);
  EXPECT_EQ(r->tcpstate, server_disconnected);
  EXPECT_EQ(r->tcpsocket, -1);
  EXPECT_TRUE(same(r->tcptimeout, tv(1030, 0))) << "the deadline keeps its value";
  char byte;
  EXPECT_EQ(0, read(conn.peer, &byte, 1)) << "the peer sees the close";
}

TEST(TcpConnect, NoDescriptorLeftFailsTheWaitingQueriesAndEndsThePass) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query qu = tcp_query(r);
  // No descriptor is left below the limit: the lookup of the protocol
  // number (which reads a file) or the socket fails, before any connect.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = (rlim_t)lowest;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  timeval now = tv(1000, 0);
  ovra_processtimeouts(r, &now);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(r.log.text == "ovra: unable to find protocol no. for TCP !\n" ||
              r.log.text == "ovra: cannot create TCP socket: Too many open files\n")
      << "one attempt, one diagnostic: " << r.log.text;
  EXPECT_EQ(status_of(r, qu), ovra_st_systemfail);
  EXPECT_EQ(r->tcpstate, server_disconnected);
}

TEST(TcpSendQuery, NothingUntilConnected) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  tcp_query(r);
  EXPECT_EQ(r->tcpsend.used, 0);
}

// ---------------------------------------------------------------------------
// System failure.

TEST(SystemFailure, FailsEveryWaitingQueryAndDropsTheConnection) {
  Resolver r(QUIET_CHECKED, TWO_SERVERS);
  ovra_query on_udp = tcp_query(r, "udp.example");
  move_to_udpw(r, on_udp, tv(1000, 0));
  ovra_query on_tcp = tcp_query(r, "tcp.example");
  FakeConnection conn(r, server_connecting);
  ovra_systemfailure(r);
  EXPECT_EQ(status_of(r, on_udp), ovra_st_systemfail);
  EXPECT_EQ(status_of(r, on_tcp), ovra_st_systemfail);
  EXPECT_EQ(r->tcpstate, server_broken);
  EXPECT_EQ(r->tcpsocket, -1);
  EXPECT_EQ(r->tcpserver, 1);
  EXPECT_EQ(r.log.text, "") << "no message and no try counted";
}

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
