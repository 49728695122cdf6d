// vbuf.cpp - the growable byte buffer every unit builds its bytes in.
#include "internal.h"

#include <limits.h>

void ovra__vbuf_release(vbuf *vb) {
  if (vb->buf) sys::free(vb->buf);
  ovra__vbuf_setup(vb);
}

// Resizes the storage to exactly newsize bytes; the buffer is left as it was
// when that fails.
static int vbuf_resize(vbuf *vb, int newsize) {
  byte *nb = static_cast<byte *>(sys::realloc(vb->buf, (size_t)newsize));
  if (!nb) return 0;
  vb->buf = nb;
  vb->avail = newsize;
  return 1;
}

int ovra__vbuf_grow(vbuf *vb, int size) { return vbuf_resize(vb, size); }

void ovra__vbuf_put_unchecked(vbuf *vb, const void *data, int length) {
  OVRA_ASSERT(length >= 0 && vb->used + length <= vb->avail);
  if (length) memcpy(vb->buf + vb->used, data, (size_t)length);
  vb->used += length;
}

int ovra__vbuf_put(vbuf *vb, const void *data, int length) {
  OVRA_ASSERT(length >= 0);
  // A request whose size cannot be represented fails like an allocation.
  if (length > INT_MAX - vb->used) return 0;
  int need = vb->used + length;
  if (vb->avail < need) {
    int base = need < 20 ? 20 : need;
    bool grown = base <= INT_MAX / 2 && vbuf_resize(vb, base * 2);
    if (!grown && !vbuf_resize(vb, need)) return 0;
  }
  ovra__vbuf_put_unchecked(vb, data, length);
  return 1;
}

int ovra__vbuf_put_str(vbuf *vb, const char *text) {
  size_t n = strlen(text);
  if (n > INT_MAX) return 0;
  return ovra__vbuf_put(vb, text, (int)n);
}

int ovra__vbuf_put_byte(vbuf *vb, byte b) { return ovra__vbuf_put(vb, &b, 1); }
