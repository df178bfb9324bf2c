// streams_test.cpp: stream ids, the stream specification's checks and the pool of transfer buffers.
#include "server/streams.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_session.h"
#include "schema/process_info.h"
#include "server/raster_query.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"
#include "versions/registry.h"

using sessiond_test::TestSession;

namespace {

const int32_t kDefault[10] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};

// One row of the table test. For a refused specification, stored repeats the session's starting
// values, because a failed call must change nothing.
struct SpecCase {
  const char* name;
  int32_t in[10];
  int rc;
  int32_t stored[10];  // what the session keeps afterwards
};

// A zero size entry keeps the session's current value, while the pool entry is taken literally, so
// rows that are not about the pool pass 3 to leave it unchanged. The minimum is checked against
// the maximum that would result: {40000, 0, ...} keeps 32768 as maximum, and 40000 > 32768 gives
// -66. The limits are inclusive: array size 100 passes and 101 gives -159.
TEST(StreamSpec, ChecksAndStoredValues) {
  const SpecCase cases[] = {
      {"all zeros keep the sizes but set the pool to 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
       {16384, 32768, 200, 100, 50000, 400000, 0, 0, 0, 102400}},
      {"minimum above maximum", {40000, 32768, 0, 0, 0, 0, 0, 0, 3, 0}, -66,
       {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"minimum above the kept maximum", {40000, 0, 0, 0, 0, 0, 0, 0, 3, 0}, -66,
       {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"negative objects", {0, 0, -1, 0, 0, 0, 0, 0, 3, 0}, -66, {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"negative pool", {0, 0, 0, 0, 0, 0, 0, 0, -1, 0}, -66, {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"array size above its limit", {0, 0, 0, 101, 0, 0, 0, 0, 3, 0}, -159,
       {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"shape buffer above its limit", {0, 0, 0, 0, 0, 400001, 0, 0, 3, 0}, -159,
       {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"blob bytes is obsolete", {0, 0, 0, 0, 0, 0, 5, -2, 3, 0}, 0, {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400}},
      {"limits themselves are allowed", {1, 1, 1, 100, 50000, 400000, 0, 0, 3, 1}, 0, {1, 1, 1, 100, 50000, 400000, 0, 0, 3, 1}},
  };
  // Each case needs its own session, because an accepted specification becomes the one that later
  // zeros fall back on. After the last row, for instance, the kept maximum would be 1 instead of
  // 32768.
  for (const SpecCase& c : cases) {
    TestSession s;
    EXPECT_EQ(set_stream_spec(s.server, c.in), c.rc) << c.name;
    // The message counts entries from 1, as the header does, so index 8 is reported as entry 9,
    // the pool size.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.server->stream_spec[i], c.stored[i]) << c.name << " entry " << i + 1;
  }
}

TEST(StreamSpec, ObsoleteEntriesLogAWarning) {
  TestSession s;
  const int32_t spec[10] = {0, 0, 0, 0, 0, 0, 5, 0, 3, 0};
  ASSERT_EQ(set_stream_spec(s.server, spec), 0);
  EXPECT_NE(s.log.find("Warning: \"blob_bytes\" is an obsolete parameter.\nModification of this parameter has been "
                       "ignored.\n"),
            std::string::npos);
  // Entry 8 is 0 here and so in range; the warning must name only the entry that was out of range.
  EXPECT_EQ(s.log.find("max_bytes_per_blob"), std::string::npos);
}

TEST(StreamPool, ClosedStreamBufferIsReusedBySameSpecification) {
  TestSession s;
  _SV_StreamRecord* a = nullptr;
  _SV_StreamRecord* b = nullptr;
  ASSERT_EQ(stream_create(s.server, &a), 0);
  SV_PoolBuffer* first = a->transfer_buffer;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state, SV_POOL_STREAM_IN_USE);
  // Closing gives the buffer back but leaves the stream listed with id 1, which is why the next
  // stream gets id 2. The node may still be read through first because the pool size of 3 keeps
  // it; with size 0 it would be freed.
  ASSERT_EQ(stream_close(a, 1), 0);
  EXPECT_EQ(a->transfer_buffer, nullptr);
  EXPECT_EQ(first->state, SV_POOL_FREE_STREAM);
  ASSERT_EQ(stream_create(s.server, &b), 0);
  EXPECT_EQ(b->transfer_buffer, first);
  EXPECT_EQ(b->stream_id, 2);

  // Another specification needs another buffer; the free one stays in the pool.
  const int32_t spec[10] = {1000, 2000, 10, 0, 0, 0, 0, 0, 3, 0};
  ASSERT_EQ(set_stream_spec(s.server, spec), 0);
  // Stream a has had no buffer since its close, so this call must fetch one, and it does so by the
  // specification just set: the minimum size checked below is its first entry.
  ASSERT_EQ(stream_get_buffers(a, SV_BUFFERS_RECEIVE), 0);
  EXPECT_NE(a->transfer_buffer, first);
  int type = 0, min_size = 0;
  SB_info(a->transfer_buffer->buffer, &type, &min_size, nullptr, nullptr);
  EXPECT_EQ(type, SB_TYPE_RECEIVE);
  EXPECT_EQ(min_size, 1000);
}

// With a pool size of 0 a returned node is never kept, since zero free nodes is not fewer than
// zero. The sizes stay at their earlier values, so the stream can still get its buffer.
TEST(StreamPool, PoolSizeZeroFreesReturnedBuffers) {
  TestSession s;
  const int32_t zeros[10] = {};
  ASSERT_EQ(set_stream_spec(s.server, zeros), 0);
  _SV_StreamRecord* a = nullptr;
  ASSERT_EQ(stream_create(s.server, &a), 0);
  // Nodes in use are linked in the pool list too, so the list is not empty while the stream is
  // open.
  ASSERT_NE(s.server->pool, nullptr);
  // This frees the record, so a must not be used afterwards.
  ASSERT_EQ(stream_free(s.server, a->stream_id), 0);
  EXPECT_EQ(s.server->pool, nullptr);
  EXPECT_EQ(s.server->streams, nullptr);
  EXPECT_EQ(s.server->open_streams, 0);
}

TEST(StreamPool, RasterBuffersAreKeptAndReusedBySlotSize) {
  TestSession s;
  SV_PoolBuffer* node = nullptr;
  ASSERT_EQ(stream_pool_buffer_get(s.server, SV_POOL_RASTER, s.server->stream_spec, &node), 0);
  auto* record = static_cast<SV_RasterBufferRecord*>(node->raster);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->buffer->size(), s.server->stream_spec[9]);
  EXPECT_EQ(record->query, nullptr);
  // The put call nulls node, so a copy is kept to recognise the same node when it comes back.
  SV_PoolBuffer* first = node;
  stream_pool_buffer_put(s.server, &node);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(first->state, SV_POOL_FREE_RASTER);
  // The same slot size takes the free node; a stream buffer never does.
  ASSERT_EQ(stream_pool_buffer_get(s.server, SV_POOL_SEND, s.server->stream_spec, &node), 0);
  EXPECT_NE(node, first);
  stream_pool_buffer_put(s.server, &node);
  ASSERT_EQ(stream_pool_buffer_get(s.server, SV_POOL_RASTER, s.server->stream_spec, &node), 0);
  EXPECT_EQ(node, first);
  stream_pool_buffer_put(s.server, &node);
  int32_t spec[10];
  std::memcpy(spec, s.server->stream_spec, sizeof spec);
  // Only the slot size differs from the session's specification, which is enough to rule out the
  // free node of 102400.
  spec[9] = 512;
  ASSERT_EQ(stream_pool_buffer_get(s.server, SV_POOL_RASTER, spec, &node), 0);
  EXPECT_NE(node, first);
  EXPECT_EQ(static_cast<SV_RasterBufferRecord*>(node->raster)->buffer->size(), 512);
  stream_pool_buffer_put(s.server, &node);
  // A slot size no buffer can have is refused and leaves no node.
  spec[9] = 0;
  // A non-null marker, never dereferenced, shows that the failing call itself sets node to null.
  node = reinterpret_cast<SV_PoolBuffer*>(1);
  EXPECT_EQ(stream_pool_buffer_get(s.server, SV_POOL_RASTER, spec, &node), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(node, nullptr);
}

TEST(Streams, LookupCloseAndFreeOfUnknownIds) {
  TestSession s;
  _SV_StreamRecord* st = nullptr;
  // Ids start at 1, so the same id is unknown here and found once the first stream exists.
  EXPECT_EQ(get_stream_handle(1, s.server, &st), -107);
  EXPECT_EQ(stream_close(nullptr, 0), -107);
  EXPECT_EQ(stream_free(s.server, 1), -107);
  ASSERT_EQ(stream_create(s.server, &st), 0);
  _SV_StreamRecord* found = nullptr;
  EXPECT_EQ(get_stream_handle(1, s.server, &found), 0);
  EXPECT_EQ(found, st);
  _TZ_Registration reg{};
  reg.registration_id = 7;
  EXPECT_EQ(stream_check_active_table(s.server, &reg), 0);
  // Takes the place of a stream set-up, which would fill this byte array. Until then the
  // zero-filled record holds registration id 0, which does not match 7.
  std::memcpy(st->registration, &reg, sizeof reg);
  EXPECT_EQ(stream_check_active_table(s.server, &reg), -329);
}

TEST(Streams, BufferStatsCountWhatIsSent) {
  TestSession s;
  _SM_PinfoRecord pinfo{};
  s.server->pinfo = &pinfo;
  _SV_StreamRecord* st = nullptr;
  ASSERT_EQ(stream_create(s.server, &st), 0);
  update_buffer_stats(st);  // empty: nothing counted
  EXPECT_EQ(pinfo.fb_count, 0);
  char row[1500] = {};
  // 1500 bytes exceed one kilobyte, so the kilobyte counter must reach at least 1; the test leaves
  // the exact figure open.
  ASSERT_EQ(SB_put_row(st->transfer_buffer->buffer, row, sizeof row, 0, 0), 0);
  update_buffer_stats(st);
  EXPECT_EQ(pinfo.fb_count, 1);
  EXPECT_EQ(pinfo.fb_fcount, 1);
  EXPECT_GE(pinfo.fb_kbytes, 1);
}

}  // namespace
