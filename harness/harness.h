// harness.h - what the units of the test harness share with each other.
//
// A harness build links the common layer (common.cpp), one flavour unit
// (record.cpp, playback.cpp, ...) and one glue unit (glue.cpp, or the fuzz
// driver).  They find each other through the fixed names below; each build
// holds exactly one definition of every one of them.
#pragma once

#include "hooks.h"
#include "internal.h"

#include <stdarg.h>
#include <stdint.h>

// The simulated clock handed to the program by the time hooks.
struct harness_time {
  int64_t sec, usec;
};

// The call-line buffer: emptied at the start of each call line and exit
// line, consumed by Tline_sink.  The record flavour builds its replies in it
// too.
extern vbuf vb;
// The gather buffer of Hwritev.
extern vbuf writev_vb;
// Changed only by the flavour's set-up, its time step and its hooks.
extern harness_time currenttime;

// The simulated clock never leaves 0 to this many seconds, microseconds
// 0 to 999999: times and steps from a log or a raw stream that would take
// it outside are malformed input.  The bound is far beyond any real date and
// far below where the library's time arithmetic (deadlines in milliseconds,
// expiry a week ahead) could overflow.
constexpr int64_t HARNESS_CLOCK_MAX_SEC = (int64_t)1 << 40;

// Adds a step to the clock, carrying once when the microseconds reach a
// second; false (and the clock unchanged) when the step is negative or the
// sum would pass HARNESS_CLOCK_MAX_SEC.
bool Tclock_advance(harness_time *clock, int64_t sec, int64_t usec);

// The errno names of the test log: Tvberrno writes the first name of a
// value, the playback reader accepts every one.  Ends with a null name.
struct harness_errno {
  const char *n;
  int value;
};
extern const harness_errno errnotab[];

// ---------------------------------------------------------------------------
// Bound to the flavour unit.

// One-time set-up (streams, start of the clock); later calls do nothing.
void Tensuresetup();
// Consumes the finished text in vb (vb.used bytes, not terminated).
void Tline_sink();
// Called once for every time-of-day query.
void Ttime_step();
// Releases the flavour's buffers and streams; runs its end-of-run checks.
void Tflavour_shutdown();

// Bound to the glue unit (Tharness_exit is in hooks.h).

void Tleak_report();
// The descriptor holding the harness input; negative for standard input.
int Tinput_fd();

// ---------------------------------------------------------------------------
// The common layer (common.cpp).

// Flavour shutdown, release of vb and writev_vb, then the leak report: the
// harness's own blocks are gone before the report looks for leaks.
void Tshutdown_all();

// Failure reporters: a message on standard error, then exit status 255.
[[noreturn]] void Tfailure(const char *what);
[[noreturn]] void Toutput_error();
[[noreturn]] void Tout_of_memory();
// Returns when ok is non-zero; otherwise reports that the log format cannot
// carry this argument of this call, and ends the run.
void Tcase_handled(const char *call, const char *arg, int ok);

// The descriptor named by one of the OVRA_TEST_*_FD variables, or -1 when
// the variable is unset.  Anything but the plain decimal number of an open
// descriptor ends the run with a failure report: a typo must not silently
// turn into descriptor 0.
int Tenv_fd(const char *var);

// Trace-buffer operations; all append to vb and end the run through
// Tout_of_memory when it cannot grow.
void Tvbstr(const char *s);
void Tvbfmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Tvbvf(const char *fmt, va_list al) __attribute__((format(printf, 1, 0)));
void Tvbfds(int max, const fd_set *set);
// The three sets of a select call or reply: " rfds=... wfds=... efds=...".
void Tvbselectsets(int max, const fd_set *readfds, const fd_set *writefds, const fd_set *exceptfds);
void Tvbpollarray(const struct pollfd *fds, int nfds);
void Tvbevents(int events);
void Tvbaddr(const struct sockaddr *addr, int addrlen);
void Tvbhex(const void *data, int len);
// The name of e; a value without a name is written "E#" and the decimal
// value, which the log reader takes back (any "E", one further character and
// a number from 1 to 255), so a recorded failure of any kind still replays.
void Tvberrno(int e);

// Call-line formatters: each renders one hooked call in vb as the test log
// writes it and hands it to Tline_sink.  The hooks have already refused the
// argument values the log cannot carry.
void Tcall_select(int max, const fd_set *readfds, const fd_set *writefds,
                  const fd_set *exceptfds, const struct timeval *timeout);
void Tcall_poll(const struct pollfd *fds, int nfds, int timeout);
void Tcall_socket(int domain, int type);
void Tcall_fcntl(int fd, int cmd, int arg);
void Tcall_connect(int fd, const struct sockaddr *addr, int addrlen);
void Tcall_bind(int fd, const struct sockaddr *addr, int addrlen);
void Tcall_listen(int fd, int backlog);
void Tcall_sendto(int fd, const void *buf, int len, const struct sockaddr *addr,
                  int addrlen);
void Tcall_recvfrom(int fd, int buflen);
void Tcall_read(int fd, size_t buflen);
void Tcall_write(int fd, const void *buf, size_t len);
void Tcall_close(int fd);

// ---------------------------------------------------------------------------
// The playback flavour's log reader (playback.cpp), shared with the text-fuzz
// builds.  Each parser works at the parse position of the reply line being
// read and ends the run through P_syntaxerror on anything malformed.

[[noreturn]] void P_syntaxerror(const char *what);
void P_timeline();
void P_argname(const char *name);
// Returns the number of members; each must have been in the set asked for.
int P_fdset(fd_set *fds, int max);
int P_pollevents();
int P_bytes(void *buf, int buflen);

// Appends to the fuzzraw dump when one is open; does nothing otherwise.
//
// The descriptor sets of select go to the dump as 16-bit fdmap words.  Word
// k holds descriptors max-1-16k down to max-16-16k, the highest of them in
// bit 0; the last word of a max that is not a multiple of 16 leaves its high
// bits 0.  So for max up to 16 descriptor i is bit max-1-i, and the raw
// reader takes larger sets back in the same order, highest descriptor first.
void FR_write(const void *p, size_t sz);
