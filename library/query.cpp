// query.cpp - submission of queries, the search-list walk and cancellation.
//
// Once ovra_submit has returned 0 the query exists and will be answered:
// every later failure arrives as the status of its answer.
#include "internal.h"

namespace {

// Room for the reverse name of any address under the standard zones.
constexpr size_t REVERSE_NAME_BUFSZ = 100;

// Room behind the answer header for the records of a small answer (up to
// eight IPv4 or two IPv6 addresses), so that completion most often finds
// the block large enough and the allocator keeps it where it is.
constexpr size_t ANSWER_ROOM = 32;

// Lets the type row judge every label of the name in a datagram we built;
// the final empty label is shown to it as well.
ovra_status check_domain_name(ovra_state ads, ovra_queryflags flags, qcontext *ctx,
                              const typeinfo *type_row, const byte *dgram, int dglen) {
  // The host-name check keeps no state and judges each label alone.
  if (type_row->check_label == ovra__hostlabel_check) return ovra__hostname_check(flags, dgram, dglen);
  // The datagram builders make sound names of plain labels, without
  // compression, so the labels are read straight off the bytes.
  checklabel_state cls;
  int pos = DNS_HDRSIZE;
  for (int labnum = 0;; labnum++) {
    OVRA_ASSERT(pos < dglen);
    const int lablen = dgram[pos];
    OVRA_ASSERT(lablen <= DNS_MAXLABEL && lablen < dglen - pos);
    ovra_status st = type_row->check_label(ads, flags, &cls, ctx, labnum, dgram, pos + 1, lablen);
    if (st) return st;
    if (!lablen) return ovra_st_ok;
    pos += 1 + lablen;
  }
}

// Keeps a heap copy of the datagram just built in work_vb.
bool keep_datagram(ovra_query qu, int id) {
  byte *copy = static_cast<byte *>(sys::malloc((size_t)qu->work_vb.used));
  if (!copy) return false;
  memcpy(copy, qu->work_vb.buf, (size_t)qu->work_vb.used);
  qu->query_datagram = copy;
  qu->query_length = qu->work_vb.used;
  qu->id = id;
  return true;
}

}  // namespace

ovra_query ovra__query_create(ovra_state ads, const typeinfo *type_row,
                              ovra_rrtype type, ovra_queryflags flags,
                              struct timeval now) {
  ovra_query qu = static_cast<ovra_query>(sys::malloc(sizeof(*qu)));
  if (!qu) return nullptr;
  ovra_answer *ans = static_cast<ovra_answer *>(sys::malloc(sizeof(*ans) + ANSWER_ROOM));
  if (!ans) {
    int e = errno;
    sys::free(qu);
    errno = e;
    return nullptr;
  }
  // Every field is set one by one rather than the block cleared, which the
  // compiler would turn into a calloc that the allocation hooks never see.
  qu->ads = ads;
  qu->state = query_tosend;
  qu->back = qu->next = qu->parent = nullptr;
  qu->children = {nullptr, nullptr};
  qu->siblings.back = qu->siblings.next = nullptr;
  qu->allocations = {nullptr, nullptr};
  qu->interim_allocd = qu->preserved_size = 0;
  qu->final_allocspace = nullptr;
  qu->type_row = type_row;
  qu->query_datagram = nullptr;
  qu->query_length = 0;
  ovra__vbuf_setup(&qu->work_vb);
  qu->answer = ans;
  qu->cname_datagram = nullptr;
  qu->cname_length = qu->cname_offset = 0;
  ovra__vbuf_setup(&qu->search_name);
  qu->search_base_length = qu->search_pos = qu->search_absolute = 0;
  qu->id = -2;
  qu->flags = flags;
  qu->retries = qu->udpnextserver = 0;
  qu->udpsent = 0;
  qu->timeout_ms = 0;
  qu->timeout_start = {0, 0};
  qu->idback = qu->idnext = nullptr;
  qu->expires = now.tv_sec + MAXTTLBELIEVE;
  memset(&qu->ctx, 0, sizeof qu->ctx);

  ans->status = ovra_st_ok;
  ans->cname = ans->owner = nullptr;
  ans->type = type;
  ans->expires = -1;
  ans->nrrs = 0;
  ans->rrsz = type_row->rr_size(type_row, type);
  ans->rrs.untyped = nullptr;
  return qu;
}

int ovra_submit(ovra_state ads, const char *owner, ovra_rrtype type,
                ovra_queryflags flags, void *context, ovra_query *query_r) {
  ovra__consistency(ads, nullptr, consistency_entry);
  if (flags & ~SUBMIT_QFLAGS_MASK) return ENOSYS;
  const typeinfo *row = ovra__type_lookup(type);
  if (!row) return ENOSYS;

  struct timeval now;
  ovra_query qu = nullptr;
  if (ovra__read_clock(ads, &now) || !(qu = ovra__query_create(ads, row, type, flags, now))) {
    int e = ovra__failure_errno();
    ovra__api_return(ads, nullptr);
    return e;
  }
  qu->ctx.context = context;
  *query_r = qu;

  // A status found here ends the query before anything is started, and
  // then there is nothing new to process.
  ovra_status st = ovra_st_ok;
  size_t length = strlen(owner);
  int n = (int)(length > (size_t)OWNER_MAXLEN ? OWNER_MAXLEN + 1 : length);
  if (!n) {
    st = ovra_st_querydomaininvalid;
  } else if (n > OWNER_MAXLEN) {
    st = ovra_st_querydomaintoolong;
  } else {
    // A final unescaped dot says the name is absolute.
    if (owner[n - 1] == '.' && (n == 1 || owner[n - 2] != '\\')) {
      n--;
      flags &= ~ovra_qflag_search;
      qu->flags = flags;
    }
    if (flags & ovra_qflag_search) {
      if (!ovra__vbuf_put(&qu->search_name, owner, n)) {
        st = ovra_st_nomemory;
      } else {
        int dots = 0;
        for (int i = 0; i < n; i++) dots += owner[i] == '.';
        qu->search_base_length = n;
        qu->search_absolute = dots >= ads->ndots ? -1 : 0;
        ovra__search_step(ads, qu, now);
      }
    } else {
      if (flags & ovra_qflag_want_owner) {
        char *copy = static_cast<char *>(ovra__preserved_alloc(qu, (size_t)n + 1));
        if (copy) {
          memcpy(copy, owner, (size_t)n);
          copy[n] = 0;
          qu->answer->owner = copy;
        } else {
          st = ovra_st_nomemory;
        }
      }
      if (!st) ovra__query_start(ads, qu, owner, n, row, flags, now);
    }
  }

  // Once started, the query may have failed on its own road (a refused
  // name, say); the state's other queries are processed all the same.
  if (st)
    ovra__query_error(qu, st);
  else
    ovra__auto_process(ads);
  ovra__intdone_run(ads);
  ovra__consistency(ads, qu, consistency_exit);
  return 0;
}

void ovra__search_step(ovra_state ads, ovra_query qu, struct timeval now) {
  vbuf *name = &qu->search_name;
  if (qu->search_absolute < 0) {
    qu->search_absolute = 1;
    name->used = qu->search_base_length;
  } else if (qu->search_pos < ads->nsearchlist) {
    const char *domain = ads->searchlist[qu->search_pos++];
    name->used = qu->search_base_length;
    if (!ovra__vbuf_put_byte(name, '.') || !ovra__vbuf_put_str(name, domain)) {
      ovra__query_error(qu, ovra_st_nomemory);
      return;
    }
  } else if (!qu->search_absolute) {
    qu->search_absolute = 1;
    name->used = qu->search_base_length;
  } else {
    // The answer's owner is then the name as given, not the last candidate.
    name->used = qu->search_base_length;
    ovra__query_error(qu, ovra_st_nxdomain);
    return;
  }
  sys::free(qu->query_datagram);
  qu->query_datagram = nullptr;
  qu->query_length = 0;
  ovra__query_start(ads, qu, reinterpret_cast<const char *>(name->buf), name->used,
                    qu->type_row, qu->flags, now);
}

void ovra__query_start(ovra_state ads, ovra_query qu, const char *owner,
                       int owner_length, const typeinfo *type_row,
                       ovra_queryflags flags, struct timeval now) {
  int id;
  ovra_status st = ovra__mkquery_text(ads, &qu->work_vb, &id, owner, owner_length,
                                      type_row, qu->answer->type, flags);
  if (st == ovra_st_querydomaintoolong && (flags & ovra_qflag_search)) {
    ovra__search_step(ads, qu, now);
    return;
  }
  if (!st) st = check_domain_name(ads, flags, &qu->ctx, type_row, qu->work_vb.buf, qu->work_vb.used);
  if (!st && !keep_datagram(qu, id)) st = ovra_st_nomemory;
  if (st) {
    ovra__query_error(qu, st);
    return;
  }
  type_row->query_send(qu, now);
}

ovra_status ovra__submit_child(ovra_state ads, ovra_query *query_r,
                               ovra_query parent, const typeinfo *type_row,
                               ovra_rrtype type, vbuf *datagram, int id,
                               ovra_queryflags flags, struct timeval now,
                               const qcontext *ctx) {
  // Checked on a copy that becomes the child's, so that whatever the label
  // hook records there is kept.
  qcontext child_ctx = *ctx;
  ovra_status st = check_domain_name(ads, flags, &child_ctx, type_row, datagram->buf, datagram->used);
  if (st) {
    ovra__vbuf_release(datagram);
    return st;
  }
  ovra_query qu = ovra__query_create(ads, type_row, type, flags, now);
  if (!qu) {
    ovra__vbuf_release(datagram);
    return ovra_st_nomemory;
  }
  *query_r = qu;
  qu->parent = parent;
  list_link_tail<SiblingLinks>(parent->children, qu);
  qu->ctx = child_ctx;
  qu->work_vb = *datagram;
  ovra__vbuf_setup(datagram);
  if (!keep_datagram(qu, id)) {
    // The child exists and has failed; there is nothing to send.
    ovra__query_error(qu, ovra_st_nomemory);
    return ovra_st_ok;
  }
  type_row->query_send(qu, now);
  return ovra_st_ok;
}

void ovra__query_error(ovra_query qu, ovra_status st) {
  ovra__reset_preserved(qu);
  qu->answer->status = st;
  ovra__query_complete(qu);
}

int ovra_submit_reverse_zone(ovra_state ads, const struct sockaddr *addr,
                             const char *zone, ovra_rrtype type,
                             ovra_queryflags flags, void *context,
                             ovra_query *query_r) {
  char buf[REVERSE_NAME_BUFSZ];
  char *name = buf, *heap = nullptr;
  int r = ovra__reverse_name(addr, zone, &name, sizeof buf, &heap);
  if (r) return r;
  r = ovra_submit(ads, name, type, flags & ~ovra_qflag_search, context, query_r);
  sys::free(heap);
  return r;
}

int ovra_submit_reverse(ovra_state ads, const struct sockaddr *addr,
                        ovra_rrtype type, ovra_queryflags flags, void *context,
                        ovra_query *query_r) {
  // Only PTR, plain or checked, whatever the size and family bits say.
  if ((type & 0xFEFFFF) != ovra_type_ptr_raw) return EINVAL;
  return ovra_submit_reverse_zone(ads, addr, nullptr, type, flags, context, query_r);
}

int ovra_lookup_sync(ovra_state ads, const char *owner, ovra_rrtype type,
                     ovra_queryflags flags, ovra_answer **answer_r) {
  ovra_query qu;
  int r = ovra_submit(ads, owner, type, flags, nullptr, &qu);
  if (r) return r;
  r = ovra_wait(ads, &qu, answer_r, nullptr);
  if (r) ovra_cancel(qu);
  return r;
}

void ovra_cancel(ovra_query qu) {
  ovra_state ads = qu->ads;
  OVRA_ASSERT(!qu->parent);  // children belong to the library
  ovra__consistency(ads, qu, consistency_entry);
  ovra__query_discard(qu);
  ovra__intdone_run(ads);
  ovra__consistency(ads, nullptr, consistency_exit);
}
