// raster_e2e_test.cpp: the raster catalogue requests through the listener, a session and the client calls: the
// answers a request gives before it reaches any raster storage (names that are no identifiers, history tables,
// tables reserved to their application until application ids are declared, a raster delete inside a user
// transaction, an unknown band object kind, a band whose tiles could never exist), each followed by a request the
// same session still serves; and stored tiles read back through a stream's raster query, load by load, with no
// transaction left open once the session has read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_listener.h"
#include "test_raster_client.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_rasterbuf.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

class RasterRequests : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    const std::string schema = "\"" + pg_settings().user + "\"";
    // Sessions read the registrations stamp on every lookup, so the flags set below are seen at once.
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
                 "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); "
                 "INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', ''), "
                 "('DEFAULTS', 'BND_STORAGE', ''), ('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
                 "CREATE SCHEMA IF NOT EXISTS " + schema + "; "
                 "CREATE TABLE " + schema + ".images (id integer NOT NULL, img integer); "
                 "CREATE TABLE " + schema + ".images_h (id integer NOT NULL, img integer); "
                 "CREATE TABLE " + schema + ".scenes (id integer NOT NULL); "
                 "CREATE TABLE " + schema + ".held (id integer NOT NULL, img integer); "
                 "INSERT INTO " + schema + ".held VALUES (1, 5)");
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_NO_FATAL_FAILURE(register_tables({u"images", u"images_h"}));
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " +
                 std::to_string(TZ_REG_APP_RESTRICTED) + " WHERE table_name = 'images'; "
                 "UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_HISTORY) +
                 " WHERE table_name = 'images_h'");
    // A new session reads the registrations as they are now.
    TZ_connection_free(conn);
    ASSERT_EQ(connect(&conn), 0);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  void register_tables(std::initializer_list<const char16_t*> tables) {
    for (const char16_t* table : tables) {
      _TZ_Registration r{};
      std::memcpy(r.tag, "ReG", 4);
      TZS_wstrncpy(r.table_name, table, TZ_REG_TABLE_LEN - 1);
      r.minimum_id = 1;
      ASSERT_EQ(TZ_registration_create(conn, &r), 0) << why(conn);
    }
  }

  // After a change written behind the session's back: a new session reads the catalogue afresh.
  void reconnect() {
    TZ_connection_free(conn);
    ASSERT_EQ(connect(&conn), 0);
  }

  // photos archives into photos_h (both made by the test); the session reconnects to see the archive.
  void archive_photos() {
    ASSERT_NO_FATAL_FAILURE(register_tables({u"photos", u"photos_h"}));
    const std::string id = "(SELECT registration_id FROM tze.table_registry WHERE table_name = ";
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_ARCHIVING) +
                 " WHERE table_name = 'photos'; "
                 "UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_HISTORY) +
                 " WHERE table_name = 'photos_h'; "
                 "INSERT INTO tze.tze_archives (archiving_regid, history_regid, from_date, to_date, archive_date, "
                 "archive_flags) VALUES (" + id + "'photos'), " + id + "'photos_h'), 'valid_from', 'valid_to', "
                 "LOCALTIMESTAMP(0), 1)");
    ASSERT_NO_FATAL_FAILURE(reconnect());
  }

  // Empty photos and photos_h, archived, with the raster column img made on both.
  void archived_photos_column(const char16_t* description) {
    const std::string schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("CREATE TABLE " + schema + ".photos (id integer NOT NULL); "
                 "CREATE TABLE " + schema + ".photos_h (id integer NOT NULL)");
    ASSERT_NO_FATAL_FAILURE(archive_photos());
    _TZ_RasterColumnRecord c = column(u"photos", u"img");
    TZS_wstrcpy(c.description, description);
    ASSERT_EQ(TZ_rastercolumn_create(conn, &c), 0) << why(conn);
  }

  std::string img_columns(const char* table) {
    return inst.db.query("SELECT count(*) FROM information_schema.columns WHERE table_name = '" +
                         std::string(table) + "' AND column_name = 'img'")[0];
  }

  static _TZ_RasterColumnRecord column(const char16_t* table, const char16_t* name) {
    _TZ_RasterColumnRecord r{};
    TZS_wstrcpy(r.table_name, table);
    TZS_wstrcpy(r.raster_column, name);
    r.minimum_id = 1;
    return r;
  }

  // The lines of the session's log other than its starts: what failed on the way.
  std::string logged_failures() {
    std::istringstream log(inst.session_log());
    std::string failures;
    for (std::string line; std::getline(log, line);)
      if (line.rfind("Instance initialized for ", 0) != 0) failures += line + "\n";
    return failures;
  }

  // The session still serves requests, in step: a registration read back by name.
  void expect_serving() {
    _TZ_Registration r{};
    EXPECT_EQ(TZ_registration_get_by_name(conn, "images", &r), 0) << why(conn);
    EXPECT_EQ(std::u16string(r.table_name), u"images");
  }

  TZ_CONNECTION* conn = nullptr;
};

TEST_F(RasterRequests, RefusalsBeforeStorageLeaveTheSessionServing) {
  _TZ_RasterColumnRecord bad_name = column(u"images", u"img;drop");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &bad_name), TZE_INVALID_IDENTIFIER);
  expect_serving();

  _TZ_RasterColumnRecord history = column(u"images_h", u"img");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &history), TZE_HISTORY_TABLE_OPERATION) << why(conn);
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &history), TZE_HISTORY_TABLE_OPERATION);
  EXPECT_EQ(TZ_rastercolumn_delete(conn, "images_h", "img", 1), TZE_HISTORY_TABLE_OPERATION);
  expect_serving();

  int32_t len = -1;
  EXPECT_EQ(TZ_rasterband_get_object(conn, 1, 1, 9, 1, nullptr, 0, &len), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(len, 0);
  expect_serving();

  ASSERT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
  EXPECT_EQ(TZ_raster_delete(conn, 1, 1), TZE_TRANSACTION_IN_PROGRESS);
  EXPECT_EQ(TZ_connection_rollback_transaction(conn), 0) << why(conn);
  expect_serving();
}

// Rasters kept in a raster type of the database itself (storage kind 2): there is none here, so a column asking
// for it is refused with -296 at its creation, before anything is made, and by an alteration, which changes nothing.
TEST_F(RasterRequests, TheDatabasesOwnRasterTypeIsRefused) {
  constexpr int32_t kOwnType = 2 << 16;
  _TZ_RasterColumnRecord c = column(u"scenes", u"img");
  c.rastercolumn_mask = kOwnType;
  EXPECT_EQ(TZ_rastercolumn_create(conn, &c), TZE_RASTER_STORAGE_UNSUPPORTED) << why(conn);
  EXPECT_EQ(img_columns("scenes"), "0");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tze_ras_%'")[0], "0");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "0");
  expect_serving();

  c.rastercolumn_mask = 0;
  ASSERT_EQ(TZ_rastercolumn_create(conn, &c), 0) << why(conn);
  c.rastercolumn_mask = kOwnType;
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &c), TZE_RASTER_STORAGE_UNSUPPORTED) << why(conn);
  _TZ_RasterColumnRecord stored{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &stored), 0) << why(conn);
  EXPECT_EQ(raster_mask_storage_kind(stored.rastercolumn_mask), 0);
  TZ_rastercolumn_free(&stored);
  expect_serving();
}

// A table reserved to its application refuses raster column changes until the session declares application ids.
TEST_F(RasterRequests, ReservedTableRefusesColumnChangesWithoutApplicationIds) {
  _TZ_RasterColumnRecord img = column(u"images", u"img");
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &img), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(TZ_rastercolumn_delete(conn, "images", "img", 0), TZE_OPERATION_RESTRICTED);
  expect_serving();
  const int32_t ids[1] = {7};
  ASSERT_EQ(TZ_connection_set_application_ids(conn, 1, ids), 0) << why(conn);
  // Past the restriction, the table turns out to have no raster column.
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &img), TZE_RASTER_COLUMN_NOEXIST);
  EXPECT_EQ(TZ_rastercolumn_delete(conn, "images", "img", 0), TZE_RASTER_COLUMN_NOEXIST);
  expect_serving();
}

// A creation that fails late (the business column already holds values) leaves no tables, no catalogue row and no
// registration flag behind, and the database's reason reaches the client.
TEST_F(RasterRequests, FailedCreationUndoesItsSteps) {
  _TZ_RasterColumnRecord c = column(u"held", u"img");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &c), TZE_INVALID_RASTER_COLUMN) << why(conn);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tze_ras_%'")[0], "0");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "0");
  _TZ_RasterColumnRecord none{};
  EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, "held", "img", &none), TZE_RASTER_COLUMN_NOEXIST);
  // Emptied, the column takes the raster column.
  inst.db.exec("UPDATE \"" + pg_settings().user + "\".held SET img = NULL");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &c), 0) << why(conn);
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "held", "img", 1), 0) << why(conn);
}

// An archiving table whose history table refuses the column (it holds values): the table's own pass is undone
// too, leaving no business column, catalogue row, raster tables, triggers or registration flag; the history
// table's own column stays.
TEST_F(RasterRequests, FailedHistoryPassUndoesTheTablesPass) {
  const std::string schema = "\"" + pg_settings().user + "\"";
  inst.db.exec("CREATE TABLE " + schema + ".photos (id integer NOT NULL); "
               "CREATE TABLE " + schema + ".photos_h (id integer NOT NULL, img integer); "
               "INSERT INTO " + schema + ".photos_h VALUES (1, 5)");
  ASSERT_NO_FATAL_FAILURE(archive_photos());
  _TZ_RasterColumnRecord c = column(u"photos", u"img");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &c), TZE_INVALID_RASTER_COLUMN) << why(conn);
  EXPECT_EQ(img_columns("photos"), "0");
  EXPECT_EQ(img_columns("photos_h"), "1");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "0");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tze_ras_%'")[0], "0");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'raster_layer_%'")[0], "0");
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "photos", &reg), 0) << why(conn);
  EXPECT_FALSE(reg.object_flags & TZ_REG_RASTER);

  // Emptied, the history column takes its part and both tables get the raster column.
  inst.db.exec("UPDATE " + schema + ".photos_h SET img = NULL");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &c), 0) << why(conn);
  EXPECT_EQ(img_columns("photos"), "1");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "2");
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "photos", "img", 1), 0) << why(conn);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "0");
}

// A removal whose history pass cannot find its column removes nothing of the archiving table's either.
TEST_F(RasterRequests, FailedHistoryPassOfARemovalRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(archived_photos_column(u""));
  const std::string storage = "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tze_ras_%'";
  const std::string tables = inst.db.query(storage)[0];
  ASSERT_NE(tables, "0");

  inst.db.exec("UPDATE tze.raster_columns SET raster_column = 'gone' WHERE table_name = 'photos_h'");
  ASSERT_NO_FATAL_FAILURE(reconnect());
  for (int32_t drop_flag : {1, 0}) {
    EXPECT_EQ(TZ_rastercolumn_delete(conn, "photos", "img", drop_flag), TZE_RASTER_COLUMN_NOEXIST) << drop_flag;
    EXPECT_EQ(inst.db.query("SELECT raster_column FROM tze.raster_columns WHERE table_name = 'photos'"),
              std::vector<std::string>{"img"}) << drop_flag;
    EXPECT_EQ(img_columns("photos"), "1") << drop_flag;
    EXPECT_EQ(inst.db.query(storage)[0], tables) << drop_flag;
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(conn, "photos", &reg), 0) << why(conn);
    EXPECT_TRUE(reg.object_flags & TZ_REG_RASTER) << drop_flag;
  }

  inst.db.exec("UPDATE tze.raster_columns SET raster_column = 'img' WHERE table_name = 'photos_h'");
  ASSERT_NO_FATAL_FAILURE(reconnect());
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "photos", "img", 1), 0) << why(conn);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.raster_columns")[0], "0");
  EXPECT_EQ(inst.db.query(storage)[0], "0");
}

// An alteration whose history pass refuses (its column is gone, or is a view's and the minimum id changes) leaves
// the archiving table's definition as it was, and one whose table pass fails after the history pass wrote its row
// leaves the history row as it was; once the rows are sound again, both take the change.
TEST_F(RasterRequests, FailedPassOfAnAlterationAltersNothing) {
  ASSERT_NO_FATAL_FAILURE(archived_photos_column(u"before"));
  const std::string rows = "SELECT table_name || ':' || coalesce(description, '') || ':' || minimum_id "
                           "FROM tze.raster_columns ORDER BY table_name";
  const std::vector<std::string> before{"photos:before:1", "photos_h:before:1"};
  ASSERT_EQ(inst.db.query(rows), before);

  const std::string history = "UPDATE tze.raster_columns SET ";
  const std::string view = std::to_string(RASTER_MASK_VIEW);
  const struct {
    std::string spoil, mend;
    int code;
  } cases[] = {
      {history + "raster_column = 'gone' WHERE table_name = 'photos_h'",
       history + "raster_column = 'img' WHERE table_name = 'photos_h'", TZE_RASTER_COLUMN_NOEXIST},
      {history + "rastercolumn_mask = rastercolumn_mask | " + view + " WHERE table_name = 'photos_h'",
       history + "rastercolumn_mask = rastercolumn_mask & ~" + view + " WHERE table_name = 'photos_h'",
       TZE_OPERATION_ON_VIEW},
      // The archiving table's row refuses the rewrite that the history table's row took first.
      {"CREATE FUNCTION public.refuse_photos() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'photos row refused'; END$$; "
       "CREATE TRIGGER refuse_photos BEFORE UPDATE ON tze.raster_columns FOR EACH ROW "
       "WHEN (OLD.table_name = 'photos') EXECUTE FUNCTION public.refuse_photos()",
       "DROP TRIGGER refuse_photos ON tze.raster_columns; DROP FUNCTION public.refuse_photos()", TZE_DBMS_ERROR},
  };
  _TZ_RasterColumnRecord change = column(u"photos", u"img");
  TZS_wstrcpy(change.description, u"after");
  change.minimum_id = 2;
  for (const auto& k : cases) {
    inst.db.exec(k.spoil);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    EXPECT_EQ(TZ_rastercolumn_alter(conn, &change), k.code) << k.spoil;
    inst.db.exec(k.mend);
    EXPECT_EQ(inst.db.query(rows), before) << k.spoil;
  }

  ASSERT_NO_FATAL_FAILURE(reconnect());
  ASSERT_EQ(TZ_rastercolumn_alter(conn, &change), 0) << why(conn);
  EXPECT_EQ(inst.db.query(rows), (std::vector<std::string>{"photos:after:2", "photos_h:after:2"}));
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "photos", "img", 1), 0) << why(conn);
}

// Three clients each give the same new table the raster column img and load a raster as their own row, all at
// once, round after round. Each step serves a client or refuses it with a code and words; the
// column is made once and never undone by another's insert: it exists with its raster tables, and each row whose
// load was served holds its raster (no row without one, no plain row written in its place).
TEST_F(RasterRequests, ClientsMakingOneRasterColumnAtOnceEndWithItAndTheirRows) {
  constexpr int kClients = 3, kRounds = 4;
  const std::string schema = "\"" + pg_settings().user + "\"";
  std::vector<TZ_CONNECTION*> clients(kClients, nullptr);
  for (TZ_CONNECTION*& c : clients) ASSERT_EQ(connect(&c), 0);
  // A refusal's words: the stream's when a stream refused, else the connection's.
  auto words = [](TZ_CONNECTION* c, TZ_STREAM* s) {
    TZ_EXTENDED_ERROR x{};
    if (s != nullptr) TZ_stream_get_ext_error(s, &x);
    if (x.err_msg1[0] == 0 && x.err_msg2[0] == 0) TZ_connection_get_ext_error(c, &x);
    return std::string(x.err_msg1) + x.err_msg2;
  };
  // One client's round: its steps' codes, each refusal with its words; loaded when its raster is in.
  struct Outcome {
    std::vector<int> codes;
    std::vector<std::pair<int, std::string>> refusals;
    bool loaded = false;
  };
  auto play = [&](TZ_CONNECTION* c, const std::string& table, int32_t id, Outcome* out) {
    auto step = [&](int rc, TZ_STREAM* s = nullptr) {
      out->codes.push_back(rc);
      if (rc != 0) out->refusals.emplace_back(rc, words(c, s));
      return rc;
    };
    _TZ_RasterColumnRecord rc_rec{};
    TZS_utf8_to_wstr(rc_rec.table_name, TZ_REG_TABLE_LEN, table.c_str());
    TZS_wstrcpy(rc_rec.raster_column, u"img");
    rc_rec.minimum_id = 1;
    step(TZ_rastercolumn_create(c, &rc_rec));
    _TZ_RasterColumnRecord got{};
    if (step(TZ_rastercolumn_get_by_name(c, table.c_str(), "img", &got)) != 0) return;
    const int32_t column_id = got.rastercolumn_id;
    TZ_rastercolumn_free(&got);
    // The load: one 64 x 64 tile of an 8-bit image in one load.
    TZ_STREAM* s = nullptr;
    if (step(TZ_stream_create(c, &s)) != 0) return;
    const char* names[] = {"id", "img"};
    const int32_t zero = 0;
    int rc = TZ_stream_insert_table(s, table.c_str(), 2, names);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, &id);
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &zero);
    const _TZ_RasterAttrRecord a = uint8_raster_attr(64, 64, 64, 1, 0, RASTER_INTERPOLATION_NEAREST);
    _TZ_RasterBandRecord* bands = nullptr;
    int32_t count = 0;
    if (rc == 0) rc = TZ_stream_execute_insert_raster(s, column_id, &a, nullptr, &bands, &count);
    RB_BUFFER* rb = nullptr;
    if (rc == 0 && count == 1) {
      const std::vector<char> bytes = client_encode_tile(bands[0].band_types, 64, 64, 0,
                                                         [&](int i) { return double((i + id) % 251); },
                                                         [](int) { return true; });
      _TZ_RasterTileRecord t{};
      t.rasterband_id = bands[0].rasterband_id;
      t.band_types = bands[0].band_types;
      t.data = reinterpret_cast<const unsigned char*>(bytes.data());
      t.length = int32_t(bytes.size());
      t.pixels = 64 * 64;
      rc = RB_init(1 << 16, nullptr, &rb);
      if (rc == 0) rc = RB_put_tile(rb, &t);
      if (rc == 0) rc = TZ_stream_put_raster_buffer(s, rb, 1);
    }
    out->loaded = step(rc, s) == 0;
    RB_free(rb);
    TZ_rasterband_free_list(bands);
    TZ_stream_free(s);
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::string table = "race" + std::to_string(round);
    SCOPED_TRACE(table);
    inst.db.exec("CREATE TABLE " + schema + "." + table + " (id integer NOT NULL, img integer)");
    std::u16string name(table.begin(), table.end());
    ASSERT_NO_FATAL_FAILURE(register_tables({name.c_str()}));
    std::vector<Outcome> outcomes(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        play(clients[size_t(i)], table, i + 1, &outcomes[size_t(i)]);
      });
    for (std::thread& t : threads) t.join();
    int loaded = 0;
    for (int i = 0; i < kClients; ++i) {
      const Outcome& o = outcomes[size_t(i)];
      loaded += o.loaded;
      for (const auto& [code, text] : o.refusals) {
        SCOPED_TRACE("client " + std::to_string(i + 1) + " refused " + std::to_string(code) + ": " + text);
        EXPECT_FALSE(text.empty());
        // The column made by another client: said so, naming it, not in the database's words.
        if (code == TZE_RASTER_COLUMN_EXISTS) {
          EXPECT_NE(text.find("Raster column already exists: img of table"), std::string::npos);
          EXPECT_EQ(text.find("duplicate key"), std::string::npos);
        }
      }
    }
    // The column is there, with its tables and the registration's raster flag.
    const auto col = inst.db.query("SELECT rastercolumn_id FROM tze.raster_columns WHERE table_name = '" + table + "'");
    ASSERT_EQ(col.size(), 1u) << inst.session_log();
    EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename = 'tze_ras_" + col[0] + "'")[0], "1");
    EXPECT_EQ(inst.db.query("SELECT object_flags & " + std::to_string(TZ_REG_RASTER) +
                            " FROM tze.table_registry WHERE table_name = '" + table + "'")[0],
              std::to_string(TZ_REG_RASTER));
    // Each served load's row holds its raster, and no other row is there.
    EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + schema + "." + table + " t JOIN " + schema + ".tze_ras_" +
                            col[0] + " r ON r.raster_id = t.img")[0],
              std::to_string(loaded));
    EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + schema + "." + table)[0], std::to_string(loaded));
    // The client that made the column loads its raster after it.
    EXPECT_GE(loaded, 1);
  }
  for (TZ_CONNECTION* c : clients) TZ_connection_free(c);
}

// A plain row written while the raster column is made (its value a raster id no raster has) waits for the
// column to be whole and is then refused by its triggers: no row holds a value that no raster backs, and the column
// stays. The test holds the table so that the creation waits at its first step on it and the row behind it.
TEST_F(RasterRequests, ARowWrittenWhileTheColumnIsMadeWaitsAndIsRefusedByIt) {
  const std::string schema = "\"" + pg_settings().user + "\"";
  inst.db.exec("CREATE TABLE " + schema + ".late (id integer NOT NULL, img integer)");
  ASSERT_NO_FATAL_FAILURE(register_tables({u"late"}));
  TZ_CONNECTION* writer = nullptr;
  ASSERT_EQ(connect(&writer), 0);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(writer, &s), 0);
  const char* names[] = {"id", "img"};
  ASSERT_EQ(TZ_stream_insert_table(s, "late", 2, names), 0) << why(writer);
  const int32_t id = 1, raster = 5;
  ASSERT_EQ(TZ_stream_set_value(s, 1, &id), 0);
  ASSERT_EQ(TZ_stream_set_value(s, 2, &raster), 0);
  auto waiting = [&](const char* mode) {
    return inst.count("SELECT count(*) FROM pg_locks WHERE NOT granted AND mode = '" + std::string(mode) +
                      "' AND relation = '" + schema + ".late'::regclass") == 1;
  };
  AdminSession holder(inst.db.name());
  holder.query("BEGIN");
  holder.query("LOCK TABLE " + schema + ".late IN SHARE MODE");
  int made = 1, written = 1;
  std::thread maker([&] {
    _TZ_RasterColumnRecord c = column(u"late", u"img");
    made = TZ_rastercolumn_create(conn, &c);
  });
  ASSERT_TRUE(eventually([&] { return waiting("AccessExclusiveLock"); })) << inst.session_log();
  std::thread row([&] { written = TZ_stream_execute_insert(s); });
  ASSERT_TRUE(eventually([&] { return waiting("RowExclusiveLock"); })) << inst.session_log();
  holder.query("COMMIT");
  maker.join();
  row.join();
  EXPECT_EQ(made, 0) << why(conn);
  EXPECT_NE(written, 0);
  TZ_EXTENDED_ERROR x{};
  TZ_stream_get_ext_error(s, &x);
  EXPECT_NE(std::string(x.err_msg1).find("Invalid raster ID"), std::string::npos) << x.err_msg1 << x.err_msg2;
  TZ_stream_free(s);
  TZ_connection_free(writer);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + schema + ".late")[0], "0");
  _TZ_RasterColumnRecord c{};
  EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, "late", "img", &c), 0) << why(conn);
  TZ_rastercolumn_free(&c);
}

// A raster column made on a table, its rasters and a band attached and detached, then the column removed.
TEST_F(RasterRequests, ColumnRastersAndBandsThroughTheirLife) {
  _TZ_RasterColumnRecord made = column(u"scenes", u"img");
  TZS_wstrcpy(made.description, u"aerial scenes");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
  EXPECT_EQ(TZ_rastercolumn_create(conn, &made), TZE_MULTIPLE_RASTER_COLS);
  EXPECT_NE(why(conn).find("Table already has a raster column: scenes."), std::string::npos) << why(conn);

  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
  const int32_t id = c.rastercolumn_id;
  EXPECT_GT(id, 0);
  EXPECT_EQ(std::u16string(c.description), u"aerial scenes");
  EXPECT_EQ(std::u16string(c.config_keyword), u"DEFAULTS");
  EXPECT_EQ(c.permissions, TZ_RASTER_PERM_ALL);
  TZ_rastercolumn_free(&c);
  ASSERT_EQ(TZ_rastercolumn_get_by_id(conn, id, &c), 0) << why(conn);
  EXPECT_EQ(std::u16string(c.table_name), u"scenes");
  EXPECT_EQ(std::u16string(c.raster_column), u"img");
  TZ_rastercolumn_free(&c);
  _TZ_RasterColumnRecord* list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(TZ_rastercolumn_get_list(conn, &list, &count), 0) << why(conn);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].rastercolumn_id, id);
  TZ_rastercolumn_free_list(list, count);
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "scenes", &reg), 0) << why(conn);
  EXPECT_TRUE(reg.object_flags & TZ_REG_RASTER);
  const std::string ras = "tze_ras_" + std::to_string(id);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename = '" + ras + "'")[0], "1");
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM information_schema.columns WHERE table_name = 'scenes' AND "
                          "column_name = 'img'")[0],
            "1");

  int32_t first = 0, second = 0;
  _TZ_RasterRecord r{0, 0, id, u"first"};
  ASSERT_EQ(TZ_raster_create(conn, &r, &first), 0) << why(conn);
  ASSERT_EQ(TZ_raster_create(conn, &r, &second), 0) << why(conn);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  _TZ_RasterRecord back{};
  ASSERT_EQ(TZ_raster_get_by_id(conn, id, first, &back), 0) << why(conn);
  EXPECT_EQ(std::u16string(back.description), u"first");

  _TZ_RasterBandRecord band{};
  band.rastercolumn_id = id;
  band.sequence_nbr = 1;
  band.band_types = raster_types_word(RASTER_PIXEL_UINT8, 0, 0);
  band.band_width = band.band_height = 300;
  band.block_width = band.block_height = 128;
  band.emaxx = band.emaxy = 300;
  int32_t band_id = 0;
  ASSERT_EQ(TZ_rasterband_create(conn, &band, nullptr, 0, &band_id), 0) << why(conn);
  _TZ_RasterBandRecord b{};
  ASSERT_EQ(TZ_rasterband_get_by_id(conn, id, band_id, &b), 0) << why(conn);
  EXPECT_EQ(b.raster_id, -band_id);  // created detached
  // The column, the first raster and the first band of a new table take the normal path (the column looked for,
  // the ids' generators made): the session logged no failure on the way.
  EXPECT_EQ(logged_failures(), "");
  ASSERT_EQ(TZ_raster_add_band(conn, id, band_id, first), 0) << why(conn);
  _TZ_RasterBandRecord* bands = nullptr;
  ASSERT_EQ(TZ_rasterband_get_list(conn, id, first, &bands, &count), 0) << why(conn);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(bands[0].rasterband_id, band_id);
  EXPECT_EQ(bands[0].raster_id, first);
  EXPECT_EQ(bands[0].band_width, 300);
  TZ_rasterband_free_list(bands);
  EXPECT_EQ(TZ_raster_drop_band(conn, id, band_id, second), TZE_RASTER_NUMBER_RANGE);
  ASSERT_EQ(TZ_raster_drop_band(conn, id, band_id, first), 0) << why(conn);
  ASSERT_EQ(TZ_rasterband_get_by_id(conn, id, band_id, &b), 0) << why(conn);
  EXPECT_EQ(b.raster_id, -band_id);
  int32_t len = -1;
  EXPECT_EQ(TZ_rasterband_get_object(conn, id, band_id, RASTER_OBJECT_COLORMAP, first, nullptr, 0, &len), 0)
      << why(conn);
  EXPECT_EQ(len, 0);  // the band has no colormap

  ASSERT_EQ(TZ_raster_delete(conn, id, second), 0) << why(conn);
  EXPECT_EQ(TZ_raster_get_by_id(conn, id, second, &back), TZE_RASTER_NOEXIST);

  ASSERT_EQ(TZ_rastercolumn_delete(conn, "scenes", "img", 1), 0) << why(conn);
  EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), TZE_RASTER_COLUMN_NOEXIST);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_tables WHERE tablename = '" + ras + "'")[0], "0");
  ASSERT_EQ(TZ_registration_get_by_name(conn, "scenes", &reg), 0) << why(conn);
  EXPECT_FALSE(reg.object_flags & TZ_REG_RASTER);
}

// The first raster loaded into a new table (its column just made) takes the normal path to its raster and band ids:
// nothing fails on the way, so the session's log holds no failure.
TEST_F(RasterRequests, AFirstLoadIntoANewTableLogsNoFailure) {
  _TZ_RasterColumnRecord made = column(u"scenes", u"img");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
  const _TZ_RasterAttrRecord a = uint8_raster_attr(64, 64, 64, 2, 0, RASTER_INTERPOLATION_NEAREST);
  auto tile = [](const _TZ_RasterBandRecord& b, int, int) {
    return client_encode_tile(b.band_types, 64, 64, 0, [](int i) { return double(i % 251); },
                              [](int) { return true; });
  };
  ASSERT_EQ(client_load_raster(conn, "scenes", "img", c.rastercolumn_id, 1, a, tile), 0) << why(conn);
  ASSERT_EQ(client_load_raster(conn, "scenes", "img", c.rastercolumn_id, 2, a, tile), 0) << why(conn);
  TZ_rastercolumn_free(&c);
  EXPECT_EQ(inst.db.query("SELECT count(img) FROM \"" + pg_settings().user + "\".scenes")[0], "2");
  EXPECT_EQ(logged_failures(), "");
}

// A band whose tiles could never exist (a tile or band size that is not positive, a tile whose buffers do not
// fit the tile engine's sizes) is refused with -66 once its whole record is read, colormap too, and nothing of it
// is stored; the session goes on in step.
TEST_F(RasterRequests, BandsWhoseTilesCannotExistAreRefused) {
  _TZ_RasterColumnRecord made = column(u"scenes", u"img");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
  const int32_t id = c.rastercolumn_id;
  TZ_rastercolumn_free(&c);
  struct Case {
    const char* what;
    int32_t pixel_type, band_w, band_h, block_w, block_h;
    bool colormap;
    int32_t expect;
  };
  const Case cases[] = {
      {"tiles 0 x 0", RASTER_PIXEL_UINT8, 256, 256, 0, 0, false, TZE_INVALID_PARAM_VALUE},
      {"tiles 0 x 128", RASTER_PIXEL_UINT8, 256, 256, 0, 128, false, TZE_INVALID_PARAM_VALUE},
      {"tiles -128 x 128", RASTER_PIXEL_UINT8, 256, 256, -128, 128, false, TZE_INVALID_PARAM_VALUE},
      {"tiles 65536 x 65536", RASTER_PIXEL_UINT8, 256, 256, 65536, 65536, false, TZE_INVALID_PARAM_VALUE},
      {"tiles over 2 GiB", RASTER_PIXEL_FLOAT64, 256, 256, 16384, 16384, false, TZE_INVALID_PARAM_VALUE},
      {"band 0 x 0", RASTER_PIXEL_UINT8, 0, 0, 128, 128, false, TZE_INVALID_PARAM_VALUE},
      {"band -5 x 100", RASTER_PIXEL_UINT8, -5, 100, 128, 128, false, TZE_INVALID_PARAM_VALUE},
      {"band 100 x 0, with a colormap", RASTER_PIXEL_UINT8, 100, 0, 128, 128, true, TZE_INVALID_PARAM_VALUE},
      {"tiles 0 x 0, with a colormap", RASTER_PIXEL_UINT8, 256, 256, 0, 0, true, TZE_INVALID_PARAM_VALUE},
      {"one pixel in one tile", RASTER_PIXEL_UINT8, 1, 1, 1, 1, false, 0},
      {"tiles of 4096 x 4096 doubles", RASTER_PIXEL_FLOAT64, 1, INT32_MAX, 4096, 4096, false, 0},
  };
  const std::vector<char> colormap(64, 7);
  int accepted = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    _TZ_RasterBandRecord band{};
    band.rastercolumn_id = id;
    band.sequence_nbr = 1;
    band.band_types = raster_types_word(k.pixel_type, 0, 0);
    band.band_width = k.band_w;
    band.band_height = k.band_h;
    band.block_width = k.block_w;
    band.block_height = k.block_h;
    band.band_flags = k.colormap ? RASTER_FLAG_COLORMAP : 0;
    int32_t band_id = -1;
    EXPECT_EQ(TZ_rasterband_create(conn, &band, k.colormap ? colormap.data() : nullptr,
                                   k.colormap ? int32_t(colormap.size()) : 0, &band_id),
              k.expect)
        << why(conn);
    if (k.expect == 0) {
      EXPECT_GT(band_id, 0);
      ++accepted;
    } else {
      EXPECT_EQ(band_id, 0);
    }
    expect_serving();
  }
  const std::string tables = "\"" + pg_settings().user + "\".tze_";
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + tables + "bnd_" + std::to_string(id))[0], std::to_string(accepted));
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + tables + "aux_" + std::to_string(id))[0], "0");
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "scenes", "img", 1), 0) << why(conn);
}

// Another user reads a raster column once granted (whatever column name the grant carries) and no longer once
// revoked; only the owner may rewrite or remove the column's definition.
TEST_F(RasterRequests, AnotherUserReadsWhenGrantedAndCannotChangeTheColumn) {
  TestRole other{"rasters"};
  const std::string user = pg_settings().user;
  _TZ_RasterColumnRecord made = column(u"scenes", u"img");
  ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
  inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + other.name() + "\"");
  // The grant is the table's: the column name it carries is not looked at.
  ASSERT_EQ(TZ_rastercolumn_grant_access(conn, "scenes", "no_such_column", TZ_RASTER_PERM_SELECT, 0,
                                         other.name().c_str()),
            0)
      << why(conn);
  TZ_CONNECTION* b = client(other.name(), other.password());
  ASSERT_NE(b, nullptr);
  const std::string theirs = user + ".scenes";
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(b, theirs.c_str(), "img", &c), 0) << why(b);
  EXPECT_EQ(c.permissions, TZ_RASTER_PERM_SELECT);
  TZ_rastercolumn_free(&c);
  _TZ_RasterColumnRecord change = column(u"scenes", u"img");
  TZS_wstrcpy(change.table_name, u16(theirs).c_str());
  TZS_wstrcpy(change.description, u"taken over");
  EXPECT_EQ(TZ_rastercolumn_alter(b, &change), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_rastercolumn_delete(b, theirs.c_str(), "img", 1), TZE_NO_PERMISSIONS);
  // The other user's open session, which has read the column, sees the revoke at its next request.
  ASSERT_EQ(TZ_rastercolumn_revoke_access(conn, "scenes", "img", TZ_RASTER_PERM_SELECT, other.name().c_str()), 0)
      << why(conn);
  EXPECT_EQ(TZ_rastercolumn_get_by_name(b, theirs.c_str(), "img", &c), TZE_NO_PERMISSIONS) << c.permissions;
  TZ_rastercolumn_free(&c);
  TZ_connection_free(b);
  // The owner's description stayed; the owner may rewrite it.
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
  EXPECT_EQ(std::u16string(c.description), u"");
  TZ_rastercolumn_free(&c);
  TZS_wstrcpy(made.description, u"mine");
  ASSERT_EQ(TZ_rastercolumn_alter(conn, &made), 0) << why(conn);
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
  EXPECT_EQ(std::u16string(c.description), u"mine");
  TZ_rastercolumn_free(&c);
  ASSERT_EQ(TZ_rastercolumn_delete(conn, "scenes", "img", 1), 0) << why(conn);
  inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
}


// A raster column on scenes.img with one raster of two bands (sequence 1 and 2) whose tiles are stored as the
// block table keeps them (a 4-byte little-endian length, then the bytes), and a stream whose query names the
// column.
class RasterTileQueries : public RasterRequests {
 protected:
  void SetUp() override {
    RasterRequests::SetUp();
    _TZ_RasterColumnRecord made = column(u"scenes", u"img");
    ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
    _TZ_RasterColumnRecord c{};
    ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
    column_id = c.rastercolumn_id;
    TZ_rastercolumn_free(&c);
    _TZ_RasterRecord r{0, 0, column_id, u"tiles"};
    ASSERT_EQ(TZ_raster_create(conn, &r, &raster_id), 0) << why(conn);
    for (int seq : {1, 2}) {
      _TZ_RasterBandRecord band{};
      band.rastercolumn_id = column_id;
      band.sequence_nbr = seq;
      band.band_types = raster_types_word(RASTER_PIXEL_UINT8, 0, 0);
      band.band_width = band.band_height = 24;
      band.block_width = band.block_height = 8;
      band.emaxx = band.emaxy = 24;
      ASSERT_EQ(TZ_rasterband_create(conn, &band, nullptr, 0, &band_ids[seq - 1]), 0) << why(conn);
      ASSERT_EQ(TZ_raster_add_band(conn, column_id, band_ids[seq - 1], raster_id), 0) << why(conn);
    }
    // Loads of 200 tile bytes: two 60-byte tiles (92 bytes with their headers) fill one. The database stream's
    // fetch buffer is four times that.
    int32_t spec[10];
    ASSERT_EQ(TZ_connection_get_stream_spec(conn, spec), 0);
    spec[9] = 200;
    ASSERT_EQ(TZ_connection_set_stream_spec(conn, spec), 0);
    for (int b = 0; b < 2; ++b)
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) store(band_ids[b], 0, row, col, tile_of(b, row, col, 60));
    store(band_ids[0], 1, 0, 0, tile_of(0, 9, 9, 40));
    ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
    ASSERT_EQ(TZ_queryinfo_create(&q), 0);
    const char* tables[] = {"scenes"};
    const char* columns[] = {"img"};
    ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
    ASSERT_EQ(TZ_queryinfo_set_columns(q, 1, columns), 0);
    ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << why(conn);
  }
  void TearDown() override {
    if (q != nullptr) TZ_queryinfo_free(q);
    if (stream != nullptr) TZ_stream_free(stream);
    RasterRequests::TearDown();
  }

  // Distinct bytes for every band, row and column (zero bytes among them).
  static std::string tile_of(int band, int row, int col, size_t n) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; ++i) t[i] = char((band * 97 + row * 31 + col * 7 + i * 13) % 256);
    return t;
  }

  void store(int32_t band_id, int level, int row, int col, const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string value;
    const uint32_t n = uint32_t(bytes.size());
    std::string prefixed = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
    for (unsigned char ch : prefixed + bytes) value += {digits[ch >> 4], digits[ch & 15]};
    inst.db.exec("INSERT INTO \"" + pg_settings().user + "\".tze_blk_" + std::to_string(column_id) + " VALUES (" +
                 std::to_string(band_id) + ", " + std::to_string(level) + ", " + std::to_string(row) + ", " +
                 std::to_string(col) + ", decode('" + value + "', 'hex'))");
  }

  // Asks for loads until the last one: per load its tile count, each tile as "band:level:row:col" (the band as
  // its sequence number), and checks every tile's bytes against what was stored. The last load's error in *error.
  std::string read_loads(int slot = 200, int32_t* error = nullptr) {
    RB_BUFFER* rb = nullptr;
    EXPECT_EQ(RB_init(slot, nullptr, &rb), 0);
    std::string out;
    for (int loads = 0; loads < 100; ++loads) {
      int rc = TZ_stream_next_raster_buffer(stream, rb);
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      out += "[" + std::to_string(RB_get_num_tiles(rb)) + "]";
      _TZ_RasterTileRecord t{};
      while ((rc = RB_get_tile(rb, &t, 0)) == 0) {
        const int b = t.rasterband_id == band_ids[0] ? 0 : 1;
        out += " " + std::to_string(b + 1) + ":" + std::to_string(t.level) + ":" + std::to_string(t.row) + ":" +
               std::to_string(t.col);
        EXPECT_EQ(t.band_types, raster_types_word(RASTER_PIXEL_UINT8, 0, 0));
        EXPECT_EQ(t.pixels, 64);
        const std::string got(reinterpret_cast<const char*>(t.data), size_t(t.length));
        if (t.level == 0) {
          EXPECT_EQ(got, tile_of(b, t.row, t.col + offset, 60)) << out;
        }
      }
      EXPECT_EQ(rc, TZE_FINISHED);
      if (RB_is_last(rb)) {
        if (error != nullptr) *error = RB_get_error(rb);
        out += " last";
        break;
      }
      out += " | ";
    }
    RB_free(rb);
    return out;
  }

  int query_tiles(std::vector<int32_t> bands, int level, bool range, int interleave, int col_offset = 0,
                  int32_t tile_bytes = 64) {
    offset = col_offset;
    _TZ_RasConstraint c{level, int32_t(bands.size()), bands.data(), range ? 1 : 0, 1, 0, 2, 1, interleave};
    return TZ_stream_query_raster_tile(stream, raster_id, &c, col_offset, 0, tile_bytes);
  }

  int32_t column_id = 0, raster_id = 0;
  int32_t band_ids[2] = {};
  int offset = 0;
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
};

// A tile query whose tiles all fit the loads the session's loader fills ahead: once the loader has read them, the
// query's transaction has ended (outside a user transaction) though the client has not asked for a load yet, and
// another connection's ALTER TABLE of the block table goes through at once. (A query with more tiles than that
// holds its transaction while they wait to be read, as a feature query being read does.)
TEST_F(RasterTileQueries, NoTransactionStaysOpenOnceTheLoaderHasReadTheTiles) {
  ASSERT_EQ(query_tiles({1}, 1, false, 0), 0) << why(conn);
  EXPECT_TRUE(inst.nothing_held_open("\"" + pg_settings().user + "\".tze_blk_" + std::to_string(column_id)));
  EXPECT_EQ(read_loads(), "[1] 1:1:0:0 last");
}

TEST_F(RasterTileQueries, StoredTilesComeBackLoadByLoadAsStored) {
  // Both bands over columns 1-2 (reported less the column offset 1) and rows 0-1, tile by tile across bands:
  // two tiles a load, none lost or sent twice where a load fills.
  ASSERT_EQ(query_tiles({1, 2}, 0, true, 1, 1), 0) << why(conn);
  EXPECT_EQ(read_loads(), "[2] 1:0:0:0 2:0:0:0 | [2] 1:0:0:1 2:0:0:1 | [2] 1:0:1:0 2:0:1:0 | [2] 1:0:1:1 2:0:1:1 last");
  // Past the end the query stays ended: an empty last load, not the last tiles again.
  EXPECT_EQ(read_loads(), "[0] last");
  // The same stream queries again: band 2 alone, no range, band by band; then the other level.
  ASSERT_EQ(query_tiles({2}, 0, false, 0), 0) << why(conn);
  EXPECT_EQ(read_loads(), "[2] 2:0:0:0 2:0:0:1 | [2] 2:0:0:2 2:0:1:0 | [2] 2:0:1:1 2:0:1:2 last");
  ASSERT_EQ(query_tiles({1}, 1, false, 0), 0) << why(conn);
  EXPECT_EQ(read_loads(), "[1] 1:1:0:0 last");
  // A band the raster does not have matches nothing: one empty last load without an error.
  ASSERT_EQ(query_tiles({7}, 0, false, 0), 0) << why(conn);
  int32_t error = -1;
  EXPECT_EQ(read_loads(200, &error), "[0] last");
  EXPECT_EQ(error, 0);
}

TEST_F(RasterTileQueries, RefusalsKeepTheSessionInStep) {
  // A constraint without bands and a tile size below 1 are refused after the whole request is read.
  EXPECT_EQ(query_tiles({}, 0, false, 0), TZE_INVALID_PARAM_VALUE);
  expect_serving();
  EXPECT_EQ(query_tiles({1}, 0, false, 0, 0, 0), TZE_INVALID_PARAM_VALUE);
  expect_serving();
  // A stream whose query names no raster column has no tiles to query; its loads carry the code.
  TZ_STREAM* bare = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &bare), 0);
  std::swap(stream, bare);
  EXPECT_EQ(query_tiles({1}, 0, false, 0), TZE_RASTER_COLUMN_NOEXIST);
  int32_t error = 0;
  EXPECT_EQ(read_loads(200, &error), "[0] last");
  EXPECT_EQ(error, TZE_RASTER_COLUMN_NOEXIST);
  std::swap(stream, bare);
  TZ_stream_free(bare);
  expect_serving();
  // A client whose slot is smaller than the session's loads refuses a load it cannot hold, having read it whole.
  ASSERT_EQ(query_tiles({1}, 0, false, 0), 0) << why(conn);
  RB_BUFFER* small = nullptr;
  ASSERT_EQ(RB_init(100, nullptr, &small), 0);
  EXPECT_EQ(TZ_stream_next_raster_buffer(stream, small), TZE_INVALID_RASTER_DATA);
  EXPECT_TRUE(RB_is_empty(small));
  RB_free(small);
  expect_serving();
  // The fetch is sized by the band's own tiles, whatever tile size the client names: a stored tile longer than
  // any encoding of the band's tiles is damaged and ends the query with -295 (its fetch read none of it).
  store(band_ids[0], 2, 0, 0, tile_of(0, 0, 0, 60));
  store(band_ids[0], 2, 0, 1, tile_of(0, 0, 1, 300));
  store(band_ids[0], 2, 0, 2, tile_of(0, 0, 2, 60));
  ASSERT_EQ(query_tiles({1}, 2, false, 0, 0, 400), 0) << why(conn);
  EXPECT_EQ(read_loads(200, &error), "[0] last");
  EXPECT_EQ(error, TZE_INVALID_RASTER_DATA);
  expect_serving();
}

}  // namespace
}  // namespace pelmar::testing
