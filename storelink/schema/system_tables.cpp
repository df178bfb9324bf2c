// system_tables.cpp: creators and tests of the catalogue system tables, and the helpers that every
// system-table creator shares (schema tze, storage clauses, catalogue tests, one-row reads).

#include "schema/system_tables.h"

#include <vector>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

// The test behind S_table_exists: one catalogue read, since a prepare never fails for a missing table.
const char16_t* const kColumnTestSql =
    u"SELECT CASE WHEN to_regclass(p.t) IS NULL THEN -37 "
    u"WHEN p.c = '*' OR EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = to_regclass(p.t) "
    u"AND a.attname = lower(p.c) AND a.attnum > 0 AND NOT a.attisdropped) THEN 0 ELSE -38 END "
    u"FROM (SELECT CAST(? AS text) AS t, CAST(? AS text) AS c) p";

int column_test(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* table) {
  if (conn == nullptr || column == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  const char16_t* params[] = {table, column};
  int64_t answer = 0;
  int status = db_schema_fetch_int64(conn, kColumnTestSql, 2, params, &answer, nullptr);
  if (status != 0) return TZE_DBMS_ERROR;
  return int(answer);
}

int ddl_keep_going(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_execute_ddlsql(conn, sql.c_str(), 0, DB_DDL_COMMIT);
}

int fetch_max_id(_DB_InstanceRecord* conn, const char16_t* sql, int* id) {
  if (id == nullptr) return TZE_INVALID_POINTER;
  *id = 0;
  db_clear_tze_error(conn);
  int64_t value = 0;
  int status = db_schema_fetch_int64(conn, sql, 0, nullptr, &value, nullptr);
  if (status == 0) *id = int(value);
  return status;
}

}  // namespace

// ---- Shared helpers ----

int db_schema_ddl(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

int db_schema_grant_select(_DB_InstanceRecord* conn, const std::u16string& name) {
  return db_schema_ddl(conn, u"GRANT SELECT ON " + name + u" TO PUBLIC");
}

int db_schema_table_has_columns(_DB_InstanceRecord* conn, const char16_t* full_table_name,
                                std::initializer_list<const char16_t*> columns) {
  // The column names go as one bound text array, the table as a bound regclass text.
  std::u16string list = u"{";
  for (const char16_t* column : columns) {
    if (list.size() > 1) list += u",";
    list += u"\"";
    for (const char16_t* p = column; *p != 0; ++p) {
      if (*p == u'"' || *p == u'\\') list += u'\\';
      list += *p;
    }
    list += u"\"";
  }
  list += u"}";
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLINTEGER present = 0, found = 0;
  SQLLEN table_ind = SQL_NTS, list_ind = SQL_NTS;
  int status = db_cli_prepare_stmt(
      &rec, u"SELECT (to_regclass(?) IS NOT NULL)::int, (SELECT count(*) FROM pg_attribute WHERE attrelid = "
            u"to_regclass(?) AND NOT attisdropped AND attname = ANY (?::text[]))::int");
  if (status == 0)
    status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, 256, const_cast<char16_t*>(full_table_name), 256,
                                &table_ind);
  if (status == 0)
    status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, 256, const_cast<char16_t*>(full_table_name), 256,
                                &table_ind);
  if (status == 0)
    status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WLONGVARCHAR, list.size() + 1, list.data(),
                                SQLLEN(list.size() + 1), &list_ind);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &present, 0, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &found, 0, nullptr);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0) status = db_cli_fetch(&rec);
  if (status != 0) db_cli_set_xerr(conn, &rec);
  db_cli_free(&rec);
  if (status != 0) return status == TZE_FINISHED ? TZE_FAILURE : status;
  if (present == 0) return TZE_TABLE_NOEXIST;
  return found < SQLINTEGER(columns.size()) ? TZE_ATTR_NOEXIST : 0;
}

int db_schema_create_table(_DB_InstanceRecord* conn, const std::u16string& name, const std::u16string& body,
                           const _DB_SystemStorageConfigRecord* storage, int entry) {
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  char16_t clause[8001];
  db_system_storage_clause(storage, entry, clause, sizeof clause / sizeof clause[0]);
  return db_schema_ddl(conn, u"CREATE TABLE " + name + u" (" + body + u")" + clause);
}

extern "C" {

void db_system_storage_clause(const _DB_SystemStorageConfigRecord* storage, int entry, char16_t* out,
                              size_t cap_units) {
  if (out == nullptr || cap_units == 0) return;
  out[0] = 0;
  if (storage == nullptr || storage->marker < 100) return;
  const char16_t* clause = nullptr;
  switch (entry) {
    case DB_SYSSTORE_B_STORAGE: clause = storage->B_STORAGE; break;
    case DB_SYSSTORE_B_INDEX_USER: clause = storage->B_INDEX_USER; break;
    case DB_SYSSTORE_B_INDEX_ROWID: clause = storage->B_INDEX_ROWID; break;
    case DB_SYSSTORE_STATES_TABLE: clause = storage->STATES_TABLE; break;
    case DB_SYSSTORE_STATES_INDEX: clause = storage->STATES_INDEX; break;
    case DB_SYSSTORE_STATE_LINEAGES_TABLE: clause = storage->STATE_LINEAGES_TABLE; break;
    case DB_SYSSTORE_VERSIONS_TABLE: clause = storage->VERSIONS_TABLE; break;
    case DB_SYSSTORE_VERSIONS_INDEX: clause = storage->VERSIONS_INDEX; break;
    case DB_SYSSTORE_MVTABLES_MODIFIED_TABLE: clause = storage->MVTABLES_MODIFIED_TABLE; break;
    case DB_SYSSTORE_MVTABLES_MODIFIED_INDEX: clause = storage->MVTABLES_MODIFIED_INDEX; break;
    default: return;
  }
  // The record's texts hold TZ_SYSTEM_STORAGE_LEN units; one that is not terminated is not used.
  size_t len = 0;
  while (len < TZ_SYSTEM_STORAGE_LEN && clause[len] != 0) ++len;
  if (len == 0 || len == TZ_SYSTEM_STORAGE_LEN || len + 2 > cap_units) return;
  out[0] = u' ';
  for (size_t i = 0; i < len; ++i) out[i + 1] = clause[i];
  out[len + 1] = 0;
}

int db_schema_ensure_tze(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int64_t present = 0;
  int status = db_schema_fetch_int64(conn, u"SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'tze'", 0,
                                     nullptr, &present, nullptr);
  if (status != 0) return status;
  if (present != 0) return 0;
  int64_t role = 0;
  status = db_schema_fetch_int64(conn, u"SELECT count(*) FROM pg_catalog.pg_roles WHERE rolname = 'tze'", 0, nullptr,
                                 &role, nullptr);
  if (status != 0) return status;
  status = db_schema_ddl(conn, role != 0 ? u"CREATE SCHEMA tze AUTHORIZATION tze" : u"CREATE SCHEMA tze");
  if (status != 0) return status;
  return db_schema_ddl(conn, u"GRANT USAGE ON SCHEMA tze TO PUBLIC");
}

int S_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name) {
  if (conn != nullptr) db_clear_tze_error(conn);
  return column_test(conn, column, full_table_name);
}

int S_instance_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name) {
  int status = column_test(conn, column, full_table_name);
  return status == TZE_DBMS_ERROR ? TZE_FAILURE : status;
}

int db_schema_fetch_int64(_DB_InstanceRecord* conn, const char16_t* sql, int nparams, const char16_t* const* params,
                          int64_t* value, int* is_null) {
  if (conn == nullptr || sql == nullptr || value == nullptr || (nparams > 0 && params == nullptr))
    return TZE_INVALID_POINTER;
  *value = 0;
  if (is_null != nullptr) *is_null = 1;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  int status = db_cli_prepare_stmt(&rec, sql);
  std::vector<SQLLEN> indicators(nparams > 0 ? nparams : 0, SQL_NTS);
  for (int i = 0; status == 0 && i < nparams; ++i) {
    SQLULEN units = 0;
    while (params[i][units] != 0) ++units;
    status = db_cli_bind_by_pos(&rec, SQL_C_WCHAR, SQL_WVARCHAR, units > 0 ? units : 1,
                                const_cast<char16_t*>(params[i]), SQLLEN(units + 1), &indicators[i]);
  }
  int64_t fetched = 0;
  SQLLEN ind = 0;
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SBIGINT, &fetched, sizeof fetched, &ind);
  if (status == 0) status = db_cli_execute_stmt(&rec, 1);
  if (status == 0 || status == TZE_NO_DATA) {
    status = db_cli_fetch(&rec);
    if (status == TZE_FINISHED) {
      status = 110;
    } else if (status == 0 && ind != SQL_NULL_DATA) {
      *value = fetched;
      if (is_null != nullptr) *is_null = 0;
    }
  }
  if (status != 0 && status != 110) db_cli_set_xerr(conn, &rec);
  db_cli_free(&rec);
  return status;
}

// ---- Catalogue tables ----

int DB_instance_layers_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const std::u16string body =
      u"layer_id integer, description varchar(65), database_name varchar(32), owner varchar(32) NOT NULL, "
      u"table_name varchar(128) NOT NULL, spatial_column varchar(128) NOT NULL, eflags integer NOT NULL, "
      u"layer_mask integer NOT NULL, minx float8 NOT NULL, miny float8 NOT NULL, maxx float8 NOT NULL, "
      u"maxy float8 NOT NULL, minz float8 DEFAULT NULL, maxz float8 DEFAULT NULL, minm float8 DEFAULT NULL, "
      u"maxm float8 DEFAULT NULL, cdate integer NOT NULL, layer_config varchar(32), optimal_array_size integer, "
      u"stats_date integer, minimum_id integer, srid integer NOT NULL, base_layer_id integer NOT NULL, "
      u"secondary_srid integer, "
      u"CONSTRAINT layers_pk PRIMARY KEY (database_name, owner, table_name, spatial_column), "
      u"CONSTRAINT layers_uk1 UNIQUE (layer_id), "
      u"CONSTRAINT layers_uk2 UNIQUE (database_name, owner, table_name), "
      u"CONSTRAINT spatial_ref_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid), "
      u"CONSTRAINT spatial_ref_sfk FOREIGN KEY (secondary_srid) REFERENCES tze.spatial_references (srid)";
  int status = db_schema_create_table(conn, u"tze.layers", body, storage, DB_SYSSTORE_B_STORAGE);
  if (status == -625) {
    // The layers table of an old release still holds the key's name; its result does not matter.
    ddl_keep_going(conn, u"ALTER TABLE tze.layers_30 DROP CONSTRAINT layers_pk");
    status = db_schema_create_table(conn, u"tze.layers", body, storage, DB_SYSSTORE_B_STORAGE);
  }
  if (status != 0) return status;
  status = db_schema_ddl(conn, u"revoke all on tze.layers from public");
  if (status != 0) return status;
  return db_schema_ddl(conn, u"grant select on tze.layers to public");
}

int DB_instance_geocol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.geometry_columns",
      u"f_table_catalog varchar(32) NOT NULL, f_table_schema varchar(32) NOT NULL, "
      u"f_table_name varchar(128) NOT NULL, f_geometry_column varchar(128) NOT NULL, storage_type integer, "
      u"geometry_type integer NOT NULL, coord_dimension integer, srid integer NOT NULL, "
      u"CONSTRAINT geocol_pk PRIMARY KEY (f_table_catalog, f_table_schema, f_table_name, f_geometry_column), "
      u"CONSTRAINT geocol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.geometry_columns");
}

int DB_instance_spatial_ref_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.spatial_references",
      u"srid integer NOT NULL, falsex float8 NOT NULL, falsey float8 NOT NULL, xyunits float8 NOT NULL, "
      u"falsez float8 NOT NULL, zunits float8 NOT NULL, falsem float8 NOT NULL, munits float8 NOT NULL, "
      u"xycluster_tol float8, zcluster_tol float8, mcluster_tol float8, srtext char(2048) NOT NULL, "
      u"description varchar(64), auth_name varchar(255), auth_srid integer, object_flags integer NOT NULL, "
      u"CONSTRAINT spatial_references_pk PRIMARY KEY (srid)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.spatial_references");
}

int DB_instance_metadata_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.metadata",
      u"record_id integer NOT NULL, object_name varchar(160) NOT NULL, object_database varchar(32), "
      u"object_owner varchar(32) NOT NULL, object_type integer NOT NULL, class_name varchar(32), "
      u"property varchar(32), prop_value varchar(255), description varchar(65), "
      u"creation_date timestamp(0) without time zone NOT NULL, "
      u"CONSTRAINT metadata_pk PRIMARY KEY (record_id)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.metadata");
}

int DB_instance_rascol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.raster_columns",
      u"rastercolumn_id integer NOT NULL, description varchar(65), database_name varchar(32) NOT NULL, "
      u"owner varchar(32) NOT NULL, table_name varchar(128) NOT NULL, raster_column varchar(128) NOT NULL, "
      u"cdate integer NOT NULL, config_keyword varchar(32), minimum_id integer, "
      u"base_rastercolumn_id integer NOT NULL, rastercolumn_mask integer NOT NULL, srid integer, "
      u"CONSTRAINT rascol_uk UNIQUE (rastercolumn_id), "
      u"CONSTRAINT rascol_pk PRIMARY KEY (owner, table_name, raster_column), "
      u"CONSTRAINT rascol_fk FOREIGN KEY (srid) REFERENCES tze.spatial_references (srid)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.raster_columns");
}

int DB_instance_registry_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.table_registry",
      u"registration_id integer NOT NULL, database_name varchar(32) NOT NULL, owner varchar(32) NOT NULL, "
      u"table_name varchar(128) NOT NULL, rowid_column varchar(32), description varchar(65), "
      u"object_flags integer NOT NULL, registration_date integer NOT NULL, config_keyword varchar(32), "
      u"minimum_id integer, imv_view_name varchar(32), "
      u"CONSTRAINT registry_pk PRIMARY KEY (registration_id), "
      u"CONSTRAINT registry_uk2 UNIQUE (database_name, table_name, owner)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.table_registry");
}

int DB_instance_column_registry_table_create(_DB_InstanceRecord* conn,
                                             const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.column_registry",
      u"database_name varchar(32) NOT NULL, table_name varchar(128) NOT NULL, owner varchar(32) NOT NULL, "
      u"column_name varchar(32) NOT NULL, tze_type integer NOT NULL, column_size integer, decimal_digits integer, "
      u"description varchar(65), object_flags integer NOT NULL, object_id integer, "
      u"CONSTRAINT colregistry_pk PRIMARY KEY (database_name, table_name, owner, column_name)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  status = db_schema_grant_select(conn, u"tze.column_registry");
  if (status == 0) {
    int64_t registrations = 0;
    status = db_schema_fetch_int64(conn, u"SELECT count(*) FROM tze.table_registry", 0, nullptr, &registrations,
                                   nullptr);
    if (status == 0 && registrations > 0) {
      if (db_column_registry_fill != nullptr) {
        status = db_column_registry_fill(conn);
      } else {
        TZS_print_tzeerr(conn->errlog, 1,
                         "DB_instance_column_registry_table_create: %ld registered tables, but no column "
                         "describer is linked to fill column_registry.\n",
                         long(registrations));
        status = TZE_FAILURE;
      }
    }
  }
  if (status != 0) {
    // A half-filled registry would mislead every reader: drop it, keeping the failure's error.
    _DB_ExtendedError saved = conn->xerr;
    ddl_keep_going(conn, u"DROP TABLE IF EXISTS tze.column_registry");
    conn->xerr = saved;
  }
  return status;
}

int DB_instance_tzelocators_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.locators",
      u"locator_id integer NOT NULL, name varchar(32) NOT NULL, owner varchar(32) NOT NULL, "
      u"category varchar(32) NOT NULL, type integer NOT NULL, description varchar(64) NOT NULL, "
      u"CONSTRAINT locators_pk PRIMARY KEY (locator_id), CONSTRAINT locators_uk UNIQUE (name, owner)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0) return status;
  return db_schema_grant_select(conn, u"tze.locators");
}

int DB_instance_archives_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.tze_archives",
      u"archiving_regid integer NOT NULL, history_regid integer NOT NULL, from_date varchar(32) NOT NULL, "
      u"to_date varchar(32) NOT NULL, archive_date timestamp(0) without time zone NOT NULL, "
      u"archive_flags bigint NOT NULL, "
      u"CONSTRAINT archives_pk PRIMARY KEY (archiving_regid), CONSTRAINT archives_uk UNIQUE (history_regid), "
      u"CONSTRAINT archives_fk1 FOREIGN KEY (archiving_regid) REFERENCES tze.table_registry (registration_id), "
      u"CONSTRAINT archives_fk2 FOREIGN KEY (history_regid) REFERENCES tze.table_registry (registration_id)",
      storage, DB_SYSSTORE_B_STORAGE);
  if (status != 0 && status != TZE_TABLE_EXISTS) return status;
  return db_schema_grant_select(conn, u"tze.tze_archives");
}

int DB_instance_logfile_pool_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                           int pool_size) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(
      conn, u"tze.tze_tze_logfile_pool",
      u"table_id integer NOT NULL, tze_id integer, CONSTRAINT logfile_pool_pk PRIMARY KEY (table_id)", storage,
      DB_SYSSTORE_B_STORAGE);
  if (status != 0 && status != TZE_TABLE_EXISTS) return status;
  status = db_schema_ddl(conn, u"GRANT SELECT, REFERENCES ON tze.tze_tze_logfile_pool TO PUBLIC");
  if (status != 0) return status;
  status = db_hook_update_logfile_pool(conn, pool_size);
  return status == TZE_TABLE_NOEXIST ? 0 : status;
}

int DB_instance_layers_table_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_instance_table_exists(conn, u"layer_mask", u"tze.layers");
  if (status == TZE_TABLE_NOEXIST) return TZE_LAYERS_TABLE_MISSING;
  if (status != 0) return status;  // -38 without layer_mask, -1
  status = S_instance_table_exists(conn, u"minz", u"tze.layers");
  if (status == TZE_ATTR_NOEXIST) {
    conn->column_upgrade_flags |= 1;
  } else if (status != 0) {
    return status;
  }
  status = S_instance_table_exists(conn, u"secondary_srid", u"tze.layers");
  if (status == TZE_ATTR_NOEXIST) {
    conn->column_upgrade_flags |= 2;
    return TZE_LAYERS_TABLE_NOT_CURRENT;
  }
  return status;
}

int DB_instance_spatial_ref_table_exists(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = S_instance_table_exists(conn, u"object_flags", u"tze.spatial_references");
  if (status == TZE_ATTR_NOEXIST) {
    conn->column_upgrade_flags |= 4;
  } else if (status != 0) {
    return status;
  }
  status = S_instance_table_exists(conn, u"xycluster_tol", u"tze.spatial_references");
  if (status == TZE_ATTR_NOEXIST) conn->column_upgrade_flags |= 8;
  return status;
}

int DB_instance_geocol_table_exists(_DB_InstanceRecord* conn) { return S_table_exists(conn, u"*", u"tze.geometry_columns"); }

int DB_instance_metadata_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  return S_table_exists(conn, u"object_database", u"tze.metadata");
}

int DB_instance_rascol_table_exists(_DB_InstanceRecord* conn) { return S_table_exists(conn, u"*", u"tze.raster_columns"); }

int DB_instance_registry_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"registration_id", u"tze.table_registry");
}

int DB_instance_column_registry_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"*", u"tze.column_registry");
}

int DB_instance_tzelocators_table_exists(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*) {
  return S_table_exists(conn, u"*", u"tze.locators");
}

int DB_instance_archives_table_exists(_DB_InstanceRecord* conn) { return S_table_exists(conn, u"*", u"tze.tze_archives"); }

int DB_instance_logfile_pool_tables_exist(_DB_InstanceRecord* conn, int pool_size) {
  int status = S_table_exists(conn, u"*", u"tze.tze_tze_logfile_pool");
  if (status != 0) return status;
  return db_hook_update_logfile_pool(conn, pool_size);
}

int DB_instance_get_max_metadata_id(_DB_InstanceRecord* conn, int* id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return fetch_max_id(conn, u"SELECT MAX(record_id) FROM tze.metadata", id);
}

int DB_instance_get_max_locator_id(_DB_InstanceRecord* conn, int* id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return fetch_max_id(conn, u"SELECT MAX(locator_id) FROM tze.locators", id);
}

int DB_instance_xml_tables_create(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*) { return 0; }
int DB_instance_xmltags_table_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_has_dbs_tables(_DB_InstanceRecord*) { return 0; }
int DB_instance_create_tze_server_lib(_DB_InstanceRecord*) { return 0; }

}  // extern "C"
