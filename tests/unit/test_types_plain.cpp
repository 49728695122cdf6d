// test_types_plain.cpp - plain record types: parsing record data, text forms, finalising, ordering.
#include "internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<byte>;

// Tests the plain record types end to end: the quoted-text escaper, the text forms that
// ovra_rr_info gives hand-built records, sortlist, preference and priority ordering through
// ovra__insertion_sort, the SRV label check, weighted SRV shuffling, each type's parse hook run
// over crafted datagrams, and finalising a parsed record into one answer block. Byte helpers build
// big-endian fields, labels and names. Each parse test puts record data after a fixed 12-byte
// header and the name "example.com", so compression pointers can reach that name. The Ordering and
// PostsortSrv fixtures use a zeroed state record. The Parse fixtures use a live state; its queries
// sit on the wait queue until TearDown discards them, except those Finalise completes itself.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, low 16 bits only; for example u16(5060) gives 0x13 0xc4.
Bytes u16(unsigned v) { return {(byte)(v >> 8), (byte)v}; }
// Network byte order, most significant byte first; bits above 32 are dropped by the byte casts.
Bytes u32(unsigned long v) { return {(byte)(v >> 24), (byte)(v >> 16), (byte)(v >> 8), (byte)v}; }

// One label: its length byte, then its bytes.
Bytes label(const std::string &text) {
  // The length byte is text.size() cast to a byte, and the bytes are copied as given, so a dot,
  // space or quote inside the text stays within this one label, which the CNAME and mailbox cases
  // rely on.
  Bytes out;
  out.push_back((byte)text.size());
  for (char c : text) out.push_back((byte)c);
  return out;
}

// A whole uncompressed name from its labels, ended by the root label.
Bytes name(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const std::string &l : labels) {
    Bytes b = label(l);
    out.insert(out.end(), b.begin(), b.end());
  }
  // The zero byte is the root label; name({"example", "com"}) is 7 "example" 3 "com" 0, thirteen
  // bytes.
  out.push_back(0);
  return out;
}

// The root name on its own: a single zero length byte.
const Bytes kRoot = {0x00};

// Every test datagram starts with a header and the name "example.com" at
// offset 12, which record data can point at (RFC 1035 4.1.4); the record
// data follows it.
const Bytes kHeader = {0x12, 0x34,   // id
                       0x81, 0x80,   // QR RD RA, RCODE 0
                       0x00, 0x00,   // QDCOUNT
                       0x00, 0x01,   // ANCOUNT
                       0x00, 0x00,   // NSCOUNT
                       0x00, 0x00};  // ARCOUNT
// Offset 12 because kHeader is exactly twelve bytes, and record data starts right after these
// thirteen bytes, at offset 25.
const Bytes kExampleCom = name({"example", "com"});  // at offset 12
// The top two bits set mark a compression pointer; the remaining 14 bits, 0x00c, are the target
// offset.
const Bytes kToExampleCom = {0xc0, 0x0c};              // pointer to offset 12
// Offset 255 lies past the end of the short datagrams these tests build, so following it must
// fail.
const Bytes kPointerOut = {0xc0, 0xff};                // pointer past the end

// The escaped text is read back as vb.used bytes rather than as a C string, so the comparison is
// byte for byte.
std::string quoted(const Bytes &data) {
  vbuf_guard g;
  EXPECT_EQ(ovra__quoted_text(&g.vb, data.data(), (int)data.size()), ovra_st_ok);
  return std::string(reinterpret_cast<char *>(g.vb.buf), (size_t)g.vb.used);
}

// The text of one record through the public call; "<status N>" when it fails.
std::string info_text(int type, const void *record) {
  // The three null arguments are left out of every call here; on success the text is a heap string
  // that this helper frees.
  char *text = nullptr;
  ovra_status st = ovra_rr_info(type, nullptr, nullptr, nullptr, record, &text);
  if (st) return "<status " + std::to_string(st) + ">";
  std::string out(text);
  free(text);
  return out;
}

// Uses the same form as info_text's failure text, so an expected status and a failed print compare
// equal.
std::string status_text(ovra_status st) { return "<status " + std::to_string(st) + ">"; }

// ---------------------------------------------------------------------------
// quoted_text.

TEST(QuotedText, EscapesQuotesBackslashesAndUnprintables) {
  // Quotes and backslashes get a backslash; bytes outside space..tilde become \x with two
  // lowercase hex digits; empty input gives just the two quotes.
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{'"', '\\', 'A', '\n'}, "\"\\\"\\\\A\\x0a\""},
      {{}, "\"\""},
      {{' ', '~'}, "\" ~\""},
      {{0x00, 0x1f, 0x7f, 0x80, 0xff}, "\"\\x00\\x1f\\x7f\\x80\\xff\""},
      {{'a', 'b', 'c'}, "\"abc\""},
  };
  for (const auto &c : cases) EXPECT_EQ(quoted(c.in), c.out);
}

// ---------------------------------------------------------------------------
// Text forms of hand-built records.

unsigned char kFive[] = {0x01, 0x02, 0x03, 0x04, 0x05};
// Generic data prints in groups of four bytes as eight hex digits; any leftover bytes follow one
// at a time, as the five-byte case "01020304 05" shows.
unsigned char kEight[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
unsigned char kFour[] = {0xab, 0xcd, 0xef, 0x09};
ovra_rr_opaque kOpaqueFive = {5, kFive};
ovra_rr_opaque kOpaqueEmpty = {0, nullptr};
ovra_rr_opaque kOpaqueEight = {8, kEight};
ovra_rr_opaque kOpaqueFour = {4, kFour};
// A length of 65536 with only five real bytes behind it: the call must reject the record on its
// length alone.
ovra_rr_opaque kOpaqueTooLong = {65536, kFive};
ovra_rr_opaque kOpaqueNegative = {-1, kFive};

// in_addr holds the address in network order, so the host-order constant goes through htonl.
struct in_addr kIpv4 = {htonl(0xc0000201)};  // 192.0.2.1
struct in6_addr kIpv6 = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
// An IPv4-mapped IPv6 address, expected to print with a dotted IPv4 tail.
struct in6_addr kIpv6Mapped = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}}};

char kHostText[] = "host.example";
char kEmpty[] = "";
// Domain records are a char pointer, so the record passed is the address of that pointer; an empty
// string stands for the root and prints as ".".
char *kDomainHost = kHostText;
char *kDomainRoot = kEmpty;

// EXPIRE and MINIMUM use the largest and smallest values; 4294967295 is the largest 32-bit value
// and must print as is.
ovra_rr_soa kSoa = {const_cast<char *>("ns.example"), const_cast<char *>("hostmaster.example"),
                    2024010101UL, 7200, 3600, 1209600, 4294967295UL};
ovra_rr_soa kSoaRootNames = {kEmpty, kEmpty, 0, 0, 0, 0, 0};
// 2^32 does not fit the 32-bit field, so printing must fail with invaliddata.
ovra_rr_soa kSoaSerialTooBig = {kEmpty, kEmpty, 4294967296UL, 0, 0, 0, 0};
ovra_rr_soa kSoaMinimumTooBig = {kEmpty, kEmpty, 0, 0, 0, 0, 4294967296UL};

ovra_rr_int_str_pair kHinfo = {{6, const_cast<char *>("PDP-11")}, {4, const_cast<char *>("UNIX")}};
// The length 3 counts the embedded NUL, so the text must show it as \x00 rather than stop at it.
ovra_rr_int_str_pair kHinfoNul = {{3, const_cast<char *>("a\0b")}, {0, kEmpty}};

ovra_rr_int_str kMx = {10, const_cast<char *>("mx.example")};
ovra_rr_int_str kMxZeroRoot = {0, kEmpty};
// 65535 is the largest 16-bit preference that prints; 65536 and -1 must fail.
ovra_rr_int_str kMxMax = {65535, const_cast<char *>("m")};
ovra_rr_int_str kMxTooBig = {65536, const_cast<char *>("m")};
ovra_rr_int_str kMxNegative = {-1, const_cast<char *>("m")};

// TXT arrays end with the entry {-1, nullptr}; an array holding only that entry prints as empty
// text.
ovra_rr_int_str kTxtNoneArr[] = {{-1, nullptr}};
ovra_rr_int_str kTxtEmptyArr[] = {{0, kEmpty}, {-1, nullptr}};
ovra_rr_int_str kTxtTwoArr[] = {{2, const_cast<char *>("ab")}, {3, const_cast<char *>("c d")},
                                {-1, nullptr}};
// As with domain records, a TXT record is a pointer to its array, so these pointers' addresses are
// what gets passed.
ovra_rr_int_str *kTxtNone = kTxtNoneArr;
ovra_rr_int_str *kTxtEmpty = kTxtEmptyArr;
ovra_rr_int_str *kTxtTwo = kTxtTwoArr;

// The empty second name prints as "."; the same record is used for the 822 and the raw RP rows.
ovra_rr_str_pair kRp = {const_cast<char *>("admin@example.com"), kEmpty};

// Fields are priority, weight, port and target; each of the first three must fit 16 bits, as the
// failing cases below show.
ovra_rr_srv kSrv = {1, 2, 5060, const_cast<char *>("sip.example")};
ovra_rr_srv kSrvRoot = {0, 0, 0, kEmpty};
ovra_rr_srv kSrvPriorityTooBig = {65536, 0, 0, kEmpty};
ovra_rr_srv kSrvWeightNegative = {0, -1, 0, kEmpty};
ovra_rr_srv kSrvPortTooBig = {0, 0, 70000, kEmpty};

TEST(TextForm, HandBuiltRecords) {
  // A generic type is ovra_type_unknown OR-ed with the type number; its text uses the \# form.
  const int generic = ovra_type_unknown | 99;
  const struct {
    const char *what;
    int type;
    const void *record;
    std::string text;
  } cases[] = {
      {"generic, five bytes", generic, &kOpaqueFive, "\\# 5 01020304 05"},
      {"generic, empty", generic, &kOpaqueEmpty, "\\# 0"},
      {"generic, two full groups", generic, &kOpaqueEight, "\\# 8 00112233 44556677"},
      {"generic, one full group", generic, &kOpaqueFour, "\\# 4 abcdef09"},
      {"generic, length over 65535", generic, &kOpaqueTooLong, status_text(ovra_st_invaliddata)},
      {"generic, negative length", generic, &kOpaqueNegative, status_text(ovra_st_invaliddata)},
      {"A", ovra_type_a, &kIpv4, "192.0.2.1"},
      {"AAAA", ovra_type_aaaa, &kIpv6, "2001:db8::1"},
      {"AAAA, mapped", ovra_type_aaaa, &kIpv6Mapped, "::ffff:10.1.2.3"},
      {"NS raw", ovra_type_ns_raw, &kDomainHost, "host.example"},
      {"CNAME of the root", ovra_type_cname, &kDomainRoot, "."},
      {"PTR raw", ovra_type_ptr_raw, &kDomainHost, "host.example"},
      {"SOA", ovra_type_soa_raw, &kSoa,
       "ns.example hostmaster.example 2024010101 7200 3600 1209600 4294967295"},
      {"SOA of root names", ovra_type_soa, &kSoaRootNames, ". . 0 0 0 0 0"},
      {"SOA serial too big", ovra_type_soa_raw, &kSoaSerialTooBig,
       status_text(ovra_st_invaliddata)},
      {"SOA minimum too big", ovra_type_soa, &kSoaMinimumTooBig,
       status_text(ovra_st_invaliddata)},
      {"HINFO", ovra_type_hinfo, &kHinfo, "\"PDP-11\" \"UNIX\""},
      {"HINFO with a NUL", ovra_type_hinfo, &kHinfoNul, "\"a\\x00b\" \"\""},
      {"MX raw", ovra_type_mx_raw, &kMx, "10 mx.example"},
      {"MX raw, 0 and root", ovra_type_mx_raw, &kMxZeroRoot, "0 ."},
      {"MX raw, 65535", ovra_type_mx_raw, &kMxMax, "65535 m"},
      {"MX raw, 65536", ovra_type_mx_raw, &kMxTooBig, status_text(ovra_st_invaliddata)},
      {"MX raw, negative", ovra_type_mx_raw, &kMxNegative, status_text(ovra_st_invaliddata)},
      {"TXT, no strings", ovra_type_txt, &kTxtNone, ""},
      {"TXT, one empty string", ovra_type_txt, &kTxtEmpty, "\"\""},
      {"TXT, two strings", ovra_type_txt, &kTxtTwo, "\"ab\" \"c d\""},
      {"RP", ovra_type_rp, &kRp, "admin@example.com ."},
      {"RP raw", ovra_type_rp_raw, &kRp, "admin@example.com ."},
      {"SRV raw", ovra_type_srv_raw, &kSrv, "1 2 5060 sip.example"},
      {"SRV raw, zeros and root", ovra_type_srv_raw, &kSrvRoot, "0 0 0 ."},
      {"SRV raw, priority", ovra_type_srv_raw, &kSrvPriorityTooBig,
       status_text(ovra_st_invaliddata)},
      {"SRV raw, weight", ovra_type_srv_raw, &kSrvWeightNegative,
       status_text(ovra_st_invaliddata)},
      {"SRV raw, port", ovra_type_srv_raw, &kSrvPortTooBig, status_text(ovra_st_invaliddata)},
  };
  for (const auto &c : cases) EXPECT_EQ(info_text(c.type, c.record), c.text) << c.what;
}

TEST(TextForm, GenericRecordOfTheLongestLength) {
  std::vector<unsigned char> data(65535, 0xee);
  ovra_rr_opaque rec = {65535, data.data()};
  std::string text = info_text(ovra_type_unknown | 1, &rec);
  // 65535 bytes make 16383 full groups plus three leftover bytes, and 16383*4 + 3 = 65535; each
  // group adds a space and eight hex digits (9 characters) and each leftover byte adds a space and
  // two digits (3), after the 8-character "\# 65535".
  ASSERT_EQ(text.size(), std::string("\\# 65535").size() + 16383 * 9 + 3 * 3);
  // Eighteen characters: the 8-character prefix, a space, the first group of eight digits and its
  // trailing space.
  EXPECT_EQ(text.substr(0, 18), "\\# 65535 eeeeeeee ");
  EXPECT_EQ(text.substr(text.size() - 9), " ee ee ee");
}

// ---------------------------------------------------------------------------
// Ordering: the sortlist, preferences and priorities.

class Ordering : public ::testing::Test {
 protected:
  // Zeroing leaves nsortlist at 0, an empty sortlist.
  void SetUp() override { memset(&state_, 0, sizeof state_); }

  // Appends one entry; ovra_text2addr takes len as the room available and writes back the length
  // it used, so len is reset before the mask.
  void add_sortlist(const char *base, const char *mask) {
    ASSERT_LT(state_.nsortlist, MAXSORTLIST);
    sortlist_entry &e = state_.sortlist[state_.nsortlist++];
    socklen_t len = sizeof e.base;
    ASSERT_EQ(ovra_text2addr(base, 0, 0, &e.base.sa, &len), 0);
    len = sizeof e.mask;
    ASSERT_EQ(ovra_text2addr(mask, 0, 0, &e.mask.sa, &len), 0);
  }

  template <class T>
  void sort(std::vector<T> &v, int (*swap)(ovra_state, const void *, const void *)) {
    T scratch;
    ovra__insertion_sort(v.data(), (int)v.size(), sizeof(T), &scratch, swap, &state_);
  }

  ovra_state_record state_;
};

struct in_addr v4(const char *text) {
  struct in_addr a;
  // A bad text is reported but the test goes on with whatever a holds.
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}
struct in6_addr v6(const char *text) {
  struct in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

// Addresses go through the public text call so the expected orders can be written as strings.
std::vector<std::string> texts4(const std::vector<struct in_addr> &v) {
  std::vector<std::string> out;
  for (const auto &a : v) out.push_back(info_text(ovra_type_a, &a));
  return out;
}
std::vector<std::string> texts6(const std::vector<struct in6_addr> &v) {
  std::vector<std::string> out;
  for (const auto &a : v) out.push_back(info_text(ovra_type_aaaa, &a));
  return out;
}

// With no entries every address has the same rank, so nothing may move in either family.
TEST_F(Ordering, EmptySortlistKeepsReplyOrder) {
  std::vector<struct in_addr> a = {v4("10.0.0.9"), v4("1.1.1.1"), v4("10.0.0.1")};
  sort(a, ovra__ipv4_swap);
  EXPECT_EQ(texts4(a), (std::vector<std::string>{"10.0.0.9", "1.1.1.1", "10.0.0.1"}));
  std::vector<struct in6_addr> b = {v6("2001:db8::9"), v6("::1")};
  sort(b, ovra__ipv6_swap);
  EXPECT_EQ(texts6(b), (std::vector<std::string>{"2001:db8::9", "::1"}));
}

TEST_F(Ordering, SortlistEntriesRankInOrderAndTiesKeepReplyOrder) {
  add_sortlist("10.0.0.0", "255.0.0.0");
  add_sortlist("192.168.0.0", "255.255.0.0");
  std::vector<struct in_addr> a = {v4("8.8.8.8"), v4("192.168.1.1"), v4("10.2.2.2"),
                                   v4("10.1.1.1"), v4("192.168.2.2"), v4("9.9.9.9")};
  sort(a, ovra__ipv4_swap);
  EXPECT_EQ(texts4(a), (std::vector<std::string>{"10.2.2.2", "10.1.1.1", "192.168.1.1",
                                                 "192.168.2.2", "8.8.8.8", "9.9.9.9"}));
}

// Rank is the index of the matching entry, and no match gives nsortlist, here 2. A mapped address
// takes the IPv4 entry's rank 1, and the native address takes the IPv6 entry's rank 0.
TEST_F(Ordering, MappedAddressRanksByTheIpv4Entries) {
  add_sortlist("2001:db8::", "ffff:ffff::");
  add_sortlist("10.0.0.0", "255.0.0.0");
  EXPECT_EQ(ovra__sortlist_rank(&state_, AF_INET6, &kIpv6Mapped), 1);
  EXPECT_EQ(ovra__sortlist_rank(&state_, AF_INET6, &kIpv6), 0);
  struct in6_addr other = v6("2001:db9::1");
  EXPECT_EQ(ovra__sortlist_rank(&state_, AF_INET6, &other), 2);
  struct in_addr ten = v4("10.9.8.7");
  EXPECT_EQ(ovra__sortlist_rank(&state_, AF_INET, &ten), 1);

  std::vector<struct in6_addr> b = {v6("fe80::1"), v6("::ffff:10.1.2.3"), v6("2001:db8::5")};
  sort(b, ovra__ipv6_swap);
  EXPECT_EQ(texts6(b), (std::vector<std::string>{"2001:db8::5", "::ffff:10.1.2.3", "fe80::1"}));
}

// Preferences 20, 10, 20, 5 sort to 5 (d), 10 (b), 20 (a), 20 (c); the two 20s keep a before c.
TEST_F(Ordering, MxByPreferenceEqualOnesKeepOrder) {
  char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
  std::vector<ovra_rr_int_str> mx = {{20, a}, {10, b}, {20, c}, {5, d}};
  sort(mx, ovra__mx_raw_swap);
  std::string order;
  for (const auto &m : mx) order += m.str;
  EXPECT_EQ(order, "dbac");
}

// ovra__srv_swap serves both SRV layouts, since the element size is passed to the sort separately.
TEST_F(Ordering, SrvByPriorityInBothLayouts) {
  char a[] = "a", b[] = "b", c[] = "c";
  std::vector<ovra_rr_srv> raw = {{2, 0, 0, a}, {1, 0, 0, b}, {2, 0, 0, c}};
  sort(raw, ovra__srv_swap);
  EXPECT_EQ(std::string(raw[0].host) + raw[1].host + raw[2].host, "bac");

  std::vector<ovra_rr_srv_hostaddr> withaddr(3);
  // The withaddr records are zeroed so that only the fields set here differ; ports tell the two
  // priority-3 records apart.
  memset(withaddr.data(), 0, withaddr.size() * sizeof withaddr[0]);
  withaddr[0].priority = 3, withaddr[0].port = 30;
  withaddr[1].priority = 1, withaddr[1].port = 10;
  withaddr[2].priority = 3, withaddr[2].port = 31;
  sort(withaddr, ovra__srv_swap);
  EXPECT_EQ(withaddr[0].port, 10);
  EXPECT_EQ(withaddr[1].port, 30);
  EXPECT_EQ(withaddr[2].port, 31);
}

// ---------------------------------------------------------------------------
// The SRV label check.

TEST(SrvLabel, FirstTwoLabelsNeedAnUnderscore) {
  // Each case is fed label by label, as a name parser would, growing the datagram as it goes; the
  // loop stops at the first failing label. The first two labels must start with an underscore,
  // later ones must be host labels, and a name must have two labels before the root.
  // ovra_qflag_qc_query turns every check off.
  const struct {
    std::vector<std::string> labels;  // the last one is the root
    ovra_queryflags flags;
    ovra_status expected;
  } cases[] = {
      {{"_sip", "_tcp", "example", ""}, 0, ovra_st_ok},
      {{"_sip", "_tcp", ""}, 0, ovra_st_ok},
      {{"_x!", "_", ""}, 0, ovra_st_ok},  // only the first byte counts
      {{"sip", "_tcp", "example", ""}, 0, ovra_st_querydomaininvalid},
      {{"_sip", "tcp", "example", ""}, 0, ovra_st_querydomaininvalid},
      {{"_sip", ""}, 0, ovra_st_querydomaininvalid},  // fewer than two labels
      {{""}, 0, ovra_st_querydomaininvalid},
      {{"_sip", "_tcp", "bad_host", ""}, 0, ovra_st_querydomaininvalid},
      {{"_sip", "_tcp", "-bad", ""}, 0, ovra_st_querydomaininvalid},
      {{"sip", "tcp", "example", ""}, ovra_qflag_qc_query, ovra_st_ok},
      {{"_sip", ""}, ovra_qflag_qc_query, ovra_st_ok},
      {{"_sip", "_tcp", "bad_host", ""}, ovra_qflag_qc_query, ovra_st_ok},
  };
  for (const auto &c : cases) {
    std::string dgram;
    ovra_status result = ovra_st_ok;
    for (int i = 0; i < (int)c.labels.size() && !result; i++) {
      // start skips the length byte so it points at the label's first text byte.
      int start = (int)dgram.size() + 1;
      // Adding a char to a std::string yields the length byte followed by the label text.
      dgram += (char)c.labels[i].size() + c.labels[i];
      result = ovra__srv_label(nullptr, c.flags, nullptr, nullptr, i,
                               reinterpret_cast<const byte *>(dgram.data()), start,
                               (int)c.labels[i].size());
    }
    std::string joined;
    for (const auto &l : c.labels) joined += l + ".";
    EXPECT_EQ(result, c.expected) << joined << " flags " << c.flags;
  }
}

// ---------------------------------------------------------------------------
// Weighted SRV order.

class PostsortSrv : public ::testing::Test {
 protected:
  // Fixed nrand48 seed words make every draw repeatable, and let tests step a copy of the state to
  // count draws.
  void SetUp() override {
    memset(&state_, 0, sizeof state_);
    state_.randstate[0] = 0x1234;
    state_.randstate[1] = 0x5678;
    state_.randstate[2] = 0x9abc;
  }
  template <class T> void postsort(std::vector<T> &v) {
    // The record size is passed so one call serves every SRV layout.
    ovra__postsort_srv(&state_, v.data(), (int)v.size(), sizeof(T), nullptr);
  }
  ovra_state_record state_;
};

TEST_F(PostsortSrv, PrioritiesAreNeverMixed) {
  // Fifty rounds let the shuffling vary while the priority-1 and priority-2 runs stay in their
  // places; the single priority-3 record must stay last.
  for (int round = 0; round < 50; round++) {
    std::vector<ovra_rr_srv> v = {{1, 5, 1, nullptr}, {1, 5, 2, nullptr}, {1, 1, 3, nullptr},
                                  {2, 0, 4, nullptr}, {2, 7, 5, nullptr}, {3, 1, 6, nullptr}};
    postsort(v);
    std::vector<int> prio, ports_of_1, ports_of_2;
    for (const auto &r : v) {
      prio.push_back(r.priority);
      if (r.priority == 1) ports_of_1.push_back(r.port);
      if (r.priority == 2) ports_of_2.push_back(r.port);
    }
    EXPECT_EQ(prio, (std::vector<int>{1, 1, 1, 2, 2, 3}));
    std::sort(ports_of_1.begin(), ports_of_1.end());
    std::sort(ports_of_2.begin(), ports_of_2.end());
    EXPECT_EQ(ports_of_1, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ports_of_2, (std::vector<int>{4, 5}));
    EXPECT_EQ(v[5].port, 6);
  }
}

// Each draw is taken modulo sum + 1 = 1, so it is always 0 and picks the first record: the order
// stays as it was. One draw is taken for each place but the last in a run, so the run of three
// takes two and the run of two takes one, three in all.
TEST_F(PostsortSrv, AllZeroWeightsKeepTheSortedOrder) {
  std::vector<ovra_rr_srv> v = {{1, 0, 1, nullptr}, {1, 0, 2, nullptr}, {1, 0, 3, nullptr},
                                {4, 0, 4, nullptr}, {4, 0, 5, nullptr}};
  unsigned short before[3];
  memcpy(before, state_.randstate, sizeof before);
  postsort(v);
  for (int i = 0; i < 5; i++) EXPECT_EQ(v[i].port, i + 1);
  // Runs of two or more still draw, one draw per placed record.
  unsigned short expected[3];
  memcpy(expected, before, sizeof expected);
  for (int i = 0; i < 3; i++) nrand48(expected);
  EXPECT_EQ(memcmp(expected, state_.randstate, sizeof expected), 0);
}

// Each priority has a single record, so no draw is made and the random state must stay unchanged.
TEST_F(PostsortSrv, SingleRecordAndSingleRunsAreLeftAlone) {
  unsigned short before[3];
  memcpy(before, state_.randstate, sizeof before);
  std::vector<ovra_rr_srv> v = {{1, 9, 1, nullptr}, {2, 9, 2, nullptr}, {3, 9, 3, nullptr}};
  postsort(v);
  for (int i = 0; i < 3; i++) EXPECT_EQ(v[i].port, i + 1);
  EXPECT_EQ(memcmp(before, state_.randstate, sizeof before), 0);
}

// The sum is 10, so draws r fall in 0..10; the weight-0 record is first only when r is 0, 1 time
// in 11. 11000 trials give a mean of 10000 and a spread of sqrt(11000*10/11*1/11), about 30.
TEST_F(PostsortSrv, WeightTenBeatsWeightZeroTenTimesInEleven) {
  const int draws = 11000;
  int heavy_first = 0;
  for (int i = 0; i < draws; i++) {
    std::vector<ovra_rr_srv> v = {{0, 0, 1, nullptr}, {0, 10, 2, nullptr}};
    postsort(v);
    if (v[0].port == 2) heavy_first++;
    // Ports 1 and 2 must both remain, whichever comes first.
    EXPECT_EQ(v[0].port + v[1].port, 3);
  }
  // 10000 expected; the standard deviation is about 31.
  EXPECT_GT(heavy_first, 9800);
  EXPECT_LT(heavy_first, 10200);
}

// Long runs find each draw's record in a tree of the weights: the draws,
// the records chosen and the swaps must be those of the plain walk.
TEST_F(PostsortSrv, LongRunsDrawAsTheWalkDoes) {
  // Reference walk over one run. For each place but the last, draw r in 0..sum and scan from that
  // place, adding weights until the total reaches r. Swap the record found into the place, then
  // take its weight out of the sum.
  auto walk = [](unsigned short rand[3], std::vector<ovra_rr_srv> &v) {
    long sum = 0;
    for (const auto &r : v) sum += r.weight;
    for (size_t first = 0; first + 2 <= v.size(); first++) {
      long r = nrand48(rand) % (sum + 1);
      size_t search = first;
      long running = v[search].weight;
      while (running < r) running += v[++search].weight;
      std::swap(v[first], v[search]);
      sum -= v[first].weight;
    }
  };
  // A fixed seed keeps the weights the same on every run. The four patterns are random 16-bit
  // weights, all zero, mostly zero with a few weights under 100, and rising weights i+1.
  std::mt19937 rng(5);
  for (int n : {65, 66, 100, 257, 1000}) {
    for (int pattern = 0; pattern < 4; pattern++) {
      SCOPED_TRACE(std::to_string(n) + " records, weights " + std::to_string(pattern));
      std::vector<ovra_rr_srv> v;
      for (int i = 0; i < n; i++) {
        int weight = pattern == 0   ? int(rng() % 65536)
                     : pattern == 1 ? 0
                     : pattern == 2 ? (rng() % 10 ? 0 : int(rng() % 100))
                                    : i + 1;
        // One priority for all records makes a single run; port i records each record's starting
        // position.
        v.push_back({3, weight, i, nullptr});
      }
      std::vector<ovra_rr_srv> expected = v;
      unsigned short rand[3];
      memcpy(rand, state_.randstate, sizeof rand);
      walk(rand, expected);
      postsort(v);
      // The full order and the final random state must both match the reference walk.
      for (int i = 0; i < n; i++) ASSERT_EQ(v[i].port, expected[i].port) << "place " << i;
      EXPECT_EQ(memcmp(rand, state_.randstate, sizeof rand), 0) << "one draw per placed record";
    }
  }
}

TEST_F(PostsortSrv, RecordWiderThanTheWorkAreaIsAnInternalError) {
  // Three ints and 36 bytes make a 48-byte record, larger than the work area that the assertion
  // text names.
  struct wide {
    int priority, weight, port;
    char rest[36];
  };
  std::vector<wide> v(2);
  memset(v.data(), 0, v.size() * sizeof v[0]);
  // The death test matches the failed assertion's text, with its parentheses escaped for the
  // regex.
  EXPECT_DEATH(postsort(v), "rrsz <= sizeof\\(rrtmp\\)");
}

TEST_F(PostsortSrv, WorksOnTheWidestSrvLayout) {
  int first_counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; i++) {
    // The widest layout, zeroed; ports 0, 1 and 2 double as indexes into first_counts.
    std::vector<ovra_rr_srv_hostaddr> v(3);
    memset(v.data(), 0, v.size() * sizeof v[0]);
    for (int k = 0; k < 3; k++) v[k].priority = 7, v[k].weight = 1 + k, v[k].port = k;
    postsort(v);
    first_counts[v[0].port]++;
    EXPECT_EQ(v[0].port + v[1].port + v[2].port, 3);
  }
  // Chances of being first: r in 0..6 picks weight 1 for r <= 1, 2 for r <= 3, 3 otherwise.
  EXPECT_NEAR(first_counts[0], 3000 * 2 / 7, 150);
  EXPECT_NEAR(first_counts[1], 3000 * 2 / 7, 150);
  EXPECT_NEAR(first_counts[2], 3000 * 3 / 7, 150);
}

// ---------------------------------------------------------------------------
// Parse hooks on crafted record data.

class Parse : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real state configured from text with one nameserver, logging to stderr.
    ASSERT_EQ(ovra_init_text(&ads_, 0, stderr, "nameserver 127.0.0.1"), 0);
  }
  void TearDown() override {
    // Discards every query still held, and only then shuts the state down.
    for (ovra_query qu : queries_) ovra__query_discard(qu);
    ovra_shutdown(ads_);
  }

  ovra_query make_query(int type, ovra_queryflags flags) {
    // The type row supplies the parse hook and the record size that the tests use later.
    const typeinfo *row = ovra__type_lookup(type);
    EXPECT_NE(row, nullptr);
    struct timeval now = {1000000, 0};
    ovra_query qu = ovra__query_create(ads_, row, type, flags, now);
    EXPECT_NE(qu, nullptr);
    // Stand it on a queue, as every live query does, so discarding it is sound.
    ovra__wait_link(ads_, qu);
    queries_.push_back(qu);
    return qu;
  }

  // Lays out header, shared name, record data and what follows it, and runs
  // the type's parse hook over the record data.
  ovra_status parse(int type, ovra_queryflags flags, const Bytes &rdata, void *record,
                    const Bytes &after = {}, ovra_query *qu_r = nullptr) {
    // dgram_ is a member so the datagram lives until the next parse.
    ovra_query qu = make_query(type, flags);
    if (qu_r) *qu_r = qu;
    dgram_ = cat({kHeader, kExampleCom, rdata, after});
    // Record data starts at 25, right after the header and the shared name.
    int cbyte = (int)(kHeader.size() + kExampleCom.size());
    parseinfo pai = {ads_, qu, 0, dgram_.data(), (int)dgram_.size(), (int)dgram_.size(), 0, 0,
                     {1000000, 0}};
    // The hook reads record data from cbyte to the given end but may follow pointers anywhere in
    // the datagram.
    return qu->type_row->parse(&pai, cbyte, cbyte + (int)rdata.size(), record);
  }

  // The record's text, or its parse status.
  std::string parsed_text(int type, ovra_queryflags flags, const Bytes &rdata,
                          const Bytes &after = {}) {
    alignas(8) byte record[64];
    // The 0x5a fill keeps a field the hook never sets from passing as zero.
    memset(record, 0x5a, sizeof record);
    ovra_status st = parse(type, flags, rdata, record, after);
    if (st) return status_text(st);
    return info_text(type, record);
  }

  ovra_state ads_ = nullptr;
  std::vector<ovra_query> queries_;
  Bytes dgram_;
};

const ovra_queryflags kAnshost = ovra_qflag_qc_anshost;
const std::string kInvalidData = status_text(ovra_st_invaliddata);
const std::string kDomainInvalid = status_text(ovra_st_answerdomaininvalid);
const std::string kInvalidResponse = status_text(ovra_st_invalidresponse);

TEST_F(Parse, RecordDataOfEachPlainType) {
  const int generic = ovra_type_unknown | 4660;
  // "crossing the end" ends the name's label at the record's end with the root byte only outside
  // it, giving invalidresponse. A 0x41 length byte has top bits 01, giving unknownformat. A space
  // in a host needs quotes, giving domaininvalid unless qc_anshost, when it prints as \040. CNAME
  // always quotes, so the dot in "a.b" prints as \. . Counted strings whose length runs past the
  // record end fail even when the datagram holds the bytes.
  const struct {
    const char *what;
    int type;
    ovra_queryflags flags;
    Bytes rdata;
    Bytes after;  // bytes of the datagram after the record data
    std::string text;
  } cases[] = {
      // Generic form.
      {"generic, five bytes", generic, 0, {1, 2, 3, 4, 5}, {}, "\\# 5 01020304 05"},
      {"generic, empty", generic, 0, {}, {}, "\\# 0"},
      // A and AAAA: exact lengths only.
      {"A", ovra_type_a, 0, {192, 0, 2, 1}, {}, "192.0.2.1"},
      {"A of 3 bytes", ovra_type_a, 0, {192, 0, 2}, {}, kInvalidData},
      {"A of 5 bytes", ovra_type_a, 0, {192, 0, 2, 1, 0}, {}, kInvalidData},
      {"A empty", ovra_type_a, 0, {}, {}, kInvalidData},
      {"AAAA", ovra_type_aaaa, 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       {}, "2001:db8::1"},
      {"AAAA of 15 bytes", ovra_type_aaaa, 0, Bytes(15, 0), {}, kInvalidData},
      {"AAAA of 17 bytes", ovra_type_aaaa, 0, Bytes(17, 0), {}, kInvalidData},
      // NS and PTR raw: one host name filling the data.
      {"NS", ovra_type_ns_raw, 0, name({"ns1", "example", "com"}), {}, "ns1.example.com"},
      {"NS compressed", ovra_type_ns_raw, 0, cat({label("ns1"), kToExampleCom}), {},
       "ns1.example.com"},
      {"NS root", ovra_type_ns_raw, 0, kRoot, {}, "."},
      {"NS with a byte after the name", ovra_type_ns_raw, 0, cat({name({"ns1"}), {0}}), {},
       kInvalidData},
      {"NS crossing the end of the data", ovra_type_ns_raw, 0, label("ns1"), kRoot,
       kInvalidResponse},
      {"NS pointing past the message", ovra_type_ns_raw, 0, kPointerOut, {}, kInvalidData},
      {"NS with a 01xxxxxx length", ovra_type_ns_raw, 0, {0x41, 'a', 0}, {},
       status_text(ovra_st_unknownformat)},
      {"NS needing quotes", ovra_type_ns_raw, 0, cat({label("a b"), kToExampleCom}), {},
       kDomainInvalid},
      {"NS quoted under qc_anshost", ovra_type_ns_raw, kAnshost,
       cat({label("a b"), kToExampleCom}), {}, "a\\040b.example.com"},
      {"PTR with an underscore", ovra_type_ptr_raw, 0, name({"_x", "example"}), {},
       kDomainInvalid},
      {"PTR", ovra_type_ptr_raw, 0, name({"host", "example"}), {}, "host.example"},
      // CNAME: always quoted.
      {"CNAME quoted", ovra_type_cname, 0, cat({label("a.b"), kToExampleCom}), {},
       "a\\.b.example.com"},
      {"CNAME with a byte after", ovra_type_cname, 0, cat({kRoot, {0}}), {}, kInvalidData},
      // SOA: two names, then exactly five 32-bit numbers.
      {"SOA raw", ovra_type_soa_raw, 0,
       cat({label("ns"), kToExampleCom,                // MNAME
            name({"host", "master", "example"}),       // RNAME
            u32(2024010101), u32(7200), u32(3600),     // SERIAL REFRESH RETRY
            u32(1209600), u32(0xffffffff)}),           // EXPIRE MINIMUM
       {}, "ns.example.com host.master.example 2024010101 7200 3600 1209600 4294967295"},
      {"SOA 822", ovra_type_soa, 0,
       cat({label("ns"), kToExampleCom,                  // MNAME
            label("host.master"), kToExampleCom,         // RNAME, local part with a dot
            u32(1), u32(2), u32(3), u32(4), u32(5)}),    // the five numbers
       {}, "ns.example.com host.master@example.com 1 2 3 4 5"},
      {"SOA with 19 bytes of numbers", ovra_type_soa_raw, 0,
       cat({kRoot, kRoot, Bytes(19, 0)}), {}, kInvalidData},
      {"SOA with 21 bytes of numbers", ovra_type_soa_raw, 0,
       cat({kRoot, kRoot, Bytes(21, 0)}), {}, kInvalidData},
      {"SOA MNAME not a host", ovra_type_soa_raw, 0, cat({name({"a_b"}), kRoot, Bytes(20, 0)}),
       {}, kDomainInvalid},
      {"SOA MNAME quoted under qc_anshost", ovra_type_soa_raw, kAnshost,
       cat({name({"a_b"}), kRoot, Bytes(20, 0)}), {}, "a_b . 0 0 0 0 0"},
      // HINFO: two character-strings filling the data.
      {"HINFO", ovra_type_hinfo, 0, cat({label("PDP-11"), label("UNIX")}), {},
       "\"PDP-11\" \"UNIX\""},
      {"HINFO of empty strings", ovra_type_hinfo, 0, {0, 0}, {}, "\"\" \"\""},
      {"HINFO holding a NUL", ovra_type_hinfo, 0, {3, 'a', 0, 'b', 1, 'c'}, {},
       "\"a\\x00b\" \"c\""},
      {"HINFO with one string", ovra_type_hinfo, 0, label("abc"), {}, kInvalidData},
      {"HINFO with a byte after", ovra_type_hinfo, 0, {1, 'a', 1, 'b', 'x'}, {}, kInvalidData},
      {"HINFO first string too long", ovra_type_hinfo, 0, {5, 'a', 'b'}, {0, 0, 0, 0}, kInvalidData},
      {"HINFO second string too long", ovra_type_hinfo, 0, {1, 'a', 2, 'b'}, {'c'}, kInvalidData},
      {"HINFO empty", ovra_type_hinfo, 0, {}, {}, kInvalidData},
      // MX raw: preference, then a host name.
      {"MX", ovra_type_mx_raw, 0, cat({u16(10), label("mx"), kToExampleCom}), {},
       "10 mx.example.com"},
      {"MX 0 to the root", ovra_type_mx_raw, 0, cat({u16(0), kRoot}), {}, "0 ."},
      {"MX 65535", ovra_type_mx_raw, 0, cat({u16(65535), kRoot}), {}, "65535 ."},
      {"MX of one byte", ovra_type_mx_raw, 0, {0}, {}, kInvalidData},
      {"MX empty", ovra_type_mx_raw, 0, {}, {}, kInvalidData},
      {"MX host not a host", ovra_type_mx_raw, 0, cat({u16(1), name({"a b"})}), {},
       kDomainInvalid},
      // TXT: character-strings to the end.
      {"TXT one empty string", ovra_type_txt, 0, {0}, {}, "\"\""},
      {"TXT two strings", ovra_type_txt, 0, cat({label("ab"), label("c")}), {}, "\"ab\" \"c\""},
      {"TXT empty", ovra_type_txt, 0, {}, {}, kInvalidData},
      {"TXT length past the end", ovra_type_txt, 0, {5, 'a', 'b'}, {'c', 'd', 'e'},
       kInvalidData},
      // RP: a mailbox and a domain (always quoted).
      {"RP raw", ovra_type_rp_raw, 0,
       cat({label("admin"), kToExampleCom,             // MBOX-DNAME
            label("in fo"), kToExampleCom}),           // TXT-DNAME
       {}, "admin.example.com in\\040fo.example.com"},
      {"RP 822", ovra_type_rp, 0, cat({label("admin"), kToExampleCom, kRoot}), {},
       "admin@example.com ."},
      {"RP with a byte after", ovra_type_rp, 0, cat({kRoot, kRoot, {0}}), {}, kInvalidData},
      // SRV raw: priority, weight, port, then a host name.
      {"SRV", ovra_type_srv_raw, 0,
       cat({u16(1), u16(2), u16(5060),                 // PRIORITY WEIGHT PORT
            label("sip"), kToExampleCom}),             // TARGET
       {}, "1 2 5060 sip.example.com"},
      {"SRV 65535s to the root", ovra_type_srv_raw, 0,
       cat({u16(65535), u16(65535), u16(65535), kRoot}), {}, "65535 65535 65535 ."},
      {"SRV of five bytes", ovra_type_srv_raw, 0, {0, 1, 0, 2, 0}, {}, kInvalidData},
      {"SRV without a target", ovra_type_srv_raw, 0, cat({u16(1), u16(2), u16(3)}), {},
       kInvalidData},
      {"SRV with a byte after", ovra_type_srv_raw, 0, cat({u16(1), u16(2), u16(3), kRoot, {0}}),
       {}, kInvalidData},
  };
  // Each case reports its description when its text or status differs.
  for (const auto &c : cases) EXPECT_EQ(parsed_text(c.type, c.flags, c.rdata, c.after), c.text) << c.what;
}

// Every prefix of valid record data, cut either by the end of the message or
// by the record's own length, must fail cleanly (or, where the prefix is
// itself well formed, parse and print); the message lies in a block of its
// exact size so that a read past its end is caught under the sanitizers.
TEST_F(Parse, TruncationSweep) {
  const struct {
    const char *what;
    int type;
    Bytes rdata;
    bool prefixes_may_parse;
  } cases[] = {
      {"generic", ovra_type_unknown | 99, {1, 2, 3, 4, 5}, true},
      {"A", ovra_type_a, {192, 0, 2, 1}, false},
      {"AAAA", ovra_type_aaaa, Bytes(16, 7), false},
      {"NS", ovra_type_ns_raw, cat({label("ns1"), kToExampleCom}), false},
      {"CNAME", ovra_type_cname, cat({label("a.b"), label("c"), kRoot}), false},
      {"SOA raw", ovra_type_soa_raw,
       cat({label("ns"), kToExampleCom, label("who"), kToExampleCom, u32(1), u32(2), u32(3),
            u32(4), u32(5)}),
       false},
      {"SOA 822", ovra_type_soa,
       cat({label("ns"), kToExampleCom, label("a b\\"), label("x"), kRoot, u32(1), u32(2),
            u32(3), u32(4), u32(5)}),
       false},
      {"HINFO", ovra_type_hinfo, cat({label("PDP-11"), label("UNIX")}), false},
      {"MX raw", ovra_type_mx_raw, cat({u16(10), label("mx"), kToExampleCom}), false},
      {"TXT", ovra_type_txt, cat({label("ab"), {0}, label("c\\\"d")}), true},
      {"RP raw", ovra_type_rp_raw, cat({label("admin"), kToExampleCom, label("t"), kRoot}), false},
      {"RP 822", ovra_type_rp, cat({label(".admin"), kToExampleCom, label("t"), kRoot}), false},
      {"SRV raw", ovra_type_srv_raw, cat({u16(1), u16(2), u16(3), label("sip"), kToExampleCom}),
       false},
  };
  // Record data in each case starts right after the shared name.
  const int cbyte = (int)(kHeader.size() + kExampleCom.size());
  for (const auto &c : cases) {
    Bytes whole = cat({kHeader, kExampleCom, c.rdata});
    // The whole record data must parse before its prefixes are tried.
    ASSERT_NE(parsed_text(c.type, 0, c.rdata).substr(0, 8), "<status ") << c.what;
    // Cut 0 up to one byte short of the whole data; each cut is tried with the message ending
    // there and with only the record ending there.
    for (int cut = 0; cut < (int)c.rdata.size(); cut++) {
      for (bool message_ends : {true, false}) {
        // When the message ends at the cut, the datagram is truncated too; otherwise the whole
        // datagram stays and only the record's own end moves.
        int dglen = message_ends ? cbyte + cut : (int)whole.size();
        // A block of the exact length, so any read past it lands outside the allocation.
        byte *dg = static_cast<byte *>(malloc((size_t)dglen));
        ASSERT_NE(dg, nullptr);
        memcpy(dg, whole.data(), (size_t)dglen);
        ovra_query qu = make_query(c.type, 0);
        parseinfo pai = {ads_, qu, 0, dg, dglen, dglen, 0, 0, {1000000, 0}};
        alignas(8) byte record[64];
        memset(record, 0x5a, sizeof record);
        ovra_status st = qu->type_row->parse(&pai, cbyte, cbyte + cut, record);
        // The record is printed before the message block is freed.
        std::string text = st ? status_text(st) : info_text(c.type, record);
        free(dg);
        SCOPED_TRACE(testing::Message() << c.what << ", " << cut << " bytes, "
                                        << (message_ends ? "message" : "record") << " ends");
        // Generic and TXT prefixes can themselves be well formed; a prefix that parses must also
        // print.
        if (!st && c.prefixes_may_parse) {
          EXPECT_NE(text.substr(0, 8), "<status ") << text;
          continue;
        }
        // Any other prefix must fail with one of the parse-error statuses, never succeed or fail
        // in another way.
        EXPECT_TRUE(st == ovra_st_invaliddata || st == ovra_st_invalidresponse ||
                    st == ovra_st_unknownformat || st == ovra_st_answerdomaininvalid ||
                    st == ovra_st_answerdomaintoolong)
            << text;
      }
    }
  }
}

TEST_F(Parse, TxtArrayEndsWithTheTerminator) {
  ovra_rr_int_str *array = nullptr;
  // The TXT record is a pointer to the array, so the address of that pointer is passed.
  ASSERT_EQ(parse(ovra_type_txt, 0, cat({{0}, label("xyz")}), &array), ovra_st_ok);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[0].num, 0);
  EXPECT_STREQ(array[0].str, "");
  EXPECT_EQ(array[1].num, 3);
  EXPECT_STREQ(array[1].str, "xyz");
  EXPECT_EQ(array[2].num, -1);
  EXPECT_EQ(array[2].str, nullptr);
}

TEST_F(Parse, GenericEmptyDataHasLengthZero) {
  // The preset -5 shows that empty data really sets the length to 0.
  ovra_rr_opaque rec = {-5, nullptr};
  ASSERT_EQ(parse(ovra_type_unknown | 1, 0, {}, &rec), ovra_st_ok);
  EXPECT_EQ(rec.len, 0);
}

TEST_F(Parse, SoaNumbersAreUnsigned32) {
  ovra_rr_soa soa;
  // Values with the top bit set and the largest values must come back unsigned, not negative.
  ASSERT_EQ(parse(ovra_type_soa_raw, 0,
                  cat({kRoot, kRoot, u32(0x80000000), u32(1), u32(0xfffffffe), u32(0), u32(42)}),
                  &soa),
            ovra_st_ok);
  EXPECT_EQ(soa.serial, 0x80000000UL);
  EXPECT_EQ(soa.refresh, 1UL);
  EXPECT_EQ(soa.retry, 0xfffffffeUL);
  EXPECT_EQ(soa.expire, 0UL);
  EXPECT_EQ(soa.minimum, 42UL);
  EXPECT_STREQ(soa.mname, "");
  EXPECT_STREQ(soa.rname, "");  // the raw row keeps the root mailbox as the root domain
}

// ---------------------------------------------------------------------------
// Mailboxes (RFC 822 6.1 in the 822 rows, a plain domain in the raw rows).

TEST_F(Parse, MailboxForms) {
  const struct {
    const char *what;
    int type;
    Bytes mailbox;
    std::string text;
  } cases[] = {
      {"local part and domain", ovra_type_rp, cat({label("admin"), kToExampleCom}),
       "admin@example.com"},
      {"one dot between letters", ovra_type_rp, cat({label("john.doe"), kToExampleCom}),
       "john.doe@example.com"},
      {"leading dot", ovra_type_rp, cat({label(".abc"), kToExampleCom}),
       "\".abc\"@example.com"},
      {"trailing dot", ovra_type_rp, cat({label("abc."), kToExampleCom}),
       "\"abc.\"@example.com"},
      {"two dots", ovra_type_rp, cat({label("a..b"), kToExampleCom}), "\"a..b\"@example.com"},
      {"lone dot", ovra_type_rp, cat({label("."), kToExampleCom}), "\".\"@example.com"},
      {"space", ovra_type_rp, cat({label("a b"), kToExampleCom}), "\"a b\"@example.com"},
      {"at sign", ovra_type_rp, cat({label("a@b"), kToExampleCom}), "\"a@b\"@example.com"},
      {"other specials", ovra_type_rp, cat({label("(a)<b>,;:[]"), kToExampleCom}),
       "\"(a)<b>,;:[]\"@example.com"},
      {"quote and backslash", ovra_type_rp, cat({label("a\"\\b"), kToExampleCom}),
       "\"a\\\"\\\\b\"@example.com"},
      {"byte above 0x7e", ovra_type_rp, cat({label("caf\xe9"), kToExampleCom}),
       "\"caf\xe9\"@example.com"},
      {"plain atom characters", ovra_type_rp, cat({label("a+b-c_d=e!#$%&'*/?^`{|}~"), kRoot}),
       "a+b-c_d=e!#$%&'*/?^`{|}~@"},
      {"control byte", ovra_type_rp, cat({label("a\x01"), kToExampleCom}), kInvalidData},
      {"DEL", ovra_type_rp, cat({label("a\x7f"), kToExampleCom}), kInvalidData},
      {"0x85", ovra_type_rp, cat({label("a\x85"), kToExampleCom}), kInvalidData},
      {"0xff", ovra_type_rp, cat({label("a\xff"), kToExampleCom}), kInvalidData},
      {"root", ovra_type_rp, kRoot, "."},
      {"one label", ovra_type_rp, name({"postmaster"}), "postmaster@"},
      {"whole name behind a pointer", ovra_type_rp, kToExampleCom, "example@com"},
      {"domain not a host", ovra_type_rp, cat({label("admin"), name({"a_b", "example"})}),
       kDomainInvalid},
      {"mailbox past the message", ovra_type_rp, kPointerOut, kInvalidData},
      {"domain past the message", ovra_type_rp, cat({label("admin"), kPointerOut}), kInvalidData},
      {"raw: one dot between letters", ovra_type_rp_raw, cat({label("john.doe"), kToExampleCom}),
       "john\\.doe.example.com"},
      {"raw: space", ovra_type_rp_raw, cat({label("a b"), kToExampleCom}), "a\\040b.example.com"},
      {"raw: plain", ovra_type_rp_raw, cat({label("admin"), kToExampleCom}), "admin.example.com"},
      {"raw: root", ovra_type_rp_raw, kRoot, ""},
      {"raw: past the message", ovra_type_rp_raw, kPointerOut, kInvalidData},
  };
  // Each mailbox is followed by the root as RP's second name, and only the first string is
  // checked. In the 822 row a dot-atom local part prints plainly before "@"; other local parts are
  // quoted, with a backslash before quote and backslash. Some bytes are refused outright. A root
  // mailbox prints "." in the 822 row but "" in the raw row.
  for (const auto &c : cases) {
    ovra_rr_str_pair rp = {nullptr, nullptr};
    ovra_status st = parse(c.type, 0, cat({c.mailbox, kRoot}), &rp);
    // On failure the status text stands in for the printed name, so a case can expect either.
    std::string got = st ? status_text(st) : std::string(rp.first);
    EXPECT_EQ(got, c.text) << c.what;
  }
}

TEST_F(Parse, MailboxAdvancesPastTheWholeName) {
  // Two mailboxes in a row, the second found right after the first.
  ovra_query qu = make_query(ovra_type_rp, 0);
  // First mailbox: the label "a.b" then a pointer; second: "c" then the root.
  Bytes dg = cat({kHeader, kExampleCom, label("a.b"), kToExampleCom, label("c"), kRoot});
  parseinfo pai = {ads_, qu, 0, dg.data(), (int)dg.size(), (int)dg.size(), 0, 0, {0, 0}};
  int pos = (int)(kHeader.size() + kExampleCom.size());
  char *first = nullptr, *second = nullptr;
  // pos is read as the start and comes back past the whole name.
  ASSERT_EQ(ovra__mailbox_parse(&pai, &pos, (int)dg.size(), &first), ovra_st_ok);
  // The label's four bytes plus the two-byte pointer: pos moves past the pointer, not to the bytes
  // it points at.
  EXPECT_EQ(pos, (int)(kHeader.size() + kExampleCom.size() + 4 + 2));
  ASSERT_EQ(ovra__mailbox_parse(&pai, &pos, (int)dg.size(), &second), ovra_st_ok);
  EXPECT_EQ(pos, (int)dg.size());
  EXPECT_STREQ(first, "a.b@example.com");
  // A single-label mailbox has an empty domain, so it prints with nothing after "@".
  EXPECT_STREQ(second, "c@");
}

// ---------------------------------------------------------------------------
// Finalising: what a record points at moves into the answer block.

class Finalise : public Parse {
 protected:
  // Parses one record into the query's answer, completes the query and takes
  // its answer; the record's text must read the same before and after.
  ovra_answer *complete_one(int type, const Bytes &rdata, std::string *text_before) {
    // Parses into a local record, copies it into interim memory and fills in the answer's records
    // and count. Drops the query from the wait queue and from queries_ (it was the last one
    // added), so TearDown will not discard it. Completes the query and takes the answer, which the
    // caller frees.
    ovra_query qu = nullptr;
    alignas(8) byte record[64];
    EXPECT_EQ(parse(type, 0, rdata, record, {}, &qu), ovra_st_ok);
    *text_before = info_text(type, record);
    void *rrs = ovra__interim_alloc(qu, (size_t)qu->answer->rrsz);
    memcpy(rrs, record, (size_t)qu->answer->rrsz);
    qu->answer->rrs.untyped = rrs;
    qu->answer->nrrs = 1;
    // block_size_ assumes the finished block is the answer header followed by everything allocated
    // as interim.
    block_size_ = sizeof(ovra_answer) + (size_t)qu->interim_allocd;

    ovra__wait_unlink(ads_, qu);
    queries_.pop_back();
    ovra__query_complete(qu);
    ovra_answer *answer = nullptr;
    EXPECT_EQ(ovra__take_finished(ads_, &qu, &answer, nullptr), 0);
    return answer;
  }

  // True when the len bytes at p lie after the answer header and inside the block.
  bool inside(const ovra_answer *answer, const void *p, size_t len) {
    const byte *b = reinterpret_cast<const byte *>(answer);
    const byte *q = static_cast<const byte *>(p);
    return q >= b + sizeof(ovra_answer) && q + len <= b + block_size_;
  }

  size_t block_size_ = 0;
};

TEST_F(Finalise, CountedStringsKeepTheirBytesPastANul) {
  std::string before;
  // The strings are "a\0b" and "\0z", which need 4 and 3 bytes with their NULs; those are the
  // lengths checked.
  ovra_answer *ans = complete_one(ovra_type_hinfo, {3, 'a', 0, 'b', 2, 0, 'z'}, &before);
  ASSERT_NE(ans, nullptr);
  ASSERT_EQ(ans->status, ovra_st_ok);
  const ovra_rr_int_str_pair *h = ans->rrs.intstrpair;
  EXPECT_TRUE(inside(ans, h, sizeof *h));
  EXPECT_TRUE(inside(ans, h->first.str, 4));
  EXPECT_TRUE(inside(ans, h->second.str, 3));
  EXPECT_EQ(info_text(ovra_type_hinfo, h), before);
  EXPECT_EQ(before, "\"a\\x00b\" \"\\x00z\"");
  free(ans);
}

TEST_F(Finalise, TxtArrayAndStringsMove) {
  std::string before;
  // Three strings "one", "" and "\0x" make an array of three entries plus the terminator, four in
  // all.
  ovra_answer *ans = complete_one(ovra_type_txt, cat({label("one"), {0}, {2, 0, 'x'}}), &before);
  ASSERT_NE(ans, nullptr);
  ovra_rr_int_str *arr = *ans->rrs.manyistr;
  EXPECT_TRUE(inside(ans, arr, 4 * sizeof *arr));
  // Each string needs num bytes plus its NUL.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(inside(ans, arr[i].str, (size_t)arr[i].num + 1)) << i;
  EXPECT_EQ(arr[3].num, -1);
  EXPECT_EQ(arr[3].str, nullptr);
  EXPECT_EQ(info_text(ovra_type_txt, ans->rrs.untyped), before);
  EXPECT_EQ(before, "\"one\" \"\" \"\\x00x\"");
  free(ans);
}

TEST_F(Finalise, StringsOfEachTypeMove) {
  const struct {
    int type;
    Bytes rdata;
  } cases[] = {
      {ovra_type_unknown | 77, {9, 8, 7, 6, 5, 4}},
      {ovra_type_a, {127, 0, 0, 1}},
      {ovra_type_ns_raw, cat({label("ns"), kToExampleCom})},
      {ovra_type_cname, kToExampleCom},
      {ovra_type_soa, cat({label("ns"), kToExampleCom, label("a.b"), kToExampleCom,
                           u32(1), u32(2), u32(3), u32(4), u32(5)})},
      {ovra_type_mx_raw, cat({u16(5), label("mx"), kToExampleCom})},
      {ovra_type_rp, cat({label("who"), kToExampleCom, kToExampleCom})},
      {ovra_type_srv_raw, cat({u16(1), u16(2), u16(3), kToExampleCom})},
  };
  // The low 16 bits are the DNS type numbers: 2 NS, 5 CNAME, 6 SOA, 15 MX, 17 RP, 33 SRV, and 77
  // for the generic record made here. A has no pointer to check.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    std::string before;
    ovra_answer *ans = complete_one(c.type, c.rdata, &before);
    ASSERT_NE(ans, nullptr);
    ASSERT_EQ(ans->nrrs, 1);
    // The record itself must have moved into the block, and it must print the same as before.
    EXPECT_TRUE(inside(ans, ans->rrs.untyped, (size_t)ans->rrsz));
    EXPECT_EQ(info_text(c.type, ans->rrs.untyped), before);
    // Every pointer of the record now lies in the block.
    switch (c.type & 0xffff) {
      case 2: case 5:
        EXPECT_TRUE(inside(ans, *ans->rrs.str, strlen(*ans->rrs.str) + 1));
        break;
      case 6:
        EXPECT_TRUE(inside(ans, ans->rrs.soa->mname, 1));
        EXPECT_TRUE(inside(ans, ans->rrs.soa->rname, 1));
        break;
      case 15:
        EXPECT_TRUE(inside(ans, ans->rrs.intstr->str, 1));
        break;
      case 17:
        EXPECT_TRUE(inside(ans, ans->rrs.strpair->first, 1));
        EXPECT_TRUE(inside(ans, ans->rrs.strpair->second, 1));
        break;
      case 33:
        EXPECT_TRUE(inside(ans, ans->rrs.srvraw->host, 1));
        break;
      case 77:
        EXPECT_TRUE(inside(ans, ans->rrs.opaque->data, 6));
        break;
    }
    free(ans);
  }
}

}  // namespace
