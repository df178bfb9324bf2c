// rowid_column.cpp: adding, checking and numbering the row-id column of a registered table, its unique index,
// and the numbering routine. Rows are numbered in physical order (ctid), which PostgreSQL keeps only within
// one statement: a row not numbered yet is told by its NULL, never by a stored ctid.
#include "versions/rowid_column.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raster_version_hooks.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace {

// The names a registration's row-id work uses, in SQL form.
struct RowidNames {
  std::u16string table;    // "owner"."table"
  std::u16string column;   // "rowid column"
  std::u16string owner;    // "owner"
  std::u16string client;   // owner.table as clients write it
};

int names_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, RowidNames* n) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  n->table = buf;
  status = db_sql_identifier(conn, reg->rowid_column, 1, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  n->column = buf;
  status = db_sql_identifier(conn, reg->owner, 1, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  n->owner = buf;
  n->client = db_fixed_text(reg->owner) + u"." + db_fixed_text(reg->table_name);
  return 0;
}

// "r<id>_tze_rowid_uk", as the server stores the name.
std::u16string rowid_index_name(int registration_id) {
  std::string s = "r" + std::to_string(registration_id) + "_tze_rowid_uk";
  return std::u16string(s.begin(), s.end());
}

int ddl(_DB_InstanceRecord* conn, const std::u16string& sql, int report = 1) {
  return db_execute_ddlsql(conn, sql.c_str(), report, DB_DDL_COMMIT);
}

// Drops an index of the table's schema by its stored name, with the table's key constraint when it backs one:
// 0, -64 when there is none, or the failure.
int drop_index(_DB_InstanceRecord* conn, const RowidNames& n, const std::u16string& index) {
  std::u16string name = db_sql_quote(index);
  if (name.empty()) return TZE_INVALID_IDENTIFIER;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT 1 FROM pg_catalog.pg_constraint WHERE conrelid = to_regclass(?) AND conname = ? "
                        u"AND contype IN ('p', 'u')");
  st.bind(n.table).bind(index);
  int status = st.fetch_one();
  if (status == 0) return ddl(conn, u"ALTER TABLE " + n.table + u" DROP CONSTRAINT " + name, 0);
  if (status != TZE_FINISHED) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  return ddl(conn, u"DROP INDEX " + n.owner + u"." + name, 0);
}

// The existing column, read from the catalogue (a prepared SELECT would tell neither a missing table nor
// NOT NULL): whether it is a 32-bit integer and whether it takes NULL. 0; -38 when the table lacks it; -37
// without the table; -51.
int describe_column(_DB_InstanceRecord* conn, const RowidNames& n, bool* integer, bool* not_null) {
  // The column as the catalogue stores it: its quoted form without the quotes.
  std::u16string stored = n.column.substr(1, n.column.size() - 2);
  for (size_t p = 0; (p = stored.find(u"\"\"", p)) != std::u16string::npos; ++p) stored.erase(p, 1);
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT CASE WHEN to_regclass(p.t) IS NULL THEN -37 WHEN a.attname IS NULL THEN -38 ELSE 0 END, "
      u"CAST(coalesce(a.atttypid = 'pg_catalog.int4'::regtype, false) AS integer), "
      u"CAST(coalesce(a.attnotnull, false) AS integer) "
      u"FROM (SELECT CAST(? AS text) AS t, CAST(? AS text) AS c) p LEFT JOIN pg_catalog.pg_attribute a "
      u"ON a.attrelid = to_regclass(p.t) AND a.attname = p.c AND a.attnum > 0 AND NOT a.attisdropped");
  st.bind(n.table).bind(stored);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  *integer = st.int32(2) != 0;
  *not_null = st.int32(3) != 0;
  return st.int32(1);
}

// The row-id column must not be a column the system keeps for another purpose: the layer's spatial column or
// the raster column.
int check_not_managed(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const RowidNames& n) {
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, n.client.c_str(), reg->rowid_column, reg->owner,
                                                 &layer);
    if (status == 0) return TZE_INVALID_COLUMN_TYPE;
    if (status != TZE_NO_LAYERS) return status;
  }
  if ((reg->object_flags & TZ_REG_RASTER) != 0) {
    char16_t raster[TZ_RASTER_COLUMN_LEN] = {};
    int id = 0;
    int status = db_hook_raster_column(conn, reg, raster, &id);
    if (status == 0 && db_compare_names(conn, raster, reg->rowid_column) == 0) return TZE_INVALID_COLUMN_TYPE;
    if (status != 0 && status != TZE_RASTER_COLUMN_NOEXIST) return status;
  }
  // XML columns cannot be looked up on this database.
  if ((reg->object_flags & TZ_REG_XML) != 0) return TZE_NOT_IMPLEMENTED;
  return 0;
}

// The B_INDEX_ROWID storage clause of the registration's keyword into *clause ("" without a keyword).
// 0, -87 for an unknown keyword, or the read's failure.
int rowid_storage_clause(_DB_InstanceRecord* conn, const _TZ_Registration* reg, std::u16string* clause) {
  clause->clear();
  if (reg->config_keyword[0] == 0) return 0;
  // Storage clauses pass the DBTUNE store's check when they are read, so they may be appended.
  auto config = std::make_unique<_DB_LayerConfigRecord>();
  int status = db_read_layer_config(conn, config.get(), reg->config_keyword);
  if (status != 0) return status;
  if (config->marker < 100) return TZE_INVALID_LAYER_KEYWORD;
  *clause = config->B_INDEX_ROWID;
  return 0;
}

// The unique index on an existing row-id column. PostgreSQL builds a second index over the same column, so an
// index on the row-id column alone is looked for first: a unique one will do; a non-unique one gives way to the
// unique row-id index; without one the unique row-id index is made. When the unique index cannot be made the
// values repeat: *renumber is set.
int settle_rowid_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const RowidNames& n,
                       const std::u16string& index_name, bool* renumber) {
  int16_t count = 0;
  TZ_INDEX_DEF* defs = nullptr;
  int status = db_hook_table_describe_indexes(conn, n.client.c_str(), &count, &defs);
  if (status != 0) {
    S_free_index_defs(defs, count);
    return status;
  }
  const TZ_INDEX_DEF* found = nullptr;
  for (int i = 0; i < count && found == nullptr; ++i)
    if (defs[i].column_count == 1 && db_name_equal(conn, defs[i].column_names[0], reg->rowid_column))
      found = &defs[i];
  bool make = found == nullptr;
  if (found != nullptr && found->unique != 1) {
    status = drop_index(conn, n, db_fixed_text(found->index_name));
    make = status == 0;
  }
  S_free_index_defs(defs, count);
  if (make && S_create_rowid_index(conn, reg, index_name.c_str()) != 0) {
    db_clear_tze_error(conn);
    *renumber = true;
  }
  return status;
}

// The smallest row id in *min (1 for an empty table).
int smallest_value(_DB_InstanceRecord* conn, const RowidNames& n, int* min) {
  std::u16string sql = u"SELECT MIN(" + n.column + u") FROM " + n.table;
  db::Statement st(conn);
  st.few_rows().prepare(sql);
  int status = st.fetch_one();
  if (status == 0 && !st.is_null(1)) *min = st.int32(1);
  if (status == TZE_FINISHED) status = 0;
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 1, "FAILED to get minimum row_id_column value from table %U.\nSQL:%U\nError: %d\n",
                     n.table.c_str(), sql.c_str(), status);
  return status;
}

// Numbers the column through a numbering routine made for it, and drops the routine again.
int renumber_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  char16_t* procedure = nullptr;
  int status = db_make_rowid_update_block(conn, reg, nullptr, nullptr, reg->rowid_column[0] != 0, &procedure);
  std::unique_ptr<char16_t, decltype(&std::free)> owned(procedure, &std::free);
  if (status != 0) return status;
  int numbered = db_execute_rowid_update(conn, reg, procedure);
  int dropped = ddl(conn, std::u16string(u"DROP FUNCTION ") + procedure + u"(integer, integer, integer)", 0);
  if (numbered != 0) return numbered;
  if (dropped != 0) {
    // The extended error keeps the drop's code and the connection's message.
    conn->xerr.code = dropped;
    return TZE_DBMS_ERROR;
  }
  return 0;
}

}  // namespace

extern "C" {

int DB_registered_table_add_rowid_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  RowidNames n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  std::u16string index_name = rowid_index_name(reg->registration_id);
  bool renumber = false, reindex = false, not_null = false, integer = false;
  // An unknown keyword is answered before anything changes.
  std::u16string storage;
  status = rowid_storage_clause(conn, reg, &storage);
  if (status != 0) return status;

  status = describe_column(conn, n, &integer, &not_null);
  if (status == TZE_ATTR_NOEXIST) {
    db_clear_tze_error(conn);
    if (ddl(conn, u"ALTER TABLE " + n.table + u" ADD COLUMN " + n.column + u" integer", 0) != 0)
      return TZE_DBMS_ERROR;
    renumber = reindex = true;
  } else if (status != 0) {
    return status;
  } else {
    if (!integer) return TZE_INVALID_COLUMN_TYPE;
    status = check_not_managed(conn, reg, n);
    if (status != 0) return status;
    status = settle_rowid_index(conn, reg, n, index_name, &renumber);
    if (status != 0) return status;
    int min = 1;
    status = smallest_value(conn, n, &min);
    if (status != 0) return status;
    if (min < 1) renumber = true;
    reindex = renumber;
  }

  if (reindex) {
    status = drop_index(conn, n, index_name);
    if (status != 0 && status != TZE_INDEX_NOEXIST) return status;
  }
  if (renumber) {
    // The numbering tells rows still to number by their NULL.
    if (not_null && ddl(conn, u"ALTER TABLE " + n.table + u" ALTER COLUMN " + n.column + u" DROP NOT NULL") != 0)
      return TZE_DBMS_ERROR;
    not_null = false;
    status = renumber_column(conn, reg);
    if (status != 0) return status;
  }
  if (reindex) {
    // The numbered values must now take the unique index: a failure is answered, never passed over.
    status = S_create_rowid_index(conn, reg, index_name.c_str());
    if (status != 0) return status;
  }
  if (!not_null && ddl(conn, u"ALTER TABLE " + n.table + u" ALTER COLUMN " + n.column + u" SET NOT NULL") != 0)
    return TZE_DBMS_ERROR;
  return db_rowid_primary_key(conn, n.table.c_str(), n.column.c_str(), index_name.c_str());
}

int db_rowid_primary_key(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column,
                         const char16_t* index) {
  if (conn == nullptr || table == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  std::u16string name;
  if (index != nullptr && (name = db_sql_quote(index)).empty()) return TZE_INVALID_IDENTIFIER;
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT CAST(EXISTS (SELECT 1 FROM pg_catalog.pg_index WHERE indrelid = to_regclass(CAST(? AS text)) "
      u"AND indisprimary) AS integer), CAST(? = '' OR EXISTS (SELECT 1 FROM pg_catalog.pg_index i "
      u"JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = to_regclass(CAST(? AS text)) "
      u"AND c.relname = ?) AS integer)");
  const std::u16string bare = index != nullptr ? index : u"";
  st.bind(table).bind(bare).bind(table).bind(bare);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  if (st.int32(1) != 0 || st.int32(2) == 0) return 0;
  const std::u16string key = index != nullptr ? u"CONSTRAINT " + name + u" PRIMARY KEY USING INDEX " + name
                                              : u"PRIMARY KEY (" + std::u16string(column) + u")";
  return ddl(conn, u"ALTER TABLE " + std::u16string(table) + u" ADD " + key);
}

int S_create_rowid_index(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* index_name) {
  if (conn == nullptr || reg == nullptr || index_name == nullptr) return TZE_INVALID_POINTER;
  RowidNames n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  std::u16string name = db_sql_quote(index_name);
  if (name.empty()) return TZE_INVALID_IDENTIFIER;
  std::u16string storage;
  status = rowid_storage_clause(conn, reg, &storage);
  if (status != 0) return status;
  std::u16string sql = u"CREATE UNIQUE INDEX " + name + u" ON " + n.table + u" (" + n.column + u")";
  if (!storage.empty()) sql += u" " + storage;
  status = ddl(conn, sql);
  return status == TZE_INDEX_EXISTS ? 0 : status;
}

int db_execute_rowid_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* procedure) {
  if (conn == nullptr || reg == nullptr || procedure == nullptr) return TZE_INVALID_POINTER;
  RowidNames n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  auto failed = [&](int code) {
    TZS_print_tzeerr(conn->errlog, 1, "db_execute_rowid_update(): Error: Update Rowid column...\n");
    return code == TZE_DBMS_CONNECTION_LOST ? code : TZE_DBMS_ERROR;
  };
  db::Statement count(conn);
  count.few_rows().prepare(u"SELECT count(*) FROM " + n.table);
  status = count.fetch_one();
  if (status != 0) return failed(status);
  int64_t rows = count.int64(1);
  if (rows == 0) return 0;
  status = ddl(conn, u"UPDATE " + n.table + u" SET " + n.column + u" = NULL WHERE " + n.column + u" IS NOT NULL");
  if (status != 0) return failed(status);

  db::Statement call(conn);
  call.prepare(std::u16string(u"SELECT ") + procedure + u"(?, ?, ?)");
  for (int64_t low = 0, chunk = 0; low < rows; low += DB_ROWID_CHUNK_ROWS, ++chunk) {
    int64_t high = std::min(rows, low + DB_ROWID_CHUNK_ROWS);
    call.reset();
    call.bind(int32_t(low)).bind(int32_t(high)).bind(int32_t(reg->minimum_id + DB_ROWID_CHUNK_ROWS * chunk));
    status = call.fetch_one();
    if (status == 0) status = db_commit_ddlsql(conn);
    if (status != 0) {
      db_rollback_ddlsql(conn);
      return failed(status);
    }
  }
  return 0;
}

void S_free_index_defs(TZ_INDEX_DEF* defs, int16_t count) { db_hook_table_free_index_defs(count, defs); }

int db_make_rowid_update_block(_DB_InstanceRecord* conn, const _TZ_Registration* reg, void*, void*, int rowid_flag,
                               char16_t** procedure) {
  if (conn == nullptr || reg == nullptr || procedure == nullptr) return TZE_INVALID_POINTER;
  *procedure = static_cast<char16_t*>(std::calloc(DB_ROWID_PROCEDURE_LEN, sizeof(char16_t)));
  if (*procedure == nullptr) return TZE_OUT_OF_SVMEM;
  if (rowid_flag == 0) return TZE_NO_ROWID_COLUMN;
  RowidNames n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  char16_t name[DB_SQL_NAME_LEN];
  std::u16string base = db_derived_name(db_fixed_text(reg->owner) + u"_" + db_fixed_text(reg->table_name),
                                        u"_rowid_update");
  status = db_sql_table_name(conn, nullptr, reg->owner, base.c_str(), name, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  TZS_wstrncpy(*procedure, name, DB_ROWID_PROCEDURE_LEN - 1);
  // The next highid - lowid rows still without a number, in physical order, get startid onwards.
  std::u16string body = u"UPDATE " + n.table + u" AS tze_b SET " + n.column +
                        u" = tze_x.n FROM (SELECT tze_s.ctid, (startid + row_number() OVER (ORDER BY tze_s.ctid)"
                        u" - 1)::integer AS n FROM (SELECT ctid FROM " + n.table + u" WHERE " + n.column +
                        u" IS NULL ORDER BY ctid LIMIT highid - lowid) tze_s) tze_x WHERE tze_b.ctid = tze_x.ctid";
  std::u16string sql = u"CREATE OR REPLACE FUNCTION " + std::u16string(name) +
                       u"(lowid integer, highid integer, startid integer) RETURNS void LANGUAGE sql AS " +
                       db_sql_literal(body);
  return ddl(conn, sql, 0);
}

}  // extern "C"
