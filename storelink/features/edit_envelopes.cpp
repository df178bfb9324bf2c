// edit_envelopes.cpp: the areas an edit touches, in the layer's system units, for the automatic locks the session
// takes around it (the new shape of an insert, the old and new shapes of an update, the rows a delete removes),
// and the extents of one row and of a list of ids. The extents go through the statement of layer extents
// (selection_envelope), with the stream's own parameters where the stream's clause has them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "edit_values.h"
#include "features/edit_streams.h"
#include "features/layer_envelope.h"
#include "query_internal.h"
#include "selection_sql.h"
#include "core/db_services.h"
#include "tze/tze_errors.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// Bounds the length of one IN list in DB_envelope_get_id_list: 400 ids run as queries of 150, 150
// and 100.
constexpr int kIdsPerQuery = 150;

// The minimums lie above the maximums, which is how empty() recognizes an envelope that covers
// nothing; widen() can start from it.
const HxSystemEnvelope kEmptySystem{INT64_MAX, INT64_MAX, 0, 0};

// Written as a negation so that a NaN bound, which fails every comparison, counts as empty too.
// Equal bounds, as of a single point, are not empty.
bool empty(const double env[4]) { return !(env[0] <= env[2] && env[1] <= env[3]); }
bool empty(const HxSystemEnvelope& env) { return env.minx > env.maxx || env.miny > env.maxy; }

// Grows out to cover by as well; an empty by changes nothing.
void widen(HxSystemEnvelope* out, const HxSystemEnvelope& by) {
  if (empty(by)) return;
  // An empty out is replaced, not merged: its maximum of 0 would otherwise survive std::max and
  // stretch an area such as -5..-2 up to 0.
  if (empty(*out)) {
    *out = by;
    return;
  }
  out->minx = std::min(out->minx, by.minx), out->miny = std::min(out->miny, by.miny);
  out->maxx = std::max(out->maxx, by.maxx), out->maxy = std::max(out->maxy, by.maxy);
}

// A double envelope in the system units of the layer's reference.
int to_system(const _DB_LayerRecord* layer, const double env[4], HxSystemEnvelope* out) {
  // Inverted bounds are not sent through the conversion; they become the one system value that
  // stands for empty, with code 0.
  if (empty(env)) {
    *out = kEmptySystem;
    return 0;
  }
  HxShapeEnvelope e{env[0], env[1], env[2], env[3]};
  return TZS_map_shape_error_to_tze(HxsEnvelopeToSystem(static_cast<const HxCoordRef*>(layer->coordref), &e, out));
}

// The system envelope of a shape value: its record's envelope when it was computed, else its stored bounds, else
// the extent of its body.
int shape_envelope(const HxShape* s, const _DB_LayerRecord* layer, HxSystemEnvelope* out) {
  // An envelope of four zeros is taken as not computed yet, so it falls through to the stored
  // bounds and then to the body.
  if (!empty(s->envelope) && !(s->envelope.minx == 0 && s->envelope.miny == 0 && s->envelope.maxx == 0 &&
                                s->envelope.maxy == 0)) {
    *out = s->envelope;
    return 0;
  }
  // These bounds are already in system units and are copied unconverted; four zeros again mean
  // that there are none.
  if (s->minx != 0 || s->miny != 0 || s->maxx != 0 || s->maxy != 0) {
    *out = HxSystemEnvelope{s->minx, s->miny, s->maxx, s->maxy};
    return 0;
  }
  TZS_ShapeSummary sum;
  // Running out of memory is reported under the code TZE_OUT_OF_SVMEM; other codes pass unchanged.
  if (int rc = TZS_feature_summary(s, &sum)) return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  return to_system(layer, sum.extent, out);
}

// The stream's last shape column and its value in the row, or null.
const HxShape* row_shape(_DB_StreamRecord* stream, const int16_t* indicators, void** values, int* column) {
  // The column is reported even when the shape is null, so callers can tell an edit without a
  // shape column (-1) from one whose shape value is null or not supplied. A column of 0 or more
  // also proves that stream->edit is set.
  const _DB_EditState* e = stream->edit;
  *column = -1;
  if (e == nullptr) return nullptr;
  // There is no break, so with several shape columns the last one wins.
  for (size_t i = 0; i < e->columns.size(); ++i)
    if (e->columns[i].type == 8) *column = int(i);
  if (*column < 0 || indicators == nullptr || values == nullptr || indicators[*column] == TZ_IND_NULL) return nullptr;
  return static_cast<const HxShape*>(values[*column]);
}

// A one-table list of the layer's table with a condition (the caller's SQL; parameters bound by bind_more).
int layer_extent(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const std::u16string& condition,
                 const std::function<int(db::Statement&)>& bind_more, double env[4]) {
  std::u16string table = std::u16string(layer->owner) + u"." + layer->table_name;
  // The list takes pointers to writable text, so the table name and the condition are copied into
  // locals, which must live until selection_envelope returns. An empty condition becomes a null
  // clause.
  std::u16string where = condition;
  char16_t* tables[1] = {table.data()};
  _TZ_Construct list{1, tables, where.empty() ? nullptr : where.data()};
  double zmin, zmax;
  return selection_envelope(conn, layer, &list, nullptr, bind_more, env, &zmin, &zmax);
}

// "<table>.<column>", quoted, for a condition on the layer's table.
int qualified_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const char16_t* column, std::u16string* out) {
  // Qualifying the column with its table keeps it unambiguous when the statement names further
  // tables. The output is written only if both names could be quoted.
  char16_t table[DB_SQL_NAME_LEN], quoted[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, layer->database_name, layer->owner, layer->table_name, table, std::size(table));
  if (status == 0) status = db_sql_identifier(conn, column, 1, quoted, std::size(quoted));
  if (status == 0) *out = std::u16string(table) + u"." + quoted;
  return status;
}

// The old envelope of the rows and the new shape's, per the rule of updates: nothing when both are absent.
int readjust(_DB_StreamRecord* stream, const _DB_LayerRecord* layer, const HxShape* shape, const double old[4],
             HxSystemEnvelope* out, bool* written) {
  *written = false;
  // Both envelopes start out empty, so a missing old or new shape adds nothing to the union.
  HxSystemEnvelope result = kEmptySystem, next = kEmptySystem;
  if (shape != nullptr) {
    if (int status = shape_envelope(shape, layer, &next)) return status;
  }
  // With neither an old area nor a new shape, out stays untouched and written stays false, still
  // with code 0.
  if (empty(old) && shape == nullptr) return 0;
  if (!empty(old)) {
    if (int status = to_system(layer, old, &result)) return status;
  }
  // The result is one box around both places: an old x range of 0..10 and a new one of 20..30 give
  // 0..30, the gap included.
  widen(&result, next);
  *out = result;
  *written = true;
  (void)stream;
  return 0;
}

// Binds the stream's own parameters after the selection's.
std::function<int(db::Statement&)> stream_parameters(_DB_StreamRecord* stream) {
  // Numbering goes on after the parameters already bound to the statement, hence bind_pos + 1. The
  // lambda holds the bare stream pointer, so it must not outlive the stream.
  return [stream](db::Statement& st) {
    return db_stream_bind_parameter_values(stream, st.record(), st.record()->bind_pos + 1);
  };
}

// For database and SQL errors the details are on the connection; they are copied to the stream,
// where its caller looks for them. The status is returned as it came, 0 included, so callers can
// wrap any result in this.
int copy_failure(_DB_StreamRecord* stream, int status) {
  if (status == TZE_DBMS_ERROR || status == TZE_INVALID_SQL) db_copy_dberrno_to_stream(stream->conn, stream);
  return status;
}

}  // namespace

extern "C" {

// Gives the area of the new shape in system units. Code 0 does not prove that there is one:
// without a shape to lock, envelope and layer_id keep the caller's values, so the caller must set
// them beforehand.
int DB_envelope_get_insert(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                           HxSystemEnvelope* envelope, int* layer_id) {
  if (stream == nullptr || envelope == nullptr || layer_id == nullptr) return TZE_INVALID_POINTER;
  int column;
  const HxShape* shape = row_shape(stream, indicators, values, &column);
  // The shape must sit in the layer's own spatial column. The edit needs no null check here,
  // because row_shape returns a shape only when there is one.
  if (shape == nullptr || stream->current_layer == nullptr || stream->edit->spatial != column) return 0;
  if (int status = shape_envelope(shape, stream->current_layer, envelope)) return status;
  *layer_id = stream->current_layer->layer_id;
  return 0;
}

// Computes the extent of the row that the clause in tables selects; that clause must hold one ?
// for the id. The result stays in layer units.
int DB_layer_calculate_row_envelope(_DB_StreamRecord* stream, _DB_LayerRecord* layer, const _TZ_Construct* tables,
                                    int use_spatial_index, double envelope[4], double* zmin, double* zmax,
                                    const int32_t* row_id) {
  if (stream == nullptr || layer == nullptr || envelope == nullptr || zmin == nullptr || zmax == nullptr)
    return TZE_INVALID_POINTER;
  db_clear_tze_error(stream->conn);
  DB_stream_clear_xerr(stream);
  // This branch answers with the envelope of the layer as a whole; tables and row_id are not used.
  if (use_spatial_index != 0)
    return DB_layer_calculate_envelope(stream->conn, layer, nullptr, nullptr, 1, envelope, zmin, zmax);
  int32_t id = row_id != nullptr ? *row_id : 0;
  // The id is captured by value and bound as a parameter, not written into the SQL. Without a
  // row_id the bound value is 0.
  return selection_envelope(stream->conn, layer, tables, nullptr, [id](db::Statement& st) {
    st.bind(id);
    return 0;
  }, envelope, zmin, zmax, true);
}

// Computes the extent of the listed ids, narrowed by the client's own condition if there is one.
// All ids go into a single statement, unlike in DB_envelope_get_id_list.
int DB_get_envelope_by_fids(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int count, const int* ids,
                            const _TZ_Construct* tables, double envelope[4], double* zmin, double* zmax) {
  if (conn == nullptr || layer == nullptr || envelope == nullptr || zmin == nullptr || zmax == nullptr ||
      (count > 0 && ids == nullptr))
    return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  std::u16string table = std::u16string(layer->owner) + u"." + layer->table_name;
  _TZ_Registration reg{};
  // The layer record does not name the row-id column, so the table's registration is read for it.
  if (int status = db_registration_get_by_name(conn, table.c_str(), &reg)) return status;
  std::u16string column, where;
  if (reg.rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  if (int status = qualified_column(conn, layer, reg.rowid_column, &column)) return status;
  std::u16string client;
  if (tables != nullptr) {
    // The client's condition is checked and then put in parentheses. Without them, a OR b AND id
    // IN (3,7) would let every row matching a through, since AND binds tighter than OR.
    if (int status = db_sql_client_condition(tables->where, &client)) return status;
  }
  where = client.empty() ? u"" : u"(" + client + u") AND ";
  // The ids are our own integers, written as numbers.
  where += column + u" IN (";
  // Ids 3 and 7 give IN (3,7). An empty list gives IN (NULL), which is valid SQL that matches no
  // row, where IN () would be a syntax error.
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(ids[i]);
    where += (i ? u"," : u"") + std::u16string(n.begin(), n.end());
  }
  where += count > 0 ? u")" : u"NULL)";
  std::vector<char16_t*> names;
  if (tables != nullptr)
    for (int t = 0; t < tables->table_count; ++t) names.push_back(tables->tables[t]);
  // Without client tables the query runs on the layer's own table; names only points into strings
  // that must outlive the call below.
  if (names.empty()) names.push_back(table.data());
  _TZ_Construct list{int32_t(names.size()), names.data(), where.data()};
  return selection_envelope(conn, layer, &list, nullptr, nullptr, envelope, zmin, zmax);
}

int DB_envelope_get_by_fids(...) { return 0; }

// Gives one area covering the rows as they are now and the new shape, so it has to run before the
// update changes them. Code 0 with layer_id untouched means there is nothing to lock.
int DB_envelope_get_update(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                           HxSystemEnvelope* envelope, int* layer_id) {
  if (stream == nullptr || envelope == nullptr || layer_id == nullptr) return TZE_INVALID_POINTER;
  int column;
  const HxShape* shape = row_shape(stream, indicators, values, &column);
  const _DB_LayerRecord* layer = stream->current_layer;
  // The order of the tests matters: a column of 0 or more guarantees the edit that the last test
  // reads.
  if (column < 0 || layer == nullptr || stream->edit->operation != kEditUpdateWhere) return 0;
  double old[4];
  // The update's own clause selects the old rows, so the client's parameters must be bound here as
  // they are for the update.
  int status = layer_extent(stream->conn, layer, stream->edit->where, stream_parameters(stream), old);
  if (status != 0) return copy_failure(stream, status);
  bool written = false;
  if ((status = readjust(stream, layer, shape, old, envelope, &written)) != 0) return status;
  // The layer is named only when an area was written, so the two outputs change together.
  if (written) *layer_id = layer->layer_id;
  return 0;
}

// Gives the old extent of one row, in layer units and without the new shape; DB_envelope_readjust
// takes an envelope in this form and adds the shape. The row id must point to a 32-bit integer.
int DB_envelope_get_rows_update(_DB_StreamRecord* stream, const int16_t* indicators, double envelope[4], int,
                                const void* row_id_value, const char16_t* rowid_column, int* layer_id) {
  if (stream == nullptr || envelope == nullptr || layer_id == nullptr || row_id_value == nullptr ||
      rowid_column == nullptr)
    return TZE_INVALID_POINTER;
  int column;
  // Called for the column alone: with null values it returns no shape but still finds the shape
  // column.
  row_shape(stream, indicators, nullptr, &column);
  _DB_LayerRecord* layer = stream->current_layer;
  if (column < 0 || layer == nullptr) return 0;
  std::u16string key;
  if (int status = qualified_column(stream->conn, layer, rowid_column, &key)) return status;
  std::u16string table = std::u16string(layer->owner) + u"." + layer->table_name, where = key + u" = ?";
  char16_t* tables[1] = {table.data()};
  _TZ_Construct list{1, tables, where.data()};
  double zmin, zmax;
  const int32_t id = *static_cast<const int32_t*>(row_id_value);
  // The ? in the clause is bound to this id inside the call; 0 keeps it from answering with the
  // whole layer's envelope.
  int status = DB_layer_calculate_row_envelope(stream, layer, &list, 0, envelope, &zmin, &zmax, &id);
  *layer_id = layer->layer_id;
  return copy_failure(stream, status);
}

// Joins an old extent already at hand with the row's new shape, without a query. With no shape
// column, or with neither an old area nor a new shape, it returns 0 and leaves out as it was.
int DB_envelope_readjust(_DB_StreamRecord* stream, const int16_t* indicators, void** values, const double envelope[4],
                         HxSystemEnvelope* out) {
  if (stream == nullptr || envelope == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  // A versioned update's own shape column would come first; versioned edits are not built.
  int column;
  const HxShape* shape = row_shape(stream, indicators, values, &column);
  if (column < 0 || stream->current_layer == nullptr) return 0;
  bool written = false;
  return readjust(stream, stream->current_layer, shape, envelope, out, &written);
}

// Finds the area to lock before one row is deleted. The stream needs no prepared delete for this,
// since the layer is looked up from the registration's table.
int DB_envelope_get_delete_by_id(_DB_StreamRecord* stream, const _TZ_Registration* reg, int row_id,
                                 HxSystemEnvelope* envelope, int* layer_id) {
  if (stream == nullptr || reg == nullptr || envelope == nullptr || layer_id == nullptr) return TZE_INVALID_POINTER;
  std::u16string table = std::u16string(reg->owner) + u"." + reg->table_name;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(stream->conn, stream, table.c_str(), nullptr, stream->conn->current_user,
                                               &layer);
  if (status != 0) return status;
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  std::u16string key;
  if ((status = qualified_column(stream->conn, layer, reg->rowid_column, &key)) != 0) return status;
  double env[4];
  // The condition holds one parameter, filled with the row id by this lambda instead of the
  // stream's client parameters.
  status = layer_extent(stream->conn, layer, key + u" = ?", [row_id](db::Statement& st) {
    st.bind(int32_t(row_id));
    return 0;
  }, env);
  // A failed query is no answer about the row: its code, not "no row", so the delete is not run unlocked.
  if (status != 0) return copy_failure(stream, status);
  // No row, or a row without a shape: there is nothing to lock and nothing to delete.
  if (empty(env)) return TZE_NO_FEATURES;
  // Outputs are set last, so layer_id names a layer only when the envelope was converted.
  if ((status = to_system(layer, env, envelope)) != 0) return status;
  *layer_id = layer->layer_id;
  return 0;
}

// Finds the area of the rows that a prepared delete is about to remove, and so has to run before
// the delete is executed.
int DB_envelope_get_delete(_DB_StreamRecord* stream, const _TZ_Registration* reg, HxSystemEnvelope* envelope,
                           int* layer_id) {
  if (stream == nullptr || reg == nullptr || envelope == nullptr || layer_id == nullptr) return TZE_INVALID_POINTER;
  const _DB_EditState* e = stream->edit;
  // The clause comes from the edit state, so the stream must have been set up for a delete first.
  if (e == nullptr || e->operation != kEditDelete) return TZE_OUT_OF_CONTEXT;
  std::u16string table = std::u16string(reg->owner) + u"." + reg->table_name;
  _DB_LayerRecord* layer = nullptr;
  int status = DB_layer_get_info_by_table_name(stream->conn, stream, table.c_str(), nullptr, stream->conn->current_user,
                                               &layer);
  if (status != 0) return status;
  double env[4];
  // Using the same clause and parameters as the delete makes the area match the rows it selects at
  // this moment.
  status = layer_extent(stream->conn, layer, e->where, stream_parameters(stream), env);
  if (status != 0) return copy_failure(stream, status);
  // No area means that no row matched or that the matching rows have no shapes; both answer
  // TZE_NO_FEATURES.
  if (empty(env)) return TZE_NO_FEATURES;
  if ((status = to_system(layer, env, envelope)) != 0) return status;
  *layer_id = layer->layer_id;
  return 0;
}

// Gives one system envelope around the listed rows, built up query by query. On a failure midway
// it holds just the batches done so far, so it is usable only with code 0.
int DB_envelope_get_id_list(_DB_StreamRecord* stream, const _TZ_Registration* reg, _DB_LayerRecord* layer,
                            const int* ids, int count, HxSystemEnvelope* envelope) {
  if (stream == nullptr || reg == nullptr || layer == nullptr || envelope == nullptr || (count > 0 && ids == nullptr))
    return TZE_INVALID_POINTER;
  *envelope = kEmptySystem;
  if (reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  // An empty list, or a row-id column that is itself the spatial column, leaves the envelope empty
  // with code 0; here that is no error.
  if (count <= 0 || db_name_equal(stream->conn, reg->rowid_column, layer->spatial_column)) return 0;
  std::u16string key;
  if (int status = qualified_column(stream->conn, layer, reg->rowid_column, &key)) return status;
  for (int first = 0; first < count; first += kIdsPerQuery) {
    // The last batch takes what is left: with 400 ids, first = 300 gives n = 100.
    const int n = std::min(kIdsPerQuery, count - first);
    std::u16string where = key + u" IN (";
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(ids[first + i]);
      where += (i ? u"," : u"") + std::u16string(id.begin(), id.end());
    }
    where += u")";
    double env[4];
    int status = layer_extent(stream->conn, layer, where, nullptr, env);
    if (status != 0) return copy_failure(stream, status);
    HxSystemEnvelope part;
    if ((status = to_system(layer, env, &part)) != 0) return status;
    // Ids without a row, or rows without a shape, make an empty part, which widen() ignores; if
    // all parts are empty, the result stays empty with code 0.
    widen(envelope, part);
  }
  return 0;
}

int DB_sqltype_create_index(...) { return 0; }

}  // extern "C"
