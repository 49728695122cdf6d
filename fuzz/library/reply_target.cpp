// reply_target.cpp - fuzz target: the library's processing of the replies to
// its own queries.
//
// The input chooses a configuration, init flags, one to three queries (any
// type of the table, in every form, with any flags), the way the caller
// drives the library (check, wait, wait_poll, the select pair or the poll
// pair), when queries are cancelled and which allocation fails; then,
// lazily, what the server does with each query the library sends: nothing,
// a reply of fuzz bytes (with the query's id and question patched in, or
// not; soon or after a delay), or by TCP refused connections, replies split
// at any points, the connection closed or reset.  The clock is virtual, so
// retransmission waits cost nothing.
//
// Every answer is checked: every pointer and string lies inside the one
// answer block, host names have host syntax (or the quoted form the flags
// allow), every address was sent by the server, ovra_rr_info accepts every
// record, and status and record count agree.  At the end nothing is left
// to wait for (ESRCH), and after shutdown no descriptor is open and no
// block allocated.
#include "fakenet.h"
#include "fuzz_input.h"
#include "hooks.h"
#include "ovra.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using fakenet::Bytes;

// Every failed condition prints its line and text and then aborts, which is what makes the fuzzer
// or the replay runner report a finding; the do/while(0) wrapper lets the macro stand as one
// statement after an unbraced if.
#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "reply_target: check failed at line %d: %s\n", __LINE__, #cond); \
      abort();                                                                       \
    }                                                                                \
  } while (0)

// BIG and BOTH are flag bits OR-ed onto a base type; check_answer masks them off with ~BOTH so
// that a flagged type reaches the same case as its base type.
constexpr ovra_rrtype BIG = ovra_type_bigaddr, BOTH = ovra_type_bigaddr | ovra_type_bothfamilies;

// The query types a fuzz input picks from: raw and cooked forms of each record type, the
// address-bearing ones with and without the BIG and BOTH flags, and unknown types with assorted
// type numbers.
const ovra_rrtype kTypes[] = {
    ovra_type_a,           ovra_type_ns_raw,  ovra_type_cname,      ovra_type_soa_raw,
    ovra_type_ptr_raw,     ovra_type_hinfo,   ovra_type_mx_raw,     ovra_type_txt,
    ovra_type_rp_raw,      ovra_type_aaaa,    ovra_type_srv_raw,    ovra_type_addr,
    ovra_type_addr | BIG,  ovra_type_addr | BOTH, ovra_type_ns,      ovra_type_ns | BOTH,
    ovra_type_ptr,         ovra_type_ptr | BIG, ovra_type_mx,        ovra_type_mx | BOTH,
    ovra_type_srv,         ovra_type_srv | BOTH, ovra_type_soa,      ovra_type_rp,
    ovra_type_unknown | 44, ovra_type_unknown | 1, ovra_type_unknown | 65280,
};

// Owners used when the input does not give its own text: plain and service names, both
// reverse-lookup forms, a single label, a deep name and one with a trailing dot.
const char *const kOwners[] = {
    "example.com",
    "www.example.com",
    "_sip._tcp.example.com",
    "1.2.0.192.in-addr.arpa",
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
    "host",
    "a.b.c.d.e",
    "example.com.",
};

// Query flags a caller may give (ovra_submit accepts 0x4009FFFF).
constexpr ovra_queryflags kFlagMask = 0x0001FFFF;

// One submitted query; its address is the context handed to ovra_submit, which take() later gets
// back.
struct QueryInfo {
  ovra_query qu = nullptr;
  ovra_rrtype type = 0;
  ovra_queryflags flags = 0;
  unsigned cancel_at = 0;  // loop round at which it is cancelled; 0: never
  // True from a successful submit until the answer is taken or the query is cancelled; the main
  // loop runs while any query is live.
  bool live = false;
};

// What the server does, scheduled for a moment of the virtual clock.
struct Pending {
  // The moment of the virtual clock at or after which deliver_due hands this reply over.
  struct timeval when{};
  int fd = -1;
  bool tcp = false;
  sockaddr_storage from{};  // UDP: the reply's source; TCP: unused
  socklen_t fromlen = 0;
  std::vector<fakenet::Chunk> chunks;  // TCP: the pieces, in order; UDP: one
};

// A strict order on timevals, which assumes both are normalised (tv_usec below 1000000).
bool earlier(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Keeps tv_usec normalised with a single carry, which is enough because a normalised tv_usec plus
// at most 999000 stays below 2000000; for example {10, 800000} plus 1500 ms gives {11, 1300000}
// and then {12, 300000}.
struct timeval later_by_ms(struct timeval t, long ms) {
  t.tv_sec += ms / 1000;
  t.tv_usec += (ms % 1000) * 1000;
  if (t.tv_usec >= 1000000) t.tv_sec++, t.tv_usec -= 1000000;
  return t;
}

// The scripted server: every decision is read from the same FuzzInput as the caller's choices,
// lazily, at the moment the library sends, so the order of the library's hook calls decides which
// input bytes mean what.
class FuzzPeer : public fakenet::Peer {
 public:
  explicit FuzzPeer(FuzzInput &in) : in_(in) {}

  // Prints the query id only when OVRA_FUZZ_SHOW is set; q is assumed to hold at least two bytes.
  int udp_sent(fakenet::Socket &s, const sockaddr *to, const uint8_t *q, size_t n) override {
    if (getenv("OVRA_FUZZ_SHOW"))
      fprintf(stderr, "udp query id %02x%02x at %ld.%06ld, %zu input bytes left\n", q[0], q[1],
              long(fakenet::now().tv_sec), long(fakenet::now().tv_usec), in_.left());
    // One byte decides: 0 drops the datagram while reporting it sent, 1 fails the send with an
    // errno, and 2 to 7 schedule a reply.
    switch (in_.below(8)) {
      case 0:
        return int(n);  // dropped
      case 1: {
        static const int errors[] = {EAGAIN, EMSGSIZE, ECONNREFUSED, ENOBUFS};
        errno = errors[in_.below(4)];
        return -1;
      }
      default:
        break;
    }
    Pending p;
    // With the flag set the reply is delayed by up to 4999 ms (two input bytes, since below reads
    // a u16 for n above 256); otherwise it is due at once.
    p.when = later_by_ms(fakenet::now(), in_.flag() ? long(in_.below(5000)) : 0);
    p.fd = s.fd;
    p.tcp = false;
    // The reply's source starts as the address the query went to, so by default it comes from the
    // very server asked.
    socklen_t len = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    memcpy(&p.from, to, len);
    // In one case of 16, an IPv4 reply comes from another port chosen by the input.
    if (!in_.below(16) && to->sa_family == AF_INET) {
      // From some other address or port than the one asked.
      reinterpret_cast<sockaddr_in *>(&p.from)->sin_port = htons(uint16_t(in_.u16()));
    }
    p.fromlen = len;
    p.chunks.push_back({reply_to(q, n, 700), 0});
    // In one case of 8 the same reply is scheduled twice, so a duplicate answer reaches the
    // library.
    unsigned copies = in_.below(8) ? 1 : 2;
    for (unsigned i = 0; i < copies; i++) pending_.push_back(p);
    // A reply due now is put in the inbox before sendto returns, so the library can read it on its
    // next receive without any time passing.
    deliver_due();
    return int(n);
  }

  // Case 0 connects at once; cases 1 and 2 report EINPROGRESS and leave the outcome, up or
  // refused, in connect_error for the next check; case 3 refuses outright.
  int tcp_connect(fakenet::Socket &s, const sockaddr *) override {
    if (getenv("OVRA_FUZZ_SHOW")) fprintf(stderr, "tcp connect, %zu input bytes left\n", in_.left());
    switch (in_.below(4)) {
      case 0:
        return 0;
      case 1:
        s.connect_error = 0;
        return EINPROGRESS;
      case 2:
        s.connect_error = ECONNREFUSED;
        return EINPROGRESS;
      default:
        return ECONNREFUSED;
    }
  }

  // Queries on a stream carry a two-byte big-endian length; consumed_ remembers per descriptor how
  // far to_server has been parsed, so a query split over writes waits for its remaining bytes and
  // one write holding several queries answers each of them; e.g. 00 1d followed by 29 bytes is one
  // query and moves done on by 31.
  void tcp_written(fakenet::Socket &s) override {
    size_t &done = consumed_[s.fd];
    for (;;) {
      if (s.to_server.size() < done + 2) return;
      size_t len = size_t(s.to_server[done]) << 8 | s.to_server[done + 1];
      if (s.to_server.size() < done + 2 + len) return;
      const uint8_t *q = s.to_server.data() + done + 2;
      done += 2 + len;
      answer_tcp(s, q, len);
    }
  }

  // Called after the virtual clock moves, which is when delayed replies fall due.
  void time_passed() override { deliver_due(); }

  // Reports the earliest due time among all scheduled replies, so a blocking wait can jump the
  // clock straight to it; with nothing scheduled it returns false and leaves *when alone.
  bool next_event(struct timeval *when) override {
    bool any = false;
    for (const Pending &p : pending_)
      if (!any || earlier(p.when, *when)) *when = p.when, any = true;
    return any;
  }

  // Every byte the server ever sent, reply by reply.
  const std::vector<Bytes> &sent() const { return sent_; }

 private:
  // A reply of fuzz bytes; with the query's id, its question and the
  // response bit patched in when the input says so.
  Bytes reply_to(const uint8_t *q, size_t n, size_t max) {
    // The mode byte is a set of switches: 1 copies the query id, 2 builds the header and question
    // from the query, 4 sets the response bit, 8 forces a question count of one, 16 cuts the
    // result back to max.
    unsigned mode = in_.byte();
    Bytes body = in_.bytes(max);
    Bytes r;
    if (mode & 2) {
      // Header from the input, then the query's question, then the rest.
      Bytes head(body.begin(), body.begin() + std::min<size_t>(body.size(), 12));
      head.resize(12, 0);
      if (mode & 8) head[4] = 0, head[5] = 1;  // QDCOUNT 1
      r = head;
      // The query's bytes after its 12-byte header, that is its question, follow the header, so
      // the reply names the question that was asked.
      if (n > 12) r.insert(r.end(), q + 12, q + n);
      if (body.size() > 12) r.insert(r.end(), body.begin() + 12, body.end());
    } else {
      r = body;
    }
    if ((mode & 1) && r.size() >= 2 && n >= 2) r[0] = q[0], r[1] = q[1];
    // Sets the top bit of the third byte (the response bit) and clears the four opcode bits below
    // it; e.g. 0x7f becomes 0x87.
    if ((mode & 4) && r.size() >= 3) r[2] = uint8_t((r[2] | 0x80) & ~0x78);
    // With bit 2 set the result can outgrow max by the question's length; this switch trims it
    // back.
    if (mode & 16) r.resize(std::min(r.size(), max));
    // Every reply is kept so that the address checks can prove that an address in an answer came
    // from the server's bytes.
    sent_.push_back(r);
    return r;
  }

  void answer_tcp(fakenet::Socket &s, const uint8_t *q, size_t n) {
    if (getenv("OVRA_FUZZ_SHOW"))
      fprintf(stderr, "tcp query id %02x%02x, %zu input bytes left\n", q[0], q[1], in_.left());
    Pending p;
    // TCP replies may be delayed by up to 39999 ms, beyond the spread used for UDP.
    p.when = later_by_ms(fakenet::now(), in_.flag() ? long(in_.below(40000)) : 0);
    p.fd = s.fd;
    p.tcp = true;
    // Cases 0 to 3 give no reply: silence, an orderly close, a reset, or making every later write
    // fail with EPIPE; 4 to 7 send a reply.
    switch (in_.below(8)) {
      case 0:
        return;  // never answered
      case 1:
        p.chunks.push_back({{}, 0});  // closed
        break;
      case 2:
        p.chunks.push_back({{}, ECONNRESET});
        break;
      case 3:
        s.write_error = EPIPE;  // later writes fail
        return;
      default: {
        Bytes r = reply_to(q, n, 65535);
        // In one case of 16 the length prefix is an input value instead of the reply's length, so
        // the library meets a frame that claims more or fewer bytes than follow.
        size_t framed_len = in_.below(16) ? r.size() : in_.u16();  // now and then a lying length
        Bytes framed = {uint8_t(framed_len >> 8), uint8_t(framed_len)};
        framed.insert(framed.end(), r.begin(), r.end());
        // Split at points the input chooses.
        size_t at = 0;
        // Up to three cut points; each piece is at least one byte and at most what remains, e.g.
        // with 10 framed bytes and below(10) giving 3 the first piece has 4 bytes; whatever is
        // left after the cuts goes out as a final chunk.
        unsigned pieces = in_.below(4);
        for (unsigned i = 0; i < pieces && at < framed.size(); i++) {
          size_t len = 1 + in_.below(unsigned(framed.size() - at));
          p.chunks.push_back({Bytes(framed.begin() + ptrdiff_t(at), framed.begin() + ptrdiff_t(at + len)), 0});
          at += len;
        }
        if (at < framed.size()) p.chunks.push_back({Bytes(framed.begin() + ptrdiff_t(at), framed.end()), 0});
        // After the reply the connection may also be closed (one case in 8) or reset (one in 8).
        switch (in_.below(8)) {
          case 0: p.chunks.push_back({{}, 0}); break;
          case 1: p.chunks.push_back({{}, ECONNRESET}); break;
          default: break;
        }
      }
    }
    pending_.push_back(std::move(p));
    deliver_due();
  }

  // Hands over every scheduled reply whose time has come; i is not advanced after an erase because
  // the next element has moved into slot i.
  void deliver_due() {
    struct timeval now = fakenet::now();
    for (size_t i = 0; i < pending_.size();) {
      Pending &p = pending_[i];
      if (earlier(now, p.when)) {
        i++;
        continue;
      }
      // A reply for a descriptor that no longer exists is discarded rather than kept.
      if (fakenet::Socket *s = fakenet::socket_of(p.fd)) {
        if (p.tcp) {
          // All the pieces of a TCP reply are queued in order at once; the library meets the split
          // only through the way reads hand out chunks.
          for (auto &c : p.chunks) s->from_server.push_back(c);
        } else {
          const Bytes &b = p.chunks[0].bytes;
          fakenet::deliver(*s, reinterpret_cast<const sockaddr *>(&p.from), p.fromlen, b.data(), b.size());
        }
      }
      pending_.erase(pending_.begin() + ptrdiff_t(i));
    }
  }

  FuzzInput &in_;
  std::vector<Pending> pending_;
  std::vector<Bytes> sent_;
  // Per descriptor, how many bytes of to_server tcp_written has already taken apart into queries.
  std::map<int, size_t> consumed_;
};

// ---------------------------------------------------------------------------
// Checks of one answer.

struct Block {
  // The bounds of one allocated answer block, lo inclusive and hi exclusive.
  const uint8_t *lo, *hi;
  bool holds(const void *p, size_t n) const {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // Checks that n bytes starting at p end at or before hi; comparing n with hi - b avoids
    // forming a pointer past the block.
    return b >= lo && b <= hi && n <= size_t(hi - b);
  }
  // A NUL-terminated string wholly inside.
  bool holds_string(const char *s) const {
    if (!holds(s, 1)) return false;
    // Searches for the terminating NUL only up to hi, so a string that runs off the block fails
    // the check.
    return memchr(s, 0, size_t(hi - reinterpret_cast<const uint8_t *>(s))) != nullptr;
  }
};

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Host syntax as the renderer enforces it: labels of letters, digits and
// hyphens, not starting with a hyphen; or, quoted, printable characters with
// well-formed escapes.
bool host_syntax(const char *s, bool quoted) {
  // The empty string stands for the root and is accepted in both forms.
  if (!*s) return true;  // the root
  if (quoted) {
    for (const char *p = s; *p; p++) {
      unsigned char c = (unsigned char)*p;
      // In quoted form only printable characters other than space pass; a backslash followed by a
      // digit must be followed by three octal digits, any other character after a backslash is
      // taken as escaped, and a trailing backslash fails.
      if (c < 0x21 || c > 0x7e) return false;
      if (c == '\\') {
        if (!p[1]) return false;
        if (p[1] >= '0' && p[1] <= '9') {
          for (int i = 1; i <= 3; i++)
            if (p[i] < '0' || p[i] > '7') return false;
          p += 3;
        } else {
          p++;
        }
      }
    }
    return true;
  }
  // Unquoted: each label starts with a letter or digit and goes on with letters, digits or
  // hyphens; an empty label (a leading or doubled dot) and a trailing dot both fail, so "a-b.c"
  // passes while "a.", "-a" and "a..b" do not.
  bool label_start = true;
  for (const char *p = s; *p; p++) {
    if (*p == '.') {
      if (label_start) return false;
      label_start = true;
      continue;
    }
    if (label_start ? !letter_or_digit(*p) : !(letter_or_digit(*p) || *p == '-')) return false;
    label_start = false;
  }
  return !label_start;
}

// An address counts as the server's if its raw bytes occur anywhere in any reply sent so far;
// position and context are not checked.
bool sent_by_server(const FuzzPeer &peer, const void *addr, size_t n) {
  for (const Bytes &r : peer.sent())
    if (r.size() >= n && std::search(r.begin(), r.end(), static_cast<const uint8_t *>(addr),
                                     static_cast<const uint8_t *>(addr) + n) != r.end())
      return true;
  return false;
}

// rrsz is the size of one record, so the whole record, not just its header fields, must lie inside
// the block.
void check_address(const FuzzPeer &peer, const Block &b, const ovra_rr_addr *a, size_t rrsz) {
  CHECK(b.holds(a, rrsz));
  if (a->len == int(sizeof(sockaddr_in))) {
    CHECK(a->addr.sa.sa_family == AF_INET);
    CHECK(sent_by_server(peer, &a->addr.inet.sin_addr, 4));
  } else {
    // Anything that is not a sockaddr_in must be a sockaddr_in6 and the record must be large
    // enough to hold it after the four bytes that precede the address.
    CHECK(a->len == int(sizeof(sockaddr_in6)) && rrsz >= 4 + sizeof(sockaddr_in6));
    CHECK(a->addr.sa.sa_family == AF_INET6);
    const uint8_t *raw = a->addr.inet6.sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 address passes if the server sent all 16 bytes, or if it is an IPv4-mapped address
    // (::ffff: prefix) whose last four bytes the server sent as an IPv4 address.
    CHECK(sent_by_server(peer, raw, 16) ||
          (!memcmp(raw, mapped, 12) && sent_by_server(peer, raw + 12, 4)));
  }
}

void check_hostaddr(const FuzzPeer &peer, const Block &b, const ovra_rr_hostaddr *ha,
                    ovra_rrtype type, bool quoted) {
  CHECK(b.holds_string(ha->host));
  CHECK(host_syntax(ha->host, quoted));
  // Each address entry is 32 bytes with the bigaddr flag and 20 without, which is the stride used
  // to step through addrs.
  size_t addrsz = (type & ovra_type_bigaddr) ? 32 : 20;
  if (ha->addr_status == ovra_st_ok) {
    CHECK(ha->naddrs > 0);
  } else {
    // A failed address lookup reports naddrs -1 for statuses below ovra_st_inconsistent and 0 for
    // the rest; ovra_st_ok needs at least one address.
    CHECK(ha->naddrs == (ha->addr_status < ovra_st_inconsistent ? -1 : 0));
  }
  if (ha->naddrs <= 0) {
    CHECK(!ha->addrs);
    return;
  }
  CHECK(b.holds(ha->addrs, addrsz * size_t(ha->naddrs)));
  for (int i = 0; i < ha->naddrs; i++)
    check_address(peer, b, reinterpret_cast<const ovra_rr_addr *>(
                               reinterpret_cast<const uint8_t *>(ha->addrs) + addrsz * size_t(i)),
                  addrsz);
}

// block_size fails unless ans is the start of a live allocation, and its size bounds every pointer
// in the answer.
void check_answer(const FuzzPeer &peer, const QueryInfo &qi, const ovra_answer *ans) {
  size_t size;
  CHECK(fakenet::block_size(ans, &size));
  const Block b = {reinterpret_cast<const uint8_t *>(ans), reinterpret_cast<const uint8_t *>(ans) + size};
  CHECK(ans->type == qi.type);
  // The status is ovra_st_ok exactly when at least one record came back.
  CHECK((ans->status == ovra_st_ok) == (ans->nrrs > 0));
  CHECK(ovra_status_abbrev(ans->status) != nullptr);
  if (ans->cname) {
    CHECK(b.holds_string(ans->cname));
    // The CNAME is held to the quoted syntax unless ovra_qflag_qc_cname is set.
    CHECK(host_syntax(ans->cname, !(qi.flags & ovra_qflag_qc_cname)));
  }
  if (ans->owner) {
    CHECK(qi.flags & ovra_qflag_want_owner);
    CHECK(b.holds_string(ans->owner));
  }
  int rrsz = -1;
  // The record size reported by ovra_rr_info for this type must match the one stored in the
  // answer.
  CHECK(ovra_rr_info(ans->type, nullptr, nullptr, &rrsz, nullptr, nullptr) == ovra_st_ok);
  CHECK(rrsz == ans->rrsz);
  if (!ans->nrrs) {
    CHECK(!ans->rrs.untyped);
    return;
  }
  CHECK(b.holds(ans->rrs.untyped, size_t(rrsz) * size_t(ans->nrrs)));
  const bool quoted_hosts = qi.flags & ovra_qflag_qc_anshost;
  for (int i = 0; i < ans->nrrs; i++) {
    const uint8_t *rec = ans->rrs.bytes + size_t(rrsz) * size_t(i);
    char *text = nullptr;
    // Every record must render as text, which exercises the library's formatting of whatever it
    // parsed; the text is freed through the hooked allocator so the live block count stays exact.
    CHECK(ovra_rr_info(ans->type, nullptr, nullptr, nullptr, rec, &text) == ovra_st_ok);
    CHECK(text);
    Hfree(text);
    // Masking off BOTH also strips BIG, so for example ptr with BIG is checked as ptr.
    switch (ans->type & ~BOTH) {
      case ovra_type_ns_raw:
      case ovra_type_cname:
      case ovra_type_ptr_raw:
      case ovra_type_ptr:
        CHECK(b.holds_string(*reinterpret_cast<char *const *>(rec)));
        // Host syntax is enforced only for the cooked PTR and raw NS types; the other name types
        // get only the bounds check.
        if ((ans->type & ~BOTH) == ovra_type_ptr || (ans->type & ~BOTH) == ovra_type_ns_raw)
          CHECK(host_syntax(*reinterpret_cast<char *const *>(rec), quoted_hosts));
        break;
      case ovra_type_soa_raw:
      case ovra_type_soa: {
        auto *soa = reinterpret_cast<const ovra_rr_soa *>(rec);
        CHECK(b.holds_string(soa->mname) && b.holds_string(soa->rname));
        break;
      }
      case ovra_type_hinfo: {
        auto *h = reinterpret_cast<const ovra_rr_int_str_pair *>(rec);
        // The +1 covers the terminating byte after num characters.
        CHECK(b.holds(h->first.str, size_t(h->first.num) + 1));
        CHECK(b.holds(h->second.str, size_t(h->second.num) + 1));
        break;
      }
      case ovra_type_mx_raw: {
        auto *mx = reinterpret_cast<const ovra_rr_int_str *>(rec);
        CHECK(mx->num >= 0 && mx->num <= 65535);
        CHECK(b.holds_string(mx->str));
        CHECK(host_syntax(mx->str, quoted_hosts));
        break;
      }
      case ovra_type_txt: {
        // TXT records point to an array of strings ended by an entry with num -1 and a null str;
        // every entry up to and including that end must lie in the block.
        const ovra_rr_int_str *s = *reinterpret_cast<ovra_rr_int_str *const *>(rec);
        for (;; s++) {
          CHECK(b.holds(s, sizeof *s));
          if (s->num < 0) {
            CHECK(s->num == -1 && !s->str);
            break;
          }
          CHECK(b.holds(s->str, size_t(s->num) + 1));
        }
        break;
      }
      case ovra_type_rp_raw:
      case ovra_type_rp: {
        auto *rp = reinterpret_cast<const ovra_rr_str_pair *>(rec);
        CHECK(b.holds_string(rp->first) && b.holds_string(rp->second));
        break;
      }
      case ovra_type_srv_raw: {
        auto *srv = reinterpret_cast<const ovra_rr_srv *>(rec);
        CHECK(b.holds_string(srv->host));
        CHECK(host_syntax(srv->host, quoted_hosts));
        break;
      }
      case ovra_type_a:
        CHECK(sent_by_server(peer, rec, 4));
        break;
      case ovra_type_aaaa:
        CHECK(sent_by_server(peer, rec, 16));
        break;
      case ovra_type_addr:
        check_address(peer, b, reinterpret_cast<const ovra_rr_addr *>(rec), size_t(rrsz));
        break;
      case ovra_type_ns:
        check_hostaddr(peer, b, reinterpret_cast<const ovra_rr_hostaddr *>(rec), ans->type, quoted_hosts);
        break;
      case ovra_type_mx: {
        auto *mx = reinterpret_cast<const ovra_rr_int_hostaddr *>(rec);
        CHECK(mx->num >= 0 && mx->num <= 65535);
        check_hostaddr(peer, b, &mx->ha, ans->type, quoted_hosts);
        break;
      }
      case ovra_type_srv: {
        auto *srv = reinterpret_cast<const ovra_rr_srv_hostaddr *>(rec);
        check_hostaddr(peer, b, &srv->ha, ans->type, quoted_hosts);
        break;
      }
      // Only unknown types should reach here; their data is opaque, up to 65535 bytes, and may be
      // absent when the length is zero.
      default: {
        CHECK(ans->type & ovra_type_unknown);
        auto *o = reinterpret_cast<const ovra_rr_opaque *>(rec);
        CHECK(o->len >= 0 && o->len <= 65535);
        if (o->len) CHECK(b.holds(o->data, size_t(o->len)));
      }
    }
  }
}

// With OVRA_FUZZ_SHOW set, each answer is printed: a way to see what an
// input does.
void show(const ovra_answer *ans) {
  // Type and format names may come back null, in which case "?" and nothing are printed.
  const char *tn = nullptr, *fn = nullptr;
  ovra_rr_info(ans->type, &tn, &fn, nullptr, nullptr, nullptr);
  fprintf(stderr, "answer %s%s%s status %s nrrs %d cname %s owner %s\n", tn ? tn : "?", fn ? " " : "",
          fn ? fn : "", ovra_status_abbrev(ans->status), ans->nrrs, ans->cname ? ans->cname : "-",
          ans->owner ? ans->owner : "-");
  for (int i = 0; i < ans->nrrs; i++) {
    char *text = nullptr;
    ovra_rr_info(ans->type, nullptr, nullptr, nullptr, ans->rrs.bytes + size_t(ans->rrsz) * size_t(i), &text);
    fprintf(stderr, "  %s\n", text ? text : "?");
    Hfree(text);
  }
}

// ---------------------------------------------------------------------------
// The caller.

void sink_log(ovra_state, void *, const char *fmt, va_list al) {
  // The message is formatted even when nothing is printed, so the library's format strings and
  // arguments are exercised on every run; anything past 511 characters is cut.
  char line[512];
  vsnprintf(line, sizeof line, fmt, al);
  if (getenv("OVRA_FUZZ_SHOW")) fputs(line, stderr);
}

std::string config_text(FuzzInput &in) {
  // Each bit of one input byte adds a configuration line: a second IPv4 server, an IPv6 server, a
  // search list, a sortlist, an ndots option of 0 to 3, and up to 64 raw input bytes as a line of
  // its own.
  unsigned bits = in.byte();
  std::string text = "nameserver 127.0.0.1\n";
  if (bits & 1) text += "nameserver 127.0.0.2\n";
  if (bits & 2) text += "nameserver ::1\n";
  if (bits & 4) text += "search example.com example.net\n";
  if (bits & 8) text += "sortlist 192.0.2.0/24 10.0.0.0/8 2001:db8::/32\n";
  if (bits & 16) text += "options ndots:" + std::to_string(in.below(4)) + "\n";
  if (bits & 32) text += in.text(64) + "\n";
  return text;
}

// The order of the values matters: main converts below(5) straight into a Driver.
enum class Driver { check, wait, wait_poll, select_pair, poll_pair };

struct Run {
  Run(FuzzInput &i, FuzzPeer &p) : in(i), peer(p) {}
  FuzzInput &in;
  FuzzPeer &peer;
  ovra_state ads = nullptr;
  std::vector<QueryInfo> queries;
  Driver driver = Driver::check;
  bool no_autoprocess = false;

  // The context must be the QueryInfo given at submit and that query must still be live, so an
  // answer delivered twice, or after a cancel, aborts.
  void take(ovra_answer *ans, void *context) {
    CHECK(context);
    QueryInfo *qi = static_cast<QueryInfo *>(context);
    CHECK(qi->live);
    check_answer(peer, *qi, ans);
    if (getenv("OVRA_FUZZ_SHOW")) show(ans);
    qi->live = false;
    Hfree(ans);
  }

  bool any_live() const {
    for (const QueryInfo &q : queries)
      if (q.live) return true;
    return false;
  }

  // Collects what has finished without waiting.
  void drain() {
    for (;;) {
      ovra_query any = nullptr;
      ovra_answer *ans = nullptr;
      void *context = nullptr;
      int r = ovra_check(ads, &any, &ans, &context);
      if (r) {
        CHECK(r == EAGAIN || r == ESRCH);
        return;
      }
      take(ans, context);
    }
  }

  void step() {
    struct timeval now = fakenet::now();
    switch (driver) {
      case Driver::check: {
        drain();
        if (!any_live()) return;
        // Nothing finished: sleep a little, as a caller that polls with
        // ovra_check would, at most until the library's next deadline.
        struct timeval *tv = nullptr, tvbuf;
        ovra_next_timeout(ads, &tv, &tvbuf, now);
        // Sleeps until one millisecond past the library's next deadline, or 1000 ms without one,
        // but never more than 250 ms; e.g. a deadline 0.3 s away gives 301, so the clock moves 250
        // ms.
        long ms = tv ? tv->tv_sec * 1000 + tv->tv_usec / 1000 + 1 : 1000;
        fakenet::advance_ms(ms < 250 ? ms : 250);
        // With automatic processing turned off the library does no work of its own, so the caller
        // triggers it after the clock moves.
        if (no_autoprocess) ovra_processany(ads);
        return;
      }
      case Driver::wait:
      case Driver::wait_poll: {
        ovra_query any = nullptr;
        ovra_answer *ans = nullptr;
        void *context = nullptr;
        // Both waits block; under fakenet a blocking wait moves the virtual clock forward instead
        // of sleeping.
        int r = driver == Driver::wait ? ovra_wait(ads, &any, &ans, &context)
                                       : ovra_wait_poll(ads, &any, &ans, &context);
        CHECK(r == 0 || r == ESRCH);
        if (r == 0) take(ans, context);
        // ESRCH means the library has nothing outstanding, which must agree with the caller's own
        // list.
        if (r == ESRCH) CHECK(!any_live());
        return;
      }
      case Driver::select_pair: {
        int maxfd = 0;
        fd_set rfds, wfds, efds;
        FD_ZERO(&rfds);
        FD_ZERO(&wfds);
        FD_ZERO(&efds);
        struct timeval *tv = nullptr, tvbuf;
        // Passing a null now lets the library read the time itself, which goes through the hooked
        // clock.
        ovra_beforeselect(ads, &maxfd, &rfds, &wfds, &efds, &tv, &tvbuf, nullptr);
        int n = Hselect(maxfd, &rfds, &wfds, &efds, tv);
        CHECK(n >= 0);
        ovra_afterselect(ads, maxfd, &rfds, &wfds, &efds, nullptr);
        drain();
        return;
      }
      case Driver::poll_pair: {
        struct pollfd fds[8];
        // The input chooses how many slots, from 1 to 8, the library is told it may fill.
        int nfds = int(1 + in.below(8)), timeout = -1;
        int r = ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
        // When the slots offered are too few, nfds must come back as a count that fits the 8-entry
        // array, and the call is repeated with it.
        if (r == ERANGE) {
          CHECK(nfds > 0 && nfds <= 8);
          r = ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
        }
        CHECK(r == 0);
        int n = Hpoll(fds, nfds, timeout);
        CHECK(n >= 0);
        ovra_afterpoll(ads, fds, nfds, nullptr);
        drain();
        return;
      }
    }
  }
};

}  // namespace

// One input is one whole session: it chooses the setup and queries first, then keeps feeding the
// server's decisions as the session runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  FuzzPeer peer(in);
  // A fixed start time makes each run repeat exactly for the same input.
  fakenet::reset(&peer, {1700000000, 0});

  // Only the low 12 bits of the two input bytes are used as init flags.
  const ovra_initflags initflags = ovra_initflags(in.u16() & 0x0fff);
  std::string config = config_text(in);
  Run run(in, peer);
  run.driver = Driver(in.below(5));
  run.no_autoprocess = initflags & ovra_iflag_no_autoprocess;
  int r = ovra_init_callback(&run.ads, initflags, config.c_str(), sink_log, nullptr);
  // A failed init must leave no state, descriptor or allocation behind.
  if (r) {
    CHECK(!run.ads);
    CHECK(fakenet::open_fds().empty());
    CHECK(fakenet::live_blocks() == 0);
    return 0;
  }
  // The allocation failure is armed only after init, so it can hit submit, sending and answer
  // building; in.byte() gives 0 to 255 allocations before the failing one.
  if (in.flag()) fakenet::fail_allocation_after(long(in.byte()));

  // The vector is sized before any submit and never resized, so each &qi passed as a context stays
  // valid for the whole run.
  run.queries.resize(1 + in.below(3));
  for (QueryInfo &qi : run.queries) {
    qi.type = kTypes[in.below(sizeof kTypes / sizeof kTypes[0])];
    qi.flags = ovra_queryflags(in.u32() & kFlagMask);
    std::string owner = in.flag() ? in.text(300) : kOwners[in.below(sizeof kOwners / sizeof kOwners[0])];
    // Three inputs in four never cancel; otherwise the query is cancelled at round 1 to 20.
    qi.cancel_at = in.below(4) ? 0 : 1 + in.below(20);
    if (getenv("OVRA_FUZZ_SHOW"))
      fprintf(stderr, "query %s type %#x flags %#x, %zu input bytes left\n", owner.c_str(), unsigned(qi.type),
              unsigned(qi.flags), in.left());
    int e = ovra_submit(run.ads, owner.c_str(), qi.type, qi.flags, &qi, &qi.qu);
    // ENOMEM can only come from the injected allocation failure; any other error aborts.
    CHECK(e == 0 || e == ENOMEM);
    qi.live = e == 0;
  }

  const long start = fakenet::now().tv_sec;
  for (unsigned round = 1; run.any_live(); round++) {
    // A day of virtual time, or this many rounds, would be a query that
    // never ends.
    CHECK(round < 100000);
    CHECK(fakenet::now().tv_sec - start < 86400);
    // Cancels come before the step of their round, so a query can be cancelled while its reply is
    // still scheduled or already queued.
    for (QueryInfo &qi : run.queries)
      if (qi.live && qi.cancel_at == round) {
        ovra_cancel(qi.qu);
        qi.live = false;
      }
    // A round whose cancels left nothing live skips the step, and the loop ends.
    if (run.any_live()) run.step();
  }
  ovra_query any = nullptr;
  ovra_answer *ans = nullptr;
  // With every query answered or cancelled, the library must report nothing left (ESRCH).
  CHECK(ovra_check(run.ads, &any, &ans, nullptr) == ESRCH);
  ovra_shutdown(run.ads);
  // After shutdown every descriptor must be closed and every block freed, including along
  // failed-allocation paths.
  CHECK(fakenet::open_fds().empty());
  CHECK(fakenet::live_blocks() == 0);
  return 0;
}
