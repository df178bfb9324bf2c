// registered_columns_dbtest.cpp: registered columns on a real instance: the cache's lists, one column altered
// (its nullability reaching the table), a view's columns built from its select list over registered and
// unregistered tables, and descriptions corrected by the registered types.
#include "services/registered_columns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "services/registration_changes.h"
#include "services/registration_hooks.h"
#include "test_catalog.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RegisteredColumns : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    db.exec("CREATE TABLE " + schema() + ".roads (id integer, name varchar(20) NOT NULL, code text, uid char(38));"
            "CREATE TABLE " + schema() + ".parcels (pid integer NOT NULL, area double precision, name varchar(8))");
    _TZ_Registration r{};
    TZS_wstrncpy(r.table_name, u"roads", TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(r.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
    r.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
    r.minimum_id = 1;
    ASSERT_EQ(registration_create(s->cache(), &r), 0) << s->why();
    // The uuid column: the server knows only its text.
    const _DB_ColumnDefinition uid = column_def(u"uid", 12, 38);
    ASSERT_EQ(register_columns_updated(s->cache(), u"roads", &uid), 0) << s->why();
  }

  // "name:type:size:flags&7" of a list.
  static std::vector<std::string> listed(const _TZ_RegisteredColumn* list, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(narrow(list[i].column_name) + ":" + std::to_string(list[i].column_type) + ":" +
                    std::to_string(list[i].column_size) + ":" + std::to_string(list[i].object_flags & 7));
    return out;
  }
  std::vector<std::string> list_of(const char16_t* table, int* status = nullptr) {
    _TZ_RegisteredColumn* list = nullptr;
    int16_t count = -1;
    int rc = registered_column_get_list(s->cache(), table, &list, &count);
    if (status != nullptr) *status = rc;
    std::vector<std::string> out = listed(list, count);
    EXPECT_EQ(registered_column_free_list(count, list), count);
    return out;
  }
  std::vector<std::string> stored(const std::string& table) const {
    return db.query("SELECT column_name || ':' || tze_type || ':' || coalesce(column_size, 0) || ':' || "
                    "(object_flags & 7) FROM tze.column_registry WHERE table_name = '" + table +
                    "' ORDER BY column_name");
  }
};

TEST_F(RegisteredColumns, ListsComeFromTheCacheAndATableWithoutRowsIsAskedAgain) {
  // In the table's column order.
  const std::vector<std::string> roads = {"id:2:10:4", "name:5:20:0", "code:13:0:4", "uid:12:38:4",
                                          "objectid:2:10:3"};
  EXPECT_EQ(list_of(u"roads"), roads);
  // The list is the cache's: giving it back frees nothing, and the next call hands out the same list.
  _TZ_RegisteredColumn* first = nullptr;
  _TZ_RegisteredColumn* again = nullptr;
  int16_t n = 0;
  ASSERT_EQ(registered_column_get_list(s->cache(), u"roads", &first, &n), 0);
  registered_column_free_list(n, first);
  ASSERT_EQ(registered_column_get_list(s->cache(), u"roads", &again, &n), 0);
  EXPECT_EQ(first, again);

  int status = -1;
  EXPECT_TRUE(list_of(u"parcels", &status).empty());
  EXPECT_EQ(status, 0);  // not registered
  ASSERT_EQ(register_table_creation(s->cache(), u"parcels", u""), 0) << s->why();
  EXPECT_TRUE(list_of(u"parcels").empty());  // registered, its rows not written yet
  ASSERT_EQ(register_columns_created(s->cache(), u"parcels", nullptr, 0), 0) << s->why();
  EXPECT_EQ(list_of(u"parcels"), (std::vector<std::string>{"pid:2:10:0", "area:4:15:4", "name:5:8:4"}));
}

TEST_F(RegisteredColumns, AlterChangesTheColumnAndItsNullabilityInTheTable) {
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"roads", &reg), 0);
  registry_entry* entry = S_entry_ref(s->cache(), reg.registration_id);
  ASSERT_NE(entry, nullptr);
  ASSERT_FALSE(list_of(u"roads").empty());

  _TZ_RegisteredColumn* list = nullptr;
  int16_t n = 0;
  ASSERT_EQ(registered_column_get_list(s->cache(), u"roads", &list, &n), 0);
  _TZ_RegisteredColumn code{};
  for (int i = 0; i < n; ++i)
    if (narrow(list[i].column_name) == "code") code = list[i];
  // The name as lists travel to clients: behind a blank.
  TZS_wstrncpy(code.column_name, u" CODE", TZ_REG_COLUMN_LEN - 1);
  code.object_flags &= ~0x4;
  ASSERT_EQ(registered_column_alter(s->cache(), u"roads", &code), 0) << s->why();
  EXPECT_EQ(one("SELECT attnotnull FROM pg_attribute WHERE attrelid = '" + schema() +
                ".roads'::regclass AND attname = 'code'"),
            "1");
  EXPECT_EQ(stored("roads")[0], "code:13:0:0");
  // The cached list went; the cached rights stayed, this session's own change notwithstanding.
  EXPECT_EQ(entry->valid, REGISTRY_PERMISSIONS_VALID);
  EXPECT_EQ(list_of(u"roads")[2], "code:13:0:0");

  TZS_wstrncpy(code.column_name, u"nope", TZ_REG_COLUMN_LEN - 1);
  EXPECT_EQ(registered_column_alter(s->cache(), u"roads", &code), TZE_ATTR_NOEXIST);
  EXPECT_EQ(registered_column_alter(s->cache(), u"parcels", &code), TZE_TABLE_NOREGISTERED);
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_APP_RESTRICTED));
  ASSERT_EQ(registration_touch(s->cache(), reg.registration_id), 0);
  TZS_wstrncpy(code.column_name, u"code", TZ_REG_COLUMN_LEN - 1);
  EXPECT_EQ(registered_column_alter(s->cache(), u"roads", &code), TZE_OPERATION_RESTRICTED);
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags & ~512");

  const TestRole& reader = role("reader");
  db.exec("GRANT SELECT ON " + schema() + ".roads TO " + reader.name());
  WorkerSession someone(db, reader.name(), reader.password());
  ASSERT_TRUE(someone.open()) << someone.why();
  EXPECT_EQ(registered_column_alter(someone.cache(), (u16(user()) + u".roads").c_str(), &code), TZE_NO_PERMISSIONS);
}

// A view over a registered table and an aliased unregistered one: "p.*" stands for all columns of the aliased
// table, an unqualified column for the first table that has it, the given names rename in order, and the first
// selected row-id column becomes the view's.
TEST_F(RegisteredColumns, ViewColumnsFollowTheSelectList) {
  db.exec("CREATE VIEW " + schema() + ".road_parcels AS SELECT r.name AS road_name, r.objectid, p.* FROM " +
          schema() + ".roads r, " + schema() + ".parcels p");
  ASSERT_EQ(register_view_creation(s->cache(), u"road_parcels", nullptr, nullptr), 0) << s->why();
  char16_t* names[] = {const_cast<char16_t*>(u"road_name")};
  char16_t* items[] = {const_cast<char16_t*>(u"name"), const_cast<char16_t*>(u"objectid"),
                       const_cast<char16_t*>(u"p.*"), const_cast<char16_t*>(u"nosuch")};
  char16_t* sources[] = {const_cast<char16_t*>(u"roads"), const_cast<char16_t*>(u"parcels p")};
  ASSERT_EQ(register_view_columns_created(s->cache(), u"road_parcels", 1, 4, names, items, sources, 2), 0)
      << s->why();
  EXPECT_EQ(stored("road_parcels"), (std::vector<std::string>{"area:4:15:4", "name:5:8:4", "objectid:2:10:3",
                                                                "pid:2:10:0", "road_name:5:20:0"}));
  EXPECT_EQ(one("SELECT rowid_column || ':' || object_flags FROM tze.table_registry WHERE table_name = "
                "'road_parcels'"),
            "objectid:131");
}

// The server describes the uuid column as text; the registered type and size are what a client sees, for one
// table and for the select list of a query over several (an alias's "*" in the table's column order).
TEST_F(RegisteredColumns, DescriptionsTakeTheRegisteredTypes) {
  auto describe = [&](const char16_t* table, std::vector<_DB_ColumnDefinition>* out) {
    int16_t n = 0;
    _DB_ColumnDefinition* defs = nullptr;
    SQLSMALLINT* c_types = nullptr;
    int* lengths = nullptr;
    ASSERT_EQ(db_table_describe_from_dbms(s->conn.get(), table, nullptr, &n, &defs, &c_types, &lengths), 0);
    out->insert(out->end(), defs, defs + n);
    std::free(defs);
    std::free(c_types);
    std::free(lengths);
  };
  auto types = [](const std::vector<_DB_ColumnDefinition>& defs) {
    std::string out;
    for (const _DB_ColumnDefinition& d : defs)
      out += narrow(d.name) + ":" + std::to_string(d.type) + ":" + std::to_string(d.size) + " ";
    return out;
  };
  std::vector<_DB_ColumnDefinition> roads;
  describe(u"roads", &roads);
  ASSERT_EQ(types(roads), "id:2:10 name:5:20 code:13:0 uid:5:38 objectid:2:10 ");
  ASSERT_EQ(registered_columns_fix_describe_simple(s->cache(), u"roads", int(roads.size()), roads.data()), 0);
  EXPECT_EQ(types(roads), "id:2:10 name:5:20 code:13:0 uid:12:38 objectid:2:10 ");
  std::vector<_DB_ColumnDefinition> parcels;
  describe(u"parcels", &parcels);
  EXPECT_EQ(registered_columns_fix_describe_simple(s->cache(), u"parcels", int(parcels.size()), parcels.data()),
            0);  // not registered: left as the server says

  // SELECT parcels.area, r.* FROM roads r, parcels: described by the server as text, corrected by position.
  std::vector<_DB_ColumnDefinition> query{parcels[1]};
  describe(u"roads", &query);
  char16_t* columns[] = {const_cast<char16_t*>(u"parcels.area"), const_cast<char16_t*>(u"r.*")};
  char16_t* tables[] = {const_cast<char16_t*>(u"roads r"), const_cast<char16_t*>(u"parcels")};
  _TZ_Construct construct{};
  construct.table_count = 2;
  construct.tables = tables;
  _TZ_QueryInfo q{};
  q.column_count = 2;
  q.columns = columns;
  q.construct = &construct;
  ASSERT_EQ(registered_columns_fix_describe(s->cache(), &q, int(query.size()), query.data()), 0);
  EXPECT_EQ(types(query), "area:4:15 id:2:10 name:5:20 code:13:0 uid:12:38 objectid:2:10 ");
}

}  // namespace
