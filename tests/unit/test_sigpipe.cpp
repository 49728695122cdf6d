// test_sigpipe.cpp - the SIGPIPE guard around writes to the TCP socket.
#include "internal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace {

// Counts runs of caller_handler. SetUp resets it, so a test can tell whether a raised SIGPIPE
// reached the caller's handler or was swallowed by the guard.
int caller_handler_runs;
void caller_handler(int) { caller_handler_runs++; }

class SigpipeGuard : public ::testing::Test {
 protected:
  // Sets up a known caller state, a counting SIGPIPE handler and a mask holding only SIGUSR2, and
  // saves the previous state for TearDown. state_ is zeroed so initflags starts without
  // ovra_iflag_no_sigpipe_guard.
  void SetUp() override {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = caller_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old_action_), 0);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, &old_mask_), 0);
    memset(&state_, 0, sizeof state_);
    caller_handler_runs = 0;
  }
  void TearDown() override {
    sigaction(SIGPIPE, &old_action_, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // Passing a null new action only reads the current SIGPIPE disposition and changes nothing.
  static struct sigaction current_action() {
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    return sa;
  }
  // With a null set, SIG_SETMASK is ignored and the call only reports the current mask.
  static sigset_t current_mask() {
    sigset_t m;
    sigprocmask(SIG_SETMASK, nullptr, &m);
    return m;
  }

  ovra_state_record state_;
  struct sigaction old_action_;
  sigset_t old_mask_;
};

// While the guard is up, SIGPIPE must be ignored but not blocked, and other signals such as
// SIGUSR1 and SIGINT must be blocked. A count of 0 after raise shows the signal never reached the
// caller's handler.
TEST_F(SigpipeGuard, IgnoresSigpipeAndBlocksEverythingElseThenRestores) {
  ovra__sigpipe_protect(&state_);
  struct sigaction during = current_action();
  EXPECT_EQ(during.sa_handler, SIG_IGN);
  sigset_t mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&mask, SIGINT), 1);
  // A broken pipe now costs nothing.
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 0);

  // Unprotect must bring back both the caller's handler and the exact SetUp mask. A count of
  // exactly 1 after the second raise shows the handler works again and the earlier raise was not
  // delivered late.
  ovra__sigpipe_unprotect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 1);
}

// With the flag set, protect and unprotect must leave the handler and the mask as the caller set
// them, so the raised SIGPIPE reaches caller_handler.
TEST_F(SigpipeGuard, FlagLeavesTheSignalStateAlone) {
  state_.initflags = ovra_iflag_no_sigpipe_guard;
  ovra__sigpipe_protect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  sigset_t mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
  EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
  ovra__sigpipe_unprotect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 1);
}

}  // namespace
