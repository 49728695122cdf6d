// test_types_e2e.cpp - every record type through the library against the bed's NSD and Unbound, checked against dig.
//
// Runs inside tests/bed/bed (see tests/bed/README.md for the zones).  Each
// test is run against NSD (authoritative, addresses of targets in the
// additional section) and Unbound (recursive, minimal responses).
#include "internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Answers come back as single malloc'd blocks, so this deleter frees them with free; wrapping them
// in a unique_ptr releases each one when it leaves scope, even when an ASSERT returns from the
// test early.
struct AnswerFree {
  void operator()(ovra_answer *a) const { free(a); }
};
using Answer = std::unique_ptr<ovra_answer, AnswerFree>;
using Strings = std::vector<std::string>;
using StringSet = std::multiset<std::string>;

// Both an unset variable and an empty one give the fallback, so exporting an empty OVRA_BED_NSD
// still points the tests at the default address.
const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

// ---------------------------------------------------------------------------
// dig, the reference.

// The data of the answer records of the asked type, as dig presents them.
StringSet dig(const std::string &server, const std::string &name, const std::string &type,
              bool unknown_format = false) {
  // +noall +answer makes dig print only the answer section, one record per line, and +tries/+time
  // bound how long a silent server can hold the test.
  std::string cmd = "dig +noall +answer +tries=2 +time=2 ";
  if (unknown_format) cmd += "+unknownformat ";
  // The name is single-quoted for the shell. Errors are folded into stdout, where their lines fail
  // the type check below and are dropped; a failed dig then shows up through pclose's status and
  // an empty set.
  cmd += "@" + server + " '" + name + "' " + type + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  StringSet out;
  // When popen itself fails, the empty set that comes back trips the callers' check that dig found
  // something.
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string owner, ttl, cls, rrtype;
    in >> owner >> ttl >> cls >> rrtype;
    // Each line reads owner, TTL, class and type. Records of other types are skipped: for
    // alias.ovra.test A, dig prints the CNAME line first, and only the A line is kept.
    if (rrtype != type) continue;
    std::string data;
    // Everything after the type field is the data, with its inner spaces kept, e.g. "10
    // mx1.ovra.test." for an MX.
    std::getline(in >> std::ws, data);
    while (!data.empty() && (data.back() == '\n' || data.back() == ' ')) data.pop_back();
    // A multiset makes the comparison blind to order but still counts duplicates.
    out.insert(data);
  }
  // A dig that exits non-zero, for instance after its tries run out, fails the test even when some
  // lines were read.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// ---------------------------------------------------------------------------
// The library's records in dig's presentation.

std::string fqdn(const char *name) { return *name ? std::string(name) + "." : "."; }

// RFC 1035 5.1 character-string presentation, as dig writes it.
std::string dig_string(const char *s, int n) {
  // Quote and backslash get a backslash in front, and bytes outside printable ASCII become a
  // backslash and three decimal digits: byte 0x07 becomes \007, byte 0xE9 becomes \233. The length
  // is explicit, so an embedded NUL is escaped rather than ending the string.
  std::string out = "\"";
  for (int i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c > 0x7e) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\%03u", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

std::string ntop(int af, const void *addr) {
  char text[INET6_ADDRSTRLEN];
  // A failed conversion gives "?", which then shows up as a mismatch against dig's set instead of
  // as an empty string.
  return inet_ntop(af, addr, text, sizeof text) ? text : "?";
}

// Records sit back to back in rrs.bytes, rrsz bytes apart, and the i-th starts at i * rrsz. Each
// case turns the library's layout into dig's text. Domain names come without a trailing dot, so
// fqdn adds one and turns the empty root name into ".".
std::string dig_style(const ovra_answer *ans, int i) {
  const unsigned char *rec = ans->rrs.bytes + (size_t)i * (size_t)ans->rrsz;
  char buf[512];
  switch (ans->type) {
    case ovra_type_a: return ntop(AF_INET, rec);
    case ovra_type_aaaa: return ntop(AF_INET6, rec);
    case ovra_type_ns_raw:
    case ovra_type_cname:
    case ovra_type_ptr_raw:
    // For these types the record is just a pointer to the name string.
    case ovra_type_ptr: return fqdn(*reinterpret_cast<char *const *>(rec));
    case ovra_type_soa_raw: {
      const auto *soa = reinterpret_cast<const ovra_rr_soa *>(rec);
      snprintf(buf, sizeof buf, "%s %s %lu %lu %lu %lu %lu", fqdn(soa->mname).c_str(),
               fqdn(soa->rname).c_str(), soa->serial, soa->refresh, soa->retry, soa->expire,
               soa->minimum);
      return buf;
    }
    case ovra_type_hinfo: {
      const auto *h = reinterpret_cast<const ovra_rr_int_str_pair *>(rec);
      return dig_string(h->first.str, h->first.num) + " " + dig_string(h->second.str, h->second.num);
    }
    case ovra_type_mx_raw: {
      const auto *mx = reinterpret_cast<const ovra_rr_int_str *>(rec);
      return std::to_string(mx->num) + " " + fqdn(mx->str);
    }
    case ovra_type_txt: {
      // A TXT record holds a pointer to an array of strings that ends at an entry with a negative
      // length. Each string is quoted and escaped, and the strings are joined by single spaces the
      // way dig prints them.
      const ovra_rr_int_str *s = *reinterpret_cast<ovra_rr_int_str *const *>(rec);
      std::string out;
      for (; s->num >= 0; s++) out += (out.empty() ? "" : " ") + dig_string(s->str, s->num);
      return out;
    }
    case ovra_type_rp_raw: {
      const auto *rp = reinterpret_cast<const ovra_rr_str_pair *>(rec);
      return fqdn(rp->first) + " " + fqdn(rp->second);
    }
    case ovra_type_srv_raw: {
      const auto *srv = reinterpret_cast<const ovra_rr_srv *>(rec);
      snprintf(buf, sizeof buf, "%d %d %d %s", srv->priority, srv->weight, srv->port,
               fqdn(srv->host).c_str());
      return buf;
    }
  }
  // The switch returns for every type it knows, so control gets here only for other types. Those
  // with the unknown bit set are opaque bytes, printed in the generic "\# length hex" form that
  // dig gives under +unknownformat, e.g. "\# 3 0A0B0C".
  if (ans->type & ovra_type_unknown) {
    const auto *o = reinterpret_cast<const ovra_rr_opaque *>(rec);
    std::string out = "\\# " + std::to_string(o->len) + " ";
    for (int k = 0; k < o->len; k++) {
      snprintf(buf, sizeof buf, "%02X", o->data[k]);
      out += buf;
    }
    return out;
  }
  // Any other type counts as a failure here, and its empty text also fails to match dig's set.
  ADD_FAILURE() << "no dig form for type " << std::hex << ans->type;
  return "";
}

StringSet dig_styles(const ovra_answer *ans) {
  StringSet out;
  for (int i = 0; i < ans->nrrs; i++) out.insert(dig_style(ans, i));
  return out;
}

// This is the library's own text form of record i rather than dig's. The string ovra_rr_info
// allocates is freed here, and a status other than ok fails the expectation.
std::string rr_text(const ovra_answer *ans, int i) {
  char *text = nullptr;
  ovra_status st = ovra_rr_info(ans->type, nullptr, nullptr, nullptr,
                                ans->rrs.bytes + (size_t)i * (size_t)ans->rrsz, &text);
  EXPECT_EQ(st, ovra_st_ok);
  std::string s = text ? text : "";
  free(text);
  return s;
}

Strings rr_texts(const ovra_answer *ans) {
  Strings v;
  for (int i = 0; i < ans->nrrs; i++) v.push_back(rr_text(ans, i));
  return v;
}

// The addresses of an address record array as plain text.
StringSet address_set(const ovra_rr_addr *addrs, int n, int rrsz) {
  StringSet out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(addrs);
  for (int i = 0; i < n; i++) {
    // The stride is rrsz, not sizeof(ovra_rr_addr), because the size of an address record depends
    // on the query type: 20 for the plain address type and 32 with bigaddr, as the tests below
    // expect.
    const auto *a = reinterpret_cast<const ovra_rr_addr *>(p + (size_t)i * (size_t)rrsz);
    out.insert(ntop(a->addr.sa.sa_family, ovra__sockaddr_addr(&a->addr.sa)));
  }
  return out;
}

// The first set is taken by value and a multiset keeps duplicates, so an address present in both
// inputs appears twice in the union.
StringSet set_union(StringSet a, const StringSet &b) {
  a.insert(b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// The library, pointed at one of the bed's servers.

class Types : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    server = GetParam();
    std::string conf = "nameserver " + server + "\n";
    // Every test starts from a fresh state whose only nameserver is the parameter, with warnings
    // going to stderr.
    ASSERT_EQ(ovra_init_text(&ads, ovra_iflag_checkc_entex, stderr, conf.c_str()), 0);
  }
  void TearDown() override {
    if (ads) ovra_shutdown(ads);
  }

  Answer lookup(const std::string &name, ovra_rrtype type, ovra_queryflags flags = 0) {
    ovra_query qu = nullptr;
    // The context is null because the wait names the query itself through qu, so only this query's
    // answer is taken.
    EXPECT_EQ(ovra_submit(ads, name.c_str(), type, flags, nullptr, &qu), 0);
    ovra_answer *ans = nullptr;
    EXPECT_EQ(ovra_wait(ads, &qu, &ans, nullptr), 0);
    return Answer(ans);
  }
  Answer reverse(const char *addr_text, ovra_rrtype type = ovra_type_ptr) {
    ovra_sockaddr sa{};
    socklen_t len = sizeof sa;
    // The address text becomes a sockaddr first, and the reverse submission builds the name from
    // it. The default type is the checked ptr type, not ptr_raw.
    EXPECT_EQ(ovra_text2addr(addr_text, 0, 0, &sa.sa, &len), 0);
    ovra_query qu = nullptr;
    EXPECT_EQ(ovra_submit_reverse(ads, &sa.sa, type, 0, nullptr, &qu), 0);
    ovra_answer *ans = nullptr;
    EXPECT_EQ(ovra_wait(ads, &qu, &ans, nullptr), 0);
    return Answer(ans);
  }
  // Query datagrams the library built while answering (the query itself,
  // children and sub-queries), from the state's id counter.
  int datagrams_for(const std::string &name, ovra_rrtype type, Answer *out) {
    // This relies on the state's id counter going up once per query datagram built, so the
    // difference counts the datagrams sent for this lookup. An NS lookup whose addresses all
    // arrive in the additional section comes to 1.
    int before = ads->idseq;
    *out = lookup(name, type);
    return ads->idseq - before;
  }

  std::string server;
  ovra_state ads = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Bed, Types,
                         ::testing::Values(env_or("OVRA_BED_NSD", "127.0.0.2"),
                                           env_or("OVRA_BED_UNBOUND", "127.0.0.3")),
                         [](const auto &info) {
                           // Names follow the position of the value, so the second instance is
                           // called unbound even when the environment points it somewhere else.
                           return std::string(info.index == 0 ? "nsd" : "unbound");
                         });

// ---------------------------------------------------------------------------
// Every type in the zones, record set for record set as dig sees it.

struct Plain {
  const char *name;
  ovra_rrtype type;
  const char *dig_type;
  // unknown_format asks dig for the generic hex form, which the opaque records of the TYPE44 and
  // TYPE65280 cases are compared against.
  bool unknown_format;
};

// alias.ovra.test A is answered with the target's A records once the alias is followed, while
// dig's CNAME line is filtered out. big.ovra.test is too large for UDP, so its reply comes by TCP.
const Plain plain_cases[] = {
    {"host1.ovra.test", ovra_type_a, "A", false},
    {"multi.ovra.test", ovra_type_a, "A", false},
    {"dual.ovra.test", ovra_type_a, "A", false},
    {"alias.ovra.test", ovra_type_a, "A", false},
    {"any.wild.ovra.test", ovra_type_a, "A", false},
    {"big.ovra.test", ovra_type_a, "A", false},
    {"dual.ovra.test", ovra_type_aaaa, "AAAA", false},
    {"v6only.ovra.test", ovra_type_aaaa, "AAAA", false},
    {"ovra.test", ovra_type_ns_raw, "NS", false},
    {"alias.ovra.test", ovra_type_cname, "CNAME", false},
    {"chain1.ovra.test", ovra_type_cname, "CNAME", false},
    {"ovra.test", ovra_type_soa_raw, "SOA", false},
    {"1.2.0.192.in-addr.arpa", ovra_type_ptr_raw, "PTR", false},
    {"50.2.0.192.in-addr.arpa", ovra_type_ptr_raw, "PTR", false},
    {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
     ovra_type_ptr_raw, "PTR", false},
    {"hinfo.ovra.test", ovra_type_hinfo, "HINFO", false},
    {"mail.ovra.test", ovra_type_mx_raw, "MX", false},
    {"txt.ovra.test", ovra_type_txt, "TXT", false},
    {"rptxt.ovra.test", ovra_type_txt, "TXT", false},
    {"rp.ovra.test", ovra_type_rp_raw, "RP", false},
    {"rp2.ovra.test", ovra_type_rp_raw, "RP", false},
    {"_ldap._tcp.ovra.test", ovra_type_srv_raw, "SRV", false},
    {"_none._tcp.ovra.test", ovra_type_srv_raw, "SRV", false},
    {"sshfp.ovra.test", ovra_type_unknown | 44, "TYPE44", true},
    {"unknown.ovra.test", ovra_type_unknown | 65280, "TYPE65280", true},
};

TEST_P(Types, PlainTypesMatchDig) {
  for (const Plain &c : plain_cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.dig_type);
    StringSet want = dig(server, c.name, c.dig_type, c.unknown_format);
    // An empty reference would make the comparison below pass trivially, so the case stops here.
    ASSERT_FALSE(want.empty());
    Answer ans = lookup(c.name, c.type);
    ASSERT_TRUE(ans);
    ASSERT_EQ(ans->status, ovra_st_ok) << ovra_status_abbrev(ans->status);
    EXPECT_EQ(dig_styles(ans.get()), want);
  }
}

TEST_P(Types, MailboxForms) {
  Answer soa = lookup("ovra.test", ovra_type_soa);
  ASSERT_EQ(soa->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(soa.get()),
            Strings{"ns1.ovra.test hostmaster@ovra.test 2024010101 7200 3600 1209600 300"});
  Answer rp = lookup("rp.ovra.test", ovra_type_rp);
  ASSERT_EQ(rp->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(rp.get()), Strings{"hostmaster@ovra.test rptxt.ovra.test"});
  Answer rp2 = lookup("rp2.ovra.test", ovra_type_rp);
  ASSERT_EQ(rp2->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(rp2.get()), Strings{"first.last@ovra.test ."});
}

// The full address type: both families, in the larger record.
constexpr ovra_rrtype addr_both = ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies;

TEST_P(Types, NegativeAnswers) {
  struct {
    const char *name;
    ovra_rrtype type;
    ovra_status status;
  } cases[] = {
      {"nonexistent.ovra.test", ovra_type_a, ovra_st_nxdomain},
      {"host1.ovra.test", ovra_type_aaaa, ovra_st_nodata},
      {"ent.ovra.test", ovra_type_a, ovra_st_nodata},
      {"nonexistent.ovra.test", ovra_type_addr, ovra_st_nxdomain},
      {"ent.ovra.test", addr_both, ovra_st_nodata},
      {"nonexistent.ovra.test", ovra_type_mx, ovra_st_nxdomain},
      // One alias per lookup: an alias of an alias is refused.
      {"chain1.ovra.test", ovra_type_a, ovra_st_prohibitedcname},
      {"chain1.ovra.test", addr_both, ovra_st_prohibitedcname},
  };
  // Only the status is checked; the negative answers are not compared with dig.
  for (const auto &c : cases) {
    Answer ans = lookup(c.name, c.type);
    EXPECT_EQ(ans->status, c.status) << c.name << " " << std::hex << c.type;
  }
}

// ---------------------------------------------------------------------------
// The address type.

TEST_P(Types, AddressTypeBothFamilies) {
  Answer ans = lookup("dual.ovra.test", addr_both);
  ASSERT_EQ(ans->status, ovra_st_ok);
  // The record size is 32 because bigaddr is set, and no alias was followed, so cname stays null.
  EXPECT_EQ(ans->rrsz, 32);
  EXPECT_EQ(ans->cname, nullptr);
  EXPECT_EQ(address_set(ans->rrs.addr, ans->nrrs, ans->rrsz),
            set_union(dig(server, "dual.ovra.test", "A"), dig(server, "dual.ovra.test", "AAAA")));
}

// When a family has no records, the answer holds the other family alone and its status stays ok.
TEST_P(Types, AddressTypeOneFamilyMissing) {
  struct {
    const char *name;
    Strings texts;
    const char *cname;
  } cases[] = {
      {"host1.ovra.test", {"INET 192.0.2.1"}, nullptr},
      {"v6only.ovra.test", {"INET6 2001:db8::1", "INET6 2001:db8::2"}, nullptr},
      // Both families go through the same alias: no family is asked again.
      {"alias.ovra.test", {"INET 192.0.2.1"}, "host1.ovra.test"},
  };
  for (const auto &c : cases) {
    Answer ans = lookup(c.name, addr_both);
    ASSERT_EQ(ans->status, ovra_st_ok) << c.name;
    EXPECT_EQ(rr_texts(ans.get()), c.texts) << c.name;
    EXPECT_STREQ(ans->cname, c.cname) << c.name;
  }
}

TEST_P(Types, AddressTypeFamilyChoice) {
  Answer small = lookup("dual.ovra.test", ovra_type_addr);
  EXPECT_EQ(small->rrsz, 20);
  EXPECT_EQ(rr_texts(small.get()), (Strings{"INET 192.0.2.20", "INET 192.0.2.21"}));
  Answer v6 = lookup("dual.ovra.test", addr_both, ovra_qflag_want_ipv6);
  EXPECT_EQ(rr_texts(v6.get()), (Strings{"INET6 2001:db8::20", "INET6 2001:db8::21"}));
  Answer mapped = lookup("host1.ovra.test", ovra_type_addr | ovra_type_bigaddr,
                         ovra_qflag_ipv6_mapped);
  EXPECT_EQ(rr_texts(mapped.get()), Strings{"INET6 ::ffff:192.0.2.1"});
  // The plain address type gets nothing from a name that has only AAAA records, so the answer is
  // nodata.
  Answer none = lookup("v6only.ovra.test", ovra_type_addr);
  EXPECT_EQ(none->status, ovra_st_nodata);
}

TEST_P(Types, AddressTypeSortlist) {
  ovra_shutdown(ads);
  ads = nullptr;
  std::string conf = "nameserver " + server + "\nsortlist 2001:db8::21/128 192.0.2.21/32\n";
  ASSERT_EQ(ovra_init_text(&ads, 0, stderr, conf.c_str()), 0);
  Answer ans = lookup("dual.ovra.test", addr_both);
  ASSERT_EQ(ans->status, ovra_st_ok);
  Strings texts = rr_texts(ans.get());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "INET6 2001:db8::21");
  EXPECT_EQ(texts[1], "INET 192.0.2.21");
}

// ---------------------------------------------------------------------------
// Hosts with addresses.

// Checks each host record against dig: the hosts are the record set's
// targets, and each found host has exactly its A (and AAAA) records.
void check_hosts(const std::string &server, const ovra_answer *ans, const char *dig_type,
                 const char *name, bool both) {
  StringSet want_hosts;
  // The target is the last field of dig's data with its trailing dot removed, and a target of "."
  // becomes the empty string. For example "10 mx1.ovra.test." gives "mx1.ovra.test".
  for (const std::string &data : dig(server, name, dig_type)) {
    std::string target = data.substr(data.rfind(' ') + 1);
    want_hosts.insert(target == "." ? "" : target.substr(0, target.size() - 1));
  }
  StringSet hosts;
  // This is the stride of each host's address array for this answer type, passed to address_set.
  int addrsz = ovra__addr_size(nullptr, ans->type);
  for (int i = 0; i < ans->nrrs; i++) {
    const unsigned char *rec = ans->rrs.bytes + (size_t)i * (size_t)ans->rrsz;
    // The host part is found by the base type: an NS record is a hostaddr itself, while MX and SRV
    // records hold one after their numbers.
    const ovra_rr_hostaddr *ha =
        (ans->type & ovra_type_dnsmask) == ovra_type_ns_raw
            ? reinterpret_cast<const ovra_rr_hostaddr *>(rec)
        : (ans->type & ovra_type_dnsmask) == ovra_type_mx_raw
            ? &reinterpret_cast<const ovra_rr_int_hostaddr *>(rec)->ha
            : &reinterpret_cast<const ovra_rr_srv_hostaddr *>(rec)->ha;
    hosts.insert(ha->host);
    SCOPED_TRACE(ha->host);
    // A root target has no addresses to compare, so it only counts toward the set of hosts.
    if (!*ha->host) continue;
    StringSet want = dig(server, ha->host, "A");
    if (both) want = set_union(want, dig(server, ha->host, "AAAA"));
    // A host whose lookup worked must have exactly dig's A (and AAAA) addresses. Any other status
    // needs dig to find none, with naddrs at -1 for statuses below inconsistent and 0 for the
    // rest.
    if (ha->addr_status == ovra_st_ok) {
      EXPECT_EQ(address_set(ha->addrs, ha->naddrs, addrsz), want);
    } else {
      EXPECT_TRUE(want.empty()) << ovra_status_abbrev(ha->addr_status);
      EXPECT_EQ(ha->naddrs, ha->addr_status < ovra_st_inconsistent ? -1 : 0);
    }
  }
  EXPECT_EQ(hosts, want_hosts);
}

TEST_P(Types, HostsWithAddressesMatchDig) {
  struct {
    const char *name;
    ovra_rrtype type;
    const char *dig_type;
  } cases[] = {
      {"ovra.test", ovra_type_ns, "NS"},
      {"mail.ovra.test", ovra_type_mx, "MX"},
      {"mx-bad.ovra.test", ovra_type_mx, "MX"},
      {"_ldap._tcp.ovra.test", ovra_type_srv, "SRV"},
      {"_none._tcp.ovra.test", ovra_type_srv, "SRV"},
  };
  for (const auto &c : cases) {
    // Each case runs twice: with the default addresses, and with bigaddr plus both families, where
    // dig's AAAA records join the expected addresses.
    for (ovra_rrtype size : {0, ovra_type_bigaddr | ovra_type_bothfamilies}) {
      SCOPED_TRACE(std::string(c.name) + " " + c.dig_type + (size ? " both families" : ""));
      Answer ans = lookup(c.name, c.type | size);
      ASSERT_EQ(ans->status, ovra_st_ok) << ovra_status_abbrev(ans->status);
      check_hosts(server, ans.get(), c.dig_type, c.name, size != 0);
    }
  }
}

TEST_P(Types, MailExchangersInOrderWithTheirAddresses) {
  // The two families of a looked-up host arrive in either order; the
  // sortlist makes the order of the addresses fixed.
  ovra_shutdown(ads);
  // The fixture's state is replaced by one with an IPv4 sortlist, so within a host the IPv4
  // addresses come first whatever order the two family queries end in.
  ads = nullptr;
  std::string conf = "nameserver " + server + "\nsortlist 192.0.2.0/24\n";
  ASSERT_EQ(ovra_init_text(&ads, 0, stderr, conf.c_str()), 0);
  Answer ans = lookup("mail.ovra.test", ovra_type_mx | ovra_type_bigaddr | ovra_type_bothfamilies);
  ASSERT_EQ(ans->status, ovra_st_ok);
  Strings texts = rr_texts(ans.get());
  ASSERT_EQ(texts.size(), 4u);
  // Each exchanger's text gives the preference, the host, and its address lookup's outcome: the
  // status class, a number, abbreviation and message, then the addresses in parentheses, or "?"
  // when there is no list.
  EXPECT_EQ(texts[0], "10 mx1.ovra.test ok 0 ok \"OK\" ( INET 192.0.2.25 )");
  // mx2 and mx3 share preference 20: reply order (both found).
  EXPECT_EQ(texts[1], "20 mx2.ovra.test ok 0 ok \"OK\" ( INET 192.0.2.26 INET6 2001:db8::26 )");
  EXPECT_EQ(texts[2], "20 mx3.ovra.test ok 0 ok \"OK\" ( INET6 2001:db8::27 )");
  EXPECT_EQ(texts[3], "30 mx.elsewhere.example tempfail 63 rcoderefused "
                      "\"Query refused by nameserver\" ?");
  // The exchanger of mx-bad does not exist, so the record is kept with a failed address status and
  // an empty address list.
  Answer bad = lookup("mx-bad.ovra.test", ovra_type_mx);
  ASSERT_EQ(bad->status, ovra_st_ok);
  EXPECT_EQ(rr_texts(bad.get()),
            Strings{"10 nohost.ovra.test permfail 300 nxdomain \"No such domain\" ( )"});
  // An alias as exchange: its address lookup refuses to follow it.
  Answer alias = lookup("mx-cname.ovra.test", ovra_type_mx);
  ASSERT_EQ(alias->status, ovra_st_ok);
  // The MX answer itself is ok; only the exchanger's address status shows the refused alias.
  EXPECT_EQ(alias->rrs.inthostaddr[0].ha.addr_status, ovra_st_prohibitedcname);
}

TEST_P(Types, AdditionalSectionSavesChildQueries) {
  // Nameservers: both servers send their addresses along; nothing else is
  // asked.
  Answer ns;
  // One datagram: the NS query alone, since no host needed a query of its own.
  EXPECT_EQ(datagrams_for("ovra.test", ovra_type_ns, &ns), 1);
  ASSERT_EQ(ns->status, ovra_st_ok);
  check_hosts(server, ns.get(), "NS", "ovra.test", false);

  // Mail exchangers, IPv4 only: NSD sends the A records of mx1 and mx2 and
  // only AAAA for mx3; Unbound sends none.  Each host left over costs one
  // address query and one A sub-query.
  Answer mx;
  int sent = datagrams_for("mail.ovra.test", ovra_type_mx, &mx);
  ASSERT_EQ(mx->status, ovra_st_ok);
  // Unbound is told apart by its address, so the expectation follows whichever address the
  // environment gives it.
  bool minimal = server == env_or("OVRA_BED_UNBOUND", "127.0.0.3");
  // One MX query plus two datagrams per exchanger still without addresses: with Unbound, 1 + 2 * 4
  // = 9; with NSD, 1 + 2 * 2 = 5.
  EXPECT_EQ(sent, 1 + 2 * (minimal ? 4 : 2));
  check_hosts(server, mx.get(), "MX", "mail.ovra.test", false);
}

TEST_P(Types, ServicesByPriorityWithWeightedSpread) {
  // _ldap._tcp: priority 10 holds srv1 (weight 60) and srv2 (weight 20),
  // priority 20 holds srv3.  srv1 leads its run with probability 61/81 or
  // 60/81 depending on the reply order; 400 draws put the count of srv1
  // first within [260, 340] except with odds far below one in ten thousand.
  constexpr int draws = 400;
  int srv1_first = 0;
  for (int i = 0; i < draws; i++) {
    Answer ans = lookup("_ldap._tcp.ovra.test", ovra_type_srv_raw);
    ASSERT_EQ(ans->status, ovra_st_ok);
    ASSERT_EQ(ans->nrrs, 3);
    const ovra_rr_srv *s = ans->rrs.srvraw;
    ASSERT_EQ(s[0].priority, 10);
    ASSERT_EQ(s[1].priority, 10);
    ASSERT_EQ(s[2].priority, 20);
    EXPECT_STREQ(s[2].host, "srv3.ovra.test");
    // Only the lead host of the priority 10 run is counted; the asserts above fix the order of the
    // priorities and the last host.
    if (!strcmp(s[0].host, "srv1.ovra.test")) srv1_first++;
  }
  // The 400 draws are expected to centre near 300, since 60/81 or 61/81 of 400 is about 296 or
  // 301.
  EXPECT_GE(srv1_first, 260);
  EXPECT_LE(srv1_first, 340);

  // With addresses looked up, srv3 has no address records, so its entry ends in nodata with an
  // empty list.
  Answer ha = lookup("_ldap._tcp.ovra.test", ovra_type_srv);
  ASSERT_EQ(ha->status, ovra_st_ok);
  Strings texts = rr_texts(ha.get());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], "20 0 3268 srv3.ovra.test permfail 301 nodata \"No such data\" ( )");
}

// ---------------------------------------------------------------------------
// Checked PTR.

std::string reverse_name(const char *addr_text) {
  // The reverse name (in-addr.arpa or ip6.arpa) is built by the library's own routine, so the dig
  // reference below asks for the very name the library queried. The name is copied out of buf
  // before to_free is released.
  ovra_sockaddr sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(ovra_text2addr(addr_text, 0, 0, &sa.sa, &len), 0);
  char room[100];
  char *buf = room, *to_free = nullptr;
  EXPECT_EQ(ovra__reverse_name(&sa.sa, nullptr, &buf, sizeof room, &to_free), 0);
  std::string name = buf;
  free(to_free);
  return name;
}

// The expected status and names are fixed per address. Only ok answers are also compared with
// dig's PTR records for the reverse name; the others must carry no records at all.
TEST_P(Types, CheckedReverseLookups) {
  struct {
    const char *addr;
    ovra_status status;
    Strings texts;
  } cases[] = {
      {"192.0.2.1", ovra_st_ok, {"host1.ovra.test"}},
      {"192.0.2.10", ovra_st_ok, {"multi.ovra.test"}},
      {"192.0.2.31", ovra_st_ok, {"mismatch.ovra.test"}},
      {"192.0.2.32", ovra_st_inconsistent, {}},
      {"192.0.2.40", ovra_st_inconsistent, {}},
      {"192.0.2.50", ovra_st_inconsistent, {}},
      {"192.0.2.70", ovra_st_ok, {"host70.ovra.test"}},
      {"192.0.2.99", ovra_st_nxdomain, {}},
      {"2001:db8::1", ovra_st_ok, {"v6only.ovra.test"}},
      {"2001:db8::20", ovra_st_ok, {"dual.ovra.test"}},
      {"2001:db8::99", ovra_st_inconsistent, {}},
      {"2001:db8::40", ovra_st_inconsistent, {}},
  };
  for (const auto &c : cases) {
    Answer ans = reverse(c.addr);
    ASSERT_TRUE(ans) << c.addr;
    EXPECT_EQ(ans->status, c.status) << c.addr;
    EXPECT_EQ(rr_texts(ans.get()), c.texts) << c.addr;
    if (ans->status == ovra_st_ok) {
      EXPECT_EQ(dig_styles(ans.get()), dig(server, reverse_name(c.addr), "PTR")) << c.addr;
    }
  }
}

TEST_P(Types, CheckedPtrRefusesOtherNames) {
  // The checked ptr type asked of an ordinary forward name fails with querydomainwrong.
  Answer ans = lookup("host1.ovra.test", ovra_type_ptr);
  EXPECT_EQ(ans->status, ovra_st_querydomainwrong);
}

}  // namespace
