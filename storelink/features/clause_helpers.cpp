// clause_helpers.cpp: select lists, log-file and keyset sources, their where elements and the envelope test
// of the state-select clauses, and the where-clause normalisers.
#include "features/clause_helpers.h"

#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/sql_string.h"
#include "core/state_select_params.h"
#include "features/logfile_interface.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

int add(_DB_SQLString* sql, const U16& text) { return db_SQLstring_concatW(sql, text.c_str()); }

// Only a to z are folded, so any other character has to match exactly. The loop stops at the first
// terminator, and the last comparison then tells whether both strings ended together: "AB" against
// "ABC" is false.
bool same_ascii_nocase(const char16_t* a, const char16_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char16_t x = *a >= u'a' && *a <= u'z' ? char16_t(*a - 32) : *a;
    char16_t y = *b >= u'a' && *b <= u'z' ? char16_t(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Tests a prefix only, with the same a to z folding. A text shorter than the word reaches its
// terminator inside the loop and gives false, so nothing is read beyond it.
bool starts_nocase(const char16_t* text, const char16_t* word) {
  size_t n = TZS_wstrlen(word);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == 0) return false;
    char16_t x = text[i] >= u'a' && text[i] <= u'z' ? char16_t(text[i] - 32) : text[i];
    char16_t y = word[i] >= u'a' && word[i] <= u'z' ? char16_t(word[i] - 32) : word[i];
    if (x != y) return false;
  }
  return true;
}

// The column part of a possibly qualified column reference, quoted.
int column_part(_DB_InstanceRecord* conn, const char16_t* reference, U16* out) {
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      column[DB_NAME_COLUMN_LEN];
  // Database, owner and table are parsed only to be dropped, because the callers put their own
  // alias in front. With gis.parcels.objectid only the quoted objectid comes back.
  int status = db_parse_column_name(conn, reference, conn->current_user, database, owner, table, column);
  if (status != 0) return status;
  *out = db_query_ident(conn, column);
  // An empty quoted name is how a refused identifier shows itself here, so it becomes an error
  // before it can leave a dangling "alias." in the SQL.
  return out->empty() ? TZE_INVALID_IDENTIFIER : 0;
}

}  // namespace

extern "C" {

// Appends the columns piece by piece, so a name refused midway leaves the earlier pieces in sql
// and the caller has to give the string up. With no columns the loop adds nothing and only the
// closing db_SQLstring_eol runs.
int S_add_column_list(_DB_InstanceRecord* conn, _DB_StreamRecord*, const _SV_StateSelectTable* entry,
                      const char16_t* alias, _DB_SQLString* sql) {
  if (conn == nullptr || entry == nullptr || alias == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  // Any alias that begins with b or B counts, not just the one-letter alias.
  bool business = alias[0] == u'b' || alias[0] == u'B';
  for (int i = 0; i < entry->column_count; ++i) {
    const char16_t* name = entry->column_names[i];
    U16 column = db_query_ident(conn, name);
    if (column.empty()) return TZE_INVALID_IDENTIFIER;
    // A leading blank in the alias means that the columns go unqualified. Only the first character
    // is looked at, so " x" behaves like " ".
    U16 prefix = alias[0] == u' ' ? U16(u" ") : U16(alias) + u".";
    // Under a b alias the state id is selected as the constant 0 in front of its own column name,
    // which then serves as the label: 0 "tze_state_id". Other aliases select the real column.
    if (business && same_ascii_nocase(name, u"TZE_STATE_ID")) prefix = u"0 ";
    // A comma follows every column but the last, which gets a blank so that the next clause can be
    // appended directly.
    U16 piece = prefix + column + (i + 1 < entry->column_count ? u"," : u" ");
    if (int status = add(sql, piece); status != 0) return status;
  }
  return db_SQLstring_eol(sql);
}

int S_add_spatial_column_list(_DB_InstanceRecord* conn, const _DB_SpatialConstraint* spatial, const char16_t* alias,
                              _DB_SQLString* sql) {
  if (conn == nullptr || spatial == nullptr || alias == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  U16 column = db_query_ident(conn, spatial->column);
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  return add(sql, U16(alias) + u"." + column);
}

// Adds no source to the FROM list: the envelope test of S_add_spatial_where_element reads the
// shape column itself and needs no further table.
int S_add_spatial_table_expression(_DB_InstanceRecord*, const _DB_SpatialConstraint*, _DB_SQLString*) { return 0; }

// Appends the overlap test of two boxes: on each axis the shape starts no later than the search
// box ends and ends no earlier than the box starts. Touching edges count: for a box from 10 to 20,
// a shape from 20 to 30 passes and one from 21 to 30 does not. The text opens with AND, so a
// condition has to stand before it.
int S_add_spatial_where_element(_DB_InstanceRecord* conn, const _DB_SpatialConstraint* spatial, const char16_t* alias,
                                _DB_SQLString* sql) {
  if (conn == nullptr || spatial == nullptr || alias == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  U16 c;
  if (int status = column_part(conn, spatial->column, &c); status != 0) return status;
  auto n = [](int32_t v) { return db_widen(std::to_string(v)); };
  U16 col = U16(alias) + u"." + c;
  // The envelope accessors of PostGIS.
  return add(sql, u" AND ST_XMin( " + col + u" ) <= " + n(spatial->maxx) + u" AND ST_YMin( " + col + u" ) <= " +
                      n(spatial->maxy) + u" AND  ST_XMax( " + col + u" ) >= " + n(spatial->minx) +
                      u" AND ST_YMax( " + col + u" ) >= " + n(spatial->miny) + u" ");
}

int S_add_logfile_query_expression(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, _DB_SQLString* sql, int, int) {
  if (conn == nullptr || log == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  // The data table by the log files' own storage rules (pool, session and standalone tables).
  char16_t data[DB_SQL_NAME_LEN];
  // Set by db_log_data_table. Nonzero restricts the rows to this log's logfile_data_id; zero takes
  // every row of the table.
  int by_data_id = 0;
  if (int status = db_log_data_table(conn, log, data, &by_data_id); status != 0) return status;
  // DISTINCT keeps a row id that was logged twice from doubling the joined row.
  U16 text = u" ( SELECT DISTINCT tze_row_id  FROM " + U16(data);
  if (by_data_id != 0)
    text += u" WHERE " + U16(data) + u".logfile_data_id = " + db_widen(std::to_string(log->logfile_data_id));
  // The LF alias is the one S_add_logfile_where_element joins on. The trailing comma means that
  // the caller has to append another source after this one.
  return add(sql, text + u" ) LF,");
}

int S_add_keyset_query_expression(_DB_InstanceRecord* conn, int registration_id, const _TZ_KeysetRef* keyset,
                                  _DB_SQLString* sql) {
  if (conn == nullptr || keyset == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  U16 column = db_query_ident(conn, keyset->column);
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  char16_t table[DB_SQL_NAME_LEN];
  db_make_keyset_table_name(conn, table);
  // The keyset id is written as a parameter marker, not as a number. DISTINCT again keeps repeated
  // keys from multiplying rows.
  int status = add(sql, u" ( SELECT DISTINCT " + column + u" FROM " + table + u" WHERE keyset_id = ? ) KS,");
  if (status != 0) return status;
  // Registered only once the marker is in the text, so a failed append leaves no parameter without
  // its marker.
  return db_add_state_select_param(conn, registration_id, DB_SSP_KEYSET);
}

int S_add_logfile_where_element(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, const char16_t* alias,
                                const char16_t* rowid_column, _DB_SQLString* sql) {
  if (conn == nullptr || log == nullptr || alias == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  // A log flagged with a named column joins on that column; otherwise the caller's row id column
  // is used. A null row id column is turned into an empty name on the next line.
  const char16_t* name = (log->flags & TZ_LOG_NAMED_COLUMN) != 0 ? log->column_name : rowid_column;
  U16 column = db_query_ident(conn, name != nullptr ? name : u"");
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  return add(sql, u" AND LF.tze_row_id = " + U16(alias) + u"." + column);
}

int S_add_keyset_where_element(_DB_InstanceRecord* conn, const _TZ_KeysetRef* keyset, const char16_t* alias,
                               _DB_SQLString* sql) {
  if (conn == nullptr || keyset == nullptr || alias == nullptr || sql == nullptr) return TZE_INVALID_POINTER;
  // The two sides are treated differently: the KS side quotes keyset->column as a whole, as the
  // subquery selects it, while key_column may be qualified and is cut down to its column part.
  U16 c, key = db_query_ident(conn, keyset->column);
  if (key.empty()) return TZE_INVALID_IDENTIFIER;
  if (int status = column_part(conn, keyset->key_column, &c); status != 0) return status;
  return add(sql, u" AND ( KS." + key + u" = " + U16(alias) + u"." + c + u") ");
}

// Returns a pointer into the caller's text, not a copy, so it lives only as long as that text.
// Null stands for no condition at all: a null, empty or blank clause, or a WHERE with nothing but
// blanks behind it.
const char16_t* db_leftjust_where_clause(const char16_t* where) {
  if (where == nullptr || where[0] == 0) return nullptr;
  const char16_t* p = where;
  while (*p == u' ' || *p == u'\t') ++p;
  // The word must be followed by a blank, so a bare "WHERE" or a column such as where_code is left
  // as it is.
  if (TZS_wstrlen(p) >= 6 && starts_nocase(p, u"where ")) {
    p += 6;
    while (*p == u' ' || *p == u'\t') ++p;
  }
  return *p == 0 ? nullptr : p;
}

int DB_sql_append_constraint(char16_t* where, const char16_t* constraint) {
  if (where == nullptr || constraint == nullptr) return 0;
  // This first pass only finds out whether the constraint holds anything; a blank one leaves where
  // unchanged. The pointer is reset below before the text is examined.
  const char16_t* p = constraint;
  while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
  if (*p == 0) return 0;
  U16 text = where;
  text += u" ";
  p = constraint;
  while (*p == u' ') ++p;
  // The six characters of "where " give way to "and ", since the clause being extended already has
  // its condition. A constraint opening with order, group or union is joined without "and"; any
  // other gets it.
  if (starts_nocase(p, u"where "))
    text += u"and " + U16(p + 6);
  else if (starts_nocase(p, u"order") || starts_nocase(p, u"group") || starts_nocase(p, u"union"))
    text += constraint;
  else
    text += u"and " + U16(constraint);
  // The new text is built apart and copied back with its terminator. No length is passed in, so
  // the buffer has to hold the old clause, the constraint, a joining blank, up to four characters
  // for "and " and the terminator.
  std::memcpy(where, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return 0;
}

}  // extern "C"
