/* namer_rcvbuf.c - LD_PRELOAD shim for bench/namer: gives every datagram
 * socket a process opens the receive buffer named by NAMER_RCVBUF (bytes),
 * as a host whose net.core.rmem_default had been raised would.  A network
 * namespace cannot raise that setting itself, and the tools compared set no
 * size of their own.  Sockets that the C library opens for itself (its stub
 * resolver) are out of reach; they serve one query at a time here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
  static int (*real_socket)(int, int, int);
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  int fd = real_socket(domain, type, protocol);
  const char *size = getenv("NAMER_RCVBUF");
  if (fd >= 0 && size && (type & 0xf) == SOCK_DGRAM) {
    int n = atoi(size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  }
  return fd;
}
