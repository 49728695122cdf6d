// fakenet.h - a pretend kernel behind the hook interface, for driving the
// hooked library without any real socket, clock or file.
//
// The fuzz targets and the per-reply cost benchmark link the hooked library
// with fakenet.cpp, which defines every hook: descriptors are entries of a
// table, the clock is virtual and moves only when a wait would block, and
// whatever the library sends goes to a Peer object that the program
// provides, which answers by queueing datagrams or stream bytes.  Nothing
// ever reaches the network.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fakenet {

using Bytes = std::vector<uint8_t>;

struct Datagram {
  sockaddr_storage from;
  socklen_t fromlen;
  Bytes bytes;
};

// What a read of a TCP socket finds, in order.
struct Chunk {
  Bytes bytes;    // handed out over as many reads as it takes
  int error = 0;  // when bytes is empty: 0 is the end of the stream, else this errno
};

struct Socket {
  int fd;
  int family;
  bool tcp;
  bool nonblocking = false;
  // UDP: datagrams waiting to be received.
  std::deque<Datagram> inbox;
  // TCP: the state of the connection and the server's side of the stream.
  bool connecting = false;  // connect said EINPROGRESS; decided on the next check
  int connect_error = 0;    // what that connection comes to: 0 up, else the errno
  bool connected = false;
  int write_error = 0;      // set: every write fails with it (EPIPE, ECONNRESET)
  sockaddr_storage peer{};
  std::deque<Chunk> from_server;
  Bytes to_server;  // every byte the library wrote
};

// The other end of every conversation.
class Peer {
 public:
  virtual ~Peer() = default;
  // The library sent a datagram; the result is what sendto returns: the
  // length, or -1 with errno set.
  virtual int udp_sent(Socket &s, const sockaddr *to, const uint8_t *bytes, size_t n) = 0;
  // The library connects: 0 (up at once), EINPROGRESS (decided later by
  // s.connect_error, which the peer may set now) or another errno.
  virtual int tcp_connect(Socket &s, const sockaddr *to) = 0;
  // The library wrote on a connection (the bytes are also in to_server).
  virtual void tcp_written(Socket &s) = 0;
  // The virtual clock moved on; a peer with replies scheduled for later
  // delivers those that are due.
  virtual void time_passed() {}
  // The earliest time a scheduled reply is due, if any (for waits).
  virtual bool next_event(struct timeval *when) {
    (void)when;
    return false;
  }
};

// Starts afresh: no descriptors, the clock at the given time, this peer.
void reset(Peer *peer, struct timeval start);
struct timeval now();
void advance_to(struct timeval when);
void advance_ms(long ms);

Socket *socket_of(int fd);
std::vector<int> open_fds();

// Queues a datagram for a UDP socket, from the given address.
void deliver(Socket &s, const sockaddr *from, socklen_t fromlen, const uint8_t *bytes, size_t n);

// The allocation hooks keep count, know each live block's size, and can be
// told to fail one of the allocations to come.
size_t live_blocks();
bool block_size(const void *block, size_t *size);  // false: not a live block
void fail_allocation_after(long n);  // -1: never; 0: the next one fails
bool allocation_failed();

// Files for the stream-opening hook: a path maps to its contents; any other
// path fails with ENOENT.
void set_file(const std::string &path, const std::string &contents);

// Counts of what the library did, for the benchmark's figures.
struct Counts {
  long sends, reads, selects, polls;
};
Counts counts();

}  // namespace fakenet
