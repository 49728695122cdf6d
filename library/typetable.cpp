// typetable.cpp - the table of record types and the lookup from a type code to its row.
#include "internal.h"

#include <stdlib.h>

namespace {

constexpr auto host_label = ovra__hostlabel_check;
constexpr auto fixed_size = ovra__rr_size_fixed;
constexpr auto std_send = ovra__query_send;

// Sorted by code: the lookup searches it as it stands.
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
static_assert(sorted_by_code(), "the type table must be sorted for the binary search");

// Any DNS type asked for in the generic form; found by its bit, never searched.
constexpr typeinfo generic_row = {ovra_type_unknown, nullptr, "unknown", 16, ovra__opaque_final,
                                  ovra__opaque_text, ovra__opaque_parse, nullptr, host_label, nullptr,
                                  fixed_size, std_send};

// Bits 24 and 25 choose the address record layout inside the address hooks,
// not a row; the bits above them are either rejected or ignored.
constexpr uint32_t searched_bits = 0x00ffffffu;

int compare_code(const void *key, const void *elem) {
  uint32_t k = *static_cast<const uint32_t *>(key);
  uint32_t c = (uint32_t) static_cast<const typeinfo *>(elem)->code;
  return k < c ? -1 : k > c ? 1 : 0;
}

}  // namespace

const typeinfo ovra__addr_sub_row = {0, "<addr>", "sub", 32, ovra__plain_final, ovra__addr_text,
                                     ovra__addr_parse, nullptr, host_label, nullptr, ovra__addr_size,
                                     std_send};

const typeinfo *ovra__type_lookup(ovra_rrtype type) {
  uint32_t code = (uint32_t)type;
  if (code & ovra_type_reserved_mask) return nullptr;
  if (code & (uint32_t)ovra_type_unknown) return &generic_row;
  uint32_t key = code & searched_bits;
  return static_cast<const typeinfo *>(bsearch(&key, type_table,
                                               sizeof type_table / sizeof type_table[0],
                                               sizeof type_table[0], compare_code));
}

// Host-name syntax (RFC 952, relaxed by RFC 1123 2.1 to allow a leading digit).
ovra_status ovra__hostlabel_check(ovra_state, ovra_queryflags flags, checklabel_state *,
                                  qcontext *, int, const byte *dgram, int labstart, int lablen) {
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  for (int i = 0; i < lablen; i++) {
    byte c = dgram[labstart + i];
    if (c == '-') {
      if (i == 0) return ovra_st_querydomaininvalid;
      continue;
    }
    if (c >= '0' && c <= '9') continue;
    byte upper = c & ~0x20;
    if (upper >= 'A' && upper <= 'Z') continue;
    return ovra_st_querydomaininvalid;
  }
  return ovra_st_ok;
}
