// table_describe.cpp: a table's column definitions from the registry's list or from the server, and the
// marking of its row-id, spatial and raster columns. Every catalogue read binds owner and table, so another
// owner's table of the same name never decides.
#include "catalog/table_describe.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_common.h"
#include "core/column_describe.h"
#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Owner and table in their exact forms, as the catalogue reads bind them.
struct TableName {
  // Filled when the name is parsed; the catalogue reads in this file bind only owner and table.
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t table[DB_NAME_TABLE_LEN];
};

// Splits a table reference and then replaces owner and table by their exact forms. This has to
// come before any catalogue read, because those compare names with plain equality and would miss a
// name in another form.
int split(_DB_InstanceRecord* conn, const char16_t* name, TableName* out) {
  int status = db_parse_table_name(conn, name, conn->current_user, out->database, out->owner, out->table);
  if (status != 0) return status;
  TZS_wstrcpy(out->owner, db_name_exact(conn, out->owner).c_str());
  TZS_wstrcpy(out->table, db_name_exact(conn, out->table).c_str());
  return 0;
}

// Reads one text column of a one-row catalogue question about (owner, table). 0 with *out, TZE_FINISHED when
// there is no row or the catalogue table does not exist, -51.
int read_name(_DB_InstanceRecord* conn, const char16_t* sql, const TableName& t, std::u16string* out) {
  db::Statement st(conn);
  // The registry table itself may be absent. That failure is announced beforehand and treated
  // below like a missing row, so callers see one answer for both.
  st.few_rows().expect_failure(TZE_TABLE_NOEXIST).prepare(sql);
  st.bind(t.owner).bind(t.table);
  int status = st.fetch_one();
  if (status == 0) *out = st.text(1);
  if (status == TZE_TABLE_NOEXIST) return TZE_FINISHED;
  // Anything besides a row or no row is reported as TZE_DBMS_ERROR.
  return status == 0 || status == TZE_FINISHED ? status : TZE_DBMS_ERROR;
}

// Size and digits from the server's description say nothing about a spatial or raster column, so
// they are cleared together with the change of type.
void make_kind(_DB_ColumnDefinition* d, int type) {
  d->type = type;
  d->size = 0;
  d->digits = 0;
}

}  // namespace

extern "C" {

// Marks the table's spatial column in definitions that are already filled, changing them in place.
// A table without a layers row is no error: the definitions stay as they are and the answer is 0.
int db_find_spatial_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs, const char16_t* table,
                           SQLHSTMT) {
  if (conn == nullptr || table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  bool candidate = false;
  // Only binary (6) and spatial types can be the spatial column. A table with none of them is
  // answered here, without a query.
  for (int i = 0; i < count; ++i)
    candidate |= defs[i].type == 6 || defs[i].type == 8 || (defs[i].type >= 20 && defs[i].type <= 31);
  if (!candidate) return 0;
  TableName t;
  int status = split(conn, table, &t);
  if (status != 0) return status;
  std::u16string spatial;
  status = read_name(conn, u"SELECT spatial_column FROM tze.layers WHERE owner = ? AND table_name = ?", t, &spatial);
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status;
  for (int i = 0; i < count; ++i) {
    _DB_ColumnDefinition& d = defs[i];
    if (db_name_exact(conn, d.name) != spatial) continue;
    // A column that already has a precise geometry code keeps it and loses only size and digits.
    // Types 6 and 8 become the general code 8. A column of another type stays unchanged even if
    // its name matches.
    if (d.type >= 20 && d.type <= 31)
      make_kind(&d, d.type);
    else if (d.type == 6 || d.type == 8)
      make_kind(&d, 8);
  }
  return 0;
}

// Turns the integer column named in the registry's raster row into type 9. Unlike the spatial
// search, a missing row is an error here, as the describing code asks only for tables whose
// registration says they have a raster column.
int db_find_raster_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs, const char16_t* table) {
  if (conn == nullptr || table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  TableName t;
  int status = split(conn, table, &t);
  if (status != 0) return status;
  std::u16string raster;
  status = read_name(conn, u"SELECT raster_column FROM tze.raster_columns WHERE owner = ? AND table_name = ?", t,
                     &raster);
  if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
  if (status != 0) return status;
  // The type is tested first, so a column of the same name that is not an integer keeps its own
  // type.
  for (int i = 0; i < count; ++i)
    if (defs[i].type == 2 && db_name_exact(conn, defs[i].name) == raster) make_kind(&defs[i], 9);
  return 0;
}

// Has the server describe SELECT * on the table and then adds what only the registration and the
// layer tables know: row id, spatial and raster columns. A failure after the describe step can
// leave the arrays filled, and they belong to the caller on every path.
int db_table_describe_from_dbms(_DB_InstanceRecord* conn, const char16_t* table, const _TZ_Registration* reg,
                                int16_t* count, _DB_ColumnDefinition** defs, SQLSMALLINT** c_types,
                                int** buffer_lengths) {
  if (conn == nullptr || table == nullptr || count == nullptr || defs == nullptr || c_types == nullptr ||
      buffer_lengths == nullptr)
    return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  *c_types = nullptr;
  *buffer_lengths = nullptr;
  char16_t name[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, table, name, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  std::u16string sql = std::u16string(u"SELECT * FROM ") + name;
  SQLHSTMT cursor = SQL_NULL_HSTMT;
  // The statement is parsed and described, but no row is fetched, so the size of the table does
  // not matter.
  status = db_open_parse(conn, nullptr, &cursor, sql.c_str());
  if (status == 0) status = db_describe_select(conn, nullptr, cursor, count, defs, buffer_lengths, c_types);
  // The server checks the text when it is described: a refused read is a permission failure.
  if (status == TZE_DBMS_ERROR && conn->xerr.native_code <= -272 && conn->xerr.native_code >= -275)
    status = TZE_NO_PERMISSIONS;
  if (status == 0) {
    // Without a registration no column can be the row id, and each one keeps the value 3 set in
    // the loop.
    bool has_rowid = reg != nullptr && (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0;
    bool marked = false;
    for (int i = 0; i < *count; ++i) {
      (*defs)[i].rowid_type = 3;
      if (has_rowid && !marked && db_name_equal(conn, (*defs)[i].name, reg->rowid_column)) {
        (*defs)[i].rowid_type = (reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0 ? 1 : 2;
        // At most one column is marked as the row id, the first whose name is equal; the rest stay
        // 3.
        marked = true;
      }
    }
    // Registered as a layer or not, the table's layers row names its spatial column.
    status = db_find_spatial_column(conn, *count, *defs, table, cursor);
    // Runs only if the spatial step succeeded, so its error is not overwritten.
    if (status == 0 && reg != nullptr && (reg->object_flags & TZ_REG_RASTER) != 0)
      status = db_find_raster_column(conn, *count, *defs, table);
    // A table registered with an XML column ends with this status although its definitions are
    // already filled.
    if (status == 0 && reg != nullptr && (reg->object_flags & TZ_REG_XML) != 0) status = TZE_NOT_IMPLEMENTED;
  }
  // Errors after the parse are carried in status instead of being returned on the spot, so that
  // each path comes through here and the cursor is closed.
  db_close_cursor(&cursor);
  return status;
}

// Prefers the registry's column list, reached through the connection's callbacks, and turns to the
// server when that gives nothing. The caller releases *defs with free in both cases. On a failure
// of the server path it may be set as well.
int DB_table_describe(_DB_InstanceRecord* conn, const char16_t* table, const _TZ_Registration* reg, int16_t* count,
                      _DB_ColumnDefinition** defs) {
  if (conn == nullptr || table == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  const SV_CallbackRecord& cb = conn->callbacks;
  _TZ_RegisteredColumn* list = nullptr;
  int16_t listed = 0;
  // Starts as a failure, so a connection without the callback or its server takes the server path
  // below.
  int answer = -1;
  if (cb.registered_column_get_list != nullptr && cb.server != nullptr)
    answer = cb.registered_column_get_list(cb.server, table, &list, &listed);
  // No registered columns (a table that is not registered, or one without column rows): the server describes it.
  if (answer != 0 || listed <= 0) {
    // The server path yields C types and buffer lengths as well; this function has nowhere to
    // return them, so they are dropped.
    SQLSMALLINT* c_types = nullptr;
    int* lengths = nullptr;
    int status = db_table_describe_from_dbms(conn, table, reg, count, defs, &c_types, &lengths);
    std::free(c_types);
    std::free(lengths);
    if (list != nullptr && cb.registered_column_free_list != nullptr) cb.registered_column_free_list(listed, list);
    return status;
  }
  // Zeroed memory leaves any field not set in the loop at 0.
  auto* d = static_cast<_DB_ColumnDefinition*>(std::calloc(size_t(listed), sizeof(_DB_ColumnDefinition)));
  if (d == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = 0; i < listed; ++i) {
    const _TZ_RegisteredColumn& e = list[i];
    // Names are cut to 31 units, and the next line makes sure of the terminator when a name fills
    // all of them.
    TZS_wstrncpy(d[i].name, e.column_name, 31);
    d[i].name[31] = 0;
    d[i].type = e.column_type;
    d[i].size = e.column_size;
    d[i].digits = int16_t(e.decimal_digits);
    // Bit 0x4 marks a column that allows NULL; nulls is 1 for those and 0 otherwise.
    d[i].nulls = (e.object_flags & 0x4) != 0 ? 1 : 0;
    if (reg != nullptr) {
      // Bit 0x1 marks the row id column and 0x2 says that the system keeps it. Flags 0x3 give 1,
      // 0x1 alone gives 2, and without 0x1 the result is 3 whatever 0x2 says.
      d[i].rowid_type = (e.object_flags & 0x1) == 0 ? 3 : ((e.object_flags & 0x2) != 0 ? 1 : 2);
    } else {
      // Without a registration to explain them, types 8, 9 and 10 are shown as the plain integers
      // (2), and no column is the row id.
      if (d[i].type == 8 || d[i].type == 9 || d[i].type == 10) d[i].type = 2;
      d[i].rowid_type = 3;
    }
  }
  *count = listed;
  *defs = d;
  return 0;  // the list stays the registration cache's
}

// Answers 1 or 0, but TZE_DBMS_ERROR when the query fails. That is not zero either, so a caller
// has to compare with 1 and not just test for truth. A name that cannot be parsed counts as 0.
int S_is_geometry_column(_DB_InstanceRecord* conn, const char16_t* column) {
  if (conn == nullptr || column == nullptr) return 0;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      col[DB_NAME_COLUMN_LEN];
  if (db_parse_column_name(conn, column, conn->current_user, database, owner, table, col) != 0) return 0;
  // A bare column name is looked for in the session user's tables only. The catalogue is read by exact names.
  const std::u16string exact_owner = db_name_exact(conn, table[0] == 0 ? conn->current_user : owner);
  // For a bare column name the table part is empty, and the query's (? = '' OR c.relname = ?) then
  // accepts any table of the owner. That is why the table is bound twice below.
  const std::u16string exact_table = db_name_exact(conn, table), exact_column = db_name_exact(conn, col);
  db::Statement st(conn);
  // to_regtype gives NULL when the geometry type is not installed, so the comparison matches no
  // row and the answer is 0 instead of an error.
  st.few_rows().prepare(
      u"SELECT 1 FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
      u"c.relnamespace WHERE n.nspname = ? AND (? = '' OR c.relname = ?) AND a.attname = ? AND a.attnum > 0 "
      u"AND NOT a.attisdropped AND a.atttypid = to_regtype('geometry') LIMIT 1");
  st.bind(exact_owner).bind(exact_table).bind(exact_table).bind(exact_column);
  int status = st.fetch_one();
  if (status == 0) return 1;
  return status == TZE_FINISHED ? 0 : TZE_DBMS_ERROR;
}
}

namespace {

// Trailing blanks, tabs and zero units off a fetched text.
void S_rightjust(std::u16string* text) {
  while (!text->empty() && (text->back() == u' ' || text->back() == u'\t' || text->back() == 0)) text->pop_back();
}

// A NULL default as the catalogue writes it: NULL, or NULL cast to the column's type.
bool is_null_default(const char16_t* text) {
  // NULL::character varying passes and NULLIF(a, b) does not, because the character after the
  // fourth decides. It is read only once the first four have matched, so a shorter text is not
  // read past its end.
  return TZS_wstrncmp(text, u"NULL", 4) == 0 && (text[4] == 0 || TZS_wstrncmp(text + 4, u"::", 2) == 0);
}

// Copies at most cap - 1 units and sets the last one to zero, so a long text is cut but always
// terminated. cap must be at least 1.
void put_text(char16_t* out, const std::u16string& text, size_t cap) {
  TZS_wstrncpy(out, text.c_str(), cap - 1);
  out[cap - 1] = 0;
}

// Works on a half-filled record too. It goes through all slots and not column_count, which is set
// only at the end of filling; unused slots are null from calloc, and free ignores null. The final
// memset makes a second call do nothing.
void free_index_parts(TZ_INDEX_DEF* d) {
  for (int k = 0; d->column_names != nullptr && k < TZ_INDEX_MAX_COLUMNS; ++k) std::free(d->column_names[k]);
  std::free(d->column_names);
  std::free(d->ascending);
  std::memset(d, 0, sizeof *d);
}

// Fills one record; false when memory runs out (the record then owns nothing).
bool fill_index_def(const DbIndexRows& ix, TZ_INDEX_DEF* d) {
  std::memset(d, 0, sizeof *d);
  d->column_names = static_cast<char16_t**>(std::calloc(TZ_INDEX_MAX_COLUMNS, sizeof(char16_t*)));
  d->ascending = static_cast<int32_t*>(std::calloc(TZ_INDEX_MAX_COLUMNS, sizeof(int32_t)));
  bool ok = d->column_names != nullptr && d->ascending != nullptr;
  // Stops at the first failed allocation. The loop relies on the list having no more than
  // TZ_INDEX_MAX_COLUMNS entries; the catalogue query lets through indexes of at most 16 keys.
  for (size_t i = 0; ok && i < ix.columns.size(); ++i) {
    d->column_names[i] = static_cast<char16_t*>(std::calloc(TZ_INDEX_COLUMN_LEN, sizeof(char16_t)));
    ok = d->column_names[i] != nullptr;
    if (ok) put_text(d->column_names[i], ix.columns[i], TZ_INDEX_COLUMN_LEN);
    if (ok) d->ascending[i] = ix.ascending[i];
  }
  if (!ok) {
    free_index_parts(d);
    return false;
  }
  // Name and count are written only after every allocation succeeded, so a failed record never
  // claims columns.
  d->column_count = int16_t(ix.columns.size());
  put_text(d->index_name, ix.name, TZ_INDEX_NAME_LEN);
  d->unique = ix.unique;
  return true;
}

}  // namespace

extern "C" {

// Reduces a NULL with a cast to the bare word, so NULL::text becomes NULL, and passes other
// expressions on with their casts. Null inputs count as empty text. Both outputs must have room
// for the full DB_DEFAULT lengths.
int S_get_real_column_default(_DB_InstanceRecord*, const char16_t* default_text, const char16_t* type_name,
                              char16_t* literal, char* type_text) {
  if (literal == nullptr || type_text == nullptr) return TZE_INVALID_PARAM_VALUE;
  const char16_t* text = default_text != nullptr ? default_text : u"";
  put_text(literal, is_null_default(text) ? std::u16string(u"NULL") : std::u16string(text), DB_DEFAULT_VALUE_LEN);
  TZS_awstrncpy(type_text, type_name != nullptr ? type_name : u"", DB_DEFAULT_TYPE_LEN);
  return 0;
}

// Fills the slots from the front, one for each column that has a default, not by column position.
// Defaults beyond capacity are left out without an error, so a caller that wants them all passes
// at least the number of columns.
int db_table_describe_default_values(_DB_InstanceRecord* conn, void*, void*, const char16_t* table, int capacity,
                                     char16_t (*names)[DB_DEFAULT_NAME_LEN],
                                     char16_t (*values)[DB_DEFAULT_VALUE_LEN]) {
  if (conn == nullptr || table == nullptr || (capacity > 0 && (names == nullptr || values == nullptr)))
    return TZE_INVALID_POINTER;
  // Unused slots have to read as empty, since no count is returned and the first empty name is how
  // a caller finds the end.
  for (int i = 0; i < capacity; ++i) names[i][0] = values[i][0] = 0;
  TableName t;
  int status = split(conn, table, &t);
  if (status != 0) return status;
  std::vector<DbColumnDefault> defaults;
  if ((status = db_catalog_read_defaults(conn, t.owner, t.table, &defaults)) != 0) return status;
  for (int position = 0; position < capacity && size_t(position) < defaults.size(); ++position) {
    const DbColumnDefault& d = defaults[size_t(position)];
    std::u16string text = d.expression;
    // Cut first and trimmed after, so that blanks which the cut leaves at the end go as well.
    if (text.size() > size_t(DB_DEFAULT_VALUE_LEN - 1)) text.resize(DB_DEFAULT_VALUE_LEN - 1);
    S_rightjust(&text);
    char16_t literal[DB_DEFAULT_VALUE_LEN];
    char type_text[DB_DEFAULT_TYPE_LEN];
    S_get_real_column_default(conn, text.c_str(), d.type.c_str(), literal, type_text);
    put_text(names[position], d.column, DB_DEFAULT_NAME_LEN);
    TZS_wstrcpy(values[position], literal);
  }
  return 0;
}

// Lists the table's indexes, spatial ones included, as records whose parts are allocated
// separately; DB_table_free_index_defs releases them. A table without any index that fits gives 0
// with a count of 0 and a null array.
int DB_table_describe_indexes(_DB_InstanceRecord* conn, const char16_t* table, int16_t* count, TZ_INDEX_DEF** defs) {
  if (conn == nullptr || table == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  TableName t;
  int status = split(conn, table, &t);
  if (status != 0) return status;
  std::vector<DbIndexRows> indexes;
  if ((status = db_catalog_read_indexes(conn, t.owner, t.table, true, &indexes)) != 0) return status;
  // The records carry the names' client form, which a client's next request reads back.
  for (DbIndexRows& ix : indexes) {
    ix.name = db_name_client(ix.name);
    for (std::u16string& c : ix.columns) c = db_name_client(c);
  }
  // A key column name the record cannot hold whole leaves the index out, as the forms above do.
  std::erase_if(indexes, [](const DbIndexRows& ix) {
    // Measured on the client form written just above, as that is the text the record has to hold.
    for (const std::u16string& c : ix.columns)
      if (c.size() > size_t(TZ_INDEX_COLUMN_LEN - 1)) return true;
    return false;
  });
  if (indexes.empty()) return 0;
  *defs = static_cast<TZ_INDEX_DEF*>(std::calloc(indexes.size(), sizeof(TZ_INDEX_DEF)));
  if (*defs == nullptr) return TZE_OUT_OF_SVMEM;
  for (const DbIndexRows& ix : indexes) {
    // *count covers only complete records, and the failed one owns nothing, so the caller can
    // release what was built with the count and array it was given.
    if (!fill_index_def(ix, &(*defs)[*count])) return TZE_OUT_OF_SVMEM;
    ++*count;
  }
  return 0;
}

// count must be the number returned with the array; a larger one would run past its end.
void DB_table_free_index_defs(int count, TZ_INDEX_DEF* defs) {
  if (defs == nullptr) return;
  for (int i = 0; i < count; ++i) free_index_parts(&defs[i]);
  std::free(defs);
}
}

int db_catalog_read_defaults(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                             std::vector<DbColumnDefault>* out) {
  out->clear();
  // A serial column's default draws from the sequence the column owns, and an identity column has none:
  // neither has a default another table could take.
  db::Statement st(conn);
  // Besides serial and identity columns, this leaves out generated columns, whose pg_attrdef row
  // is a formula and not a default, and array and composite columns. pg_get_serial_sequence parses
  // its first argument as an identifier but takes the column name literally, so only schema and
  // table go through quote_ident.
  st.prepare(
      u"SELECT a.attname, pg_get_expr(d.adbin, d.adrelid), format_type(a.atttypid, a.atttypmod) "
      u"FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      u"JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum JOIN pg_type ty ON ty.oid = a.atttypid "
      u"WHERE n.nspname = ? AND c.relname = ? AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = '' "
      u"AND ty.typcategory <> 'A' AND ty.typtype <> 'c' "
      u"AND pg_get_serial_sequence(quote_ident(n.nspname) || '.' || quote_ident(c.relname), a.attname) IS NULL "
      u"ORDER BY a.attnum");
  st.bind(owner).bind(table);
  int status = st.for_each_row([&] {
    out->push_back({st.text(1), st.text(2), st.text(3)});
    return 0;
  });
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

// Gathers rows of one key column each into one record per index, in name order. with_spatial adds
// single-column GiST indexes on geometry to the btree ones. After a failure the output may hold
// part of the list.
int db_catalog_read_indexes(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table, bool with_spatial,
                            std::vector<DbIndexRows>* out) {
  out->clear();
  // One row per key column. An index over an expression or with a predicate is left out: a record names
  // only columns, and an index made again from it would be another index (a partial unique index would
  // become a total one). Included (non-key) columns are not keys.
  db::Statement st(conn);
  // indoption counts from 0 while WITH ORDINALITY counts from 1, hence ord - 1. Its lowest bit is
  // set for a descending key.
  st.prepare(
      u"SELECT ic.relname, i.indisunique::int, a.attname, (i.indoption[k.ord - 1] & 1)::int "
      u"FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      u"JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam "
      u"CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
      u"JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
      u"WHERE n.nspname = ? AND c.relname = ? AND c.relkind IN ('r', 'p') AND i.indexprs IS NULL "
      u"AND i.indpred IS NULL AND k.ord <= i.indnkeyatts AND i.indnkeyatts <= 16 "
      u"AND (am.amname = 'btree' OR (? = 1 AND am.amname = 'gist' AND i.indnkeyatts = 1 AND EXISTS (SELECT 1 FROM "
      u"pg_opclass oc WHERE oc.oid = i.indclass[0] AND oc.opcname = 'gist_geometry_ops_2d'))) "
      u"ORDER BY ic.relname, k.ord");
  st.bind(owner).bind(table).bind(int32_t(with_spatial ? 1 : 0));
  int status = 0;
  try {
    status = st.for_each_row([&] {
      std::u16string name = st.text(1);
      // A change of name starts a new record, which works only because the query sorts by index
      // name. An index lives in its table's schema, so two indexes of one table cannot share a
      // name.
      if (out->empty() || out->back().name != name) {
        out->emplace_back();
        out->back().name = name;
        out->back().unique = st.int32(2);
      }
      out->back().columns.push_back(st.text(3));
      // The catalogue's bit says descending and the record says ascending, so it is turned round:
      // 1 becomes 0 and 0 becomes 1.
      out->back().ascending.push_back(st.int32(4) != 0 ? 0 : 1);
      return 0;
    });
  } catch (const std::bad_alloc&) {
    return TZE_OUT_OF_SVMEM;
  }
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

namespace {

// The comma expression stores the four functions in the shared hook table during static
// initialization, which lets the core call them without linking to this code by name. The value
// true only gives the constant something to hold. The order among static initializers of different
// sources is not fixed, so the hooks should not be used before main starts.
[[maybe_unused]] const bool hooks_set = (db_layer_hooks.find_spatial_column = db_find_spatial_column,
                                         db_layer_hooks.find_raster_column = db_find_raster_column,
                                         db_layer_hooks.table_describe_indexes = DB_table_describe_indexes,
                                         db_layer_hooks.table_free_index_defs = DB_table_free_index_defs, true);

}  // namespace
