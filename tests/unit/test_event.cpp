// test_event.cpp - descriptor processing (UDP datagrams, the TCP stream, the
// connect check and the send drain), the interest list, the select pair,
// and the check and wait calls.
#include "loopbed.h"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <functional>

using namespace loopbed;

namespace {

constexpr int QUIET_CHECKED = ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";

timeval now_tv() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

ovra_answer *answer_of(Resolver &r, ovra_query qu) {
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, r.take(&qu, &ans));
  return ans;
}

// ---------------------------------------------------------------------------
// The interest list.

TEST(Pollfds, OneEntryPerUdpSocketThenTheConnection) {
  // The config decides how many UDP sockets exist, one per address family given, and tcpstate the
  // connection's state; events lists the expected entries in order, UDP sockets first and the TCP
  // connection last.
  struct Case {
    const char *what;
    const char *config;
    int tcpstate;
    bool pending_send;
    std::vector<short> events;
  } cases[] = {
      {"one family, no connection", ONE_SERVER, server_disconnected, false, {POLLIN}},
      {"two families", "nameserver 127.0.0.9\nnameserver ::1\n", server_disconnected, false,
       {POLLIN, POLLIN}},
      {"broken connection", ONE_SERVER, server_broken, false, {POLLIN}},
      {"connecting", ONE_SERVER, server_connecting, false, {POLLIN, POLLOUT}},
      {"connected, nothing to send", ONE_SERVER, server_ok, false, {POLLIN, POLLIN | POLLPRI}},
      {"connected with bytes to send", "nameserver ::1\nnameserver 127.0.0.9\n", server_ok, true,
       {POLLIN, POLLIN, POLLIN | POLLPRI | POLLOUT}},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, c.config);
    // The second UDP descriptor is read only when two families are configured; with one, the loop
    // below never reaches index 1 as a UDP entry.
    int fds[2] = {r->udpsockets[0].fd, r->nudpsockets > 1 ? r->udpsockets[1].fd : -1};
    FakeConnection *conn = nullptr;
    // Connecting and connected states need a real socket pair, which FakeConnection supplies; for
    // disconnected and broken only the state value is set, and no TCP entry is expected for them.
    if (c.tcpstate == server_connecting || c.tcpstate == server_ok) conn = new FakeConnection(r, c.tcpstate);
    else r->tcpstate = c.tcpstate;
    // A TCP query submitted while the connection is up leaves framed bytes waiting to be sent,
    // which is what adds POLLOUT to the last entry.
    if (c.pending_send) r.submit("host.example", ovra_qflag_tcp);

    struct pollfd pfd[MAX_POLLFDS];
    // The byte pattern makes any field the call does not write stand out, so revents coming back
    // as 0 shows that the call clears it.
    memset(pfd, 0x55, sizeof pfd);
    int n = ovra__pollfds(r, pfd);
    ASSERT_EQ(n, (int)c.events.size()) << c.what;
    for (int i = 0; i < n; i++) {
      // Entries below nudpsockets are the UDP sockets in order, and the next is the TCP socket;
      // for "connected with bytes to send", nudpsockets is 2, so entry 2 must be tcpsocket.
      int want_fd = i < r->nudpsockets ? fds[i] : r->tcpsocket;
      EXPECT_EQ(pfd[i].fd, want_fd) << c.what << " entry " << i;
      EXPECT_EQ(pfd[i].events, c.events[(size_t)i]) << c.what << " entry " << i;
      EXPECT_EQ(pfd[i].revents, 0) << c.what << " entry " << i;
    }
    delete conn;
  }
}

// ---------------------------------------------------------------------------
// UDP datagrams.

TEST(ProcessReadable, UdpRepliesOnlyFromTheNameserversAddressAndPort) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  UdpPeer server("127.0.0.9", 53), other_port("127.0.0.9", 5353), other_addr("127.0.0.8", 53);
  ovra_query qu = r.submit("host.example");
  ovra_sockaddr client;
  // client is the resolver's UDP source address; all three peers send their replies back to it.
  Bytes query = server.receive(&client);
  ASSERT_EQ(query, datagram_of(qu));
  Bytes reply = a_reply(query, {"192.0.2.1"});

  // Both impostors send the very reply first; all three wait on the socket.
  other_port.send(reply, client);
  other_addr.send(reply, client);
  server.send(reply, client);
  timeval now = now_tv();
  // A single readable call handles all three waiting datagrams: both impostors are logged and
  // dropped, and the genuine reply, though it comes last, finishes the query.
  EXPECT_EQ(0, ovra_processreadable(r, r->udpsockets[0].fd, &now));

  EXPECT_EQ(r.log.count("ovra warning: datagram received from unknown nameserver "), 2u) << r.log.text;
  EXPECT_TRUE(r.log.has("ovra warning: datagram received from unknown nameserver 127.0.0.9\n")) << r.log.text;
  EXPECT_TRUE(r.log.has("ovra warning: datagram received from unknown nameserver 127.0.0.8\n")) << r.log.text;
  ovra_answer *ans = answer_of(r, qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, ovra_st_ok);
  ASSERT_EQ(ans->nrrs, 1);
  EXPECT_EQ(dotted(ans->rrs.inaddr[0]), "192.0.2.1");
  free(ans);
}

TEST(ProcessReadable, DescriptorsThatAreNotOursAreIgnored) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  timeval now = now_tv();
  // The socket pair is neither a UDP socket nor the TCP socket, so none of the three process calls
  // reads it, and nothing is logged.
  EXPECT_EQ(0, ovra_processreadable(r, sv[0], &now));
  char c;
  EXPECT_EQ(1, read(sv[0], &c, 1)) << "the datagram was left alone";
  EXPECT_EQ(0, ovra_processwriteable(r, sv[0], &now));
  EXPECT_EQ(0, ovra_processexceptional(r, sv[0], &now));
  EXPECT_EQ(r.log.text, "");
  close(sv[0]);
  close(sv[1]);
}

// ---------------------------------------------------------------------------
// The TCP stream.

// Two queries wait on the connection; their framed replies arrive in the
// pieces a case gives, each piece followed by one readable processing.
TEST(ProcessReadable, TcpStreamIsReassembledWhateverTheSegments) {
  struct Case {
    const char *what;
    // Cut points in the concatenation of the two framed replies, and how
    // many queries must be finished after each piece.
    std::vector<size_t> cuts;
    std::vector<int> finished;
  } cases[] = {
      {"both messages in one segment", {}, {2}},
      {"one message per segment", {SIZE_MAX /* after the first frame */}, {1, 2}},
      {"length prefix split", {1}, {0, 2}},
      {"message split inside", {10, SIZE_MAX - 1 /* first frame less one byte */}, {0, 0, 2}},
      {"second prefix split", {SIZE_MAX - 2 /* first frame plus one */}, {1, 2}},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, ONE_SERVER);
    FakeConnection conn(r);
    ovra_query q1 = r.submit("one.example", ovra_qflag_tcp);
    ovra_query q2 = r.submit("two.example", ovra_qflag_tcp);
    Bytes f1 = framed(a_reply(datagram_of(q1), {"192.0.2.1"}));
    Bytes f2 = framed(a_reply(datagram_of(q2), {"192.0.2.2", "192.0.2.3"}));
    Bytes stream = f1;
    stream.insert(stream.end(), f2.begin(), f2.end());

    std::vector<size_t> cuts;
    // The sentinels are turned into real offsets once the frame sizes are known: SIZE_MAX is the
    // end of the first frame, SIZE_MAX - 1 one byte short of it, and SIZE_MAX - 2 one byte past
    // it. With a 50-byte first frame, {10, SIZE_MAX - 1} becomes {10, 49}, and the final cut
    // appended below completes both frames in the last piece, hence {0, 0, 2}.
    for (size_t cut : c.cuts) {
      if (cut == SIZE_MAX) cut = f1.size();
      else if (cut == SIZE_MAX - 1) cut = f1.size() - 1;
      else if (cut == SIZE_MAX - 2) cut = f1.size() + 1;
      cuts.push_back(cut);
    }
    // The final cut is always the end of the stream, so finished needs one entry more than cuts
    // has.
    cuts.push_back(stream.size());
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
      conn.send(Bytes(stream.begin() + (long)from, stream.begin() + (long)cuts[i]));
      from = cuts[i];
      timeval now = now_tv();
      EXPECT_EQ(0, ovra_processreadable(r, conn.ours, &now)) << c.what;
      int done = 0;
      // The output list holds the queries that are finished but not yet taken, so its length
      // counts the replies assembled so far.
      for (ovra_query q = r->output.head; q; q = q->next) done++;
      EXPECT_EQ(done, c.finished[i]) << c.what << ", after piece " << i;
      EXPECT_EQ(r->tcprecv_skip, 0) << c.what;
    }
    ovra_answer *a1 = answer_of(r, q1), *a2 = answer_of(r, q2);
    ASSERT_TRUE(a1 && a2) << c.what;
    EXPECT_EQ(a1->nrrs, 1) << c.what;
    EXPECT_EQ(a2->nrrs, 2) << c.what;
    // Once both frames are parsed, nothing is left in the receive buffer, and the connection stays
    // up.
    EXPECT_EQ(r->tcprecv.used, 0) << c.what;
    EXPECT_EQ(r->tcpstate, server_ok) << c.what;
    free(a1);
    free(a2);
  }
}

// The peer closes after sending what a case gives.  Only a connection that
// has answered one of the waiting queries breaks at no cost to the others;
// anything less counts a try against them, as a refused connection does.
TEST(ProcessReadable, PeerClosingBreaksTheConnection) {
  enum class Sent { nothing, half_a_reply, reply_to_nobody, reply_to_first };
  struct Case {
    const char *what;
    Sent sent;
    int retries;  // of the query still waiting
  } cases[] = {
      {"nothing", Sent::nothing, 1},
      {"half a reply", Sent::half_a_reply, 1},
      {"a whole reply that answers no query", Sent::reply_to_nobody, 1},
      {"a reply to one of the queries", Sent::reply_to_first, 0},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, ONE_SERVER);
    FakeConnection conn(r);
    ovra_query first = r.submit("one.example", ovra_qflag_tcp);
    ovra_query second = r.submit("two.example", ovra_qflag_tcp);
    Bytes reply = a_reply(datagram_of(first), {"192.0.2.1"});
    // Bytes 0 and 1 of a DNS message are its ID, so flipping bit 0x40 of the low byte gives an ID
    // that no waiting query has.
    if (c.sent == Sent::reply_to_nobody) reply[1] ^= 0x40;  // another id
    Bytes f = framed(reply);
    // Seven bytes are the two-byte length prefix and five bytes of the message, less than its
    // 12-byte header.
    if (c.sent == Sent::half_a_reply) f.resize(7);
    if (c.sent != Sent::nothing) conn.send(f);
    // Closing the peer makes the resolver's read see end of file, which it logs as "read: closed".
    close(conn.peer);
    conn.peer = -1;
    timeval now = now_tv();
    EXPECT_EQ(0, ovra_processreadable(r, conn.ours, &now)) << c.what;
    EXPECT_TRUE(r.log.has("ovra warning: TCP connection failed: read: closed (NS=127.0.0.9)\n"))
        << c.what << ": " << r.log.text;
    EXPECT_EQ(r->tcpstate, server_broken) << c.what;
    EXPECT_EQ(r->tcpsocket, -1) << c.what;
    EXPECT_EQ(r->tcprecv.used, 0) << c.what;
    EXPECT_FALSE(r->tcpanswered) << c.what << ": the next connection starts afresh";
    EXPECT_EQ(r->tcpw.tail, second) << c.what << ": the query waits for the next connection";
    EXPECT_EQ(second->retries, c.retries) << c.what;
    if (c.sent == Sent::reply_to_first) {
      ovra_answer *a = answer_of(r, first);
      ASSERT_TRUE(a) << c.what;
      EXPECT_EQ(a->status, ovra_st_ok) << c.what;
      free(a);
    }
  }
}

// ---------------------------------------------------------------------------
// Connect completion and the send drain.

TEST(ProcessWriteable, ConnectCheckWaitsUntilWritable) {
  Resolver r(QUIET_CHECKED | ovra_iflag_debug, ONE_SERVER);
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  FakeConnection conn(r, server_connecting);
  // fill makes the socket unwritable, so the first writeable call must leave the state connecting
  // and send nothing; drain(filled) then lets the connect check succeed. The query was submitted
  // before the connection existed, and it is framed into the send buffer once the connection comes
  // up.
  size_t filled = conn.fill();
  timeval now = now_tv();
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  EXPECT_EQ(r->tcpstate, server_connecting) << "not writable yet";
  EXPECT_EQ(r->tcpsend.used, 0);

  conn.drain(filled);
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  EXPECT_EQ(r->tcpstate, server_ok);
  EXPECT_TRUE(r.log.has("ovra debug: TCP connected (NS=127.0.0.9)\n")) << r.log.text;
  EXPECT_EQ(Bytes(r->tcpsend.buf, r->tcpsend.buf + r->tcpsend.used), framed(datagram_of(qu)));
  EXPECT_EQ(r->tcprecv.used, 0) << "the probe byte is not kept";
}

TEST(ProcessWriteable, NameserverSpeakingFirstBreaksTheConnection) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  FakeConnection conn(r, server_connecting);
  // A byte that arrives before any request has been sent is read by the connect check, and a
  // nameserver that speaks first fails the connection.
  conn.send(Bytes{0x00});
  timeval now = now_tv();
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  EXPECT_TRUE(r.log.has("ovra warning: TCP connection failed: connect/read: sent data before first request"
                        " (NS=127.0.0.9)\n"))
      << r.log.text;
  EXPECT_EQ(r->tcpstate, server_broken);
  EXPECT_EQ(qu->retries, 1) << "a connection that never came up counts a try";
}

TEST(ProcessWriteable, DrainWritesEverythingAndKeepsOrder) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  ovra_query q1 = r.submit("one.example", ovra_qflag_tcp);
  ovra_query q2 = r.submit("two.example", ovra_qflag_tcp);
  // want is both framed queries back to back, in the order they were submitted.
  Bytes want = framed(datagram_of(q1)), f2 = framed(datagram_of(q2));
  want.insert(want.end(), f2.begin(), f2.end());
  timeval now = now_tv();
  // Because the connection is already up, a single writeable call sends every queued byte.
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  EXPECT_EQ(r->tcpsend.used, 0);
  EXPECT_EQ(conn.receive_all(), want);
}

TEST(ProcessWriteable, DrainStopsWhenTheSocketIsFullAndGoesOnLater) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  // The socket is filled before the query is submitted, so its bytes cannot leave until drain.
  size_t filled = conn.fill();
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  timeval now = now_tv();
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  // query_length + 2 is the query plus its two-byte TCP length prefix.
  EXPECT_EQ(r->tcpsend.used, qu->query_length + 2) << "EAGAIN keeps the bytes";
  conn.drain(filled);
  EXPECT_EQ(0, ovra_processwriteable(r, conn.ours, &now));
  EXPECT_EQ(r->tcpsend.used, 0);
  EXPECT_EQ(conn.receive_all(), framed(datagram_of(qu)));
}

TEST(ProcessWriteable, WriteToAClosedPeerIsABreakNotASignal) {
  // The loop runs once with the library's own SIGPIPE guard and once with the guard turned off.
  for (int flags : {0, (int)ovra_iflag_no_sigpipe_guard}) {
    Resolver r(QUIET_CHECKED | flags, ONE_SERVER);
    FakeConnection conn(r);
    r.submit("host.example", ovra_qflag_tcp);
    close(conn.peer);
    conn.peer = -1;
    // Without the guard the caller must ignore SIGPIPE itself.
    struct sigaction ignore {}, saved;
    ignore.sa_handler = SIG_IGN;
    // The ignore disposition is set only when the guard is off, and the saved one is restored
    // right after the call so that later tests see the original handler. Either way the write
    // fails with EPIPE, is logged as "Broken pipe" and breaks the connection.
    if (flags) sigaction(SIGPIPE, &ignore, &saved);
    timeval now = now_tv();
    EXPECT_EQ(0, ovra_processwriteable(r, r->tcpsocket, &now));
    if (flags) sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_TRUE(r.log.has("ovra warning: TCP connection failed: write: Broken pipe (NS=127.0.0.9)\n"))
        << r.log.text;
    EXPECT_EQ(r->tcpstate, server_broken);
  }
}

TEST(ProcessExceptional, BreaksAConnectionInProgressOrUp) {
  // An exceptional condition breaks the connection whether it is still connecting or already up.
  for (int state : {server_connecting, server_ok}) {
    Resolver r(QUIET_CHECKED, ONE_SERVER);
    FakeConnection conn(r, state);
    timeval now = now_tv();
    EXPECT_EQ(0, ovra_processexceptional(r, conn.ours, &now));
    EXPECT_TRUE(r.log.has("ovra warning: TCP connection failed: poll/select: exceptional condition detected"
                          " (NS=127.0.0.9)\n"))
        << r.log.text;
    EXPECT_EQ(r->tcpstate, server_broken);
  }
}

// ---------------------------------------------------------------------------
// The select pair.

struct Sets {
  // maxfd is what the caller passes in; the select pair may only raise it.
  int maxfd = 0;
  fd_set r, w, e;
  // An fd_set's contents are undefined until FD_ZERO, and the tests compare individual bits.
  Sets() {
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
  }
};

TEST(BeforeSelect, FillsTheSetsAndRaisesTheMaximum) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);
  r.submit("host.example", ovra_qflag_tcp);  // bytes to send: POLLOUT too
  const int udp = r->udpsockets[0].fd, tcp = r->tcpsocket;
  struct Case {
    int maxfd_in, maxfd_out;
  } cases[] = {{0, std::max(udp, tcp) + 1}, {1000, 1000}};
  for (const Case &c : cases) {
    Sets s;
    s.maxfd = c.maxfd_in;
    ovra_beforeselect(r, &s.maxfd, &s.r, &s.w, &s.e, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.maxfd, c.maxfd_out);
    EXPECT_TRUE(FD_ISSET(udp, &s.r));
    EXPECT_FALSE(FD_ISSET(udp, &s.w) || FD_ISSET(udp, &s.e));
    // The TCP socket goes into all three sets: read for replies, write for the pending query, and
    // exceptions for errors.
    EXPECT_TRUE(FD_ISSET(tcp, &s.r) && FD_ISSET(tcp, &s.w) && FD_ISSET(tcp, &s.e));
  }
}

TEST(BeforeSelect, TimeoutIsLoweredButAZeroOneRunsNoPass) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r);  // idle: a pass would set its idle deadline
  // A fixed now of 1000 seconds makes the deadline exact: 1000 plus the 30-second idle timeout is
  // 1030.
  timeval now = {1000, 0};
  {
    Sets s;
    // A zero timeout asks only for a poll: the sets are still filled, but no timeout pass runs, so
    // the idle deadline stays unset.
    timeval zero = {0, 0}, *tvp = &zero, buf;
    ovra_beforeselect(r, &s.maxfd, &s.r, &s.w, &s.e, &tvp, &buf, &now);
    EXPECT_EQ(r->tcptimeout.tv_sec, 0) << "no pass with a zero timeout";
    EXPECT_TRUE(FD_ISSET(r->udpsockets[0].fd, &s.r)) << "the sets are still filled";
    EXPECT_GT(s.maxfd, 0);
  }
  {
    Sets s;
    // With no timeout given, the call points tvp at buf and writes the idle timeout into it, and
    // the pass sets the deadline.
    timeval *tvp = nullptr, buf;
    ovra_beforeselect(r, &s.maxfd, &s.r, &s.w, &s.e, &tvp, &buf, &now);
    EXPECT_EQ(tvp, &buf);
    EXPECT_EQ(tvp->tv_sec, 30);
    EXPECT_EQ(r->tcptimeout.tv_sec, 1030);
  }
}

TEST(AfterSelect, OnlyTheCallersSetsAndMaximumDecide) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  UdpPeer server("127.0.0.9", 53);
  ovra_query qu = r.submit("host.example");
  ovra_sockaddr client;
  Bytes query = server.receive(&client);
  server.send(a_reply(query, {"192.0.2.1"}), client);
  const int udp = r->udpsockets[0].fd;

  Sets s;
  FD_SET(udp, &s.r);
  // With maxfd equal to the UDP descriptor, its set bit is not below the maximum and is ignored.
  ovra_afterselect(r, udp, &s.r, &s.w, &s.e, nullptr);
  EXPECT_EQ(r->output.head, nullptr) << "a descriptor not below maxfd is ignored";
  FD_CLR(udp, &s.r);
  FD_SET(udp, &s.w);
  // With the descriptor only in the write set, the UDP socket is not read even though the maximum
  // now covers it.
  ovra_afterselect(r, udp + 1, &s.r, &s.w, &s.e, nullptr);
  EXPECT_EQ(r->output.head, nullptr) << "in the write set it is not read";
  FD_SET(udp, &s.r);
  // In the read set and below the maximum, the socket is read and the reply finishes the query.
  ovra_afterselect(r, udp + 1, &s.r, &s.w, &s.e, nullptr);
  ovra_answer *ans = answer_of(r, qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, ovra_st_ok);
  free(ans);
}

TEST(AfterSelect, ASetBitIsProcessedWhateverTheInterestList) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  FakeConnection conn(r, server_connecting);  // asks for POLLOUT only
  // The connect deadline lies in the future, so only the exception bit can break the connection.
  r->tcptimeout = now_tv();
  ovra__timevaladd(&r->tcptimeout, TCPCONNMS);
  Sets s;
  // Only the exception bit is set, although a connecting socket's interest entry asks for POLLOUT
  // alone; the bit still decides.
  FD_SET(conn.ours, &s.e);
  ovra_afterselect(r, conn.ours + 1, &s.r, &s.w, &s.e, nullptr);
  EXPECT_TRUE(r.log.has("poll/select: exceptional condition detected")) << r.log.text;
  EXPECT_EQ(r->tcpstate, server_broken);
}

// ---------------------------------------------------------------------------
// Collecting answers: check and wait.

TEST(Check, NothingOutstandingPendingOrFinished) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query none = nullptr;
  ovra_answer *ans = nullptr;
  void *ctx = nullptr;
  // With no query at all, a check for any query returns ESRCH.
  EXPECT_EQ(ESRCH, ovra_check(r, &none, &ans, &ctx));

  int mine_ctx = 0, other_ctx = 0;
  ovra_query mine = r.submit("mine.example", ovra_qflag_tcp, &mine_ctx);
  // With one query outstanding and none finished, the check returns EAGAIN.
  EXPECT_EQ(EAGAIN, ovra_check(r, &none, &ans, &ctx));
  // A query that fails at once (an empty name) is finished.
  ovra_query other = r.submit("", 0, &other_ctx);
  ovra_query asked = mine;
  // Naming a query makes the check look at that query alone, so the finished one is not handed
  // over, and asked is left as it was.
  EXPECT_EQ(EAGAIN, ovra_check(r, &asked, &ans, &ctx)) << "mine is not finished, other is";
  EXPECT_EQ(asked, mine);

  // A null query asks for any finished one: the check hands over other, and sets both the query
  // and its context.
  EXPECT_EQ(0, ovra_check(r, &none, &ans, &ctx));
  EXPECT_EQ(none, other);
  EXPECT_EQ(ctx, &other_ctx);
  EXPECT_EQ(ans->status, ovra_st_querydomaininvalid);
  free(ans);
  // Once other has been taken, mine is still pending; the context pointer may be null.
  EXPECT_EQ(EAGAIN, ovra_check(r, &asked, &ans, nullptr));
}

TEST(Check, WithoutAutoprocessOnlyHandsOver) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  UdpPeer server("127.0.0.9", 53);
  ovra_query qu = r.submit("host.example");
  ovra_sockaddr client;
  Bytes query = server.receive(&client);
  server.send(a_reply(query, {"192.0.2.1"}), client);
  ovra_answer *ans = nullptr;
  // The reply is waiting on the socket, but nobody reads it.
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(r->udpsockets[0].fd, &rd);
  timeval zero = {0, 0};
  // A select with a zero timeout proves that the reply is readable before check is called.
  ASSERT_EQ(1, select(r->udpsockets[0].fd + 1, &rd, nullptr, nullptr, &zero));
  EXPECT_EQ(EAGAIN, ovra_check(r, &qu, &ans, nullptr));
  // With processing allowed the same call reads it.
  r->initflags &= ~ovra_iflag_no_autoprocess;
  EXPECT_EQ(0, ovra_check(r, &qu, &ans, nullptr));
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, ovra_st_ok);
  free(ans);
}

TEST(Wait, FinishedQueryNeedsNoWaitAndNothingOutstandingIsEsrch) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query none = nullptr;
  ovra_answer *ans = nullptr;
  // As with check, a wait with nothing outstanding returns ESRCH instead of blocking.
  EXPECT_EQ(ESRCH, ovra_wait(r, &none, &ans, nullptr));
  int ctx_value;
  ovra_query bad = r.submit("", 0, &ctx_value);
  ovra_query asked = bad;
  void *ctx = nullptr;
  // A query that is already finished is handed over at once, with no wait.
  EXPECT_EQ(0, ovra_wait(r, &asked, &ans, &ctx));
  EXPECT_EQ(asked, bad);
  EXPECT_EQ(ctx, &ctx_value);
  EXPECT_EQ(ans->status, ovra_st_querydomaininvalid);
  free(ans);
  // After the only query has been taken, nothing is outstanding again.
  EXPECT_EQ(ESRCH, ovra_wait(r, &none, &ans, nullptr));
}

// The wait with a nameserver that answers from a signal handler: an
// interval timer interrupts the wait's select; the handler sends the reply
// from its second interruption on, so an interruption always comes first.
struct Interrupter {
  // The handler can reach this state only through statics, so each test case's peer, reply and
  // destination are stored here.
  static inline int fd = -1;
  static inline const Bytes *reply = nullptr;
  static inline const ovra_sockaddr *to = nullptr;
  // Both the handler and the test read the counter, so it is volatile sig_atomic_t.
  static inline volatile sig_atomic_t ticks = 0;
  struct sigaction saved;
  static void on_alarm(int) {
    ticks = ticks + 1;
    // From the second tick on the handler sends the reply, so the first tick only interrupts the
    // select.
    if (ticks >= 2 && reply) sendto(fd, reply->data(), reply->size(), 0, &to->sa, salen(*to));
  }
  Interrupter(int server_fd, const Bytes &r, const ovra_sockaddr &dest) {
    fd = server_fd;
    reply = &r;
    to = &dest;
    ticks = 0;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: select is interrupted
    sigaction(SIGALRM, &sa, &saved);
    // The timer first expires after 20 ms and then repeats every 20 ms until it is turned off.
    itimerval it = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  // The timer is stopped before the old handler is restored, so no SIGALRM arrives under the
  // restored disposition; reply is cleared so that a late tick sends nothing.
  ~Interrupter() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    reply = nullptr;
  }
};

TEST(Wait, InterruptedSelectEndsTheWaitOnlyWhenAsked) {
  REQUIRE_PRIVATE_NET();
  // With return_eintr, the first interruption ends the wait with EINTR and leaves asked unchanged;
  // without it, the wait goes on across interruptions until the reply sent from the second tick
  // arrives.
  for (int flags : {(int)ovra_iflag_return_eintr, 0}) {
    Resolver r(QUIET_CHECKED | flags, ONE_SERVER);
    UdpPeer server("127.0.0.9", 53);
    ovra_query qu = r.submit("host.example");
    ovra_sockaddr client;
    Bytes reply = a_reply(server.receive(&client), {"192.0.2.1"});
    ovra_answer *ans = nullptr;
    ovra_query asked = qu;
    Interrupter alarm(server.fd, reply, client);
    int result = ovra_wait(r, &asked, &ans, nullptr);
    if (flags) {
      EXPECT_EQ(result, EINTR);
      EXPECT_EQ(asked, qu);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_GE(Interrupter::ticks, 2);
      ASSERT_TRUE(ans);
      EXPECT_EQ(ans->status, ovra_st_ok);
      free(ans);
    }
  }
}

}  // namespace
