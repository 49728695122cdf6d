// names.cpp - domain names inside messages and the record finder.
#include "internal.h"

#define NYW OVRA_ASSERT(!"not yet written")

void ovra__label_iter_start(label_iter *, ovra_state, int, ovra_query, const byte *, int, int, int, int *) { NYW; }
ovra_status ovra__label_iter_next(label_iter *, int *, int *) { NYW; return ovra_st_ok; }
ovra_status ovra__domain_parse(ovra_state, int, ovra_query, vbuf *, int, const byte *, int, int *, int) { NYW; return ovra_st_ok; }
ovra_status ovra__domain_parse_labels(label_iter *, ovra_state, ovra_query, vbuf *, int, const byte *) { NYW; return ovra_st_ok; }
int ovra__label_match(const byte *, int, const byte *, int) { NYW; return 0; }
ovra_status ovra__findrr_anychk(ovra_query, int, const byte *, int, int *, int *, int *, unsigned long *, int *, int *, const byte *, int, int, int *) { NYW; return ovra_st_ok; }
ovra_status ovra__findrr_owner(ovra_query, int, const byte *, int, int *, int *, int *, unsigned long *, int *, int *, int *) { NYW; return ovra_st_ok; }
