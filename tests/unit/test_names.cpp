// test_names.cpp - the label iterator, name rendering, label matching and the record finder.
#include "dnsmsg.h"
#include "roadtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dnsmsg::Bytes;
using dnsmsg::cat;
using dnsmsg::label;
using dnsmsg::ptr;
using roadtest::Resolver;

// What one walk over a name gave: the label lengths in order (0 for the
// final label, -1 for truncated), the status of the last call, and where
// end_out was left.
struct Walk {
  std::vector<int> labels;
  ovra_status status = ovra_st_ok;
  // -99 is never a value the iterator writes, so a case that expects -99 shows that end_out was
  // left untouched.
  int end = -99;
};

// Copies the message into a heap block of exactly its size and starts the iterator with the given
// limit, or the whole message when the limit is negative. It then calls next until a status, a
// final label (0) or a truncated one (-1) ends the walk, so a truncated walk ends its list with
// -1.
Walk walk(ovra_state ads, const Bytes &msg, int start, int limit = -1) {
  Walk w;
  std::unique_ptr<byte[]> copy(new byte[msg.size()]);
  // memcpy from the data of an empty vector may get a null source, which is undefined even for
  // zero bytes; new byte[0] on the line above still gives a valid pointer.
  if (!msg.empty()) memcpy(copy.get(), msg.data(), msg.size());
  label_iter it;
  ovra__label_iter_start(&it, ads, 0, nullptr, copy.get(), int(msg.size()),
                         limit < 0 ? int(msg.size()) : limit, start, &w.end);
  // The cap of 1000 calls turns an iterator that never stops into a test failure instead of a
  // hang.
  for (int guard = 0; guard < 1000; guard++) {
    int lablen = -99, labstart = -99;
    w.status = ovra__label_iter_next(&it, &lablen, &labstart);
    if (w.status) return w;
    w.labels.push_back(lablen);
    if (lablen <= 0) return w;
    // Each label the iterator reports must lie inside the message: its start plus its length is at
    // most the message size.
    EXPECT_LE(labstart + lablen, int(msg.size()));
  }
  ADD_FAILURE() << "walk did not stop";
  return w;
}

// Concatenates count copies of piece; a count of 0 gives an empty vector.
Bytes repeat(int count, const Bytes &piece) {
  Bytes out;
  for (int i = 0; i < count; i++) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// With its length byte, label_of(n) takes n + 1 wire bytes. The 255-character case adds up as 3·64
// + 62 + 2 + 1 = 257, the end the iterator reports.
Bytes label_of(int length) { return label(std::string(size_t(length), 'x')); }

struct IterCase {
  const char *what;
  Bytes msg;
  int start;
  int limit;  // -1: the message length
  std::vector<int> labels;
  ovra_status status;
  int end;  // -99: end_out never written
  const char *diag;  // expected diagnostic, or "" for none
};

// Both texts are searched for as substrings of the log, not compared whole.
const char kOutside[] = "label in domain runs or points outside of packet";
const char kChain[] = "compressed label pointer chain";

// Two pointers in a row are followed, and a third in a row is refused as a chain. end_out is set
// once, just past the first pointer: 11 in the three-pointer case, whose pointer at 9 takes bytes
// 9 and 10. Running out of message gives a -1 label with ok status, while crossing the limit gives
// invalidresponse. The limit binds only until the first pointer; after it the name may lie
// anywhere in the message.
std::vector<IterCase> iter_cases() {
  // 128 one-letter labels make 128 letters and 127 dots, 255 characters, so the loop through "a"
  // stops there with toolong and end 4. Likewise 63·3 + 62 + 1 letters and four dots make 256,
  // refused before the fifth label.
  std::vector<int> ones(128, 1);
  return {
      {"plain name", dnsmsg::name("www.example.com"), 0, -1, {3, 7, 3, 0}, ovra_st_ok, 17, ""},
      {"root name", Bytes{0}, 0, -1, {0}, ovra_st_ok, 1, ""},
      {"label, then a pointer to a pointer to a label",
       cat({/* 0 */ dnsmsg::name("com"), /* 5 */ ptr(0), /* 7 */ label("www"), ptr(5)}),
       7, -1, {3, 3, 0}, ovra_st_ok, 13, ""},
      {"three pointers on the way to one label",
       cat({/* 0 */ dnsmsg::name("com"), /* 5 */ ptr(0), /* 7 */ ptr(5), /* 9 */ ptr(7)}),
       9, -1, {}, ovra_st_invalidresponse, 11, kChain},
      {"pointer to itself", ptr(0), 0, -1, {}, ovra_st_invalidresponse, 2, kChain},
      {"loop through a label grows the name until it is too long",
       cat({label("a"), ptr(0)}), 0, -1, ones, ovra_st_answerdomaintoolong, 4, ""},
      {"name of 255 characters", cat({repeat(3, label_of(63)), label_of(61), label_of(1), {0}}),
       0, -1, {63, 63, 63, 61, 1, 0}, ovra_st_ok, 257, ""},
      {"name of 256 characters", cat({repeat(3, label_of(63)), label_of(62), label_of(1), {0}}),
       0, -1, {63, 63, 63, 62}, ovra_st_answerdomaintoolong, -99, ""},
      {"pointer missing its second byte", cat({label("www"), Bytes{0xc0}}), 0, -1, {3, -1},
       ovra_st_ok, -99, ""},
      {"pointer beyond the end", Bytes{0xc0, 0x10}, 0, -1, {-1}, ovra_st_ok, 2, ""},
      {"label running past the end", Bytes{5, 'a', 'b'}, 0, -1, {-1}, ovra_st_ok, -99, ""},
      {"nothing left to read", Bytes{}, 0, -1, {-1}, ovra_st_ok, -99, ""},
      {"label crossing the limit inside the message", dnsmsg::name("abc"), 0, 3, {},
       ovra_st_invalidresponse, -99, kOutside},
      {"final zero byte at the limit", dnsmsg::name("a"), 0, 2, {1}, ovra_st_invalidresponse, -99,
       kOutside},
      {"pointer cut by the limit", cat({label("a"), ptr(0)}), 0, 3, {1}, ovra_st_invalidresponse,
       -99, kOutside},
      {"after a pointer the name may continue past the limit",
       cat({/* 0 */ label("x"), /* 2 */ dnsmsg::name("y"), /* 5 */ label("z"), ptr(9),
            /* 9 */ dnsmsg::name("w")}),
       5, 9, {1, 1, 0}, ovra_st_ok, 9, ""},
      {"after a pointer the name may continue before the start",
       cat({/* 0 */ dnsmsg::name("x.y"), /* 5 */ label("z"), ptr(0)}), 5, 9, {1, 1, 1, 0},
       ovra_st_ok, 9, ""},
      {"length byte 01xxxxxx", Bytes{0x41, 'a'}, 0, -1, {}, ovra_st_unknownformat, -99, ""},
      {"length byte 10xxxxxx", Bytes{0x81, 'a'}, 0, -1, {}, ovra_st_unknownformat, -99, ""},
  };
}

// All cases share one Resolver. A case with a diagnostic needs that text somewhere in the log
// taken after its walk, and one without needs that log to be empty.
TEST(LabelIter, WalksEveryCase) {
  Resolver r;
  for (const IterCase &c : iter_cases()) {
    SCOPED_TRACE(c.what);
    Walk w = walk(r.ads, c.msg, c.start, c.limit);
    EXPECT_EQ(c.labels, w.labels);
    EXPECT_EQ(c.status, w.status);
    EXPECT_EQ(c.end, w.end);
    std::string log = r.take_log();
    if (*c.diag)
      EXPECT_NE(std::string::npos, log.find(c.diag)) << log;
    else
      EXPECT_EQ("", log);
  }
}

// The message is label "ab" at 0..2, a pointer at 3..4, label "c" at 5..6 and a zero at 7. Targets
// 0 to 7 therefore hit label starts, label middles, the pointer itself and the final zero, and
// every start offset is tried.
TEST(LabelIter, StopsOnEveryPointerLayout) {
  // Every two-byte pointer into a small message: the walk always ends.
  Resolver r;
  for (int target = 0; target < 8; target++) {
    Bytes msg = cat({label("ab"), ptr(target), label("c"), Bytes{0}});
    for (int start = 0; start < int(msg.size()); start++) {
      Walk w = walk(r.ads, msg, start);
      EXPECT_LT(w.labels.size(), 200u);
    }
  }
}

struct RenderCase {
  const char *what;
  Bytes name;
  int flags;
  ovra_status status;
  const char *text;  // with its NUL counted in used; nullptr: used 0
};

// With this flag, bytes outside host-name syntax are written as escapes, a backslash and three
// octal digits or a backslash and the character; without it such names fail with
// answerdomaininvalid.
const int Q = domain_parse_quote_ok;

// An octal escape gives the byte value in three digits: 0xc8 is 200 = 3·64 + 1·8 + 0, written
// \310, and 0x7f is 127, written \177. A truncated name returns ok yet writes nothing, so used
// stays 0.
std::vector<RenderCase> render_cases() {
  return {
      {"host name", dnsmsg::name("www.Example.com"), 0, ovra_st_ok, "www.Example.com"},
      {"host name, quoting allowed", dnsmsg::name("www.example.com"), Q, ovra_st_ok,
       "www.example.com"},
      {"root name", Bytes{0}, 0, ovra_st_ok, ""},
      {"digit first, hyphen last", dnsmsg::name("1a-"), 0, ovra_st_ok, "1a-"},
      {"space quoted as octal", cat({label("a b"), Bytes{0}}), Q, ovra_st_ok, "a\\040b"},
      {"space refused", cat({label("a b"), Bytes{0}}), 0, ovra_st_answerdomaininvalid, nullptr},
      {"dot inside a label quoted", cat({label("a.b"), Bytes{0}}), Q, ovra_st_ok, "a\\.b"},
      {"dot inside a label refused", cat({label("a.b"), Bytes{0}}), 0,
       ovra_st_answerdomaininvalid, nullptr},
      {"leading hyphen refused", dnsmsg::name("-ab"), 0, ovra_st_answerdomaininvalid, nullptr},
      {"leading underscore refused", dnsmsg::name("_srv.x"), 0, ovra_st_answerdomaininvalid,
       nullptr},
      {"underscore, slash and plus kept", dnsmsg::name("_a/b+c"), Q, ovra_st_ok, "_a/b+c"},
      {"backslash quoted", cat({label("a\\b"), Bytes{0}}), Q, ovra_st_ok, "a\\\\b"},
      {"control, DEL and high bytes as octal",
       cat({Bytes{4, 0x00, 0x1f, 0x7f, 0xc8}, Bytes{0}}), Q, ovra_st_ok, "\\000\\037\\177\\310"},
      {"high byte refused", cat({Bytes{2, 'a', 0xc8}, Bytes{0}}), 0, ovra_st_answerdomaininvalid,
       nullptr},
      {"truncated name", Bytes{3, 'w', 'w'}, Q, ovra_st_ok, nullptr},
      {"bad label type", Bytes{0x40}, Q, ovra_st_unknownformat, nullptr},
  };
}

// Each name is copied into an exact-size heap block and parsed from position 0, with its whole
// length as the limit. A failing status ends the checks for that case; otherwise used must count
// the NUL, and the position must land just past the name.
TEST(DomainParse, RendersEveryCase) {
  Resolver r;
  for (const RenderCase &c : render_cases()) {
    SCOPED_TRACE(c.what);
    vbuf_guard g;
    std::unique_ptr<byte[]> copy(new byte[c.name.size()]);
    memcpy(copy.get(), c.name.data(), c.name.size());
    int pos = 0;
    ovra_status st = ovra__domain_parse(r.ads, -1, nullptr, &g.vb, c.flags, copy.get(),
                                        int(c.name.size()), &pos, int(c.name.size()));
    EXPECT_EQ(c.status, st);
    if (c.status) continue;
    if (!c.text) {
      EXPECT_EQ(0, g.vb.used);
      continue;
    }
    ASSERT_EQ(int(strlen(c.text)) + 1, g.vb.used);
    EXPECT_STREQ(c.text, reinterpret_cast<const char *>(g.vb.buf));
    EXPECT_EQ(int(c.name.size()), pos) << "position ends just after the name";
  }
}

// Reading a rendered name back must give the very bytes of the name: a
// restart for a canonical name asks for what the reply gave.
TEST(DomainUnparse, ReadsBackWhatTheRendererWrote) {
  // Collects every name the renderer wrote text for, then adds names built to stress the reader.
  Resolver r;
  std::vector<Bytes> names;
  for (const RenderCase &c : render_cases())
    if (!c.status && c.text) names.push_back(c.name);
  // Every byte value, 63 to a label, then the longest name a reply may hold.
  Bytes every;
  // The loop makes five labels, starting at 0, 63, 126, 189 and 252 with lengths 63, 63, 63, 63
  // and 4. Each byte from 0 to 255 appears once: 256 data bytes, 262 with the length bytes and the
  // final zero.
  for (int first = 0; first < 256; first += 63) {
    int n = std::min(63, 256 - first);
    every.push_back(byte(n));
    for (int b = first; b < first + n; b++) every.push_back(byte(b));
  }
  every.push_back(0);
  names.push_back(every);
  // Four labels of 63 make 252 letters and three dots, 255 characters, in 257 wire bytes.
  names.push_back(cat({repeat(3, label_of(63)), label_of(63), Bytes{0}}));  // 255 characters
  // The split literal keeps \x01 from absorbing the digits 2 and 3, so with quoting the text reads
  // \001 and then 23. The second label holds a real backslash before 065. Reading back must take
  // exactly three digits after an escape and must treat an escaped backslash as a finished escape.
  names.push_back(cat({label("\x01" "23"), label("a\\065"), Bytes{0}}));   // digits after escapes
  for (const Bytes &name : names) {
    // Each name is rendered with and without quoting; a name the plain host-name rules refuse is
    // skipped.
    for (int flags : {0, Q}) {
      vbuf_guard g;
      int pos = 0;
      if (ovra__domain_parse(r.ads, -1, nullptr, &g.vb, flags, name.data(), int(name.size()),
                             &pos, int(name.size())))
        continue;  // hostname syntax refused it
      const char *text = reinterpret_cast<const char *>(g.vb.buf);
      SCOPED_TRACE(text);
      // There is room for two bytes beyond the text: the text "a" becomes 01 61 00, three bytes.
      std::vector<byte> wire(strlen(text) + 2);
      int n = ovra__domain_unparse(text, int(strlen(text)), wire.data());
      // The count must equal the original wire length before the bytes themselves are compared.
      ASSERT_EQ(int(name.size()), n);
      wire.resize(size_t(n));
      EXPECT_EQ(name, wire);
    }
  }
}

// The list holds empty labels, a lone trailing backslash, escapes without three octal digits (8 is
// no octal digit) and octal values above 255, such as \400 = 256. "." is refused too, since the
// renderer writes the root as an empty string.
TEST(DomainUnparse, RefusesTextTheRendererNeverWrites) {
  for (const char *text : {".", "a..b", ".a", "a.", "a\\", "a\\08", "a\\0", "a\\400", "a\\777"}) {
    SCOPED_TRACE(text);
    byte wire[16];
    EXPECT_EQ(-1, ovra__domain_unparse(text, int(strlen(text)), wire));
  }
  std::string long_label(64, 'x');
  std::vector<byte> wire(70);
  // A label of 64 characters is one over the 63 bytes a label may hold.
  EXPECT_EQ(-1, ovra__domain_unparse(long_label.c_str(), 64, wire.data()));
}

TEST(DomainParse, PositionEndsAfterTheFirstPointer) {
  Resolver r;
  //   0: 7 example 3 com 0       the name pointed at
  //  13: 3 www C0 00             the name parsed, ending in a pointer
  //  19: 01 02                   whatever follows the name
  Bytes msg = cat({dnsmsg::name("example.com"), label("www"), ptr(0), Bytes{1, 2}});
  vbuf_guard g;
  // Parsing starts at the owner name at 13, not at the start of the message.
  int pos = 13;
  ASSERT_EQ(ovra_st_ok, ovra__domain_parse(r.ads, -1, nullptr, &g.vb, 0, msg.data(),
                                           int(msg.size()), &pos, int(msg.size())));
  EXPECT_STREQ("www.example.com", reinterpret_cast<const char *>(g.vb.buf));
  // 19 is just past the two pointer bytes at 17 and 18, not the end of the name pointed at.
  EXPECT_EQ(19, pos);
}

// Text already in the buffer must not survive: after parsing "a", used is 2, the letter and its
// NUL.
TEST(DomainParse, OverwritesTheBuffer) {
  Resolver r;
  vbuf_guard g;
  ASSERT_TRUE(ovra__vbuf_put_str(&g.vb, "left over"));
  Bytes msg = dnsmsg::name("a");
  int pos = 0;
  ASSERT_EQ(ovra_st_ok, ovra__domain_parse(r.ads, -1, nullptr, &g.vb, 0, msg.data(),
                                           int(msg.size()), &pos, int(msg.size())));
  EXPECT_EQ(2, g.vb.used);
  EXPECT_STREQ("a", reinterpret_cast<const char *>(g.vb.buf));
}

struct MatchCase {
  const char *a, *b;
  int equal;
};

// Folding pairs only A–Z with a–z. '@' (0x40) and '`' (0x60), '[' and '{', and '^' and '~' also
// differ by 0x20 yet stay unequal, as do the high bytes 0xc1 and 0xe1. Labels of unequal length
// never match.
TEST(LabelMatch, FoldsOnlyAsciiLetters) {
  const MatchCase cases[] = {
      {"abc", "abc", 1},  {"abc", "ABC", 1},  {"aBc-9", "AbC-9", 1}, {"", "", 1},
      {"abc", "abd", 0},  {"abc", "ab", 0},   {"@", "`", 0},         {"[", "{", 0},
      {"\xc1", "\xe1", 0}, {"\xe9", "\xe9", 1}, {"Z", "z", 1},         {"^", "~", 0},
  };
  for (const MatchCase &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.equal, ovra__label_match(reinterpret_cast<const byte *>(c.a), int(strlen(c.a)),
                                         reinterpret_cast<const byte *>(c.b), int(strlen(c.b))));
  }
}

// The record finder reads a record header; these fixtures put one record
// after a 12-byte dummy header.
struct Record {
  // The -99 values show which outputs the finder left unwritten, so a test can tell a written zero
  // from no write at all.
  int type = -99, rrclass = -99, rdlen = -99, rdstart = -99, matched = -99;
  unsigned long ttl = 99;
  int position = 0;
  ovra_status status = ovra_st_ok;
};

class FindRR : public ::testing::Test {
protected:
  // memset leaves every field of query zero, so its datagram pointers stay null unless a test sets
  // them.
  FindRR() {
    memset(&query, 0, sizeof query);
    query.ads = r.ads;
  }

  // The position goes in and comes back in rec.position. Without an expected name, a null pointer
  // and length 0 are passed; expected_position is where that name starts inside *expected.
  Record find(const Bytes &msg, int position, const Bytes *expected = nullptr,
              int expected_position = 0) {
    Record rec;
    std::unique_ptr<byte[]> copy(new byte[msg.size()]);
    memcpy(copy.get(), msg.data(), msg.size());
    rec.position = position;
    rec.status = ovra__findrr_anychk(&query, 0, copy.get(), int(msg.size()), &rec.position,
                                     &rec.type, &rec.rrclass, &rec.ttl, &rec.rdlen, &rec.rdstart,
                                     expected ? expected->data() : nullptr,
                                     expected ? int(expected->size()) : 0, expected_position,
                                     &rec.matched);
    return rec;
  }

  Resolver r;
  ovra_query_record query;
};

Bytes header() { return Bytes(12, 0); }

// The owner 1 a 7 example 0 spans 12..22, type 0x000f is 15 and TTL 0x00000e10 is 3600. The
// position comes back at 36, past the three RDATA bytes.
TEST_F(FindRR, ReadsTheRecordHeader) {
  Bytes msg = cat({header(),
                   /* 12 owner */ dnsmsg::name("a.example"),
                   /* 23 type */ Bytes{0x00, 0x0f},
                   /* 25 class */ Bytes{0x00, 0x01},
                   /* 27 TTL */ Bytes{0x00, 0x00, 0x0e, 0x10},
                   /* 31 RDLENGTH */ Bytes{0x00, 0x03},
                   /* 33 RDATA */ Bytes{1, 2, 3},
                   /* 36 next record */ Bytes{9}});
  Record rec = find(msg, 12);
  EXPECT_EQ(ovra_st_ok, rec.status);
  EXPECT_EQ(15, rec.type);
  EXPECT_EQ(1, rec.rrclass);
  EXPECT_EQ(3600ul, rec.ttl);
  EXPECT_EQ(3, rec.rdlen);
  EXPECT_EQ(33, rec.rdstart);
  EXPECT_EQ(36, rec.position);
  EXPECT_EQ(0, rec.matched) << "no expected name: nothing matched";
}

// 604800 seconds is 7 × 86400; larger values, 0x80000000 and 0xffffffff included, come back as
// exactly 604800.
TEST_F(FindRR, CapsTheTtlAtOneWeek) {
  const struct {
    uint32_t wire;
    unsigned long reported;
  } cases[] = {{0, 0},
               {3600, 3600},
               {604799, 604799},
               {604800, 604800},
               {604801, 604800},
               {0x80000000u, 604800},
               {0xffffffffu, 604800}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wire);
    Bytes msg = header();
    dnsmsg::put_rr(msg, dnsmsg::rr(Bytes{0}, dnsmsg::TYPE_A, c.wire, dnsmsg::ipv4(1, 2, 3, 4)));
    Record rec = find(msg, 12);
    EXPECT_EQ(c.reported, rec.ttl);
  }
}

// The owner "a" takes 3 bytes and the fixed fields 10, so the full record is 29 bytes. Every cut
// short of that gives ok with type -1 and position 12. From cut 25 on, the fixed fields are whole,
// so ttl and rdstart were already written.
TEST_F(FindRR, TruncatedRecordsLeaveThePosition) {
  Bytes full = header();
  dnsmsg::put_rr(full, dnsmsg::rr(dnsmsg::name("a"), dnsmsg::TYPE_A, 60, dnsmsg::ipv4(1, 2, 3, 4)));
  // owner 12..14, fixed fields 15..24, data 25..28
  for (size_t cut = 12; cut < full.size(); cut++) {
    SCOPED_TRACE(cut);
    Bytes msg(full.begin(), full.begin() + long(cut));
    Record rec = find(msg, 12);
    EXPECT_EQ(ovra_st_ok, rec.status);
    EXPECT_EQ(-1, rec.type);
    EXPECT_EQ(12, rec.position);
    if (cut >= 25) {
      EXPECT_EQ(60ul, rec.ttl) << "fields read before the data ran out keep their values";
      EXPECT_EQ(25, rec.rdstart);
    }
  }
}

// 0x41 is a length byte of the 01xxxxxx form, refused as unknownformat with the position unmoved.
TEST_F(FindRR, ReportsOwnerErrors) {
  Bytes msg = cat({header(), Bytes{0x41}, Bytes(10, 0)});
  Record rec = find(msg, 12);
  EXPECT_EQ(ovra_st_unknownformat, rec.status);
  EXPECT_EQ(12, rec.position);
}

TEST_F(FindRR, MatchesTheOwnerWithoutRegardToCase) {
  // The expected name stands in a message of its own.
  Bytes expected = cat({header(), dnsmsg::name("Mail.Example.COM")});
  const struct {
    const char *what;
    Bytes owner;
    int matched;
  } cases[] = {
      {"same letters", dnsmsg::name("mail.example.com"), 1},
      {"other case", dnsmsg::name("MAIL.EXAMPLE.com"), 1},
      {"one label short", dnsmsg::name("example.com"), 0},
      {"one label more", dnsmsg::name("x.mail.example.com"), 0},
      {"longer last label", dnsmsg::name("mail.example.comm"), 0},
      {"root", Bytes{0}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes msg = header();
    dnsmsg::put_rr(msg, dnsmsg::rr(c.owner, dnsmsg::TYPE_A, 60, dnsmsg::ipv4(1, 2, 3, 4)));
    Record rec = find(msg, 12, &expected, 12);
    EXPECT_EQ(ovra_st_ok, rec.status);
    EXPECT_EQ(c.matched, rec.matched);
  }
}

// Example.Com takes 12..24 and the owner MAIL plus ptr(12) takes 25..31. The fixed fields then sit
// at 32..41 and RDATA at 42..45, so the position ends at 46.
TEST_F(FindRR, MatchesAnOwnerThatEndsInAPointer) {
  Bytes expected = cat({header(), dnsmsg::name("mail.example.com")});
  Bytes msg = cat({header(),
                   /* 12 */ dnsmsg::name("Example.Com"),
                   /* 25 owner */ label("MAIL"), ptr(12),
                   /* 32 type, class, TTL, RDLENGTH */ Bytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4},
                   /* 42 RDATA */ dnsmsg::ipv4(1, 2, 3, 4)});
  Record rec = find(msg, 25, &expected, 12);
  EXPECT_EQ(ovra_st_ok, rec.status);
  EXPECT_EQ(1, rec.matched);
  EXPECT_EQ(42, rec.rdstart);
  EXPECT_EQ(46, rec.position);
}

TEST_F(FindRR, HighBytesMustBeEqual) {
  Bytes expected = cat({header(), Bytes{1, 0xe9, 0}});
  // 0xe9 and 0xc9 differ only by 0x20, the bit that separates ASCII letter cases, yet only the
  // equal byte matches.
  for (byte b : {byte(0xe9), byte(0xc9)}) {
    Bytes msg = header();
    dnsmsg::put_rr(msg, dnsmsg::rr(Bytes{1, b, 0}, dnsmsg::TYPE_A, 60, dnsmsg::ipv4(1, 2, 3, 4)));
    Record rec = find(msg, 12, &expected, 12);
    EXPECT_EQ(b == 0xe9 ? 1 : 0, rec.matched) << int(b);
  }
}

TEST_F(FindRR, OwnerFollowsTheAliasOnceOneIsTaken) {
  // The query asks for a.example; once an alias to b.example is noted, records
  // owned by b.example are the ones that match.
  Bytes qd = cat({header(), dnsmsg::name("a.example"), Bytes{0, 1, 0, 1}});
  // Two filler bytes sit at 12 and 13, so B.example starts at 14, the cname_offset set below.
  Bytes cname = cat({header(), Bytes{9, 9}, dnsmsg::name("B.example")});
  query.query_datagram = qd.data();
  query.query_length = int(qd.size());
  Bytes reply_a = header();
  dnsmsg::put_rr(reply_a, dnsmsg::rr(dnsmsg::name("A.EXAMPLE"), dnsmsg::TYPE_A, 1, dnsmsg::ipv4(1, 2, 3, 4)));
  Bytes reply_b = header();
  dnsmsg::put_rr(reply_b, dnsmsg::rr(dnsmsg::name("b.example"), dnsmsg::TYPE_A, 1, dnsmsg::ipv4(1, 2, 3, 4)));

  // m starts at -1 so a call that wrote no match result would show as -1, not as 0 or 1.
  auto matched = [&](const Bytes &msg) {
    int pos = 12, type, rrclass, rdlen, rdstart, m = -1;
    unsigned long ttl;
    EXPECT_EQ(ovra_st_ok, ovra__findrr_owner(&query, 0, msg.data(), int(msg.size()), &pos, &type,
                                             &rrclass, &ttl, &rdlen, &rdstart, &m));
    return m;
  };
  EXPECT_EQ(1, matched(reply_a));
  EXPECT_EQ(0, matched(reply_b));
  // Once the alias is set, A.EXAMPLE stops matching and b.example matches, case folded against
  // B.example.
  query.cname_datagram = cname.data();
  query.cname_length = int(cname.size());
  query.cname_offset = 14;
  EXPECT_EQ(0, matched(reply_a));
  EXPECT_EQ(1, matched(reply_b));
}

TEST_F(FindRR, OwnerPointingAtTheQuestionMatchesAsAWalkWould) {
  // The query asks for www.Example.com.  Owners that point at the reply's
  // question are matched without a walk when the question is ours byte for
  // byte; every layout, and every cut of the message after the question,
  // must give what the label by label walk gives.
  Bytes qd = cat({header(), dnsmsg::name("www.Example.com"), Bytes{0, 1, 0, 1}});
  query.query_datagram = qd.data();
  query.query_length = int(qd.size());
  const struct {
    const char *what;
    Bytes question;
    Bytes owner;
    int matched;
  } cases[] = {
      {"question as asked", dnsmsg::name("www.Example.com"), ptr(12), 1},
      {"question in another case", dnsmsg::name("WWW.example.COM"), ptr(12), 1},
      {"another question", dnsmsg::name("ftp.example.com"), ptr(12), 0},
      {"question one label short", dnsmsg::name("example.com"), ptr(12), 0},
      {"pointer to the question's second label", dnsmsg::name("www.Example.com"), ptr(16), 0},
      {"label, then a pointer into the question", dnsmsg::name("www.Example.com"),
       cat({label("WWW"), ptr(16)}), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes full = cat({header(), c.question, Bytes{0, 1, 0, 1}});
    // owner_at is just past the question and its four type and class bytes.
    int owner_at = int(full.size());
    dnsmsg::put_rr(full, dnsmsg::rr(c.owner, dnsmsg::TYPE_A, 60, dnsmsg::ipv4(1, 2, 3, 4)));
    for (size_t cut = size_t(owner_at); cut <= full.size(); cut++) {
      SCOPED_TRACE(cut);
      Bytes msg(full.begin(), full.begin() + long(cut));
      // The walked result comes from findrr_anychk with qd as the expected name at 12;
      // findrr_owner must agree with it on every output.
      Record walked = find(msg, owner_at, &qd, 12);
      Record got;
      std::unique_ptr<byte[]> copy(new byte[msg.size()]);
      memcpy(copy.get(), msg.data(), msg.size());
      got.position = owner_at;
      got.status = ovra__findrr_owner(&query, 0, copy.get(), int(msg.size()), &got.position,
                                      &got.type, &got.rrclass, &got.ttl, &got.rdlen, &got.rdstart,
                                      &got.matched);
      EXPECT_EQ(walked.status, got.status);
      EXPECT_EQ(walked.type, got.type);
      EXPECT_EQ(walked.position, got.position);
      EXPECT_EQ(walked.rdstart, got.rdstart);
      EXPECT_EQ(walked.rdlen, got.rdlen);
      EXPECT_EQ(walked.ttl, got.ttl);
      EXPECT_EQ(walked.matched, got.matched);
      // Only the complete message yields the A record's type 1 and the case's expected match.
      if (cut == full.size()) {
        EXPECT_EQ(1, got.type);
        EXPECT_EQ(c.matched, got.matched);
      }
    }
  }
  // No case may log anything, however the message was cut.
  EXPECT_EQ("", r.take_log());
}

// rdlen, rdstart, the expected name and matched are passed as null or zero. The finder still
// reports type 1 and moves the position to the end of the record.
TEST_F(FindRR, DataPointersMayBeLeftOut) {
  Bytes msg = header();
  dnsmsg::put_rr(msg, dnsmsg::rr(dnsmsg::name("a"), dnsmsg::TYPE_A, 60, dnsmsg::ipv4(1, 2, 3, 4)));
  int pos = 12, type = -99, rrclass = -99;
  unsigned long ttl = 0;
  EXPECT_EQ(ovra_st_ok, ovra__findrr_anychk(&query, 0, msg.data(), int(msg.size()), &pos, &type,
                                            &rrclass, &ttl, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr));
  EXPECT_EQ(1, type);
  EXPECT_EQ(int(msg.size()), pos);
}

}  // namespace
