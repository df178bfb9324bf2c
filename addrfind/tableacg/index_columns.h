// index_columns.h: the index columns of a table locator's configuration: the DstColumn record (an "RD.IdxTable"
// column and its parsed expression), the lists that own such records and the reference-column records of their
// expressions, and the look-ups of every index column and index table that the derived-table builders, the build
// of the layout and the calculated-column engine share.
//
// Results: 0, -1 (an expression that does not parse), -12, -65, or the expression's parse failure. One
// configuration belongs to one thread.
#pragma once

#include "placecore/le_interfaces.h"
#include "tableacg/expr.h"
#include "tableacg/table_acg.h"

extern "C" {

// One index column: its variable (borrowed from the configuration) and its parsed expression (owned).
typedef struct DstColumn {
  CfgVar* DstColumn;
  List* Expr;  // the parsed expression (an Expr: a List of entries)
} DstColumn;

// Lists that own their records (DstColumn: the expression too; SrcColumnRef). Null without memory.
List* NewDstColumnList(void);
List* NewSrcColumnList(void);

// Appends a DstColumn for every index column (of the index-table variable table only, when given). -12, -1, or the
// expression's parse failure.
int TableACGCfg_collect_index_columns(TableACGCfg* cfg, List* list, const char* table);
// Appends the derived table name of every index-table variable to a string list.
int TableACGCfg_get_idx_tables(TableACGCfg* cfg, List* list);

}  // extern "C"
