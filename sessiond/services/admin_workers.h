// admin_workers.h: the workers of the administration and monitoring requests: the server configuration, the
// instance's status and list, DBTUNE keywords (listed, changed, deleted, imported from and exported to the etc
// folder), spatial references, the data-model change stamps, the connection's kept error, the application ids a
// client declares and a stream's invalid-shape mode.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. A failure of the database layer is kept
// in the server record (sv_keep_xerr) for requests 0 and 1. Administrator-only workers answer -25 to any other
// user before they change anything; the DBTUNE writers answer the read-only code first on a read-only server.
// Requires: the session's thread; its connection and shared state open.
#pragma once

#include "core/layer_cache.h"
#include "schema/dbtune_admin.h"
#include "schema/spatial_refs.h"
#include "server/srvr_info.h"
#include "server/streams.h"
#include "tze/tze_records.h"

extern "C" {

// The configuration as this session reads it (TEMP validated in direct-connect mode). Logs a failure.
int server_config_get_info(srvr_info* server, _DB_ServerConfigRecord* rec);
// Administrator only: writes the whole configuration. *err names the parameter that could not be stored (cleared
// otherwise). Logs a failure. -25 before anything for any other user.
int server_config_alter(srvr_info* server, _DB_ServerConfigRecord* rec, _DB_ServerConfigError* err);

// Release 9.2.0 and its number, the DBMS revision text, the live connections and the instance status.
int get_status(srvr_info* server, _TZ_InstanceStatus* status);
// Administrator only: sets the instance status (1 accepting connections, ...). -25 for any other user.
int alter_instance_status(srvr_info* server, int status);
// The instances the scan lists: none on this DBMS (a database is one instance), so *count is 0; the scan's failure
// is kept and returned.
int instance_get_list(srvr_info* server, int* count);

// DBTUNE. Lists are those of dbtune_admin.h and freed as it says.
int dbtune_get_list(srvr_info* server, const char16_t* keyword, const char16_t* parameter, int* count,
                    _TZ_DbtuneKeywordInfo*** list);
int dbtune_get_keywords(srvr_info* server, int* count, char16_t*** list);
int dbtune_get_parameters(srvr_info* server, int* count, char16_t*** list);
// Administrator only, read-only code first: inserts or changes the keywords' rows (no completion). *failed names
// the row that could not be stored.
int dbtune_alter(srvr_info* server, _TZ_DbtuneKeywordInfo** list, int count, _DB_DbtuneFailedRow* failed);
// Administrator only, read-only code first: deletes a keyword's parameter, or all its rows (parameter empty).
int dbtune_delete_data(srvr_info* server, const char16_t* keyword, const char16_t* parameter);
// Administrator only, read-only code first: replaces the rows with a file of the etc folder (*failed cleared before
// the check) / writes them to one. File names are plain names (-66 otherwise). Each logs a failure.
int import_dbtune(srvr_info* server, const char16_t* file_name, _DB_DbtuneFailedRow* failed);
int export_dbtune(srvr_info* server, const char16_t* file_name);

// The change stamp of one data-model table (the name is upper-cased in place), and of every one (*list malloc'ed;
// the caller frees it).
int kdstable_get_timestamp(srvr_info* server, char16_t* table_name, uint32_t* stamp);
int kdstable_get_timestamp_list(srvr_info* server, int* count, _DB_TableStampEntry** list);

// Spatial references. The writers answer the read-only code first. An alteration stamps every layer and raster
// column, so that every connection reads coordinate references again.
int spatial_ref_create(srvr_info* server, _TZ_SpatialRefInfo* info);
int spatial_ref_alter(srvr_info* server, const _TZ_SpatialRefInfo* info);
int spatial_ref_delete(srvr_info* server, int srid);
int spatial_ref_get_info(srvr_info* server, int srid, _TZ_SpatialRefInfo* info);
// Every reference; free the list with DB_spatial_ref_free_info_list.
int spatial_ref_get_info_list(srvr_info* server, _TZ_SpatialRefInfo** list, int* count);

// Clears the kept error, and the database layer's record of the connection from which a worker copies it: codes 0,
// texts empty.
void clear_connection_error(srvr_info* server);

// The application ids the client declares: the server record takes over `ids` (malloc'ed; null with a count of 0
// or less declares none) and frees those it held. 0.
int application_ids_set(srvr_info* server, int32_t* ids, int count);
// Logs the call, keeps the invalid-shape mode on the stream and hands it to the stream's database stream, whose
// answer is returned (this database checks no shapes on the way in, so the mode changes nothing it writes).
// -65 for a stream without a database stream.
int set_invalidshape_mode(_SV_StreamRecord* stream, int mode);
}
