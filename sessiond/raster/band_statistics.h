// band_statistics.h: RasterBandUtil, which feeds every stored tile of a band to the statistics accumulator
// (TzeStatistics, pixel_statistics.h).
// Failures are thrown as int codes inside; the band request that drives RasterBandUtil catches them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "raster/pixel_statistics.h"
#include "tze/tze_errlog.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_records.h"

struct srvr_info;
struct _DB_StreamRecord;

// What RasterBandUtil needs of the database: the stored tiles of a band (the pixel-data query of a
// stream), the band list of a raster and the band-object store. The session's form works on a private
// stream of its connection; tests hand in tiles from memory.
class RasterBandStore {
 public:
  virtual ~RasterBandStore() = default;
  // Starts reading the band's tiles of `level` within the relative tile range `extent`. 0 or a code.
  virtual int queryPixelData(const _TZ_RasterBandRecord& band, int32_t level, const ENVELOPE& extent,
                             int32_t origin_offset_x, int32_t origin_offset_y, int32_t compressed_bound,
                             int32_t storage) = 0;
  // The next tile: 0 with its row, column, encoded bytes and length (0: an empty tile); -4 after the last.
  virtual int nextPixelData(int32_t* row, int32_t* col, const char** data, int32_t* length) = 0;
  // The band records of a raster (allocated, freed by the caller with std::free) ordered by band id;
  // none for a column kept in the database's own raster type.
  virtual int bandList(int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterBandRecord** list, int32_t* count) = 0;
  // Stores a serialized band object of `kind` for the band.
  virtual int setSerializedObject(int32_t rastercolumn_id, int32_t raster_id, int32_t band_id, int32_t kind,
                                  const char* buffer, int32_t length) = 0;
  // Makes the objects stored since the last commit permanent, for a store that holds them apart. 0 or a code.
  virtual int commit() { return 0; }
  // Drops the objects stored since the last commit, for a store that holds them apart.
  virtual void rollback() {}
};

// The session's store: the band's tiles through the pixel query of a private stream on the session's connection,
// the band table's list, and band objects written without a commit of their own, committed together by
// commit() (DB_trans_def_commit: nothing inside a user transaction) and dropped by rollback().
std::unique_ptr<RasterBandStore> raster_band_session_store(srvr_info* server);

// A private database stream on the session's connection, kept apart from the client's streams and closed
// with its holder.
class LocalDBstream {
 public:
  explicit LocalDBstream(srvr_info* server) : server_(server) {}
  ~LocalDBstream();
  LocalDBstream(const LocalDBstream&) = delete;
  LocalDBstream& operator=(const LocalDBstream&) = delete;
  // A new stream on the connection, tagged like a client stream. Throws DB_stream_init's code.
  _DB_StreamRecord* create();

 private:
  srvr_info* server_;
  _DB_StreamRecord* stream_ = nullptr;
};

// Computes a band's statistics and histogram over all its stored tiles and stores them as band object 2.
class RasterBandUtil {
 public:
  // storage: 1 when the raster column keeps its rasters in the database's own raster type. The band's first
  // reference may point to its statistics options (TZ_RASTERBAND_STATS; none: automatic over level 0). Options of
  // kind 5 carry bins + 1 limits; a limit at either end that is NaN becomes the band's minimum or maximum.
  RasterBandUtil(srvr_info* server, const _TZ_RasterBandRecord* band, int32_t storage);
  // The same over another store (the tests' in-memory tiles); errlog may be null.
  RasterBandUtil(RasterBandStore* store, TZ_ERRLOG* errlog, const _TZ_RasterBandRecord* band, int32_t storage);
  ~RasterBandUtil();
  RasterBandUtil(const RasterBandUtil&) = delete;
  RasterBandUtil& operator=(const RasterBandUtil&) = delete;

  // Fills the statistics; *count becomes 0 (a second or third band of a pixel-interleaved raster, whose
  // statistics come with the first), 1, or 3 (the three samples of an interleaved 8-bit raster). *stats
  // (when given) points at the first of them, valid as long as this object. Throws -316 for an unknown
  // compression code, -12 without memory, -311 when the band has no valid pixel or the options ask for a
  // histogram that cannot be made (a kind outside 1..5, a bin count outside 1..4096, limits of kind 5 missing,
  // not finite or not ascending), or the store's code.
  void calculateStats(TzeStatistics** stats, int32_t& count);
  // Stores each of count statistics as band object kind 2. Throws -1 when an interleaved raster has not
  // three bands, or the store's code; objects stored before a failure stay.
  void saveStats(TzeStatistics* stats, int32_t count);
  // Writes "Error: <place> <text>" to the session's error log.
  void printError(const char* place, const char* text);

 private:
  // The caller's store, or a new session store kept in session_store.
  RasterBandStore* storeFor(std::unique_ptr<RasterBandStore>& session_store);

  srvr_info* server_ = nullptr;
  const _TZ_RasterBandRecord* band_;
  int32_t storage_;
  _TZ_RasterBandRecord* band_list_ = nullptr;
  int32_t band_list_count_ = 0;
  TzeStatistics stats_[3];
  RasterBandStore* store_ = nullptr;  // a caller's store, or null for the session's
  TZ_ERRLOG* errlog_ = nullptr;
};
