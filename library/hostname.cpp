// hostname.cpp - host-name syntax (RFC 952, relaxed by RFC 1123 2.1 to allow
// a leading digit): the default label check of the type rows, and the same
// check over a whole name the library built.
#include "internal.h"

namespace {

// What a byte may be in a host name: 1 a letter or digit, 2 a hyphen.
constexpr struct host_char_table {
  byte kind[256];
  constexpr host_char_table() : kind() {
    for (int c = 0; c < 256; c++)
      kind[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : c == '-' ? 2 : 0;
  }
} host_chars;

// Letters, digits and hyphens, the first byte no hyphen; the root label passes.
bool host_label_ok(const byte *label, int lablen) {
  if (lablen && host_chars.kind[label[0]] != 1) return false;
  for (int i = 1; i < lablen; i++)
    if (!host_chars.kind[label[i]]) return false;
  return true;
}

}  // namespace

ovra_status ovra__hostname_check(ovra_queryflags flags, const byte *dgram, int dglen) {
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  // A name our builders made: plain labels, no compression, the root last.
  int pos = DNS_HDRSIZE;
  for (;;) {
    OVRA_ASSERT(pos < dglen);
    const int lablen = dgram[pos];
    OVRA_ASSERT(lablen <= DNS_MAXLABEL && lablen < dglen - pos);
    if (!lablen) return ovra_st_ok;
    if (!host_label_ok(dgram + pos + 1, lablen)) return ovra_st_querydomaininvalid;
    pos += 1 + lablen;
  }
}

ovra_status ovra__hostlabel_check(ovra_state, ovra_queryflags flags, checklabel_state *,
                                  qcontext *, int, const byte *dgram, int labstart, int lablen) {
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  return host_label_ok(dgram + labstart, lablen) ? ovra_st_ok : ovra_st_querydomaininvalid;
}
