// metadata_dbtest.cpp: metadata rows against PostgreSQL: written through the routines and read back (NULL as
// empty, dates, object kept on update), scans by clause and by object name, deletes by ids, by query and by a
// table's clause, clauses that would leave their condition refused, and the routines' caller check.
#include "catalog/metadata.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/fixed_text.h"
#include "core/raw_statements.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

_TZ_MetadataRecord row(int id, const std::u16string& owner, const std::u16string& object, int type,
                       const std::u16string& property, const std::u16string& value = u"v",
                       const std::u16string& database = u"db1") {
  _TZ_MetadataRecord r{};
  r.record_id = id;
  db_put_fixed_text(r.object_name, object);
  db_put_fixed_text(r.object_database, database);
  db_put_fixed_text(r.object_owner, owner);
  r.object_type = type;
  db_put_fixed_text(r.class_name, u"cls");
  db_put_fixed_text(r.property, property);
  db_put_fixed_text(r.value, value);
  return r;
}

class Metadata : public InstanceTest {
 protected:
  void TearDown() override { db_metadata_release(c.get()); }
  int insert(std::vector<_TZ_MetadataRecord> rows) {
    return DB_sp_metadata_def_insert(c.get(), rows.data(), int(rows.size()));
  }
  std::vector<int> scan(const char16_t* where, const char16_t* name, int* first_status = nullptr) {
    std::vector<int> ids;
    _TZ_MetadataRecord r{};
    int status = DB_metadata_first(c.get(), &r, where, name);
    if (first_status != nullptr) *first_status = status;
    while (status == 0) {
      ids.push_back(r.record_id);
      status = DB_metadata_next(c.get(), &r, nullptr, nullptr);
    }
    EXPECT_TRUE(status == TZE_FINISHED || ids.empty()) << status;
    return ids;
  }
  std::vector<std::string> ids_left() { return db.query("SELECT record_id FROM tze.metadata ORDER BY record_id"); }
};

TEST_F(Metadata, RowsRoundTripWithNullsAsEmptyTexts) {
  time_t before = std::time(nullptr);
  _TZ_MetadataRecord empty_value = row(2, u"gis", u"parcels", 1, u"p", u"");
  ASSERT_EQ(insert({row(1, u"gis", u"parcels", 1, u"p", u"value one"), empty_value}), 0) << narrow(c->xerr.message);
  EXPECT_EQ(db.query("SELECT coalesce(prop_value, '<null>') || coalesce(description, '<null>') FROM tze.metadata "
                     "WHERE record_id = 2")[0],
            "<null><null>");

  _TZ_MetadataRecord r{};
  ASSERT_EQ(DB_metadata_get_info_by_id(c.get(), 1, &r), 0);
  EXPECT_EQ(narrow(r.object_name), "parcels");
  EXPECT_EQ(narrow(r.value), "value one");
  EXPECT_EQ(r.object_type, 1);
  EXPECT_GE(r.creation_date, before - 2);
  EXPECT_LE(r.creation_date, std::time(nullptr) + 2);
  ASSERT_EQ(DB_metadata_get_info_by_id(c.get(), 2, &r), 0);
  EXPECT_EQ(r.value[0], 0);
  EXPECT_EQ(r.description[0], 0);
  EXPECT_EQ(DB_metadata_get_info_by_id(c.get(), 99, &r), TZE_DBMS_ERROR);
  EXPECT_NE(c.log().find("S_metadata_get_info Execute/Fetch error"), std::string::npos);

  // An update writes class, property, value, description and a new date; the object stays.
  db.exec("UPDATE tze.metadata SET creation_date = '2001-02-03 04:05:06' WHERE record_id = 1");
  _TZ_MetadataRecord changed = row(1, u"someone", u"other", 4, u"q", u"new");
  db_put_fixed_text(changed.description, u"text");
  ASSERT_EQ(DB_sp_metadata_def_update(c.get(), &changed), 0);
  ASSERT_EQ(DB_metadata_get_info_by_id(c.get(), 1, &r), 0);
  EXPECT_EQ(narrow(r.object_name), "parcels");
  EXPECT_EQ(narrow(r.object_owner), "gis");
  EXPECT_EQ(r.object_type, 1);
  EXPECT_EQ(narrow(r.property), "q");
  EXPECT_EQ(narrow(r.description), "text");
  EXPECT_GE(r.creation_date, before - 2);

  // A duplicate record id is the DBMS's error; the whole set is undone.
  EXPECT_EQ(insert({row(3, u"gis", u"x", 1, u"p"), row(1, u"gis", u"x", 1, u"p")}), TZE_DBMS_ERROR);
  EXPECT_EQ(c->xerr.native_code, -268);
  EXPECT_EQ(ids_left(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Metadata, ScansSelectByClauseOrObjectName) {
  std::u16string here = u16(db.name());
  ASSERT_EQ(insert({row(1, u"gis", u"parcels", 1, u"a"), row(2, u"gis", u"parcels", 1, u"b", u"v", here),
                    row(3, u"bob", u"parcels", 1, u"a"), row(4, u"gis", u"roads", 1, u"a"),
                    row(5, u"gis", u"parcels", 2, u"c")}),
            0);
  struct Case {
    const char16_t* where;
    const char16_t* name;
    std::vector<int> ids;
  } cases[] = {
      {nullptr, nullptr, {1, 2, 3, 4, 5}},
      {u"  property = 'a'", u"gis.roads", {1, 3, 4}},  // a clause wins over a name
      {u"", u"gis.parcels", {1, 2, 5}},
      {u"", u"parcels", {1, 2, 5}},  // the session user is the default owner
      {u"", u"bob.parcels", {3}},
      {nullptr, (u"db1:gis.parcels"), {1, 5}},
  };
  for (const Case& k : cases) EXPECT_EQ(scan(k.where, k.name), k.ids) << narrow(k.where) << " / " << narrow(k.name);
  std::u16string in_here = here + u":gis.parcels";
  EXPECT_EQ(scan(nullptr, in_here.c_str()), (std::vector<int>{2}));

  // No matching row is a failure of the first call; a next call without a scan is out of context.
  int first = 0;
  EXPECT_TRUE(scan(u"record_id > 100", nullptr, &first).empty());
  EXPECT_EQ(first, TZE_DBMS_ERROR);
  _TZ_MetadataRecord r{};
  EXPECT_EQ(DB_metadata_next(c.get(), &r, nullptr, nullptr), TZE_OUT_OF_CONTEXT);
}

TEST_F(Metadata, ClausesThatWouldLeaveTheirConditionRunNothing) {
  ASSERT_EQ(insert({row(1, u"gis", u"parcels", 1, u"a"), row(2, u"bob", u"roads", 1, u"a")}), 0);
  _TZ_Registration parcels{};
  db_put_fixed_text(parcels.database_name, u"db1");
  db_put_fixed_text(parcels.owner, u"gis");
  db_put_fixed_text(parcels.table_name, u"parcels");
  const char16_t* bad[] = {u"1=1) OR (1=1", u"property = 'a'; DELETE FROM tze.metadata", u"1=1 -- rest",
                           u"1=1 /* x */", u"property = 'a"};
  for (const char16_t* clause : bad) {
    _TZ_MetadataRecord r{};
    EXPECT_EQ(DB_metadata_first(c.get(), &r, clause, nullptr), TZE_INVALID_SQL) << narrow(clause);
    EXPECT_EQ(DB_sp_metadata_def_delete_by_where(c.get(), &parcels, clause), TZE_INVALID_SQL) << narrow(clause);
  }
  EXPECT_EQ(ids_left(), (std::vector<std::string>{"1", "2"}));
  // A quote, a parenthesis or a semicolon inside a literal is part of the value.
  EXPECT_TRUE(scan(u"prop_value = ');('' --'", nullptr).empty());
}

TEST_F(Metadata, DeletesByIdsQueryAndTableClause) {
  std::vector<_TZ_MetadataRecord> rows;
  for (int id = 1; id <= 25; ++id) rows.push_back(row(id, u"gis", u"parcels", 1, id % 2 ? u"odd" : u"even"));
  rows.push_back(row(26, u"gis", u"roads", 1, u"odd"));
  rows.push_back(row(27, u"gis", u"parcels", 2, u"odd"));
  ASSERT_EQ(insert(rows), 0);

  int four[] = {1, 2, 3, 99};
  EXPECT_EQ(DB_sp_metadata_def_delete(c.get(), 4, four), 0);
  EXPECT_EQ(DB_sp_metadata_def_delete(c.get(), 11, four), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(ids_left().size(), 24u);

  _TZ_Registration parcels{};
  db_put_fixed_text(parcels.database_name, u"db1");
  db_put_fixed_text(parcels.owner, u"gis");
  db_put_fixed_text(parcels.table_name, u"parcels");
  // Only the table's own rows (object type 1) that satisfy the clause go: 5, 7, ..., 25 (11 ids).
  EXPECT_EQ(DB_sp_metadata_def_delete_by_where(c.get(), &parcels, u" property = 'odd'"), 0);
  EXPECT_EQ(ids_left().size(), 13u);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.metadata WHERE record_id IN (26, 27)")[0], "2");

  // More than ten ids take several routine calls; all go.
  db.exec("INSERT INTO tze.metadata (record_id, object_name, object_database, object_owner, object_type, "
          "creation_date) SELECT g, 'bulk', 'db1', 'gis', 4, now() FROM generate_series(100, 124) g");
  EXPECT_EQ(db_metadata_delete_by_query(c.get(), u"SELECT record_id FROM tze.metadata WHERE object_name = 'bulk'"),
            0);
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.metadata WHERE object_name = 'bulk'")[0], "0");
  EXPECT_EQ(db_metadata_delete_by_query(c.get(), u"SELECT nothing FROM nowhere"), TZE_DBMS_ERROR);

  // Without a clause every row of the table goes.
  EXPECT_EQ(DB_sp_metadata_def_delete_by_where(c.get(), &parcels, nullptr), 0);
  EXPECT_EQ(ids_left(), (std::vector<std::string>{"26", "27"}));
}

// PUBLIC may call the routines, which run with the owner's rights: each one checks its caller.
TEST(MetadataRights, OtherUsersCannotWriteSomeoneElsesRows) {
  TestRole mallory("mallory");
  InstanceDatabase db;
  {
    LayerConnection admin(db);
    ASSERT_TRUE(admin.connected());
    ASSERT_EQ(install_instance(admin.get()), 0);
    _TZ_MetadataRecord own = row(1, u"gis", u"parcels", 1, u"p");
    ASSERT_EQ(DB_sp_metadata_def_insert(admin.get(), &own, 1), 0);
  }
  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  std::u16string me = u16(mallory.name());
  // The second row is gis's: the whole set is refused.
  _TZ_MetadataRecord rows[] = {row(2, me, u"mine", 1, u"p"), row(3, u"gis", u"parcels", 1, u"p"),
                               row(4, me, u"mine", 1, u"p")};
  EXPECT_EQ(DB_sp_metadata_def_insert(other.get(), rows, 3), TZE_NO_PERMISSIONS);
  EXPECT_EQ(narrow(other->xerr.message), "Error executing stored procedure tze.metadata_util.insert_metadata");
  _TZ_MetadataRecord update = row(1, u"gis", u"parcels", 1, u"stolen");
  EXPECT_EQ(DB_sp_metadata_def_update(other.get(), &update), TZE_NO_PERMISSIONS);
  // A delete that names someone else's row deletes none of its ids.
  ASSERT_EQ(DB_sp_metadata_def_insert(other.get(), rows, 1), 0);
  int both[] = {1, 2};
  EXPECT_EQ(DB_sp_metadata_def_delete(other.get(), 2, both), TZE_NO_PERMISSIONS);
  EXPECT_EQ(db.query("SELECT string_agg(record_id || property, ',' ORDER BY record_id) FROM tze.metadata")[0],
            "1p,2p");
  int mine[] = {2};
  EXPECT_EQ(DB_sp_metadata_def_delete(other.get(), 1, mine), 0);
}

}  // namespace
