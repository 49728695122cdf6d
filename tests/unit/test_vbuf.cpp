// test_vbuf.cpp - the growable buffer: growth rule, reserve, empty appends, release.
#include "internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// The library's storage goes through the platform realloc.  This program puts
// its own realloc in front of glibc's so that a test can watch every resize
// and make chosen sizes fail.  AddressSanitizer brings its own allocator, so
// under it the failure cases are skipped.
#if defined(__SANITIZE_ADDRESS__)
#define VBUF_TEST_INJECTION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature rather than __SANITIZE_ADDRESS__, so both
// spellings turn injection off.
#define VBUF_TEST_INJECTION 0
#endif
#endif
#ifndef VBUF_TEST_INJECTION
// Reached only when neither test found a sanitizer, so the replacement realloc below is compiled
// in.
#define VBUF_TEST_INJECTION 1
#endif

namespace {

// Shared by the replacement realloc and the fixture: SetUp clears both lists and switches logging
// on, TearDown switches it off, and tests set fail_sizes just before the call they want refused.
struct realloc_watch {
  bool active = false;
  std::vector<size_t> sizes;       // sizes asked for while active
  std::vector<size_t> fail_sizes;  // sizes that get no memory
} watch;

}  // namespace

#if VBUF_TEST_INJECTION
extern "C" void *__libc_realloc(void *, size_t);
// Replaces the symbol for the whole program. While active, it logs every requested size and
// refuses any listed one with ENOMEM, handing back nullptr without touching p, as a real failed
// realloc would; everything else goes to glibc.
extern "C" void *realloc(void *p, size_t n) noexcept {
  if (watch.active) {
    watch.active = false;  // the vector may allocate; keep it out of the log
    watch.sizes.push_back(n);
    bool fail = std::find(watch.fail_sizes.begin(), watch.fail_sizes.end(), n) !=
                watch.fail_sizes.end();
    watch.active = true;
    if (fail) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __libc_realloc(p, n);
}
#endif

namespace {

// Each test starts from a freshly set-up vbuf and empty logs; TearDown stops logging before the
// release so nothing after the test body is recorded.
class VbufTest : public ::testing::Test {
 protected:
  vbuf vb;
  void SetUp() override {
    ovra__vbuf_setup(&vb);
    watch.sizes.clear();
    watch.fail_sizes.clear();
    watch.active = VBUF_TEST_INJECTION;
  }
  void TearDown() override {
    watch.active = false;
    ovra__vbuf_release(&vb);
  }
  // ASSERT_TRUE inside a helper only leaves the helper, so a failed fill still lets the calling
  // test run on.
  void fill(int n) {
    std::string bytes(n, 'x');
    ASSERT_TRUE(ovra__vbuf_put(&vb, bytes.data(), n));
  }
  // Copies exactly used bytes, so embedded or missing NULs do not matter.
  std::string contents() const { return std::string(reinterpret_cast<char *>(vb.buf), vb.used); }
};

#define NEED_INJECTION() \
  if (!VBUF_TEST_INJECTION) GTEST_SKIP() << "realloc cannot be watched under the sanitizer"

// Read from the cases: new avail is twice the larger of the needed total and 20. For {10,20} then
// 100: 10 gives avail 40, 20 more fits (30 of 40), and 100 needs 130, doubled to 260.
TEST_F(VbufTest, GrowthRuleDoublesTheNeedWithAFloorOfTwenty) {
  struct Case {
    std::vector<int> earlier;  // puts made first, grown by the rule itself
    int put;
    int avail_after;
    const char *why;
  };
  const Case cases[] = {
      {{}, 1, 40, "a small first put takes twice the floor of 20"},
      {{}, 20, 40, "exactly the floor"},
      {{}, 21, 42, "above the floor: twice the need"},
      {{10, 20}, 100, 260, "30 of 40 used plus 100 doubles to 260"},
      {{10, 20}, 10, 40, "an append that fills the space does not resize"},
      {{10, 20}, 11, 82, "one byte more than the space doubles the need"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Empties the buffer so each case starts from nothing, whatever the previous case left.
    ovra__vbuf_release(&vb);
    int before = 0;
    for (int n : c.earlier) {
      fill(n);
      before += n;
    }
    std::string data(c.put, 'y');
    ASSERT_EQ(ovra__vbuf_put(&vb, data.data(), c.put), 1);
    EXPECT_EQ(vb.avail, c.avail_after);
    EXPECT_EQ(vb.used, before + c.put);
    EXPECT_EQ(contents(), std::string(before, 'x') + data);
  }
}

// 5 then 35 makes exactly 40, the space the first put took, so no resize may be asked for.
TEST_F(VbufTest, AnAppendThatFitsKeepsTheStorage) {
  fill(5);
  byte *before = vb.buf;
  watch.sizes.clear();
  fill(35);
  EXPECT_EQ(vb.buf, before);
  EXPECT_EQ(vb.avail, 40);
  EXPECT_TRUE(watch.sizes.empty());
}

// An empty append must neither allocate nor turn a null buf into a zero-sized block. The watch
// check is only meaningful when injection is on.
TEST_F(VbufTest, ZeroLengthPutChangesNothing) {
  ASSERT_EQ(ovra__vbuf_put(&vb, "", 0), 1);
  EXPECT_EQ(vb.used, 0);
  EXPECT_EQ(vb.avail, 0);
  EXPECT_EQ(vb.buf, nullptr);
  ASSERT_EQ(ovra__vbuf_put_str(&vb, ""), 1);
  EXPECT_EQ(vb.buf, nullptr);
  EXPECT_TRUE(watch.sizes.empty()) << "no allocation, not even of zero bytes";

  fill(3);
  byte *storage = vb.buf;
  // A null pointer with length 0 is accepted and copies nothing.
  ASSERT_EQ(ovra__vbuf_put(&vb, nullptr, 0), 1);
  EXPECT_EQ(vb.used, 3);
  EXPECT_EQ(vb.avail, 40);
  EXPECT_EQ(vb.buf, storage);
}

// Reserve is measured against avail, not used plus size: with 2 used, reserve(33) keeps 33, and
// reserve(50) gives exactly 50 with no doubling.
TEST_F(VbufTest, ReserveNeverShrinksAndNeverOverAllocates) {
  ASSERT_EQ(ovra__vbuf_reserve(&vb, 0), 1);
  EXPECT_EQ(vb.buf, nullptr) << "size 0 on an empty buffer allocates nothing";
  EXPECT_EQ(vb.avail, 0);

  ASSERT_EQ(ovra__vbuf_reserve(&vb, 33), 1);
  EXPECT_EQ(vb.avail, 33) << "exactly the size asked for";
  EXPECT_EQ(vb.used, 0);

  fill(2);  // fits in the reserved 33
  EXPECT_EQ(vb.avail, 33);
  byte *storage = vb.buf;
  for (int size : {0, 2, 33}) {
    ASSERT_EQ(ovra__vbuf_reserve(&vb, size), 1);
    EXPECT_EQ(vb.avail, 33) << size;
    EXPECT_EQ(vb.used, 2) << size;
    EXPECT_EQ(vb.buf, storage) << size;
  }
  ASSERT_EQ(ovra__vbuf_reserve(&vb, 50), 1);
  EXPECT_EQ(vb.avail, 50);
  EXPECT_EQ(vb.used, 2) << "reserve leaves used alone";
  EXPECT_EQ(contents(), "xx");
}

// put_unchecked does no growth, so it depends on the earlier reserve(10); 4 plus 6 fills the space
// exactly.
TEST_F(VbufTest, ReserveThenUncheckedPutsFillExactly) {
  const char datagram[] = "0123456789";
  ASSERT_EQ(ovra__vbuf_reserve(&vb, 10), 1);
  ovra__vbuf_put_unchecked(&vb, datagram, 4);
  ovra__vbuf_put_unchecked(&vb, datagram + 4, 6);
  ovra__vbuf_put_unchecked(&vb, datagram, 0);
  EXPECT_EQ(vb.used, 10);
  EXPECT_EQ(vb.avail, 10);
  EXPECT_EQ(contents(), "0123456789");
}

// The NUL is added only by the explicit put_byte, which is what lets EXPECT_STREQ read buf as a C
// string.
TEST_F(VbufTest, StringsGoInWithoutTheirNulUntilOneIsPut) {
  ASSERT_EQ(ovra__vbuf_put_str(&vb, "abc"), 1);
  EXPECT_EQ(vb.used, 3);
  ASSERT_EQ(ovra__vbuf_put_str(&vb, "de"), 1);
  ASSERT_EQ(ovra__vbuf_put_byte(&vb, 0), 1);
  EXPECT_EQ(vb.used, 6) << "the ending NUL counts in used";
  EXPECT_STREQ(reinterpret_cast<char *>(vb.buf), "abcde");
}

TEST_F(VbufTest, ReleaseFreesAndSetsUpAgain) {
  ovra__vbuf_release(&vb);  // only set up: nothing to free
  EXPECT_EQ(vb.used, 0);
  EXPECT_EQ(vb.avail, 0);
  EXPECT_EQ(vb.buf, nullptr);

  fill(50);
  ovra__vbuf_release(&vb);
  EXPECT_EQ(vb.used, 0);
  EXPECT_EQ(vb.avail, 0);
  EXPECT_EQ(vb.buf, nullptr);

  fill(1);  // usable again after release
  EXPECT_EQ(vb.avail, 40);
}

TEST_F(VbufTest, GuardReleasesAtScopeEnd) {
  vbuf_guard g;
  EXPECT_EQ(g.vb.buf, nullptr);
  ASSERT_EQ(ovra__vbuf_put_str(&g.vb, "held"), 1);
  EXPECT_EQ(g.vb.avail, 40);
}

// 30 used plus 100 doubles to 260; that is refused, so the exact need, 130, is tried next and
// succeeds.
TEST_F(VbufTest, DoubledSizeRefusedFallsBackToTheExactNeed) {
  NEED_INJECTION();
  fill(10);
  fill(20);
  watch.sizes.clear();
  watch.fail_sizes = {260};
  std::string data(100, 'z');
  ASSERT_EQ(ovra__vbuf_put(&vb, data.data(), 100), 1);
  EXPECT_EQ(watch.sizes, (std::vector<size_t>{260, 130}));
  EXPECT_EQ(vb.avail, 130);
  EXPECT_EQ(vb.used, 130) << "avail equals the new used";
  EXPECT_EQ(contents(), std::string(30, 'x') + data);
}

// With both the doubled and the exact size refused, put returns 0 and buf, used and avail keep
// their earlier values.
TEST_F(VbufTest, FailedGrowthLeavesTheBufferAsItWas) {
  NEED_INJECTION();
  fill(10);
  fill(20);
  vbuf before = vb;
  watch.sizes.clear();
  watch.fail_sizes = {260, 130};
  std::string data(100, 'z');
  EXPECT_EQ(ovra__vbuf_put(&vb, data.data(), 100), 0);
  EXPECT_EQ(watch.sizes, (std::vector<size_t>{260, 130}));
  EXPECT_EQ(vb.used, before.used);
  EXPECT_EQ(vb.avail, before.avail);
  EXPECT_EQ(vb.buf, before.buf);
  EXPECT_EQ(contents(), std::string(30, 'x'));

  // The same for a first put into an empty buffer, and for reserve.
  ovra__vbuf_release(&vb);
  // "hello" needs 5: the floor doubled gives 40, then the exact 5; refusing both makes the put
  // fail.
  watch.fail_sizes = {40, 5};
  EXPECT_EQ(ovra__vbuf_put_str(&vb, "hello"), 0);
  EXPECT_EQ(vb.buf, nullptr);
  EXPECT_EQ(vb.avail, 0);
  EXPECT_EQ(vb.used, 0);
  // Reserve asks for exactly 64 with no second attempt.
  watch.fail_sizes = {64};
  EXPECT_EQ(ovra__vbuf_reserve(&vb, 64), 0);
  EXPECT_EQ(vb.buf, nullptr);
  EXPECT_EQ(vb.avail, 0);

  // Once memory is there again the same buffer grows normally.
  watch.fail_sizes.clear();
  EXPECT_EQ(ovra__vbuf_put_str(&vb, "hello"), 1);
  EXPECT_EQ(vb.avail, 40);
}

}  // namespace
