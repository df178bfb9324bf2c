// locate_table_e2e_test.cpp: whole tables geocoded through a session: the test town's street file in the home's
// etc/ folder and its rule files in the instance's rule table, 10,000 addresses located into an output table and
// every row checked against the position its segment gives; a rerun adds nothing, two sessions locate at once, and
// a client killed in the middle of a run leaves only whole rows behind; a keyless run that fails leaves nothing, and
// the located shapes go into output layers in their own reference.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "build_paths.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_client_layers.h"
#include "test_deadline.h"
#include "test_direct.h"
#include "test_query_session.h"
#include "test_town.h"
#include "town_variant_scores.h"
#include "town_locator.h"
#include "town_locator_outputs.h"
#include "test_versioned_table.h"
#include "tze/tze_client_geocode.h"

namespace fs = std::filesystem;
using addrfind_test::Town;
using addrfind_test::TownSegment;
using pelmar::testing::hex;
using pelmar::testing::QuerySession;

namespace {

constexpr double kOffset = 0.00005;
constexpr int kRows = 10000;

using placesvc_test::Pairs;

using addrfind_test::town_edge_locator_props;

// One address of the input table and what it must locate to.
struct Known {
  int32_t id;
  std::string address, city, zip;
  int32_t fid;
  double x, y;
  int score;  // of the whole address on its segment
};

std::vector<Known> known_addresses(const Town& town) {
  std::vector<Known> out;
  for (int j = 0; j < 40 && int(out.size()) < kRows; ++j) {
    for (const TownSegment& s : town.segments) {
      if (int(out.size()) >= kRows) break;
      // Numbers well inside the block, both sides where the block has both.
      const bool right = j % 2 == 1 && s.right_high > 0;
      const int n = right ? s.right_low + 10 + 2 * (j / 2) : s.left_low + 10 + 2 * j;
      const auto a = addrfind_test::town_address(s, n, kOffset);
      out.push_back({int32_t(out.size() + 1), std::to_string(n) + " " + Town::street_text(s), s.city,
                     std::to_string(s.zip), s.fid, a.x, a.y, addrfind_test::full_score(s)});
    }
  }
  return out;
}

std::string sql_type(const TZ_COLUMN_DEF& c) {
  switch (c.tze_type) {
    case 1: return "smallint";
    case 2: return "integer";
    case 3: return "real";
    case 4: return "double precision";
    case 5: return "varchar(" + std::to_string(c.size) + ")";
    default: return "";
  }
}

std::string file_text(const std::string& name) {
  std::ifstream f(std::string(ADDRFIND_GEOCODE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class LocateTable : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    fs::create_directories(inst.home + "/ssa");
    fs::create_directories(inst.home + "/etc");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so");
    ASSERT_EQ(town.write(inst.home + "/etc/town.via"), "");
    inst.db.exec("CREATE TABLE IF NOT EXISTS tze.gcdrules (rule_name varchar(255) PRIMARY KEY, rule_data bytea)");
    inst.db.exec("GRANT SELECT ON tze.gcdrules TO PUBLIC");
    for (const char* name : {"us_addr.stn", "us_addr.mat", "us_intsec.stn", "us_intsec.mat", "us_tokens.tbl"})
      inst.db.exec(std::string("INSERT INTO tze.gcdrules VALUES ('") + name + "', decode('" + hex(file_text(name)) +
                   "', 'hex')) ON CONFLICT DO NOTHING");
    outputs = addrfind_test::town_locator_outputs(inst.home + "/etc/town.via", ADDRFIND_GEOCODE_DIR);
    ASSERT_FALSE(outputs.empty());
    for (size_t i = 0; i < outputs.size(); ++i) column_of[outputs[i].column_name] = int(i);
    for (const char* c : {"Status", "Score", "X", "Y", "Ref_ID"}) ASSERT_EQ(column_of.count(c), 1u) << c;
    known = known_addresses(town);
    ASSERT_EQ(int(known.size()), kRows);
    inst.db.exec("CREATE TABLE " + schema +
                 ".addresses (id integer PRIMARY KEY, address varchar(100), city varchar(40), zip varchar(10), "
                 "state varchar(4))");
    std::ostringstream sql;
    for (size_t i = 0; i < known.size(); ++i) {
      if (i % 1000 == 0) sql << (i > 0 ? ";" : "") << "INSERT INTO " << schema << ".addresses VALUES ";
      else sql << ",";
      const Known& k = known[i];
      sql << "(" << k.id << ",'" << k.address << "','" << k.city << "','" << k.zip << "','IL')";
    }
    inst.db.exec(sql.str());
    open_stream();
  }

  // The output table `name`: the key, then the written outputs in the types the locator gives.
  void make_output(const std::string& name) {
    std::string ddl = "CREATE TABLE " + schema + "." + name + " (addr_id integer";
    for (const char* c : {"Status", "Score", "X", "Y", "Ref_ID"})
      ddl += std::string(", ") + c + " " + sql_type(outputs[size_t(column_of[c])]);
    inst.db.exec(ddl + ")");
  }

  // The LocatorInfo text of a locate of the addresses into `table`.
  // `shape`: the output column that takes the located shape (none when empty).
  std::string info(const std::string& table, bool insert = true, int cache_size = 0, bool keys = true,
                   const std::string& shape = "") {
    Pairs pairs = town_edge_locator_props("town.via");
    for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
    for (const TZ_COLUMN_DEF& c : outputs) {
      const std::string n = c.column_name;
      const bool written = n == "Status" || n == "Score" || n == "X" || n == "Y" || n == "Ref_ID";
      pairs.push_back({"OutColumns", written ? n : c.tze_type == 8 ? shape : ""});
    }
    if (keys) {
      pairs.push_back({"InKeyColumns", "id"});
      pairs.push_back({"OutKeyColumns", "addr_id"});
    }
    pairs.push_back({"OutTable", table});
    if (insert) pairs.push_back({"OutTableInsertMode", "TRUE"});
    if (cache_size > 0) pairs.push_back({"BatchPresortCacheSize", std::to_string(cache_size)});
    return placesvc_test::locator_info(pairs);
  }

  // Every row of the output table, checked against its address: whole, on its segment, at its position.
  int check_output(const std::string& table) {
    const auto rows = inst.db.query("SELECT addr_id || '|' || status || '|' || score || '|' || ref_id || '|' || x || "
                                    "'|' || y FROM " + schema + "." + table + " ORDER BY addr_id");
    int whole = 0;
    for (const std::string& r : rows) {
      const std::vector<std::string> f = pelmar::testing::split_row(r);
      if (f.size() != 6) {
        ADD_FAILURE() << "a row with a null column: " << r;
        continue;
      }
      const Known& k = known[size_t(std::stoi(f[0]) - 1)];
      SCOPED_TRACE(k.address + ", " + k.city + " " + k.zip);
      EXPECT_EQ(f[1], "M");
      EXPECT_EQ(f[2], std::to_string(k.score));
      EXPECT_EQ(std::stoi(f[3]), k.fid);
      EXPECT_NEAR(std::stod(f[4]), k.x, 1e-6);
      EXPECT_NEAR(std::stod(f[5]), k.y, 1e-6);
      ++whole;
    }
    return whole;
  }

  int count(const std::string& table) { return inst.count("SELECT count(*) FROM " + schema + "." + table); }

  Town town;
  std::vector<TZ_COLUMN_DEF> outputs;
  std::map<std::string, int> column_of;
  std::vector<Known> known;
};

TEST_F(LocateTable, TenThousandAddressesEachAtItsKnownPositionAndARerunAddsNothing) {
  make_output("located");
  ASSERT_EQ(TZ_locate_table(stream, info("located").c_str(), "addresses", nullptr), 0) << stream_error();
  EXPECT_EQ(check_output("located"), kRows);
  // The progress the session logged: rows done of rows selected.
  EXPECT_NE(inst.session_log().find("10000 of 10000 rows located"), std::string::npos) << inst.session_log();
  ASSERT_EQ(TZ_locate_table(stream, info("located").c_str(), "addresses", nullptr), 0) << stream_error();
  EXPECT_EQ(count("located"), kRows);
}

TEST_F(LocateTable, AWhereClauseSelectsTheRowsAndUpdateModeWritesTheKeyedRows) {
  make_output("subset");
  // Loads of 200 rows: the input is read on between the writes of the run, which the session's commit after every
  // 1,000 edits must not end; the interval is the session's again afterwards.
  ASSERT_EQ(TZ_connection_set_autocommit(conn, 1000), 0);
  ASSERT_EQ(TZ_locate_table(stream, info("subset", true, 200).c_str(), "addresses", "id <= 1500"), 0)
      << stream_error();
  int32_t interval = 0;
  ASSERT_EQ(TZ_connection_get_autocommit(conn, &interval), 0);
  EXPECT_EQ(interval, 1000);
  EXPECT_EQ(check_output("subset"), 1500);
  EXPECT_NE(inst.session_log().find("Locate table into subset: done: 1500 of 1500 rows located, 1500 rows written"),
            std::string::npos)
      << inst.session_log();
  inst.db.exec("DELETE FROM " + schema + ".subset WHERE addr_id > 300");
  // Update mode: rows of the keys exist with other values and get the first candidate's.
  inst.db.exec("UPDATE " + schema + ".subset SET x = 0, y = 0, score = 0, status = 'U', ref_id = 0");
  ASSERT_EQ(TZ_locate_table(stream, info("subset", false, 100).c_str(), "addresses", "id <= 300"), 0)
      << stream_error();
  EXPECT_EQ(check_output("subset"), 300);
  EXPECT_EQ(count("subset"), 300);
}

TEST_F(LocateTable, TwoSessionsLocateAtOnce) {
  make_output("first");
  make_output("second");
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  TZ_STREAM* other_stream = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &other_stream), 0);
  int rc1 = -1, rc2 = -1;
  const std::string info1 = info("first"), info2 = info("second");
  std::thread t([&] {
    rc2 = TZ_locate_table(other_stream, info2.c_str(), "addresses", "id <= 3000");
  });
  rc1 = TZ_locate_table(stream, info1.c_str(), "addresses", "id > 7000");
  t.join();
  EXPECT_EQ(rc1, 0) << stream_error();
  EXPECT_EQ(rc2, 0) << inst.session_log();
  EXPECT_EQ(check_output("first"), 3000);
  EXPECT_EQ(check_output("second"), 3000);
  TZ_stream_free(other_stream);
  TZ_connection_free(other);
}

TEST_F(LocateTable, AClientKilledInTheMiddleLeavesWholeRowsOnly) {
  make_output("cut");
  // Loads of 1,000 rows: the run logs its progress after each thousand.
  const std::string text = info("cut", true, 1000);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TZ_CONNECTION* c = nullptr;
    TZ_STREAM* s = nullptr;
    if (connect(&c) != 0 || TZ_stream_create(c, &s) != 0) _exit(2);
    TZ_locate_table(s, text.c_str(), "addresses", nullptr);
    _exit(0);
  }
  // Killed once its run has said it is under way (the rows are not seen outside its transaction before its end).
  EXPECT_TRUE(pelmar::testing::eventually(
      [&] { return inst.session_log().find("Locate table into cut: so far") != std::string::npos; }, 120000))
      << inst.session_log();
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // A rerun started at once, while the killed client's session may still be running: it waits for that run to end
  // and finishes what it left, without a second row for any address.
  ASSERT_EQ(TZ_locate_table(stream, text.c_str(), "addresses", nullptr), 0) << stream_error();
  EXPECT_EQ(check_output("cut"), kRows);
  EXPECT_EQ(count("cut"), inst.count("SELECT count(DISTINCT addr_id) FROM " + schema + ".cut"));
  // The killed client's session found its client gone, stopped and ended its transaction.
  EXPECT_TRUE(pelmar::testing::eventually(
      [&] { return inst.session_log().find("Locate table into cut: stopped") != std::string::npos; }, 120000))
      << inst.session_log();
}

// Two runs into one output table at once: the second waits for the first to end and skips what it wrote.
TEST_F(LocateTable, TwoRunsIntoOneOutputTableFollowOneAnother) {
  make_output("shared");
  const std::string text = info("shared", true, 1000);
  TZ_CONNECTION* other = nullptr;
  ASSERT_EQ(connect(&other), 0);
  TZ_STREAM* other_stream = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &other_stream), 0);
  int first = -1;
  std::thread t([&] { first = TZ_locate_table(other_stream, text.c_str(), "addresses", nullptr); });
  // The second starts once the first has said it is under way (its rows not yet seen outside its transaction).
  EXPECT_TRUE(pelmar::testing::eventually(
      [&] { return inst.session_log().find("Locate table into shared: so far") != std::string::npos; }, 120000))
      << inst.session_log();
  const int second = TZ_locate_table(stream, text.c_str(), "addresses", nullptr);
  t.join();
  EXPECT_EQ(first, 0) << inst.session_log();
  EXPECT_EQ(second, 0) << stream_error();
  EXPECT_EQ(check_output("shared"), kRows);
  EXPECT_EQ(count("shared"), kRows);
  TZ_stream_free(other_stream);
  TZ_connection_free(other);
}

TEST_F(LocateTable, InStepsWithProgressAndACancelThatARerunFinishes) {
  make_output("stepped");
  const std::string text = info("stepped");
  struct Seen {
    std::vector<std::pair<int64_t, int64_t>> calls;
    int64_t stop_after = 0;
  } seen;
  auto progress = [](int64_t done, int64_t selected, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    s->calls.push_back({done, selected});
    return s->stop_after > 0 && done >= s->stop_after ? 77 : 0;
  };
  // Cancelled after the second step of 400: the two steps' rows stay, each whole.
  seen.stop_after = 800;
  EXPECT_EQ(TZ_locate_table_in_steps(stream, text.c_str(), "addresses", "id <= 2000", "id", 400, progress, &seen), 77);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<int64_t, int64_t>>{{400, 2000}, {800, 2000}}));
  EXPECT_EQ(check_output("stepped"), 800);
  // The rerun goes through every step; the rows located before are skipped, none written twice.
  seen = Seen{};
  ASSERT_EQ(TZ_locate_table_in_steps(stream, text.c_str(), "addresses", "id <= 2000", "id", 700, progress, &seen), 0)
      << stream_error();
  EXPECT_EQ(seen.calls, (std::vector<std::pair<int64_t, int64_t>>{{700, 2000}, {1400, 2000}, {2000, 2000}}));
  EXPECT_EQ(check_output("stepped"), 2000);
  // Refused before anything runs.
  EXPECT_EQ(TZ_locate_table_in_steps(stream, text.c_str(), "addresses", nullptr, "id; DROP TABLE x", 10, nullptr,
                                     nullptr),
            TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_locate_table_in_steps(stream, text.c_str(), "addresses", nullptr, "address", 10, nullptr, nullptr),
            TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(check_output("stepped"), 2000);
}

using Calls = std::vector<std::pair<int64_t, int64_t>>;

// One run followed by its client: told rows done of rows selected while it goes (rising, at the run's checks every
// 256 rows, a few a second at most) and once at its end with every row; the rows are those of a run not followed.
// A stop asked at that last message comes after the run ended: the session drops it, the run's 0 stands and the
// connection serves on.
TEST_F(LocateTable, OneRunTellsItsProgressWhileItGoesAndAStopAfterItsEndChangesNothing) {
  make_output("followed");
  Calls calls;
  auto progress = [](int64_t done, int64_t selected, void* ctx) {
    static_cast<Calls*>(ctx)->push_back({done, selected});
    return done == kRows ? 1 : 0;
  };
  // The session's gaps between messages lie inside the call's time, which load only lengthens.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(TZ_locate_table_with_progress(stream, info("followed").c_str(), "addresses", nullptr, progress, &calls), 0)
      << stream_error();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(check_output("followed"), kRows);
  ASSERT_GE(calls.size(), 2u) << "told while the run went and at its end";
  EXPECT_EQ(calls.back(), (std::pair<int64_t, int64_t>{kRows, kRows}));
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(calls[i].first, 0);
    EXPECT_EQ(calls[i].first % 256, 0);
    EXPECT_LT(calls[i].first, calls[i + 1].first);
    EXPECT_EQ(calls[i].second, kRows);  // one load holds every row: known from the first check
  }
  // The first goes at once, then at most four a second, then the last.
  EXPECT_LE(double(calls.size()), 2 + 4 * seconds) << calls.size() << " in " << seconds << " s";
  EXPECT_NE(inst.session_log().find("Locate table into followed: done: 10000 of 10000 rows located"),
            std::string::npos);
  // The late cancel was read and dropped: the next call is served in step, and its rerun adds nothing.
  ASSERT_EQ(TZ_locate_table(stream, info("followed").c_str(), "addresses", nullptr), 0) << stream_error();
  EXPECT_EQ(count("followed"), kRows);
  EXPECT_EQ(inst.session_log().find("while request"), std::string::npos) << inst.session_log();
}

// A stop asked part way: the run ends after its row in hand at its next check with -551 and says what it wrote;
// those rows are in the output table, each whole, and a rerun inserting with keys finishes without a second row.
TEST_F(LocateTable, AStopAskedPartWayEndsTheRunWithWholeRowsAndARerunFinishes) {
  make_output("stopped");
  // Loads of 2,000 rows: the rows selected are counted before the run, not learnt from its last load.
  const std::string text = info("stopped", true, 2000);
  Calls calls;
  auto stop = [](int64_t done, int64_t selected, void* ctx) {
    static_cast<Calls*>(ctx)->push_back({done, selected});
    return done >= 1000 ? 1 : 0;
  };
  EXPECT_EQ(TZ_locate_table_with_progress(stream, text.c_str(), "addresses", nullptr, stop, &calls),
            TZE_SSA_EXEC_ERROR);
  TZ_EXTENDED_ERROR xe{};
  EXPECT_EQ(TZ_stream_get_ext_error(stream, &xe), TZE_SSA_EXEC_ERROR);
  const std::string said = std::string(xe.err_msg1) + " | " + xe.err_msg2;
  EXPECT_EQ(xe.dbms_error, -551) << said;
  EXPECT_NE(said.find("Operation was cancelled by the user"), std::string::npos) << said;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, std::regex("([0-9]+) output rows written before the failure"))) << said;
  const int written = std::stoi(m[1]);
  EXPECT_GE(written, 1000);
  EXPECT_LT(written, kRows);
  EXPECT_EQ(check_output("stopped"), written);
  EXPECT_EQ(count("stopped"), written);
  // Told on to the run's end: the last message is where it stopped.
  ASSERT_FALSE(calls.empty());
  for (const auto& [done, selected] : calls) EXPECT_EQ(selected, kRows) << "at " << done;
  EXPECT_GE(calls.back().first, 1000);
  EXPECT_LT(calls.back().first, kRows);
  EXPECT_NE(inst.session_log().find("Locate table into stopped: stopped:"), std::string::npos);
  ASSERT_EQ(TZ_locate_table(stream, text.c_str(), "addresses", nullptr), 0) << stream_error();
  EXPECT_EQ(check_output("stopped"), kRows);
  EXPECT_EQ(count("stopped"), kRows);
}

// The same exchange with a session on a thread of the client's process (direct connect): told, and stopped part
// way with whole rows.
TEST_F(LocateTable, ASessionInTheClientsProcessTellsProgressAndStops) {
  pelmar::testing::install_session_library(inst, SESSIOND_LIBRARY);
  // The functions find their home's files through TZEHOME, which a listener gives its sessions.
  const char* saved = std::getenv("TZEHOME");
  const std::string saved_home = saved != nullptr ? saved : "";
  setenv("TZEHOME", inst.home.c_str(), 1);
  make_output("direct");
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  ASSERT_EQ(pelmar::testing::connect_direct(inst, &c, &xerr), 0) << xerr.err_msg1;
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(c, &s), 0);
  Calls calls;
  auto stop = [](int64_t done, int64_t selected, void* ctx) {
    static_cast<Calls*>(ctx)->push_back({done, selected});
    return done >= 512 ? 1 : 0;
  };
  EXPECT_EQ(TZ_locate_table_with_progress(s, info("direct").c_str(), "addresses", "id <= 3000", stop, &calls),
            TZE_SSA_EXEC_ERROR);
  TZ_EXTENDED_ERROR xe{};
  TZ_stream_get_ext_error(s, &xe);
  EXPECT_EQ(xe.dbms_error, -551) << xe.err_msg1 << pelmar::testing::direct_log(inst);
  const int written = count("direct");
  EXPECT_GE(written, 512);
  EXPECT_LT(written, 3000);
  EXPECT_EQ(check_output("direct"), written);
  EXPECT_FALSE(calls.empty());
  if (!calls.empty()) {
    EXPECT_EQ(calls.front(), (std::pair<int64_t, int64_t>{256, 3000}));
    EXPECT_EQ(calls.back().first, written);  // one row each: the last message is where the run stopped
  }
  TZ_stream_free(s);
  TZ_connection_free(c);
  if (saved != nullptr) {
    setenv("TZEHOME", saved_home.c_str(), 1);
  } else {
    unsetenv("TZEHOME");
  }
}

TEST_F(LocateTable, AnOutputTableTheUserMayNotWriteIsRefusedAndStaysEmpty) {
  make_output("guarded");
  // The test's user owns its tables: a second user reads the addresses but may not write the output.
  const std::string reader = "lt_reader_" + std::to_string(getpid());
  inst.db.exec("DROP ROLE IF EXISTS " + reader);
  inst.db.exec("CREATE ROLE " + reader + " LOGIN PASSWORD 'pw-" + reader + "'");
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO " + reader);
  inst.db.exec("GRANT SELECT ON " + schema + ".addresses, " + schema + ".guarded TO " + reader);
  inst.db.exec("GRANT SELECT ON tze.gcdrules TO " + reader);
  TZ_CONNECTION* c = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  const std::string password = "pw-" + reader;
  ASSERT_EQ(TZ_connection_create_mode("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(), reader.c_str(),
                                      password.c_str(), TZ_IO_MODE_INHERITED, &c, &xerr),
            0)
      << xerr.err_msg1;
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(c, &s), 0);
  const std::string text = info(user + ".guarded");
  const std::string input = user + ".addresses";
  EXPECT_EQ(TZ_locate_table(s, text.c_str(), input.c_str(), "id <= 5"), TZE_SSA_EXEC_ERROR);
  EXPECT_EQ(count("guarded"), 0);
  TZ_stream_free(s);
  TZ_connection_free(c);
  inst.db.exec("REVOKE ALL ON " + schema + ".addresses, " + schema + ".guarded FROM " + reader);
  inst.db.exec("REVOKE ALL ON tze.gcdrules FROM " + reader);
  inst.db.exec("REVOKE ALL ON SCHEMA " + schema + " FROM " + reader);
  inst.db.exec("DROP ROLE " + reader);
}

TEST_F(LocateTable, AnInsertStreamThroughTheLocateFilterStoresEachRowLocated) {
  inst.db.exec("CREATE TABLE " + schema + ".geocoded (id integer, address varchar(100), city varchar(40), zip "
               "varchar(10), state varchar(4), Status " + sql_type(outputs[size_t(column_of["Status"])]) +
               ", Score " + sql_type(outputs[size_t(column_of["Score"])]) + ", X double precision, Y double precision, "
               "Ref_ID integer)");
  // The filter's mapping: the stream's address columns in, the result columns out.
  Pairs pairs = town_edge_locator_props("town.via");
  for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
  for (const TZ_COLUMN_DEF& c : outputs) {
    const std::string n = c.column_name;
    const bool written = n == "Status" || n == "Score" || n == "X" || n == "Y" || n == "Ref_ID";
    pairs.push_back({"OutColumns", written ? n : ""});
  }
  const std::string text = placesvc_test::locator_info(pairs);
  // The stream carries the result columns too; the client leaves them null and the filter fills them.
  const char* columns[] = {"id", "address", "city", "zip", "state", "Status", "Score", "X", "Y", "Ref_ID"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "geocoded", 10, columns), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_locate_filter(stream, text.c_str()), 0) << stream_error();
  for (int i = 0; i < 50; ++i) {
    const Known& k = known[size_t(i * 97)];
    ASSERT_EQ(TZ_stream_set_integer(stream, 1, &k.id), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 2, k.address.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 3, k.city.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 4, k.zip.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 5, "IL"), 0);
    for (int c = 6; c <= 10; ++c) ASSERT_EQ(TZ_stream_set_null(stream, c), 0);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  const auto rows = inst.db.query("SELECT id || '|' || status || '|' || score || '|' || ref_id || '|' || x || '|' || y "
                                  "FROM " + schema + ".geocoded ORDER BY id");
  ASSERT_EQ(rows.size(), 50u);
  for (const std::string& r : rows) {
    const std::vector<std::string> f = pelmar::testing::split_row(r);
    ASSERT_EQ(f.size(), 6u) << r;
    const Known& k = known[size_t(std::stoi(f[0]) - 1)];
    EXPECT_EQ(f[1], "M") << k.address;
    EXPECT_EQ(f[2], std::to_string(k.score)) << k.address;
    EXPECT_EQ(std::stoi(f[3]), k.fid) << k.address;
    EXPECT_NEAR(std::stod(f[4]), k.x, 1e-6) << k.address;
    EXPECT_NEAR(std::stod(f[5]), k.y, 1e-6) << k.address;
  }
}

// The input table multiversioned: a state moves ten addresses elsewhere and deletes one; a locate at that state
// reads the rows the state sees, a locate at the base the base's.
TEST_F(LocateTable, AtAVersionStateTheRowsThatStateSees) {
  pelmar::testing::VersionedDb v(inst.db);
  v.exec(u"ALTER TABLE " + v.B + u" ADD address varchar(100), ADD city varchar(40), ADD zip varchar(10), ADD state "
         u"varchar(4)");
  v.exec(u"ALTER TABLE " + v.A + u" ADD address varchar(100), ADD city varchar(40), ADD zip varchar(10), ADD state "
         u"varchar(4)");
  auto set_address = [&](const std::u16string& table, int32_t id, const Known& k, const std::string& extra) {
    v.exec(table + u" SET address = '" + pelmar::testing::u16(k.address) + u"', city = '" +
           pelmar::testing::u16(k.city) + u"', zip = '" + pelmar::testing::u16(k.zip) + u"', state = 'IL' WHERE id = " +
           pelmar::testing::num(id) + pelmar::testing::u16(extra));
  };
  for (int32_t r = 1; r <= 100; ++r) {
    v.insert_base(r, r);
    set_address(u"UPDATE " + v.B, r, known[size_t(r - 1)], "");
  }
  const int64_t st = v.create_state(0);
  for (int32_t r = 1; r <= 10; ++r) {
    v.update(st, r, 1000 + r);
    set_address(u"UPDATE " + v.A, r, known[size_t(200 + r)], " AND tze_state_id = " + std::to_string(st));
  }
  v.remove(st, 11);
  v.exec(u"SELECT setval('tze.state_id_generator', 100)");
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);

  make_output("at_state");
  make_output("at_base");
  TZ_CONNECTION* c = nullptr;
  ASSERT_EQ(connect(&c), 0);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(c, &s), 0);
  ASSERT_EQ(TZ_stream_set_state64(s, st, 0, TZ_STATE_DIFF_NOCHECK), 0);
  ASSERT_EQ(TZ_locate_table(s, info("at_state").c_str(), "parcels", nullptr), 0) << inst.session_log();
  ASSERT_EQ(TZ_stream_set_state64(s, 0, 0, TZ_STATE_DIFF_NOCHECK), 0);
  ASSERT_EQ(TZ_locate_table(s, info("at_base").c_str(), "parcels", nullptr), 0) << inst.session_log();
  TZ_stream_free(s);
  TZ_connection_free(c);

  auto located = [&](const std::string& table) {
    std::map<int32_t, std::pair<double, double>> out;
    for (const std::string& r : inst.db.query("SELECT addr_id || '|' || x || '|' || y FROM " + schema + "." + table)) {
      std::stringstream ss(r);
      std::string id, x, y;
      std::getline(ss, id, '|');
      std::getline(ss, x, '|');
      std::getline(ss, y, '|');
      out[std::stoi(id)] = {std::stod(x), std::stod(y)};
    }
    return out;
  };
  const auto at_state = located("at_state");
  const auto at_base = located("at_base");
  EXPECT_EQ(at_state.size(), 99u);
  EXPECT_EQ(at_state.count(11), 0u);
  EXPECT_EQ(at_base.size(), 100u);
  for (int32_t r = 1; r <= 100; ++r) {
    SCOPED_TRACE(r);
    const Known& base = known[size_t(r - 1)];
    const Known& moved = r <= 10 ? known[size_t(200 + r)] : base;
    if (r != 11) {
      ASSERT_EQ(at_state.count(r), 1u);
      EXPECT_NEAR(at_state.at(r).first, moved.x, 1e-6);
      EXPECT_NEAR(at_state.at(r).second, moved.y, 1e-6);
    }
    ASSERT_EQ(at_base.count(r), 1u);
    EXPECT_NEAR(at_base.at(r).first, base.x, 1e-6);
    EXPECT_NEAR(at_base.at(r).second, base.y, 1e-6);
  }
}

// A row the output table refuses part way: the rows before it stay, each whole, and the answer says how many.
TEST_F(LocateTable, AFailurePartWayKeepsWholeRowsAndSaysWhatWasWritten) {
  make_output("partial");
  inst.db.exec("ALTER TABLE " + schema + ".partial ADD CONSTRAINT not_150 CHECK (addr_id <> 150)");
  EXPECT_EQ(TZ_locate_table(stream, info("partial").c_str(), "addresses", "id <= 400"), TZE_SSA_EXEC_ERROR);
  const std::string said = stream_error();
  EXPECT_NE(said.find("149 output rows written before the failure"), std::string::npos) << said;
  EXPECT_EQ(check_output("partial"), 149);
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".partial WHERE addr_id >= 150"), 0);
}

// Without key columns nothing tells one run's rows from another's: a run refused a row part way undoes all it
// wrote, leaving the output table as it was, and the rerun writes every row once.
TEST_F(LocateTable, AKeylessRunThatFailsPartWayLeavesNothingAndARerunWritesEachRowOnce) {
  make_output("keyless");
  // A row of an earlier run, which stays.
  inst.db.exec("INSERT INTO " + schema + ".keyless (addr_id, status) VALUES (0, 'E')");
  // Row 150 of the 400 refused: its segment's id is its own among the first rows.
  const int32_t refused = known[149].fid;
  int first_of_refused = 0;
  while (known[size_t(first_of_refused)].fid != refused) ++first_of_refused;
  ASSERT_EQ(first_of_refused, 149);
  inst.db.exec("ALTER TABLE " + schema + ".keyless ADD CONSTRAINT not_that CHECK (ref_id <> " +
               std::to_string(refused) + ")");
  const std::string text = info("keyless", true, 0, false);
  EXPECT_EQ(TZ_locate_table(stream, text.c_str(), "addresses", "id <= 400"), TZE_SSA_EXEC_ERROR);
  const std::string said = stream_error();
  EXPECT_NE(said.find("0 output rows written: the 149 rows written without keys before the failure were undone"),
            std::string::npos)
      << said;
  EXPECT_EQ(inst.db.query("SELECT addr_id || '|' || status FROM " + schema + ".keyless"),
            std::vector<std::string>{"0|E"});

  inst.db.exec("ALTER TABLE " + schema + ".keyless DROP CONSTRAINT not_that");
  ASSERT_EQ(TZ_locate_table(stream, text.c_str(), "addresses", "id <= 400"), 0) << stream_error();
  // Every address once, at its segment and position (the rows carry no key: both sides sorted and compared).
  using Spot = std::tuple<int32_t, int, double, double>;
  std::vector<Spot> want, got;
  for (size_t i = 0; i < 400; ++i) want.emplace_back(known[i].fid, known[i].score, known[i].x, known[i].y);
  for (const std::string& r : inst.db.query("SELECT ref_id || '|' || score || '|' || x || '|' || y FROM " + schema +
                                            ".keyless WHERE addr_id IS NULL AND status = 'M'")) {
    std::stringstream ss(r);
    std::string fid, score, x, y;
    std::getline(ss, fid, '|');
    std::getline(ss, score, '|');
    std::getline(ss, x, '|');
    std::getline(ss, y, '|');
    got.emplace_back(std::stoi(fid), std::stoi(score), std::stod(x), std::stod(y));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
    EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i]));
    EXPECT_NEAR(std::get<2>(got[i]), std::get<2>(want[i]), 1e-6);
    EXPECT_NEAR(std::get<3>(got[i]), std::get<3>(want[i]), 1e-6);
  }
  EXPECT_EQ(count("keyless"), 401);

  // In steps, a keyless locate's steps go in one transaction: stopped after its first step, it leaves none of them.
  auto stop = [](int64_t, int64_t, void*) { return 5; };
  EXPECT_EQ(TZ_locate_table_in_steps(stream, text.c_str(), "addresses", "id <= 400", "id", 200, stop, nullptr), 5);
  EXPECT_EQ(count("keyless"), 401);
}

// Web Mercator of a point in degrees, as EPSG:3857 has it.
std::pair<double, double> mercator(double lon, double lat) {
  constexpr double r = 6378137.0, pi = 3.14159265358979323846;
  return {r * lon * pi / 180, r * std::log(std::tan(pi / 4 + lat * pi / 360))};
}

// The located shapes written into output layers in a reference of their own (Web Mercator): each at its address's
// position there. The second layer's system units end in the middle of the town: the rows beyond cannot be
// projected into it and get an empty shape, the others their position.
TEST_F(LocateTable, ShapesAreWrittenIntoAnOutputLayerInItsReferenceAndAnUnprojectableOneEmpty) {
  constexpr int kShaped = 300;
  ASSERT_TRUE(std::any_of(outputs.begin(), outputs.end(), [](const TZ_COLUMN_DEF& c) { return c.tze_type == 8; }));
  std::vector<double> xs;
  for (int i = 0; i < kShaped; ++i) xs.push_back(mercator(known[size_t(i)].x, known[size_t(i)].y).first);
  std::vector<double> sorted = xs;
  std::sort(sorted.begin(), sorted.end());
  // Halfway between two neighbouring positions, so no row sits at the edge.
  const size_t half = sorted.size() / 2;
  const double edge = (sorted[half - 1] + sorted[half]) / 2;
  ASSERT_LT(sorted[half - 1], edge);
  ASSERT_GT(sorted[half], edge);

  make_output("mapped");
  make_output("clipped");
  pelmar::testing::PointLayerRef web;
  web.srtext = "EPSG:3857";
  web.falsex = web.falsey = -20037700;
  web.xyunits = 1000;
  web.minx = web.miny = -20037508;
  web.maxx = web.maxy = 20037508;
  ASSERT_EQ(pelmar::testing::create_point_layer(conn, "mapped", "shape", web), 0) << inst.session_log();
  // A nanometre the unit: the last unit (2^53 - 1) falls at `edge`.
  pelmar::testing::PointLayerRef clipped = web;
  clipped.xyunits = 1e9;
  clipped.falsex = edge - 9007199254740991.0 / 1e9;
  clipped.falsey = mercator(0, 30).second;
  clipped.minx = sorted.front() - 1;
  clipped.maxx = edge;
  clipped.miny = clipped.falsey + 1;
  clipped.maxy = mercator(0, 50).second;
  ASSERT_EQ(pelmar::testing::create_point_layer(conn, "clipped", "shape", clipped), 0) << inst.session_log();

  const std::string where = "id <= " + std::to_string(kShaped);
  ASSERT_EQ(TZ_locate_table(stream, info("mapped", true, 0, true, "shape").c_str(), "addresses", where.c_str()), 0)
      << stream_error();
  ASSERT_EQ(TZ_locate_table(stream, info("clipped", true, 0, true, "shape").c_str(), "addresses", where.c_str()), 0)
      << stream_error();
  EXPECT_EQ(check_output("mapped"), kShaped);
  EXPECT_EQ(check_output("clipped"), kShaped);

  // Key, then the shape's position in the layer's reference or "empty".
  auto shapes = [&](const std::string& table) {
    std::map<int32_t, std::string> out;
    for (const std::string& r : inst.db.query(
             "SELECT addr_id || '|' || CASE WHEN shape IS NULL THEN 'null' WHEN ST_IsEmpty(shape) THEN 'empty' ELSE "
             "ST_SRID(shape) || '|' || ST_X(shape) || '|' || ST_Y(shape) END FROM " + schema + "." + table))
      out[std::stoi(r.substr(0, r.find('|')))] = r.substr(r.find('|') + 1);
    return out;
  };
  auto expect_at = [](const std::string& got, double x, double y) {
    std::stringstream ss(got);
    std::string srid, gx, gy;
    std::getline(ss, srid, '|');
    std::getline(ss, gx, '|');
    std::getline(ss, gy, '|');
    ASSERT_FALSE(gy.empty()) << got;
    EXPECT_EQ(srid, "3857");
    // A millionth of a degree is about a tenth of a metre here.
    EXPECT_NEAR(std::stod(gx), x, 0.15);
    EXPECT_NEAR(std::stod(gy), y, 0.15);
  };
  const auto mapped = shapes("mapped"), cut = shapes("clipped");
  ASSERT_EQ(mapped.size(), size_t(kShaped));
  ASSERT_EQ(cut.size(), size_t(kShaped));
  int empty = 0;
  for (int i = 0; i < kShaped; ++i) {
    const Known& k = known[size_t(i)];
    SCOPED_TRACE(k.address + ", " + k.city);
    const auto [mx, my] = mercator(k.x, k.y);
    expect_at(mapped.at(k.id), mx, my);
    if (mx < edge) {
      expect_at(cut.at(k.id), mx, my);
    } else {
      EXPECT_EQ(cut.at(k.id), "empty");
      ++empty;
    }
  }
  EXPECT_EQ(empty, kShaped - int(half));
}

}  // namespace
