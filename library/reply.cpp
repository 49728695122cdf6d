// reply.cpp - reply processing: matching a reply to its query and deciding its fate.
#include "internal.h"

#define NYW OVRA_ASSERT(!"not yet written")

void ovra__procdgram(ovra_state, const byte *, int, int, int, struct timeval) { NYW; }
