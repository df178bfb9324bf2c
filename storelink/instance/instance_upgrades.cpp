// instance_upgrades.cpp: 64-bit state ids through the version tables and the delta tables, and the column
// registry's flags of an older release.
#include "instance/instance_upgrades.h"

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/table_describe.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "features/multiversion.h"
#include "instance/instance_misc.h"
#include "schema/version_tables.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/column_registry.h"

namespace {

// The column's flags of this release that the description decides: nullable, binary or wide storage of text
// kinds, the date kind.
int described_flags(const _DB_ColumnDefinition& def, SQLSMALLINT c_type) {
  // The bits are independent and OR together: a nullable column of type 14 described as
  // SQL_C_WCHAR gives 0x4 | 0x4000000 = 0x4000004.
  int flags = def.nulls ? 0x4 : 0;
  switch (def.type) {
    case 5: case 6: case 13: case 14: case 15:
      if (c_type == SQL_C_BINARY) flags |= 0x2000000;
      if (c_type == SQL_C_WCHAR) flags |= 0x4000000;
      break;
    case 7:
      // Both the older and the newer ODBC codes of each kind are accepted. The lowest bit set
      // here, 0x400000, is 4194304, the bound in the migration's query, so a type 7 row that got
      // one of these bits is not selected again.
      if (c_type == SQL_C_DATE || c_type == SQL_C_TYPE_DATE) flags |= 0x400000;
      if (c_type == SQL_C_TIME || c_type == SQL_C_TYPE_TIME) flags |= 0x800000;
      if (c_type == SQL_C_TIMESTAMP || c_type == SQL_C_TYPE_TIMESTAMP) flags |= 0x1000000;
      break;
    default:
      break;
  }
  return flags;
}

// The registry rows of one table rewritten from its description; a failed rewrite ends the table.
void refresh_table(_DB_InstanceRecord* conn, const std::u16string& table, const std::u16string& database,
                   const std::u16string& owner) {
  const std::u16string full = db_name_client_qualified(owner, table);
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  SQLSMALLINT* c_types = nullptr;
  int* lengths = nullptr;
  // A table that cannot be described is skipped with its registry rows untouched; the caller gets
  // no status and goes on with the next table.
  if (db_table_describe_from_dbms(conn, full.c_str(), nullptr, &count, &defs, &c_types, &lengths) != 0) return;
  for (int i = 0; i < count; ++i) {
    const _DB_ColumnDefinition& d = defs[i];
    int type = d.type;
    if (type == 5 && d.size == 38) {
      // A 38-character text the registry already records as a UUID stays one.
      int recorded = 0;
      // Type 12 is not in the list tested next, so such a column is skipped and its registry row
      // keeps what it holds. If the check fails, the column is treated as plain type 5 text.
      if (S_check_for_uuid_type(conn, full.c_str(), d.name, &recorded) == 0 && recorded == 12) type = 12;
    }
    if (type != 5 && type != 6 && type != 7 && type != 13 && type != 14 && type != 15) continue;
    _TZ_RegisteredColumn row{};
    TZS_wstrlcpy(row.database_name, database.c_str());
    TZS_wstrlcpy(row.owner, owner.c_str());
    TZS_wstrlcpy(row.table_name, table.c_str());
    TZS_wstrlcpy(row.column_name, d.name);
    row.column_type = type;
    row.column_size = d.size;
    row.decimal_digits = d.digits;
    // Without a C type array, 0 is passed, which matches none of the SQL_C codes tested, so only
    // the nullable bit can be set.
    row.object_flags = described_flags(d, c_types != nullptr ? c_types[i] : 0);
    // Leaves the loop rather than the function, so that the three arrays are still freed.
    if (DB_column_registry_def_update(conn, &row) != 0) break;
  }
  std::free(defs);
  std::free(c_types);
  std::free(lengths);
}

}  // namespace

extern "C" {

int DB_instance_states_table_upgrade(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // Only TZE_INVALID_COLUMN_TYPE leads to the upgrade; any other status, 0 included, is returned
  // as it is and nothing is changed.
  int status = DB_instance_versions_table_exists(conn, storage);
  if (status != TZE_INVALID_COLUMN_TYPE) return status;
  // The version tables go first, and a failure there leaves the delta tables untouched.
  status = db_upgrade_mvtables_64bit(conn);
  if (status != 0) return status;
  return S_upgrade_systabs_64bit(conn);
}

int DB_instance_column_regsitry_migrate90(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord*, int) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> tables;
  {
    // The table names are read whole and the statement ends with this block, before refresh_table
    // runs its own work on the same connection.
    db::Statement st(conn);
    st.prepare(
        u"SELECT DISTINCT(c.table_name),c.database_name, c.owner FROM tze.column_registry c WHERE (c.tze_type = 5 "
        u"OR c.tze_type = 6 OR (c.tze_type = 7 AND c.object_flags < 4194304)) OR (c.tze_type = 13 OR c.tze_type = "
        u"14 OR (c.tze_type = 15 AND c.object_flags < 33554432))");
    int status = st.for_each_row([&] {
      tables.emplace_back(st.text(1), st.text(2), st.text(3));
      return 0;
    });
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "DB_instance_column_regsitry_migrate90: %d, %U\nDB_instance_column_regsitry_migrate90: %U\n",
                       conn->xerr.native_code, conn->xerr.message, conn->xerr.detail);
      return TZE_DBMS_ERROR;
    }
  }
  for (const auto& [table, database, owner] : tables) refresh_table(conn, table, database, owner);
  // Each flag is added once: a row that has it already is at or above its bound.
  static constexpr struct { int flag, type; } kKinds[] = {{131072, 8}, {524288, 9}, {1048576, 10}};
  for (const auto& k : kKinds) {
    db::Statement st(conn);
    st.prepare(u"UPDATE tze.column_registry SET object_flags = object_flags + ? WHERE tze_type = ? AND "
               u"object_flags < ?");
    st.bind(int32_t(k.flag)).bind(int32_t(k.type)).bind(int32_t(k.flag));
    // Each kind is committed by itself, so a failure at a later kind keeps the earlier ones, and a
    // repeat passes over them: a type 8 row with flags 4 becomes 131076, no longer below 131072.
    int status = st.execute();
    if (status == 0) status = db_commit_ddlsql(conn);
    // TZE_NO_DATA is not a failure here; the loop goes on with the next kind.
    if (status != 0 && status != TZE_NO_DATA) return status;
  }
  return 0;
}

}  // extern "C"
