// ovrsieve.cpp - ovrsieve, the resolving filter: copies standard input to
// standard output byte for byte and replaces each dotted-quad IPv4 address
// by the name a reverse lookup gives for it, delaying no output longer than
// a timeout.  One select loop serves output, drives the library and reads
// input.
#include "ovrsieve.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

bool opt_brackets, opt_address;
ovra_state ads;
struct timeval current_deadline;
bool lookups_submitted;

namespace {

// Input is read only while at most this many nodes are queued.
constexpr int QUEUE_READ_LIMIT = 1023;
constexpr size_t READ_SIZE = 512;

long opt_timeout = 1000;  // milliseconds
bool opt_wait, opt_unchecked;
const char *opt_config;
ovra_initflags opt_initflags;

bool output_blocked, input_ended;

const char usage_text[] =
    "usage: ovrsieve [<options ...>]\n"
    "       ovrsieve  -h|--help | --version\n"
    "options: -t<milliseconds>|--timeout <milliseconds>\n"
    "         -w|--wait        (always wait for queries to time out or fail)\n"
    "         -b|--brackets    (require [...] around IP addresses)\n"
    "         -a|--address     (always include [address] in output)\n"
    "         -u|--unchecked   (do not forward map for checking)\n"
    "         --config <text>  (use this instead of resolv.conf)\n"
    "         --debug          (turn on ovra resolver debugging)\n"
    "Timeout is the maximum amount to delay any particular bit of output for.\n"
    "Lookups will go on in the background.  Default timeout = 1000 (ms).\n";

// Adds or clears O_NONBLOCK; -1 with errno when either fcntl fails.
int fd_nonblocking(int fd, bool on) {
  int flags = Hfcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  if (on) note_nonblocking(fd);
  return Hfcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == -1 ? -1 : 0;
}

void print_usage() {
  if (fputs(usage_text, stdout) == EOF || ferror(stdout)) sysfail("write to stdout");
  if (fflush(stdout)) sysfail("flush stdout");
}

[[noreturn]] void bad_usage(const char *reason) {
  fprintf(stderr, "ovrsieve: bad usage: %s\n", reason);
  print_usage();
  quit_restore(1);
}

[[noreturn]] void print_version() {
  fputs("ovrsieve " OVRA_VERSION_TEXT " (ovra resolver library)\n"
        "\n"
        "Written by the ovra developers.\n"
        "\n"
        "This is free software; see the source for copying conditions.\n"
        "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n",
        stdout);
  if (ferror(stdout) || fclose(stdout)) {
    perror("ovrsieve: write version message");
    quit_restore(-1);
  }
  quit_restore(0);
}

// The value of -t and --timeout: any strtoul base-0 form, whole, that fits
// a signed long.  A timeout ends waiting.
void set_timeout(const char *value) {
  char *end;
  unsigned long ms = strtoul(value, &end, 0);
  if (*end || ms > (unsigned long)LONG_MAX) bad_usage("invalid timeout");
  opt_timeout = (long)ms;
  opt_wait = false;
}

void parse_long_option(const char *arg, char **&next) {
  if (!strcmp(arg, "--timeout")) {
    if (!*next) bad_usage("--timeout needs a value");
    set_timeout(*next++);
  } else if (!strcmp(arg, "--wait")) {
    opt_wait = true;
  } else if (!strcmp(arg, "--brackets")) {
    opt_brackets = true;
  } else if (!strcmp(arg, "--address")) {
    opt_address = true;
  } else if (!strcmp(arg, "--unchecked")) {
    opt_unchecked = true;
  } else if (!strcmp(arg, "--config")) {
    if (!*next) bad_usage("--config needs a value");
    opt_config = *next++;
  } else if (!strcmp(arg, "--debug")) {
    opt_initflags |= ovra_iflag_debug;
  } else if (!strcmp(arg, "--checkc-freq")) {
    opt_initflags |= ovra_iflag_checkc_freq;
  } else if (!strcmp(arg, "--checkc-entex")) {
    opt_initflags |= ovra_iflag_checkc_entex;
  } else if (!strcmp(arg, "--help")) {
    print_usage();
    quit_restore(0);
  } else if (!strcmp(arg, "--version")) {
    print_version();
  } else {
    bad_usage("unknown long option");
  }
}

// A group of short options; -t takes the rest of the word, or the next one.
void parse_short_options(const char *arg, char **&next) {
  for (const char *p = arg + 1; *p; p++) {
    switch (*p) {
      case 'a': opt_address = true; break;
      case 'b': opt_brackets = true; break;
      case 'u': opt_unchecked = true; break;
      case 'w': opt_wait = true; break;
      case 'h':
        print_usage();
        quit_restore(0);
      case 't':
        if (p[1]) {
          set_timeout(p + 1);
        } else {
          if (!*next) bad_usage("-t needs a value");
          set_timeout(*next++);
        }
        return;
      default:
        bad_usage("unknown short option");
    }
  }
}

void parse_command_line(int argc, char **argv) {
  char **next = argc > 0 ? argv + 1 : argv;
  while (*next) {
    const char *arg = *next++;
    if (arg[0] != '-') bad_usage("no non-option arguments are allowed");
    if (arg[1] == '-')
      parse_long_option(arg, next);
    else
      parse_short_options(arg, next);
  }
}

void read_clock(struct timeval *now) {
  if (Hgettimeofday(now, nullptr)) sysfail("gettimeofday");
}

bool reached(const struct timeval &now, const struct timeval &deadline) {
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_usec >= deadline.tv_usec);
}

struct timeval timevaladd(struct timeval t, long ms) {
  SIEVE_ASSERT(ms>=0);
  t.tv_sec += ms / 1000;
  t.tv_usec += (ms % 1000) * 1000;
  if (t.tv_usec > 999999) {
    t.tv_sec++;
    t.tv_usec -= 1000000;
  }
  return t;
}

// Hands every finished lookup to its cache entry.
void checkovraqueries() {
  lookups_submitted = false;
  for (;;) {
    ovra_query query = nullptr;
    ovra_answer *answer;
    void *context;
    int r = ovra_check(ads, &query, &answer, &context);
    if (r == ESRCH || r == EAGAIN) return;
    SIEVE_ASSERT(!r);
    addrentry *entry = static_cast<addrentry *>(context);
    entry->answer = answer;
    entry->query = nullptr;
  }
}

void read_stdin(const struct timeval &now) {
  if (!opt_wait) current_deadline = timevaladd(now, opt_timeout);
  unsigned char buf[READ_SIZE];
  int r = Hread(0, buf, sizeof buf);
  if (r < 0) {
    // Another reader of the same input can take what select saw: nothing
    // to read this time is no failure, and the next select waits for more.
    if (errno == EAGAIN) return;
    sysfail("read stdin");
  }
  if (r == 0) {
    input_ended = true;
    scan_end();
    return;
  }
  for (int i = 0; i < r; i++) scan_byte(buf[i]);
}

void main_loop() {
  while (!input_ended || queue.head) {
    int maxfd = 2;
    fd_set readfds, writefds, exceptfds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    FD_ZERO(&exceptfds);
    struct timeval *timeout = nullptr, timeout_buf;

    // Serve the front of the queue until it is written out (then start
    // over), output would block, or it waits for a lookup.
    bool wrote_node = false;
    while (queue.head && !output_blocked) {
      outqueuenode *front = queue.head;
      if (!front->pending) {
        wrote_node = writestdout(front, &output_blocked);
        break;
      }
      if (front->pending->answer) {
        take_answer(front);
        continue;
      }
      struct timeval now;
      read_clock(&now);
      if (!opt_wait && reached(now, front->deadline)) {
        front->pending = nullptr;  // time is up: the address stays
        continue;
      }
      // Never select for an answer that a submission has already brought
      // in: collect, then look at the front again.
      if (lookups_submitted) {
        checkovraqueries();
        continue;
      }
      if (!opt_wait) {
        timeout_buf.tv_sec = front->deadline.tv_sec - now.tv_sec;
        timeout_buf.tv_usec = front->deadline.tv_usec - now.tv_usec;
        if (timeout_buf.tv_usec < 0) {
          timeout_buf.tv_sec--;
          timeout_buf.tv_usec += 1000000;
        }
        timeout = &timeout_buf;
      }
      ovra_beforeselect(ads, &maxfd, &readfds, &writefds, &exceptfds, &timeout, &timeout_buf, &now);
      break;
    }
    if (wrote_node) continue;

    if (output_blocked) FD_SET(1, &writefds);
    if (!input_ended && queue.count <= QUEUE_READ_LIMIT) FD_SET(0, &readfds);
    if (Hselect(maxfd, &readfds, &writefds, &exceptfds, timeout) < 0) sysfail("select");

    struct timeval now;
    read_clock(&now);
    ovra_afterselect(ads, maxfd, &readfds, &writefds, &exceptfds, &now);
    checkovraqueries();

    if (FD_ISSET(0, &readfds))
      read_stdin(now);
    else if (FD_ISSET(1, &writefds))
      output_blocked = false;
  }
}

}  // namespace

void sieve_assert_fail(const char *expr, const char *file, int line) {
  fprintf(stderr, "ovrsieve: %s:%d: Assertion `%s' failed.\n", file, line, expr);
  fflush(stderr);
  abort();
}

void sysfail(const char *what) {
  const char *text = strerror(errno);
  fprintf(stderr, "ovrsieve: system call failed: %s: %s\n", what, text);
  quit_restore(2);
}

void libfail(const char *what, int err) {
  fprintf(stderr, "ovrsieve: ovra call failed: %s: %s\n", what, strerror(err));
  quit_restore(2);
}

void quit_restore(int status) {
  fd_nonblocking(0, false);
  fd_nonblocking(1, false);
  Hexit(status);
}

int Hmain(int argc, char **argv) {
  parse_command_line(argc, argv);

  restore_on_ending_signals();
  if (fd_nonblocking(0, true)) sysfail("set stdin to nonblocking mode");
  if (fd_nonblocking(1, true)) sysfail("set stdout to nonblocking mode");

  int r = opt_config ? ovra_init_text(&ads, opt_initflags, stderr, opt_config)
                     : ovra_init(&ads, opt_initflags, nullptr);
  if (r) libfail("init", r);
  scanner_start(opt_unchecked ? ovra_type_ptr_raw : ovra_type_ptr | ovra_type_bigaddr);

  main_loop();

  if (fd_nonblocking(0, false)) sysfail("un-nonblock stdin");
  if (fd_nonblocking(1, false)) sysfail("un-nonblock stdout");
  ovra_shutdown(ads);
  Hexit(0);
}
