// test_hostname.cpp - the host label check.
#include "internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
