// row_locks.cpp: row-lock workers of the session: the registration and rights checks of each request, then the
// database layer's answer whether row locking is available for the table (never, on this DBMS).
#include "services/row_locks.h"

#include <cstring>

#include "features/row_locks.h"
#include "services/registration_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"

namespace {

// The access bits of a registration copy (the user's rights on the table).
constexpr int32_t kRightSelect = 0x2, kRightUpdate = 0x4, kRightInsert = 0x8, kRightDelete = 0x10;

struct Checks {
  bool read_only;    // the read-only code is answered before anything else
  bool refuse_view;  // -251 for a view
  int32_t rights;    // any one of these bits will do
  bool rowid_column; // -186 without a row-id column
};

// The checks of one worker, in order; 0 when row locking would be asked for next (*reg then holds the table's
// registration).
int check(srvr_info* server, const char16_t* table, const Checks& c, _TZ_Registration* reg) {
  if (c.read_only) {
    if (int rc = sv_read_only(server)) return rc;
  }
  std::memset(reg, 0, sizeof *reg);
  if (int rc = sv_registration_named(server, table, reg)) return rc;
  if (c.refuse_view && (reg->object_flags & TZ_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
  if ((reg->permissions & c.rights) == 0) return TZE_NO_PERMISSIONS;
  if (c.rowid_column && reg->rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  return 0;
}

// What the layer answers for a table whose row locking is not enabled: its code. Enabled (never here) leaves
// nothing to refuse.
int unavailable(const _TZ_Registration& reg) {
  int code = 0;
  return DB_row_lock_is_enable(&reg, &code) == 0 ? code : 0;
}

int checked_request(srvr_info* server, const char16_t* table, const Checks& c) {
  _TZ_Registration reg;
  int rc = check(server, table, c, &reg);
  return rc != 0 ? rc : unavailable(reg);
}

}  // namespace

extern "C" {

int row_lock_add(srvr_info* server, const char16_t* table, int32_t, const int32_t*, int32_t, int32_t,
                 int32_t* locked) {
  *locked = 0;
  return checked_request(server, table, {true, true, kRightUpdate | kRightInsert, true});
}

int row_lock_remove(srvr_info* server, const char16_t* table, int32_t, const int32_t*, int32_t, int32_t,
                    int32_t* released) {
  *released = 0;
  return checked_request(server, table, {true, true, kRightUpdate | kRightDelete, false});
}

int row_lock_remove_by_query(srvr_info* server, const char16_t* table, int32_t, int32_t, const char16_t*) {
  return checked_request(server, table, {false, false, kRightUpdate | kRightDelete, false});
}

int row_lock_get_by_user(srvr_info* server, const char16_t* table, const char16_t*, int32_t* count, int32_t** ids,
                         char16_t*** users, int32_t* versioned) {
  *count = 0;
  *ids = nullptr;
  *users = nullptr;
  *versioned = 0;
  return checked_request(server, table, {false, true, kRightSelect, false});
}

int row_lock_set_stream(_SV_StreamRecord* s, int32_t mode) {
  int value = 0;
  int rc = DB_stream_set_rowlocking(s->db_stream, mode, &value);
  if (rc == 0) s->row_locking = value;
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  int code = 0;
  if (reg.registration_id != 0 && DB_row_lock_is_enable(&reg, &code) != 0) {
    int started = DB_row_lock_init(s->db_stream, &reg, 1, -1, 0, mode);
    if (started != 0) DB_stream_get_xerr(s->db_stream, &s->xerr);
  }
  return rc;
}

}  // extern "C"
