// test_config_files.cpp - the file road of the inits: configuration files and environment variables in their order.
//
// Runs only under tests/state/private_etc, which gives it a private /etc.
#include "internal.h"
#include "failalloc.h"
#include "state_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace state_test;

namespace {

// This program rewrites files in /etc; it must never do so to the machine's own.
bool etc_is_private() {
  // True only when OVRA_PRIVATE_ETC is set, both stat calls succeed, and / and /etc sit on
  // different devices, that is, when /etc is mounted separately from the root file system.
  struct stat root, etc;
  return getenv("OVRA_PRIVATE_ETC") && !stat("/", &root) && !stat("/etc", &etc) &&
         root.st_dev != etc.st_dev;
}

// These are all eight variables the init reads. SetUp unsets each one, so nothing from the
// surrounding environment reaches a test.
const char *const variables[] = {"RES_OPTIONS",   "OVRA_RES_OPTIONS",   "RES_CONF",
                                 "OVRA_RES_CONF", "RES_CONF_TEXT",      "OVRA_RES_CONF_TEXT",
                                 "LOCALDOMAIN",   "OVRA_LOCALDOMAIN"};

// Reads the whole file as bytes. Only SetUp and NoUdpProtocol use it, to save and edit
// /etc/protocols.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &content) {
  // The temporary stream truncates the file, writes it, and closes at the end of the statement, so
  // the content is on disk before the next init reads it.
  std::ofstream(path, std::ios::binary) << content;
}

class FileRoad : public testing::Test {
 protected:
  void SetUp() override {
    // Stops before any file in /etc is touched when /etc is not a private mount.
    ASSERT_TRUE(etc_is_private()) << "run this under tests/state/private_etc";
    // Being static, this is captured once, at the first SetUp. Every later SetUp writes it back,
    // which undoes the udp-less copy left by NoUdpProtocol.
    static const std::string protocols = read_file("/etc/protocols");
    write_file("/etc/protocols", protocols);
    // Removes a folder or a symbolic link left by ConfigurationFileItselfUnreadable, then leaves
    // an empty resolv.conf so a test that writes none starts with no directives.
    std::filesystem::remove("/etc/resolv.conf");
    std::filesystem::remove_all("/etc/resolv-ovra.conf");
    write_file("/etc/resolv.conf", "");
    for (const char *v : variables) unsetenv(v);
    std::string templ = testing::TempDir() + "ovra-files-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of templ is
    // passed.
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    dir = templ;
  }
  void TearDown() override {
    // dir stays empty when SetUp stopped before mkdtemp, so nothing is removed then.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The file road through the callback init, which lets the lines be seen.
  int init(int flags) {
    // Resetting ads lets failure cases check that it stays null. Clearing the log makes lines()
    // show only this init's messages.
    ads = nullptr;
    log.text.clear();
    return ovra_init_callback(&ads, flags, nullptr, collect, &log);
  }
  void shutdown() {
    // The guard covers inits that failed and left ads null.
    if (ads) ovra_shutdown(ads);
    ads = nullptr;
  }

  std::string dir;
  ovra_state ads = nullptr;
  LogLines log;
};

TEST_F(FileRoad, SourcesInTheirOrder) {
  write_file("/etc/resolv.conf", "nameserver 127.0.0.11\noptions ndots:5\nsearch file.example\n");
  write_file("/etc/resolv-ovra.conf", "nameserver 127.0.0.12\n");
  write_file(dir + "/conf", "nameserver 127.0.0.13\n");
  write_file(dir + "/ovraconf", "nameserver 127.0.0.14\n");
  setenv("RES_OPTIONS", "ndots:3", 1);
  setenv("RES_CONF", (dir + "/conf").c_str(), 1);
  setenv("OVRA_RES_CONF", (dir + "/ovraconf").c_str(), 1);
  setenv("RES_CONF_TEXT", "nameserver 127.0.0.15", 1);
  setenv("OVRA_RES_CONF_TEXT", "nameserver 127.0.0.16;search text.example", 1);
  setenv("LOCALDOMAIN", "local.example other.example", 1);

  // With the debug flag, each source is reported as it is read. The log gives the order: option
  // variables, /etc/resolv.conf, /etc/resolv-ovra.conf, the RES_CONF and OVRA_RES_CONF files, the
  // two texts, then LOCALDOMAIN and OVRA_LOCALDOMAIN.
  ASSERT_EQ(0, init(ovra_iflag_debug));
  EXPECT_EQ((std::vector<std::string>{
                "ovra debug: environment variable RES_OPTIONS set to `ndots:3'",
                "ovra debug: environment variable OVRA_RES_OPTIONS not set",
                "ovra debug: using nameserver 127.0.0.11",
                "ovra debug: using nameserver 127.0.0.12",
                "ovra debug: environment variable RES_CONF set to `" + dir + "/conf'",
                "ovra debug: using nameserver 127.0.0.13",
                "ovra debug: environment variable OVRA_RES_CONF set to `" + dir + "/ovraconf'",
                "ovra debug: using nameserver 127.0.0.14",
                "ovra debug: environment variable RES_CONF_TEXT set to `nameserver 127.0.0.15'",
                "ovra debug: using nameserver 127.0.0.15",
                "ovra debug: environment variable OVRA_RES_CONF_TEXT set to "
                "`nameserver 127.0.0.16;search text.example'",
                "ovra debug: using nameserver 127.0.0.16",
                "ovra: too many nameservers, ignoring 127.0.0.16",
                "ovra debug: environment variable LOCALDOMAIN set to `local.example other.example'",
                "ovra debug: environment variable OVRA_LOCALDOMAIN not set",
            }),
            log.lines());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                                      "127.0.0.15"}),
            servers(ads));
  EXPECT_EQ(3, ads->ndots);  // the variable again after the file's ndots:5
  // LOCALDOMAIN replaces both "search file.example" from the file and "search text.example" from
  // OVRA_RES_CONF_TEXT.
  EXPECT_EQ((std::vector<std::string>{"local.example", "other.example"}), searchlist(ads));
  shutdown();
}

TEST_F(FileRoad, OptionVariablesApplyBeforeAndAfterTheFiles) {
  write_file("/etc/resolv.conf", "options ndots:5\nnameserver 127.0.0.2\n");
  // ndots is applied in the order 3, 4, then the file's 5, then 3 and 4 again after the files, so
  // 4 is the final value. The "debug" option turns on logging only after the option variables have
  // been reported, so their lines are absent.
  setenv("RES_OPTIONS", "ndots:3 debug", 1);
  setenv("OVRA_RES_OPTIONS", "ndots:4", 1);
  ASSERT_EQ(0, init(0));
  EXPECT_EQ(4, ads->ndots);
  // "debug" took effect before the files were read.
  EXPECT_EQ((std::vector<std::string>{
                "ovra debug: using nameserver 127.0.0.2",
                "ovra debug: environment variable RES_CONF not set",
                "ovra debug: environment variable OVRA_RES_CONF not set",
                "ovra debug: environment variable RES_CONF_TEXT not set",
                "ovra debug: environment variable OVRA_RES_CONF_TEXT not set",
                "ovra debug: environment variable LOCALDOMAIN not set",
                "ovra debug: environment variable OVRA_LOCALDOMAIN not set",
            }),
            log.lines());
  shutdown();
}

TEST_F(FileRoad, IgnoreEnvSkipsOnlyFilesAndTexts) {
  write_file("/etc/resolv.conf", "nameserver 127.0.0.2\n");
  write_file(dir + "/conf", "nameserver 127.0.0.13\n");
  setenv("RES_CONF", (dir + "/conf").c_str(), 1);
  setenv("OVRA_RES_CONF", (dir + "/conf").c_str(), 1);
  setenv("RES_CONF_TEXT", "nameserver 127.0.0.15", 1);
  setenv("OVRA_RES_CONF_TEXT", "nameserver 127.0.0.16", 1);
  setenv("RES_OPTIONS", "ndots:2", 1);
  setenv("OVRA_LOCALDOMAIN", "l.example", 1);
  ASSERT_EQ(0, init(ovra_iflag_ignore_env | ovra_iflag_debug));
  EXPECT_EQ((std::vector<std::string>{
                "ovra debug: environment variable RES_OPTIONS set to `ndots:2'",
                "ovra debug: environment variable OVRA_RES_OPTIONS not set",
                "ovra debug: using nameserver 127.0.0.2",
                "ovra debug: not checking environment variable `RES_CONF'",
                "ovra debug: not checking environment variable `OVRA_RES_CONF'",
                "ovra debug: not checking environment variable `RES_CONF_TEXT'",
                "ovra debug: not checking environment variable `OVRA_RES_CONF_TEXT'",
                "ovra debug: environment variable LOCALDOMAIN not set",
                "ovra debug: environment variable OVRA_LOCALDOMAIN set to `l.example'",
            }),
            log.lines());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2"}, servers(ads));
  EXPECT_EQ(2, ads->ndots);
  EXPECT_EQ(std::vector<std::string>{"l.example"}, searchlist(ads));
  shutdown();
}

TEST_F(FileRoad, SearchListVariables) {
  write_file("/etc/resolv.conf", "search a.example b.example\n");
  struct {
    const char *localdomain, *ovra_localdomain;
    std::vector<std::string> search;
  } cases[] = {
      {nullptr, nullptr, {"a.example", "b.example"}},
      {"", nullptr, {}},
      {" \t", nullptr, {}},
      {"c.example", nullptr, {"c.example"}},
      {"c.example", "d.example e.example", {"d.example", "e.example"}},
      {nullptr, "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.localdomain ? c.localdomain : "(unset)") << " / "
                                    << (c.ovra_localdomain ? c.ovra_localdomain : "(unset)"));
    // Each case starts from both variables unset, so the previous case leaves nothing behind.
    for (const char *v : {"LOCALDOMAIN", "OVRA_LOCALDOMAIN"}) unsetenv(v);
    if (c.localdomain) setenv("LOCALDOMAIN", c.localdomain, 1);
    if (c.ovra_localdomain) setenv("OVRA_LOCALDOMAIN", c.ovra_localdomain, 1);
    ASSERT_EQ(0, init(0));
    EXPECT_EQ(c.search, searchlist(ads));
    shutdown();
  }
}

// On the file road a malformed line is reported and passed over; a file
// that cannot be read fails the init, also after such a line.
TEST_F(FileRoad, WhichErrorsFailTheInit) {
  // A folder can be opened but not read, which gives the EISDIR read-error case below.
  std::filesystem::create_directory(dir + "/folder");
  struct {
    const char *what;
    std::string conf;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"malformed line", "nameserver bogus\nnameserver 127.0.0.2\n", 0,
       {"ovra: /etc/resolv.conf:1: invalid nameserver address `bogus'"}},
      {"include of a missing file", "include " + dir + "/missing\n", 0, {}},
      {"include of a file that cannot be opened", "include /dev/null/x\n", ENOTDIR,
       {"ovra: cannot open configuration file `/dev/null/x': Not a directory"}},
      {"unopenable include after a malformed line", "nameserver bogus\ninclude /dev/null/x\n",
       ENOTDIR,
       {"ovra: /etc/resolv.conf:1: invalid nameserver address `bogus'",
        "ovra: cannot open configuration file `/dev/null/x': Not a directory"}},
      {"read error", "search x.example\ninclude " + dir + "/folder\n", EISDIR,
       {"ovra: " + dir + "/folder:1: read error: Is a directory"}},
      {"self-include", "include /etc/resolv.conf\n", 0,
       {"ovra: /etc/resolv.conf:1: `include' of `/etc/resolv.conf' loops back to a file already "
        "being read"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file("/etc/resolv.conf", c.conf);
    EXPECT_EQ(c.result, init(0));
    EXPECT_EQ(c.lines, log.lines());
    // Every failing init must leave ads null, so only successful ones are shut down.
    if (c.result)
      EXPECT_EQ(nullptr, ads);
    else
      shutdown();
  }
}

TEST_F(FileRoad, ConfigurationFileItselfUnreadable) {
  struct {
    const char *what;
    void (*make)();
    int result;
    const char *line;
  } cases[] = {
      {"a folder",
       [] {
         // The previous content is removed first, because create_directory fails when a regular
         // file already stands at that path.
         std::filesystem::remove("/etc/resolv.conf");
         std::filesystem::create_directory("/etc/resolv.conf");
       },
       EISDIR, "ovra: /etc/resolv.conf:1: read error: Is a directory"},
      {"a symbolic link loop",
       [] {
         // remove_all is used because the previous case left a folder here. The link points to
         // itself, so opening it fails with ELOOP.
         std::filesystem::remove_all("/etc/resolv.conf");
         std::filesystem::create_symlink("/etc/resolv.conf", "/etc/resolv.conf");
       },
       ELOOP,
       "ovra: cannot open configuration file `/etc/resolv.conf': Too many levels of symbolic "
       "links"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(c.result, init(0));
    EXPECT_EQ(std::vector<std::string>{c.line}, log.lines());
    EXPECT_EQ(nullptr, ads);
  }
}

TEST_F(FileRoad, MissingFiles) {
  std::filesystem::remove("/etc/resolv.conf");
  setenv("RES_CONF", (dir + "/missing").c_str(), 1);
  ASSERT_EQ(0, init(ovra_iflag_debug));
  EXPECT_EQ((std::vector<std::string>{
                "ovra debug: environment variable RES_OPTIONS not set",
                "ovra debug: environment variable OVRA_RES_OPTIONS not set",
                "ovra debug: configuration file `/etc/resolv.conf' does not exist",
                "ovra debug: environment variable RES_CONF set to `" + dir + "/missing'",
                "ovra debug: configuration file `" + dir + "/missing' does not exist",
                "ovra debug: environment variable OVRA_RES_CONF not set",
                "ovra debug: environment variable RES_CONF_TEXT not set",
                "ovra debug: environment variable OVRA_RES_CONF_TEXT not set",
                "ovra debug: environment variable LOCALDOMAIN not set",
                "ovra debug: environment variable OVRA_LOCALDOMAIN not set",
                "ovra: no nameservers, using IPv4 localhost",
            }),
            log.lines());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, servers(ads));
  shutdown();
}

// The option variables have no lines: diagnostics show -1, configuration
// errors the short form.  Each variable is applied twice, so each report
// comes twice; the file road passes over the error.
TEST_F(FileRoad, OptionVariableMessages) {
  // "frob" is an unknown option and "ndots:x" a bad value.
  setenv("RES_OPTIONS", "frob ndots:x", 1);
  ASSERT_EQ(0, init(0));
  std::vector<std::string> once = {"ovra: RES_OPTIONS:-1: unknown option `frob'",
                                   "ovra: RES_OPTIONS: option `ndots:x' malformed or has bad value"};
  std::vector<std::string> twice = once;
  // RES_OPTIONS is applied before and after the files, so the two messages repeat in the same
  // order.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, log.lines());
  // The error is kept in conferror although the init itself returns 0.
  EXPECT_EQ(EINVAL, ads->conferror);
  shutdown();
}

TEST_F(FileRoad, WhereTheMessagesGo) {
  write_file("/etc/resolv.conf", "frob\n");
  const std::string expected =
      "ovra: /etc/resolv.conf:1: unknown configuration directive `frob'\n";

  // ovra_init without a stream writes to standard error.
  FILE *err = tmpfile();
  int saved = dup(2);
  // Flushing before each dup2 sends buffered output to the descriptor it was written for. The
  // saved copy of descriptor 2 restores standard error afterwards.
  fflush(stderr);
  dup2(fileno(err), 2);
  int r = ovra_init(&ads, 0, nullptr);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  ASSERT_EQ(0, r);
  shutdown();
  rewind(err);
  char buf[200] = {};
  // The buffer is zeroed and at most 199 bytes are read. The string is built from the count fread
  // returns.
  EXPECT_EQ(expected, std::string(buf, fread(buf, 1, sizeof buf - 1, err)));
  fclose(err);

  // With a stream, there; and the callback init with only its data uses the
  // same file logger.
  for (bool plain_init : {true, false}) {
    FILE *f = tmpfile();
    // A callback init with a null callback and a FILE as its data must log exactly like ovra_init
    // with that stream.
    ASSERT_EQ(0, plain_init ? ovra_init(&ads, 0, f) : ovra_init_callback(&ads, 0, nullptr, nullptr, f));
    shutdown();
    rewind(f);
    char out[200] = {};
    EXPECT_EQ(expected, std::string(out, fread(out, 1, sizeof out - 1, f)));
    fclose(f);
  }
}

// Without a "udp" protocol entry no init gets anywhere, and nothing it took
// (a search list from the environment included) stays behind.
TEST_F(FileRoad, NoUdpProtocol) {
  std::string protocols = read_file("/etc/protocols"), without;
  std::istringstream in(protocols);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("udp", 0) != 0) without += line + "\n";
  write_file("/etc/protocols", without);
  write_file("/etc/resolv.conf", "search a.example\nnameserver 127.0.0.2\n");
  setenv("LOCALDOMAIN", "b.example c.example", 1);

  // A sentinel value that is never dereferenced. Comparing it afterwards shows that no failing
  // init writes to the out-parameter.
  ovra_state untouched = reinterpret_cast<ovra_state>(0x5a5a);
  ads = untouched;
  // All three init forms must fail with ENOPROTOOPT, whichever sources they would read.
  EXPECT_EQ(ENOPROTOOPT, ovra_init(&ads, ovra_iflag_quiet, nullptr));
  EXPECT_EQ(ENOPROTOOPT, ovra_init_text(&ads, 0, nullptr, "search d.example"));
  EXPECT_EQ(ENOPROTOOPT, ovra_init_callback(&ads, 0, nullptr, collect, &log));
  EXPECT_EQ(untouched, ads);
  // Cleared so no later shutdown call is handed the sentinel.
  ads = nullptr;
}

// No memory for a search list is no malformed line: the file road fails too.
TEST_F(FileRoad, OutOfMemoryFails) {
  // The bogus nameserver line is passed over, while a failed allocation for either search list
  // must fail the whole init.
  write_file("/etc/resolv.conf", "nameserver bogus\nsearch a.example\n");
  setenv("LOCALDOMAIN", "b.example c.example", 1);
  int failures = 0;
  // Run n fails the nth allocation, starting from zero. The first run in which fired() stays false
  // made fewer allocations than that, so it must succeed with LOCALDOMAIN's list.
  for (long n = 0;; n++) {
    failalloc::fail_at(n);
    int r = init(ovra_iflag_quiet);
    // Failing is switched off before the checks and shutdown, so only the init's allocations can
    // fail.
    failalloc::off();
    if (!failalloc::fired()) {
      ASSERT_EQ(0, r);
      EXPECT_EQ((std::vector<std::string>{"b.example", "c.example"}), searchlist(ads));
      shutdown();
      break;
    }
    failures++;
    // Every earlier run must return ENOMEM and leave ads null, which shows nothing allocated
    // survives the failure.
    EXPECT_EQ(ENOMEM, r) << "allocation " << n;
    EXPECT_EQ(nullptr, ads);
  }
  EXPECT_GE(failures, 5);  // the record and two blocks for each search list
}

}  // namespace
