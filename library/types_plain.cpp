// types_plain.cpp - record types built from the reply alone: parse, text form, ordering.
#include "internal.h"

void ovra__plain_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
void ovra__opaque_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__opaque_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__opaque_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__ipv4_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__ipv4_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
int ovra__ipv4_swap(ovra_state, const void *, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
ovra_status ovra__ipv6_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__ipv6_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
int ovra__ipv6_swap(ovra_state, const void *, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__domain_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__domain_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__nsptr_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__cname_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__soa_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__soa_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__soa_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__hinfo_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__hinfo_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__hinfo_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__mx_raw_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__mx_raw_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__mx_raw_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
int ovra__mx_raw_swap(ovra_state, const void *, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
void ovra__txt_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__txt_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__pa_txt(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__rp_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__rp_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__rp_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__srv_raw_final(ovra_query, void *) { OVRA_ASSERT(!"not yet written"); }
ovra_status ovra__srv_raw_text(vbuf *, ovra_rrtype, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__srv_raw_parse(const parseinfo *, int, int, void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
int ovra__srv_swap(ovra_state, const void *, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
ovra_status ovra__srv_label(ovra_state, ovra_queryflags, checklabel_state *, qcontext *, int, const byte *, int, int) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
void ovra__postsort_srv(ovra_state, void *, int, int, const typeinfo *) { OVRA_ASSERT(!"not yet written"); }
int ovra__sortlist_rank(ovra_state, int, const void *) { OVRA_ASSERT(!"not yet written"); return 0; }
ovra_status ovra__mailbox_parse(const parseinfo *, int *, int, char **) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__quoted_text(vbuf *, const byte *, int) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
ovra_status ovra__csp_genaddr(vbuf *, int, const void *) { OVRA_ASSERT(!"not yet written"); return ovra_st_systemfail; }
