// writer_answers_dbtest.cpp: what the writers of the layer, registration, DBTUNE and server-configuration
// families answer on an installed instance, for each kind of caller: the administrator, a login that owns nothing,
// an unknown object, a duplicate row, a value the table refuses and a table that is gone; and what the layer and
// registration writers leave behind when they fail part way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_dbtest.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

using Rows = std::vector<std::string>;

struct Case {
  bool as_other;  // called by the login that owns nothing, else by the administrator
  std::string sql;
  int answer;  // the routine's result, or the layer's code when the call itself fails
};

// Layer 1 of gis.t1 (srid 7) made by the administrator through insert_layer, beside the fixture's registrations.
struct LayerWriterFixture : WriterFixture {
  LayerWriterFixture() {
    db.exec("CREATE SCHEMA gis; CREATE TABLE gis.t1 (objectid integer, shape geometry)");
    db.exec(insert_layer(1, "t1"));
  }
  static std::string insert_layer(int id, const std::string& table, const std::string& eflags = "4") {
    return "SELECT tze.insert_layer(" + std::to_string(id) + ", 'd', 'db', 'gis', '" + table + "', 'shape', " +
           eflags + ", 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, 1, 7, 0, NULL, 1)";
  }
  void check(const Case& c) {
    LayerConnection& caller = c.as_other ? other_conn : conn;
    EXPECT_EQ(call_and_roll_back(caller.get(), c.sql), c.answer) << (c.as_other ? "other: " : "admin: ") << c.sql
                                                                  << "\n" << caller.log();
  }
  LayerConnection other_conn{db, other.name(), other.password()};
};

const std::string kUpdateLayer =
    "SELECT tze.update_layer(1, 'e', 4, 0, 0, 0, 20, 20, 1, 1, 2, 2, NULL, NULL, NULL, 1, NULL)";
const std::string kWidenLayer = "SELECT tze.update_layer_extent(1, -5, -5, 30, 30, NULL, NULL, NULL, NULL)";

}  // namespace

TEST(WriterAnswers, LayerWritersRefuseOthersAndPassOverUnknownLayers) {
  LayerWriterFixture f;
  ASSERT_TRUE(f.other_conn.connected());
  const Case cases[] = {
      {true, LayerWriterFixture::insert_layer(2, "t2"), -20025},
      {true, "SELECT tze.delete_layer(1)", -20025},
      {true, kUpdateLayer, -20025},
      {true, kWidenLayer, -20025},
      {true, "SELECT tze.change_layer_table_name('x', 1)", -20025},
      {true, "SELECT tze.update_layer_srid(1, 7)", -20025},
      {true, "SELECT tze.update_spatial_references(1, 'NEW', 0, 0, 0, 0)", -20025},
      // An id that names no layer changes nothing, whoever asks.
      {true, "SELECT tze.delete_layer(42)", 0},
      {true, "SELECT tze.update_layer(42, 'e', 4, 0, 0, 0, 1, 1, 1, 1, 2, 2, NULL, NULL, NULL, 1, NULL)", 0},
      {true, "SELECT tze.update_layer_extent(42, 0, 0, 1, 1, NULL, NULL, NULL, NULL)", 0},
      {true, "SELECT tze.change_layer_table_name('x', 42)", 0},
      {true, "SELECT tze.update_layer_srid(42, 7)", 0},
      {true, "SELECT tze.update_spatial_references(42, 'NEW', 0, 0, 0, 0)", 0},
      {false, "SELECT tze.delete_layer(1)", 0},
      {false, kUpdateLayer, 0},
      {false, kWidenLayer, 0},
      {false, "SELECT tze.change_layer_table_name('x', 1)", 0},
      {false, "SELECT tze.update_layer_srid(1, 7)", 0},
      {false, "SELECT tze.update_spatial_references(1, 'NEW', 0, 0, 0, 0)", 0},
      // A second layer on the same column exists already; a row the table refuses gives its DBMS number.
      {false, LayerWriterFixture::insert_layer(2, "t1"), -20019},
      {false, LayerWriterFixture::insert_layer(3, "t3", "NULL"), -391},
  };
  for (const Case& c : cases) f.check(c);
  // Who may write the table's rows widens its extent too.
  f.db.exec("GRANT INSERT, UPDATE, DELETE ON gis.t1 TO \"" + f.other.name() + "\"");
  f.check({true, kWidenLayer, 0});
  f.check({true, kUpdateLayer, -20025});
}

TEST(WriterAnswers, LayerWritersChangeTheRowsOfTheirLayerOnly) {
  LayerWriterFixture f;
  f.db.exec("CREATE TABLE gis.t2 (shape geometry)");
  f.db.exec(LayerWriterFixture::insert_layer(2, "t2"));
  const std::string rows = "SELECT string_agg(concat_ws(' ', layer_id, table_name, minx, maxx, srid), ', ' "
                           "ORDER BY layer_id) FROM tze.layers";
  const std::string geocols = "SELECT string_agg(f_table_name, ', ' ORDER BY f_table_name) FROM tze.geometry_columns";
  f.db.exec(kWidenLayer);
  f.db.exec("SELECT tze.change_layer_table_name('t9', 1)");
  EXPECT_EQ(f.db.query(rows), Rows{"1 t9 -5 30 7, 2 t2 0 10 7"});
  EXPECT_EQ(f.db.query(geocols), Rows{"t2, t9"});
  f.db.exec("SELECT tze.update_spatial_references(1, 'NEW', 0, 0, 0, 0)");
  EXPECT_EQ(f.db.query("SELECT rtrim(srtext) FROM tze.spatial_references WHERE srid = 7"), Rows{"NEW"});
  f.db.exec("SELECT tze.delete_layer(1)");
  EXPECT_EQ(f.db.query(rows), Rows{"2 t2 0 10 7"});
  EXPECT_EQ(f.db.query(geocols), Rows{"t2"});
  // A layer that cannot be made leaves no geometry_columns row of its own, and keeps one that was there.
  EXPECT_EQ(f.db.query(LayerWriterFixture::insert_layer(3, "t3", "NULL")), Rows{"-391"});
  EXPECT_EQ(f.db.query(LayerWriterFixture::insert_layer(3, "t2")), Rows{"-20019"});
  EXPECT_EQ(f.db.query(geocols), Rows{"t2"});
}

TEST(WriterAnswers, RegistrationWritersRefuseOthersAndPassOverUnknownRegistrations) {
  LayerWriterFixture f;
  ASSERT_TRUE(f.other_conn.connected());
  f.db.exec("SELECT tze.tze_insert_colreg('', 't1', 'gis', 'c', 2, 4, 0, NULL, 0, NULL)");
  // Marks left by an id that names no registration.
  f.db.exec("INSERT INTO tze.mvtables_modified (state_id, registration_id) VALUES (0, 42)");
  const std::string insert_reg = "SELECT tze.insert_registration(";
  const std::string reg_tail = ", NULL, NULL, 0, 0, NULL, NULL, NULL)";
  const std::string colreg = "('', 't1', 'gis', 'c', 2, 4, 0, NULL, 0, NULL)";
  const Case cases[] = {
      {true, insert_reg + "9, '', 't9', 'gis'" + reg_tail, -20025},
      {true, "SELECT tze.delete_registration(1)", -20025},
      {true, "SELECT tze.update_registration(1, NULL, 'd', 0, NULL, NULL, NULL)", -20025},
      {true, "SELECT tze.change_registration_table_name('x', 1)", -20025},
      {true, "SELECT tze.clear_registration_modified(1)", -20025},
      {true, "SELECT tze.tze_insert_colreg('', 't1', 'gis', 'd', 2, 4, 0, NULL, 0, NULL)", -20025},
      {true, "SELECT tze.tze_update_colreg" + colreg, -20025},
      {true, "SELECT tze.tze_delete_colreg('', 't1', 'gis', 'c')", -20025},
      {true, insert_reg + "9, '', 'mine', '" + f.other.name() + "'" + reg_tail, 0},
      // An id that names no registration changes nothing, whoever asks; the modified marks of one only its
      // administrator clears (none left: nothing to refuse).
      {true, "SELECT tze.delete_registration(42)", 0},
      {true, "SELECT tze.update_registration(42, NULL, 'd', 0, NULL, NULL, NULL)", 0},
      {true, "SELECT tze.change_registration_table_name('x', 42)", 0},
      {true, "SELECT tze.clear_registration_modified(42)", -20025},
      {true, "SELECT tze.clear_registration_modified(43)", 0},
      {false, "SELECT tze.clear_registration_modified(42)", 0},
      {false, "SELECT tze.delete_registration(1)", 0},
      {false, "SELECT tze.update_registration(1, NULL, 'd', 0, NULL, NULL, NULL)", 0},
      {false, "SELECT tze.change_registration_table_name('x', 1)", 0},
      {false, "SELECT tze.clear_registration_modified(1)", 0},
      {false, "SELECT tze.tze_update_colreg" + colreg, 0},
      {false, "SELECT tze.tze_delete_colreg('', 't1', 'gis', 'c')", 0},
      // Duplicates: a registration's id or its table (-268), a registered column (-20025 as specified); a row the
      // table refuses gives its DBMS number.
      {false, insert_reg + "1, '', 't8', 'gis'" + reg_tail, -268},
      {false, insert_reg + "8, '', 't1', 'gis'" + reg_tail, -268},
      {false, "SELECT tze.tze_insert_colreg" + colreg, -20025},
      {false, insert_reg + "8, '', NULL, 'gis'" + reg_tail, -391},
  };
  for (const Case& c : cases) f.check(c);
}

TEST(WriterAnswers, RegistrationWritersMoveTheRowsOfTheirRegistrationOnly) {
  LayerWriterFixture f;
  for (const char* table : {"t1", "t2"}) {
    f.db.exec(std::string("SELECT tze.tze_insert_colreg('', '") + table + "', 'gis', 'c', 2, 4, 0, NULL, 0, NULL)");
    f.db.exec(std::string("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, "
                          "object_type, creation_date) VALUES (") + (table[1] == '1' ? "1" : "2") + ", '" + table +
              "', '', 'gis', 1, LOCALTIMESTAMP(0))");
  }
  f.db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
            "creation_date) VALUES (3, 't1', '', 'gis', 2, LOCALTIMESTAMP(0))");
  const std::string colregs = "SELECT string_agg(table_name, ', ' ORDER BY table_name) FROM tze.column_registry";
  const std::string metadata =
      "SELECT string_agg(object_name || ' ' || object_type, ', ' ORDER BY record_id) FROM tze.metadata";
  f.db.exec("SELECT tze.change_registration_table_name('t9', 1)");
  EXPECT_EQ(f.db.query("SELECT table_name FROM tze.table_registry WHERE registration_id = 1"), Rows{"t9"});
  EXPECT_EQ(f.db.query(colregs), Rows{"t2, t9"});
  EXPECT_EQ(f.db.query(metadata), Rows{"t9 1, t2 1, t1 2"});
  // The registration's modification marks go with it; another's stay.
  f.db.exec("INSERT INTO tze.mvtables_modified (state_id, registration_id) VALUES (0, 1), (0, 2)");
  f.db.exec("SELECT tze.delete_registration(1)");
  EXPECT_EQ(f.db.query("SELECT string_agg(registration_id::text, ',' ORDER BY 1) FROM tze.table_registry"),
            Rows{"2,3"});
  EXPECT_EQ(f.db.query(colregs), Rows{"t2"});
  EXPECT_EQ(f.db.query("SELECT string_agg(registration_id::text, ',') FROM tze.mvtables_modified"), Rows{"2"});
}

// The row helpers behind the delete and rename writers quote whatever names they are given.
TEST(WriterAnswers, RowHelpersQuoteTheTablesAndColumnsTheyAreGiven) {
  WriterFixture f;
  f.db.exec(R"(CREATE SCHEMA "Odd Gis";
    CREATE TABLE "Odd Gis"."Parent Rows" ("Row Id" integer, owner varchar, "Na""me" varchar);
    CREATE TABLE "Odd Gis"."Hanging Rows" ("Parent Name" varchar, "Owner" varchar);
    INSERT INTO "Odd Gis"."Parent Rows" VALUES (1, 'gis', 'a'), (2, 'gis', 'b');
    INSERT INTO "Odd Gis"."Hanging Rows" VALUES ('a', 'gis'), ('b', 'gis'), ('a', 'other'))");
  // Registration 1 of the fixture is the check's row: the administrator passes it.
  const std::string parent = R"('tze.registration_check_caller', '"Odd Gis"."Parent Rows"', 'Row Id', 1, )";
  const std::string hanging =
      R"('"Odd Gis"."Hanging Rows"', ARRAY['Parent Name', 'Owner']::name[], ARRAY['Na"me', 'owner']::name[]))";
  const std::string parents =
      R"(SELECT string_agg(concat_ws(' ', "Row Id", "Na""me"), ', ' ORDER BY "Row Id") FROM "Odd Gis"."Parent Rows")";
  const std::string children = R"(SELECT string_agg(r, ', ' ORDER BY r) FROM
    (SELECT concat_ws(' ', "Parent Name", "Owner") AS r FROM "Odd Gis"."Hanging Rows") AS h)";
  EXPECT_EQ(f.db.query("SELECT tze.owned_row_rename(" + parent + R"('Na"me', 'a2', )" + hanging), Rows{"0"});
  EXPECT_EQ(f.db.query(parents), Rows{"1 a2, 2 b"});
  EXPECT_EQ(f.db.query(children), Rows{"a other, a2 gis, b gis"});
  EXPECT_EQ(f.db.query("SELECT tze.owned_row_delete(" + parent + hanging), Rows{"0"});
  EXPECT_EQ(f.db.query(parents), Rows{"2 b"});
  EXPECT_EQ(f.db.query(children), Rows{"a other, b gis"});
}

TEST(WriterAnswers, DbtuneAndServerConfigWritersAnswerAlike) {
  WriterFixture f;
  LayerConnection other(f.db, f.other.name(), f.other.password());
  ASSERT_TRUE(other.connected());
  struct Family {
    const char* table;
    const char* insert;  // a row of key P (K and P for DBTUNE); `duplicate` has that key too
    const char* duplicate;
    const char* null_key;
    const char* update;
    const char* delete_one;
  };
  const Family families[] = {
      {"dbtune", "insert_dbtune('K', 'P', 'v')", "insert_dbtune('K', 'P', 'w')", "insert_dbtune(NULL, 'P', 'v')",
       "update_dbtune('K', 'P', 'x')", "delete_dbtune('K', 'P')"},
      {"server_config", "insert_server_config('P', 'v', 1)", "insert_server_config('P', 'w', 2)",
       "insert_server_config(NULL, 'v', 1)", "update_server_config('P', 'x', 3)", "delete_server_config('P')"},
  };
  for (const Family& fam : families) {
    SCOPED_TRACE(fam.table);
    auto sql = [](const std::string& routine) { return "SELECT tze." + routine; };
    const std::string truncate = sql(std::string("truncate_") + fam.table + "()");
    ASSERT_EQ(f.db.query(sql(fam.insert)), Rows{"0"});
    struct Answer {
      _DB_InstanceRecord* caller;
      std::string sql;
      int answer;
    };
    const Answer answers[] = {
        {f.conn.get(), sql(fam.duplicate), -100},
        {f.conn.get(), sql(fam.null_key), -391},
        {f.conn.get(), sql(fam.update), 0},
        {f.conn.get(), sql(fam.delete_one), 0},
        {f.conn.get(), truncate, 0},
        {other.get(), sql(fam.insert), -20025},
        {other.get(), sql(fam.update), -20025},
        {other.get(), sql(fam.delete_one), -20025},
        {other.get(), truncate, -20025},
    };
    for (const Answer& a : answers) EXPECT_EQ(call_and_roll_back(a.caller, a.sql), a.answer) << a.sql;
  }
  // A table that is gone: the truncations answer -20037, an insert the DBMS number, and the DBTUNE delete too;
  // the updates and the server-configuration delete leave the error to their caller.
  f.db.exec("DROP TABLE tze.dbtune; DROP TABLE tze.server_config");
  const Case gone[] = {
      {false, "SELECT tze.truncate_dbtune()", -20037},
      {false, "SELECT tze.truncate_server_config()", -20037},
      {false, "SELECT tze.insert_dbtune('K', 'P', 'v')", -206},
      {false, "SELECT tze.insert_server_config('P', 'v', 1)", -206},
      {false, "SELECT tze.delete_dbtune('K', NULL)", -206},
      {false, "SELECT tze.update_dbtune('K', 'P', 'x')", TZE_TABLE_NOEXIST},
      {false, "SELECT tze.update_server_config('P', 'x', 3)", TZE_TABLE_NOEXIST},
      {false, "SELECT tze.delete_server_config('P')", TZE_TABLE_NOEXIST},
  };
  for (const Case& c : gone) EXPECT_EQ(call_and_roll_back(f.conn.get(), c.sql), c.answer) << c.sql;
}
