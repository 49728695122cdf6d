// child.h - runs a piece of a harness test in a forked child, where the
// harness may set itself up, end the process or abort, and collects what it
// left behind: status, standard output and error, report and dump streams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ChildRun {
  // Given: the test log the harness reads (unset: no OVRA_TEST_IN_FD) and
  // further environment variables.
  const char *log = nullptr;
  std::vector<std::pair<std::string, std::string>> env;
  bool want_report = true;  // OVRA_TEST_REPORT_FD to a file of its own
  bool want_dump = false;   // OVRA_TEST_FUZZRAW_DUMP_FD likewise
  bool want_out = false;    // OVRA_TEST_OUT_FD likewise

  // Collected.
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
  std::string out, err, report, dump, outlog;
};

inline std::string slurp(FILE *f) {
  std::string s;
  fflush(f);
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline FILE *scratch() {
  FILE *f = tmpfile();
  if (!f) abort();
  return f;
}

// Runs body in a child with the files of run in place; the child ends with
// status 0 when body returns.
inline void run_child(ChildRun &run, const std::function<void()> &body) {
  FILE *out = scratch(), *err = scratch(), *report = scratch(), *dumpf = scratch(),
       *outlog = scratch(), *log = scratch();
  if (run.log) {
    fputs(run.log, log);
    fflush(log);
    rewind(log);
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (run.log) setenv("OVRA_TEST_IN_FD", std::to_string(fileno(log)).c_str(), 1);
    if (run.want_report) setenv("OVRA_TEST_REPORT_FD", std::to_string(fileno(report)).c_str(), 1);
    if (run.want_dump) setenv("OVRA_TEST_FUZZRAW_DUMP_FD", std::to_string(fileno(dumpf)).c_str(), 1);
    if (run.want_out) setenv("OVRA_TEST_OUT_FD", std::to_string(fileno(outlog)).c_str(), 1);
    for (auto &[k, v] : run.env) setenv(k.c_str(), v.c_str(), 1);
    body();
    fflush(nullptr);
    _exit(0);
  }
  int ws;
  waitpid(pid, &ws, 0);
  run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  run.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  fclose(log);
  run.out = slurp(out);
  run.err = slurp(err);
  run.report = slurp(report);
  run.dump = slurp(dumpf);
  run.outlog = slurp(outlog);
}
