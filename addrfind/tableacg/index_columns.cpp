// index_columns.cpp: the index columns of a configuration: their records and lists, and the collection of every
// index column (with its parsed expression) and every index table.
#include "tableacg/index_columns.h"

#include <cstdlib>

#include "library/af_component.h"
#include "locator/names.h"
#include "placecore/le_engine.h"
#include "tableacg/cfg_access.h"

namespace {

// Turns the configuration's variables into owned lists for the table builders. Each collector
// scans the variable list in order, keeps the entries of its kind and appends to the caller's
// list, so output order follows the configuration. A DstColumn record owns its parsed expression
// but borrows its variable, which is why this destructor deletes only the expression and the
// record.
void free_dst_column(void* element, int) {
  auto* d = static_cast<DstColumn*>(element);
  ListDelete(d->Expr);
  std::free(d);
}

CfgVar* var_at(List* vars, int i) { return static_cast<CfgVar*>(ListGet(vars, i)); }

}  // namespace

List* NewDstColumnList(void) { return ListBasicNew(free_dst_column, nullptr); }
List* NewSrcColumnList(void) { return NewSrcColumnRefList(); }

// A null table takes the index columns of all tables. On failure the records already appended stay
// in the list and are freed with it.
int TableACGCfg_collect_index_columns(TableACGCfg* cfg, List* list, const char* table) {
  if (cfg == nullptr || list == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && list");
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars); ++i) {
    CfgVar* v = var_at(vars, i);
    if (v->Kind != CFG_VARTYPE_IDXCOLUMN) continue;
    if (table != nullptr) {
      char part[CFG_VAR_NAME_SIZE] = "";
      // A name without a table part counts as no match and is skipped, not reported.
      if (remove_dot_column(v->Name, part) != 0 || STRICMP(part, table) != 0) continue;
    }
    Expr* expr = NewWhereExprList();
    if (expr == nullptr) return LE_FAIL(-1, "NewWhereExprList()");
    int rc = Expr_init_from_string(expr, vars, TableACGCfg_get_expr_cfg(cfg), v->ExData1);
    if (rc != 0) {
      // Until a record holds it, the expression belongs to this function and must be deleted on
      // each failure path.
      ListDelete(expr);
      return LE_FAIL_CALL(rc, "Expr_init_from_string(expr, Vars, cfg, ExData1)");
    }
    auto* d = static_cast<DstColumn*>(std::calloc(1, sizeof(DstColumn)));
    if (d == nullptr) {
      ListDelete(expr);
      return LE_FAIL(LE_OUT_OF_MEMORY, "DstColumn");
    }
    d->DstColumn = v;
    d->Expr = expr;
    if (ListAdd(list, d) != 0) {
      // The record already owns the expression, so this one call frees both.
      free_dst_column(d, 0);
      return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(list, DstColumn)");
    }
  }
  return 0;
}

int TableACGCfg_get_idx_tables(TableACGCfg* cfg, List* list) {
  if (cfg == nullptr || list == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg && list");
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars); ++i)
    if (var_at(vars, i)->Kind == CFG_VARTYPE_IDXTABLE && StrListAdd(list, var_at(vars, i)->Value) != 0)
      return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(list, Value)");
  return 0;
}
