// logging.cpp - diagnostic lines and the default file logger.
#include "internal.h"

void ovra__log_to_file(ovra_state, void *, const char *, va_list) { OVRA_ASSERT(!"not yet written"); }
void ovra__log_debug(ovra_state, int, ovra_query, const char *, ...) { OVRA_ASSERT(!"not yet written"); }
void ovra__log_warning(ovra_state, int, ovra_query, const char *, ...) { OVRA_ASSERT(!"not yet written"); }
void ovra__log_diag(ovra_state, int, ovra_query, const char *, ...) { OVRA_ASSERT(!"not yet written"); }
void ovra__log_line(ovra_state, const char *, int, int, ovra_query, const char *, va_list) {
  OVRA_ASSERT(!"not yet written");
}
void ovra__log_printf(ovra_state, const char *, ...) { OVRA_ASSERT(!"not yet written"); }
void ovra__log_va(ovra_state, const char *, va_list) { OVRA_ASSERT(!"not yet written"); }
const char *ovra__domain_text_for_log(ovra_state, int, ovra_query, vbuf *, const byte *, int, int) {
  OVRA_ASSERT(!"not yet written");
  return "";
}
