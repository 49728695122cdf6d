// ovrnamer.cpp - the log rewriter: copies a log to standard output with the
// first IPv4 address of each line replaced by its forward-checked name,
// keeping the input order while many lookups are in flight.
#include "addrfind.h"
#include "hooks.h"
#include "ovra.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int CONCURRENCY_DEFAULT = 2000;
constexpr int CONCURRENCY_MAX = 64000;
// fgets takes at most this less one character per call; a longer line
// arrives as several.
constexpr int INPUT_BUFFER_SIZE = 1024;
constexpr size_t NONE = (size_t)-1;

const char usage_text[] =
    "usage: ovrnamer [<options>] [<logfile>]\n"
    "       ovrnamer --version|--help\n"
    "options: -c <concurrency>  set max number of outstanding queries\n"
    "         -p                use poll(2) instead of select(2)\n"
    "         -d                turn on debugging\n"
    "         -C <config>       use instead of contents of resolv.conf\n";

// OVRA_VERSION_TEXT, the project's version number, comes from the build.
const char version_text[] =
    "ovrnamer " OVRA_VERSION_TEXT " (ovra resolver library)\n"
    "\n"
    "Written by the ovra developers.\n"
    "\n"
    "This is free software; see the source for copying conditions.\n"
    "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";

// One line read, from reading until writing: the record and the line's copy
// in one block.
struct logline {
  logline *next;    // the next younger line; none at the tail
  char *line;       // the copy after the record, with its newline if any
  size_t len;       // bytes in line: a NUL byte read from the log is data
  size_t addr_start, addr_end;  // NONE when the line holds no address
  ovra_query qu;
};

const char *progname = "ovrnamer";
bool debug, use_poll;

// The input buffer holds a guard byte past what fgets may fill; see
// read_line.
char inbuf[INPUT_BUFFER_SIZE + 1];
char lookup_name[LOOKUP_NAME_SIZE];

void log_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_message(const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  fputs("ovrnamer: ", stderr);
  vfprintf(stderr, fmt, al);
  fputc('\n', stderr);
  va_end(al);
}

[[noreturn]] void fatal_errno(const char *what) {
  int e = errno;
  const char *text = strerror(e);
  log_message("%s: %s (%d)", what, text ? text : "Unknown error", e);
  Hexit(1);
}

void show_usage() { fputs(usage_text, stdout); }

[[noreturn]] void usage_exit() {
  show_usage();
  Hexit(1);
}

// After --help or --version: the text has reached standard output only when
// both the writes and the close succeed.
[[noreturn]] void finish_info(const char *text) {
  fputs(text, stdout);
  if (ferror(stdout) || fclose(stdout)) {
    perror("stdout");
    Hexit(1);
  }
  Hexit(0);
}

// fgets tells no length, and strlen would stop at a NUL byte inside a line,
// losing the rest of it and its newline.  So the buffer is filled with
// newlines first: if fgets read a newline, it is the first one in the buffer
// and the terminator follows it; otherwise the first newline is fill, one
// past the terminator (or there is none: the buffer is full).
size_t read_line(FILE *input) {
  memset(inbuf, '\n', sizeof inbuf);
  if (!fgets(inbuf, INPUT_BUFFER_SIZE, input)) {
    if (ferror(input)) fatal_errno("fgets");
    return 0;
  }
  const char *nl = static_cast<const char *>(memchr(inbuf, '\n', INPUT_BUFFER_SIZE));
  if (!nl) return INPUT_BUFFER_SIZE - 1;
  return nl[1] == '\0' ? (size_t)(nl + 1 - inbuf) : (size_t)(nl - 1 - inbuf);
}

logline *queue_next_line(FILE *input, ovra_state ads) {
  size_t len = read_line(input);
  if (!len) return nullptr;

  logline *ll = static_cast<logline *>(Hmalloc(sizeof(logline) + len + 1));
  if (!ll) fatal_errno("malloc");
  ll->next = nullptr;
  ll->line = reinterpret_cast<char *>(ll + 1);
  memcpy(ll->line, inbuf, len + 1);
  ll->len = len;
  ll->qu = nullptr;

  found_address found;
  const char *name = "invalid.";
  if (find_address(ll->line, len, &found)) {
    ll->addr_start = found.start;
    ll->addr_end = found.end;
    reverse_lookup_name(ll->line, found, lookup_name);
    name = lookup_name;
  } else {
    ll->addr_start = ll->addr_end = NONE;
  }
  if (debug) {
    int addrlen = ll->addr_start == NONE ? 0 : (int)(ll->addr_end - ll->addr_start);
    log_message("submitting %.*s -> %s", addrlen, addrlen ? ll->line + ll->addr_start : "", name);
  }

  int r = ovra_submit(ads, name, ovra_type_ptr | ovra_type_bigaddr, ovra_qflag_cname_loose, nullptr, &ll->qu);
  if (r) {
    errno = r;
    fatal_errno("ovra_submit");
  }
  return ll;
}

void write_bytes(const char *p, size_t n) {
  if (n) fwrite(p, 1, n, stdout);
}

// The line with its address replaced by the checked name when the lookup
// found one, else unchanged.
void write_line(const logline *ll, const ovra_answer *answer) {
  if (answer->status == ovra_st_ok && answer->nrrs > 0 && ll->addr_start != NONE) {
    write_bytes(ll->line, ll->addr_start);
    fputs(answer->rrs.str[0], stdout);
    write_bytes(ll->line + ll->addr_end, ll->len - ll->addr_end);
  } else {
    write_bytes(ll->line, ll->len);
  }
  if (ferror(stdout)) fatal_errno("write output");
}

// The number as atoi reads it, but one beyond the range of int is held at
// the nearer end of the range instead of wrapping round: "4294967297" is no
// concurrency of 1.
int concurrency_arg(const char *text) {
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return (int)n;
}

void parse_command_line(int argc, char **argv, int *concurrency, const char **config, FILE **input) {
  if (argc >= 2 && !strcmp(argv[1], "--checkc-freq")) {
    argc--;
    argv++;
  }
  if (argc >= 2 && !strncmp(argv[1], "--", 2)) {
    if (!strcmp(argv[1], "--help")) finish_info(usage_text);
    if (!strcmp(argv[1], "--version")) finish_info(version_text);
    usage_exit();
  }
  int c;
  while ((c = getopt(argc, argv, "c:C:dp")) != -1) {
    switch (c) {
      case 'c':
        *concurrency = concurrency_arg(optarg);
        if (*concurrency < 1 || *concurrency > CONCURRENCY_MAX) {
          fprintf(stderr, "%s: unfeasible concurrency %d\n", progname, *concurrency);
          Hexit(1);
        }
        break;
      case 'C':
        *config = optarg;
        break;
      case 'd':
        debug = true;
        break;
      case 'p':
        use_poll = true;
        break;
      default:
        usage_exit();
    }
  }
  if (argc - optind > 1) usage_exit();
  *input = stdin;
  if (argc - optind == 1) {
    *input = Hfopen(argv[optind], "r");
    if (!*input) fatal_errno("couldn't open input");
  }
}

}  // namespace

int Hmain(int argc, char **argv) {
  bool checkc = argc >= 2 && !strcmp(argv[1], "--checkc-freq");
  // That word takes the place of the program name, for getopt too.
  if (argc >= 1 + checkc && argv[checkc]) progname = argv[checkc];
  int concurrency = CONCURRENCY_DEFAULT;
  const char *config = nullptr;
  FILE *input;
  parse_command_line(argc, argv, &concurrency, &config, &input);

  ovra_initflags flags = 0;
  if (debug) flags |= ovra_iflag_debug;
  if (checkc) flags |= ovra_iflag_checkc_entex;
  ovra_state ads;
  int r = config ? ovra_init_text(&ads, flags, stderr, config) : ovra_init(&ads, flags, nullptr);
  if (r) {
    errno = r;
    fatal_errno("ovra_init");
  }

  logline *head = queue_next_line(input, ads), *tail = head;
  int queued = head ? 1 : 0;
  bool input_ended = !head;
  while (head) {
    if (debug) {
      int addrlen = head->addr_start == NONE ? 0 : (int)(head->addr_end - head->addr_start);
      log_message("%d in queue; checking %.*s", queued, addrlen, addrlen ? head->line + head->addr_start : "");
    }
    ovra_query qu = head->qu;
    ovra_answer *answer;
    if (input_ended || queued >= concurrency)
      r = use_poll ? ovra_wait_poll(ads, &qu, &answer, nullptr) : ovra_wait(ads, &qu, &answer, nullptr);
    else
      r = ovra_check(ads, &qu, &answer, nullptr);

    if (r == 0) {
      write_line(head, answer);
      Hfree(answer);
      logline *done = head;
      head = head->next;
      Hfree(done);
      queued--;
      if (!head && !input_ended) {
        head = tail = queue_next_line(input, ads);
        queued = head ? 1 : 0;
        input_ended = !head;
      }
    } else if (r == EAGAIN) {
      logline *ll = queue_next_line(input, ads);
      if (ll) {
        tail->next = ll;
        tail = ll;
        queued++;
      } else {
        input_ended = true;
      }
    } else {
      fprintf(stderr, "%s: ovra_wait/check: %s\n", progname, strerror(r));
      Hexit(1);
    }
  }

  ovra_shutdown(ads);
  if (fclose(input)) fatal_errno("fclose input");
  if (fclose(stdout)) fatal_errno("fclose output");
  return 0;
}
