// test_raster.h: database tests of raster column storage: an instance with the user's schema (CatalogDb), a
// business table, its catalogue row and its four tables, and a raster-column stamp the test moves itself.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/raster_column_cache.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "raster/raster_tables.h"
#include "raster/raster_tiles.h"
#include "test_catalog.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// Raster `id` of raster column rcid with `bands` bands (ids id*10 + k, sequence numbers k), each with a tile and a
// metadata object.
inline void add_test_raster(_DB_InstanceRecord* conn, int rcid, int id, int bands) {
  _TZ_RasterRecord r{};
  r.raster_id = id;
  r.rastercolumn_id = rcid;
  ASSERT_EQ(DB_raster_def_insert(conn, &r), 0) << narrow(conn->xerr.message);
  for (int k = 1; k <= bands; ++k) {
    _TZ_RasterBandRecord b{};
    b.rasterband_id = id * 10 + k;
    b.raster_id = id;
    b.sequence_nbr = k;
    b.rastercolumn_id = rcid;
    b.band_types = raster_types_word(RASTER_PIXEL_UINT8, 1, 0);
    b.band_width = b.band_height = b.block_width = b.block_height = 64;
    b.eminx = b.eminy = 1;
    ASSERT_EQ(DB_rasterband_def_insert(conn, &b), 0) << narrow(conn->xerr.message);
    ASSERT_EQ(db_rasterband_put_tile(conn, &b, 0, 0, 0, "t", 1), 0);
    const char object[8] = {0, 0, 0, 8, 1, 2, 3, 4};
    ASSERT_EQ(DB_rasterband_set_serialized_object(conn, rcid, id, b.rasterband_id, RASTER_OBJECT_METADATA, object, 8,
                                                  1), 0);
  }
}

class RasterDb : public CatalogDb {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CatalogDb::SetUp());
    stamp() = 1;
    conn->callbacks.rastercolumn_get_time_of_last_DDL = [](void*) { return stamp(); };
  }
  void TearDown() override {
    db_rastercolumn_cache_free(conn.get());
    db_raster_release(conn.get());
    CatalogDb::TearDown();
  }
  // The raster-column stamp; a test moves it after changing the catalogue behind the layer's back.
  static time_t& stamp() {
    static time_t value = 1;
    return value;
  }
  // A raster column record of the connection's user on `table`.`column`.
  _TZ_RasterColumnRecord column(int id, const std::string& table, const std::string& col = "img") const {
    _TZ_RasterColumnRecord r{};
    r.rastercolumn_id = id;
    TZS_wstrncpy(r.database_name, u16(db.name()).c_str(), TZ_RASTER_DATABASE_LEN - 1);
    TZS_wstrncpy(r.owner, u16(user()).c_str(), TZ_RASTER_OWNER_LEN - 1);
    TZS_wstrncpy(r.table_name, u16(table).c_str(), TZ_RASTER_TABLE_LEN - 1);
    TZS_wstrncpy(r.raster_column, u16(col).c_str(), TZ_RASTER_COLUMN_LEN - 1);
    r.minimum_id = 1;
    return r;
  }
  // Business table `table` (objectid, img) with its catalogue row and four tables.
  void make_column(_TZ_RasterColumnRecord& r, const std::string& table) {
    ASSERT_NO_FATAL_FAILURE(layer_exec(conn.get(), u16("CREATE TABLE " + q(table) + " (objectid integer, img integer)")));
    ASSERT_EQ(DB_rastercolumn_def_insert(conn.get(), &r), 0) << conn.log();
    ASSERT_EQ(DB_rastercolumn_create_tables(conn.get(), &r), 0) << conn.log();
  }
  void add_raster(int rcid, int id, int bands) { add_test_raster(conn.get(), rcid, id, bands); }
  std::string q(const std::string& table) const { return "\"" + user() + "\"." + table; }
  std::string rows(const std::string& table, const std::string& where = "true") const {
    return one("SELECT count(*) FROM " + q(table) + " WHERE " + where);
  }
};

// RasterDb with the user's business table "images" and its raster column `Id` (rc) made at set-up.
template <int Id>
class RasterColumnDb : public RasterDb {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RasterDb::SetUp());
    rc = column(Id, "images");
    ASSERT_NO_FATAL_FAILURE(make_column(rc, "images"));
  }
  _TZ_RasterColumnRecord rc{};
};

}  // namespace pelmar::testing
