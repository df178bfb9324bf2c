// tze_raster_threads_test.cpp: the raster buffers threads share: a stream buffer's flushed load and its last load
// sent once, the hand-over buffer taking a load without copying and waking its waiters on an error or the end,
// and the codec worker's round trip and corrupt-tile answer.
#include "tze/tze_raster_threads.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// The record is kept per thread, so the returned pointer holds until the next call on the same
// thread. It borrows the storage of `bytes`, which has to outlive its use.
const _TZ_RasterTileRecord* tile_of(const std::vector<unsigned char>& bytes, int32_t row = 0) {
  _TZ_RasterTileRecord t{};
  t.rasterband_id = 3;
  t.row = row;
  t.data = bytes.data();
  t.length = int32_t(bytes.size());
  t.pixels = 64;
  thread_local _TZ_RasterTileRecord kept;
  kept = t;
  return &kept;
}

TEST(TzeRasterBuffer, AFullLoadIsFlushedAndTheNextFillsWhileItWaits) {
  TzeRasterBuffer* b = nullptr;
  ASSERT_EQ(TzeRasterBuffer::create(100, nullptr, nullptr, &b), 0);
  std::vector<unsigned char> bytes(40, 1);
  EXPECT_EQ(b->putTileRaw(tile_of(bytes), true), 0);
  // With the 32-byte tile header that RB_put_tile counts, a 40-byte tile takes 72 bytes; two would
  // need 144 against a slot of 100.
  EXPECT_EQ(b->putTileRaw(tile_of(bytes), true), RB_LOAD_FULL);
  EXPECT_EQ(b->full, 1);
  b->flush();
  EXPECT_TRUE(b->flushed);
  EXPECT_EQ(b->full, 0);
  EXPECT_EQ(b->numTiles(), 0);
  EXPECT_EQ(b->putTileRaw(tile_of(bytes), true), 0);
  // The source holds one tile at this point, so the zero count below shows that a duplicate takes
  // over the slot size but not the load.
  TzeRasterBuffer* d = b->duplicate();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size(), 100);
  EXPECT_EQ(d->numTiles(), 0);
  delete d;
  delete b;
}

TEST(TzeRasterBufferLocal, TakesALoadWholeAndWakesAWaitingProducerOnError) {
  TzeRasterBuffer* b = nullptr;
  ASSERT_EQ(TzeRasterBuffer::create(1000, nullptr, nullptr, &b), 0);
  TzeRasterBufferLocal h;
  ASSERT_EQ(h.initialize(*b), 0);
  std::vector<unsigned char> one(10, 1), two(20, 2);
  ASSERT_EQ(b->putTileRaw(tile_of(one, 1), true), 0);
  ASSERT_EQ(b->putTileRaw(tile_of(two, 2), true), 0);
  b->last = 1;
  // After the hand-over the source is empty and the last mark has moved along with the two tiles.
  h.receive(*b);
  EXPECT_EQ(b->numTiles(), 0);
  EXPECT_EQ(h.numTiles(), 2);
  EXPECT_EQ(h.last, 1);
  unsigned char room[32];
  _TZ_RasterTileRecord t{};
  ASSERT_EQ(h.getTile(&t, room, 32), 0);
  EXPECT_EQ(t.row, 1);
  // The tile's bytes land in the caller's room, not in memory the buffer still owns. The first
  // tile is ten bytes of 1, so room[9] is its final byte.
  EXPECT_EQ(t.data, room);
  EXPECT_EQ(room[9], 1);
  EXPECT_EQ(h.getTile(&t, room, 10), TZE_INVALID_RASTER_DATA);  // larger than the room given
  // A producer waiting for the held load to go is woken by the writer's error.
  std::thread writer([&] {
    h.lock();
    h.error = -51;
    h.conditions[1].broadcast();
    h.unlock();
  });
  // Either thread may get the lock first. If the writer does, its broadcast is over before the
  // wait begins, so the wait has to notice the error already set instead of counting on the
  // signal.
  h.lock();
  h.waitToAddData();
  EXPECT_EQ(h.error, -51);
  h.unlock();
  writer.join();
  delete b;
}

TEST(RasterCodecThreaded, EncodesAndDecodesATileAndAnswersACorruptOne) {
  RasterCodecThreaded w;
  // 4096 pixel bytes plus an eighth more, 4608 in all, is the raw size the worker's slot is worked
  // out from.
  const int32_t pixels = 64 * 64, total = pixels + pixels / 8;
  ASSERT_EQ(w.initialize(RasterCodec::slotSize(total), nullptr), 0);
  std::vector<unsigned char> tile(static_cast<size_t>(pixels), 0);
  // A short repeating pattern compresses well, which the size comparison after encoding depends
  // on.
  for (int i = 0; i < pixels; ++i) tile[size_t(i)] = static_cast<unsigned char>(i % 7);
  _TZ_RasterTileRecord t = *tile_of(tile);
  t.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
  t.pixels = pixels;
  t.data_bytes = pixels;
  ASSERT_TRUE(w.putTile(&t, 64, 64, 0));
  ASSERT_EQ(w.encode(), 0);
  // The encoded bytes are copied out before the worker is told to go on, because they are its
  // input again for the decode below.
  std::vector<unsigned char> encoded(w.getTile()->data, w.getTile()->data + w.getTile()->length);
  EXPECT_LT(encoded.size(), tile.size());
  w.readyForNext();
  _TZ_RasterTileRecord e = t;
  e.data = encoded.data();
  e.length = int32_t(encoded.size());
  ASSERT_TRUE(w.putTile(&e, 64, 64, 0));
  ASSERT_EQ(w.decode(), 0);
  ASSERT_EQ(w.getTile()->length, pixels);
  EXPECT_TRUE(std::equal(tile.begin(), tile.end(), w.getTile()->data));
  // The length is cut along with the bytes, so the record agrees with itself and the damage shows
  // up only when the tile is decoded.
  encoded.resize(encoded.size() - 5);
  e.length = int32_t(encoded.size());
  ASSERT_TRUE(w.putTile(&e, 64, 64, 0));
  EXPECT_EQ(w.decode(), TZE_INVALID_RASTER_DATA);
  // The data pointer is still set here; the zero length alone makes putTile refuse the record.
  _TZ_RasterTileRecord empty = t;
  empty.length = 0;
  EXPECT_FALSE(w.putTile(&empty, 64, 64, 0));
}

}  // namespace
