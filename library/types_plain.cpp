// types_plain.cpp - record types built from the reply alone: parse, text form, ordering.
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Record data of RFC 1035 3.3 is at most 65535 bytes, and its 16- and
// 32-bit fields print as unsigned decimals; anything wider cannot have come
// off the wire.
constexpr unsigned MAX_U16 = 0xffff;
constexpr unsigned long MAX_U32 = 0xffffffffUL;

// The SRV work area: one record of the widest SRV form.
constexpr int SRV_RRTMP_SIZE = 40;
static_assert(sizeof(ovra_rr_srv_hostaddr) <= SRV_RRTMP_SIZE);
static_assert(sizeof(ovra_rr_srv) <= SRV_RRTMP_SIZE);

ovra_status put_str(vbuf *vb, const char *s) {
  return ovra__vbuf_put_str(vb, s) ? ovra_st_ok : ovra_st_nomemory;
}

// The root domain is kept as the empty text and shown as ".".
ovra_status put_domain(vbuf *vb, const char *domain) {
  return put_str(vb, domain && *domain ? domain : ".");
}

ovra_status put_fmt(vbuf *vb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
ovra_status put_fmt(vbuf *vb, const char *fmt, ...) {
  char buf[64];
  va_list al;
  va_start(al, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, al);
  va_end(al);
  OVRA_ASSERT(n >= 0 && n < (int)sizeof buf);
  return put_str(vb, buf);
}

int host_quoting(const parseinfo *pai) {
  return (pai->qu->flags & ovra_qflag_qc_anshost) ? domain_parse_quote_ok : 0;
}

// Copies the NUL-terminated text at the front of vb into the query's interim
// memory.
ovra_status interim_text(ovra_query qu, const vbuf *vb, char **text_r) {
  char *copy = static_cast<char *>(ovra__interim_alloc(qu, (size_t)vb->used));
  if (!copy) return ovra_st_nomemory;
  memcpy(copy, vb->buf, (size_t)vb->used);
  *text_r = copy;
  return ovra_st_ok;
}

ovra_status interim_counted(ovra_query qu, const byte *data, int len, char **text_r) {
  char *copy = static_cast<char *>(ovra__interim_alloc(qu, (size_t)len + 1));
  if (!copy) return ovra_st_nomemory;
  memcpy(copy, data, (size_t)len);
  copy[len] = 0;
  *text_r = copy;
  return ovra_st_ok;
}

// Reads one domain name of the record data at *pos and keeps its text.
ovra_status parse_domain(const parseinfo *pai, int *pos, int max, int flags, char **text_r) {
  ovra_query qu = pai->qu;
  ovra_status st = ovra__domain_parse(pai->ads, pai->server, qu, &qu->work_vb, flags,
                                      pai->datagram, pai->length, pos, max);
  if (st) return st;
  // A name cut short by the end of the message leaves no text.
  if (!qu->work_vb.used) return ovra_st_invaliddata;
  return interim_text(qu, &qu->work_vb, text_r);
}

ovra_status must_end_at(int pos, int max) {
  return pos == max ? ovra_st_ok : ovra_st_invaliddata;
}

// The SRV ordering runs over both SRV layouts, which share their first
// fields; read them by offset rather than through a type the record is not.
static_assert(offsetof(ovra_rr_srv, priority) == offsetof(ovra_rr_srv_hostaddr, priority));
static_assert(offsetof(ovra_rr_srv, weight) == offsetof(ovra_rr_srv_hostaddr, weight));

int srv_field(const byte *rr, size_t offset) {
  int v;
  memcpy(&v, rr + offset, sizeof v);
  return v;
}
int weight_of(const byte *rr) { return srv_field(rr, offsetof(ovra_rr_srv, weight)); }
int priority_of(const byte *rr) { return srv_field(rr, offsetof(ovra_rr_srv, priority)); }

// The RFC 5322 3.2.3 specials, with the space and the dot that an unquoted
// local part cannot hold freely either.
constexpr bool is_mailbox_special(byte c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';':
    case ':': case '\\': case '"': case '.': case '[': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared routines.

int ovra__sortlist_rank(ovra_state ads, int af, const void *addr) {
  const byte *raw = static_cast<const byte *>(addr);
  const byte *mapped_v4 = nullptr;
  // RFC 4291 2.5.5.2: ::ffff:a.b.c.d carries an IPv4 address.
  if (af == AF_INET6) {
    static constexpr byte mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!memcmp(raw, mapped_prefix, sizeof mapped_prefix)) mapped_v4 = raw + 12;
  }
  int i;
  for (i = 0; i < ads->nsortlist; i++) {
    const sortlist_entry *sl = &ads->sortlist[i];
    if (ovra__addr_matches(af, addr, &sl->base, &sl->mask)) break;
    if (mapped_v4 && ovra__addr_matches(AF_INET, mapped_v4, &sl->base, &sl->mask)) break;
  }
  return i;
}

ovra_status ovra__mailbox_parse(const parseinfo *pai, int *offset, int max, char **text_r) {
  ovra_query qu = pai->qu;
  if (!(qu->type_row->code & ovra_type_mail822))
    return parse_domain(pai, offset, max, domain_parse_quote_ok, text_r);

  vbuf *vb = &qu->work_vb;
  vb->used = 0;
  label_iter it;
  ovra__label_iter_start(&it, pai->ads, -1, qu, pai->datagram, pai->length, max, *offset, offset);
  int lablen, labstart;
  ovra_status st = ovra__label_iter_next(&it, &lablen, &labstart);
  if (st) return st;
  if (lablen < 0) return ovra_st_invaliddata;  // cut short by the end of the message
  if (!lablen) {
    if (!ovra__vbuf_put(vb, ".", 2)) return ovra_st_nomemory;
    return interim_text(qu, vb, text_r);
  }

  // RFC 822 6.1: a local part that is not a plain dot-atom must be quoted.
  const byte *local = pai->datagram + labstart;
  bool after_dot = true;  // a dot here would begin the part or double one
  int specials = 0;
  for (int i = 0; i < lablen; i++) {
    byte c = local[i];
    if ((c & 0x7f) < 0x20 || (c & 0x7f) == 0x7f) return ovra_st_invaliddata;
    if (c == '.' && !after_dot)
      after_dot = true;
    else if (c == ' ' || c > 0x7e || is_mailbox_special(c))
      specials++;
    else
      after_dot = false;
  }
  bool quote = specials || after_dot;

  // Room for the quotes, one backslash per special and the "@".
  if (!ovra__vbuf_reserve(vb, lablen + specials + 4)) return ovra_st_nomemory;
  if (quote) {
    ovra__vbuf_put_unchecked(vb, "\"", 1);
    for (int i = 0; i < lablen; i++) {
      if (local[i] == '\\' || local[i] == '"') ovra__vbuf_put_unchecked(vb, "\\", 1);
      ovra__vbuf_put_unchecked(vb, &local[i], 1);
    }
    ovra__vbuf_put_unchecked(vb, "\"", 1);
  } else {
    ovra__vbuf_put_unchecked(vb, local, lablen);
  }
  ovra__vbuf_put_unchecked(vb, "@", 1);

  st = ovra__domain_parse_labels(&it, pai->ads, qu, vb, 0, pai->datagram);
  if (st) return st;
  if (!vb->used) return ovra_st_invaliddata;  // the domain was cut short
  return interim_text(qu, vb, text_r);
}

// RFC 1035 5.1 character-string form, with \xHH for what it cannot show.
ovra_status ovra__quoted_text(vbuf *vb, const byte *data, int count) {
  if (!ovra__vbuf_put(vb, "\"", 1)) return ovra_st_nomemory;
  for (int i = 0; i < count; i++) {
    byte c = data[i];
    char esc[8];
    const char *piece;
    int len;
    if (c == '"') {
      piece = "\\\"", len = 2;
    } else if (c == '\\') {
      piece = "\\\\", len = 2;
    } else if (c >= 0x20 && c <= 0x7e) {
      esc[0] = (char)c, piece = esc, len = 1;
    } else {
      len = snprintf(esc, sizeof esc, "\\x%02x", c);
      piece = esc;
    }
    if (!ovra__vbuf_put(vb, piece, len)) return ovra_st_nomemory;
  }
  if (!ovra__vbuf_put(vb, "\"", 1)) return ovra_st_nomemory;
  return ovra_st_ok;
}

ovra_status ovra__csp_genaddr(vbuf *vb, int af, const void *addr) {
  ovra_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  sa.sa.sa_family = (sa_family_t)af;
  ovra__store_addr(addr, &sa);
  char buf[ADDR_TEXT_BUFSZ];
  int len = (int)sizeof buf;
  int err = ovra_addr2text(&sa.sa, 0, buf, &len, nullptr);
  OVRA_ASSERT(!err);
  return put_str(vb, buf);
}

// ---------------------------------------------------------------------------
// Generic form (RFC 3597 5).

void ovra__opaque_final(ovra_query qu, void *rr) {
  ovra_rr_opaque *o = static_cast<ovra_rr_opaque *>(rr);
  ovra__final_copy_block(qu, reinterpret_cast<void **>(&o->data), (size_t)o->len);
}

ovra_status ovra__opaque_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_opaque *o = static_cast<const ovra_rr_opaque *>(rr);
  if (o->len < 0 || o->len > (int)MAX_U16) return ovra_st_invaliddata;
  ovra_status st = put_fmt(vb, "\\# %d", o->len);
  int i = 0;
  for (; !st && i + 4 <= o->len; i += 4)
    st = put_fmt(vb, " %02x%02x%02x%02x", o->data[i], o->data[i + 1], o->data[i + 2],
                 o->data[i + 3]);
  for (; !st && i < o->len; i++) st = put_fmt(vb, " %02x", o->data[i]);
  return st;
}

ovra_status ovra__opaque_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_opaque *o = static_cast<ovra_rr_opaque *>(rr);
  o->len = max - cbyte;
  o->data = static_cast<unsigned char *>(ovra__interim_alloc(pai->qu, (size_t)o->len));
  if (!o->data) return ovra_st_nomemory;
  memcpy(o->data, pai->datagram + cbyte, (size_t)o->len);
  return ovra_st_ok;
}

// ---------------------------------------------------------------------------
// A and AAAA (RFC 1035 3.4.1, RFC 3596 2.2).

void ovra__plain_final(ovra_query, void *) {}

ovra_status ovra__ipv4_text(vbuf *vb, ovra_rrtype, const void *rr) {
  return ovra__csp_genaddr(vb, AF_INET, rr);
}

ovra_status ovra__ipv4_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  if (max - cbyte != 4) return ovra_st_invaliddata;
  memcpy(rr, pai->datagram + cbyte, 4);
  return ovra_st_ok;
}

int ovra__ipv4_swap(ovra_state ads, const void *a, const void *b) {
  if (!ads->nsortlist) return 0;
  return ovra__sortlist_rank(ads, AF_INET, b) < ovra__sortlist_rank(ads, AF_INET, a);
}

ovra_status ovra__ipv6_text(vbuf *vb, ovra_rrtype, const void *rr) {
  return ovra__csp_genaddr(vb, AF_INET6, rr);
}

ovra_status ovra__ipv6_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  if (max - cbyte != 16) return ovra_st_invaliddata;
  memcpy(rr, pai->datagram + cbyte, 16);
  return ovra_st_ok;
}

int ovra__ipv6_swap(ovra_state ads, const void *a, const void *b) {
  if (!ads->nsortlist) return 0;
  return ovra__sortlist_rank(ads, AF_INET6, b) < ovra__sortlist_rank(ads, AF_INET6, a);
}

// ---------------------------------------------------------------------------
// NS, PTR and CNAME (RFC 1035 3.3.11, 3.3.12, 3.3.1).

void ovra__domain_final(ovra_query qu, void *rr) {
  ovra__final_copy_str(qu, static_cast<char **>(rr));
}

ovra_status ovra__domain_text(vbuf *vb, ovra_rrtype, const void *rr) {
  return put_domain(vb, *static_cast<char *const *>(rr));
}

ovra_status ovra__nsptr_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  int pos = cbyte;
  ovra_status st = parse_domain(pai, &pos, max, host_quoting(pai), static_cast<char **>(rr));
  return st ? st : must_end_at(pos, max);
}

ovra_status ovra__cname_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  int pos = cbyte;
  ovra_status st = parse_domain(pai, &pos, max, domain_parse_quote_ok, static_cast<char **>(rr));
  return st ? st : must_end_at(pos, max);
}

// ---------------------------------------------------------------------------
// SOA (RFC 1035 3.3.13).

void ovra__soa_final(ovra_query qu, void *rr) {
  ovra_rr_soa *soa = static_cast<ovra_rr_soa *>(rr);
  ovra__final_copy_str(qu, &soa->mname);
  ovra__final_copy_str(qu, &soa->rname);
}

ovra_status ovra__soa_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_soa *soa = static_cast<const ovra_rr_soa *>(rr);
  const unsigned long numbers[] = {soa->serial, soa->refresh, soa->retry, soa->expire,
                                   soa->minimum};
  for (unsigned long n : numbers)
    if (n > MAX_U32) return ovra_st_invaliddata;
  ovra_status st = put_domain(vb, soa->mname);
  if (!st) st = put_str(vb, " ");
  if (!st) st = put_domain(vb, soa->rname);
  for (unsigned long n : numbers)
    if (!st) st = put_fmt(vb, " %lu", n);
  return st;
}

ovra_status ovra__soa_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_soa *soa = static_cast<ovra_rr_soa *>(rr);
  int pos = cbyte;
  ovra_status st = parse_domain(pai, &pos, max, host_quoting(pai), &soa->mname);
  if (st) return st;
  st = ovra__mailbox_parse(pai, &pos, max, &soa->rname);
  if (st) return st;
  if (max - pos != 20) return ovra_st_invaliddata;
  const byte *p = pai->datagram + pos;
  unsigned long *fields[] = {&soa->serial, &soa->refresh, &soa->retry, &soa->expire,
                             &soa->minimum};
  for (unsigned long *f : fields) {
    *f = get_u32(p);
    p += 4;
  }
  return ovra_st_ok;
}

// ---------------------------------------------------------------------------
// HINFO (RFC 1035 3.3.2).

// The strings are counted and may hold NULs of their own: move all their
// bytes, not just up to the first NUL.
void ovra__hinfo_final(ovra_query qu, void *rr) {
  ovra_rr_int_str_pair *h = static_cast<ovra_rr_int_str_pair *>(rr);
  ovra__final_copy_block(qu, reinterpret_cast<void **>(&h->first.str), (size_t)h->first.num + 1);
  ovra__final_copy_block(qu, reinterpret_cast<void **>(&h->second.str),
                         (size_t)h->second.num + 1);
}

ovra_status ovra__hinfo_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_int_str_pair *h = static_cast<const ovra_rr_int_str_pair *>(rr);
  ovra_status st = ovra__quoted_text(vb, reinterpret_cast<const byte *>(h->first.str), h->first.num);
  if (!st) st = put_str(vb, " ");
  if (!st)
    st = ovra__quoted_text(vb, reinterpret_cast<const byte *>(h->second.str), h->second.num);
  return st;
}

ovra_status ovra__hinfo_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_int_str_pair *h = static_cast<ovra_rr_int_str_pair *>(rr);
  const byte *dg = pai->datagram;
  int pos = cbyte;
  ovra_rr_int_str *parts[] = {&h->first, &h->second};
  for (ovra_rr_int_str *part : parts) {
    if (pos >= max) return ovra_st_invaliddata;
    int len = dg[pos++];
    if (len > max - pos) return ovra_st_invaliddata;
    ovra_status st = interim_counted(pai->qu, dg + pos, len, &part->str);
    if (st) return st;
    part->num = len;
    pos += len;
  }
  return must_end_at(pos, max);
}

// ---------------------------------------------------------------------------
// MX in raw form (RFC 1035 3.3.9).

void ovra__mx_raw_final(ovra_query qu, void *rr) {
  ovra__final_copy_str(qu, &static_cast<ovra_rr_int_str *>(rr)->str);
}

ovra_status ovra__mx_raw_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_int_str *mx = static_cast<const ovra_rr_int_str *>(rr);
  if ((unsigned)mx->num > MAX_U16) return ovra_st_invaliddata;
  ovra_status st = put_fmt(vb, "%u ", (unsigned)mx->num);
  return st ? st : put_domain(vb, mx->str);
}

ovra_status ovra__mx_raw_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_int_str *mx = static_cast<ovra_rr_int_str *>(rr);
  if (max - cbyte < 2) return ovra_st_invaliddata;
  mx->num = (int)get_u16(pai->datagram + cbyte);
  int pos = cbyte + 2;
  ovra_status st = parse_domain(pai, &pos, max, host_quoting(pai), &mx->str);
  return st ? st : must_end_at(pos, max);
}

int ovra__mx_raw_swap(ovra_state, const void *a, const void *b) {
  return static_cast<const ovra_rr_int_str *>(b)->num < static_cast<const ovra_rr_int_str *>(a)->num;
}

// ---------------------------------------------------------------------------
// TXT (RFC 1035 3.3.14).

void ovra__txt_final(ovra_query qu, void *rr) {
  ovra_rr_int_str **array = static_cast<ovra_rr_int_str **>(rr);
  int n = 0;
  while ((*array)[n].num >= 0) n++;
  ovra__final_copy_block(qu, reinterpret_cast<void **>(array),
                         sizeof(ovra_rr_int_str) * (size_t)(n + 1));
  // Counted strings, like HINFO's: their own NULs must not cut them short.
  for (int i = 0; i < n; i++)
    ovra__final_copy_block(qu, reinterpret_cast<void **>(&(*array)[i].str),
                           (size_t)(*array)[i].num + 1);
}

ovra_status ovra__txt_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_int_str *e = *static_cast<ovra_rr_int_str *const *>(rr);
  ovra_status st = ovra_st_ok;
  for (int i = 0; !st && e[i].num >= 0; i++) {
    if (i) st = put_str(vb, " ");
    if (!st) st = ovra__quoted_text(vb, reinterpret_cast<const byte *>(e[i].str), e[i].num);
  }
  return st;
}

ovra_status ovra__pa_txt(const parseinfo *pai, int cbyte, int max, void *rr) {
  const byte *dg = pai->datagram;
  if (cbyte >= max) return ovra_st_invaliddata;
  int count = 0, pos = cbyte;
  while (pos < max) {
    pos += 1 + dg[pos];
    count++;
  }
  if (pos != max) return ovra_st_invaliddata;

  ovra_rr_int_str *array = static_cast<ovra_rr_int_str *>(
      ovra__interim_alloc(pai->qu, sizeof(ovra_rr_int_str) * (size_t)(count + 1)));
  if (!array) return ovra_st_nomemory;
  pos = cbyte;
  for (int i = 0; i < count; i++) {
    int len = dg[pos++];
    array[i].num = len;
    ovra_status st = interim_counted(pai->qu, dg + pos, len, &array[i].str);
    if (st) {
      array[i] = {-1, nullptr};  // leave a well-formed array behind
      *static_cast<ovra_rr_int_str **>(rr) = array;
      return st;
    }
    pos += len;
  }
  array[count] = {-1, nullptr};
  *static_cast<ovra_rr_int_str **>(rr) = array;
  return ovra_st_ok;
}

// ---------------------------------------------------------------------------
// RP (RFC 1183 2.2).

void ovra__rp_final(ovra_query qu, void *rr) {
  ovra_rr_str_pair *rp = static_cast<ovra_rr_str_pair *>(rr);
  ovra__final_copy_str(qu, &rp->first);
  ovra__final_copy_str(qu, &rp->second);
}

ovra_status ovra__rp_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_str_pair *rp = static_cast<const ovra_rr_str_pair *>(rr);
  ovra_status st = put_domain(vb, rp->first);
  if (!st) st = put_str(vb, " ");
  if (!st) st = put_domain(vb, rp->second);
  return st;
}

ovra_status ovra__rp_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_str_pair *rp = static_cast<ovra_rr_str_pair *>(rr);
  int pos = cbyte;
  ovra_status st = ovra__mailbox_parse(pai, &pos, max, &rp->first);
  if (st) return st;
  st = parse_domain(pai, &pos, max, domain_parse_quote_ok, &rp->second);
  return st ? st : must_end_at(pos, max);
}

// ---------------------------------------------------------------------------
// SRV (RFC 2782).

void ovra__srv_raw_final(ovra_query qu, void *rr) {
  ovra__final_copy_str(qu, &static_cast<ovra_rr_srv *>(rr)->host);
}

ovra_status ovra__srv_raw_text(vbuf *vb, ovra_rrtype, const void *rr) {
  const ovra_rr_srv *srv = static_cast<const ovra_rr_srv *>(rr);
  if ((unsigned)srv->priority > MAX_U16 || (unsigned)srv->weight > MAX_U16 ||
      (unsigned)srv->port > MAX_U16)
    return ovra_st_invaliddata;
  ovra_status st = put_fmt(vb, "%u %u %u ", (unsigned)srv->priority, (unsigned)srv->weight,
                           (unsigned)srv->port);
  return st ? st : put_domain(vb, srv->host);
}

ovra_status ovra__srv_raw_parse(const parseinfo *pai, int cbyte, int max, void *rr) {
  ovra_rr_srv *srv = static_cast<ovra_rr_srv *>(rr);
  if (max - cbyte < 6) return ovra_st_invaliddata;
  const byte *p = pai->datagram + cbyte;
  srv->priority = (int)get_u16(p);
  srv->weight = (int)get_u16(p + 2);
  srv->port = (int)get_u16(p + 4);
  int pos = cbyte + 6;
  ovra_status st = parse_domain(pai, &pos, max, host_quoting(pai), &srv->host);
  return st ? st : must_end_at(pos, max);
}

// Both SRV forms begin with the priority.
int ovra__srv_swap(ovra_state, const void *a, const void *b) {
  return priority_of(static_cast<const byte *>(b)) < priority_of(static_cast<const byte *>(a));
}

// RFC 2782: _Service._Proto.Name; the rest of the name is a host name.
ovra_status ovra__srv_label(ovra_state ads, ovra_queryflags flags, checklabel_state *cls,
                            qcontext *ctx, int labnum, const byte *dgram, int labstart,
                            int lablen) {
  if (labnum >= 2)
    return ovra__hostlabel_check(ads, flags, cls, ctx, labnum, dgram, labstart, lablen);
  if (flags & ovra_qflag_qc_query) return ovra_st_ok;
  if (!lablen || dgram[labstart] != '_') return ovra_st_querydomaininvalid;
  return ovra_st_ok;
}

namespace {

// A run longer than this picks its records through a prefix-sum tree: the
// plain walk costs the square of the run's length, and one reply can hold
// thousands of records of one priority.
constexpr int SRV_TREE_MIN = 64;

void swap_records(byte *a, byte *b, size_t rrsz, byte *rrtmp) {
  memcpy(rrtmp, a, rrsz);
  memcpy(a, b, rrsz);
  memcpy(b, rrtmp, rrsz);
}

// The draws of one run, by walking the unplaced records.
void weighted_order_walk(ovra_state ads, byte *run, byte *runend, byte *arrayend, size_t rrsz,
                         long sum, byte *rrtmp) {
  for (byte *first = run; runend - first >= 2 * (ptrdiff_t)rrsz; first += rrsz) {
    long r = nrand48(ads->randstate) % (sum + 1);
    byte *search = first;
    long running = weight_of(search);
    while (running < r) {
      search += rrsz;
      OVRA_ASSERT(search < arrayend);
      running += weight_of(search);
    }
    if (search != first) swap_records(search, first, rrsz, rrtmp);
    sum -= weight_of(first);
  }
}

// The same draws and swaps, each found in a Fenwick tree of the weights by
// position (tree[1..m]; placed records weigh nothing): the first unplaced
// record at which the running total reaches r is the first position whose
// prefix sum does.
void weighted_order_tree(ovra_state ads, byte *run, int m, size_t rrsz, long sum, long *tree,
                         byte *rrtmp) {
  auto add = [tree, m](int pos, long delta) {
    for (int i = pos + 1; i <= m; i += i & -i) tree[i] += delta;
  };
  for (int i = 0; i <= m; i++) tree[i] = 0;
  for (int i = 0; i < m; i++) add(i, weight_of(run + (size_t)i * rrsz));
  int top = 1;
  while (top * 2 <= m) top *= 2;
  for (int first = 0; m - first >= 2; first++) {
    long r = nrand48(ads->randstate) % (sum + 1);
    int search = first;
    if (r > 0) {
      int pos = 0;
      long rest = r;
      for (int step = top; step; step /= 2) {
        if (pos + step <= m && tree[pos + step] < rest) {
          pos += step;
          rest -= tree[pos];
        }
      }
      search = pos;  // 0-based: the record after the pos whose sum falls short
      OVRA_ASSERT(search >= first && search < m);
    }
    byte *a = run + (size_t)first * rrsz, *b = run + (size_t)search * rrsz;
    long wa = weight_of(a), wb = weight_of(b);
    // The chosen record comes to first and weighs nothing from now on;
    // the one it displaces takes its place with its own weight.
    if (search != first) {
      swap_records(a, b, rrsz, rrtmp);
      add(search, wa - wb);
    }
    add(first, -wa);
    sum -= weight_of(a);
  }
}

}  // namespace

// RFC 2782 "Usage rules": within one priority, pick records in turn with a
// chance proportional to their weight.
void ovra__postsort_srv(ovra_state ads, void *rrs, int nrrs, int record_size, const typeinfo *) {
  byte rrtmp[SRV_RRTMP_SIZE];
  size_t rrsz = (size_t)record_size;
  OVRA_ASSERT(rrsz <= sizeof(rrtmp));
  byte *array = static_cast<byte *>(rrs);
  byte *arrayend = array + (size_t)nrrs * rrsz;

  for (byte *run = array; run < arrayend;) {
    byte *runend = run + rrsz;
    long sum = weight_of(run);
    while (runend < arrayend && priority_of(runend) == priority_of(run)) {
      sum += weight_of(runend);
      runend += rrsz;
    }
    int m = (int)((runend - run) / (ptrdiff_t)rrsz);
    long *tree = m > SRV_TREE_MIN ? static_cast<long *>(sys::malloc(sizeof(long) * (size_t)(m + 1)))
                                  : nullptr;
    if (tree) {
      weighted_order_tree(ads, run, m, rrsz, sum, tree, rrtmp);
      sys::free(tree);
    } else {
      // Short runs, and long ones when memory is short: the walk.
      weighted_order_walk(ads, run, runend, arrayend, rrsz, sum, rrtmp);
    }
    run = runend;
  }
}
