// locators.h: locator definitions: one row of tze.locators per locator (written through the routines
// insert_locator, update_locator and delete_locator) and its properties as metadata rows of object type 2
// ("TZE internal"); a table served by a locator carries a link row of object type 1 ("Locator ID", the
// locator id in decimal).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS failure is -51 with the
// connection's extended error filled. A routine's own non-zero result becomes the layer code (-20998..-20001 +
// 20000: -276 a locator of that name exists for the owner, -25 the caller may not write the locator; else -51
// with the result as DBMS code), and the extended error names the routine. Records are _TZ_LocatorRecord
// (tze/tze_records.h); the property arrays of records handed out are the caller's, freed with
// db_locator_free_properties (db_locator_free_list for a list). Names, owners and ids are bound; a client's
// where clause must stay one condition (parentheses balanced outside literals, no ';', no comment), else -42.
// Requires: an open connection used by one thread.
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

extern "C" {

// Creates the locator row of rec and one property row per property (record ids from property_ids; the three
// arrays parallel, rec->property_count entries, not read when it is 0), all in one transaction: committed on
// success, rolled back on any failure. An empty description is stored as an empty text. 0; -65; -66 for a
// negative property count; -276; -25; -12; -51.
int DB_sp_tzelocators_def_insert(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, const int* property_ids,
                                 const char16_t* const* property_names, const char16_t* const* property_values);
// Replaces name, category, type, description and the whole property set of locator rec->locator_id (its
// owner is rec->owner), in one transaction as the insert. 0 (also for a locator that does not exist); the
// insert's codes.
int DB_sp_tzelocators_def_update(_DB_InstanceRecord* conn, const _TZ_LocatorRecord* rec, const int* property_ids,
                                 const char16_t* const* property_names, const char16_t* const* property_values);
// Deletes the locator, its property rows and every table's link row to it. *registration_ids (count
// *count; null when 0; the caller frees it with free()) lists the registered tables that are left without any
// locator, whose locator flag the caller clears. Nothing is committed on success (the caller's update
// transaction commits); a failure rolls the connection back. A locator that does not exist deletes nothing
// and succeeds. 0; -65; -12; -25; -51.
int DB_sp_tzelocators_def_delete(_DB_InstanceRecord* conn, int locator_id, int** registration_ids, int* count);

// The locator named "owner.name" (the last '.' splits; without one the owner is the session user) with its
// properties in record-id order, into *out (cleared first; property arrays allocated when there are any).
// No commit. 0; -65; -275 when there is no such locator; -12; -51.
int DB_locator_get_info(_DB_InstanceRecord* conn, const char16_t* name, _TZ_LocatorRecord* out);
// The same by id.
int DB_locator_get_info_by_id(_DB_InstanceRecord* conn, int locator_id, _TZ_LocatorRecord* out);
// Every locator the where clause (may be null or empty; columns of tze.locators) selects, ordered by locator
// id, each with its properties: *out (count *count, null when 0) and its property arrays are the caller's
// (db_locator_free_list). On a failure nothing is handed out. 0; -65; -42; -12; -51.
int DB_locator_get_info_list(_DB_InstanceRecord* conn, const char16_t* where, _TZ_LocatorRecord** out, int* count);

// *flag := 1 when no link row ties the table (name and owner in client form, database) to a locator other than
// locator_id, else 0. 0; -65; -51.
int db_table_has_any_locator(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* database,
                             const char16_t* owner, int locator_id, int* flag);

// Frees the property arrays of one record and clears them (count 0). Harmless twice.
void db_locator_free_properties(_TZ_LocatorRecord* rec);
// Frees the property arrays of `count` records and the array itself. Null is harmless.
void db_locator_free_list(_TZ_LocatorRecord* records, int count);
}
