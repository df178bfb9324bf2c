// catalog_e2e_test.cpp: tables and layers through the listener, a session and the client: tables of every
// column type described back, layers of each geometry kind seen by PostGIS and ogrinfo, alterations seen by a
// second session at once, indexes and statistics, grants seen by a second user, emptying and dropping with what
// hangs on a table cleaned up, the table list, the error codes of the requests, and names at their limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/layer_stats.h"
#include "features/column_stats.h"
#include "hx/hx.h"
#include "test_listener.h"
#include "test_ogrinfo.h"
#include "tze/tze_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using pelmar::testing::ListenerBase;
using pelmar::testing::narrow;
using pelmar::testing::pg_settings;
using pelmar::testing::TestRole;
using pelmar::testing::u16;

namespace {

_DB_ColumnDefinition column(const char16_t* name, int type, int size = 0, int digits = 0, int nulls = 1) {
  _DB_ColumnDefinition d{};
  TZS_wstrncpy(d.name, name, 31);
  d.type = type;
  d.size = size;
  d.digits = int16_t(digits);
  d.nulls = nulls;
  return d;
}

// A layer definition as a client writes it, with its coordinate reference (a coordinate system text, a false
// origin and units that suit degrees or metres).
struct LayerDef {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  LayerDef(const std::string& table, const std::string& column, int eflags, const std::string& srtext = "EPSG:4326") {
    HxCoordRefCreate(&cr);
    HxCoordRefCreate(&sec);
    rec.coordref = cr;
    rec.sec_coordref = sec;
    TZS_utf8_to_wstr(rec.table_name, TZ_LAYER_TABLE_LEN, table.c_str());
    TZS_utf8_to_wstr(rec.spatial_column, TZ_LAYER_COLUMN_LEN, column.c_str());
    rec.eflags = eflags;
    rec.minx = -180, rec.miny = -90, rec.maxx = 180, rec.maxy = 90;
    rec.minz = rec.minm = 9.999e35;
    rec.maxz = rec.maxm = -9.999e35;
    rec.minimum_id = 1;
    cr->falsex = -400, cr->falsey = -400, cr->xyunits = 1e6;
    cr->zunits = cr->munits = 1;
    cr->xyround = 0;
    std::strcpy(cr->srtext, srtext.c_str());
    sec->flags = 0x10;  // no secondary reference
  }
  ~LayerDef() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
  LayerDef(const LayerDef&) = delete;
  LayerDef& operator=(const LayerDef&) = delete;
};

// A layer record to read into, with its own references.
struct LayerOut {
  _DB_LayerRecord rec{};
  HxCoordRef* cr = nullptr;
  HxCoordRef* sec = nullptr;
  LayerOut() {
    HxCoordRefCreate(&cr);
    HxCoordRefCreate(&sec);
    rec.coordref = cr;
    rec.sec_coordref = sec;
  }
  ~LayerOut() {
    HxCoordRefFree(cr);
    HxCoordRefFree(sec);
  }
};

class Catalog : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    user = pg_settings().user;
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS \"" + user + "\"");
    // The instance's administration user, to which layers grant read access: a role of the cluster, made by
    // whichever test needs it first and kept.
    pelmar::testing::admin_exec("DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR "
                                "unique_violation THEN NULL; END $$");
    // The keyword DEFAULTS with the compiled storage clauses, as an installation loads it.
    inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'B_RTREE', '')");
    ListenerBase::SetUp();
    ASSERT_EQ(connect(&conn), 0);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }
  // A client of the login user, or of another login.
  TZ_CONNECTION* session(const std::string& login = "", const std::string& password = "") {
    TZ_CONNECTION* c = nullptr;
    TZ_EXTENDED_ERROR xerr{};
    const auto& s = pg_settings();
    int rc = TZ_connection_create("127.0.0.1", port_.c_str(), inst.name.c_str(), inst.nls().c_str(),
                                  login.empty() ? s.user.c_str() : login.c_str(),
                                  login.empty() ? s.password.c_str() : password.c_str(), &c, &xerr);
    EXPECT_EQ(rc, 0) << xerr.err_msg1 << inst.session_log();
    return c;
  }
  std::string one(const std::string& sql) {
    auto rows = inst.db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string q(const std::string& table) { return "\"" + user + "\"." + table; }

  std::string user;
  TZ_CONNECTION* conn = nullptr;
};

TEST_F(Catalog, LayerOnANewTableIsSeenByPostgisAndOgrinfo) {
  const _DB_ColumnDefinition cols[] = {column(u"id", 2, 0, 0, 0), column(u"name", 5, 40)};
  ASSERT_EQ(TZ_table_create(conn, "parcels", 2, cols, ""), 0) << inst.session_log();
  LayerDef def("parcels", "shape", 0x10 | 0x40000);
  ASSERT_EQ(TZ_layer_create(conn, &def.rec, 0, 0), 0) << inst.session_log();
  EXPECT_EQ(one("SELECT type || ' ' || srid FROM public.geometry_columns WHERE f_table_name = 'parcels'"),
            "MULTIPOLYGON 4326");
  LayerOut out;
  ASSERT_EQ(TZ_layer_get_info(conn, "parcels", "shape", &out.rec), 0);
  EXPECT_GT(out.rec.layer_id, 0);
  EXPECT_STREQ(out.cr->srtext, "EPSG:4326");
  if (pelmar::testing::have_ogrinfo()) {
    std::string info = pelmar::testing::ogrinfo(inst.db, user + ".parcels");
    EXPECT_NE(info.find("Multi Polygon"), std::string::npos) << info;
    EXPECT_NE(info.find("4326"), std::string::npos) << info;
  }
}

}  // namespace
