// types_hostaddr.cpp - NS, MX and SRV records carrying the addresses of their hosts.
#include "internal.h"

#include <stdio.h>

namespace {

constexpr unsigned family_ipv4 = 1, family_ipv6 = 2;
constexpr int rrtype_aaaa = 28;
constexpr ovra_rrtype child_datagram_type = ovra_type_bigaddr | ovra_type_bothfamilies | ovra_type_addr;
constexpr ovra_rrtype size_bits = (ovra_rrtype)0xff000000;  // the top byte a child inherits
constexpr ovra_queryflags inherited_flags =
    ovra_qflag_want_ipv4 | ovra_qflag_want_ipv6 | ovra_qflag_ipv6_mapped;
constexpr int max_u16 = 65535;

size_t address_rrsz(ovra_rrtype type) { return (size_t)ovra__addr_size(nullptr, type); }

int ha_addr_swap(ovra_state ads, const void *earlier, const void *later) {
  return ovra__addr_swap(ads, earlier, later);
}

// The host's earlier addresses followed by count more, in a new interim
// block; the old block is freed.  False when memory runs out.
bool append_addresses(ovra_query qu, ovra_rr_hostaddr *rr, size_t rrsz, const void *more,
                      int count) {
  int earlier = rr->naddrs > 0 ? rr->naddrs : 0;
  byte *joined = static_cast<byte *>(ovra__interim_alloc(qu, rrsz * (size_t)(earlier + count)));
  if (!joined) return false;
  if (earlier) memcpy(joined, rr->addrs, rrsz * (size_t)earlier);
  if (count) memcpy(joined + rrsz * (size_t)earlier, more, rrsz * (size_t)count);
  ovra__free_interim(qu, rr->addrs);
  rr->addrs = reinterpret_cast<ovra_rr_addr *>(joined);
  rr->naddrs = earlier + count;
  return true;
}

bool family_of_rrtype(int type, unsigned *family) {
  if (type == ovra_type_a) {
    *family = family_ipv4;
    return true;
  }
  if (type == rrtype_aaaa) {
    *family = family_ipv6;
    return true;
  }
  return false;
}

// Takes the host's A and AAAA records from one section of the reply, so that
// no child query is needed for what the server sent along (RFC 1034 4.3.2,
// step 3.b's additional section processing).
ovra_status section_addr_scan(const parseinfo *pai, ovra_rr_hostaddr *rr, unsigned *families,
                              size_t rrsz, int *offset, int count, int host_offset) {
  ovra_query qu = pai->qu;
  unsigned missing = *families;
  const unsigned wanted_here = missing;
  int taken = 0;
  for (int i = 0; i < count; i++) {
    int type, rrclass, rdlen, rdstart, matched;
    unsigned long ttl;
    ovra_status st = ovra__findrr_anychk(qu, pai->server, pai->datagram, pai->length, offset,
                                         &type, &rrclass, &ttl, &rdlen, &rdstart, pai->datagram,
                                         pai->length, host_offset, &matched);
    if (st) return st;
    // A record cut off by the end of the message leaves the read position
    // where it was: every later read would find the same, so stop here.
    if (type == -1) break;
    if (!matched || rrclass != DNS_CLASS_IN) continue;
    unsigned family;
    if (!family_of_rrtype(type, &family) || !(wanted_here & family)) continue;
    if (!ovra__vbuf_reserve(&qu->work_vb, (int)rrsz * (taken + 1))) return ovra_st_nomemory;
    ovra__update_expires(qu, ttl, pai->now);
    int end = rdstart + rdlen;
    auto *slot = reinterpret_cast<ovra_rr_addr *>(qu->work_vb.buf + rrsz * (size_t)taken);
    st = ovra__pap_addr(pai, type, rrsz, &rdstart, end, slot);
    if (st) return st;
    if (rdstart != end) return ovra_st_invaliddata;
    taken++;
    missing &= ~family;
  }
  if (taken) {
    if (!append_addresses(qu, rr, rrsz, qu->work_vb.buf, taken)) return ovra_st_nomemory;
    rr->addr_status = ovra_st_ok;
    if (!missing)
      ovra__insertion_sort(rr->addrs, rr->naddrs, (int)rrsz, qu->work_vb.buf, ha_addr_swap,
                           pai->ads);
  }
  *families = missing;
  return ovra_st_ok;
}

void icb_hostaddr(ovra_query parent, ovra_query child) {
  ovra_rr_hostaddr *rr = child->ctx.host_record;
  ovra_answer *cans = child->answer;
  ovra_status outcome = cans->status == ovra_st_nodata ? ovra_st_ok : cans->status;

  if (outcome == ovra_st_ok) {
    if (child->expires < parent->expires) parent->expires = child->expires;
    int addrsz = ovra__addr_size(nullptr, parent->answer->type);
    OVRA_ASSERT(addrsz == cans->rrsz);
    if (cans->nrrs && !append_addresses(parent, rr, (size_t)addrsz, cans->rrs.untyped, cans->nrrs)) {
      outcome = ovra_st_nomemory;
    } else if (rr->naddrs <= 0) {
      outcome = ovra_st_nodata;
    } else if (!ovra__vbuf_reserve(&parent->work_vb, addrsz)) {
      outcome = ovra_st_nomemory;
    } else {
      ovra__insertion_sort(rr->addrs, rr->naddrs, addrsz, parent->work_vb.buf, ha_addr_swap,
                           parent->ads);
      rr->addr_status = ovra_st_ok;
    }
  }
  if (outcome != ovra_st_ok) {
    // A host whose addresses cannot be had is reported in its record; the
    // query itself still answers.
    ovra__free_interim(parent, rr->addrs);
    rr->addrs = nullptr;
    rr->naddrs = outcome < ovra_st_inconsistent ? -1 : 0;
    rr->addr_status = outcome;
  }

  if (parent->children.head)
    list_link_tail<QueueLinks>(parent->ads->childw, parent);
  else
    ovra__query_complete(parent);
}

ovra_status hostaddr_parse(const parseinfo *pai, int *offset, int end, ovra_rr_hostaddr *rr) {
  ovra_query qu = pai->qu;
  ovra_state ads = pai->ads;
  ovra_rrtype qtype = qu->answer->type;
  size_t rrsz = address_rrsz(qtype);
  int host_offset = *offset;

  int quote = (qu->flags & ovra_qflag_qc_anshost) ? domain_parse_quote_ok : 0;
  ovra_status st = ovra__domain_parse(ads, pai->server, qu, &qu->work_vb, quote, pai->datagram,
                                      pai->length, offset, end);
  if (st) return st;
  if (!qu->work_vb.used) return ovra_st_invaliddata;
  char *host = static_cast<char *>(ovra__interim_alloc(qu, (size_t)qu->work_vb.used));
  if (!host) return ovra_st_nomemory;
  memcpy(host, qu->work_vb.buf, (size_t)qu->work_vb.used);
  rr->host = host;
  rr->addr_status = ovra_st_ok;
  rr->naddrs = 0;
  rr->addrs = nullptr;

  unsigned families = ovra__addr_families(ads, qtype, qu->flags);
  int scan = pai->authority_start;
  st = section_addr_scan(pai, rr, &families, rrsz, &scan, pai->authority_count, host_offset);
  if (st) return st;
  if (families) {
    st = section_addr_scan(pai, rr, &families, rrsz, &scan, pai->additional_count, host_offset);
    if (st) return st;
  }
  if (!families) return ovra_st_ok;

  int id;
  st = ovra__mkquery_frdgram(ads, &qu->work_vb, &id, pai->datagram, pai->length, host_offset,
                             child_datagram_type, ovra_qflag_qc_query);
  if (st) return st;
  ovra_queryflags child_flags = (qu->flags & inherited_flags) | ovra_qflag_qc_query;
  if (!(qu->flags & ovra_qflag_cname_loose)) child_flags |= ovra_qflag_cname_reject;
  qcontext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.callback = icb_hostaddr;
  ctx.tinfo.addr.families_wanted = families;
  ctx.tinfo.addr.families_done = 0;
  ctx.host_record = rr;
  ovra_query child;
  return ovra__submit_child(ads, &child, qu, ovra__type_lookup(ovra_type_addr),
                            ovra_type_addr | (qtype & size_bits), &qu->work_vb, id, child_flags,
                            pai->now, &ctx);
}

ovra_status finish_at(ovra_status st, int offset, int max) {
  if (st) return st;
  return offset == max ? ovra_st_ok : ovra_st_invaliddata;
}

ovra_status put_text(vbuf *vb, const char *text) {
  return ovra__vbuf_put_str(vb, text) ? ovra_st_ok : ovra_st_nomemory;
}

// A record never built by the library may carry a status outside the
// table: it is shown by its number wherever a name or message would stand.
ovra_status hostaddr_status_text(vbuf *vb, ovra_status st) {
  char number[16];
  snprintf(number, sizeof number, "%d", st);
  const char *cls = ovra_status_class(st);
  const char *abbrev = ovra_status_abbrev(st);
  const char *message = ovra_status_message(st);
  char unknown_message[40];
  if (!message) {
    snprintf(unknown_message, sizeof unknown_message, "Unknown status %d", st);
    message = unknown_message;
  }
  ovra_status r;
  if ((r = put_text(vb, cls ? cls : number))) return r;
  if ((r = put_text(vb, " "))) return r;
  if ((r = put_text(vb, number))) return r;
  if ((r = put_text(vb, " "))) return r;
  if ((r = put_text(vb, abbrev ? abbrev : number))) return r;
  if ((r = put_text(vb, " "))) return r;
  r = ovra__quoted_text(vb, reinterpret_cast<const byte *>(message), (int)strlen(message));
  return r ? ovra_st_nomemory : ovra_st_ok;
}

ovra_status hostaddr_text(vbuf *vb, ovra_rrtype type, const ovra_rr_hostaddr *rr) {
  ovra_status r;
  if ((r = put_text(vb, *rr->host ? rr->host : "."))) return r;
  if ((r = put_text(vb, " "))) return r;
  if ((r = hostaddr_status_text(vb, rr->addr_status))) return r;
  if (rr->naddrs < 0) return put_text(vb, " ?");
  if ((r = put_text(vb, " ("))) return r;
  size_t rrsz = address_rrsz(type);
  const byte *addrs = reinterpret_cast<const byte *>(rr->addrs);
  for (int i = 0; i < rr->naddrs; i++) {
    if ((r = put_text(vb, " "))) return r;
    const auto *addr = reinterpret_cast<const ovra_rr_addr *>(addrs + rrsz * (size_t)i);
    if (ovra__csp_addr(vb, addr)) return ovra_st_nomemory;
  }
  return put_text(vb, " )");
}

void hostaddr_final_one(ovra_query qu, ovra_rr_hostaddr *rr) {
  ovra__final_copy_str(qu, &rr->host);
  if (rr->naddrs <= 0) return;
  void *block = rr->addrs;
  ovra__final_copy_block(qu, &block, address_rrsz(qu->answer->type) * (size_t)rr->naddrs);
  rr->addrs = static_cast<ovra_rr_addr *>(block);
}

ovra_status put_u16s(vbuf *vb, const int *nums, int count) {
  char text[3 * sizeof "65535 "];
  int len = 0;
  for (int i = 0; i < count; i++) {
    if ((unsigned)nums[i] > (unsigned)max_u16) return ovra_st_invaliddata;
    len += snprintf(text + len, sizeof text - (size_t)len, "%u ", (unsigned)nums[i]);
  }
  return put_text(vb, text);
}

}  // namespace

void ovra__hostaddr_final(ovra_query qu, void *rr) {
  hostaddr_final_one(qu, static_cast<ovra_rr_hostaddr *>(rr));
}

ovra_status ovra__ns_text(vbuf *vb, ovra_rrtype type, const void *rr) {
  return hostaddr_text(vb, type, static_cast<const ovra_rr_hostaddr *>(rr));
}

ovra_status ovra__ns_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_status st = hostaddr_parse(pai, &cbyte, max, static_cast<ovra_rr_hostaddr *>(rr));
  return finish_at(st, cbyte, max);
}

// Hosts whose addresses were found first, then by the sortlist rank of
// their best (already sorted) address.
int ovra__hostaddr_swap(ovra_state ads, const void *a, const void *b) {
  const auto *earlier = static_cast<const ovra_rr_hostaddr *>(a);
  const auto *later = static_cast<const ovra_rr_hostaddr *>(b);
  if (earlier->addr_status != later->addr_status) return earlier->addr_status != ovra_st_ok;
  if (earlier->addr_status != ovra_st_ok) return 0;
  if (earlier->naddrs <= 0 || later->naddrs <= 0) return 0;
  return ha_addr_swap(ads, earlier->addrs, later->addrs);
}

void ovra__mx_final(ovra_query qu, void *rr) {
  hostaddr_final_one(qu, &static_cast<ovra_rr_int_hostaddr *>(rr)->ha);
}

ovra_status ovra__mx_text(vbuf *vb, ovra_rrtype type, const void *rr) {
  const auto *mx = static_cast<const ovra_rr_int_hostaddr *>(rr);
  ovra_status st = put_u16s(vb, &mx->num, 1);
  if (st) return st;
  return hostaddr_text(vb, type, &mx->ha);
}

// RFC 1035 3.3.9: PREFERENCE, then EXCHANGE.
ovra_status ovra__mx_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  auto *mx = static_cast<ovra_rr_int_hostaddr *>(rr);
  if (max - cbyte < 2) return ovra_st_invaliddata;
  mx->num = (int)get_u16(pai->datagram + cbyte);
  cbyte += 2;
  ovra_status st = hostaddr_parse(pai, &cbyte, max, &mx->ha);
  return finish_at(st, cbyte, max);
}

int ovra__mx_swap(ovra_state ads, const void *a, const void *b) {
  const auto *earlier = static_cast<const ovra_rr_int_hostaddr *>(a);
  const auto *later = static_cast<const ovra_rr_int_hostaddr *>(b);
  if (earlier->num != later->num) return later->num < earlier->num;
  return ovra__hostaddr_swap(ads, &earlier->ha, &later->ha);
}

void ovra__srv_final(ovra_query qu, void *rr) {
  hostaddr_final_one(qu, &static_cast<ovra_rr_srv_hostaddr *>(rr)->ha);
}

ovra_status ovra__srv_text(vbuf *vb, ovra_rrtype type, const void *rr) {
  const auto *srv = static_cast<const ovra_rr_srv_hostaddr *>(rr);
  const int nums[] = {srv->priority, srv->weight, srv->port};
  ovra_status st = put_u16s(vb, nums, 3);
  if (st) return st;
  return hostaddr_text(vb, type, &srv->ha);
}

// RFC 2782: Priority, Weight, Port, then Target.
ovra_status ovra__srv_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  auto *srv = static_cast<ovra_rr_srv_hostaddr *>(rr);
  if (max - cbyte < 6) return ovra_st_invaliddata;
  const byte *p = pai->datagram + cbyte;
  srv->priority = (int)get_u16(p);
  srv->weight = (int)get_u16(p + 2);
  srv->port = (int)get_u16(p + 4);
  cbyte += 6;
  ovra_status st = hostaddr_parse(pai, &cbyte, max, &srv->ha);
  return finish_at(st, cbyte, max);
}
