// check.cpp - self-checks of the whole resolver state, run on request or at
// every call and discard when the init flags ask for them.
#include "internal.h"

#include <initializer_list>

namespace {

// An invariant whose report names it by a fixed text rather than by the
// spelling of the test, for checks that are written as walks or searches.
#define CHECKC(cond, text) \
  ((cond) ? (void)0 : ovra__assert_fail(text, __FILE__, __LINE__, __func__))

// The links of an intrusive list: the head has no predecessor, every node's
// successor points back at it, and the last node is the tail.  `part` names
// the member that holds the links ("siblings." for a child list, nothing for
// a queue or an allocation list).
#define CHECKC_LIST_HEAD(list, part) \
  CHECKC(!(list).head || !(list).head->part back, "! (" #list ").head->" #part " back")
#define CHECKC_LIST_NODE(list, node, part)                                        \
  CHECKC((node)->part next ? (node) == (node)->part next->part back              \
                           : (node) == (list).tail,                              \
         "(" #node ")->" #part " next ? (" #node ") == (" #node ")->" #part        \
         " next->" #part " back : (" #node ") == (" #list ").tail")

bool on_queue(const query_queue &queue, ovra_query qu) {
  for (ovra_query search = queue.head; search; search = search->next)
    if (search == qu) return true;
  return false;
}

void checkc_notcpbuf(ovra_state ads) {
  OVRA_ASSERT(!ads->tcpsend.used);
  OVRA_ASSERT(!ads->tcprecv.used);
  OVRA_ASSERT(!ads->tcprecv_skip);
}

void checkc_global(ovra_state ads) {
  for (int i = 0; i < ads->nsortlist; i++) {
    const sortlist_entry *sl = &ads->sortlist[i];
    OVRA_ASSERT(ovra__addr_matches(sl->base.sa.sa_family, ovra__sockaddr_addr(&sl->base.sa), &sl->base,&sl->mask));
  }

  OVRA_ASSERT(ads->tcpserver >= 0 && ads->tcpserver < ads->nservers);

  switch (ads->tcpstate) {
    case server_disconnected:
    case server_broken:
      OVRA_ASSERT(ads->tcpsocket == -1);
      checkc_notcpbuf(ads);
      OVRA_ASSERT(!ads->tcpanswered);
      break;
    case server_connecting:
      OVRA_ASSERT(ads->tcpsocket >= 0);
      checkc_notcpbuf(ads);
      OVRA_ASSERT(!ads->tcpanswered);
      break;
    case server_ok:
      OVRA_ASSERT(ads->tcpsocket >= 0);
      OVRA_ASSERT(ads->tcprecv_skip <= ads->tcprecv.used);
      break;
    default:
      CHECKC(0, "ads->tcpstate value");
  }

  OVRA_ASSERT(ads->searchlist || !ads->nsearchlist);
}

void checkc_query_alloc(ovra_state, ovra_query qu) {
  CHECKC_LIST_HEAD(qu->allocations, );
  for (allocnode *an = qu->allocations.head; an; an = an->next)
    CHECKC_LIST_NODE(qu->allocations, an, );
}

void checkc_query(ovra_state ads, ovra_query qu) {
  OVRA_ASSERT(qu->udpnextserver < ads->nservers);
  OVRA_ASSERT(!(qu->udpsent & (~0UL << ads->nservers)));
  OVRA_ASSERT(qu->search_pos <= ads->nsearchlist);
  if (ovra_query parent = qu->parent) {
    ovra_query child;
    for (child = parent->children.head; child && child != qu; child = child->siblings.next) {
    }
    CHECKC(child, "(child)");
  }
}

void checkc_query_done(ovra_state, ovra_query qu) {
  OVRA_ASSERT(qu->state == query_done);
  OVRA_ASSERT(!qu->children.head && !qu->children.tail);
}

// A waiting query stands in the id chain of its id, and a queue said to be in
// order is: each query has the wait of the one before it and a start no
// earlier.
void checkc_waiting(ovra_state ads, ovra_query qu, bool in_order) {
  const ovra_query first = ovra__idindex_head(ads, qu->id);
  ovra_query search = first;
  while (search && search != qu) search = search->idnext == first ? nullptr : search->idnext;
  CHECKC(search, "(id chain)");
  if (in_order && qu->back)
    CHECKC(qu->back->timeout_ms == qu->timeout_ms &&
               !ovra__timeval_later(qu->back->timeout_start, qu->timeout_start),
           "(waiting queue order)");
}

// The id chains hold the waiting queries and nothing else.
void checkc_idindex(ovra_state ads) {
  long chained = 0, waiting = 0;
  for (ovra_query first : ads->idindex) {
    ovra_query qu = first;
    while (qu) {
      CHECKC(qu->idnext->idback == qu && (qu->state == query_tosend || qu->state == query_tcpw) &&
                 ovra__idindex_head(ads, qu->id) == first,
             "(id chain links)");
      chained++;
      qu = qu->idnext == first ? nullptr : qu->idnext;
    }
  }
  for (const query_queue *queue : {&ads->udpw, &ads->tcpw})
    for (ovra_query qu = queue->head; qu; qu = qu->next) waiting++;
  CHECKC(chained == waiting, "(id chain count)");
}

void checkc_queue_udpw(ovra_state ads) {
  CHECKC_LIST_HEAD(ads->udpw, );
  for (ovra_query qu = ads->udpw.head; qu; qu = qu->next) {
    CHECKC_LIST_NODE(ads->udpw, qu, );
    OVRA_ASSERT(qu->state==query_tosend);
    OVRA_ASSERT(qu->retries <= UDPMAXRETRIES);
    OVRA_ASSERT(qu->udpsent);
    OVRA_ASSERT(!qu->children.head && !qu->children.tail);
    checkc_waiting(ads, qu, ads->udpw_in_order);
    checkc_query(ads, qu);
    checkc_query_alloc(ads, qu);
  }
}

void checkc_queue_tcpw(ovra_state ads) {
  CHECKC_LIST_HEAD(ads->tcpw, );
  for (ovra_query qu = ads->tcpw.head; qu; qu = qu->next) {
    CHECKC_LIST_NODE(ads->tcpw, qu, );
    OVRA_ASSERT(qu->state==query_tcpw);
    OVRA_ASSERT(!qu->children.head && !qu->children.tail);
    OVRA_ASSERT(qu->retries <= ads->nservers+1);
    checkc_waiting(ads, qu, ads->tcpw_in_order);
    checkc_query(ads, qu);
    checkc_query_alloc(ads, qu);
  }
}

void checkc_queue_childw(ovra_state ads) {
  CHECKC_LIST_HEAD(ads->childw, );
  for (ovra_query parent = ads->childw.head; parent; parent = parent->next) {
    CHECKC_LIST_NODE(ads->childw, parent, );
    OVRA_ASSERT(parent->state == query_childw);
    OVRA_ASSERT(parent->children.head);
    CHECKC_LIST_HEAD(parent->children, siblings.);
    for (ovra_query child = parent->children.head; child; child = child->siblings.next) {
      CHECKC_LIST_NODE(parent->children, child, siblings.);
      OVRA_ASSERT(child->parent == parent);
      if (child->state == query_done) CHECKC(on_queue(ads->intdone, child), "done child not on intdone");
    }
    checkc_query(ads, parent);
    checkc_query_alloc(ads, parent);
  }
}

void checkc_queue_output(ovra_state ads) {
  CHECKC_LIST_HEAD(ads->output, );
  for (ovra_query qu = ads->output.head; qu; qu = qu->next) {
    CHECKC_LIST_NODE(ads->output, qu, );
    OVRA_ASSERT(!qu->parent);
    OVRA_ASSERT(!qu->allocations.head && !qu->allocations.tail);
    checkc_query_done(ads, qu);
    checkc_query(ads, qu);
  }
}

void checkc_queue_intdone(ovra_state ads) {
  CHECKC_LIST_HEAD(ads->intdone, );
  for (ovra_query qu = ads->intdone.head; qu; qu = qu->next) {
    CHECKC_LIST_NODE(ads->intdone, qu, );
    OVRA_ASSERT(qu->parent);
    OVRA_ASSERT(qu->ctx.callback);
    checkc_query_done(ads, qu);
    checkc_query(ads, qu);
  }
}

// The query a call was given must stand on the queue its state names.
void checkc_given(ovra_state ads, ovra_query qu) {
  const query_queue *queue;
  switch (qu->state) {
    case query_tosend: queue = &ads->udpw; break;
    case query_tcpw: queue = &ads->tcpw; break;
    case query_childw: queue = &ads->childw; break;
    case query_done: queue = qu->parent ? &ads->intdone : &ads->output; break;
    default: CHECKC(0, "specific query state");
  }
  CHECKC(on_queue(*queue, qu), "(search)");
}

}  // namespace

void ovra__consistency_run(ovra_state ads, ovra_query qu, consistency_checks kind) {
  switch (kind) {
    case consistency_user:
    case consistency_entry:
    case consistency_freq:
      break;
    case consistency_exit:
      OVRA_ASSERT(!ads->intdone.head);
      break;
    default:
      OVRA_ASSERT(!"unknown consistency check kind");
  }

  checkc_global(ads);
  checkc_queue_udpw(ads);
  checkc_queue_tcpw(ads);
  checkc_queue_childw(ads);
  checkc_queue_output(ads);
  checkc_queue_intdone(ads);
  checkc_idindex(ads);
  if (qu) checkc_given(ads, qu);
}

void ovra_consistency_check(ovra_state ads, ovra_query qu) {
  ovra__consistency(ads, qu, consistency_user);
}
