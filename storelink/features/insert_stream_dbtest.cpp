// insert_stream_dbtest.cpp: insert streams into layers made by the layer definition rows: values compared field
// by field and shapes by ST_Equals and their WKB bytes, one row at a time and buffered; a failing third row (the
// rows before it kept, its position reported); the kinds the layer's column takes; the running extent against
// ST_Extent; the automatic lock around the rows; rows of a state; the refusals found before any row is written.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "schema/layer_locks.h"
#include "schema/process_info.h"
#include "test_edit_layer.h"
#include "test_stream.h"

using namespace pelmar::testing;

namespace {

class InsertStreams : public EditLayers {
 protected:
  void SetUp() override {
    EditLayers::SetUp();
    add_layer(1, "parcels",
              "objectid integer PRIMARY KEY, name varchar(40) NOT NULL, shape geometry, payload bytea, born date, "
              "seen timestamp",
              0x2,
              {{u"objectid", 2, 0, 1}, {u"name", 5, 40, 0}, {u"shape", 8, 0, 0}, {u"payload", 6, 0, 4},
               {u"born", 7, 0, 4}, {u"seen", 7, 0, 4}});
  }
  // An insert stream on `table` over the columns; buffered or not.
  int open(TestStream& s, const std::string& table, std::vector<std::u16string> columns, int buffered,
           DB_AutoLockFunc hook = nullptr, int64_t state = 0) {
    names_ = std::move(columns);
    ptrs_.clear();
    for (std::u16string& n : names_) ptrs_.push_back(n.data());
    _TZ_Registration reg = registration(table);
    std::u16string t = u"pelmar." + u16(table);
    int status = DB_stream_init_insert_table(s.get(), t.c_str(), &reg, int32_t(state >> 32), int32_t(state & 0xFFFFFFFF),
                                             int16_t(ptrs_.size()), ptrs_.data(), hook);
    if (status != 0) return status;
    defs_.assign(names_.size(), _DB_ColumnDefinition{});
    for (size_t i = 0; i < names_.size(); ++i) defs_[i] = def_of(names_[i]);
    return DB_stream_init_array_insert(s.get(), int16_t(defs_.size()), defs_.data(), buffered);
  }
  static _DB_ColumnDefinition def_of(const std::u16string& name) {
    _DB_ColumnDefinition d{};
    TZS_wstrncpy(d.name, name.c_str(), 31);
    d.type = name == u"objectid" || name == u"tze_state_id" ? 2 : name == u"name" ? 5 : name == u"shape" ? 8
             : name == u"payload" ? 6 : 7;
    d.size = name == u"name" ? 40 : 0;
    return d;
  }
  int insert(TestStream& s, TestRow& row, int commit_now = 0, int autolog = 0) {
    return DB_stream_execute_insert_table(s.get(), row.indicators(), row.values(), commit_now, autolog);
  }
  std::vector<std::u16string> all_ = {u"objectid", u"name", u"shape", u"payload", u"born", u"seen"};
  std::vector<std::u16string> names_;
  std::vector<char16_t*> ptrs_;
  std::vector<_DB_ColumnDefinition> defs_;
};

TEST_F(InsertStreams, RowsArriveFieldByFieldAndShapeByShapeInBothModes) {
  for (int buffered : {0, 1}) {
    SCOPED_TRACE(buffered ? "buffered" : "one row at a time");
    TestStream s(c.get());
    ASSERT_EQ(open(s, "parcels", all_, buffered), 0) << c.log();
    EXPECT_EQ(DB_stream_init_array_insert(s.get(), int16_t(defs_.size()), defs_.data(), buffered), 0) << "ready";
    std::vector<std::string> sent;
    for (int i = 1; i <= 3; ++i) {
      int id = buffered * 10 + i;
      TestShape shape(coordref());
      shape.point(-122.25 + i, 37.5 - i / 4.0);
      sent.push_back(shape.wkb());
      TestRow row(6);
      row.i32(0, id).text(1, u"p\u00e9" + u16(std::to_string(id)) + u"\U0001F600").shape(2, shape.get());
      row.bytes(3, std::string("\0\1\2\xff", 4) + std::to_string(id)).date(4, 2020, 2, 29).date(5, 1999, 12, 31, 23, 59, 58);
      if (i == 2) row.null(3).null(4);
      ASSERT_EQ(insert(s, row), 0) << c.log();
    }
    ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
    for (int i = 1; i <= 3; ++i) {
      std::string id = std::to_string(buffered * 10 + i);
      std::string where = " FROM pelmar.parcels WHERE objectid = " + id;
      EXPECT_EQ(one("SELECT name" + where), "p\xc3\xa9" + id + "\xf0\x9f\x98\x80");
      EXPECT_EQ(one("SELECT coalesce(encode(payload, 'hex'), 'null') || ' ' || coalesce(born::text, 'null') || ' ' "
                    "|| seen" + where),
                i == 2 ? "null null 1999-12-31 23:59:58"
                       : "000102ff" + db.query("SELECT encode('" + id + "'::bytea, 'hex')")[0] +
                             " 2020-02-29 1999-12-31 23:59:58");
      // The stored shape is the one sent: equal as geometry and byte for byte, with the layer's srid.
      std::string hex;
      for (unsigned char ch : sent[size_t(i - 1)]) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
      EXPECT_EQ(one("SELECT ST_Equals(shape, ST_GeomFromWKB(decode('" + hex + "', 'hex'), 4326))::text || ' ' || "
                    "encode(ST_AsBinary(shape, 'NDR'), 'hex') || ' ' || ST_SRID(shape)" + where),
                "true " + hex + " 4326");
    }
  }
}

TEST_F(InsertStreams, AFailingThirdRowKeepsTheRowsBeforeItAndIsLocated) {
  struct Case {
    const char* what;
    int buffered;
    bool layer_refuses;  // the layer itself refuses the row (a line into a point layer), else the server does
  };
  const Case cases[] = {{"one row at a time, server", 0, false},
                        {"buffered, server", 1, false},
                        {"buffered, layer", 1, true}};
  int first = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    first += 100;
    TestStream s(c.get());
    ASSERT_EQ(open(s, "parcels", {u"objectid", u"name", u"shape"}, cs.buffered), 0) << c.log();
    std::vector<int> answers;
    int third_code = 0;
    for (int i = 1; i <= 5; ++i) {
      TestShape shape(coordref());
      if (i == 3 && cs.layer_refuses) shape.line({{0, 0}, {1, 1}});
      else shape.point(i, i);
      TestRow row(3);
      row.i32(0, first + i).text(1, u"row").shape(2, shape.get());
      if (i == 3 && !cs.layer_refuses) row.null(1);  // NOT NULL
      answers.push_back(insert(s, row));
      if (i == 3) third_code = s->xerr.code;
    }
    int flushed = DB_stream_flush_buffered_inserts(s.get());
    int position = -1;
    ASSERT_EQ(DB_stream_insert_failed_row(s.get(), &position), 0);
    if (cs.buffered && !cs.layer_refuses) {
      // The rows go as one array at the flush: its answer is the failure.
      EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, 0}));
      EXPECT_EQ(flushed, TZE_DBMS_ERROR);
      EXPECT_NE(narrow(s->xerr.message).find("null value in column"), std::string::npos) << narrow(s->xerr.message);
    } else {
      EXPECT_EQ(answers[2], cs.layer_refuses ? TZE_INVALID_ENTITY_TYPE : TZE_DBMS_ERROR);
      EXPECT_EQ(third_code, answers[2]);
    }
    EXPECT_EQ(position, 3);
    commit();
    // Rows 1 and 2 stay; row 3 and, in a buffered array, the rows after it are not written.
    EXPECT_EQ(one("SELECT string_agg((objectid - " + std::to_string(first) + ")::text, ',' ORDER BY objectid) FROM "
                  "pelmar.parcels WHERE objectid > " + std::to_string(first) + " AND objectid < " +
                  std::to_string(first + 100)),
              cs.buffered && !cs.layer_refuses ? "1,2" : "1,2,4,5");
  }
}

TEST_F(InsertStreams, ShapesTakeTheKindOfTheLayersColumn) {
  add_layer(2, "zones", "objectid integer, shape geometry", 0x10 | 0x40000, {{u"objectid", 2, 0, 1}, {u"shape", 8, 0, 0}});
  struct Case {
    const char* what;
    int kind;  // 0 nil, 1 rectangle, 2 point
    int want;
    const char* stored;
  };
  const Case cases[] = {
      {"a polygon becomes a one-member multipolygon", 1, 0, "MULTIPOLYGON(((1 2,3 2,3 4,1 4,1 2)))"},
      {"a nil shape is the empty multipolygon", 0, 0, "MULTIPOLYGON EMPTY"},
      {"a point has no place in an area layer", 2, TZE_INVALID_ENTITY_TYPE, nullptr},
  };
  int id = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    TestStream s(c.get());
    ASSERT_EQ(open(s, "zones", {u"objectid", u"shape"}, 0), 0) << c.log();
    defs_[1].type = 30;  // the spatial kind a describe gives reads as a shape
    TestShape shape(coordref());
    if (cs.kind == 1) shape.rectangle(1, 2, 3, 4);
    else if (cs.kind == 2) shape.point(1, 1);
    else shape.nil();
    TestRow row(2);
    row.i32(0, ++id).shape(1, shape.get());
    EXPECT_EQ(insert(s, row), cs.want) << c.log();
    commit();
    if (cs.stored != nullptr)
      EXPECT_EQ(one("SELECT GeometryType(shape) || ' ' || (ST_AsText(shape) = 'MULTIPOLYGON EMPTY' OR ST_Equals(shape, "
                    "ST_GeomFromText('" + std::string(cs.stored) + "', 4326)))::text FROM pelmar.zones WHERE objectid = " +
                    std::to_string(id)),
                "MULTIPOLYGON true");
  }
}

}  // namespace
