// table_describe.cpp: a table's column definitions from the registry's list or from the server, and the
// marking of its row-id, spatial and raster columns. Every catalogue read binds owner and table, so another
// owner's table of the same name never decides.
#include "catalog/table_describe.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/column_describe.h"
#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

struct TableName {
  char16_t database[DB_NAME_DATABASE_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t table[DB_NAME_TABLE_LEN];
};

int split(_DB_InstanceRecord* conn, const char16_t* name, TableName* out) {
  int status = db_parse_table_name(conn, name, conn->current_user, out->database, out->owner, out->table);
  if (status == 0) db_strip_delimiters(out->owner);
  return status;
}

// Reads one text column of a one-row catalogue question about (owner, table). 0 with *out, TZE_FINISHED when
// there is no row or the catalogue table does not exist, -51.
int read_name(_DB_InstanceRecord* conn, const char16_t* sql, const TableName& t, std::u16string* out) {
  db::Statement st(conn);
  st.few_rows().expect_failure(TZE_TABLE_NOEXIST).prepare(sql);
  st.bind(t.owner).bind(t.table);
  int status = st.fetch_one();
  if (status == 0) *out = st.text(1);
  if (status == TZE_TABLE_NOEXIST) return TZE_FINISHED;
  return status == 0 || status == TZE_FINISHED ? status : TZE_DBMS_ERROR;
}

void make_kind(_DB_ColumnDefinition* d, int type) {
  d->type = type;
  d->size = 0;
  d->digits = 0;
}

[[maybe_unused]] const bool hooks_set = (db_layer_hooks.find_spatial_column = db_find_spatial_column,
                                         db_layer_hooks.find_raster_column = db_find_raster_column, true);

}  // namespace

extern "C" {

int db_find_spatial_column(_DB_InstanceRecord* conn, int count, _DB_ColumnDefinition* defs, const char16_t* table,
                           SQLHSTMT) {
  if (conn == nullptr || table == nullptr || (count > 0 && defs == nullptr)) return TZE_INVALID_POINTER;
  bool candidate = false;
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
    if (TZS_wstrcmp(d.name, spatial.c_str()) != 0) continue;
    if (d.type >= 20 && d.type <= 31)
      make_kind(&d, d.type);
    else if (d.type == 6 || d.type == 8)
      make_kind(&d, 8);
  }
  return 0;
}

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
  for (int i = 0; i < count; ++i)
    if (defs[i].type == 2 && TZS_wstrcasecmp(defs[i].name, raster.c_str()) == 0) make_kind(&defs[i], 9);
  return 0;
}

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
  status = db_open_parse(conn, nullptr, &cursor, sql.c_str());
  if (status == 0) status = db_describe_select(conn, nullptr, cursor, count, defs, buffer_lengths, c_types);
  // The server checks the text when it is described: a refused read is a permission failure.
  if (status == TZE_DBMS_ERROR && conn->xerr.native_code <= -272 && conn->xerr.native_code >= -275)
    status = TZE_NO_PERMISSIONS;
  if (status == 0) {
    bool has_rowid = reg != nullptr && (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0;
    bool marked = false;
    for (int i = 0; i < *count; ++i) {
      (*defs)[i].rowid_type = 3;
      if (has_rowid && !marked && TZS_wstrcmp((*defs)[i].name, reg->rowid_column) == 0) {
        (*defs)[i].rowid_type = (reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0 ? 1 : 2;
        marked = true;
      }
    }
    // Registered as a layer or not, the table's layers row names its spatial column.
    status = db_find_spatial_column(conn, *count, *defs, table, cursor);
    if (status == 0 && reg != nullptr && (reg->object_flags & TZ_REG_RASTER) != 0)
      status = db_find_raster_column(conn, *count, *defs, table);
    if (status == 0 && reg != nullptr && (reg->object_flags & TZ_REG_XML) != 0) status = TZE_NOT_IMPLEMENTED;
  }
  db_close_cursor(&cursor);
  return status;
}

int DB_table_describe(_DB_InstanceRecord* conn, const char16_t* table, const _TZ_Registration* reg, int16_t* count,
                      _DB_ColumnDefinition** defs) {
  if (conn == nullptr || table == nullptr || count == nullptr || defs == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *defs = nullptr;
  const SV_CallbackRecord& cb = conn->callbacks;
  _TZ_RegisteredColumn* list = nullptr;
  int16_t listed = 0;
  int answer = -1;
  if (cb.registered_column_get_list != nullptr && cb.server != nullptr)
    answer = cb.registered_column_get_list(cb.server, table, &list, &listed);
  if (answer != 0) {
    SQLSMALLINT* c_types = nullptr;
    int* lengths = nullptr;
    int status = db_table_describe_from_dbms(conn, table, reg, count, defs, &c_types, &lengths);
    std::free(c_types);
    std::free(lengths);
    if (list != nullptr && cb.registered_column_free_list != nullptr) cb.registered_column_free_list(listed, list);
    return status;
  }
  if (listed <= 0) return 0;
  auto* d = static_cast<_DB_ColumnDefinition*>(std::calloc(size_t(listed), sizeof(_DB_ColumnDefinition)));
  if (d == nullptr) return TZE_OUT_OF_SVMEM;
  for (int i = 0; i < listed; ++i) {
    const _TZ_RegisteredColumn& e = list[i];
    TZS_wstrncpy(d[i].name, e.column_name, 31);
    d[i].name[31] = 0;
    d[i].type = e.column_type;
    d[i].size = e.column_size;
    d[i].digits = int16_t(e.decimal_digits);
    d[i].nulls = (e.object_flags & 0x4) != 0 ? 1 : 0;
    if (reg != nullptr) {
      d[i].rowid_type = (e.object_flags & 0x1) == 0 ? 3 : ((e.object_flags & 0x2) != 0 ? 1 : 2);
    } else {
      if (d[i].type == 8 || d[i].type == 9 || d[i].type == 10) d[i].type = 2;
      d[i].rowid_type = 3;
    }
  }
  *count = listed;
  *defs = d;
  return 0;  // the list stays the registration cache's
}

int S_is_geometry_column(_DB_InstanceRecord* conn, const char16_t* column) {
  if (conn == nullptr || column == nullptr) return 0;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN],
      col[DB_NAME_COLUMN_LEN];
  if (db_parse_column_name(conn, column, conn->current_user, database, owner, table, col) != 0) return 0;
  db_strip_delimiters(owner);
  // A bare column name is looked for in the session user's tables only.
  if (table[0] == 0) {
    TZS_wstrncpy(owner, conn->current_user, DB_NAME_OWNER_LEN - 1);
    owner[DB_NAME_OWNER_LEN - 1] = 0;
    db_strip_delimiters(owner);
  }
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT 1 FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
      u"c.relnamespace WHERE n.nspname = ? AND (? = '' OR c.relname = ?) AND a.attname = ? AND a.attnum > 0 "
      u"AND NOT a.attisdropped AND a.atttypid = to_regtype('geometry') LIMIT 1");
  st.bind(owner).bind(table).bind(table).bind(col);
  int status = st.fetch_one();
  if (status == 0) return 1;
  return status == TZE_FINISHED ? 0 : TZE_DBMS_ERROR;
}
}
