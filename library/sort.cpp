// sort.cpp - the stable insertion sort that orders answer records and host
// addresses.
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
