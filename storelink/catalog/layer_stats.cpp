// layer_stats.cpp: layer statistics, gathered by one SELECT that reads the row id and the shape measures of
// every selected row through the spatial functions of schema tze and accumulated here; and the largest
// feature id of a layer's table.
#include "catalog/layer_stats.h"

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common_records.h"
#include "core/layer_hooks.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/state_select_params.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Everything the two entry points need to name one layer in SQL. layer_table fills it; the three
// strings are finished SQL identifiers, so they are spliced into statements without further
// quoting, while the record pointer comes from the layer lookup and is not released here.
struct LayerTable {
  _DB_LayerRecord* layer = nullptr;
  std::u16string table;   // "owner"."table"
  std::u16string rowid;   // "rowid"
  std::u16string shape;   // "shape"
};

// The layer, its table and the registered row-id column.
int layer_table(_DB_InstanceRecord* conn, int layer_id, LayerTable* out) {
  int status = DB_layer_get_info(conn, nullptr, layer_id, &out->layer);
  if (status != 0) return status;
  const _DB_LayerRecord& l = *out->layer;
  char16_t name[DB_SQL_NAME_LEN];
  status = db_sql_table_name(conn, nullptr, l.owner, l.table_name, name, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  out->table = name;
  char16_t qualified[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(l.database_name, l.owner, l.table_name, qualified);
  _TZ_Registration reg{};
  status = db_registration_get_by_name(conn, qualified, &reg);
  if (status != 0) return status;
  // Both callers select this column, so a table registered without one ends here instead of
  // producing a broken statement.
  if (reg.rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  std::u16string rowid = db_sql_quote(std::u16string(reg.rowid_column));
  std::u16string shape = db_sql_quote(std::u16string(l.spatial_column));
  // An empty result from the quoting means the name cannot be written as an identifier. Both names
  // are checked before either is stored.
  if (rowid.empty() || shape.empty()) return TZE_INVALID_IDENTIFIER;
  out->rowid = rowid;
  out->shape = shape;
  return 0;
}

// Compares resolved SQL names, not the reference as written, so different spellings of one table
// match. A reference that does not resolve counts as different; the caller then resolves it again
// and returns that error.
bool same_table(_DB_InstanceRecord* conn, const char16_t* reference, const LayerTable& lt) {
  char16_t name[DB_SQL_NAME_LEN];
  return db_sql_table_name_from_reference(conn, reference, name, DB_SQL_NAME_LEN) == 0 && lt.table == name;
}

// Reads columns by their position in the SELECT of DB_layer_get_stats_by_logfile: 1 row id, 2
// entity, 3 points, 4 to 7 xmin, ymin, xmax, ymax, 8 area, 9 length. The minima and maxima must
// already hold their starting values. sums collects points, area and length for the means.
void accumulate(db::Statement& st, _TZ_LayerStats* s, double sums[3]) {
  if (st.is_null(1)) return;  // no row id: not counted
  int32_t id = st.int32(1);
  if (id < s->minimum_id) s->minimum_id = id;
  if (id > s->maximum_id) s->maximum_id = id;
  ++s->total_count;
  // Only the low 16 bits choose the counter, and 0x100 marks the multi variants: 0x10108 is masked
  // to 0x108 and counts as a multi-area.
  int entity = st.int32(2) & 0xFFFF;  // a NULL shape reads as 0, like an empty one
  switch (entity) {
    case 0: ++s->nil_count; return;  // no shape: nothing to measure
    case 0x1: ++s->point_count; break;
    case 0x101: ++s->multipoint_count; break;
    case 0x2: ++s->line_count; break;
    case 0x102: ++s->multiline_count; break;
    case 0x4: ++s->simple_line_count; break;
    case 0x104: ++s->multi_simple_line_count; break;
    case 0x8: ++s->area_count; break;
    case 0x108: ++s->multi_area_count; break;
    default: return;  // counted in the total and the id range only
  }
  if (st.real(4) < s->minx) s->minx = st.real(4);
  if (st.real(5) < s->miny) s->miny = st.real(5);
  if (st.real(6) > s->maxx) s->maxx = st.real(6);
  if (st.real(7) > s->maxy) s->maxy = st.real(7);
  int32_t points = st.int32(3);
  if (points < s->minimum_points) s->minimum_points = points;
  if (points > s->maximum_points) s->maximum_points = points;
  sums[0] += points;
  double area = st.real(8), length = st.real(9);
  bool is_area = entity == 0x8 || entity == 0x108;
  bool is_line = entity == 0x2 || entity == 0x4 || entity == 0x102 || entity == 0x104;
  if (is_area) {
    if (area < s->minimum_area) s->minimum_area = area;
    if (area > s->maximum_area) s->maximum_area = area;
    sums[1] += area;
  }
  // Areas add to the length figures as well as to the area figures; points and multipoints add to
  // neither.
  if (is_area || is_line) {
    if (length < s->minimum_length) s->minimum_length = length;
    if (length > s->maximum_length) s->maximum_length = length;
    sums[2] += length;
  }
}

}  // namespace

extern "C" {

int DB_layer_get_stats(_DB_InstanceRecord* conn, int layer_id, _TZ_LayerStats* stats) {
  return DB_layer_get_stats_by_logfile(conn, layer_id, nullptr, nullptr, nullptr, stats);
}

// Resolves the layer, assembles FROM and WHERE, runs one SELECT and folds its rows into stats. The
// caller's struct is first written once the SQL text is complete, so earlier errors leave it
// untouched; a failed fetch leaves it partly accumulated.
int DB_layer_get_stats_by_logfile(_DB_InstanceRecord* conn, int layer_id, const _TZ_Construct* construct,
                                  const _SV_StateSelectInfo* state_select, const _TZ_LogInfo* log,
                                  _TZ_LayerStats* stats) {
  if (stats == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  LayerTable lt;
  int status = layer_table(conn, layer_id, &lt);
  if (status != 0) return status;

  // Kind 0 reads the tables as they are; a versioned read takes each table an entry names through its
  // state-select clause, which also restricts itself to a log file of its own table.
  const bool versioned = state_select != nullptr && state_select->kind != 0 && state_select->tables != nullptr &&
                         state_select->table_count > 0;
  // A local copy, so setting logfile below does not alter the caller's struct. The tables array is
  // still the caller's.
  _SV_StateSelectInfo info{};
  if (versioned) info = *state_select;
  // The log restricts the rows in one of two ways: inside the state-select clause, or through the
  // LF_ subquery joined below. This flag keeps the two from both applying.
  const bool log_in_clause = versioned && db_state_select_takes_log(&info, log) != 0;
  info.logfile = log_in_clause ? const_cast<_TZ_LogInfo*>(log) : nullptr;  // read only
  // Registration ids in the order their clauses enter FROM, which is the order they are bound in.
  std::vector<int> keys;
  // The table's source in FROM and the name its columns are qualified with.
  auto source = [&](const std::u16string& name, std::u16string* from, std::u16string* ref) {
    *ref = name;
    char16_t* clause = nullptr;
    int entry = -1;
    int st = versioned ? db_hook_state_select_source(conn, &info, name.c_str(), &clause, &entry) : 0;
    // Success with a negative entry means no state-select entry covers this table: it is read by
    // its plain name and adds no key.
    if (st != 0 || entry < 0) {
      if (st == 0) *from += name;
      return st;
    }
    *from += clause;
    // The clause text is handed over by the hook and has been copied into FROM by now.
    std::free(clause);
    keys.push_back(info.tables[entry].registration_id);
    *ref = info.tables[entry].alias;
    return 0;
  };

  std::u16string from, ref;
  bool log_bind = false;
  if (log != nullptr && !log_in_clause) {
    // The log's data table by the log files' own storage rules (pool, session and standalone tables).
    char16_t data[DB_SQL_NAME_LEN];
    int by_data_id = 0;
    status = db_hook_log_data_table(conn, log, data, &by_data_id);
    if (status != 0) return status;
    // DISTINCT keeps a row that is logged twice from joining twice: ids 7, 7, 9 must count two
    // rows, not three.
    from = u"(SELECT DISTINCT tze_row_id FROM " + std::u16string(data);
    if (by_data_id != 0) {
      from += u" WHERE " + std::u16string(data) + u".logfile_data_id = ?";
      log_bind = true;
    }
    from += u") LF_, ";
  }
  if (construct != nullptr) {
    for (int t = 0; t < construct->table_count; ++t) {
      // The layer's own table is skipped because it is appended last, after the loop; listing it
      // twice would cross join it with itself.
      if (construct->tables == nullptr || construct->tables[t] == nullptr || same_table(conn, construct->tables[t], lt))
        continue;
      char16_t name[DB_SQL_NAME_LEN];
      status = db_sql_table_name_from_reference(conn, construct->tables[t], name, DB_SQL_NAME_LEN);
      if (status != 0) return status;
      std::u16string unused;
      if ((status = source(name, &from, &unused)) != 0) return status;
      from += u", ";
    }
  }
  if ((status = source(lt.table, &from, &ref)) != 0) return status;
  // Qualified, because other tables in FROM may have columns of the same names.
  const std::u16string rowid = ref + u"." + lt.rowid, shape = ref + u"." + lt.shape;

  std::u16string sql = u"SELECT " + rowid + u", tze.tz_tzeentity(" + shape + u"), tze.st_numpoints(" + shape +
                       u"), tze.tz_xmin(" + shape + u"), tze.tz_ymin(" + shape + u"), tze.tz_xmax(" + shape +
                       u"), tze.tz_ymax(" + shape + u"), tze.tz_area(" + shape + u"), tze.tz_length(" + shape +
                       u") FROM " + from;
  std::u16string where;
  if (construct != nullptr && (status = db_sql_client_condition(construct->where, &where)) != 0) return status;
  const bool log_join = log != nullptr && !log_in_clause;
  if (!where.empty() || log_join) sql += u" WHERE ";
  // The parentheses keep an OR in the client's condition from escaping the log join: a OR b AND
  // join would let every row matching a through.
  if (!where.empty()) sql += u"(" + where + u")";
  if (log_join) {
    if (!where.empty()) sql += u" AND ";
    // A layer log holds row ids of this layer's table. Other logs are matched against a column of
    // their own registered table, which therefore has to be present in FROM.
    if (log->flags & TZ_LOG_LAYER) {
      sql += u"LF_.tze_row_id = " + rowid;
    } else {
      const _TZ_Registration& reg = log->registration;
      char16_t table[DB_SQL_NAME_LEN];
      status = db_sql_table_name(conn, reg.database_name, reg.owner, reg.table_name, table, DB_SQL_NAME_LEN);
      if (status != 0) return status;
      std::u16string column = db_sql_quote(std::u16string(
          (log->flags & TZ_LOG_NAMED_COLUMN) ? log->column_name : reg.rowid_column));
      if (column.empty()) return TZE_NO_ROWID_COLUMN;
      sql += u"(LF_.tze_row_id = " + std::u16string(table) + u"." + column + u")";
    }
  }

  std::memset(stats, 0, sizeof *stats);
  stats->layer_id = layer_id;
  // Minima start at the top of their range so that the first row replaces them; maximum_id and the
  // other maxima start from the zero set above.
  stats->minimum_id = INT32_MAX;
  stats->minimum_points = INT32_MAX;
  stats->minx = stats->miny = stats->minimum_area = stats->minimum_length = DBL_MAX;
  stats->maxx = stats->maxy = -DBL_MAX;
  double sums[3] = {0, 0, 0};

  db::Statement st(conn);
  st.prepare(sql);
  // Bound first because the LF_ subquery opens FROM, so its placeholder precedes those of the
  // state-select clauses.
  if (log_bind) st.bind(int32_t(log->logfile_data_id));
  if (!keys.empty() &&
      (status = db_bind_state_select_keys(conn, st.record(), keys.data(), int(keys.size()), &info)) != 0)
    return status;
  status = st.for_each_row([&] {
    accumulate(st, stats, sums);
    return 0;
  });
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_get_layer_stats() Fetch Error(%d)\n", status);
    // A lost connection and memory exhaustion reach the caller unchanged; other failures become
    // TZE_DBMS_ERROR, with the original status kept only in the log.
    return status == TZE_DBMS_CONNECTION_LOST || status == TZE_OUT_OF_SVMEM ? status : TZE_DBMS_ERROR;
  }
  if (stats->total_count > 0) {
    // The divisor is every counted row, including those without a shape: one 4-point line and one
    // nil shape give a mean of 2.
    stats->mean_points = sums[0] / stats->total_count;
    stats->mean_area = sums[1] / stats->total_count;
    stats->mean_length = sums[2] / stats->total_count;
  }
  // Bounds nothing widened read 0, not the starting values.
  if (stats->total_count == 0) stats->minimum_id = 0;
  if (stats->minimum_points == INT32_MAX) stats->minimum_points = 0;
  // Minimum above maximum holds only while no shape was measured. A single point has them equal
  // and keeps its coordinates.
  if (stats->minx > stats->maxx) stats->minx = stats->miny = stats->maxx = stats->maxy = 0;
  if (stats->minimum_area == DBL_MAX) stats->minimum_area = 0;
  if (stats->minimum_length == DBL_MAX) stats->minimum_length = 0;
  return 0;
}

// On failure *max_id is left as it was.
int DB_layer_get_max_fid(_DB_InstanceRecord* conn, int layer_id, int32_t* max_id) {
  if (conn == nullptr || max_id == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  LayerTable lt;
  int status = layer_table(conn, layer_id, &lt);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT MAX(" + lt.rowid + u") FROM " + lt.table);
  status = st.fetch_one();
  // MAX over an empty table yields one NULL row, reported as 0 below; a fetch that ends without a
  // row is not an error either.
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_get_layer_max_fid(%d) Exec/Fet Error(%d)\n", layer_id, status);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  *max_id = st.is_null(1) ? 0 : st.int32(1);
  return 0;
}

}  // extern "C"
