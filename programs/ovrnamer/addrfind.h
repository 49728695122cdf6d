// addrfind.h - how ovrnamer finds the IPv4 address of a log line and the
// reverse name it looks up for it.
#pragma once

#include <stddef.h>

// The longest lookup name: four groups of three digits, their dots and
// "in-addr.arpa." with its terminator.
constexpr size_t LOOKUP_NAME_SIZE = 4 * 4 + sizeof "in-addr.arpa.";

struct found_address {
  size_t start;  // first digit of the address
  size_t end;    // the whitespace character right after it
  struct {
    size_t at, len;
  } group[4];  // the four digit runs, in line order; a run may be empty
};

// Looks for the first dotted quad in the len bytes at text: a run of one to
// three digits, then three runs of up to three digits, each after a single
// dot, the last one followed by whitespace.  The values are not checked.  A
// failed try goes on scanning at the character that ended it (after the
// whole run of digits), so neither "1.2.3.4.5 " nor "1.2.3.4:80" nor
// "1234.5.6.7 " holds an address, and the end of the text counts as no
// whitespace.
bool find_address(const char *text, size_t len, found_address *found);

// Writes the reverse name of a found address, "D.C.B.A.in-addr.arpa.", into
// name (LOOKUP_NAME_SIZE bytes).
void reverse_lookup_name(const char *text, const found_address &found, char *name);
