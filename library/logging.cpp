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

// The query context names the question of the query's own datagram.
static void log_query_context(ovra_state ads, ovra_query qu) {
  vbuf_guard scratch;
  const char *domain =
      ovra__domain_text_for_log(qu->ads, -1, nullptr, &scratch.vb, qu->query_datagram,
                                qu->query_length, DNS_HDRSIZE);
  const typeinfo *row = qu->type_row;
  // The generic row has no type name of its own; the DNS type number in the
  // usual presentation (RFC 3597 section 5) says which type was asked for.
  char generic_name[sizeof "TYPE65535"];
  const char *type_name = "<unknown>";
  if (row && row->type_name) {
    type_name = row->type_name;
  } else if (row) {
    snprintf(generic_name, sizeof generic_name, "TYPE%d",
             qu->answer->type & ovra_type_dnsmask);
    type_name = generic_name;
  }
  ovra__log_printf(ads, "%sQNAME=%s, QTYPE=%s", " (", domain, type_name);
  if (row && row->format_name) ovra__log_printf(ads, "(%s)", row->format_name);
}

void ovra__log_line(ovra_state ads, const char *kind, int suppress_bits,
                    int serv, ovra_query qu, const char *fmt, va_list al) {
  if (!ads->logcallback) return;
  if (!(ads->initflags & ovra_iflag_debug)) {
    if (!suppress_bits) return;
    if (ads->initflags & suppress_bits) return;
  }

  if (ads->initflags & ovra_iflag_pid_monotonic)
    ovra__log_printf(ads, "ovra%s [%ld]: ", kind, (long)sys::getpid());
  else
    ovra__log_printf(ads, "ovra%s: ", kind);
  ovra__log_va(ads, fmt, al);

  const char *separator = " (";
  const char *end = "\n";
  if (qu && qu->query_datagram) {
    log_query_context(ads, qu);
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
