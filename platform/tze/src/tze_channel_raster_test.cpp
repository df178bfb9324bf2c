// tze_channel_raster_test.cpp: raster column, band and raster records on an in-process channel pair: round trips,
// references, lists, and what a reader does with a text too long, a broken presence word and a peer gone mid-record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hx/hx.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Two connected ends: the tests write to a, flush it and read from b. Both ends belong to the pair
// and go with it.
struct RasterPair {
  TZ_CHANNEL* a = nullptr;
  TZ_CHANNEL* b = nullptr;
  // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  RasterPair() { EXPECT_EQ(CH_create_pair(nullptr, &a, &b), 0); }
  ~RasterPair() {
    CH_destroy(a);
    CH_destroy(b);
  }
};

// Every text and number is set so that a skipped or swapped field shows up. The non-ASCII
// description checks more than plain letters, and coordref stays null for tests to fill in.
_TZ_RasterColumnRecord sample_column() {
  _TZ_RasterColumnRecord r{};
  r.rastercolumn_id = 12;
  TZS_wstrcpy(r.description, u"elevation ünï");
  TZS_wstrcpy(r.database_name, u"gis");
  TZS_wstrcpy(r.owner, u"alice");
  TZS_wstrcpy(r.table_name, u"dem");
  TZS_wstrcpy(r.raster_column, u"img");
  r.cdate = 1700000000;
  r.permissions = TZ_RASTER_PERM_ALL;
  TZS_wstrcpy(r.config_keyword, u"DEFAULTS");
  r.minimum_id = 0xfffffff0u;  // above INT32_MAX: travels unsigned
  r.base_rastercolumn_id = 3;
  r.rastercolumn_mask = RASTER_MASK_VIEW | 0x20000;
  return r;
}

// Runs the same record twice, first with presence word 0 and then with 1 and a reference behind
// it.
TEST(RasterChannel, ColumnRoundTripWithAndWithoutReference) {
  for (bool with_ref : {false, true}) {
    RasterPair p;
    _TZ_RasterColumnRecord out = sample_column();
    HxCoordRef* cr = nullptr;
    if (with_ref) {
      ASSERT_EQ(HxCoordRefCreate(&cr), 0);
      cr->srid = 4;
      cr->falsex = -400;
      cr->xyunits = 1000;
      std::strcpy(cr->srtext, "EPSG:4326");
      out.coordref = cr;
    }
    ASSERT_EQ(CH_write_rastercolumn(p.a, &out), 0);
    // A marker after the record: reading 99 back at the end shows that the reader took exactly the
    // record, neither less nor more.
    ASSERT_EQ(CH_write_long(p.a, 99), 0);
    CH_flush(p.a);
    _TZ_RasterColumnRecord in;
    std::memset(&in, 0x5a, sizeof in);  // the reader must not trust what the caller left there
    ASSERT_EQ(CH_read_rastercolumn(p.b, &in), 0);
    EXPECT_EQ(in.rastercolumn_id, 12);
    EXPECT_EQ(std::u16string(in.description), u"elevation ünï");
    EXPECT_EQ(std::u16string(in.owner), u"alice");
    EXPECT_EQ(std::u16string(in.table_name), u"dem");
    EXPECT_EQ(std::u16string(in.raster_column), u"img");
    EXPECT_EQ(std::u16string(in.config_keyword), u"DEFAULTS");
    EXPECT_EQ(in.minimum_id, 0xfffffff0u);
    EXPECT_EQ(in.rastercolumn_mask, out.rastercolumn_mask);
    EXPECT_EQ(in.base_rastercolumn_id, 3);
    EXPECT_EQ(in.permissions, TZ_RASTER_PERM_ALL);
    if (with_ref) {
      ASSERT_NE(in.coordref, nullptr);
      // The reader must build a reference of its own; the writer's pointer never crosses the
      // channel.
      EXPECT_NE(in.coordref, cr);
      EXPECT_EQ(in.coordref->srid, 4);
      EXPECT_DOUBLE_EQ(in.coordref->falsex, -400);
      EXPECT_STREQ(in.coordref->srtext, "EPSG:4326");
    } else {
      EXPECT_EQ(in.coordref, nullptr);
    }
    int32_t next = 0;
    EXPECT_EQ(CH_read_long(p.b, &next), 0);
    EXPECT_EQ(next, 99);
    // Two separate owners: this releases the reference made by the reader, the next call the one
    // made by the test. Writing did not take cr over.
    CH_free_rastercolumn(&in);
    HxCoordRefFree(cr);
  }
}

// A table name longer than its field is read whole and refused; the value after the record is still in step.
TEST(RasterChannel, OverlongNameIsRefusedInStep) {
  RasterPair p;
  // The record is written field by field, since CH_write_rastercolumn would bound the table name
  // itself. This word is rastercolumn_id.
  ASSERT_EQ(CH_write_long(p.a, 1), 0);
  ASSERT_EQ(CH_write_string(p.a, u"d"), 0);
  ASSERT_EQ(CH_write_string(p.a, u"gis"), 0);
  ASSERT_EQ(CH_write_string(p.a, u"alice"), 0);
  // Five characters more than the whole field, terminator included, so it cannot fit.
  std::u16string longname(TZ_RASTER_TABLE_LEN + 5, u't');
  ASSERT_EQ(CH_write_string(p.a, longname.c_str()), 0);
  ASSERT_EQ(CH_write_string(p.a, u"img"), 0);
  // cdate and permissions.
  for (int32_t v : {0, 0}) ASSERT_EQ(CH_write_long(p.a, v), 0);
  ASSERT_EQ(CH_write_string(p.a, u"DEFAULTS"), 0);
  ASSERT_EQ(CH_write_ulong(p.a, 1), 0);
  // Base id, mask and presence word 0 end the record; 77 is the marker behind it.
  for (int32_t v : {0, 0, 0, 77}) ASSERT_EQ(CH_write_long(p.a, v), 0);
  CH_flush(p.a);
  _TZ_RasterColumnRecord in{};
  // The refusal of the name is kept as the result even though all later fields read well.
  EXPECT_EQ(CH_read_rastercolumn(p.b, &in), TZE_INVALID_PARAM_VALUE);
  int32_t next = 0;
  EXPECT_EQ(CH_read_long(p.b, &next), 0);
  EXPECT_EQ(next, 77);
  // A refused text is no transport failure, so the channel can still be used.
  EXPECT_EQ(CH_input_broken(p.b), 0);
}

// A presence word that is neither 0 nor 1, and a peer gone inside the reference: -10, input broken, nothing leaked.
TEST(RasterChannel, BrokenReferenceEndsTheInput) {
  {
    // A record whose presence word says 7.
    RasterPair q;
    _TZ_RasterColumnRecord in{};
    ASSERT_EQ(CH_write_long(q.a, 1), 0);
    // The five texts from description to raster_column, all short enough to be accepted.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CH_write_string(q.a, u"x"), 0);
    for (int32_t v : {0, 0}) ASSERT_EQ(CH_write_long(q.a, v), 0);
    ASSERT_EQ(CH_write_string(q.a, u"k"), 0);
    ASSERT_EQ(CH_write_ulong(q.a, 1), 0);
    // Base id and mask are valid; only the 7 is wrong, so the failure can come from nothing else.
    for (int32_t v : {0, 0, 7}) ASSERT_EQ(CH_write_long(q.a, v), 0);
    CH_flush(q.a);
    EXPECT_EQ(CH_read_rastercolumn(q.b, &in), TZE_NET_FAILURE);
    // The reader ends the input itself here, as it cannot know what follows a word like 7.
    EXPECT_EQ(CH_input_broken(q.b), 1);
    EXPECT_EQ(in.coordref, nullptr);
  }
  {
    RasterPair p;
    for (int32_t v : {1}) ASSERT_EQ(CH_write_long(p.a, v), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CH_write_string(p.a, u"x"), 0);
    for (int32_t v : {0, 0}) ASSERT_EQ(CH_write_long(p.a, v), 0);
    ASSERT_EQ(CH_write_string(p.a, u"k"), 0);
    ASSERT_EQ(CH_write_ulong(p.a, 1), 0);
    // Presence word 1 promises a reference, which sends the reader on into CH_read_coordref.
    for (int32_t v : {0, 0, 1}) ASSERT_EQ(CH_write_long(p.a, v), 0);
    // One double where the reference starts with ten, so the read runs dry inside the array.
    ASSERT_EQ(CH_write_lfloat(p.a, 1.0), 0);  // the reference starts, then the peer is gone
    CH_flush(p.a);
    CH_destroy(p.a);
    // The test has destroyed this end itself; clearing the pointer keeps the destructor of the
    // pair from destroying it again.
    p.a = nullptr;
    _TZ_RasterColumnRecord in{};
    EXPECT_EQ(CH_read_rastercolumn(p.b, &in), TZE_NET_FAILURE);
    // The half-read reference must not be attached to the record.
    EXPECT_EQ(in.coordref, nullptr);
  }
}

// Three kinds of message go out back to back and are read in the same order, so a codec that took
// too much or too little would upset the next one.
TEST(RasterChannel, ListsBandsAndRasters) {
  RasterPair p;
  _TZ_RasterColumnRecord cols[2] = {sample_column(), sample_column()};
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  cr->srid = 9;
  // Borrowed from the test, which frees cr itself at the end. Only the second column has a
  // reference, so the list mixes records of different length.
  cols[1].coordref = cr;
  cols[1].rastercolumn_id = 13;
  _TZ_RasterBandRecord bands[2]{};
  for (int i = 0; i < 2; ++i) {
    bands[i].rasterband_id = 40 + i;
    // A negative id checks that the sign survives the trip.
    bands[i].raster_id = -(40 + i);
    bands[i].band_types = raster_types_word(RASTER_PIXEL_FLOAT32, 1, 0);
    bands[i].band_width = 1025;
    bands[i].block_origin_x = -0.5;
    bands[i].emaxy = 1e9;
    TZS_wstrcpy(bands[i].name, u"band");
    bands[i].references[0] = &bands[0];  // in-process objects never travel
  }
  _TZ_RasterRecord raster{0, 5, 12, u"scene 5"};
  // The test sends no count of its own, and the reader below is told 2 by its caller.
  ASSERT_EQ(CH_write_rastercolumn_list(p.a, cols, 2), 0);
  ASSERT_EQ(CH_write_rasterband_list(p.a, bands, 2), 0);
  ASSERT_EQ(CH_write_raster(p.a, &raster), 0);
  CH_flush(p.a);

  _TZ_RasterColumnRecord* cl = nullptr;
  ASSERT_EQ(CH_read_rastercolumn_list(p.b, 2, &cl), 0);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl[0].coordref, nullptr);
  ASSERT_NE(cl[1].coordref, nullptr);
  EXPECT_EQ(cl[1].coordref->srid, 9);
  EXPECT_EQ(cl[1].rastercolumn_id, 13);
  // Frees the reference inside cl[1] as well as the array; a plain free would leak it.
  CH_free_rastercolumn_list(cl, 2);

  _TZ_RasterBandRecord* bl = nullptr;
  ASSERT_EQ(CH_read_rasterband_list(p.b, 2, &bl), 0);
  ASSERT_NE(bl, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bl[i].rasterband_id, 40 + i);
    EXPECT_EQ(bl[i].raster_id, -(40 + i));
    EXPECT_EQ(raster_types_pixel_type(bl[i].band_types), RASTER_PIXEL_FLOAT32);
    EXPECT_EQ(bl[i].band_width, 1025);
    EXPECT_DOUBLE_EQ(bl[i].block_origin_x, -0.5);
    EXPECT_DOUBLE_EQ(bl[i].emaxy, 1e9);
    EXPECT_EQ(std::u16string(bl[i].name), u"band");
    EXPECT_EQ(bl[i].references[0], nullptr);
  }
  // Bands own nothing, so the array alone is released.
  free(bl);

  _TZ_RasterRecord rin{};
  ASSERT_EQ(CH_read_raster(p.b, &rin), 0);
  EXPECT_EQ(rin.raster_id, 5);
  EXPECT_EQ(rin.rastercolumn_id, 12);
  EXPECT_EQ(std::u16string(rin.description), u"scene 5");

  // Starts out non-null, so the null seen after the call proves that the reader cleared it.
  _TZ_RasterBandRecord* none = &bands[0];
  EXPECT_EQ(CH_read_rasterband_list(p.b, -1, &none), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CH_read_rasterband_list(p.b, CH_MAX_LIST_ITEMS + 1, &none), TZE_INVALID_PARAM_VALUE);
  // Both counts are refused before anything is read, so the input is left as it was.
  EXPECT_EQ(CH_input_broken(p.b), 0);
  HxCoordRefFree(cr);
}

}  // namespace
