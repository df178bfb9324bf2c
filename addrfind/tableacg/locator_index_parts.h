// locator_index_parts.h: the parts of a locator index ("RD.LocatorIndex"): each a reference index in a sub-storage
// named like the part, inside the locator storage named by "SafeLocatorName". Loading opens the storage for reading
// and each part once; building opens it for writing (the caller closes it, and deletes it after a failure) and
// fills each part from the reference tables through the calculated-column engine (over the standardizing engine
// when "StoreStandardizedRefData" is TRUE).
//
// A part's signature is three lines: the "RD.WorkspaceString" values, every trie level followed by '|', and the
// part's join clause (the address and intersection queries' invariant where parts, and RD.<part>.Restrict).
//
// Results: 0, -1 (no single "SafeLocatorName", a query without RD.<query>.Lox, intersection queries whose invariant
// clause differs from the address queries', a column list of more than 128 names or naming no column variable,
// no part of the name), -12, -65, -66, -503 (a part without RD.<part>.SortBy or RD.<part>.Tail), and the codes of
// the environments, storages, engines and index build.
#pragma once

#include "placecore/le_interfaces.h"
#include "tableacg/table_acg.h"
#include "placecore/le_text.h"

extern "C" {


int TableACGCfg_open_booster_storage(TableACGCfg* cfg, int mode, IStorage** storage);
int TableACGCfg_load_booster(TableACGCfg* cfg, const char* name);
int TableACGCfg_load_boosters(TableACGCfg* cfg);
// Appends the value of every "RD.LocatorIndex" property to a string list.
int _get_booster_names(int count, LE_PROPERTY** properties, List* names);
int TableACGCfg_build_boosters(TableACGCfg* cfg, const char* info, IStorage** storage);
int TableACGCfg_build_booster(TableACGCfg* cfg, IStorage* storage, const char* name, const char* info);
int TableACGCfg_generate_booster_signature(TableACGCfg* cfg, const char* name, int strip, char** signature);
void TableACGCfg_free_booster_signature(TableACGCfg* cfg, char* signature);
// The expanded RD.<name>.SortBy values, one trie level each (a string list made here, freed with ListDelete).
int TableACGCfg_return_booster_sort_by_list(TableACGCfg* cfg, const char* name, int strip, List* tables, List** levels);
int TableACGCfg_get_booster_join_clause(TableACGCfg* cfg, const char* name, List* tables, Buffer* clause);
int TableACGCfg_return_booster_tail_string(TableACGCfg* cfg, const char* name, int strip, List* tables, char** tail);
// A comma list of column variables ('$' optional) as the qualified columns, joined by ','; unset optional columns
// left out when strip is set.
int _TableACG_expand_column_list(TableACGCfg* cfg, const char* text, int strip, List* tables, char* output, int size);
// A list that releases the IUnknown-based elements it holds (IUnknownList_add adds a reference).
List* IUnknownList_create(void);
int IUnknownList_add(List* list, void* object);

}  // extern "C"
