// raster_pipeline_test.cpp: the tile queue between pipeline threads (order, capacity, end and error marks, slot
// reuse, producers and consumers on threads), tile envelopes and the pyramid level formulas.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "raster/image_pyramid.h"
#include "raster/raster_pipeline.h"
#include "tze/tze_errors.h"

namespace {

const _TZ_RasterTileRecord* tile_of(int32_t row, const std::vector<unsigned char>& bytes) {
  _TZ_RasterTileRecord t{};
  t.rasterband_id = 7;
  t.row = row;
  t.data = bytes.data();
  t.length = int32_t(bytes.size());
  thread_local _TZ_RasterTileRecord kept;
  kept = t;
  return &kept;
}

TEST(RasterTileBuffer, TilesLeaveInOrderAsCopiesAndTheLastFreedSlotIsReusedFirst) {
  RasterTileBuffer q;
  q.initialize(16, 3);
  std::vector<unsigned char> a(10, 1), b(16, 2), none;
  q.putTile(tile_of(1, a));
  q.putTile(tile_of(2, b));
  q.putTile(tile_of(3, none));
  a.assign(10, 9);  // the queue holds its own copy
  EXPECT_FALSE(q.hasRoom());
  _TZ_RasterTileRecord* t = q.getTile();
  EXPECT_EQ(t->row, 1);
  EXPECT_EQ(t->length, 10);
  EXPECT_EQ(t->data[9], 1);
  const unsigned char* first_slot = t->data;
  t = q.getTile();
  EXPECT_EQ(t->row, 2);
  EXPECT_EQ(t->data[15], 2);
  t = q.getTile();
  EXPECT_EQ(t->row, 3);
  EXPECT_EQ(t->length, 0);  // no bytes copied, the node keeps its slot
  EXPECT_NE(t->data, nullptr);
  EXPECT_TRUE(q.empty());
  // Free list is last in, first out: the node taken last is filled next.
  const unsigned char* third_slot = t->data;
  q.putTile(tile_of(4, b));
  EXPECT_EQ(q.getTile()->data, third_slot);
  EXPECT_NE(first_slot, third_slot);
}

TEST(RasterTileBuffer, AProducerOfAFullQueueWaitsForAConsumerAndEndedQueuesStillDeliver) {
  RasterTileBuffer q;
  q.initialize(8, 1);
  std::vector<unsigned char> bytes(8, 5);
  const int n = 200;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) {
      q.lock();
      q.waitToAddData();
      q.putTile(tile_of(i, bytes));
      q.conditions[3].broadcast();
      q.unlock();
    }
    q.lock();
    q.ended = true;
    q.conditions[3].broadcast();
    q.unlock();
  });
  std::vector<int> rows;
  for (;;) {
    q.lock();
    q.waitToRemoveData();
    if (q.empty()) {
      q.unlock();
      break;
    }
    rows.push_back(q.getTile()->row);
    q.conditions[1].signal();
    q.unlock();
  }
  producer.join();
  ASSERT_EQ(rows.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(rows[size_t(i)], i);

  // Ended with three tiles in it: all three still come out, then the consumer stops.
  RasterTileBuffer e;
  e.initialize(8, 4);
  for (int i = 0; i < 3; ++i) e.putTile(tile_of(i, bytes));
  e.ended = true;
  int got = 0;
  for (;;) {
    e.waitToRemoveData();
    if (e.empty()) break;
    e.getTile();
    ++got;
  }
  EXPECT_EQ(got, 3);
}

TEST(RasterTileBuffer, AnErrorWordWakesAProducerWaitingForRoom) {
  RasterTileBuffer q;
  q.initialize(8, 1);
  std::vector<unsigned char> bytes(8, 5);
  q.putTile(tile_of(0, bytes));
  std::thread consumer_fails([&] {
    q.lock();
    q.error = TZE_INVALID_RASTER_DATA;
    q.conditions[1].broadcast();
    q.unlock();
  });
  q.lock();
  q.waitToAddData();  // would wait for ever without the error word
  EXPECT_EQ(q.error, TZE_INVALID_RASTER_DATA);
  EXPECT_FALSE(q.hasRoom());
  q.unlock();
  consumer_fails.join();
}

TEST(TzeEnvelope, LevelsSquaresAndDisjointness) {
  TzeEnvelope out;
  EXPECT_EQ(TzeEnvelope(0, 0, 4, 2).getBoundingSquare(out).maxx, 7);
  EXPECT_EQ(out.maxy, 7);
  EXPECT_EQ(TzeEnvelope(0, 0, 3, 3).getBoundingSquare(out).maxx, 3);
  EXPECT_EQ(TzeEnvelope().getBoundingSquare(out).maxx, -1);  // empty stays empty
  TzeEnvelope(5, 9, 11, 13).getByLevel(2, out);
  EXPECT_EQ(out.minx, 1);
  EXPECT_EQ(out.miny, 2);
  EXPECT_EQ(out.maxx, 2);
  EXPECT_EQ(out.maxy, 3);
  TzeEnvelope(-1, -3, -1, -1).getByLevel(1, out);  // arithmetic shift: floor
  EXPECT_EQ(out.minx, -1);
  EXPECT_EQ(out.miny, -2);
  EXPECT_TRUE(TzeEnvelope(0, 0, 1, 1).disjoint(TzeEnvelope(2, 0, 3, 1)));
  EXPECT_FALSE(TzeEnvelope(0, 0, 1, 1).disjoint(TzeEnvelope(1, 1, 3, 3)));
  EXPECT_TRUE(TzeEnvelope(0, 0, 1, 1).contains(1, 0));
  EXPECT_FALSE(TzeEnvelope(0, 0, 1, 1).contains(2, 0));
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 0, 0)), 0);
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 4, 1)), 3);
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 3, 3)), 2);
}

TEST(RasterOperationLevels, AutomaticLevelsFollowTheSizes) {
  const struct {
    long n, level;
  } levels[] = {{64, 1}, {65, 0}, {90, 0}, {91, 1}, {1024, 4}, {1025, 3}, {10240, 6}, {10241, 5}, {102400, 9}, {102401, 8}};
  for (const auto& c : levels) EXPECT_EQ(RasterOperation::getLevel(c.n), c.level) << c.n;
  EXPECT_EQ(RasterOperation::getMaxLevel(100000, 100, false), 5);
  EXPECT_EQ(RasterOperation::getMaxLevel(64, 64, true), 2);
  EXPECT_EQ(RasterOperation::getMaxLevel(64, 64, false), 1);
  EXPECT_EQ(RasterOperation::getMaxLevel(256, 192, false), 2);
  EXPECT_EQ(RasterOperation::isBigEndian(), false);
  EXPECT_DOUBLE_EQ(RasterOperation::getNewCellWidth(10.0, 3.0), 10.0 / 3);
}

}  // namespace
