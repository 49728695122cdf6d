// hprog.cpp - a small hooked program for the record and playback round trip:
// a few logged calls (loopback UDP to the discard port only), time queries
// and allocations, then the exit hook.  The first argument picks an ending:
// "leak" keeps one block, "return" returns 2 from Hmain instead of Hexit;
// or a first step: "stdin" copies its standard input stream to the output,
// "fopen" tries to open a file through the hook.
#include "hooks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

// Kept reachable: a block the program keeps on purpose is no leak to a leak
// checker of the process (the harness's own report still lists it).
static char *note;

extern "C" int Hmain(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  // Unbuffered, so a run stopped inside an allocation shows how far it got.
  setvbuf(stdout, nullptr, _IONBF, 0);
  printf("start\n");
  if (!strcmp(mode, "stdin")) {
    printf("stdin:");
    for (int c; (c = getchar()) != EOF;) putchar(c);
    printf(":\n");
  }
  if (!strcmp(mode, "fopen")) {
    FILE *f = Hfopen("/etc/hosts", "r");
    printf("fopen %s\n", f ? "opened" : strerror(errno));
  }
  note = static_cast<char *>(Hmalloc(32));  // the run's first allocation
  snprintf(note, 32, "hprog");
  printf("allocated\n");

  int s = Hsocket(AF_INET, SOCK_DGRAM, 0);
  printf("socket %d\n", s);
  int fl = Hfcntl(s, F_GETFL, 0);
  printf("nonblocking %d\n", (fl & O_NONBLOCK) != 0);
  printf("setfl %d\n", Hfcntl(s, F_SETFL, fl | O_NONBLOCK));

  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // discard: nothing answers, nothing leaves the machine
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  printf("sendto %d\n", Hsendto(s, note, 5, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to));

  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  struct timeval timeout = {0, 10000};
  int n = Hselect(s + 1, &readable, nullptr, nullptr, &timeout);
  printf("select %d readable %d\n", n, n > 0 && FD_ISSET(s, &readable));

  char buf[512];
  struct sockaddr_in6 from;
  int fromlen = sizeof from;
  int got = Hrecvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
  printf("recvfrom %d %s\n", got, got < 0 ? strerror(errno) : "");

  struct timeval now;
  Hgettimeofday(&now, nullptr);
  printf("clock %ld.%06ld\n", (long)now.tv_sec, (long)now.tv_usec);
  struct timespec mono;
  Hclock_gettime(CLOCK_MONOTONIC, &mono);
  printf("monotonic %ld.%09ld\n", (long)mono.tv_sec, mono.tv_nsec);
  printf("pid %d\n", (int)Hgetpid());
  printf("close %d\n", Hclose(s));

  if (strcmp(mode, "leak") && strcmp(mode, "return")) Hfree(note);
  printf("end\n");
  if (!strcmp(mode, "return")) return 2;
  Hexit(3);
}
