// setup.cpp - creating, configuring, walking and shutting down a resolver state.
#include "internal.h"

#include <netdb.h>
#include <netinet/in.h>

// Reads the descriptor's file status flags and writes them back with O_NONBLOCK added, so any
// flags already set are kept. Returns errno if either call fails, else 0. The state argument is
// not used.
int ovra__set_nonblocking(ovra_state, int fd) {
  int r = sys::fcntl_getfl(fd);
  if (r < 0) return errno;
  if (sys::fcntl_setfl(fd, r | O_NONBLOCK) < 0) return errno;
  return 0;
}

// Rejects any flag bit outside INIT_FLAGS_MASK with ENOSYS before anything is allocated. Otherwise
// it returns a state with all queues empty, no sockets, no servers, ndots 1 and no search list.
// The random state is seeded from the pid: its low half, its high half, and the low half of their
// XOR. For example, pid 0x00012345 gives 0x2345, 0x0001 and 0x2344.
static int init_state_create(ovra_state *ads_r, ovra_initflags flags,
                             ovra_log_callback *logfn, void *logdata) {
  if (flags & ~INIT_FLAGS_MASK) return ENOSYS;
  ovra_state ads = static_cast<ovra_state>(sys::malloc(sizeof *ads));
  if (!ads) return errno;
  ads->initflags = flags;
  ads->logcallback = logfn;
  ads->logdata = logdata;
  ads->conferror = 0;
  // Each of the five queues starts with a null head and tail, which first_outstanding and
  // first_from read as empty.
  ads->udpw = ads->tcpw = ads->childw = ads->output = ads->intdone = query_queue{nullptr, nullptr};
  ads->iternext = nullptr;
  ads->idseq = IDSEQ_FIRST;
  ads->udpw_in_order = ads->tcpw_in_order = true;
  for (ovra_query &head : ads->idindex) head = nullptr;
  // -1 means no TCP socket; ovra_shutdown closes the socket only when tcpsocket >= 0.
  ads->tcpsocket = -1;
  ads->nudpsockets = 0;
  ovra__vbuf_setup(&ads->tcpsend);
  ovra__vbuf_setup(&ads->tcprecv);
  ads->nservers = ads->nsortlist = ads->nsearchlist = 0;
  ads->ndots = 1;
  ads->tcpserver = 0;
  ads->tcprecv_skip = 0;
  ads->tcpstate = server_disconnected;
  ads->tcptimeout = timeval{0, 0};
  ads->tcpanswered = false;
  ads->searchlist = nullptr;
  ads->reportunkcfg = 1;
  uint32_t pid = (uint32_t)sys::getpid();
  ads->randstate[0] = (unsigned short)(pid & 0xFFFF);
  ads->randstate[1] = (unsigned short)(pid >> 16);
  ads->randstate[2] = (unsigned short)(((pid >> 16) ^ pid) & 0xFFFF);
  *ads_r = ads;
  return 0;
}

// Releases what a state holds before it has any socket or query.
static void init_abandon(ovra_state ads) {
  ovra__searchlist_release(ads);
  sys::free(ads);
}

// Closes descriptors 0 to nudpsockets-1 and then zeroes the count, so a second call closes
// nothing.
static void close_udp_sockets(ovra_state ads) {
  for (int i = 0; i < ads->nudpsockets; i++) sys::close(ads->udpsockets[i].fd);
  ads->nudpsockets = 0;
}

// Opens one UDP socket per address family among the configured servers. A server is skipped when
// ovra__udp_socket_for already reports a socket for its family, so two IPv4 servers share one
// socket.
static int open_udp_sockets(ovra_state ads) {
  const struct protoent *proto = getprotobyname("udp");
  if (!proto) return ENOPROTOOPT;
  ads->nudpsockets = 0;
  for (int i = 0; i < ads->nservers; i++) {
    int family = ads->servers[i].addr.sa.sa_family;
    if (ovra__udp_socket_for(ads, family)) continue;
    OVRA_ASSERT(ads->nudpsockets < MAXUDP);
    udpsocket_entry *entry = &ads->udpsockets[ads->nudpsockets];
    entry->family = family;
    int fd = sys::socket(family, SOCK_DGRAM, proto->p_proto);
    if (fd < 0) return errno;
    entry->fd = fd;
    // The socket is counted before it is made nonblocking, so if that step fails close_udp_sockets
    // still closes it. A failed socket() call leaves the count unchanged.
    ads->nudpsockets++;
    int r = ovra__set_nonblocking(ads, fd);
    if (r) return r;
  }
  return 0;
}

static int init_finish(ovra_state ads) {
  if (!ads->nservers) {
    if (ads->logcallback && (ads->initflags & ovra_iflag_debug))
      ovra__log_printf(ads, "ovra: no nameservers, using IPv4 localhost\n");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ovra__addserver(ads, reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin);
  }
  int r = open_udp_sockets(ads);
  // On failure the state is freed here, so the caller gets only the error code and must not touch
  // ads again.
  if (r) {
    close_udp_sockets(ads);
    init_abandon(ads);
  }
  return r;
}

// The caller's configuration: either read through (a recorded EINVAL is then
// fatal too) or, on the file road, reported and passed over.
static int init_configured(ovra_state *ads_r, ovra_state ads, bool einval_fatal) {
  // On the text road (einval_fatal true), any recorded configuration error aborts. On the file
  // road, only errors other than EINVAL abort. For example, an EINVAL recorded while reading files
  // lets initialisation go on.
  if (ads->conferror && (einval_fatal || ads->conferror != EINVAL)) {
    int r = ads->conferror;
    init_abandon(ads);
    return r;
  }
  // No init_abandon is needed here, because init_finish has already freed the state on failure.
  int r = init_finish(ads);
  if (r) return r;
  // The state is checked once before it is handed to the caller.
  ovra__consistency(ads, nullptr, consistency_exit);
  *ads_r = ads;
  return 0;
}

static int init_from_files(ovra_state *ads_r, ovra_initflags flags,
                           ovra_log_callback *logfn, void *logdata) {
  ovra_state ads;
  int r = init_state_create(&ads, flags, logfn, logdata);
  if (r) return r;
  ovra__config_read_files(ads);
  return init_configured(ads_r, ads, false);
}

static int init_from_text(ovra_state *ads_r, ovra_initflags flags,
                          ovra_log_callback *logfn, void *logdata,
                          const char *configtext) {
  ovra_state ads;
  int r = init_state_create(&ads, flags, logfn, logdata);
  if (r) return r;
  ovra__config_read_text(ads, configtext);
  return init_configured(ads_r, ads, true);
}

int ovra_init(ovra_state *ads_r, ovra_initflags flags, FILE *diagfile) {
  // When diagfile is null, the file logger writes to stderr.
  return init_from_files(ads_r, flags, ovra__log_to_file, diagfile ? diagfile : stderr);
}

int ovra_init_text(ovra_state *ads_r, ovra_initflags flags, FILE *diagfile,
                   const char *configtext) {
  // Unlike ovra_init, a null diagfile here means no log callback at all.
  return init_from_text(ads_r, flags, diagfile ? ovra__log_to_file : nullptr, diagfile,
                        configtext);
}

int ovra_init_callback(ovra_state *ads_r, ovra_initflags flags, const char *configtext,
                       ovra_log_callback *logfn, void *logfndata) {
  // Data given without a function is passed to the default file logger, the same way ovra_init
  // passes its FILE. A null configtext means the configuration files are read.
  if (!logfn && logfndata) logfn = ovra__log_to_file;
  if (configtext) return init_from_text(ads_r, flags, logfn, logfndata, configtext);
  return init_from_files(ads_r, flags, logfn, logfndata);
}

// The first query on any of the five queues, in the order shutdown empties them.
static ovra_query first_outstanding(ovra_state ads) {
  query_queue *queues[] = {&ads->udpw, &ads->tcpw, &ads->childw, &ads->output, &ads->intdone};
  for (query_queue *q : queues)
    if (q->head) return q->head;
  return nullptr;
}

void ovra_shutdown(ovra_state ads) {
  ovra__consistency(ads, nullptr, consistency_entry);
  // Discarding a root takes its whole family of child queries with it, so a
  // child is never discarded on its own.
  while (ovra_query qu = first_outstanding(ads)) {
    while (qu->parent) qu = qu->parent;
    // first_outstanding is called again on each pass because every discard changes the queues. The
    // loop ends only when all five queues are empty.
    ovra__query_discard(qu);
  }
  // The sockets, buffers and search list are released only after every query is gone.
  close_udp_sockets(ads);
  if (ads->tcpsocket >= 0) sys::close(ads->tcpsocket);
  ovra__vbuf_release(&ads->tcpsend);
  ovra__vbuf_release(&ads->tcprecv);
  ovra__searchlist_release(ads);
  sys::free(ads);
}

// The iteration walks udpw, tcpw, childw and output in that order; finished
// children on intdone are the library's own business and never visited.
static ovra_query first_from(ovra_state ads, int queue_index) {
  query_queue *queues[] = {&ads->udpw, &ads->tcpw, &ads->childw, &ads->output};
  for (int i = queue_index; i < 4; i++)
    if (queues[i]->head) return queues[i]->head;
  return nullptr;
}

// Returns the next query in the same queue. At a queue's tail it returns the head of the first
// later non-empty queue. The assertion requires that any query without a next is the tail of one
// of the four walked queues.
static ovra_query iterate_successor(ovra_state ads, ovra_query qu) {
  if (qu->next) return qu->next;
  if (qu == ads->udpw.tail) return first_from(ads, 1);
  if (qu == ads->tcpw.tail) return first_from(ads, 2);
  if (qu == ads->childw.tail) return first_from(ads, 3);
  OVRA_ASSERT(qu == ads->output.tail);
  return nullptr;
}

void ovra_iterate_begin(ovra_state ads) {
  ovra__consistency(ads, nullptr, consistency_entry);
  // iternext holds the next candidate. ovra_iterate_next reads only this field, so the walk must
  // be started here first.
  ads->iternext = first_from(ads, 0);
}

ovra_query ovra_iterate_next(ovra_state ads, void **context_r) {
  ovra__consistency(ads, nullptr, consistency_entry);
  ovra_query qu = ads->iternext;
  while (qu && qu->parent) qu = iterate_successor(ads, qu);
  if (!qu) {
    ads->iternext = nullptr;
    return nullptr;
  }
  // iternext is moved past qu before qu is returned, so the walk no longer refers to it.
  ads->iternext = iterate_successor(ads, qu);
  if (context_r) *context_r = qu->ctx.context;
  return qu;
}
