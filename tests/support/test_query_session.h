// test_query_session.h: whole-system query tests: the listener fixture with tables of the test's own in the
// login user's schema, registered (row ids kept by the system) and made layers through the layer definition
// rows, a client connection with a stream, and reading a query's rows as a client program does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "catalog/layer_rows.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "hx/hx.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace pelmar::testing {

// The layers' spatial reference: metres of EPSG:3857, one system unit a millimetre, origin (-1000, -1000).
constexpr double kFalseOrigin = -1000;
constexpr double kUnits = 1000;
constexpr int kPostgisSrid = 3857;

// Bytes as lower-case hexadecimal digits, two per byte (for bytea literals such as '\x...' or decode(..., 'hex')).
inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The fields of a row a query gave as one text, joined by `sep`.
inline std::vector<std::string> split_row(const std::string& row, char sep = '|') {
  std::vector<std::string> fields;
  std::stringstream ss(row);
  for (std::string part; std::getline(ss, part, sep);) fields.push_back(part);
  return fields;
}

// A request written value by value, as a client that lies would: the code, then what `write` puts; the session's
// answer code.
inline int raw_request(TZ_CONNECTION* conn, int code, const std::function<void(TZ_CHANNEL*)>& write) {
  auto fn = [](TZ_CHANNEL* ch, void* ctx) {
    (*static_cast<const std::function<void(TZ_CHANNEL*)>*>(ctx))(ch);
    return 0;
  };
  return TZ_request(conn, code, fn, nullptr, const_cast<std::function<void(TZ_CHANNEL*)>*>(&write));
}

class QuerySession : public ListenerBase {
 protected:
  // One session per test is enough: no spares to start beside it.
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    user = pg_settings().user;
    schema = "\"" + user + "\"";
    inst.db.exec("CREATE SCHEMA IF NOT EXISTS " + schema);
  }
  void TearDown() override {
    if (stream != nullptr) TZ_stream_free(stream);
    if (conn != nullptr) TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  // Registers the user's table `table` with row-id column objectid kept by the system; with a shape column,
  // makes it layer layer_id through the layer definition rows.
  void register_table(int reg_id, const std::string& table, const std::string& shape_column = "", int layer_id = 0,
                      int32_t eflags = 0x2 | 0x4 | 0x8 | 0x10) {
    LayerConnection c(inst.db);
    ASSERT_TRUE(c.connected());
    _DB_InstanceRecord* conn_rec = c.get();
    TZS_wstrncpy(conn_rec->current_user, u16(user).c_str(), DB_USER_LEN - 1);
    _TZ_Registration reg{};
    reg.registration_id = reg_id;
    TZS_wstrncpy(reg.database_name, u16(inst.db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(reg.owner, u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(reg.table_name, u16(table).c_str(), TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | (layer_id > 0 ? TZ_REG_LAYER : 0);
    reg.minimum_id = 1;
    ASSERT_EQ(DB_sp_registry_def_insert(conn_rec, &reg), 0) << c.log();
    if (layer_id > 0) add_layer_row(conn_rec, layer_id, table, shape_column, eflags);
    db_registration_lookup_release(conn_rec);
    db_registry_release(conn_rec);
  }

  // Makes the user's table `table` layer layer_id of `shape_column` through the layer definition rows.
  void add_layer_row(_DB_InstanceRecord* conn_rec, int layer_id, const std::string& table,
                     const std::string& shape_column, int32_t eflags = 0x2 | 0x4 | 0x8 | 0x10) {
    {
      ASSERT_EQ(db_layers_cache_create(conn_rec, 0), 0);
      _DB_LayerRecord rec{};
      ASSERT_EQ(db_coordref_create(&rec.coordref), 0);
      rec.layer_id = layer_id;
      TZS_wstrncpy(rec.database_name, u16(inst.db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
      TZS_wstrncpy(rec.owner, u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
      TZS_wstrncpy(rec.table_name, u16(table).c_str(), TZ_REG_TABLE_LEN - 1);
      TZS_wstrncpy(rec.spatial_column, u16(shape_column).c_str(), TZ_REG_COLUMN_LEN - 1);
      rec.eflags = eflags;
      rec.minx = rec.miny = 0;
      rec.maxx = rec.maxy = 1000;
      rec.minz = rec.minm = DB_LAYER_ABSENT_MIN;
      rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
      rec.minimum_id = 1;
      DB_LayerSref sr{kFalseOrigin, kFalseOrigin, kUnits, 0, 1, 0, 1, 0, 0, 0, 0, 1};
      db_coordref_set_values(rec.coordref, &sr);
      db_coordref_set_text(rec.coordref, "EPSG:3857");
      int rc = DB_sp_layers_def_insert(conn_rec, &rec);
      if (rc == 0) rc = db_commit_ddlsql(conn_rec);
      EXPECT_EQ(rc, 0) << narrow(conn_rec->xerr.message);
      db_layer_record_free_coordrefs(&rec);
      db_layer_loader_release(conn_rec);
      db_free_layers_cache(conn_rec);
    }
  }

  // The row-id generator the system keeps for registration reg_id of the user's table `table` (a layer's when
  // `layer`), from which the row ids of inserts come.
  void make_rowid_generator(int reg_id, const char* table, bool layer = false) {
    LayerConnection c(inst.db);
    ASSERT_TRUE(c.connected());
    _TZ_Registration reg{};
    reg.registration_id = reg_id;
    TZS_wstrncpy(reg.owner, u16(user).c_str(), TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(reg.table_name, u16(table).c_str(), TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
    reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | (layer ? TZ_REG_LAYER : 0);
    ASSERT_EQ(DBS_generator_create(c.get(), DBS_GENERATOR_ROWID, &reg, 1), 0) << c.log();
    ASSERT_EQ(db_commit_ddlsql(c.get()), 0) << c.log();
  }

  // Connects and makes a stream (after the tables exist, so the session sees them).
  void open_stream() {
    ASSERT_EQ(connect(&conn), 0);
    ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  }

  // A description of `tables` with `columns` and a where clause; freed at the end of the test.
  _TZ_QueryInfo* query(const std::vector<const char*>& tables, const std::vector<const char*>& columns,
                       const char* where = nullptr) {
    _TZ_QueryInfo* q = nullptr;
    EXPECT_EQ(TZ_queryinfo_create(&q), 0);
    EXPECT_EQ(TZ_queryinfo_set_tables(q, int(tables.size()), tables.data()), 0);
    EXPECT_EQ(TZ_queryinfo_set_columns(q, int(columns.size()), columns.data()), 0);
    EXPECT_EQ(TZ_queryinfo_set_where_clause(q, where), 0);
    queries_.emplace_back(q, &TZ_queryinfo_free);
    return q;
  }

  // Executes the stream and reads every row's integer column 1; the fetch's final code in *end.
  std::vector<int32_t> read_ids(int* end = nullptr) {
    std::vector<int32_t> ids;
    EXPECT_EQ(TZ_stream_execute(stream), 0) << stream_error();
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      int32_t id = 0;
      EXPECT_EQ(TZ_stream_get_integer(stream, 1, &id), 0);
      ids.push_back(id);
    }
    if (end != nullptr) {
      *end = rc;
    } else {
      EXPECT_EQ(rc, TZE_FINISHED);
    }
    return ids;
  }

  // The stream's kept error and the session's log, for a failure's message.
  std::string stream_error() {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    return std::string(xe.err_msg1) + " | " + xe.err_msg2 + "\n" + inst.session_log();
  }

  // The ids an SQL query gives, as integers.
  std::vector<int32_t> sql_ids(const std::string& sql) {
    std::vector<int32_t> out;
    for (const std::string& v : inst.db.query(sql)) out.push_back(std::stoi(v));
    return out;
  }

  // A new shape on the coordinate reference of the stream's result column `column`; freed at the end.
  HxShape* shape_on(int column) {
    HxCoordRef* cr = nullptr;
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    EXPECT_EQ(TZ_stream_get_coordref(stream, column, cr), 0);
    HxShape* s = nullptr;
    EXPECT_EQ(HxShapeCreate(cr, &s), 0);
    HxCoordRefFree(cr);
    shapes_.emplace_back(s, &HxShapeFree);
    return s;
  }

  // The kinds of update of one row that send its shape column: set row (64), update by row (65), update by where
  // clause (61, on `key` = the row id). Each sets `table`'s shape NULL and its integer `column` to a value, through
  // the stream s, and answers the execute's code (or the set-up's).
  struct ShapeUpdate {
    const char* what;
    std::function<int(int32_t id, int32_t value)> run;
  };
  static std::vector<ShapeUpdate> null_shape_updates(TZ_STREAM* s, const std::string& table, const std::string& column,
                                                     const std::string& key) {
    auto set = [s, column](const std::function<int(const char* const*)>& setup, int32_t value, const int32_t* id) {
      const char* cols[] = {"shape", column.c_str()};
      int rc = setup(cols);
      if (rc == 0) rc = TZ_stream_set_null(s, 1);
      if (rc == 0) rc = TZ_stream_set_value(s, 2, &value);
      if (rc == 0 && id != nullptr) rc = TZ_stream_set_value(s, 3, id);
      return rc;
    };
    return {
        {"set row",
         [=](int32_t id, int32_t value) {
           int rc = set([&](const char* const* cols) { return TZ_stream_set_row(s, table.c_str(), id, 2, cols); },
                        value, nullptr);
           return rc == 0 ? TZ_stream_execute_update_row(s) : rc;
         }},
        {"update by row",
         [=](int32_t id, int32_t value) {
           int rc = set([&](const char* const* cols) { return TZ_stream_update_row(s, table.c_str(), 2, cols); },
                        value, &id);
           return rc == 0 ? TZ_stream_execute_update_row(s) : rc;
         }},
        {"update by where clause",
         [=](int32_t id, int32_t value) {
           const std::string where = key + " = " + std::to_string(id);
           int rc = set([&](const char* const* cols) {
             return TZ_stream_update_table(s, table.c_str(), 2, cols, where.c_str());
           }, value, nullptr);
           return rc == 0 ? TZ_stream_execute_update(s) : rc;
         }},
    };
  }

  std::string user, schema;
  TZ_CONNECTION* conn = nullptr;
  TZ_STREAM* stream = nullptr;

 private:
  std::vector<std::unique_ptr<_TZ_QueryInfo, void (*)(_TZ_QueryInfo*)>> queries_;
  std::vector<std::unique_ptr<HxShape, void (*)(HxShape*)>> shapes_;
};

}  // namespace pelmar::testing
