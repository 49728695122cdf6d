// types_ptr.cpp - the checked PTR type: reverse names confirmed by forward lookups.
#include "internal.h"

namespace {

// A PTR target only counts when the name it gives leads back to the
// address; anything less is reported as inconsistent DNS data.
void ptr_forward_done(ovra_query parent, ovra_query child) {
  // Judges the child forward lookup against the address that the reverse name spelled.
  ovra_answer *cans = child->answer;
  // The name exists but gives no matching address, so the PTR does not lead back and the data is
  // reported as inconsistent.
  if (cans->status == ovra_st_nxdomain || cans->status == ovra_st_nodata) {
    ovra__query_error(parent, ovra_st_inconsistent);
    return;
  }
  // Any other child failure is passed to the parent with the child's own status.
  if (cans->status != ovra_st_ok) {
    ovra__query_error(parent, cans->status);
    return;
  }
  const ovra_sockaddr *want = &parent->ctx.tinfo.ptr.forward_addr;
  const byte *rec = cans->rrs.bytes;
  // Records sit rrsz bytes apart; with no records the loop is skipped and the result is
  // inconsistent.
  for (int i = 0; i < cans->nrrs; i++, rec += cans->rrsz) {
    if (!ovra__sockaddr_has_addr(&want->sa, want->sa.sa_family, rec)) continue;
    // While other children are still listed, the parent waits on the childw queue instead of
    // completing now.
    if (parent->children.head)
      list_link_tail<QueueLinks>(parent->ads->childw, parent);
    else
      ovra__query_complete(parent);
    return;
  }
  ovra__query_error(parent, ovra_st_inconsistent);
}

}  // namespace

// Only a reverse-lookup name (RFC 1035 3.5, RFC 3596 2.5) can be checked:
// its labels spell the address the targets must lead back to.
ovra_status ovra__ptr_checked_label(ovra_state, ovra_queryflags, checklabel_state *cls,
                                    qcontext *ctx, int labnum, const byte *dgram, int labstart,
                                    int lablen) {
  const char *text = reinterpret_cast<const char *>(dgram);
  // A nonzero length means one more label to parse. The zero-length root label ends the name, and
  // only then are forward_type and forward_addr stored.
  if (lablen) {
    if (!ovra__revparse_label(&cls->ptr, labnum, text, labstart, lablen))
      return ovra_st_querydomainwrong;
    return ovra_st_ok;
  }
  if (!ovra__revparse_finish(&cls->ptr, text, labnum, &ctx->tinfo.ptr.forward_type,
                             &ctx->tinfo.ptr.forward_addr))
    return ovra_st_querydomainwrong;
  return ovra_st_ok;
}

ovra_status ovra__ptr_checked_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_query qu = pai->qu;
  ovra_state ads = pai->ads;
  char **target = static_cast<char **>(rr);
  int name_offset = cbyte;
  // Quoted characters in the name are accepted only under ovra_qflag_qc_anshost.
  int quote = (qu->flags & ovra_qflag_qc_anshost) ? domain_parse_quote_ok : 0;
  ovra_status st = ovra__domain_parse(ads, pai->server, qu, &qu->work_vb, quote, pai->datagram,
                                      pai->length, &cbyte, max);
  if (st) return st;
  if (!qu->work_vb.used) return ovra_st_invaliddata;
  char *text = static_cast<char *>(ovra__interim_alloc(qu, (size_t)qu->work_vb.used));
  if (!text) return ovra_st_nomemory;
  // The name is copied out first because the forward query below is built in the same work_vb.
  memcpy(text, qu->work_vb.buf, (size_t)qu->work_vb.used);
  *target = text;
  // The name must fill the record exactly.
  if (cbyte != max) return ovra_st_invaliddata;

  ovra_rrtype forward_type = qu->ctx.tinfo.ptr.forward_type;
  int id;
  // The forward query reuses the target name at name_offset in the datagram.
  st = ovra__mkquery_frdgram(ads, &qu->work_vb, &id, pai->datagram, pai->length, name_offset,
                             forward_type, ovra_qflag_qc_query);
  if (st) return st;
  qcontext ctx;
  // Only callback is set; ptr_forward_done runs when the child finishes.
  memset(&ctx, 0, sizeof ctx);
  ctx.callback = ptr_forward_done;
  ovra_query child;
  return ovra__submit_child(ads, &child, qu, ovra__type_lookup(forward_type), forward_type,
                            &qu->work_vb, id, ovra_qflag_qc_query, pai->now, &ctx);
}
