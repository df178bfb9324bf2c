// state_support.cpp: state reads, automatic state locks, id lists and modified-table registrations shared by the
// state-tree workers (see state_support.h).
#include "services/state_support.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/object_naming.h"
#include "instance/instance_checks.h"
#include "schema/shared_state.h"
#include "schema/state_locks.h"
#include "services/registration_cache.h"
#include "services/state_cache.h"
#include "services/states.h"
#include "services/worker_common.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "versions/states.h"

// Reads states, builds their lineages and id texts, holds automatic state locks and looks up the
// registrations of modified tables. A lineage stays encoded in its record, owned by the SvState
// around it, and is decoded to a vector of ids on request. For modified tables,
// sv_registration_bitmap creates the bitmap, the caller has it filled, and
// sv_modified_registrations turns its set bits into a list.
SvRegList::~SvRegList() { registration_free_list(count, items); }

SvState::~SvState() { db_lineage_free(rec.lineage); }

std::vector<int64_t> SvState::lineage() const { return db_lineage_ids(rec.lineage); }

int sv_state_read(srvr_info* server, int64_t state_id, int with_lineage, SvState* out) {
  // The same SvState may be read into again, so the lineage it holds is freed before the record is
  // overwritten and the pointer lost.
  db_lineage_free(out->rec.lineage);
  out->rec = _TZ_StateInfo{};
  int status = state_get(server, state_id, with_lineage, &out->rec);
  if (status != 0) {
    // Whatever a failed read left behind is dropped, so the caller sees an empty record and the
    // destructor cannot free a stale lineage.
    db_lineage_free(out->rec.lineage);
    out->rec = _TZ_StateInfo{};
  }
  return status;
}

int sv_state_list_text(const std::vector<int64_t>& ids, std::u16string* out) {
  out->clear();
  if (ids.empty()) return 0;
  char16_t* text = nullptr;
  int status = S_list_to_string(ids.data(), int(ids.size()), &text);
  if (status == 0 && text != nullptr) *out = text;
  std::free(text);
  return status;
}

void sv_state_made(srvr_info* server, const _TZ_StateInfo& state, int64_t parent_id) {
  // The caches only spare later reads: a failure to record leaves the state to be read from the database.
  S_record_state_created(server, state.state_id, parent_id, state.lineage_name);
  S_set_stream_state_filters(server, &state, state.creation_time);
}

int sv_child_lineage(const _TZ_StateInfo& parent, SvState* child) {
  std::vector<int64_t> ids = db_lineage_ids(parent.lineage);
  // The child's own id is not part of its lineage: a parent 12 with lineage 0, 5 gives 0, 5, 12
  // and a count of 3.
  ids.push_back(parent.state_id);
  db_lineage_free(child->rec.lineage);
  // Cleared before encoding, so a failed encode does not leave the destructor a pointer already
  // freed.
  child->rec.lineage = nullptr;
  if (db_lineage_encode(ids.data(), int(ids.size()), &child->rec.lineage) != 0) return TZE_OUT_OF_SVMEM;
  child->rec.lineage_count = int32_t(ids.size());
  child->rec.lineage_name = parent.lineage_name;
  return 0;
}

int SvStateAutoLocks::take(int64_t state_id, int type, bool in_use) {
  int status = SM_state_lock_add(server_->shared, state_id, type);
  if (status == 0) {
    // Only a granted lock is recorded; a state taken twice is listed twice and needs two releases.
    held_.push_back(state_id);
    return 0;
  }
  if (status == TZE_LOCK_CONFLICT) return in_use ? sv_keep_code(server_, TZE_STATE_INUSE) : sv_keep_code(server_, status);
  return sv_keep_xerr(server_, status);
}

void SvStateAutoLocks::release(int64_t state_id) {
  auto it = std::find(held_.begin(), held_.end(), state_id);
  if (it == held_.end()) return;
  held_.erase(it);
  SM_state_lock_delete(server_->shared, state_id, 1);
}

void SvStateAutoLocks::release_all() {
  // Newest first, so a shared lock an exclusive one replaced is not left behind.
  while (!held_.empty()) release(held_.back());
}

void SvStateAutoLocks::forget(int64_t state_id) {
  auto it = std::find(held_.begin(), held_.end(), state_id);
  // Removes one entry, so the destructor does not delete that lock again.
  if (it != held_.end()) held_.erase(it);
}

int sv_registration_bitmap(srvr_info* server, TZS_Bitmap** bitmap) {
  int highest = SM_shared_info(server->shared, 8);
  if (highest < 0) highest = 0;
  // Registration id n uses bit n - 1: with a highest id of 100, bit 99 is the last one needed and
  // 164 exist. With no registrations there are still 64.
  return TZS_Bitmap_Create(int64_t(highest) + 64, bitmap) == 0 && *bitmap != nullptr ? 0 : TZE_OUT_OF_SVMEM;
}

int sv_modified_registrations(srvr_info* server, const TZS_Bitmap* bitmap, _TZ_Registration** list, int* count) {
  *list = nullptr;
  *count = 0;
  // With no bit set the lookup is skipped, and the null list with count 0 is a success.
  if (TZS_Bitmap_Next_Set(bitmap, 0) < 0) return 0;
  DB_RegistrationBitmap ids{bitmap->words, int(bitmap->nwords)};
  int status = registration_get_list(server->registry, &ids, 0, list, count);
  return status == 0 ? 0 : sv_keep_xerr(server, status);
}

std::u16string sv_registration_name(const _TZ_Registration& reg) {
  char16_t name[DB_QUALIFIED_NAME_LEN] = {};
  DB_table_make_name(reg.database_name, reg.owner, reg.table_name, name);
  return name;
}

void sv_log_dbms_lines(srvr_info* server) {
  const _DB_ExtendedError e = DB_instance_get_xerr(server->conn);
  if (e.native_code != 0)
    TZS_print_tzeerr(&server->errlog, 0, "DBMS error code: %d\n%U\n%U\n", e.native_code, e.message, e.detail);
}
