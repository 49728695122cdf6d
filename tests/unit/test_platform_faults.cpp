// test_platform_faults.cpp - the event loop when the platform misbehaves: a
// clock that cannot be read, a write that takes nothing, descriptors that
// no fd_set can hold.
//
// This program puts its own clock_gettime and write in front of the C
// library's (the library is linked statically, so its calls reach these);
// both behave normally unless a test has armed them.
#include "loopbed.h"

#include <sys/resource.h>
#include <sys/syscall.h>

using namespace loopbed;

namespace {

bool clock_broken = false;
int zero_write_fd = -1;
int zero_writes = 0;

}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec *ts) {
  if (clock_broken && clk == CLOCK_MONOTONIC) {
    errno = EINVAL;
    return -1;
  }
  return (int)syscall(SYS_clock_gettime, clk, ts);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  if (fd >= 0 && fd == zero_write_fd) {
    zero_writes++;
    return 0;
  }
  return syscall(SYS_write, fd, buf, n);
}

namespace {

// The monotonic clock is the one these tests can break.
constexpr int FLAGS = ovra_iflag_pid_monotonic | ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";

struct BrokenClock {
  BrokenClock() { clock_broken = true; }
  ~BrokenClock() { clock_broken = false; }
};

// The log lines are written with the process id under this flag.
std::string diag(const std::string &message) {
  return "ovra [" + std::to_string(getpid()) + "]: " + message + "\n";
}

ovra_status status_of(Resolver &r, ovra_query qu) {
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, r.take(&qu, &ans)) << "query not finished";
  if (!ans) return -1;
  ovra_status st = ans->status;
  free(ans);
  return st;
}

TEST(ClockFailure, WaitPollCollectsTheFailedQueriesInsteadOfPollingForever) {
  Resolver r(FLAGS, ONE_SERVER);
  int ctx_value;
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp, &ctx_value);
  BrokenClock broken;
  ovra_query asked = nullptr;
  ovra_answer *ans = nullptr;
  void *ctx = nullptr;
  EXPECT_EQ(0, ovra_wait_poll(r, &asked, &ans, &ctx));
  EXPECT_EQ(asked, qu);
  EXPECT_EQ(ctx, &ctx_value);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->status, ovra_st_systemfail);
  free(ans);
  EXPECT_EQ(r.log.text, diag("gettimeofday/clock_gettime failed: Invalid argument"));
}

TEST(ClockFailure, BeforePollHandsOutNothingAndLeavesTheTimeout) {
  Resolver r(FLAGS, ONE_SERVER);
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  BrokenClock broken;
  struct pollfd fds[MAX_POLLFDS];
  int n = MAX_POLLFDS, timeout = 777;
  EXPECT_EQ(0, ovra_beforepoll(r, fds, &n, &timeout, nullptr));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(timeout, 777);
  EXPECT_EQ(status_of(r, qu), ovra_st_systemfail);
}

TEST(ClockFailure, BeforeSelectZeroesTheTimeoutAndLeavesTheSets) {
  Resolver r(FLAGS, ONE_SERVER);
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  BrokenClock broken;
  int maxfd = 3;
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  timeval *tvp = nullptr, buf = {9, 9};
  ovra_beforeselect(r, &maxfd, &rd, &wr, &ex, &tvp, &buf, nullptr);
  EXPECT_EQ(tvp, &buf);
  EXPECT_EQ(buf.tv_sec, 0);
  EXPECT_EQ(buf.tv_usec, 0);
  EXPECT_EQ(maxfd, 3);
  EXPECT_FALSE(FD_ISSET(r->udpsockets[0].fd, &rd));
  EXPECT_EQ(status_of(r, qu), ovra_st_systemfail);
}

TEST(ClockFailure, CheckAndWaitStillHandOverWhatIsFinished) {
  Resolver r(FLAGS, ONE_SERVER);
  ovra_query bad = r.submit("");  // finished at once
  ovra_query pending = r.submit("host.example", ovra_qflag_tcp);
  r->initflags &= ~ovra_iflag_no_autoprocess;  // check would process, clock permitting
  BrokenClock broken;
  ovra_query asked = nullptr;
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, ovra_check(r, &asked, &ans, nullptr));
  EXPECT_EQ(asked, bad);
  free(ans);
  EXPECT_EQ(r.log.text, "") << "check reads the clock quietly and skips processing";
  asked = pending;
  EXPECT_EQ(EAGAIN, ovra_check(r, &asked, &ans, nullptr));
  // The wait's select pair fails it: the clock is needed for deadlines.
  EXPECT_EQ(0, ovra_wait(r, &asked, &ans, nullptr));
  EXPECT_EQ(ans->status, ovra_st_systemfail);
  free(ans);
}

TEST(ZeroWrite, TheDrainDoesNotRepeatIt) {
  Resolver r(FLAGS, ONE_SERVER);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  r->tcpsocket = sv[0];
  r->tcpstate = server_ok;
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
  zero_write_fd = sv[0];
  zero_writes = 0;
  timeval now = {1000, 0};
  EXPECT_EQ(0, ovra_processwriteable(r, sv[0], &now));
  zero_write_fd = -1;
  EXPECT_EQ(zero_writes, 1);
  EXPECT_EQ(r->tcpsend.used, qu->query_length + 2) << "the bytes wait for the next writable event";
  EXPECT_EQ(r->tcpstate, server_ok);
  EXPECT_EQ(0, ovra_processwriteable(r, sv[0], &now));
  EXPECT_EQ(r->tcpsend.used, 0);
  close(sv[1]);
}

// ---------------------------------------------------------------------------
// Descriptors at or above FD_SETSIZE.

// Moves a descriptor above FD_SETSIZE; -1 when the limit does not allow it.
int high_copy(int fd) {
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = FD_SETSIZE + 64;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max < want) return -1;
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  }
  int high = dup2(fd, FD_SETSIZE + 10);
  if (high >= 0) close(fd);
  return high;
}

TEST(HighDescriptor, SelectIntegrationFailsTheQueriesInsteadOfOverrunningTheSets) {
  Resolver r(FLAGS, ONE_SERVER);
  int high = high_copy(r->udpsockets[0].fd);
  if (high < 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  r->udpsockets[0].fd = high;
  ovra_query qu = r.submit("host.example", ovra_qflag_tcp);

  int maxfd = 0;
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  timeval limit = {60, 0}, *tvp = &limit, buf;
  ovra_beforeselect(r, &maxfd, &rd, &wr, &ex, &tvp, &buf, nullptr);
  EXPECT_EQ(maxfd, 0) << "the descriptor was not added";
  EXPECT_EQ(limit.tv_sec, 0) << "the caller comes straight back";
  EXPECT_EQ(r.log.text, diag("descriptor " + std::to_string(high) + " too high for select (FD_SETSIZE 1024)"));
  EXPECT_EQ(status_of(r, qu), ovra_st_systemfail);

  // A caller's maximum beyond the sets does not make us look past them.
  ovra_afterselect(r, high + 1, &rd, &wr, &ex, nullptr);

  // The wait, built on the same pair, ends too.
  ovra_query again = r.submit("again.example", ovra_qflag_tcp);
  ovra_answer *ans = nullptr;
  EXPECT_EQ(0, ovra_wait(r, &again, &ans, nullptr));
  EXPECT_EQ(ans->status, ovra_st_systemfail);
  free(ans);
}

TEST(HighDescriptor, PollIntegrationServesIt) {
  Resolver r(FLAGS, ONE_SERVER);
  int high = high_copy(r->udpsockets[0].fd);
  if (high < 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  r->udpsockets[0].fd = high;
  struct pollfd fds[MAX_POLLFDS];
  int n = MAX_POLLFDS;
  EXPECT_EQ(0, ovra_beforepoll(r, fds, &n, nullptr, nullptr));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(fds[0].fd, high);
  EXPECT_EQ(r.log.text, "");
}

TEST(HighDescriptor, ConnectCheckUsesPollForIt) {
  Resolver r(FLAGS | ovra_iflag_debug, ONE_SERVER);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  int high = high_copy(sv[0]);
  if (high < 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  ASSERT_EQ(0, ovra__set_nonblocking(r, high));
  r->tcpsocket = high;
  r->tcpstate = server_connecting;
  timeval now = {1000, 0};
  EXPECT_EQ(0, ovra_processwriteable(r, high, &now));
  EXPECT_EQ(r->tcpstate, server_ok);
  EXPECT_TRUE(r.log.has("TCP connected")) << r.log.text;
  close(sv[1]);
}

}  // namespace
