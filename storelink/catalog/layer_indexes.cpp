// layer_indexes.cpp: the GiST indexes of a layer's business table and of its adds table, made with the storage
// clause of the layer's DBTUNE keyword and dropped by name; the test whether the table has a GiST index at all.
// The load-only and normal I/O modes, which switch the cascade trigger too, are in layer_ddl.cpp.
#include "catalog/layer_indexes.h"

#include <memory>
#include <string>

#include "catalog_common.h"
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

// CREATE INDEX <quoted name> ON <table> USING GIST (<column>) with the keyword's clause `rtree` (B_RTREE or
// A_RTREE), then ANALYZE of the table. `caller` names the entry point in the log lines.
int make_gist(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const std::u16string& name,
              const std::u16string& quoted_name, const std::u16string& table, bool adds, const char* caller) {
  char16_t column[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  std::u16string sql = u"CREATE INDEX " + quoted_name + u" ON " + table + u" USING GIST (" + column + u")";
  // Storage clauses pass the DBTUNE store's check when they are read, so they may be appended.
  std::unique_ptr<_DB_LayerConfigRecord> config;
  if ((status = db_catalog_layer_config(conn, layer->layer_config, &config)) != 0) return status;
  if (config != nullptr) {
    const char16_t* clause = adds ? config->A_RTREE : config->B_RTREE;
    if (clause[0] != 0) sql += u" " + std::u16string(clause);
  }
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "%s Execute Error (%d) creating index %U\n", caller, status, name.c_str());
    TZS_print_tzeerr(conn->errlog, 1, "SQL stmt <%U>\n", sql.c_str());
    conn->xerr.code = status;
    dberr_append_msg(conn, name.c_str());
    return status;
  }
  status = db_execute_ddlsql(conn, (u"ANALYZE " + table).c_str(), 1, DB_DDL_COMMIT);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "%s Execute error (%d).\n", caller, status);
    conn->xerr.code = status;
    return TZE_DBMS_ERROR;
  }
  return 0;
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
  char16_t qname[DB_SQL_NAME_LEN], table[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name.c_str(), 1, qname, DB_SQL_NAME_LEN);
  if (status == 0) status = qualified(conn, layer->owner, layer->table_name, table);
  if (status != 0) return status;
  return make_gist(conn, layer, name, qname, table, false, "DB_layer_enable_attr_indices");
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

int DB_layer_enable_adds_indices(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int registration_id) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  std::u16string name = index_name(layer->layer_id, 1);
  char16_t qname[DB_SQL_NAME_LEN], adds[DB_SQL_NAME_LEN];
  int status = db_make_adds_index_name(name.c_str(), qname);
  if (status == 0)
    status = db_make_adds_table_name(conn, registration_id, layer->database_name, layer->owner, adds);
  if (status != 0) return status;
  return make_gist(conn, layer, name + u"_a", qname, adds, true, "DB_layer_enable_adds_indices");
}

int DB_layer_disable_adds_indices(_DB_InstanceRecord* conn, int layer_id, int) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info(conn, nullptr, layer_id, &layer);
  if (status != 0) return status;
  char16_t derived[DB_SQL_NAME_LEN];
  if ((status = db_make_adds_index_name(index_name(layer_id, 1).c_str(), derived)) != 0) return status;
  DbTableName t;
  // The derived name comes quoted, which is a client form of it too.
  std::u16string client = db_name_client(db_name_exact(conn, layer->owner)) + u"." + derived;
  if ((status = db_catalog_table(conn, client.c_str(), nullptr, &t)) != 0) return status;
  status = db_execute_ddlsql(conn, (u"DROP INDEX " + t.sql).c_str(), 0, DB_DDL_COMMIT);
  return status == TZE_INDEX_NOEXIST ? 0 : status;
}

int DB_layer_enable_spix_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_disable_spix_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_enable_feat_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_disable_feat_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_enable_node_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_disable_node_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_enable_attr_constraints(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_disable_attr_constraints(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_alter_spix_table(_DB_InstanceRecord*, _DB_LayerRecord*, _DB_LayerRecord*) { return 0; }
int DB_layer_verify_spatial_index_parameters(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int db_save_spatial_index(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_enable_geom_index(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_disable_geom_index(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_enable_index_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_disable_index_indices(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_PopulateIndex(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_SDO_update_sdodim_table(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
}
