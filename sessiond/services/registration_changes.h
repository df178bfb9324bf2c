// registration_changes.h: registering a table, changing and removing its registration, folding a
// multiversion table back into one version, and the tables that depend on a registered table.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; the first argument is the session's
// registration cache. Every registry row is written through the definition-row writers (definition_writers.h),
// so every other session's cache sees the change at once. A database failure keeps the layer's extended error
// in the session record (requests 0 to 2). A change that fails part-way undoes what it did itself, leaving
// the registration, the table and its locks as they were. Instance-wide locks taken here are released on
// every exit. Requires: the session's connection, shared state and cache are open; the caller's thread.
//
// The raster bit (0x40) is the raster column's: a creation stores it as the record gives it, an alteration keeps
// it as stored. XML columns are not kept here: a creation with the XML bit (0x2000), or an alteration that would
// set or clear it, answers -83 before anything changes.
#pragma once

#include <cstdint>

#include "services/registration_cache.h"

// What S_set_new_rowid needs: the cache, whether the row-id column was just added, and the table's highest
// row id (0 until read).
struct SV_RowidContext {
  srvr_registry* cache;
  int column_added;
  uint32_t max_rowid;
};

extern "C" {

// Registers the table the record names ("[db:][owner.]table"; database and owner fields fill what the name
// leaves out; the owner must be the session user, -96). Flags: 0x10000 needs 0x8 (-178), 0x40000 is the
// archive requests' (-428), 0x8 and 0x20 need 0x2 (-169). The table is checked (same database, readable, not
// a view), given its system row-id column (0x2), and its columns are registered. An empty keyword becomes
// "DEFAULTS". -218 when the table is registered already; -221 when no registration id can be had; the
// layer's codes.
int registration_create(srvr_registry* cache, const _TZ_Registration* reg);
// The same for the history table of an archive, whose record carries the history flag 0x100000.
int registration_create_history(srvr_registry* cache, const _TZ_Registration* reg);
// Changes the registration whose id the record carries to what the record says (flags, row-id column,
// description, minimum id, keyword). Owner or administrator only (-25); -96 when someone else would clear
// 0x8 or 0x10000; -178, -289, -428, -169, -326 (two multiversion row-id columns), -251 (a view),
// -408 (delta rows when 0x8000 is set), -34 (row locking on a multiversion layer), -38, -53 (the new row-id
// column); -220/-219 for an unknown id. A raised minimum id realigns the row-id generator.
int registration_alter(srvr_registry* cache, const _TZ_Registration* reg);
// Unregisters a table of the session user (-96 for another owner). -222 for a layer, a multiversion or
// row-locking table, a table with an XML column and one flagged 0x10; -289; -220.
int registration_delete(srvr_registry* cache, const char16_t* table);
// Copies the edits that `version` sees into the business table and makes it single-version. Owner or
// administrator (-25); -96; -289; the version's codes; -248 while another session locks the table.
int registration_make_single_version(srvr_registry* cache, const char16_t* version, const _TZ_Registration* reg);
// Appends the bare names of the tables that depend on the registered table (its layer's feature table, its
// delta tables, its raster column's four tables, the other table of an archive) to *names (grown with realloc;
// each name malloc'ed) and counts them in *count. -220; -12; -226 (the raster flag without a raster column);
// the layer's codes. Entries appended before a failure stay (the caller frees them).
int registration_get_dependent_tables(srvr_registry* cache, const char16_t* table, char16_t*** names, int* count);
// Frees the count names and the array; nothing for count 0 or a null array.
void registration_free_dependent_tables(char16_t** names, int count);

// Takes the exclusive table lock of a registration for this request: -329 when a stream of this connection
// works on the table; -248 on a conflict. *previous := the lock type the connection held before (-1 none),
// *locked := 1 once taken.
int S_lock_table(srvr_info* server, const _TZ_Registration* reg, int* previous, int* locked);
// Callback of SM_shared_registration_operate: the next row id of the registration from its minimum id and, after
// a row-id column was added, the table's highest id (context: SV_RowidContext).
int S_set_new_rowid(void* context, _TZ_Registration* reg, int* next_rowid);
}
