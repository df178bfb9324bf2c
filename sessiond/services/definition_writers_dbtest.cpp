// definition_writers_dbtest.cpp: the layer and registration writers on a real instance: names folded as the
// DBMS stores them, the rows written, and every change seen at once by another session; the writers' own codes.
#include "services/definition_writers.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/layer_loader.h"
#include "catalog/transactions.h"
#include "core/layer_cache.h"
#include "schema/stamps.h"
#include "test_catalog.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class DefinitionWriters : public WorkerDb {
 protected:
  _TZ_Registration registration(const std::u16string& owner, const std::u16string& table) {
    _TZ_Registration r{};
    TZS_wstrncpy(r.database_name, u16(db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(r.owner, owner.c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(r.table_name, table.c_str(), TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(r.config_keyword, u"DEFAULTS", TZ_REG_KEYWORD_LEN - 1);
    r.minimum_id = 1;
    return r;
  }
};

TEST_F(DefinitionWriters, RegistrationRowsAreFoldedWrittenAndSeenByAnotherSession) {
  db.exec("CREATE TABLE \"" + user() + "\".roads (id integer)");
  WorkerSession other(db);
  ASSERT_TRUE(other.open()) << other.why();
  _TZ_Registration probe{};
  EXPECT_EQ(registration_get_by_name(other.cache(), u"roads", &probe), TZE_TABLE_NOREGISTERED);

  srvr_info* srv = s->server;
  _TZ_Registration reg = registration(u16(user()), u"ROADS");
  reg.registration_id = Hubctl_Registry_Obtain_Number(srv);
  ASSERT_GT(reg.registration_id, 0);
  ASSERT_EQ(Hubctl_Registry_Insert_Def(srv, &reg), 0) << s->why();
  EXPECT_EQ(narrow(reg.table_name), "ROADS");  // the caller's record is not folded
  EXPECT_EQ(one("SELECT table_name || '/' || owner FROM tze.table_registry"), "roads/" + user());
  ASSERT_EQ(registration_get_by_name(other.cache(), u"roads", &probe), 0) << other.why();
  EXPECT_EQ(probe.registration_id, reg.registration_id);

  TZS_wstrncpy(reg.description, u"main roads", TZ_REG_DESCRIPTION_LEN - 1);
  ASSERT_EQ(Hubctl_Registry_Update_Def(srv, &reg), 0) << s->why();
  ASSERT_EQ(registration_get_by_id(other.cache(), reg.registration_id, &probe), 0);
  EXPECT_EQ(narrow(probe.description), "main roads");

  db.exec("ALTER TABLE \"" + user() + "\".roads RENAME TO streets");
  ASSERT_EQ(Hubctl_Registry_Rename(srv, reg.registration_id, u"Streets"), 0) << s->why();
  EXPECT_EQ(one("SELECT table_name FROM tze.table_registry"), "streets");
  ASSERT_EQ(registration_get_by_id(other.cache(), reg.registration_id, &probe), 0);
  EXPECT_EQ(narrow(probe.table_name), "streets");

  ASSERT_EQ(SM_shared_registration_clear(srv->shared, reg.registration_id), 0);
  ASSERT_EQ(Hubctl_Registry_Delete_Def(srv, reg.registration_id), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry"), "0");
  EXPECT_EQ(registration_get_by_name(other.cache(), u"streets", &probe), TZE_TABLE_NOREGISTERED);
}

TEST_F(DefinitionWriters, RegistrationWritersAnswerTheirOwnCodes) {
  srvr_info* srv = s->server;
  // A table that does not exist is refused before anything is written, with the layer's error kept.
  _TZ_Registration reg = registration(u16(user()), u"missing");
  reg.registration_id = Hubctl_Registry_Obtain_Number(srv);
  EXPECT_EQ(Hubctl_Registry_Insert_Def(srv, &reg), TZE_TABLE_NOEXIST);
  EXPECT_NE(narrow(srv->xerr.message).find("missing"), std::string::npos) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry"), "0");
  // A rename whose shared-state copy cannot be read answers that, and keeps no error of its own.
  srv->xerr = _DB_ExtendedError{};
  EXPECT_EQ(Hubctl_Registry_Rename(srv, 999, u"other"), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(srv->xerr.code, 0);
  // Ids are handed out once each; giving one back keeps no pool.
  int first = Hubctl_Registry_Obtain_Number(srv);
  EXPECT_GT(Hubctl_Registry_Obtain_Number(srv), first);
  EXPECT_EQ(Hubctl_Registry_Release_Number(srv, first), 0);
}

TEST_F(DefinitionWriters, LayerRowsAreWrittenAndStampTheLayers) {
  db.exec("CREATE TABLE \"" + user() + "\".parcels (id integer, shape geometry)");
  srvr_info* srv = s->server;
  TestLayer layer(Hubctl_Layer_Obtain_Number(srv), user(), "PARCELS", 0x4 | 0x8, 0, u"SHAPE");
  layer.rec.minimum_id = 1;
  TZS_wstrncpy(layer.rec.database_name, u16(db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
  ASSERT_GT(layer.rec.layer_id, 0);
  {
    WorkerSession other(db);
    ASSERT_TRUE(other.open());
    time_t before = SM_layer_get_time_last_modified(other.server->shared, 0);
    ASSERT_EQ(Hubctl_Layer_Insert_Def(srv, &layer.rec), 0) << s->why();
    ASSERT_EQ(DB_trans_updt_commit(srv->conn), 0);  // the layer workers end their update transaction
    EXPECT_EQ(one("SELECT table_name || '.' || spatial_column FROM tze.layers"), "parcels.shape");
    EXPECT_NE(SM_layer_get_time_last_modified(other.server->shared, 0), before);
  }
  db.exec("ALTER TABLE \"" + user() + "\".parcels RENAME TO lots");
  ASSERT_EQ(Hubctl_Layer_Rename(srv, layer.rec.layer_id, u"LOTS"), 0) << s->why();
  ASSERT_EQ(DB_trans_updt_commit(srv->conn), 0);
  EXPECT_EQ(one("SELECT table_name FROM tze.layers"), "lots");
  ASSERT_EQ(Hubctl_Layer_Delete_Def(srv, layer.rec.layer_id), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.layers"), "0");

  // Without the layers table the insert says so.
  ASSERT_EQ(DB_trans_updt_commit(srv->conn), 0);
  db.exec("ALTER TABLE tze.layers RENAME TO layers_gone");
  EXPECT_EQ(Hubctl_Layer_Insert_Def(srv, &layer.rec), TZE_LAYERS_TABLE_MISSING) << srv->xerr.native_code << s->why();
  EXPECT_NE(srv->xerr.code, 0);
}

}  // namespace
