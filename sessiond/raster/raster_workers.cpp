// raster_workers.cpp: the workers of the raster and band requests and the catalogue reads and grants of raster
// columns (see raster_workers.h). Rasters and bands of a column kept in the database's own raster type have no
// rows here: their workers hand out ids and change nothing.
#include "raster/raster_workers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/object_naming.h"
#include "hx/hx.h"
#include "raster/band_statistics.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "raster/raster_tile.h"
#include "raster/server_operation.h"
#include "schema/raster_ids.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "server/request_args.h"
#include "services/registration_cache.h"
#include "services/table_objects.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// Storage kind 2: rasters kept in the database's own raster type; the raster and band tables hold no rows.
bool georaster(const _TZ_RasterColumnRecord& c) { return raster_mask_storage_kind(c.rastercolumn_mask) == 2; }

// The raster column of an id, without its spatial reference; a failure is kept for the client.
int read_column(srvr_info* server, int32_t id, _TZ_RasterColumnRecord* column) {
  std::memset(column, 0, sizeof *column);
  int rc = DB_rastercolumn_get_info_by_id(server->conn, nullptr, id, column);
  // -25: the record is filled; what the user may do with it is each step's own check.
  if (rc == TZE_NO_PERMISSIONS) rc = 0;
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

// A raster column handed to the client: its spatial reference, when it has one, allocated for the record (freed
// with CH_free_rastercolumn).
template <typename Read>
int read_column_for_client(srvr_info* server, _TZ_RasterColumnRecord* column, Read read) {
  std::memset(column, 0, sizeof *column);
  HxCoordRef* cr = nullptr;
  if (HxCoordRefCreate(&cr) != 0) return TZE_OUT_OF_SVMEM;
  column->coordref = cr;
  int rc = read();
  if (rc != 0 || column->coordref == nullptr) {
    HxCoordRefFree(cr);
    column->coordref = nullptr;
  }
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

// Ends a worker's own transaction: commits outside a user transaction, and rolls back when the commit fails.
int commit_own(srvr_info* server) {
  if (server->user_trans_open) return 0;
  int rc = DB_trans_updt_commit(server->conn);
  if (rc != 0) {
    sv_keep_xerr(server, rc);
    DB_trans_updt_rollback(server->conn);
  }
  return rc;
}

// A worker's failure rc: its own transaction is rolled back (the first failure's extended error kept), so that a
// refused request leaves no transaction of its own open behind it.
int end_rolled_back(srvr_info* server, int rc) {
  if (!server->user_trans_open) {
    SvSavedError keep(server);
    DB_trans_updt_rollback(server->conn);
  }
  return rc;
}

// Writes of a band's objects for one worker. Inside a user transaction, which the worker cannot roll back, each
// object is read as it stood before its first write, so that undo() can put it back; outside one the worker's
// rollback does that and nothing is read.
class BandObjectWrites {
 public:
  BandObjectWrites(srvr_info* server, int32_t rastercolumn_id)
      : server_(server), rastercolumn_id_(rastercolumn_id), keep_old_(server->user_trans_open != 0) {}

  // The band's object of that kind as it stands, when it is not kept yet (inside a user transaction). A stored
  // object that cannot be read whole counts as none: undo() removes it rather than keep bytes no one can read.
  int remember(int32_t band_id, int32_t kind) {
    if (!keep_old_) return 0;
    for (const Old& o : olds_)
      if (o.band_id == band_id && o.kind == kind) return 0;
    char* data = nullptr;
    int32_t length = 0;
    int rc = DB_rasterband_get_serialized_object(server_->conn, rastercolumn_id_, 0, band_id, kind, &data, &length);
    if (rc == TZE_INVALID_RASTER_DATA) rc = 0;
    if (rc == 0) olds_.push_back(Old{band_id, kind, data != nullptr, std::string(data ? data : "", size_t(length))});
    std::free(data);
    return rc;
  }
  // Stores the object, or removes it for a negative length.
  int store(int32_t band_id, int32_t kind, const void* data, int32_t length) {
    if (int rc = remember(band_id, kind)) return rc;
    if (length < 0) return DB_rasterband_delete_serialized_object(server_->conn, rastercolumn_id_, band_id, kind);
    return DB_rasterband_set_serialized_object(server_->conn, rastercolumn_id_, 0, band_id, kind,
                                               static_cast<const char*>(data), length, 0);
  }
  // Puts back what the writes replaced, newest first (the failure's extended error stays the client's).
  void undo() {
    SvSavedError keep(server_);
    for (auto it = olds_.rbegin(); it != olds_.rend(); ++it) {
      if (it->had)
        DB_rasterband_set_serialized_object(server_->conn, rastercolumn_id_, 0, it->band_id, it->kind,
                                            it->bytes.data(), int32_t(it->bytes.size()), 0);
      else
        DB_rasterband_delete_serialized_object(server_->conn, rastercolumn_id_, it->band_id, it->kind);
    }
    olds_.clear();
  }

 private:
  struct Old {
    int32_t band_id, kind;
    bool had;
    std::string bytes;
  };
  srvr_info* server_;
  int32_t rastercolumn_id_;
  bool keep_old_;
  std::vector<Old> olds_;
};

// The session's band store with its object writes going through BandObjectWrites, and no commit of its own: the
// statistics join the transaction of the band alteration that computes them.
class AlterationBandStore : public RasterBandStore {
 public:
  AlterationBandStore(srvr_info* server, BandObjectWrites* writes)
      : inner_(raster_band_session_store(server)), writes_(writes) {}
  int queryPixelData(const _TZ_RasterBandRecord& band, int32_t level, const ENVELOPE& extent, int32_t offset_x,
                     int32_t offset_y, int32_t compressed_bound, int32_t storage) override {
    return inner_->queryPixelData(band, level, extent, offset_x, offset_y, compressed_bound, storage);
  }
  int nextPixelData(int32_t* row, int32_t* col, const char** data, int32_t* length) override {
    return inner_->nextPixelData(row, col, data, length);
  }
  int bandList(int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterBandRecord** list, int32_t* count) override {
    return inner_->bandList(rastercolumn_id, raster_id, list, count);
  }
  int setSerializedObject(int32_t, int32_t, int32_t band_id, int32_t kind, const char* buffer,
                          int32_t length) override {
    return writes_->store(band_id, kind, buffer, length);
  }

 private:
  std::unique_ptr<RasterBandStore> inner_;
  BandObjectWrites* writes_;
};

// A band object given to a worker is checked before anything is written: its leading length word must be its
// length (-295), as the auxiliary table takes it.
int check_object(const void* data, int32_t length) {
  if (length <= 0) return 0;
  if (data == nullptr) return TZE_INVALID_POINTER;
  return TZS_rasterband_get_serialized_length(static_cast<const char*>(data), length) == length
             ? 0
             : TZE_INVALID_RASTER_DATA;
}

// The band objects of one alteration, in the order they are stored.
struct AlterObject {
  int32_t kind, flag;
  const void* data;
  int32_t length;
};

// The steps of rasterband_alter inside its transaction; they throw their codes.
void alter_band(srvr_info* server, const _TZ_RasterColumnRecord& column, _TZ_RasterBandRecord* band,
                const AlterObject (&objects)[4], BandObjectWrites& writes) {
  const int32_t flags = band->band_flags;
  const bool compute = band->references[0] != nullptr && (flags & RASTER_FLAG_STATISTICS);
  for (const AlterObject& o : objects)
    if (int rc = check_object(o.data, o.length)) throw rc;
  auto has = [&](const AlterObject& o) { return (flags & o.flag) && o.length > 0; };
  const AlterObject &statistics = objects[0], &colormap = objects[1];

  if (georaster(column)) {
    if (objects[2].length > 0 || objects[3].length > 0) throw int(TZE_RASTER_STORAGE_UNSUPPORTED);
    if (compute) {
      AlterationBandStore store(server, &writes);
      RasterBandUtil util(&store, &server->errlog, band, 1);
      TzeStatistics* stats = nullptr;
      int32_t count = 0;
      util.calculateStats(&stats, count);
      util.saveStats(stats, count);
    } else if (statistics.length < 0 || has(statistics)) {
      if (int rc = writes.store(band->rasterband_id, statistics.kind, statistics.data, statistics.length)) throw rc;
    }
    if (colormap.length < 0 || has(colormap)) {
      if (int rc = writes.store(band->rasterband_id, colormap.kind, colormap.data, colormap.length)) throw rc;
    }
    return;
  }

  _TZ_RasterBandRecord stored{};
  if (int rc = DB_rasterband_get_info_by_id(server->conn, nullptr, column.rastercolumn_id, band->rasterband_id,
                                            &stored))
    throw rc;
  if (compute) {
    if (stored.band_width != band->band_width || stored.band_height != band->band_height ||
        stored.block_width != band->block_width || stored.block_height != band->block_height ||
        stored.block_origin_x != band->block_origin_x || stored.block_origin_y != band->block_origin_y)
      throw int(TZE_RASTER_STORAGE_UNSUPPORTED);
    // The tiles are read as they were stored: the stored band's pixel type, compression and pyramid.
    _TZ_RasterBandRecord basis = stored;
    basis.references[0] = band->references[0];
    AlterationBandStore store(server, &writes);
    RasterBandUtil util(&store, &server->errlog, &basis, 0);
    TzeStatistics* stats = nullptr;
    int32_t count = 0;
    util.calculateStats(&stats, count);
    util.saveStats(stats, count);
  } else if (has(statistics)) {
    if (int rc = writes.store(band->rasterband_id, statistics.kind, statistics.data, statistics.length)) throw rc;
  }
  for (size_t i = 1; i < 4; ++i)
    if (has(objects[i])) {
      if (int rc = writes.store(band->rasterband_id, objects[i].kind, objects[i].data, objects[i].length)) throw rc;
    }
  _TZ_RasterBandRecord row = *band;
  row.rastercolumn_id = column.rastercolumn_id;
  row.raster_id = stored.raster_id;
  if (int rc = DB_rasterband_def_update(server->conn, &row)) throw rc;
  band->mdate = row.mdate;
}

}  // namespace

extern "C" {

int rastercolumn_get_by_id(srvr_info* server, int32_t rastercolumn_id, _TZ_RasterColumnRecord* column) {
  return read_column_for_client(server, column, [&] {
    return DB_rastercolumn_get_info_by_id(server->conn, nullptr, rastercolumn_id, column);
  });
}

int rastercolumn_get_by_name(srvr_info* server, const char16_t* table, const char16_t* column_name,
                             _TZ_RasterColumnRecord* column) {
  return read_column_for_client(server, column, [&] {
    return DB_rastercolumn_get_info_by_name(server->conn, nullptr, table, column_name, server->conn->current_user,
                                            column);
  });
}

int rastercolumn_get_list(srvr_info* server, _TZ_RasterColumnRecord** list, int* count) {
  *list = nullptr;
  *count = 0;
  int rc = DB_rastercolumn_get_info_list(server->conn, list, count);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

void rastercolumn_free_list(_TZ_RasterColumnRecord* list, int count) { DB_rastercolumn_free_info_list(list, count); }

// A raster column's rights are its table's: the table's grant and revoke cascade to the raster tables and move the
// stamps that make other sessions re-read them. The column name is not looked at.
int rastercolumn_grant_access(srvr_info* server, const char16_t* table, const char16_t*, int32_t privileges,
                              int32_t grant_option, const char16_t* user) {
  return table_grant_access(server, table, privileges, grant_option, user);
}

int rastercolumn_revoke_access(srvr_info* server, const char16_t* table, const char16_t*, int32_t privileges,
                               const char16_t* user) {
  return table_revoke_access(server, table, privileges, user);
}

int rastercolumn_check_restricted(srvr_info* server, const _TZ_RasterColumnRecord* column, int bit) {
  if (server == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(column->database_name, column->owner, column->table_name, table);
  _TZ_Registration reg;
  std::memset(&reg, 0, sizeof reg);
  int rc = registration_get_by_name(server->registry, table, &reg);
  if (rc != 0) return rc;
  return operation_restricted(server, &reg, bit) ? TZE_OPERATION_RESTRICTED : 0;
}

int rasterband_alter(srvr_info* server, _TZ_RasterBandRecord* band, const void* colormap, int32_t colormap_len,
                     const void* statistics, int32_t statistics_len, const void* transform, int32_t transform_len,
                     const void* metadata, int32_t metadata_len) {
  if (int rc = sv_read_only(server)) return rc;
  if (band == nullptr) return TZE_INVALID_POINTER;
  _TZ_RasterColumnRecord column;
  if (int rc = read_column(server, band->rastercolumn_id, &column)) return rc;
  if (!server->user_trans_open) {
    if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  }
  const AlterObject objects[4] = {{RASTER_OBJECT_STATISTICS, RASTER_FLAG_STATISTICS, statistics, statistics_len},
                                  {RASTER_OBJECT_COLORMAP, RASTER_FLAG_COLORMAP, colormap, colormap_len},
                                  {RASTER_OBJECT_TRANSFORM, RASTER_FLAG_TRANSFORM, transform, transform_len},
                                  {RASTER_OBJECT_METADATA, RASTER_FLAG_METADATA, metadata, metadata_len}};
  BandObjectWrites writes(server, column.rastercolumn_id);
  int rc = 0;
  {
    // The band row and the objects commit together, at the end.
    DbRasterDeletesInCallerTransaction one_transaction(server->conn);
    try {
      alter_band(server, column, band, objects, writes);
    } catch (int code) {
      rc = sv_keep_xerr(server, code);
      writes.undo();
    }
  }
  if (rc != 0) return end_rolled_back(server, rc);
  return commit_own(server);
}

int rasterband_create(srvr_info* server, _TZ_RasterBandRecord* band, const _TZ_RasterColumnRecord* given,
                      const void* colormap, int32_t colormap_len) {
  if (int rc = sv_read_only(server)) return rc;
  // A band whose tiles could never be made is refused before anything of it is stored.
  if (int rc = raster_band_check_sizes(band)) return rc;
  _TZ_RasterColumnRecord column;
  if (given != nullptr) {
    column = *given;
    column.coordref = nullptr;
  } else if (int rc = read_column(server, band->rastercolumn_id, &column)) {
    return rc;
  }
  if (georaster(column)) return 0;
  const bool with_colormap = (band->band_flags & RASTER_FLAG_COLORMAP) && colormap_len > 0;
  if (with_colormap) {
    if (int rc = check_object(colormap, colormap_len)) return rc;
  }
  int32_t id = 0;
  if (int rc = SM_rasterband_get_id(server->shared, &column, RasterBandInitIDs, server->conn, &id, 0)) return rc;
  if (id < 1) return TZE_NO_RASTERBAND_NUMBER;
  band->rasterband_id = id;
  band->raster_id = -id;
  band->rastercolumn_id = column.rastercolumn_id;
  if (!server->user_trans_open) {
    if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  }
  int rc = 0;
  {
    // The colormap and the band row commit together: a band row that fails takes its colormap with it.
    DbRasterDeletesInCallerTransaction one_transaction(server->conn);
    if (with_colormap)
      rc = DB_rasterband_set_serialized_object(server->conn, column.rastercolumn_id, band->raster_id, id,
                                               RASTER_OBJECT_COLORMAP, static_cast<const char*>(colormap),
                                               colormap_len, 0);
    if (rc == 0) rc = DB_rasterband_def_insert(server->conn, band);
    if (rc != 0) {
      sv_keep_xerr(server, rc);
      // Inside a user transaction nothing is rolled back for the worker: the colormap is taken out again.
      if (with_colormap && server->user_trans_open) {
        SvSavedError keep(server);
        DB_rasterband_delete_serialized_object(server->conn, column.rastercolumn_id, id, RASTER_OBJECT_COLORMAP);
      }
    }
  }
  if (rc != 0) return end_rolled_back(server, rc);
  return commit_own(server);
}

int rasterband_delete(srvr_info* server, int32_t rastercolumn_id, int32_t band_id) {
  if (int rc = sv_read_only(server)) return rc;
  _TZ_RasterColumnRecord column;
  if (int rc = read_column(server, rastercolumn_id, &column)) return rc;
  if (int rc = rastercolumn_check_restricted(server, &column, RASTER_RESTRICT_EDIT)) return rc;
  _TZ_RasterBandRecord band{};
  int rc = DB_rasterband_get_info_by_id(server->conn, nullptr, rastercolumn_id, band_id, &band);
  if (rc == 0) rc = DB_rasterband_def_delete(server->conn, &band);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

int rasterband_get_by_id(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, _TZ_RasterBandRecord* band) {
  int rc = DB_rasterband_get_info_by_id(server->conn, nullptr, rastercolumn_id, band_id, band);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

int rasterband_get_list(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterBandRecord** list,
                        int* count) {
  *list = nullptr;
  *count = 0;
  _TZ_RasterColumnRecord column;
  if (int rc = read_column(server, rastercolumn_id, &column)) return rc;
  if (georaster(column)) return 0;
  int rc = DB_rasterband_get_info_list(server->conn, rastercolumn_id, raster_id, list, count);
  if (rc != 0) {
    std::free(*list);
    *list = nullptr;
    *count = 0;
  }
  return rc;
}

int rasterband_get_object(srvr_info* server) {
  SvArgs args(server);
  int32_t rastercolumn_id = 0, band_id = 0, kind = 0, raster_id = 0;
  for (int32_t* v : {&rastercolumn_id, &band_id, &kind, &raster_id}) args.long_value(v);
  int rc = args.refusal();
  if (rc == 0 && (kind < RASTER_OBJECT_STATISTICS || kind > RASTER_OBJECT_COMPRESSION)) rc = TZE_INVALID_PARAM_VALUE;
  if (rc != 0) return sv_answer(server, rc);
  char* data = nullptr;
  int32_t length = 0;
  rc = DB_rasterband_get_serialized_object(server->conn, rastercolumn_id, raster_id, band_id, kind, &data, &length);
  // An object whose own length is more than its stored bytes is answered with its kind's code.
  if (rc == TZE_INVALID_RASTER_DATA) {
    switch (kind) {
      case RASTER_OBJECT_STATISTICS: rc = TZE_INVALID_RASTERBAND_STATS; break;
      case RASTER_OBJECT_COLORMAP: rc = TZE_INVALID_RASTERBAND_COLORMAP; break;
      case RASTER_OBJECT_TRANSFORM: rc = TZE_INVALID_RASTERBAND_TRANSFORM; break;
      case RASTER_OBJECT_METADATA: rc = TZE_INVALID_RASTERBAND_METADATA; break;
      default: rc = TZE_FAILURE; break;
    }
  } else if (rc != 0) {
    sv_keep_xerr(server, rc);
  }
  rc = sv_reply(server, rc, [&] {
    int w = CH_write_long(server->channel, length);
    return w != 0 || length <= 0 ? w : CH_write_block(server->channel, data, length);
  });
  std::free(data);
  return rc;
}

static int raster_create_own(srvr_info* server, _TZ_RasterRecord* raster, const _TZ_RasterColumnRecord* given);

int raster_create(srvr_info* server, _TZ_RasterRecord* raster, const _TZ_RasterColumnRecord* given) {
  if (int rc = sv_read_only(server)) return rc;
  if (!server->user_trans_open) {
    if (int rc = DB_trans_updt_start(server->conn)) return sv_keep_xerr(server, rc);
  }
  int rc = raster_create_own(server, raster, given);
  return rc == 0 ? 0 : end_rolled_back(server, rc);
}

// raster_create's steps inside its own transaction; they commit it when they succeed.
static int raster_create_own(srvr_info* server, _TZ_RasterRecord* raster, const _TZ_RasterColumnRecord* given) {
  _TZ_RasterColumnRecord column;
  if (given != nullptr) {
    column = *given;
    column.coordref = nullptr;
  } else if (int rc = read_column(server, raster->rastercolumn_id, &column)) {
    return rc;
  }
  int32_t id = 0;
  if (int rc = S_raster_get_id(server, &column, &id)) return rc;
  if (id < 1) return TZE_NO_RASTER_NUMBER;
  raster->raster_id = id;
  if (georaster(column)) return 0;
  int rc = DB_raster_def_insert(server->conn, raster);
  if (rc != 0) {
    sv_keep_xerr(server, rc);
    S_raster_return_id(server, &column, id);
    return rc;
  }
  if ((rc = commit_own(server)) != 0) S_raster_return_id(server, &column, id);
  return rc;
}

int raster_delete(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id) {
  if (int rc = sv_read_only(server)) return rc;
  if (server->user_trans_open) return TZE_TRANSACTION_IN_PROGRESS;
  int rc = DB_trans_release_requests(server->conn);
  if (rc == 0) rc = DB_trans_updt_start(server->conn);
  if (rc != 0) return sv_keep_xerr(server, rc);
  _TZ_RasterColumnRecord column;
  _TZ_RasterRecord raster{};
  if ((rc = read_column(server, rastercolumn_id, &column)) != 0) return end_rolled_back(server, rc);
  if ((rc = DB_raster_get_info_by_id(server->conn, nullptr, rastercolumn_id, raster_id, &raster)) != 0)
    return end_rolled_back(server, sv_keep_xerr(server, rc));
  if ((rc = rastercolumn_check_restricted(server, &column, RASTER_RESTRICT_EDIT)) != 0)
    return end_rolled_back(server, rc);
  if ((rc = DB_raster_def_delete(server->conn, rastercolumn_id, raster_id, 1)) != 0)
    return end_rolled_back(server, sv_keep_xerr(server, rc));
  return 0;
}

int raster_get_by_id(srvr_info* server, int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterRecord* raster) {
  _TZ_RasterColumnRecord column;
  if (int rc = read_column(server, rastercolumn_id, &column)) return rc;
  int rc = DB_raster_get_info_by_id(server->conn, nullptr, rastercolumn_id, raster_id, raster);
  return rc != 0 ? sv_keep_xerr(server, rc) : 0;
}

// set_band_raster's steps inside its own transaction; they commit it when they succeed.
static int set_band_raster_own(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id,
                               const _TZ_RasterColumnRecord* given, bool attach) {
  _TZ_RasterColumnRecord column;
  if (given != nullptr) {
    column = *given;
    column.coordref = nullptr;
  } else if (int rc = read_column(server, rastercolumn_id, &column)) {
    return rc;
  }
  if (georaster(column)) return 0;
  _TZ_RasterBandRecord band{};
  _TZ_RasterRecord raster{};
  int rc = DB_rasterband_get_info_by_id(server->conn, nullptr, rastercolumn_id, band_id, &band);
  if (rc == 0) rc = DB_raster_get_info_by_id(server->conn, nullptr, rastercolumn_id, raster_id, &raster);
  if (rc != 0) return sv_keep_xerr(server, rc);
  if (!attach && band.raster_id != raster_id) return TZE_RASTER_NUMBER_RANGE;
  if ((rc = rastercolumn_check_restricted(server, &column, RASTER_RESTRICT_EDIT)) != 0) return rc;
  band.raster_id = attach ? raster_id : -band.rasterband_id;
  if ((rc = DB_rasterband_def_update(server->conn, &band)) != 0) return sv_keep_xerr(server, rc);
  return commit_own(server);
}

// Attaches (raster_id) or detaches (-band id) a band, after the checks both share.
static int set_band_raster(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id,
                           const _TZ_RasterColumnRecord* given, bool attach) {
  if (int rc = sv_read_only(server)) return rc;
  if (int rc = DB_trans_def_start(server->conn)) return sv_keep_xerr(server, rc);
  int rc = set_band_raster_own(server, rastercolumn_id, band_id, raster_id, given, attach);
  return rc == 0 ? 0 : end_rolled_back(server, rc);
}

int raster_add_band(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id,
                    const _TZ_RasterColumnRecord* column) {
  return set_band_raster(server, rastercolumn_id, band_id, raster_id, column, true);
}

int raster_drop_band(srvr_info* server, int32_t rastercolumn_id, int32_t band_id, int32_t raster_id) {
  return set_band_raster(server, rastercolumn_id, band_id, raster_id, nullptr, false);
}

int S_raster_get_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t* id) {
  return SM_raster_get_id(server->shared, column, S_raster_init_ids, server->conn, id, 0);
}

int S_raster_init_ids(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* column) {
  uint32_t highest = 0;
  int rc = DB_raster_get_max_id(conn, column->rastercolumn_id, &highest);
  if (rc != 0) return rc;
  return highest > uint32_t(INT32_MAX) ? TZE_FAILURE : int(highest);
}

int RasterBandInitIDs(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* column) {
  uint32_t highest = 0;
  int rc = DB_rasterband_get_max_id(conn, column->rastercolumn_id, &highest);
  if (rc != 0) return rc;
  return highest > uint32_t(INT32_MAX) ? TZE_FAILURE : int(highest);
}

int S_raster_return_id(srvr_info* server, const _TZ_RasterColumnRecord* column, int32_t id) {
  return SM_raster_return_id(server->shared, column, id);
}
}
