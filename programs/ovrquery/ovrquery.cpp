// ovrquery.cpp - ovrquery's queries, its select-driven main loop and its
// three output formats.
#include "ovrquery.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

// Builds DNS queries from command-line words or from lines read on standard input, submits them to
// the resolver library and prints each answer in one of three formats as it completes. Each
// submitted query gets a query_node appended to the outstanding list. The library returns that
// node as the answer's context, and query_done prints the answer, then unlinks and frees the node.
// main_loop alternates between collecting finished answers with ovra_check and waiting in select
// on the library's descriptors and, in pipe mode, on standard input. The exit status is the worst
// status class seen.
ovra_state ads = nullptr;

namespace {

// The output options are copied into each node when it is made, so an option given after a query
// does not change how that query prints.
struct query_node {
  query_node *next, *back;
  int show_owner, show_type, show_cname;
  int ttl_mode;
  // Both strings are heap copies owned by the node and released in unlink_and_free.
  char *id;
  char *owner;
  ovra_query qu;
};

// Kept in submission order, since the head is the query waited for when answers must come back in
// order.
struct {
  query_node *head, *tail;
} outstanding;

// Used only when no fixed id is set; for example 4294967295 is followed by 0.
unsigned long idcounter;  // taken modulo 2^32
int exitstatus;

// Bytes read from standard input but not yet handed on; stdin_used never exceeds stdin_avail.
char *stdin_buf;
size_t stdin_used, stdin_avail;

// Shared by all calls, so a generated name stays valid only until type_info next has to make one.
char typename_buf[20];  // "TYPE%d" names

// Never returns null; an allocation failure ends the program.
void *checked_malloc(size_t size) {
  void *p = Hmalloc(size);
  if (!p) fail_errno("malloc", errno);
  return p;
}

char *checked_strdup(const char *text) {
  size_t n = strlen(text) + 1;
  char *p = static_cast<char *>(checked_malloc(n));
  memcpy(p, text, n);
  return p;
}

[[noreturn]] void fail_stdout() { fail_errno("write to stdout", errno); }

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Any stdout write error ends the program with status 10.
void out(const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  int r = vprintf(fmt, al);
  va_end(al);
  if (r < 0) fail_stdout();
}

// Does nothing once the state exists. SIGPIPE is ignored so that writing to a closed stdout fails
// in out and is reported instead of killing the process. The library gets no_autoprocess because
// main_loop drives all its I/O. After this call ov_format is never fmt_default.
void lazy_init() {
  if (ads) return;
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) fail_errno("ignore SIGPIPE", errno);
  ovra_initflags flags = ov_verbose | ov_checkc | ovra_iflag_no_autoprocess | ovra_iflag_no_sigpipe_guard;
  if (!ov_env) flags |= ovra_iflag_ignore_env;
  int r = ov_config ? ovra_init_text(&ads, flags, stderr, ov_config) : ovra_init(&ads, flags, nullptr);
  if (r) fail_errno("ovra_init", r);
  if (ov_format == fmt_default) ov_format = ov_asynch ? fmt_asynch : fmt_simple;
}

query_node *new_query_node(ovra_queryflags *flags_r) {
  // A null state together with pipe mode means the domain came from the command line, which pipe
  // mode does not allow.
  if (ov_pipe && !ads) fail_usage("-f/--pipe not consistent with domains on command line");
  lazy_init();

  query_node *node = static_cast<query_node *>(checked_malloc(sizeof(*node)));
  node->next = node->back = nullptr;
  node->show_owner = ov_show_owner;
  node->show_type = ov_show_type;
  node->show_cname = ov_show_cname;
  node->ttl_mode = ov_ttl;
  node->owner = nullptr;
  node->qu = nullptr;
  // Example: with no fixed id and idcounter at 7, the id is "7" and the counter moves to 8.
  if (ov_id) {
    node->id = checked_strdup(ov_id);
  } else {
    char buf[24];
    snprintf(buf, sizeof(buf), "%lu", idcounter);
    idcounter = (idcounter + 1) & 0xffffffffUL;
    node->id = checked_strdup(buf);
  }

  ovra_queryflags flags = 0;
  if (ov_search) flags |= ovra_qflag_search;
  if (ov_tcp) flags |= ovra_qflag_tcp;
  // The simple format needs the owner for its failure messages, even when owners are not shown.
  if (ov_format == fmt_simple || ov_show_owner) flags |= ovra_qflag_want_owner;
  if (ov_qc_query) flags |= ovra_qflag_qc_query;
  if (ov_qc_anshost) flags |= ovra_qflag_qc_anshost;
  if (ov_ipv6map) flags |= ovra_qflag_ipv6_mapped;
  flags |= ov_cname | ov_addrfam;
  *flags_r = flags;
  return node;
}

void link_node(query_node *node) {
  node->next = nullptr;
  node->back = outstanding.tail;
  if (outstanding.tail)
    outstanding.tail->next = node;
  else
    outstanding.head = node;
  outstanding.tail = node;
}

// Removes the node from any position in constant time, fixing head or tail when it is at an end.
// The caller must have finished or cancelled qu first.
void unlink_and_free(query_node *node) {
  if (node->back)
    node->back->next = node->next;
  else
    outstanding.head = node->next;
  if (node->next)
    node->next->back = node->back;
  else
    outstanding.tail = node->back;
  Hfree(node->id);
  Hfree(node->owner);
  Hfree(node);
}

void parse_address(const char *text, ovra_sockaddr *sa) {
  socklen_t len = sizeof(*sa);
  // Scoped addresses are refused, and EINVAL is reported as a usage error rather than a system
  // failure.
  int r = ovra_text2addr(text, 0, ovra_qflag_scope_forbid, &sa->sa, &len);
  if (r == EINVAL) fail_usage("invalid IP address %s", text);
  if (r) fail_errno("ovra_text2addr", r);
}

// The text a query's failure messages name: the argument, and for a query
// under a zone of the caller's the zone after a blank.
char *owner_text(const char *text, const char *zone) {
  if (!zone) return checked_strdup(text);
  size_t tl = strlen(text), zl = strlen(zone);
  char *owner = static_cast<char *>(checked_malloc(tl + zl + 2));
  memcpy(owner, text, tl);
  owner[tl] = ' ';
  memcpy(owner + tl + 1, zone, zl + 1);
  return owner;
}

// Every query of the command line or the pipe: a node with the output
// options in force now, then the library's submit call (named in a
// failure) with the type asked for or the kind's default.
template <class Submit>
void submit_query(const char *text, const char *zone, ovra_rrtype default_type,
                  const char *call, Submit submit) {
  ovra_queryflags flags;
  query_node *node = new_query_node(&flags);
  node->owner = owner_text(text, zone);
  // The node goes to the library as the answer's context. It is linked only after a successful
  // submit, and a failed submit ends the program.
  int r = submit(ov_type ? ov_type : default_type, flags, node);
  if (r) fail_errno(call, r);
  link_node(node);
}

// The exit status of an answer is the place of its status class in this
// list: from 1 (localfail) to 6 (permfail).  A status without a class
// (none that the library delivers) counts as a permanent failure.
constexpr const char *exit_classes[] = {"ok",        "localfail", "remotefail", "tempfail",
                                        "misconfig", "misquery",  "permfail"};
constexpr int exit_permfail = 6;
static_assert(sizeof exit_classes / sizeof exit_classes[0] == exit_permfail + 1);

// Example: class "tempfail" matches index 3. exitstatus only ever rises, so the worst answer
// decides. "ok" gives 0, and no match gives 6.
void raise_exitstatus(ovra_status st) {
  const char *cls = ovra_status_class(st);
  int status = exit_permfail;
  for (int i = 0; cls && i < exit_permfail; i++)
    if (!strcmp(cls, exit_classes[i])) status = i;
  if (status > exitstatus) exitstatus = status;
}

// The type's name, and with a record its text (the caller frees the text).
void type_info(ovra_rrtype type, const char **name_r, const void *record, char **text_r) {
  // Running out of memory ends the program, and any other nonzero status fails the assertion. With
  // no record, text_r stays as the caller set it.
  ovra_status st = ovra_rr_info(type, name_r, nullptr, nullptr, record, text_r);
  if (st == ovra_st_nomemory) fail_errno("ovra_rr_info failed", ENOMEM);
  OVRQ_ASSERT(!st);
  if (!*name_r) {
    // Only the bits under ovra_type_dnsmask appear in the generated name.
    snprintf(typename_buf, sizeof(typename_buf), "TYPE%d", type & ovra_type_dnsmask);
    *name_r = typename_buf;
  }
}

void print_owner_field(const query_node *node, const ovra_answer *answer) {
  if (node->show_owner) out("%s ", answer->owner ? answer->owner : node->owner);
}

// Absolute mode prints the expiry time. Relative mode prints the seconds left, clamped so an
// answer that expired 30 seconds ago prints 0.
void print_ttl_field(const query_node *node, const ovra_answer *answer) {
  switch (node->ttl_mode) {
    case ttl_none:
      return;
    case ttl_absolute:
      out("%lu ", (unsigned long)answer->expires);
      return;
    case ttl_relative: {
      time_t now = time(nullptr);
      if (now == (time_t)-1) fail_errno("get current time", errno);
      long left = (long)(answer->expires - now);
      out("%lu ", left < 0 ? 0UL : (unsigned long)left);
      return;
    }
    default:
      abort();
  }
}

// The texts of a status.  Every status the library delivers has them; for
// any other value the number stands in, so nothing prints a null pointer.
struct status_texts {
  // The pointers may refer to these buffers, so the texts must not be used after the object is
  // gone.
  char number[16], unknown[40];
  const char *cls, *abbrev, *message;
  explicit status_texts(ovra_status st) {
    snprintf(number, sizeof number, "%d", st);
    snprintf(unknown, sizeof unknown, "Unknown status %d", st);
    cls = ovra_status_class(st) ? ovra_status_class(st) : number;
    abbrev = ovra_status_abbrev(st) ? ovra_status_abbrev(st) : number;
    message = ovra_status_message(st) ? ovra_status_message(st) : unknown;
  }
};

// Line layout: class, number, abbreviation, optional owner and TTL, cname or "$" when cnames are
// shown, then the quoted message. The assertion keeps the quotes unambiguous.
void print_status(ovra_status st, const query_node *node, const ovra_answer *answer) {
  status_texts texts(st);
  const char *statusstring = texts.message;
  OVRQ_ASSERT(!strchr(statusstring,'\"'));
  out("%s %d %s ", texts.cls, st, texts.abbrev);
  print_owner_field(node, answer);
  print_ttl_field(node, answer);
  if (node->show_cname) out("%s ", answer->cname ? answer->cname : "$");
  out("\"%s\"\n", statusstring);
}

// In the simple format failures go to stderr, in one of three wordings: missing name, no record of
// the type, or another error.
void print_dnsfail(ovra_status st, const query_node *node, const ovra_answer *answer) {
  OVRQ_ASSERT(ov_format == fmt_simple);
  const char *owner = answer->owner ? answer->owner : node->owner;
  int r;
  if (st == ovra_st_nxdomain) {
    r = fprintf(stderr, "%s does not exist\n", owner);
  } else {
    const char *name;
    char *none = nullptr;
    // A null record asks only for the type's name.
    type_info(answer->type, &name, nullptr, &none);
    if (st == ovra_st_nodata)
      r = fprintf(stderr, "%s has no %s record\n", owner, name);
    else
      r = fprintf(stderr, "Error during DNS %s lookup for %s: %s\n", name, owner, status_texts(st).message);
  }
  if (r < 0) fail_errno("write error message to stderr", errno);
}

// Asynch output is one status line (id, record count, status) followed by the records. Other
// formats print a CNAME line when asked, then any failure report, then the records. Output is
// flushed after every answer, and both the answer and the node are freed at the end.
void query_done(query_node *node, ovra_answer *answer) {
  ovra_status st = answer->status;
  if (ov_format == fmt_asynch) {
    raise_exitstatus(st);
    out("%s %d ", node->id, answer->nrrs);
    print_status(st, node, answer);
  } else {
    if (node->show_cname && answer->cname) {
      print_owner_field(node, answer);
      print_ttl_field(node, answer);
      if (node->show_type) out("CNAME ");
      out("%s\n", answer->cname);
    }
    if (st) {
      raise_exitstatus(st);
      if (ov_format == fmt_inline) {
        out("; failed ");
        print_status(st, node, answer);
      } else {
        print_dnsfail(st, node, answer);
      }
    }
  }

  const char *realowner = nullptr;
  if (node->show_owner) {
    // The record owner prefers the cname, because the records belong to the name the query was
    // redirected to.
    realowner = answer->cname ? answer->cname : answer->owner ? answer->owner : node->owner;
    OVRQ_ASSERT(realowner);
  }
  const unsigned char *record = answer->rrs.bytes;
  // Records lie back to back, rrsz bytes each.
  for (int i = 0; i < answer->nrrs; i++, record += answer->rrsz) {
    if (realowner) out("%s ", realowner);
    print_ttl_field(node, answer);
    const char *name;
    char *text;
    type_info(answer->type, &name, record, &text);
    if (node->show_type) out("%s ", name);
    out("%s\n", text);
    Hfree(text);
  }

  if (fflush(stdout)) fail_stdout();
  Hfree(answer);
  unlink_and_free(node);
}

// Hands every complete line held to the word grammar; keeps a partial one.
void process_stdin_lines() {
  for (;;) {
    // Each complete line is split at its first blank into a word and a value; "abc def ghi" gives
    // word "abc" and value "def ghi", and a line with no blank passes a null value.
    char *newline = static_cast<char *>(memchr(stdin_buf, '\n', stdin_used));
    if (!newline) return;
    *newline = 0;
    char *space = strchr(stdin_buf, ' ');
    char *value = nullptr;
    if (space) {
      *space = 0;
      value = space + 1;
    }
    process_argword(stdin_buf, nullptr, value);
    size_t consumed = (size_t)(newline + 1 - stdin_buf);
    // The rest, possibly a partial line, moves to the front of the buffer for the next read.
    memmove(stdin_buf, newline + 1, stdin_used - consumed);
    stdin_used -= consumed;
    if (!stdin_used) return;
  }
}

// One read per readiness report: a partial line waits for the next report
// in select, so the library's deadlines are served meanwhile.
void read_stdin() {
  // The buffer grows only when it is full, for example from 0 to 40 and then to 120 bytes.
  if (stdin_used == stdin_avail) {
    size_t newavail = stdin_used * 2 + 40;
    char *nb = static_cast<char *>(Hrealloc(stdin_buf, newavail));
    if (!nb) fail_errno("realloc stdin buffer", errno);
    stdin_buf = nb;
    stdin_avail = newavail;
  }
  int r;
  do {
    r = Hread(0, stdin_buf + stdin_used, stdin_avail - stdin_used);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail_errno("read stdin", errno);
  // At end of input with nothing buffered, pipe mode ends. Otherwise the buffer still has room,
  // because the last read added no bytes, so a newline is appended to finish the last line.
  if (r == 0) {
    if (!stdin_used) {
      ov_pipe = 0;
      return;
    }
    stdin_buf[stdin_used++] = '\n';  // the last line had no newline
  } else {
    stdin_used += (size_t)r;
  }
  process_stdin_lines();
}

void main_loop() {
  for (;;) {
    // Outside asynch mode only the oldest query is checked, so answers print in submission order.
    // A null query accepts whichever finishes first.
    ovra_query qu = ov_asynch ? nullptr : outstanding.head ? outstanding.head->qu : nullptr;
    ovra_answer *answer;
    void *context;
    int r = ovra_check(ads, &qu, &answer, &context);
    if (r == 0) {
      query_done(static_cast<query_node *>(context), answer);
      continue;
    }
    // ESRCH means no queries are left. The loop ends unless standard input may still bring more,
    // and EAGAIN means nothing is ready yet.
    if (r == ESRCH) {
      if (!ov_pipe) return;
    } else if (r != EAGAIN) {
      OVRQ_ASSERT(!r);
    }

    fd_set readfds, writefds, exceptfds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    FD_ZERO(&exceptfds);
    int maxfd = 0;
    if (ov_pipe) {
      FD_SET(0, &readfds);
      // maxfd counts one past the highest descriptor, as select expects.
      maxfd = 1;
    }
    struct timeval *tv = nullptr, tvbuf;
    // The library adds its own descriptors and may point tv at a timeout; a null tv lets select
    // block until a descriptor is ready.
    ovra_beforeselect(ads, &maxfd, &readfds, &writefds, &exceptfds, &tv, &tvbuf, nullptr);
    if (Hselect(maxfd, &readfds, &writefds, &exceptfds, tv) < 0) {
      if (errno == EINTR) continue;
      fail_errno("select", errno);
    }
    ovra_afterselect(ads, maxfd, &readfds, &writefds, &exceptfds, nullptr);
    if (ov_pipe && FD_ISSET(0, &readfds)) read_stdin();
  }
}

}  // namespace

void ovrq_assert_fail(const char *expr, const char *file, int line) {
  fprintf(stderr, "ovrquery: %s:%d: Assertion `%s' failed.\n", file, line, expr);
  fflush(stderr);
  abort();
}

void cleanup_and_exit(int status) {
  if (ads) ovra_shutdown(ads);
  Hfree(stdin_buf);
  Hfree(ov_id);
  Hexit(status);
}

// Status 10 stays clear of the answer statuses 0 to 6.
void fail_errno(const char *what, int code) {
  fprintf(stderr, "ovrquery failed: %s: %s\n", what, strerror(code));
  cleanup_and_exit(10);
}

// With no type given, queries ask for addresses of both families.
void submit_domain(const char *domain) {
  submit_query(domain, nullptr, ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies,
               "ovra_submit", [domain](ovra_rrtype type, ovra_queryflags flags, query_node *node) {
                 return ovra_submit(ads, domain, type, flags, node, &node->qu);
               });
}

void opt_ptr(const optioninfo *, const char *text, const char *) {
  ovra_sockaddr sa;
  parse_address(text, &sa);
  submit_query(text, nullptr, ovra_type_ptr | ovra_type_bigaddr | ovra_type_bothfamilies,
               "ovra_submit_reverse",
               [&sa](ovra_rrtype type, ovra_queryflags flags, query_node *node) {
                 return ovra_submit_reverse(ads, &sa.sa, type, flags, node, &node->qu);
               });
}

// A reverse query under the caller's zone defaults to TXT records; failures name
// ovra_submit_reverse.
void opt_reverse(const optioninfo *, const char *text, const char *zone) {
  ovra_sockaddr sa;
  parse_address(text, &sa);
  submit_query(text, zone, ovra_type_txt, "ovra_submit_reverse",
               [&sa, zone](ovra_rrtype type, ovra_queryflags flags, query_node *node) {
                 return ovra_submit_reverse_zone(ads, &sa.sa, zone, type, flags, node, &node->qu);
               });
}

void opt_asynch_id(const optioninfo *, const char *id, const char *) {
  Hfree(ov_id);
  ov_id = checked_strdup(id);
}

// Only the first node with a matching id is cancelled, because a fixed id can repeat; an unknown
// id does nothing.
void opt_cancel_id(const optioninfo *, const char *id, const char *) {
  for (query_node *node = outstanding.head; node; node = node->next) {
    if (!strcmp(node->id, id)) {
      ovra_cancel(node->qu);
      unlink_and_free(node);
      return;
    }
  }
}

int Hmain(int argc, char **argv) {
  (void)argc;
  // process_argword may advance the cursor to take an option's value.
  char **cursor = argc > 0 ? argv + 1 : argv;
  while (*cursor) {
    const char *word = *cursor++;
    process_argword(word, &cursor, nullptr);
  }
  if (!ads && !ov_pipe) fail_usage("no domains given, and -f/--pipe not used; try --help");
  // Creates the state even when every query will come from standard input.
  lazy_init();
  main_loop();
  // Closing stdout reports write errors that earlier flushes did not.
  if (fclose(stdout)) fail_stdout();
  cleanup_and_exit(exitstatus);
}
