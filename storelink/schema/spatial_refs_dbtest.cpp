// spatial_refs_dbtest.cpp: spatial references created, found equal, altered, deleted and read, with their codes;
// the authority PROJ identifies for a text and the PostGIS srid that follows from it; the find-or-create of
// layer definitions; the stream's remembered lookup.
#include "schema/spatial_refs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/raw_statements.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_stream.h"
#include "testdb.h"

using namespace pelmar::testing;

namespace {

// A record owning a fresh coordinate reference.
struct Ref {
  _TZ_SpatialRefInfo info{};
  Ref(const char* srtext, double xyunits = 1000, double xytol = 0.001) {
    EXPECT_EQ(HxCoordRefCreate(&info.coordref), 0);
    HxCoordRef* cr = info.coordref;
    cr->falsex = -1000;
    cr->falsey = -2000;
    cr->xyunits = xyunits;
    cr->zunits = 1;
    cr->munits = 1;
    cr->xycluster_tol = xytol;
    cr->object_flags = 1;
    std::strncpy(cr->srtext, srtext, sizeof cr->srtext - 1);
  }
  ~Ref() { HxCoordRefFree(info.coordref); }
  _TZ_SpatialRefInfo* operator->() { return &info; }
};

class SpatialRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn.connected());
    ASSERT_EQ(install_instance(conn.get()), 0) << conn.log();
  }
  std::string one(const std::string& sql) {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  InstanceDatabase db;
  LayerConnection conn{db};
};

TEST_F(SpatialRefs, CreateNumbersFromOneAndFindsEqualReferences) {
  Ref a("EPSG:4326", 1e9);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &a.info), 0) << conn.log();
  EXPECT_EQ(a->srid, 1);
  Ref b("EPSG:4326", 1e8);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &b.info), 0);
  EXPECT_EQ(b->srid, 2);
  // The same values again: -254 and the existing srid.
  Ref again("EPSG:4326", 1e9);
  EXPECT_EQ(DB_spatial_ref_create(conn.get(), &again.info), -254);
  EXPECT_EQ(again->srid, 1);
  // A tolerance that differs by any amount makes a new reference.
  Ref tol("EPSG:4326", 1e9, 0.001 + 1e-12);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &tol.info), 0);
  EXPECT_EQ(tol->srid, 3);
  // NULL tolerances in the table count as 0.0.
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "xycluster_tol, zcluster_tol, mcluster_tol, srtext, object_flags) "
          "VALUES (7, -1000, -2000, 1000, 0, 1, 0, 1, NULL, NULL, NULL, 'LOCAL_CS[\"yard\"]', 1)");
  Ref zero("LOCAL_CS[\"yard\"]", 1000, 0.0);
  EXPECT_EQ(DB_spatial_ref_create(conn.get(), &zero.info), -254);
  EXPECT_EQ(zero->srid, 7);
  EXPECT_EQ(DB_spatial_ref_create(conn.get(), nullptr), -65);
  EXPECT_EQ(one("SELECT string_agg(srid::text, ',' ORDER BY srid) FROM tze.spatial_references"), "1,2,3,7");
}

TEST_F(SpatialRefs, AuthorityFromTheTextAndPostgisSrid) {
  Ref wkt(kMercatorWkt);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &wkt.info), 0) << conn.log();
  EXPECT_EQ(one("SELECT auth_name || ':' || auth_srid FROM tze.spatial_references WHERE srid = 1"), "EPSG:3857");
  EXPECT_EQ(one("SELECT tze.tz_postgis_srid(1)"), "3857");
  EXPECT_EQ(wkt->auth_srid, 3857);
  // A local system has none: PostGIS srid 0.
  Ref local("LOCAL_CS[\"plant\",UNIT[\"metre\",1]]");
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &local.info), 0);
  EXPECT_EQ(one("SELECT coalesce(auth_name, '-') || ':' || coalesce(auth_srid, 0) FROM tze.spatial_references "
                "WHERE srid = 2"),
            "-:0");
  EXPECT_EQ(one("SELECT tze.tz_postgis_srid(2)"), "0");
  // An authority the caller gives is kept.
  Ref given("EPSG:4326", 1e7);
  std::u16string epsg = u"EPSG";
  std::copy(epsg.begin(), epsg.end(), given->auth_name);
  given->auth_srid = 4326;
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &given.info), 0);
  EXPECT_EQ(one("SELECT tze.tz_postgis_srid(3)"), "4326");
  // Our srids never reach PostGIS's table.
  EXPECT_EQ(one("SELECT count(*) FROM public.spatial_ref_sys WHERE srid IN (1, 2, 3) "), "0");
}

TEST_F(SpatialRefs, ReadsRowsIntoCoordinateReferences) {
  Ref a("EPSG:4326", 1e9);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &a.info), 0);
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "xycluster_tol, srtext, description, object_flags) VALUES (5, 1, 2, 100, 3, 10, 4, 20, -1, 'UNKNOWN', "
          "'site grid', 9)");
  _TZ_SpatialRefInfo info{};
  ASSERT_EQ(DB_spatial_ref_get_info(conn.get(), 5, &info), 0) << conn.log();
  EXPECT_EQ(info.srid, 5);
  EXPECT_EQ(narrow(info.description), "site grid");
  EXPECT_EQ(narrow(info.auth_name), "");
  EXPECT_EQ(info.auth_srid, 0);
  ASSERT_NE(info.coordref, nullptr);
  EXPECT_EQ(info.coordref->falsem, 4);
  EXPECT_EQ(info.coordref->munits, 20);
  EXPECT_EQ(info.coordref->xycluster_tol, 0.0);
  EXPECT_EQ(info.coordref->object_flags, 9);
  EXPECT_STREQ(info.coordref->srtext, "");  // "UNKNOWN" is no coordinate system
  // A second read replaces the record's reference (no leak under the sanitizer).
  ASSERT_EQ(DB_spatial_ref_get_info(conn.get(), 1, &info), 0);
  EXPECT_STREQ(info.coordref->srtext, "EPSG:4326");
  EXPECT_EQ(info.coordref->xyround, 1e-9);
  EXPECT_EQ(DB_spatial_ref_get_info(conn.get(), 6, &info), -255);
  HxCoordRefFree(info.coordref);

  _TZ_SpatialRefInfo* list = nullptr;
  int count = 0;
  ASSERT_EQ(DB_spatial_ref_get_info_list(conn.get(), &list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].srid, 1);
  EXPECT_EQ(list[1].srid, 5);
  DB_spatial_ref_free_info_list(list, count);
  EXPECT_EQ(DB_spatial_ref_get_info_list(conn.get(), nullptr, &count), -65);
}

TEST_F(SpatialRefs, AlterAndDeleteRefuseUnknownAndUsedReferences) {
  for (int i = 0; i < 3; ++i) {
    Ref r("EPSG:4326", 1e5 * (i + 1));
    ASSERT_EQ(DB_spatial_ref_create(conn.get(), &r.info), 0);
  }
  db.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, layer_mask, "
          "minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (1, 'd', 'o', 't', 's', 2, 0, 0, 0, 1, 1, 0, "
          "1, 0); "
          "INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask, srid) VALUES (1, 'd', 'o', 'r', 'c', 0, 0, 0, 2)");
  Ref change(kMercatorWkt);
  for (int used : {1, 2}) {
    change->srid = used;
    EXPECT_EQ(DB_spatial_ref_alter(conn.get(), &change.info), -256) << used;
    EXPECT_EQ(DB_spatial_ref_delete(conn.get(), used), -256) << used;
  }
  change->srid = 9;
  EXPECT_EQ(DB_spatial_ref_alter(conn.get(), &change.info), -255);
  EXPECT_EQ(DB_spatial_ref_delete(conn.get(), 9), -255);

  // The text of srid 3 changes: its stored authority (EPSG 4326, identified at creation) is worked out again.
  EXPECT_EQ(one("SELECT tze.tz_postgis_srid(3)"), "4326");
  change->srid = 3;
  std::u16string description = u"web map";
  std::copy(description.begin(), description.end(), change->description);
  std::u16string epsg = u"EPSG";
  std::copy(epsg.begin(), epsg.end(), change->auth_name);
  change->auth_srid = 4326;
  ASSERT_EQ(DB_spatial_ref_alter(conn.get(), &change.info), 0) << conn.log();
  EXPECT_EQ(one("SELECT description || ' ' || tze.tz_postgis_srid(3) || ' ' || xyunits FROM tze.spatial_references "
                "WHERE srid = 3"),
            "web map 3857 1000");
  ASSERT_EQ(DB_spatial_ref_delete(conn.get(), 3), 0);
  EXPECT_EQ(one("SELECT count(*) FROM tze.spatial_references WHERE srid = 3"), "0");
}

TEST_F(SpatialRefs, FindOrCreateForLayersAndTheStreamsRememberedLookup) {
  Ref r("EPSG:4326", 1e9);
  int srid = 0;
  EXPECT_EQ(db_get_srid(conn.get(), nullptr, r->coordref, &srid), 100);
  ASSERT_EQ(db_find_srid(conn.get(), r->coordref, &srid), 0) << conn.log();
  EXPECT_EQ(srid, 1);
  // Nothing is committed: another session does not see the row yet (it would wait for the lock).
  EXPECT_EQ(one("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                "WHERE c.relname = 'spatial_references' AND l.mode = 'AccessExclusiveLock' "
                "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "1");
  ASSERT_EQ(db_commit_ddlsql(conn.get()), 0);
  EXPECT_EQ(one("SELECT auth_name || auth_srid FROM tze.spatial_references WHERE srid = 1"), "EPSG4326");
  ASSERT_EQ(db_find_srid(conn.get(), r->coordref, &srid), 0);
  EXPECT_EQ(srid, 1);

  TestStream stream(conn.get());
  r->coordref->flags = 0x10;
  ASSERT_EQ(db_get_srid(conn.get(), stream.get(), r->coordref, &srid), 0);
  EXPECT_EQ(srid, 1);
  EXPECT_EQ(r->coordref->flags, 0);
  // The row goes; the stream still answers the lookup it remembered, without a statement.
  db.exec("DELETE FROM tze.spatial_references WHERE srid = 1");
  srid = 0;
  ASSERT_EQ(db_get_srid(conn.get(), stream.get(), r->coordref, &srid), 0);
  EXPECT_EQ(srid, 1);
  EXPECT_EQ(db_get_srid(conn.get(), nullptr, r->coordref, &srid), 100);
}

// A reference without a coordinate system is equal to a stored row whose text is blank or "UNKNOWN" (both load
// the same), so a layer over such a row gets no second reference; a real text matches only itself.
TEST_F(SpatialRefs, BlankAndUnknownTextsAreOneText) {
  db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
          "xycluster_tol, srtext, object_flags) VALUES "
          "(4, -1000, -2000, 1000, 0, 1, 0, 1, 0.001, '', 1), "
          "(6, -1000, -2000, 10, 0, 1, 0, 1, 0.001, 'UNKNOWN', 1), "
          "(8, -1000, -2000, 100, 0, 1, 0, 1, 0.001, 'EPSG:4326', 1)");
  struct Case {
    const char* text;
    double xyunits;
    int found;  // 0: none
  } cases[] = {
      {"", 1000, 4},          // stored blank
      {"UNKNOWN", 1000, 4},
      {"   ", 1000, 4},
      {"", 10, 6},            // stored "UNKNOWN"
      {"UNKNOWN", 10, 6},
      {"UNKNOWN   ", 10, 6},
      {"", 100, 0},           // the stored row has a coordinate system
      {"EPSG:4326", 1000, 0},  // and a coordinate system matches no blank row
      {"EPSG:4326", 100, 8},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("'") + k.text + "' " + std::to_string(k.xyunits));
    Ref r(k.text, k.xyunits);
    int srid = -1;
    EXPECT_EQ(db_get_srid(conn.get(), nullptr, r->coordref, &srid), k.found != 0 ? 0 : 100);
    if (k.found != 0) {
      EXPECT_EQ(srid, k.found);
    }
  }
  // The find-or-create of a layer over the blank row reuses it; the table keeps its three rows.
  Ref none("", 1000);
  int srid = 0;
  ASSERT_EQ(db_find_srid(conn.get(), none->coordref, &srid), 0) << conn.log();
  EXPECT_EQ(srid, 4);
  EXPECT_EQ(one("SELECT count(*) FROM tze.spatial_references"), "3");
}

TEST_F(SpatialRefs, OnlyTheAdministratorAltersOrDeletes) {
  Ref r("EPSG:4326", 1e9);
  ASSERT_EQ(DB_spatial_ref_create(conn.get(), &r.info), 0);
  TestRole role("sref");
  LayerConnection other(db, role.name(), role.password());
  ASSERT_TRUE(other.connected());
  r->srid = 1;
  EXPECT_EQ(DB_spatial_ref_alter(other.get(), &r.info), -25) << other.log();
  EXPECT_EQ(DB_spatial_ref_delete(other.get(), 1), -25);
  // Anyone may add one (a new layer needs it).
  Ref mine("EPSG:3857", 100);
  EXPECT_EQ(DB_spatial_ref_create(other.get(), &mine.info), 0) << other.log();
  EXPECT_EQ(mine->srid, 2);
}

}  // namespace
