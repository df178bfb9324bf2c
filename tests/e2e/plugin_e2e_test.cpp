// plugin_e2e_test.cpp: server-side functions through the listener, a session and the client: a plug-in's rows
// read through a query stream row by row, a query's rows filtered through a plug-in, rows sent to a plug-in one by
// one and in buffers, and the refusals: names that leave the plug-in folder, a missing plug-in, one without all
// its entries, one that refuses to start or fails on a row, and one that ends its process (the listener then
// still serves a new client).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_deadline.h"
#include "test_query_session.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

using pelmar::testing::QuerySession;

namespace {

namespace fs = std::filesystem;

class Plugins : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(TESTSSA_PLUGIN, inst.home + "/ssa/libtestssa.so");
    fs::copy_file(TESTSSA_PARTIAL_PLUGIN, inst.home + "/ssa/libtestssa_partial.so");
    fs::copy_file(TESTSSA_PLUGIN, inst.home + "/ssa/libtestssa2.so");
    // A library beside the folder, which no name may reach.
    fs::copy_file(TESTSSA_PLUGIN, inst.home + "/libtestssa.so");
    fs::create_symlink(inst.home + "/libtestssa.so", inst.home + "/ssa/libescape.so");
    sink = inst.home + "/tmp/sink.txt";
  }

  // Starts the plug-in on the stream with a command and its arguments (texts and integers in order).
  int invoke(int16_t direction, const std::vector<std::string>& texts, const char* library = "testssa",
             std::vector<int32_t> numbers = {}) {
    std::vector<std::u16string> wide;
    for (const std::string& t : texts) wide.push_back(pelmar::testing::u16(t));
    std::vector<_TZ_ParamInfo> inputs;
    std::vector<const void*> values;
    // The command, then the numbers, then the other texts: the order the plug-in reads.
    inputs.push_back({5, int32_t(wide[0].size())});
    values.push_back(wide[0].c_str());
    for (int32_t& n : numbers) {
      inputs.push_back({2, 4});
      values.push_back(&n);
    }
    for (size_t i = 1; i < wide.size(); ++i) {
      inputs.push_back({5, int32_t(wide[i].size())});
      values.push_back(wide[i].c_str());
    }
    return TZ_stream_invoke_ssa(stream, direction, int16_t(inputs.size()), inputs.data(), values.data(), library);
  }

  struct Row {
    int32_t id;
    std::string label;
    bool score_null;
    double score;
  };

  std::vector<Row> fetch_rows(int* end = nullptr) {
    std::vector<Row> rows;
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      Row r{};
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &r.id), 0);
      char buf[64] = {0};
      if (TZ_stream_get_string(stream, 2, buf, sizeof buf) == 0) r.label = buf;
      int s = TZ_stream_get_double(stream, 3, &r.score);
      r.score_null = s == -1004;
      rows.push_back(r);
    }
    if (end != nullptr) *end = rc;
    return rows;
  }

  std::vector<std::string> sink_lines() {
    std::ifstream f(sink);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  TZ_EXTENDED_ERROR ext_error() {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    return xe;
  }

  // A label column value and an id for a row sent to the plug-in.
  void set_row(int32_t id, const std::string& label) {
    ASSERT_EQ(TZ_stream_set_value(stream, 1, &id), 0);
    std::u16string w = pelmar::testing::u16(label);
    ASSERT_EQ(TZ_stream_set_value(stream, 2, w.c_str()), 0);
  }

  // The session's threads now.
  std::set<std::string> session_threads() {
    const std::string tasks = "/proc/" + std::to_string(TZ_connection_get_session_pid(conn)) + "/task";
    std::set<std::string> ids;
    for (const auto& e : fs::directory_iterator(tasks)) ids.insert(e.path().filename().string());
    return ids;
  }

  // Which connection back into the session the library's next function is handed (the "whose" function's row).
  std::string loop_back_of(const char* library = "testssa") {
    if (invoke(1, {"whose"}, library) != 0 || TZ_stream_execute_ssa(stream) != 0) return "failed: " + stream_error();
    const std::vector<Row> rows = fetch_rows();
    return rows.size() == 1 ? rows[0].label : "no row";
  }

  // Opens a user transaction and writes row (7, "d7") into the user's table drafts through a new stream
  // (*writer), leaving it uncommitted.
  void write_draft(TZ_STREAM** writer) {
    ASSERT_EQ(TZ_stream_create(conn, writer), 0);
    ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
    const char* columns[] = {"objectid", "name"};
    ASSERT_EQ(TZ_stream_insert_table(*writer, "drafts", 2, columns), 0);
    const int32_t draft = 7;
    const std::u16string draft_name = u"d7";
    ASSERT_EQ(TZ_stream_set_value(*writer, 1, &draft), 0);
    ASSERT_EQ(TZ_stream_set_value(*writer, 2, draft_name.c_str()), 0);
    ASSERT_EQ(TZ_stream_execute_insert(*writer), 0);
  }

  using ShapePtr = std::unique_ptr<HxShape, void (*)(HxShape*)>;
  // The square of kCorners on a reference of origin (-100, -100) and 1000 units (null, and a failure, when it
  // cannot be made).
  static ShapePtr square() {
    HxCoordRef* cr = nullptr;
    HxShape* shape = nullptr;
    bool made = HxCoordRefCreate(&cr) == 0 && HxCoordRefSetXY(cr, -100, -100, 1000) == 0 &&
                HxShapeCreate(cr, &shape) == 0;
    HxCoordRefFree(cr);
    made = made && HxShapeGeneratePolygon(4, 1, nullptr, kCorners.data(), nullptr, nullptr, shape) == 0;
    EXPECT_TRUE(made);
    if (!made) {
      HxShapeFree(shape);
      shape = nullptr;
    }
    return ShapePtr(shape, &HxShapeFree);
  }
  static inline const std::vector<HxPoint> kCorners = {{1, 1}, {5, 1}, {5, 4}, {1, 4}};

  std::string sink;
};

TEST_F(Plugins, PluginRowsAreReadRowByRowAndAStreamRunsItAgain) {
  open_stream();
  ASSERT_EQ(invoke(1, {"rows", "p-"}, "testssa", {9}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_num_result_columns(stream), 3);
  _DB_ColumnDefinition def{};
  ASSERT_EQ(TZ_stream_describe_column(stream, 2, &def), 0);
  EXPECT_EQ(def.type, 5);
  EXPECT_EQ(def.size, 40);
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  int end = 0;
  std::vector<Row> rows = fetch_rows(&end);
  EXPECT_EQ(end, TZE_FINISHED);
  ASSERT_EQ(rows.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    const int id = i + 1;
    EXPECT_EQ(rows[size_t(i)].id, id);
    EXPECT_EQ(rows[size_t(i)].label, "p-" + std::to_string(id));
    EXPECT_EQ(rows[size_t(i)].score_null, id % 4 == 0) << id;
    if (id % 4 != 0) { EXPECT_DOUBLE_EQ(rows[size_t(i)].score, id * 1.5); }
  }
  // A second function of the same library on the stream, and one that gives no row at all.
  ASSERT_EQ(invoke(1, {"rows", "q-"}, "libtestssa.so", {2}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  rows = fetch_rows(&end);
  EXPECT_EQ(end, TZE_FINISHED);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].label, "q-2");
  ASSERT_EQ(invoke(1, {"rows", "none"}, "testssa.DLL", {0}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  EXPECT_TRUE(fetch_rows(&end).empty());
  EXPECT_EQ(end, TZE_FINISHED);
}

TEST_F(Plugins, AQueryIsFilteredThroughThePlugin) {
  inst.db.exec("CREATE TABLE " + schema + ".things (objectid integer PRIMARY KEY, name varchar(20))");
  inst.db.exec("INSERT INTO " + schema + ".things SELECT g, 'n' || g FROM generate_series(1, 10) g");
  register_table(20, "things");
  open_stream();
  struct Case {
    const char* filter;
    std::vector<int32_t> ids;
  } cases[] = {
      {"even", {2, 4, 6, 8, 10}},
      {"twice even", {2, 2, 4, 4, 6, 6, 8, 8, 10, 10}},
      {"even tail", {2, 4, 6, 8, 10, 1000}},
      {"all", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_EQ(TZ_stream_query_with_info(stream, query({"things"}, {"objectid", "name"}, nullptr)), 0);
    ASSERT_EQ(TZ_stream_set_ssa_filter(stream, "testssa", c.filter), 0) << stream_error();
    ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      int32_t id = 0;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      ids.push_back(id);
      char buf[32] = {0};
      if (TZ_stream_get_string(stream, 2, buf, sizeof buf) == 0) names.push_back(buf);
    }
    EXPECT_EQ(rc, TZE_FINISHED);
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.ids);
    // Every row but the plug-in's own last one keeps its name.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "n" + std::to_string(ids[i]));
  }
  // A filter the plug-in refuses; the stream's query then runs without one.
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"things"}, {"objectid", "name"}, nullptr)), 0);
  EXPECT_EQ(TZ_stream_set_ssa_filter(stream, "testssa", "fail"), -188);
  EXPECT_EQ(ext_error().dbms_error, -7001);
  EXPECT_EQ(read_ids().size(), 10u);
}

TEST_F(Plugins, RowsGoToThePluginOneByOneAndInBuffers) {
  open_stream();
  ASSERT_EQ(invoke(2, {"sink", sink}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_num_result_columns(stream), 2);
  for (int32_t id : {1, 2, 3}) {
    set_row(id, "row" + std::to_string(id));
    ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  }
  EXPECT_EQ(sink_lines(), (std::vector<std::string>{"1|row1", "2|row2", "3|row3"}));
  // A row the plug-in refuses answers its failure with the plug-in's code and text.
  set_row(13, "bad");
  EXPECT_EQ(TZ_stream_execute_ssa(stream), -188);
  TZ_EXTENDED_ERROR xe = ext_error();
  EXPECT_EQ(xe.dbms_error, -7013);
  EXPECT_STREQ(xe.err_msg1, "unlucky row 13");
  EXPECT_EQ(sink_lines().size(), 3u);

  // Buffered: many rows, all with the plug-in after the flush.
  std::remove(sink.c_str());
  ASSERT_EQ(invoke(2, {"sink", sink}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  constexpr int kRows = 700;
  for (int32_t id = 100; id < 100 + kRows; ++id) {
    set_row(id, "b" + std::to_string(id));
    ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  }
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  std::vector<std::string> lines = sink_lines();
  ASSERT_EQ(lines.size(), size_t(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(lines[size_t(i)], std::to_string(100 + i) + "|b" + std::to_string(100 + i));

  // A refused row in a buffer comes back at the flush, and the rows before it went.
  std::remove(sink.c_str());
  for (int32_t id : {11, 12, 13, 14}) {
    set_row(id, "c");
    ASSERT_EQ(TZ_stream_execute_ssa(stream), 0);
  }
  EXPECT_EQ(TZ_stream_flush_buffered_writes(stream), -188);
  EXPECT_EQ(ext_error().dbms_error, -7013);
  EXPECT_EQ(sink_lines(), (std::vector<std::string>{"11|c", "12|c"}));
}

// A shape column the plug-in described has no layer: the client's shapes take the reference the plug-in set for
// them, one row per request and in buffers.
TEST_F(Plugins, ShapesSentToThePluginTakeTheReferenceItSet) {
  open_stream();
  ASSERT_EQ(invoke(2, {"trace", sink}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_num_result_columns(stream), 2);
  const ShapePtr shape = square();
  ASSERT_NE(shape, nullptr);
  ASSERT_EQ(TZS_allocate_for_compression(shape.get(), 0), 0);
  ASSERT_EQ(TZS_feature_compress(shape.get(), 0), 0);
  auto send = [&](int32_t id) {
    EXPECT_EQ(TZ_stream_set_value(stream, 1, &id), 0);
    EXPECT_EQ(TZ_stream_set_value(stream, 2, shape.get()), 0);
    return TZ_stream_execute_ssa(stream);
  };
  ASSERT_EQ(send(1), 0) << stream_error();
  ASSERT_EQ(send(2), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  ASSERT_EQ(send(3), 0) << stream_error();
  ASSERT_EQ(send(4), 0) << stream_error();
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  EXPECT_EQ(sink_lines(), (std::vector<std::string>{"1|1 1 5 4", "2|1 1 5 4", "3|1 1 5 4", "4|1 1 5 4"}));
}

TEST_F(Plugins, APluginReadsItsOwnSessionOverItsLoopBack) {
  inst.db.exec("CREATE TABLE " + schema + ".things (objectid integer PRIMARY KEY, name varchar(20))");
  inst.db.exec("INSERT INTO " + schema + ".things SELECT g, 'n' || g FROM generate_series(1, 5) g");
  register_table(20, "things");
  open_stream();
  ASSERT_GT(TZ_connection_get_session_pid(conn), 0);
  const std::set<std::string> threads = session_threads();
  auto loop_rows = [&] {
    EXPECT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
    std::vector<std::string> rows;
    for (const Row& r : fetch_rows()) rows.push_back(std::to_string(r.id) + "=" + r.label);
    return rows;
  };
  const std::vector<std::string> expected = {"1=loop:n1", "2=loop:n2", "3=loop:n3", "4=loop:n4", "5=loop:n5"};

  // The plug-in makes a stream, a query, an execute and fetches on its connection, inside its own entries; the
  // session serves them on its own thread.
  ASSERT_EQ(invoke(1, {"query", "things"}), 0) << stream_error();
  EXPECT_EQ(loop_rows(), expected);
  EXPECT_EQ(session_threads(), threads);
  // A second function of the same library keeps the connection; another library has one of its own.
  const std::string first = loop_back_of();
  ASSERT_EQ(first.rfind("0x", 0), 0u) << first;
  ASSERT_EQ(invoke(1, {"query", "things"}), 0) << stream_error();
  EXPECT_EQ(loop_rows(), expected);
  EXPECT_EQ(loop_back_of(), first);
  ASSERT_EQ(invoke(1, {"query", "things"}, "testssa2"), 0) << stream_error();
  EXPECT_EQ(loop_rows(), expected);
  const std::string second = loop_back_of("testssa2");
  EXPECT_NE(second, first);
  EXPECT_EQ(session_threads(), threads);
  // The plug-in works in the session's own transaction: it reads a row the session wrote and has not committed.
  inst.db.exec("CREATE TABLE " + schema + ".drafts (objectid integer, name varchar(20))");
  TZ_STREAM* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(write_draft(&writer));
  ASSERT_EQ(invoke(1, {"query", "drafts"}, "testssa2"), 0) << stream_error();
  EXPECT_EQ(loop_rows(), std::vector<std::string>{"7=loop:d7"});
  EXPECT_TRUE(inst.db.query("SELECT name FROM " + schema + ".drafts").empty());
  ASSERT_EQ(TZ_connection_rollback_transaction(conn), 0);
  ASSERT_EQ(TZ_stream_free(writer), 0);
  // Freeing the stream keeps the libraries' connections: a new stream's function of a kept library is served over
  // the same one.
  ASSERT_EQ(TZ_stream_free(stream), 0);
  stream = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  EXPECT_EQ(loop_back_of(), first);
  EXPECT_EQ(loop_back_of("testssa2"), second);

  // Request 23 on the loop-back ends that connection only: the session serves on, and the next function gets a
  // connection anew.
  ASSERT_EQ(invoke(1, {"end"}), 0) << stream_error();
  EXPECT_TRUE(loop_rows().empty());
  const std::string anew = loop_back_of();
  ASSERT_EQ(anew.rfind("0x", 0), 0u) << anew;
  EXPECT_NE(anew, first);
  EXPECT_EQ(loop_back_of("testssa2"), second);
  ASSERT_EQ(invoke(1, {"query", "things"}), 0) << stream_error();
  EXPECT_EQ(loop_rows(), expected);
  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"things"}, {"objectid", "name"}, nullptr)), 0);
  EXPECT_EQ(read_ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(session_threads(), threads);
}

TEST_F(Plugins, AWriteSetUpOnAPluginStreamWritesTheRowsThePluginGives) {
  inst.db.exec("CREATE TABLE " + schema + ".notes (id integer, name varchar(20))");
  auto stored = [&] { return inst.db.query("SELECT id || '|' || name FROM " + schema + ".notes ORDER BY id"); };
  const char* columns[] = {"id", "name"};
  open_stream();
  // Inserts, one row per request and buffered: each row becomes the two the plug-in gives.
  ASSERT_EQ(invoke(2, {"transform", "it"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_insert_table(stream, "notes", 2, columns), 0) << stream_error();
  for (int32_t id : {1, 2}) {
    set_row(id, "ab" + std::to_string(id));
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  for (int32_t id : {3, 4}) {
    set_row(id, "ab" + std::to_string(id));
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  EXPECT_EQ(stored(), (std::vector<std::string>{"1|AB1", "2|AB2", "3|AB3", "4|AB4", "101|ab1!", "102|ab2!",
                                                "103|ab3!", "104|ab4!"}));
  // A row the plug-in refuses answers its failure, and nothing of it is stored.
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 0), 0);
  set_row(13, "x");
  EXPECT_EQ(TZ_stream_execute_insert(stream), -188);
  EXPECT_EQ(ext_error().dbms_error, -7013);
  EXPECT_EQ(stored().size(), 8u);

  // An update by where clause takes the plug-in's first row as the new values; a plug-in that gives none leaves
  // the rows as they are.
  const char* name[] = {"name"};
  for (const char* kinds : {"t", "0t"}) {
    SCOPED_TRACE(kinds);
    ASSERT_EQ(invoke(2, {"transform", kinds}), 0) << stream_error();
    ASSERT_EQ(TZ_stream_update_table(stream, "notes", 1, name, "id = 1"), 0) << stream_error();
    const std::u16string value = pelmar::testing::u16(std::string("new") + kinds);
    ASSERT_EQ(TZ_stream_set_value(stream, 1, value.c_str()), 0);
    EXPECT_EQ(TZ_stream_execute_update(stream), 0) << stream_error();
  }
  EXPECT_EQ(stored()[0], "1|NEWT");

  // Updates by row id, one by one and buffered, take the plug-in's first row.
  inst.db.exec("CREATE TABLE " + schema + ".things (objectid integer PRIMARY KEY, name varchar(20))");
  inst.db.exec("INSERT INTO " + schema + ".things SELECT g, 'n' || g FROM generate_series(1, 4) g");
  register_table(20, "things");
  ASSERT_EQ(invoke(2, {"transform", "ti"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_update_row(stream, "things", 1, name), 0) << stream_error();
  auto update = [&](int32_t id, const std::string& text) {
    const std::u16string value = pelmar::testing::u16(text);
    EXPECT_EQ(TZ_stream_set_value(stream, 1, value.c_str()), 0);
    EXPECT_EQ(TZ_stream_set_value(stream, 2, &id), 0);
    return TZ_stream_execute_update_row(stream);
  };
  ASSERT_EQ(update(2, "qq"), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  ASSERT_EQ(update(3, "rr"), 0) << stream_error();
  ASSERT_EQ(update(4, "ss"), 0) << stream_error();
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  EXPECT_EQ(inst.db.query("SELECT objectid || '|' || name FROM " + schema + ".things ORDER BY objectid"),
            (std::vector<std::string>{"1|n1", "2|QQ", "3|RR", "4|SS"}));
}

// The raster ids of a plug-in's rows go into a table's raster column like any write's: a row naming a raster the
// column holds is stored, one naming none is refused by the column's check, with nothing of it stored.
TEST_F(Plugins, APluginsRowsWriteRasterIdsIntoARasterColumn) {
  inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', ''), "
               "('DEFAULTS', 'BND_STORAGE', ''), ('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '')"
               " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
               "CREATE TABLE " + schema + ".pics (id integer, img integer)");
  open_stream();
  _TZ_RasterColumnRecord made{};
  TZS_wstrcpy(made.table_name, u"pics");
  TZS_wstrcpy(made.raster_column, u"img");
  made.minimum_id = 1;
  ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << stream_error();
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "pics", "img", &c), 0);
  TZ_rastercolumn_free(&c);
  // Rasters 1 to 120 exist.
  inst.db.exec("INSERT INTO " + schema + ".tze_ras_" + std::to_string(c.rastercolumn_id) +
               " (raster_id) SELECT g FROM generate_series(1, 120) g");
  auto stored = [&] { return inst.db.query("SELECT id || '|' || img FROM " + schema + ".pics ORDER BY id"); };

  // Each row becomes two: itself and one with both integers + 100.
  ASSERT_EQ(invoke(2, {"transform", "ii"}), 0) << stream_error();
  const char* columns[] = {"id", "img"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "pics", 2, columns), 0) << stream_error();
  auto insert = [&](int32_t id, int32_t img) {
    EXPECT_EQ(TZ_stream_set_value(stream, 1, &id), 0);
    EXPECT_EQ(TZ_stream_set_value(stream, 2, &img), 0);
    return TZ_stream_execute_insert(stream);
  };
  ASSERT_EQ(insert(1, 7), 0) << stream_error();
  EXPECT_EQ(stored(), (std::vector<std::string>{"1|7", "101|107"}));
  // Raster 150 does not exist: the plug-in's second row is refused; its first was stored as the row it is.
  EXPECT_EQ(insert(2, 50), TZE_DBMS_ERROR);
  EXPECT_EQ(ext_error().dbms_error, -746);
  EXPECT_EQ(stored(), (std::vector<std::string>{"1|7", "2|50", "101|107"}));
}

TEST_F(Plugins, AShapeGoesToThePluginAndItsShapesComeBack) {
  open_stream();
  const ShapePtr shape = square();
  ASSERT_NE(shape, nullptr);
  const std::vector<HxPoint>& corners = kCorners;
  const std::u16string command = u"shape";
  const _TZ_ParamInfo inputs[] = {{5, int32_t(command.size())}, {8, 0}};
  const void* values[] = {command.c_str(), shape.get()};
  // A missing plug-in still takes the shape's reference first; the session then serves the same call.
  EXPECT_EQ(TZ_stream_invoke_ssa(stream, 1, 2, inputs, values, "missing"), -183);
  // Row 1 is the shape as sent, row 2 the same moved by (10, 10), row 3 as well on a reference of its own; in
  // buffers, and then out of band (buffers smaller than a row).
  for (const bool out_of_band : {false, true}) {
    SCOPED_TRACE(out_of_band ? "out of band" : "in buffers");
    if (out_of_band) {
      const int32_t spec[10] = {32, 64, 1, 0, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
    }
    ASSERT_EQ(TZ_stream_invoke_ssa(stream, 1, 2, inputs, values, "testssa"), 0) << stream_error();
    ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
    std::vector<int32_t> ids;
    HxShape got{};
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      int32_t id = 0;
      ASSERT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      ids.push_back(id);
      ASSERT_EQ(TZ_stream_get_shape(stream, 2, &got), 0);
      int32_t n = 0;
      ASSERT_EQ(HxShapeGetNumPoints(&got, 0, 0, &n), 0);
      std::vector<HxPoint> points(static_cast<size_t>(n));
      ASSERT_EQ(HxShapeGetPoints(&got, 0, 0, &n, points.data(), nullptr, nullptr), 0);
      std::set<std::pair<double, double>> seen, wanted;
      for (const HxPoint& p : points) seen.insert({p.x, p.y});
      const double d = id == 1 ? 0 : 10;
      for (const HxPoint& p : corners) wanted.insert({p.x + d, p.y + d});
      EXPECT_EQ(seen, wanted) << id;
      // The third row's shape comes with the reference it was made on.
      double fx = 0, fy = 0, units = 0;
      ASSERT_EQ(HxCoordRefGetXY(got.coordref, &fx, &fy, &units), 0);
      EXPECT_EQ(fx, id == 3 ? -90 : -100) << id;
      EXPECT_EQ(units, 1000);
    }
    HxsShapeClear(&got);
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  }
}

TEST_F(Plugins, ABufferedWriteHandsThePluginItsShapesAsTheClientPackedThem) {
  inst.db.exec("CREATE TABLE " + schema + ".looks (objectid integer PRIMARY KEY, id integer, note varchar(40), "
               "shape geometry(Geometry, 3857))");
  register_table(30, "looks", "shape", 3);
  make_rowid_generator(30, "looks");
  open_stream();
  // A square whose ring turns clockwise, marked unverified: the session's check turns it before it is stored.
  std::vector<unsigned char> wkb = {1, 3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  for (double v : {0.0, 0.0, 0.0, 10.0, 10.0, 10.0, 10.0, 0.0, 0.0, 0.0}) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v);
    wkb.insert(wkb.end(), b, b + sizeof v);
  }
  HxShape* made = nullptr;
  ASSERT_EQ(HxShapeCreate(nullptr, &made), 0);
  const std::unique_ptr<HxShape, void (*)(HxShape*)> kept(made, &HxShapeFree);
  HxShape& square = *made;
  int32_t points = 0, entity = 0;
  ASSERT_EQ(TZS_comp_feature_from_wkb(&square, wkb.data(), int32_t(wkb.size()), &points, &entity), 0);
  square.numofpts = points;
  square.entity = int16_t(entity);
  square.flags |= HX_SHAPE_UNVERIFIED;
  const char* columns[] = {"id", "note", "shape"};
  auto send = [&](int32_t id, int32_t row_id) {
    EXPECT_EQ(TZ_stream_set_value(stream, 1, &id), 0);
    const std::u16string note = u"sent";
    EXPECT_EQ(TZ_stream_set_value(stream, 2, note.c_str()), 0);
    EXPECT_EQ(TZ_stream_set_value(stream, 3, &square), 0);
    if (row_id > 0) {
      EXPECT_EQ(TZ_stream_set_value(stream, 4, &row_id), 0);
    }
    return TZ_stream_execute_insert(stream);
  };
  // One row per request, the plug-in sees the checked shape; in buffers, the shape as the client packed it. What
  // it gives back is checked before it is stored, either way.
  auto seen = [&] {
    return inst.db.query("SELECT id || ' ' || note || ' ' || ST_IsPolygonCCW(shape) || ' ' || ST_Area(shape) FROM " +
                         schema + ".looks ORDER BY id");
  };
  const std::vector<std::string> expected = {"1 v ccw true 100", "2 u cw true 100", "3 u cw true 100"};
  ASSERT_EQ(invoke(2, {"look"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_insert_table(stream, "looks", 3, columns), 0) << stream_error();
  ASSERT_EQ(send(1, 0), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  ASSERT_EQ(send(2, 0), 0) << stream_error();
  ASSERT_EQ(send(3, 0), 0) << stream_error();
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  EXPECT_EQ(seen(), expected);
  EXPECT_EQ(inst.db.query("SELECT count(DISTINCT ST_AsText(shape)) FROM " + schema + ".looks"),
            std::vector<std::string>{"1"});

  // Updates by row id the same way.
  inst.db.exec("UPDATE " + schema + ".looks SET note = 'old'");
  const std::vector<std::string> ids = inst.db.query("SELECT objectid FROM " + schema + ".looks ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(invoke(2, {"look"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_update_row(stream, "looks", 3, columns), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 0), 0);
  ASSERT_EQ(send(1, std::stoi(ids[0])), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  ASSERT_EQ(send(2, std::stoi(ids[1])), 0) << stream_error();
  ASSERT_EQ(send(3, std::stoi(ids[2])), 0) << stream_error();
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  EXPECT_EQ(seen(), expected);
}

TEST_F(Plugins, APluginThatBreaksItsConnectionEndsItsLoopBackOnly) {
  inst.db.exec("CREATE TABLE " + schema + ".drafts (objectid integer, name varchar(20))");
  inst.db.exec("CREATE TABLE " + schema + ".things (objectid integer PRIMARY KEY, name varchar(20))");
  inst.db.exec("INSERT INTO " + schema + ".things SELECT g, 'n' || g FROM generate_series(1, 3) g");
  register_table(20, "things");
  open_stream();
  // The session's own transaction holds a row that nothing may roll back behind its back.
  TZ_STREAM* writer = nullptr;
  ASSERT_NO_FATAL_FAILURE(write_draft(&writer));

  // The answer to the cut request cannot be written: the loop-back's request loop ends, the plug-in's next call on
  // its connection answers -10, and the session goes on.
  ASSERT_EQ(invoke(1, {"break"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  const std::vector<Row> rows = fetch_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, TZE_NET_FAILURE);
  EXPECT_EQ(rows[0].label, "after break");
  ASSERT_EQ(TZ_connection_commit_transaction(conn), 0);
  ASSERT_EQ(TZ_stream_free(writer), 0);
  EXPECT_EQ(inst.db.query("SELECT objectid || name FROM " + schema + ".drafts"), std::vector<std::string>{"7d7"});
  // The next function of the library gets a loop-back connection anew.
  ASSERT_EQ(invoke(1, {"query", "things"}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  EXPECT_EQ(fetch_rows().size(), 3u);
}

TEST_F(Plugins, RefusalsAnswerTheirCodesAndTheSessionServesOn) {
  open_stream();
  struct Case {
    const char* library;
    const char* command;
    int code;
  } cases[] = {
      {"../ssa/testssa", "rows", -183},  // a path, even into the folder
      {"/tmp/libtestssa.so", "rows", -183},
      {"..", "rows", -183},
      {"ssa/../../testssa", "rows", -183},
      {"missing", "rows", -183},
      {"escape", "rows", -183},  // a link in the folder to a library outside it
      {"testssa_partial", "rows", -183},  // no SSA_get_last_error
      {"testssa", "fail", -188},
      {"testssa", "nonsense", -188},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + std::string(" ") + c.command);
    EXPECT_EQ(invoke(1, {c.command, "x"}, c.library, {3}), c.code);
    // Request 128 finds no plug-in on the stream after a refusal.
    EXPECT_EQ(TZ_stream_execute_ssa(stream), TZE_OUT_OF_CONTEXT);
  }
  EXPECT_NE(inst.session_log().find("Error loading SSA_get_last_error function in testssa_partial"), std::string::npos)
      << inst.session_log();
  // A refused start keeps the plug-in's code, the host's message naming the library and the plug-in's long text
  // cut to what the stream keeps.
  ASSERT_EQ(invoke(1, {"fail"}), -188);
  TZ_EXTENDED_ERROR xe = ext_error();
  EXPECT_EQ(xe.dbms_error, -7001);
  EXPECT_STREQ(xe.err_msg1, "Error while calling SSA_init() function in testssa.");
  EXPECT_EQ(std::string(xe.err_msg2).rfind("init refused: xxx", 0), 0u) << xe.err_msg2;
  // A fetch the plug-in fails ends the rows with -188 after the rows before it.
  ASSERT_EQ(invoke(1, {"rows", "fail-fetch"}, "testssa", {5}), 0);
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0);
  int end = 0;
  EXPECT_EQ(fetch_rows(&end).size(), 2u);
  EXPECT_EQ(end, -188);
  // Requests 123 and 124 take and give nothing, and the session still serves.
  EXPECT_EQ(TZ_stream_equivalence_rows(conn), 0);
  EXPECT_EQ(TZ_stream_unequivalence_rows(conn), 0);
  ASSERT_EQ(invoke(1, {"rows", "ok"}, "testssa", {4}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0);
  EXPECT_EQ(fetch_rows().size(), 4u);
}

TEST_F(Plugins, APluginThatAbortsEndsItsSessionOnly) {
  open_stream();
  EXPECT_EQ(invoke(1, {"abort"}), TZE_NET_FAILURE);
  TZ_stream_free(stream);
  stream = nullptr;
  TZ_connection_free(conn);
  conn = nullptr;
  // The listener serves a new client, whose plug-in works.
  open_stream();
  ASSERT_EQ(invoke(1, {"rows", "again"}, "testssa", {3}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0);
  EXPECT_EQ(fetch_rows().size(), 3u);
}

}  // namespace

// A session that loaded a plug-in keeps its state in the process (the library's own memory): with warm sessions
// on, it ends with its client rather than serve the next one; a session that loaded none is kept. The clients are of a login that is no superuser, whose sessions are kept.
TEST_F(Plugins, SessionThatLoadedAPluginIsNotKeptWarm) {
  pelmar::testing::TestRole login("plugin_warm");
  connect_login_ = login.name();
  connect_password_ = login.password();
  server_setting("WARMSESSIONS", 4);
  ASSERT_TRUE(restart_listener({"--spare-sessions", "1"})) << listener_log();
  // Without a plug-in: kept.
  TZ_CONNECTION* plain = nullptr;
  ASSERT_EQ(connect(&plain), 0);
  const int kept = TZ_connection_get_session_pid(plain);
  TZ_connection_free(plain);
  const std::string waits = "session " + std::to_string(kept) + " waits warm";
  ASSERT_TRUE(pelmar::testing::eventually([&] { return listener_log().find(waits) != std::string::npos; })) << listener_log();
  // The next client of the login gets it, loads a plug-in in it, and ends: the session ends with it.
  open_stream();
  ASSERT_EQ(TZ_connection_get_session_pid(conn), kept);
  ASSERT_EQ(invoke(1, {"rows", "w-"}, "testssa", {2}), 0) << stream_error();
  ASSERT_EQ(TZ_stream_execute_ssa(stream), 0) << stream_error();
  EXPECT_EQ(fetch_rows().size(), 2u);
  TZ_stream_free(stream);
  stream = nullptr;
  TZ_connection_free(conn);
  conn = nullptr;
  EXPECT_TRUE(pelmar::testing::eventually([&] { return kill(kept, 0) != 0; })) << listener_log();
  EXPECT_EQ(pelmar::testing::count_of(listener_log(), waits), 1u) << listener_log();
  TZ_CONNECTION* next = nullptr;
  ASSERT_EQ(connect(&next), 0);
  EXPECT_NE(TZ_connection_get_session_pid(next), kept);
  TZ_connection_free(next);
}
