// delete_stream.cpp: delete streams: one row of a registered table by its row id, the rows a where clause or a
// list of row ids selects (one-shot, or prepared and run by the stream); the entry points of an earlier storage
// form that do nothing here; the summary bytes of a shape.
#include <cmath>
#include <iterator>
#include <new>
#include <string>

#include "core/db_services.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/name_compare.h"
#include "edit_values.h"
#include "raster/raster_columns.h"
#include "raster/raster_rows.h"
#include "features/edit_streams.h"
#include "query_internal.h"
#include "selection_sql.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// XML documents of a deleted row live in storage that is not built yet.
int refuse_unbuilt_storage(_DB_StreamRecord* stream, int flags) {
  if ((flags & TZ_REG_XML) != 0) return edit_refuse(stream, TZE_NOT_IMPLEMENTED, "XML column storage is not built");
  return 0;
}

// The raster column of a registered table (client form owner.table).
int registered_raster_column(_DB_StreamRecord* stream, const _TZ_Registration* reg, _TZ_RasterColumnRecord* rc) {
  const std::u16string name = std::u16string(reg->owner) + u"." + reg->table_name;
  const char16_t* user = stream->user != nullptr ? stream->user : stream->conn->current_user;
  return DB_rastercolumn_get_info_by_name(stream->conn, stream, name.c_str(), nullptr, user, rc);
}

// The raster id that row row_id of the table holds (0 when none); the row-id column may be the raster column.
int row_raster_id(_DB_StreamRecord* stream, const std::u16string& table, const char16_t* rowid_column,
                  const _TZ_RasterColumnRecord& rc, int32_t row_id, int32_t* raster_id) {
  *raster_id = 0;
  if (db_compare_names(stream->conn, rc.raster_column, rowid_column) == 0) {
    *raster_id = row_id;
    return 0;
  }
  char16_t raster[DB_SQL_NAME_LEN], rowid[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(stream->conn, rc.raster_column, 1, raster, std::size(raster));
  if (status == 0) status = db_sql_identifier(stream->conn, rowid_column, 1, rowid, std::size(rowid));
  if (status != 0) return status;
  db::Statement st(stream->conn);
  st.prepare(u"SELECT " + std::u16string(raster) + u" FROM " + table + u" WHERE " + rowid + u" = ?");
  st.bind(row_id);
  status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return edit_statement_failed(stream, st, "DB_stream_delete_row() Execute Error (%d).\n", status);
  *raster_id = st.is_null(1) ? 0 : st.int32(1);
  return 0;
}

// After rows of a registered table went: the rasters no business row holds any more go too (the adds table is not
// consulted: these deletes are unversioned), in the request's transaction, so that nothing is committed before the
// request can still fail. A failure leaves the connection's error in the stream.
int delete_orphan_rasters(_DB_StreamRecord* stream, const _TZ_Registration* reg) {
  if ((reg->object_flags & TZ_REG_RASTER) == 0) return 0;
  _TZ_RasterColumnRecord rc{};
  int status = registered_raster_column(stream, reg, &rc);
  if (status == 0) {
    DbRasterDeletesInCallerTransaction hold(stream->conn);
    status = db_rastercolumn_delete_orphan_rasters(stream->conn, reg, &rc, 0);
  }
  if (status != 0) db_copy_dberrno_to_stream(stream->conn, stream);
  return status;
}

// Ids one DELETE of an id list names.
constexpr int kIdsPerDelete = 150;

// One DELETE of the rows `clause` selects in the SQL-form table; -1002 when none went.
int delete_rows(_DB_StreamRecord* stream, const std::u16string& table_sql, const std::u16string& clause) {
  db::Statement st(stream->conn);
  st.prepare(u"DELETE FROM " + table_sql + u" WHERE " + (clause.empty() ? u"1 = 1" : u"(" + clause + u")"));
  int status = st.execute();
  if (status != 0) {
    int code = map_statement_failure(st, status, {{{"S0002", "42704"}, TZE_TABLE_NOEXIST}, {{"37000"}, TZE_INVALID_SQL},
                                                  {{"S0022"}, TZE_ATTR_NOEXIST}, {{"42000"}, TZE_NO_PERMISSIONS}},
                                     status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR);
    return edit_statement_failed(stream, st, "DB_stream_delete_where Execute Error (%d).\n", code);
  }
  return st.row_count() < 1 ? TZE_NO_DELETE : 0;
}

}  // namespace

extern "C" {

int DB_stream_delete_where(_DB_StreamRecord* stream, const char16_t* table, const char16_t* where) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  std::u16string clause;
  char16_t table_sql[DB_SQL_NAME_LEN];
  int status = db_sql_client_condition(where, &clause);
  if (status == 0) status = db_sql_table_name_from_reference(stream->conn, table, table_sql, std::size(table_sql));
  if (status != 0) return status;
  if ((status = delete_rows(stream, table_sql, clause)) != 0) return status;
  _TZ_Registration reg{};
  status = db_registration_get_by_name(stream->conn, table, &reg);
  if (status == TZE_TABLE_NOREGISTERED) return 0;
  if (status != 0) {
    db_copy_dberrno_to_stream(stream->conn, stream);
    return status;
  }
  return delete_orphan_rasters(stream, &reg);
}

int DB_stream_delete_by_ids(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids, int count) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || (count > 0 && ids == nullptr))
    return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  if (count <= 0) return 0;
  _DB_InstanceRecord* conn = stream->conn;
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, std::size(table));
  if (status == 0) status = db_sql_identifier(conn, reg->rowid_column, 1, column, std::size(column));
  if (status != 0) return status;
  bool deleted = false;
  for (int first = 0; first < count; first += kIdsPerDelete) {
    // The ids are integers the layer prints itself: the list carries no client text.
    std::u16string clause = std::u16string(column) + u" IN (";
    for (int i = first; i < count && i < first + kIdsPerDelete; ++i) {
      if (i > first) clause += u",";
      for (char c : std::to_string(ids[i])) clause += char16_t(c);
    }
    clause += u")";
    status = delete_rows(stream, table, clause);
    if (status == 0) deleted = true;
    else if (status != TZE_NO_DELETE) return status;
  }
  // One pass over the rasters for the whole list, not one per chunk.
  if (!deleted) return TZE_NO_DELETE;
  return delete_orphan_rasters(stream, reg);
}

int DB_stream_delete_row(_DB_StreamRecord* stream, const _TZ_Registration* reg, int32_t row_id) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  _DB_InstanceRecord* conn = stream->conn;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, std::size(table));
  if (status != 0) return status;
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    std::u16string name = std::u16string(reg->owner) + u"." + reg->table_name;
    _DB_LayerRecord* layer = nullptr;
    if ((status = DB_layer_get_info_by_table_name(conn, stream, name.c_str(), nullptr, conn->current_user, &layer)))
      return status;
  }
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  if ((status = db_sql_identifier(conn, reg->rowid_column, 1, column, std::size(column))) != 0) return status;
  if ((status = refuse_unbuilt_storage(stream, reg->object_flags)) != 0) return status;
  // The row's raster goes with it.
  _TZ_RasterColumnRecord rc{};
  int32_t raster_id = 0;
  if ((reg->object_flags & TZ_REG_RASTER) != 0) {
    if ((status = registered_raster_column(stream, reg, &rc)) != 0) return status;
    if ((status = row_raster_id(stream, table, reg->rowid_column, rc, row_id, &raster_id)) != 0) return status;
  }
  db::Statement st(conn);
  st.prepare(u"DELETE FROM " + std::u16string(table) + u" WHERE " + column + u" = ?");
  st.bind(int32_t(row_id));
  status = st.execute();
  if (status != 0) return edit_statement_failed(stream, st, "DB_stream_delete_row() Execute Error (%d).\n", status);
  if (st.row_count() < 1) return TZE_NO_FEATURES;
  if (raster_id > 0 && (status = DB_raster_def_delete(conn, rc.rastercolumn_id, raster_id, 1)) != 0)
    db_copy_dberrno_to_stream(conn, stream);
  return status;
}

int DB_stream_init_delete_table(_DB_StreamRecord* stream, const char16_t* table, const char16_t* where) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  edit_state_drop(stream);
  _DB_EditState* e = edit_state(stream);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  e->operation = kEditDelete;
  int status = db_sql_client_condition(where, &e->where);
  if (status == 0) status = edit_set_table(stream, e, table, nullptr);
  if (status != 0) edit_state_drop(stream);
  return status;
}

int DB_stream_execute_delete_table(_DB_StreamRecord* stream, const _TZ_Registration* reg) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  if (e == nullptr || e->operation != kEditDelete) return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  // Prepared on the first execution and run again on later ones, until one fails.
  if (e->stmt == nullptr) {
    e->stmt.reset(new (std::nothrow) db::Statement(stream->conn));
    if (e->stmt == nullptr) return TZE_OUT_OF_SVMEM;
    e->stmt->prepare(u"DELETE FROM " + e->table_sql + (e->where.empty() ? u"" : u" WHERE (" + e->where + u")"));
  }
  db::Statement& st = *e->stmt;
  st.reset();
  int status = db_stream_bind_parameter_values(stream, st.record(), 1);
  if (status != 0) {
    e->stmt.reset();
    return status;
  }
  status = st.execute();
  if (status != 0) {
    int code = map_statement_failure(st, status, {{{"S0002", "42704"}, TZE_TABLE_NOEXIST}, {{"37000"}, TZE_INVALID_SQL}},
                                     status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR);
    edit_statement_failed(stream, st, "DB_stream_execute_delete_table Execute Error (%d).\n", code);
    e->stmt.reset();
    return code;
  }
  long rows = st.row_count();
  st.reset();
  if (rows < 1) return TZE_NO_DELETE;
  if (reg == nullptr || reg->registration_id == 0) return 0;
  // The XML documents the rows referenced would go next; their storage is not built.
  if ((status = refuse_unbuilt_storage(stream, reg->object_flags)) != 0) return status;
  return delete_orphan_rasters(stream, reg);
}

int db_init_insert_feature(...) { return 0; }
int db_execute_insert_feature(...) { return 0; }
int db_execute_insert_spix(...) { return 0; }
int db_bind_insert_update_feature(...) { return 0; }
int db_init_update_one_feature(...) { return 0; }
int db_execute_update_features(...) { return 0; }

int db_add_non_point_fields(_DB_StreamRecord* stream, int, HxShape* shape, char** cursor) {
  if (stream == nullptr || shape == nullptr || cursor == nullptr || *cursor == nullptr ||
      stream->current_layer == nullptr)
    return TZE_INVALID_POINTER;
  const _DB_LayerRecord* layer = stream->current_layer;
  auto* cr = static_cast<const HxCoordRef*>(layer->coordref);
  const bool z = (layer->eflags & DB_LAYER_HAS_Z) != 0, m = (layer->eflags & DB_LAYER_HAS_M) != 0;
  char* p = *cursor;
  *p++ = z ? '1' : '0';
  *p++ = m ? '1' : '0';
  *p++ = '0';
  int32_t srid = cr != nullptr ? cr->srid : 0;
  int rc = HxShapeSetCoordRef(shape, cr);
  HxShapeEnvelope env{};
  if (rc == 0) rc = HxPutInteger(&p, 0, 1, &srid);
  if (rc == 0) rc = HxShapeGetExtent(shape, 0, &env);
  double extent[4] = {env.minx, env.miny, env.maxx, env.maxy};
  if (rc == 0) rc = HxPutDouble(&p, 0, 4, extent);
  double range[2];
  if (rc == 0 && z && (rc = HxShapeGetZRange(shape, 0, &range[0], &range[1])) == 0) rc = HxPutDouble(&p, 0, 2, range);
  if (rc == 0 && m && (rc = HxShapeGetMRange(shape, 0, &range[0], &range[1])) == 0) {
    for (double& v : range)
      if (std::isnan(v)) v = -1.0;
    rc = HxPutDouble(&p, 0, 2, range);
  }
  int32_t type = 0;
  double area = 0, length = 0;
  if (rc == 0) rc = HxShapeGetType(shape, &type);
  if (rc == 0 && (type & (HX_TYPE_POLYGON | HX_TYPE_LINE | HX_TYPE_SIMPLE_LINE)) != 0)
    rc = HxShapeGetArea(shape, &area, &length);
  if (rc == 0 && (type & HX_TYPE_POLYGON) != 0) rc = HxPutDouble(&p, 0, 1, &area);
  if (rc == 0 && (type & (HX_TYPE_POLYGON | HX_TYPE_LINE | HX_TYPE_SIMPLE_LINE)) != 0) rc = HxPutDouble(&p, 0, 1, &length);
  if (rc != 0) return TZS_map_shape_error_to_tze(rc);
  *cursor = p;
  return 0;
}

}  // extern "C"
