// raster_update.h: the raster operation of a row update that gives the raster column a value. By what the client
// sends and what the row holds it replaces the raster's bands, creates a raster for a row without one, rebuilds
// only the pyramid, or mosaics new tiles into the raster (merging or deleting pixels).
//
// What an update replaces stays hidden (a band detached from its raster, a tile or pyramid level under its band's
// negated id) until commit deletes it or rollback brings it back; the kind that ran sets its commit and rollback
// steps before it does any database work, so both are safe after a failure at any point of run.
#pragma once

#include <string>
#include <vector>

#include "features/raster_streams.h"
#include "raster/raster_pipeline.h"

class RasterUpdate : public RasterInsert {
 public:
  // rowUpdate: a one-row update by row id (else an update by where clause).
  RasterUpdate(_SV_StreamRecord* stream, bool rowUpdate);
  ~RasterUpdate() override;
  void alterBands() override;
  void run() override;
  void rollback() override;
  void commit() override;

  // The mosaic's checks before any band row changes: -303 with the reason as the stream's extended error.
  void checkMosaicPrerequisites();
  // The new band size of a pyramid-only or mosaic update, checked before anything is written or copied: -66 with
  // its text (checkRasterSize) for a window that grows the raster past 2^31 - 1 pixels a side, or pyramid
  // settings the size does not allow.
  void checkNewBandSize() {
    HxShapeEnvelope area;
    int32_t width, height;
    newBandSize(&area, &width, &height);
  }
  // The mosaic's tile merge over the client's loads (band: the first new band record).
  void readTilesThreaded(const _TZ_RasterBandRecord& band);
  // The stored level-0 tile of the band at the first position of range (absolute tile positions): 0 with its
  // bytes copied into `into` (room for slotSize bytes) and *length, -4 when none, or the query's code.
  long fetchTile(int32_t band_id, const TzeEnvelope& range, unsigned char* into, int32_t* length);
  // A tile to the decoders, and the next decoded tile back into tile's data (room for slotSize bytes).
  void putTileToDecode(const _TZ_RasterTileRecord* tile);
  void getDecodedTile(_TZ_RasterTileRecord* tile);
  // An encoded tile straight to the writer (a tile without data is ignored). 0 or the writer's code.
  int insertRawTile(const _TZ_RasterTileRecord* tile);

  // The kinds: start, rollback and commit.
  void updateOperationImp();
  void updateOperationRollback();
  void updateOperationCommit();
  void updateNullOperationImp();
  void updateNullOperationRollback();
  void pyramidOperationImp();
  void pyramidOperationRollback();
  void pyramidOperationCommit();
  void mosaicOperationImp();
  void mosaicOperationRollback();
  void mosaicOperationCommit();
  void georPyramidOperationImp();
  void georUpdateOperationImp();

  bool rowUpdate;
  bool plainInsert = true;
  bool pyramidOnly = false;
  void (RasterUpdate::*rollbackStep)() = nullptr;
  void (RasterUpdate::*commitStep)() = nullptr;
  void (RasterUpdate::*mergeReader)(const _TZ_RasterBandRecord&);

 private:
  // Whether the pyramid condition holds: pyramid work only, no raster size.
  bool pyramidRequest() const {
    // Summed in 64 bits: the client's sizes may be any int32.
    return attr.pyramid_request != 0 && int64_t(attr.raster_width) + attr.raster_height == 0;
  }
  // Reads the client's loads to their end and stores nothing (a delete that cannot touch the raster); a tile
  // outside the window is refused as the merge refuses it (checkClientTile).
  void drainLoads(const TzeEnvelope& window);
  // -295 (thrown, its words kept by refuseTile) unless the client's tile is a level-0 tile of one of the update's
  // bands, of at most slotSize bytes, inside the window (absolute level-0 tile positions).
  void checkClientTile(const _TZ_RasterTileRecord& tile, const TzeEnvelope& window);
  // The band row rewritten from the record (no serialized objects).
  void rewriteBandRow(_TZ_RasterBandRecord& band);
  // The first band's extent and size after the update (for a mosaic, grown over the window), checked as a load's
  // are (checkRasterSize; thrown).
  void newBandSize(HxShapeEnvelope* area, int32_t* width, int32_t* height);
  // The absolute level-0 tile range of a map envelope in the band's grid.
  static ENVELOPE levelZeroRange(const _TZ_RasterBandRecord& band, const HxShapeEnvelope& area);
  // The pyramid levels of the i-th band back as they were (levels built deleted, hidden ones restored).
  void undoPyramid(int32_t i);
  // The stream's edit state (0: the table itself), with the stream's registration into *reg.
  int64_t editState(_TZ_Registration* reg) const;
  // The raster id of the row the update aims at, as its edit state sees it (-1005 when it selects no row).
  int32_t rowRasterId();
  // The checks of the request that need no lock, before the raster's lock is waited for, so that a request they
  // refuse never waits for another client's update: a replace's (check), a mosaic's prerequisites and the band
  // size a mosaic or pyramid work makes, on the raster's bands as committed (thrown, nothing written). The kinds
  // check the bands again under the lock: the update waited for may have grown the raster.
  void checkBeforeLock();
  // Waits for the raster's lock (another connection's update of it ends first); -49 with the reason when the
  // wait runs out.
  void lockRaster(int32_t id);
  // Commits what is open (outside a user transaction) and lets the raster's lock go when it holds one; 0 or the
  // code. keep_words: a failed commit's words become the stream's (false: an earlier failure's words stay).
  int releaseRaster(bool keep_words = true);
  // The connection's last error (the database's words) as the stream's, with `code`.
  void keepConnectionError(int code);
  // True when the transaction of the update's work ended rolled back (one still open is rolled back here), so that
  // nothing of it stays to undo; false when it was committed, when the update ran inside a user transaction, or
  // when the database cannot say (*code: a failed rollback's).
  bool workRolledBack(int* code);
  // When another row version holds the raster: rasterId becomes a copy of it (its row and, with_bands, its bands
  // with their objects and tiles, which existingBands then lists; without, no old band at all).
  void copyIfShared(bool with_bands);

  int32_t detachedBands_ = 0;  // replace: old bands detached so far
  int32_t alteredBands_ = 0;   // pyramid only and mosaic: band rows rewritten so far
  bool pyramidStarted_ = false;  // a pyramid build of the update began (its levels are the update's)
  // Level-0 tiles the merge stored inside the old tile range where no tile was: no hidden copy brings back what
  // was there, so a rollback deletes them by position.
  std::vector<_DB_TilePosition> freshTiles_;
  int32_t lockedRaster_ = 0;  // the raster whose lock the update holds
  int lockHeld_ = 0;          // 1: let go by releaseRaster; 2: by the end of the user's transaction
  bool copyFirst_ = false;    // another row version holds the raster: the update writes a copy
  int32_t copiedRaster_ = 0;  // the copy made (deleted whole by a rollback)
  std::u16string workXid_;    // the transaction of the update's work (empty inside a user transaction)
};
