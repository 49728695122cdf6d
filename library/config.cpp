// config.cpp - reading the resolver configuration from files, texts and the environment.
#include "internal.h"

void ovra__config_read_files(ovra_state) { OVRA_ASSERT(!"not yet written"); }
void ovra__config_read_text(ovra_state, const char *) { OVRA_ASSERT(!"not yet written"); }
void ovra__addserver(ovra_state, const struct sockaddr *, int) { OVRA_ASSERT(!"not yet written"); }
void ovra__searchlist_release(ovra_state) { OVRA_ASSERT(!"not yet written"); }
void ovra__config_error(ovra_state, const char *, int, const char *, ...) {
  OVRA_ASSERT(!"not yet written");
}
