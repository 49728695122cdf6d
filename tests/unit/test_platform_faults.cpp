// test_platform_faults.cpp - the event loop when the platform misbehaves: a
// clock that cannot be read, calls that fail with each errno the library
// tells apart, a write that takes nothing, descriptors that no fd_set can
// hold.
//
// This program puts its own clock_gettime, read, write, recvfrom, select
// and poll in front of the C library's (the library is linked statically,
// so its calls reach these); all behave normally unless a test has armed
// them.
#include "loopbed.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>

using namespace loopbed;

namespace {

bool clock_broken = false;
int clock_errno = EINVAL;  // what the broken clock sets; 0 sets none
int zero_write_fd = -1;
int zero_writes = 0;

// Scripted failures of one call: while `errors` holds errno values, a call
// on the armed descriptor (on any, for ANY_FD) fails with the next of them;
// after that the call is made.
constexpr int ANY_FD = -2;
struct Script {
  int fd = -1;
  std::vector<int> errors;
  int calls = 0;
  void arm(int on, std::vector<int> e) {
    fd = on;
    errors = std::move(e);
    calls = 0;
  }
  void disarm() { arm(-1, {}); }
  bool fail(int on) {
    if (fd == -1 || (fd != ANY_FD && on != fd)) return false;
    calls++;
    if (errors.empty()) return false;
    errno = errors.front();
    errors.erase(errors.begin());
    return true;
  }
};
Script read_script, write_script, recvfrom_script, select_script, poll_script;

// Results of connect in turn while any are left: 0 connects at once
// (without connecting anything), an errno value fails.
std::vector<int> connect_results;
int connect_calls = 0;

}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec *ts) {
  if (clock_broken && clk == CLOCK_MONOTONIC) {
    errno = clock_errno;
    return -1;
  }
  return (int)syscall(SYS_clock_gettime, clk, ts);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  if (write_script.fail(fd)) return -1;
  if (fd >= 0 && fd == zero_write_fd) {
    zero_writes++;
    return 0;
  }
  return syscall(SYS_write, fd, buf, n);
}

extern "C" ssize_t read(int fd, void *buf, size_t n) {
  if (read_script.fail(fd)) return -1;
  return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from,
                            socklen_t *fromlen) {
  if (recvfrom_script.fail(fd)) return -1;
  return syscall(SYS_recvfrom, fd, buf, n, flags, from, fromlen);
}

extern "C" int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv) {
  if (select_script.fail(ANY_FD)) return -1;
  return (int)syscall(SYS_select, n, r, w, e, tv);
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  if (connect_results.empty()) return (int)syscall(SYS_connect, fd, addr, len);
  connect_calls++;
  int e = connect_results.front();
  connect_results.erase(connect_results.begin());
  if (!e) return 0;
  errno = e;
  return -1;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (poll_script.fail(ANY_FD)) return -1;
  return (int)syscall(SYS_poll, fds, n, timeout);
}

namespace {

// The monotonic clock is the one these tests can break.
constexpr int FLAGS = ovra_iflag_pid_monotonic | ovra_iflag_no_autoprocess | ovra_iflag_checkc_entex;
const char ONE_SERVER[] = "nameserver 127.0.0.9\n";

struct BrokenClock {
  explicit BrokenClock(int e = EINVAL) {
    clock_broken = true;
    clock_errno = e;
  }
  ~BrokenClock() { clock_broken = false; }
};

// The log lines are written with the process id under this flag.
std::string diag(const std::string &message) {
  return "ovra [" + std::to_string(getpid()) + "]: " + message + "\n";
}
std::string warning(const std::string &message) {
  return "ovra warning [" + std::to_string(getpid()) + "]: " + message + "\n";
}

// Submit fails with the clock's errno and makes no query; a clock that
// fails without an errno must still fail the call, not report success.
TEST(ClockFailure, SubmitFailsWithTheErrnoOrEIOWithoutOne) {
  struct Case {
    int clock_errno, want;
  } cases[] = {{EINVAL, EINVAL}, {0, EIO}};
  for (const Case &c : cases) {
    Resolver r(FLAGS, ONE_SERVER);
    ovra_query qu = nullptr;
    {
      BrokenClock broken(c.clock_errno);
      EXPECT_EQ(c.want, ovra_submit(r, "host.example", ovra_type_a, 0, nullptr, &qu)) << c.clock_errno;
    }
    EXPECT_EQ(qu, nullptr);
    ovra_answer *ans;
    EXPECT_EQ(ESRCH, r.take(&qu, &ans)) << "no query was made";
  }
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
// Each errno of each call of descriptor processing.

// What a failure case starts from.
enum class Start {
  udp,         // readable processing of the UDP socket
  stream,      // readable processing of a connection that is up
  connecting,  // writable processing of a connection in progress
  drain,       // writable processing with a query's bytes to send
};

TEST(FailureRows, EachErrnoOfEachCall) {
  const std::string refused = "TCP connection failed: connect/read: Connection refused (NS=127.0.0.9)";
  struct Case {
    const char *what;
    Start start;
    Script *script;
    std::vector<int> errors;
    int result;        // of the processing call
    int calls;         // of the scripted call, failures included
    int tcpstate;      // afterwards
    std::string log;   // a warning, or nothing
  } cases[] = {
      {"recvfrom EINTR: read again", Start::udp, &recvfrom_script, {EINTR}, 0, 2, server_disconnected, ""},
      {"recvfrom ENOMEM", Start::udp, &recvfrom_script, {ENOMEM}, ENOMEM, 1, server_disconnected, ""},
      {"recvfrom ENOBUFS", Start::udp, &recvfrom_script, {ENOBUFS}, ENOBUFS, 1, server_disconnected, ""},
      {"recvfrom other", Start::udp, &recvfrom_script, {ECONNREFUSED}, 0, 1, server_disconnected,
       warning("datagram receive error: Connection refused")},
      {"stream read EINTR: read again", Start::stream, &read_script, {EINTR}, 0, 2, server_ok, ""},
      {"stream read ENOMEM", Start::stream, &read_script, {ENOMEM}, ENOMEM, 1, server_ok, ""},
      {"stream read other", Start::stream, &read_script, {ECONNRESET}, 0, 1, server_broken,
       warning("TCP connection failed: read: Connection reset by peer (NS=127.0.0.9)")},
      {"connect check select EINTR: check again", Start::connecting, &select_script, {EINTR}, 0, 2,
       server_ok, ""},
      {"connect check select other", Start::connecting, &select_script, {EBADF}, 0, 1, server_broken,
       warning("TCP connection failed: select: failed connecting writeability check (NS=127.0.0.9)")},
      {"connect check read EINTR: check again", Start::connecting, &read_script, {EINTR}, 0, 2, server_ok,
       ""},
      {"connect check read EAGAIN: connected", Start::connecting, &read_script, {EAGAIN}, 0, 1, server_ok,
       ""},
      {"connect check read ENOBUFS", Start::connecting, &read_script, {ENOBUFS}, ENOBUFS, 1,
       server_connecting, ""},
      {"connect check read other", Start::connecting, &read_script, {ECONNREFUSED}, 0, 1, server_broken,
       warning(refused)},
      {"drain write EINTR: write again", Start::drain, &write_script, {EINTR}, 0, 2, server_ok, ""},
      {"drain write ENOMEM", Start::drain, &write_script, {ENOMEM}, ENOMEM, 1, server_ok, ""},
  };
  for (const Case &c : cases) {
    Resolver r(FLAGS, ONE_SERVER);
    int sv[2] = {-1, -1};
    ovra_query qu = nullptr;
    int fd = r->udpsockets[0].fd;
    if (c.start != Start::udp) {
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      ASSERT_EQ(0, ovra__set_nonblocking(r, sv[0]));
      fd = r->tcpsocket = sv[0];
      r->tcpstate = c.start == Start::connecting ? server_connecting : server_ok;
      qu = r.submit("host.example", ovra_qflag_tcp);
    }
    timeval now;
    ASSERT_EQ(0, ovra__read_clock(r, &now));
    c.script->arm(c.script == &select_script ? ANY_FD : fd, c.errors);
    int result = c.start == Start::udp || c.start == Start::stream ? ovra_processreadable(r, fd, &now)
                                                                    : ovra_processwriteable(r, fd, &now);
    const int calls = c.script->calls;
    c.script->disarm();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(r->tcpstate, c.tcpstate) << c.what;
    EXPECT_EQ(r.log.text, c.log) << c.what;
    if (qu && c.tcpstate == server_broken) {
      EXPECT_EQ(qu->retries, 1) << c.what << ": no reply had come on the connection";
    }
    if (c.start == Start::drain) {
      EXPECT_EQ(r->tcpsend.used, c.result ? qu->query_length + 2 : 0) << c.what << ": bytes kept until written";
    }
    if (sv[1] >= 0) close(sv[1]);
  }
}

// A processing call that fails inside the select or poll integration fails
// every waiting query; the poll-free processing drops the failure.
TEST(FailureRows, HandlerFailureInEachIntegration) {
  enum class Via { select_pair, poll_pair, processany };
  struct Case {
    const char *what;
    Via via;
    bool fails;
  } cases[] = {
      {"ovra_afterselect", Via::select_pair, true},
      {"ovra_afterpoll", Via::poll_pair, true},
      {"ovra_processany", Via::processany, false},
  };
  for (const Case &c : cases) {
    Resolver r(FLAGS, ONE_SERVER);
    timeval now;
    ASSERT_EQ(0, ovra__read_clock(r, &now));
    // A query that went out by UDP and waits for its reply.
    ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
    ovra__wait_unlink(r, qu);
    qu->state = query_tosend;
    qu->udpsent = 1;
    qu->retries = 1;
    qu->timeout_start = now;
    qu->timeout_ms = UDPRETRYMS;
    ovra__wait_link(r, qu);

    const int udp = r->udpsockets[0].fd;
    recvfrom_script.arm(udp, {ENOMEM});
    switch (c.via) {
      case Via::select_pair: {
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(udp, &rd);
        ovra_afterselect(r, udp + 1, &rd, &wr, &ex, &now);
        break;
      }
      case Via::poll_pair: {
        struct pollfd fds[1] = {{udp, POLLIN, POLLIN}};
        ovra_afterpoll(r, fds, 1, &now);
        break;
      }
      case Via::processany:
        EXPECT_EQ(0, ovra_processany(r));
        break;
    }
    const int calls = recvfrom_script.calls;
    recvfrom_script.disarm();
    EXPECT_EQ(calls, 1) << c.what;
    if (c.fails) {
      EXPECT_EQ(r.log.text, diag("process fd failed after select: Cannot allocate memory")) << c.what;
      EXPECT_EQ(status_of(r, qu), ovra_st_systemfail) << c.what;
    } else {
      EXPECT_EQ(r.log.text, "") << c.what;
      EXPECT_EQ(r->udpw.head, qu) << c.what << ": still waiting";
    }
  }
}

TEST(FailureRows, FailedSelectOrPollInTheWaitFailsTheWaitingQueries) {
  struct Case {
    const char *what;
    bool by_poll;
    int error;
    std::string log;
  } cases[] = {
      {"ovra_wait", false, EBADF, diag("select failed in wait: Bad file descriptor")},
      {"ovra_wait_poll", true, EINVAL, diag("poll failed in wait: Invalid argument")},
  };
  for (const Case &c : cases) {
    Resolver r(FLAGS, ONE_SERVER);
    int ctx_value;
    ovra_query qu = r.submit("host.example", ovra_qflag_tcp, &ctx_value);
    Script &script = c.by_poll ? poll_script : select_script;
    script.arm(ANY_FD, {c.error});
    ovra_query asked = nullptr;
    ovra_answer *ans = nullptr;
    void *ctx = nullptr;
    int result = c.by_poll ? ovra_wait_poll(r, &asked, &ans, &ctx) : ovra_wait(r, &asked, &ans, &ctx);
    const int calls = script.calls;
    script.disarm();
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_EQ(asked, qu) << c.what;
    EXPECT_EQ(ctx, &ctx_value) << c.what;
    ASSERT_TRUE(ans) << c.what;
    EXPECT_EQ(ans->status, ovra_st_systemfail) << c.what;
    free(ans);
    EXPECT_EQ(r.log.text, c.log) << c.what;
  }
}

// ---------------------------------------------------------------------------
// What connect answers at once, within one acting pass.

TEST(TcpConnect, ImmediateAnswersOfConnect) {
  const std::string two = "nameserver 127.0.0.9\nnameserver 127.0.0.10\n";
  auto refused_by = [](std::vector<const char *> servers) {
    std::string log;
    for (const char *ns : servers)
      log += warning(std::string("TCP connection failed: connect: Connection refused (NS=") + ns + ")");
    return log;
  };
  struct Case {
    const char *what;
    std::string config;
    std::vector<int> results;
    int tcpstate;             // after the pass
    ovra_status status;       // of the query; -1 while it waits
    std::string log;
  } cases[] = {
      {"one nameserver refusing: failed after the second attempt", ONE_SERVER,
       {ECONNREFUSED, ECONNREFUSED}, server_disconnected, ovra_st_allservfail,
       refused_by({"127.0.0.9", "127.0.0.9"})},
      // An attempt round counts nameservers, not waiting queries: the round
      // that failed the query still makes its second attempt.
      {"two nameservers refusing: after the third", two,
       {ECONNREFUSED, ECONNREFUSED, ECONNREFUSED, EINPROGRESS}, server_connecting, ovra_st_allservfail,
       refused_by({"127.0.0.9", "127.0.0.10", "127.0.0.9"})},
      {"the first refusing, the second connecting", two, {ECONNREFUSED, 0}, server_ok, -1,
       refused_by({"127.0.0.9"}) + "ovra debug [" + std::to_string(getpid()) + "]: TCP connected (NS=127.0.0.10)\n"},
      {"connected at once", ONE_SERVER, {0}, server_ok, -1,
       "ovra debug [" + std::to_string(getpid()) + "]: TCP connected (NS=127.0.0.9)\n"},
      {"in progress", ONE_SERVER, {EINPROGRESS}, server_connecting, -1, ""},
      {"EAGAIN is in progress too", ONE_SERVER, {EAGAIN}, server_connecting, -1, ""},
  };
  for (const Case &c : cases) {
    Resolver r(FLAGS | ovra_iflag_debug, c.config);
    ovra_query qu = r.submit("host.example", ovra_qflag_tcp);
    r.log.text.clear();
    timeval now;
    ASSERT_EQ(0, ovra__read_clock(r, &now));
    connect_results = c.results;
    connect_calls = 0;
    ovra_processtimeouts(r, &now);
    const int calls = connect_calls;
    connect_results.clear();

    EXPECT_EQ(calls, (int)c.results.size()) << c.what << ": attempts";
    EXPECT_EQ(r->tcpstate, c.tcpstate) << c.what;
    EXPECT_EQ(r.log.text, c.log) << c.what;
    if (c.status >= 0) {
      EXPECT_EQ(status_of(r, qu), c.status) << c.what;
      continue;
    }
    EXPECT_EQ(r->tcpw.head, qu) << c.what << ": still waiting";
    if (c.tcpstate == server_ok) {
      EXPECT_EQ(Bytes(r->tcpsend.buf, r->tcpsend.buf + r->tcpsend.used), framed(datagram_of(qu)))
          << c.what << ": framed as soon as connected";
      EXPECT_EQ(r->tcptimeout.tv_sec, 0) << c.what << ": no deadline set";
    } else {
      timeval due = now;
      ovra__timevaladd(&due, TCPCONNMS);
      EXPECT_TRUE(r->tcptimeout.tv_sec == due.tv_sec && r->tcptimeout.tv_usec == due.tv_usec)
          << c.what << ": connect deadline";
    }
  }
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
