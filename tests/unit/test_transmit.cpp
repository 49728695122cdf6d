// test_transmit.cpp - query datagrams from text and from names in replies, and UDP sending.
//
// This binary is linked with --wrap=sendto (tests/road_alloc.cmake): the
// library's sends land in a recorder below and never reach the network.
#include "dnsmsg.h"
#include "roadtest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One recorded sendto call: the socket, a copy of the payload and the destination address as text.
struct Sent {
  int fd;
  std::vector<uint8_t> bytes;
  std::string to;
};

// Cleared before each test by the fixture, so indexes count from the test's first send.
std::vector<Sent> g_sent;
int g_sendto_errno = 0;  // the failure the next sends report; 0: success

}  // namespace

// Linked in place of sendto, this records every call, failing ones too, then either fails with
// g_sendto_errno or reports the whole length as sent.
extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int, const struct sockaddr *addr,
                                 socklen_t) {
  // Destinations of any family other than IPv4 and IPv6 are recorded as "?".
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, sizeof text);
  else if (addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, text, sizeof text);
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  g_sent.push_back({fd, std::vector<uint8_t>(p, p + len), text});
  if (g_sendto_errno) {
    errno = g_sendto_errno;
    return -1;
  }
  return ssize_t(len);
}

namespace {

using dnsmsg::Bytes;
using dnsmsg::cat;
using dnsmsg::label;
using dnsmsg::ptr;
using roadtest::Resolver;

class Transmit : public ::testing::Test {
protected:
  // Each test starts with no recorded sends and with sends succeeding.
  void SetUp() override {
    g_sent.clear();
    g_sendto_errno = 0;
  }
};

// Only the used part of the buffer is the datagram; bytes past used are not compared.
Bytes built(const vbuf &vb) { return Bytes(vb.buf, vb.buf + vb.used); }

// A text query is a 12-byte header, the name as labels with its case kept, then the two-byte type
// and class.
TEST_F(Transmit, TextQueryLayout) {
  Resolver r;
  vbuf_guard g;
  int id = -1;
  ASSERT_EQ(ovra_st_ok, ovra__mkquery_text(r.ads, &g.vb, &id, "www.Example.com", 15, nullptr,
                                           ovra_type_mx, 0));
  EXPECT_EQ(0x311f, id) << "the first id of a new state";
  Bytes expected = {
      0x31, 0x1f,                                     // ID
      0x01, 0x00,                                     // RD; everything else clear
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // QDCOUNT 1, no other records
      3, 'w', 'w', 'w',                               // QNAME, case kept
      7, 'E', 'x', 'a', 'm', 'p', 'l', 'e',           //
      3, 'c', 'o', 'm', 0,                            //
      0x00, 0x0f,                                     // QTYPE MX
      0x00, 0x01,                                     // QCLASS IN
  };
  EXPECT_EQ(expected, built(g.vb));
}

// Ids follow the state's counter: two queries take consecutive ids; forcing the counter to 0xffff
// gives 0xffff and then wraps to 0x0000, leaving the counter at 1.
TEST_F(Transmit, IdsFollowTheCounterAndWrap) {
  Resolver r;
  vbuf_guard g;
  std::vector<int> ids;
  for (int i = 0; i < 2; i++) {
    int id;
    ASSERT_EQ(ovra_st_ok, ovra__mkquery_text(r.ads, &g.vb, &id, "a", 1, nullptr, 1, 0));
    ids.push_back(id);
  }
  r.ads->idseq = 0xffff;
  for (int i = 0; i < 2; i++) {
    int id;
    ASSERT_EQ(ovra_st_ok, ovra__mkquery_text(r.ads, &g.vb, &id, "a", 1, nullptr, 1, 0));
    ids.push_back(id);
    // The id is written big-endian into the first two header bytes.
    EXPECT_EQ(id >> 8, g.vb.buf[0]);
    EXPECT_EQ(id & 0xff, g.vb.buf[1]);
  }
  EXPECT_EQ((std::vector<int>{0x311f, 0x3120, 0xffff, 0x0000}), ids);
  EXPECT_EQ(1, r.ads->idseq) << "the counter stays within 16 bits";
}

struct TextCase {
  const char *what;
  std::string text;
  int flags;
  ovra_status status;
  Bytes qname;  // expected on success
};

std::string repeat(int n, const std::string &s) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Escapes need ovra_qflag_qc_query. Limits traced: a 64-byte label is too long; 253 characters,
// three labels of 63 and one of 61 with three dots, make 3 × 64 + 62 + 1 = 255 wire bytes and fit,
// while 254 make 256 and are too long. Label text past 255 characters reports invalid rather than
// too long.
std::vector<TextCase> text_cases() {
  const int QC = ovra_qflag_qc_query;
  std::string l63 = repeat(63, "x"), l61 = repeat(61, "y"), l62 = repeat(62, "y");
  return {
      {"empty text is the root", "", 0, ovra_st_ok, Bytes{0}},
      {"final dot leaves no empty label", "a.b.", 0, ovra_st_ok, dnsmsg::name("a.b")},
      {"lone dot", ".", 0, ovra_st_querydomaininvalid, {}},
      {"leading dot", ".a", 0, ovra_st_querydomaininvalid, {}},
      {"two dots in a row", "a..b", 0, ovra_st_querydomaininvalid, {}},
      {"other characters unchanged", "a b_C*", 0, ovra_st_ok, cat({label("a b_C*"), {0}})},
      {"escaped dot inside a label", "a\\.b", QC, ovra_st_ok, cat({label("a.b"), {0}})},
      {"escape without the flag", "a\\.b", 0, ovra_st_querydomaininvalid, {}},
      {"decimal escape", "\\065b", QC, ovra_st_ok, cat({label("Ab"), {0}})},
      {"decimal escape of 0 and 255", "\\000\\255", QC, ovra_st_ok, Bytes{2, 0, 255, 0}},
      {"decimal escape above 255", "\\256", QC, ovra_st_querydomaininvalid, {}},
      {"decimal escape cut short", "\\06", QC, ovra_st_querydomaininvalid, {}},
      {"decimal escape with a letter", "\\06x", QC, ovra_st_querydomaininvalid, {}},
      {"backslash last", "a\\", QC, ovra_st_querydomaininvalid, {}},
      {"escaped backslash", "\\\\", QC, ovra_st_ok, Bytes{1, '\\', 0}},
      {"label of 63 bytes", l63, 0, ovra_st_ok, cat({label(l63), {0}})},
      {"label of 64 bytes", l63 + "x", 0, ovra_st_querydomaintoolong, {}},
      {"label text of 255 bytes", repeat(255, "x"), 0, ovra_st_querydomaintoolong, {}},
      {"label text of 256 bytes", repeat(256, "x"), 0, ovra_st_querydomaininvalid, {}},
      {"256 escaped bytes in one label", repeat(256, "\\120"), QC, ovra_st_querydomaininvalid, {}},
      {"253 characters fit", l63 + "." + l63 + "." + l63 + "." + l61, 0, ovra_st_ok,
       cat({label(l63), label(l63), label(l63), label(l61), {0}})},
      {"254 characters do not", l63 + "." + l63 + "." + l63 + "." + l62, 0,
       ovra_st_querydomaintoolong, {}},
  };
}

TEST_F(Transmit, TextQueryNames) {
  Resolver r;
  for (const TextCase &c : text_cases()) {
    SCOPED_TRACE(c.what);
    vbuf_guard g;
    int id;
    ovra_status st = ovra__mkquery_text(r.ads, &g.vb, &id, c.text.data(), int(c.text.size()),
                                        nullptr, ovra_type_a, c.flags);
    EXPECT_EQ(c.status, st);
    // A failing case has no datagram to check, only its status.
    if (st) continue;
    // After the name come type A and class IN, each as two bytes 0x0001.
    Bytes expected = cat({c.qname, Bytes{0, 1, 0, 1}});
    EXPECT_EQ(expected, Bytes(g.vb.buf + 12, g.vb.buf + g.vb.used));
  }
}

// Layout: the name at 0 takes 12 bytes; at 12 an 11-byte label and a 2-byte pointer to 0 end at
// 25; at 25 a label and a pointer to 12 end at 38. Read from 25, the name is three 11-byte labels
// plus the root, 34 bytes, and 12 + 34 + 4 = 50.
TEST_F(Transmit, NameFromAReplyIsWrittenOutInFull) {
  Resolver r;
  // A 38-byte message whose name, written out, makes a 50-byte datagram.
  Bytes msg = cat({/*  0 */ dnsmsg::name("xxxxxxxxxx"),
                   /* 12 */ label("yyyyyyyyyy"), ptr(0),
                   /* 25 */ label("ZZZZZZZZZZ"), ptr(12)});
  ASSERT_EQ(38u, msg.size());
  // The message is copied into a buffer of exactly its size, so it ends exactly where its memory
  // ends.
  std::unique_ptr<byte[]> copy(new byte[msg.size()]);
  memcpy(copy.get(), msg.data(), msg.size());
  vbuf_guard g;
  int id;
  ASSERT_EQ(ovra_st_ok, ovra__mkquery_frdgram(r.ads, &g.vb, &id, copy.get(), int(msg.size()), 25,
                                              ovra_type_aaaa | ovra_type_bigaddr, 0));
  EXPECT_EQ(0x311f, id);
  Bytes expected = cat({Bytes{0x31, 0x1f, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
                        dnsmsg::name("ZZZZZZZZZZ.yyyyyyyyyy.xxxxxxxxxx"),
                        Bytes{0x00, 0x1c, 0x00, 0x01}});
  EXPECT_EQ(expected, built(g.vb));
}

// Four 63-byte labels and the root are 4 × 64 + 1 = 257 bytes; the name is copied unchanged after
// the 12-byte header, followed by 4 bytes of type and class.
TEST_F(Transmit, NameOfFullLengthFromAReply) {
  Resolver r;
  std::string l63(63, 'q');
  Bytes msg = cat({label(l63), label(l63), label(l63), label(std::string(63, 'r')), Bytes{0}});
  vbuf_guard g;
  int id;
  ASSERT_EQ(ovra_st_ok, ovra__mkquery_frdgram(r.ads, &g.vb, &id, msg.data(), int(msg.size()), 0,
                                              ovra_type_a, 0));
  EXPECT_EQ(12 + 257 + 4, g.vb.used);
  EXPECT_EQ(msg, Bytes(g.vb.buf + 12, g.vb.buf + 12 + msg.size()));
}

// A query made ready to send by hand, with a datagram of the given length.
ovra_query bare_query(Resolver &r, int length, ovra_queryflags flags = 0) {
  ovra_query qu = ovra__query_create(r.ads, ovra__type_lookup(ovra_type_a), ovra_type_a, flags,
                                     r.now());
  qu->query_datagram = static_cast<byte *>(malloc(size_t(length)));
  memset(qu->query_datagram, 0, size_t(length));
  qu->query_length = length;
  qu->id = 0;
  return qu;
}

// A 512-byte datagram goes by UDP and gets the UDP deadline and counters; 513 bytes go to tcpw
// with no try counted; the TCP flag sends even a 40-byte datagram to tcpw.
TEST_F(Transmit, LengthDecidesTheTransport) {
  Resolver r;
  struct timeval now = r.now();
  ovra_query by_udp = bare_query(r, 512);
  ovra__query_send(by_udp, now);
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(512u, g_sent[0].bytes.size());
  EXPECT_TRUE(roadtest::on_queue(r.ads->udpw, by_udp));
  EXPECT_EQ(query_tosend, by_udp->state);
  EXPECT_EQ(UDPRETRYMS, by_udp->timeout_ms);
  EXPECT_EQ(1, by_udp->retries);
  EXPECT_EQ(1ul, by_udp->udpsent);

  ovra_query by_tcp = bare_query(r, 513);
  ovra__query_send(by_tcp, now);
  EXPECT_EQ(1u, g_sent.size()) << "nothing more sent by UDP";
  EXPECT_TRUE(roadtest::on_queue(r.ads->tcpw, by_tcp));
  EXPECT_EQ(query_tcpw, by_tcp->state);
  EXPECT_EQ(TCPWAITMS, by_tcp->timeout_ms);
  EXPECT_EQ(0, by_tcp->retries);
  EXPECT_EQ(now.tv_sec, by_tcp->timeout_start.tv_sec);

  ovra_query flagged = bare_query(r, 40, ovra_qflag_tcp);
  ovra__query_send(flagged, now);
  EXPECT_TRUE(roadtest::on_queue(r.ads->tcpw, flagged));
  EXPECT_EQ(1u, g_sent.size());
}

struct timeval plus_ms(struct timeval t, long ms) {
  ovra__timevaladd(&t, ms);
  return t;
}

TEST_F(Transmit, RotatesThroughTheNameserversThenTimesOut) {
  Resolver r("nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n");
  ovra_query qu = r.submit("rotate.test");
  struct timeval t0 = qu->timeout_start;
  // Each deadline passed by a millisecond sends again, to the next server.
  for (int k = 1; k < UDPMAXRETRIES; k++) {
    // Each step is k deadlines plus k milliseconds after t0, so every deadline is passed by a
    // millisecond.
    struct timeval t = plus_ms(t0, long(k) * (UDPRETRYMS + 1));
    ovra_processtimeouts(r.ads, &t);
  }
  ASSERT_EQ(size_t(UDPMAXRETRIES), g_sent.size());
  for (size_t i = 0; i < g_sent.size(); i++) {
    EXPECT_EQ("127.0.0." + std::to_string(i % 3 + 1), g_sent[i].to) << "send " << i;
    EXPECT_EQ(g_sent[0].bytes, g_sent[i].bytes) << "the same datagram each time";
  }
  EXPECT_EQ(7ul, qu->udpsent);
  EXPECT_EQ(UDPMAXRETRIES, qu->retries);

  struct timeval last = qu->timeout_start;
  // At the deadline itself the query stays; one millisecond later it ends with a timeout and
  // nothing more is sent.
  struct timeval at_deadline = plus_ms(last, UDPRETRYMS);
  ovra_processtimeouts(r.ads, &at_deadline);
  EXPECT_EQ(query_tosend, qu->state) << "a deadline is passed only once it is later";
  struct timeval after = plus_ms(last, UDPRETRYMS + 1);
  ovra_processtimeouts(r.ads, &after);
  EXPECT_EQ(size_t(UDPMAXRETRIES), g_sent.size()) << "no sixteenth send";
  roadtest::Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_timeout, ans->status);
  // The final time is t0 plus UDPMAXRETRIES × (UDPRETRYMS + 1) ms, which the test expects to be
  // about 30 s.
  EXPECT_NEAR(30.0, double(after.tv_sec - t0.tv_sec) + (after.tv_usec - t0.tv_usec) / 1e6, 0.1);
}

struct SendFailure {
  int error;
  bool to_tcp;
  const char *warning;  // "" for none
};

// EAGAIN counts as a send with no warning; EMSGSIZE moves the query to tcpw with nothing counted;
// ECONNREFUSED counts as a send and logs a warning naming the server.
TEST_F(Transmit, SendFailures) {
  const SendFailure cases[] = {
      {EAGAIN, false, ""},
      {EMSGSIZE, true, ""},
      {ECONNREFUSED, false, "ovra warning: sendto failed: Connection refused (NS=127.0.0.1)\n"},
  };
  for (const SendFailure &c : cases) {
    SCOPED_TRACE(c.error);
    Resolver r;
    g_sent.clear();
    // The error is set only for the send made by submit and cleared straight after, so later sends
    // succeed.
    g_sendto_errno = c.error;
    ovra_query qu = r.submit("fail.test");
    g_sendto_errno = 0;
    EXPECT_EQ(1u, g_sent.size());
    if (c.to_tcp) {
      EXPECT_TRUE(roadtest::on_queue(r.ads->tcpw, qu));
      EXPECT_EQ(0, qu->retries);
      EXPECT_EQ(0ul, qu->udpsent);
    } else {
      EXPECT_TRUE(roadtest::on_queue(r.ads->udpw, qu)) << "counted as sent";
      EXPECT_EQ(1, qu->retries);
      EXPECT_EQ(1ul, qu->udpsent);
    }
    EXPECT_EQ(c.warning, r.take_log());
  }
}

// A query whose budget is already spent is not sent at all and ends with a timeout.
TEST_F(Transmit, SendBudgetSpentEndsTheQuery) {
  Resolver r;
  ovra_query qu = bare_query(r, 30);
  qu->retries = UDPMAXRETRIES;
  ovra__query_send(qu, r.now());
  EXPECT_TRUE(g_sent.empty());
  roadtest::Answer ans = r.take(qu);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ovra_st_timeout, ans->status);
}

// Two servers of different families give one UDP socket per family; a family with no server has no
// socket.
TEST_F(Transmit, SocketPerFamily) {
  Resolver r("nameserver 127.0.0.1\nnameserver ::1\n");
  ASSERT_EQ(2, r.ads->nudpsockets);
  udpsocket_entry *v4 = ovra__udp_socket_for(r.ads, AF_INET);
  udpsocket_entry *v6 = ovra__udp_socket_for(r.ads, AF_INET6);
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(AF_INET, v4->family);
  EXPECT_EQ(AF_INET6, v6->family);
  EXPECT_NE(v4->fd, v6->fd);
  EXPECT_EQ(nullptr, ovra__udp_socket_for(r.ads, AF_UNIX));

  ovra_query qu = r.submit("six.test");
  // Past the first deadline the resend goes to the second server, ::1, through the IPv6 socket.
  struct timeval t = plus_ms(qu->timeout_start, UDPRETRYMS + 1);
  ovra_processtimeouts(r.ads, &t);
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ(v4->fd, g_sent[0].fd);
  EXPECT_EQ("::1", g_sent[1].to);
  EXPECT_EQ(v6->fd, g_sent[1].fd);
}

}  // namespace
