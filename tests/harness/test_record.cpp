// test_record.cpp - the record flavour against the real kernel (loopback and
// pipes only) and the tracking allocator of the glue.  Every case runs in a
// child of its own, so each starts with a fresh harness and allocation count.
#include "child.h"
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <ctype.h>
#include <sstream>
#include <string>

extern "C" int Hmain(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// Whether l is prefix + seconds + "." + six digits of microseconds.
bool is_reading(const std::string &l, const std::string &prefix) {
  if (!l.starts_with(prefix)) return false;
  size_t dot = l.find('.', prefix.size());
  // Every character after the prefix must be a digit except one dot, with at least one digit
  // before it and exactly six after: " +1.000250" passes (prefix 2, dot at 3, size 10 = 3 + 7),
  // while " +1.25" fails the length check.
  if (dot == std::string::npos || dot == prefix.size() || l.size() != dot + 7) return false;
  for (size_t i = prefix.size(); i < l.size(); i++)
    if (i != dot && !isdigit((unsigned char)l[i])) return false;
  return true;
}

// The log with its clock readings, which differ from run to run, replaced
// by "T".
std::string without_times(const std::string &log) {
  // Works line by line, so each output line ends in a newline even if the input's last line lacked
  // one; lines that are not whole readings pass through unchanged.
  std::istringstream in(log);
  std::string out, l;
  while (std::getline(in, l)) {
    if (is_reading(l, " start "))
      l = " start T";
    else if (is_reading(l, " +"))
      l = " +T";
    out += l + "\n";
  }
  return out;
}

// Port 0 leaves bind free to choose any port, which the select test then reads back with
// getsockname.
sockaddr_in v4(const char *text, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// Turns a pointer to any address struct into the generic sockaddr pointer the hooked calls take.
const sockaddr *sa(const void *a) { return static_cast<const sockaddr *>(a); }

// ---------------------------------------------------------------------------
// Record flavour.

TEST(Record, NoLoggedCallLeavesAnEmptyLog) {
  ChildRun run;
  // want_out gives the log its own stream, kept in outlog; without it the log lands in out, as the
  // standard-output test below shows.
  run.want_out = true;
  // A child that makes no hooked call writes nothing at all, not even a start line.
  run_child(run, [] {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outlog, "");
}

TEST(Record, AFirstTimeQueryGetsTheStartTime) {
  ChildRun run;
  run.want_out = true;
  run_child(run, [] {
    timeval tv;
    Hgettimeofday(&tv, nullptr);
    // The child prints the value it was handed in the start-line format, so outlog must equal out
    // exactly: the start reading and the first gettimeofday result are the same.
    printf(" start %ld.%06ld\n", (long)tv.tv_sec, (long)tv.tv_usec);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.outlog, run.out);
  EXPECT_EQ(without_times(run.outlog), " start T\n");
}

TEST(Record, EveryCallIsLoggedWithItsRealResult) {
  ChildRun run;
  run.want_out = true;
  // The child prints the log it expects, with the descriptors it got.
  run_child(run, [] {
    std::string want = " start T\n";
    // Each result line is followed by a time-step line, which without_times turns into " +T".
    auto expect = [&](const std::string &entry) { want += entry + " +T\n"; };
    int s = Hsocket(AF_INET, SOCK_DGRAM, 0);
    std::string fd = std::to_string(s);
    want += " socket domain=AF_INET type=SOCK_DGRAM\n";
    expect(" socket=" + fd + "\n");
    int fl = Hfcntl(s, F_GETFL, 0);
    want += " fcntl fd=" + fd + " cmd=F_GETFL\n";
    // For F_GETFL the log keeps only whether O_NONBLOCK was set in the returned flags, clear here
    // on a fresh socket.
    expect(" fcntl=~O_NONBLOCK&...\n");
    Hfcntl(s, F_SETFL, fl | O_NONBLOCK);
    want += " fcntl fd=" + fd + " cmd=F_SETFL O_NONBLOCK|...\n";
    expect(" fcntl=OK\n");
    // The discard port: nothing answers, nothing leaves the machine.
    sockaddr_in to = v4("127.0.0.1", 9);
    int sent = Hsendto(s, "\x01\x02\x03\x04\x05", 5, 0, sa(&to), sizeof to);
    // The five bytes follow as a byte block: groups of four, a space between groups, and a dot
    // ending the block.
    want += " sendto fd=" + fd + " addr=127.0.0.1:9\n     01020304 05.\n";
    expect(" sendto=" + std::to_string(sent) + "\n");
    char buf[64];
    sockaddr_in from;
    int fromlen = sizeof from;
    int got = Hrecvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    // Plain output printed before the expected log; the first check below compares everything
    // before " start".
    printf("recvfrom %d %s\n", got, strerror(errno));
    want += " recvfrom fd=" + fd + " buflen=64\n";
    expect(" recvfrom=EAGAIN\n");
    // An errno without a name keeps a token the reader takes back.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    int c = Hconnect(s, sa(&six), sizeof six);
    printf("connect %d %s\n", c, strerror(errno));
    want += " connect fd=" + fd + " addr=[::]:0\n";
    // EAFNOSUPPORT has no name in the log, so its result is written as "E#" followed by the
    // number.
    expect(" connect=E#" + std::to_string(EAFNOSUPPORT) + "\n");
    Hclose(s);
    want += " close fd=" + fd + "\n";
    expect(" close=OK\n");
    // The second close of the same descriptor still reaches the kernel and is logged with EBADF.
    int c2 = Hclose(s);
    printf("close again %d %s\n", c2, strerror(errno));
    want += " close fd=" + fd + "\n";
    expect(" close=EBADF\n");

    int p[2];
    // The pipe is made with the unhooked call, so it adds no entry to the log.
    if (pipe(p)) abort();
    std::string r = std::to_string(p[0]), w = std::to_string(p[1]);
    Hwrite(p[1], "hi", 2);
    want += " write fd=" + w + "\n     6869.\n";
    expect(" write=2\n");
    close(p[1]);
    int n = Hread(p[0], buf, sizeof buf);
    want += " read fd=" + r + " buflen=64\n";
    // read logs OK with the received bytes as a block instead of a count; the end-of-file read
    // below gives an empty block.
    expect(" read=OK\n     6869.\n");
    int eof = Hread(p[0], buf, sizeof buf);
    want += " read fd=" + r + " buflen=64\n";
    expect(" read=OK\n     .\n");
    printf("read %d then %d\n", n, eof);
    // Hexit writes this line, but 3 is not the child's status: run.status is expected to be 0
    // below.
    want += " exit 3\n";
    printf("%s", want.c_str());
    Hexit(3);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, run.out.find(" start")),
            "recvfrom -1 Resource temporarily unavailable\n"
            "connect -1 Address family not supported by protocol\n"
            "close again -1 Bad file descriptor\n"
            "read 2 then 0\n");
  // The expected log already carries T for every reading, so only the recorded one goes through
  // without_times.
  EXPECT_EQ(without_times(run.outlog), run.out.substr(run.out.find(" start")));
}

TEST(Record, SetsEventsAndADatagramAsTheKernelLeftThem) {
  ChildRun run;
  run.want_out = true;
  run_child(run, [] {
    // Two loopback UDP sockets: a sends b a datagram of 33 bytes, unlogged,
    // before the logged calls look at it.
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr_a = v4("127.0.0.1", 0), addr_b = v4("127.0.0.1", 0);
    socklen_t len = sizeof addr_a;
    if (bind(a, sa(&addr_a), len) || bind(b, sa(&addr_b), len) ||
        getsockname(a, reinterpret_cast<sockaddr *>(&addr_a), &len) ||
        getsockname(b, reinterpret_cast<sockaddr *>(&addr_b), &len))
      abort();
    unsigned char dgram[33];
    for (int i = 0; i < 33; i++) dgram[i] = (unsigned char)i;
    if (sendto(a, dgram, sizeof dgram, 0, sa(&addr_b), len) != 33) abort();
    std::string fa = std::to_string(a), fb = std::to_string(b);
    std::string want = " start T\n";

    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(a, &r);
    FD_SET(b, &r);
    // select takes one above the highest descriptor.
    int max = (a > b ? a : b) + 1;
    timeval to{5, 0};
    int n = Hselect(max, &r, &w, nullptr, &to);
    // Sets are listed in ascending descriptor order, whichever socket was opened first.
    std::string rfds = a < b ? fa + "," + fb : fb + "," + fa;
    want += " select max=" + std::to_string(max) + " rfds=[" + rfds + "] wfds=[] efds=null to=5.000000\n";
    // Only b has data waiting, so the returned read set holds b alone and select returns 1.
    want += " select=1 rfds=[" + fb + "] wfds=[] efds=null\n +T\n";

    // a is writable at once and b has the datagram, so a zero timeout still reports both entries.
    pollfd fds[] = {{b, POLLIN | POLLPRI, 0}, {a, POLLOUT, 0}};
    int p = Hpoll(fds, 2, 0);
    want += " poll fds=[{fd=" + fb + ", events=POLLIN|POLLPRI, revents=0}, {fd=" + fa +
            ", events=POLLOUT, revents=0}] timeout=0\n";
    want += " poll=2 fds=[{fd=" + fb + ", events=POLLIN|POLLPRI, revents=POLLIN}, {fd=" + fa +
            ", events=POLLOUT, revents=POLLOUT}]\n +T\n";

    char buf[64];
    sockaddr_in6 from;
    int fromlen = sizeof from;
    // from is a sockaddr_in6 but the sender is IPv4, so fromlen shrinks to 16, the size of
    // sockaddr_in, as "len 16" checks.
    int got = Hrecvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    want += " recvfrom fd=" + fb + " buflen=64\n";
    // 33 bytes make one full line of 32 in eight groups and a second line with the last byte,
    // 0x20.
    want += " recvfrom=OK addr=127.0.0.1:" + std::to_string(ntohs(addr_a.sin_port)) +
            "\n     00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f"
            "\n     20.\n +T\n";

    // A connection in progress fails the call with its own errno.
    int s = Hsocket(AF_INET, SOCK_STREAM, 0);
    std::string fs = std::to_string(s);
    Hfcntl(s, F_SETFL, O_NONBLOCK);
    sockaddr_in discard = v4("127.0.0.1", 9);
    int c = Hconnect(s, sa(&discard), sizeof discard);
    // errno is kept before the printf calls below can change it.
    int e = errno;
    want += " socket domain=AF_INET type=SOCK_STREAM\n socket=" + fs + "\n +T\n";
    want += " fcntl fd=" + fs + " cmd=F_SETFL O_NONBLOCK|...\n fcntl=OK\n +T\n";
    want += " connect fd=" + fs + " addr=127.0.0.1:9\n connect=EINPROGRESS\n +T\n";
    want += " exit 0\n";
    // On Linux POLLIN is 1 and POLLOUT is 4, the revents values checked below.
    printf("select %d %d poll %d %d %d recvfrom %d len %d connect %d %s\n", n, FD_ISSET(b, &r) && !FD_ISSET(a, &r), p,
           fds[0].revents, fds[1].revents, got, fromlen, c, e == EINPROGRESS ? "EINPROGRESS" : strerror(e));
    printf("%s", want.c_str());
    Hexit(0);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, run.out.find(" start")),
            "select 1 1 poll 2 1 4 recvfrom 33 len 16 connect -1 EINPROGRESS\n");
  EXPECT_EQ(without_times(run.outlog), run.out.substr(run.out.find(" start")));
}

TEST(Record, TimeLineBorrowsASecondForNegativeMicroseconds) {
  ChildRun run;
  run.want_out = true;
  run_child(run, [] {
    // Setup comes first so the clock fields below are changed on a reading that already exists.
    Tensuresetup();
    // Move the last reading one to two seconds back, to a microsecond count
    // the next reading will almost surely be below: the step must borrow.
    currenttime.sec -= 2;
    currenttime.usec = 999999;
    // The close logs a call, a result and a time step measured against the altered reading.
    Hclose(-1);
  });
  ASSERT_TRUE(run.outlog.ends_with("\n")) << run.outlog;
  // The last line of the log is the time step after the close result; searching starts before the
  // final newline to skip it.
  std::string step = run.outlog.substr(run.outlog.rfind('\n', run.outlog.size() - 2) + 1);
  step.pop_back();
  ASSERT_TRUE(is_reading(step, " +")) << run.outlog;
  // Seconds follow the two-character " +" prefix and stol stops at the dot. Example: moved back to
  // (S-2, 999999) and read again at (S, u), the step is 2 s less (999999 - u) µs, which borrows to
  // 1 s and u + 1 µs; 2 only if the next second began.
  long sec = std::stol(step.substr(2));
  EXPECT_GE(sec, 1);
  EXPECT_LE(sec, 2);
}

TEST(Record, WithoutOutFdTheLogGoesToStandardOutput) {
  ChildRun run;
  run_child(run, [] { Hclose(-1); });
  // One entry: call line, result line and time step, all on standard output.
  EXPECT_EQ(without_times(run.out), " start T\n close fd=-1\n close=EBADF\n +T\n");
}

TEST(Record, ArgumentsTheLogCannotCarryEndTheRunBeforeAnyEntry) {
  struct Case {
    void (*call)();
    const char *message;
  } cases[] = {
      {[] { Hsocket(AF_UNIX, SOCK_DGRAM, 0); },
       "ovra test harness: case not handled: system call socket, arg domain"},
      {[] { Hsocket(AF_INET, SOCK_RAW, 0); },
       "ovra test harness: case not handled: system call socket, arg type"},
      {[] { Hfcntl(0, F_GETFD); }, "ovra test harness: case not handled: system call fcntl, arg cmd"},
      {[] {
         sockaddr_in to = v4("127.0.0.1", 9);
         Hsendto(0, "", 0, MSG_DONTWAIT, sa(&to), sizeof to);
       },
       "ovra test harness: case not handled: system call sendto, arg flags"},
      {[] {
         char b[4];
         int len = 8;
         // An *addrlen of 8 is the value refused here.
         Hrecvfrom(0, b, 4, 0, reinterpret_cast<sockaddr *>(b), &len);
       },
       "ovra test harness: case not handled: system call recvfrom, arg *addrlen"},
  };
  // Each case gives an argument the log has no spelling for: status 255, a message on stderr with
  // no trailing newline, and not even a start line.
  for (const auto &c : cases) {
    ChildRun run;
    run.want_out = true;
    run_child(run, c.call);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.outlog, "");
  }
}

TEST(Record, ABadOutFdIsAFailure) {
  ChildRun run;
  // A value with trailing characters is refused before anything is written, so out stays empty.
  run.env = {{"OVRA_TEST_OUT_FD", "1x"}};
  run_child(run, [] { Hclose(-1); });
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("OVRA_TEST_OUT_FD bad value"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// ---------------------------------------------------------------------------
// Tracking allocator.

TEST(Allocator, FreshBlocksHoldTheNewFill) {
  ChildRun run;
  run_child(run, [] {
    auto *p = static_cast<unsigned char *>(Hmalloc(16));
    int ok = 1;
    // Every byte of a new block holds 0xc7; the second value printed is the address modulo
    // alignof(max_align_t), so 0 means fully aligned.
    for (int i = 0; i < 16; i++) ok &= p[i] == 0xc7;
    printf("%d %d\n", ok, (int)((uintptr_t)p % alignof(max_align_t)));
    Hfree(p);
    // Freeing null is accepted: the run continues and exits normally.
    Hfree(nullptr);
  });
  EXPECT_EQ(run.out, "1 0\n");
}

TEST(Allocator, ReallocMovesCopiesAndReleases) {
  ChildRun run;
  run_child(run, [] {
    auto *p = static_cast<unsigned char *>(Hmalloc(16));
    for (int i = 0; i < 16; i++) p[i] = (unsigned char)i;
    // Even a shrinking realloc hands back a new block, copying the first 8 bytes.
    auto *q = static_cast<unsigned char *>(Hrealloc(p, 8));
    printf("moved %d\n", q != p);
    for (int i = 0; i < 8; i++) printf("%d ", q[i]);
    printf("\n");
#if !defined(__SANITIZE_ADDRESS__)
    // The released block, read at once, before anything reuses it; the
    // allocator's own bookkeeping sits in front of the data.
    int fill = 1;
    // A released block's bytes are set to 0x38; under AddressSanitizer reading freed memory would
    // be reported, so that build prints the expected line instead.
    for (int i = 0; i < 16; i++) fill &= p[i] == 0x38;
    printf("released fill %d\n", fill);
#else
    printf("released fill 1\n");
#endif
    auto *r = static_cast<unsigned char *>(Hrealloc(q, 12));
    int grown = 1;
    // Bytes past the copied 8 come back with the new-block fill.
    for (int i = 8; i < 12; i++) grown &= r[i] == 0xc7;
    printf("grown tail %d\n", grown);
    Hfree(r);
    Hrealloc(nullptr, 5);
    Tharness_exit(0);
  });
  EXPECT_EQ(run.out, "moved 1\n0 1 2 3 4 5 6 7 \nreleased fill 1\ngrown tail 1\n");
  // Hrealloc(null) made the fourth block, which was left.
  EXPECT_EQ(run.err, "ovra test harness: memory leaked: 4\n");
}

TEST(Allocator, StopPointEndsTheRunInsideThatAllocation) {
  struct Case {
    const char *at;
    const char *reached;
  } cases[] = {
      {"1", ""},
      {"2", "malloc\n"},
      {"3", "malloc\nrealloc\n"},
      {"4", "malloc\nrealloc\nmalloc\n"},
  };
  for (const auto &c : cases) {
    ChildRun run;
    run.env = {{"OVRA_REGRESS_MALLOCFAILAT", c.at}};
    run_child(run, [] {
      // Unbuffered so every line printed before the abort reaches run.out; a buffered line would
      // be lost when the child aborts.
      setvbuf(stdout, nullptr, _IONBF, 0);
      // Allocations count from 1 in each fresh child and realloc counts as one; stop point N
      // aborts inside call N, so only the lines before it appear.
      void *p = Hmalloc(1);  // 1
      printf("malloc\n");
      p = Hrealloc(p, 2);  // 2
      printf("realloc\n");
      Hmalloc(3);  // 3
      printf("malloc\n");
      Hrealloc(p, 4);  // 4
      printf("realloc\n");
    });
    EXPECT_EQ(run.signal, SIGABRT) << c.at;
    EXPECT_EQ(run.out, c.reached) << c.at;
    // The stop is an assertion failure, not a null return.
    EXPECT_NE(run.err.find("newnode->count != mallocfailat"), std::string::npos) << run.err;
  }
}

TEST(Allocator, StopPointMustBeAPlainPositiveNumber) {
  // Refused: zero, trailing characters, empty, a minus sign, leading space and a plus sign;
  // Hmalloc(1) never returns.
  for (const char *at : {"0", "12x", "", "-3", " 3", "+3"}) {
    ChildRun run;
    run.env = {{"OVRA_REGRESS_MALLOCFAILAT", at}};
    run_child(run, [] {
      Hmalloc(1);
      printf("not reached\n");
    });
    EXPECT_EQ(run.status, 255) << at;
    EXPECT_EQ(run.err, "ovra test harness: failure: OVRA_REGRESS_MALLOCFAILAT bad value: "
                       "Invalid argument\n")
        << at;
    EXPECT_EQ(run.out, "");
  }
}

TEST(Allocator, LeakReportListsTheNumbersOfBlocksStillHeld) {
  ChildRun run;
  run_child(run, [] {
    void *blocks[13];
    // Index 0 stays unused so blocks[i] is allocation number i in this fresh child; 5, 9 and 12
    // are kept.
    for (int i = 1; i <= 12; i++) blocks[i] = Hmalloc((size_t)i);
    for (int i = 1; i <= 12; i++)
      if (i != 5 && i != 9 && i != 12) Hfree(blocks[i]);
    // The run ends with the given status after the report, which lists block numbers in ascending
    // order.
    Tharness_exit(4);
  });
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "ovra test harness: memory leaked: 5 9 12\n");
}

TEST(Allocator, ZeroBytesIsABrokenInvariant) {
  ChildRun run;
  // A zero-size request trips the allocator's assertion on sz and aborts.
  run_child(run, [] { Hmalloc(0); });
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_NE(run.err.find("Assertion `sz' failed"), std::string::npos) << run.err;
}

}  // namespace
