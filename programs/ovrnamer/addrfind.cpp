// addrfind.cpp - the address finder of ovrnamer.
#include "addrfind.h"

#include <stdio.h>

namespace {

// At most three digits make a group: a longer run of digits is part of some
// other number and ends the try, which goes on after the whole run.
constexpr size_t GROUP_DIGITS_MAX = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whitespace of the C locale: space, tab, newline, vertical tab, form
// feed, carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool find_address(const char *text, size_t len, found_address *found) {
  size_t pos = 0;
  while (pos < len) {
    if (!is_digit(text[pos])) {
      pos++;
      continue;
    }
    size_t start = pos;
    bool matched = true;
    for (int g = 0; g < 4; g++) {
      size_t at = pos;
      while (pos < len && is_digit(text[pos])) pos++;
      found->group[g] = {at, pos - at};
      bool last = g == 3;
      if (pos - at > GROUP_DIGITS_MAX || pos == len || (last ? !is_space(text[pos]) : text[pos] != '.')) {
        matched = false;
        break;
      }
      if (!last) pos++;
    }
    if (matched) {
      found->start = start;
      found->end = pos;
      return true;
    }
    // Scanning goes on at the character that ended the failing group.  It is
    // no digit, so a try never begins in the middle of a run of digits.
  }
  return false;
}

void reverse_lookup_name(const char *text, const found_address &found, char *name) {
  const auto &g = found.group;
  snprintf(name, LOOKUP_NAME_SIZE, "%.*s.%.*s.%.*s.%.*s.in-addr.arpa.", (int)g[3].len, text + g[3].at,
           (int)g[2].len, text + g[2].at, (int)g[1].len, text + g[1].at, (int)g[0].len, text + g[0].at);
}
