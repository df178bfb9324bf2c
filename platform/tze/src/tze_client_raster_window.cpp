// tze_client_raster_window.cpp: a window of one band read in one request (the streamed form of request 149: the
// session sends the window's tiles load after load as it reads them) and decoded on threads of this process while
// the loads still arrive (see tze_client_raster.h).
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"
#include "tze/tze_raster_codec.h"
#include "tze/tze_rasterbuf.h"
#include "tze_client_internal.h"

namespace {

// Where the decoded tiles go: the caller's window, one element a pixel (a byte for 1- and 4-bit pixels, three for
// an interleaved 8-bit band), and its validity bytes.
struct Window {
  int32_t level_x, level_y, width, height;  // in pixels of the level
  int32_t tile_w, tile_h, band_types, bits, pixel_bytes;
  int32_t pixels, data, total;  // of a tile: pixel count, data bytes, data and mask bytes
  unsigned char* out;
  unsigned char* valid;
  int32_t first_row, first_col, cols, rows;  // the window's tiles
};

// The arguments of the streamed request 149.
struct WindowQuery {
  int32_t stream_id, raster_id;
  const _TZ_RasConstraint* constraint;
  int32_t tile_bytes;  // negative: the streamed form
};

int write_window_query(TZ_CHANNEL* ch, void* ctx) {
  const auto* q = static_cast<const WindowQuery*>(ctx);
  int rc = CH_write_long(ch, q->stream_id);
  if (rc == 0) rc = CH_write_long(ch, q->raster_id);
  if (rc == 0) rc = CH_write_rasconstraint(ch, q->constraint);
  for (int32_t v : {int32_t(0), int32_t(0), q->tile_bytes})
    if (rc == 0) rc = CH_write_long(ch, v);
  return rc;
}

bool mask_bit(const char* mask, int32_t i) { return (uint8_t(mask[i >> 3]) >> (7 - (i & 7))) & 1; }

// Copies the part of a decoded tile at (row, col) that lies in the window. length: data (all valid) or data and
// mask bytes.
void place_tile(const Window& w, int32_t row, int32_t col, const char* tile, int32_t length) {
  const int64_t tx0 = int64_t(col) * w.tile_w, ty0 = int64_t(row) * w.tile_h;
  const int64_t x0 = std::max<int64_t>(w.level_x, tx0), x1 = std::min<int64_t>(int64_t(w.level_x) + w.width, tx0 + w.tile_w);
  const int64_t y0 = std::max<int64_t>(w.level_y, ty0), y1 = std::min<int64_t>(int64_t(w.level_y) + w.height, ty0 + w.tile_h);
  if (x0 >= x1 || y0 >= y1) return;
  const char* mask = length == w.total ? tile + w.data : nullptr;
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t first = (y - ty0) * w.tile_w + (x0 - tx0);  // the tile's pixel index of the row's first pixel
    const int64_t at = (y - w.level_y) * int64_t(w.width) + (x0 - w.level_x);
    const int64_t n = x1 - x0;
    unsigned char* dst = w.out + at * w.pixel_bytes;
    if (w.bits >= 8) {
      std::memcpy(dst, tile + first * w.pixel_bytes, size_t(n * w.pixel_bytes));
    } else {
      for (int64_t i = 0; i < n; ++i) {
        double v = 0;
        if (w.bits == 1)
          TZS_pixel_read_1bit(const_cast<char*>(tile), int32_t(first + i), &v);
        else
          TZS_pixel_read_4bit(const_cast<char*>(tile), int32_t(first + i), &v);
        dst[i] = static_cast<unsigned char>(v);
      }
    }
    unsigned char* ok = w.valid != nullptr ? w.valid + at : nullptr;
    if (mask == nullptr) {
      if (ok != nullptr) std::memset(ok, 1, size_t(n));
      continue;
    }
    // An invalid pixel reads 0, whatever its tile carries.
    for (int64_t i = 0; i < n; ++i) {
      const bool set = mask_bit(mask, int32_t(first + i));
      if (ok != nullptr) ok[i] = set ? 1 : 0;
      if (!set) std::memset(dst + i * w.pixel_bytes, 0, size_t(w.pixel_bytes));
    }
  }
}

// Zeroes the part of the window (pixels and validity) that the tile at (row, col) covers: no tile came for it.
void clear_tile(const Window& w, int32_t row, int32_t col) {
  const int64_t tx0 = int64_t(col) * w.tile_w, ty0 = int64_t(row) * w.tile_h;
  const int64_t x0 = std::max<int64_t>(w.level_x, tx0), x1 = std::min<int64_t>(int64_t(w.level_x) + w.width, tx0 + w.tile_w);
  const int64_t y0 = std::max<int64_t>(w.level_y, ty0), y1 = std::min<int64_t>(int64_t(w.level_y) + w.height, ty0 + w.tile_h);
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t at = (y - w.level_y) * int64_t(w.width) + (x0 - w.level_x);
    std::memset(w.out + at * w.pixel_bytes, 0, size_t((x1 - x0) * w.pixel_bytes));
    if (w.valid != nullptr) std::memset(w.valid + at, 0, size_t(x1 - x0));
  }
}

// A received load, read by the decoders in place: it goes back to the free loads once no tile of it waits to be
// decoded and the receiving thread is done with it (which holds a reference while it hands its tiles out).
struct Load {
  RB_BUFFER* rb = nullptr;
  int32_t size = 0;    // the load size it was made for
  int references = 0;  // guarded by the pool's mutex
};

// One encoded tile waiting for a decoder: its position and where its bytes lie in their load.
struct Job {
  int32_t row, col;
  const unsigned char* data;
  int32_t length;
  Load* load;
};

}  // namespace

// A connection's window decoders: threads started by its first window read and kept, with their codecs, decode
// buffers and the loads received, for the reads that follow (starting threads and faulting in fresh loads cost a
// small window about as much as its decoding). One window at a time uses them, as the connection serves one
// call at a time; the pool ends with the connection. A decoder sleeps until a tile is queued for it, then decodes
// tiles while any are queued: the window's start wakes none, and tiles that come while decoders run wake none.
struct TZ_WindowDecoders {
  std::mutex mutex;
  std::condition_variable finished;  // the last decoder running went back to sleep
  std::condition_variable room;      // a load went back to the free ones
  // Wake-ups of sleeping decoders. A semaphore rather than a condition: the receiving thread's wake-up of a
  // decoder never waits, where a condition's signal can wait for decoders woken before to be scheduled (on a busy
  // machine, a stall of the receiving thread between loads). A POSIX one: it blocks at once where the standard
  // library's spins first, taking the processors the session and the database need while the tiles come.
  sem_t wake;

  TZ_WindowDecoders() { sem_init(&wake, 0, 0); }
  // Guarded by mutex.
  bool stop = false;
  int32_t active = 0;               // the most decoders the current window may have running at once
  int32_t running = 0;              // decoders awake and taking tiles
  int32_t posted = 0;               // wake-ups posted that no decoder has taken yet
  const Window* window = nullptr;   // the current window
  std::deque<Job> jobs;
  int error = 0;                    // the current window's first decoder failure
  std::vector<char> placed;         // per tile of the current window, whether a decoder placed it
  std::vector<Load*> free_loads;
  // The calling thread's alone.
  std::vector<std::unique_ptr<Load>> loads;  // every load kept (their buffers freed with the pool)
  std::vector<std::thread> threads;
  pid_t owner = getpid();           // a forked child has none of these threads
  RasterCodec codec{nullptr};       // the calling thread's, for the tiles left when the last load is in
  std::vector<char> decoded;

  ~TZ_WindowDecoders() {
    for (auto& l : loads) RB_free(l->rb);
    sem_destroy(&wake);
  }

  // A load to receive into, held by the caller: a free one, or a new one of `size` bytes (null without memory).
  Load* take(int32_t size, int32_t most) {
    {
      std::unique_lock<std::mutex> hold(mutex);
      // Loads in hand stay few: the receiving thread waits for the decoders rather than make another.
      if (most > 0) room.wait(hold, [&] { return !free_loads.empty() || int32_t(loads.size()) < most; });
      while (!free_loads.empty()) {
        Load* l = free_loads.back();
        free_loads.pop_back();
        if (l->size == size) {
          l->references = 1;
          return l;
        }
        drop(l);  // made for another session's load size
      }
    }
    try {
      auto l = std::make_unique<Load>();
      if (RB_init(size, nullptr, &l->rb) != 0) return nullptr;
      l->size = size;
      l->references = 1;
      loads.push_back(std::move(l));
      return loads.back().get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  // Frees a load that is not in use (the calling thread, or under the mutex with the caller's loads unchanged).
  void drop(Load* l) {
    for (auto it = loads.begin(); it != loads.end(); ++it)
      if (it->get() == l) {
        RB_free(l->rb);
        loads.erase(it);
        return;
      }
  }
  void release(Load* l) {
    std::lock_guard<std::mutex> hold(mutex);
    if (--l->references == 0) {
      free_loads.push_back(l);
      room.notify_one();
    }
  }
  // Queues a tile for the decoders, waking one when fewer than the window's decoders run or are being woken;
  // false without memory for it (its part of the window is then cleared).
  bool push(const Job& job) {
    bool wake_one = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      try {
        jobs.push_back(job);
      } catch (const std::bad_alloc&) {
        return false;
      }
      ++job.load->references;
      wake_one = running + posted < active;
      if (wake_one) ++posted;
    }
    if (wake_one) sem_post(&wake);
    return true;
  }

  // Decodes queued tiles of the current window until none is queued. Requires: mutex held.
  void drain(std::unique_lock<std::mutex>& hold, RasterCodec& with, std::vector<char>& out) {
    while (!jobs.empty()) {
      const Window& w = *window;
      const Job job = jobs.front();
      jobs.pop_front();
      hold.unlock();
      int rc = 0;
      try {
        if (out.size() < size_t(w.total)) out.resize(size_t(w.total));
      } catch (const std::bad_alloc&) {
        rc = TZE_OUT_OF_CLMEM;
      }
      int32_t n = job.length;
      if (rc == 0)
        rc = with.decode(out.data(), reinterpret_cast<const char*>(job.data), &n, w.pixels, w.total, w.data,
                         w.band_types, w.tile_w, w.tile_h, nullptr, 0);
      if (rc == 0 && n != w.data && n != w.total) rc = TZE_INVALID_RASTER_DATA;
      if (rc == 0) place_tile(w, job.row, job.col, out.data(), n);
      hold.lock();
      if (rc == 0)
        placed[size_t(job.row - w.first_row) * size_t(w.cols) + size_t(job.col - w.first_col)] = 1;
      else if (error == 0)
        error = rc;
      if (--job.load->references == 0) {
        free_loads.push_back(job.load);
        room.notify_one();
      }
    }
  }

  // A decoder: sleeps until woken, then decodes while tiles are queued; until the pool ends.
  void decoder() {
    RasterCodec with(nullptr);
    std::vector<char> out;
    for (;;) {
      while (sem_wait(&wake) != 0 && errno == EINTR) {
      }
      std::unique_lock<std::mutex> hold(mutex);
      if (stop) return;
      --posted;
      ++running;
      drain(hold, with, out);
      if (--running == 0 && posted == 0) finished.notify_all();
    }
  }

  // At least `count` decoder threads (fewer when no more can start): how many there are.
  int32_t grow(int32_t count) {
    while (int32_t(threads.size()) < count) {
      try {
        threads.emplace_back(&TZ_WindowDecoders::decoder, this);
      } catch (...) {
        break;
      }
    }
    return int32_t(threads.size());
  }

  // Starts a window with at most `workers` decoders running at once: its tiles are placed as they are pushed.
  void begin(const Window* w, int32_t workers) {
    std::lock_guard<std::mutex> hold(mutex);
    window = w;
    jobs.clear();
    error = 0;
    active = workers;
  }

  // The last load is in: the calling thread decodes what is left beside the decoders, then waits until no decoder
  // runs or is being woken, so none touches the window after. The window's first decoder failure, or 0.
  int end(int32_t keep_loads) {
    std::unique_lock<std::mutex> hold(mutex);
    drain(hold, codec, decoded);
    finished.wait(hold, [&] { return running == 0 && posted == 0; });
    window = nullptr;
    // A few loads stay for the next window; a large window's many go.
    while (int32_t(free_loads.size()) > keep_loads) {
      Load* l = free_loads.back();
      free_loads.pop_back();
      drop(l);
    }
    return error;
  }

  // Ends the threads (the pool's end, no window under way).
  void shut() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stop = true;
    }
    for (size_t i = 0; i < threads.size(); ++i) sem_post(&wake);
    for (std::thread& t : threads) t.join();
  }
};

namespace {

// A window refused here: -66 with the words kept on the stream.
int refuse(TZ_STREAM* stream, const std::string& words) {
  return tz_stream_refuse(stream, TZE_INVALID_PARAM_VALUE, words);
}

// The window's arguments against the band record: each refusal names the argument as the caller gave it. A level
// above the band's highest (its flags' high 16 bits) has no tiles to read.
int window_args(TZ_STREAM* stream, const _TZ_RasterBandRecord* band, int32_t level, int32_t x, int32_t y,
                int32_t width, int32_t height) {
  const int32_t top = std::min(raster_flags_max_level(band->band_flags), int32_t(31));
  if (level < 0 || level > top)
    return refuse(stream, "Invalid pyramid level " + std::to_string(level) + ": the band has levels 0 to " +
                              std::to_string(top) + ".");
  if (x < 0 || y < 0)
    return refuse(stream, "Invalid window origin (" + std::to_string(x) + ", " + std::to_string(y) +
                              "): a window starts at pixel 0 or beyond.");
  if (width < 1 || height < 1)
    return refuse(stream, "Invalid window size " + std::to_string(width) + " x " + std::to_string(height) +
                              ": a window is at least one pixel wide and high.");
  if (band->block_width < 1 || band->block_height < 1)
    return refuse(stream, "Invalid band record: its tile size is " + std::to_string(band->block_width) + " x " +
                              std::to_string(band->block_height) + " pixels.");
  if (band->sequence_nbr < 1)
    return refuse(stream, "Invalid band record: its sequence number is " + std::to_string(band->sequence_nbr) + ".");
  return 0;
}

}  // namespace

extern "C" {

int TZ_stream_read_raster_window(TZ_STREAM* stream, int32_t raster_id, const _TZ_RasterBandRecord* band,
                                 int32_t level, int32_t x, int32_t y, int32_t width, int32_t height, void* pixels,
                                 unsigned char* valid, int32_t threads) {
  if (stream == nullptr || band == nullptr || pixels == nullptr) return TZE_INVALID_POINTER;
  if (int rc = window_args(stream, band, level, x, y, width, height)) return rc;
  Window w{};
  w.level_x = x;
  w.level_y = y;
  w.width = width;
  w.height = height;
  w.tile_w = band->block_width;
  w.tile_h = band->block_height;
  w.band_types = band->band_types;
  w.bits = raster_types_bits_per_pixel(band->band_types);
  if (w.bits != 1 && w.bits != 4 && w.bits % 8 != 0)
    return refuse(stream, "The band's pixel type (band_types " + std::to_string(band->band_types) +
                              ") has no pixel size a window takes.");
  w.pixel_bytes = w.bits < 8 ? 1 : w.bits / 8;
  const int64_t tile_pixels = int64_t(w.tile_w) * w.tile_h;
  const int64_t data = (tile_pixels * w.bits + 7) / 8, total = data + (tile_pixels + 7) / 8;
  // The decoded tile must be one the session could send: the channel's value limit bounds it.
  if (total > CH_MAX_VALUE_BYTES)
    return refuse(stream, "The band's tiles (" + std::to_string(w.tile_w) + " x " + std::to_string(w.tile_h) +
                              " pixels) are larger than a session sends.");
  w.pixels = int32_t(tile_pixels);
  w.data = int32_t(data);
  w.total = int32_t(total);
  w.out = static_cast<unsigned char*>(pixels);
  w.valid = valid;
  const int64_t last_x = int64_t(x) + width - 1, last_y = int64_t(y) + height - 1;
  const int64_t c1 = last_x / w.tile_w, r1 = last_y / w.tile_h;
  if (c1 > INT32_MAX || r1 > INT32_MAX)
    return refuse(stream, "The window (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) +
                              " x " + std::to_string(height) + ") reaches past the last tile a band can have.");
  int32_t seq[1] = {band->sequence_nbr};
  const _TZ_RasConstraint constraint{level, 1, seq, 1, x / w.tile_w, y / w.tile_h, int32_t(c1), int32_t(r1), 0};
  TZ_CONNECTION* conn = stream->conn;
  // Every tile placed writes all of its part of the window; only the parts no tile came for are zeroed, at the end.
  const int64_t tiles = (c1 - constraint.min_col + 1) * (r1 - constraint.min_row + 1);
  w.first_row = constraint.min_row;
  w.first_col = constraint.min_col;
  w.cols = int32_t(c1 - constraint.min_col + 1);
  w.rows = int32_t(r1 - constraint.min_row + 1);
  if (conn->window_decoders == nullptr) {
    conn->window_decoders = new (std::nothrow) TZ_WindowDecoders;
    if (conn->window_decoders == nullptr) return TZE_OUT_OF_CLMEM;
  }
  TZ_WindowDecoders& pool = *conn->window_decoders;
  try {
    pool.placed.assign(size_t(tiles), 0);
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_CLMEM;
  }

  // The streamed form of request 149: a negative tile size; the answer, then (after 0) the largest load that
  // follows and the loads until the last.
  const WindowQuery query{stream->id, raster_id, &constraint, -w.total};
  int rc = tz_client_send(conn, 149, write_window_query, const_cast<WindowQuery*>(&query));
  if (rc != 0) return rc;
  // No more decoders than the window has tiles; fewer when no more threads can start (the calling thread then
  // decodes the rest once the last load is in). They sleep until the first tiles come.
  const int32_t asked = int32_t(std::min<int64_t>(std::clamp<int32_t>(threads, 1, 16), tiles));
  const int32_t workers = std::min(asked, pool.grow(asked));
  pool.begin(&w, workers);
  // Every way out ends the window on the decoders before it returns: none reads a load or the window after.
  struct Ending {
    TZ_WindowDecoders& pool;
    int32_t keep;
    bool ended = false;
    int finish() {
      ended = true;
      return pool.end(keep);
    }
    ~Ending() {
      if (!ended) pool.end(keep);
    }
  } ending{pool, 2 * workers + 2};
  // The loads the receiving thread may hold at once (none bounds them without decoders): the decoders' work a
  // few tiles ahead, and the same loads serve window after window.
  const int32_t most_loads = workers > 0 ? ending.keep : 0;
  int32_t answer = 0;
  if ((rc = tz_client_read_answer(conn, &answer)) != 0) return rc;
  if (answer != 0) return answer;
  int32_t load_size = 0;
  if ((rc = tz_client_read_long(conn, &load_size)) != 0) return rc;
  Load* load = load_size >= 1 ? pool.take(load_size, most_loads) : nullptr;
  if (load == nullptr) {
    // Loads of a size this side cannot take cannot be read in step: the link is given up.
    conn->broken = 1;
    return TZE_NET_FAILURE;
  }
  int32_t error = 0;
  for (;;) {
    if (load == nullptr && (load = pool.take(load_size, most_loads)) == nullptr) {
      // Without room for the next load the rest cannot be read in step.
      conn->broken = 1;
      rc = TZE_OUT_OF_CLMEM;
      break;
    }
    rc = RB_receive_buffer(load->rb, conn->channel);
    if (rc != 0) {
      // A load that does not come whole leaves no way to tell where the next one starts.
      conn->broken = 1;
      break;
    }
    _TZ_RasterTileRecord t{};
    int got;
    while ((got = RB_get_tile(load->rb, &t, 0)) == 0) {
      if (t.row < constraint.min_row || t.row > constraint.max_row || t.col < constraint.min_col ||
          t.col > constraint.max_col || t.length < 1) {
        error = error != 0 ? error : TZE_INVALID_RASTER_DATA;
        continue;
      }
      if (!pool.push(Job{t.row, t.col, t.data, t.length, load}) && error == 0) error = TZE_OUT_OF_CLMEM;
    }
    if (got != TZE_FINISHED && error == 0) error = got;
    const bool last = RB_is_last(load->rb) != 0;
    if (last && RB_get_error(load->rb) != 0) error = RB_get_error(load->rb);
    // The decoders hold the load until its last tile is decoded.
    pool.release(load);
    load = nullptr;
    if (last) break;
  }
  if (load != nullptr) pool.release(load);
  const int decoded = ending.finish();
  for (int32_t r = 0; r < w.rows; ++r)
    for (int32_t c = 0; c < w.cols; ++c)
      if (!pool.placed[size_t(r) * size_t(w.cols) + size_t(c)]) clear_tile(w, w.first_row + r, w.first_col + c);
  if (rc != 0) return rc;
  if (error != 0) return error;
  return decoded;
}

}  // extern "C"

void tz_window_decoders_free(TZ_WindowDecoders* d) {
  if (d == nullptr) return;
  // A forked child holds the record but not the threads: nothing there to end or join.
  if (d->owner != getpid()) return;
  d->shut();
  delete d;
}
