// types_addr.cpp - address records and the address type that merges A and AAAA.
#include "internal.h"

#include <stdio.h>

namespace {

constexpr unsigned family_ipv4 = 1;  // looked up with A
constexpr unsigned family_ipv6 = 2;  // looked up with AAAA
constexpr int family_flag_shift = 10;  // family bits sit at 0x400/0x800 in the flags
constexpr ovra_queryflags family_flags = ovra_qflag_want_ipv4 | ovra_qflag_want_ipv6;
constexpr ovra_rrtype child_base_bits = ovra_type_bigaddr | ovra_type_bothfamilies | ovra_type_deref;
constexpr ovra_rrtype restart_type = child_base_bits | ovra_type_a;
constexpr int ipv4_bytes = 4, ipv6_bytes = 16;

bool same_text(const char *a, const char *b) { return !strcmp(a, b); }

// A copy of a CNAME text that survives the dropping of records, as the
// answer's cname must.
bool preserve_cname(ovra_query qu, const char *cname) {
  size_t n = strlen(cname) + 1;
  char *copy = static_cast<char *>(ovra__preserved_alloc(qu, n));
  if (!copy) return false;
  memcpy(copy, cname, n);
  qu->answer->cname = copy;
  return true;
}

bool read_clock_or_fail(ovra_query qu, struct timeval *now) {
  if (!ovra__read_clock(qu->ads, now)) return true;
  ovra__log_diag(qu->ads, -1, qu, "gettimeofday/clock_gettime failed: %s", strerror(errno));
  ovra__query_error(qu, ovra_st_systemfail);
  return false;
}

void icb_addr(ovra_query parent, ovra_query child);

// One sub-query per family still missing, all asking for the name at the
// start of the given datagram's question.
void submit_family_queries(ovra_query qu, struct timeval now, ovra_queryflags extra,
                           const byte *dgram, int dglen) {
  ovra_state ads = qu->ads;
  unsigned needed = qu->ctx.tinfo.addr.families_wanted & ~qu->ctx.tinfo.addr.families_done;
  OVRA_ASSERT(needed);
  ovra_queryflags child_flags = (qu->flags & ~ovra_qflag_search) | extra;
  ovra_rrtype base = qu->answer->type & child_base_bits;

  static constexpr struct {
    unsigned family;
    int rrtype;
  } asks[] = {{family_ipv4, ovra_type_a}, {family_ipv6, ovra_type_aaaa}};
  for (const auto &ask : asks) {
    if (!(needed & ask.family)) continue;
    int id;
    ovra_status st = ovra__mkquery_frdgram(ads, &qu->work_vb, &id, dgram, dglen, DNS_HDRSIZE,
                                           ask.rrtype, child_flags);
    if (st) {
      ovra__query_error(qu, st);
      return;
    }
    qcontext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.callback = icb_addr;
    ovra_query child;
    st = ovra__submit_child(ads, &child, qu, &ovra__addr_sub_row, base + ask.rrtype, &qu->work_vb,
                            id, child_flags, now, &ctx);
    if (st) {
      ovra__query_error(qu, st);
      return;
    }
    child->answer->rrsz = qu->answer->rrsz;
  }
  qu->state = query_childw;
  list_link_tail<QueueLinks>(ads->childw, qu);
}

// Asks the families not yet merged again, now for the canonical name, so
// that every record of the answer belongs to one name.
void restart_for_name(ovra_query parent, ovra_query child, const char *name) {
  int id;
  // The name is the text the reply processing made of a canonical name:
  // read back as it was written, it asks for exactly the name the reply
  // gave, whatever quoting the caller allowed for its own names.
  ovra_status st = ovra__mkquery_rendered(parent->ads, &child->work_vb, &id, name,
                                          (int)strlen(name), restart_type);
  if (st) {
    ovra__query_error(parent, st);
    return;
  }
  ovra__children_cancel(parent);
  struct timeval now;
  if (!read_clock_or_fail(parent, &now)) return;
  // The canonical name came from a server, not from the caller: the label
  // check of the caller's names does not apply to it.
  ovra_queryflags extra = ovra_qflag_internal_cname_restart | ovra_qflag_qc_query;
  if (!(parent->flags & ovra_qflag_cname_loose)) extra |= ovra_qflag_cname_reject;
  submit_family_queries(parent, now, extra, child->work_vb.buf, child->work_vb.used);
}

unsigned family_of_subquery(ovra_query child) {
  switch (child->answer->type & ovra_type_dnsmask) {
    case ovra_type_a: return family_ipv4;
    case ovra_type_aaaa: return family_ipv6;
  }
  OVRA_ASSERT(!"address sub-query of a type other than A or AAAA");
  return 0;
}

void parent_waits_or_ends(ovra_query parent) {
  parent->flags |= ovra_qflag_internal_have_family;
  if (parent->children.head) {
    list_link_tail<QueueLinks>(parent->ads->childw, parent);
  } else if (parent->answer->nrrs) {
    ovra__query_complete(parent);
  } else {
    ovra__query_error(parent, ovra_st_nodata);
  }
}

void icb_addr(ovra_query parent, ovra_query child) {
  ovra_answer *pans = parent->answer;
  ovra_answer *cans = child->answer;
  if (child->expires < parent->expires) parent->expires = child->expires;

  // Families answered through different aliases would mix the addresses of
  // two names; the later family is asked again for the earlier's canonical
  // name, or replaces the earlier when only it went through an alias.
  if (!(child->flags & ovra_qflag_internal_cname_restart) &&
      (parent->flags & ovra_qflag_internal_have_family)) {
    if (pans->cname && (!cans->cname || !same_text(pans->cname, cans->cname))) {
      restart_for_name(parent, child, pans->cname);
      return;
    }
    if (cans->cname && !pans->cname) {
      OVRA_ASSERT(pans->rrsz == cans->rrsz);
      ovra__free_interim(parent, pans->rrs.untyped);
      ovra__transfer_interim(child, parent, cans->rrs.untyped);
      pans->rrs.untyped = cans->rrs.untyped;
      pans->nrrs = cans->nrrs;
      cans->rrs.untyped = nullptr;
      cans->nrrs = 0;
      parent->ctx.tinfo.addr.families_done = family_of_subquery(child);
      if (!preserve_cname(parent, cans->cname)) {
        ovra__query_error(parent, ovra_st_nomemory);
        return;
      }
      restart_for_name(parent, child, pans->cname);
      return;
    }
  }

  if (cans->cname && !pans->cname && !preserve_cname(parent, cans->cname)) {
    ovra__query_error(parent, ovra_st_nomemory);
    return;
  }

  if ((parent->flags & ovra_qflag_search) && !pans->cname && cans->status == ovra_st_nxdomain) {
    ovra__children_cancel(parent);
    ovra__free_interim(parent, pans->rrs.untyped);
    pans->rrs.untyped = nullptr;
    pans->nrrs = 0;
    // A new candidate name is a new question: what the old name answered
    // for one family says nothing about the new one, so every wanted family
    // is asked again and no earlier alias is held against it.
    parent->ctx.tinfo.addr.families_done = 0;
    parent->flags &= ~ovra_qflag_internal_have_family;
    struct timeval now;
    if (!read_clock_or_fail(parent, &now)) return;
    ovra__search_step(parent->ads, parent, now);
    return;
  }

  if (cans->status != ovra_st_ok && cans->status != ovra_st_nodata) {
    ovra__query_error(parent, cans->status);
    return;
  }

  OVRA_ASSERT(pans->rrsz == cans->rrsz);
  if (cans->nrrs) {
    size_t rrsz = (size_t)pans->rrsz;
    byte *merged = static_cast<byte *>(
        ovra__interim_alloc(parent, rrsz * (size_t)(pans->nrrs + cans->nrrs)));
    if (!merged) {
      ovra__query_error(parent, ovra_st_nomemory);
      return;
    }
    if (pans->nrrs) memcpy(merged, pans->rrs.untyped, rrsz * (size_t)pans->nrrs);
    ovra__free_interim(parent, pans->rrs.untyped);
    memcpy(merged + rrsz * (size_t)pans->nrrs, cans->rrs.untyped, rrsz * (size_t)cans->nrrs);
    pans->rrs.untyped = merged;
    pans->nrrs += cans->nrrs;
  }
  parent->ctx.tinfo.addr.families_done |= family_of_subquery(child);
  parent_waits_or_ends(parent);
}

}  // namespace

unsigned ovra__addr_families(ovra_state ads, ovra_rrtype type, ovra_queryflags flags) {
  if (!(type & ovra_type_bigaddr)) return family_ipv4;
  unsigned f = (unsigned)(flags & family_flags);
  if (!f) f = (type & ovra_type_bothfamilies) ? (unsigned)family_flags : (unsigned)ovra_qflag_want_ipv4;
  unsigned configured = (unsigned)(ads->initflags & (ovra_iflag_want_ipv4 | ovra_iflag_want_ipv6));
  // The configuration narrows the choice, but never to nothing.
  if (f & configured) f &= configured;
  return f >> family_flag_shift;
}

int ovra__addr_size(const typeinfo *, ovra_rrtype type) { return ovra__address_rrsz(type); }

void ovra__addr_send(ovra_query qu, struct timeval now) {
  qcontext_tinfo &ti = qu->ctx.tinfo;
  if (!ti.addr.families_wanted) {
    ti.addr.families_wanted = ovra__addr_families(qu->ads, qu->answer->type, qu->flags);
    ti.addr.families_done = 0;
  }
  submit_family_queries(qu, now, 0, qu->query_datagram, qu->query_length);
}

ovra_status ovra__pap_addr(const parseinfo *pai, int rrtype, size_t out_rrsz, int *offset, int end,
                           ovra_rr_addr *out) {
  const byte *data = pai->datagram + *offset;
  int datalen = end - *offset;
  byte mapped[ipv6_bytes];
  const byte *raw;
  int family, out_salen, consumed;
  if (rrtype == ovra_type_a) {
    if (datalen != ipv4_bytes) return ovra_st_invaliddata;
    consumed = ipv4_bytes;
    if ((pai->qu->flags & ovra_qflag_ipv6_mapped) && (pai->qu->answer->type & ovra_type_bigaddr)) {
      // RFC 4291 2.5.5.2: ::ffff:a.b.c.d
      memset(mapped, 0, 10);
      mapped[10] = mapped[11] = 0xff;
      memcpy(mapped + 12, data, ipv4_bytes);
      raw = mapped;
      family = AF_INET6;
      out_salen = (int)sizeof(struct sockaddr_in6);
    } else {
      raw = data;
      family = AF_INET;
      out_salen = (int)sizeof(struct sockaddr_in);
    }
  } else if (rrtype == ovra_type_aaaa) {
    if (datalen != ipv6_bytes) return ovra_st_invaliddata;
    consumed = ipv6_bytes;
    raw = data;
    family = AF_INET6;
    out_salen = (int)sizeof(struct sockaddr_in6);
  } else {
    OVRA_ASSERT(!"address record of a type other than A or AAAA");
    return ovra_st_invaliddata;
  }
  OVRA_ASSERT(offsetof(ovra_rr_addr, addr) + out_salen <= out_rrsz);
  // Only the first out_rrsz bytes of *out exist: never assign the whole struct.
  memset(&out->addr, 0, (size_t)out_salen);
  out->len = out_salen;
  out->addr.sa.sa_family = (sa_family_t)family;
  ovra__store_addr(raw, &out->addr);
  *offset += consumed;
  return ovra_st_ok;
}

ovra_status ovra__addr_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_answer *ans = pai->qu->answer;
  ovra_status st = ovra__pap_addr(pai, ans->type & ovra_type_dnsmask, (size_t)ans->rrsz, &cbyte,
                                  max, static_cast<ovra_rr_addr *>(rr));
  if (st) return st;
  return cbyte == max ? ovra_st_ok : ovra_st_invaliddata;
}

ovra_status ovra__csp_addr(vbuf *vb, const ovra_rr_addr *rr) {
  const char *prefix;
  switch (rr->addr.sa.sa_family) {
    case AF_INET: prefix = "INET "; break;
    case AF_INET6: prefix = "INET6 "; break;
    default: {
      char text[sizeof "AF=4294967295"];
      snprintf(text, sizeof text, "AF=%u", (unsigned)rr->addr.sa.sa_family);
      return ovra__vbuf_put_str(vb, text) ? ovra_st_ok : ovra_st_nomemory;
    }
  }
  char text[ADDR_TEXT_BUFSZ];
  int len = (int)sizeof text;
  int err = ovra_addr2text(&rr->addr.sa, 0, text, &len, nullptr);
  OVRA_ASSERT(!err);
  if (!ovra__vbuf_put_str(vb, prefix) || !ovra__vbuf_put_str(vb, text)) return ovra_st_nomemory;
  return ovra_st_ok;
}

ovra_status ovra__addr_text(vbuf *vb, ovra_rrtype, const void *rr) {
  return ovra__csp_addr(vb, static_cast<const ovra_rr_addr *>(rr));
}

// Sortlist order (resolv.conf "sortlist"); equal ranks keep reply order.
int ovra__addr_swap(ovra_state ads, const void *a, const void *b) {
  const auto *earlier = static_cast<const ovra_rr_addr *>(a);
  const auto *later = static_cast<const ovra_rr_addr *>(b);
  int later_rank = ovra__sortlist_rank(ads, later->addr.sa.sa_family,
                                       ovra__sockaddr_addr(&later->addr.sa));
  int earlier_rank = ovra__sortlist_rank(ads, earlier->addr.sa.sa_family,
                                         ovra__sockaddr_addr(&earlier->addr.sa));
  return later_rank < earlier_rank;
}
