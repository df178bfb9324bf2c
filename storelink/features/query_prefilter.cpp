// query_prefilter.cpp: the search prefilter of a query stream (the database discards rows whose shape envelope
// misses the search area, given as the WKB of a point, line or rectangle bound last) and the columns a query that
// lacks them gets appended: the shape expression and the registered row-id column.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "catalog/geometry_column.h"
#include "core/object_naming.h"
#include "hx/hx.h"
#include "query_internal.h"
#include "schema/spatial_refs.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"
#include "tze/tze_varint.h"

namespace {

using U16 = std::u16string;

U16 number(int n) {
  std::string s = std::to_string(n);
  return U16(s.begin(), s.end());
}

// The stream's statement from its parts: select list, FROM, WHERE (and the prefilter), trailing clause.
U16 compose(const _DB_StreamRecord* s, const U16& prefilter) {
  const _DB_QueryBlock& q = s->query;
  U16 sql = U16(q.select_list) + u" " + q.from_text;
  U16 where = q.where_text != nullptr ? q.where_text : u"";
  if (!where.empty()) sql += u" " + where;
  if (!prefilter.empty()) sql += (where.empty() ? u" where " : u" and ") + prefilter;
  // The builder's trailing clause: a versioned read's names its tables by their aliases.
  if (q.trailing_text != nullptr && q.trailing_text[0] != 0) sql += u" " + U16(q.trailing_text);
  return sql;
}

// The qualifier of the layer table's columns: its version alias, or "owner"."table".
int layer_qualifier(_DB_StreamRecord* s, U16* out) {
  const _SV_StateSelectInfo* ssi = s->state_select;
  if (db_is_versioned_read(ssi) && s->spatial_table_position >= 0 && s->spatial_table_position < ssi->table_count &&
      ssi->tables[s->spatial_table_position].registration_id != 0) {
    *out = ssi->tables[s->spatial_table_position].alias;
    return 0;
  }
  char16_t sql[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(s->conn, s->attr.database, s->attr.owner, s->attr.table, sql, DB_SQL_NAME_LEN);
  if (status == 0) *out = sql;
  return status;
}

// The registered row-id column of the stream's layer table, -186 when it has none.
int rowid_column_name(_DB_StreamRecord* s, U16* out, bool missing_is_error) {
  _TZ_Registration reg{};
  U16 name = U16(s->attr.owner) + u"." + s->attr.table;
  int status = db_registration_get_by_name(s->conn, name.c_str(), &reg);
  if (status != 0) return status;
  if (reg.rowid_column[0] == 0 || (reg.object_flags & TZ_REG_ROWID_COLUMN) == 0) {
    if (missing_is_error)
      TZS_print_tzeerr(s->conn->errlog, 1,
                       "There is no registered ROWID requested for this operation on this table. \t\t"
                       "                       Please run tzelayer -o alter_reg ... \n");
    return TZE_NO_ROWID_COLUMN;
  }
  *out = db_query_ident(s->conn, reg.rowid_column);
  return out->empty() ? TZE_INVALID_IDENTIFIER : 0;
}

// The statement with its new select list prepared and every parameter bound.
int prepare_and_bind(_DB_StreamRecord* s, const U16& select, const U16& prefilter) {
  _DB_QueryBlock& q = s->query;
  int status = db_query_set_text(&q.select_list, select);
  if (status != 0) return status;
  // A search run again over another area has the same text: kept, the server parses and plans it once (a reverse
  // locate's search at every point).
  status = db_query_prepare_again(s, compose(s, prefilter));
  int next = 1;
  if (status == 0) status = db_bind_all_params(s, &next);
  return status;
}

// Appends the layer's shape (as its WKB item) to a select list and marks it the query's added shape column.
void append_shape_item(_DB_QueryBlock& q, U16* select, const U16& table, const U16& column) {
  *select += u", " + db_query_shape_item(table + u"." + column, column);
  int position = db_query_next_position(q, *select);
  q.shape_column = int16_t(position);
  q.shape_added = 1;
  q.shape_wkb = 1;
  db_query_append_column(&q, position, 8);
}

// Appends the table's row-id column to a select list and marks it the query's added row-id column.
void append_rowid_item(_DB_QueryBlock& q, U16* select, const U16& table, const U16& rowid) {
  *select += u", " + table + u"." + rowid;
  int position = db_query_next_position(q, *select);
  q.rowid_column = int16_t(position);
  q.rowid_added = 1;
  db_query_append_column(&q, position, 2);
}

}  // namespace

int db_make_search_shape(const HxCoordRef* cr, const int64_t env[4], std::string* value) {
  if (cr == nullptr || env == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  double plane[4];
  int status = HxsValueToPlane(cr->falsex, cr->falsey, cr->xyunits, cr->xyunits, cr->xyround, cr->xyhalfsu, env,
                               plane);
  HxShape shape{};
  if (status == 0) status = HxsShapeInit(&shape, cr);
  if (status == 0) {
    if (env[0] == env[2] && env[1] == env[3]) {
      HxPoint p{plane[0], plane[1]};
      status = HxShapeGeneratePoint(1, &p, nullptr, nullptr, &shape);
    } else if (env[0] == env[2] || env[1] == env[3]) {
      HxPoint line[2] = {{plane[0], plane[1]}, {env[0] == env[2] ? plane[0] : plane[2], env[0] == env[2] ? plane[3] : plane[1]}};
      status = HxShapeGenerateSimpleLine(2, 1, nullptr, line, nullptr, nullptr, &shape);
    } else {
      HxShapeEnvelope e{plane[0], plane[1], plane[2], plane[3]};
      status = HxShapeGenerateRectangle(&e, &shape);
    }
    if (status != 0) status = TZS_map_shape_error_to_tze(status);
  } else {
    status = TZS_map_shape_error_to_tze(status);
  }
  if (status == 0) status = TZS_comp_feature_alloc(&shape, shape.numofpts, shape.entity, 0);
  if (status == 0) status = TZS_feature_compress(&shape, shape.entity);
  if (status == 0) {
    // The header: point count, then entity type, as variable-length integers; the rest of it zero.
    unsigned char header[TZS_EXCHANGE_HEADER_BYTES] = {0};
    TZS_encode_varLONG(shape.entity, TZS_encode_varLONG(shape.numofpts, header));
    int body = TZS_get_compressed_buffer_size(&shape);
    value->assign(reinterpret_cast<const char*>(header), sizeof header);
    value->append(reinterpret_cast<const char*>(shape.comp.data), size_t(body));
  }
  HxsShapeClear(&shape);
  return status == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : status;
}

void S_check_version_query(_DB_StreamRecord* s) {
  const _SV_StateSelectInfo* ssi = s->state_select;
  s->spatial_table_position = 0;
  if (!db_is_versioned_read(ssi)) return;
  for (int i = 0; i < ssi->table_count; ++i) {
    char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
    if (db_parse_table_name(s->conn, ssi->tables[i].table_name, s->user, database, owner, table) != 0) continue;
    if (db_name_equal(s->conn, owner, s->attr.owner) && db_name_equal(s->conn, table, s->attr.table)) {
      s->spatial_table_position = i;
      return;
    }
  }
}

int db_query_search_shape(_DB_StreamRecord* s, int* srid) {
  _DB_QueryBlock& q = s->query;
  if (s->current_layer == nullptr) return TZE_INVALID_POINTER;
  auto* cr = static_cast<HxCoordRef*>(s->current_layer->coordref);
  std::string value;
  int status = db_make_search_shape(cr, q.search_envelope, &value);
  if (status == 0) status = db_get_srid(s->conn, s, cr, srid);
  if (status == 100) status = TZE_SREF_NOEXIST;
  if (status != 0) return status;
  // The shape's WKB inside the exchange value (after the header, the body's length, its version, its options and
  // the WKB's length): the database reads it with its own WKB reader, far cheaper per execution than decoding the
  // exchange value.
  constexpr size_t kWkbAt = TZS_EXCHANGE_HEADER_BYTES + 8 + 12;
  // Our own encoder wrote the value: a length that does not fit is a fault of this program.
  if (value.size() < kWkbAt) return TZE_FAILURE;
  const auto* b = reinterpret_cast<const unsigned char*>(value.data()) + kWkbAt - 4;
  const size_t wkb = size_t(b[0]) | size_t(b[1]) << 8 | size_t(b[2]) << 16 | size_t(b[3]) << 24;
  if (wkb > value.size() - kWkbAt) return TZE_FAILURE;
  const std::string shape = value.substr(kWkbAt, wkb);
  if (int(shape.size()) > q.search_shape_capacity) {
    void* grown = std::realloc(q.search_shape, shape.size());
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    q.search_shape = static_cast<unsigned char*>(grown);
    q.search_shape_capacity = int(shape.size());
  }
  std::memcpy(q.search_shape, shape.data(), shape.size());
  q.search_shape_length = int(shape.size());
  return 0;
}

int db_stream_postgis_srid(_DB_StreamRecord* s, int srid, int* postgis_srid) {
  // Its lookup reads the database's whole list of references (about a millisecond of the server's time), so the
  // stream keeps the answer for the reference db_get_srid last found for it, and a search's statement names it
  // rather than looking it up at every execution.
  if (s->coordref_postgis_known && s->coordref_srid == srid) {
    *postgis_srid = s->coordref_postgis_srid;
    return 0;
  }
  int status = db_postgis_srid(s->conn, srid, postgis_srid);
  if (status != 0) return status;
  if (s->coordref_srid == srid) {
    s->coordref_postgis_srid = *postgis_srid;
    s->coordref_postgis_known = 1;
  }
  return 0;
}

int S_adjust_query_for_search(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  if (!q.search_set) return 0;
  // A versioned layer table is its state-select clause in FROM: the prefilter names its alias (layer_qualifier).
  S_check_version_query(s);
  if (!q.built || s->current_layer == nullptr) {
    // Free SQL carries no prefilter; its rows still meet the exact test.
    return 0;
  }
  int srid = 0;
  int status = db_query_search_shape(s, &srid);
  if (status != 0) return status;
  int postgis_srid = 0;
  status = db_stream_postgis_srid(s, srid, &postgis_srid);
  if (status != 0) return status;

  U16 table;
  status = layer_qualifier(s, &table);
  if (status != 0) return status;
  U16 column = db_query_ident(s->conn, s->attr.spatial_column);
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  // The search shape as a scalar subquery: evaluated once per execution whether the plan scans the spatial index
  // or the table (as a plain argument it is decoded again for every row of a table scan).
  U16 prefilter = u"tze.tz_envelopesintersect(" + table + u"." + column + u", (SELECT public.st_geomfromwkb(?, " +
                  number(postgis_srid) + u")))";

  // The shape and the row-id column every row of a search needs.
  U16 select = q.select_list;
  bool shape_present = q.shape_column >= 0 || q.shape_selected;
  if (!shape_present || q.rowid_column < 0) {
    U16 rowid;
    if (q.rowid_column < 0) {
      status = rowid_column_name(s, &rowid, false);
      if (status != 0) return status;
    }
    if (!shape_present) append_shape_item(q, &select, table, column);
    if (q.rowid_column < 0) append_rowid_item(q, &select, table, rowid);
  }
  q.search_started = 1;
  status = prepare_and_bind(s, select, prefilter);
  if (status != 0) {
    q.search_started = 0;
    return status;
  }
  q.search_srid = srid;
  q.search_postgis_srid = postgis_srid;
  q.shape_selected = 1;
  return 0;
}

int db_query_drop_prefilter(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  if (!q.built || q.statement == nullptr || q.select_list == nullptr || q.from_text == nullptr) return 0;
  U16 plain = compose(s, u"");
  return plain == q.statement ? 0 : db_query_prepare(s, plain);
}

int db_add_feature_column(_DB_StreamRecord* s) {
  _DB_QueryBlock& q = s->query;
  if (q.from_text == nullptr || q.select_list == nullptr) return -1;
  U16 table, column, rowid;
  int status = layer_qualifier(s, &table);
  if (status != 0) return status;
  column = db_query_ident(s->conn, s->attr.spatial_column);
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  U16 select = q.select_list;
  if (q.rowid_column < 0) {
    status = rowid_column_name(s, &rowid, true);
    if (status != 0) return status;
    append_rowid_item(q, &select, table, rowid);
  }
  append_shape_item(q, &select, table, column);
  status = prepare_and_bind(s, select, U16());
  if (status == 0) q.shape_selected = 1;
  return status;
}

int db_add_rowid_column(_DB_StreamRecord* s, int flag) {
  _DB_QueryBlock& q = s->query;
  if (flag == 0 || q.from_text == nullptr || q.select_list == nullptr) {
    q.rowid_added = 0;
    q.rowid_column = -1;
    return 0;
  }
  U16 rowid;
  int status = rowid_column_name(s, &rowid, true);
  if (status == TZE_NO_ROWID_COLUMN) return status;
  if (status != 0) {
    // The table's registration cannot be read: the query stays as it is.
    q.rowid_added = 0;
    q.rowid_column = -1;
    return 0;
  }
  U16 table;
  status = layer_qualifier(s, &table);
  if (status != 0) return status;
  U16 select = q.select_list;
  append_rowid_item(q, &select, table, rowid);
  return prepare_and_bind(s, select, U16());
}

int db_query_reselect(_DB_StreamRecord* s, const std::u16string& select) { return prepare_and_bind(s, select, U16()); }

int db_query_table_qualifier(_DB_StreamRecord* s, std::u16string* out) { return layer_qualifier(s, out); }
