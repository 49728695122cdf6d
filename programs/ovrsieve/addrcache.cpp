// addrcache.cpp - the cache of ovrsieve's lookups: an AVL tree threaded
// through the entries themselves, ordered by address.  Every search and
// insertion is O(log n) whatever order the addresses come in.
#include "ovrsieve.h"

#include <arpa/inet.h>

namespace {

addrentry *root;

int height(const addrentry *e) { return e ? e->height : 0; }

void update_height(addrentry *e) {
  int l = height(e->left), r = height(e->right);
  e->height = 1 + (l > r ? l : r);
}

addrentry *rotate_right(addrentry *e) {
  addrentry *l = e->left;
  e->left = l->right;
  l->right = e;
  update_height(e);
  update_height(l);
  return l;
}

addrentry *rotate_left(addrentry *e) {
  addrentry *r = e->right;
  e->right = r->left;
  r->left = e;
  update_height(e);
  update_height(r);
  return r;
}

addrentry *rebalance(addrentry *e) {
  update_height(e);
  int balance = height(e->left) - height(e->right);
  if (balance > 1) {
    if (height(e->left->left) < height(e->left->right)) e->left = rotate_left(e->left);
    return rotate_right(e);
  }
  if (balance < -1) {
    if (height(e->right->right) < height(e->right->left)) e->right = rotate_right(e->right);
    return rotate_left(e);
  }
  return e;
}

// The subtree's new root; *found is the entry with candidate's address.
// Recursion depth is the tree's height: under 50 for 2^32 addresses.
addrentry *insert(addrentry *e, addrentry *candidate, addrentry **found) {
  if (!e) {
    candidate->left = candidate->right = nullptr;
    candidate->height = 1;
    *found = candidate;
    return candidate;
  }
  int c = compare_addr(candidate, e);
  if (!c) {
    *found = e;
    return e;
  }
  if (c < 0)
    e->left = insert(e->left, candidate, found);
  else
    e->right = insert(e->right, candidate, found);
  return rebalance(e);
}

}  // namespace

int compare_addr(const addrentry *a, const addrentry *b) {
  uint32_t x = ntohl(a->address.s_addr), y = ntohl(b->address.s_addr);
  return x < y ? -1 : x > y ? 1 : 0;
}

addrentry *addrcache_insert(addrentry *candidate) {
  addrentry *found = nullptr;
  root = insert(root, candidate, &found);
  return found;
}
