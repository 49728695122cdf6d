// transmit.cpp - query datagrams and their sending by UDP.
#include "internal.h"

#define NYW OVRA_ASSERT(!"not yet written")

ovra_status ovra__mkquery_text(ovra_state, vbuf *, int *, const char *, int, const typeinfo *, ovra_rrtype, ovra_queryflags) { NYW; return ovra_st_ok; }
ovra_status ovra__mkquery_frdgram(ovra_state, vbuf *, int *, const byte *, int, int, ovra_rrtype, ovra_queryflags) { NYW; return ovra_st_ok; }
udpsocket_entry *ovra__udp_socket_for(ovra_state, int) { NYW; return nullptr; }
void ovra__query_send(ovra_query, struct timeval) { NYW; }
