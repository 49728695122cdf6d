// fuzz_input.h - reads a fuzz input as a stream of choices.
//
// Every read is defined on every input: past the end, numbers read as 0
// and byte strings as empty, so a short input is simply one that makes the
// first choice everywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  size_t left() const { return size_t(end_ - p_); }

  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  unsigned u16() { return unsigned(byte()) << 8 | byte(); }
  uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }

  // A number in [0, n).
  unsigned below(unsigned n) {
    if (n <= 1) return 0;
    uint32_t v = n <= 256 ? byte() : n <= 65536 ? u16() : u32();
    return v % n;
  }
  bool flag() { return byte() & 1; }

  // Up to max bytes, the count first (one byte, or two when max > 255).
  std::vector<uint8_t> bytes(size_t max) {
    size_t n = max > 255 ? u16() : byte();
    if (n > max) n = max;
    if (n > left()) n = left();
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    return v;
  }
  std::string text(size_t max) {
    std::vector<uint8_t> b = bytes(max);
    return std::string(b.begin(), b.end());
  }
  // Everything that is left.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> v(p_, end_);
    p_ = end_;
    return v;
  }

 private:
  const uint8_t *p_, *end_;
};
