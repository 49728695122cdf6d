// test_ovrquery.cpp - ovrquery from the outside: its word grammar and usage
// errors, and its answers in each format from the test bed's servers.
//
// Runs inside the test bed (a private network namespace); OVRQUERY names the
// program, OVRA_BED_UNBOUND the recursive server.
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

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

ProgramResult q(std::vector<std::string> args, const std::string &input = "") {
  std::vector<std::string> full{"--config", unbound_config()};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(ovrquery(), full, input);
}

std::string usage_error(const std::string &message) {
  return "ovrquery usage error: " + message + "\n";
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string err;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ReportedWithStatus11) {
  const UsageCase &c = GetParam();
  ProgramResult r = run_program(ovrquery(), c.args, c.input);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 11);
}

const std::string cfg = "nameserver 127.0.0.9";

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
                  usage_error("option `-' must be followed by a domain")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Options, SelfNamedNoRowsAndPlusAloneAreAccepted) {
  // "--no-quiet", "--no-checkc" and "--no-ttl" name rows of their own, as the
  // usage listing shows them; "+" alone is ignored.  Reaching the "no
  // domains" error shows each word was accepted.
  for (auto word : {"--no-quiet", "--no-checkc", "--no-ttl", "+", "-Vn", "-Tn"}) {
    ProgramResult r = run_program(ovrquery(), {word});
    EXPECT_EQ(r.err, usage_error("no domains given, and -f/--pipe not used; try --help")) << word;
  }
}

TEST(Options, VersionAndHelp) {
  ProgramResult v = run_program(ovrquery(), {"--version", "--no-such-option"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("ovrquery 1.0.0", 0), 0u) << v.out;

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

// Answers from the bed's servers.

TEST(Answers, SimpleFormat) {
  ProgramResult r = q({"host1.ovra.test"});
  EXPECT_EQ(r.out, "host1.ovra.test A INET 192.0.2.1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = q({"+Do", "+Dt", "host1.ovra.test"});
  EXPECT_EQ(r.out, "INET 192.0.2.1\n");

  r = q({"nosuch.ovra.test"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nosuch.ovra.test does not exist\n");
  EXPECT_EQ(r.status, 6);

  r = q({"-tmx", "host1.ovra.test"});
  EXPECT_EQ(r.err, "host1.ovra.test has no MX record\n");
  EXPECT_EQ(r.status, 6);

  // Failure messages name the owner even without owner display.
  r = q({"+Do", "nosuch.ovra.test"});
  EXPECT_EQ(r.err, "nosuch.ovra.test does not exist\n");
}

TEST(Answers, InlineFormat) {
  ProgramResult r = q({"--fmt-inline", "nosuch.ovra.test"});
  EXPECT_EQ(r.out, "; failed permfail 300 nxdomain nosuch.ovra.test $ \"No such domain\"\n");
  EXPECT_EQ(r.status, 6);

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
  ProgramResult r = q({"--asynch", "host1.ovra.test"});
  EXPECT_EQ(r.out,
            "0 1 ok 0 ok host1.ovra.test $ \"OK\"\n"
            "host1.ovra.test A INET 192.0.2.1\n");
  EXPECT_EQ(r.status, 0);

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
  EXPECT_EQ(r.out,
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
  (void)r;
}

TEST(Answers, ReverseLookups) {
  ProgramResult r = q({"--ptr", "192.0.2.1"});
  EXPECT_EQ(r.out, "1.2.0.192.in-addr.arpa PTR host1.ovra.test\n") << r.err;
  EXPECT_EQ(r.status, 0);

  r = q({"-Fi", "-i", "192.0.2.32"});
  EXPECT_EQ(r.out, "; failed misconfig 100 inconsistent 32.2.0.192.in-addr.arpa $ \"Inconsistent resource records in DNS\"\n");
  EXPECT_EQ(r.status, 4);

  r = q({"-Fi", "-tptr-", "--reverse", "192.0.2.1", "in-addr.arpa"});
  EXPECT_EQ(r.out, "1.2.0.192.in-addr.arpa PTR host1.ovra.test\n") << r.err;
}

TEST(Answers, PipeMode) {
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
  EXPECT_EQ(r.status, 6);
}

TEST(Answers, PartialLineDoesNotStopTheResolver) {
  // The first nameserver never answers, so the answer needs the 2 s resend
  // to the second one.  Meanwhile standard input holds half a line and
  // stays open: the resend must still happen and the answer come out.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (!pid) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::string cfg = std::string(silent_config) + "; " + unbound_config();
    execl(ovrquery().c_str(), "ovrquery", "--config", cfg.c_str(), "-f", (char *)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string head = "host1.ovra.test\nhost1.ovr";
  ASSERT_EQ(write(in[1], head.data(), head.size()), (ssize_t)head.size());

  std::string got;
  const std::string want = "host1.ovra.test A INET 192.0.2.1\n";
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
  ASSERT_EQ(write(in[1], tail.data(), tail.size()), (ssize_t)tail.size());
  close(in[1]);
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
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

// ovrquery and dig asked the same server describe the same record sets.

std::vector<std::string> split_lines(const std::string &text) {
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
    if (quoted && c == '\\' && i + 3 < line.size() && isdigit((unsigned char)line[i + 1])) {
      int v = std::stoi(line.substr(i + 1, 3));
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", v);
      out += buf;
      i += 3;
      continue;
    }
    if (quoted && c == '\\' && i + 1 < line.size()) {
      out += c;
      out += line[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '.' && i > 0 && line[i - 1] != ' ' && (i + 1 == line.size() || line[i + 1] == ' ')) continue;
    out += c;
  }
  return out;
}

std::string normalise_ovrquery(std::string line) {
  if (line.rfind("\\# ", 0) == 0) return normalise_dig(line);
  return line;
}

struct DigCase {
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
    std::vector<std::string> digargs{"@" + server, "+short", "+tcp", c.owner, c.digtype};
    if (generic) digargs.push_back("+unknownformat");
    ProgramResult d = run_program("/usr/bin/dig", digargs);
    ProgramResult o = q({"+Do", "+Dt", "+Dc", std::string("-t") + c.ovrtype, c.owner});
    ASSERT_EQ(o.status, 0) << c.owner << " " << o.err;
    std::multiset<std::string> from_dig, from_ovrquery;
    for (auto &l : split_lines(d.out)) from_dig.insert(normalise_dig(l));
    for (auto &l : split_lines(o.out)) from_ovrquery.insert(normalise_ovrquery(l));
    EXPECT_EQ(from_ovrquery, from_dig) << c.owner << " " << c.digtype << "\ndig:\n" << d.out << "ovrquery:\n" << o.out;
    EXPECT_FALSE(from_dig.empty()) << c.owner;
  }
}

TEST(Answers, TimeoutInEachFormat) {
  // Nothing answers at the configured address: fifteen sends, 2 s apart.
  auto run = [](std::vector<std::string> args) {
    std::vector<std::string> full{"--config", silent_config};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(ovrquery(), full);
  };
  auto simple = std::async(std::launch::async, run, std::vector<std::string>{"host1.ovra.test"});
  auto inl = std::async(std::launch::async, run, std::vector<std::string>{"-Fi", "host1.ovra.test"});
  auto asy = std::async(std::launch::async, run, std::vector<std::string>{"-a", "host1.ovra.test"});

  ProgramResult r = simple.get();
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
