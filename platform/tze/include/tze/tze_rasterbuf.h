// tze_rasterbuf.h: the raster buffer a session fills with stored tiles (still encoded) and sends to the client as
// one load, and the client reads tile by tile.
//
// A load travels as one block: "TZRB", flags (1 last, 4 error), error code, tile count, tile bytes; then per tile
// band id, band types, row, column, level, pixel count, data bytes, block length (long each, little-endian) and
// the block's bytes. The slot size bounds the tile bytes of one load; a reader refuses a load or a tile above
// its own slot size, or a length that does not match what arrived, with -295 before copying anything.
#pragma once

#include <stdint.h>

#include "tze/tze_channel.h"
#include "tze/tze_raster_records.h"

struct RB_BUFFER;

enum {
  RB_HEADER_BYTES = 20,
  RB_TILE_HEADER_BYTES = 32,
  RB_LOAD_FULL = -3001,  // the tile does not fit beside the tiles already in the load
};

extern "C" {

// A buffer of size slot bytes over channel (which stays the caller's). 0, -66 for a size below 1 or one whose
// load would not fit a channel block, -999 without memory.
int RB_init(int32_t size, TZ_CHANNEL* channel, RB_BUFFER** out);
int32_t RB_get_buffer_size(const RB_BUFFER* buf);
// Empties the load: no tiles, not last, no error.
void RB_reset(RB_BUFFER* buf);
void RB_free(RB_BUFFER* buf);

// Adds a tile (its bytes are copied). 0; -3001 when it does not fit beside the tiles already in the load; -294
// when it is larger than an empty load; -65 for a missing record or data.
int RB_put_tile(RB_BUFFER* buf, const _TZ_RasterTileRecord* tile);
// Marks the load as the last one, carrying error (0 none).
void RB_set_last(RB_BUFFER* buf, int32_t error);
// Writes the load to the buffer's channel. 0 or the channel's code.
int RB_send_buffer(RB_BUFFER* buf);
// The same on another channel than the buffer's own (a client's loads go on its connection's).
int RB_send_buffer_on(RB_BUFFER* buf, TZ_CHANNEL* channel);

// Reads one load from channel into buf (which it empties first). 0; -10 when the link broke; -295 for a load
// that is not well formed or larger than the slot size (read whole, so the channel stays in step).
int RB_receive_buffer(RB_BUFFER* buf, TZ_CHANNEL* channel);
// The error the load carries (0 none).
int32_t RB_get_error(const RB_BUFFER* buf);
int RB_is_empty(const RB_BUFFER* buf);
int RB_is_last(const RB_BUFFER* buf);
int32_t RB_get_num_tiles(const RB_BUFFER* buf);
// The next tile of a received load: 0 with the record filled (data points into the buffer until its next
// receive or reset); -4 after the last tile; -295 for a tile whose length is negative, above the slot size or
// beyond the bytes received (nothing is handed out).
int RB_get_tile(RB_BUFFER* buf, _TZ_RasterTileRecord* tile, int flags);
// Exchanges the loads (tiles, marks, read position) of two buffers; each keeps its size and channel.
void RB_swap(RB_BUFFER* a, RB_BUFFER* b);

}
