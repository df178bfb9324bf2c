// layer_ddl.cpp: a business table made a layer's table (its declared geometry column, its row-id column, the
// placeholder table re-created), grants on a layer's table, the cascade trigger of older releases, the load-only
// and normal I/O modes (trigger and indexes), emptying a layer and dropping its objects, and the layer entry points
// without work on this DBMS.
#include "catalog/layer_ddl.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "catalog/geometry_column.h"
#include "catalog/layer_indexes.h"
#include "catalog/table_create.h"
#include "catalog/table_drop.h"
#include "catalog/table_grants.h"
#include "catalog_common.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/layer_hooks.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"
#include "versions/rowid_column.h"

namespace {

// The bit of the layer's eflags that marks load-only mode: while it is set,
// DB_layer_alter_user_table adds the column but builds no attribute indexes.
constexpr int kLoadOnly = 0x100000;

// The spatial column type code of a geometry type (the layers' table of types).
int column_type_of_geo_type(int geo_type) {
  // Indexed by geo_type, and the codes do not run in order: 6 gives 25, 7 gives 28, 10 gives 26.
  // The bound 11 in the next line matches the twelve entries, so the two must change together. A
  // type outside 0..11 gets 31, the same as type 0.
  static const int kCodes[] = {31, 20, 21, 22, 23, 24, 25, 28, 27, 29, 26, 30};
  return geo_type >= 0 && geo_type <= 11 ? kCodes[geo_type] : 31;
}

// A null registration counts as not multiversion, so callers may pass one through unchecked, and a
// true answer means that reg can be dereferenced.
bool multiversion(const _TZ_Registration* reg) {
  return reg != nullptr && (reg->object_flags & TZ_REG_MULTIVERSION) != 0;
}

// The layer's table: "database:owner.table" from the record's owner and table (client form, as records hold them).
std::u16string layer_client_name(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer) {
  std::u16string name = db_name_client_qualified(db_name_exact(conn, layer->owner), db_name_exact(conn, layer->table_name));
  return layer->database_name[0] != 0 ? std::u16string(layer->database_name) + u":" + name : name;
}

// Turns the record's names into a DbTableName: its sql member goes into statement text, its owner
// and table members are the exact names compared with the catalogue. After a non-zero status the
// result must not be used.
int layer_table(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, DbTableName* t) {
  return db_catalog_table(conn, layer_client_name(conn, layer).c_str(), nullptr, t);
}

// A layer without a coordinate reference is declared with srid 0.
int layer_srid(const _DB_LayerRecord* layer) {
  if (layer->coordref == nullptr) return 0;
  DB_LayerSref values{};
  db_coordref_get_values(layer->coordref, &values);
  return values.srid;
}

// The conversion's own status is not looked at; geo_type starts at 0, which
// column_type_of_geo_type maps to 31.
int layer_geo_type(const _DB_LayerRecord* layer) {
  int geo_type = 0;
  db_eflags_to_geo_type(layer->eflags, &geo_type);
  return geo_type;
}

// Declares owner.table.<the layer's column> with the layer's kind, dimensions and srid.
int declare(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* owner, const char16_t* table) {
  // Owner and table arrive as exact catalogue names and are put into client form here, while the
  // spatial column is passed on as the record holds it. Callers must therefore not convert the
  // names themselves.
  return db_geometry_column_declare(conn, db_name_client(owner).c_str(), db_name_client(table).c_str(),
                                    layer->spatial_column, layer_geo_type(layer), layer->eflags, layer_srid(layer));
}

// The adds table of a multiversion registration: its SQL name, and owner and name for the declaration.
struct AddsTable {
  // The sql member is ready for statement text; owner and table are exact names, as declare()
  // expects them.
  std::u16string sql, owner, table;
};

int adds_table(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const _TZ_Registration* reg, AddsTable* out) {
  char16_t name[DB_SQL_NAME_LEN];
  int status = db_make_adds_table_name(conn, reg->registration_id, layer->database_name, layer->owner, name);
  if (status != 0) return status;
  out->sql = name;
  // The schema's exact name: a record keeps the owner's client form.
  out->owner = db_name_exact(conn, reg->owner[0] != 0 ? reg->owner : layer->owner);
  // Rebuilds the bare table name from the registration id, 42 giving a42, because
  // db_make_adds_table_name returns just the SQL form. Both must name the same table, or the
  // column would be added to one and declared on another.
  std::string n = "a" + std::to_string(reg->registration_id);
  out->table.assign(n.begin(), n.end());
  return 0;
}

// Whether the table exists and has the layer's spatial column: 0 with *present, or -51 (the table is missing
// or the catalogue cannot be read; logged).
int probe_column(_DB_InstanceRecord* conn, const DbTableName& t, const std::u16string& column, bool* present) {
  db::Statement st(conn);
  // to_regclass answers NULL for a missing table instead of raising an error, so the query yields
  // one row either way and leaves the transaction usable. The attribute name is quoted inside the
  // query, geom becoming "geom", because the column parameter is already a quoted identifier.
  st.few_rows().prepare(
      u"SELECT t.oid IS NOT NULL, EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = t.oid "
      u"AND a.attnum > 0 AND NOT a.attisdropped AND '\"' || replace(a.attname, '\"', '\"\"') || '\"' = ?) "
      u"FROM (SELECT to_regclass(?) AS oid) t");
  // The column is bound first: its placeholder stands earlier in the text than the table's,
  // although the table is looked up in the inner query.
  st.bind(column).bind(t.sql);
  int status = st.fetch_one();
  if (status == 0 && st.int32(1) != 0) {
    *present = st.int32(2) != 0;
    return 0;
  }
  // A missing table comes here with a fetch status of 0, so the logged number can be 0 while the
  // caller gets TZE_DBMS_ERROR.
  TZS_print_tzeerr(conn->errlog, 1, "db_alter_table() Error probing %U (%d).\n", t.sql.c_str(), status);
  return TZE_DBMS_ERROR;
}

// ALTER TABLE … ADD COLUMN <spatial column> geometry, declared as the layer asks. A column already there is no
// failure.
int add_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const std::u16string& table_sql,
                       const char16_t* owner, const char16_t* table, const std::u16string& column, int mode) {
  // The column is added as plain geometry, with no kind or srid in the type; declare() supplies
  // those afterwards.
  int status = db_execute_ddlsql(conn, (u"ALTER TABLE " + table_sql + u" ADD COLUMN " + column +
                                        u" public.geometry").c_str(), 1, mode);
  // With the column already there the declaration still runs, so a repeated call completes an
  // attempt that stopped between the two steps.
  if (status == TZE_LAYER_EXISTS) status = 0;
  if (status == 0) status = declare(conn, layer, owner, table);
  // The declaration follows the ALTER and needs a commit of its own. Under DB_DDL_NO_COMMIT both
  // stay pending and the caller has to commit them.
  if (status == 0 && mode == DB_DDL_COMMIT) status = db_commit_ddlsql(conn);
  return status;
}

// Copies the layer's names into the registration.
void name_registration(const _DB_LayerRecord* layer, _TZ_Registration* reg) {
  TZS_wstrncpy(reg->database_name, layer->database_name, TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(reg->owner, layer->owner, TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg->table_name, layer->table_name, TZ_REG_TABLE_LEN - 1);
}

// The placeholder table (one integer column named like the spatial column) made again with the spatial column
// alone, then OBJECTID (S_recreate_spatial_type_table). A new table left empty by a failed OBJECTID goes again.
int recreate_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg, const DbTableName& t,
                   const std::u16string& column) {
  // Taken before the drop, since the same client name serves to drop the table, to create it and
  // to add OBJECTID.
  const std::u16string client = db_catalog_client_name(t, t.table);
  // From here on the placeholder is gone, and no later failure path in this function brings it
  // back.
  int status = DB_table_drop(conn, client.c_str());
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_recreate_spatial_type_table:: Attempted to drop table(%d)\n", status);
    return status;
  }
  // The new table starts with one nullable column, the spatial one; OBJECTID is added further
  // down, once this table has been declared and committed.
  _DB_ColumnDefinition def{};
  TZS_wstrncpy(def.name, layer->spatial_column, 31);
  def.type = column_type_of_geo_type(layer_geo_type(layer));
  def.nulls = 1;
  status = DB_table_create(conn, client.c_str(), 1, &def, layer->layer_config, 0);
  if (status == 0) status = declare(conn, layer, t.owner, t.table);
  if (status == 0) status = db_commit_ddlsql(conn);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_recreate_spatial_type_table:: Attempted to re-create table(%d)\n", status);
    return status;
  }
  // Filled for a multiversion registration alone, so every later use of it sits behind the same
  // multiversion(reg) test.
  AddsTable adds;
  if (multiversion(reg)) {
    if ((status = adds_table(conn, layer, reg, &adds)) != 0) return status;
    // Unlike the business table, the adds table is not made again: just its placeholder column is
    // exchanged for a geometry column. The drop has to come first because both columns have the
    // same name.
    status = db_execute_ddlsql(conn, (u"ALTER TABLE " + adds.sql + u" DROP COLUMN " + column).c_str(), 1,
                               DB_DDL_NO_COMMIT);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_recreate_spatial_type_table::Error dropping adds column (%d)\n", status);
      return status;
    }
    status = add_spatial_column(conn, layer, adds.sql, adds.owner.c_str(), adds.table.c_str(), column,
                                DB_DDL_NO_COMMIT);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_recreate_spatial_type_table::Error adding %s adds column (%d)\n",
                       "geometry", status);
      return status;
    }
  }
  status = db_sqltype_add_objectid_column(conn, layer, client.c_str(), multiversion(reg) ? adds.sql.c_str() : nullptr,
                                          reg, nullptr);
  // Past this line the OBJECTID step has failed, and its status is what the caller gets, whatever
  // the clean-up below does.
  if (status == 0) return 0;
  // Nothing half-made stays: the new table, when still empty, goes again with its adds table.
  _DB_ExtendedError kept = conn->xerr;
  // The error record is kept aside first, because the count and the drops below run on the same
  // connection and may overwrite it. It is put back before returning, so the caller sees why
  // OBJECTID failed.
  db::Statement count(conn);
  count.few_rows().prepare(u"SELECT count(*)::int FROM " + t.sql);
  // The table goes when the count succeeds and finds no rows. If the count itself fails, the table
  // stays, since it cannot be shown to be empty.
  if (count.fetch_one() == 0 && count.int32(1) == 0) {
    DB_table_drop(conn, client.c_str());
    if (multiversion(reg)) db_execute_ddlsql(conn, (u"DROP TABLE " + adds.sql).c_str(), 0, DB_DDL_COMMIT);
  }
  conn->xerr = kept;
  return status;
}

// The table's registration read by name into *reg when `reg` is still empty. 0, or the lookup's code when it is
// neither 0 nor -220.
int fill_registration(_DB_InstanceRecord* conn, const DbTableName& t, _TZ_Registration* reg, _TZ_Registration* read) {
  *read = _TZ_Registration{};
  // The lookup always goes into *read, even when reg already has an id, so a caller can compare
  // the registry's own answer with the record it was given.
  int status = db_registration_get_by_name(conn, db_catalog_client_name(t, t.table).c_str(), read);
  // An unregistered table is no failure: reg keeps what it had and *read stays empty.
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) return status;
  // A record that already has an id belongs to the caller and may hold changes not yet stored, so
  // it is not overwritten.
  if (reg->registration_id == 0) *reg = *read;
  return 0;
}

// ALTER TABLE … ENABLE / DISABLE TRIGGER "<prefix>_<number>" on each table of the prefix's schema that has it.
// 0, -37 when none has it, or the first statement's code.
int switch_trigger(_DB_InstanceRecord* conn, const char16_t* prefix, long number, bool enable) {
  if (conn == nullptr || prefix == nullptr) return TZE_INVALID_POINTER;
  DbTableName p;
  // The prefix is resolved as if it were a table name, which splits off its schema. A prefix
  // own.trg with number 12 means trigger trg_12 on tables in schema own.
  int status = db_catalog_table(conn, prefix, nullptr, &p);
  if (status != 0) return status;
  std::string n = "_" + std::to_string(number);
  const std::u16string name = std::u16string(p.table) + std::u16string(n.begin(), n.end());
  std::u16string trigger;
  // The trigger name is needed in two forms: the exact one is bound and compared with tgname, the
  // identifier form goes into the ALTER text.
  if ((status = db_catalog_identifier(conn, db_name_client(name).c_str(), &trigger)) != 0) return status;
  db::Statement st(conn);
  // PostgreSQL keeps trigger names unique per table, not per schema, so several tables may match.
  // Internal triggers, which the server makes for constraints, are left out.
  st.prepare(
      u"SELECT n.nspname, c.relname FROM pg_catalog.pg_trigger g JOIN pg_catalog.pg_class c ON c.oid = g.tgrelid "
      u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ? AND g.tgname = ? "
      u"AND NOT g.tgisinternal ORDER BY 2");
  st.bind(p.owner).bind(name);
  // The names are collected before anything is altered, so that the ALTER statements, which
  // commit, do not run in the middle of reading the result.
  std::vector<std::u16string> tables;
  status = st.for_each_row([&] {
    tables.push_back(db_sql_quote(st.text(1)) + u"." + db_sql_quote(st.text(2)));
    return 0;
  });
  if (status != 0) return status;
  if (tables.empty()) return TZE_TABLE_NOEXIST;
  for (const std::u16string& table : tables) {
    status = db_execute_ddlsql(conn, (u"ALTER TABLE " + table + (enable ? u" ENABLE" : u" DISABLE") + u" TRIGGER " +
                                      trigger).c_str(), 1, DB_DDL_COMMIT);
    // The statements commit one by one: if the second of three tables fails, the first stays
    // switched and the third is not tried.
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

extern "C" {

int DB_layer_alter_user_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // The zero for recreate keeps the existing table and its rows; the spatial column is added or,
  // when already present, declared again.
  int status = db_alter_table(conn, layer, reg, 0);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_alter_user_table() Error altering table (%d)\n", status);
    return status;
  }
  if ((layer->eflags & kLoadOnly) == 0) {
    status = DB_layer_enable_attr_indices(conn, layer);
    // An index that is already there is accepted, so the call can be repeated on a layer that was
    // set up before.
    if (status != 0 && status != TZE_INDEX_EXISTS) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_layer_alter_user_table() Error creating index (%d).\n", status);
      return status;
    }
  }
  return 0;
}

// Works in three ways after one probe. With recreate set, the table is dropped and made anew,
// whether or not the column is there. Without the column, it is added to the business table and
// then to the adds table, followed by OBJECTID. With the column, it is declared again and an
// existing row-id column is looked for, but none is added. A missing table fails in the probe,
// even with recreate set.
int db_alter_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg, int recreate) {
  if (conn == nullptr || layer == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  DbTableName t;
  std::u16string column;
  int status = layer_table(conn, layer, &t);
  if (status == 0) status = db_catalog_identifier(conn, layer->spatial_column, &column);
  if (status != 0) return status;
  std::unique_ptr<_DB_LayerConfigRecord> config;
  // Just the status matters here: a layer configuration that cannot be read stops the call before
  // any table is changed.
  if ((status = db_catalog_layer_config(conn, layer->layer_config, &config)) != 0) return status;
  // The session hands over an empty record: the registry says whether an adds table needs the column too.
  _TZ_Registration read{};
  if (reg->registration_id == 0 && reg->object_flags == 0 && (status = fill_registration(conn, t, reg, &read)) != 0)
    return status;
  // Has to follow the registry lookup, because the multiversion flag and the id that the adds
  // table's name is built from may have just come from there.
  AddsTable adds;
  if (multiversion(reg) && (status = adds_table(conn, layer, reg, &adds)) != 0) return status;

  bool present = false;
  if ((status = probe_column(conn, t, column, &present)) != 0) {
    // Ends the transaction the probe ran in; the commit's own status is dropped in favour of the
    // probe's.
    db_commit_ddlsql(conn);
    return status;
  }
  if (recreate) {
    status = recreate_table(conn, layer, reg, t, column);
  } else if (!present) {
    // The business table's column is committed before the adds table is touched. A failure in
    // between leaves the column on one table alone, a state the last branch below completes on the
    // next call.
    status = add_spatial_column(conn, layer, t.sql, t.owner, t.table, column, DB_DDL_COMMIT);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "db_alter_table() Error executing SQL (%d).\n", status);
      // The probe has just found this table, so a "no such table" answer from the ALTER is
      // reported as a lack of permission.
      if (status == TZE_TABLE_NOEXIST) return TZE_NO_PERMISSIONS;
      // A lost connection and an unknown spatial reference keep their own codes so that the caller
      // can act on them; other failures become TZE_DBMS_ERROR.
      if (status == TZE_DBMS_CONNECTION_LOST || status == TZE_SREF_NOEXIST) return status;
      return TZE_DBMS_ERROR;
    }
    if (multiversion(reg)) {
      status = add_spatial_column(conn, layer, adds.sql, adds.owner.c_str(), adds.table.c_str(), column,
                                  DB_DDL_NO_COMMIT);
      if (status != 0) {
        TZS_print_tzeerr(conn->errlog, 1, "db_alter_table::Error adding %U adds column (%d)\n", adds.sql.c_str(),
                         status);
        return status;
      }
    }
    status = db_sqltype_add_objectid_column(conn, layer, db_catalog_client_name(t, t.table).c_str(),
                                            multiversion(reg) ? adds.sql.c_str() : nullptr, reg, nullptr);
  } else {
    // The column is there: it takes the layer's declaration (kind, dimensions, srid) before anything else.
    status = declare(conn, layer, t.owner, t.table);
    if (status == 0 && multiversion(reg)) {
      // An earlier attempt may have stopped between the two tables: the adds table gets the column it lacks.
      DbTableName adds_name{};
      // probe_column reads nothing but the sql member, so the other members can stay empty.
      adds_name.sql = adds.sql;
      bool in_adds = false;
      status = probe_column(conn, adds_name, column, &in_adds);
      if (status == 0)
        status = in_adds ? declare(conn, layer, adds.owner.c_str(), adds.table.c_str())
                         : add_spatial_column(conn, layer, adds.sql, adds.owner.c_str(), adds.table.c_str(), column,
                                              DB_DDL_NO_COMMIT);
    }
    if (status == 0) status = db_commit_ddlsql(conn);
    // Finding no serial column still gives 0: the registration is then left without a row-id
    // column, and its flags are the place to see that.
    if (status == 0) status = db_sqltype_find_rowid_column(conn, layer, nullptr, reg);
  }
  // Spatial values need no storage clause of their own here: the server keeps large values aside itself.
  if (status != 0) return status;
  // Reached on success alone, so a failed call does not put the layer's names into the
  // registration.
  name_registration(layer, reg);
  return 0;
}

int db_sqltype_find_rowid_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t*,
                                 _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  DbTableName t;
  int status = layer_table(conn, layer, &t);
  if (status != 0) return status;
  if (reg->object_flags == 0) {
    _TZ_Registration read{};
    if ((status = fill_registration(conn, t, reg, &read)) != 0) return status;
  }
  // A row-id column already recorded, of either kind, is kept and the catalogue is not searched.
  if ((reg->object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM)) != 0) return 0;
  // A serial NOT NULL integer: its values come from a sequence (or an identity) the column owns.
  db::Statement st(conn);
  // pg_get_serial_sequence parses its first argument as an identifier but takes the column name
  // literally, hence quote_ident on schema and table and none on the column. If several columns
  // qualify, the one lowest in attnum order is taken.
  st.few_rows().prepare(
      u"SELECT a.attname FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ? "
      u"AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid = 'pg_catalog.int4'::regtype AND a.attnotnull "
      u"AND (a.attidentity <> '' OR pg_get_serial_sequence(quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
      u"a.attname) IS NOT NULL) ORDER BY a.attnum LIMIT 1");
  st.bind(t.owner).bind(t.table);
  status = st.fetch_one();
  // No such column is a normal outcome: reg stays unchanged and the call succeeds.
  if (status == TZE_FINISHED) return 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "db_sqltype_find_rowid_column:: ODBC Exec/Fetc error (%d).\n", status);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  std::u16string name = db_name_client(st.text(1));
  TZS_wstrncpy(reg->rowid_column, name.c_str(), TZ_REG_COLUMN_LEN - 1);
  reg->rowid_column[TZ_REG_COLUMN_LEN - 1] = 0;
  // TZ_REG_ROWID_SYSTEM is not set here, because the column's values come from its own sequence;
  // db_sqltype_add_objectid_column sets both flags for the column it makes.
  reg->object_flags |= TZ_REG_ROWID_COLUMN;
  return 0;
}

int db_sqltype_add_objectid_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* table,
                                   const char16_t* adds_table, _TZ_Registration* reg, int* added) {
  if (conn == nullptr || layer == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // Cleared before any early return, so that a failure or an existing row-id column reads as
  // nothing added.
  if (added != nullptr) *added = 0;
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  _TZ_Registration read{};
  if ((status = fill_registration(conn, t, reg, &read)) != 0) return status;
  // The two records are tested differently: either flag in the registry's record ends the call,
  // while in the caller's record TZ_REG_ROWID_SYSTEM alone does not.
  if ((read.object_flags & (TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM)) != 0 ||
      (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0)
    return 0;

  _DB_ColumnDefinition objectid{};
  TZS_wstrncpy(objectid.name, u"objectid", 31);
  objectid.type = 2;
  objectid.nulls = 0;
  status = DB_table_add_column(conn, table, &objectid, nullptr);
  // An existing objectid column is taken over as it is: its rows are not renumbered and no primary
  // key is made. The adds table and the registration are still brought up to date below.
  const bool new_column = status == 0;
  if (status != 0 && status != TZE_COLUMN_EXISTS) return status;
  if (new_column) {
    reg->object_flags |= TZ_REG_ROWID_SYSTEM;
    // The rows already there took 0: they are numbered 1..n, and new ids start after them.
    db::Statement number(conn);
    // ctid, the row's physical place, is the one thing that tells the rows apart while they all
    // hold 0. It serves within this single statement, since an update moves rows to new places.
    number.prepare(u"UPDATE " + t.sql + u" SET \"objectid\" = x.n FROM (SELECT ctid, row_number() OVER (ORDER BY "
                   u"ctid) AS n FROM " + t.sql + u") x WHERE " + t.sql + u".ctid = x.ctid");
    status = number.execute();
    long rows = status == 0 ? number.row_count() : 0;
    // The numbering comes before the primary key, which could not be built while several rows
    // shared the value 0.
    if (status == 0) status = db_commit_ddlsql(conn);
    // The ids the system keeps are the table's key, which GDAL and QGIS read as the feature id.
    if (status == 0) status = db_rowid_primary_key(conn, t.sql.c_str(), u"\"objectid\"", nullptr);
    if (status != 0) return status;
    // With 3 rows numbered 1 to 3, a minimum_id of 1 is raised to 4, while one of 10 already lies
    // past them and stays. An empty table leaves it alone.
    if (rows > 0 && reg->minimum_id <= rows) reg->minimum_id = int32_t(rows + 1);
  }
  if (multiversion(reg) && adds_table != nullptr) {
    // Runs even when the business table had the column already, so that an earlier attempt which
    // got no further than that table is completed; a column already present is accepted.
    status = db_execute_ddlsql(conn, (std::u16string(u"ALTER TABLE ") + adds_table +
                                      u" ADD COLUMN \"objectid\" integer DEFAULT 0 NOT NULL").c_str(), 1, DB_DDL_COMMIT);
    if (status != 0 && status != TZE_LAYER_EXISTS) return status;
  }
  // A column that was already there does not replace a row-id name the record carries, whereas a
  // newly made one always does.
  if (new_column || reg->rowid_column[0] == 0) {
    TZS_wstrncpy(reg->rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
    reg->object_flags |= TZ_REG_ROWID_COLUMN;
  }
  // The multiversion view lists the columns it was made with, and is keyed by the row-id column: it is made
  // again once the registration names that column, so that it shows the new one.
  if (multiversion(reg) && adds_table != nullptr && reg->imv_view_name[0] != 0) {
    if ((status = db_hook_remake_imv_view(conn, reg)) != 0) return status;
  }
  // Also 1 when objectid existed and was merely recorded, and it is set before the registry
  // update, so it can be 1 although the call returns an error.
  if (added != nullptr) *added = 1;
  // A table the registry does not know yet is registered later with this record.
  return reg->registration_id > 0 ? DB_sp_registry_def_update(conn, reg) : 0;
}

int DB_layer_grant_tze_privileges(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int mode) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  DbTableName t;
  int status = layer_table(conn, layer, &t);
  if (status != 0) return status;
  std::u16string admin;
  // Widens the administrator's name character by character, which is enough for a plain ASCII
  // name.
  for (const char* p = DB_ADMIN_OWNER; *p != 0; ++p) admin += char16_t(*p);
  std::u16string who;
  if ((status = db_catalog_identifier(conn, admin.c_str(), &who)) != 0) return status;
  // Mode 1 grants; any other value revokes.
  std::u16string sql = mode == 1 ? u"GRANT SELECT ON " + t.sql + u" TO " + who : u"REVOKE SELECT ON " + t.sql + u" FROM " + who;
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
  // The owner may lack the right to grant, and the administrator may hold it already.
  if (status == 0 || status == TZE_NO_PERMISSIONS) return 0;
  TZS_print_tzeerr(conn->errlog, 1, "DB_layer_grant_tze_privileges: Execute Immediate error (%d).\n", status);
  if (status == TZE_TABLE_NOEXIST || status == TZE_DBMS_CONNECTION_LOST) return status;
  return TZE_DBMS_ERROR;
}

int DB_layer_grant_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges, int grant_option,
                          const char16_t* grantee) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  return DB_table_grant_access(conn, layer_client_name(conn, layer).c_str(), privileges, grant_option, grantee);
}

int DB_layer_revoke_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges,
                           const char16_t* grantee) {
  if (conn == nullptr || layer == nullptr || grantee == nullptr) return TZE_INVALID_POINTER;
  int current = 0;
  // The grantee's present privileges are read first, because the revoke takes them as an argument.
  // A caller that already has them uses db_layer_revoke_access directly and saves the query.
  int status = DB_table_get_grantee_permissions(conn, grantee, layer_client_name(conn, layer).c_str(), &current);
  if (status != 0) return status;
  return db_layer_revoke_access(conn, layer, privileges, grantee, current);
}

int db_layer_revoke_access(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int privileges,
                           const char16_t* grantee, int current) {
  if (conn == nullptr || layer == nullptr || grantee == nullptr) return TZE_INVALID_POINTER;
  return db_catalog_revoke(conn, layer_client_name(conn, layer).c_str(), privileges, grantee, current);
}

int DB_layer_drop_user_trigger(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info(conn, nullptr, layer_id, &layer);
  if (status != 0) return status;
  DbTableName t;
  if ((status = layer_table(conn, layer, &t)) != 0) return status;
  // Layer 12 has the trigger sc_upd_casc_12.
  std::string name = "sc_upd_casc_" + std::to_string(layer_id);
  std::u16string trigger;
  if ((status = db_catalog_identifier(conn, std::u16string(name.begin(), name.end()).c_str(), &trigger)) != 0)
    return status;
  // IF EXISTS makes a layer without the trigger a success, and a missing table is accepted below
  // as well, so the call can be repeated.
  status = db_execute_ddlsql(conn, (u"DROP TRIGGER IF EXISTS " + trigger + u" ON " + t.sql).c_str(), 1, DB_DDL_COMMIT);
  if (status == 0 || status == TZE_TABLE_NOEXIST) return 0;
  TZS_print_tzeerr(conn->errlog, 1, "DB_layer_drop_user_trigger Execute Error (%d).\n", status);
  return status;
}

int db_enable_user_trigger(_DB_InstanceRecord* conn, const char16_t* prefix, long number) {
  int status = switch_trigger(conn, prefix, number, true);
  if (status != 0 && conn != nullptr)
    TZS_print_tzeerr(conn->errlog, 1, "db_enable_user_trigger Execute Error (%d).\n", status);
  return status;
}

// Differs from db_enable_user_trigger in what it returns: a missing trigger keeps its code, but
// other failures become TZE_DBMS_ERROR, with the original code left in xerr.native_code.
int db_disable_user_trigger(_DB_InstanceRecord* conn, const char16_t* prefix, int number) {
  int status = switch_trigger(conn, prefix, number, false);
  if (status == 0 || conn == nullptr) return status;
  TZS_print_tzeerr(conn->errlog, 1, "db_disable_user_trigger Execute Error (%d).\n", status);
  if (status == TZE_TABLE_NOEXIST) return status;
  conn->xerr.native_code = status;
  return TZE_DBMS_ERROR;
}

// No TRUNCATE or DROP of the table is issued here: the work on the rows is handed to the hook, and
// the commit at the end makes it last.
int DB_layer_truncate(_DB_InstanceRecord* conn, int layer_id, const _TZ_Registration* reg) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  int status = 0;
  // The cascade trigger goes before the hook is called. A multiversion layer skips this step, as
  // it does in the two I/O mode functions below.
  if (!multiversion(reg) && (status = DB_layer_drop_user_trigger(conn, layer_id)) != 0) return status;
  _DB_LayerRecord* layer = nullptr;
  if ((status = DB_layer_get_info(conn, nullptr, layer_id, &layer)) != 0) return status;
  const _TZ_Registration none{};
  // A caller without a registration is served by an empty one, so the hook is never handed a null
  // pointer.
  if ((status = db_hook_layer_null_spatial_column(conn, layer, reg != nullptr ? reg : &none, nullptr)) != 0)
    return status;
  return db_commit_ddlsql(conn) == 0 ? 0 : TZE_DBMS_ERROR;
}

// Drops the layer's indexes and trigger, not the business table itself. The steps are best effort:
// their answers are passed over, and the result is that of removing the layer from the cache,
// which happens even when the layer cannot be read.
int DB_layer_drop_tables(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_LayerRecord* layer = nullptr;
  if (DB_layer_get_info(conn, nullptr, layer_id, &layer) == 0) {
    DbTableName t;
    // PostgreSQL holds a table lock until the transaction ends, which is why the LOCK runs with
    // DB_DDL_NO_COMMIT: a commit would release it at once.
    if (layer_table(conn, layer, &t) == 0) {
      // Nobody reads or writes the table while its layer objects go; a table already gone is no failure.
      int status = db_execute_ddlsql(conn, (u"LOCK TABLE " + t.sql + u" IN ACCESS EXCLUSIVE MODE").c_str(), 0,
                                     DB_DDL_NO_COMMIT);
      if (status != 0 && status != TZE_TABLE_NOEXIST && status != TZE_NO_DATA) db_commit_ddlsql(conn);
    }
    DB_layer_disable_attr_indices(conn, layer_id);
    DB_layer_drop_user_trigger(conn, layer_id);
  }
  // Comes after the other steps because they look the layer up by its id.
  int status = db_remove_cached_layer(conn, layer_id);
  db_commit_ddlsql(conn);
  return status;
}

int DB_layer_drop_views(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_remove_cached_layer(conn, layer_id);
  return 0;
}

// A null connection or layer gives 0 here, unlike DB_layer_set_normal_io_mode, which answers
// TZE_INVALID_POINTER.
int DB_layer_set_load_only_mode(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr) return 0;
  // A layer whose indexes are gone already still switches: every step's answer is passed over.
  if (!multiversion(reg)) DB_layer_drop_user_trigger(conn, layer->layer_id);
  // Has to come before the indexes are disabled, while the spatial index is still there to be
  // saved.
  db_save_spatial_index(conn, layer);
  DB_layer_disable_attr_indices(conn, layer->layer_id);
  if (multiversion(reg)) DB_layer_disable_adds_indices(conn, layer->layer_id, reg->registration_id);
  return 0;
}

int DB_layer_set_normal_io_mode(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  int status = 0;
  if (!multiversion(reg) && (status = DB_layer_create_user_trigger(conn, layer)) != 0) return status;
  // Whatever indexes are left are removed first, so that the enabling step starts from none; the
  // answer is passed over because there may be nothing to remove. From here on, unlike in
  // load-only mode, failures are returned.
  DB_layer_disable_attr_indices(conn, layer->layer_id);
  if ((status = DB_layer_enable_attr_indices(conn, layer)) != 0) return status;
  return multiversion(reg) ? DB_layer_enable_adds_indices(conn, layer, reg->registration_id) : 0;
}

int DB_layer_create_views(_DB_InstanceRecord* conn, int, const void*) {
  if (conn != nullptr) db_clear_tze_error(conn);
  return 0;
}

// These entry points have nothing to do on this DBMS and answer 0 so that their callers carry on,
// as DB_layer_set_normal_io_mode does after DB_layer_create_user_trigger.
// DB_layer_delete_anno_column is the exception and refuses with TZE_LAYER_ALTER_ANNO.
int DB_layer_create_user_trigger(_DB_InstanceRecord*, const _DB_LayerRecord*) { return 0; }
int DB_layer_upgrade_user_triggers(_DB_InstanceRecord*) { return 0; }
int DB_layer_create_tables(_DB_InstanceRecord*, int, const char16_t*, int, const void*, const char16_t*) { return 0; }
int DB_create_layer_tables(_DB_InstanceRecord*, const _DB_LayerRecord*) { return 0; }
int DB_drop_layer_tables(_DB_InstanceRecord*, int) { return 0; }
int DB_create_node_table(_DB_InstanceRecord*, int) { return 0; }
int DB_drop_node_table(_DB_InstanceRecord*, int) { return 0; }
int DB_layer_delete_sqltype_metadata(_DB_InstanceRecord*, const _DB_LayerRecord*) { return 0; }
int db_layer_delete_orphan_shapes(_DB_InstanceRecord*, const _DB_LayerRecord*) { return 0; }
int DB_layer_add_anno_column(_DB_InstanceRecord*, const _DB_LayerRecord*) { return 0; }
int DB_layer_delete_anno_column(_DB_InstanceRecord*, const _DB_LayerRecord*) { return TZE_LAYER_ALTER_ANNO; }

// Refuses instead of answering 0, so a caller cannot take the features for deleted. The message
// goes to stderr, not to the connection's log.
int DB_layer_delete_feat_by_entity(_DB_InstanceRecord*, const _DB_LayerRecord*, int) {
  std::fputs("Dummy function DB_layer_delete_feat_by_entity() called!\n", stderr);
  return TZE_NOT_AVAILABLE_ON_DBMS;
}

// This and the three functions after it change nothing and return a bare -1, leaving the
// connection's error record as it was; the one trace of the call is the line on stderr.
int DB_layers_def_insert(_DB_InstanceRecord*, const _DB_LayerRecord*) {
  std::fputs("Obsolete function DB_layers_def_insert() called!\n", stderr);
  return -1;
}

int DB_layers_def_delete(_DB_InstanceRecord*, int) {
  std::fputs("Obsolete function DB_layers_def_delete() called!\n", stderr);
  return -1;
}

int DB_layers_def_update(_DB_InstanceRecord*, const _DB_LayerRecord*) {
  std::fputs("Obsolete function DB_update_layers_def () called!\n", stderr);
  return -1;
}

int DB_layers_def_change_table_name(_DB_InstanceRecord*, int, const char16_t*) {
  std::fputs("Obsolete function DB_layers_def_change_table_name() called!\n", stderr);
  return -1;
}
}
