// versioned_edits.cpp: the edit state of a stream's writes and the modified marks of versioned tables.
#include "server/versioned_edits.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/insert_streams.h"
#include "server/stream_states.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/delta_rows.h"
#include "versions/states.h"

int64_t sv_edit_state_id(const _SV_StreamRecord* s, const _TZ_Registration& reg) {
  if (reg.registration_id == 0 || (reg.object_flags & SV_REG_MULTIVERSION) == 0) return 0;
  return s->edit_state_id;
}

int sv_edit_state_check(_SV_StreamRecord* s, const _TZ_Registration& reg, int may_skip) {
  s->edit_state_id = 0;
  if (reg.registration_id == 0 || (reg.object_flags & SV_REG_MULTIVERSION) == 0) return 0;
  stream_follow_default_state(s);
  int rc = stream_lock_filter_state(s);
  if (rc == 0) rc = user_state_write_access(s, may_skip);
  if (rc != 0) {
    stream_unlock_filter_state(s);
    return rc;
  }
  s->edit_state_id = s->filter_state.in_use ? s->filter_state.state_id : 0;
  return 0;
}

SvStateLockRelease::~SvStateLockRelease() {
  if (active && (rc == nullptr || *rc != 0)) stream_unlock_filter_state(s);
}

void sv_edit_state_info(const _TZ_Registration& reg, int64_t state_id, SvEditState* out) {
  *out = SvEditState{};
  TZS_wstrlcpy(out->entry.table_name, reg.table_name);
  TZS_wstrlcpy(out->entry.rowid_column, reg.rowid_column);
  const std::string alias = "V__" + std::to_string(reg.registration_id);
  for (size_t i = 0; i < alias.size() && i + 1 < std::size(out->entry.alias); ++i) out->entry.alias[i] = alias[i];
  out->entry.registration_id = reg.registration_id;
  out->info.kind = 2;
  out->info.state_id = state_id;
  out->info.marker = -1;
  out->info.tables = &out->entry;
  out->info.table_count = 1;
}

namespace {

void forget_marks(srvr_info* server) {
  std::free(server->mv_modified_bitmap);
  server->mv_modified_bitmap = nullptr;
  server->mv_modified_words = 0;
  server->mv_modified_state_id = -1;
}

// The tables the state already has marks for, read once per state.
int load_marks(srvr_info* server, int64_t state_id, int32_t registration_id) {
  forget_marks(server);
  TZS_Bitmap* map = nullptr;
  if (TZS_Bitmap_Create((int64_t(registration_id) + 31) / 32 * 32, &map) != 0) return TZE_OUT_OF_SVMEM;
  _TZ_StateInfo state{};
  state.state_id = state_id;
  int rc = DB_state_get_modified_mvtables(server->conn, &state, map);
  if (rc == 0 && map->nwords > 0) {
    auto* words = static_cast<uint64_t*>(std::malloc(size_t(map->nwords) * sizeof(uint64_t)));
    if (words == nullptr) {
      rc = TZE_OUT_OF_SVMEM;
    } else {
      std::memcpy(words, map->words, size_t(map->nwords) * sizeof(uint64_t));
      server->mv_modified_bitmap = words;
      server->mv_modified_words = int(map->nwords);
    }
  }
  TZS_Bitmap_Destroy(map);
  if (rc == 0) server->mv_modified_state_id = state_id;
  else forget_marks(server);
  return rc;
}

}  // namespace

extern "C" int S_mark_mvtable_modified(srvr_info* server, const _TZ_Registration* reg, int64_t state_id) {
  if (server == nullptr || reg == nullptr || reg->registration_id <= 0 ||
      (reg->object_flags & SV_REG_MULTIVERSION) == 0 || state_id == 0)
    return 0;
  if (server->mv_modified_state_id != state_id) {
    if (int rc = load_marks(server, state_id, reg->registration_id)) return rc;
  }
  const int64_t bit = reg->registration_id - 1;
  const int word = int(bit / 64);
  if (word >= server->mv_modified_words) {
    auto* grown = static_cast<uint64_t*>(std::realloc(server->mv_modified_bitmap, size_t(word + 1) * sizeof(uint64_t)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    std::memset(grown + server->mv_modified_words, 0, size_t(word + 1 - server->mv_modified_words) * sizeof(uint64_t));
    server->mv_modified_bitmap = grown;
    server->mv_modified_words = word + 1;
  }
  const uint64_t mask = uint64_t(1) << (bit % 64);
  if ((server->mv_modified_bitmap[word] & mask) != 0) return 0;
  _TZ_StateInfo state{};
  state.state_id = state_id;
  int rc = DB_registered_table_mark_modified(server->conn, reg, &state);
  if (rc == 0) server->mv_modified_bitmap[word] |= mask;
  return rc;
}
