// shape_exchange_dbtest.cpp: the shape exchange value in SQL (tz_astze, tz_geomfromtze and its typed forms):
// every geometry kind goes out and comes back unchanged with the PostGIS srid of our reference, the header
// reads back with libtze's varLONG decoder, lying or cut values are refused, the srid is read once per statement,
// a shape compressed by libtze goes into PostGIS and comes back to libtze unchanged, and the WKB queries fetch
// makes the same body, point count and entity type through libtze.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "core/statement.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_varint.h"

using namespace pelmar::testing;

namespace {

// Our srids: 5 stands for EPSG:4326, 6 has no authority (PostGIS srid 0), 7 for EPSG:3857 later on.
void install_with_references(TestDatabase& db, LayerConnection& conn) {
  // A failing ASSERT returns from this helper only, but gtest skips the test body after a fatal
  // failure in SetUp, so no test runs on a half-installed instance.
  ASSERT_EQ(install_instance(conn.get()), 0) << narrow(conn->xerr.message);
  db.exec(
      "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, srtext, "
      "auth_name, auth_srid, object_flags) VALUES "
      "(5, -400, -400, 1e9, 0, 1, 0, 1, 'GEOGCS[\"WGS 84\"]', 'EPSG', 4326, 1), "
      "(6, 0, 0, 1000, 0, 1, 0, 1, 'LOCAL_CS[\"plant\"]', NULL, NULL, 1), "
      "(7, 0, 0, 1000, 0, 1, 0, 1, 'PROJCS[\"web\"]', NULL, NULL, 1)");
}

// ST_GeomFromText without a second argument gives srid 0, so the geometry goes out without a
// reference. On the way back the srid comes from the reference number passed to tz_geomfromtze.
std::string as_tze(LayerConnection& conn, const std::string& wkt) {
  db::Statement st(conn.get());
  st.prepare(u"SELECT tze.tz_astze(ST_GeomFromText(?))");
  st.bind(u16(wkt));
  EXPECT_EQ(st.fetch_one(), 0) << wkt << ": " << narrow(conn->xerr.message);
  return st.bytes(1);
}

// The value's parts as libtze reads them (bounded decoders only).
struct Decoded {
  // The signed parts start at -1, so a part that was not decoded cannot pass for the 0 that an
  // empty shape has.
  int32_t npoints = -1, entity = -1, n = -1;
  uint32_t options = 0, w = 0;
};

// The layout read here: bytes 0 to 7 hold the point count and entity type, 8 to 15 the payload
// length n, 16 the version, 20 to 23 the options, 24 to 27 the WKB length w, and the WKB starts at
// 28. Lengths are not compared with the size of the value; callers check that n + 16 and w + 28
// match it.
bool decode(const std::string& v, Decoded* d) {
  auto* p = reinterpret_cast<const unsigned char*>(v.data());
  if (v.size() < 28) return false;
  // The entity type has no fixed place: it starts where the point count ended. Both decoders are
  // bounded by the end of the 8-byte field.
  const unsigned char* at = TZS_decode_varLONG_n(p, p + 8, &d->npoints);
  if (at == nullptr || TZS_decode_varLONG_n(at, p + 8, &d->entity) == nullptr) return false;
  if (TZS_decode_varLONG_n(p + 8, p + 16, &d->n) == nullptr) return false;
  // Putting the number together byte by byte gives the same result whatever the byte order of the
  // host.
  auto le32 = [&](size_t o) { return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 | uint32_t(p[o + 3]) << 24; };
  d->options = le32(20);
  d->w = le32(24);
  return p[16] == 1;
}

// An exchange value made from its parts, so that a test can make it lie about any of them.
struct Parts {
  int32_t npoints = 0, entity = 0;
  uint32_t options = 0;
  std::string wkb;
  // Each block is written after the WKB with its own 4-byte length in front.
  std::vector<std::string> blocks;
  int32_t n_adjust = 0;  // added to the declared payload length
  uint32_t block_adjust = 0;  // added to the first block's declared length
  uint32_t w_adjust = 0;  // added to the declared WKB length
  unsigned char version = 1;
};

// The lowest byte comes first: 0x10000 becomes 00 00 01 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}

// This writes the layout that decode reads. Lengths are taken from the real bytes and then shifted
// by the adjustments, so with those at 0 the value is consistent, and a single changed part makes
// a single lie.
std::string make_value(const Parts& parts) {
  std::string payload;
  payload += char(parts.version);
  payload += std::string(3, '\0');
  payload += le32(parts.options) + le32(uint32_t(parts.wkb.size()) + parts.w_adjust) + parts.wkb;
  for (size_t i = 0; i < parts.blocks.size(); ++i)
    payload += le32(uint32_t(parts.blocks[i].size()) + (i == 0 ? parts.block_adjust : 0)) + parts.blocks[i];
  // The header is zero-filled because the varLONGs seldom use up their 8-byte fields and the rest
  // has to be zero.
  unsigned char head[16] = {0};
  // The inner call runs first and returns the place behind the point count, which is where the
  // entity type is then written.
  TZS_encode_varLONG(parts.entity, TZS_encode_varLONG(parts.npoints, head));
  // The payload counts everything behind the 16-byte header, from the version byte to the last
  // extension block.
  TZS_encode_varLONG(int32_t(payload.size()) + parts.n_adjust, head + 8);
  return std::string(reinterpret_cast<char*>(head), 16) + payload;
}

// 'NDR' asks for little-endian WKB whatever machine the server runs on, so the bytes can be
// compared directly with those inside an exchange value.
std::string wkb_of(LayerConnection& conn, const std::string& wkt) {
  db::Statement st(conn.get());
  st.prepare(u"SELECT ST_AsBinary(ST_GeomFromText(?), 'NDR')");
  st.bind(u16(wkt));
  EXPECT_EQ(st.fetch_one(), 0) << narrow(conn->xerr.message);
  return st.bytes(1);
}

// Runs `call` (one bytea parameter) and answers its status; *message gets the DBMS message of a failure.
int run_with_value(LayerConnection& conn, const char16_t* call, const std::string& value, std::string* message) {
  // A failure is a normal outcome here and is left to the caller to judge, since the refusal tests
  // count on it. Message and detail are joined, so a test may look for words from either one.
  db::Statement st(conn.get());
  st.prepare(call);
  st.bind_bytes(value.data(), value.size());
  int status = st.fetch_one();
  *message = status == 0 ? "" : narrow(conn->xerr.message) + " [" + narrow(conn->xerr.detail) + "]";
  return status;
}

// A feature record in the units of our reference 5 (false origin -400, 1e9 per degree), freed with its parts.
struct ShapeRecord {
  HxShape s{};
  ShapeRecord() {
    EXPECT_EQ(HxCoordRefCreate(&s.coordref), 0);
    // In these units longitude 10 becomes (10 + 400) * 1e9 = 410000000000. The figures must stay
    // equal to those of reference 5 in install_with_references.
    EXPECT_EQ(HxCoordRefSetXY(s.coordref, -400, -400, 1e9), 0);
  }
  ~ShapeRecord() { HxsShapeClear(&s); }
  template <typename T>
  static T* array(std::initializer_list<T> values) {
    // The arrays come from malloc because they are handed to the record, and the destructor gives
    // that to HxsShapeClear. Memory from new would not fit there.
    T* p = static_cast<T*>(std::malloc(sizeof(T) * values.size()));
    std::copy(values.begin(), values.end(), p);
    return p;
  }
};

class ShapeExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn_.connected());
    install_with_references(db_, conn_);
  }
  // db_ comes first because conn_ is built from it; on the way out the connection is then closed
  // before the database is dropped.
  InstanceDatabase db_;
  LayerConnection conn_{db_};
};

TEST_F(ShapeExchange, EveryKindGoesOutAndComesBackUnchanged) {
  struct Case {
    const char* wkt;
    int entity;
    uint32_t options;
  };
  // Entity types are bits: 2 for points, 8 for lines, 4 for a line that crosses itself, 16 for
  // areas and 0 for an empty shape. A collection combines its members, so a polygon with a
  // crossing line gives 16 | 4. In the options 0x10000 announces Z and 0x80000 announces M, and an
  // empty shape keeps them.
  const Case cases[] = {
      {"POINT(1 2)", 2, 0},
      {"POINT Z (1 2 3)", 2, 0x10000},
      {"POINT M (1 2 4)", 2, 0x80000},
      {"POINT ZM (1 2 3 4)", 2, 0x90000},
      {"LINESTRING(0 0,1 1,2 0)", 8, 0},
      {"LINESTRING(0 0,2 2,0 2,2 0)", 4, 0},  // crosses itself
      {"LINESTRING ZM (0 0 1 2,1 1 3 4)", 8, 0x90000},
      {"POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 3,3 3,2 2))", 16, 0},
      {"POLYGON M ((0 0 5,10 0 6,10 10 7,0 0 5))", 16, 0x80000},
      {"MULTIPOINT(1 1,2 2)", 2, 0},
      {"MULTILINESTRING((0 0,1 1),(2 2,3 3))", 8, 0},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5),(5.2 5.1,5.8 5.1,5.8 5.7,5.2 5.1)))", 16, 0},
      {"MULTIPOLYGON Z (((0 0 1,1 0 1,1 1 1,0 0 1)))", 16, 0x10000},
      {"GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))", 2 | 8, 0},
      {"GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 1,0 0)),LINESTRING(0 0,1 1,1 0,0 1))", 16 | 4, 0},
      {"POINT EMPTY", 0, 0},
      {"LINESTRING EMPTY", 0, 0},
      {"POLYGON EMPTY", 0, 0},
      {"GEOMETRYCOLLECTION EMPTY", 0, 0},
      {"MULTIPOLYGON ZM EMPTY", 0, 0x90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wkt);
    std::string v = as_tze(conn_, c.wkt);
    Decoded d;
    ASSERT_TRUE(decode(v, &d));
    EXPECT_EQ(d.entity, c.entity);
    EXPECT_EQ(d.options, c.options);
    EXPECT_EQ(size_t(d.n) + 16, v.size());
    // The WKB ends exactly where the value ends, so no extension block follows it.
    EXPECT_EQ(d.w + 28, v.size());
    EXPECT_EQ(v.substr(28), wkb_of(conn_, c.wkt));

    db::Statement st(conn_.get());
    // ST_AsBinary leaves the srid out, so the byte comparison works although b has 4326 and g has
    // 0. ST_Equals insists on equal srids, hence the ST_SetSRID; empty shapes pass without it.
    // PostGIS counts the points independently of the value's header.
    st.prepare(
        u"SELECT ST_NPoints(g)::text, (ST_AsBinary(b) = ST_AsBinary(g))::text, "
        u"(ST_IsEmpty(g) OR ST_Equals(b, ST_SetSRID(g, 4326)))::text, ST_SRID(b)::text "
        u"FROM (SELECT ST_GeomFromText(?) g, tze.tz_geomfromtze(?, NULL, 5) b) s");
    st.bind(u16(c.wkt)).bind_bytes(v.data(), v.size());
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    EXPECT_EQ(narrow(st.text(1).c_str()), std::to_string(d.npoints));
    EXPECT_EQ(narrow(st.text(2).c_str()), "true") << "WKB bytes differ";
    EXPECT_EQ(narrow(st.text(3).c_str()), "true") << "not ST_Equals";
    EXPECT_EQ(narrow(st.text(4).c_str()), "4326");
  }
}

// The boundaries in the list are 64, 8192, 1048576 and 134217728, that is 2^6, 2^13, 2^20 and
// 2^27: six bits of the number fit in the first byte and seven in each further one. Negative
// numbers are listed with the same magnitudes, down to INT32_MIN, which has no positive
// counterpart.
TEST_F(ShapeExchange, CountsAndLengthsOfEveryWidthAreWrittenAsLibtzeReadsThem) {
  // The SQL varLONG and little-endian forms against libtze's own, on both sides of every width's boundary.
  for (int32_t v : {0, 1, 63, 64, 100, 8191, 8192, 1048575, 1048576, 134217727, 134217728, INT32_MAX, -1, -63, -64,
                    -8191, -8192, -134217728, INT32_MIN + 1, INT32_MIN}) {
    SCOPED_TRACE(v);
    unsigned char want[8];
    // The encoder returns the place behind its last byte, so the difference is the number of bytes
    // written; only those are compared.
    size_t size = size_t(TZS_encode_varLONG(v, want) - want);
    db::Statement st(conn_.get());
    st.prepare(u"SELECT tze.tz_varlong(?), tze.tz_le32(?::bigint)");
    st.bind(v).bind(v);
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    EXPECT_EQ(st.bytes(1), std::string(reinterpret_cast<char*>(want), size));
    // A negative number must come out as its low 32 bits: -1 gives four bytes of FF.
    EXPECT_EQ(st.bytes(2), le32(uint32_t(v)));
  }
  // Lines whose point count and length take two and three bytes.
  for (int points : {100, 9000}) {
    SCOPED_TRACE(points);
    db::Statement st(conn_.get());
    // The y values alternate between 0 and 1 while x grows, so the line never crosses itself and
    // its entity type stays 8. With 100 points the WKB takes 9 + 16 * 100 = 1609 bytes and the
    // payload 1621, so count and length need two bytes each. With 9000 points the payload is
    // 144021, and both need three.
    st.prepare(u"SELECT tze.tz_astze(ST_MakeLine(ARRAY(SELECT ST_MakePoint(i, i % 2) FROM generate_series(1, ?) i)))");
    st.bind(points);
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    std::string v = st.bytes(1);
    Decoded d;
    ASSERT_TRUE(decode(v, &d));
    EXPECT_EQ(d.npoints, points);
    EXPECT_EQ(d.entity, 8);
    EXPECT_EQ(size_t(d.n) + 16, v.size());
    EXPECT_EQ(d.w + 28, v.size());
  }
}

TEST_F(ShapeExchange, TheWkbQueriesFetchMakesTheExchangeValuesBodyPointCountAndEntity) {
  const char* const shapes[] = {
      "POINT(1 2)", "POINT ZM (1 2 3 4)", "POINT EMPTY", "MULTIPOINT(EMPTY,(1 1))", "LINESTRING(0 0,1 1,2 0)",
      "LINESTRING(0 0,2 2,0 2,2 0)", "LINESTRING M (0 0 1,1 1 2)", "MULTILINESTRING((0 0,1 1),(1 0,0 1))",
      "MULTILINESTRING((0 0,1 1),(5 5,6 6))", "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 3,3 3,2 2))",
      "MULTIPOLYGON Z (((0 0 1,1 0 1,1 1 1,0 0 1)),((5 5 1,6 5 1,6 6 1,5 5 1)))", "MULTIPOLYGON ZM EMPTY",
      "GEOMETRYCOLLECTION EMPTY", "GEOMETRYCOLLECTION(POINT EMPTY)", "GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))",
      "GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 1,0 0)),LINESTRING(0 0,2 2,2 0,0 2))",
      "GEOMETRYCOLLECTION(MULTIPOINT(1 1,2 2),GEOMETRYCOLLECTION(LINESTRING(0 0,1 1),POLYGON EMPTY))"};
  for (const char* wkt : shapes) {
    SCOPED_TRACE(wkt);
    db::Statement st(conn_.get());
    // Both columns are made from the same g, so a difference can only come from the two ways of
    // building the body.
    st.prepare(u"SELECT tze.tz_astze(g), ST_AsBinary(g, 'NDR') FROM (SELECT ST_GeomFromText(?) g) s");
    st.bind(u16(wkt));
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    const std::string exchange = st.bytes(1), wkb = st.bytes(2);
    Decoded d;
    ASSERT_TRUE(decode(exchange, &d));
    // A new record for each shape means that a body left from the previous one cannot pass for
    // this one's.
    ShapeRecord r;
    int32_t points = -1, entity = -1;
    ASSERT_EQ(TZS_comp_feature_from_wkb(&r.s, reinterpret_cast<const unsigned char*>(wkb.data()), int32_t(wkb.size()),
                                        &points, &entity),
              0);
    // The body starts at byte 8 of the exchange value, with the payload length. The 8 bytes before
    // it hold the point count and entity type, which libtze hands back separately and which are
    // compared on their own below.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.s.comp.data), size_t(r.s.comp.size)), exchange.substr(8));
    EXPECT_EQ(points, d.npoints);
    EXPECT_EQ(entity, d.entity);
  }
}

TEST_F(ShapeExchange, ValueCarriesThePostgisSridOfOurReference) {
  // One value serves for the different references below: the value holds no srid, so the result
  // depends only on the number passed beside it.
  std::string v = as_tze(conn_, "POINT(3 4)");
  struct Case {
    int32_t ours;
    const char* postgis;
  };
  // Reference 6 has no authority, and its geometry gets srid 0 instead of being refused.
  for (const Case& c : {Case{5, "4326"}, Case{6, "0"}}) {
    db::Statement st(conn_.get());
    st.prepare(u"SELECT ST_SRID(tze.tz_geomfromtze(?, NULL, ?))::text");
    st.bind_bytes(v.data(), v.size()).bind(c.ours);
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    EXPECT_EQ(narrow(st.text(1).c_str()), c.postgis) << c.ours;
  }
  // A reference that gains an EPSG authority gives the next statement its code.
  db_.exec("UPDATE tze.spatial_references SET auth_name = 'EPSG', auth_srid = 3857 WHERE srid = 6");
  db::Statement st(conn_.get());
  st.prepare(u"SELECT ST_SRID(tze.tz_geomfromtze(?, NULL, 6))::text");
  st.bind_bytes(v.data(), v.size());
  ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
  EXPECT_EQ(narrow(st.text(1).c_str()), "3857");
}

TEST_F(ShapeExchange, TruncatedOrLyingValuesAreRefused) {
  const std::string hole = "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 3,3 3,2 2))";
  // This is the honest value that the cases below spoil: 5 points in the outer ring and 4 in the
  // hole make 9. Its WKB takes 9 + 84 + 68 = 161 bytes, the payload 173 and the whole value 189.
  Parts good;
  good.npoints = 9;
  good.entity = 16;
  good.wkb = wkb_of(conn_, hole);
  const std::string valid = make_value(good);
  // Without this check a case could be refused for a mistake in make_value instead of for the part
  // it changes.
  ASSERT_EQ(valid, as_tze(conn_, hole)) << "the test's encoder must agree with tz_astze";

  struct Case {
    const char* name;
    std::function<std::string()> value;
    const char* message;  // a part of the refusal's text
  };
  // The inner lambda captures by value because change is a parameter of the outer one and is gone
  // when that returns. Each call alters its own copy of good, so the cases cannot affect each
  // other.
  auto with = [&](std::function<void(Parts&)> change) {
    return [=] {
      Parts p = good;
      change(p);
      return make_value(p);
    };
  };
  // Some figures, from a payload of 173 and a WKB of 161 bytes: an n_adjust of -200 declares a
  // length of -27. Adding uint32_t(-8) wraps around and declares 153 bytes of WKB, which leaves 8
  // bytes behind it. Byte 4 of the WKB is the highest byte of its little-endian type, so 0x20
  // there sets the flag with which EWKB announces an srid. A varLONG never ends when the top bit
  // is set in all 8 bytes of its field.
  const Case cases[] = {
      {"shorter than the header", [&] { return valid.substr(0, 10); }, "shorter than its 16-byte header"},
      {"cut inside the WKB", [&] { return valid.substr(0, valid.size() - 9); }, "declares"},
      {"one byte too many", [&] { return valid + '\0'; }, "declares"},
      {"payload length claims more", with([](Parts& p) { p.n_adjust = 1; }), "declares"},
      {"payload length claims less", with([](Parts& p) { p.n_adjust = -1; }), "declares"},
      {"payload length never ends",
       [&] { std::string v = valid; for (int i = 8; i < 16; ++i) v[i] = char(0xFF); return v; }, "over-long"},
      {"point count never ends",
       [&] { std::string v = valid; for (int i = 0; i < 8; ++i) v[i] = char(0x80); return v; }, "point count"},
      {"negative payload length", with([](Parts& p) { p.n_adjust = -200; }), "declares"},
      {"point count lies", with([](Parts& p) { p.npoints = 8; }), "declares 8 points"},
      {"negative point count", with([](Parts& p) { p.npoints = -9; }), "header is invalid"},
      {"entity type lies", with([](Parts& p) { p.entity = 2; }), "entity type 2"},
      {"entity type unknown", with([](Parts& p) { p.entity = 32; }), "header is invalid"},
      {"nil entity for a polygon", with([](Parts& p) { p.entity = 0; }), "entity type 0"},
      {"version 2", with([](Parts& p) { p.version = 2; }), "version 2"},
      {"unknown option bit", with([](Parts& p) { p.options = 0x1; }), "options 0x1"},
      {"Z announced, 2D WKB", with([](Parts& p) { p.options = 0x10000; }), "ISO form"},
      {"WKB length past the value", with([](Parts& p) { p.w_adjust = 1000; }), "does not fit"},
      {"WKB length short of its structure", with([](Parts& p) { p.w_adjust = uint32_t(-8); }), "holds 8 bytes"},
      {"WKB cut with the lengths made to agree",
       with([](Parts& p) { p.wkb.resize(p.wkb.size() - 16); }), "WKB"},
      {"WKB with bytes after its structure", with([](Parts& p) { p.wkb += std::string(8, '\0'); }),
       "structure takes"},
      {"big-endian WKB", with([](Parts& p) { p.wkb[0] = 0; }), "byte order 0"},
      {"extended (EWKB) type", with([](Parts& p) { p.wkb[4] = char(0x20); }), "ISO form"},
      {"extension block length lies",
       with([](Parts& p) { p.options = 0x200000; p.blocks = {"ab"}; p.block_adjust = 100; }), "runs past the value"},
      {"announced extension block missing", with([](Parts& p) { p.options = 0x200000; }),
       "truncated in an extension block"},
      {"annotation block", with([](Parts& p) { p.options = 0x200000; p.blocks = {std::string(10, 'a')}; }),
       "no place for shape extension blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(run_with_value(conn_, u"SELECT tze.tz_geomfromtze(?, NULL, 5)", c.value(), &message), TZE_DBMS_ERROR);
    // The status is the same for every refusal, so the text is what shows that the value failed
    // for the intended reason and not at an earlier check.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }

  std::string message;
  // From here on the value itself is good and the other two arguments are tried.
  EXPECT_EQ(run_with_value(conn_, u"SELECT tze.tz_geomfromtze(?, 'label', 5)", valid, &message), TZE_DBMS_ERROR);
  EXPECT_NE(message.find("annotation text"), std::string::npos) << message;
  EXPECT_EQ(run_with_value(conn_, u"SELECT tze.tz_geomfromtze(?, NULL, 99)", valid, &message), TZE_DBMS_ERROR);
  EXPECT_NE(message.find("spatial reference 99 does not exist"), std::string::npos) << message;
  // The unchanged value passes with the same call and on the same connection, so the refusals
  // above were due to the changes made to it.
  EXPECT_EQ(run_with_value(conn_, u"SELECT tze.tz_geomfromtze(?, NULL, 5)", valid, &message), 0) << message;
  EXPECT_EQ(run_with_value(conn_, u"SELECT tze.tz_geomfromtze(?, '', 5)", valid, &message), 0) << message;
  // A NULL value gives a NULL geometry and no error.
  EXPECT_EQ(db_.query("SELECT (tze.tz_geomfromtze(NULL, NULL, 5) IS NULL)::text"), std::vector<std::string>{"true"});
}

TEST_F(ShapeExchange, TypedFormsCheckTheKind) {
  struct Case {
    const char* fn;
    const char* wkt;
    const char* result;  // ST_AsText of the result, or "refused"
  };
  // The single forms take their own kind only: even a MULTIPOINT with one point is refused as a
  // point. The multi forms and the collection form wrap a single shape of a fitting kind. An empty
  // collection fits the single forms tried with it and becomes an empty shape of the kind asked
  // for, keeping its Z.
  const Case cases[] = {
      {"tz_pointfromtze", "POINT(1 2)", "POINT(1 2)"},
      {"tz_pointfromtze", "MULTIPOINT(1 2)", "refused"},
      {"tz_pointfromtze", "LINESTRING(0 0,1 1)", "refused"},
      {"tz_pointfromtze", "GEOMETRYCOLLECTION Z EMPTY", "POINT Z EMPTY"},
      {"tz_linefromtze", "LINESTRING(0 0,1 1)", "LINESTRING(0 0,1 1)"},
      {"tz_linefromtze", "POLYGON((0 0,1 0,1 1,0 0))", "refused"},
      {"tz_polyfromtze", "POLYGON((0 0,1 0,1 1,0 0))", "POLYGON((0 0,1 0,1 1,0 0))"},
      {"tz_polyfromtze", "POINT(1 2)", "refused"},
      {"tz_polyfromtze", "GEOMETRYCOLLECTION EMPTY", "POLYGON EMPTY"},
      {"tz_mpointfromtze", "POINT(1 2)", "MULTIPOINT((1 2))"},
      {"tz_mpointfromtze", "MULTIPOINT(1 2,3 4)", "MULTIPOINT((1 2),(3 4))"},
      {"tz_mpointfromtze", "LINESTRING(0 0,1 1)", "refused"},
      {"tz_mlinefromtze", "LINESTRING(0 0,1 1)", "MULTILINESTRING((0 0,1 1))"},
      {"tz_mlinefromtze", "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))", "refused"},
      {"tz_mpolyfromtze", "POLYGON((0 0,1 0,1 1,0 0))", "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))"},
      {"tz_mpolyfromtze", "MULTILINESTRING((0 0,1 1))", "refused"},
      {"tz_geometrycollectionfromtze", "POINT(1 2)", "GEOMETRYCOLLECTION(POINT(1 2))"},
      {"tz_geometrycollectionfromtze", "GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1))",
       "GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.wkt);
    std::string v = as_tze(conn_, c.wkt);
    db::Statement st(conn_.get());
    // A function name cannot be a parameter, so it is put into the text. The two calls have a
    // marker each, which is why the value is bound twice.
    st.prepare(u"SELECT ST_AsText(tze." + u16(c.fn) + u"(?, NULL, 5)), ST_SRID(tze." + u16(c.fn) + u"(?, NULL, 5))");
    st.bind_bytes(v.data(), v.size()).bind_bytes(v.data(), v.size());
    int status = st.fetch_one();
    if (std::strcmp(c.result, "refused") == 0) {
      EXPECT_EQ(status, TZE_DBMS_ERROR);
      // The text tells a refusal for the wrong kind from other DBMS errors, which have the same
      // status.
      EXPECT_NE(narrow(conn_->xerr.message).find("cannot go where"), std::string::npos) << narrow(conn_->xerr.message);
    } else {
      ASSERT_EQ(status, 0) << narrow(conn_->xerr.message);
      EXPECT_EQ(narrow(st.text(1).c_str()), c.result);
      // The srid must also survive where the shape was wrapped into a multi form or a collection.
      EXPECT_EQ(st.int32(2), 4326);
    }
  }
}

// Counts the reads of tze.spatial_references by this transaction so far.
int64_t reference_reads(LayerConnection& conn) {
  // The planner may choose a table scan or an index scan, so both counters are added up. A counter
  // can be NULL, for instance idx_scan on a table without indexes, and coalesce keeps that from
  // making the sum NULL.
  db::Statement st(conn.get());
  st.prepare(u"SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_stat_xact_user_tables "
             u"WHERE schemaname = 'tze' AND relname = 'spatial_references'");
  EXPECT_EQ(st.fetch_one(), 0) << narrow(conn->xerr.message);
  return st.int64(1);
}

TEST_F(ShapeExchange, SridIsReadOncePerStatement) {
  std::string v = as_tze(conn_, "LINESTRING(0 0,1 1)");
  // The view counts per transaction, so a commit here separates the counting from what came
  // before. The statements below have to stay in one transaction for their counts to add up.
  ASSERT_EQ(db_commit_ddlsql(conn_.get()), 0);
  int64_t before = reference_reads(conn_);
  // The second round shows that the srid is not kept from one statement to the next: each of them
  // adds one read to the count.
  for (int statement = 1; statement <= 2; ++statement) {
    db::Statement st(conn_.get());
    st.prepare(u"SELECT count(tze.tz_geomfromtze(?, NULL, 5))::integer FROM generate_series(1, 500)");
    st.bind_bytes(v.data(), v.size());
    ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
    // count() leaves NULLs out, so 500 means that every call returned a geometry.
    EXPECT_EQ(st.int32(1), 500);
    EXPECT_EQ(reference_reads(conn_), before + statement) << "statement " << statement;
  }
  ASSERT_EQ(db_commit_ddlsql(conn_.get()), 0);

  // A change of the references inside the same statement is seen at once by that statement.
  db_.exec(
      "CREATE FUNCTION public.srid_before_and_after() RETURNS text LANGUAGE plpgsql AS $$ "
      "DECLARE a integer; b integer; BEGIN "
      "a := tze.tz_postgis_srid(7); "
      "UPDATE tze.spatial_references SET auth_name = 'EPSG', auth_srid = 3857 WHERE srid = 7; "
      "b := tze.tz_postgis_srid(7); "
      "RETURN a || ' ' || b; END $$");
  // Reference 7 has no authority at first and gives 0. The second call runs inside the same outer
  // statement, after the update, and must not be answered with the srid read before it.
  EXPECT_EQ(db_.query("SELECT public.srid_before_and_after()"), std::vector<std::string>{"0 3857"});
}

TEST_F(ShapeExchange, ShapeCompressedByLibtzeComesBackThroughPostgisUnchanged) {
  const int64_t deg = 1000000000;  // one degree in system units
  ShapeRecord in;
  HxShape& s = in.s;
  s.entity = HX_ENTITY_AREA;
  s.numofparts = 2;
  s.numofsubparts = 3;
  s.numofpts = 13;
  // parts holds indexes into subparts, and subparts holds indexes into points. Part 0 owns the
  // subparts 0 and 1, an outer ring of 5 points and its hole of 4; part 1 owns subpart 2 with the
  // last 4 points.
  s.parts = ShapeRecord::array<int32_t>({0, 2});
  s.subparts = ShapeRecord::array<int32_t>({0, 5, 9});
  // The additions keep the coordinates off whole degrees: pt(0, 0) is 0.123456789 by 0.000000001
  // degrees. The trip through the doubles of the WKB then has to preserve the last unit.
  auto pt = [&](int64_t x, int64_t y) { return HxSystemPoint{(400 + x) * deg + 123456789, (400 + y) * deg + 1}; };
  s.points = ShapeRecord::array<HxSystemPoint>({pt(0, 0), pt(10, 0), pt(10, 10), pt(0, 10), pt(0, 0), pt(2, 2),
                                                pt(2, 4), pt(4, 4), pt(2, 2), pt(20, 20), pt(30, 20), pt(30, 30),
                                                pt(20, 20)});
  s.z = ShapeRecord::array<double>({1, 2, 3, 4, 1, 5, 5, 5, 5, -1.5, -2.5, -3.5, -1.5});
  // The first and last point of a ring share x, y and z but not the measure: 0 and 40 in the first
  // ring. The closing point's own measure must therefore come back too, and not a copy of the
  // first.
  s.m = ShapeRecord::array<double>({0, 10, 20, 30, 40, 0, 1, 2, 3, 100, 200, 300, 400});
  s.flags = HX_SHAPE_HAS_Z | HX_SHAPE_HAS_M;
  // The capacities equal the counts because the arrays were allocated at exactly that size.
  s.points_capacity = 13;
  s.parts_capacity = 2;
  s.subparts_capacity = 3;
  // The compressed body is left in s.comp, from which the parameter value is put together next.
  ASSERT_EQ(TZS_feature_compress(&s, HX_ENTITY_AREA), 0);

  // The parameter value: point count and entity type as varLONGs, zero-filled to 8 bytes, then the body.
  unsigned char head[8] = {0};
  TZS_encode_varLONG(HX_ENTITY_AREA, TZS_encode_varLONG(s.numofpts, head));
  std::string sent = std::string(reinterpret_cast<char*>(head), 8) +
                     std::string(reinterpret_cast<char*>(s.comp.data), static_cast<size_t>(s.comp.size));

  db::Statement st(conn_.get());
  // The value is turned into a geometry once, in the inner query, and the same geometry is then
  // written out again, so the first column has made the whole trip.
  st.prepare(u"SELECT tze.tz_astze(g), ST_AsText(g), ST_SRID(g) FROM (SELECT tze.tz_mpolyfromtze(?, NULL, 5) g) q");
  st.bind_bytes(sent.data(), sent.size());
  ASSERT_EQ(st.fetch_one(), 0) << narrow(conn_->xerr.message);
  const std::string back = st.bytes(1);
  // The 22 characters reach the first digit of the first x, 0.123456789, and show that the units
  // were turned back into degrees and that Z and M are there.
  EXPECT_EQ(narrow(st.text(2).c_str()).substr(0, 22), "MULTIPOLYGON ZM (((0.1");
  EXPECT_EQ(st.int32(3), 4326);
  EXPECT_EQ(back, sent) << "the database gives back the very bytes it was given";

  Decoded d;
  ASSERT_TRUE(decode(back, &d));
  ShapeRecord out;
  // The entity type stands in the first 8 bytes, which are not copied into the body, so it has to
  // be set by hand.
  out.s.entity = static_cast<int16_t>(d.entity);
  // The body is the payload of n bytes and the 8-byte field in front of it that holds its length.
  ASSERT_EQ(TZS_comp_feature_alloc_by_size(&out.s, 0, d.n + 8), 0);
  std::memcpy(out.s.comp.data, back.data() + 8, static_cast<size_t>(d.n) + 8);
  // The reference of the input record is used, so that both records hold their points in the same
  // system units and can be compared as integers.
  ASSERT_EQ(TZS_feature_uncompress(1, &out.s, in.s.coordref), 0);
  // The counts are asserted, not just expected, because the loops below index the arrays of both
  // records by the input's counts and would run past shorter ones.
  ASSERT_EQ(out.s.numofpts, s.numofpts);
  ASSERT_EQ(out.s.numofparts, s.numofparts);
  ASSERT_EQ(out.s.numofsubparts, s.numofsubparts);
  EXPECT_EQ(out.s.entity, HX_ENTITY_AREA);
  for (int i = 0; i < s.numofparts; ++i) EXPECT_EQ(out.s.parts[i], s.parts[i]);
  for (int i = 0; i < s.numofsubparts; ++i) EXPECT_EQ(out.s.subparts[i], s.subparts[i]);
  for (int i = 0; i < s.numofpts; ++i) {
    EXPECT_EQ(out.s.points[i].x, s.points[i].x) << i;
    EXPECT_EQ(out.s.points[i].y, s.points[i].y) << i;
    // Z and M are compared without a tolerance: the doubles have to come back exactly.
    EXPECT_EQ(out.s.z[i], s.z[i]) << i;
    EXPECT_EQ(out.s.m[i], s.m[i]) << i;
  }
}

}  // namespace
