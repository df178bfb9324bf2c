// index_tables.h: the layout of a table locator without a locator index: derived index tables (declared with
// "RD.IdxTable", filled row by row by an IdxTableBuilder from one reference table), database indexes on the
// columns whose index flags hold 'y', their drop and rebuild, grants on every table the locator reads, and the
// look-ups of index columns that the builders and the calculated-column engine use.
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

extern "C" {

struct IdxTableBuilder;

// One index column: its variable (borrowed from the configuration) and its parsed expression (owned).
typedef struct DstColumn {
  CfgVar* DstColumn;
  List* Expr;  // the parsed expression (an Expr: a List of entries)
} DstColumn;

enum { TZ_SELECT_PRIVILEGE = 2 };

// Lists that own their records (DstColumn: the expression too; SrcColumnRef; IdxTableBuilder). Null without memory.
List* NewDstColumnList(void);
List* NewSrcColumnList(void);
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

// Appends a DstColumn for every index column (of the index-table variable table only, when given). -12, -1, or the
// expression's parse failure.
int TableACGCfg_collect_index_columns(TableACGCfg* cfg, List* list, const char* table);
// Appends the derived table name of every index-table variable to a string list.
int TableACGCfg_get_idx_tables(TableACGCfg* cfg, List* list);

}  // extern "C"
