// metadata_workers.h: the workers of the locator and metadata requests: locator definitions created, altered, removed
// and read; metadata rows of a registered table and of the instance added, altered, removed and listed.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a database failure keeps the connection's
// extended error in the server record. Writing workers answer the read-only code first. Locators and table metadata
// may be changed by their owner or the administrator, instance metadata by the administrator (-25 otherwise, before
// any id is drawn). New ids come from the shared state (info 16 metadata, 17 locator); one below 1 answers -1. Record
// arrays handed out are the caller's: free() for metadata, CH_free_locator_list for locators, CH_free_locator for one
// locator's properties. Client where clauses must stay one condition (-42). Requires: the session's thread,
// connection, shared state and registration cache.
#pragma once

#include <cstdint>

#include "server/srvr_info.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_records.h"

extern "C" {

// Stores a new locator owned by the session user under a new id (written into rec->locator_id and rec->owner), its
// properties as metadata rows under new ids. -276 a locator of that name exists; -66 a bad property count.
int locator_create(srvr_info* server, _TZ_LocatorRecord* rec);
// Rewrites locator rec->locator_id (it keeps its owner) with rec's name, texts and a new property set. -275 no such
// locator.
int locator_alter(srvr_info* server, _TZ_LocatorRecord* rec);
// Deletes the locator with its properties and links, and clears the locator flag of the tables it leaves without any.
// -275 no such locator.
int locator_remove(srvr_info* server, int locator_id);
// A locator by "[owner.]name", by id, or every one a where clause selects (*list null when *count is 0). -275 no such
// locator.
int locator_get_info(srvr_info* server, const char16_t* name, _TZ_LocatorRecord* out);
int locator_get_info_by_id(srvr_info* server, int locator_id, _TZ_LocatorRecord* out);
int locator_get_info_list(srvr_info* server, const char16_t* where, _TZ_LocatorRecord** list, int* count);

// Every metadata row a where clause selects (all for an empty one), or every row of one table; rows the user may not
// read are left out. *list null when *count is 0.
int metadata_get_list(srvr_info* server, const char16_t* where, _TZ_MetadataRecord** list, int* count);
int table_metadata_get_list(srvr_info* server, const char16_t* table, _TZ_MetadataRecord** list, int* count);
// The row of record_id. -51 when there is none.
int metadata_get_by_id(srvr_info* server, int record_id, _TZ_MetadataRecord* out);

// Rows of a registered table. Add stores `count` records under new ids (written into them) as the table's rows (-266
// without the metadata table); alter rewrites class, property, value and description of the given rows that are the
// table's (others are skipped); remove deletes those of the given ids, or those a where clause selects, that are the
// table's.
int table_metadata_add(srvr_info* server, const char16_t* table, int count, _TZ_MetadataRecord* records);
int table_metadata_alter(srvr_info* server, const char16_t* table, int count, const _TZ_MetadataRecord* records);
int table_metadata_remove(srvr_info* server, const char16_t* table, int count, const int32_t* record_ids);
int table_metadata_remove_where(srvr_info* server, const char16_t* table, const char16_t* where);

// Rows of the instance (object type 4; an empty object name becomes the instance's name), the same three ways.
int connection_instance_metadata_add(srvr_info* server, int count, _TZ_MetadataRecord* records);
int connection_instance_metadata_alter(srvr_info* server, int count, const _TZ_MetadataRecord* records);
int connection_instance_metadata_remove(srvr_info* server, int count, const int32_t* record_ids);

// At the start of an instance's service: stamps the layer catalogue as modified when any layer id is in use (the
// highest id from the shared state, the ids in use from the catalogue into *work, which the caller frees with
// TZS_Bitmap_Destroy), then hands the ids in use to the shared state. 0, or the read's or the stamp's code.
int layer_ops_init(_SM_ServerHandle* handle, _DB_InstanceRecord* conn, TZS_Bitmap** work);
}
