// imv_view_remake.h: the multiversion view made again over its tables' columns as they stand, after a column
// was added to a multiversioned table (here and, through the layer hooks, in catalog).
#pragma once

#include "core/db_records.h"

struct _TZ_Registration;

extern "C" {

// Drops the registration's view (one already gone is no failure) and makes it again. 0, or the drop's or the
// make's code (-178 when the table is not multiversion). Requires: reg->imv_view_name names the view.
int db_registered_table_remake_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg);

}  // extern "C"
