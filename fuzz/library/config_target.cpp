// config_target.cpp - fuzz target: configuration text, files and the
// environment variables, read at init.
//
// The input picks one road: a text init (with or without a log callback)
// or the file init, for which it gives the contents of the two
// configuration files, of two more files that RES_CONF and "include" lines
// may name, and the values of the environment variables.  Whatever the
// text, an init either fails with an errno value and leaves nothing behind,
// or gives a state on which a query can be made (it exercises the search
// list and ndots) and which shuts down leaving no descriptor open and no
// block allocated.
#include "fakenet.h"
#include "fuzz_input.h"
#include "hooks.h"
#include "ovra.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

#define CHECK(cond)                                                                   \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      fprintf(stderr, "config_target: check failed at line %d: %s\n", __LINE__, #cond); \
      abort();                                                                        \
    }                                                                                 \
  } while (0)

const char *const kVariables[] = {"RES_OPTIONS",   "OVRA_RES_OPTIONS",   "RES_CONF",
                                  "OVRA_RES_CONF", "RES_CONF_TEXT",      "OVRA_RES_CONF_TEXT",
                                  "LOCALDOMAIN",   "OVRA_LOCALDOMAIN"};

// Files that variables and "include" lines may name.
const char *const kFiles[] = {"/etc/resolv.conf", "/etc/resolv-ovra.conf", "/etc/a.conf",
                              "/etc/b.conf"};

class Silent : public fakenet::Peer {
 public:
  int udp_sent(fakenet::Socket &, const sockaddr *, const uint8_t *, size_t n) override {
    return int(n);
  }
  int tcp_connect(fakenet::Socket &, const sockaddr *) override { return ECONNREFUSED; }
  void tcp_written(fakenet::Socket &) override {}
};

void sink_log(ovra_state, void *, const char *fmt, va_list al) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, al);
}

FILE *devnull() {
  static FILE *f = fopen("/dev/null", "w");
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  Silent peer;
  fakenet::reset(&peer, {1700000000, 0});
  for (const char *v : kVariables) unsetenv(v);

  // Now and then a bit outside the accepted ones.  (Each read is a
  // statement of its own: the order of reads must not be the compiler's.)
  const unsigned raw_flags = in.u16();
  const ovra_initflags flags = ovra_initflags(raw_flags & (in.below(8) ? 0x4fff : 0xffff));
  ovra_state ads = nullptr;
  int r;
  switch (in.below(3)) {
    case 0: {
      FILE *diag = in.flag() ? devnull() : nullptr;
      std::string text = in.text(4096);
      r = ovra_init_text(&ads, flags, diag, text.c_str());
      break;
    }
    case 1: {
      std::string text = in.text(4096);
      r = ovra_init_callback(&ads, flags, text.c_str(), sink_log, nullptr);
      break;
    }
    default: {
      for (const char *f : kFiles)
        if (in.flag()) fakenet::set_file(f, in.text(2048));
      for (const char *v : kVariables) {
        if (!in.flag()) continue;
        std::string value = in.below(4) ? in.text(256) : kFiles[in.below(4)];
        setenv(v, value.c_str(), 1);
      }
      r = ovra_init(&ads, flags, devnull());
    }
  }
  if (r) {
    CHECK(r > 0);
  } else {
    CHECK(ads);
    ovra_query qu;
    int e = ovra_submit(ads, in.flag() ? "host" : "a.b.c", ovra_type_addr | ovra_type_bigaddr |
                                                               ovra_type_bothfamilies,
                        ovra_qflag_search | ovra_qflag_want_owner, nullptr, &qu);
    CHECK(e == 0);
    ovra_cancel(qu);
    ovra_shutdown(ads);
  }
  for (const char *v : kVariables) unsetenv(v);
  CHECK(fakenet::open_fds().empty());
  CHECK(fakenet::live_blocks() == 0);
  return 0;
}
