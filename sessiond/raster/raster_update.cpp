// raster_update.cpp: the raster update kinds with their commit and rollback, and the mosaic's checks and tile merge
// (see raster_update.h).
#include "raster/raster_update.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "features/raster_streams.h"
#include "server/phase_pause.h"
#include "raster/raster_bands.h"
#include "raster/raster_rows.h"
#include "raster/raster_tables.h"
#include "raster/raster_tiles.h"
#include "raster/raster_workers.h"
#include "schema/raster_ids.h"
#include "server/db_gate.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "server/versioned_edits.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

void throw_if(int rc) {
  if (rc != 0) throw rc;
}

// The first failure of an undo that goes on after it, so that as much as possible is undone.
struct FirstError {
  int code = 0;
  void keep(int rc) {
    if (rc != 0 && code == 0) code = rc;
  }
};

HxShapeEnvelope extent_of(const _TZ_RasterBandRecord& b) { return HxShapeEnvelope{b.eminx, b.eminy, b.emaxx, b.emaxy}; }

// The tiles two tile ranges share; false when none. The merge hides stored tiles of both ranges, which can share
// a tile where the extents themselves do not meet.
bool overlap(const ENVELOPE& a, const ENVELOPE& b, ENVELOPE* out) {
  *out = ENVELOPE{std::max(a.minx, b.minx), std::max(a.miny, b.miny), std::min(a.maxx, b.maxx), std::min(a.maxy, b.maxy)};
  return out->minx <= out->maxx && out->miny <= out->maxy;
}

}  // namespace

RasterUpdate::RasterUpdate(_SV_StreamRecord* s, bool row_update)
    : RasterInsert(s, true), rowUpdate(row_update), mergeReader(&RasterUpdate::readTilesThreaded) {}

RasterUpdate::~RasterUpdate() {
  // The bridges end every update through commit or rollback, which let the raster go; this is the last resort.
  if (lockHeld_ == 1) DB_raster_update_unlock(server_->conn, column.rastercolumn_id, lockedRaster_);
}

bool RasterUpdate::workRolledBack(int* code) {
  if (workXid_.empty()) return false;
  int state = 1;
  if (db_raster_work_state(server_->conn, workXid_, &state) != 0) return false;
  if (state == 0) {
    // Still open (the row's write failed without a rollback of its own): it ends here.
    const int rc = DB_trans_updt_rollback(server_->conn);
    if (rc != 0) {
      *code = rc;
      return false;
    }
    if (db_raster_work_state(server_->conn, workXid_, &state) != 0) return false;
  }
  return state == -1;
}

void RasterUpdate::rollback() {
  int code = 0;
  // Nothing of the work was committed: the database dropped it whole with its transaction, and the steps below
  // would undo it a second time over the raster as it was.
  if (!workRolledBack(&code)) {
    DbRasterWorkInOneTransaction one(server_->conn);
    try {
      if (!geoRaster && rollbackStep != nullptr) (this->*rollbackStep)();
    } catch (int c) {
      if (code == 0) code = c;
    }
    // A copy made for the row's new version in its state goes whole: nothing else holds it.
    if (copiedRaster_ > 0) {
      const int rc = DB_raster_def_delete(server_->conn, column.rastercolumn_id, copiedRaster_, 1);
      if (code == 0 && rc != 0) {
        code = rc;
        keepConnectionError(rc);
      }
    }
  }
  const int released = releaseRaster(code == 0);
  throw_if(code != 0 ? code : released);
}

void RasterUpdate::commit() {
  sv_phase_pause("row");
  int code = 0;
  {
    // The row is written and nothing of the update is committed yet (outside a user transaction): what the
    // update replaced goes in that same transaction, which releaseRaster commits with the row, so no session
    // killed on the way can leave hidden copies or detached bands behind a committed row.
    DbRasterWorkInOneTransaction one(server_->conn);
    try {
      if (!geoRaster && commitStep != nullptr) (this->*commitStep)();
    } catch (int c) {
      code = c;
    }
  }
  // A failed step leaves its statement's transaction unusable: the row and the update go with it, and the
  // failure answered leaves the raster as it was (inside a user transaction the user's rollback decides).
  if (code != 0) {
    keepConnectionError(code);
    if (!workXid_.empty()) DB_trans_updt_rollback(server_->conn);
  }
  sv_phase_pause("commit");
  const int released = releaseRaster(code == 0);
  throw_if(code != 0 ? code : released);
}

void RasterUpdate::keepConnectionError(int code) {
  _DB_ExtendedError x = server_->conn->xerr;
  x.code = code;
  stream->xerr = x;
  if (dbStream_ != nullptr) DB_stream_set_xerr(dbStream_, &x);
}

// ---- The raster the row holds, its lock, and its copy for a version state ----

int64_t RasterUpdate::editState(_TZ_Registration* reg) const {
  std::memcpy(reg, stream->registration, sizeof *reg);
  return sv_edit_state_id(stream, *reg);
}

int32_t RasterUpdate::rowRasterId() {
  _TZ_Registration reg;
  const int64_t state = editState(&reg);
  SvEditState edit;
  if (state != 0) sv_edit_state_info(reg, state, &edit);
  int32_t id = 0;
  // A set-row stream names its row at set-up; a row stream gives the row id as its last value.
  const int use_row_id = rowUpdate && stream->set_row_id == -1 ? 1 : 0;
  int rc = DB_stream_query_raster_id(dbStream_, &reg, state != 0 ? &edit.info : nullptr, nullptr, stream->values,
                                     stream->indicators, use_row_id, &id);
  if (rc == TZE_RASTER_NOEXIST) throw int(TZE_NO_UPDATE);
  throw_if(rc);
  return id;
}

void RasterUpdate::lockRaster(int32_t id) {
  int held = 0;
  const int rc = DB_raster_update_lock(server_->conn, column.rastercolumn_id, id, &held);
  if (rc == TZE_LOCK_CONFLICT)
    throwExtendedError(rc, "The raster is being updated by another connection: the wait for the end of its update "
                           "ran out (or would have deadlocked).");
  if (rc != 0) {
    keepConnectionError(rc);
    throw rc;
  }
  lockedRaster_ = id;
  lockHeld_ = held;
}

int RasterUpdate::releaseRaster(bool keep_words) {
  // Whoever waited reads the raster as this update left it: what it wrote is committed before the lock goes (and
  // with no lock, a new raster's undo, which the commit and rollback steps leave open, is committed too).
  const int rc = DB_trans_updt_commit(server_->conn);
  // A commit the database refuses (a deferred check raising) answers with its words and code, taken before the
  // unlock's statements replace the connection's error.
  if (rc != 0 && keep_words) keepConnectionError(rc);
  if (lockHeld_ != 1) return rc;
  lockHeld_ = 0;
  const int unlocked = DB_raster_update_unlock(server_->conn, column.rastercolumn_id, lockedRaster_);
  return rc != 0 ? rc : unlocked;
}

void RasterUpdate::copyIfShared(bool with_bands) {
  if (!copyFirst_) return;
  _TZ_RasterRecord r{};
  throw_if(DB_raster_get_info_by_id(server_->conn, nullptr, column.rastercolumn_id, rasterId, &r));
  int32_t id = 0;
  throw_if(S_raster_get_id(server_, &column, &id));
  if (id < 1) throw int(TZE_NO_RASTER_NUMBER);
  std::vector<int32_t> from, to;
  for (int32_t i = 0; with_bands && i < existingBandCount; ++i) {
    int32_t band = 0;
    int rc = SM_rasterband_get_id(server_->shared, &column, RasterBandInitIDs, server_->conn, &band, 0);
    if (rc == 0 && band < 1) rc = TZE_NO_RASTERBAND_NUMBER;
    if (rc != 0) {
      S_raster_return_id(server_, &column, id);
      throw rc;
    }
    from.push_back(existingBands[i].rasterband_id);
    to.push_back(band);
  }
  // From here the id is the update's: a rollback deletes whatever of the copy was written (inside a user
  // transaction a failed copy is not undone by itself), so it is never given back for another raster.
  copiedRaster_ = id;
  throw_if(DB_raster_def_copy(server_->conn, column.rastercolumn_id, rasterId, id, from.data(), to.data(),
                              int(from.size())));
  rasterId = id;
  // The update goes on with the copy's bands (a replace with none: it makes its own).
  std::free(existingBands);
  existingBands = nullptr;
  existingBandCount = 0;
  if (!with_bands) return;
  int count = 0;
  throw_if(rasterband_get_list(server_, column.rastercolumn_id, rasterId, &existingBands, &count));
  existingBandCount = count;
}

ENVELOPE RasterUpdate::levelZeroRange(const _TZ_RasterBandRecord& band, const HxShapeEnvelope& area) {
  TzeRasterBand view(&band);
  return *view.getBlockExtent(area, true);
}

void RasterUpdate::rewriteBandRow(_TZ_RasterBandRecord& band) {
  throw_if(DB_rasterband_def_update(server_->conn, &band));
}

void RasterUpdate::run() {
  readRasterAttr();
  // 0 replaces, 1 merges, 2 deletes; any other mode is refused before anything is looked up.
  if (attr.update_mode < 0 || attr.update_mode > 2) throwExtendedError(TZE_INVALID_PARAM_VALUE, "Invalid update mode.");
  if (geoRaster) {
    if (pyramidRequest()) {
      channelState = RasterChannelState::Idle;
      georPyramidOperationImp();
    } else if (attr.update_mode == 0) {
      georUpdateOperationImp();
    }
    return;
  }
  // Pyramid work answers only through the update request's own reply.
  if (pyramidRequest()) channelState = RasterChannelState::Idle;
  rasterId = rowRasterId();
  // A row update that gives the raster column no value does nothing to the raster: nothing to refuse.
  if (rasterId != 0 && !isRasterValueNull()) checkBeforeLock();
  // Updates of one raster follow one another. The row is read again once the lock is held: the update waited for
  // may have given it another raster (a copy of its own, in a version state).
  while (rasterId != 0) {
    lockRaster(rasterId);
    const int32_t now = rowRasterId();
    if (now == rasterId) break;
    throw_if(releaseRaster());
    rasterId = now;
  }
  // From here the update's work goes in one transaction, committed by the caller after the row (or rolled back):
  // readers see the raster as it was until then, and a session killed on the way leaves nothing of it.
  throw_if(db_raster_work_begin(server_->conn, &workXid_));
  DbRasterWorkInOneTransaction one(server_->conn);
  if (rasterId == 0) {
    updateNullOperationImp();
    return;
  }
  // In a version state the raster is written where it is only when the state's own version of the row alone
  // holds it; otherwise the base and the other states go on reading it, and the update writes a copy.
  _TZ_Registration reg;
  if (const int64_t state = editState(&reg); state != 0) {
    int shared = 0;
    throw_if(DB_stream_state_raster_shared(dbStream_, &reg, state, rasterId, &shared));
    copyFirst_ = shared != 0;
  }
  int count = 0;
  throw_if(rasterband_get_list(server_, column.rastercolumn_id, rasterId, &existingBands, &count));
  existingBandCount = count;
  if (isRasterValueNull()) return;
  // Hidden copies met under the raster's lock are no update's undo log any more (a session was killed after its
  // update was committed and before what it replaced went): they go before anything is hidden again.
  for (int32_t i = 0; i < existingBandCount; ++i) throw_if(db_rasterband_delete_hidden(server_->conn, &existingBands[i]));
  if (pyramidRequest())
    pyramidOperationImp();
  else if (attr.update_mode != 0)
    mosaicOperationImp();
  else
    updateOperationImp();
}

void RasterUpdate::checkBeforeLock() {
  // A replace's checks read the request alone.
  if (!pyramidRequest() && attr.update_mode == 0) {
    check();
    return;
  }
  // A window of no pixels has no cell size to compare: it is refused as the size it is, before anything is read.
  if (!pyramidRequest() && (attr.raster_width < 1 || attr.raster_height < 1)) {
    const std::string text = "Invalid window size: " + std::to_string(attr.raster_width) + " x " +
                             std::to_string(attr.raster_height) + " pixels; a window is 1 to 2147483647 pixels a side.";
    throwExtendedError(TZE_INVALID_PARAM_VALUE, text.c_str());
  }
  int count = 0;
  throw_if(rasterband_get_list(server_, column.rastercolumn_id, rasterId, &existingBands, &count));
  existingBandCount = count;
  if (count > 0) {
    if (!pyramidRequest()) checkMosaicPrerequisites();
    checkNewBandSize();
  }
  // The kind reads the bands again under the lock.
  std::free(existingBands);
  existingBands = nullptr;
  existingBandCount = 0;
}

// ---- Replace ----

void RasterUpdate::updateOperationImp() {
  // check() ran before the lock (checkBeforeLock).
  rollbackStep = &RasterUpdate::updateOperationRollback;
  commitStep = &RasterUpdate::updateOperationCommit;
  // A copy for the state needs none of the old bands: the replace makes its own.
  copyIfShared(false);
  for (int32_t i = 0; i < existingBandCount; ++i) {
    throw_if(raster_drop_band(server_, column.rastercolumn_id, existingBands[i].rasterband_id, rasterId));
    ++detachedBands_;
  }
  createBands(rasterId);
  setRasterValue(rasterValueIndex);
  writeRasterBandList();
  receiveTiles();
  buildPyramid();
}

void RasterUpdate::updateOperationCommit() {
  FirstError e;
  for (int32_t i = 0; i < existingBandCount; ++i) e.keep(DB_rasterband_def_delete(server_->conn, &existingBands[i]));
  throw_if(e.code);
}

void RasterUpdate::updateOperationRollback() {
  FirstError e;
  for (int32_t i = 0; i < bandCount; ++i)
    if (bandList[i].rasterband_id != 0) e.keep(DB_rasterband_def_delete(server_->conn, &bandList[i]));
  for (int32_t i = 0; i < detachedBands_; ++i)
    e.keep(raster_add_band(server_, column.rastercolumn_id, existingBands[i].rasterband_id, rasterId, &column));
  throw_if(e.code);
}

// ---- A row without a raster ----

void RasterUpdate::updateNullOperationImp() {
  check();
  rollbackStep = &RasterUpdate::updateNullOperationRollback;
  commitStep = nullptr;
  rasterId = 0;
  createRaster();
  setRasterValue(rasterValueIndex);
  writeRasterBandList();
  receiveTiles();
  buildPyramid();
}

void RasterUpdate::updateNullOperationRollback() { RasterInsert::rollback(); }

// ---- New band definitions of a pyramid-only or mosaic update ----

void RasterUpdate::newBandSize(HxShapeEnvelope* area, int32_t* width, int32_t* height) {
  if (existingBandCount < 1) throw int(TZE_INVALID_PARAM_VALUE);
  const _TZ_RasterBandRecord& first = existingBands[0];
  TzeRasterBand view(&first);
  // Pyramid work keeps the raster's extent: its request names no area to add.
  *area = pyramidOnly ? extent_of(first) : view.unions(attrExtent());
  // A one-pixel axis has no cell size, nor has an extent without width: the size along it stays. Counted in 64
  // bits, so that a window past what a raster can be is refused as such, never taken at the old size.
  auto cells = [](double old_span, int32_t old_n, double new_span) -> int64_t {
    if (old_n <= 1) return old_n;
    const double cell = old_span / (old_n - 1);
    if (!(cell > 0) || !std::isfinite(cell)) return old_n;
    const double n = new_span / cell + 0.5;
    if (!(n < 4e18)) return INT64_MAX;
    return int64_t(n) + 1;
  };
  const int64_t w = cells(first.emaxx - first.eminx, first.band_width, area->maxx - area->minx);
  const int64_t h = cells(first.emaxy - first.eminy, first.band_height, area->maxy - area->miny);
  checkRasterSize(w, h, (first.band_flags & RASTER_FLAG_COLORMAP) != 0, pyramidOnly ? nullptr : "window");
  *width = int32_t(w);
  *height = int32_t(h);
}

void RasterUpdate::alterBands() {
  HxShapeEnvelope area;
  int32_t width = 0, height = 0;
  newBandSize(&area, &width, &height);
  bandCount = existingBandCount;
  std::free(bandList);
  bandList = static_cast<_TZ_RasterBandRecord*>(std::calloc(size_t(bandCount), sizeof *bandList));
  if (bandList == nullptr) throw int(TZE_OUT_OF_SVMEM);
  const _TZ_RasterBandRecord& first = existingBands[0];
  TzeRasterBand view(&first);
  const bool moved = !pyramidOnly && (first.band_flags & RASTER_FLAG_VIRTUAL_ORIGIN) && view.isOriginMoved(attrExtent());
  const bool skip = (attr.flags & RASTER_ATTR_SKIP_LEVEL1) != 0;
  const bool mosaic = !pyramidOnly;
  for (int32_t i = 0; i < bandCount; ++i) {
    _TZ_RasterBandRecord& b = bandList[i];
    b = existingBands[i];
    b.band_width = width;
    b.band_height = height;
    b.eminx = area.minx;
    b.eminy = area.miny;
    b.emaxx = area.maxx;
    b.emaxy = area.maxy;
    int32_t flags = b.band_flags & 0xffff;
    if (moved) flags &= ~RASTER_FLAG_VIRTUAL_ORIGIN;
    flags &= ~RASTER_FLAG_STATISTICS;
    flags = (flags & ~RASTER_FLAG_INTERPOLATION_MASK) | (attr.interpolation & RASTER_FLAG_INTERPOLATION_MASK);
    flags = skip ? (flags | RASTER_FLAG_SKIP_LEVEL1) : (flags & ~RASTER_FLAG_SKIP_LEVEL1);
    long level = attr.max_level == -1 ? getMaxLevel(width, height, skip) : attr.max_level;
    // As a load says: no level when the pyramid is not built (a fixed origin, one pixel); savePyramid then hides
    // the old levels, which commit deletes.
    if (pyramidSkipped(b)) level = 0;
    flags = attr.max_level == -1 ? (flags | RASTER_FLAG_AUTO_LEVEL) : (flags & ~RASTER_FLAG_AUTO_LEVEL);
    flags |= int32_t(uint32_t(level) << 16);
    b.band_flags = flags;
    rewriteBandRow(b);
    ++alteredBands_;
    if (i > 0 && raster_types_interleave(b.band_types) == 1) continue;
    savePyramid(existingBands[i], b);
    if (mosaic) savePartialPyramid(existingBands[i], b, attrExtent());
  }
}

// Levels the pyramid build of the update wrote into the new band: deleted by a rollback before the hidden levels
// come back. Nothing when no build started; from the level above the kept ones, else from level 1.
void RasterUpdate::undoPyramid(int32_t i) {
  FirstError e;
  _TZ_RasterBandRecord& now = bandList[i];
  _TZ_RasterBandRecord& old = existingBands[i];
  TzeRasterBand nv(&now), ov(&old);
  if (pyramidStarted_ && buildFromLevel >= 0) {
    const int32_t from = buildFromLevel > 0 ? buildFromLevel + 1 : 1, to = nv.getMaxLevel();
    if (from <= to) e.keep(DB_rasterband_delete_pyramid(server_->conn, &now, nv.getBlockExtentByLevel(from), from, to, 1));
  }
  if (savedFromLevel != 0 && savedToLevel != 0) {
    e.keep(DB_rasterband_delete_pyramid(server_->conn, &now, nv.getBlockExtentByLevel(savedFromLevel), savedFromLevel,
                                        savedToLevel, 1));
    e.keep(DB_rasterband_restore_pyramid(server_->conn, &old, ov.getBlockExtentByLevel(savedFromLevel), savedFromLevel,
                                         savedToLevel));
  }
  if (partialFromLevel != 0 && partialToLevel != 0) {
    const HxShapeEnvelope area = attrExtent();
    e.keep(DB_rasterband_delete_pyramid(server_->conn, &now, nv.getBlockExtentByLevel(area, partialFromLevel),
                                        partialFromLevel, partialToLevel, 1));
    e.keep(DB_rasterband_restore_pyramid(server_->conn, &old, ov.getBlockExtentByLevel(area, partialFromLevel),
                                         partialFromLevel, partialToLevel));
  }
  throw_if(e.code);
}

// ---- Pyramid only ----

void RasterUpdate::pyramidOperationImp() {
  pyramidOnly = true;
  checkNewBandSize();
  rollbackStep = &RasterUpdate::pyramidOperationRollback;
  commitStep = &RasterUpdate::pyramidOperationCommit;
  copyIfShared(true);
  alterBands();
  setRasterValue(rasterValueIndex);
  pyramidStarted_ = true;
  buildPyramid();
}

void RasterUpdate::pyramidOperationCommit() {
  if (savedFromLevel == 0 || savedToLevel == 0) return;
  FirstError e;
  for (int32_t i = 0; i < alteredBands_; ++i) {
    TzeRasterBand ov(&existingBands[i]);
    e.keep(DB_rasterband_delete_pyramid(server_->conn, &existingBands[i], ov.getBlockExtentByLevel(savedFromLevel),
                                        savedFromLevel, savedToLevel, 0));
  }
  throw_if(e.code);
}

void RasterUpdate::pyramidOperationRollback() {
  FirstError e;
  // Bands past a failure in alterBands were not altered: nothing of theirs to undo.
  for (int32_t i = 0; i < alteredBands_; ++i) {
    try {
      undoPyramid(i);
    } catch (int code) {
      e.keep(code);
    }
    e.keep(DB_rasterband_def_update(server_->conn, &existingBands[i]));
  }
  throw_if(e.code);
}

// ---- Mosaic ----

void RasterUpdate::checkMosaicPrerequisites() {
  const _TZ_RasterBandRecord& old = existingBands[0];
  if (column.coordref == nullptr) throwExtendedError(TZE_MOSAIC_REFUSED, "No spatial reference found.");
  if (attr.band_count != existingBandCount) throwExtendedError(TZE_MOSAIC_REFUSED, "Different band count.");
  if (old.band_flags & RASTER_FLAG_COLORMAP) throwExtendedError(TZE_MOSAIC_REFUSED, "Colormap in existing raster.");
  if (attr.colormap != nullptr && attr.colormap_length > 0)
    throwExtendedError(TZE_MOSAIC_REFUSED, "Colormap in input raster.");
  if (attr.pixel_type != raster_types_pixel_type(old.band_types))
    throwExtendedError(TZE_MOSAIC_REFUSED, "Pixel type mismatch.");
  if (((attr.flags & RASTER_ATTR_INTERLEAVE_MASK) >> 5) != raster_types_interleave(old.band_types))
    throwExtendedError(TZE_MOSAIC_REFUSED, "Interleave type mismatch.");
  // A raster of one pixel along an axis has no cell size there: both must then be one pixel wide.
  // A one-pixel axis has no cell size (both must then be one pixel); a cell that is not above 0 equals none.
  auto same_cells = [](double old_span, int32_t old_n, double new_span, int32_t new_n, double magnitude) {
    if (old_n <= 1 || new_n <= 1) return old_n == new_n;
    const double a = old_span / (old_n - 1), b = new_span / (new_n - 1);
    if (!(a > 0) || !(b > 0) || !std::isfinite(a) || !std::isfinite(b)) return false;
    return TZS_cell_size_equal(a, b, magnitude) != 0;
  };
  if (!same_cells(old.emaxx - old.eminx, old.band_width, attr.extent[2] - attr.extent[0], attr.raster_width, old.emaxx) ||
      !same_cells(old.emaxy - old.eminy, old.band_height, attr.extent[3] - attr.extent[1], attr.raster_height, old.emaxy))
    throwExtendedError(TZE_MOSAIC_REFUSED, "Different pixel/cell size.");
  if (((attr.flags & RASTER_ATTR_SKIP_LEVEL1) != 0) != ((old.band_flags & RASTER_FLAG_SKIP_LEVEL1) != 0))
    throwExtendedError(TZE_MOSAIC_REFUSED, "Different skip level1 option.");
}

void RasterUpdate::mosaicOperationImp() {
  // The client cannot tell a mosaic from the creation of a raster for a row without one: until the band list
  // goes, a failure is answered on the raster exchange as for every update that sends one.
  checkMosaicPrerequisites();
  checkNewBandSize();
  rollbackStep = &RasterUpdate::mosaicOperationRollback;
  commitStep = &RasterUpdate::mosaicOperationCommit;
  copyIfShared(true);
  alterBands();
  setRasterValue(rasterValueIndex);
  writeRasterBandList();
  (this->*mergeReader)(bandList[0]);
  pyramidStarted_ = true;
  buildPartialPyramid();
  buildPyramid();
}

void RasterUpdate::mosaicOperationCommit() {
  FirstError e;
  const HxShapeEnvelope incoming = attrExtent();
  for (int32_t i = 0; i < existingBandCount; ++i) {
    _TZ_RasterBandRecord& old = existingBands[i];
    TzeRasterBand ov(&old);
    ENVELOPE common;
    if (!plainInsert && overlap(levelZeroRange(old, extent_of(old)), levelZeroRange(old, incoming), &common))
      e.keep(DB_rasterband_delete_tiles(server_->conn, &old, &common, 0));
    if (savedFromLevel != 0 && savedToLevel != 0)
      e.keep(DB_rasterband_delete_pyramid(server_->conn, &old, ov.getBlockExtentByLevel(savedFromLevel), savedFromLevel,
                                          savedToLevel, 0));
    if (partialFromLevel != 0 && partialToLevel != 0)
      e.keep(DB_rasterband_delete_pyramid(server_->conn, &old, ov.getBlockExtentByLevel(incoming, partialFromLevel),
                                          partialFromLevel, partialToLevel, 0));
  }
  throw_if(e.code);
}

void RasterUpdate::mosaicOperationRollback() {
  FirstError e;
  const HxShapeEnvelope incoming = attrExtent();
  for (int32_t i = 0; i < alteredBands_; ++i) {
    _TZ_RasterBandRecord& old = existingBands[i];
    _TZ_RasterBandRecord& now = bandList[i];
    if (plainInsert) {
      const ENVELOPE r = levelZeroRange(now, incoming);
      e.keep(DB_rasterband_delete_tiles(server_->conn, &now, &r, 1));
    } else {
      const ENVELOPE o = levelZeroRange(old, extent_of(old)), n = levelZeroRange(old, incoming);
      ENVELOPE common;
      if (overlap(o, n, &common)) e.keep(DB_rasterband_restore_tiles(server_->conn, &old, &common));
      // The new tiles outside the old tile range: up to four strips of the incoming range.
      ENVELOPE strips[4];
      int count = 0;
      if (n.minx < o.minx && o.minx <= n.maxx) strips[count++] = ENVELOPE{n.minx, n.miny, o.minx - 1, n.maxy};
      if (n.maxx > o.maxx && o.maxx >= n.minx) strips[count++] = ENVELOPE{o.maxx + 1, n.miny, n.maxx, n.maxy};
      if (n.miny < o.miny && o.miny <= n.maxy) strips[count++] = ENVELOPE{n.minx, n.miny, n.maxx, o.miny - 1};
      if (n.maxy > o.maxy && o.maxy >= n.miny) strips[count++] = ENVELOPE{n.minx, o.maxy + 1, n.maxx, n.maxy};
      for (int k = 0; k < count; ++k) e.keep(DB_rasterband_delete_tiles(server_->conn, &now, &strips[k], 1));
      // New tiles where the old range had none have no hidden copy: they go one by one.
      for (const _DB_TilePosition& p : freshTiles_) {
        if (p.rasterband_id != now.rasterband_id) continue;
        const ENVELOPE one{p.col, p.row, p.col, p.row};
        e.keep(DB_rasterband_delete_tiles(server_->conn, &now, &one, 1));
      }
    }
    try {
      undoPyramid(i);
    } catch (int code) {
      e.keep(code);
    }
    e.keep(DB_rasterband_def_update(server_->conn, &old));
  }
  throw_if(e.code);
}

// ---- GeoRaster storage ----

void RasterUpdate::georPyramidOperationImp() {
  pyramidOnly = true;
  if (attr.flags & RASTER_ATTR_SKIP_LEVEL1)
    throwExtendedError(TZE_INVALID_PARAM_VALUE, "Skipping level 1 pyramid not supported for SDO_GEORASTER.");
  throw_if(DB_geor_update_pyramid());
}

void RasterUpdate::georUpdateOperationImp() {
  createRaster();
  setRasterValue(rasterValueIndex);
  writeRasterBandList();
  receiveTiles();
  flushTileBuffer(true);
}

// ---- The mosaic's tile merge ----

long RasterUpdate::fetchTile(int32_t band_id, const TzeEnvelope& r, unsigned char* into, int32_t* length) {
  const int64_t range[4] = {r.minx, r.miny, r.maxx, r.maxy};
  SvDbGateHold hold(gate_);
  int rc = DB_stream_query_pixel_data(dbStream_, 0, band_id, 0, range, 0, 0, slotSize);
  if (rc != 0) return rc;
  const unsigned char* bytes = nullptr;
  int n = 0;
  rc = DB_stream_next_pixel_data(dbStream_, nullptr, nullptr, &bytes, &n);
  if (rc != 0 || into == nullptr) return rc;
  // The bytes belong to the stream's fetch: copied before the gate goes (the writer's next insert may reuse it).
  if (n <= 0 || n > slotSize) return TZE_INVALID_RASTER_DATA;
  std::memcpy(into, bytes, size_t(n));
  *length = n;
  return 0;
}

void RasterUpdate::putTileToDecode(const _TZ_RasterTileRecord* tile) {
  // The decoders size a tile from the band, never from what a client says of it.
  _TZ_RasterTileRecord rec = *tile;
  rec.band_types = bandList[0].band_types;
  rec.pixels = tilePixels;
  rec.data_bytes = tileDataBytes;
  decodeInQueue.lock();
  decodeInQueue.waitToAddData();
  decodeInQueue.putTile(&rec);
  decodeInQueue.conditions[3].broadcast();
  decodeInQueue.unlock();
}

void RasterUpdate::getDecodedTile(_TZ_RasterTileRecord* tile) {
  decodeOutQueue.lock();
  decodeOutQueue.waitToRemoveData();
  const _TZ_RasterTileRecord* t = decodeOutQueue.getTile();
  const int32_t e = decodeError;
  decodeError = 0;
  tile->length = t->length > 0 && t->length <= slotSize ? t->length : 0;
  if (tile->length > 0) std::memcpy(const_cast<unsigned char*>(tile->data), t->data, size_t(tile->length));
  decodeOutQueue.conditions[1].broadcast();
  decodeOutQueue.unlock();
  if (e != 0) throw int(e);
}

int RasterUpdate::insertRawTile(const _TZ_RasterTileRecord* tile) {
  if (tile->length <= 0) return 0;
  writerBuffer->lock();
  writerBuffer->waitToAddData();
  int rc = writerBuffer->putTileRaw(tile, true);
  while (rc == RB_LOAD_FULL) {
    int32_t e = 0;
    if (!handOverWriterBuffer(&e)) {
      writerBuffer->unlock();
      return e;
    }
    rc = writerBuffer->putTileRaw(tile, true);
  }
  writerBuffer->conditions[1].broadcast();
  writerBuffer->unlock();
  return rc;
}

void RasterUpdate::checkClientTile(const _TZ_RasterTileRecord& t, const TzeEnvelope& window) {
  // A client's tile goes only into a band of this raster, at level 0, inside the window it declared: the commit
  // and the rollback work within that window, so a tile beyond it would stay behind them. An empty tile may come.
  std::string refused = client_tile_refusal(t, ownsBand(t.rasterband_id), window, "the update window", 0, slotSize);
  if (!refused.empty()) throw refuseTile(std::move(refused));
}

void RasterUpdate::drainLoads(const TzeEnvelope& window) {
  if (!receiveFirstLoad()) return;
  RB_BUFFER* rb = rasterBuffer->load();
  for (;;) {
    if (RB_is_last(rb)) channelState = RasterChannelState::Idle;
    // Nothing is stored, yet a tile is refused as in any other window: one request, one answer.
    _TZ_RasterTileRecord t{};
    int rc;
    while ((rc = RB_get_tile(rb, &t, 0)) == 0) checkClientTile(t, window);
    if (rc != TZE_FINISHED) throw rc;
    if (RB_is_last(rb)) break;
    requestNextLoad();
    if (RB_is_empty(rb)) break;
  }
  channelState = RasterChannelState::Idle;
}

void RasterUpdate::readTilesThreaded(const _TZ_RasterBandRecord& band) {
  const bool deleting = attr.update_mode == 2;
  nodax::TzeRasterTile mergeTile(band, nullptr);
  mergeTile.setMergeMode(attr.update_mode);
  nodax::TzeRasterTile existingTile(band, nullptr);
  TzeRasterBand view(&band);
  slotSize = mergeTile.compressedBound();
  const TzeEnvelope oldRange(levelZeroRange(band, extent_of(existingBands[0])));
  const ENVELOPE window = levelZeroRange(band, attrExtent());
  const TzeEnvelope newRange(window);
  const TzeEnvelope inner(newRange.minx + 1, newRange.miny + 1, newRange.maxx - 1, newRange.maxy - 1);
  // Tiles stored as an insert keep to the window too.
  limitClientTiles(window);
  if (oldRange.disjoint(newRange)) {
    // Nothing stored can meet the incoming tiles: a merge stores them as an insert, a delete changes nothing
    // (its loads are read so the client stays in step).
    if (!deleting)
      RasterInsert::readTilesThreaded(band);
    else
      drainLoads(newRange);
    return;
  }
  bool innerEmpty = false;
  if (band.band_width > 1999 || band.band_height > 1999) {
    long rc = fetchTile(band.rasterband_id, newRange, nullptr, nullptr);
    if (rc == TZE_FINISHED) {
      if (!deleting)
        RasterInsert::readTilesThreaded(band);
      else
        drainLoads(newRange);
      return;
    }
    throw_if(int(rc));
    if (newRange.maxx - newRange.minx + 1 > 2 && newRange.maxy - newRange.miny + 1 > 2) {
      rc = fetchTile(band.rasterband_id, inner, nullptr, nullptr);
      if (rc == TZE_FINISHED) innerEmpty = true;
      else throw_if(int(rc));
    }
  }
  plainInsert = false;
  if (!receiveFirstLoad()) return;
  RB_BUFFER* rb = rasterBuffer->load();
  TzeMemBuffer areas;
  char* area = areas.alloc(int64_t(slotSize) * 3);
  if (area == nullptr) throw int(TZE_OUT_OF_SVMEM);
  auto* stored = reinterpret_cast<unsigned char*>(area);
  auto* storedDecoded = reinterpret_cast<unsigned char*>(area + slotSize);
  auto* incomingDecoded = reinterpret_cast<unsigned char*>(area + 2 * int64_t(slotSize));
  const int32_t dataBytes = mergeTile.dataSize();
  withPipeline([&] {
    for (;;) {
      // After the last load the client waits for the request's answer only: a failure from here goes there.
      if (RB_is_last(rb)) channelState = RasterChannelState::Idle;
      _TZ_RasterTileRecord t{};
      int rc;
      while ((rc = RB_get_tile(rb, &t, 0)) == 0) {
        checkClientTile(t, newRange);
        const bool inOld = oldRange.contains(t.col, t.row);
        if (!deleting && innerEmpty && inner.contains(t.col, t.row)) {
          if (inOld && t.length > 0) freshTiles_.push_back(_DB_TilePosition{t.rasterband_id, t.row, t.col, 0});
          throw_if(insertRawTile(&t));
          continue;
        }
        bool existing = false;
        int32_t storedLength = 0;
        if (inOld) {
          const long f = fetchTile(t.rasterband_id, TzeEnvelope(t.col, t.row, t.col, t.row), stored, &storedLength);
          if (f != TZE_FINISHED) throw_if(int(f));
          existing = f == 0;
        }
        _TZ_RasterTileRecord incoming = t;
        incoming.data = incomingDecoded;
        incoming.length = 0;
        _TZ_RasterTileRecord old = t;
        old.data = storedDecoded;
        old.length = 0;
        if (existing && t.length > 0) {
          putTileToDecode(&t);
          getDecodedTile(&incoming);
          // A NaN or infinite sample of a float band is an invalid pixel of the incoming tile, as it is to the
          // pyramid's kernels: the tile gets a mask that says so, and the stored pixel under it stays as under a
          // masked one.
          char* decoded = reinterpret_cast<char*>(incomingDecoded);
          incoming.length =
              mergeTile.finiteTile(TzeTileData{decoded, incoming.length > dataBytes ? decoded + dataBytes : nullptr,
                                               incoming.length},
                                   decoded + dataBytes)
                  .length;
          if (incoming.length > dataBytes) {
            _TZ_RasterTileRecord encoded = t;
            encoded.data = stored;
            encoded.length = storedLength;
            putTileToDecode(&encoded);
            getDecodedTile(&old);
          }
        }
        const bool masked = incoming.length > dataBytes;
        const _DB_TilePosition here{t.rasterband_id, t.row, t.col, 0};
        if (deleting) {
          if (!existing) continue;
          if (t.length == 0) {
            SvDbGateHold hold(gate_);
            throw_if(DB_stream_save_conflict_tile(dbStream_, &here));
            continue;
          }
          if (!masked) continue;
        }
        if (existing) {
          {
            SvDbGateHold hold(gate_);
            throw_if(DB_stream_save_conflict_tile(dbStream_, &here));
          }
          if (masked) {
            _RasterBitMapRec* incomingMask = nullptr;
            _RasterBitMapRec* storedMask = nullptr;
            mergeTile.setDecodedData(reinterpret_cast<const char*>(incomingDecoded), incoming.length, &incomingMask);
            existingTile.setDecodedData(reinterpret_cast<const char*>(storedDecoded), old.length, &storedMask);
            int32_t merged = 0;
            mergeTile.merge(existingTile.decodedData(), storedMask, merged);
            if (merged > 0)
              insertTile(TzeTileData{mergeTile.decodedData(), nullptr, merged}, view, t.row, t.col, 0, t.rasterband_id);
            continue;
          }
        } else if (inOld && t.length > 0) {
          freshTiles_.push_back(here);
        }
        throw_if(insertRawTile(&t));
      }
      if (rc != TZE_FINISHED) throw rc;
      if (RB_is_last(rb)) break;
      requestNextLoad();
      // A load without tiles ends the reception as the last one.
      if (RB_is_empty(rb)) {
        channelState = RasterChannelState::Idle;
        break;
      }
    }
  });
}
