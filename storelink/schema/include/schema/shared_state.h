// shared_state.h: the handles through which a connection reaches the instance-wide shared state (the
// per-connection _SM_ServerHandle and the administration _SM_MasterHandle), the instance semaphore, and
// SM_shared_info, the instance-wide numbers and next ids by info code.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. A handle is heap-allocated zero-filled by
// its open/create function and freed by SM_server_close / SM_master_destroy; it belongs to one connection
// and is used by one thread at a time (it takes no lock itself). Its lists are singly linked, newest
// first, each entry malloc'ed and freed with the handle.
#pragma once

#include "schema/handle_caches.h"
#include "schema/server_handle.h"

extern "C" {

// Writes "/TZE_<release>_<instance>_hubctl_shared_semaphore" into out (SM_SEMAPHORE_NAME_LEN bytes).
// Characters other than letters, digits, '.', '_' and '-' become '_', so the name is one valid component.
void SM_semaphore_name(const char* instance, char* out);

// Creates the master handle: makes sure the id sequences and the shared-state tables exist, purges the
// rows of dead connections, commits, and creates a fresh instance semaphore (mode 0600, value 1; a
// leftover of that name is unlinked first, so the caller must know that no listener of the instance runs on this
// host: a listener holds the owner's lock below). Messages go to error_log (none when null).
// *out is null on failure. Returns 0, -12, -109 (semaphore), -1 (a catalogue sequence failed), or the
// code of the failing table, connection sequence or purge. The nine `unused*` arguments are not read.
int SM_master_create(_DB_InstanceRecord* conn, const char* instance, int unused1, int unused2, int unused3,
                     int unused4, int unused5, int unused6, int unused7, int unused8, int unused9,
                     const _DB_SystemStorageConfigRecord* storage, _SM_MasterHandle** out, TZ_ERRLOG* error_log);
// Makes sure the shared-state tables exist (no storage clauses). 0 or the failing code.
int SM_master_init(_DB_InstanceRecord* conn);
// Purges dead connections' rows, closes and unlinks the semaphore, frees the handle. Null does nothing.
void SM_master_destroy(_SM_MasterHandle* handle);

// The owner's lock of an instance's shared state on this host: a process that makes or removes that state (the
// semaphore, and a listener's FIFOs and port file) holds it first, so a second listener of the same instance name
// is refused instead of replacing what the first one's sessions use. It is a record lock on the file
// "/dev/shm/<semaphore name without its '/'>.owner" (0600), which dies with its process: what an owner killed with
// SIGKILL left is taken over by the next. The file's text says who holds it (the owner's note). One per process.
struct _SM_OwnerLock {
  int fd = -1;  // the locked file, -1 when not held
  char path[SM_SEMAPHORE_NAME_LEN + 16] = {0};
};
// Takes the lock of `instance` and writes `note` into its file. 0; -209 when a live process holds it, with
// `holder` (holder_size bytes, may be null) naming it: "process <pid> (<its note>)"; -109 when the file cannot be
// opened or locked, with `holder` giving the path and the system's reason; -65 for a null lock or instance.
int SM_owner_lock_take(const char* instance, const char* note, _SM_OwnerLock* lock, char* holder, size_t holder_size);
// Replaces the note of a held lock (what a second owner is told). 0, or -1 when it cannot be written.
int SM_owner_lock_note(const _SM_OwnerLock* lock, const char* note);
// Removes the file and lets the lock go; a lock not held does nothing.
void SM_owner_lock_release(_SM_OwnerLock* lock);

// Opens the per-connection handle: takes the connection id, hands it to the connection record, and
// (unless direct_connect) opens the existing instance semaphore: by its name, or, when the environment variable
// TZE_SEMAPHORE_FD names an inherited descriptor, by mapping that descriptor's file, which must be the
// semaphore of that name (a session run as another user cannot open it by name). *out is null on failure.
// Returns 0, -12, -109 (no semaphore), or the code of the id read (logged). `unused` is not read.
int SM_server_open(_DB_InstanceRecord* conn, const char* instance, const char* unused, int direct_connect,
                   int read_only, int tlm_interval, void* caller_data, _SM_ServerHandle** out, TZ_ERRLOG* error_log);
// A same-process handle is not supported: -83.
int SM_local_server_open(...);
// Gives cached id ranges back, writes the process row a last time (deletes it for direct connect),
// purges this connection's and dead connections' rows with their locks, closes the semaphore (it stays in
// the system) and frees the handle. Null does nothing.
void SM_server_close(_SM_ServerHandle* handle);

// Waits on / posts the instance semaphore. 0, or -1 after writing the system error ("sem_wait",
// "sem_post") to stderr. Requires: a handle opened without direct connect.
int SM_shared_mutex_lock(_SM_ServerHandle* handle);
// The same wait bounded to timeout_ms (forever when negative): -1 with "sem_wait" and the time-out's text when
// the semaphore is not free by then, since any process that can open it can hold it.
int SM_shared_mutex_lock_within(_SM_ServerHandle* handle, int timeout_ms);
int SM_shared_mutex_unlock(_SM_ServerHandle* handle);

// Instance-wide numbers by info code: 1,2 connections; 3,4 layer locks; 5 layers; 6 highest layer id;
// 7 registrations; 8 highest registration id; 9,10 state locks; 12 highest raster column id; 13,14 table
// locks; 19,20 object locks (0 when a count fails); next ids 15 state, 16 metadata, 17 locator,
// 18 version, 22 layer, 23 table, 24 raster column (-1 when it fails); 21 the DEFAULT version's state
// id (0 when unknown); 25, 26, 27, 29 the constant 2; 28 the handle's tze_id; anything else 0.
// A null handle answers only the constants (and 0 for the rest).
int SM_shared_info(_SM_ServerHandle* handle, int code);
// The same widened to 64 bits; code 21 and 15 answer the whole 64-bit state id.
int64_t SM_shared_info64(_SM_ServerHandle* handle, int code);

// Always -4: no instance list exists on this DBMS.
int SM_instance_scan(_SM_ServerHandle* handle);

// Ids come from DBMS sequences and ranges return only at close: these do nothing and answer 0.
int SM_next_state_id_set(...);
int SM_next_metadata_id_set(...);
int SM_next_locator_id_set(...);
int SM_next_version_id_set(...);
int SM_available_layer_ids_set(...);
int SM_return_layer_id(...);
int SM_available_rastercolumn_ids_set(...);
int SM_return_rastercolumn_id(...);
int SM_return_registration_id(...);
int SM_raster_return_id(...);
int SM_rasterband_return_id(...);
// Answers `first` unchanged and touches nothing.
int SM_delete_all_locks(int first, ...);
}

// Frees the lock routine calls the connection keeps prepared (the handle's close and the instance close).
extern "C" void db_lock_calls_release(_DB_InstanceRecord* conn);
