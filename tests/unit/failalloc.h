// failalloc.h - makes a chosen allocation fail, for tests of out-of-memory roads.
//
// Include it in exactly one source file of a test binary that is linked with
// -Wl,--wrap=malloc -Wl,--wrap=realloc (see tests/road_alloc.cmake): every
// call of malloc and realloc from statically linked code, the library's
// included, then passes through the wrappers below.  The test's own C++
// allocations (operator new, in the shared C++ runtime) are not counted.
//
//   failalloc::fail_at(3);   // the fourth allocation from now fails
//   ... library calls ...
//   failalloc::off();
//   if (!failalloc::fired()) ...  // the road made fewer than four
#pragma once

#include <cerrno>
#include <cstddef>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_realloc(void *block, size_t size);

namespace failalloc {

inline long g_countdown = -1;  // allocations to let through before the failing one
inline bool g_fired = false;
inline long g_count = 0;       // allocations seen since the last fail_at or count_from_here
inline const void *g_watched = nullptr;  // a block whose reallocations are recorded
inline size_t g_watched_size = 0;        // size asked for in its last reallocation
inline int g_watched_reallocs = 0;

// The allocation n calls from now fails (0: the next one); every other succeeds.
inline void fail_at(long n) {
  g_countdown = n;
  g_fired = false;
  g_count = 0;
}
inline void off() { g_countdown = -1; }
inline bool fired() { return g_fired; }
inline void count_from_here() { g_count = 0; }
inline long count() { return g_count; }

// Records every reallocation of the given block (size and number).
inline void watch_realloc(const void *block) {
  g_watched = block;
  g_watched_size = 0;
  g_watched_reallocs = 0;
}
// Stops recording, keeping what was recorded.
inline void unwatch() { g_watched = nullptr; }

inline bool next_fails() {
  g_count++;
  if (g_countdown < 0) return false;
  if (g_countdown-- > 0) return false;
  g_fired = true;
  return true;
}

}  // namespace failalloc

extern "C" void *__wrap_malloc(size_t size) {
  if (failalloc::next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" void *__wrap_realloc(void *block, size_t size) {
  if (block && block == failalloc::g_watched) {
    failalloc::g_watched_size = size;
    failalloc::g_watched_reallocs++;
  }
  if (failalloc::next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_realloc(block, size);
}
