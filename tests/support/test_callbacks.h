// test_callbacks.h: what a session's callbacks answer, for database tests of the layer without a session:
// registrations read from the instance's registry table and the layers stamp from the data-model stamps. For
// tests of storelink folders above schema.
#pragma once

#include <ctime>

#include "core/db_records.h"
#include "schema/registration_lookup.h"
#include "schema/stamps.h"

namespace pelmar::testing {

// The registry's row, with the connection as the callbacks' context.
inline int registry_registration(void* server, const char16_t* table, _TZ_Registration* reg) {
  return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
}

// The stamp row of tze.layers, read on every lookup.
inline time_t layers_stamp(void*, int, _DB_InstanceRecord* conn) {
  time_t stamps[5] = {};
  DBS_table_time_last_modified_get(conn, stamps);
  return stamps[0];
}

// Makes the connection its own callbacks' context and answers registrations and the layers stamp as above.
inline void use_registry_callbacks(_DB_InstanceRecord* conn) {
  conn->callbacks.server = conn;
  conn->callbacks.registration_get_by_name = registry_registration;
  conn->callbacks.layer_get_time_of_last_DDL = layers_stamp;
}

}  // namespace pelmar::testing
