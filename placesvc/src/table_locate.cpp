// table_locate.cpp: one run of a table locate: the input query at the calling stream's state, the output statement
// (an insert, or an update by the output rows' keys), the batch through the engine with its input and output
// callbacks, and the progress of the run in the session's error output and to a client that follows it.
#include "table_locate.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "placecore/le_row.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

int stream_fetch(TableLocateHandle* h) { return TZ_stream_fetch(h->in_stream); }

int check(TableLocateHandle* h, TZ_STREAM* stream, int rc, const char* step) {
  if (rc == 0) return 0;
  LE_check_error(h->connection, stream, rc, step);
  return LE_FAIL_CALL(rc, step);
}

// A key column's value as bytes that compare as the database compares values of the output key column's type:
// numbers by value, texts whole (a fixed-length character column's trailing blanks do not count, as PostgreSQL
// pads and compares them), a null as itself. -1 for a type no key compares in.
int key_value(IRow* row, int16_t column, int32_t type, bool padded, std::string* out) {
  void* v = nullptr;
  const int rc = IRow_get_value(row, column, &v);
  if (rc <= -1000 || v == nullptr) {
    out->push_back('N');
    return 0;
  }
  if (rc != 0) return rc;
  std::string bytes;
  switch (type) {
    case 1: bytes = std::to_string(*static_cast<const int16_t*>(v)); break;
    case 2: bytes = std::to_string(*static_cast<const int32_t*>(v)); break;
    case 11: bytes = std::to_string(*static_cast<const int64_t*>(v)); break;
    case 3:
    case 4: {
      double d = type == 3 ? double(*static_cast<const float*>(v)) : *static_cast<const double*>(v);
      if (d == 0) d = 0;  // -0 is 0
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", d);
      bytes = text;
      break;
    }
    case 5: {
      bytes = static_cast<const char*>(v);
      if (padded) bytes.erase(bytes.find_last_not_of(' ') + 1);
      break;
    }
    case 14: {
      std::u16string text(static_cast<const char16_t*>(v));
      if (padded) text.erase(text.find_last_not_of(u' ') + 1);
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
      break;
    }
    case 7: {
      char text[64] = "";
      IRow_get_string_value(row, column, text, sizeof text);
      bytes = text;
      break;
    }
    default: return -1;
  }
  // Each value behind its length, so that no two keys of several columns join to the same bytes.
  *out += 'V' + std::to_string(bytes.size()) + ':' + bytes;
  return 0;
}

// The keys of a row as one comparable text (key_value of each), the row's key columns being `first` onwards and of
// the output key columns' types.
int key_of(TableLocateHandle* h, IRow* row, int first, std::string* key) {
  key->clear();
  for (int k = 0; k < h->num_keys; ++k) {
    const int rc = key_value(row, int16_t(first + k), h->key_types[size_t(k)], h->key_padded[size_t(k)] != 0, key);
    if (rc != 0) return rc;
  }
  return 0;
}

// A host call by name: the session program's, or, for a session run on a thread of its client's process (direct
// connect), its library's, which keeps its names to itself.
void* host_symbol(const char* name) {
  if (void* p = dlsym(RTLD_DEFAULT, name)) return p;
  void* library = dlopen("libsessiond.so", RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* p = dlsym(library, name);
  dlclose(library);  // the session holds it still
  return p;
}

// What the session offers its plug-ins while they run: its log, whether its client is still there, and the
// progress its client may follow (which answers whether the client asked to stop). Looked up by name, so that the
// functions run (logging to stderr) under a host without them.
struct Host {
  void (*log)(const char*) = nullptr;
  int (*client_gone)() = nullptr;
  int (*progress)(int64_t, int64_t, int) = nullptr;
  Host() {
    log = reinterpret_cast<void (*)(const char*)>(host_symbol("SSA_host_log"));
    client_gone = reinterpret_cast<int (*)()>(host_symbol("SSA_host_client_gone"));
    progress = reinterpret_cast<int (*)(int64_t, int64_t, int)>(host_symbol("SSA_host_progress"));
  }
};

const Host& host() {
  static const Host h;
  return h;
}

void log_line(const std::string& text) {
  if (host().log != nullptr) {
    host().log(text.c_str());
  } else {
    TZS_print_tzeerr(nullptr, 1, "%s\n", text.c_str());
  }
}

// How often the run looks whether its client is still there or asked it to stop (a cheap poll of the session's
// socket), and tells the host how far it is.
constexpr int64_t kClientCheckRows = 256;

// Rows done for the client: located, or skipped as an earlier run's. Answers 1 when the client asked to stop.
int tell_progress(TableLocateHandle* h, int last) {
  const TableLocateProgress& p = h->progress;
  return host().progress != nullptr ? host().progress(p.done + p.skipped, p.selected, last) : 0;
}

// The check before the next row: the rows before it are whole, so the run can end here.
int check_client(TableLocateHandle* h) {
  if (host().client_gone != nullptr && host().client_gone() != 0)
    return LE_FAIL_INFO(LE_OPERATION_CANCELLED, "client still there", "the client is gone");
  if (h->progress.done > 0 && tell_progress(h, 0) != 0)
    return LE_FAIL_INFO(LE_OPERATION_CANCELLED, "no stop asked for", "the client asked the run to stop");
  return 0;
}

void log_progress(TableLocateHandle* h, const char* what) {
  const TableLocateProgress& p = h->progress;
  std::string line = std::string("Locate table into ") + h->output_table + ": " + what + " " + std::to_string(p.done);
  if (p.selected >= 0) line += " of " + std::to_string(p.selected);
  line += " rows located, " + std::to_string(p.written) + " rows written";
  if (p.skipped > 0) line += ", " + std::to_string(p.skipped) + " rows located before skipped";
  log_line(line + ".");
}

// The keys the output table holds already (insert mode with keys), read at the run's state. Each text key is read
// twice, as stored and cast to varchar: where the two differ the column pads its values (char(n)), and its trailing
// blanks do not count.
int read_done_keys(TableLocateHandle* h) {
  TZ_COLUMN_DEF* out_defs = nullptr;
  IRow_get_fields(h->out_row, nullptr, &out_defs);
  std::vector<std::string> items;
  std::vector<int> cast_of(size_t(h->num_keys), -1);  // the position of a text key's cast, -1 for none
  h->key_types.assign(size_t(h->num_keys), 0);
  h->key_padded.assign(size_t(h->num_keys), 0);
  for (int k = 0; k < h->num_keys; ++k) {
    const TZ_COLUMN_DEF& d = out_defs[k];
    h->key_types[size_t(k)] = d.tze_type;
    switch (d.tze_type) {
      case 1: case 2: case 3: case 4: case 5: case 7: case 11: case 14: break;
      default: return LE_FAIL_INFO(-1, "output key column of a type that compares", d.column_name);
    }
    items.push_back(h->out_key_columns[size_t(k)]);
  }
  for (int k = 0; k < h->num_keys; ++k) {
    const TZ_COLUMN_DEF& d = out_defs[k];
    if (d.tze_type != 5 || d.size <= 0) continue;
    cast_of[size_t(k)] = int(items.size());
    items.push_back("CAST(" + h->out_key_columns[size_t(k)] + " AS varchar(" + std::to_string(d.size) + "))");
  }
  TZ_STREAM* s = nullptr;
  int rc = TZ_stream_create(h->connection, &s);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_stream_create(connection)");
  _TZ_Construct* c = nullptr;
  std::vector<const char*> names;
  for (const std::string& item : items) names.push_back(item.c_str());
  IRow* row = nullptr;
  ITzeRow* tze_row = nullptr;
  rc = TZ_stream_set_state64(s, h->stream_info.state_id, h->stream_info.second_state_id,
                             h->stream_info.difference_type);
  if (rc == 0) rc = TZ_sql_construct_alloc(1, &c);
  if (rc == 0) rc = TZ_sql_construct_set_table(c, 0, h->output_table);
  if (rc == 0) rc = TZ_stream_query(s, int16_t(names.size()), names.data(), c);
  if (rc == 0) rc = TZ_stream_execute(s);
  rc = check(h, s, rc, "query of the output table's keys");
  if (rc == 0 && (row = NewRow()) == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "NewRow()");
  if (rc == 0) rc = IRow_query_interface(row, &IID_ITzeRow, reinterpret_cast<void**>(&tze_row));
  if (rc == 0) rc = ITzeRow_init_on_stream(tze_row, h->le_instance, s);
  if (rc == 0) rc = ITzeRow_bind_to_stream_as_input(tze_row, s);
  // Each stored key column as read and, for a text, without its trailing blanks: which one counts is known once
  // every row has told whether its column pads.
  std::vector<std::vector<std::pair<std::string, std::string>>> stored;
  while (rc == 0) {
    const int f = TZ_stream_fetch(s);
    if (f == LE_FINISHED) break;
    if ((rc = check(h, s, f, "fetch of the output table's keys")) != 0) break;
    std::vector<std::pair<std::string, std::string>> parts(size_t(h->num_keys));
    for (int k = 0; k < h->num_keys && rc == 0; ++k) {
      const int32_t type = h->key_types[size_t(k)];
      rc = key_value(row, int16_t(k), type, false, &parts[size_t(k)].first);
      if (rc == 0 && cast_of[size_t(k)] >= 0) {
        rc = key_value(row, int16_t(k), type, true, &parts[size_t(k)].second);
        void* value = nullptr;
        void* cast = nullptr;
        if (rc == 0 && IRow_get_value(row, int16_t(k), &value) == 0 &&
            IRow_get_value(row, int16_t(cast_of[size_t(k)]), &cast) == 0 &&
            std::strcmp(static_cast<const char*>(value), static_cast<const char*>(cast)) != 0)
          h->key_padded[size_t(k)] = 1;
      }
    }
    if (rc != 0) rc = LE_FAIL_CALL(rc, "key_value(output key)");
    stored.push_back(std::move(parts));
  }
  for (const auto& parts : stored) {
    std::string key;
    for (int k = 0; k < h->num_keys; ++k)
      key += h->key_padded[size_t(k)] != 0 ? parts[size_t(k)].second : parts[size_t(k)].first;
    h->done_keys.insert(std::move(key));
  }
  if (tze_row != nullptr) ITzeRow_release(tze_row);
  if (row != nullptr) IRow_release(row);
  TZ_sql_construct_free(c);
  TZ_stream_free(s);
  return rc;
}

// Whether the output table held the keys of a cached input row when the run began: the keys converted to the output
// key columns' types, as the insert writes them, and compared there. A key that does not convert is not there.
bool located_before(TableLocateHandle* h, BatchRow* row) {
  TZ_COLUMN_DEF* in_defs = nullptr;
  IRow_get_fields(row->irow, nullptr, &in_defs);
  for (int k = 0; k < h->num_keys; ++k) {
    void* value = nullptr;
    if (IRow_get_value(row->irow, int16_t(k), &value) <= -1000) value = nullptr;
    if (ITzeRow_set_value_convert(h->key_tze_row, int16_t(k), value, &in_defs[k]) != 0) return false;
  }
  std::string key;
  return key_of(h, h->key_row, 0, &key) == 0 && h->done_keys.count(key) != 0;
}

// Rows selected, counted at the run's state before the run reads them, so that its progress says "of how many"
// from the first report on. `column` is a column the input query reads (a count of rows, not of its values). Only
// a guide: the run's own reads decide, and a failed count leaves the number unknown (-1) without failing the run.
constexpr int32_t kStatsRowCount = 0x10;  // the row count of the statistics request

void count_selected(TableLocateHandle* h, const _TZ_Construct* sqlc, const char* column) {
  if (sqlc == nullptr || sqlc->table_count < 1 || sqlc->tables == nullptr || sqlc->tables[0] == nullptr) return;
  char* table = nullptr;
  char* where = nullptr;
  TZ_STREAM* s = nullptr;
  _TZ_QueryInfo* query = nullptr;
  TZ_COLUMN_STATS stats{};
  int rc = TZS_wstr_to_utf8_alloc(sqlc->tables[0], 0, &table);
  if (rc == 0 && sqlc->where != nullptr) rc = TZS_wstr_to_utf8_alloc(sqlc->where, 0, &where);
  if (rc == 0) rc = TZ_stream_create(h->connection, &s);
  if (rc == 0)
    rc = TZ_stream_set_state64(s, h->stream_info.state_id, h->stream_info.second_state_id,
                               h->stream_info.difference_type);
  if (rc == 0) rc = TZ_queryinfo_create(&query);
  const char* tables[] = {table};
  if (rc == 0) rc = TZ_queryinfo_set_tables(query, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_where_clause(query, where);
  if (rc == 0) rc = TZ_stream_calculate_table_stats(s, column, kStatsRowCount, query, 0, &stats);
  if (rc == 0) h->progress.selected = stats.row_count;
  TZ_column_stats_free(&stats);
  TZ_queryinfo_free(query);
  TZ_stream_free(s);
  std::free(where);
  std::free(table);
}

// One row of a statement that takes no outside text: its first column as text into *out when out is given.
int run_fixed_sql(TableLocateHandle* h, const std::string& sql, std::string* out, const char* step) {
  TZ_STREAM* s = nullptr;
  int rc = TZ_stream_create(h->connection, &s);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_stream_create(connection)");
  rc = TZ_stream_prepare_sql(s, sql.c_str());
  if (rc == 0) rc = TZ_stream_execute(s);
  if (rc == 0) rc = TZ_stream_fetch(s);
  if (rc == 0 && out != nullptr) {
    char text[256] = "";
    rc = TZ_stream_get_string(s, 1, text, int(sizeof text));
    *out = text;
  }
  while (rc == 0) rc = TZ_stream_fetch(s);
  if (rc == LE_FINISHED) rc = 0;
  rc = check(h, s, rc, step);
  TZ_stream_free(s);
  return rc;
}

// Runs into one output table follow one another: each holds a lock of the table until its transaction ends, so a
// second run waits for the first and then sees its rows (the rerun rule skips them). The lock is keyed by numbers
// alone, a class of its own and a hash of the table's name (lower-cased as the session reads names, qualified by
// the user when it is not), so nothing a client names enters the statement.
int lock_output_table(TableLocateHandle* h) {
  constexpr int32_t kLockClass = 0x544c4f43;  // 'TLOC'
  std::string name;
  for (const char* p = h->output_table; *p != 0; ++p) name += char(std::tolower(static_cast<unsigned char>(*p)));
  int rc = 0;
  if (name.find('.') == std::string::npos) {
    std::string user;
    rc = run_fixed_sql(h, "SELECT CAST(current_user AS varchar(128))", &user, "the user owning the output table");
    if (rc != 0) return rc;
    name = user + "." + name;
  }
  // FNV-1a: the same key in every session for the same table.
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  const std::string sql = "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", " +
                          std::to_string(static_cast<int32_t>(hash)) + ")";
  return run_fixed_sql(h, sql, nullptr, "lock of the output table for the run");
}

// The row into which an input row's keys are converted to the output key columns' types.
int make_key_row(TableLocateHandle* h) {
  TZ_COLUMN_DEF* out_defs = nullptr;
  IRow_get_fields(h->out_row, nullptr, &out_defs);
  if ((h->key_row = NewRow()) == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow(keys)");
  int rc = IRow_query_interface(h->key_row, &IID_ITzeRow, reinterpret_cast<void**>(&h->key_tze_row));
  if (rc != 0) return LE_FAIL_CALL(rc, "IRow_query_interface(keys, ITzeRow)");
  const TZ_COLUMN_DEF* sets[] = {out_defs};
  const int16_t counts[] = {int16_t(h->num_keys)};
  rc = ITzeRow_init(h->key_tze_row, h->le_instance, 1, counts, sets);
  return rc == 0 ? 0 : LE_FAIL_CALL(rc, "ITzeRow_init(keys)");
}

// Row set-up on a stream's columns.
int row_on_stream(TableLocateHandle* h, IRow* row, TZ_STREAM* stream, ITzeRow** out) {
  ITzeRow* t = nullptr;
  int rc = IRow_query_interface(row, &IID_ITzeRow, reinterpret_cast<void**>(&t));
  if (rc == 0) rc = ITzeRow_init_on_stream(t, h->le_instance, stream);
  if (rc != 0) {
    if (t != nullptr) ITzeRow_release(t);
    return LE_FAIL_CALL(rc, "ITzeRow_init_on_stream(row, stream)");
  }
  *out = t;
  return 0;
}

// The output layer's reference for every shape column of out_row; the last such column takes the shapes.
int output_coordref(TableLocateHandle* h) {
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  IRow_get_fields(h->out_row, &count, &defs);
  _DB_LayerRecord* layer = nullptr;
  int rc = 0;
  for (int16_t i = 0; i < count && rc == 0; ++i) {
    if (defs[i].tze_type != 8) continue;
    if (layer == nullptr && (rc = TZ_layerinfo_create(&layer)) != 0) break;
    void* native = nullptr;
    rc = TZ_layer_get_info(h->connection, h->output_table, defs[i].column_name, layer);
    if (rc == 0) rc = LE_coordref_get_native_handle(h->output_coordref, &native);
    if (rc == 0) rc = TZ_layerinfo_get_coordref(layer, static_cast<HxCoordRef*>(native));
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "output layer's coordinate reference");
      break;
    }
    void* shape = nullptr;
    if ((rc = IRow_get_value(h->out_row, i, &shape)) == 0)
      rc = LE_shape_set_coordref(static_cast<LE_SHAPE*>(shape), h->output_coordref);
    if (rc != 0) rc = LE_FAIL_CALL(rc, "LE_shape_set_coordref(row shape, output coordref)");
    h->shape_column = i;
  }
  TZ_layerinfo_free(layer);
  return rc;
}

int output_pointers(TableLocateHandle* h, int first) {
  int c = first;
  for (int i = 0; i < h->num_outputs; ++i) {
    h->outputs[i] = nullptr;
    if (!h->output_columns_present[i]) continue;
    if (c == h->shape_column) {
      h->outputs[i] = h->transformation_shape;
    } else {
      int rc = ITzeRow_get_value_direct(h->out_tze_row, int16_t(c), &h->outputs[i]);
      if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_get_value_direct(out row)");
    }
    ++c;
  }
  return 0;
}

int prepare_insert(TableLocateHandle* h, char** out_key_columns, char** output_columns) {
  std::vector<const char*> list;
  for (int k = 0; k < h->num_keys; ++k) list.push_back(out_key_columns[k]);
  for (int i = 0; i < h->num_outputs; ++i) {
    if (h->output_columns_present[i]) list.push_back(output_columns[i]);
  }
  int rc = TZ_stream_insert_table(h->out_stream, h->output_table, int16_t(list.size()), list.data());
  if ((rc = check(h, h->out_stream, rc, "TZ_stream_insert_table(out_stream)")) != 0) return rc;
  if ((rc = row_on_stream(h, h->out_row, h->out_stream, &h->out_tze_row)) != 0) return rc;
  rc = ITzeRow_bind_to_stream_as_output(h->out_tze_row, h->out_stream);
  if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_bind_to_stream_as_output(out row)");
  if ((rc = output_coordref(h)) != 0) return rc;
  return output_pointers(h, h->num_keys);
}

int prepare_update(TableLocateHandle* h, char** out_key_columns, char** output_columns) {
  h->update_columns = ListNew();
  if (h->update_columns == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "ListNew(update columns)");
  int32_t n = 0;
  _DB_ColumnDefinition* wide = nullptr;
  int rc = TZ_table_describe(h->connection, h->output_table, &n, &wide);
  if ((rc = check(h, nullptr, rc, "TZ_table_describe(output table)")) != 0) return rc;
  std::vector<TZ_COLUMN_DEF> table(size_t(n > 0 ? n : 0));
  for (int32_t i = 0; i < n; ++i) TZS_column_def_to_narrow(&wide[i], &table[size_t(i)]);
  TZ_table_free_descriptions(wide);
  // Outputs left unwritten (empty names) need no column of their own.
  int written = 0;
  for (int i = 0; i < h->num_outputs; ++i) written += h->output_columns_present[i] ? 1 : 0;
  if (n < h->num_keys + written) return LE_FAIL(-1, "output table has a column for every key and written output");
  h->update_key_column_defs =
      static_cast<TZ_COLUMN_DEF*>(std::calloc(size_t(h->num_keys > 0 ? h->num_keys : 1), sizeof(TZ_COLUMN_DEF)));
  if (h->update_key_column_defs == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(key columns)");
  for (int k = 0; k < h->num_keys; ++k) {
    const int c = find_column(n, table.data(), out_key_columns[k]);
    if (c < 0) return LE_FAIL_INFO(LE_COLUMN_NOT_FOUND, "output key column in the output table", out_key_columns[k]);
    h->update_key_column_defs[k] = table[size_t(c)];
  }
  std::vector<TZ_COLUMN_DEF> records;
  for (int i = 0; i < h->num_outputs; ++i) {
    if (!h->output_columns_present[i]) continue;
    const int c = find_column(n, table.data(), output_columns[i]);
    if (c < 0) return LE_FAIL_INFO(LE_COLUMN_NOT_FOUND, "output column in the output table", output_columns[i]);
    records.push_back(table[size_t(c)]);
    if (ListAdd(h->update_columns, strdup(table[size_t(c)].column_name)) != 0)
      return LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(update columns)");
  }
  rc = IRow_query_interface(h->out_row, &IID_ITzeRow, reinterpret_cast<void**>(&h->out_tze_row));
  if (rc == 0) {
    const TZ_COLUMN_DEF* sets[] = {records.data()};
    const int16_t counts[] = {int16_t(records.size())};
    rc = ITzeRow_init(h->out_tze_row, h->le_instance, 1, counts, sets);
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_init(out row, update columns)");
  if ((rc = output_coordref(h)) != 0) return rc;
  return output_pointers(h, 0);
}

// The engine's next input row: from the cache, refilled when used up; -4 at the end. In insert mode with keys, a
// row whose keys the output table held when the run began was located by an earlier run and is skipped.
int input_callback(void* batch, void** row_context) {
  auto* h = static_cast<TableLocateHandle*>(batch);
  if (h->progress.done % kClientCheckRows == 0) {
    if (const int rc = check_client(h)) return rc;
  }
  BatchRow* row = nullptr;
  for (;;) {
    row = static_cast<BatchRow*>(ListGetNext(h->cache));
    if (row == nullptr) {
      const int rc = TableLocateHandle_read_cache(h);
      if (rc != 0) return rc;
      // A load short of the cache size holds the last rows: now the rows selected are known.
      if (h->progress.selected < 0 && ListGetCount(h->cache) < h->presort_cache_size)
        h->progress.selected = h->progress.done + h->progress.skipped + ListGetCount(h->cache);
      row = static_cast<BatchRow*>(ListGetNext(h->cache));
      if (row == nullptr) return LE_FINISHED;
    }
    if (!h->skip_done_keys || !located_before(h, row)) break;
    ++h->progress.skipped;
  }
  int present = 0;
  for (int i = 0; i < h->num_inputs; ++i) {
    h->inputs[i] = nullptr;
    if (!h->input_columns_present[i]) continue;
    void* value = nullptr;
    const int rc = IRow_get_value(row->irow, int16_t(h->num_keys + present++), &value);
    if (rc <= -1000) continue;
    if (rc != 0) return LE_FAIL_CALL(rc, "IRow_get_value(cached row, input)");
    h->inputs[i] = value;
  }
  *row_context = row;
  h->current_row = row;
  h->current_row_writes = 0;
  return 0;
}

void shape_to_output(TableLocateHandle* h) {
  if (h->shape_column < 0) return;
  void* shape = nullptr;
  if (IRow_get_value(h->out_row, h->shape_column, &shape) != 0 || shape == nullptr) return;
  if (LE_shape_change_coordref(h->transformation_shape, h->output_coordref, nullptr, static_cast<LE_SHAPE*>(shape)) !=
      0)
    LE_shape_make_nil(static_cast<LE_SHAPE*>(shape));
}

void copy_indicators(TableLocateHandle* h, int first) {
  int16_t* indicators = nullptr;
  ITzeRow_get_indicators_direct(h->out_tze_row, &indicators);
  int c = first;
  for (int i = 0; i < h->num_outputs; ++i) {
    if (!h->output_columns_present[i]) continue;
    indicators[c++] = h->out_indicators[i];
  }
}

void row_done(TableLocateHandle* h) {
  ++h->progress.done;
  if (h->progress.done >= h->next_progress) {
    log_progress(h, "so far");
    h->next_progress += h->progress_step;
  }
}

int insert_callback(void* batch, void* row_context, int code) {
  auto* h = static_cast<TableLocateHandle*>(batch);
  if (code == LE_FINISHED) {
    row_done(h);
    return 0;
  }
  auto* row = static_cast<BatchRow*>(row_context);
  shape_to_output(h);
  TZ_COLUMN_DEF* defs = nullptr;
  int16_t count = 0;
  IRow_get_fields(row->irow, &count, &defs);
  for (int k = 0; k < h->num_keys; ++k) {
    void* value = nullptr;
    int rc = IRow_get_value(row->irow, int16_t(k), &value);
    if (rc <= -1000) {
      IRow_set_value(h->out_row, int16_t(k), nullptr);
      continue;
    }
    if (rc == 0) rc = ITzeRow_set_value_convert(h->out_tze_row, int16_t(k), value, &defs[k]);
    if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_set_value_convert(out row, key)");
  }
  copy_indicators(h, h->num_keys);
  int rc = TZ_stream_execute_insert(h->out_stream);
  if ((rc = check(h, h->out_stream, rc, "TZ_stream_execute_insert(out_stream)")) != 0) return rc;
  ++h->progress.written;
  return 0;
}

int update_callback(void* batch, void* row_context, int code) {
  auto* h = static_cast<TableLocateHandle*>(batch);
  if (code == LE_FINISHED) {
    row_done(h);
    return 0;
  }
  // The first candidate is the best: later ones of the same row would only overwrite it.
  if (h->current_row_writes++ > 0) return 0;
  auto* row = static_cast<BatchRow*>(row_context);
  shape_to_output(h);
  int rc = table_locate_update_where(h, row->irow, &h->update_where);
  if (rc != 0) return rc;
  std::vector<const char*> columns;
  for (int i = 0; i < ListGetCount(h->update_columns); ++i)
    columns.push_back(static_cast<const char*>(ListGet(h->update_columns, i)));
  rc = TZ_stream_update_table(h->out_stream, h->output_table, int16_t(columns.size()), columns.data(),
                              h->update_where.c_str());
  if ((rc = check(h, h->out_stream, rc, "TZ_stream_update_table(out_stream)")) != 0) return rc;
  rc = ITzeRow_bind_to_stream_as_output(h->out_tze_row, h->out_stream);
  if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_bind_to_stream_as_output(out row)");
  copy_indicators(h, 0);
  rc = TZ_stream_execute_update(h->out_stream);
  if (rc >= -1000 && (rc = check(h, h->out_stream, rc, "TZ_stream_execute_update(out_stream)")) != 0) return rc;
  if (rc == 0) ++h->progress.written;
  TZ_stream_close(h->out_stream, 0);
  return 0;
}

}  // namespace

bool table_locate_plain_name(const char* name) {
  if (name == nullptr || *name == 0) return false;
  int parts = 0;
  const char* p = name;
  for (;;) {
    if (!(std::isalpha(static_cast<unsigned char>(*p)) || *p == '_')) return false;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '$') ++p;
    ++parts;
    if (*p == 0) return true;
    if (*p != '.' || parts == 2) return false;
    ++p;
  }
}

int table_locate_update_where(TableLocateHandle* h, IRow* row, std::string* where) {
  where->assign("(");
  for (int k = 0; k < h->num_keys; ++k) {
    if (k > 0) where->append(") AND (");
    const TZ_COLUMN_DEF& key = h->update_key_column_defs[k];
    where->append(h->output_table).append(".").append(h->out_key_columns[size_t(k)]);
    void* value = nullptr;
    if (IRow_get_value(row, int16_t(k), &value) != 0 || value == nullptr) {
      // A null key matches no row, as "=" does.
      where->append(" IS NULL AND FALSE");
      continue;
    }
    std::string text;
    if (key.tze_type == 5 || key.tze_type == 14 || key.tze_type == 7) {
      TZ_COLUMN_DEF* defs = nullptr;
      IRow_get_fields(row, nullptr, &defs);
      std::vector<char> buffer(size_t(defs[k].size > 0 ? defs[k].size : 0) * 4 + 64, '\0');
      IRow_get_string_value(row, int16_t(k), buffer.data(), int16_t(std::min<size_t>(buffer.size(), 32000)));
      text = "'";
      for (const char* c = buffer.data(); *c != 0; ++c) text += *c == '\'' ? std::string("''") : std::string(1, *c);
      text += "'";
    } else if (key.tze_type >= 1 && key.tze_type <= 4) {
      char buffer[64] = "";
      IRow_get_string_value(row, int16_t(k), buffer, sizeof buffer);
      text = buffer;
    } else {
      return LE_FAIL_INFO(-1, "key column of a type with a literal", key.column_name);
    }
    where->append(" = ").append(text);
  }
  where->append(")");
  return 0;
}

extern "C" {

int check_output(int num_keys, char** out_key_columns, int num_outputs, char** output_columns) {
  for (int k = 0; k < num_keys; ++k) {
    for (int i = 0; i < num_outputs; ++i) {
      if (output_columns[i] == nullptr || output_columns[i][0] == 0) continue;
      if (STRICMP(out_key_columns[k], output_columns[i]) == 0) return -1;
    }
  }
  return 0;
}

int find_column(int count, const TZ_COLUMN_DEF* columns, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (STRICMP(columns[i].column_name, name) == 0) return i;
  }
  return -1;
}

int convert_column_defs_to_input_desc(int count, const int* present, const TZ_COLUMN_DEF* columns,
                                      LE_INPUT_DESC* out) {
  int next = 0;
  for (int i = 0; i < count; ++i) {
    if (present[i]) {
      out[i].tze_type = columns[next].tze_type;
      out[i].size = columns[next].size;
      ++next;
    } else {
      out[i].tze_type = 0;
      out[i].size = 0;
    }
  }
  return 0;
}

int TableLocateHandle_init(TableLocateHandle* h, TZ_CONNECTION* connection, LE_INSTANCE* le_instance,
                           int num_properties, LE_PROPERTY** properties, const _TZ_Construct* sqlc, int num_keys,
                           char** in_key_columns, char** out_key_columns, const char* output_table, int num_inputs,
                           char** input_columns, int num_outputs, char** output_columns, int insert) {
  if (h == nullptr || le_instance == nullptr || sqlc == nullptr || output_table == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "run, instance, construct and output table given");
  h->le_instance = le_instance;
  h->connection = connection;
  if (h->fetch == nullptr) h->fetch = stream_fetch;
  h->presort_cache_size = kDefaultPresortCacheSize;
  int rc = LE_get_single_long_property(num_properties, properties, "BatchPresortCacheSize", &h->presort_cache_size);
  if (rc != 0) return LE_FAIL_CALL(rc, "BatchPresortCacheSize");
  // A cache of no rows would read none and end the run at once as if it had located them all.
  if (h->presort_cache_size < 1) {
    char value[LE_MAX_PROP_VALUE + 1] = "";
    _LE_get_single_property(num_properties, properties, "BatchPresortCacheSize", value);
    const std::string said = std::string("BatchPresortCacheSize = ") + value;
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "BatchPresortCacheSize >= 1", said.c_str());
  }
  void* info = nullptr;
  if (LE_get_instance_attr(le_instance, &LE_ENV_SSA_STREAM_INFO, &info) == 0 && info != nullptr)
    std::memcpy(&h->stream_info, info, sizeof h->stream_info);
  h->num_properties = num_properties;
  h->properties = properties;
  h->shape_column = -1;
  if ((rc = LE_shape_create(le_instance, nullptr, &h->transformation_shape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_create(transformation shape)");
  if ((rc = LE_coordref_create(le_instance, &h->output_coordref)) != 0)
    return LE_FAIL_CALL(rc, "LE_coordref_create(output coordref)");
  if ((rc = NewRowList(&h->cache)) != 0) return rc;
  // The output table and its keys are spliced into the update clause: plain names only.
  if (!table_locate_plain_name(output_table)) return LE_FAIL_INFO(-1, "plain output table name", output_table);
  for (int k = 0; k < num_keys; ++k) {
    if (!table_locate_plain_name(out_key_columns[k]) || !table_locate_plain_name(in_key_columns[k]))
      return LE_FAIL_INFO(-1, "plain key column names", out_key_columns[k]);
    h->out_key_columns.emplace_back(out_key_columns[k]);
  }
  h->output_table = strdup(output_table);
  h->num_keys = num_keys;
  h->num_inputs = num_inputs;
  h->num_outputs = num_outputs;
  h->input_columns_present = static_cast<int*>(std::calloc(size_t(num_inputs + 1), sizeof(int)));
  h->output_columns_present = static_cast<int*>(std::calloc(size_t(num_outputs + 1), sizeof(int)));
  h->inputs = static_cast<void**>(std::calloc(size_t(num_inputs + 1), sizeof(void*)));
  h->outputs = static_cast<void**>(std::calloc(size_t(num_outputs + 1), sizeof(void*)));
  h->out_indicators = static_cast<int16_t*>(std::calloc(size_t(num_outputs + 1), sizeof(int16_t)));
  if (h->output_table == nullptr || h->input_columns_present == nullptr || h->output_columns_present == nullptr ||
      h->inputs == nullptr || h->outputs == nullptr || h->out_indicators == nullptr)
    return LE_FAIL(LE_OUT_OF_MEMORY, "run arrays");
  for (int i = 0; i < num_inputs; ++i) h->input_columns_present[i] = input_columns[i] != nullptr && input_columns[i][0];
  for (int i = 0; i < num_outputs; ++i)
    h->output_columns_present[i] = output_columns[i] != nullptr && output_columns[i][0];
  if (check_output(num_keys, out_key_columns, num_outputs, output_columns) != 0)
    return LE_FAIL(-1, "no output key column is also an output column");

  // Every statement of an autocommitted session would end the input cursor: the run reads and writes in one
  // transaction, its own unless the caller has one open.
  h->saved_autocommit = -1;
  int32_t interval = 0;
  rc = TZ_connection_get_autocommit(connection, &interval);
  if (rc == 0 && interval != 0) {
    rc = TZ_connection_set_autocommit(connection, 0);
    if (rc == 0) h->saved_autocommit = interval;
  }
  if (rc != 0) return check(h, nullptr, rc, "TZ_connection_set_autocommit(connection, 0)");
  rc = TZ_connection_start_transaction(connection);
  if (rc == 0) {
    h->own_transaction = true;
    h->undo_on_failure = insert && num_keys == 0;
  } else if (rc != TZE_TRANSACTION_IN_PROGRESS) {
    return check(h, nullptr, rc, "TZ_connection_start_transaction(connection)");
  }

  std::vector<const char*> list;
  for (int k = 0; k < num_keys; ++k) list.push_back(in_key_columns[k]);
  for (int i = 0; i < num_inputs; ++i) {
    if (h->input_columns_present[i]) list.push_back(input_columns[i]);
  }
  rc = TZ_stream_create(connection, &h->in_stream);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_stream_create(connection)");
  rc = TZ_stream_set_state64(h->in_stream, h->stream_info.state_id, h->stream_info.second_state_id,
                             h->stream_info.difference_type);
  if ((rc = check(h, h->in_stream, rc, "TZ_stream_set_state64(in_stream)")) != 0) return rc;
  rc = TZ_stream_query(h->in_stream, int16_t(list.size()), list.data(), sqlc);
  if ((rc = check(h, h->in_stream, rc, "TZ_stream_query(in_stream)")) != 0) return rc;
  if ((h->in_row = NewRow()) == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow(in)");
  ITzeRow* in_tze = nullptr;
  if ((rc = row_on_stream(h, h->in_row, h->in_stream, &in_tze)) != 0) return rc;
  rc = ITzeRow_bind_to_stream_as_input(in_tze, h->in_stream);
  ITzeRow_release(in_tze);
  if (rc != 0) return LE_FAIL_CALL(rc, "ITzeRow_bind_to_stream_as_input(in row)");

  rc = TZ_stream_create(connection, &h->out_stream);
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_stream_create(connection)");
  rc = TZ_stream_set_state64(h->out_stream, h->stream_info.state_id, h->stream_info.second_state_id,
                             h->stream_info.difference_type);
  if ((rc = check(h, h->out_stream, rc, "TZ_stream_set_state64(out_stream)")) != 0) return rc;
  if ((h->out_row = NewRow()) == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow(out)");
  rc = insert ? prepare_insert(h, out_key_columns, output_columns) : prepare_update(h, out_key_columns, output_columns);
  if (rc != 0) return rc;
  if (insert && num_keys > 0) {
    if ((rc = lock_output_table(h)) != 0) return rc;
    if ((rc = read_done_keys(h)) != 0) return rc;
    if ((rc = make_key_row(h)) != 0) return rc;
    h->skip_done_keys = true;
  }
  count_selected(h, sqlc, list[0]);
  h->progress_step = std::max<int64_t>(std::min<int64_t>(h->presort_cache_size, 100000) / 5, 1000);
  h->next_progress = h->progress_step;
  rc = TZ_stream_execute(h->in_stream);
  return check(h, h->in_stream, rc, "TZ_stream_execute(in_stream)");
}

int TableLocateHandle_locate(TableLocateHandle* h, LE_LOCATOR_HANDLE* locator, int insert) {
  if (h == nullptr || locator == nullptr) return LE_FAIL(LE_INVALID_VALUE, "run and locator given");
  std::vector<LE_INPUT_DESC> in_desc(size_t(h->num_inputs + 1)), out_desc(size_t(h->num_outputs + 1));
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  IRow_get_fields(h->in_row, &count, &defs);
  convert_column_defs_to_input_desc(h->num_inputs, h->input_columns_present, defs + h->num_keys, in_desc.data());
  IRow_get_fields(h->out_row, &count, &defs);
  convert_column_defs_to_input_desc(h->num_outputs, h->output_columns_present, defs + (insert ? h->num_keys : 0),
                                    out_desc.data());
  // Where each input field sits in a cached row, for the presort.
  h->sort_info.row_column.assign(size_t(h->num_inputs), -1);
  for (int i = 0, present = 0; i < h->num_inputs; ++i) {
    if (h->input_columns_present[i]) h->sort_info.row_column[size_t(i)] = h->num_keys + present++;
  }
  // A wrong presort is recorded and the run goes on unsorted.
  _TableLocateHandle_get_sort_info(h, locator, h->num_inputs, in_desc.data(), &h->sort_info);
  const int rc = LE_batch_locate(h->le_instance, locator, h, h->num_inputs, in_desc.data(), h->inputs, input_callback,
                                 h->num_outputs, out_desc.data(), h->outputs, h->out_indicators,
                                 insert ? insert_callback : update_callback);
  if (h->progress.selected < 0 && rc == 0) h->progress.selected = h->progress.done + h->progress.skipped;
  log_progress(h, rc == 0 ? "done:" : "stopped:");
  tell_progress(h, 1);
  if (rc != 0) {
    char text[1024] = "";
    LE_instance_get_last_error(h->le_instance, text, int(sizeof text));
    log_line(std::string("Locate table into ") + h->output_table + ": " + text);
  }
  return rc;
}

int TableLocateHandle_end_transaction(TableLocateHandle* h, int outcome) {
  if (h == nullptr) return 0;
  int rc = 0;
  if (h->own_transaction) {
    h->own_transaction = false;
    // The input stream's cursor goes before its transaction does.
    if (h->in_stream != nullptr) TZ_stream_close(h->in_stream, 0);
    if (outcome != 0 && h->undo_on_failure) {
      rc = check(h, nullptr, TZ_connection_rollback_transaction(h->connection),
                 "TZ_connection_rollback_transaction(connection)");
      if (rc == 0) {
        h->rows_undone = h->progress.written;
        h->progress.written = 0;
        log_line(std::string("Locate table into ") + h->output_table + ": " + std::to_string(h->rows_undone) +
                 " rows written without keys undone.");
      }
    } else {
      rc = check(h, nullptr, TZ_connection_commit_transaction(h->connection),
                 "TZ_connection_commit_transaction(connection)");
    }
  }
  if (h->saved_autocommit > 0) {
    const int restored = TZ_connection_set_autocommit(h->connection, h->saved_autocommit);
    h->saved_autocommit = -1;
    if (rc == 0 && restored != 0) rc = check(h, nullptr, restored, "TZ_connection_set_autocommit(connection, saved)");
  }
  return rc;
}

int TableLocateHandle_free(TableLocateHandle* h) {
  if (h == nullptr) return -1;
  if (h->in_stream != nullptr) TZ_stream_free(h->in_stream);
  if (h->out_stream != nullptr) TZ_stream_free(h->out_stream);
  ListDelete(h->cache);
  if (h->out_tze_row != nullptr) ITzeRow_release(h->out_tze_row);
  if (h->key_tze_row != nullptr) ITzeRow_release(h->key_tze_row);
  if (h->key_row != nullptr) IRow_release(h->key_row);
  if (h->out_row != nullptr) IRow_release(h->out_row);
  if (h->in_row != nullptr) IRow_release(h->in_row);
  if (h->transformation_shape != nullptr) LE_shape_free(h->transformation_shape);
  if (h->output_coordref != nullptr) LE_coordref_free(h->output_coordref);
  if (h->update_columns != nullptr) ListDelete(h->update_columns);
  std::free(h->update_key_column_defs);
  std::free(h->output_table);
  std::free(h->input_columns_present);
  std::free(h->output_columns_present);
  std::free(h->inputs);
  std::free(h->outputs);
  std::free(h->out_indicators);
  delete h;
  return 0;
}

}  // extern "C"
