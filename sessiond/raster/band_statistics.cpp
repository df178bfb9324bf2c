// band_statistics.cpp: the private stream of the statistics queries, and the two passes over a band's
// tiles: values and small histograms first, then (16 bits and wider) the histogram of the range the first
// pass found.
#include "raster/band_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "catalog/transactions.h"
#include "core/db_stream.h"
#include "features/raster_streams.h"
#include "raster/raster_band.h"
#include "raster/raster_bands.h"
#include "raster/raster_tile.h"
#include "server/srvr_info.h"
#include "tze/tze_errors.h"

// ---- LocalDBstream ----------------------------------------------------------------------------------

LocalDBstream::~LocalDBstream() {
  if (stream_) {
    DB_stream_close(stream_, 1, 1);
    std::free(stream_);
  }
}

_DB_StreamRecord* LocalDBstream::create() {
  char tag[32];
  std::snprintf(tag, sizeof tag, "%d_%d", server_->tze_id, server_->next_stream_id);
  _DB_StreamCaller caller{server_->user_name, tag};
  int spec[DB_STREAM_SPEC_LEN];
  std::memcpy(spec, server_->stream_spec, sizeof spec);
  int rc = DB_stream_init(&stream_, server_->conn, &caller, spec);
  if (rc != 0) throw rc;
  return stream_;
}

namespace {

// The session's store: a private stream for the tiles, the band table's list and the auxiliary table's objects.
class SessionBandStore : public RasterBandStore {
 public:
  explicit SessionBandStore(srvr_info* server) : server_(server), local_(server) {}
  // storage is not passed on: every raster column here keeps its tiles in its block table.
  int queryPixelData(const _TZ_RasterBandRecord& band, int32_t level, const ENVELOPE& extent, int32_t origin_offset_x,
                     int32_t origin_offset_y, int32_t compressed_bound, int32_t) override {
    if (!stream_) stream_ = local_.create();
    DB_stream_set_rastercolumn_id(stream_, band.rastercolumn_id);
    const int64_t range[4] = {extent.minx, extent.miny, extent.maxx, extent.maxy};
    return DB_stream_query_pixel_data(stream_, band.raster_id, band.rasterband_id, level, range, origin_offset_x,
                                      origin_offset_y, compressed_bound);
  }
  int nextPixelData(int32_t* row, int32_t* col, const char** data, int32_t* length) override {
    const unsigned char* bytes = nullptr;
    int rc = DB_stream_next_pixel_data(stream_, row, col, &bytes, length);
    *data = reinterpret_cast<const char*>(bytes);
    return rc;
  }
  int bandList(int32_t rastercolumn_id, int32_t raster_id, _TZ_RasterBandRecord** list, int32_t* count) override {
    return DB_rasterband_get_info_list(server_->conn, rastercolumn_id, raster_id, list, count);
  }
  // The objects of one save commit together (inside a user transaction the user's commit decides).
  int setSerializedObject(int32_t rastercolumn_id, int32_t raster_id, int32_t band_id, int32_t kind,
                          const char* buffer, int32_t length) override {
    return DB_rasterband_set_serialized_object(server_->conn, rastercolumn_id, raster_id, band_id, kind, buffer,
                                               length, 0);
  }
  int commit() override { return DB_trans_def_commit(server_->conn); }
  void rollback() override { DB_trans_def_rollback(server_->conn); }

 private:
  srvr_info* server_;
  LocalDBstream local_;
  _DB_StreamRecord* stream_ = nullptr;
};

constexpr int32_t kEndOfData = -4;

// One pass over the band's tiles of `level`: each non-empty tile is decoded into `tile` and visited.
template <typename Visit>
void each_tile(RasterBandStore* store, const _TZ_RasterBandRecord& band, TzeRasterBand& view,
               nodax::TzeRasterTile& tile, int32_t level, int32_t storage, Visit visit) {
  const ENVELOPE extent = *view.getBlockExtentByLevel(level);
  int rc = store->queryPixelData(band, level, extent, int32_t(view.originOffsetX()), int32_t(view.originOffsetY()),
                                 tile.compressedBound(), storage);
  if (rc != 0) throw rc;
  for (;;) {
    int32_t row = 0, col = 0, length = 0;
    const char* data = nullptr;
    rc = store->nextPixelData(&row, &col, &data, &length);
    if (rc == kEndOfData) return;
    if (rc != 0) throw rc;
    if (length == 0) continue;
    tile.decode(data, length, nullptr);
    visit();
  }
}

// The limits of a kind 5 histogram: the options' bins + 1 values, each finite and above the one before, else
// -311; an end given as NaN is open: it takes the range found, widened to the limit next to it, so that the
// outer bins hold every value beyond the inner limits.
std::vector<double> histogram_limits(const double* given, int32_t bins, const TzeStatistics& found) {
  std::vector<double> limits(given, given + bins + 1);
  const bool open_low = std::isnan(limits.front()), open_high = std::isnan(limits.back());
  const size_t first = open_low ? 1 : 0, last = open_high ? limits.size() - 2 : limits.size() - 1;
  for (size_t i = first; i <= last && i < limits.size(); ++i)
    if (!std::isfinite(limits[i]) || (i > first && !(limits[i] > limits[i - 1])))
      throw int(TZE_INVALID_RASTERBAND_STATS);
  if (open_low) limits.front() = first <= last ? std::min(found.minimum, limits[1]) : found.minimum;
  if (open_high) limits.back() = first <= last ? std::max(found.maximum, limits[last]) : found.maximum;
  return limits;
}

}  // namespace

std::unique_ptr<RasterBandStore> raster_band_session_store(srvr_info* server) {
  return std::make_unique<SessionBandStore>(server);
}

// ---- RasterBandUtil ---------------------------------------------------------------------------------

RasterBandUtil::RasterBandUtil(srvr_info* server, const _TZ_RasterBandRecord* band, int32_t storage)
    : server_(server), band_(band), storage_(storage), errlog_(&server->errlog) {}

RasterBandUtil::RasterBandUtil(RasterBandStore* store, TZ_ERRLOG* errlog, const _TZ_RasterBandRecord* band,
                               int32_t storage)
    : band_(band), storage_(storage), store_(store), errlog_(errlog) {}

RasterBandUtil::~RasterBandUtil() { std::free(band_list_); }

RasterBandStore* RasterBandUtil::storeFor(std::unique_ptr<RasterBandStore>& session_store) {
  if (store_) return store_;
  if (!server_) throw int(TZE_INVALID_POINTER);
  session_store = raster_band_session_store(server_);
  return session_store.get();
}

void RasterBandUtil::printError(const char* place, const char* text) {
  TZS_print_tzeerr(errlog_, 0, "\nError: %s\n       %s\n", place, text);
}

void RasterBandUtil::calculateStats(TzeStatistics** stats, int32_t& count) {
  count = 0;
  const int32_t types = band_->band_types;
  if (raster_types_interleave(types) == 1 && band_->sequence_nbr != 1) return;
  TzeRasterBand view(band_);
  nodax::TzeRasterTile tile(view, errlog_);
  if (!view.checkCompressionType()) throw int(TZE_INVALID_COMPRESSION_TYPE);

  // Without options the statistics are automatic over level 0.
  TZ_RASTERBAND_STATS options{};
  options.histogram_kind = 1;
  if (band_->references[0]) options = *static_cast<const TZ_RASTERBAND_STATS*>(band_->references[0]);
  int32_t level = 0;
  if (options.histogram_kind == 1 && options.bins < 0)
    level = int32_t(std::min<int64_t>(-int64_t(options.bins), view.getMaxLevel()));

  // The session's store (and its private stream) lasts for this call only, also when it throws.
  std::unique_ptr<RasterBandStore> session_store;
  RasterBandStore* store = storeFor(session_store);
  for (TzeStatistics& s : stats_) s.clear();

  const int32_t bits = raster_types_pixel_type(types) >> 3;
  if (tile.bitsPerPixel() == 24) {
    for (TzeStatistics& s : stats_) {
      s.histogram_kind = 2;
      s.histogram_origin = raster_types_pixel_type(types) == RASTER_PIXEL_INT8 ? -128 : 0;
      if (!s.histogramAlloc(256)) throw int(TZE_OUT_OF_SVMEM);
    }
    each_tile(store, *band_, view, tile, level, storage_, [&] {
      tile.calculateStats(&stats_[0], &stats_[1], &stats_[2], stats_[0].histogram, stats_[1].histogram,
                          stats_[2].histogram);
    });
  } else {
    double* histogram = nullptr;
    if (bits <= 8) {
      stats_[0].histogram_kind = 2;
      stats_[0].histogram_origin = raster_types_pixel_type(types) == RASTER_PIXEL_INT8 ? -128 : 0;
      histogram = stats_[0].histogramAlloc(1 << bits);
      if (!histogram) throw int(TZE_OUT_OF_SVMEM);
    }
    each_tile(store, *band_, view, tile, level, storage_, [&] { tile.calculateStats(&stats_[0], histogram); });
  }
  if (stats_[0].count == 0) {
    printError("RasterBandUtil::calculateStats", "No stats available if count is 0.");
    throw int(TZE_INVALID_RASTERBAND_STATS);
  }

  if (tile.bitsPerPixel() != 24 && bits > 8) {
    const int32_t type = raster_types_pixel_type(types);
    int32_t kind = options.histogram_kind;
    int32_t bins = options.bins;
    const bool integer = type == RASTER_PIXEL_UINT16 || type == RASTER_PIXEL_INT16 || type == RASTER_PIXEL_UINT32 ||
                         type == RASTER_PIXEL_INT32;
    if (integer && kind == 1) {
      // The range may exceed an int32; it is then no candidate for unit bins.
      double span = stats_[0].maximum - stats_[0].minimum + 1.0;
      if (span > 0 && span <= 256) {
        kind = 2;
        bins = int32_t(span);
      }
    }
    if (kind == 1) {
      kind = 3;
      bins = 256;
    }
    // A client's own histogram must have a usable size and kind.
    if (kind < 2 || kind > 5 || bins < 1 || bins > TZS_RASTERBAND_STATS_MAX_BINS ||
        (kind == 5 && !options.breaks))
      throw int(TZE_INVALID_RASTERBAND_STATS);
    stats_[0].break_values.clear();
    if (kind == 5) stats_[0].break_values = histogram_limits(options.breaks, bins, stats_[0]);
    stats_[0].histogram_kind = kind;
    double* histogram = stats_[0].histogramAlloc(bins);
    if (!histogram) throw int(TZE_OUT_OF_SVMEM);
    const double* limits = kind == 5 ? stats_[0].break_values.data() : nullptr;
    each_tile(store, *band_, view, tile, level, storage_, [&] { tile.getHistogram(&stats_[0], histogram, limits); });
  }
  count = tile.bitsPerPixel() == 24 ? 3 : 1;
  if (stats) *stats = &stats_[0];
}

void RasterBandUtil::saveStats(TzeStatistics* stats, int32_t count) {
  std::unique_ptr<RasterBandStore> session_store;
  RasterBandStore* store = storeFor(session_store);
  if (count == 3) {
    std::free(band_list_);
    band_list_ = nullptr;
    int rc = store->bandList(band_->rastercolumn_id, band_->raster_id, &band_list_, &band_list_count_);
    if (rc != 0) throw rc;
    if (band_list_ && band_list_count_ != 3) throw int(TZE_FAILURE);
  }
  for (int32_t i = 0; i < count; ++i) {
    char* buffer = nullptr;
    int32_t length = 0;
    stats[i].getSerializedObject(&buffer, &length);
    int32_t band_id = count == 1 ? band_->rasterband_id : band_list_ ? band_list_[i].rasterband_id : i + 1;
    int rc = store->setSerializedObject(band_->rastercolumn_id, band_->raster_id, band_id,
                                         RASTER_OBJECT_STATISTICS, buffer, length);
    if (rc != 0) {
      store->rollback();  // the bands of one raster get their statistics together or not at all
      throw rc;
    }
  }
  if (int rc = store->commit()) {
    store->rollback();
    throw rc;
  }
}
