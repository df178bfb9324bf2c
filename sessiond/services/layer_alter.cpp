// layer_alter.cpp: applying a new definition to a layer (see layers.h): what may change and what may not,
// load-only transitions, the extent rules of clients and of closing streams, the view layers built on it,
// feature ids after a new minimum id, and the stored extent alone.
#include <cmath>
#include <cstring>

#include "catalog/layer_ddl.h"
#include "catalog/layer_indexes.h"
#include "catalog/layer_rows.h"
#include "catalog/layer_stats.h"
#include "catalog/transactions.h"
#include "core/layer_coordref.h"
#include "core/object_naming.h"
#include "schema/id_ranges.h"
#include "schema/layer_locks.h"
#include "schema/stamps.h"
#include "services/archive_links.h"
#include "services/definition_writers.h"
#include "services/layers.h"
#include "services/registered_columns.h"
#include "services/registration_cache.h"
#include "services/registration_hooks.h"
#include "services/table_objects.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// A client marks a range as unset with this exact pair, minimum 2147483647 and maximum
// -2147483647. client_extent compares for equality, so it must test for the pair before
// inverted(), which is also true of it.
constexpr double kClientUnsetMin = 2147483647.0;
constexpr double kClientUnsetMax = -2147483647.0;
// Together with a maximum of 0 this makes an unset x/y extent inverted, so a later stream_extent
// takes the stream's extent as it is instead of uniting it with the marker.
constexpr double kUnsetXyMin = 9223372036854775808.0;  // 2^63
// An absent z or m range is stored inverted. It is neutral when widened: fmin(0, 9.999e35) is 0
// and fmax(10, -9.999e35) is 10, so the first real range replaces it.
constexpr double kAbsentMin = 9.999e35;
constexpr double kAbsentMax = -9.999e35;

// Equal bounds are not inverted: a single point is a valid extent.
bool inverted(double min, double max) { return min > max; }

// Pointers into a record, so that client_extent can run the same steps on z and on m and write the
// result back in place.
struct Range {
  double* min;
  double* max;
};

// The z and m ranges of a record, in that order.
Range z_of(_DB_LayerRecord* l) { return {&l->minz, &l->maxz}; }
Range m_of(_DB_LayerRecord* l) { return {&l->minm, &l->maxm}; }

// A client's new extent: unset, inverted (the stored one stays) or as given; z and m widen the stored ranges.
void client_extent(_DB_LayerRecord* now, const _DB_LayerRecord* stored) {
  // All four values must carry the marker; a partly marked extent is handled by the branches
  // below.
  if (now->minx == kClientUnsetMin && now->miny == kClientUnsetMin && now->maxx == kClientUnsetMax &&
      now->maxy == kClientUnsetMax) {
    now->minx = now->miny = kUnsetXyMin;
    now->maxx = now->maxy = 0.0;
  } else if (inverted(now->minx, now->maxx) || inverted(now->miny, now->maxy)) {
    // One inverted axis discards the whole x/y extent, so new x values are never combined with
    // stored y values.
    now->minx = stored->minx, now->miny = stored->miny, now->maxx = stored->maxx, now->maxy = stored->maxy;
  }
  // The pickers need a record they may write to, so they get a copy. It shares the stored record's
  // coordinate reference pointer and must not free it.
  _DB_LayerRecord old = *stored;
  // Z and m are decided separately: one can become absent while the other is widened. Stored z
  // 0..10 and a new 5..20 give 0..20, whereas a valid new x/y extent replaces the stored one and
  // can shrink it.
  for (auto pick : {&z_of, &m_of}) {
    Range n = pick(now), o = pick(&old);
    if (*n.min == kClientUnsetMin && *n.max == kClientUnsetMax) {
      *n.min = kAbsentMin, *n.max = kAbsentMax;
    } else if (inverted(*n.min, *n.max)) {
      *n.min = *o.min, *n.max = *o.max;
    } else {
      *n.min = std::fmin(*n.min, *o.min);
      *n.max = std::fmax(*n.max, *o.max);
    }
  }
}

// A closing stream's widened extent united with the stored one.
void stream_extent(_DB_LayerRecord* now, const _DB_LayerRecord* stored) {
  // An inverted stored extent holds no area, so the stream's extent is then kept unchanged instead
  // of being merged.
  const bool stored_inverted = inverted(stored->minx, stored->maxx) || inverted(stored->miny, stored->maxy);
  if (inverted(now->minx, now->maxx) || inverted(now->miny, now->maxy)) {
    now->minx = stored->minx, now->miny = stored->miny, now->maxx = stored->maxx, now->maxy = stored->maxy;
  } else if (!stored_inverted) {
    // The union only grows: stored x 0..10 and a stream's 5..20 give 0..20. Rows the stream did
    // not touch stay inside the layer's extent.
    now->minx = std::fmin(now->minx, stored->minx), now->miny = std::fmin(now->miny, stored->miny);
    now->maxx = std::fmax(now->maxx, stored->maxx), now->maxy = std::fmax(now->maxy, stored->maxy);
  }
  if (inverted(now->minz, now->maxz) || inverted(now->minm, now->maxm)) {
    now->minz = stored->minz, now->maxz = stored->maxz, now->minm = stored->minm, now->maxm = stored->maxm;
  } else if (!inverted(stored->minz, stored->maxz) && !inverted(stored->minm, stored->maxm)) {
    now->minz = std::fmin(now->minz, stored->minz), now->maxz = std::fmax(now->maxz, stored->maxz);
    now->minm = std::fmin(now->minm, stored->minm), now->maxm = std::fmax(now->maxm, stored->maxm);
  }
}

// Entity types and coordinate dimensions of a layer never change.
int S_alter_featuretype(const _DB_LayerRecord* now, int32_t old_eflags) {
  // The exclusive or shows bits that differ in either direction, so adding z to a layer is refused
  // just like removing it.
  const int32_t changed = now->eflags ^ old_eflags;
  if ((changed & (DB_LAYER_HAS_Z | DB_LAYER_HAS_M | SV_LAYER_ENTITY_TYPES)) != 0) return TZE_LAYER_TYPE_CHANGE;
  return 0;
}

bool coordsys_differs(const void* a, const void* b) {
  // Two missing references are equal; one missing reference is a difference.
  if (a == nullptr || b == nullptr) return a != b;
  DB_LayerSref va{}, vb{};
  db_coordref_get_values(a, &va);
  db_coordref_get_values(b, &vb);
  // Tolerances are compared exactly, and the text decides the rest. A different srid, origin or
  // unit alone does not count as a difference here.
  return va.xycluster_tol != vb.xycluster_tol || va.zcluster_tol != vb.zcluster_tol ||
         va.mcluster_tol != vb.mcluster_tol || std::strcmp(db_coordref_text(a), db_coordref_text(b)) != 0;
}

int srid_of(const void* cr) {
  // A missing reference reads as srid 0, so S_layer_alter treats it like a reference without an
  // srid when it tests for a re-projection.
  if (cr == nullptr) return 0;
  DB_LayerSref v{};
  db_coordref_get_values(cr, &v);
  return v.srid;
}

// The layer's view layers take over the new definition (their own srid kept).
int rewrite_view_layers(srvr_info* server, const _DB_LayerRecord* now) {
  int count = 0;
  int32_t* ids = nullptr;
  int status = S_get_view_layer_ids(server, now->layer_id, &count, &ids);
  for (int i = 0; status == 0 && i < count; ++i) {
    _DB_LayerRecord view{};
    // A view that cannot be read ends the loop with its error; the ids are still freed below.
    // Views already rewritten are undone by the rollback in layer_alter.
    if ((status = DB_layer_view_get_info(server->conn, nullptr, ids[i], &view)) != 0) {
      sv_keep_xerr(server, status);
      db_layer_record_free_coordrefs(&view);
      break;
    }
    if (now->coordref != nullptr && view.coordref != nullptr) {
      // The view's srid is read before the copy overwrites it and put back afterwards, so the view
      // takes over the coordinate system but keeps its own id.
      const int srid = srid_of(view.coordref);
      db_coordref_copy(view.coordref, now->coordref, 1);
      DB_LayerSref v{};
      db_coordref_get_values(view.coordref, &v);
      v.srid = srid;
      db_coordref_set_values(view.coordref, &v);
    }
    view.minx = now->minx, view.miny = now->miny, view.maxx = now->maxx, view.maxy = now->maxy;
    view.minz = now->minz, view.maxz = now->maxz, view.minm = now->minm, view.maxm = now->maxm;
    std::memcpy(view.grid_sizes, now->grid_sizes, sizeof view.grid_sizes);
    view.minimum_id = now->minimum_id;
    view.layer_mask = now->layer_mask;
    // The flags come from the base layer, which is not a view, so the view bit has to be added
    // again or the row would stop being one.
    view.eflags = now->eflags | DB_LAYER_IS_VIEW;
    status = Hubctl_Layer_Update_Def(server, &view);
    // Missing permissions reach the caller as they are; any other failure is reported as a DBMS
    // error. Either one stops the loop.
    if (status != 0 && status != TZE_NO_PERMISSIONS) status = TZE_DBMS_ERROR;
    db_layer_record_free_coordrefs(&view);
  }
  std::free(ids);
  return status;
}

// Applies the new definition; the caller holds the layer's lock and releases it. *warning gets -1012 when
// normal I/O came back without a usable spatial index.
int S_layer_alter(srvr_info* server, _DB_LayerRecord* now, int client_request, int* warning) {
  // Built from the record as the caller filled it, before its name parts are replaced further
  // down, and used again at the end to find the table's registration.
  char16_t table[DB_QUALIFIED_NAME_LEN];
  sv_layer_table_name(now, table);
  _DB_LayerRecord old{};
  int status = get_layer_info_by_table_name(server, table, now->spatial_column, &old);
  // Frees the stored record's coordinate references on every return below, including the one for a
  // failed lookup.
  struct Free {
    _DB_LayerRecord* l;
    ~Free() { db_layer_record_free_coordrefs(l); }
  } free_old{&old};
  if (status != 0) return status;
  const bool view = (old.eflags & DB_LAYER_IS_VIEW) != 0;
  // A view takes its minimum id and flags from its base layer through rewrite_view_layers, so
  // neither can be changed on the view itself.
  if (view && (now->minimum_id != old.minimum_id || now->eflags != old.eflags)) return TZE_OPERATION_ON_VIEW;
  // A re-projection is a new reference with srid 0 together with a mask bit that the stored layer
  // lacks. A layer that already has the bit is altered as usual.
  const bool reproject = srid_of(now->coordref) == 0 && (now->layer_mask & DB_LAYER_MASK_REPROJECT) != 0 &&
                         (old.layer_mask & DB_LAYER_MASK_REPROJECT) == 0;
  if (reproject) DB_layer_alter_spix_table(server->conn, now, &old);
  if (!view && (TZS_wstrcmp(now->description, old.description) != 0 || now->eflags != old.eflags) &&
      (status = S_alter_featuretype(now, old.eflags)) != 0)
    return status;
  const bool new_load_only = (now->eflags & SV_LAYER_LOAD_ONLY) != 0;
  const bool old_load_only = (old.eflags & SV_LAYER_LOAD_ONLY) != 0;
  if (sv_spatial_index_type(now) == 0 && !new_load_only) now->grid_sizes[0] = -2.0;
  bool index_built = false;
  if (old_load_only != new_load_only) {
    if (view) return TZE_OPERATION_ON_VIEW;
    // SV_set_load_only finds the layer by id, while this function found it by table and column.
    // The id in the caller's record need not be right, so the stored one is set first.
    now->layer_id = old.layer_id;
    // The third argument is 0, so the switch works with the stored grid sizes; new ones are
    // written only by the row update further down.
    status = SV_set_load_only(server, now, 0, new_load_only ? 1 : 0);
    // Reaching normal I/O clears both flags. TZE_NO_SPATIAL_INDEX is not a failure: the layer is
    // in normal I/O, the missing index is flagged and the code becomes the warning. A successful
    // switch to load-only falls through to the last branch.
    if (!new_load_only && status == 0) {
      now->eflags &= ~(SV_LAYER_LOAD_ONLY | SV_LAYER_NO_SPATIAL_INDEX);
      index_built = true;
    } else if (!new_load_only && status == TZE_NO_SPATIAL_INDEX) {
      now->eflags |= SV_LAYER_NO_SPATIAL_INDEX;
      *warning = status;
    } else if (status != 0) {
      return sv_keep_xerr(server, status);
    } else {
      now->eflags |= SV_LAYER_LOAD_ONLY | SV_LAYER_NO_SPATIAL_INDEX;
    }
  }
  if (sv_spatial_index(now) != 1) now->eflags |= SV_LAYER_NO_SPATIAL_INDEX;
  // Computed after the load-only step because that step edits the flags. With old bits 0110 and
  // new bits 0011, gained is 0001 and lost is 0100.
  const int32_t gained = now->eflags & ~old.eflags, lost = old.eflags & ~now->eflags;
  if ((gained & SV_LAYER_ANNOTATION) != 0) {
    if (view) return TZE_OPERATION_ON_VIEW;
    // The storage checks come before the column is added, so a refused annotation request does not
    // alter the table.
    if ((now->eflags & SV_LAYER_STORAGE_WKB) != 0) return TZE_WKB_STORAGE_OPTION;
    if ((now->eflags & SV_LAYER_STORAGE_ST) != 0) return TZE_ANNO_NOT_ALLOWED;
    if ((status = DB_layer_add_anno_column(server->conn, now)) != 0) return sv_keep_xerr(server, status);
  }
  if ((lost & SV_LAYER_ANNOTATION) != 0) {
    if (view) return TZE_OPERATION_ON_VIEW;
    if ((status = DB_layer_delete_anno_column(server->conn, now)) != 0) return status;
  }
  if ((gained & SV_LAYER_CAD) != 0 && (now->eflags & SV_LAYER_STORAGE_WKB) != 0) return TZE_WKB_STORAGE_OPTION;
  // The CAD flag can be gained but not given up. Steps already done for this request are undone by
  // the rollback in layer_alter.
  if ((lost & SV_LAYER_CAD) != 0) return TZE_LAYER_ALTER_ANNO;
  if (view && coordsys_differs(now->coordref, old.coordref)) return TZE_OPERATION_ON_VIEW;
  if (!reproject && now->coordref != nullptr && old.coordref != nullptr) {
    // Only the coordinate system and the tolerances are the client's to change; origin, units and flags stay.
    DB_LayerSref v{}, o{};
    // Feature coordinates are stored relative to the origin and units, so those values are taken
    // from the stored reference and the client's are ignored. A re-projection skips this block and
    // keeps the new values.
    db_coordref_get_values(now->coordref, &v);
    db_coordref_get_values(old.coordref, &o);
    v.falsex = o.falsex, v.falsey = o.falsey, v.xyunits = o.xyunits, v.falsez = o.falsez, v.zunits = o.zunits;
    v.falsem = o.falsem, v.munits = o.munits, v.object_flags = o.object_flags;
    db_coordref_set_values(now->coordref, &v);
  }
  if (client_request)
    client_extent(now, &old);
  else
    stream_extent(now, &old);
  // The flag for shapes kept in the DBMS's type survives even when the caller's record lacks it.
  now->eflags |= old.eflags & DB_LAYER_DBMS_GEOMETRY;
  // Every layer here keeps its shapes in the DBMS's type, so a re-projection never rebuilds a grid index.
  (void)index_built;
  if (now->owner[0] == 0) TZS_wstrcpy(now->owner, old.owner);
  now->layer_id = old.layer_id;
  // The record names the layer by its table's parts from here on.
  TZS_wstrcpy(now->database_name, old.database_name);
  TZS_wstrcpy(now->table_name, old.table_name);
  // The layer's own row is written before the views and the id generator, which both depend on the
  // new definition. Permission errors and -1 pass through; other codes become a DBMS error.
  if ((status = Hubctl_Layer_Update_Def(server, now)) != 0)
    return status == TZE_NO_PERMISSIONS || status == -1 ? status : TZE_DBMS_ERROR;
  if (!view && (status = rewrite_view_layers(server, now)) != 0) return status;
  if (now->minimum_id != old.minimum_id) {
    // Asks for the layer's next feature id. The position is kept only if both this id and the
    // highest id in use lie above the new minimum.
    int next = layer_get_fid_range(server, now->layer_id, 0, 0, nullptr);
    int32_t max_fid = 0;
    const bool keep = next > now->minimum_id && DB_layer_get_max_fid(server->conn, now->layer_id, &max_fid) == 0 &&
                      max_fid > now->minimum_id;
    // With a new minimum of 1000, a next id of 1501 and a highest id of 1200, numbering goes on.
    // With a highest id of 900, or one that cannot be read, it restarts, and the call below gets
    // -1501. A next id of 0 or less is passed as -1.
    if (!keep) {
      layer_get_fid_range(server, now->layer_id, next > 0 ? -next : -1, 0, nullptr);
      // The generator of the layer's table starts again at the new minimum id (its row was written above).
      _TZ_Registration reg{};
      if (registration_get_by_name(server->registry, table, &reg) == 0)
        SM_reset_ids(server->shared, table, &reg);
      else
        SM_layer_set_fid_start(server->shared, now->layer_id, S_layer_get_minimum_id, now);
    }
  }
  return 0;
}

// The new definition applied to the layer of the archiving table's history table (same column).
int alter_history_layer(srvr_info* server, const _TZ_Registration& reg, const _DB_LayerRecord* layer,
                        int client_request) {
  _TZ_Registration history;
  // Runs after the base layer was altered, so the record passed in already has its adjusted flags
  // and merged extent.
  int status = archive_get_history_registration(server, &reg, &history);
  if (status != 0) return status;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(history.database_name, history.owner, history.table_name, name);
  _DB_LayerRecord* stored = nullptr;
  status = DB_layer_get_info_by_table_name(server->conn, nullptr, name, layer->spatial_column, server->user_name,
                                           &stored);
  if (status != 0) return sv_keep_xerr(server, status);
  // A shallow copy: it shares the coordinate reference with the caller's record, which stays the
  // owner, so nothing is freed here.
  _DB_LayerRecord copy = *layer;
  // The copy gets the history table's id and name parts, so that S_layer_alter finds and writes
  // the history layer instead of the base layer.
  copy.layer_id = stored->layer_id;
  TZS_wstrncpy(copy.database_name, history.database_name, TZ_LAYER_DATABASE_LEN - 1);
  TZS_wstrncpy(copy.owner, history.owner, TZ_LAYER_OWNER_LEN - 1);
  TZS_wstrncpy(copy.table_name, history.table_name, TZ_LAYER_TABLE_LEN - 1);
  // The history layer's own warning ends here; layer_alter returns only the base layer's.
  int warning = 0;
  return S_layer_alter(server, &copy, client_request, &warning);
}

// The id of the history table's layer on the same column when the layer's table is archiving, else 0; *status
// gets a failure of the lookups.
int history_layer_id(srvr_info* server, const _DB_LayerRecord* layer, int* status) {
  char16_t table[DB_QUALIFIED_NAME_LEN];
  sv_layer_table_name(layer, table);
  _TZ_Registration reg{};
  // A result of 0 can mean a failed lookup as well as a table that is not archiving, so the caller
  // has to look at *status too.
  if ((*status = sv_registration_or_none(server, table, &reg)) != 0 || (reg.object_flags & TZ_REG_ARCHIVING) == 0)
    return 0;
  _TZ_Registration history;
  if ((*status = archive_get_history_registration(server, &reg, &history)) != 0) return 0;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(history.database_name, history.owner, history.table_name, name);
  _DB_LayerRecord* stored = nullptr;
  *status = DB_layer_get_info_by_table_name(server->conn, nullptr, name, layer->spatial_column, server->user_name,
                                            &stored);
  return *status == 0 && stored != nullptr ? stored->layer_id : 0;
}

}  // namespace

extern "C" {

int layer_alter(srvr_info* server, _DB_LayerRecord* layer, int client_request) {
  // The checks that can refuse the request come before the transaction and the lock, so these
  // returns have nothing to undo.
  if (int ro = sv_read_only(server)) return ro;
  char16_t table[DB_QUALIFIED_NAME_LEN];
  sv_layer_table_name(layer, table);
  _TZ_Registration reg{};
  int status = sv_registration_or_none(server, table, &reg);
  if (status != 0) return status;
  if (operation_restricted(server, &reg, TZ_REG_APP_RESTRICTED)) return TZE_OPERATION_RESTRICTED;
  _DB_LayerRecord* stored = nullptr;
  status = DB_layer_get_info_by_table_name(server->conn, nullptr, table, layer->spatial_column, server->user_name,
                                           &stored);
  if (status != 0) return sv_keep_xerr(server, status);
  // The id is kept by value because both taking and releasing the lock need the same one, whatever
  // S_layer_alter does to the caller's record.
  const int layer_id = stored->layer_id;
  if ((status = DB_trans_updt_start(server->conn)) != 0) return sv_keep_xerr(server, status);
  // The lock is taken inside the transaction, so a refused lock has to end the transaction before
  // returning. The code is recorded before the rollback runs.
  if ((status = SM_lock_add(server->shared, layer_id, SM_LAYER_LOCK_UPDATE_LAYER, nullptr)) != 0) {
    sv_keep_code(server, status);
    DB_trans_updt_rollback(server->conn);
    return status;
  }
  int warning = 0;
  status = S_layer_alter(server, layer, client_request, &warning);
  // The history table of an archive keeps the same layer: its layer takes the new definition in the same
  // transaction, and a failure of either rolls both back.
  if (status == 0 && (reg.object_flags & TZ_REG_ARCHIVING) != 0) status = alter_history_layer(server, reg, layer, client_request);
  if (status == 0) {
    int commit = DB_trans_updt_commit(server->conn);
    if (commit != 0) status = sv_keep_xerr(server, commit);
  } else {
    DB_trans_updt_rollback(server->conn);
  }
  // Released after the commit or rollback, on both paths, so the next holder of the lock does not
  // meet a half-applied definition.
  SM_lock_delete(server->shared, layer_id);
  if (status != 0) return status;
  // A non-zero result here is not a failure: the definition is committed, and TZE_NO_SPATIAL_INDEX
  // only tells that the layer has no usable spatial index.
  return warning;
}

// Starts no transaction and takes no lock itself; when S_layer_alter calls it, both are held by
// layer_alter. Only the id, and on request the grid sizes, are read from the caller's record; the
// rest comes from the stored definition.
int SV_set_load_only(srvr_info* server, _DB_LayerRecord* layer, int take_grid_sizes, int to_load_only) {
  _DB_LayerRecord* stored = nullptr;
  int status = DB_layer_get_info(server->conn, nullptr, layer->layer_id, &stored);
  if (status != 0) return sv_keep_code(server, status);
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(stored->database_name, stored->owner, stored->table_name, table);
  _TZ_Registration reg{};
  if ((status = sv_registration_or_none(server, table, &reg)) != 0) return status;
  if (to_load_only) {
    status = DB_layer_set_load_only_mode(server->conn, stored, &reg);
    if (status == 0) stored->eflags |= SV_LAYER_LOAD_ONLY;
  } else {
    // Grid sizes matter only on the way back to normal I/O; a switch to load-only ignores the
    // argument.
    if (take_grid_sizes) std::memcpy(stored->grid_sizes, layer->grid_sizes, sizeof stored->grid_sizes);
    status = DB_layer_set_normal_io_mode(server->conn, stored, &reg);
  }
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

int layer_alter_extent(srvr_info* server, const _DB_LayerRecord* layer) {
  // An inverted x/y extent is answered with success and changes nothing, so a caller without a
  // real extent needs no check of its own. Z and m are not tested.
  if (inverted(layer->minx, layer->maxx) || inverted(layer->miny, layer->maxy)) return 0;
  int status = DB_trans_updt_start(server->conn);
  if (status != 0) return sv_keep_xerr(server, status);
  // Mind the argument order: both minima of z and m come before both maxima, unlike the x/y
  // values, which go by corner.
  status = DB_sp_layers_def_update_extent(server->conn, layer->layer_id, layer->minx, layer->miny, layer->maxx,
                                          layer->maxy, layer->minz, layer->minm, layer->maxz, layer->maxm);
  // The layer of an archiving table's history table takes the same extent.
  const int history_layer = status == 0 ? history_layer_id(server, layer, &status) : 0;
  if (status == 0 && history_layer > 0)
    status = DB_sp_layers_def_update_extent(server->conn, history_layer, layer->minx, layer->miny, layer->maxx,
                                            layer->maxy, layer->minz, layer->minm, layer->maxz, layer->maxm);
  // One exit for a failure of the first update, of the history lookup or of the second update, so
  // the base and history layers change together or not at all.
  if (status != 0) {
    // The extended error is kept before the rollback, which is another call on the same
    // connection.
    sv_keep_xerr(server, status);
    DB_trans_updt_rollback(server->conn);
    return status == TZE_NO_PERMISSIONS ? status : TZE_DBMS_ERROR;
  }
  SM_layer_touch(server->shared, layer->layer_id);
  if (history_layer > 0) SM_layer_touch(server->shared, history_layer);
  status = DB_trans_updt_commit(server->conn);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}
}
