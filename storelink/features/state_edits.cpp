// state_edits.cpp: names, columns, lineage reads and the executor shared by the copy, restore and fold of
// state edits.
#include "state_edits.h"

#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "raster_versions.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace state_edits {

// Builds the SQL fragments and runs the statements that the copy, restore and fold operations put
// together. A Table is filled first, its names by open_names and its columns by read_columns, and
// the text builders then paste those quoted names in unchanged. The finished text goes through
// run, which executes and logs but never rolls back, so a caller that gives up passes its status
// to undo.
U16 Table::list(const char16_t* alias) const {
  U16 out;
  for (const U16& c : cols) {
    if (!out.empty()) out += u",";
    if (alias != nullptr) out += U16(alias) + u".";
    out += c;
  }
  return out;
}

int open_names(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Table* t) {
  if (conn == nullptr || reg == nullptr || t == nullptr) return TZE_INVALID_POINTER;
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  if ((reg->object_flags & TZ_REG_MULTIVERSION) == 0 || reg->rowid_column[0] == 0) return TZE_INVALID_PARAM_VALUE;
  // A raster table without its raster column could not keep its rasters: refused before anything changes.
  raster_versions::Rasters rasters;
  // Opened only for its status; the local result is dropped, and callers that need the rasters
  // open them again.
  if (int status = raster_versions::open(conn, reg, &rasters); status != 0) return status;
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  t->B = buf;
  // buf is reused for each name, which works because every assignment to a U16 copies the text
  // first.
  if ((status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, buf)) != 0)
    return status;
  t->A = buf;
  if ((status = db_make_deletes_table_name(conn, reg->registration_id, reg->database_name, reg->owner, buf)) != 0)
    return status;
  t->D = buf;
  if ((status = db_sql_identifier(conn, reg->rowid_column, 1, buf, DB_SQL_NAME_LEN)) != 0) return status;
  t->R = buf;
  t->cols.clear();
  return 0;
}

int read_columns(_DB_InstanceRecord* conn, Table* t) {
  if (conn == nullptr || t == nullptr) return TZE_INVALID_POINTER;
  t->cols.clear();
  db::Statement st(conn);
  // A table's columns are few: read whole in one round trip.
  st.few_rows().prepare(u"SELECT attname FROM pg_attribute WHERE attrelid = CAST(? AS regclass) AND attnum > 0 "
                        u"AND NOT attisdropped ORDER BY attnum");
  st.bind(t->B);
  int status = st.for_each_row([&] {
    // Quoted once here, so list() can join the names as they are.
    t->cols.push_back(db_sql_quote(st.text(1)));
    return 0;
  });
  if (status == 0 && t->cols.empty()) status = TZE_TABLE_NOEXIST;
  return status;
}

int open_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Table* t) {
  int status = open_names(conn, reg, t);
  return status != 0 ? status : read_columns(conn, t);
}

U16 array_text(const int32_t* ids, int count) {
  std::string s = "{";
  // Ids 4 and 7 give "{4,7}"; a count of 0 gives "{}", a valid empty array.
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return db_widen(s + "}");
}

U16 array_text(const std::vector<int64_t>& ids) {
  std::string s = "{";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return db_widen(s + "}");
}

// A base row is hidden by a delete record with state 0, an adds row by one naming its own state.
// The text contains lin three times, once here and twice through live_adds, so each marker in it
// needs three binds.
U16 visible_rows(const Table& t, const U16& lin) {
  return u"SELECT " + t.list(u"b") + u", CAST(0 AS bigint) AS TZE_STATE_ID FROM " + t.B +
         u" b WHERE NOT EXISTS (SELECT 1 FROM " + t.D + u" dd WHERE dd.TZE_STATE_ID = 0 AND dd.TZE_DELETES_ROW_ID = b." +
         t.R + u" AND dd.DELETED_AT IN (" + lin + u")) UNION ALL SELECT " + t.list(u"a") + u", a.TZE_STATE_ID " +
         live_adds(t, lin);
}

// Starts at FROM so the caller chooses the select list. The delete record must match both state
// and row id: a record for row 5 of state 3 leaves row 5 of state 8 visible. lin appears twice.
U16 live_adds(const Table& t, const U16& lin) {
  return u"FROM " + t.A + u" a WHERE a.TZE_STATE_ID IN (" + lin + u") AND NOT EXISTS (SELECT 1 FROM " + t.D +
         u" dd WHERE dd.TZE_STATE_ID = a.TZE_STATE_ID AND dd.TZE_DELETES_ROW_ID = a." + t.R +
         u" AND dd.DELETED_AT IN (" + lin + u"))";
}

int run(_DB_InstanceRecord* conn, const char* who, const U16& table, int64_t state, const char* what,
        const U16& sql, const std::function<void(db::Statement&)>& bind, long* rows) {
  db::Statement st(conn);
  st.prepare(sql);
  // The test is case-sensitive and looks at the very first characters, so such a statement must
  // begin with upper-case WITH.
  if (sql.starts_with(u"WITH")) st.few_rows();  // data-modifying WITH: no cursor
  if (bind) bind(st);
  int status = st.execute();
  if (status == 0) {
    if (rows != nullptr) *rows = st.row_count();
    return 0;
  }
  U16 id = db_widen(std::to_string(state));
  TZS_print_tzeerr(conn->errlog, 1, (std::string(who) + " (%U,%U) Execute Immediate error (%d).\n").c_str(),
                   table.c_str(), id.c_str(), status);
  if (what != nullptr && what[0] != 0) TZS_print_tzeerr(conn->errlog, 1, "%s\n", what);
  if (status == TZE_TABLE_NOEXIST || status == TZE_NO_PERMISSIONS) return status;
  conn->xerr.code = TZE_DBMS_ERROR;
  return TZE_DBMS_ERROR;
}

int undo(_DB_InstanceRecord* conn, int status) {
  // Copied before the rollback, which runs on the same connection and could overwrite the error
  // the caller has to report.
  _DB_ExtendedError saved = conn->xerr;
  db_rollback_ddlsql(conn);
  conn->xerr = saved;
  return status;
}

}  // namespace state_edits
