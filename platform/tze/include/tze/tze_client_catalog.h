// tze_client_catalog.h: the client calls of the spatial-reference, metadata and locator requests. The rules of
// tze_client.h hold; names of tables and locators are UTF-8, the records those of tze_records.h (UTF-16 texts). Lists
// handed out are the caller's: CH_free_spatialref_list, free() for metadata rows and id arrays, CH_free_locator_list;
// a locator read into a record keeps property arrays the caller frees with CH_free_locator. Writers answer the
// read-only code of a read-only server first; changes of another user's locator or table metadata answer -25,
// instance metadata is the administrator's.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// Request 169: stores a new spatial reference; info->srid receives its srid. On -254 (an equal one exists) *info
// becomes the stored one. info->coordref is the caller's (filled in place).
int TZ_spatialref_create(TZ_CONNECTION* conn, _TZ_SpatialRefInfo* info);
// Request 168: rewrites the reference of info->srid (-255 none, -256 in use by a layer).
int TZ_spatialref_alter(TZ_CONNECTION* conn, const _TZ_SpatialRefInfo* info);
// Request 170: deletes a reference (-255, -256).
int TZ_spatialref_delete(TZ_CONNECTION* conn, int32_t srid);
// Request 171: the reference of srid into *info; a null info->coordref is made here (the caller frees it with
// HxCoordRefFree).
int TZ_spatialref_get_info(TZ_CONNECTION* conn, int32_t srid, _TZ_SpatialRefInfo* info);
// Request 172: every reference (*list null when *count is 0; CH_free_spatialref_list).
int TZ_spatialref_get_info_list(TZ_CONNECTION* conn, int32_t* count, _TZ_SpatialRefInfo** list);

// Requests 174, 173, 175, 176: metadata rows of a registered table added (the ids the session gave are not returned),
// altered (class, property, value and description of the table's own rows), deleted by id, deleted by a where clause
// (one condition over the metadata table's columns; -42 otherwise).
int TZ_table_metadata_add(TZ_CONNECTION* conn, const char* table, int32_t count, const _TZ_MetadataRecord* records);
int TZ_table_metadata_alter(TZ_CONNECTION* conn, const char* table, int32_t count, const _TZ_MetadataRecord* records);
int TZ_table_metadata_delete(TZ_CONNECTION* conn, const char* table, int32_t count, const int32_t* record_ids);
int TZ_table_metadata_delete_where(TZ_CONNECTION* conn, const char* table, const char* where);
// Request 177: the rows of one table; request 179: the rows a where clause selects (null or "" for all).
int TZ_table_metadata_get_list(TZ_CONNECTION* conn, const char* table, int32_t* count, _TZ_MetadataRecord** list);
int TZ_metadata_get_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_MetadataRecord** list);
// Request 178: one row by its id.
int TZ_metadata_get_by_id(TZ_CONNECTION* conn, int32_t record_id, _TZ_MetadataRecord* record);
// Requests 284, 285, 286 (administrator): rows of the instance added (an empty object name stands for the instance),
// altered, deleted by id.
int TZ_instance_metadata_add(TZ_CONNECTION* conn, int32_t count, const _TZ_MetadataRecord* records);
int TZ_instance_metadata_alter(TZ_CONNECTION* conn, int32_t count, const _TZ_MetadataRecord* records);
int TZ_instance_metadata_delete(TZ_CONNECTION* conn, int32_t count, const int32_t* record_ids);

// Requests 184, 183, 185: a locator created (owned by the session user; -276 when the owner has one of that name),
// altered by id (it keeps its owner), deleted by id (-275 none).
int TZ_locator_create(TZ_CONNECTION* conn, const _TZ_LocatorRecord* locator);
int TZ_locator_alter(TZ_CONNECTION* conn, const _TZ_LocatorRecord* locator);
int TZ_locator_delete(TZ_CONNECTION* conn, int32_t locator_id);
// Requests 186, 187: a locator by "[owner.]name" or by id into *locator (-275 none); 188: every locator a where
// clause over the locators table selects.
int TZ_locator_get_info(TZ_CONNECTION* conn, const char* name, _TZ_LocatorRecord* locator);
int TZ_locator_get_info_by_id(TZ_CONNECTION* conn, int32_t locator_id, _TZ_LocatorRecord* locator);
int TZ_locator_get_info_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_LocatorRecord** list);

// Requests 96, 97, 98: a registered table linked to a locator (by its id, or a new one made from the record when its
// id is 0), unlinked from one, and the ids it is linked to (-272 when it has none).
int TZ_table_add_locator(TZ_CONNECTION* conn, const char* table, const _TZ_LocatorRecord* locator);
int TZ_table_delete_locator(TZ_CONNECTION* conn, const char* table, int32_t locator_id);
int TZ_table_get_locator(TZ_CONNECTION* conn, const char* table, int32_t* count, int32_t** ids);

// Request 166: not supported by this server (-210).
int TZ_stream_update_sdodim_table(TZ_STREAM* stream, const char* text);
}
