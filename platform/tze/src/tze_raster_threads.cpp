/*
 * Moves loads of raster tiles between threads and runs the tile codec on worker threads. A
 * producer fills one load while a second, already flushed, waits to be sent; flushing swaps the
 * two, so no tile is copied. A local buffer takes over a whole load in the same way and then hands
 * out its tiles one by one as copies. The flags that steer this are plain shared state: the wait
 * methods test them under the mutex, and the methods that change them here signal nothing, so
 * callers must hold the lock and wake the other side.
 */
#include "tze/tze_raster_threads.h"

#include <cstring>
#include <new>
#include <system_error>

#include "tze/tze_errors.h"

// Joins an earlier run first, because assigning to a std::thread that is still joinable ends the
// program; the call can therefore block.
int TzeThread::create(Routine routine, void* arg) {
  join();
  try {
    // The lambda copies the pointer only, so whatever arg points to must outlive the thread. The
    // routine's result is dropped.
    t_ = std::thread([routine, arg] { routine(arg); });
  } catch (const std::system_error&) {
    return TZE_OUT_OF_SVMEM;
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

// ---- TzeRasterBuffer ----

int TzeRasterBuffer::create(int32_t size, TZ_CHANNEL* channel, TZ_ERRLOG* errlog, TzeRasterBuffer** out) {
  *out = nullptr;
  auto* b = new (std::nothrow) TzeRasterBuffer;
  if (b == nullptr) return TZE_OUT_OF_SVMEM;
  b->size_ = size;
  b->channel_ = channel;
  b->errlog_ = errlog;
  // If the second load fails, deleting b releases the first one through the destructor, and *out
  // stays null.
  int rc = RB_init(size, channel, &b->fill_);
  if (rc == 0) rc = RB_init(size, channel, &b->ready_);
  if (rc != 0) {
    delete b;
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  *out = b;
  return 0;
}

TzeRasterBuffer::~TzeRasterBuffer() {
  RB_free(fill_);
  RB_free(ready_);
}

// Copies the size, channel and error log but no tiles or flags. The caller owns the result; null
// stands for any failure.
TzeRasterBuffer* TzeRasterBuffer::duplicate() const {
  TzeRasterBuffer* b = nullptr;
  return create(size_, channel_, errlog_, &b) == 0 ? b : nullptr;
}

// Touches only the load being filled: ready_ and flushed stay, so a load waiting to be sent is not
// lost.
void TzeRasterBuffer::reset() {
  RB_reset(fill_);
  last = 0;
  error = 0;
  full = 0;
}

// A full load is both remembered in full and reported to the caller as RB_LOAD_FULL.
int TzeRasterBuffer::putTileRaw(const _TZ_RasterTileRecord* tile, bool) {
  const int rc = RB_put_tile(fill_, tile);
  if (rc == RB_LOAD_FULL) full = 1;
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
}

// After the swap fill_ holds the old ready_ load, so it is emptied, and the last mark must go on
// ready_, where the tiles now are. An unsent load in ready_ would be wiped, so it has to be gone
// before this call.
void TzeRasterBuffer::flush() {
  RB_swap(fill_, ready_);
  RB_reset(fill_);
  if (last > 0) RB_set_last(ready_, error);
  flushed = true;
  sent = 0;
  full = 0;
}

int TzeRasterBuffer::send() {
  if (last > 0) RB_set_last(fill_, error);
  return RB_send_buffer(fill_);
}

int TzeRasterBuffer::sendThreaded() {
  int rc;
  if (flushed) {
    rc = RB_send_buffer(ready_);
    flushed = false;
    // The last mark is read before the reset empties the load. flushed is cleared even when
    // sending failed, so a load is not sent twice.
    if (RB_is_last(ready_)) lastSent = true;
    RB_reset(ready_);
  } else {
    // The last load went already: later requests get it empty, with the error that ended the loading.
    RB_reset(ready_);
    RB_set_last(ready_, error);
    rc = RB_send_buffer(ready_);
    RB_reset(ready_);
  }
  sent = 1;
  return rc;
}

void TzeRasterBuffer::waitToFlush() {
  while (flushed && last == 0) conditions[4].wait(mutex);
}

void TzeRasterBuffer::waitToSendFlushed() {
  while (!flushed && !lastSent) conditions[5].wait(mutex);
}

// ---- TzeRasterBufferLocal ----

TzeRasterBufferLocal::~TzeRasterBufferLocal() { RB_free(held_); }

// A second call keeps the existing load, whatever size the other buffer has.
int TzeRasterBufferLocal::initialize(const TzeRasterBuffer& like) {
  if (held_ != nullptr) return 0;
  int rc = RB_init(like.size(), nullptr, &held_);
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
}

void TzeRasterBufferLocal::receive(TzeRasterBuffer& from) {
  // Emptied before the swap, so that the sender gets an empty load back in exchange.
  RB_reset(held_);
  from.swapLoad(held_);
  last = (RB_is_last(held_) || from.last > 0) ? 1 : 0;
  holding_ = true;
}

// The tile's data is copied to room so that it stays valid after release() or the next receive().
// On an error *tile is left unchanged.
int TzeRasterBufferLocal::getTile(_TZ_RasterTileRecord* tile, unsigned char* room, int32_t room_bytes) {
  _TZ_RasterTileRecord t{};
  int rc = RB_get_tile(held_, &t, 0);
  if (rc != 0) return rc;
  if (t.length > room_bytes) return TZE_INVALID_RASTER_DATA;
  if (t.length > 0) std::memcpy(room, t.data, size_t(t.length));
  *tile = t;
  tile->data = room;
  return 0;
}

// Also clears last, so a caller that needs it must read it before releasing.
void TzeRasterBufferLocal::release() {
  RB_reset(held_);
  holding_ = false;
  last = 0;
}

void TzeRasterBufferLocal::waitToAddData() {
  while (holding_ && error == 0 && !ended) conditions[1].wait(mutex);
}

void TzeRasterBufferLocal::waitToRemoveData() {
  while (!holding_ && !ended) conditions[3].wait(mutex);
}

// ---- RasterCodecThreaded ----

RasterCodecThreaded::~RasterCodecThreaded() {
  // The thread may still be using the codec, so it is joined before the delete.
  thread.join();
  delete codec_;
}

int RasterCodecThreaded::initialize(int32_t slot_size, TZ_ERRLOG* errlog) {
  if (slot_size <= 0 || slot_size > (INT32_MAX - 64) / 4) return TZE_INVALID_PARAM_VALUE;
  if (codec_ == nullptr) codec_ = new (std::nothrow) RasterCodec(errlog);
  // The tile in, the result (4 bytes of room before it) and the codec's work area.
  char* m = memory_.alloc(int64_t(slot_size) * 3 + 16);
  // With a slot of 100 bytes, 316 are allocated: in_ covers 0 to 99, out_ 104 to 203 and work_ 208
  // to 307.
  if (codec_ == nullptr || m == nullptr) return TZE_OUT_OF_SVMEM;
  slot_ = slot_size;
  in_ = reinterpret_cast<unsigned char*>(m);
  out_ = reinterpret_cast<unsigned char*>(m) + slot_size + 4;
  work_ = m + 2 * int64_t(slot_size) + 8;
  return 0;
}

// Copies the tile so the caller may reuse its buffer while the worker runs. An empty tile or one
// larger than the slot is stored with length 0 and answered with false.
bool RasterCodecThreaded::putTile(const _TZ_RasterTileRecord* tile, int32_t width, int32_t height, int32_t quality) {
  tile_ = *tile;
  tile_.length = tile->length > 0 && tile->length <= slot_ ? tile->length : 0;
  if (tile_.length > 0) std::memcpy(in_, tile->data, size_t(tile_.length));
  tile_.data = in_;
  width_ = width;
  height_ = height;
  quality_ = quality;
  result_ = tile_;
  result_.length = 0;
  return tile_.length > 0;
}

int RasterCodecThreaded::decode() {
  result_ = tile_;
  result_.data = out_;
  result_.length = 0;
  // Room for data and mask together: a 64 x 64 tile of 8-bit pixels needs 4096 + 512 = 4608 bytes.
  // It is checked first because out_ holds only slot_ bytes.
  const int32_t total = tile_.data_bytes + (tile_.pixels + 7) / 8;
  if (total > slot_) return TZE_INVALID_RASTER_DATA;
  int32_t length = tile_.length;
  int rc = codec_->decode(reinterpret_cast<char*>(out_), reinterpret_cast<const char*>(in_), &length, tile_.pixels,
                          total, tile_.data_bytes, tile_.band_types, width_, height_, work_, slot_);
  if (rc == 0) result_.length = length;
  return rc;
}

int RasterCodecThreaded::encode() {
  result_ = tile_;
  result_.data = out_;
  result_.length = 0;
  int32_t length = tile_.length;
  // The codec is told the size of work_ but not of out_, so the slot must already cover the
  // longest encoding. After a failure the result keeps length 0.
  int rc = codec_->encode(reinterpret_cast<char*>(out_), reinterpret_cast<const char*>(in_), &length, tile_.pixels,
                          tile_.data_bytes, tile_.band_types, width_, height_, quality_, work_, slot_);
  if (rc == 0) result_.length = length;
  return rc;
}
