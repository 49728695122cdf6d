// test_addrfam.cpp - socket address helpers and the address/text conversions.
#include "internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Socket addresses built with the platform alone, to compare the library's
// results against.
ovra_sockaddr v4(const char *text, uint16_t port = 0) {
  // The whole union is zeroed first, so the byte-wise comparisons with the library's results are
  // not spoiled by sin_zero or padding.
  ovra_sockaddr s;
  memset(&s, 0, sizeof s);
  s.inet.sin_family = AF_INET;
  s.inet.sin_port = htons(port);
  // A text inet_pton refuses fails the current test but still returns the zeroed address.
  EXPECT_EQ(inet_pton(AF_INET, text, &s.inet.sin_addr), 1) << text;
  return s;
}

ovra_sockaddr v6(const char *text, uint16_t port = 0, uint32_t scope = 0) {
  ovra_sockaddr s;
  memset(&s, 0, sizeof s);
  s.inet6.sin6_family = AF_INET6;
  s.inet6.sin6_port = htons(port);
  // The scope id is stored as given, in host order; the flow information stays 0.
  s.inet6.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, text, &s.inet6.sin6_addr), 1) << text;
  return s;
}

// Only the family is set: a family the library does not handle, for the false and abort cases.
ovra_sockaddr unix_sa() {
  ovra_sockaddr s;
  memset(&s, 0, sizeof s);
  s.sa.sa_family = AF_UNIX;
  return s;
}

// Two lower-case hex digits per byte, so a failed comparison shows which byte differs.
std::string hex(const void *p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(p)[i]);
    out += b;
  }
  return out;
}

// The index of lo serves as the scope id that names an interface in the scoped cases.
unsigned lo_index() {
  unsigned i = if_nametoindex("lo");
  EXPECT_NE(i, 0u) << "every Linux network namespace has lo";
  return i;
}

// ---------------------------------------------------------------------------
// ovra_text2addr

struct Text2AddrCase {
  const char *why;
  // A std::string, so that rows can be built from the lo index and the long prefixes at run time.
  std::string text;
  uint16_t port;
  ovra_queryflags flags;
  // The value put in *salen_io before the call, that is, the room offered.
  socklen_t room;
  // 0, or the errno value expected back.
  int want_r;
  socklen_t want_len;  // *salen_io afterwards
  ovra_sockaddr want;  // compared over want_len bytes when want_r is 0
  // Every line the call should write to standard error, to the byte; empty means none.
  std::string want_stderr;
};

// Built at run time because the index of lo is only known then.
std::vector<Text2AddrCase> text2addr_cases() {
  const unsigned lo = lo_index();
  const std::string lo_text = "fe80::1%lo";
  // Six groups of "0000:" make 30 characters, plus 15 for the dotted quad: 45 before the percent
  // sign, which is accepted; lhs46 adds one zero and is refused as too long.
  const std::string lhs45 = "0000:0000:0000:0000:0000:0000:255.255.255.255";
  const std::string lhs46 = "0" + lhs45;
  // Rows that fail keep the room as given, except ENOSPC rows, which write back the size needed:
  // 16 for IPv4, 28 for IPv6, also for a scoped text.
  return {
      {"IPv4 with its port in network order", "192.0.2.1", 53, 0, 28, 0, 16, v4("192.0.2.1", 53), ""},
      {"room of exactly 16 for IPv4", "192.0.2.1", 0, 0, 16, 0, 16, v4("192.0.2.1"), ""},
      {"short IPv4 form through inet_aton", "192.0.2", 0, 0, 28, 0, 16, v4("192.0.0.2"), ""},
      {"non-decimal IPv4 parts through inet_aton", "0x7f.1", 0, 0, 28, 0, 16, v4("127.0.0.1"), ""},
      {"dotted quad only refuses the short form", "192.0.2", 0, ovra_qflag_dotted_quad_only, 28,
       EINVAL, 28, {}, "ovra_text2addr: invalid: inet_pton rejected: `192.0.2'\n"},
      // glibc's inet_pton takes no leading zeros, so octal-looking parts
      // are refused under dotted-quad-only though inet_aton reads them.
      {"dotted quad only and a leading zero", "017.0.0.1", 0, ovra_qflag_dotted_quad_only, 28,
       EINVAL, 28, {}, "ovra_text2addr: invalid: inet_pton rejected: `017.0.0.1'\n"},
      {"dotted quad only takes a plain quad", "192.0.2.1", 7, ovra_qflag_dotted_quad_only, 28, 0,
       16, v4("192.0.2.1", 7), ""},
      // glibc's inet_aton stops at white space and ignores what follows;
      // the library wants the whole text to be the address.
      {"trailing text after a blank", "192.0.2.1 junk", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_aton rejected: `192.0.2.1 junk'\n"},
      {"trailing carriage return", "192.0.2.1\r", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_aton rejected: `192.0.2.1\r'\n"},
      {"invalid IPv4", "1.2.3.x", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_aton rejected: `1.2.3.x'\n"},
      {"a percent sign is no scope in IPv4", "192.0.2.1%5", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_aton rejected: `192.0.2.1%5'\n"},
      {"room 15 for IPv4", "192.0.2.1", 0, 0, 15, ENOSPC, 16, {}, ""},
      {"room is checked before the text is read", "nonsense", 0, 0, 10, ENOSPC, 16, {}, ""},
      {"room 27 for IPv6", "::1", 0, 0, 27, ENOSPC, 28, {}, ""},
      {"IPv6 with port", "2001:db8::1", 53, 0, 28, 0, 28, v6("2001:db8::1", 53), ""},
      {"invalid IPv6", "2001:db8:::1", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_pton rejected: `2001:db8:::1'\n"},
      {"a colon anywhere makes the text IPv6", "1.2.3.4:", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: inet_pton rejected: `1.2.3.4:'\n"},
      {"interface-name scope of a link-local address", lo_text, 53, 0, 28, 0, 28,
       v6("fe80::1", 53, lo), "ovra_text2addr: will parse scoped addr `fe80::1' % `lo'\n"},
      {"link-local multicast takes a name too", "ff02::1%lo", 0, 0, 28, 0, 28, v6("ff02::1", 0, lo),
       "ovra_text2addr: will parse scoped addr `ff02::1' % `lo'\n"},
      {"scope forbidden", lo_text, 0, ovra_qflag_scope_forbid, 28, EINVAL, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `lo'\n"
       "ovra_text2addr: invalid: scoped addr but _scope_forbid: `fe80::1%lo'\n"},
      {"scope forbidden wins over too little room", lo_text, 0, ovra_qflag_scope_forbid, 10,
       EINVAL, 10, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `lo'\n"
       "ovra_text2addr: invalid: scoped addr but _scope_forbid: `fe80::1%lo'\n"},
      {"scoped text with too little room", lo_text, 0, 0, 10, ENOSPC, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `lo'\n"},
      {"only numeric scopes wanted", lo_text, 0, ovra_qflag_scope_numeric, 28, EINVAL, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `lo'\n"
       "ovra_text2addr: invalid: non-numeric scope but _scope_numeric: `fe80::1%lo'\n"},
      {"numeric scope allowed under scope_numeric", "fe80::1%7", 0, ovra_qflag_scope_numeric, 28,
       0, 28, v6("fe80::1", 0, 7), "ovra_text2addr: will parse scoped addr `fe80::1' % `7'\n"},
      {"interface name on a global address", "2001:db8::1%eth0", 0, 0, 28, ENOSYS, 28, {},
       "ovra_text2addr: will parse scoped addr `2001:db8::1' % `eth0'\n"
       "ovra_text2addr: cannot convert non-numeric scope in non-link-local addr "
       "`2001:db8::1%eth0'\n"},
      {"numeric scope on a global address", "2001:db8::1%5", 0, 0, 28, 0, 28,
       v6("2001:db8::1", 0, 5), "ovra_text2addr: will parse scoped addr `2001:db8::1' % `5'\n"},
      {"empty scope is scope 0", "fe80::1%", 0, 0, 28, 0, 28, v6("fe80::1"),
       "ovra_text2addr: will parse scoped addr `fe80::1' % `'\n"},
      {"largest scope id", "fe80::1%4294967295", 0, 0, 28, 0, 28, v6("fe80::1", 0, 4294967295u),
       "ovra_text2addr: will parse scoped addr `fe80::1' % `4294967295'\n"},
      {"scope id above 32 bits", "fe80::1%4294967296", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `4294967296'\n"
       "ovra_text2addr: invalid: numeric scope id too large for uint32_t: `fe80::1%4294967296'\n"},
      {"scope id above unsigned long", "fe80::1%99999999999999999999999", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `99999999999999999999999'\n"
       "ovra_text2addr: invalid: numeric scope id too large for unsigned long: "
       "`fe80::1%99999999999999999999999'\n"},
      {"45 characters before the scope", lhs45 + "%1", 0, 0, 28, 0, 28,
       v6("::255.255.255.255", 0, 1),
       "ovra_text2addr: will parse scoped addr `" + lhs45 + "' % `1'\n"},
      {"46 characters before the scope", lhs46 + "%1", 0, 0, 28, EINVAL, 28, {},
       "ovra_text2addr: invalid: scoped addr lhs too long: `" + lhs46 + "%1'\n"},
      {"only the first percent sign splits", "fe80::1%%1", 0, 0, 28, ENODEV, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `%1'\n"
       "ovra_text2addr: if_nametoindex rejected scope name (errno=No such device)\n"},
      // glibc's if_nametoindex says ENODEV for an unknown name instead of
      // leaving errno at 0, so the platform's errno comes back, not ENXIO.
      {"unknown interface name", "fe80::1%nosuchif", 0, 0, 28, ENODEV, 28, {},
       "ovra_text2addr: will parse scoped addr `fe80::1' % `nosuchif'\n"
       "ovra_text2addr: if_nametoindex rejected scope name (errno=No such device)\n"},
      {"bit 0x40000000 is accepted and ignored", "192.0.2.1", 0, 0x40000000, 28, 0, 16,
       v4("192.0.2.1"), ""},
  };
}

// Each call starts from a union filled with 0xAA, so any byte the library leaves unwritten shows
// up in the hex comparison.
TEST(Text2Addr, Table) {
  for (const Text2AddrCase &c : text2addr_cases()) {
    SCOPED_TRACE(c.why);
    ovra_sockaddr got;
    memset(&got, 0xAA, sizeof got);
    socklen_t len = c.room;
    // Standard error is captured around the call alone, so the diagnostics are matched exactly.
    testing::internal::CaptureStderr();
    int r = ovra_text2addr(c.text.c_str(), c.port, c.flags, &got.sa, &len);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.want_r) << strerror(r);
    EXPECT_EQ(len, c.want_len);
    EXPECT_EQ(err, c.want_stderr);
    // Address bytes are compared only when success was expected and returned; failing rows leave
    // want empty.
    if (c.want_r == 0 && r == 0) {
      EXPECT_EQ(hex(&got, len), hex(&c.want, c.want_len)) << "socket address bytes";
    }
  }
}

// 53 is 0x0035, so in network order the first byte is 0x00 and the second 0x35, on any host.
TEST(Text2Addr, PortIsStoredBigEndian) {
  ovra_sockaddr got;
  socklen_t len = sizeof got;
  ASSERT_EQ(ovra_text2addr("192.0.2.1", 53, 0, &got.sa, &len), 0);
  const byte *p = reinterpret_cast<const byte *>(&got.inet.sin_port);
  EXPECT_EQ(p[0], 0x00);
  EXPECT_EQ(p[1], 0x35);
}

// Each unknown bit is combined with scope_forbid, a flag the function accepts, so the ENOSYS comes
// from the unknown bit alone.
TEST(Text2Addr, FlagsOutsideTheMaskWriteNothing) {
  const ovra_queryflags bad_flags[] = {ovra_qflag_search, ovra_qflag_want_ipv4,
                                       ovra_qflag_ipv6_mapped, 0x10000, (int)0x80000000};
  for (ovra_queryflags bad : bad_flags) {
    SCOPED_TRACE(bad);
    ovra_sockaddr got;
    memset(&got, 0xAA, sizeof got);
    // Room 5 is below any address size, so a written-back size would be visible.
    socklen_t len = 5;
    EXPECT_EQ(ovra_text2addr("192.0.2.1", 53, bad | ovra_qflag_scope_forbid, &got.sa, &len),
              ENOSYS);
    EXPECT_EQ(len, 5u) << "room not written back";
    // 56 'a' digits are 28 bytes of the 0xAA fill: not one byte of the address was written.
    EXPECT_EQ(hex(&got, sizeof got), std::string(56, 'a'));
  }
}

// ---------------------------------------------------------------------------
// ovra_addr2text

struct Addr2TextCase {
  const char *why;
  ovra_sockaddr sa;
  ovra_queryflags flags;
  int want_r;
  std::string want_text;  // compared when want_r is 0 or the text is given
  int want_port;          // -2: port_r must not be written
  std::string want_stderr;
};

// The port starts at -2; if it is still -2 afterwards, port_r was not written, which the failing
// rows expect.
TEST(Addr2Text, Table) {
  const unsigned lo = lo_index();
  const std::string lo_s = std::to_string(lo);
  // A link-local or link-local multicast scope prints as the interface name unless scope_numeric
  // is set; a global address prints its scope as a number with no lookup; an index no interface
  // has falls back to the number after a logged lookup failure. With scope_forbid the text is
  // still written before EINVAL comes back.
  const Addr2TextCase cases[] = {
      {"IPv4", v4("192.0.2.1", 53), 0, 0, "192.0.2.1", 53, ""},
      {"IPv6 without scope", v6("2001:db8::1", 1234), 0, 0, "2001:db8::1", 1234, ""},
      {"scope forbidden but none there", v6("fe80::1", 5), ovra_qflag_scope_forbid, 0, "fe80::1", 5,
       ""},
      {"link-local scope by interface name", v6("fe80::1", 53, lo), 0, 0, "fe80::1%lo", 53,
       "ovra_addr2text: will print scoped addr `fe80::1' % " + lo_s + "\n"
       "ovra_addr2text: printed scoped addr `fe80::1%lo'\n"},
      {"link-local multicast by interface name", v6("ff02::1", 0, lo), 0, 0, "ff02::1%lo", 0,
       "ovra_addr2text: will print scoped addr `ff02::1' % " + lo_s + "\n"
       "ovra_addr2text: printed scoped addr `ff02::1%lo'\n"},
      {"numeric scope asked for", v6("fe80::1", 0, lo), ovra_qflag_scope_numeric, 0,
       "fe80::1%" + lo_s, 0,
       "ovra_addr2text: will print scoped addr `fe80::1' % " + lo_s + "\n"
       "ovra_addr2text: printed scoped addr `fe80::1%" + lo_s + "'\n"},
      // glibc's if_indextoname reports an unknown index as ENXIO.
      {"no interface with that index", v6("fe80::1", 0, 4000000000u), 0, 0, "fe80::1%4000000000", 0,
       "ovra_addr2text: will print scoped addr `fe80::1' % 4000000000\n"
       "ovra_addr2text: if_indextoname rejected scope (errno=No such device or address)\n"
       "ovra_addr2text: printed scoped addr `fe80::1%4000000000'\n"},
      {"global address: scope by number, no lookup", v6("2001:db8::1", 0, 5), 0, 0,
       "2001:db8::1%5", 0,
       "ovra_addr2text: will print scoped addr `2001:db8::1' % 5\n"
       "ovra_addr2text: printed scoped addr `2001:db8::1%5'\n"},
      {"longest text and scope fit", v6("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 4294967295u),
       ovra_qflag_scope_numeric, 0, "fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295", 0,
       "ovra_addr2text: will print scoped addr `fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff' % "
       "4294967295\n"
       "ovra_addr2text: printed scoped addr `fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295'\n"},
      {"scope forbidden", v6("fe80::1", 53, lo), ovra_qflag_scope_forbid, EINVAL, "fe80::1", -2, ""},
      {"scope forbidden on a global address", v6("2001:db8::1", 0, 5), ovra_qflag_scope_forbid,
       EINVAL, "2001:db8::1", -2, ""},
      {"unsupported family", unix_sa(), 0, EAFNOSUPPORT, "", -2, ""},
      {"flags outside the mask", v4("192.0.2.1"), ovra_qflag_tcp, ENOSYS, "", -2, ""},
      {"bit 0x40000000 is accepted", v4("192.0.2.1", 9), 0x40000000, 0, "192.0.2.1", 9, ""},
  };
  for (const Addr2TextCase &c : cases) {
    SCOPED_TRACE(c.why);
    char buf[100];
    // Filled with 'Z' and ended at the last byte, so a missing terminator shows as trailing Zs in
    // EXPECT_STREQ instead of a read past the array.
    memset(buf, 'Z', sizeof buf);
    buf[sizeof buf - 1] = 0;
    int buflen = 80;
    int port = -2;
    testing::internal::CaptureStderr();
    int r = ovra_addr2text(&c.sa.sa, c.flags, buf, &buflen, &port);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.want_r) << strerror(r);
    EXPECT_EQ(buflen, 80) << "the size stays unless it was too small";
    EXPECT_EQ(port, c.want_port);
    EXPECT_EQ(err, c.want_stderr);
    // Rows with empty want_text leave the buffer unchecked.
    if (!c.want_text.empty()) {
      EXPECT_STREQ(buf, c.want_text.c_str());
    }
  }
}

// Even a short IPv4 text needs room 63: less gives ENOSPC, and the needed 63 is written back.
TEST(Addr2Text, RoomBelow63IsRefusedWithTheSizeNeeded) {
  ovra_sockaddr sa = v4("192.0.2.1");
  // Empty room, small room, and room one short.
  for (int room : {0, 10, 62}) {
    char buf[63];
    int len = room;
    EXPECT_EQ(ovra_addr2text(&sa.sa, 0, buf, &len, nullptr), ENOSPC) << room;
    EXPECT_EQ(len, 63) << room;
  }
  char buf[63];
  int len = 63;
  EXPECT_EQ(ovra_addr2text(&sa.sa, 0, buf, &len, nullptr), 0) << "63 is enough, port_r may be null";
  EXPECT_STREQ(buf, "192.0.2.1");
}

// Every text is already in the form addr2text prints (lower case, shortest IPv6, a mapped IPv4 in
// dotted form, lo by name), so what goes in must come back unchanged, together with port 4321.
TEST(Addr2Text, RoundTripsWithText2Addr) {
  for (const char *text : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "::", "::1",
                           "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%lo", "2001:db8::1%42"}) {
    SCOPED_TRACE(text);
    ovra_sockaddr sa;
    socklen_t len = sizeof sa;
    // The scoped texts log lines; these are captured only to keep them out of the output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(ovra_text2addr(text, 4321, 0, &sa.sa, &len), 0);
    char buf[63];
    int buflen = sizeof buf;
    int port = 0;
    ASSERT_EQ(ovra_addr2text(&sa.sa, 0, buf, &buflen, &port), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(buf, text);
    EXPECT_EQ(port, 4321);
  }
}

// ---------------------------------------------------------------------------
// Message form

TEST(SockaddrNtoa, Forms) {
  // ovra__sockaddr_ntoa returns the buffer it was given, and the port never appears: a known
  // link-local scope shows the interface name, an unknown index the number.
  const unsigned lo = lo_index();
  struct {
    ovra_sockaddr sa;
    const char *want;
  } cases[] = {
      {v4("127.0.0.2", 53), "127.0.0.2"},
      {v6("::1", 53), "::1"},
      {v6("fe80::1", 53, lo), "fe80::1%lo"},
      {v6("fe80::1", 53, 4000000000u), "fe80::1%4000000000"},
  };
  for (auto &c : cases) {
    char buf[ADDR_TEXT_BUFSZ];
    // Captured only to keep the scoped lookups' lines out of the output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ovra__sockaddr_ntoa(&c.sa.sa, buf), buf);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(buf, c.want);
  }
}

// When the interface functions themselves fail (here: no descriptor left for
// their socket) the conversions return the platform's errno, and a
// diagnostic message still shows the scope, by number, instead of ending the
// process.
TEST(SockaddrNtoa, InterfaceLookupFailureFallsBackToTheNumber) {
  // Flushes stdio before fork, so buffered output is not written twice, by parent and child.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child lowers its own descriptor limit, away from the test process; each failed check ends
  // it with its own code, 9 to 14.
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet < 0 || dup2(quiet, 2) < 0) _exit(9);
    // Closes every descriptor above stderr, then caps the table at 3; with 0 to 2 open, the
    // interface lookups cannot get a socket.
    for (int fd = 3; fd < 4096; fd++) close(fd);
    // Soft and hard limits are both 3, so the limit cannot be raised back.
    struct rlimit rl = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &rl)) _exit(10);
    int devnull = open("/dev/null", O_WRONLY);  // fails: the table is full
    if (devnull >= 0) _exit(11);

    ovra_sockaddr sa = v6("fe80::1", 53, 1);
    char buf[ADDR_TEXT_BUFSZ];
    int len = sizeof buf;
    // The lookup cannot run, so the result must be an error, and not ENXIO, the code an unknown
    // index gives.
    int r = ovra_addr2text(&sa.sa, 0, buf, &len, nullptr);
    if (r == 0 || r == ENXIO) _exit(12);
    // The diagnostic form still succeeds, writing the scope as the number 1.
    if (strcmp(ovra__sockaddr_ntoa(&sa.sa, buf), "fe80::1%1") != 0) _exit(13);

    ovra_sockaddr back;
    socklen_t salen = sizeof back;
    // Converting an interface name needs the lookup too, and must likewise fail with the
    // platform's errno.
    r = ovra_text2addr("fe80::1%lo", 0, 0, &back.sa, &salen);
    if (r == 0 || r == ENXIO) _exit(14);
    // _exit skips the exit handlers and the stdio flushing the child inherited.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes in the child";
}

// ---------------------------------------------------------------------------
// Internal helpers

TEST(AddrHelpers, FamilyFacts) {
  // 32 and 128 are the address widths in bits; ovra__sockaddr_addr points into the union itself,
  // at sin_addr or sin6_addr.
  ovra_sockaddr a4 = v4("192.0.2.1"), a6 = v6("2001:db8::1");
  EXPECT_EQ(ovra__family_bits(AF_INET), 32);
  EXPECT_EQ(ovra__family_bits(AF_INET6), 128);
  EXPECT_EQ(ovra__sockaddr_addr(&a4.sa), static_cast<const void *>(&a4.inet.sin_addr));
  EXPECT_EQ(ovra__sockaddr_addr(&a6.sa), static_cast<const void *>(&a6.inet6.sin6_addr));
}

// Prefixes give leading one bits: /24 gives ff ff ff 00, and /65 gives eight bytes of ff, then
// 0x80 for the 65th bit, then zeros.
TEST(AddrHelpers, PrefixMask) {
  struct {
    int af;
    int len;
    const char *want_hex;
  } cases[] = {
      {AF_INET, 0, "00000000"},
      {AF_INET, 1, "80000000"},
      {AF_INET, 24, "ffffff00"},
      {AF_INET, 31, "fffffffe"},
      {AF_INET, 32, "ffffffff"},
      {AF_INET6, 0, "00000000000000000000000000000000"},
      {AF_INET6, 8, "ff000000000000000000000000000000"},
      {AF_INET6, 65, "ffffffffffffffff8000000000000000"},
      {AF_INET6, 127, "fffffffffffffffffffffffffffffffe"},
      {AF_INET6, 128, "ffffffffffffffffffffffffffffffff"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.af) + "/" + std::to_string(c.len));
    ovra_sockaddr sa;
    // A 0x5A fill around the address, to show that the family and the bytes after the address
    // survive.
    memset(&sa, 0x5A, sizeof sa);
    sa.sa.sa_family = (sa_family_t)c.af;
    ovra_sockaddr before = sa;
    ovra__prefix_mask(&sa, c.len);
    const void *raw = ovra__sockaddr_addr(&sa.sa);
    // n is the width of the raw address, and off its offset in the union; the two split the rest
    // into the parts before and after it.
    size_t n = c.af == AF_INET ? 4 : 16;
    EXPECT_EQ(hex(raw, n), c.want_hex);
    // Nothing but the raw address is written.
    size_t off = static_cast<const byte *>(raw) - reinterpret_cast<const byte *>(&sa);
    EXPECT_EQ(hex(&sa, off), hex(&before, off));
    EXPECT_EQ(hex(reinterpret_cast<byte *>(&sa) + off + n, sizeof sa - off - n),
              hex(reinterpret_cast<byte *>(&before) + off + n, sizeof sa - off - n));
  }
}

// IPv4 takes the class bounds by first octet: 0 to 127 give 8, 128 to 191 give 16, 192 to 223 give
// 24, and 224 and above give -1. Every IPv6 address gives 64.
TEST(AddrHelpers, ClassfulPrefix) {
  struct {
    ovra_sockaddr sa;
    int want;
  } cases[] = {
      {v4("0.0.0.0"), 8},          {v4("10.1.2.3"), 8},      {v4("127.255.255.255"), 8},
      {v4("128.0.0.0"), 16},       {v4("172.16.0.1"), 16},   {v4("191.255.255.255"), 16},
      {v4("192.0.0.0"), 24},       {v4("192.168.1.1"), 24},  {v4("223.255.255.255"), 24},
      {v4("224.0.0.1"), -1},       {v4("240.0.0.1"), -1},    {v4("255.255.255.255"), -1},
      {v6("::1"), 64},             {v6("2001:db8::"), 64},   {v6("ff02::1"), 64},
  };
  for (auto &c : cases) {
    char t[64];
    // The address text is only for the failure message.
    inet_ntop(c.sa.sa.sa_family, ovra__sockaddr_addr(&c.sa.sa), t, sizeof t);
    EXPECT_EQ(ovra__classful_prefix(&c.sa), c.want) << t;
  }
}

TEST(AddrHelpers, AddrMatches) {
  ovra_sockaddr base4 = v4("10.0.0.0"), mask4 = v4("255.0.0.0");
  ovra_sockaddr base6 = v6("2001:db8::"), mask6 = v6("ffff:ffff::");
  ovra_sockaddr host4 = v4("0.0.0.0"), allmask4 = v4("0.0.0.0");
  struct {
    ovra_sockaddr addr;
    const ovra_sockaddr *base, *mask;
    bool want;
    const char *why;
  } cases[] = {
      {v4("10.9.8.7"), &base4, &mask4, true, "inside the network"},
      {v4("10.0.0.0"), &base4, &mask4, true, "the base itself"},
      {v4("11.0.0.1"), &base4, &mask4, false, "outside the network"},
      {v4("9.255.255.255"), &base4, &mask4, false, "just below"},
      {v6("2001:db8::1"), &base4, &mask4, false, "IPv6 address against an IPv4 base"},
      {v6("2001:db8:1:2::3"), &base6, &mask6, true, "IPv6 inside"},
      {v6("2001:db9::1"), &base6, &mask6, false, "IPv6 outside"},
      {v4("10.1.1.1"), &base6, &mask6, false, "IPv4 address against an IPv6 base"},
      {v4("203.0.113.5"), &host4, &allmask4, true, "an empty mask takes everything"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(ovra__addr_matches(c.addr.sa.sa_family, ovra__sockaddr_addr(&c.addr.sa), c.base,
                                 c.mask),
              c.want)
        << c.why;
  }
  // A base with bits outside its mask matches nothing, not even itself:
  // that is what the sortlist reader and the consistency check look for.
  ovra_sockaddr sloppy = v4("10.1.0.0");
  EXPECT_FALSE(ovra__addr_matches(AF_INET, ovra__sockaddr_addr(&sloppy.sa), &sloppy, &mask4));
}

// same also compares port and IPv6 scope; same_addr compares only family and address, so differing
// ports or scopes still count as the same address.
TEST(AddrHelpers, SameAndSameAddr) {
  struct {
    ovra_sockaddr a, b;
    bool same, same_addr;
    const char *why;
  } cases[] = {
      {v4("192.0.2.1", 53), v4("192.0.2.1", 53), true, true, "identical IPv4"},
      {v4("192.0.2.1", 53), v4("192.0.2.1", 54), false, true, "IPv4 ports differ"},
      {v4("192.0.2.1", 53), v4("192.0.2.2", 53), false, false, "IPv4 addresses differ"},
      {v6("fe80::1", 53, 1), v6("fe80::1", 53, 1), true, true, "identical IPv6"},
      {v6("fe80::1", 53, 1), v6("fe80::1", 53, 2), false, true, "IPv6 scopes differ"},
      {v6("::1", 53), v6("::1", 5353), false, true, "IPv6 ports differ"},
      {v6("::1", 53), v6("::2", 53), false, false, "IPv6 addresses differ"},
      {v6("::ffff:192.0.2.1", 53), v4("192.0.2.1", 53), false, false, "families differ"},
      {unix_sa(), v4("192.0.2.1", 53), false, false, "unknown family in the first is no error"},
  };
  // Argument order matters: an AF_UNIX first argument against IPv4 returns false here, while an
  // AF_UNIX second argument ends the process in the death test below.
  for (auto &c : cases) {
    EXPECT_EQ(ovra__sockaddr_same(&c.a.sa, &c.b.sa), c.same) << c.why;
    EXPECT_EQ(ovra__sockaddr_same_addr(&c.a.sa, &c.b.sa), c.same_addr) << c.why;
  }
  // Flow information is never compared.
  ovra_sockaddr f1 = v6("::1", 53), f2 = v6("::1", 53);
  f2.inet6.sin6_flowinfo = htonl(0x12345);
  EXPECT_TRUE(ovra__sockaddr_same(&f1.sa, &f2.sa));
}

// has_addr returns false when the given family differs from the socket address's; only matching
// families are compared byte by byte.
TEST(AddrHelpers, HasAddrAndStoreAddr) {
  ovra_sockaddr a4 = v4("192.0.2.1"), a6 = v6("2001:db8::1");
  const byte raw4[4] = {192, 0, 2, 1};
  const byte raw4b[4] = {192, 0, 2, 2};
  EXPECT_TRUE(ovra__sockaddr_has_addr(&a4.sa, AF_INET, raw4));
  EXPECT_FALSE(ovra__sockaddr_has_addr(&a4.sa, AF_INET, raw4b));
  EXPECT_FALSE(ovra__sockaddr_has_addr(&a4.sa, AF_INET6, &a6.inet6.sin6_addr));
  EXPECT_TRUE(ovra__sockaddr_has_addr(&a6.sa, AF_INET6, &a6.inet6.sin6_addr));
  ovra_sockaddr u = unix_sa();
  EXPECT_FALSE(ovra__sockaddr_has_addr(&u.sa, AF_INET, raw4)) << "families differ: no error";

  // From a zeroed union with only the family set, storing the raw address must give exactly the
  // bytes v4 or v6 build with port 0 and no scope.
  ovra_sockaddr s;
  memset(&s, 0, sizeof s);
  s.sa.sa_family = AF_INET;
  ovra__store_addr(raw4, &s);
  EXPECT_EQ(hex(&s, sizeof s), hex(&a4, sizeof a4));
  memset(&s, 0, sizeof s);
  s.sa.sa_family = AF_INET6;
  ovra__store_addr(&a6.inet6.sin6_addr, &s);
  EXPECT_EQ(hex(&s, sizeof s), hex(&a6, sizeof a6));
}

// The debug line goes to stderr as formatted and must leave errno unchanged, so a caller that logs
// before reading errno still sees EMSGSIZE.
TEST(AddrHelpers, DebugLinesKeepErrno) {
  errno = EMSGSIZE;
  testing::internal::CaptureStderr();
  ovra__addr_debug("%s: %d `%s'\n", "ovra_text2addr", 7, "x");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(err, "ovra_text2addr: 7 `x'\n");
}

// An unknown family inside the library is a broken invariant: the process
// ends with the internal-error line.
TEST(AddrHelpersDeathTest, UnknownFamilyAborts) {
  // AF_UNIX is family 1 on Linux, which the expected line names; every helper that reaches an
  // unknown family ends the process with that line.
  ovra_sockaddr u = unix_sa(), a4 = v4("192.0.2.1");
  const char *line = "OVRA INTERNAL: unknown address family 1\n";
  EXPECT_DEATH(ovra__sockaddr_addr(&u.sa), line);
  EXPECT_DEATH(ovra__family_bits(AF_UNIX), line);
  EXPECT_DEATH(ovra__sockaddr_same(&a4.sa, &u.sa), line);
  EXPECT_DEATH(ovra__sockaddr_same_addr(&a4.sa, &u.sa), line);
  // Here the families agree, so the unknown family is reached; with AF_INET the call returned
  // false instead.
  EXPECT_DEATH(ovra__sockaddr_has_addr(&u.sa, AF_UNIX, "x"), line);
  EXPECT_DEATH(ovra__classful_prefix(&u), line);
  EXPECT_DEATH(ovra__prefix_mask(&u, 8), line);
  EXPECT_DEATH(ovra__store_addr("x", &u), line);
  EXPECT_DEATH(ovra__unknown_family(99), "OVRA INTERNAL: unknown address family 99\n");
}

TEST(AddrHelpersDeathTest, BrokenInvariantsAssert) {
  // Prefix lengths past the family's width, and a mask whose family differs from the base, fail
  // assertions; EXPECT_DEATH matches each pattern as a regular expression against the dying
  // output.
  ovra_sockaddr s4 = v4("0.0.0.0"), s6 = v6("::"), base = v4("10.0.0.0");
  EXPECT_DEATH(ovra__prefix_mask(&s4, 33), "len <= 32");
  EXPECT_DEATH(ovra__prefix_mask(&s6, 129), "len <= 128");
  EXPECT_DEATH(ovra__addr_matches(AF_INET, &base.inet.sin_addr, &base, &s6),
               "sa_family == .*sa_family");
}

}  // namespace
