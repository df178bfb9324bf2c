// table_copy.h: making a new table (a delta or history table) behave like the business table it serves: the
// same grants, the same attribute indexes under derived names, the same column defaults and check constraints.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Source and target are client-form
// table names ([database:][owner.]table, the session user the default owner); the source is read from the
// catalogue by its owner and name. Each copy stops at its first failing statement and answers its code; what
// was copied stays (the caller drops the new table). Statements are committed one by one. Requires: an open
// connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// Grants on the target every table privilege the source's access list grants to a role or to PUBLIC (not the
// source owner's own), with grant option where the source has it. Returns 0 (also when there is nothing to
// copy), -322, -51, or a GRANT's code.
int db_table_duplicate_grants(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target,
                              void* unused);
// Creates the source's B-tree indexes on the target (key columns and directions kept; never unique), named
// from the source index by the kind: 1 (adds table) "<name>_a", 3 (history table) "<first 28 units>_h". An
// index named in the skip list (case-blind) is left out; a unique index must be in the keep list unless
// unique_allowed is set (-195 otherwise). An index name taken on the target is logged and skipped.
// Returns 0, -195, -66 (another kind), -12, -51, or an index creation's code.
int db_table_duplicate_indexes(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target,
                               const char16_t (*skip)[TZ_INDEX_NAME_LEN], int skip_count, int unique_allowed,
                               const char16_t (*keep)[TZ_INDEX_NAME_LEN], int keep_count, const char16_t* keyword,
                               int kind);
// Gives each target column the default its namesake has on the source (see table_describe.h for the defaults
// that are copied). Returns 0, -322, -51 (also when the target has no such column).
int db_table_duplicate_default_values(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target);
// Adds the source's check constraints to the target. Returns 0, -322, -51.
int db_table_duplicate_check_constraints(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target);
}
