// reply_cost.cpp - CPU time the library spends on one reply, for the worst
// replies we know how to build at 512 bytes (UDP), 16 KB and 64 KB (TCP).
//
// The hooked library runs on the pretend network of fuzz/library/fakenet:
// no system call is made, so the figures are the library's own work.  For
// each case a fresh state submits one query; the peer answers it with the
// crafted reply; the one call that reads and processes that reply is timed
// (thread CPU time), best of a few runs.  Host lookups that the reply starts
// are sent to the peer, which never answers them.
//
// Every case is timed first with the C library's allocator as it comes, which
// hands large freed blocks back to the kernel and takes them again in the
// next run, so the call pays for the page faults (counted beside the time);
// then once more after mallopt has told it to keep its memory, which shows
// the library's work alone.
//
//   ovra_reply_cost [--runs N] [--case SUBSTRING]
#include "dnsmsg.h"
#include "fakenet.h"
#include "hooks.h"
#include "ovra.h"

#include <arpa/inet.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using dnsmsg::Bytes;
using dnsmsg::cat;
using dnsmsg::label;
using dnsmsg::ptr;

namespace {

constexpr uint16_t TYPE_SRV = 33;

// Builds the reply to one query, no longer than the given size.
using Builder = std::function<Bytes(const uint8_t *query, size_t qlen, size_t size)>;

struct Case {
  const char *name;
  ovra_rrtype type;
  const char *extra_config;
  Builder build;
};

// An answer skeleton: the query's id and question, RA set.
dnsmsg::Message skeleton(const uint8_t *q, size_t qlen) { return dnsmsg::reply_to(q, qlen); }

// Adds records from make(i), all of one size, while the message stays
// within size.
template <class F>
void fill_fixed(dnsmsg::Message &m, size_t size, std::vector<dnsmsg::RR> &section, F make) {
  size_t base = m.build().size();
  Bytes one;
  dnsmsg::put_rr(one, make(0));
  if (base + one.size() > size) return;
  size_t n = (size - base) / one.size();
  for (size_t i = 0; i < n; i++) section.push_back(make(int(i)));
}

Bytes host_label(int i) {
  Bytes b = {6, 'h'};
  for (int div = 10000; div; div /= 10) b.push_back(uint8_t('0' + i / div % 10));
  return b;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  // MX hosts by name, then a section that promises 65535 records and is cut
  // off after its first.
  v.push_back({"mx+addr, additional section cut off", ovra_type_mx, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 size_t room = size - 40;
                 fill_fixed(m, room, m.answer, [](int i) {
                   return dnsmsg::rr(ptr(12), dnsmsg::TYPE_MX, 300, dnsmsg::mx(10, cat({host_label(i), ptr(12)})));
                 });
                 dnsmsg::RR cut = dnsmsg::rr(cat({host_label(0), ptr(12)}), dnsmsg::TYPE_A, 300, {});
                 cut.rdlength = 4;
                 m.additional.push_back(cut);
                 m.arcount = 65535;
                 return m.build();
               }});
  // Every host with its address in the additional section.
  v.push_back({"mx+addr, every host's address sent along", ovra_type_mx, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 size_t n = (size - ql) / 44;
                 for (size_t i = 0; i < n; i++) {
                   Bytes host = cat({host_label(int(i)), ptr(12)});
                   m.answer.push_back(dnsmsg::rr(ptr(12), dnsmsg::TYPE_MX, 300, dnsmsg::mx(10, host)));
                   m.additional.push_back(dnsmsg::rr(host, dnsmsg::TYPE_A, 300,
                                                     dnsmsg::ipv4(10, 0, int(i >> 8), int(i & 255))));
                 }
                 while (m.build().size() > size) m.answer.pop_back(), m.additional.pop_back();
                 return m.build();
               }});
  // One host for every record, and every address record its own.
  v.push_back({"mx+addr, one host, half MX half A", ovra_type_mx, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 size_t n = (size - ql) / 32;
                 for (size_t i = 0; i < n; i++) {
                   m.answer.push_back(dnsmsg::rr(ptr(12), dnsmsg::TYPE_MX, 300, dnsmsg::mx(10, ptr(12))));
                   m.additional.push_back(dnsmsg::rr(ptr(12), dnsmsg::TYPE_A, 300,
                                                     dnsmsg::ipv4(10, 0, int(i >> 8), int(i & 255))));
                 }
                 while (m.build().size() > size) m.answer.pop_back(), m.additional.pop_back();
                 return m.build();
               }});
  // Hosts without addresses: one lookup each.
  v.push_back({"mx+addr, every host looked up", ovra_type_mx, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 fill_fixed(m, size, m.answer, [](int i) {
                   return dnsmsg::rr(ptr(12), dnsmsg::TYPE_MX, 300, dnsmsg::mx(10, cat({host_label(i), ptr(12)})));
                 });
                 return m.build();
               }});
  // Preferences in falling order: an insertion sort's worst case.
  v.push_back({"mx raw, preferences falling", ovra_type_mx_raw, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 fill_fixed(m, size, m.answer, [](int i) {
                   return dnsmsg::rr(ptr(12), dnsmsg::TYPE_MX, 300, dnsmsg::mx(65535 - i, ptr(12)));
                 });
                 return m.build();
               }});
  // Addresses that the sortlist puts in the opposite order.
  v.push_back({"a, sortlist order reversed", ovra_type_a, "sortlist 10.0.0.0/8 192.0.2.0/24\n",
               [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 fill_fixed(m, size, m.answer, [](int i) {
                   return dnsmsg::rr(ptr(12), dnsmsg::TYPE_A, 300, dnsmsg::ipv4(192, 0, 2, i & 255));
                 });
                 for (size_t i = m.answer.size() / 2; i < m.answer.size(); i++)
                   m.answer[i].rdata = dnsmsg::ipv4(10, 0, int(i >> 8), int(i & 255));
                 return m.build();
               }});
  // One priority, weights all different: the weighted shuffle's worst case.
  v.push_back({"srv raw, one priority", ovra_type_srv_raw, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 fill_fixed(m, size, m.answer, [](int i) {
                   Bytes rd;
                   dnsmsg::put16(rd, 1);
                   dnsmsg::put16(rd, unsigned(i + 1));  // heaviest last: the longest searches
                   dnsmsg::put16(rd, 80);
                   rd.insert(rd.end(), {0xc0, 20});  // "bench.example" of the question
                   return dnsmsg::rr(ptr(12), TYPE_SRV, 300, rd);
                 });
                 return m.build();
               }});
  // Owners that are the longest name a walk allows, and not ours.
  v.push_back({"a, owners of 127 labels", ovra_type_a, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 Bytes longname;
                 for (int i = 0; i < 127; i++) longname.insert(longname.end(), {1, 'x'});
                 longname.push_back(0);
                 int at = int(ql) + 2 + 10;  // the first record's data
                 m.answer.push_back(dnsmsg::rr(ptr(12), dnsmsg::TYPE_CNAME, 300, longname));
                 fill_fixed(m, size, m.answer, [at](int) {
                   return dnsmsg::rr(ptr(at), dnsmsg::TYPE_A, 300, dnsmsg::ipv4(192, 0, 2, 1));
                 });
                 return m.build();
               }});
  // Every PTR target checked by a lookup of its own.
  v.push_back({"ptr checked, every target looked up", ovra_type_ptr, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 fill_fixed(m, size, m.answer, [](int i) {
                   return dnsmsg::rr(ptr(12), dnsmsg::TYPE_PTR, 300, cat({host_label(i), ptr(12 + 2)}));
                 });
                 return m.build();
               }});
  // Many empty strings: one allocation-free parse each.
  v.push_back({"txt, empty strings", ovra_type_txt, "", [](auto q, auto ql, auto size) {
                 dnsmsg::Message m = skeleton(q, ql);
                 Bytes rd(255, 0);
                 fill_fixed(m, size, m.answer, [&rd](int) { return dnsmsg::rr(ptr(12), dnsmsg::TYPE_TXT, 300, rd); });
                 return m.build();
               }});
  return v;
}

// Answers the first query with the case's reply, by UDP or by TCP; every
// later query (host lookups) gets nothing.
class BenchPeer : public fakenet::Peer {
 public:
  BenchPeer(const Builder &b, size_t size) : build_(b), size_(size) {}
  int udp_sent(fakenet::Socket &s, const sockaddr *to, const uint8_t *bytes, size_t n) override {
    if (!answered_) {
      answered_ = true;
      reply_size_ = 0;
      Bytes r = build_(bytes, n, size_);
      reply_size_ = r.size();
      fakenet::deliver(s, to, sizeof(sockaddr_in), r.data(), r.size());
      fd_ = s.fd;
    }
    return int(n);
  }
  int tcp_connect(fakenet::Socket &, const sockaddr *) override { return 0; }
  void tcp_written(fakenet::Socket &s) override {
    if (answered_ || s.to_server.size() < 2) return;
    size_t len = size_t(s.to_server[0]) << 8 | s.to_server[1];
    if (s.to_server.size() < len + 2) return;
    answered_ = true;
    Bytes r = build_(s.to_server.data() + 2, len, size_);
    reply_size_ = r.size();
    Bytes framed = {uint8_t(r.size() >> 8), uint8_t(r.size())};
    framed.insert(framed.end(), r.begin(), r.end());
    s.from_server.push_back({framed, 0});
    fd_ = s.fd;
  }
  int fd() const { return fd_; }
  size_t reply_size() const { return reply_size_; }

 private:
  const Builder &build_;
  size_t size_;
  bool answered_ = false;
  int fd_ = -1;
  size_t reply_size_ = 0;
};

double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

long thread_page_faults() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

struct Result {
  double ms;
  size_t bytes;
  int status;  // the answer's, or -1 while it waits for host lookups
  long sends;
  long faults;  // page faults during the timed call
};

// The reverse name the checked PTR case asks for; any other case a name.
const char *owner_for(ovra_rrtype type) {
  if (type == ovra_type_ptr) return "1.2.0.192.in-addr.arpa";
  if ((type & ovra_type_dnsmask) == TYPE_SRV) return "_s._tcp.bench.example";
  return "bench.example";
}

Result run_once(const Case &c, size_t size) {
  BenchPeer peer(c.build, size);
  fakenet::reset(&peer, {1700000000, 0});
  std::string config = "nameserver 127.0.0.1\n" + std::string(c.extra_config);
  ovra_state ads;
  if (ovra_init_text(&ads, ovra_iflag_no_autoprocess, nullptr, config.c_str())) {
    fprintf(stderr, "reply-cost: init failed\n");
    exit(1);
  }
  ovra_query qu;
  ovra_queryflags flags = size > 512 ? ovra_qflag_tcp : 0;
  if (ovra_submit(ads, owner_for(c.type), c.type, flags, nullptr, &qu)) {
    fprintf(stderr, "reply-cost: submit failed\n");
    exit(1);
  }
  // By TCP the query still has to be written: drive the library until the
  // peer has the reply waiting.
  for (int i = 0; i < 10 && peer.fd() < 0; i++) {
    struct pollfd fds[4];
    int nfds = 4, timeout = 0;
    ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
    Hpoll(fds, nfds, 0);
    ovra_afterpoll(ads, fds, nfds, nullptr);
  }
  struct timeval now = fakenet::now();
  long sends_before = fakenet::counts().sends;
  long faults_before = thread_page_faults();
  double t0 = thread_cpu_ms();
  ovra_processreadable(ads, peer.fd(), &now);
  double t1 = thread_cpu_ms();
  Result r{t1 - t0, peer.reply_size(), -1, fakenet::counts().sends - sends_before,
           thread_page_faults() - faults_before};
  ovra_answer *ans = nullptr;
  if (!ovra_check(ads, &qu, &ans, nullptr)) {
    r.status = ans->status;
    Hfree(ans);
  } else {
    ovra_cancel(qu);
  }
  ovra_shutdown(ads);
  return r;
}

constexpr size_t SIZES[] = {512, 16384, 65535};
constexpr int NSIZES = sizeof SIZES / sizeof SIZES[0];

// The best of runs for every chosen case at every size.
std::vector<Result> measure(const std::vector<Case> &chosen, int runs) {
  std::vector<Result> v;
  for (const Case &c : chosen)
    for (size_t size : SIZES) {
      Result best{1e30, 0, 0, 0, 0};
      for (int k = 0; k < runs; k++) {
        Result r = run_once(c, size);
        if (r.ms < best.ms) best = r;
      }
      v.push_back(best);
    }
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 5;
  const char *only = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--case") && i + 1 < argc) {
      only = argv[++i];
    } else {
      fprintf(stderr, "usage: ovra_reply_cost [--runs N] [--case SUBSTRING]\n");
      return 2;
    }
  }
  std::vector<Case> chosen;
  for (const Case &c : cases())
    if (!only || strstr(c.name, only)) chosen.push_back(c);
  std::vector<Result> plain = measure(chosen, runs);
  // From here on freed memory stays with the allocator: no trimming of the
  // heap, no block big enough to be mapped on its own (the largest threshold
  // mallopt takes).
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  std::vector<Result> kept = measure(chosen, runs);

  printf("cpu ms: the C library's allocator as it comes; faults: page faults in that call;\n"
         "kept ms: the same call once malloc keeps the memory it is given back\n\n");
  printf("%-42s %8s %10s %10s %7s %10s %7s %7s\n", "reply", "size", "bytes", "cpu ms", "faults", "kept ms", "status",
         "sends");
  double worst[NSIZES] = {}, worst_kept[NSIZES] = {};
  const char *worst_name[NSIZES], *worst_kept_name[NSIZES];
  std::fill_n(worst_name, NSIZES, "");
  std::fill_n(worst_kept_name, NSIZES, "");
  for (size_t i = 0; i < plain.size(); i++) {
    const Case &c = chosen[i / NSIZES];
    const int s = int(i % NSIZES);
    const Result &p = plain[i], &k = kept[i];
    printf("%-42s %8zu %10zu %10.3f %7ld %10.3f %7d %7ld\n", c.name, SIZES[s], p.bytes, p.ms, p.faults, k.ms, p.status,
           p.sends);
    if (p.ms > worst[s]) worst[s] = p.ms, worst_name[s] = c.name;
    if (k.ms > worst_kept[s]) worst_kept[s] = k.ms, worst_kept_name[s] = c.name;
  }
  printf("\n");
  for (int s = 0; s < NSIZES && !chosen.empty(); s++)
    printf("worst reply of %5zu bytes: %8.3f ms CPU (%s); malloc keeping its memory: %.3f ms (%s)\n", SIZES[s],
           worst[s], worst_name[s], worst_kept[s], worst_kept_name[s]);
  return 0;
}
