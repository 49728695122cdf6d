// signals.cpp - a signal that ends ovrsieve first puts standard input and
// output back into blocking mode: they are usually a terminal or pipe shared
// with the shell and other programs.  Then the process ends by the same
// signal, so its parent sees what it would have seen without this.
//
// The handler calls the platform directly, not the hooks: it may run in the
// middle of any hook, whose logging is not safe to enter from a signal, and a
// signal is no part of a recorded run anyway.
#include "ovrsieve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM};

// Bit fd for descriptors 0 and 1 once they may be non-blocking.
volatile sig_atomic_t nonblocking_fds;

extern "C" void restore_then_die(int sig) {
  for (int fd = 0; fd < 2; fd++) {
    if (!(nonblocking_fds & (1 << fd))) continue;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Blocked while the handler runs: it stays pending until unblocked here,
  // and then its default action ends the process.
  raise(sig);
  sigset_t just_sig;
  sigemptyset(&just_sig);
  sigaddset(&just_sig, sig);
  sigprocmask(SIG_UNBLOCK, &just_sig, nullptr);
  _exit(128 + sig);
}

}  // namespace

void restore_on_ending_signals() {
  struct sigaction sa = {};
  sa.sa_handler = restore_then_die;
  sigemptyset(&sa.sa_mask);
  for (int s : ending_signals) sigaddset(&sa.sa_mask, s);
  for (int s : ending_signals) {
    // A signal the caller ignores (nohup, a background job) stays ignored.
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) sigaction(s, &sa, nullptr);
  }
}

void note_nonblocking(int fd) { nonblocking_fds = nonblocking_fds | (1 << fd); }
