// test_rawfuzz.cpp - the raw-fuzz flavour: each hook takes its outcome from
// the fuzzraw stream, every field checked against what a kernel could hand
// back, the descriptor table, the clock steps, the end check and the trace.
// Each case reads a small stream in a child of its own.
#include "child.h"
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

// Tests the raw-fuzz mode, where each H-prefixed hook reads its result from a byte stream instead
// of asking the kernel. The helpers write a stream to a temporary file, hand its descriptor to a
// child run through the environment, and run a body that calls the hooks and prints what they
// return. Streams with values no kernel could give must make the child exit with status 255 and a
// format error on stderr. Good streams check how results, descriptor sets, poll results,
// addresses, clock steps and the trace come out.
extern "C" int Hmain(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// Copies the bytes of v as they lie in memory, so the streams below match the harness only on a
// little-endian host; the trace test shows 03000000 decoding to 3.
template <class T> std::string le(T v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

const std::string OK = le<int32_t>(0);  // "e" of a call that succeeds

// Runs body with the raw input on descriptor in; the end check runs when
// the body finishes.
ChildRun raw_from(int in, const std::function<void()> &body,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildRun run;
  run.want_report = false;
  run.env = std::move(env);
  // The harness finds its raw input through this variable, so the descriptor number must be valid
  // in the child.
  run.env.emplace_back("OVRA_TEST_IN_FD", std::to_string(in));
  run_child(run, [&] {
    body();
    // Flushed before the shutdown so that whatever the body printed reaches run.out ahead of
    // anything the end check does.
    fflush(stdout);
    Tshutdown_all();
  });
  return run;
}

// The same with stream as the raw input.
ChildRun raw(const std::string &stream, const std::function<void()> &body,
             std::vector<std::pair<std::string, std::string>> env = {}) {
  FILE *in = tmpfile();
  // A failure to build the input aborts the whole test binary, since no case could run on a
  // partial stream.
  if (!in || fwrite(stream.data(), 1, stream.size(), in) != stream.size() || fflush(in)) abort();
  // The child reads from the current offset, so the file must be rewound after writing.
  rewind(in);
  ChildRun run = raw_from(fileno(in), body, std::move(env));
  fclose(in);
  return run;
}

std::string format_error(const std::string &what) {
  return "ovra test harness: format error in raw log input file: " + what + "\n";
}

// Prints the return value and errno, or 0 in place of errno when the call succeeded; for example,
// a failure with EINTR prints "-1 4".
void print_result(int r) { printf("%d %d\n", r, r < 0 ? errno : 0); }

// Its reply is the e field and then, on success, a newfd field.
int socket4() { return Hsocket(AF_INET, SOCK_DGRAM, 0); }

// ---------------------------------------------------------------------------
// Fields out of range, and the stream ending too early or too late.

TEST(Raw, ValuesNoKernelGivesStopTheRun) {
  // Each case gives a stream that is malformed or holds a value out of range for the call its body
  // makes, together with the format message the harness must end the child with.
  struct Case {
    const char *name;
    std::string stream;
    void (*body)();
    const char *message;
  } cases[] = {
      {"empty stream", "", [] { socket4(); }, "eof at syscall reply"},
      {"short field", std::string("\0\0", 2), [] { socket4(); }, "eof at syscall reply"},
      {"negative errno", le<int32_t>(-1), [] { socket4(); }, "wrong errno value"},
      {"errno past 255", le<int32_t>(256), [] { socket4(); }, "wrong errno value"},
      {"socket 1001", OK + le<int32_t>(1001), [] { socket4(); }, "new fd out of range"},
      {"socket -1", OK + le<int32_t>(-1), [] { socket4(); }, "new fd out of range"},
      {"socket in use", OK + le<int32_t>(1), [] { socket4(); }, "new fd already in use"},
      {"sendto negative", OK + le<int32_t>(-2),
       [] { Hsendto(1, "abc", 3, 0, nullptr, 0); }, "negative nonerror syscall return"},
      {"sendto past len", OK + le<int32_t>(4),
       [] { Hsendto(1, "abc", 3, 0, nullptr, 0); }, "write return value too large"},
      {"write past len", OK + le<int32_t>(4), [] { Hwrite(1, "abc", 3); }, "write return value too large"},
      {"addr len 511", OK + le<int32_t>(511),
       [] {
         char buf[16];
         sockaddr_in6 a;
         int len = sizeof a;
         Hrecvfrom(1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
       },
       "bad addr len"},
      {"addr text", OK + le<int32_t>(5) + "bogus" + le<uint16_t>(53),
       [] {
         char buf[16];
         sockaddr_in6 a;
         int len = sizeof a;
         Hrecvfrom(1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
       },
       "bad addr text"},
      {"scope by name", OK + le<int32_t>(10) + "fe80::1%lo" + le<uint16_t>(53),
       [] {
         char buf[16];
         sockaddr_in6 a;
         int len = sizeof a;
         Hrecvfrom(1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
       },
       "bad addr text"},
      {"recvfrom block", OK + le<int32_t>(9) + "127.0.0.1" + le<uint16_t>(53) + le<int32_t>(17),
       [] {
         char buf[16];
         sockaddr_in6 a;
         int len = sizeof a;
         Hrecvfrom(1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
       },
       "bad byte block len"},
      {"read negative block", OK + le<int32_t>(-1),
       [] {
         char buf[16];
         Hread(0, buf, sizeof buf);
       },
       "bad byte block len"},
      {"select nothing for ever", OK + le<uint16_t>(0),
       [] {
         fd_set r;
         FD_ZERO(&r);
         FD_SET(0, &r);
         Hselect(1, &r, nullptr, nullptr, nullptr);
       },
       "select/poll returning 0 but infinite timeout"},
      {"poll nothing for ever", OK + le<int16_t>(0),
       [] {
         pollfd p = {0, POLLIN, 0};
         Hpoll(&p, 1, -1);
       },
       "select/poll returning 0 but infinite timeout"},
      {"poll unasked", OK + le<int16_t>(POLLOUT),
       [] {
         pollfd p = {0, POLLIN, 0};
         Hpoll(&p, 1, 0);
       },
       "poll revents not asked for"},
      {"step backwards", le<int64_t>(-1) + le<int64_t>(0),
       [] {
         timeval tv;
         Hgettimeofday(&tv, nullptr);
       },
       "time step out of range"},
      {"negative microseconds", le<int64_t>(5) + le<int64_t>(-1),
       [] {
         timeval tv;
         Hgettimeofday(&tv, nullptr);
       },
       "time step out of range"},
      {"clock past its range", le<int64_t>(HARNESS_CLOCK_MAX_SEC) + le<int64_t>(0) + le<int64_t>(1) + le<int64_t>(0),
       [] {
         timeval tv;
         Hgettimeofday(&tv, nullptr);
         Hgettimeofday(&tv, nullptr);
       },
       "time step out of range"},
      {"bytes left over", OK + "x", [] { Hclose(1); }, "unwanted additional syscall reply data"},
  };
  // Every case runs in a fresh child, so one case's stream or descriptor table never carries into
  // the next.
  for (const auto &c : cases) {
    ChildRun run = raw(c.stream, c.body);
    EXPECT_EQ(run.status, 255) << c.name;
    // The address conversion may have said why before.
    EXPECT_TRUE(run.err.ends_with(format_error(c.message))) << c.name << ": " << run.err;
  }
}

// An input that cannot be opened for reading, or read: the failure names
// the step and the system's reason.
TEST(Raw, UnreadableInputStopsTheRun) {
  // The descriptor is opened here and not read by the parent, so the child meets the error on its
  // first read or at the end check.
  struct Case {
    const char *name;
    const char *path;
    int flags;
    void (*body)();
    const char *what;
  } cases[] = {
      {"open for writing only", "/dev/null", O_WRONLY, [] { socket4(); }, "fdopen record fd: Invalid argument"},
      {"a directory", "/", O_RDONLY | O_DIRECTORY, [] { socket4(); },
       "read test log input file: Is a directory"},
      // Nothing read before the end check, which then meets the error.
      {"a directory at the end", "/", O_RDONLY | O_DIRECTORY, [] { Tensuresetup(); },
       "read test log input (at end): Is a directory"},
  };
  for (const auto &c : cases) {
    // The parent keeps its own copy only long enough to start the child and closes it afterwards.
    int fd = open(c.path, c.flags);
    ASSERT_GE(fd, 0) << c.path;
    ChildRun run = raw_from(fd, c.body);
    close(fd);
    EXPECT_EQ(run.status, 255) << c.name;
    EXPECT_EQ(run.err, std::string("ovra test harness: failure: ") + c.what + "\n") << c.name;
  }
}

// ---------------------------------------------------------------------------
// Results handed back.

TEST(Raw, AFailedCallSetsErrnoAndLeavesTheSetsAlone) {
  // An e of 4 makes select fail with errno 4, and bit 2 is still set afterwards, so the sets were
  // not cleared.
  ChildRun run = raw(le<int32_t>(4), [] {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(2, &r);
    print_result(Hselect(3, &r, nullptr, nullptr, nullptr));
    printf("%d\n", FD_ISSET(2, &r));
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "-1 4\n1\n");
}

TEST(Raw, FdmapWordsKeepTheMembersWhoseBitIsSet) {
  struct Case {
    int max;
    std::vector<int> asked;
    std::string words;
    const char *out;
  } cases[] = {
      // Descriptor max-1 in bit 0: of 0 and 2, only 2 stays.
      {3, {0, 2}, le<uint16_t>(0x0001), "1: 2\n"},
      // A bit for a descriptor not asked about adds nothing.
      {3, {0}, le<uint16_t>(0x0003), "0:\n"},
      // Past 16, the highest descriptors come first, as the dump writes them.
      {20, {0, 19}, le<uint16_t>(0x0001) + le<uint16_t>(0x0008), "2: 0 19\n"},
      {20, {0, 19}, le<uint16_t>(0x0000) + le<uint16_t>(0x0008), "1: 0\n"},
  };
  for (const auto &c : cases) {
    // A static pointer lets the lambda, which captures nothing, reach the current case.
    static const Case *cur;
    cur = &c;
    std::string open;  // sockets up to the highest descriptor asked about
    // Opens descriptors 3 to max-1 so that all descriptors below nfds are in the table; each
    // socket reply is OK plus its number, and the select reply is OK followed by the words.
    for (int fd = 3; fd < c.max; fd++) open += OK + le<int32_t>(fd);
    ChildRun run = raw(open + OK + c.words, [] {
      for (int fd = 3; fd < cur->max; fd++) socket4();
      fd_set r;
      FD_ZERO(&r);
      for (int fd : cur->asked) FD_SET(fd, &r);
      timeval zero{0, 0};
      // With max 20, fds 19 down to 4 lie in bits 0 to 15 of the first word, and fds 3 down to 0
      // in bits 0 to 3 of the second, so 0x0008 in the second word keeps fd 0.
      int n = Hselect(cur->max, &r, nullptr, nullptr, &zero);
      printf("%d:", n);
      for (int fd = 0; fd < cur->max; fd++)
        if (FD_ISSET(fd, &r)) printf(" %d", fd);
      printf("\n");
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.max;
  }
}

TEST(Raw, PollStoresWhatWasAskedAndTheUnaskedConditions) {
  // Three entries are polled, but the stream holds only two revents fields and the run still ends
  // cleanly; 17 is POLLIN|POLLHUP, so POLLHUP is kept though it was not asked for.
  ChildRun run = raw(OK + le<int16_t>(POLLIN | POLLHUP) + le<int16_t>(0), [] {
    pollfd p[] = {{0, POLLIN, 0}, {1, 0, 0}, {2, POLLOUT, 0}};
    print_result(Hpoll(p, 3, -1));
    printf("%d %d %d\n", p[0].revents, p[1].revents, p[2].revents);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1 0\n17 0 0\n");
}

TEST(Raw, DescriptorTable) {
  // 1000 is the highest socket; a closed descriptor may come back; fcntl
  // reads nothing and keeps the non-blocking flag per descriptor.
  ChildRun run = raw(OK + le<int32_t>(1000) + OK + le<int32_t>(5) + OK + OK + le<int32_t>(5), [] {
    int a = socket4();
    int b = socket4();
    printf("%d %d\n", a, b);
    printf("%d\n", Hfcntl(5, F_SETFL, O_NONBLOCK));
    int fl5 = Hfcntl(5, F_GETFL);
    printf("%#x %#x\n", fl5, Hfcntl(1000, F_GETFL));
    printf("%d\n", Hclose(5));
    int again = socket4();
    printf("%d %#x\n", again, Hfcntl(5, F_GETFL));
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // The flag 0x800 is stored for fd 5 only; descriptor 1000 reads 0, and fd 5 reads 0 again once
  // it is closed and handed back out.
  EXPECT_EQ(run.out, "1000 5\n0\n0x800 0\n0\n5 0\n");
}

TEST(Raw, ADescriptorOutsideTheTableIsAnInternalError) {
  // Descriptor 7 was never opened, so fcntl trips the table assertion and aborts before any stream
  // byte is read.
  ChildRun run = raw("", [] { Hfcntl(7, F_GETFL); });
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_NE(run.err.find("fd>=0 && fd<fdtab.used"), std::string::npos) << run.err;
}

TEST(Raw, RecvfromFillsTheAddress) {
  // The reply fields are e, address text length 9, the text, port 53, data length 3 and the data;
  // an IPv4 text fills a sockaddr_in, so len comes back as 16.
  ChildRun run = raw(OK + le<int32_t>(9) + "127.0.0.1" + le<uint16_t>(53) + le<int32_t>(3) + "abc", [] {
    char buf[512];
    sockaddr_in6 a;
    int len = sizeof a;
    int n = Hrecvfrom(1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    printf("%d %.*s %d %d %d\n", n, n, buf, len, v4->sin_family == AF_INET, ntohs(v4->sin_port));
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "3 abc 16 1 53\n");
}

TEST(Raw, TimeStepsCarryOnce) {
  // Each gettimeofday reads one step, stored as an int64 of seconds and an int64 of microseconds.
  ChildRun run = raw(le<int64_t>(10) + le<int64_t>(700000) + le<int64_t>(0) + le<int64_t>(1500000), [] {
    timeval tv;
    Hgettimeofday(&tv, nullptr);
    Hgettimeofday(&tv, nullptr);
    printf("%ld.%06ld\n", (long)tv.tv_sec, (long)tv.tv_usec);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "11.200000\n");
}

TEST(Raw, TraceShowsCallsAndFields) {
  // Level 2 prints the call, then one line per field with its offset, name, raw bytes and value;
  // level 1 prints the call line only.
  ChildRun run = raw(OK + le<int32_t>(3), [] { socket4(); }, {{"OVRA_TEST_FUZZRAW_TRACEPRINT", "2"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            " socket domain=AF_INET type=SOCK_DGRAM\n"
            "       0        e: | 00000000 | 00000000 |\n"
            "       4    newfd: | 03000000 | 00000003 |\n");
  ChildRun calls_only = raw(OK + le<int32_t>(3), [] { socket4(); }, {{"OVRA_TEST_FUZZRAW_TRACEPRINT", "1"}});
  EXPECT_EQ(calls_only.err, " socket domain=AF_INET type=SOCK_DGRAM\n");
}

}  // namespace
