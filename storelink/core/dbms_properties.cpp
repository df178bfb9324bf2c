// dbms_properties.cpp: the constant answers about the DBMS and the per-connection DBMS clock.
// The reserved-word list keeps the client-facing list whole and adds the words PostgreSQL alone reserves.
#include "core/dbms_properties.h"


#include <cstdlib>
#include <cstring>
#include <string>

#include "core/db_services.h"
#include "core/layer_record.h"
#include "core/local_time.h"
#include "core/name_compare.h"
#include "core/error_report.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern "C" {

// The list is not sorted as a whole: one run ends at YEAR and a second starts at ANALYSE, so a
// search has to scan it all. An entry must fit, with its terminator, in the 32-unit strings
// make_list allocates; the longest now, DISTRIBUTESREFERENCES, has 21 characters. A missing comma
// would silently join two words into one.
const char* const SQLKeywords[] = {
    "ABSOLUTE", "ACCESS", "ACCESS_METHOD", "ADD", "AFTER", "AGGREGATE", "ALIGNMENT", "ALL", "ALL_ROWS",
    "ALLOCATE", "ALTER", "AND", "ANSI", "ANY", "APPEND", "AS", "ASC", "AT", "ATTACH", "AUDIT", "AUTHORIZATION",
    "AUTO", "AUTOFREE", "AVG", "AVOID_EXECUTE", "AVOID_SUBQF", "BEFORE", "BEGIN", "BETWEEN", "BINARY",
    "BOOLEAN", "BOTH", "BUFFERED", "BUILTIN", "BY", "BYTE", "CACHE", "CALL", "CANNOTHASH", "CARDINALITY",
    "CASCADE", "CASE", "CAST", "CHAR", "CHAR_LENGTH", "CHARACTER", "CHARACTER_LENGTH", "CHECK", "CLASS",
    "CLIENT", "CLOSE", "CLUSTER", "CLUSTERSIZE", "COARSE", "COBOL", "CODESET", "COLLECTION", "COLUMN", "COMMIT",
    "COMMITTED", "COMMUTATOR", "CONCURRENT", "CONNECT", "CONNECTION", "CONST", "CONSTRAINT", "CONSTRAINTS",
    "CONSTRUCTOR", "CONTINUE", "COPY", "COSTFUNC", "COUNT", "CRCOLS", "CREATE", "CURRENT", "CURSOR", "CYCLE",
    "DATABASE", "DATAFILES", "DATASKIP", "DATE", "DATETIME", "DAY", "DBA", "DBDATE", "DBMONEY", "DBPASSWORD",
    "DEALLOCATE", "DEBUG", "DEC", "DEC_T", "DECIMAL", "DECLARE", "DECODE", "DEFAULT", "DEFERRED",
    "DEFERRED_PREPARE", "DEFINE", "DELAY", "DELETE", "DELIMITER", "DELUXE", "DEREF", "DESC", "DESCRIBE",
    "DESCRIPTOR", "DETACH", "DIAGNOSTICS", "DIRTY", "DISABLED", "DISCONNECT", "DISTINCT", "DISTRIBUTEBINARY",
    "DISTRIBUTESREFERENCES", "DISTRIBUTIONS", "DOCUMENT", "DOMAIN", "DONOTDISTRIBUTE", "DORMANT", "DOUBLE",
    "DROP", "DTIME_T", "EACH", "ELIF", "ELSE", "END", "ENUM", "ENVIRONMENT", "ERROR", "ESCAPE", "EXCEPTION",
    "EXCLUSIVE", "EXEC", "EXECUTE", "EXECUTEANYWHERE", "EXISTS", "EXIT", "EXPLAIN", "EXPLICIT", "EXPRESS",
    "EXPRESSION", "EXTEND", "EXTENT", "EXTERN", "EXTERNAL", "FAR", "FETCH", "FILE", "FILLFACTOR", "FILTERING",
    "FIRST", "FIRST_ROWS", "FIXCHAR", "FIXED", "FLOAT", "FLUSH", "FOR", "FOREACH", "FOREIGN", "FORMAT",
    "FORTRAN", "FOUND", "FRACTION", "FRAGMENT", "FREE", "FROM", "FUNCTION", "GENERAL", "GET", "GK", "GLOBAL",
    "GO", "GOTO", "GRANT", "GROUP", "HANDLESNULLS", "HASH", "HAVING", "HIGH", "HOLD", "HOUR", "HYBRID", "IF",
    "IFX_INT8_T", "IFX_LO_CREATE_SPEC_T", "IFX_LO_STAT_T", "IMMEDIATE", "IMPLICIT", "IN", "INCREMENT", "INDEX",
    "INDEXES", "INDICATOR", "INFORMIX", "INIT", "INNER", "INSERT", "INT", "INT8", "INTEG", "INTEGER",
    "ITERATOR", "INTERNAL", "INTERNALLENGTH", "INTERVAL", "INTO", "INTRVL_T", "IS", "ISCANONICAL", "ISOLATION",
    "ITEM", "JOIN", "KEEP", "LABELEQ", "LABELGE", "LABELGLB", "LABELGT", "LABELLE", "LABELLT", "LABELLUB",
    "LABELTOSTRING", "LANGUAGE", "LAST", "LEADING", "LEFT", "LET", "LEVEL", "LIKE", "LIST", "LISTING", "LOC_T",
    "LOCALLOCATOR", "LOCK", "LOCKS", "LOG", "LONG", "LOW", "LOWER", "LVARCHAR", "MATCHES", "MAX", "MAXERRORS",
    "MAXLEN", "MAXVALUE", "MDY", "MEDIAN", "MEDIUM", "MEMORY_RESIDENT", "MIDDLE", "MIN", "MINUTE", "MINVALUE",
    "MODE", "MODERATE", "MODIFY", "MODULE", "MONEY", "MONTH", "MOUNTING", "MULTISET", "NAME", "NCHAR",
    "NEGATOR", "NEW", "NEXT", "NO", "NOCACHE", "NOCYCLE", "NOMAXVALUE", "NOMIGRATE", "NOMINVALUE",
    "NON_RESIDENT", "NONE", "NOORDER", "NORMAL", "NOT", "NOTEMPLATEARG", "NULL", "NUMERIC", "NVARCHAR", "NVL",
    "OCTET_LENGTH", "OF", "OFF", "OLD", "ON", "ONLY", "OPAQUE", "OPCLASS", "OPEN", "OPERATIONAL", "OPTICAL",
    "OPTIMIZATION", "OPTION", "OR", "ORDER", "OUT", "OUTER", "PAGE", "PARALLELIZABLE", "PARAMETER", "PASCAL",
    "PASSEDBYVALUE", "PDQPRIORITY", "PERCALL_COST", "PLI", "PLOAD", "PRECISION", "PREPARE", "PREVIOUS",
    "PRIMARY", "PRIOR", "PRIVATE", "PRIVILEGES", "PROCEDURE", "PUBLIC", "PUT", "RAISE", "RANGE", "RAW", "READ",
    "REAL", "RECORDEND", "REF", "REFERENCES", "REFERENCING", "REGISTER", "REJECTFILE", "RELATIVE", "RELEASE",
    "REMAINDER", "RENAME", "REOPTIMIZATION", "REPEATABLE", "REPLICATION", "RESERVE", "RESOLUTION", "RESOURCE",
    "RESTRICT", "RESUME", "RETAIN", "RETURN", "RETURNING", "RETURNS", "REUSE", "REVOKE", "ROBIN", "ROLE",
    "ROLLBACK", "ROLLFORWARD", "ROUND", "ROUTINE", "ROW", "ROWID", "ROWIDS", "ROWS", "SAMEAS", "SAMPLES",
    "SCHEDULE", "SCHEMA", "SCRATCH", "SCROLL", "SECOND", "SECONDARY", "SECTION", "SELCONST", "SELECT",
    "SELFUNC", "SEQUENCE", "SERIAL", "SERIAL8", "SERIALIZABLE", "SERVERUUID", "SESSION", "SET", "SHARE",
    "SHORT", "SIGNED", "SIZE", "SKALL", "SKINHIBIT", "SKSHOW", "SMALLFLOAT", "SMALLINT", "SOME", "SPECIFIC",
    "SQL", "SQLCODE", "SQLCONTEXT", "SQLERROR", "SQLWARNING", "STABILITY", "STACK", "STANDARD", "START",
    "STATIC", "STATISTICS", "STDEV", "STEP", "STOP", "STORAGE", "STRATEGIES", "STRING", "STRINGTOLABEL",
    "STRUCT", "STYLE", "SUBSTR", "SUBSTRING", "SUM", "SUPPORT", "SYNC", "SYNONYM", "SYSTEM", "TABLE", "TEMP",
    "TEXT", "THEN", "TIME", "TIMEOUT", "TO", "TODAY", "TRACE", "TRAILING", "TRANSACTION", "TRIGGER", "TRIGGERS",
    "TRIM", "TRUNCATE", "TYPEDEF", "UNCOMMITTED", "UNDER", "UNION", "UNIQUE", "UNITS", "UNLOCK", "UNSIGNED",
    "UPDATE", "USAGE", "USE_SUBQF", "USER", "USING", "VALUE", "VALUES", "VAR", "VARCHAR", "VARIABLE",
    "VARIANCE", "VARIANT", "VARYING", "VIEW", "VIOLATIONS", "VOID", "VOLATILE", "WAIT", "WARNING", "WHEN",
    "WHENEVER", "WHERE", "WHILE", "WITH", "WITHOUT", "WORK", "WRITE", "XLOAD", "XUNLOAD", "YEAR", "ANALYSE",
    "ANALYZE", "ARRAY", "ASYMMETRIC", "COLLATE", "COLLATION", "CONCURRENTLY", "CROSS", "CURRENT_CATALOG",
    "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "DEFERRABLE", "DO", "EXCEPT", "FALSE", "FREEZE", "FULL", "ILIKE", "INITIALLY", "INTERSECT", "ISNULL",
    "LATERAL", "LIMIT", "LOCALTIME", "LOCALTIMESTAMP", "NATURAL", "NOTNULL", "OFFSET", "OVERLAPS", "PLACING",
    "RIGHT", "SESSION_USER", "SIMILAR", "SYMMETRIC", "TABLESAMPLE", "TRUE", "VARIADIC", "VERBOSE", "WINDOW",
};
// Taken from the array itself, so it follows when words are added or removed.
const int KeywordCount = static_cast<int>(sizeof(SQLKeywords) / sizeof(SQLKeywords[0]));

// Callers get the names by position, so a slot without a function holds NONE instead of being left
// out, and inserting an entry would shift all those after it. Some entries are fragments, such as
// "TRIM(LEADING" with its open parenthesis. Fewer entries than DB_FUNCTION_NAME_COUNT would still
// compile but leave null pointers at the end, which make_list would pass to the copy.
const char* const DB_FunctionNames[DB_FUNCTION_NAME_COUNT] = {
    "UPPER", "LOWER", "CONCAT", "NONE", "LENGTH", "NONE", "NONE", "TRIM(LEADING", "NONE(TRAILING", "SUBSTR",
    "NONE",  "NONE",  "NONE",   "TRIM(BOTH", "NONE", "NONE", "NONE", "LN", "NONE", "LOG",
    "MOD",   "POWER", "NONE",   "NONE", "SINH", "COSH", "TANH", "NONE", "NONE", "NONE",
    "NONE",  "SIN",   "COS",    "TAN", "NONE", "NONE", "NONE", "ABS", "VARIANCE", "STDDEV",
    "AVG",   "COUNT", "MAX",    "MIN", "SUM", "NONE", "NONE", "CAST", "USER", "%",
    "_",     "NONE",  "NONE",   "\\", "NONE", "ESCAPE", ""};

}  // extern "C"

namespace {

// A new array of new 32-unit strings; on any failure everything is freed, *count = 0 and -12.
int make_list(const char* const* words, int n, int* count, char16_t*** list) {
  // On success the array and its strings belong to the caller, who gives them back through
  // DB_dbms_free_name_list. *list is set only at the end, so a failure leaves the caller's pointer
  // as it was.
  char16_t** arr = static_cast<char16_t**>(std::calloc(static_cast<size_t>(n), sizeof(char16_t*)));
  if (arr == nullptr) {
    *count = 0;
    return TZE_OUT_OF_SVMEM;
  }
  for (int i = 0; i < n; ++i) {
    arr[i] = static_cast<char16_t*>(std::calloc(DB_DBMS_NAME_UNITS, sizeof(char16_t)));
    if (arr[i] == nullptr) {
      // Passing i frees just the strings made so far: if the allocation at i = 3 fails, strings 0
      // to 2 and the array itself are released.
      DB_dbms_free_name_list(arr, i);
      *count = 0;
      return TZE_OUT_OF_SVMEM;
    }
    // The tables hold one-byte characters while callers receive 16-bit units, so each word is
    // widened as it is copied.
    TZS_wastrncpy(arr[i], words[i], DB_DBMS_NAME_UNITS, 0);
  }
  *list = arr;
  return 0;
}

// The size of buf is not known here, so the caller must provide room for the whole text and its
// terminator: 11 bytes for "PostgreSQL", 14 for "CLIENT_LOCALE". A null buf is skipped.
void copy8(char* buf, const char* text) {
  if (buf != nullptr) std::strcpy(buf, text);
}

}  // namespace

extern "C" {

int DB_dbms_get_name(char* buf) {
  copy8(buf, "PostgreSQL");
  return 0;
}

// The count is stored before the arguments are checked, so a call with a null list still learns
// it, although it gets TZE_INVALID_PARAM_VALUE back.
int DB_dbms_get_function_name(int* count, char16_t*** list) {
  if (count != nullptr) *count = DB_FUNCTION_NAME_COUNT;
  if (list == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  return make_list(DB_FunctionNames, DB_FUNCTION_NAME_COUNT, count, list);
}

// Unlike DB_dbms_get_function_name, this checks both pointers first and stores no count when the
// list is null.
int DB_dbms_get_reserved_keyword_list(int* count, char16_t*** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = KeywordCount;
  return make_list(SQLKeywords, KeywordCount, count, list);
}

// The count must be the one returned with the list, since the array carries no end mark. A null
// list is accepted, so the call can follow a failed request whose pointer began as null.
void DB_dbms_free_name_list(char16_t** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

// The mask 63 has the six lowest bits set. The separators take four units with the terminator,
// which the caller's buffer must hold.
int DB_dbms_get_qualify_rules(int* mask, char16_t* separators) {
  if (mask == nullptr || separators == nullptr) return TZE_INVALID_PARAM_VALUE;
  *mask = 63;
  TZS_wstrcpy(separators, u":..");
  return 0;
}

int DB_dbms_get_properties(void) { return 107; }

// The connection is not looked at, so the answer is the same for any of them, null included.
int DB_dbms_is_case_sensitive(_DB_InstanceRecord*) { return 0; }

// Each output may be null and is then skipped. When names is given it must have 14 rows; each is
// made empty by clearing its first unit, and the rest of the row is left as it was.
int DB_dbms_shape_attr_name(int* word, int* count, char16_t (*names)[DB_DBMS_NAME_UNITS]) {
  if (word != nullptr) *word = 0;
  if (count != nullptr) *count = 14;
  if (names != nullptr)
    for (int i = 0; i < 14; ++i) names[i][0] = 0;
  return 0;
}

// Attributes 1 to 12 give a function call on the layer's spatial column, and 13 gives the table's
// row id column. The caller's buffer must hold DB_SHAPE_ATTR_SQL_UNITS units.
int DB_dbms_shape_attr_name_resolve(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column,
                                    int attribute, char16_t* out) {
  if (conn == nullptr || table == nullptr || column == nullptr || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Emptied before the remaining checks, so an error after this point leaves an empty string and
  // not old text.
  out[0] = 0;
  if (attribute < 1 || attribute > 13) return TZE_INVALID_PARAM_VALUE;
  _DB_LayerRecord* layer = nullptr;
  // The lookup also runs for attribute 13, which does not use the layer, so a table and column
  // with no layer fail with the lookup's code for every attribute.
  if (int rc = DB_layer_get_info_by_table_name(conn, nullptr, table, column, conn->current_user, &layer)) return rc;
  if (attribute == 13) {
    _TZ_Registration reg{};
    if (int rc = db_registration_get_by_name(conn, table, &reg)) return rc;
    // Copying one unit less than the buffer and then setting the last unit keeps the result
    // terminated even when the name had to be cut.
    TZS_wstrncpy(out, reg.rowid_column, DB_SHAPE_ATTR_SQL_UNITS - 1);
    out[DB_SHAPE_ATTR_SQL_UNITS - 1] = 0;
    return 0;
  }
  std::u16string sql;
  // Attributes count from 1 and the table from 0, so attribute 1 reads entry 0 and attribute 12
  // reads entry 11. Widening character by character is enough for plain ASCII names.
  for (const char* c = DB_ShapeAttrFunctions[attribute - 1]; *c != 0; ++c) sql += char16_t(*c);
  sql += u'(';
  // The column name comes from the layer record found by the lookup, not from the column argument,
  // so the text uses the spelling stored there.
  sql += layer->spatial_column;
  sql += u')';
  TZS_wstrncpy(out, sql.c_str(), DB_SHAPE_ATTR_SQL_UNITS - 1);
  out[DB_SHAPE_ATTR_SQL_UNITS - 1] = 0;
  return 0;
}

int DB_get_dbms_nlsenv(char* buf) {
  copy8(buf, "CLIENT_LOCALE");
  return 0;
}

// Not interchangeable with DB_get_dbms_nlsenv, whose name differs only in word order: that one
// answers CLIENT_LOCALE.
int DB_dbms_get_nlsenv(char* buf) {
  copy8(buf, "DB2CODEPAGE");
  return 0;
}

int DB_database_version_get(_DB_InstanceRecord*, char16_t* out) {
  if (out != nullptr) TZS_wstrcpy(out, u"To be implemented.");
  return 0;
}

int DB_open_super_security(void) { return 0; }

int DB_connected_w_super_password(void) { return 1; }

// The server is asked once per connection. The difference between its clock and the local one is
// kept, and later calls add it to the local time without a query. If the DBMS is 5 seconds ahead,
// the offset is 5 and every later answer is local time plus 5.
int DB_dbms_current_time(_DB_InstanceRecord* conn, time_t* now) {
  if (conn == nullptr || now == nullptr) return TZE_INVALID_POINTER;
  *now = 0;
  // A marker value stands for "not asked yet" because 0 is a real offset, that of two clocks that
  // agree.
  if (conn->dbms_clock_offset != DB_DBMS_CLOCK_UNKNOWN) {
    *now = time(nullptr) + conn->dbms_clock_offset;
    return 0;
  }
  // LOCALTIMESTAMP, not CURRENT_TIMESTAMP: the clock is read as local wall time, like mktime expects.
  SQL_TIMESTAMP_STRUCT ts{};
  {
    // The inner block ends the statement as soon as the timestamp has been copied out, before the
    // conversion starts.
    db::Statement st(conn);
    // Precision 0 gives whole seconds, which is all a time_t holds here.
    st.prepare(u"SELECT LOCALTIMESTAMP(0)");
    // The offset is still unknown at this point, so after a failure the next call asks the server
    // again; *now stays 0.
    if (st.fetch_one() != 0) return TZE_DBMS_ERROR;
    ts = st.timestamp(1);
  }
  struct tm broken {};
  db_dbms_to_tze_date(&ts, &broken, SQL_C_TIMESTAMP);
  time_t dbms = db_local_mktime(&broken);
  *now = dbms;
  // The local clock is read after the answer has arrived, so a slow round trip lowers the stored
  // offset by about the time it took. The offset is not measured again later, so a clock changed
  // afterwards goes unnoticed on this connection.
  conn->dbms_clock_offset = static_cast<int>(dbms - time(nullptr));
  return 0;
}

}  // extern "C"
