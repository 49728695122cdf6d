// namer_delay.cpp - a UDP DNS proxy that holds every answer back for a fixed
// time: the latency of a distant server, on loopback, for bench/namer.
//
//   namer_delay --listen ADDR --upstream ADDR --delay MS
//
// Queries arriving on ADDR:53 go at once to the upstream server on port 53
// under an id of the proxy's own (several clients may use the same ids);
// each answer goes back to its client, under the client's id, MS
// milliseconds after it came from upstream.  Prints "ready" once bound.  On
// SIGTERM or SIGINT it prints one line of counts to standard error and
// exits 0.  Benchmark use only: no TCP, no retries.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested;
void on_signal(int) { stop_requested = 1; }

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "namer_delay: %s: %s\n", what.c_str(), strerror(errno));
  exit(2);
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

sockaddr_in address(const char *text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, text, &a.sin_addr) != 1) {
    fprintf(stderr, "namer_delay: bad address %s\n", text);
    exit(2);
  }
  return a;
}

// Bursts of a few thousand datagrams must not overflow the kernel's queue.
void big_buffers(int fd) {
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size))
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size))
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

struct Client {
  sockaddr_in addr;
  uint16_t id;
  bool waiting;
};

struct Held {
  int64_t due;
  sockaddr_in to;
  std::vector<unsigned char> msg;
};

}  // namespace

int main(int argc, char **argv) {
  const char *listen_text = nullptr, *upstream_text = nullptr;
  long delay_ms = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--listen") listen_text = argv[i + 1];
    else if (opt == "--upstream") upstream_text = argv[i + 1];
    else if (opt == "--delay") delay_ms = atol(argv[i + 1]);
  }
  if (!listen_text || !upstream_text || delay_ms < 0) {
    fprintf(stderr, "usage: namer_delay --listen ADDR --upstream ADDR --delay MS\n");
    return 2;
  }
  const int64_t delay_ns = delay_ms * 1000000;

  int front = socket(AF_INET, SOCK_DGRAM, 0), back = socket(AF_INET, SOCK_DGRAM, 0);
  if (front < 0 || back < 0) die("socket");
  sockaddr_in listen_addr = address(listen_text, 53), upstream = address(upstream_text, 53);
  if (bind(front, (sockaddr *)&listen_addr, sizeof listen_addr)) die("bind");
  if (connect(back, (sockaddr *)&upstream, sizeof upstream)) die("connect");
  big_buffers(front);
  big_buffers(back);

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  printf("ready\n");
  fflush(stdout);

  std::vector<Client> clients(65536);
  uint16_t next_id = 0;
  std::deque<Held> held;  // due times only grow: the delay is fixed
  unsigned long queries = 0, answers = 0, unmatched = 0;
  unsigned char buf[65536];

  // Each answer leaves at its own due time, so answers keep the spacing their
  // queries arrived with instead of leaving in one burst per timer tick.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!stop_requested) {
    timespec timeout{}, *tp = nullptr;
    if (!held.empty()) {
      int64_t wait = held.front().due - now_ns();
      if (wait < 0) wait = 0;
      timeout = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
      tp = &timeout;
    }
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    int n = ppoll(fds, 2, tp, nullptr);
    if (n < 0 && errno != EINTR) die("poll");
    if (n > 0 && fds[0].revents) {
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t len = recvfrom(front, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &flen);
        if (len < 0) break;
        if (len < 12) continue;
        queries++;
        uint16_t id = next_id++;
        clients[id] = {from, (uint16_t)(buf[0] << 8 | buf[1]), true};
        buf[0] = id >> 8;
        buf[1] = id & 0xff;
        send(back, buf, (size_t)len, 0);
      }
    }
    if (n > 0 && fds[1].revents) {
      for (;;) {
        ssize_t len = recv(back, buf, sizeof buf, MSG_DONTWAIT);
        if (len < 0) break;
        if (len < 12) continue;
        Client &c = clients[buf[0] << 8 | buf[1]];
        if (!c.waiting) {
          unmatched++;
          continue;
        }
        c.waiting = false;
        buf[0] = c.id >> 8;
        buf[1] = c.id & 0xff;
        held.push_back({now_ns() + delay_ns, c.addr, std::vector<unsigned char>(buf, buf + len)});
      }
    }
    for (int64_t t = now_ns(); !held.empty() && held.front().due <= t; held.pop_front()) {
      const Held &h = held.front();
      sendto(front, h.msg.data(), h.msg.size(), 0, (const sockaddr *)&h.to, sizeof h.to);
      answers++;
    }
  }
  fprintf(stderr, "namer_delay: %lu queries, %lu answers, %lu unmatched\n", queries, answers, unmatched);
  return 0;
}
