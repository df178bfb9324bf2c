// layer_envelope.cpp: the extent of a layer's shapes by one aggregate SELECT over the rows a table list and a
// log file select, or from the spatial index's box of the layer (tze.tze_rtree_box).
#include "features/layer_envelope.h"

#include <string>

#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "selection_sql.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// With 0 as the upper corner, this lower corner puts the minimum above the maximum, which no real
// box does. A double holds a power of two exactly, so callers can test for it with ==.
constexpr double kEmptyMin = 9223372036854775808.0;  // 2^63

// Runs before the fetch, so a result column that comes back null simply keeps its empty value. An
// empty z range is 0 to 0, which looks the same as shapes lying flat at z 0.
void set_empty(double envelope[4], double* zmin, double* zmax) {
  envelope[0] = envelope[1] = kEmptyMin;
  envelope[2] = envelope[3] = 0.0;
  *zmin = *zmax = 0.0;
}

// A state-select record of kind 0 counts as none at all: both mean a plain read of the table.
bool versioned(const _SV_StateSelectInfo* state_select) { return state_select != nullptr && state_select->kind != 0; }

// The extent of the spatial index of the layer: four zeros from the routine mean it holds nothing.
int spatial_index_envelope(_DB_InstanceRecord* conn, const _DB_LayerRecord* given, double envelope[4], double* zmin,
                           double* zmax) {
  *zmin = *zmax = 0.0;
  // The names bound below come from this record, looked up by id, and not from the one the caller
  // gave.
  _DB_LayerRecord* layer = nullptr;
  if (int status = DB_layer_get_info(conn, nullptr, given->layer_id, &layer)) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT minx, maxx, miny, maxy FROM tze.tze_rtree_box(?, ?, ?)");
  // Owner, table and column travel as values, in the order of the three markers, so they need no
  // quoting as identifiers.
  st.bind(db_name_exact(conn, layer->owner)).bind(db_name_exact(conn, layer->table_name))
      .bind(db_name_exact(conn, layer->spatial_column));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_exec_get_envelope() Error fetching. (%d)\n", status);
    return 0;
  }
  if (status != 0) {
    // A missing relation becomes TZE_NO_LAYERS. Only the unmapped rest, TZE_DBMS_ERROR, is logged
    // here.
    status = map_statement_failure(st, status, {{{"S0022", "37000"}, TZE_INVALID_SQL}, {{"S0002"}, TZE_NO_LAYERS}},
                                   TZE_DBMS_ERROR);
    if (status == TZE_DBMS_ERROR) TZS_print_tzeerr(conn->errlog, 1, "DB_spix_get_envelope()  Error(%d).\n", status);
    return status;
  }
  double minx = st.real(1), maxx = st.real(2), miny = st.real(3), maxy = st.real(4);
  // Four zeros also fit a layer whose only shape is a point at the origin, so such a layer is
  // reported as empty too.
  if (minx == 0.0 && maxx == 0.0 && miny == 0.0 && maxy == 0.0) {
    envelope[0] = envelope[1] = kEmptyMin;
    envelope[2] = envelope[3] = 0.0;
  } else {
    // The row pairs its values by axis while the envelope pairs them by corner: a row of -5, 30,
    // -4, 25 becomes {-5, -4, 30, 25}.
    envelope[0] = minx, envelope[1] = miny, envelope[2] = maxx, envelope[3] = maxy;
  }
  return 0;
}

}  // namespace

// Builds one aggregate over the selected rows, binds it and reads its single row. A failure while
// the names or the selection are built leaves the caller's outputs untouched; a later one leaves
// them empty. The row_form flag changes only the function name in the log messages.
int selection_envelope(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const _TZ_Construct* tables,
                       const _TZ_LogInfo* log, const std::function<int(db::Statement&)>& bind_more,
                       double envelope[4], double* zmin, double* zmax, bool row_form,
                       const _SV_StateSelectInfo* state_select) {
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN];
  if (int status = db_sql_table_name(conn, layer->database_name, layer->owner, layer->table_name, table,
                                     DB_SQL_NAME_LEN)) {
    return status;
  }
  if (int status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN)) return status;
  Selection sel;
  if (int status = selection_sql(conn, tables, log, table, &sel, state_select)) return status;
  // Qualifying the column keeps it unambiguous when another table of a join has a column of the
  // same name.
  std::u16string shape = sel.last + u"." + column;
  std::u16string sql = u"SELECT min(tze.tz_xmin(" + shape + u")), min(tze.tz_ymin(" + shape +
                       u")), max(tze.tz_xmax(" + shape + u")), max(tze.tz_ymax(" + shape +
                       u")), min(tze.tz_zmin(" + shape + u")), max(tze.tz_zmax(" + shape + u")) FROM " + sel.from;
  if (!sel.where.empty()) sql += u" WHERE " + sel.where;

  set_empty(envelope, zmin, zmax);
  db::Statement st(conn);
  st.prepare(sql);
  // Values fill the markers in order, so the selection's own come first and bind_more must supply
  // only those that follow.
  if (int status = bind_selection(st, sel)) return status;
  if (bind_more) {
    if (int status = bind_more(st)) return status;
  }
  int status = st.fetch_one();
  // An aggregate without GROUP BY returns a row even when nothing was selected, so an empty
  // selection normally shows up as null columns further down and not here.
  if (status == TZE_FINISHED) return 0;
  if (status != 0) {
    status = map_statement_failure(st, status, {{{"S0002"}, TZE_NO_LAYERS}, {{"S0022", "37000"}, TZE_INVALID_SQL}},
                                   TZE_DBMS_ERROR);
    if (status == TZE_INVALID_SQL)
      TZS_print_tzeerr(conn->errlog, 1, row_form ? "DB_exec_get_row_envelope() SQL Error(%U).\n"
                                                 : "DB_exec_get_envelope() SQL Error(%U).\n", sql.c_str());
    if (status == TZE_DBMS_ERROR)
      TZS_print_tzeerr(conn->errlog, 1, row_form ? "DB_exec_get_row_envelope() Error(%d).\n"
                                                 : "DB_exec_get_envelope() Error(%d).\n", status);
    return status;
  }
  // Follows the order of the SELECT list; a change to one needs the same change to the other.
  double* out[6] = {&envelope[0], &envelope[1], &envelope[2], &envelope[3], zmin, zmax};
  for (int i = 0; i < 6; ++i) {
    // Each column is tested alone, since x and y can have values while z is null: a selection of
    // flat shapes fills the box and keeps zmin and zmax at 0.
    if (!st.is_null(i + 1)) *out[i] = st.real(i + 1);
  }
  return 0;
}

extern "C" {

// The index path takes neither the table list nor its where clause into account and reports z as 0
// to 0.
int DB_layer_calculate_envelope(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_Construct* tables,
                                const _SV_StateSelectInfo* state_select, int use_spatial_index,
                                double envelope[4], double* zmin, double* zmax) {
  if (conn == nullptr || layer == nullptr || envelope == nullptr || zmin == nullptr || zmax == nullptr) {
    return TZE_INVALID_POINTER;
  }
  db_clear_tze_error(conn);
  // The index routine is told only owner, table and column, so it cannot limit its box to one
  // state; a versioned read goes through the query even when the index was asked for.
  if (use_spatial_index != 0 && !versioned(state_select)) {
    return spatial_index_envelope(conn, layer, envelope, zmin, zmax);
  }
  // A versioned read takes the rows of its state through the state-select clauses.
  return selection_envelope(conn, layer, tables, nullptr, nullptr, envelope, zmin, zmax, false, state_select);
}

// A null log is refused, because without it the query would silently cover rows outside the log
// file. The table list and the state select may be null.
int DB_envelope_get_by_logfile(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, const _TZ_LogInfo* log,
                               const _TZ_Construct* tables, const _SV_StateSelectInfo* state_select,
                               double envelope[4], double* zmin, double* zmax) {
  if (conn == nullptr || layer == nullptr || log == nullptr || envelope == nullptr || zmin == nullptr ||
      zmax == nullptr) {
    return TZE_INVALID_POINTER;
  }
  db_clear_tze_error(conn);
  return selection_envelope(conn, layer, tables, log, nullptr, envelope, zmin, zmax, false, state_select);
}

}  // extern "C"
