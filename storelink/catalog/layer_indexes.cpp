// layer_indexes.cpp: the GiST index of a layer's business table, made with the storage clause of the layer's
// DBTUNE keyword and dropped by its name, and the test whether the table has a GiST index at all.
#include "catalog/layer_indexes.h"

#include <memory>
#include <string>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// "a<layer id>_ix<n>": the spatial index's name, folded to lower case as the server stores names.
std::u16string index_name(int layer_id, int n) {
  std::string name = "a" + std::to_string(layer_id) + "_ix" + std::to_string(n);
  return std::u16string(name.begin(), name.end());
}

// "owner"."name" of an object in the schema of the layer's table.
int qualified(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name, char16_t* out) {
  return db_sql_table_name(conn, nullptr, owner, name, out, DB_SQL_NAME_LEN);
}

}  // namespace

extern "C" {

int db_find_rtree_index(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr) return -1;
  char16_t table[DB_SQL_NAME_LEN];
  if (qualified(conn, layer->owner, layer->table_name, table) != 0) return -1;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT 1 FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid "
                        u"JOIN pg_catalog.pg_am am ON am.oid = ic.relam "
                        u"WHERE i.indrelid = to_regclass(?) AND am.amname = 'gist' LIMIT 1");
  st.bind(table);
  return st.fetch_one() == 0 ? 0 : -1;
}

int DB_layer_enable_attr_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  if (db_find_rtree_index(conn, layer) == 0) return 0;
  std::u16string name = index_name(layer->layer_id, 1);
  char16_t qname[DB_SQL_NAME_LEN], table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name.c_str(), 1, qname, DB_SQL_NAME_LEN);
  if (status == 0) status = qualified(conn, layer->owner, layer->table_name, table);
  if (status == 0) status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  std::u16string sql = u"CREATE INDEX " + std::u16string(qname) + u" ON " + table + u" USING GIST (" + column + u")";
  if (layer->layer_config[0] != 0) {
    // Storage clauses pass the DBTUNE store's check when they are read, so they may be appended.
    auto config = std::make_unique<_DB_LayerConfigRecord>();
    status = db_read_layer_config(conn, config.get(), layer->layer_config);
    if (status != 0) return status;
    if (config->marker < 100) return TZE_INVALID_LAYER_KEYWORD;
    if (config->B_RTREE[0] != 0) sql += u" " + std::u16string(config->B_RTREE);
  }
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_layer_enable_attr_indices Execute Error (%d) creating index %U\n", status,
                     name.c_str());
    TZS_print_tzeerr(conn->errlog, 1, "SQL stmt <%U>\n", sql.c_str());
    conn->xerr.code = status;
    dberr_append_msg(conn, name.c_str());
    return status;
  }
  status = db_execute_ddlsql(conn, (u"ANALYZE " + std::u16string(table)).c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_layer_enable_attr_indices Execute error (%d).\n", status);
    conn->xerr.code = status;
    return TZE_DBMS_ERROR;
  }
  return 0;
}

int DB_layer_disable_attr_indices(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info(conn, nullptr, layer_id, &layer);
  if (status != 0) return status;
  for (int n = 1; n <= 2; ++n) {
    char16_t qname[DB_SQL_NAME_LEN];
    status = qualified(conn, layer->owner, index_name(layer_id, n).c_str(), qname);
    if (status == 0) status = db_execute_ddlsql(conn, (u"DROP INDEX " + std::u16string(qname)).c_str(), 0, DB_DDL_COMMIT);
    if (status == TZE_INDEX_NOEXIST) status = 0;
  }
  return status;
}
}
