#include "server/raster_query.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "features/raster_streams.h"
#include "raster/raster_bands.h"
#include "raster/raster_pipeline.h"
#include "raster/raster_tile.h"
#include "server/db_gate.h"
#include "server/session_instance.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"

// One stream's tile query (a raster operation kept by the stream's raster buffer record): loads of encoded tiles
// filled by a loader thread (threaded) or by the request thread right after each send (regular).
class RasterQuery : public RasterOperation {
 public:
  using NextBufferOp = int (RasterQuery::*)();

  RasterQuery(_SV_StreamRecord* s, SV_RasterBufferRecord* record, bool threaded_)
      : RasterOperation(s, threaded_), queryBuffer(record->buffer), tile(&record->tile), dbStream(s->db_stream) {
    nextBufferFunc = threaded_ ? &RasterQuery::nextBufferThreaded : &RasterQuery::nextBufferRegular;
  }
  ~RasterQuery() override {
    if (loaderRunning) cancelThread();
  }

  // Stores the constraint (taken over) and prepares the tile query; the load starts empty with no tile pending,
  // and the loader starts (threaded). A refused query leaves nothing to send but its code.
  int runQuery(SV_RasterQueryArgs* args) {
    if (loaderRunning) cancelThread();
    streamed = args->streamed != 0;
    // A streamed query hands its first tiles on while the database still sends the next ones, each tile taken
    // from the database's row into the load without a copy in between (nothing else uses the connection while it
    // streams).
    DB_stream_set_raster_fetch_rows(dbStream, streamed ? 1 : 0);
    stream->raster_band_id = args->raster_id;
    // The fetch buffer is sized from the raster's own bands (the client's tile size only when none is found). A
    // window read (the streamed form) takes the size its client gives, as a client that reads windows knows its
    // band: the request costs no band query, and a size stated too small only has that client's tiles refused.
    const int32_t tile_bytes = streamed ? args->tile_bytes : bandTileBytes(args->raster_id, args->tile_bytes);
    const _DB_RasterConstraint c{args->constraint.level,   args->constraint.band_count, args->constraint.bands,
                                 args->constraint.has_range, args->constraint.min_col,  args->constraint.min_row,
                                 args->constraint.max_col,   args->constraint.max_row,  args->constraint.interleave};
    int rc = DB_stream_set_raster_constraint(dbStream, &c, args->col_offset, args->row_offset,
                                             nodax::TzeRasterTile::safeZipBufSize(tile_bytes));
    TZS_rasconstraint_free(&args->constraint);
    if (rc == 0) rc = DB_stream_init_raster_query(dbStream);
    queryBuffer->lock();
    queryBuffer->reset();
    queryBuffer->flushed = false;
    queryBuffer->lastSent = false;
    queryBuffer->sent = 0;
    queryBuffer->unlock();
    tile->data = nullptr;
    // The streamed form fills and sends its loads on the request thread itself: no hand-over between threads.
    if (rc == 0 && threaded && !streamed) {
      rc = loader.create(&RasterQuery::ThreadMainLoadBuffer, this);
      if (rc == 0) loaderRunning = true;
    }
    if (rc != 0) refuse(rc);
    return rc;
  }

  // Regular: sends the load in hand (filling it first when it is empty and not the last), then fills the next one
  // at once unless that was the last. The last load's tiles go once: later requests get it empty, with its error.
  int nextBufferRegular() {
    if (queryBuffer->numTiles() == 0 && queryBuffer->last == 0) loadBuffer();
    const TzeRasterBuffer::SendOp send = queryBuffer->sendFunc;
    int rc = (queryBuffer->*send)();
    if (queryBuffer->last == 0) {
      if (rc == 0) loadBuffer();
    } else {
      const int32_t error = queryBuffer->error;
      queryBuffer->reset();
      queryBuffer->last = 1;
      queryBuffer->error = error;
    }
    return rc;
  }

  // Threaded: waits for a flushed load (without the database gate, which the loader needs), sends it and lets
  // the loader flush the next one.
  int nextBufferThreaded() {
    SvDbGateRelease release(gate());
    queryBuffer->lock();
    queryBuffer->waitToSendFlushed();
    const TzeRasterBuffer::SendOp send = queryBuffer->sendThreadedFunc;
    int rc = (queryBuffer->*send)();
    queryBuffer->sent = 0;
    queryBuffer->conditions[4].signal();
    queryBuffer->unlock();
    return rc;
  }

  // The streamed form: load after load filled and sent on this thread until the last went. A load goes with a few
  // tiles (the client decodes them while the database sends the next ones) or when it is full.
  int streamLoads() {
    for (;;) {
      loadBuffer(true);
      const int rc = queryBuffer->send();
      if (rc != 0) return rc;
      if (queryBuffer->last > 0) break;
    }
    // Nothing more comes of this query: a request 147 gets an empty last load with its error.
    const int32_t error = queryBuffer->error;
    queryBuffer->reset();
    queryBuffer->last = 1;
    queryBuffer->error = error;
    queryBuffer->lastSent = true;
    return 0;
  }

  static void* ThreadMainLoadBuffer(void* q) {
    static_cast<RasterQuery*>(q)->loadBufferThreaded();
    return nullptr;
  }

  void cancelThread() {
    if (!loaderRunning) return;
    queryBuffer->lock();
    queryBuffer->last = 1;
    queryBuffer->full = 0;
    queryBuffer->sent = 0;
    queryBuffer->conditions[4].broadcast();
    queryBuffer->unlock();
    {
      SvDbGateRelease release(gate());
      loader.join();
    }
    loaderRunning = false;
    // Nothing more comes of this query: a request 147 gets an empty last load until the next request 149.
    queryBuffer->lock();
    queryBuffer->flushed = false;
    queryBuffer->lastSent = true;
    queryBuffer->unlock();
  }

  NextBufferOp nextBufferFunc;
  TzeRasterBuffer* queryBuffer;
  _TZ_RasterTileRecord* tile;
  _DB_StreamRecord* dbStream;
  TzeThread loader;
  bool loaderRunning = false;
  bool streamed = false;  // the query's loads all follow request 149 (no loader thread)
  static constexpr int kStreamedTilesPerLoad = 4;

 private:
  // The largest decoded tile (data and mask) of the raster's bands, or `fallback` when its bands cannot be read.
  // The raster of the stream's current row has its bands read once for the row (the client's band list came from
  // them): a window read of that row costs no second band query.
  int32_t bandTileBytes(int32_t raster_id, int32_t fallback) {
    int column_id = 0;
    _TZ_RasterBandRecord* list = nullptr;
    int count = 0;
    int rc;
    if (raster_id > 0 && DB_stream_row_raster_id(dbStream) == raster_id) {
      int32_t n = 0;
      rc = DB_stream_get_row_bands(dbStream, &list, &n);
      count = n;
    } else {
      rc = DB_stream_get_rastercolumn_id(dbStream, &column_id);
      if (rc == 0 && column_id <= 0) rc = TZE_RASTER_COLUMN_NOEXIST;
      if (rc == 0) rc = DB_rasterband_get_info_list(stream->owner->conn, column_id, raster_id, &list, &count);
    }
    if (rc != 0 || count <= 0) {
      std::free(list);
      return fallback;
    }
    int64_t most = 0;
    for (int i = 0; i < count; ++i)
      most = std::max(most, raster_tile_data_and_mask_bytes(list[i].band_types, list[i].block_width,
                                                            list[i].block_height));
    std::free(list);
    return most > 0 && most <= CH_MAX_VALUE_BYTES ? int32_t(most) : fallback;
  }

  // A query that cannot load: its code goes with the first load, empty and last.
  void refuse(int rc) {
    queryBuffer->lock();
    queryBuffer->last = 1;
    queryBuffer->error = rc;
    queryBuffer->lastSent = true;
    queryBuffer->unlock();
  }

  // The next tile of the query (the gate held for the fetch). 0, -4, or the code that ends the loading.
  int fetch() {
    SvDbGateHold hold(gate());
    int rc = DB_stream_fetch_tile(dbStream, stream->raster_band_id, tile);
    if (rc != 0) {
      tile->data = nullptr;
      // The stream's error record is shared with the request thread: written under the gate.
      if (rc == TZE_DBMS_ERROR) DB_stream_get_xerr(dbStream, &stream->xerr);
      // The loader that reads the last tile after its request answered ends the query's transaction itself: no
      // request is under way then to end it (one that is will end it as it answers, and must not be cut in two).
      if (threaded && stream->owner != nullptr && stream->owner->between_requests)
        sv_end_request_transaction(stream->owner);
    }
    return rc;
  }

  // Fills the load from the tile query (regular mode, and the streamed form with `early`: the load goes with a few
  // tiles, so the client decodes them while the database sends the next ones).
  void loadBuffer(bool early = false) {
    queryBuffer->reset();
    for (;;) {
      if (tile->data == nullptr) {
        int rc = fetch();
        if (rc != 0) {
          queryBuffer->last = 1;
          queryBuffer->error = rc == TZE_FINISHED ? 0 : rc;
          return;
        }
      }
      int rc = queryBuffer->putTileRaw(tile, true);
      if (rc == RB_LOAD_FULL) return;  // the tile waits for the next load
      tile->data = nullptr;
      if (rc != 0) {
        // A tile larger than a whole load can never be sent: the query ends with what came before it.
        queryBuffer->last = 1;
        queryBuffer->error = rc;
        return;
      }
      if (early && queryBuffer->numTiles() >= kStreamedTilesPerLoad) return;
    }
  }

  void loadBufferThreaded() {
    int rc;
    while ((rc = fetch()) == 0) {
      queryBuffer->lock();
      int put = queryBuffer->putTileRaw(tile, true);
      while (put == RB_LOAD_FULL) {
        queryBuffer->waitToFlush();
        if (queryBuffer->last > 0) {  // cancelled
          queryBuffer->full = 0;
          queryBuffer->unlock();
          return;
        }
        queryBuffer->flush();
        queryBuffer->conditions[5].signal();
        put = queryBuffer->putTileRaw(tile, true);
      }
      queryBuffer->unlock();
      tile->data = nullptr;
      if (put != 0) {
        rc = put;  // a tile larger than a whole load ends the query with what came before it
        break;
      }
    }
    queryBuffer->lock();
    queryBuffer->waitToFlush();
    if (queryBuffer->last > 0) {
      queryBuffer->unlock();
      return;
    }
    if (rc != TZE_FINISHED) queryBuffer->error = rc;
    queryBuffer->last = 1;
    queryBuffer->flush();
    queryBuffer->conditions[5].signal();
    queryBuffer->unlock();
  }
};

namespace {

// The record keeps its query as the raster operation the pool frees; a stream's query is always a RasterQuery.
RasterQuery* query_of(SV_RasterBufferRecord* record) { return static_cast<RasterQuery*>(record->query); }

}  // namespace

extern "C" {

int sv_read_raster_query_args(srvr_info* server, SV_RasterQueryArgs* args) {
  *args = SV_RasterQueryArgs{};
  TZ_CHANNEL* ch = server->channel;
  if (CH_read_long(ch, &args->raster_id) != 0) return TZE_NET_FAILURE;
  int refused = CH_read_rasconstraint(ch, &args->constraint);
  if (refused == TZE_NET_FAILURE) return refused;
  if (CH_read_long(ch, &args->col_offset) != 0 || CH_read_long(ch, &args->row_offset) != 0 ||
      CH_read_long(ch, &args->tile_bytes) != 0) {
    TZS_rasconstraint_free(&args->constraint);
    return TZE_NET_FAILURE;
  }
  if (args->tile_bytes < 0 && args->tile_bytes != INT32_MIN) {
    args->streamed = 1;
    args->tile_bytes = -args->tile_bytes;
  }
  if (refused == 0 && (args->tile_bytes < 1 || args->tile_bytes > CH_MAX_VALUE_BYTES))
    refused = TZE_INVALID_PARAM_VALUE;
  if (refused != 0) TZS_rasconstraint_free(&args->constraint);
  return refused;
}

int ServerRasterQuery_run(_SV_StreamRecord* stream, SV_RasterQueryArgs* args) {
  if (stream->raster_buffer == nullptr) {
    int rc = stream_pool_buffer_get(stream->owner, SV_POOL_RASTER, stream->owner->stream_spec, &stream->raster_buffer);
    if (rc != 0) {
      TZS_rasconstraint_free(&args->constraint);
      return rc;
    }
  }
  auto* record = static_cast<SV_RasterBufferRecord*>(stream->raster_buffer->raster);
  if (record->query == nullptr) record->query = new (std::nothrow) RasterQuery(stream, record, true);
  RasterQuery* query = query_of(record);
  if (query == nullptr) {
    TZS_rasconstraint_free(&args->constraint);
    return TZE_OUT_OF_SVMEM;
  }
  if (stream->db_stream == nullptr) {
    TZS_rasconstraint_free(&args->constraint);
    query->cancelThread();
    record->buffer->reset();
    record->buffer->last = 1;
    record->buffer->error = TZE_RASTER_COLUMN_NOEXIST;
    record->buffer->lastSent = true;
    return TZE_RASTER_COLUMN_NOEXIST;
  }
  return query->runQuery(args);
}

int ServerRasterQuery_nextBuffer(_SV_StreamRecord* stream) {
  auto* record =
      stream->raster_buffer != nullptr ? static_cast<SV_RasterBufferRecord*>(stream->raster_buffer->raster) : nullptr;
  if (record == nullptr || record->query == nullptr) return sv_send_raster_refusal(stream->owner, TZE_OUT_OF_CONTEXT);
  RasterQuery* query = query_of(record);
  const RasterQuery::NextBufferOp next = query->nextBufferFunc;
  return (query->*next)();
}

int ServerRasterQuery_stream(_SV_StreamRecord* stream) {
  auto* record = static_cast<SV_RasterBufferRecord*>(stream->raster_buffer->raster);
  TZ_CHANNEL* ch = stream->owner->channel;
  if (CH_write_long(ch, 0) != 0 || CH_write_long(ch, record->buffer->size()) != 0 || CH_flush(ch) != 0)
    return TZE_NET_FAILURE;
  return query_of(record)->streamLoads();
}

void ServerRasterQuery_stop(SV_RasterBufferRecord* record) {
  if (record == nullptr || record->query == nullptr) return;
  query_of(record)->cancelThread();
}

int sv_send_raster_refusal(srvr_info* server, int32_t code) {
  RB_BUFFER* rb = nullptr;
  int rc = RB_init(1, server->channel, &rb);
  if (rc != 0) return rc;
  RB_set_last(rb, code);
  rc = RB_send_buffer(rb);
  RB_free(rb);
  return rc;
}

}
