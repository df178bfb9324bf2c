// image_pyramid.cpp: the full and the partial pyramid build (see image_pyramid.h).
#include "raster/image_pyramid.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "features/raster_streams.h"
#include "server/db_gate.h"
#include "tze/tze_errors.h"

ImagePyramid::ImagePyramid(const PyramidSetting& setting) : setting_(setting), tiles_(*setting.tiles) {
  band_.reset(new (std::nothrow) TzeRasterBand(setting.band));
  if (band_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  tileView_.reset(new (std::nothrow) nodax::TzeRasterTile(*band_, setting.errlog));
  if (tileView_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  bandMaxLevel_ = band_->getMaxLevel();
  const TzeEnvelope e0(*band_->getBlockExtentByLevel(0));
  envMaxLevel_ = getMaxLevel(e0);
  levels_ = (bandMaxLevel_ > envMaxLevel_ ? bandMaxLevel_ : envMaxLevel_) + 1;
  levelExtents_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  quadrants_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  if (levelExtents_ == nullptr || quadrants_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  for (int32_t i = 0; i < levels_; ++i) e0.getByLevel(i, levelExtents_[i]);
  initTileArray();
}

ImagePyramid::~ImagePyramid() = default;

int32_t ImagePyramid::getMaxLevel(const TzeEnvelope& env) {
  const int32_t m = env.maxx > env.maxy ? env.maxx : env.maxy;
  if (m <= 0) return 0;
  return int32_t(std::ceil(std::log(double(m) + 1) / std::log(2.0) - 1e-12));
}

void ImagePyramid::initTileArray() {
  const int64_t slot = tileView_->dataAndMaskSize();
  const int32_t data = tileView_->dataSize();
  sourceTiles_.reset(new (std::nothrow) TzeTileData[size_t(arraySide_) * size_t(arraySide_)]);
  levelTiles_.reset(new (std::nothrow) TzeTileData[size_t(levels_) * 4]);
  if (sourceTiles_ == nullptr || levelTiles_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  char* base = baseMemory_.alloc(slot * arraySide_ * arraySide_);
  // Slot memory for the levels that can hold a tile: 1..bandMaxLevel.
  char* levels = bandMaxLevel_ > 0 ? levelMemory_.alloc(slot * 4 * bandMaxLevel_) : nullptr;
  if (base == nullptr || (bandMaxLevel_ > 0 && levels == nullptr)) throw int(TZE_OUT_OF_SVMEM);
  for (int i = 0; i < arraySide_ * arraySide_; ++i)
    sourceTiles_[size_t(i)] = TzeTileData{base + slot * i, base + slot * i + data, 0};
  for (int32_t l = 1; l <= bandMaxLevel_; ++l)
    for (int k = 0; k < 4; ++k) {
      char* p = levels + slot * (int64_t(l - 1) * 4 + k);
      levelSlot(l, k) = TzeTileData{p, p + data, 0};
    }
}

TzeTileData* ImagePyramid::readTileArray(const TzeEnvelope& env, int32_t level) {
  TzeTileData* out;
  if (level == sourceLevel_) {
    tiles_.fetchPyramidSources(*band_, *tileView_, env, level, sourceTiles_.get());
    out = sourceTiles_.get();
  } else {
    out = &levelSlot(level, 0);
  }
  for (int k = 0; k < 4; ++k)
    if (out[k].length != 0) return out;
  return nullptr;
}

void ImagePyramid::quadrant(const TzeEnvelope& e, int k, TzeEnvelope& q) {
  const int32_t xm = (e.minx + e.maxx) >> 1, ym = (e.miny + e.maxy) >> 1;
  const int32_t x2 = e.minx + ((e.maxx - e.minx + 1) >> 1), y2 = e.miny + ((e.maxy - e.miny + 1) >> 1);
  switch (k) {
    case 0: q = TzeEnvelope(e.minx, e.miny, xm, ym); break;
    case 1: q = TzeEnvelope(x2, e.miny, e.maxx, ym); break;
    case 2: q = TzeEnvelope(e.minx, y2, xm, e.maxy); break;
    default: q = TzeEnvelope(x2, y2, e.maxx, e.maxy); break;
  }
}

void ImagePyramid::readStoredTiles() {
  band_->getBlockExtent();
  const int ox = sourceLevel_ == 0 ? int(band_->originOffsetX()) : 0;
  const int oy = sourceLevel_ == 0 ? int(band_->originOffsetY()) : 0;
  std::vector<std::pair<int32_t, int32_t>> stored;
  int rc;
  {
    SvDbGateHold hold(setting_.gate);
    rc = DB_stream_get_tile_positions(setting_.dbStream, band_->getHandle()->rasterband_id, sourceLevel_, ox, oy,
                                      &stored);
  }
  if (rc != 0) throw rc;
  occupied_.assign(size_t(levels_ > sourceLevel_ ? levels_ - sourceLevel_ : 1), {});
  std::vector<uint64_t> keys;
  keys.reserve(stored.size());
  for (auto [row, col] : stored) keys.push_back(uint64_t(uint32_t(row)) << 32 | uint32_t(col));
  for (size_t d = 0; d < occupied_.size(); ++d) {
    if (d > 0) {
      for (uint64_t& k : keys) {
        const int32_t row = int32_t(uint32_t(k >> 32)) >> 1, col = int32_t(uint32_t(k)) >> 1;
        k = uint64_t(uint32_t(row)) << 32 | uint32_t(col);
      }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    occupied_[d] = keys;
  }
}

bool ImagePyramid::holdsTiles(const TzeEnvelope& env, int32_t b) const {
  const int32_t d = b - sourceLevel_;
  if (d < 0 || size_t(d) >= occupied_.size()) return true;
  // env's corner, in source-level tiles, shifted to level b: the one tile of level b that env covers.
  const int32_t row = d < 31 ? env.miny >> d : env.miny >> 31, col = d < 31 ? env.minx >> d : env.minx >> 31;
  const uint64_t key = uint64_t(uint32_t(row)) << 32 | uint32_t(col);
  return std::binary_search(occupied_[size_t(d)].begin(), occupied_[size_t(d)].end(), key);
}

void ImagePyramid::build(int32_t level) {
  const TzeEnvelope e(*band_->getBlockExtentByLevel(level));
  sourceLevel_ = level;
  readStoredTiles();
  if (setting_.threads > 1) {
    buildOnThreads();
    return;
  }
  const int32_t top = envMaxLevel_ < bandMaxLevel_ ? envMaxLevel_ : bandMaxLevel_;
  e.getBoundingSquare(quadrants_[envMaxLevel_]);
  TzeTileData none;
  stage(quadrants_[envMaxLevel_], level, envMaxLevel_, top > 0 ? levelSlot(top, 0) : none);
  build(envMaxLevel_, bandMaxLevel_);
}

void ImagePyramid::combine(const TzeEnvelope& env, int32_t a, int32_t b, TzeTileData& out) {
  TzeTileData* src = readTileArray(env, a);
  if (src == nullptr) return;
  tileView_->interpolate(src, out);
  tiles_.insertTile(out, *band_, env.miny >> 1, env.minx >> 1, b, 0);
}

void ImagePyramid::descend(TzeEnvelope& env, int32_t& a, int32_t b) {
  TzeTileData none;
  for (int k = 0; k < 4; ++k) {
    quadrant(env, k, quadrants_[b - 1]);
    stage(quadrants_[b - 1], a, b - 1, b - 1 <= bandMaxLevel_ ? levelSlot(b - 1, k) : none);
  }
  env.getByLevel(b - 1 - a, quadrants_[b - 1]);
  env = quadrants_[b - 1];
  a = b - 1;
}

bool ImagePyramid::walkEnds(const TzeEnvelope& env, int32_t a, int32_t b, TzeTileData& out) const {
  if (b <= bandMaxLevel_) out.length = 0;
  // Subtrees without a stored source tile are skipped whole: what the tiles hold bounds the walk, not the band's
  // claimed size (the storage probes every few levels would still visit every part of the claimed grid).
  if (a == sourceLevel_ && !holdsTiles(env, b)) return true;
  return a >= b || a >= levels_ || levelExtents_[a].disjoint(env);
}

void ImagePyramid::stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out) {
  for (;;) {
    if (walkEnds(env, a, b, out)) return;
    if (b == a + 1) {
      if (b <= bandMaxLevel_) combine(env, a, b, out);
      return;
    }
    descend(env, a, b);
  }
}

void ImagePyramid::build(int32_t from, int32_t to) {
  if (from < envMaxLevel_ || from >= to) return;
  const TzeEnvelope e(*band_->getBlockExtentByLevel(from));
  for (int32_t l = from; l < to; ++l) {
    TzeTileData& slot = levelSlot(l + 1, 0);
    slot.length = 0;
    TzeTileData* src = readTileArray(e, l);
    if (src != nullptr) tileView_->interpolate(src, slot);
    tiles_.insertTile(slot, *band_, 0, 0, l + 1, 0);
  }
}

PartialImagePyramid::PartialImagePyramid(const PyramidSetting& setting, const HxShapeEnvelope& area)
    : ImagePyramid(setting) {
  areaExtents_.reset(new (std::nothrow) TzeEnvelope[size_t(levels_)]);
  if (areaExtents_ == nullptr) throw int(TZE_OUT_OF_SVMEM);
  const TzeEnvelope a0(*band_->getBlockExtentByLevel(area, 0));
  for (int32_t i = 0; i < levels_; ++i) a0.getByLevel(i, areaExtents_[i]);
}

void PartialImagePyramid::build(int32_t highest) {
  sourceLevel_ = 0;
  partialMaxLevel_ = highest;
  readStoredTiles();
  const TzeEnvelope e(*band_->getBlockExtentByLevel(0));
  const int32_t top = envMaxLevel_ < highest ? envMaxLevel_ : highest;
  e.getBoundingSquare(quadrants_[envMaxLevel_]);
  TzeTileData none;
  stage(quadrants_[envMaxLevel_], 0, envMaxLevel_, top > 0 && top <= bandMaxLevel_ ? levelSlot(top, 0) : none);
  ImagePyramid::build(envMaxLevel_, highest);
}

void PartialImagePyramid::readTile(const TzeEnvelope& env, int32_t level, TzeTileData& out) {
  out.length = 0;
  tiles_.fetchPyramidTile(*band_, *tileView_, env, level, out);
}

void PartialImagePyramid::stage(TzeEnvelope env, int32_t a, int32_t b, TzeTileData& out) {
  const bool skip1 = (band_->getHandle()->band_flags & RASTER_FLAG_SKIP_LEVEL1) != 0;
  // Without a level-0 tile under it, no tile of the subtree exists, stored or to build.
  for (;;) {
    if (walkEnds(env, a, b, out)) return;
    TzeEnvelope t;
    env.getByLevel(b - a, t);
    // A tile outside the area is read back as stored (a band that skips level 1 keeps no level-1 tiles to read).
    if (areaExtents_[b].disjoint(t) && !(skip1 && b <= 1)) {
      if (b <= partialMaxLevel_ && out.data != nullptr) readTile(t, b, out);
      return;
    }
    if (b == a + 1) {
      if (b <= partialMaxLevel_) combine(env, a, b, out);
      return;
    }
    descend(env, a, b);
  }
}

// ---- The build on the pyramid threads ----

namespace {

// The position's bits interleaved (row bit above column bit): tiles in this order finish their parents soon.
uint64_t z_order(uint32_t row, uint32_t col) {
  uint64_t z = 0;
  for (int i = 0; i < 32; ++i) z |= uint64_t((col >> i) & 1) << (2 * i) | uint64_t((row >> i) & 1) << (2 * i + 1);
  return z;
}

uint64_t key_of(int32_t row, int32_t col) { return uint64_t(uint32_t(row)) << 32 | uint32_t(col); }

// One tile to build: its level and position, and its four sources (upper left, upper right, lower left, lower
// right), decoded; for the level above the source level, their stored bytes until a thread decodes them.
struct PyramidNode {
  int32_t level = 0, row = 0, col = 0;
  int expected = 0, received = 0;  // sources that will come and have come (under the build's mutex)
  std::unique_ptr<char[]> pixels;  // four decoded sources of data-and-mask size
  TzeTileData sources[4];
  std::vector<unsigned char> coded[4];
};

// The build's shared state: the nodes waiting for sources, the nodes ready to build (those of the level above the
// source level come from the request thread, bounded; the others from the threads as their sources complete),
// and the first failure.
class PyramidBuild {
 public:
  PyramidBuild(PyramidTiles& tiles, TzeRasterBand& band, const nodax::TzeRasterTile& view, int32_t source, int32_t top)
      : tiles_(tiles), band_(band), source_(source), top_(top), slot_(view.dataAndMaskSize()), data_(view.dataSize()) {}

  // A node of level `level` at (row, col) that `expected` sources complete (made, or found, under the mutex).
  PyramidNode* node(int32_t level, int32_t row, int32_t col, int expected) {
    std::unique_ptr<PyramidNode>& n = waiting_[size_t(level)][key_of(row, col)];
    if (n == nullptr) {
      n.reset(new PyramidNode);
      n->level = level;
      n->row = row;
      n->col = col;
      n->expected = expected;
      if (level > source_ + 1) {
        n->pixels.reset(new char[size_t(slot_) * 4]);
        for (int k = 0; k < 4; ++k)
          n->sources[k] = TzeTileData{n->pixels.get() + int64_t(slot_) * k, n->pixels.get() + int64_t(slot_) * k + data_, 0};
      }
    }
    return n.get();
  }
  void resize(int32_t levels) { waiting_.resize(size_t(levels)); }

  // The request thread: a node of the first level with its stored sources, once the queue has room. False after a
  // failure.
  bool submit(std::unique_ptr<PyramidNode> n) {
    std::unique_lock<std::mutex> hold(mutex_);
    room_.wait(hold, [&] { return error_ != 0 || first_.size() < capacity_; });
    if (error_ != 0) return false;
    first_.push_back(std::move(n));
    ready_.notify_one();
    return true;
  }
  // Waits until every node is built or one failed; the threads then end. The failure's code, or 0.
  int finish(size_t total) {
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&] { return error_ != 0 || built_ == total; });
    stop_ = true;
    ready_.notify_all();
    room_.notify_all();
    return error_;
  }
  void fail(int code) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_ == 0) error_ = code;
    stop_ = true;
    ready_.notify_all();
    room_.notify_all();
    done_.notify_all();
  }
  int error() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_;
  }

  // A pyramid thread: builds nodes until the build ends.
  void work(TZ_ERRLOG* errlog) {
    try {
      nodax::TzeRasterTile tile(band_, errlog);
      std::unique_ptr<char[]> own(new char[size_t(slot_) * 5]);
      TzeTileData decoded[4], out{own.get() + int64_t(slot_) * 4, own.get() + int64_t(slot_) * 4 + data_, 0};
      for (int k = 0; k < 4; ++k)
        decoded[k] = TzeTileData{own.get() + int64_t(slot_) * k, own.get() + int64_t(slot_) * k + data_, 0};
      for (;;) {
        std::unique_ptr<PyramidNode> n = next();
        if (n == nullptr) return;
        TzeTileData* src = n->sources;
        if (n->level == source_ + 1) {
          for (int k = 0; k < 4; ++k) {
            decoded[k].length = 0;
            if (!n->coded[k].empty())
              decoded[k].length = tile.decode(reinterpret_cast<const char*>(n->coded[k].data()),
                                              int32_t(n->coded[k].size()), decoded[k].data);
          }
          src = decoded;
        }
        out.length = 0;
        if (src[0].length != 0 || src[1].length != 0 || src[2].length != 0 || src[3].length != 0)
          tile.interpolate(src, out);
        tiles_.insertTile(out, band_, n->row, n->col, n->level, 0);
        if (n->level < top_) deliver(*n, out);
        std::lock_guard<std::mutex> hold(mutex_);
        if (++built_ == total_) done_.notify_all();
      }
    } catch (int code) {
      fail(code);
    } catch (const std::bad_alloc&) {
      fail(TZE_OUT_OF_SVMEM);
    }
  }

  size_t capacity_ = 8;
  size_t total_ = 0;  // every node the build makes (set before the threads start)

 private:
  std::unique_ptr<PyramidNode> next() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] { return stop_ || !later_.empty() || !first_.empty(); });
    if (stop_) return nullptr;
    // Nodes whose sources are complete go first: their memory goes back soonest.
    std::deque<std::unique_ptr<PyramidNode>>& q = !later_.empty() ? later_ : first_;
    std::unique_ptr<PyramidNode> n = std::move(q.front());
    q.pop_front();
    if (&q == &first_) room_.notify_one();
    return n;
  }
  // The built tile into its parent's source (an empty tile counts as come); a complete parent is ready.
  void deliver(const PyramidNode& n, const TzeTileData& out) {
    PyramidNode* parent;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      parent = waiting_[size_t(n.level + 1)][key_of(n.row >> 1, n.col >> 1)].get();
    }
    TzeTileData& to = parent->sources[(n.row & 1) * 2 + (n.col & 1)];
    if (out.length > 0) std::memcpy(to.data, out.data, size_t(out.length));
    to.length = out.length;
    std::lock_guard<std::mutex> hold(mutex_);
    if (++parent->received < parent->expected) return;
    auto& level = waiting_[size_t(parent->level)];
    auto it = level.find(key_of(parent->row, parent->col));
    later_.push_back(std::move(it->second));
    level.erase(it);
    ready_.notify_one();
  }

  PyramidTiles& tiles_;
  TzeRasterBand& band_;
  const int32_t source_, top_, slot_, data_;
  std::mutex mutex_;
  std::condition_variable ready_, room_, done_;
  std::vector<std::map<uint64_t, std::unique_ptr<PyramidNode>>> waiting_;  // by level, under mutex_
  std::deque<std::unique_ptr<PyramidNode>> first_, later_;                 // under mutex_
  size_t built_ = 0;                                                       // under mutex_
  int error_ = 0;                                                          // under mutex_
  bool stop_ = false;                                                      // under mutex_
};

}  // namespace

void ImagePyramid::buildOnThreads() {
  const int32_t s = sourceLevel_, top = bandMaxLevel_;
  if (top <= s) return;
  // The tiles to build, level by level: those over a stored source tile whose source area meets the band's
  // extent at the source level (what the walk on one thread visits).
  const TzeEnvelope& extent = levelExtents_[s];
  std::vector<std::vector<uint64_t>> levels(size_t(top + 1));
  size_t total = 0;
  for (int32_t b = s + 1; b <= top; ++b) {
    const int32_t d = b - s, shift = d < 31 ? d : 31;
    for (uint64_t k : occupied_[size_t(d)]) {
      const int32_t row = int32_t(uint32_t(k >> 32)), col = int32_t(uint32_t(k));
      const int64_t side = int64_t(1) << shift;
      const TzeEnvelope area(int32_t(std::max<int64_t>(INT32_MIN, col * side)), int32_t(std::max<int64_t>(INT32_MIN, row * side)),
                             int32_t(std::min<int64_t>(INT32_MAX, (col + 1) * side - 1)),
                             int32_t(std::min<int64_t>(INT32_MAX, (row + 1) * side - 1)));
      if (!extent.disjoint(area)) levels[size_t(b)].push_back(k);
    }
    total += levels[size_t(b)].size();
  }
  if (total == 0) return;
  PyramidBuild build(tiles_, *band_, *tileView_, s, top);
  build.resize(top + 1);
  build.total_ = total;
  const int32_t threads = setting_.threads;
  build.capacity_ = size_t(threads) * 2;
  // The nodes above the first level wait for their sources: each expects those of its four that are built.
  for (int32_t b = s + 2; b <= top; ++b)
    for (uint64_t k : levels[size_t(b)]) {
      const int32_t row = int32_t(uint32_t(k >> 32)), col = int32_t(uint32_t(k));
      int expected = 0;
      for (int q = 0; q < 4; ++q)
        expected += std::binary_search(levels[size_t(b - 1)].begin(), levels[size_t(b - 1)].end(),
                                       key_of(2 * row + (q >> 1), 2 * col + (q & 1)));
      build.node(b, row, col, expected);
    }
  std::vector<std::thread> pool;
  TZ_ERRLOG* errlog = setting_.errlog;
  auto stop = [&](int code) {
    if (code != 0) build.fail(code);
    for (std::thread& t : pool) t.join();
  };
  try {
    for (int32_t i = 0; i < threads; ++i) pool.emplace_back([&build, errlog] { build.work(errlog); });
  } catch (const std::system_error&) {
    stop(TZE_OUT_OF_SVMEM);
    throw int(TZE_OUT_OF_SVMEM);
  }
  // The first level's tiles in blocks of 4 x 4 (8 x 8 source tiles, one read), the blocks in Z order.
  std::vector<uint64_t>& first = levels[size_t(s + 1)];
  std::sort(first.begin(), first.end(), [](uint64_t a, uint64_t b) {
    const auto za = z_order(uint32_t(a >> 32), uint32_t(a)), zb = z_order(uint32_t(b >> 32), uint32_t(b));
    return za < zb;
  });
  const _TZ_RasterBandRecord* b = band_->getHandle();
  band_->getBlockExtent();
  const int ox = s == 0 ? int(band_->originOffsetX()) : 0, oy = s == 0 ? int(band_->originOffsetY()) : 0;
  const int32_t slot = setting_.slotSize;
  int code = 0;
  try {
    for (size_t at = 0; at < first.size() && code == 0;) {
      const int32_t block_row = int32_t(uint32_t(first[at] >> 32)) >> 2, block_col = int32_t(uint32_t(first[at])) >> 2;
      std::map<uint64_t, std::unique_ptr<PyramidNode>> group;
      for (; at < first.size(); ++at) {
        const int32_t row = int32_t(uint32_t(first[at] >> 32)), col = int32_t(uint32_t(first[at]));
        if (row >> 2 != block_row || col >> 2 != block_col) break;
        std::unique_ptr<PyramidNode> n(new PyramidNode);
        n->level = s + 1;
        n->row = row;
        n->col = col;
        group[first[at]] = std::move(n);
      }
      const int64_t range[4] = {int64_t(block_col) * 8, int64_t(block_row) * 8, int64_t(block_col) * 8 + 7,
                                int64_t(block_row) * 8 + 7};
      {
        // The whole read under one hold of the gate, its blocks copied out, before the writer's next insert
        // (and commit) on the connection.
        SvDbGateHold hold(setting_.gate);
        code = DB_stream_query_pixel_data(setting_.dbStream, 0, b->rasterband_id, s, range, ox, oy, slot);
        while (code == 0) {
          int row = 0, col = 0, length = 0;
          const unsigned char* bytes = nullptr;
          code = DB_stream_next_pixel_data(setting_.dbStream, &row, &col, &bytes, &length);
          if (code != 0) break;
          // A stored value of another length than a tile can have counts as absent.
          if (length <= 0 || length > slot) continue;
          auto it = group.find(key_of(row >> 1, col >> 1));
          if (it != group.end()) it->second->coded[(row & 1) * 2 + (col & 1)].assign(bytes, bytes + length);
        }
        if (code == TZE_FINISHED) code = 0;
      }
      for (auto& [key, n] : group)
        if (code == 0 && !build.submit(std::move(n))) code = build.error();
    }
    if (code == 0) code = build.finish(total);
  } catch (const std::bad_alloc&) {
    code = TZE_OUT_OF_SVMEM;
  }
  stop(code);
  if (code != 0) throw code;
}
