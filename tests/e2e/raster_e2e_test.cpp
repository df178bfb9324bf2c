// raster_e2e_test.cpp: the raster catalogue requests through the listener, a session and the client calls: the
// answers a request gives before it reaches any raster storage (names that are no identifiers, history tables,
// tables reserved to their application until application ids are declared, a raster delete inside a user
// transaction, an unknown band object kind), each followed by a request the same session still serves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_session.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

class RasterRequests : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    const std::string schema = "\"" + pg_settings().user + "\"";
    // Sessions read the registrations stamp on every lookup, so the flags set below are seen at once.
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
                 "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); "
                 "INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
                 "CREATE SCHEMA IF NOT EXISTS " + schema + "; "
                 "CREATE TABLE " + schema + ".images (id integer NOT NULL, img integer); "
                 "CREATE TABLE " + schema + ".images_h (id integer NOT NULL, img integer)");
    ASSERT_EQ(connect(&conn), 0);
    for (const char16_t* table : {u"images", u"images_h"}) {
      _TZ_Registration r{};
      std::memcpy(r.tag, "ReG", 4);
      TZS_wstrncpy(r.table_name, table, TZ_REG_TABLE_LEN - 1);
      r.minimum_id = 1;
      ASSERT_EQ(TZ_registration_create(conn, &r), 0) << why(conn);
    }
    inst.db.exec("UPDATE tze.table_registry SET object_flags = object_flags | " +
                 std::to_string(TZ_REG_APP_RESTRICTED) + " WHERE table_name = 'images'; "
                 "UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_HISTORY) +
                 " WHERE table_name = 'images_h'");
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  static _TZ_RasterColumnRecord column(const char16_t* table, const char16_t* name) {
    _TZ_RasterColumnRecord r{};
    TZS_wstrcpy(r.table_name, table);
    TZS_wstrcpy(r.raster_column, name);
    r.minimum_id = 1;
    return r;
  }

  // The session still serves requests, in step: a registration read back by name.
  void expect_serving() {
    _TZ_Registration r{};
    EXPECT_EQ(TZ_registration_get_by_name(conn, "images", &r), 0) << why(conn);
    EXPECT_EQ(std::u16string(r.table_name), u"images");
  }

  TZ_CONNECTION* conn = nullptr;
};

TEST_F(RasterRequests, RefusalsBeforeStorageLeaveTheSessionServing) {
  _TZ_RasterColumnRecord bad_name = column(u"images", u"img;drop");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &bad_name), TZE_INVALID_IDENTIFIER);
  expect_serving();

  _TZ_RasterColumnRecord history = column(u"images_h", u"img");
  EXPECT_EQ(TZ_rastercolumn_create(conn, &history), TZE_HISTORY_TABLE_OPERATION);
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &history), TZE_HISTORY_TABLE_OPERATION);
  EXPECT_EQ(TZ_rastercolumn_delete(conn, "images_h", "img", 1), TZE_HISTORY_TABLE_OPERATION);
  expect_serving();

  int32_t len = -1;
  EXPECT_EQ(TZ_rasterband_get_object(conn, 1, 1, 9, 1, nullptr, 0, &len), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(len, 0);
  expect_serving();

  ASSERT_EQ(TZ_connection_start_transaction(conn), 0) << why(conn);
  EXPECT_EQ(TZ_raster_delete(conn, 1, 1), TZE_TRANSACTION_IN_PROGRESS);
  EXPECT_EQ(TZ_connection_rollback_transaction(conn), 0) << why(conn);
  expect_serving();
}

// A table reserved to its application refuses raster column changes until the session declares application ids.
TEST_F(RasterRequests, ReservedTableRefusesColumnChangesWithoutApplicationIds) {
  _TZ_RasterColumnRecord img = column(u"images", u"img");
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &img), TZE_OPERATION_RESTRICTED);
  EXPECT_EQ(TZ_rastercolumn_delete(conn, "images", "img", 0), TZE_OPERATION_RESTRICTED);
  expect_serving();
  const int32_t ids[1] = {7};
  ASSERT_EQ(TZ_connection_set_application_ids(conn, 1, ids), 0) << why(conn);
  EXPECT_NE(TZ_rastercolumn_alter(conn, &img), TZE_OPERATION_RESTRICTED);
  EXPECT_NE(TZ_rastercolumn_delete(conn, "images", "img", 0), TZE_OPERATION_RESTRICTED);
  expect_serving();
}

}  // namespace
}  // namespace pelmar::testing
