// demo_layers.cpp: generated feature layers for the demo and the benchmarks (table filled by SQL, registration
// and layer definition rows through the database layer), and a spatial query through a session beside PostGIS.
#include "demo_layers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog/layer_indexes.h"
#include "catalog/layer_loader.h"
#include "catalog/layer_rows.h"
#include "core/connect.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "hx/hx.h"
#include "hx/hx_relations.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "tze/tze_client.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_filters.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace {

// Creates generated layers, then queries and edits them through client sessions and checks the
// outcome against plain SQL. Two kinds of connection are in play: demo_connect opens a client
// session, while connect_layer opens the database directly, to make layers and to read the answers
// that sessions are compared with. The query, edit and count functions expect a registered table
// with the columns demo_make_layer gives it, in the schema named after PGUSER. Within a function
// one result code carries through: once it is nonzero the later steps are skipped, and control
// falls through to the cleanup.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One rectangle for both sides of the spatial check: the session's filter and the PostGIS
// statement are built from the same four numbers.
struct Box {
  double minx, miny, maxx, maxy;
};

// Opens a direct connection as PGUSER, or prints the failure and returns null with nothing left to
// release. The record keeps a pointer to `log`, so the log must outlive it: callers run
// close_layer first and close the log after.
_DB_InstanceRecord* connect_layer(const char* database, TZ_ERRLOG* log) {
  // Zeroed memory matters here: the bounded copies below stop one short of each array's length,
  // and the zero already there ends a name that fills it.
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = log;
  conn->brokered = 1;
  std::u16string db = db_widen(database), u = db_widen(env("PGUSER")), p = db_widen(env("PGPASSWORD"));
  TZS_wstrncpy(conn->database_name, db.c_str(), DB_DATABASE_LEN - 1);
  char16_t name[DB_DATABASE_LEN] = {0};
  TZS_wstrncpy(name, db.c_str(), DB_DATABASE_LEN - 1);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  // Codes 0 and 1 both count as connected; any other is turned into a failure code for the
  // message.
  if (r.code != 0 && r.code != 1) {
    std::printf("connect failed: %d\n", db_connect_failure_code(&r, log));
    db_release_handles(conn);
    std::free(conn);
    return nullptr;
  }
  TZS_wstrncpy(conn->current_user, u.c_str(), DB_USER_LEN - 1);
  return conn;
}

// The counterpart of connect_layer. The caches hang off the record, so they go while it is still
// whole; then the connection ends, the handles go, and the record itself is freed last.
void close_layer(_DB_InstanceRecord* conn) {
  db_layer_loader_release(conn);
  db_free_layers_cache(conn);
  db_registration_lookup_release(conn);
  db_registry_release(conn);
  db_disconnect(conn);
  db_release_handles(conn);
  std::free(conn);
}

// Runs one statement with DB_DDL_COMMIT and prints it only when it fails, so callers need pass on
// no more than the fact of failure.
int run(_DB_InstanceRecord* conn, const std::string& sql) {
  int rc = db_execute_ddlsql(conn, db_widen(sql.c_str()).c_str(), 1, DB_DDL_COMMIT);
  if (rc != 0) std::printf("  %s\n  -> %d (%s)\n", sql.c_str(), rc, TZ_error_get_string(rc));
  return rc;
}

// Quoted names keep their case, where PostgreSQL would fold unquoted ones to lower case.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

int make_rows(_DB_InstanceRecord* conn, const std::string& table, const std::string& kind, int count) {
  struct Kind {
    const char* name;
    const char* columns;  // after objectid and name
    const char* values;   // a row's values for g = 1..count
  };
  // In `rings`, k % 19 brings k = 19 back to the angle of k = 0, so the last vertex equals the
  // first exactly, as ST_MakePolygon needs; computing the angle from 19 itself could differ by
  // rounding. In `points`, val is 100 copies of one byte, g % 256.
  static const Kind kinds[] = {
      {"points", "shape geometry(Point, 3857), val bytea",
       "g, 'point ' || g, ST_SetSRID(ST_MakePoint((g % 1000) * 10 + 0.5, (g / 1000) * 10 + 0.5), 3857), "
       "decode(repeat(lpad(to_hex(g % 256), 2, '0'), 100), 'hex')"},
      {"polygons", "shape geometry(Polygon, 3857)",
       "g, 'square ' || g, ST_MakeEnvelope((g % 1000) * 10, (g / 1000) * 10, (g % 1000) * 10 + 8, "
       "(g / 1000) * 10 + 8, 3857)"},
      // 20 vertices: 19 around a circle of radius 4 in the grid's cell, and the closing one.
      {"rings", "shape geometry(Polygon, 3857), val double precision",
       "g, 'ring ' || g, ST_SetSRID(ST_MakePolygon(ST_MakeLine(ARRAY(SELECT ST_MakePoint((g % 1000) * 10 + 4 + "
       "4 * cos(2 * pi() * (k % 19) / 19), (g / 1000) * 10 + 4 + 4 * sin(2 * pi() * (k % 19) / 19)) "
       "FROM generate_series(0, 19) k))), 3857), g * 0.5"},
  };
  const Kind* k = nullptr;
  for (const Kind& c : kinds)
    if (kind == c.name) k = &c;
  // An unknown kind is turned away before the existing table is dropped.
  if (k == nullptr) {
    std::printf("  unknown kind of layer %s\n", kind.c_str());
    return 1;
  }
  const std::string t = quoted(env("PGUSER")) + "." + quoted(table);
  if (run(conn, "CREATE SCHEMA IF NOT EXISTS " + quoted(env("PGUSER"))) != 0) return 1;
  if (run(conn, "DROP TABLE IF EXISTS " + t) != 0) return 1;
  // The insert below names no columns, so the order here, objectid, name, then the kind's own,
  // must match the order in the kind's values.
  if (run(conn, "CREATE TABLE " + t + " (objectid integer PRIMARY KEY, name varchar(20), " + k->columns + ")") != 0)
    return 1;
  // A count of 0 makes generate_series(1, 0) empty, which leaves an empty table and is no error.
  return run(conn, "INSERT INTO " + t + " SELECT " + k->values + " FROM generate_series(1, " + std::to_string(count) +
                       ") g");
}

}  // namespace

// Makes a layer from nothing: old definitions out, table filled, registration and its row-id
// generator, layer row, spatial index. The generator starts at count + 1, so that with 1,000
// generated rows the first id given out is 1001 and cannot collide with the primary key. Returns
// 0, or 1 on any failure.
int demo_make_layer(const char* database, const char* table, const char* kind, int count, int reg_id, int layer_id) {
  TZ_ERRLOG log{};
  _DB_InstanceRecord* conn = connect_layer(database, &log);
  if (conn == nullptr) return 1;
  // A layer and a registration left by an earlier run go first (the registration with its id generator); the
  // tool stops when they cannot.
  int rc = DB_sp_layers_def_delete(conn, layer_id);
  if (rc == 0) rc = DB_sp_registry_def_delete(conn, reg_id);
  if (rc != 0) std::printf("  removing layer %d and registration %d of an earlier run -> %d\n", layer_id, reg_id, rc);
  if (rc == 0) rc = make_rows(conn, table, kind, count);
  _TZ_Registration reg{};
  reg.registration_id = reg_id;
  TZS_wstrncpy(reg.database_name, db_widen(database).c_str(), TZ_REG_DATABASE_LEN - 1);
  TZS_wstrncpy(reg.owner, db_widen(env("PGUSER")).c_str(), TZ_REG_OWNER_LEN - 1);
  TZS_wstrncpy(reg.table_name, db_widen(table).c_str(), TZ_REG_TABLE_LEN - 1);
  TZS_wstrncpy(reg.rowid_column, u"objectid", TZ_REG_COLUMN_LEN - 1);
  reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_LAYER;
  reg.minimum_id = 1;
  if (rc == 0) rc = DB_sp_registry_def_insert(conn, &reg);
  // The row ids the system keeps come from the registration's generator, past the rows made here.
  if (rc == 0) rc = DBS_generator_create(conn, DBS_GENERATOR_ROWID, &reg, count + 1);
  // Zeroed because its coordinate references are freed below even when an earlier step failed and
  // none was created.
  _DB_LayerRecord rec{};
  if (rc == 0) rc = db_layers_cache_create(conn, 0);
  if (rc == 0) rc = db_coordref_create(&rec.coordref);
  if (rc == 0) {
    rec.layer_id = layer_id;
    TZS_wstrncpy(rec.database_name, reg.database_name, TZ_REG_DATABASE_LEN - 1);
    TZS_wstrncpy(rec.owner, reg.owner, TZ_REG_OWNER_LEN - 1);
    TZS_wstrncpy(rec.table_name, reg.table_name, TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(rec.spatial_column, u"shape", TZ_REG_COLUMN_LEN - 1);
    // Squares and rings are both areas; only `points` differs.
    rec.eflags = std::string(kind) == "points" ? HX_ENTITY_POINT : HX_ENTITY_AREA;
    // A layer without rows has an empty extent, which its first writes widen.
    rec.minx = rec.miny = count > 0 ? 0 : 9.999e35;
    // 10000 covers the grid's width, whose last square ends at 9998, and its height up to row
    // 999999. For an empty layer the minimum lies above the maximum, so the first coordinate
    // written replaces both.
    rec.maxx = rec.maxy = count > 0 ? 10000 : -9.999e35;
    rec.minz = rec.minm = DB_LAYER_ABSENT_MIN;
    rec.maxz = rec.maxm = DB_LAYER_ABSENT_MAX;
    rec.minimum_id = 1;
    const DB_LayerSref sr{-1000, -1000, 1000, 0, 1, 0, 1, 0, 0, 0, 0, 1};
    db_coordref_set_values(rec.coordref, &sr);
    db_coordref_set_text(rec.coordref, "EPSG:3857");
    rc = DB_sp_layers_def_insert(conn, &rec);
    if (rc == 0) rc = db_commit_ddlsql(conn);
    // A layer's spatial index, as layers have (the table is analysed with it).
    if (rc == 0) rc = DB_layer_enable_attr_indices(conn, &rec);
  }
  db_layer_record_free_coordrefs(&rec);
  // Error text is looked up for negative codes only: make_rows reports its own failures as a plain
  // 1, already explained by its own message.
  std::printf("  layer %d: table %s of %d %s -> %d%s%s\n", layer_id, table, count, kind, rc, rc < 0 ? ": " : "",
              rc < 0 ? TZ_error_get_string(rc) : "");
  close_layer(conn);
  TZS_errlog_close(&log);
  return rc == 0 ? 0 : 1;
}

// Opens a client session as PGUSER; the caller frees it. Returns null after printing the reason
// when the connection is refused.
TZ_CONNECTION* demo_connect(const char* port, const char* database) {
  std::string nls = std::string(database) + ";UTF-8;en_US.UTF-8;en_US";
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xerr{};
  // The demo's instance, or the one a test's listener serves.
  const char* instance = env("PELMAR_DEMO_INSTANCE")[0] != 0 ? env("PELMAR_DEMO_INSTANCE") : "demo";
  int rc = TZ_connection_create("127.0.0.1", port, instance, nls.c_str(), env("PGUSER"), env("PGPASSWORD"), &conn,
                                &xerr);
  if (rc != 0) {
    std::printf("  connect failed: %d (%s) %s\n", rc, TZ_error_get_string(rc), xerr.err_msg1);
    return nullptr;
  }
  return conn;
}

// Counts the rows a session returns for a rectangle, then has PostGIS count the same rectangle
// over a direct connection. Returns 0 only when the session read to its end and both counts agree.
int demo_spatial_query(const char* port, const char* database, const char* table) {
  TZ_CONNECTION* conn = demo_connect(port, database);
  if (conn == nullptr) return 1;
  int rc = 0;
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
  HxCoordRef* cr = nullptr;
  HxShape* box = nullptr;
  const Box b{2000, 50, 2600, 150};
  rc = TZ_stream_create(conn, &stream);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  const char* tables[] = {table};
  // Columns are addressed by their place in this list, from 1: the 3 passed below for the
  // coordinate reference and the constraint is `shape`.
  const char* columns[] = {"objectid", "name", "shape"};
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 3, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(stream, q);
  // The reference is taken from the layer's own column, so that the rectangle is built in the
  // coordinate system of the shapes it is tested against.
  if (rc == 0) rc = HxCoordRefCreate(&cr) == 0 ? TZ_stream_get_coordref(stream, 3, cr) : TZE_OUT_OF_CLMEM;
  if (rc == 0) rc = HxShapeCreate(cr, &box) == 0 ? 0 : TZE_OUT_OF_CLMEM;
  const HxShapeEnvelope rect{b.minx, b.miny, b.maxx, b.maxy};
  if (rc == 0) rc = HxShapeGenerateRectangle(&rect, box) == 0 ? 0 : TZE_INVALID_PARAM_VALUE;
  _TZ_SpatialFilter filter{};
  filter.filter_type = TZ_FILTER_SHAPE;
  // The filter only points at the rectangle, which is therefore freed after the last fetch.
  filter.shape = box;
  filter.method = HX_SM_INTERSECTS;
  filter.truth = 1;
  if (rc == 0) rc = TZ_stream_set_spatial_constraints(stream, 3, 0, 1, &filter);
  if (rc == 0) rc = TZ_stream_execute(stream);
  // Fetching ends with TZE_FINISHED after the last row, so that code, not 0, marks success from
  // here on. An earlier failure skips the loop and keeps its own code.
  int rows = 0;
  while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) ++rows;
  if (rc != TZE_FINISHED) std::printf("  the query -> %d (%s)\n", rc, TZ_error_get_string(rc));
  HxShapeFree(box);
  HxCoordRefFree(cr);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);
  TZ_connection_free(conn);

  TZ_ERRLOG log{};
  _DB_InstanceRecord* layer = connect_layer(database, &log);
  if (layer == nullptr) return 1;
  // A count that could not be read stays -1, which no number of rows equals.
  int postgis = -1;
  {
    // The inner block destroys the statement before close_layer ends the connection it runs on.
    db::Statement st(layer);
    // %g prints six significant digits, enough for the corners to appear exactly as 2000, 50, 2600
    // and 150.
    char sql[512];
    std::snprintf(sql, sizeof sql,
                  "SELECT count(*) FROM \"%s\".\"%s\" WHERE ST_Intersects(shape, ST_MakeEnvelope(%g, %g, %g, %g, "
                  "3857))",
                  env("PGUSER"), table, b.minx, b.miny, b.maxx, b.maxy);
    st.prepare(db_widen(sql).c_str());
    if (st.fetch_one() == 0) postgis = st.int32(1);
  }
  const bool equal = rows == postgis && rc == TZE_FINISHED;
  std::printf("Spatial query: the squares of %s intersecting the rectangle (%.0f %.0f, %.0f %.0f), read through a "
              "session: %d rows; PostGIS's ST_Intersects counts %d: %s\n",
              table, b.minx, b.miny, b.maxx, b.maxy, rows, postgis, equal ? "equal" : "DIFFERENT");
  close_layer(layer);
  TZS_errlog_close(&log);
  return equal ? 0 : 1;
}

namespace {

// One text of a one-row SQL answer through the layer's connection ("" when none).
std::string sql_text(_DB_InstanceRecord* layer, const std::string& sql) {
  db::Statement st(layer);
  st.prepare(db_widen(sql.c_str()).c_str());
  std::string out;
  if (st.fetch_one() == 0) {
    for (char16_t c : st.text(1)) out += char(c);  // numbers and names of ASCII
  }
  return out;
}

}  // namespace

// Loads, renames, moves and deletes points through one session, then compares the layer's stored
// extent and the rows a session reads with PostGIS's answers. On an empty layer with ids running
// from 1, 1,000 - 6 = 994 rows remain with the extent 5, 5, 800, 300. Enough points stay on the
// grid's left and lower edges that the deletions do not shrink it.
int demo_edit_layer(const char* port, const char* database, const char* table) {
  TZ_CONNECTION* conn = demo_connect(port, database);
  if (conn == nullptr) return 1;
  TZ_STREAM* s = nullptr;
  const char* cols[] = {"name", "shape"};
  int rc = TZ_stream_create(conn, &s);
  if (rc == 0) rc = TZ_stream_insert_table(s, table, 2, cols);
  if (rc == 0) rc = TZ_stream_set_write_mode(s, 1);
  HxCoordRef* cr = nullptr;
  // One shape serves the whole function, refilled for each point and cleared once at the end.
  HxShape shape{};
  if (rc == 0 && (rc = HxCoordRefCreate(&cr)) == 0 && (rc = TZ_stream_get_coordref(s, 2, cr)) == 0)
    rc = HxsShapeInit(&shape, cr);
  // 1,000 points on a 20 x 50 grid of 10 m, sent in buffers.
  for (int i = 0; rc == 0 && i < 1000; ++i) {
    std::u16string name = db_widen(("edited " + std::to_string(i)).c_str());
    HxPoint p{(i % 50) * 10.0 + 5, (i / 50) * 10.0 + 5};
    rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape);
    if (rc == 0) rc = TZS_feature_compress(&shape, 0);
    if (rc == 0) rc = TZ_stream_set_value(s, 1, name.c_str());
    if (rc == 0) rc = TZ_stream_set_value(s, 2, &shape);
    if (rc == 0) rc = TZ_stream_execute_insert(s);
  }
  // Rows still waiting in the buffer go out now, so that the update below can find them by name.
  if (rc == 0) rc = TZ_stream_flush_buffered_writes(s);
  // Closed but not freed: the same stream carries the update, the move and the deletions.
  if (rc == 0) rc = TZ_stream_close(s, 1);
  if (rc != 0) std::printf("  1,000 points loaded through a buffered insert stream -> %d\n", rc);
  // Three points renamed by a where clause, one moved out to (800, 300) by its row id, a few deleted.
  const char* name_col[] = {"name"};
  if (rc == 0) rc = TZ_stream_update_table(s, table, 1, name_col, "name IN ('edited 1', 'edited 2', 'edited 3')");
  if (rc == 0) rc = TZ_stream_set_value(s, 1, u"renamed");
  if (rc == 0) rc = TZ_stream_execute_update(s);
  if (rc != 0) std::printf("  three points renamed by a where clause -> %d\n", rc);
  TZ_ERRLOG log{};
  _DB_InstanceRecord* layer = connect_layer(database, &log);
  if (layer == nullptr) return 1;
  const std::string t = "\"" + std::string(env("PGUSER")) + "\".\"" + table + "\"";
  // The lowest id, so that moved + 10 and its neighbours exist. No answer gives an empty text,
  // which atoi reads as 0.
  const int moved = std::atoi(sql_text(layer, "SELECT min(objectid) FROM " + t).c_str());
  const char* shape_col[] = {"shape"};
  if (rc == 0) rc = TZ_stream_set_row(s, table, moved, 1, shape_col);
  HxPoint far{800, 300};
  if (rc == 0) rc = HxShapeGeneratePoint(1, &far, nullptr, nullptr, &shape);
  if (rc == 0) rc = TZS_feature_compress(&shape, 0);
  if (rc == 0) rc = TZ_stream_set_value(s, 1, &shape);
  if (rc == 0) rc = TZ_stream_execute_update_row(s);
  if (rc == 0) rc = TZ_stream_close(s, 1);
  if (rc != 0) std::printf("  point %d moved to (800, 300) by its row id -> %d\n", moved, rc);
  // With ids from 1 in insert order these are 11, 12 and 13, the points `edited 10` to `edited
  // 12`. They must not overlap the three renamed ones, or fewer than six rows would go.
  const int32_t ids[] = {moved + 10, moved + 11, moved + 12};
  if (rc == 0) rc = TZ_stream_delete_by_ids(s, table, 3, ids);
  if (rc == 0) rc = TZ_stream_delete_where(s, table, "name = 'renamed'");
  if (rc != 0) std::printf("  three points deleted by row id, three by a where clause -> %d\n", rc);
  HxsShapeClear(&shape);
  HxCoordRefFree(cr);
  TZ_stream_free(s);
  TZ_connection_free(conn);
  // Ends any transaction left open by the lookup of the lowest id, so that the checks below read
  // in a new one, after the edits.
  db_commit_ddlsql(layer);
  // The layer's extent as the session kept it, and its rows as a session reads them, beside PostGIS's.
  const std::string extent = sql_text(layer, "SELECT concat_ws(', ', minx, miny, maxx, maxy) FROM tze.layers l WHERE "
                                             "owner = current_user AND table_name = '" + std::string(table) + "'");
  // Same order and separator as the stored extent, because the two are compared as text.
  const std::string postgis = sql_text(layer, "SELECT concat_ws(', ', ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e)) "
                                              "FROM (SELECT ST_Extent(shape) e FROM " + t + ") x");
  const std::string count = sql_text(layer, "SELECT count(*) FROM " + t);
  // Counted over a new session, the editing one being closed; -1 never matches the text of
  // count(*).
  const int read = rc == 0 ? demo_count_rows(port, database, table) : -1;
  const bool equal = rc == 0 && extent == postgis && std::to_string(read) == count;
  std::printf("Edits: 1,000 points loaded through a session's buffered insert stream, 3 renamed, 1 moved, 6 deleted: "
              "the layer's extent (%s) and %d rows read through a session; PostGIS's ST_Extent (%s) and count %s: "
              "%s\n",
              extent.c_str(), read, postgis.c_str(), count.c_str(), equal ? "equal" : "DIFFERENT");
  close_layer(layer);
  TZS_errlog_close(&log);
  return equal ? 0 : 1;
}

// Answers one SQL text over a connection of its own. A failed connection and a query without rows
// both give "", so callers cannot tell them apart.
std::string demo_sql_text(const char* database, const std::string& sql) {
  TZ_ERRLOG log{};
  _DB_InstanceRecord* layer = connect_layer(database, &log);
  if (layer == nullptr) return "";
  const std::string out = sql_text(layer, sql);
  close_layer(layer);
  TZS_errlog_close(&log);
  return out;
}

// Reads a table's rows through a new session and returns how many came, 0 for an empty table, or
// -1 on failure.
int demo_count_rows(const char* port, const char* database, const char* table) {
  TZ_CONNECTION* conn = demo_connect(port, database);
  if (conn == nullptr) return -1;
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
  const char* tables[] = {table};
  const char* columns[] = {"objectid"};
  int rc = TZ_stream_create(conn, &stream);
  if (rc == 0) rc = TZ_queryinfo_create(&q);
  if (rc == 0) rc = TZ_queryinfo_set_tables(q, 1, tables);
  if (rc == 0) rc = TZ_queryinfo_set_columns(q, 1, columns);
  if (rc == 0) rc = TZ_stream_query_with_info(stream, q);
  if (rc == 0) rc = TZ_stream_execute(stream);
  int rows = 0;
  while (rc == 0 && (rc = TZ_stream_fetch(stream)) == 0) ++rows;
  if (q != nullptr) TZ_queryinfo_free(q);
  if (stream != nullptr) TZ_stream_free(stream);
  TZ_connection_free(conn);
  // An error midway through the fetches also gives -1, so a partial count is not taken for the
  // whole.
  return rc == TZE_FINISHED ? rows : -1;
}
