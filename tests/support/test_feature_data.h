// test_feature_data.h: database tests over feature tables: a whole instance, a user with a schema of its own
// whose tables the test makes and registers (as layers where asked), and log files of their rows written
// through the layer's own log-file calls. For tests of storelink/features and the folders above it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "core/layer_cache.h"
#include "core/layer_record.h"
#include "core/raw_statements.h"
#include "features/logfile_interface.h"
#include "schema/dbtune.h"
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace pelmar::testing {

class FeatureData {
 public:
  // standalone: how many log files of the connection may keep their ids in a table of their own.
  explicit FeatureData(int standalone = 0) {
    {
      LayerConnection admin(db_);
      EXPECT_TRUE(admin.connected());
      EXPECT_EQ(install_instance(admin.get()), 0) << admin.log();
      release(admin.get());
    }
    const std::string& u = user_.name();
    db_.exec("CREATE SCHEMA \"" + u + "\" AUTHORIZATION \"" + u + "\";"
             "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
             "srtext, object_flags) VALUES (1, 0, 0, 1, 0, 1, 0, 1, '', 1)");
    conn_ = std::make_unique<LayerConnection>(db_, u, user_.password());
    EXPECT_TRUE(conn_->connected());
    _DB_InstanceRecord* c = conn_->get();
    TZS_wstrncpy(c->current_user, u16(u).c_str(), DB_USER_LEN - 1);
    c->callbacks.server = c;
    c->callbacks.registration_get_by_name = [](void* server, const char16_t* table, _TZ_Registration* reg) {
      return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
    };
    c->callbacks.registration_get_by_id = [](void* server, int id, _TZ_Registration* reg) {
      return DBS_registration_get_by_id(static_cast<_DB_InstanceRecord*>(server), id, reg);
    };
    c->max_standalone_logs = standalone;
    EXPECT_EQ(DB_log_init(c), 0);
  }
  ~FeatureData() {
    _DB_InstanceRecord* c = conn_->get();
    // The test's statements read the log files' tables in the open transaction: it ends before they go.
    db_rollback_ddlsql(c);
    if (c->logfile_state != nullptr) DB_log_end(c);
    db_layer_loader_release(c);
    db_free_layers_cache(c);
    release(c);
  }
  FeatureData(const FeatureData&) = delete;

  _DB_InstanceRecord* conn() { return conn_->get(); }
  LayerConnection& connection() { return *conn_; }
  const std::string& user() const { return user_.name(); }
  // The user's schema, quoted, with a '.' to put a table name after.
  std::string schema() const { return "\"" + user_.name() + "\"."; }
  // SQL as the cluster's superuser (tables made this way are given to the user by register_table).
  void exec(const std::string& sql) { db_.exec(sql); }
  std::vector<std::string> query(const std::string& sql) { return db_.query(sql); }

  // Registers the user's table with row-id column `rowid` (empty: none) under reg_id, with extra registration
  // flags; layer_id > 0 makes it a layer on `shape_column` (one system unit per plane unit, false origin 0).
  void register_table(int reg_id, const std::string& table, const std::string& rowid, int layer_id = 0,
                      const std::string& shape_column = "shape", int flags = 0) {
    const std::string& u = user_.name();
    int object_flags = flags | (rowid.empty() ? 0 : 3) | (layer_id > 0 ? 4 : 0);
    db_.exec("ALTER TABLE " + schema() + "\"" + table + "\" OWNER TO \"" + u + "\";"
             "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
             "object_flags, registration_date) VALUES (" + std::to_string(reg_id) + ", lower(current_database()), '" +
             u + "', '" + table + "', " + (rowid.empty() ? "NULL" : "'" + rowid + "'") + ", " +
             std::to_string(object_flags) + ", 0)");
    if (layer_id > 0) {
      db_.exec("INSERT INTO tze.layers (layer_id, database_name, owner, table_name, spatial_column, eflags, "
               "layer_mask, minx, miny, maxx, maxy, cdate, srid, base_layer_id) VALUES (" +
               std::to_string(layer_id) + ", lower(current_database()), '" + u + "', '" + table + "', '" +
               shape_column + "', 30, 0, 0, 0, 100, 100, 0, 1, 0)");
    }
  }

  // A table list of the names in `list` ("a,b"; empty: no table) with a where clause, alive until the next
  // call.
  _TZ_Construct* tables(const std::string& list, const std::u16string& where = u"") {
    names_.clear();
    for (size_t at = 0; at < list.size();) {
      size_t comma = list.find(',', at);
      names_.push_back(u16(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
    pointers_.clear();
    for (auto& n : names_) pointers_.push_back(n.data());
    where_ = where;
    construct_ = _TZ_Construct{int32_t(pointers_.size()), pointers_.data(), where_.data()};
    return &construct_;
  }

  // The cached record of a layer.
  _DB_LayerRecord* layer(int layer_id) {
    _DB_LayerRecord* rec = nullptr;
    EXPECT_EQ(DB_layer_get_info(conn(), nullptr, layer_id, &rec), 0) << conn_->log();
    return rec;
  }

  // A new log file `name` of the user's table holding `ids`, written through the log-file calls; the record as
  // the lookup gives it back.
  _TZ_LogInfo log_file(const std::string& name, const std::string& table, const std::vector<int32_t>& ids,
                       int flags = 0, const std::string& column = "") {
    _TZ_LogInfo r{};
    TZS_wstrncpy(r.name, u16(user_.name() + "." + name).c_str(), TZ_LOGNAME_LEN - 1);
    TZS_wstrncpy(r.target, u16(user_.name() + "." + table).c_str(), TZ_LOGNAME_LEN - 1);
    TZS_wstrncpy(r.column_name, u16(column).c_str(), TZ_LOGCOLUMN_LEN - 1);
    r.flags = flags;
    int fd = 0;
    EXPECT_EQ(DB_log_open(conn(), &r, TZ_LOG_CREATE, &fd), 0) << conn_->log();
    EXPECT_EQ(DB_log_add_id_list(conn(), fd, ids.data(), int(ids.size())), 0) << conn_->log();
    EXPECT_EQ(DB_log_close(conn(), fd), 0);
    _TZ_LogInfo out{};
    EXPECT_EQ(DB_log_get_by_name(conn(), r.name, &out), 0);
    return out;
  }

 private:
  static void release(_DB_InstanceRecord* c) {
    db_registration_lookup_release(c);
    db_registry_release(c);
    db_dbtune_release_caches(c);
  }

  std::vector<std::u16string> names_;
  std::vector<char16_t*> pointers_;
  std::u16string where_;
  _TZ_Construct construct_{};
  TestRole user_{"fd"};
  InstanceDatabase db_{"fd"};
  std::unique_ptr<LayerConnection> conn_;
};

}  // namespace pelmar::testing
