// xml_column_cache.cpp: the connection's XML-column cache (see xml_column_cache.h): answered from the list when it
// covers the request, else filled from the registry and the XML-columns table with bound names.
#include "core/xml_column_cache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/dbms_properties.h"
#include "core/layer_cache.h"
#include "core/object_naming.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "core/xml_columns.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// Cuts src to N - 1 units so the terminator always fits: an array of 5 takes "owner" as "owne".
template <size_t N>
void put(char16_t (&dst)[N], const U16& src) {
  size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n * sizeof(char16_t));
  dst[n] = 0;
}

// The length plus one takes in a's terminator, so "AB" and "ABC" differ at the third unit instead
// of matching as a prefix.
bool same(_DB_InstanceRecord* conn, const char16_t* a, const char16_t* b) {
  return DB_dbms_is_case_sensitive(conn) ? std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a) + 1) == 0
                                         : TZS_wstrcasecmp(a, b) == 0;
}

// One row of the catalogue: the XML column and its table.
struct Row {
  U16 database, owner, table, column, keyword;
  // An index_id of 0 stands for a column without an index: fetch_candidates turns NULL into 0, and
  // cache_add looks up index details only above 0.
  int column_id = 0, index_id = 0, registration_id = 0, minimum_id = 0, xflags = 0;
};

// The entry owns the tags inside index_info, so they are released before it. The caller must have
// unlinked the entry first.
void free_entry(_DB_XmlColumnCacheEntry* e) {
  DB_xmlindex_free_tags(&e->index_info);
  std::free(e);
}

// Adds or updates the row's entry (S_xml_cache_add); *entry is the cached entry.
int cache_add(_DB_InstanceRecord* conn, const Row& row, _DB_XmlColumnCacheEntry** entry) {
  _DB_XmlColumnCacheEntry* e = conn->xml_cache;
  for (; e != nullptr; e = e->next) {
    // A row without a database name matches an entry of any database, so it updates the first one
    // with the same owner, table and column.
    if (same(conn, e->owner, row.owner.c_str()) && same(conn, e->table, row.table.c_str()) &&
        same(conn, e->column, row.column.c_str()) &&
        (row.database.empty() || same(conn, e->database, row.database.c_str())))
      break;
  }
  bool fresh = e == nullptr;
  if (fresh) {
    // The zeroed block gives a fresh entry an empty index_info, which the free below can take, and
    // a stamp of 0, which refresh compares.
    e = static_cast<_DB_XmlColumnCacheEntry*>(std::calloc(1, sizeof(_DB_XmlColumnCacheEntry)));
    if (e == nullptr) return TZE_OUT_OF_SVMEM;
    put(e->database, row.database);
    put(e->owner, row.owner);
    put(e->table, row.table);
    put(e->column, row.column);
    put(e->config_keyword, row.keyword);
  }
  e->column_id = row.column_id;
  e->registration_id = row.registration_id;
  e->minimum_id = row.minimum_id;
  e->xflags = row.xflags;
  if (row.index_id > 0) {
    _TZ_XmlIndexInfo info{};
    int rc = db_xmlindex_get_info_by_id(conn, row.index_id, &info);
    if (rc != 0) {
      // A fresh entry is not linked yet, so it is freed here or lost. An existing one stays in the
      // list and keeps its old index_info.
      if (fresh) std::free(e);
      return rc;
    }
    // The old tags go only after the new ones were read, so a failed lookup never leaves the entry
    // with freed tags.
    DB_xmlindex_free_tags(&e->index_info);
    e->index_info = info;
  } else {
    // Clearing the struct after the free leaves no pointer to released tags for a later free_entry
    // to meet.
    DB_xmlindex_free_tags(&e->index_info);
    std::memset(&e->index_info, 0, sizeof e->index_info);
  }
  // Linking comes last, so a new entry enters the list only when it is completely filled.
  if (fresh) {
    e->next = conn->xml_cache;
    conn->xml_cache = e;
  }
  *entry = e;
  return 0;
}

// A requested column reference matches the row (S_fetch_candidate_columns's rule).
bool reference_matches(_DB_InstanceRecord* conn, const char16_t* ref, const Row& row) {
  char16_t db[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {},
           column[DB_NAME_COLUMN_LEN] = {};
  // Comparing two units includes the terminator, so just the exact text "*" matches and not a name
  // that begins with it.
  if (std::char_traits<char16_t>::compare(ref, u"*", 2) == 0) return true;
  // A reference that does not parse counts as no match, not as an error.
  if (db_parse_column_name(conn, ref, conn->current_user, db, owner, table, column) != 0) return false;
  // Column names compare without regard to case here, whatever the DBMS setting that same()
  // follows. A column part of "*" takes each column of its table.
  bool col = TZS_wstrcasecmp(column, row.column.c_str()) == 0 || std::char_traits<char16_t>::compare(column, u"*", 2) == 0;
  // Without a table part the column alone decides, so a bare "NOTES" matches in every candidate
  // table that has such a column.
  if (table[0] == 0) return col;
  // A reference with a table part names the owner too (the parser fills the default owner).
  // The parser fills in the current database; only a database the reference names takes part.
  bool with_db = std::u16string_view(ref).find(u':') != std::u16string_view::npos;
  return col && db_are_tables_equal(owner, table, with_db ? db : nullptr, row.owner.c_str(), row.table.c_str(),
                                    with_db ? row.database.c_str() : nullptr) == 1;
}

// Reads the catalogue rows of sql (with its bound texts) into the cache; matching rows go to *result.
int fetch_candidates(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const U16& sql,
                     const std::vector<U16>& binds, bool with_database, int column_count,
                     const char16_t* const* refs, std::vector<_DB_XmlColumnCacheEntry*>* result) {
  db::Statement st(conn);
  st.prepare(sql);
  for (const U16& b : binds) st.bind(std::u16string_view(b));
  int rc = st.execute();
  // The rows are collected first and cached afterwards, so a fetch that fails half way changes
  // neither the cache nor the result.
  std::vector<Row> rows;
  // A failed execute skips the loop and keeps its code; otherwise the loop ends with TZE_FINISHED
  // after the last row or with the code of a failed fetch.
  while (rc == 0 && (rc = st.fetch()) == 0) {
    Row r;
    int c = 1;
    // The counter c absorbs the optional first column: the owner is column 1 without the database
    // name and column 2 with it.
    if (with_database) r.database = st.text(c++);
    r.owner = st.text(c++);
    r.table = st.text(c++);
    r.column = st.text(c++);
    r.column_id = st.int32(c++);
    // For a nullable column c is tested and read first and steps on afterwards, so both calls see
    // the same column.
    r.index_id = st.is_null(c) ? 0 : st.int32(c);
    ++c;
    r.registration_id = st.int32(c++);
    r.minimum_id = st.is_null(c) ? 0 : st.int32(c);
    ++c;
    r.keyword = st.text(c++);
    r.xflags = st.is_null(c) ? 0 : st.int32(c);
    rows.push_back(std::move(r));
  }
  if (rc != TZE_FINISHED) {
    if (stream != nullptr) DB_stream_set_xerr(stream, &conn->xerr);
    return rc;
  }
  for (const Row& r : rows) {
    _DB_XmlColumnCacheEntry* e = nullptr;
    if ((rc = cache_add(conn, r, &e)) != 0) return rc;
    // Every row has been cached by now, wanted or not. The break adds a row to the result once
    // even when several references name it, such as "*" and "NOTES".
    for (int i = 0; i < column_count; ++i) {
      if (reference_matches(conn, refs[i], r)) {
        result->push_back(e);
        break;
      }
    }
  }
  return 0;
}

// fetch_candidates reads these columns by position, so a change of order here needs the same
// change there. Only the leading database_name is optional.
U16 select_list(bool with_database) {
  return with_database ? u"SELECT r.database_name, r.owner,  r.table_name, x.column_name, x.column_id, x.index_id, "
                         u"x.registration_id,  x.minimum_id, x.config_keyword,x.xflags"
                       : u"SELECT r.owner,  r.table_name, x.column_name, x.column_id, x.index_id, "
                         u"x.registration_id,  x.minimum_id, x.config_keyword,x.xflags";
}

// The aliases r and x are the ones select_list and the WHERE clauses use, and the blank at the end
// lets callers append "WHERE" directly.
U16 from_clause(_DB_InstanceRecord* conn) {
  char16_t registry[DB_SQL_NAME_LEN], columns[DB_SQL_NAME_LEN];
  db_make_registration_table_name(conn, registry);
  db_make_xmlcolumns_table_name(conn, columns);
  return U16(u" FROM ") + registry + u" r, " + columns + u" x ";
}

// S_refresh_xml_in_cache: reads the entry again when the XML stamp moved; no row empties it.
int refresh(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_XmlColumnCacheEntry* e) {
  time_t tlm = 0;
  db_xml_get_TLM(conn, &tlm);
  // Entries made by cache_add start with stamp 0, and db_xml_get_TLM reports 0, so they count as
  // current and the read below is passed over.
  if (int(tlm) == e->stamp) return 0;
  bool with_db = e->database[0] != 0;
  U16 sql = select_list(with_db) + from_clause(conn) +
            u"WHERE r.registration_id = x.registration_id AND r.owner = ? AND r.table_name = ?";
  // The bound texts follow the order of the question marks: owner, table, then the database when
  // the entry names one.
  std::vector<U16> binds{e->owner, e->table};
  if (with_db) {
    sql += u" AND r.database_name = ?";
    binds.push_back(e->database);
  }
  std::vector<_DB_XmlColumnCacheEntry*> found;
  // The query returns all XML columns of the table and each is cached again, but only the entry's
  // own column counts as found.
  const char16_t* ref = e->column;
  int rc = fetch_candidates(conn, stream, sql, binds, with_db, 1, &ref, &found);
  if (rc != 0) return rc;
  // The emptied entry stays linked, because db_construct_xml_cache is walking the list through it
  // and still needs its next pointer.
  if (found.empty()) {
    e->table[0] = e->owner[0] = e->column[0] = e->database[0] = e->config_keyword[0] = 0;
    e->column_id = e->registration_id = e->minimum_id = e->xflags = 0;
    DB_xmlindex_free_tags(&e->index_info);
    std::memset(&e->index_info, 0, sizeof e->index_info);
  }
  // An emptied entry is stamped as well, so the catalogue is not asked about it again for the same
  // stamp.
  e->stamp = int(tlm);
  return 0;
}

// An instance made without XML column storage has no XML-columns table, and so no XML column. Asked first so
// that no failing read spoils the caller's transaction.
// The catalogue is read under the statement's snapshot (to_regclass may answer from a stale cache).
int catalogue_exists(_DB_InstanceRecord* conn, bool* exists) {
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u"SELECT count(*)::int FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
             u"n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ?");
  // Both texts live in locals so that the views bound below stay valid until the statement has
  // run.
  const U16 schema = db_widen(DB_ADMIN_OWNER), table = u"tze_xml_columns";
  st.bind(std::u16string_view(schema)).bind(std::u16string_view(table));
  int rc = st.fetch_one();
  if (rc == 0) *exists = st.int32(1) != 0;
  return rc;
}

// A table whose registration cannot be read counts as one without XML columns, so an unregistered
// table causes no error here.
bool has_xml(_DB_InstanceRecord* conn, const char16_t* table) {
  _TZ_Registration reg{};
  return db_registration_get_by_name(conn, table, &reg) == 0 && (reg.object_flags & TZ_REG_XML) != 0;
}

}  // namespace

extern "C" {

// Tries the cache first and reads the catalogue only when that gives no full answer. The caller
// frees the array in *entries, but the entries it points to still belong to conn->xml_cache. No
// match is a success with count 0 and null entries.
int db_construct_xml_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int column_count,
                           const char16_t* const* column_refs, int table_count, const char16_t* const* tables,
                           int* count, _DB_XmlColumnCacheEntry*** entries) {
  if (conn == nullptr || count == nullptr || entries == nullptr || (column_count > 0 && column_refs == nullptr) ||
      (table_count > 0 && tables == nullptr))
    return TZE_INVALID_POINTER;
  *count = 0;
  *entries = nullptr;
  // A negative table_count is taken as 0, since its conversion to size_t would ask for an enormous
  // vector.
  std::vector<bool> xml(size_t(std::max(table_count, 0)));
  for (int t = 0; t < table_count; ++t) xml[size_t(t)] = has_xml(conn, tables[t]);

  // From the cache: every table without XML columns is covered; one with them when an entry holds it.
  std::vector<_DB_XmlColumnCacheEntry*> result;
  std::vector<bool> covered(xml.size());
  for (int t = 0; t < table_count; ++t) covered[size_t(t)] = !xml[size_t(t)];
  for (_DB_XmlColumnCacheEntry* e = conn->xml_cache; e != nullptr; e = e->next) {
    for (int t = 0; t < table_count; ++t) {
      if (!xml[size_t(t)]) continue;
      char16_t db[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {};
      // A name that does not parse leaves its table uncovered and is no error yet. The catalogue
      // pass parses it again and returns the code.
      if (db_parse_table_name(conn, tables[t], conn->current_user, db, owner, table) != 0) continue;
      if (!db_are_tables_equal(owner, table, nullptr, e->owner, e->table, nullptr)) continue;
      if (int rc = refresh(conn, stream, e); rc != 0) return rc;
      covered[size_t(t)] = true;
      // An entry that refresh has just emptied still covers its table, as the catalogue was asked
      // a moment ago, but it cannot be a result.
      if (e->column[0] == 0) continue;
      Row row{e->database, e->owner, e->table, e->column, e->config_keyword};
      for (int i = 0; i < column_count; ++i) {
        if (reference_matches(conn, column_refs[i], row)) {
          result.push_back(e);
          break;
        }
      }
    }
  }
  bool all = true;
  for (bool c : covered) all = all && c;
  bool any_xml = false;
  for (bool x : xml) any_xml = any_xml || x;
  // Covered tables alone are not enough, because one cached column covers its whole table. If
  // db_xml_cache_add stored only BODY and the caller asks for NOTES, the table is covered and the
  // result empty, so the catalogue must decide.
  if (!(all && !result.empty())) {
    // Matches from the cache are dropped because the catalogue read finds them again and would
    // list them twice.
    result.clear();
    // From the catalogue, for the tables with XML columns.
    bool catalogue = false;
    if (any_xml) {
      if (int rc = catalogue_exists(conn, &catalogue); rc != 0) {
        if (stream != nullptr) DB_stream_set_xerr(stream, &conn->xerr);
        return rc;
      }
    }
    if (catalogue) {
      U16 cond;
      std::vector<U16> binds;
      bool with_db = false;
      for (int t = 0; t < table_count; ++t) {
        if (!xml[size_t(t)]) continue;
        char16_t db[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {};
        if (int rc = db_parse_table_name(conn, tables[t], conn->current_user, db, owner, table); rc != 0) return rc;
        if (!cond.empty()) cond += u" OR ";
        // Each table adds one bracketed pair, so two tables give "(...) OR (...)", with the binds
        // in the order of the marks: table before owner, then the database if named.
        cond += u"(r.table_name = ? AND r.owner = ?";
        binds.push_back(table);
        binds.push_back(owner);
        if (db[0] != 0 && std::char_traits<char16_t>::length(tables[t]) > 0 &&
            std::u16string_view(tables[t]).find(u':') != std::u16string_view::npos) {
          cond += u" AND r.database_name = ?";
          binds.push_back(db);
          // One table with a named database is enough to select database_name for all rows, since
          // they share one select list.
          with_db = true;
        }
        cond += u")";
      }
      // The outer brackets keep the join condition over all the OR terms; without them the second
      // table would pair with every registration. The condition cannot be empty, as catalogue is
      // true only when some table has XML columns.
      U16 sql = select_list(with_db) + from_clause(conn) + u"WHERE r.registration_id = x.registration_id AND (" +
                cond + u")";
      if (int rc = fetch_candidates(conn, stream, sql, binds, with_db, column_count, column_refs, &result); rc != 0)
        return rc;
    }
  }
  // Returning early also avoids a calloc of size 0, whose null result would read as out of memory.
  if (result.empty()) return 0;
  auto* out = static_cast<_DB_XmlColumnCacheEntry**>(std::calloc(result.size(), sizeof(_DB_XmlColumnCacheEntry*)));
  if (out == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(out, result.data(), result.size() * sizeof(_DB_XmlColumnCacheEntry*));
  *count = int(result.size());
  *entries = out;
  return 0;
}

// Asks for one column of one registered table. With no stream to fill, errors stay on the
// connection; conn, count and entries are checked by the call below.
int db_construct_xml_cache_for(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column_ref,
                               int* count, _DB_XmlColumnCacheEntry*** entries) {
  if (reg == nullptr || column_ref == nullptr) return TZE_INVALID_POINTER;
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
  const char16_t* refs[] = {column_ref};
  const char16_t* tables[] = {table};
  return db_construct_xml_cache(conn, nullptr, 1, refs, 1, tables, count, entries);
}

int db_xml_cache_add(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, int registration_id) {
  if (conn == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  char16_t db[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {};
  if (int rc = db_parse_table_name(conn, column->table, conn->current_user, db, owner, table); rc != 0) return rc;
  // The parser fills in the current database, so db is kept only when the caller's name has a
  // colon. Otherwise the row stays without a database and matches in any.
  Row row{std::u16string_view(column->table).find(u':') != std::u16string_view::npos ? U16(db) : U16(), owner, table,
          column->column, column->config_keyword};
  row.column_id = column->column_id;
  row.index_id = column->index_info != nullptr ? column->index_info->index_id : 0;
  row.registration_id = registration_id;
  row.minimum_id = column->minimum_id;
  row.xflags = column->xflags;
  _DB_XmlColumnCacheEntry* e = nullptr;
  return cache_add(conn, row, &e);
}

int db_xml_cache_delete(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column) {
  if (conn == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  char16_t db[DB_NAME_DATABASE_LEN] = {}, owner[DB_NAME_OWNER_LEN] = {}, table[DB_NAME_TABLE_LEN] = {};
  if (int rc = db_parse_table_name(conn, column->table, conn->current_user, db, owner, table); rc != 0) return rc;
  bool with_db = std::u16string_view(column->table).find(u':') != std::u16string_view::npos;
  // The link is the pointer that leads to the entry, either the list head or a next field, so
  // unlinking needs no special case for the first one.
  for (_DB_XmlColumnCacheEntry** link = &conn->xml_cache; *link != nullptr; link = &(*link)->next) {
    _DB_XmlColumnCacheEntry* e = *link;
    if (!db_are_tables_equal(owner, table, with_db ? db : nullptr, e->owner, e->table,
                             with_db ? e->database : nullptr) ||
        TZS_wstrcasecmp(e->column, column->column) != 0)
      continue;
    *link = e->next;
    // Arrays handed out by db_construct_xml_cache point to the entries themselves, so one that
    // holds this entry must not be used afterwards.
    free_entry(e);
    return 0;
  }
  // A column that is not cached is no error.
  return 0;
}

void db_xml_cache_free(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  // The head moves on before its entry is freed, so the list ends empty and a second call does
  // nothing.
  while (conn->xml_cache != nullptr) {
    _DB_XmlColumnCacheEntry* e = conn->xml_cache;
    conn->xml_cache = e->next;
    free_entry(e);
  }
}

}  // extern "C"
