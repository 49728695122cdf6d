// addrfam.cpp - everything that depends on the address family of a socket address.
#include "internal.h"

#include <arpa/inet.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// What the library needs to know about each family it handles; anything that
// differs between IPv4 and IPv6 is read from here.
struct family_facts {
  int af;
  int salen;           // socket address length
  size_t addr_offset;  // where the raw address sits inside the socket address
  int addr_bytes;
  size_t port_offset;
};

constexpr family_facts families[] = {
    {AF_INET, (int)sizeof(struct sockaddr_in), offsetof(struct sockaddr_in, sin_addr), 4,
     offsetof(struct sockaddr_in, sin_port)},
    {AF_INET6, (int)sizeof(struct sockaddr_in6), offsetof(struct sockaddr_in6, sin6_addr), 16,
     offsetof(struct sockaddr_in6, sin6_port)},
};

const family_facts *find_family(int af) {
  for (const family_facts &f : families)
    if (f.af == af) return &f;
  return nullptr;
}

// Families here come from addresses the library built itself, so an unknown
// one is a broken invariant, not bad input.
const family_facts &need_family(int af) {
  const family_facts *f = find_family(af);
  if (!f) ovra__unknown_family(af);
  return *f;
}

const byte *raw_addr(const struct sockaddr *sa, const family_facts &f) {
  return reinterpret_cast<const byte *>(sa) + f.addr_offset;
}

byte *raw_addr(ovra_sockaddr *sa, const family_facts &f) {
  return reinterpret_cast<byte *>(sa) + f.addr_offset;
}

uint16_t port_of(const struct sockaddr *sa, const family_facts &f) {
  uint16_t p;
  memcpy(&p, reinterpret_cast<const byte *>(sa) + f.port_offset, sizeof p);
  return p;
}

// fe80::/10 and ff02::/16-style link-local multicast: the addresses whose
// scope may be named by an interface.
bool link_local6(const struct in6_addr *a) {
  return IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MC_LINKLOCAL(a);
}

constexpr size_t IPV6_TEXT_MAX = 45;  // longest IPv6 text, without NUL

int text2addr_invalid(const char *reason, const char *text) {
  ovra__addr_debug("%s: invalid: %s: `%s'\n", "ovra_text2addr", reason, text);
  return EINVAL;
}

}  // namespace

int ovra__sockaddr_has_addr(const struct sockaddr *sa, int af, const void *addr) {
  if (sa->sa_family != af) return 0;
  const family_facts &f = need_family(af);
  return !memcmp(raw_addr(sa, f), addr, (size_t)f.addr_bytes);
}

int ovra__sockaddr_same_addr(const struct sockaddr *a, const struct sockaddr *b) {
  const family_facts &f = need_family(b->sa_family);
  if (a->sa_family != b->sa_family) return 0;
  return !memcmp(raw_addr(a, f), raw_addr(b, f), (size_t)f.addr_bytes);
}

const void *ovra__sockaddr_addr(const struct sockaddr *sa) {
  return raw_addr(sa, need_family(sa->sa_family));
}

int ovra__sockaddr_same(const struct sockaddr *a, const struct sockaddr *b) {
  // The nameserver of nearly every reply: IPv4, compared field by field.
  if (a->sa_family == AF_INET && b->sa_family == AF_INET) {
    const auto *a4 = reinterpret_cast<const struct sockaddr_in *>(a);
    const auto *b4 = reinterpret_cast<const struct sockaddr_in *>(b);
    return a4->sin_addr.s_addr == b4->sin_addr.s_addr && a4->sin_port == b4->sin_port;
  }
  const family_facts &f = need_family(b->sa_family);
  if (a->sa_family != b->sa_family) return 0;
  if (memcmp(raw_addr(a, f), raw_addr(b, f), (size_t)f.addr_bytes)) return 0;
  if (port_of(a, f) != port_of(b, f)) return 0;
  if (f.af == AF_INET6) {
    const auto *a6 = reinterpret_cast<const struct sockaddr_in6 *>(a);
    const auto *b6 = reinterpret_cast<const struct sockaddr_in6 *>(b);
    if (a6->sin6_scope_id != b6->sin6_scope_id) return 0;
  }
  return 1;
}

int ovra__family_bits(int af) { return need_family(af).addr_bytes * 8; }

void ovra__prefix_mask(ovra_sockaddr *sa, int len) {
  const family_facts &f = need_family(sa->sa.sa_family);
  if (f.af == AF_INET) {
    OVRA_ASSERT(len <= 32);
  } else {
    OVRA_ASSERT(len <= 128);
  }
  // Byte by byte from the front is network byte order for both families.
  byte *p = raw_addr(sa, f);
  for (int i = 0; i < f.addr_bytes; i++) {
    int bits = len - i * 8;
    p[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : (byte)(0xff << (8 - bits));
  }
}

int ovra__classful_prefix(const ovra_sockaddr *sa) {
  const family_facts &f = need_family(sa->sa.sa_family);
  if (f.af == AF_INET6) return 64;
  byte first = raw_addr(&sa->sa, f)[0];
  if (first < 128) return 8;   // class A
  if (first < 192) return 16;  // class B
  if (first < 224) return 24;  // class C
  return -1;                   // multicast and reserved: no class
}

int ovra__addr_matches(int af, const void *addr, const ovra_sockaddr *base,
                       const ovra_sockaddr *mask) {
  if (af != base->sa.sa_family) return 0;
  OVRA_ASSERT((&base->sa)->sa_family == (&mask->sa)->sa_family);
  const family_facts &f = need_family(af);
  const byte *a = static_cast<const byte *>(addr);
  const byte *b = raw_addr(&base->sa, f);
  const byte *m = raw_addr(&mask->sa, f);
  for (int i = 0; i < f.addr_bytes; i++)
    if ((a[i] & m[i]) != b[i]) return 0;
  return 1;
}

void ovra__store_addr(const void *addr, ovra_sockaddr *sa) {
  const family_facts &f = need_family(sa->sa.sa_family);
  memcpy(raw_addr(sa, f), addr, (size_t)f.addr_bytes);
}

char *ovra__sockaddr_ntoa(const struct sockaddr *sa, char *buf) {
  int len = ADDR_TEXT_BUFSZ;
  int err = ovra_addr2text(sa, 0, buf, &len, nullptr);
  // A message must never take the process down: when the interface name of
  // a scope cannot be had, for whatever reason, show the scope by number.
  if (err) {
    len = ADDR_TEXT_BUFSZ;
    err = ovra_addr2text(sa, ovra_qflag_scope_numeric, buf, &len, nullptr);
  }
  OVRA_ASSERT(!err);
  return buf;
}

void ovra__unknown_family(int af) {
  fprintf(stderr, "OVRA INTERNAL: unknown address family %d\n", af);
  abort();
}

void ovra__addr_debug(const char *fmt, ...) {
  int saved = errno;
  va_list al;
  va_start(al, fmt);
  vfprintf(stderr, fmt, al);
  va_end(al);
  errno = saved;
}

int ovra_text2addr(const char *text, uint16_t port, ovra_queryflags flags,
                   struct sockaddr *sa, socklen_t *salen_io) {
  static const char fn[] = "ovra_text2addr";
  if (flags & ~ADDR_QFLAGS_MASK) return ENOSYS;

  const family_facts &f = need_family(strchr(text, ':') ? AF_INET6 : AF_INET);
  // Only IPv6 texts have scopes; in an IPv4 text a '%' is just a bad byte.
  const char *percent = f.af == AF_INET6 ? strchr(text, '%') : nullptr;
  char lhs[IPV6_TEXT_MAX + 1];
  const char *addrtext = text;
  const char *scope = nullptr;
  if (percent) {
    size_t lhslen = (size_t)(percent - text);
    if (lhslen > IPV6_TEXT_MAX) return text2addr_invalid("scoped addr lhs too long", text);
    memcpy(lhs, text, lhslen);
    lhs[lhslen] = 0;
    addrtext = lhs;
    scope = percent + 1;
    ovra__addr_debug("%s: will parse scoped addr `%s' %% `%s'\n", fn, lhs, scope);
    if (flags & ovra_qflag_scope_forbid)
      return text2addr_invalid("scoped addr but _scope_forbid", text);
  }

  // The room is checked before parsing so that a caller learns the size it
  // needs whatever the text holds.
  if (*salen_io < (socklen_t)f.salen) {
    *salen_io = (socklen_t)f.salen;
    return ENOSPC;
  }
  memset(sa, 0, (size_t)f.salen);
  sa->sa_family = (sa_family_t)f.af;
  uint16_t nport = htons(port);
  memcpy(reinterpret_cast<byte *>(sa) + f.port_offset, &nport, sizeof nport);
  void *dst = reinterpret_cast<byte *>(sa) + f.addr_offset;

  if (f.af == AF_INET6 || (flags & ovra_qflag_dotted_quad_only)) {
    int r = inet_pton(f.af, addrtext, dst);
    if (!r) return text2addr_invalid("inet_pton rejected", text);
    OVRA_ASSERT(r>0);
  } else {
    // inet_aton also takes the short and non-decimal forms (1.2.3, 0x7f.1).
    // It stops at white space and ignores what follows, so "127.0.0.1\r"
    // or "127.0.0.1 x" would pass; the whole text must be the address.
    if (strpbrk(addrtext, " \t\n\v\f\r") ||
        !inet_aton(addrtext, static_cast<struct in_addr *>(dst)))
      return text2addr_invalid("inet_aton rejected", text);
  }

  if (!scope) {
    *salen_io = (socklen_t)f.salen;
    return 0;
  }

  auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
  errno = 0;
  char *end;
  unsigned long id = strtoul(scope, &end, 10);
  if (errno == ERANGE)
    return text2addr_invalid("numeric scope id too large for unsigned long", text);
  OVRA_ASSERT(!errno);
  if (!*end) {
    if (id > 0xFFFFFFFFul)
      return text2addr_invalid("numeric scope id too large for uint32_t", text);
    sin6->sin6_scope_id = (uint32_t)id;
    *salen_io = (socklen_t)f.salen;
    return 0;
  }

  if (flags & ovra_qflag_scope_numeric)
    return text2addr_invalid("non-numeric scope but _scope_numeric", text);
  // An interface name only means something for a link-local address
  // (RFC 4007 section 6).
  if (!link_local6(&sin6->sin6_addr)) {
    ovra__addr_debug("%s: cannot convert non-numeric scope in non-link-local addr `%s'\n",
                     fn, text);
    return ENOSYS;
  }
  errno = 0;
  unsigned index = if_nametoindex(scope);
  if (index) {
    sin6->sin6_scope_id = index;
    *salen_io = (socklen_t)f.salen;
    return 0;
  }
  ovra__addr_debug("%s: if_nametoindex rejected scope name (errno=%s)\n", fn, strerror(errno));
  switch (errno) {
    case 0:
      return ENXIO;
    // These would be mistaken for our own meanings of the same codes.
    case EINVAL:
    case ENOSPC:
    case ENOSYS:
    case EAFNOSUPPORT:
      perror("ovra: ovra_text2addr: if_nametoindex failed with unexpected error");
      return EIO;
    default:
      return errno;
  }
}

int ovra_addr2text(const struct sockaddr *sa, ovra_queryflags flags, char *buffer,
                   int *buflen_io, int *port_r) {
  static const char fn[] = "ovra_addr2text";
  if (flags & ~ADDR_QFLAGS_MASK) return ENOSYS;
  if (*buflen_io < ADDR_TEXT_BUFSZ) {
    *buflen_io = ADDR_TEXT_BUFSZ;
    return ENOSPC;
  }
  const family_facts *fp = find_family(sa->sa_family);
  if (!fp) return EAFNOSUPPORT;
  const family_facts &f = *fp;

  bool ok = inet_ntop(f.af, raw_addr(sa, f), buffer, (socklen_t)*buflen_io);
  OVRA_ASSERT(ok);

  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
  if (f.af == AF_INET6 && sin6->sin6_scope_id) {
    if (flags & ovra_qflag_scope_forbid) return EINVAL;
    int scopeoffset = (int)strlen(buffer);
    buffer[scopeoffset++] = '%';
    ovra__addr_debug("%s: will print scoped addr `%.*s' %% %u\n", fn, scopeoffset - 1, buffer,
                     (unsigned)sin6->sin6_scope_id);
    int remain = *buflen_io - scopeoffset;
    OVRA_ASSERT(remain >= IF_NAMESIZE+1);
    buffer[scopeoffset] = 0;  // a failure below still leaves a terminated text
    bool named = false;
    if (!(flags & ovra_qflag_scope_numeric) && link_local6(&sin6->sin6_addr)) {
      errno = 0;
      if (if_indextoname(sin6->sin6_scope_id, buffer + scopeoffset)) {
        named = true;
      } else {
        int e = errno;
        ovra__addr_debug("%s: if_indextoname rejected scope (errno=%s)\n", fn, strerror(e));
        switch (e) {
          // No such interface (or a platform that says nothing): the number
          // still identifies the scope.
          case 0:
          case ENXIO:
            break;
          case EINVAL:
          case ENOSPC:
          case ENOSYS:
          case EAFNOSUPPORT:
            perror("ovra: ovra_addr2text: if_indextoname failed with unexpected error");
            return EIO;
          default:
            return e;
        }
      }
    }
    if (!named) {
      int r = snprintf(buffer + scopeoffset, (size_t)remain, "%u", (unsigned)sin6->sin6_scope_id);
      OVRA_ASSERT(r < *buflen_io - scopeoffset);
    }
    ovra__addr_debug("%s: printed scoped addr `%s'\n", fn, buffer);
  }

  if (port_r) *port_r = ntohs(port_of(sa, f));
  return 0;
}
