// delete_stream_dbtest.cpp: delete streams on a layer made by the layer definition rows: one row by its id (-22
// when there is none), the rows a where clause selects with the client's parameters (-1002 when none), the codes
// of failing statements, the storage that is not built yet; and the summary bytes of a shape.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_edit_layer.h"
#include "test_stream.h"

using namespace pelmar::testing;

namespace {

// Gives the tests five parcels with ids 1 to 5, named 'row 1' to 'row 5', and reads the ids left
// in the table afterwards. A refused or failing delete is thus checked twice: by its code and by
// the rows still there.
class DeleteStreams : public EditLayers {
 protected:
  void SetUp() override {
    EditLayers::SetUp();
    add_parcels(0x10, "g, 'row ' || g, ST_SetSRID(ST_MakeEnvelope(g, g, g + 1, g + 1), 4326)", 5);
  }
  // The ids come back sorted and joined, such as "1,3,4,5"; coalesce turns the null that
  // string_agg gives for an empty table into an empty string.
  std::string ids() {
    return one("SELECT coalesce(string_agg(objectid::text, ',' ORDER BY objectid), '') FROM pelmar.parcels");
  }
};

TEST_F(DeleteStreams, OneRowByItsId) {
  TestStream s(c.get());
  _TZ_Registration reg = registration("parcels");
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 2), 0) << c.log();
  // The row went in the call before, so the same id now answers like 99, which never existed.
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 2), TZE_NO_FEATURES);
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 99), TZE_NO_FEATURES);
  struct Case {
    const char* what;
    int flags_added;
    bool no_rowid;
    int want;
  };
  // Row 3 exists throughout, so these codes come from the registration and not from a missing row.
  const Case cases[] = {{"no row-id column", 0, true, TZE_NO_ROWID_COLUMN},
                        {"a raster flag without a raster column", TZ_REG_RASTER, false, TZE_RASTER_COLUMN_NOEXIST},
                        {"XML columns", TZ_REG_XML, false, TZE_NOT_IMPLEMENTED}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh copy per case keeps one case's flags and blanked column out of the next.
    _TZ_Registration other = reg;
    other.object_flags |= k.flags_added;
    if (k.no_rowid) other.rowid_column[0] = 0;
    EXPECT_EQ(DB_stream_delete_row(s.get(), &other, 3), k.want);
  }
  commit();
  EXPECT_EQ(ids(), "1,3,4,5");
}

TEST_F(DeleteStreams, RowsAWhereClauseSelects) {
  TestStream s(c.get());
  _TZ_Registration reg = registration("parcels");
  // This clause brings its own WHERE keyword; the clauses of the failing statements below come
  // without it.
  ASSERT_EQ(DB_stream_init_delete_table(s.get(), u"pelmar.parcels", u" WHERE objectid >= ? AND name <> 'x'"), 0);
  TestIntParameter from;
  from.attach(s.get());
  // The attached parameter is read at execution: 4 removes rows 4 and 5, the repeat finds none,
  // and 2 then removes rows 2 and 3 without a new init.
  from.value = 4;
  EXPECT_EQ(DB_stream_execute_delete_table(s.get(), &reg), 0) << c.log();
  EXPECT_EQ(DB_stream_execute_delete_table(s.get(), &reg), TZE_NO_DELETE) << "the statement runs again";
  from.value = 2;
  EXPECT_EQ(DB_stream_execute_delete_table(s.get(), &reg), 0);
  commit();
  EXPECT_EQ(ids(), "1");

  // Rows of a table with XML columns go, then their documents cannot: -83.
  _TZ_Registration xml = reg;
  xml.object_flags |= TZ_REG_XML;
  TestStream all(c.get());
  // A null clause selects the whole table.
  ASSERT_EQ(DB_stream_init_delete_table(all.get(), u"pelmar.parcels", nullptr), 0);
  EXPECT_EQ(DB_stream_execute_delete_table(all.get(), &xml), TZE_NOT_IMPLEMENTED);
  EXPECT_EQ(DB_stream_execute_delete_state(all.get(), &reg, nullptr), TZE_INVALID_POINTER) << "no state to delete in";
}

TEST_F(DeleteStreams, FailingStatementsAnswerTheirCodes) {
  _TZ_Registration reg = registration("parcels");
  struct Case {
    const char* what;
    const char16_t* table;
    const char16_t* where;
    int at_init, at_execute;
  };
  // Put in parentheses, the first clause would read (objectid = 1) OR (1 = 1) and select every
  // row, so init has to refuse it. Missing names pass init and fail at execution.
  const Case cases[] = {
      {"a clause that leaves its condition", u"pelmar.parcels", u"objectid = 1) OR (1 = 1", TZE_INVALID_SQL, 0},
      {"a syntax error, refused before the server sees it", u"pelmar.parcels", u"objectid = = 1", TZE_INVALID_SQL, 0},
      {"a second statement", u"pelmar.parcels", u"objectid = 1; DELETE FROM pelmar.parcels", TZE_INVALID_SQL, 0},
      {"a set operation", u"pelmar.parcels", u"objectid = 1 UNION SELECT 1", TZE_INVALID_SQL, 0},
      {"a missing table", u"pelmar.nosuch", u"objectid = 1", 0, TZE_TABLE_NOEXIST},
      {"a missing column", u"pelmar.parcels", u"nosuch = 1", 0, TZE_DBMS_ERROR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestStream s(c.get());
    ASSERT_EQ(DB_stream_init_delete_table(s.get(), k.table, k.where), k.at_init);
    if (k.at_init != 0) continue;
    EXPECT_EQ(DB_stream_execute_delete_table(s.get(), &reg), k.at_execute);
    // The code is also left in the stream's own error record.
    EXPECT_EQ(s->xerr.code, k.at_execute);
  }
  commit();
  EXPECT_EQ(ids(), "1,2,3,4,5");
}

TEST_F(DeleteStreams, SummaryBytesOfAShape) {
  TestStream s(c.get());
  ASSERT_EQ(DB_stream_set_layer(s.get(), u"pelmar.parcels", u"shape"), 0) << c.log();
  TestShape shape(coordref());
  shape.rectangle(1, 2, 4, 6);
  char buffer[128];
  char* cursor = buffer;
  ASSERT_EQ(db_add_non_point_fields(s.get(), 0, shape.get(), &cursor), 0);
  ASSERT_EQ(cursor - buffer, 3 + 4 + 8 * 6);  // no z, no m: extent, area, length
  EXPECT_EQ(std::string(buffer, 3), "000");
  int32_t srid;
  double numbers[6];
  // The numbers start at odd offsets, 3 and 7, so they are copied out instead of read through a
  // cast pointer.
  std::memcpy(&srid, buffer + 3, 4);
  std::memcpy(numbers, buffer + 7, sizeof numbers);
  EXPECT_EQ(srid, 1);
  // The rectangle is 3 wide and 4 high: area 3 * 4 = 12, length 2 * (3 + 4) = 14, after the four
  // bounds.
  EXPECT_EQ(std::vector<double>(numbers, numbers + 6), (std::vector<double>{1, 2, 4, 6, 12, 14}));
}

}  // namespace
