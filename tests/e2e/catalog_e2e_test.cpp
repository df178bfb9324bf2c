// catalog_e2e_test.cpp: tables and layers through the listener, a session and the client: tables of every
// column type described back, layers of each geometry kind seen by PostGIS and ogrinfo, alterations seen by a
// second session at once, indexes and statistics, grants seen by a second user (also in a login's own schema),
// failures told with the code answered in words naming what the client gave, emptying and dropping with what
// hangs on a table cleaned up, the table list, the error codes of the requests, names at their limits, and a login
// whose name needs quotes working on its own schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer_stats.h"
#include "features/column_stats.h"
#include "hx/hx.h"
#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_listener.h"
#include "test_ogrinfo.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_logfiles.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {


// A layer definition as a client writes it, with its coordinate reference (a coordinate system text, a false
// origin and units that suit degrees or metres).
struct LayerDef {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  LayerDef(const std::string& table, const std::string& column, int eflags, const std::string& srtext = "EPSG:4326") {
    HxCoordRefCreate(&cr);
    HxCoordRefCreate(&sec);
    rec.coordref = cr;
    rec.sec_coordref = sec;
    TZS_utf8_to_wstr(rec.table_name, TZ_LAYER_TABLE_LEN, table.c_str());
    TZS_utf8_to_wstr(rec.spatial_column, TZ_LAYER_COLUMN_LEN, column.c_str());
    rec.eflags = eflags;
    rec.minx = -180, rec.miny = -90, rec.maxx = 180, rec.maxy = 90;
    rec.minz = rec.minm = 9.999e35;
    rec.maxz = rec.maxm = -9.999e35;
    rec.minimum_id = 1;
    cr->falsex = -400, cr->falsey = -400, cr->xyunits = 1e6;
    cr->zunits = cr->munits = 1;
    cr->xyround = 0;
    std::strcpy(cr->srtext, srtext.c_str());
    sec->flags = 0x10;  // no secondary reference
  }
  ~LayerDef() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
  LayerDef(const LayerDef&) = delete;
  LayerDef& operator=(const LayerDef&) = delete;
};

class Catalog : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    user = pg_settings().user;
    prepare_catalog(user);
    ListenerBase::SetUp();
    ASSERT_EQ(connect(&conn), 0);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }
  std::string q(const std::string& table) { return "\"" + user + "\"." + table; }

  std::string user;
  TZ_CONNECTION* conn = nullptr;
};

TEST_F(Catalog, LayerOnANewTableIsSeenByPostgisAndOgrinfo) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2, 0, 0, 0), column_def(u"name", 5, 40)};
  ASSERT_EQ(TZ_table_create(conn, "parcels", 2, cols, ""), 0) << inst.session_log();
  LayerDef def("parcels", "shape", 0x10 | 0x40000);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT type || ' ' || srid FROM public.geometry_columns WHERE f_table_name = 'parcels'"),
            "MULTIPOLYGON 4326");
  LayerOut out;
  ASSERT_EQ(TZ_layer_get_info(conn, "parcels", "shape", &out.rec), 0);
  EXPECT_GT(out.rec.layer_id, 0);
  EXPECT_STREQ(out.cr->srtext, "EPSG:4326");
  if (pelmar::testing::have_ogrinfo()) {
    std::string info = pelmar::testing::ogrinfo(inst.db, user + ".parcels");
    EXPECT_NE(info.find("Multi Polygon"), std::string::npos) << info;
    EXPECT_NE(info.find("4326"), std::string::npos) << info;
  }
}

// The column definitions of a description, as "name:type:size:nulls".
std::vector<std::string> described(TZ_CONNECTION* c, const char* table, int* rc) {
  int32_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  *rc = TZ_table_describe(c, table, &n, &defs);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(narrow(defs[i].name) + ":" + std::to_string(defs[i].type) + ":" + std::to_string(defs[i].size) +
                  ":" + std::to_string(defs[i].nulls));
  std::free(defs);
  return out;
}

std::vector<std::string> names_of(int32_t count, char** names) {
  std::vector<std::string> v(names, names + count);
  TZ_free_names(count, names);
  return v;
}

TEST_F(Catalog, TableOfEveryColumnTypeDescribesBackAndDropsClean) {
  inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('INT64TYPES', 1) "
                 "ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
  TZ_CONNECTION* c = client();  // reads the setting at its start
  ASSERT_NE(c, nullptr);
  const _DB_ColumnDefinition cols[] = {
      column_def(u"small", 1, 5),       column_def(u"whole", 2, 10, 0, 0), column_def(u"ratio", 3, 6, 2),
      column_def(u"real_value", 4),     column_def(u"label", 5, 40, 0, 0), column_def(u"picture", 6),
      column_def(u"seen", 7),           column_def(u"big", 11),            column_def(u"guid", 12, 38),
      column_def(u"notes", 13),         column_def(u"wide", 14, 20),       column_def(u"wide_notes", 15)};
  ASSERT_EQ(TZ_table_create(c, "every_type", 12, cols, ""), 0) << inst.session_log();
  int rc = 0;
  EXPECT_EQ(described(c, "every_type", &rc),
            (std::vector<std::string>{"small:1:5:1", "whole:2:10:0", "ratio:3:6:1", "real_value:4:15:1",
                                      "label:5:40:0", "picture:6:0:1", "seen:7:0:1", "big:11:18:1",
                                      "guid:12:38:1", "notes:13:0:1", "wide:14:20:1", "wide_notes:15:0:1"}));
  EXPECT_EQ(rc, 0);
  // Registered at creation, without layer.
  EXPECT_EQ(one("SELECT object_flags FROM tze.table_registry WHERE table_name = 'every_type'"), "0");
  // Without the setting a 64-bit integer column is refused, and nothing is made.
  EXPECT_EQ(TZ_table_create(conn, "no_big", 1, &cols[7], ""), TZE_INVALID_COLUMN_TYPE);
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = 'no_big'"), "0");

  ASSERT_EQ(TZ_table_delete(c, "every_type", 1), 0);
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = 'every_type'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'every_type'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.column_registry WHERE table_name = 'every_type'"), "0");
  TZ_connection_free(c);
}

TEST_F(Catalog, RequestsAnswerTheirErrorCodes) {
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  const _DB_ColumnDefinition xml = column_def(u"doc", 10);
  // Two columns: a table of one integer column holds a layer's place, and a layer makes it again.
  const _DB_ColumnDefinition road_cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  ASSERT_EQ(TZ_table_create(conn, "roads", 2, road_cols, ""), 0);
  const std::string name63(63, 'n'), name64(64, 'n');
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  };
  const Case cases[] = {
      {"duplicate table", [&] { return TZ_table_create(conn, "roads", 1, &id, ""); }, TZE_TABLE_EXISTS},
      {"1601 columns, read and dropped before the next case", [&] {
         const std::vector<_DB_ColumnDefinition> wide(1601, id);
         return TZ_table_create(conn, "wide", 1601, wide.data(), "");
       }, TZE_INVALID_PARAM_VALUE},
      {"XML column", [&] { return TZ_table_create(conn, "docs", 1, &xml, ""); }, TZE_INVALID_COLUMN_TYPE},
      {"63-byte name", [&] { return TZ_table_create(conn, name63.c_str(), 1, &id, ""); }, 0},
      {"64-byte name", [&] { return TZ_table_create(conn, name64.c_str(), 1, &id, ""); }, TZE_INVALID_IDENTIFIER},
      {"qualified name of a bad owner", [&] { return TZ_table_create(conn, "9x.roads2", 1, &id, ""); },
       TZE_INVALID_IDENTIFIER},
      {"drop a missing table", [&] { return TZ_table_delete(conn, "nowhere", 1); }, TZE_TABLE_NOEXIST},
      {"describe a missing table", [&] {
         int rc = 0;
         described(conn, "nowhere", &rc);
         return rc;
       }, TZE_TABLE_NOEXIST},
      {"rename onto a taken name", [&] { return TZ_table_rename(conn, "roads", name63.c_str()); }, TZE_TABLE_EXISTS},
      {"rename to a bad identifier", [&] { return TZ_table_rename(conn, "roads", "pelmar.9bad"); },
       TZE_INVALID_IDENTIFIER},
      {"spatial column named like its table", [&] {
         LayerDef def("roads", "roads", 0x2);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, TZE_INVALID_SPATIAL_COLUMN},
      {"layer on an integer column", [&] {
         LayerDef def("roads", "name", 0x2);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, TZE_WRONG_COLUMN_TYPE},
      {"first layer", [&] {
         LayerDef def("roads", "shape", 0x4 | 0x8);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, 0},
      {"layer exists", [&] {
         LayerDef def("roads", "shape", 0x4 | 0x8);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, TZE_LAYER_EXISTS},
      {"alter the entity types", [&] {
         LayerDef def("roads", "shape", 0x10);
         return TZ_layer_alter(conn, &def.rec);
       }, TZE_LAYER_TYPE_CHANGE},
      {"alter the coordinate dimensions", [&] {
         LayerDef def("roads", "shape", 0x4 | 0x8 | 0x10000);
         return TZ_layer_alter(conn, &def.rec);
       }, TZE_LAYER_TYPE_CHANGE},
      {"index on the shape column", [&] { return TZ_table_create_index(conn, "roads", "shape", 0, 1, "r_ix", ""); },
       TZE_INDEX_ON_COMPLEX_COLUMN},
      {"index", [&] { return TZ_table_create_index(conn, "roads", "id", 1, 1, "roads_id_ix", ""); }, 0},
      {"duplicate index", [&] { return TZ_table_create_index(conn, "roads", "id", 0, 1, "roads_id_ix", ""); },
       TZE_INDEX_EXISTS},
      {"index of a missing column", [&] { return TZ_table_create_index(conn, "roads", "nope", 0, 1, "n_ix", ""); },
       TZE_ATTR_NOEXIST},
      {"drop a missing index", [&] { return TZ_table_delete_index(conn, "roads", "never_ix"); }, TZE_INDEX_NOEXIST},
      {"layer of a missing column", [&] {
         LayerOut out;
         return TZ_layer_get_info(conn, "roads", "nothing", &out.rec);
       }, TZE_NO_LAYERS},
      {"spatial-index statistics", [&] { return TZ_layer_si_statistics(conn, "roads", "shape"); },
       TZE_NOT_AVAILABLE_ON_DBMS},
      {"empty a missing table's layer", [&] { return TZ_layer_delete(conn, "nowhere", "shape", 0); }, TZE_NO_LAYERS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.what << "\n" << inst.session_log();
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename IN ('docs', '" + name64.substr(0, 63) + "')"), "1");
}

// Every client call reads a caller's names as UTF-8: a table made by one call is the table a write stream's
// set-up names.
TEST_F(Catalog, HostileNamesAreStoredAndDroppedSafely) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"straße", 5, 10)};
  for (const char* name : {"it's", "semi;colon", "straße_ü", "tab\"le; drop table x"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(TZ_table_create(conn, name, 2, cols, ""), 0) << inst.session_log();
    int rc = 0;
    EXPECT_EQ(described(conn, name, &rc).size(), 2u);
    EXPECT_EQ(rc, 0);
    TZ_STREAM* stream = nullptr;
    ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
    const char* columns[] = {"id", "straße"};
    EXPECT_EQ(TZ_stream_insert_table(stream, name, 2, columns), 0) << inst.session_log();
    const int32_t id = 7;
    EXPECT_EQ(TZ_stream_set_value(stream, 1, &id), 0);
    EXPECT_EQ(TZ_stream_set_value(stream, 2, u"grün"), 0);
    EXPECT_EQ(TZ_stream_execute_insert(stream), 0) << inst.session_log();
    EXPECT_EQ(TZ_stream_close(stream, 1), 0);
    TZ_stream_free(stream);
    EXPECT_EQ(one("SELECT (xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I WHERE "
                  "straße = ''grün''', $q$" + user + "$q$, $q$" + name + "$q$), false, true, '')))[1]::text"),
              "1");
    ASSERT_EQ(TZ_table_delete(conn, name, 1), 0) << inst.session_log();
  }
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname = '" + user + "'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry"), "0");
}

TEST_F(Catalog, TableListHidesSystemSupportAndPostgisTables) {
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(TZ_table_create(conn, "mine", 1, &id, ""), 0);
  inst.db.exec("CREATE TABLE \"" + user + "\".a12 (id integer); CREATE TABLE \"" + user + "\".hidden (id integer)");
  inst.db.exec("UPDATE tze.table_registry SET object_flags = 2048 WHERE table_name = 'mine'");
  ASSERT_EQ(TZ_table_create(conn, "shown", 1, &id, ""), 0);
  int32_t n = 0;
  char** names = nullptr;
  ASSERT_EQ(TZ_table_list(conn, 0, &n, &names), 0);
  std::vector<std::string> list = names_of(n, names);
  const std::string prefix = inst.db.name() + ":" + user + ".";
  EXPECT_EQ(list, (std::vector<std::string>{prefix + "hidden", prefix + "shown"}));
  ASSERT_EQ(TZ_database_list(conn, &n, &names), 0);
  EXPECT_EQ(names_of(n, names), std::vector<std::string>{inst.db.name()});
}

// A new login's first table: while the login may not create in the database the create is refused with words that
// say what the administrator does, and nothing is made; once granted CREATE on the database, the session makes the
// login's schema (the login's own) and the table in it.
TEST_F(Catalog, ANewLoginsFirstTableMakesItsSchemaWhenTheLoginMay) {
  TestRole alice("alice");
  const std::string login = "\"" + alice.name() + "\"";
  TZ_CONNECTION* c = client(alice.name(), alice.password());
  ASSERT_NE(c, nullptr);
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  EXPECT_EQ(TZ_table_create(c, "first", 1, &id, ""), TZE_NO_PERMISSIONS);
  TZ_EXTENDED_ERROR e{};
  TZ_connection_get_ext_error(c, &e);
  EXPECT_NE(std::string(e.err_msg1).find("CREATE SCHEMA " + login + " AUTHORIZATION " + login), std::string::npos)
      << e.err_msg1;
  const std::string schema_owner =
      "select coalesce((select nspowner::regrole::text from pg_namespace where nspname = '" + alice.name() + "'), '')";
  EXPECT_EQ(one(schema_owner), "");

  inst.db.exec("GRANT CREATE ON DATABASE \"" + inst.db.name() + "\" TO " + login);
  EXPECT_EQ(TZ_table_create(c, "first", 1, &id, ""), 0) << why(c);
  EXPECT_EQ(one(schema_owner), alice.name());
  EXPECT_EQ(one("select tableowner from pg_tables where schemaname = '" + alice.name() + "' and tablename = 'first'"),
            alice.name());
  TZ_connection_free(c);
  inst.db.exec("DROP SCHEMA " + login + " CASCADE; REVOKE CREATE ON DATABASE \"" + inst.db.name() + "\" FROM " + login);
}

// A login's own schema, made by its first table, gives nobody USAGE: a grant of a right on one of its tables gives
// the grantee USAGE on it as well, so the right reads; a revoke takes the table right and leaves USAGE, which reaches
// nothing alone.
TEST_F(Catalog, AGrantOnATableOfALoginsOwnSchemaLetsTheGranteeRead) {
  TestRole owner("owner");
  TestRole reader("reader");
  const std::string login = "\"" + owner.name() + "\"";
  inst.db.exec("GRANT CREATE ON DATABASE \"" + inst.db.name() + "\" TO " + login);
  TZ_CONNECTION* o = client(owner.name(), owner.password());
  TZ_CONNECTION* r = client(reader.name(), reader.password());
  ASSERT_NE(o, nullptr);
  ASSERT_NE(r, nullptr);
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(TZ_table_create(o, "mine", 1, &id, ""), 0) << why(o);
  inst.db.exec("INSERT INTO " + login + ".mine VALUES (7)");
  const std::string table = owner.name() + ".mine";
  const auto read = [&](int32_t* value) {
    TZ_STREAM* s = nullptr;
    int rc = TZ_stream_create(r, &s);
    if (rc == 0) rc = TZ_stream_prepare_sql(s, ("select id from " + table).c_str());
    if (rc == 0) rc = TZ_stream_execute(s);
    if (rc == 0) rc = TZ_stream_fetch(s);
    if (rc == 0) rc = TZ_stream_get_integer(s, 1, value);
    TZ_stream_free(s);
    return rc;
  };
  int32_t value = 0;
  EXPECT_NE(read(&value), 0);

  ASSERT_EQ(TZ_table_grant_access(o, "mine", 0x2, 0, reader.name().c_str()), 0) << why(o);
  int32_t mask = 0;
  ASSERT_EQ(TZ_table_get_permissions(r, table.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x2);
  EXPECT_EQ(read(&value), 0) << why(r);
  EXPECT_EQ(value, 7);
  const std::string usage =
      "select has_schema_privilege('" + reader.name() + "', '" + owner.name() + "', 'USAGE')::text";
  EXPECT_EQ(one(usage), "true");
  // Only USAGE: nothing else of the schema's tables comes with it.
  inst.db.exec("CREATE TABLE " + login + ".other (id integer); ALTER TABLE " + login + ".other OWNER TO " + login);
  EXPECT_EQ(one("select has_schema_privilege('" + reader.name() + "', '" + owner.name() + "', 'CREATE')::text || " +
                "has_table_privilege('" + reader.name() + "', '" + owner.name() + ".other', 'SELECT')::text"),
            "falsefalse");

  ASSERT_EQ(TZ_table_revoke_access(o, "mine", 0x2, reader.name().c_str()), 0) << why(o);
  EXPECT_NE(read(&value), 0);
  EXPECT_EQ(one(usage), "true");
  TZ_connection_free(r);
  TZ_connection_free(o);
  inst.db.exec("DROP SCHEMA " + login + " CASCADE; REVOKE CREATE ON DATABASE \"" + inst.db.name() + "\" FROM " +
               login);
}

// Every failure is told by request 0 (and by request 2 where a stream failed) with the code the request answered
// and words that name what the client gave: the table, layer or log file as it was named, the fragment refused.
TEST_F(Catalog, FailuresTellTheCodeAnsweredInWordsNamingWhatTheClientGave) {
  TestRole other("other");
  const std::string them = "\"" + other.name() + "\"";
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  for (const char* t : {"kept", "secret", "roads"}) ASSERT_EQ(TZ_table_create(conn, t, 1, &id, ""), 0);
  inst.db.exec("CREATE TABLE \"" + user + "\".plain (id integer)");
  // A table made through the client is registered.
  _TZ_Registration kept{};
  std::memcpy(kept.tag, "ReG", 4);
  kept.minimum_id = 1;
  _TZ_Registration secret = kept;
  TZS_utf8_to_wstr(secret.table_name, TZ_REG_TABLE_LEN, (user + ".secret").c_str());
  LayerDef roads("roads", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &roads.rec, 0, 0), 0) << why(conn);
  int32_t log = 0;
  ASSERT_EQ(TZ_log_open(conn, "picked", 3, "roads", 1, nullptr, 0, &log), 0) << why(conn);
  ASSERT_EQ(TZ_log_close(conn, log), 0);
  inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO " + them);
  TZ_CONNECTION* c2 = client(other.name(), other.password());
  TZ_CONNECTION* c3 = client();  // a second session of the owner
  ASSERT_NE(c2, nullptr);
  ASSERT_NE(c3, nullptr);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &s), 0);
  ASSERT_EQ(TZ_connection_start_transaction(conn), 0);
  ASSERT_EQ(TZ_table_lock(conn, "kept", 2), 0) << why(conn);

  const std::string theirs = user + ".secret", locked = user + ".kept";
  struct Case {
    const char* what;
    TZ_CONNECTION* c;
    TZ_STREAM* stream;  // the stream whose error request 2 reads, or null
    std::function<int()> call;
    int want;
    std::string words;  // found in the first or second text
  };
  const Case cases[] = {
      {"free SQL with a syntax error", conn, s, [&] { return TZ_stream_prepare_sql(s, "selec 1"); }, TZE_INVALID_SQL,
       "selec"},
      {"free SQL of a missing table", conn, s, [&] { return TZ_stream_prepare_sql(s, "select * from nowhere_t"); },
       TZE_TABLE_NOEXIST, "nowhere_t"},
      {"a where clause with a syntax error", conn, s, [&] { return TZ_stream_delete_where(s, "kept", "id = = 3"); },
       TZE_INVALID_SQL, "\"id = = 3\""},
      {"drop a missing table", conn, nullptr, [&] { return TZ_table_delete(conn, "nowhere_t", 1); },
       TZE_TABLE_NOEXIST, "nowhere_t"},
      {"layer on a missing table", conn, nullptr, [&] {
         LayerDef def("nowhere_t", "shape", 0x2);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, TZE_TABLE_NOEXIST, "nowhere_t.shape"},
      {"layer that exists", conn, nullptr, [&] {
         LayerDef def("roads", "shape", 0x2);
         return TZ_layer_create(conn, &def.rec, 0, 0);
       }, TZE_LAYER_EXISTS, "roads.shape"},
      {"register a missing table", conn, nullptr, [&] {
         _TZ_Registration reg = kept;
         TZS_utf8_to_wstr(reg.table_name, TZ_REG_TABLE_LEN, "nowhere_t");
         return TZ_registration_create(conn, &reg);
       }, TZE_TABLE_NOEXIST, "nowhere_t"},
      {"rename a missing table", conn, nullptr, [&] { return TZ_table_rename(conn, "nowhere_t", "else_t"); },
       TZE_TABLE_NOEXIST, "nowhere_t"},
      {"lock a table not registered", conn, nullptr, [&] { return TZ_table_lock(conn, "plain", 1); },
       TZE_TABLE_NOREGISTERED, "plain"},
      {"create a log file that exists", conn, nullptr,
       [&] { return TZ_log_open(conn, "picked", 3, "roads", 1, nullptr, 0, &log); }, TZE_LOG_EXISTS, "picked"},
      {"drop a missing log file", conn, nullptr, [&] { return TZ_log_delete(conn, "nolog"); }, TZE_LOG_NOEXIST,
       "nolog"},
      {"lock another session holds", c3, nullptr, [&] { return TZ_table_lock(c3, locked.c_str(), 2); },
       TZE_LOCK_CONFLICT, locked},
      {"register another owner's table", c2, nullptr, [&] { return TZ_registration_create(c2, &secret); },
       TZE_NOT_TABLE_OWNER, theirs},
      {"drop another owner's table", c2, nullptr, [&] { return TZ_table_delete(c2, theirs.c_str(), 1); },
       TZE_NO_PERMISSIONS, theirs},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.call(), k.want) << k.what;
    TZ_EXTENDED_ERROR e{};
    // Request 0 answers the kept error's code as its own.
    EXPECT_EQ(TZ_connection_get_ext_error(k.c, &e), k.want) << k.what;
    EXPECT_EQ(e.tze_error, k.want) << k.what;
    const std::string texts = std::string(e.err_msg1) + " | " + e.err_msg2;
    EXPECT_NE(texts.find(k.words), std::string::npos) << k.what << ": " << texts;
    if (k.stream == nullptr) continue;
    TZ_EXTENDED_ERROR se{};
    EXPECT_EQ(TZ_stream_get_ext_error(k.stream, &se), k.want) << k.what;
    EXPECT_EQ(se.tze_error, k.want) << k.what;
    const std::string stream_texts = std::string(se.err_msg1) + " | " + se.err_msg2;
    EXPECT_NE(stream_texts.find(k.words), std::string::npos) << k.what << ": " << stream_texts;
  }
  // A request that succeeds leaves nothing of the failure before it.
  int32_t mask = 0;
  ASSERT_EQ(TZ_table_get_permissions(conn, "kept", &mask), 0);
  TZ_EXTENDED_ERROR e{};
  EXPECT_EQ(TZ_connection_get_ext_error(conn, &e), 0);
  EXPECT_EQ(e.tze_error, 0) << e.err_msg1;
  EXPECT_EQ(TZ_connection_commit_transaction(conn), 0);
  TZ_stream_free(s);
  TZ_connection_free(c3);
  TZ_connection_free(c2);
  inst.db.exec("DROP OWNED BY " + them);
}

TEST_F(Catalog, GrantsAndRevokesAreSeenByASecondUser) {
  TestRole reader("reader");
  inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + reader.name() + "\"");
  const _DB_ColumnDefinition id = column_def(u"id", 2);
  ASSERT_EQ(TZ_table_create(conn, "shared", 1, &id, ""), 0);
  LayerDef def("shared", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0);
  TZ_CONNECTION* other = client(reader.name(), reader.password());
  ASSERT_NE(other, nullptr);
  const std::string table = user + ".shared";
  int32_t mask = -1;
  ASSERT_EQ(TZ_table_get_permissions(other, table.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0);
  LayerOut out;
  EXPECT_NE(TZ_layer_get_info(other, table.c_str(), "shape", &out.rec), 0);

  ASSERT_EQ(TZ_table_grant_access(conn, "shared", 0x2 | 0x8, 0, reader.name().c_str()), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_get_permissions(other, table.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x2 | 0x8);
  EXPECT_EQ(TZ_layer_get_info(other, table.c_str(), "shape", &out.rec), 0);
  int32_t n = 0;
  char** names = nullptr;
  ASSERT_EQ(TZ_table_list(other, 0x8, &n, &names), 0);
  EXPECT_EQ(names_of(n, names), std::vector<std::string>{inst.db.name() + ":" + table});

  ASSERT_EQ(TZ_layer_revoke_access(conn, "shared", "shape", 0x8, reader.name().c_str()), 0);
  ASSERT_EQ(TZ_table_get_permissions(other, table.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0x2);
  ASSERT_EQ(TZ_table_revoke_access(conn, "shared", 0x2, reader.name().c_str()), 0);
  ASSERT_EQ(TZ_table_get_permissions(other, table.c_str(), &mask), 0);
  EXPECT_EQ(mask, 0);
  // The second user does not own the table: dropping it is refused.
  EXPECT_EQ(TZ_table_delete(other, table.c_str(), 1), TZE_NO_PERMISSIONS);
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename = 'shared'"), "1");
  TZ_connection_free(other);
  inst.db.exec("DROP OWNED BY \"" + reader.name() + "\"");  // its grants here, so the role can go
}

TEST_F(Catalog, LayerOfEachGeometryKindIsDeclaredForPostgis) {
  struct Kind {
    int eflags;
    const char* postgis;
  };
  const Kind kinds[] = {{0x2, "POINT"},          {0x4 | 0x8, "LINESTRING"},         {0x10, "POLYGON"},
                        {0x2 | 0x40000, "MULTIPOINT"}, {0x4 | 0x40000, "MULTILINESTRING"}, {0x10 | 0x40000, "MULTIPOLYGON"},
                        {0x2 | 0x10 | 0x4, "GEOMETRY"}};
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  int n = 0;
  for (const Kind& k : kinds) {
    const std::string table = "kind" + std::to_string(n++);
    SCOPED_TRACE(table);
    ASSERT_EQ(TZ_table_create(conn, table.c_str(), 2, cols, ""), 0);
    LayerDef def(table, "shape", k.eflags);
    ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
    EXPECT_EQ(one("SELECT type || ' ' || srid FROM public.geometry_columns WHERE f_table_name = '" + table + "'"),
              std::string(k.postgis) + " 4326");
    EXPECT_EQ(one("SELECT object_flags & 4 FROM tze.table_registry WHERE table_name = '" + table + "'"), "4");
  }
  int32_t count = 0;
  _DB_LayerRecord* list = nullptr;
  ASSERT_EQ(TZ_layer_get_all(conn, &count, &list), 0);
  EXPECT_EQ(count, n);
  // The database name reaches the client as one blank and the name.
  if (count > 0) { EXPECT_EQ(narrow(list[0].database_name), " " + inst.db.name().substr(0, 30)); }
  TZ_layer_free_list(count, list);
}

TEST_F(Catalog, AlterationsAreSeenBySecondSessionAndByOtherTools) {
  // Sessions look at the instance's change stamps at most once per TLMINTERVAL seconds: 0 looks on every
  // lookup, so the second session's caches follow each change at once.
  inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('TLMINTERVAL', 0) "
                 "ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  ASSERT_EQ(TZ_table_create(conn, "sites", 2, cols, ""), 0);
  LayerDef def("sites", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  TZ_CONNECTION* other = client();
  ASSERT_NE(other, nullptr);
  LayerOut seen;
  ASSERT_EQ(TZ_layer_get_info(other, "sites", "shape", &seen.rec), 0);  // cached by the other session now
  EXPECT_EQ(seen.rec.maxx, 180);

  // A new extent and another coordinate system (no re-projection asked: the shapes' values stay).
  LayerDef changed("sites", "shape", 0x2, "EPSG:3857");
  changed.rec.minx = 10, changed.rec.miny = 20, changed.rec.maxx = 30, changed.rec.maxy = 40;
  ASSERT_EQ(TZ_layer_alter(conn, &changed.rec), 0) << inst.session_log();
  ASSERT_EQ(TZ_layer_get_info(other, "sites", "shape", &seen.rec), 0);
  EXPECT_EQ(seen.rec.minx, 10);
  EXPECT_EQ(seen.rec.maxy, 40);
  EXPECT_STREQ(seen.cr->srtext, "EPSG:3857");
  EXPECT_EQ(seen.cr->xyunits, 1e6);  // origin and units stay the layer's
  EXPECT_EQ(one("SELECT type || ' ' || srid FROM public.geometry_columns WHERE f_table_name = 'sites'"),
            "POINT 3857");
  if (pelmar::testing::have_ogrinfo()) {
    std::string info = pelmar::testing::ogrinfo(inst.db, user + ".sites");
    EXPECT_NE(info.find("3857"), std::string::npos) << info;
  }
  // An unset extent from a client is stored as the empty extent.
  changed.rec.minx = changed.rec.miny = 2147483647.0;
  changed.rec.maxx = changed.rec.maxy = -2147483647.0;
  ASSERT_EQ(TZ_layer_alter(conn, &changed.rec), 0);
  ASSERT_EQ(TZ_layer_get_info(other, "sites", "shape", &seen.rec), 0);
  EXPECT_GT(seen.rec.minx, seen.rec.maxx);

  // A rename carries the registration and the layer along.
  ASSERT_EQ(TZ_table_rename(conn, "sites", "places"), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT table_name FROM tze.layers"), "places");
  EXPECT_EQ(one("SELECT f_table_name FROM tze.geometry_columns"), "places");
  ASSERT_EQ(TZ_layer_get_info(other, "places", "shape", &seen.rec), 0);
  EXPECT_EQ(narrow(seen.rec.table_name), "places");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'places'"), "1");
  EXPECT_NE(TZ_layer_get_info(other, "sites", "shape", &seen.rec), 0);
  uint32_t stamp = 0;
  ASSERT_EQ(TZ_layers_table_last_modified(other, &stamp), 0);
  EXPECT_GT(stamp, 0u);
  TZ_connection_free(other);
}

TEST_F(Catalog, IndexesAndStatistics) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"kind", 5, 10), column_def(u"area", 4)};
  ASSERT_EQ(TZ_table_create(conn, "lots", 3, cols, ""), 0);
  LayerDef def("lots", "shape", 0x10);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  inst.db.exec("INSERT INTO \"" + user + "\".lots (objectid, id, kind, area, shape) SELECT g, g, CASE WHEN g % 2 = 0 THEN 'even' "
               "ELSE 'odd' END, g * 2.5, ST_SetSRID(ST_MakeEnvelope(g, g, g + 1, g + 2), 4326) "
               "FROM generate_series(1, 10) g");
  ASSERT_EQ(TZ_table_create_index(conn, "lots", "id", 1, 0, "lots_id_desc", ""), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_create_long_index(conn, "lots", "kind, area", 0, 1, "lots_kind_area", ""), 0);
  EXPECT_EQ(one("SELECT indexdef FROM pg_indexes WHERE indexname = 'lots_id_desc'"),
            "CREATE UNIQUE INDEX lots_id_desc ON " + user + ".lots USING btree (id DESC)");
  EXPECT_EQ(one("SELECT count(*) FROM pg_indexes WHERE indexname = 'lots_kind_area'"), "1");
  ASSERT_EQ(TZ_table_delete_index(conn, "", "lots_kind_area"), 0);  // the table is found from the index
  EXPECT_EQ(one("SELECT count(*) FROM pg_indexes WHERE indexname = 'lots_kind_area'"), "0");

  char* table = const_cast<char*>("lots");
  _TZ_Construct c{};
  c.table_count = 1;
  char16_t t16[] = u"lots";
  char16_t* tables[] = {t16};
  c.tables = tables;
  (void)table;
  TZ_COLUMN_STATS stats{};
  ASSERT_EQ(TZ_table_calculate_stats(conn, "area", 0x1 | 0x4 | 0x10 | 0x20, &c, 0, &stats), 0);
  EXPECT_EQ(stats.minimum, 2.5);
  EXPECT_EQ(stats.maximum, 25);
  EXPECT_EQ(stats.row_count, 10);
  EXPECT_EQ(stats.distinct_count, 10);
  TZ_column_stats_free(&stats);
  double env[6] = {};
  ASSERT_EQ(TZ_layer_calculate_envelope(conn, "lots", "shape", 0, &c, env), 0);
  EXPECT_EQ(env[0], 1);
  EXPECT_EQ(env[3], 12);
  _TZ_LayerStats ls{};
  ASSERT_EQ(TZ_layer_statistics(conn, "lots", "shape", &ls), 0) << inst.session_log();
  EXPECT_EQ(ls.area_count, 10);
  EXPECT_EQ(ls.total_count, 10);
}

TEST_F(Catalog, EmptyingAndDroppingCleanUpTheLayer) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  ASSERT_EQ(TZ_table_create(conn, "towns", 2, cols, ""), 0);
  LayerDef def("towns", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  inst.db.exec("INSERT INTO \"" + user + "\".towns (objectid, id, name, shape) SELECT g, g, 't' || g, "
               "ST_SetSRID(ST_MakePoint(g, g), 4326) FROM generate_series(1, 5) g");
  // Emptying the layer nulls its shapes; emptying the table removes its rows; the layer stays.
  ASSERT_EQ(TZ_layer_delete(conn, "towns", "shape", 0), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT count(shape) || '/' || count(*) FROM \"" + user + "\".towns"), "0/5");
  ASSERT_EQ(TZ_table_delete(conn, "towns", 0), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT count(*) FROM \"" + user + "\".towns"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'towns'"), "1");

  // Removing the layer keeps the table and its registration, without the layer flag.
  ASSERT_EQ(TZ_layer_delete(conn, "towns", "shape", 1), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'towns'"), "0");
  EXPECT_EQ(one("SELECT object_flags & 4 FROM tze.table_registry WHERE table_name = 'towns'"), "0");
  LayerDef again("towns", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &again.rec, 0, 0), 0) << inst.session_log();

  // Dropping the table takes its registration, layer rows and geometry column declaration along.
  ASSERT_EQ(TZ_table_delete(conn, "towns", 1), 0) << inst.session_log();
  for (const char* sql : {"SELECT count(*) FROM tze.layers WHERE table_name = 'towns'",
                          "SELECT count(*) FROM tze.geometry_columns WHERE f_table_name = 'towns'",
                          "SELECT count(*) FROM tze.table_registry WHERE table_name = 'towns'",
                          "SELECT count(*) FROM public.geometry_columns WHERE f_table_name = 'towns'",
                          "SELECT count(*) FROM tze.table_locks", "SELECT count(*) FROM tze.layer_locks"})
    EXPECT_EQ(one(sql), "0") << sql;
}

// A login whose name needs quotes (mixed case) works on its own schema end to end: the catalogue rows hold its
// exact name, without the quotes the session keeps it in, and every lookup of its own rows finds them.
TEST_F(Catalog, AnOwnerWhoseNameNeedsQuotesFindsAndDropsItsOwnRows) {
  TestRole gis("Gis");
  const std::string owner = gis.name(), schema = "\"" + owner + "\"";
  inst.db.exec("CREATE SCHEMA " + schema + " AUTHORIZATION " + schema);
  TZ_CONNECTION* c = nullptr;
  TZ_STREAM* s = nullptr;
  // Whatever fails, the role's session, schema and rights go, so that the role can be dropped.
  std::unique_ptr<void, std::function<void(void*)>> cleanup(&c, [&](void*) {
    if (s != nullptr) TZ_stream_free(s);
    if (c != nullptr) TZ_connection_free(c);
    inst.db.exec("DROP SCHEMA " + schema + " CASCADE; DROP OWNED BY " + schema);
  });
  c = client(owner, gis.password());
  ASSERT_NE(c, nullptr);
  auto why = [&] {
    TZ_EXTENDED_ERROR e{};
    TZ_connection_get_ext_error(c, &e);
    return std::string(e.err_msg1) + " | " + e.err_msg2 + "\n" + inst.session_log();
  };

  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  ASSERT_EQ(TZ_table_create(c, "parcels", 2, cols, ""), 0) << why();
  // The new table is registered; its row ids become the system's.
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(c, "parcels", &reg), 0) << why();
  TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
  reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  reg.minimum_id = 1;
  ASSERT_EQ(TZ_registration_alter(c, &reg), 0) << why();
  LayerDef def("parcels", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(c, &def.rec, 0, 0), 0) << why();

  // Every catalogue row names the owner exactly as the server knows the role.
  for (const char* table : {"tze.table_registry", "tze.column_registry", "tze.layers", "tze.geometry_columns"}) {
    const std::string col = std::strcmp(table, "tze.geometry_columns") == 0 ? "f_table_schema" : "owner";
    EXPECT_EQ(one("SELECT string_agg(DISTINCT " + col + ", ',') FROM " + table), owner) << table;
  }

  _TZ_Registration seen{};
  ASSERT_EQ(TZ_registration_get_by_name(c, "parcels", &seen), 0) << why();
  EXPECT_EQ(seen.registration_id, reg.registration_id);
  EXPECT_EQ(seen.object_flags, TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_LAYER);
  LayerOut out;
  ASSERT_EQ(TZ_layer_get_info(c, "parcels", "shape", &out.rec), 0) << why();
  EXPECT_GT(out.rec.layer_id, 0);
  int32_t count = 0;
  _DB_LayerRecord* list = nullptr;
  ASSERT_EQ(TZ_layer_get_all(c, &count, &list), 0) << why();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].layer_id, out.rec.layer_id);
  TZ_layer_free_list(count, list);
  int32_t ncols = 0;
  _DB_ColumnDefinition* described = nullptr;
  ASSERT_EQ(TZ_table_describe(c, "parcels", &ncols, &described), 0) << why();
  EXPECT_EQ(ncols, 4);  // id, name, the row ids and the shape
  std::free(described);
  int32_t n = 0;
  char** names = nullptr;
  ASSERT_EQ(TZ_table_list(c, 0x8, &n, &names), 0) << why();
  const std::vector<std::string> listed = names_of(n, names);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].find(owner), std::string::npos) << listed[0];
  EXPECT_TRUE(listed[0].ends_with(".parcels")) << listed[0];

  // Three features in, read back through a query stream; PostGIS holds the points sent.
  ASSERT_EQ(TZ_stream_create(c, &s), 0);
  const char* insert_cols[] = {"name", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(s, "parcels", 2, insert_cols), 0) << why();
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(TZ_stream_get_coordref(s, 2, cr), 0);
  for (int i = 1; i <= 3; ++i) {
    const std::u16string name = u"p" + std::u16string(1, char16_t(u'0' + i));
    HxShape point{};
    ASSERT_EQ(HxsShapeInit(&point, cr), 0);
    HxPoint p{double(i), double(2 * i)};
    ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &point), 0);
    ASSERT_EQ(TZS_feature_compress(&point, 0), 0);
    ASSERT_EQ(TZ_stream_set_value(s, 1, name.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_value(s, 2, &point), 0);
    EXPECT_EQ(TZ_stream_execute_insert(s), 0) << i << ": " << why();
    HxsShapeClear(&point);
  }
  HxCoordRefFree(cr);
  ASSERT_EQ(TZ_stream_close(s, 1), 0) << why();
  EXPECT_EQ(one("SELECT string_agg(name || ' ' || ST_AsText(shape), ',' ORDER BY name) FROM " + schema +
                ".parcels"),
            "p1 POINT(1 2),p2 POINT(2 4),p3 POINT(3 6)");
  _TZ_QueryInfo* q = nullptr;
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  const char* tables[] = {"parcels"};
  const char* query_cols[] = {"name", "shape"};
  ASSERT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
  ASSERT_EQ(TZ_queryinfo_set_columns(q, 2, query_cols), 0);
  ASSERT_EQ(TZ_queryinfo_set_where_clause(q, "name <> 'p2'"), 0);
  ASSERT_EQ(TZ_stream_query_with_info(s, q), 0) << why();
  TZ_queryinfo_free(q);
  ASSERT_EQ(TZ_stream_execute(s), 0) << why();
  std::vector<std::string> got;
  int rc = 0;
  while ((rc = TZ_stream_fetch(s)) == 0) {
    char name[32] = {};
    ASSERT_EQ(TZ_stream_get_string(s, 1, name, sizeof name), 0);
    got.push_back(name);
  }
  EXPECT_EQ(rc, TZE_FINISHED);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p3"}));
  TZ_stream_free(s);
  s = nullptr;

  // Dropping the table takes every row that names it along.
  ASSERT_EQ(TZ_table_delete(c, "parcels", 1), 0) << why();
  for (const char* sql : {"SELECT count(*) FROM tze.layers", "SELECT count(*) FROM tze.geometry_columns",
                          "SELECT count(*) FROM tze.table_registry", "SELECT count(*) FROM tze.column_registry",
                          "SELECT count(*) FROM tze.table_locks", "SELECT count(*) FROM tze.layer_locks"})
    EXPECT_EQ(one(sql), "0") << sql;
}

// A view over a layer's table made through the client: its columns named as asked (a null name ends the names,
// the rest keep their sources'), its rows as the where clause keeps them. A shape attribute resolves to SQL over
// the layer's spatial column, the row-id column to its name; multiversion views need a multiversioned table.
TEST_F(Catalog, ViewsAndShapeAttributeSql) {
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  ASSERT_EQ(TZ_table_create(conn, "lots", 2, cols, ""), 0) << inst.session_log();
  LayerDef def("lots", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  inst.db.exec("INSERT INTO " + q("lots") + " (objectid, id, name) SELECT g, g, 'n' || g FROM generate_series(1, 5) g");

  char16_t lots[] = u"lots";
  char16_t* tables[] = {lots};
  char16_t where[] = u"id > 2";
  _TZ_Construct construct{1, tables, where};
  const char* view_names[] = {"lot_id", "name"};
  const char* sources[] = {"lots.id", "lots.name"};
  ASSERT_EQ(TZ_table_create_view(conn, "big_lots", 2, view_names, 2, sources, &construct), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT string_agg(lot_id || ':' || name, ',' ORDER BY lot_id) FROM " + q("big_lots")),
            "3:n3,4:n4,5:n5");
  // The request reads every name before it refuses one that is not an identifier.
  const char* bad_names[] = {"a b", "c"};
  EXPECT_EQ(TZ_table_create_view(conn, "bad_view", 2, bad_names, 2, sources, &construct), TZE_INVALID_IDENTIFIER);
  EXPECT_EQ(one("SELECT count(*) FROM pg_views WHERE viewname = 'bad_view'"), "0");

  char* sql = nullptr;
  ASSERT_EQ(TZ_layer_shape_attr_name_resolve(conn, "lots", "shape", 11, &sql), 0) << inst.session_log();
  EXPECT_STREQ(sql, "TZ_Area(shape)");
  std::free(sql);
  sql = nullptr;
  for (int32_t attribute : {0, 14}) {
    EXPECT_EQ(TZ_layer_shape_attr_name_resolve(conn, "lots", "shape", attribute, &sql), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(sql, nullptr);
  }
  EXPECT_EQ(TZ_layer_shape_attr_name_resolve(conn, "nosuch", "shape", 11, &sql), TZE_NO_LAYERS);
  EXPECT_EQ(TZ_table_create_imv_view(conn, "lots", "lots_mv"), TZE_TABLE_NOT_MULTIVERSION);
  EXPECT_EQ(TZ_table_delete_imv_view(conn, "lots"), TZE_TABLE_NOT_MULTIVERSION);
  EXPECT_EQ(TZ_table_create_imv_view(conn, "lots", "not an identifier"), TZE_INVALID_IDENTIFIER);
  // The session still serves the client after every refusal.
  EXPECT_EQ(one("SELECT count(*) FROM " + q("lots")), "5");
  int32_t mask = 0;
  EXPECT_EQ(TZ_table_get_permissions(conn, "lots", &mask), 0);
}

// A rename keeps the new name exactly as the client wrote it (a quoted name its case and blanks, a bare one folded)
// in PostgreSQL and in every catalogue row, and the layer stays the owner's to list, read and delete; a malformed
// name, or a step that fails half-way, leaves the old name everywhere.
TEST_F(Catalog, RenamedTableKeepsItsNameEverywhere) {
  inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'RAS_STORAGE', ''), ('DEFAULTS', 'BND_STORAGE', ''), "
               "('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '') ON CONFLICT (keyword, "
               "parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
  const _DB_ColumnDefinition cols[] = {column_def(u"id", 2), column_def(u"name", 5, 20)};
  const std::string schema = "'" + user + "'";
  // Every place that names the table, as "PostgreSQL|registry|layers|geometry_columns|PostGIS|raster column" ("-"
  // for none); the system's own tables beside it (delta, id and raster tables) are left out.
  const std::string own = " !~ '^([adfis][0-9]+|tze_.*|.*_tze_.*)$'";
  auto names = [&](int reg_id, int layer_id) {
    auto list = [&](const std::string& column, const std::string& from) {
      return one("SELECT coalesce(string_agg(" + column + ", ','), '-') FROM " + from);
    };
    return list("relname", "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE nspname = " + schema +
                               " AND relkind = 'r' AND relname" + own) +
           "|" + list("table_name", "tze.table_registry WHERE registration_id = " + std::to_string(reg_id)) + "|" +
           list("table_name", "tze.layers WHERE layer_id = " + std::to_string(layer_id)) + "|" +
           list("f_table_name", "tze.geometry_columns WHERE f_table_schema = " + schema) + "|" +
           list("f_table_name", "public.geometry_columns WHERE f_table_schema = " + schema + " AND f_table_name" + own) +
           "|" + list("table_name", "tze.raster_columns");
  };
  auto layer_listed = [&](int layer_id) {
    int32_t count = 0;
    _DB_LayerRecord* list = nullptr;
    EXPECT_EQ(TZ_layer_get_all(conn, &count, &list), 0) << why(conn);
    std::string table = "<not listed>";
    for (int i = 0; i < count; ++i)
      if (list[i].layer_id == layer_id) table = narrow(list[i].table_name);
    TZ_layer_free_list(count, list);
    return table;
  };
  struct Case {
    const char* what;
    const char* made;  // as created
    const char* to;    // as renamed
    const char* exact;  // as PostgreSQL and the catalogue rows hold it
    bool versioned, raster;
  } cases[] = {
      {"plain", "rn_plain", "rn_plain2", "rn_plain2", false, false},
      {"unquoted mixed case", "rn_mixed", "RnMixed2", "rnmixed2", false, false},
      {"quoted mixed case with a blank", "rn_quoted", "\"Odd Name2\"", "Odd Name2", false, false},
      {"from a quoted name", "\"Odd Name\"", "oddplain", "oddplain", false, false},
      {"versioned", "rn_ver", "\"Ver Sioned\"", "Ver Sioned", true, false},
      {"raster column", "rn_ras", "\"RN Mixed\"", "RN Mixed", false, true},
      {"raster column from a quoted name", "\"Ras Q\"", "rasplain", "rasplain", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(TZ_table_create(conn, c.made, 2, cols, ""), 0) << why(conn);
    LayerDef def(c.made, "shape", 0x2);
    ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << why(conn);
    LayerOut made;
    ASSERT_EQ(TZ_layer_get_info(conn, c.made, "shape", &made.rec), 0) << why(conn);
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(conn, c.made, &reg), 0) << why(conn);
    if (c.versioned) {
      reg.object_flags |= TZ_REG_MULTIVERSION;
      ASSERT_EQ(TZ_registration_alter(conn, &reg), 0) << why(conn);
    }
    if (c.raster) {
      _TZ_RasterColumnRecord column{};
      TZS_utf8_to_wstr(column.table_name, TZ_RASTER_TABLE_LEN, c.made);
      TZS_wstrcpy(column.raster_column, u"img");
      column.minimum_id = 1;
      ASSERT_EQ(TZ_rastercolumn_create(conn, &column), 0) << why(conn);
    }
    const std::string old_exact = one("SELECT table_name FROM tze.layers WHERE layer_id = " +
                                      std::to_string(made.rec.layer_id));
    const std::string before = names(reg.registration_id, made.rec.layer_id);
    const std::string raster_before = c.raster ? old_exact : "-";
    ASSERT_EQ(before, old_exact + "|" + old_exact + "|" + old_exact + "|" + old_exact + "|" + old_exact + "|" +
                          raster_before);

    // Malformed new names are refused in words that name them, and nothing changes.
    for (const char* bad : {"\"Abc", "\"\"", "\"Ab\"c\""}) {
      EXPECT_EQ(TZ_table_rename(conn, c.made, bad), TZE_INVALID_IDENTIFIER) << bad;
      TZ_EXTENDED_ERROR e{};
      TZ_connection_get_ext_error(conn, &e);
      EXPECT_NE(std::string(e.err_msg1).find(bad), std::string::npos) << e.err_msg1;
      EXPECT_EQ(names(reg.registration_id, made.rec.layer_id), before) << bad;
    }
    // A step that fails after the table was renamed (the layer's geometry_columns row meets a row of the new
    // name) takes every step back.
    inst.db.exec("CREATE TEMP TABLE blocker AS SELECT * FROM tze.geometry_columns WHERE f_table_schema = " + schema +
                 "; UPDATE blocker SET f_table_name = '" + std::string(c.exact) +
                 "'; INSERT INTO tze.geometry_columns SELECT * FROM blocker; DROP TABLE blocker");
    EXPECT_NE(TZ_table_rename(conn, c.made, c.to), 0);
    inst.db.exec("DELETE FROM tze.geometry_columns WHERE f_table_schema = " + schema + " AND f_table_name = '" +
                 std::string(c.exact) + "'");
    EXPECT_EQ(names(reg.registration_id, made.rec.layer_id), before);

    ASSERT_EQ(TZ_table_rename(conn, c.made, c.to), 0) << why(conn);
    const std::string e(c.exact);
    EXPECT_EQ(names(reg.registration_id, made.rec.layer_id),
              e + "|" + e + "|" + e + "|" + e + "|" + e + "|" + (c.raster ? e : "-"));
    // Listed, read and deleted under the new name by its owner.
    EXPECT_EQ(layer_listed(made.rec.layer_id), c.to[0] == '"' ? c.to : c.exact);
    LayerOut seen;
    ASSERT_EQ(TZ_layer_get_info(conn, c.to, "shape", &seen.rec), 0) << why(conn);
    EXPECT_EQ(seen.rec.layer_id, made.rec.layer_id);
    _TZ_Registration renamed{};
    ASSERT_EQ(TZ_registration_get_by_name(conn, c.to, &renamed), 0) << why(conn);
    EXPECT_EQ(renamed.registration_id, reg.registration_id);
    if (c.raster) {
      _TZ_RasterColumnRecord column{};
      ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, c.to, "img", &column), 0) << why(conn);
      TZ_rastercolumn_free(&column);
      EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgrelid = '\"" + user + "\".\"" + e +
                    "\"'::regclass AND tgname LIKE 'raster_layer_%'"),
                "3");
    }
    ASSERT_EQ(TZ_layer_delete(conn, c.to, "shape", 1), 0) << why(conn);
    ASSERT_EQ(TZ_table_delete(conn, c.to, 1), 0) << why(conn);
    EXPECT_EQ(names(reg.registration_id, made.rec.layer_id), "-|-|-|-|-|-");
  }

  // A session killed half-way through a rename (the table and its registration renamed, the layer's row held by
  // another transaction) leaves the old name everywhere.
  ASSERT_EQ(TZ_table_create(conn, "rn_kill", 2, cols, ""), 0) << why(conn);
  LayerDef def("rn_kill", "shape", 0x2);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << why(conn);
  LayerOut made;
  ASSERT_EQ(TZ_layer_get_info(conn, "rn_kill", "shape", &made.rec), 0) << why(conn);
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(conn, "rn_kill", &reg), 0) << why(conn);
  const std::string before = names(reg.registration_id, made.rec.layer_id);
  AdminSession holder(inst.db.name());
  holder.query("BEGIN");
  holder.query("SELECT 1 FROM tze.layers WHERE layer_id = " + std::to_string(made.rec.layer_id) + " FOR UPDATE");
  TZ_CONNECTION* victim = client();
  ASSERT_NE(victim, nullptr);
  std::future<int> renaming =
      std::async(std::launch::async, [&] { return TZ_table_rename(victim, "rn_kill", "\"Kil Led\""); });
  EXPECT_TRUE(pelmar::testing::eventually([&] {
    return one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock'") != "0";
  })) << "the rename did not reach the held layer row";
  kill(TZ_connection_get_session_pid(victim), SIGKILL);
  EXPECT_NE(renaming.get(), 0);
  holder.query("ROLLBACK");
  TZ_connection_free(victim);
  // The killed session's backend ends once its statement is let through: its transaction goes with it.
  EXPECT_TRUE(pelmar::testing::eventually([&] { return names(reg.registration_id, made.rec.layer_id) == before; }))
      << names(reg.registration_id, made.rec.layer_id);
  // Its table lock goes with its process record, which the listener removes once it has seen the session end: until
  // then the rename is refused (-248) and changes nothing.
  int renamed = 0;
  EXPECT_TRUE(pelmar::testing::eventually([&] {
    renamed = TZ_table_rename(conn, "rn_kill", "\"Kil Led\"");
    return renamed != TZE_TABLE_LOCKED;
  }));
  ASSERT_EQ(renamed, 0) << why(conn);
  EXPECT_EQ(names(reg.registration_id, made.rec.layer_id), "Kil Led|Kil Led|Kil Led|Kil Led|Kil Led|-");
}

}  // namespace
