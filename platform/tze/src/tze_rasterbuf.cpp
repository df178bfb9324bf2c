/*
 * Collects raster tiles into one bounded load, carries it as a single channel block and hands the
 * tiles out again at the other end. A writer adds tiles with RB_put_tile until it answers
 * RB_LOAD_FULL, sends the load and resets the buffer before refilling it, since sending leaves the
 * tiles in place. A reader takes a load with RB_receive_buffer, which checks the header, and walks
 * it with RB_get_tile, which checks the tile it is about to return. Both work on the same byte
 * vector: a header, then per tile eight little-endian longs and the tile's bytes.
 */
#include "tze/tze_rasterbuf.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tze/tze_errors.h"
#include "tze/tze_unfilled.h"

struct RB_BUFFER {
  int32_t size = 0;                 // slot size: most tile bytes one load holds
  TZ_CHANNEL* channel = nullptr;    // not owned
  // Header, then the tiles as they travel; grown unfilled, as tiles or the channel write every byte (a received load
  // of a megabyte would otherwise be cleared in full before every read).
  std::vector<unsigned char, TzeUnfilledAllocator<unsigned char>> load;
  int32_t tiles = 0;
  int32_t last = 0;
  int32_t error = 0;
  size_t cursor = RB_HEADER_BYTES;  // next tile of a received load
  // Counted against `tiles` to end the walk, so bytes left after the announced tiles are not
  // looked at.
  int32_t handed = 0;
};

namespace {

constexpr unsigned char kMagic[4] = {'T', 'Z', 'R', 'B'};
constexpr int32_t kFlagLast = 1;
constexpr int32_t kFlagError = 4;

// Works on the unsigned value so that shifting a negative one is well defined: -51 is written as
// CD FF FF FF.
void put_le(unsigned char* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int32_t get_le(const unsigned char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

// Puts a zeroed header back and keeps the vector's capacity, so refilling need not allocate again.
// The first call can throw, which is why RB_init guards it. Slot size and channel stay.
void empty(RB_BUFFER* b) {
  b->load.assign(RB_HEADER_BYTES, 0);
  b->tiles = 0;
  b->last = 0;
  b->error = 0;
  b->cursor = RB_HEADER_BYTES;
  b->handed = 0;
}

// Leaves out the load header, because the slot size limits tile headers and tile bytes alone.
int32_t tile_bytes(const RB_BUFFER* b) { return static_cast<int32_t>(b->load.size()) - RB_HEADER_BYTES; }

// Checks a received load's header and tiles against the bytes that came and the slot size.
int check_load(RB_BUFFER* b) {
  const unsigned char* p = b->load.data();
  // The size is tested first, so the fixed header fields can be read without running past a short
  // block.
  if (b->load.size() < RB_HEADER_BYTES || std::memcmp(p, kMagic, 4) != 0) return TZE_INVALID_RASTER_DATA;
  const int32_t flags = get_le(p + 4);
  const int32_t count = get_le(p + 12);
  // The tile count is not compared with the bytes here; a count that is too high comes to light in
  // RB_get_tile.
  if (count < 0 || get_le(p + 16) != tile_bytes(b)) return TZE_INVALID_RASTER_DATA;
  b->last = (flags & kFlagLast) != 0 ? 1 : 0;
  b->error = (flags & kFlagError) != 0 ? get_le(p + 8) : 0;
  b->tiles = count;
  return 0;
}

}  // namespace

extern "C" {

int RB_init(int32_t size, TZ_CHANNEL* channel, RB_BUFFER** out) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  // A full slot plus the load header must still fit in one channel value.
  if (size < 1 || size > int{CH_MAX_VALUE_BYTES} - int{RB_HEADER_BYTES}) return TZE_INVALID_PARAM_VALUE;
  auto* b = new (std::nothrow) RB_BUFFER;
  if (b == nullptr) return TZE_NO_MEMORY;
  b->size = size;
  b->channel = channel;
  try {
    empty(b);
  } catch (const std::bad_alloc&) {
    delete b;
    return TZE_NO_MEMORY;
  }
  *out = b;
  return 0;
}

int32_t RB_get_buffer_size(const RB_BUFFER* buf) { return buf != nullptr ? buf->size : 0; }

void RB_reset(RB_BUFFER* buf) {
  if (buf != nullptr) empty(buf);
}

void RB_free(RB_BUFFER* buf) { delete buf; }

int RB_put_tile(RB_BUFFER* buf, const _TZ_RasterTileRecord* tile) {
  if (buf == nullptr || tile == nullptr || tile->length < 0 || (tile->length > 0 && tile->data == nullptr))
    return TZE_INVALID_POINTER;
  // Summed in 64 bits, so a length near the 32-bit limit cannot wrap when the header is added.
  const int64_t need = int64_t{RB_TILE_HEADER_BYTES} + tile->length;
  if (need > buf->size) return TZE_RASTER_BUFFER_TOO_SMALL;
  // Unlike the refusal above, this one is cured by sending and resetting. In a slot of 100, tiles
  // of 4 and 30 bytes use 36 + 62 = 98, and the next one has to wait.
  if (tile_bytes(buf) + need > buf->size) return RB_LOAD_FULL;
  try {
    const size_t at = buf->load.size();
    // If this throws, the load and the tile count are as before, so the buffer can still be sent.
    buf->load.resize(at + static_cast<size_t>(need));
    unsigned char* p = buf->load.data() + at;
    // The length goes twice, and RB_get_tile refuses a tile whose two lengths differ. The order
    // must match the offsets read there.
    const int32_t fields[8] = {tile->rasterband_id, tile->band_types, tile->row,    tile->col,
                               tile->level,         tile->pixels,     tile->length, tile->length};
    for (int i = 0; i < 8; ++i) put_le(p + 4 * i, fields[i]);
    if (tile->length > 0) std::memcpy(p + RB_TILE_HEADER_BYTES, tile->data, static_cast<size_t>(tile->length));
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
  ++buf->tiles;
  return 0;
}

void RB_set_last(RB_BUFFER* buf, int32_t error) {
  if (buf == nullptr) return;
  buf->last = 1;
  buf->error = error;
}

int RB_send_buffer(RB_BUFFER* buf) { return RB_send_buffer_on(buf, buf != nullptr ? buf->channel : nullptr); }

int RB_send_buffer_on(RB_BUFFER* buf, TZ_CHANNEL* channel) {
  if (buf == nullptr || channel == nullptr) return TZE_INVALID_POINTER;
  unsigned char* p = buf->load.data();
  std::memcpy(p, kMagic, 4);
  // The header is filled in at sending time, when count and size are final. A load without tiles
  // is sent too, which lets a bare last mark or error travel.
  put_le(p + 4, (buf->last != 0 ? kFlagLast : 0) | (buf->error != 0 ? kFlagError : 0));
  put_le(p + 8, buf->error);
  put_le(p + 12, buf->tiles);
  put_le(p + 16, tile_bytes(buf));
  int rc = CH_write_block(channel, p, static_cast<int>(buf->load.size()));
  if (rc == 0) rc = CH_flush(channel);
  return rc;
}

int RB_receive_buffer(RB_BUFFER* buf, TZ_CHANNEL* channel) {
  if (buf == nullptr || channel == nullptr) return TZE_INVALID_POINTER;
  try {
    empty(buf);
    // The channel reads straight into the load, so it is opened to the whole slot first and cut to
    // the received length afterwards.
    buf->load.resize(static_cast<size_t>(buf->size) + RB_HEADER_BYTES);
  } catch (const std::bad_alloc&) {
    return TZE_NO_MEMORY;
  }
  int len = 0;
  int rc = CH_read_block(channel, buf->load.data(), static_cast<int>(buf->load.size()), &len);
  if (rc == TZE_INVALID_PARAM_VALUE) rc = TZE_INVALID_RASTER_DATA;  // larger than the slot: read past, refused
  if (rc == 0) {
    buf->load.resize(static_cast<size_t>(len));
    rc = check_load(buf);
  }
  // After a failure no tile, last mark or error from the refused load remains visible.
  if (rc != 0) empty(buf);
  return rc;
}

int32_t RB_get_error(const RB_BUFFER* buf) { return buf != nullptr ? buf->error : 0; }
int RB_is_empty(const RB_BUFFER* buf) { return buf == nullptr || buf->tiles == 0 ? 1 : 0; }
int RB_is_last(const RB_BUFFER* buf) { return buf != nullptr && buf->last != 0 ? 1 : 0; }
int32_t RB_get_num_tiles(const RB_BUFFER* buf) { return buf != nullptr ? buf->tiles : 0; }

// The returned data points into the load. It holds until the buffer is reset, refilled or freed,
// so a caller that keeps a tile longer has to copy it.
int RB_get_tile(RB_BUFFER* buf, _TZ_RasterTileRecord* tile, int) {
  if (buf == nullptr || tile == nullptr) return TZE_INVALID_POINTER;
  if (buf->handed >= buf->tiles) return TZE_FINISHED;
  const size_t left = buf->load.size() - buf->cursor;
  if (left < RB_TILE_HEADER_BYTES) return TZE_INVALID_RASTER_DATA;
  const unsigned char* p = buf->load.data() + buf->cursor;
  const int32_t length = get_le(p + 24);
  // The subtraction cannot wrap, since `left` was just found to cover a tile header. A refused
  // tile leaves the cursor in place, so asking again gives the same answer.
  if (length < 0 || length > buf->size || get_le(p + 28) != length ||
      static_cast<size_t>(length) > left - RB_TILE_HEADER_BYTES)
    return TZE_INVALID_RASTER_DATA;
  tile->rasterband_id = get_le(p);
  tile->band_types = get_le(p + 4);
  tile->row = get_le(p + 8);
  tile->col = get_le(p + 12);
  tile->level = get_le(p + 16);
  tile->pixels = get_le(p + 20);
  tile->length = length;
  tile->data = p + RB_TILE_HEADER_BYTES;
  buf->cursor += RB_TILE_HEADER_BYTES + static_cast<size_t>(length);
  ++buf->handed;
  return 0;
}

// Trades loads without copying tile bytes. Slot size and channel stay with their buffers, so the
// two should have equal slots: RB_get_tile refuses a tile longer than its own buffer's size.
void RB_swap(RB_BUFFER* a, RB_BUFFER* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  a->load.swap(b->load);
  std::swap(a->tiles, b->tiles);
  std::swap(a->last, b->last);
  std::swap(a->error, b->error);
  std::swap(a->cursor, b->cursor);
  std::swap(a->handed, b->handed);
}

}
