// admin_connection.h: what every administration entry point does before its own work: the process environment
// from the home path, its own connection to the instance's database as the administrator, the instance lock of
// an administration run, and the printing of errors to the caller's error log.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Texts are UTF-16 unless named 8-bit.
// Messages go to the caller's log (a null log writes to stderr). The entries run in one thread of the
// administration program: the environment step changes the process environment.
#pragma once

#include <string>

#include "core/db_records.h"
#include "tze/tze_errlog.h"

// The eight leading arguments of every administration entry that opens its own connection, in their order.
// The DBMS kind this build serves is "postgresql" (any case): the instance lives in the named database and the
// administrator is the login named by user and password.
struct ADM_ConnectionArgs {
  const char16_t* service;       // instance service name; null or empty: SERVICE of etc/nodhub.defs, else "molv_tze"
  const char16_t* owner_prefix;  // may be null; copied into the callback record
  const char* dbms_kind;         // 8-bit
  const char16_t* database;      // the database to open
  const char16_t* schema_owner;  // owner of the system schema ("tze"); not read by the open
  const char16_t* user;          // DBMS login
  const char16_t* password;      // DBMS password; never logged
  const char16_t* home;          // home path; null or empty: $TZEHOME
};

// The service name used when neither the argument nor the home's defaults file names one.
inline constexpr const char* ADM_DEFAULT_SERVICE = "molv_tze";

extern "C" {

// 0 at load. Silences the configuration check's messages and the progress lines an upgrade prints to standard
// output; a calling program sets it before calling DB_pelmar_setup.
extern int quiet;
// 1 at load. The set-up clears it when the stored release is already current; the upgrade rewrites the release
// row only while it is non-zero.
extern int Upgrade_release;

// 1 when the calling process may administer the instance: its real user owns $TZEHOME, or it runs as root (the
// process then takes the owner's groups, group and user, each checked; any failure answers 0). Else 0 (an
// unset TZEHOME or a missing directory is also said on stderr).
int TZEADM_are_we_admin(void);
// Puts "TZEHOME=<path>" into the process environment (a copy that stays valid); the result of putenv, or -1
// when the path does not fit.
int TZEADM_set_tzehome(const char* path);
// 1 when TZEHOME is set and names an existing path, else 0.
int TZEADM_tzehome_exists(void);

// The environment step: TZEHOME from *home (when given and not empty) or the environment (-95 when neither),
// which must name an existing path (-106); then the service's database settings from the home's defaults file
// (DB_HOST, DB_PORT, DB_SSLMODE become TZE_DBHOST, TZE_DBPORT, TZE_DBSSLMODE). Returns 0, -95 or -106.
int S_initialize_DB_environment(const char16_t* const* home, const char16_t* service);

// Prints "Error: <text of code> (<code>).\n" then "Error: <text>\n".
void print_error(int code, const char* text, TZ_ERRLOG* log);
// print_error, and for -51 the connection's extended error (message and detail, or "DBMS error (<native>)").
void print_conn_error(_DB_InstanceRecord* conn, int code, const char* text, TZ_ERRLOG* log);
}

// The home path the environment step settled on (8-bit), empty before it ran.
const char* adm_home_path();

// The service name: the argument when given and not empty, else SERVICE of <home>/etc/nodhub.defs, else
// ADM_DEFAULT_SERVICE. Into out (at least 64 bytes; a longer name is cut).
void adm_service_name(const char16_t* service, const char* home, char* out, int out_bytes);

// Prints the connection's extended error as "DBMS error code: %d\n%U\n%U\n" (native code, message, detail).
void adm_print_xerr(_DB_InstanceRecord* conn, TZ_ERRLOG* log);

// The environment step, then the administration connection opened by the DBMS kind with the callback record of
// an administration connection (no server, the database in its data word, the owner prefix, the locale "en_US"
// when the process's default locale is Turkish or Azerbaijani), then the check that PostGIS is installed.
// *out receives the record as soon as it exists, also when a later step fails; the caller closes it
// (DB_instance_close). Codes: -95, -106 (environment), -66 (a DBMS kind other than "postgresql"), -65 (a null
// argument), the open's codes (-9, -158, -162, -51), -163 (no PostGIS). With report set, a failed environment
// step is printed with print_error and "Unable to set up for DBMS connection.", a failed open with
// print_conn_error and "Unable to connect"; without it nothing is printed.
int adm_connect(const ADM_ConnectionArgs& args, _DB_InstanceRecord** out, TZ_ERRLOG* log, bool report);

// UTF-8 of a UTF-16 text (empty for null, empty or unconvertible).
std::string adm_narrow(const char16_t* s);

// Whether the connection's database can hold an instance: its texts, routines and rule files are UTF-8, so a
// database of another encoding is refused, naming it and its encoding, before anything is made in it. 0, or -66
// with the words printed to the log (-51 when the database cannot say).
int adm_check_database_encoding(_DB_InstanceRecord* conn, TZ_ERRLOG* log);

// The instance lock of an administration run: the instance share lock (DB_instance_lock), then the
// administration lock of the database, held by this connection until it closes, so that a second
// administration run on the same database is refused rather than interleaved. Returns what DB_instance_lock
// answers (0, -1 no VERSION table, -51), or -49 when another connection holds the administration lock.
int adm_instance_lock(_DB_InstanceRecord* conn);
// Lets the administration lock go before the connection closes (a run that goes on using its connection).
void adm_instance_unlock(_DB_InstanceRecord* conn);
