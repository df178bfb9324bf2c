// standardized_qe.cpp: StandardizedQE: the requested columns split into surrogate and inner ones, the match fields
// of the address request mapped to the columns that feed them (RD.<query>.MF of the query answered by the part being
// built), and per row the address text standardized into the match key whose field values the mapped columns read.
#include "booster/standardized_qe.h"

#include <cstdio>
#include <cstring>

#include "booster/engine_forwarders.h"
#include "locator/qualified_names.h"
#include "placecore/le_properties.h"
#include "booster/index_encoding.h"
#include "tableacg/cfg_access.h"

namespace {

// Wraps an inner query engine so that the columns feeding match fields come back standardized
// instead of raw. The setup call attaches the inner engine and configuration; init then sorts the
// requested columns, initialises the inner engine with the real ones and ties match fields to
// columns. Each fetch joins the row's field values into one address text and standardizes it into
// the match key. The value getters read from that key when standardizing worked, and otherwise
// from the inner engine. Setup, init, execute and fetch have to run in that order, since each uses
// what the one before it stored.
constexpr const char kSurrogateTable[] = "_SurrogateTable_";
// The type code given to surrogate and mapped columns, whatever type the inner engine reports.
constexpr int32_t kStringType = 5;

::StandardizedQE* Q(IQueryEngine* self) { return addrfind::object_of<::StandardizedQE, 0>(self); }

// Named arrays, because a string literal cannot itself be a template argument.
constexpr char kReadOnly[] = "standardized data is read only";
constexpr char kSetUp[] = "_StandardizedQE_setup called";
using ReadOnly = addrfind::ReadOnlyEngine<kReadOnly>;
using Inner = addrfind::InnerEngine<::StandardizedQE, Q, kSetUp>;

MField* mfield_at(List* mfields, int i) { return static_cast<MField*>(ListGet(mfields, i)); }

int list_has(List* list, const char* text) {
  for (int i = 0; i < ListGetCount(list); ++i)
    if (STRICMP(static_cast<const char*>(ListGet(list, i)), text) == 0) return 1;
  return 0;
}

// Frees what depends on one init, and may run repeatedly since every pointer is nulled.
// num_columns is reset last because it counts the buffers to free. The fields in
// mapped_mkey_fields belong to the configuration's list, so only the array holding them is freed.
void free_arrays(::StandardizedQE* e) {
  if (e->buffers != nullptr)
    for (int i = 0; i < e->num_columns; ++i) std::free(e->buffers[i]);
  std::free(e->buffers);
  std::free(e->buffer_sizes);
  std::free(e->mapped_mkey_fields);
  std::free(e->mfield_inds);
  std::free(e->mappings);
  std::free(e->column_defs);
  e->buffers = nullptr;
  e->buffer_sizes = nullptr;
  e->mapped_mkey_fields = nullptr;
  e->mfield_inds = nullptr;
  e->mappings = nullptr;
  e->column_defs = nullptr;
  e->num_columns = e->num_mfields = 0;
}

// One RD.<query>.MF value: "<match field>,<column variable>" maps the field to the first requested column of that
// name not mapped yet; fields that are given as input or never standardized are left raw.
int map_mfield(::StandardizedQE* e, List* mfields, const char* value, char** columns) {
  char text[256];
  // The value is const, so the tokenizer gets a local copy, cut to 255 characters.
  estrncpy(text, value, sizeof text);
  char* parts[2] = {nullptr, nullptr};
  int n = 0;
  if (comma_tokenize(text, parts, 2, &n) != 0 || n != 2) return LE_FAIL_INFO(-1, "MF value of two parts", value);
  char name[MFIELD_NAME_SIZE];
  estrncpy(name, parts[0], sizeof name);
  MField* field = MFieldList_find_by_name(mfields, name);
  if (field == nullptr) return LE_FAIL_INFO(-1, "MFieldList_find_by_name(MFields, name)", parts[0]);
  // Leaving a field raw is a normal result, not an error. The test on InpKeyName relies on
  // init_steps having updated those names from MKeyField beforehand. The exclude list also
  // contains the house-number field, so that one is never mapped.
  if (STRICMP(field->InpKeyName, "XX") != 0 || STRICMP(field->Name, "Shape") == 0 ||
      STRICMP(field->Name, "ID") == 0 || list_has(e->exclude_mfields, field->MKeyVarName) || field->IsSide ||
      field->IsExtra)
    return 0;
  char reference[260];
  // The second part names a variable, not a column: "Name" becomes "$Name", which the
  // configuration expands to the column to look for.
  std::snprintf(reference, sizeof reference, "$%s", parts[1]);
  char column[255] = "";
  int rc = TableACGCfg_expand_string(e->cfg, reference, nullptr, column, sizeof column);
  if (rc != 0) return LE_FAIL_CALL(rc, "TableACGCfg_expand_string(cfg, reference, NULL, column)");
  for (int i = 0; i < e->num_columns; ++i) {
    // Skipping columns already taken lets several fields name the same column. With requested
    // columns A, B, A, the first field for A gets index 0 and the second gets index 2; a third
    // finds none and fails.
    if (e->mapped_mkey_fields[i] == nullptr && STRICMP(columns[i], column) == 0) {
      e->mapped_mkey_fields[i] = field;
      return 0;
    }
  }
  return LE_FAIL_INFO(-1, "requested column of the match field", column);
}

int init_steps(::StandardizedQE* e, LE_INSTANCE* instance, int num_tables, char** tables, int num_columns,
               char** columns, int num_props, LE_PROPERTY** props) {
  // Both come from _StandardizedQE_setup, which must have run first.
  if (e->qe == nullptr || e->cfg == nullptr) return LE_FAIL(-1, "_StandardizedQE_setup called");
  if (num_columns < 0 || (num_columns > 0 && columns == nullptr)) return LE_FAIL(LE_INVALID_VALUE, "columns");
  // A repeated init starts over: everything an earlier init made is dropped, while the inner
  // engine, configuration, library and booster name from setup stay. The standardizer is closed
  // before the match key is freed because it was initialised with that key.
  free_arrays(e);
  Stan_close(&e->stan_handle);
  MKey_free(e->mkey);
  e->mkey = nullptr;
  ListDelete(e->exclude_mfields);
  e->exclude_mfields = nullptr;
  std::free(e->HouseNumString);
  e->HouseNumString = nullptr;

  const int cfg_count = TableACGCfg_get_num_properties(e->cfg);
  LE_PROPERTY** cfg_props = TableACGCfg_get_properties(e->cfg);
  List* mfields = TableACGCfg_get_normal_mfields(e->cfg);
  if (mfields == nullptr) return LE_FAIL(-1, "address request's match fields");

  char value[256];
  // Without the property the house-number field is "HN".
  if (_LE_get_single_property(cfg_count, cfg_props, "StanRefDataHouseNumField", value) != 0)
    estrncpy(value, "HN", sizeof value);
  estrncpy(e->hn_field, value, sizeof e->hn_field);
  // The first match field with that variable name wins; if there is none, -1 stays and fetch adds
  // no house number to the text.
  e->hn_position = -1;
  for (int i = 0; i < ListGetCount(mfields) && e->hn_position < 0; ++i)
    if (STRICMP(mfield_at(mfields, i)->MKeyVarName, e->hn_field) == 0) e->hn_position = i;
  if (_LE_get_single_property(cfg_count, cfg_props, "StanRefDataHouseNumString", value) != 0)
    estrncpy(value, "1234", sizeof value);
  // One constant house number serves all rows: fetch puts this text where the house-number field
  // stands instead of reading a column.
  e->HouseNumString = strdup(value);
  if (e->HouseNumString == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "HouseNumString");

  // The house-number field goes in first, ahead of the configured exclusions, so map_mfield leaves
  // it raw even when no exclusion is configured.
  e->exclude_mfields = StrListNew(0);
  if (e->exclude_mfields == nullptr || StrListAdd(e->exclude_mfields, e->hn_field) != 0)
    return LE_FAIL(LE_OUT_OF_MEMORY, "exclude_mfields");
  {
    int n = 0;
    char** values = nullptr;
    _LE_property_get_property_values(cfg_count, cfg_props, "StanRefDataExcludeField", &n, &values);
    int rc = 0;
    // A failure ends the loop but does not return yet, so the property values are still freed
    // below.
    for (int i = 0; i < n && rc == 0; ++i)
      if (StrListAdd(e->exclude_mfields, values[i]) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "exclude_mfields");
    _LE_property_free_property_values(n, values);
    if (rc != 0) return rc;
  }

  // Surrogate columns stand for unset optional columns: the inner engine has no such table.
  e->num_columns = num_columns;
  // The extra element keeps the size above zero, so with no columns a null still means only out of
  // memory. qe_execute also takes a null mappings to mean that init has not run.
  e->mappings = static_cast<int32_t*>(std::calloc(static_cast<size_t>(num_columns) + 1, sizeof(int32_t)));
  char** passed = static_cast<char**>(std::calloc(static_cast<size_t>(num_columns) + 1, sizeof(char*)));
  if (e->mappings == nullptr || passed == nullptr) {
    std::free(passed);
    return LE_FAIL(LE_OUT_OF_MEMORY, "mappings");
  }
  int num_passed = 0;
  IDBEnv* env = TableACGCfg_get_db_env(e->cfg);
  // Mappings turn a requested column number into the inner engine's number. If the second of three
  // columns is a surrogate, mappings become 0, -1, 1 and two columns are passed on.
  for (int i = 0; i < num_columns; ++i) {
    char table[QUALIFIED_NAME_SIZE] = "";
    int rc = table_name(env, columns[i], table);
    if (rc != 0) {
      // Only the array is freed, here and after the inner init; the column names in it are the
      // caller's.
      std::free(passed);
      return LE_FAIL_CALL(rc, "table_name(DBEnv, column, table)");
    }
    if (STRICMP(table, kSurrogateTable) == 0) {
      e->mappings[i] = -1;
    } else {
      e->mappings[i] = num_passed;
      passed[num_passed++] = columns[i];
    }
  }
  // The inner engine sees num_passed columns, so from here on its column numbers differ from the
  // requested ones and must go through mappings.
  int rc = e->qe->vtbl->init(e->qe, instance, num_tables, tables, num_passed, passed, num_props, props);
  std::free(passed);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_init(qe, ...)");

  if (_LE_get_single_property(cfg_count, cfg_props, "FileSTN", value) != 0)
    return LE_FAIL_INFO(LE_PROPERTY_NOT_FOUND, "_LE_get_single_property(FileSTN)", "FileSTN");
  // The key has to exist before the standardizer, which is initialised with it; both use the
  // FileSTN value still held in value.
  rc = MKey_create(e->zolk_lib, value, &e->mkey);
  if (rc != 0) return LE_FAIL_CALL(rc, "MKey_create(zolk_lib, FileSTN, &mkey)");
  rc = Stan_init(e->zolk_lib, &e->stan_handle, e->mkey, value);
  if (rc != 0) return LE_FAIL_CALL(rc, "Stan_init(zolk_lib, &stan_handle, mkey, FileSTN)");

  {
    int n = 0;
    char** values = nullptr;
    _LE_property_get_property_values(cfg_count, cfg_props, "MKeyField", &n, &values);
    // Must come before the map_mfield loop, which decides by InpKeyName whether a field is mapped.
    rc = MFieldList_update_mfields_inp_key_names(mfields, n, values);
    _LE_property_free_property_values(n, values);
    if (rc != 0) return LE_FAIL_CALL(rc, "MFieldList_update_mfields_inp_key_names(MFields, MKeyField)");
  }

  // The query of the address request that this part answers.
  const char* query = nullptr;
  // Stops at the first query whose RD.<name>.Lox equals this part's booster name, ignoring case. A
  // query reached before the match must have that property, or the init fails.
  for (int q = 0; q < TableACGCfg_get_normal_query_count(e->cfg) && query == nullptr; ++q) {
    const char* name = TableACGCfg_get_normal_query_name(e->cfg, q);
    char key[300];
    std::snprintf(key, sizeof key, "RD.%s.Lox", name);
    if (_LE_get_single_property(cfg_count, cfg_props, key, value) != 0)
      return LE_FAIL_INFO(-1, "_LE_get_single_property(RD.<q>.Lox)", key);
    if (STRICMP(value, e->booster_name) == 0) query = name;
  }
  if (query == nullptr) return LE_FAIL_INFO(-1, "a query of the locator-index part", e->booster_name);

  // Zeroed memory matters: a null entry means that the column is unmapped, both to map_mfield and
  // to the value getters.
  e->mapped_mkey_fields = static_cast<MField**>(std::calloc(static_cast<size_t>(num_columns) + 1, sizeof(MField*)));
  if (e->mapped_mkey_fields == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "mapped_mkey_fields");
  {
    char key[300];
    std::snprintf(key, sizeof key, "RD.%s.MF", query);
    int n = 0;
    char** values = nullptr;
    _LE_property_get_property_values(cfg_count, cfg_props, key, &n, &values);
    rc = 0;
    // The order of the values counts, since for repeated columns the earlier value takes the
    // earlier column.
    for (int i = 0; i < n && rc == 0; ++i) rc = map_mfield(e, mfields, values[i], columns);
    _LE_property_free_property_values(n, values);
    if (rc != 0) return rc;
  }
  e->num_mfields = ListGetCount(mfields);
  e->mfield_inds = static_cast<int32_t*>(std::calloc(static_cast<size_t>(e->num_mfields) + 1, sizeof(int32_t)));
  if (e->mfield_inds == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "mfield_inds");
  // Turns the mapping round, from match field to inner column, so fetch can walk the fields in
  // their own order. With mappings 0, -1, 1, a field mapped to requested column 2 gets 1. A field
  // mapped to a surrogate gets -1: it adds nothing to the address text, though its column can
  // still be read from the match key.
  for (int f = 0; f < e->num_mfields; ++f) {
    e->mfield_inds[f] = -1;
    for (int i = 0; i < num_columns; ++i) {
      if (e->mapped_mkey_fields[i] == mfield_at(mfields, f)) {
        e->mfield_inds[f] = e->mappings[i];
        break;
      }
    }
  }
  return 0;
}

int qe_init(IQueryEngine* self, LE_INSTANCE* instance, int num_tables, char** tables, int num_columns, char** columns,
            int num_props, LE_PROPERTY** props) {
  return addrfind::guarded("StandardizedQE init", [&] {
    return init_steps(Q(self), instance, num_tables, tables, num_columns, columns, num_props, props);
  });
}

int qe_select(IQueryEngine* self, const char* where) {
  ::StandardizedQE* e = Q(self);
  if (e->qe == nullptr) return LE_FAIL(-1, "_StandardizedQE_setup called");
  // The condition goes to the inner engine unchanged.
  int rc = e->qe->vtbl->select(e->qe, where);
  return rc != 0 ? LE_FAIL_CALL(rc, "IQueryEngine_select(qe, where)") : 0;
}

// The definitions of the requested columns, made once: surrogate columns a one-character text, mapped columns a
// text of their field's length.
int make_column_defs(::StandardizedQE* e) {
  e->column_defs =
      static_cast<TZ_COLUMN_DEF*>(std::calloc(static_cast<size_t>(e->num_columns) + 1, sizeof(TZ_COLUMN_DEF)));
  e->buffers = static_cast<char**>(std::calloc(static_cast<size_t>(e->num_columns) + 1, sizeof(char*)));
  e->buffer_sizes = static_cast<int32_t*>(std::calloc(static_cast<size_t>(e->num_columns) + 1, sizeof(int32_t)));
  if (e->column_defs == nullptr || e->buffers == nullptr || e->buffer_sizes == nullptr) {
    std::free(e->column_defs);
    e->column_defs = nullptr;
    return LE_FAIL(LE_OUT_OF_MEMORY, "column_defs");
  }
  int16_t count = 0;
  TZ_COLUMN_DEF* inner = nullptr;
  // The inner engine has just been executed by qe_execute, and its definitions are numbered by
  // passed columns, hence the lookup through mappings below.
  int rc = e->qe->vtbl->describe(e->qe, &count, &inner);
  if (rc != 0) {
    rc = LE_FAIL_CALL(rc, "IQueryEngine_describe(qe, &count, &inner)");
  } else if (count > e->num_columns) {
    rc = LE_FAIL(-1, "inner columns <= num_columns");
  }
  for (int i = 0; i < e->num_columns && rc == 0; ++i) {
    TZ_COLUMN_DEF& d = e->column_defs[i];
    if (e->mappings[i] < 0) {
      // The requested index goes into the name, so several surrogates stay distinct: columns 1 and
      // 3 become surrogate_1 and surrogate_3.
      std::snprintf(d.column_name, sizeof d.column_name, "surrogate_%d", i);
      d.tze_type = kStringType;
      d.size = 1;
      d.decimal_digits = 0;
      d.nulls_allowed = 1;
      d.row_id_type = 3;
    } else if (e->mappings[i] < count) {
      d = inner[e->mappings[i]];
    } else {
      rc = LE_FAIL(-1, "inner engine describes every column");
      break;
    }
    // Comes after the copy so that type and length of the match field replace the inner ones; this
    // also applies to a mapped surrogate. Unmapped columns keep a null buffer because they are
    // read straight from the inner engine.
    if (e->mapped_mkey_fields[i] != nullptr) {
      d.tze_type = kStringType;
      d.size = e->mapped_mkey_fields[i]->Size;
      // One byte more than the field length, for the terminator.
      e->buffer_sizes[i] = e->mapped_mkey_fields[i]->Size + 1;
      e->buffers[i] = static_cast<char*>(std::calloc(static_cast<size_t>(e->buffer_sizes[i]), 1));
      if (e->buffers[i] == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "buffer");
    }
  }
  // The definitions were copied by value, so the inner engine's array can go back to the engine
  // that made it, on success and failure alike.
  if (inner != nullptr) e->qe->vtbl->free_descriptions(e->qe, inner);
  if (rc != 0) {
    // The next execute makes them again.
    for (int i = 0; i < e->num_columns; ++i) std::free(e->buffers[i]);
    // Only these three arrays are dropped. free_arrays would also take mappings and num_columns,
    // which the next execute needs.
    std::free(e->buffers);
    std::free(e->buffer_sizes);
    std::free(e->column_defs);
    e->buffers = nullptr;
    e->buffer_sizes = nullptr;
    e->column_defs = nullptr;
  }
  return rc;
}

int qe_execute(IQueryEngine* self) {
  ::StandardizedQE* e = Q(self);
  if (e->qe == nullptr || e->mappings == nullptr) return LE_FAIL(-1, "engine initialised");
  int rc = e->qe->vtbl->execute(e->qe);
  if (rc != 0) return LE_FAIL_CALL(rc, "IQueryEngine_execute(qe)");
  // A repeated execute keeps the definitions and buffers; free_arrays, run by init, clears them so
  // that they are made for the new columns.
  return e->column_defs == nullptr ? make_column_defs(e) : 0;
}

int qe_describe(IQueryEngine* self, int16_t* count, TZ_COLUMN_DEF** definitions) {
  ::StandardizedQE* e = Q(self);
  if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count && definitions");
  *definitions = nullptr;
  *count = 0;
  // The definitions exist only after an execute. The outputs were already set to null and 0, so a
  // failure leaves nothing stale.
  if (e->column_defs == nullptr) return LE_FAIL(-1, "executed before described");
  // The caller gets a copy, so freeing it leaves the engine's own definitions intact.
  auto* defs = static_cast<TZ_COLUMN_DEF*>(
      std::calloc(static_cast<size_t>(e->num_columns) + 1, sizeof(TZ_COLUMN_DEF)));
  if (defs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "definitions");
  std::memcpy(defs, e->column_defs, static_cast<size_t>(e->num_columns) * sizeof(TZ_COLUMN_DEF));
  *definitions = defs;
  *count = static_cast<int16_t>(e->num_columns);
  return 0;
}

int fetch_steps(::StandardizedQE* e) {
  if (e->qe == nullptr || e->mfield_inds == nullptr) return LE_FAIL(-1, "engine initialised");
  int rc = e->qe->vtbl->fetch(e->qe);
  // The inner result is passed on unchanged and is not recorded here; the match key keeps its
  // earlier content.
  if (rc != 0) return rc;
  Buffer text;
  Buffer_init(&text);
  int pieces = 0;
  char value[1024];
  // Builds the text in match-field order with single spaces, skipping empty values. A house number
  // 1234 in first place followed by "MAIN", "" and "ST" gives "1234 MAIN ST". Errors end the loop
  // through rc instead of returning, so Buffer_done below is reached.
  for (int f = 0; f < e->num_mfields && rc == 0; ++f) {
    const char* piece = nullptr;
    // Tested before the column number, so the constant is used for the house-number field.
    if (f == e->hn_position) {
      piece = e->HouseNumString;
    } else if (e->mfield_inds[f] >= 0) {
      // Cleared for each field, so text from the previous one cannot be taken for this one's.
      value[0] = '\0';
      rc = e->qe->vtbl->get_string_value(e->qe, static_cast<int16_t>(e->mfield_inds[f]), value, sizeof value);
      if (rc != 0) rc = LE_FAIL_CALL(rc, "IQueryEngine_get_string_value(qe, mfield_inds[f], value)");
      piece = value;
    }
    if (rc == 0 && piece != nullptr && piece[0] != '\0') {
      // The count goes up with each piece added, so the space comes before the second and later
      // ones and never leads the text.
      if (pieces++ > 0) rc = Buffer_add_char(&text, ' ');
      if (rc == 0) rc = Buffer_add(&text, piece);
    }
  }
  if (rc == 0) {
    // A row that does not standardize keeps its raw values; the failure stays recorded with the address.
    e->stan_result = Stan_standardize(e->stan_handle, e->mkey, Buffer_get(&text));
  }
  Buffer_done(&text);
  return rc;
}

int qe_fetch(IQueryEngine* self) {
  return addrfind::guarded("StandardizedQE fetch", [&] { return fetch_steps(Q(self)); });
}

int qe_get_value(IQueryEngine* self, int16_t column, void** value) {
  ::StandardizedQE* e = Q(self);
  if (value == nullptr) return LE_FAIL(LE_INVALID_POINTER, "value");
  if (column < 0 || column >= e->num_columns) return LE_FAIL(LE_INVALID_VALUE, "column in range");
  MField* field = e->mapped_mkey_fields != nullptr ? e->mapped_mkey_fields[column] : nullptr;
  // When the row did not standardize, a mapped column falls through to its raw value. Each mapped
  // column has its own buffer, so pointers for different columns can be held together, but reading
  // the same column again overwrites its text.
  if (e->stan_result == 0 && field != nullptr && e->buffers != nullptr) {
    int rc = MKey_get_field_value(e->mkey, field->MKeyVarName, e->buffers[column], e->buffer_sizes[column]);
    if (rc != 0) return LE_FAIL_CALL(rc, "MKey_get_field_value(mkey, MKeyVarName, buffer, size)");
    *value = e->buffers[column];
    return 0;
  }
  // Reached by a surrogate that is unmapped or whose row did not standardize; the inner engine has
  // no column to ask.
  if (e->mappings[column] < 0) {
    // Static, because the caller uses the pointer after this call returns.
    static char empty[1] = "";
    *value = empty;
    return 0;
  }
  return e->qe->vtbl->get_value(e->qe, static_cast<int16_t>(e->mappings[column]), value);
}

int qe_get_string_value(IQueryEngine* self, int16_t column, char* buffer, int size) {
  ::StandardizedQE* e = Q(self);
  if (buffer == nullptr) return LE_FAIL(LE_INVALID_POINTER, "buffer");
  if (column < 0 || column >= e->num_columns) return LE_FAIL(LE_INVALID_VALUE, "column in range");
  MField* field = e->mapped_mkey_fields != nullptr ? e->mapped_mkey_fields[column] : nullptr;
  // Writes straight into the caller's buffer, so the column buffers made at execute are not
  // needed. A field without a variable name falls through to the raw value.
  if (e->stan_result == 0 && field != nullptr && field->MKeyVarName[0] != '\0') {
    int rc = MKey_get_field_value(e->mkey, field->MKeyVarName, buffer, size);
    return rc != 0 ? LE_FAIL_CALL(rc, "MKey_get_field_value(mkey, MKeyVarName, buffer, size)") : 0;
  }
  if (e->mappings[column] < 0) {
    // With a size of 0 there is no room even for the terminator, so the buffer stays untouched.
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return e->qe->vtbl->get_string_value(e->qe, static_cast<int16_t>(e->mappings[column]), buffer, size);
}

constexpr IQueryEngineVtbl g_engine = ReadOnly::vtbl<::StandardizedQE>(
    {qe_init, qe_select, qe_execute, qe_describe, Inner::get_shape_parameters, qe_fetch, qe_get_value,
     qe_get_string_value, Inner::close});
// Slot 1 matches the place of IVersionCtl in kInterfaces.
constexpr IVersionCtlVtbl g_version = Inner::version_vtbl<1>();

}  // namespace

int _StandardizedQE_setup(StandardizedQE* engine, IQueryEngine* inner, TableACGCfg* cfg, ZOLK_LIB* zolk_lib,
                          const char* booster_name) {
  if (engine == nullptr || inner == nullptr) return LE_FAIL(LE_INVALID_VALUE, "engine && inner");
  // An engine is set up once; a second call would replace the inner engine without releasing it.
  if (engine->qe != nullptr) return LE_FAIL(-1, "qe == NULL");
  if (zolk_lib == nullptr) return LE_FAIL(LE_INVALID_VALUE, "zolk_lib != NULL");
  // The name is copied before the reference is taken, so running out of memory leaves the engine
  // unchanged and no reference to give back. A null name becomes empty text.
  char* name = strdup(booster_name != nullptr ? booster_name : "");
  if (name == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "booster_name");
  // This reference is released in done. cfg and zolk_lib are stored as plain pointers that done
  // does not free, so they must stay valid while the engine uses them.
  inner->vtbl->add_ref(inner);
  engine->qe = inner;
  engine->cfg = cfg;
  engine->zolk_lib = zolk_lib;
  engine->booster_name = name;
  return 0;
}

const addrfind::ClassInterfaces<2> kInterfaces = {{&IID_IQueryEngine, &IID_IVersionCtl}, {&g_engine, &g_version}};
AF_CLASS_MEMBER_MAP(StandardizedQE, kInterfaces)
void StandardizedQE::set_tables(StandardizedQE* e) {
  kInterfaces.set(e);
  e->hn_position = -1;  // a made engine has no house-number field yet
}
int StandardizedQE::done(void* object) {
  auto* e = static_cast<::StandardizedQE*>(object);
  free_arrays(e);
  addrfind::release(e->qe);
  std::free(e->booster_name);
  std::free(e->HouseNumString);
  // Same order as in init_steps: the standardizer goes before the match key it was given.
  Stan_close(&e->stan_handle);
  MKey_free(e->mkey);
  ListDelete(e->exclude_mfields);
  return 0;
}

AF_CLASS_FUNCTIONS(StandardizedQE, IQueryEngine, IVersionCtl)
