// test_setup.cpp - resolver state: the text and callback inits, sockets, flags, shutdown and iteration.
#include "internal.h"
#include "failalloc.h"
#include "state_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using namespace state_test;

// The socket and fcntl calls of this program (the library's included) are
// linked to the wrappers below (tests/state.cmake), which make a chosen call
// fail: the call of socket, or of fcntl with F_SETFL, numbered `at` (from 0)
// since the fault was armed.  Every other call goes through.
namespace platform_fault {
struct Fault {
  int at = -1;
  int err = 0;
  int calls = 0;
  bool fails() { return at >= 0 && calls++ == at; }
};
Fault socket_fault, setfl_fault;
void arm(Fault &f, int at, int err) { f = Fault{at, err, 0}; }
void off() { socket_fault = setfl_fault = Fault{}; }
}  // namespace platform_fault

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_fcntl(int fd, int cmd, ...);

extern "C" int __wrap_socket(int domain, int type, int protocol) {
  if (platform_fault::socket_fault.fails()) {
    errno = platform_fault::socket_fault.err;
    return -1;
  }
  return __real_socket(domain, type, protocol);
}

extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
  va_list al;
  va_start(al, cmd);
  void *arg = va_arg(al, void *);
  va_end(al);
  if (cmd == F_SETFL && platform_fault::setfl_fault.fails()) {
    errno = platform_fault::setfl_fault.err;
    return -1;
  }
  return __real_fcntl(fd, cmd, arg);
}

namespace {

// A value no init stores, to see that a failed init leaves the handle alone.
ovra_state const untouched = reinterpret_cast<ovra_state>(0x5a5a);

bool nonblocking(int fd) { return fcntl(fd, F_GETFL, 0) & O_NONBLOCK; }

int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

std::string file_text(FILE *f) {
  fflush(f);
  rewind(f);
  std::string s;
  for (int c; (c = getc(f)) != EOF;) s += (char)c;
  return s;
}

TEST(InitText, EmptyConfigurationUsesLocalhost) {
  for (const char *text : {(const char *)nullptr, ""}) {
    SCOPED_TRACE(text ? "empty text" : "no text");
    ovra_state ads = untouched;
    ASSERT_EQ(0, ovra_init_text(&ads, 0, nullptr, text));
    ASSERT_NE(untouched, ads);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, servers(ads));
    ASSERT_EQ(1, ads->nudpsockets);
    EXPECT_EQ(AF_INET, ads->udpsockets[0].family);
    EXPECT_TRUE(nonblocking(ads->udpsockets[0].fd));
    // The rest of the record as creation leaves it.
    EXPECT_EQ(0, ads->initflags);
    EXPECT_EQ(0, ads->conferror);
    EXPECT_EQ(0x311F, ads->idseq);
    EXPECT_EQ(-1, ads->tcpsocket);
    EXPECT_EQ(server_disconnected, ads->tcpstate);
    EXPECT_EQ(0, ads->tcpserver);
    EXPECT_EQ(1, ads->ndots);
    EXPECT_EQ(1u, ads->reportunkcfg);
    EXPECT_EQ(0, ads->nsortlist);
    EXPECT_EQ(0, ads->nsearchlist);
    EXPECT_EQ(nullptr, ads->searchlist);
    EXPECT_EQ(nullptr, ads->udpw.head);
    EXPECT_EQ(nullptr, ads->output.head);
    EXPECT_EQ(nullptr, ads->iternext);
    EXPECT_EQ(0, ads->tcpsend.used);
    ovra_shutdown(ads);
  }
}

TEST(InitText, DefaultServerNoticeOnlyWithDebug) {
  for (int flags : {0, (int)ovra_iflag_debug, ovra_iflag_debug | ovra_iflag_quiet}) {
    SCOPED_TRACE(flags);
    LogLines log;
    ovra_state ads;
    ASSERT_EQ(0, ovra_init_callback(&ads, flags, "", collect, &log));
    EXPECT_EQ(flags ? "ovra: no nameservers, using IPv4 localhost\n" : "", log.text);
    ovra_shutdown(ads);
  }
  FILE *f = tmpfile();
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_text(&ads, ovra_iflag_debug, f, nullptr));
  EXPECT_EQ("ovra: no nameservers, using IPv4 localhost\n", file_text(f));
  ovra_shutdown(ads);
  fclose(f);
}

TEST(InitFlags, OutsideTheMaskAreRefused) {
  for (int flags : {0x1000, 0x2000, 0x8000, 0x10000, 0x40000000, (int)0x80000000}) {
    SCOPED_TRACE(flags);
    ovra_state ads = untouched;
    EXPECT_EQ(ENOSYS, ovra_init_text(&ads, flags, nullptr, ""));
    EXPECT_EQ(ENOSYS, ovra_init_callback(&ads, flags, "", nullptr, nullptr));
    EXPECT_EQ(untouched, ads);
  }
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_text(&ads, 0x4000, nullptr, ""));
  EXPECT_EQ(0x4000, ads->initflags);
  ovra_shutdown(ads);
}

// The text road fails on every recorded error, EINVAL included; the state is
// gone and the handle untouched.
TEST(InitText, ConfigurationErrorsFail) {
  struct {
    const char *text;
    int result;
    const char *log;
  } cases[] = {
      {"nameserver 127.0.0.2\nnameserver bogus", EINVAL,
       "ovra: <supplied configuration text>:2: invalid nameserver address `bogus'\n"},
      {"search a.example\ninclude /dev/null/x", ENOTDIR,
       "ovra: cannot open configuration file `/dev/null/x': Not a directory\n"},
      {"nameserver bogus;include /dev/null/x", ENOTDIR,
       "ovra: <supplied configuration text>:1: invalid nameserver address `bogus'\n"
       "ovra: cannot open configuration file `/dev/null/x': Not a directory\n"},
      {"search a.example;include /", EISDIR, "ovra: /:1: read error: Is a directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    LogLines log;
    ovra_state ads = untouched;
    EXPECT_EQ(c.result, ovra_init_callback(&ads, 0, c.text, collect, &log));
    EXPECT_EQ(untouched, ads);
    EXPECT_EQ(c.log, log.text);
  }
}

TEST(InitText, DiagnosticsAreNotConfigurationErrors) {
  LogLines log;
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_callback(&ads, 0, "frob\nlookup file\nnameserver 127.0.0.2", collect, &log));
  EXPECT_EQ((std::vector<std::string>{
                "ovra: <supplied configuration text>:1: unknown configuration directive `frob'",
                "ovra: <supplied configuration text>:2: `lookup' specified, but not `bind'"}),
            log.lines());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2"}, servers(ads));
  ovra_shutdown(ads);
}

// Without a stream the text init has no logger at all; the callback init
// falls back to the file logger when only its data is given.
TEST(InitLogging, WhoWritesWhere) {
  const char *text = "frob\noptions ndots:x";
  const char *expected =
      "ovra: <supplied configuration text>:1: unknown configuration directive `frob'\n"
      "ovra: <supplied configuration text>:2: option `ndots:x' malformed or has bad value\n";

  FILE *err = tmpfile();
  int saved = dup(2);
  fflush(stderr);
  dup2(fileno(err), 2);
  ovra_state ads = untouched;
  int r1 = ovra_init_text(&ads, ovra_iflag_debug, nullptr, text);
  int r2 = ovra_init_callback(&ads, ovra_iflag_debug, text, nullptr, nullptr);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(EINVAL, r1);
  EXPECT_EQ(EINVAL, r2);
  EXPECT_EQ("", file_text(err));
  fclose(err);

  for (bool via_text_init : {true, false}) {
    FILE *f = tmpfile();
    int r = via_text_init ? ovra_init_text(&ads, 0, f, text)
                          : ovra_init_callback(&ads, 0, text, nullptr, f);
    EXPECT_EQ(EINVAL, r);
    EXPECT_EQ(expected, file_text(f));
    fclose(f);
  }
}

bool ipv6_sockets_work() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(InitSockets, OnePerFamilyInOrderOfFirstUse) {
  if (!ipv6_sockets_work()) GTEST_SKIP() << "no IPv6 sockets here";
  int before = open_descriptors();
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_text(&ads, 0, nullptr,
                              "nameserver ::1\nnameserver 127.0.0.2\nnameserver ::2"));
  ASSERT_EQ(2, ads->nudpsockets);
  EXPECT_EQ(AF_INET6, ads->udpsockets[0].family);
  EXPECT_EQ(AF_INET, ads->udpsockets[1].family);
  EXPECT_NE(ads->udpsockets[0].fd, ads->udpsockets[1].fd);
  EXPECT_TRUE(nonblocking(ads->udpsockets[0].fd));
  EXPECT_TRUE(nonblocking(ads->udpsockets[1].fd));
  EXPECT_EQ(before + 2, open_descriptors());
  ovra_shutdown(ads);
  EXPECT_EQ(before, open_descriptors());
}

// A UDP socket the platform refuses, or one that cannot be made
// non-blocking, fails the init with that errno: the sockets opened before it
// are closed, the search list and the record released (the sanitizer build
// sees the memory) and the handle left alone.
TEST(InitSockets, PlatformFailuresCloseWhatWasOpened) {
  struct {
    const char *what, *text;
    int socket_at, setfl_at, err;
    bool needs_ipv6;
  } cases[] = {
      {"the default server's socket refused", "search a.example", 0, -1, EMFILE, false},
      {"the only socket refused", "search a.example\nnameserver 127.0.0.2", 0, -1, EACCES, false},
      {"the second family's socket refused",
       "nameserver 127.0.0.2\nsearch a.example b.example\nnameserver 127.0.0.3\nnameserver ::1", 1,
       -1, EMFILE, false},
      {"the only socket stays blocking", "search a.example\nnameserver 127.0.0.2", -1, 0, EPERM,
       false},
      {"the second family's socket stays blocking",
       "nameserver ::1\nsearch a.example\nnameserver 127.0.0.2\nnameserver ::2", -1, 1, EBADF, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_ipv6 && !ipv6_sockets_work()) continue;
    int before = open_descriptors();
    ovra_state ads = untouched;
    platform_fault::arm(platform_fault::socket_fault, c.socket_at, c.err);
    platform_fault::arm(platform_fault::setfl_fault, c.setfl_at, c.err);
    int r = ovra_init_text(&ads, 0, nullptr, c.text);
    bool socket_failed = platform_fault::socket_fault.at >= 0 &&
                         platform_fault::socket_fault.calls > platform_fault::socket_fault.at;
    bool setfl_failed = platform_fault::setfl_fault.at >= 0 &&
                        platform_fault::setfl_fault.calls > platform_fault::setfl_fault.at;
    platform_fault::off();
    EXPECT_TRUE(socket_failed || setfl_failed) << "the fault was never reached";
    EXPECT_EQ(c.err, r);
    EXPECT_EQ(untouched, ads);
    EXPECT_EQ(before, open_descriptors());
    if (!r && ads != untouched) ovra_shutdown(ads);
  }
}

TEST(InitState, RandomStateFromTheProcessId) {
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_text(&ads, 0, nullptr, ""));
  uint32_t p = (uint32_t)getpid();
  EXPECT_EQ(p & 0xFFFF, ads->randstate[0]);
  EXPECT_EQ(p >> 16, ads->randstate[1]);
  EXPECT_EQ(((p >> 16) ^ p) & 0xFFFF, ads->randstate[2]);
  ovra_shutdown(ads);
}

TEST(SetNonblocking, SetsTheFlagOrGivesErrno) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ(0, ovra__set_nonblocking(nullptr, fds[0]));
  EXPECT_TRUE(nonblocking(fds[0]));
  EXPECT_FALSE(nonblocking(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(EBADF, ovra__set_nonblocking(nullptr, fds[0]));
}

// Queries built by hand and put on the queues, to walk them without any
// traffic; they are taken off again before shutdown.
struct Walk {
  ovra_state ads = nullptr;
  ovra_query_record q[6]{};
  Walk() {
    EXPECT_EQ(0, ovra_init_text(&ads, 0, nullptr, "nameserver 127.0.0.2"));
    for (int i = 0; i < 6; i++) {
      q[i].ads = ads;
      q[i].ctx.context = &q[i];
    }
  }
  ~Walk() {
    for (query_queue *queue : {&ads->udpw, &ads->tcpw, &ads->childw, &ads->output, &ads->intdone})
      while (queue->head) list_unlink<QueueLinks>(*queue, queue->head);
    ovra_shutdown(ads);
  }
  void put(query_queue &queue, int i, int parent = -1) {
    if (parent >= 0) q[i].parent = &q[parent];
    list_link_tail<QueueLinks>(queue, &q[i]);
  }
  std::vector<int> walk() {
    std::vector<int> seen;
    ovra_iterate_begin(ads);
    void *context;
    while (ovra_query qu = ovra_iterate_next(ads, &context)) {
      EXPECT_EQ(qu, context);
      seen.push_back((int)(qu - q));
    }
    return seen;
  }
};

TEST(Iterate, EmptyStateGivesNothing) {
  Walk w;
  ovra_iterate_begin(w.ads);
  void *context = untouched;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(nullptr, ovra_iterate_next(w.ads, &context));
    EXPECT_EQ(untouched, context);
  }
  EXPECT_EQ(nullptr, ovra_iterate_next(w.ads, nullptr));
}

TEST(Iterate, QueuesInOrderWithoutChildrenOrIntdone) {
  Walk w;
  w.put(w.ads->output, 4);
  w.put(w.ads->udpw, 0);
  w.put(w.ads->udpw, 1, 2);  // a child between the two
  w.put(w.ads->childw, 2);
  w.put(w.ads->udpw, 3);
  w.put(w.ads->intdone, 5, 2);
  EXPECT_EQ((std::vector<int>{0, 3, 2, 4}), w.walk());
}

TEST(Iterate, ChildrenAtTheEnd) {
  Walk w;
  w.put(w.ads->tcpw, 0);
  w.put(w.ads->tcpw, 1, 0);
  w.put(w.ads->output, 2, 0);
  EXPECT_EQ(std::vector<int>{0}, w.walk());
  EXPECT_EQ(nullptr, ovra_iterate_next(w.ads, nullptr));
}

TEST(Iterate, ContextPointerIsOptional) {
  Walk w;
  w.put(w.ads->tcpw, 0);
  ovra_iterate_begin(w.ads);
  EXPECT_EQ(&w.q[0], ovra_iterate_next(w.ads, nullptr));
  EXPECT_EQ(nullptr, ovra_iterate_next(w.ads, nullptr));
}

// Shutdown with queries waiting for UDP, for TCP, for children and for
// collection closes what the state opened; the sanitizer build's leak check
// sees the memory.  The first query on udpw is a child: shutdown discards
// its parent, with the whole family, instead of the child alone.
TEST(Shutdown, ReleasesOutstandingQueries) {
  int before = open_descriptors();
  ovra_state ads;
  ASSERT_EQ(0, ovra_init_text(&ads, ovra_iflag_no_autoprocess | ovra_iflag_checkc_freq, nullptr,
                              "nameserver 127.0.0.2\nsearch a.example b.example"));
  ovra_query qu;
  int ctx[4];
  ASSERT_EQ(0, ovra_submit(ads, "both.example",
                           ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies, 0, &ctx[0],
                           &qu));
  ASSERT_EQ(qu, ads->childw.head);
  ASSERT_NE(nullptr, ads->udpw.head);
  EXPECT_EQ(qu, ads->udpw.head->parent);
  ASSERT_EQ(0, ovra_submit(ads, "udp.example", ovra_type_a, 0, &ctx[1], &qu));
  ASSERT_EQ(0, ovra_submit(ads, "tcp.example", ovra_type_mx, ovra_qflag_tcp, &ctx[2], &qu));
  ASSERT_EQ(0, ovra_submit(ads, "", ovra_type_a, ovra_qflag_want_owner, &ctx[3], &qu));
  EXPECT_NE(nullptr, ads->tcpw.head);
  EXPECT_NE(nullptr, ads->output.head);
  ovra_shutdown(ads);
  EXPECT_EQ(before, open_descriptors());
}

// An init that runs out of memory anywhere fails with ENOMEM, leaves the
// handle alone and closes what it opened; the sanitizer build sees the memory.
TEST(InitText, OutOfMemoryAnywhere) {
  int before = open_descriptors();
  int failures = 0;
  for (long n = 0;; n++) {
    ovra_state ads = untouched;
    failalloc::fail_at(n);
    int r = ovra_init_text(&ads, 0, nullptr, "search a.example b.example\nnameserver 127.0.0.2");
    failalloc::off();
    if (!failalloc::fired()) {
      ASSERT_EQ(0, r);
      EXPECT_EQ(std::vector<std::string>{"127.0.0.2"}, servers(ads));
      ovra_shutdown(ads);
      break;
    }
    failures++;
    EXPECT_EQ(ENOMEM, r) << "allocation " << n;
    EXPECT_EQ(untouched, ads);
    EXPECT_EQ(before, open_descriptors());
  }
  EXPECT_GE(failures, 3);  // the record and the two blocks of the search list
}

}  // namespace
