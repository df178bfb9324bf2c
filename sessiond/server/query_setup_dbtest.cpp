// query_setup_dbtest.cpp: set-ups of a stream over a real instance: the shapes of a layer whose shapes carry
// annotation get their annotation record, in a query and in an insert set-up, and other layers' do not; free SQL
// may not select a shape; an automatic log file takes the ids of the rows a query reads in place of sending them;
// filters refused leave the stream without filters.
#include "server/query_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog/transactions.h"
#include "core/describe_cache.h"
#include "features/logfile_interface.h"
#include "hx/hx.h"
#include "server/query_engine.h"
#include "server/insert_streams.h"
#include "services/layers.h"
#include "services/registered_columns.h"
#include "services/tables.h"
#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_filters.h"
#include "tze/tze_streambuf.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class QuerySetUp : public WorkerStreamDb {
 protected:
  void make_layer(const char16_t* table, int eflags) {
    const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
    ASSERT_EQ(table_create(s->get(), table, 2, cols, u""), 0) << s->log;
    WorkerLayerDef def(table, eflags);
    ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  }
  // The annotation record of the stream's shape in column 1: "none", "zeros" or "filled".
  static std::string annotation(const _SV_StreamRecord* st) {
    if (st->column_count < 2 || st->values == nullptr) return "no columns";
    const auto* shape = static_cast<const HxShape*>(st->values[1]);
    if (shape->annotation == nullptr) return "none";
    const auto* bytes = static_cast<const unsigned char*>(shape->annotation);
    for (int i = 0; i < HX_ANNOTATION_SIZE; ++i)
      if (bytes[i] != 0) return "filled";
    return "zeros";
  }
};

TEST_F(QuerySetUp, ShapesOfAnAnnotationLayerGetTheirAnnotationRecord) {
  make_layer(u"signs", 0x2 | SV_LAYER_ANNOTATION);
  make_layer(u"roads", 0x2);
  struct Case {
    const char16_t* table;
    const char* want;
  } cases[] = {{u"signs", "zeros"}, {u"roads", "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(pelmar::testing::narrow(c.table));
    WorkerStream ws(s->get());
    TestSelect q({u"id", u"shape"}, {c.table});
    ASSERT_EQ(init_query(ws.s, q.get()), 0) << s->log;
    EXPECT_EQ(annotation(ws.s), c.want);
    // An insert set-up on a second stream, with the registration the insert request puts into its stream.
    _SV_StreamRecord* insert = nullptr;
    ASSERT_EQ(stream_create(s->get(), &insert), 0);
    _TZ_Registration reg{};
    ASSERT_EQ(registration_get_by_name(s->info.registry, c.table, &reg), 0);
    std::memcpy(insert->registration, &reg, sizeof reg);
    std::u16string id = u"id", shape = u"shape";
    char16_t* names[] = {id.data(), shape.data()};
    ASSERT_EQ(init_insert_table(insert, c.table, 2, names), 0) << s->log;
    EXPECT_EQ(annotation(insert), c.want);
    // The shape column, whose registered type is the layer's kind, knows its layer.
    ASSERT_NE(insert->column_layers, nullptr);
    EXPECT_NE(insert->column_layers[1], nullptr);
  }
}

TEST_F(QuerySetUp, FreeSqlThatSelectsAShapeIsRefused) {
  make_layer(u"roads", 0x2);
  WorkerStream ws(s->get());
  EXPECT_EQ(prepare_sql(ws.s, u"SELECT id, shape FROM roads"), TZE_SHAPE_IN_FREE_SQL);
  EXPECT_EQ(ws.s->query_by_session, 0);
  ASSERT_EQ(prepare_sql(ws.s, u"SELECT id, name FROM roads"), 0) << s->log;
  EXPECT_EQ(ws.s->query_by_session, 1);
  EXPECT_EQ(ws.s->column_count, 2);
}

TEST_F(QuerySetUp, AnAutomaticLogFileTakesTheIdsOfTheRowsRead) {
  db.exec("CREATE TABLE " + schema() + ".visits (id integer PRIMARY KEY, place varchar(20))");
  db.exec("INSERT INTO " + schema() + ".visits SELECT g, 'p' || g FROM generate_series(1, 7) g");
  add_registration(31, "visits", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, "id");
  _DB_InstanceRecord* conn = s->info.conn;
  ASSERT_EQ(DB_log_init(conn), 0) << s->log;
  _TZ_LogInfo log{};
  ASSERT_EQ(DB_log_make_name(conn, log.name), 0);
  TZS_wstrncpy(log.target, u"visits", TZ_LOGNAME_LEN - 1);
  log.flags = TZ_LOG_NEEDS_ROWID;
  int fd = 0;
  ASSERT_EQ(DB_log_open(conn, &log, TZ_LOG_CREATE, &fd), 0) << s->log;
  {
    WorkerStream ws(s->get());
    // A descriptor that names no open log file: refused, the stream keeps none and the error says why.
    EXPECT_NE(set_logfile(ws.s, fd + 100, 1), 0);
    EXPECT_EQ(ws.s->auto_log_file, -1);
    EXPECT_NE(get_stream_error(ws.s).code, 0);
    ASSERT_EQ(set_logfile(ws.s, fd, 1), 0) << s->log;
    EXPECT_EQ(ws.s->auto_log_file, fd);
    EXPECT_EQ(ws.s->auto_log_mode, 1);
    TestSelect q({u"id", u"place"}, {u"visits"}, u"id > 2");
    ASSERT_EQ(init_query(ws.s, q.get()), 0) << s->log;
    ASSERT_EQ(execute_stream(ws.channel(), ws.s), 0) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    // The rows went into the log file, none into the buffer.
    ASSERT_NE(ws.s->transfer_buffer, nullptr);
    EXPECT_EQ(SB_get_object_count(ws.s->transfer_buffer->buffer), 0);
    EXPECT_TRUE(SB_is_last(ws.s->transfer_buffer->buffer));
  }
  ASSERT_EQ(DB_log_close(conn, fd), 0) << s->log;
  int count = -1;
  ASSERT_EQ(DB_log_count(conn, &log, &count), 0) << s->log;
  EXPECT_EQ(count, 5);
  EXPECT_EQ(DB_log_end(conn), 0);
}

// Filters as request 55 reads them: an array of `count` rectangles over the layer's reference, the caller's to
// free with TZS_free_filter_array unless the stream takes them.
_TZ_SpatialFilter* read_filters(const HxCoordRef* cr, int16_t count) {
  auto* filters = static_cast<_TZ_SpatialFilter*>(std::calloc(size_t(count), sizeof(_TZ_SpatialFilter)));
  for (int16_t i = 0; i < count; ++i) {
    _TZ_SpatialFilter& f = filters[i];
    TZS_wstrncpy(f.table, u"roads", TZ_FILTER_TABLE_LEN - 1);
    TZS_wstrncpy(f.column, u"shape", TZ_FILTER_COLUMN_LEN - 1);
    f.filter_type = TZ_FILTER_SHAPE;
    f.method = HX_SM_INTERSECTS;
    f.truth = 1;
    EXPECT_EQ(HxShapeCreate(cr, &f.shape), 0);
    const HxShapeEnvelope env{1, 1, 5 + double(i), 5};
    EXPECT_EQ(HxShapeGenerateRectangle(&env, f.shape), 0);
  }
  return filters;
}

// A second filter set on a layer whose table lost its row-id column is refused (-186): the stream is left
// without filters, so that the set-up after it reads none of the arrays freed on the way.
TEST_F(QuerySetUp, FiltersRefusedLeaveTheStreamWithoutFilters) {
  const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
  ASSERT_EQ(table_create(s->get(), u"roads", 2, cols, u""), 0) << s->log;
  WorkerLayerDef def(u"roads");
  ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
  db.exec("UPDATE tze.table_registry SET rowid_column = NULL, object_flags = object_flags & ~3 "
          "WHERE table_name = 'roads'");
  ASSERT_EQ(SM_shared_registration_touch(s->info.shared, 0), 0);
  const auto* cr = static_cast<const HxCoordRef*>(def.rec.coordref);

  WorkerStream ws(s->get());
  // Set before any query: nothing to check a row-id column against yet; the stream takes the array.
  ASSERT_EQ(set_spatial_constraints(ws.s, 2, 1, read_filters(cr, 1)), 0) << s->log;
  ASSERT_EQ(ws.s->filter_count, 1);
  // Set again, now that the layer is current: refused, and the session frees both arrays.
  _TZ_SpatialFilter* refused = read_filters(cr, 2);
  EXPECT_EQ(set_spatial_constraints(ws.s, 2, 2, refused), TZE_NO_ROWID_COLUMN);
  TZS_free_filter_array(2, refused);
  EXPECT_EQ(ws.s->filter_count, 0);
  EXPECT_EQ(ws.s->db_stream->filters.count, 0);
  EXPECT_EQ(ws.s->db_stream->filters.filters, nullptr);
  // The next query sets up without filters.
  TestSelect q({u"id", u"name"}, {u"roads"});
  EXPECT_EQ(init_query(ws.s, q.get()), 0) << s->log;
}

// A select of every column that this session's describe cache knows is described anew once another session
// added a column to the table: the registration's stamp moved.
TEST_F(QuerySetUp, AnotherSessionsColumnChangeReachesASelectOfEveryColumn) {
  db.exec("CREATE TABLE " + schema() + ".notes (objectid integer NOT NULL, word varchar(20));"
          "INSERT INTO " + schema() + ".notes VALUES (1, 'one')");
  add_registration(41, "notes", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, "objectid");
  // The connection's describe cache, as the instance open makes it.
  _DB_DescribeCache& cache = s->conn.get()->describe_cache;
  cache.conn = s->conn.get();
  cache.owner = s->conn.get()->current_user;
  ASSERT_EQ(db_describe_cache_init(&cache), 0);
  struct FreeCache {
    _DB_DescribeCache& c;
    ~FreeCache() { db_describe_cache_free(&c, nullptr, 0); }
  } free_cache{cache};
  ASSERT_EQ(register_columns_created(s->info.registry, u"notes", nullptr, 0), 0) << s->log;
  auto names = [](const _SV_StreamRecord* st) {
    std::string out;
    for (int i = 0; i < st->column_count; ++i) out += (i ? "," : "") + pelmar::testing::narrow(st->columns[i].name);
    return out;
  };
  WorkerStream ws(s->get());
  TestSelect all({u"*"}, {u"notes"});
  ASSERT_EQ(init_query(ws.s, all.get()), 0) << s->log;
  EXPECT_EQ(names(ws.s), "objectid,word");
  ASSERT_EQ(init_query(ws.s, all.get()), 0) << s->log;
  EXPECT_NE(ws.s->db_stream->describe_entry, nullptr) << "the select is no longer described by the cache";
  EXPECT_EQ(names(ws.s), "objectid,word");
  // The describes' locks go with this session's transaction, which the change of the other waits for.
  ASSERT_EQ(DB_trans_def_commit(s->conn.get()), 0);

  pelmar::testing::WorkerSession other(db);
  const _DB_ColumnDefinition extra = worker_column(u"extra", 2);
  ASSERT_EQ(table_add_column(other.get(), u"notes", &extra), 0) << other.log;
  db.exec("UPDATE " + schema() + ".notes SET extra = 42");

  ASSERT_EQ(init_query(ws.s, all.get()), 0) << s->log;
  EXPECT_EQ(names(ws.s), "objectid,word,extra");
  execute_stream(ws.channel(), ws.s);
  EXPECT_EQ(ws.reply(), 0) << s->log;
  ASSERT_EQ(ws.s->column_count, 3);
  // The row as the client receives it (some values go from the fetched row straight into its bytes).
  _TZ_RowPointers row{3, ws.s->columns, nullptr, nullptr};
  ASSERT_EQ(TZS_allocate_row_pointers(&row, TZ_LOB_SEGMENT), 0);
  EXPECT_EQ(ws.read_first_row(&row), 0) << s->log;
  EXPECT_EQ(row.indicators[2], TZ_IND_VALUE);
  EXPECT_EQ(*static_cast<const int32_t*>(row.values[2]), 42);
  TZS_free_row_pointers(&row);
}

}  // namespace
