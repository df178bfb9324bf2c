// lineage_stamps.cpp: lineage stamps in the shared state (see lineage_stamps.h).
#include "services/lineage_stamps.h"

#include "core/dbms_properties.h"
#include "schema/stamps.h"

namespace {

int32_t high_word(int64_t v) { return int32_t(uint64_t(v) >> 32); }
int32_t low_word(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

}  // namespace

extern "C" {

void sv_stamp_lineage_at(srvr_info* server, int64_t lineage_name, time_t when) {
  // A failed stamp only makes other sessions trust their cached copy a little longer; the write stands.
  SM_lineage_set_last_modified(server->shared, high_word(lineage_name), low_word(lineage_name), when);
}

void sv_stamp_lineage(srvr_info* server, int64_t lineage_name) {
  if (server == nullptr) return;
  time_t now = 0;
  if (DB_dbms_current_time(server->conn, &now) != 0) now = std::time(nullptr);
  sv_stamp_lineage_at(server, lineage_name, now);
}

}  // extern "C"
