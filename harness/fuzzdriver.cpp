// fuzzdriver.cpp - the glue of the fuzz and raw-fuzz builds: one input
// stream drives a whole run.  It carries the argument vector, the bytes the
// program finds on its standard input, and then the harness input (a test
// log for the text-fuzz builds, a fuzzraw stream for the raw-fuzz builds):
//
//   N\n                      argument count, 1 to 50
//   L\n <L bytes>\n          N times: one argument, L from 0 to 1000
//   S\n <S bytes>\n          standard input, S from 0 to 100000
//   <the rest>               harness input
//
// The program's status goes to the rc line "rc=N" on standard output; the
// process itself ends with 0 on every orderly road.
#include "harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

constexpr int MAX_ARGS = 50;
constexpr int MAX_ARG_LEN = 1000;
constexpr int MAX_STDIN_LEN = 100000;

static FILE *rcstream;
static FILE *t_stdin;
static int harness_input_fd = -1;
// The program's argument vector, for the whole run.
static char **args;

[[noreturn]] static void Tfuzz_failure(const char *what) {
  fprintf(stderr, "ovra fuzz client: %s: %s\n", what, strerror(errno));
  exit(-1);
}

[[noreturn]] static void Tfuzz_error(const char *what) {
  fprintf(stderr, "ovra fuzz client: %s\n", what);
  exit(-1);
}

// The framing ends wherever the input does: a stream that stops inside it
// is a truncated input, not a malformed one.
static void check_stdin() {
  if (ferror(stdin)) Tfuzz_failure("read stdin");
  if (feof(stdin)) Tfuzz_error("eof on stdin");
}

static int next_char() {
  check_stdin();
  int c = getc(stdin);
  check_stdin();
  return c;
}

// A number as scanf's "%d%c" takes it: white space, an optional sign and
// digits, then the line feed directly after them.  The range is checked by
// the caller, after the end-of-input checks; a value beyond every limit is
// held at NUMBER_HUGE rather than converted, so no input can overflow it.
constexpr long NUMBER_HUGE = 1000000000;

static long read_number() {
  int c;
  do c = next_char();
  while (c == ' ' || (c >= '\t' && c <= '\r'));
  bool negative = c == '-';
  if (c == '+' || c == '-') c = next_char();
  bool digits = false;
  long value = 0;
  for (; c >= '0' && c <= '9'; c = next_char()) {
    digits = true;
    value = value >= NUMBER_HUGE / 10 ? NUMBER_HUGE : value * 10 + (c - '0');
  }
  if (!digits || c != '\n') Tfuzz_error("bad input format: not integer");
  return negative ? -value : value;
}

static int read_length(long max) {
  long n = read_number();
  if (n < 0 || n > max) Tfuzz_error("bad input format: wrong value");
  return (int)n;
}

static void read_newline() {
  if (next_char() != '\n') Tfuzz_error("bad input format: expected newline");
}

// The program's standard input: a file that has no name anywhere, so no
// other user can open, replace or link it, and it is gone with the process.
static FILE *anonymous_file() {
  int fd = memfd_create("ovra-fuzz-stdin", 0);
  if (fd < 0) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_NOFOLLOW, 0600);
  }
  if (fd < 0) Tfuzz_failure("create t_stdin");
  FILE *f = fdopen(fd, "w+");
  if (!f) Tfuzz_failure("fdopen t_stdin");
  return f;
}

extern "C" {

void *Hmalloc(size_t s) {
  OVRA_ASSERT(s);
  return malloc(s);
}

void *Hrealloc(void *block, size_t s) {
  OVRA_ASSERT(s);
  return realloc(block, s);
}

void Hfree(void *block) { free(block); }

// No configuration file and no file named by the program may be read.
FILE *Hfopen(const char *path, const char *mode) {
  (void)path;
  (void)mode;
  errno = EPERM;
  return nullptr;
}

void Tharness_exit(int status) {
  fprintf(rcstream, "rc=%d\n", status);
  // The error indicator is taken before fclose releases the stream.
  bool failed = ferror(rcstream);
  if (fclose(rcstream) || failed) Tfuzz_failure("flush rc msg");
  Tshutdown_all();
  exit(0);
}

}  // extern "C"

int Tinput_fd() { return harness_input_fd; }

void Tleak_report() {}

int main(int argc, char **argv) {
  (void)argv;
  if (argc > 1) Tfuzz_error("usage: *_fuzz  (no arguments)");

  int rcfd = dup(1);
  if (rcfd < 0) Tfuzz_failure("dup 1 again");
  rcstream = fdopen(rcfd, "w");
  if (!rcstream) Tfuzz_failure("fdopen 1 again");

  long nargs = read_number();
  if (nargs == 0) Tfuzz_error("too few arguments");
  if (nargs < 0 || nargs > MAX_ARGS) Tfuzz_error("bad input format: wrong value");
  args = static_cast<char **>(Hmalloc(sizeof(char *) * (size_t)(nargs + 1)));
  if (!args) Tfuzz_failure("allocate the arguments");
  memset(args, 0, sizeof(char *) * (size_t)(nargs + 1));
  for (int i = 0; i < nargs; i++) {
    int len = read_length(MAX_ARG_LEN);
    args[i] = static_cast<char *>(Hmalloc((size_t)len + 1));
    if (!args[i]) Tfuzz_failure("allocate the arguments");
    for (int j = 0; j < len; j++) args[i][j] = (char)next_char();
    args[i][len] = 0;
    read_newline();
  }

  t_stdin = anonymous_file();
  int inlen = read_length(MAX_STDIN_LEN);
  for (int j = 0; j < inlen; j++) {
    int c = getc(stdin);
    if (c == EOF) break;
    putc(c, t_stdin);
  }
  read_newline();
  if (ferror(t_stdin) || fflush(t_stdin)) Tfuzz_failure("write/flush t_stdin");

  // Drops what the stream read ahead: descriptor 0 is then at the first
  // byte of the harness input.  A pipe cannot do that.
  if (fseeko(stdin, 0, SEEK_CUR)) Tfuzz_failure("seek-flush stdin");
  harness_input_fd = dup(0);
  if (harness_input_fd < 0) Tfuzz_failure("dup stdin");
  if (dup2(fileno(t_stdin), 0) < 0) Tfuzz_failure("dup2 t_stdin");
  if (fseeko(stdin, 0, SEEK_SET)) Tfuzz_failure("rewind t_stdin");

  Tharness_exit(Hmain((int)nargs, args));
}
