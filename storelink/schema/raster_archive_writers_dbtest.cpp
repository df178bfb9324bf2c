// raster_archive_writers_dbtest.cpp: the writers of raster_columns and tze_archives on an installed instance:
// what each changes, the answers of the archive writers, and a caller who owns nothing refused; the check of
// the caller the writers share, for each kind of caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema_dbtest.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

using Rows = std::vector<std::string>;
const auto call = call_and_roll_back;

}  // namespace

TEST(RasterColumnWriters, EachWriterChangesItsColumnsAndACallerWhoOwnsNothingIsRefused) {
  WriterFixture f;
  f.db.exec("SELECT tze.insert_rastercolumn(1, 'd', 'db', 'gis', 't1', 'r', 5, NULL, 1, 0, 0, 7)");
  const std::string row = "SELECT concat_ws(' ', description, config_keyword, minimum_id, rastercolumn_mask, "
                          "table_name, srid) FROM tze.raster_columns WHERE rastercolumn_id = 1";
  EXPECT_EQ(f.db.query(row), Rows{"d 1 0 t1 7"});
  struct Case {
    const char* call;
    const char* after;
  };
  const Case cases[] = {
      {"SELECT tze.update_rastercolumn(1, 'e', 'K', 3, 4)", "e K 3 4 t1 7"},
      {"SELECT tze.rename_rastercolumn(1, 't9')", "e K 3 4 t9 7"},
      {"SELECT tze.update_rastercolumn_srid(1, NULL)", "e K 3 4 t9"},
      {"SELECT tze.update_rastercolumn_srid(1, 7)", "e K 3 4 t9 7"},
  };
  LayerConnection other(f.db, f.other.name(), f.other.password());
  ASSERT_TRUE(other.connected());
  // Another login may execute the writers but not change another owner's raster column.
  auto refused = [&](const std::string& sql) {
    return call(other.get(), sql) != 0 && narrow(other->xerr.message).find("may not change raster columns of gis") !=
                                              std::string::npos;
  };
  EXPECT_TRUE(refused("SELECT 0 FROM tze.insert_rastercolumn(2, 'd', 'db', 'gis', 't2', 'r', 5, NULL, 1, 0, 0, 7)"));
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(c.call)) << c.call << ": " << narrow(other->xerr.message);
    f.db.exec(c.call);
    EXPECT_EQ(f.db.query(row), Rows{c.after}) << c.call;
  }
  // The text goes to the spatial reference itself, which every user of the srid sees.
  EXPECT_TRUE(refused("SELECT 0 FROM tze.update_rastercolumn_spatial_ref(1, 'NEW')"));
  f.db.exec("SELECT tze.update_rastercolumn_spatial_ref(1, 'NEW')");
  EXPECT_EQ(f.db.query("SELECT rtrim(srtext) FROM tze.spatial_references WHERE srid = 7"), Rows{"NEW"});
  EXPECT_TRUE(refused("SELECT 0 FROM tze.delete_rastercolumn(1)"));
  f.db.exec("SELECT tze.delete_rastercolumn(1)");
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.raster_columns"), Rows{"0"});
}

TEST(ArchiveWriters, AnswersForEachDefinition) {
  WriterFixture f;
  LayerConnection other(f.db, f.other.name(), f.other.password());
  ASSERT_TRUE(other.connected());
  const std::string insert = "SELECT tze.tze_archives_def_insert(";
  const std::string tail = ", 'from', 'to', LOCALTIMESTAMP(0), 1)";
  EXPECT_EQ(call(other.get(), insert + "1, 2" + tail), -20025) << "another owner's registration";
  f.db.exec(insert + "1, 2" + tail);
  struct Case {
    std::string sql;
    int answer;
  };
  const Case cases[] = {
      {insert + "1, 3" + tail, -20276},  // a second definition of the archiving registration
      {insert + "3, 2" + tail, -20276},  // a history registration already used
      {insert + "3, 9" + tail, -20220},  // no such registration
      {"SELECT tze.tze_archives_def_delete(3)", 0},  // nothing to delete
      {"SELECT tze.tze_archives_def_delete(1)", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(call(f.conn.get(), c.sql), c.answer) << c.sql << "\n" << f.conn.log();
  EXPECT_EQ(call(other.get(), "SELECT tze.tze_archives_def_delete(1)"), -20025);
  EXPECT_EQ(f.db.query("SELECT archiving_regid || ' ' || history_regid FROM tze.tze_archives"), Rows{"1 2"});
  f.db.exec("SELECT tze.tze_archives_def_delete(1)");
  EXPECT_EQ(f.db.query("SELECT count(*) FROM tze.tze_archives"), Rows{"0"});
}

TEST(WriterCallerCheck, AnswersTheOwnerAndTheAdministratorsAndNoOneElse) {
  WriterFixture f;
  LayerConnection other(f.db, f.other.name(), f.other.password());
  ASSERT_TRUE(other.connected());
  const std::string check = "SELECT tze.registration_caller_ok(";
  struct Case {
    _DB_InstanceRecord* caller;
    std::string owner;
    int answer;
  };
  const Case cases[] = {
      {other.get(), "'" + f.other.name() + "'", 1},  // its own table
      {other.get(), "'gis'", 0},
      {other.get(), "NULL", 0},
      {other.get(), "''", 0},
      {f.conn.get(), "'gis'", 1},  // the instance's administrator
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.caller, check + c.owner + ")::int"), c.answer) << c.owner;
  // A member of the administrators' role is one of them.
  if (f.db.query("SELECT count(*) FROM pg_roles WHERE rolname = 'tze'") == Rows{"1"}) {
    f.db.exec("GRANT tze TO \"" + f.other.name() + "\"");
    EXPECT_EQ(call(other.get(), check + "'gis')::int"), 1);
    f.db.exec("REVOKE tze FROM \"" + f.other.name() + "\"");
  }
}
