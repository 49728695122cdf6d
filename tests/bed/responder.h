// responder.h - the bed's scripted nameserver for a test: ovra_responder on
// one address, answering from a script (README.md beside this file gives
// the language), logging every query it gets, stopped when the object goes.
// The test runs in the bed (ovra_bed_test), which names the responder in
// OVRA_RESPONDER and a scratch directory in OVRA_BED_DIR.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Responder {
  pid_t pid = -1;
  std::string log_path;

  explicit Responder(const std::string &script) : Responder("127.0.0.5", script) {}

  // Listens on `addr`; with `alt`, the replies a script sends "from alt"
  // come from that address.
  Responder(const std::string &addr, const std::string &script, const std::string &alt = "") {
    const char *exe = getenv("OVRA_RESPONDER");
    const char *dir = getenv("OVRA_BED_DIR");
    if (!exe || !dir) {
      ADD_FAILURE() << "not run in the bed: OVRA_RESPONDER or OVRA_BED_DIR unset";
      return;
    }
    static int serial = 0;
    const std::string base = std::string(dir) + "/responder-" + addr + "-" + std::to_string(++serial);
    const std::string script_path = base + ".script";
    log_path = base + ".log";
    std::ofstream(script_path) << script;

    std::vector<std::string> args = {exe, "--listen", addr, "--script", script_path, "--log", log_path};
    if (!alt.empty()) {
      args.push_back("--alt-source");
      args.push_back(alt);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out)) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(exe, argv.data());
      _exit(127);
    }
    close(out[1]);
    // It says "ready" once it listens.
    char line[16] = {};
    ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    EXPECT_TRUE(n > 0 && strncmp(line, "ready", 5) == 0) << "responder on " << addr << " did not start";
  }

  ~Responder() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  // Everything logged so far.
  std::string log() const {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // How often `what` stands in the log, waiting up to two seconds for it to
  // stand there at least `want` times (a datagram sent is not yet a
  // datagram logged).
  size_t count(const std::string &what, size_t want = 0) const {
    size_t n = 0;
    for (int tries = 0; tries < 200; tries++) {
      std::string text = log();
      n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
      if (n >= want) break;
      poll(nullptr, 0, 10);
    }
    return n;
  }
};
