// versioned_edits.cpp: updates and deletes of a versioned table made in an edit state. The rows are read as the
// state sees them; a version the state inherited is copied into the adds table under the state's id and hidden by
// a deletes row, a version the state made itself is changed or removed where it lies. The business table is never
// written. Every statement runs in the caller's transaction, which commits or rolls back the whole edit.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/object_naming.h"
#include "core/sql_string.h"
#include "edit_values.h"
#include "features/edit_streams.h"
#include "features/logfile_interface.h"
#include "features/raster_streams.h"
#include "query_internal.h"
#include "raster_versions.h"
#include "selection_sql.h"
#include "state_edits.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using state_edits::U16;

// The ids of the edit state's lineage: one marker, the state id (visible_rows holds it three times).
constexpr const char16_t* kLineage =
    u"SELECT l.lineage_id FROM tze.state_lineages l, tze.states s WHERE s.state_id = CAST(? AS bigint) AND "
    u"l.lineage_name = s.lineage_name AND l.lineage_id <= s.state_id";
constexpr int kLineageMarkers = 3;

struct Versioned {
  const _TZ_Registration* reg = nullptr;
  state_edits::Table t;
  int64_t state = 0;
  U16 alias;                       // the derived table of the state's rows, as the client's clause names it
  _SV_StateSelectTable entry{};    // for the qualifier rewrite
  _SV_StateSelectInfo info{};
};

// The table and the edit state. -65 null arguments; -66 no edit state (state 0 edits the table itself) or a table
// without versioning; -83 XML tables; the naming codes. The business columns are read when a statement
// needs them (need_columns).
int open(_DB_StreamRecord* stream, const _TZ_Registration* reg, const _SV_StateSelectInfo* ssi, Versioned* v) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || ssi == nullptr) return TZE_INVALID_POINTER;
  if (ssi->state_id <= 0) return edit_refuse(stream, TZE_INVALID_PARAM_VALUE, "no edit state to write in");
  if (int status = state_edits::open_names(stream->conn, reg, &v->t)) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  v->reg = reg;
  v->state = ssi->state_id;
  if (ssi->table_count > 0 && ssi->tables != nullptr && ssi->tables[0].alias[0] != 0) {
    v->alias = ssi->tables[0].alias;
  } else {
    v->alias = u"V__" + db_widen(std::to_string(reg->registration_id));
  }
  TZS_wstrlcpy(v->entry.table_name, reg->table_name);
  TZS_wstrlcpy(v->entry.rowid_column, reg->rowid_column);
  TZS_wstrlcpy(v->entry.alias, v->alias.c_str());
  v->entry.registration_id = reg->registration_id;
  v->info.kind = 2;
  v->info.state_id = v->state;
  v->info.tables = &v->entry;
  v->info.table_count = 1;
  return 0;
}

// The business columns, read once per edit: for a client's condition (which may name any of them) and for the
// copy of inherited versions. Edits by row id need none.
int need_columns(_DB_StreamRecord* stream, Versioned* v) {
  if (!v->t.cols.empty()) return 0;
  int status = state_edits::read_columns(stream->conn, &v->t);
  if (status != 0) DB_stream_set_xerr(stream, &stream->conn->xerr);
  return status;
}

// The client's condition (kept left-justified by the stream) with the table's qualifiers turned into the alias;
// empty when there is none.
int condition(_DB_StreamRecord* stream, const _TZ_Registration* reg, Versioned* v, const U16& where, U16* out) {
  out->clear();
  if (where.empty()) return 0;
  char16_t* text = TZS_wstrdup(where.c_str());
  if (text == nullptr) return TZE_OUT_OF_SVMEM;
  int status = db_parse_user_clause(stream->conn, &text, &v->info, reg->owner);
  if (status == 0) *out = u"(" + U16(text) + u")";
  std::free(text);
  return status;
}

int failed(_DB_StreamRecord* stream, db::Statement& st, int status, const char* who) {
  int code = map_statement_failure(st, status,
                                   {{{"S0002", "42704"}, TZE_TABLE_NOEXIST}, {{"S0022"}, TZE_ATTR_NOEXIST},
                                    {{"37000"}, TZE_INVALID_SQL}, {{"42000"}, TZE_NO_PERMISSIONS}},
                                   status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR);
  return edit_statement_failed(stream, st, who, code);
}

// The statement for sql: the edit state's held one when `hold` is given (made on first use, reset for each later
// one), else *fresh, made here (fresh may be null when hold is not).
db::Statement& statement(_DB_StreamRecord* stream, _DB_EditState* hold, const U16& sql,
                         std::unique_ptr<db::Statement>* fresh) {
  if (hold != nullptr) {
    for (auto& [text, st] : hold->state_held)
      if (text == sql) {
        st->reset();
        return *st;
      }
    // An update that changes its columns (a raster left as it is) changes its text.
    constexpr size_t kHeld = 4;
    if (hold->state_held.size() >= kHeld) hold->state_held.erase(hold->state_held.begin());
    hold->state_held.emplace_back(sql, std::make_unique<db::Statement>(stream->conn));
    hold->state_held.back().second->prepare(sql);
    return *hold->state_held.back().second;
  }
  *fresh = std::make_unique<db::Statement>(stream->conn);
  (*fresh)->prepare(sql);
  return **fresh;
}

// What a pick's condition names: any business column (a client's clause), or the row id alone.
enum class Picks { Clause, RowIds };

// The rows a lineage sees with their ids and states alone (a condition on the row id needs no business column).
state_edits::Table ids_only(const Versioned& v) {
  state_edits::Table t = v.t;
  t.cols = {v.t.R};
  return t;
}

// The rows the state sees that the condition picks, with the state each version belongs to. bind() binds what the
// condition holds, from parameter kLineageMarkers + 1 on.
int pick(_DB_StreamRecord* stream, const Versioned& v, Picks kind, const U16& cond,
         const std::function<int(db::Statement&)>& bind, std::vector<int32_t>* ids, std::vector<int64_t>* states) {
  ids->clear();
  states->clear();
  db::Statement st(stream->conn);
  st.prepare(u"SELECT " + v.alias + u"." + v.t.R + u", " + v.alias + u".TZE_STATE_ID FROM (" +
             state_edits::visible_rows(kind == Picks::Clause ? v.t : ids_only(v), kLineage) + u") " + v.alias +
             (cond.empty() ? u"" : u" WHERE " + cond));
  for (int i = 0; i < kLineageMarkers; ++i) st.bind(v.state);
  if (bind) {
    if (int status = bind(st)) return status;
  }
  int status = st.for_each_row([&] {
    ids->push_back(st.int32(1));
    states->push_back(st.int64(2));
    return 0;
  });
  return status == 0 ? 0 : failed(stream, st, status, "S_stream_select_state_rows Execute Error (%d).\n");
}

// Runs one writing statement; bind() binds its parameters.
int run(_DB_StreamRecord* stream, const U16& sql, const std::function<void(db::Statement&)>& bind, const char* who) {
  db::Statement st(stream->conn);
  st.prepare(sql);
  bind(st);
  int status = st.execute();
  return status == 0 ? 0 : failed(stream, st, status, who);
}

// Deletes rows made in the state for the versions of `ids` that live in `states` (one per id).
int hide(_DB_StreamRecord* stream, const Versioned& v, const std::vector<int32_t>& ids,
         const std::vector<int64_t>& states) {
  if (ids.empty()) return 0;
  const U16 sql = u"INSERT INTO " + v.t.D + u" (TZE_STATE_ID,TZE_DELETES_ROW_ID,DELETED_AT) SELECT unnest(CAST(? AS "
                  u"bigint[])), unnest(CAST(? AS integer[])), CAST(? AS bigint)";
  return run(stream, sql, [&](db::Statement& st) {
    st.bind(state_edits::array_text(states)).bind(state_edits::array_text(ids.data(), int(ids.size()))).bind(v.state);
  }, "S_stream_delete_state_where Execute Error (%d).\n");
}

// The versions of `ids` the state inherited become its own: copied into the adds table under its id, the old
// version hidden by a deletes row made in the state.
int take_over(_DB_StreamRecord* stream, Versioned& v, const std::vector<int32_t>& ids,
              const std::vector<int64_t>& states) {
  if (ids.empty()) return 0;
  if (int status = need_columns(stream, &v)) return status;
  const U16 id_array = state_edits::array_text(ids.data(), int(ids.size()));
  const U16 copy = u"INSERT INTO " + v.t.A + u" (" + v.t.list() + u",TZE_STATE_ID) SELECT " + v.t.list(u"v") +
                   u", CAST(? AS bigint) FROM (" + state_edits::visible_rows(v.t, kLineage) + u") v WHERE v." + v.t.R +
                   u" = ANY (CAST(? AS integer[])) AND v.TZE_STATE_ID <> ?";
  int status = run(stream, copy, [&](db::Statement& st) {
    st.bind(v.state);
    for (int i = 0; i < kLineageMarkers; ++i) st.bind(v.state);
    st.bind(id_array).bind(v.state);
  }, "S_stream_copy_state_version Execute Error (%d).\n");
  if (status == 0) status = hide(stream, v, ids, states);
  return status;
}


// Splits the picked rows into those whose version the state made itself and those it inherited.
void split(const Versioned& v, const std::vector<int32_t>& ids, const std::vector<int64_t>& states,
           std::vector<int32_t>* own, std::vector<int32_t>* inherited, std::vector<int64_t>* from) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (states[i] == v.state) {
      own->push_back(ids[i]);
    } else {
      inherited->push_back(ids[i]);
      from->push_back(states[i]);
    }
  }
}

// The delete engine: the rows the condition picks in the state go from it (a clause needs the columns read).
// *matched: how many it picked.
int delete_in_state(_DB_StreamRecord* stream, Versioned& v, Picks kind, const U16& cond,
                    const std::function<int(db::Statement&)>& bind, long* matched) {
  std::vector<int32_t> ids, own, inherited;
  std::vector<int64_t> states, from;
  *matched = 0;
  // A raster table's column is found before anything is written.
  raster_versions::Rasters rasters;
  if (int status = raster_versions::open(stream->conn, v.reg, &rasters)) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  if (int status = pick(stream, v, kind, cond, bind, &ids, &states)) return status;
  *matched = long(ids.size());
  split(v, ids, states, &own, &inherited, &from);
  int status = hide(stream, v, inherited, from);
  if (status != 0 || own.empty()) return status;
  const U16 own_ids = state_edits::array_text(own.data(), int(own.size()));
  auto bind_own = [&](db::Statement& st) { st.bind(v.state).bind(own_ids); };
  const U16 own_rows = u" FROM " + v.t.A + u" WHERE TZE_STATE_ID = ? AND " + v.t.R + u" = ANY (CAST(? AS integer[]))";
  // The state's own versions go from the adds table, and with them the rasters no other row holds.
  if (rasters.any())
    status = raster_versions::gather(stream->conn, &rasters, u"SELECT " + rasters.column + own_rows, bind_own);
  if (status != 0) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  status = run(stream, u"DELETE" + own_rows, bind_own, "S_delete_from_adds Execute Error (%d).\n");
  if (status == 0 && (status = raster_versions::release(stream->conn, v.reg, &rasters)) != 0)
    DB_stream_set_xerr(stream, &stream->conn->xerr);
  return status;
}

// The stream's client parameters, after the lineage markers.
int bind_client(_DB_StreamRecord* stream, db::Statement& st) {
  return db_stream_bind_parameter_values(stream, st.record(), kLineageMarkers + 1);
}

}  // namespace

extern "C" {

int DB_stream_execute_update_state(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                   const _SV_StateSelectInfo* state_select, const int16_t* indicators, void** values,
                                   int autolog) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  if (e == nullptr || !e->ready || (e->operation != kEditUpdateWhere && e->operation != kEditUpdateRow))
    return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  Versioned v;
  int status = open(stream, reg, state_select, &v);
  if (status != 0) return status;
  const bool by_where = e->operation == kEditUpdateWhere;
  if (by_where && (status = need_columns(stream, &v)) != 0) return status;
  if (autolog > 0) {
    // Each execution of a set-based update logs the rows it changes: a repeated one empties the log file first.
    if (by_where && e->executed && stream->auto_log_flags <= 0) status = S_db_stream_reset_auto_log(stream, autolog);
    if (status == 0 && by_where && e->executed) status = db_log_delete_ids(stream->conn, autolog);
    if (status == 0 && (!by_where || !e->executed)) status = edit_autolog_on(stream, e, autolog, false);
    if (status != 0) return status;
  }
  EditExtent extent;
  if ((status = edit_convert_row(stream, e, indicators, values, &extent)) != 0) return status;
  if (!edit_row_fits(e, 0) && (status = edit_size_buffers(e, 1)) != 0) return status;
  edit_put_row(e, 0);

  // The columns written, as the plain updates choose them: a row update leaves its key alone, and a NULL shape is
  // written like any value.
  const int n = int(e->columns.size());
  const int key = by_where ? -1 : (e->row_id == -1 ? n - 1 : -1);
  const bool shape = e->spatial >= 0 && e->spatial != key && !e->row[size_t(e->spatial)].null;
  // A raster column takes the raster id given when it is positive; otherwise the row keeps its raster.
  auto keeps_raster = [&](int i) {
    if (e->columns[size_t(i)].type != 9) return false;
    const EditValue& value = e->row[size_t(i)];
    int32_t id = 0;
    if (!value.null && value.bytes.size() == sizeof id) std::memcpy(&id, value.bytes.data(), sizeof id);
    return id <= 0;
  };
  std::vector<int> columns;
  bool new_raster = false;
  for (int i = 0; i < n; ++i)
    if (i != key && !keeps_raster(i)) {
      columns.push_back(i);
      new_raster = new_raster || e->columns[size_t(i)].type == 9;
    }
  if (columns.empty()) return TZE_INVALID_PARAM_VALUE;
  // A raster table's column is found before anything is written: the rasters the state's own versions held go
  // when a new one replaces them.
  raster_versions::Rasters rasters;
  if ((status = raster_versions::open(stream->conn, reg, &rasters)) != 0) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  if (!new_raster) rasters = raster_versions::Rasters{};

  U16 cond;
  if (by_where && (status = condition(stream, reg, &v, e->where, &cond)) != 0) return status;
  const int32_t row_id = by_where ? 0 : e->row_id == -1 ? edit_row_id_value(e, indicators, values, n - 1) : e->row_id;
  std::u16string set = u"UPDATE " + v.t.A + u" SET ";
  for (size_t i = 0; i < columns.size(); ++i) set += (i ? u", " : u"") + e->columns[size_t(columns[i])].sql + u" = ?";
  std::vector<int32_t> ids, own, inherited;
  std::vector<int64_t> states, from;
  // A one-row update runs the same statements for every row: the edit state holds them.
  _DB_EditState* hold = by_where ? nullptr : e;
  if (!by_where && rasters.any() &&
      (status = raster_versions::gather(stream->conn, &rasters,
                                        u"SELECT " + rasters.column + u" FROM " + v.t.A + u" WHERE " + v.t.R +
                                            u" = ? AND TZE_STATE_ID = ?",
                                        [&](db::Statement& st) { st.bind(row_id).bind(v.state); })) != 0) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  if (by_where) {
    status = pick(stream, v, Picks::Clause, cond, [&](db::Statement& st) { return bind_client(stream, st); }, &ids,
                  &states);
    e->executed = true;
  } else {
    // One row: the statement that picks it as the state sees it also updates the state's own version of it (both
    // read the rows as they were before the statement), so a row the state already made costs one round trip.
    db::Statement& st = statement(
        stream, hold,
        u"WITH own AS (" + set + u" WHERE " + v.t.R + u" = ? AND TZE_STATE_ID = ? AND NOT EXISTS (SELECT 1 FROM " +
            v.t.D + u" dd WHERE dd.TZE_STATE_ID = " + v.t.A + u".TZE_STATE_ID AND dd.TZE_DELETES_ROW_ID = " + v.t.A +
            u"." + v.t.R + u" AND dd.DELETED_AT IN (" + kLineage + u")) RETURNING 1) SELECT " + v.alias + u"." +
            v.t.R + u", " + v.alias + u".TZE_STATE_ID FROM (" + state_edits::visible_rows(ids_only(v), kLineage) +
            u") " + v.alias + u" WHERE " + v.alias + u"." + v.t.R + u" = ?",
        nullptr);
    st.few_rows();
    edit_bind_columns(e, st, columns);
    st.bind(row_id).bind(v.state).bind(v.state);
    for (int i = 0; i < kLineageMarkers; ++i) st.bind(v.state);
    st.bind(row_id);
    status = st.for_each_row([&] {
      ids.push_back(st.int32(1));
      states.push_back(st.int64(2));
      return 0;
    });
    if (status != 0) return failed(stream, st, status, "S_execute_update_state_row Execute Error (%d).\n");
  }
  if (status != 0) return status;
  if (ids.empty()) return TZE_NO_UPDATE;
  split(v, ids, states, &own, &inherited, &from);
  if ((status = take_over(stream, v, inherited, from)) != 0) return status;

  // Every picked row now has its version in the state: the values go to those not written yet.
  const std::vector<int32_t>& rest = by_where ? ids : inherited;
  if (by_where && rasters.any() && !own.empty() &&
      (status = raster_versions::gather(stream->conn, &rasters,
                                        u"SELECT " + rasters.column + u" FROM " + v.t.A + u" WHERE " + v.t.R +
                                            u" = ANY (CAST(? AS integer[])) AND TZE_STATE_ID = ?",
                                        [&](db::Statement& st) {
                                          st.bind(state_edits::array_text(own.data(), int(own.size()))).bind(v.state);
                                        })) != 0) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  if (!rest.empty()) {
    std::unique_ptr<db::Statement> fresh;
    db::Statement& st =
        statement(stream, hold, set + u" WHERE " + v.t.R + u" = ANY (CAST(? AS integer[])) AND TZE_STATE_ID = ?", &fresh);
    edit_bind_columns(e, st, columns);
    st.bind(state_edits::array_text(rest.data(), int(rest.size()))).bind(v.state);
    if ((status = st.execute()) != 0)
      return failed(stream, st, status, "S_execute_update_state_row Execute Error (%d).\n");
  }
  if ((status = raster_versions::release(stream->conn, reg, &rasters)) != 0) {
    DB_stream_set_xerr(stream, &stream->conn->xerr);
    return status;
  }
  // A written shape widens the running extent, as in the plain update; it never narrows it.
  if (extent.any && (by_where || shape) && (status = db_layer_update_extent(stream, extent.xy, extent.zm)) != 0)
    return status;
  if (stream->auto_log_flags <= 0) return 0;
  // A layer log file takes the feature ids of rows whose shape was written (the row id here), another the row ids.
  std::vector<int32_t> features = (by_where || shape) ? ids : std::vector<int32_t>{};
  return edit_autolog_ids(stream, features.data(), int(features.size()), ids.data(), int(ids.size()));
}

int DB_stream_delete_state_where(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* where,
                                 const _SV_StateSelectInfo* state_select) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  Versioned v;
  int status = open(stream, reg, state_select, &v);
  std::u16string clause;
  U16 cond;
  if (status == 0) status = need_columns(stream, &v);
  if (status == 0) status = db_sql_client_condition(where, &clause);
  if (status == 0) status = condition(stream, reg, &v, clause, &cond);
  long matched = 0;
  if (status == 0) status = delete_in_state(stream, v, Picks::Clause, cond, nullptr, &matched);
  return status != 0 ? status : matched > 0 ? 0 : TZE_NO_DELETE;
}

int DB_stream_delete_state_by_ids(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids,
                                  int count, const _SV_StateSelectInfo* state_select) {
  if (stream == nullptr || (count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  Versioned v;
  int status = open(stream, reg, state_select, &v);
  if (status != 0 || count <= 0) return status;
  // The ids are one bound array, however many there are.
  const U16 id_array = state_edits::array_text(ids, count);
  long matched = 0;
  status = delete_in_state(stream, v, Picks::RowIds, v.alias + u"." + v.t.R + u" = ANY (CAST(? AS integer[]))",
                           [&](db::Statement& st) {
                             st.bind(id_array);
                             return 0;
                           },
                           &matched);
  return status != 0 ? status : matched > 0 ? 0 : TZE_NO_DELETE;
}

int DB_stream_state_rows_seen(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids, int count,
                              const _SV_StateSelectInfo* state_select, int32_t** seen, int* seen_count) {
  if (stream == nullptr || seen == nullptr || seen_count == nullptr || (count > 0 && ids == nullptr))
    return TZE_INVALID_POINTER;
  *seen = nullptr;
  *seen_count = 0;
  DB_stream_clear_xerr(stream);
  Versioned v;
  int status = open(stream, reg, state_select, &v);
  if (status != 0 || count <= 0) return status;
  std::vector<int32_t> found;
  std::vector<int64_t> states;
  const U16 id_array = state_edits::array_text(ids, count);
  status = pick(stream, v, Picks::RowIds, v.alias + u"." + v.t.R + u" = ANY (CAST(? AS integer[]))",
                [&](db::Statement& st) {
                  st.bind(id_array);
                  return 0;
                },
                &found, &states);
  if (status != 0) return status;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.empty()) return 0;
  *seen = static_cast<int32_t*>(std::malloc(found.size() * sizeof(int32_t)));
  if (*seen == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*seen, found.data(), found.size() * sizeof(int32_t));
  *seen_count = int(found.size());
  return 0;
}

int DB_stream_state_raster_shared(_DB_StreamRecord* stream, const _TZ_Registration* reg, int64_t state_id,
                                  int32_t raster_id, int* shared) {
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || shared == nullptr) return TZE_INVALID_POINTER;
  *shared = 0;
  _DB_InstanceRecord* conn = stream->conn;
  raster_versions::Rasters r;
  state_edits::Table t;
  int status = raster_versions::open(conn, reg, &r);
  if (status == 0 && !r.any()) status = TZE_RASTER_COLUMN_NOEXIST;
  if (status == 0) status = state_edits::open_names(conn, reg, &t);
  if (status != 0) {
    DB_stream_set_xerr(stream, &conn->xerr);
    return status;
  }
  // The version the state sees holds the raster; it is the state's own when an adds row of the state holds it.
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT CAST(EXISTS (SELECT 1 FROM " + t.B + u" WHERE " + r.column + u" = ?) OR EXISTS (SELECT "
                        u"1 FROM " + t.A + u" WHERE " + r.column + u" = ? AND TZE_STATE_ID <> ?) OR (SELECT count(*) "
                        u"FROM " + t.A + u" WHERE " + r.column + u" = ? AND TZE_STATE_ID = ?) > 1 AS integer)");
  st.bind(raster_id).bind(raster_id).bind(state_id).bind(raster_id).bind(state_id);
  if ((status = st.fetch_one()) == 0) *shared = st.int32(1);
  if (status != 0) {
    DB_stream_set_xerr(stream, &conn->xerr);
    if (status != TZE_DBMS_CONNECTION_LOST && status != TZE_NO_PERMISSIONS && status != TZE_TABLE_NOEXIST)
      status = TZE_DBMS_ERROR;
  }
  return status;
}

int db_stream_state_raster_id(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                              const _SV_StateSelectInfo* state_select, const int32_t* row_id, int32_t* raster_id) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  if (e == nullptr || raster_id == nullptr) return TZE_INVALID_POINTER;
  *raster_id = 0;
  Versioned v;
  int status = open(stream, reg, state_select, &v);
  raster_versions::Rasters rasters;
  if (status == 0 && (status = raster_versions::open(stream->conn, reg, &rasters)) != 0)
    DB_stream_set_xerr(stream, &stream->conn->xerr);
  if (status == 0 && !rasters.any()) status = TZE_RASTER_COLUMN_NOEXIST;
  if (status != 0) return status;
  // The row as the state sees it: by its id with that column and the raster column alone, else by the client's
  // condition, which may name any column.
  U16 cond;
  state_edits::Table t = ids_only(v);
  if (row_id != nullptr) {
    t.cols.push_back(rasters.column);
    cond = v.alias + u"." + v.t.R + u" = ?";
  } else if ((status = need_columns(stream, &v)) != 0 || (status = condition(stream, reg, &v, e->where, &cond)) != 0) {
    return status;
  } else {
    t = v.t;
  }
  db::Statement st(stream->conn);
  st.prepare(u"SELECT " + v.alias + u"." + rasters.column + u" FROM (" + state_edits::visible_rows(t, kLineage) +
             u") " + v.alias + (cond.empty() ? u"" : u" WHERE " + cond));
  for (int i = 0; i < kLineageMarkers; ++i) st.bind(v.state);
  if (row_id != nullptr)
    st.bind(*row_id);
  else if ((status = bind_client(stream, st)) != 0)
    return failed(stream, st, status, "DB_stream_query_raster_id Error (%d)\n");
  status = st.execute();
  if (status == 0) status = st.fetch();
  if (status == TZE_FINISHED) return TZE_RASTER_NOEXIST;
  if (status != 0) return failed(stream, st, status, "DB_stream_query_raster_id Error (%d)\n");
  const int32_t first = st.is_null(1) ? 0 : st.int32(1);
  // An update aimed at one raster must not pick one of several by chance.
  status = st.fetch();
  if (status == TZE_FINISHED) {
    *raster_id = first;
    return 0;
  }
  if (status != 0) return failed(stream, st, status, "DB_stream_query_raster_id Error (%d)\n");
  TZS_print_tzeerr(stream->conn->errlog, 1, "DB_stream_query_raster_id: selection not unique.\n");
  return TZE_NOT_IMPLEMENTED;
}

int DB_stream_execute_delete_state(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                   const _SV_StateSelectInfo* state_select) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  if (e == nullptr || e->operation != kEditDelete) return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  Versioned v;
  U16 cond;
  int status = open(stream, reg, state_select, &v);
  if (status == 0) status = need_columns(stream, &v);
  if (status == 0) status = condition(stream, reg, &v, e->where, &cond);
  long matched = 0;
  if (status == 0)
    status = delete_in_state(stream, v, Picks::Clause, cond, [&](db::Statement& st) { return bind_client(stream, st); },
                             &matched);
  return status != 0 ? status : matched > 0 ? 0 : TZE_NO_DELETE;
}

}  // extern "C"
