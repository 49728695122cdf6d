// state_capture.h - what the state tests share: a log callback that collects lines, and texts of a state's configuration.
#pragma once

#include "internal.h"
#include "logpiece.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace state_test {

// Joins the pieces the library hands its log callback into whole lines.
struct LogLines {
  // Raw text as the callback appends it; one line may arrive split over several pieces.
  std::string text;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    // Splits at each newline; text after the last newline is never returned, and the expectation
    // fails if any is left, so a log line without its ending is reported. Empty text gives no
    // lines.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "unfinished line: " << text.substr(start);
    return out;
  }
};

// Log callback for ovra_init_callback; data must point at a LogLines.
inline void collect(ovra_state, void *data, const char *fmt, va_list al) {
  static_cast<LogLines *>(data)->text += log_piece(fmt, al);
}

inline std::string addr_text(const struct sockaddr *sa) {
  char buf[ADDR_TEXT_BUFSZ];
  int len = sizeof buf;
  int r = ovra_addr2text(sa, 0, buf, &len, nullptr);
  // A failing conversion shows up as its error number inside the text instead of stopping the
  // test.
  return r ? "<error " + std::to_string(r) + ">" : std::string(buf);
}

inline std::vector<std::string> servers(ovra_state ads) {
  std::vector<std::string> out;
  for (int i = 0; i < ads->nservers; i++) {
    const server_entry &s = ads->servers[i];
    std::string t = addr_text(&s.addr.sa);
    int port = ntohs(s.addr.sa.sa_family == AF_INET ? s.addr.inet.sin_port : s.addr.inet6.sin6_port);
    // The usual port 53 is left out, so only other ports appear in the text.
    if (port != 53) t += " port " + std::to_string(port);
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6 on Linux; any other stored length is
    // appended.
    if (s.len != (s.addr.sa.sa_family == AF_INET ? 16 : 28)) t += " len " + std::to_string(s.len);
    out.push_back(t);
  }
  return out;
}

inline std::vector<std::string> searchlist(ovra_state ads) {
  std::vector<std::string> out;
  for (int i = 0; i < ads->nsearchlist; i++) out.push_back(ads->searchlist[i]);
  return out;
}

inline std::vector<std::string> sortlist(ovra_state ads) {
  std::vector<std::string> out;
  for (int i = 0; i < ads->nsortlist; i++)
    out.push_back(addr_text(&ads->sortlist[i].base.sa) + "/" + addr_text(&ads->sortlist[i].mask.sa));
  return out;
}

}  // namespace state_test
