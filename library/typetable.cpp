// typetable.cpp - the table of record types and the lookup from a type code to its row.
#include "internal.h"

namespace {

// The sizes of the answer records belong to the interface (an answer's
// rrsz): the layouts of ovra.h they are taken from must keep them.
static_assert(sizeof(struct in_addr) == 4 && sizeof(struct in6_addr) == 16 && sizeof(char *) == 8);
static_assert(sizeof(ovra_rr_int_str) == 16 && sizeof(ovra_rr_int_str_pair) == 32 &&
              sizeof(ovra_rr_str_pair) == 16 && sizeof(ovra_rr_opaque) == 16);
static_assert(sizeof(ovra_rr_soa) == 56 && sizeof(ovra_rr_srv) == 24);
static_assert(sizeof(ovra_rr_addr) == 32 && sizeof(ovra_rr_hostaddr) == 24 &&
              sizeof(ovra_rr_int_hostaddr) == 32 && sizeof(ovra_rr_srv_hostaddr) == 40);

// Sorted by code.  Each row names only the hooks in which it differs from
// the defaults of typeinfo.
constexpr typeinfo type_table[] = {
  {.code = ovra_type_a, .type_name = "A",
   .record_size = sizeof(struct in_addr),
   .finalise_rr = ovra__plain_final, .to_text = ovra__ipv4_text, .parse = ovra__ipv4_parse,
   .needs_swap = ovra__ipv4_swap},
  {.code = ovra_type_ns_raw, .type_name = "NS", .format_name = "raw",
   .record_size = sizeof(char *),
   .finalise_rr = ovra__domain_final, .to_text = ovra__domain_text, .parse = ovra__nsptr_parse},
  {.code = ovra_type_cname, .type_name = "CNAME",
   .record_size = sizeof(char *),
   .finalise_rr = ovra__domain_final, .to_text = ovra__domain_text, .parse = ovra__cname_parse},
  {.code = ovra_type_soa_raw, .type_name = "SOA", .format_name = "raw",
   .record_size = sizeof(ovra_rr_soa),
   .finalise_rr = ovra__soa_final, .to_text = ovra__soa_text, .parse = ovra__soa_parse},
  {.code = ovra_type_ptr_raw, .type_name = "PTR", .format_name = "raw",
   .record_size = sizeof(char *),
   .finalise_rr = ovra__domain_final, .to_text = ovra__domain_text, .parse = ovra__nsptr_parse},
  {.code = ovra_type_hinfo, .type_name = "HINFO",
   .record_size = sizeof(ovra_rr_int_str_pair),
   .finalise_rr = ovra__hinfo_final, .to_text = ovra__hinfo_text, .parse = ovra__hinfo_parse},
  {.code = ovra_type_mx_raw, .type_name = "MX", .format_name = "raw",
   .record_size = sizeof(ovra_rr_int_str),
   .finalise_rr = ovra__mx_raw_final, .to_text = ovra__mx_raw_text, .parse = ovra__mx_raw_parse,
   .needs_swap = ovra__mx_raw_swap},
  {.code = ovra_type_txt, .type_name = "TXT",
   .record_size = sizeof(ovra_rr_int_str *),
   .finalise_rr = ovra__txt_final, .to_text = ovra__txt_text, .parse = ovra__pa_txt},
  {.code = ovra_type_rp_raw, .type_name = "RP", .format_name = "raw",
   .record_size = sizeof(ovra_rr_str_pair),
   .finalise_rr = ovra__rp_final, .to_text = ovra__rp_text, .parse = ovra__rp_parse},
  {.code = ovra_type_aaaa, .type_name = "AAAA",
   .record_size = sizeof(struct in6_addr),
   .finalise_rr = ovra__plain_final, .to_text = ovra__ipv6_text, .parse = ovra__ipv6_parse,
   .needs_swap = ovra__ipv6_swap},
  {.code = ovra_type_srv_raw, .type_name = "SRV", .format_name = "raw",
   .record_size = sizeof(ovra_rr_srv),
   .finalise_rr = ovra__srv_raw_final, .to_text = ovra__srv_raw_text, .parse = ovra__srv_raw_parse,
   .needs_swap = ovra__srv_swap, .check_label = ovra__srv_label, .postsort = ovra__postsort_srv},
  {.code = ovra_type_addr, .type_name = "A", .format_name = "addr",
   .record_size = sizeof(ovra_rr_addr),
   .finalise_rr = ovra__plain_final, .to_text = ovra__addr_text, .parse = ovra__addr_parse,
   .needs_swap = ovra__addr_swap, .rr_size = ovra__addr_size, .query_send = ovra__addr_send},
  {.code = ovra_type_ns, .type_name = "NS", .format_name = "+addr",
   .record_size = sizeof(ovra_rr_hostaddr),
   .finalise_rr = ovra__hostaddr_final, .to_text = ovra__ns_text, .parse = ovra__ns_parse,
   .needs_swap = ovra__hostaddr_swap, .swap_keyed = ovra__hostaddr_keyed},
  {.code = ovra_type_ptr, .type_name = "PTR", .format_name = "checked",
   .record_size = sizeof(char *),
   .finalise_rr = ovra__domain_final, .to_text = ovra__domain_text, .parse = ovra__ptr_checked_parse,
   .check_label = ovra__ptr_checked_label},
  {.code = ovra_type_mx, .type_name = "MX", .format_name = "+addr",
   .record_size = sizeof(ovra_rr_int_hostaddr),
   .finalise_rr = ovra__mx_final, .to_text = ovra__mx_text, .parse = ovra__mx_parse,
   .needs_swap = ovra__mx_swap, .swap_keyed = ovra__mx_keyed},
  {.code = ovra_type_srv, .type_name = "SRV", .format_name = "+addr",
   .record_size = sizeof(ovra_rr_srv_hostaddr),
   .finalise_rr = ovra__srv_final, .to_text = ovra__srv_text, .parse = ovra__srv_parse,
   .needs_swap = ovra__srv_swap, .check_label = ovra__srv_label, .postsort = ovra__postsort_srv},
  {.code = ovra_type_soa, .type_name = "SOA", .format_name = "822",
   .record_size = sizeof(ovra_rr_soa),
   .finalise_rr = ovra__soa_final, .to_text = ovra__soa_text, .parse = ovra__soa_parse},
  {.code = ovra_type_rp, .type_name = "RP", .format_name = "822",
   .record_size = sizeof(ovra_rr_str_pair),
   .finalise_rr = ovra__rp_final, .to_text = ovra__rp_text, .parse = ovra__rp_parse},
};

constexpr bool sorted_by_code() {
  for (size_t i = 1; i < sizeof type_table / sizeof type_table[0]; i++)
    if ((uint32_t)type_table[i - 1].code >= (uint32_t)type_table[i].code) return false;
  return true;
}
static_assert(sorted_by_code(), "the type table is kept sorted by code");

// Any DNS type asked for in the generic form; found by its bit, never searched.
constexpr typeinfo generic_row = {
    .code = ovra_type_unknown, .format_name = "unknown",
    .record_size = sizeof(ovra_rr_opaque),
    .finalise_rr = ovra__opaque_final, .to_text = ovra__opaque_text, .parse = ovra__opaque_parse};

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

const typeinfo ovra__addr_sub_row = {
    .code = 0, .type_name = "<addr>", .format_name = "sub",
    .record_size = sizeof(ovra_rr_addr),
    .finalise_rr = ovra__plain_final, .to_text = ovra__addr_text, .parse = ovra__addr_parse,
    .rr_size = ovra__addr_size};

const typeinfo *ovra__type_lookup(ovra_rrtype type) {
  uint32_t code = (uint32_t)type;
  if (code & ovra_type_reserved_mask) return nullptr;
  if (code & (uint32_t)ovra_type_unknown) return &generic_row;
  uint32_t key = code & searched_bits;
  if ((key & ~FORM_BITS) < DIRECT_TYPES) return direct.row[direct_index(key)];
  return nullptr;  // no row has a DNS type above 63
}
