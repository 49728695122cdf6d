// test_tcp.cpp - the TCP connection: its deadlines in the timeouts pass,
// connecting, framing the waiting queries, breaking and moving on to the
// next nameserver, the idle close.
#include "loopbed.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>

using namespace loopbed;

namespace {

// Init flags shared by every resolver in this file. ovra_iflag_debug is added where a test checks
// debug lines.
constexpr int QUIET_CHECKED = ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";
// Loopback addresses used as nameservers. Nothing listens on them unless a test starts a Listener,
// so connects there are refused.
const char TWO_SERVERS[] = "nameserver 127.0.0.9\nnameserver 127.0.0.10\n";

// ---------------------------------------------------------------------------
// Deadlines: the pass without acting only lowers the caller's timeout.

TEST(TcpDeadlines, IdleConnectionDeadlineIsSetOnceAndKept) {
  // An idle connection at 1000 gets the deadline 1030, and the caller is told to wait 30 s. At
  // 1010 the deadline stays 1030 and the wait shrinks to 20 s.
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

// With a query waiting, the idle deadline stays cleared (tv_sec 0). The timeout comes from the
// query instead: it started waiting at 1000, and at 1001 29 s remain.
TEST(TcpDeadlines, NoIdleDeadlineWhileQueriesWaitOnTheConnection) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  ovra_query qu = tcp_query(r);
  wait_on(qu, tv(1000, 0), TCPWAITMS);
  timeval buf, *tvp = nullptr;
  ovra_next_timeout(r, &tvp, &buf, tv(1001, 0));
  EXPECT_EQ(r->tcptimeout.tv_sec, 0);
  EXPECT_TRUE(is_tv(tvp, 29, 0));
}

// With a connect deadline of 1014, a pass at 1004.5 gives 9.5 s. Just past the deadline the wait
// is 0 s, but this pass acts on nothing, so the state stays connecting.
TEST(TcpDeadlines, ConnectDeadlineCountsDownThenIsDue) {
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

// ---------------------------------------------------------------------------
// Connecting, breaking, closing.

// Drives the connection the way an event loop does until the query ends:
// acting passes, and the connect check whenever the socket is writable.
void drive_until_finished(Resolver &r, ovra_query qu) {
  // The 20-round cap stops a looping failure. Each round runs a timeouts pass at real time. While
  // connecting, select blocks until the socket is writable, meaning the connect finished or
  // failed, and then the writable processing is run.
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

// Refusals log one warning per attempt, with one try more than there are nameservers: 9,9 for one
// server and 9,10,9 for two. After that the query fails with allservfail and the connection is
// left disconnected.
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
  // SO_REUSEADDR lets the port be bound again while an earlier run's socket lingers. The backlog
  // of 4 holds the resolver's one connection.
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

// Two queries wait before any connection exists. On loopback the connect may finish at once, so
// the connecting branch is optional. When it does run, the deadline is 1000 + 14 = 1014.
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

  // Before anything is written, the send buffer holds both length-framed datagrams in query order.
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
  // MSG_WAITALL reads all three frames at once, so the peer sees them back to back in query order.
  EXPECT_EQ((ssize_t)got.size(), recv(conn, got.data(), got.size(), MSG_WAITALL));
  EXPECT_EQ(got, want);
  close(conn);
}

// A pass at 1014.000001, past the 1014 deadline, breaks the attempt with a timeout warning and
// counts a retry. It moves to nameserver 1 and starts a new connect in the same pass, whose
// deadline is 1014.000001 + 14 = 1028.000001. Reading 0 bytes on the old peer shows it was closed.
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

// With one nameserver, moving on wraps back to index 0. A null description breaks the connection
// without logging anything.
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

// The idle close needs time strictly after the deadline: 1030.000000 keeps the connection, while
// 1030.000001 closes it and sets the socket to -1.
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
  // The limit is restored right after the one pass, so later steps of the test can open files
  // again.
  setrlimit(RLIMIT_NOFILE, &saved);

  // Whichever step runs out of descriptors first, the pass reports once and fails the waiting
  // query with systemfail.
  EXPECT_TRUE(r.log.text == "ovra: unable to find protocol no. for TCP !\n" ||
              r.log.text == "ovra: cannot create TCP socket: Too many open files\n")
      << "one attempt, one diagnostic: " << r.log.text;
  EXPECT_EQ(status_of(r, qu), ovra_st_systemfail);
  EXPECT_EQ(r->tcpstate, server_disconnected);
}

// A query made before any connection exists leaves the TCP send buffer empty.
TEST(TcpSendQuery, NothingUntilConnected) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  tcp_query(r);
  EXPECT_EQ(r->tcpsend.used, 0);
}

}  // namespace
