// tze_raster_threads.h: the thread support of the raster pipelines: a mutex, a condition and a thread over the
// standard library, the base of every buffer that threads share (one mutex, six conditions, six waits), the
// stream's raster buffer (a load being filled or received, and a flushed load waiting to be sent), the hand-over
// buffer that passes whole loads to a writer thread, and the codec worker each decoder or encoder thread owns.
//
// Rules: every wait is called with the buffer's mutex held and returns with it held; waits loop on their
// predicate, so a spurious or shared wake-up is harmless. A waiter on room or data also stops waiting once an
// error word or an end mark is set, so no producer or consumer waits for a thread that has ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tze/tze_errlog.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_rasterbuf.h"

class TzeMutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class TzeCondition {
 public:
  // The caller holds `m`; it is released while waiting and held again on return.
  void wait(TzeMutex& m) {
    std::unique_lock<std::mutex> l(m.native(), std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A thread object that can be started again once joined.
class TzeThread {
 public:
  using Routine = void* (*)(void*);
  ~TzeThread() { join(); }
  // 0, or -12 when no thread can be started (the object stays joinable-free).
  int create(Routine routine, void* arg);
  void join() {
    if (t_.joinable()) t_.join();
  }
  bool running() const { return t_.joinable(); }

 private:
  std::thread t_;
};

class TzeThreadedBufferAccess {
 public:
  TzeThreadedBufferAccess() = default;
  virtual ~TzeThreadedBufferAccess() = default;
  TzeThreadedBufferAccess(const TzeThreadedBufferAccess&) = delete;
  TzeThreadedBufferAccess& operator=(const TzeThreadedBufferAccess&) = delete;

  virtual void waitToAddData() {}
  virtual void waitToSend() {}
  virtual void waitToReceive() {}
  virtual void waitToRemoveData() {}
  virtual void waitToFlush() {}
  virtual void waitToSendFlushed() {}

  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }

  // Condition 1: room was made; 3: data was added or the end marked; 4: a flushed load was sent; 5: a load was
  // flushed. 0 and 2 are not used.
  TzeMutex mutex;
  TzeCondition conditions[6];
};

// The stream's raster buffer: `load()` is the load being filled (by putTileRaw) or received (RB_receive_buffer);
// flush() makes it the load to send and starts a new one. A query's loader fills and flushes, the request thread
// sends; the marks and words below are read and written under the mutex.
class TzeRasterBuffer : public TzeThreadedBufferAccess {
 public:
  using SendOp = int (TzeRasterBuffer::*)();

  // A buffer of `size` tile bytes a load over channel (kept, not owned). 0, -66 (size), -12.
  static int create(int32_t size, TZ_CHANNEL* channel, TZ_ERRLOG* errlog, TzeRasterBuffer** out);
  ~TzeRasterBuffer() override;

  // A new empty buffer of the same size, channel and error log, owned by the caller; null without memory.
  TzeRasterBuffer* duplicate() const;
  // Empties the load being filled and clears the last mark, the error word and the full mark.
  void reset();
  // Adds a tile (its bytes are copied). 0; -3001 when the load is full (the full mark is set); -294 for a tile
  // larger than an empty load.
  int putTileRaw(const _TZ_RasterTileRecord* tile, bool copy);
  // The filled load becomes the load to send, carrying the last mark and error word; a new load is started.
  void flush();
  // Regular send: the load being filled, with the last mark and error word. 0 or the channel's code.
  int send();
  // Threaded send: the flushed load (clearing it); once the last load went, an empty last load with its error.
  int sendThreaded();

  void waitToFlush() override;        // while a flushed load waits to be sent and the last mark is clear
  void waitToSendFlushed() override;  // while no load is flushed and the last load has not been sent

  RB_BUFFER* load() { return fill_; }
  int32_t size() const { return size_; }
  TZ_ERRLOG* errorLog() const { return errlog_; }
  int32_t numTiles() const { return RB_get_num_tiles(fill_); }
  // Swaps the loads of two buffers of one size (the hand-over takes a load without copying its bytes).
  void swapLoad(RB_BUFFER* other) { RB_swap(fill_, other); }

  int32_t error = 0;    // the code that ended the loading
  int32_t last = 0;     // > 0 once the query ended or was cancelled (or the load being sent is the last)
  char full = 0;        // the last putTileRaw found the load full
  char sent = 0;        // the flushed load was sent
  bool flushed = false;    // a flushed load waits to be sent
  bool lastSent = false;   // the load marked last has been sent
  SendOp sendFunc = &TzeRasterBuffer::send;
  SendOp sendThreadedFunc = &TzeRasterBuffer::sendThreaded;

 private:
  TzeRasterBuffer() = default;
  int32_t size_ = 0;
  TZ_CHANNEL* channel_ = nullptr;
  TZ_ERRLOG* errlog_ = nullptr;
  RB_BUFFER* fill_ = nullptr;
  RB_BUFFER* ready_ = nullptr;
};

// The hand-over buffer between a thread that gathers loads and the writer thread that stores them: it holds at
// most one load. Condition 1: the writer consumed a load; 3: a load was handed over or the end marked.
class TzeRasterBufferLocal : public TzeThreadedBufferAccess {
 public:
  TzeRasterBufferLocal() = default;
  ~TzeRasterBufferLocal() override;
  // Sizes the buffer like `like` (its load is swapped with the ones handed over). 0 or -12.
  int initialize(const TzeRasterBuffer& like);
  // Takes the load of `from` (its tiles, tile count and last mark); `from` gets an empty load back.
  void receive(TzeRasterBuffer& from);
  // The next tile of the load held: its record and bytes copied to tile->data's room (at most `room` bytes).
  // 0; -4 after the last tile; -295 for a tile above `room` or a malformed load.
  int getTile(_TZ_RasterTileRecord* tile, unsigned char* room, int32_t room_bytes);
  // The writer is done with the load held (its room is free again).
  void release();

  // While a load is held and neither the error word nor the end mark is set.
  void waitToAddData() override;
  // While no load is held and the end mark is clear.
  void waitToRemoveData() override;

  int32_t numTiles() const { return RB_get_num_tiles(held_); }
  bool holding() const { return holding_; }

  int32_t error = 0;  // first error of the writer
  int32_t last = 0;   // the load held is the last one
  bool ended = false; // no further load comes (a failed reception or build)

 private:
  RB_BUFFER* held_ = nullptr;
  bool holding_ = false;
};

// The codec worker of one decoder or encoder thread: it copies a tile in, decodes or encodes it outside every
// lock, and hands the result out until readyForNext. Its buffers are sized once by initialize.
class RasterCodecThreaded : public TzeThreadedBufferAccess {
 public:
  RasterCodecThreaded() = default;
  ~RasterCodecThreaded() override;
  // 0, -66 (slot), -12.
  int initialize(int32_t slot_size, TZ_ERRLOG* errlog);
  // Copies the tile in (record and bytes). width, height: the tile's; quality: the encoder's. True when the
  // tile carries bytes to work on.
  bool putTile(const _TZ_RasterTileRecord* tile, int32_t width, int32_t height, int32_t quality);
  // Decodes the tile in: the result holds the decoded bytes (data size or data + mask). 0 or the codec's code.
  int decode();
  // Encodes the tile in (its length says whether a mask follows the data). 0 or the codec's code.
  int encode();
  // The result, valid until readyForNext: the record of the tile in with the result's bytes and length. The 4
  // bytes before an encoded result's data are room for the stored length prefix.
  const _TZ_RasterTileRecord* getTile() const { return &result_; }
  void readyForNext() { result_.length = 0; }

  TzeThread thread;

 private:
  RasterCodec* codec_ = nullptr;
  TzeMemBuffer memory_;
  unsigned char* in_ = nullptr;
  unsigned char* out_ = nullptr;
  char* work_ = nullptr;
  int32_t slot_ = 0;
  int32_t width_ = 0, height_ = 0, quality_ = 0;
  _TZ_RasterTileRecord tile_{};
  _TZ_RasterTileRecord result_{};
};
