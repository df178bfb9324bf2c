// test_version_client.h: versions and states driven as a client program drives them: one stream of a connection
// pointed at a state, edits written there through the write road (inserts one row per request or buffered, updates
// by where clause and by row id, deletes by row id, id list and where clause), and a table's rows read back through
// a query stream in that state as key -> value; versions made, moved and read through their requests; and the
// listener fixture with a client of the instance administrator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hx/hx.h"
#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_listener.h"
#include "test_versioned_table.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_states.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A stream of one connection on one table with two integer columns: `key`, which the test chooses for each row,
// and `value`. With a point column `shape`, each inserted row's shape is the point (key, key).
class VersionClient {
 public:
  VersionClient(TZ_CONNECTION* conn, std::string table, std::string key, std::string value, std::string shape = "")
      : conn_(conn), table_(std::move(table)), key_(std::move(key)), value_(std::move(value)), shape_(std::move(shape)) {
    EXPECT_EQ(TZ_stream_create(conn_, &stream_), 0);
  }
  ~VersionClient() {
    if (stream_ != nullptr) TZ_stream_free(stream_);
  }
  VersionClient(const VersionClient&) = delete;
  VersionClient& operator=(const VersionClient&) = delete;

  TZ_STREAM* stream() { return stream_; }

  // The stream reads and writes in state s from now on (TZ_STATE_CURRENT: the default version's state).
  int at(int64_t s) { return TZ_stream_set_state64(stream_, s, 0, TZ_STATE_DIFF_NOCHECK); }

  // The rows the stream's state holds (those a where clause selects): key -> value, or -> the column `other`.
  // A failed read or a key met twice fails the test.
  Rows read(const std::string& where = "", const std::string& other = "") {
    _TZ_QueryInfo* q = nullptr;
    EXPECT_EQ(TZ_queryinfo_create(&q), 0);
    std::unique_ptr<_TZ_QueryInfo, void (*)(_TZ_QueryInfo*)> keep(q, &TZ_queryinfo_free);
    const char* tables[] = {table_.c_str()};
    const char* columns[] = {key_.c_str(), other.empty() ? value_.c_str() : other.c_str()};
    EXPECT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
    EXPECT_EQ(TZ_queryinfo_set_columns(q, 2, columns), 0);
    EXPECT_EQ(TZ_queryinfo_set_where_clause(q, where.empty() ? nullptr : where.c_str()), 0);
    int rc = TZ_stream_query_with_info(stream_, q);
    if (rc == 0) rc = TZ_stream_execute(stream_);
    Rows out = fetch_rows(stream_, &rc);
    EXPECT_EQ(rc, TZE_FINISHED) << error();
    TZ_stream_close(stream_, 0);
    return out;
  }
  // The row id of each key the stream's state holds.
  Rows ids(const std::string& rowid_column) { return read("", rowid_column); }

  // Writes the rows (key -> value) in the stream's state: one row per request, or gathered into buffers and
  // flushed. The first failing code, or 0.
  int insert(const Rows& rows, bool buffered) {
    std::vector<const char*> columns = {key_.c_str(), value_.c_str()};
    if (!shape_.empty()) columns.push_back(shape_.c_str());
    int rc = TZ_stream_insert_table(stream_, table_.c_str(), int16_t(columns.size()), columns.data());
    if (rc == 0 && buffered) rc = TZ_stream_set_write_mode(stream_, 1);
    for (auto it = rows.begin(); rc == 0 && it != rows.end(); ++it) {
      rc = set_values(it->first, it->second);
      if (rc == 0) rc = TZ_stream_execute_insert(stream_);
    }
    if (rc == 0 && buffered) rc = TZ_stream_flush_buffered_writes(stream_);
    TZ_stream_close(stream_, 0);
    return rc;
  }
  // Sets the value of the rows a where clause selects.
  int update_where(const std::string& where, int32_t value) {
    const char* columns[] = {value_.c_str()};
    int rc = TZ_stream_update_table(stream_, table_.c_str(), 1, columns, where.c_str());
    if (rc == 0) rc = TZ_stream_set_value(stream_, 1, &value);
    if (rc == 0) rc = TZ_stream_execute_update(stream_);
    TZ_stream_close(stream_, 0);
    return rc;
  }
  // Sets the value of rows by their row ids (row id -> value), one update-by-row request each.
  int update_rows(const Rows& values) {
    const char* columns[] = {value_.c_str()};
    int rc = TZ_stream_update_row(stream_, table_.c_str(), 1, columns);
    for (auto it = values.begin(); rc == 0 && it != values.end(); ++it) {
      int32_t id = it->first, v = it->second;
      rc = TZ_stream_set_value(stream_, 1, &v);
      if (rc == 0) rc = TZ_stream_set_value(stream_, 2, &id);
      if (rc == 0) rc = TZ_stream_execute_update_row(stream_);
    }
    TZ_stream_close(stream_, 0);
    return rc;
  }
  int delete_row(int32_t id) { return TZ_stream_delete_row(stream_, table_.c_str(), id); }
  int delete_ids(const std::vector<int32_t>& ids) {
    return TZ_stream_delete_by_ids(stream_, table_.c_str(), int32_t(ids.size()), ids.data());
  }
  int delete_where(const std::string& where) { return TZ_stream_delete_where(stream_, table_.c_str(), where.c_str()); }

  // The stream's last error and the connection's, for a failure's message.
  std::string error() {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream_, &xe);
    return std::string(xe.err_msg1) + " | " + xe.err_msg2;
  }

 private:
  int set_values(int32_t key, int32_t value) {
    int rc = TZ_stream_set_value(stream_, 1, &key);
    if (rc == 0) rc = TZ_stream_set_value(stream_, 2, &value);
    if (rc != 0 || shape_.empty()) return rc;
    HxCoordRef* cr = nullptr;
    HxShape point{};
    rc = HxCoordRefCreate(&cr);
    if (rc == 0) rc = TZ_stream_get_coordref(stream_, 3, cr);
    if (rc == 0) rc = HxsShapeInit(&point, cr);
    HxPoint p{double(key), double(key)};
    if (rc == 0) rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &point);
    if (rc == 0) rc = TZS_feature_compress(&point, 0);
    if (rc == 0) rc = TZ_stream_set_value(stream_, 3, &point);
    HxsShapeClear(&point);
    if (cr != nullptr) HxCoordRefFree(cr);
    return rc;
  }

  TZ_CONNECTION* conn_;
  TZ_STREAM* stream_ = nullptr;
  std::string table_, key_, value_, shape_;
};

// A version of the connection's user on state s with the status (1 public, 2 protected, 0 private); its record
// as stored.
inline _TZ_VersionInfo make_version(TZ_CONNECTION* conn, const std::string& name, int64_t s, int32_t status) {
  _TZ_VersionInfo v{};
  TZS_utf8_to_wstr(v.name, TZ_VERSION_NAME_LEN, name.c_str());
  v.state_id = s;
  v.status = status;
  EXPECT_EQ(TZ_version_create(conn, &v, 2), 0) << name;
  return v;
}
// The state a version stands on now (-1 when it cannot be read).
inline int64_t version_state(TZ_CONNECTION* conn, const std::string& name) {
  _TZ_VersionInfo v{};
  return TZ_version_get_info(conn, name.c_str(), &v) == 0 ? v.state_id : -1;
}
// Moves a version to state `to` from where it stands.
inline int move_version(TZ_CONNECTION* conn, const std::string& name, int64_t to) {
  _TZ_VersionInfo v{};
  int rc = TZ_version_get_info(conn, name.c_str(), &v);
  return rc != 0 ? rc : TZ_version_change_state(conn, &v, to);
}
// A child of state p, open or closed (-1 and a test failure when refused); its lineage name in *lineage_name.
inline int64_t make_state(TZ_CONNECTION* conn, int64_t p, bool open, int64_t* lineage_name = nullptr) {
  _TZ_StateInfo s{};
  s.closing_time = open ? 0 : 1;
  const int rc = TZ_state_create(conn, p, &s);
  EXPECT_EQ(rc, 0) << "a state under " << p;
  TZ_state_free_lineage(&s);
  if (lineage_name != nullptr) *lineage_name = s.lineage_name;
  return rc == 0 ? s.state_id : -1;
}
// The number of states of the instance, as the state list request gives it.
inline int count_states(TZ_CONNECTION* conn) {
  int32_t n = -1;
  _TZ_StateInfo* list = nullptr;
  EXPECT_EQ(TZ_state_get_list(conn, "state_id >= 0", &n, &list), 0);
  TZ_state_free_list(n, list);
  return n;
}

// The listener with what table requests need (the login user's schema, the `tze` role, DEFAULTS), and clients of
// the login user, of a second login, and of the instance administrator.
class VersionClients : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    user = pg_settings().user;
    prepare_catalog(user);
    before_listener();
    ListenerBase::SetUp();
  }
  // What the test lays out in the instance before the listener starts.
  virtual void before_listener() {}
  void TearDown() override {
    for (TZ_CONNECTION* c : clients_) TZ_connection_free(c);
    ListenerBase::TearDown();
    if (other_ != nullptr) inst.db.exec("DROP OWNED BY \"" + other_->name() + "\"");
  }

  // A client of the login user, freed at the end of the test.
  TZ_CONNECTION* owner() { return keep(client()); }
  // A client of a second login (made once per test, with USAGE on the login user's schema).
  TZ_CONNECTION* second() {
    if (other_ == nullptr) {
      other_ = std::make_unique<TestRole>("vs");
      inst.db.exec("GRANT USAGE ON SCHEMA \"" + user + "\" TO \"" + other_->name() + "\"");
    }
    return keep(client(other_->name(), other_->password()));
  }
  const std::string& second_name() const { return other_->name(); }
  const std::string& second_password() const { return other_->password(); }
  // Ends a client's session now.
  void end(TZ_CONNECTION* c) {
    std::erase(clients_, c);
    TZ_connection_free(c);
  }
  // A client of the instance administrator "tze" (ListenerBase::admin_client), with its rights on the login
  // user's tables too.
  TZ_CONNECTION* admin() { return keep(admin_client({user})); }
  // A client of the login user in *a and one of the second login in *b. Fatal failure when either is missing.
  void owner_and_second(TZ_CONNECTION** a, TZ_CONNECTION** b) {
    *a = owner();
    *b = second();
    ASSERT_NE(*a, nullptr);
    ASSERT_NE(*b, nullptr);
  }
  // Makes the table `table` (code, val) of c's user holding `rows`, a layer of points in "shape" first when
  // point_layer (each row's point is (code, code)). Fatal failures; call it with ASSERT_NO_FATAL_FAILURE.
  void make_code_val_table(TZ_CONNECTION* c, const char* table, const Rows& rows, bool point_layer) {
    const _DB_ColumnDefinition cols[] = {column_def(u"code", 2), column_def(u"val", 2)};
    ASSERT_EQ(TZ_table_create(c, table, 2, cols, ""), 0) << inst.session_log();
    if (point_layer) {
      ASSERT_EQ(create_point_layer(c, table, "shape"), 0) << inst.session_log();
    }
    VersionClient writer(c, table, "code", "val", point_layer ? "shape" : "");
    ASSERT_EQ(writer.insert(rows, true), 0) << writer.error();
  }

  std::string user;

 private:
  TZ_CONNECTION* keep(TZ_CONNECTION* c) {
    if (c != nullptr) clients_.push_back(c);
    return c;
  }
  std::vector<TZ_CONNECTION*> clients_;
  std::unique_ptr<TestRole> other_;
};

}  // namespace pelmar::testing
