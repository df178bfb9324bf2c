// table_copy_dbtest.cpp: a business table's grants, B-tree indexes, defaults and check constraints copied onto
// its adds and history tables; unique indexes refused unless kept or allowed; taken index names skipped; and
// another owner's table of the same name never read.
#include "catalog/table_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class TableCopy : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    const std::string u = "\"" + user() + "\"";
    const std::string columns = " (id integer, name varchar(20), area float8, shape public.geometry)";
    db.exec("CREATE TABLE " + u + ".parcels (id serial, name varchar(20) DEFAULT 'unnamed', area float8 DEFAULT 0 "
            "CHECK (area >= 0), shape public.geometry, CONSTRAINT named_check CHECK (length(name) > 1 OR id < 0)); "
            "CREATE UNIQUE INDEX parcels_id ON " + u + ".parcels (id); "
            "CREATE INDEX parcels_name_area_index_with_a_long_name ON " + u + ".parcels (name DESC, area); "
            "CREATE INDEX parcels_shape ON " + u + ".parcels USING GIST (shape); "
            "CREATE INDEX parcels_expr ON " + u + ".parcels (lower(name)); "
            "CREATE TABLE " + u + ".a7" + columns + "; CREATE TABLE " + u + ".h7" + columns + "; "
            "CREATE TABLE " + u + ".narrow (id integer); "
            // Another owner's table of the same name, with other grants, indexes, defaults and checks.
            "CREATE SCHEMA other; CREATE TABLE other.parcels (id integer DEFAULT 99 CHECK (id > 5), name text); "
            "CREATE INDEX other_name ON other.parcels (name); GRANT DELETE ON other.parcels TO PUBLIC");
  }
  std::vector<std::string> grants(const std::string& table) const {
    return db.query("SELECT CASE WHEN a.grantee = 0 THEN 'public' ELSE 'role' END || ':' || a.privilege_type || "
                    "CASE WHEN a.is_grantable THEN '*' ELSE '' END FROM pg_class c, aclexplode(c.relacl) a "
                    "WHERE c.oid = '\"" + user() + "\"." + table + "'::regclass AND a.grantee <> c.relowner "
                    "ORDER BY 1");
  }
  std::vector<std::string> indexes(const std::string& table) const {
    return db.query("SELECT c.relname || ' ' || pg_get_indexdef(c.oid, 0, false) FROM pg_index i "
                    "JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = '\"" + user() + "\"." + table +
                    "'::regclass ORDER BY 1");
  }
};

}  // namespace

TEST_F(TableCopy, GrantsIndexesDefaultsAndChecksReachTheNewTables) {
  const TestRole& reader = role("reader");
  const TestRole& lead = role("lead");
  db.exec("GRANT SELECT, UPDATE ON \"" + user() + "\".parcels TO \"" + reader.name() + "\"; "
          "GRANT SELECT ON \"" + user() + "\".parcels TO \"" + lead.name() + "\" WITH GRANT OPTION; "
          "GRANT INSERT ON \"" + user() + "\".parcels TO PUBLIC");

  EXPECT_EQ(db_table_duplicate_grants(conn.get(), u"parcels", u"a7", nullptr), 0) << conn.log();
  EXPECT_EQ(grants("a7"), grants("parcels"));
  EXPECT_EQ(grants("a7"), (std::vector<std::string>{"public:INSERT", "role:SELECT", "role:SELECT*", "role:UPDATE"}));
  EXPECT_EQ(one("SELECT has_table_privilege('" + reader.name() + "', '\"" + user() + "\".a7', 'UPDATE')"), "1");

  // The unique index is refused unless the caller keeps it (or allows unique indexes); kept, it is copied
  // without uniqueness. Expression and spatial indexes stay behind; key directions are kept.
  EXPECT_EQ(db_table_duplicate_indexes(conn.get(), u"parcels", u"a7", nullptr, 0, 0, nullptr, 0, u"", 1),
            TZE_MV_UNIQUE_INDEX);
  const char16_t keep[1][TZ_INDEX_NAME_LEN] = {u"PARCELS_ID"};
  ASSERT_EQ(db_table_duplicate_indexes(conn.get(), u"parcels", u"a7", nullptr, 0, 0, keep, 1, u"", 1), 0)
      << conn.log();
  const std::string u = "\"" + user() + "\"";
  EXPECT_EQ(indexes("a7"),
            (std::vector<std::string>{
                "parcels_id_a CREATE INDEX parcels_id_a ON " + user() + ".a7 USING btree (id)",
                "parcels_name_area_index_with_a_long_name_a CREATE INDEX parcels_name_area_index_with_a_long_name_a "
                "ON " + user() + ".a7 USING btree (name DESC, area)"}));
  // The history table's names keep the first 28 units; a skipped index is left out, and so is the unique one
  // when unique indexes are allowed but it is skipped.
  const char16_t skip[1][TZ_INDEX_NAME_LEN] = {u"parcels_id"};
  ASSERT_EQ(db_table_duplicate_indexes(conn.get(), u"parcels", u"h7", skip, 1, 1, nullptr, 0, u"", 3), 0);
  EXPECT_EQ(indexes("h7"), (std::vector<std::string>{"parcels_name_area_index_with_h CREATE INDEX "
                                                     "parcels_name_area_index_with_h ON " + user() +
                                                     ".h7 USING btree (name DESC, area)"}));
  // Copied again: the names are taken, logged and passed over.
  conn.clear_log();
  EXPECT_EQ(db_table_duplicate_indexes(conn.get(), u"parcels", u"h7", skip, 1, 1, nullptr, 0, u"", 3), 0);
  EXPECT_NE(conn.log().find("because index \"parcels_name_area_index_with_h\" already exists"), std::string::npos)
      << conn.log();
  EXPECT_EQ(db_table_duplicate_indexes(conn.get(), u"parcels", u"h7", skip, 1, 1, nullptr, 0, u"", 2),
            TZE_INVALID_PARAM_VALUE);

  // Defaults (not the serial's) and check constraints.
  ASSERT_EQ(db_table_duplicate_default_values(conn.get(), u"parcels", u"a7"), 0) << conn.log();
  ASSERT_EQ(db_table_duplicate_check_constraints(conn.get(), u"parcels", u"a7"), 0) << conn.log();
  db.exec("INSERT INTO " + u + ".a7 (id) VALUES (1)");
  EXPECT_EQ(one("SELECT coalesce(name, 'null') || ',' || area FROM " + u + ".a7"), "unnamed,0");
  EXPECT_EQ(one("SELECT column_default IS NULL FROM information_schema.columns WHERE table_schema = '" + user() +
                "' AND table_name = 'a7' AND column_name = 'id'"),
            "1");
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u16("INSERT INTO " + u + ".a7 (id, area) VALUES (2, -1)").c_str(), 0,
                              DB_DDL_COMMIT),
            TZE_DBMS_ERROR);  // area >= 0
  EXPECT_EQ(db_execute_ddlsql(conn.get(), u16("INSERT INTO " + u + ".a7 (id, name) VALUES (3, 'x')").c_str(), 0,
                              DB_DDL_COMMIT),
            TZE_DBMS_ERROR);  // the two-column check
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE conrelid = '" + u + ".a7'::regclass AND contype = 'c'"), "2");

  // A target without the source's columns cannot take their defaults.
  EXPECT_EQ(db_table_duplicate_default_values(conn.get(), u"parcels", u"narrow"), TZE_DBMS_ERROR);
  EXPECT_EQ(db_table_duplicate_check_constraints(conn.get(), u"parcels", u"narrow"), TZE_DBMS_ERROR);
}
