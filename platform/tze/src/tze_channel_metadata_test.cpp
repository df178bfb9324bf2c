// tze_channel_metadata_test.cpp: spatial references, metadata rows and locator definitions written and read back over
// an in-process pair, and readers that meet texts too long for their fields or counts that lie: each answers its code
// and stays in step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hx/hx.h"
#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

// A heap copy is needed because property names and values are released one by one with free, which
// a literal could not survive.
char16_t* dup(const char16_t* s) { return TZS_wstrdup(s); }

// Builds a locator whose texts sit inside the record, while property names and values are heap
// arrays of heap strings. With properties at 0 both arrays stay null and there is nothing to free;
// otherwise the caller must hand the record to CH_free_locator.
_TZ_LocatorRecord locator(int id, const char16_t* name, int properties) {
  _TZ_LocatorRecord l{};
  l.locator_id = id;
  // The record starts zeroed, so copying at most TZ_LOCATOR_TEXT_LEN - 1 units keeps a terminator
  // in the last unit.
  TZS_wstrncpy(l.name, name, TZ_LOCATOR_TEXT_LEN - 1);
  TZS_wstrcpy(l.owner, u"alice");
  TZS_wstrcpy(l.category, u"Address");
  l.type = 2;
  TZS_wstrcpy(l.description, u"streets");
  l.property_count = properties;
  if (properties > 0) {
    l.property_names = static_cast<char16_t**>(std::calloc(size_t(properties), sizeof(char16_t*)));
    l.property_values = static_cast<char16_t**>(std::calloc(size_t(properties), sizeof(char16_t*)));
    for (int i = 0; i < properties; ++i) {
      // Index 0 gets a different pair from the later ones, so a count of 2 gives Locator.Style =
      // US Streets and Rank = 3, and mixed-up items would show.
      l.property_names[i] = dup(i == 0 ? u"Locator.Style" : u"Rank");
      l.property_values[i] = dup(i == 0 ? u"US Streets" : u"3");
    }
  }
  return l;
}

// The same record is sent three times and read three ways: into a record that brings its own
// coordinate reference, through the list reader, and into a record without a reference.
TEST(MetadataRecords, SpatialReferenceRoundTripsWithItsCoordinateReference) {
  Pair p;
  _TZ_SpatialRefInfo sent{};
  sent.srid = 7;
  TZS_wstrcpy(sent.description, u"UTM 32N");
  TZS_wstrcpy(sent.auth_name, u"EPSG");
  sent.auth_srid = 32632;
  ASSERT_EQ(HxCoordRefCreate(&sent.coordref), 0);
  ASSERT_EQ(HxCoordRefSetXY(sent.coordref, -5120900, -9998100, 10000), 0);
  ASSERT_EQ(CH_write_spatialref(p.w, &sent), 0);
  ASSERT_EQ(CH_write_spatialref_list(p.w, &sent, 1), 0);
  ASSERT_EQ(CH_write_spatialref(p.w, &sent),
            0);  // to a record with no reference of its own
  p.send();

  _TZ_SpatialRefInfo got{};
  // The caller must supply the coordinate reference for a single read; the list reader makes its
  // own, as the check on list[0].coordref shows.
  ASSERT_EQ(HxCoordRefCreate(&got.coordref), 0);
  ASSERT_EQ(CH_read_spatialref(p.r, &got), 0);
  EXPECT_EQ(got.srid, 7);
  EXPECT_EQ(std::u16string(got.description), u"UTM 32N");
  EXPECT_EQ(got.auth_srid, 32632);
  EXPECT_DOUBLE_EQ(got.coordref->falsex, -5120900);
  EXPECT_DOUBLE_EQ(got.coordref->xyunits, 10000);
  _TZ_SpatialRefInfo* list = nullptr;
  ASSERT_EQ(CH_read_spatialref_list(p.r, 1, &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list[0].coordref, nullptr);
  EXPECT_DOUBLE_EQ(list[0].coordref->falsey, -9998100);
  _TZ_SpatialRefInfo none{};
  // The same bytes read well above, so the refusal comes from the null coordref. The in_step check
  // then holds only if the reader consumed the record anyway.
  EXPECT_EQ(CH_read_spatialref(p.r, &none), TZE_INVALID_PARAM_VALUE);
  EXPECT_TRUE(p.in_step());
  // The list goes back through its own free call, while the references of got and sent were
  // created here and are freed one by one.
  CH_free_spatialref_list(list, 1);
  HxCoordRefFree(got.coordref);
  HxCoordRefFree(sent.coordref);
}

TEST(MetadataRecords, MetadataRowsRoundTripAndAnOverlongTextIsRefusedInStep) {
  Pair p;
  _TZ_MetadataRecord rows[2]{};
  for (int i = 0; i < 2; ++i) {
    rows[i].record_id = 40 + i;
    TZS_wstrcpy(rows[i].object_name, u"roads");
    TZS_wstrcpy(rows[i].object_owner, u"alice");
    rows[i].object_type = 1;
    TZS_wstrcpy(rows[i].property, i == 0 ? u"Source" : u"Scale");
    TZS_wstrcpy(rows[i].value, i == 0 ? u"survey" : u"1:5000");
    rows[i].creation_date = 1700000000 + i;
  }
  ASSERT_EQ(CH_write_metadata_list(p.w, rows, 2), 0);
  // A class name of 40 units does not fit its field of 32.
  ASSERT_EQ(CH_write_long(p.w, int32_t(0x4D744400)), 0);
  // Written field by field, since a _TZ_MetadataRecord could not hold the overlong class name:
  // tag, id, three texts, object type, class name, three more texts and a 64-bit date.
  ASSERT_EQ(CH_write_long(p.w, 9), 0);
  for (const char16_t* s : {u"roads", u"", u"alice"}) ASSERT_EQ(CH_write_string(p.w, s), 0);
  ASSERT_EQ(CH_write_long(p.w, 1), 0);
  ASSERT_EQ(CH_write_string(p.w, std::u16string(40, u'c').c_str()), 0);
  for (const char16_t* s : {u"p", u"v", u"d"}) ASSERT_EQ(CH_write_string(p.w, s), 0);
  ASSERT_EQ(CH_write_int64(p.w, 5), 0);
  p.send();

  _TZ_MetadataRecord* got = nullptr;
  ASSERT_EQ(CH_read_metadata_list(p.r, 2, &got), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].record_id, rows[i].record_id);
    EXPECT_EQ(std::u16string(got[i].value), std::u16string(rows[i].value));
    EXPECT_EQ(got[i].creation_date, rows[i].creation_date);
  }
  // The texts of a metadata row lie inside the record, so one plain free releases the whole list.
  std::free(got);
  _TZ_MetadataRecord bad{};
  EXPECT_EQ(CH_read_metadata(p.r, &bad), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(std::u16string(bad.description), u"d");  // read on after the refusal
  EXPECT_TRUE(p.in_step());
}

TEST(MetadataRecords, LocatorsRoundTripWithTheirPropertiesAndLyingCountsStayInStep) {
  Pair p;
  _TZ_LocatorRecord list[2] = {locator(3, u"streets", 2), locator(4, u"empty", 0)};
  ASSERT_EQ(CH_write_locator_list(p.w, list, 2), 0);
  p.send();

  _TZ_LocatorRecord* got = nullptr;
  ASSERT_EQ(CH_read_locator_list(p.r, 2, &got), 0);
  EXPECT_EQ(got[0].locator_id, 3);
  ASSERT_EQ(got[0].property_count, 2);
  EXPECT_EQ(std::u16string(got[0].property_names[0]), u"Locator.Style");
  EXPECT_EQ(std::u16string(got[0].property_values[1]), u"3");
  EXPECT_EQ(got[1].property_count, 0);
  // A count of 0 leaves the arrays null rather than allocated and empty.
  EXPECT_EQ(got[1].property_names, nullptr);
  EXPECT_TRUE(p.in_step());
  CH_free_locator_list(got, 2);
  // list[1] was built with no properties and owns no heap memory, so list[0] is the one to free.
  CH_free_locator(&list[0]);

  // A property value of 300 units is consumed and refused, nothing of the record kept; then a record whose property
  // count is below 0 ends after the count.
  Pair q;
  _TZ_LocatorRecord big = locator(6, u"big", 1);
  // The old value is freed before its slot is replaced, so big still owns heap strings throughout
  // and CH_free_locator can release it at the end.
  std::free(big.property_values[0]);
  big.property_values[0] = dup(std::u16string(300, u'v').c_str());
  EXPECT_EQ(CH_write_locator(q.w, &big),
            TZE_INVALID_PARAM_VALUE);  // refused whole: nothing written
  // The writer refuses this record, so its fields are sent by hand: tag, id, three texts, type,
  // description, property count, then name and value.
  ASSERT_EQ(CH_write_long(q.w, int32_t(0x4C6F4300)), 0);
  ASSERT_EQ(CH_write_long(q.w, 6), 0);
  for (const char16_t* s : {u"big", u"alice", u"Address"}) ASSERT_EQ(CH_write_string(q.w, s), 0);
  ASSERT_EQ(CH_write_long(q.w, 2), 0);
  ASSERT_EQ(CH_write_string(q.w, u"d"), 0);
  ASSERT_EQ(CH_write_long(q.w, 1), 0);
  ASSERT_EQ(CH_write_string(q.w, big.property_names[0]), 0);
  ASSERT_EQ(CH_write_string(q.w, big.property_values[0]), 0);
  ASSERT_EQ(CH_write_long(q.w, int32_t(0x4C6F4300)), 0);
  ASSERT_EQ(CH_write_long(q.w, 7), 0);
  for (const char16_t* s : {u"n", u"o", u"c"}) ASSERT_EQ(CH_write_string(q.w, s), 0);
  ASSERT_EQ(CH_write_long(q.w, 2), 0);
  ASSERT_EQ(CH_write_string(q.w, u"d"), 0);
  // No names or values follow the count of -3. A reader that tried to take some would eat into
  // what comes next and fail the in_step check.
  ASSERT_EQ(CH_write_long(q.w, -3), 0);
  q.send();
  _TZ_LocatorRecord refused{};
  EXPECT_EQ(CH_read_locator(q.r, &refused), TZE_INVALID_PARAM_VALUE);
  // With the count at 0 and the arrays null, nothing is left to free, so the same record can take
  // the second read.
  EXPECT_EQ(refused.property_count, 0);
  EXPECT_EQ(refused.property_names, nullptr);
  EXPECT_EQ(CH_read_locator(q.r, &refused), TZE_INVALID_PARAM_VALUE);
  EXPECT_TRUE(q.in_step());
  CH_free_locator(&big);
}

}  // namespace
