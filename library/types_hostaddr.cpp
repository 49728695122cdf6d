// types_hostaddr.cpp - NS, MX and SRV records carrying the addresses of their hosts.
#include "internal.h"

#include <stdio.h>

#include <algorithm>

// Hosts times section records (as the header counts them) up to which a
// reply is scanned plainly, without an index; tests lower it.
int ovra__direct_scan_limit = 1024;

namespace {

constexpr unsigned family_ipv4 = 1, family_ipv6 = 2;
constexpr ovra_rrtype child_datagram_type = ovra_type_bigaddr | ovra_type_bothfamilies | ovra_type_addr;
constexpr ovra_rrtype size_bits = (ovra_rrtype)0xff000000;  // the top byte a child inherits
constexpr ovra_queryflags inherited_flags =
    ovra_qflag_want_ipv4 | ovra_qflag_want_ipv6 | ovra_qflag_ipv6_mapped;
constexpr int max_u16 = 65535;

int ha_addr_swap(ovra_state ads, const void *earlier, const void *later) {
  return ovra__addr_swap(ads, earlier, later);
}

// Address lists of a query whose reply was indexed may be shared between
// host records: none is freed before the query ends, and the completion
// copies each once.
bool addrs_may_be_shared(ovra_query qu) { return qu->ctx.tinfo.host.index != nullptr; }

// The host's earlier addresses followed by count more, in a new interim
// block; the old block is freed.  False when memory runs out.
bool append_addresses(ovra_query qu, ovra_rr_hostaddr *rr, size_t rrsz, const void *more,
                      int count) {
  int earlier = rr->naddrs > 0 ? rr->naddrs : 0;
  byte *joined = static_cast<byte *>(ovra__interim_alloc(qu, rrsz * (size_t)(earlier + count)));
  if (!joined) return false;
  if (earlier) memcpy(joined, rr->addrs, rrsz * (size_t)earlier);
  if (count) memcpy(joined + rrsz * (size_t)earlier, more, rrsz * (size_t)count);
  if (!addrs_may_be_shared(qu)) ovra__free_interim(qu, rr->addrs);
  rr->addrs = reinterpret_cast<ovra_rr_addr *>(joined);
  rr->naddrs = earlier + count;
  return true;
}

bool family_of_rrtype(int type, unsigned *family) {
  if (type == ovra_type_a) {
    *family = family_ipv4;
    return true;
  }
  if (type == ovra_type_aaaa) {
    *family = family_ipv6;
    return true;
  }
  return false;
}

// One address record of the host, taken into the next free slot of the
// query's work_vb (the taken records so far lie before it).
ovra_status take_address(const parseinfo *pai, size_t rrsz, int taken, int type,
                         unsigned long ttl, int rdstart, int rdlen) {
  ovra_query qu = pai->qu;
  if (!ovra__vbuf_reserve(&qu->work_vb, (int)rrsz * (taken + 1))) return ovra_st_nomemory;
  ovra__update_expires(qu, ttl, pai->now);
  int end = rdstart + rdlen;
  auto *slot = reinterpret_cast<ovra_rr_addr *>(qu->work_vb.buf + rrsz * (size_t)taken);
  ovra_status st = ovra__pap_addr(pai, type, rrsz, &rdstart, end, slot);
  if (st) return st;
  return rdstart == end ? ovra_st_ok : ovra_st_invaliddata;
}

// The taken records become the host's addresses, after any it had; once no
// family is missing, the whole list is put in sortlist order.
ovra_status keep_addresses(const parseinfo *pai, ovra_rr_hostaddr *rr, size_t rrsz, int taken,
                           unsigned missing) {
  ovra_query qu = pai->qu;
  if (!taken) return ovra_st_ok;
  if (!append_addresses(qu, rr, rrsz, qu->work_vb.buf, taken)) return ovra_st_nomemory;
  rr->addr_status = ovra_st_ok;
  if (!missing)
    ovra__stable_sort(rr->addrs, rr->naddrs, (int)rrsz, qu->work_vb.buf, ha_addr_swap, pai->ads);
  return ovra_st_ok;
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
    st = take_address(pai, rrsz, taken, type, ttl, rdstart, rdlen);
    if (st) return st;
    taken++;
    missing &= ~family;
  }
  ovra_status st = keep_addresses(pai, rr, rrsz, taken, missing);
  if (st) return st;
  *families = missing;
  return ovra_st_ok;
}

// ---------------------------------------------------------------------------
// The index of a large reply's authority and additional sections.
//
// Scanning both sections for every host costs hosts x records reads: with
// thousands of each in one 64 KB reply, minutes.  Past a small size the
// reply's section records are read once into an index grouped by owner
// name, and each host finds its own in a binary search.  The records taken,
// their order, the statuses and diagnostics and the point at which reading
// stops are those of the scan above: the index reads a section in the same
// order, only when a host's scan would first read it, and stops where the
// scan stops.  Hosts of one name take the same records, so their address
// list is made once and shared; the completion then copies it once.

// The smallest record: a root owner and the fixed fields.
constexpr int MIN_RR_SIZE = 1 + 10;

}  // namespace

// Declared in internal.h, where a query keeps the index of its reply.
struct section_record {
  int type, rrclass;
  unsigned long ttl;
  int rdstart, rdlen;
  int owner;      // offset of the owner name
  uint32_t hash;  // of the owner name, ASCII letters folded
};

// The records a host of one name takes, made by the first such host.
struct name_result {
  bool made;
  int naddrs;
  ovra_rr_addr *addrs;
  unsigned missing;
};

struct section_part {
  bool read;             // this section has been read into the index
  int first, count;      // its records: numbers first .. first + count - 1
  int *order;            // those numbers sorted by (hash, name, number)
  name_result *results;  // by position in order: the first record of a name
};

struct section_index {
  const byte *dgram;
  int dglen, authority_start;
  int nrecords, capacity;
  int next_position;   // where the next section record starts
  bool stopped;        // a record was cut off: nothing after it is read
  ovra_status status;  // a record could not be read: the sections fail there
  section_record *records;
  section_part authority, additional;
};

namespace {

constexpr byte fold(byte c) {
  byte lower = c | 0x20;
  return lower >= 'a' && lower <= 'z' ? lower : c;
}

// The name at pos of a message already walked without fault.
uint32_t name_hash(const byte *dgram, int dglen, int pos) {
  label_iter it;
  ovra__label_iter_start(&it, nullptr, -1, nullptr, dgram, dglen, dglen, pos, nullptr);
  uint32_t h = 2166136261u;  // FNV-1a
  for (;;) {
    int lablen, labstart;
    ovra_status st = ovra__label_iter_next(&it, &lablen, &labstart);
    OVRA_ASSERT(!st && lablen >= 0);
    h = (h ^ (uint32_t)lablen) * 16777619u;
    if (!lablen) return h;
    for (int i = 0; i < lablen; i++) h = (h ^ fold(dgram[labstart + i])) * 16777619u;
  }
}

// Orders two names of one message, ASCII letters folded as
// ovra__label_match does; 0 when they match.
int name_compare(const byte *dgram, int dglen, int a, int b) {
  label_iter ia, ib;
  ovra__label_iter_start(&ia, nullptr, -1, nullptr, dgram, dglen, dglen, a, nullptr);
  ovra__label_iter_start(&ib, nullptr, -1, nullptr, dgram, dglen, dglen, b, nullptr);
  for (;;) {
    // From one place on, two walks read the same bytes.
    if (ia.position == ib.position) return 0;
    int alen, astart, blen, bstart;
    ovra_status sa = ovra__label_iter_next(&ia, &alen, &astart);
    ovra_status sb = ovra__label_iter_next(&ib, &blen, &bstart);
    OVRA_ASSERT(!sa && !sb && alen >= 0 && blen >= 0);
    if (alen != blen) return alen < blen ? -1 : 1;
    if (!alen) return 0;
    for (int i = 0; i < alen; i++) {
      byte x = fold(dgram[astart + i]), y = fold(dgram[bstart + i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
}

// A name to look up: its place in the message and its hash.
struct name_key {
  int owner;
  uint32_t hash;
};

int key_compare(const section_index *ix, const name_key &a, const name_key &b) {
  if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
  return name_compare(ix->dgram, ix->dglen, a.owner, b.owner);
}

name_key key_of(const section_index *ix, int record) {
  return {ix->records[record].owner, ix->records[record].hash};
}

// Reads the next count records of the sections into the index, as the scan
// would: stopping at a cut-off record, failing at an unreadable one.
void read_part(const parseinfo *pai, section_index *ix, section_part *part, int count) {
  part->read = true;
  part->first = ix->nrecords;
  for (int i = 0; i < count && !ix->stopped && !ix->status; i++) {
    section_record r;
    int pos = ix->next_position;
    ovra_status st = ovra__findrr_anychk(pai->qu, pai->server, pai->datagram, pai->length, &pos,
                                         &r.type, &r.rrclass, &r.ttl, &r.rdlen, &r.rdstart,
                                         nullptr, 0, 0, nullptr);
    if (st) {
      ix->status = st;
      break;
    }
    if (r.type == -1) {
      ix->stopped = true;
      break;
    }
    // Every whole record takes at least MIN_RR_SIZE bytes of the message.
    OVRA_ASSERT(ix->nrecords < ix->capacity);
    r.owner = ix->next_position;
    r.hash = name_hash(ix->dgram, ix->dglen, r.owner);
    ix->records[ix->nrecords++] = r;
    ix->next_position = pos;
  }
  part->count = ix->nrecords - part->first;
  for (int i = 0; i < part->count; i++) part->order[i] = part->first + i;
  std::sort(part->order, part->order + part->count, [ix](int a, int b) {
    int c = key_compare(ix, key_of(ix, a), key_of(ix, b));
    return c ? c < 0 : a < b;
  });
  memset(part->results, 0, sizeof(name_result) * (size_t)part->count);
}

// The index of the reply being parsed, made at the first host that needs
// it; none when the reply is small enough for the plain scan, or when
// memory runs out (then *status says so).
section_index *index_for(const parseinfo *pai, ovra_status *status) {
  ovra_query qu = pai->qu;
  section_index *ix = qu->ctx.tinfo.host.index;
  if (ix && ix->dgram == pai->datagram && ix->dglen == pai->length &&
      ix->authority_start == pai->authority_start)
    return ix;
  long hosts = (long)get_u16(pai->datagram + 6);  // ANCOUNT
  long records = (long)pai->authority_count + pai->additional_count;
  if (hosts * records <= ovra__direct_scan_limit) return nullptr;

  int room = (pai->length - pai->authority_start) / MIN_RR_SIZE;
  int capacity = (int)(records < room ? records : room);
  size_t size = sizeof(section_index) +
                (size_t)capacity * (sizeof(section_record) + sizeof(name_result) + sizeof(int));
  byte *block = static_cast<byte *>(ovra__private_alloc(qu, size));
  if (!block) {
    *status = ovra_st_nomemory;
    return nullptr;
  }
  ix = reinterpret_cast<section_index *>(block);
  memset(ix, 0, sizeof *ix);
  ix->dgram = pai->datagram;
  ix->dglen = pai->length;
  ix->authority_start = pai->authority_start;
  ix->capacity = capacity;
  ix->next_position = pai->authority_start;
  ix->status = ovra_st_ok;
  byte *p = block + sizeof(section_index);
  ix->records = reinterpret_cast<section_record *>(p);
  p += sizeof(section_record) * (size_t)capacity;
  // Each part's results and order hold at most all the records; the two
  // parts split them.
  ix->authority.results = reinterpret_cast<name_result *>(p);
  p += sizeof(name_result) * (size_t)capacity;
  ix->authority.order = reinterpret_cast<int *>(p);
  qu->ctx.tinfo.host.index = ix;
  return ix;
}

// The additional part's arrays follow the authority part's in the block.
void start_additional(section_index *ix) {
  ix->additional.order = ix->authority.order + ix->authority.count;
  ix->additional.results = ix->authority.results + ix->authority.count;
}

// The position in part->order of the first record of the host's name, or -1.
int find_name(const section_index *ix, const section_part *part, const name_key &host) {
  int lo = 0, hi = part->count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (key_compare(ix, key_of(ix, part->order[mid]), host) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < part->count && !key_compare(ix, key_of(ix, part->order[lo]), host)) return lo;
  return -1;
}

// Takes the records of the host's name from one part, in reply order.
ovra_status take_from_part(const parseinfo *pai, const section_index *ix, const section_part *part,
                           int at, unsigned wanted_here, size_t rrsz, int *taken,
                           unsigned *missing) {
  if (at < 0) return ovra_st_ok;
  name_key first = key_of(ix, part->order[at]);
  int end = at + 1;
  while (end < part->count && !key_compare(ix, key_of(ix, part->order[end]), first)) end++;
  // Room for all of them at once: one record more at a time would copy
  // the list over again for each.
  if (!ovra__vbuf_reserve(&pai->qu->work_vb, (int)rrsz * (*taken + end - at)))
    return ovra_st_nomemory;
  for (int i = at; i < end; i++) {
    const section_record *r = &ix->records[part->order[i]];
    unsigned family;
    if (r->rrclass != DNS_CLASS_IN || !family_of_rrtype(r->type, &family) ||
        !(wanted_here & family))
      continue;
    ovra_status st = take_address(pai, rrsz, *taken, r->type, r->ttl, r->rdstart, r->rdlen);
    if (st) return st;
    (*taken)++;
    *missing &= ~family;
  }
  return ovra_st_ok;
}

// The scan of both sections for one host, through the index.
ovra_status indexed_addr_scan(const parseinfo *pai, section_index *ix, ovra_rr_hostaddr *rr,
                              unsigned *families, size_t rrsz, int host_offset) {
  if (!ix->authority.read) read_part(pai, ix, &ix->authority, pai->authority_count);
  if (ix->status) return ix->status;
  name_key host = {host_offset, name_hash(ix->dgram, ix->dglen, host_offset)};
  int at_authority = find_name(ix, &ix->authority, host);
  name_result *result = at_authority >= 0 ? &ix->authority.results[at_authority] : nullptr;

  if (!result || !result->made) {
    unsigned missing = *families;
    int taken = 0;
    ovra_status st = take_from_part(pai, ix, &ix->authority, at_authority, missing, rrsz, &taken,
                                    &missing);
    if (st) return st;
    if (missing) {
      if (!ix->additional.read) {
        start_additional(ix);
        read_part(pai, ix, &ix->additional, pai->additional_count);
      }
      if (ix->status) return ix->status;
      int at_additional = find_name(ix, &ix->additional, host);
      if (!result && at_additional >= 0) result = &ix->additional.results[at_additional];
      if (result && result->made) {
        // Known from an earlier host of this name.
        taken = -1;
      } else {
        st = take_from_part(pai, ix, &ix->additional, at_additional, missing, rrsz, &taken,
                            &missing);
        if (st) return st;
      }
    }
    if (taken >= 0) {
      st = keep_addresses(pai, rr, rrsz, taken, missing);
      if (st) return st;
      if (result) *result = {true, rr->naddrs, rr->addrs, missing};
      *families = missing;
      return ovra_st_ok;
    }
  }
  // Another host of this name made the list: share it.
  if (result->naddrs > 0) {
    rr->addrs = result->addrs;
    rr->naddrs = result->naddrs;
    rr->addr_status = ovra_st_ok;
  }
  *families = result->missing;
  return ovra_st_ok;
}

void icb_hostaddr(ovra_query parent, ovra_query child) {
  ovra_rr_hostaddr *rr = child->ctx.host_record;
  ovra_answer *cans = child->answer;
  ovra_status outcome = cans->status == ovra_st_nodata ? ovra_st_ok : cans->status;

  if (outcome == ovra_st_ok) {
    if (child->expires < parent->expires) parent->expires = child->expires;
    int addrsz = ovra__address_rrsz(parent->answer->type);
    OVRA_ASSERT(addrsz == cans->rrsz);
    if (cans->nrrs && !append_addresses(parent, rr, (size_t)addrsz, cans->rrs.untyped, cans->nrrs)) {
      outcome = ovra_st_nomemory;
    } else if (rr->naddrs <= 0) {
      outcome = ovra_st_nodata;
    } else if (!ovra__vbuf_reserve(&parent->work_vb, addrsz)) {
      outcome = ovra_st_nomemory;
    } else {
      ovra__stable_sort(rr->addrs, rr->naddrs, addrsz, parent->work_vb.buf, ha_addr_swap,
                        parent->ads);
      rr->addr_status = ovra_st_ok;
    }
  }
  if (outcome != ovra_st_ok) {
    // A host whose addresses cannot be had is reported in its record; the
    // query itself still answers.
    if (!addrs_may_be_shared(parent)) ovra__free_interim(parent, rr->addrs);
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
  size_t rrsz = (size_t)ovra__address_rrsz(qtype);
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
  if (section_index *ix = index_for(pai, &st)) {
    st = indexed_addr_scan(pai, ix, rr, &families, rrsz, host_offset);
    if (st) return st;
  } else {
    if (st) return st;
    int scan = pai->authority_start;
    st = section_addr_scan(pai, rr, &families, rrsz, &scan, pai->authority_count, host_offset);
    if (st) return st;
    if (families) {
      st = section_addr_scan(pai, rr, &families, rrsz, &scan, pai->additional_count, host_offset);
      if (st) return st;
    }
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
  size_t rrsz = (size_t)ovra__address_rrsz(type);
  const byte *addrs = reinterpret_cast<const byte *>(rr->addrs);
  for (int i = 0; i < rr->naddrs; i++) {
    if ((r = put_text(vb, " "))) return r;
    const auto *addr = reinterpret_cast<const ovra_rr_addr *>(addrs + rrsz * (size_t)i);
    if (ovra__csp_addr(vb, addr)) return ovra_st_nomemory;
  }
  return put_text(vb, " )");
}

// A list already copied into the answer block leaves this mark in its
// first record (whose len is never negative), with the copy's address.
constexpr int MOVED = -1;
constexpr size_t MOVED_TO = 8;  // offset of the copy's address in the mark

void hostaddr_final_one(ovra_query qu, ovra_rr_hostaddr *rr) {
  ovra__final_copy_str(qu, &rr->host);
  if (rr->naddrs <= 0) return;
  ovra_rr_addr *list = rr->addrs;
  bool shared = addrs_may_be_shared(qu);
  if (shared && list->len == MOVED) {
    memcpy(&rr->addrs, reinterpret_cast<byte *>(list) + MOVED_TO, sizeof rr->addrs);
    return;
  }
  void *block = list;
  size_t rrsz = (size_t)ovra__address_rrsz(qu->answer->type);
  ovra__final_copy_block(qu, &block, rrsz * (size_t)rr->naddrs);
  rr->addrs = static_cast<ovra_rr_addr *>(block);
  if (shared) {
    // The interim list is freed once the completion is over; until then it
    // tells the other records that share it where it went.
    static_assert(MOVED_TO + sizeof(void *) <= (size_t)ovra__address_rrsz(0), "the mark fits the smallest address record");
    list->len = MOVED;
    memcpy(reinterpret_cast<byte *>(list) + MOVED_TO, &block, sizeof block);
  }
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

namespace {

// hostaddr_swap orders by a key (found hosts first, among them by their
// first address) unless two failed hosts differ in their status: those it
// would swap either way round, so only the insertion sort gives its order.
bool hostaddr_keyed(const ovra_rr_hostaddr *ha, int nrrs, size_t stride) {
  ovra_status failed = ovra_st_ok;
  for (int i = 0; i < nrrs; i++, ha = reinterpret_cast<const ovra_rr_hostaddr *>(
                                     reinterpret_cast<const byte *>(ha) + stride)) {
    if (ha->addr_status == ovra_st_ok) {
      if (ha->naddrs <= 0) return false;
    } else if (failed == ovra_st_ok) {
      failed = ha->addr_status;
    } else if (ha->addr_status != failed) {
      return false;
    }
  }
  return true;
}

}  // namespace

int ovra__hostaddr_keyed(const void *rrs, int nrrs, int rrsz) {
  return hostaddr_keyed(static_cast<const ovra_rr_hostaddr *>(rrs), nrrs, (size_t)rrsz);
}

int ovra__mx_keyed(const void *rrs, int nrrs, int rrsz) {
  return hostaddr_keyed(&static_cast<const ovra_rr_int_hostaddr *>(rrs)->ha, nrrs, (size_t)rrsz);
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
