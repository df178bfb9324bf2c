// table_drop.cpp: DROP TABLE with the id-generator objects of a registered table, ALTER TABLE … RENAME TO,
// and DELETE of every row.
#include "catalog/table_drop.h"

#include <string>

#include "catalog/transactions.h"
#include "catalog_common.h"
#include "core/db_services.h"
#include "core/error_maps.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// 1 when owner.table is a view: DROP TABLE finds no table of that name there.
bool is_view(_DB_InstanceRecord* conn, const DbTableName& t) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                        u"WHERE n.nspname = ? AND c.relname = ? AND c.relkind = 'v'");
  st.bind(std::u16string(t.owner)).bind(std::u16string(t.table));
  return st.fetch_one() == 0;
}

// ALTER TABLE … RENAME TO, committed or not by `mode`.
int rename_table(_DB_InstanceRecord* conn, const char16_t* old_name, const char16_t* new_name, int mode) {
  if (conn == nullptr || old_name == nullptr || new_name == nullptr) return TZE_INVALID_POINTER;
  // A quote left open would be taken as a delimiter and give a name the client never wrote.
  if (!db_name_reference_well_formed(new_name)) return TZE_INVALID_IDENTIFIER;
  DbTableName from, to;
  int status = db_catalog_table(conn, old_name, nullptr, &from);
  if (status != 0) return status;
  // The new name stays in the table's schema: a name that gives another owner cannot be reached by a rename.
  if ((status = db_catalog_table(conn, new_name, db_name_client(from.owner).c_str(), &to)) != 0) return status;
  if (TZS_wstrcmp(to.owner, from.owner) != 0) return TZE_INVALID_PARAM_VALUE;
  // to.table is already the exact name (folded, or kept as quoted): quoted as it stands, never folded again.
  const std::u16string target = db_sql_quote(to.table);
  if (target.empty()) return TZE_INVALID_IDENTIFIER;
  status = db_execute_ddlsql(conn, (u"ALTER TABLE " + from.sql + u" RENAME TO " + target).c_str(), 1, mode);
  if (db_catalog_schema_missing(conn, from, status)) status = TZE_TABLE_NOEXIST;
  if (status == 0 || status == TZE_TABLE_EXISTS || status == TZE_TABLE_NOEXIST || status == TZE_NO_PERMISSIONS ||
      status == TZE_DBMS_CONNECTION_LOST)
    return status;
  TZS_print_tzeerr(conn->errlog, 1, "DB_table_rename(%U,%U) Execute DDL Error (%d\n", old_name, new_name,
                   int(conn->xerr.native_code));
  return TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

int DB_table_drop(_DB_InstanceRecord* conn, const char16_t* table) {
  if (conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  conn->xerr.code = 0;
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  int result = db_execute_ddlsql(conn, (u"DROP TABLE " + t.sql).c_str(), 0, DB_DDL_COMMIT);
  // An owner without a schema has no table of the name either.
  if (db_catalog_schema_missing(conn, t, result)) result = TZE_TABLE_NOEXIST;
  // A view of the name is no table: the caller may drop it as a view.
  if (result != 0 && result != TZE_TABLE_NOEXIST && is_view(conn, t)) result = TZE_TABLE_NOEXIST;
  // A refused drop (a view depends on the table, no right) leaves the table, and with it the generator its
  // loads need; a table already gone leaves only the generator behind.
  _TZ_Registration reg{};
  if ((result == 0 || result == TZE_TABLE_NOEXIST) &&
      db_registration_get_by_name(conn, db_catalog_client_name(t, t.table).c_str(), &reg) == 0 &&
      reg.registration_id > 0) {
    // Committed as the table's drop was.
    status = dbs_generator_drop(conn, reg.owner, reg.registration_id);
    if (status == 0) status = db_commit_ddlsql(conn);
    if (result == 0) result = status;
  }
  status = DB_trans_def_commit(conn);
  return result != 0 ? result : status;
}

int DB_table_rename(_DB_InstanceRecord* conn, const char16_t* old_name, const char16_t* new_name) {
  return rename_table(conn, old_name, new_name, DB_DDL_COMMIT);
}

int db_table_rename_held(_DB_InstanceRecord* conn, const char16_t* old_name, const char16_t* new_name) {
  return rename_table(conn, old_name, new_name, DB_DDL_NO_COMMIT);
}

int DB_table_truncate(_DB_InstanceRecord* conn, const char16_t* table) {
  if (conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  status = db_execute_ddlsql(conn, (u"DELETE FROM " + t.sql).c_str(), 0, DB_DDL_NO_COMMIT);
  return status == TZE_NO_DATA ? 0 : status;
}
}
