// types_hostaddr.cpp - NS, MX and SRV records carrying the addresses of their hosts.
#include "internal.h"

void ovra__hostaddr_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__ns_text(vbuf *, ovra_rrtype, const void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__ns_parse(const parseinfo *, int, int, void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
int ovra__hostaddr_swap(ovra_state, const void *, const void *) {
  OVRA_ASSERT(!"not yet written");
  return 0;
}
void ovra__mx_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__mx_text(vbuf *, ovra_rrtype, const void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__mx_parse(const parseinfo *, int, int, void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
int ovra__mx_swap(ovra_state, const void *, const void *) {
  OVRA_ASSERT(!"not yet written");
  return 0;
}
void ovra__srv_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__srv_text(vbuf *, ovra_rrtype, const void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__srv_parse(const parseinfo *, int, int, void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
