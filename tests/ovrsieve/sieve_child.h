// sieve_child.h - runs ovrsieve (or any filter) as a child with pipes the
// test controls: input written in steps, output read with deadlines, and a
// copy of the child's own ends of both pipes kept, so the test can still
// read their file status flags after the child has ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

struct ChildOptions {
  std::vector<std::string> env;  // added to the test's environment
  int stdin_fd = -1;             // instead of a pipe (the pipe's copy is then this)
  int stdout_fd = -1;
  bool ignore_sigpipe = false;
  bool ignore_sighup = false;
};

class Child {
 public:
  Child(const std::string &path, const std::vector<std::string> &args, const ChildOptions &o = {}) {
    signal(SIGPIPE, SIG_IGN);  // the test's own writes into a closed pipe
    int inp[2] = {-1, -1}, outp[2] = {-1, -1}, errp[2];
    if (o.stdin_fd < 0 && pipe2(inp, O_CLOEXEC)) throw std::runtime_error("pipe");
    if (o.stdout_fd < 0 && pipe2(outp, O_CLOEXEC)) throw std::runtime_error("pipe");
    if (pipe2(errp, O_CLOEXEC)) throw std::runtime_error("pipe");
    int child_in = o.stdin_fd >= 0 ? o.stdin_fd : inp[0];
    int child_out = o.stdout_fd >= 0 ? o.stdout_fd : outp[1];

    std::vector<std::string> argstore{path};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argstore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envstore;
    for (char **e = environ; *e; e++) envstore.emplace_back(*e);
    envstore.insert(envstore.end(), o.env.begin(), o.env.end());
    std::vector<char *> envp;
    for (auto &e : envstore) envp.push_back(e.data());
    envp.push_back(nullptr);

    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Dispositions set to ignore survive exec: give the child the ones
      // the test asks for, not the test's own.
      for (int s : {SIGINT, SIGQUIT, SIGTERM}) signal(s, SIG_DFL);
      struct rlimit no_core = {0, 0};  // SIGQUIT's default action dumps core
      setrlimit(RLIMIT_CORE, &no_core);
      signal(SIGPIPE, o.ignore_sigpipe ? SIG_IGN : SIG_DFL);
      signal(SIGHUP, o.ignore_sighup ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(errp[1], 2) < 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(errp[1]);
    err_ = errp[0];
    in_ = inp[1];
    out_ = outp[0];
    in_copy_ = child_in;
    out_copy_ = child_out;
    own_in_copy_ = o.stdin_fd < 0;
    own_out_copy_ = o.stdout_fd < 0;
    if (out_ >= 0) fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
    if (own_in_copy_) close(in_copy_);
    if (own_out_copy_) close(out_copy_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  int output_fd() const { return out_; }
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
  }

  void write_input(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(in_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write to the child's input");
      done += (size_t)n;
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // No reader left on the child's output, so its next write fails.
  void close_output_reader() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Output read so far plus whatever arrives until it holds `want` bytes
  // or timeout_ms pass; returns what was read in this call.
  std::string read_output(size_t want, int timeout_ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      if (!drain(out_, got)) break;
    }
    return got;
  }

  struct Result {
    std::string out, err;
    int status = -1;  // exit status, or 128 + signal
    int signal = 0;
  };
  // Closes the input (unless the test did), reads everything until the
  // child has ended, and reaps it.
  Result finish(int timeout_ms = 20000) {
    close_input();
    Result r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int ws = 0;
    for (;;) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(p, 2, 20);
      if (out_ >= 0) drain(out_, r.out);
      drain(err_, r.err);
      pid_t w = waitpid(pid_, &ws, WNOHANG);
      if (w == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &ws, 0);
        r.err += "[killed: did not end in time]";
        break;
      }
    }
    ended_ = true;
    if (out_ >= 0) drain(out_, r.out);
    drain(err_, r.err);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) {
      r.signal = WTERMSIG(ws);
      r.status = 128 + r.signal;
    }
    return r;
  }

  // Whether the child's standard input or output (the open file
  // descriptions it was given) is in non-blocking mode.
  bool stdin_nonblocking() const { return fcntl(in_copy_, F_GETFL) & O_NONBLOCK; }
  bool stdout_nonblocking() const { return fcntl(out_copy_, F_GETFL) & O_NONBLOCK; }

 private:
  // Appends what the non-blocking fd holds; false at end of file.
  static bool drain(int fd, std::string &into) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, (size_t)n);
        continue;
      }
      return n != 0;
    }
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  int in_copy_ = -1, out_copy_ = -1;
  bool own_in_copy_ = false, own_out_copy_ = false;  // pipe ends made here
  std::chrono::steady_clock::time_point started_;
};
