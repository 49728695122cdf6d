/* pollloop.c - resolve the addresses of the names on the command line from
 * a poll loop of the program's own, and print each answer as it arrives.
 *
 * Usage: pollloop name...   (the resolver configuration is the system's)
 *
 * The library works only inside the calls below: ovra_beforepoll says which
 * descriptors to watch and for how long, ovra_afterpoll processes what poll
 * reported, and ovra_check hands over what has finished.  A program with
 * descriptors of its own puts them first in the array and hands the library
 * the rest of it (fds + nown, with room - nown).
 */
#include <ovra.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROOM 3 /* the library watches at most three descriptors */

static void print_answer(const char *name, const ovra_answer *ans) {
  int i;
  if (ans->status) {
    printf("%s: %s (%s)\n", name, ovra_status_message(ans->status),
           ovra_status_abbrev(ans->status));
    return;
  }
  for (i = 0; i < ans->nrrs; i++) {
    /* Records lie rrsz apart: without ovra_type_bigaddr an address record
     * is smaller than sizeof(ovra_rr_addr). */
    const ovra_rr_addr *rr = (const ovra_rr_addr *)(ans->rrs.bytes + i * ans->rrsz);
    char text[64];
    int len = sizeof text;
    if (ovra_addr2text(&rr->addr.sa, 0, text, &len, NULL)) continue;
    printf("%s %s\n", name, text);
  }
}

int main(int argc, char **argv) {
  ovra_state ads;
  int i, r, failed = 0;

  /* All processing happens in the loop, none inside submit or check. */
  r = ovra_init(&ads, ovra_iflag_no_autoprocess, NULL);
  if (r) {
    fprintf(stderr, "pollloop: ovra_init: %s\n", strerror(r));
    return 2;
  }
  for (i = 1; i < argc; i++) {
    ovra_query qu;
    r = ovra_submit(ads, argv[i], ovra_type_addr | ovra_type_bigaddr | ovra_type_bothfamilies,
                    0, argv[i], &qu);
    if (r) {
      fprintf(stderr, "pollloop: ovra_submit %s: %s\n", argv[i], strerror(r));
      return 2;
    }
  }

  for (;;) {
    struct pollfd fds[ROOM];
    int nfds = ROOM, timeout = -1; /* this program has no deadline of its own */
    ovra_query qu = NULL;
    ovra_answer *ans;
    void *context;

    r = ovra_check(ads, &qu, &ans, &context);
    if (r == 0) {
      if (ans->status) failed = 1;
      print_answer(context, ans);
      free(ans);
      continue;
    }
    if (r == ESRCH) break; /* nothing outstanding */

    /* EAGAIN: wait for a library descriptor or the library's next deadline. */
    r = ovra_beforepoll(ads, fds, &nfds, &timeout, NULL);
    if (r) {
      fprintf(stderr, "pollloop: ovra_beforepoll: %s\n", strerror(r));
      return 2;
    }
    if (poll(fds, (nfds_t)nfds, timeout) < 0) {
      if (errno == EINTR) continue;
      perror("pollloop: poll");
      ovra_systemfailure(ads); /* fails the waiting queries: collect them */
      continue;
    }
    ovra_afterpoll(ads, fds, nfds, NULL);
  }

  ovra_shutdown(ads);
  return failed;
}
