// test_edit_layer.h: layers as the edit streams meet them, for the database tests of storelink/features: an
// instance, a spatial reference (EPSG:4326, system units of a millionth), tables of user pelmar made layers by the
// layer definition rows (which declare their geometry column for PostGIS), registered through a TestRegistry;
// shapes in client form (a feature record with its compressed body) and rows of values as the session hands
// them over.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer_loader.h"
#include "catalog/layer_rows.h"
#include "core/db_stream.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "features/edit_streams.h"
#include "features/logfile_interface.h"
#include "hx/hx.h"
#include "schema/dbtune.h"
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_registry.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace pelmar::testing {

// A shape in client form on a coordinate reference: generated from plane points, then compressed.
class TestShape {
 public:
  explicit TestShape(const HxCoordRef* cr) { EXPECT_EQ(HxsShapeInit(&s, cr), 0); }
  ~TestShape() { HxsShapeClear(&s); }
  TestShape(const TestShape&) = delete;
  TestShape& operator=(const TestShape&) = delete;

  TestShape& point(double x, double y) {
    HxPoint p{x, y};
    EXPECT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &s), 0);
    return compress();
  }
  TestShape& points(const std::vector<HxPoint>& pts) {
    EXPECT_EQ(HxShapeGeneratePoint(int32_t(pts.size()), pts.data(), nullptr, nullptr, &s), 0);
    return compress();
  }
  TestShape& line(const std::vector<HxPoint>& pts) {
    EXPECT_EQ(HxShapeGenerateSimpleLine(int32_t(pts.size()), 1, nullptr, pts.data(), nullptr, nullptr, &s), 0);
    return compress();
  }
  TestShape& rectangle(double minx, double miny, double maxx, double maxy) {
    HxShapeEnvelope env{minx, miny, maxx, maxy};
    EXPECT_EQ(HxShapeGenerateRectangle(&env, &s), 0);
    return compress();
  }
  TestShape& nil() {
    EXPECT_EQ(HxShapeMakeNil(&s), 0);
    return compress();
  }
  // The ISO WKB inside the compressed body: what a stored value's ST_AsBinary(shape, 'NDR') must give back.
  std::string wkb() const {
    TZS_ShapeSummary sum;
    EXPECT_EQ(TZS_feature_summary(&s, &sum), 0);
    return std::string(reinterpret_cast<const char*>(sum.wkb), size_t(sum.wkb_bytes));
  }
  HxShape* get() { return &s; }
  HxShape s{};

 private:
  TestShape& compress() {
    EXPECT_EQ(TZS_feature_compress(&s, 0), 0);
    return *this;
  }
};

// One row of values: a value area per column and its indicator, as tze/tze_rows.h lays them out.
class TestRow {
 public:
  explicit TestRow(size_t columns) : values_(columns, nullptr), ind_(columns, TZ_IND_NULL), store_(columns) {}
  TestRow& i16(size_t col, int16_t v) { return put(col, &v, sizeof v); }
  TestRow& i32(size_t col, int32_t v) { return put(col, &v, sizeof v); }
  TestRow& f64(size_t col, double v) { return put(col, &v, sizeof v); }
  TestRow& text(size_t col, const std::u16string& v) {
    std::u16string t = v;
    t.push_back(0);
    return put(col, t.data(), t.size() * 2);
  }
  TestRow& bytes(size_t col, const std::string& v) {
    blobs_.push_back(std::make_unique<Blob>(v));
    values_[col] = &blobs_.back()->lo;
    ind_[col] = TZ_IND_VALUE;
    return *this;
  }
  TestRow& date(size_t col, int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    TZ_DATE d{second, minute, hour, day, month - 1, year - 1900, 0, 0, 0};
    return put(col, &d, sizeof d);
  }
  TestRow& shape(size_t col, HxShape* s) {
    values_[col] = s;
    ind_[col] = TZ_IND_VALUE;
    return *this;
  }
  TestRow& null(size_t col) {
    values_[col] = nullptr;
    ind_[col] = TZ_IND_NULL;
    return *this;
  }
  void** values() { return values_.data(); }
  const int16_t* indicators() const { return ind_.data(); }

 private:
  struct Blob {
    explicit Blob(const std::string& v) : data(v) { lo = {int32_t(data.size()), int32_t(data.size()), data.empty() ? nullptr : reinterpret_cast<unsigned char*>(data.data())}; }
    std::string data;
    _TZ_LargeObject lo{};
  };
  TestRow& put(size_t col, const void* v, size_t n) {
    store_[col].assign(static_cast<const char*>(v), n);
    values_[col] = store_[col].data();
    ind_[col] = TZ_IND_VALUE;
    return *this;
  }
  std::vector<void*> values_;
  std::vector<int16_t> ind_;
  std::vector<std::string> store_;
  std::vector<std::unique_ptr<Blob>> blobs_;
};

// The column names and definitions of an edit stream, as the session hands them over.
class TestColumns {
 public:
  TestColumns(const std::vector<TestRegistry::Column>& table, const std::vector<std::u16string>& names)
      : names_(names) {
    for (std::u16string& n : names_) {
      ptrs_.push_back(n.data());
      _DB_ColumnDefinition d{};
      TZS_wstrncpy(d.name, n.c_str(), 31);
      for (const TestRegistry::Column& c : table)
        if (c.name == n) d.type = c.type, d.size = c.size;
      defs_.push_back(d);
    }
  }
  int16_t count() const { return int16_t(names_.size()); }
  char16_t** names() { return ptrs_.data(); }
  _DB_ColumnDefinition* defs() { return defs_.data(); }

 private:
  std::vector<std::u16string> names_;
  std::vector<char16_t*> ptrs_;
  std::vector<_DB_ColumnDefinition> defs_;
};

// One integer parameter of a stream's statement (its value read at every execute): attach it, then set value.
struct TestIntParameter {
  int32_t value = 0;
  _DB_ParamPair pair{2, 4};
  void* values[1] = {&value};
  int16_t indicator[1] = {TZ_IND_VALUE};
  void attach(_DB_StreamRecord* stream) {
    ASSERT_EQ(DB_stream_set_parameter_info(stream, 1, &pair, 0), 0);
    ASSERT_EQ(DB_stream_set_parameter_data(stream, values, indicator), 0);
  }
};

// An instance with user pelmar's layers on it. Each layer is a table "pelmar"."<name>" with the columns given
// (the shape column must be "shape"), made a layer by DB_sp_layers_def_insert and registered (row-id column
// "objectid" when it has one).
class EditLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(install_instance(c.get()), 0) << narrow(c->xerr.message);
    TZS_wstrncpy(c->current_user, u"pelmar", 7);
    ASSERT_EQ(db_layers_cache_create(c.get(), 0), 0);
    db.exec("CREATE SCHEMA pelmar;"
            "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, auth_name, auth_srid, object_flags) VALUES "
            "(1, -400, -400, 1000000, -1000, 1000, -1000, 1000, 'EPSG:4326', 'EPSG', 4326, 1)");
    registry.Attach(c.get());
  }
  void TearDown() override {
    if (c->logfile_state != nullptr) DB_log_end(c.get());
    for (_DB_LayerRecord& r : records_) db_layer_record_free_coordrefs(&r);
    db_layer_loader_release(c.get());
    db_free_layers_cache(c.get());
    db_dbtune_release_caches(c.get());
    db_registration_lookup_release(c.get());
  }

  // Makes table `name` with `columns` (SQL column definitions) a layer of `eflags` (entity bits 0x2 points, 0x4
  // lines, 0x10 areas, 0x40000 multipart, 0x10000 z, 0x80000 m); the columns are registered with their types.
  void add_layer(int layer_id, const std::string& name, const std::string& columns, int eflags,
                 const std::vector<TestRegistry::Column>& registered) {
    db.exec("CREATE TABLE pelmar." + name + " (" + columns + ")");
    records_.emplace_back();
    _DB_LayerRecord& rec = records_.back();
    ASSERT_EQ(db_coordref_create(&rec.coordref), 0);
    rec.layer_id = layer_id;
    TZS_wstrncpy(rec.database_name, u16(db.name()).c_str(), 31);
    TZS_wstrncpy(rec.owner, u"pelmar", 31);
    TZS_wstrncpy(rec.table_name, u16(name).c_str(), 159);
    TZS_wstrncpy(rec.spatial_column, u"shape", 31);
    rec.eflags = eflags;
    rec.minx = rec.miny = 9.223372036854775808e18;  // an empty extent
    rec.maxx = rec.maxy = 0;
    rec.minz = rec.minm = DB_LAYER_ABSENT_MIN;
    rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
    rec.minimum_id = 1;
    DB_LayerSref sr{-400, -400, 1000000, -1000, 1000, -1000, 1000, 0, 0, 0, 1, 1};
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, "EPSG:4326");
    ASSERT_EQ(DB_sp_layers_def_insert(c.get(), &rec), 0) << c.log();
    ASSERT_EQ(db_commit_ddlsql(c.get()), 0);
    bool rowid = false;
    for (const TestRegistry::Column& col : registered) rowid |= (col.flags & 0x1) != 0;
    registry.add(u"pelmar." + u16(name), layer_id, TZ_REG_LAYER | (rowid ? TZ_REG_ROWID_COLUMN : 0), registered);
    registered_.emplace_back(name, registered);
  }

  // Layer 1, table "parcels": a row-id objectid, a name of up to 40 characters and a shape of `eflags`; then
  // `rows` (an INSERT's SELECT list over g, FROM generate_series(1, count) g).
  void add_parcels(int eflags, const std::string& rows, int count) {
    ASSERT_NO_FATAL_FAILURE(add_layer(1, "parcels", "objectid integer PRIMARY KEY, name varchar(40), shape geometry",
                                      eflags, {{u"objectid", 2, 0, 1}, {u"name", 5, 40, 4}, {u"shape", 8, 0, 4}}));
    db.exec("INSERT INTO pelmar.parcels SELECT " + rows + " FROM generate_series(1, " + std::to_string(count) + ") g");
  }
  // Names and definitions of some of a layer's registered columns, in the order given.
  TestColumns columns(const std::string& table, const std::vector<std::u16string>& names) {
    for (const auto& [t, cols] : registered_)
      if (t == table) return TestColumns(cols, names);
    ADD_FAILURE() << "no layer " << table;
    return TestColumns({}, names);
  }
  // The layer's extent and ranges as its row holds them, and ST_Extent of its table, each "minx miny maxx maxy".
  std::string stored_extent(int layer_id) {
    return one("SELECT minx || ' ' || miny || ' ' || maxx || ' ' || maxy FROM tze.layers WHERE layer_id = " +
               std::to_string(layer_id));
  }
  std::string table_extent(const std::string& table) {
    return one("SELECT ST_XMin(e) || ' ' || ST_YMin(e) || ' ' || ST_XMax(e) || ' ' || ST_YMax(e) FROM "
               "(SELECT ST_Extent(shape)::geometry e FROM pelmar." + table + ") x");
  }
  // A new log file pelmar.<name> of ids of the table (flags TZ_LOGFILE_FLAGS), opened for writing: *fd.
  _TZ_LogInfo open_log(const std::string& name, const std::string& table, int flags, int* fd) {
    if (c->logfile_state == nullptr) {
      EXPECT_EQ(DB_log_init(c.get()), 0);
    }
    _TZ_LogInfo log{};
    TZS_wstrncpy(log.name, u16("pelmar." + name).c_str(), TZ_LOGNAME_LEN - 1);
    TZS_wstrncpy(log.target, u16("pelmar." + table).c_str(), TZ_LOGNAME_LEN - 1);
    log.flags = flags;
    EXPECT_EQ(DB_log_open(c.get(), &log, TZ_LOG_CREATE, fd), 0) << c.log();
    return log;
  }
  // An update stream over the columns of pelmar.<table> by a where clause (handed over in a malloc'ed copy, which
  // the stream frees), its buffers sized.
  int open_update(_DB_StreamRecord* s, const std::string& table, TestColumns& cols, const std::u16string& where) {
    auto* copy = static_cast<char16_t*>(std::malloc((where.size() + 1) * 2));
    TZS_wstrcpy(copy, where.c_str());
    _TZ_Registration reg = registration(table);
    std::u16string name = u"pelmar." + u16(table);
    int status = DB_stream_init_update_table(s, &reg, name.c_str(), cols.count(), cols.names(), copy);
    return status != 0 ? status : DB_stream_init_update_buffer(s, cols.count(), cols.defs());
  }
  int log_count(_TZ_LogInfo& log) {
    int count = -1;
    EXPECT_EQ(DB_log_count(c.get(), &log, &count), 0) << c.log();
    return count;
  }
  // The coordinate reference of the layers (all share one).
  const HxCoordRef* coordref() const { return static_cast<const HxCoordRef*>(records_.front().coordref); }
  _TZ_Registration registration(const std::string& name) {
    _TZ_Registration reg{};
    std::u16string n = u"pelmar." + u16(name);
    EXPECT_EQ(c->callbacks.registration_get_by_name(c->callbacks.server, n.c_str(), &reg), 0);
    return reg;
  }
  std::string one(const std::string& sql) {
    std::vector<std::string> rows = db.query(sql);
    return rows.empty() ? "<none>" : rows[0];
  }
  void commit() { ASSERT_EQ(db_commit_ddlsql(c.get()), 0); }

  InstanceDatabase db;
  LayerConnection c{db};
  TestRegistry registry;

 private:
  std::vector<_DB_LayerRecord> records_;
  std::vector<std::pair<std::string, std::vector<TestRegistry::Column>>> registered_;
};

}  // namespace pelmar::testing
