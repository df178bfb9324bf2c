// locators_dbtest.cpp: locator definitions against PostgreSQL: written with their property rows in one
// transaction (a failed write keeps what was there), read by name, id and list, deleted with their links and
// the tables left without a locator, the link test, and the routines' caller check.
#include "catalog/locators.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/metadata.h"
#include "core/fixed_text.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// A locator with its property set, as the writers take it.
struct Locator {
  // The property arrays stay outside the record: rec carries just property_count, and ids, names
  // and values are parallel vectors in which index i describes one property.
  _TZ_LocatorRecord rec{};
  std::vector<int> ids;
  std::vector<std::u16string> names, values;

  // Category and type are the same for each locator built here, so tests vary just the id, owner,
  // name, description and properties.
  Locator(int id, const std::u16string& owner, const std::u16string& name, const std::u16string& description,
          std::vector<std::pair<std::u16string, std::u16string>> properties, int first_record_id) {
    rec.locator_id = id;
    db_put_fixed_text(rec.name, name);
    db_put_fixed_text(rec.owner, owner);
    db_put_fixed_text(rec.category, u"Address");
    rec.type = 3;
    db_put_fixed_text(rec.description, description);
    for (auto& [n, v] : properties) {
      // Property i gets record id first_record_id + i, so three properties starting at 10 take 10,
      // 11 and 12. Starting values in one test must be far enough apart not to overlap, unless a
      // clash is what the test wants.
      ids.push_back(first_record_id++);
      names.push_back(n);
      values.push_back(v);
    }
    // Must equal the length of the three vectors, because the writer receives bare pointers and
    // has no other length to go by.
    rec.property_count = int(names.size());
  }
  int insert(_DB_InstanceRecord* c) { return write(c, DB_sp_tzelocators_def_insert); }
  int update(_DB_InstanceRecord* c) { return write(c, DB_sp_tzelocators_def_update); }

 private:
  // Insert and update take the same arguments, so the routine itself is passed in and the argument
  // building is shared.
  template <typename Writer>
  int write(_DB_InstanceRecord* c, Writer writer) {
    // These pointers borrow the text held by names and values. They stay valid for the call
    // because neither vector changes while the writer runs.
    std::vector<const char16_t*> n, v;
    for (size_t i = 0; i < names.size(); ++i) {
      n.push_back(names[i].c_str());
      v.push_back(values[i].c_str());
    }
    return writer(c, &rec, ids.data(), n.data(), v.data());
  }
};

// Gives each property as name=value in the record's order, so a test can compare the whole set at
// once. It reads the record's own arrays, so call it before db_locator_free_properties.
std::vector<std::string> properties(const _TZ_LocatorRecord& r) {
  std::vector<std::string> out;
  for (int i = 0; i < r.property_count; ++i)
    out.push_back(narrow(r.property_names[i]) + "=" + narrow(r.property_values[i]));
  return out;
}

class Locators : public InstanceTest {
 protected:
  // A registered table linked to the locators given (link rows of object type 1).
  void link(int registration_id, const std::string& table, std::vector<int> locators) {
    // The statements are built by joining text, so table names passed in must not contain quotes.
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date) VALUES (" + std::to_string(registration_id) + ", 'db1', 'gis', '" + table +
            "', 256, 0)");
    // The record id is 1000 + registration_id * 10 + locator: table 11 with locator 2 gives 1112,
    // table 12 with locator 1 gives 1121. Ids stay distinct as long as locator ids are below 10.
    for (int l : locators)
      db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
              "class_name, property, prop_value, creation_date) VALUES (" +
              std::to_string(1000 + registration_id * 10 + l) + ", '" + table +
              "', 'db1', 'gis', 1, 'TZE internal', 'Locator ID', '" + std::to_string(l) + "', now())");
  }
  // The count comes back as text, which is why callers compare it with strings such as "3".
  // Passing "true" counts the whole table.
  std::string metadata_rows(const std::string& where) {
    return db.query("SELECT count(*) FROM tze.metadata WHERE " + where)[0];
  }
};

TEST_F(Locators, WrittenReadChangedAndDeleted) {
  // The property Z has an empty value on purpose: it must still get its own row and read back as
  // "Z=", not disappear.
  Locator streets(7, u"gis", u"streets", u"", {{u"Library", u"addrfind"}, {u"Table", u"roads"}, {u"Z", u""}}, 10);
  ASSERT_EQ(streets.insert(c.get()), 0) << narrow(c->xerr.message);
  EXPECT_EQ(metadata_rows("object_type = 2 AND object_name = 'streets' AND class_name = 'TZE internal'"), "3");
  // An empty description is stored as an empty text: the column takes no NULL.
  EXPECT_EQ(db.query("SELECT '[' || description || ']' FROM tze.locators")[0], "[]");

  _TZ_LocatorRecord r{};
  // The name is accepted with and without its owner, and both forms must reach locator 7.
  for (const char16_t* name : {u"gis.streets", u"streets"}) {
    ASSERT_EQ(DB_locator_get_info(c.get(), name, &r), 0) << narrow(name);
    EXPECT_EQ(r.locator_id, 7);
    EXPECT_EQ(narrow(r.owner), "gis");
    EXPECT_EQ(properties(r), (std::vector<std::string>{"Library=addrfind", "Table=roads", "Z="}));
    // The same record is filled again on the next pass, so its property arrays are released first.
    db_locator_free_properties(&r);
  }
  // The owner part counts: a locator called streets exists, but not under bob.
  EXPECT_EQ(DB_locator_get_info(c.get(), u"bob.streets", &r), TZE_LOCATOR_NOEXIST);

  // An update replaces the name, the fields and the whole property set.
  Locator renamed(7, u"gis", u"avenues", u"city", {{u"Library", u"other"}}, 20);
  ASSERT_EQ(renamed.update(c.get()), 0) << narrow(c->xerr.message);
  ASSERT_EQ(DB_locator_get_info_by_id(c.get(), 7, &r), 0);
  EXPECT_EQ(narrow(r.name), "avenues");
  EXPECT_EQ(narrow(r.description), "city");
  EXPECT_EQ(properties(r), (std::vector<std::string>{"Library=other"}));
  db_locator_free_properties(&r);
  // One row left of the earlier three shows that records 10 to 12 were removed, not just joined by
  // record 20.
  EXPECT_EQ(metadata_rows("object_type = 2"), "1");

  int* orphans = nullptr;
  // Starts at -1 so that the 0 expected below can only have been written by the call.
  int count = -1;
  ASSERT_EQ(DB_sp_tzelocators_def_delete(c.get(), 7, &orphans, &count), 0);
  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);  // the caller's update transaction commits
  EXPECT_EQ(count, 0);
  EXPECT_EQ(orphans, nullptr);
  EXPECT_EQ(DB_locator_get_info_by_id(c.get(), 7, &r), TZE_LOCATOR_NOEXIST);
  EXPECT_EQ(metadata_rows("true"), "0");
  // Deleting a locator that does not exist succeeds.
  EXPECT_EQ(DB_sp_tzelocators_def_delete(c.get(), 7, &orphans, &count), 0);
}

TEST_F(Locators, WriterCodesAndFailedWritesKeepWhatWasThere) {
  ASSERT_EQ(Locator(1, u"gis", u"streets", u"d", {{u"A", u"1"}}, 10).insert(c.get()), 0);
  ASSERT_EQ(Locator(2, u"gis", u"parcels", u"d", {{u"B", u"2"}}, 20).insert(c.get()), 0);
  // The cases run in order on the same tables, so each one also depends on the earlier failures
  // having left nothing behind.
  struct Case {
    const char* what;
    Locator locator;
    bool update;
    int expected;
    const char* message;  // the extended error's, when the code comes from a routine
  } cases[] = {
      {"same name, same owner", Locator(3, u"gis", u"streets", u"d", {{u"C", u"3"}}, 30), false, TZE_LOCATOR_EXISTS,
       "Error executing stored procedure tze.insert_locator"},
      {"same id", Locator(1, u"bob", u"other", u"d", {}, 40), false, TZE_LOCATOR_EXISTS,
       "Error executing stored procedure tze.insert_locator"},
      {"taken record id", Locator(4, u"gis", u"new", u"d", {{u"C", u"3"}}, 10), false, TZE_DBMS_ERROR,
       "Error executing stored procedure tze.metadata_util.insert_metadata"},
      {"rename onto another", Locator(2, u"gis", u"streets", u"d", {{u"C", u"3"}}, 50), true, TZE_LOCATOR_EXISTS,
       "Error executing stored procedure tze.update_locator"},
      {"same name, other owner", Locator(5, u"bob", u"streets", u"d", {}, 60), false, 0, ""},
  };
  for (Case& k : cases) {
    int status = k.update ? k.locator.update(c.get()) : k.locator.insert(c.get());
    EXPECT_EQ(status, k.expected) << k.what;
    // For the last case the expected message is empty, so the error text of the failed rename
    // before it must have been cleared.
    EXPECT_EQ(narrow(c->xerr.message), k.message) << k.what;
  }
  // The failed rename kept locator 2 with its property; the failed inserts left nothing.
  _TZ_LocatorRecord r{};
  ASSERT_EQ(DB_locator_get_info_by_id(c.get(), 2, &r), 0);
  EXPECT_EQ(narrow(r.name), "parcels");
  EXPECT_EQ(properties(r), (std::vector<std::string>{"B=2"}));
  db_locator_free_properties(&r);
  // Locator 4 is missing although its id and name were free: its property asked for record 10,
  // held by locator 1, and that failure has to take the locator with it.
  EXPECT_EQ(db.query("SELECT string_agg(locator_id::text, ',' ORDER BY locator_id) FROM tze.locators")[0], "1,2,5");
  // Records 10 and 20 remain. Locator 5 was written without properties and adds no row.
  EXPECT_EQ(metadata_rows("true"), "2");
}

TEST_F(Locators, ListGivesEveryLocatorWithItsOwnProperties) {
  // Locators go in as 9, 4, 6 with record ids falling from 30 to 10, so neither insertion order
  // nor record order can pass for the expected id order 4, 6, 9.
  ASSERT_EQ(Locator(9, u"gis", u"b", u"d", {{u"P1", u"x"}, {u"P2", u"y"}}, 30).insert(c.get()), 0);
  ASSERT_EQ(Locator(4, u"gis", u"a", u"d", {}, 20).insert(c.get()), 0);
  ASSERT_EQ(Locator(6, u"bob", u"a", u"d", {{u"Q", u"z"}}, 10).insert(c.get()), 0);
  struct Case {
    const char16_t* where;
    std::vector<std::string> expected;  // name:properties per locator, in id order
  } cases[] = {
      {nullptr, {"a:", "a:Q=z", "b:P1=x,P2=y"}},
      {u"  owner = 'gis'", {"a:", "b:P1=x,P2=y"}},
      {u"l.locator_id > 100", {}},
  };
  for (const Case& k : cases) {
    _TZ_LocatorRecord* list = nullptr;
    int count = -1;
    ASSERT_EQ(DB_locator_get_info_list(c.get(), k.where, &list, &count), 0) << narrow(k.where);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      std::string s = narrow(list[i].name) + ":";
      std::vector<std::string> p = properties(list[i]);
      // The comma goes before every property but the first, giving "b:P1=x,P2=y" for locator 9 and
      // just "a:" for one without properties.
      for (size_t j = 0; j < p.size(); ++j) s += (j ? "," : "") + p[j];
      got.push_back(s);
    }
    EXPECT_EQ(got, k.expected) << narrow(k.where);
    db_locator_free_list(list, count);
  }
  _TZ_LocatorRecord* list = nullptr;
  int count = 0;
  // Wrapped in one pair of parentheses this text would become (1=1) OR (1=1), closing the
  // condition early, so it must be refused and the list left null.
  EXPECT_EQ(DB_locator_get_info_list(c.get(), u"1=1) OR (1=1", &list, &count), TZE_INVALID_SQL);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Locators, DeleteNamesTheTablesLeftWithoutALocator) {
  ASSERT_EQ(Locator(1, u"gis", u"streets", u"d", {{u"A", u"1"}}, 10).insert(c.get()), 0);
  ASSERT_EQ(Locator(2, u"gis", u"parcels", u"d", {}, 20).insert(c.get()), 0);
  link(11, "both", {1, 2});
  link(12, "only_one", {1});
  link(13, "unrelated", {2});

  struct Case {
    const char* table;
    int locator;
    // Table both gives 0 because of its link to locator 2, and only_one gives 1 because its single
    // link is to the locator being asked about. A table with no links at all also gives 1.
    int flag;  // 1: no link to a locator other than this one
  } cases[] = {{"both", 1, 0}, {"only_one", 1, 1}, {"unrelated", 1, 0}, {"none", 1, 1}};
  for (const Case& k : cases) {
    int flag = -1;
    std::u16string table = u16(k.table);
    ASSERT_EQ(db_table_has_any_locator(c.get(), table.c_str(), u"db1", u"gis", k.locator, &flag), 0);
    EXPECT_EQ(flag, k.flag) << k.table;
  }

  int* orphans = nullptr;
  int count = 0;
  ASSERT_EQ(DB_sp_tzelocators_def_delete(c.get(), 1, &orphans, &count), 0) << narrow(c->xerr.message);
  ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
  ASSERT_EQ(count, 1);
  // The array holds registration ids: 12 is only_one. Table both keeps locator 2, and unrelated
  // never used locator 1.
  EXPECT_EQ(orphans[0], 12);
  // The caller owns the array and releases it with free.
  std::free(orphans);
  EXPECT_EQ(metadata_rows("object_type = 1 AND prop_value = '1'"), "0");
  // The two rows left are the links of both and unrelated to locator 2, which the delete must not
  // touch.
  EXPECT_EQ(metadata_rows("object_type = 1 AND prop_value = '2'"), "2");
  EXPECT_EQ(metadata_rows("object_type = 2"), "0");
}

// PUBLIC may call the routines, which run with the owner's rights: each one checks its caller. A locator's
// owner removes the links other users' tables have to it.
TEST(LocatorRights, OnlyTheOwnerChangesALocator) {
  // Declared before the database, so the role object is destroyed after it.
  TestRole mallory("mallory");
  InstanceDatabase db;
  // Locator 2 is stored under this role's name, which makes the second connection its owner.
  std::u16string me = u16(mallory.name());
  {
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(install_instance(admin.get()), 0);
    ASSERT_EQ(Locator(1, u"gis", u"streets", u"d", {{u"A", u"1"}}, 10).insert(admin.get()), 0);
    ASSERT_EQ(Locator(2, me, u"mine", u"d", {}, 20).insert(admin.get()), 0);
    db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
            "class_name, property, prop_value, creation_date) VALUES "
            "(30, 'roads', 'db1', 'gis', 1, 'TZE internal', 'Locator ID', '2', now())");
  }
  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  EXPECT_EQ(Locator(3, u"gis", u"forged", u"d", {}, 40).insert(other.get()), TZE_NO_PERMISSIONS);
  // This update carries a new description and no properties, so if any part of it took effect,
  // record 10 or the description checked below would change.
  EXPECT_EQ(Locator(1, u"gis", u"streets", u"changed", {}, 50).update(other.get()), TZE_NO_PERMISSIONS);
  int* orphans = nullptr;
  int count = 0;
  EXPECT_EQ(DB_sp_tzelocators_def_delete(other.get(), 1, &orphans, &count), TZE_NO_PERMISSIONS);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.metadata WHERE record_id = 10")[0], "1");
  EXPECT_EQ(db.query("SELECT description FROM tze.locators WHERE locator_id = 1")[0], "d");

  // The link in record 30 belongs to a table of gis, yet it must go too, since the caller owns the
  // locator it points to.
  ASSERT_EQ(DB_sp_tzelocators_def_delete(other.get(), 2, &orphans, &count), 0) << narrow(other->xerr.message);
  ASSERT_EQ(db_commit_ddlsql(other.get()), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.metadata WHERE record_id = 30")[0], "0");
}

}  // namespace
