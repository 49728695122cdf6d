// internal.h - records and routines shared by the units of the library.
//
// Public names live in ovra.h; everything here is private to the library
// (and to the harness and tests, which link its internals).  Internal
// routines carry a double underscore.  Each unit's block below lists what
// that unit defines.
#pragma once

#include "ovra.h"
#include "platform.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

namespace sys = ovra::sys;

typedef unsigned char byte;

// ---------------------------------------------------------------------------
// Assertions.  Internal invariants are part of the behaviour: they stay in
// every build, whatever NDEBUG says.

[[noreturn]] void ovra__assert_fail(const char *expr, const char *file,
                                    int line, const char *func);
#define OVRA_ASSERT(e) \
  ((e) ? (void)0 : ovra__assert_fail(#e, __FILE__, __LINE__, __func__))

// ---------------------------------------------------------------------------
// Fixed capacities and protocol constants.

constexpr int MAXSERVERS = 5;       // nameservers a state keeps
constexpr int MAXSORTLIST = 15;     // sortlist networks a state keeps
constexpr int MAXUDP = 2;           // one UDP socket per address family
constexpr int MAX_POLLFDS = 3;      // the UDP sockets and the TCP connection
constexpr int UDPMAXRETRIES = 15;   // UDP sends before a query times out
constexpr int UDPRETRYMS = 2000;    // wait after each UDP send
constexpr int TCPWAITMS = 30000;    // wait of a query for the TCP path
constexpr int TCPCONNMS = 14000;    // TCP connect deadline
constexpr int TCPIDLEMS = 30000;    // idle TCP connection lifetime
constexpr int MAXTTLBELIEVE = 604800;  // one week: the longest TTL we believe
constexpr int DNS_MAXUDP = 512;     // RFC 1035 2.3.4: UDP messages
constexpr int DNS_HDRSIZE = 12;     // RFC 1035 4.1.1
constexpr int DNS_MAXDOMAIN = 255;  // text form of a name
constexpr int DNS_MAXLABEL = 63;
constexpr int DNS_CLASS_IN = 1;
constexpr int DNS_TYPE_CNAME = 5;
constexpr int DNS_TYPE_NS = 2;
constexpr int DNS_TYPE_SOA = 6;
constexpr int OWNER_MAXLEN = 256;   // longest owner text ovra_submit accepts
constexpr int ADDR_TEXT_BUFSZ = 63; // longest address text with a scope, +1
constexpr int IDSEQ_FIRST = 0x311F; // first query id of a new state

constexpr ovra_queryflags ovra_qflag_internal_have_family = 0x01000000;
constexpr ovra_queryflags ovra_qflag_internal_cname_restart = 0x02000000;
constexpr ovra_queryflags SUBMIT_QFLAGS_MASK = 0x4009FFFF;
constexpr ovra_queryflags ADDR_QFLAGS_MASK = 0x4000E000;
constexpr ovra_initflags INIT_FLAGS_MASK = 0x4FFF;
constexpr uint32_t ovra_type_reserved_mask = 0x9c000000u;

// ---------------------------------------------------------------------------
// Growable byte buffer (vbuf.cpp).

struct vbuf {
  int used, avail;
  byte *buf;
};

inline void ovra__vbuf_setup(vbuf *vb) {
  vb->used = vb->avail = 0;
  vb->buf = nullptr;
}
void ovra__vbuf_release(vbuf *vb);
// Grows the storage to exactly `size` bytes (reserve found it smaller).
int ovra__vbuf_grow(vbuf *vb, int size);
inline int ovra__vbuf_reserve(vbuf *vb, int size) {
  return vb->avail >= size ? 1 : ovra__vbuf_grow(vb, size);
}
void ovra__vbuf_put_unchecked(vbuf *vb, const void *data, int length);
int ovra__vbuf_put(vbuf *vb, const void *data, int length);
int ovra__vbuf_put_str(vbuf *vb, const char *text);
int ovra__vbuf_put_byte(vbuf *vb, byte b);  // the single-byte append (a text's NUL)

// RAII owner of a vbuf, for buffers that live in one scope.
struct vbuf_guard {
  vbuf vb;
  vbuf_guard() { ovra__vbuf_setup(&vb); }
  ~vbuf_guard() { ovra__vbuf_release(&vb); }
  vbuf_guard(const vbuf_guard &) = delete;
  vbuf_guard &operator=(const vbuf_guard &) = delete;
};

// ---------------------------------------------------------------------------
// Intrusive doubly linked lists.  A list is {head, tail}; a node's links are
// {back, next} reached through an accessor, so one node can stand on several
// lists (a query's queue and its parent's children).

template <class T> struct list_head {
  T *head, *tail;
};

template <class Links, class T> inline void list_link_tail(list_head<T> &l, T *n) {
  Links::next(n) = nullptr;
  Links::back(n) = l.tail;
  if (l.tail)
    Links::next(l.tail) = n;
  else
    l.head = n;
  l.tail = n;
}

template <class Links, class T> inline void list_unlink(list_head<T> &l, T *n) {
  if (Links::back(n))
    Links::next(Links::back(n)) = Links::next(n);
  else
    l.head = Links::next(n);
  if (Links::next(n))
    Links::back(Links::next(n)) = Links::back(n);
  else
    l.tail = Links::back(n);
  Links::back(n) = Links::next(n) = nullptr;
}

// ---------------------------------------------------------------------------
// Records of the query road.

struct typeinfo;
struct parseinfo;
struct ovra_query_record;
typedef list_head<ovra_query_record> query_queue;

enum query_state { query_tosend = 0, query_tcpw = 1, query_childw = 2, query_done = 3 };
enum tcp_state { server_disconnected = 0, server_connecting = 1, server_ok = 2, server_broken = 3 };
enum consistency_checks { consistency_user = 0, consistency_entry = 1, consistency_exit = 2, consistency_freq = 3 };

// Header of every block a query owns; the data follows it.
struct allocnode {
  allocnode *next, *back;
  size_t size;  // requested size rounded up to a multiple of 8
};
static_assert(sizeof(allocnode) % 8 == 0);

// Type data of a query's context, used in one of two forms.
union qcontext_tinfo {
  struct {
    unsigned families_wanted;  // family bits: 1 IPv4, 2 IPv6
    unsigned families_done;
  } addr;
  struct {
    ovra_rrtype forward_type;  // ovra_type_a or ovra_type_aaaa
    ovra_sockaddr forward_addr;
  } ptr;
  struct {
    // NS, MX and SRV with addresses: the index of the reply's authority and
    // additional sections, when the reply is large enough to want one
    // (types_hostaddr.cpp); none otherwise.
    struct section_index *index;
  } host;
};
static_assert(sizeof(qcontext_tinfo) == 32);

struct qcontext {
  void *context;  // the caller's context pointer; none for child queries
  void (*callback)(ovra_query parent, ovra_query child);  // child queries only
  qcontext_tinfo tinfo;
  ovra_rr_hostaddr *host_record;  // address child of a host record
};

// Laid out by size, widest first, so that the record has no holes; the
// narrow fields hold values bounded by the library's own limits.
struct ovra_query_record {
  ovra_state ads;
  ovra_query back, next;      // links in the state queue the query stands on
  ovra_query idback, idnext;  // links in its id chain while on udpw or tcpw
  ovra_query parent;
  list_head<ovra_query_record> children;
  struct {
    ovra_query back, next;
  } siblings;
  list_head<allocnode> allocations;
  const typeinfo *type_row;
  ovra_answer *answer;
  byte *final_allocspace;
  byte *query_datagram;
  byte *cname_datagram;
  vbuf work_vb;
  vbuf search_name;
  struct timeval timeout_start;
  time_t expires;
  qcontext ctx;
  int interim_allocd, preserved_size;
  int query_length;
  int cname_length, cname_offset;
  int search_base_length, search_pos;
  int id;
  ovra_queryflags flags;
  int timeout_ms;
  uint8_t state;          // query_state
  uint8_t retries;        // at most UDPMAXRETRIES, or MAXSERVERS + 1 for TCP
  uint8_t udpnextserver;  // below MAXSERVERS
  uint8_t udpsent;        // one bit per nameserver
  int8_t search_absolute;
};
static_assert(MAXSERVERS <= 8 && UDPMAXRETRIES < 256, "the narrow fields of the query record");

struct QueueLinks {
  static ovra_query &back(ovra_query q) { return q->back; }
  static ovra_query &next(ovra_query q) { return q->next; }
};
struct SiblingLinks {
  static ovra_query &back(ovra_query q) { return q->siblings.back; }
  static ovra_query &next(ovra_query q) { return q->siblings.next; }
};
struct AllocLinks {
  static allocnode *&back(allocnode *n) { return n->back; }
  static allocnode *&next(allocnode *n) { return n->next; }
};

struct udpsocket_entry {
  int family, fd;
};

struct server_entry {
  int len;
  ovra_sockaddr addr;
};

struct sortlist_entry {
  ovra_sockaddr base, mask;
};

// Reply matching finds a query by its id in chains of this many buckets
// (the id's low bits), each chain holding the waiting queries of udpw and
// tcpw with ids of that bucket in the order they joined their queue.
constexpr int IDINDEX_BUCKETS = 4096;
static_assert((IDINDEX_BUCKETS & (IDINDEX_BUCKETS - 1)) == 0);

struct ovra_state_record {
  ovra_initflags initflags;
  ovra_log_callback *logcallback;
  void *logdata;
  int conferror;
  query_queue udpw, tcpw, childw, output, intdone;
  ovra_query iternext;
  int idseq;
  int tcpsocket;
  udpsocket_entry udpsockets[MAXUDP];
  int nudpsockets;
  vbuf tcpsend, tcprecv;
  int nservers, nsortlist, nsearchlist, ndots, tcpserver, tcprecv_skip;
  int tcpstate;
  struct timeval tcptimeout;
  bool tcpanswered;  // the connection has answered a query (server_ok only)
  struct sigaction saved_sigpipe_action;
  sigset_t saved_sigmask;
  server_entry servers[MAXSERVERS];
  sortlist_entry sortlist[MAXSORTLIST];
  char **searchlist;
  unsigned reportunkcfg : 1;
  unsigned short randstate[3];
  // What is known of the order of the two waiting queues: queries join at
  // the tail, and while each joins with the wait of the one before it and a
  // start no earlier, the queue is in deadline order and its tail holds the
  // latest start.  Anything else clears the flag until a full walk of the
  // timeouts pass has seen the queue sorted again.
  bool udpw_in_order, tcpw_in_order;
  // Heads of the id chains (circular; a head's idback is the chain's last).
  ovra_query idindex[IDINDEX_BUCKETS];
};

// ---------------------------------------------------------------------------
// The waiting queues udpw and tcpw.  Every query joins and leaves them through
// these two, which keep the id index and the order flags.

inline bool ovra__timeval_later(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

inline ovra_query &ovra__idindex_head(ovra_state ads, int id) {
  return ads->idindex[(unsigned)id & (IDINDEX_BUCKETS - 1)];
}

// Appends `qu` to udpw (state query_tosend) or tcpw (query_tcpw), with its
// id, timeout_start and timeout_ms already set.
inline void ovra__wait_link(ovra_state ads, ovra_query qu) {
  const bool udp = qu->state == query_tosend;
  query_queue &queue = udp ? ads->udpw : ads->tcpw;
  bool &in_order = udp ? ads->udpw_in_order : ads->tcpw_in_order;
  if (ovra_query tail = queue.tail) {
    if (tail->timeout_ms != qu->timeout_ms || ovra__timeval_later(tail->timeout_start, qu->timeout_start))
      in_order = false;
  } else {
    in_order = true;
  }
  list_link_tail<QueueLinks>(queue, qu);
  ovra_query &head = ovra__idindex_head(ads, qu->id);
  if (ovra_query first = head) {
    ovra_query last = first->idback;
    last->idnext = qu;
    qu->idback = last;
    qu->idnext = first;
    first->idback = qu;
  } else {
    head = qu->idback = qu->idnext = qu;
  }
}

// Takes `qu` off the waiting queue its state names.
inline void ovra__wait_unlink(ovra_state ads, ovra_query qu) {
  const bool udp = qu->state == query_tosend;
  query_queue &queue = udp ? ads->udpw : ads->tcpw;
  list_unlink<QueueLinks>(queue, qu);
  if (!queue.head) (udp ? ads->udpw_in_order : ads->tcpw_in_order) = true;
  ovra_query &head = ovra__idindex_head(ads, qu->id);
  if (qu->idnext == qu) {
    head = nullptr;
  } else {
    qu->idback->idnext = qu->idnext;
    qu->idnext->idback = qu->idback;
    if (head == qu) head = qu->idnext;
  }
  qu->idback = qu->idnext = nullptr;
}

// Context handed to the parse hooks of the type rows.
struct parseinfo {
  ovra_state ads;
  ovra_query qu;
  int server;
  const byte *datagram;
  int length;
  int authority_start, authority_count, additional_count;
  struct timeval now;
};

// Labels of a query domain seen by the checked-PTR label check.
struct revparse_state {
  uint16_t labstart[34];
  uint8_t lablen[34];
};

// Scratch state of one run of the label checks (check_domain_name).
union checklabel_state {
  revparse_state ptr;
};

// Walk over one domain name in a message (names.cpp).
struct label_iter {
  ovra_state state;
  ovra_query query;
  int server;
  const byte *datagram;
  int length;
  int limit;
  int position;
  int name_length;
  int *end_out;
};

constexpr int domain_parse_quote_ok = 0x1;

// ---------------------------------------------------------------------------
// Query submission, search list and cancellation (query.cpp).

ovra_query ovra__query_create(ovra_state ads, const typeinfo *type_row,
                              ovra_rrtype type, ovra_queryflags flags,
                              struct timeval now);
ovra_status ovra__submit_child(ovra_state ads, ovra_query *query_r,
                               ovra_query parent, const typeinfo *type_row,
                               ovra_rrtype type, vbuf *datagram, int id,
                               ovra_queryflags flags, struct timeval now,
                               const qcontext *ctx);
void ovra__search_step(ovra_state ads, ovra_query qu, struct timeval now);
void ovra__query_start(ovra_state ads, ovra_query qu, const char *owner,
                       int owner_length, const typeinfo *type_row,
                       ovra_queryflags flags, struct timeval now);
void ovra__query_error(ovra_query qu, ovra_status st);

// ---------------------------------------------------------------------------
// Per-query memory, completion and the answer block (memory.cpp).

void *ovra__interim_alloc(ovra_query qu, size_t size);
void *ovra__preserved_alloc(ovra_query qu, size_t size);
void *ovra__private_alloc(ovra_query qu, size_t size);
void ovra__free_interim(ovra_query qu, void *block);
void ovra__transfer_interim(ovra_query from, ovra_query to, void *block);
void *ovra__alloc_final(ovra_query qu, size_t size);
void ovra__final_copy_str_nonnull(ovra_query qu, char **string_io);
inline void ovra__final_copy_str(ovra_query qu, char **string_io) {
  if (*string_io) ovra__final_copy_str_nonnull(qu, string_io);
}
void ovra__final_copy_block(ovra_query qu, void **block_io, size_t size);
void ovra__reset_preserved(ovra_query qu);
void ovra__query_discard(ovra_query qu);
inline void ovra__children_cancel(ovra_query qu) {
  while (ovra_query child = qu->children.head) ovra__query_discard(child);
}
// Runs the callbacks of the finished children on intdone, if any.
void ovra__intdone_run_all(ovra_state ads);
inline void ovra__intdone_run(ovra_state ads) {
  if (ads->intdone.head) ovra__intdone_run_all(ads);
}
void ovra__update_expires(ovra_query qu, unsigned long ttl, struct timeval now);
void ovra__query_complete(ovra_query qu);

// ---------------------------------------------------------------------------
// Query datagrams and UDP transmission (transmit.cpp).

ovra_status ovra__mkquery_text(ovra_state ads, vbuf *vb, int *id_r,
                               const char *owner, int owner_length,
                               const typeinfo *type_row, ovra_rrtype type,
                               ovra_queryflags flags);
ovra_status ovra__mkquery_frdgram(ovra_state ads, vbuf *vb, int *id_r,
                                  const byte *datagram, int datagram_length,
                                  int name_offset, ovra_rrtype type,
                                  ovra_queryflags flags);
// A query for a name that the library rendered itself from a reply (a
// canonical name, say): the datagram asks for exactly the name the reply
// gave, whatever the quoting.
ovra_status ovra__mkquery_rendered(ovra_state ads, vbuf *vb, int *id_r,
                                   const char *text, int length,
                                   ovra_rrtype type);
udpsocket_entry *ovra__udp_socket_for(ovra_state ads, int family);
void ovra__query_send(ovra_query qu, struct timeval now);

// ---------------------------------------------------------------------------
// Domain names in datagrams and the record finder (names.cpp).

void ovra__label_iter_start(label_iter *it, ovra_state ads, int server,
                            ovra_query qu, const byte *dgram, int dglen,
                            int limit, int position, int *end_out);
ovra_status ovra__label_iter_next(label_iter *it, int *lablen_r, int *labstart_r);
ovra_status ovra__domain_parse(ovra_state ads, int server, ovra_query qu,
                               vbuf *vb, int flags, const byte *dgram,
                               int dglen, int *position_io, int limit);
ovra_status ovra__domain_parse_labels(label_iter *it, ovra_state ads,
                                      ovra_query qu, vbuf *vb, int flags,
                                      const byte *dgram);
// The name whose text form ovra__domain_parse rendered (quoted or not), in
// wire form at wire, which has room for length + 2 bytes; its length, or -1
// for text that the renderer never writes.
int ovra__domain_unparse(const char *text, int length, byte *wire);
int ovra__label_match(const byte *a, int alen, const byte *b, int blen);
ovra_status ovra__findrr_anychk(ovra_query qu, int server, const byte *dgram,
                                int dglen, int *position_io, int *type_r,
                                int *class_r, unsigned long *ttl_r,
                                int *rdlen_r, int *rdstart_r,
                                const byte *expected_dgram, int expected_dglen,
                                int expected_position, int *owner_matched_r);
// The fixed part of the record whose owner ends at pos (TYPE, CLASS, TTL
// capped at MAXTTLBELIEVE, RDLENGTH); *type_r is -1 when the record runs
// past the end of the message.
ovra_status ovra__findrr_fixed(const byte *dgram, int dglen, int pos, int *position_io,
                               int *type_r, int *class_r, unsigned long *ttl_r,
                               int *rdlen_r, int *rdstart_r);
ovra_status ovra__findrr_owner(ovra_query qu, int server, const byte *dgram,
                               int dglen, int *position_io, int *type_r,
                               int *class_r, unsigned long *ttl_r,
                               int *rdlen_r, int *rdstart_r,
                               int *owner_matched_r);

// ---------------------------------------------------------------------------
// Reply processing (reply.cpp).

void ovra__procdgram(ovra_state ads, const byte *dgram, int dglen, int server,
                     int via_tcp, struct timeval now);

// ---------------------------------------------------------------------------
// Descriptor processing and the select, check and wait interface (event.cpp).

int ovra__pollfds(ovra_state ads, struct pollfd pollfds[MAX_POLLFDS]);
void ovra__dispatch_fd_events(ovra_state ads, const struct pollfd *pollfds,
                              int npollfds, int maxfd, const fd_set *readfds,
                              const fd_set *writefds, const fd_set *exceptfds,
                              struct timeval now, int *result_r);
void ovra__auto_process(ovra_state ads);
int ovra__take_finished(ovra_state ads, ovra_query *query_io,
                        ovra_answer **answer_r, void **context_r);

// ---------------------------------------------------------------------------
// Clock and timeouts (timeouts.cpp).

int ovra__read_clock(ovra_state ads, struct timeval *tv);
void ovra__ensure_now(ovra_state ads, const struct timeval **now_io,
                      struct timeval *buf);
void ovra__timevaladd(struct timeval *tv, long ms);
// The caller's timeout comes as the address of its pointer, which is none
// while no limit is set (the limit then goes into tvbuf), and is only ever
// lowered: to zero, or to the time left from now until the deadline.
// Without tv_io there is no timeout to lower.
void ovra__timeout_now(struct timeval **tv_io, struct timeval *tvbuf);
void ovra__timeout_until(struct timeval **tv_io, struct timeval *tvbuf,
                         struct timeval now, struct timeval deadline);
void ovra__timeouts_pass(ovra_state ads, int act, struct timeval **tv_io,
                         struct timeval *tvbuf, struct timeval now);

// ---------------------------------------------------------------------------
// The TCP connection (tcp.cpp).

// The connection's part of the timeouts pass: its deadlines, and with `act`
// the connection attempts, the idle close and the breaks they lead to.
void ovra__tcp_events(ovra_state ads, int act, struct timeval **tv_io,
                      struct timeval *tvbuf, struct timeval now);
void ovra__tcp_tryconnect(ovra_state ads, struct timeval now);
// The connection is up: every query waiting on tcpw is framed into tcpsend.
void ovra__tcp_connected(ovra_state ads);
void ovra__tcp_broken(ovra_state ads, const char *what, const char *why);
void ovra__tcp_send_query(ovra_query qu);

// ---------------------------------------------------------------------------
// Consistency checks (check.cpp).

// The checks of one kind, when the init flags ask for them; the test of the
// flags is inline so that a state without checks pays nothing more.
void ovra__consistency_run(ovra_state ads, ovra_query qu, consistency_checks kind);
inline void ovra__consistency(ovra_state ads, ovra_query qu, consistency_checks kind) {
  switch (kind) {
    case consistency_entry:
    case consistency_exit:
      if (!(ads->initflags & ovra_iflag_checkc_entex)) return;
      break;
    case consistency_freq:
      if ((ads->initflags & ovra_iflag_checkc_freq) != ovra_iflag_checkc_freq) return;
      break;
    default:
      break;
  }
  ovra__consistency_run(ads, qu, kind);
}

// The step every public entry runs before it returns: the internal
// completions, then the exit check.
inline void ovra__api_return(ovra_state ads, ovra_query qu) {
  ovra__intdone_run(ads);
  ovra__consistency(ads, qu, consistency_exit);
}

// ---------------------------------------------------------------------------
// Resolver state (setup.cpp).

int ovra__set_nonblocking(ovra_state ads, int fd);

// ---------------------------------------------------------------------------
// Configuration (config.cpp).

// Reads every configuration source of the file road, or only the given text.
void ovra__config_read_files(ovra_state ads);
void ovra__config_read_text(ovra_state ads, const char *configtext);
void ovra__addserver(ovra_state ads, const struct sockaddr *sa, int length);
void ovra__searchlist_release(ovra_state ads);
void ovra__config_error(ovra_state ads, const char *source, int line,
                        const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------------
// Diagnostics and logging (logging.cpp).

void ovra__log_to_file(ovra_state ads, void *logdata, const char *fmt, va_list al);
void ovra__log_debug(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ovra__log_warning(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ovra__log_diag(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ovra__log_line(ovra_state ads, const char *kind, int suppress_bits,
                    int serv, ovra_query qu, const char *fmt, va_list al);
void ovra__log_printf(ovra_state ads, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ovra__log_va(ovra_state ads, const char *fmt, va_list al);
const char *ovra__domain_text_for_log(ovra_state ads, int serv, ovra_query qu,
                                      vbuf *vb, const byte *datagram,
                                      int length, int offset);

// ---------------------------------------------------------------------------
// Record info (status.cpp), stable sort (sort.cpp), SIGPIPE guard (sigpipe.cpp).

int ovra__rr_size_fixed(const typeinfo *row, ovra_rrtype type);
void ovra__insertion_sort(void *array, int count, int record_size,
                          void *scratch,
                          int (*needs_swap)(ovra_state, const void *, const void *),
                          ovra_state context);
// The same order as the insertion sort whenever needs_swap orders the
// records by a key (a strict weak order), at the cost of a merge sort.
void ovra__stable_sort(void *array, int count, int record_size, void *scratch,
                       int (*needs_swap)(ovra_state, const void *, const void *),
                       ovra_state context);
void ovra__sigpipe_protect(ovra_state ads);
void ovra__sigpipe_unprotect(ovra_state ads);

// ---------------------------------------------------------------------------
// Host-name syntax (hostname.cpp).

// The label check of most type rows: letters, digits and hyphens, no
// hyphen first; with ovra_qflag_qc_query every label passes.
ovra_status ovra__hostlabel_check(ovra_state ads, ovra_queryflags flags,
                                  checklabel_state *cls, qcontext *ctx,
                                  int labnum, const byte *dgram, int labstart,
                                  int lablen);
// ovra__hostlabel_check over every label of a name the library built.
ovra_status ovra__hostname_check(ovra_queryflags flags, const byte *dgram, int dglen);

// ---------------------------------------------------------------------------
// Type table (typetable.cpp).

// One row of the type table; nothing outside a row switches on the type.
// The hooks most rows share are the defaults: a row names only the hooks
// in which it differs.  The members without a default must be named (the
// compiler warns of a missing initialiser).
struct typeinfo {
  ovra_rrtype code;
  const char *type_name = nullptr;    // null in the generic row
  const char *format_name = nullptr;  // null for the plain form
  int record_size;
  void (*finalise_rr)(ovra_query qu, void *rr);
  ovra_status (*to_text)(vbuf *vb, ovra_rrtype type, const void *rr);
  ovra_status (*parse)(const parseinfo *pai, int cbyte, int max, void *rr);
  int (*needs_swap)(ovra_state ads, const void *earlier, const void *later) = nullptr;
  ovra_status (*check_label)(ovra_state ads, ovra_queryflags flags,
                             checklabel_state *cls, qcontext *ctx, int labnum,
                             const byte *dgram, int labstart,
                             int lablen) = ovra__hostlabel_check;
  void (*postsort)(ovra_state ads, void *rrs, int nrrs, int rrsz, const typeinfo *row) = nullptr;
  int (*rr_size)(const typeinfo *row, ovra_rrtype type) = ovra__rr_size_fixed;
  void (*query_send)(ovra_query qu, struct timeval now) = ovra__query_send;
  // Whether needs_swap orders these records by a key, so that any stable
  // sort puts them as the insertion sort would; none: it always does.
  int (*swap_keyed)(const void *rrs, int nrrs, int rrsz) = nullptr;
};

const typeinfo *ovra__type_lookup(ovra_rrtype type);
extern const typeinfo ovra__addr_sub_row;  // the address sub-query row

// ---------------------------------------------------------------------------
// Plain record types (types_plain.cpp).

void ovra__plain_final(ovra_query qu, void *rr);
void ovra__opaque_final(ovra_query qu, void *rr);
ovra_status ovra__opaque_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__opaque_parse(const parseinfo *pai, int cbyte, int max, void *rr);
ovra_status ovra__ipv4_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__ipv4_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__ipv4_swap(ovra_state ads, const void *a, const void *b);
ovra_status ovra__ipv6_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__ipv6_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__ipv6_swap(ovra_state ads, const void *a, const void *b);
void ovra__domain_final(ovra_query qu, void *rr);
ovra_status ovra__domain_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__nsptr_parse(const parseinfo *pai, int cbyte, int max, void *rr);
ovra_status ovra__cname_parse(const parseinfo *pai, int cbyte, int max, void *rr);
void ovra__soa_final(ovra_query qu, void *rr);
ovra_status ovra__soa_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__soa_parse(const parseinfo *pai, int cbyte, int max, void *rr);
void ovra__hinfo_final(ovra_query qu, void *rr);
ovra_status ovra__hinfo_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__hinfo_parse(const parseinfo *pai, int cbyte, int max, void *rr);
void ovra__mx_raw_final(ovra_query qu, void *rr);
ovra_status ovra__mx_raw_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__mx_raw_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__mx_raw_swap(ovra_state ads, const void *a, const void *b);
void ovra__txt_final(ovra_query qu, void *rr);
ovra_status ovra__txt_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__pa_txt(const parseinfo *pai, int cbyte, int max, void *rr);
void ovra__rp_final(ovra_query qu, void *rr);
ovra_status ovra__rp_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__rp_parse(const parseinfo *pai, int cbyte, int max, void *rr);
void ovra__srv_raw_final(ovra_query qu, void *rr);
ovra_status ovra__srv_raw_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__srv_raw_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__srv_swap(ovra_state ads, const void *a, const void *b);
ovra_status ovra__srv_label(ovra_state ads, ovra_queryflags flags,
                            checklabel_state *cls, qcontext *ctx, int labnum,
                            const byte *dgram, int labstart, int lablen);
void ovra__postsort_srv(ovra_state ads, void *rrs, int nrrs, int rrsz, const typeinfo *row);

int ovra__sortlist_rank(ovra_state ads, int af, const void *addr);
ovra_status ovra__mailbox_parse(const parseinfo *pai, int *offset, int max, char **text_r);
ovra_status ovra__quoted_text(vbuf *vb, const byte *data, int count);
ovra_status ovra__csp_genaddr(vbuf *vb, int af, const void *addr);

// ---------------------------------------------------------------------------
// Address records and the address type (types_addr.cpp).

// Bytes of one address record for a type code: the whole record with
// ovra_type_bigaddr, else room for an IPv4 socket address only.
constexpr int ovra__address_rrsz(ovra_rrtype type) {
  return (type & ovra_type_bigaddr) ? (int)sizeof(ovra_rr_addr)
                                    : (int)(offsetof(ovra_rr_addr, addr) + sizeof(struct sockaddr_in));
}
static_assert(ovra__address_rrsz(ovra_type_bigaddr) == 32 && ovra__address_rrsz(0) == 20,
              "address records are 32 or 20 bytes");

ovra_status ovra__addr_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__addr_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__addr_swap(ovra_state ads, const void *a, const void *b);
int ovra__addr_size(const typeinfo *row, ovra_rrtype type);
void ovra__addr_send(ovra_query qu, struct timeval now);
ovra_status ovra__pap_addr(const parseinfo *pai, int rrtype, size_t rrsz,
                           int *offset, int end, ovra_rr_addr *out);
ovra_status ovra__csp_addr(vbuf *vb, const ovra_rr_addr *rr);
// Family bits (1 IPv4, 2 IPv6) a query of this type and flags asks for.
unsigned ovra__addr_families(ovra_state ads, ovra_rrtype type, ovra_queryflags flags);

// ---------------------------------------------------------------------------
// Host-with-addresses types (types_hostaddr.cpp).

// Hosts times section records above which a reply's sections are indexed.
extern int ovra__direct_scan_limit;
void ovra__hostaddr_final(ovra_query qu, void *rr);
ovra_status ovra__ns_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__ns_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__hostaddr_swap(ovra_state ads, const void *a, const void *b);
int ovra__hostaddr_keyed(const void *rrs, int nrrs, int rrsz);
void ovra__mx_final(ovra_query qu, void *rr);
ovra_status ovra__mx_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__mx_parse(const parseinfo *pai, int cbyte, int max, void *rr);
int ovra__mx_swap(ovra_state ads, const void *a, const void *b);
int ovra__mx_keyed(const void *rrs, int nrrs, int rrsz);
void ovra__srv_final(ovra_query qu, void *rr);
ovra_status ovra__srv_text(vbuf *vb, ovra_rrtype type, const void *rr);
ovra_status ovra__srv_parse(const parseinfo *pai, int cbyte, int max, void *rr);

// ---------------------------------------------------------------------------
// Checked PTR type (types_ptr.cpp).

ovra_status ovra__ptr_checked_label(ovra_state ads, ovra_queryflags flags,
                                    checklabel_state *cls, qcontext *ctx,
                                    int labnum, const byte *dgram,
                                    int labstart, int lablen);
ovra_status ovra__ptr_checked_parse(const parseinfo *pai, int cbyte, int max, void *rr);

// ---------------------------------------------------------------------------
// Reverse-lookup names (reverse.cpp).

int ovra__reverse_name(const struct sockaddr *sa, const char *zone,
                       char **buf_io, size_t bufsz, char **buf_free_r);
int ovra__revparse_label(revparse_state *rps, int labnum, const char *dgram,
                         int labstart, int lablen);
int ovra__revparse_finish(revparse_state *rps, const char *dgram, int nlabels,
                          ovra_rrtype *rrtype_r, ovra_sockaddr *addr_r);

// ---------------------------------------------------------------------------
// Address families and address/text conversion (addrfam.cpp).

int ovra__sockaddr_has_addr(const struct sockaddr *sa, int af, const void *addr);
int ovra__sockaddr_same_addr(const struct sockaddr *a, const struct sockaddr *b);
const void *ovra__sockaddr_addr(const struct sockaddr *sa);
int ovra__sockaddr_same(const struct sockaddr *a, const struct sockaddr *b);
int ovra__family_bits(int af);
void ovra__prefix_mask(ovra_sockaddr *sa, int len);
int ovra__classful_prefix(const ovra_sockaddr *sa);
int ovra__addr_matches(int af, const void *addr, const ovra_sockaddr *base,
                       const ovra_sockaddr *mask);
void ovra__store_addr(const void *addr, ovra_sockaddr *sa);
char *ovra__sockaddr_ntoa(const struct sockaddr *sa, char *buf);
[[noreturn]] void ovra__unknown_family(int af);
void ovra__addr_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Small helpers shared by every unit.

// The errno of a platform call that has just failed.  A call that fails
// without setting one (a hook can) still has to count as a failure: EIO.
inline int ovra__failure_errno() { return errno ? errno : EIO; }

// Reads a 16- or 32-bit big-endian number from message bytes the caller has
// already bounds-checked.
inline unsigned get_u16(const byte *p) { return (unsigned)p[0] << 8 | p[1]; }
inline unsigned long get_u32(const byte *p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 |
         (unsigned long)p[2] << 8 | p[3];
}
