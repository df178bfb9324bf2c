// server_config.h: the instance's server configuration: the tze.server_config table, the record read from
// it over compiled defaults, and its writers (through the routines of sql/server_config.sql).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Row names match a parameter when
// they begin with its name, case-blind. A numeric value outside its parameter's range (zero or negative
// sizes, for instance) is not taken: the default stays and one line is logged.
// Requires: an open connection; statements run on the current (primary) connection.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_records.h"

// _DB_ServerConfigRecord (tze/tze_records.h): the record the channel codec carries whole.

// The parameter a write could not store (sent to the client).
struct _DB_ServerConfigError {
  char16_t name[32];
  char16_t char_value[DB_SVR_CONFIG_TEXT_UNITS];
  int num_value;
};

extern "C" {

// Fills *rec: compiled defaults (TEMP: $TZETMP, else "/tmp"), then the rows of tze.server_config, then
// the layer-cache capacity from the layer count. validate != 0: a TEMP row is taken only when the default
// temporary folder is not usable. Returns 0, -65, -37 (no table), -51 (read failure; logged), or the layer
// count's code (logged; the record then holds what was read).
int DB_server_config_read(_DB_InstanceRecord* conn, int validate, _DB_ServerConfigRecord* rec);

// The compiled defaults into *rec (TEMP: $TZETMP, else "/tmp"), as a read starts from them.
void db_server_config_defaults(_DB_ServerConfigRecord* rec);

// Sets one parameter of *rec by name as a row of the table would (LOGS and TEMP take the text; the others a
// number, checked against the parameter's range, an out-of-range one logged and left at its value). Returns 0,
// -65 (null argument), -66 (no parameter of that name, or a text that does not fit).
int db_server_config_apply(_DB_ServerConfigRecord* rec, const char* name, const char* value, TZ_ERRLOG* log);

// Tests tze.server_config through the catalogue: 0 present (and commits), -37 missing, -38 a column missing.
int DB_instance_svr_config_table_exists(_DB_InstanceRecord* conn);

// Creates tze.server_config (storage's B_STORAGE appended when filled and accepted by the storage check),
// grants SELECT to PUBLIC and commits. Returns 0, -472, or the failing statement's code (logged).
int DB_instance_svr_config_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);

// Writes the 39 parameters of *rec (insert, else update) and commits; DEFAULTPRECISION 0 becomes 64 in *rec
// too; then resizes the log-file pool to LOGFILEPOOLSIZE. On the first parameter that cannot be stored,
// *err names it and its code is returned (-25 without rights, -220, -37, -51, or the CLI's code); nothing
// is committed then. Requires: the routines of sql/server_config.sql are installed.
int DB_instance_load_svr_config_table(_DB_InstanceRecord* conn, _DB_ServerConfigRecord* rec,
                                      _DB_ServerConfigError* err);

// Upgrade step: deletes the obsolete SESSIONLOGPOOLSIZE row; when there was one, reads the configuration
// (with TEMP validation) and writes it back whole. Returns 0 or the first failure.
int DB_svr_config_table_migrate(_DB_InstanceRecord* conn, _DB_ServerConfigError* err);
}
