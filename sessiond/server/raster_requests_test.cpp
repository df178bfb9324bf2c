// raster_requests_test.cpp: the raster catalogue handlers on a session without a database: every request reads
// its whole arguments before it answers (read-only refusals, objects of a band, names too long), requests 209 and
// 210 read and answer nothing, and the refusals that come before any storage is reached.
#include "server/raster_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_session.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using sessiond_test::TestSession;

namespace {

constexpr int32_t kReadOnlyCode = -1031;

_TZ_RasterColumnRecord column_record(const char16_t* table, const char16_t* column) {
  _TZ_RasterColumnRecord r{};
  TZS_wstrcpy(r.table_name, table);
  TZS_wstrcpy(r.raster_column, column);
  r.minimum_id = 1;
  return r;
}

_TZ_RasterBandRecord band_record(int32_t flags) {
  _TZ_RasterBandRecord b{};
  b.rasterband_id = 4;
  b.rastercolumn_id = 2;
  b.band_flags = flags;
  b.band_width = b.band_height = 256;
  b.block_width = b.block_height = 128;
  return b;
}

// A band object as clients send it: a length, then a block (of another length when block_len says so).
void write_object(TZ_CHANNEL* ch, int32_t len, int block_len = -1) {
  std::vector<uint8_t> bytes(size_t(block_len < 0 ? len : block_len), 7);
  ASSERT_EQ(CH_write_long(ch, len), 0);
  ASSERT_EQ(CH_write_block(ch, bytes.data(), int(bytes.size())), 0);
}

// Request 48 after the request under test: its reply shows that the session read the first one whole.
void expect_in_step(TestSession& s) {
  s.Send(48);
  EXPECT_EQ(s.ReadLong(), 16384);  // request 48's first entry
  for (int i = 0; i < 9; ++i) s.ReadLong();
}

struct WriteCase {
  int code;
  std::function<void(TZ_CHANNEL*)> args;
};

TEST(RasterRequests, WritesOnAReadOnlyServerReadEverythingThenAnswerItsCode) {
  const int32_t all_objects = RASTER_FLAG_COLORMAP | RASTER_FLAG_STATISTICS | RASTER_FLAG_TRANSFORM |
                              RASTER_FLAG_METADATA;
  const WriteCase cases[] = {
      {130, [](TZ_CHANNEL* c) { auto r = column_record(u"owner1.roads", u"img"); CH_write_rastercolumn(c, &r); }},
      {129, [](TZ_CHANNEL* c) { auto r = column_record(u"roads", u"img"); CH_write_rastercolumn(c, &r); }},
      {131, [](TZ_CHANNEL* c) {
         CH_write_string(c, u"roads");
         CH_write_string(c, u"img");
         CH_write_long(c, 1);
       }},
      // Colormap, statistics to compute with three break values, transform list and metadata.
      {137, [all_objects](TZ_CHANNEL* c) {
         auto b = band_record(all_objects);
         CH_write_rasterband(c, &b);
         CH_write_long(c, 0x1 | 0x2 | 0x8 | 0x10);
         write_object(c, 768);
         CH_write_long(c, 5);
         CH_write_long(c, 4);
         const double breaks[3] = {1, 2, 3};
         CH_write_lfloat_array(c, breaks, 3);
         write_object(c, 40);
         write_object(c, 0);
       }},
      // A statistics object instead of statistics to compute.
      {137, [all_objects](TZ_CHANNEL* c) {
         auto b = band_record(all_objects);
         CH_write_rasterband(c, &b);
         CH_write_long(c, 0x4);
         write_object(c, 100);
       }},
      {138, [](TZ_CHANNEL* c) {
         auto b = band_record(RASTER_FLAG_COLORMAP);
         CH_write_rasterband(c, &b);
         write_object(c, 12);
       }},
      {139, [](TZ_CHANNEL* c) { CH_write_long(c, 2), CH_write_long(c, 4); }},
      {142, [](TZ_CHANNEL* c) {
         _TZ_RasterRecord r{0, 0, 2, u"scene"};
         CH_write_raster(c, &r);
       }},
      {143, [](TZ_CHANNEL* c) { CH_write_long(c, 2), CH_write_long(c, 9); }},
      {145, [](TZ_CHANNEL* c) { CH_write_long(c, 2), CH_write_long(c, 4), CH_write_long(c, 9); }},
      {146, [](TZ_CHANNEL* c) { CH_write_long(c, 2), CH_write_long(c, 4), CH_write_long(c, 9); }},
  };
  for (const WriteCase& c : cases) {
    TestSession s;
    s.server->read_only = 1;
    s.server->read_only_code = kReadOnlyCode;
    s.Start();
    s.Send(c.code);
    c.args(s.client);
    EXPECT_EQ(s.ReadLong(), kReadOnlyCode) << c.code;
    expect_in_step(s);
    s.Send(23);
    EXPECT_EQ(s.Join(), 0) << c.code;
  }
}

TEST(RasterRequests, StatsAndColormapRequestsReadAndAnswerNothing) {
  TestSession s;
  s.Start();
  s.Send(209);
  s.Send(210);
  expect_in_step(s);
  s.Send(23);
  EXPECT_EQ(s.Join(), 0);
}

// Refusals that come before any storage is reached, each after the whole request was read.
TEST(RasterRequests, ArgumentRefusalsKeepTheSessionInStep) {
  const WriteCase cases[] = {
      // A raster column name that is no identifier.
      {130, [](TZ_CHANNEL* c) { auto r = column_record(u"roads", u"img;drop"); CH_write_rastercolumn(c, &r); }},
      // A band object whose block is not the length announced.
      {138, [](TZ_CHANNEL* c) {
         auto b = band_record(RASTER_FLAG_COLORMAP);
         CH_write_rasterband(c, &b);
         write_object(c, 12, 20);
       }},
      {137, [](TZ_CHANNEL* c) {
         auto b = band_record(RASTER_FLAG_TRANSFORM);
         CH_write_rasterband(c, &b);
         CH_write_long(c, 0x8);
         write_object(c, -5, 3);
       }},
      // An object kind outside 2 to 6.
      {249, [](TZ_CHANNEL* c) {
         for (int32_t v : {2, 4, 9, 1}) CH_write_long(c, v);
       }},
      // A raster description longer than its field.
      {142, [](TZ_CHANNEL* c) {
         std::u16string text(TZ_RASTER_NAME_LEN + 3, u'd');
         CH_write_long(c, 0);
         CH_write_long(c, 2);
         CH_write_string(c, text.c_str());
       }},
  };
  const int32_t expected[] = {TZE_INVALID_IDENTIFIER, TZE_INVALID_PARAM_VALUE,
                              TZE_INVALID_PARAM_VALUE, TZE_INVALID_PARAM_VALUE, TZE_INVALID_PARAM_VALUE};
  for (size_t i = 0; i < std::size(cases); ++i) {
    TestSession s;
    s.Start();
    s.Send(cases[i].code);
    cases[i].args(s.client);
    EXPECT_EQ(s.ReadLong(), expected[i]) << "case " << i;
    expect_in_step(s);
    s.Send(23);
    EXPECT_EQ(s.Join(), 0) << "case " << i;
  }
}

TEST(RasterRequests, RasterDeleteInsideAUserTransactionIsRefused) {
  TestSession s;
  s.server->user_trans_open = 1;
  s.Start();
  s.Send(143, {2, 9});
  EXPECT_EQ(s.ReadLong(), TZE_TRANSACTION_IN_PROGRESS);
  expect_in_step(s);
  s.server->user_trans_open = 0;  // nothing to roll back at the end
  s.Send(23);
  EXPECT_EQ(s.Join(), 0);
}

// A raster column removal (131) whose flag cannot be read answers -10 before it acts: this session has no
// database, so any step past the reads would answer another code.
TEST(RasterRequests, ARemovalWhoseFlagCannotBeReadAnswersTheChannelsCode) {
  TestSession s(TestSession::Link::kSocket);
  s.Start();
  s.Send(131);
  ASSERT_EQ(CH_write_string(s.client, u"roads"), 0);
  ASSERT_EQ(CH_write_string(s.client, u"img"), 0);
  s.EndSending();
  EXPECT_EQ(s.ReadLong(), TZE_NET_FAILURE);
  s.Join();
}

// Break values of statistics to compute beyond what a histogram can have cannot be read past: the session ends
// after its answer rather than read them as requests.
TEST(RasterRequests, AnUnreadableBreakCountEndsTheSession) {
  TestSession s;
  s.Start();
  s.Send(137);
  auto b = band_record(RASTER_FLAG_STATISTICS);
  ASSERT_EQ(CH_write_rasterband(s.client, &b), 0);
  for (int32_t v : {0x1, 5, 1 << 30}) ASSERT_EQ(CH_write_long(s.client, v), 0);
  EXPECT_EQ(s.ReadLong(), TZE_NET_FAILURE);
  EXPECT_EQ(s.Join(), SV_EXIT_CHANNEL);
}

}  // namespace
