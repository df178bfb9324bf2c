// selection_sql.cpp: FROM and WHERE of a statement over the rows a table list, a client's where clause and a
// log file select; the step maps of such statements' failures.
#include "selection_sql.h"

#include <cstdlib>
#include <vector>

#include "core/cli_record.h"
#include "core/layer_hooks.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/state_select_params.h"
#include "features/logfile_interface.h"
#include "features/state_select.h"
#include "query_internal.h"
#include "tze/tze_errors.h"

namespace {

// The entry of a versioned read that names the table (SQL form), or -1.
int entry_of(_DB_InstanceRecord* conn, const _SV_StateSelectInfo* ssi, const std::u16string& table) {
  if (db_is_versioned_read(ssi) == 0) return -1;
  for (int i = 0; i < ssi->table_count; ++i) {
    if (ssi->tables[i].registration_id == 0) continue;
    char16_t name[DB_SQL_NAME_LEN];
    if (db_sql_table_name_from_reference(conn, ssi->tables[i].table_name, name, DB_SQL_NAME_LEN) != 0) continue;
    if (table == name) return i;
  }
  return -1;
}

}  // namespace

int db_state_select_source(_DB_InstanceRecord* conn, const _SV_StateSelectInfo* info, const char16_t* table,
                           char16_t** clause, int* entry) {
  *clause = nullptr;
  *entry = entry_of(conn, info, table);
  if (*entry < 0) return 0;
  int status = db_make_state_select_clause(conn, nullptr, info, nullptr, info->tables[*entry].table_name, nullptr,
                                           *entry, 0, clause, 0, 0, nullptr);
  if (status == 0 && *clause == nullptr) status = TZE_NOT_IMPLEMENTED;  // a kind without a clause
  if (status != 0) {
    std::free(*clause);
    *clause = nullptr;
  }
  return status;
}

[[maybe_unused]] const bool state_select_hook_set =
    (db_layer_hooks.state_select_source = db_state_select_source, true);

int selection_sql(_DB_InstanceRecord* conn, const _TZ_Construct* tables, const _TZ_LogInfo* log,
                  const std::u16string& last, Selection* out, const _SV_StateSelectInfo* state_select) {
  *out = Selection{};
  out->conn = conn;
  if (db_is_versioned_read(state_select) != 0) out->state_select = *state_select;
  const _SV_StateSelectInfo* ssi = db_is_versioned_read(state_select) != 0 ? &out->state_select : nullptr;
  // A log file of a versioned table restricts that table's clause, not the statement.
  const bool log_in_clause = db_state_select_takes_log(ssi, log) != 0;
  if (ssi != nullptr) out->state_select.logfile = log_in_clause ? const_cast<_TZ_LogInfo*>(log) : nullptr;  // read only
  std::vector<std::u16string> sources;
  if (log != nullptr && !log_in_clause) {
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
  // A table the state select names becomes its clause, the derived table under the entry's alias.
  auto add_source = [&](const std::u16string& name, std::u16string* ref) {
    int e = -1;
    char16_t* clause = nullptr;
    int status = ssi != nullptr ? db_state_select_source(conn, ssi, name.c_str(), &clause, &e) : 0;
    if (status == 0 && e < 0) {
      sources.push_back(name);
      if (ref != nullptr) *ref = name;
      return 0;
    }
    if (status == 0) {
      sources.push_back(clause);
      out->state_keys.push_back(ssi->tables[e].registration_id);
      if (ref != nullptr) *ref = ssi->tables[e].alias;
    }
    std::free(clause);
    return status;
  };
  if (tables != nullptr && tables->tables != nullptr) {
    for (int t = 0; t < tables->table_count; ++t) {
      if (tables->tables[t] == nullptr) continue;
      char16_t name[DB_SQL_NAME_LEN];
      if (int status = db_sql_table_name_from_reference(conn, tables->tables[t], name, DB_SQL_NAME_LEN)) {
        return status;
      }
      if (!last.empty() && last == name) continue;
      if (int status = add_source(name, nullptr)) return status;
    }
  }
  if (!last.empty()) {
    if (int status = add_source(last, &out->last)) return status;
  }
  if (sources.size() == (log != nullptr && !log_in_clause ? 1u : 0u)) return TZE_INVALID_PARAM_VALUE;
  for (size_t i = 0; i < sources.size(); ++i) out->from += (i == 0 ? u"" : u", ") + sources[i];

  if (tables != nullptr) {
    std::u16string where;
    if (int status = db_sql_client_condition(tables->where, &where)) return status;
    if (!where.empty()) out->where = u"(" + where + u")";
  }
  if (log != nullptr && !log_in_clause) {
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

int bind_selection(db::Statement& st, const Selection& sel) {
  if (sel.bind_log) st.bind(sel.log_data_id);
  if (sel.state_keys.empty()) return st.status();
  return db_bind_state_select_keys(sel.conn, st.record(), sel.state_keys.data(), int(sel.state_keys.size()),
                                   &sel.state_select);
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
