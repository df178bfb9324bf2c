// edit_envelopes_dbtest.cpp: the areas edits touch, in the layer's system units (an insert's new shape, an
// update's old and new shapes, the rows a delete removes, lists of ids over two statements), and the layer's
// extent after inserts, updates and deletes against PostGIS's ST_Extent of the table.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/layer_rows.h"
#include "test_edit_layer.h"
#include "test_stream.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Plane to system units of the fixture's reference: millionths from -400.
int64_t sys(double v) { return int64_t((v + 400) * 1000000); }
// The corners go in the order minx, miny, maxx, maxy, the same order that of() reads back, so the
// two vectors compare directly. box(1, -4, 3, 2) is {401000000, 396000000, 403000000, 402000000}.
std::vector<int64_t> box(double minx, double miny, double maxx, double maxy) {
  return {sys(minx), sys(miny), sys(maxx), sys(maxy)};
}
std::vector<int64_t> of(const HxSystemEnvelope& e) { return {e.minx, e.miny, e.maxx, e.maxy}; }

// Rows 1 to 151 hold the point (g, -g), so an expected area can be read off the ids: ids 10 to 12
// span 10, -12, 12, -10. Row 152 has a null shape for the cases that need a row without an area.
class EditEnvelopes : public EditLayers {
 protected:
  void SetUp() override {
    EditLayers::SetUp();
    add_parcels(0x2, "g, 'row ' || g, CASE WHEN g <= 151 THEN ST_SetSRID(ST_MakePoint(g, -g), 4326) END", 152);
  }
};

// The area comes from the values of the row handed in; the test never executes the insert. The
// line from (1, 2) to (3, -4) goes down as it goes right, so its corners are not its end points
// and a mixed-up min and max would show.
TEST_F(EditEnvelopes, AnInsertLocksItsNewShape) {
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"shape"});
  _TZ_Registration reg = registration("parcels");
  ASSERT_EQ(DB_stream_init_insert_table(s.get(), u"pelmar.parcels", &reg, 0, 0, cols.count(), cols.names(), nullptr), 0);
  ASSERT_EQ(DB_stream_init_array_insert(s.get(), cols.count(), cols.defs(), 0), 0);
  TestShape shape(coordref());
  shape.line({{1, 2}, {3, -4}});
  TestRow row(2);
  row.i32(0, 500).shape(1, shape.get());
  HxSystemEnvelope env{};
  int layer_id = 0;
  ASSERT_EQ(DB_envelope_get_insert(s.get(), row.indicators(), row.values(), &env, &layer_id), 0);
  EXPECT_EQ(of(env), box(1, -4, 3, 2));
  EXPECT_EQ(layer_id, 1);
  // The sevens are a sentinel: a row with a null shape must succeed and leave both the area and
  // the layer id as the caller set them.
  HxSystemEnvelope untouched{7, 7, 7, 7};
  layer_id = 0;
  row.null(1);
  ASSERT_EQ(DB_envelope_get_insert(s.get(), row.indicators(), row.values(), &untouched, &layer_id), 0);
  EXPECT_EQ(of(untouched), (std::vector<int64_t>{7, 7, 7, 7}));
  EXPECT_EQ(layer_id, 0);
}

TEST_F(EditEnvelopes, AnUpdateLocksTheOldShapesAndTheNewOne) {
  TestShape shape(coordref());
  shape.point(-5, 5);
  struct Case {
    const char* what;
    const char16_t* where;
    // When false, the shape column stays as the fresh TestRow has it, so the update brings no new
    // area.
    bool new_shape;
    // Tells whether the call must fill in the area and the layer id. When false, both must keep
    // the values they had before the call.
    bool written;
    std::vector<int64_t> want;
  };
  // Rows 2 and 3 lie at (2, -2) and (3, -3), so their old shapes span 2, -3, 3, -2. With the new
  // point (-5, 5) the minimum x falls to -5 and the maximum y rises to 5, giving -5, -3, 3, 5. Row
  // 152 adds nothing of its own.
  const Case cases[] = {
      {"a row without a shape: exactly the new shape", u"objectid = 152", true, true, box(-5, 5, -5, 5)},
      {"old and new together", u"objectid IN (2, 3)", true, true, box(-5, -3, 3, 5)},
      {"old shapes alone", u"objectid IN (2, 3)", false, true, box(2, -3, 3, -2)},
      {"no shape before or after", u"objectid = 152", false, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"name", u"shape"});
    ASSERT_EQ(open_update(s.get(), "parcels", cols, k.where), 0) << c.log();
    TestRow row(2);
    row.text(0, u"x");
    if (k.new_shape) row.shape(1, shape.get());
    HxSystemEnvelope env{1, 1, 1, 1};
    int layer_id = 0;
    ASSERT_EQ(DB_envelope_get_update(s.get(), row.indicators(), row.values(), &env, &layer_id), 0) << c.log();
    EXPECT_EQ(layer_id, k.written ? 1 : 0);
    const std::vector<int64_t> unchanged{1, 1, 1, 1};
    EXPECT_EQ(of(env), k.written ? k.want : unchanged);
  }
  // One row by id: its old extent (plane), then widened by the new shape.
  TestStream s(c.get());
  // The shape is column 0 here and the id column 1, the reverse of the usual order, and the row
  // below is filled to match.
  TestColumns cols = columns("parcels", {u"shape", u"objectid"});
  _TZ_Registration reg = registration("parcels");
  ASSERT_EQ(DB_stream_init_set_row(s.get(), &reg, -1, cols.count(), cols.names(), 0), 0) << c.log();
  ASSERT_EQ(DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs()), 0);
  TestRow row(2);
  row.shape(0, shape.get()).i32(1, 7);
  double old[4];
  int32_t id = 7;
  int layer_id = 0;
  ASSERT_EQ(DB_envelope_get_rows_update(s.get(), row.indicators(), old, 1, &id, u"objectid", &layer_id), 0) << c.log();
  // The old extent comes back as plane doubles, not system units: row 7 is the point (7, -7), so
  // both corners are the same.
  EXPECT_EQ(std::vector<double>(old, old + 4), (std::vector<double>{7, -7, 7, -7}));
  HxSystemEnvelope env{};
  // Readjusting joins the old extent (7, -7, 7, -7) with the new point (-5, 5) and converts the
  // result to system units, hence -5, -7, 7, 5.
  ASSERT_EQ(DB_envelope_readjust(s.get(), row.indicators(), row.values(), old, &env), 0);
  EXPECT_EQ(of(env), box(-5, -7, 7, 5));
}

TEST_F(EditEnvelopes, DeletesLockTheRowsTheyRemove) {
  TestStream s(c.get());
  _TZ_Registration reg = registration("parcels");
  HxSystemEnvelope env{};
  int layer_id = 0;
  ASSERT_EQ(DB_envelope_get_delete_by_id(s.get(), &reg, 4, &env, &layer_id), 0) << c.log();
  EXPECT_EQ(of(env), box(4, -4, 4, -4));
  EXPECT_EQ(layer_id, 1);
  // An id that matches no row is told apart from a row with an area by its code, so the caller
  // need not inspect the envelope.
  EXPECT_EQ(DB_envelope_get_delete_by_id(s.get(), &reg, 999, &env, &layer_id), TZE_NO_FEATURES);

  ASSERT_EQ(DB_stream_init_delete_table(s.get(), u"pelmar.parcels", u"objectid BETWEEN ? AND 12"), 0);
  TestIntParameter from;
  // The parameter is attached once and its value is set afterwards. Each call reads the value of
  // that moment, so changing it from 10 to 500 changes the rows found without attaching again.
  from.attach(s.get());
  from.value = 10;
  ASSERT_EQ(DB_envelope_get_delete(s.get(), &reg, &env, &layer_id), 0) << c.log();
  EXPECT_EQ(of(env), box(10, -12, 12, -10));
  // BETWEEN 500 AND 12 matches no row, so the answer is the no-features code.
  from.value = 500;
  EXPECT_EQ(DB_envelope_get_delete(s.get(), &reg, &env, &layer_id), TZE_NO_FEATURES);

  // 151 ids go in two statements (150 and 1): the last one's row counts too.
  std::vector<int> ids;
  for (int i = 1; i <= 151; ++i) ids.push_back(i);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info_by_table_name(c.get(), s.get(), u"pelmar.parcels", nullptr, nullptr, &layer), 0);
  ASSERT_EQ(DB_envelope_get_id_list(s.get(), &reg, layer, ids.data(), int(ids.size()), &env), 0) << c.log();
  EXPECT_EQ(of(env), box(1, -151, 151, -1));
  // An empty list succeeds and gives the inverted area, with minimums above maximums, which stands
  // for no area at all. The area of the call before must not linger in env.
  ASSERT_EQ(DB_envelope_get_id_list(s.get(), &reg, layer, ids.data(), 0, &env), 0);
  EXPECT_EQ(of(env), (std::vector<int64_t>{INT64_MAX, INT64_MAX, 0, 0}));
}

// A query that fails says nothing about the rows: its code comes back, not -22 (which lets a delete run without
// a lock), and the error log names the form that failed.
TEST_F(EditEnvelopes, FailedExtentQueriesAnswerTheirCodes) {
  TestStream s(c.get());
  _TZ_Registration reg = registration("parcels");
  _TZ_Registration bad_key = reg;
  // Just the row-id column name differs from the good registration, so the query is well formed
  // but names a column the table lacks. The count of 7 covers six letters and the terminator.
  TZS_wstrncpy(bad_key.rowid_column, u"nosuch", 7);
  HxSystemEnvelope env{1, 1, 1, 1};
  int layer_id = 0;
  // Starting from an empty log lets the searches below see messages of these calls alone.
  c.clear_log();
  EXPECT_EQ(DB_envelope_get_delete_by_id(s.get(), &bad_key, 4, &env, &layer_id), TZE_INVALID_SQL);
  EXPECT_NE(s->xerr.code, 0) << "the DBMS error goes to the stream";
  ASSERT_EQ(DB_stream_init_delete_table(s.get(), u"pelmar.parcels", u"nosuch = 1"), 0);
  EXPECT_EQ(DB_envelope_get_delete(s.get(), &reg, &env, &layer_id), TZE_INVALID_SQL);
  // Failed queries must not touch the outputs: the sentinel area and the zero layer id survive
  // both calls.
  EXPECT_EQ(of(env), (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(layer_id, 0);
  EXPECT_NE(c.log().find("DB_exec_get_envelope() SQL Error("), std::string::npos) << c.log();
  EXPECT_EQ(c.log().find("DB_exec_get_row_envelope()"), std::string::npos) << c.log();

  // The extent of one row logs its own form.
  c.clear_log();
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info_by_table_name(c.get(), s.get(), u"pelmar.parcels", nullptr, nullptr, &layer), 0);
  // The construct takes plain pointers to modifiable text, so the strings are local variables that
  // live until the call is over.
  std::u16string table = u"pelmar.parcels", where = u"nosuch = ?";
  char16_t* tables[1] = {table.data()};
  _TZ_Construct list{1, tables, where.data()};
  double plane[4], zmin, zmax;
  int32_t id = 4;
  EXPECT_EQ(DB_layer_calculate_row_envelope(s.get(), layer, &list, 0, plane, &zmin, &zmax, &id), TZE_INVALID_SQL);
  EXPECT_NE(c.log().find("DB_exec_get_row_envelope() SQL Error("), std::string::npos) << c.log();
}

TEST_F(EditEnvelopes, TheLayersExtentFollowsInsertsUpdatesAndDeletes) {
  db.exec("DELETE FROM pelmar.parcels");
  // Stores the stream's merged extent in the layer and commits. If the stream has no extent to
  // give, the store is skipped and the commit still happens. An ASSERT inside the lambda leaves
  // the lambda, not the whole test.
  auto merge = [&](TestStream& s) {
    _DB_LayerRecord merged{};
    if (DB_layer_update_extent(s.get(), &merged) == 0) {
      ASSERT_EQ(DB_sp_layers_def_update_extent(c.get(), 1, merged.minx, merged.miny, merged.maxx, merged.maxy,
                                               merged.minz, merged.minm, merged.maxz, merged.maxm),
                0);
    }
    commit();
  };
  {
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"objectid", u"shape"});
    _TZ_Registration reg = registration("parcels");
    ASSERT_EQ(DB_stream_init_insert_table(s.get(), u"pelmar.parcels", &reg, 0, 0, cols.count(), cols.names(), nullptr), 0);
    ASSERT_EQ(DB_stream_init_array_insert(s.get(), cols.count(), cols.defs(), 1), 0);
    const double pts[][2] = {{0, 0}, {10, 10}, {5, 5}};
    for (int i = 0; i < 3; ++i) {
      TestShape shape(coordref());
      shape.point(pts[i][0], pts[i][1]);
      TestRow row(2);
      row.i32(0, i + 1).shape(1, shape.get());
      ASSERT_EQ(DB_stream_execute_insert_table(s.get(), row.indicators(), row.values(), 0, 0), 0);
    }
    // The rows may still be gathered in the stream's batch, so they are flushed before the extent
    // is stored and compared with the table.
    ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
    merge(s);
  }
  EXPECT_EQ(stored_extent(1), table_extent("parcels"));
  {
    // An update moves a row out past the extent: the extent grows with it.
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"shape"});
    ASSERT_EQ(open_update(s.get(), "parcels", cols, u"objectid = 3"), 0);
    TestShape shape(coordref());
    shape.point(-2.5, 12.5);
    TestRow row(1);
    row.shape(0, shape.get());
    ASSERT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), 0), 0) << c.log();
    merge(s);
  }
  EXPECT_EQ(stored_extent(1), table_extent("parcels"));
  // Row 3 was at (5, 5), inside the 0 0 10 10 spanned by rows 1 and 2, so moving it to (-2.5,
  // 12.5) widens the stored and the table's extent alike.
  EXPECT_EQ(stored_extent(1), "-2.5 0 10 12.5");
  {
    // A delete never narrows the extent; a row inside it leaves the table's extent as it was.
    TestStream s(c.get());
    _TZ_Registration reg = registration("parcels");
    // The row is added by plain SQL, outside the stream, so that the delete is the one edit the
    // stream makes.
    db.exec("INSERT INTO pelmar.parcels VALUES (4, 'inside', ST_SetSRID(ST_MakePoint(1, 1), 4326))");
    ASSERT_EQ(DB_stream_delete_row(s.get(), &reg, 4), 0);
    merge(s);
  }
  EXPECT_EQ(stored_extent(1), table_extent("parcels"));
}

}  // namespace
