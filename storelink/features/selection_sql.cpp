// selection_sql.cpp: FROM and WHERE of a statement over the rows a table list, a client's where clause and a
// log file select; the step maps of such statements' failures.
#include "selection_sql.h"

#include <vector>

#include "core/cli_record.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "tze/tze_errors.h"

int selection_sql(_DB_InstanceRecord* conn, const _TZ_Construct* tables, const _TZ_LogInfo* log,
                  const std::u16string& last, Selection* out) {
  *out = Selection{};
  std::vector<std::u16string> sources;
  if (log != nullptr) {
    char16_t data[DB_SQL_NAME_LEN];
    int by_data_id = 0;
    if (int status = db_log_data_table(conn, log, data, &by_data_id)) return status;
    // Distinct ids: a row whose id was written twice is still one row.
    std::u16string source = u"(SELECT DISTINCT tze_row_id FROM " + std::u16string(data);
    if (by_data_id != 0) {
      source += u" WHERE logfile_data_id = ?";
      out->bind_log = true;
      out->log_data_id = log->logfile_data_id;
    }
    sources.push_back(source + u") LF_");
  }
  if (tables != nullptr && tables->tables != nullptr) {
    for (int t = 0; t < tables->table_count; ++t) {
      if (tables->tables[t] == nullptr) continue;
      char16_t name[DB_SQL_NAME_LEN];
      if (int status = db_sql_table_name_from_reference(conn, tables->tables[t], name, DB_SQL_NAME_LEN)) {
        return status;
      }
      if (!last.empty() && last == name) continue;
      sources.push_back(name);
    }
  }
  if (!last.empty()) sources.push_back(last);
  if (sources.size() == (log != nullptr ? 1u : 0u)) return TZE_INVALID_PARAM_VALUE;
  for (size_t i = 0; i < sources.size(); ++i) out->from += (i == 0 ? u"" : u", ") + sources[i];

  if (tables != nullptr) {
    std::u16string where;
    if (int status = db_sql_client_condition(tables->where, &where)) return status;
    if (!where.empty()) out->where = u"(" + where + u")";
  }
  if (log != nullptr) {
    const _TZ_Registration& reg = log->registration;
    if (reg.table_name[0] == 0) return TZE_TABLE_NOREGISTERED;  // the log's table is no longer registered
    char16_t table[DB_SQL_NAME_LEN];
    if (int status = db_sql_table_name(conn, reg.database_name, reg.owner, reg.table_name, table, DB_SQL_NAME_LEN)) {
      return status;
    }
    char16_t column[DB_SQL_NAME_LEN];
    bool named = (log->flags & TZ_LOG_NAMED_COLUMN) != 0;
    const char16_t* id_column = named ? log->column_name : reg.rowid_column;
    if (id_column[0] == 0 || db_sql_identifier(conn, id_column, named ? 1 : 0, column, DB_SQL_NAME_LEN) != 0) {
      return TZE_NO_ROWID_COLUMN;
    }
    if (!out->where.empty()) out->where += u" AND ";
    out->where += u"LF_.tze_row_id = " + std::u16string(table) + u"." + column;
  }
  return 0;
}

void bind_selection(db::Statement& st, const Selection& sel) {
  if (sel.bind_log) st.bind(sel.log_data_id);
}

int map_statement_failure(db::Statement& st, int status, std::initializer_list<StateCode> map, int otherwise) {
  if (status == TZE_DBMS_CONNECTION_LOST || status == TZE_OUT_OF_SVMEM) return status;
  const char16_t* state = st.record()->sqlstate;
  for (const StateCode& row : map) {
    for (const char* s : row.states) {
      if (db_sqlstate_is(state, s)) return row.code;
    }
  }
  return otherwise;
}

int describe_result_column(_DB_InstanceRecord* conn, db::Statement& st, int col, SQLSMALLINT* sql_type,
                           SQLULEN* size, SQLSMALLINT* digits) {
  if (st.status() != 0) return st.status();
  SQLSMALLINT type = 0, d = 0;
  SQLULEN n = 0;
  int status = db_cli_describe_column(st.record(), SQLUSMALLINT(col), nullptr, 0, nullptr, &type, &n, &d, nullptr);
  if (status != 0) {
    if (db_cli_connection_failed(st.record())) status = TZE_DBMS_CONNECTION_LOST;
    db_cli_set_xerr(conn, st.record());
    return status;
  }
  if (sql_type != nullptr) *sql_type = type;
  if (size != nullptr) *size = n;
  if (digits != nullptr) *digits = d;
  return 0;
}
