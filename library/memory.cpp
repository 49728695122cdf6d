// memory.cpp - per-query memory, completion and the single answer block.
#include "internal.h"

#define NYW OVRA_ASSERT(!"not yet written")

void *ovra__interim_alloc(ovra_query, size_t) { NYW; return nullptr; }
void *ovra__preserved_alloc(ovra_query, size_t) { NYW; return nullptr; }
void *ovra__private_alloc(ovra_query, size_t) { NYW; return nullptr; }
void ovra__free_interim(ovra_query, void *) { NYW; }
void ovra__transfer_interim(ovra_query, ovra_query, void *) { NYW; }
void *ovra__alloc_final(ovra_query, size_t) { NYW; return nullptr; }
void ovra__final_copy_str(ovra_query, char **) { NYW; }
void ovra__final_copy_block(ovra_query, void **, size_t) { NYW; }
void ovra__reset_preserved(ovra_query) { NYW; }
void ovra__children_cancel(ovra_query) { NYW; }
void ovra__query_discard(ovra_query) { NYW; }
void ovra__intdone_run(ovra_state) { NYW; }
void ovra__update_expires(ovra_query, unsigned long, struct timeval) { NYW; }
void ovra__query_complete(ovra_query) { NYW; }
