// pg_codec.h: values between PostgreSQL's wire formats (binary and text) and the C buffers that the
// layer's callers bind. Every conversion of the statement layer goes through here: decoding a result
// field, converting it to a bound C type, encoding a bound C value as a parameter, and the one UTF-8 <->
// UTF-16 conversion of the layer (text is UTF-8 on the wire and UTF-16 in the layer).
//
// Pure functions: no I/O, no global state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sql_codes.h"

// Type OIDs of the built-in types the layer knows by number.
enum : uint32_t {
  PG_BOOL = 16,
  PG_BYTEA = 17,
  PG_CHAR = 18,
  PG_NAME = 19,
  PG_INT8 = 20,
  PG_INT2 = 21,
  PG_INT4 = 23,
  PG_TEXT = 25,
  PG_OID = 26,
  PG_JSON = 114,
  PG_XML = 142,
  PG_FLOAT4 = 700,
  PG_FLOAT8 = 701,
  PG_UNKNOWN = 705,
  PG_VOID = 2278,
  PG_BPCHAR = 1042,
  PG_VARCHAR = 1043,
  PG_DATE = 1082,
  PG_TIME = 1083,
  PG_TIMESTAMP = 1114,
  PG_TIMESTAMPTZ = 1184,
  PG_INTERVAL = 1186,
  PG_NUMERIC = 1700,
  PG_UUID = 2950,
  PG_JSONB = 3802,
};

// A field as decoded from the wire, before conversion to a C type. Views point into the result or into
// the scratch string given to pg_decode, so a value lives as long as both.
struct PgValue {
  enum Kind : uint8_t { Null, Bool, Int, Float, Numeric, Text, Bytes, Date, Time, Timestamp };
  Kind kind = Null;
  int64_t i = 0;        // Bool 0/1; Int; Date: days from 2000-01-01; Time: microseconds from midnight;
                        // Timestamp: microseconds from 2000-01-01 00:00:00 (wall time, no zone).
                        // Date and Timestamp use INT64_MIN / INT64_MAX (Date: INT32_MIN / INT32_MAX) for
                        // -infinity / infinity, as the server does.
  double d = 0;         // Float
  std::string_view s;   // Text: UTF-8 bytes; Bytes: raw bytes; Numeric: decimal text as the server writes it
                        // ("-12.50", "0.000", "NaN", "Infinity", "-Infinity")
};

// ---- Results ----

// Whether fields of type `oid` are decoded from the binary format (every type of the enum above except
// PG_TIMESTAMPTZ, PG_INTERVAL and PG_UNKNOWN; other OIDs are read as text only). PG_VOID decodes to an
// empty Text.
bool pg_binary_decodable(uint32_t oid);

// Decodes one non-null field of type `oid` in format `fmt` (1 binary, 0 text). Binary: the types of
// pg_binary_decodable. Text: every type; the known ones parse to their kind (int types Int, float types
// Float, numeric Numeric, bool Bool ('t'/'f'), bytea Bytes (hex "\x…" or escape form), date Date, time
// Time, timestamp and timestamptz Timestamp (the zone offset of timestamptz text is dropped: the value is
// the server's wall time), "infinity"/"-infinity" for dates and timestamps), every other OID Text.
// `scratch` receives text that the value points to. Returns false on a malformed field.
bool pg_decode(uint32_t oid, int fmt, const char* data, int len, PgValue* v, std::string* scratch);

// Converts a decoded value to the C type `c_type` into buf (capacity buflen bytes), as a fetch into a
// bound column or a piecewise read does. *ind receives the value's length in bytes in the C type (before
// any truncation) for character and binary C types, the fixed size otherwise, SQL_NULL_DATA for Null.
// Character and binary C types are delivered from byte `*offset` on and *offset is advanced by what was
// delivered, so repeated calls read a long value in pieces; *ind is then the length remaining from the
// offset. SQL_C_CHAR is UTF-8, SQL_C_WCHAR UTF-16; both are terminated within buflen (a unit / byte of
// buflen is kept for the terminator) and never split a code point's UTF-8 sequence or a surrogate pair.
// SQL_C_CHAR / SQL_C_WCHAR of a non-text value get its text form (numbers as the server writes them,
// dates "YYYY-MM-DD", times "HH:MM:SS", timestamps "YYYY-MM-DD HH:MM:SS[.ffffff]", bool "1"/"0", bytea
// as hex digits). SQL_C_BINARY gets raw bytes (text as UTF-8). Numeric C types accept Int, Float, Numeric,
// Bool and Text holding a number; date and time C types accept Date, Time, Timestamp and Text in ISO form.
// Returns SQL_SUCCESS; SQL_SUCCESS_WITH_INFO when a character/binary value was cut (*sqlstate "01004") or
// a fraction dropped ("01S07"); SQL_NO_DATA when a piecewise read is already past the end; SQL_ERROR with
// *sqlstate "22003" (out of the C type's range), "22018" (text that is not a number or date), "22007"
// (invalid date/time) or "07006" (a conversion that does not exist, for example bytes to an integer).
// buf may be null for a length-only call (then only *ind is set).
SQLRETURN pg_to_c(const PgValue& v, SQLSMALLINT c_type, void* buf, SQLLEN buflen, SQLLEN* ind, SQLLEN* offset,
                  const char** sqlstate);

// pg_decode and pg_to_c in one step for the conversions a fetch meets on every row: a binary int2, int4 or
// int8 field (length checked) into a signed integer C type at least as wide, which cannot fail. Writes buf
// (when not null) and *ind as pg_to_c would and returns true; false leaves both alone (take the two steps).
bool pg_fixed_to_c(uint32_t oid, int fmt, const char* data, int len, SQLSMALLINT c_type, void* buf, SQLLEN* ind);

// ---- Parameters ----

// The type OID declared for a parameter bound with SQL type `sql_type` and C type `c_type`:
// SQL_SMALLINT/TINYINT int2, SQL_INTEGER int4, SQL_BIGINT int8, SQL_REAL float4, SQL_FLOAT/SQL_DOUBLE float8,
// SQL_NUMERIC/SQL_DECIMAL numeric, SQL_BIT bool, SQL_BINARY/VARBINARY/LONGVARBINARY bytea, SQL_TYPE_DATE
// date, SQL_TYPE_TIME time, SQL_TYPE_TIMESTAMP timestamp; character SQL types and anything else 0 (the
// server infers the type from the statement; the value is sent as text).
uint32_t pg_param_oid(SQLSMALLINT sql_type, SQLSMALLINT c_type);

// Encodes one non-null C value as a parameter of declared type `oid` (from pg_param_oid).
// `len` is the value's length in bytes for character and binary C types (terminator excluded; the
// caller resolves SQL_NTS), ignored for fixed-size types. Character C types are sent as text in UTF-8
// (*fmt 0), whatever the OID. Other C types are encoded in the OID's binary format (*fmt 1): integers
// to int2/int4/int8 (range checked), floats, numeric (from integers and doubles; NaN and infinities
// kept), bool, dates and times to date/time/timestamp, bytes to bytea; to OID 0 they go as text (*fmt 0).
// SQL_C_BINARY to bytea sets *direct to the caller's buffer and leaves *out empty (no copy).
// Returns SQL_SUCCESS, or SQL_ERROR with *sqlstate "22003" (out of range), "22008"/"22007" (invalid date
// or time), "07006" (no such conversion) or "22018".
SQLRETURN pg_from_c(SQLSMALLINT c_type, const void* buf, SQLLEN len, uint32_t oid, std::string* out, int* fmt,
                    const char** direct, const char** sqlstate);

// ---- Text ----

// UTF-8 <-> UTF-16 with explicit lengths. Invalid UTF-8 becomes U+FFFD; a lone surrogate in UTF-16 becomes
// U+FFFD in UTF-8. The appending forms never fail.
void pg_utf8_to_utf16(std::string_view in, std::u16string* out);
void pg_utf16_to_utf8(std::u16string_view in, std::string* out);
// The first max_chars characters of `in` as big-endian UTF-16 units into out (room for 2 * min(in.size(),
// 2 * max_chars) bytes): a NUL character ends the text, as it ends a wide-character value read from its buffer.
// The units written.
size_t pg_utf8_prefix_to_utf16be(std::string_view in, size_t max_chars, unsigned char* out);
// Units of UTF-16 that `in` converts to.
size_t pg_utf16_length(std::string_view in);
