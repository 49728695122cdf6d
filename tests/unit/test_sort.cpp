// test_sort.cpp - the stable insertion sort, and the merge sort that keeps its order.
#include "internal.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Item {
  int key;
  int seq;  // original position, to see stability
};

// Comparator calls made during one sort. sorted() resets it, and the tests use it to bound the
// sort's cost.
int calls;

// Returns nonzero only when b's key is strictly smaller than a's. Equal keys are never "smaller",
// which is what lets a stable sort keep ties in input order. The state argument is unused, and the
// tests pass nullptr.
int later_key_smaller(ovra_state, const void *a, const void *b) {
  calls++;
  return static_cast<const Item *>(b)->key < static_cast<const Item *>(a)->key;
}

// Tags each key with its input index, then sorts with the insertion sort, a one-Item scratch
// record and no state.
std::vector<Item> sorted(std::vector<int> keys) {
  std::vector<Item> items;
  for (int i = 0; i < (int)keys.size(); i++) items.push_back({keys[i], i});
  Item scratch{-1, -1};
  calls = 0;
  ovra__insertion_sort(items.data(), (int)items.size(), sizeof(Item), &scratch,
                       later_key_smaller, nullptr);
  return items;
}

// Original positions in their sorted order, so a comparison shows exactly where each record went.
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
  // Six reversed records form 6*5/2 = 15 out-of-order pairs, and the sort may spend at most one
  // comparison per pair.
  EXPECT_LE(calls, 6 * 5 / 2);
}

TEST(InsertionSort, EqualKeysKeepTheirRelativeOrderAmongOthers) {
  // keys:          3  1  3  2  1  3
  auto items = sorted({3, 1, 3, 2, 1, 3});
  // Key 1 sits at 1 and 4, key 2 at 3, and key 3 at 0, 2 and 5. A stable sort therefore gives
  // 1,4,3,0,2,5.
  EXPECT_EQ(seqs(items), (std::vector<int>{1, 4, 3, 0, 2, 5}));
}

// With zero or one record there is no pair to compare, so calls must stay 0.
TEST(InsertionSort, EmptyAndSingleArraysAskNothing) {
  EXPECT_TRUE(sorted({}).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(seqs(sorted({42})), (std::vector<int>{0}));
  EXPECT_EQ(calls, 0);
}

TEST(InsertionSort, SortedInputCostsOneCallPerRecord) {
  auto items = sorted({1, 2, 3, 4});
  EXPECT_EQ(seqs(items), (std::vector<int>{0, 1, 2, 3}));
  // Four already-sorted records need one comparison per adjacent pair, which makes 3.
  EXPECT_EQ(calls, 3);
}

// The merge sort that large answers use: the insertion sort's order
// whenever the order is a key's, in far fewer comparisons.

TEST(StableSort, GivesTheInsertionSortsOrderForAKeyedOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    // The first 40 rounds cover every size from 0 to 39. Later rounds use random sizes below 600.
    const int n = round < 40 ? round : int(rng() % 600);
    // When round % 4 is 0, keys come from at most 3 values, so ties are dense. Otherwise they come
    // from up to 1000 values.
    const unsigned range = 1 + unsigned(rng() % (round % 4 ? 1000 : 3));  // many ties or few
    std::vector<Item> a;
    for (int i = 0; i < n; i++) a.push_back({int(rng() % range), i});
    std::vector<Item> b = a;
    Item scratch{-1, -1};
    ovra__insertion_sort(a.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
    ovra__stable_sort(b.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
    // Identical seq lists mean both sorts placed every tie the same way.
    ASSERT_EQ(seqs(a), seqs(b)) << "round " << round << ", " << n << " records";
  }
}

TEST(StableSort, ThousandsOfReversedRecordsTakeFarFewerComparisons) {
  constexpr int n = 4096;
  std::vector<Item> items;
  // Keys run n down to 1, so the sorted seqs must come out as n-1 down to 0.
  for (int i = 0; i < n; i++) items.push_back({n - i, i});
  Item scratch{-1, -1};
  calls = 0;
  ovra__stable_sort(items.data(), n, sizeof(Item), &scratch, later_key_smaller, nullptr);
  for (int i = 0; i < n; i++) ASSERT_EQ(items[i].seq, n - 1 - i);
  // With n = 4096, log2 n is 12, so the bound is 4096*144 = 589,824. The insertion sort would need
  // about 4096*4095/2 = 8,386,560 comparisons.
  EXPECT_LE(calls, n * 12 * 12) << "n log squared n, where the insertion sort takes n squared / 2";
}

}  // namespace
