// outqueue.cpp - ovrsieve's output queue and the scanner that fills it:
// plain bytes are appended to text nodes, each dotted-quad address found
// becomes a node of its own that waits for its lookup.
#include "ovrsieve.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

outqueue queue;

namespace {

// Buffer sizes of text nodes: a run of them grows 128, 512, 2048, 4096, ...
constexpr int TEXT_FIRST = 128;
constexpr int TEXT_GROW_LIMIT = 1023;  // beyond this the next size is TEXT_MAX
constexpr int TEXT_MAX = 4096;
// "[", four octets of up to three digits, three dots, "]".
constexpr int CANDIDATE_MAX = 17;

int last_text_capacity;  // of the most recently made text node; 0 before any

ovra_rrtype lookup_type;
struct sockaddr_in lookup_addr;  // AF_INET, port 0; the address set per lookup
addrentry *spare;                // offered to the cache, kept until taken

// The scanner: octet index -1 when no candidate is being collected, else
// 0 to 3 for the octet being collected.
struct {
  int index;
  int digits;  // of the current octet
  int octets[4];
  char text[CANDIDATE_MAX];
  int textlen;
} scan;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void *checked_malloc(size_t size) {
  void *p = Hmalloc(size);
  if (!p) sysfail("malloc");
  return p;
}

// Ready for an address, as after a separator (no brackets only).
void scan_ready() {
  scan.index = 0;
  scan.octets[0] = 0;
  scan.digits = 0;
  scan.textlen = 0;
}

void scan_none() {
  scan.index = -1;
  scan.textlen = 0;
}

void append_candidate(unsigned char c) {
  SIEVE_ASSERT(scan.textlen < CANDIDATE_MAX);
  scan.text[scan.textlen++] = (char)c;
}

outqueuenode *new_node() {
  outqueuenode *node = static_cast<outqueuenode *>(checked_malloc(sizeof(outqueuenode)));
  node->next = node->prev = nullptr;
  node->buffer = node->text = nullptr;
  node->textlen = 0;
  node->capacity = 0;
  node->deadline = {0, 0};
  node->pending = nullptr;
  return node;
}

void link_newest(outqueuenode *node) {
  node->prev = queue.tail;
  (queue.tail ? queue.tail->next : queue.head) = node;
  queue.tail = node;
  queue.count++;
}

int next_text_capacity() {
  const outqueuenode *newest = queue.tail;
  if (!newest || (!newest->capacity && newest->pending)) return TEXT_FIRST;
  if (!last_text_capacity) return TEXT_FIRST;
  return last_text_capacity <= TEXT_GROW_LIMIT ? last_text_capacity * 4 : TEXT_MAX;
}

void queue_char(unsigned char c) {
  outqueuenode *newest = queue.tail;
  if (newest && newest->capacity && newest->text + newest->textlen < newest->buffer + newest->capacity) {
    newest->text[newest->textlen++] = (char)c;
    return;
  }
  int capacity = next_text_capacity();
  outqueuenode *node = new_node();
  node->buffer = node->text = static_cast<char *>(checked_malloc((size_t)capacity));
  node->capacity = capacity;
  last_text_capacity = capacity;
  node->text[node->textlen++] = (char)c;
  link_newest(node);
}

void queue_candidate_text() {
  for (int i = 0; i < scan.textlen; i++) queue_char((unsigned char)scan.text[i]);
}

void queue_address() {
  if (!spare) {
    spare = static_cast<addrentry *>(checked_malloc(sizeof(addrentry)));
    spare->query = nullptr;
    spare->answer = nullptr;
  }
  unsigned char bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = (unsigned char)scan.octets[i];
  memcpy(&spare->address, bytes, sizeof bytes);
  addrentry *entry = addrcache_insert(spare);
  if (entry == spare) {
    spare = nullptr;
    lookup_addr.sin_addr = entry->address;
    int r = ovra_submit_reverse(ads, reinterpret_cast<const struct sockaddr *>(&lookup_addr), lookup_type, 0,
                                entry, &entry->query);
    if (r) libfail("submit", r);
    lookups_submitted = true;
  }
  outqueuenode *node = new_node();
  node->buffer = node->text = static_cast<char *>(checked_malloc((size_t)scan.textlen));
  memcpy(node->buffer, scan.text, (size_t)scan.textlen);
  node->textlen = scan.textlen;
  node->deadline = current_deadline;
  node->pending = entry;
  link_newest(node);
  scan_none();
}

}  // namespace

void scanner_start(ovra_rrtype type) {
  lookup_type = type;
  lookup_addr.sin_family = AF_INET;
  if (opt_brackets)
    scan_none();
  else
    scan_ready();
}

// The rules are tried in this order; the first that fits applies.
void scan_byte(unsigned char c) {
  bool collecting = scan.index >= 0;
  bool alnum = isalnum(c);
  // 1. "[" starts a candidate in brackets mode.
  if (opt_brackets && !collecting && c == '[') {
    scan.index = 0;
    scan.octets[0] = 0;
    scan.digits = 0;
    scan.textlen = 0;
    append_candidate(c);
    return;
  }
  // 2. Outside a candidate any separator readies the scanner.
  if (!opt_brackets && !collecting && !alnum) {
    queue_char(c);
    scan_ready();
    return;
  }
  // 3. A digit of an octet, leading zeros accepted, value at most 255.
  if (collecting && is_digit(c) && scan.digits <= 2 && scan.octets[scan.index] * 10 + (c - '0') <= 255) {
    scan.octets[scan.index] = scan.octets[scan.index] * 10 + (c - '0');
    append_candidate(c);
    scan.digits++;
    return;
  }
  // 4. The dot after one of the first three octets.
  if (c == '.' && scan.index >= 0 && scan.index <= 2 && scan.digits >= 1) {
    scan.index++;
    scan.octets[scan.index] = 0;
    append_candidate(c);
    scan.digits = 0;
    return;
  }
  // 5. "]" closes a complete address in brackets mode.
  if (opt_brackets && c == ']' && scan.index == 3 && scan.digits >= 1) {
    append_candidate(c);
    queue_address();
    return;
  }
  // 6. A separator ends a complete address.
  if (!opt_brackets && scan.index == 3 && scan.digits >= 1 && !alnum) {
    queue_address();
    queue_char(c);
    scan_ready();
    return;
  }
  // 7. Anything else: the candidate was none.
  queue_candidate_text();
  queue_char(c);
  if (!opt_brackets && !alnum)
    scan_ready();
  else
    scan_none();
}

void scan_end() {
  if (scan.index >= 0) queue_candidate_text();
  scan_none();
}

bool writestdout(outqueuenode *entry, bool *output_blocked) {
  while (entry->textlen > 0) {
    int r = Hwrite(1, entry->text, (size_t)entry->textlen);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        *output_blocked = true;
        return false;
      }
      sysfail("write stdout");
    }
    SIEVE_ASSERT(r <= entry->textlen);
    entry->text += r;
    entry->textlen -= r;
  }
  SIEVE_ASSERT(entry == queue.head);
  queue.head = entry->next;
  (entry->next ? entry->next->prev : queue.tail) = nullptr;
  queue.count--;
  Hfree(entry->buffer);
  Hfree(entry);
  return true;
}

void take_answer(outqueuenode *node) {
  const ovra_answer *answer = node->pending->answer;
  SIEVE_ASSERT(answer);
  node->pending = nullptr;
  if (answer->nrrs <= 0) return;  // the lookup failed: the address stays
  char *name = answer->rrs.str[0];
  size_t namelen = strlen(name);
  if (opt_address) {
    size_t size = namelen + (size_t)node->textlen + 1 + (opt_brackets ? 0 : 2);
    char *buffer = static_cast<char *>(checked_malloc(size));
    int n = snprintf(buffer, size, opt_brackets ? "%s%.*s" : "%s[%.*s]", name, node->textlen, node->text);
    SIEVE_ASSERT(n >= 0 && (size_t)n < size);
    Hfree(node->buffer);
    node->buffer = node->text = buffer;
    node->textlen = n;
  } else {
    Hfree(node->buffer);
    node->buffer = nullptr;
    node->text = name;
    node->textlen = (int)namelen;
  }
}
