// multiversion_indexes.cpp: indexes and columns of a versioned table kept in step on its adds table; the views
// made for a registration's state-select clauses dropped; the upgrade of older delta-table layouts and of the
// per-user log-file tables of earlier releases.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/table_create.h"
#include "catalog/table_indexes.h"
#include "core/common_records.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "features/imv_view_remake.h"
#include "features/multiversion.h"
#include "multiversion_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/archive_rows.h"
#include "versions/registry.h"

using namespace dbmv;

namespace {

// The stored form of an SQL-form name made by the naming helpers ("x" -> x).
U16 unquoted(const char16_t* sql) {
  // Strips one pair of outer quotes, then halves each doubled quote inside. For "a""b" the strip
  // leaves a""b, the find stops at 1 and the erase leaves a"b; the ++p then steps past the quote
  // that was kept, so it is not paired with whatever follows it.
  U16 s(sql);
  if (s.size() >= 2 && s.front() == u'"' && s.back() == u'"') s = s.substr(1, s.size() - 2);
  for (size_t p = 0; (p = s.find(u"\"\"", p)) != U16::npos; ++p) s.erase(p, 1);
  return s;
}

// An empty result means the naming helper refused the name. Both create functions turn that into
// TZE_INVALID_IDENTIFIER.
U16 adds_index_name(const char16_t* index) {
  char16_t out[DB_SQL_NAME_LEN];
  if (db_make_adds_index_name(index, out) != 0) return U16();
  return unquoted(out);
}

// Index changes are the table owner's.
int owner_check(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  return db_name_equal(conn, reg->owner, conn->current_user) ? 0 : TZE_NO_PERMISSIONS;
}

// Undo step for the create functions: the drop's own status is ignored and the connection's
// extended error is put back, so the caller still sees why the create failed, even if the index to
// drop was not there.
void drop_index_quietly(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const U16& index) {
  KeepXerr keep(conn);
  DB_table_drop_index(conn, nullptr, (U16(reg->owner) + u"." + index).c_str());
}

bool versioned(const _TZ_Registration* reg) { return (reg->object_flags & TZ_REG_MULTIVERSION) != 0; }

// The history table (client form) of an archiving registration, empty for another. 0, -414, or the read's code.
int history_table_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, U16* out) {
  // Cleared first, so that status 0 with an empty name means "not archiving". The callers test
  // only history.empty() to decide whether a third table has to be kept in step.
  out->clear();
  if ((reg->object_flags & TZ_REG_ARCHIVING) == 0) return 0;
  _TZ_ArchiveInfo info;
  int status = db_archive_read(conn, reg->registration_id, 0, &info);
  if (status == 0) *out = info.history_table;
  return status;
}

U16 history_index_name(const char16_t* index) {
  char16_t out[DB_SQL_NAME_LEN] = {0};
  db_make_history_index_name(index, out);
  return out;
}

// The view name prefixes of the state-select clauses; exact ones end in the id, the others go on after it.
struct ViewPrefix {
  const char16_t* prefix;
  bool exact;
};
// These are written in mixed case but compared in lower case;
// S_drop_parameterized_views_by_registration_id lowers them. It also joins them unquoted into an
// array literal, so a new entry must hold no comma, brace, quote or blank. The flag must match how
// the view's name goes on after the id, or its views are left behind.
constexpr ViewPrefix kViewPrefixes[] = {
    {u"TZE_std_log_view", true}, {u"TZE_std_log_sublineage_view", true}, {u"TZE_std_view", false},
    {u"TZE_std_sublineage_view", false}, {u"TZE_std_log_equiv_view", true},
    {u"TZE_std_log_sublineage_equiv_view", true}, {u"TZE_std_equiv_view", false},
    {u"TZE_std_sublineage_equiv_view", false}, {u"TZE_nch_update_view", false},
    {u"TZE_nch_sublineage_update_view", false}, {u"TZE_nch_log_update_view", true},
    {u"TZE_nch_log_sublineage_update_view", true}, {u"TZE_nch_update_equiv_view", false},
    {u"TZE_nch_sublineage_update_equiv_view", false}, {u"TZE_nch_log_update_equiv_view", true},
    {u"TZE_nch_log_sublineage_update_equiv_view", true}, {u"TZE_nch_delete_view", false},
    {u"TZE_nch_sublineage_delete_view", false}, {u"TZE_nch_log_delete_view", true},
    {u"TZE_nch_log_sublineage_delete_view", true}, {u"TZE_nch_delete_equiv_view", false},
    {u"TZE_nch_sublineage_delete_equiv_view", false}, {u"TZE_nch_log_delete_equiv_view", true},
    {u"TZE_nch_log_sublineage_delete_equiv_view", true}, {u"TZE_update_nch_view", false},
    {u"TZE_update_sublineage_nch_view", false}, {u"TZE_update_log_nch_view", true},
    {u"TZE_update_log_sublineage_nch_view", true}, {u"TZE_update_nch_equiv_view", false},
    {u"TZE_update_sublineage_nch_equiv_view", false}, {u"TZE_update_log_nch_equiv_view", true},
    {u"TZE_update_log_sublineage_nch_equiv_view", true},
};

// Every statement of the per-user log-file upgrade is committed and only logged when it fails.
void logged(_DB_InstanceRecord* conn, const U16& sql, int tolerated, const char* message, const U16& a,
            const U16& b) {
  // The tolerated code is matched against both the returned status and the native code, since
  // callers pass either kind: TZE_TABLE_NOEXIST for the tables, -674 for the functions.
  int status = ddl(conn, sql, 0);
  if (status != 0 && status != tolerated && conn->xerr.native_code != tolerated)
    TZS_print_tzeerr(conn->errlog, 1, message, a.c_str(), b.c_str());
}

// The log-file tables of earlier releases: a catalogue table without logfile_data_db, or with session_pool_id,
// is obsolete and goes with its data table and routines.
int S_user_logfiles_upgrade(_DB_InstanceRecord* conn) {
  // Collects the schemas first and works on them afterwards. The inner block ends the catalogue
  // scan before the loop below commits its first DROP. A failed drop is logged and the function
  // still returns 0; only a failed scan gives TZE_DBMS_ERROR.
  std::vector<U16> owners;
  {
    db::Statement st(conn);
    // The backslashes make the underscores literal in LIKE, where a bare one would match any
    // character. DISTINCT yields a schema once although it may hold both tables.
    st.prepare(u"SELECT DISTINCT schemaname FROM pg_catalog.pg_tables WHERE tablename LIKE '%\\_tze\\_logfiles' "
               u"OR tablename LIKE '%\\_tze\\_logfile\\_data'");
    int status = st.for_each_row([&] {
      owners.push_back(st.text(1));
      return 0;
    });
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_user_logfiles_upgrade: %d, %U\nS_user_logfiles_upgrade: %U\n",
                       conn->xerr.native_code, conn->xerr.message, conn->xerr.detail);
      return TZE_DBMS_ERROR;
    }
  }
  for (const U16& exact : owners) {
    // Two forms of the same schema name are needed: the client form goes to the naming helpers and
    // messages, while the exact catalogue form is quoted into the DROP FUNCTION statements. When a
    // helper cannot build a name, that owner alone is passed over.
    const U16 owner = db_name_client(exact);
    char16_t catalog[DB_SQL_NAME_LEN], data[DB_SQL_NAME_LEN];
    if (db_make_tze_logfiles_table_name(conn, nullptr, owner.c_str(), catalog) != 0) continue;
    _TZ_LogInfo plain;
    std::memset(&plain, 0, sizeof plain);
    if (db_make_logfile_data_table_name(conn, &plain, nullptr, owner.c_str(), data) != 0) continue;
    // to_regclass gives null for a missing table, so the comparison finds no row and the answer is
    // false. PostgreSQL keeps dropped columns in pg_attribute, hence the attisdropped test.
    auto column_exists = [&](const char16_t* column) {
      db::Statement st(conn);
      st.few_rows().prepare(u"SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass(?) AND attname = ? "
                            u"AND NOT attisdropped");
      st.bind(catalog).bind(column);
      return st.fetch_one() == 0;
    };
    {
      // This check has to come before the column tests: for a missing catalogue table both of them
      // would answer false, the layout would look obsolete, and the data table would be dropped.
      db::Statement st(conn);
      st.few_rows().prepare(u"SELECT CAST(to_regclass(?) IS NOT NULL AS integer)");
      st.bind(catalog);
      if (st.fetch_one() != 0 || st.int32(1) == 0) continue;  // only the data table: nothing to judge by
    }
    // Only a table with logfile_data_db and without session_pool_id is kept. One that has both
    // columns, or neither, goes on to the drops.
    if (column_exists(u"logfile_data_db") && !column_exists(u"session_pool_id")) continue;
    logged(conn, u"DROP TABLE " + U16(catalog), TZE_TABLE_NOEXIST,
           "Failed to drop obsolete tze_logfiles table for user '%U'.\n", owner, U16());
    logged(conn, u"DROP TABLE " + U16(data), TZE_TABLE_NOEXIST,
           "Failed to drop obsolete tze_logfile_data table for user '%U'.\n", owner, U16());
    char serial[256] = {0};
    // Cuts the table part out of the SQL form. In "ann"."t" the search finds the quote, dot, quote
    // sequence at 4, and adding 2 lands on the opening quote of "t"; unquoting leaves t, and the
    // client form becomes ann.t.
    const U16 catalog_client = owner + u"." + unquoted(U16(catalog).substr(U16(catalog).find(u"\".\"") + 2).c_str());
    if (S_make_next_serialid_spl_name(conn, catalog_client.c_str(), serial) == 0) {
      // Widens the name one byte at a time, which is right for ASCII only.
      const U16 fn = U16(serial, serial + std::strlen(serial));
      logged(conn, u"DROP FUNCTION IF EXISTS " + db_sql_quote(exact) + u"." + db_sql_quote(fn) + u"()", -674,
             "Failed to drop obsolete tze_logfiles function %U for user '%U'.\n", fn, owner);
    }
    const U16 data_base = unquoted(U16(data).substr(U16(data).find(u"\".\"") + 2).c_str());
    // PostgreSQL tells overloads apart by argument types, so only the version taking a single
    // integer is dropped, and a function of the same name with other arguments stays.
    for (const char16_t* suffix : {u"_setdelete", u"_setdelete_sa"}) {
      const U16 fn = data_base + suffix;
      logged(conn, u"DROP FUNCTION IF EXISTS " + db_sql_quote(exact) + u"." + db_sql_quote(fn) + u"(integer)", -674,
             "Failed to drop obsolete tze_logfiles function %U for user '%U'.\n", fn, owner);
    }
  }
  return 0;
}

// Describes the column types of a table (SQL form): 1 per listed column that is a 64-bit integer.
int is_bigint(_DB_InstanceRecord* conn, const U16& table, const char16_t* column, bool* yes) {
  // The table must be in SQL form, because to_regclass parses the text as an identifier. No row
  // means that the table or the column is missing and gives TZE_ATTR_NOEXIST; *yes is written only
  // when 0 is returned.
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT CAST(atttypid = 'pg_catalog.int8'::regtype AS integer) FROM pg_catalog.pg_attribute "
                        u"WHERE attrelid = to_regclass(?) AND attname = ? AND NOT attisdropped");
  st.bind(table).bind(column);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_ATTR_NOEXIST;
  if (status != 0) return status;
  *yes = st.int32(1) != 0;
  return 0;
}

}  // namespace

extern "C" {

// Makes the index on the business table, then under derived names on the adds table of a versioned
// registration and on the history table of an archiving one. Ownership, the history lookup and the
// table names are settled before the first create, so a failure there leaves nothing behind. If a
// later create fails, the indexes already made are dropped again and the first error is returned.
int DB_registered_table_create_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* columns,
                                     int unique, int ascending, const char16_t* index_name, const char16_t* keyword) {
  if (conn == nullptr || reg == nullptr || columns == nullptr || index_name == nullptr) return TZE_INVALID_POINTER;
  // A unique index on a versioned table needs the registration's TZ_REG_MV_UNIQUE_INDEXES flag.
  // Even then uniqueness is asked for on the business table alone; the adds copy is made with
  // unique 0.
  if (versioned(reg) && unique != 0 && (reg->object_flags & TZ_REG_MV_UNIQUE_INDEXES) == 0) return TZE_MV_UNIQUE_INDEX;
  int status = owner_check(conn, reg);
  if (status != 0) return status;
  U16 history;
  if ((status = history_table_of(conn, reg, &history)) != 0) return status;
  if (keyword == nullptr || keyword[0] == 0) keyword = reg->config_keyword;
  Names n;
  if ((status = names_of(conn, reg, &n)) != 0) return status;
  status = DB_table_create_index(conn, n.business.c_str(), columns, unique, ascending, index_name, keyword,
                                 DB_TABLE_KIND_BUSINESS);
  if (status != 0) return status;
  const U16 adds = adds_index_name(index_name);
  if (versioned(reg)) {
    // A name that could not be derived takes the same way out as a failed create, because the
    // business index exists by now and has to be dropped.
    status = adds.empty() ? TZE_INVALID_IDENTIFIER
                          : DB_table_create_index(conn, n.adds.c_str(), columns, 0, ascending, adds.c_str(), keyword,
                                                  DB_TABLE_KIND_ADDS);
    if (status != 0) {
      drop_index_quietly(conn, reg, index_name);
      return status;
    }
  }
  // The history table's index is never unique: it holds every version of a row.
  if (!history.empty()) {
    status = DB_table_create_index(conn, history.c_str(), columns, 0, ascending, history_index_name(index_name).c_str(),
                                   keyword, DB_TABLE_KIND_HISTORY);
    if (status != 0) {
      drop_index_quietly(conn, reg, index_name);
      if (versioned(reg)) drop_index_quietly(conn, reg, adds);
    }
  }
  return status;
}

// The business table's index must exist, or its error is returned before anything else is touched.
// A missing partner on the adds or history table is accepted, so an index that was made on the
// business table alone can still be dropped.
int DB_registered_table_drop_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* index_name) {
  if (conn == nullptr || reg == nullptr || index_name == nullptr) return TZE_INVALID_POINTER;
  int status = owner_check(conn, reg);
  if (status != 0) return status;
  U16 history;
  if ((status = history_table_of(conn, reg, &history)) != 0) return status;
  status = DB_table_drop_index(conn, nullptr, (U16(reg->owner) + u"." + index_name).c_str());
  if (status != 0) return status;
  if (versioned(reg)) {
    const U16 adds = adds_index_name(index_name);
    status = DB_table_drop_index(conn, nullptr, (U16(reg->owner) + u"." + adds).c_str());
    if (status != 0 && status != TZE_INDEX_NOEXIST) return status;
  }
  if (history.empty()) return 0;
  status = DB_table_drop_index(conn, nullptr, (U16(reg->owner) + u"." + history_index_name(index_name)).c_str());
  return status == TZE_INDEX_NOEXIST ? 0 : status;
}

// The batch form of DB_registered_table_create_index. It builds the renamed, non-unique
// definitions for the adds and history tables in full before any index is made, so a bad name or a
// refused unique index rejects the whole batch with the tables unchanged.
int DB_registered_table_create_indexes(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int16_t count,
                                       const TZ_INDEX_DEF* defs, const char16_t* keyword) {
  if (conn == nullptr || reg == nullptr || (defs == nullptr && count > 0)) return TZE_INVALID_POINTER;
  int status = owner_check(conn, reg);
  if (status != 0) return status;
  U16 history;
  if ((status = history_table_of(conn, reg, &history)) != 0) return status;
  std::vector<TZ_INDEX_DEF> adds, histories;
  for (int i = 0; !history.empty() && i < count; ++i) {
    TZ_INDEX_DEF d = defs[i];
    const U16 name = history_index_name(defs[i].index_name);
    // A name as long as TZ_INDEX_NAME_LEN is refused too, since it would leave no room for the
    // terminator. Zeroing the field before the copy supplies that terminator and clears the tail
    // of a longer old name.
    if (name.empty() || name.size() >= size_t(TZ_INDEX_NAME_LEN)) return TZE_INVALID_IDENTIFIER;
    std::memset(d.index_name, 0, sizeof d.index_name);
    std::copy(name.begin(), name.end(), d.index_name);
    d.unique = 0;
    histories.push_back(d);
  }
  if (versioned(reg)) {
    for (int i = 0; i < count; ++i) {
      if (defs[i].unique != 0 && (reg->object_flags & TZ_REG_MV_UNIQUE_INDEXES) == 0) return TZE_MV_UNIQUE_INDEX;
      TZ_INDEX_DEF d = defs[i];
      const U16 name = adds_index_name(defs[i].index_name);
      if (name.empty() || name.size() >= size_t(TZ_INDEX_NAME_LEN)) return TZE_INVALID_IDENTIFIER;
      std::memset(d.index_name, 0, sizeof d.index_name);
      std::copy(name.begin(), name.end(), d.index_name);
      d.unique = 0;
      // One entry is added per definition, in the order of defs; the undo at the end relies on
      // adds[i] being the partner of defs[i].
      adds.push_back(d);
    }
  }
  if (keyword == nullptr || keyword[0] == 0) keyword = reg->config_keyword;
  Names n;
  if ((status = names_of(conn, reg, &n)) != 0) return status;
  status = DB_table_create_indexes(conn, n.business.c_str(), count, defs, keyword, DB_TABLE_KIND_BUSINESS);
  if (status != 0) return status;
  if (versioned(reg)) {
    status = DB_table_create_indexes(conn, n.adds.c_str(), count, adds.data(), keyword, DB_TABLE_KIND_ADDS);
    if (status != 0) {
      // Undoes the whole batch by name. The quiet drop ignores names that are not there.
      for (int i = 0; i < count; ++i) drop_index_quietly(conn, reg, defs[i].index_name);
      return status;
    }
  }
  if (histories.empty()) return 0;
  status = DB_table_create_indexes(conn, history.c_str(), count, histories.data(), keyword, DB_TABLE_KIND_HISTORY);
  if (status != 0)
    for (int i = 0; i < count; ++i) {
      drop_index_quietly(conn, reg, defs[i].index_name);
      if (versioned(reg)) drop_index_quietly(conn, reg, adds[size_t(i)].index_name);
    }
  return status;
}

// Adds the column to the business table and, when versioned, to the adds table. A PostgreSQL view
// fixes its column list when it is made, so the earlier views would lack the new column: the
// state-select views are dropped and the multiversion view, if the registration names one, is
// remade.
int DB_registered_table_add_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                   const _DB_ColumnDefinition* def) {
  if (conn == nullptr || reg == nullptr || def == nullptr) return TZE_INVALID_POINTER;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status == 0) status = DB_table_add_column(conn, n.business.c_str(), def, nullptr);
  if (status != 0 || !versioned(reg)) return status;
  status = DB_table_add_column(conn, n.adds.c_str(), def, nullptr);
  if (status != 0) return status;
  S_drop_parameterized_views_by_registration_id(conn, reg);
  if (reg->imv_view_name[0] == 0) return 0;
  return db_registered_table_remake_imv_view(conn, reg);
}

int DB_registered_table_drop_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column) {
  if (conn == nullptr || reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  // The multiversion view reads the column: it goes first and comes back without it.
  const bool view = versioned(reg) && reg->imv_view_name[0] != 0;
  // PostgreSQL refuses a plain column drop while a view still depends on the column, so this has
  // to precede both table changes.
  if (view) DB_registered_table_delete_imv_view(conn, reg);
  status = DB_table_drop_column(conn, n.business.c_str(), column);
  if (status == 0 && versioned(reg)) {
    status = DB_table_drop_column(conn, n.adds.c_str(), column);
    S_drop_parameterized_views_by_registration_id(conn, reg);
  }
  if (view) {
    // The view is remade even when the drop failed, so that the registration is not left without
    // it. The extended error is guarded only in that case: after a successful drop, an error from
    // remaking the view is the one the caller must see, and its code becomes the result.
    std::unique_ptr<KeepXerr> keep;
    if (status != 0) keep = std::make_unique<KeepXerr>(conn);
    int made = DB_registered_table_create_imv_view(conn, reg);
    if (status == 0) status = made;
  }
  return status;
}

// Best effort: it returns nothing, and a view that cannot be dropped does not stop the others. The
// matching names are gathered first, and the drops run after the catalogue statement has ended.
void S_drop_parameterized_views_by_registration_id(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return;
  // Names compared whole (prefix_<id>, or for the open shapes prefix_<id> followed by a non-digit), never by
  // LIKE patterns, whose '_' and open end would take other registrations' views.
  std::u16string exact = u"{", open = u"{";
  // With id 12 the exact list holds names such as tze_std_log_view_12, and the open list
  // tze_std_view_12. The latter also takes tze_std_view_12_3 but not tze_std_view_123, which
  // belongs to registration 123.
  const U16 id = num(reg->registration_id);
  for (const ViewPrefix& p : kViewPrefixes) {
    U16& list = p.exact ? exact : open;
    if (list.size() > 1) list += u",";
    list += ascii_lower(p.prefix) + u"_" + id;
  }
  exact += u"}";
  open += u"}";
  std::vector<U16> views;
  {
    db::Statement st(conn);
    // quote_ident makes each result ready to be put into DROP VIEW as it stands. The search is not
    // limited to one schema, so the views are found whoever owns them.
    st.prepare(u"SELECT quote_ident(v.schemaname) || '.' || quote_ident(v.viewname) FROM pg_catalog.pg_views v "
               u"WHERE v.viewname = ANY (CAST(? AS text[])) OR EXISTS (SELECT 1 FROM unnest(CAST(? AS text[])) p(x) "
               u"WHERE v.viewname = p.x OR (left(v.viewname, length(p.x)) = p.x "
               u"AND substr(v.viewname, length(p.x) + 1, 1) !~ '[0-9]'))");
    st.bind(exact).bind(open);
    st.for_each_row([&] {
      views.push_back(st.text(1));
      return 0;
    });
  }
  KeepXerr keep(conn);
  for (const U16& v : views) ddl(conn, u"DROP VIEW " + v, 0);
}

// Gives the deletes table of a versioned registration its two later indexes; another registration
// returns 0 untouched. The adds table is analyzed before the indexes are made and the deletes
// table after them. It can be run again on a current instance.
int db_registered_table_index_upgrade(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if (!versioned(reg)) return 0;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  std::unique_ptr<_DB_LayerConfigRecord> cfg;
  if ((status = layer_config(conn, reg, &cfg)) != 0) return status;
  if ((status = db_table_analyze_schema_object(conn, 4, nullptr, n.adds.c_str(), 0, nullptr)) != 0) return status;
  // For registration 12 the names are d12_idx4 and d12_idx5. IF NOT EXISTS looks at the name
  // alone, so a changed column list under the same name would not reach a database that already
  // has the index.
  struct {
    U16 name, columns;
  } indexes[] = {{u"d" + n.id + u"_idx4", u"\"deleted_at\",\"tze_state_id\""},
                 {u"d" + n.id + u"_idx5", u"\"tze_deletes_row_id\""}};
  for (auto& ix : indexes) {
    // An index a set-up made before is found, not made again: the failed statement would log an error on every
    // later set-up of a current instance.
    const U16 sql = u"CREATE INDEX IF NOT EXISTS " + db_sql_quote(ix.name) + u" ON " + n.deletes_sql + u" (" +
                    ix.columns + u") " + storage(cfg->D_INDEX_STATE_ROWID);
    status = ddl(conn, sql);
    if (status == TZE_INDEX_EXISTS) status = 0;
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_deletes_table_index_upgrade Execute Error (%d) creating index %U\n",
                       conn->xerr.code, ix.name.c_str());
      TZS_print_tzeerr(conn->errlog, 1, "SQL stmt <%U>\n", sql.c_str());
      return status;
    }
  }
  return db_table_analyze_schema_object(conn, 4, nullptr, n.deletes.c_str(), 0, nullptr);
}

// Runs the log-file clean-up, whose result is ignored so that it cannot hold up the rest, then
// upgrades each registration. Stale views are dropped for unversioned registrations as well, since
// the index upgrade returns 0 for them; the lineage routines are dropped for versioned ones only.
int DB_registered_tables_upgrade(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  S_user_logfiles_upgrade(conn);
  // The registrations first: the scan's statement stays open while the upgrade's DDL commits.
  std::vector<_TZ_Registration> regs;
  if (int status = all_registrations(conn, &regs); status != 0) return status;
  for (const _TZ_Registration& r : regs) {
    int status = db_registered_table_index_upgrade(conn, &r);
    if (status == 0) {
      S_drop_parameterized_views_by_registration_id(conn, &r);
      if (versioned(&r)) S_mv_drop_lineage_spls(conn, r.registration_id);
    } else if (conn->xerr.native_code == -212) {
      // Native code -212 ends the whole run. After another failure the loop just moves on to the
      // next registration, so a final 0 does not prove that each one was upgraded.
      TZS_print_tzeerr(conn->errlog, 1,
                       "DB_registered_tables_upgrade Error : (%d) check for Insufficient/Invalid tablespace.\n",
                       status);
      return status;
    }
  }
  return 0;  // XML index tables: nothing to upgrade on this server
}

// Widens the state id and deletion columns of the versioned tables to bigint. Each ALTER is
// committed by itself and the first failure ends the run, so a later run finds the finished
// columns and carries on from there.
int db_upgrade_mvtables_64bit(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::vector<_TZ_Registration> regs;
  if (int status = all_registrations(conn, &regs); status != 0) return status;
  for (const _TZ_Registration& r : regs) {
    if (!versioned(&r)) continue;
    Names n;
    int status = names_of(conn, &r, &n);
    if (status != 0) return status;
    // The tables are given in SQL form because both to_regclass and ALTER TABLE take it. The
    // pointers refer to n, which lives as long as this pass of the loop.
    struct {
      const U16* table;
      const char16_t* column;
      const char* message;
    } checks[] = {
        {&n.adds_sql, u"tze_state_id", "FAILED to alter state id column on table %U for 64 bit upgrade.\nSQL:%U\n"},
        {&n.deletes_sql, u"tze_state_id",
         "FAILED to alter state_id column on table %U for 64 bit upgrade.\nSQL:%U\n"},
        {&n.deletes_sql, u"deleted_at", "FAILED to alter deleted_at column on table %U for 64 bit upgrade.\nSQL:%U\n"},
    };
    for (auto& c : checks) {
      bool yes = false;
      status = is_bigint(conn, *c.table, c.column, &yes);
      if (status != 0) {
        TZS_print_tzeerr(conn->errlog, 1, "FAILED to check table %U for 64 bit upgrade.\nSQL:%U\n", c.table->c_str(),
                         c.column);
        return status;
      }
      // Leaves a column that is already 64-bit alone, as a type change can make PostgreSQL rewrite
      // the whole table under an exclusive lock.
      if (yes) continue;
      const U16 col = db_sql_quote(c.column);
      // Both changes are in one statement, so they succeed or fail together: a null in the column
      // fails the ALTER and leaves the old type in place.
      const U16 sql = u"ALTER TABLE " + *c.table + u" ALTER COLUMN " + col + u" TYPE bigint, ALTER COLUMN " + col +
                      u" SET NOT NULL";
      status = ddl(conn, sql);
      if (status != 0) {
        TZS_print_tzeerr(conn->errlog, 1, c.message, c.table->c_str(), sql.c_str());
        return status;
      }
    }
  }
  return 0;
}

}  // extern "C"
