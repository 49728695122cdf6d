// bench.cpp - throughput, CPU, heap and resends of the library against
// c-ares, both resolving the same names from the same nameserver with a
// fixed number of queries outstanding.
//
//   ovra_bench [--server ADDR] [--queries N] [--outstanding C[,C...]] [--rounds R]
//              [--only ovra-poll|ovra-wait|c-ares] [--rcvbuf BYTES] [--run-limit SECONDS]
//              [--callgrind]
//   ovra_bench --submit-cost N [--callgrind]
//
// Meant to run inside the test bed (bench/run), against NSD on 127.0.0.2.
// Three drivers, each submitting up to its level of outstanding queries from
// its own loop, never from inside a callback, and taking every answer that
// is in before it submits more or blocks:
//
//   ovra-poll  ovra with ovra_iflag_no_autoprocess, driven by the poll pair
//              (ovra_beforepoll, poll, ovra_afterpoll), answers taken with
//              ovra_check;
//   ovra-wait  ovra as most programs use it: default init flags (automatic
//              processing in every submit and check), the answers that are
//              in taken with ovra_check, and ovra_wait for the next one once
//              there are none;
//   c-ares     ares_query with ARES_FLAG_STAYOPEN (its socket kept open while
//              no query is outstanding), driven by poll over ares_getsock
//              with ares_process_fd; the answer parsed as ovra hands it over.
//
// For every level the drivers run R times each, alternating, and each
// figure is reported as the median with the range over the runs: queries
// per second, CPU time per query (user + system), peak heap in use per
// outstanding query, the mean number of queries still awaiting their reply
// each time the driver goes to wait for the network (from first reaching
// the level to the last submission; "-" when it never had to: ovra-wait's
// automatic processing reads answers while it submits, and at high levels
// always finds some in), and the UDP sends beyond one per query (resends,
// which mean a lost datagram and a 2 s wait).  A run
// still going after the run limit (default 30 s: c-ares doubles its wait
// after every lost datagram) is cut there; its figures count the queries
// answered by then.
//
// --callgrind runs one driver once and marks the part to count: callgrind
// (started with --instr-atstart=no) counts from the moment the level is
// first reached to the end, and the program prints "window_queries=N" for
// the per-query figure.  --submit-cost N counts the submission of the Nth
// query outstanding, with default flags, against a nameserver address that
// swallows every query (so nothing but the submission is ever due).
#include "internal.h"  // to widen the library's UDP receive buffers (--rcvbuf), to count answers not taken

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else  // without valgrind's headers --callgrind marks nothing
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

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

// New queries per turn of the loop while first filling up to the level: a
// thousand sent in one go would have most of their replies dropped by the
// receiving socket's buffer whichever library reads it, and the run would
// measure the 2 s resend instead of the libraries.  Once the level is
// reached, every answer taken is replaced at once.
constexpr int FILL_BURST = 64;

// A run has at least this many queries per level: the fill and the drain at
// the end take about a level's worth each, and between them the level is
// held.
constexpr long MIN_QUERIES_PER_LEVEL = 3;

struct Result {
  double seconds = 0, cpu_seconds = 0;
  double on_wire = -1;  // none: the driver never waited while holding the level
  long peak_heap_per_query = 0;
  long done = 0, answered = 0, failed = 0, records = 0, resends = 0;
  bool cut = false;  // stopped at the run limit
};

double cpu_now() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

bool callgrind = false;  // --callgrind: mark the counted part of one run
int rcvbuf = 0;          // --rcvbuf: receive buffer of every UDP socket, both libraries
double run_limit = 30;   // --run-limit: seconds after which a run is cut

}  // namespace

// Heap in use, counted in the allocator itself (this program's malloc and
// friends stand in front of the C library's and keep the count).
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
// Under --callgrind the count is off, so that it adds nothing to the
// instructions counted for either library.
static long heap_bytes = 0;
static bool count_heap = true;
extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p && count_heap) heap_bytes += (long)malloc_usable_size(p);
  return p;
}
extern "C" void *calloc(size_t n, size_t m) {
  void *p = __libc_calloc(n, m);
  if (p && count_heap) heap_bytes += (long)malloc_usable_size(p);
  return p;
}
extern "C" void *realloc(void *old, size_t n) {
  if (!count_heap) return __libc_realloc(old, n);
  long before = old ? (long)malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, n);
  if (p) heap_bytes += (long)malloc_usable_size(p) - before;
  else if (old && n == 0) heap_bytes -= before;
  return p;
}
extern "C" void free(void *p) {
  if (p && count_heap) heap_bytes -= (long)malloc_usable_size(p);
  __libc_free(p);
}

// UDP sends, counted the same way: ovra sends with sendto, c-ares with send
// on a connected socket (and writes TCP with writev, not counted).
static long udp_sends = 0;
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                          socklen_t tolen) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *,
                                                  socklen_t)>(dlsym(RTLD_NEXT, "sendto"));
  udp_sends++;
  return real(fd, buf, len, flags, to, tolen);
}
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, int)>(dlsym(RTLD_NEXT, "send"));
  udp_sends++;
  return real(fd, buf, len, flags);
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

// What every driver shares: the count of queries, the level, the clock, and
// the part callgrind counts.
struct Run {
  Result res;
  long total, level;
  long submitted = 0, done = 0;
  long sends_before = udp_sends;
  bool counting = false;
  long counted_from = 0;
  bool held = false;  // the level has been reached at a turn
  long wire_sum = 0, wire_samples = 0;
  HeapWatch heap;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double c0 = cpu_now();

  Run(long total_, long level_) : total(total_), level(level_) {}
  long in_flight() const { return submitted - done; }
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  bool going() const { return done < total && elapsed() < run_limit; }
  // A poll timeout that does not outlast the run limit.
  int poll_timeout(int timeout) const {
    int left = (int)((run_limit - elapsed()) * 1000) + 1;
    return timeout < 0 || timeout > left ? std::max(left, 0) : timeout;
  }
  // How many to submit now: up to the level, in bursts until it is first reached.
  long wanted() const {
    long n = std::min(level - in_flight(), total - submitted);
    return counting || submitted >= level ? n : std::min(n, (long)FILL_BURST);
  }
  void answered(bool ok, int nrrs) {
    done++;
    if (ok) {
      res.answered++;
      res.records += nrrs;
    } else {
      res.failed++;
    }
  }
  // Called when the driver has submitted up to its level.
  void turn() {
    heap.sample(in_flight());
    held = held || in_flight() >= level;
    if (callgrind && !counting && submitted >= std::min(level, total)) {
      counting = true;
      counted_from = done;
      CALLGRIND_START_INSTRUMENTATION;
    }
  }
  // Called when the driver goes to wait for the network, with the answers
  // that are in but not yet taken (they await no reply).
  void blocks(long untaken) {
    if (held && submitted < total) {
      wire_sum += in_flight() - untaken;
      wire_samples++;
    }
  }
  Result finish() {
    if (callgrind) {
      CALLGRIND_STOP_INSTRUMENTATION;
      printf("window_queries=%ld\n", done - counted_from);
    }
    res.cpu_seconds = cpu_now() - c0;
    res.seconds = elapsed();
    res.peak_heap_per_query = heap.peak;
    res.on_wire = wire_samples ? (double)wire_sum / (double)wire_samples : -1;
    res.resends = std::max(0L, udp_sends - sends_before - submitted);
    res.done = done;
    res.cut = done < total;
    return res;
  }
};

// ---------------------------------------------------------------------------
// ovra

ovra_state ovra_start(const char *server, ovra_initflags flags) {
  ovra_state ads;
  std::string config = std::string("nameserver ") + server + "\n";
  if (int e = ovra_init_text(&ads, flags, stderr, config.c_str())) {
    fprintf(stderr, "ovra_init_text: %s\n", strerror(e));
    exit(1);
  }
  for (int i = 0; rcvbuf && i < ads->nudpsockets; i++)
    setsockopt(ads->udpsockets[i].fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  return ads;
}

void ovra_submit_next(ovra_state ads, Run &run) {
  const Name &n = NAMES[(size_t)run.submitted % NNAMES];
  ovra_query qu;
  if (int e = ovra_submit(ads, n.owner, n.v6 ? ovra_type_aaaa : ovra_type_a, 0, nullptr, &qu)) {
    fprintf(stderr, "ovra_submit: %s\n", strerror(e));
    exit(1);
  }
  run.submitted++;
}

void ovra_take(Run &run, ovra_answer *ans) {
  run.answered(ans->status == ovra_st_ok, ans->nrrs);
  free(ans);
}

// Takes every answer that is in; false when there was none.
bool ovra_take_all(ovra_state ads, Run &run) {
  bool took = false;
  for (;;) {
    ovra_query qu = nullptr;
    ovra_answer *ans;
    if (ovra_check(ads, &qu, &ans, nullptr)) return took;
    ovra_take(run, ans);
    took = true;
  }
}

// Answers that are in but not taken yet (none, when the driver is right).
// Not counted under --callgrind, which counts the libraries alone.
long ovra_untaken(ovra_state ads) {
  long n = 0;
  if (callgrind) return n;
  for (ovra_query qu = ads->output.head; qu; qu = qu->next) n++;
  return n;
}

Result run_ovra_poll(const char *server, long total, long level) {
  ovra_state ads = ovra_start(server, ovra_iflag_no_autoprocess);
  Run run(total, level);
  while (run.going()) {
    for (long n = run.wanted(); n > 0; n--) ovra_submit_next(ads, run);
    run.turn();
    run.blocks(ovra_untaken(ads));
    struct pollfd fds[MAX_POLLFDS];
    int nfds = MAX_POLLFDS, timeout = -1;
    ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr);
    if (poll(fds, (nfds_t)nfds, run.poll_timeout(timeout)) < 0 && errno != EINTR) {
      perror("poll");
      exit(1);
    }
    ovra_afterpoll(ads, fds, nfds, nullptr);
    ovra_take_all(ads, run);
  }
  Result r = run.finish();
  ovra_shutdown(ads);
  return r;
}

Result run_ovra_wait(const char *server, long total, long level) {
  ovra_state ads = ovra_start(server, 0);
  Run run(total, level);
  while (run.going()) {
    for (long n = run.wanted(); n > 0; n--) ovra_submit_next(ads, run);
    run.turn();
    // The submissions' automatic processing may have finished some: their
    // places go to new queries before any wait.
    if (ovra_take_all(ads, run)) continue;
    run.blocks(ovra_untaken(ads));
    ovra_query qu = nullptr;
    ovra_answer *ans;
    if (int e = ovra_wait(ads, &qu, &ans, nullptr)) {
      fprintf(stderr, "ovra_wait: %s\n", strerror(e));
      exit(1);
    }
    ovra_take(run, ans);
  }
  Result r = run.finish();
  ovra_shutdown(ads);
  return r;
}

// The cost of submitting the Nth outstanding query with automatic
// processing: the nameserver is a socket of ours that never reads, so no
// reply and (within 2 s) no resend is ever due.
int submit_cost(long nth) {
  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
  if (sink < 0 || bind(sink, (struct sockaddr *)&sa, sizeof sa)) {
    perror("binding 127.0.0.9:53");
    return 1;
  }
  ovra_state ads = ovra_start("127.0.0.9", 0);
  Run run(nth, nth);
  constexpr long WINDOW = 10;  // the Nth and the nine before it
  for (long i = 1; i <= nth; i++) {
    if (callgrind && i == nth - WINDOW + 1) CALLGRIND_START_INSTRUMENTATION;
    ovra_submit_next(ads, run);
  }
  if (callgrind) {
    CALLGRIND_STOP_INSTRUMENTATION;
    printf("window_queries=%ld\n", std::min(WINDOW, nth));
  }
  ovra_shutdown(ads);
  close(sink);
  return 0;
}

// ---------------------------------------------------------------------------
// c-ares

struct AresRun : Run {
  ares_channel channel;
  using Run::Run;
};

// Parses the answer into records, as the library hands them over.
template <bool V6>
void ares_done(void *arg, int status, int, unsigned char *abuf, int alen) {
  auto *run = static_cast<AresRun *>(arg);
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
  run->answered(st == ARES_SUCCESS, n);
}

void ares_submit_next(AresRun &run) {
  const Name &n = NAMES[(size_t)run.submitted % NNAMES];
  run.submitted++;
  ares_query(run.channel, n.owner, ns_c_in, n.v6 ? ns_t_aaaa : ns_t_a, n.v6 ? ares_done<true> : ares_done<false>,
             &run);
}

Result run_ares(const char *server, long total, long level) {
  AresRun run(total, level);
  ares_options opts{};
  // Without STAYOPEN c-ares closes its socket whenever no query is
  // outstanding and opens a new one for the next.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_STAYOPEN;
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
  // Set-up counted nothing of the run's heap.
  run.heap = HeapWatch();
  while (run.going()) {
    for (long n = run.wanted(); n > 0; n--) ares_submit_next(run);
    run.turn();
    run.blocks(0);  // c-ares hands every answer over as it reads it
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
    int n = poll(fds, (nfds_t)nfds, run.poll_timeout(timeout));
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
  Result r = run.finish();
  ares_destroy(run.channel);
  return r;
}

// ---------------------------------------------------------------------------

struct Driver {
  const char *name;
  Result (*run)(const char *server, long total, long level);
};
const Driver DRIVERS[] = {{"ovra-poll", run_ovra_poll}, {"ovra-wait", run_ovra_wait}, {"c-ares", run_ares}};

// Median and range of one figure over the runs.
struct Spread {
  double median, low, high;
};
template <class Key> Spread spread(const std::vector<Result> &runs, Key key) {
  std::vector<double> v;
  for (const Result &r : runs) v.push_back(key(r));
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct Summary {
  Spread qps, cpu_us, heap, on_wire;
  long runs_with_resends = 0, resends = 0, failed = 0, cut = 0;
};

Summary summarise(const std::vector<Result> &runs) {
  Summary s;
  s.qps = spread(runs, [](const Result &r) { return (double)r.done / r.seconds; });
  s.cpu_us = spread(runs, [](const Result &r) { return r.cpu_seconds * 1e6 / (double)std::max(r.done, 1L); });
  s.heap = spread(runs, [](const Result &r) { return (double)r.peak_heap_per_query; });
  s.on_wire = spread(runs, [](const Result &r) { return r.on_wire; });
  for (const Result &r : runs) {
    s.runs_with_resends += r.resends > 0;
    s.resends += r.resends;
    s.failed += r.failed;
    s.cut += r.cut;
  }
  return s;
}

void report(const char *who, long level, const Summary &s, size_t rounds) {
  char qps[48];
  snprintf(qps, sizeof qps, "%.0f [%.0f-%.0f]", s.qps.median, s.qps.low, s.qps.high);
  char cpu[48];
  snprintf(cpu, sizeof cpu, "%.2f [%.2f-%.2f]", s.cpu_us.median, s.cpu_us.low, s.cpu_us.high);
  char wire[16] = "-";
  if (s.on_wire.median >= 0) snprintf(wire, sizeof wire, "%.0f", s.on_wire.median);
  printf("%-9s %11ld %8s  %-24s %-22s %8.0f  %5ld/%-3zu %8ld %7ld %4ld\n", who, level, wire, qps, cpu,
         s.heap.median, s.runs_with_resends, rounds, s.resends, s.failed, s.cut);
}

}  // namespace

int main(int argc, char **argv) {
  const char *server = "127.0.0.2";
  long total = 20000, submit_nth = 0;
  int rounds = 11;
  std::vector<long> levels = {1, 100, 1000, 10000};
  std::string only;  // one driver alone (for profiling)
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--server" && v) server = argv[++i];
    else if (a == "--queries" && v) total = atol(argv[++i]);
    else if (a == "--rounds" && v) rounds = atoi(argv[++i]);
    else if (a == "--only" && v) only = argv[++i];
    else if (a == "--rcvbuf" && v) rcvbuf = atoi(argv[++i]);
    else if (a == "--submit-cost" && v) submit_nth = atol(argv[++i]);
    else if (a == "--run-limit" && v) run_limit = atof(argv[++i]);
    else if (a == "--callgrind") callgrind = true, count_heap = false;
    else if (a == "--outstanding" && v) {
      levels.clear();
      for (char *p = argv[++i]; *p;) {
        levels.push_back(strtol(p, &p, 10));
        if (*p == ',') p++;
        else if (*p) break;
      }
    } else {
      fprintf(stderr,
              "usage: %s [--server ADDR] [--queries N] [--outstanding C[,C...]] [--rounds R]\n"
              "          [--only ovra-poll|ovra-wait|c-ares] [--rcvbuf BYTES] [--run-limit SECONDS] [--callgrind]\n"
              "       %s --submit-cost N [--callgrind]\n",
              argv[0], argv[0]);
      return 2;
    }
  }
  if (submit_nth > 0) return submit_cost(submit_nth);
  std::vector<const Driver *> drivers;
  for (const Driver &d : DRIVERS)
    if (only.empty() || only == d.name) drivers.push_back(&d);
  if (drivers.empty()) {
    fprintf(stderr, "%s: no driver named %s\n", argv[0], only.c_str());
    return 2;
  }
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return 1;

  if (callgrind) {
    // One run of one driver at one level: the counting is callgrind's.
    for (long c : levels)
      for (const Driver *d : drivers) d->run(server, std::max(total, MIN_QUERIES_PER_LEVEL * c), c);
    ares_library_cleanup();
    return 0;
  }

  printf("%ld queries per run (at least %ld times the level), %d runs per driver alternating, nameserver %s,\n"
         "c-ares %s, UDP receive buffer %s, runs cut after %.0f s; median [lowest-highest];\n"
         "on_wire: mean queries awaiting their reply whenever the driver waits for the network at its level\n\n",
         total, MIN_QUERIES_PER_LEVEL, rounds, server, ares_version(nullptr),
         rcvbuf ? (std::to_string(rcvbuf) + " bytes").c_str() : "default", run_limit);
  printf("%-9s %11s %8s  %-24s %-22s %8s  %9s %8s %7s %4s\n", "driver", "outstanding", "on_wire", "qps",
         "cpu_us/query", "heap_B/q", "resent_in", "resends", "failed", "cut");
  std::vector<std::string> ratios;
  for (long c : levels) {
    const long n = std::max(total, MIN_QUERIES_PER_LEVEL * c);
    std::vector<std::vector<Result>> runs(drivers.size());
    for (int r = 0; r < rounds; r++)
      for (size_t d = 0; d < drivers.size(); d++) runs[d].push_back(drivers[d]->run(server, n, c));
    std::vector<Summary> sums;
    for (size_t d = 0; d < drivers.size(); d++) {
      sums.push_back(summarise(runs[d]));
      report(drivers[d]->name, c, sums.back(), (size_t)rounds);
    }
    fflush(stdout);
    if (drivers.size() != 3) continue;
    const Summary &a = sums[2];
    for (size_t d = 0; d < 2; d++) {
      const Summary &o = sums[d];
      char line[240];
      snprintf(line, sizeof line,
               "%-9s %6ld outstanding: qps %.2f, cpu/query %.2f, heap/query %.2f, runs with resends %ld vs %ld",
               drivers[d]->name, c, o.qps.median / a.qps.median, o.cpu_us.median / a.cpu_us.median,
               a.heap.median > 0 ? o.heap.median / a.heap.median : 0.0, o.runs_with_resends, a.runs_with_resends);
      ratios.push_back(line);
    }
  }
  if (!ratios.empty()) {
    printf("\nratios ovra / c-ares (qps above 1 and cpu, heap below 1 favour ovra):\n");
    for (const std::string &l : ratios) printf("%s\n", l.c_str());
  }
  ares_library_cleanup();
  return 0;
}
