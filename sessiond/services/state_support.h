// state_support.h: what the state-tree workers share: a state read into a record that frees its lineage, the
// automatic state locks an operation holds for its duration, the access rule of states, id lists as SQL text, and
// the registrations of the tables a set of states modified. Private to sessiond/services.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; a database failure's extended error is
// kept in server->xerr. Requires: the session's thread, its connection and shared-state handle open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/srvr_info.h"
#include "tze/tze_records.h"

struct TZS_Bitmap;

// A state record that owns its lineage.
struct SvState {
  _TZ_StateInfo rec{};
  SvState() = default;
  ~SvState();
  SvState(const SvState&) = delete;
  SvState& operator=(const SvState&) = delete;
  // The ids of its lineage, root first.
  std::vector<int64_t> lineage() const;
};

// Reads the state (with its lineage when asked) through state_get (the state cache, a compress's tree); -172
// when there is none; a database error kept.
int sv_state_read(srvr_info* server, int64_t state_id, int with_lineage, SvState* out);
// The ids as a state list text ("0,12,345", S_list_to_string); -181 for a negative id, -12.
int sv_state_list_text(const std::vector<int64_t>& ids, std::u16string* out);
// The new state's lineage: the parent's followed by the parent id, on the parent's lineage name. The record
// owns the new lineage. 0 or -12.
int sv_child_lineage(const _TZ_StateInfo& parent, SvState* child);

// Automatic state locks (types 4 and 5) this operation took, released (mode 1) when it ends. A lock this
// connection already covers is recorded by the shared state itself, so every take is matched by one release.
class SvStateAutoLocks {
 public:
  explicit SvStateAutoLocks(srvr_info* server) : server_(server) {}
  ~SvStateAutoLocks() { release_all(); }
  SvStateAutoLocks(const SvStateAutoLocks&) = delete;
  SvStateAutoLocks& operator=(const SvStateAutoLocks&) = delete;
  // Takes an automatic lock of that type on the state. Another connection's lock answers -191 (state in use)
  // when in_use is set, else -49; other codes as the shared state answers them.
  int take(int64_t state_id, int type, bool in_use = true);
  // Releases this operation's lock on the state (no-op when it holds none).
  void release(int64_t state_id);
  void release_all();
  // Forgets the lock without releasing it (the shared state's own release took it, e.g. with a deleted state).
  void forget(int64_t state_id);

 private:
  srvr_info* server_;
  std::vector<int64_t> held_;
};

// Records a state this session made (creation list and cached blocks), as every operation that makes one does.
void sv_state_made(srvr_info* server, const _TZ_StateInfo& state, int64_t parent_id);

// Rights a registration's permissions word carries for the session user.
constexpr int SV_RIGHT_UPDATE = 0x4, SV_RIGHT_INSERT = 0x8, SV_RIGHT_DELETE = 0x10;

// A registration list freed with its scope (registration_free_list).
struct SvRegList {
  _TZ_Registration* items = nullptr;
  int count = 0;
  SvRegList() = default;
  ~SvRegList();
  SvRegList(const SvRegList&) = delete;
  SvRegList& operator=(const SvRegList&) = delete;
};

// The registrations (with the session user's rights in their permissions) of the tables set in the bitmap
// (bit id - 1). The caller frees *list with registration_free_list. 0, -12, the lookups' codes.
int sv_modified_registrations(srvr_info* server, const TZS_Bitmap* bitmap, _TZ_Registration** list, int* count);
// A bitmap sized by the highest registration id of the instance, into *bitmap (TZS_Bitmap_Destroy). 0 or -12.
int sv_registration_bitmap(srvr_info* server, TZS_Bitmap** bitmap);
// "database:owner.table" of the registration, for log lines (DB_QUALIFIED_NAME_LEN units).
std::u16string sv_registration_name(const _TZ_Registration& reg);
// The extended error's DBMS lines ("DBMS error code: ...") after a logged failure, when it carries a DBMS code.
void sv_log_dbms_lines(srvr_info* server);
