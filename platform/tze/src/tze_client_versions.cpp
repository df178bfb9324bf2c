// tze_client_versions.cpp: the client side of the version requests (see tze_client_versions.h), each one
// TZ_request with its arguments and reply.
#include <cstdlib>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client_versions.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Turns version operations into numbered requests, identifying a version by a whole record, by
// name or by id. Records are sent as tagged copies, so the caller's record changes only where a
// reply is read into it. Null pointers are refused before anything is sent, and results are
// cleared first in the calls that only fetch. Lists come back as a single heap block, released by
// the matching free function.
constexpr char kVersionTag[4] = {'V', 'e', 'R', 0};

// The record as the session reads it: the tag filled in.
_TZ_VersionInfo tagged(const _TZ_VersionInfo* v) {
  // Dereferences its argument, so callers must have refused null before calling.
  _TZ_VersionInfo t = *v;
  std::memcpy(t.tag, kVersionTag, sizeof t.tag);
  return t;
}

// The same record is input and output: the tagged copy is sent, then the session's record is read
// over the caller's. The rule for the name follows the record as 16 bits.
int create(TZ_CONNECTION* conn, int code, _TZ_VersionInfo* version, int16_t name_rule) {
  if (version == nullptr) return TZE_INVALID_POINTER;
  const _TZ_VersionInfo sent = tagged(version);
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                               int rc = CH_write_version(ch, &sent);
                               return rc != 0 ? rc : CH_write_short(ch, name_rule);
                             },
                             [&](TZ_CHANNEL* ch) { return CH_read_version(ch, version); }});
}

int change_state(TZ_CONNECTION* conn, int code, const _TZ_VersionInfo* version, int64_t new_state_id) {
  if (version == nullptr) return TZE_INVALID_POINTER;
  const _TZ_VersionInfo sent = tagged(version);
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                               int rc = CH_write_version(ch, &sent);
                               // The new state id is sent beside the record, not stored in it, so
                               // the caller's record still holds its old state afterwards and has
                               // to be fetched again to show the change.
                               return rc != 0 ? rc : tz_write_state_id(ch, new_state_id);
                             },
                             nullptr});
}

int named(TZ_CONNECTION* conn, int code, const char* name) {
  // Without this check a null name would not fail here: tz_write_name would send it as an empty
  // name.
  if (name == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); }, nullptr});
}

}  // namespace

extern "C" {

int TZ_version_create(TZ_CONNECTION* conn, _TZ_VersionInfo* version, int16_t name_rule) {
  return create(conn, 101, version, name_rule);
}

// Same layout and reply as TZ_version_create; only the request code differs.
int TZ_version_create_in_trans(TZ_CONNECTION* conn, _TZ_VersionInfo* version, int16_t name_rule) {
  return create(conn, 288, version, name_rule);
}

int TZ_version_alter(TZ_CONNECTION* conn, const _TZ_VersionInfo* version) {
  // Must come before the copy, which reads through the pointer.
  if (version == nullptr) return TZE_INVALID_POINTER;
  const _TZ_VersionInfo sent = tagged(version);
  return tz_call(conn, 99, {[&](TZ_CHANNEL* ch) { return CH_write_version(ch, &sent); }, nullptr});
}

int TZ_version_change_state(TZ_CONNECTION* conn, const _TZ_VersionInfo* version, int64_t new_state_id) {
  return change_state(conn, 100, version, new_state_id);
}

int TZ_version_change_state_in_trans(TZ_CONNECTION* conn, const _TZ_VersionInfo* version, int64_t new_state_id) {
  return change_state(conn, 269, version, new_state_id);
}

int TZ_version_delete(TZ_CONNECTION* conn, const char* name) { return named(conn, 102, name); }

int TZ_version_rename(TZ_CONNECTION* conn, const char* name, const char* new_name) {
  if (name == nullptr || new_name == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 103, {[&](TZ_CHANNEL* ch) {
                          int rc = tz_write_name(ch, name);
                          // The current name is sent first and the new one second.
                          return rc != 0 ? rc : tz_write_name(ch, new_name);
                        },
                        nullptr});
}

int TZ_version_get_info(TZ_CONNECTION* conn, const char* name, _TZ_VersionInfo* version) {
  if (name == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  // A lookup that fails before its reply is read leaves a zeroed record, not the data of an
  // earlier lookup.
  std::memset(version, 0, sizeof *version);
  return tz_call(conn, 104, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); },
                          [&](TZ_CHANNEL* ch) { return CH_read_version(ch, version); }});
}

// Returns the same record as the lookup by name, but sends the id as 32 bits, unlike state ids,
// whose width follows the client release.
int TZ_version_get_info_by_id(TZ_CONNECTION* conn, int32_t version_id, _TZ_VersionInfo* version) {
  if (version == nullptr) return TZE_INVALID_POINTER;
  std::memset(version, 0, sizeof *version);
  return tz_call(conn, 202, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, version_id); },
                          [&](TZ_CHANNEL* ch) { return CH_read_version(ch, version); }});
}

// The list comes before the count here, the reverse of TZ_state_get_list. A null where is sent as
// an empty text.
int TZ_version_get_list(TZ_CONNECTION* conn, const char* where, _TZ_VersionInfo** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 105, {[&](TZ_CHANNEL* ch) { return CH_write_dynamic_string(ch, tz_u16(where).c_str()); },
                          [&](TZ_CHANNEL* ch) { return tz_read_counted_list(ch, list, count, CH_read_version_list); }});
}

// One free is enough because the records are released as a single block, so no count is needed.
void TZ_version_free_list(_TZ_VersionInfo* list) { std::free(list); }

int TZ_version_lock(TZ_CONNECTION* conn, const char* name, int16_t lock_type) {
  if (name == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 199, {[&](TZ_CHANNEL* ch) {
                          int rc = tz_write_name(ch, name);
                          // The lock type is 16 bits in this request, while TZ_state_lock sends
                          // its own as 32 bits.
                          return rc != 0 ? rc : CH_write_short(ch, lock_type);
                        },
                        nullptr});
}

int TZ_version_unlock(TZ_CONNECTION* conn, const char* name) { return named(conn, 200, name); }

// Asks for the locks of one named version; the holders come back as a list to release with
// TZ_version_free_locks.
int TZ_version_get_locks(TZ_CONNECTION* conn, const char* name, _TZ_TableLockHolder** list, int32_t* count) {
  if (name == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  return tz_call(conn, 201, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, name); },
                          [&](TZ_CHANNEL* ch) { return tz_read_counted_list(ch, list, count, CH_read_tz_table_lock_list); }});
}

void TZ_version_free_locks(_TZ_TableLockHolder* list) { std::free(list); }

}
