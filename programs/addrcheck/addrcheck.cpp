// addrcheck.cpp - checks the library's address/text conversions against the platform's.
#include "ovra.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace {

constexpr uint16_t CHECK_PORT = 1234;
constexpr int TEXT_BUFSZ = 63;  // what ovra_addr2text asks for

// Counts the failed checks across all arguments; main turns any count above zero into exit status
// 1.
int failures;

void pass_ending() { puts(" | PASS"); }

void fail_ending() {
  puts(" | FAIL");
  failures++;
}

void fail_not(const char *what) {
  printf(" not %s", what);
  fail_ending();
}

// Owns the list getaddrinfo returns, so each early return in check_text frees it; copying is
// deleted so the list can be freed only once.
struct addrinfo_owner {
  struct addrinfo *p = nullptr;
  addrinfo_owner() = default;
  addrinfo_owner(const addrinfo_owner &) = delete;
  addrinfo_owner &operator=(const addrinfo_owner &) = delete;
  ~addrinfo_owner() {
    if (p) freeaddrinfo(p);
  }
};

// Prints the raw bytes of the address in hex, then its family and, for IPv6 or IPv4, the decoded
// fields, so a mismatch shows which field differs.
void dump(const char *label, const struct sockaddr *sa, socklen_t len) {
  printf(" %s: ", label);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(sa);
  for (socklen_t i = 0; i < len; i++) printf("%02x", b[i]);
  printf(" %d ", sa->sa_family);
  if (sa->sa_family == AF_INET6) {
    const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    printf(".port=%d .flowinfo=%08x .scope_id=%08x .addr=", ntohs(s6->sin6_port),
           ntohl(s6->sin6_flowinfo), ntohl(s6->sin6_scope_id));
    for (int i = 0; i < 16; i++) printf("%02x", s6->sin6_addr.s6_addr[i]);
  } else if (sa->sa_family == AF_INET) {
    const auto *s4 = reinterpret_cast<const struct sockaddr_in *>(sa);
    printf(".port=%d .addr=%08x", ntohs(s4->sin_port), ntohl(s4->sin_addr.s_addr));
  }
  printf("\n");
}

// Converts text to an address and back both ways and prints the verdict line.
void check_text(const char *text) {
  // Zeroed first so padding bytes match when the whole structure is compared with memcmp further
  // down.
  ovra_sockaddr ours;
  memset(&ours, 0, sizeof ours);
  socklen_t ourlen = sizeof ours;
  int our_r = ovra_text2addr(text, CHECK_PORT, 0, &ours.sa, &ourlen);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Numeric host and service only, so the platform parses and never looks anything up; fixing
  // datagram and UDP is meant to yield a single entry, which the "!air->ai_next" check requires.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo_owner owner;
  int libc_r = getaddrinfo(text, "1234", &hints, &owner.p);
  const struct addrinfo *air = owner.p;

  printf("`%s': us %s; libc %s, air=%p", text, strerror(our_r),
         libc_r ? gai_strerror(libc_r) : "0", static_cast<const void *>(air));
  if (air)
    printf(" .family=%d .socklen=%ld .addr=%p .next=%p", air->ai_family, (long)air->ai_addrlen,
           static_cast<void *>(air->ai_addr), static_cast<void *>(air->ai_next));
  printf(":");

  // Both sides rejecting the text is a pass: libc with EAI_NONAME, and ours with ENXIO or ENOSYS
  // for a text holding '%', or with EINVAL. Every other combination is treated as valid text and
  // must then agree in full.
  if (libc_r == EAI_NONAME && !air) {
    if ((our_r == ENXIO || our_r == ENOSYS) && strchr(text, '%')) {
      printf(" bad-scope");
      pass_ending();
      return;
    }
    if (our_r == EINVAL) {
      printf(" invalid");
      pass_ending();
      return;
    }
  }

  printf(" valid");
  if (our_r) return fail_not("!our_r");
  if (libc_r) return fail_not("!libc_r");
  if (!air) return fail_not("air");
  if (!air->ai_addr) return fail_not("air->ai_addr");
  if (air->ai_next) return fail_not("!air->ai_next");

  // The lengths must be equal and every byte of the two addresses the same, port included.
  if (ourlen != air->ai_addrlen || memcmp(&ours, air->ai_addr, ourlen)) {
    printf(" mismatch");
    fail_ending();
    dump("ours", &ours.sa, ourlen);
    dump("libc", air->ai_addr, air->ai_addrlen);
    return;
  }

  printf(" |");
  char ourtext[TEXT_BUFSZ];
  int ourtextlen = TEXT_BUFSZ;
  int ourport = -1;
  // ourport starts at -1 so a port that is never written fails the comparison with CHECK_PORT.
  int r2 = ovra_addr2text(&ours.sa, 0, ourtext, &ourtextlen, &ourport);
  printf(" us %s", strerror(r2));
  if (!r2) printf(" `%s'", ourtext);

  char libctext[TEXT_BUFSZ];
  // Converts our address back with the platform as well, so the two texts can be compared.
  int lr = getnameinfo(&ours.sa, ourlen, libctext, sizeof libctext, nullptr, 0,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (lr) {
    printf("; libc %s", gai_strerror(lr));
    printf(":");
    // When both conversions failed the verdict blames ours; when only the platform's failed it
    // blames libc.
    return fail_not(r2 ? "!our_r" : "!libc_r");
  }
  printf("; libc %s", "0");
  printf(" `%s'", libctext);
  printf(":");
  if (r2) return fail_not("!our_r");
  if (ourport != CHECK_PORT) return fail_not("ourport==1234");
  if (strcmp(ourtext, libctext)) {
    printf(" mismatch");
    fail_ending();
    return;
  }
  pass_ending();
}

}  // namespace

int main(int argc, char **argv) {
  // Each argument is checked on its own and prints one verdict line; a failure does not stop the
  // later ones.
  for (int i = 1; i < argc; i++) check_text(argv[i]);
  return failures ? 1 : 0;
}
