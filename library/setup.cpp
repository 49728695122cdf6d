// setup.cpp - creating, configuring, walking and shutting down a resolver state.
#include "internal.h"

int ovra_init(ovra_state *, ovra_initflags, FILE *) {
  OVRA_ASSERT(!"not yet written");
  return ENOSYS;
}
int ovra_init_text(ovra_state *, ovra_initflags, FILE *, const char *) {
  OVRA_ASSERT(!"not yet written");
  return ENOSYS;
}
int ovra_init_callback(ovra_state *, ovra_initflags, const char *, ovra_log_callback *, void *) {
  OVRA_ASSERT(!"not yet written");
  return ENOSYS;
}
void ovra_shutdown(ovra_state) { OVRA_ASSERT(!"not yet written"); }
void ovra_iterate_begin(ovra_state) { OVRA_ASSERT(!"not yet written"); }
ovra_query ovra_iterate_next(ovra_state, void **) {
  OVRA_ASSERT(!"not yet written");
  return nullptr;
}
int ovra__set_nonblocking(ovra_state, int) {
  OVRA_ASSERT(!"not yet written");
  return ENOSYS;
}
