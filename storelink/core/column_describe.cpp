// column_describe.cpp: describing tables and prepared SELECTs into column definitions, buffer lengths and bind
// C types; the spatial kind of geometry columns; the column tests of a stream; the server's type names.
// Every name reaches the server bound or quoted; the process-wide type-name cache is guarded by a mutex.
#include "core/column_describe.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/cli_record.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "core/xml_describe.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The two numbers are built in and the same in each PostgreSQL database, so they can be constants.
// The number of the geometry type differs by database, which is why geometry_oid asks for it.
constexpr uint32_t kTextOid = 25;
constexpr uint32_t kVarcharOid = 1043;

// PostGIS kinds of a declared geometry type (the typmod's type bits) as spatial column types.
int spatial_type_of_postgis_kind(int kind) {
  // The result is the code that db_map_dbms_to_tze_type accepts as a spatial type, 20 to 31. Kind
  // 8 has no case of its own and falls to 31 like kind 0.
  switch (kind) {
    case 1: return 20;   // Point
    case 2: return 22;   // LineString
    case 3: return 24;   // Polygon
    case 4: return 28;   // MultiPoint
    case 5: return 29;   // MultiLineString
    case 6: return 30;   // MultiPolygon
    case 7: return 25;   // GeometryCollection
    case 9: return 21;   // CompoundCurve: a curve
    case 10: return 23;  // CurvePolygon: a surface
    case 11: return 27;  // MultiCurve
    case 12: return 26;  // MultiSurface
    default: return 31;  // Geometry, or a kind we have no code for
  }
}

// The geometry types 0..11 of our catalogue as spatial column types.
int spatial_type_of_geo_type(int geo_type) {
  // The index is the catalogue's number, whose order differs from PostGIS's: 7 here gives 28
  // (MultiPoint), while PostGIS kind 7 gives 25. The two mappings can't stand in for each other. A
  // number outside 0 to 11 becomes plain geometry, 31.
  static const int kTypes[12] = {31, 20, 21, 22, 23, 24, 25, 28, 27, 29, 26, 30};
  return geo_type >= 0 && geo_type < 12 ? kTypes[geo_type] : 31;
}

bool is_sqlstate(const char16_t* state, const char* want) { return db_sqlstate_is(state, want) != 0; }

// Only a missing table and a missing column get a code of their own; any other state is a general
// database error.
int map_describe_state(const char16_t* state) {
  if (is_sqlstate(state, "S0002")) return TZE_TABLE_NOEXIST;
  if (is_sqlstate(state, "S0022")) return TZE_ATTR_NOEXIST;
  return TZE_DBMS_ERROR;
}

// Grows the three parallel arrays by one zeroed entry. false when memory runs out (arrays kept).
template <typename C>
bool grow_one(int n, _DB_ColumnDefinition** defs, int** lengths, C** c_types) {
  // The result goes to a local first, because a failed realloc leaves the old block valid and
  // *defs must still point to it. If a later array fails, the earlier ones are one entry longer
  // than the caller's count. That does no harm, since callers raise their count only after success
  // and the arrays are freed whole.
  auto* d = static_cast<_DB_ColumnDefinition*>(std::realloc(*defs, sizeof(_DB_ColumnDefinition) * size_t(n + 1)));
  if (d == nullptr) return false;
  *defs = d;
  // realloc leaves the new entry undefined, and the mapping fills only some fields, or none for
  // negative decimals. Without the zeroes those fields would hold leftover memory.
  std::memset(&d[n], 0, sizeof d[n]);
  auto* l = static_cast<int*>(std::realloc(*lengths, sizeof(int) * size_t(n + 1)));
  if (l == nullptr) return false;
  *lengths = l;
  l[n] = 0;
  auto* c = static_cast<C*>(std::realloc(*c_types, sizeof(C) * size_t(n + 1)));
  if (c == nullptr) return false;
  *c_types = c;
  c[n] = 0;
  return true;
}

// The row-id types of step 5 of the table describe: the first column that is the registration's row-id
// column (the one name rule) is 1 or 2, every other column 3.
void set_rowid_types(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int count, _DB_ColumnDefinition* defs) {
  // Once a column has matched, later ones get 3 without a comparison, so at most one column is
  // marked even if a select list names the row-id column twice. Without a registration every
  // column gets 3.
  bool marked = false;
  bool has_rowid = reg != nullptr && (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0;
  for (int i = 0; i < count; ++i) {
    defs[i].rowid_type = 3;
    if (!has_rowid || marked) continue;
    if (db_compare_names(conn, defs[i].name, reg->rowid_column) == 0) {
      // 1 is for a row id flagged TZ_REG_ROWID_SYSTEM, 2 for any other.
      defs[i].rowid_type = (reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0 ? 1 : 2;
      marked = true;
    }
  }
}

// The number PostgreSQL gave the geometry type in this database, read once per connection (0: PostGIS is
// not installed).
uint32_t geometry_oid(_DB_InstanceRecord* conn) {
  // The flag is kept apart from the number because 0 is a valid answer. A failed read leaves the
  // flag unset, so the next call asks again.
  if (conn->geometry_oid_read) return conn->geometry_type_oid;
  db::Statement st(conn);
  // to_regtype gives null for an unknown type instead of an error, and COALESCE turns that into 0.
  // The cast to int8 is needed because an oid is unsigned 32-bit and could overflow an int4.
  st.few_rows().prepare(u"SELECT COALESCE(to_regtype('geometry')::oid, 0)::int8");
  if (st.fetch_one() == 0) {
    conn->geometry_type_oid = uint32_t(st.int64(1));
    conn->geometry_oid_read = 1;
  }
  return conn->geometry_type_oid;
}

// The SQL type the layer describes a result column as: the statement layer's own code, refined where the
// server's type says more (geometry; an unbounded varchar is a long text).
SQLSMALLINT refined_sql_type(_DB_InstanceRecord* conn, SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT sql_type,
                             SQLULEN size) {
  // This comes before the geometry test: a varchar without a length reports size 0, and as a plain
  // varchar it would get a buffer of one unit.
  if ((sql_type == SQL_WVARCHAR || sql_type == SQL_VARCHAR) && size == 0) return SQL_WLONGVARCHAR;
  if (sql_type != SQL_WLONGVARCHAR) return sql_type;
  uint32_t oid = 0;
  if (!SQL_SUCCEEDED(db_stmt_describe_col_type(stmt, col, &oid, nullptr))) return sql_type;
  // Text and varchar are settled without geometry_oid, which may cost a round trip to the server.
  if (oid == kTextOid || oid == kVarcharOid) return sql_type;
  uint32_t geometry = geometry_oid(conn);
  // The test against 0 keeps a database without PostGIS from matching a column whose type number
  // is 0.
  return geometry != 0 && oid == geometry ? DB_SQL_GEOMETRY : sql_type;
}

void report(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, _DB_OdbcErrorRecord err) {
  // An error belongs to the stream when there is one, otherwise to the connection.
  if (stream != nullptr)
    db_stream_err(stream, err);
  else
    dberr(conn, err);
}

// One slot of the process-wide type-name cache: the SQL types tried, in order, when the server has none.
struct TypeSlot {
  SQLSMALLINT tried[3];
};

// The slot indexes both g_type_names and kTried in DB_get_data_type, so the three must change
// together. Types that share a slot must have the same server name, because the first one asked
// fills it for both: numeric and decimal are one type to PostgreSQL, and both binary codes are
// bytea. -1 means the type has no slot.
int type_slot(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_INTEGER: return 0;
    case SQL_VARCHAR: return 1;
    case SQL_SMALLINT: return 2;
    case SQL_CHAR: return 3;
    case SQL_DOUBLE: return 4;
    case SQL_LONGVARBINARY: case DB_SQL_BLOB: return 5;
    case SQL_VARBINARY: return 6;
    case SQL_LONGVARCHAR: return 7;
    case SQL_NUMERIC: case SQL_DECIMAL: return 8;
    case DB_SQL_CLOB: return 9;
    case SQL_BIGINT: return 10;
    case SQL_REAL: return 11;
    default: return -1;
  }
}

// The server's name for each SQL type the layer creates columns of.
const char16_t* pg_type_for(SQLSMALLINT sql_type) {
  // These are spellings for to_regtype to resolve, not the names handed out: "varchar" comes back
  // from format_type as "character varying". A null result is bound as null by get_a_data_type and
  // ends as TZE_NO_DATA.
  switch (sql_type) {
    case SQL_INTEGER: return u"integer";
    case SQL_VARCHAR: return u"varchar";
    case SQL_SMALLINT: return u"smallint";
    case SQL_CHAR: return u"character";
    case SQL_DOUBLE: case SQL_FLOAT: return u"double precision";
    case SQL_REAL: return u"real";
    case SQL_LONGVARBINARY: case SQL_VARBINARY: case DB_SQL_BLOB: return u"bytea";
    case SQL_LONGVARCHAR: case DB_SQL_CLOB: return u"text";
    case SQL_NUMERIC: return u"numeric";
    case SQL_DECIMAL: return u"decimal";
    case SQL_BIGINT: return u"bigint";
    default: return nullptr;
  }
}

// The lock guards each read and write of g_type_names; the names are shared by all connections of
// the process.
std::mutex g_type_names_mutex;
// A filled slot is not replaced or freed here, so a pointer handed out by DB_get_data_type stays
// valid after the lock is released.
char16_t* g_type_names[12];

}  // namespace

extern "C" {

int map_sql_to_c_type(_DB_InstanceRecord*, SQLSMALLINT sql_type, SQLSMALLINT* c_type) {
  // 0 stands for a type without a mapping. The function still returns 0 as its status, so a caller
  // has to look at *c_type; db_map_dbms_to_tze_type refuses it in its default case.
  SQLSMALLINT c = 0;
  switch (sql_type) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_GUID: c = SQL_C_CHAR; break;
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_REAL: c = SQL_C_FLOAT; break;
    case SQL_INTEGER: c = SQL_C_LONG; break;
    case SQL_SMALLINT: c = SQL_C_SHORT; break;
    case SQL_FLOAT: case SQL_DOUBLE: c = SQL_C_DOUBLE; break;
    case SQL_DATETIME: case SQL_TYPE_DATE: c = SQL_C_DATE; break;
    case 10: case SQL_TYPE_TIME: c = SQL_C_TIME; break;
    case 11: case SQL_TYPE_TIMESTAMP: c = SQL_C_TIMESTAMP; break;
    case SQL_BIGINT: c = SQL_C_SBIGINT; break;
    case SQL_TINYINT: c = SQL_C_TINYINT; break;
    case SQL_BIT: c = SQL_C_BIT; break;
    case SQL_LONGVARCHAR: case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: case SQL_WLONGVARCHAR:
      c = SQL_C_BINARY;
      break;
    default:
      // The whole range from -104 to -100 is carried as binary.
      if (sql_type >= -104 && sql_type <= -100) c = SQL_C_BINARY;
      break;
  }
  if (c_type != nullptr) *c_type = c;
  return 0;
}

int db_map_dbms_to_tze_type(_DB_InstanceRecord* conn, const char16_t* name, SQLSMALLINT sql_type, SQLULEN size,
                            SQLULEN, SQLSMALLINT digits, SQLSMALLINT nullable, _DB_ColumnDefinition* def,
                            int* buffer_length, SQLSMALLINT* c_type, int spatial_type, TZ_ERRLOG* errlog) {
  // The copy is cut to the record's name field, so a caller that needs the whole name must keep
  // its own.
  TZS_wstrlcpy(def->name, name);
  // Any nonzero value counts as nullable, ODBC's "unknown" (2) included.
  def->nulls = nullable != 0 ? 1 : 0;
  SQLSMALLINT c = 0;
  // The mapping has two steps: the SQL type picks a C type, which picks the branch below, where
  // size and digits decide the column type. The C type finally bound can differ from this first
  // one.
  map_sql_to_c_type(conn, sql_type, &c);
  const int s = int(size);
  const int d = digits;
  const bool int64_types = conn != nullptr && conn->int64_types != 0;
  // Sets the five results together, so that the buffer length always matches the bind type chosen
  // with it.
  auto set = [&](int type, int sz, int dg, int len, SQLSMALLINT bind) {
    def->type = type;
    def->size = sz;
    def->digits = int16_t(dg);
    *buffer_length = len;
    *c_type = bind;
  };
  switch (c) {
    case SQL_C_CHAR: {
      // The length has one unit more than the size for the terminator: a varchar of 40 gives type
      // 5, size 40, length 41. A size of exactly 2048 is bound as binary unless the column is a
      // fixed-length char.
      bool is_char = sql_type == SQL_CHAR || sql_type == SQL_WCHAR;
      set(5, s, 0, s + 1, (s == 2048 && !is_char) ? SQL_C_BINARY : SQL_C_WCHAR);
      break;
    }
    case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG: set(2, s, 0, 4, SQL_C_LONG); break;
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: case SQL_C_STINYINT: case SQL_C_UTINYINT:
      set(1, s, 0, 2, SQL_C_SHORT);
      break;
    case SQL_C_FLOAT:
      // Numeric, decimal and real arrive here and the first match wins, so the order matters.
      // Whole numbers take the smallest type that holds all their digits: (4,0) is a short, (9,0)
      // a long, (18,0) has 8 bytes. With decimals, (6,2) is a 4-byte float and (7,2) a double.
      // (20,0) is too long for an integer and ends as a double. A real of size 7 skips the integer
      // branches and is a float.
      if (d == 0 && s <= 4)
        set(1, s, 0, 2, SQL_C_SHORT);
      else if (d == 0 && s <= 9 && sql_type != SQL_REAL)
        set(2, s, 0, 4, SQL_C_LONG);
      else if (d == 0 && s <= 18 && sql_type != SQL_REAL)
        // An 8-byte buffer read as the described type: a 64-bit integer, or a double.
        set(int64_types ? 11 : 4, s, 0, 8, int64_types ? SQL_C_SBIGINT : SQL_C_DOUBLE);
      else if ((sql_type == SQL_REAL && s == 7 && d == 0) || (d >= 0 && s < 7))
        set(3, s, d, 4, SQL_C_FLOAT);
      else if (d >= 0)
        set(4, s, d, 8, SQL_C_DOUBLE);
      break;  // negative decimals: nothing is set
    case SQL_C_DOUBLE: set(4, s, d, 8, SQL_C_DOUBLE); break;
    // The lengths of the date, time and timestamp cases are those of ODBC's structures: three
    // 2-byte fields make 6 bytes, and a timestamp takes 16. Size and digits are not kept for them.
    case SQL_C_DATE: set(7, 0, 0, 6, SQL_C_DATE); break;
    case SQL_C_TIME: set(7, 0, 0, 6, SQL_C_TIME); break;
    case SQL_C_TIMESTAMP: set(7, 0, 0, 16, SQL_C_TIMESTAMP); break;
    case SQL_C_SBIGINT: set(int64_types ? 11 : 4, s, 0, 8, SQL_C_SBIGINT); break;
    // No column type holds a truth value: a boolean reads and writes as a small integer, 0 or 1.
    case SQL_C_BIT: set(1, 1, 0, 2, SQL_C_SHORT); break;
    case SQL_C_BINARY: {
      // Long text becomes type 13 and other binary data type 6. The buffer has a fixed length
      // whatever the column's size, since long values may have none. SQL_WLONGVARCHAR is also what
      // refined_sql_type returns for an unbounded varchar.
      bool clob = sql_type == DB_SQL_CLOB || sql_type == SQL_WLONGVARCHAR || sql_type == SQL_LONGVARCHAR;
      set(clob ? 13 : 6, s, 0, DB_LOB_BUFFER, SQL_C_BINARY);
      break;
    }
    default:
      TZS_print_tzeerr(errlog, 0, "db_map_dbms_to_tze_type::Error in converting database type = %d\n",
                       int(sql_type));
      return TZE_UNSUPPORTED_DBMS_TYPE;
  }
  // A spatial kind replaces what the switch chose, so it has to come last. A value outside 20 to
  // 31 leaves the choice as it is, which is how callers without a kind pass through.
  if (spatial_type >= 20 && spatial_type <= 31) set(spatial_type, s, 0, DB_LOB_BUFFER, SQL_C_BINARY);
  return 0;
}

int S_get_true_geometry_type(_DB_InstanceRecord* conn, _DB_StreamRecord*, const char16_t* owner,
                             const char16_t* table, const char16_t* column, SQLSMALLINT sql_type,
                             int* column_type) {
  if (table == nullptr || column == nullptr || column_type == nullptr) return TZE_INVALID_PARAM_VALUE;
  char16_t database[DB_NAME_DATABASE_LEN], ref_owner[DB_NAME_OWNER_LEN], ref_table[DB_NAME_TABLE_LEN],
      ref_column[DB_NAME_COLUMN_LEN];
  // The reference is parsed before the type is looked at, so a malformed name fails for columns of
  // any type.
  int status = db_parse_column_name(conn, column, conn->current_user, database, ref_owner, ref_table, ref_column);
  if (status != 0) return status;
  // For a column that is not geometry this is success with *column_type untouched: the caller must
  // have set it beforehand, as db_describe_table does with DB_NO_SPATIAL_TYPE.
  if (sql_type != DB_SQL_GEOMETRY) return 0;
  // Every part is in client form; the catalogue reads bind the exact ones.
  const std::u16string own =
      db_name_exact(conn, ref_table[0] != 0 ? ref_owner : (owner != nullptr ? owner : conn->current_user));
  // A table named in the column reference wins over the table argument, and its owner goes with
  // it. The two choices must agree, or the lookup would mix one table's owner with another's name.
  const std::u16string tab = db_name_exact(conn, ref_table[0] != 0 ? ref_table : table);
  const std::u16string col = db_name_exact(conn, ref_column);
  // Our catalogue records the kind a layer was made for; it answers first when it has the column.
  db::Statement kind(conn);
  // A database without our catalogue table is an expected case, not an error: the PostGIS lookup
  // below then answers.
  kind.few_rows().expect_failure(TZE_TABLE_NOEXIST);
  kind.prepare(u"SELECT geometry_type FROM tze.geometry_columns WHERE f_table_schema = ? AND f_table_name = ? "
               u"AND f_geometry_column = ?");
  kind.bind(own).bind(tab).bind(col);
  status = kind.fetch_one();
  // A row whose geometry_type is null counts as no answer and falls through to the declared type.
  if (status == 0 && !kind.is_null(1)) {
    *column_type = spatial_type_of_geo_type(kind.int32(1));
    return 0;
  }
  // No row and no catalogue table both go on to PostGIS. Any other failure stops here, so that a
  // broken read is not taken for a missing entry.
  if (status != 0 && status != TZE_FINISHED && status != TZE_TABLE_NOEXIST) return TZE_DBMS_ERROR;
  // Otherwise the kind the column declares to PostGIS (its type modifier), plain geometry when none.
  db::Statement declared(conn);
  // attnum > 0 leaves out system columns, and attisdropped those that were dropped but still have
  // a row in pg_attribute.
  declared.few_rows().prepare(
      u"SELECT a.atttypmod FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
      u"JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ? AND a.attname = ? "
      u"AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid = to_regtype('geometry')");
  declared.bind(own).bind(tab).bind(col);
  status = declared.fetch_one();
  // No row means that the table has no such column of the geometry type itself. The nonzero status
  // makes db_describe_table stop at this column.
  if (status == TZE_FINISHED) {
    *column_type = DB_SQL_GEOMETRY;
    return TZE_NO_DATA;
  }
  if (status != 0) return TZE_DBMS_ERROR;
  // The type bits are bits 2 to 7 of the modifier, below the SRID and above the Z and M flags. A
  // Point with SRID 4326 has 4326 * 256 + 4 = 1107460; masked with 0xFC that is 4, shifted by two
  // it is 1, so the result is 20. A column declared without a modifier has -1 and becomes plain
  // geometry, 31.
  int typmod = declared.int32(1);
  *column_type = spatial_type_of_postgis_kind(typmod < 0 ? 0 : (typmod & 0xFC) >> 2);
  return 0;
}

int db_describe_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const _TZ_Registration* reg,
                      const char16_t* table, int16_t* count, _DB_ColumnDefinition** defs, int** buffer_lengths,
                      SQLSMALLINT** c_types) {
  // The results are cleared before anything can fail. After a later failure the arrays may be
  // partly filled, with *count entries; they are the caller's to free in either case.
  if (conn == nullptr || table == nullptr || count == nullptr || defs == nullptr || buffer_lengths == nullptr ||
      c_types == nullptr)
    return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  *buffer_lengths = nullptr;
  *c_types = nullptr;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
  int status = db_parse_table_name(conn, table, conn->current_user, database, owner, tab);
  if (status != 0) return status;
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  // The table is looked up in its owner's schema only (by exact names): another owner's table of the same name
  // never answers for it.
  status = db_cli_describe_columns(&rec, nullptr, db_name_exact(conn, owner).c_str(), db_name_exact(conn, tab).c_str(),
                                   nullptr);
  char16_t name[DB_NAME_COLUMN_LEN] = {0};
  SQLSMALLINT sql_type = 0, digits = 0, nullable = 0;
  SQLINTEGER size = 0;
  SQLLEN ind[5] = {0, 0, 0, 0, 0};
  // The positions are those of ODBC's SQLColumns result: 4 is the name, 5 the data type, 7 the
  // size, 9 the decimal digits and 11 whether nulls are allowed. The second define follows the
  // first without a new position and so takes column 5.
  db_cli_set_define_pos(&rec, 4);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_WCHAR, name, sizeof name, &ind[0]);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SSHORT, &sql_type, sizeof sql_type, &ind[1]);
  db_cli_set_define_pos(&rec, 7);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SLONG, &size, sizeof size, &ind[2]);
  db_cli_set_define_pos(&rec, 9);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SSHORT, &digits, sizeof digits, &ind[3]);
  db_cli_set_define_pos(&rec, 11);
  if (status == 0) status = db_cli_define_by_pos(&rec, SQL_C_SSHORT, &nullable, sizeof nullable, &ind[4]);
  if (status != 0) {
    // The error has to be read before db_cli_free, which gives up the handle it is read from.
    _DB_OdbcErrorRecord err = odbc_error(conn, &rec.hstmt, -1);
    db_cli_free(&rec);
    dberr(conn, err);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  int n = 0;
  int result = 0;
  for (;;) {
    // A null value leaves its buffer as it was, so without these resets a column could take the
    // name, size or digits of the one before.
    name[0] = 0;
    size = 0;
    digits = 0;
    int fetched = db_cli_fetch(&rec);
    // If the first fetch already ends here, the count is 0, and without a registration the result
    // is 0 too: a caller has to check the count.
    if (fetched == TZE_FINISHED) break;
    if (fetched != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "db_describe_table describe error (%d), column %d.\n", fetched, n);
      _DB_OdbcErrorRecord err = odbc_error(conn, &rec.hstmt, fetched);
      report(conn, stream, err);
      result = fetched == TZE_DBMS_CONNECTION_LOST ? fetched : map_describe_state(err.sqlstate);
      break;
    }
    // Guarantees a terminator even when the name fills the whole buffer.
    name[DB_NAME_COLUMN_LEN - 1] = 0;
    if (ind[2] == SQL_NULL_DATA) size = 0;
    if (ind[3] == SQL_NULL_DATA) digits = 0;
    if (!grow_one(n, defs, buffer_lengths, c_types)) {
      result = TZE_OUT_OF_SVMEM;
      break;
    }
    // Counted before the conversion, so when that fails *count includes the failing column, whose
    // entry may still be zeroed. The entry being filled is n - 1.
    ++n;
    // The catalogue gives exact names; definitions carry their client form. The kind is looked up by the
    // whole name: only the definition's copy is cut to the record's 31 units.
    const std::u16string client = db_name_client(name);
    // Stays in place for columns that are not geometry, because the lookup then returns without
    // writing it.
    int spatial = DB_NO_SPATIAL_TYPE;
    result = S_get_true_geometry_type(conn, stream, owner, tab, client.c_str(), sql_type, &spatial);
    if (result == 0)
      result = db_map_dbms_to_tze_type(conn, client.c_str(), sql_type, SQLULEN(size), SQLULEN(size), digits,
                                       nullable, &(*defs)[n - 1], &(*buffer_lengths)[n - 1], &(*c_types)[n - 1],
                                       spatial, conn->errlog);
    if (result != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "db_describe_table::Error converting column %d\n", n);
      break;
    }
  }
  *count = int16_t(n);
  // The row-id types are set before the hooks run on the finished array. The raster hook runs only
  // if the layer hook succeeded.
  if (result == 0) {
    set_rowid_types(conn, reg, n, *defs);
    if (reg != nullptr && (reg->object_flags & TZ_REG_LAYER) != 0)
      result = db_hook_find_spatial_column(conn, n, *defs, table, SQL_NULL_HSTMT);
    if (result == 0 && reg != nullptr && (reg->object_flags & TZ_REG_RASTER) != 0)
      result = db_hook_find_raster_column(conn, n, *defs, table);
  }
  db_cli_free(&rec);
  // Failed describes are counted too, except those that returned before the fetch loop.
  if (conn->trace != nullptr) conn->trace->describes++;
  return result;
}

int db_describe_select(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, SQLHSTMT stmt, int16_t* count,
                       _DB_ColumnDefinition** defs, int** buffer_lengths, SQLSMALLINT** c_types) {
  if (conn == nullptr || count == nullptr || defs == nullptr || buffer_lengths == nullptr || c_types == nullptr)
    return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  *buffer_lengths = nullptr;
  *c_types = nullptr;
  const char16_t* select_text = stream != nullptr ? stream->attr.select_text : nullptr;
  // Moves forward as calls are taken, so that two unnamed columns don't both get the name of the
  // first call.
  const char16_t* search_from = select_text;
  int n = 0;
  int result = 0;
  // The number of columns is not asked for: the loop describes column after column until the
  // statement reports that there is none at that position.
  for (SQLUSMALLINT col = 1;; ++col) {
    char16_t name[DB_NAME_COLUMN_LEN] = {0};
    SQLSMALLINT name_len = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLRETURN rc = db_stmt_describe_col(stmt, col, name, DB_NAME_COLUMN_LEN, &name_len, &sql_type, &size, &digits,
                                        &nullable);
    if (!SQL_SUCCEEDED(rc)) {
      _DB_OdbcErrorRecord err = odbc_error(conn, &stmt, rc);
      // These errors mark the end of the columns. On the first column they mean that the statement
      // returns none, so it is not a SELECT; on a later one they are the normal end, and result
      // stays 0.
      if (is_sqlstate(err.sqlstate, "S1002") || is_sqlstate(err.sqlstate, "24000") || err.native_code == 111) {
        if (col == 1) {
          std::free(*defs);
          *defs = nullptr;
          result = TZE_NOT_SELECT;
        }
        break;
      }
      TZS_print_tzeerr(conn->errlog, 0, "db_describe_select describe error (%d), column %d.\n", int(rc), n);
      report(conn, stream, err);
      // A lost connection is tested first, since its state would otherwise map to a general
      // database error.
      result = db_cli_connection_failed_err(err) ? TZE_DBMS_CONNECTION_LOST : map_describe_state(err.sqlstate);
      break;
    }
    if (!grow_one(n, defs, buffer_lengths, c_types)) {
      result = TZE_OUT_OF_SVMEM;
      break;
    }
    ++n;
    // From here on the refined type counts: the rules for unnamed columns below and the mapping
    // both depend on it.
    sql_type = refined_sql_type(conn, stmt, col, sql_type, size);
    // PostgreSQL names an expression it cannot name "?column?": that is an unnamed column.
    bool unnamed = name[0] == 0 || TZS_wstrcmp(name, u"?column?") == 0;
    std::u16string taken;
    if (unnamed && search_from != nullptr) {
      // The area and length functions of a select list name their column by their call.
      const char16_t* area = TZS_wstrstr(search_from, u"TZ_Area");
      const char16_t* length = TZS_wstrstr(search_from, u"TZ_Length");
      // Takes whichever call comes first in the text, or the only one found. With "TZ_Length(a),
      // TZ_Area(b)" the first unnamed column becomes "TZ_Length(a)", the search resumes after its
      // parenthesis, and the next becomes "TZ_Area(b)".
      const char16_t* start = area == nullptr ? length : (length == nullptr || area < length ? area : length);
      if (start != nullptr) {
        const char16_t* end = TZS_wstrchr(start, u')');
        if (end != nullptr) {
          // The + 1 keeps the closing parenthesis in the name.
          taken.assign(start, size_t(end - start + 1));
          search_from = end + 1;
        }
      }
    }
    // Drops the server's "?column?", so that the definition has an empty name.
    if (unnamed && taken.empty()) name[0] = 0;
    // An unnamed numeric of size 15 without decimals would match the branch for up to 18 digits
    // and get 8 bytes. As an integer it gets type 2 and a 4-byte long.
    if (unnamed && (sql_type == SQL_DECIMAL || sql_type == SQL_NUMERIC) && size == 15 && digits == 0)
      sql_type = SQL_INTEGER;
    // A result column's name is exact; its definition carries the client form.
    const std::u16string client = taken.empty() ? db_name_client(name) : taken;
    result = db_map_dbms_to_tze_type(conn, client.c_str(), sql_type, size, size, digits, nullable, &(*defs)[n - 1],
                                     &(*buffer_lengths)[n - 1], &(*c_types)[n - 1], DB_NO_SPATIAL_TYPE,
                                     conn->errlog);
    if (result != 0) {
      TZS_print_tzeerr(conn->errlog, 0, "db_describe_select::Error converting column %d\n", n);
      break;
    }
    if (unnamed && stream != nullptr && sql_type == DB_SQL_GEOMETRY) {
      // Tells the stream which result column, counted from 1, is a geometry without a name. With
      // several of them the last one stays.
      stream->attr.unnamed_column_flag = 1;
      stream->attr.unnamed_column = n;
    }
  }
  // After other errors the count still tells how many entries were made, as in db_describe_table.
  if (result != TZE_NOT_SELECT) *count = int16_t(n);
  // For a statement that is not a SELECT the caller gets three null arrays and a count of 0.
  if (result == TZE_NOT_SELECT) {
    std::free(*buffer_lengths);
    std::free(*c_types);
    *buffer_lengths = nullptr;
    *c_types = nullptr;
  }
  if (conn->trace != nullptr) conn->trace->describes++;
  return result;
}

int DB_table_get_column_defs_from_dbms(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                       const _TZ_Registration* reg, int count, const char16_t* const* names,
                                       _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers) {
  if (conn == nullptr || table == nullptr || defs == nullptr || (count > 0 && names == nullptr))
    return TZE_INVALID_POINTER;
  *defs = nullptr;
  if (layers != nullptr) *layers = nullptr;
  // Every name is quoted: a name that holds a quote or a keyword stays one identifier.
  std::u16string sql = u"SELECT ";
  char16_t ident[DB_SQL_NAME_LEN];
  for (int i = 0; i < count; ++i) {
    // Returning at once is possible here and after the table name, because neither a cursor nor an
    // array exists yet.
    int status = db_sql_identifier(conn, names[i], 1, ident, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    if (i > 0) sql += u", ";
    sql += ident;
  }
  int status = db_sql_table_name_from_reference(conn, table, ident, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  sql += u" FROM ";
  sql += ident;
  SQLHSTMT cursor = SQL_NULL_HSTMT;
  status = db_open_parse(conn, stream, &cursor, sql.c_str());
  if (status != 0) {
    // Read before the cursor is closed. The three states tested next return their code without
    // recording an error on the connection; only unexpected ones go to dberr.
    _DB_OdbcErrorRecord err = odbc_error(conn, &cursor, status);
    db_close_cursor(&cursor);
    if (is_sqlstate(err.sqlstate, "S0022")) return TZE_ATTR_NOEXIST;
    if (is_sqlstate(err.sqlstate, "S0002")) return TZE_TABLE_NOEXIST;
    if (is_sqlstate(err.sqlstate, "42000")) return TZE_NO_PERMISSIONS;
    dberr(conn, err);
    return TZE_DBMS_ERROR;
  }
  int16_t n = 0;
  int* lengths = nullptr;
  SQLSMALLINT* c_types = nullptr;
  status = db_describe_select(conn, stream, cursor, &n, defs, &lengths, &c_types);
  if (status == 0 && layers != nullptr && n > 0) {
    *layers = static_cast<_DB_LayerRecord**>(std::calloc(size_t(n), sizeof(_DB_LayerRecord*)));
    // The definitions stay in *defs on this and later failures, so the caller frees them whatever
    // the status.
    if (*layers == nullptr) status = TZE_OUT_OF_SVMEM;
  }
  if (status == 0) {
    _DB_ColumnDefinition* d = *defs;
    // Row-id types go by column name, so they don't depend on the order in which the types below
    // are replaced.
    set_rowid_types(conn, reg, n, d);
    if (stream != nullptr && reg != nullptr && (reg->object_flags & TZ_REG_LAYER) != 0 && layers != nullptr)
      for (int i = 0; i < n; ++i)
        if (d[i].type == 6 && db_is_spatial_column(stream, d[i].name)) {
          // Type 8 marks the layer's own spatial column. Its entry in *layers points to the
          // stream's current layer and is not a copy; the entries of other columns stay null from
          // calloc. The test for type 6 leaves alone a column of the same name that didn't come
          // back as binary.
          d[i].type = 8;
          d[i].size = 0;
          d[i].digits = 0;
          (*layers)[i] = stream->current_layer;
        }
    if (stream != nullptr && reg != nullptr && (reg->object_flags & TZ_REG_RASTER) != 0)
      for (int i = 0; i < n; ++i)
        if (db_is_raster_column(stream, d[i].name)) {
          // Unlike the spatial test, this one goes by name alone, whatever type was described.
          d[i].type = 9;
          d[i].size = 0;
          d[i].digits = 0;
        }
    if (reg != nullptr && (reg->object_flags & TZ_REG_XML) != 0) status = db_type_xml_columns(conn, reg, n, d, nullptr);
  }
  // The caller never receives the lengths and C types. On success they are handed over here; after
  // a failure with a stream they are freed.
  if (status == 0 || stream == nullptr)
    db_stream_take_describe_buffers(stream, &lengths, &c_types);
  else {
    std::free(lengths);
    std::free(c_types);
  }
  // Closed only now, because the describe reads from the prepared statement.
  db_close_cursor(&cursor);
  return status;
}

namespace {

// Steps 2-4 of the column tests: whether the parsed reference (owner empty when it names none) designates
// the stream's table.
bool names_stream_table(_DB_StreamRecord* s, const char16_t* database, const char16_t* owner,
                        const char16_t* table) {
  // A bare column name belongs to the stream's table. With a table but no owner only the table is
  // compared. Databases are compared, ignoring case, only when both sides name one; a missing one
  // counts as a match.
  if (table[0] == 0) return true;
  if (owner[0] == 0) return db_name_equal(s->conn, table, s->attr.table);
  if (database[0] != 0 && s->attr.database[0] != 0 && TZS_wstrcasecmp(database, s->attr.database) != 0)
    return false;
  return db_name_equal(s->conn, owner, s->attr.owner) && db_name_equal(s->conn, table, s->attr.table);
}

int column_is(_DB_StreamRecord* s, const char16_t* reference, const char16_t* column_of_stream) {
  // An empty column_of_stream means that the stream has no such column, so no reference can match
  // it.
  if (s == nullptr || reference == nullptr || column_of_stream == nullptr || column_of_stream[0] == 0) return 0;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0},
           column[DB_NAME_COLUMN_LEN] = {0};
  // An empty default owner keeps "table.column" apart from "owner.table.column".
  if (db_parse_column_name(s->conn, reference, u"", database, owner, table, column) != 0) return 0;
  // The column is compared before the table, so a reference to another column is turned down
  // whatever table it names.
  if (!db_name_equal(s->conn, column, column_of_stream)) return 0;
  // A database the reference does not name is the current one: it only counts when named explicitly.
  if (TZS_wstrchr(reference, u':') == nullptr) database[0] = 0;
  return names_stream_table(s, database, owner, table) ? 1 : 0;
}

}  // namespace

int db_is_spatial_column(_DB_StreamRecord* s, const char16_t* reference) {
  // The null test has to be here as well as in column_is, because the argument already reads
  // s->attr.
  return s == nullptr ? 0 : column_is(s, reference, s->attr.spatial_column);
}

int db_is_raster_column(_DB_StreamRecord* s, const char16_t* reference) {
  return s == nullptr ? 0 : column_is(s, reference, s->attr.raster_column);
}

int db_is_rowid_column(_DB_StreamRecord* s, const _DB_ColumnDefinition* def) {
  if (s == nullptr || def == nullptr || def->name[0] == 0 || s->conn == nullptr) return 0;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0},
           column[DB_NAME_COLUMN_LEN] = {0};
  if (db_parse_column_name(s->conn, def->name, u"", database, owner, table, column) != 0) return 0;
  // Without a table in the name or in the stream there is nothing to look a registration up by.
  if (table[0] == 0 && s->attr.table[0] == 0) return 0;
  // The stream's owner fills in when the name has none, even if it names a table. The registration
  // is therefore looked up for the table the name designates, which need not be the stream's; the
  // last line checks that.
  std::u16string reg_owner = (table[0] == 0 || owner[0] == 0) ? std::u16string(s->attr.owner) : owner;
  std::u16string reg_table = table[0] == 0 ? std::u16string(s->attr.table) : table;
  const SV_CallbackRecord& cb = s->conn->callbacks;
  // Without the callback no registration can be read, so no column counts as a row id. The same
  // holds when the lookup fails.
  if (cb.registration_get_by_name == nullptr) return 0;
  std::u16string qualified =
      db_name_client_qualified(db_name_exact(s->conn, reg_owner), db_name_exact(s->conn, reg_table));
  _TZ_Registration reg{};
  if (cb.registration_get_by_name(cb.server, qualified.c_str(), &reg) != 0) return 0;
  if (reg.rowid_column[0] == 0 || !db_name_equal(s->conn, column, reg.rowid_column)) return 0;
  // The same rule as in column_is: a database that the name doesn't spell out must not decide the
  // comparison.
  if (TZS_wstrchr(def->name, u':') == nullptr) database[0] = 0;
  return names_stream_table(s, database, owner, table) ? 1 : 0;
}

void db_get_spcol_format_str(char* buffer) {
  // The buffer needs at least 4 bytes: three characters and the terminator.
  if (buffer != nullptr) std::strcpy(buffer, " %s");
}

int get_a_data_type(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, char16_t** out) {
  if (conn == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  const char16_t* candidate = pg_type_for(sql_type);
  db::Statement st(conn);
  // Both functions pass null on, so an unknown type gives a row with a null instead of an error.
  st.few_rows().prepare(u"SELECT format_type(to_regtype(?), NULL)");
  st.bind(candidate);  // null: no such type
  int status = st.fetch_one();
  if (status != 0 && status != TZE_FINISHED) {
    TZS_print_tzeerr(conn->errlog, 0, "get_a_data_type error %ld (type = %ld)\n", long(status), long(sql_type));
    return TZE_DBMS_ERROR;
  }
  // 128 units and a terminator. The zeroes from calloc end the string even when the name is cut at
  // 128.
  auto* name = static_cast<char16_t*>(std::calloc(129, sizeof(char16_t)));
  if (name == nullptr) return TZE_OUT_OF_SVMEM;
  bool found = status == 0 && !st.is_null(1);
  if (found) TZS_wstrncpy(name, st.text(1).c_str(), 128);
  *out = name;
  // With TZE_NO_DATA *out is still set, to an empty string. The caller frees it in both cases.
  return found ? 0 : TZE_NO_DATA;
}

int DB_get_data_type(_DB_InstanceRecord* conn, SQLSMALLINT sql_type, const char16_t** name) {
  if (conn == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  int slot = type_slot(sql_type);
  if (slot < 0) {
    TZS_print_tzeerr(conn->errlog, 0, "Unexpected data type (%d) in DB_get_data_type\n", int(sql_type));
    return TZE_DBMS_ERROR;
  }
  // Indexed by type_slot. A first entry of 0 stands for the type asked; a later 0 ends the list.
  // Slot 2 tries smallint and then integer, slot 5 only the binary code it was called with.
  static const TypeSlot kTried[12] = {
      {{SQL_INTEGER, 0, 0}},         {{SQL_VARCHAR, SQL_CHAR, 0}}, {{SQL_SMALLINT, SQL_INTEGER, 0}},
      {{SQL_CHAR, 0, 0}},            {{SQL_DOUBLE, SQL_FLOAT, SQL_REAL}}, {{0, 0, 0}},
      {{SQL_VARBINARY, 0, 0}},       {{SQL_LONGVARCHAR, 0, 0}},    {{0, 0, 0}},
      {{DB_SQL_CLOB, 0, 0}},         {{SQL_BIGINT, 0, 0}},         {{SQL_REAL, 0, 0}}};
  // Held across the query to the server, so a second caller waits and then finds the name in the
  // cache instead of asking too and overwriting the slot.
  std::lock_guard<std::mutex> lock(g_type_names_mutex);
  if (g_type_names[slot] != nullptr) {
    *name = g_type_names[slot];
    return 0;
  }
  int status = TZE_NO_DATA;
  // Only TZE_NO_DATA moves on to the next candidate; any other error ends the search. Failures are
  // not cached, so a later call tries again.
  for (int i = 0; i < 3 && status == TZE_NO_DATA; ++i) {
    SQLSMALLINT t = kTried[slot].tried[i];
    if (t == 0 && i > 0) break;
    if (t == 0) t = sql_type;  // slots that take the type asked
    char16_t* got = nullptr;
    status = get_a_data_type(conn, t, &got);
    if (status == 0)
      g_type_names[slot] = got;
    else
      std::free(got);
  }
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 0, "RDBMS driver unable to support data type (%d) in DB_get_data_type\n",
                     int(sql_type));
    return TZE_DBMS_ERROR;
  }
  *name = g_type_names[slot];
  return 0;
}

int db_describe_sql_stmt(_DB_InstanceRecord* conn, const char16_t* sql, int, int16_t* count,
                         _DB_ColumnDefinition** defs, int** buffer_lengths, int** c_types) {
  if (conn == nullptr || sql == nullptr || count == nullptr || defs == nullptr || buffer_lengths == nullptr ||
      c_types == nullptr)
    return TZE_INVALID_POINTER;
  *c_types = nullptr;
  SQLHSTMT cursor = SQL_NULL_HSTMT;
  int status = db_open_parse(conn, nullptr, &cursor, sql);
  if (status != 0) {
    // Read before db_close_cursor, as the error comes from the cursor's handle.
    _DB_OdbcErrorRecord err = odbc_error(conn, &cursor, status);
    db_close_cursor(&cursor);
    if (is_sqlstate(err.sqlstate, "S0002")) return TZE_TABLE_NOEXIST;
    if (is_sqlstate(err.sqlstate, "S0022")) return TZE_ATTR_NOEXIST;
    return status;
  }
  SQLSMALLINT* narrow = nullptr;
  // Without a stream, errors go to the connection, and unnamed columns stay unnamed because there
  // is no select text to search.
  status = db_describe_select(conn, nullptr, cursor, count, defs, buffer_lengths, &narrow);
  // The C types are widened from SQLSMALLINT to int for this interface. With no columns or after a
  // failed describe *c_types stays null.
  if (status == 0 && *count > 0) {
    *c_types = static_cast<int*>(std::malloc(sizeof(int) * size_t(*count)));
    if (*c_types == nullptr)
      status = TZE_OUT_OF_SVMEM;
    else
      for (int i = 0; i < *count; ++i) (*c_types)[i] = narrow[i];
  }
  // The narrow array is only a working copy and is freed on success and failure alike; free
  // accepts the null left after TZE_NOT_SELECT.
  std::free(narrow);
  db_close_cursor(&cursor);
  return status;
}
}
