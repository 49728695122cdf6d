// test_ovrnamer.cpp - ovrnamer from the outside: the rewritten log in every
// way of running it, its failures and their statuses, and reading ahead
// against a slow server.
//
// Runs inside the test bed (a private network namespace, whose resolv.conf
// names Unbound on 127.0.0.3); OVRNAMER names the program.
#include "../bed/responder.h"
#include "../ovrquery/run_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ovrnamer() {
  const char *p = getenv("OVRNAMER");
  return p ? p : "ovrnamer";
}

std::string scratch(const std::string &name) {
  const char *dir = getenv("OVRA_BED_DIR");
  return std::string(dir ? dir : "/tmp") + "/ovrnamer-" + name;
}

const std::string unbound = "nameserver 127.0.0.3";

const std::string usage =
    "usage: ovrnamer [<options>] [<logfile>]\n"
    "       ovrnamer --version|--help\n"
    "options: -c <concurrency>  set max number of outstanding queries\n"
    "         -p                use poll(2) instead of select(2)\n"
    "         -d                turn on debugging\n"
    "         -C <config>       use instead of contents of resolv.conf\n";

// A log of every kind of line, and what it becomes with the bed's reverse
// zone (tests/bed/README.md): forward-confirmed names replace the address;
// unconfirmed names, a vanished target, a missing PTR and lines without an
// address stay as they are.
struct Log {
  std::string in, out;
  void line(const std::string &i, const std::string &o) {
    in += i;
    out += o;
  }
  void same(const std::string &l) { line(l, l); }
};

Log mixed_log() {
  Log l;
  l.line("192.0.2.1 - - [14/Dec/2025:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512\n",
         "host1.ovra.test - - [14/Dec/2025:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512\n");
  l.same("192.0.2.32 - - unconfirmed: its name has only 192.0.2.31\n");
  l.same("192.0.2.50 - - two PTRs, neither confirmed\n");
  l.same("192.0.2.40 - - the PTR's target does not exist\n");
  l.same("192.0.2.99 - - no PTR\n");
  l.line("192.0.2.10 multi\n", "multi.ovra.test multi\n");
  l.same("from 192.0.2.7:80 to x\n");
  l.same("no address on this line\n");
  l.same("1234.5.6.7 four digits\n");
  l.same("id 000192.0.2.1 a longer number ends in an address\n");
  l.same("1.2.3.4.5 a fifth group\n");
  l.same("\n");
  l.line("x 192.0.2.70 y 192.0.2.1 only the first, through an alias\n",
         "x host70.ovra.test y 192.0.2.1 only the first, through an alias\n");
  l.line("192.0.2.20\tdual\r\n", "dual.ovra.test\tdual\r\n");
  // A NUL byte is data like any other: nothing after it is lost.
  l.line(std::string("192.0.2.1 a\0b 192.0.2.20\n", 25), std::string("host1.ovra.test a\0b 192.0.2.20\n", 31));
  l.same(std::string("\0\n", 2));
  // 1500 characters arrive as 1023 and 477: the address at the end of the
  // first piece has no whitespace after it, the one in the second has.
  std::string first = std::string(1023 - 9, 'a') + "192.0.2.1";
  std::string second = " 192.0.2.1 " + std::string(477 - 12, 'b') + "\n";
  l.line(first + second, first + " host1.ovra.test " + std::string(477 - 12, 'b') + "\n");
  l.same("last line without newline 192.0.2.1");
  return l;
}

ProgramResult namer(std::vector<std::string> args, const std::string &input = "") {
  return run_program(ovrnamer(), args, input);
}

TEST(Rewrite, SameOutputInEveryWayOfRunning) {
  const Log log = mixed_log();
  std::string file = scratch("access.log");
  std::ofstream(file, std::ios::binary) << log.in;

  struct Variant {
    std::vector<std::string> args;
    bool from_file;
  };
  const std::vector<Variant> variants = {
      {{"-C", unbound}, false},
      {{"-C", unbound, "-c", "1"}, false},
      {{"-C", unbound, "-c", "3"}, false},
      {{"-C", unbound, "-p"}, false},
      {{"-C", unbound, "-c", "2", "-p"}, false},
      {{"-C", unbound, "-c", "64000"}, false},
      {{"-C", unbound, file}, true},
      {{file, "-c", "4"}, true},  // the bed's resolv.conf; options after the file
      {{"--checkc-freq", "-C", unbound, "-c", "5"}, false},
  };
  for (const auto &v : variants) {
    std::string what;
    for (const auto &a : v.args) what += " " + a;
    ProgramResult r = namer(v.args, v.from_file ? "" : log.in);
    EXPECT_EQ(r.out, log.out) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;
  }
}

TEST(Rewrite, EmptyInputGivesNothing) {
  ProgramResult r = namer({"-C", unbound});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Rewrite, DebugReportsEachLine) {
  ProgramResult r = namer({"-C", unbound, "-d", "-c", "1"}, "192.0.2.1 a\nnone\n");
  EXPECT_EQ(r.out, "host1.ovra.test a\nnone\n");
  EXPECT_EQ(r.status, 0);
  // Without a newline each message of ours is one line; the library's debug
  // lines come in between.
  std::vector<std::string> ours;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("ovrnamer: ", 0) == 0) ours.push_back(l);
  EXPECT_EQ(ours, (std::vector<std::string>{"ovrnamer: submitting 192.0.2.1 -> 1.2.0.192.in-addr.arpa.",
                                            "ovrnamer: 1 in queue; checking 192.0.2.1",
                                            "ovrnamer: submitting  -> invalid.",
                                            "ovrnamer: 1 in queue; checking "}));
  EXPECT_NE(r.err.find("ovra debug: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Failures: message, output and status.

struct FailCase {
  const char *name;
  std::vector<std::string> args;
  std::string out, err;  // "PROG" in err stands for the program's path
  int status;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failures, ReportAndStatus) {
  const FailCase &c = GetParam();
  std::string err = c.err;
  for (size_t at; (at = err.find("PROG")) != std::string::npos;) err.replace(at, 4, ovrnamer());
  ProgramResult r = namer(c.args, "192.0.2.1 x\n");
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, c.status);
}

const std::string version_first = "ovrnamer " OVRA_VERSION_TEXT " (ovra resolver library)\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Failures,
    ::testing::Values(
        FailCase{"no_such_file", {"-C", unbound, "/nonexistent/access.log"}, "",
                 "ovrnamer: couldn't open input: No such file or directory (2)\n", 1},
        FailCase{"input_cannot_be_read", {"-C", unbound, "/"}, "", "ovrnamer: fgets: Is a directory (21)\n", 1},
        FailCase{"concurrency_0", {"-c", "0"}, "", "PROG: unfeasible concurrency 0\n", 1},
        FailCase{"concurrency_64001", {"-c", "64001"}, "", "PROG: unfeasible concurrency 64001\n", 1},
        FailCase{"concurrency_not_a_number", {"-c", "many"}, "", "PROG: unfeasible concurrency 0\n", 1},
        // Numbers beyond int do not wrap round into the range.
        FailCase{"concurrency_beyond_int", {"-c", "4294967297"}, "", "PROG: unfeasible concurrency 2147483647\n", 1},
        FailCase{"concurrency_below_int", {"-c", "-99999999999999999999"}, "",
                 "PROG: unfeasible concurrency -2147483648\n", 1},
        FailCase{"concurrency_missing", {"-c"}, usage, "PROG: option requires an argument -- 'c'\n", 1},
        FailCase{"unknown_option", {"-x"}, usage, "PROG: invalid option -- 'x'\n", 1},
        FailCase{"two_files", {"a.log", "b.log"}, usage, "", 1},
        FailCase{"unknown_long_option", {"--foo", "-d"}, usage, "", 1},
        FailCase{"double_dash_alone", {"--"}, usage, "", 1},
        FailCase{"help_not_first", {"-d", "--help"}, usage, "PROG: invalid option -- '-'\n", 1},
        FailCase{"help", {"--help", "-x"}, usage, "", 0},
        FailCase{"help_after_checkc", {"--checkc-freq", "--help"}, usage, "", 0},
        FailCase{"bad_configuration", {"-C", "nameserver bogus"}, "",
                 "ovra_text2addr: invalid: inet_aton rejected: `bogus'\n"
                 "ovra: <supplied configuration text>:1: invalid nameserver address `bogus'\n"
                 "ovrnamer: ovra_init: Invalid argument (22)\n",
                 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Failures, Version) {
  ProgramResult r = namer({"--version"});
  EXPECT_EQ(r.out.rfind(version_first + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("There is NO warranty"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

// Standard output that cannot be written: the texts of --help and
// --version, a small output (the error shows when the stream is closed) and
// one larger than the stream's buffer.
TEST(Failures, OutputThatCannotBeWritten) {
  auto to_full = [](const std::string &args, const std::string &input) {
    return run_program("/bin/sh", {"-c", "exec \"$0\" " + args + " >/dev/full", ovrnamer()}, input);
  };
  for (const char *info : {"--help", "--version"}) {
    ProgramResult r = to_full(info, "");
    EXPECT_EQ(r.err, "stdout: No space left on device\n") << info;
    EXPECT_EQ(r.status, 1) << info;
  }
  ProgramResult r = to_full("-C 'nameserver 127.0.0.3'", "192.0.2.1 x\n");
  EXPECT_EQ(r.err, "ovrnamer: fclose output: No space left on device (28)\n");
  EXPECT_EQ(r.status, 1);
  std::string big;
  for (int i = 0; i < 2000; i++) big += "no address, line " + std::string(40, 'x') + "\n";
  r = to_full("-C 'nameserver 127.0.0.3'", big);
  EXPECT_EQ(r.err, "ovrnamer: write output: No space left on device (28)\n");
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Reading ahead against a slow server.

// Eight lines whose PTR answers come later the earlier the line (the first
// after 310 ms, the last after 100 ms), so lookups finish in the reverse of
// the input order; the forward lookups are answered at once.  Every name is
// confirmed but the fifth, whose forward address differs.
constexpr int slow_lines = 8;

std::string slow_script() {
  std::string s;
  for (int i = 1; i <= slow_lines; i++) {
    std::string n = std::to_string(i);
    s += "match " + n + ".0.51.198.in-addr.arpa PTR\n  delay " + std::to_string(100 + 30 * (slow_lines - i)) +
         "\n  answer @ 300 PTR host" + n + ".test.\n";
    s += "match host" + n + ".test A\n  answer @ 300 A 198.51.0." + (i == 5 ? "55" : n) + "\n";
  }
  return s;
}

// The type of every query the responder has had, in order ("PTR", "A").
std::vector<std::string> query_types(const Responder &responder) {
  std::vector<std::string> types;
  std::istringstream in(responder.log());
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string verb, transport, source, id, name, type;
    if (w >> verb >> transport >> source >> id >> name >> type && verb == "query") types.push_back(type);
  }
  return types;
}

Log slow_log() {
  Log l;
  for (int i = 1; i <= slow_lines; i++) {
    std::string n = std::to_string(i);
    if (i == 5)
      l.same("198.51.0.5 line 5\n");
    else
      l.line("198.51.0." + n + " line " + n + "\n", "host" + n + ".test line " + n + "\n");
  }
  return l;
}

TEST(ReadAhead, ManyLookupsInFlightOutputInInputOrder) {
  const Log log = slow_log();
  struct Run {
    std::vector<std::string> args;
    int ptrs_before_first_forward;  // lines read before the oldest can finish
  };
  for (const Run &run : {Run{{}, slow_lines}, Run{{"-p"}, slow_lines}, Run{{"-c", "3"}, 3},
                         Run{{"-c", "3", "-p"}, 3}, Run{{"-c", "1"}, 1}}) {
    std::string what;
    for (const auto &a : run.args) what += " " + a;
    Responder responder(slow_script());
    std::vector<std::string> args{"-C", "nameserver 127.0.0.5"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    ProgramResult r = namer(args, log.in);
    EXPECT_EQ(r.out, log.out) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;

    std::vector<std::string> types = query_types(responder);
    ASSERT_EQ(types.size(), 2u * slow_lines) << what;
    size_t first_forward = 0;
    while (first_forward < types.size() && types[first_forward] == "PTR") first_forward++;
    EXPECT_EQ(first_forward, (size_t)run.ptrs_before_first_forward) << what;
    if (run.ptrs_before_first_forward == 1) {
      // One line at a time: each lookup ends before the next line is read.
      for (size_t i = 0; i < types.size(); i++) EXPECT_EQ(types[i], i % 2 ? "A" : "PTR") << what << " query " << i;
    }
  }
}

}  // namespace
