// table_upgrades.cpp: the system tables of an older release brought to the current columns, keys and lineage
// layout. Each step tests what is there first, so an interrupted upgrade resumes where it stopped.
#include "schema/table_upgrades.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/version_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// 0 when the column exists, -37 no table, -38 no column, else the read's code.
int column_state(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column) {
  return db_schema_table_has_columns(conn, table, {column});
}

// Declared length of a character column of schema tze (0 when unbounded or unknown).
int char_length(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column) {
  db::Statement st(conn);
  st.prepare(
      u"SELECT coalesce(character_maximum_length, 0) FROM information_schema.columns WHERE table_schema = 'tze' "
      u"AND table_name = ? AND column_name = ?");
  st.bind(table).bind(column);
  return st.fetch_one() == 0 ? st.int32(1) : 0;
}

// Statements run in one transaction on the primary: committed when all succeed, else rolled back, the first
// failure answered (recorded).
int run_together(_DB_InstanceRecord* conn, std::initializer_list<std::u16string> statements) {
  for (const std::u16string& sql : statements) {
    int status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
    if (status != 0 && status != TZE_NO_DATA) {
      _DB_ExtendedError saved = conn->xerr;
      db_rollback_ddlsql(conn);
      conn->xerr = saved;
      return status;
    }
  }
  return db_commit_ddlsql(conn);
}

// The layers' identities, read whole before any update runs (cursors do not outlive a commit).
int read_layers(_DB_InstanceRecord* conn, std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>* out) {
  db::Statement st(conn);
  st.prepare(u"SELECT owner, table_name, spatial_column FROM tze.layers");
  return st.for_each_row([&] {
    out->emplace_back(st.text(1), st.text(2), st.text(3));
    return 0;
  });
}

int upgrade_secondary_srid(_DB_InstanceRecord* conn) {
  int status = column_state(conn, u"tze.layers", u"secondary_srid");
  if (status == TZE_TABLE_NOEXIST) return TZE_LAYERS_TABLE_MISSING;
  if (status != TZE_ATTR_NOEXIST) return status;
  status = db_schema_ddl(conn, u"ALTER TABLE tze.layers ADD COLUMN secondary_srid integer CONSTRAINT "
                               u"spatial_ref_sfk REFERENCES tze.spatial_references (srid)");
  return status == TZE_TABLE_NOEXIST ? TZE_LAYERS_TABLE_MISSING : status;
}

}  // namespace

extern "C" {

int DB_instance_layers_upgrade_zmextent(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = column_state(conn, u"tze.layers", u"minz");
  if (status == TZE_TABLE_NOEXIST) return TZE_LAYERS_TABLE_MISSING;
  if (status != TZE_ATTR_NOEXIST) return status;
  status = db_schema_ddl(conn, u"ALTER TABLE tze.layers ADD COLUMN minz float8, ADD COLUMN maxz float8, "
                               u"ADD COLUMN minm float8, ADD COLUMN maxm float8");
  if (status != 0) return status;
  std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> layers;
  status = read_layers(conn, &layers);
  if (status != 0) return status;
  for (const auto& [owner, table, column] : layers) {
    // One layer row by its whole key: another owner's table of the same name keeps its own extent.
    const std::u16string c = db_sql_quote(column);
    const std::u16string sql = u"UPDATE tze.layers SET (minz, maxz, minm, maxm) = (SELECT min(tze.tz_zmin(" + c +
                               u")), max(tze.tz_zmax(" + c + u")), min(tze.tz_mmin(" + c + u")), max(tze.tz_mmax(" +
                               c + u")) FROM " + db_sql_quote(owner) + u"." + db_sql_quote(table) +
                               u") WHERE owner = ? AND table_name = ? AND spatial_column = ?";
    db::Statement st(conn);
    int done = st.expect_failure(TZE_DBMS_ERROR).prepare(sql);
    if (done == 0) {
      st.bind(owner).bind(table).bind(column);
      done = st.execute();
    }
    done = done == 0 ? db_commit_ddlsql(conn) : (db_rollback_ddlsql(conn), done);
    if (done != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Warning: Fail to upgrade the ZM extent for layer %U.%U for %d \n",
                       owner.c_str(), table.c_str(), done);
  }
  return 0;
}

int DB_instance_layers_upgrade_columns(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (conn->column_upgrade_flags & 1) {
    int status = DB_instance_layers_upgrade_zmextent(conn);
    if (status != 0) return status;
    conn->column_upgrade_flags &= ~1;
  }
  if (conn->column_upgrade_flags & 2) {
    int status = upgrade_secondary_srid(conn);
    if (status != 0) return status;
    conn->column_upgrade_flags &= ~2;
  }
  return 0;
}

int DB_instance_layers_table_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_ExtendedError saved = conn->xerr;
  db_execute_ddlsql(conn, u"ALTER TABLE tze.layers DROP CONSTRAINT IF EXISTS layers_fk", 0, DB_DDL_COMMIT);
  conn->xerr = saved;
  return 0;
}

int DB_instance_spatial_ref_table_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::u16string sql;
  if (conn->column_upgrade_flags & 4) sql += u" ADD COLUMN object_flags integer DEFAULT 0 NOT NULL,";
  if (conn->column_upgrade_flags & 8)
    sql += u" ADD COLUMN xycluster_tol float8, ADD COLUMN zcluster_tol float8, ADD COLUMN mcluster_tol float8,";
  conn->column_upgrade_flags = 0;
  if (sql.empty()) return 0;
  sql.pop_back();
  // A column that could not be added is reported: sessions would fail on every reference read.
  return db_schema_ddl(conn, u"ALTER TABLE tze.spatial_references" + sql);
}

int db_instance_metadata_add_database(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return run_together(conn, {u"ALTER TABLE tze.metadata ADD COLUMN object_database varchar(32)",
                             u"UPDATE tze.metadata SET object_database = lower(current_database())"});
}

int DB_instance_metadata_table_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int length = char_length(conn, u"metadata", u"object_name");
  if (length != 0 && length < 160) {
    _DB_ExtendedError saved = conn->xerr;
    db_execute_ddlsql(conn, u"ALTER TABLE tze.metadata ALTER COLUMN object_name TYPE varchar(160)", 0,
                      DB_DDL_COMMIT);
    conn->xerr = saved;
  }
  return 0;
}

int DB_instance_modified_table_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  return 0;
}

int db_states_table_convert_layout(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = column_state(conn, u"tze.states", u"lineage_length");
  if (status == TZE_TABLE_NOEXIST) return status;
  if (status == TZE_ATTR_NOEXIST) {
    // The current layout: only the old release's own id table and its trigger may be left. The sequence that
    // now bears the table's name is no table and stays.
    _DB_ExtendedError saved = conn->xerr;
    db_execute_ddlsql(conn, u"DROP TRIGGER IF EXISTS state_id_delete ON tze.states", 0, DB_DDL_COMMIT);
    db_execute_ddlsql(conn, u"DROP FUNCTION IF EXISTS tze.state_id_delete()", 0, DB_DDL_COMMIT);
    db::Statement st(conn);
    st.prepare(u"SELECT count(*) FROM pg_catalog.pg_class WHERE oid = to_regclass('tze.state_id_generator') "
               u"AND relkind = 'r'");
    if (st.fetch_one() == 0 && st.int64(1) != 0)
      db_execute_ddlsql(conn, u"DROP TABLE tze.state_id_generator", 0, DB_DDL_COMMIT);
    db_commit_ddlsql(conn);
    conn->xerr = saved;
    return 0;
  }
  if (status != 0) return status;
  status = DB_instance_lineages_table_exists(conn, storage);
  if (status == TZE_TABLE_NOEXIST || status == TZE_ATTR_NOEXIST)
    status = DB_instance_lineages_table_create(conn, storage, status == TZE_ATTR_NOEXIST, 0);
  // Rows built now, or by an earlier run that stopped before the names were filled.
  if (status == 0) status = S_upgrade_states_table(conn);
  if (status != 0) return status;
  return db_schema_ddl(conn, u"ALTER TABLE tze.states DROP COLUMN lineage_length, DROP COLUMN lineage");
}

int S_upgrade_states_table(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = column_state(conn, u"tze.states", u"lineage_name");
  if (status != 0 && status != TZE_ATTR_NOEXIST) return status;
  const bool add = status == TZE_ATTR_NOEXIST;
  const bool old_lengths = column_state(conn, u"tze.states", u"lineage_length") == 0;
  // The key is checked row by row while the names change, so it goes first and comes back at the end. The base
  // state is its own parent: it keeps lineage 0, else it would share (0, name) with its first child.
  return run_together(
      conn, {add ? u"ALTER TABLE tze.states ADD COLUMN lineage_name bigint"
                 : u"ALTER TABLE tze.states ALTER COLUMN lineage_name DROP NOT NULL",
             old_lengths ? u"ALTER TABLE tze.states ALTER COLUMN lineage_length DROP NOT NULL" : u"SELECT 1",
             u"ALTER TABLE tze.states DROP CONSTRAINT IF EXISTS states_uk",
             u"INSERT INTO tze.state_lineages (lineage_name, lineage_id) VALUES (0, 0) ON CONFLICT DO NOTHING",
             u"UPDATE tze.states SET lineage_name = CASE WHEN state_id = 0 THEN 0 ELSE (SELECT min(l.lineage_name) "
             u"FROM tze.state_lineages l WHERE l.lineage_id = states.state_id) END",
             u"ALTER TABLE tze.states ALTER COLUMN lineage_name SET NOT NULL",
             u"ALTER TABLE tze.states ADD CONSTRAINT states_uk UNIQUE (parent_state_id, lineage_name)"});
}

int DB_instance_raster_tables_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Block tables of raster columns made before tiles were kept out of line and uncompressed by the server (they
  // come compressed by the tile codec, and the server's compressor tried each again for nothing): only rows
  // written after the change are stored so, which is all it takes. Views' columns have no block table of their own.
  std::vector<std::pair<std::u16string, std::u16string>> tables;
  {
    db::Statement st(conn);
    st.ends_transaction();
    st.prepare(
        u"SELECT n.nspname, c.relname FROM tze.raster_columns r JOIN pg_catalog.pg_namespace n ON n.nspname = r.owner "
        u"JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = 'tze_blk_' || r.rastercolumn_id "
        u"AND c.relkind IN ('r', 'p') JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
        u"AND a.attname = 'block_data' AND NOT a.attisdropped WHERE a.attstorage <> 'e' ORDER BY 1, 2");
    const int status = st.for_each_row([&] {
      tables.emplace_back(st.text(1), st.text(2));
      return 0;
    });
    if (status != 0) return status;
  }
  for (const auto& [owner, table] : tables) {
    const std::u16string name = db_sql_quote(owner) + u"." + db_sql_quote(table);
    const int status = db_schema_ddl(conn, u"ALTER TABLE " + name + u" ALTER COLUMN block_data SET STORAGE EXTERNAL");
    // A table the upgrading login may not alter works on as it is (the server only tries its compressor on each new
    // tile): said, and an upgrade run by its owner or a superuser changes it.
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 1,
                       "Warning: could not set the storage of block_data of raster table %U (%d).\n", name.c_str(),
                       status);
  }
  return 0;
}

int DB_instance_rascol_constraint_upgrade(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*) { return 0; }
int DB_instance_update_system_table_stats(_DB_InstanceRecord*, const char*) { return 0; }
int DB_instance_modified_table_grant(_DB_InstanceRecord*) { return 0; }

}  // extern "C"
