// index_tables.cpp: derived index tables of a locator without a locator index: their builders, their drop and
// (re)build inside one transaction, the column indexes that the index flags ask for, grants on every table the
// locator reads (the index columns themselves: index_columns.cpp).
#include "tableacg/index_tables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "booster/index_encoding.h"
#include "library/af_component.h"
#include "locator/names.h"
#include "locator/qualified_names.h"
#include "placecore/le_engine.h"
#include "tze/tze_errors.h"
#include "tableacg/cfg_access.h"
#include "tableacg/idx_table_builder.h"

namespace {

// The list calls this for each record it holds when it is deleted, so a builder that has joined
// the list must not be freed anywhere else.
void free_builder(void* element, int) { IdxTableBuilderFree(static_cast<IdxTableBuilder*>(element)); }

CfgVar* var_at(List* vars, int i) { return static_cast<CfgVar*>(ListGet(vars, i)); }

// Index drops, index creation and grants use this test and so cover reference tables as well as
// derived ones. Dropping and filling tables goes through the builder list instead, which holds
// derived tables only.
bool is_table_kind(const CfgVar* v) { return v->Kind == CFG_VARTYPE_TABLE || v->Kind == CFG_VARTYPE_IDXTABLE; }

// The simple name of a table, or "" when the environment cannot parse it.
std::string simple_table(IDBEnv* env, const char* table) {
  char out[QUALIFIED_NAME_MAX + 1] = "";
  if (simple_table_name(env, table, out) != 0) return "";
  return out;
}

// The one table the info text names (its simple name), or "" for all.
std::string selected_table(IDBEnv* env, const char* info) {
  if (info == nullptr || info[0] == '\0') return "";
  return simple_table(env, info);
}
bool is_selected(IDBEnv* env, const std::string& selected, const char* table) {
  // An empty selection matches every table. Otherwise both sides are compared as simple names
  // without regard to letter case, so the info text "STREETS_IDX2" selects a variable whose value
  // is "streets_idx2".
  return selected.empty() || STRICMP(simple_table(env, table).c_str(), selected.c_str()) == 0;
}

// Whether the table can be described: a table that cannot is taken as missing, and what its describe left on the
// error stack is cleared.
bool table_exists(IDBEnv* env, LE_INSTANCE* instance, const char* table) {
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  int rc = env->vtbl->table_describe(env, table, &count, &defs);
  if (defs != nullptr) env->vtbl->free_descriptions(env, defs);
  if (rc != 0) LE_instance_clean_errors(instance);
  return rc == 0;
}

// Folds two failures into one test for the callers: a null result means that *rc already holds the
// code to return, and a non-null one comes with *rc at 0. The connection is updated with the
// configuration's instance before the caller makes its first database call.
IDBEnv* connected_env(TableACGCfg* cfg, int* rc) {
  IDBEnv* env = TableACGCfg_get_db_env(cfg);
  if (env == nullptr) {
    *rc = LE_FAIL(-1, "DBEnv loaded");
    return nullptr;
  }
  *rc = env->vtbl->update_connection(env, TableACGCfg_get_instance(cfg));
  if (*rc != 0) *rc = LE_FAIL_CALL(*rc, "IDBEnv_update_connection(DBEnv, LeInstance)");
  return *rc == 0 ? env : nullptr;
}

// Reads the list through its slot each time, because TableACGCfg_get_idx_builders deletes the old
// list and puts a new one there. A list pointer kept across that call would dangle.
List* builders(TableACGCfg* cfg) { return *TableACGCfg_idx_builders_slot(cfg); }

}  // namespace

List* NewIdxTableBuilderList(void) { return ListBasicNew(free_builder, nullptr); }

void format_index_name(const char* simple_table, int position, char* out, int size) {
  // The %03x pads to three digits but does not cut: position 10 of ST gives "ST_00a", 300 gives
  // "ST_12c" and 4096 gives "ST_1000". A name too long for out is cut to size - 1 characters.
  std::snprintf(out, static_cast<size_t>(size), "%s_%03x", simple_table, static_cast<unsigned>(position));
}

// Starts from scratch on each call: the old list goes, and every index-table variable gets one
// builder, in the order of the variables. After a failure the partly filled list stays in the
// slot, where the configuration still owns it.
int TableACGCfg_get_idx_builders(TableACGCfg* cfg) {
  List** slot = TableACGCfg_idx_builders_slot(cfg);
  ListDelete(*slot);
  *slot = NewIdxTableBuilderList();
  if (*slot == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewIdxTableBuilderList()");
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars); ++i) {
    CfgVar* v = var_at(vars, i);
    if (v->Kind != CFG_VARTYPE_IDXTABLE) continue;
    auto* b = static_cast<IdxTableBuilder*>(std::calloc(1, sizeof(IdxTableBuilder)));
    if (b == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "IdxTableBuilder");
    // The builder joins the list before it is initialised, so a failing IdxTableBuilder_init needs
    // no cleanup here: the list owns the record by then. Only when ListAdd fails does this
    // function still have to free it.
    if (ListAdd(*slot, b) != 0) {
      IdxTableBuilderFree(b);
      return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(builders, builder)");
    }
    int rc = IdxTableBuilder_init(b, cfg, v);
    if (rc != 0) return LE_FAIL_CALL(rc, "IdxTableBuilder_init(builder, cfg, variable)");
  }
  return 0;
}

// Needs the list made by TableACGCfg_get_idx_builders. TableACGCfg_build_pre92_locator runs this
// ahead of any drop, so a table whose expressions are refused here ends the call while the
// existing tables still stand.
int TableACGCfg_prepare_builders(TableACGCfg* cfg) {
  List* list = builders(cfg);
  for (int i = 0; i < ListGetCount(list); ++i) {
    auto* b = static_cast<IdxTableBuilder*>(ListGet(list, i));
    int rc = IdxTableBuilder_collect_columns(b, cfg);
    if (rc == 0) rc = IdxTableBuilder_prepare_src(b);
    if (rc != 0) return rc;
  }
  return 0;
}

// Goes through the configuration's column variables rather than the table's own columns, and takes
// those whose value names this table, as "streets_idx.nkey" does for streets_idx. The description
// supplies the positions that go into the index names, so a delete finds the index of an earlier
// create only while the column order is the same. Any flags value other than 2 creates.
int TableACGCfg_process_indexes(TableACGCfg* cfg, const char* table, int flags) {
  IDBEnv* env = TableACGCfg_get_db_env(cfg);
  if (env == nullptr) return LE_FAIL(-1, "DBEnv loaded");
  LE_INSTANCE* instance = TableACGCfg_get_instance(cfg);
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  int rc = env->vtbl->table_describe(env, table, &count, &defs);
  if (rc != 0) {
    if (defs != nullptr) env->vtbl->free_descriptions(env, defs);
    return LE_FAIL_CALL(rc, "IDBEnv_table_describe(DBEnv, table)");
  }
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars) && rc == 0; ++i) {
    CfgVar* v = var_at(vars, i);
    if (v->Kind != CFG_VARTYPE_COLUMN && v->Kind != CFG_VARTYPE_IDXCOLUMN) continue;
    // One y in either letter case anywhere in the flags asks for an index. The whole flag text is
    // handed on to table_create_index below.
    if (std::strpbrk(v->ExData2, "yY") == nullptr) continue;
    char column_table[QUALIFIED_NAME_SIZE] = "";
    if (table_name(env, v->Value, column_table) != 0 || STRICMP(column_table, table) != 0) continue;
    char column[QUALIFIED_NAME_MAX + 1] = "";
    rc = simple_column_name(env, v->Value, column);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "simple_column_name(DBEnv, Value, column)");
      break;
    }
    const std::string simple = simple_table(env, table);
    int position = -1;
    // Positions count from 0 in the order of the description. NAME as the first column of streets
    // gives 0, and with it the index name "streets_000".
    for (int c = 0; c < count && position < 0; ++c)
      if (STRICMP(defs[c].column_name, column) == 0) position = c;
    if (position < 0) {
      rc = LE_FAIL_INFO(-1, "indexed column in the table", v->Value);
      break;
    }
    char index[QUALIFIED_NAME_SIZE] = "";
    format_index_name(simple.c_str(), position, index, sizeof index);
    // Shortening comes after the position has been appended and before create and delete part
    // ways, so both arrive at the same final name.
    mangle_qualified_index_name(env, index);
    if (flags == 2) {
      rc = env->vtbl->table_delete_index(env, table, index);
      if (rc == TZE_INDEX_NOEXIST) rc = 0;
    } else {
      rc = env->vtbl->table_create_index(env, table, column, index, v->ExData2);
      if (rc == TZE_INDEX_EXISTS) rc = 0;
    }
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, flags == 2 ? "IDBEnv_table_delete_index(DBEnv, table, index)"
                                       : "IDBEnv_table_create_index(DBEnv, table, column, index, flags)");
      break;
    }
    // An index found already there (or already gone) leaves nothing behind.
    LE_instance_clean_errors(instance);
  }
  // The loop leaves by break and not by return, so that the descriptions are given back here after
  // a failure too.
  env->vtbl->free_descriptions(env, defs);
  return rc;
}

int TableACGCfg_create_indexes(TableACGCfg* cfg, const char* table) { return TableACGCfg_process_indexes(cfg, table, 1); }
int TableACGCfg_delete_indexes(TableACGCfg* cfg, const char* table) { return TableACGCfg_process_indexes(cfg, table, 2); }

// Column indexes go first, on reference and derived tables alike; then the derived tables
// themselves are dropped. Reference tables are never dropped, since no builder has one as its
// DstTable. The unnamed int has no effect.
int TableACGCfg_delete_tables(TableACGCfg* cfg, int, const char* info) {
  int rc = 0;
  IDBEnv* env = connected_env(cfg, &rc);
  if (env == nullptr) return rc;
  const std::string selected = selected_table(env, info);
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars); ++i) {
    CfgVar* v = var_at(vars, i);
    if (is_table_kind(v) && is_selected(env, selected, v->Value)) TableACGCfg_delete_indexes(cfg, v->Value);
  }
  // Index drops answer for themselves: a missing table has none to drop.
  LE_instance_clean_errors(TableACGCfg_get_instance(cfg));
  List* list = builders(cfg);
  for (int i = 0; i < ListGetCount(list); ++i) {
    auto* b = static_cast<IdxTableBuilder*>(ListGet(list, i));
    if (!is_selected(env, selected, b->DstTable->Value)) continue;
    if (!table_exists(env, TableACGCfg_get_instance(cfg), b->DstTable->Value)) continue;
    rc = env->vtbl->table_delete(env, b->DstTable->Value);
    if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_table_delete(DBEnv, DstTable)");
  }
  return 0;
}

// All selected tables are filled in one transaction, and the first failure ends the loop and rolls
// it back. With force set, existing tables are not looked for, so TableACGCfg_delete_tables has to
// have dropped them before.
int TableACGCfg_build_tables(TableACGCfg* cfg, int force, const char* info) {
  int rc = 0;
  IDBEnv* env = connected_env(cfg, &rc);
  if (env == nullptr) return rc;
  LE_INSTANCE* instance = TableACGCfg_get_instance(cfg);
  const int count = TableACGCfg_get_num_properties(cfg);
  LE_PROPERTY** properties = TableACGCfg_get_properties(cfg);
  const std::string selected = selected_table(env, info);
  rc = env->vtbl->start_transaction(env);
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_start_transaction(DBEnv)");
  List* list = builders(cfg);
  for (int i = 0; i < ListGetCount(list) && rc == 0; ++i) {
    auto* b = static_cast<IdxTableBuilder*>(ListGet(list, i));
    if (!is_selected(env, selected, b->DstTable->Value)) continue;
    // Without force an existing table keeps its rows even if the reference table has changed
    // since; a refresh or TableACGCfg_update_index_tables brings it up to date.
    if (!force && table_exists(env, instance, b->DstTable->Value)) continue;
    rc = IdxTableBuilder_prepare_input_stream(b, instance, count, properties, nullptr);
    if (rc == 0) rc = IdxTableBuilder_create_output_table(b, instance);
    if (rc == 0) rc = IdxTableBuilder_prepare_output_stream(b, instance, count, properties, 1);
    if (rc == 0) rc = IdxTableBuilder_build(b, instance, 1);
  }
  if (rc != 0) {
    // The result of the rollback is not looked at, so rc goes on naming the failure that caused
    // it.
    env->vtbl->rollback_transaction(env);
  } else {
    rc = env->vtbl->commit_transaction(env);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_commit_transaction(DBEnv)");
  }
  int indexed = 0;
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars) && indexed == 0; ++i) {
    CfgVar* v = var_at(vars, i);
    if (is_table_kind(v) && is_selected(env, selected, v->Value)) indexed = TableACGCfg_create_indexes(cfg, v->Value);
  }
  return rc != 0 ? rc : indexed;
}

// The two switches give four cases: create alone adds what is missing, create with remove
// rebuilds, remove alone drops and returns early, and neither only sets up the builders, which
// still reports errors in their expressions.
int TableACGCfg_build_pre92_locator(TableACGCfg* cfg, int create, int remove, const char* info) {
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  int rc = TableACGCfg_get_idx_builders(cfg);
  if (rc == 0) rc = TableACGCfg_prepare_builders(cfg);
  if (rc == 0 && remove) rc = TableACGCfg_delete_tables(cfg, create && remove, info);
  if (rc != 0 || !create) return rc;
  rc = TableACGCfg_build_tables(cfg, create && remove, info);
  // With one table named, the other derived tables may not exist yet, so the check of the whole
  // locator is left to full builds.
  if (rc == 0 && (info == nullptr || info[0] == '\0')) {
    // A full build proves that the locator works.
    rc = TableACGCfg_init_query_engines(cfg);
    if (rc == 0) rc = TableACGCfg_validate(cfg);
  }
  return rc;
}

// Works with the builders already in the configuration and does not create them. It starts no
// transaction of its own: when the second of two derived tables fails, undoing the rows written to
// the first is up to the caller.
int TableACGCfg_update_index_tables(TableACGCfg* cfg, LE_INSTANCE* instance, int count, LE_PROPERTY** properties,
                                    const char* where, const char* modified_table, int is_insert) {
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  int rc = 0;
  IDBEnv* env = connected_env(cfg, &rc);
  if (env == nullptr) return rc;
  if (modified_table == nullptr || modified_table[0] == '\0') return LE_FAIL(LE_INVALID_VALUE, "modified table");
  List* list = builders(cfg);
  for (int i = 0; i < ListGetCount(list); ++i) {
    auto* b = static_cast<IdxTableBuilder*>(ListGet(list, i));
    // Whole values are compared here, not simple names as in is_selected, so the modified table
    // must be written as the configuration writes it, letter case aside: "main.streets" does not
    // match "streets".
    if (b->SrcTable == nullptr || STRICMP(b->SrcTable->Value, modified_table) != 0) continue;
    rc = IdxTableBuilder_prepare_input_stream(b, instance, count, properties, where);
    if (rc == 0) rc = IdxTableBuilder_prepare_output_stream(b, instance, count, properties, is_insert);
    if (rc == 0) rc = IdxTableBuilder_build(b, instance, is_insert);
    if (rc != 0) return rc;
  }
  return 0;
}

// A failing table does not stop the others. Each failure adds a line with the table's name and its
// error text, with a comma before every one but the first, and the gathered text is reported once
// at the end.
int TableACGCfg_grant_or_revoke_permissions(TableACGCfg* cfg, int is_grant, int privilege, const char* user) {
  if (cfg == nullptr) return LE_FAIL(LE_INVALID_VALUE, "cfg");
  IDBEnv* env = TableACGCfg_get_db_env(cfg);
  if (env == nullptr) return LE_FAIL(-1, "DBEnv loaded");
  LE_INSTANCE* instance = TableACGCfg_get_instance(cfg);
  std::string failures;
  List* vars = TableACGCfg_get_vars(cfg);
  for (int i = 0; i < ListGetCount(vars); ++i) {
    CfgVar* v = var_at(vars, i);
    if (!is_table_kind(v)) continue;
    int rc = env->vtbl->grant_table_permission(env, v->Value, is_grant, privilege, user);
    if (rc == 0) continue;
    char text[256] = "";
    LE_instance_get_last_error(instance, text, sizeof text);
    if (!failures.empty()) failures += ",";
    failures += "\n  ";
    failures += v->Value;
    failures += " - ";
    failures += text;
    // Cleared after each failure, so that the next table's text is its own and only the gathered
    // error is left for the caller.
    LE_instance_clean_errors(instance);
  }
  if (failures.empty()) return 0;
  return LE_FAIL_INFO(LE_TABLE_GRANT_SELECT_FAILED, "IDBEnv_grant_table_permission(DBEnv, table)", failures.c_str());
}
