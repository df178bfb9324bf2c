// sql_codes.h: the type codes, return codes, attributes and value structures of the layer's statement
// interface. They keep the numbers of the ODBC-style call interface that the layer's callers were written
// against (C types, SQL types, indicators), so a binding reads the same as it always has; the calls
// themselves are the layer's own (stmt_api.h) and run over libpq.
#pragma once

#include <cstdint>

// Scalar types of the interface.
using SQLSMALLINT = int16_t;
using SQLUSMALLINT = uint16_t;
using SQLINTEGER = int32_t;
using SQLUINTEGER = uint32_t;
using SQLBIGINT = int64_t;
using SQLUBIGINT = uint64_t;
using SQLLEN = int64_t;
using SQLULEN = uint64_t;
using SQLRETURN = int16_t;
using SQLPOINTER = void*;
using SQLDOUBLE = double;
using SQLREAL = float;

// Handles: a connection to PostgreSQL and a statement on it (stmt_api.h). Null is "none".
struct DB_PgConn;
struct DB_PgStmt;
using SQLHDBC = DB_PgConn*;
using SQLHSTMT = DB_PgStmt*;
#define SQL_NULL_HDBC nullptr
#define SQL_NULL_HSTMT nullptr

// Return codes of the statement calls.
enum : SQLRETURN {
  SQL_SUCCESS = 0,
  SQL_SUCCESS_WITH_INFO = 1,
  SQL_STILL_EXECUTING = 2,
  SQL_NO_DATA = 100,
  SQL_ERROR = -1,
  SQL_INVALID_HANDLE = -2,
};
#define SQL_SUCCEEDED(rc) (((rc) & (~1)) == 0)

// Length and indicator values.
constexpr SQLLEN SQL_NULL_DATA = -1;
constexpr SQLLEN SQL_NTS = -3;
constexpr SQLLEN SQL_NO_TOTAL = -4;

// Where diagnostics are read.
enum : SQLSMALLINT { SQL_HANDLE_DBC = 2, SQL_HANDLE_STMT = 3 };

// C types of bound buffers.
enum : SQLSMALLINT {
  SQL_C_CHAR = 1,
  SQL_C_NUMERIC = 2,
  SQL_C_LONG = 4,
  SQL_C_SHORT = 5,
  SQL_C_FLOAT = 7,
  SQL_C_DOUBLE = 8,
  SQL_C_DATE = 9,
  SQL_C_TIME = 10,
  SQL_C_TIMESTAMP = 11,
  SQL_C_TYPE_DATE = 91,
  SQL_C_TYPE_TIME = 92,
  SQL_C_TYPE_TIMESTAMP = 93,
  SQL_C_DEFAULT = 99,
  SQL_C_BINARY = -2,
  SQL_C_TINYINT = -6,
  SQL_C_BIT = -7,
  SQL_C_WCHAR = -8,
  SQL_C_SSHORT = -15,
  SQL_C_SLONG = -16,
  SQL_C_USHORT = -17,
  SQL_C_ULONG = -18,
  SQL_C_SBIGINT = -25,
  SQL_C_STINYINT = -26,
  SQL_C_UBIGINT = -27,
  SQL_C_UTINYINT = -28,
};

// SQL types of parameters and described columns.
enum : SQLSMALLINT {
  SQL_UNKNOWN_TYPE = 0,
  SQL_CHAR = 1,
  SQL_NUMERIC = 2,
  SQL_DECIMAL = 3,
  SQL_INTEGER = 4,
  SQL_SMALLINT = 5,
  SQL_FLOAT = 6,
  SQL_REAL = 7,
  SQL_DOUBLE = 8,
  SQL_DATETIME = 9,
  SQL_VARCHAR = 12,
  SQL_TYPE_DATE = 91,
  SQL_TYPE_TIME = 92,
  SQL_TYPE_TIMESTAMP = 93,
  SQL_LONGVARCHAR = -1,
  SQL_BINARY = -2,
  SQL_VARBINARY = -3,
  SQL_LONGVARBINARY = -4,
  SQL_BIGINT = -5,
  SQL_TINYINT = -6,
  SQL_BIT = -7,
  SQL_WCHAR = -8,
  SQL_WVARCHAR = -9,
  SQL_WLONGVARCHAR = -10,
  SQL_GUID = -11,
  // A variable user-defined type: a value bound with it and C type SQL_C_BINARY is the target's own binary
  // form, sent as it is (a geometry column takes EWKB), its type left to the server.
  DB_SQL_UDT_VAR = -104,
};

// Parameter directions.
enum : SQLSMALLINT { SQL_PARAM_INPUT = 1, SQL_PARAM_INPUT_OUTPUT = 2, SQL_PARAM_OUTPUT = 4 };

// Nullability of a described column.
enum : SQLSMALLINT { SQL_NO_NULLS = 0, SQL_NULLABLE = 1, SQL_NULLABLE_UNKNOWN = 2 };

// Statement attributes (db_stmt_set_attr).
enum : SQLINTEGER {
  SQL_ATTR_PARAM_STATUS_PTR = 20,     // SQLUSMALLINT per row of a parameter array
  SQL_ATTR_PARAMS_PROCESSED_PTR = 21, // SQLULEN: rows of the last parameter array that were attempted
  SQL_ATTR_PARAMSET_SIZE = 22,        // rows in a parameter array (1 = a single row)
  SQL_ATTR_ROWS_FETCHED_PTR = 26,     // SQLULEN: rows delivered by the last fetch
  SQL_ATTR_ROW_ARRAY_SIZE = 27,       // rows per fetch into column-wise arrays
};

// Per-row status words of a parameter array.
enum : SQLUSMALLINT { SQL_PARAM_SUCCESS = 0, SQL_PARAM_ERROR = 5, SQL_PARAM_UNUSED = 7 };

// Value structures of the date and time C types.
struct SQL_DATE_STRUCT {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
};

struct SQL_TIME_STRUCT {
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
};

struct SQL_TIMESTAMP_STRUCT {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;  // nanoseconds
};
