// sort.cpp - the stable sorts that order answer records and host addresses:
// the insertion sort, and a merge sort with its order for large arrays.
#include "internal.h"

// Each record, in array order, moves in front of the records before it for
// as long as needs_swap says it belongs there; records it finds equal keep
// their order.  Allocates nothing: scratch holds the record being moved.
void ovra__insertion_sort(void *array, int count, int record_size, void *scratch,
                          int (*needs_swap)(ovra_state, const void *, const void *),
                          ovra_state context) {
  byte *base = static_cast<byte *>(array);
  size_t sz = (size_t)record_size;
  for (int i = 0; i < count; i++) {
    byte *r = base + (size_t)i * sz;
    int place = i;
    while (place > 0 && needs_swap(context, base + (size_t)(place - 1) * sz, r)) place--;
    if (place == i) continue;
    memcpy(scratch, r, sz);
    memmove(base + (size_t)(place + 1) * sz, base + (size_t)place * sz, (size_t)(i - place) * sz);
    memcpy(base + (size_t)place * sz, scratch, sz);
  }
}

namespace {

// Below this many records the insertion sort itself is the fastest.
constexpr int MERGE_MIN = 16;

// Records of one size in one array, ordered by a needs-swap function: a
// record belongs before another when the function, given the other as the
// earlier record, says it must move in front of it.
struct record_run {
  byte *base;
  size_t sz;
  byte *scratch;
  int (*needs_swap)(ovra_state, const void *, const void *);
  ovra_state context;

  byte *at(int i) const { return base + (size_t)i * sz; }
  bool before(int i, int j) const { return needs_swap(context, at(j), at(i)); }
  void swap(int i, int j) const {
    memcpy(scratch, at(i), sz);
    memcpy(at(i), at(j), sz);
    memcpy(at(j), scratch, sz);
  }
  void reverse(int first, int last) const {
    while (first < --last) swap(first++, last);
  }
  // [first, middle) and [middle, last) change places.
  int rotate(int first, int middle, int last) const {
    reverse(first, middle);
    reverse(middle, last);
    reverse(first, last);
    return first + (last - middle);
  }
  // The first record of [first, last) that does not belong before record v.
  int lower_bound(int first, int last, int v) const {
    while (first < last) {
      int mid = first + (last - first) / 2;
      if (before(mid, v))
        first = mid + 1;
      else
        last = mid;
    }
    return first;
  }
  // The first record of [first, last) that record v belongs before.
  int upper_bound(int first, int last, int v) const {
    while (first < last) {
      int mid = first + (last - first) / 2;
      if (!before(v, mid))
        first = mid + 1;
      else
        last = mid;
    }
    return first;
  }
  // Merges the sorted runs [first, middle) and [middle, last) in place;
  // records that belong nowhere before each other keep their order.
  void merge(int first, int middle, int last) const {
    int len1 = middle - first, len2 = last - middle;
    if (!len1 || !len2) return;
    if (len1 + len2 == 2) {
      if (before(middle, first)) swap(first, middle);
      return;
    }
    int first_cut, second_cut;
    if (len1 > len2) {
      first_cut = first + len1 / 2;
      second_cut = lower_bound(middle, last, first_cut);
    } else {
      second_cut = middle + len2 / 2;
      first_cut = upper_bound(first, middle, second_cut);
    }
    int new_middle = rotate(first_cut, middle, second_cut);
    merge(first, first_cut, new_middle);
    merge(new_middle, second_cut, last);
  }
  void sort(int first, int last) const {
    if (last - first <= MERGE_MIN) {
      ovra__insertion_sort(at(first), last - first, (int)sz, scratch, needs_swap, context);
      return;
    }
    int middle = first + (last - first) / 2;
    sort(first, middle);
    sort(middle, last);
    merge(first, middle, last);
  }
};

}  // namespace

// An insertion sort takes time in the square of the count; a reply can
// hold thousands of records.  A merge sort in place (the rotations need no
// room but the one record of scratch) gives the same order for any
// needs-swap function that orders the records by a key.
void ovra__stable_sort(void *array, int count, int record_size, void *scratch,
                       int (*needs_swap)(ovra_state, const void *, const void *),
                       ovra_state context) {
  record_run run = {static_cast<byte *>(array), (size_t)record_size, static_cast<byte *>(scratch),
                    needs_swap, context};
  run.sort(0, count);
}
