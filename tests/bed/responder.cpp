// responder.cpp - a DNS server that answers from a script, misbehaving on request.
//
// Tests point the library at it to see how it copes with dropped, late,
// malformed, mismatched and oddly framed replies.  The script format and the
// log format are described in tests/bed/README.md.
//
//   ovra_responder --listen ADDR [--port N] --script FILE --log FILE
//                  [--alt-source ADDR]
//
// Prints "ready" on standard output once its sockets are bound, rereads the
// script on SIGHUP (rule counters start again) and exits on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Size of the fixed DNS header; parse_query needs at least this many bytes before it reads the id
// or the question count.
constexpr size_t HEADER_SIZE = 12;  // RFC 1035 4.1.1
// Largest datagram read_udp takes in one recvfrom; its buffer starts at this size and is then cut
// down to what arrived.
constexpr size_t MAX_UDP = 65535;

// Thrown for any fault in script text or in a number's form; load_script prefixes path and line,
// reload reports it and keeps the old rules, and main also uses it to reject a bad --port.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Names, types and record text.

struct TypeName {
  const char *name;
  uint16_t code;
};
// Type mnemonics both ways: type_code looks names up here and type_text prints codes from here,
// and each code has one row, so the two agree; codes not listed go as TYPEnnn.
constexpr TypeName TYPE_NAMES[] = {
    {"A", 1},     {"NS", 2},   {"CNAME", 5}, {"SOA", 6},    {"PTR", 12},
    {"HINFO", 13}, {"MX", 15}, {"TXT", 16},  {"RP", 17},    {"AAAA", 28},
    {"SRV", 33},  {"OPT", 41}, {"SSHFP", 44}, {"AXFR", 252}, {"ANY", 255},
};

std::string upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decimal only, so "0x10" fails at the 'x'; an empty string, trailing text, ERANGE from strtoul or
// a value above max all throw a ScriptError naming what and the text. Example: number("300", 255,
// "escape") throws "bad escape '300'".
unsigned long number(const std::string &s, unsigned long max, const char *what) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v > max) throw ScriptError(std::string("bad ") + what + " '" + s + "'");
  return v;
}

// Case-insensitive: a table name wins, else TYPE followed by digits, so "type99" gives 99; "TYPE"
// alone or any other word gives nullopt, and TYPE with bad digits throws.
std::optional<uint16_t> type_code(const std::string &text) {
  std::string t = upper(text);
  for (const auto &row : TYPE_NAMES)
    if (t == row.name) return row.code;
  if (t.rfind("TYPE", 0) == 0 && t.size() > 4) return static_cast<uint16_t>(number(t.substr(4), 65535, "type"));
  return std::nullopt;
}

// Inverse of type_code, for logs and messages: 12 gives "PTR", 99 gives "TYPE99".
std::string type_text(uint16_t code) {
  for (const auto &row : TYPE_NAMES)
    if (row.code == code) return row.name;
  return "TYPE" + std::to_string(code);
}

// Big-endian, low 16 bits of v only.
void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// High half first, so 3600 comes out as 00 00 0e 10.
void put32(Bytes &b, unsigned long v) {
  put16(b, static_cast<unsigned>(v >> 16));
  put16(b, static_cast<unsigned>(v & 0xffff));
}

// Master-file name text (absolute, final dot optional, \. and \DDD escapes)
// to uncompressed wire form.
Bytes name_wire(const std::string &text) {
  Bytes out;
  std::string label;
  // Closes the label collected so far: an empty one (from "a..b" or a leading dot) or one over 63
  // bytes throws, else its length byte and bytes are appended.
  auto flush = [&] {
    if (label.empty()) throw ScriptError("empty label in name '" + text + "'");
    if (label.size() > 63) throw ScriptError("label over 63 bytes in '" + text + "'");
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
  };
  // The root "." is just the terminating zero byte; any other text is split on unescaped dots.
  if (text != ".") {
    for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      // A \DDD escape needs three digits inside the text; number then limits the value to 255, so
      // "\256" throws.
      if (c == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
        label.push_back(static_cast<char>(number(text.substr(i + 1, 3), 255, "escape")));
        i += 3;
      } else if (c == '\\' && i + 1 < text.size()) {
        label.push_back(text[++i]);
      } else if (c == '.') {
        flush();
      } else {
        label.push_back(c);
      }
    }
    // A name without a final dot closes its last label here; with a final dot the dot's flush
    // already ran and label is empty.
    if (!label.empty()) flush();
  }
  out.push_back(0);
  if (out.size() > 255) throw ScriptError("name over 255 bytes: '" + text + "'");
  return out;
}

// Wire name to text, escaping what a master file would escape.
std::string name_text(const Bytes &wire) {
  std::string out;
  size_t i = 0;
  // Walks length-prefixed labels until the zero byte or the end of the buffer; the inner bound
  // stops at the end of a short buffer rather than reading past it.
  while (i < wire.size() && wire[i]) {
    size_t len = wire[i++];
    for (size_t j = 0; j < len && i < wire.size(); j++, i++) {
      unsigned char c = wire[i];
      if (c == '.' || c == '\\' || c == '"') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c <= ' ' || c >= 0x7f) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\%03u", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    // Every label is followed by a dot, so any non-root name prints with a final dot, as in the
    // log lines.
    out += '.';
  }
  // Only the root (or an empty buffer) yields no labels and prints as ".".
  return out.empty() ? "." : out;
}

// Splits a line into words; "..." keeps spaces and takes \" \\ \DDD escapes.
// Quoted words come back with a leading '"' so TXT strings stay apart.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      i++;
    } else if (line[i] == '#') {
      // A '#' starts a comment only where a word would begin; inside a bare word it is kept, so
      // "a#b" is one word.
      break;
    } else if (line[i] == '"') {
      // The leading quote marker lets str in rdata_wire tell a quoted string, even an empty one,
      // from a bare word.
      std::string w = "\"";
      for (i++; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
          w += static_cast<char>(number(line.substr(i + 1, 3), 255, "escape"));
          i += 3;
        } else if (line[i] == '\\' && i + 1 < line.size()) {
          w += line[++i];
        } else {
          w += line[i];
        }
      }
      // The loop ran off the end without a closing quote.
      if (i >= line.size()) throw ScriptError("unterminated quoted string");
      // Skips the closing quote.
      i++;
      out.push_back(w);
    } else {
      // A bare word runs to the next whitespace and keeps backslashes as written; name_wire reads
      // its escapes later.
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

Bytes hex_bytes(const std::string &hex) {
  // Two digits per byte, so an odd count can never be whole; empty hex gives no bytes.
  if (hex.size() % 2) throw ScriptError("odd number of hex digits in '" + hex + "'");
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      throw ScriptError("bad hex '" + hex + "'");
    // Both digits are checked first, so stoul never meets a non-hex character: "0aFF" gives 0x0a,
    // 0xff.
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A record as written in the script; "@" as a name stands for the question
// name, which is known only when a query arrives.
struct Record {
  // Kept as text, possibly "@"; turned into wire form only when a reply is built.
  std::string owner;
  // Used when the record line gives no TTL.
  unsigned long ttl = 3600;
  uint16_t type = 0;
  // The words after the type, unparsed until rdata_wire.
  std::vector<std::string> rdata;
};

Record parse_record(const std::vector<std::string> &w, size_t first) {
  Record r;
  size_t i = first;
  if (i >= w.size()) throw ScriptError("record without owner");
  r.owner = w[i++];
  if (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i][0]))) r.ttl = number(w[i++], 0xffffffffUL, "TTL");
  if (i < w.size() && upper(w[i]) == "IN") i++;
  if (i >= w.size()) throw ScriptError("record without type");
  auto t = type_code(w[i]);
  if (!t) throw ScriptError("unknown type '" + w[i] + "' (use TYPEnnn \\# LEN HEX)");
  r.type = *t;
  r.rdata.assign(w.begin() + static_cast<long>(i) + 1, w.end());
  return r;
}

// "@" stands for the question name exactly as received, case and all.
Bytes name_or_question(const std::string &text, const Bytes &qname) {
  return text == "@" ? qname : name_wire(text);
}

// Builds rdata for the types with a known layout, or for any type from the generic \# form; need
// checks each field count and every name goes out uncompressed.
Bytes rdata_wire(const Record &r, const Bytes &qname) {
  const auto &d = r.rdata;
  Bytes out;
  auto need = [&](size_t n) {
    if (d.size() != n) throw ScriptError(type_text(r.type) + " record needs " + std::to_string(n) + " fields");
  };
  // Strips the quote marker, then writes a length byte and the bytes; over 255 cannot fit one
  // length byte.
  auto str = [&](const std::string &s) {
    std::string v = s.size() && s[0] == '"' ? s.substr(1) : s;
    if (v.size() > 255) throw ScriptError("string over 255 bytes");
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  };
  auto name = [&](const std::string &s) {
    Bytes n = name_or_question(s, qname);
    out.insert(out.end(), n.begin(), n.end());
  };
  // "\# LEN HEX...": the hex may be spread over several words, which are joined, and the byte
  // count must equal LEN, so "\# 2 0a ff" gives two bytes.
  if (!d.empty() && d[0] == "\\#") {  // RFC 3597 generic form
    if (d.size() < 2) throw ScriptError("\\# needs a length");
    unsigned long len = number(d[1], 65535, "rdata length");
    std::string hex;
    for (size_t i = 2; i < d.size(); i++) hex += d[i];
    out = hex_bytes(hex);
    if (out.size() != len) throw ScriptError("rdata length does not match its hex");
    return out;
  }
  switch (r.type) {
    case 1: {
      need(1);
      in_addr a{};
      if (inet_pton(AF_INET, d[0].c_str(), &a) != 1) throw ScriptError("bad IPv4 address '" + d[0] + "'");
      // inet_pton already leaves the address in network order, so its bytes are copied as they
      // lie.
      auto *p = reinterpret_cast<uint8_t *>(&a);
      out.assign(p, p + 4);
      break;
    }
    case 28: {
      need(1);
      in6_addr a{};
      if (inet_pton(AF_INET6, d[0].c_str(), &a) != 1) throw ScriptError("bad IPv6 address '" + d[0] + "'");
      auto *p = reinterpret_cast<uint8_t *>(&a);
      out.assign(p, p + 16);
      break;
    }
    // NS, CNAME and PTR each hold one name.
    case 2:
    case 5:
    case 12:
      need(1);
      name(d[0]);
      break;
    // MX: 16-bit preference, then the exchange name.
    case 15:
      need(2);
      put16(out, static_cast<unsigned>(number(d[0], 65535, "preference")));
      name(d[1]);
      break;
    // TXT: each word becomes one character-string, quoted or not.
    case 16:
      if (d.empty()) throw ScriptError("TXT needs at least one string");
      for (const auto &s : d) str(s);
      break;
    // HINFO: two character-strings.
    case 13:
      need(2);
      str(d[0]);
      str(d[1]);
      break;
    // RP: two names.
    case 17:
      need(2);
      name(d[0]);
      name(d[1]);
      break;
    // SOA: two names, then five 32-bit numbers in the order written.
    case 6:
      need(7);
      name(d[0]);
      name(d[1]);
      for (size_t i = 2; i < 7; i++) put32(out, number(d[i], 0xffffffffUL, "SOA field"));
      break;
    // SRV: three 16-bit numbers, then the target name.
    case 33:
      need(4);
      for (size_t i = 0; i < 3; i++) put16(out, static_cast<unsigned>(number(d[i], 65535, "SRV field")));
      name(d[3]);
      break;
    default:
      // Types without a layout here must use the generic form.
      throw ScriptError("give " + type_text(r.type) + " rdata as \\# LEN HEX");
  }
  return out;
}

// Owner, type, class IN, TTL, rdata length and rdata; the rdata is built first so its length is
// known.
Bytes record_wire(const Record &r, const Bytes &qname) {
  Bytes out = name_or_question(r.owner, qname);
  Bytes rd = rdata_wire(r, qname);
  put16(out, r.type);
  put16(out, 1);  // class IN
  put32(out, r.ttl);
  put16(out, static_cast<unsigned>(rd.size()));
  out.insert(out.end(), rd.begin(), rd.end());
  return out;
}

// ---------------------------------------------------------------------------
// The script.

enum class Transport { any, udp, tcp };
enum class WrongQuestion { no, name, case_, type, class_, none };
enum class From { same, alt, port };

// One match line with the action lines below it; rules keep script order, which choose relies on.
struct Rule {
  // The script line of the match, logged as rule=N.
  int line = 0;
  std::string name;  // lower case, no final dot; "*" for any
  int type = -1;     // -1 for any
  Transport transport = Transport::any;
  // Which counts of fitting queries this rule answers, 1-based and inclusive; the default takes
  // every one.
  unsigned long nth_lo = 1, nth_hi = ~0UL;
  // Fitting queries seen since the script was loaded; a reload builds fresh rules, so counts start
  // again at 0.
  unsigned long count = 0;

  // Records in the order written; build_reply counts and emits them per section.
  std::vector<Record> sections[3];  // answer, authority, additional
  int rcode = 0;
  // Bits forced on and off after QR, opcode and RD are copied from the query; for each bit the
  // last +NAME or -NAME wins.
  unsigned flags_set = 0x0400, flags_clear = 0;  // AA by default
  long delay_ms = 0;
  // drop sends nothing; wrong_id answers with the id plus one; twice sends the reply two times.
  bool drop = false, wrong_id = false, twice = false;
  WrongQuestion wrong_question = WrongQuestion::no;
  From from = From::same;
  // When set, the reply is these tokens byte for byte: ID is the reply id, Q the question as
  // received, anything else hex; header and sections are not built.
  std::optional<std::vector<std::string>> raw;
  // Cut the finished reply to this many bytes; -1 leaves it whole.
  long truncate = -1;
  // TCP only.
  bool close = false, reset = false, close_after = false, hold = false;
  // Overrides the TCP length prefix, so the prefix can disagree with the body; -1 uses the true
  // size.
  long length = -1;
  // Offsets into the framed reply (prefix included) where it is cut into separately sent pieces.
  std::vector<size_t> split;
  long split_pause_ms = 0;
};

// Lower case with one final dot dropped, except for the root "." itself: "Example.COM." becomes
// "example.com". choose applies it to name_text output, so rule names must be written with the
// same escapes.
std::string canonical(std::string name) {
  name = lower(name);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

// Bits of the header's flags word; RCODE is not a flag and goes through rcode_value.
unsigned flag_bit(const std::string &f) {
  std::string u = upper(f);
  if (u == "QR") return 0x8000;
  if (u == "AA") return 0x0400;
  if (u == "TC") return 0x0200;
  if (u == "RD") return 0x0100;
  if (u == "RA") return 0x0080;
  if (u == "Z") return 0x0040;
  if (u == "AD") return 0x0020;
  if (u == "CD") return 0x0010;
  throw ScriptError("unknown flag '" + f + "'");
}

// Names for codes 0 to 5, else any number up to 15, the most the four RCODE bits hold.
int rcode_value(const std::string &s) {
  static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  for (int i = 0; i < 6; i++)
    if (upper(s) == names[i]) return i;
  return static_cast<int>(number(s, 15, "rcode"));
}

// match NAME TYPE [udp|tcp] [nth=N|nth=LO-|nth=LO-HI]; NAME and TYPE may each be "*".
void parse_match(Rule &r, const std::vector<std::string> &w) {
  if (w.size() < 3) throw ScriptError("match needs a name and a type");
  r.name = canonical(w[1]);
  if (w[2] != "*") {
    auto t = type_code(w[2]);
    if (!t) throw ScriptError("unknown type '" + w[2] + "'");
    r.type = *t;
  }
  for (size_t i = 3; i < w.size(); i++) {
    if (w[i] == "udp") {
      r.transport = Transport::udp;
    } else if (w[i] == "tcp") {
      r.transport = Transport::tcp;
    } else if (w[i].rfind("nth=", 0) == 0) {
      std::string range = w[i].substr(4);
      size_t dash = range.find('-');
      if (dash == std::string::npos) {
        // A single number answers just that one count.
        r.nth_lo = r.nth_hi = number(range, ~0UL, "nth");
      } else {
        r.nth_lo = number(range.substr(0, dash), ~0UL, "nth");
        // "LO-" leaves the upper end unlimited.
        if (dash + 1 < range.size()) r.nth_hi = number(range.substr(dash + 1), ~0UL, "nth");
      }
      // Counts start at 1, so nth=0 or a range like 3-2 could never match.
      if (r.nth_lo < 1 || r.nth_lo > r.nth_hi) throw ScriptError("bad nth range '" + range + "'");
    } else {
      throw ScriptError("unknown match option '" + w[i] + "'");
    }
  }
}

// Applies one action line to the rule being built; have_alt says --alt-source was given, which
// "from alt" needs.
void parse_action(Rule &r, const std::vector<std::string> &w, bool have_alt) {
  const std::string &a = w[0];
  // For actions that take exactly one argument; any other word count throws.
  auto one = [&](const char *what) -> const std::string & {
    if (w.size() != 2) throw ScriptError(a + " needs one " + what);
    return w[1];
  };
  if (a == "answer" || a == "authority" || a == "additional") {
    int s = a == "answer" ? 0 : a == "authority" ? 1 : 2;
    r.sections[s].push_back(parse_record(w, 1));
    // Encodes the record once against a placeholder question so bad rdata fails at load with its
    // line number, not when a query arrives.
    record_wire(r.sections[s].back(), name_wire("check.invalid"));  // reject bad rdata now
  } else if (a == "rcode") {
    r.rcode = rcode_value(one("rcode"));
  } else if (a == "flags") {
    for (size_t i = 1; i < w.size(); i++) {
      if (w[i].size() < 2 || (w[i][0] != '+' && w[i][0] != '-')) throw ScriptError("flags are +NAME or -NAME");
      unsigned bit = flag_bit(w[i].substr(1));
      if (w[i][0] == '+') {
        r.flags_set |= bit;
        r.flags_clear &= ~bit;
      } else {
        r.flags_clear |= bit;
        r.flags_set &= ~bit;
      }
    }
  } else if (a == "delay") {
    r.delay_ms = static_cast<long>(number(one("time in ms"), 3600000, "delay"));
  } else if (a == "drop") {
    r.drop = true;
  } else if (a == "wrong-id") {
    r.wrong_id = true;
  } else if (a == "twice") {
    r.twice = true;
  } else if (a == "wrong-question") {
    const std::string &k = one("kind");
    // The throw expression in the conditional chain raises ScriptError for an unknown kind and
    // leaves the rule unchanged.
    r.wrong_question = k == "name"    ? WrongQuestion::name
                       : k == "case"  ? WrongQuestion::case_
                       : k == "type"  ? WrongQuestion::type
                       : k == "class" ? WrongQuestion::class_
                       : k == "none"  ? WrongQuestion::none
                                      : throw ScriptError("wrong-question takes name, case, type, class or none");
  } else if (a == "from") {
    const std::string &k = one("source");
    if (k == "alt" && !have_alt) throw ScriptError("'from alt' needs --alt-source");
    r.from = k == "alt" ? From::alt : k == "port" ? From::port : throw ScriptError("from takes alt or port");
  } else if (a == "raw") {
    // Tokens are checked now, so a bad hex token fails at load rather than inside build_reply.
    r.raw = std::vector<std::string>(w.begin() + 1, w.end());
    for (const auto &t : *r.raw)
      if (t != "ID" && t != "Q") hex_bytes(t);
  } else if (a == "truncate") {
    r.truncate = static_cast<long>(number(one("length"), 65535, "truncate"));
  } else if (a == "close") {
    r.close = true;
  } else if (a == "reset") {
    r.reset = true;
  } else if (a == "close-after") {
    r.close_after = true;
  } else if (a == "hold") {
    r.hold = true;
  } else if (a == "length") {
    r.length = static_cast<long>(number(one("length"), 65535, "length"));
  } else if (a == "split") {
    if (w.size() < 2 || w.size() > 3) throw ScriptError("split OFFSET[,OFFSET...] [pause=MS]");
    std::stringstream ss(w[1]);
    std::string off;
    while (std::getline(ss, off, ',')) r.split.push_back(number(off, 65537, "split offset"));
    // Offsets must not descend; an equal offset repeated gives no empty piece, since reply_tcp
    // skips empty pieces before the last.
    if (!std::is_sorted(r.split.begin(), r.split.end())) throw ScriptError("split offsets must ascend");
    if (w.size() == 3) {
      if (w[2].rfind("pause=", 0) != 0) throw ScriptError("split takes pause=MS");
      r.split_pause_ms = static_cast<long>(number(w[2].substr(6), 3600000, "pause"));
    }
  } else {
    throw ScriptError("unknown action '" + a + "'");
  }
}

// What becomes of a TCP connection as soon as it is accepted, before any
// query: the script's "tcp-accept" line (anywhere; it is no rule's action).
enum class OnAccept { serve, close, reset };

// The rules and the tcp-accept choice, built whole by load_script so a failed reload can leave the
// previous ones in force.
struct Script {
  std::vector<Rule> rules;
  OnAccept on_accept = OnAccept::serve;
};

// Reads the whole file into a new Script; the first error throws with "path:line: " in front, and
// nothing already in use is touched.
Script load_script(const std::string &path, bool have_alt) {
  std::ifstream in(path);
  if (!in) throw ScriptError("cannot open script " + path);
  Script script;
  std::vector<Rule> &rules = script.rules;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    try {
      auto w = words(line);
      // Blank and comment-only lines.
      if (w.empty()) continue;
      if (w[0] == "match") {
        rules.emplace_back();
        rules.back().line = n;
        parse_match(rules.back(), w);
      } else if (w[0] == "tcp-accept") {
        // tcp-accept takes exactly one word; when it appears more than once the last line wins.
        const std::string k = w.size() == 2 ? w[1] : "";
        script.on_accept = k == "serve"   ? OnAccept::serve
                           : k == "close" ? OnAccept::close
                           : k == "reset" ? OnAccept::reset
                                          : throw ScriptError("tcp-accept takes serve, close or reset");
      } else if (rules.empty()) {
        // An action needs a rule to attach to.
        throw ScriptError("action before the first match line");
      } else {
        parse_action(rules.back(), w, have_alt);
      }
    } catch (const ScriptError &e) {
      throw ScriptError(path + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  return script;
}

// ---------------------------------------------------------------------------
// Queries and replies.

struct Query {
  // The message as received, kept so build_reply can copy the query's flags.
  Bytes msg;
  uint16_t id = 0;
  bool parsed = false;
  // Starts as the root, one zero byte, so an unparsed query still has a name for "@" owners.
  Bytes qname{0};     // as received; the root when there is none
  // Name, type and class as one slice, copied into replies unchanged unless wrong-question alters
  // it.
  Bytes question;     // name, type and class as received
  uint16_t qtype = 0;
};

// Takes the id and the first question; a query with a full header keeps its id even when its
// question cannot be read.
Query parse_query(const Bytes &msg) {
  Query q;
  q.msg = msg;
  if (msg.size() < HEADER_SIZE) return q;
  q.id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
  // A question count of zero means there is no question to read.
  if ((msg[4] << 8 | msg[5]) < 1) return q;
  size_t i = HEADER_SIZE;
  while (i < msg.size() && msg[i] && msg[i] < 64) i += msg[i] + 1;
  // Needs the zero byte and four bytes of type and class after it.
  if (i >= msg.size() || msg[i] || i + 5 > msg.size()) return q;
  q.qname.assign(msg.begin() + HEADER_SIZE, msg.begin() + static_cast<long>(i) + 1);
  q.question.assign(msg.begin() + HEADER_SIZE, msg.begin() + static_cast<long>(i) + 5);
  q.qtype = static_cast<uint16_t>(msg[i + 1] << 8 | msg[i + 2]);
  q.parsed = true;
  return q;
}

// The uint16_t cast wraps, so wrong-id turns id 65535 into 0.
uint16_t reply_id(const Query &q, const Rule *r) {
  return r && r->wrong_id ? static_cast<uint16_t>(q.id + 1) : q.id;
}

// The reply to q under rule r, or, with no rule, a REFUSED reply with the question and no records.
Bytes build_reply(const Query &q, const Rule *r) {
  Bytes out;
  if (r && r->raw) {
    for (const auto &t : *r->raw) {
      // An ID token starts empty and is filled with the reply id below.
      Bytes part = t == "ID" ? Bytes{} : t == "Q" ? q.question : hex_bytes(t);
      if (t == "ID") put16(part, reply_id(q, r));
      out.insert(out.end(), part.begin(), part.end());
    }
  } else {
    Bytes question = q.question;
    size_t qlen = q.qname.size();
    WrongQuestion wq = r ? r->wrong_question : WrongQuestion::no;
    if (q.parsed && wq == WrongQuestion::name) {
      // name_wire("x") is 01 78 00; inserting it without the zero gives the name a new first label
      // "x", two bytes longer, hence qlen grows by 2.
      Bytes n = name_wire("x");  // prefix a label: a different name
      question.insert(question.begin(), n.begin(), n.end() - 1);
      qlen += 2;
    } else if (q.parsed && wq == WrongQuestion::case_) {
      // Flips the case of letters in the name; length bytes are below 64 and so never letters.
      for (size_t i = 0; i < qlen; i++)
        if (std::isalpha(question[i])) question[i] ^= 0x20;
    } else if (q.parsed && wq == WrongQuestion::type) {
      // The low byte of the type: A (1) becomes 0, PTR (12) becomes 13.
      question[qlen + 1] ^= 0x01;
    } else if (q.parsed && wq == WrongQuestion::class_) {
      // The low byte of the class: IN (1) becomes 3.
      question[qlen + 3] ^= 0x02;
    }
    // "none", or an unparsed query, leaves the question out and sets its count to 0.
    bool with_question = q.parsed && wq != WrongQuestion::none;

    unsigned qflags = q.msg.size() >= 4 ? (q.msg[2] << 8 | q.msg[3]) : 0;
    // 0x7900 keeps the opcode bits and RD from the query; QR is always set.
    unsigned flags = 0x8000 | (qflags & 0x7900);  // QR, opcode and RD from the query
    int rcode = r ? r->rcode : 5;                 // no rule: REFUSED
    // flags_set carries AA unless the script cleared it.
    if (r) flags = (flags | r->flags_set) & ~r->flags_clear;
    // rcode_value limits rcodes to 15, so this fills only the low four bits.
    flags |= static_cast<unsigned>(rcode);

    put16(out, reply_id(q, r));
    put16(out, flags);
    put16(out, with_question ? 1 : 0);
    for (int s = 0; s < 3; s++) put16(out, r ? static_cast<unsigned>(r->sections[s].size()) : 0);
    if (with_question) out.insert(out.end(), question.begin(), question.end());
    if (r) {
      for (const auto &section : r->sections)
        for (const auto &rec : section) {
          // "@" owners and names are resolved against this query's question name.
          Bytes b = record_wire(rec, q.qname);
          out.insert(out.end(), b.begin(), b.end());
        }
    }
  }
  // Applies to raw replies too, after everything else is built.
  if (r && r->truncate >= 0 && static_cast<size_t>(r->truncate) < out.size()) out.resize(static_cast<size_t>(r->truncate));
  return out;
}

// ---------------------------------------------------------------------------
// Sockets and the event loop.

volatile sig_atomic_t stop_requested = 0;
// Set by signal handlers and read only by run between waits.
volatile sig_atomic_t reload_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_reload(int) { reload_requested = 1; }

// Exit status 2, the same as a script that fails at start.
[[noreturn]] void fatal(const std::string &what) {
  std::fprintf(stderr, "ovra_responder: %s\n", what.c_str());
  std::exit(2);
}

sockaddr_in address(const std::string &text, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) fatal("bad IPv4 address '" + text + "'");
  return sa;
}

// SO_REUSEADDR lets the bind succeed while an earlier socket on the same port lingers; any bind
// failure is fatal with address and port.
int bound_socket(int type, const sockaddr_in &sa) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) fatal(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) < 0) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    fatal("bind " + std::string(text) + ":" + std::to_string(ntohs(sa.sin_port)) + ": " + std::strerror(errno));
  }
  return fd;
}

std::string peer_text(const sockaddr_in &sa) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

struct Connection {
  int fd = -1;
  sockaddr_in peer{};
  // Received bytes not yet a whole framed message.
  Bytes in;
  // Sent only in front of the next output due for this connection.
  Bytes held;  // framed replies kept back by "hold"
  // When the last output scheduled for this connection is due: a later one
  // never goes before it, so the pieces of a split reply stay together.
  Clock::time_point last_due{};
};

// Something to send later: a datagram, or bytes for a TCP connection.
struct Output {
  // A datagram when 0 or more; -1 means TCP bytes for the connection keyed by conn.
  int udp_fd = -1;
  sockaddr_in dest{};
  unsigned long conn = 0;  // key into the connection table when TCP
  Bytes bytes;
  // close_after closes the connection once these bytes are sent.
  bool close_after = false, reset = false;
};

class Responder {
 public:
  // Opens the log for appending, loads the script (exit 2 on failure), then binds UDP and TCP on
  // the listen address, the optional alt UDP socket on the same port, and a UDP socket on a port
  // the system picks for "from port".
  Responder(std::string listen, uint16_t port, std::string script, const std::string &log, std::optional<std::string> alt)
      : script_(std::move(script)), alt_(std::move(alt)) {
    log_ = std::fopen(log.c_str(), "a");
    if (!log_) fatal("cannot open log " + log + ": " + std::strerror(errno));
    if (!reload()) std::exit(2);
    sockaddr_in sa = address(listen, port);
    udp_ = bound_socket(SOCK_DGRAM, sa);
    tcp_ = bound_socket(SOCK_STREAM, sa);
    if (::listen(tcp_, 64) < 0) fatal(std::string("listen: ") + std::strerror(errno));
    if (alt_) alt_fd_ = bound_socket(SOCK_DGRAM, address(*alt_, port));
    // Port 0 lets the system choose, so replies via this socket come from a port other than the
    // one queried.
    port_fd_ = bound_socket(SOCK_DGRAM, address(listen, 0));
  }

  // A script that fails to load at start is fatal; on a reload the old
  // rules stay.
  bool reload() {
    try {
      Script loaded = load_script(script_, alt_.has_value());
      rules_ = std::move(loaded.rules);
      on_accept_ = loaded.on_accept;
      return true;
    } catch (const ScriptError &e) {
      std::fprintf(stderr, "ovra_responder: %s\n", e.what());
      return false;
    }
  }

  // The stop and reload signals are blocked except inside ppoll, so none
  // can slip in between the checks of the flags and the wait.
  void run(const sigset_t &wait_mask) {
    // Each pass: pending reload, then poll set, then a timeout to the earliest due output, wait,
    // serve ready sockets, send what is due.
    while (!stop_requested) {
      if (reload_requested) {
        reload_requested = 0;
        log(reload() ? "reload" : "reload failed");
      }
      // Entries 0 and 1 are the UDP and listening sockets; keys maps later entries back to
      // connections, so connections accepted during this pass are polled only on the next one.
      std::vector<pollfd> fds{{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      std::vector<unsigned long> keys;
      for (const auto &[key, c] : conns_) {
        fds.push_back({c.fd, POLLIN, 0});
        keys.push_back(key);
      }
      timespec timeout{}, *tp = nullptr;
      if (!pending_.empty()) {
        // Rounding up keeps the wait from ending just before the due time: 1.2 ms left waits 2 ms.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.begin()->first.first - Clock::now());
        // An overdue output gives a zero wait rather than a negative one.
        long ms = std::max<long>(0, wait.count());
        timeout = {ms / 1000, ms % 1000 * 1000000};
        tp = &timeout;
      }
      // wait_mask is the mask from before main blocked the signals, so they can arrive only during
      // this wait.
      int n = ppoll(fds.data(), fds.size(), tp, &wait_mask);
      // EINTR is how a signal ends the wait; the loop then rechecks the flags.
      if (n < 0 && errno != EINTR) fatal(std::string("poll: ") + std::strerror(errno));
      if (n > 0) {
        if (fds[0].revents) read_udp();
        if (fds[1].revents) accept_tcp();
        for (size_t i = 2; i < fds.size(); i++)
          if (fds[i].revents) read_tcp(keys[i - 2]);
      }
      // Runs on every pass, whether the wait ended by timeout or by activity.
      send_due();
    }
  }

 private:
  void log(const std::string &line) {
    // Flushed per line, so the file holds each event as soon as it happens.
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
  }

  // Every rule whose name, type and transport fit counts the query; the
  // first of those whose nth range holds its count answers it.
  Rule *choose(const Query &q, Transport t) {
    Rule *chosen = nullptr;
    // Compared as name_text prints it, then canonical: wire "Example.COM" becomes "example.com".
    std::string name = q.parsed ? canonical(name_text(q.qname)) : "";
    for (auto &r : rules_) {
      // An unparsed query fits only rules whose name is "*".
      if (r.name != "*" && (!q.parsed || r.name != name)) continue;
      if (r.type >= 0 && (!q.parsed || r.type != q.qtype)) continue;
      if (r.transport != Transport::any && r.transport != t) continue;
      // Counts go up for every fitting rule, also those after the chosen one. Example: rule A with
      // nth=1 and rule B with no nth both fit; the first query gets A, the second gets B, since
      // A's count is then 2.
      r.count++;
      if (!chosen && r.count >= r.nth_lo && r.count <= r.nth_hi) chosen = &r;
    }
    return chosen;
  }

  const Rule *handle(const Bytes &msg, Transport t, const sockaddr_in &peer) {
    Query q = parse_query(msg);
    Rule *r = choose(q, t);
    std::string line = std::string("query ") + (t == Transport::udp ? "udp " : "tcp ") + peer_text(peer) +
                       " id=" + std::to_string(q.id) + " " +
                       (q.parsed ? name_text(q.qname) + " " + type_text(q.qtype) : "- -") +
                       " rule=" + (r ? std::to_string(r->line) : "none");
    log(line);
    return r;
  }

  void schedule(long delay_ms, Output out) {
    // TCP outputs never fall due before an earlier one for the same connection; seq_ keeps equal
    // due times in scheduling order.
    auto due = Clock::now() + std::chrono::milliseconds(delay_ms);
    if (out.udp_fd < 0) {
      // at throws for a closed connection; reply_tcp runs only while its connection is still open.
      Connection &c = conns_.at(out.conn);
      due = std::max(due, c.last_due);
      c.last_due = due;
    }
    pending_.emplace(std::make_pair(due, seq_++), std::move(out));
  }

  void read_udp() {
    Bytes buf(MAX_UDP);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // Non-blocking, so if the datagram is gone the call fails and the query is simply not served.
    ssize_t n = recvfrom(udp_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), &plen);
    if (n < 0) return;
    buf.resize(static_cast<size_t>(n));
    const Rule *r = handle(buf, Transport::udp, peer);
    // A dropped query is still logged and counted.
    if (r && r->drop) return;
    Output out;
    // With no rule the reply goes from the main socket.
    out.udp_fd = !r || r->from == From::same ? udp_ : r->from == From::alt ? alt_fd_ : port_fd_;
    out.dest = peer;
    out.bytes = build_reply(parse_query(buf), r);
    // The copy is scheduled first with the same delay; seq_ then sends both, in order, at the same
    // time.
    if (r && r->twice) schedule(r->delay_ms, out);
    schedule(r ? r->delay_ms : 0, std::move(out));
  }

  void accept_tcp() {
    Connection c;
    socklen_t plen = sizeof c.peer;
    c.fd = accept(tcp_, reinterpret_cast<sockaddr *>(&c.peer), &plen);
    if (c.fd < 0) return;
    int one = 1;
    // TCP_NODELAY sends each scheduled piece without waiting to coalesce it with later ones, so
    // split pieces stay apart.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    log("accept tcp " + peer_text(c.peer));
    unsigned long key = next_conn_++;
    conns_.emplace(key, std::move(c));
    // The connection is logged, then closed or reset at once when the script says so.
    if (on_accept_ != OnAccept::serve)
      drop_connection(key, on_accept_ == OnAccept::reset ? "reset" : "close", on_accept_ == OnAccept::reset);
  }

  // An unknown key does nothing, so outputs for an already dropped connection are harmless.
  void drop_connection(unsigned long key, const char *why, bool reset) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    if (reset) {
      // Linger on with zero time makes close send a reset instead of a normal close.
      linger lg{1, 0};
      setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    log(std::string(why) + " tcp " + peer_text(it->second.peer));
    ::close(it->second.fd);
    // Outputs still pending for this key are skipped by send_due.
    conns_.erase(it);
  }

  void read_tcp(unsigned long key) {
    Connection &c = conns_.at(key);
    uint8_t buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer closed; any error but EAGAIN or EINTR also ends the connection.
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) drop_connection(key, "eof", false);
      return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    // RFC 1035 4.2.2: each message is preceded by its length, two bytes.
    while (c.in.size() >= 2) {
      size_t len = static_cast<size_t>(c.in[0] << 8 | c.in[1]);
      // A partial message waits for more bytes.
      if (c.in.size() < 2 + len) break;
      Bytes msg(c.in.begin() + 2, c.in.begin() + 2 + static_cast<long>(len));
      c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<long>(len));
      const Rule *r = handle(msg, Transport::tcp, c.peer);
      // Closing or resetting ends the connection before any reply, and input after this message is
      // discarded with it.
      if (r && (r->close || r->reset)) {
        drop_connection(key, r->reset ? "reset" : "close", r->reset);
        return;
      }
      if (r && r->drop) continue;
      reply_tcp(key, parse_query(msg), r);
    }
  }

  void reply_tcp(unsigned long key, const Query &q, const Rule *r) {
    Bytes msg = build_reply(q, r);
    Bytes framed;
    // A length override may disagree with the body: length 0 with a 40-byte message sends 00 00
    // and then all 40 bytes.
    put16(framed, r && r->length >= 0 ? static_cast<unsigned>(r->length) : static_cast<unsigned>(msg.size()));
    framed.insert(framed.end(), msg.begin(), msg.end());
    // Two framed copies back to back, sent as one unit.
    if (r && r->twice) {
      Bytes copy = framed;
      framed.insert(framed.end(), copy.begin(), copy.end());
    }
    // Held bytes go out in front of the next output sent on this connection, joined to it.
    if (r && r->hold) {
      Connection &c = conns_.at(key);
      c.held.insert(c.held.end(), framed.begin(), framed.end());
      return;
    }
    long delay = r ? r->delay_ms : 0;
    // Cut points plus the end. Example: 40 framed bytes, split 2,10 pause=5, delay 0: bytes 0-1 at
    // 0 ms, 2-9 at 5 ms, 10-39 at 10 ms.
    std::vector<size_t> cuts = r ? r->split : std::vector<size_t>{};
    cuts.push_back(framed.size());
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
      // Offsets past the end clamp to it.
      size_t to = std::min(cuts[i], framed.size());
      // Empty pieces are skipped, except the last, which still carries close_after.
      if (to <= from && i + 1 < cuts.size()) continue;
      Output out;
      out.conn = key;
      out.bytes.assign(framed.begin() + static_cast<long>(from), framed.begin() + static_cast<long>(to));
      out.close_after = i + 1 == cuts.size() && r && r->close_after;
      schedule(delay, std::move(out));
      delay += r ? r->split_pause_ms : 0;
      from = to;
    }
  }

  void send_due() {
    auto now = Clock::now();
    // The map is ordered by due time, so the earliest outputs come first.
    while (!pending_.empty() && pending_.begin()->first.first <= now) {
      Output out = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      if (out.udp_fd >= 0) {
        // One datagram per output; its result is not checked.
        sendto(out.udp_fd, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr *>(&out.dest),
               sizeof out.dest);
        continue;
      }
      auto it = conns_.find(out.conn);
      // The client went away.
      if (it == conns_.end()) continue;  // the client went away
      // Held replies go in front of this output and are cleared.
      Bytes bytes = std::move(it->second.held);
      it->second.held.clear();
      bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = send(it->second.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes or an error other than EINTR ends the attempt.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // A short send drops the connection as broken.
      if (done < bytes.size()) {
        drop_connection(out.conn, "broken", false);
      } else if (out.close_after) {
        drop_connection(out.conn, "close", false);
      }
    }
  }

  std::string script_;
  std::optional<std::string> alt_;
  std::FILE *log_ = nullptr;
  std::vector<Rule> rules_;
  OnAccept on_accept_ = OnAccept::serve;
  int udp_ = -1, tcp_ = -1, alt_fd_ = -1, port_fd_ = -1;
  // Keyed by numbers from next_conn_, which only grows, so a closed connection's key is never
  // reused.
  std::map<unsigned long, Connection> conns_;
  unsigned long next_conn_ = 1;
  // Ordered by due time, then by seq_, so outputs due together keep scheduling order.
  std::map<std::pair<Clock::time_point, unsigned long>, Output> pending_;
  unsigned long seq_ = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ovra_responder --listen ADDR [--port N] --script FILE --log FILE"
               " [--alt-source ADDR]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen, script, log;
  std::optional<std::string> alt;
  unsigned long port = 53;
  // Every option takes a value; a word with nothing after it calls usage.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--port") {
      try {
        // number reports a bad port as a ScriptError, turned into usage here.
        port = number(v, 65535, "port");
      } catch (const ScriptError &) {
        usage();
      }
    } else if (a == "--script") {
      script = v;
    } else if (a == "--log") {
      log = v;
    } else if (a == "--alt-source") {
      alt = v;
    } else {
      usage();
    }
  }
  // The listen address, script and log are required.
  if (listen.empty() || script.empty() || log.empty()) usage();

  sigset_t blocked, wait_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  // Blocks the stop and reload signals for the whole run; the mask before that goes to ppoll as
  // wait_mask.
  sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
  // No SA_RESTART, so a signal interrupts ppoll with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_reload;
  sigaction(SIGHUP, &sa, nullptr);
  // SIGPIPE is ignored, so a write to a closed peer returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The constructor exits on any failure, so "ready" is printed only once every socket is bound.
  Responder responder(listen, static_cast<uint16_t>(port), script, log, alt);
  std::printf("ready\n");
  std::fflush(stdout);
  responder.run(wait_mask);
  return 0;
}
