// typetable.cpp - the table of record types and its lookup.
#include "internal.h"

const typeinfo ovra__addr_sub_row = {0, "<addr>", "sub", 32, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr};
const typeinfo *ovra__type_lookup(ovra_rrtype) { OVRA_ASSERT(!"not yet written"); return nullptr; }
ovra_status ovra__hostlabel_check(ovra_state, ovra_queryflags, checklabel_state *, qcontext *, int,
                                  const byte *, int, int) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_systemfail;
}
