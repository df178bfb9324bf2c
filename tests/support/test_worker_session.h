// test_worker_session.h: database tests of the session's catalogue workers: a whole instance in a database of the
// test's own, the login user's schema, and a session's server record over one connection (shared-state handle with
// its process record, registration cache, the callbacks the database layer calls) with its error log captured.
// More sessions (another connection, another login) can be opened beside the first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "schema/dbtune.h"
#include "schema/process_info.h"
#include "schema/registration_lookup.h"
#include "schema/shared_state.h"
#include "server/srvr_info.h"
#include "services/registration_cache.h"
#include "services/server_callbacks.h"
#include "services/state_cache.h"
#include "versions/registry.h"
#include "versions/versions.h"
#include "test_connection.h"
#include "test_instance.h"
#include "testdb.h"
#include "tze/tze_errlog.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A column definition as clients send it (nulls allowed).
inline _DB_ColumnDefinition worker_column(const char16_t* name, int type, int size = 0) {
  _DB_ColumnDefinition d{};
  TZS_wstrncpy(d.name, name, 31);
  d.type = type;
  d.size = size;
  d.nulls = 1;
  return d;
}

// A client's layer definition of points on EPSG:4326 (false origin -400, -400; a millionth of a degree the system
// unit), spatial column "shape", freed with it.
struct WorkerLayerDef {
  _DB_LayerRecord rec{};
  explicit WorkerLayerDef(const char16_t* table, int eflags = 0x2, int object_flags = 0) {
    db_coordref_create(&rec.coordref);
    DB_LayerSref v{};
    v.falsex = v.falsey = -400;
    v.xyunits = 1e6;
    v.zunits = v.munits = 1;
    v.object_flags = object_flags;
    db_coordref_set_values(rec.coordref, &v);
    db_coordref_set_text(rec.coordref, "EPSG:4326");
    TZS_wstrncpy(rec.table_name, table, TZ_LAYER_TABLE_LEN - 1);
    TZS_wstrcpy(rec.spatial_column, u"shape");
    rec.eflags = eflags;
    rec.minx = rec.miny = 0;
    rec.maxx = rec.maxy = 10;
    rec.minz = rec.minm = 9.999e35;
    rec.maxz = rec.maxm = -9.999e35;
    rec.minimum_id = 1;
  }
  ~WorkerLayerDef() { db_layer_record_free_coordrefs(&rec); }
  WorkerLayerDef(const WorkerLayerDef&) = delete;
  WorkerLayerDef& operator=(const WorkerLayerDef&) = delete;
};

// One session's server record on a connection of its own.
class WorkerSession {
 public:
  WorkerSession(const TestDatabase& db, const std::string& user = "", const std::string& password = "")
      : conn(db, user, password) {
    EXPECT_TRUE(conn.connected()) << conn.log();
    _DB_InstanceRecord* c = conn.get();
    std::u16string login = u16(user.empty() ? pg_settings().user : user);
    TZS_wstrncpy(c->current_user, login.c_str(), DB_USER_LEN - 1);
    TZS_wstrncpy(info.user_name, login.c_str(), DB_USER_LEN - 1);
    info.conn = c;
    // Open as a session's instance open leaves it: rollbacks of the update transaction reach the server.
    c->ready = 1;
    info.client_release = 92011;
    info.mv_modified_state_id = -1;
    info.default_precision = 64;
    info.read_only_code = -5;
    TZS_errlog_set_capture(&info.errlog, [](void* ctx, const char* t) { *static_cast<std::string*>(ctx) += t; },
                           &log);
    EXPECT_EQ(SM_server_open(c, db.name().c_str(), nullptr, 1, 0, 0, nullptr, &info.shared, c->errlog), 0)
        << conn.log();
    info.tze_id = info.shared != nullptr ? info.shared->tze_id : 0;
    EXPECT_EQ(SM_pinfo_add(info.shared, info.tze_id, "sys", "node", 1, 0), 0) << conn.log();
    // Every lookup looks at the change stamps, as a session with TLMINTERVAL 0 does.
    info.shared->tlm_interval = 0;
    EXPECT_EQ(registry_create(&info, &info.registry), 0);
    sv_fill_callbacks(&c->callbacks, &info);
  }
  ~WorkerSession() {
    registry_free(info.registry);
    SM_server_close(info.shared);
    std::free(info.mv_modified_bitmap);
    std::free(info.transaction_items);
    std::free(info.application_ids);
    state_cache_release(&info);
    _DB_InstanceRecord* c = conn.get();
    db_layer_loader_release(c);
    db_free_layers_cache(c);
    db_get_access_info_clear(c);
    db_registration_lookup_release(c);
    db_registry_release(c);
    db_versions_release(c);
    db_dbtune_release_caches(c);
    TZS_errlog_set_capture(&info.errlog, nullptr, nullptr);
  }
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  srvr_info* operator->() { return &info; }
  srvr_info* get() { return &info; }
  srvr_registry* cache() { return info.registry; }
  bool open() const { return info.shared != nullptr && info.registry != nullptr; }
  // The kept error's texts and the error log, for a failure's message.
  std::string why() const { return narrow(info.xerr.message) + " | " + narrow(info.xerr.detail) + "\n" + log; }

  LayerConnection conn;
  srvr_info info{};
  srvr_info* server = &info;
  std::string log;
};

// An instance laid out in the test's database (the keyword DEFAULTS loaded with it) with the login user's schema
// and the administration role "tze" that layers grant read access to.
class WorkerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_exec("DO $$ BEGIN CREATE ROLE tze NOLOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN "
               "NULL; END $$");
    LayerConnection installer(db);
    ASSERT_TRUE(installer.connected());
    ASSERT_EQ(install_instance(installer.get()), 0) << installer.log();
    db.exec("CREATE SCHEMA \"" + user() + "\"");
    s = std::make_unique<WorkerSession>(db);
  }
  void TearDown() override { s.reset(); }

  static std::string user() { return pg_settings().user; }
  // The login user's schema, quoted for SQL.
  static std::string schema() { return "\"" + user() + "\""; }
  std::string one(const std::string& sql) const {
    auto rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  // A second login role with USAGE on the login user's schema; it outlives the database, so its grants there
  // never keep it from being dropped.
  const TestRole& role(const std::string& prefix) {
    roles_.push_back(std::make_unique<TestRole>(prefix));
    db.exec("GRANT USAGE ON SCHEMA " + schema() + " TO \"" + roles_.back()->name() + "\"");
    return *roles_.back();
  }

  std::vector<std::unique_ptr<TestRole>> roles_;
  InstanceDatabase db;
  std::unique_ptr<WorkerSession> s;
};

}  // namespace pelmar::testing
