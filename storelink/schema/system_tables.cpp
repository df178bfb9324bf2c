// system_tables.cpp: creators and tests of the catalogue system tables, and the helpers that every
// system-table creator shares (schema tze, storage clauses, catalogue tests, one-row reads).

#include "schema/system_tables.h"

#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "schema/id_generators.h"
#include "schema/sql_templates.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The test behind S_table_exists: one catalogue read, since a prepare never fails for a missing table.
int column_test(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* table) {
  // Nulls are answered before a statement is made on conn, which is why S_table_exists may hand a
  // null conn straight through.
  if (conn == nullptr || column == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  // to_regclass gives NULL instead of raising an error for an unknown table, so a missing table
  // becomes an ordinary row holding -37. A dropped column keeps its pg_attribute row, hence the
  // attisdropped filter: after minz is dropped from tze.layers the query answers -38, not 0. The
  // asked name is lowered, so a column stored with capitals is not found. Callers compare the
  // result with TZE_TABLE_NOEXIST and TZE_ATTR_NOEXIST, so the two literals must stay equal to
  // those codes.
  st.prepare(
      u"SELECT CASE WHEN to_regclass(p.t) IS NULL THEN -37 "
      u"WHEN p.c = '*' OR EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
      u"to_regclass(p.t) AND a.attname = lower(p.c) AND a.attnum > 0 AND NOT a.attisdropped) THEN 0 "
      u"ELSE -38 END FROM (SELECT CAST(? AS text) AS t, CAST(? AS text) AS c) p");
  // The table is bound first because p.t precedes p.c in the inner SELECT.
  st.bind(table).bind(column);
  return st.fetch_one() == 0 ? st.int32(1) : TZE_DBMS_ERROR;
}

// Both callers ignore the answer: they use this for a clean-up step whose failure must not replace
// the status they are about to return or retry.
int ddl_keep_going(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_execute_ddlsql(conn, sql.c_str(), 0, DB_DDL_COMMIT);
}

// MAX(column) of one catalogue table into *id (0 for an empty table).
int fetch_max_id(_DB_InstanceRecord* conn, const char16_t* table, const char* column, int* id) {
  // Checked before the next line writes through id. From then on the caller finds 0 there even
  // when the read fails.
  if (id == nullptr) return TZE_INVALID_POINTER;
  *id = 0;
  db_clear_tze_error(conn);
  int64_t value = 0;
  int status = DBS_table_get_max_id(conn, table, column, &value);
  // The read is 64 bits wide and is narrowed here; record_id and locator_id are integer columns,
  // so their values fit.
  if (status == 0) *id = int(value);
  return status;
}

}  // namespace

// ---- Shared helpers ----

int db_schema_ddl(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

// Counts how many of the wanted names the table has and compares that with the length of the list.
// The names must therefore be distinct, since a name given twice matches one column and counts
// once. Unlike column_test, names are compared exactly as given, with no lowering and no special
// "*". An empty list tests the table alone.
int db_schema_table_has_columns(_DB_InstanceRecord* conn, const char16_t* full_table_name,
                                std::initializer_list<const char16_t*> columns) {
  // Every name is a parameter of its own: the table as a regclass text, each column as an array element.
  std::u16string list;
  // Two columns give "CAST(? AS text), CAST(? AS text)"; the casts give every array element a
  // definite type.
  for (size_t i = 0; i < columns.size(); ++i) list += i == 0 ? u"CAST(? AS text)" : u", CAST(? AS text)";
  db::Statement st(conn);
  st.prepare(
      u"SELECT (to_regclass(?) IS NOT NULL)::int, (SELECT count(*) FROM pg_attribute WHERE attrelid = "
      u"to_regclass(?) AND NOT attisdropped AND attname = ANY (CAST(ARRAY[" +
      list + u"] AS text[])))::int");
  // The table is bound twice because two separate to_regclass(?) calls come before the array; the
  // columns must follow in the same order as their placeholders.
  st.bind(full_table_name).bind(full_table_name);
  for (const char16_t* column : columns) st.bind(column);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_FAILURE : status;
  // The table is judged first because a missing one also counts 0 columns and would otherwise look
  // like a missing attribute. With columns a and b in the table, asking for {a, c} counts 1, and 1
  // < 2 gives TZE_ATTR_NOEXIST.
  if (st.int32(1) == 0) return TZE_TABLE_NOEXIST;
  return st.int32(2) < int32_t(columns.size()) ? TZE_ATTR_NOEXIST : 0;
}

// The schema has to exist before the CREATE TABLE names it. No rights are granted here; callers
// add them with db_schema_grant_public.
int db_schema_create_table(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which,
                           const _DB_SystemStorageConfigRecord* storage) {
  int status = db_schema_ensure_tze(conn);
  if (status != 0) return status;
  return db_schema_ddl(conn, db_system_table_create_sql(which, storage));
}

// The rights come from the table's definition, so a change of public access belongs there and not
// in the creators.
int db_schema_grant_public(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which) {
  const DB_SystemTableDef& t = db_system_table(which);
  return db_schema_ddl(conn, u"GRANT " + std::u16string(t.public_rights) + u" ON " + t.name + u" TO PUBLIC");
}

// The grant runs only after a successful creation. A table that was already there ends the call
// with TZE_TABLE_EXISTS, and its rights stay as they are.
int db_schema_create_public_table(_DB_InstanceRecord* conn, DB_SYSTEM_TABLE which,
                                  const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, which, storage);
  if (status != 0) return status;
  return db_schema_grant_public(conn, which);
}

// create_failed and grant_failed are used as printf formats with the status as their one argument,
// so each must hold exactly one integer conversion.
int db_schema_create_logged_table(_DB_InstanceRecord* conn, const char* creator, DB_SYSTEM_TABLE which,
                                  const _DB_SystemStorageConfigRecord* storage, const char* create_failed,
                                  const char* grant_failed) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The clause is tested before any DDL, so a refused one leaves neither the table nor a new
  // schema behind. A null record, a marker below 100 or an empty clause skips the test.
  if (storage != nullptr && storage->marker >= 100 && storage->B_STORAGE[0] != 0) {
    char why[160];
    if (TZS_dbtune_check_storage_clause(storage->B_STORAGE, why, sizeof why) != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "%s(): storage clause refused: %s\n", creator, why);
      return TZE_DBTUNE_INVALID_STORAGE;
    }
  }
  int status = db_schema_create_table(conn, which, storage);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, create_failed, status);
    return status;
  }
  status = db_schema_grant_public(conn, which);
  // A failed grant is logged and returned, but the new table is not dropped; the next run then
  // gets the "exists" answer from the creation step.
  if (status != 0) TZS_print_tzeerr(conn->errlog, 0, grant_failed, status);
  return status;
}

extern "C" {

// One query reads both facts: whether the schema exists and whether a role tze could own it. An
// existing schema is left alone, its owner and grants included, so every creator can call this
// first.
int db_schema_ensure_tze(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(
      u"SELECT (SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = 'tze'), "
      u"(SELECT count(*) FROM pg_catalog.pg_roles WHERE rolname = 'tze')");
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? 110 : status;
  if (st.int64(1) != 0) return 0;
  // AUTHORIZATION names a role that must exist, so it is added just when the second count is not
  // 0. Otherwise the schema belongs to the connected login, until db_schema_give_to_admin hands it
  // over.
  status = db_schema_ddl(conn, st.int64(2) != 0 ? u"CREATE SCHEMA tze AUTHORIZATION tze" : u"CREATE SCHEMA tze");
  if (status != 0) return status;
  // Without USAGE on the schema, the table rights granted to PUBLIC could not be used.
  return db_schema_ddl(conn, u"GRANT USAGE ON SCHEMA tze TO PUBLIC");
}

// The block first collects an ALTER statement for each object the role does not own yet, then
// tests membership, then executes the list. An empty list skips the membership test, so a repeated
// run succeeds for any login. The schema comes first because a new owner needs CREATE on the
// schema of what it is given. Names are printed through regclass, regtype and regprocedure, which
// quote them and add a routine's argument types. Being one statement, the block changes nothing if
// one of the ALTERs fails.
int db_schema_give_to_admin(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // What is given: the schema, its tables, views and sequences (not those of a table's column, which follow their
  // table), standalone composite types, domains, enums and ranges, and routines; indexes, triggers and row types
  // follow their tables. Only a member of the role may give it anything (-25 before anything is changed).
  // The password-proof routines stay their superuser's (login_proof.sql): they read what only a superuser may.
  return db_execute_ddlsql(conn,
      u"DO $give$ DECLARE admin oid := to_regrole('tze'); todo text[] := '{}'; s text; BEGIN "
      u"IF admin IS NULL OR to_regnamespace('tze') IS NULL THEN RETURN; END IF; "
      u"IF (SELECT nspowner FROM pg_catalog.pg_namespace WHERE nspname = 'tze') <> admin THEN "
      u"todo := todo || 'ALTER SCHEMA tze OWNER TO tze'::text; END IF; "
      u"todo := todo || ARRAY(SELECT format(CASE c.relkind WHEN 'v' THEN 'ALTER VIEW %s OWNER TO tze' "
      u"WHEN 'm' THEN 'ALTER MATERIALIZED VIEW %s OWNER TO tze' WHEN 'f' THEN 'ALTER FOREIGN TABLE %s OWNER TO tze' "
      u"WHEN 'S' THEN 'ALTER SEQUENCE %s OWNER TO tze' WHEN 'c' THEN 'ALTER TYPE %s OWNER TO tze' "
      u"ELSE 'ALTER TABLE %s OWNER TO tze' END, c.oid::regclass) FROM pg_catalog.pg_class c "
      u"WHERE c.relnamespace = 'tze'::regnamespace AND c.relkind IN ('r', 'p', 'f', 'v', 'm', 'S', 'c') "
      u"AND c.relowner <> admin AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = "
      u"'pg_catalog.pg_class'::regclass AND d.objid = c.oid AND d.refclassid = 'pg_catalog.pg_class'::regclass "
      u"AND d.deptype IN ('a', 'i')) ORDER BY c.oid); "
      u"todo := todo || ARRAY(SELECT format('ALTER TYPE %s OWNER TO tze', t.oid::regtype) FROM pg_catalog.pg_type t "
      u"WHERE t.typnamespace = 'tze'::regnamespace AND t.typtype IN ('d', 'e', 'r') AND t.typowner <> admin "
      u"ORDER BY t.oid); "
      u"todo := todo || ARRAY(SELECT format(CASE p.prokind WHEN 'a' THEN 'ALTER AGGREGATE %s OWNER TO tze' "
      u"ELSE 'ALTER ROUTINE %s OWNER TO tze' END, p.oid::regprocedure) FROM pg_catalog.pg_proc p "
      u"WHERE p.pronamespace = 'tze'::regnamespace AND p.proowner <> admin "
      u"AND p.proname NOT IN ('login_proof', 'login_proof_check') "
      u"ORDER BY p.oid); "
      u"IF cardinality(todo) > 0 AND NOT pg_catalog.pg_has_role(current_user, admin, 'MEMBER') THEN "
      u"RAISE EXCEPTION USING ERRCODE = '42501', "
      u"MESSAGE = 'permission denied to give the instance''s objects to role tze'; END IF; "
      u"FOREACH s IN ARRAY todo LOOP EXECUTE s; END LOOP; END $give$",
      0, DB_DDL_COMMIT);
}

int db_login_proof_create(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Tested before the template runs, so an ordinary login gets TZE_NO_PERMISSIONS with nothing
  // created.
  if (!db_conn_superuser(conn->current.hdbc)) return TZE_NO_PERMISSIONS;
  return db_sql_template_run(conn, "login_proof", u"tze");
}

// The argument types alone do not identify the form to drop, so the block also looks for a
// parameter named verifier; a tze.login_proof(text, text) with other parameter names stays. If
// there is no such function, to_regprocedure gives NULL, no row matches and the call succeeds.
int db_login_proof_drop_verifier_form(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The owner of schema tze may drop what lies in it, whoever made it.
  return db_execute_ddlsql(conn,
      u"DO $old$ BEGIN IF EXISTS (SELECT 1 FROM pg_catalog.pg_proc WHERE oid = "
      u"pg_catalog.to_regprocedure('tze.login_proof(text,text)') AND 'verifier' = ANY (proargnames)) THEN "
      u"DROP FUNCTION tze.login_proof(text, text); END IF; END $old$",
      0, DB_DDL_COMMIT);
}

int S_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name) {
  if (conn != nullptr) db_clear_tze_error(conn);
  return column_test(conn, column, full_table_name);
}

// Differs from S_table_exists in two ways: the connection's error record is not cleared first, and
// TZE_DBMS_ERROR comes back as TZE_FAILURE. The missing-table and missing-column codes pass
// unchanged.
int S_instance_table_exists(_DB_InstanceRecord* conn, const char16_t* column, const char16_t* full_table_name) {
  int status = column_test(conn, column, full_table_name);
  return status == TZE_DBMS_ERROR ? TZE_FAILURE : status;
}

// ---- Catalogue tables ----

int DB_instance_layers_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_LAYERS, storage);
  // The creation is retried once after the old key is dropped; if it fails again, that second
  // status is what the caller gets.
  if (status == -625) {
    // The layers table of an old release still holds the key's name; its result does not matter.
    ddl_keep_going(conn, u"ALTER TABLE tze.layers_30 DROP CONSTRAINT layers_pk");
    status = db_schema_create_table(conn, DB_SYSTAB_LAYERS, storage);
  }
  if (status != 0) return status;
  // Revoking before granting leaves PUBLIC with exactly the rights listed in the table's
  // definition, whatever default privileges had added.
  status = db_schema_ddl(conn, u"revoke all on tze.layers from public");
  if (status != 0) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_LAYERS);
}

// geometry_columns has a foreign key to tze.spatial_references, so that table must be created
// first; the same holds for layers and raster_columns.
int DB_instance_geocol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_GEOMETRY_COLUMNS, storage);
}

int DB_instance_spatial_ref_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_SPATIAL_REFERENCES, storage);
}

int DB_instance_metadata_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_METADATA, storage);
}

int DB_instance_rascol_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_RASTER_COLUMNS, storage);
}

int DB_instance_registry_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_TABLE_REGISTRY, storage);
}

// Creates the table, grants its rights, then fills it if tables are already registered.
// tze.table_registry must exist beforehand, because a failed count leads to the drop at the end.
int DB_instance_column_registry_table_create(_DB_InstanceRecord* conn,
                                             const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_COLUMN_REGISTRY, storage);
  // Leaving here keeps the drop below away from a registry that existed before this call:
  // TZE_TABLE_EXISTS returns with the old table and its rows intact.
  if (status != 0) return status;
  status = db_schema_grant_public(conn, DB_SYSTAB_COLUMN_REGISTRY);
  int64_t registrations = 0;
  if (status == 0) {
    // The block ends the statement's lifetime before the fill or the DROP uses the same
    // connection.
    db::Statement count(conn);
    count.prepare(u"SELECT count(*) FROM tze.table_registry");
    status = count.fetch_one();
    registrations = count.int64(1);
  }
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
  if (status != 0) {
    // A half-filled registry would mislead every reader: drop it, keeping the failure's error.
    _DB_ExtendedError saved = conn->xerr;
    ddl_keep_going(conn, u"DROP TABLE IF EXISTS tze.column_registry");
    conn->xerr = saved;
  }
  return status;
}

int DB_instance_tzelocators_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_LOCATORS, storage);
}

// An existing table counts as done, and its grant is repeated. The table refers to
// tze.table_registry, which must therefore come first.
int DB_instance_archives_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_ARCHIVES, storage);
  if (status != 0 && status != TZE_TABLE_EXISTS) return status;
  return db_schema_grant_public(conn, DB_SYSTAB_ARCHIVES);
}

int DB_instance_kds_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_KDS_TABLES_LAST_MODIFIED, storage);
}

int DB_instance_gcdrules_table_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  return db_schema_create_public_table(conn, DB_SYSTAB_GCDRULES, storage);
}

int DB_instance_logfile_pool_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage,
                                           int pool_size) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  int status = db_schema_create_table(conn, DB_SYSTAB_LOGFILE_POOL, storage);
  if (status != 0 && status != TZE_TABLE_EXISTS) return status;
  status = db_schema_grant_public(conn, DB_SYSTAB_LOGFILE_POOL);
  if (status != 0) return status;
  status = db_hook_update_logfile_pool(conn, pool_size);
  // A missing table reported by the hook counts as success here, whereas
  // DB_instance_logfile_pool_tables_exist returns the hook's answer unchanged.
  return status == TZE_TABLE_NOEXIST ? 0 : status;
}

// Tests layer_mask, minz and secondary_srid in that order. Missing minz sets bit 1 and does not
// fail the test; missing secondary_srid sets bit 2 and answers TZE_LAYERS_TABLE_NOT_CURRENT. With
// both missing the flags gain 3. Bits are only added here, never cleared, so they pile up over
// calls on one connection.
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

// Missing object_flags sets bit 4 and the test goes on; missing xycluster_tol sets bit 8 and is
// also returned as TZE_ATTR_NOEXIST. A table lacking just object_flags therefore answers 0, and
// the flag is the one sign of it.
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

// A table without object_database is reported as TZE_ATTR_NOEXIST, not as present. The storage
// record is not used.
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

// The name is taken from the same definition that the grant uses, so a renamed table needs no
// change here.
int DB_instance_kds_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"*", db_system_table(DB_SYSTAB_KDS_TABLES_LAST_MODIFIED).name);
}

int DB_instance_gcdrules_table_exists(_DB_InstanceRecord* conn) {
  return S_table_exists(conn, u"*", db_system_table(DB_SYSTAB_GCDRULES).name);
}

// The hook runs just when the registry table is present, so a missing table is answered before
// pool_size matters.
int DB_instance_logfile_pool_tables_exist(_DB_InstanceRecord* conn, int pool_size) {
  int status = S_table_exists(conn, u"*", u"tze.tze_tze_logfile_pool");
  if (status != 0) return status;
  return db_hook_update_logfile_pool(conn, pool_size);
}

// An empty table gives status 0 and *id 0.
int DB_instance_get_max_metadata_id(_DB_InstanceRecord* conn, int* id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return fetch_max_id(conn, u"tze.metadata", "record_id", id);
}

int DB_instance_get_max_locator_id(_DB_InstanceRecord* conn, int* id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return fetch_max_id(conn, u"tze.locators", "locator_id", id);
}

int DB_instance_xml_tables_create(_DB_InstanceRecord*, const _DB_SystemStorageConfigRecord*) { return 0; }
int DB_instance_xmltags_table_exists(_DB_InstanceRecord*) { return 0; }
int DB_instance_has_dbs_tables(_DB_InstanceRecord*) { return 0; }
int DB_instance_create_tze_server_lib(_DB_InstanceRecord*) { return 0; }

}  // extern "C"
