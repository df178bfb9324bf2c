// rowid_column_dbtest.cpp: the row-id column of a registered table against PostgreSQL: added and numbered,
// existing columns checked, renumbered or refused by the cases that matter, numbering in chunks, the unique
// index answered when it cannot be laid after numbering, and the refusals before anything changes.
#include "versions/rowid_column.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/fixed_text.h"
#include "core/layer_cache.h"
#include "core/layer_hooks.h"
#include "core/raster_column_cache.h"
#include "schema/dbtune.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

constexpr int kSystemRowIds = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;

class RowidColumn : public InstanceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up returns here, so the schema is not created on a
    // connection that was never made ready.
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    db.exec("CREATE SCHEMA gis");
  }
  void TearDown() override {
    db_dbtune_release_caches(c.get());
    db_hook_get_access_info_clear(c.get());
    db_free_layers_cache(c.get());
    db_rastercolumn_cache_free(c.get());
  }
  // Zero-filling leaves config_keyword empty, so no storage clause is looked up unless a test sets
  // one. minimum_id is the first number a renumbering gives out, which is why renumbered tables
  // below start at 10.
  _TZ_Registration reg(int id, const std::string& table, int flags = kSystemRowIds, int minimum_id = 10) {
    _TZ_Registration r{};
    r.registration_id = id;
    db_put_fixed_text(r.database_name, u16(db.name()));
    db_put_fixed_text(r.owner, u"gis");
    db_put_fixed_text(r.table_name, u16(table));
    db_put_fixed_text(r.rowid_column, u"objectid");
    r.object_flags = flags;
    r.minimum_id = minimum_id;
    return r;
  }
  std::string q(const std::string& sql) {
    std::vector<std::string> r = db.query(sql);
    return r.empty() ? "<none>" : r[0];
  }
  std::string values(const std::string& table) {
    // The ids are sorted by value, not by row, so this checks which numbers exist and not which
    // row got which. string_agg passes over NULLs, and an empty table reads as an empty text.
    return q("SELECT coalesce(string_agg(objectid::text, ',' ORDER BY objectid), '') FROM gis." + table);
  }
  // "integer NOT NULL" and the like, for the row-id column.
  std::string column(const std::string& table) {
    return q("SELECT format_type(atttypid, atttypmod) || CASE WHEN attnotnull THEN ' NOT NULL' ELSE '' END "
             "FROM pg_attribute WHERE attrelid = 'gis." + table + "'::regclass AND attname = 'objectid'");
  }
  // The table's indexes: name:unique, and :pk for the primary key, by name.
  std::string indexes(const std::string& table) {
    // Joining a boolean to text spells it out as true or false, hence "r7_tze_rowid_uk:true:pk"
    // for a unique index that is also the primary key.
    return q("SELECT coalesce(string_agg(c.relname || ':' || i.indisunique || CASE WHEN i.indisprimary THEN ':pk' "
             "ELSE '' END, ',' ORDER BY c.relname), '') "
             "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = 'gis." + table +
             "'::regclass");
  }
  // Counts matching functions in every schema, so a routine left behind anywhere in the database
  // shows up.
  std::string routines() { return q("SELECT count(*) FROM pg_proc WHERE proname LIKE '%rowid_update'"); }
};

TEST_F(RowidColumn, AMissingColumnIsAddedNumberedAndGuarded) {
  db.exec("CREATE TABLE gis.parcels (name text); INSERT INTO gis.parcels SELECT 'p' || g FROM generate_series(1, 5) g");
  _TZ_Registration r = reg(7, "parcels");
  ASSERT_EQ(DB_registered_table_add_rowid_column(c.get(), &r), 0) << c.log();
  EXPECT_EQ(column("parcels"), "integer NOT NULL");
  // Five rows and a minimum id of 10: one chunk runs with low 0, high 5 and start 10, and gives 10
  // to 14.
  EXPECT_EQ(values("parcels"), "10,11,12,13,14");
  // The unique index is turned into the primary key through USING INDEX under the same name, so
  // there is one index and not two.
  EXPECT_EQ(indexes("parcels"), "r7_tze_rowid_uk:true:pk");
  EXPECT_EQ(routines(), "0");  // the numbering routine is dropped again

  // Called again on the valid column it only checks it.
  ASSERT_EQ(DB_registered_table_add_rowid_column(c.get(), &r), 0) << c.log();
  // The second call finds an integer column, a unique index on it and a smallest value of 10, so
  // neither renumbering nor a new index is called for.
  EXPECT_EQ(values("parcels"), "10,11,12,13,14");
  EXPECT_EQ(indexes("parcels"), "r7_tze_rowid_uk:true:pk");

  // An empty table gets its column and index; nothing is numbered.
  db.exec("CREATE TABLE gis.empty (name text)");
  _TZ_Registration e = reg(8, "empty");
  // The numbering routine is still made and dropped for an empty table, but it is not called: the
  // row count of 0 ends the update first.
  ASSERT_EQ(DB_registered_table_add_rowid_column(c.get(), &e), 0) << c.log();
  EXPECT_EQ(column("empty"), "integer NOT NULL");
  EXPECT_EQ(indexes("empty"), "r8_tze_rowid_uk:true:pk");
}

// Each case gets its own table and is judged by the answer and by what the table looks like
// afterwards, so a right code with a wrong side effect still fails.
TEST_F(RowidColumn, ExistingColumnsAreKeptRenumberedOrRefused) {
  struct Case {
    const char* what;
    const char* setup;  // '@' stands for the case's table t<n>, '#' for n
    // The code the call must answer. The three texts after it are compared with values(),
    // indexes() and column() whether the call succeeds or is refused.
    int expected;
    const char* values;
    const char* indexes;
    const char* column;
  } cases[] = {
      {"valid with a unique index: kept, made NOT NULL", "(objectid integer); INSERT INTO gis.@ VALUES (5), (3), (9); "
       "CREATE UNIQUE INDEX @_u ON gis.@ (objectid)", 0, "3,5,9", "@_u:true", "integer NOT NULL"},
      {"valid without an index: the unique index is laid", "(objectid integer NOT NULL); INSERT INTO gis.@ VALUES (2)",
       0, "2", "r#_tze_rowid_uk:true:pk", "integer NOT NULL"},
      {"a non-unique index over unique values gives way", "(objectid integer); INSERT INTO gis.@ VALUES (1), (2); "
       "CREATE INDEX @_i ON gis.@ (objectid)", 0, "1,2", "r#_tze_rowid_uk:true:pk", "integer NOT NULL"},
      {"a non-unique index over repeated values: renumbered", "(objectid integer); INSERT INTO gis.@ VALUES (1), (1),"
       " (2); CREATE INDEX @_i ON gis.@ (objectid)", 0, "10,11,12", "r#_tze_rowid_uk:true:pk", "integer NOT NULL"},
      {"repeated values: renumbered", "(objectid integer); INSERT INTO gis.@ VALUES (4), (4)", 0, "10,11",
       "r#_tze_rowid_uk:true:pk", "integer NOT NULL"},
      {"zero and negative values: renumbered, NOT NULL kept", "(objectid integer NOT NULL); INSERT INTO gis.@ VALUES "
       "(0), (-3), (7)", 0, "10,11,12", "r#_tze_rowid_uk:true:pk", "integer NOT NULL"},
      {"a table with a key of its own keeps it", "(id integer PRIMARY KEY, objectid integer); INSERT INTO gis.@ "
       "VALUES (1, 1)", 0, "1", "r#_tze_rowid_uk:true,@_pkey:true:pk", "integer NOT NULL"},
      {"the key already on the column", "(objectid integer PRIMARY KEY); INSERT INTO gis.@ VALUES (4)", 0, "4",
       "@_pkey:true:pk", "integer NOT NULL"},
      {"another type", "(objectid bigint); INSERT INTO gis.@ VALUES (1)", TZE_INVALID_COLUMN_TYPE, "1", "", "bigint"},
  };
  int n = 0;
  for (const Case& k : cases) {
    // n names the table and is also the registration id, so '#' in an expected index name matches
    // the id the code builds it from: case 2 expects r2_tze_rowid_uk.
    ++n;
    std::string table = "t" + std::to_string(n);
    auto fill = [&](std::string text) {
      // Each pass replaces the first marker left. The loops end because neither the table name nor
      // the number contains '@' or '#'.
      for (size_t p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, table);
      for (size_t p; (p = text.find('#')) != std::string::npos;) text.replace(p, 1, std::to_string(n));
      return text;
    };
    db.exec("CREATE TABLE gis." + table + " " + fill(k.setup));
    _TZ_Registration r = reg(n, table);
    EXPECT_EQ(DB_registered_table_add_rowid_column(c.get(), &r), k.expected) << k.what << "\n" << c.log();
    // For the refused bigint column this shows that the stored value was left alone.
    EXPECT_EQ(values(table), k.values) << k.what;
    EXPECT_EQ(indexes(table), fill(k.indexes)) << k.what;
    EXPECT_EQ(column(table), k.column) << k.what;
  }
  // Checked once after all cases: several of them renumber, and each must have dropped its routine
  // again.
  EXPECT_EQ(routines(), "0");
}

// Checks numbering across chunk borders, then calls the routine by hand to see that one call
// numbers just its share of the rows.
TEST_F(RowidColumn, LargeTablesAreNumberedInChunks) {
  db.exec("CREATE TABLE gis.big (v integer); INSERT INTO gis.big SELECT g FROM generate_series(1, 120000) g");
  _TZ_Registration r = reg(3, "big", kSystemRowIds, 100);
  ASSERT_EQ(DB_registered_table_add_rowid_column(c.get(), &r), 0) << c.log();
  // 120000 rows from 100 end at 100 + 120000 - 1 = 120099. With as many distinct values as rows,
  // no number is repeated or skipped where one chunk meets the next.
  EXPECT_EQ(q("SELECT count(DISTINCT objectid) || ':' || min(objectid) || ':' || max(objectid) FROM gis.big"),
            "120000:100:120099");

  // The routine numbers the next highid - lowid rows still without a number: one chunk at a time.
  db.exec("ALTER TABLE gis.big DROP CONSTRAINT r3_tze_rowid_uk, ALTER COLUMN objectid DROP NOT NULL; "
          "UPDATE gis.big SET objectid = NULL WHERE v > 60000");
  char16_t* procedure = nullptr;
  // Makes the routine without running it. The name comes back in a buffer the caller must free,
  // and the function stays in the database until it is dropped.
  ASSERT_EQ(db_make_rowid_update_block(c.get(), &r, nullptr, nullptr, 1, &procedure), 0) << c.log();
  EXPECT_EQ(narrow(procedure), "\"gis\".\"gis_big_rowid_update\"");
  // highid - lowid = 7 rows are taken, numbered from startid: 500000 to 500006. The two limits
  // only set how many rows are taken; they do not select rows by position.
  db.exec("SELECT gis.gis_big_rowid_update(0, 7, 500000)");
  EXPECT_EQ(q("SELECT count(*) || ':' || min(objectid) || ':' || max(objectid) FROM gis.big WHERE objectid >= "
              "500000"),
            "7:500000:500006");
  // The set-up cleared the 60000 rows with v above 60000; seven have a number again, which leaves
  // 59993.
  EXPECT_EQ(q("SELECT count(*) FROM gis.big WHERE objectid IS NULL"), "59993");
  db.exec("DROP FUNCTION gis.gis_big_rowid_update(integer, integer, integer)");
  std::free(procedure);
}

// The numbered values must take the unique index; when they cannot, the failure is the answer.
TEST_F(RowidColumn, AUniqueIndexThatCannotBeLaidAfterNumberingIsAnswered) {
  // A trigger turns every number into 1 (it reads the column only once the column exists).
  db.exec("CREATE TABLE gis.stubborn (name text); INSERT INTO gis.stubborn VALUES ('a'), ('b');"
          "CREATE FUNCTION gis.force_one() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN IF NEW.objectid IS NOT NULL THEN NEW.objectid := 1; END IF; RETURN NEW; END $$;"
          "CREATE TRIGGER force_one BEFORE UPDATE ON gis.stubborn FOR EACH ROW EXECUTE FUNCTION gis.force_one()");
  _TZ_Registration r = reg(4, "stubborn");
  // The index statement's own code: the duplicate key its build met.
  EXPECT_EQ(DB_registered_table_add_rowid_column(c.get(), &r), TZE_TABLE_EXISTS);
  // The index statement failed as a whole on the two equal values, so no index is left behind.
  EXPECT_EQ(indexes("stubborn"), "");
  // The column added before the failure is still there. It still takes NULL, because SET NOT NULL
  // comes after the index step and is not reached.
  EXPECT_EQ(column("stubborn"), "integer");
}

// The table is built so that a check that let a case through would show: its one row id is 0, and
// a smallest value below 1 makes the code renumber. The layer and raster rows both name objectid
// as their own column, which sets off the managed-column checks.
TEST_F(RowidColumn, RefusalsChangeNothing) {
  db.exec("CREATE TABLE gis.shapes (objectid integer, shape geometry); INSERT INTO gis.shapes VALUES (0, NULL);"
          "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "srtext, object_flags) VALUES (1, 0, 0, 1000, 0, 1, 0, 1, '', 1);"
          "INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
          "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES "
          "(5, '" + db.name() + "', 'gis', 'shapes', 'objectid', 30, 0, 0, 0, 1, 1, 0, 1, 0);"
          "INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (6, '" + db.name() + "', 'gis', 'shapes', 'objectid', 0, 0, 0)");
  struct Case {
    const char* what;
    // Held by value, so each case has its own registration, differing in table name, id and flags.
    _TZ_Registration r;
    int expected;
  } cases[] = {
      {"no such table", reg(1, "missing"), TZE_TABLE_NOEXIST},
      {"the layer's spatial column", reg(2, "shapes", kSystemRowIds | TZ_REG_LAYER), TZE_INVALID_COLUMN_TYPE},
      {"the raster column", reg(5, "shapes", kSystemRowIds | TZ_REG_RASTER), TZE_INVALID_COLUMN_TYPE},
      {"an XML table", reg(3, "shapes", kSystemRowIds | TZ_REG_XML), TZE_NOT_IMPLEMENTED},
  };
  for (Case& k : cases) EXPECT_EQ(DB_registered_table_add_rowid_column(c.get(), &k.r), k.expected) << k.what;
  // Without layer, raster or XML flags only the keyword can stop this call. It is looked up before
  // the column is even described.
  _TZ_Registration unknown = reg(4, "shapes");
  db_put_fixed_text(unknown.config_keyword, u"NO_SUCH_KEYWORD");
  EXPECT_EQ(DB_registered_table_add_rowid_column(c.get(), &unknown), TZE_INVALID_LAYER_KEYWORD);
  // Still 0 after every refusal; a renumbering would have made it 10.
  EXPECT_EQ(values("shapes"), "0");
  EXPECT_EQ(indexes("shapes"), "");

  // Without a row-id column there is no numbering routine, but the name is handed out.
  char16_t* procedure = nullptr;
  _TZ_Registration r = reg(6, "shapes");
  // The buffer is allocated before the flag is checked, so even this refusal hands one out. It is
  // zero-filled, so it reads as an empty name, and the caller still has to free it.
  EXPECT_EQ(db_make_rowid_update_block(c.get(), &r, nullptr, nullptr, 0, &procedure), TZE_NO_ROWID_COLUMN);
  ASSERT_NE(procedure, nullptr);
  EXPECT_EQ(procedure[0], 0);
  std::free(procedure);
  // The refusal comes before CREATE OR REPLACE FUNCTION is sent.
  EXPECT_EQ(routines(), "0");
}

}  // namespace
