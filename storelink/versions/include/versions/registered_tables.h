// registered_tables.h: short operations on registered tables around their registration: the session user's
// rights on a list of them, the check that a registered table (and its row-id column) can be read, its highest
// row id, the registry rebuilt from the layers table, the tables that depend on a registration, and the
// metadata rows that link a registered table to locators.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS failure is -51 with the
// connection's extended error filled. Registrations are _TZ_Registration (core/common_records.h); its
// permissions field holds -1 while the user's rights are unknown. Names are checked and quoted, values bound.
// Nothing keeps state between calls. Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"

extern "C" {

// For each of the `count` registrations whose permissions field is -1, the session user's privilege mask on
// its table (0x02 select, 0x04 update, 0x08 insert, 0x10 delete; 30 for the owner; 0 without any right); the
// others are not asked. Ends the held privilege query. 0; -65; -51 (or -409) when a query fails, at once.
int DB_registration_list_get_permissions(_DB_InstanceRecord* conn, _TZ_Registration* regs, int count);
// Whether the registered table can be read: its row-id column when the user keeps the row ids (flag 0x1
// without 0x2), else the whole row; then, unless the registration says it is a view (0x80), the view test,
// which sets 0x80 in *reg when the table is a view. 0; -65; -325 when the registration's database is not the
// connection's (nothing runs); -37 (no such table); -38 (no such column); -25; -51; the view test's code.
int DB_registration_verify_table(_DB_InstanceRecord* conn, _TZ_Registration* reg);
// The highest row id of the registered table, compared unsigned: the business table's, and for a versioned
// registration (0x8) also its adds table's below 2136997887 (ids from there up are reserved). A table without
// rows, or without the column, counts 0. 0; -65; -37 when a table is missing; -51 (logged).
int DB_registered_table_get_max_rowid(_DB_InstanceRecord* conn, const _TZ_Registration* reg, uint32_t* max_rowid);
// Rebuilds the registry from the layers table: with `truncate` set every registration is deleted first (not
// committed by itself); then one registration per layer (its id, database, owner, table, description, flag 0x4,
// creation date, keyword) is inserted and committed. *layer_count := the layers of the instance. 0; -65; -37;
// -51; the layer count's code.
int DB_registry_load_from_layers(_DB_InstanceRecord* conn, int truncate, int* layer_count);
// The bare names of the tables that exist and belong to the registration, in this order: the feature table
// "f<layer id>" of a layer (0x4) found for `table` and the registration's owner, the adds and deletes tables of
// a versioned table (0x8), the raster, band, block and auxiliary tables "tze_ras_<n>", "tze_bnd_<n>",
// "tze_blk_<n>", "tze_aux_<n>" of a raster registration's column n (0x40). *names (count *count, null when 0)
// and each name are the caller's, freed with free(). 0; -65; -12; -226 for a raster registration without its
// raster column; the layer and raster column lookups' codes.
int DB_registration_get_dependent_tables(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const char16_t* table, char16_t*** names, int* count);
// The ids of the locators the registered table is linked to, in record-id order (link rows whose value is no
// integer are skipped): *ids (count *count, null when 0) is the caller's (free()). 0; -65; -12; -51.
int DB_registered_table_get_locator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t** ids,
                                    int* count);
// Deletes the table's link rows to locator_id (committed), then *still_linked := 1 when the table stays linked
// to another locator, else 0. 0; -65; -51; the delete's codes (-25 when the user may not write the table's
// metadata).
int DB_registered_table_delete_locator(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int locator_id,
                                       int* still_linked);
}
