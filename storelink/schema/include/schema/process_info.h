// process_info.h: the process record of each live connection (one process_information row): add, read,
// scan, refresh and delete, the connection-id generator and the count of live connections.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise; -4 ends a scan. A row's session id is the
// backend pid of the secondary connection that added it; a connection is dead when that backend is gone.
// Every DBS_pinfo_ statement runs on the secondary connection and commits (rolls back on failure) there,
// recording the DBMS error in the connection's extended error. Requires (all): an open connection.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/db_records.h"

struct _SM_ServerHandle;

// The owner holds the connection's user as the session names it (a 63-byte name, quoted when it needs quotes).
constexpr int SM_PINFO_OWNER_LEN = DB_USER_LEN;
constexpr int SM_PINFO_NAME_LEN = 33;

// One process_information row in memory.
struct _SM_PinfoRecord {
  int tze_id;
  int server_id;        // process id of the session process
  time_t start_time;    // local time
  int rcount, wcount, opcount, numlocks, fb_partial, fb_count, fb_fcount, fb_kbytes;
  char16_t owner[SM_PINFO_OWNER_LEN];
  int direct_connect;   // 1 for 'Y'/'y'
  int xdr_needed;       // 1 for 'Y'/'y'
  char sysname[SM_PINFO_NAME_LEN];
  char nodename[SM_PINFO_NAME_LEN];
};

// An open scan of the process rows (read whole at its start, so no cursor outlives a commit).
struct _SM_PinfoScan;

extern "C" {

// ---- Table layer ----

// Adds this connection's row (owner: the DBMS user; names cut to 32 characters). A leftover row of the
// same backend, or of the same id whose backend is gone, is removed with its locks first.
// 0, or the code of the call (-51 also when the id belongs to a live connection).
int DBS_pinfo_add(_DB_InstanceRecord* conn, int tze_id, int process_id, int direct_connect, const char16_t* sysname,
                  const char16_t* nodename, int xdr_needed);
// Writes the eight counters of record->tze_id's row. -25 for another user's live connection.
int DBS_pinfo_update(_DB_InstanceRecord* conn, const _SM_PinfoRecord* record);
// Removes the row of tze_id with its locks (and frees its pooled log-file table). -25 unless the caller
// administers the instance, owns the row, is its backend, or the row's backend is gone.
int DBS_pinfo_delete(_DB_InstanceRecord* conn, int tze_id);
// A closing connection's last writes in one call and one commit: deletes the locks of tze_id, writes
// record's counters when `refresh`, removes tze_id's row when `remove_row` (with DBS_pinfo_delete's rights),
// then purges as DBS_lock_and_process_tables_purge does. Refusals are not reported. 0, or the failure code
// with nothing done (an instance whose routine or log-file pool is missing): the caller then takes the steps
// one by one.
int DBS_end_connection(_DB_InstanceRecord* conn, int tze_id, const _SM_PinfoRecord* record, int refresh,
                       int remove_row);
// Reads the row of tze_id / of process id server_id into *record. -97 when there is none.
int DBS_pinfo_get(_DB_InstanceRecord* conn, int tze_id, _SM_PinfoRecord* record);
int DBS_pinfo_get_by_server(_DB_InstanceRecord* conn, int server_id, _SM_PinfoRecord* record);
// mode 1: starts a scan in *slot and returns the first row; 2: the next row (-14 without a scan);
// 3: ends it (0). -4 when no row is left (the scan is then ended). -12, or the read's code.
int DBS_pinfo_scan(_DB_InstanceRecord* conn, int mode, _SM_PinfoRecord* record, _SM_PinfoScan** slot);
// The next connection id (sequence tze.connection_id_generator), or the read's negative code.
int DBS_tze_id_get(_DB_InstanceRecord* conn);
// Counts the rows whose backend is alive. `unused` is not read. 0 or the code (logged).
int DB_instance_get_process_count(_DB_InstanceRecord* conn, void* unused, int* count);

// ---- Handle layer ----

// Adds the row of tze_id for this process (8-bit names are converted); the handle's own id's row is also kept,
// as stored, in its own record.
int SM_pinfo_add(_SM_ServerHandle* handle, int tze_id, const char* sysname, const char* nodename, int xdr_needed,
                 int direct_connect);
// Reads the row of tze_id into the handle's own record (for its own id) or its other record; returns that
// record (valid until the next read into it), or null when the read fails. The own id's row that SM_pinfo_add
// kept is answered without a read.
_SM_PinfoRecord* SM_pinfo_find(_SM_ServerHandle* handle, int tze_id);
// The row of process id server_id in the handle's other record, or null.
_SM_PinfoRecord* SM_pinfo_find_by_server(_SM_ServerHandle* handle, int server_id);
// DBS_pinfo_scan with the handle's scan slot.
int SM_pinfo_scan(_SM_ServerHandle* handle, int mode, _SM_PinfoRecord* record);
// Writes the record when the handle's interval allows: never with -1, at most once per interval
// seconds otherwise (0: every call). 0 when nothing was due, else DBS_pinfo_update's result.
int SM_pinfo_update(_SM_ServerHandle* handle, _SM_PinfoRecord* record);
// DBS_pinfo_delete.
int SM_pinfo_delete(_SM_ServerHandle* handle, int tze_id);
}

// Frees a scan left open (the handle's close).
void sm_pinfo_scan_free(_SM_PinfoScan** slot);
