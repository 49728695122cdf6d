// test_ovrquery.cpp - ovrquery from the outside: its word grammar and usage
// errors, and its answers in each format from the test bed's servers.
//
// Runs inside the test bed (a private network namespace); OVRQUERY names the
// program, OVRA_BED_UNBOUND the recursive server.
#include "../bed/responder.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <ctime>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

// Drives ovrquery from outside: each test runs it and compares its standard output, standard error
// and exit status with exact text. The q helper puts a --config naming the bed's recursive server
// in front of the test's words. Two parameterised suites cover usage errors, all ending with
// status 11, and the visible effect of each kind of option. Other tests run local Responder
// scripts, compare record sets with dig, and check TTL fields, answer order and timeouts. Without
// OVRQUERY the bare name is used, which posix_spawn takes as a path relative to the current
// directory.
std::string ovrquery() {
  const char *p = getenv("OVRQUERY");
  return p ? p : "ovrquery";
}

std::string unbound_config() {
  const char *ns = getenv("OVRA_BED_UNBOUND");
  return std::string("nameserver ") + (ns ? ns : "127.0.0.3");
}

// A nameserver address inside the bed where nothing answers.
const char *const silent_config = "nameserver 127.0.0.9";

// --config goes first because global options must precede the first query domain; the caller's
// words, including per-query options and domains, follow it unchanged.
ProgramResult q(std::vector<std::string> args, const std::string &input = "") {
  std::vector<std::string> full{"--config", unbound_config()};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(ovrquery(), full, input);
}

// The whole expected standard error for a usage error, including the final newline, so comparisons
// are exact.
std::string usage_error(const std::string &message) {
  return "ovrquery usage error: " + message + "\n";
}

// name becomes the test name suffix through the lambda at the end of the suite, so it must stay a
// valid identifier and be unique; input is fed on standard input for the -f cases.
struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string err;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// Runs the program without q, so no server is configured unless the case supplies --config; each
// error must come before any query produces output.
TEST_P(UsageErrors, ReportedWithStatus11) {
  const UsageCase &c = GetParam();
  ProgramResult r = run_program(ovrquery(), c.args, c.input);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 11);
}

// Same silent address as silent_config; the cases that use it expect the program to stop with a
// usage error before anything is sent.
const std::string cfg = "nameserver 127.0.0.9";

// Some traced cases: "--no-foo" is reported as "--foo", so the no- prefix is removed before the
// name is looked up; in "-sxyz" the valid -s is taken and the rest of the group, "-xyz", is named;
// "type65536" is one past the largest 16-bit type and is rejected; with "--no-type mx" the
// inversion error names the short and long forms together; in pipe mode each input line is parsed
// like a word, so "-tmx a" gives two values for -t.
INSTANTIATE_TEST_SUITE_P(
    Grammar, UsageErrors,
    ::testing::Values(
        UsageCase{"nothing", {}, "", usage_error("no domains given, and -f/--pipe not used; try --help")},
        UsageCase{"only_options", {"-s", "-tmx"}, "", usage_error("no domains given, and -f/--pipe not used; try --help")},
        UsageCase{"unknown_long", {"--no-foo"}, "", usage_error("unknown option --foo")},
        UsageCase{"unknown_short", {"-x"}, "", usage_error("unknown option -x")},
        UsageCase{"unknown_in_group", {"-sx"}, "", usage_error("unknown option -x")},
        UsageCase{"unknown_rest_of_group", {"-sxyz"}, "", usage_error("unknown option -xyz")},
        UsageCase{"short_needs_value", {"-t"}, "", usage_error("option -t requires a value argument")},
        UsageCase{"long_needs_value", {"--type"}, "", usage_error("option --type requires a value argument")},
        UsageCase{"invert_action", {"+t", "mx"}, "", usage_error("option -t / --type may not be inverted")},
        UsageCase{"invert_long_action", {"--no-help"}, "", usage_error("option --help may not be inverted")},
        UsageCase{"invert_value", {"+Vq"}, "", usage_error("option -Vq / --quiet may not be inverted")},
        UsageCase{"invert_value_long_only", {"--no-checkc-freq"}, "",
                  usage_error("option --checkc-freq may not be inverted")},
        UsageCase{"unknown_type", {"-tbogus"}, "", usage_error("unknown RR type bogus")},
        UsageCase{"type_too_big", {"--type", "type65536"}, "", usage_error("unknown RR type type65536")},
        UsageCase{"type_no_number", {"-ttype"}, "", usage_error("unknown RR type type")},
        UsageCase{"type_not_decimal", {"-ttypeX"}, "", usage_error("unknown RR type typeX")},
        UsageCase{"dash_alone", {"-"}, "", usage_error("option `-' must be followed by a domain")},
        UsageCase{"reverse_short", {"--reverse", "192.0.2.1"}, "",
                  usage_error("option --reverse requires two more arguments")},
        UsageCase{"global_after_domain", {"--config", cfg, "host.ovra.test", "-a"}, "",
                  usage_error("global option -a specified after query domain(s)")},
        UsageCase{"global_long_after_domain", {"--config", cfg, "host.ovra.test", "--pipe"}, "",
                  usage_error("global option --pipe specified after query domain(s)")},
        UsageCase{"global_group_after_domain", {"--config", cfg, "host.ovra.test", "-sFi"}, "",
                  usage_error("global option -Fi specified after query domain(s)")},
        UsageCase{"pipe_with_domain", {"--config", cfg, "-f", "host.ovra.test"}, "",
                  usage_error("-f/--pipe not consistent with domains on command line")},
        UsageCase{"ptr_not_address", {"--ptr", "not-an-address"}, "",
                  "ovra_text2addr: invalid: inet_aton rejected: `not-an-address'\n" +
                      usage_error("invalid IP address not-an-address")},
        UsageCase{"ptr_scoped", {"-i", "fe80::1%1"}, "",
                  "ovra_text2addr: will parse scoped addr `fe80::1' % `1'\n"
                  "ovra_text2addr: invalid: scoped addr but _scope_forbid: `fe80::1%1'\n" +
                      usage_error("invalid IP address fe80::1%1")},
        UsageCase{"line_value_for_flag", {"--config", cfg, "-f"}, "-s x\n",
                  usage_error("option -s does not take a value")},
        UsageCase{"line_value_for_long_flag", {"--config", cfg, "-f"}, "--search x\n",
                  usage_error("option --search does not take a value")},
        UsageCase{"line_two_values", {"--config", cfg, "-f"}, "-tmx a\n",
                  usage_error("two values for option -t given !")},
        UsageCase{"line_reverse_short", {"--config", cfg, "-f"}, "--reverse 192.0.2.1\n",
                  usage_error("option --reverse requires two more arguments")},
        UsageCase{"line_global", {"--config", cfg, "-f"}, "--asynch\n",
                  usage_error("global option --asynch specified after query domain(s)")},
        UsageCase{"line_dash_alone", {"--config", cfg, "-f"}, "-\n",
                  usage_error("option `-' must be followed by a domain")},
        UsageCase{"empty_long_name", {"--"}, "", usage_error("unknown option --")},
        UsageCase{"invert_long_action_consumes", {"--no-type", "mx"}, "",
                  usage_error("option -t / --type may not be inverted")},
        UsageCase{"invert_self_named_no_row", {"--no-no-ttl"}, "",
                  usage_error("option -Tn / --no-ttl may not be inverted")},
        UsageCase{"self_named_no_row_after_domain", {"--config", cfg, "host.ovra.test", "--no-quiet"}, "",
                  usage_error("global option --no-quiet specified after query domain(s)")},
        UsageCase{"pipe_after_domain", {"--config", cfg, "host.ovra.test", "-f"}, "",
                  usage_error("global option -f specified after query domain(s)")},
        // The address is converted before the pipe-mode check.
        UsageCase{"ptr_checked_before_pipe", {"--config", cfg, "-f", "--ptr", "not-an-address"}, "",
                  "ovra_text2addr: invalid: inet_aton rejected: `not-an-address'\n" +
                      usage_error("invalid IP address not-an-address")},
        UsageCase{"line_long_needs_value", {"--config", cfg, "-f"}, "--type\n",
                  usage_error("option --type requires a value argument")},
        UsageCase{"line_short_needs_value", {"--config", cfg, "-f"}, "-t\n",
                  usage_error("option -t requires a value argument")},
        UsageCase{"line_global_short", {"--config", cfg, "-f"}, "-s\n-a\n",
                  usage_error("global option -a specified after query domain(s)")},
        UsageCase{"line_reverse_bad_address", {"--config", cfg, "-f"}, "--reverse not-an-address zone.example\n",
                  "ovra_text2addr: invalid: inet_aton rejected: `not-an-address'\n" +
                      usage_error("invalid IP address not-an-address")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Options, SelfNamedNoRowsAndPlusAloneAreAccepted) {
  // "--no-quiet", "--no-checkc" and "--no-ttl" name rows of their own, as the
  // usage listing shows them; "+" alone is ignored.  Reaching the "no
  // domains" error shows each word was accepted.
  for (auto word : {"--no-quiet", "--no-checkc", "--no-ttl", "+", "-Vn", "-Tn"}) {
    // Only standard error is compared, so the exit status of these runs is not checked here.
    ProgramResult r = run_program(ovrquery(), {word});
    EXPECT_EQ(r.err, usage_error("no domains given, and -f/--pipe not used; try --help")) << word;
  }
}

TEST(Options, VersionAndHelp) {
  // A status of 0 shows --version is acted on before the later unknown option is reported.
  ProgramResult v = run_program(ovrquery(), {"--version", "--no-such-option"});
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 is a prefix test; OVRA_VERSION_TEXT must expand to a string literal for
  // the adjacent literals to join.
  EXPECT_EQ(v.out.rfind("ovrquery " OVRA_VERSION_TEXT " (ovra resolver library)\n", 0), 0u) << v.out;

  ProgramResult h = run_program(ovrquery(), {"--help", "--no-such-option"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  const std::string top =
      "usage: ovrquery [global-opts] [query-opts] query-domain\n"
      "                             [[query-opts] query-domain ...]\n"
      "       ovrquery [global-opts] [query-opts] -f|--pipe\n"
      "\n"
      "global binary options:\n"
      " +e  --no-env            Do not look at environment variables at all\n"
      " -f  --pipe              Read queries on stdin instead of using args\n";
  // The first seven lines must open the listing exactly; the lines checked below may sit anywhere
  // in it.
  EXPECT_EQ(h.out.substr(0, top.size()), top);
  for (auto line : {" --no-checkc             Do not do for-developer consistency checks\n",
                    " --config <config-text>  Configuration to use instead of /etc/resolv.conf\n",
                    " -t<type> / --type <type>  Query type (see below)\n",
                    " --reverse <addr> <zone>  Lookup in in-addr-like `zone' (eg MAPS RBL)\n",
                    " -A4 --addr-ipv4-only    Only return IPv4 addresses\n",
                    " --asynch-id <id>        Set <id>, default is decimal sequence starting 0\n",
                    " -Vn --no-quiet          Report unexpected kinds of problem only  (default)\n",
                    " +Do --no-show-owner     Do not display owner name in output\n",
                    " - <domain>              Next argument is a domain, but more options may follow\n",
                    "Default is addr, or ptr for -i/--ptr queries\n"})
    EXPECT_NE(h.out.find(line), std::string::npos) << line;
}

TEST(Options, UsageListingInFull) {
  // Every line of the listing, byte for byte: the column rules for each kind
  // of row, the escape note and the help text.
  const std::string listing =
      "usage: ovrquery [global-opts] [query-opts] query-domain\n"
      "                             [[query-opts] query-domain ...]\n"
      "       ovrquery [global-opts] [query-opts] -f|--pipe\n"
      "\n"
      "global binary options:\n"
      " +e  --no-env            Do not look at environment variables at all\n"
      " -f  --pipe              Read queries on stdin instead of using args\n"
      " -a  --asynch            Allow answers to be reordered\n"
      "answer/error output format and destination (see below):\n"
      " -Fs --fmt-simple        Answers to stdout, errors as messages to stderr (default)\n"
      " -Fi --fmt-inline        Answers and errors both to stdout in parseable format\n"
      " -Fa --fmt-asynch        Fully-parseable output format (default for --asynch)\n"
      "global verbosity level:\n"
      " -Vq --quiet             Do not print anything to stderr\n"
      " -Vn --no-quiet          Report unexpected kinds of problem only  (default)\n"
      " -Vd --debug             Debugging mode\n"
      " --no-checkc             Do not do for-developer consistency checks\n"
      " --checkc                Do for-developer consistency checks\n"
      " --checkc-freq           Do for-developer consistency checks very often\n"
      "other global options:\n"
      " --config <config-text>  Configuration to use instead of /etc/resolv.conf\n"
      " --version               Print version number\n"
      " --help                  Print usage information\n"
      "\n"
      "per-query options:\n"
      " -t<type> / --type <type>  Query type (see below)\n"
      " -i<addr> / --ptr <addr>  Do reverse query (address -> name lookup)\n"
      " --reverse <addr> <zone>  Lookup in in-addr-like `zone' (eg MAPS RBL)\n"
      "per-query binary options:\n"
      " -s  --search            Use the search list\n"
      " -Qq --qc-query          Let query domains contain quote-requiring chars\n"
      " -Qa --qc-anshost        Let hostnames in answers contain ...\n"
      " +Qc --no-qc-cname       Prevent CNAME target domains from containing ...\n"
      " -u  --tcp               Force use of a virtual circuit\n"
      " +Do --no-show-owner     Do not display owner name in output\n"
      " +Dt --no-show-type      Do not display RR type in output\n"
      " +Dc --no-show-cname     Do not display CNAME target in output\n"
      "per-query TTL mode (NB TTL is minimum across all info in reply):\n"
      " -Tt --ttl-ttl           Show the TTL as a TTL\n"
      " -Ta --ttl-abs           Show the TTL as a time_t when the data might expire\n"
      " -Tn --no-ttl            Do not show the TTL (default)\n"
      "per-query address family options (for `addr' etc.):\n"
      " -A4 --addr-ipv4-only    Only return IPv4 addresses\n"
      " -A6 --addr-ipv6-only    Only return IPv6 addresses\n"
      " -Aa --addr-all          Return all available addresses (default)\n"
      " -Am --addr-ipv6-mapped  Return IPv4 addresses as IPv6-mapped\n"
      "per-query CNAME handling mode:\n"
      " -Cf --cname-reject      Call it an error if a CNAME is found\n"
      " -Cl --cname-loose       Allow references to CNAMEs in other RRs\n"
      " -Cs --cname-ok          CNAME ok for query domain, but not in RRs (default)\n"
      "asynchronous/pipe mode options:\n"
      " --asynch-id <id>        Set <id>, default is decimal sequence starting 0\n"
      " --cancel-id <id>        Cancel the query with id <id> (no error if not found)\n"
      "\n"
      "Escaping domains which might start with `-':\n"
      " - <domain>              Next argument is a domain, but more options may follow\n"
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
  // --help wins over the -s before it and the domain after it: only the listing comes out, with
  // status 0 and no query, as no --config is given.
  ProgramResult h = run_program(ovrquery(), {"-s", "--help", "host.ovra.test"});
  EXPECT_EQ(h.out, listing);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.status, 0);
}

TEST(Options, FailingWrites) {
  // Standard output (or error) on a full device.
  struct Case {
    std::vector<std::string> args;
    const char *redirect, *err;
    // status differs by case: --version failing to write exits 255, the other failures 10. With
    // standard error on the full device, the last case's message cannot appear, so stderr is
    // expected empty.
    int status;
  } cases[] = {
      {{"--help"}, ">/dev/full", "ovrquery failed: write usage message: No space left on device\n", 10},
      {{"--version"}, ">/dev/full", "ovrquery: write version message: No space left on device\n", 255},
      {{"--config", unbound_config(), "host1.ovra.test"}, ">/dev/full",
       "ovrquery failed: write to stdout: No space left on device\n", 10},
      {{"--config", unbound_config(), "nosuch.ovra.test"}, "2>/dev/full", "", 10},
  };
  for (const Case &c : cases) {
    // The shell gets the program as $0 and the rest as "$@"; the redirect applies to the exec, so
    // the program starts with the chosen stream on /dev/full. For the first case the script is
    // exec "$0" "$@" >/dev/full with $1 being --help.
    std::vector<std::string> args{"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect,
                                  ovrquery()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run_program("/bin/sh", args);
    // The last word of each case labels its failures.
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.status, c.status) << c.args.back();
  }
}

// Answers from the bed's servers.

TEST(Answers, SimpleFormat) {
  ProgramResult r = q({"host1.ovra.test"});
  EXPECT_EQ(r.out, "host1.ovra.test A INET 192.0.2.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // +Do drops the owner and +Dt the type, leaving only the data.
  r = q({"+Do", "+Dt", "host1.ovra.test"});
  EXPECT_EQ(r.out, "INET 192.0.2.1\n");

  // A name that does not exist is a permfail, status 6, and only stderr carries the message.
  r = q({"nosuch.ovra.test"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nosuch.ovra.test does not exist\n");
  EXPECT_EQ(r.status, 6);

  // An existing name without the asked type is also a permfail with status 6.
  r = q({"-tmx", "host1.ovra.test"});
  EXPECT_EQ(r.err, "host1.ovra.test has no MX record\n");
  EXPECT_EQ(r.status, 6);

  // Failure messages name the owner even without owner display.
  r = q({"+Do", "nosuch.ovra.test"});
  EXPECT_EQ(r.err, "nosuch.ovra.test does not exist\n");
}

// The resolv.conf files that distributions and stub resolvers generate carry
// options of the system resolver; the program reads them in silence, but
// still says when an option asks for something it does not do.
TEST(Answers, GeneratedResolvConfFiles) {
  const std::string ns = unbound_config() + "\n";
  struct Case {
    const char *what;
    std::string file;
    std::string err;
  } cases[] = {
      {"a local stub resolver's file", ns + "options edns0 trust-ad\nsearch .\n", ""},
      {"reopening sockets", ns + "options single-request-reopen\n", ""},
      {"the older tuning options", ns + "options no-reload rotate timeout:1 attempts:2 single-request\n",
       ""},
      {"TCP only, which is not honoured", ns + "options use-vc\n",
       "ovra: /etc/resolv.conf:2: unknown option `use-vc'\n"},
  };
  const std::string file = testing::TempDir() + "ovra-generated-resolv.conf";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is flushed and closed at the end of this statement, before the program
    // reads the file.
    std::ofstream(file, std::ios::trunc) << c.file;
    // The file stands in for /etc/resolv.conf in a mount namespace of the
    // run's own, so the bed's file is untouched.
    ProgramResult r = run_program(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" host1.ovra.test", file, ovrquery()});
    // No --config is given here, so the answer must come through the bound file's nameserver.
    EXPECT_EQ(r.out, "host1.ovra.test A INET 192.0.2.1\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
  }
  // Removed once, after every case has used the file.
  std::remove(file.c_str());
}

TEST(Answers, InlineFormat) {
  // In inline format the failure goes to stdout; "$" stands where a CNAME target would be.
  ProgramResult r = q({"--fmt-inline", "nosuch.ovra.test"});
  EXPECT_EQ(r.out, "; failed permfail 300 nxdomain nosuch.ovra.test $ \"No such domain\"\n");
  EXPECT_EQ(r.status, 6);

  // -t and its value may also be two separate words.
  r = q({"-Fi", "-t", "mx", "host1.ovra.test"});
  EXPECT_EQ(r.out, "; failed permfail 301 nodata host1.ovra.test $ \"No such data\"\n");
  EXPECT_EQ(r.status, 6);

  r = q({"-Fi", "-ta", "alias.ovra.test"});
  EXPECT_EQ(r.out,
            "alias.ovra.test CNAME host1.ovra.test\n"
            "host1.ovra.test A 192.0.2.1\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Answers, AsynchFormat) {
  // The status line begins with the id, 0 for the first query, and the count of records that
  // follow, here 1.
  ProgramResult r = q({"--asynch", "host1.ovra.test"});
  EXPECT_EQ(r.out,
            "0 1 ok 0 ok host1.ovra.test $ \"OK\"\n"
            "host1.ovra.test A INET 192.0.2.1\n");
  EXPECT_EQ(r.status, 0);

  // Both queries share the id x; +Dc before the second drops its CNAME field, so its line has no
  // "$".
  r = q({"-a", "--asynch-id", "x", "nosuch.ovra.test", "+Dc", "-tmx", "host1.ovra.test"});
  // Completion order may vary; each answer keeps its id.
  EXPECT_NE(r.out.find("x 0 permfail 300 nxdomain nosuch.ovra.test $ \"No such domain\"\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("x 0 permfail 301 nodata host1.ovra.test \"No such data\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 6);
}

TEST(Answers, OrderAndTypes) {
  // Without --asynch answers come in submission order.
  ProgramResult r = q({"-tmx-", "mail.ovra.test", "-ta", "multi.ovra.test", "-tsrv-", "_ldap._tcp.ovra.test"});
  // SRV records of equal priority come in a weighted random order.
  std::string out = r.out;
  // srv1 and srv2 share priority 10, so either order is valid.
  const std::string srv1 = "_ldap._tcp.ovra.test SRV 10 60 389 srv1.ovra.test\n",
                    srv2 = "_ldap._tcp.ovra.test SRV 10 20 389 srv2.ovra.test\n";
  size_t at = out.find(srv2 + srv1);
  // If srv2 came first, the pair is swapped back so the exact comparison below accepts both
  // orders.
  if (at != std::string::npos) out.replace(at, srv2.size() + srv1.size(), srv1 + srv2);
  EXPECT_EQ(out,
            "mail.ovra.test MX 10 mx1.ovra.test\n"
            "mail.ovra.test MX 20 mx2.ovra.test\n"
            "mail.ovra.test MX 20 mx3.ovra.test\n"
            "mail.ovra.test MX 30 mx.elsewhere.example\n"
            "multi.ovra.test A 192.0.2.10\n"
            "multi.ovra.test A 192.0.2.11\n"
            "multi.ovra.test A 192.0.2.12\n"
            "_ldap._tcp.ovra.test SRV 10 60 389 srv1.ovra.test\n"
            "_ldap._tcp.ovra.test SRV 10 20 389 srv2.ovra.test\n"
            "_ldap._tcp.ovra.test SRV 20 0 3268 srv3.ovra.test\n")
      << r.err;
}

// args go through q, so a case's words follow the --config naming the bed's server.
struct EffectCase {
  const char *name;
  std::vector<std::string> args;
  std::string input, out, err;
  int status;
};

class OptionEffects : public ::testing::TestWithParam<EffectCase> {};

TEST_P(OptionEffects, SeenInTheOutput) {
  const EffectCase &c = GetParam();
  ProgramResult r = q(c.args, c.input);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// Full default line for host1, shared by several expectations.
const std::string host1_line = "host1.ovra.test A INET 192.0.2.1\n";

// Traced cases: in owner_display_toggles, +Do and --no-show-owner both hide the owner and -Do
// shows it again, so only the fourth line has it. In asynch_ids_count_and_cancel the queries get
// ids 0, 1 and 2; cancelling 0 and 2 leaves id 1. In cancel_takes_the_first_of_an_id both queries
// have id x; one --cancel-id x removes the earlier, multi.ovra.test, and "nobody" is no error. In
// line_empty_domains an empty line and a line starting with a space each give an invalid empty
// domain, status 5.
INSTANTIATE_TEST_SUITE_P(
    Words, OptionEffects,
    ::testing::Values(
        EffectCase{"owner_display_toggles",
                   {"+Do", "host1.ovra.test", "--no-show-owner", "host1.ovra.test", "+Do", "host1.ovra.test", "-Do",
                    "host1.ovra.test"},
                   "", "A INET 192.0.2.1\nA INET 192.0.2.1\nA INET 192.0.2.1\n" + host1_line, "", 0},
        EffectCase{"type_spellings",
                   {"-tmx", "host1.ovra.test", "-t", "mx", "host1.ovra.test", "--type", "mx", "host1.ovra.test"}, "",
                   "",
                   "host1.ovra.test has no MX record\nhost1.ovra.test has no MX record\n"
                   "host1.ovra.test has no MX record\n",
                   6},
        EffectCase{"generic_type_names",
                   {"-ttype99", "host1.ovra.test", "--type", "type65535", "host1.ovra.test"}, "", "",
                   "host1.ovra.test has no TYPE99 record\nhost1.ovra.test has no TYPE65535 record\n", 6},
        EffectCase{"per_query_after_domain", {"host1.ovra.test", "-s", "+Dt", "host1.ovra.test"}, "",
                   host1_line + "host1.ovra.test INET 192.0.2.1\n", "", 0},
        EffectCase{"search_and_quote_group",
                   {"--config", unbound_config() + "\nsearch ovra.test", "-sQq", "under_score"}, "",
                   "under_score.ovra.test A INET 192.0.2.80\n", "", 0},
        EffectCase{"dash_escapes_a_domain", {"-Fi", "-", "-foo.ovra.test", "host1.ovra.test"}, "",
                   "; failed misquery 201 querydomaininvalid -foo.ovra.test $ \"Domain name is syntactically "
                   "invalid\"\n" + host1_line,
                   "", 5},
        EffectCase{"asynch_ids_count_and_cancel",
                   {"-a", "-ta", "host1.ovra.test", "--cancel-id", "0", "host1.ovra.test", "host1.ovra.test",
                    "--cancel-id", "2"},
                   "", "1 1 ok 0 ok host1.ovra.test $ \"OK\"\nhost1.ovra.test A 192.0.2.1\n", "", 0},
        EffectCase{"cancel_takes_the_first_of_an_id",
                   {"-a", "--asynch-id", "x", "-ta", "multi.ovra.test", "host1.ovra.test", "--cancel-id", "x",
                    "--cancel-id", "nobody"},
                   "", "x 1 ok 0 ok host1.ovra.test $ \"OK\"\nhost1.ovra.test A 192.0.2.1\n", "", 0},
        EffectCase{"line_reverse_takes_both_values", {"-f"}, "-tptr-\n--reverse 192.0.2.1 in-addr.arpa\n",
                   "1.2.0.192.in-addr.arpa PTR host1.ovra.test\n", "", 0},
        EffectCase{"line_empty_domains", {"-f", "-Fi"}, "\n ignored\n",
                   "; failed misquery 201 querydomaininvalid  $ \"Domain name is syntactically invalid\"\n"
                   "; failed misquery 201 querydomaininvalid  $ \"Domain name is syntactically invalid\"\n",
                   "", 5},
        EffectCase{"line_end_with_nothing_outstanding", {"-f"}, "", "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Answers, ReverseLookups) {
  ProgramResult r = q({"--ptr", "192.0.2.1"});
  EXPECT_EQ(r.out, "1.2.0.192.in-addr.arpa PTR host1.ovra.test\n") << r.err;
  EXPECT_EQ(r.status, 0);

  // This address's reverse data is rejected as inconsistent, a misconfig failure with status 4.
  r = q({"-Fi", "-i", "192.0.2.32"});
  EXPECT_EQ(r.out, "; failed misconfig 100 inconsistent 32.2.0.192.in-addr.arpa $ \"Inconsistent resource records in DNS\"\n");
  EXPECT_EQ(r.status, 4);

  // --reverse with the in-addr.arpa zone builds the same owner as --ptr.
  r = q({"-Fi", "-tptr-", "--reverse", "192.0.2.1", "in-addr.arpa"});
  EXPECT_EQ(r.out, "1.2.0.192.in-addr.arpa PTR host1.ovra.test\n") << r.err;
}

TEST(Answers, PipeMode) {
  // Trace: -tmx- switches to raw MX for mail.ovra.test; the query for multi.ovra.test gets the id
  // "gone" and is then cancelled, so none of its lines appear; "--type a" switches to raw A; "- "
  // escapes a domain starting with a hyphen; the last line has no newline yet is still queried.
  ProgramResult r = q({"-f", "-Fi"},
                      "host1.ovra.test\n"
                      "-tmx-\n"
                      "mail.ovra.test\n"
                      "--asynch-id gone\n"
                      "multi.ovra.test\n"
                      "--cancel-id gone\n"
                      "--cancel-id nobody\n"
                      "--type a\n"
                      "- -x.ovra.test\n"
                      "v6only.ovra.test");
  EXPECT_EQ(r.out,
            "host1.ovra.test A INET 192.0.2.1\n"
            "mail.ovra.test MX 10 mx1.ovra.test\n"
            "mail.ovra.test MX 20 mx2.ovra.test\n"
            "mail.ovra.test MX 20 mx3.ovra.test\n"
            "mail.ovra.test MX 30 mx.elsewhere.example\n"
            "; failed misquery 201 querydomaininvalid -x.ovra.test $ \"Domain name is syntactically invalid\"\n"
            "; failed permfail 301 nodata v6only.ovra.test $ \"No such data\"\n")
      << r.err;
  // The failures are misquery (5) and permfail (6), and the status is 6.
  EXPECT_EQ(r.status, 6);
}

TEST(Answers, PartialLineDoesNotStopTheResolver) {
  // The first nameserver never answers, so the answer needs the 2 s resend
  // to the second one.  Meanwhile standard input holds half a line and
  // stays open: the resend must still happen and the answer come out.
  int in[2], out[2];
  // Plain pipes here, as fork and execl are used instead of run_program so input can be written
  // piecemeal while output is read.
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (!pid) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    // The silent address is listed first and the bed's server second.
    std::string cfg = std::string(silent_config) + "; " + unbound_config();
    execl(ovrquery().c_str(), "ovrquery", "--config", cfg.c_str(), "-f", (char *)nullptr);
    // Reached only if execl fails.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // One complete line and the start of a second, with no newline after it.
  const std::string head = "host1.ovra.test\nhost1.ovr";
  ASSERT_EQ(write(in[1], head.data(), head.size()), (ssize_t)head.size());

  std::string got;
  const std::string want = "host1.ovra.test A INET 192.0.2.1\n";
  // Gives up after 20000 ms counted in 500 ms poll timeouts, or sooner once enough bytes for one
  // answer have arrived.
  for (int waited = 0; got.size() < want.size() && waited < 20000;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    } else {
      waited += 500;
    }
  }
  EXPECT_EQ(got, want) << "no answer while a partial line was held";

  // The rest of the line, then the end of input: the second query runs.
  const std::string tail = "a.test\n";
  // Completes the held line as "host1.ovra.test".
  ASSERT_EQ(write(in[1], tail.data(), tail.size()), (ssize_t)tail.size());
  // Closing stdin gives the program end of input, after which it should finish and exit.
  close(in[1]);
  // Reads until end of file, which comes once the program has exited.
  for (;;) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  close(out[0]);
  int ws;
  waitpid(pid, &ws, 0);
  EXPECT_EQ(got, want + want);
  // The second query must also succeed, giving exit status 0.
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

// The exit status is the class of the worst failed answer, whatever the
// order of the answers.
TEST(Answers, ExitStatusIsTheWorstClass) {
  // A scripted server: SERVFAIL, NXDOMAIN or one A record, depending on the name asked.
  Responder responder(
      "match servfail.test A\n"
      "  rcode SERVFAIL\n"
      "match nx.test A\n"
      "  rcode NXDOMAIN\n"
      "match ok.test A\n"
      "  answer @ 300 A 192.0.2.1\n");
  struct Case {
    std::vector<std::string> domains;
    int status;
  } cases[] = {
      {{"ok.test"}, 0},
      {{"ok.test", "servfail.test"}, 3},
      {{"servfail.test", "nx.test"}, 6},
      {{"nx.test", "servfail.test", "ok.test"}, 6},
      {{"servfail.test", "a..test"}, 5},
  };
  for (const Case &c : cases) {
    // Raw A queries in inline format, sent to the address the scripts are served on.
    std::vector<std::string> args{"--config", "nameserver 127.0.0.5", "-ta", "-Fi"};
    args.insert(args.end(), c.domains.begin(), c.domains.end());
    ProgramResult r = run_program(ovrquery(), args);
    std::string what;
    for (const auto &d : c.domains) what += " " + d;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
  }
}

TEST(Answers, TtlOrderAndTransport) {
  // zero.test has TTL 0, slow.test answers after a delay of 500, tcp.test answers only by TCP, and
  // every other query is dropped.
  Responder responder(
      "match zero.test A\n"
      "  answer @ 0 A 192.0.2.1\n"
      "match five.test A\n"
      "  answer @ 300 A 192.0.2.5\n"
      "match slow.test A\n"
      "  delay 500\n"
      "  answer @ 300 A 192.0.2.6\n"
      "match tcp.test A tcp\n"
      "  answer @ 300 A 192.0.2.7\n"
      "match * *\n"
      "  drop\n");
  auto run = [](std::vector<std::string> args) {
    std::vector<std::string> full{"--config", "nameserver 127.0.0.5", "-ta"};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(ovrquery(), full);
  };

  // A TTL of 0 has run out by the time it is printed: the relative field
  // says 0, the absolute one the moment of receipt.
  ProgramResult r = run({"-Tt", "zero.test"});
  EXPECT_EQ(r.out, "zero.test 0 A 192.0.2.1\n") << r.err;
  // Reading the clock before and after the run bounds the absolute time printed.
  time_t before = time(nullptr);
  r = run({"--ttl-abs", "zero.test"});
  time_t after = time(nullptr);
  unsigned long abs_time = 0;
  char tail[64] = {};
  // %63[^\n] takes the rest of the line and fits the 64-byte buffer with its terminator; both
  // fields must be found.
  ASSERT_EQ(sscanf(r.out.c_str(), "zero.test %lu %63[^\n]", &abs_time, tail), 2) << r.out;
  EXPECT_STREQ(tail, "A 192.0.2.1");
  EXPECT_GE(abs_time, (unsigned long)before);
  EXPECT_LE(abs_time, (unsigned long)after);

  // The TTL field sits after the owner on record, CNAME-free and status lines alike.
  r = run({"-a", "-Tt", "five.test"});
  unsigned long ttl1 = 0, ttl2 = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "0 1 ok 0 ok five.test %lu $ \"OK\"\nfive.test %lu A 192.0.2.5\n", &ttl1, &ttl2), 2)
      << r.out;
  // Each TTL must lie between 290 and 300, leaving room for time spent in flight and in caches.
  EXPECT_LE(ttl1, 300u);
  EXPECT_GE(ttl1, 290u);
  EXPECT_LE(ttl2, 300u);
  EXPECT_GE(ttl2, 290u);

  // Answers come in submission order, or with --asynch as they finish.
  r = run({"slow.test", "five.test"});
  // Despite slow.test's delay, its answer is printed first because it was submitted first.
  EXPECT_EQ(r.out, "slow.test A 192.0.2.6\nfive.test A 192.0.2.5\n");
  r = run({"-a", "slow.test", "five.test"});
  // five.test, id 1, finishes before slow.test, id 0, and is printed first.
  EXPECT_EQ(r.out,
            "1 1 ok 0 ok five.test $ \"OK\"\nfive.test A 192.0.2.5\n"
            "0 1 ok 0 ok slow.test $ \"OK\"\nslow.test A 192.0.2.6\n");

  // -u sends the query by TCP straight away.
  r = run({"-u", "tcp.test"});
  EXPECT_EQ(r.out, "tcp.test A 192.0.2.7\n");
  EXPECT_EQ(r.status, 0);
}

// ovrquery and dig asked the same server describe the same record sets.

std::vector<std::string> split_lines(const std::string &text) {
  // Empty lines are skipped and a last line without newline is kept: "a\n\nb" gives {"a", "b"}.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// dig's presentation form, made comparable: names lose their final dot,
// \DDD escapes become \xHH as ovrquery writes them, generic data loses its
// grouping and case.
std::string normalise_dig(std::string line) {
  // Generic data "\# <length> <hex groups>" keeps the length and joins the hex in lower case: "\#
  // 4 C0 00 02 01" becomes "\# 4 c0000201".
  if (line.rfind("\\# ", 0) == 0) {
    size_t sp = line.find(' ', 3);
    std::string hex;
    for (char c : line.substr(sp == std::string::npos ? line.size() : sp))
      if (c != ' ') hex += (char)tolower((unsigned char)c);
    return line.substr(0, sp) + " " + hex;
  }
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // Inside quotes, \DDD holds a decimal byte: \065 becomes \x41. The bound on i leaves room for
    // the closing quote after the three digits.
    if (quoted && c == '\\' && i + 3 < line.size() && isdigit((unsigned char)line[i + 1])) {
      int v = std::stoi(line.substr(i + 1, 3));
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", v);
      out += buf;
      // Skips the three digits just converted.
      i += 3;
      continue;
    }
    // Other escapes are copied as pairs, so an escaped quote does not toggle the quoted state.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      out += c;
      out += line[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    // Drops a dot outside quotes that ends a word, so "mx1.ovra.test." becomes "mx1.ovra.test"; a
    // dot standing alone after a space, the root name, is kept.
    if (!quoted && c == '.' && i > 0 && line[i - 1] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) continue;
    out += c;
  }
  return out;
}

// Only ovrquery's generic lines are reshaped, to the same hex form; all other lines already match
// the normalised dig form.
std::string normalise_ovrquery(std::string line) {
  if (line.rfind("\\# ", 0) == 0) return normalise_dig(line);
  return line;
}

struct DigCase {
  // ovrtype is passed to -t, and digtype is dig's name for the same type.
  const char *owner, *ovrtype, *digtype;
};

TEST(Answers, SameRecordSetsAsDig) {
  const char *ns = getenv("OVRA_BED_UNBOUND");
  std::string server = ns ? ns : "127.0.0.3";
  const DigCase cases[] = {
      {"multi.ovra.test", "a", "A"},
      {"dual.ovra.test", "aaaa", "AAAA"},
      {"ovra.test", "ns-", "NS"},
      {"alias.ovra.test", "cname", "CNAME"},
      {"ovra.test", "soa-", "SOA"},
      {"hinfo.ovra.test", "hinfo", "HINFO"},
      {"mail.ovra.test", "mx-", "MX"},
      {"txt.ovra.test", "txt", "TXT"},
      {"rp.ovra.test", "rp-", "RP"},
      {"_ldap._tcp.ovra.test", "srv-", "SRV"},
      {"_none._tcp.ovra.test", "srv-", "SRV"},
      {"50.2.0.192.in-addr.arpa", "ptr-", "PTR"},
      {"sshfp.ovra.test", "type44", "SSHFP"},
      {"unknown.ovra.test", "type65280", "TYPE65280"},
      {"big.ovra.test", "a", "A"},
  };
  for (const DigCase &c : cases) {
    // Types without a row of their own are compared in the generic form.
    bool generic = std::string(c.ovrtype).rfind("type", 0) == 0;
    // +short prints only the data of each record, which is what +Do +Dt +Dc leave in ovrquery's
    // output.
    std::vector<std::string> digargs{"@" + server, "+short", "+tcp", c.owner, c.digtype};
    // Makes dig print these records in the "\# length hex" form too.
    if (generic) digargs.push_back("+unknownformat");
    ProgramResult d = run_program("/usr/bin/dig", digargs);
    ProgramResult o = q({"+Do", "+Dt", "+Dc", std::string("-t") + c.ovrtype, c.owner});
    ASSERT_EQ(o.status, 0) << c.owner << " " << o.err;
    // Multisets ignore order but keep duplicates, so each record must appear as often on both
    // sides.
    std::multiset<std::string> from_dig, from_ovrquery;
    for (auto &l : split_lines(d.out)) from_dig.insert(normalise_dig(l));
    for (auto &l : split_lines(o.out)) from_ovrquery.insert(normalise_ovrquery(l));
    EXPECT_EQ(from_ovrquery, from_dig) << c.owner << " " << c.digtype << "\ndig:\n" << d.out << "ovrquery:\n" << o.out;
    // Without this, two empty outputs would compare equal and pass.
    EXPECT_FALSE(from_dig.empty()) << c.owner;
  }
}

TEST(Answers, TimeoutInEachFormat) {
  // Nothing answers at the configured address: fifteen sends, 2 s apart.
  auto run = [](std::vector<std::string> args) {
    // Every run in this test asks only the address where nothing answers.
    std::vector<std::string> full{"--config", silent_config};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(ovrquery(), full);
  };
  // The three runs go in parallel so their timeouts overlap rather than add up.
  auto simple = std::async(std::launch::async, run, std::vector<std::string>{"host1.ovra.test"});
  auto inl = std::async(std::launch::async, run, std::vector<std::string>{"-Fi", "host1.ovra.test"});
  auto asy = std::async(std::launch::async, run, std::vector<std::string>{"-a", "host1.ovra.test"});

  ProgramResult r = simple.get();
  // A timeout is a remotefail, exit status 2, reported on stderr in the simple format.
  EXPECT_EQ(r.err, "Error during DNS A lookup for host1.ovra.test: DNS query timed out\n");
  EXPECT_EQ(r.status, 2);
  r = inl.get();
  EXPECT_EQ(r.out, "; failed remotefail 30 timeout host1.ovra.test $ \"DNS query timed out\"\n");
  EXPECT_EQ(r.status, 2);
  r = asy.get();
  EXPECT_EQ(r.out, "0 0 remotefail 30 timeout host1.ovra.test $ \"DNS query timed out\"\n");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
