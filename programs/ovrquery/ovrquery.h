// ovrquery.h - what the option tables and the query driver of ovrquery share.
#pragma once

#include "hooks.h"
#include "ovra.h"

#include <stdio.h>
#include <stdlib.h>

// OVRA_VERSION_TEXT, the number in the version banner, comes from the build
// (the project's version in CMakeLists.txt).

// ovrquery keeps its own invariants checked in every build.
#define OVRQ_ASSERT(e) ((e) ? (void)0 : ovrq_assert_fail(#e, __FILE__, __LINE__))
[[noreturn]] void ovrq_assert_fail(const char *expr, const char *file, int line);

enum optkind {
  optkind_end,
  optkind_heading,
  optkind_flag,
  optkind_value,
  optkind_action,
  optkind_action1,
  optkind_action2
};

struct optioninfo;
typedef void optionhandler(const optioninfo *oi, const char *arg, const char *arg2);

struct optioninfo {
  int kind;
  const char *desc;
  const char *sopt;
  const char *longname;
  int *storage;
  int value;
  optionhandler *handler;
  const char *argname1;
  const char *argname2;
};

enum { fmt_default = 0, fmt_simple = 1, fmt_inline = 2, fmt_asynch = 3 };
enum { ttl_none = 0, ttl_relative = 1, ttl_absolute = 2 };

// Option variables (options.cpp).
extern int ov_env, ov_pipe, ov_asynch, ov_format, ov_verbose, ov_checkc;
extern const char *ov_config;
extern int ov_type, ov_search, ov_qc_query, ov_qc_anshost, ov_qc_cname, ov_tcp;
extern int ov_show_owner, ov_show_type, ov_show_cname, ov_ttl;
extern int ov_addrfam, ov_ipv6map, ov_cname;
extern char *ov_id;

// The resolver state; none until the first query (or the end of the
// command line) creates it.
extern ovra_state ads;

// Command-line and pipe-mode words (options.cpp).  A command-line word comes
// with the cursor at the words after it; a pipe-mode line with its value,
// which the word grammar may cut in place.
void process_argword(const char *word, char ***cursor, char *value);
[[noreturn]] void fail_usage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Query driver (ovrquery.cpp).
optionhandler opt_ptr, opt_reverse, opt_asynch_id, opt_cancel_id;
void submit_domain(const char *domain);
[[noreturn]] void cleanup_and_exit(int status);
[[noreturn]] void fail_errno(const char *what, int code);
