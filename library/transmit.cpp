// transmit.cpp - query datagrams and their sending by UDP.
#include "internal.h"

namespace {

// A label's text may spell at most this many bytes before the 63-byte limit
// is even looked at: a longer one makes the name invalid, not too long.
constexpr int LABEL_TEXT_MAX = 255;
// RFC 1035 3.1: the labels with their length bytes, less the root's zero byte.
constexpr int NAME_LABELS_MAX = DNS_MAXDOMAIN - 1;
constexpr int FOOTER_SIZE = 4;  // QTYPE and QCLASS
// A name that the label iterator accepted takes at most this many bytes
// uncompressed: 255 characters of text plus the first length byte and root.
constexpr int NAME_WIRE_MAX = DNS_MAXDOMAIN + 2;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 1035 4.1.1: ID, then QR=0 OPCODE=0 AA=0 TC=0 RD=1, RA=0 Z=0 RCODE=0,
// then QDCOUNT 1 and the three other counts 0.
void mkquery_header(ovra_state ads, vbuf *vb, int *id_r) {
  int id = ads->idseq & 0xffff;
  // Kept to 16 bits, so a long-lived state never overflows the counter,
  // while the ids handed out stay the same sequence.
  ads->idseq = (ads->idseq + 1) & 0xffff;
  *id_r = id;
  OVRA_ASSERT(vb->avail >= DNS_HDRSIZE);
  const byte header[DNS_HDRSIZE] = {(byte)(id >> 8), (byte)id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(vb->buf, header, DNS_HDRSIZE);
  vb->used = DNS_HDRSIZE;
}

// RFC 1035 4.1.2: QTYPE, then QCLASS IN.
ovra_status mkquery_footer(vbuf *vb, ovra_rrtype type) {
  OVRA_ASSERT(vb->used + FOOTER_SIZE <= vb->avail);
  byte *p = vb->buf + vb->used;
  p[0] = (byte)(type >> 8);
  p[1] = (byte)type;
  p[2] = 0;
  p[3] = DNS_CLASS_IN;
  vb->used += FOOTER_SIZE;
  return ovra_st_ok;
}

// Reads one character of a label's text at *pp, resolving the escapes that
// ovra_qflag_qc_query allows ("\065" is a byte by value, "\." a dot).
// Returns the byte, or -1 when the text is invalid.
int label_text_byte(const char **pp, const char *end, ovra_queryflags flags) {
  const char *p = *pp;
  byte c = (byte)*p++;
  if (c == '\\') {
    if (!(flags & ovra_qflag_qc_query) || p == end) return -1;
    if (is_digit(*p)) {
      if (end - p < 3 || !is_digit(p[1]) || !is_digit(p[2])) return -1;
      int value = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
      if (value > 255) return -1;
      c = (byte)value;
      p += 3;
    } else {
      c = (byte)*p++;
    }
  }
  *pp = p;
  return c;
}

void to_tcp_queue(ovra_query qu, struct timeval now) {
  qu->timeout_start = now;
  qu->state = query_tcpw;
  qu->timeout_ms = TCPWAITMS;
  ovra__wait_link(qu->ads, qu);
  ovra__tcp_send_query(qu);
}

}  // namespace

ovra_status ovra__mkquery_text(ovra_state ads, vbuf *vb, int *id_r,
                               const char *owner, int owner_length,
                               const typeinfo *, ovra_rrtype type,
                               ovra_queryflags flags) {
  // Text of n characters makes at most n + 2 name bytes (escapes shrink it).
  if (!ovra__vbuf_reserve(vb, owner_length + DNS_HDRSIZE + 2 + FOOTER_SIZE))
    return ovra_st_nomemory;
  mkquery_header(ads, vb, id_r);

  // Without escapes the wire form is the text itself behind one length
  // byte, each dot becoming the length byte of the label after it.
  if (!memchr(owner, '\\', (size_t)owner_length)) {
    byte *const name = vb->buf + DNS_HDRSIZE;
    memcpy(name + 1, owner, (size_t)owner_length);
    int start = 0;  // where the current label's text begins in the owner text
    while (start < owner_length) {
      const byte *text = name + 1 + start;
      const void *dot = memchr(text, '.', (size_t)(owner_length - start));
      const int lablen = dot ? (int)(static_cast<const byte *>(dot) - text) : owner_length - start;
      if (lablen > LABEL_TEXT_MAX) return ovra_st_querydomaininvalid;
      if (!lablen) return ovra_st_querydomaininvalid;  // leading dot or two in a row
      if (lablen > DNS_MAXLABEL) return ovra_st_querydomaintoolong;
      if (start + lablen + 1 > NAME_LABELS_MAX) return ovra_st_querydomaintoolong;
      name[start] = (byte)lablen;
      vb->used = DNS_HDRSIZE + start + 1 + lablen;
      start += lablen + 1;  // past the dot; a final one leaves no empty label behind
    }
    OVRA_ASSERT(vb->used < vb->avail);
    vb->buf[vb->used++] = 0;  // the root
    return mkquery_footer(vb, type);
  }

  // Each label is written in place behind its length byte: the text of a
  // label never takes more bytes than it has characters, so the room
  // reserved above holds every label, and `used` moves past a label only
  // once the label has proved sound.
  const char *p = owner, *end = owner + owner_length;
  int labels_total = 0;
  while (p < end) {
    byte *const label = vb->buf + vb->used + 1;
    byte *out = label;
    while (p < end) {
      const char c = *p;
      if (c == '.') break;
      if (c != '\\') {
        *out++ = (byte)c;
        p++;
        continue;
      }
      int e = label_text_byte(&p, end, flags);
      if (e < 0) return ovra_st_querydomaininvalid;
      *out++ = (byte)e;
    }
    const int lablen = (int)(out - label);
    if (lablen > LABEL_TEXT_MAX) return ovra_st_querydomaininvalid;
    if (!lablen) return ovra_st_querydomaininvalid;  // leading dot or two in a row
    if (lablen > DNS_MAXLABEL) return ovra_st_querydomaintoolong;
    labels_total += lablen + 1;
    if (labels_total > NAME_LABELS_MAX) return ovra_st_querydomaintoolong;
    label[-1] = (byte)lablen;
    vb->used += 1 + lablen;
    if (p < end) p++;  // the dot; a final one leaves no empty label behind
  }
  OVRA_ASSERT(vb->used < vb->avail);
  vb->buf[vb->used++] = 0;  // the root
  return mkquery_footer(vb, type);
}

ovra_status ovra__mkquery_rendered(ovra_state ads, vbuf *vb, int *id_r,
                                   const char *text, int length,
                                   ovra_rrtype type) {
  // The room ovra__mkquery_text takes for the same text: the name in wire
  // form is never longer than its text plus two.
  if (!ovra__vbuf_reserve(vb, length + DNS_HDRSIZE + 2 + FOOTER_SIZE)) return ovra_st_nomemory;
  mkquery_header(ads, vb, id_r);
  int n = ovra__domain_unparse(text, length, vb->buf + vb->used);
  // The text is the library's own rendering of a name it has parsed.
  OVRA_ASSERT(n > 0);
  vb->used += n;
  return mkquery_footer(vb, type);
}

ovra_status ovra__mkquery_frdgram(ovra_state ads, vbuf *vb, int *id_r,
                                  const byte *datagram, int datagram_length,
                                  int name_offset, ovra_rrtype type,
                                  ovra_queryflags) {
  if (!ovra__vbuf_reserve(vb, DNS_HDRSIZE + NAME_WIRE_MAX + FOOTER_SIZE))
    return ovra_st_nomemory;
  mkquery_header(ads, vb, id_r);

  label_iter it;
  ovra__label_iter_start(&it, ads, -1, nullptr, datagram, datagram_length,
                         datagram_length, name_offset, nullptr);
  for (;;) {
    int lablen, labstart;
    ovra_status st = ovra__label_iter_next(&it, &lablen, &labstart);
    // Our callers have walked this name already.
    OVRA_ASSERT(!st && lablen >= 0);
    byte length_byte = (byte)lablen;
    ovra__vbuf_put_unchecked(vb, &length_byte, 1);
    if (!lablen) break;
    ovra__vbuf_put_unchecked(vb, datagram + labstart, lablen);
  }
  return mkquery_footer(vb, type);
}

udpsocket_entry *ovra__udp_socket_for(ovra_state ads, int family) {
  for (int i = 0; i < ads->nudpsockets; i++)
    if (ads->udpsockets[i].family == family) return &ads->udpsockets[i];
  return nullptr;
}

void ovra__query_send(ovra_query qu, struct timeval now) {
  ovra_state ads = qu->ads;
  OVRA_ASSERT(qu->state == query_tosend);
  // RFC 1035 4.2.1: UDP carries at most 512 bytes; longer goes by TCP.
  if ((qu->flags & ovra_qflag_tcp) || qu->query_length > DNS_MAXUDP) {
    to_tcp_queue(qu, now);
    return;
  }
  if (qu->retries >= UDPMAXRETRIES) {
    ovra__query_error(qu, ovra_st_timeout);
    return;
  }

  int server = qu->udpnextserver;
  const server_entry *ns = &ads->servers[server];
  udpsocket_entry *sock = ovra__udp_socket_for(ads, ns->addr.sa.sa_family);
  OVRA_ASSERT(sock);  // set-up opens one for every nameserver's family
  ssize_t r = sys::sendto(sock->fd, qu->query_datagram, (size_t)qu->query_length, 0,
                          &ns->addr.sa, (socklen_t)ns->len);
  if (r < 0) {
    int e = errno;
    if (e == EMSGSIZE) {
      qu->retries = 0;
      to_tcp_queue(qu, now);
      return;
    }
    // A full socket buffer or a refusal: the resend deadline tries again.
    if (e != EAGAIN) ovra__log_warning(ads, server, nullptr, "sendto failed: %s", strerror(e));
  }

  qu->udpsent |= 1UL << server;
  qu->timeout_start = now;
  qu->timeout_ms = UDPRETRYMS;
  qu->retries++;
  qu->udpnextserver = (server + 1) % ads->nservers;
  ovra__wait_link(ads, qu);
}
