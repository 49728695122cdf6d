// test_poll.cpp - the poll integration: the array and timeout that
// ovra_beforepoll hands out, ovra_afterpoll, and the poll-driven wait.
#include "loopbed.h"

#include <climits>
#include <thread>

using namespace loopbed;

namespace {

constexpr int QUIET_CHECKED = ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";
const char TWO_FAMILIES[] = "nameserver 127.0.0.9\nnameserver ::1\n";

// A query "sent" by UDP whose resend is due `due_us` microseconds after
// `now`; made from a query waiting for TCP, so nothing is sent.
ovra_query udp_query_due(Resolver &r, timeval now, long due_us) {
  // The query is submitted with ovra_qflag_tcp so nothing goes out by UDP. It is then unlinked
  // from its wait queue before its state is rewritten and relinked below, so it ends up queued for
  // the state it now has.
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  ovra__wait_unlink(r, qu);
  qu->state = query_tosend;
  qu->flags &= ~ovra_qflag_tcp;
  qu->udpsent = 1;
  qu->retries = 1;
  qu->timeout_ms = UDPRETRYMS;
  // The resend falls due UDPRETRYMS milliseconds after timeout_start, so the start is placed at
  // now + due_us − UDPRETRYMS·1000 µs. For example, due_us = 250000 gives a deadline 250 ms after
  // now. The sum is done in 64 bits so the microsecond count cannot overflow.
  long long start = now.tv_sec * 1000000LL + now.tv_usec + due_us - UDPRETRYMS * 1000LL;
  // Splits the microsecond total back into whole seconds and leftover microseconds for a timeval.
  qu->timeout_start = timeval{(time_t)(start / 1000000), (suseconds_t)(start % 1000000)};
  ovra__wait_link(r, qu);
  return qu;
}

TEST(BeforePoll, WithoutATimeoutOnlyTheArrayAndCount) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  struct pollfd fds[4];
  int n = 4;
  // With a null timeout and a null now, only the array and the count are filled in; the single
  // configured server gives one UDP descriptor.
  EXPECT_EQ(0, ovra_beforepoll(r, fds, &n, nullptr, nullptr));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(fds[0].fd, r->udpsockets[0].fd);
  EXPECT_EQ(fds[0].events, POLLIN);
  EXPECT_EQ(fds[0].revents, 0);
}

TEST(BeforePoll, TimeoutIsLoweredToTheNearestDeadlineInWholeMilliseconds) {
  const timeval now = {1000, 0};
  struct Case {
    const char *what;
    long due_us;  // the library's deadline from now; -1 for none
    // timeout_in is what the caller passes in; timeout_out is the value expected after the call. A
    // deadline of 1234500 µs is 1234.5 ms, which rounds up to 1235. The cap 2147482647 is INT_MAX
    // − 1000.
    int timeout_in, timeout_out;
  } cases[] = {
      {"no deadline, no limit", -1, -1, -1},
      {"no deadline keeps the caller's", -1, 1500, 1500},
      {"a nearer deadline rounds up", 1234500, 1500, 1235},
      {"a deadline creates a limit", 1234500, -1, 1235},
      {"whole milliseconds stay", 1000000, -1, 1000},
      {"one microsecond is a millisecond", 1, -1, 1},
      {"a nearer limit stays", 1234500, 20, 20},
      {"zero stays zero", 1234500, 0, 0},
      {"below -1 is no limit", -1, -7, -1},
      {"INT_MIN is no limit", -1, INT_MIN, -1},
      {"the largest limit carried", -1, 2147482647, 2147482647},
      {"above it is cut to it", -1, INT_MAX, 2147482647},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, ONE_SERVER);
    // A due_us of -1 leaves the resolver with no query, so no deadline exists.
    if (c.due_us >= 0) udp_query_due(r, now, c.due_us);
    struct pollfd fds[MAX_POLLFDS];
    int n = MAX_POLLFDS, timeout = c.timeout_in;
    EXPECT_EQ(0, ovra_beforepoll(r, fds, &n, &timeout, &now)) << c.what;
    EXPECT_EQ(timeout, c.timeout_out) << c.what;
    EXPECT_EQ(n, 1) << c.what;
  }
}

TEST(BeforePoll, TooLittleRoomIsErangeWithTheCountNeeded) {
  struct Case {
    const char *what;
    const char *config;
    bool connected;
    int room, result, count;
  } cases[] = {
      {"two UDP sockets and a connection in room for two", TWO_FAMILIES, true, 2, ERANGE, 3},
      {"the same in room for three", TWO_FAMILIES, true, 3, 0, 3},
      {"one UDP socket in room for one", ONE_SERVER, false, 1, 0, 1},
      {"one UDP socket and a connection in room for one", ONE_SERVER, true, 1, ERANGE, 2},
      {"no room at all", ONE_SERVER, false, 0, ERANGE, 1},
  };
  for (const Case &c : cases) {
    Resolver r(QUIET_CHECKED, c.config);
    // A connection adds one descriptor to the count needed, as the table's counts show.
    FakeConnection *conn = c.connected ? new FakeConnection(r) : nullptr;
    struct pollfd fds[MAX_POLLFDS];
    // Filling with 0x55 bytes makes an unwritten fd read back as 0x55555555.
    memset(fds, 0x55, sizeof fds);
    int n = c.room, timeout = 5000;
    timeval now = {1000, 0};
    EXPECT_EQ(c.result, ovra_beforepoll(r, fds, &n, &timeout, &now)) << c.what;
    EXPECT_EQ(n, c.count) << c.what;
    // On ERANGE, n reports how many entries are needed, while the array and this timeout are left
    // untouched.
    if (c.result == ERANGE) {
      EXPECT_EQ(fds[0].fd, 0x55555555) << c.what << ": nothing is written";
      EXPECT_EQ(timeout, 5000) << c.what;
    } else {
      EXPECT_EQ(fds[0].fd, r->udpsockets[0].fd) << c.what;
    }
    delete conn;
  }
}

TEST(BeforePoll, ErangeStillLowersTheTimeout) {
  Resolver r(QUIET_CHECKED, TWO_FAMILIES);
  FakeConnection conn(r);
  timeval now = {1000, 0};
  udp_query_due(r, now, 250000);
  struct pollfd fds[2];
  int n = 2, timeout = -1;
  // Room for 2 while 3 are needed, yet the 250000 µs deadline still lowers the -1 timeout to 250
  // ms.
  EXPECT_EQ(ERANGE, ovra_beforepoll(r, fds, &n, &timeout, &now));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(timeout, 250);
}

TEST(AfterPoll, ProcessesWhatPollReportedAndIgnoresOtherDescriptors) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  UdpPeer server("127.0.0.9", 53);
  ovra_query qu = r.submit("host.example");
  ovra_sockaddr client;
  server.send(a_reply(server.receive(&client), {"192.0.2.1"}), client);

  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  struct pollfd fds[MAX_POLLFDS + 1];
  int n = MAX_POLLFDS;
  EXPECT_EQ(0, ovra_beforepoll(r, fds, &n, nullptr, nullptr));
  // The caller's descriptor goes after the library's entries, so afterpoll sees a descriptor it
  // did not hand out.
  fds[n++] = {sv[0], POLLIN, 0};  // the caller's own descriptor
  // Reported as nothing happening: nothing is read.
  ovra_afterpoll(r, fds, n, nullptr);
  // beforepoll left every revents at zero, so afterpoll had nothing to read and no answer is
  // output.
  EXPECT_EQ(r->output.head, nullptr);
  // Two descriptors are ready: the UDP socket holding the reply, and sv[0] holding the written
  // byte.
  ASSERT_EQ(2, poll(fds, (nfds_t)n, -1));
  ovra_afterpoll(r, fds, n, nullptr);
  ovra_answer *ans = nullptr;
  ASSERT_EQ(0, r.take(&qu, &ans));
  EXPECT_EQ(ans->status, ovra_st_ok);
  free(ans);
  char c;
  // The byte is still there to read, which shows afterpoll did not read from the descriptor it did
  // not own.
  EXPECT_EQ(1, read(sv[0], &c, 1)) << "the caller's descriptor was left alone";
  close(sv[0]);
  close(sv[1]);
}

TEST(WaitPoll, FinishedQueryWithoutPollingAndNothingOutstanding) {
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  ovra_query none = nullptr;
  ovra_answer *ans = nullptr;
  // With no query outstanding, the wait returns ESRCH at once instead of blocking.
  EXPECT_EQ(ESRCH, ovra_wait_poll(r, &none, &ans, nullptr));
  int ctx_value;
  // An empty owner fails at submission, so the wait below finds it finished without polling and
  // hands back its context.
  ovra_query bad = r.submit("", 0, &ctx_value);
  ovra_query asked = bad;
  void *ctx = nullptr;
  EXPECT_EQ(0, ovra_wait_poll(r, &asked, &ans, &ctx));
  EXPECT_EQ(asked, bad);
  EXPECT_EQ(ctx, &ctx_value);
  EXPECT_EQ(ans->status, ovra_st_querydomaininvalid);
  free(ans);
}

TEST(WaitPoll, WaitsForTheAnswer) {
  REQUIRE_PRIVATE_NET();
  Resolver r(QUIET_CHECKED, ONE_SERVER);
  UdpPeer server("127.0.0.9", 53);
  int ctx_value;
  ovra_query qu = r.submit("host.example", 0, &ctx_value);
  // The nameserver answers from another thread while the wait polls.
  std::thread ns([&] {
    ovra_sockaddr client;
    Bytes query = server.receive(&client);
    server.send(a_reply(query, {"192.0.2.1", "192.0.2.2"}), client);
  });
  // A null query asks for whichever query finishes, and the call reports which one it was.
  ovra_query asked = nullptr;
  ovra_answer *ans = nullptr;
  void *ctx = nullptr;
  EXPECT_EQ(0, ovra_wait_poll(r, &asked, &ans, &ctx));
  ns.join();
  EXPECT_EQ(asked, qu);
  EXPECT_EQ(ctx, &ctx_value);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(ans->nrrs, 2);
  free(ans);
}

}  // namespace
