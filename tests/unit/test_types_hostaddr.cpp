// test_types_hostaddr.cpp - NS, MX and SRV with host addresses: section scan, child lookups, text, order.
#include "hostmsg.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <random>

#include "logpiece.h"
#include <memory>
#include <string>
#include <vector>

using namespace hostmsg;

namespace {

using Answer = std::unique_ptr<ovra_answer, AnswerDeleter>;

constexpr ovra_rrtype mx_both = ovra_type_mx | ovra_type_bigaddr | ovra_type_bothfamilies;
const char *const found_25 = "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.25 )";

// ---------------------------------------------------------------------------
// Addresses sent along in the reply.

TEST(HostAddrSection, AddressesInTheAdditionalSectionNeedNoChild) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
           {{"mail.example", T_A, rd_a("192.0.2.25")}});
  // No query is left waiting: the additional section's A record gives the only address family a
  // plain MX query wants, so no child lookup is started for mail.example.
  EXPECT_TRUE(r.waiting().empty());
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  ASSERT_EQ(ans->nrrs, 1);
  // The host-address half of the first MX record; status ok with one address means the section
  // alone filled it.
  const ovra_rr_hostaddr &ha = ans->rrs.inthostaddr[0].ha;
  EXPECT_EQ(ha.addr_status, ovra_st_ok);
  EXPECT_EQ(ha.naddrs, 1);
  EXPECT_EQ(rr_text(ans.get(), 0), found_25);
}

TEST(HostAddrSection, TakesEveryWantedRecordOfTheHostAndNothingElse) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  // Of the five additional records, only the two A records owned by mail.example in class IN are
  // taken. The owner is compared without regard to case, so MAIL.example counts. The CH-class
  // copy, the other owner and the unwanted AAAA are passed over. The NS record in the authority
  // section has a different owner and type, so it adds nothing. The taken addresses keep the order
  // in which they appear in the section.
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}},
           {{"example", T_NS, rd_name("ns.example")}},
           {{"other.example", T_A, rd_a("192.0.2.1")},         // other owner
            {"mail.example", T_A, rd_a("192.0.2.2"), 3600, 3},  // class CH
            {"mail.example", T_AAAA, rd_aaaa("2001:db8::25")},  // family not wanted
            {"MAIL.example", T_A, rd_a("192.0.2.25")},          // differs in case only
            {"mail.example", T_A, rd_a("192.0.2.26")}});
  EXPECT_TRUE(r.waiting().empty());
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_text(ans.get(), 0),
            "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.25 INET 192.0.2.26 )");
}

TEST(HostAddrSection, TheAuthoritySectionIsReadFirst) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}},
           {{"mail.example", T_A, rd_a("192.0.2.24")}},
           {{"mail.example", T_A, rd_a("192.0.2.26")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  // Nothing was missing after the authority section, so the additional
  // section was not consulted.
  EXPECT_EQ(rr_text(ans.get(), 0), "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.24 )");
}

TEST(HostAddrSection, AddressRecordOfTheWrongLengthIsInvalidData) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  // Three bytes where an A record needs four: the whole query fails as invalid data, not just this
  // host.
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
           {{"mail.example", T_A, Bytes{192, 0, 2}}});
  Answer ans(r.collect(qu));
  EXPECT_EQ(ans->status, ovra_st_invaliddata);
}

TEST(HostAddrSection, AFamilyFoundInTheAuthoritySectionIsNotTakenAgain) {
  Resolver r;
  ovra_query qu = r.submit("example", mx_both);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}},
           {{"mail.example", T_A, rd_a("192.0.2.24")}},
           {{"mail.example", T_A, rd_a("192.0.2.26")},
            {"mail.example", T_AAAA, rd_aaaa("2001:db8::25")}});
  EXPECT_TRUE(r.waiting().empty()) << "both families were in the reply";
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  // The authority section already gave IPv4, so the additional A record (.26) is skipped. IPv6 was
  // still missing, so the AAAA from the additional section is taken, and no child lookup is
  // needed.
  EXPECT_EQ(rr_text(ans.get(), 0),
            "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.24 INET6 2001:db8::25 )");
}

TEST(HostAddrSection, ARecordCutOffByTheEndOfTheReplyEndsTheScan) {
  Resolver r;
  ovra_query qu = r.submit("example", mx_both);
  // The outstanding MX query is fetched so that a hand-built reply can echo its datagram and ID.
  ovra_query q = r.waiting_for("example", T_MX);
  ASSERT_NE(q, nullptr);
  Bytes msg = reply(q->query_datagram, q->query_length, 0,
                    {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
                    {{"mail.example", T_A, rd_a("192.0.2.25")},
                     {"mail.example", T_AAAA, rd_aaaa("2001:db8::25")}});
  msg.pop_back();  // the AAAA data lacks its last byte
  r.feed(msg);
  std::vector<ovra_query> w = r.waiting();
  // The A record before the cut is taken. The scan stops at the record that runs past the end, so
  // only IPv6 is still missing and gets a child lookup.
  ASSERT_EQ(w.size(), 1u) << "the cut-off AAAA record is skipped and looked up";
  EXPECT_EQ(qtype(w[0]), T_AAAA);
  // Answering the child with a different address shows that the result comes from the lookup and
  // not from the cut-off bytes.
  r.answer("mail.example", T_AAAA, 0, {{"mail.example", T_AAAA, rd_aaaa("2001:db8::26")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_text(ans.get(), 0),
            "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.25 INET6 2001:db8::26 )");
}

// A section that claims 65535 records but is cut off after its first: the
// scan of each host stops there instead of reading that record again for
// every record the count promises.  The hosts and the cut record's owner
// are one long name, so that each needless read is expensive; with the
// fault this reply takes hours, so the alarm ends the test instead.
TEST(HostAddrSection, ACutOffRecordIsReadOnceNotOncePerPromisedRecord) {
  constexpr int hosts = 300;
  // ovra__direct_scan_limit is a global that chooses between a per-host scan and an indexed scan;
  // it is saved so it can be put back after each pass.
  const int saved_limit = ovra__direct_scan_limit;
  for (bool in_authority : {true, false})
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(std::string(in_authority ? "cut off in the authority section"
                                          : "in the additional section") +
                 (indexed ? ", sections indexed" : ", sections scanned for each host"));
    // INT_MAX keeps every reply on the plain per-host scan; the saved default is left in place for
    // the run the trace labels as indexed.
    ovra__direct_scan_limit = indexed ? saved_limit : INT_MAX;
    Resolver r;
    ovra_query qu = r.submit("example", ovra_type_mx);
    ovra_query q = r.waiting_for("example", T_MX);
    ASSERT_NE(q, nullptr);
    // The reply starts as an echo of the query's header and question, so the first answer record
    // begins right at query_length.
    dnsmsg::Message m = dnsmsg::reply_to(q->query_datagram, (size_t)q->query_length);
    // 127 one-letter labels: 253 characters, the longest walk a name allows.
    std::string longname = "a";
    for (int i = 1; i < 127; i++) longname += ".a";
    const int longname_at = q->query_length + 2 + 10 + 2;  // owner pointer, fixed fields, preference
    // Offset 12 is just past the header, where the question name begins, so each owner is a
    // two-byte pointer to example. Only this first record spells the long name out in full.
    m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), T_MX, 300, rd_mx(10, longname)));
    // The other 299 records point their target at the first record's copy of the long name. Every
    // host is then the same 253-character name, and the message stays small.
    for (int i = 1; i < hosts; i++)
      m.answer.push_back(
          dnsmsg::rr(dnsmsg::ptr(12), T_MX, 300, dnsmsg::mx(10, dnsmsg::ptr(longname_at))));
    // The cut record is owned by the same long name, so every host's scan has to compare against
    // it.
    dnsmsg::RR cut = dnsmsg::rr(dnsmsg::ptr(longname_at), T_A, 300, {});
    cut.rdlength = 4;  // the data would lie past the end of the message
    if (in_authority) {
      m.authority.push_back(cut);
      // The count promises 65535 authority records, but only the cut one follows.
      m.nscount = 65535;
    } else {
      m.additional.push_back(cut);
      m.arcount = 65535;
    }
    // If the scan is slow, the alarm's default action ends the process after 120 seconds instead
    // of letting the run hang; alarm(0) cancels it once the feed returns.
    alarm(120);
    r.feed(m.build());
    alarm(0);
    ovra__direct_scan_limit = saved_limit;
    // No host got an address, so all 300 A lookups are waiting, and the MX query stays in
    // query_childw until they finish.
    EXPECT_EQ(r.waiting().size(), (size_t)hosts) << "every host is looked up";
    EXPECT_EQ(qu->state, query_childw);
  }
}

// Every prefix of a reply with host addresses in both later sections: each
// is handled without reading past its end, and whatever host lookups it
// leaves are answered in turn.
TEST(HostAddrSection, TruncationSweep) {
  // Two MX records name one host. The authority section also holds an A record for it, and the
  // additional section holds both families.
  const std::vector<Rr> an = {{"example", T_MX, rd_mx(10, "mail.example")},
                              {"example", T_MX, rd_mx(20, "mail.example")}};
  const std::vector<Rr> ns = {{"example", T_NS, rd_name("ns.example")},
                              {"mail.example", T_A, rd_a("192.0.2.9")}};
  const std::vector<Rr> ar = {{"mail.example", T_A, rd_a("192.0.2.25")},
                              {"mail.example", T_AAAA, rd_aaaa("2001:db8::25")}};
  size_t full_size;
  {
    Resolver r;
    r.submit("example", mx_both);
    ovra_query q = r.waiting_for("example", T_MX);
    ASSERT_NE(q, nullptr);
    full_size = reply(q->query_datagram, q->query_length, 0, an, ns, ar).size();
  }
  // It starts at a bare header, DNS_HDRSIZE bytes, and each pass keeps one more byte of the reply.
  for (size_t n = DNS_HDRSIZE; n <= full_size; n++) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    Resolver r;
    ovra_query qu = r.submit("example", mx_both);
    ovra_query q = r.waiting_for("example", T_MX);
    ASSERT_NE(q, nullptr);
    Bytes msg = reply(q->query_datagram, q->query_length, 0, an, ns, ar);
    msg.resize(n);
    r.feed(msg);
    // One waiting child is answered per pass, and then the waiting list is read again, because
    // feeding a reply changes it. The MX query itself is skipped if it is waiting to be resent.
    // The loop ends when a pass finds nothing to answer or the query is done.
    for (bool more = true; more && qu->state != query_done;) {
      more = false;
      for (ovra_query w : r.waiting()) {
        if (w == qu) continue;
        Bytes data = qtype(w) == T_A ? rd_a("192.0.2.99") : rd_aaaa("2001:db8::99");
        r.feed(reply(w->query_datagram, w->query_length, 0, {{qname(w), qtype(w), data}}));
        more = true;
        break;
      }
    }
    if (qu->state != query_done) continue;  // gone to TCP or waiting to resend
    Answer ans(r.collect(qu));
    std::vector<std::string> texts = rr_texts(ans.get());
    // Only the complete reply has a fixed expected outcome: IPv4 comes from the authority section
    // (.9 rather than .25), and IPv6 from the additional section. Shorter prefixes need only
    // finish without reading past their end.
    if (n == full_size) {
      ASSERT_EQ(ans->status, ovra_st_ok);
      EXPECT_EQ(texts, (std::vector<std::string>{
                           "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.9 INET6 2001:db8::25 )",
                           "20 mail.example ok 0 ok \"OK\" ( INET 192.0.2.9 INET6 2001:db8::25 )"}))
          << "each record takes the host's addresses from the sections";
    }
  }
}

// ---------------------------------------------------------------------------
// Child lookups for what the reply lacks.

TEST(HostAddrChild, MissingFamilyIsLookedUpAlone) {
  Resolver r;
  ovra_query qu = r.submit("example", mx_both);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
           {{"mail.example", T_A, rd_a("192.0.2.25")}});
  std::vector<ovra_query> w = r.waiting();
  // mx_both wants both families; the A record in the reply covers IPv4, so a single child lookup
  // asks for AAAA.
  ASSERT_EQ(w.size(), 1u) << "only AAAA is missing";
  ovra_query sub = w[0];
  EXPECT_EQ(qtype(sub), T_AAAA);
  EXPECT_EQ(qname(sub), "mail.example");
  // The AAAA lookup hangs under an intermediate query whose own parent is the MX query; that
  // intermediate has ovra_qflag_cname_reject set.
  ASSERT_NE(sub->parent, nullptr);
  EXPECT_EQ(sub->parent->parent, qu) << "address child of the MX query";
  EXPECT_TRUE(sub->parent->flags & ovra_qflag_cname_reject);
  r.answer("mail.example", T_AAAA, 0, {{"mail.example", T_AAAA, rd_aaaa("2001:db8::25")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  // Two addresses: the section's A record plus the child's AAAA.
  EXPECT_EQ(ans->rrs.inthostaddr[0].ha.naddrs, 2);
  // Equal sortlist ranks keep the section address first.
  EXPECT_EQ(rr_text(ans.get(), 0),
            "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.25 INET6 2001:db8::25 )");
}

TEST(HostAddrChild, LookedUpAddressesAreSortedWithTheSectionOnes) {
  // With 2001:db8::/32 as the only sortlist entry, the child's IPv6 address outranks the section's
  // IPv4 address, so the two change places.
  Resolver r("sortlist 2001:db8::/32\n");
  ovra_query qu = r.submit("example", mx_both);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
           {{"mail.example", T_A, rd_a("192.0.2.25")}});
  r.answer("mail.example", T_AAAA, 0, {{"mail.example", T_AAAA, rd_aaaa("2001:db8::25")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_text(ans.get(), 0),
            "10 mail.example ok 0 ok \"OK\" ( INET6 2001:db8::25 INET 192.0.2.25 )");
}

TEST(HostAddrChild, NoAddressesInTheReplyMeansAChildForAll) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}});
  // A plain MX query wants only IPv4, so the single child lookup is for A, and its answer alone
  // fills the host.
  r.answer("mail.example", T_A, 0, {{"mail.example", T_A, rd_a("192.0.2.25")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_text(ans.get(), 0), found_25);
}

// One way a host's A lookup can fail. It holds the rcode to send back, the addr_status and naddrs
// expected on the MX record, and its expected text. An naddrs of -1 prints as "?", and 0 prints as
// "( )".
struct ChildFailure {
  const char *name;
  unsigned rcode;  // 0 with no records: nodata; 99: let it time out
  ovra_status status;
  int naddrs;
  const char *text;
};

// Test listings show a case by its name.
void PrintTo(const ChildFailure &c, std::ostream *os) { *os << c.name; }

class HostAddrChildFails : public ::testing::TestWithParam<ChildFailure> {};

TEST_P(HostAddrChildFails, TheHostRecordCarriesTheFailure) {
  const ChildFailure &c = GetParam();
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}});
  // The timeout case gets no reply. Instead it moves a local clock forward and lets the resolver
  // expire its retries.
  if (c.rcode == 99) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Each step adds UDPRETRYMS rounded down to whole seconds plus one, which is always more than
    // one retry interval; for example, 2000 ms gives 3 s. Up to UDPMAXRETRIES + 1 steps let every
    // try expire, and the loop stops early once the query is done.
    for (int i = 0; i <= UDPMAXRETRIES && qu->state != query_done; i++) {
      now.tv_sec += UDPRETRYMS / 1000 + 1;
      ovra_processtimeouts(r.ads, &now);
    }
  } else if (c.rcode == 0) {
    r.nodata("mail.example", T_A);
  } else {
    // A failing rcode with an SOA record in the authority section, as a negative reply carries.
    r.answer("mail.example", T_A, c.rcode, {}, {{"example", T_SOA, rd_soa()}});
  }
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok) << "a host lookup never fails the query";
  const ovra_rr_hostaddr &ha = ans->rrs.inthostaddr[0].ha;
  EXPECT_EQ(ha.addr_status, c.status);
  EXPECT_EQ(ha.naddrs, c.naddrs);
  // No failure case leaves an address list behind.
  EXPECT_EQ(ha.addrs, nullptr);
  EXPECT_EQ(rr_text(ans.get(), 0), c.text);
}

// The lambda names each instance after its case, so the listing shows nxdomain, nodata, servfail
// and timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostAddrChildFails,
    ::testing::Values(
        ChildFailure{"nxdomain", 3, ovra_st_nxdomain, 0,
                     "10 mail.example permfail 300 nxdomain \"No such domain\" ( )"},
        ChildFailure{"nodata", 0, ovra_st_nodata, 0,
                     "10 mail.example permfail 301 nodata \"No such data\" ( )"},
        ChildFailure{"servfail", 2, ovra_st_rcodeservfail, -1,
                     "10 mail.example tempfail 60 rcodeservfail \"Nameserver reports failure\" ?"},
        ChildFailure{"timeout", 99, ovra_st_timeout, -1,
                     "10 mail.example remotefail 30 timeout \"DNS query timed out\" ?"}),
    [](const auto &info) { return std::string(info.param.name); });

// The section's addresses and the child's outcome together.
TEST(HostAddrChild, ChildOutcomeWithAnAddressFromTheSection) {
  struct {
    const char *name;
    unsigned rcode;  // 0 with no records: nodata; 99: let it time out
    const char *text;
  } cases[] = {
      {"nodata keeps the section address", 0,
       "10 mail.example ok 0 ok \"OK\" ( INET 192.0.2.25 )"},
      {"nxdomain drops it", 3, "10 mail.example permfail 300 nxdomain \"No such domain\" ( )"},
      {"timeout drops it", 99,
       "10 mail.example remotefail 30 timeout \"DNS query timed out\" ?"},
  };
  // Here the section has already given IPv4, and only the AAAA child fails. Nodata still leaves
  // the section address on the record. Nxdomain and a timeout replace the whole host with the
  // failure.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r;
    ovra_query qu = r.submit("example", mx_both);
    r.answer("example", T_MX, 0, {{"example", T_MX, rd_mx(10, "mail.example")}}, {},
             {{"mail.example", T_A, rd_a("192.0.2.25")}});
    if (c.rcode == 99) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      for (int i = 0; i <= UDPMAXRETRIES && qu->state != query_done; i++) {
        now.tv_sec += UDPRETRYMS / 1000 + 1;
        ovra_processtimeouts(r.ads, &now);
      }
    } else {
      r.answer("mail.example", T_AAAA, c.rcode, {}, {{"example", T_SOA, rd_soa()}});
    }
    Answer ans(r.collect(qu));
    ASSERT_EQ(ans->status, ovra_st_ok);
    EXPECT_EQ(rr_text(ans.get(), 0), c.text);
  }
}

// ---------------------------------------------------------------------------
// Order.

TEST(HostAddrOrder, PreferenceThenFoundHostsThenSortlist) {
  Resolver r("sortlist 10.0.0.0/8\n");
  ovra_query qu = r.submit("example", ovra_type_mx);
  r.answer("example", T_MX, 0,
           {{"example", T_MX, rd_mx(20, "a.example")},
            {"example", T_MX, rd_mx(10, "b.example")},
            {"example", T_MX, rd_mx(10, "c.example")},
            {"example", T_MX, rd_mx(10, "d.example")}},
           {},
           {{"a.example", T_A, rd_a("192.0.2.1")},
            {"c.example", T_A, rd_a("192.0.2.3")},
            {"d.example", T_A, rd_a("10.0.0.4")}});
  r.nxdomain("b.example", T_A);
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{
                "10 d.example ok 0 ok \"OK\" ( INET 10.0.0.4 )",
                "10 c.example ok 0 ok \"OK\" ( INET 192.0.2.3 )",
                "10 b.example permfail 300 nxdomain \"No such domain\" ( )",
                "20 a.example ok 0 ok \"OK\" ( INET 192.0.2.1 )",
            }));
}

TEST(HostAddrOrder, SwapDecisions) {
  Resolver r("sortlist 10.0.0.0/8\n");
  ovra_rr_addr near_addr{}, far_addr{};
  // 16 is the length of a sockaddr_in.
  near_addr.len = far_addr.len = 16;
  near_addr.addr.inet.sin_family = far_addr.addr.inet.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.1", &near_addr.addr.inet.sin_addr);
  inet_pton(AF_INET, "192.0.2.1", &far_addr.addr.inet.sin_addr);
  char host[] = "h.example";
  const ovra_rr_hostaddr near_host{host, ovra_st_ok, 1, &near_addr};
  const ovra_rr_hostaddr far_host{host, ovra_st_ok, 1, &far_addr};
  const ovra_rr_hostaddr empty_ok{host, ovra_st_ok, 0, nullptr};
  const ovra_rr_hostaddr timeout{host, ovra_st_timeout, -1, nullptr};
  const ovra_rr_hostaddr nxdomain{host, ovra_st_nxdomain, 0, nullptr};
  struct {
    const char *why;
    const ovra_rr_hostaddr &earlier, &later;
    int swap;
  } cases[] = {
      {"found before failed", far_host, timeout, 0},
      {"failed after found", timeout, far_host, 1},
      {"different failures: the earlier moves", nxdomain, timeout, 1},
      {"the same failure stays", timeout, timeout, 0},
      {"better sortlist rank first", far_host, near_host, 1},
      {"worse rank stays", near_host, far_host, 0},
      {"equal rank stays", far_host, far_host, 0},
      {"success without addresses is not moved", empty_ok, near_host, 0},
      {"nor moved past", near_host, empty_ok, 0},
  };
  // ovra__hostaddr_swap returns 1 when the later record should move ahead of the earlier one.
  // Failures sink below found hosts. Two different failures are swapped, while two equal ones are
  // not. Among found hosts, only a strictly better sortlist rank moves a record forward. A success
  // with no addresses neither moves nor is passed.
  for (const auto &c : cases)
    EXPECT_EQ(ovra__hostaddr_swap(r.ads, &c.earlier, &c.later), c.swap) << c.why;
}

// Large answers are sorted by a merge sort when the hosts' order is a key's:
// then it must give the insertion sort's order.  With two different
// failures among the hosts it is not, and the insertion sort stays.
TEST(HostAddrOrder, KeyedRecordsSortAsTheInsertionSortDoes) {
  Resolver r("sortlist 10.0.0.0/8 192.0.2.0/24\n");
  // A fixed seed makes every round repeat exactly.
  std::mt19937 rng(11);
  std::vector<ovra_rr_addr> addrs(3);
  const char *texts[] = {"10.0.0.1", "192.0.2.1", "198.51.100.1"};
  for (int i = 0; i < 3; i++) {
    addrs[i].len = 16;
    addrs[i].addr.inet.sin_family = AF_INET;
    inet_pton(AF_INET, texts[i], &addrs[i].addr.inet.sin_addr);
  }
  char host[] = "h.example";
  const ovra_status failures[] = {ovra_st_timeout, ovra_st_nxdomain, ovra_st_rcodeservfail};
  int keyed = 0, unkeyed = 0;
  for (int round = 0; round < 400; round++) {
    // Each round sorts between 2 and 201 records, with one failure kind chosen for the round.
    const int n = 2 + int(rng() % 200);
    const ovra_status failure = failures[rng() % 3];
    const bool mixed = rng() % 2;  // now and then a second kind of failure
    std::vector<ovra_rr_int_hostaddr> mx(n);
    for (int i = 0; i < n; i++) {
      mx[i].num = int(rng() % 4);
      mx[i].ha.host = host;
      // Three kinds in eight get the round's failure, and the rest get one address. In mixed
      // rounds, kind 0 instead draws any of the three failures, so two different failures can
      // appear.
      unsigned kind = unsigned(rng() % 8);
      if (kind == 0 && mixed) {
        mx[i].ha = {host, failures[rng() % 3], -1, nullptr};
      } else if (kind < 3) {
        mx[i].ha = {host, failure, -1, nullptr};
      } else {
        mx[i].ha = {host, ovra_st_ok, 1, &addrs[rng() % 3]};
      }
    }
    // ovra__mx_keyed decides whether the merge sort may be used. Rounds it rejects are only
    // counted, because the insertion sort stays for them.
    if (!ovra__mx_keyed(mx.data(), n, sizeof mx[0])) {
      unkeyed++;
      continue;
    }
    keyed++;
    std::vector<ovra_rr_int_hostaddr> a = mx, b = mx;
    ovra_rr_int_hostaddr scratch;
    // The insertion sort is the reference order. Both sorts use the same swap rule and a
    // one-record scratch buffer, and their results are compared byte for byte.
    ovra__insertion_sort(a.data(), n, sizeof a[0], &scratch, ovra__mx_swap, r.ads);
    ovra__stable_sort(b.data(), n, sizeof b[0], &scratch, ovra__mx_swap, r.ads);
    ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof a[0] * (size_t)n)) << "round " << round;
  }
  // Both counters must be well above zero, so that each branch was really exercised.
  EXPECT_GT(keyed, 50);
  EXPECT_GT(unkeyed, 50);
  const ovra_rr_hostaddr two_failures[] = {{host, ovra_st_timeout, -1, nullptr},
                                           {host, ovra_st_nxdomain, 0, nullptr}};
  // Two different failures have no common key order, so the array is not keyed.
  EXPECT_FALSE(ovra__hostaddr_keyed(two_failures, 2, sizeof two_failures[0]));
  const ovra_rr_hostaddr found_without_addresses[] = {{host, ovra_st_ok, 0, nullptr}};
  // A success with no addresses is not keyed either, to match the swap rule that never moves it.
  EXPECT_FALSE(ovra__hostaddr_keyed(found_without_addresses, 1, sizeof found_without_addresses[0]));
}

TEST(HostAddrOrder, NameserversFoundFirst) {
  Resolver r;
  ovra_query qu = r.submit("example", ovra_type_ns);
  r.answer("example", T_NS, 0,
           {{"example", T_NS, rd_name("ns1.example")}, {"example", T_NS, rd_name("ns2.example")}},
           {}, {{"ns2.example", T_A, rd_a("192.0.2.2")}});
  // SERVFAIL for ns1's A lookup. ns1 is listed first but sinks below ns2, which was found in the
  // reply, because NS records have no preference of their own.
  r.answer("ns1.example", T_A, 2, {});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{
                "ns2.example ok 0 ok \"OK\" ( INET 192.0.2.2 )",
                "ns1.example tempfail 60 rcodeservfail \"Nameserver reports failure\" ?",
            }));
}

TEST(HostAddrOrder, ServicesByPriorityOnly) {
  Resolver r;
  ovra_query qu = r.submit("_sip._udp.example", ovra_type_srv);
  r.answer("_sip._udp.example", T_SRV, 0,
           {{"_sip._udp.example", T_SRV, rd_srv(20, 0, 5060, "b.example")},
            {"_sip._udp.example", T_SRV, rd_srv(10, 0, 5061, "a.example")}},
           {}, {{"b.example", T_A, rd_a("192.0.2.2")}, {"a.example", T_A, rd_a("192.0.2.1")}});
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  // Priority 10 comes before 20, whatever the reply order was.
  EXPECT_EQ(rr_texts(ans.get()),
            (std::vector<std::string>{
                "10 0 5061 a.example ok 0 ok \"OK\" ( INET 192.0.2.1 )",
                "20 0 5060 b.example ok 0 ok \"OK\" ( INET 192.0.2.2 )",
            }));
}

// ---------------------------------------------------------------------------
// Record data and text forms.

TEST(HostAddrParse, ShortOrTrailingRecordDataIsInvalid) {
  struct {
    const char *name;
    ovra_rrtype type;
    unsigned dnstype;
    const char *owner;
    Bytes rdata;
  } cases[] = {
      {"mx one byte", ovra_type_mx, T_MX, "example", Bytes{0}},
      {"mx trailing byte", ovra_type_mx, T_MX, "example", [] {
         Bytes b = rd_mx(10, "mail.example");
         b.push_back(0);
         return b;
       }()},
      {"srv five bytes", ovra_type_srv, T_SRV, "_s._t.example", Bytes{0, 1, 0, 2, 0}},
      {"ns trailing byte", ovra_type_ns, T_NS, "example", [] {
         Bytes b = rd_name("ns.example");
         b.push_back(0);
         return b;
       }()},
  };
  // Each case sends one record whose data is too short, or has a byte left after the name. The
  // whole query must fail as invalid data.
  for (const auto &c : cases) {
    Resolver r;
    ovra_query qu = r.submit(c.owner, c.type);
    r.answer(c.owner, c.dnstype, 0, {{c.owner, c.dnstype, c.rdata}});
    Answer ans(r.collect(qu));
    EXPECT_EQ(ans->status, ovra_st_invaliddata) << c.name;
  }
}

// ovra_rr_info is asked only for the data text of one record, and its status is checked against
// want. The text is malloc'd, so it is freed here, and an absent text gives an empty string.
std::string text_of(ovra_rrtype type, const void *rr, ovra_status want = ovra_st_ok) {
  char *text = nullptr;
  EXPECT_EQ(ovra_rr_info(type, nullptr, nullptr, nullptr, rr, &text), want);
  std::string s = text ? text : "";
  free(text);
  return s;
}

TEST(HostAddrText, StatusesAndAddresses) {
  ovra_rr_addr addrs[2]{};  // 32-byte records, as with ovra_type_bigaddr
  addrs[0].len = 16;
  addrs[0].addr.inet.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &addrs[0].addr.inet.sin_addr);
  addrs[1].len = 28;
  addrs[1].addr.inet6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &addrs[1].addr.inet6.sin6_addr);
  char host[] = "ns.example", root[] = "";
  struct {
    ovra_rr_hostaddr rr;
    const char *text;
  } cases[] = {
      {{host, ovra_st_ok, 2, addrs}, "ns.example ok 0 ok \"OK\" ( INET 192.0.2.1 INET6 2001:db8::1 )"},
      {{root, ovra_st_ok, 1, addrs}, ". ok 0 ok \"OK\" ( INET 192.0.2.1 )"},
      {{host, ovra_st_timeout, -1, nullptr}, "ns.example remotefail 30 timeout \"DNS query timed out\" ?"},
      // Statuses outside the table are shown by number.
      {{host, 77, -1, nullptr}, "ns.example tempfail 77 77 \"Unknown status 77\" ?"},
      {{host, 600, 0, nullptr}, "ns.example 600 600 600 \"Unknown status 600\" ( )"},
      {{host, -3, -1, nullptr}, "ns.example -3 -3 -3 \"Unknown status -3\" ?"},
  };
  // The empty host name prints as ".". An unknown status 77 still gets the tempfail class, while
  // 600 and -3 show their number in place of the class and the code. As elsewhere, naddrs -1
  // prints "?" and 0 prints "( )".
  for (const auto &c : cases)
    EXPECT_EQ(text_of(ovra_type_ns | ovra_type_bigaddr, &c.rr), c.text);
}

TEST(HostAddrText, AddressStrideFollowsTheTypeCode) {
  // Two 20-byte IPv4 records packed back to back.
  uint8_t packed[40]{};
  for (int i = 0; i < 2; i++) {
    ovra_rr_addr a{};
    a.len = 16;
    a.addr.inet.sin_family = AF_INET;
    a.addr.inet.sin_addr.s_addr = htonl(0xc0000201 + (uint32_t)i);
    memcpy(packed + 20 * i, &a, 20);
  }
  char host[] = "mail.example";
  ovra_rr_int_hostaddr mx{5, {host, ovra_st_ok, 2, reinterpret_cast<ovra_rr_addr *>(packed)}};
  EXPECT_EQ(text_of(ovra_type_mx, &mx),
            "5 mail.example ok 0 ok \"OK\" ( INET 192.0.2.1 INET 192.0.2.2 )");
}

TEST(HostAddrText, NumbersBeyondSixteenBitsAreInvalid) {
  char host[] = "h.example";
  // A preference of 70000 and a port of 65536 don't fit in 16 bits, so text_of checks that both
  // give invalid data. 65535 is the largest value still accepted.
  ovra_rr_int_hostaddr mx{70000, {host, ovra_st_ok, 0, nullptr}};
  text_of(ovra_type_mx, &mx, ovra_st_invaliddata);
  ovra_rr_srv_hostaddr srv{1, 2, 65536, {host, ovra_st_ok, 0, nullptr}};
  text_of(ovra_type_srv, &srv, ovra_st_invaliddata);
  srv.port = 65535;
  EXPECT_EQ(text_of(ovra_type_srv, &srv), "1 2 65535 h.example ok 0 ok \"OK\" ( )");
}

}  // namespace

// ---------------------------------------------------------------------------
// Large replies: the sections are indexed once per reply.  Whatever the reply,
// the index must give what the plain scan of every host gives: the same
// records taken in the same order, the same failures, diagnostics and host
// lookups.  Random replies, each parsed both ways.

namespace large {

// Debug output is appended to the string passed as data, so the two resolvers' logs can be
// compared whole.
void capture(ovra_state, void *data, const char *fmt, va_list al) {
  static_cast<std::string *>(data)->append(log_piece(fmt, al));
}

// One resolver that parses plainly or through the index.
struct Side {
  // Each side has its own resolver state, but both are built with the same flags and
  // configuration. Their datagrams are fed in by hand, so the listed nameserver never receives
  // anything.
  explicit Side(bool indexed) : indexed(indexed) {
    EXPECT_EQ(ovra_init_callback(&ads, ovra_iflag_no_autoprocess | ovra_iflag_checkc_freq | ovra_iflag_debug,
                                 "nameserver 127.0.0.77\nsortlist 10.0.0.0/8\n", capture, &log),
              0);
  }
  ~Side() { ovra_shutdown(ads); }
  // A limit of 0 sends every reply through the index, and the global is restored at once. The
  // fixed time gives both sides equal expiry times. Finished internal queries are run before the
  // consistency check.
  void feed(const Bytes &msg) {
    const int saved = ovra__direct_scan_limit;
    if (indexed) ovra__direct_scan_limit = 0;
    struct timeval now = {1700000000, 0};
    ovra__procdgram(ads, msg.data(), (int)msg.size(), 0, 0, now);
    ovra__direct_scan_limit = saved;
    ovra__intdone_run(ads);
    ovra_consistency_check(ads, nullptr);
  }
  // The queries on the UDP wait list, in list order.
  std::vector<ovra_query> waiting() const {
    std::vector<ovra_query> v;
    for (ovra_query q = ads->udpw.head; q; q = q->next) v.push_back(q);
    return v;
  }
  bool indexed;
  ovra_state ads = nullptr;
  std::string log;
};

// What an answer says, in a form two answers can be compared in.
std::string describe(const ovra_answer *ans) {
  // Status, record count and each record's text in one string, so a single comparison covers the
  // whole answer.
  std::string s = "status " + std::to_string(ans->status) + " nrrs " + std::to_string(ans->nrrs);
  for (const std::string &t : rr_texts(ans)) s += "\n" + t;
  return s;
}

// The list includes a case variant of h0 and two names that only contain h0 or h1, so owners must
// match exactly, apart from case.
const char *const host_names[] = {"h0.example", "H0.Example", "h1.example", "h2.example",
                                  "x.h0.example", "h1.example.x"};

Bytes random_reply(std::mt19937 &rng, const ovra_query q, unsigned qtype) {
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  dnsmsg::Message m = dnsmsg::reply_to(q->query_datagram, (size_t)q->query_length);
  int hosts = 1 + pick(6);
  for (int i = 0; i < hosts; i++) {
    Bytes target = dnsmsg::name(host_names[pick(6)]);
    // The target is built as an empty name, whose root byte is then replaced by the encoded host
    // name. Priority or preference is 0 to 2, so ties are common.
    Bytes rd = qtype == T_SRV ? rd_srv(unsigned(pick(3)), 1, 80, "") : rd_mx(unsigned(pick(3)), "");
    rd.pop_back();  // the root label of the empty name
    rd.insert(rd.end(), target.begin(), target.end());
    m.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), (uint16_t)qtype, 300 + (unsigned)pick(100), rd));
  }
  // Each later section gets 0 to 7 records: AAAA in one case of six, an NS record owned by the
  // question name in one, and A records in four. The A addresses are 10.0.0.N or 192.0.0.N, so
  // some match the sortlist.
  for (auto *section : {&m.authority, &m.additional}) {
    int n = pick(8);
    for (int i = 0; i < n; i++) {
      Bytes owner = dnsmsg::name(host_names[pick(6)]);
      dnsmsg::RR r;
      switch (pick(6)) {
        case 0: r = dnsmsg::rr(owner, T_AAAA, 200, rd_aaaa(pick(2) ? "2001:db8::1" : "2001:db8::2")); break;
        case 1: r = dnsmsg::rr(dnsmsg::ptr(12), T_NS, 200, rd_name("ns.example")); break;
        default: {
          char text[32];
          snprintf(text, sizeof text, "%s.0.0.%d", pick(2) ? "10" : "192", pick(5));
          r = dnsmsg::rr(owner, T_A, 100 + (unsigned)pick(300), rd_a(text));
        }
      }
      // One record in 12 is moved to class 3, and one in 30 loses a data byte.
      if (!pick(12)) r.rrclass = 3;
      if (!pick(30)) r.rdata.pop_back();  // wrong length
      section->push_back(r);
    }
  }
  // In one reply of eight, a record is cut off with 65535 promised; in another, an owner pointer
  // points outside the message.
  switch (pick(8)) {
    case 0: {  // the last record cut off, and more promised
      auto &section = pick(2) ? m.authority : m.additional;
      dnsmsg::RR cut = dnsmsg::rr(dnsmsg::name(host_names[pick(6)]), T_A, 300, {});
      cut.rdlength = 4;
      section.push_back(cut);
      (&section == &m.authority ? m.nscount : m.arcount) = 65535;
      // Clearing the additional section keeps the cut record last in the message.
      if (&section == &m.authority) m.additional.clear();
      break;
    }
    case 1: {  // an owner that points outside the message
      auto &section = pick(2) ? m.authority : m.additional;
      // The bad-pointer record goes at any position, including the end.
      section.insert(section.begin() + pick((int)section.size() + 1),
                     dnsmsg::rr(dnsmsg::ptr(0x3fff), T_A, 300, rd_a("192.0.2.9")));
      break;
    }
    default: break;
  }
  return m.build();
}

// Answers every host lookup of both sides alike until none is left.
void answer_lookups(std::mt19937 &rng, Side &plain, Side &indexed) {
  // Each pass answers the first waiting lookup on both sides with the same reply. The two sides
  // must wait for the same number of lookups, and the first one must have the same name and type.
  // One random draw picks SERVFAIL, REFUSED, no data or an address. After 100 passes with lookups
  // still waiting, the run fails.
  for (int guard = 0; guard < 100; guard++) {
    std::vector<ovra_query> wp = plain.waiting(), wi = indexed.waiting();
    ASSERT_EQ(wp.size(), wi.size());
    if (wp.empty()) return;
    ovra_query p = wp[0], i = wi[0];
    ASSERT_EQ(qname(p), qname(i));
    ASSERT_EQ(qtype(p), qtype(i));
    unsigned rcode = 0;
    std::vector<Rr> an;
    switch (rng() % 5) {
      case 0: rcode = 2; break;  // SERVFAIL
      case 1: rcode = 5; break;  // REFUSED
      case 2: break;             // no data
      default:
        an.push_back({qname(p), qtype(p), qtype(p) == T_A ? rd_a("10.9.9.9") : rd_aaaa("2001:db8::9")});
    }
    plain.feed(reply(p->query_datagram, p->query_length, rcode, an));
    indexed.feed(reply(i->query_datagram, i->query_length, rcode, an));
  }
  FAIL() << "lookups do not end";
}

TEST(HostAddrIndex, GivesWhatThePlainScanGives) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every third round is SRV, and odd rounds add bigaddr and both families.
    const bool srv = round % 3 == 2;
    const ovra_rrtype type = (srv ? ovra_type_srv : ovra_type_mx) |
                             (round % 2 ? ovra_type_bigaddr | ovra_type_bothfamilies : 0);
    const unsigned qtype_ = srv ? T_SRV : T_MX;
    const char *owner = srv ? "_s._t.example" : "example";
    Side plain(false), indexed(true);
    ovra_query qp = nullptr, qi = nullptr;
    ASSERT_EQ(ovra_submit(plain.ads, owner, type, 0, nullptr, &qp), 0);
    ASSERT_EQ(ovra_submit(indexed.ads, owner, type, 0, nullptr, &qi), 0);
    // fork copies the generator, so the second call draws the same numbers against the other
    // side's query and must build the same bytes. Afterwards, rng goes on from the first call.
    std::mt19937 fork = rng;
    Bytes msg = random_reply(rng, qp, qtype_);
    ASSERT_EQ(msg, random_reply(fork, qi, qtype_)) << "both sides get the same reply";
    plain.feed(msg);
    indexed.feed(msg);
    answer_lookups(rng, plain, indexed);
    ASSERT_EQ(qp->state, query_done);
    ASSERT_EQ(qi->state, query_done);
    ovra_answer *ap = nullptr, *ai = nullptr;
    ASSERT_EQ(ovra_check(plain.ads, &qp, &ap, nullptr), 0);
    ASSERT_EQ(ovra_check(indexed.ads, &qi, &ai, nullptr), 0);
    // Both answers are held for freeing once the comparisons are done.
    Answer keep_p(ap), keep_i(ai);
    EXPECT_EQ(describe(ap), describe(ai));
    EXPECT_EQ(ap->expires, ai->expires);
    // Equal logs mean both paths reported the same diagnostics.
    EXPECT_EQ(plain.log, indexed.log);
  }
}

// Hosts of one name share one address list, copied once into the answer:
// an answer of n records for one host with m addresses takes n + m address
// records of room, not n times m.
TEST(HostAddrIndex, OneHostsAddressesAreKeptOnce) {
  constexpr int n = 300, m = 300;
  hostmsg::Resolver r;
  ovra_query qu = r.submit("example", ovra_type_mx);
  ovra_query q = r.waiting_for("example", T_MX);
  ASSERT_NE(q, nullptr);
  dnsmsg::Message msg = dnsmsg::reply_to(q->query_datagram, (size_t)q->query_length);
  for (int i = 0; i < n; i++)
    msg.answer.push_back(dnsmsg::rr(dnsmsg::ptr(12), T_MX, 300, dnsmsg::mx(i, dnsmsg::ptr(12))));
  for (int i = 0; i < m; i++)
    msg.additional.push_back(
        dnsmsg::rr(dnsmsg::ptr(12), T_A, 300, dnsmsg::ipv4(192, 0, 2 + i / 256, i % 256)));
  r.feed(msg.build());
  Answer ans(r.collect(qu));
  ASSERT_EQ(ans->status, ovra_st_ok);
  ASSERT_EQ(ans->nrrs, n);
  const byte *block = reinterpret_cast<const byte *>(ans.get());
  const ovra_rr_addr *list = ans->rrs.inthostaddr[0].ha.addrs;
  // Preferences are already ascending, so record i keeps preference i. Every record has all 300
  // addresses and the same list pointer.
  for (int i = 0; i < n; i++) {
    const ovra_rr_int_hostaddr &mx = ans->rrs.inthostaddr[i];
    EXPECT_EQ(mx.num, i);
    ASSERT_EQ(mx.ha.naddrs, m);
    EXPECT_EQ(mx.ha.addrs, list) << "record " << i;
  }
  // The shared list lies past the start of the answer's own block.
  EXPECT_GT(reinterpret_cast<const byte *>(list), block);
  // The last record's text must begin with preference 299 and the first two addresses in section
  // order.
  EXPECT_EQ(rr_text(ans.get(), n - 1).rfind("299 example ok 0 ok \"OK\" ( INET 192.0.2.0 INET 192.0.2.1 ", 0), 0u);
}

}  // namespace large
