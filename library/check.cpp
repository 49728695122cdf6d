// check.cpp - self-checks of the whole resolver state.
#include "internal.h"

void ovra__consistency(ovra_state, ovra_query, consistency_checks) { OVRA_ASSERT(!"not yet written"); }
void ovra_consistency_check(ovra_state, ovra_query) { OVRA_ASSERT(!"not yet written"); }
