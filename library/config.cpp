// config.cpp - reading the resolver configuration from files, texts and the environment.
#include "internal.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

namespace {

// Every source is read line by line into a buffer of this size: a file line
// holds at most 1998 characters besides its newline, a text line at most 1999.
constexpr int CONFIG_LINE_BUFSZ = 2000;

// A sortlist word is copied before it is split at its '/'.
constexpr int SORTLIST_WORD_MAX = 200;

// Files read through nested "include" lines, the top-level file not counted.
// A loop through differently spelled names of one file ends here at the latest.
constexpr int INCLUDE_DEPTH_MAX = 10;

// Where a configuration line comes from: its name and line number for the
// messages, and for files the chain of files whose "include" lines led here.
struct config_source {
  const char *name;
  int line;  // -1 for the environment variables, which have no lines
  bool is_file;
  int depth;  // include lines between the top-level source and this one
  const config_source *includer;
};

constexpr config_source variable_source(const char *name) {
  return config_source{name, -1, false, 0, nullptr};
}

constexpr const char supplied_text_name[] = "<supplied configuration text>";

// Only these separate words; every other control character, carriage return
// included, is part of a word.
constexpr bool config_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

const char *skip_space(const char *p) {
  while (config_space(*p)) p++;
  return p;
}

// Takes the next word of the text at *cursor into *word; false when none is left.
bool next_word(const char **cursor, std::string_view *word) {
  const char *p = skip_space(*cursor);
  if (!*p) return false;
  const char *start = p;
  while (*p && !config_space(*p)) p++;
  *word = std::string_view(start, (size_t)(p - start));
  *cursor = p;
  return true;
}

int word_len(std::string_view w) { return (int)w.size(); }

// Not starts_with: it goes through substr, whose range check an unoptimised
// build keeps, and with it a call into the C++ runtime.
bool has_prefix(std::string_view w, std::string_view prefix) {
  return w.size() >= prefix.size() && memcmp(w.data(), prefix.data(), prefix.size()) == 0;
}

// Options of the system's own resolver that only tune that resolver: a
// generated resolv.conf carries them, and they ask nothing of this one.
// Options that ask for a behaviour this library lacks (use-vc, no-aaaa,
// no-tld-query) are not here, so that they are reported as unknown.
constexpr std::string_view foreign_option_prefixes[] = {"timeout:", "attempts:"};
constexpr std::string_view foreign_option_words[] = {
    "rotate", "no-check-names", "inet6", "edns0", "trust-ad", "no-reload", "single-request",
    "single-request-reopen", "ip6-bytestring", "ip6-dotint", "no-ip6-dotint"};

bool foreign_option(std::string_view word) {
  for (std::string_view prefix : foreign_option_prefixes)
    if (has_prefix(word, prefix)) return true;
  for (std::string_view known : foreign_option_words)
    if (word == known) return true;
  return false;
}

// The part of a word after a prefix it is known to have.  (substr would do,
// but its range check would tie the library to the C++ runtime.)
std::string_view after_prefix(std::string_view w, size_t n) { return {w.data() + n, w.size() - n}; }

// The first error is the one reported by the init, except that an error that
// makes every init fail takes the place of a recorded EINVAL: the file road
// passes over EINVAL (a malformed line), and must not pass over a file that
// could not be read just because a malformed line came first.
void record_conferror(ovra_state ads, int err) {
  if (!ads->conferror || (ads->conferror == EINVAL && err != EINVAL)) ads->conferror = err;
}

typedef int line_getter(ovra_state ads, void *context, const char *source,
                        int line, char *buf, int bufsize);
void read_config_lines(ovra_state ads, config_source *src, line_getter *getter, void *context);
void read_config_file(ovra_state ads, const char *filename, bool warn_missing,
                      const config_source *includer);

// Drops what is left of an over-long or unreadable line.
void skip_rest_of_line(FILE *file) {
  int c;
  do c = getc(file);
  while (c != EOF && c != '\n');
}

int config_line_from_file(ovra_state ads, void *context, const char *source, int line,
                          char *buf, int bufsize) {
  FILE *file = static_cast<FILE *>(context);
  int n = 0;
  for (;;) {
    if (n == bufsize - 1) {
      ovra__log_diag(ads, -1, nullptr, "%s:%d: line too long, ignored", source, line);
      record_conferror(ads, EINVAL);
      skip_rest_of_line(file);
      return -2;
    }
    int c = getc(file);
    if (c == EOF) {
      if (ferror(file)) {
        int err = ovra__failure_errno();
        record_conferror(ads, err);
        ovra__log_diag(ads, -1, nullptr, "%s:%d: read error: %s", source, line, strerror(err));
        return -1;
      }
      if (!n) return -1;
      break;
    }
    if (c == '\n') break;
    if (!c) {
      ovra__log_diag(ads, -1, nullptr, "%s:%d: line contains nul, ignored", source, line);
      record_conferror(ads, EINVAL);
      skip_rest_of_line(file);
      return -2;
    }
    buf[n++] = (char)c;
  }
  buf[n] = 0;
  return n;
}

// Both ';' and newline end a line of text, so a ';' never stands inside one.
int config_line_from_text(ovra_state ads, void *context, const char *source, int line,
                          char *buf, int bufsize) {
  const char **cursor = static_cast<const char **>(context);
  const char *p = *cursor;
  if (!p || !*p) return -1;
  if (*p == ';' || *p == '\n') p++;
  const char *end = p + strcspn(p, ";\n");
  *cursor = end;
  size_t length = (size_t)(end - p);
  if (length >= (size_t)bufsize) {
    ovra__log_diag(ads, -1, nullptr, "%s:%d: line too long, ignored", source, line);
    record_conferror(ads, EINVAL);
    return -2;
  }
  memcpy(buf, p, length);
  buf[length] = 0;
  return (int)length;
}

// ---------------------------------------------------------------------------
// Directives.

void ccf_options(ovra_state ads, const config_source *src, const char *arg) {
  if (!arg) return;
  std::string_view word;
  while (next_word(&arg, &word)) {
    if (word == "debug") {
      ads->initflags |= ovra_iflag_debug;
    } else if (has_prefix(word, "ndots:")) {
      std::string_view digits = after_prefix(word, sizeof "ndots:" - 1);
      // A plain decimal number: strtoul alone would also take a sign.
      char *end;
      unsigned long v = 0;
      bool ok = !digits.empty() && digits[0] >= '0' && digits[0] <= '9';
      if (ok) {
        v = strtoul(digits.data(), &end, 10);
        ok = end == digits.data() + digits.size() && v <= (unsigned long)INT_MAX;
      }
      if (ok)
        ads->ndots = (int)v;
      else
        ovra__config_error(ads, src->name, src->line, "option `%.*s' malformed or has bad value",
                           word_len(word), word.data());
    } else if (has_prefix(word, "ovra_checkc:")) {
      std::string_view value = after_prefix(word, sizeof "ovra_checkc:" - 1);
      if (value == "entex") {
        ads->initflags &= ~ovra_iflag_checkc_freq;
        ads->initflags |= ovra_iflag_checkc_entex;
      } else if (value == "freq") {
        ads->initflags |= ovra_iflag_checkc_freq;
      } else if (value == "none") {
        ads->initflags &= ~ovra_iflag_checkc_freq;
      } else {
        ovra__config_error(ads, src->name, src->line,
                           "option ovra_checkc has bad value `%.*s' (must be none, entex or freq",
                           word_len(value), value.data());
      }
    } else if (word == "ovra_af:any") {
      ads->initflags &= ~(ovra_iflag_want_ipv4 | ovra_iflag_want_ipv6);
    } else if (has_prefix(word, "ovra_af:")) {
      ads->initflags &= ~(ovra_iflag_want_ipv4 | ovra_iflag_want_ipv6);
      std::string_view list = after_prefix(word, sizeof "ovra_af:" - 1);
      for (;;) {
        size_t comma = list.find(',');
        std::string_view item(list.data(), comma == std::string_view::npos ? list.size() : comma);
        if (item == "ipv4") {
          ads->initflags |= ovra_iflag_want_ipv4;
        } else if (item == "ipv6") {
          ads->initflags |= ovra_iflag_want_ipv6;
        } else {
          if (ads->reportunkcfg)
            ovra__log_diag(ads, -1, nullptr,
                           "%s:%d: option ovra_af has bad value or entry `%.*s' (option must be "
                           "`any', or list of `ipv4',`ipv6')",
                           src->name, src->line, word_len(item), item.data());
          break;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (word == "ovra_ignoreunkcfg") {
      ads->reportunkcfg = 0;
    } else if (foreign_option(word)) {
      // Accepted, and nothing to do.
    } else if (ads->reportunkcfg) {
      ovra__log_diag(ads, -1, nullptr, "%s:%d: unknown option `%.*s'", src->name, src->line,
                     word_len(word), word.data());
    }
  }
}

void ccf_search(ovra_state ads, const config_source *, const char *arg) {
  if (!arg) return;
  int count = 0;
  size_t room = 0;
  std::string_view word;
  for (const char *p = arg; next_word(&p, &word);) {
    count++;
    room += word.size() + 1;
  }
  char **list = nullptr;
  if (count) {
    list = static_cast<char **>(sys::malloc(sizeof *list * (size_t)count));
    if (!list) {
      record_conferror(ads, ovra__failure_errno());
      return;
    }
    char *block = static_cast<char *>(sys::malloc(room));
    if (!block) {
      record_conferror(ads, ovra__failure_errno());
      sys::free(list);
      return;
    }
    int i = 0;
    for (const char *p = arg; next_word(&p, &word);) {
      list[i++] = block;
      memcpy(block, word.data(), word.size());
      block += word.size();
      *block++ = 0;
    }
  }
  ovra__searchlist_release(ads);
  ads->searchlist = list;
  ads->nsearchlist = count;
}

void ccf_nameserver(ovra_state ads, const config_source *src, const char *arg) {
  ovra_sockaddr sa;
  socklen_t len = sizeof sa;
  int r = ovra_text2addr(arg, 53, 0, &sa.sa, &len);
  if (r == EINVAL) {
    ovra__config_error(ads, src->name, src->line, "invalid nameserver address `%s'", arg);
    return;
  }
  if (r) {
    ovra__config_error(ads, src->name, src->line, "failed to parse nameserver address `%s': %s",
                       arg, strerror(r));
    return;
  }
  char text[ADDR_TEXT_BUFSZ];
  ovra__log_debug(ads, -1, nullptr, "using nameserver %s", ovra__sockaddr_ntoa(&sa.sa, text));
  ovra__addserver(ads, &sa.sa, (int)len);
}

void ccf_clearnameservers(ovra_state ads, const config_source *, const char *) {
  ads->nservers = 0;
}

void ccf_include(ovra_state ads, const config_source *src, const char *arg) {
  if (!*arg) {
    ovra__config_error(ads, src->name, src->line, "`include' directive with no filename");
    return;
  }
  read_config_file(ads, arg, true, src);
}

void ccf_lookup(ovra_state ads, const config_source *src, const char *arg) {
  if (!*arg) {
    ovra__config_error(ads, src->name, src->line, "`lookup' directive with no databases");
    return;
  }
  bool only_file = true;
  std::string_view word;
  while (next_word(&arg, &word)) {
    if (word == "file") continue;
    only_file = false;
    if (word == "bind") continue;
    if (word == "yp")
      ovra__log_diag(ads, -1, nullptr, "%s:%d: yp lookups not supported by ovra", src->name,
                     src->line);
    else if (ads->reportunkcfg)
      ovra__log_diag(ads, -1, nullptr, "%s:%d: unknown `lookup' database `%.*s'", src->name,
                     src->line, word_len(word), word.data());
  }
  if (only_file)
    ovra__log_diag(ads, -1, nullptr, "%s:%d: `lookup' specified, but not `bind'", src->name,
                   src->line);
}

void ccf_lwserver(ovra_state, const config_source *, const char *) {}

// One sortlist word: the network into *entry, or a configuration error.
bool sortlist_entry_parse(ovra_state ads, const config_source *src, std::string_view word,
                          sortlist_entry *entry) {
  char text[SORTLIST_WORD_MAX];
  memcpy(text, word.data(), word.size());
  text[word.size()] = 0;
  char *masktext = strchr(text, '/');
  if (masktext) *masktext++ = 0;

  socklen_t len = sizeof entry->base;
  int r = ovra_text2addr(text, 0, ovra_qflag_scope_forbid, &entry->base.sa, &len);
  if (r == EINVAL) {
    ovra__config_error(ads, src->name, src->line, "invalid address `%s' in sortlist", text);
    return false;
  }
  OVRA_ASSERT(!r);
  int family = entry->base.sa.sa_family;

  const char *kind;
  int prefix = -1;  // the number the kind carries, if any
  if (!masktext) {
    prefix = ovra__classful_prefix(&entry->base);
    if (prefix < 0) {
      ovra__config_error(ads, src->name, src->line,
                         "network address `%s' in sortlist is not in classed ranges, must "
                         "specify mask explicitly",
                         text);
      return false;
    }
    kind = "implied prefix length";
  } else if (masktext[strspn(masktext, "0123456789")]) {
    len = sizeof entry->mask;
    r = ovra_text2addr(masktext, 0, ovra_qflag_scope_forbid, &entry->mask.sa, &len);
    if (r == EINVAL || (!r && entry->mask.sa.sa_family != family)) {
      ovra__config_error(ads, src->name, src->line, "invalid mask `%s' in sortlist", masktext);
      return false;
    }
    OVRA_ASSERT(!r);
    kind = "mask";
  } else {
    // Digits only; an empty text is 0.  Saturating keeps a long run of
    // digits from wrapping round to a valid length.
    int bits = ovra__family_bits(family);
    prefix = 0;
    for (const char *d = masktext; *d && prefix <= bits; d++) prefix = prefix * 10 + (*d - '0');
    if (prefix > bits) {
      ovra__config_error(ads, src->name, src->line, "mask length `%s' invalid", masktext);
      return false;
    }
    kind = "prefix length";
  }
  if (prefix >= 0) {
    memset(&entry->mask, 0, sizeof entry->mask);
    entry->mask.sa.sa_family = (sa_family_t)family;
    ovra__prefix_mask(&entry->mask, prefix);
  }

  if (!ovra__addr_matches(family, ovra__sockaddr_addr(&entry->base.sa), &entry->base,
                          &entry->mask)) {
    if (prefix >= 0)
      ovra__config_error(ads, src->name, src->line, "%s %d in sortlist overlaps address `%s'",
                         kind, prefix, text);
    else
      ovra__config_error(ads, src->name, src->line, "%s `%s' in sortlist overlaps address `%s'",
                         kind, masktext, text);
    return false;
  }
  return true;
}

void ccf_sortlist(ovra_state ads, const config_source *src, const char *arg) {
  ads->nsortlist = 0;
  std::string_view word;
  while (next_word(&arg, &word)) {
    if (ads->nsortlist >= MAXSORTLIST) {
      ovra__log_diag(ads, -1, nullptr, "too many sortlist entries, ignoring %.*s onwards",
                     word_len(word), word.data());
      return;
    }
    if (word.size() >= (size_t)SORTLIST_WORD_MAX) {
      ovra__config_error(ads, src->name, src->line, "sortlist entry `%.*s' too long",
                         word_len(word), word.data());
      continue;
    }
    if (sortlist_entry_parse(ads, src, word, &ads->sortlist[ads->nsortlist])) ads->nsortlist++;
  }
}

struct config_directive {
  const char *name;
  void (*handler)(ovra_state ads, const config_source *src, const char *arg);
};

constexpr config_directive config_directives[] = {
    {"nameserver", ccf_nameserver},
    {"domain", ccf_search},
    {"search", ccf_search},
    {"sortlist", ccf_sortlist},
    {"options", ccf_options},
    {"clearnameservers", ccf_clearnameservers},
    {"include", ccf_include},
    {"lookup", ccf_lookup},
    {"lwserver", ccf_lwserver},
};

// ---------------------------------------------------------------------------
// Sources.

void read_config_lines(ovra_state ads, config_source *src, line_getter *getter, void *context) {
  char buf[CONFIG_LINE_BUFSZ];
  for (src->line = 1;; src->line++) {
    int length = getter(ads, context, src->name, src->line, buf, (int)sizeof buf);
    if (length == -1) return;
    if (length == -2) continue;
    while (length > 0 && config_space(buf[length - 1])) length--;
    buf[length] = 0;
    const char *p = skip_space(buf);
    if (!*p || *p == '#' || *p == ';') continue;

    const char *rest = p;
    std::string_view word;
    next_word(&rest, &word);
    const config_directive *found = nullptr;
    for (const config_directive &d : config_directives)
      if (word == d.name) found = &d;
    if (!found) {
      if (ads->reportunkcfg)
        ovra__log_diag(ads, -1, nullptr, "%s:%d: unknown configuration directive `%.*s'",
                       src->name, src->line, word_len(word), word.data());
      continue;
    }
    found->handler(ads, src, skip_space(rest));
  }
}

// Whether a file of this name is among those whose include lines led here.
bool being_read(const char *filename, const config_source *includer) {
  for (const config_source *s = includer; s; s = s->includer)
    if (s->is_file && !strcmp(s->name, filename)) return true;
  return false;
}

void read_config_file(ovra_state ads, const char *filename, bool warn_missing,
                      const config_source *includer) {
  int depth = 0;
  if (includer) {
    // A file that comes back to itself through include lines would be read
    // without end.
    if (being_read(filename, includer)) {
      ovra__config_error(ads, includer->name, includer->line,
                         "`include' of `%s' loops back to a file already being read", filename);
      return;
    }
    depth = includer->depth + 1;
    if (depth > INCLUDE_DEPTH_MAX) {
      ovra__config_error(ads, includer->name, includer->line,
                         "`include' nested more than %d deep, `%s' not read", INCLUDE_DEPTH_MAX,
                         filename);
      return;
    }
  }
  FILE *file = sys::fopen(filename, "r");
  if (!file) {
    int err = ovra__failure_errno();
    if (err == ENOENT) {
      if (warn_missing)
        ovra__log_debug(ads, -1, nullptr, "configuration file `%s' does not exist", filename);
      return;
    }
    record_conferror(ads, err);
    ovra__log_diag(ads, -1, nullptr, "cannot open configuration file `%s': %s", filename,
                   strerror(err));
    return;
  }
  config_source src{filename, 0, true, depth, includer};
  read_config_lines(ads, &src, config_line_from_file, file);
  fclose(file);
}

const char *config_variable(ovra_state ads, const char *name) {
  const char *value = getenv(name);
  if (value)
    ovra__log_debug(ads, -1, nullptr, "environment variable %s set to `%s'", name, value);
  else
    ovra__log_debug(ads, -1, nullptr, "environment variable %s not set", name);
  return value;
}

// The variables that name further files and texts are the ones that
// ovra_iflag_ignore_env keeps out.
const char *config_variable_unless_ignored(ovra_state ads, const char *name) {
  if (ads->initflags & ovra_iflag_ignore_env) {
    ovra__log_debug(ads, -1, nullptr, "not checking environment variable `%s'", name);
    return nullptr;
  }
  return config_variable(ads, name);
}

void config_file_variable(ovra_state ads, const char *name) {
  const char *filename = config_variable_unless_ignored(ads, name);
  if (filename) read_config_file(ads, filename, true, nullptr);
}

void config_text_variable(ovra_state ads, const char *name) {
  const char *text = config_variable_unless_ignored(ads, name);
  if (!text) return;
  config_source src{name, 0, false, 0, nullptr};
  read_config_lines(ads, &src, config_line_from_text, &text);
}

}  // namespace

void ovra__config_read_files(ovra_state ads) {
  const config_source res_options = variable_source("RES_OPTIONS");
  const config_source ovra_res_options = variable_source("OVRA_RES_OPTIONS");
  const char *res_options_value = config_variable(ads, res_options.name);
  const char *ovra_res_options_value = config_variable(ads, ovra_res_options.name);
  ccf_options(ads, &res_options, res_options_value);
  ccf_options(ads, &ovra_res_options, ovra_res_options_value);

  read_config_file(ads, "/etc/resolv.conf", true, nullptr);
  read_config_file(ads, "/etc/resolv-ovra.conf", false, nullptr);
  config_file_variable(ads, "RES_CONF");
  config_file_variable(ads, "OVRA_RES_CONF");
  config_text_variable(ads, "RES_CONF_TEXT");
  config_text_variable(ads, "OVRA_RES_CONF_TEXT");

  // Again, so that the variables win over the files and texts.
  ccf_options(ads, &res_options, res_options_value);
  ccf_options(ads, &ovra_res_options, ovra_res_options_value);

  static constexpr const char *search_variables[] = {"LOCALDOMAIN", "OVRA_LOCALDOMAIN"};
  for (const char *name : search_variables) {
    const config_source src = variable_source(name);
    ccf_search(ads, &src, config_variable(ads, name));
  }
}

void ovra__config_read_text(ovra_state ads, const char *configtext) {
  config_source src{supplied_text_name, 0, false, 0, nullptr};
  read_config_lines(ads, &src, config_line_from_text, &configtext);
}

void ovra__addserver(ovra_state ads, const struct sockaddr *sa, int length) {
  char text[ADDR_TEXT_BUFSZ];
  for (int i = 0; i < ads->nservers; i++) {
    if (ovra__sockaddr_same(sa, &ads->servers[i].addr.sa)) {
      ovra__log_debug(ads, -1, nullptr, "duplicate nameserver %s ignored",
                      ovra__sockaddr_ntoa(sa, text));
      return;
    }
  }
  if (ads->nservers >= MAXSERVERS) {
    ovra__log_diag(ads, -1, nullptr, "too many nameservers, ignoring %s",
                   ovra__sockaddr_ntoa(sa, text));
    return;
  }
  OVRA_ASSERT(length >= 0 && (size_t)length <= sizeof(ovra_sockaddr));
  server_entry *entry = &ads->servers[ads->nservers];
  memset(&entry->addr, 0, sizeof entry->addr);
  memcpy(&entry->addr, sa, (size_t)length);
  entry->len = length;
  ads->nservers++;
}

void ovra__searchlist_release(ovra_state ads) {
  if (ads->nsearchlist) sys::free(ads->searchlist[0]);
  if (ads->searchlist) sys::free(ads->searchlist);
  ads->searchlist = nullptr;
  ads->nsearchlist = 0;
}

void ovra__config_error(ovra_state ads, const char *source, int line, const char *fmt, ...) {
  record_conferror(ads, EINVAL);
  if (!ads->logcallback || (ads->initflags & ovra_iflag_quiet)) return;
  if (line == -1)
    ovra__log_printf(ads, "ovra: %s: ", source);
  else
    ovra__log_printf(ads, "ovra: %s:%d: ", source, line);
  va_list al;
  va_start(al, fmt);
  ovra__log_va(ads, fmt, al);
  va_end(al);
  ovra__log_printf(ads, "\n");
}
