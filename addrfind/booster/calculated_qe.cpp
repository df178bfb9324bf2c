// calculated_qe.cpp: CalculatedQE: the requested columns split into real ones (asked of the inner engine) and index
// columns (computed from the inner row), the inner row extended by the source columns the expressions read, join
// conditions on index tables dropped from the select, and IVersionCtl handed to the inner engine.
#include "booster/calculated_qe.h"

#include <cstring>

#include "booster/engine_forwarders.h"
#include "locator/qualified_names.h"
#include "tableacg/cfg_access.h"
#include "tableacg/index_columns.h"

namespace {

::CalculatedQE* Q(IQueryEngine* self) { return addrfind::object_of<::CalculatedQE, 0>(self); }

// ReadOnlyEngine takes this array as a template argument, which is why it is a named constant with
// static storage and not a literal at the point of use.
constexpr char kReadOnly[] = "calculated columns are read only";
constexpr char kSetUp[] = "_CalculatedQE_setup called";
using ReadOnly = addrfind::ReadOnlyEngine<kReadOnly>;
using Inner = addrfind::InnerEngine<::CalculatedQE, Q, kSetUp>;

// Position of text in a case-insensitive string list, or -1.
int find_text(List* list, const char* text) {
  // A linear scan that returns the first match, so a name listed twice always resolves to its
  // lower position.
  for (int i = 0; i < ListGetCount(list); ++i)
    if (STRICMP(static_cast<const char*>(ListGet(list, i)), text) == 0) return i;
  return -1;
}

// Runs at the start of each init and again from done. Clearing the pointers keeps an init that
// fails halfway from leaving freed lists behind, and the zero counts make the value getters refuse
// every column number until an init has set them again.
void free_lists(::CalculatedQE* e) {
  ListDelete(e->DstColumns);
  ListDelete(e->SrcColumnRefs);
  ListDelete(e->qe_tables);
  ListDelete(e->qe_columns);
  e->DstColumns = e->SrcColumnRefs = e->qe_tables = e->qe_columns = nullptr;
  std::free(e->column_indices);
  e->column_indices = nullptr;
  e->num_output_columns = e->num_plain_columns = 0;
}

// Does no range check. Callers pass either a loop index or a column_indices entry less
// num_plain_columns.
DstColumn* dst_column(::CalculatedQE* e, int i) { return static_cast<DstColumn*>(ListGet(e->DstColumns, i)); }

// Builds the column mapping in a fixed order: index columns are taken out of the inner request,
// the remaining plain columns are counted, each requested column is mapped, and only then are the
// source columns of the expressions appended. Appending earlier would shift the count that
// separates plain from computed entries.
int init_steps(::CalculatedQE* e, LE_INSTANCE* instance, int num_tables, char** tables, int num_columns,
               char** columns, int num_props, LE_PROPERTY** props) {
  if (e->qe == nullptr || e->cfg == nullptr) return LE_FAIL(-1, "_CalculatedQE_setup called");
  if (num_columns < 0 || num_tables < 0 || (num_columns > 0 && columns == nullptr) ||
      (num_tables > 0 && tables == nullptr))
    return LE_FAIL(LE_INVALID_VALUE, "columns && tables");
  free_lists(e);
  // The parser is created on the first init and kept for later ones; select resets it before each
  // clause.
  if (e->Parser == nullptr) {
    int rc = Parser_create(&e->Parser);
    if (rc != 0) return LE_FAIL_CALL(rc, "Parser_create(&Parser)");
  }
  e->DstColumns = NewDstColumnList();
  e->SrcColumnRefs = NewSrcColumnList();
  if (e->DstColumns == nullptr || e->SrcColumnRefs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "column lists");
  // This collects the index columns of the configuration, requested or not; the loop further down
  // removes those nobody asked for.
  int rc = TableACGCfg_collect_index_columns(e->cfg, e->DstColumns, nullptr);
  if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_collect_index_columns(cfg, DstColumns, NULL)");

  e->qe_tables = StrListNew(0);
  e->qe_columns = StrListNew(0);
  if (e->qe_tables == nullptr || e->qe_columns == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "qe lists");
  for (int i = 0; i < num_tables; ++i)
    if (StrListAdd(e->qe_tables, tables[i]) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(qe_tables)");
  for (int i = 0; i < num_columns; ++i)
    if (StrListAdd(e->qe_columns, columns[i]) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(qe_columns)");

  // Only the requested index columns are computed; the others leave the list with their expressions.
  for (int i = 0; i < ListGetCount(e->DstColumns);) {
    // The index advances only when an entry is kept, because removing one moves its successor into
    // the same position.
    int at = find_text(e->qe_columns, dst_column(e, i)->DstColumn->Value);
    if (at >= 0) {
      // The inner engine must not be asked for this name, since its value comes from the
      // expression.
      ListRemove(e->qe_columns, at, 1);
      ++i;
    } else {
      ListRemove(e->DstColumns, i, 1);
    }
  }
  IDBEnv* env = TableACGCfg_get_db_env(e->cfg);
  for (int i = 0; i < ListGetCount(e->DstColumns); ++i) {
    char table[QUALIFIED_NAME_SIZE] = "";
    rc = table_name(env, dst_column(e, i)->DstColumn->Value, table);
    if (rc != 0) return LE_FAIL_CALL(rc, "table_name(DBEnv, DstColumn->Value, table)");
    // Several index columns may share one table. The first removes it from the list, and the later
    // ones find nothing and change nothing.
    int at = find_text(e->qe_tables, table);
    if (at >= 0) ListRemove(e->qe_tables, at, 1);
  }
  // Taken before source columns are appended, so inner positions from this number on hold columns
  // that were read only for expressions.
  e->num_plain_columns = ListGetCount(e->qe_columns);

  e->num_output_columns = num_columns;
  // The extra element keeps the request above zero bytes: calloc may return null for an empty one,
  // which would look like an allocation failure when no columns are requested.
  e->column_indices = static_cast<int32_t*>(std::calloc(static_cast<size_t>(num_columns) + 1, sizeof(int32_t)));
  if (e->column_indices == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "column_indices");
  // For streets.zip and streets_idx.nkey, qe_columns holds only streets.zip and num_plain_columns
  // is 1, so the entries become 0 and 1 + 0 = 1. If the expression then adds streets.name at inner
  // position 1, that does not clash: an entry of 1 is not below num_plain_columns and therefore
  // means DstColumns entry 0.
  for (int i = 0; i < num_columns; ++i) {
    int at = find_text(e->qe_columns, columns[i]);
    if (at < 0) {
      for (int d = 0; d < ListGetCount(e->DstColumns) && at < 0; ++d)
        if (STRICMP(dst_column(e, d)->DstColumn->Value, columns[i]) == 0) at = e->num_plain_columns + d;
    }
    // Every requested name is either still in qe_columns or was removed because DstColumns has it,
    // so reaching this failure means the two lists no longer agree.
    if (at < 0) return LE_FAIL_INFO(-1, "requested column found", columns[i]);
    e->column_indices[i] = at;
  }

  for (int i = 0; i < ListGetCount(e->DstColumns); ++i) {
    // The references of all expressions gather in one list, which the next loop ties to inner row
    // positions.
    rc = Expr_get_src_columns(dst_column(e, i)->Expr, e->SrcColumnRefs, TableACGCfg_get_expr_cfg(e->cfg));
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_src_columns(Expr, SrcColumnRefs, cfg)");
  }
  // A source column already in the inner row is read once.
  for (int i = 0; i < ListGetCount(e->SrcColumnRefs); ++i) {
    auto* ref = static_cast<SrcColumnRef*>(ListGet(e->SrcColumnRefs, i));
    int at = find_text(e->qe_columns, ref->Column->Value);
    if (at < 0) {
      if (StrListAdd(e->qe_columns, ref->Column->Value) != 0) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListAdd(qe_columns)");
      at = ListGetCount(e->qe_columns) - 1;
    }
    // Records where in the inner row this source column is found, whether it was requested itself
    // or has just been appended.
    ref->ColumnInd = static_cast<int16_t>(at);
  }

  rc = e->qe->vtbl->init(e->qe, instance, ListGetCount(e->qe_tables),
                         reinterpret_cast<char**>(ListGetList(e->qe_tables)), ListGetCount(e->qe_columns),
                         reinterpret_cast<char**>(ListGetList(e->qe_columns)), num_props, props);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_init(qe, ...)") : 0;
}

int qe_init(IQueryEngine* self, LE_INSTANCE* instance, int num_tables, char** tables, int num_columns, char** columns,
            int num_props, LE_PROPERTY** props) {
  return addrfind::guarded("CalculatedQE init", [&] {
    return init_steps(Q(self), instance, num_tables, tables, num_columns, columns, num_props, props);
  });
}

// Parses the clause, removes join conditions on index tables from the tree, and sends the inner
// engine the text regenerated from what is left. The nested branches let every outcome after
// Buffer_init reach the one cleanup at the end.
int qe_select(IQueryEngine* self, const char* where) {
  ::CalculatedQE* e = Q(self);
  if (e->qe == nullptr || e->Parser == nullptr) return LE_FAIL(-1, "engine initialised");
  List* idx_tables = StrListNew(0);
  if (idx_tables == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "StrListNew");
  Buffer text;
  Buffer_init(&text);
  int rc = TableACGCfg_get_idx_tables(e->cfg, idx_tables);
  if (rc != 0) {
    rc = LE_FAIL_CALL(rc, "TableACGCfg_get_idx_tables(cfg, list)");
  } else {
    // The parser is shared by successive selects, so the state of the previous clause has to go
    // first.
    Parser_reset(e->Parser);
    rc = Parser_parse(e->Parser, where);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "Parser_parse(Parser, where)");
    } else {
      // With "streets.name = streets_idx.nkey AND streets.name = 'MAIN'" only the second condition
      // remains. A comparison of an index column with a literal is kept.
      Parser_remove_table_cond_node(e->Parser, idx_tables, TableACGCfg_get_db_env(e->cfg));
      rc = Parser_get_expr(e->Parser, &text);
      if (rc != 0) {
        rc = LE_FAIL_CALL(rc, "Parser_get_expr(Parser, &text)");
      } else {
        rc = e->qe->vtbl->select(e->qe, Buffer_get(&text));
        if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_select(qe, text)");
      }
    }
  }
  Buffer_done(&text);
  ListDelete(idx_tables);
  return rc;
}

int qe_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  ::CalculatedQE* e = Q(self);
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  *definitions = nullptr;
  *count = 0;
  if (e->qe == nullptr || e->column_indices == nullptr) return LE_FAIL(-1, "engine initialised");
  TZ_COLUMN_DEF* inner = nullptr;
  int rc = e->qe->vtbl->describe(e->qe, &e->num_qe_columns, &inner);
  if (rc != 0) {
    if (inner != nullptr) e->qe->vtbl->free_descriptions(e->qe, inner);
    return LE_FAIL_CALL(rc, "IQueryEngine_describe(qe, &num_qe_columns, &inner)");
  }
  // Allocated with calloc because the caller hands the array back to free_descriptions, which uses
  // std::free. The extra element again avoids a request of zero bytes.
  auto* defs = static_cast<TZ_COLUMN_DEF*>(
      std::calloc(static_cast<size_t>(e->num_output_columns) + 1, sizeof(TZ_COLUMN_DEF)));
  if (defs == nullptr) {
    e->qe->vtbl->free_descriptions(e->qe, inner);
    return LE_FAIL(LE_OUT_OF_MEMORY, "definitions");
  }
  *count = static_cast<int16_t>(e->num_output_columns);
  *definitions = defs;
  for (int i = 0; i < e->num_output_columns && rc == 0; ++i) {
    const int k = e->column_indices[i];
    if (k < e->num_plain_columns) {
      // A described row shorter than the columns given would leave the definition unknown.
      if (k >= e->num_qe_columns) {
        rc = LE_FAIL(-1, "inner engine describes every column");
      } else {
        // The structure is copied, so this entry remains after the inner array is released below.
        defs[i] = inner[k];
      }
    } else {
      rc = Expr_get_column_def(dst_column(e, k - e->num_plain_columns)->Expr, e->qe, &defs[i]);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "Expr_get_column_def(Expr, qe, &defs[i])");
    }
  }
  // Reached after success and after a failed entry alike, since the loop ends on the first error
  // without returning.
  e->qe->vtbl->free_descriptions(e->qe, inner);
  return rc;
}

// Plain columns are read straight from the inner engine at their mapped position. Others are
// evaluated by their expression against the inner engine's current row, so a fetch has to come
// first.
int qe_get_value(IQueryEngine* self, int16_t column, void** value) {
  ::CalculatedQE* e = Q(self);
  if (column < 0 || column >= e->num_output_columns) return LE_FAIL(LE_INVALID_VALUE, "column in range");
  const int k = e->column_indices[column];
  if (k < e->num_plain_columns) return e->qe->vtbl->get_value(e->qe, static_cast<int16_t>(k), value);
  int rc = Expr_get_value(dst_column(e, k - e->num_plain_columns)->Expr, e->qe, value);
  return rc != 0 ? LE_FAIL_CALL(rc, "Expr_get_value(Expr, qe, value)") : 0;
}

int qe_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  ::CalculatedQE* e = Q(self);
  if (column < 0 || column >= e->num_output_columns) return LE_FAIL(LE_INVALID_VALUE, "column in range");
  const int k = e->column_indices[column];
  if (k < e->num_plain_columns) return e->qe->vtbl->get_string_value(e->qe, static_cast<int16_t>(k), buffer, size);
  // Has the expression write its text directly into the caller's buffer, with the same column
  // mapping as qe_get_value.
  int rc = Expr_get_row_value_string_buf(dst_column(e, k - e->num_plain_columns)->Expr, e->qe, buffer, size);
  return rc != 0 ? LE_FAIL_CALL(rc, "Expr_get_row_value_string_buf(Expr, qe, buffer, size)") : 0;
}

// The initialiser is positional and must follow the member order of EngineOwnOps. The Inner
// entries forward to qe and fail with -1 while none is set.
constexpr IQueryEngineVtbl g_engine = ReadOnly::vtbl<::CalculatedQE>(
    {qe_init, qe_select, Inner::execute, qe_describe, Inner::get_shape_parameters, Inner::fetch, qe_get_value,
     qe_get_string_value, Inner::close});
// The 1 is the position of IVersionCtl among this class's interfaces and must match its place in
// kInterfaces, because the forwarders use it to find the object from the interface pointer.
constexpr IVersionCtlVtbl g_version = Inner::version_vtbl<1>();

}  // namespace

int _CalculatedQE_setup(CalculatedQE* engine, TableACGCfg* cfg, IQueryEngine* inner) {
  if (engine == nullptr || inner == nullptr) return LE_FAIL(LE_INVALID_VALUE, "engine && inner");
  // The new reference is taken before the old one is released, so setting the same engine again
  // cannot destroy it in between.
  inner->vtbl->add_ref(inner);
  addrfind::release(engine->qe);
  engine->qe = inner;
  engine->cfg = cfg;
  return 0;
}

// Identifiers and tables are paired by position: IQueryEngine is interface 0, as Q expects, and
// IVersionCtl is interface 1.
const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_IQueryEngine, &IID_IVersionCtl}, {&g_engine, &g_version}};
AF_CLASS_INTERFACES(CalculatedQE, kInterfaces)
int CalculatedQE::done(void* object) {
  // Gives up what the object owns: lists, index array, inner engine reference and parser. The
  // configuration is only borrowed and is left alone.
  auto* e = static_cast<::CalculatedQE*>(object);
  free_lists(e);
  addrfind::release(e->qe);
  Parser_free(e->Parser);
  return 0;
}

AF_CLASS_FUNCTIONS(CalculatedQE, IQueryEngine, IVersionCtl)
