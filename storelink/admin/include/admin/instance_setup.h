// instance_setup.h: setting up an instance: the configuration check, the set-up entry that installs a new
// instance or hands an installed one to the upgrade, and the installation sequence itself.
//
// Shared rules: as admin_connection.h. Progress and errors go to the caller's log; "-1" is a create step that
// failed after printing its line and the extended DBMS error.
#pragma once

#include "admin/config_check.h"
#include "core/db_records.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_records.h"

extern "C" {

// The set-up entry: the eight administration arguments (admin_connection.h), the mode, the log.
// Mode 1 or 3 installs a database without an instance and hands an installed one to the upgrade; another mode
// does nothing on an installed instance (0) and answers -88 on a database without one. An instance already at
// this release answers 0 with nothing changed. Returns 0, -12, -95, -106, the connection's codes (-9, -66, -158,
// -162, -163), -88, -49 (another administration run holds the instance), -25 (the login may not create the
// instance's schema), -1, -209, the release upgrade's codes (an instance of an older release), or the
// failing step's code. Every failure is printed to log first.
int DB_pelmar_setup(const char16_t* service, const char16_t* owner_prefix, const char* dbms_kind,
                    const char16_t* database, const char16_t* schema_owner, const char16_t* user,
                    const char16_t* password, const char16_t* home, int mode, TZ_ERRLOG* log);

// The installation sequence on an open administration connection: TZEHOME (-95), the configuration check,
// then adm_install_instance. schema_owner is not read. Returns 0, -1, -95, -25, -49, -51, -209, or the code of
// the failing step.
int ADM_install_release(_DB_InstanceRecord* conn, const char16_t* service, const char16_t* schema_owner,
                        int quiet_flag, _DB_SystemStorageConfigRecord* storage, TZ_ERRLOG* log);
}

// The installation after the configuration check, for callers that hold their configuration already (the
// tests' instances): the instance lock, the rights check, the system tables, the log-file pool, the id
// sequences, the DBTUNE and server-configuration tables with their rows, the stored routines, and the shared
// state set up once (its semaphore created and removed). What exists is kept; DBTUNE and server-configuration
// tables made by this run are dropped again when a later step fails. home may be empty: the DBTUNE table then
// gets the default keywords only. storage may be null. Returns as ADM_install_release.

int adm_install_instance(_DB_InstanceRecord* conn, const char* service, int quiet_flag,
                         const _DB_SystemStorageConfigRecord* storage, ADM_ListenerConfig* config,
                         _DB_ServerConfigRecord* server, TZ_ERRLOG* log);
