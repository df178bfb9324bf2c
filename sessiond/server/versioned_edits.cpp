// versioned_edits.cpp: the edit state of a stream's writes and the modified marks of versioned tables.
#include "server/versioned_edits.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "server/stream_states.h"
#include "server/write_flags.h"
#include "schema/process_info.h"
#include "schema/stamps.h"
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

// The request being served: the process record counts each one.
int current_request(const srvr_info* server) { return server->pinfo != nullptr ? server->pinfo->opcount : 0; }

// The lineage's stamp as the database holds it now, not the shared state's copy of the last second: a save that
// another session finished before this request must be seen by it.
int lineage_stamp_now(srvr_info* server, int64_t lineage, int64_t* stamp) {
  time_t t = 0, default_time = 0;
  int rc = DBS_lineage_time_last_modified_get(server->conn, int32_t(uint64_t(lineage) >> 32),
                                              int32_t(uint32_t(uint64_t(lineage))), &t, &default_time);
  *stamp = int64_t(t);
  return rc;
}

// The tables the state already has marks for, read once per state and again after its lineage's stamp moved.
// The stamp is read first, so a save that deletes marks after the read moves it past the value kept.
int load_marks(srvr_info* server, int64_t state_id, int32_t registration_id) {
  forget_marks(server);
  _TZ_StateInfo state{};
  int rc = DB_state_get_by_id(server->conn, state_id, 0, &state);
  int64_t stamp = 0;
  if (rc == 0) rc = lineage_stamp_now(server, state.lineage_name, &stamp);
  if (rc != 0) return rc;
  TZS_Bitmap* map = nullptr;
  if (TZS_Bitmap_Create((int64_t(registration_id) + 31) / 32 * 32, &map) != 0) return TZE_OUT_OF_SVMEM;
  rc = DB_state_get_modified_mvtables(server->conn, &state, map);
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
  if (rc != 0) {
    forget_marks(server);
    return rc;
  }
  server->mv_modified_state_id = state_id;
  server->mv_modified_lineage = state.lineage_name;
  server->mv_modified_stamp = stamp;
  server->mv_modified_confirmed_op = current_request(server);
  return 0;
}

// Whether the kept marks still stand: once per request (every call without a process record) the lineage's stamp
// is compared with the one read before them.
int marks_confirmed(srvr_info* server, bool* confirmed) {
  *confirmed = true;
  const int op = current_request(server);
  if (server->pinfo != nullptr && server->mv_modified_confirmed_op == op) return 0;
  int64_t now = 0;
  if (int rc = lineage_stamp_now(server, server->mv_modified_lineage, &now)) return rc;
  *confirmed = now == server->mv_modified_stamp;
  if (*confirmed) server->mv_modified_confirmed_op = op;
  return 0;
}

bool marked(const srvr_info* server, int word, uint64_t mask) {
  return word < server->mv_modified_words && (server->mv_modified_bitmap[word] & mask) != 0;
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
  const uint64_t mask = uint64_t(1) << (bit % 64);
  if (marked(server, word, mask)) {
    bool confirmed = true;
    if (int rc = marks_confirmed(server, &confirmed)) return rc;
    if (!confirmed) {
      if (int rc = load_marks(server, state_id, reg->registration_id)) return rc;
    }
    if (marked(server, word, mask)) return 0;
  }
  if (word >= server->mv_modified_words) {
    auto* grown = static_cast<uint64_t*>(std::realloc(server->mv_modified_bitmap, size_t(word + 1) * sizeof(uint64_t)));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    std::memset(grown + server->mv_modified_words, 0, size_t(word + 1 - server->mv_modified_words) * sizeof(uint64_t));
    server->mv_modified_bitmap = grown;
    server->mv_modified_words = word + 1;
  }
  _TZ_StateInfo state{};
  state.state_id = state_id;
  int rc = DB_registered_table_mark_modified(server->conn, reg, &state);
  if (rc == 0) server->mv_modified_bitmap[word] |= mask;
  return rc;
}
