// test_logging.cpp - diagnostic lines: kinds and their suppression, prefix, context, name rendering.
#include "internal.h"
#include "logpiece.h"
#include "failalloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Collects what the library hands its log callback, piece by piece.
struct Sink {
  // Pieces are kept apart so that expect_one_line can check where newlines fall.
  std::vector<std::string> pieces;
  std::string text() const {
    std::string all;
    for (const std::string &p : pieces) all += p;
    return all;
  }
};

// Each call of the callback adds exactly one piece to the sink passed as logdata.
void capture(ovra_state, void *data, const char *fmt, va_list al) {
  static_cast<Sink *>(data)->pieces.push_back(log_piece(fmt, al));
}

// Logging needs nothing of an init but the callback, the flags and the
// servers, so the state is built by hand.
struct HandState {
  // The record is value-initialised, so every field not set below is zero or null.
  ovra_state_record rec{};
  Sink sink;
  explicit HandState(int flags) {
    rec.initflags = flags;
    rec.logcallback = capture;
    rec.logdata = &sink;
    // Server 0 is IPv4 and server 1 is IPv6, matching the serv values used in context_cases.
    add_server("127.0.0.2");
    add_server("2001:db8::1");
  }
  void add_server(const char *text) {
    // Each call fills the next slot and raises nservers; len goes in as the buffer size and comes
    // out as the address length.
    server_entry &e = rec.servers[rec.nservers++];
    socklen_t len = sizeof e.addr;
    ASSERT_EQ(0, ovra_text2addr(text, 53, 0, &e.addr.sa, &len));
    e.len = (int)len;
  }
  ovra_state ads() { return &rec; }
};

// A query's own datagram: the question www.example.com IN A.
const byte www_example_com_query[] = {
    0x31, 0x1f,  // ID
    0x01, 0x00,  // RD
    0x00, 0x01,  // QDCOUNT
    0x00, 0x00,  // ANCOUNT
    0x00, 0x00,  // NSCOUNT
    0x00, 0x00,  // ARCOUNT
    3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,  // QNAME
    0x00, 0x01,  // QTYPE A
    0x00, 0x01,  // QCLASS IN
};

// A query record built by hand, with or without its datagram.
struct HandQuery {
  // rec.answer points at this object's own answer member, so a HandQuery must stay where it was
  // built.
  ovra_query_record rec{};
  ovra_answer answer{};
  HandQuery(ovra_state ads, ovra_rrtype type, bool with_datagram, bool with_row = true) {
    rec.ads = ads;
    // Without a row, type_row is null, which the log renders as QTYPE=<unknown>.
    rec.type_row = with_row ? ovra__type_lookup(type) : nullptr;
    answer.type = type;
    rec.answer = &answer;
    if (with_datagram) {
      // The record points at the shared static datagram instead of a copy.
      rec.query_datagram = const_cast<byte *>(www_example_com_query);
      rec.query_length = (int)sizeof www_example_com_query;
    }
  }
};

enum Kind { debug_kind, warning_kind, diag_kind };

// All three kinds get the same format and number, so any difference in output comes from the
// kind's prefix and suppression.
void log_kind(Kind kind, ovra_state ads, int serv, ovra_query qu, int n) {
  switch (kind) {
    case debug_kind: ovra__log_debug(ads, serv, qu, "message %d", n); break;
    case warning_kind: ovra__log_warning(ads, serv, qu, "message %d", n); break;
    case diag_kind: ovra__log_diag(ads, serv, qu, "message %d", n); break;
  }
}

// Only the last piece of a line may carry its newline.
void expect_one_line(const Sink &sink) {
  // An empty sink would make back() below undefined, so emptiness stops the check first.
  ASSERT_FALSE(sink.pieces.empty());
  for (size_t i = 0; i + 1 < sink.pieces.size(); i++)
    EXPECT_EQ(std::string::npos, sink.pieces[i].find('\n')) << "piece " << i;
  EXPECT_EQ('\n', sink.pieces.back().back());
}

struct SuppressionCase {
  const char *what;
  int flags;
  Kind kind;
  const char *expected;  // empty: nothing written
};

// As the table shows, debug overrides both quiet and no_warnings for every kind, quiet silences
// warnings and diagnostics, and no_warnings silences warnings alone.
const SuppressionCase suppression_cases[] = {
    {"debug lines need the debug flag", 0, debug_kind, ""},
    {"warnings by default", 0, warning_kind, "ovra warning: message 7\n"},
    {"diagnostics by default", 0, diag_kind, "ovra: message 7\n"},
    {"quiet silences warnings", ovra_iflag_quiet, warning_kind, ""},
    {"quiet silences diagnostics", ovra_iflag_quiet, diag_kind, ""},
    {"quiet leaves debug lines off", ovra_iflag_quiet, debug_kind, ""},
    {"no_warnings silences warnings", ovra_iflag_no_warnings, warning_kind, ""},
    {"no_warnings keeps diagnostics", ovra_iflag_no_warnings, diag_kind, "ovra: message 7\n"},
    {"debug shows debug lines", ovra_iflag_debug, debug_kind, "ovra debug: message 7\n"},
    {"debug overrides quiet for warnings", ovra_iflag_debug | ovra_iflag_quiet, warning_kind,
     "ovra warning: message 7\n"},
    {"debug overrides quiet for diagnostics", ovra_iflag_debug | ovra_iflag_quiet, diag_kind,
     "ovra: message 7\n"},
    {"debug overrides no_warnings", ovra_iflag_debug | ovra_iflag_no_warnings, warning_kind,
     "ovra warning: message 7\n"},
    {"debug lines under quiet and debug", ovra_iflag_debug | ovra_iflag_quiet, debug_kind,
     "ovra debug: message 7\n"},
};

TEST(LogLine, KindsAndSuppression) {
  for (const SuppressionCase &c : suppression_cases) {
    SCOPED_TRACE(c.what);
    HandState st(c.flags);
    log_kind(c.kind, st.ads(), -1, nullptr, 7);
    EXPECT_EQ(c.expected, st.sink.text());
  }
}

TEST(LogLine, ProcessIdPrefix) {
  // The process ID appears in brackets between the kind's prefix and the colon.
  std::string pid = std::to_string((long)getpid());
  struct {
    Kind kind;
    std::string expected;
  } cases[] = {
      {debug_kind, "ovra debug [" + pid + "]: message 1\n"},
      {warning_kind, "ovra warning [" + pid + "]: message 1\n"},
      {diag_kind, "ovra [" + pid + "]: message 1\n"},
  };
  for (const auto &c : cases) {
    // pid_monotonic adds the process ID, and the debug flag is needed so that the debug line is
    // written at all.
    HandState st(ovra_iflag_pid_monotonic | ovra_iflag_debug);
    log_kind(c.kind, st.ads(), -1, nullptr, 1);
    EXPECT_EQ(c.expected, st.sink.text());
  }
}

TEST(LogLine, NoCallbackWritesNothing) {
  HandState st(ovra_iflag_debug);
  // With no callback, nothing reaches the sink, even with the debug flag and a full query context.
  st.rec.logcallback = nullptr;
  HandQuery q(st.ads(), ovra_type_a, true);
  ovra__log_diag(st.ads(), 0, &q.rec, "message");
  EXPECT_TRUE(st.sink.pieces.empty());
}

enum QueryKind { no_query, query_without_datagram, query_with_datagram, query_without_row };

struct ContextCase {
  const char *what;
  int serv;
  QueryKind query;
  ovra_rrtype type;
  const char *expected;
};

// The context goes in one pair of parentheses in a fixed order: QNAME, then QTYPE, then NS. A
// query without a datagram adds no QNAME or QTYPE, but a server is still shown.
const ContextCase context_cases[] = {
    {"no context", -1, no_query, 0, "ovra warning: message 3\n"},
    {"server alone", 0, no_query, 0, "ovra warning: message 3 (NS=127.0.0.2)\n"},
    {"IPv6 server", 1, no_query, 0, "ovra warning: message 3 (NS=2001:db8::1)\n"},
    {"query alone", -1, query_with_datagram, ovra_type_a,
     "ovra warning: message 3 (QNAME=www.example.com, QTYPE=A)\n"},
    {"query and server share the parentheses", 0, query_with_datagram, ovra_type_a,
     "ovra warning: message 3 (QNAME=www.example.com, QTYPE=A, NS=127.0.0.2)\n"},
    {"format name right after the type name", -1, query_with_datagram, ovra_type_mx,
     "ovra warning: message 3 (QNAME=www.example.com, QTYPE=MX(+addr))\n"},
    {"generic type shows its number", 1, query_with_datagram, ovra_type_unknown | 99,
     "ovra warning: message 3 (QNAME=www.example.com, QTYPE=TYPE99(unknown), NS=2001:db8::1)\n"},
    {"query without a type row", -1, query_without_row, ovra_type_a,
     "ovra warning: message 3 (QNAME=www.example.com, QTYPE=<unknown>)\n"},
    {"query whose datagram is not built yet", -1, query_without_datagram, ovra_type_a,
     "ovra warning: message 3\n"},
    {"unbuilt query with a server", 0, query_without_datagram, ovra_type_a,
     "ovra warning: message 3 (NS=127.0.0.2)\n"},
};

TEST(LogLine, Context) {
  for (const ContextCase &c : context_cases) {
    SCOPED_TRACE(c.what);
    HandState st(0);
    // Only the query_without_datagram case leaves the datagram out, and only query_without_row
    // leaves the type row null.
    HandQuery q(st.ads(), c.type, c.query != query_without_datagram, c.query != query_without_row);
    log_kind(warning_kind, st.ads(), c.serv, c.query == no_query ? nullptr : &q.rec, 3);
    EXPECT_EQ(c.expected, st.sink.text());
    expect_one_line(st.sink);
  }
}

TEST(LogRaw, PassesTextUnchanged) {
  HandState st(ovra_iflag_quiet);  // raw calls test no flag
  ovra__log_printf(st.ads(), "%s:%d: ", "src", 4);
  ovra__log_printf(st.ads(), "no newline");
  // Each raw call yields exactly one piece, with no prefix and no newline added.
  ASSERT_EQ(2u, st.sink.pieces.size());
  EXPECT_EQ("src:4: ", st.sink.pieces[0]);
  EXPECT_EQ("no newline", st.sink.pieces[1]);
}

TEST(LogToFile, WritesToTheStream) {
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  HandState st(0);
  // ovra__log_to_file writes to the FILE given as logdata; rewind lets the test read back what was
  // written.
  st.rec.logcallback = ovra__log_to_file;
  st.rec.logdata = f;
  ovra__log_diag(st.ads(), 0, nullptr, "lost %d of %s", 2, "3");
  rewind(f);
  char buf[100] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // A diagnostic for server 0 ends with the NS suffix, as in a callback line.
  EXPECT_EQ("ovra: lost 2 of 3 (NS=127.0.0.2)\n", std::string(buf, n));
}

// Rendering of names taken from datagrams: every outcome is printable text.
struct NameCase {
  const char *what;
  // Offset 12 is the end of the DNS header, where the name starts.
  std::vector<byte> name;  // the bytes from offset 12 on
  std::string expected;
};

std::string bad_format(ovra_status st) {
  return std::string("<bad format... ") + ovra_status_message(st) + ">";
}

std::vector<byte> long_name() {
  std::vector<byte> n;
  for (int i = 0; i < 5; i++) {  // 5 labels of 63: 319 characters
    n.push_back(63);
    n.insert(n.end(), 63, 'a');
  }
  n.push_back(0);
  return n;
}

TEST(DomainTextForLog, Renderings) {
  // Quoting uses a backslash: a space becomes \040, a dot inside a label becomes \., a backslash
  // becomes a doubled backslash, and byte 0xff becomes \377. The long name is 5 × 63 letters plus
  // 4 dots, which is 319 characters, over the 255 allowed.
  const NameCase cases[] = {
      {"plain name", {3, 'w', 'w', 'w', 2, 'n', 'l', 0}, "www.nl"},
      {"root name", {0}, ""},
      {"characters that need quoting are quoted",
       {3, 'a', ' ', 'b', 3, 'x', '.', 'y', 2, '\\', 0xff, 0},
       "a\\040b.x\\.y.\\\\\\377"},
      {"datagram ends inside a label", {3, 'w', 'w'}, "<truncated ...>"},
      {"datagram ends before the terminating zero", {3, 'w', 'w', 'w'}, "<truncated ...>"},
      {"nothing of the name at all", {}, "<truncated ...>"},
      {"label type 01", {0x40, 0}, bad_format(ovra_st_unknownformat)},
      {"name over 255 characters", long_name(), bad_format(ovra_st_answerdomaintoolong)},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.what);
    HandState st(0);
    // The header comes from the query datagram, so the name under test starts at DNS_HDRSIZE.
    std::vector<byte> dgram(www_example_com_query, www_example_com_query + DNS_HDRSIZE);
    dgram.insert(dgram.end(), c.name.begin(), c.name.end());
    vbuf_guard vb;
    const char *text = ovra__domain_text_for_log(st.ads(), -1, nullptr, &vb.vb, dgram.data(),
                                                 (int)dgram.size(), DNS_HDRSIZE);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.expected, text);
  }
}

// A pointer chain that never ends is reported by the parser itself; the
// rendering still gives a text, and the parser's line stays a line of its own.
TEST(DomainTextForLog, PointerLoopInAQueryContext) {
  HandState st(0);
  std::vector<byte> dgram(www_example_com_query, www_example_com_query + DNS_HDRSIZE);
  // Bytes 0xc0 and 12 form a compression pointer to offset 12, where the pointer itself sits.
  dgram.push_back(0xc0);  // pointer to offset 12: itself
  dgram.push_back(12);
  HandQuery q(st.ads(), ovra_type_a, true);
  q.rec.query_datagram = dgram.data();
  q.rec.query_length = (int)dgram.size();
  ovra__log_warning(st.ads(), -1, &q.rec, "message");
  // The parser's complaint comes out as a complete line first, and only then the warning, whose
  // QNAME is the invalid-response substitute.
  EXPECT_EQ("ovra: compressed label pointer chain\n"
            "ovra warning: message (QNAME=" + bad_format(ovra_st_invalidresponse) + ", QTYPE=A)\n",
            st.sink.text());
}

// Whatever allocation fails, the rendering is printable text: the name, or
// the substitute for the way it failed.  A single failed growth of the
// buffer is retried at the exact size, so the substitutes for a bad or cut
// off name may not show; the text must still be one of the two.
TEST(DomainTextForLog, OutOfMemory) {
  struct {
    const char *what;
    std::vector<byte> name;
    std::string normal, substitute;
  } cases[] = {
      {"plain name", {3, 'w', 'w', 'w', 2, 'n', 'l', 0}, "www.nl",
       "<cannot report domain... out of memory>"},
      {"bad label first", {0x40, 0}, bad_format(ovra_st_unknownformat),
       "<cannot report bad format... out of memory>"},
      {"datagram ends inside the first label", {3, 'w', 'w'}, "<truncated ...>",
       "<truncated ...>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<byte> dgram(www_example_com_query, www_example_com_query + DNS_HDRSIZE);
    dgram.insert(dgram.end(), c.name.begin(), c.name.end());
    std::set<std::string> seen;
    // n rises each round until a run in which failalloc reports that no failure fired; that run
    // must give the normal text and ends the loop.
    for (long n = 0;; n++) {
      HandState st(0);
      vbuf_guard vb;
      failalloc::fail_at(n);
      const char *text = ovra__domain_text_for_log(st.ads(), -1, nullptr, &vb.vb, dgram.data(),
                                                   (int)dgram.size(), DNS_HDRSIZE);
      failalloc::off();
      ASSERT_NE(nullptr, text);
      if (!failalloc::fired()) {
        EXPECT_EQ(c.normal, text);
        break;
      }
      EXPECT_TRUE(text == c.normal || text == c.substitute) << text;
      seen.insert(text);
    }
    // At least one run must have had a failure, otherwise the loop tested nothing under memory
    // pressure.
    EXPECT_FALSE(seen.empty()) << "no allocation to fail";
  }
}

TEST(LogLine, QueryContextOutOfMemory) {
  HandState st(0);
  HandQuery q(st.ads(), ovra_type_a, true);
  // When the name cannot be rendered, only QNAME is replaced by the out-of-memory substitute;
  // QTYPE and NS are still written.
  failalloc::fail_at(0);
  ovra__log_warning(st.ads(), 0, &q.rec, "message");
  failalloc::off();
  EXPECT_TRUE(failalloc::fired());
  EXPECT_EQ("ovra warning: message (QNAME=<cannot report domain... out of memory>, QTYPE=A, "
            "NS=127.0.0.2)\n",
            st.sink.text());
}

}  // namespace
