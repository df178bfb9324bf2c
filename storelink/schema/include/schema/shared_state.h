// shared_state.h: the handles through which a connection reaches the instance-wide shared state (the
// per-connection _SM_ServerHandle and the administration _SM_MasterHandle), the instance semaphore, and
// SM_shared_info, the instance-wide numbers and next ids by info code.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise. A handle is heap-allocated zero-filled by
// its open/create function and freed by SM_server_close / SM_master_destroy; it belongs to one connection
// and is used by one thread at a time (it takes no lock itself). Its lists are singly linked, newest
// first, each entry malloc'ed and freed with the handle.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <ctime>

#include "core/db_records.h"
#include "schema/process_info.h"
#include "tze/tze_release.h"

struct _DB_SystemStorageConfigRecord;
struct _TZ_ArchiveInfo;
struct _SM_PinfoScan;

constexpr int SM_SEMAPHORE_NAME_LEN = 256;
// The stamp every cached stamp starts with: no stored stamp has it, so the first poll sees a change.
constexpr time_t SM_TLM_UNSET = 16843009;
// Release text that names the instance semaphore.
constexpr const char* SM_RELEASE_TEXT = TZE_RELEASE_TEXT;

// The handle's scan slot of each lock kind (lock_scans).
enum SM_LOCK_SCAN_SLOT { SM_LOCK_SCAN_LAYER = 0, SM_LOCK_SCAN_STATE, SM_LOCK_SCAN_TABLE, SM_LOCK_SCAN_OBJECT };

// Order of the five catalogue stamps in tlm_stamps.
enum SM_TLM_STAMP { SM_TLM_LAYERS = 0, SM_TLM_REGISTRATIONS, SM_TLM_XML_COLUMNS, SM_TLM_RASTER_COLUMNS,
                    SM_TLM_ARCHIVES, SM_TLM_COUNT };

// One cached registration with its cached row-id range.
struct _SM_RegistrationCacheEntry {
  _TZ_Registration registration;
  int has_range;   // 1 while next_id/remaining hold ids taken from the row-id generator
  int next_id;
  int remaining;
  _SM_RegistrationCacheEntry* next;
};

// A layer whose feature ids come from a registration's row-id generator.
struct _SM_LayerFidEntry {
  int layer_id;
  char16_t database[TZ_REG_DATABASE_LEN];  // of the layer's table
  char16_t owner[TZ_REG_OWNER_LEN];
  int registration_id;
  _SM_LayerFidEntry* next;
};

// A cached range of XML document ids of one registration's XML column (index number xml_index).
struct _SM_XmlIdEntry {
  int registration_id;
  char16_t database[TZ_REG_DATABASE_LEN];
  char16_t owner[DB_NAME_UNITS];
  char16_t column[TZ_REG_COLUMN_LEN];
  int xml_index;
  int next_id;
  int remaining;
  _SM_XmlIdEntry* next;
};

// A cached archive definition (a malloc'ed copy, freed with the entry).
struct _SM_ArchiveCacheEntry {
  _TZ_ArchiveInfo* info;
  _SM_ArchiveCacheEntry* next;
};

// A cached lineage stamp; lineage -1 is the DEFAULT version's lineage.
struct _SM_LineageStampEntry {
  int64_t lineage_id;
  time_t stamp;
  int64_t read_round;  // the handle's stamp round the stamp was read in; 0: the next read goes to the table
  _SM_LineageStampEntry* next;
};

// A layer lock this connection holds (layer_locks.h): the lock area as it was asked for, and whether the lock
// has its row in the table (0: an automatic lock that the connection's Update Layer lock covers).
struct _SM_LayerLockEntry {
  int tze_id;
  int layer_id;
  int lock_type;     // SM_LAYER_LOCK_TYPE
  int64_t area[4];   // minx, miny, maxx, maxy in the layer's system units
  int in_table;
  _SM_LayerLockEntry* next;
};

// One state lock as a scan hands it out (state_locks.h), zero-filled before it is filled.
struct _SM_StateLockRecord {
  int32_t tze_id;     // the holder's connection
  int64_t state_id;
  int16_t lock_type;  // SM_STATE_LOCK_TYPE
};

// A state lock this connection holds: the lock as a record, and whether it has its row in the table (0: an
// automatic lock that another lock of the connection on the state covers).
struct _SM_StateLockEntry {
  _SM_StateLockRecord lock;
  int32_t in_table;
  _SM_StateLockEntry* next;
};

// A table lock this connection holds (table_locks.h).
struct _SM_TableLockEntry {
  int32_t registration_id;
  int32_t lock_type;  // SM_TABLE_LOCK_TYPE
  _SM_TableLockEntry* next;
};

struct _SM_ServerHandle {
  _DB_InstanceRecord* connection;          // not owned
  char semaphore_name[SM_SEMAPHORE_NAME_LEN];
  int tze_id;                              // this connection's id among the instance's connections
  int direct_connect;                      // no semaphore; the process row goes at close
  int tlm_check_disabled;
  int read_only;                           // locks do nothing, stamps are not polled
  int tlm_interval;                        // seconds between stamp polls; -1 never
  _SM_PinfoRecord own_process_record;
  int own_record_stored;                   // own_process_record holds the row SM_pinfo_add stored
  _SM_PinfoRecord other_process_record;
  int pid;
  time_t process_record_updated;
  int process_record_interval;             // seconds between process-row writes; -1 never
  _SM_PinfoScan* process_scan;
  time_t tlm_stamps[SM_TLM_COUNT];
  time_t tlm_polled;                       // 0 forces the next poll
  _SM_RegistrationCacheEntry* registrations;
  _SM_LayerFidEntry* layer_fids;
  _SM_XmlIdEntry* xml_ids;
  _SM_ArchiveCacheEntry* archives;
  _SM_StateLockEntry* state_locks;
  _SM_LayerLockEntry* layer_locks;
  _SM_TableLockEntry* table_locks;        // object locks have no local list
  void* lock_scans[4];                     // layer, state, table, object lock scans; null when none
  _SM_LineageStampEntry* lineage_stamps;
  int64_t stamp_round;                     // lineage stamps read in this round are trusted; 0: none are
  TZ_ERRLOG* error_log;                    // not owned
  int64_t default_state_id;                // -1 unknown
  time_t default_state_stamp;
  void* caller_data;                       // not owned; handed back to session callbacks
  sem_t* semaphore;                        // null when none is open
};

// The administration handle: the same layout; uses connection, semaphore_name, pid,
// process_record_updated (creation time), error_log (may be null) and semaphore.
struct _SM_MasterHandle : _SM_ServerHandle {};

extern "C" {

// Writes "/TZE_<release>_<instance>_hubctl_shared_semaphore" into out (SM_SEMAPHORE_NAME_LEN bytes).
// Characters other than letters, digits, '.', '_' and '-' become '_', so the name is one valid component.
void SM_semaphore_name(const char* instance, char* out);

// Creates the master handle: makes sure the id sequences and the shared-state tables exist, purges the
// rows of dead connections, commits, and creates a fresh instance semaphore (mode 0600, value 1; a
// leftover of that name is unlinked first). Messages go to error_log (none when null).
// *out is null on failure. Returns 0, -12, -109 (semaphore), -1 (a catalogue sequence failed), or the
// code of the failing table, connection sequence or purge. The nine `unused*` arguments are not read.
int SM_master_create(_DB_InstanceRecord* conn, const char* instance, int unused1, int unused2, int unused3,
                     int unused4, int unused5, int unused6, int unused7, int unused8, int unused9,
                     const _DB_SystemStorageConfigRecord* storage, _SM_MasterHandle** out, TZ_ERRLOG* error_log);
// Makes sure the shared-state tables exist (no storage clauses). 0 or the failing code.
int SM_master_init(_DB_InstanceRecord* conn);
// Purges dead connections' rows, closes and unlinks the semaphore, frees the handle. Null does nothing.
void SM_master_destroy(_SM_MasterHandle* handle);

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

// Frees every entry of the handle's registration cache, giving each cached row-id range back to its
// generator first (used by the close, the stamp poll and the registration touch).
void sm_registration_cache_release(_SM_ServerHandle* handle);
// The same for the cached XML document-id ranges.
void sm_xml_ids_release(_SM_ServerHandle* handle);
// Frees the archive cache.
void sm_archive_cache_release(_SM_ServerHandle* handle);
// Whether the entry's stamp was read in the handle's current stamp round (never for a handle that starts none).
inline bool sm_lineage_stamp_current(const _SM_ServerHandle* handle, const _SM_LineageStampEntry* entry) {
  return handle->stamp_round != 0 && entry->read_round == handle->stamp_round;
}

// Frees the lock routine calls the connection keeps prepared (the handle's close and the instance close).
extern "C" void db_lock_calls_release(_DB_InstanceRecord* conn);
