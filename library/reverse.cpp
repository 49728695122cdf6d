// reverse.cpp - names under in-addr.arpa and ip6.arpa, built and parsed.
#include "internal.h"

int ovra__reverse_name(const struct sockaddr *, const char *, char **, size_t, char **) { OVRA_ASSERT(!"not yet written"); return ENOSYS; }
int ovra__revparse_label(revparse_state *, int, const char *, int, int) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra__revparse_finish(revparse_state *, const char *, int, ovra_rrtype *, ovra_sockaddr *) { OVRA_ASSERT(!"not yet written"); return 0; }
