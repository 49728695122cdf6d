// test_typetable.cpp - the type table's rows and the lookup from a type code.
#include "internal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <vector>

namespace {

// The searchable rows: each public code with the names the resolver shows
// for it and the layout its answer records have.
struct RowCase {
  ovra_rrtype code;
  const char *type_name, *format_name;
  size_t layout;
};

const RowCase kRows[] = {
    {ovra_type_a, "A", nullptr, sizeof(struct in_addr)},
    {ovra_type_ns_raw, "NS", "raw", sizeof(char *)},
    {ovra_type_cname, "CNAME", nullptr, sizeof(char *)},
    {ovra_type_soa_raw, "SOA", "raw", sizeof(ovra_rr_soa)},
    {ovra_type_ptr_raw, "PTR", "raw", sizeof(char *)},
    {ovra_type_hinfo, "HINFO", nullptr, sizeof(ovra_rr_int_str_pair)},
    {ovra_type_mx_raw, "MX", "raw", sizeof(ovra_rr_int_str)},
    {ovra_type_txt, "TXT", nullptr, sizeof(ovra_rr_int_str *)},
    {ovra_type_rp_raw, "RP", "raw", sizeof(ovra_rr_str_pair)},
    {ovra_type_aaaa, "AAAA", nullptr, sizeof(struct in6_addr)},
    {ovra_type_srv_raw, "SRV", "raw", sizeof(ovra_rr_srv)},
    {ovra_type_addr, "A", "addr", sizeof(ovra_rr_addr)},
    {ovra_type_ns, "NS", "+addr", sizeof(ovra_rr_hostaddr)},
    {ovra_type_ptr, "PTR", "checked", sizeof(char *)},
    {ovra_type_mx, "MX", "+addr", sizeof(ovra_rr_int_hostaddr)},
    {ovra_type_srv, "SRV", "+addr", sizeof(ovra_rr_srv_hostaddr)},
    {ovra_type_soa, "SOA", "822", sizeof(ovra_rr_soa)},
    {ovra_type_rp, "RP", "822", sizeof(ovra_rr_str_pair)},
};

// An address record without ovra_type_bigaddr: room for IPv4 only.
constexpr int kSmallAddr = (int)(offsetof(ovra_rr_addr, addr) + sizeof(struct sockaddr_in));

void expect_name(const char *actual, const char *expected) {
  if (expected)
    EXPECT_STREQ(actual, expected);
  else
    EXPECT_EQ(actual, nullptr);
}

// What every row must have, whatever its type: the hooks that are called
// unconditionally, and a size hook that agrees with the row's layout.
void expect_complete(const typeinfo *row, size_t layout) {
  EXPECT_NE(row->finalise_rr, nullptr);
  EXPECT_NE(row->to_text, nullptr);
  EXPECT_NE(row->parse, nullptr);
  EXPECT_NE(row->check_label, nullptr);
  EXPECT_NE(row->query_send, nullptr);
  ASSERT_NE(row->rr_size, nullptr);
  EXPECT_EQ(row->record_size, (int)layout);
  EXPECT_EQ(row->rr_size(row, row->code | ovra_type_bigaddr), (int)layout);
}

TEST(TypeTable, EachRowIsFoundByItsCodeWithItsNamesAndLayout) {
  for (const RowCase &c : kRows) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
    const typeinfo *row = ovra__type_lookup(c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->code, c.code);
    expect_name(row->type_name, c.type_name);
    expect_name(row->format_name, c.format_name);
    expect_complete(row, c.layout);
    // Only the address row's records shrink without ovra_type_bigaddr.
    EXPECT_EQ(row->rr_size(row, c.code), c.code == ovra_type_addr ? kSmallAddr : (int)c.layout);
  }
}

TEST(TypeTable, TheSearchableRowsAreOneSortedArrayOfExactlyThese) {
  // Every code the search can reach: a sorted table finds each of its rows
  // by its own code, and nothing else; its rows lie in code order.
  std::vector<const typeinfo *> found;
  for (uint32_t high : {0u, (uint32_t)ovra_type_deref, (uint32_t)ovra_type_mail822})
    for (uint32_t low = 0; low <= 0xffff; low++) {
      const typeinfo *row = ovra__type_lookup((ovra_rrtype)(high | low));
      if (!row) continue;
      EXPECT_EQ((uint32_t)row->code, high | low);
      found.push_back(row);
    }
  ASSERT_EQ(found.size(), std::size(kRows));
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i]->code, kRows[i].code);
    if (i) {
      EXPECT_EQ(found[i], found[i - 1] + 1) << "row " << i << " is not next to its predecessor";
    }
  }
}

TEST(TypeTable, GenericAndSubQueryRows) {
  const typeinfo *generic = ovra__type_lookup(ovra_type_unknown);
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->code, ovra_type_unknown);
  expect_name(generic->type_name, nullptr);
  expect_name(generic->format_name, "unknown");
  expect_complete(generic, sizeof(ovra_rr_opaque));

  const typeinfo &sub = ovra__addr_sub_row;
  EXPECT_EQ(sub.code, 0);
  expect_name(sub.type_name, "<addr>");
  expect_name(sub.format_name, "sub");
  expect_complete(&sub, sizeof(ovra_rr_addr));
  // The sub-queries of an address query answer in its record size.
  const typeinfo *addr = ovra__type_lookup(ovra_type_addr);
  ASSERT_NE(addr, nullptr);
  for (ovra_rrtype code : {(int)ovra_type_addr, ovra_type_addr | ovra_type_bigaddr})
    EXPECT_EQ(sub.rr_size(&sub, code), addr->rr_size(addr, code)) << code;
}

// The hooks most rows share, and the rows that take their own in place of
// one of them: a row left out of kOwnHooks must carry every shared one.
struct SharedHooks {
  decltype(typeinfo::check_label) check_label = ovra__hostlabel_check;
  decltype(typeinfo::postsort) postsort = nullptr;
  decltype(typeinfo::rr_size) rr_size = ovra__rr_size_fixed;
  decltype(typeinfo::query_send) query_send = ovra__query_send;
  decltype(typeinfo::swap_keyed) swap_keyed = nullptr;
};

const struct {
  ovra_rrtype code;
  SharedHooks hooks;
} kOwnHooks[] = {
    {ovra_type_srv_raw, {.check_label = ovra__srv_label, .postsort = ovra__postsort_srv}},
    {ovra_type_addr, {.rr_size = ovra__addr_size, .query_send = ovra__addr_send}},
    {ovra_type_ns, {.swap_keyed = ovra__hostaddr_keyed}},
    {ovra_type_ptr, {.check_label = ovra__ptr_checked_label}},
    {ovra_type_mx, {.swap_keyed = ovra__mx_keyed}},
    {ovra_type_srv, {.check_label = ovra__srv_label, .postsort = ovra__postsort_srv}},
};

void expect_hooks(const typeinfo *row, const SharedHooks &want) {
  EXPECT_EQ(row->check_label, want.check_label);
  EXPECT_EQ(row->postsort, want.postsort);
  EXPECT_EQ(row->rr_size, want.rr_size);
  EXPECT_EQ(row->query_send, want.query_send);
  EXPECT_EQ(row->swap_keyed, want.swap_keyed);
}

TEST(TypeTable, RowsTakeTheSharedHooksUnlessTheyHaveTheirOwn) {
  for (const RowCase &c : kRows) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
    SharedHooks want;
    for (const auto &own : kOwnHooks)
      if (own.code == c.code) want = own.hooks;
    const typeinfo *row = ovra__type_lookup(c.code);
    ASSERT_NE(row, nullptr);
    expect_hooks(row, want);
  }
  expect_hooks(ovra__type_lookup(ovra_type_unknown), SharedHooks{});
  expect_hooks(&ovra__addr_sub_row, {.rr_size = ovra__addr_size});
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

}  // namespace
