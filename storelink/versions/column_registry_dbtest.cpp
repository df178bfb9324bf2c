// column_registry_dbtest.cpp: the column registry against PostgreSQL: rows written with the NULL rules of their
// type, a table registered and listed in column order, the listing following DDL (with the registration's
// described selects dropped), the retyping rules, the alteration rules, a failed set leaving no row, and the
// routines' caller check.
#include "versions/column_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cursor_cache.h"
#include "core/describe_cache.h"
#include "core/fixed_text.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "schema/registration_lookup.h"
#include "test_callbacks.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_registry.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The registry row written in SetUp, the reg record handed to the calls and the describe cache
// entry all carry this id. described() finds an entry by it, so a different value in one of these
// places would make the cache checks meaningless.
constexpr int kRegistrationId = 5;

// The session's side as the layer reaches it: the registration from the registry (registry_registration), the
// registered columns read from tze.column_registry as they stand.
int registered_columns(void* server, const char16_t* table, _TZ_RegisteredColumn** list, int16_t* count) {
  // The callback's server pointer is the connection itself, because SetUp stores c.get() in
  // callbacks.server. Storing another object there would break this cast.
  auto* conn = static_cast<_DB_InstanceRecord*>(server);
  std::u16string name(table);
  // The name is expected as owner.table and is split at the first dot: gis.parcels gives owner gis
  // and table parcels.
  size_t dot = name.find(u'.');
  db::Statement st(conn);
  // NULL sizes, digits, object ids and descriptions are read as 0 or empty text, so a NULL cannot
  // be told from a zero here; tests that care go through stored(). The rows come back by name
  // (area, name, note, objectid) while the tests expect the table's own order, so the reordering
  // has to happen in the listing call.
  st.prepare(u"SELECT database_name, owner, table_name, column_name, tze_type, coalesce(column_size, 0), "
             u"coalesce(decimal_digits, 0), object_flags, coalesce(object_id, 0), coalesce(description, '') "
             u"FROM tze.column_registry WHERE owner = ? AND table_name = ? ORDER BY column_name");
  st.bind(name.substr(0, dot)).bind(name.substr(dot + 1));
  std::vector<_TZ_RegisteredColumn> rows;
  int status = st.for_each_row([&] {
    _TZ_RegisteredColumn c{};
    db_put_fixed_text(c.database_name, st.text(1));
    db_put_fixed_text(c.owner, st.text(2));
    db_put_fixed_text(c.table_name, st.text(3));
    db_put_fixed_text(c.column_name, st.text(4));
    c.column_type = st.int32(5);
    c.column_size = st.int32(6);
    c.decimal_digits = st.int32(7);
    c.object_flags = st.int32(8);
    c.object_id = st.int32(9);
    db_put_fixed_text(c.description, st.text(10));
    rows.push_back(c);
    return 0;
  });
  if (status != 0) return status;
  // An empty result is a status of its own, with list and count left as the caller set them. The
  // first check of ATableIsRegisteredAndListedAsItChanges expects this code to come out of the
  // listing call.
  if (rows.empty()) return TZE_TABLE_NOREGISTERED;
  *list = static_cast<_TZ_RegisteredColumn*>(std::calloc(rows.size(), sizeof(_TZ_RegisteredColumn)));
  std::copy(rows.begin(), rows.end(), *list);
  *count = int16_t(rows.size());
  return 0;
}
// Releases the array that registered_columns took from calloc, so the two must keep using the same
// allocator. The records hold their text inline, and nothing else has to be freed.
int free_columns(int, _TZ_RegisteredColumn* list) {
  std::free(list);
  return 0;
}

// Builds a record in memory without touching the database. The database name db1 and the owner gis
// are fixed, so a test that needs the real database or another owner overwrites that field
// afterwards.
_TZ_RegisteredColumn column(const std::string& table, const std::string& name, int type, int size, int digits,
                            int flags, int object_id = 0, const std::u16string& description = u"") {
  _TZ_RegisteredColumn c{};
  db_put_fixed_text(c.database_name, u"db1");
  db_put_fixed_text(c.owner, u"gis");
  db_put_fixed_text(c.table_name, u16(table));
  db_put_fixed_text(c.column_name, u16(name));
  c.column_type = type;
  c.column_size = size;
  c.decimal_digits = digits;
  c.object_flags = flags;
  c.object_id = object_id;
  db_put_fixed_text(c.description, description);
  return c;
}

// Each test starts with the table gis.parcels and its registration but with no registered columns.
// Registering them, or inserting rows by hand, is left to the test.
class ColumnRegistry : public InstanceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp merely returns from that function. The wrapper stops this
    // SetUp too, so the lines below do not use a connection that was not made.
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    ASSERT_EQ(db_cache_init(c.get()), 0);
    c->describe_cache.conn = c.get();
    c->describe_cache.owner = c->current_user;
    ASSERT_EQ(db_describe_cache_init(&c->describe_cache), 0);
    c->callbacks.server = c.get();
    c->callbacks.registration_get_by_name = registry_registration;
    c->callbacks.registered_column_get_list = registered_columns;
    c->callbacks.registered_column_free_list = free_columns;
    // The registration exists twice: as a row for code that looks it up in the registry, and as
    // reg for calls that take the record. Change both together. Of the columns only objectid is
    // NOT NULL, which is why the others are listed with flag 4.
    db.exec("CREATE SCHEMA gis;"
            "CREATE TABLE gis.parcels (objectid integer NOT NULL, name varchar(40), area numeric(15,0), note text);"
            "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
            "description, object_flags, registration_date) VALUES (" + std::to_string(kRegistrationId) + ", '" +
            db.name() + "', 'gis', 'parcels', 'objectid', 'land parcels', 3, 0)");
    reg.registration_id = kRegistrationId;
    db_put_fixed_text(reg.database_name, u16(db.name()));
    db_put_fixed_text(reg.owner, u"gis");
    db_put_fixed_text(reg.table_name, u"parcels");
    db_put_fixed_text(reg.rowid_column, u"objectid");
    db_put_fixed_text(reg.description, u"land parcels");
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  }
  void TearDown() override {
    db_describe_cache_free(&c->describe_cache, c->errlog, 0);
    db_cache_free(c.get(), 0);
    db_dbtune_release_caches(c.get());
    db_registration_lookup_release(c.get());
  }
  // "name:type:size:flags" per registered column, in the order the listing gives.
  std::vector<std::string> listing(int* status = nullptr) {
    // Starting from null and 0 means that a call which fails without setting them yields an empty
    // vector, and freeing a null pointer does nothing.
    _TZ_RegisteredColumn* list = nullptr;
    int16_t count = 0;
    int rc = DB_registered_columns_get_list(c.get(), u"gis.parcels", &list, &count);
    if (status != nullptr) *status = rc;
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(narrow(list[i].column_name) + ":" + std::to_string(list[i].column_type) + ":" +
                    std::to_string(list[i].column_size) + ":" + std::to_string(list[i].object_flags));
    std::free(list);
    return out;
  }
  // The second argument is an SQL expression, pasted in as it stands. Rows are matched by column
  // name alone, so a test must not register the same name for two tables. Joining with || gives
  // NULL as soon as one part is NULL, so nullable parts need coalesce.
  std::string stored(const std::string& column, const std::string& what) {
    std::vector<std::string> r = db.query("SELECT " + what + " FROM tze.column_registry WHERE column_name = '" +
                                          column + "'");
    return r.empty() ? "<none>" : r[0];
  }
  bool described(int registration_id) {
    for (int i = 0; i < c->describe_cache.slots_used; ++i)
      if (c->describe_cache.slots[i].registration_id == registration_id) return true;
    return false;
  }

  _TZ_Registration reg{};
};

// The inputs carry more than their type stores, so that a dropped value shows up. Type 2 keeps the
// size 10 and loses digits 3 and object id 7; type 4 keeps size and digits; type 6 loses 100 and
// 1; type 8 with flag 0x20000 keeps the object id; type 99 keeps 1, 2 and 3. An empty description
// becomes NULL in each row.
TEST_F(ColumnRegistry, RowsKeepWhatTheirTypeStores) {
  struct Case {
    _TZ_RegisteredColumn row;
    const char* stored;  // size,digits,object id,description with NULL as "-"
  } cases[] = {
      {column("t", "a", 2, 10, 3, 0, 7), "10,-,-,-"},
      {column("t", "b", 4, 15, 2, 0, 7, u"money"), "15,2,-,money"},
      {column("t", "c", 6, 100, 1, 0, 7), "-,-,-,-"},
      {column("t", "d", 8, 0, 0, 0x20000, 7), "-,-,7,-"},
      {column("t", "e", 99, 1, 2, 0, 3), "1,2,3,-"},
  };
  std::vector<_TZ_RegisteredColumn> rows;
  for (const Case& k : cases) rows.push_back(k.row);
  ASSERT_EQ(DB_column_registry_def_insert(c.get(), rows.data(), int16_t(rows.size())), 0) << c.log();
  // The numbers are cast to text first, because coalesce needs one common type and '-' is not an
  // integer.
  const char* fields = "coalesce(column_size::text, '-') || ',' || coalesce(decimal_digits::text, '-') || ',' || "
                       "coalesce(object_id::text, '-') || ',' || coalesce(description, '-')";
  for (const Case& k : cases) EXPECT_EQ(stored(narrow(k.row.column_name), fields), k.stored) << narrow(k.row.column_name);

  // An update with an empty description stores NULL, as the insert does.
  _TZ_RegisteredColumn b = cases[1].row;
  db_put_fixed_text(b.description, u"");
  b.column_size = 16;
  ASSERT_EQ(DB_column_registry_def_update(c.get(), &b), 0);
  EXPECT_EQ(stored("b", fields), "16,2,-,-");
  ASSERT_EQ(DB_column_registry_def_delete(c.get(), &b), 0);
  EXPECT_EQ(stored("b", fields), "<none>");

  // The plain insert keeps the same rules.
  _TZ_RegisteredColumn f = column("t", "f", 3, 7, 2, 0x4, 9);
  ASSERT_EQ(DB_column_registry_def_direct_insert(c.get(), &f, 1), 0) << c.log();
  EXPECT_EQ(stored("f", fields), "7,2,-,-");
}

// A set whose third row fails leaves none of its rows to a later commit.
TEST_F(ColumnRegistry, AFailedSetLeavesNoRow) {
  _TZ_RegisteredColumn rows[] = {column("t", "a", 2, 10, 0, 0), column("t", "b", 2, 10, 0, 0),
                                 column("t", "a", 2, 10, 0, 0)};
  EXPECT_EQ(DB_column_registry_def_insert(c.get(), rows, 3), TZE_DBMS_ERROR);
  EXPECT_EQ(c->xerr.native_code, -20025);  // the routine's answer for a duplicate row, kept as it came
  // The commit is what gives the test its force: had the first two rows stayed pending in the
  // transaction, it would make them permanent and the count below would be 2.
  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.column_registry")[0], "0");
}

TEST_F(ColumnRegistry, ATableIsRegisteredAndListedAsItChanges) {
  int status = 0;
  EXPECT_TRUE(listing(&status).empty());
  EXPECT_EQ(status, TZE_TABLE_NOREGISTERED);

  // The definition names the column in capitals and gives a type but no size. The stored row is
  // still area, with type 11 and size 18, and takes its description from the registration.
  _DB_ColumnDefinition wide{};
  db_put_fixed_text(wide.name, u"AREA");
  wide.type = 11;
  ASSERT_EQ(DB_registered_column_metadata_create(c.get(), &reg, &wide, 1), 0) << c.log();
  EXPECT_EQ(stored("area", "tze_type || ':' || column_size || ':' || description"), "11:18:land parcels");
  EXPECT_EQ(listing(), (std::vector<std::string>{"objectid:2:10:3", "name:5:40:4", "area:11:18:4", "note:13:0:4"}));

  // A described select of the table is kept until the table's registered columns change.
  _DB_DescribeEntry* entry = nullptr;
  ASSERT_EQ(db_describe_cache_scan(&c->describe_cache, &kRegistrationId,
                                   TestSelect({u"name"}, {u"gis.parcels"}).get(), 0, &entry), 0);
  ASSERT_TRUE(described(kRegistrationId));
  // Listing an unchanged table must leave the cached select alone. Without this step the check at
  // the end could pass for a cache that every listing empties.
  listing();
  EXPECT_TRUE(described(kRegistrationId));

  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);  // the session's reads end with its transaction
  // ALTER TABLE takes an exclusive lock in PostgreSQL and would wait for locks still held by an
  // open transaction on another connection, hence the commit before it.
  db.exec("ALTER TABLE gis.parcels ADD COLUMN extra smallint NOT NULL DEFAULT 0; ALTER TABLE gis.parcels DROP "
          "COLUMN note");
  // The listing call itself brings the registry up to date: the new smallint NOT NULL column
  // appears as 1:5:0, and the row of the dropped column is gone afterwards.
  EXPECT_EQ(listing(), (std::vector<std::string>{"objectid:2:10:3", "name:5:40:4", "area:11:18:4", "extra:1:5:0"}));
  EXPECT_EQ(stored("note", "tze_type"), "<none>");
  EXPECT_FALSE(described(kRegistrationId));
}

TEST_F(ColumnRegistry, ReconciliationRetypesOnlyWhereTheRulesSay) {
  db.exec("ALTER TABLE gis.parcels ADD COLUMN code integer, ADD COLUMN kind varchar(8) NOT NULL DEFAULT 'x'");
  std::string here = db.name();
  // The insert has no column list, so the values follow the table's own column order, in which the
  // table name comes before the owner.
  auto row = [&](const char* name, int type, int size, int flags) {
    return "('" + here + "', 'parcels', 'gis', '" + name + "', " + std::to_string(type) + ", " +
           std::to_string(size) + ", NULL, NULL, " + std::to_string(flags) + ", NULL)";
  };
  // The rows are written by hand to disagree with the real table. For objectid the flags start at
  // 0x4 + 0x100 = 260; losing 0x4 leaves 256, and adding 0x1 and 0x2 gives the expected 259.
  db.exec("INSERT INTO tze.column_registry VALUES " + row("objectid", 2, 10, 0x4 | 0x100) + ", " +
          row("name", 5, 20, 0x4) + ", " + row("area", 11, 18, 0x4) + ", " + row("note", 12, 0, 0x4) + ", " +
          row("code", 1, 5, 0x4) + ", " + row("kind", 2, 10, 0x4));
  // The override is matched to code despite its capital letter. It sets no size, so the expected
  // 10 has to come from the described integer, replacing the stored 5.
  _DB_ColumnDefinition to_wide{};
  db_put_fixed_text(to_wide.name, u"Code");
  to_wide.type = 11;
  ASSERT_EQ(DB_registered_column_metadata_update(c.get(), &reg, &to_wide), 0) << c.log();
  struct Case {
    const char* column;
    const char* expected;  // type:size:flags
    const char* why;
  } cases[] = {
      {"objectid", "2:10:259", "the row-id column takes flags 0x1 and 0x2, loses 0x4 (NOT NULL), keeps 0x100"},
      {"name", "5:40:4", "a text column takes the described size"},
      {"area", "11:18:4", "numeric types are not overwritten by each other"},
      {"note", "12:0:4", "a type 12 column is never retyped"},
      {"code", "11:10:4", "small to plain integer takes the described type and size; the override wins"},
      {"kind", "5:8:0", "another type is taken from the server"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(stored(k.column, "tze_type || ':' || column_size || ':' || object_flags"), k.expected) << k.why;
}

TEST_F(ColumnRegistry, AlterationsFollowTheRules) {
  db.exec("ALTER TABLE gis.parcels ADD COLUMN small smallint, ADD COLUMN code integer, "
          "ADD COLUMN kind varchar(8) NOT NULL DEFAULT 'x'");
  // With a count of 0 there are no overrides, so the columns are registered as described: code
  // starts as 2:10:4 and kind as 5:8:0.
  _DB_ColumnDefinition none{};
  ASSERT_EQ(DB_registered_column_metadata_create(c.get(), &reg, &none, 0), 0) << c.log();
  struct Case {
    const char* what;
    const char* column;
    int type, size, flags, object_id;
    int int64_types;
    int expected;
    const char* after;  // type:size:flags of the row afterwards
  } cases[] = {
      {"a type 11 while INT64TYPES is off", "code", 11, 10, 4, 0, 0, TZE_INVALID_COLUMN_TYPE, "2:10:4"},
      {"a type 11 on a 10-digit integer", "code", 11, 10, 4, 0, 1, 0, "11:10:4"},
      {"a different size", "code", 11, 12, 4, 0, 1, TZE_INVALID_COLUMN_TYPE, "11:10:4"},
      {"a text column made a number", "kind", 2, 8, 0, 0, 1, TZE_INVALID_COLUMN_TYPE, "5:8:0"},
      {"a 5-digit integer made a float", "small", 3, 5, 4, 0, 1, 0, "3:5:4"},
      {"a 5-digit integer: type 2 only from 1", "small", 2, 5, 4, 0, 1, TZE_INVALID_COLUMN_TYPE, "3:5:4"},
      {"a free flag", "code", 11, 10, 4 | 0x200, 0, 1, 0, "11:10:516"},
      {"any other flag changes nothing", "code", 11, 10, 4 | 0x200 | 0x1000, 0, 1, 0, "11:10:516"},
      {"an object id", "code", 11, 10, 4 | 0x200, 9, 1, TZE_INVALID_COLUMN_TYPE, "11:10:516"},
      {"NULL allowed", "kind", 5, 8, 4, 0, 1, 0, "5:8:4"},
      {"not registered", "nothing", 2, 10, 4, 0, 1, TZE_ATTR_NOEXIST, "<none>"},
  };
  // The cases run in order on the same rows, so each one starts from what the earlier ones left.
  // The column small becomes type 3 in one case, which is why type 2 is refused in the next; code
  // reaches flags 516 (4 + 0x200) and must then keep them. Moving a case changes its expected
  // result.
  for (const Case& k : cases) {
    c->int64_types = k.int64_types;
    _TZ_RegisteredColumn want = column("parcels", k.column, k.type, k.size, 0, k.flags, k.object_id);
    // column() fills in db1, while the rows were registered under the name of this test's
    // database.
    db_put_fixed_text(want.database_name, u16(db.name()));
    int status = DB_registered_column_metadata_alter(c.get(), &reg, &want);
    EXPECT_EQ(status, k.expected) << k.what << "\n" << c.log();
    EXPECT_EQ(stored(k.column, "tze_type || ':' || column_size || ':' || object_flags"), k.after) << k.what;
  }
  // Allowing NULL must reach the table itself and not just the registry row: kind was added as NOT
  // NULL, and the catalog now has to say otherwise.
  EXPECT_EQ(db.query("SELECT attnotnull::text FROM pg_attribute WHERE attrelid = 'gis.parcels'::regclass AND "
                     "attname = 'kind'")[0],
            "false");
}

// PUBLIC may call the routines, which run with the owner's rights: each one checks its caller.
TEST(ColumnRegistryRights, OtherUsersCannotRegisterSomeoneElsesColumns) {
  // Declared before the database and the connection, the role is destroyed after them, since
  // locals go in reverse order.
  TestRole mallory("mallory");
  InstanceDatabase db;
  {
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(install_instance(admin.get()), 0);
  }
  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  _TZ_RegisteredColumn theirs = column("parcels", "objectid", 2, 10, 0, 0);
  EXPECT_EQ(DB_column_registry_def_insert(other.get(), &theirs, 1), TZE_DBMS_ERROR);
  EXPECT_EQ(other->xerr.native_code, -20025);
  // This record differs from the refused one in its owner alone, so its success shows that the
  // owner decides. The final count of 1 is this row.
  _TZ_RegisteredColumn mine = theirs;
  db_put_fixed_text(mine.owner, u16(mallory.name()));
  EXPECT_EQ(DB_column_registry_def_insert(other.get(), &mine, 1), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.column_registry")[0], "1");
}

}  // namespace
