// metadata.h: the metadata rows of the instance (tze.metadata): named properties of a table (object type 1), a
// locator (2) or the instance (4). They are read with SQL, one row or a scan on the connection's metadata
// cursor, and written only through the routines insert_metadata, update_metadata and delete_metadata.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a DBMS failure is -51 with the
// connection's extended error filled. Records are _TZ_MetadataRecord (tze/tze_records.h); an empty text stands
// for NULL both ways, except the object name and owner, which are always written. A routine's own non-zero
// result becomes the layer code (-20998..-20001 + 20000, else -51 with the result as DBMS code; the extended
// error names the routine). Every writer commits the primary connection on success and rolls it back on
// failure, so a half-written set of rows never stays in the caller's transaction. Names and values are bound;
// a client's where clause must stay one condition (parentheses balanced outside literals, no ';', no comment),
// else -42 and nothing runs. Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

// The class and property of the metadata rows the system writes for locators (object type 2: a locator's
// properties; object type 1: a table's link to a locator, its value the locator id in decimal).
constexpr char16_t DB_METADATA_INTERNAL_CLASS[] = u"TZE internal";
constexpr char16_t DB_METADATA_LOCATOR_ID[] = u"Locator ID";
constexpr int DB_METADATA_TABLE = 1;
constexpr int DB_METADATA_LOCATOR = 2;
constexpr int DB_METADATA_INSTANCE = 4;

extern "C" {

// The row of `record_id` in *out (zero-filled first). No commit. 0; -65; -51 (also when there is no such row:
// logged as "S_metadata_get_info Execute/Fetch error (%d).").
int DB_metadata_get_info_by_id(_DB_InstanceRecord* conn, int record_id, _TZ_MetadataRecord* out);

// Starts a scan in record-id order and delivers its first row: with a non-empty where clause the rows it
// selects; else with a non-empty object name ([database:][owner.]name, the session user the default owner)
// that object's rows (of that database only when the name gives one); else every row. An unfinished scan is
// dropped first. 0; -51 when no row matches (the caller counts first); -42 for a clause that does not stay one
// condition; -65; -12; -51.
int DB_metadata_first(_DB_InstanceRecord* conn, _TZ_MetadataRecord* out, const char16_t* where,
                      const char16_t* object_name);
// The scan's next row in *out; the two texts are not read. 0; -4 after the last row (the scan is then
// closed); -14 without a started scan; -51 (the scan is closed).
int DB_metadata_next(_DB_InstanceRecord* conn, _TZ_MetadataRecord* out, const char16_t* where,
                     const char16_t* object_name);

// Inserts `count` rows (record ids from the caller) through insert_metadata, stopping at the first failure;
// all or none stay. 0; -65; -66 for a negative count; the routine's code (-25 without the right to write an
// object's rows); -51.
int DB_sp_metadata_def_insert(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* records, int count);
// Writes class, property, value and description of rec's row, dated now by the server's local clock; object
// name, database, owner and type stay. 0 (also when there is no such row); -65; the routine's code; -51.
int DB_sp_metadata_def_update(_DB_InstanceRecord* conn, const _TZ_MetadataRecord* rec);
// Deletes the rows of `count` (0..10) record ids in one routine call (-1 in the unused places). Ids without a
// row are no error. 0; -65; -66 for a count outside 0..10; the routine's code (-25 when one row may not be
// deleted: then none is); -51.
int DB_sp_metadata_def_delete(_DB_InstanceRecord* conn, int count, const int* record_ids);
// Deletes the rows of the registration's table (object type 1 of its database, owner and table) that also
// satisfy the where clause when one is given. 0; -65; -42; -12; the codes of the deletes.
int DB_sp_metadata_def_delete_by_where(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                       const char16_t* where);
// Deletes the rows whose record ids the SELECT yields (its first column): all ids are read before the first
// delete, then deleted ten per routine call, and the whole committed at once. 0; -65; -51 when the SELECT
// fails (rolled back); the codes of the deletes.
int db_metadata_delete_by_query(_DB_InstanceRecord* conn, const char16_t* sql);

// Drops the connection's metadata scan (called by the instance close). Harmless when there is none.
void db_metadata_release(_DB_InstanceRecord* conn);
}
