// playback.cpp - the playback flavour: no real call is made; every call the
// program makes must be the next one in the test log, and the logged reply is
// handed back as its result.  The replayed results can be dumped in the
// compact fuzzraw form.
#include "harness.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The reply-line buffer; while a reply line is parsed, its used field is the
// parse position.
static vbuf vb2;
static FILE *inputfile, *reportfile, *dumpfile;
static bool dumpchecked;
static harness_time lastdumped;
// Length of the reply line being parsed, without its newline.
static int amtread;

// Room for one reply or time line; longer lines are malformed logs.
constexpr int LINE_ROOM = 1000;

static char *line() { return reinterpret_cast<char *>(vb2.buf); }
static char *pos() { return line() + vb2.used; }
static void set_pos(const char *p) { vb2.used = (int)(p - line()); }

void P_syntaxerror(const char *what) {
  fprintf(stderr, "ovra test harness: syntax error in test log input file: %s\n", what);
  exit(-1);
}

// Reads one line of the log into vb2.  A reply or time line is due whenever
// this is called, so the end of the log is a syntax error; so is a last line
// without its newline when partial_is_eof is set.
static void read_line(bool partial_is_eof) {
  if (!ovra__vbuf_reserve(&vb2, LINE_ROOM)) Tout_of_memory();
  if (!fgets(line(), vb2.avail, inputfile)) {
    if (ferror(inputfile)) Tfailure("read test log input file");
    P_syntaxerror("eof at syscall reply");
  }
  if (partial_is_eof && feof(inputfile)) {
    size_t n = strlen(line());
    if (!n || line()[n - 1] != '\n') P_syntaxerror("eof at syscall reply");
  }
  vb2.used = 0;
}

// A decimal number as scanf's %lu reads it: blanks, an optional sign, digits.
// A value that no clock can hold (negative, or more digits than any bound
// needs) comes back as -1 rather than wrapping.
static const char *scan_number(const char *p, int64_t &value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') p++;
  if (!(*p >= '0' && *p <= '9')) return nullptr;
  value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (value >= 0) value = value > (INT64_MAX - 9) / 10 ? -1 : value * 10 + (*p - '0');
  }
  if (negative && value) value = -1;
  return p;
}

// " WORD SEC.USEC" as scanf reads " WORD %lu.%lu" (a blank in the format
// takes any run of white space, none included); the end of what matched, or
// null.  Either number is -1 when it is out of every range.
static const char *scan_time(const char *p, const char *word, int64_t &sec, int64_t &usec) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  size_t n = strlen(word);
  if (strncmp(p, word, n)) return nullptr;
  p = scan_number(p + n, sec);
  if (!p || *p != '.') return nullptr;
  return scan_number(p + 1, usec);
}

void Tensuresetup() {
  if (!reportfile) {
    reportfile = stderr;
    int fd = Tenv_fd("OVRA_TEST_REPORT_FD");
    if (fd >= 0) {
      reportfile = fdopen(fd, "a");
      if (!reportfile) Tfailure("fdopen OVRA_TEST_REPORT_FD");
    }
  }
  if (!dumpchecked) {
    dumpchecked = true;
    int fd = Tenv_fd("OVRA_TEST_FUZZRAW_DUMP_FD");
    if (fd >= 0) {
      dumpfile = fdopen(fd, "ab");
      if (!dumpfile) Tfailure("fdopen OVRA_TEST_FUZZRAW_DUMP_FD");
    }
  }
  if (inputfile) return;
  inputfile = stdin;
  int fd = Tinput_fd();
  if (fd >= 0) {
    inputfile = fdopen(fd, "r");
    if (!inputfile) Tfailure("fdopen OVRA_TEST_IN_FD");
  }
  // Unbuffered: what the harness has not consumed stays in the descriptor.
  setvbuf(inputfile, nullptr, _IONBF, 0);

  read_line(false);
  int64_t sec, usec;
  const char *end = scan_time(line(), "start", sec, usec);
  if (!end) P_syntaxerror("start time invalid");
  currenttime = {0, 0};
  if (usec > 999999 || !Tclock_advance(&currenttime, sec, usec)) P_syntaxerror("start time out of range");
  if (*end != '\n') P_syntaxerror("not newline after start time");
}

void Tline_sink() {
  Tensuresetup();
  // The call text with its leading blank and trailing newline, byte blocks
  // and all, is read and compared as one piece.
  int want = vb.used + 2;
  if (!ovra__vbuf_reserve(&vb2, want)) Tout_of_memory();
  size_t got = fread(vb2.buf, 1, (size_t)want, inputfile);
  if (got < (size_t)want) {
    if (feof(inputfile)) {
      fprintf(stderr, "ovra test harness: input ends prematurely; program did:\n %.*s\n", vb.used,
              reinterpret_cast<const char *>(vb.buf));
      exit(-1);
    }
    Tfailure("read test log input file");
  }
  if (vb2.buf[0] != ' ') P_syntaxerror("not space before call");
  if (memcmp(vb2.buf + 1, vb.buf, (size_t)vb.used) || vb2.buf[vb.used + 1] != '\n') {
    fprintf(stderr, "ovra test harness: program did unexpected:\n %.*s\nwas expecting:\n %.*s\n",
            vb.used, reinterpret_cast<const char *>(vb.buf), vb.used, line() + 1);
    exit(1);
  }
  const void *nl = memchr(vb.buf, '\n', (size_t)vb.used);
  int firstline = nl ? (int)(static_cast<const byte *>(nl) - vb.buf) : vb.used;
  fprintf(reportfile, " %.*s\n", firstline, reinterpret_cast<const char *>(vb.buf));
}

// The playback clock only moves forward, so the step is never negative.
void Ttime_step() {
  int64_t delta[2] = {currenttime.sec - lastdumped.sec, currenttime.usec - lastdumped.usec};
  if (delta[1] < 0) {
    delta[0]--;
    delta[1] += 1000000;
  }
  lastdumped = currenttime;
  FR_write(delta, sizeof delta);
}

void Tflavour_shutdown() {
  ovra__vbuf_release(&vb2);
  if (dumpfile) {
    FILE *f = dumpfile;
    dumpfile = nullptr;
    if (fclose(f)) Tfailure("close fuzzraw output file");
  }
}

void FR_write(const void *p, size_t sz) {
  if (!dumpfile) return;
  size_t got = fwrite(p, 1, sz, dumpfile);
  if (ferror(dumpfile)) Tfailure("write fuzzraw output file");
  OVRA_ASSERT(got==sz);
}

template <class T> static void dump(T value) { FR_write(&value, sizeof value); }

// ---------------------------------------------------------------------------
// Parsers of the pieces of a reply line.

void P_timeline() {
  read_line(true);
  int64_t sec, usec;
  const char *end = scan_time(line(), "+", sec, usec);
  if (!end) P_syntaxerror("update time invalid");
  if (usec > 999999 || !Tclock_advance(&currenttime, sec, usec)) P_syntaxerror("update time out of range");
  if (*end != '\n') P_syntaxerror("not newline after update time");
}

void P_argname(const char *name) {
  const char *p = pos();
  if (*p != ' ') P_syntaxerror("not a space before argument");
  p++;
  size_t n = strlen(name);
  if (strncmp(p, name, n)) P_syntaxerror("argument name wrong");
  p += n;
  if (*p != '=') P_syntaxerror("not = after argument name");
  set_pos(p + 1);
}

static void dump_fdmap(const fd_set *fds, int max) {
  if (!dumpfile) return;
  // Layout: see FR_write in harness.h.
  for (int top = max - 1; top >= 0; top -= 16) {
    uint16_t word = 0;
    for (int bit = 0; bit < 16 && top - bit >= 0; bit++) {
      int fd = top - bit;
      if (fd < FD_SETSIZE && FD_ISSET(fd, fds)) word = (uint16_t)(word | 1u << bit);
    }
    dump(word);
  }
}

int P_fdset(fd_set *fds, int max) {
  const char *p = pos();
  if (!fds) {
    if (strncmp(p, "null", 4)) P_syntaxerror("null fdset pointer");
    set_pos(p + 4);
    return 0;
  }
  if (*p != '[') P_syntaxerror("fd set start not [");
  p++;
  // A kernel reports only descriptors that were asked about.
  const fd_set asked = *fds;
  FD_ZERO(fds);
  int members = 0;
  // An fd_set holds FD_SETSIZE descriptors however large max is.
  unsigned long limit = max < 0 ? 0 : (unsigned long)(max < FD_SETSIZE ? max : FD_SETSIZE);
  if (*p == ']') {
    p++;
  } else {
    for (;;) {
      char *end;
      unsigned long fd = strtoul(p, &end, 10);
      if (end == p) P_syntaxerror("empty entry in fd set");
      if (fd >= limit) P_syntaxerror("fd set member > max");
      if (!FD_ISSET((int)fd, &asked)) P_syntaxerror("fd set member not asked for");
      if (!FD_ISSET((int)fd, fds)) members++;
      FD_SET((int)fd, fds);
      p = end;
      if (*p == ']') {
        p++;
        break;
      }
      if (*p != ',') P_syntaxerror("fd set separator not ,");
      p++;
    }
  }
  set_pos(p);
  dump_fdmap(fds, max);
  return members;
}

int P_pollevents() {
  const char *p = pos();
  if (*p == '0') {
    set_pos(p + 1);
    return 0;
  }
  // Exactly the spellings Tvbevents writes: the names in this order, each
  // at most once, joined by "|".
  int events = 0;
  if (!strncmp(p, "POLLIN", 6)) {
    events |= POLLIN;
    p += 6;
    if (*p != '|') goto done;
    p++;
  }
  if (!strncmp(p, "POLLOUT", 7)) {
    events |= POLLOUT;
    p += 7;
    if (*p != '|') goto done;
    p++;
  }
  if (strncmp(p, "POLLPRI", 7)) P_syntaxerror("pollfdevents PRI?");
  events |= POLLPRI;
  p += 7;
done:
  set_pos(p);
  return events;
}

static int log_getc() {
  int c = getc(inputfile);
  if (c == EOF) {
    if (ferror(inputfile)) Tfailure("read test log input file");
    P_syntaxerror("eof at syscall reply");
  }
  return c;
}

static int hexdigit(int c) {
  static constexpr char digits[] = "0123456789abcdef";
  const char *d = c ? strchr(digits, c) : nullptr;
  return d ? (int)(d - digits) : -1;
}

int P_bytes(void *buf, int buflen) {
  byte *out = static_cast<byte *>(buf);
  int room = buflen < 0 ? 0 : buflen;
  int stored = 0;
  for (;;) {
    int c = log_getc();
    if (c == ' ' || c == '\t' || c == '\n') continue;
    if (c == '.') {
      while (log_getc() != '\n') {
      }
      return stored;
    }
    int hi = hexdigit(c);
    if (hi < 0) P_syntaxerror("invalid first hex digit");
    int lo = hexdigit(log_getc());
    if (lo < 0) P_syntaxerror("invalid second hex digit");
    if (stored >= room) P_syntaxerror("buffer overflow in bytes");
    out[stored++] = (byte)(hi * 16 + lo);
  }
}

// ---------------------------------------------------------------------------
// The reply steps every logged hook goes through.

// Reads the reply line of the call just compared and checks its prefix
// " name="; the parse position is then just after the "=".
static void reply_line(const char *name) {
  read_line(true);
  Tensuresetup();
  fputs(line(), reportfile);
  size_t len = strlen(line());
  if (!len || line()[len - 1] != '\n') P_syntaxerror("badly formed line");
  line()[--len] = 0;
  amtread = (int)len;
  size_t n = strlen(name);
  if (line()[0] != ' ' || strncmp(line() + 1, name, n) || line()[n + 1] != '=')
    P_syntaxerror("syscall reply mismatch");
  vb2.used = (int)n + 2;
}

// An E-token ends the call: the time line is read, the dump gets the errno,
// and the caller returns -1 with errno set and its arguments untouched.
// Otherwise the dump gets "e" = 0 and the result follows.
static bool reply_failed() {
  const char *tok = pos();
  if (*tok != 'E') {
    dump<int32_t>(0);
    return false;
  }
  int e = 0;
  for (const harness_errno *row = errnotab; row->n; row++) {
    if (!strcmp(tok, row->n)) {
      e = row->value;
      break;
    }
  }
  if (!e) {
    // "E", one character of any value, then the number: "E#110".
    if (!tok[1]) P_syntaxerror("errno value not recognised, not numeric");
    char *end;
    unsigned long v = strtoul(tok + 2, &end, 10);
    if (*end) P_syntaxerror("errno value not recognised, not numeric");
    if (v < 1 || v > 255) P_syntaxerror("numeric errno out of range 1..255");
    e = (int)v;
  }
  P_timeline();
  dump<int32_t>(e);
  errno = e;
  return true;
}

static int reply_number() {
  const char *p = pos();
  char *end;
  unsigned long v = strtoul(p, &end, 10);
  if (v > 2147483647ul || (*end != ' ' && *end))
    P_syntaxerror("return value not E* or positive number");
  set_pos(end);
  return (int)v;
}

static void reply_ok() {
  if (strncmp(pos(), "OK", 2)) P_syntaxerror("success/fail not E* or OK");
  vb2.used += 2;
}

static void reply_end_of_line() {
  OVRA_ASSERT(vb2.used <= amtread);
  if (vb2.used < amtread) P_syntaxerror("junk at end of line");
}

// A count the program would use to index its buffer must fit in it.
static void check_count(int count, size_t len) {
  if ((size_t)count > len) P_syntaxerror("return value larger than length");
}

// The reply of connect, bind, listen and close: "OK" or an E-token.
static int replay_ok(const char *name) {
  reply_line(name);
  if (reply_failed()) return -1;
  reply_ok();
  reply_end_of_line();
  P_timeline();
  return 0;
}

// The byte block after the reply line, dumped as "bl" and "bytes".
static int replay_bytes(void *buf, int buflen) {
  int n = P_bytes(buf, buflen);
  dump<int32_t>(n);
  FR_write(buf, (size_t)n);
  return n;
}

// ---------------------------------------------------------------------------
// The playback hooks.

extern "C" {

int Hselect(int max, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
            struct timeval *timeout) {
  Tcall_select(max, readfds, writefds, exceptfds, timeout);
  reply_line("select");
  if (reply_failed()) return -1;
  int n = reply_number();
  P_argname("rfds");
  int members = P_fdset(readfds, max);
  P_argname("wfds");
  members += P_fdset(writefds, max);
  P_argname("efds");
  members += P_fdset(exceptfds, max);
  reply_end_of_line();
  // The kernel counts every member of every set it hands back, and it waits
  // for ever rather than return nothing without a timeout.
  if (n != members) P_syntaxerror("select count differs from the sets");
  if (!n && !timeout) P_syntaxerror("select/poll returning 0 but infinite timeout");
  P_timeline();
  return n;
}

static void expect(const char *&p, const char *text, const char *what) {
  size_t n = strlen(text);
  if (strncmp(p, text, n)) P_syntaxerror(what);
  p += n;
}

int Hpoll(struct pollfd *fds, int nfds, int timeout) {
  Tcall_poll(fds, nfds, timeout);
  reply_line("poll");
  if (reply_failed()) return -1;
  int n = reply_number();
  P_argname("fds");
  const char *p = pos();
  expect(p, "[", "pollfds start not [");
  // Entries with events the log shows, and entries the kernel may count at
  // all (it can report a hang-up or error, which the log does not show, for
  // any open descriptor).
  int shown = 0, countable = 0;
  for (int i = 0; i < nfds; i++) {
    if (i) expect(p, ", ", "separator in pollfds");
    expect(p, "{fd=", "{fd= in pollfds");
    char *end;
    unsigned long fd = strtoul(p, &end, 10);
    if ((int)fd != fds[i].fd) P_syntaxerror("poll fds[].fd changed");
    p = end;
    expect(p, ", events=", ", events= in pollfds");
    set_pos(p);
    if (P_pollevents() != fds[i].events) P_syntaxerror("poll fds[].events changed");
    p = pos();
    expect(p, ", revents=", ", revents= in pollfds");
    set_pos(p);
    int revents = P_pollevents();
    if (revents & ~fds[i].events) P_syntaxerror("poll revents not asked for");
    fds[i].revents = (short)revents;
    if (fds[i].events) dump<int16_t>(fds[i].revents);
    shown += revents != 0;
    countable += fds[i].fd >= 0;
    p = pos();
    expect(p, "}", "} in pollfds");
  }
  expect(p, "]", "pollfds end not ]");
  set_pos(p);
  reply_end_of_line();
  if (n < shown || n > countable) P_syntaxerror("poll count differs from the entries");
  if (!n && timeout < 0) P_syntaxerror("select/poll returning 0 but infinite timeout");
  P_timeline();
  return n;
}

int Hsocket(int domain, int type, int protocol) {
  (void)protocol;
  Tcase_handled("socket", "domain", domain == AF_INET || domain == AF_INET6);
  Tcase_handled("socket", "type", type == SOCK_STREAM || type == SOCK_DGRAM);
  Tcall_socket(domain, type);
  reply_line("socket");
  if (reply_failed()) return -1;
  int fd = reply_number();
  dump<int32_t>(fd);
  reply_end_of_line();
  // The program will put it in an fd_set.
  if (fd >= FD_SETSIZE) P_syntaxerror("new fd not below FD_SETSIZE");
  P_timeline();
  return fd;
}

int Hfcntl(int fd, int cmd, ...) {
  Tcase_handled("fcntl", "cmd", cmd == F_GETFL || cmd == F_SETFL);
  int arg = 0;
  if (cmd == F_SETFL) {
    va_list al;
    va_start(al, cmd);
    arg = va_arg(al, int);
    va_end(al);
  }
  Tcall_fcntl(fd, cmd, arg);
  reply_line("fcntl");
  // fcntl has no failure to replay and adds nothing to the dump: the raw
  // reader answers it from its own descriptor table.
  int r = 0;
  if (cmd == F_GETFL) {
    static constexpr char on[] = "O_NONBLOCK|...", off[] = "~O_NONBLOCK&...";
    if (!strncmp(pos(), on, sizeof on - 1)) {
      r = O_NONBLOCK;
      vb2.used += (int)sizeof on - 1;
    } else if (!strncmp(pos(), off, sizeof off - 1)) {
      vb2.used += (int)sizeof off - 1;
    } else {
      P_syntaxerror("fcntl flags not O_NONBLOCK|... or ~O_NONBLOCK&...");
    }
  } else {
    reply_ok();
  }
  reply_end_of_line();
  P_timeline();
  return r;
}

int Hconnect(int fd, const struct sockaddr *addr, int addrlen) {
  Tcall_connect(fd, addr, addrlen);
  return replay_ok("connect");
}

int Hbind(int fd, const struct sockaddr *addr, int addrlen) {
  Tcall_bind(fd, addr, addrlen);
  return replay_ok("bind");
}

int Hlisten(int fd, int backlog) {
  Tcall_listen(fd, backlog);
  return replay_ok("listen");
}

int Hclose(int fd) {
  Tcall_close(fd);
  return replay_ok("close");
}

int Hsendto(int fd, const void *buf, int len, unsigned int flags,
            const struct sockaddr *addr, int addrlen) {
  Tcase_handled("sendto", "flags", flags == 0);
  Tcall_sendto(fd, buf, len, addr, addrlen);
  reply_line("sendto");
  if (reply_failed()) return -1;
  int n = reply_number();
  dump<int32_t>(n);
  reply_end_of_line();
  check_count(n, len < 0 ? 0 : (size_t)len);
  P_timeline();
  return n;
}

int Hwrite(int fd, const void *buf, size_t len) {
  Tcall_write(fd, buf, len);
  reply_line("write");
  if (reply_failed()) return -1;
  int n = reply_number();
  dump<int32_t>(n);
  reply_end_of_line();
  check_count(n, len);
  P_timeline();
  return n;
}

int Hrecvfrom(int fd, void *buf, int buflen, unsigned int flags, struct sockaddr *addr,
              int *addrlen) {
  Tcase_handled("recvfrom", "flags", flags == 0);
  Tcase_handled("recvfrom", "*addrlen", *addrlen >= 16);
  Tcall_recvfrom(fd, buflen);
  reply_line("recvfrom");
  if (reply_failed()) return -1;
  reply_ok();
  P_argname("addr");

  // "[text]:port" for IPv6, "text:port" otherwise, as Tvbaddr writes them.
  char *text = pos(), *textend, *portp;
  if (*text == '[') {
    text++;
    textend = strchr(text, ']');
    if (!textend) P_syntaxerror("missing ]");
    if (textend[1] != ':') P_syntaxerror("expected : after ]");
    portp = textend + 2;
  } else {
    textend = strchr(text, ':');
    if (!textend) P_syntaxerror("missing :");
    portp = textend + 1;
  }
  char *end;
  unsigned long port = strtoul(portp, &end, 10);
  if (*end != ' ' && *end) P_syntaxerror("invalid port (bad syntax)");
  if (port > 65535) P_syntaxerror("port too large");
  dump<int32_t>((int32_t)(textend - text));
  FR_write(text, (size_t)(textend - text));
  dump<uint16_t>((uint16_t)port);

  char saved = *textend;
  *textend = 0;
  ovra_rr_addr a;
  socklen_t salen = sizeof a.addr;
  int err = ovra_text2addr(text, (uint16_t)port, 0, &a.addr.sa, &salen);
  *textend = saved;
  if (err) P_syntaxerror("invalid address");
  a.len = (int)salen;
  int *lenr = addrlen;
  OVRA_ASSERT(*lenr >= a.len);
  memcpy(addr, &a.addr, (size_t)a.len);
  *lenr = a.len;

  set_pos(end);
  reply_end_of_line();
  int n = replay_bytes(buf, buflen);
  P_timeline();
  return n;
}

int Hread(int fd, void *buf, size_t buflen) {
  Tcall_read(fd, buflen);
  reply_line("read");
  if (reply_failed()) return -1;
  reply_ok();
  reply_end_of_line();
  int n = replay_bytes(buf, buflen > INT_MAX ? INT_MAX : (int)buflen);
  P_timeline();
  return n;
}

}  // extern "C"
