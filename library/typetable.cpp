// typetable.cpp - the table of record types and the lookup from a type code to its row.
#include "internal.h"

namespace {

constexpr auto host_label = ovra__hostlabel_check;
constexpr auto fixed_size = ovra__rr_size_fixed;
constexpr auto std_send = ovra__query_send;

// Sorted by code.
constexpr typeinfo type_table[] = {
  {ovra_type_a, "A", nullptr, 4, ovra__plain_final, ovra__ipv4_text, ovra__ipv4_parse,
   ovra__ipv4_swap, host_label, nullptr, fixed_size, std_send},
  {ovra_type_ns_raw, "NS", "raw", 8, ovra__domain_final, ovra__domain_text, ovra__nsptr_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_cname, "CNAME", nullptr, 8, ovra__domain_final, ovra__domain_text, ovra__cname_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_soa_raw, "SOA", "raw", 56, ovra__soa_final, ovra__soa_text, ovra__soa_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_ptr_raw, "PTR", "raw", 8, ovra__domain_final, ovra__domain_text, ovra__nsptr_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_hinfo, "HINFO", nullptr, 32, ovra__hinfo_final, ovra__hinfo_text, ovra__hinfo_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_mx_raw, "MX", "raw", 16, ovra__mx_raw_final, ovra__mx_raw_text, ovra__mx_raw_parse,
   ovra__mx_raw_swap, host_label, nullptr, fixed_size, std_send},
  {ovra_type_txt, "TXT", nullptr, 8, ovra__txt_final, ovra__txt_text, ovra__pa_txt,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_rp_raw, "RP", "raw", 16, ovra__rp_final, ovra__rp_text, ovra__rp_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_aaaa, "AAAA", nullptr, 16, ovra__plain_final, ovra__ipv6_text, ovra__ipv6_parse,
   ovra__ipv6_swap, host_label, nullptr, fixed_size, std_send},
  {ovra_type_srv_raw, "SRV", "raw", 24, ovra__srv_raw_final, ovra__srv_raw_text,
   ovra__srv_raw_parse, ovra__srv_swap, ovra__srv_label, ovra__postsort_srv, fixed_size, std_send},
  {ovra_type_addr, "A", "addr", 32, ovra__plain_final, ovra__addr_text, ovra__addr_parse,
   ovra__addr_swap, host_label, nullptr, ovra__addr_size, ovra__addr_send},
  {ovra_type_ns, "NS", "+addr", 24, ovra__hostaddr_final, ovra__ns_text, ovra__ns_parse,
   ovra__hostaddr_swap, host_label, nullptr, fixed_size, std_send, ovra__hostaddr_keyed},
  {ovra_type_ptr, "PTR", "checked", 8, ovra__domain_final, ovra__domain_text,
   ovra__ptr_checked_parse, nullptr, ovra__ptr_checked_label, nullptr, fixed_size, std_send},
  {ovra_type_mx, "MX", "+addr", 32, ovra__mx_final, ovra__mx_text, ovra__mx_parse,
   ovra__mx_swap, host_label, nullptr, fixed_size, std_send, ovra__mx_keyed},
  {ovra_type_srv, "SRV", "+addr", 40, ovra__srv_final, ovra__srv_text, ovra__srv_parse,
   ovra__srv_swap, ovra__srv_label, ovra__postsort_srv, fixed_size, std_send},
  {ovra_type_soa, "SOA", "822", 56, ovra__soa_final, ovra__soa_text, ovra__soa_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
  {ovra_type_rp, "RP", "822", 16, ovra__rp_final, ovra__rp_text, ovra__rp_parse,
   nullptr, host_label, nullptr, fixed_size, std_send},
};

constexpr bool sorted_by_code() {
  for (size_t i = 1; i < sizeof type_table / sizeof type_table[0]; i++)
    if ((uint32_t)type_table[i - 1].code >= (uint32_t)type_table[i].code) return false;
  return true;
}
static_assert(sorted_by_code(), "the type table is kept sorted by code");

// Any DNS type asked for in the generic form; found by its bit, never searched.
constexpr typeinfo generic_row = {ovra_type_unknown, nullptr, "unknown", 16, ovra__opaque_final,
                                  ovra__opaque_text, ovra__opaque_parse, nullptr, host_label, nullptr,
                                  fixed_size, std_send};

// Bits 24 and 25 choose the address record layout inside the address hooks,
// not a row; the bits above them are either rejected or ignored.
constexpr uint32_t searched_bits = 0x00ffffffu;

// Every row's DNS type is below 64, so a code made of such a type and the
// two form bits (ovra_type_deref, ovra_type_mail822) finds its row, or
// learns there is none, in a table indexed by those eight bits; the binary
// other codes have no row.
constexpr uint32_t DIRECT_TYPES = 64;
constexpr uint32_t FORM_BITS = 0x30000;
constexpr int direct_index(uint32_t code) { return (int)((code & (DIRECT_TYPES - 1)) | (code & FORM_BITS) >> 10); }
struct direct_rows {
  const typeinfo *row[DIRECT_TYPES << 2];
};
constexpr direct_rows make_direct_rows() {
  direct_rows d{};
  for (const typeinfo &r : type_table) d.row[direct_index((uint32_t)r.code)] = &r;
  return d;
}
constexpr bool all_rows_direct() {
  for (const typeinfo &r : type_table)
    if (((uint32_t)r.code & ~FORM_BITS) >= DIRECT_TYPES) return false;
  return true;
}
static_assert(all_rows_direct(), "every row must have a place in the direct table");
constexpr direct_rows direct = make_direct_rows();


}  // namespace

const typeinfo ovra__addr_sub_row = {0, "<addr>", "sub", 32, ovra__plain_final, ovra__addr_text,
                                     ovra__addr_parse, nullptr, host_label, nullptr, ovra__addr_size,
                                     std_send};

const typeinfo *ovra__type_lookup(ovra_rrtype type) {
  uint32_t code = (uint32_t)type;
  if (code & ovra_type_reserved_mask) return nullptr;
  if (code & (uint32_t)ovra_type_unknown) return &generic_row;
  uint32_t key = code & searched_bits;
  if ((key & ~FORM_BITS) < DIRECT_TYPES) return direct.row[direct_index(key)];
  return nullptr;  // no row has a DNS type above 63
}

// Host-name syntax (RFC 952, relaxed by RFC 1123 2.1 to allow a leading digit).
// What a byte may be in a host name: 1 a letter or digit, 2 a hyphen.
constexpr struct host_char_table {
  byte kind[256];
  constexpr host_char_table() : kind() {
    for (int c = 0; c < 256; c++)
      kind[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : c == '-' ? 2 : 0;
  }
} host_chars;

ovra_status ovra__hostname_check(ovra_queryflags flags, const byte *dgram, int dglen) {
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  // A name our builders made: plain labels, no compression, the root last.
  int pos = DNS_HDRSIZE;
  for (;;) {
    OVRA_ASSERT(pos < dglen);
    const int lablen = dgram[pos];
    OVRA_ASSERT(lablen <= DNS_MAXLABEL && lablen < dglen - pos);
    if (!lablen) return ovra_st_ok;
    const byte *label = dgram + pos + 1;
    if (host_chars.kind[label[0]] != 1) return ovra_st_querydomaininvalid;
    for (int i = 1; i < lablen; i++)
      if (!host_chars.kind[label[i]]) return ovra_st_querydomaininvalid;
    pos += 1 + lablen;
  }
}

ovra_status ovra__hostlabel_check(ovra_state, ovra_queryflags flags, checklabel_state *,
                                  qcontext *, int, const byte *dgram, int labstart, int lablen) {
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  const byte *label = dgram + labstart;
  if (lablen && host_chars.kind[label[0]] != 1) return ovra_st_querydomaininvalid;
  for (int i = 1; i < lablen; i++)
    if (!host_chars.kind[label[i]]) return ovra_st_querydomaininvalid;
  return ovra_st_ok;
}
