// layer_loader.cpp: the layers loader: binds a layer SELECT's parameters, reads its 44 columns into layer
// records and coordinate references (NULLs to their defaults), and hands the records to the layer cache, to
// the caller, or out one by one in the iteration; the view layers of a layer; the privilege query.
#include "catalog/layer_loader.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "catalog/geometry_column.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "core/layer_coordref.h"
#include "core/layer_hooks.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// The iteration: every layer read once, handed out one per call.
struct _DB_LayerIteration {
  std::vector<_DB_LayerRecord> records;  // each with its own coordinate references
  std::vector<int32_t> masks;
  size_t next = 0;
  ~_DB_LayerIteration() {
    for (_DB_LayerRecord& r : records) db_layer_record_free_coordrefs(&r);
  }
};

namespace {

// Mask of a table from the catalogue: the owner has every right.
constexpr char16_t kMaskExpr[] =
    u"CASE WHEN c.oid IS NULL THEN 0 WHEN pg_get_userbyid(c.relowner) = current_user THEN 30 ELSE"
    u" (CASE WHEN has_table_privilege(c.oid, 'SELECT') THEN 2 ELSE 0 END"
    u" + CASE WHEN has_table_privilege(c.oid, 'UPDATE') THEN 4 ELSE 0 END"
    u" + CASE WHEN has_table_privilege(c.oid, 'INSERT') THEN 8 ELSE 0 END"
    u" + CASE WHEN has_table_privilege(c.oid, 'DELETE') THEN 16 ELSE 0 END) END";

void lower(char16_t* s) {
  for (; *s != 0; ++s) *s = TZS_wtolower(*s);
}

// The binds hold client-form names; the rows hold exact ones.
void bind_params(_DB_InstanceRecord* conn, db::Statement& st, const _DB_LayerQueryBinds* b) {
  for (int k = 0; k < b->count; ++k) {
    switch (b->kinds[k]) {
      case DB_LAYER_BIND_DATABASE: st.bind(b->database_name); break;
      case DB_LAYER_BIND_TABLE: st.bind(db_name_exact(conn, b->table_name)); break;
      case DB_LAYER_BIND_OWNER: st.bind(db_name_exact(conn, b->owner)); break;
      case DB_LAYER_BIND_COLUMN: st.bind(db_name_exact(conn, b->spatial_column)); break;
      default: st.bind(int32_t(b->layer_id)); break;
    }
  }
}

enum class Mode { Single, Array, Iteration };

// Reads the current row into rec and its coordinate references (rec->coordref must exist; the secondary is
// filled when it exists and the row has one). *has_secondary tells whether the row has one.
int read_row(db::Statement& st, _DB_LayerRecord* rec, Mode mode, bool* has_secondary) {
  void* primary = rec->coordref;
  void* secondary = rec->sec_coordref;
  std::memset(rec, 0, sizeof *rec);
  rec->coordref = primary;
  rec->sec_coordref = secondary;
  rec->layer_id = st.int32(1);
  TZS_wstrlcpy(rec->description, st.text(2).c_str());
  rec->minx = st.real(3);
  rec->miny = st.real(4);
  rec->maxx = st.real(5);
  rec->maxy = st.real(6);
  if (st.is_null(7) || st.is_null(9)) {
    rec->minz = DB_LAYER_ABSENT_MIN;
    rec->maxz = DB_LAYER_ABSENT_MAX;
  } else {
    rec->minz = st.real(7);
    rec->maxz = st.real(9);
  }
  if (st.is_null(8) || st.is_null(10)) {
    rec->minm = DB_LAYER_ABSENT_MIN;
    rec->maxm = DB_LAYER_ABSENT_MAX;
  } else {
    rec->minm = st.real(8);
    rec->maxm = st.real(10);
  }
  rec->eflags = st.int32(11);
  rec->layer_mask = st.int32(12);
  TZS_wstrlcpy(rec->database_name, st.text(13).c_str());
  // The row holds exact names; the record keeps their client form.
  TZS_wstrlcpy(rec->table_name, db_name_client(st.text(14)).c_str());
  TZS_wstrlcpy(rec->owner, db_name_client(st.text(15)).c_str());
  TZS_wstrlcpy(rec->spatial_column, db_name_client(st.text(16)).c_str());
  rec->cdate = st.int32(17);
  TZS_wstrlcpy(rec->layer_config, st.text(18).c_str());
  rec->optimal_array_size = st.int32(19);
  rec->stats_date = st.int32(20);
  rec->minimum_id = st.int32(21) == 0 ? 1 : st.int32(21);
  rec->base_layer_id = st.int32(22);
  rec->grid_sizes[0] = -2.0;
  if (mode == Mode::Iteration) lower(rec->database_name);

  auto tolerance = [&](int col) {
    double v = st.real(col);  // NULL reads as 0
    return mode == Mode::Array && v < 0.0 ? 0.0 : v;
  };
  DB_LayerSref sr{st.real(23), st.real(24), st.real(25), st.real(26), st.real(27), st.real(28), st.real(29),
                  tolerance(33), tolerance(34), tolerance(35), st.int32(31), st.int32(32)};
  db_coordref_set_values(primary, &sr);
  db_coordref_set_flags(primary, 0);
  std::string text;
  std::u16string wide = st.text(30);
  char utf8[DB_SRTEXT_LEN * 3];
  if (TZS_wstr_to_utf8(utf8, sizeof utf8, wide.c_str()) != 0) return TZE_INVALID_PARAM_VALUE;
  text = utf8;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  // A text that does not fit the reference is an error: a cut coordinate system would describe another one.
  int status = db_coordref_set_text(primary, text.c_str());
  if (status != 0) return status;

  *has_secondary = !st.is_null(43);
  if (secondary == nullptr) return 0;
  if (!*has_secondary) {
    db_coordref_reset(secondary);
    db_coordref_set_flags(secondary, DB_COORDREF_NO_SECONDARY);
    return mode == Mode::Single ? db_coordref_set_text(secondary, text.c_str()) : 0;
  }
  // The SELECT has no text and no tolerances for the secondary: it takes the primary's.
  DB_LayerSref sr2{st.real(36),     st.real(37),     st.real(38),     st.real(39),  st.real(40),
                   st.real(41),     st.real(42),     sr.xycluster_tol, sr.zcluster_tol, sr.mcluster_tol,
                   st.int32(43),    st.int32(44)};
  db_coordref_set_values(secondary, &sr2);
  db_coordref_set_flags(secondary, 0);
  return db_coordref_set_text(secondary, mode == Mode::Iteration ? "" : text.c_str());
}

// The failure of a load: logged once with the function's line; -37 becomes -25 for the single-row load.
int load_failure(_DB_InstanceRecord* conn, int status, const char* function) {
  if (status == TZE_OUT_OF_SVMEM || status == TZE_INVALID_PARAM_VALUE) return status;
  TZS_print_tzeerr(conn->errlog, 1, "%s: %d, %U\n%s: %U\n", function, conn->xerr.native_code, conn->xerr.detail,
                   function, conn->xerr.message);
  if (status == TZE_DBMS_CONNECTION_LOST) return status;
  return TZE_DBMS_ERROR;
}

// A working record with both references; freed by its destructor.
struct Working {
  _DB_LayerRecord rec{};
  int status = 0;
  Working() {
    status = db_coordref_create(&rec.coordref);
    if (status == 0) status = db_coordref_create(&rec.sec_coordref);
  }
  ~Working() { db_layer_record_free_coordrefs(&rec); }
};

// Does column reference `column` of the query name the row's spatial column?
bool names_layer(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* column, const _DB_LayerRecord& row) {
  std::u16string text;
  for (const char16_t* p = column; *p != 0; ++p)
    if (*p != u' ' && *p != u'\t') text += *p;
  char16_t database[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {},
           col[DB_NAME_COLUMN_LEN] = {};
  if (db_parse_column_name(conn, text.c_str(), user, database, owner, table, col) != 0) return false;
  bool column_matches = db_name_equal(conn, col, row.spatial_column) || TZS_wstrcmp(col, u"*") == 0;
  if (!column_matches) return false;
  if (owner[0] != 0)
    return db_are_tables_equal(owner, table, database, row.owner, row.table_name, row.database_name) == 1;
  if (table[0] != 0) return db_name_equal(conn, table, row.table_name);
  return true;
}

}  // namespace

extern "C" {

int db_layer_get_info(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* sql,
                      _DB_LayerRecord** rec, _DB_LayerQueryBinds* binds, int insert, int cache) {
  if (conn == nullptr || sql == nullptr || rec == nullptr || (cache == 0 && *rec == nullptr))
    return TZE_INVALID_POINTER;
  Working work;
  if (work.status != 0) return work.status;
  db::Statement st(conn);
  st.prepare(sql);
  if (binds != nullptr) bind_params(conn, st, binds);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_NO_LAYERS;
  if (status == TZE_TABLE_NOEXIST) {
    TZS_print_tzeerr(conn->errlog, 1, "db_layer_get_info () Execute/Fetch error (%d).\n", status);
    return TZE_NO_PERMISSIONS;
  }
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "db_layer_get_info () Execute/Fetch error (%d).\n", status);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  bool has_secondary = false;
  status = read_row(st, &work.rec, Mode::Single, &has_secondary);
  if (status != 0) return status;
  int saved_primary = conn->layer_coordref_allocated, saved_secondary = conn->layer_sec_coordref_allocated;
  conn->layer_coordref_allocated = 1;
  conn->layer_sec_coordref_allocated = 1;
  if (cache) {
    status = db_layer_cache_copy(conn, stream, &work.rec, rec, insert);
  } else {
    db_layer_record_copy(*rec, &work.rec);
  }
  conn->layer_coordref_allocated = saved_primary;
  conn->layer_sec_coordref_allocated = saved_secondary;
  return status;
}

int _db_construct_layers_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_LayerQueryBinds* binds,
                               int column_count, char16_t** columns, int table_count, char16_t** tables,
                               const char16_t* sql) {
  if (conn == nullptr || sql == nullptr || binds == nullptr) return TZE_INVALID_POINTER;
  db_stream_set_layer(stream, nullptr);
  conn->layer_coordref_allocated = 0;
  conn->layer_sec_coordref_allocated = 0;
  Working work;
  if (work.status != 0) return work.status;
  // One entry per table of the query; a table left out of the SELECT has an entry without parameters.
  db::Statement st(conn);
  st.few_rows().prepare(sql);
  for (int e = 0; e < table_count; ++e) bind_params(conn, st, &binds[e]);
  int status = st.execute();
  const char16_t* user = stream != nullptr && stream->user != nullptr ? stream->user : conn->current_user;
  int16_t added = 0;
  int rows = 0;
  // Layers the columns reference, whether newly cached or cached before: more than one is -133 either way.
  std::vector<int32_t> matched;
  auto add = [&](_DB_LayerRecord* rec) {
    int added_status = db_layer_cache_add(conn, stream, rec, &added);
    bool known = false;
    for (int32_t id : matched) known = known || id == rec->layer_id;
    if (!known) matched.push_back(rec->layer_id);
    return added_status;
  };
  // Rows whose layer a column uses without selecting its shape ("shape.area", "<table>.tz_row_id"): the second
  // pass adds them when no row was selected by its spatial column, as the lookup of cached layers does.
  std::vector<std::unique_ptr<Working>> second_pass;
  while (status == 0 && (status = st.fetch()) == 0) {
    ++rows;
    bool has_secondary = false;
    status = read_row(st, &work.rec, Mode::Array, &has_secondary);
    if (status != 0) break;
    bool used = false;
    for (int c = 0; c < column_count && status == 0; ++c) {
      if (columns[c] == nullptr) continue;
      if (names_layer(conn, user, columns[c], work.rec)) {
        status = add(&work.rec);
      } else if (db_layer_column_reference(conn, user, columns[c], &work.rec) == DB_LAYER_REF_OTHER) {
        used = true;
      }
    }
    if (status == 0 && used) {
      auto copy = std::make_unique<Working>();
      status = copy->status;
      if (status == 0) db_layer_record_copy(&copy->rec, &work.rec);
      second_pass.push_back(std::move(copy));
    }
  }
  if (status == TZE_FINISHED) status = 0;
  // S_compare_tables_to_layer_array: the second matching pass, over every row the columns use.
  if (matched.empty())
    for (size_t i = 0; status == 0 && i < second_pass.size(); ++i) status = add(&second_pass[i]->rec);
  if (status != 0) {
    if (status == TZE_NO_PERMISSIONS || status == TZE_MULTIPLE_SPATIAL_COLS) return status;
    return load_failure(conn, status, "_db_construct_layers_cache");
  }
  if (rows == 0) return TZE_TABLE_NOEXIST;
  if (added > 1 || matched.size() > 1) {
    db_stream_set_layer(stream, nullptr);
    return TZE_MULTIPLE_SPATIAL_COLS;
  }
  if (matched.size() == 1) {
    _DB_LayerRecord* current = db_stream_get_layer(stream);
    for (int t = 0; current != nullptr && t < table_count; ++t) {
      char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
      if (tables[t] == nullptr || db_parse_table_name(conn, tables[t], user, database, owner, table) != 0) continue;
      if (db_are_tables_equal(owner, table, nullptr, current->owner, current->table_name, nullptr) == 1) {
        db_state_select_set_spatial_pos(stream, t);
        break;
      }
    }
  }
  return 0;
}

int db_layer_next(_DB_InstanceRecord* conn, const char16_t* sql, _DB_LayerRecord* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  if (sql != nullptr) {
    delete conn->layer_iteration;
    conn->layer_iteration = new (std::nothrow) _DB_LayerIteration;
    if (conn->layer_iteration == nullptr) return TZE_OUT_OF_SVMEM;
    _DB_LayerIteration& it = *conn->layer_iteration;
    db::Statement st(conn);
    st.few_rows().prepare(sql);
    int status = st.execute();
    while (status == 0 && (status = st.fetch()) == 0) {
      _DB_LayerRecord r{};
      status = db_coordref_create(&r.coordref);
      if (status == 0) status = db_coordref_create(&r.sec_coordref);
      bool has_secondary = false;
      if (status == 0) status = read_row(st, &r, Mode::Iteration, &has_secondary);
      if (status == 0 && !has_secondary) db_coordref_free(&r.sec_coordref);
      if (status != 0) {
        db_layer_record_free_coordrefs(&r);
        break;
      }
      it.records.push_back(r);
    }
    if (status == TZE_FINISHED) status = 0;
    // The privileges of every layer in one statement (the owner's mask for the user's own tables).
    if (status == 0 && !it.records.empty()) {
      std::u16string ids = u"{";
      for (const _DB_LayerRecord& r : it.records) {
        if (ids.size() > 1) ids += u',';
        for (char ch : std::to_string(r.layer_id)) ids += char16_t(ch);
      }
      ids += u"}";
      db::Statement masks(conn);
      masks.few_rows().prepare(std::u16string(u"SELECT l.layer_id, CASE WHEN l.owner = current_user::text THEN 30"
                                              u" ELSE ") + kMaskExpr + u" END" +
                               u" FROM tze.layers l LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = l.owner"
                               u" LEFT JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname ="
                               u" l.table_name WHERE l.layer_id = ANY (?::integer[])");
      masks.bind(ids);
      it.masks.assign(it.records.size(), 0);
      status = masks.for_each_row([&] {
        int32_t id = masks.int32(1);
        for (size_t i = 0; i < it.records.size(); ++i)
          if (it.records[i].layer_id == id) it.masks[i] = masks.int32(2);
        return 0;
      });
    }
    if (status != 0) {
      delete conn->layer_iteration;
      conn->layer_iteration = nullptr;
      return load_failure(conn, status, "db_layer_next");
    }
  }
  _DB_LayerIteration* it = conn->layer_iteration;
  if (it == nullptr) return TZE_FINISHED;
  if (it->next >= it->records.size()) {
    delete it;
    conn->layer_iteration = nullptr;
    return TZE_FINISHED;
  }
  const size_t pos = it->next++;
  const _DB_LayerRecord& from = it->records[pos];
  conn->layer_coordref_allocated = 0;
  conn->layer_sec_coordref_allocated = 0;
  if (rec->coordref == nullptr) {
    int status = db_coordref_create(&rec->coordref);
    if (status != 0) return status;
    conn->layer_coordref_allocated = 1;
  }
  if (from.sec_coordref != nullptr && rec->sec_coordref == nullptr) {
    int status = db_coordref_create(&rec->sec_coordref);
    if (status != 0) return status;
    conn->layer_sec_coordref_allocated = 1;
  }
  // A record without a secondary reference leaves the caller's object reset and marked absent.
  db_layer_record_copy(rec, &from);
  int mask = it->masks[pos];
  if (!(mask & 0x2)) return TZE_NO_PERMISSIONS;
  if (rec->eflags & DB_LAYER_IS_VIEW) mask &= 0x2;
  rec->privileges = mask;
  return 0;
}

int DB_view_layer_get_ids(_DB_InstanceRecord* conn, int base_layer_id, int* count, int32_t** ids) {
  if (conn == nullptr || count == nullptr || ids == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT layer_id FROM tze.layers WHERE base_layer_id = ? ORDER BY layer_id");
  st.bind(int32_t(base_layer_id));
  int capacity = 0;
  int status = st.for_each_row([&] {
    if (*count >= capacity) {
      // Grown by ten ids at a time.
      auto* grown = static_cast<int32_t*>(std::realloc(capacity == 0 ? nullptr : *ids,
                                                       sizeof(int32_t) * size_t(capacity + 10)));
      if (grown == nullptr) return int(TZE_OUT_OF_SVMEM);
      *ids = grown;
      capacity += 10;
    }
    (*ids)[(*count)++] = st.int32(1);
    return 0;
  });
  if (status == 0 || status == TZE_OUT_OF_SVMEM) return status;
  TZS_print_tzeerr(conn->errlog, 1, "DB_get_view_layer_ids ODBCExecute/Fetch error (%U).\n", conn->xerr.message);
  return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

int DB_layers_table_migrate(_DB_InstanceRecord* conn, const char16_t* old_table) {
  if (conn == nullptr || old_table == nullptr) return TZE_INVALID_POINTER;
  std::u16string name = old_table;
  if (name.size() > 4 && (name.compare(0, 4, u"tze.") == 0 || name.compare(0, 4, u"TZE.") == 0)) name.erase(0, 4);
  for (char16_t& ch : name) ch = (ch >= u'A' && ch <= u'Z') ? char16_t(ch - u'A' + u'a') : ch;
  // The columns the old table shares with the new one, by the catalogue (the names are ours, never a client's).
  std::u16string shared;
  bool has_eflags = false, has_cdate = false;
  {
    db::Statement st(conn);
    st.prepare(u"SELECT string_agg(quote_ident(o.attname), ',' ORDER BY o.attnum), count(*) FILTER (WHERE "
               u"o.attname IN ('eflags')), count(*) FILTER (WHERE o.attname IN ('cdate')), "
               u"(to_regclass('tze.' || quote_ident(?)) IS NOT NULL)::int FROM pg_attribute o JOIN pg_attribute n ON "
               u"n.attrelid = 'tze.layers'::regclass AND n.attname = o.attname AND NOT n.attisdropped WHERE "
               u"o.attrelid = to_regclass('tze.' || quote_ident(?)) AND o.attnum > 0 AND NOT o.attisdropped");
    st.bind(name).bind(name);
    int status = st.fetch_one();
    if (status != 0) return status == TZE_FINISHED ? TZE_TABLE_NOEXIST : status;
    if (st.int32(4) == 0) return TZE_TABLE_NOEXIST;
    shared = st.text(1);
    has_eflags = st.int32(2) != 0;
    has_cdate = st.int32(3) != 0;
  }
  // What the old table lacks comes as the current table's empty value.
  std::u16string columns = shared, values = shared;
  auto fill = [&](bool present, const char16_t* column, const char16_t* value) {
    if (present) return;
    columns += std::u16string(u",") + column;
    values += std::u16string(u",") + value;
  };
  auto shares = [&](const char16_t* column) {
    return (u"," + shared + u",").find(std::u16string(u",") + column + u",") != std::u16string::npos;
  };
  fill(has_eflags, u"eflags", u"0");
  fill(has_cdate, u"cdate", u"extract(epoch FROM now())::integer");
  fill(shares(u"layer_mask"), u"layer_mask", u"0");
  fill(shares(u"base_layer_id"), u"base_layer_id", u"0");
  const std::u16string sql = u"INSERT INTO tze.layers (" + columns + u") SELECT " + values + u" FROM tze." +
                             db_sql_quote(name) +
                             u" RETURNING database_name, owner, table_name, spatial_column, eflags, srid";
  // Each layer copied also gets its geometry_columns row, in the same transaction.
  struct Copied {
    std::u16string database, owner, table, column;
    int eflags, srid;
  };
  std::vector<Copied> copied;
  int status = 0;
  {
    db::Statement st(conn);
    st.prepare(sql);
    status = st.for_each_row([&] {
      copied.push_back({st.text(1), st.text(2), st.text(3), st.text(4), st.int32(5), st.int32(6)});
      return 0;
    });
  }
  for (size_t i = 0; status == 0 && i < copied.size(); ++i) {
    const Copied& c = copied[i];
    status = db_geometry_columns_row_add(conn, c.database.c_str(), c.owner.c_str(), c.table.c_str(), c.column.c_str(),
                                         c.eflags, c.srid);
  }
  if (status == 0) return db_commit_ddlsql(conn);
  _DB_ExtendedError saved = conn->xerr;
  db_rollback_ddlsql(conn);
  conn->xerr = saved;
  return status;
}

void db_layer_loader_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->layer_iteration;
  conn->layer_iteration = nullptr;
  db_get_access_info_clear(conn);
}

}  // extern "C"

namespace {

// The loader is started by the layer cache of core, which sits below this folder.
[[maybe_unused]] const bool loader_hooks_set = [] {
  db_layer_hooks.layer_get_info = db_layer_get_info;
  db_layer_hooks.construct_layers_cache = _db_construct_layers_cache;
  db_layer_hooks.layer_next = db_layer_next;
  db_layer_hooks.get_access_info_table = db_get_access_info_table;
  db_layer_hooks.get_access_info_clear = db_get_access_info_clear;
  return true;
}();

}  // namespace
