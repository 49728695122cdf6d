// addrfam.cpp - everything that depends on the address family of a socket address.
#include "internal.h"

int ovra__sockaddr_has_addr(const struct sockaddr *, int, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra__sockaddr_same_addr(const struct sockaddr *, const struct sockaddr *) { OVRA_ASSERT(!"not yet written"); return 0; }
const void *ovra__sockaddr_addr(const struct sockaddr *) { OVRA_ASSERT(!"not yet written"); return nullptr; }
int ovra__sockaddr_same(const struct sockaddr *, const struct sockaddr *) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra__family_bits(int) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__prefix_mask(ovra_sockaddr *, int) { OVRA_ASSERT(!"not yet written"); }
int ovra__classful_prefix(const ovra_sockaddr *) { OVRA_ASSERT(!"not yet written"); return 0; }
int ovra__addr_matches(int, const void *, const ovra_sockaddr *, const ovra_sockaddr *) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__store_addr(const void *, ovra_sockaddr *) { OVRA_ASSERT(!"not yet written"); }
char *ovra__sockaddr_ntoa(const struct sockaddr *, char *buf) { OVRA_ASSERT(!"not yet written"); return buf; }
void ovra__unknown_family(int) { OVRA_ASSERT(!"not yet written"); abort(); }
void ovra__addr_debug(const char *, ...) { OVRA_ASSERT(!"not yet written"); }

int ovra_text2addr(const char *, uint16_t, ovra_queryflags, struct sockaddr *, socklen_t *) { OVRA_ASSERT(!"not yet written"); return ENOSYS; }
int ovra_addr2text(const struct sockaddr *, ovra_queryflags, char *, int *, int *) { OVRA_ASSERT(!"not yet written"); return ENOSYS; }
