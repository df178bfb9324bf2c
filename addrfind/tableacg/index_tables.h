// index_tables.h: the layout of a table locator without a locator index: derived index tables (declared with
// "RD.IdxTable", filled row by row by an IdxTableBuilder from one reference table), database indexes on the
// columns whose index flags hold 'y', their drop and rebuild, and grants on every table the locator reads (the index
// columns and tables of the configuration: index_columns.h).
//
// Table names are the configuration's variable values; they reach the database only through the environment's
// table, index and grant calls, which quote them as identifiers. Index names are "<simple table>_<position>"
// (position in the table's description, hexadecimal, three digits at least), shortened as every index name is.
//
// Results: 0, -1, -12, -65, -66, -533/-534 (an index table reading two reference tables or an undeclared one),
// -551 (a build cancelled), -570 LE_TABLE_GRANT_SELECT_FAILED (grants that failed, every table named), and the
// environment's and the query engines' codes. One configuration belongs to one thread.
#pragma once

#include "placecore/le_interfaces.h"
#include "tableacg/table_acg.h"
#include "tableacg/expr.h"
#include "tableacg/index_columns.h"

extern "C" {

struct IdxTableBuilder;

enum { TZ_SELECT_PRIVILEGE = 2 };

// A list that owns its IdxTableBuilder records. Null without memory.
List* NewIdxTableBuilderList(void);

// The index name of a column at a position of a table ("%s_%03x"), before shortening, into out (size bytes).
void format_index_name(const char* simple_table, int position, char* out, int size);

// Builds (create) or drops and rebuilds (create and remove) the derived tables and column indexes; info names one
// table (its simple name) or, empty or null, all of them. A full build ends by proving the locator works.
int TableACGCfg_build_pre92_locator(TableACGCfg* cfg, int create, int remove, const char* info);
int TableACGCfg_get_idx_builders(TableACGCfg* cfg);
int TableACGCfg_prepare_builders(TableACGCfg* cfg);
int TableACGCfg_build_tables(TableACGCfg* cfg, int force, const char* info);
int TableACGCfg_delete_tables(TableACGCfg* cfg, int force, const char* info);
int TableACGCfg_update_index_tables(TableACGCfg* cfg, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                    const char* where, const char* modified_table, int is_insert);
// Flags: 1 create, 2 delete. An index that exists already (create) or is missing (delete) counts as done.
int TableACGCfg_process_indexes(TableACGCfg* cfg, const char* table, int flags);
int TableACGCfg_create_indexes(TableACGCfg* cfg, const char* table);
int TableACGCfg_delete_indexes(TableACGCfg* cfg, const char* table);
int TableACGCfg_grant_or_revoke_permissions(TableACGCfg* cfg, int is_grant, int privilege, const char* user);


}  // extern "C"
