// addrtext_target.cpp - fuzz target: the address/text conversions, with a
// round trip.
//
// Text that converts to an address must convert back to a text that gives
// the same address again (family, address, port, scope); any IPv4 or IPv6
// socket address that converts to text must come back from that text; a
// room too small is reported with the room needed, never overrun.
#include "fuzz_input.h"
#include "ovra.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include <string>

namespace {

#define CHECK(cond)                                                                     \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      fprintf(stderr, "addrtext_target: check failed at line %d: %s\n", __LINE__, #cond); \
      abort();                                                                          \
    }                                                                                   \
  } while (0)

const ovra_queryflags kFlags[] = {
    0,
    ovra_qflag_scope_forbid,
    ovra_qflag_scope_numeric,
    ovra_qflag_dotted_quad_only,
    ovra_qflag_scope_numeric | ovra_qflag_dotted_quad_only,
    0x40000000,
    ovra_qflag_search,  // outside the accepted bits
};

bool same_address(const ovra_sockaddr &a, const ovra_sockaddr &b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET)
    return a.inet.sin_port == b.inet.sin_port && a.inet.sin_addr.s_addr == b.inet.sin_addr.s_addr;
  return a.inet6.sin6_port == b.inet6.sin6_port && a.inet6.sin6_scope_id == b.inet6.sin6_scope_id &&
         !memcmp(&a.inet6.sin6_addr, &b.inet6.sin6_addr, 16);
}

// The text of sa, and sa again from that text.
void round_trip(const ovra_sockaddr &sa, ovra_queryflags flags) {
  char text[80];
  int len = sizeof text;
  int port = -1;
  int r = ovra_addr2text(&sa.sa, flags, text, &len, &port);
  if (r) {
    CHECK(r == EINVAL || r == EIO || r == ENXIO || r > 0);
    return;
  }
  CHECK(len == int(sizeof text));
  CHECK(strlen(text) < sizeof text);
  CHECK(port == ntohs(sa.sa.sa_family == AF_INET ? sa.inet.sin_port : sa.inet6.sin6_port));
  ovra_sockaddr back;
  socklen_t salen = sizeof back;
  r = ovra_text2addr(text, uint16_t(port), 0, &back.sa, &salen);
  CHECK(r == 0);
  CHECK(salen == (sa.sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
  CHECK(same_address(sa, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  ovra_queryflags flags = kFlags[in.below(sizeof kFlags / sizeof kFlags[0])];
  if (in.flag()) {
    // Text to address, and back.
    std::string text = in.text(100);
    uint16_t port = uint16_t(in.u16());
    ovra_sockaddr sa;
    socklen_t room = in.flag() ? socklen_t(in.below(40)) : socklen_t(sizeof sa);
    socklen_t salen = room;
    int r = ovra_text2addr(text.c_str(), port, flags, &sa.sa, &salen);
    if (r == ENOSPC) {
      CHECK(salen == sizeof(sockaddr_in) || salen == sizeof(sockaddr_in6));
      CHECK(salen > room);
      return 0;
    }
    if (r) {
      CHECK(salen == room);
      return 0;
    }
    CHECK(salen == (sa.sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    CHECK(ntohs(sa.sa.sa_family == AF_INET ? sa.inet.sin_port : sa.inet6.sin6_port) == port);
    round_trip(sa, ovra_qflag_scope_numeric);
    round_trip(sa, 0);
    return 0;
  }
  // A socket address to text, and back.
  ovra_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  static const int families[] = {AF_INET, AF_INET6, AF_UNIX, 0x7fff};
  int family = families[in.below(4)];
  std::vector<uint8_t> raw = in.bytes(sizeof sa);
  if (!raw.empty()) memcpy(&sa, raw.data(), raw.size());
  sa.sa.sa_family = sa_family_t(family);
  char text[80];
  memset(text, 'x', sizeof text);
  int room = int(in.below(sizeof text + 1));
  int len = room;
  int port = -1;
  int r = ovra_addr2text(&sa.sa, flags, text, &len, &port);
  if (r == ENOSPC) {
    CHECK(len > room);
    for (int i = room; i < int(sizeof text); i++) CHECK(text[i] == 'x');
    return 0;
  }
  if (r) return 0;
  CHECK(len == room);
  CHECK(memchr(text, 0, size_t(room)));
  for (int i = room; i < int(sizeof text); i++) CHECK(text[i] == 'x');
  CHECK(family == AF_INET || family == AF_INET6);
  if (family == AF_INET6) sa.inet6.sin6_flowinfo = 0;  // never carried in text
  round_trip(sa, flags & ~ovra_qflag_scope_forbid & ~ovra_qflag_search);
  return 0;
}
