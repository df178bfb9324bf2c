// update_stream.cpp: update streams: the rows a where clause selects, or one row by its row id, get the values of
// a row (shapes as the EWKB of their layer's column); the updated rows widen the running extent and give their ids
// to the auto-log file.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "core/column_describe.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "edit_values.h"
#include "features/edit_streams.h"
#include "features/logfile_interface.h"
#include "features/raster_streams.h"
#include "query_internal.h"
#include "selection_sql.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace {

_DB_EditState* update_state(_DB_StreamRecord* stream, int operation) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  return e != nullptr && e->operation == operation ? e : nullptr;
}

// A fresh update state with the columns' names quoted. 0, -322, -12.
int start(_DB_StreamRecord* stream, int operation, const _TZ_Registration* reg, int count, char16_t** names,
          _DB_EditState** out) {
  edit_state_drop(stream);
  _DB_EditState* e = edit_state(stream);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  e->operation = operation;
  if (reg != nullptr) {
    e->registration_id = reg->registration_id;
    e->registration_flags = reg->object_flags;
    e->rowid_column = reg->rowid_column;
  }
  e->columns.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    if (names[i] == nullptr) return TZE_INVALID_POINTER;
    EditColumn& c = e->columns[size_t(i)];
    c.name = names[i];
    char16_t db[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN], column[DB_NAME_COLUMN_LEN];
    if (int status = db_parse_column_name(stream->conn, names[i], stream->user, db, owner, table, column)) return status;
    char16_t quoted[DB_SQL_NAME_LEN];
    if (int status = db_sql_identifier(stream->conn, column, 1, quoted, std::size(quoted))) return status;
    c.sql = quoted;
  }
  *out = e;
  return 0;
}

// The statement "UPDATE <table> SET <columns> = ?, … WHERE <condition>" over the columns listed.
std::u16string update_text(const _DB_EditState* e, const std::vector<int>& columns, const std::u16string& condition,
                           const std::u16string& returning) {
  std::u16string sql = u"UPDATE " + e->table_sql + u" SET ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? u", " : u"") + e->columns[size_t(columns[i])].sql + u" = ?";
  if (!condition.empty()) sql += u" WHERE " + condition;
  if (!returning.empty()) sql += u" RETURNING " + returning;
  return sql;
}

// The auto-log file's ids come back with the updated rows: the registration's row-id column, quoted.
int returned_ids(_DB_StreamRecord* stream, const _DB_EditState* e, bool wanted, std::u16string* out) {
  out->clear();
  if (!wanted) return 0;
  char16_t quoted[DB_SQL_NAME_LEN];
  if (e->rowid_column.empty() || db_sql_identifier(stream->conn, e->rowid_column.c_str(), 1, quoted, std::size(quoted)))
    return edit_refuse(stream, TZE_NO_ROWID_COLUMN, "the log file records row ids the table has not");
  *out = quoted;
  return 0;
}

// Runs an update prepared on *stmt with the columns listed bound from the buffers; then `more` binds what follows
// them. *rows: the rows updated; ids: the returned row ids when the text returns them.
template <typename More>
int run_update(_DB_StreamRecord* stream, _DB_EditState* e, std::unique_ptr<db::Statement>& stmt,
               const std::u16string& sql, const std::vector<int>& columns, More more, bool returning,
               std::vector<int32_t>* ids, long* rows, const char* who) {
  if (stmt == nullptr) {
    stmt.reset(new (std::nothrow) db::Statement(stream->conn));
    if (stmt == nullptr) return TZE_OUT_OF_SVMEM;
    if (returning) stmt->few_rows();
    stmt->prepare(sql);
  }
  db::Statement& st = *stmt;
  edit_bind_columns(e, st, columns);
  if (int status = more(st)) return status;
  ids->clear();
  int status;
  if (returning) {
    status = st.for_each_row([&] {
      ids->push_back(st.int32(1));
      return 0;
    });
    *rows = long(ids->size());
  } else {
    status = st.execute();
    *rows = status == 0 ? st.row_count() : 0;
  }
  if (status != 0) {
    int code = map_statement_failure(st, status,
                                     {{{"S0002", "42704"}, TZE_TABLE_NOEXIST}, {{"S0022"}, TZE_ATTR_NOEXIST},
                                      {{"37000"}, TZE_INVALID_SQL}, {{"42000"}, TZE_NO_PERMISSIONS}},
                                     status);
    edit_statement_failed(stream, st, who, code);
    stmt.reset();  // prepared again next time
    return code;
  }
  st.reset();
  return 0;
}

// A raster value with a negative id names no raster of the column (a detached band's mark): the one-row update
// leaves the row's raster as it is rather than write an id the raster triggers refuse.
bool raster_left_alone(const _DB_EditState* e, int column) {
  if (e->columns[size_t(column)].type != 9) return false;
  const EditValue& v = e->row[size_t(column)];
  int32_t id = 0;
  if (v.null || v.bytes.size() != sizeof id) return false;
  std::memcpy(&id, v.bytes.data(), sizeof id);
  return id < 0;
}

}  // namespace

extern "C" {

int DB_stream_init_update_table(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* table,
                                int16_t count, char16_t** names, char16_t* where) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr || names == nullptr || count <= 0) {
    std::free(where);
    return TZE_INVALID_POINTER;
  }
  DB_stream_clear_xerr(stream);
  // The stream keeps its own copy of the clause; the caller's buffer is the stream's to free.
  std::u16string clause;
  int status = db_sql_client_condition(where, &clause);
  std::free(where);
  _DB_EditState* e = nullptr;
  if (status == 0) status = start(stream, kEditUpdateWhere, reg, count, names, &e);
  if (status != 0) {
    edit_state_drop(stream);
    return status;
  }
  e->where = clause;
  status = edit_set_table(stream, e, table, nullptr);
  if (status == 0) status = edit_find_layer(stream, table, count, names);
  // The layer's update right (0x4).
  if (status == 0 && stream->current_layer != nullptr && (stream->current_layer->privileges & 0x4) == 0)
    status = TZE_NO_PERMISSIONS;
  if (status == 0) status = edit_raster_column(stream, table, reg, count, names, TZ_RASTER_PERM_UPDATE);
  if (status == 0) status = edit_spatial_column(stream, e, false);
  if (status != 0) {
    edit_state_drop(stream);
    return status;
  }
  stream->attr.column_count = count;
  return 0;
}

int DB_stream_init_set_row(_DB_StreamRecord* stream, const _TZ_Registration* reg, int32_t row_id, int16_t count,
                           char16_t** names, int32_t) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || names == nullptr || count <= 0)
    return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  _DB_EditState* e = nullptr;
  int status = start(stream, kEditUpdateRow, reg, count, names, &e);
  _DB_InstanceRecord* conn = stream->conn;
  // The id comes as the last value of each row: the stream's last column is the row-id column, whatever the
  // caller named (its own array is left as it is).
  if (status == 0 && row_id == -1 && !db_name_equal(conn, e->columns.back().name, reg->rowid_column)) {
    char16_t quoted[DB_SQL_NAME_LEN];
    status = db_sql_identifier(conn, reg->rowid_column, 1, quoted, std::size(quoted));
    e->columns.back().name = reg->rowid_column;
    e->columns.back().sql = quoted;
  }
  if (status == 0) status = edit_set_table(stream, e, nullptr, reg);
  if (status == 0) {
    e->row_id = row_id;
    stream->current_layer = nullptr;
    stream->attr.spatial_column[0] = 0;
  }
  if (status == 0 && (reg->object_flags & TZ_REG_LAYER) != 0) {
    std::u16string table = std::u16string(reg->owner) + u"." + reg->table_name;
    _DB_LayerRecord* layer = nullptr;
    status = DB_layer_get_info_by_table_name(conn, stream, table.c_str(), nullptr, conn->current_user, &layer);
    if (status == 0) {
      stream->current_layer = layer;
      TZS_wstrlcpy(stream->attr.spatial_column, layer->spatial_column);
    }
  }
  if (status == 0) status = edit_raster_column(stream, nullptr, reg, count, names, TZ_RASTER_PERM_UPDATE);
  // A row-id column that is the raster column names the raster the update targets.
  if (status == 0 && row_id > 0 && stream->rastercolumn_id > 0 &&
      db_compare_names(conn, reg->rowid_column, stream->attr.raster_column) == 0)
    db_raster_note_raster_id(stream, row_id);
  if (status == 0) status = edit_spatial_column(stream, e, true);  // the last shape column
  if (status != 0) {
    edit_state_drop(stream);
    return status;
  }
  stream->attr.column_count = count;
  return 0;
}

int DB_stream_init_update_buffer(_DB_StreamRecord* stream, int16_t count, _DB_ColumnDefinition* defs) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  if (e == nullptr || (e->operation != kEditUpdateWhere && e->operation != kEditUpdateRow))
    return TZE_OUT_OF_CONTEXT;
  if (defs == nullptr || size_t(count) != e->columns.size()) return TZE_INVALID_PARAM_VALUE;
  e->buffers.assign(e->columns.size(), EditBuffer{});
  bool dates = false;
  for (size_t i = 0; i < e->columns.size(); ++i) {
    e->columns[i].type = edit_column_type(defs[i].type);
    e->columns[i].size = defs[i].size;
    dates = dates || e->columns[i].type == 7;
  }
  // A date column's value takes the parts its kind has (a time of day has no day of the month): the table says
  // which kind. A missing table or column is the update's to report when it runs.
  if (dates) {
    int status = edit_describe_columns(stream, e);
    if (status != 0 && status != TZE_TABLE_NOEXIST && status != TZE_ATTR_NOEXIST) return status;
  }
  for (size_t i = 0; i < e->columns.size(); ++i) {
    if (int status = edit_buffer_layout(stream, e->columns[i], &e->buffers[i], "DB_stream_init_update_buffer"))
      return status;
  }
  e->row.clear();
  if (int status = edit_size_buffers(e, 1)) return status;
  e->ready = true;
  return 0;
}

int DB_stream_execute_update_table(_DB_StreamRecord* stream, const int16_t* indicators, void** values, int autolog) {
  _DB_EditState* e = update_state(stream, kEditUpdateWhere);
  if (e == nullptr || !e->ready) return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  int status = 0;
  if (autolog > 0) {
    // Each execution logs the rows it updates: a repeated one empties the log file first.
    if (e->executed && stream->auto_log_flags <= 0) status = S_db_stream_reset_auto_log(stream, autolog);
    if (status == 0 && e->executed) status = db_log_delete_ids(stream->conn, autolog);
    if (status == 0 && !e->executed) status = edit_autolog_on(stream, e, autolog, false);
    if (status != 0) return status;
  }
  EditExtent extent;
  if ((status = edit_convert_row(stream, e, indicators, values, &extent)) != 0) return status;
  if (!edit_row_fits(e, 0) && (status = edit_size_buffers(e, 1)) != 0) return status;
  edit_put_row(e, 0);

  const bool shape = e->spatial >= 0 && !e->row[size_t(e->spatial)].null;
  const bool log = stream->auto_log_flags > 0 && (shape || (stream->auto_log.flags & TZ_LOG_NEEDS_ROWID) != 0);
  std::u16string returning;
  if ((status = returned_ids(stream, e, log, &returning)) != 0) return status;
  std::vector<int> columns;
  for (size_t i = 0; i < e->columns.size(); ++i) columns.push_back(int(i));
  std::u16string condition = e->where.empty() ? u"" : u"(" + e->where + u")";
  std::vector<int32_t> ids;
  long rows = 0;
  const int first_param = int(columns.size()) + 1;
  status = run_update(stream, e, e->stmt, update_text(e, columns, condition, returning), columns,
                      [&](db::Statement& st) { return db_stream_bind_parameter_values(stream, st.record(), first_param); },
                      !returning.empty(), &ids, &rows, "S_execute_update_table  Execute Error (%d).\n");
  if (status != 0) return status;
  e->executed = true;
  if (rows < 1) return TZE_NO_UPDATE;
  if (extent.any && (status = db_layer_update_extent(stream, extent.xy, extent.zm)) != 0) return status;
  if (!ids.empty()) status = DB_log_add_id_list(stream->conn, stream->auto_log_flags, ids.data(), int(ids.size()));
  return status;
}

int DB_stream_execute_update_row(_DB_StreamRecord* stream, const int16_t* indicators, void** values, int by_row_id,
                                 const char16_t* key_column, int autolog) {
  _DB_EditState* e = update_state(stream, kEditUpdateRow);
  if (e == nullptr || !e->ready) return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  int status = edit_autolog_on(stream, e, autolog, false);
  EditExtent extent;
  if (status == 0) status = edit_convert_row(stream, e, indicators, values, &extent);
  if (status == 0 && !edit_row_fits(e, 0)) status = edit_size_buffers(e, 1);
  if (status != 0) return status;
  edit_put_row(e, 0);

  // The key: with the id as the last value, that column; else the given row id. Without the by-row-id flag the
  // last value is the feature id, which is the row id of a layer's table here.
  const int n = int(e->columns.size());
  const bool id_last = e->row_id == -1 || !by_row_id;
  const int key = id_last ? n - 1 : -1;
  const int32_t id = id_last ? edit_row_id_value(e, indicators, values, n - 1) : e->row_id;
  const char16_t* key_name = by_row_id && key_column != nullptr && key_column[0] != 0 ? key_column
                                                                                        : e->rowid_column.c_str();
  char16_t quoted[DB_SQL_NAME_LEN];
  if ((status = db_sql_identifier(stream->conn, key_name, 1, quoted, std::size(quoted))) != 0) return status;
  // Every column but the key is written as sent: a NULL shape clears the row's shape, as an update by where clause
  // does (a caller that keeps the shape leaves its column out of the update).
  const bool shape = e->spatial >= 0 && e->spatial != key && !e->row[size_t(e->spatial)].null;
  std::vector<int> columns;
  for (int i = 0; i < n; ++i)
    if (i != key && !raster_left_alone(e, i)) columns.push_back(i);
  if (columns.empty()) return TZE_INVALID_PARAM_VALUE;
  std::unique_ptr<db::Statement>& stmt = e->stmt;
  std::u16string sql = update_text(e, columns, std::u16string(quoted) + u" = ?", u"");
  if (stmt != nullptr && e->key_sql != sql) stmt.reset();
  e->key_sql = sql;
  std::vector<int32_t> ids;
  long rows = 0;
  status = run_update(stream, e, stmt, sql, columns,
                      [&](db::Statement& st) {
                        st.bind(int32_t(id));
                        return 0;
                      },
                      false, &ids, &rows, "DB_stream_execute_update_row Execute Error (%d).\n");
  if (status != 0) return status;
  if (rows < 1) return TZE_NO_UPDATE;
  // An updated shape widens the running extent, as an inserted one does.
  if (shape && extent.any && (status = db_layer_update_extent(stream, extent.xy, extent.zm)) != 0) return status;
  const int32_t feature_id = by_row_id ? 0 : id, row = by_row_id ? id : 0;
  return edit_autolog_ids(stream, &feature_id, 1, &row, 1);
}

}  // extern "C"
