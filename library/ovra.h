/*
 * ovra.h - public interface of the ovra asynchronous DNS stub resolver.
 *
 * One program keeps many DNS queries outstanding on one resolver state and
 * collects each answer when it arrives.  examples/lookup.c is a complete
 * program: init, submit, wait, print with ovra_rr_info, free, shutdown.
 *
 * Conventions:
 *  - Handles.  ovra_state lives from an init call to ovra_shutdown;
 *    ovra_query from a submit until its answer is collected (ovra_check,
 *    ovra_wait, ovra_wait_poll) or it is cancelled.  Afterwards the handle
 *    is void and must not be passed again.
 *  - Results.  A call that can fail returns 0 or an errno value as its
 *    result (errno itself means nothing afterwards): EAGAIN, no answer yet;
 *    ESRCH, nothing left to wait for; ENOSYS, a flag or type bit outside
 *    what the call accepts; EINVAL, a bad argument.  Once a submit has
 *    returned 0, every failure of that query (no such name, timeout, out of
 *    memory ...) arrives as its answer's status, never as a call's result.
 *  - Memory.  An answer is one heap block (ovra_answer) that holds every
 *    string and array its records point at; the caller owns it and
 *    releases it with one free().  Texts from ovra_rr_info are the
 *    caller's too (free()); status texts are static.  The state owns
 *    everything else: queries, sockets, buffers, configuration.
 *  - Blocking.  Only ovra_wait, ovra_wait_poll and ovra_lookup_sync block.
 *    Every other call returns at once; the library's sockets are
 *    non-blocking.  There is no thread and no timer: all library work is
 *    done inside these calls, so the caller must keep calling (a select or
 *    poll loop, ovra_check, or a wait).
 *  - Time.  A `now' argument is the current time on the library's clock:
 *    gettimeofday, or CLOCK_MONOTONIC under ovra_iflag_pid_monotonic.
 *    Where it may be NULL the library reads the clock itself.  A caller's
 *    timeout handed in is only ever lowered, never raised.
 *  - Threads.  Calls on one state must not overlap; separate states are
 *    independent.
 *  - Diagnostics go to the state's log callback (see ovra_log_callback);
 *    ovra_text2addr and ovra_addr2text, which take no state, write theirs
 *    to standard error.
 *  - A broken internal invariant aborts the process.
 *
 * This header is valid C99 and C++.
 */
#ifndef OVRA_H_INCLUDED
#define OVRA_H_INCLUDED

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>

/* Marks the functions of this interface: the shared library exports them
 * and nothing else. */
#if defined(__GNUC__) && __GNUC__ >= 4
#define OVRA_EXPORT __attribute__((visibility("default")))
#else
#define OVRA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovra_state_record *ovra_state;
typedef struct ovra_query_record *ovra_query;

/* Per-state flags, given at init.  Any bit outside 0x4FFF makes the init
 * fail with ENOSYS (0x4000 is accepted and does nothing).  The resolver
 * options "debug", "ovra_checkc:" and "ovra_af:" change bits 0x8, 0x300 and
 * 0xC00 while the configuration is read.
 * SIGPIPE guard: around its writes to a TCP socket the library blocks every
 * signal but SIGPIPE and ignores SIGPIPE, then restores the caller's action
 * and mask.  With ovra_iflag_no_sigpipe_guard it leaves the signal state
 * alone, and the caller must ignore SIGPIPE itself. */
typedef int ovra_initflags;
enum {
  ovra_iflag_ignore_env = 0x0001,    /* skip RES_CONF, OVRA_RES_CONF,
                                        RES_CONF_TEXT, OVRA_RES_CONF_TEXT */
  ovra_iflag_quiet = 0x0002,         /* no warnings or diagnostics, not even
                                        configuration errors */
  ovra_iflag_no_warnings = 0x0004,   /* no warnings */
  ovra_iflag_debug = 0x0008,         /* debug lines; overrides the two above
                                        (but not for configuration errors) */
  ovra_iflag_no_autoprocess = 0x0010, /* ovra_submit and ovra_check process
                                        no replies or deadlines themselves:
                                        the caller's loop does */
  ovra_iflag_return_eintr = 0x0020,  /* the waits return EINTR when select or
                                        poll is interrupted, else go on */
  ovra_iflag_no_sigpipe_guard = 0x0040, /* see above */
  ovra_iflag_pid_monotonic = 0x0080, /* process id in log lines, and
                                        CLOCK_MONOTONIC as the library's clock
                                        (for `now' and answers' expires) */
  ovra_iflag_checkc_entex = 0x0100,  /* consistency checks at every call */
  ovra_iflag_checkc_freq = 0x0300,   /* ... and at every discarded query */
  ovra_iflag_want_ipv4 = 0x0400,     /* address families for address lookups */
  ovra_iflag_want_ipv6 = 0x0800      /* (see ovra_type_bigaddr) */
};

/* Per-query flags, given at submission.  ovra_submit accepts exactly the
 * bits of 0x4009FFFF and answers any other with ENOSYS; 0x8, 0x20, 0x10000,
 * 0x80000 and 0x40000000 are accepted and do nothing.  The address/text
 * conversions act on the last three flags only, accept 0x40000000 as well,
 * and answer any other bit with ENOSYS.
 * Search list ("search" and "domain" lines, LOCALDOMAIN): a name with at
 * least ndots dots (option "ndots:", default 1) is tried as given first,
 * then with each search domain appended; a name with fewer dots the other
 * way round.  The first candidate that exists answers; when none does the
 * status is ovra_st_nxdomain. */
typedef int ovra_queryflags;
enum {
  ovra_qflag_search = 0x00000001,     /* try the search list (ndots rule);
                                         a final unescaped dot clears it */
  ovra_qflag_tcp = 0x00000002,        /* TCP from the start (the library
                                         sets it itself after truncation) */
  ovra_qflag_want_owner = 0x00000004, /* fill the answer's owner */
  ovra_qflag_qc_query = 0x00000010,   /* query domain may hold characters
                                         outside host-name syntax, and
                                         \. \\ \ddd escapes; without it
                                         ovra_st_querydomaininvalid */
  ovra_qflag_qc_anshost = 0x00000040, /* host names in answers may (shown
                                         with backslash escapes); without it
                                         ovra_st_answerdomaininvalid */
  ovra_qflag_qc_cname = 0x00000080,   /* CNAME targets may not: a target
                                         outside host-name syntax gives
                                         ovra_st_answerdomaininvalid */
  ovra_qflag_cname_loose = 0x00000100, /* host and family lookups started
                                         for a query may follow a CNAME */
  ovra_qflag_cname_reject = 0x00000200, /* a CNAME where another type is
                                         wanted: ovra_st_prohibitedcname */
  ovra_qflag_want_ipv4 = 0x00000400,  /* address families for address */
  ovra_qflag_want_ipv6 = 0x00000800,  /* lookups (see ovra_type_bigaddr) */
  ovra_qflag_ipv6_mapped = 0x00001000, /* with ovra_type_bigaddr: IPv4 as
                                         ::ffff:a.b.c.d (AF_INET6) */
  ovra_qflag_scope_forbid = 0x00002000, /* conversions: no IPv6 "%scope" */
  ovra_qflag_scope_numeric = 0x00004000, /* conversions: numeric scope only */
  ovra_qflag_dotted_quad_only = 0x00008000 /* ovra_text2addr: IPv4 only as
                                         a.b.c.d (inet_pton) */
};

/* Query types: the low 16 bits are the DNS record type, the higher bits the
 * form of the answer's records.  A code with any bit of 0x9c000000 is no
 * type: ovra_submit gives ENOSYS, ovra_rr_info ovra_st_unknownrrtype.
 *  - _raw: the records as the reply has them.
 *  - ovra_type_ns, _mx, _srv: each record carries its host with the host's
 *    addresses, from the reply or looked up (a failed lookup is noted in
 *    the record, never fails the query).
 *  - ovra_type_ptr: the domain must be a reverse name (in-addr.arpa with
 *    four labels, ip6.arpa with 32; else ovra_st_querydomainwrong); every
 *    target is confirmed by a forward lookup of the address, else the
 *    answer is ovra_st_inconsistent.
 *  - ovra_type_addr: the A and (see below) AAAA records of the name as
 *    ovra_rr_addr socket addresses, sorted by the sortlist.
 *  - ovra_type_soa, ovra_type_rp: mailboxes in RFC 822 form.
 *  - ovra_type_unknown | n: any DNS type n, records as ovra_rr_opaque.
 *  - ovra_type_bigaddr: address records of 32 bytes, which also hold IPv6;
 *    without it 20 bytes and IPv4 only.  With it the families looked up
 *    are the query flags' want bits; with neither set, both when the type
 *    has ovra_type_bothfamilies, else IPv4.  The init flags' want bits
 *    narrow that choice when they share a family with it. */
typedef int ovra_rrtype;
enum {
  ovra_type_dnsmask = 0x0000ffff,
  ovra_type_deref = 0x00010000,
  ovra_type_mail822 = 0x00020000,
  ovra_type_unknown = 0x00040000,
  ovra_type_bigaddr = 0x01000000,
  ovra_type_bothfamilies = 0x02000000,

  ovra_type_a = 0x1,
  ovra_type_ns_raw = 0x2,
  ovra_type_cname = 0x5,
  ovra_type_soa_raw = 0x6,
  ovra_type_ptr_raw = 0xc,
  ovra_type_hinfo = 0xd,
  ovra_type_mx_raw = 0xf,
  ovra_type_txt = 0x10,
  ovra_type_rp_raw = 0x11,
  ovra_type_aaaa = 0x1c,
  ovra_type_srv_raw = 0x21,
  ovra_type_addr = 0x10001,
  ovra_type_ns = 0x10002,
  ovra_type_ptr = 0x1000c,
  ovra_type_mx = 0x1000f,
  ovra_type_srv = 0x10021,
  ovra_type_soa = 0x20006,
  ovra_type_rp = 0x20011
};

/* Answer status; 0 is success.  Classes by range: each _max value is the
 * upper bound of a class (see ovra_status_class); 1-99 are temporary,
 * 100 and up permanent. */
typedef int ovra_status;
enum {
  ovra_st_ok = 0,

  ovra_st_nomemory = 1,
  ovra_st_unknownrrtype = 2,
  ovra_st_systemfail = 3,            /* clock, select or poll failed */
  ovra_st_localfail_max = 29,

  ovra_st_timeout = 30,
  ovra_st_allservfail = 31,
  ovra_st_norecurse = 32,
  ovra_st_invalidresponse = 33,
  ovra_st_unknownformat = 34,
  ovra_st_remotefail_max = 59,

  ovra_st_rcodeservfail = 60,
  ovra_st_rcodeformaterror = 61,
  ovra_st_rcodenotimplemented = 62,
  ovra_st_rcoderefused = 63,
  ovra_st_rcodeunknown = 64,
  ovra_st_tempfail_max = 99,

  ovra_st_inconsistent = 100,
  ovra_st_prohibitedcname = 101,
  ovra_st_answerdomaininvalid = 102,
  ovra_st_answerdomaintoolong = 103,
  ovra_st_invaliddata = 104,
  ovra_st_misconfig_max = 199,

  ovra_st_querydomainwrong = 200,    /* the domain does not suit the type */
  ovra_st_querydomaininvalid = 201,
  ovra_st_querydomaintoolong = 202,
  ovra_st_misquery_max = 299,

  ovra_st_nxdomain = 300,
  ovra_st_nodata = 301,
  ovra_st_permfail_max = 499
};

/* Record layouts carried in answers.  Every string is NUL-terminated and
 * every string and array a record points at lies inside the answer block.
 * A domain is text without its final dot ("" for the root). */

typedef union {
  struct sockaddr sa;
  struct sockaddr_in inet;
  struct sockaddr_in6 inet6;
} ovra_sockaddr;

/* An address: the first len bytes of addr hold the family and the address,
 * port, flow label and scope zero.  A record takes 32 bytes in answers
 * whose type has ovra_type_bigaddr, else only the first 20 (IPv4 only). */
typedef struct {
  int len; /* 16 for IPv4, 28 for IPv6 */
  ovra_sockaddr addr;
} ovra_rr_addr;

/* A host with its addresses.  Found: addr_status 0, naddrs >= 1.  Lookup
 * failed: addr_status says why, addrs is NULL and naddrs is -1 below
 * status 100 (not known) or 0 from 100 on (no usable address).  The
 * elements of addrs are 32 or 20 bytes as the answer's type says: step by
 * that size, not by sizeof(ovra_rr_addr). */
typedef struct {
  char *host;
  ovra_status addr_status;
  int naddrs;
  ovra_rr_addr *addrs;
} ovra_rr_hostaddr;

typedef struct {
  int num;   /* MX preference; in TXT and HINFO: the length of str */
  char *str; /* MX host; in TXT and HINFO: bytes (may hold NULs), then NUL */
} ovra_rr_int_str;

typedef struct {
  ovra_rr_int_str first, second; /* HINFO: CPU, OS */
} ovra_rr_int_str_pair;

typedef struct {
  char *first, *second; /* RP: mailbox, domain of the TXT records */
} ovra_rr_str_pair;

typedef struct {
  int num; /* MX preference */
  ovra_rr_hostaddr ha;
} ovra_rr_int_hostaddr;

typedef struct {
  char *mname, *rname; /* rname: a domain (raw) or RFC 822 mailbox */
  unsigned long serial, refresh, retry, expire, minimum;
} ovra_rr_soa;

typedef struct {
  int priority, weight, port;
  char *host;
} ovra_rr_srv;

typedef struct {
  int priority, weight, port;
  ovra_rr_hostaddr ha;
} ovra_rr_srv_hostaddr;

typedef struct {
  int len;             /* bytes of record data */
  unsigned char *data;
} ovra_rr_opaque;

/* A finished query.  Record i starts at rrs.bytes + i * rrsz; rrsz is the
 * size for the type as submitted (the address records of 20 bytes are
 * smaller than sizeof(ovra_rr_addr)).  Records are in the type's order:
 * by preference (MX), priority and weight (SRV), sortlist (addresses),
 * else as received.  A failed answer has no records; it may still carry
 * cname and owner. */
typedef struct ovra_answer {
  ovra_status status;
  char *cname;   /* canonical name when the owner was an alias, else NULL */
  char *owner;   /* with ovra_qflag_want_owner the name answered (with
                    ovra_qflag_search the candidate that was), else NULL */
  ovra_rrtype type;  /* as submitted, all bits */
  time_t expires;    /* seconds on the library's clock: the answer is good
                        until then (submission time plus at most a week,
                        lowered by every TTL used) */
  int nrrs, rrsz;    /* number of records, bytes per record */
  union {
    void *untyped;
    unsigned char *bytes;
    char **str;                         /* NS raw, PTR, CNAME */
    struct in_addr *inaddr;             /* A */
    struct in6_addr *in6addr;           /* AAAA */
    ovra_rr_addr *addr;                 /* addr (step by rrsz) */
    ovra_rr_hostaddr *hostaddr;         /* NS */
    ovra_rr_int_hostaddr *inthostaddr;  /* MX */
    ovra_rr_int_str *intstr;            /* MX raw */
    ovra_rr_int_str **manyistr;         /* TXT: one array per record, one
                                           element per string, ended by
                                           {-1, NULL} */
    ovra_rr_int_str_pair *intstrpair;   /* HINFO */
    ovra_rr_str_pair *strpair;          /* RP */
    ovra_rr_soa *soa;                   /* SOA */
    ovra_rr_srv *srvraw;                /* SRV raw */
    ovra_rr_srv_hostaddr *srvha;        /* SRV */
    ovra_rr_opaque *opaque;             /* any other type */
  } rrs;
} ovra_answer;

/* Receives the state's diagnostics: formats fmt with al, as vfprintf does.
 * One line arrives as several calls (prefix, message, context); only the
 * last ends in "\n", so a callback that wants whole lines joins them.  A
 * line reads "ovra: ", "ovra warning: " or "ovra debug: " (with
 * ovra_iflag_pid_monotonic the process id in brackets before the colon),
 * the message, and " (QNAME=..., QTYPE=..., NS=...)" where a query or a
 * nameserver is concerned. */
typedef void ovra_log_callback(ovra_state ads, void *logdata,
                               const char *fmt, va_list al);

/* ---- Setup and teardown -------------------------------------------------
 *
 * The three inits create a state in *ads_r, read the configuration once
 * (never again), and open one non-blocking UDP socket per address family
 * of the nameservers (127.0.0.1 when none is configured).  They return 0,
 * or an errno value with *ads_r untouched and nothing left open or
 * allocated: ENOSYS (flag bits outside 0x4FFF), ENOPROTOOPT (no "udp"
 * protocol entry), the errno of a failed allocation, socket or fcntl, or
 * the first configuration error (below).  Problems in the configuration
 * are reported through the logger as they are found. */

/* Reads the configuration files and the environment, in this order:
 * RES_OPTIONS and OVRA_RES_OPTIONS; /etc/resolv.conf and
 * /etc/resolv-ovra.conf; the files named by RES_CONF and OVRA_RES_CONF
 * and the texts in RES_CONF_TEXT and OVRA_RES_CONF_TEXT (unless
 * ovra_iflag_ignore_env); the option variables again, so they win; last
 * the search list from LOCALDOMAIN and OVRA_LOCALDOMAIN.  A missing file
 * is no error; one that cannot be opened or read fails the init with its
 * errno; a malformed line is reported and skipped.  Logs to diagfile, or
 * to stderr when it is NULL. */
OVRA_EXPORT int ovra_init(ovra_state *ads_r, ovra_initflags flags,
                          FILE *diagfile);

/* Reads only configtext (lines separated by newline or ';', as in
 * resolv.conf; NULL reads as empty) and the files its "include" lines
 * name.  Any configuration error fails the init: EINVAL for a malformed
 * line.  Logs to diagfile; nothing at all when it is NULL. */
OVRA_EXPORT int ovra_init_text(ovra_state *ads_r, ovra_initflags flags,
                               FILE *diagfile, const char *configtext);

/* Logs through logfn(ads, logfndata, ...); with logfn NULL, to logfndata
 * as a FILE *; with both NULL, nowhere.  Reads configtext as
 * ovra_init_text does when it is given, else the files and the
 * environment as ovra_init does. */
OVRA_EXPORT int ovra_init_callback(ovra_state *ads_r, ovra_initflags flags,
                                   const char *configtext,
                                   ovra_log_callback *logfn, void *logfndata);

/* Cancels every outstanding query (uncollected answers included), closes
 * the sockets and frees the state; the handle is void afterwards.  Answers
 * already collected are the caller's and stay valid. */
OVRA_EXPORT void ovra_shutdown(ovra_state ads);

/* Walk the outstanding queries of the caller: ovra_iterate_begin, then
 * ovra_iterate_next until it returns NULL; each call stores the query's
 * context in *context_r when context_r is not NULL.  Queries waiting to be
 * sent or answered come first, finished uncollected ones last.  Make no
 * other call on the state during a walk. */
OVRA_EXPORT void ovra_iterate_begin(ovra_state ads);
OVRA_EXPORT ovra_query ovra_iterate_next(ovra_state ads, void **context_r);

/* ---- Queries ------------------------------------------------------------ */

/* Starts a query for owner (text, labels joined by '.', at most 256
 * characters; a final '.' makes it absolute) of the given type, stores its
 * handle in *query_r and returns 0; the answer comes back through
 * ovra_check or a wait, with context.  A fault of the text (empty, too
 * long, bad syntax for the type) becomes the answer's status.  A query
 * for UDP is sent at once (one for TCP waits for the connection, which the
 * caller's loop drives); unless ovra_iflag_no_autoprocess, whatever else is
 * ready is processed too.  Returns ENOSYS for flags outside
 * 0x4009FFFF or an unknown type, or the errno of a failed clock or
 * allocation; then no query exists. */
OVRA_EXPORT int ovra_submit(ovra_state ads, const char *owner,
                            ovra_rrtype type, ovra_queryflags flags,
                            void *context, ovra_query *query_r);

/* Asks for the PTR record of addr's address (AF_INET or AF_INET6) under
 * in-addr.arpa or ip6.arpa.  type must be ovra_type_ptr or
 * ovra_type_ptr_raw, possibly with bits 24 and up (else EINVAL);
 * ovra_qflag_search is ignored.  ENOSYS for another family; otherwise as
 * ovra_submit. */
OVRA_EXPORT int ovra_submit_reverse(ovra_state ads,
                                    const struct sockaddr *addr,
                                    ovra_rrtype type, ovra_queryflags flags,
                                    void *context, ovra_query *query_r);

/* As ovra_submit_reverse, but the reverse name lies under zone (for
 * instance a DNS block list) and any type is accepted; a long zone may
 * fail with the errno of an allocation. */
OVRA_EXPORT int ovra_submit_reverse_zone(ovra_state ads,
                                         const struct sockaddr *addr,
                                         const char *zone, ovra_rrtype type,
                                         ovra_queryflags flags, void *context,
                                         ovra_query *query_r);

/* Submits and waits for this one query (blocks; other queries of the state
 * are processed meanwhile and stay outstanding).  Returns 0 with the answer
 * in *answer_r (the caller frees it; its status may be a failure), or the
 * error of the submit, or of the wait (EINTR under
 * ovra_iflag_return_eintr), having cancelled the query. */
OVRA_EXPORT int ovra_lookup_sync(ovra_state ads, const char *owner,
                                 ovra_rrtype type, ovra_queryflags flags,
                                 ovra_answer **answer_r);

/* Ends a query in any state, a finished uncollected one included, and frees
 * everything it holds, its answer too; the handle is void afterwards. */
OVRA_EXPORT void ovra_cancel(ovra_query qu);

/* ---- Driving the library ------------------------------------------------
 *
 * Choose one road: the select pair, the poll pair, the blocking waits, or
 * ovra_check from a loop of your own.  The library watches at most three
 * descriptors (a UDP socket per family and one TCP connection). */

/* Select pair.  ovra_beforeselect adds the library's descriptors to the
 * three sets (which must exist) and raises *maxfd_io to the highest of
 * them + 1.  With tv_mod it lowers the caller's timeout *tv_mod to the
 * next library deadline, pointing *tv_mod at tvbuf when it was NULL (no
 * limit); a zero timeout is left as it is.  After select,
 * ovra_afterselect handles the deadlines that have passed and processes
 * every library descriptor below maxfd that is in a set.  Descriptors
 * from FD_SETSIZE up cannot be watched by select: their queries then fail
 * with ovra_st_systemfail (use the poll pair). */
OVRA_EXPORT void ovra_beforeselect(ovra_state ads, int *maxfd_io,
                                   fd_set *readfds_io, fd_set *writefds_io,
                                   fd_set *exceptfds_io,
                                   struct timeval **tv_mod,
                                   struct timeval *tvbuf,
                                   const struct timeval *now);
OVRA_EXPORT void ovra_afterselect(ovra_state ads, int maxfd,
                                  const fd_set *readfds,
                                  const fd_set *writefds,
                                  const fd_set *exceptfds,
                                  const struct timeval *now);

/* Poll pair.  ovra_beforepoll writes the library's entries (at most 3) to
 * fds, whose room in entries is *nfds_io on entry, and their count to
 * *nfds_io; returns 0, or ERANGE with nothing written when the room is too
 * small (make room for *nfds_io entries and call again).  With timeout_io
 * (milliseconds, negative for no limit, at most 2147482647) it lowers
 * *timeout_io to the next library deadline.  When the clock cannot be
 * read every waiting query fails and the count is 0.  After poll,
 * ovra_afterpoll handles the deadlines that have passed and the revents of
 * the library's entries; other entries of the caller's array are
 * ignored. */
OVRA_EXPORT int ovra_beforepoll(ovra_state ads, struct pollfd *fds,
                                int *nfds_io, int *timeout_io,
                                const struct timeval *now);
OVRA_EXPORT void ovra_afterpoll(ovra_state ads, const struct pollfd *fds,
                                int nfds, const struct timeval *now);

/* Collecting answers.  With *query_io NULL any finished query, else only
 * that one.  On 0 the query is stored in *query_io (and is void from then
 * on), its answer in *answer_r (the caller frees it) and its context in
 * *context_r when context_r is not NULL.
 * ovra_check never blocks: unless ovra_iflag_no_autoprocess it first
 * processes what is ready, then returns 0, EAGAIN (still pending) or ESRCH
 * (nothing outstanding at all).
 * ovra_wait blocks in select until an answer is there: 0, ESRCH, or EINTR
 * under ovra_iflag_return_eintr.  ovra_wait_poll does the same with poll. */
OVRA_EXPORT int ovra_check(ovra_state ads, ovra_query *query_io,
                           ovra_answer **answer_r, void **context_r);
OVRA_EXPORT int ovra_wait(ovra_state ads, ovra_query *query_io,
                          ovra_answer **answer_r, void **context_r);
OVRA_EXPORT int ovra_wait_poll(ovra_state ads, ovra_query *query_io,
                               ovra_answer **answer_r, void **context_r);

/* The pieces, for a loop that watches the descriptors itself.
 * ovra_processreadable reads what fd (a library descriptor; any other is
 * ignored) holds; now is required.  ovra_processwriteable completes a TCP
 * connect or writes queued TCP data.  ovra_processexceptional treats the
 * TCP connection as broken (the next nameserver is tried).  These three
 * return 0, or ENOMEM / ENOBUFS when memory or socket buffers ran out.
 * ovra_processtimeouts acts on every deadline that has passed: resends,
 * TCP connects, timeouts.  ovra_processany does all of that for every
 * library descriptor that is ready, and always returns 0.
 * ovra_next_timeout lowers the caller's timeout as ovra_beforeselect does,
 * acting on nothing. */
OVRA_EXPORT int ovra_processreadable(ovra_state ads, int fd,
                                     const struct timeval *now);
OVRA_EXPORT int ovra_processwriteable(ovra_state ads, int fd,
                                      const struct timeval *now);
OVRA_EXPORT int ovra_processexceptional(ovra_state ads, int fd,
                                        const struct timeval *now);
OVRA_EXPORT void ovra_processtimeouts(ovra_state ads,
                                      const struct timeval *now);
OVRA_EXPORT int ovra_processany(ovra_state ads);
OVRA_EXPORT void ovra_next_timeout(ovra_state ads, struct timeval **tv_io,
                                   struct timeval *tvbuf, struct timeval now);

/* Fails every query waiting to be answered with ovra_st_systemfail and
 * drops the TCP connection; for a loop whose own select or poll failed.
 * The library does the same when its clock or its wait fails. */
OVRA_EXPORT void ovra_systemfailure(ovra_state ads);

/* Checks the whole state, and qu when it is not NULL; aborts the process on
 * a broken invariant.  ovra_iflag_checkc_entex and _freq run these checks
 * inside the library's own calls. */
OVRA_EXPORT void ovra_consistency_check(ovra_state ads, ovra_query qu);

/* ---- Texts -------------------------------------------------------------- */

/* The message ("No such domain"), the abbreviation ("nxdomain") and the
 * class abbreviation ("permfail") of a status.  Message and abbreviation
 * are NULL for a value no status has; the class is given for every value
 * from 0 to 499 and is NULL outside. */
OVRA_EXPORT const char *ovra_status_message(ovra_status st);
OVRA_EXPORT const char *ovra_status_abbrev(ovra_status st);
OVRA_EXPORT const char *ovra_status_class(ovra_status st);

/* Names a type and renders one record of it.  Each out-pointer may be NULL:
 * *typename_r gets the DNS type name ("MX"; NULL for ovra_type_unknown),
 * *formatname_r the form ("raw", "+addr", "addr", "checked", "822",
 * "unknown"; NULL for the plain form), *recordsize_r the rrsz of answers
 * of that type.  With a record, text_r is required and *text_r gets the
 * record's text in master-file form, a heap string the caller frees.
 * Returns ovra_st_ok, ovra_st_unknownrrtype (nothing written),
 * ovra_st_invaliddata (a field the form cannot print) or ovra_st_nomemory;
 * on failure no text is stored. */
OVRA_EXPORT ovra_status ovra_rr_info(ovra_rrtype type,
                                     const char **typename_r,
                                     const char **formatname_r,
                                     int *recordsize_r, const void *record,
                                     char **text_r);

/* ---- Address/text conversion; no state needed ---------------------------
 *
 * Both answer flags outside 0x4000E000 with ENOSYS, and write diagnostics
 * to standard error, beginning with the function's name: one line for an
 * invalid text, one or two for any scoped IPv6 address. */

/* Parses an IPv4 or IPv6 address text, IPv6 optionally with "%scope" (a
 * number, or an interface name for a link-local address), into sa with
 * port (host order).  *salen_io is the room at sa; on success it is set to
 * the length used, 16 or 28.  Returns 0; ENOSPC with the length needed in
 * *salen_io (checked before the text is parsed); EINVAL for an invalid
 * text or a scope the flags forbid; ENOSYS for an interface name on an
 * address that is not link-local; ENXIO for an unknown interface; EIO, or
 * another errno, when the interface lookup fails. */
OVRA_EXPORT int ovra_text2addr(const char *text, uint16_t port,
                               ovra_queryflags flags, struct sockaddr *sa,
                               socklen_t *salen_io);

/* Writes the text of sa's address to buffer, with "%scope" for a scoped
 * IPv6 address (the interface name for a link-local one unless
 * ovra_qflag_scope_numeric); stores the port (host order) in *port_r when
 * port_r is not NULL.  *buflen_io is the size of buffer and must be at
 * least 63.  Returns 0; ENOSPC with 63 in *buflen_io; EAFNOSUPPORT for a
 * family other than AF_INET and AF_INET6; EINVAL for a scoped address
 * under ovra_qflag_scope_forbid; EIO, or another errno, when the interface
 * lookup fails. */
OVRA_EXPORT int ovra_addr2text(const struct sockaddr *sa,
                               ovra_queryflags flags, char *buffer,
                               int *buflen_io, int *port_r);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_H_INCLUDED */
