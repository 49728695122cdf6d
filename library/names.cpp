// names.cpp - domain names inside messages and the record finder.
//
// Every read of a name out of a message goes through the label iterator
// below, which checks each access against the end of the message before it
// is made.  Three outcomes stay apart: a status (the message is malformed),
// truncated (the name runs off the end, which reply processing treats as a
// cut-short reply) and a label.
#include "internal.h"

namespace {

// Two compression pointers may lead to one label; a third means a chain we
// refuse to follow (it also stops pointer loops).
constexpr int MAX_POINTERS_PER_LABEL = 2;

constexpr bool is_letter(byte c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(byte c) { return c >= '0' && c <= '9'; }

// Characters that a quoted rendering keeps as they are; every other printable
// one is escaped so that the text reads back as the same label.
constexpr bool is_plain_quoted(byte c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == '/' || c == '+';
}

ovra_status truncated(int *lablen_r) {
  *lablen_r = -1;
  return ovra_st_ok;
}

ovra_status outside(label_iter *it) {
  ovra__log_diag(it->state, it->server, it->query,
                 "label in domain runs or points outside of packet");
  return ovra_st_invalidresponse;
}

// Appends one label's text.  Room is reserved first for the longest form,
// four characters per byte, so the appends cannot fail midway.
ovra_status render_label(vbuf *vb, int flags, const byte *label, int lablen) {
  if (!ovra__vbuf_reserve(vb, vb->used + lablen * 4 + 2)) return ovra_st_nomemory;
  if (!(flags & domain_parse_quote_ok)) {
    // RFC 1123 2.1 host name syntax (a final hyphen is let through).
    if (!is_letter(label[0]) && !is_digit(label[0])) return ovra_st_answerdomaininvalid;
    for (int i = 1; i < lablen; i++)
      if (!is_letter(label[i]) && !is_digit(label[i]) && label[i] != '-')
        return ovra_st_answerdomaininvalid;
    ovra__vbuf_put_unchecked(vb, label, lablen);
    return ovra_st_ok;
  }
  for (int i = 0; i < lablen; i++) {
    byte c = label[i];
    if (is_plain_quoted(c)) {
      ovra__vbuf_put_unchecked(vb, &c, 1);
    } else if (c >= 0x21 && c <= 0x7e) {
      byte esc[2] = {'\\', c};
      ovra__vbuf_put_unchecked(vb, esc, 2);
    } else {
      byte esc[4] = {'\\', (byte)('0' + (c >> 6)), (byte)('0' + ((c >> 3) & 7)),
                     (byte)('0' + (c & 7))};
      ovra__vbuf_put_unchecked(vb, esc, 4);
    }
  }
  return ovra_st_ok;
}

// Servers write the owner of nearly every answer record as one compression
// pointer to the question.  When the question's bytes are those of our own
// name, that owner is our name: walking it label by label, and our name
// beside it, would find the same.
bool owner_points_at_question(ovra_query qu, const byte *dgram, int dglen, int pos) {
  if (dglen - pos < 2 || (dgram[pos] & 0xc0) != 0xc0) return false;
  int target = (dgram[pos] & 0x3f) << 8 | dgram[pos + 1];
  int namelen = qu->query_length - DNS_HDRSIZE - 4;  // less QTYPE and QCLASS
  return target == DNS_HDRSIZE && dglen - DNS_HDRSIZE >= namelen &&
         !memcmp(dgram + DNS_HDRSIZE, qu->query_datagram + DNS_HDRSIZE, (size_t)namelen);
}

}  // namespace

// RFC 1035 4.1.3: TYPE, CLASS, TTL (unsigned, RFC 2181 8) and RDLENGTH of
// the record whose owner ends at pos; the record must fit the message.
ovra_status ovra__findrr_fixed(const byte *dgram, int dglen, int pos, int *position_io, int *type_r,
                          int *class_r, unsigned long *ttl_r, int *rdlen_r, int *rdstart_r) {
  if (dglen - pos < 10) {
    *type_r = -1;
    return ovra_st_ok;
  }
  const byte *p = dgram + pos;
  *type_r = (int)get_u16(p);
  *class_r = (int)get_u16(p + 2);
  unsigned long ttl = get_u32(p + 4);
  *ttl_r = ttl >= (unsigned long)MAXTTLBELIEVE ? (unsigned long)MAXTTLBELIEVE : ttl;
  int rdlen = (int)get_u16(p + 8);
  int rdstart = pos + 10;
  if (rdlen_r) *rdlen_r = rdlen;
  if (rdstart_r) *rdstart_r = rdstart;
  if (rdlen > dglen - rdstart) {
    *type_r = -1;
    return ovra_st_ok;
  }
  *position_io = rdstart + rdlen;
  return ovra_st_ok;
}

void ovra__label_iter_start(label_iter *it, ovra_state ads, int server,
                            ovra_query qu, const byte *dgram, int dglen,
                            int limit, int position, int *end_out) {
  it->state = ads;
  it->query = qu;
  it->server = server;
  it->datagram = dgram;
  it->length = dglen;
  it->limit = limit;
  it->position = position;
  it->name_length = 0;
  it->end_out = end_out;
}

// RFC 1035 4.1.4: a length byte with both top bits set is a pointer; the
// two patterns with one top bit set are reserved (RFC 6891 retired 01).
ovra_status ovra__label_iter_next(label_iter *it, int *lablen_r, int *labstart_r) {
  if (it->position >= it->length) return truncated(lablen_r);
  int pointers = 0;
  byte b;
  for (;;) {
    // position < length holds here: on entry, after a pointer target check,
    // and because a label never leaves position past length without ending.
    if (it->position >= it->limit) return outside(it);
    b = it->datagram[it->position++];
    if ((b & 0xc0) == 0xc0) {
      if (it->position >= it->length) return truncated(lablen_r);
      if (it->position >= it->limit) return outside(it);
      if (++pointers > MAX_POINTERS_PER_LABEL) {
        ovra__log_diag(it->state, it->server, it->query, "compressed label pointer chain");
        return ovra_st_invalidresponse;
      }
      int target = (b & 0x3f) << 8 | it->datagram[it->position];
      it->position++;
      if (it->end_out) {
        *it->end_out = it->position;
        it->end_out = nullptr;
      }
      // Past the first pointer the name may lie anywhere in the message.
      it->limit = it->length + 1;
      it->position = target;
      if (target >= it->length) return truncated(lablen_r);
      continue;
    }
    if (b & 0xc0) return ovra_st_unknownformat;
    break;
  }
  if (labstart_r) *labstart_r = it->position;
  if (!b) {
    if (it->end_out) *it->end_out = it->position;
    *lablen_r = 0;
    return ovra_st_ok;
  }
  it->name_length += b + (it->name_length ? 1 : 0);
  if (it->name_length > DNS_MAXDOMAIN) return ovra_st_answerdomaintoolong;
  it->position += b;
  if (it->position > it->length) return truncated(lablen_r);
  if (it->position > it->limit) return outside(it);
  *lablen_r = b;
  return ovra_st_ok;
}

ovra_status ovra__domain_parse(ovra_state ads, int server, ovra_query qu,
                               vbuf *vb, int flags, const byte *dgram,
                               int dglen, int *position_io, int limit) {
  vb->used = 0;
  label_iter it;
  ovra__label_iter_start(&it, ads, server, qu, dgram, dglen, limit, *position_io, position_io);
  return ovra__domain_parse_labels(&it, ads, qu, vb, flags, dgram);
}

ovra_status ovra__domain_parse_labels(label_iter *it, ovra_state, ovra_query,
                                      vbuf *vb, int flags, const byte *dgram) {
  for (bool first = true;; first = false) {
    int lablen, labstart;
    ovra_status st = ovra__label_iter_next(it, &lablen, &labstart);
    if (st) return st;
    if (lablen < 0) {
      vb->used = 0;
      return ovra_st_ok;
    }
    if (!lablen) return ovra__vbuf_put_byte(vb, 0) ? ovra_st_ok : ovra_st_nomemory;
    if (!first && !ovra__vbuf_put_byte(vb, '.')) return ovra_st_nomemory;
    st = render_label(vb, flags, dgram + labstart, lablen);
    if (st) return st;
  }
}

// Undoes render_label: the text that ovra__domain_parse made of a name,
// quoted or not, back into the name's labels, byte for byte.  A backslash
// and three octal digits stand for one byte, a backslash and any other
// character for that character; every other character is itself.
int ovra__domain_unparse(const char *text, int length, byte *wire) {
  const char *p = text, *end = text + length;
  int used = 0, name_length = 0;
  while (p < end) {
    int lenbyte_at = used++;
    int lablen = 0;
    while (p < end && *p != '.') {
      byte c = (byte)*p++;
      if (c == '\\') {
        if (p == end) return -1;
        if (is_digit((byte)*p)) {
          if (end - p < 3) return -1;
          int value = 0;
          for (int i = 0; i < 3; i++, p++) {
            if (*p < '0' || *p > '7') return -1;
            value = value * 8 + (*p - '0');
          }
          if (value > 0xff) return -1;
          c = (byte)value;
        } else {
          c = (byte)*p++;
        }
      }
      wire[used++] = c;
      lablen++;
    }
    if (!lablen || lablen > DNS_MAXLABEL) return -1;
    name_length += lablen + (name_length ? 1 : 0);
    if (name_length > DNS_MAXDOMAIN) return -1;
    wire[lenbyte_at] = (byte)lablen;
    if (p < end && ++p == end) return -1;  // the renderer never ends on a dot
  }
  wire[used++] = 0;
  return used;
}

// RFC 4343 2: only the ASCII letters compare without regard to case.
int ovra__label_match(const byte *a, int alen, const byte *b, int blen) {
  if (alen != blen) return 0;
  for (int i = 0; i < alen; i++) {
    if (a[i] == b[i]) continue;
    byte upper = a[i] & ~0x20;
    if ((a[i] ^ b[i]) != 0x20 || upper < 'A' || upper > 'Z') return 0;
  }
  return 1;
}

// RFC 1035 4.1.3: NAME, then TYPE, CLASS, TTL (unsigned, RFC 2181 8),
// RDLENGTH and RDATA.
ovra_status ovra__findrr_anychk(ovra_query qu, int server, const byte *dgram,
                                int dglen, int *position_io, int *type_r,
                                int *class_r, unsigned long *ttl_r,
                                int *rdlen_r, int *rdstart_r,
                                const byte *expected_dgram, int expected_dglen,
                                int expected_position, int *owner_matched_r) {
  int pos = *position_io;
  label_iter owner;
  ovra__label_iter_start(&owner, qu->ads, server, qu, dgram, dglen, dglen, pos, &pos);
  label_iter expected;
  if (expected_dgram)
    ovra__label_iter_start(&expected, qu->ads, -1, nullptr, expected_dgram,
                           expected_dglen, expected_dglen, expected_position, nullptr);
  bool matching = expected_dgram != nullptr;
  for (;;) {
    int lablen, labstart;
    ovra_status st = ovra__label_iter_next(&owner, &lablen, &labstart);
    if (st) return st;
    if (lablen < 0) {
      *type_r = -1;
      return ovra_st_ok;
    }
    if (matching) {
      int elen, estart;
      // The expected name comes from a message we have walked before.
      st = ovra__label_iter_next(&expected, &elen, &estart);
      OVRA_ASSERT(!st && elen >= 0);
      if (!ovra__label_match(dgram + labstart, lablen, expected_dgram + estart, elen))
        matching = false;
    }
    if (!lablen) break;
  }
  if (owner_matched_r) *owner_matched_r = matching;
  return ovra__findrr_fixed(dgram, dglen, pos, position_io, type_r, class_r, ttl_r, rdlen_r, rdstart_r);
}

ovra_status ovra__findrr_owner(ovra_query qu, int server, const byte *dgram,
                               int dglen, int *position_io, int *type_r,
                               int *class_r, unsigned long *ttl_r,
                               int *rdlen_r, int *rdstart_r,
                               int *owner_matched_r) {
  if (!owner_matched_r)
    return ovra__findrr_anychk(qu, server, dgram, dglen, position_io, type_r, class_r,
                               ttl_r, rdlen_r, rdstart_r, nullptr, 0, 0, nullptr);
  // Once an alias is being followed, records belong to its target.
  if (qu->cname_datagram)
    return ovra__findrr_anychk(qu, server, dgram, dglen, position_io, type_r, class_r,
                               ttl_r, rdlen_r, rdstart_r, qu->cname_datagram,
                               qu->cname_length, qu->cname_offset, owner_matched_r);
  if (owner_points_at_question(qu, dgram, dglen, *position_io)) {
    *owner_matched_r = 1;
    return ovra__findrr_fixed(dgram, dglen, *position_io + 2, position_io, type_r, class_r, ttl_r,
                         rdlen_r, rdstart_r);
  }
  return ovra__findrr_anychk(qu, server, dgram, dglen, position_io, type_r, class_r,
                             ttl_r, rdlen_r, rdstart_r, qu->query_datagram,
                             qu->query_length, DNS_HDRSIZE, owner_matched_r);
}
