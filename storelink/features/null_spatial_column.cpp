// null_spatial_column.cpp: UPDATE … SET <spatial column> = NULL on a layer's table and its adds table; set as
// the layer hook catalog starts when it empties a layer.
#include "features/null_spatial_column.h"

#include <string>

#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

[[maybe_unused]] const bool hook_set =
    (db_layer_hooks.layer_null_spatial_column = DB_layer_null_spatial_column, true);

}  // namespace

extern "C" {

int DB_layer_null_spatial_column(_DB_InstanceRecord* conn, const _DB_LayerRecord* layer, const _TZ_Registration* reg,
                                 const char16_t* where) {
  if (conn == nullptr || layer == nullptr) return TZE_INVALID_POINTER;
  if (where != nullptr && where[0] != 0) return TZE_NOT_IMPLEMENTED;
  char16_t table[DB_SQL_NAME_LEN], column[DB_SQL_NAME_LEN], adds[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, layer->database_name, layer->owner, layer->table_name, table, DB_SQL_NAME_LEN);
  if (status == 0) status = db_sql_identifier(conn, layer->spatial_column, 1, column, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  std::u16string targets[2] = {table, u""};
  if (reg != nullptr && (reg->object_flags & TZ_REG_MULTIVERSION) != 0) {
    if ((status = db_make_adds_table_name(conn, reg->registration_id, layer->database_name, layer->owner, adds)) != 0)
      return status;
    targets[1] = adds;
  }
  // Both tables are emptied of shapes whatever the first answered; a table without rows is no failure.
  int result = 0;
  for (const std::u16string& target : targets) {
    if (target.empty()) continue;
    status = db_execute_ddlsql(conn, (u"UPDATE " + target + u" SET " + column + u" = NULL").c_str(), 1,
                               DB_DDL_NO_COMMIT);
    if (status == TZE_NO_DATA) status = 0;
    if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "DB_layer_null_spatial_column() Error executing SQL (%d).\n", status);
    if (result == 0) result = status;
  }
  return result;
}
}
