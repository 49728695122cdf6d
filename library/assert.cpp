// assert.cpp - the report of a broken internal invariant.
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>

void ovra__assert_fail(const char *expr, const char *file, int line, const char *func) {
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",
          program_invocation_short_name, file, line, func, expr);
  fflush(stderr);
  abort();
}
