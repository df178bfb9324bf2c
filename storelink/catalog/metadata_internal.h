// metadata_internal.h: the metadata writers as the locator code of this folder runs them: inside a larger
// transaction (commit left to the caller) and deleting the ids a bound SELECT yields.
#pragma once

#include "core/db_records.h"
#include "core/statement.h"
#include "tze/tze_records.h"

// Inserts the rows through insert_metadata, stopping at the first failure. With commit set the primary
// connection is committed on success. Any failure rolls it back. Codes as DB_sp_metadata_def_insert.
int db_metadata_insert_rows(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* records, int count, bool commit);
// Reads every record id the prepared and bound SELECT yields (its first column), then deletes them ten per
// delete_metadata call. With commit set the primary connection is committed on success. Any failure rolls it
// back. 0; -51 when the SELECT fails; the codes of the deletes.
int db_metadata_delete_selected(_DB_InstanceRecord* conn, db::Statement& select, bool commit);
