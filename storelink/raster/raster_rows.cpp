// raster_rows.cpp: raster rows, their deletion with bands, objects and tiles, and the multiversion helpers:
// the raster id used twice, the deleted-raster log files and the removal of orphan rasters.
#include "raster/raster_rows.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_tiles.h"
#include "raster_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using N = RasterTableNames;

int rollback_keeping_error(_DB_InstanceRecord* conn, int status) {
  _DB_ExtendedError saved = conn->xerr;
  DB_trans_def_rollback(conn);
  conn->xerr = saved;
  return status;
}

std::u16string state_list(const int64_t* states, int count) {
  std::u16string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? u"" : u", ") + db_raster_num(states[i]);
  return out;
}

std::u16string column_of(_DB_InstanceRecord* conn, const char16_t* name) { return db_sql_quote(db_name_exact(conn, name)); }

// Collects the raster ids a query finds, so that the deletions after it may commit.
int collect_ids(_DB_InstanceRecord* conn, const std::u16string& sql, const int* bind, std::vector<int32_t>* ids) {
  db::Statement st(conn);
  st.few_rows();
  st.prepare(sql);
  if (bind != nullptr) st.bind(int32_t(*bind));
  int status = st.for_each_row([&] {
    ids->push_back(st.int32(1));
    return 0;
  });
  return status == 0 || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

int delete_each(_DB_InstanceRecord* conn, int rastercolumn_id, const std::vector<int32_t>& ids) {
  for (int32_t id : ids)
    if (int status = DB_raster_def_delete(conn, rastercolumn_id, id, 1); status != 0) return status;
  return 0;
}

// " AND NOT EXISTS (SELECT col FROM t WHERE t.col = ras.raster_id)" for the business table and, when given, the
// adds table.
int not_referenced(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _TZ_RasterColumnRecord* rc,
                   bool adds_too, const std::u16string& ras, std::u16string* out) {
  std::u16string business;
  int status = db_raster_business_table(conn, *rc, &business);
  if (status != 0) return status;
  const std::u16string col = column_of(conn, rc->raster_column);
  if (col.empty()) return TZE_INVALID_IDENTIFIER;
  std::vector<std::u16string> tables{business};
  if (adds_too) {
    char16_t adds[DB_SQL_NAME_LEN];
    if ((status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds)) != 0)
      return status;
    tables.push_back(adds);
  }
  for (const std::u16string& t : tables)
    *out += u" AND NOT EXISTS (SELECT " + col + u" FROM " + t + u" WHERE " + t + u"." + col + u" = " + ras +
            u".raster_id)";
  return 0;
}

// What fills a deleted-raster log file.
struct LogFill {
  const char16_t* where = nullptr;      // a condition on the table
  const int64_t* states = nullptr;      // states of the table's rows
  int state_count = 0;
  const _TZ_LogInfo* rowids = nullptr;  // row ids of state `state`
  int64_t state = 0;
  const char16_t* adds_table = nullptr;  // delete and adds states over the business, deletes and adds tables
  const char16_t* deletes_table = nullptr;
  const int64_t* delete_states = nullptr;
  int delete_count = 0;
};

int fill_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _TZ_RasterColumnRecord& rc,
             const char16_t* table, int fd, const LogFill& f) {
  const std::u16string col = column_of(conn, rc.raster_column);
  if (col.empty()) return TZE_INVALID_IDENTIFIER;
  // The ids come from the table given (the log file's target is the registered table): "t".column over it.
  char16_t from[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, table, from, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  const std::u16string tables = std::u16string(from) + u" t", column = u"t." + std::u16string(rc.raster_column);
  auto add_where = [&](const char16_t* where) {
    return db_log_add_user_ids_by_query(conn, fd, column.c_str(), nullptr, tables.c_str(), where, nullptr);
  };
  if (f.where != nullptr) return add_where(f.where);
  if (f.rowids != nullptr) {
    char16_t data[DB_SQL_NAME_LEN];
    int by_data_id = 0;
    if ((status = db_log_data_table(conn, f.rowids, data, &by_data_id)) != 0) return status;
    const std::u16string rowid = column_of(conn, reg->rowid_column);
    if (rowid.empty()) return TZE_INVALID_IDENTIFIER;
    std::u16string where = u"tze_state_id = " + db_raster_num(f.state) + u" AND " + col + u" IS NOT NULL AND " +
                           rowid + u" IN (SELECT tze_row_id FROM " + data + u" ";
    if (by_data_id) where += u" WHERE logfile_data_id = " + db_raster_num(f.rowids->logfile_data_id);
    where += u" ) ";
    return add_where(where.c_str());
  }
  if (f.adds_table != nullptr) {
    std::u16string business, adds, deletes;
    char16_t name[DB_SQL_NAME_LEN];
    status = db_raster_business_table(conn, rc, &business);
    if (status == 0 && (status = db_sql_table_name_from_reference(conn, f.adds_table, name, DB_SQL_NAME_LEN)) == 0)
      adds = name;
    if (status == 0 && (status = db_sql_table_name_from_reference(conn, f.deletes_table, name, DB_SQL_NAME_LEN)) == 0)
      deletes = name;
    const std::u16string rowid = column_of(conn, reg->rowid_column);
    if (status == 0 && rowid.empty()) status = TZE_INVALID_IDENTIFIER;
    if (status != 0) return status;
    std::vector<int32_t> ids;
    status = collect_ids(conn,
                         u"SELECT b." + col + u" FROM " + business + u" b WHERE b." + rowid +
                             u" IN (SELECT DISTINCT tze_deletes_row_id FROM " + deletes + u" WHERE deleted_at IN ( " +
                             state_list(f.delete_states, f.delete_count) + u" )) AND b." + col +
                             u" IS NOT NULL UNION SELECT a." + col + u" FROM " + adds +
                             u" a WHERE tze_state_id IN ( " + state_list(f.states, f.state_count) + u" ) AND a." +
                             col + u" IS NOT NULL",
                         nullptr, &ids);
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

int S_create_deleted_logfile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* table,
                             const LogFill& fill, _TZ_LogInfo* log) {
  if (reg == nullptr || table == nullptr || log == nullptr) return TZE_INVALID_POINTER;
  char16_t business[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, business);
  _TZ_RasterColumnRecord rc{};
  int status = DB_rastercolumn_get_info_by_name(conn, nullptr, business, nullptr, reg->owner, &rc);
  if (status != 0) return status;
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
    _DB_ExtendedError saved = conn->xerr;
    DB_log_close(conn, fd);
    DB_log_delete(conn, log->name);
    conn->xerr = saved;
    return status;
  }
  if ((status = DB_log_close(conn, fd)) != 0) {
    _DB_ExtendedError saved = conn->xerr;
    DB_log_delete(conn, log->name);
    conn->xerr = saved;
  }
  return status;
}

}  // namespace

extern "C" {

int DB_raster_def_insert(_DB_InstanceRecord* conn, _TZ_RasterRecord* raster) {
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names(conn, raster->rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"INSERT INTO " + names.sql[N::RAS] + u" (raster_id, description) VALUES (?, ?)");
  st.bind(int32_t(raster->raster_id)).bind(raster->description[0] != 0 ? raster->description : nullptr);
  status = st.execute();
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_raster_def_insert error (%d)\n", status);
    if (db_raster_sqlstate_is(st, "23505")) {
      conn->xerr.code = TZE_RASTER_EXISTS;
      return TZE_RASTER_EXISTS;
    }
    return status;
  }
  return DB_trans_def_commit(conn);
}

int DB_raster_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int commit) {
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  // The bands are read whole first: the tile deletions commit between them.
  _TZ_RasterBandRecord* bands = nullptr;
  int count = 0;
  status = DB_rasterband_get_info_list(conn, rastercolumn_id, raster_id, &bands, &count);
  for (int i = 0; status == 0 && i < count; ++i) {
    status = db_rasterband_delete_data(conn, &bands[i]);
    if (status != 0) status = rollback_keeping_error(conn, status);
  }
  std::free(bands);
  if (status != 0) return status;
  const std::u16string texts[] = {
      u"DELETE FROM " + names.sql[N::AUX] + u" WHERE rasterband_id IN (SELECT rasterband_id FROM " +
          names.sql[N::BND] + u" WHERE raster_id = ?)",
      u"DELETE FROM " + names.sql[N::BND] + u" WHERE raster_id = ?",
      u"DELETE FROM " + names.sql[N::RAS] + u" WHERE raster_id = ?",
  };
  for (const std::u16string& text : texts) {
    db::Statement st(conn);
    st.prepare(text);
    st.bind(int32_t(raster_id));
    if ((status = st.execute()) != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_raster_def_delete Execute error (%d)\n", status);
      return rollback_keeping_error(conn, TZE_DBMS_ERROR);
    }
  }
  return commit ? DB_trans_def_commit(conn) : 0;
}

int DB_raster_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                             int raster_id, _TZ_RasterRecord* raster) {
  (void)stream;
  db_clear_tze_error(conn);
  raster->raster_id = raster_id;
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u"SELECT raster_id, description FROM " + names.sql[N::RAS] + u" WHERE raster_id = ?");
  st.bind(int32_t(raster_id));
  status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_RASTER_NOEXIST;
  if (status != 0) return status;
  db_put_fixed_text(raster->description, st.text(2));
  raster->rastercolumn_id = rastercolumn_id;
  return 0;
}

int DB_raster_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT MAX(raster_id) FROM " + names.sql[N::RAS]);
  if ((status = st.fetch_one()) != 0) return status;
  *value = st.is_null(1) ? 0u : static_cast<uint32_t>(st.int32(1));
  return 0;
}

int db_is_raster_multiply_used(_DB_InstanceRecord* conn, const char16_t* business_table, const char16_t* adds_table,
                               const char16_t* rowid_column, const char16_t* raster_column, int raster_id,
                               int* flag) {
  if (flag == nullptr || business_table == nullptr || adds_table == nullptr || rowid_column == nullptr ||
      raster_column == nullptr)
    return TZE_INVALID_POINTER;
  *flag = 0;
  char16_t business[DB_SQL_NAME_LEN], adds[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, business_table, business, DB_SQL_NAME_LEN);
  if (status == 0) status = db_sql_table_name_from_reference(conn, adds_table, adds, DB_SQL_NAME_LEN);
  const std::u16string rowid = column_of(conn, rowid_column), col = column_of(conn, raster_column);
  if (status == 0 && (rowid.empty() || col.empty())) status = TZE_INVALID_IDENTIFIER;
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u" SELECT " + rowid + u" , 0 tze_state_id FROM " + std::u16string(business) + u" WHERE " + col +
             u" = ? UNION ALL SELECT " + rowid + u" , tze_state_id FROM " + adds + u" WHERE " + col + u" = ? ");
  st.bind(int32_t(raster_id)).bind(int32_t(raster_id));
  status = st.execute();
  if (status == 0 && (status = st.fetch()) == 0) {
    status = st.fetch();
    if (status == 0) *flag = 1;
  }
  return status == 0 || status == TZE_FINISHED ? 0 : TZE_DBMS_ERROR;
}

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
  return S_create_deleted_logfile(conn, reg, adds_table, f, log);
}

int db_raster_create_deleted_logfile_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                            const char16_t* table, const char16_t* where, _TZ_LogInfo* log) {
  LogFill f;
  f.where = where;
  return S_create_deleted_logfile(conn, reg, table, f, log);
}

int db_raster_create_deleted_logfile_by_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                              const char16_t* table, const int64_t* states, int count,
                                              _TZ_LogInfo* log) {
  LogFill f;
  f.states = states;
  f.state_count = count;
  return S_create_deleted_logfile(conn, reg, table, f, log);
}

int db_rastercolumn_delete_orphan_rasters(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const _TZ_RasterColumnRecord* rc, int adds_too) {
  N names;
  int status = db_raster_table_names_of(conn, *rc, &names);
  std::u16string conditions;
  if (status == 0) status = not_referenced(conn, reg, rc, adds_too != 0, names.sql[N::RAS], &conditions);
  if (status != 0) return status;
  std::vector<int32_t> ids;
  status = collect_ids(conn, u"SELECT raster_id FROM " + names.sql[N::RAS] + u" WHERE true" + conditions, nullptr,
                       &ids);
  return status != 0 ? status : delete_each(conn, rc->rastercolumn_id, ids);
}

int db_rastercolumn_delete_orphan_rasters_by_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                                 const _TZ_RasterColumnRecord* rc, const _TZ_LogInfo* log) {
  N names;
  char16_t data[DB_SQL_NAME_LEN];
  int by_data_id = 0;
  int status = db_raster_table_names_of(conn, *rc, &names);
  if (status == 0) status = db_log_data_table(conn, log, data, &by_data_id);
  std::u16string conditions;
  if (status == 0) status = not_referenced(conn, reg, rc, true, names.sql[N::RAS], &conditions);
  if (status != 0) return status;
  std::vector<int32_t> ids;
  const int data_id = log->logfile_data_id;
  status = collect_ids(conn,
                       u"SELECT raster_id FROM " + names.sql[N::RAS] + u" WHERE raster_id IN (SELECT tze_row_id FROM " +
                           data + (by_data_id ? u" WHERE logfile_data_id = ?" : u"") + u" )" + conditions,
                       by_data_id ? &data_id : nullptr, &ids);
  return status != 0 ? status : delete_each(conn, rc->rastercolumn_id, ids);
}
}
