// instance_cleanup.h: steps of the routine installation that bring the multiversioned and layer tables of an
// instance made by an older release into the current form. Each reads the release row first and does nothing
// on an instance of a later release (a release row that cannot be read counts as release 0).
//
// Shared rules: 0, or the code of reading table_registry; a single drop, alteration or index that fails is
// ignored. Statements run in the caller's transaction and commit nothing.
#pragma once

#include "core/db_records.h"

extern "C" {
// Below release 81300: drops the per-table views (the 32 view families) and the per-table lineage routines of
// every multiversioned registration whose table name does not begin with "kds_".
int S_drop_view_update_procedures(_DB_InstanceRecord* conn);
// Below release 81200: a layer registration without a row-id column whose table has a TZ_ROW_ID column gets
// it as a maintained row-id column: the column made NOT NULL and the registration updated (row-id column
// tz_row_id, object flags 0x1 and 0x2 added). A table that refuses the change is logged and left.
int S_auto_add_objectid_column_for_layers(_DB_InstanceRecord* conn);
// Up to release 89999: drops every view whose name begins with a view family's prefix and the registration id
// of a multiversioned registration, and adds the unique index of its deletes table.
int S_drop_all_filter_views(_DB_InstanceRecord* conn);
}
