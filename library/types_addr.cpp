// types_addr.cpp - address records and the address type that merges A and AAAA.
#include "internal.h"

ovra_status ovra__addr_text(vbuf *, ovra_rrtype, const void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__addr_parse(const parseinfo *, int, int, void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
int ovra__addr_swap(ovra_state, const void *, const void *) {
  OVRA_ASSERT(!"not yet written");
  return 0;
}
int ovra__addr_size(const typeinfo *, ovra_rrtype type) {
  return (type & ovra_type_bigaddr) ? 32 : 20;
}
void ovra__addr_send(ovra_query, struct timeval) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__pap_addr(const parseinfo *, int, size_t, int *, int, ovra_rr_addr *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__csp_addr(vbuf *, const ovra_rr_addr *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
unsigned ovra__addr_families(ovra_state, ovra_rrtype, ovra_queryflags) {
  OVRA_ASSERT(!"not yet written");
  return 1;
}
