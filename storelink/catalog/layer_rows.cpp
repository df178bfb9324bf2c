// layer_rows.cpp: the writers of a layer's definition rows through the layer routines of schema tze (insert,
// delete, update with its spatial reference, extent, table rename), the extent widening of an edit stream,
// and the view test of a layer's table.
#include "catalog/layer_rows.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/geometry_column.h"
#include "catalog/layer_reproject.h"
#include "catalog/transactions.h"
#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/dbms_properties.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/layer_hooks.h"
#include "core/layer_coordref.h"
#include "core/object_naming.h"
#include "core/pending_extents.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/spatial_refs.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

std::u16string text_of(const char16_t* s) { return std::u16string(s != nullptr ? s : u""); }

// The catalogue's kind of relation owner.table (client-form names) into *kind:
// 0, TZE_FINISHED when there is no such relation, or the statement's failure (recorded).
int relation_kind(_DB_InstanceRecord* conn, const char16_t* owner_name, const char16_t* table_name,
                  std::u16string* kind) {
  const std::u16string owner = db_name_exact(conn, text_of(owner_name)), table = db_name_exact(conn, text_of(table_name));
  db::Statement st(conn);
  st.prepare(u"SELECT c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
             u" ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ?");
  st.bind(owner).bind(table);
  int status = st.fetch_one();
  if (status == 0) *kind = st.text(1);
  return status;
}

// Binds a text, NULL when it is empty.
void bind_text_or_null(db::Statement& st, const char16_t* s) {
  if (s == nullptr || s[0] == 0) {
    st.bind_null(SQL_VARCHAR);
  } else {
    st.bind(s);
  }
}

void bind_int_or_null(db::Statement& st, int32_t v) {
  if (v == 0) {
    st.bind_null(SQL_INTEGER);
  } else {
    st.bind(v);
  }
}

// A z or m pair: both NULL when the range is empty (min > max).
void bind_range(db::Statement& st, double min, double max, bool first) {
  bool empty = min > max;
  if (empty) {
    st.bind_null(SQL_DOUBLE);
  } else {
    st.bind(first ? min : max);
  }
}

// The eight bounds update_layer_extent takes after the layer id, in its order (minx, miny, maxx, maxy, minz,
// minm, maxz, maxm), from an extent (minx, miny, maxx, maxy, z min, m min, z max, m max): a z or m pair is NULL
// when its range is empty (min > max); with xy_may_be_empty an empty x/y envelope is NULL too.
struct ExtentArguments {
  double value[8];
  bool null[8];
};
ExtentArguments extent_arguments(const double e[8], bool xy_may_be_empty) {
  ExtentArguments a{{e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]}, {}};
  const bool xy_null = xy_may_be_empty && (e[0] > e[2] || e[1] > e[3]);
  for (int i = 0; i < 4; ++i) a.null[i] = xy_null;
  a.null[4] = a.null[6] = e[4] > e[6];
  a.null[5] = a.null[7] = e[5] > e[7];
  return a;
}

// Runs "SELECT tze.<routine>(?, …)" with the bound values and maps its result. 0, the routine's layer code,
// or -51 / -409 for a failure of the statement (recorded).
int routine_result(_DB_InstanceRecord* conn, db::Statement& st, const char* routine) {
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  int result = st.int32(1);
  if (result == 0) return 0;
  return db_routine_result_code(conn, result, (std::string("tze.") + routine).c_str());
}

// Widens the layer's stored extent through update_layer_extent on one connection: extent holds minx, miny, maxx,
// maxy, z min, m min, z max, m max; an empty z or m range (min > max) leaves its bounds alone, and with
// xy_may_be_empty an empty x/y envelope leaves x and y alone. Uncommitted, unless `commits`: then the statement
// carries the transaction's COMMIT in its own round trip (a failure leaves the transaction rolled back).
int widen_stored_extent(_DB_InstanceRecord* conn, db::On on, int layer_id, const double extent[8],
                        bool xy_may_be_empty, bool commits) {
  db::Statement st(conn, on);
  if (commits) st.ends_transaction();
  st.prepare(u"SELECT tze.update_layer_extent(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(int32_t(layer_id));
  const ExtentArguments a = extent_arguments(extent, xy_may_be_empty);
  for (int i = 0; i < 8; ++i) {
    if (a.null[i]) {
      st.bind_null(SQL_DOUBLE);
    } else {
      st.bind(a.value[i]);
    }
  }
  return routine_result(conn, st, "update_layer_extent");
}

// The hook core runs just before the primary commits: the extents the transaction's rows widened go into the
// layers' rows in that same transaction, so a committed row never lies outside its layer's stored extent. The last
// one carries the COMMIT itself, which saves the commit its round trip.
int write_pending_extents(_DB_InstanceRecord* conn) {
  int count = 0;
  const DB_PendingExtent* pending = db_pending_extents(conn, &count);
  for (int i = 0; i < count; ++i) {
    if (int status = widen_stored_extent(conn, db::On::Primary, pending[i].layer_id, pending[i].extent, true,
                                         i == count - 1)) {
      TZS_print_tzeerr(conn->errlog, 1, "The extent of layer %d could not be widened (%d).\n", pending[i].layer_id,
                       status);
      return status;
    }
  }
  return 0;
}

// The srid of the layer's coordinate reference: an equal stored reference, else a new one (its table stays
// locked until the caller's transaction ends). The reference takes the srid it is stored under.
int layer_srid(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int* srid) {
  auto* cr = static_cast<HxCoordRef*>(layer->coordref);
  int status = db_find_srid(conn, cr, srid);
  if (status == 0) cr->srid = *srid;
  return status;
}

}  // namespace

extern "C" {

int DB_sp_layers_def_insert(_DB_InstanceRecord* conn, _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  if (std::u16string(layer->table_name).find_first_not_of(u" \t") == std::u16string::npos) return TZE_INVALID_LAYER_NAME;
  time_t now = 0;
  int status = DB_dbms_current_time(conn, &now);
  if (status != 0) return status;
  int geo_type = 0;
  db_eflags_to_geo_type(layer->eflags, &geo_type);
  int srid = 0;
  status = layer_srid(conn, layer, &srid);
  if (status != 0) return status;
  // The caller's record keeps its names in their canonical client form; the rows take the exact ones.
  for (char16_t* s = layer->database_name; *s != 0; ++s) *s = TZS_wtolower(*s);
  if ((status = db_name_normalize(conn, layer->table_name, TZ_REG_TABLE_LEN)) != 0 ||
      (status = db_name_normalize(conn, layer->spatial_column, TZ_REG_COLUMN_LEN)) != 0)
    return status;

  db::Statement st(conn);
  st.prepare(u"SELECT tze.insert_layer(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(int32_t(layer->layer_id));
  bind_text_or_null(st, layer->description);
  st.bind(layer->database_name).bind(db_name_exact(conn, layer->owner)).bind(db_name_exact(conn, layer->table_name));
  st.bind(db_name_exact(conn, layer->spatial_column));
  st.bind(int32_t(layer->eflags & ~DB_LAYER_EXISTING_TABLE)).bind(int32_t(layer->layer_mask));
  st.bind(layer->minx).bind(layer->miny).bind(layer->maxx).bind(layer->maxy);
  bind_range(st, layer->minz, layer->maxz, true);
  bind_range(st, layer->minm, layer->maxm, true);
  bind_range(st, layer->minz, layer->maxz, false);
  bind_range(st, layer->minm, layer->maxm, false);
  st.bind(int32_t(now));
  bind_text_or_null(st, layer->layer_config);
  bind_int_or_null(st, layer->optimal_array_size);
  st.bind_null(SQL_INTEGER);  // stats_date
  st.bind(int32_t(layer->minimum_id)).bind(int32_t(srid)).bind(int32_t(layer->base_layer_id));
  st.bind_null(SQL_INTEGER);  // secondary_srid
  st.bind(int32_t(geo_type));
  status = st.fetch_one();
  if (status == 0) {
    int result = st.int32(1);
    if (result == -20019) TZS_print_tzeerr(conn->errlog, 1, "Layer already exists.\n");
    return result == 0 ? 0 : db_routine_result_code(conn, result, "tze.insert_layer");
  }
  if (TZS_wa_strcasecmp(st.record()->sqlstate, "23505") == 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Error Creating %U.%U.%U (%d,%s) Layer entry already exists.\n", layer->owner,
                     layer->table_name, layer->spatial_column, TZE_LAYER_EXISTS, "23505");
    TZS_print_tzeerr(conn->errlog, 1, "Layer already exists.\n");
    conn->xerr.code = TZE_LAYER_EXISTS;
    return TZE_LAYER_EXISTS;
  }
  return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

int DB_sp_layers_def_delete(_DB_InstanceRecord* conn, int layer_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db_remove_cached_layer(conn, layer_id);
  db::Statement st(conn);
  st.prepare(u"SELECT tze.delete_layer(?)");
  st.bind(int32_t(layer_id));
  int status = routine_result(conn, st, "delete_layer");
  if (status != 0) return status;
  return db_commit_ddlsql(conn) == 0 ? 0 : TZE_DBMS_ERROR;
}

int DB_sp_layers_def_update(_DB_InstanceRecord* conn, _DB_LayerRecord* layer) {
  if (conn == nullptr || layer == nullptr || layer->coordref == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  DB_LayerSref sref{};
  db_coordref_get_values(layer->coordref, &sref);
  // A new reference without an srid, with the re-projection bit: the shapes move to it first. When they
  // cannot (no transformation between the two systems) nothing of the layer changes.
  const bool reproject = sref.srid == 0 && (layer->layer_mask & DB_LAYER_MASK_REPROJECT);
  if (reproject) {
    int status = S_layer_transform_geometries(conn, layer);
    if (status != 0) return status;
  }

  db::Statement update(conn);
  update.prepare(u"SELECT tze.update_layer(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  update.bind(int32_t(layer->layer_id));
  bind_text_or_null(update, layer->description);
  update.bind(int32_t(layer->eflags)).bind(int32_t(layer->layer_mask & ~DB_LAYER_MASK_REPROJECT));
  update.bind(layer->minx).bind(layer->miny).bind(layer->maxx).bind(layer->maxy);
  bind_range(update, layer->minz, layer->maxz, true);
  bind_range(update, layer->minm, layer->maxm, true);
  bind_range(update, layer->minz, layer->maxz, false);
  bind_range(update, layer->minm, layer->maxm, false);
  bind_text_or_null(update, layer->layer_config);
  bind_int_or_null(update, layer->optimal_array_size);
  update.bind_null(SQL_INTEGER);  // stats_date
  update.bind(int32_t(layer->minimum_id));
  update.bind_null(SQL_INTEGER);  // secondary_srid
  int status = routine_result(conn, update, "update_layer");
  if (status != 0) return status;

  // Who else uses the layer's spatial reference: other layers and raster columns.
  db::Statement users(conn);
  users.prepare(
      u"SELECT (SELECT count(DISTINCT a.layer_id) FROM tze.layers a WHERE a.srid = r.srid)::integer"
      u" + (SELECT count(DISTINCT b.rastercolumn_id) FROM tze.raster_columns b WHERE b.srid = r.srid)::integer,"
      u" r.srid FROM tze.layers r WHERE r.layer_id = ?");
  users.bind(int32_t(layer->layer_id));
  status = users.fetch_one();
  int count = status == 0 ? users.int32(1) : 0;
  int current_srid = status == 0 ? users.int32(2) : 0;
  if (status != 0 && status != TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_sp_layers_def_update ODBC oparse error.\n");
    db_transaction_rollback(conn);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  if (count == 1 && !reproject) {
    // The reference is this layer's alone: changed in place.
    db::Statement sr(conn);
    // A new text is identified with PROJ as at creation, so the column keeps a PostGIS srid other tools know.
    sr.prepare(u"SELECT tze.update_spatial_references(?, ?, ?, ?, ?, ?)");
    char16_t wide[DB_SRTEXT_LEN];
    const char* text = db_coordref_text(layer->coordref);
    TZS_utf8_to_wstr(wide, DB_SRTEXT_LEN, text);
    sr.bind(int32_t(layer->layer_id)).bind(wide).bind(sref.xycluster_tol).bind(sref.zcluster_tol).bind(
        sref.mcluster_tol).bind(int32_t(db_spatial_ref_epsg(text)));
    status = routine_result(conn, sr, "update_spatial_references");
  } else if (count == 0 && !reproject) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_sp_layers_def_update error.\n");
    db_transaction_rollback(conn);
    return TZE_DBMS_ERROR;
  } else {
    // Shared with another layer or a raster column, or re-projected: the layer moves to the srid of its
    // reference (found or created).
    status = layer_srid(conn, layer, &current_srid);
    if (status == 0) {
      db::Statement move(conn);
      move.prepare(u"SELECT tze.update_layer_srid(?, ?)");
      move.bind(int32_t(layer->layer_id)).bind(int32_t(current_srid));
      status = routine_result(conn, move, "update_layer_srid");
    }
  }
  if (status != 0) return status;
  // The column's declared type, dimensions and PostGIS srid follow the layer's flags and reference.
  return db_geometry_column_declare(conn, layer->owner, layer->table_name, layer->spatial_column, -1, layer->eflags,
                                    current_srid);
}

int DB_sp_layers_def_update_extent(_DB_InstanceRecord* conn, int layer_id, double minx, double miny, double maxx,
                                   double maxy, double minz, double minm, double maxz, double maxm) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  const double extent[8] = {minx, miny, maxx, maxy, minz, minm, maxz, maxm};
  int status = widen_stored_extent(conn, db::On::Secondary, layer_id, extent, false, false);
  if (status == 0) {
    status = db_commit_ddlsql2(conn);
    if (status != 0) status = TZE_DBMS_ERROR;
  }
  if (status != 0) db_rollback_ddlsql2(conn);
  return status;
}

int DB_sp_layers_def_change_table_name(_DB_InstanceRecord* conn, int layer_id, const char16_t* new_table) {
  if (conn == nullptr || new_table == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(u"SELECT tze.change_layer_table_name(?, ?)");
  // The rows hold the exact name, as the layer's insert writes it (a quoted name without its quotes).
  st.bind(db_name_exact(conn, new_table)).bind(int32_t(layer_id));
  return routine_result(conn, st, "change_layer_table_name");
}

int DB_layer_update_extent(_DB_StreamRecord* stream, _DB_LayerRecord* out) {
  if (stream == nullptr || out == nullptr || stream->current_layer == nullptr ||
      stream->current_layer->layer_id == 0)
    return -1;
  _DB_LayerRecord* layer = nullptr;
  if (DB_layer_get_info(stream->conn, stream, stream->current_layer->layer_id, &layer) != 0) return -1;
  std::memcpy(out, layer, sizeof *out);  // the coordinate references stay the cache's
  const double* e = stream->edit_envelope;  // minx, miny, maxx, maxy, minz, minm, maxz, maxm
  const _DB_LayerRecord& l = *layer;
  bool changed = false;
  const bool layer_empty = l.minx > l.maxx || l.miny > l.maxy;
  const bool edit_empty = e[0] > e[2] || e[1] > e[3];
  if (layer_empty) {
    out->minx = e[0], out->miny = e[1], out->maxx = e[2], out->maxy = e[3];
    changed = true;
  } else if (!edit_empty && !(l.minx < e[0] && l.miny < e[1] && l.maxx > e[2] && l.maxy > e[3])) {
    out->minx = std::min(l.minx, e[0]), out->miny = std::min(l.miny, e[1]);
    out->maxx = std::max(l.maxx, e[2]), out->maxy = std::max(l.maxy, e[3]);
    changed = true;
  }
  auto range = [&](double lmin, double lmax, double emin, double emax, int flag, double* omin, double* omax) {
    if (lmin > lmax && (l.eflags & flag)) {
      *omin = emin, *omax = emax;
      changed = true;
    } else if (emin > emax) {
      // nothing to widen by
    } else if (lmin > emin || lmax < emax) {
      *omin = std::min(lmin, emin), *omax = std::max(lmax, emax);
      changed = true;
    }
  };
  range(l.minz, l.maxz, e[4], e[6], DB_LAYER_HAS_Z, &out->minz, &out->maxz);
  range(l.minm, l.maxm, e[5], e[7], DB_LAYER_HAS_M, &out->minm, &out->maxm);
  return changed ? 0 : -1;
}

int db_is_layer_a_view(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, int* is_view) {
  if (conn == nullptr || layer == nullptr || is_view == nullptr) return TZE_INVALID_POINTER;
  std::u16string kind;
  int status = relation_kind(conn, layer->owner, layer->table_name, &kind);
  if (status == TZE_FINISHED) return TZE_TABLE_NOEXIST;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "db_is_layer_a_view() error (%d).\n", status);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  *is_view = kind == u"v" || kind == u"m" ? 1 : 0;
  return 0;
}

int db_is_object_view(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  std::u16string kind;
  int status = relation_kind(conn, reg->owner, reg->table_name, &kind);
  if (status != 0 && status != TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 1, "db_is_object_view %d, %U, %U\n", conn->xerr.native_code,
                     conn->xerr.message, conn->xerr.detail);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  if (kind == u"v" || kind == u"m") reg->object_flags |= TZ_REG_VIEW;
  return DB_trans_def_commit(conn) == 0 ? 0 : TZE_DBMS_ERROR;
}

}  // extern "C"

namespace {

[[maybe_unused]] const bool hooks_set = (db_layer_hooks.is_object_view = db_is_object_view,
                                         db_layer_hooks.write_pending_extents = write_pending_extents, true);

}  // namespace

namespace {

// A float8 the server reads back as the same double (NaN and infinities included).
void append_float8(std::string* out, double v) {
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out->append("'").append(digits, end).append("'::float8");
}

}  // namespace

std::string db_pending_extents_statement(_DB_InstanceRecord* conn, int layer_id, const double extra[8]) {
  int count = 0;
  const DB_PendingExtent* pending = db_pending_extents(conn, &count);
  std::vector<DB_PendingExtent> all(pending, pending + count);
  if (layer_id != 0) {
    auto mine = std::find_if(all.begin(), all.end(), [&](const DB_PendingExtent& p) { return p.layer_id == layer_id; });
    if (mine == all.end()) {
      mine = all.insert(all.end(), DB_PendingExtent{layer_id, {}});
      std::memcpy(mine->extent, extra, sizeof mine->extent);
    } else {
      db_extent_widen(mine->extent, extra, extra + 4);
    }
  }
  if (all.empty()) return {};
  std::string sql = "DO $tze$BEGIN";
  for (const DB_PendingExtent& p : all) {
    const ExtentArguments a = extent_arguments(p.extent, true);
    sql += " IF tze.update_layer_extent(" + std::to_string(p.layer_id);
    for (int i = 0; i < 8; ++i) {
      sql += ", ";
      if (a.null[i]) {
        sql += "NULL";
      } else {
        append_float8(&sql, a.value[i]);
      }
    }
    sql += std::string(") <> 0 THEN RAISE EXCEPTION 'Error executing stored procedure tze.update_layer_extent' USING "
                       "ERRCODE = '") + kPendingExtentRefused + "'; END IF;";
  }
  return sql + " END $tze$";
}
