// startup_read.h: what a session reads as it starts, in one call on its fresh backend (tze.session_start): the
// current user, a connection id, the configuration rows with the layer count, and what tells whether kept
// connections still serve (warm sessions). The instance open makes the read; each later step takes its part
// (connection id, configuration) once, and runs its own statement when there is none (a connection that is not a
// session's, or an instance without the routine). Shared rules: 0 is success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db_records.h"

// One configuration row as tze.server_config holds it.
struct DB_StartupConfigRow {
  std::u16string name, text;
  bool text_null = true, num_null = true;
  int32_t num = 0;
};

// Runs the read on the connection's primary, its transaction committed in the same round trip, and keeps it in
// conn->startup_read. 0 with the current user in *user; TZE_FINISHED when it failed (nothing kept, the
// transaction rolled back: an instance set up before the routine, or one missing what it reads), so that the
// caller and the steps read by themselves.
int db_startup_read(_DB_InstanceRecord* conn, std::u16string* user);
// The connection id the read drew: true once, with *id set; false when there is none.
bool db_startup_take_id(_DB_InstanceRecord* conn, int* id);
// The configuration rows and the layer count: true once, with both set; false when there are none.
bool db_startup_take_config(_DB_InstanceRecord* conn, std::vector<DB_StartupConfigRow>* rows, int* layer_count);
// The digest of the settings of pg_db_role_setting that apply to the login on the database, as the read found them
// ("" when it did not read them). Stays until the instance close.
std::string db_startup_settings(const _DB_InstanceRecord* conn);
// 1 when the backend, as the read found it, would still be admitted as a new connection (it started after the
// server last loaded its configuration, and no connection limit of the login or the database is exceeded); 0 when
// not; -1 when the read did not tell. Stays until the instance close.
int db_startup_admitted(const _DB_InstanceRecord* conn);
// Frees what is left of the read (the instance close).
void db_startup_read_free(_DB_InstanceRecord* conn);
