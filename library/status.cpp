// status.cpp - status texts and classes, and record info.
#include "internal.h"

#include <stdlib.h>

namespace {

// One status with its short name and its readable message.
struct status_row {
  int status;
  const char *abbrev;
  const char *message;
};

// Sorted by status for the binary search.
constexpr status_row status_table[] = {
  {ovra_st_ok, "ok", "OK"},
  {ovra_st_nomemory, "nomemory", "Out of memory"},
  {ovra_st_unknownrrtype, "unknownrrtype", "Query not implemented in DNS library"},
  {ovra_st_systemfail, "systemfail", "General resolver or system failure"},
  {ovra_st_timeout, "timeout", "DNS query timed out"},
  {ovra_st_allservfail, "allservfail", "All nameservers failed"},
  {ovra_st_norecurse, "norecurse", "Recursion denied by nameserver"},
  {ovra_st_invalidresponse, "invalidresponse", "Nameserver sent bad response"},
  {ovra_st_unknownformat, "unknownformat", "Nameserver used unknown format"},
  {ovra_st_rcodeservfail, "rcodeservfail", "Nameserver reports failure"},
  {ovra_st_rcodeformaterror, "rcodeformaterror", "Query not understood by nameserver"},
  {ovra_st_rcodenotimplemented, "rcodenotimplemented", "Query not implemented by nameserver"},
  {ovra_st_rcoderefused, "rcoderefused", "Query refused by nameserver"},
  {ovra_st_rcodeunknown, "rcodeunknown", "Nameserver sent unknown response code"},
  {ovra_st_inconsistent, "inconsistent", "Inconsistent resource records in DNS"},
  {ovra_st_prohibitedcname, "prohibitedcname", "DNS alias found where canonical name wanted"},
  {ovra_st_answerdomaininvalid, "answerdomaininvalid", "Found syntactically invalid domain name"},
  {ovra_st_answerdomaintoolong, "answerdomaintoolong", "Found overly-long domain name"},
  {ovra_st_invaliddata, "invaliddata", "Found invalid DNS data"},
  {ovra_st_querydomainwrong, "querydomainwrong", "Domain invalid for particular DNS query type"},
  {ovra_st_querydomaininvalid, "querydomaininvalid", "Domain name is syntactically invalid"},
  {ovra_st_querydomaintoolong, "querydomaintoolong", "Domain name or component is too long"},
  {ovra_st_nxdomain, "nxdomain", "No such domain"},
  {ovra_st_nodata, "nodata", "No such data"},
};
constexpr size_t n_statuses = sizeof status_table / sizeof status_table[0];
// Pins the row count, so adding or removing a row without updating this number fails to compile.
static_assert(n_statuses == 24);

struct class_row {
  // The first row has no previous bound, so it holds every value up to its own bound.
  int upper;  // a class holds the values above the previous row's bound up to this one
  const char *abbrev;
};

constexpr class_row class_table[] = {
  {ovra_st_ok, "ok"},
  {ovra_st_localfail_max, "localfail"},
  {ovra_st_remotefail_max, "remotefail"},
  {ovra_st_tempfail_max, "tempfail"},
  {ovra_st_misconfig_max, "misconfig"},
  {ovra_st_misquery_max, "misquery"},
  {ovra_st_permfail_max, "permfail"},
};
constexpr size_t n_classes = sizeof class_table / sizeof class_table[0];

// Requires the field to be strictly increasing under unsigned comparison, the same comparison the
// bsearch callbacks use. This checks the binary-search precondition at compile time and also
// rejects duplicate rows.
template <class T, size_t N> constexpr bool ascending(const T (&t)[N], int T::*field) {
  for (size_t i = 1; i < N; i++)
    if ((unsigned)(t[i - 1].*field) >= (unsigned)(t[i].*field)) return false;
  return true;
}
static_assert(ascending(status_table, &status_row::status));
static_assert(ascending(class_table, &class_row::upper));

// Statuses compare as unsigned, so a negative one lies beyond every row.
int compare_status(const void *key, const void *elem) {
  unsigned k = (unsigned)*static_cast<const int *>(key);
  unsigned v = (unsigned) static_cast<const status_row *>(elem)->status;
  return k < v ? -1 : k > v ? 1 : 0;
}

// The key lies after a row when it is above that row's bound, and before the row when it is at or
// below the previous row's bound. Otherwise it is in that row. For example, a key equal to
// ovra_st_tempfail_max matches tempfail, and one above it falls in misconfig. A key above the last
// bound matches no row, so the lookup answers null.
int compare_class(const void *key, const void *elem) {
  unsigned k = (unsigned)*static_cast<const int *>(key);
  const class_row *row = static_cast<const class_row *>(elem);
  if (k > (unsigned)row->upper) return 1;
  // The first row has no previous bound, so nothing lies before it.
  if (row != class_table && k <= (unsigned)row[-1].upper) return -1;
  return 0;
}

const status_row *find_status(ovra_status st) {
  return static_cast<const status_row *>(
      bsearch(&st, status_table, n_statuses, sizeof status_table[0], compare_status));
}

}  // namespace

// The three look-ups answer null for anything outside their tables; callers
// that print a status must be ready for that (and print the number instead).
const char *ovra_status_message(ovra_status st) {
  const status_row *row = find_status(st);
  return row ? row->message : nullptr;
}

const char *ovra_status_abbrev(ovra_status st) {
  const status_row *row = find_status(st);
  return row ? row->abbrev : nullptr;
}

const char *ovra_status_class(ovra_status st) {
  const class_row *row = static_cast<const class_row *>(
      bsearch(&st, class_table, n_classes, sizeof class_table[0], compare_class));
  return row ? row->abbrev : nullptr;
}

ovra_status ovra_rr_info(ovra_rrtype type, const char **typename_r, const char **formatname_r,
                         int *recordsize_r, const void *record, char **text_r) {
  // An unknown type returns before any output pointer is written.
  const typeinfo *row = ovra__type_lookup(type);
  if (!row) return ovra_st_unknownrrtype;
  if (typename_r) *typename_r = row->type_name;
  if (formatname_r) *formatname_r = row->format_name;
  // Each output pointer is optional. The size comes from the row's own rr_size function, which is
  // given the row and the type.
  if (recordsize_r) *recordsize_r = row->rr_size(row, type);
  // Without a record, only the type information is produced and text_r is ignored. With a record,
  // text_r must not be null.
  if (!record) return ovra_st_ok;
  OVRA_ASSERT(text_r);

  vbuf vb;
  ovra__vbuf_setup(&vb);
  ovra_status st = row->to_text(&vb, type, record);
  // When conversion fails, the buffer is released and *text_r is left unwritten.
  if (st) {
    ovra__vbuf_release(&vb);
    return st;
  }
  // A terminating NUL is appended. If that fails, nomemory is returned and nothing is handed back.
  if (!ovra__vbuf_put_byte(&vb, 0)) {
    ovra__vbuf_release(&vb);
    return ovra_st_nomemory;
  }
  // Checks that the text holds no NUL before its terminator. The buffer is then shrunk to exactly
  // used bytes; if realloc fails, the larger original buffer is returned instead, and it is still
  // valid.
  OVRA_ASSERT(strlen(reinterpret_cast<char *>(vb.buf)) == (size_t)vb.used - 1);

  // The caller keeps the text for as long as it likes: hand back no slack.
  void *shrunk = sys::realloc(vb.buf, (size_t)vb.used);
  *text_r = static_cast<char *>(shrunk ? shrunk : vb.buf);
  return ovra_st_ok;
}

// Ignores the type and returns the fixed record size stored in the row.
int ovra__rr_size_fixed(const typeinfo *row, ovra_rrtype) { return row->record_size; }
