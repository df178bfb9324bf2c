// table_grants_dbtest.cpp: grants and revokes seen by a second login role, masks through PUBLIC and roles,
// the table list (what it hides, its privilege filter), the raster block table's narrowing, and the refusals.
#include "catalog/table_grants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class TableGrants : public CatalogDb {
 protected:
  void make(const std::string& table) { ASSERT_EQ(create_table(u16(table)), 0) << conn.log(); }
  int mask_of(_DB_InstanceRecord* c, const std::string& who, const std::string& table, int* status = nullptr) {
    int mask = -1;
    int s = S_get_permissions(c, u16(who).c_str(), u16(table).c_str(), &mask);
    if (status != nullptr) *status = s;
    return mask;
  }
  // The "database:owner.table" names DB_table_list gives the user, in order.
  std::vector<std::string> listed(_DB_InstanceRecord* c, const std::string& who, int filter) {
    int count = -1;
    char16_t** names = nullptr;
    EXPECT_EQ(DB_table_list(c, filter, u16(who).c_str(), &count, &names), 0) << narrow(c->xerr.message);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(narrow(names[i]));
      std::free(names[i]);
    }
    std::free(names);
    return out;
  }
  std::string qualified(const std::string& table) const { return db.name() + ":" + user() + "." + table; }
};

}  // namespace

TEST_F(TableGrants, GrantsAndRevokesAreSeenByASecondUser) {
  const TestRole& second = role("grantee");
  make("parcels");
  LayerConnection other(db, second.name(), second.password());
  ASSERT_TRUE(other.connected());
  set_user(other.get(), second.name());
  const std::u16string select = u16("SELECT id FROM \"" + user() + "\".parcels");

  EXPECT_EQ(mask_of(other.get(), second.name(), "pelmar.parcels"), 0);
  EXPECT_EQ(db_execute_ddlsql(other.get(), select.c_str(), 0, DB_DDL_COMMIT), TZE_NO_PERMISSIONS);
  EXPECT_EQ(listed(other.get(), second.name(), 0), std::vector<std::string>{});

  // Update alone brings select with it.
  ASSERT_EQ(DB_table_grant_access(conn.get(), u"parcels", 0x04, 0, u16(second.name()).c_str()), 0) << conn.log();
  EXPECT_EQ(mask_of(other.get(), second.name(), "pelmar.parcels"), 0x06);
  EXPECT_EQ(db_execute_ddlsql(other.get(), select.c_str(), 0, DB_DDL_COMMIT), 0);
  EXPECT_EQ(listed(other.get(), second.name(), 0), std::vector<std::string>{qualified("parcels")});
  // The grantee holds no grant option: it cannot pass the table on, and nothing changes.
  EXPECT_EQ(DB_table_grant_access(other.get(), u"pelmar.parcels", 0x02, 0, u"public"), TZE_INVALID_GRANT_REVOKE);
  EXPECT_EQ(mask_of(conn.get(), "public", "pelmar.parcels"), 0);

  // Select stays while update stays; both go together.
  const std::u16string grantee = u16(second.name());
  EXPECT_EQ(DB_table_revoke_access(conn.get(), u"parcels", 0x02, grantee.c_str()), TZE_REVOKE_WRITE_FIRST);
  EXPECT_EQ(mask_of(other.get(), second.name(), "pelmar.parcels"), 0x06);
  EXPECT_EQ(DB_table_revoke_access(conn.get(), u"parcels", 0x06, grantee.c_str()), 0);
  EXPECT_EQ(mask_of(other.get(), second.name(), "pelmar.parcels"), 0);
  EXPECT_EQ(db_execute_ddlsql(other.get(), select.c_str(), 0, DB_DDL_COMMIT), TZE_NO_PERMISSIONS);

  // With grant option the grantee may pass a privilege on, to PUBLIC here.
  ASSERT_EQ(DB_table_grant_access(conn.get(), u"parcels", 0x02 | 0x08, 1, grantee.c_str()), 0);
  EXPECT_EQ(DB_table_grant_access(other.get(), u"pelmar.parcels", 0x02, 0, u"PUBLIC"), 0) << other.log();
  EXPECT_EQ(mask_of(conn.get(), "public", "pelmar.parcels"), 0x02);

  // A privilege another grantor gave outlives the owner's REVOKE: refused as a grant it may not make, and the
  // whole revoke is undone (the update it could take stays too).
  const TestRole& third = role("third");
  const std::u16string third_name = u16(third.name());
  ASSERT_EQ(DB_table_grant_access(other.get(), u"pelmar.parcels", 0x02, 0, third_name.c_str()), 0);
  ASSERT_EQ(db_table_grant_access(conn.get(), u"parcels", 0x04, 0, third_name.c_str()), 0);
  const struct {
    const char* what;
    const char16_t* grantee;
    int mask, held;
  } kept[] = {{"PUBLIC", u"PUBLIC", 0x02, 0x02}, {"a role", third_name.c_str(), 0x06, 0x06}};
  for (const auto& k : kept) {
    EXPECT_EQ(DB_table_revoke_access(conn.get(), u"parcels", k.mask, k.grantee), TZE_INVALID_GRANT_REVOKE) << k.what;
    EXPECT_EQ(mask_of(conn.get(), narrow(k.grantee), "pelmar.parcels"), k.held) << k.what;
  }
  // Its grantor takes it back.
  EXPECT_EQ(DB_table_revoke_access(other.get(), u"pelmar.parcels", 0x02, u"PUBLIC"), 0) << other.log();
  EXPECT_EQ(mask_of(conn.get(), "public", "pelmar.parcels"), 0);
  release(other.get());
}

TEST_F(TableGrants, MasksCountPublicRolesAndTheOwner) {
  const TestRole& second = role("member");
  const TestRole& group = role("group");
  db.exec("GRANT \"" + group.name() + "\" TO \"" + second.name() + "\"");
  make("roads");
  ASSERT_EQ(db_table_grant_access(conn.get(), u"roads", 0x02, 0, u"public"), 0);
  ASSERT_EQ(db_table_grant_access(conn.get(), u"roads", 0x04, 0, u16(group.name()).c_str()), 0);
  int status = 1;
  EXPECT_EQ(mask_of(conn.get(), second.name(), "pelmar.roads", &status), 0x06);  // public's select, the role's update
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mask_of(conn.get(), user(), "roads", &status), 30);  // the owner, without a grant query
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mask_of(conn.get(), user(), "missing", &status), 30);
  EXPECT_EQ(status, TZE_TABLE_NOEXIST);
  EXPECT_EQ(mask_of(conn.get(), "no_such_role", "pelmar.roads", &status), 0);
  EXPECT_EQ(status, 0);

  // Revoking select and insert from a user who holds both revokes both.
  const std::u16string member = u16(second.name());
  ASSERT_EQ(db_table_grant_access(conn.get(), u"roads", 0x0A, 0, member.c_str()), 0);
  EXPECT_EQ(DB_table_revoke_access(conn.get(), u"roads", 0x0A, member.c_str()), 0);
  EXPECT_EQ(one("SELECT has_table_privilege('" + second.name() + "', '\"" + user() + "\".roads', 'INSERT')"), "0");
}

TEST_F(TableGrants, RasterBlockTableNarrowsTheUsersMask) {
  const TestRole& second = role("raster");
  make("images");
  make("tze_blk_5");
  db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (5, '" + db.name() + "', '" + user() + "', 'images', "
          "'img', 0, 0, 0)");
  const std::u16string who = u16(second.name());
  ASSERT_EQ(db_table_grant_access(conn.get(), u"images", 0x1E, 0, who.c_str()), 0);
  int mask = -1;
  // Nothing held on the block table leaves the table's mask.
  EXPECT_EQ(DB_table_get_user_permissions(conn.get(), who.c_str(), u"images", &mask), 0);
  EXPECT_EQ(mask, 0x1E);
  ASSERT_EQ(db_table_grant_access(conn.get(), u"tze_blk_5", 0x02, 0, who.c_str()), 0);
  EXPECT_EQ(DB_table_get_user_permissions(conn.get(), who.c_str(), u"images", &mask), 0);
  EXPECT_EQ(mask, 0x02);
  EXPECT_EQ(DB_table_get_user_permissions(conn.get(), u16(user()).c_str(), u"images", &mask), 0);
  EXPECT_EQ(mask, 30);
  EXPECT_EQ(DB_table_get_user_permissions(conn.get(), u16(user()).c_str(), u"missing", &mask), TZE_TABLE_NOEXIST);
  EXPECT_EQ(DB_table_get_user_permissions(conn.get(), u"nobody", u"images", &mask), 0);
  EXPECT_EQ(mask, 0);
}

TEST_F(TableGrants, ListHidesSystemSupportAndPostgisTablesAndFiltersGrants) {
  for (const char* t : {"a1b", "plain", "a123", "d7", "i2", "l10", "b", "tze_xml_doc3", "sam_tze_logfiles",
                        "keyset_5", "sel", "ins"})
    make(t);
  db.exec("CREATE VIEW \"" + user() + "\".v AS SELECT 1 AS one; CREATE SCHEMA other; "
          "CREATE TABLE other.theirs (a int); CREATE TABLE tze.visible_note (a int)");
  // The owner's list: its own tables and views, other schemas' tables (the owner here may reach every table),
  // never the instance's system tables, PostGIS's tables and views or the support tables.
  std::vector<std::string> all = listed(conn.get(), user(), 0);
  std::vector<std::string> want = {qualified("a1b"), qualified("ins"), qualified("plain"), qualified("sel"),
                                   qualified("v"), db.name() + ":other.theirs", db.name() + ":tze.visible_note"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);

  // The privilege filter narrows granted tables only.
  const TestRole& second = role("lister");
  const std::u16string who = u16(second.name());
  ASSERT_EQ(db_table_grant_access(conn.get(), u"sel", 0x02, 0, who.c_str()), 0);
  ASSERT_EQ(db_table_grant_access(conn.get(), u"ins", 0x08, 0, who.c_str()), 0);
  db.exec("CREATE SCHEMA \"" + second.name() + "\" AUTHORIZATION \"" + second.name() + "\"; CREATE TABLE \"" +
          second.name() + "\".own (a int)");
  // (ordered by schema, then name: the role's schema sorts before the owner's)
  const std::string own = db.name() + ":" + second.name() + ".own";
  EXPECT_EQ(listed(conn.get(), second.name(), 0), (std::vector<std::string>{own, qualified("ins"), qualified("sel")}));
  EXPECT_EQ(listed(conn.get(), second.name(), 0x02), (std::vector<std::string>{own, qualified("sel")}));
  EXPECT_EQ(listed(conn.get(), second.name(), 0x02 | 0x08),
            (std::vector<std::string>{own}));
}

TEST_F(TableGrants, RefusalsOfGrantsAndRevokes) {
  make("t");
  const TestRole& second = role("refused");
  const std::u16string who = u16(second.name());
  const std::u16string long_name(64, u'r');
  const struct {
    const char* what;
    int status, expected;
  } cases[] = {
      {"grant on a missing table", DB_table_grant_access(conn.get(), u"missing", 0x02, 0, who.c_str()),
       TZE_TABLE_NOEXIST},
      {"grant of nothing", DB_table_grant_access(conn.get(), u"t", 0, 0, who.c_str()), TZE_INVALID_PARAM_VALUE},
      {"revoke of nothing", DB_table_revoke_access(conn.get(), u"t", 0, who.c_str()), 0},
      {"grantee of 64 bytes", DB_table_grant_access(conn.get(), u"t", 0x02, 0, long_name.c_str()),
       TZE_INVALID_IDENTIFIER},
      {"hostile grantee", DB_table_grant_access(conn.get(), u"t", 0x02, 0, u"x\"; DROP TABLE pelmar.t; --"),
       TZE_TABLE_NOEXIST},  // quoted, it names a role that does not exist
      {"hostile table", DB_table_grant_access(conn.get(), u"t;drop", 0x02, 0, who.c_str()), TZE_TABLE_NOEXIST},
      {"table of another database", DB_table_grant_access(conn.get(), u"elsewhere:pelmar.t", 0x02, 0, who.c_str()),
       TZE_INVALID_DATABASE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname = '" + user() + "' AND tablename = 't'"), "1");
}
