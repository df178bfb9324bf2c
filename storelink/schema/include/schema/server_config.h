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

constexpr int DB_SVR_CONFIG_TEXT_UNITS = 512;
constexpr int DB_SVR_CONFIG_HOME_UNITS = 512;  // of the 838 units shared by the home path and reserved space

// The server configuration; the field order and widths are those the channel codec sends whole.
// Owned by the caller; filled by DB_server_config_read.
struct _DB_ServerConfigRecord {
  int32_t CONNECTIONS;
  int32_t reserved1[4];
  int32_t layer_cache_size;  // initial layer-cache capacity: layer count rounded down to a multiple of 5, + 10
  int32_t reserved2[2];
  int32_t TIMEOUT;
  int32_t MINBUFSIZE;
  int32_t MAXBUFSIZE;
  int32_t MINBUFOBJECTS;
  int32_t MAXBLOBSIZE;
  int32_t BLOBMEM;
  int32_t AUTOCOMMIT;
  int32_t MAXINITIALFEATS;
  int32_t MAXDISTINCT;
  int32_t reserved3;
  int32_t STREAMPOOLSIZE;
  int32_t SHAPEPTSBUFSIZE;
  int32_t ATTRBUFSIZE;
  int32_t stream_buffer_word;  // copied beside the two sizes above; the table never sets it
  int32_t RASTERBUFSIZE;
  int32_t MAXARRAYSIZE;
  int32_t MAXARRAYBYTES;
  int32_t MAXTIMEDIFF;
  int32_t STATUS;
  int32_t STATECACHING;
  int32_t TCPKEEPALIVE;
  int32_t READONLY;
  int32_t DEFAULTPRECISION;
  int32_t TLMINTERVAL;
  int32_t LOGFILEPOOLSIZE;
  int32_t reserved4;
  int32_t MAXSTANDALONELOGS;
  int32_t ALLOWSESSIONLOGFILE;
  int32_t HOLDLOGPOOLTABLES;
  int32_t STATEAUTOLOCKING;
  char16_t LOGS[DB_SVR_CONFIG_TEXT_UNITS];
  char16_t TEMP[DB_SVR_CONFIG_TEXT_UNITS];
  char16_t home_path[DB_SVR_CONFIG_HOME_UNITS];
  char16_t reserved5[838 - DB_SVR_CONFIG_HOME_UNITS];
  int32_t LAYERAUTOLOCKING;
  int32_t INT64TYPES;
  int32_t LARGEIDBLOCK;
  int32_t SMALLIDBLOCK;
  int32_t ERRLOGMODE;
  int32_t PROCSTATS;
  int32_t reserved6[2];
  int32_t DISABLEAUTOREG;
  int32_t DISABLEDC;
  int32_t reserved7;
  int32_t MAXGRIDSPERFEAT;
};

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

// Tests tze.server_config through the catalogue: 0 present (and commits), -37 missing, -38 a column missing.
int DB_instance_svr_config_table_exists(_DB_InstanceRecord* conn);

// Creates tze.server_config (storage's B_STORAGE appended when filled and accepted by the storage check),
// grants SELECT to PUBLIC and commits. Returns 0, -472, or the failing statement's code (logged).
int DB_instance_svr_config_tables_create(_DB_InstanceRecord* conn, const _DB_SystemStorageConfigRecord* storage);

// Writes the 37 parameters of *rec (insert, else update) and commits; DEFAULTPRECISION 0 becomes 64 in *rec
// too; then resizes the log-file pool to LOGFILEPOOLSIZE. On the first parameter that cannot be stored,
// *err names it and its code is returned (-25 without rights, -220, -37, -51, or the CLI's code); nothing
// is committed then. Requires: the routines of sql/server_config.sql are installed.
int DB_instance_load_svr_config_table(_DB_InstanceRecord* conn, _DB_ServerConfigRecord* rec,
                                      _DB_ServerConfigError* err);

// Upgrade step: deletes the obsolete SESSIONLOGPOOLSIZE row; when there was one, reads the configuration
// (with TEMP validation) and writes it back whole. Returns 0 or the first failure.
int DB_svr_config_table_migrate(_DB_InstanceRecord* conn, _DB_ServerConfigError* err);
}
