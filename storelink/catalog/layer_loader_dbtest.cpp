// layer_loader_dbtest.cpp: layers loaded through the connection's layer cache: by id, by table, for a query's
// tables and by iteration; NULL defaults; the stamp that makes a second connection's change visible; the
// statements a load takes; privileges.
#include "catalog/layer_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "test_callbacks.h"
#include "test_connection.h"
#include "test_instance.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Executions counted by the session trace since the last call.
struct ExecCounter {
  _DB_InstanceRecord* conn;
  _DB_SessionTrace* trace;
  explicit ExecCounter(_DB_InstanceRecord* c)
      : conn(c), trace(static_cast<_DB_SessionTrace*>(std::calloc(1, sizeof(_DB_SessionTrace)))) {
    trace->level = 1;
    conn->trace = trace;
  }
  ~ExecCounter() {
    conn->trace = nullptr;
    std::free(trace);
  }
  int take() {
    int n = trace->total.executes;
    trace->total.executes = 0;
    return n;
  }
};

void set_user(_DB_InstanceRecord* c, const std::string& user) {
  std::u16string u = u16(user);
  TZS_wstrncpy(c->current_user, u.c_str(), DB_USER_LEN - 1);
}

class LayerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.connected());
    ASSERT_EQ(install_instance(a.get()), 0) << narrow(a->xerr.message);
    db.exec(
        "INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
        "xycluster_tol, zcluster_tol, mcluster_tol, srtext, object_flags) VALUES "
        "(1, -400, -400, 1000000, -100000, 1000, -100000, 1000, 0.000001, -1, NULL, 'EPSG:4326', 1), "
        "(2, 0, 0, 0.5, 0, 1, 0, 1, NULL, NULL, NULL, 'EPSG:3857', 1)");
    for (_DB_InstanceRecord* c : {a.get(), b.get()}) {
      set_user(c, "pelmar");  // as the instance open does
      use_registry_callbacks(c);  // the layers stamp as the session reads it, registrations from the registry
    }
    ASSERT_EQ(db_layers_cache_create(a.get(), 3), 0);
    ASSERT_EQ(db_layers_cache_create(b.get(), 3), 0);
  }
  void TearDown() override {
    for (_DB_InstanceRecord* c : {a.get(), b.get()}) {
      db_layer_loader_release(c);
      db_free_layers_cache(c);
      db_registration_lookup_release(c);
    }
  }
  // Layer `id` of the table t<id>, owned by the connection's user.
  void add_layers(int first, int last, const std::string& extra = "") {
    db.exec("INSERT INTO tze.layers (layer_id, description, database_name, owner, table_name, spatial_column, "
            "eflags, layer_mask, minx, miny, maxx, maxy, minz, maxz, minm, maxm, cdate, layer_config, "
            "optimal_array_size, stats_date, minimum_id, srid, base_layer_id, secondary_srid) "
            "SELECT g, 'layer ' || g, lower(current_database()), 'pelmar', 't' || g, 'shape', 16, 0, 0, 0, "
            "g, g, NULL, NULL, NULL, NULL, 1000 + g, NULL, NULL, NULL, NULL, 1, 0, NULL " + extra +
            " FROM generate_series(" + std::to_string(first) + ", " + std::to_string(last) + ") g");
  }
  void touch_layers(_DB_InstanceRecord* c) {
    time_t now = time(nullptr);
    ASSERT_EQ(DBS_table_time_last_modified_set(c, u"tze.layers", &now), 0);
  }
  int used() { return a->layer_cache->used; }

  InstanceDatabase db;
  LayerConnection a{db}, b{db};
};

TEST_F(LayerLoad, ByIdReadsOnceThenAnswersFromTheCache) {
  add_layers(1, 3);
  db.exec("UPDATE tze.layers SET minz = -5, maxz = 7, minimum_id = 0, layer_config = 'DEFAULTS', "
          "secondary_srid = 2 WHERE layer_id = 2");
  ExecCounter count(a.get());
  _DB_LayerRecord* rec = nullptr;
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 2, &rec), 0) << a.log();
  EXPECT_EQ(count.take(), 2);  // the layer SELECT and the stamp read
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->layer_id, 2);
  EXPECT_EQ(narrow(rec->description), "layer 2");
  EXPECT_EQ(narrow(rec->table_name), "t2");
  EXPECT_EQ(narrow(rec->layer_config), "DEFAULTS");
  EXPECT_EQ(rec->privileges, 30);  // the user's own table
  EXPECT_EQ(rec->minimum_id, 1);
  EXPECT_EQ(rec->minz, -5);
  EXPECT_EQ(rec->maxz, 7);
  EXPECT_EQ(rec->minm, DB_LAYER_ABSENT_MIN);  // no m range
  EXPECT_EQ(rec->maxm, DB_LAYER_ABSENT_MAX);
  EXPECT_EQ(rec->grid_sizes[0], -2.0);
  DB_LayerSref sr{};
  db_coordref_get_values(rec->coordref, &sr);
  EXPECT_EQ(sr.xyunits, 1000000);
  EXPECT_EQ(sr.srid, 1);
  EXPECT_EQ(sr.zcluster_tol, -1);  // the single-row load leaves a negative tolerance as stored
  EXPECT_STREQ(db_coordref_text(rec->coordref), "EPSG:4326");  // char(2048) padding trimmed
  DB_CoordrefDerived d{};
  db_coordref_get_derived(rec->coordref, &d);
  EXPECT_EQ(d.xy_round, 1e-6);
  // The secondary reference of srid 2: units 0.5 give no grid.
  db_coordref_get_values(rec->sec_coordref, &sr);
  EXPECT_EQ(sr.srid, 2);
  EXPECT_EQ(db_coordref_flags(rec->sec_coordref) & DB_COORDREF_NO_SECONDARY, 0);
  db_coordref_get_derived(rec->sec_coordref, &d);
  EXPECT_EQ(d.xy_round, 0.0);
  EXPECT_EQ(d.xy_half, 0.0);

  _DB_LayerRecord* again = nullptr;
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 2, &again), 0);
  EXPECT_EQ(again, rec);
  EXPECT_EQ(count.take(), 1);  // only the stamp

  // A layer without a secondary reference is marked so.
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 3, &rec), 0);
  EXPECT_NE(db_coordref_flags(rec->sec_coordref) & DB_COORDREF_NO_SECONDARY, 0);
}

TEST_F(LayerLoad, UnknownIdAnswersMinus20AndCachesNothing) {
  add_layers(1, 1);
  _DB_LayerRecord* rec = nullptr;
  EXPECT_EQ(DB_layer_get_info(a.get(), nullptr, 99, &rec), TZE_NO_LAYERS);
  EXPECT_EQ(used(), 0);
  _DB_LayerRecord mine{};
  EXPECT_EQ(DB_layer_view_get_info(a.get(), nullptr, 99, &mine), TZE_NO_LAYERS);
  db_layer_record_free_coordrefs(&mine);
}

TEST_F(LayerLoad, ViewGetInfoFillsTheCallersRecordWithoutCaching) {
  add_layers(1, 1);
  _DB_LayerRecord mine{};
  ASSERT_EQ(DB_layer_view_get_info(a.get(), nullptr, 1, &mine), 0) << a.log();
  EXPECT_EQ(mine.layer_id, 1);
  EXPECT_EQ(mine.privileges, 0);  // read by SQL for the caller: privileges not computed
  EXPECT_STREQ(db_coordref_text(mine.coordref), "EPSG:4326");
  EXPECT_EQ(used(), 0);
  // Once cached, the copy comes from the cache with the privileges.
  _DB_LayerRecord* cached = nullptr;
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 1, &cached), 0);
  void* own = mine.coordref;
  ASSERT_EQ(DB_layer_view_get_info(a.get(), nullptr, 1, &mine), 0);
  EXPECT_EQ(mine.coordref, own);  // the caller keeps its objects
  EXPECT_EQ(mine.privileges, 30);
  db_layer_record_free_coordrefs(&mine);
}

TEST_F(LayerLoad, ByTableNameFindsTheSameCachedRecord) {
  add_layers(1, 2);
  ExecCounter count(a.get());
  _DB_LayerRecord* first = nullptr;
  ASSERT_EQ(DB_layer_get_info_by_table_name(a.get(), nullptr, u"t1", u"pelmar.t1.SHAPE", nullptr, &first), 0)
      << a.log();
  EXPECT_EQ(first->layer_id, 1);
  EXPECT_GE(count.take(), 2);
  struct Case {
    const char16_t* table;
    const char16_t* column;
    int sql;  // statements besides stamp reads
  } cases[] = {
      {u"t1", nullptr, 0},           // any cached layer of the table
      {u"pelmar.t1", u"shape", 0},   // owner and column
      {u"T1", u"Shape", 0},          // folded
      {u"t1", u"", 1},               // an empty column always reads the table's first layer row
  };
  for (const Case& c : cases) {
    _DB_LayerRecord* rec = nullptr;
    ASSERT_EQ(DB_layer_get_info_by_table_name(a.get(), nullptr, c.table, c.column, nullptr, &rec), 0)
        << narrow(c.table);
    EXPECT_EQ(rec, first) << narrow(c.table);
    int executes = count.take();
    EXPECT_EQ(executes, 1 + c.sql) << narrow(c.table);  // the stamp, and the layer SELECT when one runs
  }
  _DB_LayerRecord* none = reinterpret_cast<_DB_LayerRecord*>(1);
  EXPECT_EQ(DB_layer_get_info_by_table_name(a.get(), nullptr, u"t1", u"other", nullptr, &none), TZE_NO_LAYERS);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(DB_layer_get_info_by_table_name(a.get(), nullptr, u"bob.t1", nullptr, nullptr, &none), TZE_NO_LAYERS);

  // The spatial column of a table, and none for a table that is no layer.
  char16_t column[TZ_REG_COLUMN_LEN] = u"keep";
  EXPECT_EQ(db_get_spatial_column(a.get(), u"t2", column), 0);
  EXPECT_EQ(narrow(column), "shape");
  TZS_wstrncpy(column, u"keep", 5);
  EXPECT_EQ(db_get_spatial_column(a.get(), u"nosuch", column), 0);
  EXPECT_EQ(narrow(column), "keep");
}

TEST_F(LayerLoad, StreamTakesTheLayerOfItsTable) {
  add_layers(1, 1);
  _DB_StreamCaller caller{u"pelmar", "1_1"};
  TestStream s(a.get(), nullptr, &caller);
  ASSERT_EQ(DB_stream_set_layer(s.get(), u"t1", u"shape"), 0) << a.log();
  ASSERT_NE(s->current_layer, nullptr);
  EXPECT_EQ(s->current_layer->layer_id, 1);
  EXPECT_EQ(narrow(s->attr.spatial_column), "shape");
}

TEST_F(LayerLoad, SecondConnectionsChangeMovesTheStampAndTheNextLookupRereads) {
  add_layers(1, 1);
  touch_layers(a.get());
  _DB_LayerRecord* rec = nullptr;
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 1, &rec), 0);
  EXPECT_EQ(rec->maxx, 1);
  // b changes the row; while the stamp stays, a keeps its copy.
  db.exec("UPDATE tze.layers SET maxx = 50, description = 'changed' WHERE layer_id = 1");
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 1, &rec), 0);
  EXPECT_EQ(rec->maxx, 1);
  // b moves the stamp: a's next lookup reads the row again, into the same record.
  sleep(1);
  touch_layers(b.get());
  _DB_LayerRecord* after = nullptr;
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 1, &after), 0) << a.log();
  EXPECT_EQ(after, rec);
  EXPECT_EQ(after->maxx, 50);
  EXPECT_EQ(narrow(after->description), "changed");
  // A layer renamed by id and date is updated in place as well; the lookup by the new name finds it.
  db.exec("UPDATE tze.layers SET table_name = 'renamed' WHERE layer_id = 1");
  sleep(1);
  touch_layers(b.get());
  ASSERT_EQ(DB_layer_get_info(a.get(), nullptr, 1, &after), 0);
  EXPECT_EQ(after, rec);
  EXPECT_EQ(narrow(after->table_name), "renamed");
  EXPECT_EQ(used(), 1);
}

TEST_F(LayerLoad, QueryTablesLoadInOneStatementAndSetTheCurrentLayer) {
  add_layers(1, 3);
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
          "registration_date) SELECT g, lower(current_database()), 'pelmar', 't' || g, 4, 0 "
          "FROM generate_series(1, 3) g");
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
          "registration_date) VALUES (9, lower(current_database()), 'pelmar', 'plain', 0, 0)");
  _DB_StreamCaller caller{u"pelmar", "1_1"};
  TestStream s(a.get(), nullptr, &caller);
  ExecCounter count(a.get());

  // A table that is no layer table: nothing to load, no layer SELECT.
  char16_t plain[] = u"plain";
  char16_t* plain_tables[] = {plain};
  char16_t star[] = u"*";
  char16_t* star_columns[] = {star};
  EXPECT_EQ(db_construct_layers_cache(a.get(), s.get(), 1, star_columns, 1, plain_tables), 0);
  EXPECT_EQ(s->current_layer, nullptr);
  EXPECT_EQ(used(), 0);
  count.take();

  // shape and shape.area: one spatial reference; the layer loaded in one SELECT becomes current.
  char16_t t1[] = u"t1", t2[] = u"t2", shape[] = u"shape", area[] = u"shape.area", qualified[] = u"t1.shape";
  char16_t* tables[] = {t1};
  char16_t* columns[] = {shape, area};
  ASSERT_EQ(db_construct_layers_cache(a.get(), s.get(), 2, columns, 1, tables), 0) << a.log();
  ASSERT_NE(s->current_layer, nullptr);
  EXPECT_EQ(s->current_layer->layer_id, 1);
  EXPECT_EQ(s->spatial_table_position, 0);
  int executes = count.take();
  EXPECT_LE(executes, 4);  // the registry read, the layer SELECT, stamp reads
  // Cached and fresh: no layer SELECT again.
  ASSERT_EQ(db_construct_layers_cache(a.get(), s.get(), 2, columns, 1, tables), 0);
  EXPECT_EQ(s->current_layer->layer_id, 1);
  EXPECT_LT(count.take(), executes);

  // shape and t1.shape: two references to the spatial column.
  char16_t* twice[] = {shape, qualified};
  EXPECT_EQ(db_construct_layers_cache(a.get(), s.get(), 2, twice, 1, tables), TZE_MULTIPLE_SPATIAL_COLS);
  EXPECT_EQ(s->current_layer, nullptr);

  // Two layer tables and "*": both layers match.
  char16_t* two_tables[] = {t1, t2};
  EXPECT_EQ(db_construct_layers_cache(a.get(), s.get(), 1, star_columns, 2, two_tables), TZE_MULTIPLE_SPATIAL_COLS);
}

// A column that uses a layer without selecting its shape (an attribute of the shape, the table's row id) makes
// that layer current when no column selects a spatial column: loaded (the second pass) as when already cached.
TEST_F(LayerLoad, ColumnsUsingALayerWithoutItsShape) {
  add_layers(1, 2);
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
          "registration_date) SELECT g, lower(current_database()), 'pelmar', 't' || g, 4, 0 "
          "FROM generate_series(1, 2) g");
  _DB_StreamCaller caller{u"pelmar", "1_1"};
  TestStream s(a.get(), nullptr, &caller);
  struct Case {
    std::vector<std::u16string> columns, tables;
    int answer;
    int current;  // layer id, 0 none
  } cases[] = {
      {{u"shape.area"}, {u"t1"}, 0, 1},
      {{u"name", u"T1.TZ_ROW_ID"}, {u"t1"}, 0, 1},
      {{u"pelmar.t2.tz_row_id"}, {u"t1", u"t2"}, 0, 2},
      {{u"name"}, {u"t1"}, 0, 0},
      {{u"t1.tz_row_id", u"t2.tz_row_id"}, {u"t1", u"t2"}, TZE_MULTIPLE_SPATIAL_COLS, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(narrow(k.columns[0].c_str()) + " over " + narrow(k.tables[0].c_str()));
    std::vector<std::u16string> column_texts = k.columns, table_texts = k.tables;
    std::vector<char16_t*> columns, tables;
    for (auto& c : column_texts) columns.push_back(c.data());
    for (auto& t : table_texts) tables.push_back(t.data());
    db_free_layers_cache(a.get());
    ASSERT_EQ(db_layers_cache_create(a.get(), 3), 0);
    // First loaded by the SELECT, then answered from the cache: the same answer both times.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(db_construct_layers_cache(a.get(), s.get(), int(columns.size()), columns.data(), int(tables.size()),
                                          tables.data()),
                k.answer)
          << pass << " " << a.log();
      EXPECT_EQ(s->current_layer == nullptr ? 0 : s->current_layer->layer_id, k.current) << pass;
    }
  }
}

TEST_F(LayerLoad, IterationOver250LayersTakesTwoStatements) {
  add_layers(1, 250);
  db.exec("UPDATE tze.layers SET eflags = eflags | 536870912 WHERE layer_id = 7");  // a view layer
  ExecCounter count(a.get());
  _DB_LayerRecord rec{};
  ASSERT_EQ(DB_layer_first(a.get(), &rec), 0) << a.log();
  // The rows and the privileges of all layers: two statements, whatever the number of layers.
  EXPECT_EQ(count.take(), 2);
  int seen = 1;
  int expected_id = 1;
  EXPECT_EQ(rec.layer_id, expected_id);
  int status = 0;
  while ((status = DB_layer_next(a.get(), &rec)) == 0) {
    ++seen;
    EXPECT_EQ(rec.layer_id, ++expected_id);
    EXPECT_EQ(rec.privileges, rec.layer_id == 7 ? 2 : 30) << rec.layer_id;
  }
  EXPECT_EQ(status, TZE_FINISHED);
  EXPECT_EQ(seen, 250);
  EXPECT_EQ(count.take(), 0);  // handing out touches no database
  EXPECT_EQ(used(), 0);        // iterated records are not cached
  EXPECT_EQ(DB_layer_next(a.get(), &rec), TZE_FINISHED);
  // A new iteration starts afresh.
  ASSERT_EQ(DB_layer_first(a.get(), &rec), 0);
  EXPECT_EQ(rec.layer_id, 1);
  db_layer_record_free_coordrefs(&rec);
}

TEST_F(LayerLoad, IterationOfNoLayersEndsAtOnce) {
  _DB_LayerRecord rec{};
  EXPECT_EQ(DB_layer_first(a.get(), &rec), TZE_FINISHED);
  db_layer_record_free_coordrefs(&rec);
}

TEST_F(LayerLoad, PrivilegesOfAnotherOwnersTable) {
  pelmar::testing::TestRole role("lyr");
  db.exec("CREATE SCHEMA bob; CREATE TABLE bob.t1 (id integer); CREATE TABLE bob.t2 (id integer);"
          "GRANT USAGE ON SCHEMA bob TO " + role.name() + "; GRANT SELECT, INSERT ON bob.t1 TO " + role.name() +
          "; GRANT SELECT ON bob.t2 TO " + role.name() + "; GRANT CONNECT ON DATABASE \"" + db.name() + "\" TO " +
          role.name());
  add_layers(1, 3);
  db.exec("UPDATE tze.layers SET owner = 'bob' WHERE layer_id IN (1, 2, 3)");
  db.exec("UPDATE tze.layers SET eflags = eflags | 536870912 WHERE layer_id = 1");
  LayerConnection c(db, role.name(), role.password());
  ASSERT_TRUE(c.connected());
  set_user(c.get(), role.name());
  ASSERT_EQ(db_layers_cache_create(c.get(), 0), 0);
  struct Case {
    int id;
    int status;
    int privileges;
  } cases[] = {{1, 0, 2}, {2, 0, 2}, {3, TZE_NO_PERMISSIONS, 0}};  // view layer; select only; no table
  for (const Case& k : cases) {
    _DB_LayerRecord* rec = nullptr;
    EXPECT_EQ(DB_layer_get_info(c.get(), nullptr, k.id, &rec), k.status) << k.id << c.log();
    if (k.status == 0) { EXPECT_EQ(rec->privileges, k.privileges) << k.id; }
  }
  int mask = 0;
  EXPECT_EQ(db_get_access_info_table(c.get(), nullptr, u"bob.t1", &mask), 0);
  EXPECT_EQ(mask, 2 | 8);
  db_layer_loader_release(c.get());
  db_free_layers_cache(c.get());
  db.exec("DROP OWNED BY " + role.name());
}

TEST_F(LayerLoad, ViewLayerIds) {
  add_layers(1, 13);
  db.exec("UPDATE tze.layers SET base_layer_id = 1 WHERE layer_id BETWEEN 2 AND 12");
  int count = 0;
  int32_t* ids = nullptr;
  ASSERT_EQ(DB_view_layer_get_ids(a.get(), 13, &count, &ids), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, nullptr);
  ASSERT_EQ(DB_view_layer_get_ids(a.get(), 1, &count, &ids), 0);
  ASSERT_EQ(count, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ids[i], i + 2);
  std::free(ids);
}

}  // namespace
