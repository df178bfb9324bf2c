// layer_reproject.cpp: re-projection of a layer's shapes to its new coordinate reference, started by the layer's
// row update. Shapes are re-projected here through PROJ (librq), never by ST_Transform: our srids are not
// PostGIS's, and the WKB is changed in place so z, m and the layout stay exactly as stored.
#include "catalog/layer_reproject.h"

#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/geometry_column.h"
#include "catalog/layer_indexes.h"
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

constexpr int kLoadOnly = 0x100000;

// ---- Re-projection ----

struct SavedIndex {
  std::u16string name, definition;
};

// Drops the GiST indexes on the column, keeping their definitions for make_indexes.
int drop_indexes(_DB_InstanceRecord* conn, const std::u16string& table, const std::u16string& column,
                 std::vector<SavedIndex>* saved) {
  db::Statement st(conn);
  st.prepare(u"SELECT quote_ident(n.nspname) || '.' || quote_ident(ic.relname), pg_get_indexdef(i.indexrelid) "
             u"FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_namespace n ON n.oid = "
             u"ic.relnamespace JOIN pg_am am ON am.oid = ic.relam JOIN pg_attribute a ON a.attrelid = i.indrelid "
             u"AND a.attnum = ANY (i.indkey) WHERE i.indrelid = to_regclass(?) AND am.amname = 'gist' "
             u"AND '\"' || replace(a.attname, '\"', '\"\"') || '\"' = ?");
  st.bind(table).bind(column);
  int status = st.for_each_row([&]() {
    saved->push_back({st.text(1), st.text(2)});
    return 0;
  });
  for (size_t i = 0; status == 0 && i < saved->size(); ++i)
    status = db_execute_ddlsql(conn, (u"DROP INDEX " + (*saved)[i].name).c_str(), 1, DB_DDL_NO_COMMIT);
  return status;
}

int make_indexes(_DB_InstanceRecord* conn, const std::vector<SavedIndex>& saved) {
  for (const SavedIndex& index : saved)
    if (int status = db_execute_ddlsql(conn, index.definition.c_str(), 1, DB_DDL_NO_COMMIT); status != 0)
      return status;
  return 0;
}

// Re-projects one value in place. -1 when it is not WKB or PROJ fails on a point.
int transform_value(RqTransform* t, std::string* wkb) {
  std::vector<DB_WkbPoint> points;
  if (db_wkb_points(reinterpret_cast<const unsigned char*>(wkb->data()), wkb->size(), &points) != 0) return -1;
  if (points.empty()) return 0;
  std::vector<double> x(points.size()), y(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    x[i] = db_wkb_get(*wkb, points[i].offset, points[i].big_endian);
    y[i] = db_wkb_get(*wkb, points[i].offset + 8, points[i].big_endian);
  }
  if (rq_transform(t, int32_t(points.size()), x.data(), y.data(), nullptr) != RQ_OK) return -1;
  for (size_t i = 0; i < points.size(); ++i) {
    db_wkb_set(*wkb, points[i].offset, points[i].big_endian, x[i]);
    db_wkb_set(*wkb, points[i].offset + 8, points[i].big_endian, y[i]);
  }
  return 0;
}

// The rows of one table, re-projected and written back with the new PostGIS srid, in the caller's transaction
// (nothing here commits). With a key column the rows are read in key order, `batch` at a time; without one
// (adds tables, whose rows share keys) in one pass by row position. Only rows whose srid is not yet the new one
// are read, so a table an earlier attempt left half moved (its column relaxed, committed part way) moves only
// the rest. When the old and new systems share a PostGIS srid (0 for two systems without an EPSG code) a row
// does not tell whether it moved: every row is read.
int transform_table(_DB_InstanceRecord* conn, RqTransform* t, const std::u16string& table,
                    const std::u16string& key, const std::u16string& column, const char16_t* table_name,
                    int old_pg_srid, int pg_srid, int batch) {
  // The column takes any srid while its values change; the caller declares it again before the commit, so no
  // other session ever sees it relaxed.
  int status = db_execute_ddlsql(
      conn, (u"ALTER TABLE " + table + u" ALTER COLUMN " + column + u" TYPE public.geometry").c_str(), 1,
      DB_DDL_NO_COMMIT);
  if (status != 0) return status;
  db::Statement update(conn);
  std::u16string where = key.empty() ? u"ctid = ?::tid" : key + u" = ?";
  update.prepare(u"UPDATE " + table + u" SET " + column + u" = public.ST_SetSRID(public.ST_GeomFromWKB(?), ?) "
                 u"WHERE " + where);
  const bool marked = old_pg_srid != pg_srid;
  const std::string target = std::to_string(pg_srid);
  const std::u16string pending =
      u" IS NOT NULL" +
      (marked ? u" AND public.ST_SRID(" + column + u") <> " + std::u16string(target.begin(), target.end()) : u"");
  long done = 0;
  int64_t last = INT64_MIN;
  for (bool more = true; more && status == 0;) {
    db::Statement read(conn);
    if (key.empty()) {
      read.prepare(u"SELECT ctid::text, public.ST_AsBinary(" + column + u") FROM " + table + u" WHERE " + column +
                   pending);
    } else {
      read.prepare(u"SELECT " + key + u", public.ST_AsBinary(" + column + u") FROM " + table + u" WHERE " + key +
                   u" > ? AND " + column + pending + u" ORDER BY " + key + u" LIMIT ?");
      read.bind(last).bind(int32_t(batch));
    }
    struct Row {
      std::u16string position;
      int64_t key;
      std::string wkb;
    };
    std::vector<Row> rows;
    status = read.for_each_row([&]() {
      rows.push_back({key.empty() ? read.text(1) : u"", key.empty() ? 0 : read.int64(1), read.bytes(2)});
      return 0;
    });
    for (size_t i = 0; status == 0 && i < rows.size(); ++i) {
      if (transform_value(t, &rows[i].wkb) != 0) {
        TZS_print_tzeerr(conn->errlog, 1, "Shape of row %lld in table %U cannot be re-projected.\n",
                         (long long)rows[i].key, table_name);
        status = TZE_FAILURE;
        break;
      }
      update.reset();
      update.bind_bytes(rows[i].wkb.data(), rows[i].wkb.size()).bind(int32_t(pg_srid));
      if (key.empty())
        update.bind(rows[i].position);
      else
        update.bind(rows[i].key);
      status = update.execute();
      ++done;
    }
    if (status != 0) break;
    more = !key.empty() && int(rows.size()) == batch;
    if (!rows.empty()) last = rows.back().key;
    TZS_print_tzeerr(conn->errlog, 1, "%d positioned updates on table '%U'.\n", int(done), table_name);
  }
  return status;
}

// Runs the transform of one table with the log lines of a failure.
int transform_logged(_DB_InstanceRecord* conn, RqTransform* t, const std::u16string& qtable,
                     const std::u16string& key, const std::u16string& column, const char16_t* table_name,
                     int new_srid, int old_pg_srid, int pg_srid) {
  TZS_print_tzeerr(conn->errlog, 1, "Transforming geometries in table '%U' to SRID %d.\n", table_name, new_srid);
  int batch = conn->autocommit_interval < 1 ? 1000 : conn->autocommit_interval;
  int status = t == nullptr ? 0 : transform_table(conn, t, qtable, key, column, table_name, old_pg_srid, pg_srid, batch);
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Unable to transform geometries in table %U, error = %d.\n", table_name,
                     status);
    TZS_print_tzeerr(conn->errlog, 1, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                     conn->xerr.detail);
  }
  return status;
}

// The layer's stored srid (before the update that calls the re-projection writes the new one).
int stored_srid(_DB_InstanceRecord* conn, int layer_id, int* srid) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT srid FROM tze.layers WHERE layer_id = ?");
  st.bind(int32_t(layer_id));
  int status = st.fetch_one();
  *srid = st.int32(1);
  return status == TZE_FINISHED ? TZE_NO_LAYERS : status;
}

// The geometry type the column declares (PostGIS's geometry_columns), else the one the flags give.
int declared_type(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer) {
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT upper(type) FROM public.geometry_columns WHERE f_table_schema = ? "
                        u"AND f_table_name = ? AND f_geometry_column = ?");
  st.bind(db_name_exact(conn, layer->owner)).bind(db_name_exact(conn, layer->table_name))
      .bind(db_name_exact(conn, layer->spatial_column));
  int type = -1;
  if (st.fetch_one() == 0) db_get_geo_type_by_name(st.text(1).c_str(), &type);
  if (type <= 0) db_eflags_to_geo_type(layer->eflags, &type);
  return type;
}

struct CsDeleter {
  void operator()(RqCoordSys* cs) const { rq_cs_free(cs); }
};
struct TransformDeleter {
  void operator()(RqTransform* t) const { rq_transform_free(t); }
};

// A table whose shapes move: the layer's own, or its adds table (no key: its rows share row ids).
struct LayerTable {
  std::u16string owner, name, key;
};

// The work of a re-projection after the new reference is known, in the caller's transaction: the spatial indexes
// dropped, the rows moved, the catalogue rows and the column's declaration changed, the indexes made again.
int move_layer(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration& reg,
               const std::vector<LayerTable>& tables, RqTransform* transform, const char16_t* column, int geo_type,
               int new_srid, int old_pg_srid, int pg_srid);

}  // namespace

extern "C" {

int S_layer_transform_geometries(_DB_InstanceRecord* conn, _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr || layer->coordref == nullptr) return TZE_INVALID_POINTER;
  auto* cr = static_cast<HxCoordRef*>(layer->coordref);
  TZS_print_tzeerr(conn->errlog, 1, "Upgrading spatial reference for layer '%U'.\n", layer->table_name);

  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(nullptr, layer->owner, layer->table_name, name);
  _TZ_Registration reg;
  int status = DBS_registration_get_by_name(conn, name, &reg);
  if (status != 0) return status;
  std::vector<LayerTable> tables = {{layer->owner, layer->table_name, reg.rowid_column}};
  if (reg.object_flags & TZ_REG_MULTIVERSION) {
    std::string number = std::to_string(reg.registration_id);
    tables.push_back({layer->owner, u"a" + std::u16string(number.begin(), number.end()), u""});
  }
  int geo_type = declared_type(conn, layer);

  int old_srid = 0, new_srid = 0;
  status = stored_srid(conn, layer->layer_id, &old_srid);
  _TZ_SpatialRefInfo old_ref{};
  if (status == 0) status = DB_spatial_ref_get_info(conn, old_srid, &old_ref);
  std::unique_ptr<HxCoordRef, void (*)(HxCoordRef*)> old_cr(old_ref.coordref, HxCoordRefFree);
  if (status != 0) return status;

  // Same coordinate system: the plane coordinates stay; only the declaration and the srid change. The
  // transformation is made before anything is written, so a layer that cannot move leaves no new reference.
  std::unique_ptr<RqTransform, TransformDeleter> transform;
  if (std::strcmp(old_cr->srtext, cr->srtext) != 0) {
    RqCoordSys *from_raw = nullptr, *to_raw = nullptr;
    rq_cs_from_text(old_cr->srtext, &from_raw);
    rq_cs_from_text(cr->srtext, &to_raw);
    std::unique_ptr<RqCoordSys, CsDeleter> from(from_raw), to(to_raw);
    RqTransform* t = nullptr;
    if (from == nullptr || to == nullptr || rq_transform_create(from.get(), to.get(), &t) != RQ_OK) {
      TZS_print_tzeerr(conn->errlog, 1, "No transformation from SRID %d to the new reference of layer '%U'.\n",
                       old_srid, layer->table_name);
      return TZE_FAILURE;
    }
    transform.reset(t);
  }

  status = db_find_srid(conn, cr, &new_srid);
  if (status == 0) status = db_commit_ddlsql(conn);
  if (status != 0) return status;
  cr->srid = new_srid;
  int pg_srid = 0, old_pg_srid = 0;
  if ((status = db_postgis_srid(conn, new_srid, &pg_srid)) != 0) return status;
  if ((status = db_postgis_srid(conn, old_srid, &old_pg_srid)) != 0) return status;

  char16_t column[DB_SQL_NAME_LEN];
  if ((status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN)) != 0) return status;
  // The rows, the column's declaration, the catalogue rows and the spatial indexes move in one transaction: the
  // table is never seen with its column relaxed or its rows in two systems, and a failure leaves the layer as it
  // was (the new reference's row, committed above, stays for a retry to find).
  if ((status = db_one_transaction_begin(conn)) != 0) return status;
  status = db_one_transaction_end(
      conn, move_layer(conn, layer, reg, tables, transform.get(), column, geo_type, new_srid, old_pg_srid, pg_srid));
  if (status != 0) return status;
  TZS_print_tzeerr(conn->errlog, 1, "Successfully upgraded spatial reference for layer '%U'.\n", layer->table_name);
  return 0;
}

}  // extern "C"

namespace {

int move_layer(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Registration& reg,
               const std::vector<LayerTable>& tables, RqTransform* transform, const char16_t* column, int geo_type,
               int new_srid, int old_pg_srid, int pg_srid) {
  const bool normal_io = (layer->eflags & kLoadOnly) == 0;
  int status = 0;
  std::vector<std::vector<SavedIndex>> indexes(tables.size());
  if (normal_io) TZS_print_tzeerr(conn->errlog, 1, "Layer is in NORMAL_IO mode ... disabling spatial indexes.\n");
  for (size_t i = 0; i < tables.size(); ++i) {
    char16_t qtable[DB_QUALIFIED_NAME_LEN], qkey[DB_SQL_NAME_LEN] = {0};
    status = db_sql_table_name(conn, nullptr, tables[i].owner.c_str(), tables[i].name.c_str(), qtable,
                               DB_QUALIFIED_NAME_LEN);
    if (status == 0 && !tables[i].key.empty())
      status = db_sql_identifier(conn, tables[i].key.c_str(), 1, qkey, DB_SQL_NAME_LEN);
    if (status == 0 && normal_io) status = drop_indexes(conn, qtable, column, &indexes[i]);
    if (status == 0)
      status = transform_logged(conn, transform, qtable, qkey, column, tables[i].name.c_str(), new_srid,
                                old_pg_srid, pg_srid);
    if (status != 0) return status;
  }

  {
    db::Statement st(conn);
    st.prepare(u"UPDATE tze.geometry_columns SET srid = ? WHERE f_table_schema = ? AND f_table_name = ? "
               u"AND f_geometry_column = ?");
    st.bind(int32_t(new_srid)).bind(db_name_exact(conn, layer->owner)).bind(db_name_exact(conn, layer->table_name))
        .bind(db_name_exact(conn, layer->spatial_column));
    status = st.execute();
  }
  // The layer's row moves with its shapes, in the same commit: committed shapes in the new system under a row
  // that still names the old one would be read with the wrong reference.
  if (status == 0) {
    db::Statement st(conn);
    st.few_rows().prepare(u"SELECT tze.update_layer_srid(?, ?)");
    st.bind(int32_t(layer->layer_id)).bind(int32_t(new_srid));
    status = st.fetch_one();
    if (status == TZE_FINISHED) status = TZE_DBMS_ERROR;
    if (status == 0 && st.int32(1) != 0) status = db_routine_result_code(conn, st.int32(1), "tze.update_layer_srid");
  }
  for (size_t i = 0; status == 0 && i < tables.size(); ++i)
    status = db_geometry_column_declare(conn, tables[i].owner.c_str(), tables[i].name.c_str(),
                                        layer->spatial_column, geo_type, layer->eflags, new_srid);
  if (status != 0) return status;

  if (normal_io) {
    TZS_print_tzeerr(conn->errlog, 1, "Layer is in NORMAL_IO mode ... re-enabling spatial indexes.\n");
    for (const auto& saved : indexes)
      if ((status = make_indexes(conn, saved)) != 0) return status;
    // A retry after a failure finds the indexes the first attempt dropped gone: the layer's own are made.
    if (indexes[0].empty() && (status = DB_layer_enable_attr_indices(conn, layer)) != 0) return status;
    if (tables.size() > 1 && indexes[1].empty() &&
        (status = DB_layer_enable_adds_indices(conn, layer, reg.registration_id)) != 0)
      return status;
  }
  TZS_print_tzeerr(conn->errlog, 1, "Committing the re-projection of layer '%U'.\n", layer->table_name);
  return 0;
}

}  // namespace
