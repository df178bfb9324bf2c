// server_handle.h: the records of a shared-state handle (shared_state.h opens and closes them): the
// per-connection _SM_ServerHandle with its caches, stamps and lock lists, and the administration
// _SM_MasterHandle. The files that work on a handle's parts (stamps, id ranges, locks) need only these.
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

// Ids the handle's range caches (row ids, XML document ids) take from a generator in one request, at least.
constexpr int SM_ID_BLOCK = 400;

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

// Whether the entry's stamp was read in the handle's current stamp round (never for a handle that starts none).
inline bool sm_lineage_stamp_current(const _SM_ServerHandle* handle, const _SM_LineageStampEntry* entry) {
  return handle->stamp_round != 0 && entry->read_round == handle->stamp_round;
}

