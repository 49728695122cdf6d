// test_ovrsieve.cpp - ovrsieve from the outside: its command line, the
// address scanner, lookups against the bed's servers and a slow responder,
// a reader that stops reading, and the blocking mode of standard input and
// output after every kind of end.
//
// Runs inside the test bed.  OVRSIEVE, OVRSIEVE_RECORD and OVRSIEVE_PLAYBACK
// name the plain, the record and the playback build; the bed supplies
// OVRA_RESPONDER and OVRA_BED_DIR.
#include "../bed/responder.h"
#include "sieve_child.h"
#include "sieve_log.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

std::string sieve() { return env_or("OVRSIEVE", "ovrsieve"); }
std::string sieve_record() { return env_or("OVRSIEVE_RECORD", "ovrsieve_record"); }
std::string sieve_playback() { return env_or("OVRSIEVE_PLAYBACK", "ovrsieve_playback"); }
std::string scratch(const std::string &name) { return env_or("OVRA_BED_DIR", "/tmp") + "/" + name; }

const std::string nsd = "nameserver 127.0.0.2";       // authoritative for 2.0.192.in-addr.arpa
const std::string responder_ns = "nameserver 127.0.0.5";

Child::Result run(const std::vector<std::string> &args, const std::string &input, const ChildOptions &o = {}) {
  Child c(sieve(), args, o);
  c.write_input(input);
  return c.finish();
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const char usage[] =
    "usage: ovrsieve [<options ...>]\n"
    "       ovrsieve  -h|--help | --version\n"
    "options: -t<milliseconds>|--timeout <milliseconds>\n"
    "         -w|--wait        (always wait for queries to time out or fail)\n"
    "         -b|--brackets    (require [...] around IP addresses)\n"
    "         -a|--address     (always include [address] in output)\n"
    "         -u|--unchecked   (do not forward map for checking)\n"
    "         --config <text>  (use this instead of resolv.conf)\n"
    "         --debug          (turn on ovra resolver debugging)\n"
    "Timeout is the maximum amount to delay any particular bit of output for.\n"
    "Lookups will go on in the background.  Default timeout = 1000 (ms).\n";

// ---------------------------------------------------------------------------
// Command line.

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *reason;  // null: the usage was asked for
};
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, UsageOnStdoutAndStatus) {
  const UsageCase &c = GetParam();
  Child::Result r = run(c.args, "");
  EXPECT_EQ(r.out, usage);
  if (c.reason) {
    EXPECT_EQ(r.err, std::string("ovrsieve: bad usage: ") + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, CommandLine,
    ::testing::Values(
        UsageCase{"non_option", {"-a", "192.0.2.1"}, "no non-option arguments are allowed"},
        UsageCase{"t_last", {"-ab", "-t"}, "-t needs a value"},
        UsageCase{"t_glued_junk", {"-t12x"}, "invalid timeout"},
        UsageCase{"t_next_junk", {"-t", "12x"}, "invalid timeout"},
        UsageCase{"t_negative", {"-t", "-1"}, "invalid timeout"},
        UsageCase{"t_above_long", {"-t", "9223372036854775808"}, "invalid timeout"},
        UsageCase{"t_overflow", {"--timeout", "99999999999999999999999"}, "invalid timeout"},
        UsageCase{"t_ends_group", {"-tw"}, "invalid timeout"},
        UsageCase{"timeout_last", {"--timeout"}, "--timeout needs a value"},
        UsageCase{"config_last", {"--config"}, "--config needs a value"},
        UsageCase{"unknown_short", {"-x"}, "unknown short option"},
        UsageCase{"unknown_in_group", {"-abx"}, "unknown short option"},
        UsageCase{"long_prefix", {"--time", "5"}, "unknown long option"},
        UsageCase{"double_dash", {"--"}, "unknown long option"},
        UsageCase{"first_error_wins", {"--bogus", "-h"}, "unknown long option"},
        UsageCase{"help_short", {"-h"}, nullptr},
        UsageCase{"help_in_group", {"-aw", "-bh", "-x"}, nullptr},
        UsageCase{"help_long", {"--help", "junk"}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLine, Version) {
  Child::Result r = run({"--version", "junk"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("ovrsieve " OVRA_VERSION_TEXT " (ovra resolver library)\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, TimeoutFormsAndLoneDash) {
  // Base 0 and a lone "-" are accepted: the run reaches the filter.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t0x10"}, {"--timeout", "010"}, {"-t", "0"}, {"-", "-w", "-t5"}, {"--debug", "--checkc-entex"}}) {
    args.insert(args.begin(), {"--config", nsd});
    Child::Result r = run(args, "plain text\n");
    EXPECT_EQ(r.out, "plain text\n") << args[2];
    EXPECT_EQ(r.status, 0) << args[2] << "\n" << r.err;
  }
}

// ---------------------------------------------------------------------------
// The scanner, through the real program, against NSD: 192.0.2.1 is
// host1.ovra.test and 192.0.2.10 multi.ovra.test (both forward-checked);
// 192.0.2.32 names mismatch.ovra.test, which does not map back; every other
// address fails.

struct ScanCase {
  const char *name;
  std::vector<std::string> options;
  std::string input, output;
};
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class Scanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanner, CopiesAndReplaces) {
  const ScanCase &c = GetParam();
  std::vector<std::string> args{"--config", nsd};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Child::Result r = run(args, c.input);
  EXPECT_EQ(r.out, c.output);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

const std::string nul(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Bytes, Scanner,
    ::testing::Values(
        ScanCase{"replaced", {}, "see 192.0.2.1 now\n", "see host1.ovra.test now\n"},
        ScanCase{"first_bytes_then_newline", {}, "192.0.2.10\n", "multi.ovra.test\n"},
        ScanCase{"glued_to_letters_or_digits", {},
                 "x192.0.2.1 192.0.2.1x 1192.0.2.1 192.0.2.10 _192.0.2.1-\n",
                 "x192.0.2.1 192.0.2.1x 1192.0.2.1 multi.ovra.test _host1.ovra.test-\n"},
        ScanCase{"leading_zeros_looked_up_and_kept_on_failure", {},
                 "192.000.002.001 192.0.2.01 01.02.03.04 0192.0.2.1\n",
                 "host1.ovra.test host1.ovra.test 01.02.03.04 0192.0.2.1\n"},
        ScanCase{"octet_above_255", {}, "256.1.1.1 192.0.2.256 192.0.2.1\n", "256.1.1.1 192.0.2.256 host1.ovra.test\n"},
        ScanCase{"five_groups", {}, "192.0.2.1.5 1.192.0.2.1\n", "host1.ovra.test.5 1.192.0.2.1\n"},
        ScanCase{"dot_after_separator_starts_over", {}, "256.192.0.2.1 a.192.0.2.1\n",
                 "256.host1.ovra.test a.host1.ovra.test\n"},
        ScanCase{"incomplete", {}, "192.0.2 192.0.2. 192..0.2.1 .192.0.2.1.\n",
                 "192.0.2 192.0.2. 192..0.2.1 .host1.ovra.test.\n"},
        ScanCase{"input_ends_inside_candidate", {}, "host 192.0.2.1", "host 192.0.2.1"},
        ScanCase{"input_ends_after_dot", {}, "host 192.0.2.", "host 192.0.2."},
        ScanCase{"not_ascii_separates", {},
                 "\xc3\xa9" "192.0.2.1\xff\x80" "192.0.2.10\xe2\x80\x8b" + nul + "192.0.2.1" + nul,
                 "\xc3\xa9host1.ovra.test\xff\x80multi.ovra.test\xe2\x80\x8b" + nul + "host1.ovra.test" + nul},
        ScanCase{"failed_lookups_unchanged", {}, "192.0.2.99 10.0.0.1 192.0.2.32\n", "192.0.2.99 10.0.0.1 192.0.2.32\n"},
        ScanCase{"unchecked", {"-u"}, "192.0.2.32 192.0.2.1\n", "mismatch.ovra.test host1.ovra.test\n"},
        ScanCase{"empty_input", {}, "", ""},
        ScanCase{"address", {"-a"}, "see 192.0.2.1 now 192.0.2.001.\n",
                 "see host1.ovra.test[192.0.2.1] now host1.ovra.test[192.0.2.001].\n"},
        ScanCase{"address_failed", {"--address"}, "192.0.2.99\n", "192.0.2.99\n"},
        ScanCase{"brackets", {"-b"}, "x [192.0.2.1] 192.0.2.1 a[192.0.2.10]b\n",
                 "x host1.ovra.test 192.0.2.1 amulti.ovra.testb\n"},
        ScanCase{"brackets_address", {"--brackets", "--address"}, "x [192.0.2.1] 192.0.2.2\n",
                 "x host1.ovra.test[192.0.2.1] 192.0.2.2\n"},
        ScanCase{"brackets_short_group", {"-abt250"}, "[192.0.2.01]\n", "host1.ovra.test[192.0.2.01]\n"},
        ScanCase{"brackets_incomplete", {"-b"}, "[192.0.2] [192.0.2.1.5] [[192.0.2.1]] [192.0.2.256] [192.0.2.1\n",
                 "[192.0.2] [192.0.2.1.5] [[192.0.2.1]] [192.0.2.256] [192.0.2.1\n"},
        ScanCase{"brackets_input_ends_inside", {"-b"}, "x [192.0.2.1", "x [192.0.2.1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Lookups, DefaultConfigurationIsTheResolverFile) {
  // The bed's /etc/resolv.conf names Unbound.
  Child::Result r = run({}, "192.0.2.20 up\n");
  EXPECT_EQ(r.out, "dual.ovra.test up\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------
// Deadlines and the cache, against a responder that answers 192.0.2.5 late
// and never answers for 192.0.2.6.

const char *const slow_script =
    "match 5.2.0.192.in-addr.arpa PTR\n"
    "  answer @ 300 PTR slow.example\n"
    "  delay 600\n"
    "match 6.2.0.192.in-addr.arpa PTR\n"
    "  drop\n";

TEST(Deadline, AddressWrittenUnchangedWhenTimeIsUpThenReplacedFromCache) {
  Responder responder(slow_script);
  Child c(sieve(), {"--config", responder_ns, "-u", "-t", "100"});
  c.write_input("a 192.0.2.5 b\n");
  EXPECT_EQ(c.read_output(14, 2000), "a 192.0.2.5 b\n");
  EXPECT_LT(c.elapsed_ms(), 500);
  std::this_thread::sleep_for(800ms);  // the answer is in by now
  c.write_input("c 192.0.2.5 d\n");
  EXPECT_EQ(c.read_output(17, 2000), "c slow.example d\n");
  Child::Result r = c.finish();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(responder.count(" 5.2.0.192.in-addr.arpa. PTR"), 1u);
}

TEST(Deadline, WaitHoldsOutputForTheAnswerAndTheCacheServesRepeats) {
  Responder responder(slow_script);
  Child c(sieve(), {"--config", responder_ns, "-u", "-t", "50", "--wait"});
  c.write_input("a 192.0.2.5 b 192.0.2.5\n192.0.2.5\n");
  c.close_input();
  Child::Result r = c.finish();
  EXPECT_GE(c.elapsed_ms(), 550);
  EXPECT_EQ(r.out, "a slow.example b slow.example\nslow.example\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(responder.count(" 5.2.0.192.in-addr.arpa. PTR"), 1u);
}

TEST(Deadline, UnansweredLookupIsAbandonedAtTheEnd) {
  Responder responder(slow_script);
  Child c(sieve(), {"--config", responder_ns, "-u", "-t", "200"});
  c.write_input("x 192.0.2.6 y\n");
  c.close_input();
  Child::Result r = c.finish();
  EXPECT_EQ(r.out, "x 192.0.2.6 y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(c.elapsed_ms(), 190);
  EXPECT_LT(c.elapsed_ms(), 1900) << "waited for the library's retries";
}

TEST(Deadline, ZeroTimeoutReplacesOnlyCachedAddresses) {
  Child c(sieve(), {"--config", nsd, "-u", "-t0"});
  c.write_input("192.0.2.1\n");
  EXPECT_EQ(c.read_output(10, 2000), "192.0.2.1\n");
  std::this_thread::sleep_for(300ms);
  c.write_input("192.0.2.1\n");
  EXPECT_EQ(c.read_output(16, 2000), "host1.ovra.test\n");
  EXPECT_EQ(c.finish().status, 0);
}

// ---------------------------------------------------------------------------
// A reader that stops reading.  The record build shows the writes that met
// EAGAIN; the position of the input file shows how far input was read.

off_t input_position(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/0");
  std::string key;
  off_t pos = -1;
  while (in >> key) {
    if (key == "pos:") {
      in >> pos;
      break;
    }
  }
  return pos;
}

TEST(PausedReader, InputReadUpToTheQueueLimitAndNothingLost) {
  const int lines = 20000;
  std::string input, expected;
  for (int i = 0; i < lines; i++) {
    char line[64];
    snprintf(line, sizeof line, "line %05d 192.0.2.1 end\n", i);
    input += line;
    snprintf(line, sizeof line, "line %05d host1.ovra.test end\n", i);
    expected += line;
  }
  const size_t in_line = input.size() / lines, out_line = expected.size() / lines;
  std::string in_path = scratch("paused-input"), log_path = scratch("paused-log");
  std::ofstream(in_path, std::ios::binary) << input;
  int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // inherited
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(log_fd, 0);

  ChildOptions o;
  o.stdin_fd = in_fd;
  o.env = {"OVRA_TEST_OUT_FD=" + std::to_string(log_fd)};
  Child c(sieve_record(), {"--config", nsd, "-u"}, o);
  close(log_fd);

  // The pipe fills and the program stops reading; sample until it stands.
  off_t pos = -1, before;
  for (int i = 0; i < 50; i++) {
    before = pos;
    std::this_thread::sleep_for(100ms);
    pos = input_position(c.pid());
    if (pos > 0 && pos == before) break;
  }
  ASSERT_GT(pos, 0);
  EXPECT_EQ(pos, before) << "input is still being read";
  EXPECT_LT((size_t)pos, input.size());
  // Lines read beyond those written: about half the queue limit of 1023
  // nodes (an address node and a text node per line), plus one read.
  int in_pipe = 0;
  ASSERT_EQ(ioctl(c.output_fd(), FIONREAD, &in_pipe), 0);
  size_t ahead = (size_t)pos / in_line - (size_t)in_pipe / out_line;
  EXPECT_GT(ahead, 400u) << pos << " bytes read, " << in_pipe << " in the pipe";
  EXPECT_LT(ahead, 560u) << pos << " bytes read, " << in_pipe << " in the pipe";

  Child::Result r = c.finish(60000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_FALSE(c.stdin_nonblocking());
  EXPECT_FALSE(c.stdout_nonblocking());
  close(in_fd);

  std::string log = slurp(log_path);
  EXPECT_GT(occurrences(log, "\n write=EAGAIN\n"), 0u);
  EXPECT_GT(occurrences(log, " wfds=[1] efds=[] to=null\n"), 0u) << "no wait for a writable stdout";
  EXPECT_EQ(log.substr(log.size() - 8), " exit 0\n");
}

// ---------------------------------------------------------------------------
// Blocking mode is back after every end.

TEST(BlockingMode, RestoredAfterNormalEnd) {
  Child c(sieve(), {"--config", nsd});
  c.write_input("192.0.2.1\n");
  EXPECT_EQ(c.read_output(16, 5000), "host1.ovra.test\n");
  EXPECT_TRUE(c.stdin_nonblocking());
  EXPECT_TRUE(c.stdout_nonblocking());
  Child::Result r = c.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(c.stdin_nonblocking());
  EXPECT_FALSE(c.stdout_nonblocking());
}

struct FailureCase {
  const char *name;
  std::vector<std::string> args;
  bool close_reader;  // no reader on the output, SIGPIPE ignored
  const char *err;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, ReportedWithStatus2AndBlockingRestored) {
  const FailureCase &f = GetParam();
  ChildOptions o;
  o.ignore_sigpipe = f.close_reader;
  Child c(sieve(), f.args, o);
  if (f.close_reader) c.close_output_reader();
  c.write_input("192.0.2.99\n");
  Child::Result r = c.finish();
  EXPECT_TRUE(r.err.size() >= strlen(f.err) && r.err.compare(r.err.size() - strlen(f.err), std::string::npos, f.err) == 0)
      << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(c.stdin_nonblocking());
  EXPECT_FALSE(c.stdout_nonblocking());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Failures,
    ::testing::Values(
        FailureCase{"init", {"--config", "nameserver 127.0.0.300"}, false,
                    "ovrsieve: ovra call failed: init: Invalid argument\n"},
        FailureCase{"write", {"--config", nsd, "-t0"}, true,
                    "ovrsieve: system call failed: write stdout: Broken pipe\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Failures, StandardDescriptorsThatDoNotWork) {
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ChildOptions on_dir;
  on_dir.stdin_fd = dir;
  Child::Result r = run({"--config", nsd}, "", on_dir);
  EXPECT_EQ(r.err, "ovrsieve: system call failed: read stdin: Is a directory\n");
  EXPECT_EQ(r.status, 2);

  ChildOptions on_full;
  on_full.stdout_fd = full;
  r = run({"--config", nsd}, "text\n", on_full);
  EXPECT_EQ(r.err, "ovrsieve: system call failed: write stdout: No space left on device\n");
  EXPECT_EQ(r.status, 2);
  r = run({"-x"}, "", on_full);
  EXPECT_EQ(r.err, "ovrsieve: bad usage: unknown short option\n"
                   "ovrsieve: system call failed: flush stdout: No space left on device\n");
  EXPECT_EQ(r.status, 2);
  r = run({"--version"}, "", on_full);
  EXPECT_EQ(r.err, "ovrsieve: write version message: No space left on device\n");
  EXPECT_EQ(r.status, 255);
  close(dir);
  close(full);
}

struct Replay {
  int status;
  std::string err;
};

// Replays a hand-written log with the playback build.
Replay replay(const std::string &log, const std::vector<std::string> &args) {
  std::string path = scratch("replayed.log");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
  int log_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int report_fd = open("/dev/null", O_WRONLY);  // inherited
  EXPECT_GE(log_fd, 0);
  EXPECT_GE(report_fd, 0);
  ChildOptions o;
  o.stdin_fd = log_fd;  // the playback reads its log from standard input
  o.env = {"OVRA_TEST_REPORT_FD=" + std::to_string(report_fd)};
  Child c(sieve_playback(), args, o);
  close(report_fd);
  Child::Result r = c.finish();
  close(log_fd);
  return {r.status, r.err};
}

// A read that finds nothing although select said input was ready (another
// reader of the same pipe took it first) is no failure: the loop selects
// again and the run goes on.  Replayed from a log, so that the read meets
// exactly that.
TEST(Failures, ReadThatFindsNothingIsNoFailure) {
  // Each call with its reply; a clock step follows every reply.
  const std::vector<std::string> calls = {
      " fcntl fd=0 cmd=F_GETFL\n fcntl=~O_NONBLOCK&...\n",
      " fcntl fd=0 cmd=F_SETFL O_NONBLOCK|...\n fcntl=OK\n",
      " fcntl fd=1 cmd=F_GETFL\n fcntl=~O_NONBLOCK&...\n",
      " fcntl fd=1 cmd=F_SETFL O_NONBLOCK|...\n fcntl=OK\n",
      " socket domain=AF_INET type=SOCK_DGRAM\n socket=4\n",
      " fcntl fd=4 cmd=F_GETFL\n fcntl=~O_NONBLOCK&...\n",
      " fcntl fd=4 cmd=F_SETFL O_NONBLOCK|...\n fcntl=OK\n",
      " select max=2 rfds=[0] wfds=[] efds=[] to=null\n select=1 rfds=[0] wfds=[] efds=[]\n",
      " recvfrom fd=4 buflen=512\n recvfrom=EAGAIN\n",
      " read fd=0 buflen=512\n read=EAGAIN\n",  // the other reader was first
      " select max=2 rfds=[0] wfds=[] efds=[] to=null\n select=1 rfds=[0] wfds=[] efds=[]\n",
      " recvfrom fd=4 buflen=512\n recvfrom=EAGAIN\n",
      " read fd=0 buflen=512\n read=OK\n     780a.\n",
      " write fd=1\n     780a.\n write=2\n",
      " select max=2 rfds=[0] wfds=[] efds=[] to=null\n select=1 rfds=[0] wfds=[] efds=[]\n",
      " recvfrom fd=4 buflen=512\n recvfrom=EAGAIN\n",
      " read fd=0 buflen=512\n read=OK\n     .\n",
      " fcntl fd=0 cmd=F_GETFL\n fcntl=O_NONBLOCK|...\n",
      " fcntl fd=0 cmd=F_SETFL ~O_NONBLOCK&...\n fcntl=OK\n",
      " fcntl fd=1 cmd=F_GETFL\n fcntl=O_NONBLOCK|...\n",
      " fcntl fd=1 cmd=F_SETFL ~O_NONBLOCK&...\n fcntl=OK\n",
      " close fd=4\n close=OK\n"};
  std::string log = " start 1797259411.407430\n";
  for (const auto &c : calls) log += c + " +0.000001\n";
  log += " exit 0\n";
  Replay r = replay(log, {"--config", nsd});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// A lookup can finish inside a submission: the library handles what has
// arrived whenever it is called.  Replayed from logs in which the reply is
// received by the submission's own processing, so that nothing is left for a
// select to report; the program must collect the answer without selecting.


// The replay made exactly the logged calls and ended normally, with the
// report of the cache entries that the program keeps to its end.
testing::AssertionResult replays_as_logged(const std::string &log, const std::vector<std::string> &args) {
  Replay r = replay(log, args);
  if (r.status == 0 && r.err.rfind("ovra test harness: memory leaked: ", 0) == 0 &&
      r.err.find('\n') == r.err.size() - 1)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "status " << r.status << "\n" << r.err;
}

const std::string first_select = "max=2 rfds=[0] wfds=[] efds=[] to=null";
const std::string input_ready = "rfds=[0] wfds=[] efds=[]";

TEST(Collecting, AnswerBroughtInBySubmissionIsWrittenWithoutSelecting) {
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--wait" : "default");
    std::string log = SieveLog()
                          .startup()
                          .select(first_select, 1, input_ready)
                          .nothing_received()
                          .read("a 192.0.2.1 b\n")
                          .send(SieveLog::ptr_query(0x311f, 1))
                          .receive(SieveLog::ptr_reply(0x311f, 1, "host1.ovra.test"))
                          .nothing_received()
                          .write("a ")
                          .nothing_received()
                          .nothing_received()
                          .write("host1.ovra.test")
                          .write(" b\n")
                          .select(first_select, 1, input_ready)
                          .nothing_received()
                          .read("")
                          .ending();
    std::vector<std::string> args = {"--config", nsd, "-u"};
    if (wait) args.push_back("--wait");
    EXPECT_TRUE(replays_as_logged(log, args));
  }
}

// The deadline still comes first: with a timeout of 0 only an address whose
// answer has been collected already is replaced, even when the answer came
// in with the submission.
TEST(Collecting, ZeroTimeoutWritesTheAddressBeforeCollecting) {
  std::string log = SieveLog()
                        .startup()
                        .select(first_select, 1, input_ready)
                        .nothing_received()
                        .read("a 192.0.2.1 b\n")
                        .send(SieveLog::ptr_query(0x311f, 1))
                        .receive(SieveLog::ptr_reply(0x311f, 1, "host1.ovra.test"))
                        .nothing_received()
                        .write("a ")
                        .write("192.0.2.1")
                        .write(" b\n")
                        .select(first_select, 1, input_ready)
                        .nothing_received()
                        .nothing_received()
                        .read("")
                        .ending();
  EXPECT_TRUE(replays_as_logged(log, {"--config", nsd, "-u", "-t0"}));
}

// With --wait and more than 1023 nodes queued, standard input is not watched:
// had the answers stayed in the library, the select would wait for ever.
TEST(Collecting, FullQueueWithEveryLookupFinishedDoesNotHang) {
  std::string chunk;
  for (int i = 0; i < 51; i++) chunk += "192.0.2.1 ";  // two nodes each
  SieveLog log;
  log.startup().select(first_select, 1, input_ready).nothing_received().read(chunk);
  const long long resend_at = log.now_us() + 2000000;
  log.send(SieveLog::ptr_query(0x311f, 1)).nothing_received().nothing_received();
  // The first lookup is still out while ten reads queue 1020 nodes.
  for (int i = 1; i < 10; i++) {
    log.select("max=5 rfds=[0,4] wfds=[] efds=[] to=" + SieveLog::timeout(resend_at - log.now_us()), 1,
               input_ready)
        .nothing_received()
        .read(chunk);
  }
  // The eleventh brings the queue to 1026 nodes, and the second lookup's
  // submission receives both answers.
  log.select("max=5 rfds=[0,4] wfds=[] efds=[] to=" + SieveLog::timeout(resend_at - log.now_us()), 1,
             input_ready)
      .nothing_received()
      .read("192.0.2.1 192.0.2.1 192.0.2.2 x\n")
      .send(SieveLog::ptr_query(0x3120, 2))
      .receive(SieveLog::ptr_reply(0x311f, 1, "host1.ovra.test"))
      .receive(SieveLog::ptr_reply(0x3120, 2, "two.ovra.test"))
      .nothing_received()
      .nothing_received()
      .nothing_received()
      .nothing_received();
  for (int i = 0; i < 512; i++) log.write("host1.ovra.test").write(" ");
  log.write("two.ovra.test").write(" x\n");
  log.select(first_select, 1, input_ready).nothing_received().read("");
  EXPECT_TRUE(replays_as_logged(log.ending(), {"--config", nsd, "-u", "--wait"}));
}

// The same in real runs: a stream fed one line at a time, each line read
// back before the next is written, against Unbound, which answers a missing
// name at once, often before the submission has returned.
TEST(Collecting, LineAtATimeIsNotHeldBackByAnArrivedAnswer) {
  const std::string unbound = "nameserver 127.0.0.3";
  for (const std::vector<std::string> &mode :
       {std::vector<std::string>{}, {"-u"}, {"--wait"}, {"-u", "--wait"}}) {
    std::vector<std::string> args = {"--config", unbound};
    args.insert(args.end(), mode.begin(), mode.end());
    std::string name;
    for (const auto &a : mode) name += a + " ";
    SCOPED_TRACE(name);
    Child c(sieve(), args);
    for (int i = 0; i < 20; i++) {
      char line[64];
      snprintf(line, sizeof line, "line %02d 192.0.2.1%02d end\n", i, i);  // no PTR there
      auto sent = std::chrono::steady_clock::now();
      c.write_input(line);
      EXPECT_EQ(c.read_output(strlen(line), 2000), line);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms) << line;
    }
    Child::Result r = c.finish();
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

struct SignalCase {
  const char *name;
  int sig;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class EndingSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndingSignals, RestoreThenEndBySameSignal) {
  int sig = GetParam().sig;
  Child c(sieve(), {"--config", nsd, "-t0"});
  c.write_input("one\n");
  ASSERT_EQ(c.read_output(4, 5000), "one\n");
  ASSERT_TRUE(c.stdin_nonblocking());
  if (sig == SIGPIPE) {
    c.close_output_reader();
    c.write_input("two\n");
  } else {
    kill(c.pid(), sig);
  }
  Child::Result r = c.finish();
  EXPECT_EQ(r.signal, sig) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(c.stdin_nonblocking());
  EXPECT_FALSE(c.stdout_nonblocking());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignals,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGQUIT", SIGQUIT},
                                           SignalCase{"SIGPIPE", SIGPIPE}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EndingSignals, IgnoredSignalStaysIgnored) {
  ChildOptions o;
  o.ignore_sighup = true;  // as under nohup
  Child c(sieve(), {"--config", nsd, "-t0"}, o);
  c.write_input("one\n");
  ASSERT_EQ(c.read_output(4, 5000), "one\n");
  kill(c.pid(), SIGHUP);
  std::this_thread::sleep_for(100ms);
  c.write_input("two\n");
  Child::Result r = c.finish();
  EXPECT_EQ(r.out, "two\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
