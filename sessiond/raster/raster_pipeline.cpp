// raster_pipeline.cpp: the tile queue, the raster operation base, band creation and pyramid levels, and the raster
// insert with its writer thread and pyramid pipeline (see raster_pipeline.h).
#include "raster/raster_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "catalog/transactions.h"
#include "core/sql_string.h"
#include "features/raster_streams.h"
#include "raster/image_pyramid.h"
#include "server/phase_pause.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "raster/raster_tiles.h"
#include "raster/raster_workers.h"
#include "server/db_gate.h"
#include "server/raster_buffer_record.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// ---- RasterTileBuffer ----

RasterTileBuffer::~RasterTileBuffer() { std::free(nodes_); }

// Lays out one block of slot_size * capacity_ bytes, owned by memory_, and an array of nodes that
// each point at a slot. Nothing allocates per tile afterwards. Sizes of zero or less are refused,
// and a failed allocation throws before any of the queue's own fields are changed.
void RasterTileBuffer::initialize(int32_t slot_size, int32_t capacity_) {
  if (slot_size <= 0 || capacity_ <= 0) throw int(TZE_INVALID_PARAM_VALUE);
  char* slots = memory_.alloc(int64_t(slot_size) * capacity_);
  auto* nodes = static_cast<Node*>(std::calloc(size_t(capacity_), sizeof(Node)));
  if (slots == nullptr || nodes == nullptr) {
    std::free(nodes);
    throw int(TZE_OUT_OF_SVMEM);
  }
  std::free(nodes_);
  nodes_ = nodes;
  capacity = capacity_;
  slotBytes = slot_size;
  head_ = tail_ = nullptr;
  free_ = nullptr;
  // Walking down from the last node leaves node 0 at the head of the free list, so slots are first
  // handed out in memory order. With capacity 4 the loop pushes 3, 2, 1, 0 and the first putTile
  // takes slot 0.
  for (int32_t i = capacity_ - 1; i >= 0; --i) {
    nodes_[i].tile.data = reinterpret_cast<unsigned char*>(slots + int64_t(i) * slot_size);
    nodes_[i].next = free_;
    free_ = &nodes_[i];
  }
}

// The caller must hold the queue's lock and have come through waitToAddData, because an empty free
// list is not tested here. The tile's bytes are copied, so the caller may reuse its own memory as
// soon as this returns.
void RasterTileBuffer::putTile(const _TZ_RasterTileRecord* tile) {
  Node* n = free_;
  free_ = n->next;
  // The slot's address is saved first because the record copied on the next line brings the
  // caller's data pointer with it. Without this the node would lose its own memory and point at
  // the caller's.
  auto* slot = const_cast<unsigned char*>(n->tile.data);
  n->tile = *tile;
  // A record larger than a slot is never put by the pipelines; its bytes are cut rather than overrun the slot.
  if (n->tile.length > slotBytes) n->tile.length = slotBytes;
  if (n->tile.length > 0) std::memcpy(slot, tile->data, size_t(n->tile.length));
  n->tile.data = slot;
  n->next = nullptr;
  if (tail_ != nullptr)
    tail_->next = n;
  else
    head_ = n;
  tail_ = n;
}

// The node goes back to the free list at once, so the returned record and its bytes hold only
// while the caller keeps the lock: the free list is a stack and the very next putTile writes into
// this same slot. Callers copy the tile out before they unlock. The queue must not be empty, which
// waitToRemoveData alone does not promise, since it also returns on an end or an error.
_TZ_RasterTileRecord* RasterTileBuffer::getTile() {
  Node* n = head_;
  head_ = n->next;
  if (head_ == nullptr) tail_ = nullptr;
  n->next = free_;
  free_ = n;
  return &n->tile;
}

// conditions[1] announces room and conditions[3] announces a tile or the end. An error ends both
// waits, so after either one the caller has to look at the queue's state before using it. The end
// flag is not watched here: a producer is woken by room or by an error.
void RasterTileBuffer::waitToAddData() {
  while (free_ == nullptr && error == 0) conditions[1].wait(mutex);
}

void RasterTileBuffer::waitToRemoveData() {
  while (head_ == nullptr && !ended && error == 0) conditions[3].wait(mutex);
}

// ---- RasterOperation ----

namespace {

SV_RasterBufferRecord* raster_record(_SV_StreamRecord* s) {
  return s->raster_buffer != nullptr ? static_cast<SV_RasterBufferRecord*>(s->raster_buffer->raster) : nullptr;
}

// Runs a database call with the gate held.
template <typename F>
int db_call(SvDbGate* gate, F f) {
  SvDbGateHold hold(gate);
  return f();
}

void throw_if(int rc) {
  if (rc != 0) throw rc;
}

}  // namespace

RasterOperation::RasterOperation(_SV_StreamRecord* s, bool threaded_)
    : stream(s), channel(s->owner->channel), threaded(threaded_), server_(s->owner), dbStream_(s->db_stream) {
  // The buffer belongs to the stream's raster record. A stream without one leaves both pointers
  // null, which receiveFirstLoad and startWriter turn into TZE_OUT_OF_CONTEXT.
  SV_RasterBufferRecord* record = raster_record(s);
  rasterBuffer = sourceBuffer = record != nullptr ? record->buffer : nullptr;
  gate_ = server_->db_gate;
  // A server without a shared gate gets a private one, so the code below can hold and release
  // gate_ without asking whether there is one.
  if (gate_ == nullptr) {
    ownGate_.reset(new SvDbGate);
    gate_ = ownGate_.get();
  }
}

// Only what the operation allocated is freed: writerBuffer is its own duplicate, while
// rasterBuffer and sourceBuffer stay with the stream.
RasterOperation::~RasterOperation() {
  delete writerBuffer;
  std::free(bandList);
  std::free(existingBands);
  if (columnCoordref != nullptr) HxCoordRefFree(columnCoordref);
}

// Rewrites the pyramid settings of a raster's existing bands from attr: each band is copied, its
// level, interpolation and skip bits replaced, and its row updated. The settings are checked once
// against band 0 before any row is written. savePyramid then compares the old and new band to
// decide which levels are kept, built or put aside.
void RasterOperation::alterBands() {
  bandCount = existingBandCount;
  std::free(bandList);
  // At least one element is asked for, because calloc of zero elements may return null and would
  // then be taken for a lack of memory.
  bandList = static_cast<_TZ_RasterBandRecord*>(std::calloc(size_t(bandCount > 0 ? bandCount : 1), sizeof *bandList));
  if (bandList == nullptr) throw int(TZE_OUT_OF_SVMEM);
  const bool skip = (attr.flags & RASTER_ATTR_SKIP_LEVEL1) != 0;
  if (bandCount > 0)
    checkPyramidSettings(existingBands[0].band_width, existingBands[0].band_height,
                         (existingBands[0].band_flags & RASTER_FLAG_COLORMAP) != 0);
  for (int32_t j = 0; j < bandCount; ++j) {
    _TZ_RasterBandRecord& b = bandList[j];
    b = existingBands[j];
    // The low 16 bits of band_flags hold flags and the high 16 bits the highest pyramid level. The
    // old level has to be cleared before the new one is put in with OR: an old 5 and a new 2 would
    // otherwise read as 7.
    int32_t flags = b.band_flags & 0xffff;
    if (attr.max_level == -1) {
      flags |= RASTER_FLAG_AUTO_LEVEL;
      flags |= int32_t(getMaxLevel(b.band_width, b.band_height, (b.band_flags & RASTER_FLAG_SKIP_LEVEL1) != 0) << 16);
    } else {
      flags &= ~RASTER_FLAG_AUTO_LEVEL;
      flags |= int32_t(uint32_t(attr.max_level) << 16);
    }
    flags = skip ? (flags | RASTER_FLAG_SKIP_LEVEL1) : (flags & ~RASTER_FLAG_SKIP_LEVEL1);
    flags = (flags & ~RASTER_FLAG_INTERPOLATION_MASK) | (attr.interpolation & RASTER_FLAG_INTERPOLATION_MASK);
    b.band_flags = flags;
    // The band row without objects: the band requests' worker rewrites objects; here only the row changes.
    int rc = DB_rasterband_def_update(server_->conn, &b);
    if (rc != 0) throw rc;
    // Interleave 1 keeps a single pyramid under the first band, so the other bands of such a
    // raster have no levels to compare.
    if (j == 0 || raster_types_interleave(b.band_types) != 1) savePyramid(existingBands[j], b);
  }
}

void RasterOperation::run() { readRasterAttr(); }

// Reads the column id, the attribute record and, if one is announced, the colormap block, in the
// order the client sends them. An error that leaves the channel readable is kept in rc while the
// rest of the request is read, and is thrown only once channelState says that the client waits for
// an answer. Thrown earlier, it would leave unread bytes on the channel and close would not send
// the code.
void RasterOperation::readRasterAttr() {
  if (CH_read_long(channel, &rastercolumnId) != 0) throw int(TZE_NET_FAILURE);
  int rc = CH_read_rasterattr(channel, &attr);
  if (rc == TZE_NET_FAILURE) throw rc;
  attr.colormap = nullptr;
  if (attr.colormap_length > 0) {
    // The stated length comes from the client, so the allocation is bounded by CH_MAX_VALUE_BYTES.
    // A longer colormap then fails the length comparison below.
    const int32_t cap = attr.colormap_length < CH_MAX_VALUE_BYTES ? attr.colormap_length : CH_MAX_VALUE_BYTES;
    char* block = scratch.alloc(cap);
    if (block == nullptr) throw int(TZE_OUT_OF_SVMEM);
    int len = 0;
    int r = CH_read_block(channel, block, cap, &len);
    if (r == TZE_NET_FAILURE) throw r;
    // A colormap whose block does not match its stated length was read past: the exchange is refused.
    if (r != 0 || len != attr.colormap_length) rc = rc != 0 ? rc : TZE_INVALID_RASTERBAND_COLORMAP;
    attr.colormap = block;
  } else if (attr.colormap_length < 0) {
    rc = rc != 0 ? rc : TZE_INVALID_PARAM_VALUE;
  }
  // From here the client waits for either the band list or an error code, and close knows from
  // this state that a code may be written directly.
  channelState = RasterChannelState::AttrRead;
  if (rc != 0) throw rc;
  std::memset(&column, 0, sizeof column);
  // The coordinate reference is created once and reused when attributes are read again. The memset
  // has just cleared column's pointer to it, but columnCoordref still owns the object and the
  // destructor frees it.
  if (columnCoordref == nullptr && HxCoordRefCreate(&columnCoordref) != 0) throw int(TZE_OUT_OF_SVMEM);
  column.coordref = columnCoordref;
  rc = DB_rastercolumn_get_info_by_id(server_->conn, nullptr, rastercolumnId, &column);
  const std::u16string named = u"Raster column " + db_widen(std::to_string(rastercolumnId));
  if (rc == TZE_RASTER_COLUMN_NOEXIST) throwExtendedError(rc, named + u" does not exist.");
  if (rc != 0) throw rc;
  // The tiles go to the stream's own raster column: a client cannot write another column's tables.
  int stream_column = 0;
  if (DB_stream_get_rastercolumn_id(dbStream_, &stream_column) != 0 || stream_column != rastercolumnId) {
    _TZ_Registration table{};
    std::memcpy(&table, stream->registration, sizeof table);
    std::u16string words = named + u" (" + column.raster_column + u" of " + column.owner + u"." + column.table_name +
                           u") is not the stream's raster column (";
    if (table.table_name[0] != 0) words += u"table " + std::u16string(table.owner) + u"." + table.table_name + u", ";
    words += stream_column > 0 ? u"raster column " + db_widen(std::to_string(stream_column)) + u")." : u"none).";
    throwExtendedError(TZE_INVALID_RASTERCOLUMN_NUMBER, words);
  }
  // The compression word carries the code in its low 16 bits and the quality in its high 16 bits:
  // 0x004B0003 is code 3 with quality 75. The cast to unsigned keeps a set top bit from being
  // spread by the shift.
  quality = int32_t(uint32_t(attr.compression) >> 16);
  geoRaster = raster_mask_storage_kind(column.rastercolumn_mask) == 2;
}

void RasterOperation::writeRasterBandList() {
  if (CH_write_long(channel, attr.band_count) != 0 || CH_write_rasterband_list(channel, bandList, bandCount) != 0 ||
      CH_flush(channel) != 0)
    throw int(TZE_NET_FAILURE);
  // The client now goes on to send its first load without being asked, so a failure from here on
  // must take that load off the channel before a code can be answered.
  channelState = RasterChannelState::BandsSent;
}

// Ends the exchange after a failure in a way that leaves the channel in step with the client. What
// has to be done depends on who speaks next, which is what channelState records, so every step of
// the exchange must set it before anything can throw.
void RasterOperation::close(int code) {
  // After a channel failure nothing is known of what the client expects: nothing more is owed.
  if (code == TZE_NET_FAILURE) {
    channelState = RasterChannelState::Idle;
    return;
  }
  switch (channelState) {
    // The client is already waiting for an answer here, after its attributes or after a load that
    // was received, so the code can go out at once.
    case RasterChannelState::AttrRead:
    case RasterChannelState::BufferInHand:
      CH_write_long(channel, code);
      CH_flush(channel);
      break;
    // The client is sending a load and reads nothing until it is through. The load is received and
    // dropped, and the code is written only if that worked, since otherwise the position in the
    // channel is unknown.
    case RasterChannelState::BandsSent:
    case RasterChannelState::BufferRequested:
      if (rasterBuffer != nullptr && RB_receive_buffer(rasterBuffer->load(), channel) == 0 &&
          RB_get_error(rasterBuffer->load()) == 0) {
        CH_write_long(channel, code);
        CH_flush(channel);
      }
      if (rasterBuffer != nullptr) rasterBuffer->reset();
      break;
    case RasterChannelState::Idle:
      break;
  }
  channelState = RasterChannelState::Idle;
}

// Looks for the first column of type 9 whose indicator is TZ_IND_VALUE and keeps its index for
// setRasterValue. When there is none, rasterValueIndex stays as it was.
bool RasterOperation::isRasterValueNull() {
  for (int i = 0; i < stream->column_count; ++i) {
    if (stream->columns[i].type == 9 && stream->indicators[i] == TZ_IND_VALUE) {
      rasterValueIndex = i;
      return false;
    }
  }
  return true;
}

namespace {
const char kColormapInterpolation[] = "Invalid interpolation for rasters with colormap.";
const char kSkipLevel1[] = "Invalid image pyramid level, must be > 1 when skipLevel1 is enabled.";
}  // namespace

// Checks the requested level, interpolation and skip setting against a raster size. The highest
// level allowed is the smallest power of two that covers the longer side: for 1000 x 600 pixels
// top is 10, since 2^9 = 512 is too small and 2^10 = 1024 is enough, so max_level may be -1 to 10.
void RasterOperation::checkPyramidSettings(int64_t width, int64_t height, bool colormap) {
  // The level at which the raster is one pixel: beyond it a level has nothing left to halve.
  const int64_t side = width > height ? width : height;
  int32_t top = 0;
  while (top < 62 && (int64_t(1) << top) < side) ++top;
  if (attr.max_level < -1 || attr.max_level > top)
    throwExtendedError(TZE_INVALID_PARAM_VALUE, "Invalid image pyramid level for the raster's size.");
  const bool skip = (attr.flags & RASTER_ATTR_SKIP_LEVEL1) != 0;
  // With -1 the level is worked out from the size, so the colormap rule below applies to the level
  // that will really be used and not to the -1.
  const long level = attr.max_level == -1 ? getMaxLevel(long(width), long(height), skip) : attr.max_level;
  // A pyramid is built with one of the three kinds; none is needed without one.
  const int32_t kind = attr.interpolation;
  const bool known = kind == RASTER_INTERPOLATION_NEAREST || kind == RASTER_INTERPOLATION_BILINEAR ||
                     kind == RASTER_INTERPOLATION_BICUBIC;
  if (!known && !(kind == 0 && attr.max_level == 0))
    throwExtendedError(TZE_INVALID_PARAM_VALUE, "Invalid interpolation.");
  // Pixels of a raster with a colormap are indexes into it. A blend of two indexes names an
  // unrelated colour, so only nearest neighbour can be used once there is a level to build.
  if (colormap && level > 0 && kind != RASTER_INTERPOLATION_NEAREST)
    throwExtendedError(TZE_INVALID_PARAM_VALUE, kColormapInterpolation);
  // A pyramid that ends at level 1 and skips level 1 would hold nothing. getMaxLevel raises 1 to 2
  // when skip is set, so only a level the client gave itself is refused here.
  if (skip && level == 1) throwExtendedError(TZE_INVALID_PARAM_VALUE, kSkipLevel1);
}

// grown_by names what enlarged an existing raster and only changes the message; RasterInsert
// passes none. The size is tested before the pyramid settings, so those are worked out only for
// sides that fit an int32.
void RasterOperation::checkRasterSize(int64_t width, int64_t height, bool colormap, const char* grown_by) {
  // Band sizes, tile positions and pixel counts are int32 wherever they are stored or sent.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    std::string text = "Invalid raster size: ";
    if (grown_by != nullptr) text += std::string("the ") + grown_by + " grows the raster to ";
    text += std::to_string(width) + " x " + std::to_string(height) + " pixels; a raster is 1 to 2147483647 pixels a side.";
    throwExtendedError(TZE_INVALID_PARAM_VALUE, text.c_str());
  }
  checkPyramidSettings(width, height, colormap);
}

// Tests the colormap and skip rules again on the flags actually stored in the first band, then
// writes that band's raster id into the row's value buffer. bandList must already be filled, so
// createRaster comes first. An index outside the stream's columns leaves the row untouched.
void RasterOperation::setRasterValue(int index) {
  const _TZ_RasterBandRecord& first = bandList[0];
  if ((first.band_flags & RASTER_FLAG_COLORMAP) && raster_flags_max_level(first.band_flags) > 0 &&
      attr.interpolation != RASTER_INTERPOLATION_NEAREST)
    throwExtendedError(TZE_INVALID_PARAM_VALUE, kColormapInterpolation);
  if ((first.band_flags & RASTER_FLAG_SKIP_LEVEL1) && raster_flags_max_level(first.band_flags) == 1)
    throwExtendedError(TZE_INVALID_PARAM_VALUE, kSkipLevel1);
  if (index < 0 || index >= stream->column_count) return;
  // The value of a raster column in a row is its raster id.
  if (stream->values[index] != nullptr) *static_cast<int32_t*>(stream->values[index]) = first.raster_id;
}

// Copies the bands, compression and colormap into a value record that owns its memory. The band
// array grows only when its capacity is too small, and a failed realloc leaves the old array in
// place. Without bands the record keeps its raster id.
void RasterOperation::setBands(_TZ_RasterAttrRecord* value) {
  if (value->band_capacity < bandCount) {
    void* grown = std::realloc(value->bands, size_t(bandCount) * sizeof(_TZ_RasterBandRecord));
    if (grown == nullptr) throw int(TZE_OUT_OF_SVMEM);
    value->bands = static_cast<_TZ_RasterBandRecord*>(grown);
    value->band_capacity = bandCount;
  }
  if (bandCount > 0) std::memcpy(value->bands, bandList, size_t(bandCount) * sizeof(_TZ_RasterBandRecord));
  value->band_count = bandCount;
  value->compression = attr.compression;
  value->raster_id = bandCount > 0 ? bandList[0].raster_id : value->raster_id;
  if (attr.colormap_length > 0 && attr.colormap != nullptr) {
    auto* map = static_cast<TZ_COLORMAP*>(std::calloc(1, sizeof(TZ_COLORMAP)));
    if (map == nullptr) throw int(TZE_OUT_OF_SVMEM);
    // The new colormap is deserialized completely before the old one is released, so a bad block
    // throws with the value's previous colormap still intact.
    int rc = TZS_rasterband_colormap_deserialize(static_cast<const char*>(attr.colormap), attr.colormap_length, map);
    if (rc != 0) {
      std::free(map);
      throw rc;
    }
    if (value->colormap != nullptr) {
      // This call releases what the colormap holds; the structure itself came from calloc and is
      // freed on the next line.
      TZS_rasterband_colormap_free(static_cast<TZ_COLORMAP*>(value->colormap));
      std::free(value->colormap);
    }
    value->colormap = map;
  }
}

bool RasterOperation::isVersioned() {
  _TZ_Registration reg;
  std::memcpy(&reg, stream->registration, sizeof reg);
  return reg.registration_id != 0 && (reg.object_flags & TZ_REG_MULTIVERSION) != 0 && stream->edit_state_id != 0;
}

// Reads one tile and decodes it into data. When the stream has no tile there, the function returns
// with data untouched, so the caller must have set data.length to what it wants to see for a
// missing tile.
void RasterOperation::fetchTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level,
                                TzeTileData& data) {
  const int64_t range[4] = {env.minx, env.miny, env.maxx, env.maxy};
  const _TZ_RasterBandRecord* b = band.getHandle();
  // The extent itself is not needed; the call comes before the origin offsets are read from the
  // same band. Those offsets are applied at level 0 only, and other levels pass 0.
  band.getBlockExtent();
  const int ox = level == 0 ? int(band.originOffsetX()) : 0, oy = level == 0 ? int(band.originOffsetY()) : 0;
  // The hold lasts until the function returns, so no other thread's call on the connection can
  // come between the query, the fetch and the decoding of the fetched bytes.
  SvDbGateHold hold(gate_);
  throw_if(DB_stream_query_pixel_data(dbStream_, 0, b->rasterband_id, level, range, ox, oy, tile.compressedBound()));
  const unsigned char* bytes = nullptr;
  int length = 0;
  int rc = DB_stream_next_pixel_data(dbStream_, nullptr, nullptr, &bytes, &length);
  if (rc == TZE_FINISHED) return;
  throw_if(rc);
  data.length = tile.decode(reinterpret_cast<const char*>(bytes), length, data.data);
}

// The variant that only asks: the bytes are dropped and the code is returned instead of thrown. 0
// means a tile was found and TZE_FINISHED that there is none.
long RasterOperation::fetchTile(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env, int level) {
  const int64_t range[4] = {env.minx, env.miny, env.maxx, env.maxy};
  band.getBlockExtent();
  const int ox = level == 0 ? int(band.originOffsetX()) : 0, oy = level == 0 ? int(band.originOffsetY()) : 0;
  SvDbGateHold hold(gate_);
  int rc = DB_stream_query_pixel_data(dbStream_, 0, band.getHandle()->rasterband_id, level, range, ox, oy,
                                      tile.compressedBound());
  if (rc != 0) return rc;
  const unsigned char* bytes = nullptr;
  int length = 0;
  return DB_stream_next_pixel_data(dbStream_, nullptr, nullptr, &bytes, &length);
}

long RasterOperation::flushTileBuffer(bool throw_error) {
  // A flush request of the tile insert: this database layer stores each tile as it comes.
  int rc = db_call(gate_, [&] { return DB_execute_insert_tile(dbStream_, 0, 0, 0, 0, 0, nullptr, 0); });
  if (rc != 0 && throw_error) throw rc;
  return rc;
}

// A null message throws the bare code and leaves whatever extended error is already stored on the
// stream.
void RasterOperation::throwExtendedError(int code, const char* message) {
  if (message != nullptr) throwExtendedError(code, db_widen(message));
  throw code;
}

// Keeps the words and hands back only a code, because takeHeldTiles runs on the writer thread and
// can report no more than a number through handOver.error. sayRefusedTile later turns the words
// into the stream's extended error.
int RasterOperation::refuseTile(std::string words) {
  tileRefusal_ = std::move(words);
  return TZE_INVALID_RASTER_DATA;
}

// The code is compared first so that words left by a refused tile are not attached to a different
// failure.
void RasterOperation::sayRefusedTile(int code) {
  if (code == TZE_INVALID_RASTER_DATA && !tileRefusal_.empty()) keepExtendedError(code, db_widen(tileRefusal_.c_str()));
}

// Words that carry names as the user gave them (UTF-16 kept as it is).
void RasterOperation::throwExtendedError(int code, const std::u16string& message) {
  keepExtendedError(code, message);
  throw code;
}

// The error is stored twice, in the stream record and in the database stream, so both report the
// same code and text. A message longer than the detail field is cut to fit it.
void RasterOperation::keepExtendedError(int code, const std::u16string& message) {
  _DB_ExtendedError& x = stream->xerr;
  std::memset(&x, 0, sizeof x);
  TZS_wstrlcpy(x.detail, message.c_str(), sizeof x.detail / sizeof x.detail[0]);
  x.code = code;
  if (dbStream_ != nullptr) DB_stream_set_xerr(dbStream_, &x);
}

// ---- Bands and pyramid levels ----

void RasterOperation::createBands(int32_t raster_id) {
  _TZ_RasterBandRecord b{};
  b.band_types = raster_types_word(attr.pixel_type, 0, (attr.flags & RASTER_ATTR_INTERLEAVE_MASK) >> 5);
  setCompression(b, attr.compression & 0xffff);
  const bool skip = (attr.flags & RASTER_ATTR_SKIP_LEVEL1) != 0;
  b.rastercolumn_id = column.rastercolumn_id;
  b.band_width = attr.raster_width;
  b.band_height = attr.raster_height;
  b.block_width = attr.tile_width;
  b.block_height = attr.tile_height;
  b.eminx = attr.extent[0];
  b.eminy = attr.extent[1];
  b.emaxx = attr.extent[2];
  b.emaxy = attr.extent[3];
  int32_t flags = attr.interpolation & RASTER_FLAG_INTERPOLATION_MASK;
  if (skip) flags |= RASTER_FLAG_SKIP_LEVEL1;
  // A 2000 x 1000 raster with max_level -1 gets level 4, since getLevel gives 4 for both sides,
  // and the flags then carry 0x40000. RASTER_FLAG_AUTO_LEVEL is set further down to remember that
  // the level was worked out and not asked for.
  long level = attr.max_level == -1 ? getMaxLevel(attr.raster_width, attr.raster_height, skip) : attr.max_level;
  // The band says only the levels that will be there: none when the pyramid is not built.
  if (pyramidSkipped(b)) level = 0;
  flags |= int32_t(uint32_t(level) << 16);
  if (attr.max_level == -1) flags |= RASTER_FLAG_AUTO_LEVEL;
  if (attr.flags & RASTER_ATTR_VIRTUAL_ORIGIN) flags |= RASTER_FLAG_VIRTUAL_ORIGIN;
  if (attr.colormap_length > 0) flags |= RASTER_FLAG_COLORMAP;
  b.band_flags = flags;
  // Tiles are counted from the client's own origin if it gave one, otherwise from the extent's
  // upper left corner, its smallest x and largest y. Without a coordinate reference the block
  // origin stays 0, 0.
  if (column.coordref != nullptr) {
    const bool own_origin = (attr.flags & RASTER_ATTR_VIRTUAL_ORIGIN) || attr.fixed_origin != 0;
    b.block_origin_x = own_origin ? attr.origin_x : attr.extent[0];
    b.block_origin_y = own_origin ? attr.origin_y : attr.extent[3];
  }
  char params[8];
  bool have_params = false;
  const int32_t code = attr.compression & 0xffff;
  // Eight bytes of compression settings are stored for code 3, and for code 2 when a quality is
  // given. The shifts write them big-endian whatever the machine: quality 75 becomes 00 00 00 08
  // 00 00 00 4B.
  if (!geoRaster && (code == 3 || (code == 2 && quality > 0))) {
    const uint32_t words[2] = {8u, uint32_t(quality)};
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < 4; ++i) params[4 * w + i] = char((words[w] >> (8 * (3 - i))) & 0xff);  // big-endian
    have_params = true;
  }
  bandCount = attr.band_count;
  std::free(bandList);
  // check has already made sure that band_count is between 1 and CH_MAX_LIST_ITEMS, so neither an
  // empty nor an unbounded list is allocated here.
  bandList = static_cast<_TZ_RasterBandRecord*>(std::calloc(size_t(bandCount), sizeof *bandList));
  if (bandList == nullptr) throw int(TZE_OUT_OF_SVMEM);
  for (int32_t i = 0; i < bandCount; ++i) {
    // The same record b serves each turn, so the ids are set to 0 again before rasterband_create:
    // a band must not start out with the id of the one before it.
    b.sequence_nbr = i + 1;
    b.rasterband_id = 0;
    b.raster_id = 0;
    throw_if(rasterband_create(server_, &b, &column, attr.colormap, attr.colormap_length));
    bandList[i] = b;
    bandList[i].raster_id = raster_id;
    int rc = 0;
    if (have_params)
      rc = DB_rasterband_set_serialized_object(server_->conn, column.rastercolumn_id, raster_id, b.rasterband_id,
                                               RASTER_OBJECT_COMPRESSION, params, 8, 0);
    if (rc == 0) rc = raster_add_band(server_, column.rastercolumn_id, b.rasterband_id, raster_id, &column);
    if (rc != 0) {
      // A band not attached is not reached by the raster's deletion: it goes here.
      if (!geoRaster) DB_rasterband_def_delete(server_->conn, &b);
      // The entry is cleared so that bandList does not keep the id of a band that was never
      // attached. Bands attached in earlier turns stay listed and are removed with the raster.
      bandList[i] = _TZ_RasterBandRecord{};
      throw rc;
    }
  }
  if (geoRaster)
    for (int32_t i = 0; i < bandCount; ++i) {
      // On GeoRaster the ids are replaced by the band's position, 1 to bandCount, once all bands
      // have been attached under the ids they were created with.
      bandList[i].rasterband_id = i + 1;
      bandList[i].sequence_nbr = i + 1;
    }
}

// Puts a compression code into bits 10 to 15 of band_types and leaves the other bits alone; code 2
// adds 2 << 10 = 0x800. For GeoRaster the code is translated first: 1 becomes 4 and 2 becomes 6,
// while 3 is refused before the table is read. Comparing as unsigned refuses negative codes
// together with those that are too large.
void RasterOperation::setCompression(_TZ_RasterBandRecord& band, int32_t code) {
  if (geoRaster) {
    if (uint32_t(code) >= 7) throw int(TZE_INVALID_COMPRESSION_TYPE);
    if (code == 3) throwExtendedError(TZE_INVALID_COMPRESSION_TYPE, "JP2 compression not supported on Oracle GeoRaster.");
    static const int32_t kMap[7] = {0, 4, 6, 0, 4, 5, 6};
    code = kMap[code];
  }
  // A code that does not fit the compression bits is refused rather than stored as another code.
  if (uint32_t(code) > 0x3f) throw int(TZE_INVALID_COMPRESSION_TYPE);
  band.band_types = (band.band_types & ~(0x3f << 10)) | ((code & 0x3f) << 10);
}

namespace {

// Whether a replacement keeps the existing band's pyramid usable.
bool compatible_pyramids(TzeRasterBand& existing, const _TZ_RasterBandRecord& e, const _TZ_RasterBandRecord& r) {
  if ((e.band_flags & RASTER_FLAG_INTERPOLATION_MASK) != (r.band_flags & RASTER_FLAG_INTERPOLATION_MASK)) return false;
  // Level 1 kept for a band that now skips it would stay stored unsaid, and the levels above it would not be those
  // built from level 0: the skip must be the same both ways.
  if ((e.band_flags & RASTER_FLAG_SKIP_LEVEL1) != (r.band_flags & RASTER_FLAG_SKIP_LEVEL1)) return false;
  // The levels are laid out from the band's origin. Without a virtual origin they stay usable only
  // if the new extent does not move that origin. A band that has a virtual origin needs a
  // replacement that has one too.
  if (!(e.band_flags & RASTER_FLAG_VIRTUAL_ORIGIN)) {
    const HxShapeEnvelope env{r.eminx, r.eminy, r.emaxx, r.emaxy};
    if (existing.isOriginMoved(env)) return false;
  } else if (!(r.band_flags & RASTER_FLAG_VIRTUAL_ORIGIN)) {
    return false;
  }
  return true;
}

}  // namespace

// Compares the existing band's top level a with the replacement's b. If the pyramids are
// compatible, a = 3 and b = 5 builds on from level 3, equal levels build nothing, and a = 5 with b
// = 3 builds nothing and saves levels 4 to 5. If they are not compatible, all levels from 1 (2
// when level 1 is skipped) up to a are saved and buildFromLevel is left as it was. An existing
// band without levels changes nothing.
void RasterOperation::savePyramid(const _TZ_RasterBandRecord& existing, const _TZ_RasterBandRecord& replacing) {
  TzeRasterBand e(&existing), r(&replacing);
  const int32_t a = e.getMaxLevel(), b = r.getMaxLevel();
  if (a == 0) return;
  int32_t c = (existing.band_flags & RASTER_FLAG_SKIP_LEVEL1) ? 2 : 1;
  const bool ok = compatible_pyramids(e, existing, replacing);
  if (ok && a < b) {
    buildFromLevel = a;
    return;
  }
  if (ok) {
    buildFromLevel = -1;
    if (a == b) return;
    c = b + 1;
  }
  savedFromLevel = c;
  savedToLevel = a;
  throw_if(DB_rasterband_save_pyramid(server_->conn, &existing, e.getBlockExtentByLevel(c), c, a));
}

// The counterpart for a change inside one area: it saves only the blocks that area touches, on the
// levels both bands have. With a = 5 and b = 3 that is levels 1 to 3. If the replacement has no
// levels, partialToLevel becomes 0, which buildPartialPyramid takes as nothing to do.
void RasterOperation::savePartialPyramid(const _TZ_RasterBandRecord& existing, const _TZ_RasterBandRecord& replacing,
                                         const HxShapeEnvelope& area) {
  TzeRasterBand e(&existing), r(&replacing);
  const int32_t a = e.getMaxLevel(), b = r.getMaxLevel();
  if (a == 0 || !compatible_pyramids(e, existing, replacing)) return;
  const int32_t c = (existing.band_flags & RASTER_FLAG_SKIP_LEVEL1) ? 2 : 1;
  partialFromLevel = c;
  partialToLevel = a < b ? a : b;
  if (partialToLevel < c) return;
  throw_if(DB_rasterband_save_pyramid(server_->conn, &existing, e.getBlockExtentByLevel(area, c), c, partialToLevel));
}

// Takes the band as an argument because createBands asks before bandList exists. A single pixel
// has nothing to halve, but it counts as such only if its extent is in order.
bool RasterOperation::pyramidSkipped(const _TZ_RasterBandRecord& b) const {
  if (geoRaster || attr.fixed_origin != 0) return true;
  return b.band_width == 1 && b.band_height == 1 && b.eminx <= b.emaxx && b.eminy <= b.emaxy;
}

bool RasterOperation::skipBuildingPyramid() {
  if (bandCount < 1 || pyramidSkipped(bandList[0])) return true;
  TzeRasterBand view(&bandList[0]);
  return view.getMaxLevel() <= 0;
}

// Gives the level for one side: the binary logarithm less an amount that grows with the side,
// rounded to the nearest whole number by adding 0.5 and cutting. For 1000 this is 9.97 - 6 + 0.5 =
// 4.47, so 4; for 5000 it is 12.29 - 7 + 0.5 = 5.79, so 5. Sides up to 64 give 1.
long RasterOperation::getLevel(long n) {
  if (n <= 64) return 1;
  const int k = n <= 1024 ? 6 : n <= 10240 ? 7 : n <= 102400 ? 8 : 9;
  return long(std::log2(double(n)) - k + 0.5);
}

// Takes the larger of the two sides' levels, but for a long thin raster at most 4 more than the
// smaller. 1000000 x 100 gives 11 and 1, so the result is 1 + 4 = 5. When level 1 is skipped a
// result of 1 becomes 2, since the pyramid would otherwise have no stored level.
long RasterOperation::getMaxLevel(long w, long h, bool skip) {
  const long lw = getLevel(w), lh = getLevel(h);
  long r = std::labs(lw - lh) <= 4 ? (lw > lh ? lw : lh) : (lw < lh ? lw : lh) + 4;
  if (skip && r == 1) r = 2;
  return r;
}

bool RasterOperation::isBigEndian() {
  const uint16_t one = 1;
  return *reinterpret_cast<const unsigned char*>(&one) == 0;
}

// ---- RasterInsert ----

// The tiles of one load, copied out of the hand-over so that the next load can come while these are stored.
// The writer stores what it took once it holds this many bytes of tiles (or the last load): arrays long enough to go
// as a binary COPY, short enough that the next load is rarely kept waiting.
constexpr int64_t kWriterBatchBytes = 4 << 20;

struct RasterInsert::WriterBatch {
  std::vector<unsigned char> bytes;  // per tile: 4 bytes for the stored length, then the tile
  // Where each tile's four length bytes start in bytes. Offsets are kept instead of pointers
  // because bytes may move when it grows between loads. The entries run parallel to tiles.
  std::vector<size_t> offsets;
  std::vector<_DB_TileBlock> tiles;
};

namespace {
// Atomic because one thread may set it while others start an insert. 0 means not set, and negative
// settings are stored as 0.
std::atomic<int32_t> pipeline_threads{0};
}  // namespace

void raster_pipeline_set_threads(int32_t threads) { pipeline_threads = threads < 0 ? 0 : threads; }

int32_t raster_pipeline_threads() {
  const int32_t set = pipeline_threads;
  if (set > 0) return set;
  // The standard library may return 0 when it can't tell the number of processors, and then 2
  // threads are used. The cap of 16 applies to this default only: a 64-way machine gives 16, while
  // a configured value is taken as it is.
  const unsigned machine = std::thread::hardware_concurrency();
  return machine == 0 ? 2 : int32_t(std::min(machine, 16u));
}

RasterInsert::RasterInsert(_SV_StreamRecord* s, bool threaded_)
    : RasterOperation(s, threaded_), writerBatch_(new WriterBatch) {
  // The encoders keep pace with the pyramid's builders; one of each is the form on one thread.
  pyramidThreads_ = raster_pipeline_threads();
  encoderCount = pyramidThreads_;
  if (pyramidThreads_ == 1) decoderCount = 1;
  // The reading method is chosen once here, so run does not need to know whether the load uses a
  // writer thread.
  readTiles = threaded_ ? &RasterInsert::readTilesThreaded : &RasterInsert::readTilesRegular;
}

RasterInsert::~RasterInsert() {
  // Every path that starts threads joins them; this only backs that up so no thread outlives its operation.
  abortThreads();
  delete[] encoders;
  delete[] decoders;
  delete[] encoderArgs;
  delete[] decoderArgs;
}

void RasterInsert::run() {
  readRasterAttr();
  check();
  // The raster, its bands and tiles go in one transaction with the row that names it (committed by the row's
  // insert): a session killed on the way leaves nothing, never a raster without a row.
  DbRasterWorkInOneTransaction one(server_->conn);
  // The order is fixed by what each step needs. The row's value and the band list both need the
  // ids that createRaster obtains, and the client must have the band ids before it sends tiles,
  // because clientTileRefusal turns away a tile naming another band.
  createRaster();
  setRasterValue(rasterValueIndex);
  writeRasterBandList();
  (this->*readTiles)(bandList[0]);
  // Comes last because the upper levels are computed from the level 0 tiles, which must all have
  // been stored by then.
  buildPyramid();
}

void RasterInsert::check() {
  // The band count sizes the band list: a raster has at least one band and not more than a band list can carry.
  if (attr.band_count < 1 || attr.band_count > CH_MAX_LIST_ITEMS) throw int(TZE_INVALID_PARAM_VALUE);
  if (attr.fixed_origin != 0 && geoRaster) throw int(TZE_UNSUPPORTED);
  checkRasterSize(attr.raster_width, attr.raster_height, attr.colormap_length > 0);
  checkVirtualOrigin();
}

// Makes sure that a client's own tile origin lies on the raster's pixel grid, at or beyond the
// upper left corner of the extent. An origin off the grid would cut tiles through the middle of
// pixels.
void RasterInsert::checkVirtualOrigin() {
  if (!(attr.flags & RASTER_ATTR_VIRTUAL_ORIGIN)) return;
  if (column.coordref == nullptr || geoRaster) throw int(TZE_IMAGE_ORIGIN_NOT_ALLOWED);
  // A raster of one pixel has no cell size on either axis, so there is no grid to compare the
  // origin with.
  if (attr.fixed_origin != 0 || (attr.raster_width == 1 && attr.raster_height == 1)) return;
  const HxShapeEnvelope e = attrExtent();
  if (TZS_lfloat_compare(e.minx, attr.origin_x) < 0 || TZS_lfloat_compare(e.maxy, attr.origin_y) > 0)
    throw int(TZE_INVALID_IMAGE_ORIGIN);
  // An axis of one pixel has no cell size to keep: only the other axis is checked. A distance that holds no whole
  // cell (a count of 0) is not a whole number of cells.
  auto whole_cells = [](double distance, double cell, double magnitude) {
    if (!(cell > 0) || !std::isfinite(cell)) return false;
    // The count is rounded to the nearest whole number and the cell size it implies is compared
    // with the real one. Distance 110 and cell 1 give n = 110.5, cut to 110, and 110 / 110 is
    // again 1. Distance 7.5 gives 8, and 7.5 / 8 = 0.9375 is compared with 1. The negated test
    // also turns away NaN, and the upper bound keeps the conversion to int defined.
    const double n = distance / cell + 0.5;
    if (!(n >= 1) || n > 2147483647.0) return false;
    return TZS_cell_size_equal(cell, distance / int(n), magnitude) != 0;
  };
  if (attr.raster_width > 1 && !whole_cells(e.maxx - attr.origin_x, getCellWidth(e, attr.raster_width - 1), e.maxx))
    throw int(TZE_INVALID_IMAGE_ORIGIN);
  if (attr.raster_height > 1 && !whole_cells(attr.origin_y - e.miny, getCellHeight(e, attr.raster_height - 1), e.maxy))
    throw int(TZE_INVALID_IMAGE_ORIGIN);
}

void RasterInsert::createRaster() {
  _TZ_RasterRecord r{};
  r.rastercolumn_id = column.rastercolumn_id;
  throw_if(raster_create(server_, &r, &column));
  // The id is kept before the bands are created, so that rollback, which does nothing without an
  // id, can still delete the raster if one of its bands fails.
  rasterId = r.raster_id;
  createBands(rasterId);
}

bool RasterInsert::ownsBand(int32_t band_id) const {
  for (int32_t i = 0; i < bandCount; ++i)
    if (bandList[i].rasterband_id == band_id) return true;
  return false;
}

// Returns the words for the first rule a tile breaks, or an empty string if it may be stored. The
// band is tested first, since the window describes this raster's bands and means nothing for
// another's. The upper length limit matters for memory too: the callers size their blocks from the
// same limit.
std::string client_tile_refusal(const _TZ_RasterTileRecord& t, bool own_band, const TzeEnvelope& window,
                                const char* window_name, int32_t min_length, int32_t max_length) {
  const std::string tile = "Tile (column " + std::to_string(t.col) + ", row " + std::to_string(t.row) + ")";
  const std::string band = " of band " + std::to_string(t.rasterband_id);
  if (!own_band)
    return tile + " names band " + std::to_string(t.rasterband_id) + ", which is not a band of this raster.";
  if (t.level != 0)
    return tile + band + " is at level " + std::to_string(t.level) + "; a client sends level 0 tiles only.";
  if (t.length < min_length || t.length > max_length)
    return tile + band + " holds " + std::to_string(t.length) + " bytes; a tile holds " + std::to_string(min_length) +
           " to " + std::to_string(max_length) + ".";
  if (!window.contains(t.col, t.row))
    return tile + band + " lies outside " + window_name + ": tile columns " + std::to_string(window.minx) + " to " +
           std::to_string(window.maxx) + ", rows " + std::to_string(window.miny) + " to " +
           std::to_string(window.maxy) + ".";
  return {};
}

std::string RasterInsert::clientTileRefusal(const _TZ_RasterTileRecord& t, int32_t max_length) {
  // The range starts out inverted, which marks it as not yet worked out; the first tile fills it
  // in from band 0 and later tiles reuse it.
  if (clientTiles_.maxx < clientTiles_.minx) {
    TzeRasterBand view(&bandList[0]);
    clientTiles_ = *view.getBlockExtent();
  }
  return client_tile_refusal(t, ownsBand(t.rasterband_id), TzeEnvelope(clientTiles_), clientTilesName_, 1, max_length);
}

// Returns a block whose first four bytes are room for the stored length, with the tile's data
// placed right behind them. The insert call expects this layout. Memory from an earlier call is
// used again as it is, so slot_size counts on the first call only.
unsigned char* RasterInsert::tileDataInit(_TZ_RasterTileRecord& tile, int32_t slot_size) {
  char* m = tileMemory.size() > 0 ? tileMemory.data() : tileMemory.alloc(int64_t(slot_size) + 4);
  if (m == nullptr) throw int(TZE_OUT_OF_SVMEM);
  tile.data = reinterpret_cast<unsigned char*>(m) + 4;
  return reinterpret_cast<unsigned char*>(m);
}

// Receives one load into a buffer the caller has reset. A transport failure and an error recorded
// in the load itself are treated alike. On success the client waits for a word from the server,
// which is what BufferInHand stands for.
void RasterInsert::receiveLoad() {
  int rc = RB_receive_buffer(rasterBuffer->load(), channel);
  if (rc == 0) rc = RB_get_error(rasterBuffer->load());
  if (rc != 0) {
    // What the client sent (or meant to) is not known: nothing more is owed on the exchange.
    channelState = RasterChannelState::Idle;
    throw rc;
  }
  channelState = RasterChannelState::BufferInHand;
}

// Returns false if the client ended at once with an empty last load: the raster then simply has no
// tiles. An empty load that is not marked as the last is refused as invalid data.
bool RasterInsert::receiveFirstLoad() {
  if (rasterBuffer == nullptr) throw int(TZE_OUT_OF_CONTEXT);
  rasterBuffer->reset();
  receiveLoad();
  RB_BUFFER* rb = rasterBuffer->load();
  if (!RB_is_empty(rb)) return true;
  if (!RB_is_last(rb)) throw int(TZE_INVALID_RASTER_DATA);
  channelState = RasterChannelState::Idle;
  return false;
}

// The 0 tells the client that its load was accepted and the next one may come. The state changes
// as soon as the 0 is out and before the receive, so that a failure in between is closed by
// draining a load and not by writing into one.
void RasterInsert::requestNextLoad() {
  rasterBuffer->reset();
  if (CH_write_long(channel, 0) != 0 || CH_flush(channel) != 0) throw int(TZE_NET_FAILURE);
  channelState = RasterChannelState::BufferRequested;
  receiveLoad();
}

// The form without a writer thread: each tile is stored before the next is taken from the load,
// and a new load is requested only when the present one is used up.
void RasterInsert::readTilesRegular(const _TZ_RasterBandRecord& band) {
  if (!receiveFirstLoad()) return;
  RB_BUFFER* rb = rasterBuffer->load();
  nodax::TzeRasterTile tile(band, nullptr);
  const int32_t slot = tile.compressedBound();
  _TZ_RasterTileRecord rec{};
  unsigned char* block = tileDataInit(rec, slot);
  for (;;) {
    // After the last load the client waits for the request's answer only: a failure from here goes there.
    if (RB_is_last(rb)) channelState = RasterChannelState::Idle;
    _TZ_RasterTileRecord t{};
    int rc;
    while ((rc = RB_get_tile(rb, &t, 0)) == 0) {
      const std::string refused = clientTileRefusal(t, slot);
      if (!refused.empty()) throwExtendedError(TZE_INVALID_RASTER_DATA, refused.c_str());
      // The tile is moved behind the four length bytes of the block. It fits because
      // clientTileRefusal was given the slot size as its upper limit just above.
      std::memcpy(block + 4, t.data, size_t(t.length));
      throw_if(db_call(gate_, [&] {
        return DB_execute_insert_tile(dbStream_, 0, t.rasterband_id, t.row, t.col, t.level, block, t.length);
      }));
    }
    if (rc != TZE_FINISHED) throw rc;
    if (RB_is_last(rb)) {
      channelState = RasterChannelState::Idle;
      throw_if(int(flushTileBuffer(false)));
      return;
    }
    requestNextLoad();
    if (RB_is_empty(rb)) {
      channelState = RasterChannelState::Idle;
      return;
    }
  }
}

void* RasterInsert::ThreadMainWriteTiles(void* op) {
  static_cast<RasterInsert*>(op)->writeTilesThreaded();
  return nullptr;
}

// Moves the tiles of the load in hand into the batch, behind any that earlier loads left there.
// The caller holds the hand-over's lock, so nothing here touches the database. A refused tile ends
// the loop before it is added.
int RasterInsert::takeHeldTiles(WriterBatch& batch) {
  // Finds the end of what is already held. After one tile at offset 0 with 100 bytes, used is 104:
  // the next tile's length bytes go to 104 and its data to 108.
  size_t used = batch.offsets.empty() ? 0 : batch.offsets.back() + 4 + size_t(batch.tiles.back().length);
  int rc = 0;
  for (;;) {
    // Room for the largest tile after those taken: the vector only grows, so a load costs no allocation.
    const size_t need = used + 4 + size_t(slotSize);
    if (batch.bytes.size() < need) batch.bytes.resize(std::max(need, 2 * batch.bytes.size()));
    rc = handOver.getTile(&writerTile, batch.bytes.data() + used + 4, slotSize);
    if (rc != 0) break;
    // A client's tile goes only into a band of this raster, at level 0, inside the band's tile range.
    if (clientTilesOnly_) {
      std::string refused = clientTileRefusal(writerTile, slotSize);
      if (!refused.empty()) return refuseTile(std::move(refused));
    }
    batch.tiles.push_back(_DB_TileBlock{writerTile.rasterband_id, writerTile.row, writerTile.col, writerTile.level,
                                        nullptr, writerTile.length});
    batch.offsets.push_back(used);
    used += 4 + size_t(writerTile.length);
  }
  return rc == TZE_FINISHED ? 0 : rc;
}

int RasterInsert::storeBatch(WriterBatch& batch) {
  // The pointers are filled in only now, when bytes no longer grows. Set while the tiles were
  // being collected, they would dangle after the next resize.
  for (size_t i = 0; i < batch.tiles.size(); ++i) batch.tiles[i].prefix = batch.bytes.data() + batch.offsets[i];
  const int rc =
      db_call(gate_, [&] { return DB_execute_insert_tiles(dbStream_, batch.tiles.data(), int(batch.tiles.size())); });
  // The lists are emptied even when the insert failed, and bytes keeps its size, so the next batch
  // starts at offset 0 in memory that is already there.
  batch.tiles.clear();
  batch.offsets.clear();
  return rc;
}

// The consumer side of the hand-over, used both for the client's tiles and for the pyramid's. It
// takes a load under the lock and stores it without the lock, holding only the gate. The loop ends
// after the last load, after a failure or when handOver.ended is set.
void RasterInsert::writeTilesThreaded() {
  WriterBatch& batch = *writerBatch_;
  handOver.lock();
  for (;;) {
    handOver.waitToRemoveData();
    if (!handOver.holding() || handOver.ended) {
      // Told that nothing more comes (a failure elsewhere): what is held is not stored.
      handOver.release();
      handOver.conditions[1].broadcast();
      break;
    }
    int rc;
    try {
      rc = takeHeldTiles(batch);
    } catch (const std::bad_alloc&) {
      rc = TZE_OUT_OF_SVMEM;
    }
    // Read before the release and the unlock, because the producer may put the next load into
    // handOver right after that and change the flag.
    const bool last = handOver.last != 0;
    handOver.release();
    handOver.conditions[1].broadcast();
    // The load's room goes back at once: the next load comes while the tiles are stored, the tiles of a few
    // loads in one array (a binary COPY).
    handOver.unlock();
    // The test for an empty batch stands before the calls to back(), which are undefined on an
    // empty vector. A small load that is not the last stays in the batch and waits for more.
    if (rc == 0 && (last || batch.offsets.empty() ||
                    batch.offsets.back() + size_t(batch.tiles.back().length) >= size_t(kWriterBatchBytes)))
      rc = storeBatch(batch);
    if (rc == 0 && last) {
      channelState = RasterChannelState::Idle;
      rc = int(flushTileBuffer(false));
    }
    handOver.lock();
    // The first error is the one kept. The broadcast wakes a producer waiting for room, which
    // would otherwise wait for ever on a writer that is about to stop.
    if (rc != 0) {
      if (handOver.error == 0) handOver.error = rc;
      handOver.conditions[1].broadcast();
    }
    if (rc != 0 || last) break;
  }
  handOver.unlock();
}

// Receives loads on this thread while a writer thread stores them. The two meet only at handOver:
// this thread waits for room, passes its load on and asks the client for the next, so one load can
// be on its way while the one before is being stored.
void RasterInsert::readTilesThreaded(const _TZ_RasterBandRecord& band) {
  if (!receiveFirstLoad()) return;
  nodax::TzeRasterTile tile(band, nullptr);
  slotSize = tile.compressedBound();
  rasterId = band.raster_id;
  throw_if(handOver.initialize(*rasterBuffer));
  // Set before the thread exists, as is slotSize above, because the writer reads both without a
  // lock.
  clientTilesOnly_ = true;
  // The writer calls the database while this thread talks to the client: the gate goes to whoever calls. It goes
  // before any buffer lock is taken.
  SvDbGateRelease release(gate_);
  handOver.lock();
  handOver.error = 0;
  handOver.last = 0;
  handOver.ended = false;
  handOver.unlock();
  throw_if(writerThread.create(&RasterInsert::ThreadMainWriteTiles, this));
  writerRunning = true;
  try {
    for (;;) {
      const bool last = RB_is_last(rasterBuffer->load()) != 0;
      if (last) channelState = RasterChannelState::Idle;
      // An error of the writer is noticed here, one load or more after it happened. It is copied
      // out before the unlock and thrown without the lock held, since abortThreads takes that lock
      // itself.
      handOver.lock();
      handOver.waitToAddData();
      if (handOver.error != 0) {
        const int32_t e = handOver.error;
        handOver.unlock();
        throw int(e);
      }
      // The load moves to the hand-over before the next is requested, because requestNextLoad
      // resets rasterBuffer.
      handOver.receive(*rasterBuffer);
      handOver.conditions[3].signal();
      handOver.unlock();
      if (last) break;
      requestNextLoad();
      if (RB_is_empty(rasterBuffer->load())) {
        // A load without tiles ends the reception: the writer finishes with it as the last.
        rasterBuffer->last = 1;
        RB_set_last(rasterBuffer->load(), 0);
      }
    }
  } catch (int) {
    // The writer is joined before the exception goes on: the thread works on this object and the
    // stream, and the caller may roll back next.
    abortThreads();
    clientTilesOnly_ = false;
    throw;
  }
  writerThread.join();
  writerRunning = false;
  // Has to be switched off before the pyramid is built. Its tiles pass through the same writer at
  // levels above 0, and the check for client tiles would refuse them.
  clientTilesOnly_ = false;
  // No lock is needed after the join, because the writer was the last other user of handOver.
  if (handOver.error != 0) {
    channelState = RasterChannelState::Idle;
    throw int(handOver.error);
  }
}

// Removes the raster of a failed insert. Without an id no raster was created and nothing is done.
// The gate is held across the deletion and the commit or rollback that follows, so no other call
// on the connection falls in between.
void RasterInsert::rollback() {
  if (rasterId <= 0) return;
  SvDbGateHold hold(gate_);
  _DB_InstanceRecord* conn = server_->conn;
  int rc = 0;
  {
    // The deletion stands or falls whole, never half a raster.
    DbRasterWorkInOneTransaction one(conn);
    rc = DB_raster_def_delete(conn, column.rastercolumn_id, rasterId, 1);
  }
  if (rc == 0) {
    rc = DB_trans_updt_commit(conn);
  } else if (!db_is_user_trans(conn) && DB_trans_updt_rollback(conn) == 0) {
    // Outside a user transaction nothing of the load was committed (run): the rollback takes all of it.
    rc = 0;
  }
  throw_if(rc);
}

// ---- The pyramid pipeline ----

int32_t RasterInsert::getInterleave() const { return bandCount > 0 ? raster_types_interleave(bandList[0].band_types) : 0; }

void* RasterInsert::ThreadMainDecoder(void* p) {
  auto* a = static_cast<WorkerArg*>(p);
  a->op->decoderThreaded(*a->worker);
  return nullptr;
}

void* RasterInsert::ThreadMainEncoder(void* p) {
  auto* a = static_cast<WorkerArg*>(p);
  a->op->encoderThreaded(*a->worker);
  return nullptr;
}

// Prepares and starts the storing half of the pipeline: encoders take tiles from encodeQueue,
// compress them into writerBuffer, and full buffers go through handOver to the writer thread.
// Buffers and encoders are made on the first call and kept; flags, errors and leftover loads are
// reset on each call.
void RasterInsert::startWriter() {
  if (sourceBuffer == nullptr) throw int(TZE_OUT_OF_CONTEXT);
  encodeQueue.lock();
  encodeQueue.ended = false;
  encodeQueue.error = 0;
  encodeQueue.unlock();
  if (writerBuffer == nullptr) {
    writerBuffer = sourceBuffer->duplicate();
    if (writerBuffer == nullptr) throw int(TZE_OUT_OF_SVMEM);
  } else {
    writerBuffer->reset();
  }
  if (encoders == nullptr) {
    nodax::TzeRasterTile tile(bandList[0], nullptr);
    tilePixels = tile.pixelCount();
    tileDataBytes = tile.dataSize();
    tileWidth = tile.width();
    tileHeight = tile.height();
    // readTilesThreaded may have set slotSize already, and that value is kept. Both come from
    // compressedBound of the raster's tile.
    if (slotSize == 0) slotSize = tile.compressedBound();
    throw_if(handOver.initialize(*sourceBuffer));
    // Room for about as many raw tiles as one load's worth of memory holds, and at least one:
    // 1000000 bytes and tiles of 65536 bytes give 15 + 1 = 16.
    encodeQueue.initialize(slotSize, sourceBuffer->size() / tile.dataAndMaskSize() + 1);
    encoders = new (std::nothrow) RasterCodecThreaded[size_t(encoderCount)];
    encoderArgs = new (std::nothrow) WorkerArg[size_t(encoderCount)];
    if (encoders == nullptr || encoderArgs == nullptr) throw int(TZE_OUT_OF_SVMEM);
    for (int32_t i = 0; i < encoderCount; ++i) {
      throw_if(encoders[i].initialize(slotSize, sourceBuffer->errorLog()));
      encoderArgs[i] = WorkerArg{this, &encoders[i]};
    }
  }
  handOver.lock();
  handOver.error = 0;
  handOver.last = 0;
  handOver.ended = false;
  handOver.release();
  handOver.unlock();
  throw_if(writerThread.create(&RasterInsert::ThreadMainWriteTiles, this));
  writerRunning = true;
  // Set before the threads are created, so that if one of them can't be started abortThreads still
  // joins those that were.
  encodersRunning = true;
  for (int32_t i = 0; i < encoderCount; ++i) throw_if(encoders[i].thread.create(&RasterInsert::ThreadMainEncoder, &encoderArgs[i]));
}

// Starts the reading half. It must follow startWriter, which sets slotSize and the tile sizes used
// here.
void RasterInsert::startDecoders() {
  if (decoders == nullptr) {
    if (fetchMemory_.alloc(int64_t(slotSize) * 4) == nullptr) throw int(TZE_OUT_OF_SVMEM);
    // Four slots match the four blocks that fetchTileArrayThreaded fetches at a time. It can queue
    // all of them without waiting, and the decoders can put out all their results before the first
    // is read, so neither side blocks the other.
    decodeInQueue.initialize(slotSize, 4);
    decodeOutQueue.initialize(slotSize, 4);
    decoders = new (std::nothrow) RasterCodecThreaded[size_t(decoderCount)];
    decoderArgs = new (std::nothrow) WorkerArg[size_t(decoderCount)];
    if (decoders == nullptr || decoderArgs == nullptr) throw int(TZE_OUT_OF_SVMEM);
    for (int32_t i = 0; i < decoderCount; ++i) {
      throw_if(decoders[i].initialize(slotSize, sourceBuffer->errorLog()));
      decoderArgs[i] = WorkerArg{this, &decoders[i]};
    }
  }
  decodeInQueue.lock();
  decodeInQueue.ended = false;
  decodeInQueue.error = 0;
  decodeInQueue.unlock();
  decodeOutQueue.lock();
  decodeError = 0;
  decodeOutQueue.unlock();
  decodersRunning = true;
  for (int32_t i = 0; i < decoderCount; ++i) throw_if(decoders[i].thread.create(&RasterInsert::ThreadMainDecoder, &decoderArgs[i]));
}

// Takes a tile, decodes it and puts the result out until the input queue is ended and empty. The
// tile is copied into the worker under the lock, because its slot is free for reuse from then on,
// and the slow decoding runs with no lock held. With several decoders the results may come out in
// another order than they went in.
void RasterInsert::decoderThreaded(RasterCodecThreaded& worker) {
  for (;;) {
    decodeInQueue.lock();
    decodeInQueue.waitToRemoveData();
    if (decodeInQueue.empty()) {
      decodeInQueue.unlock();
      return;
    }
    const bool has = worker.putTile(decodeInQueue.getTile(), tileWidth, tileHeight, 0);
    decodeInQueue.conditions[1].broadcast();
    decodeInQueue.unlock();
    const int rc = has ? worker.decode() : 0;
    decodeOutQueue.lock();
    decodeOutQueue.waitToAddData();
    // A tile that does not decode still goes out, empty, so the reader counts it; its code stops the build.
    if (rc != 0 && decodeError == 0) decodeError = rc;
    decodeOutQueue.putTile(worker.getTile());
    decodeOutQueue.conditions[3].signal();
    decodeOutQueue.unlock();
    worker.readyForNext();
  }
}

// Passes a full writerBuffer to the writer thread and empties it for more tiles. The caller
// already holds writerBuffer's lock and handOver's is taken inside it; stopWriter uses the same
// order, and reversing it in one place could deadlock.
bool RasterInsert::handOverWriterBuffer(int32_t* error) {
  handOver.lock();
  handOver.waitToAddData();
  if (handOver.error != 0 || handOver.ended) {
    *error = handOver.error != 0 ? handOver.error : TZE_FAILURE;
    handOver.unlock();
    return false;
  }
  handOver.receive(*writerBuffer);
  handOver.conditions[3].signal();
  handOver.unlock();
  writerBuffer->reset();
  return true;
}

void RasterInsert::encoderThreaded(RasterCodecThreaded& worker) {
  // Records the first error and wakes both sides of the queue: the other encoders waiting for
  // tiles and the pyramid builder waiting for room in insertTile. Both then see the error and
  // stop.
  auto fail = [&](int32_t code) {
    encodeQueue.lock();
    if (encodeQueue.error == 0) encodeQueue.error = code;
    encodeQueue.conditions[3].broadcast();
    encodeQueue.conditions[1].broadcast();
    encodeQueue.unlock();
  };
  encodeQueue.lock();
  encodeQueue.waitToRemoveData();
  while (encodeQueue.error == 0) {
    if (encodeQueue.empty()) {
      // The end is looked at only when the queue is empty, so tiles queued before the end are
      // still encoded. An error, tested by the loop itself, stops at once and leaves them.
      if (encodeQueue.ended) break;
      encodeQueue.waitToRemoveData();
      continue;
    }
    const bool has = worker.putTile(encodeQueue.getTile(), tileWidth, tileHeight, quality);
    encodeQueue.conditions[1].signal();
    encodeQueue.unlock();
    if (has) {
      int rc = worker.encode();
      if (rc != 0) {
        fail(rc);
        return;
      }
      writerBuffer->lock();
      writerBuffer->waitToAddData();
      rc = writerBuffer->putTileRaw(worker.getTile(), true);
      // A full buffer is handed over and the same tile is tried again, so no tile is lost at the
      // change. The lock on writerBuffer is kept throughout, which keeps the other encoders from
      // filling the emptied buffer first.
      while (rc == RB_LOAD_FULL) {
        int32_t e = 0;
        if (!handOverWriterBuffer(&e)) {
          writerBuffer->unlock();
          fail(e);
          return;
        }
        rc = writerBuffer->putTileRaw(worker.getTile(), true);
      }
      worker.readyForNext();
      writerBuffer->conditions[1].broadcast();
      writerBuffer->unlock();
      if (rc != 0) {
        fail(rc);
        return;
      }
    } else {
      worker.readyForNext();
    }
    encodeQueue.lock();
    encodeQueue.waitToRemoveData();
  }
  encodeQueue.unlock();
}

// The entry for finished pyramid tiles into the encoding half. The data is copied into the queue,
// so the caller may reuse its memory on return. Tiles without data are not stored, nor are those
// of level 1 when the band skips it. An encoder's failure is thrown here, on the thread that
// builds the pyramid.
void RasterInsert::insertTile(const TzeTileData& data, TzeRasterBand& band, int32_t row, int32_t col, int32_t level,
                              int32_t band_id) {
  const _TZ_RasterBandRecord* b = band.getHandle();
  if (data.length == 0) return;
  if (level == 1 && (b->band_flags & RASTER_FLAG_SKIP_LEVEL1)) return;
  _TZ_RasterTileRecord rec{};
  // A band_id of 0 means the band passed in; any other value stores the tile under that band
  // instead.
  rec.rasterband_id = band_id != 0 ? band_id : b->rasterband_id;
  rec.band_types = b->band_types;
  rec.row = row;
  rec.col = col;
  rec.level = level;
  rec.data = reinterpret_cast<const unsigned char*>(data.data);
  rec.length = data.length;
  rec.pixels = tilePixels;
  rec.data_bytes = tileDataBytes;
  encodeQueue.lock();
  encodeQueue.waitToAddData();
  if (encodeQueue.error != 0) {
    const int32_t e = encodeQueue.error;
    encodeQueue.unlock();
    throw int(e);
  }
  encodeQueue.putTile(&rec);
  encodeQueue.conditions[3].broadcast();
  encodeQueue.unlock();
}

// Lets the decoders finish what is queued and joins them. Does nothing when they are not running,
// so abortThreads can call it at any time.
void RasterInsert::stopDecoders() {
  if (!decodersRunning) return;
  decodeInQueue.lock();
  decodeInQueue.ended = true;
  decodeInQueue.conditions[3].broadcast();
  decodeInQueue.unlock();
  for (int32_t i = 0; i < decoderCount; ++i) decoders[i].thread.join();
  decodersRunning = false;
}

// The orderly end, in the order the tiles flow: the encoders are joined first so that writerBuffer
// holds their last tiles, then this buffer is handed over as the last load, then the writer is
// joined. Joining the writer earlier would hang, since it waits for a last load.
void RasterInsert::stopWriter() {
  if (!encodersRunning && !writerRunning) return;
  encodeQueue.lock();
  encodeQueue.ended = true;
  encodeQueue.conditions[3].broadcast();
  encodeQueue.unlock();
  for (int32_t i = 0; i < encoderCount; ++i) encoders[i].thread.join();
  encodersRunning = false;
  writerBuffer->lock();
  writerBuffer->last = 1;
  handOver.lock();
  // If the writer has already failed it takes no more loads, so none is handed over. An encoder's
  // error is not looked at yet: the writer is still waiting and needs its last load to come to an
  // end.
  int32_t err = handOver.error;
  if (err == 0) {
    handOver.waitToAddData();
    err = handOver.error;
    if (err == 0) {
      handOver.receive(*writerBuffer);
      handOver.last = 1;
      handOver.conditions[3].signal();
    }
  }
  handOver.unlock();
  writerBuffer->reset();
  writerBuffer->unlock();
  writerThread.join();
  writerRunning = false;
  // Both threads' errors are read after the joins, the writer's before the encoders'.
  if (err == 0) err = handOver.error;
  if (err == 0) err = encodeQueue.error;
  if (err != 0) {
    channelState = RasterChannelState::Idle;
    throw int(err);
  }
  flushTileBuffer(true);
}

// The hard stop after a failure. Unlike stopWriter it sets an error on encodeQueue and ended on
// handOver, so queued tiles and a held load are dropped, and it broadcasts both conditions to wake
// whoever waits for room or for tiles. It also serves the reception phase, where only the writer
// runs, and a second call finds nothing left to do.
void RasterInsert::abortThreads() {
  stopDecoders();
  if (encodersRunning || writerRunning) {
    encodeQueue.lock();
    encodeQueue.ended = true;
    // An error already recorded is kept, so the real cause is not replaced by the general
    // TZE_FAILURE.
    if (encodeQueue.error == 0) encodeQueue.error = TZE_FAILURE;
    encodeQueue.conditions[3].broadcast();
    encodeQueue.conditions[1].broadcast();
    encodeQueue.unlock();
    handOver.lock();
    handOver.ended = true;
    handOver.conditions[3].broadcast();
    handOver.conditions[1].broadcast();
    handOver.unlock();
    if (encodersRunning)
      for (int32_t i = 0; i < encoderCount; ++i) encoders[i].thread.join();
    encodersRunning = false;
    writerThread.join();
    writerRunning = false;
  }
}

// Fetches up to four neighbouring blocks and decodes them on the decoder threads. array is a 2 x 2
// window starting at env's smallest row and column, indexed row * 2 + column: with env starting at
// row 4 and column 6, the block at row 5, column 6 lands in array[2].
void RasterInsert::fetchTileArrayThreaded(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env,
                                          int level, TzeTileData* array) {
  const _TZ_RasterBandRecord* b = band.getHandle();
  const int64_t range[4] = {env.minx, env.miny, env.maxx, env.maxy};
  band.getBlockExtent();
  const int ox = level == 0 ? int(band.originOffsetX()) : 0, oy = level == 0 ? int(band.originOffsetY()) : 0;
  // Lengths are cleared first, so a block that is not stored or does not decode reads as empty in
  // the result.
  for (int i = 0; i < 4; ++i) array[i].length = 0;
  throw_if(db_call(gate_, [&] {
    return DB_stream_query_pixel_data(dbStream_, 0, b->rasterband_id, level, range, ox, oy, slotSize);
  }));
  // The read of the (at most four) blocks is finished under one hold of the gate, the blocks copied out, before
  // any queue is waited for and before the writer's next insert (and commit) on the connection.
  int fetched = 0;
  {
    SvDbGateHold hold(gate_);
    for (;;) {
      int row = 0, col = 0, length = 0;
      const unsigned char* bytes = nullptr;
      const int rc = DB_stream_next_pixel_data(dbStream_, &row, &col, &bytes, &length);
      if (rc == TZE_FINISHED) break;
      throw_if(rc);
      const int r = row - env.miny, c = col - env.minx;
      // A block without data, too large for a slot, outside the window or beyond the fourth is
      // passed over. This keeps the copy below inside fetchMemory_, which has four slots.
      if (length <= 0 || length > slotSize || r < 0 || r > 1 || c < 0 || c > 1 || fetched == 4) continue;
      _TZ_RasterTileRecord& rec = fetchedTiles_[fetched];
      rec = _TZ_RasterTileRecord{};
      rec.rasterband_id = b->rasterband_id;
      rec.band_types = b->band_types;
      // The position within the window replaces the block's own, so that a decoded tile, whichever
      // comes out first, can be put in its place by row and col alone.
      rec.row = r;
      rec.col = c;
      rec.level = level;
      unsigned char* copy = reinterpret_cast<unsigned char*>(fetchMemory_.data()) + int64_t(fetched) * slotSize;
      std::memcpy(copy, bytes, size_t(length));
      rec.data = copy;
      rec.length = length;
      rec.pixels = tilePixels;
      rec.data_bytes = tileDataBytes;
      ++fetched;
    }
  }
  for (int i = 0; i < fetched; ++i) {
    decodeInQueue.lock();
    decodeInQueue.waitToAddData();
    decodeInQueue.putTile(&fetchedTiles_[i]);
    decodeInQueue.conditions[3].broadcast();
    decodeInQueue.unlock();
  }
  const int count = fetched;
  const int32_t want = tile.dataAndMaskSize();
  // As many results are awaited as tiles were queued, which works because a decoder puts one tile
  // out for each it takes in, even after a failure. The output queue is thus empty again before an
  // error is thrown.
  for (int i = 0; i < count; ++i) {
    decodeOutQueue.lock();
    decodeOutQueue.waitToRemoveData();
    const _TZ_RasterTileRecord* t = decodeOutQueue.getTile();
    const int at = t->row * 2 + t->col;
    if (t->length > 0 && t->length <= want) {
      std::memcpy(array[at].data, t->data, size_t(t->length));
      array[at].length = t->length;
    }
    decodeOutQueue.conditions[1].broadcast();
    decodeOutQueue.unlock();
  }
  // decodeError is guarded by the output queue's lock. It is cleared as it is read, so the next
  // fetch does not report it again.
  decodeOutQueue.lock();
  const int32_t e = decodeError;
  decodeError = 0;
  decodeOutQueue.unlock();
  if (e != 0) throw int(e);
}

// The form without decoder threads, giving the same 2 x 2 window. Each block is decoded straight
// from the stream's bytes before the next is fetched, so the gate stays held during the decoding
// as well.
void RasterInsert::fetchTileArrayRegular(TzeRasterBand& band, nodax::TzeRasterTile& tile, const TzeEnvelope& env,
                                         int level, TzeTileData* array) {
  const int64_t range[4] = {env.minx, env.miny, env.maxx, env.maxy};
  band.getBlockExtent();
  const int ox = level == 0 ? int(band.originOffsetX()) : 0, oy = level == 0 ? int(band.originOffsetY()) : 0;
  for (int i = 0; i < 4; ++i) array[i].length = 0;
  SvDbGateHold hold(gate_);
  throw_if(DB_stream_query_pixel_data(dbStream_, 0, band.getHandle()->rasterband_id, level, range, ox, oy,
                                   tile.compressedBound()));
  for (;;) {
    int row = 0, col = 0, length = 0;
    const unsigned char* bytes = nullptr;
    int rc = DB_stream_next_pixel_data(dbStream_, &row, &col, &bytes, &length);
    if (rc == TZE_FINISHED) break;
    throw_if(rc);
    const int r = row - env.miny, c = col - env.minx;
    if (r < 0 || r > 1 || c < 0 || c > 1) continue;
    TzeTileData& d = array[r * 2 + c];
    d.length = length > 0 ? tile.decode(reinterpret_cast<const char*>(bytes), length, d.data) : 0;
  }
}

// A negative buildFromLevel comes from savePyramid and means that the levels already stored are
// enough. The channel is set idle first: with the tiles received, a failure here is reported as
// the request's own answer.
void RasterInsert::buildPyramid() {
  channelState = RasterChannelState::Idle;
  if (buildFromLevel < 0 || skipBuildingPyramid()) return;
  drivePyramid(false, buildFromLevel);
}

void RasterInsert::buildPartialPyramid() {
  if (partialToLevel == 0 || skipBuildingPyramid()) return;
  drivePyramid(true, partialToLevel);
}

// Runs work with the whole pipeline up. The decoders are stopped first, as no more tiles are read
// once work is done, and then the writer, which stores what is still queued. On a failure the
// threads are joined before the exception goes on, and a lack of memory leaves as a code like the
// other errors.
void RasterInsert::withPipeline(const std::function<void()>& work) {
  // The threads call the database while this one waits on queues: the gate goes to whoever calls.
  SvDbGateRelease release(gate_);
  try {
    startWriter();
    startDecoders();
    work();
    stopDecoders();
    stopWriter();
  } catch (int) {
    abortThreads();
    throw;
  } catch (const std::bad_alloc&) {
    abortThreads();
    throw int(TZE_OUT_OF_SVMEM);
  }
}

// Must be called inside withPipeline, because slotSize may still be 0 until startWriter has set
// it.
PyramidSetting RasterInsert::pyramidSetting() {
  return PyramidSetting{this, &bandList[0], &stream->owner->errlog, stream->db_stream, gate(), pyramidThreads_, slotSize};
}

// The meaning of level depends on partial: buildPyramid passes the level to build from,
// buildPartialPyramid the highest level to rebuild.
void RasterInsert::drivePyramid(bool partial, int32_t level) {
  // A pixel-interleaved raster keeps one pyramid, its first band's.
  const int32_t bands = getInterleave() == 1 ? 1 : bandCount;
  withPipeline([&] {
    const PyramidSetting setting = pyramidSetting();
    // One pyramid object serves all bands in turn, and setBand moves it to the next. The partial
    // kind also gets the extent from the attributes, which limits the work to the changed area.
    std::unique_ptr<ImagePyramid> pyramid(partial ? new PartialImagePyramid(setting, attrExtent()) : new ImagePyramid(setting));
    for (int32_t i = 0; i < bands; ++i) {
      pyramid->setBand(&bandList[i]);
      pyramid->build(level);
      if (i == 0) sv_phase_pause("pyramid");
    }
  });
}
