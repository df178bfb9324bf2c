// registration_differences.cpp: the registrations modified between two states: the modified list of one lineage
// when both states share it, else the modified marks of every state past the point where their paths part.
#include "services/registration_differences.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "schema/shared_state.h"
#include "schema/state_locks.h"
#include "services/states.h"
#include "services/worker_common.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errors.h"

namespace {

// Ids per modified-marks query.
constexpr size_t kBatch = 48;

// The low half goes through uint32_t so that a negative low int does not spread its sign over the
// high half: join(1, -1) is 0x1FFFFFFFF, and hi and lo give back 1 and -1.
int64_t join(int high, int low) { return int64_t((uint64_t(uint32_t(high)) << 32) | uint32_t(low)); }
int hi(int64_t v) { return int(v >> 32); }
int lo(int64_t v) { return int(uint32_t(uint64_t(v))); }

// The states' Auto Shared State locks, released on every path.
struct StateHolds {
  srvr_info* server;
  std::vector<int64_t> held;
  // Only a lock that was obtained is listed, so the destructor never gives back one that was
  // refused.
  int take(int64_t state_id) {
    int status = SM_state_lock_add(server->shared, state_id, SM_STATE_LOCK_AUTO_SHARED_STATE);
    if (status == TZE_LOCK_CONFLICT) return TZE_STATE_INUSE;
    if (status == 0) held.push_back(state_id);
    return status;
  }
  // An id that is not listed is ignored. The return directly after the erase matters, as erase
  // invalidates the iterator.
  void release(int64_t state_id) {
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (*it != state_id) continue;
      SM_state_lock_delete(server->shared, state_id, 1);
      held.erase(it);
      return;
    }
  }
  ~StateHolds() {
    while (!held.empty()) release(held.back());
  }
};

// Owns the lineage that state_get puts in the record. Use it by pointer or reference, since a copy
// would free the same lineage twice.
struct ReadState {
  _TZ_StateInfo r{};
  ~ReadState() { db_lineage_free(r.lineage); }
};

// Marks the registrations the listed states modified.
int mark_modified(srvr_info* server, std::vector<int64_t>* ids, TZS_Bitmap* bitmap) {
  // The last batch may be empty; no query is sent then.
  if (ids->empty()) return 0;
  std::u16string text;
  for (int64_t id : *ids) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, id);
    if (!text.empty()) text += u',';
    for (const char* p = digits; *p != 0; ++p) text += char16_t(*p);
  }
  // Emptied before the status is known, so the caller can go on filling the same vector for the
  // next batch.
  ids->clear();
  int status = DB_state_list_get_modified_mvtables(server->conn, nullptr, text.c_str(), 0, bitmap);
  return status != 0 ? sv_keep_xerr(server, status) : 0;
}

}  // namespace

extern "C" {

// Locks both states, then reads them and checks read access. The answer comes from the lineage's
// modified list or from a bitmap of registration ids gathered state by state. The locals clean up
// on each return, the locks last because holds is declared first.
int registration_get_difference_list(srvr_registry* cache, int state1_high, int state1_low, int state2_high,
                                     int state2_low, _TZ_Registration** list, int* count) {
  if (cache == nullptr || cache->server == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  srvr_info* server = cache->server;
  const int64_t id1 = join(state1_high, state1_low), id2 = join(state2_high, state2_low);
  StateHolds holds{server, {}};
  if (int status = holds.take(id1); status != 0) return status;
  if (int status = holds.take(id2); status != 0) return status;

  ReadState s1, s2;
  for (ReadState* s : {&s1, &s2}) {
    int64_t id = s == &s1 ? id1 : id2;
    if (int status = state_get(server, id, 1, &s->r); status != 0) return status;
    if (!state_user_has_access(server, &s->r, SV_STATE_ACCESS_READ)) return TZE_NO_PERMISSIONS;
  }

  if (s1.r.lineage_name == s2.r.lineage_name) {
    const int64_t low = id1 < id2 ? id1 : id2, high = id1 < id2 ? id2 : id1;
    // The 1 is added to the joined 64-bit id, so a carry reaches the high half. States 5 and 9 are
    // passed as 6 and 10, whichever order the caller named them in.
    int status = registration_get_modified_list(cache, hi(low + 1), lo(low + 1), hi(high + 1), lo(high + 1),
                                                hi(s1.r.lineage_name), lo(s1.r.lineage_name), 0, list, count);
    // Only this code falls through to the walk below; success and other failures are final.
    if (status != TZE_NOT_IMPLEMENTED) return status;
  }

  TZS_Bitmap* bitmap = nullptr;
  if (TZS_Bitmap_Create(SM_shared_info(server->shared, 8), &bitmap) != 0) return TZE_OUT_OF_SVMEM;
  struct BitmapGone {
    TZS_Bitmap* b;
    ~BitmapGone() { TZS_Bitmap_Destroy(b); }
  } bitmap_gone{bitmap};

  // Walk both paths in step: where they differ, every real ancestor belongs to one side only.
  const std::vector<int64_t> path1 = db_lineage_ids(s1.r.lineage), path2 = db_lineage_ids(s2.r.lineage);
  bool two_above_one = false, one_above_two = false;
  std::vector<int64_t> ids;
  int status = 0;
  for (size_t i = 0; status == 0 && (i < path1.size() || i < path2.size()); ++i) {
    const bool real1 = i < path1.size(), real2 = i < path2.size();
    // A path that has ended is represented by its own state's id. With path1 0,3 of state 7 and
    // path2 0,3,7,9 of state 12, index 2 compares 7 with 7 and sets one_above_two; index 3 adds
    // only 9.
    const int64_t e1 = real1 ? path1[i] : id1, e2 = real2 ? path2[i] : id2;
    if (real1 && e1 == id2) two_above_one = true;
    if (real2 && e2 == id1) one_above_two = true;
    if (e1 == e2) continue;
    for (auto [real, e] : {std::pair{real1, e1}, std::pair{real2, e2}}) {
      if (!real) continue;
      ids.push_back(e);
      // The break leaves only the inner loop; the outer condition on status ends the walk.
      if (ids.size() == kBatch && (status = mark_modified(server, &ids, bitmap)) != 0) break;
    }
  }
  if (status != 0) return status;
  // A state on the other's path is common to both, so its own changes are no difference: in the
  // example above 7 is left out and 9 and 12 are queried.
  if (!one_above_two) ids.push_back(id1);
  if (ids.size() == kBatch && (status = mark_modified(server, &ids, bitmap)) != 0) return status;
  holds.release(id1);
  if (!two_above_one) ids.push_back(id2);
  holds.release(id2);
  if ((status = mark_modified(server, &ids, bitmap)) != 0) return status;

  // The set is built on the bitmap's words, so the bitmap must outlive the call; bitmap_gone
  // destroys it only after the list is made.
  DB_RegistrationBitmap set{bitmap->words, int(bitmap->nwords)};
  return registration_get_list(cache, &set, 0, list, count);
}

}  // extern "C"
