// raster_tables_e2e_test.cpp: a table with a raster column through the table requests of the listener, a session
// and the client calls: dropped, emptied or losing the column it leaves no raster storage behind, its grants reach
// the raster tables, a rename keeps its rasters, and rows deleted take their rasters with them (a failed raster
// clean-up keeps the rows and every raster).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_listener.h"
#include "test_raster_client.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_session.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

// scenes (id, note, img) registered with a raster column on img: rasters 1 and 2, each with one band and a tile, held by
// rows 1 and 2; raster 3 is held by no row.
class RasterTables : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
                 "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); "
                 "INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', ''), "
                 "('DEFAULTS', 'BND_STORAGE', ''), ('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
                 "CREATE SCHEMA IF NOT EXISTS " + schema() + "; "
                 "CREATE TABLE " + schema() + ".scenes (id integer NOT NULL, note varchar(20))");
    ASSERT_EQ(connect(&conn), 0);
    _TZ_Registration r{};
    std::memcpy(r.tag, "ReG", 4);
    TZS_wstrcpy(r.table_name, u"scenes");
    TZS_wstrcpy(r.rowid_column, u"id");
    r.object_flags = TZ_REG_ROWID_COLUMN;
    r.minimum_id = 1;
    ASSERT_EQ(TZ_registration_create(conn, &r), 0) << why(conn);
    _TZ_RasterColumnRecord made{};
    TZS_wstrcpy(made.table_name, u"scenes");
    TZS_wstrcpy(made.raster_column, u"img");
    made.minimum_id = 1;
    ASSERT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
    _TZ_RasterColumnRecord c{};
    ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), 0) << why(conn);
    column_id = c.rastercolumn_id;
    TZ_rastercolumn_free(&c);
    for (int row = 1; row <= 3; ++row) ASSERT_NO_FATAL_FAILURE(add_raster(row < 3 ? row : 0));
  }
  // A raster with one band and one tile, held by a new row `row` (none for 0).
  void add_raster(int row) {
    int32_t raster = 0, band_id = 0;
    ASSERT_EQ(client_raster_with_band(conn, column_id, 8, u"", &raster, &band_id), 0) << why(conn);
    inst.db.exec("INSERT INTO " + table("blk") + " VALUES (" + std::to_string(band_id) +
                 ", 0, 0, 0, decode('0100000007', 'hex'))");
    if (row > 0)
      inst.db.exec("INSERT INTO " + schema() + ".scenes (id, img) VALUES (" + std::to_string(row) + ", " +
                   std::to_string(raster) + ")");
    rasters.push_back(raster);
  }
  // Raster `raster`'s rows in the raster, band and block tables, as "rasters bands tiles".
  std::string kept(int32_t raster) {
    const std::string id = std::to_string(raster);
    return count(table("ras") + " WHERE raster_id = " + id) + " " + count(table("bnd") + " WHERE raster_id = " + id) +
           " " + count(table("blk") + " WHERE rasterband_id IN (SELECT rasterband_id FROM " + table("bnd") +
                       " WHERE raster_id = " + id + ")");
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  static std::string schema() { return "\"" + pg_settings().user + "\""; }
  std::string table(const char* kind) const { return schema() + ".tze_" + kind + "_" + std::to_string(column_id); }
  std::string count(const std::string& sql) { return inst.db.query("SELECT count(*) FROM " + sql)[0]; }

  // What the raster column keeps, as "catalogue tables functions triggers".
  std::string storage() {
    const std::string n = std::to_string(column_id);
    return count("tze.raster_columns WHERE rastercolumn_id = " + n) + " " +
           count("pg_tables WHERE tablename ~ '^tze_(ras|bnd|aux|blk)_" + n + "$'") + " " +
           count("pg_proc WHERE proname = 'raster_layer_sp_" + n + "'") + " " +
           count("pg_trigger WHERE tgname ~ '^raster_layer_(ins|upd|del)_" + n + "$'");
  }
  // Rasters, bands and tiles of the column, as "rasters bands tiles".
  std::string contents() {
    return count(table("ras")) + " " + count(table("bnd")) + " " + count(table("blk"));
  }
  int32_t flags(const char* name) {
    _TZ_Registration r{};
    EXPECT_EQ(TZ_registration_get_by_name(conn, name, &r), 0) << why(conn);
    return r.object_flags;
  }

  TZ_CONNECTION* conn = nullptr;
  int32_t column_id = 0;
  std::vector<int32_t> rasters;
};

TEST_F(RasterTables, DroppingTheTableLeavesNoRasterStorage) {
  ASSERT_EQ(storage(), "1 4 1 3");
  ASSERT_EQ(contents(), "3 3 3");
  ASSERT_EQ(TZ_table_delete(conn, "scenes", 1), 0) << why(conn);
  EXPECT_EQ(storage(), "0 0 0 0");
  EXPECT_EQ(count("tze.table_registry WHERE table_name = 'scenes'"), "0");
  _TZ_RasterColumnRecord c{};
  EXPECT_EQ(TZ_rastercolumn_get_by_id(conn, column_id, &c), TZE_RASTER_COLUMN_NOEXIST);
}

// A table dropped behind the session's back: its registration and raster column still go, with -37.
TEST_F(RasterTables, DroppingAGoneTableStillRemovesItsRasterColumn) {
  inst.db.exec("DROP TABLE " + schema() + ".scenes");
  EXPECT_EQ(TZ_table_delete(conn, "scenes", 1), TZE_TABLE_NOEXIST);
  EXPECT_EQ(storage(), "0 0 0 0");
  EXPECT_EQ(count("tze.table_registry WHERE table_name = 'scenes'"), "0");
}

TEST_F(RasterTables, EmptyingTheTableEmptiesItsRasterTables) {
  ASSERT_EQ(TZ_table_delete(conn, "scenes", 0), 0) << why(conn);
  EXPECT_EQ(count(schema() + ".scenes"), "0");
  EXPECT_EQ(contents(), "0 0 0");
  EXPECT_EQ(storage(), "1 4 1 3");
  EXPECT_TRUE(flags("scenes") & TZ_REG_RASTER);
  // The column goes on: raster ids start again at the column's minimum id, and rows take the new rasters (the
  // triggers check the raster table again).
  int32_t raster = 0;
  _TZ_RasterRecord rec{0, 0, column_id, u""};
  ASSERT_EQ(TZ_raster_create(conn, &rec, &raster), 0) << why(conn);
  EXPECT_EQ(raster, 1);
  inst.db.exec("INSERT INTO " + schema() + ".scenes (id, img) VALUES (9, " + std::to_string(raster) + ")");
  EXPECT_EQ(count(schema() + ".scenes WHERE img = " + std::to_string(raster)), "1");
}

TEST_F(RasterTables, DroppingTheRasterColumnRemovesItsStorage) {
  // An index on the raster column is refused; the column is the raster column's.
  EXPECT_EQ(TZ_table_create_index(conn, "scenes", "img", 0, 1, "scenes_img", ""), TZE_INDEX_ON_COMPLEX_COLUMN);
  EXPECT_EQ(TZ_table_create_index(conn, "scenes", "note", 0, 1, "scenes_note", ""), 0) << why(conn);
  ASSERT_EQ(TZ_table_drop_column(conn, "scenes", "img"), 0) << why(conn);
  EXPECT_EQ(storage(), "0 0 0 0");
  EXPECT_EQ(count("information_schema.columns WHERE table_name = 'scenes' AND column_name = 'img'"), "0");
  EXPECT_FALSE(flags("scenes") & TZ_REG_RASTER);
  // The table takes rows without the column.
  inst.db.exec("INSERT INTO " + schema() + ".scenes (id) VALUES (9)");
  EXPECT_EQ(count(schema() + ".scenes"), "3");
}

// Grants on the table reach its four raster tables, and revokes take them back there too.
TEST_F(RasterTables, GrantsAndRevokesReachTheRasterTables) {
  TestRole other{"viewer"};
  auto rights = [&](const char* privilege) {
    std::string held;
    for (const char* kind : {"ras", "bnd", "aux", "blk"})
      held += inst.db.query("SELECT has_table_privilege('" + other.name() + "', '" + table(kind) + "', '" +
                            privilege + "')")[0];
    return held + inst.db.query("SELECT has_table_privilege('" + other.name() + "', '" + schema() + ".scenes', '" +
                                privilege + "')")[0];
  };
  ASSERT_EQ(rights("SELECT"), "00000");
  ASSERT_EQ(TZ_table_grant_access(conn, "scenes", TZ_RASTER_PERM_SELECT, 0, other.name().c_str()), 0) << why(conn);
  EXPECT_EQ(rights("SELECT"), "11111");
  EXPECT_EQ(rights("UPDATE"), "00000");
  ASSERT_EQ(TZ_table_revoke_access(conn, "scenes", TZ_RASTER_PERM_SELECT, other.name().c_str()), 0) << why(conn);
  EXPECT_EQ(rights("SELECT"), "00000");
  inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
}

// A renamed table keeps its raster column, rasters and triggers under the new name.
TEST_F(RasterTables, RenamedTableKeepsItsRasters) {
  ASSERT_EQ(TZ_table_rename(conn, "scenes", "shots"), 0) << why(conn);
  EXPECT_EQ(storage(), "1 4 1 3");
  EXPECT_EQ(contents(), "3 3 3");
  EXPECT_EQ(count("pg_trigger WHERE tgrelid = '" + schema() + ".shots'::regclass AND tgname LIKE 'raster_layer_%'"),
            "3");
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "shots", "img", &c), 0) << why(conn);
  EXPECT_EQ(c.rastercolumn_id, column_id);
  TZ_rastercolumn_free(&c);
  EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, "scenes", "img", &c), TZE_RASTER_COLUMN_NOEXIST);
  EXPECT_TRUE(flags("shots") & TZ_REG_RASTER);
  // The renamed table goes whole.
  ASSERT_EQ(TZ_table_delete(conn, "shots", 1), 0) << why(conn);
  EXPECT_EQ(storage(), "0 0 0 0");
}

// A row deleted by row id, by id list or by where clause takes its raster, bands and tiles; the other rows keep
// theirs. A delete by list or clause also removes the rasters no row held before.
TEST_F(RasterTables, DeletedRowsTakeTheirRasters) {
  TZ_STREAM* stream = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  const struct {
    const char* kind;
    int (*remove)(TZ_STREAM*, int32_t);
  } cases[] = {
      {"row", [](TZ_STREAM* s, int32_t id) { return TZ_stream_delete_row(s, "scenes", id); }},
      {"ids", [](TZ_STREAM* s, int32_t id) { return TZ_stream_delete_by_ids(s, "scenes", 1, &id); }},
      {"where", [](TZ_STREAM* s, int32_t id) {
         return TZ_stream_delete_where(s, "scenes", ("id = " + std::to_string(id)).c_str());
       }},
  };
  int row = 10;
  for (const auto& k : cases) {
    ASSERT_NO_FATAL_FAILURE(add_raster(++row));
    const int32_t gone = rasters.back();
    ASSERT_EQ(kept(gone), "1 1 1") << k.kind;
    EXPECT_EQ(k.remove(stream, row), 0) << k.kind << ": " << why(conn);
    EXPECT_EQ(kept(gone), "0 0 0") << k.kind;
    EXPECT_EQ(kept(rasters[0]), "1 1 1") << k.kind;
    EXPECT_EQ(kept(rasters[1]), "1 1 1") << k.kind;
    // The unheld raster 3 survives the delete by row id only.
    EXPECT_EQ(kept(rasters[2]), std::string(k.kind) == "row" ? "1 1 1" : "0 0 0") << k.kind;
  }
  EXPECT_EQ(count(schema() + ".scenes"), "2");
  TZ_stream_free(stream);
}

// A delete by id list or by where clause whose raster clean-up fails part way loses nothing: the rows and the
// rasters deleted before the failure come back with the request's one transaction. Deleting row 1 takes its
// raster and the unheld raster 3; the band table refuses a delete once one of the three rasters has gone.
TEST_F(RasterTables, AFailedRasterCleanUpKeepsTheRowsAndEveryRaster) {
  inst.db.exec("CREATE FUNCTION " + schema() + ".refuse_second() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF (SELECT count(*) FROM " + table("ras") + ") < 3 THEN RAISE EXCEPTION 'refused'; END IF; "
               "RETURN OLD; END $$; CREATE TRIGGER refuse_second BEFORE DELETE ON " + table("bnd") +
               " FOR EACH ROW EXECUTE FUNCTION " + schema() + ".refuse_second()");
  TZ_STREAM* stream = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  const struct {
    const char* kind;
    int (*remove)(TZ_STREAM*);
  } cases[] = {
      {"ids", [](TZ_STREAM* s) {
         const int32_t id = 1;
         return TZ_stream_delete_by_ids(s, "scenes", 1, &id);
       }},
      {"where", [](TZ_STREAM* s) { return TZ_stream_delete_where(s, "scenes", "id = 1"); }},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.remove(stream), TZE_DBMS_ERROR) << k.kind << ": " << why(conn);
    EXPECT_EQ(count(schema() + ".scenes"), "2") << k.kind;
    for (int32_t raster : rasters) EXPECT_EQ(kept(raster), "1 1 1") << k.kind << ": raster " << raster;
  }
  // With the band table taking deletes again, the same delete takes both rasters.
  inst.db.exec("DROP TRIGGER refuse_second ON " + table("bnd"));
  EXPECT_EQ(cases[1].remove(stream), 0) << why(conn);
  EXPECT_EQ(kept(rasters[0]) + " / " + kept(rasters[1]) + " / " + kept(rasters[2]), "0 0 0 / 1 1 1 / 0 0 0");
  EXPECT_EQ(count(schema() + ".scenes"), "1");
  TZ_stream_free(stream);
}

// A one-row update whose raster value is a negative id leaves the row's raster as it is and sets the other
// columns; a valid id is written.
TEST_F(RasterTables, OneRowUpdateLeavesANegativeRasterIdOut) {
  inst.db.exec("INSERT INTO " + schema() + ".scenes (id) VALUES (5)");
  TZ_STREAM* stream = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  const char* columns[] = {"note", "img"};
  ASSERT_EQ(TZ_stream_update_row(stream, "scenes", 2, columns), 0) << why(conn);
  const struct {
    int32_t row, raster;
    std::string stored;  // note:img of the row after the update
  } cases[] = {
      {1, -7, "negative:" + std::to_string(rasters[0])},
      {5, rasters[2], "set:" + std::to_string(rasters[2])},
  };
  for (const auto& k : cases) {
    const std::u16string note = k.raster < 0 ? u"negative" : u"set";
    int32_t raster = k.raster, row = k.row;
    ASSERT_EQ(TZ_stream_set_value(stream, 1, note.c_str()), 0);
    ASSERT_EQ(TZ_stream_set_value(stream, 2, &raster), 0);
    ASSERT_EQ(TZ_stream_set_value(stream, 3, &row), 0);
    EXPECT_EQ(TZ_stream_execute_update_row(stream), 0) << k.row << ": " << why(conn);
    EXPECT_EQ(inst.db.query("SELECT note || ':' || img FROM " + schema() + ".scenes WHERE id = " +
                            std::to_string(k.row))[0],
              k.stored);
  }
  TZ_stream_free(stream);
}

// A view showing the raster column gets a raster column of its own over the base column's tables; dropping the
// view removes that column and its views and leaves the base column's storage as it was.
TEST_F(RasterTables, AViewShowsTheRasterColumnAndGoesWithoutTakingIt) {
  char16_t scenes[] = u"scenes";
  char16_t* tables[] = {scenes};
  _TZ_Construct construct{1, tables, nullptr};
  const char* sources[] = {"scenes.id", "scenes.img"};
  ASSERT_EQ(TZ_table_create_view(conn, "scene_v", 0, nullptr, 2, sources, &construct), 0) << why(conn);
  _TZ_RasterColumnRecord c{};
  ASSERT_EQ(TZ_rastercolumn_get_by_name(conn, "scene_v", "img", &c), 0) << why(conn);
  const int32_t view_id = c.rastercolumn_id;
  EXPECT_NE(view_id, column_id);
  EXPECT_EQ(c.base_rastercolumn_id, column_id);
  EXPECT_TRUE(c.rastercolumn_mask & RASTER_MASK_VIEW);
  TZ_rastercolumn_free(&c);
  const std::string views = "pg_views WHERE viewname ~ '^tze_(ras|bnd|aux|blk)_" + std::to_string(view_id) + "$'";
  EXPECT_EQ(count(views), "4");
  EXPECT_EQ(count(schema() + ".tze_ras_" + std::to_string(view_id)), "3");

  ASSERT_EQ(TZ_table_delete(conn, "scene_v", 1), 0) << why(conn);
  EXPECT_EQ(count(views), "0");
  EXPECT_EQ(count("tze.raster_columns WHERE rastercolumn_id = " + std::to_string(view_id)), "0");
  EXPECT_EQ(storage(), "1 4 1 3");
  EXPECT_EQ(contents(), "3 3 3");
}

}  // namespace
}  // namespace pelmar::testing
