// test_raster_table.h: what raster end-to-end tests start from: a listener, a client connection and the business
// table "scenes" (id integer, img integer) of the login user's schema with its raster column `img` (placed in map
// units where the fixture asks for a spatial reference).
#pragma once

#include <string>

#include "hx/hx.h"
#include "test_listener.h"
#include "test_raster_client.h"

namespace pelmar::testing {

class RasterTableBase : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  // A raster column with a spatial reference (rasters placed in map units), or without one.
  virtual bool spatial() const { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS " + schema + "; CREATE TABLE " + schema +
                 ".scenes (id integer NOT NULL, img integer)");
    ASSERT_EQ(connect(&conn), 0);
    HxCoordRef* cr = nullptr;
    if (spatial()) {
      ASSERT_EQ(HxCoordRefCreate(&cr), 0);
    }
    const int rc = client_raster_column(conn, u"scenes", u"img", &column_id, cr);
    if (cr != nullptr) HxCoordRefFree(cr);
    ASSERT_EQ(rc, 0) << why(conn);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  // One of the raster column's tables, "ras", "bnd", "aux" or "blk", in SQL form.
  std::string table(const char* kind) const { return schema + ".tze_" + kind + "_" + std::to_string(column_id); }

  std::string schema;
  TZ_CONNECTION* conn = nullptr;
  int32_t column_id = 0;
};

}  // namespace pelmar::testing
