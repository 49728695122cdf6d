// test_addrcache.cpp - ovrsieve's cache of lookups: every address is found
// again after any number of insertions in any order, a repeated address
// finds the first entry, and the tree stays balanced.
#include "ovrsieve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

addrentry *entry_for(std::vector<addrentry> &pool, size_t i, uint32_t address) {
  addrentry *e = &pool[i];
  *e = {};
  e->address.s_addr = htonl(address);
  return e;
}

int tree_height(const addrentry *e) {
  if (!e) return 0;
  int l = tree_height(e->left), r = tree_height(e->right);
  EXPECT_LE(std::abs(l - r), 1) << "unbalanced at " << ntohl(e->address.s_addr);
  EXPECT_EQ(e->height, 1 + std::max(l, r));
  if (e->left) {
    EXPECT_LT(compare_addr(e->left, e), 0);
  }
  if (e->right) {
    EXPECT_GT(compare_addr(e->right, e), 0);
  }
  return 1 + std::max(l, r);
}

TEST(AddrCache, OrderIsTheAddressAsABigEndianNumber) {
  std::vector<addrentry> pool(4);
  // The four bytes are one number, the first byte most significant:
  // 0.0.0.255 is below 1.0.0.0.
  addrentry *a = entry_for(pool, 0, 0x000000ff), *b = entry_for(pool, 1, 0x01000000);
  addrentry *c = entry_for(pool, 2, 0xffffffff), *d = entry_for(pool, 3, 0x01000000);
  EXPECT_EQ(compare_addr(a, b), -1);
  EXPECT_EQ(compare_addr(b, a), 1);
  EXPECT_EQ(compare_addr(b, d), 0);
  EXPECT_EQ(compare_addr(c, a), 1);
}

TEST(AddrCache, EveryAddressFoundAgainWhateverTheOrder) {
  // One tree per process: ascending, then descending, then shuffled blocks
  // of fresh addresses, each checked after all are in.
  const size_t n = 30000;
  std::vector<uint32_t> addrs;
  for (uint32_t i = 0; i < n / 3; i++) addrs.push_back(0x0a000000 + i);        // ascending
  for (uint32_t i = 0; i < n / 3; i++) addrs.push_back(0xc0a8ffff - i);        // descending
  std::mt19937 rng(1234);
  for (uint32_t i = 0; i < n / 3; i++) addrs.push_back(0x60000000 + (uint32_t)(rng() & 0x0fffffff) * 2 + 1);
  std::sort(addrs.begin() + 2 * (n / 3), addrs.end());
  addrs.erase(std::unique(addrs.begin() + 2 * (n / 3), addrs.end()), addrs.end());
  std::shuffle(addrs.begin() + 2 * (n / 3), addrs.end(), rng);

  std::vector<addrentry> first(addrs.size()), again(addrs.size());
  for (size_t i = 0; i < addrs.size(); i++) {
    addrentry *e = entry_for(first, i, addrs[i]);
    ASSERT_EQ(addrcache_insert(e), e) << "a new address was taken for a known one";
  }
  const addrentry *root = nullptr;
  for (size_t i = 0; i < addrs.size(); i++) {
    addrentry *probe = entry_for(again, i, addrs[i]);
    addrentry *found = addrcache_insert(probe);
    ASSERT_EQ(found, &first[i]) << "address " << addrs[i];
    EXPECT_EQ(probe->left, nullptr);
  }
  // The root is the entry no other entry points at.
  std::vector<bool> child(addrs.size());
  for (auto &e : first) {
    for (const addrentry *k : {e.left, e.right}) {
      if (k) child[(size_t)(k - first.data())] = true;
    }
  }
  for (size_t i = 0; i < addrs.size(); i++) {
    if (!child[i]) {
      EXPECT_EQ(root, nullptr) << "two roots";
      root = &first[i];
    }
  }
  int h = tree_height(root);
  EXPECT_LE(h, (int)(1.45 * std::log2((double)addrs.size() + 2)));
}

}  // namespace
