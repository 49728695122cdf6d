// test_status.cpp - status texts and classes, and record info.
#include "internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// One expected row: a status value with its abbreviation and its message.
struct StatusCase {
  int status;
  const char *abbrev;
  const char *message;
};

// Statuses are grouped by the ranges that ovra_status_class is tested on below: 0, 1–29, 30–59,
// 60–99, 100–199, 200–299 and 300 up.
const StatusCase kStatuses[] = {
    {0, "ok", "OK"},
    {1, "nomemory", "Out of memory"},
    {2, "unknownrrtype", "Query not implemented in DNS library"},
    {3, "systemfail", "General resolver or system failure"},
    {30, "timeout", "DNS query timed out"},
    {31, "allservfail", "All nameservers failed"},
    {32, "norecurse", "Recursion denied by nameserver"},
    {33, "invalidresponse", "Nameserver sent bad response"},
    {34, "unknownformat", "Nameserver used unknown format"},
    {60, "rcodeservfail", "Nameserver reports failure"},
    {61, "rcodeformaterror", "Query not understood by nameserver"},
    {62, "rcodenotimplemented", "Query not implemented by nameserver"},
    {63, "rcoderefused", "Query refused by nameserver"},
    {64, "rcodeunknown", "Nameserver sent unknown response code"},
    {100, "inconsistent", "Inconsistent resource records in DNS"},
    {101, "prohibitedcname", "DNS alias found where canonical name wanted"},
    {102, "answerdomaininvalid", "Found syntactically invalid domain name"},
    {103, "answerdomaintoolong", "Found overly-long domain name"},
    {104, "invaliddata", "Found invalid DNS data"},
    {200, "querydomainwrong", "Domain invalid for particular DNS query type"},
    {201, "querydomaininvalid", "Domain name is syntactically invalid"},
    {202, "querydomaintoolong", "Domain name or component is too long"},
    {300, "nxdomain", "No such domain"},
    {301, "nodata", "No such data"},
};

// The ASSERTs stop a row at the first missing text, and SCOPED_TRACE names the status in any
// failure.
TEST(StatusTexts, EveryStatusHasItsAbbreviationAndMessage) {
  for (const StatusCase &c : kStatuses) {
    SCOPED_TRACE(c.status);
    ASSERT_NE(ovra_status_abbrev(c.status), nullptr);
    ASSERT_NE(ovra_status_message(c.status), nullptr);
    EXPECT_STREQ(ovra_status_abbrev(c.status), c.abbrev);
    EXPECT_STREQ(ovra_status_message(c.status), c.message);
  }
}

// Neither text may exist for these values. They include gaps inside each range, the edges of the
// ranges, and negatives down to INT_MIN.
TEST(StatusTexts, ValuesOutsideTheTableHaveNoText) {
  // Neighbours of rows, the class bounds, and values that are only in the
  // table when compared the wrong way round (negative as unsigned).
  for (int st : {4, 5, 29, 35, 59, 65, 99, 105, 199, 203, 299, 302, 499, 500, -1, -300,
                 INT_MIN, INT_MAX}) {
    SCOPED_TRACE(st);
    EXPECT_EQ(ovra_status_abbrev(st), nullptr);
    EXPECT_EQ(ovra_status_message(st), nullptr);
  }
}

// The class depends only on the range, not on the table. For example, 5 has no text yet is
// localfail, and 499 is permfail. The range bounds are 0 ok, 1–29 localfail, 30–59 remotefail,
// 60–99 tempfail, 100–199 misconfig, 200–299 misquery and 300–499 permfail.
TEST(StatusTexts, ClassCoversEveryValueUpToItsBound) {
  const struct {
    int status;
    const char *cls;
  } cases[] = {
      {0, "ok"},          {1, "localfail"},   {5, "localfail"},  {29, "localfail"},
      {30, "remotefail"}, {59, "remotefail"}, {60, "tempfail"},  {99, "tempfail"},
      {100, "misconfig"}, {199, "misconfig"}, {200, "misquery"}, {299, "misquery"},
      {300, "permfail"},  {301, "permfail"},  {499, "permfail"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_NE(ovra_status_class(c.status), nullptr);
    EXPECT_STREQ(ovra_status_class(c.status), c.cls);
  }
}

// Negative values and values from 500 upward belong to no class.
TEST(StatusTexts, ClassOfValuesOutsideTheRangeIsNone) {
  for (int st : {500, 501, 1000, INT_MAX, -1, -499, INT_MIN}) {
    SCOPED_TRACE(st);
    EXPECT_EQ(ovra_status_class(st), nullptr);
  }
}

// Cross-checks that no table row falls outside the classified ranges.
TEST(StatusTexts, EveryTableStatusLiesInTheClassOfItsRange) {
  for (const StatusCase &c : kStatuses)
    EXPECT_NE(ovra_status_class(c.status), nullptr) << c.status;
}

// ---------------------------------------------------------------------------
// Record info.

// Every code the type table answers for, with a few that reach a row through
// the bits the lookup strips or ignores.
const int kKnownCodes[] = {0x1,     0x2,     0x5,     0x6,      0xc,      0xd,
                           0xf,     0x10,    0x11,    0x1c,     0x21,     0x10001,
                           0x10002, 0x1000c, 0x1000f, 0x10021,  0x20006,  0x20011,
                           0x40000, 0x40001, 0x4ffff, 0x20000001, 0x1000001};
// Each of these must be answered with unknownrrtype. Some differ from known codes only in high
// bits: 0x1000001 is known while 0x10000001 and 0x04000001 are not, so only some high bits are
// ignored.
const int kRejectedCodes[] = {0, 0x3, 0x10003, 0x20012, (int)0x80000001u, 0x10000001, 0x04000001};

// Every output pointer may be null. A known code then just reports ok.
TEST(RrInfo, NoRecordAndNoOutputsIsOkForEveryKnownCode) {
  for (int code : kKnownCodes)
    EXPECT_EQ(ovra_rr_info(code, nullptr, nullptr, nullptr, nullptr, nullptr), ovra_st_ok)
        << std::hex << code;
}

// The outputs start as sentinels: "untouched" names, size -7, and a text pointer aimed at size, an
// address the call could not return itself. Any write on rejection would show.
TEST(RrInfo, RejectedCodeIsUnknownAndWritesNothing) {
  for (int code : kRejectedCodes) {
    SCOPED_TRACE(code);
    const char *tn = "untouched", *fn = "untouched";
    int size = -7;
    char *text = reinterpret_cast<char *>(&size);
    ovra_rr_opaque rec = {0, nullptr};
    EXPECT_EQ(ovra_rr_info(code, &tn, &fn, &size, &rec, &text), ovra_st_unknownrrtype);
    EXPECT_STREQ(tn, "untouched");
    EXPECT_STREQ(fn, "untouched");
    EXPECT_EQ(size, -7);
    EXPECT_EQ(text, reinterpret_cast<char *>(&size));
  }
}

// The names and the record size are read from the code's row. A row may have no type name
// (unknown|99) or no format name (A), and the call then stores null.
TEST(RrInfo, NamesAndSizeComeFromTheRow) {
  const struct {
    int code;
    const char *type_name, *format_name;
    int size;
  } cases[] = {
      {ovra_type_a, "A", nullptr, 4},
      {ovra_type_mx_raw, "MX", "raw", 16},
      {ovra_type_srv, "SRV", "+addr", 40},
      {ovra_type_rp, "RP", "822", 16},
      {ovra_type_unknown | 99, nullptr, "unknown", 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    const char *tn = "x", *fn = "x";
    int size = -1;
    ASSERT_EQ(ovra_rr_info(c.code, &tn, &fn, &size, nullptr, nullptr), ovra_st_ok);
    if (c.type_name)
      EXPECT_STREQ(tn, c.type_name);
    else
      EXPECT_EQ(tn, nullptr);
    if (c.format_name)
      EXPECT_STREQ(fn, c.format_name);
    else
      EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(size, c.size);
  }
}

// The same address type reports 20 bytes without ovra_type_bigaddr and 32 with it.
TEST(RrInfo, AddressRecordSizeFollowsTheSizeBitOfTheCode) {
  int size = 0;
  ASSERT_EQ(ovra_rr_info(ovra_type_addr, nullptr, nullptr, &size, nullptr, nullptr), ovra_st_ok);
  EXPECT_EQ(size, 20);
  ASSERT_EQ(ovra_rr_info(ovra_type_addr | ovra_type_bigaddr, nullptr, nullptr, &size, nullptr,
                         nullptr),
            ovra_st_ok);
  EXPECT_EQ(size, 32);
}

// Five unknown-format bytes render as "\# 5", then the hex in groups, here "deadbeef" and "01".
// The string is exactly that long and the caller frees it with free().
TEST(RrInfo, TextIsExactlySizedAndOwnedByTheCaller) {
  const unsigned char data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  ovra_rr_opaque rec = {5, const_cast<unsigned char *>(data)};
  char *text = nullptr;
  ASSERT_EQ(ovra_rr_info(ovra_type_unknown | 300, nullptr, nullptr, nullptr, &rec, &text),
            ovra_st_ok);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "\\# 5 deadbeef 01");
  free(text);
}

// 70000 does not fit a 16-bit MX preference. The call must fail with invaliddata and leave the
// caller's text pointer at the sentinel.
TEST(RrInfo, FailedTextFormStoresNoText) {
  ovra_rr_int_str mx = {70000, const_cast<char *>("mx.example")};
  char sentinel;
  char *text = &sentinel;
  EXPECT_EQ(ovra_rr_info(ovra_type_mx_raw, nullptr, nullptr, nullptr, &mx, &text),
            ovra_st_invaliddata);
  EXPECT_EQ(text, &sentinel);
}

}  // namespace
