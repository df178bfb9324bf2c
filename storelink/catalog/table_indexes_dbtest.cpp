// table_indexes_dbtest.cpp: B-tree and GiST indexes made one at a time and as lists (with the undo of a
// failed list), described back; their storage clauses, drops and lookups; and statistics by scope.
#include "catalog/table_indexes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Each test starts from one table, parcels, in the user's own schema, added to what the base class
// sets up. The tests create indexes through the catalog functions on conn, then read the result
// back from the table description or straight from pg_class, so a wrong answer and a wrong
// statement both show.
class TableIndexes : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    // The table has no key constraint, so its index list starts empty and every described index
    // was made by a test. The two rows differ in id and in area, which lets the unique indexes on
    // id and on (area, name) be built.
    db.exec("CREATE TABLE \"" + user() + "\".parcels (id integer, name varchar(20), area float8, "
            "shape public.geometry(Polygon)); "
            "INSERT INTO \"" + user() + "\".parcels VALUES (1, 'a', 1, NULL), (2, 'b', 2, NULL)");
  }
  // "name unique key:direction,…" of every index of the user's table, from the table description.
  std::vector<std::string> described(const char16_t* table) {
    int16_t count = 0;
    TZ_INDEX_DEF* defs = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
    // returns void. count starts at 0, so a failed call that leaves it alone yields an empty list.
    EXPECT_EQ(DB_table_describe_indexes(conn.get(), table, &count, &defs), 0);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string s = narrow(defs[i].index_name) + (defs[i].unique ? " unique" : "");
      // Ascending keys get no mark: a unique index on area descending and name ascending reads
      // "parcels_pair unique area:desc,name".
      for (int k = 0; k < defs[i].column_count; ++k)
        s += std::string(k == 0 ? " " : ",") + narrow(defs[i].column_names[k]) + (defs[i].ascending[k] ? "" : ":desc");
      out.push_back(s);
    }
    // The strings in out are copies, so the description can be freed before they are returned.
    DB_table_free_index_defs(count, defs);
    return out;
  }
  // The index is matched by name alone, without its schema, so a test must not use one index name
  // in two schemas.
  std::string method_of(const std::string& index) const {
    return one("SELECT am.amname FROM pg_class c JOIN pg_am am ON am.oid = c.relam WHERE c.relname = '" + index +
               "'");
  }
};

// A TZ_INDEX_DEF over the given key columns, owning its arrays.
struct IndexDef {
  // def points into ptrs and asc, and ptrs points into these strings, so the object must outlive
  // every TZ_INDEX_DEF copied from it, and names must not change after construction.
  std::vector<std::u16string> names;
  std::vector<char16_t*> ptrs;
  // One entry per column, 0 for descending: DB_table_create_indexes reads as many entries here as
  // there are columns.
  std::vector<int32_t> asc;
  TZ_INDEX_DEF def{};
  IndexDef(const char16_t* name, std::vector<std::u16string> columns, std::vector<int32_t> ascending, int unique)
      : names(std::move(columns)), asc(std::move(ascending)) {
    // The loop takes references to the member's strings. Pointers into loop copies or into the
    // moved-from parameter would not reach the strings that def has to keep using.
    for (std::u16string& c : names) ptrs.push_back(c.data());
    def.column_count = int16_t(names.size());
    def.column_names = ptrs.data();
    def.ascending = asc.data();
    def.unique = unique;
    // At most TZ_INDEX_NAME_LEN - 1 units are copied into an array that def{} has zeroed, so the
    // name stays terminated.
    TZS_wstrncpy(def.index_name, name, TZ_INDEX_NAME_LEN - 1);
  }
};

}  // namespace

// The steps build on each other: the later descriptions, lookups and drops expect the indexes made
// further up, which is why creation is checked with ASSERT.
TEST_F(TableIndexes, BtreeAndGistIndexesAreMadeAndDescribedBack) {
  // The unquoted upper-case name folds, so the description below lists parcels_id.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"id", 1, 1, u"PARCELS_ID", u"", 0), 0) << conn.log();
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"name", 0, 0, u"parcels_name", u"", 0), 0);
  // The request asks for a unique index, but the GiST branch of index_sql writes neither UNIQUE
  // nor a direction, so the description shows only the name and the column.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"shape", 1, 1, u"parcels_shape", u"", 0), 0);
  // split_columns turns the text into the two keys name and id, and the single ascending argument
  // applies to both. With more than one column the geometry check is not made.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"name, id", 0, 1, u"parcels_two", u"", 0), 0);
  EXPECT_EQ(described(u"parcels"), (std::vector<std::string>{"parcels_id unique id", "parcels_name name:desc",
                                                             "parcels_shape shape", "parcels_two name,id"}));
  EXPECT_EQ(method_of("parcels_shape"), "gist");  // a geometry column: never unique, never B-tree
  EXPECT_EQ(method_of("parcels_name"), "btree");

  IndexDef two(u"parcels_pair", {u"area", u"name"}, {0, 1}, 1);
  IndexDef spatial(u"parcels_shape2", {u"shape"}, {1}, 0);
  // These are shallow copies that share the arrays of two and spatial, both of which stay in scope
  // for the call.
  const TZ_INDEX_DEF list[] = {two.def, spatial.def};
  ASSERT_EQ(DB_table_create_indexes(conn.get(), u"parcels", 2, list, u"", 0), 0) << conn.log();
  // Position 2 relies on the description being ordered by index name: parcels_pair comes after
  // parcels_name and before parcels_shape, although it was made later.
  EXPECT_EQ(described(u"parcels").at(2), "parcels_pair unique area:desc,name");
  EXPECT_EQ(method_of("parcels_shape2"), "gist");

  // The index parameter of the keyword by table kind.
  db.exec("INSERT INTO tze.dbtune VALUES ('IXS', 'B_INDEX_USER', 'WITH (fillfactor=80)'), "
          "('IXS', 'A_INDEX_USER', 'WITH (fillfactor=70)')");
  // With the keyword IXS, kind 0 takes the B_INDEX_USER text and kind 1 the A_INDEX_USER text. The
  // text is appended after the key list, so the fill factor in reloptions (80 or 70) tells which
  // one was used.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"area", 0, 1, u"by_b", u"IXS", 0), 0) << conn.log();
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"area", 0, 1, u"by_a", u"IXS", 1), 0);
  EXPECT_EQ(one("SELECT reloptions FROM pg_class WHERE relname = 'by_b'"), "{fillfactor=80}");
  EXPECT_EQ(one("SELECT reloptions FROM pg_class WHERE relname = 'by_a'"), "{fillfactor=70}");

  // Lookups by index name, and the row-id index of a registration.
  char16_t table[TZ_INDEX_NAME_LEN];
  EXPECT_EQ(DB_table_get_name_from_index_name(conn.get(), u"Parcels_Name", table), 0);
  EXPECT_EQ(narrow(table), "parcels");
  EXPECT_EQ(DB_table_get_name_from_index_name(conn.get(), u"nothing", table), TZE_INDEX_NOEXIST);
  _TZ_Registration reg{};
  TZS_wstrncpy(reg.owner, u16(user()).c_str(), TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg.table_name, u"parcels", TZ_REG_TABLE_LEN - 1);
  char16_t found[TZ_INDEX_NAME_LEN];
  // An empty row-id column is refused before any query is made.
  EXPECT_EQ(db_find_rowid_index(conn.get(), &reg, found), -1);  // no row-id column
  TZS_wstrncpy(reg.rowid_column, u"id", TZ_REG_COLUMN_LEN - 1);
  // Only a unique index whose first key is the row-id column counts. parcels_two also holds id,
  // but as its second key and without being unique.
  EXPECT_EQ(db_find_rowid_index(conn.get(), &reg, found), 0);
  EXPECT_EQ(narrow(found), "parcels_id");
  TZS_wstrncpy(reg.rowid_column, u"name", TZ_REG_COLUMN_LEN - 1);
  // parcels_pair is unique and contains name, but its first key is area, so it does not qualify
  // either.
  EXPECT_EQ(db_find_rowid_index(conn.get(), &reg, found), -1);  // its index is not unique

  // Drops, and a drop of what is gone.
  EXPECT_EQ(DB_table_drop_index(conn.get(), nullptr, u"PARCELS_NAME"), 0);
  EXPECT_EQ(DB_table_drop_index(conn.get(), nullptr, u"parcels_name"), TZE_INDEX_NOEXIST);
}

// The three lists run against the same table, and each one starts from the indexes the list before
// it left behind.
TEST_F(TableIndexes, AFailedListDropsWhatItMade) {
  IndexDef first(u"ok_first", {u"id"}, {1}, 0);
  IndexDef missing(u"bad_second", {u"nothing"}, {1}, 0);
  IndexDef third(u"never", {u"name"}, {1}, 0);
  const TZ_INDEX_DEF list[] = {first.def, missing.def, third.def};
  // ok_first is created, bad_second fails on its column, and undo_created then drops ok_first. The
  // third entry is never reached, so the description is empty.
  EXPECT_EQ(DB_table_create_indexes(conn.get(), u"parcels", 3, list, u"", 0), TZE_ATTR_NOEXIST);
  EXPECT_EQ(described(u"parcels"), std::vector<std::string>{});

  // A spatial index of two columns ends the list before its statement; what was made before stays.
  IndexDef spatial(u"sp_two", {u"shape", u"id"}, {1, 1}, 0);
  const TZ_INDEX_DEF list2[] = {first.def, spatial.def, third.def};
  // The name ok_first is free again after the undo above, so the first entry succeeds. The
  // two-column spatial entry then returns directly, past the branch that calls undo_created.
  EXPECT_EQ(DB_table_create_indexes(conn.get(), u"parcels", 3, list2, u"", 0), TZE_INVALID_COLUMN_TYPE);
  EXPECT_EQ(described(u"parcels"), std::vector<std::string>{"ok_first id"});

  // A name taken: -63, and the indexes the list made before are gone again.
  IndexDef again(u"ok_first", {u"area"}, {1}, 0);
  IndexDef before(u"made_before", {u"area"}, {1}, 0);
  const TZ_INDEX_DEF list3[] = {before.def, again.def};
  EXPECT_EQ(DB_table_create_indexes(conn.get(), u"parcels", 2, list3, u"", 0), TZE_INDEX_EXISTS);
  // The undo drops only names this list created itself. made_before goes, while ok_first, whose
  // second creation failed, is still the index on id from the list before.
  EXPECT_EQ(described(u"parcels"), std::vector<std::string>{"ok_first id"});
}

TEST_F(TableIndexes, RefusalsOfIndexCreation) {
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"id", 0, 1, u"taken", u"", 0), 0);
  db.exec("CREATE SCHEMA other; CREATE TABLE other.parcels (id integer, shape public.geometry)");
  // PostgreSQL keeps at most 63 bytes of an identifier, so 64 is the shortest length that is too
  // long.
  const std::u16string long_name(64, u'i');
  const struct {
    const char* what;
    const char16_t* table;
    const char16_t* column;
    const char16_t* index;
    const char16_t* keyword;
    int status;
  } cases[] = {
      {"name taken", u"parcels", u"area", u"taken", u"", TZE_INDEX_EXISTS},
      {"missing table", u"missing", u"id", u"ix1", u"", TZE_TABLE_NOEXIST},
      {"missing column", u"parcels", u"nothing", u"ix2", u"", TZE_ATTR_NOEXIST},
      {"unknown keyword", u"parcels", u"area", u"ix3", u"NO_SUCH", TZE_INVALID_LAYER_KEYWORD},
      {"index name of 64 bytes", u"parcels", u"area", long_name.c_str(), u"", TZE_INVALID_IDENTIFIER},
      {"hostile column", u"parcels", u"id) WITH (fillfactor=10", u"ix4", u"", TZE_ATTR_NOEXIST},
  };
  // A column text without a comma is one name, whatever else it holds. "id) WITH (fillfactor=10"
  // loses its blanks, is written as a single identifier and is answered as a missing column, not
  // read as SQL.
  for (const auto& c : cases)
    EXPECT_EQ(DB_table_create_index(conn.get(), c.table, c.column, 0, 1, c.index, c.keyword, 0), c.status) << c.what;
  // Another owner's geometry column of the same name does not make this table's integer column spatial.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"parcels", u"id", 0, 1, u"ix_id", u"", 0), 0);
  EXPECT_EQ(method_of("ix_id"), "btree");
  // The owner in the table name goes into the geometry check and into the statement, so shape is
  // looked up in other.parcels.
  ASSERT_EQ(DB_table_create_index(conn.get(), u"other.parcels", u"shape", 0, 1, u"ix_other", u"", 0), 0);
  EXPECT_EQ(method_of("ix_other"), "gist");
}

// The rows run in order against one database and an analyzed table stays analyzed, so a row's
// still_not may only name a table that no earlier row has touched. New rows have to respect this.
TEST_F(TableIndexes, StatisticsByScope) {
  const std::string u = user();
  db.exec("CREATE TABLE \"" + u + "\".a7 (id integer); CREATE TABLE \"" + u + "\".d7 (id integer); "
          "CREATE TABLE \"" + u + "\".versioned (id integer); CREATE INDEX ver_id ON \"" + u + "\".versioned (id); "
          "CREATE INDEX a7_id ON \"" + u + "\".a7 (id); "
          "CREATE TABLE \"" + u + "\".pictures (id integer); "
          "INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (3, '" + db.name() + "', '" + u + "', 'pictures', 'id', "
          "0, 0, 0)");
  // The number in the name is the raster column's id, 3 for pictures. With the index name ALL only
  // the first two kinds, bnd and blk, are analyzed; without an index name all four are.
  for (const char* kind : {"bnd", "blk", "aux", "ras"})
    db.exec("CREATE TABLE \"" + u + "\".tze_" + kind + "_3 (id integer)");
  // A raster column whose band table is gone: the ANALYZE of its raster tables fails on the first one.
  db.exec("CREATE TABLE \"" + u + "\".gallery (id integer); "
          "INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (4, '" + db.name() + "', '" + u + "', 'gallery', 'id', "
          "0, 0, 0)");
  for (const char* kind : {"blk", "aux", "ras"})
    db.exec("CREATE TABLE \"" + u + "\".tze_" + kind + "_4 (id integer)");
  // Registration id 7 ties versioned to its side tables: a7 for the adds and d7 for the deletes.
  register_table(7, u, "versioned", 0x8);
  // A table whose name keeps its case, found by that name.
  db.exec("CREATE TABLE \"" + u + "\".\"MixedVersions\" (id integer); CREATE TABLE \"" + u + "\".a8 (id integer); "
          "CREATE INDEX \"Ver_Id\" ON \"" + u + "\".\"MixedVersions\" (id)");
  // There is no d8, so only the adds scope can succeed for this table.
  register_table(8, u, "MixedVersions", 0x8);
  register_table(9, u, "xmldocs", 0x2000);
  db.exec("CREATE TABLE \"" + u + "\".xmldocs (id integer)");
  // ANALYZE gives a table its row count (-1 until then).
  auto analyzed = [&](const std::string& table) {
    return one("SELECT reltuples >= 0 FROM pg_class WHERE oid = '\"" + u + "\".\"" + table + "\"'::regclass") == "1";
  };
  const struct {
    const char* what;
    const char16_t* table;
    const char16_t* index;
    const char16_t* option;
    // The bits are 0x02 adds, 0x04 deletes, 0x20 table, 0x40 raster and 0x80 XML, and they
    // combine: 0x60 is raster and table. 246 (0xF6) asks for all and forgives kinds the table
    // lacks: parcels answers 0 to 246 but TZE_TABLE_NOT_MULTIVERSION to 0x02 alone.
    int scope;
    int status;
    // For the named index a7_id this is pictures, an unrelated table: once the index is found, a
    // plain ANALYZE without a table name runs and covers the whole database.
    const char* now_analyzed;  // a table analyzed after the call, or "" for nothing checked
    // For gallery this is tze_blk_4: the missing band table comes first and stops the raster loop
    // before the block table, yet gallery itself is still analyzed.
    const char* still_not;     // a table still not analyzed after it
  } cases[] = {
      {"no scope, no index: nothing", u"parcels", u"", u"MEDIUM", 0, 0, "", "parcels"},
      {"drop distributions: nothing", u"parcels", u"", u"DROP", 0x20, 0, "", "parcels"},
      {"unknown option", u"parcels", u"", u"SOMETIMES", 0x20, TZE_INVALID_PARAM_VALUE, "", "parcels"},
      {"adds scope, not multiversion", u"parcels", u"", u"", 0x02, TZE_TABLE_NOT_MULTIVERSION, "", "parcels"},
      {"xml scope without xml columns", u"parcels", u"", u"", 0x80, TZE_NO_XML_COLUMN, "", "parcels"},
      {"the table", u"parcels", u"", u"RESOLUTION 2 0.95", 0x20, 0, "parcels", "versioned"},
      {"all scopes, not multiversion", u"parcels", u"", u"LOW", 246, 0, "", "versioned"},
      {"adds table of a multiversion table", u"versioned", u"", u"HIGH", 0x02, 0, "a7", "d7"},
      {"deletes table", u"versioned", u"", u"", 0x04, 0, "d7", "versioned"},
      {"all indexes, all scopes", u"versioned", u"ALL", u"", 246, 0, "versioned", ""},
      {"all indexes of the raster tables: band and block", u"pictures", u"ALL", u"", 0x40, 0, "tze_blk_3",
       "tze_aux_3"},
      {"the four raster tables", u"pictures", u"", u"", 0x40, 0, "tze_ras_3", "pictures"},
      {"raster scope without a raster column", u"xmldocs", u"", u"", 0x40, 0, "", "xmldocs"},
      {"all indexes, all scopes: the raster tables' failure is answered, the table is still analyzed", u"gallery",
       u"ALL", u"", 246, TZE_TABLE_NOEXIST, "gallery", "tze_blk_4"},
      {"all indexes, raster and table scopes: the same", u"gallery", u"ALL", u"", 0x60, TZE_TABLE_NOEXIST, "", ""},
      {"xml tables are not kept yet", u"xmldocs", u"", u"", 0x80, TZE_NOT_IMPLEMENTED, "", "xmldocs"},
      {"adds table of a table that keeps its case", u"\"MixedVersions\"", u"", u"", 0x02, 0, "a8", ""},
      {"the same name folded is another table", u"MixedVersions", u"", u"", 0x02, TZE_TABLE_NOT_MULTIVERSION, "", ""},
      {"named index, all scopes", u"versioned", u"ver_id", u"", 246, TZE_INDEX_NOEXIST, "", "pictures"},
      {"named index that is missing", u"versioned", u"nothing", u"", 0x20, TZE_INDEX_NOEXIST, "", "pictures"},
      {"named index of the adds table", u"versioned", u"a7_id", u"", 0x02, 0, "pictures", ""},
      {"its index by the name that keeps its case", u"\"MixedVersions\"", u"\"Ver_Id\"", u"", 0x20, 0, "", ""},
      {"the folded index name is another index", u"\"MixedVersions\"", u"Ver_Id", u"", 0x20, TZE_INDEX_NOEXIST,
       "", ""},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, but a row that analyzed too much or too
    // little can make later rows fail as well, so read the first failure first.
    EXPECT_EQ(DB_table_update_dbms_stats(conn.get(), c.table, c.index, c.option, c.scope), c.status) << c.what;
    if (c.now_analyzed[0] != 0) { EXPECT_TRUE(analyzed(c.now_analyzed)) << c.what; }
    if (c.still_not[0] != 0) { EXPECT_FALSE(analyzed(c.still_not)) << c.what; }
  }
}
