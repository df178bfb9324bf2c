// raster_logfiles.cpp: the deleted-raster log files of the multiversion operations (the raster ids that rows
// about to be deleted hold, gathered into a new log file) and the removal of the orphan rasters of such a file.
#include "features/raster_logfiles.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/fixed_text.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The digits and sign of a number are plain ASCII, so widening char by char gives the UTF-16 text:
// -1 becomes u"-1".
std::u16string num(long long n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// fill_log takes an empty result as a name that cannot be used and returns TZE_INVALID_IDENTIFIER
// for it.
std::u16string column_of(_DB_InstanceRecord* conn, const char16_t* name) { return db_sql_quote(db_name_exact(conn, name)); }

// The inside of an SQL IN list: states {5, 8} give "5, 8". The caller writes the parentheses.
std::u16string state_list(const int64_t* states, int count) {
  std::u16string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? u"" : u", ") + num(states[i]);
  return out;
}

// What fills a deleted-raster log file.
struct LogFill {
  // The sources are tested in the order where, rowids, adds_table, states, and fill_log uses the
  // first that is set; with none set it returns TZE_FAILURE.
  const char16_t* where = nullptr;      // a condition on the table
  // With adds_table set, these are the states of the adds rows, beside delete_states for the
  // deletes rows.
  const int64_t* states = nullptr;      // states of the table's rows
  int state_count = 0;
  // A log file whose tze_row_id values pick the rows; it is read through its data table, not
  // opened.
  const _TZ_LogInfo* rowids = nullptr;  // row ids of state `state`
  int64_t state = 0;
  const char16_t* adds_table = nullptr;  // delete and adds states over the business, deletes and adds tables
  const char16_t* deletes_table = nullptr;
  const int64_t* delete_states = nullptr;
  int delete_count = 0;
};

// Writes the raster ids of the chosen rows into the open log file fd. It neither closes nor
// removes the file: S_create_deleted_logfile does both, also after a failure here.
int fill_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _TZ_RasterColumnRecord& rc,
             const char16_t* table, int fd, const LogFill& f) {
  const std::u16string col = column_of(conn, rc.raster_column);
  if (col.empty()) return TZE_INVALID_IDENTIFIER;
  // The ids come from the table given (the log file's target is the registered table): "t".column over it.
  char16_t from[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, table, from, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  const std::u16string tables = std::u16string(from) + u" t", column = u"t." + std::u16string(rc.raster_column);
  // Shared by the sources that read one table. A condition from the caller is put in parentheses
  // before the null test is added, so an OR inside it cannot let rows past that test.
  auto add_where = [&](const char16_t* where) {
    return db_log_add_user_ids_by_query(conn, fd, column.c_str(), nullptr, tables.c_str(), where, nullptr);
  };
  // Rows without a raster hold none: a null would be read as id 0.
  if (f.where != nullptr) return add_where((u"(" + std::u16string(f.where) + u") AND " + col + u" IS NOT NULL").c_str());
  if (f.rowids != nullptr) {
    char16_t data[DB_SQL_NAME_LEN];
    int by_data_id = 0;
    // The row ids of a log file may lie in a table shared with other log files; by_data_id tells
    // which case it is.
    if ((status = db_log_data_table(conn, f.rowids, data, &by_data_id)) != 0) return status;
    const std::u16string rowid = column_of(conn, reg->rowid_column);
    if (rowid.empty()) return TZE_INVALID_IDENTIFIER;
    // For state 5 this reads: tze_state_id = 5, a raster that is not null, and a row id found in
    // the log's data table. The state is needed because an adds table can hold the same row id in
    // several states.
    std::u16string where = u"tze_state_id = " + num(f.state) + u" AND " + col + u" IS NOT NULL AND " +
                           rowid + u" IN (SELECT tze_row_id FROM " + data + u" ";
    // Without this filter a shared data table would also bring in the row ids of other log files.
    if (by_data_id) where += u" WHERE logfile_data_id = " + num(f.rowids->logfile_data_id);
    where += u" ) ";
    return add_where(where.c_str());
  }
  // Has to come before the test of states, since this source sets states as well and would
  // otherwise be read as a plain list of states.
  if (f.adds_table != nullptr) {
    std::u16string business, adds, deletes;
    char16_t name[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn, nullptr, rc.owner, rc.table_name, name, DB_SQL_NAME_LEN);
    if (status == 0) business = name;
    // Each lookup runs only while status is 0, so the first failure is the one returned further
    // down.
    if (status == 0 && (status = db_sql_table_name_from_reference(conn, f.adds_table, name, DB_SQL_NAME_LEN)) == 0)
      adds = name;
    if (status == 0 && (status = db_sql_table_name_from_reference(conn, f.deletes_table, name, DB_SQL_NAME_LEN)) == 0)
      deletes = name;
    const std::u16string rowid = column_of(conn, reg->rowid_column);
    if (status == 0 && rowid.empty()) status = TZE_INVALID_IDENTIFIER;
    if (status != 0) return status;
    // The ids are first gathered in memory, because they come from two tables, while add_where
    // reads one.
    std::vector<int32_t> ids;
    // The first half takes the business rows deleted at the delete states, the second the adds
    // rows of the adds states; UNION drops rasters found twice. With delete state 8 marking row 2
    // (raster 2) and adds state 6 holding raster 4, the ids are 2 and 4.
    status = db_raster_collect_ids(conn,
                         u"SELECT b." + col + u" FROM " + business + u" b WHERE b." + rowid +
                             u" IN (SELECT DISTINCT tze_deletes_row_id FROM " + deletes + u" WHERE deleted_at IN ( " +
                             state_list(f.delete_states, f.delete_count) + u" )) AND b." + col +
                             u" IS NOT NULL UNION SELECT a." + col + u" FROM " + adds +
                             u" a WHERE tze_state_id IN ( " + state_list(f.states, f.state_count) + u" ) AND a." +
                             col + u" IS NOT NULL",
                         nullptr, &ids);
    // No ids is a success and leaves an empty log file.
    if (status == 0 && !ids.empty()) status = DB_log_add_id_list(conn, fd, ids.data(), static_cast<int>(ids.size()));
    return status;
  }
  if (f.states != nullptr) {
    const std::u16string where =
        u"tze_state_id IN ( " + state_list(f.states, f.state_count) + u" ) AND " + col + u" IS NOT NULL ";
    return add_where(where.c_str());
  }
  return TZE_FAILURE;
}

// Makes the log file, fills it from the one source in fill and closes it. On success the file
// stays and log describes it; when the fill or the close fails, the file is deleted and the first
// error is kept on the connection.
int S_create_deleted_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                             const LogFill& fill, _TZ_LogInfo* log) {
  if (reg == nullptr || table == nullptr || log == nullptr) return TZE_INVALID_POINTER;
  char16_t business[DB_QUALIFIED_NAME_LEN];
  // The raster column is looked up by the registered table, because the table argument may be its
  // adds table.
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, business);
  _TZ_RasterColumnRecord rc{};
  int status = DB_rastercolumn_get_info_by_name(conn, nullptr, business, nullptr, reg->owner, &rc);
  if (status != 0) return status;
  // Cleared only after the lookup, so a failed lookup leaves the caller's record as it was.
  std::memset(log, 0, sizeof *log);
  if ((status = DB_log_make_name(conn, log->name)) != 0) return status;
  TZS_wstrncpy(log->target, table, TZ_LOGNAME_LEN - 1);
  log->registration_id = reg->registration_id;
  log->registration = *reg;
  log->flags |= TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID;
  int fd = 0;
  if ((status = DB_log_open(conn, log, 1, &fd)) != 0) return status;
  status = fill_log(conn, reg, rc, table, fd, fill);
  if (status != 0) {
    // Closing and deleting can overwrite the connection's error, so the one that explains the
    // failed fill is put back afterwards. The close comes first, as the file is still open.
    _DB_ExtendedError saved = conn->xerr;
    DB_log_close(conn, fd);
    DB_log_delete(conn, log->name);
    conn->xerr = saved;
    return status;
  }
  // A failed close counts as a failed fill: the file may be incomplete, so it is removed too.
  if ((status = DB_log_close(conn, fd)) != 0) {
    _DB_ExtendedError saved = conn->xerr;
    DB_log_delete(conn, log->name);
    conn->xerr = saved;
  }
  return status;
}

}  // namespace

extern "C" {

// Takes the rasters of the rows that have the given state and a row id in rowids. A null rowids
// leaves no source set and ends in TZE_FAILURE.
int db_raster_create_deleted_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                                     const _TZ_LogInfo* rowids, int64_t state, _TZ_LogInfo* log) {
  LogFill f;
  f.rowids = rowids;
  f.state = state;
  return S_create_deleted_logfile(conn, reg, table, f, log);
}

int db_raster_create_deleted_logfile_by_query(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                              const char16_t* adds_table, const char16_t* deletes_table,
                                              const int64_t* delete_states, int delete_count,
                                              const int64_t* adds_states, int adds_count, _TZ_LogInfo* log) {
  LogFill f;
  f.adds_table = adds_table;
  f.deletes_table = deletes_table;
  f.delete_states = delete_states;
  f.delete_count = delete_count;
  f.states = adds_states;
  f.state_count = adds_count;
  // The adds table also serves as the log's target.
  return S_create_deleted_logfile(conn, reg, adds_table, f, log);
}

// The condition goes into the query as SQL text and is evaluated over table under the alias t.
int db_raster_create_deleted_logfile_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                            const char16_t* table, const char16_t* where, _TZ_LogInfo* log) {
  LogFill f;
  f.where = where;
  return S_create_deleted_logfile(conn, reg, table, f, log);
}

// A null states leaves no source set: the result is TZE_FAILURE and the new file is removed again.
int db_raster_create_deleted_logfile_by_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                              const char16_t* table, const int64_t* states, int count,
                                              _TZ_LogInfo* log) {
  LogFill f;
  f.states = states;
  f.state_count = count;
  return S_create_deleted_logfile(conn, reg, table, f, log);
}

// Limits the removal of unreferenced rasters to the ids in the log file. The log file itself stays
// and is the caller's to delete.
int db_rastercolumn_delete_orphan_rasters_by_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                 const _TZ_RasterColumnRecord* rc, const _TZ_LogInfo* log) {
  char16_t data[DB_SQL_NAME_LEN];
  int by_data_id = 0;
  int status = db_log_data_table(conn, log, data, &by_data_id);
  if (status != 0) return status;
  // A local copy, since its address is passed as the parameter's value and has to last through the
  // call.
  const int data_id = log->logfile_data_id;
  return db_raster_delete_unreferenced(
      conn, reg, rc, true,
      u"raster_id IN (SELECT tze_row_id FROM " + std::u16string(data) +
          (by_data_id ? u" WHERE logfile_data_id = ?" : u"") + u" )",
      by_data_id ? &data_id : nullptr);
}
}
