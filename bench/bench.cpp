// bench.cpp - throughput, CPU and heap of the library against c-ares, both
// resolving the same names from the same nameserver with a fixed number of
// queries outstanding, each driven by a poll loop.
//
//   ovra_bench [--server ADDR] [--queries N] [--outstanding C[,C...]] [--rounds R]
//              [--only ovra|c-ares] [--rcvbuf BYTES]
//
// Meant to run inside the test bed (bench/run), against NSD on 127.0.0.2.
// For every level of outstanding queries it runs each library R times,
// alternating, and reports the median run: queries per second, CPU time per
// query (user + system), and the peak of heap in use per outstanding query.
#include "internal.h"  // only to widen the library's UDP receive buffers (--rcvbuf)

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Names of the bed's ovra.test zone, with the type asked; all positive.
struct Name {
  const char *owner;
  bool v6;
};
const Name NAMES[] = {
    {"host1.ovra.test", false},  {"multi.ovra.test", false},  {"dual.ovra.test", false},
    {"mx1.ovra.test", false},    {"mx2.ovra.test", false},    {"srv1.ovra.test", false},
    {"srv2.ovra.test", false},   {"ns1.ovra.test", false},    {"short-ttl.ovra.test", false},
    {"mismatch.ovra.test", false}, {"host70.ovra.test", false}, {"x.ent.ovra.test", false},
    {"v6only.ovra.test", true},  {"dual.ovra.test", true},    {"mx2.ovra.test", true},
    {"srv2.ovra.test", true},    {"ns2.ovra.test", true},     {"mx3.ovra.test", true},
};
constexpr size_t NNAMES = sizeof NAMES / sizeof NAMES[0];

// New queries per turn of the loop while filling up to the level: a
// thousand sent in one go would have most of their replies dropped by the
// receiving socket's buffer (both libraries read one UDP socket) and the
// run would measure the 2 s resend instead of the libraries.
constexpr int FILL_BURST = 64;

struct Result {
  double seconds = 0, cpu_seconds = 0;
  long peak_heap_per_query = 0;
  long answered = 0, failed = 0, records = 0;
};

double cpu_now() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

// Heap in use, counted in the allocator itself (this program's malloc and
// friends stand in front of the C library's and keep the count).
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
static long heap_bytes = 0;
extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p) heap_bytes += (long)malloc_usable_size(p);
  return p;
}
extern "C" void *calloc(size_t n, size_t m) {
  void *p = __libc_calloc(n, m);
  if (p) heap_bytes += (long)malloc_usable_size(p);
  return p;
}
extern "C" void *realloc(void *old, size_t n) {
  long before = old ? (long)malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, n);
  if (p) heap_bytes += (long)malloc_usable_size(p) - before;
  else if (old && n == 0) heap_bytes -= before;
  return p;
}
extern "C" void free(void *p) {
  if (p) heap_bytes -= (long)malloc_usable_size(p);
  __libc_free(p);
}

namespace {

// The peak of heap in use above the baseline, divided by the queries that
// were outstanding at the time; sampled at every turn of the loop.
struct HeapWatch {
  long base = heap_bytes, peak = 0;
  void sample(long outstanding) {
    if (outstanding > 0) peak = std::max(peak, (heap_bytes - base) / outstanding);
  }
};

// ---------------------------------------------------------------------------
// ovra: submit, then the poll pair; answers collected with ovra_check.

int rcvbuf = 0;  // --rcvbuf: receive buffer of every UDP socket, both libraries

Result run_ovra(const char *server, long total, long outstanding) {
  Result res;
  ovra_state ads;
  std::string config = std::string("nameserver ") + server + "\n";
  if (int e = ovra_init_text(&ads, ovra_iflag_no_autoprocess, stderr, config.c_str())) {
    fprintf(stderr, "ovra_init_text: %s\n", strerror(e));
    exit(1);
  }
  for (int i = 0; rcvbuf && i < ads->nudpsockets; i++)
    setsockopt(ads->udpsockets[i].fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  HeapWatch heap;
  long submitted = 0, done = 0, in_flight = 0;
  auto submit = [&] {
    const Name &n = NAMES[(size_t)submitted % NNAMES];
    ovra_query qu;
    if (int e = ovra_submit(ads, n.owner, n.v6 ? ovra_type_aaaa : ovra_type_a, 0, nullptr, &qu)) {
      fprintf(stderr, "ovra_submit: %s\n", strerror(e));
      exit(1);
    }
    submitted++;
    in_flight++;
  };

  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_now();
  while (done < total) {
    for (int burst = 0; burst < FILL_BURST && submitted < total && in_flight < outstanding; burst++) submit();
    heap.sample(in_flight);
    struct pollfd fds[8];
    int nfds = 8, timeout = -1;
    ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
    if (poll(fds, (nfds_t)nfds, timeout) < 0 && errno != EINTR) {
      perror("poll");
      exit(1);
    }
    ovra_afterpoll(ads, fds, nfds, nullptr);
    for (;;) {
      ovra_query qu = nullptr;
      ovra_answer *ans;
      if (ovra_check(ads, &qu, &ans, nullptr)) break;
      if (ans->status == ovra_st_ok) {
        res.answered++;
        res.records += ans->nrrs;
      } else {
        res.failed++;
      }
      free(ans);
      done++;
      in_flight--;
      if (submitted < total) submit();
    }
  }
  res.cpu_seconds = cpu_now() - c0;
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.peak_heap_per_query = heap.peak;
  ovra_shutdown(ads);
  return res;
}

// ---------------------------------------------------------------------------
// c-ares: ares_query with the answer parsed as the library does, driven by
// poll over ares_getsock with ares_process_fd.

struct AresRun {
  Result *res;
  long submitted = 0, done = 0, in_flight = 0, total = 0;
  ares_channel channel;
  void submit();
};

// Parses the answer into records, as the library hands them over.
template <bool V6>
void ares_done(void *arg, int status, int, unsigned char *abuf, int alen) {
  auto *run = static_cast<AresRun *>(arg);
  run->done++;
  run->in_flight--;
  int n = 64, st = status;
  if (st == ARES_SUCCESS) {
    if (V6) {
      struct ares_addr6ttl a6[64];
      st = ares_parse_aaaa_reply(abuf, alen, nullptr, a6, &n);
    } else {
      struct ares_addrttl a[64];
      st = ares_parse_a_reply(abuf, alen, nullptr, a, &n);
    }
  }
  if (st == ARES_SUCCESS) {
    run->res->answered++;
    run->res->records += n;
  } else {
    run->res->failed++;
  }
  if (run->submitted < run->total) run->submit();
}

void AresRun::submit() {
  const Name &n = NAMES[(size_t)submitted % NNAMES];
  submitted++;
  in_flight++;
  ares_query(channel, n.owner, ns_c_in, n.v6 ? ns_t_aaaa : ns_t_a, n.v6 ? ares_done<true> : ares_done<false>, this);
}

Result run_ares(const char *server, long total, long outstanding) {
  Result res;
  AresRun run;
  run.res = &res;
  run.total = total;
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.tries = 15;
  opts.timeout = 2000;
  opts.socket_receive_buffer_size = rcvbuf;
  if (ares_init_options(&run.channel, &opts,
                        ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS |
                            (rcvbuf ? ARES_OPT_SOCK_RCVBUF : 0)) != ARES_SUCCESS ||
      ares_set_servers_csv(run.channel, server) != ARES_SUCCESS) {
    fprintf(stderr, "c-ares set-up failed\n");
    exit(1);
  }
  HeapWatch heap;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_now();
  while (run.done < total) {
    for (int burst = 0; burst < FILL_BURST && run.submitted < total && run.in_flight < outstanding; burst++)
      run.submit();
    heap.sample(run.in_flight);
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(run.channel, socks, ARES_GETSOCK_MAXNUM);
    struct pollfd fds[ARES_GETSOCK_MAXNUM];
    int nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = (short)((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (ev) fds[nfds++] = {socks[i], ev, 0};
    }
    timeval tvbuf, *tv = ares_timeout(run.channel, nullptr, &tvbuf);
    int timeout = tv ? (int)(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000) : -1;
    int n = poll(fds, (nfds_t)nfds, timeout);
    if (n < 0 && errno != EINTR) {
      perror("poll");
      exit(1);
    }
    if (n <= 0) {
      ares_process_fd(run.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (int i = 0; i < nfds; i++) {
      if (!fds[i].revents) continue;
      ares_process_fd(run.channel, fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                      fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  res.cpu_seconds = cpu_now() - c0;
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.peak_heap_per_query = heap.peak;
  ares_destroy(run.channel);
  return res;
}

// ---------------------------------------------------------------------------

// Each figure is the median of its own: the machine is shared, and a run
// that was disturbed in one respect need not be in another.
Result median(std::vector<Result> runs) {
  auto mid = [&](auto key) {
    std::sort(runs.begin(), runs.end(), [&](const Result &a, const Result &b) { return key(a) < key(b); });
    return runs[runs.size() / 2];
  };
  Result m = mid([](const Result &r) { return r.seconds; });
  m.cpu_seconds = mid([](const Result &r) { return r.cpu_seconds; }).cpu_seconds;
  m.peak_heap_per_query = mid([](const Result &r) { return r.peak_heap_per_query; }).peak_heap_per_query;
  return m;
}

void report(const char *who, long outstanding, long total, const Result &r) {
  printf("%-7s %11ld %9.0f %12.2f %14ld %9ld %7ld %8.3f\n", who, outstanding, (double)total / r.seconds,
         r.cpu_seconds * 1e6 / (double)total, r.peak_heap_per_query, r.answered, r.failed, r.seconds);
}

}  // namespace

int main(int argc, char **argv) {
  const char *server = "127.0.0.2";
  long total = 20000;
  int rounds = 3;
  std::vector<long> levels = {1, 100, 1000};
  std::string only;  // one library alone (for profiling)
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--server" && v) server = argv[++i];
    else if (a == "--queries" && v) total = atol(argv[++i]);
    else if (a == "--rounds" && v) rounds = atoi(argv[++i]);
    else if (a == "--only" && v) only = argv[++i];
    else if (a == "--rcvbuf" && v) rcvbuf = atoi(argv[++i]);
    else if (a == "--outstanding" && v) {
      levels.clear();
      for (char *p = argv[++i]; *p;) {
        levels.push_back(strtol(p, &p, 10));
        if (*p == ',') p++;
        else if (*p) break;
      }
    } else {
      fprintf(stderr, "usage: %s [--server ADDR] [--queries N] [--outstanding C[,C...]] [--rounds R] [--only ovra|c-ares] [--rcvbuf BYTES]\n", argv[0]);
      return 2;
    }
  }
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return 1;

  printf("%ld queries per run, median of %d runs, nameserver %s, c-ares %s, UDP receive buffer %s\n\n", total,
         rounds, server, ares_version(nullptr), rcvbuf ? (std::to_string(rcvbuf) + " bytes").c_str() : "default");
  printf("%-7s %11s %9s %12s %14s %9s %7s %8s\n", "library", "outstanding", "qps", "cpu_us/query",
         "heap_B/query", "answered", "failed", "seconds");
  std::vector<std::string> ratios;
  for (long c : levels) {
    std::vector<Result> ovra_runs, ares_runs;
    for (int r = 0; r < rounds; r++) {
      if (only != "c-ares") ovra_runs.push_back(run_ovra(server, total, c));
      if (only != "ovra") ares_runs.push_back(run_ares(server, total, c));
    }
    if (!only.empty()) {
      report(only.c_str(), c, total, median(only == "ovra" ? ovra_runs : ares_runs));
      continue;
    }
    Result o = median(ovra_runs), a = median(ares_runs);
    report("ovra", c, total, o);
    report("c-ares", c, total, a);
    char line[200];
    snprintf(line, sizeof line, "%6ld outstanding: qps %.2f, cpu/query %.2f, heap/query %.2f", c,
             a.seconds / o.seconds, o.cpu_seconds / a.cpu_seconds,
             a.peak_heap_per_query ? (double)o.peak_heap_per_query / (double)a.peak_heap_per_query : 0.0);
    ratios.push_back(line);
  }
  printf("\nratios ovra / c-ares (qps above 1 and cpu below 1 favour ovra):\n");
  for (const std::string &l : ratios) printf("%s\n", l.c_str());
  ares_library_cleanup();
  return 0;
}
