// test_config.cpp - configuration read from text and included files: directives, options, messages, first error.
#include "internal.h"
#include "failalloc.h"
#include "state_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace state_test;

namespace {

// The reader names supplied text by this source name in its messages. $T in expected lines expands
// to it, and file lines instead use the file's path.
const std::string T = "<supplied configuration text>";

// Scratch files that "include" lines name; $D in a case stands for the folder.
class ConfigFiles {
 public:
  ConfigFiles() {
    // mkdtemp rewrites the trailing XXXXXX in place, so templ holds the real folder name
    // afterwards.
    std::string templ = testing::TempDir() + "ovra-config-XXXXXX";
    char *made = mkdtemp(templ.data());
    EXPECT_NE(nullptr, made);
    dir_ = templ;
    write("ns3", "nameserver 127.0.0.3\n");
    write("comments", "; comment\n  # nameserver 127.0.0.1\n\n \tnameserver 127.0.0.9\t \n");
    write("nonl", "nameserver 127.0.0.6");
    // sizeof nul - 1 keeps the embedded NUL and everything after it, dropping only the terminator.
    // The file's first line therefore holds a NUL and the search line follows.
    const char nul[] = "nameserver 127.0.0.2\0junk\nsearch after.example\n";
    write("nul", std::string(nul, sizeof nul - 1));
    // 7 + 1984 + 7 gives a 1998-character line before its newline. The next file's second line is
    // "#" plus 1998 x's, which is 1999 characters.
    write("long1998", "options" + std::string(1984, ' ') + "ndots:4\n");
    write("long1999", "nameserver 127.0.0.2\n#" + std::string(1998, 'x') + "\nnext\n");
    // self includes itself, a and b include each other, and deep0 to deep10 form a chain. deep10
    // names deep11, which is never written.
    write("self", "include " + dir_ + "/self\nnameserver 127.0.0.5\n");
    write("a", "include " + dir_ + "/b\n");
    write("b", "include " + dir_ + "/a\nnameserver 127.0.0.8\n");
    for (int i = 0; i <= 10; i++)
      write("deep" + std::to_string(i), "include " + dir_ + "/deep" + std::to_string(i + 1) + "\n");
    // An include of this directory opens but cannot be read. That gives the EISDIR case.
    std::filesystem::create_directory(dir_ + "/dir");
  }
  // Removes the folder and every scratch file in it.
  ~ConfigFiles() { std::filesystem::remove_all(dir_); }

  // Puts the folder and the source name into a text of a case.
  std::string expand(std::string s) const {
    // Every occurrence is replaced, $D first and then $T.
    for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, dir_);
    for (size_t p; (p = s.find("$T")) != std::string::npos;) s.replace(p, 2, T);
    return s;
  }

 private:
  void write(const std::string &name, const std::string &content) {
    // Binary mode writes the bytes exactly, including the NUL.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string dir_;
};

// A state as creation leaves it, built by hand so that the reading of the
// configuration can be looked at whatever the init would decide.
struct ConfigState {
  // The record is zeroed and then given ndots 1 and reportunkcfg 1. These are the baseline every
  // case compares against, and ConfigCase::ndots defaults to 1 to match.
  ovra_state_record rec{};
  LogLines log;
  explicit ConfigState(int flags) {
    rec.initflags = flags;
    rec.logcallback = collect;
    rec.logdata = &log;
    rec.ndots = 1;
    rec.reportunkcfg = 1;
  }
  // Reading a search directive allocates the list, so it is freed here.
  ~ConfigState() { ovra__searchlist_release(&rec); }
};

struct ConfigCase {
  const char *what;
  std::string text;
  int flags = 0;
  int conferror = 0;
  std::vector<std::string> lines = {};
  std::vector<std::string> servers = {};
  std::vector<std::string> search = {};
  std::vector<std::string> sortlist = {};
  int ndots = 1;
  // Any negative value means the expected initflags equal the flags the case started with.
  int flags_after = -1;  // -1: as given
};

constexpr int DBG = ovra_iflag_debug;
// The shared tail of the ovra_af error message, appended to each entry it reports.
const char unkaf[] = "' (option must be `any', or list of `ipv4',`ipv6')";

// Line numbers count each ';' or newline-separated line of the text. A bad nameserver sets
// conferror to EINVAL but lets the good ones stand.
std::vector<ConfigCase> directive_cases() {
  // These cases fix several behaviours. A duplicate nameserver still logs its "using" line before
  // being ignored, and the sixth is dropped with a line of its own that carries no source. A
  // trailing carriage return stays in the word, and a conversion failure appends the system error
  // text. clearnameservers ignores any words after it. The last search or domain wins, and lookup
  // reports only its first problem.
  return {
      {.what = "comments, blank lines and white space",
       .text = "# comment\n\n  \t\n\t nameserver 127.0.0.2 \t\n",
       .servers = {"127.0.0.2"}},
      {.what = "both comment marks in a file",
       .text = "include $D/comments",
       .servers = {"127.0.0.9"}},
      {.what = "';' separates lines, numbered from 1",
       .text = "nameserver 127.0.0.2;nameserver bogus",
       .conferror = EINVAL,
       .lines = {"ovra: $T:2: invalid nameserver address `bogus'"},
       .servers = {"127.0.0.2"}},
      {.what = "two separators in a row give an empty line",
       .text = ";;\n;nameserver 127.0.0.2;\n;frob",
       .lines = {"ovra: $T:7: unknown configuration directive `frob'"},
       .servers = {"127.0.0.2"}},
      {.what = "debug lines of nameservers, a duplicate is not counted",
       .text = "nameserver 127.0.0.2\nnameserver 127.0.0.2\nnameserver ::1",
       .flags = DBG,
       .lines = {"ovra debug: using nameserver 127.0.0.2", "ovra debug: using nameserver 127.0.0.2",
                 "ovra debug: duplicate nameserver 127.0.0.2 ignored",
                 "ovra debug: using nameserver ::1"},
       .servers = {"127.0.0.2", "::1"}},
      {.what = "the sixth nameserver is reported",
       .text = "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\n"
               "nameserver 127.0.0.5\nnameserver 127.0.0.6\nnameserver 127.0.0.7",
       .lines = {"ovra: too many nameservers, ignoring 127.0.0.7"},
       .servers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}},
      {.what = "a nameserver that is no address",
       .text = "nameserver 127.0.0.256",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: invalid nameserver address `127.0.0.256'"}},
      {.what = "carriage return is part of the word",
       .text = "nameserver 127.0.0.2\r",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: invalid nameserver address `127.0.0.2\r'"}},
      {.what = "a nameserver the conversion cannot take",
       .text = "nameserver 2001:db8::1%eth0",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: failed to parse nameserver address `2001:db8::1%eth0': "
                 "Function not implemented"}},
      {.what = "clearnameservers starts again at the first entry",
       .text = "nameserver 127.0.0.2\nnameserver 127.0.0.3\nclearnameservers junk\n"
               "nameserver 127.0.0.4",
       .servers = {"127.0.0.4"}},
      {.what = "domain and search both replace the list with all their words",
       .text = "search a.example b.example\ndomain c.example d.example",
       .search = {"c.example", "d.example"}},
      {.what = "search without words empties the list",
       .text = "search a.example\nsearch",
       .search = {}},
      {.what = "directives are case-sensitive",
       .text = "Nameserver 127.0.0.2",
       .lines = {"ovra: $T:1: unknown configuration directive `Nameserver'"}},
      {.what = "lwserver is accepted and does nothing", .text = "lwserver 127.0.0.9"},
      {.what = "lookup of file alone",
       .text = "lookup file",
       .lines = {"ovra: $T:1: `lookup' specified, but not `bind'"}},
      {.what = "lookup of file and yp reports only yp",
       .text = "lookup file yp",
       .lines = {"ovra: $T:1: yp lookups not supported by ovra"}},
      {.what = "lookup with bind and an unknown database",
       .text = "lookup bind nis file",
       .lines = {"ovra: $T:1: unknown `lookup' database `nis'"}},
      {.what = "lookup without databases",
       .text = "lookup",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: `lookup' directive with no databases"}},
      {.what = "include without a name",
       .text = "include  ",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: `include' directive with no filename"}},
  };
}

// Every option is applied in order within a line and across lines. That is why a later ndots or
// ovra_checkc replaces an earlier one, and why a bad value does not stop the words after it, as
// the debug after "often" shows.
std::vector<ConfigCase> option_cases() {
  // Several cases here need spelling out. inet6 and edns0 add no flags, and ovra_af replaces
  // whatever families the init flags gave. An unknown af item keeps the items before it and drops
  // those after, so ipv4,ipv5,ipv6 leaves only ipv4. ovra_ignoreunkcfg silences only later unknown
  // words, so yp and the bad address are still reported. quiet suppresses the lines but still
  // records EINVAL, and under quiet with debug only the unknown directive line appears.
  return {
      {.what = "every known option",
       .text = "options debug ndots:3 ovra_checkc:entex ovra_af:ipv6 timeout:2 attempts:3 rotate "
               "no-check-names inet6 edns0",
       .ndots = 3,
       .flags_after = DBG | ovra_iflag_checkc_entex | ovra_iflag_want_ipv6},
      {.what = "options on several lines apply in order",
       .text = "options ndots:3\noptions ndots:0",
       .ndots = 0},
      {.what = "checkc freq then entex",
       .text = "options ovra_checkc:freq ovra_checkc:entex",
       .flags_after = ovra_iflag_checkc_entex},
      {.what = "checkc none clears both level bits",
       .text = "options ovra_checkc:freq ovra_checkc:none",
       .flags_after = 0},
      {.what = "checkc with a bad value shows only that word",
       .text = "options ovra_checkc:often debug",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: option ovra_checkc has bad value `often' (must be none, entex or freq"},
       .flags_after = DBG},
      {.what = "af list with an unknown item keeps the items before it",
       .text = "options ovra_af:ipv4,ipv5,ipv6",
       .lines = {"ovra: $T:1: option ovra_af has bad value or entry `ipv5" + std::string(unkaf)},
       .flags_after = ovra_iflag_want_ipv4},
      {.what = "af list replaces the init flags' families",
       .text = "options ovra_af:ipv6,ipv4",
       .flags = ovra_iflag_want_ipv4,
       .flags_after = ovra_iflag_want_ipv4 | ovra_iflag_want_ipv6},
      {.what = "af any clears the families",
       .text = "options ovra_af:any",
       .flags = ovra_iflag_want_ipv4 | ovra_iflag_want_ipv6,
       .flags_after = 0},
      {.what = "an empty af item is a bad entry",
       .text = "options ovra_af:ipv4,,ipv6 ovra_af:",
       .lines = {"ovra: $T:1: option ovra_af has bad value or entry `" + std::string(unkaf),
                 "ovra: $T:1: option ovra_af has bad value or entry `" + std::string(unkaf)},
       .flags_after = 0},
      {.what = "the system resolver's own tuning options are ignored silently",
       .text = "options edns0 trust-ad\noptions single-request single-request-reopen no-reload "
               "ip6-bytestring ip6-dotint no-ip6-dotint timeout:1 attempts:5 ndots:4",
       .ndots = 4},
      {.what = "unknown option",
       .text = "options frob ndots:2",
       .lines = {"ovra: $T:1: unknown option `frob'"},
       .ndots = 2},
      {.what = "options asking for what this resolver does not do are unknown",
       .text = "options use-vc no-aaaa\noptions no-tld-query trust-ad-x",
       .lines = {"ovra: $T:1: unknown option `use-vc'", "ovra: $T:1: unknown option `no-aaaa'",
                 "ovra: $T:2: unknown option `no-tld-query'",
                 "ovra: $T:2: unknown option `trust-ad-x'"}},
      {.what = "ignoreunkcfg silences later unknown words, lines and databases only",
       .text = "options frob ovra_ignoreunkcfg frob2\nfrobnicate\nlookup bind nis\n"
               "options ovra_af:x\nlookup yp\nnameserver bogus",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: unknown option `frob'", "ovra: $T:5: yp lookups not supported by ovra",
                 "ovra: $T:6: invalid nameserver address `bogus'"}},
      {.what = "quiet silences diagnostics and configuration errors, not their record",
       .text = "frob\nnameserver bogus",
       .flags = ovra_iflag_quiet,
       .conferror = EINVAL},
      {.what = "debug does not bring back configuration errors under quiet",
       .text = "nameserver bogus\nfrob",
       .flags = ovra_iflag_quiet | DBG,
       .conferror = EINVAL,
       .lines = {"ovra: $T:2: unknown configuration directive `frob'"}},
  };
}

// One scratch folder serves all cases, and each case gets a fresh state. Both the text and the
// expected lines are expanded, and every result field is compared.
void run_cases(const std::vector<ConfigCase> &cases) {
  ConfigFiles files;
  for (const ConfigCase &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigState st(c.flags);
    std::string text = files.expand(c.text);
    ovra__config_read_text(&st.rec, text.c_str());
    EXPECT_EQ(c.conferror, st.rec.conferror);
    std::vector<std::string> lines;
    for (const std::string &l : c.lines) lines.push_back(files.expand(l));
    EXPECT_EQ(lines, st.log.lines());
    EXPECT_EQ(c.servers, servers(&st.rec));
    EXPECT_EQ(c.search, searchlist(&st.rec));
    EXPECT_EQ(c.sortlist, sortlist(&st.rec));
    EXPECT_EQ(c.ndots, st.rec.ndots);
    EXPECT_EQ(c.flags_after < 0 ? c.flags : c.flags_after, st.rec.initflags);
  }
}

TEST(ConfigText, Directives) { run_cases(directive_cases()); }

TEST(ConfigText, Options) { run_cases(option_cases()); }

TEST(ConfigText, NdotsValues) {
  struct {
    const char *word;
    int ndots;  // -1: rejected
  } cases[] = {
      {"ndots:0", 0},          {"ndots:15", 15},  {"ndots:2147483647", 2147483647},
      {"ndots:2147483648", -1}, {"ndots:", -1},   {"ndots:-1", -1},
      {"ndots:+1", -1},         {"ndots:3x", -1}, {"ndots:99999999999999999999999", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    ConfigState st(0);
    // The trailing "frob" shows that reading goes on past the ndots word whether or not it was
    // accepted.
    std::string text = std::string("options ") + c.word + " frob";
    ovra__config_read_text(&st.rec, text.c_str());
    // Values from 0 up to 2147483647 are accepted. A sign, trailing characters, an empty value or
    // anything past that maximum is rejected, which leaves ndots at 1 and records EINVAL.
    if (c.ndots >= 0) {
      EXPECT_EQ(c.ndots, st.rec.ndots);
      EXPECT_EQ(0, st.rec.conferror);
      EXPECT_EQ(std::vector<std::string>{"ovra: " + T + ":1: unknown option `frob'"},
                st.log.lines());
    } else {
      EXPECT_EQ(1, st.rec.ndots);
      EXPECT_EQ(EINVAL, st.rec.conferror);
      EXPECT_EQ((std::vector<std::string>{
                    "ovra: " + T + ":1: option `" + c.word + "' malformed or has bad value",
                    "ovra: " + T + ":1: unknown option `frob'"}),
                st.log.lines());
    }
  }
}

std::vector<ConfigCase> sortlist_cases() {
  // This builds 17 entries: 16 in the loop and one more added later. Only the first 15 are kept,
  // and the message names the sixteenth and everything after it.
  std::string sixteen = "sortlist";
  std::vector<std::string> fifteen;
  for (int i = 0; i < 16; i++) {
    sixteen += " 10.0." + std::to_string(i) + ".0/24";
    if (i < 15) fifteen.push_back("10.0." + std::to_string(i) + ".0/255.255.255.0");
  }
  // A missing mask is implied by class: 10.x gets /8, 172.16 gets /16 and 192.168.1 gets /24. An
  // IPv6 address without a mask gets /64, and an empty mask after the slash means 0. Entries whose
  // host bits lie outside the mask are reported in the form the mask was given, such as dotted
  // mask, prefix length or implied length. A 200-character word is too long, while 199 characters
  // is read and found invalid.
  return {
      {.what = "every way of giving a mask",
       .text = "sortlist 10.0.0.0 172.16.0.0 192.168.1.0 10.1.2.0/24 10.2.0.0/255.255.0.0 0.0.0.0/ "
               "2001:db8:: 2001:db8:1::/48 2001:db8:2::/ffff:ffff:ffff::",
       .sortlist = {"10.0.0.0/255.0.0.0", "172.16.0.0/255.255.0.0", "192.168.1.0/255.255.255.0",
                    "10.1.2.0/255.255.255.0", "10.2.0.0/255.255.0.0", "0.0.0.0/0.0.0.0",
                    "2001:db8::/ffff:ffff:ffff:ffff::", "2001:db8:1::/ffff:ffff:ffff::",
                    "2001:db8:2::/ffff:ffff:ffff::"}},
      {.what = "a later sortlist replaces an earlier one",
       .text = "sortlist 10.0.0.0\nsortlist 172.16.0.0",
       .sortlist = {"172.16.0.0/255.255.0.0"}},
      {.what = "the sixteenth entry and those after it are ignored",
       .text = sixteen + " 10.0.16.0/24",
       .lines = {"ovra: too many sortlist entries, ignoring 10.0.15.0/24 onwards"},
       .sortlist = fifteen},
      {.what = "each bad entry is reported and skipped",
       .text = "sortlist 10.0.0.0 nonsense 224.0.0.0 240.1.0.0 10.0.0.0/255.x 10.0.0.0/::ff "
               "10.0.0.0/33 2001:db8::/129 10.0.0.0/99999999999999999999 fe80::%1/64 "
               "172.16.0.0/16",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: invalid address `nonsense' in sortlist",
                 "ovra: $T:1: network address `224.0.0.0' in sortlist is not in classed ranges, "
                 "must specify mask explicitly",
                 "ovra: $T:1: network address `240.1.0.0' in sortlist is not in classed ranges, "
                 "must specify mask explicitly",
                 "ovra: $T:1: invalid mask `255.x' in sortlist",
                 "ovra: $T:1: invalid mask `::ff' in sortlist",
                 "ovra: $T:1: mask length `33' invalid", "ovra: $T:1: mask length `129' invalid",
                 "ovra: $T:1: mask length `99999999999999999999' invalid",
                 "ovra: $T:1: invalid address `fe80::%1' in sortlist"},
       .sortlist = {"10.0.0.0/255.0.0.0", "172.16.0.0/255.255.0.0"}},
      {.what = "host bits outside the mask, reported by the kind of each entry",
       .text = "sortlist 10.0.0.0 10.1.0.0/24 10.1.2.3/255.255.255.0 10.1.2.3/16 10.1.2.3",
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: mask `255.255.255.0' in sortlist overlaps address `10.1.2.3'",
                 "ovra: $T:1: prefix length 16 in sortlist overlaps address `10.1.2.3'",
                 "ovra: $T:1: implied prefix length 8 in sortlist overlaps address `10.1.2.3'"},
       .sortlist = {"10.0.0.0/255.0.0.0", "10.1.0.0/255.255.255.0"}},
      {.what = "a word of 200 characters is too long, of 199 merely invalid",
       .text = "sortlist " + std::string(200, '1') + " " + std::string(199, '2'),
       .conferror = EINVAL,
       .lines = {"ovra: $T:1: sortlist entry `" + std::string(200, '1') + "' too long",
                 "ovra: $T:1: invalid address `" + std::string(199, '2') + "' in sortlist"}},
  };
}

TEST(ConfigText, Sortlist) { run_cases(sortlist_cases()); }

std::vector<ConfigCase> line_cases() {
  // The limits are these: a text line may be 1999 characters, and a file line only 1998, both
  // excluding the newline. An overlong or NUL-containing line is dropped whole with EINVAL, and
  // the next line keeps its own number.
  return {
      {.what = "a text line of 1999 characters is read",
       .text = "options" + std::string(1985, ' ') + "ndots:4",
       .ndots = 4},
      {.what = "a text line of 2000 characters is too long; the next line is read",
       .text = "options ndots:2;#" + std::string(1999, 'x') + "\nfrob",
       .conferror = EINVAL,
       .lines = {"ovra: $T:2: line too long, ignored",
                 "ovra: $T:3: unknown configuration directive `frob'"},
       .ndots = 2},
      {.what = "a file line of 1998 characters is read",
       .text = "include $D/long1998",
       .ndots = 4},
      {.what = "a file line of 1999 characters is too long; the next line keeps its number",
       .text = "include $D/long1999",
       .conferror = EINVAL,
       .lines = {"ovra: $D/long1999:2: line too long, ignored",
                 "ovra: $D/long1999:3: unknown configuration directive `next'"},
       .servers = {"127.0.0.2"}},
      {.what = "a file line with a nul is dropped whole",
       .text = "include $D/nul",
       .conferror = EINVAL,
       .lines = {"ovra: $D/nul:1: line contains nul, ignored"},
       .search = {"after.example"}},
      {.what = "a last line without newline is read",
       .text = "include $D/nonl",
       .servers = {"127.0.0.6"}},
  };
}

TEST(ConfigText, LineLimits) { run_cases(line_cases()); }

std::vector<ConfigCase> include_cases() {
  // An included file is read at the point of the include. A missing file only produces a debug
  // line, while one that cannot be opened records its errno, as ENOTDIR does for a path under a
  // regular file. That errno replaces an earlier EINVAL and is not replaced by a later one. Loops
  // are refused at the include that closes them, which lets the other lines of each file be read
  // once. In the chain, deep9's include of deep10 is the one refused.
  return {
      {.what = "an included file is read between the lines around the include",
       .text = "nameserver 127.0.0.2\ninclude $D/ns3\nnameserver 127.0.0.4",
       .servers = {"127.0.0.2", "127.0.0.3", "127.0.0.4"}},
      {.what = "a file included twice in a row is no loop",
       .text = "include $D/ns3\ninclude $D/ns3",
       .servers = {"127.0.0.3"}},
      {.what = "a missing file is only a debug line",
       .text = "include $D/missing\nnameserver 127.0.0.2",
       .flags = DBG,
       .lines = {"ovra debug: configuration file `$D/missing' does not exist",
                 "ovra debug: using nameserver 127.0.0.2"},
       .servers = {"127.0.0.2"}},
      {.what = "a missing file says nothing without debug", .text = "include $D/missing"},
      {.what = "a file that cannot be opened",
       .text = "include $D/ns3/x\nnameserver 127.0.0.2",
       .conferror = ENOTDIR,
       .lines = {"ovra: cannot open configuration file `$D/ns3/x': Not a directory"},
       .servers = {"127.0.0.2"}},
      {.what = "an unreadable file wins over an earlier malformed line",
       .text = "nameserver bogus\ninclude $D/ns3/x",
       .conferror = ENOTDIR,
       .lines = {"ovra: $T:1: invalid nameserver address `bogus'",
                 "ovra: cannot open configuration file `$D/ns3/x': Not a directory"}},
      {.what = "a later malformed line does not replace an unreadable file",
       .text = "include $D/ns3/x\nnameserver bogus",
       .conferror = ENOTDIR,
       .lines = {"ovra: cannot open configuration file `$D/ns3/x': Not a directory",
                 "ovra: $T:2: invalid nameserver address `bogus'"}},
      {.what = "a read error ends the file",
       .text = "include $D/dir\nnameserver 127.0.0.2",
       .conferror = EISDIR,
       .lines = {"ovra: $D/dir:1: read error: Is a directory"},
       .servers = {"127.0.0.2"}},
      {.what = "a file that includes itself is read once",
       .text = "include $D/self",
       .conferror = EINVAL,
       .lines = {"ovra: $D/self:1: `include' of `$D/self' loops back to a file already being read"},
       .servers = {"127.0.0.5"}},
      {.what = "a loop through two files",
       .text = "include $D/a",
       .conferror = EINVAL,
       .lines = {"ovra: $D/b:1: `include' of `$D/a' loops back to a file already being read"},
       .servers = {"127.0.0.8"}},
      {.what = "nesting is bounded",
       .text = "include $D/deep0",
       .conferror = EINVAL,
       .lines = {"ovra: $D/deep9:1: `include' nested more than 10 deep, `$D/deep10' not read"}},
  };
}

TEST(ConfigText, Include) { run_cases(include_cases()); }

TEST(ConfigText, NoTextAndEmptyText) {
  // A null text, an empty text, and texts of only separators all leave no servers, no error and no
  // log, even with debug on.
  for (const char *text : {(const char *)nullptr, "", ";", "\n\n"}) {
    ConfigState st(DBG);
    ovra__config_read_text(&st.rec, text);
    EXPECT_EQ(0, st.rec.nservers);
    EXPECT_EQ(0, st.rec.conferror);
    EXPECT_EQ("", st.log.text);
  }
}

// The configuration error reporter: the line number decides the form; no
// callback or quiet only silence it.
TEST(ConfigError, FormsAndRecord) {
  {
    ConfigState st(0);
    // A line number is shown as "src:7:". A negative number drops it, giving "VAR: worse". Either
    // form records EINVAL.
    ovra__config_error(&st.rec, "src", 7, "bad %s", "thing");
    ovra__config_error(&st.rec, "VAR", -1, "worse");
    EXPECT_EQ("ovra: src:7: bad thing\novra: VAR: worse\n", st.log.text);
    EXPECT_EQ(EINVAL, st.rec.conferror);
  }
  {
    ConfigState st(0);
    // With no log callback the call is silent. It also leaves an earlier ENOMEM in place instead
    // of EINVAL.
    st.rec.logcallback = nullptr;
    st.rec.conferror = ENOMEM;
    ovra__config_error(&st.rec, "src", 1, "bad");
    EXPECT_EQ(ENOMEM, st.rec.conferror);
  }
}

// A server is its address, port and scope; only the first five count.
TEST(AddServer, DuplicatesAndLimit) {
  ConfigState st(DBG);
  // The same address on another port, and the same IPv6 address with another scope, are both
  // distinct servers. Repeating %1 with port 53 is the only duplicate, so ::2 arrives as the sixth
  // and is refused.
  for (auto [text, port] : {std::pair{"127.0.0.2", 53}, {"127.0.0.2", 5353}, {"2001:db8::1%1", 53},
                            {"2001:db8::1%2", 53}, {"2001:db8::1%1", 53}, {"::1", 53}, {"::2", 53}}) {
    ovra_sockaddr sa;
    socklen_t len = sizeof sa;
    // len goes in as the buffer size and comes back as the address length, which is passed on to
    // addserver.
    ASSERT_EQ(0, ovra_text2addr(text, (uint16_t)port, 0, &sa.sa, &len));
    ovra__addserver(&st.rec, &sa.sa, (int)len);
  }
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.2 port 5353", "2001:db8::1%1",
                                      "2001:db8::1%2", "::1"}),
            servers(&st.rec));
  EXPECT_EQ((std::vector<std::string>{"ovra debug: duplicate nameserver 2001:db8::1%1 ignored",
                                      "ovra: too many nameservers, ignoring ::2"}),
            st.log.lines());
}

// No memory for a new search list: the old one stays and the errno is
// recorded, in place of an earlier EINVAL too.
TEST(SearchList, OutOfMemoryKeepsTheOldList) {
  // n chooses which allocation of the new search list fails: the first or the second.
  for (long n : {0, 1}) {
    SCOPED_TRACE(n);
    ConfigState st(0);
    ovra__config_read_text(&st.rec, "nameserver bogus;search a.example");
    EXPECT_EQ(EINVAL, st.rec.conferror);
    failalloc::fail_at(n);
    ovra__config_read_text(&st.rec, "search b.example c.example");
    // Failing allocations are switched off before the checks run.
    failalloc::off();
    // ENOMEM replaces the EINVAL left by the bad nameserver, and the old one-word list is kept
    // whole.
    EXPECT_EQ(ENOMEM, st.rec.conferror);
    EXPECT_EQ(std::vector<std::string>{"a.example"}, searchlist(&st.rec));
  }
}

}  // namespace
