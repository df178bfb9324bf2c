// tze_channel_layers_test.cpp: the layer record on an in-process channel pair: round trips with and without
// the secondary reference by release, a reference the reader has no place for, and long texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hx/hx.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_layer.h"
#include "tze/tze_string.h"

namespace {

// Sends layer records into one end of an in-memory channel pair and checks what comes out of the
// other. The tests write on a, flush, then read on b; in two of them a number written after the
// records shows whether the reader consumed exactly their bytes. LayerPair owns the channels and
// Layer owns the references its record points at, so both must outlive the last read.
struct LayerPair {
  TZ_CHANNEL* a = nullptr;
  TZ_CHANNEL* b = nullptr;
  // Both ends get the same release because it decides whether the secondary reference travels;
  // ends that disagreed would expect different layouts. EXPECT_EQ is used since gtest's ASSERT
  // macros return from the function, which a constructor cannot do.
  explicit LayerPair(int release) {
    EXPECT_EQ(CH_create_pair(nullptr, &a, &b), 0);
    CH_set_release(a, release);
    CH_set_release(b, release);
  }
  ~LayerPair() {
    CH_destroy(a);
    CH_destroy(b);
  }
};

// A layer record with its own two references, freed with it.
struct Layer {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  // Without references both pointers stay null, here and in the record. The record only borrows
  // them, so a Layer must not be copied: both copies would free the same references.
  explicit Layer(bool with_refs) {
    if (with_refs) {
      HxCoordRefCreate(&cr);
      HxCoordRefCreate(&sec);
      rec.coordref = cr;
      rec.sec_coordref = sec;
    }
  }
  ~Layer() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
};

// Needs a Layer built with references, since it writes through cr and sec without checking them.
void fill(Layer& l) {
  _DB_LayerRecord& r = l.rec;
  r.layer_id = 7;
  r.minx = -1.5, r.miny = 2, r.maxx = 3, r.maxy = 4e10;
  TZS_wstrcpy(r.description, u"roads ünï");
  r.grid_sizes[0] = -2.0;
  r.eflags = 0x8000000 | 0x4 | 0x10000;
  TZS_wstrcpy(r.database_name, u" gis");
  TZS_wstrcpy(r.owner, u"alice");
  TZS_wstrcpy(r.table_name, u"it's;roads");
  TZS_wstrcpy(r.spatial_column, u"shape");
  r.cdate = 1700000000, r.privileges = 30, r.optimal_array_size = 5, r.stats_date = 9, r.minimum_id = 11;
  TZS_wstrcpy(r.layer_config, u"DEFAULTS");
  r.layer_mask = 0x8, r.base_layer_id = 3;
  // minz lies above maxz on purpose of the data: bounds travel as plain numbers and come back
  // unordered.
  r.minz = 9.999e35, r.maxz = -9.999e35, r.minm = -1, r.maxm = 1;
  l.cr->xyunits = 1e9, l.cr->falsex = -400, l.cr->srid = 4;
  std::strcpy(l.cr->srtext, "EPSG:4326");
  l.sec->srid = 5;
  std::strcpy(l.sec->srtext, "EPSG:3857");
}

TEST(ChannelLayer, RoundTripCarriesTheSecondaryReferenceFromItsRelease) {
  for (int release : {89102, TZ_LAYER_SECONDARY_RELEASE}) {
    SCOPED_TRACE(release);
    LayerPair p(release);
    Layer out(true), in(true);
    fill(out);
    ASSERT_EQ(CH_write_layer(p.a, &out.rec), 0);
    ASSERT_EQ(CH_write_long(p.a, 99), 0);  // what follows the record arrives in step
    ASSERT_EQ(CH_flush(p.a), 0);
    ASSERT_EQ(CH_read_layer(p.b, &in.rec), 0);
    int32_t next = 0;
    ASSERT_EQ(CH_read_long(p.b, &next), 0);
    EXPECT_EQ(next, 99);
    EXPECT_EQ(in.rec.layer_id, 7);
    EXPECT_EQ(in.rec.maxy, 4e10);
    EXPECT_EQ(std::u16string(in.rec.description), u"roads ünï");
    EXPECT_EQ(std::u16string(in.rec.table_name), u"it's;roads");
    EXPECT_EQ(std::u16string(in.rec.database_name), u" gis");
    EXPECT_EQ(in.rec.eflags, out.rec.eflags);
    EXPECT_EQ(in.rec.minimum_id, 11);
    EXPECT_EQ(in.rec.base_layer_id, 3);
    EXPECT_EQ(in.rec.minz, 9.999e35);
    EXPECT_EQ(in.rec.maxm, 1);
    EXPECT_EQ(in.cr->srid, 4);
    EXPECT_EQ(in.cr->xyunits, 1e9);
    EXPECT_STREQ(in.cr->srtext, "EPSG:4326");
    // Below the constant the secondary reference does not travel, so srid reads 0 instead of the 5
    // set by fill().
    EXPECT_EQ(in.sec->srid, release >= TZ_LAYER_SECONDARY_RELEASE ? 5 : 0);
    EXPECT_EQ(in.rec.coordref, in.cr);  // the reader fills the record's own references
  }
}

TEST(ChannelLayer, ReferenceWithoutPlaceIsReadAndDroppedInStep) {
  LayerPair p(TZ_LAYER_SECONDARY_RELEASE);
  Layer out(true);
  fill(out);
  // Both entries are shallow copies that share out's reference pointers; out remains the owner.
  const _DB_LayerRecord two[2] = {out.rec, out.rec};
  ASSERT_EQ(CH_write_layer_list(p.a, 2, two), 0);
  ASSERT_EQ(CH_write_long(p.a, 42), 0);
  ASSERT_EQ(CH_flush(p.a), 0);
  // Zeroed records have null reference pointers, which leaves the incoming references no place to
  // go.
  _DB_LayerRecord in[2] = {};
  EXPECT_EQ(CH_read_layer_list(p.b, 2, in), TZE_INVALID_PARAM_VALUE);
  for (const _DB_LayerRecord& l : in) {  // the list reads on past the first record it refuses
    EXPECT_EQ(l.layer_id, 7);
    EXPECT_EQ(l.maxm, 1);
  }
  int32_t next = 0;
  ASSERT_EQ(CH_read_long(p.b, &next), 0);
  EXPECT_EQ(next, 42);
}

TEST(ChannelLayer, OverlongTextsAreCutAndNegativeCountsRefused) {
  LayerPair p(TZ_LAYER_SECONDARY_RELEASE);
  std::u16string long_table(300, u'x');
  // The record is written field by field so that its table name can be longer than the record's
  // own array holds. The calls must follow the reader's field order and types exactly, so a change
  // of the wire layout has to be repeated here.
  ASSERT_EQ(CH_write_long(p.a, 1), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CH_write_lfloat(p.a, 0), 0);
  ASSERT_EQ(CH_write_string(p.a, u""), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CH_write_lfloat(p.a, 0), 0);
  ASSERT_EQ(CH_write_long(p.a, 0), 0);
  ASSERT_EQ(CH_write_string(p.a, u""), 0);
  ASSERT_EQ(CH_write_string(p.a, u""), 0);
  ASSERT_EQ(CH_write_string(p.a, long_table.c_str()), 0);
  Layer sent(false);
  sent.rec.layer_id = 5;
  // The rest of a record without references, written by the codec itself from the spatial column on.
  ASSERT_EQ(CH_write_string(p.a, u"shape"), 0);
  for (int32_t v : {0, 0}) ASSERT_EQ(CH_write_long(p.a, v), 0);
  ASSERT_EQ(CH_write_string(p.a, u""), 0);
  for (int32_t v : {0, 0, 0, 0, 0, 0}) ASSERT_EQ(CH_write_long(p.a, v), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CH_write_lfloat(p.a, 0), 0);
  ASSERT_EQ(CH_write_long(p.a, 0), 0);
  ASSERT_EQ(CH_flush(p.a), 0);
  Layer in(true);
  ASSERT_EQ(CH_read_layer(p.b, &in.rec), 0);
  // The text is cut to leave room for the terminator, and the intact spatial column after it shows
  // that the surplus units were read past, not left for the next field.
  EXPECT_EQ(TZS_wstrlen(in.rec.table_name), size_t(TZ_LAYER_TABLE_LEN - 1));
  EXPECT_EQ(std::u16string(in.rec.spatial_column), u"shape");
  EXPECT_EQ(CH_write_layer_list(p.a, -1, &sent.rec), TZE_INVALID_PARAM_VALUE);
}

}  // namespace
