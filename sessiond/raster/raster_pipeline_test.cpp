// raster_pipeline_test.cpp: the tile queue between pipeline threads (order, capacity, end and error marks, slot
// reuse, producers and consumers on threads), tile envelopes, the pyramid level formulas, what a raster
// operation answers its client after a failure and hands the row as its raster value, the compression codes a
// band takes and when no pyramid is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "raster/image_pyramid.h"
#include "raster/raster_pipeline.h"
#include "server/raster_query.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "test_channel_pair.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The record lives in a thread_local slot, so threads never share it, but the next call on the
// same thread overwrites it. Its data pointer borrows from the caller's vector, so pass the result
// straight to putTile and keep the vector alive until then.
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
  // Slots of 16 bytes, three of them: the second tile fills its slot exactly and the third put
  // uses up the last free one.
  q.initialize(16, 3);
  std::vector<unsigned char> a(10, 1), b(16, 2), none;
  q.putTile(tile_of(1, a));
  q.putTile(tile_of(2, b));
  q.putTile(tile_of(3, none));
  a.assign(10, 9);  // the queue holds its own copy
  // Asked before the first getTile, since taking a tile gives its slot back.
  EXPECT_FALSE(q.hasRoom());
  _TZ_RasterTileRecord* t = q.getTile();
  EXPECT_EQ(t->row, 1);
  EXPECT_EQ(t->length, 10);
  EXPECT_EQ(t->data[9], 1);
  const unsigned char* first_slot = t->data;
  // A node that was handed out is already free again, yet it keeps its contents until a later
  // putTile fills it. That is why the pointer can still be read after the call.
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
  // Guards the check above: if the first and the third tile shared a slot, the reuse test would
  // prove nothing about order.
  EXPECT_NE(first_slot, third_slot);
}

// One slot for 200 tiles makes both sides wait for each other all the way, so a lost wakeup shows
// up as a hang and a lost or doubled tile as a wrong row list.
TEST(RasterTileBuffer, AProducerOfAFullQueueWaitsForAConsumerAndEndedQueuesStillDeliver) {
  RasterTileBuffer q;
  q.initialize(8, 1);
  std::vector<unsigned char> bytes(8, 5);
  const int n = 200;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) {
      q.lock();
      // Waiting, putting and waking happen under one lock. Otherwise the room found by the wait
      // could be gone before the put.
      q.waitToAddData();
      q.putTile(tile_of(i, bytes));
      // Condition 3 is the one the consumer sleeps on for data, and condition 1 the one the
      // producer sleeps on for room.
      q.conditions[3].broadcast();
      q.unlock();
    }
    // The end mark is set under the lock, so the consumer cannot look at it, miss the change and
    // then go to sleep after the broadcast.
    q.lock();
    q.ended = true;
    q.conditions[3].broadcast();
    q.unlock();
  });
  std::vector<int> rows;
  for (;;) {
    q.lock();
    q.waitToRemoveData();
    // The wait returns for a tile or for the end mark, so an empty queue here means that the
    // producer is done.
    if (q.empty()) {
      q.unlock();
      break;
    }
    // The row is copied out while the lock is still held, because the freed node may be refilled
    // as soon as the producer gets in.
    rows.push_back(q.getTile()->row);
    q.conditions[1].signal();
    q.unlock();
  }
  // Join before the ASSERT: it returns from the test on failure, and destroying a std::thread that
  // is still joinable terminates the process.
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
    // No other thread touches this queue, so the wait has to return at once, both for the tiles
    // left over and for the end mark alone.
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
  // Either thread may get the lock first. If the error is set before the wait starts, the wait
  // must see it at entry; if after, the broadcast must end it.
  std::thread consumer_fails([&] {
    q.lock();
    q.error = TZE_INVALID_RASTER_DATA;
    q.conditions[1].broadcast();
    q.unlock();
  });
  q.lock();
  q.waitToAddData();  // would wait for ever without the error word
  EXPECT_EQ(q.error, TZE_INVALID_RASTER_DATA);
  // Still full, so it was the error word and not a freed slot that ended the wait.
  EXPECT_FALSE(q.hasRoom());
  q.unlock();
  consumer_fails.join();
}

TEST(TzeEnvelope, LevelsSquaresAndDisjointness) {
  TzeEnvelope out;
  // Bounds are inclusive and the square's side is a power of two: columns 0 to 4 are five tiles,
  // which round up to 8, so the maximum is 7. Four tiles already fit and stay at 3.
  EXPECT_EQ(TzeEnvelope(0, 0, 4, 2).getBoundingSquare(out).maxx, 7);
  EXPECT_EQ(out.maxy, 7);
  EXPECT_EQ(TzeEnvelope(0, 0, 3, 3).getBoundingSquare(out).maxx, 3);
  EXPECT_EQ(TzeEnvelope().getBoundingSquare(out).maxx, -1);  // empty stays empty
  // Going up a level shifts each bound right by the level: 5, 9, 11 and 13 shifted by 2 give 1, 2,
  // 2 and 3.
  TzeEnvelope(5, 9, 11, 13).getByLevel(2, out);
  EXPECT_EQ(out.minx, 1);
  EXPECT_EQ(out.miny, 2);
  EXPECT_EQ(out.maxx, 2);
  EXPECT_EQ(out.maxy, 3);
  TzeEnvelope(-1, -3, -1, -1).getByLevel(1, out);  // arithmetic shift: floor
  // Dividing with truncation would turn -1 into 0 and -3 into -1, moving tiles left of or above
  // the origin into the wrong parent.
  EXPECT_EQ(out.minx, -1);
  EXPECT_EQ(out.miny, -2);
  // Columns 1 and 2 are neighbours without a shared tile, hence disjoint; sharing the single tile
  // (1, 1) is enough to overlap.
  EXPECT_TRUE(TzeEnvelope(0, 0, 1, 1).disjoint(TzeEnvelope(2, 0, 3, 1)));
  EXPECT_FALSE(TzeEnvelope(0, 0, 1, 1).disjoint(TzeEnvelope(1, 1, 3, 3)));
  EXPECT_TRUE(TzeEnvelope(0, 0, 1, 1).contains(1, 0));
  EXPECT_FALSE(TzeEnvelope(0, 0, 1, 1).contains(2, 0));
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 0, 0)), 0);
  // Five columns need a square of side 8, and 8 halves three times down to one tile. Side 4 gives
  // 2 and a single tile 0.
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 4, 1)), 3);
  EXPECT_EQ(ImagePyramid::getMaxLevel(TzeEnvelope(0, 0, 3, 3)), 2);
}


// Issue 64: each reason a client's tile is refused (-295) has its own words, naming the tile as sent and what it
// breaks; the first reason that holds is the one said.
TEST(ClientTileRefusal, EachReasonNamesTheTileAndWhatItBreaks) {
  // Both ends belong to the window, so the accepted tile (2, 1) is its last corner and column 3
  // the first one outside.
  const TzeEnvelope window(0, 0, 2, 1);
  auto tile = [](int32_t col, int32_t row, int32_t level, int32_t length) {
    _TZ_RasterTileRecord t{};
    t.rasterband_id = 7;
    t.col = col;
    t.row = row;
    t.level = level;
    t.length = length;
    return t;
  };
  // Empty words mean that the tile is accepted. The row with the foreign band also has a wrong
  // level, a wrong length and a place outside the window, which pins the band check as the first
  // one.
  const struct {
    const char* what;
    _TZ_RasterTileRecord t;
    bool own_band;
    const char* words;
  } cases[] = {
      {"accepted", tile(2, 1, 0, 100), true, ""},
      {"another raster's band", tile(3, 5, 1, -1), false,
       "Tile (column 3, row 5) names band 7, which is not a band of this raster."},
      {"a level above 0", tile(1, 1, 2, 100), true, "Tile (column 1, row 1) of band 7 is at level 2; a client sends "
                                                     "level 0 tiles only."},
      {"a length beyond the slot", tile(1, 1, 0, 4097), true,
       "Tile (column 1, row 1) of band 7 holds 4097 bytes; a tile holds 1 to 4096."},
      {"no bytes", tile(1, 1, 0, 0), true, "Tile (column 1, row 1) of band 7 holds 0 bytes; a tile holds 1 to 4096."},
      {"beside the window", tile(3, 1, 0, 100), true,
       "Tile (column 3, row 1) of band 7 lies outside the update window: tile columns 0 to 2, rows 0 to 1."},
      {"before the window", tile(0, -1, 0, 100), true,
       "Tile (column 0, row -1) of band 7 lies outside the update window: tile columns 0 to 2, rows 0 to 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client_tile_refusal(c.t, c.own_band, window, "the update window", 1, 4096), c.words);
  }
}
TEST(RasterOperationLevels, AutomaticLevelsFollowTheSizes) {
  const struct {
    // The pairs sit on both sides of each step: the level drops by one just past 64, 1024, 10240
    // and 102400. Between 90 and 91 it rises, around 64 times the square root of 2 (about 90.5).
    long n, level;
  } levels[] = {{64, 1}, {65, 0}, {90, 0}, {91, 1}, {1024, 4}, {1025, 3}, {10240, 6}, {10241, 5}, {102400, 9}, {102401, 8}};
  for (const auto& c : levels) EXPECT_EQ(RasterOperation::getLevel(c.n), c.level) << c.n;
  EXPECT_EQ(RasterOperation::getMaxLevel(100000, 100, false), 5);
  // The same size with only the flag changed: setting it gives one level more here.
  EXPECT_EQ(RasterOperation::getMaxLevel(64, 64, true), 2);
  EXPECT_EQ(RasterOperation::getMaxLevel(64, 64, false), 1);
  EXPECT_EQ(RasterOperation::getMaxLevel(256, 192, false), 2);
  EXPECT_EQ(RasterOperation::isBigEndian(), false);
  EXPECT_DOUBLE_EQ(RasterOperation::getNewCellWidth(10.0, 3.0), 10.0 / 3);
}

// A raster operation over a stream whose session writes to one end of a channel pair (the test's client reads the
// other end).
struct OperationOnPair {
  pelmar::testing::ChannelPair pair;
  // Zeroed memory from calloc, so fields the test does not set read as zero and null. It must go
  // back through free.
  srvr_info* server = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
  _SV_StreamRecord* stream = static_cast<_SV_StreamRecord*>(std::calloc(1, sizeof(_SV_StreamRecord)));
  SV_PoolBuffer node{};
  SV_RasterBufferRecord record{};
  OperationOnPair() {
    server->channel = pair.r;
    stream->owner = server;
    EXPECT_EQ(TzeRasterBuffer::create(4096, pair.r, nullptr, &record.buffer), 0);
    // The stream points at node and record inside this object, so an OperationOnPair must not be
    // copied or moved.
    node.raster = &record;
    stream->raster_buffer = &node;
  }
  ~OperationOnPair() {
    // Only the buffer was allocated by create; node and record are members. The channel pair is
    // destroyed after this body, so it outlives the buffer that was created on it.
    delete record.buffer;
    std::free(stream);
    std::free(server);
  }
  // The next long the client reads; the sentinel the session writes after close tells what came before it.
  int32_t client_reads() {
    // With the sentinel written first, the read returns even when close sent nothing, instead of
    // blocking for ever. When close did answer, the code comes back and the sentinel stays in the
    // channel for a further read.
    EXPECT_EQ(CH_write_long(pair.r, pelmar::testing::ChannelPair::kSentinel), 0);
    EXPECT_EQ(CH_flush(pair.r), 0);
    int32_t v = 0;
    EXPECT_EQ(CH_read_long(pair.w, &v), 0);
    return v;
  }
};

TEST(RasterOperationClose, AFailureIsAnsweredAsTheClientExpectsAtThatPointOfTheExchange) {
  // The state says whose turn it is. Where the client is still to send a load, close must take it
  // off the channel before the code goes out; where nothing is owed or the link is down, it writes
  // nothing.
  const struct {
    const char* what;
    RasterChannelState state;
    int code;
    int client_sends;  // 0 nothing, 1 a load, 2 a block that is no load
    bool answered;
  } cases[] = {
      {"attribute record read: one long", RasterChannelState::AttrRead, TZE_INVALID_PARAM_VALUE, 0, true},
      {"a load in hand: one long", RasterChannelState::BufferInHand, TZE_DBMS_ERROR, 0, true},
      {"the link failed: nothing", RasterChannelState::AttrRead, TZE_NET_FAILURE, 0, false},
      {"nothing owed: nothing", RasterChannelState::Idle, TZE_INVALID_PARAM_VALUE, 0, false},
      {"bands sent: the client's load taken, then the code", RasterChannelState::BandsSent, TZE_INVALID_RASTER_DATA, 1, true},
      {"a load asked for: taken, then the code", RasterChannelState::BufferRequested, TZE_OUT_OF_SVMEM, 1, true},
      {"bands sent, a load that does not read: nothing", RasterChannelState::BandsSent, TZE_INVALID_RASTER_DATA, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OperationOnPair f;
    // The client's part is sent and flushed before close runs, since one thread plays both ends
    // and close would otherwise wait for it.
    if (c.client_sends == 1) {
      RB_BUFFER* rb = nullptr;
      ASSERT_EQ(RB_init(4096, nullptr, &rb), 0);
      ASSERT_EQ(RB_send_buffer_on(rb, f.pair.w), 0);
      RB_free(rb);
    } else if (c.client_sends == 2) {
      ASSERT_EQ(CH_write_block(f.pair.w, "junk", 4), 0);
      ASSERT_EQ(CH_flush(f.pair.w), 0);
    }
    // Declared after f, so the operation is destroyed first, while the stream it was given still
    // exists.
    RasterOperation op(f.stream, false);
    op.channelState = c.state;
    op.close(c.code);
    EXPECT_EQ(op.channelState, RasterChannelState::Idle);
    if (c.answered) {
      EXPECT_EQ(f.client_reads(), c.code);
      int32_t v = 0;
      // The sentinel as the second long proves that close wrote one long and no more.
      EXPECT_EQ(CH_read_long(f.pair.w, &v), 0);
      EXPECT_EQ(v, pelmar::testing::ChannelPair::kSentinel);
    } else {
      EXPECT_EQ(f.client_reads(), pelmar::testing::ChannelPair::kSentinel);
    }
  }
}

TEST(RasterOperationValue, TheRowGetsTheRasterIdAndAColumnValueTheBandList) {
  OperationOnPair f;
  RasterOperation op(f.stream, false);
  op.bandCount = 2;
  op.bandList = static_cast<_TZ_RasterBandRecord*>(std::calloc(2, sizeof(_TZ_RasterBandRecord)));
  for (int i = 0; i < 2; ++i) {
    op.bandList[i].rasterband_id = 40 + i;
    op.bandList[i].raster_id = 7;
    op.bandList[i].sequence_nbr = i + 1;
  }
  // Two values share the word, 5 in the low half and 80 in the high half, and setBands must pass
  // it on whole (5242885).
  op.attr.compression = 5 | (80 << 16);
  _TZ_RasterAttrRecord value{};
  op.setBands(&value);
  EXPECT_EQ(value.band_capacity, 2);
  EXPECT_EQ(value.band_count, 2);
  EXPECT_EQ(value.raster_id, 7);
  EXPECT_EQ(value.compression, 5 | (80 << 16));
  ASSERT_NE(value.bands, nullptr);
  EXPECT_EQ(value.bands[1].rasterband_id, 41);
  // The caller frees this list. The operation's own bandList is still written below, so the two
  // must be separate memory.
  std::free(value.bands);

  // The row's raster column holds the raster id.
  _DB_ColumnDefinition columns[2]{};
  // The two columns differ in type only, and that is how the raster column is found at index 1.
  columns[1].type = 9;
  short indicators[2] = {TZ_IND_VALUE, TZ_IND_VALUE};
  int32_t id_value = 1, raster_value = 0;
  void* values[2] = {&id_value, &raster_value};
  f.stream->column_count = 2;
  f.stream->columns = columns;
  f.stream->indicators = indicators;
  f.stream->values = values;
  // Must come before rasterValueIndex is used, because this call is what finds the column.
  EXPECT_FALSE(op.isRasterValueNull());
  EXPECT_EQ(op.rasterValueIndex, 1);
  op.setRasterValue(op.rasterValueIndex);
  EXPECT_EQ(raster_value, 7);

  // A colormap raster with a pyramid resampled other than by nearest is refused, its reason kept for the client.
  op.bandList[0].band_flags = RASTER_FLAG_COLORMAP | (2 << 16);
  op.attr.interpolation = RASTER_INTERPOLATION_BILINEAR;
  int code = 0;
  try {
    op.setRasterValue(1);
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(f.stream->xerr.code, TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(std::u16string(f.stream->xerr.detail), u"Invalid interpolation for rasters with colormap.");
  // Same operation, only the indicator changed: the answer is read from the row again on each
  // call.
  indicators[1] = TZ_IND_NULL;
  EXPECT_TRUE(op.isRasterValueNull());
}

TEST(RasterOperationBands, CompressionCodesAsTheStorageTakesThem) {
  const struct {
    bool geo;
    int32_t code;
    int expect;       // 0 or the code thrown
    int32_t stored;   // the band's compression bits after a success
    const char* why;  // the stream's extended error ("" none)
  } cases[] = {
      {true, 1, 0, 4, ""},
      {true, 6, 0, 6, ""},
      {true, 3, TZE_INVALID_COMPRESSION_TYPE, 0, "JP2 compression not supported on Oracle GeoRaster."},
      {true, 7, TZE_INVALID_COMPRESSION_TYPE, 0, ""},
      {false, 3, 0, 3, ""},
      {false, 64, TZE_INVALID_COMPRESSION_TYPE, 0, ""},  // does not fit the band's compression bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.geo ? " on GeoRaster" : ""));
    OperationOnPair f;
    RasterOperation op(f.stream, false);
    op.geoRaster = c.geo;
    _TZ_RasterBandRecord b{};
    // Compression starts as 0, so whatever is read back after a success came from setCompression.
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 0, 0);
    int code = 0;
    try {
      op.setCompression(b, c.code);
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.expect);
    if (c.expect == 0) {
      EXPECT_EQ(raster_types_compression(b.band_types), c.stored);
    }
    // Checked after failures as well: the pixel type shares this word and must survive in both
    // cases.
    EXPECT_EQ(raster_types_pixel_type(b.band_types), RASTER_PIXEL_UINT8);
    std::string why;
    for (const char16_t* p = f.stream->xerr.detail; *p; ++p) why += char(*p);
    EXPECT_EQ(why, c.why);
  }
}

TEST(RasterOperationBands, NoPyramidForOnePixelAFixedOriginOrNoLevels) {
  OperationOnPair f;
  RasterOperation op(f.stream, false);
  _TZ_RasterBandRecord band{};
  // The base case would get a pyramid: 256 by 256 pixels in 64 by 64 tiles, with levels up to 2.
  // Each step below changes one thing from it, so the change alone explains the skip.
  band.band_types = raster_types_word(RASTER_PIXEL_UINT8, 0, 0);
  band.band_width = band.band_height = 256;
  band.block_width = band.block_height = 64;
  band.emaxx = band.emaxy = 255;
  band.band_flags = 2 << 16;
  op.bandCount = 1;
  op.bandList = static_cast<_TZ_RasterBandRecord*>(std::calloc(1, sizeof band));
  op.bandList[0] = band;
  EXPECT_FALSE(op.skipBuildingPyramid());
  op.attr.fixed_origin = 1;
  EXPECT_TRUE(op.skipBuildingPyramid());
  op.attr.fixed_origin = 0;
  op.bandList[0].band_flags = 0;  // no level above 0
  EXPECT_TRUE(op.skipBuildingPyramid());
  // Brings back the level flags cleared above, so that the one-pixel size is the only reason left
  // to skip.
  op.bandList[0] = band;
  op.bandList[0].band_width = op.bandList[0].band_height = 1;
  op.bandList[0].emaxx = op.bandList[0].emaxy = 0;
  EXPECT_TRUE(op.skipBuildingPyramid());
}

}  // namespace

