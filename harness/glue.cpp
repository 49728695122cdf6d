// glue.cpp - the glue of the playback and record builds: the process entry,
// a tracking allocator that numbers every allocation, can stop the run at a
// chosen one and reports leaks, and the harness exit.
#include "harness.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The header in front of every block handed out; its alignment keeps the
// caller's data at the alignment malloc guarantees.
struct alignas(alignof(max_align_t)) malloc_node {
  malloc_node *next;    // the next younger block
  malloc_node *back;    // the next older block
  size_t size;          // as the caller asked
  unsigned long count;  // allocation number, 1 for the first of the run
};

static list_head<malloc_node> tracked;  // head: oldest, tail: youngest
static unsigned long alloc_count;
// 0 until the environment has been read; all bits set means never.
static unsigned long mallocfailat;

// Fresh and released memory get distinct patterns, so a read of either
// shows in a failing run instead of passing by luck.
constexpr byte FILL_NEW = 0xc7;
constexpr byte FILL_FREED = 0x38;

static void read_mallocfailat() {
  const char *value = getenv("OVRA_REGRESS_MALLOCFAILAT");
  if (!value) {
    mallocfailat = ~0ul;
    return;
  }
  // Plain decimal only: a sign or blank would make strtoul read something
  // other than what the user meant to stop at.
  errno = 0;
  char *end;
  unsigned long n = strtoul(value, &end, 10);
  if (!(*value >= '0' && *value <= '9') || *end || errno || !n) {
    errno = EINVAL;
    Tfailure("OVRA_REGRESS_MALLOCFAILAT bad value");
  }
  mallocfailat = n;
}

static malloc_node *node_of(void *block) { return static_cast<malloc_node *>(block) - 1; }

static void release(malloc_node *node) {
  (node->back ? node->back->next : tracked.head) = node->next;
  (node->next ? node->next->back : tracked.tail) = node->back;
  memset(node + 1, FILL_FREED, node->size);
  // Keeps the compiler from dropping the fill as a store to dead memory:
  // the point of it is what a stale pointer reads afterwards.
  asm volatile("" : : "r"(node) : "memory");
  free(node);
}

extern "C" {

void *Hmalloc(size_t sz) {
  OVRA_ASSERT(sz);
  if (sz > SIZE_MAX - sizeof(malloc_node)) {
    errno = ENOMEM;
    Tout_of_memory();
  }
  malloc_node *newnode = static_cast<malloc_node *>(malloc(sizeof(malloc_node) + sz));
  if (!newnode) Tout_of_memory();
  newnode->next = nullptr;
  newnode->back = tracked.tail;
  (tracked.tail ? tracked.tail->next : tracked.head) = newnode;
  tracked.tail = newnode;
  newnode->size = sz;
  newnode->count = ++alloc_count;
  if (!mallocfailat) read_mallocfailat();
  OVRA_ASSERT(newnode->count != mallocfailat);
  memset(newnode + 1, FILL_NEW, sz);
  return newnode + 1;
}

// Always moves the data, so that a caller still holding the old address
// reads the release pattern rather than valid-looking bytes.
void *Hrealloc(void *block, size_t size) {
  if (!block) return Hmalloc(size);
  void *fresh = Hmalloc(size);
  malloc_node *old = node_of(block);
  memcpy(fresh, block, old->size < size ? old->size : size);
  release(old);
  return fresh;
}

void Hfree(void *block) {
  if (block) release(node_of(block));
}

FILE *Hfopen(const char *path, const char *mode) { return fopen(path, mode); }

void Tharness_exit(int status) {
  Tshutdown_all();
  exit(status);
}

}  // extern "C"

void Tleak_report() {
  if (!tracked.head) return;
  fputs("ovra test harness: memory leaked:", stderr);
  for (const malloc_node *n = tracked.head; n; n = n->next) fprintf(stderr, " %lu", n->count);
  fputc('\n', stderr);
  if (ferror(stderr)) exit(-1);
}

int Tinput_fd() { return Tenv_fd("OVRA_TEST_IN_FD"); }

int main(int argc, char **argv) { return Hmain(argc, argv); }
