// archives.cpp: history tables of archiving tables and the tze_archives row (see archives.h). Every name is
// quoted; state ids, times and ids are bound.
#include "features/archives.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/table_indexes.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/pending_extents.h"
#include "core/raw_statements.h"
#include "core/state_select_params.h"
#include "core/statement.h"
#include "features/lineage_strings.h"
#include "features/multiversion.h"
#include "features/state_select.h"
#include "multiversion_internal.h"
#include "raster/raster_columns.h"
#include "raster/raster_tables.h"
#include "schema/dbtune.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/archive_rows.h"
#include "versions/states.h"

namespace {

using dbmv::U16;

constexpr char16_t kOpenEnd[] = u"'9999-12-31 23:59:59'";
// The archive time as the history's date columns hold it (the session's local time).
constexpr char16_t kTimeMarker[] = u"CAST(to_timestamp(?) AS timestamp(0))";
// Ids of history rows are taken from the generator this many at a time.
constexpr int kIdBlock = 100;
// Key class of the transaction-level advisory lock that an archive run holds on its archiving table ('TLAR'),
// beside the lock routines' classes.
constexpr int32_t kArchiveRunLock = 1414283602;

int ident(_DB_InstanceRecord* conn, const char16_t* name, U16* out) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name, 1, buf, DB_SQL_NAME_LEN);
  if (status == 0) *out = buf;
  return status;
}

// What statements over an archive name: the archiving table's tables, the history table, the date and row-id
// columns, the columns a history row copies, and both id tables.
struct Archive {
  dbmv::Names tables;
  U16 history, history_client;
  U16 rowid, from, to, history_rowid;
  std::vector<U16> columns;
  std::vector<U16> column_names;  // the same as the catalogue spells them
  int history_id = 0;
  char16_t owner[DB_NAME_OWNER_LEN] = {0};
  U16 history_ids, archiving_ids;
  int history_layer = 0;  // the history table's layer, whose extent covers the rows copied in
  U16 shape;              // its spatial column
  // With a raster column (the history registration's): the archiving table's raster column, and the raster,
  // band, auxiliary and block tables of both columns.
  bool raster = false;
  U16 raster_column;
  U16 ras, bnd, aux, blk;
  U16 h_ras, h_bnd, h_aux, h_blk;
};

// The raster column of a registered table and its four tables.
int raster_tables_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, U16* column, U16* ras, U16* bnd, U16* aux,
                     U16* blk) {
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
  _TZ_RasterColumnRecord rec{};
  int status = DB_rastercolumn_get_info_by_name(conn, nullptr, table, nullptr, reg->owner, &rec);
  if (status != 0 && status != TZE_NO_PERMISSIONS) return status;
  if (column != nullptr && (status = ident(conn, rec.raster_column, column)) != 0) return status;
  return db_raster_storage_tables(conn, rec, ras, bnd, aux, blk);
}

// The history table's columns less the two dates and its own row-id column, in table order.
int copied_columns(_DB_InstanceRecord* conn, Archive* a) {
  db::Statement st(conn);
  st.prepare(u"SELECT attname FROM pg_catalog.pg_attribute WHERE attrelid = CAST(? AS regclass) AND attnum > 0 "
             u"AND NOT attisdropped ORDER BY attnum");
  st.bind(a->history);
  a->columns.clear();
  a->column_names.clear();
  int status = st.for_each_row([&] {
    const U16 name = st.text(1);
    const U16 column = db_sql_quote(name);
    if (column != a->from && column != a->to && column != a->history_rowid) {
      a->columns.push_back(column);
      a->column_names.push_back(name);
    }
    return 0;
  });
  if (status == 0 && a->columns.empty()) status = TZE_TABLE_NOEXIST;
  return status;
}

int archive_of(_DB_InstanceRecord* conn, const _TZ_Registration* archiving, const _TZ_ArchiveInfo& info,
               const _TZ_Registration* history, Archive* a) {
  if ((archiving->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  int status = dbmv::names_of(conn, archiving, &a->tables);
  if (status != 0) return status;
  char16_t buf[DB_SQL_NAME_LEN];
  if ((status = db_sql_table_name_from_reference(conn, info.history_table, buf, DB_SQL_NAME_LEN)) != 0) return status;
  a->history = buf;
  a->history_client = info.history_table;
  if ((status = ident(conn, archiving->rowid_column, &a->rowid)) != 0) return status;
  if ((status = ident(conn, info.from_date_column, &a->from)) != 0) return status;
  if ((status = ident(conn, info.to_date_column, &a->to)) != 0) return status;
  if ((status = ident(conn, history->rowid_column, &a->history_rowid)) != 0) return status;
  a->history_id = history->registration_id;
  TZS_wstrncpy(a->owner, history->owner, DB_NAME_OWNER_LEN - 1);
  char16_t ids[DBS_GENERATOR_NAME_LEN];
  db_make_id_table_name(history->registration_id, history->database_name, history->owner, ids);
  a->history_ids = ids;
  db_make_id_table_name(archiving->registration_id, archiving->database_name, archiving->owner, ids);
  a->archiving_ids = ids;
  if ((history->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = DB_layer_get_info_by_table_name(conn, nullptr, info.history_table, u"", history->owner, &layer);
    if (status != 0) return status;
    a->history_layer = layer->layer_id;
    if ((status = ident(conn, layer->spatial_column, &a->shape)) != 0) return status;
  }
  if ((history->object_flags & TZ_REG_RASTER) != 0) {
    a->raster = true;
    status = raster_tables_of(conn, archiving, &a->raster_column, &a->ras, &a->bnd, &a->aux, &a->blk);
    if (status == 0) status = raster_tables_of(conn, history, nullptr, &a->h_ras, &a->h_bnd, &a->h_aux, &a->h_blk);
    if (status != 0) return status;
  }
  return copied_columns(conn, a);
}

U16 column_list(const Archive& a, const U16& prefix) {
  U16 out;
  for (const U16& c : a.columns) out += (out.empty() ? u"" : u", ") + prefix + c;
  return out;
}

// The values of a statement's markers, in their order; then those of a state-select clause, when the statement
// reads one (its lineage, bound from the connection's state-select parameters of registration `state_key`).
struct Binds {
  struct Value {
    bool is_text;
    U16 text;
    int64_t number;
  };
  std::vector<Value> values;
  Binds& text(U16 t) {
    values.push_back({true, std::move(t), 0});
    return *this;
  }
  Binds& number(int64_t v) {
    values.push_back({false, U16(), v});
    return *this;
  }
  const _SV_StateSelectInfo* state = nullptr;
  int state_key = 0;
  int onto(db::Statement& st) const {
    for (const Value& v : values) v.is_text ? (void)st.bind(v.text) : (void)st.bind(v.number);
    if (state == nullptr) return 0;
    return db_bind_state_select_keys(st.record()->conn, st.record(), &state_key, 1, state);
  }
};

U16 id_array(const std::vector<int>& ids) {
  U16 out = u"{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? u"," : u"") + dbmv::num(ids[i]);
  return out + u"}";
}

// The history layer's extent widened, in the transaction that writes them, by the shapes of the rows `source`
// selects (x and y: the history's z and m ranges stay the layer's).
int widen_history_extent(_DB_InstanceRecord* conn, const Archive& a, const U16& source, const Binds& binds) {
  if (a.history_layer <= 0) return 0;
  db::Statement st(conn);
  st.prepare(u"SELECT ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e) FROM (SELECT ST_Extent(s." + a.shape +
             u") e FROM " + source + u") x WHERE e IS NOT NULL");
  int status = binds.onto(st);
  if (status == 0) status = st.few_rows().fetch_one();
  if (status == TZE_FINISHED) return 0;  // no shapes
  if (status != 0) return status;
  const double xy[4] = {st.real(1), st.real(2), st.real(3), st.real(4)};
  const double zm[4] = {9.999e35, 9.999e35, -9.999e35, -9.999e35};
  return db_pending_extent_widen(conn, a.history_layer, xy, zm);
}

// Copies the rows of `source` (a derived table "(...) s" of the copied columns, whose markers `binds` fills)
// into the history table as open rows from `when`, each under a new id of the history table's generator.
int history_table_insert(_DB_InstanceRecord* conn, const Archive& a, const U16& source, const Binds& binds,
                         time_t when) {
  db::Statement count(conn);
  count.prepare(u"SELECT count(*) FROM " + source);
  int status = binds.onto(count);
  if (status == 0) status = count.few_rows().fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  const int64_t rows = count.int64(1);
  if (rows == 0) return 0;
  char16_t get[DBS_GENERATOR_NAME_LEN], give_back[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(nullptr, a.owner, a.history_id, get);
  db_make_generator_return_range_name(nullptr, a.owner, a.history_id, give_back);
  std::vector<int> ids;
  int first = 0, number = 0;
  while (int64_t(ids.size()) < rows) {
    status = DBS_generator_get_range(conn, DBS_GENERATOR_ROWID, get, kIdBlock, &first, &number);
    if (status == 0 && number <= 0) status = TZE_DBMS_ERROR;
    if (status != 0) return status;
    int i = 0;
    for (; i < number && int64_t(ids.size()) < rows; ++i) ids.push_back(first + i);
    // What the last block leaves over goes back to the generator.
    if (i < number) DBS_generator_return_range(conn, DBS_GENERATOR_ROWID, give_back, number - i, first + i);
  }
  db::Statement st(conn);
  st.prepare(u"INSERT INTO " + a.history + u" (" + column_list(a, u"") + u", " + a.history_rowid + u", " + a.from +
             u", " + a.to + u") SELECT " + column_list(a, u"s.") + u", (CAST(? AS integer[]))[row_number() OVER ()], " +
             kTimeMarker + u", " + kOpenEnd + u" FROM " + source);
  st.bind(id_array(ids)).bind(int64_t(when));
  status = binds.onto(st);
  if (status == 0) status = st.execute();
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_history_table_insert: %d, %U\nS_history_table_insert: %U\n", status,
                     a.history_client.c_str(), conn->xerr.message);
    return status;
  }
  return widen_history_extent(conn, a, source, binds);
}

// Waits for any other archive run of the archiving table to end, and keeps the next one waiting until this
// transaction ends. Without it two runs of one range each find the same rows open, and each adds a new version:
// every row would have two open versions. After the wait this run's statements see what the other committed.
int serialise_run(_DB_InstanceRecord* conn, int archiving_id) {
  db::Statement st(conn);
  st.prepare(u"SELECT pg_advisory_xact_lock(CAST(? AS integer), CAST(? AS integer))");
  st.bind(kArchiveRunLock).bind(int32_t(archiving_id));
  return st.few_rows().fetch_one();
}

// One statement that copies side-table rows into the history's, its markers filled by `binds`.
int execute_history_copy(_DB_InstanceRecord* conn, const U16& sql, const Binds& binds, const char* table) {
  db::Statement st(conn);
  st.prepare(sql);
  int status = binds.onto(st);
  if (status == 0) status = st.execute();
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_populate_history_raster: %d Error populating %s table. SQL: %U\n", status,
                     table, sql.c_str());
  }
  return status;
}

// The rasters of the rows `from` selects (a FROM clause, " FROM ...", whose rows carry the raster column as
// `alias`.column) copied into the history column's tables. When the history is made (only_new false) none of them
// is there yet: rasters and bands first, then what hangs on the bands. An archive run (only_new) copies only the
// rasters the history does not hold yet, and their bands last, since what hangs on the bands is chosen by the
// rasters whose bands the history lacks.
int copy_history_rasters(_DB_InstanceRecord* conn, const Archive& a, const U16& from, const U16& alias,
                         const Binds& binds, bool only_new) {
  const U16 rasters = u"raster_id IN (SELECT " + alias + u"." + a.raster_column + from + u")";
  const U16 new_rasters = only_new ? u" AND raster_id NOT IN (SELECT raster_id FROM " + a.h_ras + u")" : U16();
  const U16 new_bands = only_new ? u" AND raster_id NOT IN (SELECT raster_id FROM " + a.h_bnd + u")" : U16();
  const U16 bands = u"rasterband_id IN (SELECT rasterband_id FROM " + a.bnd + u" WHERE " + rasters + new_bands + u")";
  struct Copy {
    const U16 *to, *from;
    U16 where;
    const char* kind;
  };
  std::vector<Copy> copies = {{&a.h_ras, &a.ras, rasters + new_rasters, "ras"}, {&a.h_aux, &a.aux, bands, "aux"},
                              {&a.h_blk, &a.blk, bands, "blk"}};
  copies.insert(only_new ? copies.end() : copies.begin() + 1, Copy{&a.h_bnd, &a.bnd, rasters + new_bands, "bnd"});
  int status = 0;
  for (size_t i = 0; status == 0 && i < copies.size(); ++i) {
    const Copy& c = copies[i];
    status = execute_history_copy(conn, u"INSERT INTO " + *c.to + u" SELECT * FROM " + *c.from + u" WHERE " + c.where,
                                  binds, c.kind);
  }
  return status;
}

// The generators other than the row ids (raster, XML) follow the archiving table's.
int copy_id_generators(_DB_InstanceRecord* conn, const Archive& a, const char* who) {
  const U16 sql = u"UPDATE " + a.history_ids + u" h SET (base_id, num_ids, last_id) = (SELECT x.base_id, x.num_ids, "
                  u"x.last_id FROM " + a.archiving_ids + u" x WHERE x.id_type = h.id_type AND x.num_ids = -1) "
                  u"WHERE h.num_ids = -1 AND h.id_type IN (SELECT id_type FROM " + a.archiving_ids + u" WHERE "
                  u"num_ids = -1) AND h.id_type <> 2";
  db::Statement st(conn);
  // A table without an id table (no row ids the system keeps) has no generators to follow.
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(sql);
  int status = st.execute();
  if (status == TZE_FINISHED || status == TZE_TABLE_NOEXIST) status = 0;
  if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "%s: %d\nError populating history's I table.\n", who, status);
  return status;
}

// One call of an archives routine on the secondary connection, committed there when it answers 0.
int call_archives_routine(_DB_InstanceRecord* conn, const U16& call, const Binds& binds, const char* routine) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(call);
  binds.onto(st);
  int status = st.few_rows().fetch_one();
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_archive_init_history: %d\nError registering archive table.\n", status);
    db_rollback_ddlsql2(conn);
    return TZE_DBMS_ERROR;
  }
  const int result = st.int32(1);
  if (result != 0) {
    db_rollback_ddlsql2(conn);
    return db_routine_result_code(conn, result, routine);
  }
  return db_commit_ddlsql2(conn);
}

// The to-date index of a new history table. Its failure (an index already there included) does not stop the
// set-up: the index only speeds the closing of open rows.
int create_todate_index(_DB_InstanceRecord* conn, const Archive& a, const _DB_LayerConfigRecord* cfg) {
  char16_t name[DB_NAME_TABLE_LEN], shortened[DB_NAME_TABLE_LEN], quoted[DB_SQL_NAME_LEN];
  TZS_utf8_to_wstr(name, DB_NAME_TABLE_LEN, ("R" + std::to_string(a.history_id) + "_tze_todate").c_str());
  db_make_history_index_name(name, shortened);
  int status = db_sql_identifier(conn, shortened, 1, quoted, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  U16 sql = u"CREATE INDEX " + U16(quoted) + u" ON " + a.history + u" (" + a.to + u", " + a.rowid + u")";
  if (cfg != nullptr) sql += dbmv::storage(cfg->B_INDEX_TO_DATE);
  db_execute_ddlsql(conn, sql.c_str(), 0, DB_DDL_COMMIT);
  return 0;
}

// The archive record and history registration of an archiving registration, and the names over them.
int archive_of_registration(_DB_InstanceRecord* conn, const _TZ_Registration* archiving, Archive* a) {
  _TZ_ArchiveInfo info;
  int status = db_archive_read(conn, archiving->registration_id, 0, &info);
  if (status != 0) return status;
  _TZ_Registration history;
  if ((status = DBS_registration_get_by_name(conn, info.history_table, &history)) != 0) return status;
  return archive_of(conn, archiving, info, &history, a);
}

// The marker values of the lineage subqueries, in the order of their texts: lineage name, later, earlier state.
void bind_subqueries(Binds* b, const _DB_LineageSubquery* sq, std::initializer_list<int> which) {
  for (int i : which) b->number(sq[i].lineage_name).number(sq[i].state_id).number(sq[i].lower_state_id);
}

}  // namespace

extern "C" {

int DB_archive_create_history(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* history_table,
                              const char16_t* from_date, const char16_t* to_date) {
  if (conn == nullptr || reg == nullptr || history_table == nullptr) return TZE_INVALID_POINTER;
  // Another database than the connection's is refused (-162) by the table maker's naming.
  return db_create_adds_or_history_table(conn, reg, DB_MV_HISTORY_TABLE, history_table, from_date, to_date);
}

int DB_archive_init_history(_DB_InstanceRecord* conn, int, const _DB_ColumnDefinition*,
                            const _TZ_Registration* archiving, const _TZ_Registration* history,
                            const _TZ_ArchiveInfo* info, int64_t state_id) {
  if (conn == nullptr || archiving == nullptr || history == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  Archive a;
  int status = archive_of(conn, archiving, *info, history, &a);
  if (status != 0) return status;
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  if ((status = dbmv::layer_config(conn, history, &cfg)) != 0) return status;
  if ((status = create_todate_index(conn, a, cfg.get())) != 0) return status;

  _TZ_StateInfo state;
  std::memset(&state, 0, sizeof state);
  if ((status = DB_state_get_by_id(conn, state_id, 1, &state)) != 0) return status;

  time_t now = 0;
  if ((status = db_archive_get_time(conn, &now)) != 0) {
    db_lineage_free(state.lineage);
    return status;
  }
  const time_t when = info->archive_date > 0 && info->archive_date < now ? time_t(info->archive_date) : now;

  // The table as the state shows it: the state-select clause of a standard read of the state, named "s", its
  // lineage bound.
  std::vector<char16_t*> names;
  for (const U16& n : a.column_names) names.push_back(const_cast<char16_t*>(n.c_str()));
  _SV_StateSelectTable entry;
  std::memset(&entry, 0, sizeof entry);
  TZS_wstrncpy(entry.table_name, a.tables.business.c_str(), TZ_REG_TABLE_LEN - 1);
  entry.registration_id = archiving->registration_id;
  TZS_wstrncpy(entry.rowid_column, archiving->rowid_column, TZ_REG_COLUMN_LEN - 1);
  TZS_wstrcpy(entry.alias, u"s");
  entry.column_names = names.data();
  entry.column_count = int32_t(names.size());
  _SV_StateSelectInfo select;
  std::memset(&select, 0, sizeof select);
  select.kind = 2;
  select.state_id = state.state_id;
  select.lineage_name = state.lineage_name;
  select.marker = -1;
  select.tables = &entry;
  select.table_count = 1;
  status = DB_state_lineage_string(conn, &state, nullptr, nullptr, &select.lineage_text, 1, 0, 4);
  db_lineage_free(state.lineage);
  char16_t* clause = nullptr;
  if (status == 0) {
    status = db_make_state_select_clause(conn, nullptr, &select, nullptr, a.tables.business.c_str(), nullptr, 0, 0,
                                         &clause, 0, 0, nullptr);
  }
  std::free(select.lineage_text);
  select.lineage_text = nullptr;
  if (status == 0 && clause == nullptr) status = TZE_NOT_IMPLEMENTED;
  const U16 source = clause != nullptr ? U16(clause) : U16();
  std::free(clause);
  if (status != 0) return status;
  Binds binds;
  binds.state = &select;
  binds.state_key = archiving->registration_id;
  if (a.raster && (status = copy_history_rasters(conn, a, u" FROM " + source, u"s", binds, false)) != 0) return status;
  if ((status = history_table_insert(conn, a, source, binds, when)) != 0) return status;
  status = db_table_analyze_schema_object(conn, 1, history->owner, a.history_client.c_str(), 4, u"95");
  if (status != 0) return status;
  if ((status = copy_id_generators(conn, a, "DB_archive_init_history")) != 0) return status;

  Binds row;
  row.number(archiving->registration_id).number(history->registration_id);
  row.text(info->from_date_column).text(info->to_date_column).number(int64_t(when)).number(0);
  const U16 call = u"SELECT tze.tze_archives_def_insert(CAST(? AS integer), CAST(? AS integer), CAST(? AS varchar), "
                   u"CAST(? AS varchar), " + U16(kTimeMarker) + u", CAST(? AS bigint))";
  return call_archives_routine(conn, call, row, "tze.tze_archives_def_insert");
}

int DB_registered_table_archive_table(_DB_InstanceRecord* conn, const _TZ_Registration* archiving, time_t archive_time,
                                      const _DB_LineageSubquery* sq) {
  if (conn == nullptr || archiving == nullptr || sq == nullptr) return TZE_INVALID_POINTER;
  for (int i = 0; i < 3; ++i)
    if (sq[i].text == nullptr) return TZE_INVALID_POINTER;
  int status = serialise_run(conn, archiving->registration_id);
  if (status != 0) return status;
  Archive a;
  status = archive_of_registration(conn, archiving, &a);
  if (status != 0) return status;
  const U16 adds = a.tables.adds_sql, deletes = a.tables.deletes_sql;
  // Versions the range added and did not delete again within it.
  const U16 new_versions = u" FROM " + adds + u" v WHERE v.tze_state_id IN (" + sq[0].text +
                           u") AND NOT EXISTS (SELECT 1 FROM " + deletes + u" d WHERE d.deleted_at IN (" + sq[1].text +
                           u") AND d.tze_deletes_row_id = v." + a.rowid + u" AND d.tze_state_id = v.tze_state_id)";

  // Open rows of the rows the range replaced (a new version) or deleted (a delete not paired with an add of
  // the same state, which is an update and closes through the first branch) end at the archive time.
  const U16 close = u"UPDATE " + a.history + u" SET " + a.to + u" = " + kTimeMarker + u" WHERE " + a.to + u" = " +
                    kOpenEnd + u" AND " + a.rowid + u" IN (SELECT v." + a.rowid + new_versions +
                    u" UNION ALL SELECT x.tze_deletes_row_id FROM " + deletes + u" x WHERE x.deleted_at IN (" +
                    sq[2].text + u") AND x.tze_deletes_row_id NOT IN (SELECT y." + a.rowid + u" FROM " + adds +
                    u" y WHERE y.tze_state_id = x.deleted_at))";
  Binds source_binds;
  bind_subqueries(&source_binds, sq, {0, 1});
  if (a.raster && (status = copy_history_rasters(conn, a, new_versions, u"v", source_binds, true)) != 0) return status;
  db::Statement st(conn);
  st.prepare(close);
  Binds binds;
  binds.number(int64_t(archive_time));
  bind_subqueries(&binds, sq, {0, 1, 2});
  binds.onto(st);
  status = st.execute();
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_archive_table Execute error (%d).\n", status);
    TZS_print_tzeerr(conn->errlog, 1, "SQL: %U\n", close.c_str());
    return status;
  }
  status = history_table_insert(conn, a, u"(SELECT " + column_list(a, u"v.") + new_versions + u") s", source_binds,
                                archive_time);
  if (status != 0) return status;
  return copy_id_generators(conn, a, "DB_registered_table_archive_table");
}

int DB_archive_delete(_DB_InstanceRecord* conn, int archiving_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  Binds b;
  b.number(archiving_id);
  return call_archives_routine(conn, u"SELECT tze.tze_archives_def_delete(CAST(? AS integer))", b,
                               "tze.tze_archives_def_delete");
}

int DB_archive_get_info(_DB_InstanceRecord* conn, int archiving_id, int history_id, _TZ_ArchiveInfo* info) {
  return db_archive_read(conn, archiving_id, history_id, info);
}

}  // extern "C"
