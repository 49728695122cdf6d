// types_ptr.cpp - the checked PTR type: reverse names confirmed by forward lookups.
#include "internal.h"

ovra_status ovra__ptr_checked_label(ovra_state, ovra_queryflags, checklabel_state *,
                                    qcontext *, int, const byte *, int, int) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
ovra_status ovra__ptr_checked_parse(const parseinfo *, int, int, void *) {
  OVRA_ASSERT(!"not yet written");
  return ovra_st_ok;
}
