// raster_columns_dbtest.cpp: the raster column catalogue: rows written directly and through the routines, read
// by id and name (through the cache), scanned and listed with a second user's permissions, updated, renamed and
// deleted; the business-table checks, the column's addition, and the revoke rule.
#include "raster/raster_columns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/table_grants.h"
#include "catalog/transactions.h"
#include "hx/hx.h"
#include "schema/registration_lookup.h"
#include "test_raster.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// The raster column records hold only a pointer to their coordinate reference, so the fixture owns
// every reference a test makes. They stay valid for the whole test body and are freed once, at its
// end.
class RasterColumns : public RasterDb {
 protected:
  // Gives each reference the same offset and units, so a test varies only the text. An empty text
  // makes a blank target for a read to fill. The creation is checked with EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  HxCoordRef* reference(const char* text) {
    HxCoordRef* cr = nullptr;
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    cr->falsex = cr->falsey = -400;
    cr->xyunits = 1e9;
    cr->zunits = cr->munits = 1;
    std::strcpy(cr->srtext, text);
    refs_.push_back(cr);
    return cr;
  }
  void TearDown() override {
    // The references go before the base class tears down; the records in the test body that
    // pointed to them are out of use by now.
    for (HxCoordRef* cr : refs_) HxCoordRefFree(cr);
    RasterDb::TearDown();
  }
  std::vector<HxCoordRef*> refs_;
};

TEST_F(RasterColumns, RowsAreWrittenReadUpdatedRenamedAndDeleted) {
  _TZ_RasterColumnRecord r = column(4, "images");
  r.coordref = reference("EPSG:3857");
  r.rastercolumn_mask = RASTER_MASK_KEEP_TABLES;
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0) << conn.log();
  // Empty texts are stored NULL; the srid is the one found or made for the reference.
  EXPECT_EQ(one("SELECT description IS NULL AND config_keyword IS NULL FROM tze.raster_columns"), "1");
  // The reference was given as text only, so the join proves that the insert resolved it to a row
  // of spatial_references. The pattern ends in % because the stored text may be longer than what
  // was given, for instance by trailing blanks.
  EXPECT_EQ(one("SELECT sr.srtext LIKE 'EPSG:3857%' FROM tze.raster_columns rc JOIN tze.spatial_references sr "
                "ON sr.srid = rc.srid"), "1");

  // Two ways to collide: the same id 4 under another table name, then a fresh id 5 on the table
  // name already taken. Both the direct insert and the routine must report the same code.
  _TZ_RasterColumnRecord dup = column(4, "other");
  EXPECT_EQ(DB_rastercolumn_def_insert(conn.get(), &dup), TZE_RASTER_COLUMN_EXISTS);
  _TZ_RasterColumnRecord dup_name = column(5, "images");
  EXPECT_EQ(DB_sp_rastercolumn_def_insert(conn.get(), &dup_name), TZE_RASTER_COLUMN_EXISTS);

  // A read fills the reference the caller supplies. The pointer in the record must still be this
  // one afterwards, with its blank text overwritten by the stored one.
  HxCoordRef* mine = reference("");
  _TZ_RasterColumnRecord got{};
  got.coordref = mine;
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 4, &got), 0);
  EXPECT_EQ(db_fixed_text(got.table_name), u"images");
  EXPECT_EQ(db_fixed_text(got.description), u"");
  EXPECT_EQ(got.permissions, TZ_RASTER_PERM_ALL);
  EXPECT_EQ(got.rastercolumn_mask, RASTER_MASK_KEEP_TABLES);
  EXPECT_NE(got.cdate, 0);
  ASSERT_EQ(got.coordref, mine);
  EXPECT_STREQ(mine->srtext, "EPSG:3857");
  EXPECT_EQ(mine->falsex, -400);

  // A NULL minimum id reads as 1 (the stamp moves: the row changed behind the layer).
  db.exec("UPDATE tze.raster_columns SET minimum_id = NULL");
  ++stamp();
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 4, &got), 0);
  EXPECT_EQ(got.minimum_id, 1u);

  // Only this column uses its reference: the update changes it in place.
  TZS_wstrncpy(got.description, u"aerial", TZ_RASTER_DESCRIPTION_LEN - 1);
  std::strcpy(mine->srtext, "EPSG:3395");
  // The srid is noted before the update, because the same srid with a new text is what tells a
  // change in place from a second reference row.
  const std::string srid = one("SELECT srid FROM tze.raster_columns");
  ASSERT_EQ(DB_sp_rastercolumn_def_update(conn.get(), &got), 0) << conn.log();
  ASSERT_EQ(DB_trans_def_commit(conn.get()), 0);  // the routines leave the commit to their caller
  EXPECT_EQ(one("SELECT srid FROM tze.raster_columns"), srid);
  EXPECT_EQ(one("SELECT rtrim(srtext) FROM tze.spatial_references WHERE srid = " + srid), "EPSG:3395");
  // Without a reference on either side the update keeps none and succeeds.
  _TZ_RasterColumnRecord bare = column(6, "plain");
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &bare), 0);
  EXPECT_EQ(DB_sp_rastercolumn_def_update(conn.get(), &bare), 0);
  ASSERT_EQ(DB_trans_def_commit(conn.get()), 0);
  EXPECT_EQ(one("SELECT srid IS NULL FROM tze.raster_columns WHERE rastercolumn_id = 6"), "1");

  // The test does not move the stamp before reading again, so the rename itself must keep the
  // cache from serving the old name. The description set by the update has to survive, since only
  // the name changes.
  ASSERT_EQ(DB_sp_rastercolumn_def_rename(conn.get(), 4, u"renamed"), 0);
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 4, &got), 0);
  EXPECT_EQ(db_fixed_text(got.table_name), u"renamed");
  EXPECT_EQ(db_fixed_text(got.description), u"aerial");

  // As after the rename, the read that follows must not find a cached copy of the row.
  ASSERT_EQ(DB_sp_rastercolumn_def_delete(conn.get(), 4), 0);
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 4, &got), TZE_RASTER_COLUMN_NOEXIST);
  // These two take only the connection, with no id or record to say which row is meant, and must
  // answer TZE_FAILURE. The changes above went through the DB_sp_ routines instead.
  EXPECT_EQ(DB_rastercolumn_def_delete(conn.get()), TZE_FAILURE);
  EXPECT_EQ(DB_rastercolumn_def_update(conn.get()), TZE_FAILURE);
}

TEST_F(RasterColumns, ReadsByNameFollowTheNameRules) {
  // Two columns on one table and one on another: "images" alone is ambiguous, while "maps" alone
  // names a single column.
  _TZ_RasterColumnRecord a = column(1, "images", "img");
  _TZ_RasterColumnRecord b = column(2, "images", "thumb");
  _TZ_RasterColumnRecord other = column(3, "maps", "img");
  for (auto* r : {&a, &b, &other}) ASSERT_EQ(DB_sp_rastercolumn_def_insert(conn.get(), r), 0) << conn.log();
  const std::u16string owner = u16(user());
  _TZ_RasterColumnRecord got{};
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"images", nullptr, owner.c_str(), &got),
            TZE_MULTIPLE_RASTER_COLS);
  // Unquoted names match whatever their case, and naming the raster column settles the ambiguity:
  // IMAGES with Thumb finds id 2.
  ASSERT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"IMAGES", u"Thumb", owner.c_str(), &got), 0);
  EXPECT_EQ(got.rastercolumn_id, 2);
  EXPECT_EQ(got.coordref, nullptr);
  // The owner inside a qualified name wins over the default owner argument, so the read succeeds
  // although "nobody" owns nothing here.
  const std::u16string qualified = u16(db.name() + ":" + user() + ".maps");
  ASSERT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, qualified.c_str(), nullptr, u"nobody", &got), 0);
  EXPECT_EQ(got.rastercolumn_id, 3);
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"maps", nullptr, u"nobody", &got),
            TZE_RASTER_COLUMN_NOEXIST);  // the default owner counts
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"\"MAPS\"", nullptr, owner.c_str(), &got),
            TZE_RASTER_COLUMN_NOEXIST);  // a quoted name keeps its case
  // An empty table name and a null default owner are refused as bad arguments, not reported as a
  // column that does not exist.
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"", nullptr, owner.c_str(), &got),
            TZE_INVALID_POINTER);
  EXPECT_EQ(DB_rastercolumn_get_info_by_name(conn.get(), nullptr, u"maps", nullptr, nullptr, &got),
            TZE_INVALID_POINTER);
}

TEST_F(RasterColumns, ARecordWithoutReferenceReadsNoneWhileTheCacheKeepsIt) {
  _TZ_RasterColumnRecord r = column(7, "images");
  r.coordref = reference("EPSG:4326");
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0);
  _TZ_RasterColumnRecord got{};
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 7, &got), 0);
  EXPECT_EQ(got.coordref, nullptr);
  // The cache entry has a reference of its own, filled even though the caller asked for none. That
  // lets a later read that does supply one be answered from the cache.
  ASSERT_NE(conn->rastercolumn_cache, nullptr);
  ASSERT_NE(conn->rastercolumn_cache->record.coordref, nullptr);
  EXPECT_STREQ(conn->rastercolumn_cache->coordref.srtext, "EPSG:4326");

  // The next read is the cache's: a change made behind the layer is not seen until the stamp moves.
  db.exec("UPDATE tze.raster_columns SET description = 'changed'");
  got.coordref = reference("");
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 7, &got), 0);
  EXPECT_EQ(db_fixed_text(got.description), u"");
  EXPECT_STREQ(got.coordref->srtext, "EPSG:4326");
  // Moving the stamp makes the cached row stale, so the same call now goes back to the table and
  // sees the changed description.
  ++stamp();
  ASSERT_EQ(DB_rastercolumn_get_info_by_id(conn.get(), nullptr, 7, &got), 0);
  EXPECT_EQ(db_fixed_text(got.description), u"changed");
}

TEST_F(RasterColumns, ScanAndListShowASecondUserOnlyWhatItMayRead) {
  _TZ_RasterColumnRecord open = column(1, "open");
  _TZ_RasterColumnRecord closed = column(2, "closed");
  ASSERT_NO_FATAL_FAILURE(make_column(open, "open"));
  ASSERT_NO_FATAL_FAILURE(make_column(closed, "closed"));
  const TestRole& reader = role("reader");
  // The grant covers column 1 only and gives SELECT without the grant option. Column 2 stays
  // closed to the reader, and the list and the read by id are checked against that difference.
  ASSERT_EQ(DB_rastercolumn_grant_access(conn.get(), &open, TZ_RASTER_PERM_SELECT, 0, u16(reader.name()).c_str()), 0)
      << conn.log();

  // The owner scans both, in id order.
  _TZ_RasterColumnRecord got{};
  ASSERT_EQ(db_rastercolumn_First(conn.get(), &got), 0);
  EXPECT_EQ(got.rastercolumn_id, 1);
  ASSERT_EQ(db_rastercolumn_Next(conn.get(), &got), 0);
  EXPECT_EQ(got.rastercolumn_id, 2);
  EXPECT_EQ(db_rastercolumn_Next(conn.get(), &got), TZE_FINISHED);

  // The reader logs in on a connection of its own, so the server judges its real privileges and
  // its cache starts out empty.
  LayerConnection other(db, reader.name(), reader.password());
  ASSERT_TRUE(other.connected());
  set_user(other.get(), reader.name());
  _TZ_RasterColumnRecord* list = nullptr;
  // Starting from -1 shows that the call wrote the count, which a start of 0 would hide if nothing
  // were listed.
  int count = -1;
  ASSERT_EQ(DB_rastercolumn_get_info_list(other.get(), &list, &count), 0) << narrow(other->xerr.message);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].rastercolumn_id, 1);
  EXPECT_EQ(list[0].permissions, TZ_RASTER_PERM_SELECT);
  DB_rastercolumn_free_info_list(list, count);
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(other.get(), nullptr, 2, &got), TZE_NO_PERMISSIONS);
  EXPECT_EQ(got.rastercolumn_id, 2);  // filled all the same
  EXPECT_EQ(other->rastercolumn_cache, nullptr);  // a refusal is not cached
  // The second connection's cached record and raster cursors are released by hand while it is
  // still connected.
  db_rastercolumn_cache_free(other.get());
  db_raster_release(other.get());
  release(other.get());

  // Revoking SELECT alone from a grantee that keeps UPDATE is refused.
  ASSERT_EQ(DB_rastercolumn_grant_access(conn.get(), &open, TZ_RASTER_PERM_UPDATE, 0, u16(reader.name()).c_str()), 0);
  EXPECT_EQ(DB_rastercolumn_revoke_access(conn.get(), &open, TZ_RASTER_PERM_SELECT, u16(reader.name()).c_str()),
            TZE_REVOKE_WRITE_FIRST);
  // Revoking both rights in one call passes the rule, as no write right is left without SELECT.
  // The check on the tile table then shows that the revoke reached the column's own storage as
  // well as the business table.
  ASSERT_EQ(DB_rastercolumn_revoke_access(conn.get(), &open, TZ_RASTER_PERM_UPDATE | TZ_RASTER_PERM_SELECT,
                                          u16(reader.name()).c_str()), 0);
  EXPECT_EQ(one("SELECT has_table_privilege('" + reader.name() + "', '" + q("tze_blk_1") + "', 'DELETE')"), "0");
}

TEST_F(RasterColumns, VerificationChecksOwnerNameTypeAndNulls) {
  // One table serves all the cases: a column of the wrong integer size, one that is NOT NULL, and
  // one that fits.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("pics") +
                                                     " (small smallint, strict integer NOT NULL, fine integer)")));
  struct Case {
    const char* column;
    const char* owner;
    int expected;
  } cases[] = {
      {"newcol", nullptr, 0},          {"fine", nullptr, 0},
      {"small", nullptr, TZE_WRONG_COLUMN_TYPE}, {"strict", nullptr, TZE_COLUMN_NOT_NULLABLE},
      {"pics", nullptr, TZE_RASTER_COLUMN_IS_TABLE}, {"fine", "someone", TZE_NOT_TABLE_OWNER},
  };
  // A column that does not exist yet ("newcol") passes, since it can still be added. "pics" fails
  // because it repeats the table's name. The last case reuses the fitting column "fine", so only
  // the foreign owner can be the cause of its failure.
  for (const Case& c : cases) {
    _TZ_RasterColumnRecord r = column(1, "pics", c.column);
    // A null owner in the case keeps the owner that column() put in the record.
    if (c.owner != nullptr) TZS_wstrncpy(r.owner, u16(c.owner).c_str(), TZ_RASTER_OWNER_LEN - 1);
    EXPECT_EQ(DB_rastercolumn_verify_table(conn.get(), &r), c.expected) << c.column;
  }
  // An empty owner stands for the session's user, and the check writes that name back into the
  // caller's record.
  _TZ_RasterColumnRecord no_owner = column(1, "pics", "fine");
  no_owner.owner[0] = 0;
  EXPECT_EQ(DB_rastercolumn_verify_table(conn.get(), &no_owner), 0);
  EXPECT_EQ(db_fixed_text(no_owner.owner), u16(user()));
}

TEST_F(RasterColumns, TheColumnIsAddedOnlyWhileItHoldsNoValues) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("pics") + " (id integer, img integer)")));
  // The value 5 is in no raster table, so taking the column over must be refused until set_null
  // has cleared it.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("pics") + " VALUES (1, 5)")));
  _TZ_RasterColumnRecord r = column(3, "pics", "img");
  ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0);
  EXPECT_EQ(DB_rastercolumn_alter_user_table(conn.get(), &r, nullptr), TZE_INVALID_RASTER_COLUMN);
  ASSERT_EQ(DB_rastercolumn_set_null(conn.get(), &r, nullptr), 0);
  // The column exists already: still success, and the triggers are made.
  ASSERT_EQ(DB_rastercolumn_alter_user_table(conn.get(), &r, nullptr), 0) << conn.log();
  // The names counted end in the raster column's id, 3, which keeps the triggers of other columns
  // out of the count.
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'raster_layer_%_3'"), "3");
  // A new column is added as a nullable integer.
  _TZ_RasterColumnRecord added = column(4, "pics", "thumb");
  // No catalogue row was inserted for id 4: the call works from the record alone.
  ASSERT_EQ(DB_rastercolumn_alter_user_table(conn.get(), &added, nullptr), 0) << conn.log();
  // The type name and the not-null flag are joined into one text, so "integerfalse" reads as type
  // integer, NOT NULL false.
  EXPECT_EQ(one("SELECT format_type(atttypid, atttypmod) || attnotnull FROM pg_attribute WHERE attname = 'thumb'"),
            "integerfalse");
}

TEST_F(RasterColumns, AMultiversionedTableGetsTheColumnInBothTablesAndNoTriggers) {
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("pics") + " (objectid integer)")));
  // The adds table is named after the registration id, so registration 1 needs "a1". It must exist
  // before the alter, which adds the raster column to it too.
  ASSERT_NO_FATAL_FAILURE(
      layer_exec(conn.get(), u16("CREATE TABLE " + q("a1") + " (objectid integer, tze_state_id bigint)")));
  register_table(1, user(), "pics", TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, "objectid");
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(conn.get(), 1, &reg), 0);
  _TZ_RasterColumnRecord r = column(3, "pics", "img");
  ASSERT_EQ(DB_rastercolumn_alter_user_table(conn.get(), &r, &reg), 0) << conn.log();
  EXPECT_EQ(one("SELECT count(*) FROM pg_attribute WHERE attname = 'img' AND attrelid IN ('" + q("pics") +
                "'::regclass, '" + q("a1") + "'::regclass)"), "2");
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'raster_layer_%'"), "0");
  // The third value, 7, falls in the img column that the alter has just appended. The business
  // table is still empty, so the refusal that follows can only come from the adds table.
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("INSERT INTO " + q("a1") + " VALUES (1, 0, 7)")));
  EXPECT_EQ(DB_rastercolumn_alter_user_table(conn.get(), &r, &reg), TZE_INVALID_RASTER_COLUMN);  // the adds row
  ASSERT_EQ(DB_rastercolumn_set_null(conn.get(), &r, &reg), 0);
  EXPECT_EQ(rows("a1", "img IS NOT NULL"), "0");
}

TEST_F(RasterColumns, TheAdministratorsSelectIsGrantedAndRevoked) {
  // The role must exist before the first check, because has_table_privilege raises an error for an
  // unknown role instead of answering false.
  ensure_admin_role();
  ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q("pics") + " (id integer, img integer)")));
  _TZ_RasterColumnRecord r = column(3, "pics");
  // The query is kept as text and run after each call: the last argument 1 grants the right and 0
  // takes it away.
  const std::string has = "SELECT has_table_privilege('tze', '" + q("pics") + "', 'SELECT')";
  ASSERT_EQ(DB_rastercolumn_grant_tze_privileges(conn.get(), &r, 1), 0) << conn.log();
  EXPECT_EQ(one(has), "1");
  ASSERT_EQ(DB_rastercolumn_grant_tze_privileges(conn.get(), &r, 0), 0) << conn.log();
  EXPECT_EQ(one(has), "0");
}

}  // namespace

TEST_F(RasterColumns, ViewIdsAreTheViewColumnsShownDirectlyOverAColumn) {
  // 1 a table's column; 2 and 5 views over it; 3 a column naming 1 as base without the view mark; 4 a view of 2.
  struct Row {
    int id, base, mask;
  } rows[] = {{1, 0, 0}, {2, 1, RASTER_MASK_VIEW}, {3, 1, 0}, {4, 2, RASTER_MASK_VIEW}, {5, 1, RASTER_MASK_VIEW}};
  for (const Row& row : rows) {
    _TZ_RasterColumnRecord r = column(row.id, "t" + std::to_string(row.id));
    r.base_rastercolumn_id = row.base;
    r.rastercolumn_mask = row.mask;
    ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0) << conn.log();
  }
  struct Case {
    int of;
    std::vector<int32_t> ids;
  } cases[] = {{1, {2, 5}}, {2, {4}}, {4, {}}, {9, {}}};
  // For column 1 the answer is 2 and 5: 3 lacks the view mark, and 4 has 2 as its base, so it is
  // not directly over 1. Column 9 does not exist and still succeeds with no ids.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.of);
    int32_t count = -1;
    int32_t* ids = nullptr;
    ASSERT_EQ(DB_view_rastercolumn_get_ids(conn.get(), c.of, &count, &ids), 0) << conn.log();
    // The vector comparison fixes ascending order as well as content. With no ids the pointer is
    // null and the count 0, which still makes a valid empty range.
    EXPECT_EQ(std::vector<int32_t>(ids, ids + count), c.ids);
    EXPECT_EQ(ids == nullptr, c.ids.empty());
    // The caller owns the array and frees it with free, which also accepts the null of an empty
    // answer.
    std::free(ids);
  }
  int32_t count = 0;
  EXPECT_EQ(DB_view_rastercolumn_get_ids(conn.get(), 1, &count, nullptr), TZE_INVALID_POINTER);
}
