// test_ovrprobe.cpp - ovrprobe from the outside: its argument grammar and
// usage errors, and its submission and answer lines against the test bed's
// servers and a scripted responder.
//
// Runs inside the test bed (a private network namespace).  OVRPROBE names
// the plain build, OVRPROBE_RECORD the record build; OVRA_BED_NSD and
// OVRA_BED_UNBOUND the servers.
#include "../bed/responder.h"
#include "../ovrquery/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

std::string probe() { return env_or("OVRPROBE", "ovrprobe"); }
std::string nsd() { return "/nameserver " + env_or("OVRA_BED_NSD", "127.0.0.2"); }
std::string unbound() { return "/nameserver " + env_or("OVRA_BED_UNBOUND", "127.0.0.3"); }
// Where nothing answers: the queries stay outstanding.
const std::string silent = "/nameserver 127.0.0.9";

const std::string usage =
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

std::string bad_usage(const std::string &message) { return "bad usage: " + message + "\n" + usage; }

// Answer lines carry the time left to expiry, which moves while a test
// runs (and Unbound counts its cached TTLs down).  Every "ttl=N" of the
// output must lie at most 10 below the expected one; the rest must match
// exactly.
struct TtlSplit {
  std::string text;  // every ttl value replaced by "T"
  std::vector<long> ttls;
  explicit TtlSplit(const std::string &s) {
    for (size_t at = 0;;) {
      size_t k = s.find("ttl=", at);
      text += s.substr(at, k == std::string::npos ? k : k + 4 - at);
      if (k == std::string::npos) return;
      size_t used;
      ttls.push_back(std::stol(s.substr(k + 4), &used));
      text += "T";
      at = k + 4 + used;
    }
  }
};

void expect_output(const std::string &got, const std::string &want) {
  TtlSplit g(got), w(want);
  EXPECT_EQ(g.text, w.text);
  ASSERT_EQ(g.ttls.size(), w.ttls.size());
  for (size_t i = 0; i < g.ttls.size(); i++) {
    EXPECT_LE(g.ttls[i], w.ttls[i]) << "ttl " << i;
    EXPECT_GE(g.ttls[i], w.ttls[i] - 10) << "ttl " << i;
  }
}

// Each answer line with the record lines after it, in output order; the
// submission lines and the library's debug lines are left out.
std::vector<std::string> answers(const std::string &out) {
  std::vector<std::string> blocks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(" ")) {
      if (!blocks.empty()) blocks.back() += line + "\n";
    } else if (line.find("; nrrs=") != std::string::npos) {
      blocks.push_back(line + "\n");
    }
  }
  return blocks;
}

// ---------------------------------------------------------------------------
// The grammar.

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  std::string err;
  int status;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ReportedWithTheirStatus) {
  const UsageCase &c = GetParam();
  ProgramResult r = run_program(probe(), c.args);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, UsageErrors,
    ::testing::Values(
        UsageCase{"nothing", {}, bad_usage("no query domains supplied"), 4},
        UsageCase{"only_prefixes", {"-0,ps", silent, ":1"}, bad_usage("no query domains supplied"), 4},
        UsageCase{"initflags_junk", {"-5x", "h"}, bad_usage("bad <initflagsnum>[,<owninitflags>]"), 4},
        UsageCase{"owninitflags_need_comma", {"-p", "h"}, bad_usage("bad <initflagsnum>[,<owninitflags>]"), 4},
        UsageCase{"unknown_owninitflag", {"-1,pq", "h"}, bad_usage("unknown owninitflag"), 4},
        UsageCase{"type_separator", {":1;2", "h"},
                  bad_usage("unexpected char (not comma) in or between types"), 4},
        UsageCase{"type_not_a_number", {":a", "h"},
                  bad_usage("unexpected char (not comma) in or between types"), 4},
        UsageCase{"unknown_ownqueryflag", {silent, "3,ab/h"}, bad_usage("unknown ownqueryflag"), 4},
        UsageCase{"ten_ownqueryflags", {silent, "1,abcdefghij/h"}, "too many flags\n", 3},
        UsageCase{"initflags_not_implemented", {"-0x1000", silent, "h"}, "ovra failure: init: errno=ENOSYS\n", 2},
        // Not the 8 of its low half.
        UsageCase{"initflags_beyond_32_bits", {"-0x100000008", silent, ":0", "h"},
                  "ovra failure: init: errno=ENOSYS\n", 2},
        UsageCase{"initstring_malformed", {"-0x8", "/nameserver", "h"}, "ovra_text2addr: invalid: inet_aton rejected: `'\n"
                  "ovra failure: init: errno=EINVAL\n",
                  2}),
    [](const auto &info) { return std::string(info.param.name); });

// What each form of argument submits: the submission lines come before any
// answer, one per (domain, type) in argument and list order.
struct GrammarCase {
  const char *name;
  std::vector<std::string> args;
  std::string submitted;
};

class Submissions : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Submissions, InArgumentAndListOrder) {
  const GrammarCase &c = GetParam();
  std::vector<std::string> args{"-8", nsd()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ProgramResult r = run_program(probe(), args);
  EXPECT_EQ(r.out.substr(0, c.submitted.size()), c.submitted) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, Submissions,
    ::testing::Values(
        GrammarCase{"or_within_comma_between",
                    {":0x1|0x10000,15", "host1.ovra.test"},
                    "host1.ovra.test flags 0 type 65537 A(addr) submitted\n"
                    "host1.ovra.test flags 0 type 15 MX(raw) submitted\n"},
        GrammarCase{"zero_ends_the_list", {":1,0,15", "host1.ovra.test"},
                    "host1.ovra.test flags 0 type 1 A(-) submitted\n"},
        GrammarCase{"decimal_octal_hex",
                    {":16,020,0x10", "4/txt.ovra.test", "04/txt.ovra.test", "0x4/txt.ovra.test"},
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"
                    "txt.ovra.test flags 4 type 16 TXT(-) submitted\n"},
        // A number belongs to the domain unless "/" follows it, or "," and
        // a later "/".
        GrammarCase{"numbers_in_domains",
                    {":1", "123.ovra.test", "1,a", "2,/host1.ovra.test", "1,aaaaaaaaa/host1.ovra.test"},
                    "123.ovra.test flags 0 type 1 A(-) submitted\n"
                    "1,a flags 0 type 1 A(-) submitted\n"
                    "host1.ovra.test flags 2 type 1 A(-) submitted\n"
                    "host1.ovra.test flags 1 type 1 A(-) submitted\n"},
        GrammarCase{"top_bits_not_shown", {":0x3010001", "host1.ovra.test"},
                    "host1.ovra.test flags 0 type 65537 A(addr) submitted\n"},
        GrammarCase{"generic_type", {":0x4ff00", "unknown.ovra.test"},
                    "unknown.ovra.test flags 0 type 327424 ?(unknown) submitted\n"},
        // A number too big for the library's 32-bit words has all bits set,
        // which it refuses; its low half would pass for type 1 or flags 4.
        GrammarCase{"numbers_beyond_32_bits",
                    {":1,0x100000001", "0x100000004/host1.ovra.test", "host1.ovra.test"},
                    "host1.ovra.test flags -1 type 1 not implemented\n"
                    "host1.ovra.test flags -1 type 16777215 not implemented\n"
                    "host1.ovra.test flags 0 type 1 A(-) submitted\n"
                    "host1.ovra.test flags 0 type 16777215 not implemented\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Grammar, NothingToWaitFor) {
  // A type the library does not implement is done at once; an empty list
  // submits nothing.  Either way the run ends at once with status 0.
  ProgramResult r = run_program(probe(), {"-8", silent, ":99999,0x1000000", "a.ovra.test", "b.ovra.test"});
  EXPECT_EQ(r.out,
            "a.ovra.test flags 0 type 99999 not implemented\n"
            "a.ovra.test flags 0 type 0 not implemented\n"
            "b.ovra.test flags 0 type 99999 not implemented\n"
            "b.ovra.test flags 0 type 0 not implemented\n");
  EXPECT_EQ(r.status, 0);

  r = run_program(probe(), {"-8", silent, ":0", "a.ovra.test"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  // Query flags outside what the library takes: not implemented either.
  r = run_program(probe(), {"-8", silent, ":1", "0x100000/a.ovra.test"});
  EXPECT_EQ(r.out, "a.ovra.test flags 1048576 type 1 not implemented\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Grammar, InitNumberSwitchesTheDefaults) {
  // By default the state has the debug flag, whose lines go to standard
  // output with an init string and to standard error without; the number
  // (decimal, octal or hexadecimal) switches it off.
  const std::string debug = "ovra debug: using nameserver 127.0.0.2\n";
  for (std::string first : {"-0", "-"}) {
    ProgramResult r = run_program(probe(), {first, nsd(), ":0", "h"});
    EXPECT_EQ(r.out, debug) << first;
  }
  for (std::string first : {"-8", "-010", "-0x8", "-0x8,ps"}) {
    ProgramResult r = run_program(probe(), {first, nsd(), ":0", "h"});
    EXPECT_EQ(r.out, "") << first;
  }
  ProgramResult r = run_program(probe(), {":0", "h"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ovra debug: "), std::string::npos) << r.err;
}

TEST(Grammar, FailingOutput) {
  // The write that fails is the program's own, or (debug on, with an init
  // string) one of the library's diagnostic lines, which go first; either
  // way the message names its error.
  struct {
    const char *redirect, *initflags, *err;
  } cases[] = {
      {">/dev/full", "-8", "write stdout: No space left on device\n"},
      {">/dev/full", "-0", "write stdout: No space left on device\n"},
      {">&-", "-0", "write stdout: Bad file descriptor\n"},
  };
  for (const auto &c : cases) {
    ProgramResult r = run_program(
        "/bin/sh", {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, probe(), c.initflags, nsd(),
                    "host1.ovra.test"});
    EXPECT_EQ(r.err, c.err) << c.redirect << " " << c.initflags;
    EXPECT_EQ(r.status, 3) << c.redirect << " " << c.initflags;
  }
}

// ---------------------------------------------------------------------------
// Answers from the bed's servers.

const std::string default_list_ovra_test =
    "ovra.test flags 0 type 1 A(-) submitted\n"
    "ovra.test flags 0 type 2 NS(raw) submitted\n"
    "ovra.test flags 0 type 5 CNAME(-) submitted\n"
    "ovra.test flags 0 type 6 SOA(raw) submitted\n"
    "ovra.test flags 0 type 12 PTR(raw) submitted\n"
    "ovra.test flags 0 type 13 HINFO(-) submitted\n"
    "ovra.test flags 0 type 15 MX(raw) submitted\n"
    "ovra.test flags 0 type 16 TXT(-) submitted\n"
    "ovra.test flags 0 type 17 RP(raw) submitted\n"
    "ovra.test flags 0 type 65537 A(addr) submitted\n"
    "ovra.test flags 0 type 65538 NS(+addr) submitted\n"
    "ovra.test flags 0 type 65548 PTR(checked) submitted\n"
    "ovra.test flags 0 type 65551 MX(+addr) submitted\n"
    "ovra.test flags 0 type 131078 SOA(822) submitted\n"
    "ovra.test flags 0 type 131089 RP(822) submitted\n"
    "ovra.test flags 0 type A(-): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type NS(raw): OK; nrrs=2; cname=$; owner=$; ttl=3600\n"
    " ns1.ovra.test\n"
    " ns2.ovra.test\n"
    "ovra.test flags 0 type CNAME(-): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type SOA(raw): OK; nrrs=1; cname=$; owner=$; ttl=3600\n"
    " ns1.ovra.test hostmaster.ovra.test 2024010101 7200 3600 1209600 300\n"
    "ovra.test flags 0 type PTR(raw): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type HINFO(-): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type MX(raw): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type TXT(-): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type RP(raw): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type A(addr): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type NS(+addr): OK; nrrs=2; cname=$; owner=$; ttl=300\n"
    " ns1.ovra.test ok 0 ok \"OK\" ( INET 127.0.0.2 )\n"
    " ns2.ovra.test ok 0 ok \"OK\" ( INET 192.0.2.53 INET6 2001:db8::53 )\n"
    "ovra.test flags 0 type PTR(checked): Domain invalid for particular DNS query type; nrrs=0; cname=$; "
    "owner=$; ttl=604800\n"
    "ovra.test flags 0 type MX(+addr): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
    "ovra.test flags 0 type SOA(822): OK; nrrs=1; cname=$; owner=$; ttl=3600\n"
    " ns1.ovra.test hostmaster@ovra.test 2024010101 7200 3600 1209600 300\n"
    "ovra.test flags 0 type RP(822): No such data; nrrs=0; cname=$; owner=$; ttl=300\n";

TEST(Answers, DefaultListInArrayOrder) {
  // With "s" the answers come in submission order, so the whole output is
  // fixed: from NSD, from Unbound, and from the resolver that the bed's
  // resolv.conf names (the file init).
  for (const std::string &ns : {nsd(), unbound()}) {
    ProgramResult r = run_program(probe(), {"-8,s", ns, "ovra.test"});
    expect_output(r.out, default_list_ovra_test);
    EXPECT_EQ(r.err, "") << ns;
    EXPECT_EQ(r.status, 0) << ns;
  }
  ProgramResult r = run_program(probe(), {"-8,s", "ovra.test"});
  expect_output(r.out, default_list_ovra_test);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Answers, DefaultListInCompletionOrder) {
  // Without "s" the same answers come as they complete; every one exactly
  // once, whether waited for by select or by poll.
  const std::string submitted =
      default_list_ovra_test.substr(0, default_list_ovra_test.find("ovra.test flags 0 type A(-):"));
  std::vector<std::string> want = answers(default_list_ovra_test);
  std::sort(want.begin(), want.end());
  for (std::string first : {"-8", "-8,p"}) {
    ProgramResult r = run_program(probe(), {first, unbound(), "ovra.test"});
    EXPECT_EQ(r.out.substr(0, submitted.size()), submitted);
    std::vector<std::string> got = answers(r.out);
    std::sort(got.begin(), got.end());
    std::ostringstream g, w;
    for (auto &b : got) g << b;
    for (auto &b : want) w << b;
    expect_output(g.str(), w.str());
    EXPECT_EQ(r.status, 0) << first;
  }
}

TEST(Answers, ExplicitListWithFailuresAndAliases) {
  // Records and none, NXDOMAIN, an alias followed and asked for itself, the
  // generic form, and a type the library does not implement.
  const std::string want =
      "host1.ovra.test flags 0 type 1 A(-) submitted\n"
      "host1.ovra.test flags 0 type 5 CNAME(-) submitted\n"
      "host1.ovra.test flags 0 type 262160 ?(unknown) submitted\n"
      "host1.ovra.test flags 0 type 99999 not implemented\n"
      "alias.ovra.test flags 0 type 1 A(-) submitted\n"
      "alias.ovra.test flags 0 type 5 CNAME(-) submitted\n"
      "alias.ovra.test flags 0 type 262160 ?(unknown) submitted\n"
      "alias.ovra.test flags 0 type 99999 not implemented\n"
      "nosuch.ovra.test flags 0 type 1 A(-) submitted\n"
      "nosuch.ovra.test flags 0 type 5 CNAME(-) submitted\n"
      "nosuch.ovra.test flags 0 type 262160 ?(unknown) submitted\n"
      "nosuch.ovra.test flags 0 type 99999 not implemented\n"
      "txt.ovra.test flags 4 type 1 A(-) submitted\n"
      "txt.ovra.test flags 4 type 5 CNAME(-) submitted\n"
      "txt.ovra.test flags 4 type 262160 ?(unknown) submitted\n"
      "txt.ovra.test flags 4 type 99999 not implemented\n"
      "host1.ovra.test flags 0 type A(-): OK; nrrs=1; cname=$; owner=$; ttl=3600\n"
      " 192.0.2.1\n"
      "host1.ovra.test flags 0 type CNAME(-): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
      "host1.ovra.test flags 0 type ?(unknown): No such data; nrrs=0; cname=$; owner=$; ttl=300\n"
      "alias.ovra.test flags 0 type A(-): OK; nrrs=1; cname=host1.ovra.test; owner=$; ttl=3600\n"
      " 192.0.2.1\n"
      "alias.ovra.test flags 0 type CNAME(-): OK; nrrs=1; cname=$; owner=$; ttl=3600\n"
      " host1.ovra.test\n"
      "alias.ovra.test flags 0 type ?(unknown): No such data; nrrs=0; cname=host1.ovra.test; owner=$; ttl=300\n"
      "nosuch.ovra.test flags 0 type A(-): No such domain; nrrs=0; cname=$; owner=$; ttl=300\n"
      "nosuch.ovra.test flags 0 type CNAME(-): No such domain; nrrs=0; cname=$; owner=$; ttl=300\n"
      "nosuch.ovra.test flags 0 type ?(unknown): No such domain; nrrs=0; cname=$; owner=$; ttl=300\n"
      "txt.ovra.test flags 4 type A(-) ownflags=a: nodata; nrrs=0; cname=$; owner=txt.ovra.test; ttl=300\n"
      "txt.ovra.test flags 4 type CNAME(-) ownflags=a: nodata; nrrs=0; cname=$; owner=txt.ovra.test; ttl=300\n"
      "txt.ovra.test flags 4 type ?(unknown) ownflags=a: ok; nrrs=2; cname=$; owner=txt.ovra.test; ttl=3600\n"
      " \\# 58 0b68656c 6c6f2077 6f726c64 00077175 6f746522 640a6261 636b5c73 6c617368 0a73656d 693b636f "
      "6c6f6e08 74616209 68657265 05686967 68 ff\n"
      " \\# 14 0d736563 6f6e6420 7265636f 72 64\n";
  for (const std::string &ns : {nsd(), unbound()}) {
    for (std::string first : {"-8,s", "-8,ps"}) {
      ProgramResult r = run_program(probe(), {first, ns, ":1,5,0x40010,99999", "host1.ovra.test",
                                              "alias.ovra.test", "nosuch.ovra.test", "0x4,a/txt.ovra.test"});
      expect_output(r.out, want);
      EXPECT_EQ(r.err, "") << ns << " " << first;
      EXPECT_EQ(r.status, 0) << ns << " " << first;
    }
  }
}

const std::string slow_and_fast =
    "match slow.test A\n"
    "  delay 600\n"
    "  answer @ 300 A 192.0.2.6\n"
    "match fast.test A\n"
    "  answer @ 300 A 192.0.2.7\n"
    "match * *\n"
    "  drop\n";

const std::string slow_answer =
    "slow.test flags 0 type A(-): OK; nrrs=1; cname=$; owner=$; ttl=300\n"
    " 192.0.2.6\n";
const std::string fast_answer =
    "fast.test flags 0 type A(-): OK; nrrs=1; cname=$; owner=$; ttl=300\n"
    " 192.0.2.7\n";

TEST(Answers, WaitingForTheDueQueryOrForAny) {
  // The slow answer is due first.  Waiting for it ("s") prints it first;
  // waiting for any prints the fast one first.  By select and by poll.
  Responder responder(slow_and_fast);
  const std::string submitted =
      "slow.test flags 0 type 1 A(-) submitted\n"
      "fast.test flags 0 type 1 A(-) submitted\n";
  struct {
    const char *flags;
    std::string answers;
  } cases[] = {
      {"-8,s", slow_answer + fast_answer},
      {"-8,ps", slow_answer + fast_answer},
      {"-8", fast_answer + slow_answer},
      {"-8,p", fast_answer + slow_answer},
  };
  for (const auto &c : cases) {
    ProgramResult r = run_program(probe(), {c.flags, "/nameserver 127.0.0.5", ":1", "slow.test", "fast.test"});
    expect_output(r.out, submitted + c.answers);
    EXPECT_EQ(r.status, 0) << c.flags;
  }
}

TEST(Answers, PollFlagWaitsByPoll) {
  // The record build's log shows the calls the wait makes.
  Responder responder(slow_and_fast);
  std::string log = env_or("OVRA_BED_DIR", "/tmp") + "/ovrprobe-record.log";
  for (bool poll : {true, false}) {
    ProgramResult r = run_program(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" 3>\"$PROBE_LOG\"", env_or("OVRPROBE_RECORD", "ovrprobe_record"),
         poll ? "-8,p" : "-8", "/nameserver 127.0.0.5", ":1", "slow.test", "fast.test"},
        "", {"OVRA_TEST_OUT_FD=3", "PROBE_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    bool polled = text.str().find("\n poll fds=") != std::string::npos;
    bool selected = text.str().find("\n select max=") != std::string::npos;
    EXPECT_EQ(polled, poll) << text.str();
    EXPECT_EQ(selected, !poll) << text.str();
    // The run ends through the harness exit: no exit line.
    EXPECT_EQ(text.str().find(" exit "), std::string::npos);
  }
}

TEST(Answers, TtlIsCountedOnTheLibrarysClock) {
  // With the monotonic clock (init flag 0x80) the expiry is on that clock.
  for (std::string first : {"-8", "-0x88"}) {
    ProgramResult r = run_program(probe(), {first, nsd(), ":1", "host1.ovra.test"});
    expect_output(r.out,
                  "host1.ovra.test flags 0 type 1 A(-) submitted\n"
                  "host1.ovra.test flags 0 type A(-): OK; nrrs=1; cname=$; owner=$; ttl=3600\n"
                  " 192.0.2.1\n");
    EXPECT_EQ(r.status, 0) << first;
  }
}

TEST(Answers, TtlIsExpiryLessTheClockAndMayBeNegative) {
  // The zero-TTL answer arrives at once but is printed only after the slow
  // one, 1.5 s later: by then it expired, and its TTL shows how long ago.
  Responder responder(
      "match slow.test A\n"
      "  delay 1500\n"
      "  answer @ 300 A 192.0.2.6\n"
      "match zero.test A\n"
      "  answer @ 0 A 192.0.2.8\n");
  ProgramResult r = run_program(probe(), {"-8,s", "/nameserver 127.0.0.5", ":1", "slow.test", "zero.test"});
  const std::string head = "zero.test flags 0 type A(-): OK; nrrs=1; cname=$; owner=$; ttl=";
  size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  size_t used;
  long ttl = std::stol(r.out.substr(at + head.size()), &used);
  EXPECT_EQ(r.out.substr(at + head.size() + used), "\n 192.0.2.8\n");
  EXPECT_LE(ttl, -1);
  EXPECT_GE(ttl, -3);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
