// admin_workers_dbtest.cpp: the administration workers on a session's server record: who may call each writer
// (the administrator, the read-only code first), the kept error of a failing layer call, spatial references
// whose alteration stamps the layers and raster columns, the application ids that lift the restriction of a
// table reserved to its application, and a stream's invalid-shape mode.
#include "services/admin_workers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/db_stream.h"
#include "services/table_objects.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class AdminWorkers : public WorkerStreamDb {
 protected:
  srvr_info* sv() { return s->get(); }
  // The session user becomes the administrator by name; the connection keeps the cluster login's rights.
  void as_admin(bool admin) {
    TZS_wstrlcpy(sv()->user_name, admin ? u"tze" : u16(user()).c_str(), DB_USER_LEN);
  }
  std::string stamp(const std::string& table) {
    return one("SELECT time_last_modified FROM tze.tables_modified WHERE table_name = '" + table + "'");
  }
};

struct Ref {
  _TZ_SpatialRefInfo info{};
  explicit Ref(const char* srtext) {
    EXPECT_EQ(HxCoordRefCreate(&info.coordref), 0);
    HxCoordRef* cr = info.coordref;
    cr->falsex = cr->falsey = -400;
    cr->xyunits = 1e6;
    cr->zunits = cr->munits = 1;
    cr->object_flags = 1;
    std::strncpy(cr->srtext, srtext, sizeof cr->srtext - 1);
  }
  ~Ref() { HxCoordRefFree(info.coordref); }
};

}  // namespace

// Administrator-only writers refuse everyone else with -25 and, where they write DBTUNE, a read-only server first.
TEST_F(AdminWorkers, WritersCheckTheUserAndTheReadOnlyServer) {
  _DB_DbtuneFailedRow row;
  _DB_ServerConfigRecord config;
  _DB_ServerConfigError err;
  ASSERT_EQ(server_config_get_info(sv(), &config), 0) << s->log;
  struct Case {
    const char* what;
    std::function<int()> call;
    bool read_only_first;
  } cases[] = {
      {"server configuration", [&] { return server_config_alter(sv(), &config, &err); }, false},
      {"instance status", [&] { return alter_instance_status(sv(), 1); }, false},
      {"dbtune alter", [&] { return dbtune_alter(sv(), nullptr, 0, &row); }, true},
      {"dbtune delete", [&] { return dbtune_delete_data(sv(), u"DEFAULTS", nullptr); }, true},
      {"dbtune import", [&] { return import_dbtune(sv(), u"x.tze", &row); }, true},
      {"dbtune export", [&] { return export_dbtune(sv(), u"x.tze"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    as_admin(false);
    sv()->read_only = 0;
    EXPECT_EQ(c.call(), TZE_NO_PERMISSIONS);
    sv()->read_only = 1;
    EXPECT_EQ(c.call(), c.read_only_first ? sv()->read_only_code : TZE_NO_PERMISSIONS);
    as_admin(true);
    if (c.read_only_first) {
      EXPECT_EQ(c.call(), sv()->read_only_code);
    }
  }
  sv()->read_only = 0;
  // The administrator's calls reach the database layer: a refused file name is the layer's answer.
  EXPECT_EQ(export_dbtune(sv(), u"../x.tze"), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(dbtune_delete_data(sv(), u"", nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(sv()->xerr.code, TZE_INVALID_PARAM_VALUE);
  clear_connection_error(sv());
  EXPECT_EQ(sv()->xerr.code, 0);
}

// A client's record carries no pool settings of the listener: the administrator's replacement of the configuration
// keeps the stored ones, as a replacement through a client would otherwise switch warm sessions off.
TEST_F(AdminWorkers, ReplacingTheConfigurationKeepsTheListenersPoolSettings) {
  db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('WARMSESSIONS', 3), "
          "('WARMIDLESECONDS', 20) ON CONFLICT (prop_name) DO UPDATE SET num_prop_value = EXCLUDED.num_prop_value");
  _DB_ServerConfigRecord config;
  ASSERT_EQ(server_config_get_info(sv(), &config), 0) << s->log;
  config.WARMSESSIONS = config.WARMIDLESECONDS = 0;  // what the record a client sends holds
  config.MAXBUFSIZE = 40000;
  _DB_ServerConfigError err;
  as_admin(true);
  ASSERT_EQ(server_config_alter(sv(), &config, &err), 0) << s->log;
  EXPECT_EQ(one("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'MAXBUFSIZE'"), "40000");
  EXPECT_EQ(one("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'WARMSESSIONS'"), "3");
  EXPECT_EQ(one("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'WARMIDLESECONDS'"), "20");
}

TEST_F(AdminWorkers, SpatialReferencesAndTheStampsOfAnAlteration) {
  Ref ref("EPSG:4326");
  ASSERT_EQ(spatial_ref_create(sv(), &ref.info), 0) << s->log;
  ASSERT_GT(ref.info.srid, 0);
  Ref read("");
  ASSERT_EQ(spatial_ref_get_info(sv(), ref.info.srid, &read.info), 0);
  EXPECT_EQ(std::string(read.info.coordref->srtext), "EPSG:4326");
  _TZ_SpatialRefInfo* list = nullptr;
  int count = 0;
  ASSERT_EQ(spatial_ref_get_info_list(sv(), &list, &count), 0);
  EXPECT_GE(count, 1);
  DB_spatial_ref_free_info_list(list, count);

  sv()->read_only = 1;
  EXPECT_EQ(spatial_ref_create(sv(), &ref.info), sv()->read_only_code);
  EXPECT_EQ(spatial_ref_alter(sv(), &ref.info), sv()->read_only_code);
  EXPECT_EQ(spatial_ref_delete(sv(), ref.info.srid), sv()->read_only_code);
  sv()->read_only = 0;

  db.exec("UPDATE tze.tables_modified SET time_last_modified = '2000-01-01 00:00:00'");
  const std::string layers = stamp("layers"), rasters = stamp("raster_columns");
  ref.info.coordref->xyunits = 1e7;
  ASSERT_EQ(spatial_ref_alter(sv(), &ref.info), 0) << s->log;
  EXPECT_NE(stamp("layers"), layers);
  EXPECT_NE(stamp("raster_columns"), rasters);

  ASSERT_EQ(spatial_ref_delete(sv(), ref.info.srid), 0);
  EXPECT_EQ(spatial_ref_get_info(sv(), ref.info.srid, &read.info), -255);
  EXPECT_EQ(sv()->xerr.code, -255);
}

// A table reserved to its application changes only while the session has declared application ids, whichever
// they are; each declaration replaces the last, and an empty one takes them all back.
TEST_F(AdminWorkers, ApplicationIdsLiftTheRestrictionOfAReservedTable) {
  db.exec("CREATE TABLE " + schema() + ".parcels (id integer)");
  add_registration(7, "parcels", TZ_REG_APP_RESTRICTED);
  struct Step {
    const char* what;
    std::vector<int32_t> ids;
    bool declare;
    int code;
  } steps[] = {
      {"nothing declared", {}, false, TZE_OPERATION_RESTRICTED},
      {"one id", {7}, true, 0},
      {"replaced by two others", {1, 2}, true, 0},
      {"an empty declaration", {}, true, TZE_OPERATION_RESTRICTED},
  };
  for (const Step& st : steps) {
    if (st.declare) {
      int32_t* ids = nullptr;
      if (!st.ids.empty()) {
        ids = static_cast<int32_t*>(std::malloc(st.ids.size() * sizeof(int32_t)));
        std::memcpy(ids, st.ids.data(), st.ids.size() * sizeof(int32_t));
      }
      ASSERT_EQ(application_ids_set(sv(), ids, int(st.ids.size())), 0) << st.what;
    }
    EXPECT_EQ(table_grant_access(sv(), u"parcels", 0x2, 0, u"public"), st.code) << st.what << ": " << s->why();
  }
}

// The mode is kept on the stream and on its database stream, and each call leaves its line in the error log.
TEST_F(AdminWorkers, InvalidShapeModeGoesToTheStreamAndItsDatabaseStream) {
  WorkerStream ws(sv());
  ASSERT_NE(ws.s->db_stream, nullptr);
  for (int mode : {2, 0}) {
    EXPECT_EQ(set_invalidshape_mode(ws.s, mode), 0);
    EXPECT_EQ(ws.s->invalidshape_mode, mode);
    EXPECT_EQ(ws.s->db_stream->invalidshape_mode, mode);
  }
  size_t lines = 0;
  for (size_t at = s->log.find("in set_invalidshape_mode \n"); at != std::string::npos;
       at = s->log.find("in set_invalidshape_mode \n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << s->log;
}
