// test_library.cpp - the library end to end against real nameservers in the
// test bed: every way of driving it, the TCP path, retransmission and
// rotation, broken connections, impostor replies and interrupted waits.
//
// Runs inside tests/bed/bed (NSD on 127.0.0.2, Unbound on 127.0.0.3); the
// misbehaving nameservers are ovra_responder processes started here on
// 127.0.0.5 and up.  The library's clock is driven through the `now`
// arguments where a test would otherwise wait for its deadlines.
#include "../bed/responder.h"
#include "ovra.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// A resolver with its log captured.

struct Resolver {
  ovra_state ads = nullptr;
  std::string log;
  static void capture(ovra_state, void *data, const char *fmt, va_list al) {
    char piece[1024];
    vsnprintf(piece, sizeof piece, fmt, al);
    *static_cast<std::string *>(data) += piece;
  }
  Resolver(int flags, const std::string &config) {
    EXPECT_EQ(0, ovra_init_callback(&ads, flags, config.c_str(), capture, &log)) << config;
  }
  ~Resolver() {
    if (ads) ovra_shutdown(ads);
  }
  operator ovra_state() const { return ads; }
  size_t count(const std::string &s) const {
    size_t n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) n++;
    return n;
  }
};

// What a test wants to know of an answer, taken out of the block.
struct Answer {
  ovra_status status = -1;
  std::vector<std::string> rrs;  // text forms
  void *context = nullptr;
};

Answer unpack(ovra_answer *a, void *context) {
  Answer out;
  out.status = a->status;
  out.context = context;
  for (int i = 0; i < a->nrrs; i++) {
    char *text = nullptr;
    ovra_status st = ovra_rr_info(a->type, nullptr, nullptr, nullptr, a->rrs.bytes + (size_t)i * (size_t)a->rrsz, &text);
    // Appended to, never "x" + a temporary string: g++ 12 at -O3 warns falsely of that.
    out.rrs.push_back(st ? std::string("<") + ovra_status_abbrev(st) + ">" : text);
    free(text);
  }
  free(a);
  return out;
}

timeval now_tv() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

timeval plus_ms(timeval t, long ms) {
  long long us = t.tv_sec * 1000000LL + t.tv_usec + ms * 1000LL;
  return timeval{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
}

// ---------------------------------------------------------------------------
// The five ways of driving the library, each run until nothing is left.
// Collected answers are keyed by the context pointer given at submission.

enum class Driver { select_pair, check, wait, poll_pair, wait_poll };

const char *name_of(Driver d) {
  switch (d) {
    case Driver::select_pair: return "select pair";
    case Driver::check: return "check with auto-processing";
    case Driver::wait: return "wait";
    case Driver::poll_pair: return "poll pair";
    case Driver::wait_poll: return "wait_poll";
  }
  return "?";
}

// Init flags a driver needs: the loops of the caller's own leave the
// processing to the select or poll pair.
int flags_for(Driver d) {
  return d == Driver::select_pair || d == Driver::poll_pair ? ovra_iflag_no_autoprocess : 0;
}

// Takes every finished query (the caller's own loops have set
// no_autoprocess, so ovra_check only hands over); returns the last result,
// EAGAIN or ESRCH.
int take_ready(ovra_state ads, std::map<void *, Answer> &out) {
  for (;;) {
    ovra_query qu = nullptr;
    ovra_answer *ans = nullptr;
    void *ctx = nullptr;
    int res = ovra_check(ads, &qu, &ans, &ctx);
    if (res != 0) return res;
    out[ctx] = unpack(ans, ctx);
  }
}

std::map<void *, Answer> run(ovra_state ads, Driver d) {
  std::map<void *, Answer> out;
  for (int round = 0; round < 100000; round++) {
    ovra_query qu = nullptr;
    ovra_answer *ans = nullptr;
    void *ctx = nullptr;
    switch (d) {
      case Driver::select_pair: {
        if (take_ready(ads, out) == ESRCH) return out;
        int maxfd = 0;
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        timeval *tv = nullptr, buf;
        ovra_beforeselect(ads, &maxfd, &r, &w, &e, &tv, &buf, nullptr);
        int n = select(maxfd, &r, &w, &e, tv);
        EXPECT_GE(n, 0) << strerror(errno);
        ovra_afterselect(ads, maxfd, &r, &w, &e, nullptr);
        break;
      }
      case Driver::check: {
        int res = ovra_check(ads, &qu, &ans, &ctx);
        if (res == ESRCH) return out;
        if (res == 0) {
          out[ctx] = unpack(ans, ctx);
        } else {
          EXPECT_EQ(res, EAGAIN);
          poll(nullptr, 0, 1);  // a caller that has other work does it here
        }
        break;
      }
      case Driver::wait: {
        int res = ovra_wait(ads, &qu, &ans, &ctx);
        if (res == ESRCH) return out;
        EXPECT_EQ(res, 0);
        if (res == 0) out[ctx] = unpack(ans, ctx);
        break;
      }
      case Driver::poll_pair: {
        if (take_ready(ads, out) == ESRCH) return out;
        struct pollfd fds[8];
        int nfds = 8, timeout = -1;
        EXPECT_EQ(0, ovra_beforepoll(ads, fds, &nfds, &timeout, nullptr));
        int n = poll(fds, (nfds_t)nfds, timeout);
        EXPECT_GE(n, 0) << strerror(errno);
        ovra_afterpoll(ads, fds, nfds, nullptr);
        break;
      }
      case Driver::wait_poll: {
        int res = ovra_wait_poll(ads, &qu, &ans, &ctx);
        if (res == ESRCH) return out;
        EXPECT_EQ(res, 0);
        if (res == 0) out[ctx] = unpack(ans, ctx);
        break;
      }
    }
  }
  ADD_FAILURE() << "the loop did not end";
  return out;
}

std::string text_of(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// ---------------------------------------------------------------------------
// Forward queries of the plain types, through every driver.

struct Wanted {
  const char *owner;
  ovra_rrtype type;
  ovra_status status;
  std::vector<std::string> rrs;  // empty: only the count below is checked
  int nrrs;
};

const std::vector<Wanted> &plain_queries() {
  static const std::vector<Wanted> wanted = {
      {"host1.ovra.test", ovra_type_a, ovra_st_ok, {"192.0.2.1"}, 1},
      {"multi.ovra.test", ovra_type_a, ovra_st_ok, {"192.0.2.10", "192.0.2.11", "192.0.2.12"}, 3},
      {"v6only.ovra.test", ovra_type_aaaa, ovra_st_ok, {"2001:db8::1", "2001:db8::2"}, 2},
      {"alias.ovra.test", ovra_type_cname, ovra_st_ok, {"host1.ovra.test"}, 1},
      {"ovra.test", ovra_type_ns_raw, ovra_st_ok, {}, 2},
      {"ovra.test", ovra_type_soa_raw, ovra_st_ok, {}, 1},
      {"1.2.0.192.in-addr.arpa", ovra_type_ptr_raw, ovra_st_ok, {"host1.ovra.test"}, 1},
      {"mail.ovra.test", ovra_type_mx_raw, ovra_st_ok, {}, 4},
      {"txt.ovra.test", ovra_type_txt, ovra_st_ok, {}, 2},
      {"hinfo.ovra.test", ovra_type_hinfo, ovra_st_ok, {}, 1},
      {"rp.ovra.test", ovra_type_rp_raw, ovra_st_ok, {}, 1},
      {"_ldap._tcp.ovra.test", ovra_type_srv_raw, ovra_st_ok, {}, 3},
      {"nonexistent.ovra.test", ovra_type_a, ovra_st_nxdomain, {}, 0},
      {"host1.ovra.test", ovra_type_aaaa, ovra_st_nodata, {}, 0},
      // Truncated by UDP, so the whole RRset comes by TCP.
      {"big.ovra.test", ovra_type_a, ovra_st_ok, {}, 60},
  };
  return wanted;
}

void expect_answers(const std::vector<Wanted> &wanted, const std::map<void *, Answer> &got,
                    const std::string &how) {
  ASSERT_EQ(got.size(), wanted.size()) << how;
  for (size_t i = 0; i < wanted.size(); i++) {
    const Wanted &w = wanted[i];
    auto it = got.find((void *)&w);
    ASSERT_NE(it, got.end()) << how << ": " << w.owner;
    const Answer &a = it->second;
    EXPECT_EQ(a.status, w.status) << how << ": " << w.owner << " type " << w.type << " got "
                                  << ovra_status_abbrev(a.status);
    EXPECT_EQ((int)a.rrs.size(), w.nrrs) << how << ": " << w.owner << ": " << text_of(a.rrs);
    if (!w.rrs.empty()) {
      EXPECT_EQ(a.rrs, w.rrs) << how << ": " << w.owner;
    }
  }
}

class Drivers : public ::testing::TestWithParam<std::tuple<Driver, const char *>> {};

TEST_P(Drivers, PlainTypesAnswered) {
  auto [driver, server] = GetParam();
  std::string how = std::string(name_of(driver)) + " via " + server;
  Resolver r(flags_for(driver), std::string("nameserver ") + server + "\n");
  for (const Wanted &w : plain_queries()) {
    ovra_query qu;
    ASSERT_EQ(0, ovra_submit(r, w.owner, w.type, 0, (void *)&w, &qu)) << w.owner;
  }
  expect_answers(plain_queries(), run(r, driver), how);
  EXPECT_EQ(r.log, "") << how;
}

TEST_P(Drivers, BigRRsetArrivesWholeByTcpInOrder) {
  auto [driver, server] = GetParam();
  Resolver r(flags_for(driver), std::string("nameserver ") + server + "\n");
  int ctx;
  ovra_query qu;
  ASSERT_EQ(0, ovra_submit(r, "big.ovra.test", ovra_type_a, 0, &ctx, &qu));
  auto got = run(r, driver);
  ASSERT_EQ(got.size(), 1u);
  const Answer &a = got[&ctx];
  ASSERT_EQ(a.status, ovra_st_ok);
  ASSERT_EQ(a.rrs.size(), 60u);
  for (int i = 0; i < 60; i++) EXPECT_EQ(a.rrs[(size_t)i], "198.51.100." + std::to_string(i + 1));
}

INSTANTIATE_TEST_SUITE_P(
    AllDrivers, Drivers,
    ::testing::Combine(::testing::Values(Driver::select_pair, Driver::check, Driver::wait,
                                         Driver::poll_pair, Driver::wait_poll),
                       ::testing::Values("127.0.0.2", "127.0.0.3")),
    [](const auto &info) {
      std::string s = name_of(std::get<0>(info.param));
      s += std::string(std::get<1>(info.param)) == "127.0.0.2" ? " nsd" : " unbound";
      for (char &c : s)
        if (!isalnum((unsigned char)c)) c = '_';
      return s;
    });

// ---------------------------------------------------------------------------
// The TCP stream as a nameserver may cut it.

TEST(TcpStream, SplitAndJoinedMessagesAreReassembled) {
  // The responder schedules each piece of a split reply on its own, so the
  // second reply is held back until the first is whole: a real stream
  // never interleaves two messages.
  struct Case {
    const char *what;
    const char *first;   // actions for the first of two queries
    const char *second;  // and for the second
  } cases[] = {
      {"length prefix split", "split 1 pause=50", "delay 300"},
      {"message split inside", "split 2,9,30 pause=50", "delay 300"},
      {"second length prefix split", "", "split 1 pause=50"},
      {"two messages in one segment", "hold", ""},
      {"a reply twice, in one write", "twice", ""},
  };
  for (const Case &c : cases) {
    std::string script = std::string() +
                         "match one.test A tcp\n"
                         "  answer @ 300 A 192.0.2.1\n"
                         "  " + c.first + "\n"
                         "match two.test A tcp\n"
                         "  answer @ 300 A 192.0.2.2\n"
                         "  answer @ 300 A 192.0.2.3\n"
                         "  " + c.second + "\n";
    Responder ns("127.0.0.5", script);
    for (Driver d : {Driver::select_pair, Driver::poll_pair, Driver::wait}) {
      Resolver r(flags_for(d), "nameserver 127.0.0.5\n");
      int one, two;
      ovra_query qu;
      ASSERT_EQ(0, ovra_submit(r, "one.test", ovra_type_a, ovra_qflag_tcp, &one, &qu));
      ASSERT_EQ(0, ovra_submit(r, "two.test", ovra_type_a, ovra_qflag_tcp, &two, &qu));
      auto got = run(r, d);
      std::string how = std::string(c.what) + ", " + name_of(d);
      ASSERT_EQ(got.size(), 2u) << how;
      EXPECT_EQ(got[&one].status, ovra_st_ok) << how;
      EXPECT_EQ(got[&one].rrs, std::vector<std::string>{"192.0.2.1"}) << how;
      EXPECT_EQ(got[&two].status, ovra_st_ok) << how;
      EXPECT_EQ(got[&two].rrs, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"})) << how;
      EXPECT_EQ(r.count("TCP connection failed"), 0u) << how << ": " << r.log;
    }
    EXPECT_EQ(ns.count("accept tcp", 3), 3u) << c.what << ": one connection per resolver";
  }
}

TEST(TcpStream, TruncatedUdpReplyMovesTheQueryToTcp) {
  Responder ns("127.0.0.5",
               "match host.test A udp\n"
               "  flags +TC\n"
               "match host.test A tcp\n"
               "  answer @ 300 A 192.0.2.1\n"
               "  answer @ 300 A 192.0.2.2\n");
  Resolver r(0, "nameserver 127.0.0.5\n");
  int ctx;
  ovra_query qu;
  ASSERT_EQ(0, ovra_submit(r, "host.test", ovra_type_a, 0, &ctx, &qu));
  auto got = run(r, Driver::wait);
  EXPECT_EQ(got[&ctx].rrs, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(ns.count("query udp", 1), 1u);
  EXPECT_EQ(ns.count("query tcp", 1), 1u);
}

// ---------------------------------------------------------------------------
// Retransmission and rotation, with the clock driven by hand.

// Acting passes at simulated times `step_ms` apart, from now, until the
// query ends; between passes the replies that have come are read.
int drive_clock(Resolver &r, ovra_query qu, void *ctx, Answer *out, long step_ms, int max_steps) {
  timeval sim = now_tv();
  for (int step = 0; step <= max_steps; step++) {
    // Replies already sent: read them at the simulated time.  The wait is
    // generous because a busy machine (ctest -j, the sanitizers) can take a
    // while to deliver a reply from the bed's servers, and a late one would
    // be counted as a further resend.
    for (int settle = 0; settle < 50; settle++) {
      struct pollfd fds[4];
      int nfds = 4;
      ovra_beforepoll(r, fds, &nfds, nullptr, &sim);
      if (poll(fds, (nfds_t)nfds, 250) <= 0) break;
      ovra_afterpoll(r, fds, nfds, &sim);
    }
    ovra_query asked = qu;
    ovra_answer *ans = nullptr;
    void *got_ctx = nullptr;
    if (ovra_check(r, &asked, &ans, &got_ctx) == 0) {
      EXPECT_EQ(got_ctx, ctx);
      *out = unpack(ans, got_ctx);
      return step;
    }
    sim = plus_ms(sim, step_ms);
    ovra_processtimeouts(r, &sim);
  }
  return -1;
}

TEST(Retransmission, SilentFirstNameserverThenTheSecondAnswers) {
  Responder silent("127.0.0.5", "match * *\n  drop\n");
  Resolver r(ovra_iflag_no_autoprocess, "nameserver 127.0.0.5\nnameserver 127.0.0.2\n");
  int ctx;
  ovra_query qu;
  ASSERT_EQ(0, ovra_submit(r, "host1.ovra.test", ovra_type_a, 0, &ctx, &qu));
  Answer a;
  EXPECT_EQ(1, drive_clock(r, qu, &ctx, &a, 2001, 20)) << "answered after the first resend";
  EXPECT_EQ(a.status, ovra_st_ok);
  EXPECT_EQ(a.rrs, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(silent.count("query udp", 1), 1u);
}

TEST(Retransmission, AllSilentTimesOutAfterFifteenSendsInRotation) {
  Responder first("127.0.0.5", "match * *\n  drop\n");
  Responder second("127.0.0.6", "match * *\n  drop\n");
  Resolver r(ovra_iflag_no_autoprocess, "nameserver 127.0.0.5\nnameserver 127.0.0.6\n");
  int ctx;
  ovra_query qu;
  ASSERT_EQ(0, ovra_submit(r, "host.test", ovra_type_a, 0, &ctx, &qu));
  Answer a;
  // Fifteen sends, each waited on for 2000 ms: the fifteenth deadline is the
  // fifteenth step.
  EXPECT_EQ(15, drive_clock(r, qu, &ctx, &a, 2001, 40));
  EXPECT_EQ(a.status, ovra_st_timeout);
  EXPECT_EQ(first.count("query udp", 8), 8u);
  EXPECT_EQ(second.count("query udp", 7), 7u);
  // Both counts were reached only after the last send, so a sixteenth
  // would be in the logs by now.
  poll(nullptr, 0, 50);
  EXPECT_EQ(first.count("query udp", 0) + second.count("query udp", 0), 15u) << "no sixteenth send";
}

TEST(Retransmission, ReplyFromAnUnaskedAddressOrPortIsIgnored) {
  struct Case {
    const char *what;
    const char *from;
    const char *warned;
  } cases[] = {
      {"another port of the nameserver", "from port",
       "ovra warning: datagram received from unknown nameserver 127.0.0.5\n"},
      {"another address", "from alt",
       "ovra warning: datagram received from unknown nameserver 127.0.0.7\n"},
  };
  for (const Case &c : cases) {
    Responder ns("127.0.0.5",
                 std::string("match host.test A udp nth=1\n"
                             "  answer @ 300 A 192.0.2.66\n  ") + c.from + "\n"
                 "match host.test A udp nth=2-\n"
                 "  answer @ 300 A 192.0.2.1\n",
                 "127.0.0.7");
    Resolver r(ovra_iflag_no_autoprocess, "nameserver 127.0.0.5\n");
    int ctx;
    ovra_query qu;
    ASSERT_EQ(0, ovra_submit(r, "host.test", ovra_type_a, 0, &ctx, &qu));
    Answer a;
    EXPECT_EQ(1, drive_clock(r, qu, &ctx, &a, 2001, 5)) << c.what;
    EXPECT_EQ(a.rrs, std::vector<std::string>{"192.0.2.1"}) << c.what << ": the impostor's was dropped";
    EXPECT_EQ(r.log, c.warned) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Broken TCP connections.

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Nameservers whose every connection fails before it answers, whether the
// connect is refused or the connection is dropped at once or after the
// query: each nameserver is tried once in turn, then the first once more,
// and the query fails, without spinning on reconnections.
TEST(TcpBroken, ConnectionsThatNeverAnswerFailTheQueryAfterOneRound) {
  struct Case {
    const char *what;
    const char *script;  // none: nothing listens, the connect is refused
  } cases[] = {
      {"refused", nullptr},
      {"closed when accepted", "tcp-accept close\n"},
      {"reset when accepted", "tcp-accept reset\n"},
      {"closed on the query", "match * * tcp\n  close\n"},
      {"reset on the query", "match * * tcp\n  reset\n"},
  };
  for (const Case &c : cases) {
    for (int nservers : {1, 2}) {
      for (Driver d : {Driver::wait, Driver::poll_pair}) {
        std::string how = std::string(c.what) + ", " + std::to_string(nservers) + " nameserver(s), " + name_of(d);
        std::vector<std::unique_ptr<Responder>> servers;
        std::string config;
        for (int i = 0; i < nservers; i++) {
          std::string addr = "127.0.0." + std::to_string((c.script ? 5 : 8) + i);
          if (c.script) servers.push_back(std::make_unique<Responder>(addr, c.script));
          config += "nameserver " + addr + "\n";
        }
        Resolver r(flags_for(d), config);
        int ctx;
        ovra_query qu;
        ASSERT_EQ(0, ovra_submit(r, "host.test", ovra_type_a, ovra_qflag_tcp, &ctx, &qu));
        const double cpu_before = cpu_seconds();
        auto got = run(r, d);
        const double cpu = cpu_seconds() - cpu_before;
        EXPECT_EQ(got[&ctx].status, ovra_st_allservfail) << how;
        const size_t attempts = (size_t)nservers + 1;
        EXPECT_EQ(r.count("TCP connection failed: "), attempts) << how << "\n" << r.log;
        EXPECT_EQ(r.count("\n"), attempts) << how << ": nothing else logged\n" << r.log;
        if (c.script) {
          // The first nameserver is asked twice; a late connection would be
          // in the logs by now.
          EXPECT_EQ(servers[0]->count("accept tcp", 2), 2u) << how;
          poll(nullptr, 0, 50);
          size_t accepted = 0;
          for (auto &ns : servers) accepted += ns->count("accept tcp", 0);
          EXPECT_EQ(accepted, attempts) << how;
        }
        EXPECT_LT(cpu, 0.5) << how;
      }
    }
  }
}

// A nameserver that answers one query per connection and then closes it
// still serves every query: a connection that has answered breaks at no
// cost to the queries that wait.
TEST(TcpBroken, OneAnswerPerConnectionServesAStreamOfQueries) {
  Responder ns("127.0.0.5", "match * * tcp\n  answer @ 300 A 192.0.2.1\n  close-after\n");
  for (Driver d : {Driver::wait, Driver::poll_pair}) {
    Resolver r(flags_for(d), "nameserver 127.0.0.5\n");
    constexpr int N = 8;
    int ctx[N];
    for (int i = 0; i < N; i++) {
      ovra_query qu;
      std::string owner = std::string("q") + std::to_string(i) + ".test";
      ASSERT_EQ(0, ovra_submit(r, owner.c_str(), ovra_type_a, ovra_qflag_tcp, &ctx[i], &qu));
    }
    auto got = run(r, d);
    for (int i = 0; i < N; i++) {
      EXPECT_EQ(got[&ctx[i]].status, ovra_st_ok) << name_of(d) << ", query " << i << "\n" << r.log;
      EXPECT_EQ(got[&ctx[i]].rrs, std::vector<std::string>{"192.0.2.1"}) << name_of(d) << ", query " << i;
    }
  }
  // One connection per answer.
  EXPECT_EQ(ns.count("accept tcp", 16), 16u);
  EXPECT_EQ(ns.count("close tcp", 16), 16u);
}

// ---------------------------------------------------------------------------
// Interrupted waits.

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

struct IntervalAlarm {
  struct sigaction saved;
  IntervalAlarm() {
    alarms = 0;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    sigaction(SIGALRM, &sa, &saved);
    itimerval it = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~IntervalAlarm() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
  }
};

TEST(Interrupted, WaitsReturnEintrOnlyWhenAsked) {
  // The reply comes 300 ms late; the alarm goes off every 20 ms.
  Responder ns("127.0.0.5", "match * *\n  answer @ 300 A 192.0.2.1\n  delay 300\n");
  for (Driver d : {Driver::wait, Driver::wait_poll}) {
    for (int flags : {(int)ovra_iflag_return_eintr, 0}) {
      Resolver r(flags, "nameserver 127.0.0.5\n");
      int ctx;
      ovra_query qu;
      ASSERT_EQ(0, ovra_submit(r, "host.test", ovra_type_a, 0, &ctx, &qu));
      ovra_query asked = qu;
      ovra_answer *ans = nullptr;
      int res;
      {
        IntervalAlarm alarm;
        res = d == Driver::wait ? ovra_wait(r, &asked, &ans, nullptr) : ovra_wait_poll(r, &asked, &ans, nullptr);
      }
      std::string how = std::string(name_of(d)) + (flags ? " with" : " without") + " return_eintr";
      if (flags) {
        EXPECT_EQ(res, EINTR) << how;
        EXPECT_EQ(asked, qu) << how;
        ovra_cancel(qu);
      } else {
        EXPECT_EQ(res, 0) << how;
        EXPECT_GE(alarms, 2) << how << ": the wait went on through interruptions";
        ASSERT_TRUE(ans) << how;
        EXPECT_EQ(ans->status, ovra_st_ok) << how;
        free(ans);
      }
    }
  }
}

}  // namespace
