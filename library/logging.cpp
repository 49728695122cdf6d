// logging.cpp - diagnostic lines, their suppression and context, and the default file logger.
#include "internal.h"

#include <stdio.h>

void ovra__log_to_file(ovra_state, void *logdata, const char *fmt, va_list al) {
  vfprintf(static_cast<FILE *>(logdata), fmt, al);
}

void ovra__log_va(ovra_state ads, const char *fmt, va_list al) {
  OVRA_ASSERT(ads->logcallback);
  ads->logcallback(ads, ads->logdata, fmt, al);
}

void ovra__log_printf(ovra_state ads, const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  ovra__log_va(ads, fmt, al);
  va_end(al);
}

// The texts handed out when a name cannot be rendered are static, so that a
// caller printing the result with "%s" always has something to print.
static constexpr const char truncated_text[] = "<truncated ...>";

const char *ovra__domain_text_for_log(ovra_state ads, int serv, ovra_query qu,
                                      vbuf *vb, const byte *datagram,
                                      int length, int offset) {
  int position = offset;
  ovra_status st = ovra__domain_parse(ads, serv, qu, vb, domain_parse_quote_ok,
                                      datagram, length, &position, length);
  if (st == ovra_st_nomemory) return "<cannot report domain... out of memory>";
  if (st) {
    vb->used = 0;
    if (!(ovra__vbuf_put_str(vb, "<bad format... ") &&
          ovra__vbuf_put_str(vb, ovra_status_message(st)) &&
          ovra__vbuf_put_str(vb, ">") && ovra__vbuf_put_byte(vb, 0)))
      return "<cannot report bad format... out of memory>";
  }
  if (!vb->used) {
    // The parser reports a name cut off by the end of the datagram as
    // success with nothing stored.
    if (!ovra__vbuf_put(vb, truncated_text, sizeof truncated_text))
      return truncated_text;
  }
  return reinterpret_cast<const char *>(vb->buf);
}

// The type part of the query context.  The generic row has no type name of
// its own; the DNS type number in its usual presentation (RFC 3597 section 5)
// says what was asked for.
static const char *query_type_name(ovra_query qu, char (&generic_name)[sizeof "TYPE65535"]) {
  const typeinfo *row = qu->type_row;
  if (!row) return "<unknown>";
  if (row->type_name) return row->type_name;
  snprintf(generic_name, sizeof generic_name, "TYPE%d", qu->answer->type & ovra_type_dnsmask);
  return generic_name;
}

void ovra__log_line(ovra_state ads, const char *kind, int suppress_bits,
                    int serv, ovra_query qu, const char *fmt, va_list al) {
  if (!ads->logcallback) return;
  if (!(ads->initflags & ovra_iflag_debug)) {
    if (!suppress_bits) return;
    if (ads->initflags & suppress_bits) return;
  }

  // The query context names the question of the query's own datagram.  It is
  // rendered before the line starts, so that anything the name parser has to
  // say cannot land in the middle of the line.
  bool with_query = qu && qu->query_datagram;
  vbuf_guard scratch;
  const char *domain = nullptr, *type_name = nullptr;
  char generic_name[sizeof "TYPE65535"];
  if (with_query) {
    domain = ovra__domain_text_for_log(qu->ads, -1, nullptr, &scratch.vb, qu->query_datagram,
                                       qu->query_length, DNS_HDRSIZE);
    type_name = query_type_name(qu, generic_name);
  }

  if (ads->initflags & ovra_iflag_pid_monotonic)
    ovra__log_printf(ads, "ovra%s [%ld]: ", kind, (long)sys::getpid());
  else
    ovra__log_printf(ads, "ovra%s: ", kind);
  ovra__log_va(ads, fmt, al);

  const char *separator = " (";
  const char *end = "\n";
  if (with_query) {
    ovra__log_printf(ads, "%sQNAME=%s, QTYPE=%s", " (", domain, type_name);
    if (qu->type_row && qu->type_row->format_name)
      ovra__log_printf(ads, "(%s)", qu->type_row->format_name);
    separator = ", ";
    end = ")\n";
  }
  if (serv >= 0) {
    OVRA_ASSERT(serv < ads->nservers);
    char addrtext[ADDR_TEXT_BUFSZ];
    ovra__log_printf(ads, "%sNS=%s", separator,
                     ovra__sockaddr_ntoa(&ads->servers[serv].addr.sa, addrtext));
    end = ")\n";
  }
  ovra__log_printf(ads, "%s", end);
}

void ovra__log_debug(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  ovra__log_line(ads, " debug", 0, serv, qu, fmt, al);
  va_end(al);
}

void ovra__log_warning(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  ovra__log_line(ads, " warning", ovra_iflag_quiet | ovra_iflag_no_warnings, serv, qu,
                 fmt, al);
  va_end(al);
}

void ovra__log_diag(ovra_state ads, int serv, ovra_query qu, const char *fmt, ...) {
  va_list al;
  va_start(al, fmt);
  ovra__log_line(ads, "", ovra_iflag_quiet, serv, qu, fmt, al);
  va_end(al);
}
