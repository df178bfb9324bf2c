// table_drop.h: whole-table operations: dropping a table (with the id table and id-range routines its
// registration owns), renaming it, and deleting all its rows.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Table names are client-form
// ([database:][owner.]table, the session user the default owner), checked and quoted (-322 for a name that is
// empty or over 63 bytes). Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"

extern "C" {

// DROP TABLE; then, when the session knows a registration of that table, its id table "owner"."i<id>" (when it
// exists) and the routines i<id>_get_ids and i<id>_return_ids (a missing one is no failure), each committed;
// later steps run even when the table drop failed. Ends the request's default transaction. Returns 0 or the
// first failure: -37 (no such table; also when the name is a view's), -25, -322, or a statement's code.
int DB_table_drop(_DB_InstanceRecord* conn, const char16_t* table);
// ALTER TABLE … RENAME TO, committed. The new name is a table name in the same schema (an owner, when given,
// must be the table's); a double-quoted new name keeps its case and blanks, a bare one folds. Returns 0, -62 (the
// new name is taken), -37 (no such table), -25, -322 (also a malformed new name: a quote left open, text after
// a closing quote, an empty part), -66 (another schema), else -51 (logged).
int DB_table_rename(_DB_InstanceRecord* conn, const char16_t* old_name, const char16_t* new_name);
// As DB_table_rename, not committed: the rename stays in the connection's open transaction, so that the catalogue
// rows renamed with it commit or roll back together with it. The caller ends the transaction.
int db_table_rename_held(_DB_InstanceRecord* conn, const char16_t* old_name, const char16_t* new_name);
// DELETE FROM the table, not committed (the caller's transaction decides). Returns 0 (also for an empty
// table), -37, -25, -322, or the statement's code.
int DB_table_truncate(_DB_InstanceRecord* conn, const char16_t* table);
}
