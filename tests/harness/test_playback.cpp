// test_playback.cpp - the playback flavour: set-up and clock, call
// comparison, reply lines and their pieces, the hooks' results and the
// fuzzraw dump.  Each case replays a small log in a child of its own.
#include "child.h"
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

extern "C" int Hmain(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// The start line shared by most cases: each log begins its clock at 1000.250000, so a later time
// line of +0.300000 reads back as 1000.550000.
const std::string START = " start 1000.250000\n";
// A one-microsecond time line, which ends the reply of each logged call that is not an exit.
const std::string STEP = " +0.000001\n";

// Replays log in a fresh child. run.log points into log's own buffer, which stays alive because
// run_child has finished before play returns. The report stream is always collected; the dump
// stream is collected only when dump is set, so without it the dump variable stays unset.
ChildRun play(const std::string &log, const std::function<void()> &body, bool dump = false) {
  ChildRun run;
  run.log = log.c_str();
  run.want_dump = dump;
  run_child(run, body);
  return run;
}

// The exact standard error text of a log syntax error, trailing line feed included, so a case can
// compare run.err with one string.
std::string syntax(const std::string &what) {
  return "ovra test harness: syntax error in test log input file: " + what + "\n";
}

// Prints the clock as the harness reports it through its gettimeofday hook, with microseconds
// zero-padded to six digits.
void print_clock() {
  timeval tv;
  Hgettimeofday(&tv, nullptr);
  printf("clock %ld.%06ld\n", (long)tv.tv_sec, (long)tv.tv_usec);
}

// Prints the result and, only when it is negative, errno; otherwise 0. For example, a failed call
// replayed with EINTR prints "-1 4".
void print_result(int r) { printf("%d %d\n", r, r < 0 ? errno : 0); }

// Builds an IPv4 socket address with the port in network byte order. Callers pass only literal
// dotted-quad text.
sockaddr_in v4(const char *text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// Adds the const sockaddr cast that the hooked socket calls take, for addresses built on the
// stack.
const sockaddr *sa(const void *a) { return static_cast<const sockaddr *>(a); }

// Lists the members below max, each followed by one blank, so an empty set gives "" and {3} gives
// "3 ". That is why the expected select output has doubled blanks.
std::string fds_text(int max, const fd_set *s) {
  std::string t;
  for (int i = 0; i < max; i++)
    if (FD_ISSET(i, s)) t += std::to_string(i) + " ";
  return t;
}

// Little-endian bytes of the dump, as written on this platform.
template <class T> std::string le(T v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

// ---------------------------------------------------------------------------
// Set-up and clock.

TEST(Setup, StartLineSetsTheClock) {
  // One start line and the clock it should produce. "5.5" gives 5.000005: the digits after the
  // point count microseconds, not a decimal fraction of a second.
  struct Case {
    const char *log;
    const char *clock;
  } cases[] = {
      {"start 5.5\n", "clock 5.000005\n"},  // no leading blank needed
      {" start 1700000000.000100\n", "clock 1700000000.000100\n"},
  };
  // Every case gets a child of its own, so a run that ends the process cannot affect the next
  // case.
  for (const auto &c : cases) {
    // The body only queries the clock, so the start line is the only log line read.
    ChildRun run = play(c.log, print_clock);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.clock);
  }
}

// Start lines the reader refuses. Each one ends the child with status 255 and the syntax message
// on standard error.
TEST(Setup, MalformedStartLinesStopTheRun) {
  struct Case {
    const char *log;
    const char *message;
  } cases[] = {
      {"", "eof at syscall reply"},
      {" begin 5.5\n", "start time invalid"},
      {" start 5\n", "start time invalid"},
      {" start 5.5 \n", "not newline after start time"},
  };
  for (const auto &c : cases) {
    // The call gives the reader a reason to read past the start line. None of these logs gets that
    // far, because the start line already fails.
    ChildRun run = play(c.log, [] { Hclose(3); });
    EXPECT_EQ(run.status, 255) << c.log;
    EXPECT_EQ(run.err, syntax(c.message)) << c.log;
  }
}

// One time line after a call. From 100.500000, a step of +0.500000 carries exactly once to
// 101.000000. A step of +2.999999 sums to 102 seconds and 1499999 microseconds, which is carried
// once to 103.499999.
TEST(Setup, TimeLinesAdvanceTheClockWithOneCarry) {
  struct Case {
    const char *step;
    const char *clock;
  } cases[] = {
      {" +0.500000\n", "clock 101.000000\n"},
      {" +0.400000\n", "clock 100.900000\n"},
      {" +2.999999\n", "clock 103.499999\n"},  // one carry
  };
  for (const auto &c : cases) {
    // The time line follows close=OK, so it is consumed when Hclose returns. The clock printed
    // afterwards includes the step.
    std::string log = std::string(" start 100.500000\n close fd=3\n close=OK\n") + c.step;
    ChildRun run = play(log, [] {
      Hclose(3);
      print_clock();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.clock);
  }
}

// Times a log may hold that no clock can: the library's own time arithmetic
// (expiry a week ahead, deadlines in milliseconds) would overflow on them.
TEST(Setup, ClockOutOfRangeStopsTheRun) {
  // The start and step to check, and the expected syntax message; a null message means the log is
  // accepted. A start of 1099511627775.999999 plus one microsecond reaches 1099511627776.000000
  // and is accepted. Adding +1.000001 instead, or starting at 1099511627777, is refused. Seven
  // fractional digits and negative values are refused for both kinds of line.
  struct Case {
    const char *start, *step;
    const char *message;  // null: accepted
  } cases[] = {
      {" start 9223372036854775800.000000\n", " +0.000001\n", "start time out of range"},
      {" start 99999999999999999999999.0\n", " +0.000001\n", "start time out of range"},
      {" start 1099511627777.0\n", " +0.000001\n", "start time out of range"},
      {" start 1.1000000\n", " +0.000001\n", "start time out of range"},
      {" start -1.0\n", " +0.000001\n", "start time out of range"},
      {" start 1099511627775.999999\n", " +0.000001\n", nullptr},
      {" start 1099511627775.999999\n", " +1.000001\n", "update time out of range"},
      {" start 100.0\n", " +-1.000000\n", "update time out of range"},
      {" start 100.0\n", " +1.1000000\n", "update time out of range"},
      {" start 100.0\n", " +18446744073709551615.0\n", "update time out of range"},
  };
  // The clock is printed only if the step line passed. A refused line ends the child with 255
  // inside Hclose.
  for (const auto &c : cases) {
    ChildRun run = play(std::string(c.start) + " close fd=3\n close=OK\n" + c.step, [] {
      Hclose(3);
      print_clock();
    });
    if (c.message) {
      EXPECT_EQ(run.status, 255) << c.start << c.step;
      EXPECT_EQ(run.err, syntax(c.message)) << c.start << c.step;
    } else {
      // The one accepted case: the carry moves the seconds up by one and clears the microseconds.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "clock 1099511627776.000000\n");
    }
  }
}

// Time lines the reader refuses. A final line without its line feed counts as end of input, not as
// a malformed time line.
TEST(Setup, MalformedTimeLinesStopTheRun) {
  struct Case {
    const char *step;
    const char *message;
  } cases[] = {
      {"", "eof at syscall reply"},
      {" +0.5", "eof at syscall reply"},  // the last line lacks its newline
      {" 0.5\n", "update time invalid"},
      {" +0.5 \n", "not newline after update time"},
  };
  for (const auto &c : cases) {
    // Hclose reads the close reply and then the step, so every bad step fails inside that one
    // call.
    ChildRun run = play(START + " close fd=3\n close=OK\n" + c.step, [] { Hclose(3); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, syntax(c.message)) << c.step;
  }
}

// ---------------------------------------------------------------------------
// Call comparison.

TEST(Compare, OneCallMoreThanTheLogHolds) {
  // The log holds only its start line. The program's first call finds no more input, and the
  // harness prints that call and ends with 255.
  ChildRun run = play(START, [] { Hclose(3); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ovra test harness: input ends prematurely; program did:\n close fd=3\n");
}

TEST(Compare, ACallThatDiffersInOneCharacter) {
  // A call that does not match the log ends with status 1, not the 255 of a syntax error. The
  // message shows both lines so the difference can be seen.
  ChildRun run = play(START + " close fd=4\n close=OK\n" + STEP, [] { Hclose(3); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "ovra test harness: program did unexpected:\n close fd=3\nwas expecting:\n close fd=4\n");
}

TEST(Compare, ACallLineWithoutItsBlank) {
  // A call line must begin with a blank. Without it the reader stops with a syntax error before it
  // compares anything.
  ChildRun run = play(START + "close fd=3\n\n", [] { Hclose(3); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, syntax("not space before call"));
}

TEST(Compare, ExitLineIsComparedAndEndsTheRunWithZero) {
  // An exit line that matches ends the run with status 0, even though Hexit was given 3. The lines
  // after it are never read, so they cause no error. A different exit value is a mismatch and
  // gives status 1.
  ChildRun run = play(START + " exit 3\n trailing lines are not read\n", [] { Hexit(3); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  run = play(START + " exit 4\n", [] { Hexit(3); });
  EXPECT_EQ(run.status, 1);
}

// The byte blocks and time lines are missing from the expected report below. Only the first line
// of each call and each reply line appear there.
TEST(Compare, ReportCarriesFirstCallLinesAndReplyLines) {
  std::string log = START +
                    " sendto fd=3 addr=127.0.0.1:53\n"
                    "     01020304.\n"
                    " sendto=4\n" + STEP +
                    " recvfrom fd=3 buflen=512\n"
                    " recvfrom=OK addr=127.0.0.1:53\n"
                    "     0a0b.\n" + STEP;
  // The recvfrom result is 2 because the reply's block holds two bytes, 0a and 0b.
  ChildRun run = play(log, [] {
    sockaddr_in to = v4("127.0.0.1", 53);
    print_result(Hsendto(3, "\x01\x02\x03\x04", 4, 0, sa(&to), sizeof to));
    char buf[512];
    sockaddr_in6 from;
    int len = sizeof from;
    print_result(Hrecvfrom(3, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len));
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "4 0\n2 0\n");
  EXPECT_EQ(run.report,
            " sendto fd=3 addr=127.0.0.1:53\n"
            " sendto=4\n"
            " recvfrom fd=3 buflen=512\n"
            " recvfrom=OK addr=127.0.0.1:53\n");
}

// ---------------------------------------------------------------------------
// Reply lines and results.

TEST(Reply, ETokensFailTheCallAfterItsTimeLine) {
  // A reply token, and either the errno it should set or, when e is 0, the syntax message. The
  // reader skips the character after "E", so "Ex22" gives 22 and "E22" gives 2. "E#" takes a
  // number from 1 to 255.
  struct Case {
    const char *token;
    int e;  // or, when 0, the syntax error
    const char *message;
  } cases[] = {
      {"EAGAIN", 11, nullptr},
      {"EWOULDBLOCK", 11, nullptr},
      {"ECONNREFUSED", 111, nullptr},
      {"ENOTSOCK", 88, nullptr},
      {"Ex22", 22, nullptr},
      {"E22", 2, nullptr},  // the character after "E" is passed over
      {"E#110", 110, nullptr},
      {"E#255", 255, nullptr},
      {"E#0", 0, "numeric errno out of range 1..255"},
      {"E#256", 0, "numeric errno out of range 1..255"},
      {"E#-1", 0, "numeric errno out of range 1..255"},
      {"Ex22x", 0, "errno value not recognised, not numeric"},
      {"ENOTANERRNO", 0, "errno value not recognised, not numeric"},
      {"E", 0, "errno value not recognised, not numeric"},
  };
  for (const auto &c : cases) {
    // The failed connect still has its +0.300000 time line read. This is why accepted cases print
    // clock 1000.550000.
    std::string log = START + " connect fd=3 addr=127.0.0.1:53\n connect=" + c.token + "\n +0.300000\n";
    ChildRun run = play(log, [] {
      sockaddr_in to = v4("127.0.0.1", 53);
      print_result(Hconnect(3, sa(&to), sizeof to));
      print_clock();
    });
    if (c.e) {
      EXPECT_EQ(run.status, 0) << c.token << run.err;
      EXPECT_EQ(run.out, "-1 " + std::to_string(c.e) + "\nclock 1000.550000\n") << c.token;
    } else {
      EXPECT_EQ(run.status, 255) << c.token;
      EXPECT_EQ(run.err, syntax(c.message)) << c.token;
    }
  }
}

// Reply lines for a 40-byte sendto. A count above 40, a count that does not fit an int, a trailing
// character or blank, and a misspelled or unindented reply are each refused with the message
// given.
TEST(Reply, NumbersAndOK) {
  struct Case {
    const char *reply;
    const char *out;  // or the syntax error
    bool ok;
  } cases[] = {
      {" sendto=40", "40 0\n", true},
      {" sendto=0", "0 0\n", true},
      {" sendto=45 ", "junk at end of line", false},
      {" sendto=45x", "return value not E* or positive number", false},
      {" sendto=2147483648", "return value not E* or positive number", false},
      // More than the datagram: the library would believe a longer send.
      {" sendto=41", "return value larger than length", false},
      {" sendot=40", "syscall reply mismatch", false},
      {"sendto=40", "syscall reply mismatch", false},
  };
  for (const auto &c : cases) {
    // The block is ten four-byte words, eight on the first line and two on the second, so 40 zero
    // bytes to match dgram.
    std::string log = START + " sendto fd=3 addr=127.0.0.1:53\n" +
                      "     00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
                      "     00000000 00000000.\n" +
                      c.reply + "\n" + STEP;
    ChildRun run = play(log, [] {
      char dgram[40] = {};
      sockaddr_in to = v4("127.0.0.1", 53);
      print_result(Hsendto(3, dgram, 40, 0, sa(&to), sizeof to));
    });
    if (c.ok) {
      EXPECT_EQ(run.status, 0) << c.reply << run.err;
      EXPECT_EQ(run.out, c.out) << c.reply;
    } else {
      EXPECT_EQ(run.status, 255) << c.reply;
      EXPECT_EQ(run.err, syntax(c.out)) << c.reply;
    }
  }
}

// The close reply must be exactly OK or an E token, followed by a line feed. A line padded with
// 1000 blanks is refused as badly formed rather than as junk.
TEST(Reply, MalformedReplyLines) {
  struct Case {
    std::string reply;
    const char *message;
  } cases[] = {
      {" close=OKx\n" + STEP, "junk at end of line"},
      {" close=NO\n" + STEP, "success/fail not E* or OK"},
      {" close=OK", "eof at syscall reply"},
      {" close=OK" + std::string(1000, ' ') + "\n" + STEP, "badly formed line"},
  };
  // Only the reply part differs between cases. The call line and the body's Hclose are the same in
  // each.
  for (const auto &c : cases) {
    ChildRun run = play(START + " close fd=3\n" + c.reply, [] { Hclose(3); });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, syntax(c.message)) << c.reply;
  }
}

// The descriptor a socket reply names must fit an fd_set: 1023 is accepted and 1024 is refused.
// Only the output is checked for the accepted cases.
TEST(Reply, SocketResultMustFitAnFdSet) {
  struct Case {
    const char *fd;
    const char *out;  // or the syntax error
  } cases[] = {
      {"3", "3 0\n"},
      {"1023", "1023 0\n"},
      {"1024", nullptr},
  };
  for (const auto &c : cases) {
    std::string log = START + " socket domain=AF_INET6 type=SOCK_STREAM\n socket=" + c.fd + "\n" + STEP;
    // The body passes protocol 6, but the call line logs only the domain and the type, so the
    // protocol is not compared.
    ChildRun run = play(log, [] { print_result(Hsocket(AF_INET6, SOCK_STREAM, 6)); });
    if (c.out) {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.err, syntax("new fd not below FD_SETSIZE"));
    }
  }
}

// A domain the harness cannot write to a log stops the run when the call is made. The log is empty
// and is never consulted, and the message has no trailing line feed.
TEST(Reply, UnloggableArgumentsStopBeforeTheLogIsRead) {
  ChildRun run = play("", [] { Hsocket(1, SOCK_DGRAM, 0); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ovra test harness: case not handled: system call socket, arg domain");
}

// The cmd for each fcntl case, the reply, and either the output or the syntax error. Each command
// accepts only its own reply form: an F_GETFL reply gives O_NONBLOCK or 0 as flags, and F_SETFL
// replies only OK. EBADF is refused for both.
TEST(Reply, Fcntl) {
  struct Case {
    int cmd;
    const char *reply;
    const char *out;  // or the syntax error
    bool ok;
  } cases[] = {
      {F_GETFL, "O_NONBLOCK|...", "2048 0\n", true},
      {F_GETFL, "~O_NONBLOCK&...", "0 0\n", true},
      {F_GETFL, "EBADF", "fcntl flags not O_NONBLOCK|... or ~O_NONBLOCK&...", false},
      {F_SETFL, "OK", "0 0\n", true},
      {F_SETFL, "EBADF", "success/fail not E* or OK", false},
  };
  for (const auto &c : cases) {
    std::string call = c.cmd == F_GETFL ? " fcntl fd=3 cmd=F_GETFL\n" : " fcntl fd=3 cmd=F_SETFL O_NONBLOCK|...\n";
    // The lambda takes no capture, so it reads the case through this static. The value is set
    // before play forks, and the child inherits a copy of it.
    static int cmd;
    cmd = c.cmd;
    ChildRun run = play(START + call + " fcntl=" + c.reply + "\n" + STEP,
                        [] { print_result(cmd == F_GETFL ? Hfcntl(3, F_GETFL, 0) : Hfcntl(3, F_SETFL, O_NONBLOCK)); },
                        true);
    if (c.ok) {
      EXPECT_EQ(run.out, c.out) << c.reply;
      EXPECT_EQ(run.dump, "") << "fcntl adds nothing to the dump";
    } else {
      EXPECT_EQ(run.status, 255) << c.reply;
      EXPECT_EQ(run.err, syntax(c.out)) << c.reply;
    }
  }
}

// ---------------------------------------------------------------------------
// select and its descriptor sets.

TEST(Select, AllSetsNull) {
  // With every set null, max 0 and a zero timeout, the call line and the reply line still name all
  // three sets.
  ChildRun run = play(START + " select max=0 rfds=null wfds=null efds=null to=0.000000\n"
                              " select=0 rfds=null wfds=null efds=null\n" + STEP,
                      [] {
                        timeval zero{0, 0};
                        print_result(Hselect(0, nullptr, nullptr, nullptr, &zero));
                      });
  EXPECT_EQ(run.out, "0 0\n");
}

// After the call, each set the caller passed holds exactly the reply's members: the read set
// changes from {0,1,3} to {3}, and the write and except sets are cleared. The timeout the caller
// passed comes back with tv_sec unchanged.
TEST(Select, ReplySetsReplaceTheCallersSets) {
  ChildRun run = play(START + " select max=4 rfds=[0,1,3] wfds=[2] efds=[3] to=1.000000\n"
                              " select=1 rfds=[3] wfds=[] efds=[]\n" + STEP,
                      [] {
                        fd_set r, w, e;
                        FD_ZERO(&r);
                        FD_ZERO(&w);
                        FD_ZERO(&e);
                        FD_SET(0, &r);
                        FD_SET(1, &r);
                        FD_SET(3, &r);
                        FD_SET(2, &w);
                        FD_SET(3, &e);
                        timeval to{1, 0};
                        print_result(Hselect(4, &r, &w, &e, &to));
                        printf("r %s w %s e %s to %ld\n", fds_text(4, &r).c_str(), fds_text(4, &w).c_str(),
                               fds_text(4, &e).c_str(), (long)to.tv_sec);
                      });
  EXPECT_EQ(run.out, "1 0\nr 3  w  e  to 1\n");
}

// An E reply sets only errno. The read set keeps {1}, as printed after the call.
TEST(Select, AFailureLeavesTheSetsAlone) {
  ChildRun run = play(START + " select max=2 rfds=[1] wfds=null efds=null to=null\n select=EINTR\n" + STEP, [] {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(1, &r);
    print_result(Hselect(2, &r, nullptr, nullptr, nullptr));
    printf("r %s\n", fds_text(2, &r).c_str());
  });
  EXPECT_EQ(run.out, "-1 4\nr 1 \n");
}

// Every reply answers a call that asked about read descriptors 3 and 4, below a max of 5, with no
// timeout. That combination is what the last four cases test against.
TEST(Select, MalformedSets) {
  struct Case {
    const char *reply;
    const char *message;
  } cases[] = {
      {" select=1 rfds=[3,,4] wfds=null efds=null", "empty entry in fd set"},
      {" select=1 rfds=[3,] wfds=null efds=null", "empty entry in fd set"},
      {" select=1 rfds=[5] wfds=null efds=null", "fd set member > max"},
      {" select=1 rfds=[3;4] wfds=null efds=null", "fd set separator not ,"},
      {" select=1 rfds=null wfds=null efds=null", "fd set start not ["},
      {" select=1 rfds=[] wfds=[] efds=null", "null fdset pointer"},
      {" select=1 rfds=[]wfds=null efds=null", "not a space before argument"},
      {" select=1 rfds=[] xfds=null efds=null", "argument name wrong"},
      {" select=1 rfds=[] wfds:null efds=null", "not = after argument name"},
      // Replies no kernel gives: a member that was not asked about, a count
      // that is not the number of members, nothing at all without a timeout.
      {" select=1 rfds=[2] wfds=null efds=null", "fd set member not asked for"},
      {" select=2 rfds=[3] wfds=null efds=null", "select count differs from the sets"},
      {" select=1 rfds=[3,4] wfds=null efds=null", "select count differs from the sets"},
      {" select=0 rfds=[] wfds=null efds=null", "select/poll returning 0 but infinite timeout"},
  };
  for (const auto &c : cases) {
    // The program's call is the same in every case. Only the reply line differs, and the reader
    // stops on it with 255.
    ChildRun run = play(START + " select max=5 rfds=[3,4] wfds=null efds=null to=null\n" + c.reply + "\n" + STEP, [] {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(3, &r);
      FD_SET(4, &r);
      Hselect(5, &r, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(run.status, 255) << c.reply;
    EXPECT_EQ(run.err, syntax(c.message)) << c.reply;
  }
}

// The library trusts a count above 0 to name its descriptor; a log that says
// otherwise must stop in the reader, not in the library's checks.
TEST(Select, ACountWithoutMembersStopsTheRun) {
  // A count of 1 with empty reply sets is refused in the reader. The write set lists no member, so
  // the count cannot be met.
  ChildRun run = play(START + " select max=5 rfds=null wfds=[4] efds=null to=0.000000\n"
                              " select=1 rfds=null wfds=[] efds=null\n" + STEP,
                      [] {
                        fd_set w;
                        FD_ZERO(&w);
                        FD_SET(4, &w);
                        timeval zero{0, 0};
                        Hselect(5, nullptr, &w, nullptr, &zero);
                      });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, syntax("select count differs from the sets"));
}

// ---------------------------------------------------------------------------
// poll.

const char POLL_CALL[] =
    " poll fds=[{fd=3, events=POLLIN, revents=0}, {fd=4, events=POLLOUT, revents=0}] timeout=100\n";

// The second entry starts with revents POLLERR, yet the call line in the log shows revents=0, and
// the output shows 0 afterwards. The caller's revents is not logged, and each entry's revents is
// taken from the reply.
void poll_two() {
  pollfd fds[] = {{3, POLLIN, 0}, {4, POLLOUT, POLLERR}};
  print_result(Hpoll(fds, 2, 100));
  printf("revents %d %d\n", fds[0].revents, fds[1].revents);
}

TEST(Poll, EntriesReplayOneByOne) {
  ChildRun run = play(START + POLL_CALL +
                          " poll=1 fds=[{fd=3, events=POLLIN, revents=POLLIN}, {fd=4, events=POLLOUT, revents=0}]\n" +
                          STEP,
                      poll_two, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1 0\nrevents 1 0\n");
  // The dump holds the errno word, then one 16-bit revents for each entry whose events are not 0.
  // Here both entries qualify, giving 1 and 0.
  EXPECT_EQ(run.dump, le<int32_t>(0) + le<int16_t>(1) + le<int16_t>(0));
}

// The reply's revents must be written in the fixed order IN, OUT, PRI, each at most once. Any
// other order, a repeat, or POLLHUP is refused with the message "pollfdevents PRI?".
TEST(Poll, EventSetSpellings) {
  struct Case {
    const char *revents;
    const char *out;  // or the syntax error
  } cases[] = {
      {"POLLIN|POLLPRI", "revents 3 0\n"},
      {"POLLOUT", "revents 4 0\n"},
      {"POLLIN|POLLOUT|POLLPRI", "revents 7 0\n"},
      {"POLLOUT|POLLIN", nullptr},
      {"POLLIN|POLLIN", nullptr},
      {"POLLHUP", nullptr},
  };
  // The entry asks for all three events, so the only thing being tested is how revents is spelled.
  for (const auto &c : cases) {
    std::string reply = std::string(" poll=1 fds=[{fd=3, events=POLLIN|POLLOUT|POLLPRI, revents=") + c.revents +
                        "}, {fd=4, events=POLLOUT, revents=0}]\n";
    ChildRun run = play(START +
                            " poll fds=[{fd=3, events=POLLIN|POLLOUT|POLLPRI, revents=0},"
                            " {fd=4, events=POLLOUT, revents=0}] timeout=100\n" +
                            reply + STEP,
                        [] {
                          pollfd fds[] = {{3, POLLIN | POLLOUT | POLLPRI, 0}, {4, POLLOUT, 0}};
                          print_result(Hpoll(fds, 2, 100));
                          printf("revents %d %d\n", fds[0].revents, fds[1].revents);
                        });
    if (c.out) {
      EXPECT_EQ(run.out, std::string("1 0\n") + c.out) << c.revents;
    } else {
      EXPECT_EQ(run.status, 255) << c.revents;
      EXPECT_EQ(run.err, syntax("pollfdevents PRI?")) << c.revents;
    }
  }
}

// Replies no kernel gives.  The count may exceed the entries with events
// shown (a hang-up or error is not logged) but not the open descriptors.
TEST(Poll, ImpossibleRepliesStopTheRun) {
  // A reply, its expected syntax message, and the timeout to call with. An entry with fd -1 and
  // events 0 may not receive revents. The count must equal the number of entries with revents. A
  // count of 0 is refused when the timeout is -1.
  struct Case {
    const char *reply;
    const char *message;
    int timeout;
  } cases[] = {
      {" poll=1 fds=[{fd=3, events=POLLIN, revents=POLLOUT}, {fd=-1, events=0, revents=0}]",
       "poll revents not asked for", 100},
      {" poll=1 fds=[{fd=3, events=POLLIN, revents=0}, {fd=-1, events=0, revents=POLLIN}]",
       "poll revents not asked for", 100},
      {" poll=0 fds=[{fd=3, events=POLLIN, revents=POLLIN}, {fd=-1, events=0, revents=0}]",
       "poll count differs from the entries", 100},
      {" poll=2 fds=[{fd=3, events=POLLIN, revents=POLLIN}, {fd=-1, events=0, revents=0}]",
       "poll count differs from the entries", 100},
      {" poll=0 fds=[{fd=3, events=POLLIN, revents=0}, {fd=-1, events=0, revents=0}]",
       "select/poll returning 0 but infinite timeout", -1},
  };
  for (const auto &c : cases) {
    // Static for the same reason as cmd in the fcntl test: the captureless lambda reads the value
    // that was set before the fork.
    static int timeout;
    timeout = c.timeout;
    std::string call = " poll fds=[{fd=3, events=POLLIN, revents=0}, {fd=-1, events=0, revents=0}] timeout=" +
                       std::to_string(c.timeout) + "\n";
    ChildRun run = play(START + call + c.reply + "\n" + STEP, [] {
      pollfd fds[] = {{3, POLLIN, 0}, {-1, 0, 0}};
      Hpoll(fds, 2, timeout);
    });
    EXPECT_EQ(run.status, 255) << c.reply;
    EXPECT_EQ(run.err, syntax(c.message)) << c.reply;
  }
}

// Each fds text replaces the array in the reply to POLL_CALL. The fd and events of each entry must
// repeat those of the call, and each brace, comma and field name is checked in turn.
TEST(Poll, MalformedArrays) {
  struct Case {
    const char *fds;
    const char *message;
  } cases[] = {
      {"{fd=3, events=POLLIN, revents=0}, {fd=4, events=POLLOUT, revents=0}]", "pollfds start not ["},
      {"[{fd=3, events=POLLIN, revents=0} {fd=4, events=POLLOUT, revents=0}]", "separator in pollfds"},
      {"[{fd=3, events=POLLIN, revents=0}, {fd=5, events=POLLOUT, revents=0}]", "poll fds[].fd changed"},
      {"[{fd=3, events=POLLOUT, revents=0}, {fd=4, events=POLLOUT, revents=0}]", "poll fds[].events changed"},
      {"[{fd 3, events=POLLIN, revents=0}, {fd=4, events=POLLOUT, revents=0}]", "{fd= in pollfds"},
      {"[{fd=3 events=POLLIN, revents=0}, {fd=4, events=POLLOUT, revents=0}]", ", events= in pollfds"},
      {"[{fd=3, events=POLLIN revents=0}, {fd=4, events=POLLOUT, revents=0}]", ", revents= in pollfds"},
      {"[{fd=3, events=POLLIN, revents=0)", "} in pollfds"},
      {"[{fd=3, events=POLLIN, revents=0}, {fd=4, events=POLLOUT, revents=0}, ]", "pollfds end not ]"},
  };
  for (const auto &c : cases) {
    ChildRun run = play(START + POLL_CALL + " poll=0 fds=" + c.fds + "\n" + STEP, poll_two);
    EXPECT_EQ(run.status, 255) << c.fds;
    EXPECT_EQ(run.err, syntax(c.message)) << c.fds;
  }
}

// ---------------------------------------------------------------------------
// recvfrom, read and byte blocks.

TEST(Recvfrom, AddressesOfBothFamilies) {
  // The numbers 10 and 2 printed for the family are AF_INET6 and AF_INET on this platform. The
  // lengths 28 and 16 are the sizes of their socket address structures. A %7 after an IPv6 address
  // fills the scope id.
  struct Case {
    const char *addr;
    const char *out;
  } cases[] = {
      {"[::1]:53", "12 len 28 family 10 port 53 text ::1\n"},
      {"192.0.2.1:53", "12 len 16 family 2 port 53 text 192.0.2.1\n"},
      {"[2001:db8::2%7]:5353", "12 len 28 family 10 port 5353 text 2001:db8::2 scope 7\n"},
  };
  for (const auto &c : cases) {
    std::string log = START + " recvfrom fd=3 buflen=512\n recvfrom=OK addr=" + c.addr +
                      "\n     00010203 04050607 08090a0b.\n" + STEP;
    ChildRun run = play(log, [] {
      char buf[512];
      sockaddr_in6 from;
      int len = sizeof from;
      int n = Hrecvfrom(3, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      char text[64];
      // from is a sockaddr_in6 buffer. An IPv4 reply fills it as a sockaddr_in, so the address
      // field has to be picked by family.
      const void *raw = from.sin6_family == AF_INET6 ? (const void *)&from.sin6_addr
                                                    : (const void *)&reinterpret_cast<sockaddr_in *>(&from)->sin_addr;
      inet_ntop(from.sin6_family, raw, text, sizeof text);
      printf("%d len %d family %d port %d text %s", n, len, from.sin6_family, ntohs(from.sin6_port), text);
      if (from.sin6_family == AF_INET6 && from.sin6_scope_id) printf(" scope %u", from.sin6_scope_id);
      printf("\n");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// Addresses the reader refuses. The block after each one is empty, so the address is the only
// thing that can fail.
TEST(Recvfrom, MalformedAddresses) {
  struct Case {
    const char *addr;
    const char *message;
  } cases[] = {
      {"192.0.2.1:70000", "port too large"},
      {"192.0.2.1", "missing :"},
      {"[::1:53", "missing ]"},
      {"[::1]53", "expected : after ]"},
      {"192.0.2.1:53x", "invalid port (bad syntax)"},
      {"192.0.2.1:53 ", "junk at end of line"},
      {"300.0.0.1:53", "invalid address"},
  };
  for (const auto &c : cases) {
    // The block is "     .", no bytes at all, so a good address would pass.
    ChildRun run = play(START + " recvfrom fd=3 buflen=512\n recvfrom=OK addr=" + c.addr + "\n     .\n" + STEP, [] {
      char buf[512];
      sockaddr_in6 from;
      int len = sizeof from;
      Hrecvfrom(3, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    });
    // Only the end of the message is compared, because the address conversion may write its own
    // reason first.
    EXPECT_EQ(run.status, 255) << c.addr;
    // The address conversion may say why it refused first.
    EXPECT_TRUE(run.err.ends_with(syntax(c.message))) << c.addr << ": " << run.err;
  }
}

// Writes n bytes of 5a as a byte block. A line starts every 32 bytes with a line feed and five
// blanks, and a blank separates each four bytes; the block ends with ".\n". For n of 5 this gives
// "\n     5a5a5a5a 5a.\n". The leading line feed ends the previous line, and substr(1) drops it
// when the block follows a line that already ended.
std::string block_of(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += i % 32 ? (i % 4 ? "" : " ") : "\n     ";
    s += "5a";
  }
  return s + ".\n";
}

// Byte blocks for a read with buflen 512. Anything after the stop is ignored, and any run of
// blanks or tabs may indent a line. Byte 513 overflows the buffer. Hex digits must be lower case,
// and the two digits of one byte must be adjacent.
TEST(Read, ByteBlocks) {
  struct Case {
    std::string block;
    bool ok;
    const char *out;  // or the syntax error
  } cases[] = {
      {"     .\n", true, "0\n"},
      {"     .anything after the stop\n", true, "0\n"},
      {"\t0a0b\n  0c .\n", true, "3 0a0b0c\n"},
      {block_of(512).substr(1), true, "512\n"},
      {block_of(513).substr(1), false, "buffer overflow in bytes"},
      {"     0A.\n", false, "invalid second hex digit"},
      {"     A0.\n", false, "invalid first hex digit"},
      {"     0 1.\n", false, "invalid second hex digit"},
  };
  for (const auto &c : cases) {
    ChildRun run = play(START + " read fd=0 buflen=512\n read=OK\n" + c.block + STEP, [] {
      unsigned char buf[512];
      int n = Hread(0, buf, sizeof buf);
      printf("%d", n);
      // Only a short read prints its bytes. The first three bytes are enough to show "0a0b0c".
      if (n > 0 && n < 4) printf(" %02x%02x%02x", buf[0], buf[1], buf[2]);
      printf("\n");
    });
    if (c.ok) {
      EXPECT_EQ(run.status, 0) << c.block << run.err;
      EXPECT_EQ(run.out, c.out) << c.block;
    } else {
      EXPECT_EQ(run.status, 255) << c.block;
      EXPECT_EQ(run.err, syntax(c.out)) << c.block;
    }
  }
}

// A block cut off at a hex digit, between digits, or before it starts: each is reported as end of
// input.
TEST(Read, ALogEndingInsideABlock) {
  for (const char *block : {"     0", "     01", ""}) {
    ChildRun run = play(START + " read fd=0 buflen=512\n read=OK\n" + block, [] {
      char buf[512];
      Hread(0, buf, sizeof buf);
    });
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, syntax("eof at syscall reply")) << block;
  }
}

// A failed read has no byte block. Its time line follows the E token line directly.
TEST(Read, AFailureHasNoBlockButATimeLine) {
  ChildRun run = play(START + " read fd=0 buflen=8\n read=EINTR\n" + STEP, [] {
    char buf[8];
    print_result(Hread(0, buf, sizeof buf));
  });
  EXPECT_EQ(run.out, "-1 4\n");
}

// The write count is checked against the block of the call, which holds two bytes. A count of 3 is
// refused, and a short count of 1 is passed on as the result.
TEST(Write, CountMustNotExceedTheData) {
  ChildRun run = play(START + " write fd=1\n     6869.\n write=3\n" + STEP, [] { Hwrite(1, "hi", 2); });
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, syntax("return value larger than length"));
  run = play(START + " write fd=1\n     6869.\n write=1\n" + STEP, [] { print_result(Hwrite(1, "hi", 2)); });
  EXPECT_EQ(run.out, "1 0\n");
}

// ---------------------------------------------------------------------------
// The fuzzraw dump.

TEST(Dump, AWholeRun) {
  // The sendto block directly follows its call line, because block_of starts with a line feed. The
  // same holds for the 50-byte block after the recvfrom reply line.
  std::string block50 = block_of(50);
  std::string log = " start 1000.250000\n"
                    " socket domain=AF_INET type=SOCK_DGRAM\n socket=3\n" + STEP +
                    " sendto fd=3 addr=127.0.0.1:53" + block_of(40) + " sendto=40\n" + STEP +
                    " select max=4 rfds=[3] wfds=null efds=null to=null\n select=1 rfds=[3] wfds=null efds=null\n" +
                    STEP + " recvfrom fd=3 buflen=512\n recvfrom=OK addr=192.0.2.1:53" + block50 + STEP +
                    " close fd=3\n close=OK\n" + STEP;
  // The order of calls fixes the order of the dump: the first clock query writes the start time,
  // and then each logged call writes its reply.
  ChildRun run = play(
      log,
      [] {
        timeval tv;
        Hgettimeofday(&tv, nullptr);
        int s = Hsocket(AF_INET, SOCK_DGRAM, 17);
        unsigned char dgram[40];
        memset(dgram, 0x5a, sizeof dgram);
        sockaddr_in to = v4("127.0.0.1", 53);
        Hsendto(s, dgram, 40, 0, sa(&to), sizeof to);
        fd_set r;
        FD_ZERO(&r);
        FD_SET(3, &r);
        Hselect(4, &r, nullptr, nullptr, nullptr);
        char buf[512];
        sockaddr_in6 from;
        int len = sizeof from;
        Hrecvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        timespec ts;
        Hclock_gettime(CLOCK_MONOTONIC, &ts);  // adds nothing
        Hgetpid();                             // nor this
        Hclose(s);
        Tharness_exit(0);  // closes the dump
      },
      true);
  // 115 bytes: 16 for the clock, 8 for socket, 8 for sendto, 4 + 2 for select, 4 + 4 + 9 + 2 + 4 +
  // 50 for recvfrom, and 4 for close. The 50 bytes of 5a appear as 'Z'.
  EXPECT_EQ(run.status, 0) << run.err;
  std::string want = le<int64_t>(1000) + le<int64_t>(250000) +           // delta
                     le<int32_t>(0) + le<int32_t>(3) +                   // socket: e, newfd
                     le<int32_t>(0) + le<int32_t>(40) +                  // sendto: e, r
                     le<int32_t>(0) + le<uint16_t>(0x0001) +             // select: e, fdmap
                     le<int32_t>(0) + le<int32_t>(9) + "192.0.2.1" +     // recvfrom: e, al, addrtext
                     le<uint16_t>(53) + le<int32_t>(50) + std::string(50, 'Z') +  // port, bl, bytes
                     le<int32_t>(0);                                     // close: e
  EXPECT_EQ(run.dump.size(), 115u);
  EXPECT_EQ(run.dump, want);
  // Offset 36 is the select's fdmap, after 16 clock bytes, 16 for socket and sendto, and the
  // select's 4-byte errno. With max 4, descriptor 3 lands in bit 0.
  EXPECT_EQ(run.dump.substr(36, 2), std::string("\x01\x00", 2)) << "the read set {3} of max 4";
}

// A failed call dumps nothing but its errno word. For ECONNREFUSED, 111, that is the bytes 6f 00
// 00 00.
TEST(Dump, FailuresDumpTheirErrnoOnly) {
  ChildRun run = play(START + " connect fd=3 addr=127.0.0.1:53\n connect=ECONNREFUSED\n" + STEP, [] {
    sockaddr_in to = v4("127.0.0.1", 53);
    Hconnect(3, sa(&to), sizeof to);
  }, true);
  EXPECT_EQ(run.dump, std::string("\x6f\x00\x00\x00", 4));
}

// Each descriptor i below max takes position max-1-i, in word position/16 at bit position%16. For
// max 20, descriptor 19 is bit 0 of the first word, and descriptor 0 is position 19, which is bit
// 3 of the second word, giving 0x0008.
TEST(Dump, FdmapWords) {
  struct Case {
    int max;
    std::vector<int> members;
    std::string words;
  } cases[] = {
      {4, {3}, le<uint16_t>(0x0001)},
      {4, {0}, le<uint16_t>(0x0008)},
      {16, {0, 15}, le<uint16_t>(0x8001)},
      {0, {}, ""},
      // Beyond 16: the highest descriptors first, highest in bit 0.
      {20, {0, 19}, le<uint16_t>(0x0001) + le<uint16_t>(0x0008)},
      {20, {4, 18}, le<uint16_t>(0x8002) + le<uint16_t>(0x0000)},
  };
  for (const auto &c : cases) {
    std::string set = "[";
    for (int m : c.members) {
      if (set.size() > 1) set += ',';
      set += std::to_string(m);
    }
    set += "]";
    std::string log = START + " select max=" + std::to_string(c.max) + " rfds=" + (c.max ? set : "[]") +
                      " wfds=null efds=[] to=0.000000\n select=" + std::to_string(c.members.size()) +
                      " rfds=" + set + " wfds=null efds=[]\n" + STEP;
    // A pointer for the captureless lambda. It points into the cases array, which outlives play
    // because the child runs and exits inside that call.
    static const Case *cur;
    cur = &c;
    ChildRun run = play(log, [] {
      fd_set r, e;
      FD_ZERO(&r);
      FD_ZERO(&e);
      for (int m : cur->members) FD_SET(m, &r);
      timeval zero{0, 0};
      Hselect(cur->max, &r, nullptr, &e, &zero);
    }, true);
    EXPECT_EQ(run.status, 0) << run.err;
    // e, then the words of the read set, then those of the (empty) except set.
    std::string empty;
    // The except set is passed in and comes back empty. It adds as many zero bytes as the read
    // set's words use, and none when max is 0.
    for (size_t i = 0; i < c.words.size(); i++) empty += '\0';
    EXPECT_EQ(run.dump, le<int32_t>(0) + c.words + empty) << c.max;
  }
}

// The entry for descriptor 5 asks for no events, so it writes nothing to the dump. Only the
// revents of descriptors 3 and 4 follow the errno word.
TEST(Dump, PollDumpsEntriesWithEvents) {
  ChildRun run = play(START +
                          " poll fds=[{fd=3, events=POLLIN, revents=0}, {fd=5, events=0, revents=0}, "
                          "{fd=4, events=POLLOUT, revents=0}] timeout=-1\n"
                          " poll=2 fds=[{fd=3, events=POLLIN, revents=POLLIN}, {fd=5, events=0, revents=0}, "
                          "{fd=4, events=POLLOUT, revents=POLLOUT}]\n" + STEP,
                      [] {
                        pollfd fds[] = {{3, POLLIN, 0}, {5, 0, 0}, {4, POLLOUT, 0}};
                        print_result(Hpoll(fds, 3, -1));
                      },
                      true);
  EXPECT_EQ(run.out, "2 0\n");
  EXPECT_EQ(run.dump, le<int32_t>(0) + le<int16_t>(POLLIN) + le<int16_t>(POLLOUT));
}

// The first query dumps the absolute clock. Each later query dumps the seconds and microseconds
// gone by since the previous query: 0.900000 after the close's step, then 0 and 0.
TEST(Dump, ClockStepsFromTheLastQuery) {
  ChildRun run = play(" start 1000.250000\n close fd=3\n close=OK\n +0.900000\n", [] {
    timeval tv;
    Hgettimeofday(&tv, nullptr);
    Hclose(3);
    Hgettimeofday(&tv, nullptr);
    Hgettimeofday(&tv, nullptr);
  }, true);
  EXPECT_EQ(run.dump, le<int64_t>(1000) + le<int64_t>(250000) + le<int32_t>(0) + le<int64_t>(0) +
                          le<int64_t>(900000) + le<int64_t>(0) + le<int64_t>(0));
}

// want_dump is left false, so the dump variable is never set, and the harness writes nothing even
// though the program queried the clock and made a call.
TEST(Dump, NothingWithoutTheVariable) {
  ChildRun run = play(START + " close fd=3\n close=OK\n" + STEP, [] {
    timeval tv;
    Hgettimeofday(&tv, nullptr);
    Hclose(3);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.dump, "");
}

}  // namespace
