// sigpipe.cpp - the guard around writes to the TCP socket.
#include "internal.h"

// A peer that closes the TCP connection under us must cost a failed write
// (EPIPE), not the caller's process.
void ovra__sigpipe_protect(ovra_state ads) {
  if (ads->initflags & ovra_iflag_no_sigpipe_guard) return;

  sigset_t all_but_pipe;
  sigfillset(&all_but_pipe);
  sigdelset(&all_but_pipe, SIGPIPE);
  int r = sigprocmask(SIG_SETMASK, &all_but_pipe, &ads->saved_sigmask);
  OVRA_ASSERT(!r);

  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigfillset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  r = sigaction(SIGPIPE, &ignore, &ads->saved_sigpipe_action);
  OVRA_ASSERT(!r);
}

void ovra__sigpipe_unprotect(ovra_state ads) {
  if (ads->initflags & ovra_iflag_no_sigpipe_guard) return;
  int r = sigaction(SIGPIPE, &ads->saved_sigpipe_action, nullptr);
  OVRA_ASSERT(!r);
  r = sigprocmask(SIG_SETMASK, &ads->saved_sigmask, nullptr);
  OVRA_ASSERT(!r);
}
