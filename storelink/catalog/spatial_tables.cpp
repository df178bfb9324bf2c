// spatial_tables.cpp: discovery of spatial tables made by other tools and their registration as layers. The
// re-projection of a layer's shapes is in layer_reproject.cpp.
#include "catalog/spatial_tables.h"

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/geometry_column.h"
#include "catalog/layer_indexes.h"
#include "catalog/layer_rows.h"
#include "catalog/wkb_points.h"
#include "core/dbms_properties.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/registration_lookup.h"
#include "schema/spatial_refs.h"
#include "versions/registry.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// ---- Discovery ----

// "a" and a positive decimal number, nothing else: an adds table of multiversion storage.
bool is_adds_table(const std::u16string& name) {
  if (name.size() < 2 || name[0] != u'a' || name[1] == u'0') return false;
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] < u'0' || name[i] > u'9') return false;
  return true;
}

// The reference of the shapes' PostGIS srid (our lowest srid PostGIS knows by it; for 0, a reference without a
// coordinate system) into *cr. -255 when there is none.
int reference_of(_DB_InstanceRecord* conn, int postgis_srid, HxCoordRef* cr) {
  db::Statement st(conn);
  st.few_rows();
  if (postgis_srid > 0) {
    st.prepare(u"SELECT min(srid) FROM tze.spatial_references WHERE tze.tz_postgis_srid(srid) = ?");
    st.bind(int32_t(postgis_srid));
  } else {
    st.prepare(u"SELECT min(srid) FROM tze.spatial_references WHERE rtrim(srtext) IN ('', 'UNKNOWN')");
  }
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_SREF_NOEXIST : status;
  if (st.is_null(1) && postgis_srid > 0) return TZE_SREF_NOEXIST;
  if (st.is_null(1)) {
    // Shapes without a PostGIS srid (or no shapes): a reference without a coordinate system, made by the
    // registration's find-or-create.
    HxsCoordRefReset(cr);
    cr->xyunits = cr->zunits = cr->munits = 1.0;
    db_spatial_ref_set_rounding(cr);
    return 0;
  }
  _TZ_SpatialRefInfo info{};
  status = DB_spatial_ref_get_info(conn, st.int32(1), &info);
  if (status != 0) return status;
  HxCoordRefDuplicate(info.coordref, cr);
  cr->srid = info.srid;
  if (cr->xyunits == 0.0) cr->xyunits = 1.0;
  db_spatial_ref_set_rounding(cr);
  HxCoordRefFree(info.coordref);
  return 0;
}

// The record's names in client form (owner, table, column are exact names of the catalogue; they fit, see
// names_fit).
void fill_layer(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& table,
                const std::u16string& column, int geo_type, HxCoordRef* cr, _DB_LayerRecord* layer) {
  std::memset(layer, 0, sizeof *layer);
  TZS_wstrncpy(layer->database_name, conn->database_name, TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(layer->owner, db_name_client(owner).c_str(), TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(layer->table_name, db_name_client(table).c_str(), TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(layer->spatial_column, db_name_client(column).c_str(), TZ_REG_COLUMN_LEN - 1);
  int eflags = 0;
  db_geo_type_to_eflags(geo_type, &eflags);
  layer->eflags = eflags | DB_EFLAG_Z | DB_EFLAG_M | DB_EFLAG_EXISTING_TABLE;
  layer->grid_sizes[0] = -1.0;
  TZS_wstrncpy(layer->description, u"Informix Spatial Blade 2D with Elevation and Measure", 63);
  TZS_wstrncpy(layer->layer_config, u"DEFAULTS", TZ_REG_KEYWORD_LEN - 1);
  layer->minx = layer->miny = layer->minz = layer->minm = DBL_MAX;
  layer->maxx = layer->maxy = layer->maxz = layer->maxm = -DBL_MAX;
  layer->coordref = cr;
}

// Whether the client forms of the names fit a layer record's fields: a name cut to fit would name another
// table or column.
bool names_fit(const std::u16string& owner, const std::u16string& table, const std::u16string& column) {
  return db_name_client(owner).size() < size_t(TZ_REG_OWNER_LEN) && db_name_client(table).size() < size_t(TZ_REG_TABLE_LEN) &&
         db_name_client(column).size() < size_t(TZ_REG_COLUMN_LEN);
}

// ---- Registration ----

// The registration of the layer's table: owner, table, description and keyword from the layer, the date from
// the DBMS clock, minimum id 1, the layer bit (and the view bit for a view). The caller's id, row-id column and
// other flags stay.
int fill_registration(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, _TZ_Registration* reg) {
  int is_view = 0;
  int status = db_is_layer_a_view(conn, layer, &is_view);
  if (status != 0) return status;
  time_t now = 0;
  if ((status = DB_dbms_current_time(conn, &now)) != 0) return status;
  std::memcpy(reg->tag, "ReG", 4);
  const char16_t* database = layer->database_name[0] != 0 ? layer->database_name : conn->database_name;
  TZS_wstrncpy(reg->database_name, database, TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(reg->owner, layer->owner, TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg->table_name, layer->table_name, TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(reg->description, layer->description, TZ_REG_DESCRIPTION_LEN - 1);
  TZS_wstrncpy(reg->config_keyword, layer->layer_config, TZ_REG_KEYWORD_LEN - 1);
  reg->registration_date = int32_t(now);
  reg->minimum_id = 1;
  reg->object_flags |= TZ_REG_LAYER;
  if (is_view || (layer->eflags & DB_LAYER_IS_VIEW)) reg->object_flags |= TZ_REG_VIEW;
  return 0;
}

// The table is registered already: its row (found by bound names) takes the layer, keeping its id and what it
// holds. Its flags stay (the layer bits are added) and, when the caller names no row-id column, its row-id column
// and minimum id stay; writing the caller's bare record over them would forget a multiversion or row-id
// registration. Returns 0, -218 when no registration has the table's name, -51 (recorded) or the update's code.
int update_existing_registration(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  {
    db::Statement st(conn);
    st.few_rows().prepare(u"SELECT registration_id, object_flags, rowid_column, minimum_id FROM tze.table_registry "
                          u"WHERE table_name = ? AND owner = ? AND database_name = ?");
    st.bind(db_name_exact(conn, reg->table_name)).bind(db_name_exact(conn, reg->owner)).bind(reg->database_name);
    int status = st.fetch_one();
    // No row of that name: the insert collided on something else (its id); its answer stands.
    if (status == TZE_FINISHED) return TZE_TABLE_REGISTERED;
    if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
    reg->registration_id = st.int32(1);
    const int32_t stored_flags = st.int32(2);
    if (!(reg->object_flags & TZ_REG_ROWID_COLUMN) || reg->rowid_column[0] == 0) {
      reg->object_flags &= ~(TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM);
      TZS_wstrncpy(reg->rowid_column, db_name_client(st.text(3)).c_str(), TZ_REG_COLUMN_LEN - 1);
      if (!st.is_null(4)) reg->minimum_id = st.int32(4);
    }
    reg->object_flags |= stored_flags;
  }
  return DB_sp_registry_def_update(conn, reg);
}

}  // namespace

extern "C" {

int DB_layer_discover_spatial_tables(_DB_InstanceRecord* conn, _DB_LayerRecord* layers, HxCoordRef* coordrefs,
                                     int* count) {
  if (conn == nullptr || layers == nullptr || coordrefs == nullptr || count == nullptr) return 0;
  db_clear_tze_error(conn);
  int room = *count;
  *count = 0;
  if (conn->auto_registration_off) return 0;
  struct Found {
    std::u16string owner, table, column, type;
  };
  std::vector<Found> found;
  db::Statement st(conn);
  st.prepare(
      u"SELECT n.nspname, c.relname, a.attname, upper(coalesce(g.type, 'GEOMETRY')) "
      u"FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"LEFT JOIN public.geometry_columns g ON g.f_table_schema = n.nspname AND g.f_table_name = c.relname "
      u"AND g.f_geometry_column = a.attname "
      u"WHERE c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped "
      u"AND a.atttypid = 'public.geometry'::regtype AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'tze') "
      u"AND n.nspname NOT LIKE 'pg\\_%' "
      u"AND (SELECT count(*) FROM pg_catalog.pg_attribute o WHERE o.attrelid = c.oid AND o.attnum > 0 "
      u"AND NOT o.attisdropped AND o.atttypid = 'public.geometry'::regtype) = 1 "
      u"AND NOT EXISTS (SELECT 1 FROM tze.layers l WHERE l.owner = n.nspname AND l.table_name = c.relname) "
      u"ORDER BY n.nspname, c.relname");
  int status = st.for_each_row([&]() {
    found.push_back({st.text(1), st.text(2), st.text(3), st.text(4)});
    return 0;
  });
  if (status != 0) return 0;  // the failure stays in the extended error

  for (const Found& f : found) {
    if (*count >= room) break;
    if (is_adds_table(f.table)) continue;
    if (!names_fit(f.owner, f.table, f.column)) {
      TZS_print_tzeerr(conn->errlog, 1, "(AUTOREG) %U.%U.%U: a name is too long for a layer; the table is left out.\n",
                       f.owner.c_str(), f.table.c_str(), f.column.c_str());
      continue;
    }
    int geo_type = 0;
    db_get_geo_type_by_name(f.type.c_str(), &geo_type);
    char16_t table[DB_QUALIFIED_NAME_LEN], column[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn, nullptr, db_name_client(f.owner).c_str(), db_name_client(f.table).c_str(), table,
                               DB_QUALIFIED_NAME_LEN);
    if (status == 0) status = db_sql_identifier(conn, db_name_client(f.column).c_str(), 1, column, DB_SQL_NAME_LEN);
    int pg_srid = 0;
    if (status == 0) {
      db::Statement srid(conn);
      srid.few_rows().prepare(std::u16string(u"SELECT coalesce(max(public.ST_SRID(")+ column + u")), 0) FROM " + table);
      status = srid.fetch_one();
      pg_srid = srid.int32(1);
    }
    HxCoordRef* cr = &coordrefs[*count];
    if (status == 0) status = reference_of(conn, pg_srid, cr);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "(AUTOREG) DB_layer_discover_spatial_tables::S_get_coordref_info error (%d).\n", status);
      TZS_print_tzeerr(conn->errlog, 1, "Error getting spatial reference info from %U.%U.%U \n", f.owner.c_str(),
                       f.table.c_str(), f.column.c_str());
      continue;
    }
    fill_layer(conn, f.owner, f.table, f.column, geo_type, cr, &layers[*count]);
    ++*count;
  }
  return 0;
}

int DB_layer_register_spatial_table(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, _TZ_Registration* reg) {
  if (conn == nullptr || layer == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  int status = fill_registration(conn, layer, reg);
  if (status != 0) return status;
  status = db_sp_registry_def_insert(conn, reg, 1);
  if (status == TZE_TABLE_REGISTERED) status = update_existing_registration(conn, reg);
  if (status != 0) return status;
  return DB_sp_layers_def_insert(conn, layer);
}

}  // extern "C"
