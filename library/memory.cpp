// memory.cpp - per-query memory, completion and the single answer block.
//
// While a query runs, everything its answer will point at lives in blocks
// the query owns, and interim_allocd keeps the exact count of bytes the
// final answer block needs for them.  Completion makes that one block with
// a single realloc of the answer header and carves it up; the caller later
// releases the whole answer with one free().
#include "internal.h"

#include <limits.h>

static_assert(sizeof(ovra_answer) % 8 == 0, "the final area after the header stays 8-aligned");

namespace {

constexpr size_t round8(size_t size) { return (size + 7) & ~(size_t)7; }

allocnode *node_of(void *block) { return static_cast<allocnode *>(block) - 1; }

// Largest block we account for: keeps interim_allocd, an int, from
// overflowing however many blocks a hostile reply makes us take.
constexpr size_t ALLOC_MAX = INT_MAX / 4;

// The shared core of the three allocators.  A request for nothing gets the
// query handle, a non-null placeholder that frees and moves ignore.
void *alloc_common(ovra_query qu, size_t size, size_t *rounded_r) {
  size_t rounded = round8(size);
  *rounded_r = rounded;
  if (!size) return qu;
  OVRA_ASSERT(!qu->final_allocspace);
  if (size > ALLOC_MAX || (size_t)qu->interim_allocd + rounded > ALLOC_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  allocnode *node = static_cast<allocnode *>(sys::malloc(sizeof(allocnode) + rounded));
  if (!node) return nullptr;
  node->size = rounded;
  list_link_tail<AllocLinks>(qu->allocations, node);
  return node + 1;
}

void free_allocations(ovra_query qu) {
  while (allocnode *node = qu->allocations.head) {
    list_unlink<AllocLinks>(qu->allocations, node);
    sys::free(node);
  }
  // The followed alias's copy of its reply was one of them.
  qu->cname_datagram = nullptr;
}

// Everything a query holds besides its answer header and the record itself.
void release_working_storage(ovra_query qu) {
  ovra__vbuf_release(&qu->work_vb);
  ovra__vbuf_release(&qu->search_name);
  sys::free(qu->query_datagram);
  qu->query_datagram = nullptr;
  qu->query_length = 0;
}

// Frees a query that is on no queue and has no parent link left.
void free_query(ovra_query qu) {
  ovra__children_cancel(qu);
  free_allocations(qu);
  release_working_storage(qu);
  sys::free(qu->answer);
  sys::free(qu);
}

}  // namespace

void *ovra__interim_alloc(ovra_query qu, size_t size) {
  size_t rounded;
  void *block = alloc_common(qu, size, &rounded);
  if (block) qu->interim_allocd += (int)rounded;
  return block;
}

void *ovra__preserved_alloc(ovra_query qu, size_t size) {
  size_t rounded;
  void *block = alloc_common(qu, size, &rounded);
  if (block) {
    qu->interim_allocd += (int)rounded;
    qu->preserved_size += (int)rounded;
  }
  return block;
}

void *ovra__private_alloc(ovra_query qu, size_t size) {
  size_t rounded;
  return alloc_common(qu, size, &rounded);
}

void ovra__free_interim(ovra_query qu, void *block) {
  if (!block || block == qu) return;
  OVRA_ASSERT(!qu->final_allocspace);
  allocnode *node = node_of(block);
  qu->interim_allocd -= (int)node->size;
  OVRA_ASSERT(qu->interim_allocd >= 0);
  list_unlink<AllocLinks>(qu->allocations, node);
  sys::free(node);
}

void ovra__transfer_interim(ovra_query from, ovra_query to, void *block) {
  if (!block || block == from) return;
  OVRA_ASSERT(!from->final_allocspace && !to->final_allocspace);
  allocnode *node = node_of(block);
  list_unlink<AllocLinks>(from->allocations, node);
  list_link_tail<AllocLinks>(to->allocations, node);
  from->interim_allocd -= (int)node->size;
  OVRA_ASSERT(from->interim_allocd >= 0);
  to->interim_allocd += (int)node->size;
  if (from->expires < to->expires) to->expires = from->expires;
}

void *ovra__alloc_final(ovra_query qu, size_t size) {
  OVRA_ASSERT(qu->final_allocspace);
  size_t rounded = round8(size);
  OVRA_ASSERT(rounded <= (size_t)qu->interim_allocd);
  qu->interim_allocd -= (int)rounded;
  byte *block = qu->final_allocspace;
  qu->final_allocspace += rounded;
  return block;
}

void ovra__final_copy_str_nonnull(ovra_query qu, char **string_io) {
  size_t size = strlen(*string_io) + 1;
  char *copy = static_cast<char *>(ovra__alloc_final(qu, size));
  memcpy(copy, *string_io, size);
  *string_io = copy;
}

void ovra__final_copy_block(ovra_query qu, void **block_io, size_t size) {
  if (!*block_io) return;
  void *copy = ovra__alloc_final(qu, size);
  if (size) memcpy(copy, *block_io, size);
  *block_io = copy;
}

void ovra__reset_preserved(ovra_query qu) {
  OVRA_ASSERT(!qu->final_allocspace);
  ovra__children_cancel(qu);
  qu->answer->nrrs = 0;
  qu->answer->rrs.untyped = nullptr;
  qu->interim_allocd = qu->preserved_size;
}

void ovra__query_discard(ovra_query qu) {
  ovra_state ads = qu->ads;
  ovra__consistency(ads, qu, consistency_freq);
  if (qu->parent) list_unlink<SiblingLinks>(qu->parent->children, qu);
  switch (qu->state) {
  case query_tosend:
  case query_tcpw: ovra__wait_unlink(ads, qu); break;
  case query_childw: list_unlink<QueueLinks>(ads->childw, qu); break;
  case query_done: list_unlink<QueueLinks>(qu->parent ? ads->intdone : ads->output, qu); break;
  default: OVRA_ASSERT(!"query state value");
  }
  free_query(qu);
}

void ovra__intdone_run_all(ovra_state ads) {
  while (ovra_query child = ads->intdone.head) {
    ovra_query parent = child->parent;
    OVRA_ASSERT(parent && parent->state == query_childw);
    list_unlink<SiblingLinks>(parent->children, child);
    list_unlink<QueueLinks>(ads->childw, parent);
    list_unlink<QueueLinks>(ads->intdone, child);
    // The callback reads the child's answer and puts the parent back on
    // childw, completes it or fails it.
    child->ctx.callback(parent, child);
    free_query(child);
  }
}

void ovra__update_expires(ovra_query qu, unsigned long ttl, struct timeval now) {
  OVRA_ASSERT(ttl <= (unsigned long)MAXTTLBELIEVE);
  time_t until = now.tv_sec + (time_t)ttl;
  if (until < qu->expires) qu->expires = until;
}

void ovra__query_complete(ovra_query qu) {
  ovra_state ads = qu->ads;
  const typeinfo *row = qu->type_row;

  // A second pass runs only after running out of memory; the status is
  // then ovra_st_nomemory and there are no records, so it cannot fail again.
  for (;;) {
    ovra_answer *ans = qu->answer;
    ovra__children_cancel(qu);
    qu->id = -1;
    if ((qu->flags & ovra_qflag_search) && (qu->flags & ovra_qflag_want_owner) &&
        ans->status != ovra_st_nomemory) {
      OVRA_ASSERT(!ans->owner);
      char *owner = static_cast<char *>(ovra__preserved_alloc(qu, (size_t)qu->search_name.used + 1));
      if (!owner) goto out_of_memory;
      if (qu->search_name.used) memcpy(owner, qu->search_name.buf, (size_t)qu->search_name.used);
      owner[qu->search_name.used] = 0;
      ans->owner = owner;
    }
    if (ans->nrrs) {
      if (row->needs_swap) {
        if (!ovra__vbuf_reserve(&qu->work_vb, ans->rrsz)) goto out_of_memory;
        if (ans->nrrs > 1) {
          if (!row->swap_keyed || row->swap_keyed(ans->rrs.untyped, ans->nrrs, ans->rrsz))
            ovra__stable_sort(ans->rrs.untyped, ans->nrrs, ans->rrsz, qu->work_vb.buf,
                              row->needs_swap, ads);
          else
            ovra__insertion_sort(ans->rrs.untyped, ans->nrrs, ans->rrsz, qu->work_vb.buf,
                                 row->needs_swap, ads);
        }
      }
      if (ans->nrrs && row->postsort) row->postsort(ads, ans->rrs.untyped, ans->nrrs, ans->rrsz, row);
    }
    break;

  out_of_memory:
    ovra__reset_preserved(qu);
    ans->status = ovra_st_nomemory;
  }

  qu->answer->expires = qu->expires;
  qu->state = query_done;

  if (qu->parent) {
    // The parent's callback reads the child as it stands.
    list_link_tail<QueueLinks>(ads->intdone, qu);
    return;
  }

  if (qu->interim_allocd) {
    void *grown = sys::realloc(qu->answer, sizeof(ovra_answer) + (size_t)qu->interim_allocd);
    if (!grown) {
      ovra_answer *ans = qu->answer;
      qu->preserved_size = 0;
      ans->cname = nullptr;
      ans->owner = nullptr;
      ovra__reset_preserved(qu);
      ans->status = ovra_st_nomemory;
      free_allocations(qu);
      release_working_storage(qu);
      list_link_tail<QueueLinks>(ads->output, qu);
      return;
    }
    qu->answer = static_cast<ovra_answer *>(grown);
  }

  ovra_answer *ans = qu->answer;
  qu->final_allocspace = reinterpret_cast<byte *>(ans + 1);
  ovra__final_copy_str(qu, &ans->cname);
  ovra__final_copy_str(qu, &ans->owner);
  if (ans->nrrs) {
    size_t size = (size_t)ans->rrsz * (size_t)ans->nrrs;
    byte *rrs = static_cast<byte *>(ovra__alloc_final(qu, size));
    memcpy(rrs, ans->rrs.untyped, size);
    ans->rrs.untyped = rrs;
    // Records without pointers (the plain finaliser) need nothing more.
    if (row->finalise_rr != ovra__plain_final)
      for (int i = 0; i < ans->nrrs; i++) row->finalise_rr(qu, rrs + (size_t)i * (size_t)ans->rrsz);
  }
  ovra__children_cancel(qu);
  free_allocations(qu);
  release_working_storage(qu);
  list_link_tail<QueueLinks>(ads->output, qu);
}
