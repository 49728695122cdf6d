// ovrsieve.h - what the units of ovrsieve share: its settings, the cache of
// lookups, the output queue with the address scanner in front of it, and the
// ways out of the process.
#pragma once

#include "hooks.h"
#include "ovra.h"

#include <netinet/in.h>
#include <sys/time.h>

// OVRA_VERSION_TEXT, the number in the version banner, comes from the build.

// ovrsieve keeps its own invariants checked in every build.
#define SIEVE_ASSERT(e) ((e) ? (void)0 : sieve_assert_fail(#e, __FILE__, __LINE__))
[[noreturn]] void sieve_assert_fail(const char *expr, const char *file, int line);

// ---------------------------------------------------------------------------
// Settings and loop state (ovrsieve.cpp).

extern bool opt_brackets;  // only addresses inside "[...]" are candidates
extern bool opt_address;   // keep "[address]" after the name
extern ovra_state ads;
// The time after which an address read now is written without its name:
// the time of the last read plus the timeout.
extern struct timeval current_deadline;
// A lookup was submitted since finished lookups were last collected.  A
// submission lets the library process what has arrived, so the answer to
// any lookup may then be waiting in the library, which no select reports.
extern bool lookups_submitted;

// "ovrsieve: system call failed: WHAT: <errno text>", status 2.
[[noreturn]] void sysfail(const char *what);
// "ovrsieve: ovra call failed: WHAT: <text of err>", status 2.
[[noreturn]] void libfail(const char *what, int err);
// Every end but the normal one: standard input and output back to blocking
// mode (errors ignored), then the exit.
[[noreturn]] void quit_restore(int status);

// ---------------------------------------------------------------------------
// The cache of lookups (addrcache.cpp): one entry per distinct address, for
// the whole run.  The entries link themselves into a balanced search tree,
// so the cache allocates nothing of its own.

struct addrentry {
  struct in_addr address;  // network byte order; the key
  int height;              // of the subtree below this entry
  ovra_query query;        // while the lookup is outstanding
  ovra_answer *answer;     // once collected; kept, since output may point into it
  addrentry *left, *right;
};

// -1, 0 or 1 as a's address, read as a big-endian number, is below, equal
// to or above b's.
int compare_addr(const addrentry *a, const addrentry *b);
// The entry with candidate's address: an earlier one, or else candidate
// itself, which joins the cache.
addrentry *addrcache_insert(addrentry *candidate);

// ---------------------------------------------------------------------------
// The output queue and the scanner (outqueue.cpp).

struct outqueuenode {
  outqueuenode *next;  // toward the newest node
  outqueuenode *prev;  // toward the oldest node
  char *buffer;        // owned; null when text points into an answer
  char *text;          // the bytes still to be written
  int textlen;
  int capacity;        // of a plain-text node's buffer; 0 for an address node
  struct timeval deadline;
  addrentry *pending;  // the lookup this node still waits for, or null
};

struct outqueue {
  outqueuenode *head;  // oldest
  outqueuenode *tail;  // newest
  int count;
};
extern outqueue queue;

// Readies the scanner; called once, after the library is set up.
void scanner_start(ovra_rrtype lookup_type);
void scan_byte(unsigned char c);
// End of input: a candidate being collected is copied unchanged.
void scan_end();

// Writes the front node.  True once it is written out (and freed); false
// when standard output would block, with the rest left at the front.
bool writestdout(outqueuenode *entry, bool *output_blocked);
// Settles the front node's text from its lookup's answer.
void take_answer(outqueuenode *node);

// ---------------------------------------------------------------------------
// Signals that end the process (signals.cpp).

// From now on SIGHUP, SIGINT, SIGPIPE, SIGQUIT and SIGTERM (those not
// ignored) first put back blocking mode on the descriptors noted below, then
// end the process by the same signal.
void restore_on_ending_signals();
// fd (0 or 1) may be in non-blocking mode from now on.
void note_nonblocking(int fd);
