// run_program.h - run a program with arguments and standard input, and
// collect its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a program with posix_spawn, feeds it a string on standard input, and collects its standard
// output and standard error into a ProgramResult. Three pipes connect parent and child. One poll
// loop reads both output pipes and writes the input as the child drains it, so neither side stalls
// on a full pipe. When both outputs reach end of file and the input is written or given up, the
// child is reaped.
extern char **environ;

struct ProgramResult {
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal
};

inline ProgramResult run_program(const std::string &path, const std::vector<std::string> &args,
                                 const std::string &input = "",
                                 const std::vector<std::string> &extra_env = {}) {
  // O_CLOEXEC keeps every pipe end out of the child, except the dup2 copies on 0, 1 and 2, which
  // do not carry the flag.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> argstore{path};
  argstore.insert(argstore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argstore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envstore;
  for (char **e = environ; *e; e++) envstore.emplace_back(*e);
  envstore.insert(envstore.end(), extra_env.begin(), extra_env.end());
  std::vector<char *> envp;
  for (auto &e : envstore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()))
    throw std::runtime_error("spawn " + path);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets end of file arrive on out and err once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // With SIGPIPE ignored, writing to a child that has stopped reading fails instead of killing
  // this process, and the input is then abandoned.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  ProgramResult r;
  // Counts output pipes not yet at end of file; closed ones are set to -1, which poll skips.
  int open_fds = 2;
  while (open_fds > 0 || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        (i ? err[0] : out[0]) = -1;
        open_fds--;
      } else {
        (i ? r.err : r.out).append(buf, (size_t)n);
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += (size_t)n;
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  int ws;
  waitpid(pid, &ws, 0);
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}
