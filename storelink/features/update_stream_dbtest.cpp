// update_stream_dbtest.cpp: update streams on a layer made by the layer definition rows: by where clause (with
// the client's parameters, -1005 when nothing matches, clauses that would leave their condition refused) and by
// row id (a NULL shape written as sent, the id as the last value, the feature id); the running extent and the
// auto-log ids of each execution.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_edit_layer.h"
#include "test_stream.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class UpdateStreams : public EditLayers {
 protected:
  void SetUp() override {
    EditLayers::SetUp();
    add_parcels(0x2, "g, 'old ' || g, ST_SetSRID(ST_MakePoint(g, g), 4326)", 4);
  }
  std::string rows() {
    return one("SELECT string_agg(objectid || ':' || coalesce(name, '-') || ':' || coalesce(ST_AsText(shape), '-'), "
               "' ' ORDER BY objectid) FROM pelmar.parcels");
  }
};

TEST_F(UpdateStreams, ByWhereClauseWithTheClientsParameters) {
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"name", u"shape"});
  ASSERT_EQ(open_update(s.get(), "parcels", cols, u"  where objectid >= ? AND name LIKE 'old%'"), 0) << c.log();
  TestIntParameter from;
  from.attach(s.get());
  from.value = 3;
  TestShape shape(coordref());
  shape.point(-1.5, 2.25);
  TestRow row(2);
  row.text(0, u"new").shape(1, shape.get());
  ASSERT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), 0), 0) << c.log();
  commit();
  EXPECT_EQ(rows(), "1:old 1:POINT(1 1) 2:old 2:POINT(2 2) 3:new:POINT(-1.5 2.25) 4:new:POINT(-1.5 2.25)");
  EXPECT_EQ(std::vector<double>(s->edit_envelope, s->edit_envelope + 4), (std::vector<double>{-1.5, 2.25, -1.5, 2.25}));

  // The same statement again: the rows no longer match, nothing is updated and the extent stays.
  TestShape far(coordref());
  far.point(50, 50);
  row.shape(1, far.get());
  EXPECT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), 0), TZE_NO_UPDATE);
  EXPECT_EQ(s->edit_envelope[2], -1.5);

  // A NULL shape is written as NULL by a where-clause update.
  TestStream t(c.get());
  ASSERT_EQ(open_update(t.get(), "parcels", cols, u"objectid = ?"), 0);
  TestIntParameter id;
  id.attach(t.get());
  id.value = 1;
  TestRow nulls(2);
  nulls.text(0, u"gone");
  ASSERT_EQ(DB_stream_execute_update_table(t.get(), nulls.indicators(), nulls.values(), 0), 0) << c.log();
  commit();
  EXPECT_EQ(one("SELECT name || ':' || coalesce(ST_AsText(shape), '-') FROM pelmar.parcels WHERE objectid = 1"), "gone:-");
}

// Date and time columns take the parts of a broken-down time their kind has, as inserts do: a time of day
// comes without a day of the month.
TEST_F(UpdateStreams, DateAndTimeColumnsTakeTheFieldsOfTheirKind) {
  add_layer(2, "visits", "objectid integer PRIMARY KEY, day date, at time, seen timestamp, shape geometry", 0x2,
            {{u"objectid", 2, 0, 1}, {u"day", 7, 0, 4}, {u"at", 7, 0, 4}, {u"seen", 7, 0, 4}, {u"shape", 8, 0, 4}});
  db.exec("INSERT INTO pelmar.visits (objectid) VALUES (1), (2)");
  TestStream s(c.get());
  TestColumns cols = columns("visits", {u"day", u"at", u"seen"});
  ASSERT_EQ(open_update(s.get(), "visits", cols, u"objectid = 1"), 0) << c.log();
  TestRow row(3);
  row.date(0, 2021, 3, 4, 9, 8, 7).date(1, 1900, 1, 0, 10, 20, 30).date(2, 1999, 12, 31, 23, 59, 58);
  ASSERT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), 0), 0) << c.log();

  TestStream t(c.get());
  TestColumns keyed = columns("visits", {u"at", u"objectid"});
  _TZ_Registration reg = registration("visits");
  ASSERT_EQ(DB_stream_init_set_row(t.get(), &reg, -1, keyed.count(), keyed.names(), 0), 0) << c.log();
  ASSERT_EQ(DB_stream_init_update_buffer(t.get(), keyed.count(), keyed.defs()), 0) << c.log();
  TestRow one_row(2);
  one_row.date(0, 1900, 1, 0, 1, 2, 3).i32(1, 2);
  ASSERT_EQ(DB_stream_execute_update_row(t.get(), one_row.indicators(), one_row.values(), 1, nullptr, 0), 0) << c.log();
  // A date column the table lacks is still the update's failure, and the rows written before it stay.
  TestStream u(c.get());
  TestColumns missing(std::vector<TestRegistry::Column>{{u"nosuch", 7, 0, 4}}, {u"nosuch"});
  ASSERT_EQ(open_update(u.get(), "visits", missing, u"objectid = 2"), 0) << c.log();
  TestRow later(1);
  later.date(0, 2000, 1, 1);
  EXPECT_EQ(DB_stream_execute_update_table(u.get(), later.indicators(), later.values(), 0), TZE_ATTR_NOEXIST);
  commit();
  EXPECT_EQ(one("SELECT string_agg(objectid || ' ' || coalesce(day::text, '-') || ' ' || at || ' ' || "
                "coalesce(seen::text, '-'), ', ' ORDER BY objectid) FROM pelmar.visits"),
            "1 2021-03-04 10:20:30 1999-12-31 23:59:58, 2 - 01:02:03 -");
}

TEST_F(UpdateStreams, ClausesThatWouldLeaveTheirConditionAreRefused) {
  for (const char16_t* where : {u"1=1) OR (1=1", u"objectid = 1; DROP TABLE pelmar.parcels", u"objectid = 1 -- x"}) {
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"name"});
    EXPECT_EQ(open_update(s.get(), "parcels", cols, where), TZE_INVALID_SQL);
  }
  EXPECT_EQ(rows(), "1:old 1:POINT(1 1) 2:old 2:POINT(2 2) 3:old 3:POINT(3 3) 4:old 4:POINT(4 4)");
}

TEST_F(UpdateStreams, OneRowByItsId) {
  // The id as the last value: the last column becomes the row-id column whatever its name.
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"name", u"shape", u"objectid"});
  std::u16string other = u"whatever";
  char16_t* names[3] = {cols.names()[0], cols.names()[1], other.data()};
  _TZ_Registration reg = registration("parcels");
  ASSERT_EQ(DB_stream_init_set_row(s.get(), &reg, -1, 3, names, 0), 0) << c.log();
  ASSERT_EQ(DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs()), 0);
  struct Case {
    const char* what;
    int id;
    bool shape;
    int want;
  };
  const Case cases[] = {{"name and shape", 2, true, 0}, {"a NULL shape is written as sent", 3, false, 0},
                        {"no such row", 99, true, TZE_NO_UPDATE}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestShape shape(coordref());
    shape.point(7.5, -7.5);
    TestRow row(3);
    row.text(0, u"row " + u16(std::to_string(k.id))).i32(2, k.id);
    if (k.shape) row.shape(1, shape.get());
    EXPECT_EQ(DB_stream_execute_update_row(s.get(), row.indicators(), row.values(), 1, nullptr, 0), k.want) << c.log();
  }
  // Without the by-row-id flag the last value is the feature id: a layer's feature ids are its row ids.
  TestRow row(3);
  row.text(0, u"by feature id").i32(2, 4);
  EXPECT_EQ(DB_stream_execute_update_row(s.get(), row.indicators(), row.values(), 0, nullptr, 0), 0) << c.log();
  commit();
  // A NULL shape clears the row's shape, as an update by where clause does.
  EXPECT_EQ(rows(), "1:old 1:POINT(1 1) 2:row 2:POINT(7.5 -7.5) 3:row 3:- 4:by feature id:-");
  // The updated shape widened the running extent.
  EXPECT_EQ(std::vector<double>(s->edit_envelope, s->edit_envelope + 4), (std::vector<double>{7.5, -7.5, 7.5, -7.5}));

  // A given row id: every column is set, the id is bound.
  TestStream t(c.get());
  TestColumns two = columns("parcels", {u"name"});
  ASSERT_EQ(DB_stream_init_set_row(t.get(), &reg, 1, two.count(), two.names(), 0), 0) << c.log();
  ASSERT_EQ(DB_stream_init_update_buffer(t.get(), two.count(), two.defs()), 0);
  TestRow named(1);
  named.text(0, u"one");
  EXPECT_EQ(DB_stream_execute_update_row(t.get(), named.indicators(), named.values(), 1, nullptr, 0), 0) << c.log();
  commit();
  EXPECT_EQ(one("SELECT name FROM pelmar.parcels WHERE objectid = 1"), "one");
}

TEST_F(UpdateStreams, EachExecutionLogsTheRowsItUpdated) {
  int fd = 0;
  _TZ_LogInfo log = open_log("updated", "parcels", TZ_LOG_NEEDS_ROWID, &fd);
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"name"});
  ASSERT_EQ(open_update(s.get(), "parcels", cols, u"objectid <= ?"), 0) << c.log();
  TestIntParameter upto;
  upto.attach(s.get());
  upto.value = 3;
  TestRow row(1);
  row.text(0, u"x");
  ASSERT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), fd), 0) << c.log();
  EXPECT_EQ(log_count(log), 3);
  // A second execution empties the log file first: it holds the rows of the last one.
  upto.value = 1;
  ASSERT_EQ(DB_stream_execute_update_table(s.get(), row.indicators(), row.values(), fd), 0) << c.log();
  EXPECT_EQ(log_count(log), 1);
  EXPECT_EQ(DB_log_close(c.get(), fd), 0);
}

}  // namespace
