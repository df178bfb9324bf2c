// idx_table_builder.cpp: IdxTableBuilder: the destination columns and the one reference table their expressions
// read, the input and output streams, the creation of the index table (a text column the database makes wide is
// converted row by row), and the copy of every row with progress and cancel polling.
#include "tableacg/idx_table_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/af_component.h"
#include "locator/names.h"
#include "locator/rule_table_files.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "tableacg/cfg_access.h"

namespace {

// Builds and fills one derived index table from one reference table. The builder carries the state
// between steps: the expressions decide which source columns SrcQE selects, SrcQE supplies the
// column types for creating the table, and the created table decides which text values need
// widening. The build then pulls rows from SrcQE, evaluates each destination column's expression
// and passes the results to DstQE. Several steps check that the previous one left its table or
// engine behind and fail with -1 otherwise, so the calls must follow that order.
constexpr int32_t kStringType = 5;
constexpr int32_t kWideStringType = 14;
constexpr int kProgressStep = 256;

DstColumn* dst_at(IdxTableBuilder* b, int i) { return static_cast<DstColumn*>(ListGet(b->DstColumns, i)); }
SrcColumnRef* src_at(IdxTableBuilder* b, int i) { return static_cast<SrcColumnRef*>(ListGet(b->SrcColumnRefs, i)); }

// Reports the missing environment itself, so callers just return -1 on null without adding a
// second error.
IDBEnv* env_of(IdxTableBuilder* b) {
  IDBEnv* env = TableACGCfg_get_db_env(b->Cfg);
  if (env == nullptr) LE_FAIL(-1, "DBEnv loaded");
  return env;
}

// The create, output and delete steps take the table's name from here, so they address the same
// table. The out buffer needs QUALIFIED_NAME_MAX + 1 bytes, as the callers provide.
int dst_table_name(IdxTableBuilder* b, IDBEnv* env, char* out) {
  int rc = simple_table_name(env, b->DstTable->Value, out);
  return rc != 0 ? LE_FAIL_CALL(rc, "simple_table_name(DBEnv, DstTable->Value, table)") : 0;
}

// The rows in the source table, for the progress display's range; 0 when they cannot be counted.
int32_t count_source_rows(IdxTableBuilder* b, LE_INSTANCE* instance, IDBEnv* env) {
  // A separate engine does the counting, which leaves the select already prepared on SrcQE
  // undisturbed.
  IQueryEngine* qe = nullptr;
  if (env->vtbl->return_query_engine(env, 0, nullptr, &qe) != 0 || qe == nullptr) return 0;
  char* tables[] = {b->SrcTable->Value};
  // A writable array, because the engine's column list is char** and a string literal cannot be
  // put in it.
  char count_column[] = "COUNT(*)";
  char* columns[] = {count_column};
  char text[64] = "";
  if (qe->vtbl->init(qe, instance, 1, tables, 1, columns, 0, nullptr) == 0 && qe->vtbl->select(qe, "") == 0 &&
      qe->vtbl->execute(qe) == 0 && qe->vtbl->fetch(qe) == 0)
    qe->vtbl->get_string_value(qe, 0, text, sizeof text);
  qe->vtbl->close(qe);
  addrfind::release(qe);
  // The buffer starts zeroed, so a step that failed leaves no digits and strtol yields 0.
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// The update mode's condition on the key column of the row just converted: the key's text is row data, so it is
// written as a quoted literal, never as clause text.
int key_condition(IdxTableBuilder* b, std::string* condition) {
  // The index addresses both the destination list and the output engine's columns, which share one
  // order, so a single range check covers both uses.
  if (b->OIDColumnInd < 0 || b->OIDColumnInd >= ListGetCount(b->DstColumns)) return LE_FAIL(-1, "key column");
  char key[256] = "";
  int rc = b->DstQE->vtbl->get_string_value(b->DstQE, b->OIDColumnInd, key, sizeof key);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(DstQE, OIDColumnInd)");
  char column[QUALIFIED_NAME_MAX + 1] = "";
  IDBEnv* env = env_of(b);
  if (env == nullptr) return -1;
  rc = simple_column_name(env, dst_at(b, b->OIDColumnInd)->DstColumn->Value, column);
  if (rc != 0) return LE_FAIL_CALL(rc, "simple_column_name(DBEnv, key column)");
  *condition = std::string(column) + " = '";
  // Doubles each single quote so that it cannot end the literal early: for column ID and key A'7
  // the condition becomes ID = 'A''7'.
  for (const char* p = key; *p != '\0'; ++p) {
    if (*p == '\'') *condition += '\'';
    *condition += *p;
  }
  *condition += '\'';
  return 0;
}

}  // namespace

// Sets only the configuration, the table variable and the two lists. The other fields keep what
// they held, and later steps release or free them before assigning, so the structure must arrive
// zeroed. It must also come from the malloc family, because IdxTableBuilderFree passes it to
// std::free.
int IdxTableBuilder_init(IdxTableBuilder* builder, TableACGCfg* cfg, CfgVar* dst_table) {
  if (builder == nullptr || cfg == nullptr || dst_table == nullptr) return LE_FAIL(LE_INVALID_VALUE, "builder");
  builder->Cfg = cfg;
  builder->DstTable = dst_table;
  builder->SrcColumnRefs = NewSrcColumnList();
  builder->DstColumns = NewDstColumnList();
  if (builder->SrcColumnRefs == nullptr || builder->DstColumns == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "lists");
  return 0;
}

// Frees the builder itself as well as its contents, so the pointer is dead afterwards. Deleting
// DstColumns also deletes the parsed expressions; Cfg, SrcTable and DstTable are borrowed and left
// alone.
void IdxTableBuilderFree(IdxTableBuilder* builder) {
  if (builder == nullptr) return;
  ListDelete(builder->SrcColumnRefs);
  ListDelete(builder->DstColumns);
  std::free(builder->ConvertToUnicode);
  std::free(builder->UnicodeBuf);
  addrfind::release(builder->SrcQE);
  addrfind::release(builder->DstQE);
  std::free(builder);
}

// Appends to DstColumns without clearing it, so a second call on the same builder would add each
// column again.
int IdxTableBuilder_collect_columns(IdxTableBuilder* builder, TableACGCfg* cfg) {
  int rc = TableACGCfg_collect_index_columns(cfg, builder->DstColumns, builder->DstTable->Name);
  if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_collect_index_columns(cfg, DstColumns, DstTable)");
  if (ListGetCount(builder->DstColumns) == 0) return LE_FAIL_INFO(-1, "index table has columns", builder->DstTable->Name);
  return 0;
}

// Gathers the source columns of all expressions into one list, then derives the single reference
// table from the table part of their names. The variable found here is what prepare_input_stream
// requires.
int IdxTableBuilder_prepare_src(IdxTableBuilder* builder) {
  const ExprCfg* expr_cfg = TableACGCfg_get_expr_cfg(builder->Cfg);
  for (int i = 0; i < ListGetCount(builder->DstColumns); ++i) {
    int rc = Expr_get_src_columns(dst_at(builder, i)->Expr, builder->SrcColumnRefs, expr_cfg);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_src_columns(Expr, SrcColumnRefs, cfg)");
  }
  // Every expression reads the same reference table.
  char first[CFG_VAR_NAME_SIZE] = "";
  for (int i = 0; i < ListGetCount(builder->SrcColumnRefs); ++i) {
    char part[CFG_VAR_NAME_SIZE] = "";
    if (remove_dot_column(src_at(builder, i)->Column->Name, part) != 0) part[0] = '\0';
    // The first column sets the table the others are compared with, ignoring case. The error below
    // therefore names that first table, not the one that differs.
    if (i == 0) {
      estrncpy(first, part, sizeof first);
    } else if (STRICMP(first, part) != 0) {
      return LE_FAIL_INFO(LE_TZEACG_INVALID_EXPR, "expressions read one reference table", first);
    }
  }
  builder->SrcTable = VarList_find_variable(TableACGCfg_get_vars(builder->Cfg), first, CFG_VARTYPE_TABLE);
  if (builder->SrcTable == nullptr) return LE_FAIL_INFO(LE_TZEACG_UNDEFINED_VARIABLE, "SrcTable", first);
  return 0;
}

int IdxTableBuilder_prepare_input_stream(IdxTableBuilder* builder, LE_INSTANCE* instance, int count,
                                         LE_PROPERTY** properties, const char* where) {
  if (builder->SrcTable == nullptr) return LE_FAIL(-1, "IdxTableBuilder_prepare_src called");
  IDBEnv* env = env_of(builder);
  if (env == nullptr) return -1;
  const int n = ListGetCount(builder->SrcColumnRefs);
  // One spare element keeps the request above zero bytes; calloc may return null for an empty
  // request, which would look like lack of memory.
  char** names = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (names == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "column names");
  for (int i = 0; i < n; ++i) {
    names[i] = src_at(builder, i)->Column->Value;
    // Records the column's position in the select list, in step with names[i], so reference i is
    // column i of SrcQE.
    src_at(builder, i)->ColumnInd = static_cast<int16_t>(i);
  }
  addrfind::release(builder->SrcQE);
  int rc = env->vtbl->return_query_engine(env, 0, nullptr, &builder->SrcQE);
  if (rc != 0) {
    rc = LE_FAIL_CALL(rc, "IDBEnv_return_query_engine(DBEnv, 0, NULL, &SrcQE)");
  } else {
    char* tables[] = {builder->SrcTable->Value};
    rc = builder->SrcQE->vtbl->init(builder->SrcQE, instance, 1, tables, n, names, count, properties);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_init(SrcQE, SrcTable, columns)");
  }
  if (rc == 0) {
    // This only prepares the select; the query is executed in IdxTableBuilder_build.
    rc = builder->SrcQE->vtbl->select(builder->SrcQE, where != nullptr ? where : "");
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_select(SrcQE, where)");
  }
  // The entries point at strings owned by the configuration's variables, so only the array is
  // freed.
  std::free(names);
  return rc;
}

// Needs the input stream because the expressions take their column definitions from SrcQE. After
// creating the table it describes it again, since the database may have chosen a wider text type
// than the one asked for. A failure after the creation leaves the table in place.
int IdxTableBuilder_create_output_table(IdxTableBuilder* builder, LE_INSTANCE*) {
  if (builder->SrcQE == nullptr) return LE_FAIL(-1, "IdxTableBuilder_prepare_input_stream called");
  IDBEnv* env = env_of(builder);
  if (env == nullptr) return -1;
  const int n = ListGetCount(builder->DstColumns);
  auto* defs = static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(TZ_COLUMN_DEF)));
  if (defs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "definitions");
  int rc = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    rc = Expr_get_column_def(dst_at(builder, i)->Expr, builder->SrcQE, &defs[i]);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "Expr_get_column_def(Expr, SrcQE, &definition)");
      break;
    }
    char simple[QUALIFIED_NAME_MAX + 1] = "";
    rc = simple_column_name(env, dst_at(builder, i)->DstColumn->Value, simple);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "simple_column_name(DBEnv, DstColumn->Value, name)");
    estrncpy(defs[i].column_name, simple, sizeof defs[i].column_name);
  }
  char table[QUALIFIED_NAME_MAX + 1] = "";
  if (rc == 0) rc = dst_table_name(builder, env, table);
  if (rc == 0) {
    rc = env->vtbl->table_create(env, table, static_cast<int16_t>(n), defs);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_table_create(DBEnv, table, n, definitions)");
  }
  int16_t created_count = 0;
  TZ_COLUMN_DEF* created = nullptr;
  if (rc == 0) {
    rc = env->vtbl->table_describe(env, table, &created_count, &created);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IDBEnv_table_describe(DBEnv, table)");
  }
  if (rc == 0) {
    std::free(builder->ConvertToUnicode);
    // Zeroed flags mean no conversion; only columns found to be wide are set to 1 below.
    builder->ConvertToUnicode = static_cast<int32_t*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(int32_t)));
    if (builder->ConvertToUnicode == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "ConvertToUnicode");
  }
  int32_t largest = 0;
  for (int i = 0; i < n && rc == 0; ++i) {
    // Created columns are matched to the requested ones by position, not by name, so the
    // description has to keep the creation order.
    const TZ_COLUMN_DEF* made = i < created_count ? &created[i] : nullptr;
    if (made == nullptr) {
      rc = LE_FAIL_INFO(-1, "created column", defs[i].column_name);
    } else if (made->tze_type == defs[i].tze_type) {
    } else if (defs[i].tze_type == kStringType && made->tze_type == kWideStringType) {
      builder->ConvertToUnicode[i] = 1;
      if (defs[i].size > largest) largest = defs[i].size;
    } else {
      rc = LE_FAIL_INFO(-1, "created column of the asked type", defs[i].column_name);
    }
  }
  if (created != nullptr) env->vtbl->free_descriptions(env, created);
  if (rc == 0) {
    std::free(builder->UnicodeBuf);
    // One buffer serves every converted column, so it takes the largest size plus a terminator:
    // text columns of 40 and 100 made wide give 101 units. With none made wide it is a single
    // unit.
    builder->UnicodeBufUnits = largest + 1;
    builder->UnicodeBuf = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(largest) + 1, sizeof(uint16_t)));
    if (builder->UnicodeBuf == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "UnicodeBuf");
  }
  std::free(defs);
  return rc;
}

int IdxTableBuilder_prepare_output_stream(IdxTableBuilder* builder, LE_INSTANCE* instance, int count,
                                          LE_PROPERTY** properties, int insert) {
  IDBEnv* env = env_of(builder);
  if (env == nullptr) return -1;
  addrfind::release(builder->DstQE);
  int rc = env->vtbl->return_query_engine(env, 0, nullptr, &builder->DstQE);
  if (rc != 0) return LE_FAIL_CALL(rc, "IDBEnv_return_query_engine(DBEnv, 0, NULL, &DstQE)");
  char table[QUALIFIED_NAME_MAX + 1] = "";
  rc = dst_table_name(builder, env, table);
  if (rc != 0) return rc;
  const int n = ListGetCount(builder->DstColumns);
  std::string names_text;
  // The zeroed array lets the cleanup loop pass entries that were never allocated to std::free,
  // which ignores null.
  char** names = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (names == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "column names");
  for (int i = 0; i < n && rc == 0; ++i) {
    names[i] = static_cast<char*>(std::calloc(QUALIFIED_NAME_MAX + 1, 1));
    if (names[i] == nullptr) {
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "column name");
    } else {
      rc = simple_column_name(env, dst_at(builder, i)->DstColumn->Value, names[i]);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "simple_column_name(DBEnv, DstColumn->Value, name)");
    }
  }
  if (rc == 0) {
    char* tables[] = {table};
    rc = builder->DstQE->vtbl->init(builder->DstQE, instance, 1, tables, n, names, count, properties);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_init(DstQE, table, columns)");
  }
  // In insert mode the statement is fixed once and each row only sets values and executes. In
  // update mode it depends on the row's key, so IdxTableBuilder_build prepares it per row.
  if (rc == 0 && insert) {
    rc = builder->DstQE->vtbl->insert(builder->DstQE);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_insert(DstQE)");
  }
  for (int i = 0; i < n; ++i) std::free(names[i]);
  std::free(names);
  return rc;
}

// Handles the row SrcQE currently stands on, so a successful fetch must come first. It only sets
// values on DstQE; the caller executes. A null value skips the conversion and is passed on as
// null.
int IdxTableBuilder_convert_column(IdxTableBuilder* builder) {
  for (int i = 0; i < ListGetCount(builder->DstColumns); ++i) {
    void* value = nullptr;
    int rc = Expr_get_value(dst_at(builder, i)->Expr, builder->SrcQE, &value);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_get_value(Expr, SrcQE, &value)");
    if (builder->ConvertToUnicode != nullptr && builder->ConvertToUnicode[i] && value != nullptr) {
      // The wide buffer holds the column's size; a longer text is cut to it rather than written past it.
      std::string text(static_cast<const char*>(value));
      // Leaves one unit for the terminator: with 41 units a text of 41 bytes is cut to 40, while
      // one of 40 passes whole.
      if (static_cast<int32_t>(text.size()) >= builder->UnicodeBufUnits)
        text.resize(static_cast<size_t>(builder->UnicodeBufUnits - 1));
      wastrcpy_with_default_cpg(reinterpret_cast<char16_t*>(builder->UnicodeBuf), text.c_str());
      value = builder->UnicodeBuf;
    }
    rc = builder->DstQE->vtbl->set_value(builder->DstQE, static_cast<int16_t>(i), value);
    if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_set_value(DstQE, i, value)");
  }
  return 0;
}

// The insert flag must match the one given to prepare_output_stream. Progress and cancellation
// exist only in insert mode, because the update mode leaves both pointers null.
int IdxTableBuilder_build(IdxTableBuilder* builder, LE_INSTANCE* instance, int insert) {
  if (builder->SrcQE == nullptr || builder->DstQE == nullptr) return LE_FAIL(-1, "streams prepared");
  ITrackCancel* tracker = nullptr;
  IStepProgressor* progressor = nullptr;
  if (insert) LE_instance_get_step_progressor(instance, &tracker, &progressor);
  if (progressor != nullptr) {
    IStepProgressor_put_min_range(progressor, 0);
    IStepProgressor_put_position(progressor, 0);
    IStepProgressor_put_step_value(progressor, kProgressStep);
    IStepProgressor_operation7(progressor);
    char message[400];
    std::snprintf(message, sizeof message, "Building %s: %s", builder->DstTable->ExData2, builder->DstTable->Value);
    LE_IStepProgressor_put_message(progressor, message);
    // Fetched without env_of, since a missing environment here costs only the progress range and
    // should not be reported as an error.
    IDBEnv* env = TableACGCfg_get_db_env(builder->Cfg);
    if (env != nullptr) IStepProgressor_put_max_range(progressor, count_source_rows(builder, instance, env));
  }
  int rc = builder->SrcQE->vtbl->execute(builder->SrcQE);
  if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_execute(SrcQE)");
  int32_t rows = 0;
  bool ended = false;  // by the end of the data or by cancellation
  while (rc == 0) {
    int fetched = builder->SrcQE->vtbl->fetch(builder->SrcQE);
    if (fetched == LE_FINISHED) {
      ended = true;
      break;
    }
    if (fetched != 0) {
      rc = LE_FAIL_CALL(fetched, "IQueryEngine_fetch(SrcQE)");
      break;
    }
    rc = IdxTableBuilder_convert_column(builder);
    if (rc != 0) break;
    if (insert) {
      rc = builder->DstQE->vtbl->execute(builder->DstQE);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_execute(DstQE)");
    } else {
      std::string condition;
      rc = key_condition(builder, &condition);
      if (rc == 0) {
        rc = builder->DstQE->vtbl->update(builder->DstQE, condition.c_str());
        if (rc == 0) rc = builder->DstQE->vtbl->execute(builder->DstQE);
        if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_update(DstQE, condition)");
      }
    }
    if (rc != 0) break;
    // Reached only after the row's conversion and write succeeded, so a failed row is not counted.
    ++rows;
    // Polls once per 256 rows to keep the cost low: a build of 1000 rows asks after rows 256, 512
    // and 768.
    if (progressor != nullptr && tracker != nullptr && rows % kProgressStep == 0) {
      int32_t go_on = 1;
      ITrackCancel_query_continue(tracker, &go_on);
      if (go_on == 0) {
        ended = true;
        rc = LE_FAIL(LE_OPERATION_CANCELLED, "ITrackCancel_continue(tracker)");
      }
    }
  }
  if (ended && progressor != nullptr) IStepProgressor_put_position(progressor, rows);
  builder->SrcQE->vtbl->close(builder->SrcQE);
  // Runs after errors and cancellation too. Its own failure is reported only when nothing failed
  // earlier, so the first error is the one returned.
  int closed = builder->DstQE->vtbl->close(builder->DstQE);  // writes the buffered rows
  if (rc == 0 && closed != 0) rc = LE_FAIL_CALL(closed, "IQueryEngine_close(DstQE)");
  addrfind::release(progressor);
  addrfind::release(tracker);
  return rc;
}

// Needs only the configuration and the table variable, so it works without prepared streams.
int IdxTableBuilder_delete_table(IdxTableBuilder* builder) {
  IDBEnv* env = env_of(builder);
  if (env == nullptr) return -1;
  char table[QUALIFIED_NAME_MAX + 1] = "";
  int rc = dst_table_name(builder, env, table);
  if (rc != 0) return rc;
  rc = env->vtbl->table_delete(env, table);
  return rc != 0 ? LE_FAIL_CALL(rc, "IDBEnv_table_delete(DBEnv, table)") : 0;
}
