// raster_streams_dbtest.cpp: a stream's raster column: which names find it, tiles written with their length in
// front and the commit of tile loads, conflicting tiles hidden, and tiles read back by the tile query (bands,
// level, range, order, a second raster) and the pixel query (offsets), over several array fetches; damaged stored
// tiles answer a code.
#include "features/raster_streams.h"

#include "features/edit_streams.h"
#include "features/multiversion.h"
#include "features/query_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/statement.h"
#include "schema/registration_lookup.h"
#include "test_edit_layer.h"
#include "test_registry.h"
#include "test_raster.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"

using namespace pelmar::testing;

namespace {

class RasterStreams : public RasterColumnDb<2> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterColumnDb::SetUp());
    register_table(1, user(), "images", TZ_REG_ROWID_COLUMN | TZ_REG_RASTER, "objectid");
    // Raster 1 has bands 11, 12, 13 (sequence 1 to 3), raster 2 bands 21, 22; each band a tile at level 0 (0, 0).
    ASSERT_NO_FATAL_FAILURE(add_raster(2, 1, 3));
    ASSERT_NO_FATAL_FAILURE(add_raster(2, 2, 2));
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    user16 = u16(user());
    caller.user = user16.c_str();
  }
  // A stream with RASTERBUFSIZE `rasterbuf` whose raster column is images.img.
  std::unique_ptr<TestStream> stream(int rasterbuf = 102400, int access = TZ_RASTER_PERM_INSERT) {
    int spec[DB_STREAM_SPEC_LEN] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, rasterbuf};
    auto s = std::make_unique<TestStream>(conn.get(), spec, &caller);
    char16_t img[] = u"img";
    char16_t images[] = u"images";
    char16_t* names[] = {img};
    char16_t* tables[] = {images};
    EXPECT_EQ(db_raster_column_init(s->get(), 1, names, 1, tables, access), 0) << conn.log();
    return s;
  }
  // Writes a tile of `bytes` copies of `fill` through the stream.
  int put(_DB_StreamRecord* s, int band, int level, int row, int col, size_t bytes, char fill) {
    std::vector<unsigned char> buf(bytes + 4, static_cast<unsigned char>(fill));
    return DB_execute_insert_tile(s, 0, band, row, col, level, buf.data(), int(bytes));
  }
  // Every tile the tile query hands out for raster_id, as "band:level:row:col:length:first byte" lines.
  std::string tiles(_DB_StreamRecord* s, int raster_id, int* status_out = nullptr) {
    std::string out;
    _TZ_RasterTileRecord t{};
    int status;
    while ((status = DB_stream_fetch_tile(s, raster_id, &t)) == 0)
      out += std::to_string(t.rasterband_id) + ":" + std::to_string(t.level) + ":" + std::to_string(t.row) + ":" +
             std::to_string(t.col) + ":" + std::to_string(t.length) + ":" + char(t.data[0]) + " ";
    if (status_out != nullptr) *status_out = status;
    else EXPECT_EQ(status, TZE_FINISHED) << conn.log();
    return out;
  }
  std::string blk() const { return q("tze_blk_2"); }
  std::u16string user16;
  _DB_StreamCaller caller{};
};

TEST_F(RasterStreams, TheNamedRasterColumnBecomesTheStreams) {
  // A second raster table, whose column has the same name.
  _TZ_RasterColumnRecord other = column(3, "scans");
  ASSERT_NO_FATAL_FAILURE(make_column(other, "scans"));
  register_table(2, user(), "scans", TZ_REG_ROWID_COLUMN | TZ_REG_RASTER, "objectid");
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u"CREATE TABLE plain (id integer)"));
  struct Case {
    const char* what;
    std::vector<std::u16string> names, tables;
    int want, id;
  };
  const Case cases[] = {
      {"the column by name", {u"objectid", u"img"}, {u"images"}, 0, 2},
      {"the column as *", {u"*"}, {u"images"}, 0, 2},
      {"the column with its table", {u"images.img"}, {u"images"}, 0, 2},
      {"another table's column", {u"scans.img"}, {u"images"}, 0, 0},
      {"no raster column named", {u"objectid"}, {u"images"}, 0, 0},
      {"an unregistered table", {u"id"}, {u"plain"}, 0, 0},
      {"one of two tables", {u"scans.img"}, {u"images", u"scans"}, 0, 3},
      {"both tables' columns", {u"img"}, {u"images", u"scans"}, TZE_MULTIPLE_RASTER_COLS, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestStream s(conn.get(), nullptr, &caller);
    std::vector<std::u16string> n = k.names, t = k.tables;
    std::vector<char16_t*> names, tables;
    for (auto& x : n) names.push_back(x.data());
    for (auto& x : t) tables.push_back(x.data());
    EXPECT_EQ(db_raster_column_init(s.get(), int(names.size()), names.data(), int(tables.size()), tables.data(),
                                    TZ_RASTER_PERM_SELECT), k.want) << conn.log();
    if (k.id >= 0) {
      EXPECT_EQ(s->rastercolumn_id, k.id);
      EXPECT_EQ(s->attr.raster_column[0] != 0, k.id > 0);
    }
  }
}

TEST_F(RasterStreams, TilesAreStoredWithTheirLengthInFront) {
  auto s = stream();
  EXPECT_EQ(put(s->get(), 11, 0, 5, 5, 0, 'x'), 0) << "an empty tile writes nothing";
  std::vector<unsigned char> tile(1004, 'a');
  ASSERT_EQ(DB_execute_insert_tile(s->get(), 0, 11, 3, 4, 1, tile.data(), 1000), 0) << conn.log();
  EXPECT_EQ(std::vector<unsigned char>(tile.begin(), tile.begin() + 4), (std::vector<unsigned char>{0xE8, 3, 0, 0}));
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(rows("tze_blk_2", "row_nbr = 5"), "0");
  EXPECT_EQ(one("SELECT length(block_data) || ':' || encode(substr(block_data, 1, 6), 'hex') FROM " + blk() +
                " WHERE rasterband_id = 11 AND rrd_factor = 1 AND row_nbr = 3 AND col_nbr = 4"),
            "1004:e80300006161");

  // The same position again is a DBMS failure, which the stream's extended error carries.
  EXPECT_NE(DB_execute_insert_tile(s->get(), 0, 11, 3, 4, 1, tile.data(), 1000), 0);
  EXPECT_NE((*s)->xerr.code, 0);
  db_rollback_ddlsql(conn.get());
}

TEST_F(RasterStreams, TileLoadsCommitEveryFourMebibytesOutsideAUserTransaction) {
  auto s = stream();
  const size_t mib = 1048576;
  const std::string live = "rasterband_id = 11 AND rrd_factor = 0 AND row_nbr = 9";
  for (int c = 0; c < 3; ++c) ASSERT_EQ(put(s->get(), 11, 0, 9, c, mib, 'm'), 0) << conn.log();
  ASSERT_EQ(put(s->get(), 11, 0, 9, 3, mib - 1, 'm'), 0);
  EXPECT_EQ(rows("tze_blk_2", live), "0") << "4,194,303 bytes commit nothing";
  ASSERT_EQ(put(s->get(), 11, 0, 9, 4, 1, 'm'), 0);
  EXPECT_EQ(rows("tze_blk_2", live), "5") << "the byte that reaches 4 MiB commits";
  ASSERT_EQ(put(s->get(), 11, 0, 9, 5, 1, 'm'), 0);
  EXPECT_EQ(rows("tze_blk_2", live), "5") << "the count starts again";

  // Inside a user transaction the tiles count as operations of its commit interval.
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  conn->autocommit_interval = 2;
  ASSERT_EQ(put(s->get(), 11, 0, 9, 6, 1, 'm'), 0);
  EXPECT_EQ(rows("tze_blk_2", live), "6");
  ASSERT_EQ(put(s->get(), 11, 0, 9, 7, 1, 'm'), 0);
  ASSERT_EQ(put(s->get(), 11, 0, 9, 8, 1, 'm'), 0);
  EXPECT_EQ(rows("tze_blk_2", live), "8");
  ASSERT_EQ(DB_trans_user_commit(conn.get()), 0);
}

// Tiles of many sizes (the empty one skipped) in one call: each stored as one by one would, the long array as a
// COPY; the same commits after the same tiles; a failing array answers its code with the stream's error.
TEST_F(RasterStreams, TileArraysStoreAndCommitAsTileByTile) {
  auto s = stream();
  struct Tile {
    int col;
    size_t bytes;
    char fill;
  };
  std::vector<Tile> many;
  for (int c = 0; c < 40; ++c) many.push_back({c, size_t(c * 37 % 1500), char('a' + c % 26)});
  std::vector<std::vector<unsigned char>> room;
  auto blocks = [&](const std::vector<Tile>& list, int row) {
    room.clear();
    std::vector<_DB_TileBlock> out;
    for (const Tile& t : list) {
      room.emplace_back(t.bytes + 4, static_cast<unsigned char>(t.fill));
      out.push_back({11, row, t.col, 0, room.back().data(), int32_t(t.bytes)});
    }
    return out;
  };
  std::vector<_DB_TileBlock> b = blocks(many, 1);
  ASSERT_EQ(DB_execute_insert_tiles(s->get(), b.data(), int(b.size())), 0) << conn.log();
  EXPECT_EQ(std::vector<unsigned char>(room[1].begin(), room[1].begin() + 4), (std::vector<unsigned char>{37, 0, 0, 0}));
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  std::string want, got;
  for (const Tile& t : many)
    if (t.bytes > 0) want += std::to_string(t.col) + ":" + std::to_string(t.bytes + 4) + ":" + t.fill + " ";
  got = one("SELECT string_agg(col_nbr || ':' || length(block_data) || ':' || chr(get_byte(block_data, 4)) || "
            "CASE WHEN get_byte(block_data, 0) + 256 * get_byte(block_data, 1) = length(block_data) - 4 THEN '' "
            "ELSE '!' END, ' ' ORDER BY col_nbr) || ' ' FROM " + blk() + " WHERE row_nbr = 1");
  EXPECT_EQ(got, want) << "every tile but the empty one, its length in front";

  // 4 MiB of tile bytes outside a user transaction (a stream's count from 0): the commit after the fifth tile, not
  // after the array.
  auto fresh = stream();
  const size_t mib = 1048576;
  const std::string live = "rasterband_id = 11 AND rrd_factor = 0 AND row_nbr = 9";
  b = blocks({{0, mib, 'm'}, {1, mib, 'm'}, {2, mib, 'm'}, {3, mib - 1, 'm'}, {4, 1, 'm'}, {5, 1, 'm'}}, 9);
  ASSERT_EQ(DB_execute_insert_tiles(fresh->get(), b.data(), int(b.size())), 0) << conn.log();
  EXPECT_EQ(rows("tze_blk_2", live), "5");
  // Inside a user transaction of interval 2: the commit after the second tile of three.
  ASSERT_EQ(DB_trans_user_start(conn.get()), 0);
  conn->autocommit_interval = 2;
  b = blocks({{6, 1, 'm'}, {7, 1, 'm'}, {8, 1, 'm'}}, 9);
  ASSERT_EQ(DB_execute_insert_tiles(fresh->get(), b.data(), int(b.size())), 0) << conn.log();
  EXPECT_EQ(rows("tze_blk_2", live), "8");
  ASSERT_EQ(DB_trans_user_commit(conn.get()), 0);

  // A tile already stored fails the array: its code, the stream's extended error filled.
  (*s)->xerr.code = 0;
  b = blocks(many, 1);
  EXPECT_NE(DB_execute_insert_tiles(s->get(), b.data(), int(b.size())), 0);
  EXPECT_NE((*s)->xerr.code, 0);
  db_rollback_ddlsql(conn.get());
  b = blocks({{0, 10, 'x'}}, 2);
  b[0].length = -1;
  EXPECT_EQ(DB_execute_insert_tiles(s->get(), b.data(), 1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(rows("tze_blk_2", "row_nbr = 2"), "0");
}

TEST_F(RasterStreams, AConflictingTileIsHidden) {
  auto s = stream(102400, TZ_RASTER_PERM_UPDATE);
  _DB_TilePosition p{12, 0, 0, 0};
  ASSERT_EQ(DB_stream_save_conflict_tile(s->get(), &p), 0) << conn.log();
  p.rasterband_id = 11;
  ASSERT_EQ(DB_stream_save_conflict_tile(s->get(), &p), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(one("SELECT string_agg(rasterband_id::text, ',' ORDER BY rasterband_id) FROM " + blk()),
            "-12,-11,13,21,22");
}

TEST_F(RasterStreams, TheTileQueryReadsTheConstrainedBandsLevelAndRange) {
  // RASTERBUFSIZE 100 with 100-byte tiles: 400 / 200 = 2 rows per fetch, so several fetches run.
  auto s = stream(100);
  for (int band : {11, 12, 13})
    for (int row = 0; row < 2; ++row)
      for (int col = 1; col < 3; ++col) ASSERT_EQ(put(s->get(), band, 0, row, col, 10 + band, char('a' + col)), 0);
  ASSERT_EQ(put(s->get(), 11, 1, 0, 1, 5, 'z'), 0) << "another level";
  const int32_t bands[] = {1, 3};
  _DB_RasterConstraint c{0, 2, bands, 1, 1, 0, 2, 1, 1};
  ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 1, 0, 100), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
  // Row by row, band last; the column offset comes off the columns.
  EXPECT_EQ(tiles(s->get(), 1),
            "11:0:0:0:21:b 13:0:0:0:23:b 11:0:0:1:21:c 13:0:0:1:23:c 11:0:1:0:21:b 13:0:1:0:23:b "
            "11:0:1:1:21:c 13:0:1:1:23:c ");
  // One row a fetch, each tile handed out where the server's row holds it: the same tiles and bytes.
  DB_stream_set_raster_fetch_rows(s->get(), 1);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
  EXPECT_EQ(tiles(s->get(), 1),
            "11:0:0:0:21:b 13:0:0:0:23:b 11:0:0:1:21:c 13:0:0:1:23:c 11:0:1:0:21:b 13:0:1:0:23:b "
            "11:0:1:1:21:c 13:0:1:1:23:c ");
  DB_stream_set_raster_fetch_rows(s->get(), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
  // Another raster restarts the query: raster 2's bands 21 and 22 are sequence 1 and 2, so band 1 only, whose tile
  // (0, 0) lies outside the range.
  EXPECT_EQ(tiles(s->get(), 2), "");
  // Bands first, over a smaller range; back to raster 1.
  c = {0, 2, bands, 1, 2, 1, 2, 1, 0};
  ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 100), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
  EXPECT_EQ(tiles(s->get(), 1), "11:0:1:2:21:c 13:0:1:2:23:c ");
  // One band without a range, at level 1.
  const int32_t one_band[] = {1};
  c = {1, 1, one_band, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 100), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
  EXPECT_EQ(tiles(s->get(), 1), "11:1:0:1:5:z ");
  // The tile record also carries the band's types and its pixel count.
  c = {0, 1, one_band, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 100), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0);
  _TZ_RasterTileRecord t{};
  ASSERT_EQ(DB_stream_fetch_tile(s->get(), 2, &t), 0) << conn.log();
  EXPECT_EQ(t.rasterband_id, 21);
  EXPECT_EQ(t.band_types, raster_types_word(RASTER_PIXEL_UINT8, 1, 0));
  EXPECT_EQ(t.pixels, 64 * 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), size_t(t.length)), "t");
}

// A client reading windows sets up a stream for each: the tile query a stream lets go stays on the connection, and
// the next stream that asks the same query runs it prepared (one statement on the server from the second stream
// on), each with its own range and raster; the connection's raster release lets the kept one go.
TEST_F(RasterStreams, StreamsInTurnRunTheirTileQueryPreparedOnce) {
  {
    auto s = stream();
    for (int col = 1; col <= 3; ++col) ASSERT_EQ(put(s->get(), 11, 0, 0, col, 20, char('a' + col)), 0);
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  }
  auto prepared = [&] {
    db::Statement st(conn.get());
    st.prepare(u"SELECT count(*)::integer FROM pg_prepared_statements WHERE statement LIKE '%tze_blk_2%'");
    return st.fetch_one() == 0 ? st.int32(1) : -1;
  };
  struct Case {
    const char* what;
    int min_col, max_col, raster;
    const char* want;
    int prepared;  // tile queries prepared on the server once the stream has read
  };
  const Case cases[] = {
      {"the first stream", 0, 1, 1, "11:0:0:0:1:t 11:0:0:1:20:b ", 0},
      {"the second: the kept query, prepared now", 1, 2, 1, "11:0:0:1:20:b 11:0:0:2:20:c ", 1},
      {"the third: prepared already, another raster", 0, 2, 2, "21:0:0:0:1:t ", 1},
      {"the fourth: prepared already", 3, 3, 1, "11:0:0:3:20:d ", 1},
  };
  const int32_t band[] = {1};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto s = stream();
    _DB_RasterConstraint c{0, 1, band, 1, k.min_col, 0, k.max_col, 0, 0};
    ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 100), 0);
    DB_stream_set_raster_fetch_rows(s->get(), 1);
    ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0) << conn.log();
    EXPECT_EQ(tiles(s->get(), k.raster), k.want);
    EXPECT_EQ(prepared(), k.prepared);
  }
  db_raster_release(conn.get());
  EXPECT_EQ(prepared(), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
}

TEST_F(RasterStreams, TileQueriesRefuseWhatTheyCannotRun) {
  TestStream bare(conn.get(), nullptr, &caller);
  EXPECT_EQ(DB_stream_init_raster_query(bare.get()), TZE_RASTER_COLUMN_NOEXIST);
  auto s = stream(10);
  EXPECT_EQ(DB_stream_init_raster_query(s->get()), TZE_INVALID_POINTER) << "no constraint: no level to bind";
  const int32_t bands[] = {1};
  _DB_RasterConstraint c{0, 1, bands, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 65536), 0);
  EXPECT_EQ(DB_stream_init_raster_query(s->get()), TZE_RASTER_BUFFER_TOO_SMALL);
  _TZ_RasterTileRecord t{};
  EXPECT_EQ(DB_stream_fetch_tile(s->get(), 1, &t), TZE_INVALID_POINTER);
  const int64_t range[4] = {0, 0, 3, 3};
  EXPECT_EQ(DB_stream_query_pixel_data(s->get(), 0, 11, 0, nullptr, 0, 0, 100), TZE_INVALID_POINTER);
  EXPECT_EQ(DB_stream_query_pixel_data(s->get(), 0, 11, 0, range, 0, 0, 65536), TZE_RASTER_BUFFER_TOO_SMALL);
}

TEST_F(RasterStreams, ThePixelQueryShiftsLevelZeroByTheOffsets) {
  auto s = stream(100);
  for (int col = 0; col < 8; ++col) ASSERT_EQ(put(s->get(), 12, 0, 1, col, 3, char('0' + col)), 0);
  for (int col = 0; col < 8; ++col) ASSERT_EQ(put(s->get(), 12, 1, 1, col, 4, char('0' + col)), 0);
  auto read = [&](int level, int col_offset) {
    const int64_t range[4] = {0, 0, 3, 1};
    EXPECT_EQ(DB_stream_query_pixel_data(s->get(), 0, 12, level, range, col_offset, 0, 64), 0) << conn.log();
    std::string out;
    int row = 0, col = 0, length = 0, status;
    const unsigned char* data = nullptr;
    while ((status = DB_stream_next_pixel_data(s->get(), &row, &col, &data, &length)) == 0)
      out += std::to_string(row) + "," + std::to_string(col) + ":" + std::to_string(length) + char(data[0]) + " ";
    EXPECT_EQ(status, TZE_FINISHED) << conn.log();
    EXPECT_EQ(DB_stream_next_pixel_data(s->get(), &row, &col, &data, &length), TZE_FINISHED) << "stays at the end";
    return out;
  };
  // At level 0 the database is asked for columns 2 to 5, reported as 0 to 3.
  EXPECT_EQ(read(0, 2), "1,0:32 1,1:33 1,2:34 1,3:35 ");
  // At another level the range is used as given; the offset still comes off.
  EXPECT_EQ(read(1, 2), "1,-2:40 1,-1:41 1,0:42 1,1:43 ");
  int length = 0;
  EXPECT_EQ(DB_stream_next_pixel_data(s->get(), nullptr, nullptr, nullptr, &length), TZE_INVALID_POINTER);
}

// A stream given only a raster column id (as a session's private stream is) reads that column's tiles, when its
// user may read the column.
TEST_F(RasterStreams, AStreamGivenOnlyAColumnIdReadsItsTilesWhenItsUserMayRead) {
  const int spec[DB_STREAM_SPEC_LEN] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, 100};
  const int64_t range[4] = {0, 0, 0, 0};
  auto first_tile = [&](_DB_StreamRecord* s) {
    int status = DB_stream_query_pixel_data(s, 0, 12, 0, range, 0, 0, 64);
    if (status != 0) return std::to_string(status);
    const unsigned char* data = nullptr;
    int length = 0;
    status = DB_stream_next_pixel_data(s, nullptr, nullptr, &data, &length);
    return status != 0 ? std::to_string(status) : std::string(reinterpret_cast<const char*>(data), size_t(length));
  };
  TestStream owner(conn.get(), spec, &caller);
  DB_stream_set_rastercolumn_id(owner.get(), 2);
  EXPECT_EQ(first_tile(owner.get()), "t") << conn.log();
  DB_stream_set_rastercolumn_id(owner.get(), 9);
  EXPECT_EQ(first_tile(owner.get()), std::to_string(TZE_RASTER_COLUMN_NOEXIST));

  const TestRole& reader = role("reader");
  LayerConnection other(db, reader.name(), reader.password());
  ASSERT_TRUE(other.connected());
  set_user(other.get(), reader.name());
  other->callbacks.rastercolumn_get_time_of_last_DDL = conn->callbacks.rastercolumn_get_time_of_last_DDL;
  const std::u16string reader16 = u16(reader.name());
  _DB_StreamCaller theirs{reader16.c_str(), "1_1"};
  {
    TestStream s(other.get(), spec, &theirs);
    DB_stream_set_rastercolumn_id(s.get(), 2);
    EXPECT_EQ(first_tile(s.get()), std::to_string(TZE_NO_PERMISSIONS));
    ASSERT_EQ(DB_rastercolumn_grant_access(conn.get(), &rc, TZ_RASTER_PERM_SELECT, 0, reader16.c_str()), 0)
        << conn.log();
    db_rastercolumn_cache_free(other.get());
    EXPECT_EQ(first_tile(s.get()), "t") << other.log();
  }
  db_rastercolumn_cache_free(other.get());
  db_raster_release(other.get());
  release(other.get());
}

TEST_F(RasterStreams, DamagedStoredTilesAnswerACode) {
  struct Case {
    const char* what;
    std::string value;  // hex of block_data
  };
  const Case cases[] = {
      {"truncated: the length says 16, 4 bytes follow", "1000000061626364"},
      {"over-long: the length says 2, 4 bytes follow", "0200000061626364"},
      {"shorter than its length prefix", "0100"},
      {"a length of 0", "00000000"},
      {"empty", ""},
      {"larger than the tile slot", "90010000" + std::string(800, 'a')},
  };
  for (const Case& k : cases)
    for (int rows : {0, 1}) {  // fetched into the buffer, or handed out where the server's row holds them
      SCOPED_TRACE(std::string(k.what) + (rows == 1 ? ", in place" : ""));
      db.exec("UPDATE " + blk() + " SET block_data = decode('" + k.value + "', 'hex') WHERE rasterband_id = 21");
      auto s = stream(100);
      const int32_t bands[] = {1, 2};
      _DB_RasterConstraint c{0, 2, bands, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(DB_stream_set_raster_constraint(s->get(), &c, 0, 0, 100), 0);
      DB_stream_set_raster_fetch_rows(s->get(), rows);
      ASSERT_EQ(DB_stream_init_raster_query(s->get()), 0);
      int status = 0;
      tiles(s->get(), 2, &status);
      EXPECT_EQ(status, TZE_INVALID_RASTER_DATA);
      const int64_t range[4] = {0, 0, 0, 0};
      ASSERT_EQ(DB_stream_query_pixel_data(s->get(), 0, 21, 0, range, 0, 0, 64), 0);
      const unsigned char* data = nullptr;
      int length = 0;
      EXPECT_EQ(DB_stream_next_pixel_data(s->get(), nullptr, nullptr, &data, &length), TZE_INVALID_RASTER_DATA);
    }
}

TEST_F(RasterStreams, DeletedRowsTakeTheirRastersWithThem) {
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 3, 1));
  ASSERT_NO_FATAL_FAILURE(add_raster(2, 4, 1));
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") +
                                                     " VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, NULL)")));
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
  auto rasters = [&] {
    return one("SELECT string_agg(raster_id::text, ',' ORDER BY raster_id) FROM " + q("tze_ras_2")) + " / " +
           one("SELECT string_agg(DISTINCT rasterband_id / 10 || '', ',') FROM " + blk());
  };
  TestStream s(conn.get(), nullptr, &caller);
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 2), 0) << conn.log();
  EXPECT_EQ(rasters(), "1,3,4 / 1,3,4");
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 2), TZE_NO_FEATURES);
  EXPECT_EQ(DB_stream_delete_row(s.get(), &reg, 5), 0) << "a row without a raster";
  EXPECT_EQ(rasters(), "1,3,4 / 1,3,4");
  // A row-id column that is the raster column gives the raster id without a query.
  _TZ_Registration by_raster = reg;
  TZS_wstrlcpy(by_raster.rowid_column, u"img");
  EXPECT_EQ(DB_stream_delete_row(s.get(), &by_raster, 3), 0) << conn.log();
  EXPECT_EQ(rasters(), "1,4 / 1,4");
  // A where clause: the rasters no row holds any more go after the rows.
  ASSERT_EQ(DB_stream_init_delete_table(s.get(), u"images", u"objectid >= 4"), 0);
  EXPECT_EQ(DB_stream_execute_delete_table(s.get(), &reg), 0) << conn.log();
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(rasters(), "1 / 1");
  EXPECT_EQ(rows("images"), "1");
}

TEST_F(RasterStreams, EditStreamsWriteRasterIdsAndTiles) {
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
  const std::vector<TestRegistry::Column> table = {{u"objectid", 2, 0, 1}, {u"img", 9, 0, 4}};
  TestColumns cols(table, {u"objectid", u"img"});
  {
    TestStream s(conn.get(), nullptr, &caller);
    ASSERT_EQ(DB_stream_init_insert_table(s.get(), u"images", &reg, 0, 0, cols.count(), cols.names(), nullptr), 0)
        << conn.log();
    EXPECT_EQ(s->rastercolumn_id, 2);
    ASSERT_EQ(DB_stream_init_array_insert(s.get(), cols.count(), cols.defs(), 0), 0) << conn.log();
    TestRow row(2);
    row.i32(0, 7).i32(1, 2);
    ASSERT_EQ(DB_stream_execute_insert_table(s.get(), row.indicators(), row.values(), 0, 0), 0) << conn.log();
    // The raster's tiles go through the same stream.
    unsigned char tile[4 + 3] = {0, 0, 0, 0, 'n', 'e', 'w'};
    ASSERT_EQ(DB_execute_insert_tile(s.get(), 0, 21, 0, 1, 0, tile, 3), 0) << conn.log();
  }
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(rows("images", "objectid = 7 AND img = 2"), "1");
  EXPECT_EQ(rows("tze_blk_2", "rasterband_id = 21 AND col_nbr = 1"), "1");

  // Updates find the raster column with the update right and prepare its tile insert.
  TestStream u(conn.get(), nullptr, &caller);
  char16_t* where = static_cast<char16_t*>(std::calloc(16, sizeof(char16_t)));
  std::memcpy(where, u"objectid = 7", 13 * sizeof(char16_t));
  ASSERT_EQ(DB_stream_init_update_table(u.get(), &reg, u"images", cols.count(), cols.names(), where), 0) << conn.log();
  EXPECT_EQ(u->rastercolumn_id, 2);
  unsigned char tile[4 + 2] = {0, 0, 0, 0, 'u', 'p'};
  EXPECT_EQ(DB_execute_insert_tile(u.get(), 0, 21, 0, 2, 0, tile, 2), 0) << conn.log();
  TestStream r(conn.get(), nullptr, &caller);
  ASSERT_EQ(DB_stream_init_set_row(r.get(), &reg, 7, cols.count(), cols.names(), 0), 0) << conn.log();
  EXPECT_EQ(r->rastercolumn_id, 2);
  // Columns that do not name the raster column leave the stream without one.
  TestColumns plain(table, {u"objectid"});
  TestStream p(conn.get(), nullptr, &caller);
  ASSERT_EQ(DB_stream_init_insert_table(p.get(), u"images", &reg, 0, 0, plain.count(), plain.names(), nullptr), 0);
  EXPECT_EQ(p->rastercolumn_id, 0);
  EXPECT_EQ(DB_execute_insert_tile(p.get(), 0, 21, 0, 3, 0, tile, 2), TZE_RASTER_COLUMN_NOEXIST);
  db_rollback_ddlsql(conn.get());
}

TEST_F(RasterStreams, AQueryOfARasterTableReadsItsTiles) {
  int spec[DB_STREAM_SPEC_LEN] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, 102400};
  TestStream s(conn.get(), spec, &caller);
  TestSelect select({u"objectid", u"img"}, {u"images"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), select.get(), nullptr, nullptr, nullptr), 0) << conn.log();
  EXPECT_EQ(s->rastercolumn_id, 2);
  const int32_t bands[] = {2};
  _DB_RasterConstraint c{0, 1, bands, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(DB_stream_set_raster_constraint(s.get(), &c, 0, 0, 4096), 0);
  ASSERT_EQ(DB_stream_init_raster_query(s.get()), 0) << conn.log();
  EXPECT_EQ(tiles(s.get(), 1), "12:0:0:0:1:t ");
  // A query that does not name the raster column leaves the stream without one.
  TestStream plain(conn.get(), spec, &caller);
  TestSelect ids({u"objectid"}, {u"images"});
  ASSERT_EQ(DB_stream_init_query_layer(plain.get(), ids.get(), nullptr, nullptr, nullptr), 0) << conn.log();
  EXPECT_EQ(plain->rastercolumn_id, 0);
  EXPECT_EQ(DB_stream_init_raster_query(plain.get()), TZE_RASTER_COLUMN_NOEXIST);
}

// Each row a query delivers carries its raster's id in the raster column and the raster's bands beside it, in
// sequence order; a row without a raster has none.
TEST_F(RasterStreams, QueryRowsCarryTheBandsOfTheirRaster) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 2), (2, NULL), "
                                                     "(3, 1), (4, 2)")));
  // Raster 1's band sequence runs against its band ids.
  db.exec("UPDATE " + q("tze_bnd_2") + " SET sequence_nbr = sequence_nbr + 10 WHERE raster_id = 1; UPDATE " +
          q("tze_bnd_2") + " SET sequence_nbr = 14 - sequence_nbr WHERE raster_id = 1");
  int spec[DB_STREAM_SPEC_LEN] = {1024, 65536, 100, 100, 8192, 65536, 0, 0, 10, 102400};
  TestStream s(conn.get(), spec, &caller);
  TestSelect select({u"objectid", u"img"}, {u"images"}, u"", {u"ORDER BY objectid"});
  ASSERT_EQ(DB_stream_init_query_layer(s.get(), select.get(), nullptr, nullptr, nullptr), 0) << conn.log();
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  ASSERT_EQ(DB_stream_describe_sql(s.get(), nullptr, &count, &defs, nullptr), 0) << conn.log();
  ASSERT_EQ(count, 2);
  EXPECT_EQ(defs[1].type, 9);
  _TZ_RowPointers row{count, defs, nullptr, nullptr};
  ASSERT_EQ(TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT), 0);
  ASSERT_EQ(DB_stream_execute_query(s.get(), 0, 0, nullptr, row.values), 0) << conn.log();
  // Per row: "raster id: band id/sequence/raster id ...".
  std::vector<std::string> got;
  _TZ_RasterBandRecord* bands = nullptr;
  int32_t n = 0, id = 0;
  int status;
  while ((status = DB_stream_fetch_row(s.get(), 0, row.values, row.indicators, nullptr, &id)) == 0) {
    const auto* raster = static_cast<const int32_t*>(row.values[1]);
    std::string line = row.indicators[1] == TZ_IND_NULL ? "null:" : std::to_string(*raster) + ":";
    EXPECT_EQ(DB_stream_get_row_bands(s.get(), &bands, &n), 0);
    for (int32_t i = 0; i < n; ++i) {
      line += " " + std::to_string(bands[i].rasterband_id) + "/" + std::to_string(bands[i].sequence_nbr) + "/" +
              std::to_string(bands[i].raster_id);
      EXPECT_EQ(bands[i].rastercolumn_id, 2);
      EXPECT_EQ(bands[i].band_width, 64);
    }
    got.push_back(line);
  }
  EXPECT_EQ(status, TZE_FINISHED) << conn.log();
  EXPECT_EQ(got, (std::vector<std::string>{"2: 21/1/2 22/2/2", "null:", "1: 13/1/1 12/2/1 11/3/1",
                                           "2: 21/1/2 22/2/2"}));
  std::free(bands);
  TZS_free_row_pointers(&row);
  std::free(defs);
  int32_t none = 0;
  EXPECT_EQ(DB_stream_get_row_bands(s.get(), nullptr, &none), TZE_INVALID_POINTER);
}

TEST_F(RasterStreams, AnUpdateFindsTheRasterItTargets) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2), (3, NULL)")));
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
  const std::vector<TestRegistry::Column> table = {{u"objectid", 2, 0, 1}, {u"img", 9, 0, 4}};
  TestColumns cols(table, {u"img", u"objectid"});
  TestRow row(2);
  row.i32(0, 2).i32(1, 2);
  auto by_where = [&](const char16_t* clause, const char16_t* column, int32_t* id, int use_row_id = 0) {
    TestStream s(conn.get(), nullptr, &caller);
    const size_t n = std::char_traits<char16_t>::length(clause) + 1;
    auto* where = static_cast<char16_t*>(std::calloc(n, sizeof(char16_t)));
    std::memcpy(where, clause, n * sizeof(char16_t));
    int status = DB_stream_init_update_table(s.get(), &reg, u"images", cols.count(), cols.names(), where);
    if (status == 0) status = DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs());
    if (status == 0) status = DB_stream_query_raster_id(s.get(), &reg, nullptr, column, row.values(),
                                                        row.indicators(), use_row_id, id);
    return status;
  };
  int32_t id = -1;
  EXPECT_EQ(by_where(u"objectid = 2", nullptr, &id), 0) << conn.log();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(by_where(u"objectid <= 2", nullptr, &id), TZE_NOT_IMPLEMENTED) << "two rasters";
  EXPECT_EQ(id, 0);
  EXPECT_EQ(by_where(u"objectid <= 2", u"objectid", &id), 0) << "a column named: the first row's";
  EXPECT_EQ(id, 1);
  EXPECT_EQ(by_where(u"objectid = 9", nullptr, &id), TZE_RASTER_NOEXIST);
  EXPECT_EQ(by_where(u"objectid = 1", u"img", &id, 1), 0);
  EXPECT_EQ(id, 2) << "the stream's raster column: the row's last value";

  // One row by its id; a row-id column that is the raster column notes the id at set-up.
  TestStream one_row(conn.get(), nullptr, &caller);
  ASSERT_EQ(DB_stream_init_set_row(one_row.get(), &reg, 1, cols.count(), cols.names(), 0), 0) << conn.log();
  EXPECT_EQ(DB_stream_query_raster_id(one_row.get(), &reg, nullptr, nullptr, row.values(), row.indicators(), 0, &id),
            0) << conn.log();
  EXPECT_EQ(id, 1);
  _TZ_Registration by_raster = reg;
  TZS_wstrlcpy(by_raster.rowid_column, u"img");
  TestStream noted(conn.get(), nullptr, &caller);
  ASSERT_EQ(DB_stream_init_set_row(noted.get(), &by_raster, 2, cols.count(), cols.names(), 0), 0) << conn.log();
  EXPECT_EQ(DB_stream_query_raster_id(noted.get(), &by_raster, nullptr, u"img", row.values(), row.indicators(), 0, &id),
            0);
  EXPECT_EQ(id, 2);
  db_rollback_ddlsql(conn.get());
}

// A versioned row's raster is the one of the version the edit state sees: state 5 replaced row 1's version
// (raster 1 in the base table) with one holding raster 2, deleted row 2, which state 0 still sees, and added row 3
// holding raster 1. A selection of several rows as the state sees them names no one raster: -83, and no id.
TEST_F(RasterStreams, AVersionedUpdateFindsTheRasterItsStateSees) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("images") + " VALUES (1, 1), (2, 2)")));
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
  ensure_admin_role();
  reg.object_flags |= TZ_REG_MULTIVERSION;
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << conn.log();
  for (const char* sql : {"INSERT INTO tze.states VALUES (5, current_user, now(), NULL, 0, 5)",
                          "INSERT INTO tze.state_lineages VALUES (5, 0), (5, 5)"})
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16(sql)));
  for (const std::string& sql :
       {"INSERT INTO " + q("a1") + " (objectid, img, tze_state_id) VALUES (1, 2, 5), (3, 1, 5)",
        "INSERT INTO " + q("d1") + " VALUES (0, 1, 5), (0, 2, 5)"})
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16(sql)));
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  const std::vector<TestRegistry::Column> table = {{u"objectid", 2, 0, 1}, {u"img", 9, 0, 4}};
  TestColumns cols(table, {u"img", u"objectid"});
  TestRow row(2);
  _SV_StateSelectTable entry{};
  TZS_wstrlcpy(entry.table_name, u"images");
  TZS_wstrlcpy(entry.rowid_column, u"objectid");
  entry.registration_id = 1;
  _SV_StateSelectInfo ssi{};
  ssi.kind = 2;
  ssi.tables = &entry;
  ssi.table_count = 1;
  struct Case {
    const char* what;
    int64_t state;
    const char16_t* where;  // null: the row of id `rowid`
    int32_t rowid;
    int status;
    int32_t raster;
  } cases[] = {
      {"state 5's own version", 5, u"objectid = 1", 0, 0, 2},
      {"by row id", 5, nullptr, 1, 0, 2},
      {"a qualified condition", 5, u"images.img > 1", 0, 0, 2},
      {"a row state 5 deleted", 5, u"objectid = 2", 0, TZE_RASTER_NOEXIST, 0},
      {"two rows in the business table, one as state 5 sees them", 5, u"objectid <= 2", 0, 0, 2},
      {"one row in the business table, two as state 5 sees them", 5, u"objectid <> 2", 0, TZE_NOT_IMPLEMENTED, 0},
      {"the base state sees the business rows", 0, u"objectid = 1", 0, 0, 1},
      {"two rows in the base state", 0, u"objectid <= 2", 0, TZE_NOT_IMPLEMENTED, 0},
  };
  for (const Case& c : cases) {
    ssi.state_id = c.state;
    TestStream s(conn.get(), nullptr, &caller);
    int status = 0;
    if (c.where != nullptr) {
      const size_t n = std::char_traits<char16_t>::length(c.where) + 1;
      auto* where = static_cast<char16_t*>(std::calloc(n, sizeof(char16_t)));
      std::memcpy(where, c.where, n * sizeof(char16_t));
      status = DB_stream_init_update_table(s.get(), &reg, u"images", cols.count(), cols.names(), where);
    } else {
      status = DB_stream_init_set_row(s.get(), &reg, c.rowid, cols.count(), cols.names(), 0);
    }
    if (status == 0) status = DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs());
    ASSERT_EQ(status, 0) << c.what << "\n" << conn.log();
    int32_t id = -1;
    EXPECT_EQ(DB_stream_query_raster_id(s.get(), &reg, &ssi, nullptr, row.values(), row.indicators(), 0, &id),
              c.status)
        << c.what << "\n" << conn.log();
    EXPECT_EQ(id, c.raster) << c.what;
  }
  db_rollback_ddlsql(conn.get());
}

}  // namespace
