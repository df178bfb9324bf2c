// instance_init_dbtest.cpp: counts and id bitmaps over the system tables, the compress log and the
// instance status row.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/sql_string.h"
#include "instance/instance_init.h"
#include "schema/process_info.h"
#include "schema/server_config.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

// Runs the instance calls for status, counts, id bitmaps, configuration and the compress log
// against a real database and checks the codes they return and the values they hand out. A test
// works through two paths: the layer calls go through a LayerConnection, while the TestDatabase
// sets up tables and reads results back from another session. The order of statements matters,
// since several calls are first made before their table exists and later ones build on rows left
// by earlier ones. Out variables are reused from call to call.
TEST(InstanceStatusDb, SetAndReadStatusAndMissingTable) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  int status = -7;
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), -37);
  EXPECT_EQ(DB_instance_set_status(conn.get(), 2), -88);
  EXPECT_NE(conn.log().find("SERVER_CONFIG table does not exist."), std::string::npos);

  db.exec("CREATE SCHEMA IF NOT EXISTS tze; CREATE TABLE tze.server_config (prop_name varchar(32) PRIMARY KEY, "
          "char_prop_value varchar(512), num_prop_value integer)");
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 1);  // no STATUS row
  // Setting it without a row stores one.
  EXPECT_EQ(DB_instance_set_status(conn.get(), 2), 0);
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 2);
  db.exec("UPDATE tze.server_config SET num_prop_value = NULL WHERE prop_name = 'STATUS'");
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 1);  // NULL value
  // The row exists by now with a NULL value, so this has to change it in place. Reading back 0
  // shows that a stored zero is not taken for the default 1.
  EXPECT_EQ(DB_instance_set_status(conn.get(), 0), 0);
  // Committed: visible to another session.
  EXPECT_EQ(db.query("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'STATUS'").at(0), "0");
  EXPECT_EQ(DB_instance_get_status(conn.get(), &status), 0);
  EXPECT_EQ(status, 0);
}

TEST(InstanceCountsDb, CountsOverSystemTables) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  int count = -1;
  EXPECT_EQ(DB_instance_get_state_count(conn.get(), &count), -37);
  // "roads" is listed under two owners, the login user and bob, so the table name alone does not
  // identify one row.
  db.exec(
      "CREATE SCHEMA IF NOT EXISTS tze;"
      "CREATE TABLE tze.layers (layer_id int, owner varchar(32), table_name varchar(160));"
      "CREATE TABLE tze.states (state_id bigint); INSERT INTO tze.states VALUES (0), (1), (2);"
      "CREATE TABLE tze.raster_columns (rastercolumn_id int);"
      "CREATE TABLE tze.metadata (object_name varchar(160), object_owner varchar(32), property varchar(32));"
      "INSERT INTO tze.metadata VALUES ('roads', '" + pg_settings().user + "', 'a'), ('roads', 'bob', 'b'),"
      " ('rivers', 'bob', 'c');");
  EXPECT_EQ(DB_instance_get_state_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DB_instance_get_rascol_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 0);

  // Where clauses with and without the word, with leading blanks, give the same count.
  for (const char16_t* clause : {u"where object_owner = 'bob'", u"   object_owner = 'bob'", u"WHERE  object_owner = 'bob'"}) {
    // Both of bob's rows, roads and rivers, match, hence 2.
    EXPECT_EQ(DB_instance_get_metadata_count(conn.get(), clause, &count), 0);
    EXPECT_EQ(count, 2) << narrow(clause);
  }
  EXPECT_EQ(DB_instance_get_metadata_count(conn.get(), nullptr, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"bob.rivers", &count), 0);
  EXPECT_EQ(count, 1);
  // An unqualified name takes its owner from current_user, so the field is filled first. Two rows
  // are named "roads", but only the login user's one may count.
  TZS_wstrncpy(conn->current_user, db_widen(pg_settings().user).c_str(), DB_USER_LEN - 1);
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"roads", &count), 0);
  EXPECT_EQ(count, 1);
  // A value that would end the literal is only a value.
  EXPECT_EQ(DB_instance_get_metadata_count_by_table(conn.get(), u"bob.x' OR '1'='1", &count), 0);
  EXPECT_EQ(count, 0);

  // Layer count: registered rows plus unregistered single-geometry tables, adds tables excluded.
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 0);  // empty layers, no spatial tables
  // a123 has the name of an adds table and is left out, while a123x and a0 only resemble one and
  // count. Table two has two geometry columns and plain has none, so neither counts. The table
  // "registered" counts through its layers row and not a second time, and the row for
  // other.elsewhere counts although no such table exists.
  db.exec(
      "CREATE SCHEMA s1;"
      "CREATE TABLE s1.a123 (g geometry); CREATE TABLE s1.a123x (g geometry); CREATE TABLE s1.a0 (g geometry);"
      "CREATE TABLE s1.parcels (g geometry); CREATE TABLE s1.two (g geometry, h geometry);"
      "CREATE TABLE s1.plain (x int); CREATE TABLE s1.registered (g geometry);"
      "INSERT INTO tze.layers VALUES (1, 's1', 'registered'), (2, 'other', 'elsewhere');");
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 2 + 3);  // two rows; a123x, a0, parcels
  // With automatic registration off the unregistered tables drop out, and just the two layers rows
  // remain.
  conn->auto_registration_off = 1;
  EXPECT_EQ(DB_instance_get_layer_count(conn.get(), &count), 0);
  EXPECT_EQ(count, 2);
}

TEST(InstanceInitDb, InitCopiesTheConfigurationAndSwitchesTheLockOff) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  auto* config = static_cast<_DB_ServerConfigRecord*>(std::calloc(1, sizeof(_DB_ServerConfigRecord)));
  config->AUTOCOMMIT = 1000;
  config->STATECACHING = 1;
  config->DISABLEAUTOREG = 1;
  config->MAXSTANDALONELOGS = 7;
  // The call takes the address of a record pointer, so it gets a local variable holding the
  // connection's pointer.
  _DB_InstanceRecord* rec = conn.get();
  EXPECT_EQ(DB_instance_init(&rec, config), 0);
  // Pointers are compared: the connection keeps the caller's record itself, not a copy, so the
  // record must live as long as the connection refers to it.
  EXPECT_EQ(conn->server_config, config);
  EXPECT_EQ(conn->autocommit_interval, 1000);
  EXPECT_EQ(conn->state_caching, 1);
  EXPECT_EQ(conn->auto_registration_off, 1);
  EXPECT_EQ(conn->max_standalone_logs, 7);
  EXPECT_EQ(conn->instance_lock_off, 1);
  EXPECT_EQ(DB_instance_init(&rec, nullptr), -65);
  // conn is destroyed after the free below, so its pointer is cleared first; otherwise it would be
  // left pointing at freed memory.
  conn->server_config = nullptr;
  std::free(config);
}

namespace {

// Lists the set bits in ascending order by searching again from one past the last hit until the
// answer is negative. With bits 1 and 4 set, the searches start at 0, 2 and 5.
std::vector<int64_t> set_bits(const TZS_Bitmap* bm) {
  std::vector<int64_t> out;
  for (int64_t i = TZS_Bitmap_Next_Set(bm, 0); i >= 0; i = TZS_Bitmap_Next_Set(bm, i + 1)) out.push_back(i);
  return out;
}

_SM_PinfoRecord g_pinfo;
// Steers the fake callback: 0 hands out g_pinfo, while another value is returned as the failure
// code with a null record.
int g_pinfo_status = 0;
int fake_proc_info_get_ours(void*, _SM_PinfoRecord** record) {
  *record = g_pinfo_status == 0 ? &g_pinfo : nullptr;
  return g_pinfo_status;
}

}  // namespace

TEST(InstanceBitmapsDb, IdsSetBitIdMinusOneAndBadIdsDestroyTheBitmap) {
  TestDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  // A non-null start value that is never dereferenced; finding null afterwards proves that the
  // failing call cleared it.
  TZS_Bitmap* bm = reinterpret_cast<TZS_Bitmap*>(1);
  // No table: a DBMS failure, logged, nothing handed out.
  EXPECT_EQ(DB_instance_get_layer_number_bitmap(conn.get(), 10, &bm), -51);
  EXPECT_EQ(bm, nullptr);
  EXPECT_NE(conn.log().find("DB_instance_get_layer_number_bitmap: "), std::string::npos);
  EXPECT_EQ(conn->xerr.code, -51);

  db.exec("CREATE SCHEMA IF NOT EXISTS tze; CREATE TABLE tze.layers (layer_id int);"
          "CREATE TABLE tze.raster_columns (rastercolumn_id int);"
          "INSERT INTO tze.layers SELECT g FROM generate_series(1, 248, 3) g;"  // more than one batch of 100
          "INSERT INTO tze.layers VALUES (250);"
          "INSERT INTO tze.raster_columns VALUES (2), (5);");
  ASSERT_EQ(DB_instance_get_layer_number_bitmap(conn.get(), 250, &bm), 0) << conn.log();
  ASSERT_NE(bm, nullptr);
  std::vector<int64_t> expected;
  // Mirrors the inserted series: ids 1, 4, up to 247 belong at bits 0, 3, up to 246.
  for (int64_t id = 1; id <= 248; id += 3) expected.push_back(id - 1);
  expected.push_back(249);  // an id equal to n sets the last bit
  EXPECT_EQ(set_bits(bm), expected);
  EXPECT_EQ(TZS_Bitmap_Size(bm), 250);
  // The caller owns a bitmap it was given and destroys it. After a failure the pointer is null and
  // there is nothing to release.
  TZS_Bitmap_Destroy(bm);
  ASSERT_EQ(DB_instance_get_rascol_number_bitmap(conn.get(), 5, &bm), 0);
  EXPECT_EQ(set_bits(bm), (std::vector<int64_t>{1, 4}));
  TZS_Bitmap_Destroy(bm);

  // Ids outside [1, n]: the table's own code, no bitmap; the secondary holds no lock afterwards.
  EXPECT_EQ(DB_instance_get_layer_number_bitmap(conn.get(), 249, &bm), -28);
  EXPECT_EQ(bm, nullptr);
  EXPECT_EQ(DB_instance_get_rascol_number_bitmap(conn.get(), 4, &bm), -227);
  EXPECT_EQ(bm, nullptr);
  // ALTER TABLE needs an exclusive lock. If a failed scan had left a read lock behind, the
  // statement would give up after two seconds instead of hanging the test.
  db.exec("SET lock_timeout = '2s'; ALTER TABLE tze.layers ADD COLUMN x int; ALTER TABLE tze.raster_columns ADD COLUMN x int");
  db.exec("INSERT INTO tze.layers (layer_id) VALUES (0)");
  // Id 0 would need bit -1. The size of 1000 rules out the upper bound as the cause.
  EXPECT_EQ(DB_instance_get_layer_number_bitmap(conn.get(), 1000, &bm), -28);
  EXPECT_EQ(bm, nullptr);
  // The zero row goes first, so that the NULL id alone can cause the refusal.
  db.exec("DELETE FROM tze.layers WHERE layer_id = 0; INSERT INTO tze.layers (layer_id) VALUES (NULL)");
  EXPECT_EQ(DB_instance_get_layer_number_bitmap(conn.get(), 1000, &bm), -28);
  // An empty table gives an empty bitmap; a negative size is refused before any read.
  db.exec("DELETE FROM tze.raster_columns");
  ASSERT_EQ(DB_instance_get_rascol_number_bitmap(conn.get(), 0, &bm), 0);
  EXPECT_TRUE(set_bits(bm).empty());
  TZS_Bitmap_Destroy(bm);
  // bm still holds the address of the destroyed bitmap here, so the null check below shows that a
  // refused size resets it too.
  EXPECT_EQ(DB_instance_get_rascol_number_bitmap(conn.get(), -1, &bm), -66);
  EXPECT_EQ(bm, nullptr);
}

TEST(InstanceCompressLogDb, StartFinishAndInfoOnANewInstance) {
  InstanceDatabase db;
  LayerConnection conn(db);
  ASSERT_TRUE(conn.connected());
  ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  _DB_CompressLogInfo info{};

  // Nothing started, no table yet.
  EXPECT_EQ(DB_instance_compress_log_finish(conn.get(), "SUCCESS"), -14);
  // Kind 1 asks for a successful run and kind 2 for an ended run of whatever outcome; other kinds
  // such as 3 are refused. The tag is filled in even when no run is found.
  EXPECT_EQ(DB_instance_compress_log_get_info(conn.get(), 2, &info), -1018);
  EXPECT_STREQ(info.tag, "ScP");
  EXPECT_EQ(DB_instance_compress_log_get_info(conn.get(), 3, &info), -66);
  // Without the process-record callback, or when it fails, nothing is written.
  EXPECT_EQ(DB_instance_compress_log_start(conn.get(), 1), -1);
  conn->callbacks.proc_info_get_ours = fake_proc_info_get_ours;
  g_pinfo_status = -1;
  EXPECT_EQ(DB_instance_compress_log_start(conn.get(), 1), -1);
  EXPECT_EQ(conn->compress_log_started, 0);
  g_pinfo_status = 0;
  g_pinfo = _SM_PinfoRecord{};
  g_pinfo.tze_id = 41;
  g_pinfo.server_id = 4242;

  // First run: the table is created and one row is in progress.
  int states = 0;
  ASSERT_EQ(DB_instance_get_state_count(conn.get(), &states), 0);
  // The second argument says whether the run is direct connect: 1 is stored as Y and read back as
  // 1.
  ASSERT_EQ(DB_instance_compress_log_start(conn.get(), 1), 0) << conn.log();
  EXPECT_EQ(conn->compress_log_started, 1);
  int first_id = conn->compress_id;
  EXPECT_GT(first_id, 0);
  // Committed: another session sees the row.
  EXPECT_EQ(db.query("SELECT tze_id || ',' || server_id || ',' || direct_connect || ',' || start_state_count || ',' "
                     "|| compress_status || ',' || (compress_end IS NULL) FROM tze.compress_log"),
            std::vector<std::string>{"41,4242,Y,1,IN PROGRESS,true"});
  EXPECT_EQ(states, 1);
  // Kind 2 finds no ended run yet.
  EXPECT_EQ(DB_instance_compress_log_get_info(conn.get(), 2, &info), -1018);

  // The caller's extended error survives the finish; a status that would end the literal is only a value.
  conn->xerr.code = -77;
  conn->xerr.message[0] = u'k';
  ASSERT_EQ(DB_instance_compress_log_finish(conn.get(), "FAILED ' x"), 0) << conn.log();
  EXPECT_EQ(conn->xerr.code, -77);
  EXPECT_EQ(conn->xerr.message[0], u'k');
  EXPECT_EQ(conn->compress_log_started, 0);
  EXPECT_EQ(DB_instance_compress_log_finish(conn.get(), "SUCCESS"), -14);
  // Only a failed run: no successful one.
  EXPECT_EQ(DB_instance_compress_log_get_info(conn.get(), 1, &info), -1018);
  // Cleared so that the values checked below can only come from this call.
  info = _DB_CompressLogInfo{};
  ASSERT_EQ(DB_instance_compress_log_get_info(conn.get(), 2, &info), 0) << conn.log();
  EXPECT_STREQ(info.tag, "ScP");
  EXPECT_EQ(info.tze_id, 41);
  EXPECT_EQ(info.server_id, 4242);
  EXPECT_EQ(info.direct_connect, 1);
  EXPECT_EQ(info.start_state_count, 1);
  EXPECT_EQ(info.end_state_count, 1);
  EXPECT_EQ(narrow(info.status), "FAILED ' x");
  time_t now = time(nullptr);
  // Both sides are epoch seconds; a time zone slip in the conversion would be far larger than the
  // five seconds allowed.
  EXPECT_LE(std::llabs(info.compress_start - int64_t(now)), 5);
  EXPECT_LE(info.compress_start, info.compress_end);

  // Second run, not direct connect, more states, success: kind 1 and kind 2 both find it.
  db.exec("INSERT INTO tze.states (state_id, owner, creation_time, closing_time, parent_state_id, lineage_name) "
          "SELECT 100 + g, 'tze', LOCALTIMESTAMP(0), LOCALTIMESTAMP(0), 0, 100 + g FROM generate_series(1, 3) g");
  // The base state plus 101, 102 and 103 make a start count of 4.
  ASSERT_EQ(DB_instance_compress_log_start(conn.get(), 0), 0) << conn.log();
  EXPECT_GT(conn->compress_id, first_id);
  // Removes 102 and 103 during the run, leaving states 0 and 101, so the end count of 2 must come
  // from a fresh count at the finish.
  db.exec("DELETE FROM tze.states WHERE state_id > 101");
  ASSERT_EQ(DB_instance_compress_log_finish(conn.get(), "SUCCESS"), 0) << conn.log();
  for (int kind : {1, 2}) {
    info = _DB_CompressLogInfo{};
    ASSERT_EQ(DB_instance_compress_log_get_info(conn.get(), kind, &info), 0) << kind;
    EXPECT_EQ(info.direct_connect, 0);
    EXPECT_EQ(info.start_state_count, 4);
    EXPECT_EQ(info.end_state_count, 2);
    EXPECT_EQ(narrow(info.status), "SUCCESS");
  }
  // One row for each run that started: the refused starts and the surplus finish added none.
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.compress_log"), std::vector<std::string>{"2"});
}
