// location_session_e2e_test.cpp: the location functions as one session's client uses them over time, through the
// listener, a session and the client calls: a street locator built once and kept across calls and streams, read
// again when its street file changes; the session's memory flat over failing and good locates; a failing start
// that says what failed; files a locator names kept inside the home path's etc/ through links too; a progress wish
// that holds for its own execute only and half a cancel that never holds a run; and text of every script carried
// whole through where clauses, the locate filter, keys, update keys and LocatorInfo values.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "test_deadline.h"
#include "test_query_session.h"
#include "test_town.h"
#include "town_locator.h"
#include "town_locators.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_catalog.h"
#include "tze/tze_client_geocode.h"
#include "tze/tze_client_location.h"
#include "tze/tze_location.h"

using pelmar::testing::QuerySession;

namespace {

namespace fs = std::filesystem;
using addrfind_test::Town;
using addrfind_test::TownSegment;
using placesvc_test::locator_info;
using placesvc_test::Pairs;
using placesvc_test::town_locator;
using placesvc_test::with;

// One field of /proc/<pid>/<file> ("rchar:" of io, "VmRSS:" of status), as a number; -1 when absent.
long long proc_field(int pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size(), field) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

class LocationSession : public QuerySession {
 protected:
  void SetUp() override {
    // Sessions of a sanitizer build hold freed memory back for a while; the memory test reads what they keep.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
    QuerySession::SetUp();
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_town_home(inst.home, town, ADDRFIND_GEOCODE_DIR), "");
    info = locator_info(town_locator());
    open_stream();
    pid = TZ_connection_get_session_pid(conn);
    ASSERT_GT(pid, 0);
  }

  // The stream's error as one text: the function's code, then the texts.
  std::string said(TZ_STREAM* s = nullptr) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(s != nullptr ? s : stream, &xe);
    return std::to_string(xe.dbms_error) + ": " + xe.err_msg1 + " | " + xe.err_msg2;
  }

  // Locates one address of the town on the stream with the locator `text`; the first candidate's status and
  // reference id ("" when none), or the failure's code.
  int locate(const std::string& text, const std::string& address, const std::string& city, std::string* status,
             int32_t* ref_id = nullptr, TZ_STREAM* s = nullptr) {
    if (s == nullptr) s = stream;
    const char* fields[] = {address.c_str(), city.c_str(), "", "IL"};
    int rc = TZ_locate_address(s, text.c_str(), 4, fields);
    if (rc == 0) rc = TZ_stream_execute_ssa(s);
    if (rc != 0) return rc;
    const int n = TZ_stream_num_result_columns(s);
    status->clear();
    bool first = true;
    while ((rc = TZ_stream_fetch(s)) == 0) {
      for (int c = 1; first && c <= n; ++c) {
        _DB_ColumnDefinition d{};
        TZ_stream_describe_column(s, c, &d);
        const std::string name = pelmar::testing::narrow(d.name);
        if (name == "Status") {
          char buf[16] = "";
          TZ_stream_get_string(s, c, buf, sizeof buf);
          *status = buf;
        } else if (name == "Ref_ID" && ref_id != nullptr) {
          TZ_stream_get_integer(s, c, ref_id);
        }
      }
      first = false;
    }
    return rc == TZE_FINISHED ? 0 : rc;
  }

  // The address of the middle of block k of the town's segment s.
  static std::string address_of(const TownSegment& s) { return std::to_string(s.left_low + 10) + " " + Town::street_text(s); }

  Town town;
  std::string info;
  int pid = 0;
};

// The locator is built at the first call and kept by the session: later calls, on the same stream and on new ones,
// read none of its files again (the bytes the session reads stay below one street file over 40 calls).
TEST_F(LocationSession, ALocatorIsBuiltOnceAndKeptAcrossCallsAndStreams) {
  const TownSegment& seg = town.segments[5];
  std::string status;
  int32_t ref = 0;
  ASSERT_EQ(locate(info, address_of(seg), seg.city, &status, &ref), 0) << said();
  EXPECT_EQ(status, "M");
  EXPECT_EQ(ref, seg.fid);
  const long long file = static_cast<long long>(fs::file_size(inst.home + "/etc/town.via"));
  const long long before = proc_field(pid, "io", "rchar:");
  ASSERT_GE(before, 0);
  for (int i = 0; i < 20; ++i) {
    const TownSegment& s = town.segments[size_t(i * 7) % town.segments.size()];
    ASSERT_EQ(locate(info, address_of(s), s.city, &status, &ref), 0) << said();
    EXPECT_EQ(ref, s.fid) << address_of(s);
  }
  const long long same_stream = proc_field(pid, "io", "rchar:") - before;
  EXPECT_LT(same_stream, file) << "20 calls on one stream read " << same_stream << " bytes; the street file has "
                               << file;
  // New streams, each freed after its call.
  for (int i = 0; i < 20; ++i) {
    TZ_STREAM* s = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &s), 0);
    const TownSegment& seg2 = town.segments[size_t(i * 11 + 3) % town.segments.size()];
    EXPECT_EQ(locate(info, address_of(seg2), seg2.city, &status, &ref, s), 0) << said(s);
    EXPECT_EQ(ref, seg2.fid);
    TZ_stream_free(s);
  }
  const long long new_streams = proc_field(pid, "io", "rchar:") - before - same_stream;
  EXPECT_LT(new_streams, file) << "20 calls on new streams read " << new_streams << " bytes";
}

// A street file written anew (another street's name) is read again at the next call: the kept locator never
// answers from the file it was built on.
TEST_F(LocationSession, ARewrittenStreetFileIsReadAgainAtTheNextCall) {
  const TownSegment& seg = town.segments[30];
  std::string status;
  ASSERT_EQ(locate(info, address_of(seg), seg.city, &status), 0) << said();
  ASSERT_EQ(status, "M");
  Town renamed = town;
  for (TownSegment& s : renamed.segments)
    if (s.sn == seg.sn) s.sn = "QUINCE";
  // Written beside and moved over the old one, as a build tool replaces a file.
  ASSERT_EQ(renamed.write(inst.home + "/etc/town.new"), "");
  fs::rename(inst.home + "/etc/town.new", inst.home + "/etc/town.via");
  TownSegment moved = seg;
  moved.sn = "QUINCE";
  ASSERT_EQ(locate(info, address_of(moved), seg.city, &status), 0) << said();
  EXPECT_EQ(status, "M") << "the new street's name is found";
  ASSERT_EQ(locate(info, address_of(seg), seg.city, &status), 0) << said();
  EXPECT_NE(status, "M") << "the old name is gone";
  // The same when the file is rewritten in place.
  ASSERT_EQ(town.write(inst.home + "/etc/town.via"), "");
  ASSERT_EQ(locate(info, address_of(seg), seg.city, &status), 0) << said();
  EXPECT_EQ(status, "M");
}

// 1,000 locates whose function cannot start (its street file is missing) and 1,000 good ones: the session's memory
// afterwards stays within 10% of what it held after the first 100 of each.
TEST_F(LocationSession, SessionMemoryStaysFlatOverFailingAndGoodLocates) {
  const std::string missing = locator_info(with(town_locator(), "Ref.File", "nowhere.via"));
  std::string status;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const TownSegment& s = town.segments[size_t(i) % town.segments.size()];
      ASSERT_EQ(locate(missing, address_of(s), s.city, &status), TZE_SSA_EXEC_ERROR);
      ASSERT_EQ(locate(info, address_of(s), s.city, &status), 0) << said();
    }
  };
  round(100);
  const long long first = proc_field(pid, "status", "VmRSS:");
  ASSERT_GT(first, 0);
  round(900);
  const long long after = proc_field(pid, "status", "VmRSS:");
  EXPECT_LE(double(after), 1.10 * double(first)) << "kB after 100 rounds: " << first << ", after 1,000: " << after;
}

// A function that cannot start says why, whatever stops it: the client gets the call's code and the engine's own
// words naming the property, column, table, file, stored locator or library at fault, never only that the start
// failed.
TEST_F(LocationSession, AFailingStartSaysWhatFailed) {
  // A table of the test town's streets without its "zip" column; every other column the table locator reads.
  inst.db.exec("CREATE TABLE " + schema +
               ".zipless (objectid integer, fromleft integer, toleft integer, fromright integer, toright integer, "
               "predir text, pretype text, name text, type text, sufdir text, city text, state text, shape "
               "geometry)");
  auto table_locator = [](Pairs pairs) {
    return with(with(pairs, "GeocodePath", "geocode"), "UseRuleTables", "FALSE");
  };
  struct Case {
    const char* what;
    Pairs props;
    int code;           // the engine's code in the extended error
    const char* named;  // what the extended error must name
  };
  const Case cases[] = {
      {"a street file that is not there", with(town_locator(), "Ref.File", "nowhere.via"), -547, "nowhere.via"},
      {"a property value of the wrong kind", with(town_locator(), "MinimumMatchScore", "plenty"),
       -507, "MinimumMatchScore"},
      {"a rule file that is not there", with(town_locator(), "FileMAT", "nowhere.mat"), -563, "nowhere.mat"},
      {"a library that does not load", with(town_locator(), "Locator.Library", "nosuchlib"), -515, "nosuchlib"},
      {"a reference table that is not there", table_locator(addrfind_test::table_props("nosuchtable")),
       -548, "nosuchtable"},
      {"a reference column that is not there", table_locator(addrfind_test::table_props("zipless")), -549,
       "zipless.zip"},
      {"a stored locator that is not there", table_locator(addrfind_test::index_props("zipless", "nosuchloc")),
       -548, "nosuchloc"},
  };
  std::string status;
  const TownSegment& s = town.segments[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(locate(locator_info(c.props), address_of(s), s.city, &status), TZE_SSA_EXEC_ERROR);
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    EXPECT_EQ(xe.dbms_error, c.code);
    const std::string text = said();
    EXPECT_NE(text.find("SSA_init"), std::string::npos) << text;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
  }
}

// Files a locator names stay inside the home path's etc/ folder by their real path: a link in etc/ to a file or a
// folder outside is refused, by the functions and by the stored definitions alike; a link that stays inside serves.
TEST_F(LocationSession, LinksOutOfTheHomeAreRefusedWhereLinksInsideServe) {
  const std::string outside = inst.home + "/../" + fs::path(inst.home).filename().string() + "_outside";
  fs::create_directories(outside);
  ASSERT_EQ(town.write(outside + "/town.via"), "");
  fs::create_symlink(outside + "/town.via", inst.home + "/etc/escape.via");
  fs::create_symlink(outside, inst.home + "/etc/out");
  fs::create_symlink(inst.home + "/etc/town.via", inst.home + "/etc/inside.via");
  std::string status;
  const TownSegment& s = town.segments[2];
  struct Case {
    Pairs props;
    bool served;
  };
  const Case cases[] = {
      {with(town_locator(), "Ref.File", "escape.via"), false},
      {with(with(town_locator(), "Ref.File", "town.via"), "DefaultPath", "out"), false},
      {with(town_locator(), "Ref.File", "out/town.via"), false},
      {with(town_locator(), "Ref.File", "inside.via"), true},
  };
  for (const Case& c : cases) {
    const std::string text = locator_info(c.props);
    SCOPED_TRACE(text);
    const int rc = locate(text, address_of(s), s.city, &status);
    if (c.served) {
      EXPECT_EQ(rc, 0) << said();
      EXPECT_EQ(status, "M");
    } else {
      EXPECT_EQ(rc, TZE_SSA_EXEC_ERROR);
      EXPECT_EQ(said().compare(0, 5, "-520:"), 0) << said();
    }
  }
  // A stored definition naming the link is refused by the session as well.
  std::vector<std::u16string> names = {u"Ref.File"}, values = {u"escape.via"};
  std::vector<char16_t*> pn = {names[0].data()}, pv = {values[0].data()};
  _TZ_LocatorRecord rec{};
  std::u16string name = u"linked";
  std::copy(name.begin(), name.end(), rec.name);
  rec.property_count = 1;
  rec.property_names = pn.data();
  rec.property_values = pv.data();
  EXPECT_EQ(TZ_locator_create(conn, &rec), TZE_INVALID_PARAM_VALUE);
  values[0] = u"inside.via";
  pv[0] = values[0].data();
  EXPECT_EQ(TZ_locator_create(conn, &rec), 0);
  fs::remove_all(outside);
}

// ---- Table locates: progress and cancels, and text of every script ----

class LocationTables : public LocationSession {
 protected:
  void SetUp() override {
    LocationSession::SetUp();
    if (HasFatalFailure()) return;
    inst.db.exec("CREATE TABLE " + schema +
                 ".addresses (id integer PRIMARY KEY, address varchar(100), city varchar(40), zip varchar(10), "
                 "state varchar(4), tag varchar(12))");
    std::ostringstream sql;
    sql << "INSERT INTO " << schema << ".addresses VALUES ";
    for (int i = 0; i < kRows; ++i) {
      const TownSegment& s = town.segments[size_t(i) % town.segments.size()];
      sql << (i > 0 ? "," : "") << "(" << i + 1 << ",'" << address_of(s) << "','" << s.city << "','','IL','')";
    }
    inst.db.exec(sql.str());
  }

  // A LocatorInfo of a table locate: the town's locator, the address columns in, Status out to `table`.
  std::string table_info(const std::string& table, const std::string& in_key = "id",
                         const std::string& out_key = "addr_id", bool insert = true, const Pairs& extra = {}) {
    Pairs pairs = town_locator();
    for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
    for (const std::string& out : outputs()) pairs.push_back({"OutColumns", out == "Status" ? out : ""});
    pairs.push_back({"InKeyColumns", in_key});
    pairs.push_back({"OutKeyColumns", out_key});
    pairs.push_back({"OutTable", table});
    if (insert) pairs.push_back({"OutTableInsertMode", "TRUE"});
    for (const auto& p : extra) pairs.push_back(p);
    return locator_info(pairs);
  }

  // The locator's output columns, by name, in order.
  std::vector<std::string> outputs() {
    if (!output_names.empty()) return output_names;
    TZ_STREAM* s = nullptr;
    EXPECT_EQ(TZ_stream_create(conn, &s), 0);
    const TownSegment& seg = town.segments[0];
    const char* fields[] = {"", seg.city.c_str(), "", "IL"};
    EXPECT_EQ(TZ_locate_address(s, info.c_str(), 4, fields), 0);
    for (int c = 1; c <= TZ_stream_num_result_columns(s); ++c) {
      _DB_ColumnDefinition d{};
      TZ_stream_describe_column(s, c, &d);
      output_names.push_back(pelmar::testing::narrow(d.name));
    }
    TZ_stream_free(s);
    return output_names;
  }

  int count(const std::string& sql) { return inst.count(sql); }

  static constexpr int kRows = 600;
  std::vector<std::string> output_names;
};

// A progress wish that no execute follows is forgotten: a later plain execute of that stream answers as it would
// have, and the session serves on in step.
TEST_F(LocationTables, AProgressWishHoldsForItsOwnExecuteOnly) {
  inst.db.exec("CREATE TABLE " + schema + ".wished (addr_id integer, status varchar(1))");
  const int32_t id = TZ_stream_get_id(stream);
  ASSERT_EQ(TZ_message_send(conn, CH_MSG_PROGRESS_WANTED,
                            [](TZ_CHANNEL* ch, void* ctx) { return CH_write_long(ch, *static_cast<int32_t*>(ctx)); },
                            const_cast<int32_t*>(&id)),
            0);
  int32_t now = 0;
  ASSERT_EQ(TZ_connection_get_server_time(conn, &now), 0);
  EXPECT_EQ(TZ_locate_table(stream, table_info("wished").c_str(), "addresses", nullptr), 0) << said();
  ASSERT_EQ(TZ_connection_get_server_time(conn, &now), 0) << "in step after the run";
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".wished"), kRows);
}

// Half a cancel (its code without the stream id) that reaches the session while a followed run works never holds
// the run: it goes on to its end, whose last progress message the client answers with the rest of the cancel; the
// session's request loop then reads the whole message after the answer and drops it.
TEST_F(LocationTables, HalfACancelNeverHoldsTheRun) {
  inst.db.exec("CREATE TABLE " + schema + ".halved (addr_id integer, status varchar(1))");
  struct Ctx {
    TZ_CONNECTION* conn;
    int32_t id;
    int calls = 0;
  } ctx{conn, TZ_stream_get_id(stream)};
  auto progress = [](int64_t done, int64_t selected, void* p) {
    auto* c = static_cast<Ctx*>(p);
    if (c->calls++ == 0) TZ_message_send(c->conn, CH_MSG_CANCEL, nullptr, nullptr);
    // The run's last message: the rest of the cancel (its stream id) goes now.
    if (done == selected)
      TZ_message_send(c->conn, c->id, nullptr, nullptr);
    return 0;
  };
  const std::string text = table_info("halved");
  auto run = std::async(std::launch::async, [&] {
    return TZ_locate_table_with_progress(stream, text.c_str(), "addresses", nullptr, progress, &ctx);
  });
  if (run.wait_for(std::chrono::milliseconds(pelmar::testing::scaled_ms(20000))) != std::future_status::ready) {
    ADD_FAILURE() << "the run waits for the rest of the cancel";
    kill(pid, SIGKILL);
    run.wait();
    return;
  }
  EXPECT_EQ(run.get(), 0) << said();
  EXPECT_GE(ctx.calls, 2);
  EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".halved"), kRows);
  int32_t now = 0;
  EXPECT_EQ(TZ_connection_get_server_time(conn, &now), 0) << "in step after the run";
}

// Text of every script reaches the database as the client sent it: through a where clause, an unmapped column of
// the locate filter, input keys, update-mode keys and a LocatorInfo value.
TEST_F(LocationTables, TextOfEveryScriptIsCarriedWhole) {
  const std::vector<std::string> values = {"plain", "é", "élève", "日", "日本", "中国", "😀", "e\xCC\x81t\xC3\xA9"};
  std::ostringstream tags;
  for (size_t i = 0; i < values.size(); ++i)
    tags << "UPDATE " << schema << ".addresses SET tag = '" << values[i] << "' WHERE id % " << values.size() + 1
         << " = " << i << ";";
  inst.db.exec(tags.str());
  inst.db.exec("CREATE TABLE " + schema + ".by_tag (addr_id integer, status varchar(1))");
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    inst.db.exec("TRUNCATE " + schema + ".by_tag");
    const int expected = count("SELECT count(*) FROM " + schema + ".addresses WHERE tag = '" + v + "'");
    ASSERT_GT(expected, 0);
    EXPECT_EQ(TZ_locate_table(stream, table_info("by_tag").c_str(), "addresses", ("tag = '" + v + "'").c_str()), 0)
        << said();
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".by_tag"), expected) << "where tag = '" << v << "'";
    inst.db.exec("TRUNCATE " + schema + ".by_tag");
    const int others = count("SELECT count(*) FROM " + schema + ".addresses WHERE tag <> '" + v + "'");
    EXPECT_EQ(TZ_locate_table(stream, table_info("by_tag").c_str(), "addresses", ("tag <> '" + v + "'").c_str()), 0)
        << said();
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".by_tag"), others) << "where tag <> '" << v << "'";
  }

  // Keys: each text key's row written once under its own key; a rerun adds none.
  inst.db.exec("CREATE TABLE " + schema + ".keyed_in (k varchar(12) PRIMARY KEY, address varchar(100), city "
               "varchar(40), zip varchar(10), state varchar(4))");
  inst.db.exec("CREATE TABLE " + schema + ".keyed_out (k varchar(12), status varchar(1))");
  for (size_t i = 0; i < values.size(); ++i) {
    const TownSegment& s = town.segments[i];
    inst.db.exec("INSERT INTO " + schema + ".keyed_in VALUES ('" + values[i] + "', '" + address_of(s) + "', '" +
                 s.city + "', '', 'IL')");
  }
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(TZ_locate_table(stream, table_info("keyed_out", "k", "k").c_str(), "keyed_in", nullptr), 0) << said();
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".keyed_out"), int(values.size())) << "run " << run;
  }
  for (const std::string& v : values)
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".keyed_out o JOIN " + schema + ".keyed_in i USING (k) "
                    "WHERE k = '" + v + "' AND o.status = 'M'"),
              1)
        << v;

  // Update mode: each row of the output table found by its text key and updated.
  inst.db.exec("CREATE TABLE " + schema + ".to_update (k varchar(12), status varchar(1))");
  inst.db.exec("INSERT INTO " + schema + ".to_update SELECT k, NULL FROM " + schema + ".keyed_in");
  EXPECT_EQ(TZ_locate_table(stream, table_info("to_update", "k", "k", false).c_str(), "keyed_in", nullptr), 0)
      << said();
  for (const std::string& v : values)
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".to_update WHERE k = '" + v + "' AND status = 'M'"), 1) << v;

  // The locate filter: an unmapped column passes through untouched.
  inst.db.exec("CREATE TABLE " + schema + ".filtered (address varchar(100), city varchar(40), zip varchar(10), "
               "state varchar(4), note varchar(12), status varchar(1))");
  Pairs pairs = town_locator();
  for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
  for (const std::string& out : outputs()) pairs.push_back({"OutColumns", out == "Status" ? "status" : ""});
  const char* columns[] = {"address", "city", "zip", "state", "note", "status"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "filtered", 6, columns), 0) << said();
  ASSERT_EQ(TZ_stream_set_locate_filter(stream, locator_info(pairs).c_str()), 0) << said();
  const std::string twelve = "日日日日日日日日日日日日";
  std::vector<std::string> notes = values;
  notes.push_back(twelve);
  for (size_t i = 0; i < notes.size(); ++i) {
    const TownSegment& s = town.segments[i];
    const std::string a = address_of(s);
    ASSERT_EQ(TZ_stream_set_string(stream, 1, a.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 2, s.city.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 3, ""), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 4, "IL"), 0);
    ASSERT_EQ(TZ_stream_set_string(stream, 5, notes[i].c_str()), 0);
    ASSERT_EQ(TZ_stream_set_null(stream, 6), 0);
    EXPECT_EQ(TZ_stream_execute_insert(stream), 0) << said();
  }
  TZ_stream_close(stream, 0);
  for (const std::string& n : notes)
    EXPECT_EQ(count("SELECT count(*) FROM " + schema + ".filtered WHERE note = '" + n + "' AND status = 'M'"), 1) << n;

  // A LocatorInfo value of any script: its byte length is counted as the client counted it.
  for (const std::string& v : values) {
    const std::string text = locator_info(with(town_locator(), "Remark", v));
    std::string status;
    const TownSegment& s = town.segments[1];
    EXPECT_EQ(locate(text, address_of(s), s.city, &status), 0) << v << ": " << said();
    EXPECT_EQ(status, "M") << v;
  }
}

}  // namespace

namespace {

// What a stream serves after a location function's run: each sequence runs on one new stream, and every step after
// the first answers as it would on a stream of its own (a query reads its rows, a table locate writes every row,
// a single locate finds its address).
TEST_F(LocationTables, AStreamServesTheNextRequestAfterALocationFunctionsRun) {
  enum Step { kQuery, kTableLocate, kSingleLocate };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"table locate, query", {kTableLocate, kQuery}},
      {"single locate, query", {kSingleLocate, kQuery}},
      {"table locate, table locate", {kTableLocate, kTableLocate}},
      {"single locate, table locate", {kSingleLocate, kTableLocate}},
      {"table locate, single locate", {kTableLocate, kSingleLocate}},
      {"query, table locate, query, single locate, query", {kQuery, kTableLocate, kQuery, kSingleLocate, kQuery}},
  };
  constexpr int kSelected = 40;
  const std::string where = "id <= " + std::to_string(kSelected);
  int tables = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZ_STREAM* s = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &s), 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      if (c.steps[i] == kQuery) {
        _TZ_QueryInfo* query = nullptr;
        ASSERT_EQ(TZ_queryinfo_create(&query), 0);
        const char* table[] = {"addresses"};
        const char* columns[] = {"id", "city"};
        int set_up = TZ_queryinfo_set_tables(query, 1, table);
        if (set_up == 0) set_up = TZ_queryinfo_set_columns(query, 2, columns);
        if (set_up == 0) set_up = TZ_queryinfo_set_where_clause(query, where.c_str());
        if (set_up == 0) set_up = TZ_stream_query_with_info(s, query);
        TZ_queryinfo_free(query);
        ASSERT_EQ(set_up, 0) << said(s);
        ASSERT_EQ(TZ_stream_num_result_columns(s), 2);
        ASSERT_EQ(TZ_stream_execute(s), 0) << said(s);
        int rows = 0, rc = 0;
        int64_t id_sum = 0;
        while ((rc = TZ_stream_fetch(s)) == 0) {
          int32_t id = 0;
          ASSERT_EQ(TZ_stream_get_integer(s, 1, &id), 0) << said(s);
          id_sum += id;
          ++rows;
        }
        EXPECT_EQ(rc, TZE_FINISHED) << said(s);
        EXPECT_EQ(rows, kSelected);
        EXPECT_EQ(id_sum, int64_t(kSelected) * (kSelected + 1) / 2);
      } else if (c.steps[i] == kTableLocate) {
        const std::string out = "reused_" + std::to_string(++tables);
        inst.db.exec("CREATE TABLE " + schema + "." + out + " (addr_id integer, status varchar(1))");
        EXPECT_EQ(TZ_locate_table(s, table_info(out).c_str(), "addresses", where.c_str()), 0) << said(s);
        EXPECT_EQ(count("SELECT count(*) FROM " + schema + "." + out + " WHERE status = 'M' AND addr_id <= " +
                        std::to_string(kSelected)),
                  kSelected);
      } else {
        const TownSegment& seg = town.segments[i % town.segments.size()];
        std::string status;
        EXPECT_EQ(locate(info, address_of(seg), seg.city, &status, nullptr, s), 0) << said(s);
        EXPECT_EQ(status, "M");
      }
    }
    EXPECT_EQ(TZ_stream_free(s), 0);
  }
  int32_t now = 0;
  EXPECT_EQ(TZ_connection_get_server_time(conn, &now), 0) << "in step after the sequences";
}

}  // namespace
