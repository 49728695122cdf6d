// test_fuzzdriver.cpp - the fuzz driver, through the small hooked program
// built as text-fuzz and raw-fuzz: the framing of the fuzz input and its
// limits, every failure of the framing, the rc line, the program's standard
// input and the files it may not open.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Proc {
  int status = -1;  // exit status, -1 when killed
  std::string out, err, report;
};

std::string slurp(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Runs a fuzz build with input as its standard input: a file, or a pipe
// when through_pipe is set.  The report stream of the text-fuzz build goes
// to a file of its own; extra is one command-line argument (none when null);
// in_child, when given, changes the descriptors just before the program starts.
Proc run(const char *exe, const std::string &input, bool through_pipe = false, const char *extra = nullptr,
         void (*in_child)() = nullptr) {
  FILE *in = tmpfile(), *out = tmpfile(), *err = tmpfile(), *report = tmpfile();
  if (!in || !out || !err || !report) abort();
  fwrite(input.data(), 1, input.size(), in);
  fflush(in);
  rewind(in);
  int pipefd[2] = {-1, -1};
  if (through_pipe && pipe(pipefd)) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(through_pipe ? pipefd[0] : fileno(in), 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    setenv("OVRA_TEST_REPORT_FD", std::to_string(fileno(report)).c_str(), 1);
    if (in_child) in_child();
    execl(exe, exe, extra, (char *)nullptr);
    _exit(127);
  }
  if (through_pipe) {
    close(pipefd[0]);
    (void)!write(pipefd[1], input.data(), input.size());
    close(pipefd[1]);
  }
  int ws;
  waitpid(pid, &ws, 0);
  fclose(in);
  Proc p;
  p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  p.out = slurp(out);
  p.err = slurp(err);
  p.report = slurp(report);
  return p;
}

// The calls of the small program, as a test log.
const std::string LOG =
    " start 1000.000000\n"
    " socket domain=AF_INET type=SOCK_DGRAM\n socket=3\n +0.000001\n"
    " fcntl fd=3 cmd=F_GETFL\n fcntl=~O_NONBLOCK&...\n +0.000001\n"
    " fcntl fd=3 cmd=F_SETFL O_NONBLOCK|...\n fcntl=OK\n +0.000001\n"
    " sendto fd=3 addr=127.0.0.1:9\n     6870726f 67.\n sendto=5\n +0.000001\n"
    " select max=4 rfds=[3] wfds=null efds=null to=0.010000\n select=0 rfds=[] wfds=null efds=null\n +0.010000\n"
    " recvfrom fd=3 buflen=512\n recvfrom=EAGAIN\n +0.000001\n"
    " close fd=3\n close=OK\n +0.000001\n";

const std::string OUT =
    "start\nallocated\nsocket 3\nnonblocking 0\nsetfl 0\nsendto 5\nselect 0 readable 0\n"
    "recvfrom -1 Resource temporarily unavailable\nclock 1000.010005\nmonotonic -1499999000.010005666\n"
    "pid 2264\nclose 0\nend\n";

// The fuzz input: the arguments (the program name first), the standard
// input, then the harness input.
std::string framed(const std::vector<std::string> &args, const std::string &input, const std::string &rest) {
  std::string s = std::to_string(args.size()) + "\n";
  for (const auto &a : args) s += std::to_string(a.size()) + "\n" + a + "\n";
  return s + std::to_string(input.size()) + "\n" + input + "\n" + rest;
}

std::string client(const std::string &what) { return "ovra fuzz client: " + what + "\n"; }

// The raw stream that the text-fuzz run of LOG dumps.
std::string raw_stream() {
  FILE *dump = tmpfile();
  if (!dump) abort();
  std::string fd = std::to_string(fileno(dump));
  setenv("OVRA_TEST_FUZZRAW_DUMP_FD", fd.c_str(), 1);
  Proc p = run(HPROG_FUZZ, framed({"hprog"}, "", LOG + " exit 3\n"));
  unsetenv("OVRA_TEST_FUZZRAW_DUMP_FD");
  EXPECT_EQ(p.status, 0) << p.err;
  return slurp(dump);
}

TEST(FuzzDriver, RunsTheProgramWithTheFramedArgumentsAndInput) {
  Proc p = run(HPROG_FUZZ, framed({"hprog", "stdin"}, "two\nlines", LOG + " exit 3\n"));
  EXPECT_EQ(p.status, 0) << p.err;
  // The program's status is in the exit line; the rc line says the harness
  // ended it through its exit.
  EXPECT_EQ(p.out, "start\nstdin:two\nlines:\n" + OUT.substr(6) + "rc=0\n");
  EXPECT_EQ(p.err, "");
  EXPECT_NE(p.report.find(" exit 3\n"), std::string::npos) << p.report;
}

TEST(FuzzDriver, TheRcLineCarriesWhatHmainReturns) {
  Proc p = run(HPROG_FUZZ, framed({"hprog", "return"}, "", LOG));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, OUT + "rc=2\n");
}

TEST(FuzzDriver, FilesAreNotPermitted) {
  Proc p = run(HPROG_FUZZ, framed({"hprog", "fopen"}, "", LOG + " exit 3\n"));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.substr(0, 36), "start\nfopen Operation not permitted\n");
}

TEST(FuzzDriver, LimitsOfTheFraming) {
  std::vector<std::string> fifty(50, "");
  fifty[0] = "hprog";
  struct Case {
    const char *name;
    std::string input;
  } cases[] = {
      {"one empty argument", "1\n0\n\n0\n\n" + LOG + " exit 3\n"},
      {"fifty arguments", framed(fifty, "", LOG + " exit 3\n")},
      {"an argument of 1000 bytes", framed({"hprog", std::string(1000, 'a')}, "", LOG + " exit 3\n")},
      {"an input of 100000 bytes", framed({"hprog"}, std::string(100000, 'i'), LOG + " exit 3\n")},
      {"blanks and a sign", " +1\n\t5\nhprog\n 0\n\n" + LOG + " exit 3\n"},
  };
  for (const auto &c : cases) {
    Proc p = run(HPROG_FUZZ, c.input);
    EXPECT_EQ(p.status, 0) << c.name << "\n" << p.err;
    EXPECT_EQ(p.out, OUT + "rc=0\n") << c.name;
  }
}

TEST(FuzzDriver, MalformedFramingStopsTheRun) {
  const std::string wrong = client("bad input format: wrong value");
  const std::string eof = client("eof on stdin");
  struct Case {
    const char *name;
    std::string input;
    std::string err;
  } cases[] = {
      {"empty input", "", eof},
      {"count of 0", "0\n", client("too few arguments")},
      {"count of 51", "51\n", wrong},
      {"negative count", "-1\n", wrong},
      {"count past any int", "99999999999999999999999\n", wrong},
      {"count 3x", "3x\n", client("bad input format: not integer")},
      {"no number", "x\n", client("bad input format: not integer")},
      {"count without its line feed", "1", eof},
      {"argument of 1001", "1\n1001\n", wrong},
      {"negative argument length", "1\n-1\n", wrong},
      {"argument not ended by a line feed", "1\n5\nhprogX", client("bad input format: expected newline")},
      {"argument cut short", "1\n5\nhpr", eof},
      {"input of 100001", "1\n5\nhprog\n100001\n", wrong},
      {"input cut short", "1\n5\nhprog\n3\nab", eof},
      {"input not ended by a line feed", "1\n5\nhprog\n1\nab", client("bad input format: expected newline")},
  };
  for (const auto &c : cases) {
    Proc p = run(HPROG_FUZZ, c.input);
    EXPECT_EQ(p.status, 255) << c.name;
    EXPECT_EQ(p.err, c.err) << c.name;
    EXPECT_EQ(p.out, "") << c.name;
  }
}

TEST(FuzzDriver, AnEmptyHarnessInputIsTheFlavoursToReport) {
  Proc text = run(HPROG_FUZZ, framed({"hprog"}, "", ""));
  EXPECT_EQ(text.status, 255);
  EXPECT_EQ(text.err, "ovra test harness: syntax error in test log input file: eof at syscall reply\n");
  Proc raw = run(HPROG_RAWFUZZ, framed({"hprog"}, "", ""));
  EXPECT_EQ(raw.status, 255);
  EXPECT_EQ(raw.err, "ovra test harness: format error in raw log input file: eof at syscall reply\n");
}

TEST(FuzzDriver, ArgumentsAndPipesAreRefused) {
  Proc args = run(HPROG_FUZZ, framed({"hprog"}, "", LOG), false, "extra");
  EXPECT_EQ(args.status, 255);
  EXPECT_EQ(args.err, client("usage: *_fuzz  (no arguments)"));
  Proc piped = run(HPROG_FUZZ, framed({"hprog"}, "", LOG), true);
  EXPECT_EQ(piped.status, 255);
  EXPECT_EQ(piped.err, client("seek-flush stdin: Illegal seek"));
}

// Descriptors the driver cannot use: each failure names the operation and
// the system's reason, and ends with 255.
TEST(FuzzDriver, DescriptorFailuresStopTheRun) {
  struct Case {
    const char *name;
    void (*in_child)();
    std::string err;
  } cases[] = {
      {"standard input a directory",
       [] { dup2(open("/", O_RDONLY | O_DIRECTORY), 0); },
       client("read stdin: Is a directory")},
      {"standard output closed", [] { close(1); }, client("dup 1 again: Bad file descriptor")},
      {"standard output full", [] { dup2(open("/dev/full", O_WRONLY), 1); },
       client("flush rc msg: No space left on device")},
  };
  for (const auto &c : cases) {
    Proc p = run(HPROG_FUZZ, framed({"hprog"}, "", LOG + " exit 3\n"), false, nullptr, c.in_child);
    EXPECT_EQ(p.status, 255) << c.name;
    EXPECT_EQ(p.err, c.err) << c.name;
  }
}

TEST(RawFuzzDriver, TheDumpOfALogGivesTheSameRun) {
  std::string stream = raw_stream();
  Proc p = run(HPROG_RAWFUZZ, framed({"hprog"}, "", stream));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, OUT + "rc=0\n");
  EXPECT_EQ(p.err, "");
  // The end check runs after the rc line: bytes left over still fail the run.
  Proc more = run(HPROG_RAWFUZZ, framed({"hprog"}, "", stream + "x"));
  EXPECT_EQ(more.status, 255);
  EXPECT_EQ(more.out, OUT + "rc=0\n");
  EXPECT_EQ(more.err, "ovra test harness: format error in raw log input file: unwanted additional syscall reply data\n");
}

}  // namespace
