// upgrade_ids.h: the id generators an upgraded instance's registered tables need, made for every registration
// that lacks its own and started above the ids already in use, with a report in the upgrade log.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. The log is one process-wide file,
// "upgrade.log" in $TZEHOME/etc (else the current folder, else the standard error stream), opened for appending
// at the start of a run and closed at its end. Requires: an open connection; one run at a time per process.
#pragma once

#include "core/db_records.h"

extern "C" {

// Walks every registration and makes what is missing: the row-id generator of a table whose row ids the
// system keeps (0x2), the feature-id generator of a layer with a user-kept row-id column (0x4 with 0x1), the
// raster id and band id generators of a raster column (0x40; raster ids start at least at the column's minimum
// id). A raster column that cannot be read, or whose raster or band table is missing, is reported and passed
// over; its storage keyword must be readable, else the run ends with that code. instance_flag 1: the whole
// instance, only for the administrator (the login tze or a member of the role tze; else -25, nothing touched);
// 0: only the current user's tables. A registration whose table is gone, or whose layer cannot be read, is
// reported and passed over. Returns 0, or the first failure that ends the run (generators made so far
// stay); a second run only reports what exists.
int DBS_upgrade(_DB_InstanceRecord* conn, int instance_flag, const void* unused1, int unused2, int unused3,
                int unused4);
// The shared-state entry of the same: DBS_upgrade's answer.
int SM_convert(_DB_InstanceRecord* conn, int instance_flag, const void* unused1, int unused2, int unused3,
               int unused4);

// The log: opened (header written) by S_create_upgrade_log, written by S_printf_upgrade (0, or -1 when the
// write fails), closed (trailer written) by S_close_upgrade_log. %U formats UTF-16 text.
void S_create_upgrade_log(_DB_InstanceRecord* conn, int instance_flag);
int S_printf_upgrade(const char* fmt, ...);
void S_close_upgrade_log(void);
}
