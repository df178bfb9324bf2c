// query_results_test.cpp: the result columns a query set-up sends, as a client of each release reads them: a
// shape column's mask word and secondary coordinate reference come only to clients of release 89103 or more, the
// secondary reference only on mask bit 8.
#include "services/query_results.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hx/hx.h"
#include "server/srvr_info.h"
#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_layer.h"

namespace {

using pelmar::testing::ChannelPair;

// Sends one shape column through a channel pair for each case and reads the reply back field by
// field in the order it was written. The fields carry no tags, so the case table says which
// optional ones to read.
TEST(QueryResults, TheSecondaryReferenceFollowsOnMaskBit8ForNewerClients) {
  struct Case {
    int32_t release;
    int32_t mask;
    bool mask_word;
    bool secondary;
  };
  // Mask 0x100 shows that a nonzero mask without bit 0x8 sends the word but no second reference.
  // Release 89102 is one below the limit, so even mask 0x8 brings neither.
  const Case cases[] = {
      {92011, 0x8, true, true},
      {92011, 0x100, true, false},
      {92011, 0x0, true, false},
      {89102, 0x8, false, false},
  };
  HxCoordRef primary{}, secondary{};
  // Different srids tell the two references apart when they are read back.
  primary.srid = 4;
  secondary.srid = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.release) + " mask " + std::to_string(c.mask));
    // Zeroed memory leaves every field the test does not set at 0 or null.
    auto* owner = static_cast<srvr_info*>(std::calloc(1, sizeof(srvr_info)));
    owner->client_release = c.release;
    _DB_ColumnDefinition shape{};
    shape.name[0] = u's';
    shape.type = 8;
    _DB_LayerRecord layer{};
    layer.eflags = 3;
    layer.layer_mask = c.mask;
    layer.coordref = &primary;
    layer.sec_coordref = &secondary;
    _DB_LayerRecord* layers[] = {&layer};
    auto* stream = static_cast<_SV_StreamRecord*>(std::calloc(1, sizeof(_SV_StreamRecord)));
    stream->owner = owner;
    stream->column_count = 1;
    stream->columns = &shape;
    stream->column_layers = layers;

    ChannelPair p;
    ASSERT_EQ(send_query_results(p.w, stream, 0), 0);
    p.send_last();
    // The mask starts at -1, which no case uses, so a value left unread cannot pass for a sent
    // one.
    int32_t count = 0, flags = 0, mask = -1;
    _DB_ColumnDefinition def{};
    ASSERT_EQ(CH_read_long(p.r, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(CH_read_column_def(p.r, &def), 0);
    ASSERT_EQ(CH_read_long(p.r, &flags), 0);
    EXPECT_EQ(flags, 3);
    // Reading a mask word that was not sent would consume the start of the coordinate reference
    // instead.
    if (c.mask_word) {
      ASSERT_EQ(CH_read_long(p.r, &mask), 0);
      EXPECT_EQ(mask, c.mask);
    }
    HxCoordRef got{};
    ASSERT_EQ(CH_read_coordref(p.r, &got), 0);
    EXPECT_EQ(got.srid, 4);
    if (c.secondary) {
      ASSERT_EQ(CH_read_coordref(p.r, &got), 0);
      EXPECT_EQ(got.srid, 5);
    }
    EXPECT_TRUE(p.in_step());
    std::free(stream);
    std::free(owner);
  }
}

}  // namespace
