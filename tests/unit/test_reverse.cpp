// test_reverse.cpp - building reverse-lookup names and reading them back.
#include "internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The builder allocates with the platform malloc.  This program puts its own
// malloc in front of glibc's so that a test can see the size asked for and
// refuse it.  AddressSanitizer brings its own allocator, so under it those
// cases are skipped.
#if defined(__SANITIZE_ADDRESS__)
#define REVERSE_TEST_INJECTION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REVERSE_TEST_INJECTION 0
#endif
#endif
#ifndef REVERSE_TEST_INJECTION
#define REVERSE_TEST_INJECTION 1
#endif

namespace {

// Shared by the malloc below and the tests: it counts and records only while active is set, which
// build sets just around the builder call. When refuse is set, malloc returns null with
// refuse_errno in errno.
struct malloc_watch {
  bool active = false;
  size_t last_size = 0;
  int calls = 0;
  bool refuse = false;
  int refuse_errno = ENOMEM;
} watch;

}  // namespace

#if REVERSE_TEST_INJECTION
// glibc's underlying allocator; the replacement calls it so that it does not recurse into itself.
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) noexcept {
  if (watch.active) {
    watch.calls++;
    watch.last_size = n;
    if (watch.refuse) {
      // errno is set before the null return so the builder's error code can be checked against it;
      // a refuse_errno of 0 models an allocator that fails without giving a reason.
      errno = watch.refuse_errno;
      return nullptr;
    }
  }
  return __libc_malloc(n);
}
#endif

namespace {

// Used at the top of a test body; GTEST_SKIP returns from the test, so nothing after it runs when
// malloc cannot be watched.
#define NEED_INJECTION() \
  if (!REVERSE_TEST_INJECTION) GTEST_SKIP() << "malloc cannot be watched under the sanitizer"

// A colon in the text selects IPv6. The whole socket address is zeroed first, so port, scope and
// padding are all zero, which lets RevParse.Accepted compare a parsed result with memcmp.
ovra_sockaddr make_sa(const char *text) {
  ovra_sockaddr s;
  memset(&s, 0, sizeof s);
  if (strchr(text, ':')) {
    s.inet6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &s.inet6.sin6_addr), 1) << text;
  } else {
    s.inet.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &s.inet.sin_addr), 1) << text;
  }
  return s;
}

// Any family other than AF_INET is read as IPv6; "?" comes back if inet_ntop fails.
std::string addr_text(const ovra_sockaddr &s) {
  char buf[INET6_ADDRSTRLEN];
  const void *raw = s.sa.sa_family == AF_INET ? static_cast<const void *>(&s.inet.sin_addr)
                                              : static_cast<const void *>(&s.inet6.sin6_addr);
  return inet_ntop(s.sa.sa_family, raw, buf, sizeof buf) ? buf : "?";
}

// The 32 hex nibbles of 2001:db8::1, lowest first, each as one label, then the ip6.arpa zone.
const std::string v6_name =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";

// Calls the builder with a buffer of bufsz bytes and says where the name went.
struct built {
  // 0 on success, otherwise the errno value returned by the builder.
  int r;
  std::string name;
  bool on_heap;
};

// The builder takes the address of buf. On success it may point buf at a heap block and hand the
// same block back through to_free; on failure both must be left alone. The '#' fill means a name
// that is not terminated shows up as trailing garbage.
built build(const ovra_sockaddr &sa, const char *zone, size_t bufsz = 100) {
  std::vector<char> local(bufsz, '#');
  char *buf = local.data();
  char *to_free = nullptr;
  watch.active = true;
  int r = ovra__reverse_name(&sa.sa, zone, &buf, bufsz, &to_free);
  watch.active = false;
  built out{r, "", false};
  if (r == 0) {
    // The name is copied out before free(to_free), because buf may point into that block.
    out.name = buf;
    out.on_heap = buf != local.data();
    EXPECT_EQ(to_free, out.on_heap ? buf : nullptr) << "a heap name is handed back to free";
  } else {
    EXPECT_EQ(buf, local.data()) << "buffer pointer unchanged on failure";
    EXPECT_EQ(to_free, nullptr);
  }
  free(to_free);
  return out;
}

TEST(ReverseName, Names) {
  struct {
    const char *addr;
    const char *zone;
    std::string want;
  } cases[] = {
      {"192.0.2.1", nullptr, "1.2.0.192.in-addr.arpa"},
      {"192.0.2.1", "example.net", "1.2.0.192.example.net"},
      {"192.0.2.1", "example.net.", "1.2.0.192.example.net."},  // the dot stays
      {"192.0.2.1", "", "1.2.0.192."},
      {"0.0.0.0", nullptr, "0.0.0.0.in-addr.arpa"},
      {"10.0.20.100", nullptr, "100.20.0.10.in-addr.arpa"},  // no leading zeros
      {"255.255.255.255", nullptr, "255.255.255.255.in-addr.arpa"},
      {"2001:db8::1", nullptr, v6_name},
      {"2001:db8::1", "ip6.int", v6_name.substr(0, v6_name.size() - 4) + "int"},
      {"::", nullptr,
       "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      {"fedc:ba98:7654:3210:0123:4567:89ab:cdef", nullptr,
       "f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.0.0.1.2.3.4.5.6.7.8.9.a.b.c.d.e.f.ip6.arpa"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " zone " + (c.zone ? c.zone : "(standard)"));
    built b = build(make_sa(c.addr), c.zone);
    EXPECT_EQ(b.r, 0);
    EXPECT_EQ(b.name, c.want);
    EXPECT_FALSE(b.on_heap) << "fits the 100-byte buffer";
  }
}

// The builder asks for zone length plus a fixed reserve: 17 bytes for IPv4 ("255.255.255.255." and
// the NUL) and 65 for IPv6 (32 nibbles with dots, plus the NUL). So an 84-byte zone needs 101
// bytes, one more than the 100-byte buffer, and a 200-byte zone with IPv6 gets a 265-byte
// allocation.
TEST(ReverseName, HeapOnlyBeyondTheBuffer) {
  struct {
    const char *addr;
    size_t zonelen;
    bool on_heap;
    size_t alloc;  // bytes allocated when on the heap
  } cases[] = {
      {"192.0.2.1", 83, false, 0},   // 83 + 17 = 100
      {"192.0.2.1", 84, true, 101},
      {"2001:db8::1", 35, false, 0}, // 35 + 65 = 100
      {"2001:db8::1", 36, true, 101},
      {"2001:db8::1", 200, true, 265},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " with a zone of " + std::to_string(c.zonelen));
    std::string zone(c.zonelen, 'z');
    // The counter is reset per case so that calls counts only this build.
    watch.calls = 0;
    built b = build(make_sa(c.addr), zone.c_str());
    ASSERT_EQ(b.r, 0);
    EXPECT_EQ(b.on_heap, c.on_heap);
    EXPECT_TRUE(b.name.ends_with("." + zone));
    // Without the malloc replacement, calls and last_size stay untouched, so only placement and
    // the name are checked.
    if (REVERSE_TEST_INJECTION) {
      EXPECT_EQ(watch.calls, c.on_heap ? 1 : 0);
      if (c.on_heap) {
        EXPECT_EQ(watch.last_size, c.alloc);
      }
    }
  }
}

TEST(ReverseName, SmallCallerBuffer) {
  // The standard IPv4 zone needs 29 bytes: 28 is too few, 29 is enough.
  EXPECT_TRUE(build(make_sa("192.0.2.1"), nullptr, 28).on_heap);
  EXPECT_FALSE(build(make_sa("192.0.2.1"), nullptr, 29).on_heap);
  // The default IPv6 zone "ip6.arpa" is 8 bytes; 8 + 65 = 73 fits, and 72 does not.
  EXPECT_TRUE(build(make_sa("2001:db8::1"), nullptr, 72).on_heap);
  EXPECT_FALSE(build(make_sa("2001:db8::1"), nullptr, 73).on_heap);
}

TEST(ReverseName, UnsupportedFamily) {
  ovra_sockaddr u;
  memset(&u, 0, sizeof u);
  u.sa.sa_family = AF_UNIX;
  built b = build(u, nullptr);
  EXPECT_EQ(b.r, ENOSYS);
  watch.calls = 0;
  // A 300-byte zone would force a heap allocation, so a call count of zero shows the family was
  // rejected first.
  b = build(u, std::string(300, 'z').c_str());
  EXPECT_EQ(b.r, ENOSYS);
  EXPECT_EQ(watch.calls, 0) << "the family is checked before any allocation";
}

// An 84-byte zone forces the heap path (101 bytes), so every build here reaches the refused
// malloc. refuse is cleared at the end so that later tests allocate normally.
TEST(ReverseName, AllocationFailure) {
  NEED_INJECTION();
  std::string zone(84, 'z');
  watch.refuse = true;
  watch.refuse_errno = ENOMEM;
  EXPECT_EQ(build(make_sa("192.0.2.1"), zone.c_str()).r, ENOMEM);
  watch.refuse_errno = EAGAIN;
  EXPECT_EQ(build(make_sa("192.0.2.1"), zone.c_str()).r, EAGAIN) << "the allocator's errno";
  // An allocator that fails without saying why must not look like success.
  watch.refuse_errno = 0;
  EXPECT_EQ(build(make_sa("192.0.2.1"), zone.c_str()).r, ENOMEM);
  watch.refuse = false;
}

// ---------------------------------------------------------------------------
// Reading a query domain back into an address.

// The domain in wire form behind a 12-byte header, as the label check sees
// it in a query datagram; labels are recorded left to right as the caller
// does, and the first refusal ends the walk.
struct parsed {
  bool ok;
  ovra_rrtype type;
  ovra_sockaddr addr;
};

// Each dot-separated piece, empty ones included, becomes a length byte followed by its text, and
// the recorded offset points at the text rather than the length byte. An empty domain therefore
// yields one empty label before the terminating zero byte.
parsed parse_domain(const std::string &domain) {
  std::string dgram(DNS_HDRSIZE, '\0');
  std::vector<std::pair<int, int>> labels;
  size_t pos = 0;
  while (pos <= domain.size()) {
    size_t dot = domain.find('.', pos);
    if (dot == std::string::npos) dot = domain.size();
    std::string label = domain.substr(pos, dot - pos);
    dgram += (char)label.size();
    labels.push_back({(int)dgram.size(), (int)label.size()});
    dgram += label;
    pos = dot + 1;
  }
  dgram += '\0';

  revparse_state rps;
  // Both the state and the output are filled with junk bytes, so the test depends neither on the
  // parser starting from zeros nor on finish clearing anything it should not.
  memset(&rps, 0xEE, sizeof rps);
  parsed out{false, -1, {}};
  memset(&out.addr, 0xAA, sizeof out.addr);
  for (size_t i = 0; i < labels.size(); i++)
    if (!ovra__revparse_label(&rps, (int)i, dgram.data(), labels[i].first, labels[i].second))
      return out;
  // finish is given the total label count, which it checks against the labels that were recorded.
  out.ok = ovra__revparse_finish(&rps, dgram.data(), (int)labels.size(), &out.type, &out.addr);
  return out;
}

// Zone labels and hex nibbles are matched without regard to case.
TEST(RevParse, Accepted) {
  struct {
    std::string domain;
    const char *addr;
    ovra_rrtype type;
  } cases[] = {
      {"1.2.0.192.in-addr.arpa", "192.0.2.1", ovra_type_a},
      {"1.2.0.192.IN-ADDR.ARPA", "192.0.2.1", ovra_type_a},
      {"1.2.0.192.In-Addr.aRPA", "192.0.2.1", ovra_type_a},
      {"0.0.0.0.in-addr.arpa", "0.0.0.0", ovra_type_a},
      {"255.255.255.255.in-addr.arpa", "255.255.255.255", ovra_type_a},
      {"100.20.0.10.in-addr.arpa", "10.0.20.100", ovra_type_a},
      {v6_name, "2001:db8::1", ovra_type_aaaa},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.IP6.ARPA", "2001:db8::1",
       ovra_type_aaaa},
      {"f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.0.0.1.2.3.4.5.6.7.8.9.a.b.c.d.e.f.ip6.arpa",
       "fedc:ba98:7654:3210:123:4567:89ab:cdef", ovra_type_aaaa},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.domain);
    parsed p = parse_domain(c.domain);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(addr_text(p.addr), c.addr);
    if (c.type == ovra_type_aaaa) {
      // The whole socket address is cleared first: no stray port or scope.
      ovra_sockaddr want = make_sa(c.addr);
      // The junk fill from parse_domain would show up here if any byte of the IPv6 socket address
      // were left unwritten.
      EXPECT_EQ(memcmp(&p.addr, &want, sizeof want), 0);
    } else {
      EXPECT_EQ(p.addr.sa.sa_family, AF_INET);
    }
  }
}

TEST(RevParse, Refused) {
  // Turning the first nibble "1" into "10" keeps 34 labels, but one of them is two characters
  // long.
  std::string v6_two_char = v6_name;
  v6_two_char.replace(0, 1, "10");
  // Dropping "1." leaves 31 nibbles plus the 2 zone labels, 33 in all; prefixing "0." gives 35.
  std::string v6_33 = v6_name.substr(2);
  std::string v6_35 = "0." + v6_name;
  const std::pair<std::string, const char *> cases[] = {
      {"01.2.0.192.in-addr.arpa", "leading zero"},
      {"00.2.0.192.in-addr.arpa", "leading zero in a zero"},
      {"256.2.0.192.in-addr.arpa", "octet above 255"},
      {"1.2.0.1920.in-addr.arpa", "four digits"},
      {"1.2.0.19x.in-addr.arpa", "not a digit"},
      {"1.2.0.c0.in-addr.arpa", "hex digits in an IPv4 name"},
      {"1.2.0.+19.in-addr.arpa", "a sign"},
      {"1..0.192.in-addr.arpa", "an empty octet label"},
      {"2.0.192.in-addr.arpa", "three octets"},
      {"1.1.2.0.192.in-addr.arpa", "five octets"},
      {"1.2.0.192.in-addr.arpa.example", "not at the end of the name"},
      {"1.2.0.192.in-add.arpa", "wrong in-addr label"},
      {"1.2.0.192.in-addr.arp", "wrong arpa label"},
      {"1.2.0.192.ip6.arpa", "IPv6 zone with six labels"},
      {v6_two_char, "a nibble of two characters"},
      {v6_name.substr(0, v6_name.size() - 8) + "ip6.int", "ip6.int"},
      {"g" + v6_name.substr(1), "not a hex digit"},
      {v6_33, "33 labels"},
      {v6_35, "35 labels: the 35th is not even recorded"},
      {"in-addr.arpa", "the zone alone"},
      {"", "the root"},
  };
  for (auto &c : cases) EXPECT_FALSE(parse_domain(c.first).ok) << c.second << ": " << c.first;
}

TEST(RevParse, LabelLimit) {
  revparse_state rps;
  const char dgram[] = "x";
  // Index 33, the 34th label, is the last one recorded, and it takes the largest offset and length
  // that the fields hold.
  EXPECT_TRUE(ovra__revparse_label(&rps, 33, dgram, 65535, 255));
  EXPECT_EQ(rps.labstart[33], 65535);
  EXPECT_EQ(rps.lablen[33], 255);
  // Index 34 and beyond are refused, which is how a name of 35 labels stops in Refused.
  EXPECT_FALSE(ovra__revparse_label(&rps, 34, dgram, 1, 1));
  EXPECT_FALSE(ovra__revparse_label(&rps, 1000, dgram, 1, 1));
}

TEST(RevParseDeathTest, OffsetsBeyondAMessageAssert) {
  revparse_state rps;
  // Offsets above 65535 and lengths above 255 trip assertions whose messages contain these texts.
  EXPECT_DEATH(ovra__revparse_label(&rps, 0, "x", 65536, 1), "labstart <= 65535");
  EXPECT_DEATH(ovra__revparse_label(&rps, 0, "x", 0, 256), "lablen <= 255");
}

// Every name the builder makes for the standard zones reads back as the
// address it came from.
TEST(RevParse, RoundTripWithTheBuilder) {
  for (const char *a : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "10.0.20.100", "::",
                        "2001:db8::1", "fe80::abcd:ef01:2345:6789", "::ffff:192.0.2.1"}) {
    SCOPED_TRACE(a);
    built b = build(make_sa(a), nullptr);
    ASSERT_EQ(b.r, 0);
    parsed p = parse_domain(b.name);
    ASSERT_TRUE(p.ok) << b.name;
    EXPECT_EQ(addr_text(p.addr), addr_text(make_sa(a)));
  }
}

}  // namespace
