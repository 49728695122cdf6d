// test_status.cpp - status texts and classes, record info, the stable sort and the SIGPIPE guard.
#include "internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct StatusCase {
  int status;
  const char *abbrev;
  const char *message;
};

const StatusCase kStatuses[] = {
    {0, "ok", "OK"},
    {1, "nomemory", "Out of memory"},
    {2, "unknownrrtype", "Query not implemented in DNS library"},
    {3, "systemfail", "General resolver or system failure"},
    {30, "timeout", "DNS query timed out"},
    {31, "allservfail", "All nameservers failed"},
    {32, "norecurse", "Recursion denied by nameserver"},
    {33, "invalidresponse", "Nameserver sent bad response"},
    {34, "unknownformat", "Nameserver used unknown format"},
    {60, "rcodeservfail", "Nameserver reports failure"},
    {61, "rcodeformaterror", "Query not understood by nameserver"},
    {62, "rcodenotimplemented", "Query not implemented by nameserver"},
    {63, "rcoderefused", "Query refused by nameserver"},
    {64, "rcodeunknown", "Nameserver sent unknown response code"},
    {100, "inconsistent", "Inconsistent resource records in DNS"},
    {101, "prohibitedcname", "DNS alias found where canonical name wanted"},
    {102, "answerdomaininvalid", "Found syntactically invalid domain name"},
    {103, "answerdomaintoolong", "Found overly-long domain name"},
    {104, "invaliddata", "Found invalid DNS data"},
    {200, "querydomainwrong", "Domain invalid for particular DNS query type"},
    {201, "querydomaininvalid", "Domain name is syntactically invalid"},
    {202, "querydomaintoolong", "Domain name or component is too long"},
    {300, "nxdomain", "No such domain"},
    {301, "nodata", "No such data"},
};

TEST(StatusTexts, EveryStatusHasItsAbbreviationAndMessage) {
  for (const StatusCase &c : kStatuses) {
    SCOPED_TRACE(c.status);
    ASSERT_NE(ovra_status_abbrev(c.status), nullptr);
    ASSERT_NE(ovra_status_message(c.status), nullptr);
    EXPECT_STREQ(ovra_status_abbrev(c.status), c.abbrev);
    EXPECT_STREQ(ovra_status_message(c.status), c.message);
  }
}

TEST(StatusTexts, ValuesOutsideTheTableHaveNoText) {
  // Neighbours of rows, the class bounds, and values that are only in the
  // table when compared the wrong way round (negative as unsigned).
  for (int st : {4, 5, 29, 35, 59, 65, 99, 105, 199, 203, 299, 302, 499, 500, -1, -300,
                 INT_MIN, INT_MAX}) {
    SCOPED_TRACE(st);
    EXPECT_EQ(ovra_status_abbrev(st), nullptr);
    EXPECT_EQ(ovra_status_message(st), nullptr);
  }
}

TEST(StatusTexts, ClassCoversEveryValueUpToItsBound) {
  const struct {
    int status;
    const char *cls;
  } cases[] = {
      {0, "ok"},          {1, "localfail"},   {5, "localfail"},  {29, "localfail"},
      {30, "remotefail"}, {59, "remotefail"}, {60, "tempfail"},  {99, "tempfail"},
      {100, "misconfig"}, {199, "misconfig"}, {200, "misquery"}, {299, "misquery"},
      {300, "permfail"},  {301, "permfail"},  {499, "permfail"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_NE(ovra_status_class(c.status), nullptr);
    EXPECT_STREQ(ovra_status_class(c.status), c.cls);
  }
}

TEST(StatusTexts, ClassOfValuesOutsideTheRangeIsNone) {
  for (int st : {500, 501, 1000, INT_MAX, -1, -499, INT_MIN}) {
    SCOPED_TRACE(st);
    EXPECT_EQ(ovra_status_class(st), nullptr);
  }
}

TEST(StatusTexts, EveryTableStatusLiesInTheClassOfItsRange) {
  for (const StatusCase &c : kStatuses)
    EXPECT_NE(ovra_status_class(c.status), nullptr) << c.status;
}

// ---------------------------------------------------------------------------
// Record info.

// Every code the type table answers for, with a few that reach a row through
// the bits the lookup strips or ignores.
const int kKnownCodes[] = {0x1,     0x2,     0x5,     0x6,      0xc,      0xd,
                           0xf,     0x10,    0x11,    0x1c,     0x21,     0x10001,
                           0x10002, 0x1000c, 0x1000f, 0x10021,  0x20006,  0x20011,
                           0x40000, 0x40001, 0x4ffff, 0x20000001, 0x1000001};
const int kRejectedCodes[] = {0, 0x3, 0x10003, 0x20012, (int)0x80000001u, 0x10000001, 0x04000001};

TEST(RrInfo, NoRecordAndNoOutputsIsOkForEveryKnownCode) {
  for (int code : kKnownCodes)
    EXPECT_EQ(ovra_rr_info(code, nullptr, nullptr, nullptr, nullptr, nullptr), ovra_st_ok)
        << std::hex << code;
}

TEST(RrInfo, RejectedCodeIsUnknownAndWritesNothing) {
  for (int code : kRejectedCodes) {
    SCOPED_TRACE(code);
    const char *tn = "untouched", *fn = "untouched";
    int size = -7;
    char *text = reinterpret_cast<char *>(&size);
    ovra_rr_opaque rec = {0, nullptr};
    EXPECT_EQ(ovra_rr_info(code, &tn, &fn, &size, &rec, &text), ovra_st_unknownrrtype);
    EXPECT_STREQ(tn, "untouched");
    EXPECT_STREQ(fn, "untouched");
    EXPECT_EQ(size, -7);
    EXPECT_EQ(text, reinterpret_cast<char *>(&size));
  }
}

TEST(RrInfo, NamesAndSizeComeFromTheRow) {
  const struct {
    int code;
    const char *type_name, *format_name;
    int size;
  } cases[] = {
      {ovra_type_a, "A", nullptr, 4},
      {ovra_type_mx_raw, "MX", "raw", 16},
      {ovra_type_srv, "SRV", "+addr", 40},
      {ovra_type_rp, "RP", "822", 16},
      {ovra_type_unknown | 99, nullptr, "unknown", 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    const char *tn = "x", *fn = "x";
    int size = -1;
    ASSERT_EQ(ovra_rr_info(c.code, &tn, &fn, &size, nullptr, nullptr), ovra_st_ok);
    if (c.type_name)
      EXPECT_STREQ(tn, c.type_name);
    else
      EXPECT_EQ(tn, nullptr);
    if (c.format_name)
      EXPECT_STREQ(fn, c.format_name);
    else
      EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(size, c.size);
  }
}

TEST(RrInfo, AddressRecordSizeFollowsTheSizeBitOfTheCode) {
  int size = 0;
  ASSERT_EQ(ovra_rr_info(ovra_type_addr, nullptr, nullptr, &size, nullptr, nullptr), ovra_st_ok);
  EXPECT_EQ(size, 20);
  ASSERT_EQ(ovra_rr_info(ovra_type_addr | ovra_type_bigaddr, nullptr, nullptr, &size, nullptr,
                         nullptr),
            ovra_st_ok);
  EXPECT_EQ(size, 32);
}

TEST(RrInfo, TextIsExactlySizedAndOwnedByTheCaller) {
  const unsigned char data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  ovra_rr_opaque rec = {5, const_cast<unsigned char *>(data)};
  char *text = nullptr;
  ASSERT_EQ(ovra_rr_info(ovra_type_unknown | 300, nullptr, nullptr, nullptr, &rec, &text),
            ovra_st_ok);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "\\# 5 deadbeef 01");
  free(text);
}

TEST(RrInfo, FailedTextFormStoresNoText) {
  ovra_rr_int_str mx = {70000, const_cast<char *>("mx.example")};
  char sentinel;
  char *text = &sentinel;
  EXPECT_EQ(ovra_rr_info(ovra_type_mx_raw, nullptr, nullptr, nullptr, &mx, &text),
            ovra_st_invaliddata);
  EXPECT_EQ(text, &sentinel);
}

// ---------------------------------------------------------------------------
// The stable insertion sort.

struct Item {
  int key;
  int seq;  // original position, to see stability
};

int calls;

int later_key_smaller(ovra_state, const void *a, const void *b) {
  calls++;
  return static_cast<const Item *>(b)->key < static_cast<const Item *>(a)->key;
}

std::vector<Item> sorted(std::vector<int> keys) {
  std::vector<Item> items;
  for (int i = 0; i < (int)keys.size(); i++) items.push_back({keys[i], i});
  Item scratch{-1, -1};
  calls = 0;
  ovra__insertion_sort(items.data(), (int)items.size(), sizeof(Item), &scratch,
                       later_key_smaller, nullptr);
  return items;
}

std::vector<int> seqs(const std::vector<Item> &items) {
  std::vector<int> out;
  for (const Item &i : items) out.push_back(i.seq);
  return out;
}

TEST(InsertionSort, AllEqualRecordsKeepTheirOrder) {
  EXPECT_EQ(seqs(sorted({7, 7, 7, 7, 7})), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(InsertionSort, ReversedRunIsFullyReversedWithinTheCallBound) {
  auto items = sorted({5, 4, 3, 2, 1, 0});
  EXPECT_EQ(seqs(items), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_LE(calls, 6 * 5 / 2);
}

TEST(InsertionSort, EqualKeysKeepTheirRelativeOrderAmongOthers) {
  // keys:          3  1  3  2  1  3
  auto items = sorted({3, 1, 3, 2, 1, 3});
  EXPECT_EQ(seqs(items), (std::vector<int>{1, 4, 3, 0, 2, 5}));
}

TEST(InsertionSort, EmptyAndSingleArraysAskNothing) {
  EXPECT_TRUE(sorted({}).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(seqs(sorted({42})), (std::vector<int>{0}));
  EXPECT_EQ(calls, 0);
}

TEST(InsertionSort, SortedInputCostsOneCallPerRecord) {
  auto items = sorted({1, 2, 3, 4});
  EXPECT_EQ(seqs(items), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(calls, 3);
}

// The merge sort that large answers use: the insertion sort's order
// whenever the order is a key's, in far fewer comparisons.

TEST(StableSort, GivesTheInsertionSortsOrderForAKeyedOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    const int n = round < 40 ? round : int(rng() % 600);
    const unsigned range = 1 + unsigned(rng() % (round % 4 ? 1000 : 3));  // many ties or few
    std::vector<Item> a;
    for (int i = 0; i < n; i++) a.push_back({int(rng() % range), i});
    std::vector<Item> b = a;
    Item scratch{-1, -1};
    ovra__insertion_sort(a.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
    ovra__stable_sort(b.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
    ASSERT_EQ(seqs(a), seqs(b)) << "round " << round << ", " << n << " records";
  }
}

TEST(StableSort, ThousandsOfReversedRecordsTakeFarFewerComparisons) {
  constexpr int n = 4096;
  std::vector<Item> items;
  for (int i = 0; i < n; i++) items.push_back({n - i, i});
  Item scratch{-1, -1};
  calls = 0;
  ovra__stable_sort(items.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
  for (int i = 0; i < n; i++) ASSERT_EQ(items[i].seq, n - 1 - i);
  EXPECT_LE(calls, n * 12 * 12) << "n log squared n, where the insertion sort takes n squared / 2";
}

// ---------------------------------------------------------------------------
// The SIGPIPE guard.

int caller_handler_runs;
void caller_handler(int) { caller_handler_runs++; }

class SigpipeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = caller_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, &old_action_), 0);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, &old_mask_), 0);
    memset(&state_, 0, sizeof state_);
    caller_handler_runs = 0;
  }
  void TearDown() override {
    sigaction(SIGPIPE, &old_action_, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  static struct sigaction current_action() {
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    return sa;
  }
  static sigset_t current_mask() {
    sigset_t m;
    sigprocmask(SIG_SETMASK, nullptr, &m);
    return m;
  }

  ovra_state_record state_;
  struct sigaction old_action_;
  sigset_t old_mask_;
};

TEST_F(SigpipeGuard, IgnoresSigpipeAndBlocksEverythingElseThenRestores) {
  ovra__sigpipe_protect(&state_);
  struct sigaction during = current_action();
  EXPECT_EQ(during.sa_handler, SIG_IGN);
  sigset_t mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&mask, SIGINT), 1);
  // A broken pipe now costs nothing.
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 0);

  ovra__sigpipe_unprotect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 1);
}

TEST_F(SigpipeGuard, FlagLeavesTheSignalStateAlone) {
  state_.initflags = ovra_iflag_no_sigpipe_guard;
  ovra__sigpipe_protect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  sigset_t mask = current_mask();
  EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
  EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
  ovra__sigpipe_unprotect(&state_);
  EXPECT_EQ(current_action().sa_handler, caller_handler);
  raise(SIGPIPE);
  EXPECT_EQ(caller_handler_runs, 1);
}

}  // namespace
