// table_drop_dbtest.cpp: drops with the id generator a registration owns, renames, truncation inside the
// caller's transaction, and names at the 63-byte limit and hostile names made, renamed and dropped safely.
#include "catalog/table_drop.h"
#include "catalog/table_views.h"

#include <gtest/gtest.h>

#include <string>

#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "schema/id_generators.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class TableDrop : public CatalogDb {
 protected:
  // The names of the user's relations (tables and functions alike), sorted.
  std::string objects() const {
    return one("SELECT string_agg(n, ',' ORDER BY n) FROM (SELECT relname::text AS n FROM pg_class c JOIN "
               "pg_namespace s ON s.oid = c.relnamespace WHERE s.nspname = '" + user() + "' AND c.relkind = 'r' "
               "UNION ALL SELECT proname FROM pg_proc p JOIN pg_namespace s ON s.oid = p.pronamespace "
               "WHERE s.nspname = '" + user() + "') x");
  }
  void generator(int id, const std::string& table) {
    register_table(id, user(), table, 0x3, "id");
    _TZ_Registration reg{};
    reg.registration_id = id;
    TZS_wstrncpy(reg.owner, u16(user()).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(reg.table_name, u16(table).c_str(), TZ_REG_TABLE_LEN - 1);
    ASSERT_EQ(DBS_generator_create(conn.get(), DBS_GENERATOR_ROWID, &reg, 1), 0) << conn.log();
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  }
};

}  // namespace

TEST_F(TableDrop, DropTakesTheIdGeneratorOfTheRegistrationWithIt) {
  ASSERT_EQ(create_table(u"parcels"), 0);
  ASSERT_EQ(create_table(u"kept"), 0);
  generator(12, "parcels");
  EXPECT_EQ(objects(), "i12,i12_get_ids,i12_return_ids,kept,parcels");
  EXPECT_EQ(DB_table_drop(conn.get(), u"parcels"), 0) << conn.log();
  EXPECT_EQ(objects(), "kept");

  // A registered table whose id table never existed: the table goes, nothing else is missed.
  ASSERT_EQ(create_table(u"plain"), 0);
  register_table(13, user(), "plain", 0x1, "id");
  EXPECT_EQ(DB_table_drop(conn.get(), u"plain"), 0);
  EXPECT_EQ(objects(), "kept");

  // A table already gone: -37, and its registration's generator is dropped all the same.
  ASSERT_EQ(create_table(u"gone"), 0);
  generator(14, "gone");
  db.exec("DROP TABLE \"" + user() + "\".gone");
  EXPECT_EQ(DB_table_drop(conn.get(), u"gone"), TZE_TABLE_NOEXIST);
  EXPECT_EQ(objects(), "kept");

  // A refused drop (a view depends on the table) keeps the table and the generator its loads need.
  ASSERT_EQ(create_table(u"seen"), 0);
  generator(15, "seen");
  db.exec("CREATE VIEW \"" + user() + "\".seen_v AS SELECT * FROM \"" + user() + "\".seen");
  EXPECT_EQ(DB_table_drop(conn.get(), u"seen"), TZE_DBMS_ERROR);
  EXPECT_EQ(objects(), "i15,i15_get_ids,i15_return_ids,kept,seen");
}

// Owners and tables whose names keep their case: the registration is found by the parts' own names, so its
// generator goes with the table.
TEST_F(TableDrop, DropFindsTheRegistrationOfNamesThatKeepTheirCase) {
  db.exec("CREATE SCHEMA \"Gis\"; CREATE TABLE \"Gis\".\"Roads\" (id integer); "
          "CREATE TABLE \"" + user() + "\".\"Parcels\" (id integer)");
  struct Case {
    int id;
    std::string owner, table;  // exact names
    std::u16string client;     // the drop's name
  } cases[] = {{21, "Gis", "Roads", u"\"Gis\".\"Roads\""}, {22, user(), "Parcels", u"\"Parcels\""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    register_table(k.id, k.owner, k.table, 0x3, "id");
    _TZ_Registration reg{};
    reg.registration_id = k.id;
    TZS_wstrncpy(reg.owner, db_name_client(u16(k.owner)).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(reg.table_name, db_name_client(u16(k.table)).c_str(), TZ_REG_TABLE_LEN - 1);
    ASSERT_EQ(DBS_generator_create(conn.get(), DBS_GENERATOR_ROWID, &reg, 1), 0) << conn.log();
    ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
    const std::string generator = "i" + std::to_string(k.id);
    ASSERT_EQ(one("SELECT count(*) FROM pg_class WHERE relname = '" + generator + "'"), "1");
    EXPECT_EQ(DB_table_drop(conn.get(), k.client.c_str()), 0) << conn.log();
    EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relname IN ('" + k.table + "', '" + generator + "')"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE proname LIKE '" + generator + "\\_%'"), "0");
  }
}

TEST_F(TableDrop, RenameAndTruncate) {
  ASSERT_EQ(create_table(u"a"), 0);
  ASSERT_EQ(create_table(u"b"), 0);
  db.exec("CREATE SCHEMA other; INSERT INTO \"" + user() + "\".a VALUES (1), (2); "
          "CREATE SCHEMA \"Gis\"; CREATE TABLE \"Gis\".roads (id integer)");
  const std::u16string other_owner = u"other.c", long_name(64, u'n');
  const struct {
    const char* what;
    const char16_t* from;
    const char16_t* to;
    int status;
  } renames[] = {{"to a name taken", u"a", u"B", TZE_TABLE_EXISTS},
                 {"a missing table", u"missing", u"c", TZE_TABLE_NOEXIST},
                 {"into another schema", u"a", other_owner.c_str(), TZE_INVALID_PARAM_VALUE},
                 {"to a name of 64 bytes", u"a", long_name.c_str(), TZE_INVALID_IDENTIFIER},
                 {"to a free name", u"a", u"c", 0},
                 {"within a schema whose name keeps its case", u"\"Gis\".roads", u"streets", 0}};
  for (const auto& r : renames) EXPECT_EQ(DB_table_rename(conn.get(), r.from, r.to), r.status) << r.what;
  EXPECT_EQ(objects(), "b,c");
  EXPECT_EQ(one("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'Gis'"), "streets");

  // Truncation is the caller's to commit or roll back.
  EXPECT_EQ(DB_table_truncate(conn.get(), u"c"), 0);
  ASSERT_EQ(db_rollback_ddlsql(conn.get()), 0);
  EXPECT_EQ(one("SELECT count(*) FROM \"" + user() + "\".c"), "2");
  EXPECT_EQ(DB_table_truncate(conn.get(), u"c"), 0);
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(one("SELECT count(*) FROM \"" + user() + "\".c"), "0");
  EXPECT_EQ(DB_table_truncate(conn.get(), u"c"), 0);  // empty already
  EXPECT_EQ(DB_table_truncate(conn.get(), u"missing"), TZE_TABLE_NOEXIST);
}

// An owner without a schema in the database has no tables: dropping, renaming or emptying one of them finds no table
// (and dropping a view no view), as for a missing table of an owner that has a schema.
TEST_F(TableDrop, AnOwnerWithoutASchemaHasNoTable) {
  for (const char16_t* name : {u"noschema.parcels", u"\"No Schema\".parcels"}) {
    EXPECT_EQ(DB_table_drop(conn.get(), name), TZE_TABLE_NOEXIST) << conn.log();
    EXPECT_EQ(DB_table_rename(conn.get(), name, u"streets"), TZE_TABLE_NOEXIST) << conn.log();
    EXPECT_EQ(DB_table_truncate(conn.get(), name), TZE_TABLE_NOEXIST) << conn.log();
    EXPECT_EQ(DB_view_drop(conn.get(), name), TZE_VIEW_NOEXIST) << conn.log();
  }
  // The connection goes on: a table of the user's own schema is made and dropped.
  ASSERT_EQ(create_table(u"after"), 0);
  EXPECT_EQ(DB_table_drop(conn.get(), u"after"), 0);
}

TEST_F(TableDrop, NamesAtTheLimitAndHostileNamesAreKeptAsGiven) {
  const std::u16string ascii63(63, u'x'), euro21(21, u'\u20ac');  // 63 bytes each
  const std::u16string names[] = {ascii63, euro21, u"o'brien", u"semi;colon", u"quo\"te", u"\u00fcn\u00efc\u00f6de",
                                  u"drop--table", u"x\"\";drop"};
  for (const std::u16string& n : names) {
    ASSERT_EQ(create_table(n), 0) << narrow(n.c_str()) << conn.log();
    ASSERT_EQ(DB_table_rename(conn.get(), n.c_str(), (n.substr(0, 20) + u"2").c_str()), 0) << narrow(n.c_str());
  }
  // Stored as given (folded to lower case), not cut: PostgreSQL itself would cut longer names silently.
  EXPECT_EQ(one("SELECT count(*) FROM pg_class WHERE relname IN ('" + std::string(20, 'x') + "2', 'o''brien2', "
                "'semi;colon2', 'quo\"te2', 'drop--table2', 'x\"\";drop2')"),
            "6");
  EXPECT_EQ(create_table(std::u16string(64, u'x')), TZE_INVALID_IDENTIFIER);
  EXPECT_EQ(create_table(std::u16string(22, u'\u20ac')), TZE_INVALID_IDENTIFIER);  // 66 bytes in 22 units
  for (const std::u16string& n : names) EXPECT_EQ(DB_table_drop(conn.get(), (n.substr(0, 20) + u"2").c_str()), 0);
  EXPECT_EQ(objects(), "");
}
