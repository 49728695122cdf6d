// query.cpp - submission of queries, the search-list walk and cancellation.
#include "internal.h"

#define NYW OVRA_ASSERT(!"not yet written")

ovra_query ovra__query_create(ovra_state, const typeinfo *, ovra_rrtype, ovra_queryflags, struct timeval) { NYW; return nullptr; }
ovra_status ovra__submit_child(ovra_state, ovra_query *, ovra_query, const typeinfo *, ovra_rrtype, vbuf *, int, ovra_queryflags, struct timeval, const qcontext *) { NYW; return ovra_st_ok; }
void ovra__search_step(ovra_state, ovra_query, struct timeval) { NYW; }
void ovra__query_start(ovra_state, ovra_query, const char *, int, const typeinfo *, ovra_queryflags, struct timeval) { NYW; }
void ovra__query_error(ovra_query, ovra_status) { NYW; }
void ovra__api_return(ovra_state, ovra_query) { NYW; }

int ovra_submit(ovra_state, const char *, ovra_rrtype, ovra_queryflags, void *, ovra_query *) { NYW; return ENOSYS; }
int ovra_submit_reverse(ovra_state, const struct sockaddr *, ovra_rrtype, ovra_queryflags, void *, ovra_query *) { NYW; return ENOSYS; }
int ovra_submit_reverse_zone(ovra_state, const struct sockaddr *, const char *, ovra_rrtype, ovra_queryflags, void *, ovra_query *) { NYW; return ENOSYS; }
int ovra_lookup_sync(ovra_state, const char *, ovra_rrtype, ovra_queryflags, ovra_answer **) { NYW; return ENOSYS; }
void ovra_cancel(ovra_query) { NYW; }
