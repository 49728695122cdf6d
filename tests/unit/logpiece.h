// logpiece.h - the text of one piece a log callback is handed, for tests
// that capture a resolver's diagnostics.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string log_piece(const char *fmt, va_list al) {
  va_list again;
  va_copy(again, al);
  int n = vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return {};
  std::string piece((size_t)n, '\0');
  vsnprintf(piece.data(), (size_t)n + 1, fmt, al);
  return piece;
}
