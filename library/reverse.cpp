// reverse.cpp - names under in-addr.arpa and ip6.arpa, built and parsed.
#include "internal.h"

#include <netinet/in.h>

namespace {

constexpr int REVPARSE_MAXLABELS = 34;  // 32 nibbles, "ip6" and "arpa"
constexpr int IPV6_REV_LABELS = 34;
constexpr int IPV4_REV_LABELS = 6;      // 4 octets, "in-addr" and "arpa"

// The name room beyond the zone: "255.255.255.255." or 32 "x." pairs, + NUL.
constexpr size_t IPV4_REV_EXTRA = 17;
constexpr size_t IPV6_REV_EXTRA = 65;

constexpr char hexdigits[] = "0123456789abcdef";

char *put_decimal(char *p, unsigned v) {
  if (v >= 100) *p++ = (char)('0' + v / 100);
  if (v >= 10) *p++ = (char)('0' + v / 10 % 10);
  *p++ = (char)('0' + v % 10);
  return p;
}

// DNS labels compare without regard to the case of ASCII letters
// (RFC 1035 section 2.3.3); locale-free on purpose.
byte ascii_lower(byte c) { return c >= 'A' && c <= 'Z' ? (byte)(c + ('a' - 'A')) : c; }

bool label_is(const revparse_state *rps, const char *dgram, int labnum, const char *want) {
  size_t n = strlen(want);
  if (rps->lablen[labnum] != n) return false;
  const byte *p = reinterpret_cast<const byte *>(dgram) + rps->labstart[labnum];
  for (size_t i = 0; i < n; i++)
    if (ascii_lower(p[i]) != (byte)want[i]) return false;
  return true;
}

int digit_value(byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

// One number label: one to three digits of the base, no leading zero, at
// most max.  So each address has exactly one reverse spelling.
bool label_number(const revparse_state *rps, const char *dgram, int labnum, int base,
                  int max, unsigned *value_r) {
  int len = rps->lablen[labnum];
  const byte *p = reinterpret_cast<const byte *>(dgram) + rps->labstart[labnum];
  if (len < 1 || len > 3) return false;
  if (len > 1 && p[0] == '0') return false;
  unsigned v = 0;
  for (int i = 0; i < len; i++) {
    int d = digit_value(p[i]);
    if (d >= base) return false;
    v = v * (unsigned)base + (unsigned)d;
  }
  if (v > (unsigned)max) return false;
  *value_r = v;
  return true;
}

}  // namespace

int ovra__reverse_name(const struct sockaddr *sa, const char *zone, char **buf_io,
                       size_t bufsz, char **buf_free_r) {
  const char *stdzone;
  size_t extra;
  switch (sa->sa_family) {
    case AF_INET:
      stdzone = "in-addr.arpa";
      extra = IPV4_REV_EXTRA;
      break;
    case AF_INET6:
      stdzone = "ip6.arpa";
      extra = IPV6_REV_EXTRA;
      break;
    default:
      return ENOSYS;
  }
  if (!zone) zone = stdzone;
  size_t zonelen = strlen(zone);
  size_t needed = zonelen + extra;

  char *buf = *buf_io;
  if (needed > bufsz) {
    buf = static_cast<char *>(sys::malloc(needed));
    // An allocator that fails without saying why must still not look like
    // success to the caller.
    if (!buf) return errno ? errno : ENOMEM;
    *buf_free_r = buf;
  }
  *buf_io = buf;

  char *p = buf;
  const byte *a = static_cast<const byte *>(ovra__sockaddr_addr(sa));
  if (sa->sa_family == AF_INET) {
    // RFC 1035 section 3.5: octets in reverse order.
    for (int i = 3; i >= 0; i--) {
      p = put_decimal(p, a[i]);
      *p++ = '.';
    }
  } else {
    // RFC 3596 section 2.5: nibbles, least significant first.
    for (int i = 15; i >= 0; i--) {
      *p++ = hexdigits[a[i] & 0xf];
      *p++ = '.';
      *p++ = hexdigits[a[i] >> 4];
      *p++ = '.';
    }
  }
  OVRA_ASSERT((size_t)(p - buf) + zonelen + 1 <= needed);
  memcpy(p, zone, zonelen + 1);
  return 0;
}

int ovra__revparse_label(revparse_state *rps, int labnum, const char *, int labstart,
                         int lablen) {
  if (labnum >= REVPARSE_MAXLABELS) return 0;
  OVRA_ASSERT(labnum >= 0);
  OVRA_ASSERT(labstart <= 65535);
  OVRA_ASSERT(lablen <= 255);
  rps->labstart[labnum] = (uint16_t)labstart;
  rps->lablen[labnum] = (uint8_t)lablen;
  return 1;
}

int ovra__revparse_finish(revparse_state *rps, const char *dgram, int nlabels,
                          ovra_rrtype *rrtype_r, ovra_sockaddr *addr_r) {
  unsigned v;
  if (nlabels == IPV6_REV_LABELS) {
    if (!label_is(rps, dgram, 32, "ip6") || !label_is(rps, dgram, 33, "arpa")) return 0;
    memset(addr_r, 0, sizeof *addr_r);
    byte *a = addr_r->inet6.sin6_addr.s6_addr;
    for (int k = 0; k < 16; k++) {
      if (!label_number(rps, dgram, 2 * k, 16, 15, &v)) return 0;
      a[15 - k] = (byte)v;
      if (!label_number(rps, dgram, 2 * k + 1, 16, 15, &v)) return 0;
      a[15 - k] |= (byte)(v << 4);
    }
    addr_r->inet6.sin6_family = AF_INET6;
    *rrtype_r = ovra_type_aaaa;
    return 1;
  }
  if (nlabels == IPV4_REV_LABELS) {
    if (!label_is(rps, dgram, 4, "in-addr") || !label_is(rps, dgram, 5, "arpa")) return 0;
    byte a[4];
    for (int i = 0; i < 4; i++) {
      if (!label_number(rps, dgram, 3 - i, 10, 255, &v)) return 0;
      a[i] = (byte)v;
    }
    addr_r->inet.sin_family = AF_INET;
    memcpy(&addr_r->inet.sin_addr, a, 4);
    *rrtype_r = ovra_type_a;
    return 1;
  }
  return 0;
}
