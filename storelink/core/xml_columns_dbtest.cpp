// xml_columns_dbtest.cpp: against PostgreSQL: the index-tags table rebuilt from the old tags table (also after an
// earlier run left its work table), and the connection's XML-column cache: tables without XML columns cost no
// query, a second request is answered from the list, "*" gives every column of a table, a deletion unlinks only
// its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/column_describe.h"
#include "core/xml_column_cache.h"
#include "core/xml_columns.h"
#include "core/xml_describe.h"
#include "test_connection.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

constexpr const char16_t* kCreateIndexTags =
    u"CREATE TABLE %U (index_id integer NOT NULL, tag_id integer NOT NULL, tag_name varchar(%d) NOT NULL, "
    u"data_type integer, tag_alias integer, description varchar(%d), is_excluded integer, "
    u"CONSTRAINT xml_indextags_fk1 FOREIGN KEY (index_id) REFERENCES %U (index_id))";

class XmlTagsMigration : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    db.exec("CREATE SCHEMA IF NOT EXISTS tze; "
            "CREATE TABLE tze.tze_xml_indexes (index_id integer PRIMARY KEY, name varchar(32)); "
            "CREATE TABLE tze.tze_xml_tags (tag_id integer PRIMARY KEY, tag_name varchar(256), data_type integer, "
            "tag_alias integer, description varchar(64)); "
            "CREATE TABLE tze.tze_xml_index_tags (index_id integer, tag_id integer, is_excluded integer, "
            "CONSTRAINT xml_indextags_pk PRIMARY KEY (index_id, tag_id), CONSTRAINT xml_indextags_fk1 FOREIGN KEY "
            "(index_id) REFERENCES tze.tze_xml_indexes (index_id)); "
            "INSERT INTO tze.tze_xml_indexes VALUES (1, 'a'), (2, 'b'); "
            "INSERT INTO tze.tze_xml_tags VALUES (10, '/doc/title', 1, 5, 'title'), (11, '/doc/pages', 2, 6, NULL); "
            "INSERT INTO tze.tze_xml_index_tags VALUES (1, 10, 0), (1, 11, 1), (2, 10, 0)");
  }
  std::vector<std::string> rows() {
    return db.query("SELECT index_id || ' ' || tag_id || ' ' || tag_name || ' ' || data_type || ' ' || tag_alias || "
                    "' ' || coalesce(description, '-') || ' ' || is_excluded FROM tze.tze_xml_index_tags "
                    "ORDER BY index_id, tag_id");
  }
  void expect_migrated() {
    EXPECT_EQ(rows(), (std::vector<std::string>{"1 10 /doc/title 1 5 title 0", "1 11 /doc/pages 2 6 - 1",
                                                "2 10 /doc/title 1 5 title 0"}));
    EXPECT_EQ(db.query("SELECT count(*) FROM pg_tables WHERE schemaname = 'tze' AND tablename IN "
                       "('tze_xml_tags', 'tze_xml_index_tags_temp')"),
              std::vector<std::string>{"0"});
    // The new key follows its index: a deleted index takes its tags along.
    db.exec("DELETE FROM tze.tze_xml_indexes WHERE index_id = 1");
    EXPECT_EQ(rows(), std::vector<std::string>{"2 10 /doc/title 1 5 title 0"});
  }
};

TEST_F(XmlTagsMigration, TheIndexTagsTableTakesTheTagsOfTheOldTable) {
  ASSERT_EQ(db_migrate_xml_tags(conn.get(), kCreateIndexTags, 256, nullptr), 0) << conn.log();
  expect_migrated();
  EXPECT_EQ(db.query("SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = 'tze' "
                     "AND table_name = 'tze_xml_index_tags' AND column_name IN ('tag_name', 'description') "
                     "ORDER BY column_name"),
            (std::vector<std::string>{"64", "256"}));
}

TEST_F(XmlTagsMigration, AWorkTableAnEarlierRunLeftIsEmptiedFirst) {
  db.exec("CREATE TABLE tze.tze_xml_index_tags_temp (index_id integer, tag_id integer, tag_name varchar(256), "
          "data_type integer, tag_alias integer, description varchar(64), is_excluded integer); "
          "INSERT INTO tze.tze_xml_index_tags_temp VALUES (9, 9, '/stale', 1, 0, NULL, 0)");
  ASSERT_EQ(db_migrate_xml_tags(conn.get(), kCreateIndexTags, 256, nullptr), 0) << conn.log();
  expect_migrated();
}

TEST_F(XmlTagsMigration, AFailingCreateIsLoggedAndReturned) {
  EXPECT_NE(db_migrate_xml_tags(conn.get(), u"CREATE TABLE %U (index_id integer REFERENCES %U (nothing))", 1,
                                nullptr),
            0);
  EXPECT_NE(conn.log().find("db_migrate_xml_tags: failed to create"), std::string::npos) << conn.log();
  // The old tables are still there.
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.tze_xml_tags"), std::vector<std::string>{"2"});
}

// Registrations as the test's callback gives them: "docs" and "notes" have the XML flag, others are plain.
int xml_registrations(void*, const char16_t* table, _TZ_Registration* reg) {
  *reg = _TZ_Registration{};
  std::u16string t(table);
  t = t.substr(t.rfind(u'.') == std::u16string::npos ? 0 : t.rfind(u'.') + 1);
  if (t == u"docs" || t == u"notes") reg->object_flags = TZ_REG_XML;
  return 0;
}

class XmlColumnCache : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    conn->callbacks.server = conn.get();
    conn->callbacks.registration_get_by_name = xml_registrations;
    owner = db.query("SELECT current_user").at(0);
    TZS_utf8_to_wstr(conn->current_user, DB_USER_LEN, owner.c_str());
    db.exec("CREATE SCHEMA IF NOT EXISTS tze; "
            "CREATE TABLE tze.table_registry (registration_id integer, database_name varchar(32), owner varchar(63), "
            "table_name varchar(128)); "
            "CREATE TABLE tze.tze_xml_columns (column_id integer, registration_id integer, column_name varchar(32), "
            "index_id integer, minimum_id integer, config_keyword varchar(32), xflags integer); "
            "INSERT INTO tze.table_registry VALUES (1, '', '" + owner + "', 'docs'), (2, '', '" + owner +
            "', 'notes'); "
            "INSERT INTO tze.tze_xml_columns VALUES (11, 1, 'body', NULL, 1, 'DEFAULTS', 0), "
            "(12, 1, 'meta', 0, 5, 'DEFAULTS', 2), (21, 2, 'text', NULL, 1, 'DEFAULTS', 0)");
  }
  void TearDown() override { db_xml_cache_free(conn.get()); }

  // The columns of a request: "column" names of the entries it returns.
  std::set<std::u16string> request(std::vector<const char16_t*> refs, std::vector<const char16_t*> tables,
                                   int* status = nullptr) {
    int count = -1;
    _DB_XmlColumnCacheEntry** entries = nullptr;
    int rc = db_construct_xml_cache(conn.get(), nullptr, int(refs.size()), refs.data(), int(tables.size()),
                                    tables.data(), &count, &entries);
    if (status != nullptr) *status = rc;
    else EXPECT_EQ(rc, 0) << conn.log();
    std::set<std::u16string> out;
    for (int i = 0; i < count; ++i) out.insert(entries[i]->column);
    std::free(entries);
    return out;
  }
  int cached() {
    int n = 0;
    for (_DB_XmlColumnCacheEntry* e = conn->xml_cache; e != nullptr; e = e->next) ++n;
    return n;
  }

  std::string owner;
};

TEST_F(XmlColumnCache, TablesWithoutXmlColumnsCostNoQuery) {
  PrepareCounter prepares(conn.get());
  EXPECT_TRUE(request({u"*"}, {u"plain", u"other"}).empty());
  EXPECT_EQ(prepares.prepares(), 0);
  EXPECT_EQ(conn->xml_cache, nullptr);
}

TEST_F(XmlColumnCache, ASecondRequestIsAnsweredFromTheCache) {
  EXPECT_EQ(request({u"body"}, {u"docs"}), std::set<std::u16string>{u"body"});
  EXPECT_EQ(cached(), 2);  // every XML column of the table is kept
  for (_DB_XmlColumnCacheEntry* e = conn->xml_cache; e != nullptr; e = e->next) {
    if (std::u16string(e->column) != u"meta") continue;
    EXPECT_EQ(e->column_id, 12);
    EXPECT_EQ(e->minimum_id, 5);
    EXPECT_EQ(e->xflags, 2);
    EXPECT_EQ(e->index_info.index_id, 0);
  }
  PrepareCounter prepares(conn.get());
  EXPECT_EQ(request({u"body"}, {u"docs"}), std::set<std::u16string>{u"body"});
  EXPECT_EQ(request({u"docs.meta"}, {u"docs"}), std::set<std::u16string>{u"meta"});
  EXPECT_EQ(prepares.prepares(), 0);
  // The handle walks the same list.
  _DB_XmlColumnCacheEntry** root = nullptr;
  ASSERT_EQ(db_get_xml_cache_handle(conn.get(), &root), 0);
  EXPECT_EQ(*root, conn->xml_cache);
}

TEST_F(XmlColumnCache, AStarGivesEveryColumnOfTheTable) {
  EXPECT_EQ(request({u"*"}, {u"docs"}), (std::set<std::u16string>{u"body", u"meta"}));
  EXPECT_EQ(request({u"*"}, {u"docs", u"notes"}), (std::set<std::u16string>{u"body", u"meta", u"text"}));
  // A column of another table is not this table's.
  EXPECT_TRUE(request({u"notes.body"}, {u"docs", u"notes"}).empty());
}

TEST_F(XmlColumnCache, ACatalogueFailureIsReturnedAndNoCatalogueHoldsNoColumns) {
  db.exec("ALTER TABLE tze.tze_xml_columns DROP COLUMN xflags");
  int status = 0;
  EXPECT_TRUE(request({u"*"}, {u"docs"}, &status).empty());
  EXPECT_EQ(status, TZE_ATTR_NOEXIST) << conn.log();
  // An instance made without XML column storage has no such table: no column, and nothing failed.
  db.exec("DROP TABLE tze.tze_xml_columns");
  EXPECT_TRUE(request({u"*"}, {u"docs"}, &status).empty());
  EXPECT_EQ(status, 0) << conn.log();
}

TEST_F(XmlColumnCache, DeletingTheThirdEntryKeepsTheFirstTwo) {
  for (const char16_t* name : {u"c1", u"c2", u"c3"}) {
    _TZ_XmlColumnInfo c{};
    TZS_wstrlcpy(c.table, u"docs", TZ_XML_TABLE_LEN);
    TZS_wstrlcpy(c.column, name, TZ_XML_COLUMN_LEN);
    ASSERT_EQ(db_xml_cache_add(conn.get(), &c, 1), 0);
  }
  // The newest entry is first: the third of the list is "c1".
  _TZ_XmlColumnInfo third{};
  TZS_wstrlcpy(third.table, u"docs", TZ_XML_TABLE_LEN);
  TZS_wstrlcpy(third.column, u"c1", TZ_XML_COLUMN_LEN);
  ASSERT_EQ(db_xml_cache_delete(conn.get(), &third), 0);
  std::vector<std::u16string> left;
  for (_DB_XmlColumnCacheEntry* e = conn->xml_cache; e != nullptr; e = e->next) left.push_back(e->column);
  EXPECT_EQ(left, (std::vector<std::u16string>{u"c3", u"c2"}));
  // Adding a column again updates its entry rather than adding one.
  _TZ_XmlColumnInfo again{};
  TZS_wstrlcpy(again.table, u"docs", TZ_XML_TABLE_LEN);
  TZS_wstrlcpy(again.column, u"c2", TZ_XML_COLUMN_LEN);
  again.minimum_id = 40;
  ASSERT_EQ(db_xml_cache_add(conn.get(), &again, 1), 0);
  EXPECT_EQ(cached(), 2);
  EXPECT_EQ(conn->xml_cache->next->minimum_id, 40);
}

// The columns of an XML table as the server describes them: the catalogue's integer id columns are type 10; a
// column of another type with an XML column's name, and the other columns, keep their types.
TEST_F(XmlColumnCache, TheCataloguesIdColumnsAreDescribedAsXml) {
  db.exec("CREATE SCHEMA IF NOT EXISTS \"" + owner + "\"; CREATE TABLE \"" + owner +
          "\".docs (id integer, body integer, meta varchar(10), title text)");
  std::u16string table(owner.begin(), owner.end());
  table += u".docs";
  _TZ_Registration reg{};
  reg.object_flags = TZ_REG_XML;
  TZS_utf8_to_wstr(reg.owner, TZ_REG_OWNER_LEN, owner.c_str());
  TZS_wstrcpy(reg.table_name, u"docs");
  const char16_t* names[] = {u"id", u"body", u"meta", u"title"};
  _DB_ColumnDefinition* defs = nullptr;
  ASSERT_EQ(DB_table_get_column_defs_from_dbms(conn.get(), nullptr, table.c_str(), &reg, 4, names, &defs, nullptr), 0)
      << conn.log();
  std::vector<int> types{defs[0].type, defs[1].type, defs[2].type, defs[3].type};
  EXPECT_EQ(types, (std::vector<int>{2, 10, 5, 13}));
  EXPECT_EQ(defs[1].size, 0);
  std::free(defs);

  // Without the XML flag nothing is looked up or typed.
  reg.object_flags = 0;
  ASSERT_EQ(DB_table_get_column_defs_from_dbms(conn.get(), nullptr, table.c_str(), &reg, 4, names, &defs, nullptr), 0);
  EXPECT_EQ(defs[1].type, 2);
  std::free(defs);
}

}  // namespace
