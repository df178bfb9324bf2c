// query_stream_dbtest.cpp: query streams against a real database: a layer made with the layer rows over a
// table filled by SQL, read through set-up, describe, execute and fetch, every value compared with what SQL
// says; shapes of every kind compared with the database's exchange function, in binary rows and in text; large values in segments; the
// end of the rows and re-execution; parameters; log-file queries; spatial filters against PostGIS's own
// predicates; free SQL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "catalog/layer_rows.h"
#include "core/statement.h"
#include "core/cursor_cache.h"
#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/describe_cache.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "core/xml_column_cache.h"
#include "core/xml_columns.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "schema/dbtune.h"
#include "schema/registration_lookup.h"
#include "test_callbacks.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_registry.h"
#include "test_stream.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze/tze_varint.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

using U16 = std::u16string;

std::string utf8(const char16_t* s) {
  char out[4096];
  TZS_wstr_to_utf8(out, sizeof out, s);
  return out;
}

// The value arrays of one row, made from the described columns as the session makes them.
struct Row {
  std::vector<void*> values;
  std::vector<int16_t> indicators;
  std::vector<int> types;
  explicit Row(int16_t n, const _DB_ColumnDefinition* defs, int lob_capacity = TZ_LOB_SEGMENT) {
    for (int i = 0; i < n; ++i) {
      int t = defs[i].type;
      types.push_back(t);
      void* v = nullptr;
      switch (t) {
        case 1: v = std::calloc(1, 2); break;
        case 2: case 3: case 9: case 10: v = std::calloc(1, 4); break;
        case 4: case 11: v = std::calloc(1, 8); break;
        case 5: case 14: v = std::calloc(2 * size_t(defs[i].size) + 1, 2); break;
        case 7: v = std::calloc(1, sizeof(TZ_DATE)); break;
        case 6: case 13: case 15: {
          auto* lo = static_cast<_TZ_LargeObject*>(std::calloc(1, sizeof(_TZ_LargeObject)));
          lo->capacity = lob_capacity;
          lo->data = static_cast<unsigned char*>(std::calloc(size_t(lob_capacity > 0 ? lob_capacity : 1), 1));
          v = lo;
          break;
        }
        default: {
          HxShape* shape = nullptr;
          EXPECT_EQ(HxShapeCreate(nullptr, &shape), 0);
          v = shape;
        }
      }
      values.push_back(v);
      indicators.push_back(0);
    }
  }
  ~Row() {
    for (size_t i = 0; i < values.size(); ++i) {
      if (types[i] == 6 || types[i] == 13 || types[i] == 15) std::free(static_cast<_TZ_LargeObject*>(values[i])->data);
      if (types[i] == 8 || (types[i] >= 20 && types[i] <= 31))
        HxShapeFree(static_cast<HxShape*>(values[i]));
      else
        std::free(values[i]);
    }
  }
  template <typename T>
  T& at(int i) {
    return *static_cast<T*>(values[size_t(i)]);
  }
  std::string text(int i) { return utf8(static_cast<const char16_t*>(values[size_t(i)])); }
  _TZ_LargeObject& lob(int i) { return *static_cast<_TZ_LargeObject*>(values[size_t(i)]); }
  HxShape& shape(int i) { return *static_cast<HxShape*>(values[size_t(i)]); }
};

const int kSpec[DB_STREAM_SPEC_LEN] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};

struct TwoAreas;

class QueryStream : public ::testing::Test {
  friend struct TwoAreas;

 protected:
  void SetUp() override {
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(install_instance(c.get()), 0) << narrow(c->xerr.message);
    TZS_wstrncpy(c->current_user, u"pelmar", 7);
    c->int64_types = 1;
    pelmar::testing::use_registry_callbacks(c.get());
    ASSERT_EQ(db_layers_cache_create(c.get(), 3), 0);
    db.exec(
        "CREATE SCHEMA pelmar;"
        "CREATE TABLE pelmar.parcels (objectid integer NOT NULL, name varchar(40), big bigint, area double precision,"
        " small smallint, d date, ts timestamp, payload bytea, code char(300), lot integer,"
        " shape geometry(Geometry, 4326));"
        "INSERT INTO pelmar.parcels SELECT g, 'parcel ' || g || ' é', 9007199254740993 + g, g * 1.25, g::smallint,"
        " date '2020-01-01' + g, timestamp '2021-02-03 04:05:06' + g * interval '1 hour',"
        " decode(repeat(lpad(to_hex(g), 2, '0'), 100), 'hex'), 'code ' || g, g * 10,"
        " ST_SetSRID(ST_MakePoint(g, g * 2), 4326) FROM generate_series(1, 6) g;"
        "UPDATE pelmar.parcels SET name = NULL, big = NULL, area = NULL, small = NULL, d = NULL, ts = NULL,"
        " payload = NULL, code = NULL WHERE objectid = 3;"
        "UPDATE pelmar.parcels SET shape = NULL WHERE objectid = 4;"
        "ALTER TABLE pelmar.parcels ADD COLUMN uid varchar(38);"
        "UPDATE pelmar.parcels SET uid = '{00000000-0000-0000-0000-' || lpad(objectid::text, 12, '0') || '}';"
        "UPDATE pelmar.parcels SET shape = ST_SetSRID(ST_GeomFromText("
        " 'POLYGON((10 10, 14 10, 14 13, 10 13, 10 10))'), 4326) WHERE objectid = 5;"
        "UPDATE pelmar.parcels SET payload = convert_to(repeat('abcdefghij', 15000), 'UTF8') WHERE objectid = 2;"
        "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
        "srtext, auth_name, auth_srid, object_flags) VALUES (1, -400, -400, 1000000, 0, 1, 0, 1, 'EPSG:4326', "
        "'EPSG', 4326, 1);"
        "CREATE TABLE pelmar.owners (owner_name varchar(20), parcel_id integer);"
        "INSERT INTO pelmar.owners VALUES ('ann', 1), ('bob', 2), ('cid', 2);");
    add_layer(1, "parcels", HX_ENTITY_POINT | HX_ENTITY_AREA);
  }
  // Makes pelmar.<table> (row-id column objectid, spatial column shape) layer and registration `id`.
  void add_layer(int id, const std::string& table, int eflags) {
    _DB_LayerRecord rec{};
    ASSERT_EQ(db_coordref_create(&rec.coordref), 0);
    rec.layer_id = id;
    TZS_wstrncpy(rec.database_name, u16(db.name()).c_str(), 31);
    TZS_wstrncpy(rec.owner, u"pelmar", 31);
    TZS_wstrncpy(rec.table_name, u16(table).c_str(), 159);
    TZS_wstrncpy(rec.spatial_column, u"shape", 31);
    rec.eflags = eflags;
    rec.minx = 0, rec.miny = 0, rec.maxx = 20, rec.maxy = 20;
    rec.minz = rec.minm = DB_LAYER_ABSENT_MIN, rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
    rec.minimum_id = 1;
    DB_LayerSref sr{-400, -400, 1000000, 0, 1, 0, 1, 0, 0, 0, 1, 1};
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, "EPSG:4326");
    ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
    db_layer_record_free_coordrefs(&rec);
    ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "object_flags, registration_date) VALUES (" + std::to_string(id) + ", '" + db.name() + "', 'pelmar', '" +
            table + "', 'objectid', 7, 0)");
  }
  void TearDown() override {
    c->keyset = nullptr;
    db_layer_loader_release(c.get());
    db_free_layers_cache(c.get());
    db_registration_lookup_release(c.get());
    db_dbtune_release_caches(c.get());
    db_registry_release(c.get());
  }

  // The connection's keyset table "keyset_0" (key column id), made here with the keys the test needs and taken
  // as the one the connection made.
  void make_keyset_table(const std::string& rows) {
    db.exec("CREATE TABLE public.keyset_0 (keyset_id integer, id integer)" + (rows.empty() ? "" : "; INSERT INTO "
            "public.keyset_0 VALUES " + rows));
    const std::u16string name = u"keyset_0";
    name.copy(keyset_.table_name, name.size());
    c->keyset = &keyset_;
  }
  _DB_KeysetRecord keyset_{};

  // Sets the query up, describes it and makes the row arrays.
  int open(TestStream& s, const TestSelect& q, _TZ_LogInfo* log = nullptr) { return open(s, q.get(), log); }
  int open(TestStream& s, const _TZ_QueryInfo* q, _TZ_LogInfo* log = nullptr) {
    int status = DB_stream_init_query_layer(s.get(), q, nullptr, log, nullptr);
    if (status != 0) return status;
    return describe(s);
  }
  int describe(TestStream& s, const _TZ_Registration* reg = nullptr) {
    std::free(defs);
    defs = nullptr;
    int status = DB_stream_describe_sql(s.get(), reg, &count, &defs, nullptr);
    if (status == 0) row = std::make_unique<Row>(count, defs);
    return status;
  }
  int execute(TestStream& s) { return DB_stream_execute_query(s.get(), 0, 0, nullptr, row->values.data()); }
  int fetch(TestStream& s, int32_t* id = nullptr, int32_t* results = nullptr) {
    int32_t rid = 0;
    return DB_stream_fetch_row(s.get(), 0, row->values.data(), row->indicators.data(), results, id ? id : &rid);
  }
  // The row ids (first column) of every row the stream delivers.
  std::vector<int> ids(TestStream& s) {
    std::vector<int> out;
    int status = 0;
    while ((status = fetch(s)) == 0) out.push_back(row->at<int32_t>(0));
    EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
    return out;
  }
  // Attaches `registry`, holding parcels' registered columns, as the session's registration cache and opens the
  // connection's describe cache (the test frees it).
  void describe_parcels(pelmar::testing::TestRegistry& registry) {
    registry.add(u"parcels", 1, TZ_REG_LAYER | TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM,
                 {{u"objectid", 2, 4, 0x3}, {u"name", 5, 40, 0x4}, {u"shape", 8, 0, 0x4}});
    registry.Attach(c.get());
    c->describe_cache.conn = c.get();
    c->describe_cache.owner = c->current_user;
    ASSERT_EQ(db_describe_cache_init(&c->describe_cache), 0);
  }
  std::vector<int> sql_ids(const std::string& sql) {
    std::vector<int> out;
    for (const std::string& v : db.query(sql)) out.push_back(std::stoi(v));
    return out;
  }
  // The ids of the parcels whose shape meets the polygon of the WKT, in order, as SQL finds them.
  std::vector<int> ids_meeting(const std::string& polygon) {
    return sql_ids("SELECT objectid FROM pelmar.parcels WHERE ST_Intersects(shape, ST_GeomFromText('" + polygon +
                   "', 4326)) ORDER BY 1");
  }

  InstanceDatabase db;
  LayerConnection c{db};
  _DB_StreamCaller caller{u"pelmar", "1_1"};
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  std::unique_ptr<Row> row;

 public:
  ~QueryStream() override { std::free(defs); }
};

TEST_F(QueryStream, EveryValueAsSqlHasIt) {
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"name", u"big", u"area", u"small", u"d", u"ts", u"code", u"shape"}, {u"parcels"}, u"",
               {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q), 0) << c.log() << narrow(s->xerr.message);
  ASSERT_EQ(count, 9);
  std::vector<int> types;
  for (int i = 0; i < count; ++i) types.push_back(defs[i].type);
  EXPECT_EQ(types, (std::vector<int>{2, 5, 11, 4, 1, 7, 7, 5, 8}));
  EXPECT_EQ(defs[0].rowid_type, 3);  // no registration given to the describe
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);

  std::vector<std::string> expected = db.query(
      "SELECT concat_ws('|', objectid, coalesce(name, '-'), coalesce(big::text, '-'), coalesce(area::text, '-'),"
      " coalesce(small::text, '-'), coalesce(to_char(d, 'YYYY-MM-DD'), '-'),"
      " coalesce(to_char(ts, 'YYYY-MM-DD HH24:MI:SS'), '-'), coalesce(rtrim(code), '-'),"
      " coalesce(ST_NPoints(shape)::text, '-')) FROM pelmar.parcels ORDER BY objectid");
  std::vector<std::string> got;
  int32_t id = 0;
  int status = 0;
  while ((status = fetch(s, &id)) == 0) {
    Row& r = *row;
    auto v = [&](int i, const std::string& text) { return r.indicators[size_t(i)] == TZ_IND_NULL ? "-" : text; };
    char date[32], stamp[64];
    const TZ_DATE& dd = r.at<TZ_DATE>(5);
    const TZ_DATE& tt = r.at<TZ_DATE>(6);
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", dd.tm_year + 1900, dd.tm_mon + 1, dd.tm_mday);
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tt.tm_year + 1900, tt.tm_mon + 1,
                  tt.tm_mday, tt.tm_hour, tt.tm_min, tt.tm_sec);
    char area[64];
    std::snprintf(area, sizeof area, "%g", r.at<double>(3));
    got.push_back(std::to_string(r.at<int32_t>(0)) + "|" + v(1, r.text(1)) + "|" +
                  v(2, std::to_string(r.at<int64_t>(2))) + "|" + v(3, area) + "|" +
                  v(4, std::to_string(r.at<int16_t>(4))) + "|" + v(5, date) + "|" + v(6, stamp) + "|" +
                  v(7, r.text(7)) + "|" + v(8, std::to_string(r.shape(8).numofpts)));
    // The row id is the registered row-id column's value.
    EXPECT_EQ(id, r.at<int32_t>(0));
  }
  EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
  EXPECT_EQ(got, expected);
  // -4 again after the end, and an execution reads the rows again.
  EXPECT_EQ(fetch(s), TZE_FINISHED);
  ASSERT_EQ(execute(s), 0);
  EXPECT_EQ(ids(s), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // So does a re-execution of the prepared statement after the end.
  ASSERT_EQ(DB_reexecute_logfile_query(s.get()), 0) << narrow(s->xerr.message);
  EXPECT_EQ(ids(s), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}


TEST_F(QueryStream, ShapesAreTheExchangeValuesTzAstzeGives) {
  // Every kind of geometry, with Z, M, ZM, empty, multi and collection forms, and lines simple or not alone and
  // together: the feature record the stream fills from WKB carries what tze.tz_astze gives for the same value.
  const char* const kinds[] = {
      "POINT(1 2)", "POINT Z (1 2 3)", "POINT M (1 2 4)", "POINT ZM (1 2 3 4)",
      "LINESTRING(0 0,1 1,2 0)", "LINESTRING(0 0,2 2,0 2,2 0)", "LINESTRING(0 0,1 0,1 1,0 0)",
      "LINESTRING(0 0,2 0,2 2,1 0)", "LINESTRING(0 0,1 1,1 1,2 2)", "LINESTRING ZM (0 0 1 2,1 1 3 4)",
      "LINESTRING Z (0 0 1,2 2 2,0 2 3,2 0 4)",
      "MULTILINESTRING((0 0,1 1),(2 2,3 3))", "MULTILINESTRING((0 0,1 1),(1 1,2 0))",
      "MULTILINESTRING((0 0,2 2),(0 2,2 0))", "MULTILINESTRING((0 0,2 0),(1 0,1 5))",
      "MULTILINESTRING((0 0,1 0,1 1,0 0),(5 5,6 6))", "MULTILINESTRING M ((0 0 1,1 1 2),(1 1 3,2 0 4))",
      "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 3,3 3,2 2))", "POLYGON M ((0 0 5,10 0 6,10 10 7,0 0 5))",
      "MULTIPOINT(1 1,2 2)", "MULTIPOINT Z (1 1 1,1 1 2)",
      "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5),(5.2 5.1,5.8 5.1,5.8 5.7,5.2 5.1)))",
      "MULTIPOLYGON Z (((0 0 1,1 0 1,1 1 1,0 0 1)))",
      "GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))",
      "GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 1,0 0)),LINESTRING(0 0,1 1,1 0,0 1))",
      "GEOMETRYCOLLECTION(LINESTRING(0 0,2 2),LINESTRING(0 2,2 0))",
      "GEOMETRYCOLLECTION(GEOMETRYCOLLECTION(LINESTRING(0 0,2 2)),MULTILINESTRING((3 3,4 4)),POINT(9 9))",
      "GEOMETRYCOLLECTION(GEOMETRYCOLLECTION(LINESTRING(0 0,2 2)),MULTILINESTRING((0 2,2 0)))",
      "GEOMETRYCOLLECTION(POINT EMPTY,LINESTRING(0 0,1 1))", "GEOMETRYCOLLECTION ZM (POINT ZM (1 1 1 1))",
      "POINT EMPTY", "LINESTRING EMPTY", "POLYGON EMPTY", "MULTIPOINT EMPTY", "GEOMETRYCOLLECTION EMPTY",
      "MULTIPOLYGON ZM EMPTY", "GEOMETRYCOLLECTION(LINESTRING EMPTY)",
  };
  std::string rows = "(0, NULL)";
  int id = 0;
  for (const char* wkt : kinds) rows += ", (" + std::to_string(++id) + ", ST_GeomFromText('" + wkt + "'))";
  // Made with a column the layer reads only as text, so that a read that selects it gets its rows in text.
  db.exec("CREATE TABLE pelmar.kinds (objectid integer NOT NULL, shape geometry, at timestamptz DEFAULT now());"
          "INSERT INTO pelmar.kinds (objectid, shape) VALUES " + rows + ";"
          // A line whose WKB (480 KB) is longer than the stream's shape buffer.
          "INSERT INTO pelmar.kinds (objectid, shape) SELECT " + std::to_string(id + 1) +
          ", ST_MakeLine(array(SELECT ST_MakePoint(i, i % 7) FROM generate_series(1, 30000) i))");
  add_layer(2, "kinds", HX_ENTITY_POINT | HX_ENTITY_LINE | HX_ENTITY_SIMPLE_LINE | HX_ENTITY_AREA);
  std::vector<std::string> expected =
      db.query("SELECT coalesce(encode(tze.tz_astze(shape), 'hex'), '-') FROM pelmar.kinds ORDER BY objectid");
  ASSERT_EQ(expected.size(), std::size(kinds) + 2);
  auto label = [&](size_t i) { return i == 0 ? "NULL" : i <= std::size(kinds) ? kinds[i - 1] : "a 30,000-point line"; };

  // Binary rows hand the shape's WKB over where the fetched row holds it; rows in text (the WKB as hex) are
  // decoded into the column's own buffer. Both must give the database's exchange value for every kind.
  struct Case {
    const char* what;
    std::vector<std::u16string> items;
    int shape;   // the shape's column
    int binary;  // the rows' format, and whether the WKB is read in place
  };
  const Case cases[] = {
      {"binary rows", {u"objectid", u"shape"}, 1, 1},
      {"rows in text", {u"objectid", u"at", u"shape"}, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q(k.items, {u"kinds"}, u"", {u"ORDER BY objectid"});
    ASSERT_EQ(open(s, q), 0) << c.log();
    ASSERT_NE(narrow(s->query.statement).find("public.st_asbinary("), std::string::npos) << narrow(s->query.statement);
    ASSERT_EQ(execute(s), 0) << c.log();
    std::vector<std::string> got;
    int status = 0;
    while ((status = fetch(s)) == 0) {
      EXPECT_EQ(db_stmt_result_binary(s->query.stmt.hstmt), k.binary);
      if (row->indicators[size_t(k.shape)] == TZ_IND_NULL) {
        got.push_back("-");
        continue;
      }
      EXPECT_EQ(s->query.columns[s->query.shape_column].in_place != nullptr, k.binary == 1);
      // The exchange value of the record: the header's two counts, zero-filled to 8 bytes, and the body.
      const HxShape& f = row->shape(k.shape);
      unsigned char header[8] = {0};
      TZS_encode_varLONG(f.entity, TZS_encode_varLONG(f.numofpts, header));
      std::string hex;
      char two[3];
      for (unsigned char b : header) hex += (std::snprintf(two, sizeof two, "%02x", b), two);
      for (int32_t i = 0; i < f.comp.size; ++i) hex += (std::snprintf(two, sizeof two, "%02x", f.comp.data[i]), two);
      got.push_back(hex);
    }
    EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << label(i);
  }

  // A kind no shape has: refused at the fetch, as the database's function refuses it.
  db.exec("INSERT INTO pelmar.kinds (objectid, shape) VALUES (100, ST_GeomFromText('CIRCULARSTRING(0 0,1 1,2 0)'))");
  TestStream curve(c.get(), kSpec, &caller);
  TestSelect one({u"objectid", u"shape"}, {u"kinds"}, u"objectid = 100");
  ASSERT_EQ(open(curve, one), 0) << c.log();
  ASSERT_EQ(execute(curve), 0) << c.log();
  EXPECT_EQ(fetch(curve), TZE_INVALID_ENTITY_TYPE);
}

TEST_F(QueryStream, RowBufferGrowsPastATTRBUFSIZE) {
  int spec[DB_STREAM_SPEC_LEN];
  std::memcpy(spec, kSpec, sizeof spec);
  spec[4] = 16;  // room for two of the row's fixed-width columns
  TestStream s(c.get(), spec, &caller);
  TestSelect q({u"objectid", u"name", u"big", u"area", u"code"}, {u"parcels"}, u"objectid = 6");
  ASSERT_EQ(open(s, q), 0) << c.log();
  ASSERT_EQ(execute(s), 0) << c.log();
  ASSERT_EQ(fetch(s), 0) << narrow(s->xerr.message);
  EXPECT_EQ(row->text(1), "parcel 6 é");
  EXPECT_EQ(row->at<int64_t>(2), 9007199254740999);
  EXPECT_EQ(row->text(4), "code 6");
  EXPECT_EQ(fetch(s), TZE_FINISHED);
}

TEST_F(QueryStream, OnlyTextOfAColumnWiderThan254LosesItsTrailingBlanks) {
  db.exec("ALTER TABLE pelmar.parcels ADD COLUMN tag char(254), ADD COLUMN note varchar(20);"
          "UPDATE pelmar.parcels SET tag = 'tag ' || objectid, note = 'note  ';");
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"code", u"tag", u"note"}, {u"parcels"}, u"objectid = 1");
  ASSERT_EQ(open(s, q), 0) << c.log();
  ASSERT_EQ(execute(s), 0) << c.log();
  ASSERT_EQ(fetch(s), 0) << narrow(s->xerr.message);
  EXPECT_EQ(row->text(0), "code 1");                            // char(300): trimmed
  EXPECT_EQ(row->text(1), "tag 1" + std::string(249, ' '));    // char(254): as stored, padding and all
  EXPECT_EQ(row->text(2), "note  ");                            // varchar(20): as stored
}

TEST_F(QueryStream, RowsEncodedFromTheFetchedFieldsAreTheRowsEncodedFromTheValues) {
  // Extremes, signed zero, infinities and NaN, pairs of UTF-16 units, texts longer than their column, a wide
  // char column's trailing blanks, tabs and line feeds, empty texts and a row of nulls; numbers as doubles
  // and dates keep the bound road. The text statement reads every field in text form (its timestamptz column
  // cannot come in binary), so integers and floats take the bound road there.
  db.exec("CREATE TABLE pelmar.kinds (k integer, s smallint, i integer, b bigint, r real, f double precision,"
          " n numeric(12, 3), v varchar(6), c char(300), t varchar(4000), d date, p bytea);"
          "INSERT INTO pelmar.kinds VALUES"
          " (1, 32767, -2147483648, -9223372036854775808, 1.5, '-0', 12.5, 'a\u00f1\U0001F600b',"
          "  E'x \\t\\n ', 'plain', '2020-02-29', '\\x00ff'),"
          " (2, -32768, 2147483647, 9223372036854775807, 'NaN', 'NaN', -0.001, '', '', '', '1900-01-01', ''),"
          " (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
          " (4, 0, 0, 0, 'Infinity', '-Infinity', 0, repeat(U&'\\+01F600', 6), repeat(U&'\\00e9', 300),"
          "  repeat('z\U0001F600', 2000), '2099-12-31', '\\x01'),"
          " (5, -1, -7, 1, '-1e-40', 5e-324, 1e8, 'ab    ', 'y' || repeat(' ', 298) || E'\\t', E'tab\\t', NULL, NULL);");
  const char16_t* select = u"k, s, i, b, r, f, n, v, c, t, d, p FROM pelmar.kinds ORDER BY k";
  struct Case {
    const char* what;
    std::u16string sql;
    int format;  // of the integer fields
  } cases[] = {{"binary", u"SELECT " + U16(select), 1},
               {"text", u"SELECT now()::timestamptz AS z, " + U16(select), 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestStream s(c.get(), kSpec, &caller);
    ASSERT_EQ(DB_stream_prepare_sql(s.get(), k.sql.c_str(), 0), 0) << c.log();
    ASSERT_EQ(describe(s), 0) << c.log();
    const int first = k.format == 1 ? 0 : 1;  // the column k
    std::vector<int> types;
    for (int i = first; i < count; ++i) types.push_back(defs[i].type);
    ASSERT_EQ(types, (std::vector<int>{2, 1, 2, 11, 3, 4, 4, 5, 5, 5, 7, 6}));
    auto rows = [&](bool deferred) {
      std::vector<std::vector<unsigned char>> out;
      EXPECT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
      _TZ_RowPointers pointers{count, defs, row->values.data(), row->indicators.data()};
      _TZ_RowBytes bytes{};
      int32_t id = 0, pending = 0, status = 0;
      for (;;) {
        // A row's areas are wiped first, so a deferred value cannot be read from an earlier row's.
        for (int i = 0; i < count; ++i) {
          const int t = defs[i].type;
          const size_t n = t == 1 ? 2 : t == 2 || t == 3 ? 4 : t == 4 || t == 11 ? 8 : t == 7 ? sizeof(TZ_DATE)
                         : t == 5 ? 4 * size_t(defs[i].size) + 2 : 0;
          if (n > 0) std::memset(row->values[size_t(i)], 0xA5, n);
        }
        status = deferred ? DB_stream_fetch_row_deferred(s.get(), 0, row->values.data(), row->indicators.data(), nullptr, &id)
                          : DB_stream_fetch_row(s.get(), 0, row->values.data(), row->indicators.data(), nullptr, &id);
        if (status != 0) break;
        int rc = deferred ? DB_stream_encode_row(s.get(), &pointers, nullptr, 0, TZ_LOB_SEGMENT, 1024, nullptr, &bytes,
                                                 &pending)
                          : TZS_encode_row(&pointers, nullptr, 0, TZ_LOB_SEGMENT, 1024, &bytes, &pending);
        EXPECT_EQ(rc, 0) << narrow(s->xerr.message);
        out.emplace_back(bytes.data, bytes.data + bytes.length);
        if (deferred) {
          // The row again through windows (the free end of a stream buffer) that end before it, inside each of its
          // values, and at or after its end: a field written straight into the window moves with the rest of what
          // the window holds once the row does not fit, and the bytes are the same either way. A text written
          // from its field takes room for the longest UTF-16 its column allows until it is written (its blanks
          // trimmed or its characters fewer units than bytes), so the row surely stays in a window only that much
          // beyond its own length.
          const std::vector<unsigned char>& image = out.back();
          size_t ample = image.size();
          for (int i = 0; i < count; ++i) ample += defs[i].type == 5 ? 4 * size_t(defs[i].size) : 0;
          std::vector<size_t> rooms = {image.size() - 1, image.size(), image.size() + 1, ample};
          for (size_t room = 0; room < image.size(); room += room < 400 ? 1 : 61) rooms.push_back(room);
          _TZ_RowBytes spilled{};
          for (size_t room : rooms) {
            std::vector<unsigned char> memory(room);
            _TZ_RowBytes window{memory.data(), -1, int32_t(room)};
            EXPECT_EQ(DB_stream_encode_row(s.get(), &pointers, nullptr, 0, TZ_LOB_SEGMENT, 1024, &window, &spilled,
                                           &pending),
                      0)
                << room;
            const bool in_window = window.length > 0;
            if (room < image.size()) { EXPECT_FALSE(in_window) << room; }
            if (room >= ample) { EXPECT_TRUE(in_window) << room; }
            EXPECT_EQ(in_window ? window.length : spilled.length, int32_t(image.size())) << room;
            EXPECT_EQ(in_window ? spilled.length : window.length, 0) << room;
            const unsigned char* got = in_window ? memory.data() : spilled.data;
            EXPECT_NE(got, nullptr) << room;
            if (got != nullptr) { EXPECT_EQ(std::vector<unsigned char>(got, got + image.size()), image) << room; }
          }
          TZS_free_row_bytes(&spilled);
        }
        if (deferred && row->indicators[size_t(first + 1)] == TZ_IND_VALUE) {
          // The roads taken: a text straight from its field in either form, a smallint only from a binary
          // one, a numeric read as a double always through its bound form.
          const _DB_QueryBlock& q = s->query;
          EXPECT_EQ(q.columns[first + 1].converted, k.format == 1 ? 0 : 1);
          EXPECT_EQ(q.columns[first + 6].converted, 1);
          EXPECT_EQ(q.columns[first + 8].converted, 0);
        }
      }
      EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
      TZS_free_row_bytes(&bytes);
      return out;
    };
    std::vector<std::vector<unsigned char>> from_values = rows(false);
    std::vector<std::vector<unsigned char>> from_fields = rows(true);
    ASSERT_EQ(from_values.size(), 5u);
    EXPECT_EQ(from_fields, from_values);
  }
}

TEST_F(QueryStream, AllColumnsOfAnUnregisteredTableWithItsOwnRowIdColumn) {
  db.exec("CREATE TABLE pelmar.signs (tz_row_id integer NOT NULL, label varchar(10));"
          "INSERT INTO pelmar.signs VALUES (7, 'stop'), (9, 'yield');");
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"*"}, {u"signs"}, u"", {u"ORDER BY 1"});
  ASSERT_EQ(open(s, q), 0) << c.log() << narrow(s->xerr.message);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(narrow(defs[0].name), "tz_row_id");
  ASSERT_EQ(execute(s), 0) << c.log();
  ASSERT_EQ(fetch(s), 0) << narrow(s->xerr.message);
  EXPECT_EQ(row->at<int32_t>(0), 7);
  EXPECT_EQ(row->text(1), "stop");
  ASSERT_EQ(fetch(s), 0);
  EXPECT_EQ(row->at<int32_t>(0), 9);
  EXPECT_EQ(fetch(s), TZE_FINISHED);
}

TEST_F(QueryStream, LargeValueInSegments) {
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"payload"}, {u"parcels"}, u"objectid IN (1, 2, 3)", {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q), 0) << c.log();
  ASSERT_EQ(defs[1].type, 6);
  ASSERT_EQ(execute(s), 0) << c.log();
  // Row 1: 100 bytes, whole with the row; nothing left for a segment.
  ASSERT_EQ(fetch(s), 0);
  EXPECT_EQ(row->lob(1).length, 100);
  EXPECT_EQ(row->lob(1).data[99], 0x01);
  int32_t got = -1;
  std::vector<unsigned char> buffer(TZ_LOB_SEGMENT);
  EXPECT_EQ(DB_stream_get_blob_segment(s.get(), 1, TZ_LOB_SEGMENT, &got, buffer.data()), 0);
  EXPECT_EQ(got, 0);
  // Row 2: 150,000 bytes: 60,000 with the row, then a segment of 60,000 and a last one of 30,000.
  ASSERT_EQ(fetch(s), 0);
  std::string value(reinterpret_cast<const char*>(row->lob(1).data), size_t(row->lob(1).length));
  EXPECT_EQ(row->lob(1).length, TZ_LOB_SEGMENT);
  std::vector<int> segments;
  do {
    ASSERT_EQ(DB_stream_get_blob_segment(s.get(), 1, TZ_LOB_SEGMENT, &got, buffer.data()), 0);
    segments.push_back(got);
    value.append(reinterpret_cast<const char*>(buffer.data()), size_t(got));
  } while (got == TZ_LOB_SEGMENT);
  EXPECT_EQ(segments, (std::vector<int>{60000, 30000}));
  std::string expected;
  for (int i = 0; i < 15000; ++i) expected += "abcdefghij";
  EXPECT_TRUE(value == expected);
  // Row 3: null.
  ASSERT_EQ(fetch(s), 0);
  EXPECT_EQ(row->indicators[1], TZ_IND_NULL);
  EXPECT_EQ(fetch(s), TZE_FINISHED);
  // A long value grows the column's buffer: the values after it still arrive, in the grown buffer.
  TestStream again(c.get(), kSpec, &caller);
  TestSelect after({u"objectid", u"payload"}, {u"parcels"}, u"objectid IN (2, 5)", {u"ORDER BY objectid"});
  ASSERT_EQ(open(again, after), 0) << c.log();
  ASSERT_EQ(execute(again), 0) << c.log();
  ASSERT_EQ(fetch(again), 0);
  EXPECT_EQ(row->lob(1).length, TZ_LOB_SEGMENT);
  ASSERT_EQ(fetch(again), 0) << narrow(again->xerr.message);
  ASSERT_EQ(row->lob(1).length, 100);
  EXPECT_EQ(row->lob(1).data[0], 0x05);
  EXPECT_EQ(row->lob(1).data[99], 0x05);
}

TEST_F(QueryStream, ParametersBoundAtEachExecution) {
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid"}, {u"parcels"}, u"objectid > ? AND name <> ?", {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q), 0) << c.log();
  _DB_ParamPair pairs[2] = {{2, 4}, {5, 0}};
  ASSERT_EQ(DB_stream_set_parameter_info(s.get(), 2, pairs, 0), 0);
  int32_t above = 2;
  char16_t name[41] = u"parcel 5 é";
  void* values[2] = {&above, name};
  int16_t indicators[2] = {TZ_IND_VALUE, TZ_IND_VALUE};
  ASSERT_EQ(DB_stream_set_parameter_data(s.get(), values, indicators), 0);
  ASSERT_EQ(execute(s), 0) << c.log();
  EXPECT_EQ(ids(s), (std::vector<int>{4, 6}));
  above = 4;
  ASSERT_EQ(execute(s), 0) << c.log();
  EXPECT_EQ(ids(s), (std::vector<int>{6}));
  // A null parameter: no row compares equal to it.
  indicators[1] = TZ_IND_NULL;
  ASSERT_EQ(execute(s), 0) << c.log();
  EXPECT_EQ(ids(s), std::vector<int>{});
  // Run again and again, the stream's query is parsed and planned once: a prepared statement of its own.
  db::Statement prepared(c.get());
  ASSERT_EQ(prepared.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements "
                             u"WHERE name LIKE 'tze_s%' AND statement LIKE '%parcels%'"),
            0);
  ASSERT_EQ(prepared.fetch_one(), 0);
  EXPECT_EQ(prepared.int32(1), 1);
  // A parameter type that cannot be bound.
  pairs[1].type = 6;
  indicators[1] = TZ_IND_VALUE;
  EXPECT_EQ(execute(s), TZE_WRONG_COLUMN_TYPE);
}

TEST_F(QueryStream, FailuresAreAnswered) {
  {
    // The execution fails (division by zero): answered with the DBMS's message.
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid"}, {u"parcels"}, u"1 / (objectid - objectid) = 1");
    ASSERT_EQ(open(s, q), 0) << c.log();
    EXPECT_EQ(execute(s), TZE_DBMS_ERROR);
    EXPECT_EQ(s->xerr.code, TZE_DBMS_ERROR);
    EXPECT_NE(narrow(s->xerr.message).find("division by zero"), std::string::npos) << narrow(s->xerr.message);
  }
  struct Case {
    const char* what;
    std::vector<U16> columns, tables;
    U16 where;
    int code;
    std::vector<U16> trailing = {};
  } cases[] = {
      {"missing column", {u"nosuch"}, {u"parcels"}, u"", TZE_ATTR_NOEXIST},
      {"missing table", {u"x"}, {u"nosuch"}, u"", TZE_TABLE_NOEXIST},
      {"syntax", {u"objectid"}, {u"parcels"}, u"objectid ==", TZE_INVALID_SQL},
      // Client text that would leave its place in our statement, through literal forms PostgreSQL reads.
      {"escaped quote", {u"objectid"}, {u"parcels"}, u"objectid = 1 and E'\\'' <> '' ) or true --'", TZE_INVALID_SQL},
      {"open dollar quote", {u"objectid"}, {u"parcels"}, u"name = $q$ ) or true", TZE_INVALID_SQL},
      {"select item", {u"objectid, E'\\'' FROM pelmar.owners --'"}, {u"parcels"}, u"", TZE_INVALID_SQL},
      {"trailing clause", {u"objectid"}, {u"parcels"}, u"", TZE_INVALID_SQL, {u"ORDER BY E'\\'' ; SELECT 1 --'"}},
  };
  for (Case& k : cases) {
    TestSelect q(k.columns, k.tables, k.where, k.trailing);
    TestStream s(c.get(), kSpec, &caller);
    EXPECT_EQ(open(s, q), k.code) << k.what;
    db_rollback_ddlsql(c.get());
  }
}

TEST_F(QueryStream, FreeSqlOverAGeometryColumnDescribesAShape) {
  TestStream s(c.get(), kSpec, &caller);
  ASSERT_EQ(DB_stream_prepare_sql(s.get(), u"SELECT objectid, shape, tze.tz_astze(shape) FROM pelmar.parcels", 0), 0);
  ASSERT_EQ(describe(s), 0) << c.log();
  ASSERT_EQ(count, 3);
  EXPECT_EQ(defs[1].type, 8);
  EXPECT_EQ(defs[2].type, 6);
  // A session-trace command is no SQL for the server: without a trace it runs as a harmless statement.
  ASSERT_EQ(DB_stream_prepare_sql(s.get(), u"TZESESSIONTRACE OFF", 0), 0);
  ASSERT_EQ(describe(s), 0) << c.log();
  ASSERT_EQ(execute(s), 0) << c.log();
  EXPECT_EQ(fetch(s), 0);
}

TEST_F(QueryStream, LogFileQueryReadsTheLogFilesRows) {
  c->max_standalone_logs = 2;
  ASSERT_EQ(DB_log_init(c.get()), 0);
  ASSERT_EQ(DB_log_system_tables_create(c.get()), 0) << c.log();
  _TZ_LogInfo log{};
  TZS_wstrncpy(log.name, u"pelmar.chosen", TZ_LOGNAME_LEN - 1);
  TZS_wstrncpy(log.target, u"pelmar.parcels", TZ_LOGNAME_LEN - 1);
  log.flags = TZ_LOG_NEEDS_ROWID | TZ_LOG_PERSISTENT;
  ASSERT_EQ(DB_log_create(c.get(), &log), 0) << c.log();
  int fd = 0;
  ASSERT_EQ(DB_log_open(c.get(), &log, TZ_LOG_WRITE, &fd), 0) << c.log();
  int32_t chosen[] = {5, 2};
  ASSERT_EQ(DB_log_add_id_list(c.get(), fd, chosen, 2), 0);
  ASSERT_EQ(DB_log_close(c.get(), fd), 0);
  ASSERT_EQ(DB_log_get_by_name(c.get(), u"pelmar.chosen", &log), 0);
  {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid", u"shape"}, {u"parcels"}, u"objectid > 1", {u"ORDER BY objectid"});
    ASSERT_EQ(open(s, q, &log), 0) << c.log();
    ASSERT_EQ(execute(s), 0) << c.log();
    EXPECT_EQ(ids(s), (std::vector<int>{2, 5}));
  }
  // A layer log file on a query whose table is no layer: there is no layer for it to belong to.
  _TZ_LogInfo layer_log{};
  TZS_wstrncpy(layer_log.name, u"pelmar.owners_log", TZ_LOGNAME_LEN - 1);
  TZS_wstrncpy(layer_log.target, u"pelmar.owners", TZ_LOGNAME_LEN - 1);
  layer_log.flags = TZ_LOG_LAYER;
  layer_log.layer_id = 1;
  {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"owner_name"}, {u"owners"});
    EXPECT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, &layer_log, nullptr), TZE_LAYER_MISMATCH);
  }
  EXPECT_EQ(DB_log_end(c.get()), 0);
}

// A filter shape in the layer's system units from a polygon in plane coordinates.
struct FilterShape {
  HxShape* shape = nullptr;
  FilterShape(const HxCoordRef* cr, std::vector<HxPoint> ring) {
    EXPECT_EQ(HxShapeCreate(cr, &shape), 0);
    EXPECT_EQ(HxShapeGeneratePolygon(int32_t(ring.size()), 1, nullptr, ring.data(), nullptr, nullptr, shape), 0);
  }
  ~FilterShape() { HxShapeFree(shape); }
};

// Two search areas over the parcels in the layer's reference, a square and a low strip, with the ids SQL finds
// meeting each (different, and neither empty).
struct TwoAreas {
  explicit TwoAreas(QueryStream& t) {
    _DB_LayerRecord* layer = nullptr;
    EXPECT_EQ(DB_layer_get_info(t.c.get(), nullptr, 1, &layer), 0) << t.c.log();
    const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
    square = std::make_unique<FilterShape>(cr, std::vector<HxPoint>{{1.5, 3.5}, {13, 3.5}, {13, 12}, {1.5, 12}, {1.5, 3.5}});
    low = std::make_unique<FilterShape>(cr, std::vector<HxPoint>{{0, 0}, {20, 0}, {20, 7}, {0, 7}, {0, 0}});
    in_square = t.ids_meeting("POLYGON((1.5 3.5, 13 3.5, 13 12, 1.5 12, 1.5 3.5))");
    in_low = t.ids_meeting("POLYGON((0 0, 20 0, 20 7, 0 7, 0 0))");
    EXPECT_FALSE(in_square.empty());
    EXPECT_NE(in_square, in_low);
  }
  std::unique_ptr<FilterShape> square, low;
  std::vector<int> in_square, in_low;
};

_TZ_SpatialFilter filter_of(HxShape* shape, int method, int truth) {
  _TZ_SpatialFilter f{};
  TZS_wstrncpy(f.table, u"pelmar.parcels", TZ_FILTER_TABLE_LEN - 1);
  TZS_wstrncpy(f.column, u"shape", TZ_FILTER_COLUMN_LEN - 1);
  f.filter_type = TZ_FILTER_SHAPE;
  f.shape = shape;
  f.method = method;
  f.truth = truth;
  return f;
}

TEST_F(QueryStream, SpatialFiltersGiveThePostgisPredicatesRows) {
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
  // A square over points 2 and 3 and a corner of the polygon of row 5.
  FilterShape square(cr, {{1.5, 3.5}, {13, 3.5}, {13, 12}, {1.5, 12}, {1.5, 3.5}});
  const std::string wkt = "ST_GeomFromText('POLYGON((1.5 3.5, 13 3.5, 13 12, 1.5 12, 1.5 3.5))', 4326)";
  struct Case {
    int method, truth;
    std::string predicate;
  } cases[] = {
      {HX_SM_ENVP, 1, "shape && " + wkt},
      {HX_SM_INTERSECTS, 1, "ST_Intersects(" + wkt + ", shape)"},
      {HX_SM_INTERSECTS, 0, "NOT ST_Intersects(" + wkt + ", shape)"},
      {HX_SM_CONTAINS, 1, "ST_Contains(" + wkt + ", shape)"},
      {HX_SM_OVERLAPS, 1, "ST_Overlaps(" + wkt + ", shape)"},
  };
  for (const Case& k : cases) {
    std::vector<int> expected =
        sql_ids("SELECT objectid FROM pelmar.parcels WHERE shape IS NOT NULL AND " + k.predicate + " ORDER BY 1");
    // The search as the session sets it up (constraints after the set-up, the envelope searched in the
    // database), and spatial first (constraints before the set-up, which forgets the envelope).
    for (bool spatial_first : {false, true}) {
      TestStream s(c.get(), kSpec, &caller);
      TestSelect q({u"objectid", u"shape"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
      _TZ_SpatialFilter filter = filter_of(square.shape, k.method, k.truth);
      int64_t envelope[4] = {square.shape->envelope.minx, square.shape->envelope.miny, square.shape->envelope.maxx,
                             square.shape->envelope.maxy};
      if (k.truth == 0) envelope[0] = envelope[2] + 1;  // a negated filter bounds nothing
      if (spatial_first) {
        ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
      }
      ASSERT_EQ(open(s, q), 0) << c.log();
      if (!spatial_first) {
        ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
      }
      ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
      EXPECT_EQ(ids(s), expected) << "method " << k.method << " truth " << k.truth << " spatial first "
                                  << spatial_first;
      if (!spatial_first && k.truth == 1) {
        EXPECT_NE(narrow(s->query.statement).find("tze.tz_envelopesintersect(\"pelmar\".\"parcels\".\"shape\", "
                                                  "(SELECT public.st_geomfromwkb(?, 4326)))"),
                  std::string::npos)
            << narrow(s->query.statement);
      }
    }
  }
}

// The x of a fetched point (the west edge of any shape) as the feature record holds it.
double west_of(const HxShape& f) {
  TZS_ShapeSummary sum{};
  EXPECT_EQ(TZS_feature_summary(&f, &sum), 0);
  return sum.extent[0];
}

TEST_F(QueryStream, ARowBringsItsOwnShapeUnlessItsIdRepeatsTheFeatureHeld) {
  // Every row as "<text of column 0> <indicator of the shape in column 1> <west edge of the shape>".
  auto labelled_shapes = [&](TestStream& s) {
    std::vector<std::string> got;
    int status = 0;
    while ((status = fetch(s)) == 0)
      got.push_back(row->text(0) + " " + std::to_string(row->indicators[1]) + " " +
                    std::to_string(int(west_of(row->shape(1)))));
    EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
    return got;
  };
  // A join repeats parcel 2 for its two owners: the second of them is delivered with indicator 3, the record
  // still holding that feature.
  {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"owners.owner_name", u"parcels.shape"}, {u"parcels", u"owners"},
                 u"parcels.objectid = owners.parcel_id", {u"ORDER BY owners.owner_name"});
    ASSERT_EQ(open(s, q), 0) << c.log() << narrow(s->xerr.message);
    ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    EXPECT_EQ(labelled_shapes(s), (std::vector<std::string>{"ann 2 1", "bob 2 2", "cid 3 2"}));
  }
  // Row ids that are null or not above 0 name no feature: every such row brings its own shape, and one that a
  // filter rejects does not take the next such rows with it. A positive id that repeats is a repeat.
  db.exec("CREATE TABLE pelmar.spots (objectid integer, label varchar(10), shape geometry(Point, 4326));"
          "INSERT INTO pelmar.spots SELECT id, label, ST_SetSRID(ST_MakePoint(x, x), 4326) FROM (VALUES"
          " (NULL::integer, 'a', 1), (NULL, 'b', 2), (0, 'c', 3), (0, 'd', 4), (-1, 'e', 5), (7, 'f', 6),"
          " (7, 'g', 6)) v(id, label, x)");
  add_layer(2, "spots", HX_ENTITY_POINT);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 2, &layer), 0) << c.log();
  FilterShape east(static_cast<const HxCoordRef*>(layer->coordref), {{1.5, 0}, {20, 0}, {20, 20}, {1.5, 20}, {1.5, 0}});
  _TZ_SpatialFilter filter = filter_of(east.shape, HX_SM_INTERSECTS, 1);
  TZS_wstrncpy(filter.table, u"pelmar.spots", TZ_FILTER_TABLE_LEN - 1);
  const int64_t envelope[4] = {east.shape->envelope.minx, east.shape->envelope.miny, east.shape->envelope.maxx,
                               east.shape->envelope.maxy};
  for (bool filtered : {false, true}) {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"label", u"shape"}, {u"spots"}, u"", {u"ORDER BY label"});
    ASSERT_EQ(open(s, q), 0) << c.log();
    if (filtered) { ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0); }
    ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    std::vector<std::string> expected = {"b 2 2", "c 2 3", "d 2 4", "e 2 5", "f 2 6", "g 3 6"};
    if (!filtered) expected.insert(expected.begin(), "a 2 1");
    EXPECT_EQ(labelled_shapes(s), expected) << (filtered ? "filtered" : "plain");
  }
}

// GEOS cannot relate an invalid stored polygon (two overlapping members): the row is neither delivered nor
// dropped as "not satisfied"; the fetch answers the shape library's code and the extended error names the row.
// Both a relation over the whole world and the county's equality with itself (its own shape as the filter, as a
// filter naming the row makes it) meet it.
TEST_F(QueryStream, ARowTheExactTestCannotDecideEndsTheQueryNamingTheRow) {
  db.exec("CREATE TABLE pelmar.counties (objectid integer NOT NULL, shape geometry(Geometry, 4326));"
          "INSERT INTO pelmar.counties VALUES"
          " (1, ST_GeomFromText('POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))', 4326)),"
          " (2, ST_GeomFromText('MULTIPOLYGON(((3 3, 6 3, 6 6, 3 6, 3 3)), ((5 5, 8 5, 8 8, 5 8, 5 5)))', 4326)),"
          " (3, ST_GeomFromText('POLYGON((9 9, 10 9, 10 10, 9 10, 9 9))', 4326))");
  add_layer(2, "counties", HX_ENTITY_AREA);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 2, &layer), 0) << c.log();
  const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
  FilterShape world(cr, {{-100, -80}, {100, -80}, {100, 80}, {-100, 80}, {-100, -80}});
  // County 2's own shape, read through a stream.
  HxShape* county = nullptr;
  ASSERT_EQ(HxShapeCreate(cr, &county), 0);
  {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid", u"shape"}, {u"counties"}, u"objectid = 2");
    ASSERT_EQ(open(s, q), 0) << c.log();
    ASSERT_EQ(execute(s), 0) << c.log();
    ASSERT_EQ(fetch(s), 0) << narrow(s->xerr.message);
    ASSERT_EQ(HxShapeDuplicate(&row->shape(1), county), 0);
    ASSERT_EQ(TZS_feature_uncompress(1, county, cr), 0);
    ASSERT_EQ(HxsNvelop(county), 0);
  }
  std::u16string pattern = u"T********";
  struct Case {
    HxShape* shape;
    int method;
    std::vector<int> before;  // the rows delivered ahead of county 2
  } cases[] = {{world.shape, HX_SM_RELATION, {1}}, {county, HX_SM_EQUALS, {}}};
  for (const Case& k : cases) {
    _TZ_SpatialFilter filter = filter_of(k.shape, k.method, 1);
    TZS_wstrncpy(filter.table, u"pelmar.counties", TZ_FILTER_TABLE_LEN - 1);
    if (k.method == HX_SM_RELATION) filter.relation = pattern.data();
    const int64_t envelope[4] = {k.shape->envelope.minx, k.shape->envelope.miny, k.shape->envelope.maxx,
                                 k.shape->envelope.maxy};
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid", u"shape"}, {u"counties"}, u"", {u"ORDER BY objectid"});
    ASSERT_EQ(open(s, q), 0) << c.log();
    ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
    ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    int32_t id = 0;
    std::vector<int> got;
    int status = 0;
    while ((status = fetch(s, &id)) == 0) got.push_back(id);
    EXPECT_EQ(status, TZS_map_shape_error_to_tze(HX_GEOS_FAILURE)) << "method " << k.method;
    EXPECT_EQ(got, k.before) << "method " << k.method;
    EXPECT_EQ(s->xerr.code, status);
    EXPECT_NE(narrow(s->xerr.message).find("row 2"), std::string::npos) << narrow(s->xerr.message);
  }
  HxShapeFree(county);
}

// The database's prefilter compares boxes rounded outward to float4 (steps of 0.0625 near 1e6): points just east
// of an envelope filter pass it. The rows delivered are exactly those whose envelope meets the filter's.
TEST_F(QueryStream, AnEnvelopeFilterKeepsOnlyRowsItsEnvelopeMeets) {
  db.exec("CREATE TABLE pelmar.far (objectid integer NOT NULL, shape geometry(Geometry, 4326));"
          "INSERT INTO pelmar.far VALUES"
          " (1, ST_SetSRID(ST_MakePoint(999999.97, 5), 4326)), (2, ST_SetSRID(ST_MakePoint(1000000, 5), 4326)),"
          " (3, ST_SetSRID(ST_MakePoint(1000000.03, 5), 4326)), (4, ST_SetSRID(ST_MakePoint(1000000.06, 5), 4326)),"
          " (5, ST_GeomFromText('LINESTRING(1000000.01 1, 1000000.05 2)', 4326)),"
          " (6, ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1000000.02 5), LINESTRING(1000000.03 1, 1000000.04 2))', 4326)),"
          " (7, ST_GeomFromText('GEOMETRYCOLLECTION(POINT(999999.99 5), LINESTRING(999999.5 11, 999999.6 12))', 4326))");
  add_layer(2, "far", HX_ENTITY_POINT | HX_ENTITY_LINE);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 2, &layer), 0) << c.log();
  FilterShape box(static_cast<const HxCoordRef*>(layer->coordref),
                  {{999999, 0}, {1000000, 0}, {1000000, 10}, {999999, 10}, {999999, 0}});
  _TZ_SpatialFilter filter = filter_of(box.shape, HX_SM_ENVP, 1);
  TZS_wstrncpy(filter.table, u"pelmar.far", TZ_FILTER_TABLE_LEN - 1);
  const int64_t envelope[4] = {box.shape->envelope.minx, box.shape->envelope.miny, box.shape->envelope.maxx,
                               box.shape->envelope.maxy};
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"shape"}, {u"far"}, u"", {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q), 0) << c.log();
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
  EXPECT_EQ(ids(s), (std::vector<int>{1, 2, 7}));
  EXPECT_EQ(sql_ids("SELECT objectid FROM pelmar.far WHERE shape && ST_MakeEnvelope(999999, 0, 1000000, 10, 4326)"
                    " ORDER BY 1").size(), 7u)
      << "the database's boxes no longer round: the test no longer shows what it is for";
}

TEST_F(QueryStream, RepeatedSearchIsServedFromAHeldCursor) {
  ASSERT_EQ(db_cache_init(c.get()), 0);
  _DB_CursorCacheState* cache = c->cursor_cache;
  const TwoAreas areas(*this);
  const FilterShape &square = *areas.square, &low = *areas.low;
  const std::vector<int>&in_square = areas.in_square, &in_low = areas.in_low;
  PrepareCounter counter(c.get());
  TestSelect query({u"objectid", u"name"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
  // One search as the session runs it: set-up, describe, constraints (the filter's envelope searched, or the
  // one given), execute, every row.
  _TZ_SpatialFilter filters[5];
  int used = 0;
  auto search = [&](TestStream& s, const TestSelect& q, const FilterShape& area, const int64_t* envelope = nullptr) {
    std::vector<int> none;
    const HxSystemEnvelope& e = area.shape->envelope;
    const int64_t own[4] = {e.minx, e.miny, e.maxx, e.maxy};
    filters[used] = filter_of(area.shape, HX_SM_INTERSECTS, 1);
    EXPECT_EQ(open(s, q), 0) << c.log();
    EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filters[used++], envelope ? envelope : own, 0), 0);
    EXPECT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    return ids(s);
  };

  // Prepares are counted per search: a search served by the held statement prepares one statement fewer (the
  // search's own, with its prefilter) than the same search on a stream of its own.
  SQLHSTMT held = SQL_NULL_HSTMT;
  int served = 0;
  {
    TestStream first(c.get(), kSpec, &caller);
    EXPECT_EQ(search(first, query, square), in_square);
    EXPECT_EQ(cache->misses, 1);
    EXPECT_EQ(cache->hits, 0);
    held = first->query.stmt.hstmt;
  }
  {
    // The same query over another area: the held statement, not prepared again, with the new search shape.
    TestStream again(c.get(), kSpec, &caller);
    int before = counter.prepares();
    EXPECT_EQ(search(again, query, low), in_low);
    served = counter.prepares() - before;
    EXPECT_EQ(cache->hits, 1);
    EXPECT_EQ(again->query.stmt.hstmt, held);
    EXPECT_NE(narrow(again->query.statement).find("tze.tz_envelopesintersect("), std::string::npos);
    {
      // A fresh stream asking the same while the held one is in use runs (and keeps) its own: the same rows.
      TestStream fresh(c.get(), kSpec, &caller);
      before = counter.prepares();
      EXPECT_EQ(search(fresh, query, low), in_low);
      EXPECT_EQ(counter.prepares() - before, served + 1);
      EXPECT_NE(fresh->query.stmt.hstmt, held);
      EXPECT_NE(fresh->cache_flags & DB_STREAM_NO_CACHE, 0);
      EXPECT_EQ(cache->hits, 1);
      EXPECT_EQ(cache->misses, 1);
    }
  }
  {
    // A search envelope of zero width and height (row 2's point): a point search shape on the held statement.
    TestStream point(c.get(), kSpec, &caller);
    const int64_t at_row_2[4] = {402000000, 404000000, 402000000, 404000000};
    int before = counter.prepares();
    EXPECT_EQ(search(point, query, square, at_row_2), std::vector<int>{2});
    EXPECT_EQ(counter.prepares() - before, served);
    EXPECT_EQ(point->query.stmt.hstmt, held);
    EXPECT_EQ(cache->hits, 2);
  }
  {
    // Another order of the same rows is another query: never served by the held one.
    TestStream descending(c.get(), kSpec, &caller);
    TestSelect reversed({u"objectid", u"name"}, {u"parcels"}, u"", {u"ORDER BY objectid DESC"});
    EXPECT_EQ(search(descending, reversed, square), std::vector<int>(in_square.rbegin(), in_square.rend()));
    EXPECT_NE(descending->query.stmt.hstmt, held);
    EXPECT_EQ(cache->hits, 2);
    EXPECT_EQ(cache->misses, 2);
  }
  c.clear_log();
  db_cache_free(c.get(), 1);
  EXPECT_NE(c.log().find("Spatial Cursor Cache Hits....... 2"), std::string::npos) << c.log();
  EXPECT_NE(c.log().find("Number of Active Cursors (2)"), std::string::npos) << c.log();
}

// One stream searched again and again, each time over another area (a reverse locate's search at every point):
// its statement is prepared once and run as one named statement of the server, each search with its own rows;
// the table replaced under it between two searches (another made with the same name) is read, not the old one.
TEST_F(QueryStream, ASearchRunAgainOverAnotherAreaKeepsItsStatement) {
  const TwoAreas areas(*this);
  const FilterShape &square = *areas.square, &low = *areas.low;
  const std::vector<int>&in_square = areas.in_square, &in_low = areas.in_low;
  TestSelect query({u"objectid", u"name"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
  TestStream s(c.get(), kSpec, &caller);
  ASSERT_EQ(open(s, query), 0) << c.log();
  _TZ_SpatialFilter filters[4];
  int used = 0;
  auto search = [&](const FilterShape& area) {
    const HxSystemEnvelope& e = area.shape->envelope;
    const int64_t own[4] = {e.minx, e.miny, e.maxx, e.maxy};
    filters[used] = filter_of(area.shape, HX_SM_INTERSECTS, 1);
    EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filters[used++], own, 0), 0);
    EXPECT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    return ids(s);
  };
  EXPECT_EQ(search(square), in_square);
  EXPECT_EQ(search(low), in_low);
  EXPECT_EQ(search(square), in_square);
  // Of the layer's own connection: the server holds the search as one named statement.
  auto named = [&] {
    db::Statement st(c.get());
    EXPECT_EQ(st.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements WHERE name LIKE 'tze_s%' AND "
                         u"statement LIKE '%tz_envelopesintersect%'"),
              0);
    EXPECT_EQ(st.fetch_one(), 0);
    return st.int32(1);
  };
  EXPECT_EQ(named(), 1);
  // Another table of the same name, without the first row of the low area.
  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
  db.exec("ALTER TABLE pelmar.parcels RENAME TO parcels_before; CREATE TABLE pelmar.parcels AS SELECT * FROM "
          "pelmar.parcels_before WHERE objectid <> " + std::to_string(in_low.front()));
  EXPECT_EQ(search(low), std::vector<int>(in_low.begin() + 1, in_low.end())) << c.log();
  EXPECT_EQ(named(), 1);
}

// A held search statement names the database srid of the layer's reference. When the reference's text changes in
// place (its layer the only user) and the column follows it, a stream taking the held statement over makes its
// prefilter again: the old srid would meet the column's new one and the search would fail.
TEST_F(QueryStream, AHeldSearchIsMadeAgainWhenItsReferencesDatabaseSridChanged) {
  ASSERT_EQ(db_cache_init(c.get()), 0);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  const std::vector<int> in_square = ids_meeting("POLYGON((1.5 3.5, 13 3.5, 13 12, 1.5 12, 1.5 3.5))");
  ASSERT_FALSE(in_square.empty());
  TestSelect query({u"objectid", u"name"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
  auto search = [&](const char* srid) {
    FilterShape square(static_cast<const HxCoordRef*>(layer->coordref),
                       {{1.5, 3.5}, {13, 3.5}, {13, 12}, {1.5, 12}, {1.5, 3.5}});
    _TZ_SpatialFilter filter = filter_of(square.shape, HX_SM_INTERSECTS, 1);
    const HxSystemEnvelope& e = square.shape->envelope;
    const int64_t own[4] = {e.minx, e.miny, e.maxx, e.maxy};
    TestStream s(c.get(), kSpec, &caller);
    EXPECT_EQ(open(s, query), 0) << c.log();
    EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, own, 0), 0);
    EXPECT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
    EXPECT_EQ(ids(s), in_square) << c.log();
    EXPECT_NE(narrow(s->query.statement).find(std::string("st_geomfromwkb(?, ") + srid + ")"), std::string::npos)
        << narrow(s->query.statement);
  };
  search("4326");
  EXPECT_EQ(c->cursor_cache->misses, 1);
  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
  db.exec("UPDATE tze.spatial_references SET srtext = 'EPSG:3857', auth_srid = 3857 WHERE srid = 1;"
          "ALTER TABLE pelmar.parcels ALTER COLUMN shape TYPE geometry(Geometry, 3857) USING ST_SetSRID(shape, 3857)");
  // The layer's record as its reload brings it.
  db_coordref_set_text(layer->coordref, "EPSG:3857");
  search("3857");
  EXPECT_EQ(c->cursor_cache->hits, 1);
  db_cache_free(c.get(), 0);
}

TEST_F(QueryStream, FiltersSetAgainAndRefused) {
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  const auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
  FilterShape wide(cr, {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}});
  FilterShape low(cr, {{0, 0}, {20, 0}, {20, 7}, {0, 7}, {0, 0}});
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"shape"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q), 0) << c.log();
  _TZ_SpatialFilter one[1] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1)};
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, one, nullptr, 0), 0);
  ASSERT_EQ(execute(s), 0) << c.log();
  EXPECT_EQ(ids(s), (std::vector<int>{1, 2, 3, 5, 6}));
  // Described again after the stream appended the row-id column: the caller still sees its two columns.
  ASSERT_EQ(describe(s), 0) << c.log();
  EXPECT_EQ(count, 2);
  // More filters between two executions: the per-row work arrays are made again for them.
  _TZ_SpatialFilter two[2] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1), filter_of(low.shape, HX_SM_INTERSECTS, 1)};
  int32_t results[2] = {0, 0};
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 2, two, nullptr, 1), 0);
  ASSERT_EQ(execute(s), 0) << c.log();
  std::vector<int> got;
  int32_t id = 0;
  while (fetch(s, &id, results) == 0) {
    got.push_back(id);
    EXPECT_NE(results[1] & HX_MASK_INTERSECTS, 0) << id;
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // An unknown search method is refused, and method 1 is not available here.
  _TZ_SpatialFilter unknown[1] = {filter_of(wide.shape, 42, 1)};
  EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, unknown, nullptr, 0), TZE_INVALID_SEARCH_METHOD);
  _TZ_SpatialFilter envelope_only[1] = {filter_of(wide.shape, HX_SM_ENVELOPE_ONLY, 1)};
  EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, envelope_only, nullptr, 0), DB_NOT_AVAILABLE_ON_DBMS);
  EXPECT_EQ(s->filters.count, 1);
}


TEST_F(QueryStream, ConstraintsThatClearTheSearchOrAreRefused) {
  db.exec("CREATE TABLE pelmar.roads (objectid integer NOT NULL, shape geometry(Geometry, 4326));");
  add_layer(2, "roads", HX_ENTITY_LINE);
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  FilterShape wide(static_cast<const HxCoordRef*>(layer->coordref), {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}});
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"shape"}, {u"parcels"});
  ASSERT_EQ(open(s, q), 0) << c.log();
  _TZ_SpatialFilter one[1] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1)};
  // A valid envelope is kept; one whose minimum passes its maximum clears the search.
  const int64_t valid[4] = {1, 2, 3, 4};
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, one, valid, 0), 0);
  EXPECT_EQ(s->query.search_set, 1);
  EXPECT_EQ(std::vector<int64_t>(s->query.search_envelope, s->query.search_envelope + 4),
            (std::vector<int64_t>{1, 2, 3, 4}));
  for (const auto& inverted : {std::vector<int64_t>{5, 0, 4, 10}, std::vector<int64_t>{0, 5, 10, 4}}) {
    ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, one, inverted.data(), 0), 0);
    EXPECT_EQ(s->query.search_set, 0);
    EXPECT_EQ(std::vector<int64_t>(s->query.search_envelope, s->query.search_envelope + 4),
              (std::vector<int64_t>{INT64_MAX, INT64_MAX, 0, 0}));
  }
  // Filters of two layers on one stream.
  _TZ_SpatialFilter two[2] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1), filter_of(wide.shape, HX_SM_INTERSECTS, 1)};
  TZS_wstrncpy(two[1].table, u"pelmar.roads", TZ_FILTER_TABLE_LEN - 1);
  EXPECT_EQ(DB_stream_set_spatial_constraints(s.get(), 2, two, valid, 0), TZE_LAYER_MISMATCH);
  // Filters that name no layer on a stream without one.
  TestStream plain(c.get(), kSpec, &caller);
  TestSelect owners({u"owner_name"}, {u"owners"});
  ASSERT_EQ(DB_stream_init_query_layer(plain.get(), owners.get(), nullptr, nullptr, nullptr), 0) << c.log();
  _TZ_SpatialFilter nameless[1] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1)};
  nameless[0].table[0] = 0;
  EXPECT_EQ(DB_stream_set_spatial_constraints(plain.get(), 1, nameless, valid, 0), TZE_FILTERS_WITHOUT_LAYER);
  // A keyset query cannot be filtered.
  make_keyset_table("");
  _TZ_KeysetRef ks{};
  ks.keyset_id = 5;
  TZS_wstrncpy(ks.column, u"id", 31);
  TZS_wstrncpy(ks.table, u"parcels", 225);
  TZS_wstrncpy(ks.key_column, u"objectid", 31);
  TestStream keyed(c.get(), kSpec, &caller);
  _TZ_QueryInfo info = *q.get();
  info.keyset = &ks;
  ASSERT_EQ(open(keyed, &info), 0) << c.log();
  ASSERT_EQ(DB_stream_set_spatial_constraints(keyed.get(), 1, one, valid, 0), 0);
  EXPECT_EQ(execute(keyed), TZE_KEYSET_WITH_FILTERS);
  // A shape buffer smaller than 16 bytes per row of the largest fetch array.
  int spec[DB_STREAM_SPEC_LEN];
  std::memcpy(spec, kSpec, sizeof spec);
  spec[5] = 16 * spec[DB_STREAM_SPEC_ARRAY] - 1;
  TestStream small(c.get(), spec, &caller);
  ASSERT_EQ(open(small, q), 0) << c.log();
  EXPECT_EQ(execute(small), TZE_INVALID_SHAPE_BUF_SIZE);
}

TEST_F(QueryStream, AStateSelectThatNamesNoVersionedTableSearchesAsAPlainRead) {
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  FilterShape wide(static_cast<const HxCoordRef*>(layer->coordref), {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}});
  _SV_StateSelectTable entry{};
  TZS_wstrncpy(entry.table_name, u"pelmar.parcels", TZ_REG_TABLE_LEN - 1);
  _SV_StateSelectInfo ssi{};
  ssi.kind = 2;
  ssi.table_count = 1;
  ssi.tables = &entry;
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"shape"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), &ssi, nullptr, nullptr), 0) << c.log();
  ASSERT_EQ(describe(s), 0) << c.log();
  _TZ_SpatialFilter one[1] = {filter_of(wide.shape, HX_SM_INTERSECTS, 1)};
  const int64_t envelope[4] = {wide.shape->envelope.minx, wide.shape->envelope.miny, wide.shape->envelope.maxx,
                               wide.shape->envelope.maxy};
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, one, envelope, 0), 0);
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
  EXPECT_EQ(ids(s), (std::vector<int>{1, 2, 3, 5, 6}));
}

// Log files of the connection's user on parcels: ids given, flags as given.
struct LogFiles {
  _DB_InstanceRecord* c;
  explicit LogFiles(_DB_InstanceRecord* conn) : c(conn) {
    c->max_standalone_logs = 2;
    EXPECT_EQ(DB_log_init(c), 0);
    EXPECT_EQ(DB_log_system_tables_create(c), 0);
  }
  ~LogFiles() { DB_log_end(c); }
  _TZ_LogInfo make(const char16_t* name, int flags, const char16_t* column, std::vector<int32_t> ids) {
    _TZ_LogInfo log{};
    TZS_wstrncpy(log.name, name, TZ_LOGNAME_LEN - 1);
    TZS_wstrncpy(log.target, u"pelmar.parcels", TZ_LOGNAME_LEN - 1);
    TZS_wstrncpy(log.column_name, column, TZ_LOGCOLUMN_LEN - 1);
    log.flags = flags | TZ_LOG_PERSISTENT;
    EXPECT_EQ(DB_log_create(c, &log), 0);
    if (!ids.empty()) {
      int fd = 0;
      EXPECT_EQ(DB_log_open(c, &log, TZ_LOG_WRITE, &fd), 0);
      EXPECT_EQ(DB_log_add_id_list(c, fd, ids.data(), int(ids.size())), 0);
      EXPECT_EQ(DB_log_close(c, fd), 0);
    }
    EXPECT_EQ(DB_log_get_by_name(c, name, &log), 0);
    return log;
  }
  std::vector<int> ids(_TZ_LogInfo& log) {
    int fd = 0;
    EXPECT_EQ(DB_log_open(c, &log, TZ_LOG_READ, &fd), 0);
    std::vector<int> out;
    int32_t buffer[50];
    int n = 0, status = 0;
    while ((status = DB_log_get_id_list(c, fd, 50, buffer, &n)) == 0 || (status == TZE_FINISHED && n > 0)) {
      out.insert(out.end(), buffer, buffer + n);
      if (status == TZE_FINISHED) break;
    }
    EXPECT_EQ(DB_log_close(c, fd), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(QueryStream, ParametersLogIdAndSearchShapeBindInOrder) {
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  FilterShape square(static_cast<const HxCoordRef*>(layer->coordref), {{1.5, 3.5}, {13, 3.5}, {13, 12}, {1.5, 12}, {1.5, 3.5}});
  LogFiles logs(c.get());
  _TZ_LogInfo log = logs.make(u"pelmar.some", TZ_LOG_NEEDS_ROWID, u"", {1, 2, 5, 6});
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"name"}, {u"parcels"}, u"objectid >= ? AND objectid <= ?", {u"ORDER BY objectid"});
  ASSERT_EQ(open(s, q, &log), 0) << c.log();
  _DB_ParamPair pairs[2] = {{2, 4}, {2, 4}};
  int32_t low = 1, high = 5;
  void* values[2] = {&low, &high};
  int16_t indicators[2] = {TZ_IND_VALUE, TZ_IND_VALUE};
  ASSERT_EQ(DB_stream_set_parameter_info(s.get(), 2, pairs, 0), 0);
  ASSERT_EQ(DB_stream_set_parameter_data(s.get(), values, indicators), 0);
  _TZ_SpatialFilter filter = filter_of(square.shape, HX_SM_INTERSECTS, 1);
  int64_t envelope[4] = {square.shape->envelope.minx, square.shape->envelope.miny, square.shape->envelope.maxx,
                         square.shape->envelope.maxy};
  ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
  // Rows 1-5 of the log file (1, 2, 5) that meet the square (2, 5).
  EXPECT_EQ(ids(s), (std::vector<int>{2, 5}));
  // Again with new values: the statement stays, its parameters (the shape last) are bound again.
  high = 6;
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);
  EXPECT_EQ(ids(s), (std::vector<int>{2, 5, 6}));
}

TEST_F(QueryStream, ALogFileQuerysDataIdStaysWithItsStream) {
  // Log-file queries described from the describe cache are prepared only at their execution: statements other
  // streams prepare or set up meanwhile neither take their data ids nor give them another's.
  pelmar::testing::TestRegistry registry;
  ASSERT_NO_FATAL_FAILURE(describe_parcels(registry));
  {
    LogFiles logs(c.get());
    _TZ_LogInfo some = logs.make(u"pelmar.some", TZ_LOG_NEEDS_ROWID, u"", {2, 5});
    _TZ_LogInfo others = logs.make(u"pelmar.others", TZ_LOG_NEEDS_ROWID, u"", {1, 6});
    TestSelect q({u"objectid", u"name", u"shape"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
    TestStream first(c.get(), kSpec, &caller), second(c.get(), kSpec, &caller);
    ASSERT_EQ(open(first, q, &some), 0) << c.log();
    ASSERT_EQ(open(second, q, &others), 0) << c.log();
    ASSERT_EQ(first->query.prepared, 0);
    ASSERT_EQ(describe(first), 0) << c.log();
    ASSERT_EQ(execute(first), 0) << c.log() << narrow(first->xerr.message);
    EXPECT_EQ(ids(first), (std::vector<int>{2, 5}));
    TestStream free_sql(c.get(), kSpec, &caller);
    ASSERT_EQ(DB_stream_prepare_sql(free_sql.get(), u"SELECT objectid FROM pelmar.parcels WHERE objectid < 3", 0), 0);
    ASSERT_EQ(describe(free_sql), 0) << c.log();
    ASSERT_EQ(execute(free_sql), 0) << c.log() << narrow(free_sql->xerr.message);
    EXPECT_EQ(ids(free_sql), (std::vector<int>{1, 2}));
    ASSERT_EQ(describe(second), 0) << c.log();
    ASSERT_EQ(execute(second), 0) << c.log() << narrow(second->xerr.message);
    EXPECT_EQ(ids(second), (std::vector<int>{1, 6}));
  }
  db_describe_cache_free(&c->describe_cache, nullptr, 0);
}

TEST_F(QueryStream, AutoLogRecordsTheDeliveredRowsBesideTheSearchColumns) {
  _DB_LayerRecord* layer = nullptr;
  ASSERT_EQ(DB_layer_get_info(c.get(), nullptr, 1, &layer), 0) << c.log();
  FilterShape square(static_cast<const HxCoordRef*>(layer->coordref), {{1.5, 3.5}, {13, 3.5}, {13, 12}, {1.5, 12}, {1.5, 3.5}});
  LogFiles logs(c.get());
  struct Case {
    const char16_t* name;
    int flags;
    const char16_t* column;
    std::vector<int> recorded;
  } cases[] = {
      {u"pelmar.by_id", TZ_LOG_NEEDS_ROWID, u"", {2, 3, 5, 6}},
      {u"pelmar.by_lot", TZ_LOG_NAMED_COLUMN, u"lot", {20, 30, 50, 60}},
  };
  for (Case& k : cases) {
    _TZ_LogInfo log = logs.make(k.name, k.flags, k.column, {});
    int fd = 0;
    ASSERT_EQ(DB_log_open(c.get(), &log, TZ_LOG_APPEND, &fd), 0);
    TestStream s(c.get(), kSpec, &caller);
    // Neither the row id, nor the log's key column, nor the shape is selected: the stream appends them.
    TestSelect q({u"name"}, {u"parcels"}, u"", {u"ORDER BY objectid"});
    ASSERT_EQ(open(s, q), 0) << c.log();
    _TZ_SpatialFilter filter = filter_of(square.shape, HX_SM_INTERSECTS, 1);
    int64_t envelope[4] = {square.shape->envelope.minx, square.shape->envelope.miny, square.shape->envelope.maxx,
                           square.shape->envelope.maxy};
    ASSERT_EQ(DB_stream_set_spatial_constraints(s.get(), 1, &filter, envelope, 0), 0);
    ASSERT_EQ(DB_stream_execute_query(s.get(), fd, 0, nullptr, row->values.data()), 0) << c.log();
    std::vector<std::string> names;
    int32_t id = 0;
    while (DB_stream_fetch_row(s.get(), 1, row->values.data(), row->indicators.data(), nullptr, &id) == 0)
      names.push_back(row->indicators[0] == TZ_IND_NULL ? "-" : row->text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"parcel 2 é", "-", "parcel 5 é", "parcel 6 é"}));
    ASSERT_EQ(DB_log_close(c.get(), fd), 0);
    EXPECT_EQ(logs.ids(log), k.recorded);
  }
}

// The keyset's id is bound where its marker stands, ahead of the client's own values and of the log file's data
// id, whatever else the statement carries.
TEST_F(QueryStream, KeysetRestrictsTheRows) {
  make_keyset_table("(5, 1), (5, 3), (5, 3), (6, 2), (0, 2), (1, 2), (2, 2), (0, 6), (1, 6), (2, 6)");
  LogFiles logs(c.get());
  _TZ_LogInfo log = logs.make(u"pelmar.some", TZ_LOG_NEEDS_ROWID, u"", {1, 3, 6});
  _TZ_KeysetRef ks{};
  ks.keyset_id = 5;
  TZS_wstrncpy(ks.column, u"id", 31);
  TZS_wstrncpy(ks.table, u"parcels", 225);
  TZS_wstrncpy(ks.key_column, u"objectid", 31);
  struct Case {
    const char* what;
    U16 where, trailing;
    std::vector<int32_t> values;
    bool logged;
    std::vector<int> expected;
  } cases[] = {
      {"keyset alone", u"", u"ORDER BY objectid", {}, false, {1, 3}},
      {"a value in the where clause", u"objectid >= ?", u"ORDER BY objectid", {2}, false, {3}},
      {"a log file", u"", u"ORDER BY objectid", {}, true, {1, 3}},
      {"values in the where and trailing clauses and a log file", u"objectid >= ?",
       u"ORDER BY objectid DESC LIMIT ?", {0, 5}, true, {3, 1}},
  };
  for (const Case& k : cases) {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid"}, {u"parcels"}, k.where, {k.trailing});
    _TZ_QueryInfo info = *q.get();
    info.keyset = &ks;
    ASSERT_EQ(open(s, &info, k.logged ? &log : nullptr), 0) << c.log() << k.what;
    std::vector<int32_t> values = k.values;
    std::vector<_DB_ParamPair> pairs(values.size(), _DB_ParamPair{2, 4});
    std::vector<void*> pointers;
    for (int32_t& v : values) pointers.push_back(&v);
    std::vector<int16_t> indicators(values.size(), TZ_IND_VALUE);
    if (!values.empty()) {
      ASSERT_EQ(DB_stream_set_parameter_info(s.get(), int16_t(values.size()), pairs.data(), 0), 0);
      ASSERT_EQ(DB_stream_set_parameter_data(s.get(), pointers.data(), indicators.data()), 0);
    }
    ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message) << k.what;
    EXPECT_EQ(ids(s), k.expected) << k.what;
    // Executed again: the same values bind to the same markers.
    ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message) << k.what;
    EXPECT_EQ(ids(s), k.expected) << k.what << " again";
  }
}

TEST_F(QueryStream, DescribeWithTheRegistrationTypesTheRowIdColumn) {
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"name", u"objectid", u"shape"}, {u"parcels"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, nullptr, nullptr), 0) << c.log();
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_name(c.get(), u"pelmar.parcels", &reg), 0);
  _DB_LayerRecord** layers = nullptr;
  ASSERT_EQ(DB_stream_describe_sql(s.get(), &reg, &count, &defs, &layers), 0) << c.log();
  ASSERT_EQ(count, 3);
  EXPECT_EQ(defs[0].rowid_type, 3);
  EXPECT_EQ(defs[1].rowid_type, 1);
  EXPECT_EQ(defs[2].type, 8);
  EXPECT_EQ(layers[2], s->current_layer);
  EXPECT_EQ(layers[0], nullptr);
  std::free(layers);
}


TEST_F(QueryStream, RowIdsByUuidGoIntoANewLogFile) {
  LogFiles logs(c.get());
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_name(c.get(), u"pelmar.parcels", &reg), 0);
  // 33 values: the first and the last match no row.
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) {
    char uid[40];
    int id = i == 0 || i == 32 ? 900 + i : (i % 6) + 1;
    std::snprintf(uid, sizeof uid, "{00000000-0000-0000-0000-%012d}", id);
    texts.push_back(uid);
  }
  std::vector<const char*> uuids;
  for (const std::string& t : texts) uuids.push_back(t.c_str());
  TestStream s(c.get(), kSpec, &caller);
  TZS_Bitmap* unmatched = nullptr;
  _TZ_LogInfo log{};
  ASSERT_EQ(DB_stream_query_rowid_by_uuid(s.get(), &reg, nullptr, u"uid", uuids.data(), int(uuids.size()), &unmatched,
                                          &log),
            0)
      << c.log();
  ASSERT_NE(unmatched, nullptr);
  std::vector<int> bits;
  for (int64_t i = TZS_Bitmap_Next_Set(unmatched, 0); i >= 0; i = TZS_Bitmap_Next_Set(unmatched, i + 1))
    bits.push_back(int(i));
  EXPECT_EQ(bits, (std::vector<int>{0, 32}));
  TZS_Bitmap_Destroy(unmatched);
  EXPECT_EQ(logs.ids(log), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(log.flags & (TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID), TZ_LOG_NEEDS_ROWID | TZ_LOG_DELETE_BY_ID);
  // The work table is gone.
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relname = 't0_1'"), std::vector<std::string>{"0"});
}


TEST_F(QueryStream, SelectFromTheDescribeCacheIsPreparedAtExecution) {
  // The session's registration cache with parcels' registered columns, and the connection's describe cache.
  pelmar::testing::TestRegistry registry;
  ASSERT_NO_FATAL_FAILURE(describe_parcels(registry));
  for (int pass = 0; pass < 2; ++pass) {
    TestStream s(c.get(), kSpec, &caller);
    TestSelect q({u"objectid", u"name", u"shape"}, {u"parcels"}, u"objectid < 4", {u"ORDER BY objectid"});
    ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, nullptr, nullptr), 0) << c.log();
    ASSERT_NE(s->describe_entry, nullptr);
    EXPECT_EQ(s->query.prepared, 0);
    ASSERT_EQ(describe(s), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(defs[0].rowid_type, 1);
    EXPECT_EQ(defs[2].type, 8);
    ASSERT_EQ(execute(s), 0) << c.log();
    std::vector<std::string> got;
    while (fetch(s) == 0)
      got.push_back(std::to_string(row->at<int32_t>(0)) + " " + (row->indicators[1] == TZ_IND_NULL ? "-" : row->text(1)) +
                    " " + std::to_string(row->shape(2).numofpts));
    EXPECT_EQ(got, (std::vector<std::string>{"1 parcel 1 é 1", "2 parcel 2 é 1", "3 - 1"})) << "pass " << pass;
  }
  // With DISABLEDC the cache is never asked and the statement is prepared at the set-up.
  c->direct_connect_off = 1;
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"name", u"shape"}, {u"parcels"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, nullptr, nullptr), 0) << c.log();
  EXPECT_EQ(s->describe_entry, nullptr);
  EXPECT_EQ(s->query.prepared, 1);
  db_describe_cache_free(&c->describe_cache, nullptr, 0);
}

// An XML column as the catalogue makes it: the table holds each document's id, the column's document table
// (tze_xml_doc<column id>) the documents. The describe types it 10 and each row hands out its document: as
// fetched, or converted to the encoding it declares; a row without a document gives -1.
TEST_F(QueryStream, AnXmlColumnDeliversTheDocumentsItsIdsName) {
  db.exec("CREATE TABLE pelmar.docs (objectid integer NOT NULL, title varchar(20), body integer, meta integer);"
          "CREATE TABLE pelmar.tze_xml_doc7 (tze_xml_id integer, doc_property integer, xml_doc bytea,"
          " xml_doc_val text);"
          "CREATE TABLE pelmar.tze_xml_doc8 (LIKE pelmar.tze_xml_doc7);"
          "INSERT INTO pelmar.tze_xml_doc7 VALUES (100, 0, NULL, '<a>one</a>'), (101, 0, NULL, '<a>two é</a>');"
          "INSERT INTO pelmar.tze_xml_doc8 VALUES (200, 0, NULL,"
          " '<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>é</m>'), (201, 0, NULL, '<m>ü</m>');"
          "INSERT INTO pelmar.docs VALUES (1, 'first', 100, 200), (2, 'second', 101, NULL), (3, 'none', NULL, 201);"
          "CREATE TABLE tze.tze_xml_columns (column_id integer, registration_id integer, column_name varchar(32),"
          " index_id integer, minimum_id integer, config_keyword varchar(32), xflags integer);"
          "INSERT INTO tze.tze_xml_columns VALUES (7, 9, 'body', NULL, 1, 'DEFAULTS', 2),"
          " (8, 9, 'meta', NULL, 1, 'DEFAULTS', 10);"
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date) VALUES (9, '" + db.name() + "', 'pelmar', 'docs', 'objectid', " +
          std::to_string(TZ_REG_XML | TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM) + ", 0)");
  _TZ_Registration reg{};
  ASSERT_EQ(db_registration_get_by_name(c.get(), u"pelmar.docs", &reg), 0) << c.log();
  TestStream s(c.get(), kSpec, &caller);
  TestSelect q({u"objectid", u"title", u"body", u"meta"}, {u"docs"}, u"", {u"ORDER BY objectid"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), q.get(), nullptr, nullptr, nullptr), 0) << c.log();
  ASSERT_EQ(describe(s, &reg), 0) << c.log() << narrow(s->xerr.message);
  ASSERT_EQ(count, 4);
  std::vector<int> types;
  for (int i = 0; i < count; ++i) types.push_back(defs[i].type);
  EXPECT_EQ(types, (std::vector<int>{2, 5, 10, 10}));
  ASSERT_EQ(execute(s), 0) << c.log() << narrow(s->xerr.message);

  // Each document as "<length>:<bytes>", its length also the varLONG in front of it; "-" for none. The row's
  // value is the document id, as it travels to the client; the document waits in the stream's XML buffers.
  auto document = [&](int i) -> std::string {
    const _DB_XmlValue* x = db_stream_xml_value(s.get(), i - 2);
    if (x == nullptr) return "no XML buffer";
    const _DB_XmlValue& v = *x;
    if (v.length < 0) return row->indicators[size_t(i)] == TZ_IND_NULL ? "-" : "no indicator";
    int32_t announced = -1;
    TZS_decode_varLONG(v.data, &announced);
    if (announced != v.length) return "announced " + std::to_string(announced);
    return std::to_string(v.length) + ":" + std::string(reinterpret_cast<const char*>(v.data) + 8, size_t(v.length));
  };
  auto id = [&](int i) {
    return row->indicators[size_t(i)] == TZ_IND_NULL ? std::string("null") : std::to_string(row->at<int32_t>(i));
  };
  std::vector<std::string> got;
  int status = 0;
  while ((status = fetch(s)) == 0)
    got.push_back(std::to_string(row->at<int32_t>(0)) + " " + row->text(1) + " " + id(2) + "=" + document(2) + " " +
                  id(3) + "=" + document(3));
  EXPECT_EQ(status, TZE_FINISHED) << narrow(s->xerr.message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "1 first 100=10:<a>one</a> 200=51:<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xe9</m>",
                     "2 second 101=13:<a>two \xc3\xa9</a> null=-",
                     "3 none null=- 201=9:<m>\xc3\xbc</m>"}));
  db_xml_cache_free(c.get());
}

}  // namespace
