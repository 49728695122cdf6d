// test_trace.cpp - the common hook layer: call lines byte for byte, the
// trace-buffer pieces, the simulated clock and process id, the exit hook,
// the failure reports and the shutdown order.  A stand-in flavour below
// keeps every line the layer hands over.
#include "child.h"
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/uio.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The stand-in flavour.

static std::vector<std::string> lines;
// Counts of setup and time-step requests; the clock tests compare time_steps before and after a
// call.
static int setups, time_steps;
// Each Hwrite as descriptor and bytes, in call order; the writev test clears and then inspects it.
static std::vector<std::pair<int, std::string>> writes;

void Tensuresetup() { setups++; }
// Copies the finished line out of vb byte for byte, so lines holds every call line in order and
// last() reads the newest.
void Tline_sink() { lines.emplace_back(reinterpret_cast<const char *>(vb.buf), (size_t)vb.used); }
void Ttime_step() { time_steps++; }
// Shows what vb still holds when the flavour is shut down.
void Tflavour_shutdown() {
  // %.*s prints exactly vb.used bytes, as vb need not end in a terminator.
  printf("flavour shutdown, vb \"%.*s\"\n", vb.used, reinterpret_cast<const char *>(vb.buf));
}

// Captures what writev gathers instead of sending it, and reports the whole length written.
extern "C" int Hwrite(int fd, const void *buf, size_t len) {
  writes.emplace_back(fd, std::string(static_cast<const char *>(buf), len));
  return (int)len;
}

extern "C" int Hmain(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// Each Tcall_ hands one line to the sink, so after such a call lines is never empty.
const std::string &last() { return lines.back(); }

sockaddr_in v4(const char *text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// A nonzero scope is printed after the address with a percent sign, as in [2001:db8::1%5].
sockaddr_in6 v6(const char *text, int port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons((uint16_t)port);
  a.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

const sockaddr *sa(const void *a) { return static_cast<const sockaddr *>(a); }

// Empties vb, runs build and returns exactly what build appended; data goes in through statics
// because only captureless lambdas convert to this function pointer.
std::string piece(void (*build)()) {
  vb.used = 0;
  build();
  return std::string(reinterpret_cast<const char *>(vb.buf), (size_t)vb.used);
}

// ---------------------------------------------------------------------------
// Call lines.

TEST(CallLine, SelectWithAllSetsNullAndNoTimeout) {
  // A null set prints as null, unlike an empty set's [], and a null timeout as to=null.
  Tcall_select(0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(last(), "select max=0 rfds=null wfds=null efds=null to=null");
}

TEST(CallLine, SelectListsMembersBelowMax) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(0, &r);
  FD_SET(3, &r);
  FD_SET(5, &r);  // at max: not the caller's to ask about
  timeval to{2, 500000};
  Tcall_select(5, &r, &w, nullptr, &to);
  // The timeout prints as seconds, a dot and six digits of microseconds.
  EXPECT_EQ(last(), "select max=5 rfds=[0,3] wfds=[] efds=null to=2.500000");
}

TEST(CallLine, SelectWithMaxBeyondFdSetSizeStopsAtTheSet) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(FD_SETSIZE - 1, &r);
  timeval to{0, 7};
  Tcall_select(FD_SETSIZE + 100, &r, nullptr, nullptr, &to);
  // max is printed as given, 1124 with glibc's FD_SETSIZE of 1024, but members are read only up to
  // the set's size, so 1023 is the highest that can appear.
  EXPECT_EQ(last(), "select max=1124 rfds=[1023] wfds=null efds=null to=0.000007");
}

TEST(CallLine, PollWritesOnlyTheThreeEventBits) {
  pollfd fds[] = {
      {3, POLLIN | POLLPRI, POLLHUP},
      {4, POLLOUT | POLLERR, POLLIN | POLLOUT | POLLPRI},
  };
  // Only POLLIN, POLLOUT and POLLPRI are written: POLLERR drops out of events and POLLHUP alone
  // leaves revents as 0.
  Tcall_poll(fds, 2, 1500);
  EXPECT_EQ(last(),
            "poll fds=[{fd=3, events=POLLIN|POLLPRI, revents=0}, "
            "{fd=4, events=POLLOUT, revents=POLLIN|POLLOUT|POLLPRI}] timeout=1500");
  // An empty array prints as [] and a negative timeout as it is.
  Tcall_poll(nullptr, 0, -1);
  EXPECT_EQ(last(), "poll fds=[] timeout=-1");
}

TEST(CallLine, SocketFcntlListenClose) {
  struct Case {
    void (*call)();
    const char *text;
  } cases[] = {
      {[] { Tcall_socket(AF_INET, SOCK_DGRAM); }, "socket domain=AF_INET type=SOCK_DGRAM"},
      {[] { Tcall_socket(AF_INET6, SOCK_STREAM); }, "socket domain=AF_INET6 type=SOCK_STREAM"},
      {[] { Tcall_fcntl(3, F_GETFL, 0); }, "fcntl fd=3 cmd=F_GETFL"},
      {[] { Tcall_fcntl(3, F_SETFL, O_NONBLOCK | O_RDWR); }, "fcntl fd=3 cmd=F_SETFL O_NONBLOCK|..."},
      {[] { Tcall_fcntl(4, F_SETFL, O_RDWR | O_APPEND); }, "fcntl fd=4 cmd=F_SETFL ~O_NONBLOCK&..."},
      {[] { Tcall_listen(5, 16); }, "listen fd=5 backlog=16"},
      {[] { Tcall_close(-1); }, "close fd=-1"},
      {[] { Tcall_read(0, 4096); }, "read fd=0 buflen=4096"},
      {[] { Tcall_recvfrom(3, 512); }, "recvfrom fd=3 buflen=512"},
      // The int buflen is widened with its sign.
      {[] { Tcall_recvfrom(3, -1); }, "recvfrom fd=3 buflen=18446744073709551615"},
  };
  for (const auto &c : cases) {
    c.call();
    EXPECT_EQ(last(), c.text);
  }
}

TEST(CallLine, AddressesWithPorts) {
  sockaddr_in a4 = v4("127.0.0.1", 53);
  sockaddr_in6 a6 = v6("::1", 53);
  sockaddr_in6 scoped = v6("2001:db8::1", 5353, 5);
  Tcall_connect(3, sa(&a4), sizeof a4);
  EXPECT_EQ(last(), "connect fd=3 addr=127.0.0.1:53");
  Tcall_connect(4, sa(&a6), sizeof a6);
  EXPECT_EQ(last(), "connect fd=4 addr=[::1]:53");
  Tcall_bind(4, sa(&scoped), sizeof scoped);
  // IPv6 addresses go in brackets so the port colon stays apart from the address.
  EXPECT_EQ(last(), "bind fd=4 addr=[2001:db8::1%5]:5353");
}

TEST(CallLine, SendtoCarriesTheDatagramAsAByteBlock) {
  unsigned char dgram[36];
  for (int i = 0; i < 36; i++) dgram[i] = (unsigned char)i;
  sockaddr_in a = v4("127.0.0.1", 53);
  // 36 bytes: 32 fill the first line in eight groups, the last four go on a second line.
  Tcall_sendto(3, dgram, 36, sa(&a), sizeof a);
  EXPECT_EQ(last(),
            "sendto fd=3 addr=127.0.0.1:53\n"
            "     00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n"
            "     20212223.");
}

TEST(CallLine, WriteOfNothingIsAnEmptyBlock) {
  Tcall_write(1, "", 0);
  // A zero-length write still carries its block, just the dot; 00 and ff are written like any
  // other byte.
  EXPECT_EQ(last(), "write fd=1\n     .");
  Tcall_write(2, "\xff\x00\x7f", 3);
  EXPECT_EQ(last(), "write fd=2\n     ff007f.");
}

// ---------------------------------------------------------------------------
// Trace-buffer pieces.

TEST(TracePiece, ByteBlockLinesHold32BytesInGroupsOfFour) {
  // Static so the captureless lambda below can read it.
  static unsigned char data[33];
  memset(data, 0xab, sizeof data);
  data[32] = 0x01;
  struct Case {
    int len;
    const char *text;
  } cases[] = {
      {0, "\n     ."},
      {1, "\n     ab."},
      {4, "\n     abababab."},
      {5, "\n     abababab ab."},
      {32, "\n     abababab abababab abababab abababab abababab abababab abababab abababab."},
      {33,
       "\n     abababab abababab abababab abababab abababab abababab abababab abababab"
       "\n     01."},
  };
  for (const auto &c : cases) {
    static int len;
    len = c.len;
    // The block brings its own newline and five-space indent, and breaks after every 32 bytes.
    EXPECT_EQ(piece([] { Tvbhex(data, len); }), c.text) << "length " << c.len;
  }
}

TEST(TracePiece, EventSets) {
  struct Case {
    int events;
    const char *text;
  } cases[] = {
      {0, "0"},
      {POLLHUP | POLLERR | POLLNVAL, "0"},
      {POLLIN, "POLLIN"},
      {POLLPRI | POLLIN, "POLLIN|POLLPRI"},
      {POLLPRI | POLLOUT, "POLLOUT|POLLPRI"},
      {POLLIN | POLLOUT | POLLPRI | POLLHUP, "POLLIN|POLLOUT|POLLPRI"},
  };
  for (const auto &c : cases) {
    static int events;
    events = c.events;
    EXPECT_EQ(piece([] { Tvbevents(events); }), c.text);
  }
}

TEST(TracePiece, ErrnoNamesAndTheNumericForm) {
  struct Case {
    int e;
    const char *text;
  } cases[] = {
      {ENOENT, "ENOENT"},       {EINTR, "EINTR"},
      {EBADF, "EBADF"},         {EAGAIN, "EAGAIN"},
      {EINVAL, "EINVAL"},       {ENOSPC, "ENOSPC"},
      {EPIPE, "EPIPE"},         {ENOTSOCK, "ENOTSOCK"},
      {EMSGSIZE, "EMSGSIZE"},   {ENOPROTOOPT, "ENOPROTOOPT"},
      {ECONNRESET, "ECONNRESET"}, {ENOBUFS, "ENOBUFS"},
      {ECONNREFUSED, "ECONNREFUSED"}, {EHOSTUNREACH, "EHOSTUNREACH"},
      {EINPROGRESS, "EINPROGRESS"},
      // Without a name: still a token the log reader takes back.
      {ETIMEDOUT, "E#110"},     {ENETUNREACH, "E#101"},
      {EPERM, "E#1"},
  };
  for (const auto &c : cases) {
    static int e;
    e = c.e;
    // Only a fixed list has names; any other errno becomes "E#" and its decimal value, e.g.
    // ETIMEDOUT, 110 on Linux.
    EXPECT_EQ(piece([] { Tvberrno(e); }), c.text);
  }
}

TEST(TracePiece, FormattedPiecesAppend) {
  EXPECT_EQ(piece([] {
              Tvbstr("a");
              // Pieces append to vb with no separator, and Tvbfmt takes printf formats.
              Tvbfmt(" %d-%s", -7, "x");
            }),
            "a -7-x");
  // 997 characters is the longest piece Tvbfmt takes; one more aborts, as the next test shows.
  std::string longest(997, 'y');
  static const char *text;
  text = longest.c_str();
  EXPECT_EQ(piece([] { Tvbfmt("%s", text); }), longest);
}

TEST(TracePiece, APieceOf998CharactersIsABrokenInvariant) {
  ChildRun run;
  run_child(run, [] {
    std::string s(998, 'z');
    Tvbfmt("%s", s.c_str());
  });
  EXPECT_EQ(run.signal, SIGABRT);
  // The limit is an assertion on the formatter's buffer, so the child aborts rather than exiting
  // with 255.
  EXPECT_NE(run.err.find("buf[sizeof(buf)-2] == '\\t'"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// Clock, process id, writev.

TEST(CommonHook, GettimeofdayReturnsTheSimulatedClockAndSteps) {
  currenttime = {1700000000, 250000};
  int steps = time_steps;
  timeval tv{};
  // Hgettimeofday hands back currenttime as it stands and asks the flavour for one time step.
  EXPECT_EQ(Hgettimeofday(&tv, nullptr), 0);
  EXPECT_EQ(tv.tv_sec, 1700000000);
  EXPECT_EQ(tv.tv_usec, 250000);
  EXPECT_EQ(time_steps, steps + 1);
}

TEST(CommonHook, ClockGettimeAddsTheMarkAndShiftsTheMonotonicClock) {
  currenttime = {1700000000, 250000};
  int steps = time_steps;
  timespec ts{};
  EXPECT_EQ(Hclock_gettime(CLOCK_REALTIME, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 1700000000);
  // Nanoseconds are the microseconds times 1000 plus 666: 250000 µs gives 250000666.
  EXPECT_EQ(ts.tv_nsec, 250000666);
  EXPECT_EQ(Hclock_gettime(CLOCK_MONOTONIC, &ts), 0);
  // The monotonic clock keeps the same fraction with 1500000000 seconds less: 1700000000 becomes
  // 200000000.
  EXPECT_EQ(ts.tv_sec, 200000000);
  EXPECT_EQ(ts.tv_nsec, 250000666);
  EXPECT_EQ(time_steps, steps) << "only time-of-day queries move the clock";
}

TEST(CommonHook, UnsupportedClockArgumentsEndTheRun) {
  struct Case {
    void (*call)();
    const char *message;
  } cases[] = {
      {[] {
         timespec ts;
         // Only the realtime and monotonic clocks are handled; any other ends the run with 255.
         Hclock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
       },
       "ovra test harness: case not handled: system call clock_gettime, arg clk"},
      {[] {
         timeval tv;
         struct timezone tz;
         // A non-null timezone argument is refused the same way.
         Hgettimeofday(&tv, &tz);
       },
       "ovra test harness: case not handled: system call gettimeofday, arg tz"},
  };
  for (const auto &c : cases) {
    ChildRun run;
    run_child(run, c.call);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
  }
}

// Hgetpid returns this fixed value, not the process's own id.
TEST(CommonHook, ProcessIdIsFixed) { EXPECT_EQ(Hgetpid(), 2264); }

TEST(CommonHook, WritevGathersIntoOneWrite) {
  writes.clear();
  char a[] = "abc", b[] = "defg";
  iovec iov[] = {{a, 3}, {b, 4}};
  // The vectors go out as one Hwrite of 7 bytes; with no vectors an empty write is still made.
  EXPECT_EQ(Hwritev(7, iov, 2), 7);
  EXPECT_EQ(Hwritev(8, iov, 0), 0);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], std::make_pair(7, std::string("abcdefg")));
  EXPECT_EQ(writes[1], std::make_pair(8, std::string()));
}

// ---------------------------------------------------------------------------
// Exit, shutdown and failure reports.

TEST(Exit, ExitLineThenHarnessExitWithStatusZero) {
  for (int status : {3, -1}) {
    ChildRun run;
    static int st;
    // Static so the captureless lambda can see the status.
    st = status;
    run_child(run, [] { Hexit(st); });
    EXPECT_EQ(run.status, 0);
    // The exit line is still in vb when the flavour shuts down: vb goes
    // after it, and before the leak report, which finds nothing.
    EXPECT_EQ(run.out, "flavour shutdown, vb \"exit " + std::to_string(status) + "\"\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Exit, LeakReportListsWhatTheProgramKept) {
  ChildRun run;
  run_child(run, [] {
    Hmalloc(8);
    Tvbstr("grown");  // a harness block: released before the report
    Tharness_exit(4);
  });
  EXPECT_EQ(run.status, 4);
  // One block: the harness's own buffer was released before the report.
  const std::string prefix = "ovra test harness: memory leaked: ";
  ASSERT_TRUE(run.err.starts_with(prefix) && run.err.ends_with("\n")) << run.err;
  // Only that exactly one block number follows is checked, not which number.
  std::string number = run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1);
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << run.err;
}

TEST(Failure, ReportersWriteTheirMessageAndEndWith255) {
  struct Case {
    void (*call)();
    const char *message;
  } cases[] = {
      {[] {
         errno = ENOENT;
         Tfailure("open something");
       },
       "ovra test harness: failure: open something: No such file or directory\n"},
      {[] {
         errno = ENOSPC;
         Toutput_error();
       },
       "ovra test harness: failure: write error on test harness output: No space left on device\n"},
      {[] {
         errno = ENOMEM;
         Tout_of_memory();
       },
       "ovra test harness: failure: unable to malloc/realloc: Cannot allocate memory\n"},
      {[] {
         // A nonzero third argument means handled and returns; zero ends the run naming call and
         // argument, with no trailing newline.
         Tcase_handled("socket", "type", 1);
         Tcase_handled("socket", "domain", 0);
       },
       "ovra test harness: case not handled: system call socket, arg domain"},
  };
  for (const auto &c : cases) {
    ChildRun run;
    run_child(run, c.call);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
  }
}

TEST(EnvFd, UnsetMeansNone) {
  unsetenv("OVRA_TEST_NO_SUCH_FD");
  // An unset variable yields -1 rather than a failure.
  EXPECT_EQ(Tenv_fd("OVRA_TEST_NO_SUCH_FD"), -1);
}

TEST(EnvFd, AnOpenDescriptorIsTaken) {
  // dup gives a descriptor that is surely open; it is closed and the variable removed afterwards
  // so later tests see neither.
  int fd = dup(2);
  setenv("OVRA_TEST_SOME_FD", std::to_string(fd).c_str(), 1);
  EXPECT_EQ(Tenv_fd("OVRA_TEST_SOME_FD"), fd);
  close(fd);
  unsetenv("OVRA_TEST_SOME_FD");
}

TEST(EnvFd, AnythingButTheNumberOfAnOpenDescriptorEndsTheRun) {
  // Only plain decimal digits pass: empty, trailing text, either sign, a space, hex and an
  // overlong number all give the same message quoting the value.
  for (const char *value : {"", "7x", "-1", " 3", "+3", "0x3", "99999999999"}) {
    ChildRun run;
    run.env = {{"OVRA_TEST_SOME_FD", value}};
    run_child(run, [] { Tenv_fd("OVRA_TEST_SOME_FD"); });
    EXPECT_EQ(run.status, 255) << value;
    EXPECT_EQ(run.err, std::string("ovra test harness: failure: OVRA_TEST_SOME_FD bad value: "
                                   "not a decimal descriptor number: \"") +
                           value + "\"\n");
  }
  ChildRun run;
  // 987 is well formed but not open, so the failure ends with strerror(EBADF).
  run.env = {{"OVRA_TEST_SOME_FD", "987"}};
  run_child(run, [] { Tenv_fd("OVRA_TEST_SOME_FD"); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ovra test harness: failure: OVRA_TEST_SOME_FD names no open descriptor (987): "
            "Bad file descriptor\n");
}

}  // namespace
