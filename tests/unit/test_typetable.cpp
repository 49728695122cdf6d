// test_typetable.cpp - the type table's rows, the lookup from a type code, and the host label check.
#include "internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Final = void (*)(ovra_query, void *);
using Text = ovra_status (*)(vbuf *, ovra_rrtype, const void *);
using Parse = ovra_status (*)(const parseinfo *, int, int, void *);
using Swap = int (*)(ovra_state, const void *, const void *);
using Label = ovra_status (*)(ovra_state, ovra_queryflags, checklabel_state *, qcontext *, int,
                              const byte *, int, int);
using Postsort = void (*)(ovra_state, void *, int, int, const typeinfo *);
using Size = int (*)(const typeinfo *, ovra_rrtype);
using Send = void (*)(ovra_query, struct timeval);

struct RowCase {
  int code;
  const char *type_name, *format_name;
  int record_size;
  Final finalise_rr;
  Text to_text;
  Parse parse;
  Swap needs_swap;
  Label check_label;
  Postsort postsort;
  Size rr_size;
  Send query_send;
};

constexpr Label kHost = ovra__hostlabel_check;
constexpr Size kFixed = ovra__rr_size_fixed;
constexpr Send kSend = ovra__query_send;

// The searchable rows as the resolver documents them, in storage order.
const RowCase kRows[] = {
    {0x1, "A", nullptr, 4, ovra__plain_final, ovra__ipv4_text, ovra__ipv4_parse, ovra__ipv4_swap,
     kHost, nullptr, kFixed, kSend},
    {0x2, "NS", "raw", 8, ovra__domain_final, ovra__domain_text, ovra__nsptr_parse, nullptr, kHost,
     nullptr, kFixed, kSend},
    {0x5, "CNAME", nullptr, 8, ovra__domain_final, ovra__domain_text, ovra__cname_parse, nullptr,
     kHost, nullptr, kFixed, kSend},
    {0x6, "SOA", "raw", 56, ovra__soa_final, ovra__soa_text, ovra__soa_parse, nullptr, kHost,
     nullptr, kFixed, kSend},
    {0xc, "PTR", "raw", 8, ovra__domain_final, ovra__domain_text, ovra__nsptr_parse, nullptr,
     kHost, nullptr, kFixed, kSend},
    {0xd, "HINFO", nullptr, 32, ovra__hinfo_final, ovra__hinfo_text, ovra__hinfo_parse, nullptr,
     kHost, nullptr, kFixed, kSend},
    {0xf, "MX", "raw", 16, ovra__mx_raw_final, ovra__mx_raw_text, ovra__mx_raw_parse,
     ovra__mx_raw_swap, kHost, nullptr, kFixed, kSend},
    {0x10, "TXT", nullptr, 8, ovra__txt_final, ovra__txt_text, ovra__pa_txt, nullptr, kHost,
     nullptr, kFixed, kSend},
    {0x11, "RP", "raw", 16, ovra__rp_final, ovra__rp_text, ovra__rp_parse, nullptr, kHost, nullptr,
     kFixed, kSend},
    {0x1c, "AAAA", nullptr, 16, ovra__plain_final, ovra__ipv6_text, ovra__ipv6_parse,
     ovra__ipv6_swap, kHost, nullptr, kFixed, kSend},
    {0x21, "SRV", "raw", 24, ovra__srv_raw_final, ovra__srv_raw_text, ovra__srv_raw_parse,
     ovra__srv_swap, ovra__srv_label, ovra__postsort_srv, kFixed, kSend},
    {0x10001, "A", "addr", 32, ovra__plain_final, ovra__addr_text, ovra__addr_parse,
     ovra__addr_swap, kHost, nullptr, ovra__addr_size, ovra__addr_send},
    {0x10002, "NS", "+addr", 24, ovra__hostaddr_final, ovra__ns_text, ovra__ns_parse,
     ovra__hostaddr_swap, kHost, nullptr, kFixed, kSend},
    {0x1000c, "PTR", "checked", 8, ovra__domain_final, ovra__domain_text, ovra__ptr_checked_parse,
     nullptr, ovra__ptr_checked_label, nullptr, kFixed, kSend},
    {0x1000f, "MX", "+addr", 32, ovra__mx_final, ovra__mx_text, ovra__mx_parse, ovra__mx_swap,
     kHost, nullptr, kFixed, kSend},
    {0x10021, "SRV", "+addr", 40, ovra__srv_final, ovra__srv_text, ovra__srv_parse,
     ovra__srv_swap, ovra__srv_label, ovra__postsort_srv, kFixed, kSend},
    {0x20006, "SOA", "822", 56, ovra__soa_final, ovra__soa_text, ovra__soa_parse, nullptr, kHost,
     nullptr, kFixed, kSend},
    {0x20011, "RP", "822", 16, ovra__rp_final, ovra__rp_text, ovra__rp_parse, nullptr, kHost,
     nullptr, kFixed, kSend},
};

const RowCase kGeneric = {0x40000, nullptr, "unknown", 16, ovra__opaque_final, ovra__opaque_text,
                          ovra__opaque_parse, nullptr, kHost, nullptr, kFixed, kSend};
const RowCase kSub = {0, "<addr>", "sub", 32, ovra__plain_final, ovra__addr_text,
                      ovra__addr_parse, nullptr, kHost, nullptr, ovra__addr_size, kSend};

void expect_name(const char *actual, const char *expected) {
  if (expected)
    EXPECT_STREQ(actual, expected);
  else
    EXPECT_EQ(actual, nullptr);
}

void expect_row(const typeinfo *row, const RowCase &c) {
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->code, c.code);
  expect_name(row->type_name, c.type_name);
  expect_name(row->format_name, c.format_name);
  EXPECT_EQ(row->record_size, c.record_size);
  EXPECT_EQ(row->finalise_rr, c.finalise_rr);
  EXPECT_EQ(row->to_text, c.to_text);
  EXPECT_EQ(row->parse, c.parse);
  EXPECT_EQ(row->needs_swap, c.needs_swap);
  EXPECT_EQ(row->check_label, c.check_label);
  EXPECT_EQ(row->postsort, c.postsort);
  EXPECT_EQ(row->rr_size, c.rr_size);
  EXPECT_EQ(row->query_send, c.query_send);
}

TEST(TypeTable, EverySearchableRowIsFoundByItsCodeWithItsHooks) {
  for (const RowCase &c : kRows) {
    SCOPED_TRACE(c.code);
    expect_row(ovra__type_lookup(c.code), c);
  }
}

TEST(TypeTable, GenericAndSubQueryRows) {
  expect_row(ovra__type_lookup(0x40000), kGeneric);
  expect_row(&ovra__addr_sub_row, kSub);
}

TEST(TypeTable, FixedSizeHookReturnsTheRowsSize) {
  for (const RowCase &c : kRows) {
    const typeinfo *row = ovra__type_lookup(c.code);
    ASSERT_NE(row, nullptr);
    if (row->rr_size == ovra__rr_size_fixed) {
      EXPECT_EQ(row->rr_size(row, c.code | ovra_type_bigaddr), c.record_size) << c.code;
    }
  }
}

TEST(TypeLookup, CodesAndTheRowTheyFind) {
  const typeinfo *generic = ovra__type_lookup(0x40000);
  ASSERT_NE(generic, nullptr);
  const struct {
    unsigned code;
    int row;  // the code of the row found; -1 for none, 0x40000 for the generic row
  } cases[] = {
      // The generic bit wins over everything but the reserved bits.
      {0x40001, 0x40000},
      {0x4ffff, 0x40000},
      {0x50001, 0x40000},
      {0x60006, 0x40000},
      {0x1040001, 0x40000},
      {0x84000000, -1},
      // Reserved bits reject, whatever else is set.
      {0x80000001, -1},
      {0x10000001, -1},
      {0x08000001, -1},
      {0x04000001, -1},
      // Bits 29 and 30 are neither searched nor rejected.
      {0x20000001, 0x1},
      {0x40000001, 0x1},
      // Bits 24 and 25 shape address records, not rows.
      {0x01000001, 0x1},
      {0x02000001, 0x1},
      {0x03010001, 0x10001},
      {0x0100000f, 0xf},
      // Between rows, below the first and above the last.
      {0x3, -1},
      {0x10003, -1},
      {0x20001, -1},
      {0x20012, -1},
      {0xffff, -1},
      {0x30011, -1},
      {0x0, -1},  // the sub-query row is never found
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
    const typeinfo *row = ovra__type_lookup((ovra_rrtype)c.code);
    if (c.row < 0) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->code, c.row);
      if (c.row == 0x40000) {
        EXPECT_EQ(row, generic);
      }
    }
  }
}

TEST(TypeLookup, TheSubQueryRowStandsOutsideTheSearch) {
  EXPECT_NE(ovra__type_lookup(0), &ovra__addr_sub_row);
  for (const RowCase &c : kRows) EXPECT_NE(ovra__type_lookup(c.code), &ovra__addr_sub_row);
}

// ---------------------------------------------------------------------------
// Host label check.

ovra_status check(const std::string &label, ovra_queryflags flags = 0, int labnum = 0) {
  // Put the label at an offset so that labstart is honoured.
  std::string dgram = "##" + label;
  return ovra__hostlabel_check(nullptr, flags, nullptr, nullptr, labnum,
                               reinterpret_cast<const byte *>(dgram.data()), 2,
                               (int)label.size());
}

TEST(HostLabelCheck, HostNameSyntax) {
  const struct {
    std::string label;
    ovra_status expected;
  } cases[] = {
      {"a-b", ovra_st_ok},
      {"-ab", ovra_st_querydomaininvalid},
      {"ab-", ovra_st_ok},
      {"-", ovra_st_querydomaininvalid},
      {"a_b", ovra_st_querydomaininvalid},
      {"_sip", ovra_st_querydomaininvalid},
      {"a.b", ovra_st_querydomaininvalid},
      {"a b", ovra_st_querydomaininvalid},
      {"MiXeD09", ovra_st_ok},
      {"0start", ovra_st_ok},
      {"AZaz", ovra_st_ok},
      {"", ovra_st_ok},  // the root label
      // Neighbours of the letter ranges, with and without bit 0x20.
      {"@", ovra_st_querydomaininvalid},
      {"[", ovra_st_querydomaininvalid},
      {"`", ovra_st_querydomaininvalid},
      {"{", ovra_st_querydomaininvalid},
      {"/", ovra_st_querydomaininvalid},
      {":", ovra_st_querydomaininvalid},
      {std::string("a\0b", 3), ovra_st_querydomaininvalid},
      {"caf\xc3\xa9", ovra_st_querydomaininvalid},
      {"\xc1", ovra_st_querydomaininvalid},  // 0xc1 & ~0x20 is 'A' + 0x80
  };
  for (const auto &c : cases) EXPECT_EQ(check(c.label), c.expected) << "label \"" << c.label << '"';
}

TEST(HostLabelCheck, QuotingFlagLetsEveryLabelThrough) {
  for (const char *label : {"-ab", "a_b", "a.b", "a b", "\x01\xff"})
    EXPECT_EQ(check(label, ovra_qflag_qc_query), ovra_st_ok) << label;
}

}  // namespace
