// status.cpp - status texts, record info, the stable sort and the SIGPIPE guard.
#include "internal.h"

const char *ovra_status_message(ovra_status) { OVRA_ASSERT(!"not yet written"); return nullptr; }
const char *ovra_status_abbrev(ovra_status) { OVRA_ASSERT(!"not yet written"); return nullptr; }
const char *ovra_status_class(ovra_status) { OVRA_ASSERT(!"not yet written"); return nullptr; }
ovra_status ovra_rr_info(ovra_rrtype, const char **, const char **, int *, const void *, char **) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_systemfail;
}
int ovra__rr_size_fixed(const typeinfo *row, ovra_rrtype) { return row->record_size; }
void ovra__insertion_sort(void *, int, int, void *, int (*)(ovra_state, const void *, const void *), ovra_state) {
  OVRA_ASSERT(!"not yet written");
}
void ovra__sigpipe_protect(ovra_state) { OVRA_ASSERT(!"not yet written"); }
void ovra__sigpipe_unprotect(ovra_state) { OVRA_ASSERT(!"not yet written"); }
