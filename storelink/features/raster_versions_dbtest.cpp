// raster_versions_dbtest.cpp: a raster table made multiversioned and back, and the state operations on its
// delta tables and their emptying: after each, no raster, band, band object or tile is left that no business or adds-table row
// reaches, and the rasters rows still hold stay.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog/access_permissions.h"
#include "core/raster_column_cache.h"
#include "features/edit_streams.h"
#include "features/lineage_strings.h"
#include "features/raster_streams.h"
#include "features/state_copy.h"
#include "features/state_fold.h"
#include "raster/raster_bands.h"
#include "schema/dbtune.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "raster/raster_tables.h"
#include "raster/raster_tiles.h"
#include "test_edit_layer.h"
#include "test_stream.h"
#include "test_versioned_table.h"
#include "tze/tze_raster_records.h"
#include "versions/registered_tables.h"
#include "versions/state_trim.h"

using namespace pelmar::testing;

namespace {

constexpr int kColumn = 3;  // the raster column's id

// The versioned table "parcels" of VersionedDb turned into a raster table: versioning off, the raster column img
// with its four tables and its triggers, the raster flag set; versioning is turned on again by the test.
class VersionedRasters : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = v.registration();
    ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 0), 0) << log();
    v.exec(u"ALTER TABLE " + v.B + u" ADD COLUMN img integer");
    rc.rastercolumn_id = kColumn;
    TZS_wstrlcpy(rc.database_name, v.database.c_str());
    TZS_wstrlcpy(rc.owner, v.user.c_str());
    TZS_wstrlcpy(rc.table_name, u"parcels");
    TZS_wstrlcpy(rc.raster_column, u"img");
    rc.minimum_id = 1;
    ASSERT_EQ(DB_rastercolumn_def_insert(c(), &rc), 0) << log();
    ASSERT_EQ(DB_rastercolumn_create_tables(c(), &rc), 0) << log();
    ASSERT_EQ(DB_rastercolumn_create_user_trigger(c(), &rc), 0) << log();
    reg.object_flags |= TZ_REG_RASTER;
  }
  // What the instance close releases of the connection's caches and held statements.
  void TearDown() override {
    db_rastercolumn_cache_free(c());
    db_raster_release(c());
    db_get_access_info_clear(c());
    db_dbtune_release_caches(c());
  }
  _DB_InstanceRecord* c() { return v.conn.get(); }
  std::string log() { return narrow(v.conn->xerr.message); }
  U16 table(const char* prefix) { return u"\"" + v.user + u"\"." + u16(prefix) + num(kColumn); }
  std::string one(const U16& sql) {
    db::Statement st(c());
    st.prepare(sql);
    EXPECT_EQ(st.fetch_one(), 0) << narrow(sql.c_str()) << ": " << log();
    return st.is_null(1) ? "" : narrow(st.text(1).c_str());
  }
  // Raster `id` with one band (id * 10 + 1) holding a tile and a metadata object, committed; nothing when the
  // raster exists.
  void add_raster(int id) {
    if (one(u"SELECT count(*) FROM " + table("tze_ras_") + u" WHERE raster_id = " + num(id)) != "0") return;
    _TZ_RasterRecord r{};
    r.raster_id = id;
    r.rastercolumn_id = kColumn;
    ASSERT_EQ(DB_raster_def_insert(c(), &r), 0) << log();
    _TZ_RasterBandRecord b{};
    b.rasterband_id = id * 10 + 1;
    b.raster_id = id;
    b.sequence_nbr = 1;
    b.rastercolumn_id = kColumn;
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
    b.band_width = b.band_height = b.block_width = b.block_height = 64;
    b.eminx = b.eminy = 1;
    ASSERT_EQ(DB_rasterband_def_insert(c(), &b), 0) << log();
    ASSERT_EQ(db_rasterband_put_tile(c(), &b, 0, 0, 0, "t", 1), 0);
    const char object[8] = {0, 0, 0, 8, 1, 2, 3, 4};
    ASSERT_EQ(DB_rasterband_set_serialized_object(c(), kColumn, id, b.rasterband_id, RASTER_OBJECT_METADATA, object,
                                                  8, 1),
              0);
    ASSERT_EQ(db_commit_ddlsql(c()), 0);
  }
  // Rows as the writers lay them out: a base row, and a state's own version of row r (hiding the version of
  // state `from` unless from is -1: a new row).
  void base(int r, int raster) {
    ASSERT_NO_FATAL_FAILURE(add_raster(raster));
    v.exec(u"INSERT INTO " + v.B + u" (id, val, img) VALUES (" + num(r) + u"," + num(r) + u"," + num(raster) + u")");
  }
  void version(int64_t s, int r, int raster, int64_t from = 0) {
    ASSERT_NO_FATAL_FAILURE(add_raster(raster));
    if (from >= 0) v.exec(u"INSERT INTO " + v.D + u" VALUES (" + num(from) + u"," + num(r) + u"," + num(s) + u")");
    v.exec(u"INSERT INTO " + v.A + u" (id, val, img, tze_state_id) VALUES (" + num(r) + u"," + num(r) + u"," +
           num(raster) + u"," + num(s) + u")");
    ASSERT_EQ(db_commit_ddlsql(c()), 0);
  }
  // The raster ids of the raster table, in order.
  std::string rasters() {
    return one(u"SELECT string_agg(CAST(raster_id AS text), ',' ORDER BY raster_id) FROM " + table("tze_ras_"));
  }
  // What no row reaches: rasters no business or adds row holds (business row alone once versioning is off), and
  // bands, tiles and band objects of a raster or band that is gone. "" when there is none.
  std::string unreachable(bool versioned = true) {
    const U16 ras = table("tze_ras_"), bnd = table("tze_bnd_"), blk = table("tze_blk_"), aux = table("tze_aux_");
    return one(u"SELECT string_agg(x, ',') FROM (SELECT 'raster ' || raster_id AS x FROM " + ras +
               u" r WHERE NOT EXISTS (SELECT 1 FROM " + v.B + u" b WHERE b.img = r.raster_id)" +
               (versioned ? u" AND NOT EXISTS (SELECT 1 FROM " + v.A + u" a WHERE a.img = r.raster_id)" : u"") +
               u" UNION ALL SELECT 'band ' || rasterband_id "
               u"FROM " + bnd + u" WHERE raster_id NOT IN (SELECT raster_id FROM " + ras + u") UNION ALL SELECT "
               u"'tile ' || rasterband_id FROM " + blk + u" WHERE abs(rasterband_id) NOT IN (SELECT rasterband_id FROM " +
               bnd + u") UNION ALL SELECT 'object ' || rasterband_id FROM " + aux +
               u" WHERE rasterband_id NOT IN (SELECT rasterband_id FROM " + bnd + u")) u");
  }
  std::string triggers() {
    return one(u"SELECT count(*) FROM pg_trigger WHERE tgrelid = CAST('" + v.B + u"' AS regclass) AND NOT tgisinternal");
  }
  // What `role` may do on a table of the raster column (prefix) or a delta table: "SIUD" letters.
  std::string rights(const std::string& role, const U16& t) {
    return one(u"SELECT CASE WHEN has_table_privilege('" + u16(role) + u"', '" + t + u"', 'SELECT') THEN 'S' ELSE '' "
               u"END || CASE WHEN has_table_privilege('" + u16(role) + u"', '" + t + u"', 'INSERT') THEN 'I' ELSE '' END "
               u"|| CASE WHEN has_table_privilege('" + u16(role) + u"', '" + t + u"', 'UPDATE') THEN 'U' ELSE '' END || "
               u"CASE WHEN has_table_privilege('" + u16(role) + u"', '" + t + u"', 'DELETE') THEN 'D' ELSE '' END");
  }

  VersionedDb v;
  _TZ_Registration reg{};
  _TZ_RasterColumnRecord rc{};
};

// On: the delta tables take the raster column, the business table's triggers go, the administrator may write the
// four raster tables, and they count among the table's dependants; grants reach them. Off: the triggers come back,
// and rasters that only adds rows held go with the adds table.
TEST_F(VersionedRasters, VersioningOnAndOffKeepsTheRasterSide) {
  ASSERT_NO_FATAL_FAILURE(base(1, 101));
  ASSERT_EQ(triggers(), "3");
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  EXPECT_EQ(triggers(), "0");
  EXPECT_EQ(one(u"SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = CAST('" + v.A +
                u"' AS regclass) AND attnum > 0"),
            "id,val,img,tze_state_id");
  for (const char* t : {"tze_ras_", "tze_bnd_", "tze_blk_", "tze_aux_"}) EXPECT_EQ(rights("tze", table(t)), "SIUD") << t;
  char16_t** names = nullptr;
  int count = 0;
  ASSERT_EQ(DB_registration_get_dependent_tables(c(), &reg, u"parcels", &names, &count), 0) << log();
  std::string got;
  for (int i = 0; i < count; ++i) {
    got += narrow(names[i]) + " ";
    std::free(names[i]);
  }
  std::free(names);
  EXPECT_EQ(got, "a7 d7 tze_ras_3 tze_bnd_3 tze_blk_3 tze_aux_3 ");

  admin_exec("DO $$ BEGIN CREATE ROLE raster_versions_editor NOLOGIN; EXCEPTION WHEN duplicate_object OR "
             "unique_violation THEN NULL; END $$");
  const std::string editor = "raster_versions_editor";
  struct Step {
    const char* what;
    bool grant;
    int mask;
    std::string business, blocks, adds;  // rights afterwards
  } steps[] = {
      {"SELECT alone", true, 0x2, "S", "S", "S"},
      {"UPDATE brings the writes on the side tables", true, 0x4, "SU", "SIUD", "SIUD"},
      {"all revoked", false, 0x1E, "", "", ""},
  };
  for (const Step& s : steps) {
    const int status = s.grant ? DB_registered_table_grant_access(c(), &reg, s.mask, 0, u16(editor).c_str())
                               : DB_registered_table_revoke_access(c(), &reg, s.mask, u16(editor).c_str());
    ASSERT_EQ(status, 0) << s.what << ": " << log();
    EXPECT_EQ(rights(editor, v.B), s.business) << s.what;
    EXPECT_EQ(rights(editor, table("tze_blk_")), s.blocks) << s.what;
    EXPECT_EQ(rights(editor, v.A), s.adds) << s.what;
  }

  const int64_t s1 = v.create_state(0);
  ASSERT_NO_FATAL_FAILURE(version(s1, 1, 111));  // held by an adds row alone
  ASSERT_NO_FATAL_FAILURE(version(s1, 2, 101, -1));  // shares the base row's raster
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 0), 0) << log();
  EXPECT_EQ(triggers(), "3");
  EXPECT_EQ(rasters(), "101");
  EXPECT_EQ(unreachable(false), "");
}

// Whether an update in a state must copy the raster it writes: not when the state's own version of the row holds
// it alone; yes when the base row, another state's version or a second row of the state holds it too.
TEST_F(VersionedRasters, ARasterIsWrittenInPlaceOnlyWhenTheStatesOwnVersionAloneHoldsIt) {
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  const int64_t s1 = v.create_state(0), s2 = v.create_state(s1), s3 = v.create_state(0);
  ASSERT_NO_FATAL_FAILURE(base(1, 101));
  ASSERT_NO_FATAL_FAILURE(version(s1, 1, 111));     // s1's own version of row 1, its own raster
  ASSERT_NO_FATAL_FAILURE(version(s1, 2, 101, -1));  // a new row of s1 given the base row's raster
  ASSERT_NO_FATAL_FAILURE(version(s1, 3, 113, -1));
  ASSERT_NO_FATAL_FAILURE(version(s2, 3, 113, s1));  // s2's version of row 3 keeps s1's raster
  ASSERT_NO_FATAL_FAILURE(version(s3, 4, 114, -1));
  ASSERT_NO_FATAL_FAILURE(version(s3, 5, 114, -1));  // two rows of s3 hold one raster
  const struct {
    int64_t state;
    int32_t raster;
    int shared;
  } cases[] = {{s1, 111, 0}, {s2, 111, 1}, {s1, 101, 1}, {s1, 113, 1}, {s2, 113, 1}, {s3, 114, 1}, {s3, 999, 0}};
  TestStream st(c());
  for (const auto& k : cases) {
    SCOPED_TRACE("state " + std::to_string(k.state) + ", raster " + std::to_string(k.raster));
    int shared = -1;
    ASSERT_EQ(DB_stream_state_raster_shared(st.get(), &reg, k.state, k.raster, &shared), 0) << log();
    EXPECT_EQ(shared, k.shared);
  }
  // A table without a raster column has none to share.
  _TZ_Registration plain = reg;
  plain.object_flags &= ~TZ_REG_RASTER;
  int shared = -1;
  EXPECT_EQ(DB_stream_state_raster_shared(st.get(), &plain, s1, 111, &shared), TZE_RASTER_COLUMN_NOEXIST);
}

// Every state operation that deletes adds rows, base rows or delete records, in turn on one table: afterwards the
// rasters are those rows still hold, and nothing is left that no row reaches.
TEST_F(VersionedRasters, StateOperationsLeaveNoRasterNoRowReaches) {
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  for (int r = 1; r <= 4; ++r) ASSERT_NO_FATAL_FAILURE(base(r, 100 + r));
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  const int64_t s1 = v.create_state(0), s2 = v.create_state(s1), s3 = v.create_state(0);
  int64_t s4 = 0, s5 = 0, s6 = 0;
  auto ids = [](std::vector<int32_t> list) { return list; };
  struct Step {
    const char* what;
    std::function<void()> layout;  // the rows the step starts from
    std::function<int()> run;
    std::string rasters;  // afterwards
  };
  const std::vector<Step> steps = {
      {"an own version removed alone takes its raster", [&] { version(s1, 1, 111); },
       [&] { return DB_registered_table_delete_adds_row(c(), nullptr, &reg, 0, 1, s1, 0, nullptr, 111); },
       "101,102,103,104"},
      {"a raster another row still holds stays", [&] { version(s1, 5, 102, -1); },
       [&] { return DB_registered_table_delete_adds_row(c(), nullptr, &reg, 0, 5, s1, 0, nullptr, 102); },
       "101,102,103,104"},
      {"a removed state takes the rasters of its rows",
       [&] {
         version(s3, 3, 133);
         version(s3, 6, 106, -1);
       },
       [&] { return DB_registered_table_remove_state(c(), &reg, s3); }, "101,102,103,104"},
      {"a trim drops the versions its chain replaced",
       [&] {
         version(s1, 2, 121);
         version(s2, 2, 131, s1);
         version(s2, 4, 144);
       },
       [&] {
         const U16 relabel = num(s1) + u"," + num(s2), removal = num(s1);
         return DB_registered_table_trim_states(c(), &reg, s2, 0, 0, relabel.c_str(), removal.c_str());
       },
       "101,102,103,104,131,144"},
      {"a fold into the base releases the base rows' rasters it replaced", nullptr,
       [&] {
         const U16 lineage = u"SELECT l.lineage_id FROM tze.state_lineages l WHERE l.lineage_name = " +
                             num(v.lineage[s2]) + u" AND l.lineage_id <= " + num(s2);
         return DB_registered_table_make_state_base(c(), &reg, s2, 0, 0, lineage.c_str(), num(s1).c_str());
       },
       "103,131,144"},
      {"a restore takes the state's own version and its raster",
       [&] {
         s4 = v.create_state(0);
         version(s4, 3, 153);
       },
       [&] {
         const std::vector<int32_t> rows = ids({3});
         return DB_registered_table_restore_rows(c(), &reg, s4, rows.data(), int(rows.size()));
       },
       "103,131,144"},
      {"a copy replaces the target's version and its raster",
       [&] {
         s5 = v.create_state(0);
         s6 = v.create_state(0);
         version(s5, 3, 161);
         version(s6, 3, 171);
       },
       [&] {
         const std::vector<int32_t> rows = ids({3});
         return DB_registered_table_copy_state_rows(c(), &reg, s5, v.state_list(s5, -1).c_str(), 0, s6,
                                                    v.state_list(s6, -1).c_str(), 0, rows.data(), int(rows.size()));
       },
       "103,131,144,161"},
      {"a restore by lineage takes the latest version, whose raster another state holds", nullptr,
       [&] {
         const std::vector<int32_t> rows = ids({3});
         return DB_registered_table_restore_rows_from_lineage_by_rowid(c(), &reg, s5, v.lineage[s5], rows.data(),
                                                                       int(rows.size()));
       },
       "103,131,144,161"},
      {"a save to the base releases what it replaced",
       [&] { v.exec(u"INSERT INTO tze.mvtables_modified VALUES (" + num(s6) + u", 7)"); },
       [&] {
         _TZ_StateInfo rec = v.state(s6);
         _DB_LineageSubquery sq{};
         sq.bind = 1;
         int status = DB_state_partial_sublineage_subquery(c(), &rec, 0, &sq);
         if (status == 0) status = DB_registered_table_save_to_base(c(), &reg, s6, rec.lineage_name, &sq, nullptr, nullptr);
         if (status == 0) status = db_commit_ddlsql(c());
         std::free(sq.text);
         db_lineage_free(rec.lineage);
         return status;
       },
       "131,144,161"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.layout) { ASSERT_NO_FATAL_FAILURE(s.layout()); }
    ASSERT_EQ(s.run(), 0) << log();
    ASSERT_EQ(db_commit_ddlsql(c()), 0);
    EXPECT_EQ(rasters(), s.rasters);
    EXPECT_EQ(unreachable(), "");
  }
}

// The emptying of the delta tables (a layer's or a table's emptying): the raster only an adds row held goes with
// its band, tile and band object; the raster a base row holds stays, though an adds row held it too.
TEST_F(VersionedRasters, TruncationTakesTheRastersOnlyAddsRowsHeld) {
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  ASSERT_NO_FATAL_FAILURE(base(1, 101));
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  const int64_t s1 = v.create_state(0);
  ASSERT_NO_FATAL_FAILURE(version(s1, 1, 111));      // held by an adds row alone
  ASSERT_NO_FATAL_FAILURE(version(s1, 2, 101, -1));  // shares the base row's raster
  // The rows of raster `id` in the raster, band, block and auxiliary tables: "r/b/t/o".
  auto rows_of = [&](int id) {
    const U16 band = num(id * 10 + 1);
    return one(u"SELECT (SELECT count(*) FROM " + table("tze_ras_") + u" WHERE raster_id = " + num(id) +
               u") || '/' || (SELECT count(*) FROM " + table("tze_bnd_") + u" WHERE raster_id = " + num(id) +
               u") || '/' || (SELECT count(*) FROM " + table("tze_blk_") + u" WHERE abs(rasterband_id) = " + band +
               u") || '/' || (SELECT count(*) FROM " + table("tze_aux_") + u" WHERE rasterband_id = " + band + u")");
  };
  ASSERT_EQ(rows_of(111), "1/1/1/1");
  ASSERT_EQ(rows_of(101), "1/1/1/1");
  ASSERT_EQ(DB_registered_table_truncate(c(), &reg), 0) << log();
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  EXPECT_EQ(one(u"SELECT (SELECT count(*) FROM " + v.A + u") + (SELECT count(*) FROM " + v.D + u")"), "0");
  EXPECT_EQ(rows_of(111), "0/0/0/0");
  EXPECT_EQ(rows_of(101), "1/1/1/1");
  EXPECT_EQ(one(u"SELECT count(*) FROM " + v.B + u" WHERE img = 101"), "1");
  EXPECT_EQ(unreachable(), "");
}

// Updates and deletes in an edit state: a row takes a new version with the raster id given (a version of the
// state's own changes in place, and the raster it held goes); without an id the row keeps its raster; deleting
// the state's own version takes its raster, deleting an inherited one leaves the base row's.
TEST_F(VersionedRasters, EditsInAStateReleaseTheRastersTheyReplace) {
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  for (int r = 1; r <= 2; ++r) ASSERT_NO_FATAL_FAILURE(base(r, 100 + r));
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  const int64_t s1 = v.create_state(0);
  Info sv;
  sv.i.kind = 2;
  sv.i.state_id = s1;
  auto update_row = [&](int32_t id, int32_t raster, int32_t val) {
    TestStream s(c());
    TestColumns cols({{u"val", 2, 0, 4}, {u"img", 9, 0, 4}, {u"id", 2, 0, 1}}, {u"val", u"img", u"id"});
    int status = DB_stream_init_set_row(s.get(), &reg, -1, cols.count(), cols.names(), 0);
    if (status == 0) status = DB_stream_init_update_buffer(s.get(), cols.count(), cols.defs());
    TestRow row(3);
    row.i32(0, val).i32(1, raster).i32(2, id);
    if (status == 0) status = DB_stream_execute_update_state(s.get(), &reg, &sv.i, row.indicators(), row.values(), 0);
    if (status == 0) status = db_commit_ddlsql(c());
    return status;
  };
  auto delete_id = [&](int32_t id) {
    TestStream s(c());
    int status = DB_stream_delete_state_by_ids(s.get(), &reg, &id, 1, &sv.i);
    if (status == 0) status = db_commit_ddlsql(c());
    return status;
  };
  // Row 1 as state s1 sees it: "value/raster".
  auto seen = [&] {
    return one(u"SELECT coalesce(string_agg(val || '/' || img, ','), '') FROM " + v.A + u" WHERE id = 1 AND "
               u"tze_state_id = " + num(s1));
  };
  struct Step {
    const char* what;
    int new_raster;  // made before the edit (0: none)
    std::function<int()> edit;
    std::string rasters, row1;
  };
  const std::vector<Step> steps = {
      {"an inherited row takes a new raster", 111, [&] { return update_row(1, 111, 1); }, "101,102,111", "1/111"},
      {"the state's own version takes another", 112, [&] { return update_row(1, 112, 2); }, "101,102,112", "2/112"},
      {"no raster id given keeps the raster", 0, [&] { return update_row(1, 0, 3); }, "101,102,112", "3/112"},
      {"the state's own version deleted", 0, [&] { return delete_id(1); }, "101,102", ""},
      {"an inherited version deleted", 0, [&] { return delete_id(2); }, "101,102", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.new_raster > 0) { ASSERT_NO_FATAL_FAILURE(add_raster(s.new_raster)); }
    ASSERT_EQ(s.edit(), 0) << log();
    EXPECT_EQ(rasters(), s.rasters);
    EXPECT_EQ(seen(), s.row1);
    EXPECT_EQ(unreachable(), "");
  }
}

// The row state of a versioned raster row carries the raster of the version the lineage sees, and a failing step
// after the rasters were gathered leaves them, with the rows, as they were.
TEST_F(VersionedRasters, RowStateSeesTheVersionsRasterAndFailuresKeepEverything) {
  ASSERT_EQ(DB_registered_table_multiversion(c(), &reg, 1), 0) << log();
  ASSERT_NO_FATAL_FAILURE(base(1, 101));
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  const int64_t s1 = v.create_state(0);
  ASSERT_NO_FATAL_FAILURE(version(s1, 1, 111));
  struct Case {
    U16 lineage;
    int64_t state;
    int32_t raster;
  } cases[] = {{u"0", 0, 101}, {v.lineage_list(s1), s1, 111}};
  for (const Case& k : cases) {
    int64_t state = -1;
    int32_t raster = -1;
    ASSERT_EQ(DB_registered_table_get_row_state(c(), nullptr, &reg, 0, k.lineage.c_str(), nullptr, nullptr, 1, &state,
                                                nullptr, nullptr, &raster),
              0)
        << log();
    EXPECT_EQ(state, k.state);
    EXPECT_EQ(raster, k.raster);
  }
  // The band table refuses deletes: the removal of state s1 fails on its raster and changes nothing.
  const U16 refuse = u"\"" + v.user + u"\".refuse_deletes()";
  v.exec(u"CREATE FUNCTION " + refuse + u" RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; "
         u"END $$");
  v.exec(u"CREATE TRIGGER refuse BEFORE DELETE ON " + table("tze_bnd_") + u" FOR EACH ROW EXECUTE FUNCTION " +
         refuse);
  ASSERT_EQ(db_commit_ddlsql(c()), 0);
  EXPECT_EQ(DB_registered_table_remove_state(c(), &reg, s1), TZE_DBMS_ERROR);
  EXPECT_EQ(rasters(), "101,111");
  EXPECT_EQ(one(u"SELECT count(*) FROM " + v.A), "1");
  EXPECT_EQ(one(u"SELECT count(*) FROM " + table("tze_blk_")), "2");
}

}  // namespace
