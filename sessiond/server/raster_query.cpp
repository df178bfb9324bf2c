#include "server/raster_query.h"

#include <cstdlib>
#include <new>

#include "features/raster_streams.h"
#include "raster/raster_tile.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"

// One stream's tile query: fills the stream's raster buffer from the database stream's tile reads, one load at a
// time, and sends it.
class RasterQuery {
 public:
  RasterQuery(_SV_StreamRecord* stream, SV_RasterBufferRecord* record)
      : stream_(stream), buffer_(record->buffer), tile_(&record->tile) {}

  // Stores the constraint and prepares the tile query; the load starts empty with no tile pending.
  int run(SV_RasterQueryArgs* args) {
    stream_->raster_band_id = args->raster_id;
    const _DB_RasterConstraint c{args->constraint.level,   args->constraint.band_count, args->constraint.bands,
                                 args->constraint.has_range, args->constraint.min_col,  args->constraint.min_row,
                                 args->constraint.max_col,   args->constraint.max_row,  args->constraint.interleave};
    int rc = DB_stream_set_raster_constraint(stream_->db_stream, &c, args->col_offset, args->row_offset,
                                             nodax::TzeRasterTile::safeZipBufSize(args->tile_bytes));
    TZS_rasconstraint_free(&args->constraint);
    if (rc == 0) rc = DB_stream_init_raster_query(stream_->db_stream);
    RB_reset(buffer_);
    tile_->data = nullptr;
    // A refused query leaves nothing to send but its code.
    if (rc != 0) RB_set_last(buffer_, rc);
    return rc;
  }

  // Sends the load in hand (filling it first when it is empty and not the last), then fills the next one at
  // once unless that was the last. The last load's tiles go once: later requests get it empty, with its error.
  int nextBuffer() {
    if (RB_get_num_tiles(buffer_) == 0 && !RB_is_last(buffer_)) loadBuffer();
    int rc = RB_send_buffer(buffer_);
    if (!RB_is_last(buffer_)) {
      if (rc == 0) loadBuffer();
    } else {
      const int32_t error = RB_get_error(buffer_);
      RB_reset(buffer_);
      RB_set_last(buffer_, error);
    }
    return rc;
  }

 private:
  void loadBuffer() {
    RB_reset(buffer_);
    for (;;) {
      if (tile_->data == nullptr) {
        int rc = DB_stream_fetch_tile(stream_->db_stream, stream_->raster_band_id, tile_);
        if (rc != 0) {
          tile_->data = nullptr;
          if (rc == TZE_DBMS_ERROR) DB_stream_get_xerr(stream_->db_stream, &stream_->xerr);
          RB_set_last(buffer_, rc == TZE_FINISHED ? 0 : rc);
          return;
        }
      }
      int rc = RB_put_tile(buffer_, tile_);
      if (rc == RB_LOAD_FULL) return;  // the tile waits for the next load
      tile_->data = nullptr;
      if (rc != 0) {
        // A tile larger than a whole load can never be sent: the query ends with what came before it.
        RB_set_last(buffer_, rc);
        return;
      }
    }
  }

  _SV_StreamRecord* stream_;
  RB_BUFFER* buffer_;
  _TZ_RasterTileRecord* tile_;
};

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
  if (record->query == nullptr) record->query = new (std::nothrow) RasterQuery(stream, record);
  if (record->query == nullptr) {
    TZS_rasconstraint_free(&args->constraint);
    return TZE_OUT_OF_SVMEM;
  }
  if (stream->db_stream == nullptr) {
    TZS_rasconstraint_free(&args->constraint);
    RB_set_last(record->buffer, TZE_RASTER_COLUMN_NOEXIST);
    return TZE_RASTER_COLUMN_NOEXIST;
  }
  return record->query->run(args);
}

int ServerRasterQuery_nextBuffer(_SV_StreamRecord* stream) {
  auto* record =
      stream->raster_buffer != nullptr ? static_cast<SV_RasterBufferRecord*>(stream->raster_buffer->raster) : nullptr;
  if (record == nullptr || record->query == nullptr) return sv_send_raster_refusal(stream->owner, TZE_OUT_OF_CONTEXT);
  return record->query->nextBuffer();
}

void ServerRasterQuery_free(SV_RasterBufferRecord* record) {
  if (record == nullptr || record->query == nullptr) return;
  delete record->query;
  record->query = nullptr;
  record->tile.data = nullptr;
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
