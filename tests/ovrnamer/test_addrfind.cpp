// test_addrfind.cpp - the rules by which ovrnamer finds the address of a
// log line, and the reverse name it looks up for it.
#include "addrfind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FindCase {
  const char *name;
  std::string line;
  std::string address;  // empty: no address
  std::string lookup;
};
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

// What the finder makes of a line: the address text from its start up to the
// whitespace after it (which must be there), and the lookup name.
void check(const FindCase &c) {
  found_address f;
  bool found = find_address(c.line.data(), c.line.size(), &f);
  if (c.address.empty()) {
    EXPECT_FALSE(found) << "found " << c.line.substr(f.start, f.end - f.start);
    return;
  }
  ASSERT_TRUE(found);
  ASSERT_LT(f.end, c.line.size());
  EXPECT_EQ(c.line.substr(f.start, f.end - f.start), c.address);
  EXPECT_TRUE(isspace((unsigned char)c.line[f.end]));
  char name[LOOKUP_NAME_SIZE];
  reverse_lookup_name(c.line.data(), f, name);
  EXPECT_EQ(name, c.lookup);
}

class AddressFinder : public ::testing::TestWithParam<FindCase> {};

TEST_P(AddressFinder, FindsTheFirstDottedQuadFollowedByWhitespace) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Lines, AddressFinder,
    ::testing::Values(
        FindCase{"at_start", "10.1.2.3 - - [request]", "10.1.2.3", "3.2.1.10.in-addr.arpa."},
        FindCase{"inside_a_word", "from=192.0.2.7\tx", "192.0.2.7", "7.2.0.192.in-addr.arpa."},
        FindCase{"only_the_first", "a 1.2.3.4 b 5.6.7.8 c", "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        FindCase{"values_not_checked", "999.1.2.3 x", "999.1.2.3", "3.2.1.999.in-addr.arpa."},
        FindCase{"newline_ends_it", "1.2.3.4\n", "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        FindCase{"carriage_return", "1.2.3.4\r\n", "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        FindCase{"vertical_tab", "1.2.3.4\v", "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        FindCase{"form_feed", "1.2.3.4\f", "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        FindCase{"empty_groups", "1... x", "1...", "...1.in-addr.arpa."},
        FindCase{"empty_last_group", "1.2.3. x", "1.2.3.", ".3.2.1.in-addr.arpa."},
        FindCase{"port_follows", "from 192.0.2.7:80 to x", "", ""},
        FindCase{"at_the_very_end", "see 192.0.2.7", "", ""},
        FindCase{"nul_follows", std::string("1.2.3.4\0 x", 10), "", ""},
        FindCase{"fifth_group", "1.2.3.4.5 ", "", ""},
        FindCase{"two_groups_only", "1.2 3.4 x", "", ""},
        // A failed try goes on at the character that ended it, after the
        // whole run of digits: no try begins inside "1234" or "000192", the
        // dot after "4" ends "1.2.3.4" and "5.6.7.8" follows it.
        FindCase{"four_digits", "1234.5.6.7 ", "", ""},
        FindCase{"longer_number_ends_in_a_quad", "id 000192.0.2.1 x", "", ""},
        FindCase{"four_digits_last_group", "12.34.56.7890 x", "", ""},
        FindCase{"eight_groups", "1.2.3.4.5.6.7.8 ", "5.6.7.8", "8.7.6.5.in-addr.arpa."},
        FindCase{"letter_ends_a_try", "1.2.3.4x 5.6.7.8 ", "5.6.7.8", "8.7.6.5.in-addr.arpa."},
        FindCase{"no_digits", "no address on this line\n", "", ""},
        FindCase{"empty", "", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
