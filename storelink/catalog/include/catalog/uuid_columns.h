// uuid_columns.h: filling a registered table's UUID column (type 12, CHAR(38)) with new UUIDs.
#pragma once

#include "core/db_records.h"

extern "C" {
// Every business row gets a new UUID in `column` (client form); for a multiversion table the adds rows of a
// business row get its UUID, and each row id that lives in the adds table alone one new UUID for all its
// rows. Commits at the connection's autocommit interval and after each pass. 0; -169 without a row-id column;
// -13 without a UUID generator; -37 / -38 for a missing table / column; -322; -51 (a failed commit's code is
// kept in the extended error).
int DB_table_populate_uuid_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column);
}
