// raster_bands_dbtest.cpp: band rows written, read, scanned, listed, updated and deleted with their objects and
// tiles; band objects stored, replaced and read back at their own length, and stored objects whose lengths lie.
#include "raster/raster_bands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "raster/raster_tiles.h"
#include "core/db_stream.h"
#include "test_raster.h"
#include "test_stream.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Runs the band functions against a real raster column with id 3 and checks the results both
// through the functions themselves and by counting rows in the tables. The fixture builds band
// records and objects with a correct length word, and wraps storing and reading so that each test
// deals only with band id, kind and bytes. Some cases bypass the functions: they insert malformed
// objects directly or drop the band table, to reach states that the write path refuses or never
// makes.
class RasterBands : public RasterColumnDb<3> {
 protected:
  _TZ_RasterBandRecord band(int id, int raster, int seq) const {
    _TZ_RasterBandRecord b{};
    b.rasterband_id = id;
    b.raster_id = raster;
    b.sequence_nbr = seq;
    b.rastercolumn_id = 3;
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
    b.band_width = b.band_height = 512;
    b.block_width = b.block_height = 128;
    // The maxima stay 0 from the initialization, so minimum 1 lies above maximum 0, which marks
    // the extent as empty.
    b.eminx = b.eminy = 1;  // empty extent
    return b;
  }
  // An object of `length` bytes that starts with its own length (big-endian), as serializers write it.
  static std::string object(int32_t length, char fill = 'x') {
    std::string o(static_cast<size_t>(length), fill);
    // Writes the highest byte first: a length of 300 gives 00 00 01 2c, and 12 gives 00 00 00 0c.
    for (int i = 0; i < 4; ++i) o[i] = static_cast<char>((uint32_t(length) >> (24 - 8 * i)) & 0xff);
    return o;
  }
  // Stores in column 3 with commit set, so the row is visible to the checks that count rows
  // afterwards. The length passed is the string's real size, whatever its length word says.
  int set(int band_id, int kind, const std::string& o) {
    return DB_rasterband_set_serialized_object(conn.get(), 3, 0, band_id, kind, o.data(), int32_t(o.size()), 1);
  }
  int get(int band_id, int kind, std::string* out) {
    char* data = nullptr;
    // Starts at -1 so that the check below proves the function wrote 0 for a missing object,
    // rather than leaving the variable alone.
    int32_t length = -1;
    int status = DB_rasterband_get_serialized_object(conn.get(), 3, 0, band_id, kind, &data, &length);
    out->assign(data != nullptr ? data : "", data != nullptr ? size_t(length) : 0);
    if (status == 0 && data == nullptr) {
      EXPECT_EQ(length, 0);
    }
    std::free(data);
    return status;
  }
};

TEST_F(RasterBands, BandsAreWrittenReadScannedUpdatedAndDeleted) {
  // Starts at a value no band has, so the 0 expected for an empty table must have been written by
  // the call.
  uint32_t max = 99;
  ASSERT_EQ(DB_rasterband_get_max_id(conn.get(), 3, &max), 0);
  EXPECT_EQ(max, 0u);
  _TZ_RasterBandRecord a = band(1, 10, 1), b = band(2, 10, 2), c = band(3, 11, 1);
  TZS_wstrncpy(b.name, u"near infrared", TZ_RASTER_NAME_LEN - 1);
  for (auto* x : {&a, &b, &c}) ASSERT_EQ(DB_rasterband_def_insert(conn.get(), x), 0) << conn.log();
  // Only b was given a name; the empty names of a and c must be stored as NULL.
  EXPECT_EQ(one("SELECT count(*) FROM " + q("tze_bnd_3") + " WHERE name IS NULL"), "2");
  // Raster 12 has no bands yet, so the clash can come only from band id 2.
  _TZ_RasterBandRecord dup = band(2, 12, 1);
  EXPECT_EQ(DB_rasterband_def_insert(conn.get(), &dup), TZE_RASTER_COLUMN_EXISTS);
  ASSERT_EQ(DB_rasterband_get_max_id(conn.get(), 3, &max), 0);
  EXPECT_EQ(max, 3u);

  _TZ_RasterBandRecord got{};
  // Plants pointers in the record to see which entries the read clears and which it leaves.
  got.references[0] = got.references[2] = &got;
  ASSERT_EQ(DB_rasterband_get_info_by_id(conn.get(), nullptr, 3, 2, &got), 0);
  EXPECT_EQ(db_fixed_text(got.name), u"near infrared");
  EXPECT_EQ(got.band_types, b.band_types);
  EXPECT_EQ(got.rastercolumn_id, 3);
  EXPECT_EQ(got.references[0], nullptr);
  EXPECT_EQ(got.references[2], &got);  // only the first, second, fifth and sixth are cleared
  EXPECT_EQ(DB_rasterband_get_info_by_id(conn.get(), nullptr, 3, 42, &got), TZE_RASTERBAND_NOEXIST);

  _TZ_RasterBandRecord* list = nullptr;
  int count = -1;
  ASSERT_EQ(DB_rasterband_get_info_list(conn.get(), 3, 0, &list, &count), 0);
  ASSERT_EQ(count, 3);
  // Packs the three ids into one number, so a single comparison checks both the ids and their
  // order.
  EXPECT_EQ(list[0].rasterband_id * 100 + list[1].rasterband_id * 10 + list[2].rasterband_id, 123);
  std::free(list);
  // Goes from the whole column to one raster, which makes the connection's cursor switch to the
  // filtered query; raster 10 holds bands 1 and 2.
  ASSERT_EQ(DB_rasterband_get_info_list(conn.get(), 3, 10, &list, &count), 0);
  EXPECT_EQ(count, 2);
  std::free(list);
  // Repeats the filtered query with another raster id. An empty list has to be null, so there is
  // nothing to free.
  ASSERT_EQ(DB_rasterband_get_info_list(conn.get(), 3, 77, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);

  b.sequence_nbr = 1;  // band 1 has it
  EXPECT_EQ(DB_rasterband_def_update(conn.get(), &b), TZE_RASTERBAND_SEQUENCE_EXISTS);
  b.sequence_nbr = 5;
  // Clearing the name must reach the row as well: the read below expects an empty text instead of
  // the old name.
  b.name[0] = 0;
  ASSERT_EQ(DB_rasterband_def_update(conn.get(), &b), 0);
  ASSERT_EQ(DB_rasterband_get_info_by_id(conn.get(), nullptr, 3, 2, &got), 0);
  EXPECT_EQ(got.sequence_nbr, 5);
  EXPECT_EQ(db_fixed_text(got.name), u"");

  // Deleting a band takes its tiles and objects; other bands keep theirs.
  const char tile[] = "tile";
  // Bands 1 and 2 get a tile at the same position, so a deletion that did not filter by band id
  // would show up in band 1's count.
  ASSERT_EQ(db_rasterband_put_tile(conn.get(), &b, 0, 0, 0, tile, 4), 0);
  ASSERT_EQ(db_rasterband_put_tile(conn.get(), &a, 0, 0, 0, tile, 4), 0);
  ASSERT_EQ(set(2, RASTER_OBJECT_METADATA, object(12)), 0);
  ASSERT_EQ(DB_rasterband_def_delete(conn.get(), &b), 0) << conn.log();
  // Joins three row counts as text, so "000" means that no band row, no object and no tile is left
  // of band 2.
  EXPECT_EQ(rows("tze_bnd_3", "rasterband_id = 2") + rows("tze_aux_3") + rows("tze_blk_3", "rasterband_id = 2"),
            "000");
  EXPECT_EQ(rows("tze_blk_3", "rasterband_id = 1"), "1");
}

TEST_F(RasterBands, ObjectsAreStoredReplacedAndReadAtTheirOwnLength) {
  std::string out;
  EXPECT_EQ(get(1, RASTER_OBJECT_COLORMAP, &out), 0);  // none: null and 0
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(set(1, RASTER_OBJECT_STATISTICS, object(100, 'a')), 0);
  ASSERT_EQ(set(1, RASTER_OBJECT_STATISTICS, object(120, 'b')), 0);  // replaces
  EXPECT_EQ(rows("tze_aux_3"), "1");
  ASSERT_EQ(get(1, RASTER_OBJECT_STATISTICS, &out), 0);
  EXPECT_EQ(out, object(120, 'b'));
  // The length word of 40000 is 00 00 9c 40, so this also exercises more than its lowest byte.
  const std::string transform = object(40000, 't');  // longer than any read buffer of the kind
  ASSERT_EQ(set(1, RASTER_OBJECT_TRANSFORM, transform), 0);
  ASSERT_EQ(get(1, RASTER_OBJECT_TRANSFORM, &out), 0);
  EXPECT_EQ(out, transform);

  // The numbers just outside the range of kinds, refused both for storing and for reading.
  for (int kind : {1, 7}) {
    EXPECT_EQ(set(1, kind, object(8)), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(get(1, kind, &out), TZE_INVALID_PARAM_VALUE);
  }
  char* data = nullptr;
  EXPECT_EQ(DB_rasterband_get_serialized_object(conn.get(), 3, 0, 1, 2, &data, nullptr), TZE_INVALID_POINTER);
  // An object whose leading length is not its size is refused before it is stored.
  std::string lying = object(16);
  // The string has 16 bytes but its length word now says 20.
  lying[3] = 20;
  EXPECT_EQ(set(1, RASTER_OBJECT_METADATA, lying), TZE_INVALID_RASTER_DATA);
  // Two bytes cannot even hold the length word.
  EXPECT_EQ(set(1, RASTER_OBJECT_METADATA, "ab"), TZE_INVALID_RASTER_DATA);

  // A deletion takes the band's object of that kind alone, commits nothing, and a missing object is no failure.
  ASSERT_EQ(set(2, RASTER_OBJECT_TRANSFORM, object(8)), 0);
  // The user transaction keeps the deletions uncommitted until the explicit commit below, which is
  // what the two counts tell apart.
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  ASSERT_EQ(DB_rasterband_delete_serialized_object(conn.get(), 3, 1, RASTER_OBJECT_TRANSFORM), 0) << conn.log();
  EXPECT_EQ(DB_rasterband_delete_serialized_object(conn.get(), 3, 1, RASTER_OBJECT_COLORMAP), 0) << conn.log();
  EXPECT_EQ(DB_rasterband_delete_serialized_object(conn.get(), 3, 1, 7), TZE_INVALID_PARAM_VALUE);
  // Band 1 still counts two objects and band 2 one, because the deletion is not yet visible to the
  // session that counts. A commit inside the function would give "11" already here.
  EXPECT_EQ(rows("tze_aux_3", "rasterband_id = 1") + rows("tze_aux_3", "rasterband_id = 2"), "21");
  ASSERT_EQ(DB_trans_user_commit(conn.get()), 0);
  // After the commit band 1 keeps its statistics object, and band 2 its transform of the same kind
  // as the one deleted.
  EXPECT_EQ(rows("tze_aux_3", "rasterband_id = 1") + rows("tze_aux_3", "rasterband_id = 2"), "11");
  EXPECT_EQ(rows("tze_aux_3", "rasterband_id = 1 AND type = 4"), "0");
}

TEST_F(RasterBands, StoredObjectsWhoseLengthsLieAreRefused) {
  // The first word of each literal is the length claimed. The first case claims 10 with 8 bytes
  // stored; the last claims 5 with 9 stored, which is accepted and cut to 5.
  struct Case {
    const char* name;
    const char* bytes;  // bytea literal
    int expected;
  } cases[] = {
      {"shorter than its length word", "\\x0000000a41424344", TZE_INVALID_RASTER_DATA},
      {"no room for the word", "\\x0000", TZE_INVALID_RASTER_DATA},
      {"zero length", "\\x00000000", TZE_INVALID_RASTER_DATA},
      {"negative length", "\\xffffff00414243", TZE_INVALID_RASTER_DATA},
      {"trailing bytes beyond the object", "\\x0000000541ffffffff", 0},
  };
  int band_id = 1;
  for (const Case& c : cases) {
    // Inserts directly, because DB_rasterband_set_serialized_object would refuse these bytes. Type
    // 5 is the kind that the read below asks for as RASTER_OBJECT_METADATA.
    db.exec("INSERT INTO " + q("tze_aux_3") + " VALUES (" + std::to_string(band_id) + ", 5, '" + c.bytes + "')");
    std::string out;
    EXPECT_EQ(get(band_id, RASTER_OBJECT_METADATA, &out), c.expected) << c.name;
    if (c.expected == 0) {
      // The size is given explicitly because the text begins with zero bytes, at which a plain C
      // string would end.
      EXPECT_EQ(out, std::string("\0\0\0\5A", 5)) << c.name;
    }
    // Each case uses its own band id, since a second row with the same band and type would break
    // the table's unique key.
    ++band_id;
  }
}

// Sets two outcomes side by side: a band that is not there leaves the stream's error at 0, while a
// query that fails in the server copies its diagnostics to the stream.
TEST_F(RasterBands, AStreamReceivesTheDiagnosticsOfAFailedRead) {
  TestStream stream(conn.get());
  _TZ_RasterBandRecord got{};
  EXPECT_EQ(DB_rasterband_get_info_by_id(conn.get(), stream.get(), 3, 1, &got), TZE_RASTERBAND_NOEXIST);
  EXPECT_EQ(stream->xerr.code, 0);  // no row is no DBMS failure
  // Without its table the same read now fails in the server instead of finding no row.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("DROP TABLE " + q("tze_bnd_3"))));
  EXPECT_LT(DB_rasterband_get_info_by_id(conn.get(), stream.get(), 3, 1, &got), 0);
  EXPECT_NE(stream->xerr.code, 0);
  // The message must name the dropped table, which shows that the server's own text reached the
  // stream and not just a code.
  EXPECT_NE(narrow(stream->xerr.message).find("tze_bnd_3"), std::string::npos);
}

}  // namespace
