// metadata.cpp: reads of tze.metadata (one row, the scan on the connection's metadata cursor) and its writers
// through the routines of schema/sql/metadata.sql: insert, update, delete by ids, by a table's where clause and
// by the ids a SELECT yields. Each write is one transaction: committed when all of it succeeded, else undone.
#include "catalog/metadata.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/layer_hooks.h"
#include "core/local_time.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "metadata_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// The connection's metadata scan: its statement, positioned on the row last delivered.
struct _DB_MetadataScan {
  explicit _DB_MetadataScan(_DB_InstanceRecord* conn) : st(conn) {}
  db::Statement st;
};

namespace {

constexpr int kDeleteBatch = 10;

const char16_t kSelectList[] =
    u"SELECT record_id, object_name, object_database, object_owner, object_type, class_name, property, "
    u"prop_value, description, creation_date FROM tze.metadata ";

// A failed statement's answer: a lost connection and memory as they are, anything else the DBMS error.
int dbms_failure(int status) {
  return status == TZE_DBMS_CONNECTION_LOST || status == TZE_OUT_OF_SVMEM ? status : TZE_DBMS_ERROR;
}

// The current row of a select of kSelectList into *out (zero-filled first): NULL texts read empty, the
// creation date becomes seconds by the local clock.
void read_row(db::Statement& st, _TZ_MetadataRecord* out) {
  *out = _TZ_MetadataRecord{};
  out->record_id = st.int32(1);
  db_put_fixed_text(out->object_name, st.text(2));
  db_put_fixed_text(out->object_database, st.text(3));
  db_put_fixed_text(out->object_owner, db_name_client(st.text(4)));
  out->object_type = st.int32(5);
  db_put_fixed_text(out->class_name, st.text(6));
  db_put_fixed_text(out->property, st.text(7));
  db_put_fixed_text(out->value, st.text(8));
  db_put_fixed_text(out->description, st.text(9));
  if (!st.is_null(10)) {
    SQL_TIMESTAMP_STRUCT ts = st.timestamp(10);
    struct tm tm {};
    db_dbms_to_tze_date(&ts, &tm, SQL_C_TYPE_TIMESTAMP);
    out->creation_date = db_local_mktime(&tm);
  }
}

// Binds a record's text; an empty one binds NULL unless it must always be written.
template <size_t N>
void bind_text(db::Statement& st, const char16_t (&text)[N], bool null_when_empty = true) {
  std::u16string s = db_fixed_text(text);
  if (s.empty() && null_when_empty)
    st.bind(static_cast<const char16_t*>(nullptr));
  else
    st.bind(std::u16string_view(s));
}

// Ends a failed write: the transaction is undone, the code answered.
int undo(_DB_InstanceRecord* conn, int code) {
  db_rollback_ddlsql(conn);
  return code;
}

// Maps a routine call: a statement failure (recorded) or the routine's non-zero result. 0 when it succeeded.
int routine_answer(_DB_InstanceRecord* conn, db::Statement& st, int status, const char* routine) {
  if (status != 0) return dbms_failure(status);
  int32_t result = st.int32(1);
  return result == 0 ? 0 : db_routine_result_code(conn, result, routine);
}

int commit_or_undo(_DB_InstanceRecord* conn) {
  return db_commit_ddlsql(conn) == 0 ? 0 : undo(conn, TZE_DBMS_ERROR);
}

// One delete_metadata call over up to ten ids (-1 in the places left). 0 or the call's code; nothing ends the
// transaction here.
int delete_batch(_DB_InstanceRecord* conn, db::Statement& st, const int32_t* ids, int count) {
  st.reset();
  for (int i = 0; i < kDeleteBatch; ++i) st.bind(i < count ? ids[i] : int32_t(-1));
  return routine_answer(conn, st, st.fetch_one(), "tze.metadata_util.delete_metadata");
}

// Deletes ids in batches of ten. Any failure rolls back; with commit set success commits.
int delete_ids(_DB_InstanceRecord* conn, const std::vector<int32_t>& ids, bool commit) {
  db::Statement st(conn);
  st.prepare(u"SELECT * FROM tze.delete_metadata(?,?,?,?,?,?,?,?,?,?)");
  for (size_t i = 0; i < ids.size(); i += kDeleteBatch) {
    int n = int(std::min(ids.size() - i, size_t(kDeleteBatch)));
    int status = delete_batch(conn, st, ids.data() + i, n);
    if (status != 0) return undo(conn, status);
  }
  return commit ? commit_or_undo(conn) : 0;
}

}  // namespace

int db_metadata_insert_rows(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* records, int count, bool commit) {
  db::Statement st(conn);
  st.prepare(u"SELECT * FROM tze.insert_metadata(?,?,?,?,?,?,?,?,?)");
  for (int i = 0; i < count; ++i) {
    const _TZ_MetadataRecord& r = records[i];
    st.reset();
    st.bind(r.record_id);
    bind_text(st, r.object_name, false);
    bind_text(st, r.object_database);
    st.bind(db_name_exact(conn, db_fixed_text(r.object_owner)));
    st.bind(r.object_type);
    bind_text(st, r.class_name);
    bind_text(st, r.property);
    bind_text(st, r.value);
    bind_text(st, r.description);
    int status = routine_answer(conn, st, st.fetch_one(), "tze.metadata_util.insert_metadata");
    if (status != 0) return undo(conn, status);
  }
  return commit ? commit_or_undo(conn) : 0;
}

int db_metadata_delete_selected(_DB_InstanceRecord* conn, db::Statement& select, bool commit) {
  std::vector<int32_t> ids;
  // Every id is read before the first delete: the deletes never run under the open SELECT.
  int status = select.for_each_row([&] {
    ids.push_back(select.int32(1));
    return 0;
  });
  if (status != 0) return undo(conn, dbms_failure(status));
  return delete_ids(conn, ids, commit);
}

extern "C" {

int DB_metadata_get_info_by_id(_DB_InstanceRecord* conn, int record_id, _TZ_MetadataRecord* out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db::Statement st(conn);
  st.few_rows().prepare(std::u16string(kSelectList) + u"WHERE record_id = ?");
  st.bind(int32_t(record_id));
  int status = st.fetch_one();
  if (status == 0) {
    read_row(st, out);
    return 0;
  }
  TZS_print_tzeerr(conn->errlog, 1, "S_metadata_get_info Execute/Fetch error (%d).\n", status);
  if (status == TZE_FINISHED) {
    conn->xerr.code = TZE_DBMS_ERROR;
    return TZE_DBMS_ERROR;
  }
  return dbms_failure(status);
}

int DB_metadata_first(_DB_InstanceRecord* conn, _TZ_MetadataRecord* out, const char16_t* where,
                      const char16_t* object_name) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db_metadata_release(conn);
  std::u16string clause;
  if (db_sql_client_condition(where, &clause) != 0) return TZE_INVALID_SQL;
  std::u16string sql = kSelectList;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0};
  bool by_name = clause.empty() && object_name != nullptr && object_name[0] != 0;
  bool with_database = false;
  if (!clause.empty()) {
    sql += u"WHERE (" + clause + u") ";
  } else if (by_name) {
    int status = DB_table_parse_name(conn, object_name, database, owner, table);
    if (status != 0) return status;
    // The rows hold exact names.
    TZS_wstrcpy(owner, db_name_exact(conn, owner).c_str());
    TZS_wstrcpy(table, db_name_exact(conn, table).c_str());
    with_database = std::u16string_view(object_name).find(u':') != std::u16string_view::npos;
    sql += u"WHERE object_name = ? AND object_owner = ? ";
    if (with_database) sql += u"AND object_database = ? ";
  }
  sql += u"ORDER BY record_id";
  conn->metadata_scan = new (std::nothrow) _DB_MetadataScan(conn);
  if (conn->metadata_scan == nullptr) return TZE_OUT_OF_SVMEM;
  db::Statement& st = conn->metadata_scan->st;
  st.prepare(sql);
  if (by_name) {
    st.bind(table).bind(owner);
    if (with_database) st.bind(database);
  }
  int status = st.execute();
  if (status == 0) status = st.fetch();
  if (status == 0) {
    read_row(st, out);
    return 0;
  }
  db_metadata_release(conn);
  if (status == TZE_FINISHED) {
    conn->xerr.code = TZE_DBMS_ERROR;
    return TZE_DBMS_ERROR;
  }
  return dbms_failure(status);
}

int DB_metadata_next(_DB_InstanceRecord* conn, _TZ_MetadataRecord* out, const char16_t*, const char16_t*) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  if (conn->metadata_scan == nullptr) return TZE_OUT_OF_CONTEXT;
  db::Statement& st = conn->metadata_scan->st;
  int status = st.fetch();
  if (status == 0) {
    read_row(st, out);
    return 0;
  }
  db_metadata_release(conn);
  return status == TZE_FINISHED ? TZE_FINISHED : dbms_failure(status);
}

int DB_sp_metadata_def_insert(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* records, int count) {
  if (conn == nullptr || (count > 0 && records == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0) return TZE_INVALID_PARAM_VALUE;
  db_clear_tze_error(conn);
  return db_metadata_insert_rows(conn, records, count, true);
}

int DB_sp_metadata_def_update(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  SQL_TIMESTAMP_STRUCT ts{};
  db_tze_date_to_dbms(&local, &ts, SQL_C_TYPE_TIMESTAMP);
  db::Statement st(conn);
  st.prepare(u"SELECT * FROM tze.update_metadata(?,?,?,?,?,?)");
  st.bind(rec->record_id);
  bind_text(st, rec->class_name);
  bind_text(st, rec->property);
  bind_text(st, rec->value);
  bind_text(st, rec->description);
  st.bind(ts);
  int status = routine_answer(conn, st, st.fetch_one(), "tze.metadata_util.update_metadata");
  return status != 0 ? undo(conn, status) : commit_or_undo(conn);
}

int DB_sp_metadata_def_delete(_DB_InstanceRecord* conn, int count, const int* record_ids) {
  if (conn == nullptr || (count > 0 && record_ids == nullptr)) return TZE_INVALID_POINTER;
  if (count < 0 || count > kDeleteBatch) return TZE_INVALID_PARAM_VALUE;
  db_clear_tze_error(conn);
  return delete_ids(conn, std::vector<int32_t>(record_ids, record_ids + count), true);
}

int DB_sp_metadata_def_delete_by_where(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                       const char16_t* where) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::u16string clause;
  if (db_sql_client_condition(where, &clause) != 0) return TZE_INVALID_SQL;
  std::u16string sql =
      u"SELECT m.record_id FROM tze.metadata m WHERE m.object_type = ? AND m.object_database = ? "
      u"AND m.object_owner = ? AND m.object_name = ?";
  if (!clause.empty()) sql += u" AND (" + clause + u")";
  db::Statement st(conn);
  st.prepare(sql);
  st.bind(int32_t(DB_METADATA_TABLE))
      .bind(db_fixed_text(reg->database_name))
      .bind(db_name_exact(conn, db_fixed_text(reg->owner)))
      .bind(db_name_exact(conn, db_fixed_text(reg->table_name)));
  return db_metadata_delete_selected(conn, st, true);
}

int db_metadata_delete_by_query(_DB_InstanceRecord* conn, const char16_t* sql) {
  if (conn == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(sql);
  return db_metadata_delete_selected(conn, st, true);
}

void db_metadata_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->metadata_scan;
  conn->metadata_scan = nullptr;
}

}  // extern "C"

namespace {

[[maybe_unused]] const bool hooks_set = (db_layer_hooks.metadata_delete_by_where = DB_sp_metadata_def_delete_by_where,
                                         true);

}  // namespace
