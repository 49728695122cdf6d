// test_roundtrip.cpp - a small hooked program recorded for real and played
// back from its log: the same output, the same ending, and the stops and
// reports of the harness (altered log, allocation stop point, leaks).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Proc {
  int status = -1;  // exit status, -1 when killed
  int signal = 0;
  std::string out, err, log, report;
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

// Runs exe with one argument (if any).  Record builds append their log to
// a file of its own; playback builds read `log` and write their report to a
// file of its own.
Proc run(const char *exe, const char *arg, const std::string *log,
         std::vector<std::pair<std::string, std::string>> env = {}) {
  FILE *out = tmpfile(), *err = tmpfile(), *logf = tmpfile(), *report = tmpfile();
  if (!out || !err || !logf || !report) abort();
  if (log) {
    fputs(log->c_str(), logf);
    fflush(logf);
    rewind(logf);
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    std::string logfd = std::to_string(fileno(logf));
    setenv(log ? "OVRA_TEST_IN_FD" : "OVRA_TEST_OUT_FD", logfd.c_str(), 1);
    setenv("OVRA_TEST_REPORT_FD", std::to_string(fileno(report)).c_str(), 1);
    for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execl(exe, exe, arg, (char *)nullptr);
    _exit(127);
  }
  int ws;
  waitpid(pid, &ws, 0);
  Proc p;
  p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  p.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  p.out = slurp(out);
  p.err = slurp(err);
  p.log = slurp(logf);
  p.report = slurp(report);
  return p;
}

// What a playback run reports: every call's first line and every reply
// line, in log order; not the start line, time lines or byte-block lines.
std::string report_of(const std::string &log) {
  std::istringstream in(log);
  std::string want, l;
  while (std::getline(in, l)) {
    if (l.starts_with(" start ") || l.starts_with(" +") || l.starts_with("     ")) continue;
    want += l + "\n";
  }
  return want;
}

class RoundTrip : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    recorded = new Proc(run(HPROG_RECORD, nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete recorded; }
  static Proc *recorded;
};
Proc *RoundTrip::recorded;

TEST_F(RoundTrip, RecordRunsForRealAndLogsEveryCall) {
  const Proc &r = *recorded;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.log.starts_with(" start ")) << r.log;
  EXPECT_TRUE(r.log.ends_with(" exit 3\n")) << r.log;
  EXPECT_NE(r.log.find(" sendto fd="), std::string::npos);
  EXPECT_NE(r.log.find("addr=127.0.0.1:9\n     6870726f 67.\n sendto=5\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(" recvfrom=EAGAIN\n"), std::string::npos) << r.log;
  EXPECT_NE(r.out.find("pid 2264\n"), std::string::npos);
}

TEST_F(RoundTrip, PlaybackReproducesTheRun) {
  Proc p = run(HPROG_PLAYBACK, nullptr, &recorded->log);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, recorded->out) << "the clock and every result as recorded";
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.report, report_of(recorded->log));
}

TEST_F(RoundTrip, AnAlteredLogStopsAtTheDifferingCall) {
  std::string log = recorded->log;
  size_t at = log.find("SOCK_DGRAM");
  ASSERT_NE(at, std::string::npos);
  log.replace(at, 10, "SOCK_STREAM");
  Proc p = run(HPROG_PLAYBACK, nullptr, &log);
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("ovra test harness: program did unexpected:\n"
                       " socket domain=AF_INET type=SOCK_DGRAM\n"
                       "was expecting:\n"
                       " socket domain=AF_INET type=SOCK_STREA\n"),
            std::string::npos)
      << p.err;
  EXPECT_EQ(p.out, "start\nallocated\n");
}

TEST_F(RoundTrip, EveryAllocationCanBeAStopPoint) {
  // Stop at allocation 1, 2, ... until a run gets through: each stopped run
  // shows a prefix of the full output and the stop-point assertion.
  int at = 1;
  for (;; at++) {
    ASSERT_LT(at, 500) << "the run never got through";
    Proc p = run(HPROG_PLAYBACK, nullptr, &recorded->log,
                 {{"OVRA_REGRESS_MALLOCFAILAT", std::to_string(at)}});
    if (p.status == 0) {
      EXPECT_EQ(p.out, recorded->out);
      break;
    }
    EXPECT_EQ(p.signal, SIGABRT) << at;
    EXPECT_TRUE(recorded->out.starts_with(p.out)) << at;
    EXPECT_NE(p.err.find("newnode->count != mallocfailat"), std::string::npos) << at << p.err;
    if (at == 1) {
      EXPECT_EQ(p.out, "start\n");
    }
  }
  EXPECT_GT(at, 2) << "the program's block and the harness's own buffers are numbered";
}

TEST_F(RoundTrip, StopPointInARecordRun) {
  Proc p = run(HPROG_RECORD, nullptr, nullptr, {{"OVRA_REGRESS_MALLOCFAILAT", "1"}});
  EXPECT_EQ(p.signal, SIGABRT);
  EXPECT_EQ(p.out, "start\n");
  EXPECT_EQ(p.log, "");
}

TEST_F(RoundTrip, ALeakIsReportedOnTheHarnessExit) {
  // Same calls, so the same log serves.
  Proc p = run(HPROG_PLAYBACK, "leak", &recorded->log);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "ovra test harness: memory leaked: 1\n");
  Proc r = run(HPROG_RECORD, "leak", nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ovra test harness: memory leaked: 1\n");
}

TEST_F(RoundTrip, ReturningFromHmainSkipsTheShutdown) {
  Proc p = run(HPROG_PLAYBACK, "return", &recorded->log);
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "") << "no leak report although a block was kept";
  EXPECT_EQ(p.out, recorded->out);
}

TEST_F(RoundTrip, ALogCutShortStopsTheRun) {
  std::string log = recorded->log.substr(0, recorded->log.find(" close fd="));
  Proc p = run(HPROG_PLAYBACK, nullptr, &log);
  EXPECT_EQ(p.status, 255);
  EXPECT_TRUE(p.err.starts_with("ovra test harness: input ends prematurely; program did:\n close fd="))
      << p.err;
}

}  // namespace
