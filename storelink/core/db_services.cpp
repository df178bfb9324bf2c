// db_services.cpp: current database, date conversions, grants, identifier checks, bound IN lists,
// single-integer queries and statistics, a stream's query copy and a layer's row-id column. Names that reach
// SQL here are always quoted by the naming helpers; list values are always bound, never written into the text.
#include "core/db_services.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "svrsys/codepage.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// Both the ODBC 2 and the ODBC 3 type codes are taken. A code that is neither a date nor a time is
// handled as a timestamp by the two converters below.
bool is_date(int c_type) { return c_type == SQL_C_DATE || c_type == SQL_C_TYPE_DATE; }
bool is_time(int c_type) { return c_type == SQL_C_TIME || c_type == SQL_C_TYPE_TIME; }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// For 1 March 2024 this gives 59 + 1 - 1 + 1 = 60, the last 1 being the leap day. A month outside
// 1 to 12 answers 0 and never reaches the table.
int day_of_year(int year, int month, int day) {  // 0-based
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1 || month > 12) return 0;
  return before[month - 1] + day - 1 + ((month > 2 && leap(year)) ? 1 : 0);
}

// January and February count with the year before, so a leap day falls at the end of the counted
// year. 1 March 2024: 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a Friday.
int day_of_week(int year, int month, int day) {  // 0 = Sunday
  static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 1 || month > 12) return 0;
  if (month < 3) year -= 1;
  int w = (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
  // C++ keeps the sign of the dividend in a remainder, so a negative year can give a negative w;
  // this moves it back into 0 to 6.
  return w < 0 ? w + 7 : w;
}

// struct tm counts years from 1900 and months from 0, while ODBC gives the calendar year and
// months from 1: March 2024 is stored as 124 and 2. The weekday and day of the year are worked out
// from the unshifted values.
void fill_date(struct tm* out, int year, int month, int day) {
  out->tm_year = year - 1900;
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_wday = day_of_week(year, month, day);
  out->tm_yday = day_of_year(year, month, day);
}

// Beyond letters and digits, names may hold Thai characters (vowel and tone signs among them),
// zero-width characters and text direction marks, and a few punctuation signs. The first character
// follows the stricter rule in DB_check_identifier.
bool accepted_after_first(int32_t cp) {
  if (TZS_wisalnum(cp) != 0) return true;
  if (cp >= 0x0E01 && cp <= 0x0E7F) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) return true;
  return cp == u'_' || cp == u':' || cp == u'$' || cp == u'@' || cp == u'#' || cp == u'.';
}

// Decodes the code point at s[i] (a surrogate pair in either order of discovery); *step = units used.
int32_t code_point_at(const char16_t* s, size_t i, size_t* step) {
  char16_t c = s[i];
  *step = 1;
  // Only a high surrogate followed by a low one is joined; a lone surrogate comes back as it is,
  // with step 1. Looking at s[i + 1] stays inside the text, since a high surrogate is not the
  // terminator.
  if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    *step = 2;
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  return c;
}

// A routine's argument list goes into the GRANT text unquoted, because quoting would turn its type
// names into one identifier. Hence this fixed list of characters, which leaves out quotes and
// semicolons.
bool allowed_argument_char(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ' ||
         c == u'_' || c == u',' || c == u'.' || c == u'(' || c == u')' || c == u'[' || c == u']';
}

// Appends to out instead of replacing it, so callers can build a statement piece by piece. On an
// error nothing is appended.
int quoted(_DB_InstanceRecord* conn, const U16& name, U16& out) {
  char16_t buf[DB_SQL_NAME_LEN];
  int rc = db_sql_identifier(conn, name.c_str(), 1, buf, DB_SQL_NAME_LEN);
  if (rc != 0) return rc;
  out += buf;
  return 0;
}

// ---- The stream's copy of a query description ----
// Every part is allocated through the support library (so tests can make any allocation fail) and is at
// least as wide as the layer's readers expect; a longer text is kept whole.
constexpr size_t TABLE_UNITS = 259;
constexpr size_t COLUMN_UNITS = 260;
constexpr size_t CLAUSE_UNITS = 1025;

// The size is worked out again at release instead of being stored. A text must therefore be freed
// with the min_units it was copied with, and its length must not change in between. With a minimum
// of 259, a 5-unit name takes 518 bytes and a 300-unit one 602.
size_t text_bytes(const char16_t* text, size_t min_units) {
  size_t len = text != nullptr ? TZS_wstrlen(text) : 0;
  return std::max(min_units, len + 1) * sizeof(char16_t);
}

char16_t* copy_text(const char16_t* src, size_t min_units) {
  auto* t = static_cast<char16_t*>(TZS_buffer_alloc(text_bytes(src, min_units)));
  // The terminator is not copied: the code relies on TZS_buffer_alloc handing out zeroed memory.
  // The same holds for a null source, whose copy is an empty text.
  if (t != nullptr && src != nullptr) std::memcpy(t, src, TZS_wstrlen(src) * sizeof(char16_t));
  return t;
}

void free_text(char16_t* t, size_t min_units) {
  if (t != nullptr) TZS_buffer_free(t, text_bytes(t, min_units));
}

// Null entries are passed over, so a partly filled array can be released too. count must be the
// number the array was allocated with, because the size of the array is computed from it.
void free_texts(char16_t** texts, int count, size_t min_units) {
  if (texts == nullptr) return;
  for (int i = 0; i < count; ++i) free_text(texts[i], min_units);
  TZS_buffer_free(texts, sizeof(char16_t*) * size_t(count));
}

// count texts of at least min_units each (a null source entry gives an empty text); null on no memory.
char16_t** copy_texts(char16_t* const* src, int count, size_t min_units) {
  auto** out = static_cast<char16_t**>(TZS_buffer_alloc(sizeof(char16_t*) * size_t(count)));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    out[i] = copy_text(src[i], min_units);
    if (out[i] == nullptr) {
      // The full count is passed, not i: the entries from i on are still null, and the array's own
      // size depends on count.
      free_texts(out, count, min_units);
      return nullptr;
    }
  }
  return out;
}

// Also takes a half-built copy, in which any part may still be null. The minimum widths here have
// to match those used in copy_queryinfo, part by part.
void free_queryinfo(_TZ_QueryInfo* q) {
  if (q == nullptr) return;
  if (q->construct != nullptr) {
    free_texts(q->construct->tables, q->construct->table_count, TABLE_UNITS);
    free_text(q->construct->where, 0);
    TZS_buffer_free(q->construct, sizeof *q->construct);
  }
  free_texts(q->columns, q->column_count, COLUMN_UNITS);
  free_text(q->logfile_name, 0);
  free_text(q->hint, 0);
  free_texts(q->clauses, q->clause_count, CLAUSE_UNITS);
  if (q->keyset != nullptr) TZS_buffer_free(q->keyset, sizeof *q->keyset);
  TZS_buffer_free(q, sizeof *q);
}

// Null and empty texts are treated alike: the copy holds a null pointer for both.
bool present(const char16_t* text) { return text != nullptr && text[0] != 0; }

// The copy, or null when memory ran out. Counts below 1 copy nothing.
_TZ_QueryInfo* copy_queryinfo(const _TZ_QueryInfo* q) {
  auto* c = static_cast<_TZ_QueryInfo*>(TZS_buffer_alloc(sizeof(_TZ_QueryInfo)));
  if (c == nullptr) return nullptr;
  // Allocated even when the source has no construct, because db_set_queryinfo reads the copy's
  // construct without testing it.
  c->construct = static_cast<_TZ_Construct*>(TZS_buffer_alloc(sizeof(_TZ_Construct)));
  bool ok = c->construct != nullptr;
  const _TZ_Construct* from = q->construct;
  if (ok && from != nullptr && from->table_count > 0 && from->tables != nullptr) {
    c->construct->tables = copy_texts(from->tables, from->table_count, TABLE_UNITS);
    ok = c->construct->tables != nullptr;
    // The count is set only once the array exists, so a failed copy never claims tables it does
    // not hold. Columns and clauses follow the same order.
    if (ok) c->construct->table_count = from->table_count;
  }
  // Once ok is false the later allocations are skipped, and the single test at the end releases
  // what was made so far.
  if (ok && from != nullptr && present(from->where)) ok = (c->construct->where = copy_text(from->where, 0)) != nullptr;
  if (ok && q->column_count > 0 && q->columns != nullptr) {
    c->columns = copy_texts(q->columns, q->column_count, COLUMN_UNITS);
    ok = c->columns != nullptr;
    if (ok) c->column_count = q->column_count;
  }
  c->query_type = q->query_type;
  if (ok && present(q->logfile_name)) ok = (c->logfile_name = copy_text(q->logfile_name, 0)) != nullptr;
  if (ok && present(q->hint)) {
    ok = (c->hint = copy_text(q->hint, 0)) != nullptr;
    // Only the copy is changed, never the caller's text. ok is tested first because the hint is
    // null when its allocation failed. Changing unit by unit keeps the length that free_text later
    // measures.
    for (char16_t* p = c->hint; ok && *p != 0; ++p) *p = TZS_wtoupper(*p);
  }
  // A null first clause means no clauses at all. Tables and columns differ here: a null entry
  // among them becomes an empty text.
  if (ok && q->clause_count > 0 && q->clauses != nullptr && q->clauses[0] != nullptr) {
    c->clauses = copy_texts(q->clauses, q->clause_count, CLAUSE_UNITS);
    ok = c->clauses != nullptr;
    if (ok) c->clause_count = q->clause_count;
  }
  c->query_option = q->query_option;
  if (ok && q->keyset != nullptr) {
    c->keyset = static_cast<_TZ_KeysetRef*>(TZS_buffer_alloc(sizeof(_TZ_KeysetRef)));
    ok = c->keyset != nullptr;
    // A plain struct assignment: whatever the struct points to is shared with the source, and
    // free_queryinfo releases only the struct itself.
    if (ok) *c->keyset = *q->keyset;
  }
  if (!ok) {
    free_queryinfo(c);
    return nullptr;
  }
  return c;
}

}  // namespace

extern "C" {

// The list has exactly one entry, the connection's own database. The caller takes over both the
// array and the string, each allocated with calloc. The outputs are written only on success.
int DB_database_list(_DB_InstanceRecord* conn, int* count, char16_t*** list) {
  if (conn == nullptr || count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  char16_t** arr = static_cast<char16_t**>(std::calloc(1, sizeof(char16_t*)));
  if (arr == nullptr) return TZE_OUT_OF_SVMEM;
  arr[0] = static_cast<char16_t*>(std::calloc(DB_DBMS_NAME_UNITS, sizeof(char16_t)));
  if (arr[0] == nullptr) {
    std::free(arr);
    return TZE_OUT_OF_SVMEM;
  }
  // One unit less than the buffer, so the last zero from calloc remains as the terminator.
  TZS_wstrncpy(arr[0], conn->database_name, DB_DBMS_NAME_UNITS - 1);
  *count = 1;
  *list = arr;
  return 0;
}

int DB_database_use(_DB_InstanceRecord* conn, const char16_t* name) {
  if (conn == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  // Nothing is switched: a name is accepted only when it is the connection's own database.
  if (name[0] == u' ') ++name;
  // An empty name, or one that is a single blank, also stands for the current database. The
  // comparisons ignore case.
  if (name[0] == 0 || TZS_wa_strcasecmp(name, "null=database") == 0 || TZS_wstrcasecmp(name, conn->database_name) == 0)
    return 0;
  return TZE_INVALID_DATABASE;
}

int DB_database_get_current(_DB_InstanceRecord* conn, char16_t* out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  TZS_wstrncpy(out, conn->database_name, DB_DATABASE_LEN - 1);
  // A name that fills the limit may arrive without a terminator, so it is set here. out needs room
  // for DB_DATABASE_LEN units.
  out[DB_DATABASE_LEN - 1] = 0;
  return 0;
}

// c_type alone decides which ODBC struct the pointer is read as, so it must be the type the value
// was fetched with. A timestamp's fraction is dropped, as struct tm has no field for it.
int db_dbms_to_tze_date(const void* odbc, struct tm* out, int c_type) {
  if (odbc == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  std::memset(out, 0, sizeof(*out));
  // A negative value tells the C library that daylight saving is unknown, so mktime works it out
  // itself; the zero left by memset would claim standard time.
  out->tm_isdst = -1;
  if (is_date(c_type)) {
    auto* d = static_cast<const SQL_DATE_STRUCT*>(odbc);
    fill_date(out, d->year, d->month, d->day);
  } else if (is_time(c_type)) {
    // The date fields stay zero for a pure time, tm_mday included, which is no valid day of the
    // month.
    auto* t = static_cast<const SQL_TIME_STRUCT*>(odbc);
    out->tm_hour = t->hour;
    out->tm_min = t->minute;
    out->tm_sec = t->second;
  } else {
    auto* ts = static_cast<const SQL_TIMESTAMP_STRUCT*>(odbc);
    fill_date(out, ts->year, ts->month, ts->day);
    out->tm_hour = ts->hour;
    out->tm_min = ts->minute;
    out->tm_sec = ts->second;
  }
  return 0;
}

// The reverse of db_dbms_to_tze_date. The fields are converted one by one without normalizing, so
// a tm_mon of 12 becomes month 13 instead of the next January. tm_wday, tm_yday and tm_isdst are
// ignored.
int db_tze_date_to_dbms(const struct tm* in, void* odbc, int c_type) {
  if (in == nullptr || odbc == nullptr) return TZE_INVALID_POINTER;
  if (is_date(c_type)) {
    auto* d = static_cast<SQL_DATE_STRUCT*>(odbc);
    d->year = static_cast<SQLSMALLINT>(in->tm_year + 1900);
    d->month = static_cast<SQLUSMALLINT>(in->tm_mon + 1);
    d->day = static_cast<SQLUSMALLINT>(in->tm_mday);
  } else if (is_time(c_type)) {
    auto* t = static_cast<SQL_TIME_STRUCT*>(odbc);
    t->hour = static_cast<SQLUSMALLINT>(in->tm_hour);
    t->minute = static_cast<SQLUSMALLINT>(in->tm_min);
    t->second = static_cast<SQLUSMALLINT>(in->tm_sec);
  } else {
    auto* ts = static_cast<SQL_TIMESTAMP_STRUCT*>(odbc);
    ts->year = static_cast<SQLSMALLINT>(in->tm_year + 1900);
    ts->month = static_cast<SQLUSMALLINT>(in->tm_mon + 1);
    ts->day = static_cast<SQLUSMALLINT>(in->tm_mday);
    ts->hour = static_cast<SQLUSMALLINT>(in->tm_hour);
    ts->minute = static_cast<SQLUSMALLINT>(in->tm_min);
    ts->second = static_cast<SQLUSMALLINT>(in->tm_sec);
    ts->fraction = 0;
  }
  return 0;
}

int db_transaction_commit(_DB_InstanceRecord* conn) { return db_commit_ddlsql(conn); }
int db_transaction_rollback(_DB_InstanceRecord* conn) { return db_rollback_ddlsql(conn); }

// Splits the text into name and argument list, then the name into qualifier and routine. With kind
// 1, geo.area(integer) becomes GRANT EXECUTE ON FUNCTION, the two names quoted separately with a
// dot between them, then (integer) unchanged. Null arguments answer TZE_INVALID_PARAM_VALUE here,
// not TZE_INVALID_POINTER.
int db_routine_grant_access(_DB_InstanceRecord* conn, const char16_t* routine, int kind, const char16_t* grantee,
                            int grant_option) {
  // PostgreSQL has no SPECIFIC or PROCEDURE form for our routines (they are functions); ROUTINE covers both.
  const char16_t* keyword;
  switch (kind) {
    case 1: keyword = u"FUNCTION"; break;
    case 2: case 3: case 4: keyword = u"ROUTINE"; break;
    default: return TZE_INVALID_PARAM_VALUE;
  }
  if (conn == nullptr || routine == nullptr || grantee == nullptr) return TZE_INVALID_PARAM_VALUE;
  U16 r = routine, args;
  size_t open = r.find(u'(');
  if (open != U16::npos) {
    // The closing parenthesis must be the very last character; even a blank after it is refused.
    // Blanks between the name and the opening parenthesis are trimmed later.
    if (r.back() != u')') return TZE_INVALID_PARAM_VALUE;
    args = r.substr(open);
    r = r.substr(0, open);
    for (char16_t c : args)
      if (!allowed_argument_char(c)) return TZE_INVALID_PARAM_VALUE;
  }
  while (!r.empty() && r.back() == u' ') r.pop_back();
  while (!r.empty() && r.front() == u' ') r.erase(0, 1);
  U16 sql = u"GRANT EXECUTE ON " + U16(keyword) + u" ";
  // The last dot outside double quotes separates the qualifier, so a dot within a quoted name does
  // not split it.
  const char16_t* dot = TZS_dstrrchr(r.c_str(), u'.', u'"', u'"');
  int rc = 0;
  if (dot != nullptr) {
    size_t at = static_cast<size_t>(dot - r.c_str());
    rc = quoted(conn, r.substr(0, at), sql);
    sql += u".";
    if (rc == 0) rc = quoted(conn, r.substr(at + 1), sql);
  } else {
    rc = quoted(conn, r, sql);
  }
  if (rc != 0) return rc;
  sql += args + u" TO ";
  // PUBLIC is a keyword in PostgreSQL's GRANT. Passed through the quoting helper it would name a
  // role instead.
  if (TZS_wa_strcasecmp(grantee, "PUBLIC") == 0) {
    sql += u"PUBLIC";
  } else if ((rc = quoted(conn, grantee, sql)) != 0) {
    return rc;
  }
  if (grant_option != 0) sql += u" WITH GRANT OPTION";
  return db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
}

// A null or empty name passes. The length is measured in UTF-8 bytes, as PostgreSQL limits names
// by bytes: 40 Cyrillic letters count as 80. The first character must be a letter or an
// underscore, so _a1 passes and 1a does not.
int DB_check_identifier(_DB_InstanceRecord*, const char16_t* name) {
  if (name == nullptr || name[0] == 0) return 0;
  if (db_name_utf8_bytes(name) > DB_NAME_MAX_BYTES) return TZE_INVALID_IDENTIFIER;
  size_t step = 1;
  int32_t first = code_point_at(name, 0, &step);
  if (TZS_wisalpha(first) == 0 && first != u'_') return TZE_INVALID_IDENTIFIER;
  // The body sets step again for each character, so i moves on by the units just read and never
  // lands in the middle of a surrogate pair.
  for (size_t i = step; name[i] != 0; i += step) {
    int32_t cp = code_point_at(name, i, &step);
    if (!accepted_after_first(cp)) return TZE_INVALID_IDENTIFIER;
  }
  return 0;
}

// The text "3, 14,7" gives the values 3, 14 and 7 and three "?" markers. On success the caller
// owns both arrays and gives them back through db_free_integer_bind_array; on failure the outputs
// are left untouched.
int db_gen_integer_bind_array(const char* text, int* count, int** values, char16_t*** markers) {
  if (text == nullptr) return TZE_FAILURE;
  if (count == nullptr || values == nullptr || markers == nullptr) return TZE_INVALID_POINTER;
  int n = 1;
  for (const char* p = text; *p != 0; ++p)
    if (*p == ',') ++n;
  int* vals = static_cast<int*>(std::calloc(static_cast<size_t>(n), sizeof(int)));
  char16_t** marks = static_cast<char16_t**>(std::calloc(static_cast<size_t>(n), sizeof(char16_t*)));
  if (vals == nullptr || marks == nullptr) {
    std::free(vals);
    std::free(marks);
    return TZE_OUT_OF_SVMEM;
  }
  const char* piece = text;
  for (int i = 0; i < n; ++i) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    long long v = std::strtoll(piece, nullptr, 10);
    // A value that does not fit would otherwise be bound as a different number.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      // The markers not yet made are null from calloc, so releasing all n is right at any point of
      // the loop.
      db_free_integer_bind_array(&vals, marks, n);
      return TZE_INVALID_PARAM_VALUE;
    }
    vals[i] = static_cast<int>(v);
    marks[i] = static_cast<char16_t*>(std::calloc(10, sizeof(char16_t)));
    if (marks[i] == nullptr) {
      db_free_integer_bind_array(&vals, marks, n);
      return TZE_OUT_OF_SVMEM;
    }
    marks[i][0] = u'?';
    const char* comma = std::strchr(piece, ',');
    piece = comma != nullptr ? comma + 1 : piece + std::strlen(piece);
  }
  *count = n;
  *values = vals;
  *markers = marks;
  return 0;
}

// Replaces the literal list after the column with parameter markers. For column id, "id IN (4,9)
// AND y = 1" becomes "id IN (?,?)  AND y = 1" with the values 4 and 9. The caller frees new_sql
// with free and the arrays with db_free_integer_bind_array.
int db_gen_bind_string(const char16_t* sql, const char16_t* column, int* count, int** values,
                       char16_t*** markers, char16_t** new_sql) {
  if (sql == nullptr || column == nullptr || count == nullptr || values == nullptr || markers == nullptr ||
      new_sql == nullptr)
    return TZE_INVALID_POINTER;
  // The search is literal: upper-case IN, one blank on each side of it, and the column in the same
  // case as in the statement.
  U16 text = sql, pattern = U16(column) + u" IN (";
  size_t at = text.find(pattern);
  if (at != U16::npos) {
    size_t first = at + pattern.size();
    // A letter straight after the parenthesis means a subquery such as SELECT, not a list of
    // numbers. The search then goes on once more for a later match.
    if (first < text.size() && TZS_wisalpha(text[first]) != 0) at = text.find(pattern, first + 1);
  }
  // No list is no error, but the outputs are not written. Callers must set them beforehand to tell
  // this case from a rewritten statement.
  if (at == U16::npos) return 0;
  size_t list_start = at + pattern.size();
  // Only the list itself is read: a comma after its ')' must not add values (and markers) to it.
  size_t close = text.find(u')', list_start);
  if (close == U16::npos) return TZE_INVALID_PARAM_VALUE;
  std::string list8;
  // A character outside ASCII becomes a question mark, which ends the number being parsed and
  // cannot be mistaken for a digit or a comma.
  for (size_t i = list_start; i < close; ++i) list8.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  int n = 0;
  int* vals = nullptr;
  char16_t** marks = nullptr;
  int rc = db_gen_integer_bind_array(list8.c_str(), &n, &vals, &marks);
  if (rc != 0) return rc;
  U16 out = text.substr(0, list_start);
  for (int i = 0; i < n; ++i) out += i == 0 ? u"?" : u",?";
  out += u") ";
  out += text.substr(close + 1);
  char16_t* result = static_cast<char16_t*>(std::malloc((out.size() + 1) * sizeof(char16_t)));
  if (result == nullptr) {
    db_free_integer_bind_array(&vals, marks, n);
    return TZE_OUT_OF_SVMEM;
  }
  std::copy(out.begin(), out.end(), result);
  result[out.size()] = 0;
  *count = n;
  *values = vals;
  *markers = marks;
  *new_sql = result;
  return 0;
}

// count must be the number of markers made. Only *values is reset to null; the caller's markers
// pointer keeps its old address and must not be used again.
void db_free_integer_bind_array(int** values, char16_t** markers, int count) {
  if (markers != nullptr) {
    for (int i = 0; i < count; ++i) std::free(markers[i]);
    std::free(markers);
  }
  if (values != nullptr) {
    std::free(*values);
    *values = nullptr;
  }
}

int db_fetch_int(_DB_InstanceRecord* conn, const char16_t* sql, int* out) {
  if (conn == nullptr || sql == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db::Statement st(conn);
  st.prepare(sql);
  int rc = st.fetch_one();
  if (rc == TZE_FINISHED) {
    // No row is this function's failure too: the extended error says so.
    db_cli_set_xerr(conn, st.record());
    // Set after db_cli_set_xerr, so the code is TZE_FINISHED whatever that call stored.
    conn->xerr.code = TZE_FINISHED;
  } else if (rc != 0 && TZS_wa_strcmp(st.record()->sqlstate, "S0002") == 0) {
    // S0002 is the ODBC 2 state for a table that was not found; callers get a code of its own for
    // it.
    rc = TZE_TABLE_NOEXIST;
  }
  // On any failure *out keeps the value it had.
  if (rc == 0) *out = st.int32(1);
  return rc;
}

// Only writes a line to the connection's log; no setting is changed here. A null connection is
// accepted and still answers 0.
int db_analyze_sql(_DB_InstanceRecord* conn, int on) {
  if (conn != nullptr)
    TZS_print_tzeerr(conn->errlog, 0, on != 0 ? "SQL Trace Facility On...\n" : "SQL Trace Facility Off...\n");
  return 0;
}

// Without a table the statement is a bare ANALYZE, which covers the whole current database, and
// the columns are ignored. With a table and the columns a and b, the quoted names follow it in
// parentheses.
int db_update_statistics(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* const* columns,
                         int column_count, int mode) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  U16 sql = u"ANALYZE";
  if (table != nullptr) {
    char16_t name[DB_SQL_NAME_LEN];
    int rc = db_sql_table_name_from_reference(conn, table, name, DB_SQL_NAME_LEN);
    if (rc != 0) return rc;
    sql += u" ";
    sql += name;
    for (int i = 0; columns != nullptr && i < column_count; ++i) {
      sql += i == 0 ? u" (" : u", ";
      rc = quoted(conn, columns[i] != nullptr ? columns[i] : u"", sql);
      if (rc != 0) return rc;
    }
    if (columns != nullptr && column_count > 0) sql += u")";
  }
  return db_execute_ddlsql(conn, sql.c_str(), 1, mode);
}

// Answers a pointer into the caller's own text, not a copy, so it lives only as long as the
// reference. "tze.parcels.shape" gives "shape"; a name without a dot comes back whole.
const char16_t* db_unqualified_spatial_column(const char16_t* reference) {
  if (reference == nullptr) return nullptr;
  const char16_t* dot = TZS_wstrrchr(reference, u'.');
  return dot != nullptr ? dot + 1 : reference;
}

int db_set_queryinfo(_DB_StreamRecord* s, const _TZ_QueryInfo* q) {
  if (q == nullptr) return TZE_QUERYINFO_NOT_INIT;
  if (s == nullptr) return TZE_INVALID_POINTER;
  if (q->keyset != nullptr) {
    // The keyset restricts the query through a join with the keyset table the connection made.
    if (s->conn == nullptr || s->conn->keyset == nullptr || s->conn->keyset->table_name[0] == 0)
      return TZE_KEYSET_NOT_CREATED;
  }
  // The new copy is made before the old one is released. When memory runs out the stream keeps its
  // earlier query, and q may even be the description the stream holds now.
  _TZ_QueryInfo* copy = copy_queryinfo(q);
  if (copy == nullptr) return TZE_OUT_OF_SVMEM;
  db_free_queryinfo_copy(s);
  s->query_build.query = copy;
  // The stream's table names, where clause and keyset point into the copy and are not owned
  // separately. They have to be cleared whenever the copy goes, as db_free_queryinfo_copy does.
  s->attr.table_count = copy->construct->table_count;
  s->attr.table_names = copy->construct->tables;
  s->attr.where = copy->construct->where;
  s->keyset = copy->keyset;
  s->keyset_id = copy->keyset != nullptr ? copy->keyset->keyset_id : -1;
  s->keyset_position = -1;
  return 0;
}

// Without a held copy this returns before touching the attributes, so table names or a where
// clause set by other means stay in place.
void db_free_queryinfo_copy(_DB_StreamRecord* s) {
  if (s == nullptr || s->query_build.query == nullptr) return;
  free_queryinfo(s->query_build.query);
  s->query_build.query = nullptr;
  s->attr.table_count = 0;
  s->attr.table_names = nullptr;
  s->attr.where = nullptr;
  s->keyset = nullptr;
  s->keyset_id = -1;
  s->keyset_position = -1;
}

int db_registration_get_by_name(_DB_InstanceRecord* conn, const char16_t* table, _TZ_Registration* reg) {
  if (conn == nullptr || table == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  const SV_CallbackRecord& cb = conn->callbacks;
  // The lookup belongs to the server behind the callbacks. A connection without one answers as if
  // the table were not registered.
  if (cb.server == nullptr || cb.registration_get_by_name == nullptr) return TZE_TABLE_NOREGISTERED;
  return cb.registration_get_by_name(cb.server, table, reg);
}

// Looks the layer's table up as owner.table and answers out, or null when the lookup fails, with
// out then unchanged. out needs room for TZ_REG_COLUMN_LEN units.
char16_t* DB_get_feature_identifier(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, char16_t* out) {
  if (conn == nullptr || layer == nullptr || out == nullptr) return nullptr;
  U16 table = U16(layer->owner) + u"." + U16(layer->table_name);
  _TZ_Registration reg{};
  if (db_registration_get_by_name(conn, table.c_str(), &reg) != 0) return nullptr;
  TZS_wstrncpy(out, reg.rowid_column, TZ_REG_COLUMN_LEN - 1);
  out[TZ_REG_COLUMN_LEN - 1] = 0;
  return out;
}

// From here on the functions do nothing and report success.
int DB_initialize_new_thread(_DB_InstanceRecord*) { return 0; }
int DB_check_special_privileges(_DB_InstanceRecord*) { return 0; }
// The three int outputs are not written, so a caller that reads them must set them first.
int DB_convert_binary_layer(_DB_InstanceRecord*, _DB_LayerRecord*, int, _TZ_Registration*, int*, int*, int*) {
  return 0;
}
int DB_convert_binary_table(_DB_InstanceRecord*, _TZ_Registration*, int) { return 0; }
int DB_stgeom_check_metadata(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int DB_stgeom_create_index(_DB_InstanceRecord*, _DB_LayerRecord*) { return 0; }
int S_fetch_and_discard_blobs(_DB_StreamRecord*) { return 0; }

}  // extern "C"
