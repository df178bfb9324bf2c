// layer_indexes_dbtest.cpp: a layer's GiST indexes on its business and adds tables with the keyword's storage
// clauses, an existing GiST index of another name kept, drops that find nothing, and the entries without work.
#include "catalog/layer_indexes.h"

#include <gtest/gtest.h>

#include <string>

#include "test_catalog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class LayerIndexes : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    add_defaults_keyword();
    add_reference(1, 4326);
    // The two clauses differ so that an index's fillfactor shows which one it took: 60 for the
    // business table, 50 for the adds table.
    db.exec("INSERT INTO tze.dbtune VALUES ('PACKED', 'B_RTREE', 'WITH (fillfactor=60)'), "
            "('PACKED', 'A_RTREE', 'WITH (fillfactor=50)'); "
            "CREATE TABLE \"" + user() + "\".sites (objectid integer, shape public.geometry(Point, 4326)); "
            "CREATE TABLE \"" + user() + "\".a8 (objectid integer, shape public.geometry(Point, 4326))");
    // The disable entries take only a layer id and look the layer up, so they need this row; the
    // enable entries work from the test's own record.
    add_layer(3, user(), "sites", "shape", 0x2, 1, 1);
  }
  // Lists the indexes in the user's schema as name=options, with '-' for an index without storage
  // options; no index at all gives an empty string.
  std::string index_options() const {
    return one("SELECT string_agg(c.relname || '=' || coalesce(c.reloptions::text, '-'), ',' ORDER BY c.relname) "
               "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE n.nspname = '" + user() + "'");
  }
};

}  // namespace

TEST_F(LayerIndexes, IndexesTakeTheKeywordsClausesAndDropsFindingNothingAnswerZero) {
  TestLayer l(3, user(), "sites", 0x2, 1);
  ASSERT_EQ(DB_layer_enable_attr_indices(conn.get(), &l.rec), 0) << conn.log();  // DEFAULTS: no clause
  EXPECT_EQ(index_options(), "a3_ix1=-");
  // The drop tries a3_ix1 and then a3_ix2, so even this first call meets a missing index; the
  // second call finds neither.
  EXPECT_EQ(DB_layer_disable_attr_indices(conn.get(), 3), 0);
  EXPECT_EQ(DB_layer_disable_attr_indices(conn.get(), 3), 0);
  EXPECT_EQ(index_options(), "");

  TZS_wstrncpy(l.rec.layer_config, u"PACKED", TZ_REG_KEYWORD_LEN - 1);
  ASSERT_EQ(DB_layer_enable_attr_indices(conn.get(), &l.rec), 0) << conn.log();
  // Registration id 8 leads to the adds table a8, and the index name is the business index's with
  // _a appended.
  ASSERT_EQ(DB_layer_enable_adds_indices(conn.get(), &l.rec, 8), 0) << conn.log();
  EXPECT_EQ(index_options(), "a3_ix1={fillfactor=60},a3_ix1_a={fillfactor=50}");
  EXPECT_EQ(DB_layer_disable_adds_indices(conn.get(), 3, 8), 0);
  EXPECT_EQ(DB_layer_disable_adds_indices(conn.get(), 3, 8), 0);
  // The adds index has no existence test: a second one is refused by the server.
  ASSERT_EQ(DB_layer_enable_adds_indices(conn.get(), &l.rec, 8), 0);
  // The business index is still there too, but only the adds name collides; the failing name is
  // put into the error message checked next.
  EXPECT_EQ(DB_layer_enable_adds_indices(conn.get(), &l.rec, 8), TZE_INDEX_EXISTS);
  EXPECT_NE(narrow(conn->xerr.message).find("a3_ix1_a"), std::string::npos) << narrow(conn->xerr.message);

  TZS_wstrncpy(l.rec.layer_config, u"NO_SUCH", TZ_REG_KEYWORD_LEN - 1);
  // The index has to go first: while the table has a GiST index, enabling answers 0 before the
  // keyword is read.
  EXPECT_EQ(DB_layer_disable_attr_indices(conn.get(), 3), 0);
  EXPECT_EQ(DB_layer_enable_attr_indices(conn.get(), &l.rec), TZE_INVALID_LAYER_KEYWORD);
  // An unknown layer id fails at the lookup, before a drop is tried.
  EXPECT_EQ(DB_layer_disable_attr_indices(conn.get(), 99), TZE_NO_LAYERS);
}

TEST_F(LayerIndexes, AGistIndexOfAnotherNameIsKept) {
  db.exec("CREATE INDEX mine ON \"" + user() + "\".sites USING GIST (shape)");
  TestLayer l(3, user(), "sites", 0x2, 1);
  EXPECT_EQ(db_find_rtree_index(conn.get(), &l.rec), 0);
  // The test for an index goes by table and access method, not by name, so a3_ix1 is not made
  // beside this one.
  EXPECT_EQ(DB_layer_enable_attr_indices(conn.get(), &l.rec), 0);
  EXPECT_EQ(index_options(), "mine=-");
  // Layer 4 has no row in tze.layers; the search needs only the record's owner and table name.
  TestLayer none(4, user(), "a8", 0x2, 1);
  EXPECT_EQ(db_find_rtree_index(conn.get(), &none.rec), -1);
}
