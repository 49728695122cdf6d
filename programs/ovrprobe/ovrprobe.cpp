// ovrprobe.cpp - the exercise client: submits every combination of its
// domains and record types at once, then collects the answers one by one and
// prints each with all its records, checking on every pass that the
// library's list of outstanding queries agrees with its own bookkeeping.
//
// It ends through the harness exit of its build, never through exit(), so
// that a harness run shuts down and reports leaks without an exit line.
#include "hooks.h"
#include "ovra.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

// One per (domain, type) pair, domain-major.
struct querycase {
  ovra_query qu;        // none when the type was not implemented
  int doneyet;          // answer printed, or refused as not implemented
  int found;            // listed by the library in the current pass
  const char *argtext;  // the domain argument as written, prefix included
};

constexpr ovra_rrtype default_types[] = {
  ovra_type_a, ovra_type_ns_raw, ovra_type_cname, ovra_type_soa_raw, ovra_type_ptr_raw,
  ovra_type_hinfo, ovra_type_mx_raw, ovra_type_txt, ovra_type_rp_raw,
  ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies,
  ovra_type_ns | ovra_type_bigaddr | ovra_type_bothfamilies,
  ovra_type_ptr | ovra_type_bigaddr | ovra_type_bothfamilies,
  ovra_type_mx | ovra_type_bigaddr | ovra_type_bothfamilies,
  ovra_type_soa, ovra_type_rp,
  0,
};

// The own query flags of one domain argument: a few letters, kept small so
// that a split never allocates.
constexpr size_t MAX_OWNFLAGS = 9;
typedef char ownflags_buf[MAX_OWNFLAGS + 1];

// The submission and answer lines show the type without its top 8 bits.
constexpr ovra_rrtype SHOWN_TYPE_MASK = 0xffffff;

// Defaults switched by the init number: debug and no automatic processing,
// with an init string also the frequent consistency checks.
constexpr ovra_initflags INIT_XOR = ovra_iflag_debug | ovra_iflag_no_autoprocess;
constexpr ovra_initflags INIT_TEXT_XOR = INIT_XOR | ovra_iflag_checkc_freq;

const char usage_text[] =
  "usage: ovrprobe [-<initflagsnum>[,<owninitflags>]] [/<initstring>]\n"
  "              [ :<typenum>,... ]\n"
  "              [ [<queryflagsnum>[,<ownqueryflags>]/]<domain> ... ]\n"
  "initflags:   p  use poll(2) instead of select(2)\n"
  "             s  use ovra_wait with specified query, instead of 0\n"
  "queryflags:  a  print status abbrevs instead of strings\n"
  "typenum:      may be 0x<hex>|<dec>, or 0x<hex> or <dec>\n"
  "exit status:  0 ok (though some queries may have failed)\n"
  "              1 used by test harness to indicate test failed\n"
  "              2 unable to submit or init or some such\n"
  "              3 unexpected failure\n"
  "              4 usage error\n"
  "              5 operation not supported on this system\n";

// Line buffered, in a buffer of our own so that stdio allocates nothing for
// it; static, so it outlives the flush at exit.
char stdout_buf[BUFSIZ];

const ovra_rrtype *types = default_types;
ovra_rrtype *types_allocated;
querycase *mcs;
size_t nmcs;
ovra_state ads;
bool own_poll, own_sync;
// Answers expire on the library's clock, which is the monotonic one under
// ovra_iflag_pid_monotonic; their TTLs are counted on the same clock.
bool monotonic_clock;
// Why the first write to standard output failed, kept from that moment: the
// library writes its diagnostics into the same stream, and by the time the
// program writes there again and finds the stream's error flag, errno has
// been overwritten by the library's later calls.
int stdout_errno;

[[noreturn]] void release_and_exit(int status) {
  Hfree(mcs);
  Hfree(types_allocated);
  if (ads) ovra_shutdown(ads);
  Tharness_exit(status);
}

// Bookkeeping checks: a disagreement with the library is a bug in one of
// the two, so the run stops at once.
void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "ovrprobe: Assertion `%s' failed.\n", what);
  abort();
}

[[noreturn]] void report_badusage(const char *message) {
  fprintf(stderr, "bad usage: %s\n%s", message, usage_text);
  release_and_exit(4);
}

[[noreturn]] void report_errno(const char *what, int e) {
  static constexpr struct {
    int value;
    const char *name;
  } names[] = {
    {ESRCH, "ESRCH"}, {EINTR, "EINTR"}, {EAGAIN, "EAGAIN"},
    {EINVAL, "EINVAL"}, {ERANGE, "ERANGE"}, {ENOSYS, "ENOSYS"},
  };
  for (const auto &n : names) {
    if (n.value == e) {
      fprintf(stderr, "ovra failure: %s: errno=%s\n", what, n.name);
      release_and_exit(2);
    }
  }
  fprintf(stderr, "ovra failure: %s: errno=%d\n", what, e);
  release_and_exit(2);
}

[[noreturn]] void report_status(ovra_status st) {
  fprintf(stderr, "ovra failure: %s: %s\n", "info", ovra_status_message(st));
  release_and_exit(2);
}

[[noreturn]] void report_syserr(const char *what) {
  perror(what);
  release_and_exit(3);
}

// The output is the whole point of the run: losing it is no success.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  int r = vprintf(fmt, al);
  va_end(al);
  if (r >= 0 && !ferror(stdout)) return;
  if (!stdout_errno) stdout_errno = errno;
  errno = stdout_errno;
  report_syserr("write stdout");
}

// The library's diagnostics under an init string: into standard output, as
// ovra_init_text would write them, noting a failed write as it happens.
void log_to_stdout(ovra_state, void *, const char *fmt, va_list al) {
  vfprintf(stdout, fmt, al);
  if (ferror(stdout) && !stdout_errno) stdout_errno = errno;
}

// A number of the command line, for a word of the library's 32 bits.  It is
// read as strtoul reads one where long has 32 bits: a value out of range is
// all bits set (which no init, flags or type accept), never its low half
// passing for another number.  A negative text still wraps as usual.
unsigned long read_number(const char *text, char **end) {
  unsigned long num = strtoul(text, end, 0);
  return num > UINT32_MAX && -num > UINT32_MAX ? UINT32_MAX : num;
}

// "<initflagsnum>[,<owninitflags>]"
ovra_initflags parse_initflags(const char *text) {
  char *end;
  unsigned long num = read_number(text, &end);
  if (*end == ',') {
    for (const char *p = end + 1; *p; p++) {
      if (*p == 'p')
        own_poll = true;
      else if (*p == 's')
        own_sync = true;
      else
        report_badusage("unknown owninitflag");
    }
  } else if (*end) {
    report_badusage("bad <initflagsnum>[,<owninitflags>]");
  }
  return (ovra_initflags)num;
}

// "<typenum>[|<typenum>...],...": one entry per item; an item of 0 ends the
// list, which is checked to its end all the same.
void parse_types(const char *text) {
  size_t items = 1;
  for (const char *p = text; *p; p++) items += *p == ',';
  types_allocated = static_cast<ovra_rrtype *>(Hmalloc((items + 1) * sizeof(ovra_rrtype)));
  if (!types_allocated) report_syserr("malloc types");
  size_t n = 0;
  ovra_rrtype item = 0;
  for (const char *p = text;;) {
    char *end;
    item |= (ovra_rrtype)read_number(p, &end);
    p = end + 1;
    if (*end == '|') continue;
    if (*end && *end != ',') report_badusage("unexpected char (not comma) in or between types");
    types_allocated[n++] = item;
    item = 0;
    if (!*end) break;
  }
  types_allocated[n] = 0;
  types = types_allocated;
}

// "[<queryflagsnum>[,<ownqueryflags>]/]<domain>".  A number that is not
// followed by "/", or by "," and a later "/", belongs to the domain.
void split_domain_flags(const char *arg, const char **domain_r, ovra_queryflags *flags_r,
                        ownflags_buf own) {
  own[0] = 0;
  *domain_r = arg;
  *flags_r = 0;
  char *end;
  unsigned long num = read_number(arg, &end);
  if (end == arg) return;
  const char *slash;
  if (*end == '/') {
    slash = end;
  } else if (*end == ',' && (slash = strchr(end, '/'))) {
    size_t len = (size_t)(slash - end - 1);
    if (len > MAX_OWNFLAGS) {
      fputs("too many flags\n", stderr);
      release_and_exit(3);
    }
    memcpy(own, end + 1, len);
    own[len] = 0;
  } else {
    return;
  }
  *domain_r = slash + 1;
  *flags_r = (ovra_queryflags)num;
}

// The type name and format name, or the failure's message.
void out_typeinfo(ovra_status st, const char *type_name, const char *format_name) {
  if (st)
    out("?(?) %s", ovra_status_message(st));
  else
    out("%s(%s)", type_name ? type_name : "?", format_name ? format_name : "-");
}

void submit_all(char **domains, size_t ntypes) {
  for (size_t d = 0; domains[d]; d++) {
    const char *domain;
    ovra_queryflags flags;
    ownflags_buf own;
    split_domain_flags(domains[d], &domain, &flags, own);
    if (own[strspn(own, "a")]) report_badusage("unknown ownqueryflag");

    for (size_t t = 0; t < ntypes; t++) {
      querycase *mc = &mcs[d * ntypes + t];
      mc->qu = nullptr;
      mc->doneyet = 0;
      mc->found = 0;
      mc->argtext = domains[d];
      ovra_rrtype type = types[t];
      out("%s flags %d type %d", domain, flags, type & SHOWN_TYPE_MASK);
      int r = ovra_submit(ads, domain, type, flags, mc, &mc->qu);
      if (r == ENOSYS) {
        out(" not implemented\n");
        mc->qu = nullptr;
        mc->doneyet = 1;
        continue;
      }
      if (r) report_errno("submit", r);
      const char *type_name, *format_name;
      ovra_status st = ovra_rr_info(type, &type_name, &format_name, nullptr, nullptr, nullptr);
      out(" ");
      out_typeinfo(st, type_name, format_name);
      out(" submitted\n");
    }
  }
}

// The first case not yet done, after checking that the library lists
// exactly the queries still outstanding; none when all are done.
querycase *next_due() {
  for (size_t i = 0; i < nmcs; i++) mcs[i].found = 0;
  ovra_iterate_begin(ads);
  void *context;
  while (ovra_query qu = ovra_iterate_next(ads, &context)) {
    querycase *mc = static_cast<querycase *>(context);
    check(qu == mc->qu, "qu == mc->qu");
    check(!mc->doneyet, "!mc->doneyet");
    mc->found = 1;
  }
  querycase *due = nullptr;
  for (size_t i = 0; i < nmcs; i++) {
    querycase *mc = &mcs[i];
    if (mc->doneyet) continue;
    check(mc->found, "mc->found");
    if (!due) due = mc;
  }
  return due;
}

void print_answer(querycase *mc, ovra_answer *ans) {
  const char *domain;
  ovra_queryflags flags;
  ownflags_buf own;
  split_domain_flags(mc->argtext, &domain, &flags, own);
  time_t now;
  if (monotonic_clock) {
    struct timespec ts;
    if (Hclock_gettime(CLOCK_MONOTONIC, &ts)) report_syserr("clock_gettime");
    now = ts.tv_sec;
  } else {
    struct timeval tv;
    if (Hgettimeofday(&tv, nullptr)) report_syserr("gettimeofday");
    now = tv.tv_sec;
  }

  const char *type_name, *format_name;
  int rrsz;
  ovra_status ri = ovra_rr_info(ans->type, &type_name, &format_name, &rrsz, nullptr, nullptr);
  out("%s flags %d type ", domain, flags);
  out_typeinfo(ri, type_name, format_name);
  bool abbrevs = strchr(own, 'a');
  out("%s%s: %s; nrrs=%d; cname=%s; owner=%s; ttl=%ld\n", own[0] ? " ownflags=" : "", own,
      abbrevs ? ovra_status_abbrev(ans->status) : ovra_status_message(ans->status), ans->nrrs,
      ans->cname ? ans->cname : "$", ans->owner ? ans->owner : "$", (long)(ans->expires - now));

  if (ans->nrrs) check(!ri, "!ri");
  for (int i = 0; i < ans->nrrs; i++) {
    char *text;
    ovra_status st = ovra_rr_info(ans->type, nullptr, nullptr, nullptr,
                                  ans->rrs.bytes + (size_t)i * (size_t)rrsz, &text);
    if (st) {
      Hfree(ans);
      report_status(st);
    }
    out(" %s\n", text);
    Hfree(text);
  }
  Hfree(ans);
  mc->doneyet = 1;
}

[[noreturn]] void collect_all() {
  for (;;) {
    querycase *due = next_due();
    if (!due) release_and_exit(0);
    ovra_query qu = own_sync ? due->qu : nullptr;
    ovra_answer *ans;
    void *context;
    int r = own_poll ? ovra_wait_poll(ads, &qu, &ans, &context) : ovra_wait(ads, &qu, &ans, &context);
    if (r) report_errno("wait/check", r);
    querycase *mc = static_cast<querycase *>(context);
    if (own_sync) check(mc == due, "mcr==mc");
    check(qu == mc->qu, "qu==mc->qu");
    check(!mc->doneyet, "!mc->doneyet");
    print_answer(mc, ans);
  }
}

}  // namespace

int Hmain(int argc, char **argv) {
  char **arg = argc > 0 ? argv + 1 : argv;
  ovra_initflags initnum = 0;
  if (*arg && **arg == '-') initnum = parse_initflags(*arg++ + 1);
  const char *initstring = nullptr;
  if (*arg && **arg == '/') initstring = *arg++ + 1;
  if (*arg && **arg == ':') parse_types(*arg++ + 1);
  if (!*arg) report_badusage("no query domains supplied");

  size_t ndomains = 0, ntypes = 0;
  while (arg[ndomains]) ndomains++;
  while (types[ntypes]) ntypes++;
  nmcs = ndomains * ntypes;
  mcs = static_cast<querycase *>(Hmalloc(nmcs ? nmcs * sizeof(querycase) : 1));
  if (!mcs) report_syserr("malloc mcs");

  setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
  ovra_initflags flags = initnum ^ (initstring ? INIT_TEXT_XOR : INIT_XOR);
  monotonic_clock = flags & ovra_iflag_pid_monotonic;
  int r = initstring ? ovra_init_callback(&ads, flags, initstring, log_to_stdout, nullptr)
                     : ovra_init(&ads, flags, nullptr);
  if (r) report_errno("init", r);

  submit_all(arg, ntypes);
  collect_all();
}
