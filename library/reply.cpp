// reply.cpp - reply processing: matching a reply to its query and deciding its fate.
//
// Every name and record of the reply is read through the label iterator and
// the record finder of names.cpp, which check each access against the end of
// the message; the header is read only once the message is known to hold it.
#include "internal.h"

namespace {

// RFC 1035 4.1.1 header bits.
constexpr byte HDR_QR = 0x80;
constexpr byte HDR_OPCODE = 0x78;
constexpr byte HDR_TC = 0x02;
constexpr byte HDR_RD = 0x01;
constexpr byte HDR_RA = 0x80;
constexpr byte HDR_RCODE = 0x0f;

enum rcode_value { rcode_noerror = 0, rcode_formerr = 1, rcode_servfail = 2, rcode_nxdomain = 3,
                   rcode_notimp = 4, rcode_refused = 5 };

// The header fields the processing reads, taken out once.
struct reply_header {
  int id;
  byte flags1, flags2;
  int qdcount, ancount, nscount, arcount;
  int rcode() const { return flags2 & HDR_RCODE; }
  bool truncated() const { return flags1 & HDR_TC; }
};

// One resource record header as the record finder reports it.
struct rr_header {
  int start;  // offset of the owner name
  int type, rrclass, rdlen, rdstart;
  unsigned long ttl;
  int owner_matched;
};

// Reads the record at *pos, comparing its owner with the name the query is
// after; rr.type is -1 when the record runs past the end of the message.
ovra_status read_rr(ovra_query qu, int server, const byte *dgram, int dglen, int *pos,
                    rr_header *rr, bool match_owner) {
  rr->start = *pos;
  rr->owner_matched = 0;
  // The question of a matched reply is our own byte for byte, so an owner
  // that is a pointer to it is our name (what ovra__findrr_owner would find
  // by comparing the question with our datagram once more).
  if (match_owner && !qu->cname_datagram && dglen - *pos >= 2 && dgram[*pos] == 0xc0 &&
      dgram[*pos + 1] == DNS_HDRSIZE) {
    rr->owner_matched = 1;
    return ovra__findrr_fixed(dgram, dglen, *pos + 2, pos, &rr->type, &rr->rrclass, &rr->ttl,
                              &rr->rdlen, &rr->rdstart);
  }
  return ovra__findrr_owner(qu, server, dgram, dglen, pos, &rr->type, &rr->rrclass, &rr->ttl,
                            &rr->rdlen, &rr->rdstart, match_owner ? &rr->owner_matched : nullptr);
}

// The query this reply answers: same id, same question byte for byte, and,
// by UDP, sent to the nameserver the reply came from.  Taken off its queue.
// The first such query of the queue: the id chain holds the queries of both
// waiting queues in the order they joined, so its queries of one queue stand
// in that queue's order.
ovra_query find_query(ovra_state ads, const reply_header &h, const byte *dgram, int dglen,
                      int server, bool via_tcp) {
  const int state = via_tcp ? query_tcpw : query_tosend;
  const ovra_query first = ovra__idindex_head(ads, h.id);
  for (ovra_query qu = first; qu; qu = qu->idnext == first ? nullptr : qu->idnext) {
    if (qu->id != h.id || qu->state != state || qu->query_length > dglen) continue;
    if (memcmp(dgram + DNS_HDRSIZE, qu->query_datagram + DNS_HDRSIZE,
               (size_t)(qu->query_length - DNS_HDRSIZE)))
      continue;
    if (!via_tcp && !(qu->udpsent & (1UL << server))) continue;
    ovra__wait_unlink(ads, qu);
    return qu;
  }
  return nullptr;
}

// Ends a query on an RCODE other than NOERROR and NXDOMAIN.  Returns false
// when the code is one of those two and processing goes on.
bool rcode_failure(ovra_state ads, int server, ovra_query qu, int rcode) {
  ovra_status st;
  switch (rcode) {
  case rcode_noerror:
  case rcode_nxdomain:
    return false;
  case rcode_formerr:
    ovra__log_warning(ads, server, qu, "server cannot understand our query (Format Error)");
    st = ovra_st_rcodeformaterror;
    break;
  case rcode_servfail:
    if (!qu) ovra__log_debug(ads, server, qu, "server failure on unidentifiable query");
    st = ovra_st_rcodeservfail;
    break;
  case rcode_notimp:
    ovra__log_warning(ads, server, qu, "server claims not to implement our query");
    st = ovra_st_rcodenotimplemented;
    break;
  case rcode_refused:
    ovra__log_debug(ads, server, qu, "server refused our query");
    st = ovra_st_rcoderefused;
    break;
  default:
    ovra__log_warning(ads, server, qu, "server gave unknown response code %d", rcode);
    st = ovra_st_rcodeunknown;
    break;
  }
  // The other nameservers are not asked: they would most likely agree.
  if (qu) ovra__query_error(qu, st);
  return true;
}

void unmatched_reply(ovra_state ads, int server, const reply_header &h, const byte *dgram,
                     int dglen) {
  if (h.qdcount == 1) {
    if (ads->initflags & ovra_iflag_debug) {
      vbuf_guard scratch;
      ovra__log_debug(ads, server, nullptr, "reply not found, id %02x, query owner %s", h.id,
                      ovra__domain_text_for_log(ads, server, nullptr, &scratch.vb, dgram, dglen,
                                                DNS_HDRSIZE));
    }
  } else if (!h.qdcount) {
    ovra__log_diag(ads, server, nullptr, "server sent reply without quoting our question");
  } else {
    ovra__log_diag(ads, server, nullptr, "server claimed to answer %d questions with one message",
                   h.qdcount);
  }
}

// The reply processing of one matched query.  Every road ends with the query
// on exactly one queue again.
class reply_road {
public:
  reply_road(ovra_state ads, ovra_query qu, const reply_header &h, const byte *dgram, int dglen,
             int server, bool via_tcp, struct timeval now)
      : ads(ads), qu(qu), h(h), dgram(dgram), dglen(dglen), server(server), via_tcp(via_tcp),
        now(now), wanted_type(qu->answer->type & ovra_type_dnsmask) {}

  void run();

private:
  enum class step { parse, negative, truncated, resend, done };

  step answer_pass();
  step follow_cname(const rr_header &rr);
  void parse_pass();
  step negative_answer();
  step truncation();
  void resend();
  const char *domain_text(vbuf *scratch, int offset) {
    return ovra__domain_text_for_log(ads, server, qu, scratch, dgram, dglen, offset);
  }
  step fail(ovra_status st) {
    ovra__query_error(qu, st);
    return step::done;
  }

  ovra_state ads;
  ovra_query qu;
  const reply_header &h;
  const byte *dgram;
  int dglen, server;
  bool via_tcp;
  struct timeval now;
  int wanted_type;

  int wanted = 0;            // records of the wanted type counted so far
  int first_wanted = -1;     // index of the first of them in the answer section
  bool cname_here = false;   // this reply gave the alias being followed
  int authority_start = 0;   // where the answer section ended

  // The answer records as the first pass read them, for the second pass to
  // take over rather than read again, while the section fits.
  static constexpr int REMEMBERED = 16;
  rr_header answers[REMEMBERED];
};

void reply_road::run() {
  step next = answer_pass();
  if (next == step::negative) next = negative_answer();
  if (next == step::truncated) next = truncation();
  if (next == step::resend) resend();
  if (next == step::parse) parse_pass();
}

reply_road::step reply_road::answer_pass() {
  int pos = qu->query_length;  // the question ends where ours does
  for (int index = 0; index < h.ancount; index++) {
    rr_header rr;
    ovra_status st = read_rr(qu, server, dgram, dglen, &pos, &rr, true);
    if (st) return fail(st);
    if (rr.type < 0) return step::truncated;
    if (index < REMEMBERED) answers[index] = rr;
    if (rr.rrclass != DNS_CLASS_IN) {
      ovra__log_diag(ads, server, qu, "ignoring answer RR with wrong class %d (expected IN=%d)",
                     rr.rrclass, DNS_CLASS_IN);
      continue;
    }
    if (!rr.owner_matched) {
      if (ads->initflags & ovra_iflag_debug) {
        vbuf_guard scratch;
        ovra__log_debug(ads, server, qu, "ignoring RR with an unexpected owner %s",
                        domain_text(&scratch.vb, rr.start));
      }
      continue;
    }
    if (rr.type == DNS_TYPE_CNAME && wanted_type != DNS_TYPE_CNAME) {
      if (qu->flags & ovra_qflag_cname_reject) return fail(ovra_st_prohibitedcname);
      if (qu->cname_datagram) {
        // RFC 1034 3.6.2: a canonical name is not itself an alias.
        vbuf_guard scratch;
        ovra__log_debug(ads, server, qu, "allegedly canonical name %s is actually alias for %s",
                        qu->answer->cname, domain_text(&scratch.vb, rr.rdstart));
        return fail(ovra_st_prohibitedcname);
      }
      if (wanted) {
        vbuf_guard scratch;
        ovra__log_debug(ads, server, qu, "ignoring CNAME (to %s) coexisting with RR",
                        domain_text(&scratch.vb, rr.rdstart));
        continue;
      }
      step next = follow_cname(rr);
      if (next != step::parse) return next;
      continue;
    }
    if (rr.type == wanted_type) {
      if (!wanted) first_wanted = index;
      wanted++;
      continue;
    }
    ovra__log_debug(ads, server, qu, "ignoring answer RR with irrelevant type %d", rr.type);
  }
  authority_start = pos;
  if (h.truncated()) return step::truncated;
  return wanted ? step::parse : step::negative;
}

// Takes the alias: from here on, records are matched against its target.
// Returns step::parse to go on with the answer section.
reply_road::step reply_road::follow_cname(const rr_header &rr) {
  qu->cname_length = dglen;
  qu->cname_offset = rr.rdstart;
  int pos = rr.rdstart;
  int quoting = (qu->flags & ovra_qflag_qc_cname) ? 0 : domain_parse_quote_ok;
  ovra_status st = ovra__domain_parse(ads, server, qu, &qu->work_vb, quoting, dgram, dglen, &pos,
                                      rr.rdstart + rr.rdlen);
  if (st) return fail(st);
  if (!qu->work_vb.used) return step::truncated;
  char *cname = static_cast<char *>(ovra__preserved_alloc(qu, (size_t)qu->work_vb.used));
  if (!cname) return fail(ovra_st_nomemory);
  memcpy(cname, qu->work_vb.buf, (size_t)qu->work_vb.used);
  qu->answer->cname = cname;
  byte *copy = static_cast<byte *>(ovra__private_alloc(qu, (size_t)dglen));
  if (!copy) return fail(ovra_st_nomemory);
  memcpy(copy, dgram, (size_t)dglen);
  qu->cname_datagram = copy;
  ovra__update_expires(qu, rr.ttl, now);
  wanted = 0;
  cname_here = true;
  return step::parse;
}

void reply_road::parse_pass() {
  ovra_answer *ans = qu->answer;
  void *rrs = ovra__interim_alloc(qu, (size_t)ans->rrsz * (size_t)wanted);
  if (!rrs) {
    fail(ovra_st_nomemory);
    return;
  }
  ans->rrs.untyped = rrs;
  parseinfo pai = {ads, qu, server, dgram, dglen, authority_start, h.nscount, h.arcount, now};

  // Reading the records again would find what the first pass found: the
  // alias it may have taken came before the first wanted record, and its
  // reads of the records from there on already matched against the alias.
  const bool remembered = h.ancount <= REMEMBERED;
  int pos = qu->query_length;
  int parsed = 0;
  for (int index = 0; index < h.ancount; index++) {
    rr_header rr;
    if (remembered) {
      rr = answers[index];
    } else {
      ovra_status st = read_rr(qu, server, dgram, dglen, &pos, &rr, true);
      OVRA_ASSERT(!st && rr.type >= 0);  // the first pass read the same records
    }
    if (index < first_wanted || rr.type != wanted_type || rr.rrclass != DNS_CLASS_IN ||
        !rr.owner_matched)
      continue;
    OVRA_ASSERT(parsed < wanted);
    ovra__update_expires(qu, rr.ttl, now);
    ovra_status st = qu->type_row->parse(&pai, rr.rdstart, rr.rdstart + rr.rdlen,
                             static_cast<byte *>(rrs) + (size_t)parsed * (size_t)ans->rrsz);
    if (st) {
      fail(st);
      return;
    }
    parsed++;
  }
  OVRA_ASSERT(parsed == wanted);
  ans->nrrs = parsed;

  if (qu->children.head) {
    qu->state = query_childw;
    list_link_tail<QueueLinks>(ads->childw, qu);
  } else {
    ovra__query_complete(qu);
  }
}

// RFC 2308: the SOA of the authority section says how long a negative
// answer holds; NS records without one make a referral.
reply_road::step reply_road::negative_answer() {
  int pos = authority_start;
  bool ns_seen = false;
  unsigned long soa_ttl = 0;
  bool soa_seen = false;
  for (int index = 0; index < h.nscount && !soa_seen; index++) {
    rr_header rr;
    ovra_status st = read_rr(qu, server, dgram, dglen, &pos, &rr, false);
    if (st) return fail(st);
    if (rr.type < 0) return step::truncated;
    if (rr.rrclass != DNS_CLASS_IN) {
      ovra__log_diag(ads, server, qu, "ignoring authority RR with wrong class %d (expected IN=%d)",
                     rr.rrclass, DNS_CLASS_IN);
      continue;
    }
    if (rr.type == DNS_TYPE_NS) {
      ns_seen = true;
    } else if (rr.type == DNS_TYPE_SOA) {
      soa_seen = true;
      soa_ttl = rr.ttl;
    }
  }

  if (h.rcode() == rcode_nxdomain) {
    ovra__update_expires(qu, soa_ttl, now);
    if ((qu->flags & ovra_qflag_search) && !qu->cname_datagram) {
      if (qu->state == query_tcpw) qu->state = query_tosend;
      ovra__search_step(ads, qu, now);
      return step::done;
    }
    return fail(ovra_st_nxdomain);
  }
  if (ns_seen && !soa_seen) {
    if (cname_here) return step::resend;  // ask for the canonical name itself
    if (!(h.flags2 & HDR_RA)) {
      ovra__log_diag(ads, server, qu, "server is not willing to do recursive lookups for us");
      return fail(ovra_st_norecurse);
    }
    if (!(h.flags1 & HDR_RD)) {
      ovra__log_diag(ads, server, qu, "server thinks we didn't ask for recursive lookup");
      return fail(ovra_st_invalidresponse);
    }
    ovra__log_debug(ads, server, qu, "server claims to do recursion, but gave us a referral");
    return fail(ovra_st_invalidresponse);
  }
  ovra__update_expires(qu, soa_ttl, now);
  return fail(ovra_st_nodata);
}

reply_road::step reply_road::truncation() {
  if (!h.truncated()) {
    ovra__log_diag(ads, server, qu, "server sent datagram which points outside itself");
    return fail(ovra_st_invalidresponse);
  }
  // Judged by the transport the reply came on too: a query that went to TCP
  // for its length alone does not carry the flag.
  if (via_tcp || (qu->flags & ovra_qflag_tcp)) {
    ovra__log_diag(ads, server, qu, "server sent datagram with TC over TCP");
    return fail(ovra_st_invalidresponse);
  }
  qu->flags |= ovra_qflag_tcp;
  return step::resend;
}

void reply_road::resend() {
  if (qu->cname_datagram) {
    ovra_status st = ovra__mkquery_frdgram(ads, &qu->work_vb, &qu->id, qu->cname_datagram,
                                           qu->cname_length, qu->cname_offset, qu->answer->type,
                                           qu->flags);
    if (st) {
      fail(st);
      return;
    }
    byte *datagram = static_cast<byte *>(sys::realloc(qu->query_datagram, (size_t)qu->work_vb.used));
    if (!datagram) {
      fail(ovra_st_nomemory);
      return;
    }
    memcpy(datagram, qu->work_vb.buf, (size_t)qu->work_vb.used);
    qu->query_datagram = datagram;
    qu->query_length = qu->work_vb.used;
  }
  if (qu->state == query_tcpw) qu->state = query_tosend;
  qu->retries = 0;
  ovra__reset_preserved(qu);
  ovra__query_send(qu, now);
}

}  // namespace

void ovra__procdgram(ovra_state ads, const byte *dgram, int dglen, int server, int via_tcp,
                     struct timeval now) {
  OVRA_ASSERT(server >= 0 && server < ads->nservers);
  if (dglen < DNS_HDRSIZE) {
    ovra__log_diag(ads, server, nullptr, "received datagram too short for message header (%d)",
                   dglen);
    return;
  }
  reply_header h;
  h.id = (int)get_u16(dgram);
  h.flags1 = dgram[2];
  h.flags2 = dgram[3];
  h.qdcount = (int)get_u16(dgram + 4);
  h.ancount = (int)get_u16(dgram + 6);
  h.nscount = (int)get_u16(dgram + 8);
  h.arcount = (int)get_u16(dgram + 10);
  if (!(h.flags1 & HDR_QR)) {
    ovra__log_diag(ads, server, nullptr, "server sent us a query, not a response");
    return;
  }
  if (h.flags1 & HDR_OPCODE) {
    ovra__log_diag(ads, server, nullptr, "server sent us unknown opcode %d (wanted 0=QUERY)",
                   (h.flags1 & HDR_OPCODE) >> 3);
    return;
  }

  ovra_query qu = h.qdcount == 1 ? find_query(ads, h, dgram, dglen, server, via_tcp) : nullptr;
  // A connection that has answered a query may break later at no cost to
  // the queries still waiting on it (see ovra__tcp_broken).
  if (qu && via_tcp && ads->tcpstate == server_ok) ads->tcpanswered = true;
  if (rcode_failure(ads, server, qu, h.rcode())) return;
  if (!qu) {
    unmatched_reply(ads, server, h, dgram, dglen);
    return;
  }
  reply_road(ads, qu, h, dgram, dglen, server, via_tcp != 0, now).run();
}
