/*
 * ovra.h - public interface of the ovra asynchronous DNS stub resolver.
 *
 * Conventions:
 *  - ovra_state and ovra_query are opaque handles.
 *  - Every call that can fail returns 0 or an errno value (EAGAIN while an
 *    answer is pending, ESRCH when nothing is left to wait for, ENOSYS for
 *    flags outside the accepted masks, EINVAL for bad arguments).  Once a
 *    query has been accepted, its failures arrive as its answer's status.
 *  - An answer is one heap block holding everything it points at; the
 *    caller releases it with a single free().
 *  - Calls on one state must not run concurrently; the library has no
 *    threads and does all its work inside the caller's calls.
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

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovra_state_record *ovra_state;
typedef struct ovra_query_record *ovra_query;

/* Per-state flags, given at init. */
typedef int ovra_initflags;
enum {
  ovra_iflag_ignore_env = 0x0001,    /* skip RES_CONF(_TEXT), OVRA_RES_CONF(_TEXT) */
  ovra_iflag_quiet = 0x0002,         /* no warnings or diagnostics */
  ovra_iflag_no_warnings = 0x0004,   /* no warnings */
  ovra_iflag_debug = 0x0008,         /* debug lines; overrides the two above */
  ovra_iflag_no_autoprocess = 0x0010,
  ovra_iflag_return_eintr = 0x0020,  /* waits return EINTR when interrupted */
  ovra_iflag_no_sigpipe_guard = 0x0040,
  ovra_iflag_pid_monotonic = 0x0080, /* pid in log lines and the monotonic clock */
  ovra_iflag_checkc_entex = 0x0100,  /* consistency checks at every call */
  ovra_iflag_checkc_freq = 0x0300,   /* ... and at every discarded query */
  ovra_iflag_want_ipv4 = 0x0400,
  ovra_iflag_want_ipv6 = 0x0800
};

/* Per-query flags, given at submission. */
typedef int ovra_queryflags;
enum {
  ovra_qflag_search = 0x00000001,
  ovra_qflag_tcp = 0x00000002,
  ovra_qflag_want_owner = 0x00000004,
  ovra_qflag_qc_query = 0x00000010,   /* query domain may need quoting */
  ovra_qflag_qc_anshost = 0x00000040, /* host names in answers may */
  ovra_qflag_qc_cname = 0x00000080,   /* CNAME targets may not */
  ovra_qflag_cname_loose = 0x00000100,
  ovra_qflag_cname_reject = 0x00000200,
  ovra_qflag_want_ipv4 = 0x00000400,
  ovra_qflag_want_ipv6 = 0x00000800,
  ovra_qflag_ipv6_mapped = 0x00001000,
  ovra_qflag_scope_forbid = 0x00002000,
  ovra_qflag_scope_numeric = 0x00004000,
  ovra_qflag_dotted_quad_only = 0x00008000
};

/* Query types: the low 16 bits are the DNS type, higher bits the form. */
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

/* Answer status; 0 is success.  Classes by range, see ovra_status_class. */
typedef int ovra_status;
enum {
  ovra_st_ok = 0,

  ovra_st_nomemory = 1,
  ovra_st_unknownrrtype = 2,
  ovra_st_systemfail = 3,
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

  ovra_st_querydomainwrong = 200,
  ovra_st_querydomaininvalid = 201,
  ovra_st_querydomaintoolong = 202,
  ovra_st_misquery_max = 299,

  ovra_st_nxdomain = 300,
  ovra_st_nodata = 301,
  ovra_st_permfail_max = 499
};

/* Record layouts carried in answers. */

typedef union {
  struct sockaddr sa;
  struct sockaddr_in inet;
  struct sockaddr_in6 inet6;
} ovra_sockaddr;

typedef struct {
  int len; /* 16 for IPv4, 28 for IPv6 */
  ovra_sockaddr addr;
} ovra_rr_addr; /* 32 bytes with ovra_type_bigaddr, else only the first 20 */

typedef struct {
  char *host;
  ovra_status addr_status;
  int naddrs; /* -1 when the addresses are not known */
  ovra_rr_addr *addrs;
} ovra_rr_hostaddr;

typedef struct {
  int num;
  char *str;
} ovra_rr_int_str;

typedef struct {
  ovra_rr_int_str first, second;
} ovra_rr_int_str_pair;

typedef struct {
  char *first, *second;
} ovra_rr_str_pair;

typedef struct {
  int num;
  ovra_rr_hostaddr ha;
} ovra_rr_int_hostaddr;

typedef struct {
  char *mname, *rname;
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
  int len;
  unsigned char *data;
} ovra_rr_opaque;

typedef struct ovra_answer {
  ovra_status status;
  char *cname;   /* canonical name when the owner was an alias, else NULL */
  char *owner;   /* with ovra_qflag_want_owner, else NULL */
  ovra_rrtype type;
  time_t expires;
  int nrrs, rrsz;
  union {
    void *untyped;
    unsigned char *bytes;
    char **str;                         /* NS raw, PTR, CNAME */
    struct in_addr *inaddr;             /* A */
    struct in6_addr *in6addr;           /* AAAA */
    ovra_rr_addr *addr;                 /* addr */
    ovra_rr_hostaddr *hostaddr;         /* NS */
    ovra_rr_int_hostaddr *inthostaddr;  /* MX */
    ovra_rr_int_str *intstr;            /* MX raw */
    ovra_rr_int_str **manyistr;         /* TXT */
    ovra_rr_int_str_pair *intstrpair;   /* HINFO */
    ovra_rr_str_pair *strpair;          /* RP */
    ovra_rr_soa *soa;                   /* SOA */
    ovra_rr_srv *srvraw;                /* SRV raw */
    ovra_rr_srv_hostaddr *srvha;        /* SRV */
    ovra_rr_opaque *opaque;             /* any other type */
  } rrs;
} ovra_answer;

typedef void ovra_log_callback(ovra_state ads, void *logdata,
                               const char *fmt, va_list al);

/* Setup and teardown. */
int ovra_init(ovra_state *ads_r, ovra_initflags flags, FILE *diagfile);
int ovra_init_text(ovra_state *ads_r, ovra_initflags flags, FILE *diagfile,
                   const char *configtext);
int ovra_init_callback(ovra_state *ads_r, ovra_initflags flags,
                       const char *configtext, ovra_log_callback *logfn,
                       void *logfndata);
void ovra_shutdown(ovra_state ads);
void ovra_iterate_begin(ovra_state ads);
ovra_query ovra_iterate_next(ovra_state ads, void **context_r);

/* Queries. */
int ovra_submit(ovra_state ads, const char *owner, ovra_rrtype type,
                ovra_queryflags flags, void *context, ovra_query *query_r);
int ovra_submit_reverse(ovra_state ads, const struct sockaddr *addr,
                        ovra_rrtype type, ovra_queryflags flags,
                        void *context, ovra_query *query_r);
int ovra_submit_reverse_zone(ovra_state ads, const struct sockaddr *addr,
                             const char *zone, ovra_rrtype type,
                             ovra_queryflags flags, void *context,
                             ovra_query *query_r);
int ovra_lookup_sync(ovra_state ads, const char *owner, ovra_rrtype type,
                     ovra_queryflags flags, ovra_answer **answer_r);
void ovra_cancel(ovra_query qu);

/* Event-loop integration. */
int ovra_processreadable(ovra_state ads, int fd, const struct timeval *now);
int ovra_processwriteable(ovra_state ads, int fd, const struct timeval *now);
int ovra_processexceptional(ovra_state ads, int fd, const struct timeval *now);
void ovra_processtimeouts(ovra_state ads, const struct timeval *now);
int ovra_processany(ovra_state ads);
void ovra_next_timeout(ovra_state ads, struct timeval **tv_io,
                       struct timeval *tvbuf, struct timeval now);
void ovra_beforeselect(ovra_state ads, int *maxfd_io, fd_set *readfds_io,
                       fd_set *writefds_io, fd_set *exceptfds_io,
                       struct timeval **tv_mod, struct timeval *tvbuf,
                       const struct timeval *now);
void ovra_afterselect(ovra_state ads, int maxfd, const fd_set *readfds,
                      const fd_set *writefds, const fd_set *exceptfds,
                      const struct timeval *now);
int ovra_beforepoll(ovra_state ads, struct pollfd *fds, int *nfds_io,
                    int *timeout_io, const struct timeval *now);
void ovra_afterpoll(ovra_state ads, const struct pollfd *fds, int nfds,
                    const struct timeval *now);
int ovra_check(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r,
               void **context_r);
int ovra_wait(ovra_state ads, ovra_query *query_io, ovra_answer **answer_r,
              void **context_r);
int ovra_wait_poll(ovra_state ads, ovra_query *query_io,
                   ovra_answer **answer_r, void **context_r);
void ovra_systemfailure(ovra_state ads);
void ovra_consistency_check(ovra_state ads, ovra_query qu);

/* Texts. */
const char *ovra_status_message(ovra_status st);
const char *ovra_status_abbrev(ovra_status st);
const char *ovra_status_class(ovra_status st);
ovra_status ovra_rr_info(ovra_rrtype type, const char **typename_r,
                         const char **formatname_r, int *recordsize_r,
                         const void *record, char **text_r);

/* Address/text conversion; needs no state. */
int ovra_text2addr(const char *text, uint16_t port, ovra_queryflags flags,
                   struct sockaddr *sa, socklen_t *salen_io);
int ovra_addr2text(const struct sockaddr *sa, ovra_queryflags flags,
                   char *buffer, int *buflen_io, int *port_r);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_H_INCLUDED */
