/* lookup.c - resolve a few names at once with ovra and print the answers.
 *
 * Usage: lookup [name[:type]]...  where type is a (default), aaaa, mx, txt,
 * ns, srv, soa or ptr-; the resolver configuration is the system's.  Exit
 * status 0 when every lookup succeeded, 1 when one failed, 2 on an unknown
 * type or when the library itself fails.
 */
#include <ovra.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const struct {
  const char *name;
  ovra_rrtype type;
} types[] = {
    {"a", ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies},
    {"aaaa", ovra_type_aaaa},
    {"mx", ovra_type_mx | ovra_type_bigaddr | ovra_type_bothfamilies},
    {"txt", ovra_type_txt},
    {"ns", ovra_type_ns | ovra_type_bigaddr | ovra_type_bothfamilies},
    {"srv", ovra_type_srv | ovra_type_bigaddr | ovra_type_bothfamilies},
    {"soa", ovra_type_soa},
    {"ptr-", ovra_type_ptr_raw},
};

#define NTYPES (sizeof(types) / sizeof(types[0]))

/* The type a name:type argument asks for; NULL for an unknown one. */
static const ovra_rrtype *type_named(const char *name) {
  size_t t;
  for (t = 0; t < NTYPES; t++)
    if (!strcmp(name, types[t].name)) return &types[t].type;
  return NULL;
}

int main(int argc, char **argv) {
  ovra_state ads;
  int i, r, failed = 0;

  /* Every argument is checked before anything is looked up. */
  for (i = 1; i < argc; i++) {
    const char *colon = strrchr(argv[i], ':');
    if (colon && !type_named(colon + 1)) {
      size_t t;
      fprintf(stderr, "lookup: unknown type `%s' in `%s'; known types:", colon + 1, argv[i]);
      for (t = 0; t < NTYPES; t++) fprintf(stderr, " %s", types[t].name);
      fputc('\n', stderr);
      return 2;
    }
  }

  r = ovra_init(&ads, 0, NULL);
  if (r) {
    fprintf(stderr, "lookup: ovra_init: %s\n", strerror(r));
    return 2;
  }

  for (i = 1; i < argc; i++) {
    char *name = argv[i];
    char *colon = strrchr(name, ':');
    ovra_rrtype type = types[0].type;
    ovra_query qu;
    if (colon) {
      type = *type_named(colon + 1);
      *colon = 0;
    }
    r = ovra_submit(ads, name, type, ovra_qflag_want_owner, argv[i], &qu);
    if (r) {
      fprintf(stderr, "lookup: ovra_submit %s: %s\n", name, strerror(r));
      return 2;
    }
  }

  for (;;) {
    ovra_query qu = NULL;
    ovra_answer *ans;
    void *context;
    int j;
    r = ovra_wait(ads, &qu, &ans, &context);
    if (r == ESRCH) break;
    if (r) {
      fprintf(stderr, "lookup: ovra_wait: %s\n", strerror(r));
      return 2;
    }
    if (ans->status) {
      printf("%s: %s (%s)\n", (const char *)context, ovra_status_message(ans->status),
             ovra_status_abbrev(ans->status));
      failed = 1;
    }
    for (j = 0; j < ans->nrrs; j++) {
      const char *tname;
      char *text;
      if (ovra_rr_info(ans->type, &tname, NULL, NULL, ans->rrs.bytes + j * ans->rrsz, &text)) continue;
      printf("%s %s %s\n", ans->owner ? ans->owner : (const char *)context, tname ? tname : "?", text);
      free(text);
    }
    free(ans);
  }

  ovra_shutdown(ads);
  return failed;
}
