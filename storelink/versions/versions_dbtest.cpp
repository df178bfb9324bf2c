// versions_dbtest.cpp: versions created with unique names, read, scanned, updated, renamed, moved and deleted
// through the version routines; the direct insert's suffix rule; a second user's rights; two connections
// racing for one name; the removal of modified marks after a save to base.
#include "versions/versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

_TZ_VersionInfo make_version(const std::string& name, int id, int64_t state = 0, const std::string& owner = "") {
  _TZ_VersionInfo v{};
  std::u16string n = u16(name), o = u16(owner);
  std::copy(n.begin(), n.end(), v.name);
  std::copy(o.begin(), o.end(), v.owner);
  v.version_id = id;
  v.status = 1;
  v.state_id = state;
  return v;
}

std::string user() { return pelmar::testing::pg_settings().user; }

class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << narrow(a->xerr.message);
  }
  void TearDown() override { db_versions_release(a.get()); }
  std::string one(const std::string& sql) {
    std::vector<std::string> rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  // Creates the version through the routine; the name stored, or the code as text.
  std::string create(const std::string& name, int id, bool unique, LayerConnection* c = nullptr) {
    c = c == nullptr ? &a : c;
    _TZ_VersionInfo v = make_version(name, id);
    char16_t stored[TZ_VERSION_NAME_LEN] = {0};
    int status = DB_sp_versions_def_insert(c->get(), &v, unique, stored, 0);
    return status == 0 ? narrow(stored) : std::to_string(status);
  }

  InstanceDatabase db;
  LayerConnection a{db};
};

TEST_F(Versions, CreateWithUniqueNamesReadAndScan) {
  EXPECT_EQ(create("edit", 10, false), "edit");
  EXPECT_EQ(create("edit", 11, false), std::to_string(TZE_VERSION_EXISTS));
  EXPECT_EQ(narrow(a->xerr.message), "Error executing stored procedure tze.insert_version");
  EXPECT_EQ(narrow(a->xerr.detail), "Version already exists");
  EXPECT_EQ(create("edit", 12, true), "edit1");
  EXPECT_EQ(create("edit", 13, true), "edit2");
  // A taken version id is no name collision: no other name is tried.
  EXPECT_EQ(create("other", 13, true), std::to_string(TZE_DBMS_ERROR));
  EXPECT_EQ(create(std::string(65, 'n'), 14, false), std::to_string(TZE_INVALID_VERSION_NAME));
  // Quotes in a name are stored and found as they stand.
  EXPECT_EQ(create("it's", 15, false), "it's");

  _TZ_VersionInfo v{};
  ASSERT_EQ(DB_version_get_by_name(a.get(), u16(user()).c_str(), u"it's", &v), 0);
  EXPECT_EQ(v.version_id, 15);
  EXPECT_STREQ(v.tag, "VeR");
  EXPECT_NEAR(double(v.creation_time), double(time(nullptr)), 5.0);
  ASSERT_EQ(DB_version_get_by_id(a.get(), 12, &v), 0);
  EXPECT_EQ(narrow(v.name), "edit1");
  EXPECT_EQ(narrow(v.description), "");
  EXPECT_EQ(v.parent_version_id, 0);
  EXPECT_EQ(DB_version_get_by_id(a.get(), 999, &v), TZE_VERSION_NOEXIST);
  // An owner is folded like every name: unquoted upper case finds the lower-case role.
  std::string upper = user();
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(DB_version_get_by_name(a.get(), u16(upper).c_str(), u"edit", &v), 0);

  std::vector<std::string> names;
  for (int s = DB_version_scan(a.get(), 1, u"where name LIKE 'edit%'", &v); s == 0; s = DB_version_scan(a.get(), 2, nullptr, &v))
    names.push_back(narrow(v.name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edit", "edit1", "edit2"}));
  EXPECT_EQ(DB_version_scan(a.get(), 2, nullptr, &v), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(DB_version_scan(a.get(), 1, u"1=1) OR (1=1", &v), TZE_INVALID_SQL);
  EXPECT_EQ(DB_version_scan(a.get(), 1, nullptr, &v), 0);
  EXPECT_EQ(DB_version_scan(a.get(), 3, nullptr, nullptr), 0);
}

TEST_F(Versions, UpdateRenameMoveAndDelete) {
  ASSERT_EQ(create("parent", 20, false), "parent");
  _TZ_VersionInfo child = make_version("child", 21, 0, user());
  std::u16string p = u"parent", o = u16(user());
  std::copy(p.begin(), p.end(), child.parent_name);
  std::copy(o.begin(), o.end(), child.parent_owner);
  char16_t stored[TZ_VERSION_NAME_LEN];
  ASSERT_EQ(DB_sp_versions_def_insert(a.get(), &child, 0, stored, 0), 0);

  _TZ_VersionInfo v = make_version("parent", 20, 0, user());
  v.status = 7;
  std::u16string d = u"described";
  std::copy(d.begin(), d.end(), v.description);
  ASSERT_EQ(DB_sp_versions_def_update(a.get(), &v), 0) << narrow(a->xerr.message);
  EXPECT_EQ(one("SELECT status || description FROM tze.versions WHERE version_id = 20"), "7described");

  // A rename carries the children's parent name along; a missing or taken name changes nothing.
  ASSERT_EQ(DB_sp_versions_def_rename(a.get(), o.c_str(), u"parent", u"renamed"), 0) << narrow(a->xerr.message);
  EXPECT_EQ(one("SELECT parent_name FROM tze.versions WHERE version_id = 21"), "renamed");
  EXPECT_EQ(DB_sp_versions_def_rename(a.get(), o.c_str(), u"nosuch", u"x"), TZE_VERSION_NOEXIST);
  EXPECT_EQ(DB_sp_versions_def_rename(a.get(), o.c_str(), u"renamed", u"child"), TZE_VERSION_EXISTS);
  EXPECT_EQ(one("SELECT parent_name FROM tze.versions WHERE version_id = 21"), "renamed");

  // A move is a compare-and-set on the state the caller believes current.
  db.exec("INSERT INTO tze.states VALUES (5, 'tze', LOCALTIMESTAMP(0), NULL, 0, 5)");
  v = make_version("child", 21, 0, user());
  ASSERT_EQ(DB_sp_versions_def_change_state(a.get(), &v, 5, 0), 0);
  EXPECT_EQ(DB_sp_versions_def_change_state(a.get(), &v, 0, 0), TZE_VERSION_HAS_MOVED);
  EXPECT_EQ(one("SELECT state_id FROM tze.versions WHERE version_id = 21"), "5");
  v = make_version("ghost", 99, 0, user());
  EXPECT_EQ(DB_sp_versions_def_change_state(a.get(), &v, 5, 0), TZE_VERSION_NOEXIST);
  // Inside a user transaction the move is the transaction's: not committed by the call.
  v = make_version("child", 21, 5, user());
  ASSERT_EQ(DB_sp_versions_def_change_state(a.get(), &v, 0, 1), 0);
  db_rollback_ddlsql(a.get());
  EXPECT_EQ(one("SELECT state_id FROM tze.versions WHERE version_id = 21"), "5");

  // Deletes: a version with children, the administrator's DEFAULT version and a missing one are refused.
  EXPECT_EQ(DB_sp_versions_def_delete(a.get(), o.c_str(), u"renamed"), TZE_STATE_HAS_CHILDREN);
  EXPECT_EQ(DB_sp_versions_def_delete(a.get(), u"tze", u"DEFAULT"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_sp_versions_def_delete(a.get(), o.c_str(), u"ghost"), TZE_VERSION_NOEXIST);
  EXPECT_EQ(DB_sp_versions_def_delete(a.get(), o.c_str(), u"child"), 0);
  EXPECT_EQ(DB_sp_versions_def_delete(a.get(), o.c_str(), u"renamed"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions"), "1");
}

TEST_F(Versions, DirectInsertSuffixes) {
  // With the name and its first n - 1 suffixes taken, the next insert gets the n-th suffix (the order: 01..99,
  // 0a..0f, 1a..9f, a0..ff, 00).
  auto fill = [&](int taken) {
    db.exec("DELETE FROM tze.versions WHERE version_id >= 10000");
    db.exec("WITH s(nm, k) AS (SELECT 'v', 0 UNION ALL SELECT 'v' || lpad(i::text, 2, '0'), i "
            "FROM generate_series(1, 99) i UNION ALL SELECT 'v' || d || l, 100 + d * 6 + ascii(l) - 97 "
            "FROM generate_series(0, 9) d, unnest('{a,b,c,d,e,f}'::text[]) l UNION ALL SELECT 'v' || to_hex(i), i "
            "FROM generate_series(160, 255) i UNION ALL SELECT 'v00', 256) "
            "INSERT INTO tze.versions SELECT nm, '" + user() + "', 10000 + k, 1, 0, NULL, NULL, NULL, NULL, "
            "LOCALTIMESTAMP(0) FROM s WHERE k < " + std::to_string(taken));
  };
  struct Case {
    int taken;
    const char* want;
  };
  const Case cases[] = {{0, "v"}, {1, "v01"}, {3, "v03"}, {100, "v0a"}, {106, "v1a"}, {160, "va0"}, {256, "v00"}};
  char16_t stored[TZ_VERSION_NAME_LEN + 2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fill(c.taken);
    _TZ_VersionInfo v = make_version("v", 500, 0, user());
    ASSERT_EQ(DB_versions_def_insert(a.get(), &v, 1, stored, 0), 0) << narrow(a->xerr.message);
    EXPECT_EQ(narrow(stored), c.want);
    db.exec("DELETE FROM tze.versions WHERE version_id = 500");
  }
  // Every name taken: -177 after the 257th try, nothing stored.
  fill(257);
  _TZ_VersionInfo v = make_version("v", 500, 0, user());
  EXPECT_EQ(DB_versions_def_insert(a.get(), &v, 1, stored, 0), TZE_VERSION_EXISTS);
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions WHERE name LIKE 'v%'"), "257");
  // Without the unique-name flag a taken name is a DBMS error, logged with the values.
  a.clear_log();
  EXPECT_EQ(DB_versions_def_insert(a.get(), &v, 0, stored, 1), TZE_DBMS_ERROR);
  EXPECT_NE(a.log().find("DB_version_def_insert() ODBC Exec error"), std::string::npos);
  db_rollback_ddlsql(a.get());
}

TEST_F(Versions, TwoConnectionsRaceForOneName) {
  LayerConnection b(db);
  ASSERT_TRUE(b.connected());
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::string ra, rb;
    std::thread t1([&] { ra = create(name, 1000 + 2 * round, false, &a); });
    std::thread t2([&] { rb = create(name, 1001 + 2 * round, false, &b); });
    t1.join();
    t2.join();
    SCOPED_TRACE(ra + " / " + rb);
    EXPECT_TRUE((ra == name && rb == std::to_string(TZE_VERSION_EXISTS)) ||
                (rb == name && ra == std::to_string(TZE_VERSION_EXISTS)));
  }
  EXPECT_EQ(one("SELECT count(*) FROM tze.versions WHERE name LIKE 'race%'"), "20");
}

TEST_F(Versions, ModifiedMarksAfterASaveToBase) {
  // States 5 and 6 on lineage 5, state 7 on lineage 7; marks of 250 registrations on each.
  db.exec("INSERT INTO tze.states VALUES (5, 'tze', LOCALTIMESTAMP(0), NULL, 0, 5), "
          "(6, 'tze', LOCALTIMESTAMP(0), NULL, 5, 5), (7, 'tze', LOCALTIMESTAMP(0), NULL, 5, 7)");
  db.exec("INSERT INTO tze.mvtables_modified SELECT s, r FROM generate_series(5, 7) s, generate_series(1, 250) r");
  std::vector<int32_t> ids;
  for (int r = 1; r <= 201; ++r) ids.push_back(r);
  EXPECT_EQ(DB_sp_del_mvtables_mod_base_save(a.get(), ids.data(), 0, 6, 5), 0);
  ASSERT_EQ(DB_sp_del_mvtables_mod_base_save(a.get(), ids.data(), int(ids.size()), 5, 5), 0)
      << narrow(a->xerr.message);
  EXPECT_EQ(one("SELECT count(*) FROM tze.mvtables_modified WHERE state_id = 5"), "49");
  EXPECT_EQ(one("SELECT count(*) FROM tze.mvtables_modified WHERE state_id IN (6, 7)"), "500");
}

TEST(VersionRights, AnotherUserChangesOnlyHisOwnVersions) {
  TestRole mallory("mallory");
  InstanceDatabase db;
  LayerConnection admin(db);
  ASSERT_TRUE(admin.connected());
  ASSERT_EQ(install_instance(admin.get()), 0);
  _TZ_VersionInfo v = make_version("work", 30);
  char16_t stored[TZ_VERSION_NAME_LEN];
  ASSERT_EQ(DB_sp_versions_def_insert(admin.get(), &v, 0, stored, 0), 0);

  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  const std::u16string admin_owner = u16(user()), own = u16(mallory.name());
  _TZ_VersionInfo theirs = make_version("work", 30, 0, user());
  theirs.status = 9;
  EXPECT_EQ(DB_sp_versions_def_update(other.get(), &theirs), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_sp_versions_def_rename(other.get(), admin_owner.c_str(), u"work", u"taken"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(DB_sp_versions_def_delete(other.get(), admin_owner.c_str(), u"work"), TZE_NO_PERMISSIONS);
  // Nor the administrator's versions, DEFAULT included.
  _TZ_VersionInfo dflt = make_version("DEFAULT", 1, 0, "tze");
  dflt.status = 9;
  EXPECT_EQ(DB_sp_versions_def_update(other.get(), &dflt), TZE_NO_PERMISSIONS);
  EXPECT_EQ(db.query("SELECT string_agg(name || status, ',' ORDER BY name) FROM tze.versions")[0], "DEFAULT1,work1");
  // His own version, under the same name as the administrator's, he may change.
  _TZ_VersionInfo mine = make_version("work", 31);
  ASSERT_EQ(DB_sp_versions_def_insert(other.get(), &mine, 0, stored, 0), 0) << narrow(other->xerr.message);
  EXPECT_EQ(DB_sp_versions_def_rename(other.get(), own.c_str(), u"work", u"mine"), 0);
  EXPECT_EQ(DB_sp_versions_def_delete(other.get(), own.c_str(), u"mine"), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions")[0], "2");
}

}  // namespace
