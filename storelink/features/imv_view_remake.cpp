// imv_view_remake.cpp: the multiversion view made again over its tables' columns as they stand, for the column
// additions to a multiversioned table of this folder and of catalog (through the layer hooks).
#include "features/imv_view_remake.h"

#include "core/layer_hooks.h"
#include "features/multiversion.h"
#include "tze/tze_errors.h"

namespace {

[[maybe_unused]] const bool hook_set = (db_layer_hooks.remake_imv_view = db_registered_table_remake_imv_view, true);

}  // namespace

extern "C" {

// The view lists the columns it was made with: a column added since shows only in a view made after it.
int db_registered_table_remake_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  int status = DB_registered_table_delete_imv_view(conn, reg);
  if (status != 0 && status != TZE_TABLE_NOEXIST) return status;
  return DB_registered_table_create_imv_view(conn, reg);
}

}  // extern "C"
