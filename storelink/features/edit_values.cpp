// edit_values.cpp: the pieces the insert and update streams share: their state's life, the parameter arrays
// and a row's values converted into them, shapes as the EWKB of their layer's column (the same checks and the
// same kind conversions as the typed shape constructors of schema tze), the running extent, auto-log ids and the
// automatic-lock hook.
#include "edit_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "catalog/geometry_column.h"
#include "core/error_report.h"
#include "core/xml_columns.h"
#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/pending_extents.h"
#include "core/stmt_api.h"
#include "core/column_describe.h"
#include "core/layer_record.h"
#include "features/logfile_interface.h"
#include "query_internal.h"
#include "schema/spatial_refs.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// A batch's arrays stay within this many bytes; a single row may exceed it alone.
constexpr size_t kBatchBytes = size_t(16) << 20;
// An absent range has its minimum far above its maximum. Taking the smaller minimum and the larger
// maximum with any real range therefore yields the real range unchanged.
constexpr double kAbsentMin = 9.999e35, kAbsentMax = -9.999e35;
constexpr uint32_t kEwkbZ = 0x80000000u, kEwkbM = 0x40000000u, kEwkbSrid = 0x20000000u;

// The bytes are written lowest first whatever the host's order, to agree with the byte-order mark
// of put_header. 4326 is 0x10E6 and becomes E6 10 00 00.
void put_le32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}

// Reads byte by byte because the type word starts at an odd offset in a WKB value. The casts come
// before the shifts so that a high top byte does not overflow a signed int.
uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The outer header of an EWKB value: little-endian, the base type with its Z, M and SRID flags.
void put_header(std::string* out, uint32_t base, uint32_t dims, int srid) {
  out->push_back('\1');
  // Bit 0 of dims means Z and bit 1 means M. The SRID flag and the SRID word below depend on the
  // same test, since a reader that finds one without the other would misread the rest. A point
  // with Z and an SRID has type 0xA0000001.
  uint32_t type = base | ((dims & 1) ? kEwkbZ : 0) | ((dims & 2) ? kEwkbM : 0) | (srid != 0 ? kEwkbSrid : 0);
  put_le32(out, type);
  if (srid != 0) put_le32(out, uint32_t(srid));
}

// The WKB kind a column of a geometry type takes: single 1..3, multi 4..6, collection 7; 0 any.
uint32_t column_kind(int geo_type) {
  switch (geo_type) {
    case DB_GEO_POINT: return 1;
    case DB_GEO_CURVE: case DB_GEO_LINESTRING: return 2;
    case DB_GEO_SURFACE: case DB_GEO_POLYGON: return 3;
    case DB_GEO_MULTIPOINT: return 4;
    case DB_GEO_MULTICURVE: case DB_GEO_MULTILINESTRING: return 5;
    case DB_GEO_MULTISURFACE: case DB_GEO_MULTIPOLYGON: return 6;
    case DB_GEO_COLLECTION: return 7;
    default: return 0;
  }
}

const char* kind_name(uint32_t kind) {
  static const char* const names[] = {"Geometry", "Point", "LineString", "Polygon", "MultiPoint",
                                      "MultiLineString", "MultiPolygon", "GeometryCollection"};
  // The bound keeps an unexpected base type from reading past the table; such a shape is just
  // called Geometry in the message.
  return kind < 8 ? names[kind] : "Geometry";
}

bool annotation_text(const HxShape* s) {
  // An annotation record whose text starts with a terminator counts as no text, so a shape that
  // merely carries an empty record is still accepted. The first unit is copied out with memcpy
  // because its address need not be aligned.
  if (s->annotation == nullptr) return false;
  char16_t first;
  std::memcpy(&first, static_cast<const char*>(s->annotation) + HX_ANNOTATION_TEXT_OFFSET, sizeof first);
  return first != 0;
}

// Copies at most `limit` characters (a surrogate pair is one) of a terminated UTF-16 text (0: no limit).
void copy_text(const char16_t* text, int limit, std::string* out) {
  // The limit counts characters while the result counts units: with a limit of 2, a surrogate pair
  // followed by "ab" gives three units, six bytes. No terminator is copied, as the length travels
  // in the indicator.
  const size_t units = limit > 0 ? TZS_wstr_char_prefix(text, SIZE_MAX, size_t(limit)) : TZS_wstrlen(text);
  out->assign(reinterpret_cast<const char*>(text), units * 2);
}

// The x/y extent in plane coordinates from the record's stored bounds (system units), when it has them.
bool stored_extent(const HxShape* s, const HxCoordRef* cr, double xy[4]) {
  // Bounds that are all zero are taken as not filled in. False, here or when the conversion fails,
  // tells the caller to use the extent computed from the value itself.
  if (cr == nullptr || (s->minx == 0 && s->miny == 0 && s->maxx == 0 && s->maxy == 0)) return false;
  const int64_t sys[4] = {s->minx, s->miny, s->maxx, s->maxy};
  return HxsValueToPlane(cr->falsex, cr->falsey, cr->xyunits, cr->xyunits, cr->xyround, cr->xyhalfsu, sys, xy) == 0;
}

bool usable(double a, double b) { return !std::isnan(a) && !std::isnan(b) && !HxsRangeIsUnset(a) && !HxsRangeIsUnset(b); }

// The state goes; the stream's writer finishes first (before_drop: a buffered insert reads its batch in flight and,
// at the close, writes the rows it gathered).
void drop_state(_DB_StreamRecord* stream, bool closing) {
  // The writer's callback runs while the state is still attached to the stream, because it needs
  // the batch the state owns. Only after it returns may the state be deleted.
  if (_DB_EditState* e = stream->edit; e != nullptr && e->before_drop != nullptr) e->before_drop(stream, e, closing);
  delete stream->edit;
  // Clearing the pointer lets edit_state make a fresh state for the stream's next operation and
  // keeps a second drop harmless.
  stream->edit = nullptr;
}

// Called by DB_stream_close.
void release_edit_state(_DB_StreamRecord* stream) { drop_state(stream, true); }

// The hook of core/layer_hooks.h, set when the library loads.
struct HookSetter {
  HookSetter() { db_layer_hooks.release_edit_state = release_edit_state; }
} hook_setter;

}  // namespace

// ---- State ----

_DB_EditState* edit_state(_DB_StreamRecord* stream) {
  // The state is made on first use and then shared by later calls on the stream. The allocation
  // does not throw, so callers must check for null.
  if (stream->edit == nullptr) stream->edit = new (std::nothrow) _DB_EditState;
  return stream->edit;
}

// Passes false for closing, which tells the writer's callback that the stream itself lives on.
void edit_state_drop(_DB_StreamRecord* stream) { drop_state(stream, false); }

// Codes 20 to 31 fold into 8, the shape code, so the switches over column types need one case for
// them all.
int edit_column_type(int type) { return type >= 20 && type <= 31 ? 8 : type; }

// Chooses how a column's parameter is bound and how many bytes one row's value gets at first. The
// stride is a starting size: edit_size_buffers doubles it when a value turns out longer. A type
// with no case is logged and refused.
int edit_buffer_layout(_DB_StreamRecord* stream, const EditColumn& c, EditBuffer* b, const char* who) {
  switch (c.type) {
    // A small integer's parameter takes the type of its column: smallint, or a boolean (0 or 1), which the
    // describe gives as a small integer too.
    case 1: b->c_type = SQL_C_SSHORT, b->sql_type = SQL_UNKNOWN_TYPE, b->stride = 2; break;
    case 2: case 9: b->c_type = SQL_C_SLONG, b->sql_type = SQL_INTEGER, b->stride = 4; break;
    case 3: b->c_type = SQL_C_FLOAT, b->sql_type = SQL_REAL, b->stride = 4; break;
    case 4: b->c_type = SQL_C_DOUBLE, b->sql_type = SQL_DOUBLE, b->stride = 8; break;
    case 11: b->c_type = SQL_C_SBIGINT, b->sql_type = SQL_BIGINT, b->stride = 8; break;
    case 5: case 14: case 12:
      // A character outside the BMP takes two units: room for twice the characters.
      b->c_type = SQL_C_WCHAR, b->sql_type = SQL_WVARCHAR;
      // The stride is in bytes, two per unit. A column of 10 characters gets 21 units, 42 bytes;
      // one without a size gets 64 units; a UUID gets 39 units, its 38 characters and one to
      // spare.
      b->stride = 2 * (c.type == 12 ? 39 : size_t(c.size > 0 ? 2 * c.size + 1 : 64));
      break;
    case 7:
      // date_kind is what edit_describe_columns found: 9 a date, 10 a time, anything else a
      // timestamp. edit_convert_row makes the same choice, and the two must agree, or the bound
      // type would not match the bytes in the slot.
      if (c.date_kind == 9) b->c_type = SQL_C_TYPE_DATE, b->sql_type = SQL_TYPE_DATE, b->stride = sizeof(SQL_DATE_STRUCT);
      else if (c.date_kind == 10) b->c_type = SQL_C_TYPE_TIME, b->sql_type = SQL_TYPE_TIME, b->stride = sizeof(SQL_TIME_STRUCT);
      else b->c_type = SQL_C_TYPE_TIMESTAMP, b->sql_type = SQL_TYPE_TIMESTAMP, b->stride = sizeof(SQL_TIMESTAMP_STRUCT);
      break;
    // Large values and shapes have no useful upper size, so they start at 64 bytes and grow with
    // the rows that arrive.
    case 6: b->c_type = SQL_C_BINARY, b->sql_type = SQL_LONGVARBINARY, b->stride = 64; break;
    case 13: b->c_type = SQL_C_CHAR, b->sql_type = SQL_LONGVARCHAR, b->stride = 64; break;
    case 15: b->c_type = SQL_C_WCHAR, b->sql_type = SQL_WLONGVARCHAR, b->stride = 64; break;
    case 8: b->c_type = SQL_C_BINARY, b->sql_type = DB_SQL_UDT_VAR, b->stride = 64; break;
    case 10:
      // XML documents go through the XML insert/update handle, which the XML column storage would make.
      return edit_refuse(stream, db_init_insert_update_xml_handle(stream, stream->operation_mode),
                         "XML column storage is not built");
    default:
      TZS_print_tzeerr(stream->conn->errlog, 1, "%s::Invalid column data type (%d)\n", who, c.type);
      return TZE_WRONG_COLUMN_TYPE;
  }
  return 0;
}

namespace {

}  // namespace

// Takes the table from the name when there is one and otherwise from the registration, which must
// then not be null. The state and the stream's attributes are set after both name steps succeed,
// so a failure leaves the earlier table in place.
int edit_set_table(_DB_StreamRecord* stream, _DB_EditState* e, const char16_t* table, const _TZ_Registration* reg) {
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, name[DB_NAME_TABLE_LEN] = {0};
  int status = 0;
  if (table != nullptr) {
    status = db_parse_table_name(stream->conn, table, stream->user, database, owner, name);
  } else {
    TZS_wstrlcpy(database, reg->database_name);
    TZS_wstrlcpy(owner, reg->owner);
    TZS_wstrlcpy(name, reg->table_name);
  }
  char16_t sql_name[DB_SQL_NAME_LEN];
  if (status == 0) status = db_sql_table_name(stream->conn, database, owner, name, sql_name, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  e->table_sql = sql_name;
  TZS_wstrlcpy(stream->attr.database, database);
  TZS_wstrlcpy(stream->attr.owner, owner);
  TZS_wstrlcpy(stream->attr.table, name);
  return 0;
}

int edit_find_layer(_DB_StreamRecord* stream, const char16_t* table, int count, char16_t** names) {
  // Layer and spatial column are cleared first, so that a table without a layer does not inherit
  // those of the stream's previous table.
  stream->current_layer = nullptr;
  stream->attr.spatial_column[0] = 0;
  char16_t* tables[1] = {const_cast<char16_t*>(table)};
  int status = db_construct_layers_cache(stream->conn, stream, count, names, 1, tables);
  // A table that is no layer is not an error here: the function succeeds and current_layer stays
  // null, which the later steps read as no layer.
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  if (stream->current_layer != nullptr) TZS_wstrlcpy(stream->attr.spatial_column, stream->current_layer->spatial_column);
  return 0;
}

int edit_describe_columns(_DB_StreamRecord* stream, _DB_EditState* e) {
  // The columns' types are learnt by describing a SELECT of the same columns in the same order, so
  // result i belongs to e->columns[i].
  std::u16string sql = u"SELECT ";
  for (size_t i = 0; i < e->columns.size(); ++i) sql += (i ? u", " : u"") + e->columns[i].sql;
  sql += u" FROM " + e->table_sql;
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int* lengths = nullptr;
  int* c_types = nullptr;
  int status = db_describe_sql_stmt(stream->conn, sql.c_str(), 0, &count, &defs, &lengths, &c_types);
  if (status == 0 && c_types != nullptr) {
    // The loop stops at the shorter of the two lists. Columns that are not dates get 11 as well,
    // which does no harm because date_kind is read for type 7 alone.
    for (int i = 0; i < count && size_t(i) < e->columns.size(); ++i)
      e->columns[size_t(i)].date_kind = c_types[i] == SQL_C_DATE ? 9 : c_types[i] == SQL_C_TIME ? 10 : 11;
  }
  // The three arrays belong to this function and are freed before the status is looked at, so
  // every way out releases them.
  std::free(defs);
  std::free(lengths);
  std::free(c_types);
  // A missing table or column keeps its own code for the caller. Any other failure has its DBMS
  // error copied to the stream and is reported as a DBMS error.
  if (status != 0 && status != TZE_TABLE_NOEXIST && status != TZE_ATTR_NOEXIST) {
    db_copy_dberrno_to_stream(stream->conn, stream);
    return TZE_DBMS_ERROR;
  }
  return status;
}

int edit_spatial_column(_DB_StreamRecord* stream, _DB_EditState* e, bool last) {
  // -1 stands for no spatial column. With last set, a later match replaces an earlier one; without
  // it, the first match stays.
  e->spatial = -1;
  for (size_t i = 0; i < e->columns.size() && stream->attr.spatial_column[0] != 0; ++i)
    if ((last || e->spatial < 0) && db_is_spatial_column(stream, e->columns[i].name.c_str())) e->spatial = int(i);
  return edit_layer_info(stream, e);
}

int edit_layer_info(_DB_StreamRecord* stream, _DB_EditState* e) {
  // Reset first, so a stream without a layer, or one whose layer has no coordinate reference, ends
  // with the defaults instead of the previous table's values.
  e->layer = EditLayer{};
  _DB_LayerRecord* l = stream->current_layer;
  if (l == nullptr) return 0;
  e->layer.layer_id = l->layer_id;
  e->layer.eflags = l->eflags;
  db_eflags_to_geo_type(l->eflags, &e->layer.geo_type);
  auto* cr = static_cast<HxCoordRef*>(l->coordref);
  e->layer.coordref = cr;
  if (cr == nullptr) return 0;
  int srid = cr->srid;
  // The catalog is asked for the SRID when the coordinate reference does not carry one. The result
  // is then translated to the SRID that PostGIS uses, which is the one written into each EWKB
  // header.
  if (srid == 0 && db_get_srid(stream->conn, stream, cr, &srid) != 0) return TZE_FAILURE;
  int status = db_postgis_srid(stream->conn, srid, &e->layer.postgis_srid);
  // A reference PostGIS does not know becomes a general failure; other codes pass through.
  return status == 0 ? 0 : (status == TZE_SREF_NOEXIST ? TZE_FAILURE : status);
}

// ---- Shapes ----

int edit_shape_ewkb(const HxShape* shape, const EditLayer& layer, std::string* out, EditExtent* ext,
                    std::string* why) {
  // Works from a summary of the shape's value: it checks the record against it, rewrites the WKB
  // for the column's kind with an EWKB header, and then derives the extent the row adds. On
  // failure why holds the reason, which edit_convert_row puts after the column number.
  TZS_ShapeSummary sum;
  int rc = TZS_feature_summary(shape, &sum);
  if (rc != 0) {
    *why = "the shape value cannot be read";
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  // What the exchange header would say must agree with the body, as the shape constructors require.
  if (sum.num_points != shape->numofpts || (shape->entity == HX_ENTITY_NIL) != (sum.entity == HX_ENTITY_NIL)) {
    *why = "the shape's point count or kind disagrees with its value";
    return TZE_INVALID_PARAM_VALUE;
  }
  // Such parts are refused and not dropped, since the stored geometry would otherwise come back
  // without them and nobody would be told.
  if (sum.annotation_units > 0 || sum.second_block_bytes > 0 || annotation_text(shape)) {
    *why = "a geometry value has no place for annotation text or extension blocks";
    return TZE_UNSUPPORTED;
  }
  const unsigned char* w = sum.wkb;
  // The type word holds the base type plus 1000 for Z and 2000 for M. 3002 gives base 2, a line,
  // and dims 3, both Z and M, with the bits in the order put_header expects.
  const uint32_t type = get_le32(w + 1), base = type % 1000, dims = type / 1000;
  const bool empty = sum.num_points == 0;
  const uint32_t want = column_kind(layer.geo_type);
  const int srid = layer.postgis_srid;
  // The first five bytes are the byte-order mark and the type word. put_header writes their
  // replacement, so the body starts after them.
  const char* body = reinterpret_cast<const char*>(w) + 5;
  const size_t body_bytes = size_t(sum.wkb_bytes) - 5;
  out->clear();
  auto as_is = [&](uint32_t as) {
    put_header(out, as, dims, srid);
    out->append(body, body_bytes);
  };
  auto typed_empty = [&](uint32_t kind) {
    put_header(out, kind, dims, srid);
    if (kind == 1) {
      // POINT EMPTY: NaN coordinates in every dimension.
      const double nan = std::nan("");
      // Two coordinates, plus one for Z and one for M: dims 3 writes four NaNs, 32 bytes. WKB has
      // no count in a point, so emptiness has to be told by the values.
      for (uint32_t i = 0; i < 2 + (dims & 1) + ((dims >> 1) & 1); ++i) out->append(reinterpret_cast<const char*>(&nan), 8);
    } else {
      // The other kinds start with a count of rings, points or members, and a zero count is the
      // whole body.
      put_le32(out, 0);
    }
  };
  // Wraps the shape as the sole member of a multi or collection. The member keeps its own
  // five-byte header, and the SRID stands on the outer header alone.
  auto one_member = [&](uint32_t as) {
    put_header(out, as, dims, srid);
    put_le32(out, 1);
    out->append(reinterpret_cast<const char*>(w), size_t(sum.wkb_bytes));
  };
  // The order of the tests matters. A matching kind passes unchanged, and an empty shape is
  // retyped before the kinds are compared, so an empty line may go into a polygon column. After
  // that a point (1) fits a multipoint column (4) as its one member, while a polygon (3) offered
  // to a multiline column (5) is refused, since 5 - 3 is 2.
  if (want == 0 || base == want) {
    as_is(base);
  } else if (empty) {
    typed_empty(want);
  } else if (want == 7) {
    if (base >= 4) as_is(7);  // a multi's members are the collection's
    else one_member(7);
  } else if (want >= 4 && base == want - 3) {
    one_member(want);
  } else {
    *why = std::string("a ") + kind_name(base) + " shape cannot go where a " + kind_name(want) + " is expected";
    return TZE_INVALID_ENTITY_TYPE;
  }

  // What the row adds to the running extent: the record's stored bounds when it has them, else the value's.
  ext->any = true;
  if (!stored_extent(shape, layer.coordref, ext->xy)) std::memcpy(ext->xy, sum.extent, sizeof ext->xy);
  // The order is minimum z, minimum m, maximum z, maximum m. Both ranges start as absent, so a
  // layer without Z or M, or a shape whose range is NaN, widens nothing.
  ext->zm[0] = ext->zm[1] = kAbsentMin;
  ext->zm[2] = ext->zm[3] = kAbsentMax;
  if (layer.eflags & DB_LAYER_HAS_Z) {
    // A z range of 0 to 0 is read as not filled in and is taken from the value instead, which
    // gives 0 to 0 again if the shape really lies at zero.
    bool stored = usable(shape->minz, shape->maxz) && !(shape->minz == 0 && shape->maxz == 0);
    double lo = stored ? shape->minz : sum.zrange[0], hi = stored ? shape->maxz : sum.zrange[1];
    if (!std::isnan(lo) && !std::isnan(hi)) ext->zm[0] = lo, ext->zm[2] = hi;
  }
  if (layer.eflags & DB_LAYER_HAS_M) {
    // Unlike z, an m range of 0 to 0 counts as stored.
    bool stored = usable(shape->minm, shape->maxm);
    double lo = stored ? shape->minm : sum.mrange[0], hi = stored ? shape->maxm : sum.mrange[1];
    if (!std::isnan(lo) && !std::isnan(hi)) ext->zm[1] = lo, ext->zm[3] = hi;
  }
  return 0;
}

// ---- Rows ----

int edit_convert_row(_DB_StreamRecord* stream, _DB_EditState* e, const int16_t* indicators, void** values,
                     EditExtent* extent) {
  // Converts one row into e->row, not into the batch arrays. The caller can thus ask edit_row_fits
  // whether the row has room, write or resize the batch if not, and then place the row with
  // edit_put_row.
  const size_t n = e->columns.size();
  e->row.resize(n);
  *extent = EditExtent{};
  for (size_t i = 0; i < n; ++i) {
    const EditColumn& c = e->columns[i];
    EditValue& v = e->row[i];
    v.bytes.clear();
    // A value is null if its indicator says so, if its pointer is null, or if either whole array
    // is missing.
    v.null = indicators == nullptr || indicators[i] == TZ_IND_NULL || values == nullptr || values[i] == nullptr;
    if (v.null) continue;
    const void* p = values[i];
    switch (c.type) {
      case 1: v.bytes.assign(static_cast<const char*>(p), 2); break;
      case 2: case 3: case 9: v.bytes.assign(static_cast<const char*>(p), 4); break;
      case 4: case 11: v.bytes.assign(static_cast<const char*>(p), 8); break;
      case 5: case 14: copy_text(static_cast<const char16_t*>(p), c.size, &v.bytes); break;
      case 12: {
        // A UUID's row area holds its 38 characters one byte each; the bound buffer takes them as UTF-16.
        const auto* t = static_cast<const unsigned char*>(p);
        // Stops at a terminator or after 38 characters, so an unterminated area is not overrun.
        // Reading through unsigned char keeps high bytes from being sign-extended while they are
        // widened.
        const std::u16string wide(t, t + strnlen(reinterpret_cast<const char*>(t), 38));
        v.bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
        break;
      }
      case 7: {
        const auto* t = static_cast<const TZ_DATE*>(p);
        if (c.date_kind == 9) {
          // tm_year counts from 1900 and tm_mon from 0, while the ODBC structures hold the
          // calendar numbers: 124 and 0 become 2024 and 1.
          SQL_DATE_STRUCT d{SQLSMALLINT(t->tm_year + 1900), SQLUSMALLINT(t->tm_mon + 1), SQLUSMALLINT(t->tm_mday)};
          v.bytes.assign(reinterpret_cast<const char*>(&d), sizeof d);
        } else if (c.date_kind == 10) {
          SQL_TIME_STRUCT d{SQLUSMALLINT(t->tm_hour), SQLUSMALLINT(t->tm_min), SQLUSMALLINT(t->tm_sec)};
          v.bytes.assign(reinterpret_cast<const char*>(&d), sizeof d);
        } else {
          SQL_TIMESTAMP_STRUCT d{SQLSMALLINT(t->tm_year + 1900), SQLUSMALLINT(t->tm_mon + 1), SQLUSMALLINT(t->tm_mday),
                                 SQLUSMALLINT(t->tm_hour), SQLUSMALLINT(t->tm_min), SQLUSMALLINT(t->tm_sec), 0};
          v.bytes.assign(reinterpret_cast<const char*>(&d), sizeof d);
        }
        break;
      }
      case 6: case 13: case 15: {
        const auto* lo = static_cast<const _TZ_LargeObject*>(p);
        // A length must not be negative, and a non-empty value needs data. Type 15 holds UTF-16,
        // so an odd number of bytes would cut a unit in half.
        if (lo->length < 0 || (lo->length > 0 && lo->data == nullptr) || (c.type == 15 && lo->length % 2 != 0))
          return edit_refuse(stream, TZE_INVALID_PARAM_VALUE, "a large value of column " + std::to_string(i + 1) +
                                                                  " has no valid length");
        v.bytes.assign(reinterpret_cast<const char*>(lo->data), size_t(lo->length));
        break;
      }
      case 8: {
        std::string why;
        EditExtent ext;
        EditLayer none;
        // The layer's kind, SRID and coordinate reference apply to its own spatial column. Another
        // shape column is converted against a default EditLayer, and its extent is not added to
        // the layer's.
        const EditLayer& layer = int(i) == e->spatial ? e->layer : none;
        if (int rc = edit_shape_ewkb(static_cast<const HxShape*>(p), layer, &v.bytes, &ext, &why))
          return edit_refuse(stream, rc, "column " + std::to_string(i + 1) + ": " + why);
        if (int(i) == e->spatial) *extent = ext;
        break;
      }
      default:
        TZS_print_tzeerr(stream->conn->errlog, 1, "S_copy_row_data::Invalid column data type (%d)\n", c.type);
        return TZE_WRONG_COLUMN_TYPE;
    }
  }
  return 0;
}

// False means the row cannot be placed at index used, because the batch is full or because a value
// is longer than its slot. In the second case the arrays need resizing, not just emptying.
bool edit_row_fits(const _DB_EditState* e, int used) {
  if (used >= e->capacity) return false;
  // Values carry their length in the indicator: no terminator is needed.
  for (size_t i = 0; i < e->row.size(); ++i)
    if (e->row[i].bytes.size() > e->buffers[i].stride) return false;
  return true;
}

// Grows the slots to hold the row in e->row and gives the arrays a new row count. It clears what
// they held, so rows already gathered must be written before it is called.
int edit_size_buffers(_DB_EditState* e, int wanted) {
  size_t row_bytes = 0;
  for (size_t i = 0; i < e->buffers.size(); ++i) {
    EditBuffer& b = e->buffers[i];
    // A stride grows by doubling, from 64 through 128 to 256 for a value of 200 bytes, so rows
    // that get slightly longer each time do not force a resize each time. It never shrinks.
    size_t need = i < e->row.size() ? e->row[i].bytes.size() : 0;
    while (b.stride < need) b.stride *= 2;
    row_bytes += b.stride;
  }
  // 16 MiB divided by a row of 100000 bytes allows 167 rows, even when 1000 are wanted. A row
  // larger than the whole limit gives 0, which is raised to 1 so that it can still go alone.
  int rows = std::max(1, std::min(wanted, int(kBatchBytes / std::max<size_t>(row_bytes, 1))));
  try {
    for (EditBuffer& b : e->buffers) {
      // Room already held is kept: a batch that grows a stride mostly fits in what the last sizing took.
      b.data.clear();
      b.data.resize(b.stride * size_t(rows));
      b.ind.assign(size_t(rows), 0);
    }
    e->statuses.assign(size_t(rows), 0);
    e->extents.assign(size_t(rows), EditExtent{});
    e->row_ids.assign(size_t(rows), 0);
  } catch (const std::bad_alloc&) {
    // With a capacity of 0, edit_row_fits refuses each row, so nothing is put into arrays that may
    // be half resized.
    e->capacity = 0;
    return TZE_OUT_OF_SVMEM;
  }
  e->capacity = rows;
  // Resizing may have moved the arrays and changed the strides, so the addresses given to the
  // statement are stale until edit_bind_buffers runs again.
  e->bound = false;
  return 0;
}

// Places the converted row at index k of the batch. It checks no bounds: k must be below the
// capacity and each value no longer than its stride, which is what edit_row_fits tests.
void edit_put_row(_DB_EditState* e, int k) {
  for (size_t i = 0; i < e->row.size(); ++i) {
    EditBuffer& b = e->buffers[i];
    const EditValue& v = e->row[i];
    unsigned char* slot = b.data.data() + b.stride * size_t(k);
    if (v.null) {
      // The slot keeps whatever bytes an earlier row left there, as the indicator alone marks the
      // value null.
      b.ind[size_t(k)] = SQL_NULL_DATA;
      continue;
    }
    std::memcpy(slot, v.bytes.data(), v.bytes.size());
    // The length is in bytes for wide text too, as ODBC expects of an indicator, although the
    // column size in edit_bind_columns is counted in units.
    b.ind[size_t(k)] = SQLLEN(v.bytes.size());
  }
}

// The order of the given indexes is the order of the statement's parameters, so an update can bind
// its columns in another order or leave some out.
void edit_bind_columns(_DB_EditState* e, db::Statement& st, const std::vector<int>& columns) {
  st.reset();
  for (int i : columns) {
    EditBuffer& b = e->buffers[size_t(i)];
    // Wide characters are counted in units, other buffers in bytes.
    SQLLEN len = b.c_type == SQL_C_WCHAR ? SQLLEN(b.stride / 2) : SQLLEN(b.stride);
    // The statement receives the addresses of the arrays, not copies. They must stay where they
    // are until it has executed, and any resizing calls for a new binding.
    st.bind_buffer(b.c_type, b.sql_type, SQLULEN(len), b.data.data(), len, b.ind.data());
  }
}

void edit_bind_buffers(_DB_EditState* e) {
  std::vector<int> all(e->buffers.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  edit_bind_columns(e, *e->stmt, all);
  // The driver reports the fate of each row of the batch in the statuses array, which is attached
  // once the statement has a handle.
  if (e->stmt->record()->hstmt != SQL_NULL_HSTMT)
    db_stmt_set_attr_ptr(e->stmt->record()->hstmt, SQL_ATTR_PARAM_STATUS_PTR, e->statuses.data());
  e->bound = true;
}

// ---- Auto-log ----

int edit_autolog_on(_DB_StreamRecord* stream, _DB_EditState* e, int descriptor, bool ids_from_columns) {
  // A descriptor of 0 or less asks for no logging, and a log already running on the stream is kept
  // as it is.
  if (descriptor <= 0 || stream->auto_log_flags > 0) return 0;
  if (int status = S_db_stream_reset_auto_log(stream, descriptor)) return status;
  // A log file of row ids takes them from the column that is its table's registered row-id column; a stream
  // without one is refused before any row is written.
  e->autolog_rowid = -1;
  for (size_t i = 0; i < e->columns.size() && e->autolog_rowid < 0; ++i)
    if (db_is_row_id_column(stream, &stream->auto_log.registration, e->columns[i].name.c_str())) e->autolog_rowid = int(i);
  // The refusal applies when the ids must come from the columns written. Without ids_from_columns
  // a missing row-id column is accepted and autolog_rowid stays -1.
  if (ids_from_columns && (stream->auto_log.flags & TZ_LOG_NEEDS_ROWID) != 0 && e->autolog_rowid < 0) {
    // Logging is switched off again before refusing, otherwise the stream would go on with a log
    // it cannot feed.
    stream->auto_log_flags = 0;
    return edit_refuse(stream, TZE_NO_ROWID_COLUMN, "the log file records row ids the stream has not");
  }
  return 0;
}

// Reads the row's id straight from the caller's values, and gives 0 for a missing column, a null
// value or missing arrays. An id held as a float or double loses its fraction: 7.0 becomes 7.
int32_t edit_row_id_value(const _DB_EditState* e, const int16_t* indicators, void** values, int col) {
  if (col < 0 || indicators == nullptr || values == nullptr || indicators[col] == TZ_IND_NULL || values[col] == nullptr)
    return 0;
  const void* p = values[col];
  switch (e->columns[size_t(col)].type) {
    case 1: return *static_cast<const int16_t*>(p);
    case 2: return *static_cast<const int32_t*>(p);
    case 3: return int32_t(*static_cast<const float*>(p));
    case 4: return int32_t(*static_cast<const double*>(p));
    default: return 0;
  }
}

int edit_autolog_ids(_DB_StreamRecord* stream, const int32_t* first, int first_count, const int32_t* second,
                     int second_count) {
  // auto_log_flags holds the log's descriptor while logging is on, and 0 or less when it is off.
  const int descriptor = stream->auto_log_flags;
  if (descriptor <= 0) return 0;
  // The caller passes two id lists for the same rows, and the kind of log decides which one is
  // recorded: the first for a layer's log, the second for others. An empty or missing list is no
  // error and logs nothing.
  if ((stream->auto_log.flags & TZ_LOG_LAYER) != 0) {
    if (first == nullptr || first_count < 1) return 0;
    return DB_log_add_id_list(stream->conn, descriptor, first, first_count);
  }
  if (second == nullptr || second_count < 1) return 0;
  return DB_log_add_id_list(stream->conn, descriptor, second, second_count);
}

// ---- Failures ----

int edit_refuse(_DB_StreamRecord* stream, int code, const std::string& what) {
  // Each byte becomes one UTF-16 unit, so the message has to be plain ASCII to arrive unchanged.
  std::u16string text(what.begin(), what.end());
  db_clear_xerr(&stream->xerr);
  stream->xerr.code = code;
  TZS_wstrncpy(stream->xerr.message, text.c_str(), DB_MESSAGE_LEN - 1);
  // A message that fills the buffer would be left without a terminator by the copy, so the last
  // unit is set here.
  stream->xerr.message[DB_MESSAGE_LEN - 1] = 0;
  if (stream->conn != nullptr) TZS_print_tzeerr(stream->conn->errlog, 1, "%s (%d).\n", what.c_str(), code);
  // The code is handed back so that a caller can refuse and return in one statement.
  return code;
}

// Here who is a whole format string, not just a name: it needs one integer conversion, which
// receives the code.
int edit_statement_failed(_DB_StreamRecord* stream, db::Statement& st, const char* who, int code) {
  db_cli_set_stream_err(st.record(), stream);
  // Set after the DBMS error is copied, so the stream keeps the driver's details but shows the
  // same code that is returned.
  stream->xerr.code = code;
  TZS_print_tzeerr(stream->conn->errlog, 1, who, code);
  return code;
}

// ---- Automatic locks ----

HxSystemEnvelope edit_lock_area(_DB_StreamRecord* stream, const _DB_EditState* e, const EditExtent* rows, int count) {
  // The area starts inverted, meaning empty, and is returned that way when the layer has no
  // coordinate reference or no row adds an extent.
  HxSystemEnvelope area{INT64_MAX, INT64_MAX, 0, 0};
  const HxCoordRef* cr = e->layer.coordref;
  if (cr == nullptr) return area;
  auto widen = [&](double minx, double miny, double maxx, double maxy) {
    HxShapeEnvelope env{minx, miny, maxx, maxy};
    HxSystemEnvelope sys;
    // Writing the test as a negation also rejects NaN, for which each comparison is false. An
    // extent that is inverted or cannot be converted to system units is passed over and the other
    // rows still count.
    if (!(minx <= maxx && miny <= maxy) || HxsEnvelopeToSystem(cr, &env, &sys) != 0) return;
    // The first accepted extent replaces the empty area whole, so the starting values take no part
    // in the result. Points (2, -2) and (3, -3) end as the area of 2, -3, 3, -2.
    if (area.minx > area.maxx || area.miny > area.maxy) {
      area = sys;
      return;
    }
    area.minx = std::min(area.minx, sys.minx), area.miny = std::min(area.miny, sys.miny);
    area.maxx = std::max(area.maxx, sys.maxx), area.maxy = std::max(area.maxy, sys.maxy);
  };
  // The rows' own area: a lock over the layer's whole extent would make every two writers of a layer collide.
  (void)stream;
  for (int i = 0; i < count; ++i)
    if (rows[i].any) widen(rows[i].xy[0], rows[i].xy[1], rows[i].xy[2], rows[i].xy[3]);
  return area;
}

// Passes the area and the acquire flag on to the hook. Without a hook or a layer, or with
// automatic locks turned off, it succeeds and does nothing, so callers need no test of their own.
int edit_call_hook(_DB_StreamRecord* stream, _DB_EditState* e, const HxSystemEnvelope& area, int acquire) {
  if (e->skip_auto_lock || e->hook == nullptr || e->layer.layer_id == 0) return 0;
  int status = e->hook(stream->conn->callbacks.server, e->layer.layer_id, &area, acquire);
  if (status != 0) db_copy_dberrno_to_stream(stream->conn, stream);
  // The hook's status fills the stream's error code only if the copied connection error left it at
  // 0, so a more specific code is kept.
  if (status != 0 && stream->xerr.code == 0) stream->xerr.code = status;
  return status;
}

// ---- Running extent ----

extern "C" int db_layer_update_extent(_DB_StreamRecord* stream, const double xy[4], const double zm[4]) {
  // A missing argument counts as nothing to add and is reported as success.
  if (stream == nullptr || xy == nullptr || zm == nullptr) return 0;
  // The extent is recorded twice: in the stream's own running envelope and then among the
  // connection's pending extents under the layer's id. A stream without an edit state passes layer
  // id 0.
  db_extent_widen(stream->edit_envelope, xy, zm);
  // The layer's stored extent follows in the transaction that commits the row.
  const int layer_id = stream->edit != nullptr ? stream->edit->layer.layer_id : 0;
  return db_pending_extent_widen(stream->conn, layer_id, xy, zm);
}
