// options.cpp - ovrquery's option tables, its word grammar and its usage text.
#include "ovrquery.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

// Option state, changed by the table rows below and by the handlers; the initialisers are what
// holds until an option says otherwise.
int ov_env = 1, ov_pipe = 0, ov_asynch = 0, ov_format = fmt_default;
int ov_verbose = 0, ov_checkc = 0;
const char *ov_config = nullptr;
int ov_type = 0, ov_search = 0, ov_qc_query = 0, ov_qc_anshost = 0, ov_qc_cname = 1, ov_tcp = 0;
int ov_show_owner = 1, ov_show_type = 1, ov_show_cname = 1, ov_ttl = ttl_none;
int ov_addrfam = 0, ov_ipv6map = 0, ov_cname = 0;
char *ov_id = nullptr;

// Declared ahead so the tables can point at them.
static optionhandler opt_config, opt_type, opt_version, printusage;

namespace {

// Each builder fills an optioninfo in field order: kind, desc, sopt, longname, storage, value,
// handler, argname1, argname2; fields a kind does not use stay null or zero.
constexpr optioninfo heading(const char *desc) {
  return {optkind_heading, desc, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr};
}
constexpr optioninfo flag(const char *sopt, const char *lopt, int *storage, int value, const char *desc) {
  return {optkind_flag, desc, sopt, lopt, storage, value, nullptr, nullptr, nullptr};
}
constexpr optioninfo value(const char *sopt, const char *lopt, int *storage, int value, const char *desc) {
  return {optkind_value, desc, sopt, lopt, storage, value, nullptr, nullptr, nullptr};
}
constexpr optioninfo action(int kind, const char *sopt, const char *lopt, optionhandler *h,
                            const char *arg1, const char *arg2, const char *desc) {
  return {kind, desc, sopt, lopt, nullptr, 0, h, arg1, arg2};
}
constexpr optioninfo end_of_table() {
  return {optkind_end, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr};
}

// Rows are searched in order, and a row's address is what is_global tests, so each returned row
// must point into one of these arrays.
const optioninfo global_table[] = {
  heading("global binary options:"),
  flag("e", "env", &ov_env, 0, "Do not look at environment variables at all"),
  flag("f", "pipe", &ov_pipe, 1, "Read queries on stdin instead of using args"),
  flag("a", "asynch", &ov_asynch, 1, "Allow answers to be reordered"),
  heading("answer/error output format and destination (see below):"),
  value("Fs", "fmt-simple", &ov_format, fmt_simple, "Answers to stdout, errors as messages to stderr (default)"),
  value("Fi", "fmt-inline", &ov_format, fmt_inline, "Answers and errors both to stdout in parseable format"),
  value("Fa", "fmt-asynch", &ov_format, fmt_asynch, "Fully-parseable output format (default for --asynch)"),
  heading("global verbosity level:"),
  value("Vq", "quiet", &ov_verbose, ovra_iflag_quiet, "Do not print anything to stderr"),
  value("Vn", "no-quiet", &ov_verbose, 0, "Report unexpected kinds of problem only  (default)"),
  value("Vd", "debug", &ov_verbose, ovra_iflag_debug, "Debugging mode"),
  value(nullptr, "no-checkc", &ov_checkc, 0, "Do not do for-developer consistency checks"),
  value(nullptr, "checkc", &ov_checkc, ovra_iflag_checkc_freq, "Do for-developer consistency checks"),
  value(nullptr, "checkc-freq", &ov_checkc, ovra_iflag_checkc_freq, "Do for-developer consistency checks very often"),
  heading("other global options:"),
  action(optkind_action1, nullptr, "config", opt_config, "config-text", nullptr,
         "Configuration to use instead of /etc/resolv.conf"),
  action(optkind_action, nullptr, "version", opt_version, nullptr, nullptr, "Print version number"),
  action(optkind_action, nullptr, "help", printusage, nullptr, nullptr, "Print usage information"),
  end_of_table(),
};

const optioninfo perquery_table[] = {
  heading("per-query options:"),
  action(optkind_action1, "t", "type", opt_type, "type", nullptr, "Query type (see below)"),
  action(optkind_action1, "i", "ptr", opt_ptr, "addr", nullptr, "Do reverse query (address -> name lookup)"),
  action(optkind_action2, nullptr, "reverse", opt_reverse, "addr", "zone", "Lookup in in-addr-like `zone' (eg MAPS RBL)"),
  heading("per-query binary options:"),
  flag("s", "search", &ov_search, 1, "Use the search list"),
  flag("Qq", "qc-query", &ov_qc_query, 1, "Let query domains contain quote-requiring chars"),
  flag("Qa", "qc-anshost", &ov_qc_anshost, 1, "Let hostnames in answers contain ..."),
  flag("Qc", "qc-cname", &ov_qc_cname, 0, "Prevent CNAME target domains from containing ..."),
  flag("u", "tcp", &ov_tcp, 1, "Force use of a virtual circuit"),
  flag("Do", "show-owner", &ov_show_owner, 0, "Do not display owner name in output"),
  flag("Dt", "show-type", &ov_show_type, 0, "Do not display RR type in output"),
  flag("Dc", "show-cname", &ov_show_cname, 0, "Do not display CNAME target in output"),
  heading("per-query TTL mode (NB TTL is minimum across all info in reply):"),
  value("Tt", "ttl-ttl", &ov_ttl, ttl_relative, "Show the TTL as a TTL"),
  value("Ta", "ttl-abs", &ov_ttl, ttl_absolute, "Show the TTL as a time_t when the data might expire"),
  value("Tn", "no-ttl", &ov_ttl, ttl_none, "Do not show the TTL (default)"),
  heading("per-query address family options (for `addr' etc.):"),
  value("A4", "addr-ipv4-only", &ov_addrfam, ovra_qflag_want_ipv4, "Only return IPv4 addresses"),
  value("A6", "addr-ipv6-only", &ov_addrfam, ovra_qflag_want_ipv6, "Only return IPv6 addresses"),
  value("Aa", "addr-all", &ov_addrfam, 0, "Return all available addresses (default)"),
  flag("Am", "addr-ipv6-mapped", &ov_ipv6map, 1, "Return IPv4 addresses as IPv6-mapped"),
  heading("per-query CNAME handling mode:"),
  value("Cf", "cname-reject", &ov_cname, ovra_qflag_cname_reject, "Call it an error if a CNAME is found"),
  value("Cl", "cname-loose", &ov_cname, ovra_qflag_cname_loose, "Allow references to CNAMEs in other RRs"),
  value("Cs", "cname-ok", &ov_cname, 0, "CNAME ok for query domain, but not in RRs (default)"),
  heading("asynchronous/pipe mode options:"),
  action(optkind_action1, nullptr, "asynch-id", opt_asynch_id, "id", nullptr,
         "Set <id>, default is decimal sequence starting 0"),
  action(optkind_action1, nullptr, "cancel-id", opt_cancel_id, "id", nullptr,
         "Cancel the query with id <id> (no error if not found)"),
  end_of_table(),
};

// Looked up in this order: per-query options may follow query domains.
const optioninfo *const all_optiontables[] = {perquery_table, global_table, nullptr};
// The usage text lists the global table first, the reverse of the lookup order.
const optioninfo *const listing_order[] = {global_table, perquery_table, nullptr};

// A pointer-range test: the finders return pointers into the tables, never copies of rows.
bool is_global(const optioninfo *oi) {
  return oi >= global_table && oi < global_table + sizeof(global_table) / sizeof(global_table[0]);
}

// The first row, per-query table first, whose long name matches exactly; no abbreviations are
// accepted.
const optioninfo *find_exact_longopt(const char *name) {
  for (const optioninfo *const *table = all_optiontables; *table; table++)
    for (const optioninfo *oi = *table; oi->kind != optkind_end; oi++)
      if (oi->longname && !strcmp(oi->longname, name)) return oi;
  return nullptr;
}

const optioninfo *find_longopt(const char *name) {
  const optioninfo *oi = find_exact_longopt(name);
  if (!oi) fail_usage("unknown option --%s", name);
  // Once ads is set, a global row is refused, reported as coming after a query domain.
  if (is_global(oi) && ads) fail_usage("global option --%s specified after query domain(s)", name);
  return oi;
}

// Matches the row whose short name is a prefix of the remaining letters and moves letters_io past
// it. For "-sFi", "s" matches --search and leaves "Fi", which then matches --fmt-inline. The first
// matching row in table order wins.
const optioninfo *find_shortopt(const char **letters_io) {
  const char *rest = *letters_io;
  for (const optioninfo *const *table = all_optiontables; *table; table++) {
    for (const optioninfo *oi = *table; oi->kind != optkind_end; oi++) {
      if (!oi->sopt) continue;
      size_t n = strlen(oi->sopt);
      if (strncmp(rest, oi->sopt, n)) continue;
      if (is_global(oi) && ads) fail_usage("global option -%s specified after query domain(s)", rest);
      *letters_io = rest + n;
      return oi;
    }
  }
  // fail_usage ends the run through cleanup_and_exit, so nothing is returned here.
  fail_usage("unknown option -%s", rest);
}

// Names the option by whichever forms it has, e.g. "option -Fs / --fmt-simple may not be
// inverted".
[[noreturn]] void fail_noinvert(const optioninfo *oi) {
  fail_usage("option %s%s%s%s%s may not be inverted",
             oi->sopt ? "-" : "", oi->sopt ? oi->sopt : "",
             oi->sopt && oi->longname ? " / " : "",
             oi->longname ? "--" : "", oi->longname ? oi->longname : "");
}

// Applies one row: a flag stores 1, or 0 when inverted; a value row stores its value; an action
// calls its handler. Neither value rows nor actions accept inversion.
void opt_do(const optioninfo *oi, bool invert, const char *arg, const char *arg2) {
  switch (oi->kind) {
    case optkind_flag:
      // Callers have already refused any value for rows of these kinds.
      OVRQ_ASSERT(!arg);
      *oi->storage = !invert;
      return;
    case optkind_value:
      OVRQ_ASSERT(!arg);
      if (invert) fail_noinvert(oi);
      *oi->storage = oi->value;
      return;
    case optkind_action:
    case optkind_action1:
    case optkind_action2:
      if (invert) fail_noinvert(oi);
      oi->handler(oi, arg, arg2);
      return;
    default:
      abort();
  }
}

// The next command-line word, consumed; none at the end or from a pipe line.
const char *take_word(char ***cursor) {
  // A null cursor means the words come from elsewhere than the command line, so no following word
  // can be taken.
  if (!cursor || !**cursor) return nullptr;
  return *(*cursor)++;
}

}  // namespace

void fail_usage(const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  fputs("ovrquery usage error: ", stderr);
  vfprintf(stderr, fmt, al);
  putc('\n', stderr);
  va_end(al);
  // Status 11 is the usage-problem code the help text lists.
  cleanup_and_exit(11);
}

// cursor walks the remaining command-line words; when it is null, value holds the text given with
// the word, and any arguments come from that instead.
void process_argword(const char *word, char ***cursor, char *value) {
  // A lone "-" makes the next word a domain even if it starts with '-' or '+'.
  if (!strcmp(word, "-")) {
    const char *domain = cursor ? take_word(cursor) : value;
    if (!domain) fail_usage("option `-' must be followed by a domain");
    submit_domain(domain);
    return;
  }

  if (!strncmp(word, "--", 2)) {
    const char *name = word + 2;
    bool invert = false;
    // "--no-FOO" inverts FOO, except where a row is itself named "no-FOO".
    if (!strncmp(name, "no-", 3) && !find_exact_longopt(name)) {
      name += 3;
      invert = true;
    }
    const optioninfo *oi = find_longopt(name);
    const char *arg = nullptr, *arg2 = nullptr;
    // Two-argument actions take two words, one-argument actions one; any other kind must come
    // without a value.
    switch (oi->kind) {
      case optkind_action2:
        if (cursor) {
          arg = take_word(cursor);
          arg2 = arg ? take_word(cursor) : nullptr;
        } else if (value) {
          // The line is ours to cut: the first argument ends at its space.
          char *space = strchr(value, ' ');
          if (space) {
            *space = 0;
            arg = value;
            arg2 = space + 1;
          }
        }
        if (!arg || !arg2) fail_usage("option --%s requires two more arguments", oi->longname);
        break;
      case optkind_action1:
        arg = cursor ? take_word(cursor) : value;
        if (!arg) fail_usage("option --%s requires a value argument", oi->longname);
        break;
      default:
        if (value) fail_usage("option --%s does not take a value", oi->longname);
        break;
    }
    opt_do(oi, invert, arg, arg2);
    return;
  }

  // A group of short options; '+' inverts each of them. The group is consumed row by row until its
  // letters run out.
  if ((word[0] == '-' || word[0] == '+') && word[1]) {
    bool invert = word[0] == '+';
    const char *letters = word + 1;
    while (*letters) {
      const optioninfo *oi = find_shortopt(&letters);
      // A one-argument option takes the rest of the group as its argument ("-tmx" gives type mx),
      // or else the next word or value, and the group ends there.
      if (oi->kind == optkind_action1) {
        const char *arg;
        if (*letters) {
          if (value) fail_usage("two values for option -%s given !", oi->sopt);
          arg = letters;
        } else {
          arg = cursor ? take_word(cursor) : value;
          if (!arg) fail_usage("option -%s requires a value argument", oi->sopt);
        }
        opt_do(oi, invert, arg, nullptr);
        return;
      }
      // A value is only allowed for an option that takes one, so it is refused for every other
      // letter in the group.
      if (value) fail_usage("option -%s does not take a value", oi->sopt);
      opt_do(oi, invert, nullptr, nullptr);
    }
    return;
  }

  // A lone "+" is ignored; any other word not starting an option is a query domain.
  if (!strcmp(word, "+")) return;
  submit_domain(word);
}

static void opt_config(const optioninfo *, const char *text, const char *) { ov_config = text; }

static void opt_type(const optioninfo *, const char *name, const char *) {
  static const struct {
    const char *name;
    ovra_rrtype type;
  } types[] = {
      {"ns", ovra_type_ns | ovra_type_bigaddr | ovra_type_bothfamilies},
      {"soa", ovra_type_soa},
      {"ptr", ovra_type_ptr | ovra_type_bigaddr | ovra_type_bothfamilies},
      {"mx", ovra_type_mx | ovra_type_bigaddr | ovra_type_bothfamilies},
      {"rp", ovra_type_rp},
      {"srv", ovra_type_srv | ovra_type_bigaddr | ovra_type_bothfamilies},
      {"addr", ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies},
      {"cname", ovra_type_cname},
      {"hinfo", ovra_type_hinfo},
      {"txt", ovra_type_txt},
      {"a", ovra_type_a},
      {"aaaa", ovra_type_aaaa},
      {"ns-", ovra_type_ns_raw},
      {"soa-", ovra_type_soa_raw},
      {"ptr-", ovra_type_ptr_raw},
      {"mx-", ovra_type_mx_raw},
      {"rp-", ovra_type_rp_raw},
      {"srv-", ovra_type_srv_raw},
  };

  // RFC 3597 generic form: "type" followed by the decimal type number.
  if (strlen(name) >= 5 && !strncmp(name, "type", 4)) {
    // "type" plus a decimal number below 65536 gives an unknown-type query, e.g. "type99" is 99 |
    // ovra_type_unknown. Anything else, such as "type65536" or "typex", falls through to the name
    // table and fails there unless it matches a row.
    char *end;
    unsigned long number = strtoul(name + 4, &end, 10);
    if (!*end && number < 65536) {
      ov_type = (ovra_rrtype)number | ovra_type_unknown;
      return;
    }
  }
  // Names match exactly, so "ns" and "ns-" are different rows.
  for (const auto &t : types) {
    if (!strcmp(name, t.name)) {
      ov_type = t.type;
      return;
    }
  }
  fail_usage("unknown RR type %s", name);
}

static void opt_version(const optioninfo *, const char *, const char *) {
  fputs("ovrquery " OVRA_VERSION_TEXT " (ovra resolver library)\n"
        "\n"
        "Written by the ovra developers.\n"
        "\n"
        "This is free software; see the source for copying conditions.\n"
        "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n",
        stdout);
  // Exit status 0 only when the writes and the close both succeeded.
  if (ferror(stdout) || fclose(stdout)) {
    perror("ovrquery: write version message");
    cleanup_and_exit(-1);
  }
  cleanup_and_exit(0);
}

static const char *const help_text =
    "\n"
    "Query domains should always be quoted according to master file format.\n"
    "\n"
    "For binary options, --FOO and --no-FOO are opposites, as are\n"
    "-X and +X.  In each case the default is the one not listed.\n"
    "Per query options stay set a particular way until they are reset,\n"
    "whether they appear on the command line or on stdin.\n"
    "All global options must preceed the first query domain.\n"
    "\n"
    "With -f, the input should be lines with either an option, possibly\n"
    "with a value argument (separated from the option by a space if it's a long\n"
    "option), or a domain (possibly preceded by a hyphen and a space to\n"
    "distinguish it from an option).\n"
    "\n"
    "Output format is master file format without class or TTL by default:\n"
    "   [<owner>] [<ttl>] [<type>] <data>\n"
    "or if the <owner> domain refers to a CNAME and --show-cname is on\n"
    "   [<owner>] [<ttl>] CNAME <cname>\n"
    "   [<cname>] [<ttl>] <type> <data>\n"
    "When a query fails you get an error message to stderr (with --fmt-simple).\n"
    "Specify --fmt-inline for lines like this (broken here for readability):\n"
    "   ; failed <statustype> <statusnum> <statusabbrev> \\\n"
    "       [<owner>] [<ttl>] [<cname>] \"<status string>\"\n"
    "If you use --fmt-asynch, which is the default for --asynch,\n"
    "each answer (success or failure) is preceded by a line\n"
    "   <id> <nrrs> <statustype> <statusnum> <statusabbrev> \\\n"
    "       [<owner>] [<ttl>] [<cname>] \"<status string>\"\n"
    "where <nrrs> is the number of RRs that follow and <cname> will be `$' or\n"
    "the CNAME target; the CNAME indirection and error formats above are not used.\n"
    "\n"
    "Exit status:\n"
    " 0    all went well\n"
    " 1-6  at least one query failed with statustype:\n"
    "   1    localfail   )\n"
    "   2    remotefail  ) temporary errors\n"
    "   3    tempfail  __)_________________\n"
    "   4    misconfig   )\n"
    "   5    misquery    ) permanent errors\n"
    "   6    permfail    )\n"
    " 10   system trouble\n"
    " 11   usage problems\n"
    "\n"
    "Query types (see ovra.h; default is addr):\n"
    "  ns  soa  ptr  mx  rp  srv  addr           - enhanced versions\n"
    "  cname  hinfo  txt                         - types with only one version\n"
    "  a  aaaa  ns-  soa-  ptr-  mx-  rp-  srv-  - _raw versions\n"
    "  type<number>                              - `unknown' type, RFC3597\n"
    "Default is addr, or ptr for -i/--ptr queries\n";

// Keeps at least two spaces before a description even when the argument form is wider than the
// column.
static int pad(int n) { return n < 2 ? 2 : n; }

static void printusage(const optioninfo *, const char *, const char *) {
  // Column widths come from every row except one-argument actions, which are laid out separately;
  // flags whose value is 0 are listed as "no-FOO", so three more characters count toward maxlong.
  int maxsopt = 0, maxlong = 0;
  for (const optioninfo *const *table = listing_order; *table; table++) {
    for (const optioninfo *oi = *table; oi->kind != optkind_end; oi++) {
      if (oi->kind == optkind_action1) continue;
      if (oi->sopt && (int)strlen(oi->sopt) > maxsopt) maxsopt = (int)strlen(oi->sopt);
      if (oi->longname) {
        int l = (int)strlen(oi->longname) + (oi->kind == optkind_flag && !oi->value ? 3 : 0);
        if (l > maxlong) maxlong = l;
      }
    }
  }

  // The 29 spaces put the inner "[query-opts]" right under the one on the first line, which begins
  // at column 30.
  printf("usage: ovrquery [global-opts] [query-opts] query-domain\n"
         "%29s[[query-opts] query-domain ...]\n"
         "       ovrquery [global-opts] [query-opts] -f|--pipe\n",
         "");

  for (const optioninfo *const *table = listing_order; *table; table++) {
    putchar('\n');
    for (const optioninfo *oi = *table; oi->kind != optkind_end; oi++) {
      int longlen = oi->longname ? (int)strlen(oi->longname) : 0;
      int soptlen = oi->sopt ? (int)strlen(oi->sopt) : 0;
      switch (oi->kind) {
        case optkind_heading:
          printf("%s\n", oi->desc);
          break;
        case optkind_flag:
        case optkind_value:
        case optkind_action:
          // Every layout puts the description at column maxlong + maxsopt + 7: e.g. " +" maxsopt "
          // --no-" (maxlong - 2) equals " -" maxsopt " --" (maxlong + 1), both maxlong + maxsopt +
          // 6, with one space after.
          if (oi->kind == optkind_flag && !oi->value) {
            if (oi->sopt)
              printf(" +%-*s --no-%-*s %s\n", maxsopt, oi->sopt, maxlong - 2, oi->longname, oi->desc);
            else
              printf(" --no-%-*s %s\n", maxlong + maxsopt, oi->longname, oi->desc);
          } else if (oi->sopt) {
            printf(" -%-*s --%-*s %s\n", maxsopt, oi->sopt, maxlong + 1, oi->longname, oi->desc);
          } else {
            printf(" --%-*s %s\n", maxlong + maxsopt + 3, oi->longname, oi->desc);
          }
          break;
        case optkind_action1: {
          // Both forms are shown with the argument name; pad fills to the description column,
          // shrinking by the row's own text lengths.
          int arglen = (int)strlen(oi->argname1);
          if (oi->sopt)
            printf(" -%s<%s> / --%s <%s>%*s%s\n", oi->sopt, oi->argname1, oi->longname, oi->argname1,
                   pad(maxlong + maxsopt - 9 - (longlen + soptlen + 2 * arglen)), "", oi->desc);
          else
            printf(" --%s <%s>%*s%s\n", oi->longname, oi->argname1,
                   pad(maxlong + maxsopt + 1 - (longlen + arglen)), "", oi->desc);
          break;
        }
        case optkind_action2:
          // Two-argument actions are only ever listed in long form.
          OVRQ_ASSERT(!oi->sopt);
          printf(" --%s <%s> <%s>%*s%s\n", oi->longname, oi->argname1, oi->argname2,
                 pad(maxlong + maxsopt - 2 - (longlen + (int)strlen(oi->argname1) + (int)strlen(oi->argname2))),
                 "", oi->desc);
          break;
        default:
          abort();
      }
    }
  }

  // "<domain>" is padded to the same description column as the option rows.
  printf("\nEscaping domains which might start with `-':\n"
         " - %-*s Next argument is a domain, but more options may follow\n",
         maxlong + maxsopt + 3, "<domain>");
  fputs(help_text, stdout);

  // Exit status 0 only after the whole text was written and standard output closed.
  if (ferror(stdout)) fail_errno("write usage message", errno);
  if (fclose(stdout)) fail_errno("finish writing output", errno);
  cleanup_and_exit(0);
}
