// instance_locks.h: the workers of the instance's monitoring lists: every layer, state, table, version and object
// lock of the instance, each connection's counters and each connected user, as snapshots of the shared state
// (schema/*_locks.h, schema/process_info.h) in the client's record layouts, and the functions that free them.
// Any session may read them: they are the instance's monitoring requests, which name no administrator check.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; on any failure *count is 0 and *list
// null. An instance without rows of the kind gives count 0 and no array. -12 when the array cannot be had or
// grow, -1 when an object lock's holder has no process record; a failed scan or count keeps the connection's
// extended error in the server record. Rows added between the count and the scan still reach the list.
// Requires: the session's thread; its connection and shared state open.
#pragma once

#include "server/srvr_info.h"
#include "tze/tze_records.h"

struct _SM_LayerLockRecord;
struct _SM_StateLockRecord;
struct _SM_TableLockRecord;
struct _SM_ObjectLockRecord;
struct _SM_ServerHandle;

extern "C" {

// Every lock of the kind; version locks are the object locks on versions (object type 1, application 999).
int get_all_layer_locks(srvr_info* server, _TZ_InstanceLayerLock** list, int* count);
int get_all_state_locks(srvr_info* server, _TZ_InstanceStateLock** list, int* count);
int get_all_table_locks(srvr_info* server, _TZ_InstanceTableLock** list, int* count);
int get_all_version_locks(srvr_info* server, _TZ_InstanceVersionLock** list, int* count);
// Every object lock with its holder's connection id and user.
int get_all_objectlocks(srvr_info* server, _TZ_ObjectLockInfo** list, int* count);
// One entry per process record: the connection's counters, or its start, conversion flag, system, node and user.
// At most as many entries as there were records when the list began.
int get_all_stats_locks(srvr_info* server, _TZ_InstanceStatistics** list, int* count);
int get_all_users(srvr_info* server, _TZ_InstanceUser** list, int* count, int unused);

// Free a list when count is above 0 and the list is not null; anything else is left alone. Version lock lists
// go with free().
void objectlock_free_list(int count, _TZ_ObjectLockInfo* list);
void tablelock_free_list(int count, _TZ_InstanceTableLock* list);
void layerlock_free_list(int count, _TZ_InstanceLayerLock* list);
void statelock_free_list(int count, _TZ_InstanceStateLock* list);
void statslock_free_list(int count, _TZ_InstanceStatistics* list);
void user_free_list(int count, _TZ_InstanceUser* list);

// The scans' callbacks: each appends the row to the list its context holds; 0 continues, the list's first
// failure ends the scan.
int S_insert_layer_lock(void* context, const _SM_LayerLockRecord* lock);
int S_insert_state_lock(void* context, const _SM_StateLockRecord* lock);
int S_insert_table_lock(void* context, const _SM_TableLockRecord* lock);
int S_insert_version_lock(void* context, const _SM_ObjectLockRecord* lock);
int S_insert_object_lock(_SM_ServerHandle* handle, void* context, const _SM_ObjectLockRecord* lock);
}
