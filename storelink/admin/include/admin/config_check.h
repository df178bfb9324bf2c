// config_check.h: what both administration sequences (set-up, instance_setup.h; upgrade, upgrade_release.h)
// check and make around their steps: the listener's configuration tied to its folders, and the routine of the
// login proof.
#pragma once

#include "core/db_records.h"
#include "tze/tze_errlog.h"
#include "tze/tze_records.h"

// The listener's settings the set-up reads and writes: home and temporary folders, the registration capacity,
// and the server configuration's values the listener would run with.
struct ADM_ListenerConfig {
  char home_path[4096];
  char temp_dir[4096];
  int REGISTRATIONS;          // REGISTRATIONS of etc/nodhub.defs; ADM_DEFAULT_REGISTRATIONS when absent
  char text_parameter[32];    // "UNUSED"
  int default_precision;      // 64
  _DB_ServerConfigRecord parameters;  // copied from the server configuration
};

// The registration capacity when the defaults file does not set one.
inline constexpr int ADM_DEFAULT_REGISTRATIONS = 100000;

extern "C" {

// Ties the configuration to the home and temporary folders. The server configuration comes from the table when
// it exists, else from compiled defaults and the home's etc/nodhub.defs (TEMP, REGISTRATIONS, and any
// parameter of the table by its name). Validates the temporary folder (else $TZETMP, else "/tmp") and the home
// path, changes the working folder to the home path, and stores both in the server configuration. quiet_flag
// silences the messages. Returns 0, -1 (no home, a folder that cannot be used, chdir failed), or the code of a
// failed read.
int check_configuration(_DB_InstanceRecord* conn, ADM_ListenerConfig* config, _DB_ServerConfigRecord* server,
                        int quiet_flag, TZ_ERRLOG* log);
// Makes the routine through which listeners prove a returning client's password before they hand it a warm
// session (schema's db_login_proof_create), when the login is a superuser. A login that is no superuser makes
// nothing and is told, in the log, what a superuser runs to switch warm sessions on (`tzesetup login-proof`, or
// the statements, printed whole). 0 made; -25 no superuser (told); else the failing code (printed with the
// extended error). The set-up and the upgrade run it last; neither fails by it.
int adm_login_proof(_DB_InstanceRecord* conn, TZ_ERRLOG* log);
}
