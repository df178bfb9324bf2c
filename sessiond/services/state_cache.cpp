// state_cache.cpp: the connection state cache: cached state blocks of the server record and its streams, the
// created-state list, and the stream current states kept in step with them.
#include "services/state_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "schema/process_info.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"
#include "versions/states.h"

namespace {

// The size of the modified-tables bitmap in bits: 8192 / 64 gives 128 words, or 1024 bytes.
constexpr int kModifiedBits = 8192;

// These split a 64-bit lineage name into the two ints that the shared-state call takes. The low
// half goes through unsigned, so 4294967295 becomes hi 0 and lo -1 with no bit lost.
int hi(int64_t v) { return int(v >> 32); }
int lo(int64_t v) { return int(uint32_t(uint64_t(v))); }

bool lineage_holds(const unsigned char* lineage, int64_t id) {
  std::vector<int64_t> ids = db_lineage_ids(lineage);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Every block in walk order: the server record's, then each stream's.
template <typename F>
void each_block(srvr_info* server, F f) {
  // The walk cannot be stopped early: a callback that has its answer must ignore the later blocks
  // itself, as S_get_state_from_stream does with its hit flag.
  f(server->state_block);
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) f(s->state_block);
}

template <typename F>
void each_stream_state(srvr_info* server, F f) {
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) f(s->filter_state);
}

// The stream state's record, or null when none was read (an empty tag).
_TZ_StateInfo* stream_record(SV_StreamState& st) { return st.record.tag[0] != 0 ? &st.record : nullptr; }

// The lineage's current stamp; false when the shared state cannot say. A lock of this connection on the state does
// not stand for it: the lock keeps the state itself, not its lineage, which a trim or deletion of states above it
// changes.
bool current_stamp(srvr_info* server, const SV_CachedState& b, time_t* now) {
  if (server->shared == nullptr) return false;
  return SM_lineage_get_last_modified(server->shared, hi(b.lineage_name), lo(b.lineage_name), now) == 0;
}

// Takes ownership of lineage, which may be null, and overwrites the block's old pointer without
// freeing it, so the caller frees that first. The stamp starts at the creation time: the block
// serves until the lineage's stamp moves past it.
void fill_block(SV_CachedState& b, const _TZ_StateInfo* r, unsigned char* lineage, time_t creation_time) {
  std::memcpy(b.tag, r->tag, sizeof b.tag);
  b.state_id = r->state_id;
  std::memcpy(b.owner, r->owner, sizeof b.owner);
  b.lineage_name = r->lineage_name;
  b.lineage_count = r->lineage_count;
  b.lineage = lineage;
  b.creation_time = int32_t(creation_time);
  b.last_modified = int64_t(creation_time);
  b.closing_time = r->closing_time;
  b.kind = 2;
  b.valid = 1;
}

struct LockSearch {
  int64_t state_id;
  bool found;
};

// Answers 1 to go on with the scan and 0 once the state is found. Only the id is compared, so a
// lock of any type counts.
int S_look_for_state_lock(const _SM_StateLockEntry* entry, void* data) {
  auto* search = static_cast<LockSearch*>(data);
  if (entry->lock.state_id != search->state_id) return 1;
  search->found = true;
  return 0;
}

}  // namespace

extern "C" {

unsigned char* sv_lineage_copy(const unsigned char* lineage) {
  if (lineage == nullptr) return nullptr;
  // Its varLONG length, then the body.
  int32_t body = 0;
  // The decoder returns the position just after the length prefix, so the total is prefix plus
  // body: a one-byte prefix announcing 5 bytes gives n = 6.
  const unsigned char* pos = TZS_decode_varLONG(lineage, &body);
  size_t n = size_t(pos - lineage) + size_t(body);
  auto* copy = static_cast<unsigned char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, lineage, n);
  return copy;
}

int do_we_have_this_state_locked(srvr_info* server, int64_t state_id) {
  if (server == nullptr || server->shared == nullptr) return 0;
  LockSearch search{state_id, false};
  SM_state_locks_scan_local(server->shared, S_look_for_state_lock, &search);
  return search.found ? 1 : 0;
}

// Only the lineage, the valid flag and the id are reset. Tag, owner and times keep their old
// values, so readers must test valid first. Releasing a block twice is harmless because the
// lineage pointer is nulled.
void sv_cached_state_release(SV_CachedState* block) {
  if (block == nullptr) return;
  std::free(block->lineage);
  block->lineage = nullptr;
  block->valid = 0;
  block->state_id = -1;
}

void sv_stream_state_release(SV_StreamState* state) {
  if (state == nullptr) return;
  // Must come before the record is reset, which would lose the pointer. The reset also empties the
  // tag, and that is how stream_record knows that no record is held.
  db_lineage_free(state->record.lineage);
  state->record = _TZ_StateInfo{};
  state->last_modified = 0;
}

// Covers the server record only: the blocks of the streams and the modified-tables bitmap are not
// released here. Each created-state node is unlinked before it is freed, so the list head never
// points at freed memory.
void state_cache_release(srvr_info* server) {
  if (server == nullptr) return;
  sv_cached_state_release(&server->state_block);
  while (server->created_states != nullptr) {
    SV_CreatedState* n = server->created_states;
    server->created_states = n->next;
    std::free(n);
  }
  server->base_state_valid = 0;
  std::memset(&server->base_state, 0, sizeof server->base_state);
}

int S_get_state_from_stream(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record,
                            time_t* last_modified) {
  if (state_id == 0 || server == nullptr || record == nullptr) return 0;
  SV_CachedState* hit = nullptr;
  time_t now = 0;
  bool unreadable = false;
  each_block(server, [&](SV_CachedState& b) {
    // Only a block that could serve is worth a stamp read.
    if (hit != nullptr || unreadable || b.lineage_name == 0 || !b.valid || b.state_id != state_id) return;
    time_t current = 0;
    // One failed stamp read ends the search for the whole call. The answer is then 0, and the
    // caller reads the database.
    if (!current_stamp(server, b, &current)) {
      unreadable = true;
      return;
    }
    // A block stamped 100 serves while the lineage's stamp is 100 or less, and no longer at 101. A
    // block without a lineage can still serve a caller that does not ask for one.
    if (uint64_t(b.last_modified) >= uint64_t(int64_t(current)) && (!with_lineage || b.lineage != nullptr)) {
      hit = &b;
      now = current;
    }
  });
  if (hit == nullptr) return 0;
  unsigned char* lineage = nullptr;
  // The copy is made before the first write to *record, so running out of memory leaves the
  // caller's record untouched.
  if (with_lineage) {
    lineage = sv_lineage_copy(hit->lineage);
    if (lineage == nullptr) return 0;  // read it from the database instead
  }
  std::memcpy(record->tag, hit->tag, sizeof record->tag);
  std::memcpy(record->owner, hit->owner, sizeof record->owner);
  record->state_id = hit->state_id;
  record->creation_time = hit->creation_time;
  record->closing_time = hit->closing_time;
  record->lineage_count = hit->lineage_count;
  record->lineage_name = hit->lineage_name;
  // Overwrites the pointer without freeing it, so the record passed in must not own a lineage.
  record->lineage = lineage;
  if (last_modified != nullptr) *last_modified = now;
  return 1;
}

int S_set_stream_state_filters(srvr_info* server, const _TZ_StateInfo* record, time_t creation_time) {
  // A new state has no modified tables yet.
  auto* bitmap = static_cast<uint64_t*>(std::calloc(kModifiedBits / 64, sizeof(uint64_t)));
  // The old marks go even when the new bitmap could not be allocated, since they describe the
  // previous edit state.
  std::free(server->mv_modified_bitmap);
  server->mv_modified_bitmap = bitmap;
  server->mv_modified_words = bitmap != nullptr ? kModifiedBits / 64 : 0;
  if (bitmap == nullptr) {
    server->mv_modified_state_id = -1;
    return TZE_OUT_OF_SVMEM;
  }
  server->mv_modified_state_id = record->state_id;
  // Trusted for this request; the next reads the lineage's stamp and, as none was kept, the marks.
  server->mv_modified_lineage = record->lineage_name;
  server->mv_modified_stamp = -1;
  server->mv_modified_confirmed_op = server->pinfo != nullptr ? server->pinfo->opcount : 0;
  // The server record's block is the fallback when every stream's block is in use or no stream is
  // open.
  SV_CachedState* target = &server->state_block;
  for (_SV_StreamRecord* s = server->streams; s != nullptr; s = s->next) {
    if (!s->state_block.valid) {
      target = &s->state_block;
      break;
    }
  }
  unsigned char* lineage = nullptr;
  // Copied before the target's old lineage is freed, so a failed allocation leaves the cached
  // block whole.
  if (record->lineage != nullptr && (lineage = sv_lineage_copy(record->lineage)) == nullptr) return TZE_OUT_OF_SVMEM;
  std::free(target->lineage);
  fill_block(*target, record, lineage, creation_time);
  return 0;
}

// Restamping lets this state's blocks go on serving after the session's own change. Blocks of
// other states in the lineage keep their stamps: if the lineage moves from 100 to 120, a sibling
// block at 100 is read from the database again.
int S_set_stream_last_modified(srvr_info* server, const _TZ_StateInfo* record, time_t time) {
  each_block(server, [&](SV_CachedState& b) {
    if (b.valid && b.state_id == record->state_id) {
      b.last_modified = int64_t(time);
      b.closing_time = record->closing_time;
    }
  });
  each_stream_state(server, [&](SV_StreamState& st) {
    if (st.in_use && st.state_id == record->state_id) {
      st.last_modified = int64_t(time);
      // A stream that has not read its record takes only the stamp, as there is no closing time to
      // correct.
      if (_TZ_StateInfo* r = stream_record(st); r != nullptr) r->closing_time = record->closing_time;
    }
  });
  return 0;
}

int S_remove_cached_state_filter(srvr_info* server, int64_t state_id) {
  each_block(server, [&](SV_CachedState& b) {
    if (b.valid && b.state_id == state_id) sv_cached_state_release(&b);
  });
  each_stream_state(server, [&](SV_StreamState& st) {
    if (st.in_use && st.state_id == state_id) sv_stream_state_release(&st);
  });
  return 0;
}

int S_remove_cached_state_descendent_filters(srvr_info* server, int64_t state_id) {
  each_block(server, [&](SV_CachedState& b) {
    // Without a lineage there is no telling whether the block descends from state_id, so it is
    // dropped too. That costs at most another read.
    if (b.valid && (b.lineage == nullptr || lineage_holds(b.lineage, state_id))) sv_cached_state_release(&b);
  });
  each_stream_state(server, [&](SV_StreamState& st) {
    if (!st.in_use) return;
    const _TZ_StateInfo* r = stream_record(st);
    const unsigned char* lineage = r != nullptr ? r->lineage : nullptr;
    if (lineage == nullptr || lineage_holds(lineage, state_id)) sv_stream_state_release(&st);
  });
  return 0;
}

// The child count starts at zero and grows only with children recorded after their parent. The
// parent is looked up before the new node is linked in, and a parent this session did not create
// is simply not counted.
int S_record_state_created(srvr_info* server, int64_t state_id, int64_t parent_id, int64_t lineage_name) {
  auto* node = static_cast<SV_CreatedState*>(std::calloc(1, sizeof(SV_CreatedState)));
  if (node == nullptr) return TZE_OUT_OF_SVMEM;
  node->state_id = state_id;
  node->parent_id = parent_id;
  node->lineage_name = lineage_name;
  for (SV_CreatedState* n = server->created_states; n != nullptr; n = n->next) {
    if (n->state_id == parent_id) {
      n->child_count++;
      break;
    }
  }
  node->next = server->created_states;
  server->created_states = node;
  return 0;
}

int S_record_state_removed(srvr_info* server, int64_t state_id) {
  // p points at the link that leads to the node, so removing the head of the list needs no special
  // case.
  for (SV_CreatedState** p = &server->created_states; *p != nullptr; p = &(*p)->next) {
    if ((*p)->state_id != state_id) continue;
    SV_CreatedState* gone = *p;
    *p = gone->next;
    for (SV_CreatedState* n = server->created_states; n != nullptr; n = n->next) {
      if (n->state_id == gone->parent_id) {
        n->child_count--;
        break;
      }
    }
    // Freed only after the parent search, which still reads gone->parent_id.
    std::free(gone);
    break;
  }
  // Runs even when the state was not in the list, since a state created elsewhere may still be
  // cached here.
  return S_remove_cached_state_filter(server, state_id);
}

// The low end counts and the high end does not: with low 3 and high 9, state 3 with two recorded
// children gives 1, while state 9 is ignored. A single child is just the next link of the chain,
// so a branch needs a count above 1.
int S_any_side_branches(srvr_info* server, int64_t low, int64_t high, int64_t lineage_name) {
  for (const SV_CreatedState* n = server->created_states; n != nullptr; n = n->next) {
    if (n->lineage_name == lineage_name && low <= n->state_id && n->state_id < high && n->child_count > 1) return 1;
  }
  return 0;
}

}  // extern "C"
