// stream_states.cpp: a stream's filter and second state: the client's choice, the refresh of states that follow
// the default version, access checks and the automatic state locks around an operation.
// A state is read again only when its lineage was stamped since it was read.
#include "server/stream_states.h"

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "instance/instance.h"
#include "schema/shared_state.h"
#include "schema/stamps.h"
#include "schema/state_locks.h"
#include "services/states.h"
#include "services/versions.h"
#include "versions/states.h"
#include "versions/versions.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Clients up to this release know no code for a closed state.
constexpr int kClosedStateCodeRelease = 89001;

int64_t default_state(srvr_info* server) {
  return server->shared != nullptr ? SM_shared_info64(server->shared, 21) : 0;
}

int lineage_stamp(srvr_info* server, int64_t lineage, int64_t* out) {
  time_t t = 0;
  int rc = SM_lineage_get_last_modified(server->shared, int32_t(uint64_t(lineage) >> 32),
                                        int32_t(uint32_t(uint64_t(lineage))), &t);
  *out = int64_t(t);
  return rc;
}

bool record_read(const SV_StreamState& st) { return st.record.tag[0] != 0; }

void drop_record(SV_StreamState* st) {
  db_lineage_free(st->record.lineage);
  st->record = _TZ_StateInfo{};
}

// A state read with its lineage and the stamp of that lineage; owned until taken into a block.
struct ReadState {
  _TZ_StateInfo record{};
  int64_t stamp = 0;
  ~ReadState() { db_lineage_free(record.lineage); }
  void move_into(SV_StreamState* st) {
    drop_record(st);
    st->record = record;
    st->state_id = record.state_id;
    st->last_modified = stamp;
    record.lineage = nullptr;
  }
};

int read_state(srvr_info* server, int64_t id, ReadState* out) {
  time_t stamp = 0;
  int rc = state_with_tlm_get(server, id, 1, &out->record, &stamp);
  out->stamp = int64_t(stamp);
  return rc;
}

// The stamp of the block's lineage as it stands now (a lock of this session on the state keeps the state, not its
// lineage).
int current_stamp(srvr_info* server, const SV_StreamState& st, int64_t* stamp) {
  return lineage_stamp(server, st.record.lineage_name, stamp);
}

// Whether the block already holds state `id` as it stands now.
int holds_current(srvr_info* server, const SV_StreamState& st, int64_t id, bool* held) {
  *held = false;
  if (!st.in_use || st.state_id != id || !record_read(st) || st.record.state_id != id) return 0;
  int64_t now = 0;
  int rc = current_stamp(server, st, &now);
  if (rc == 0) *held = now == st.last_modified;
  return rc;
}

int read_for_reading(srvr_info* server, int64_t id, ReadState* out) {
  int rc = read_state(server, id, out);
  if (rc == 0 && !state_user_has_access(server, &out->record, SV_STATE_ACCESS_READ)) rc = TZE_NO_PERMISSIONS;
  return rc;
}

// Follows the default version: takes its current state when the block is due for it. A failure takes the
// state out of use, so the next operation reads it again.
int refresh_default(srvr_info* server, SV_StreamState* st) {
  if (st->refresh_mode == 0 && server->state_caching) {
    const int64_t current = default_state(server);
    if (current != st->state_id) {
      st->state_id = current;
      if (current == 0) {
        // The base state reads the table itself; the stream still follows the default version, and takes it up
        // again (stream_follow_default_state) once it has moved on.
        st->in_use = 0;
        st->refresh_mode = 1;
        return 0;
      }
    } else {
      _TZ_VersionInfo version{};
      const std::u16string name = std::u16string(TZE_W) + u"." + DB_DEFAULT_VERSION_W;
      st->state_id = version_get(server, name.c_str(), &version) == 0 ? version.state_id : 0;
    }
    st->refresh_mode = 1;
  }
  if (st->refresh_mode != 1) return 0;
  // The version's state as the shared state has it now: a stream made before the version moved follows it.
  st->state_id = default_state(server);
  ReadState now;
  int rc = read_state(server, st->state_id, &now);
  if (rc != 0) {
    st->in_use = 0;
    return rc;
  }
  if (!record_read(*st) || now.record.state_id != st->record.state_id ||
      now.record.lineage_name != st->record.lineage_name || now.record.lineage_count != st->record.lineage_count) {
    now.move_into(st);
  } else {
    st->last_modified = now.stamp;
  }
  st->in_use = 1;
  st->refresh_mode = 0;
  return 0;
}

int lock_state(srvr_info* server, SV_StreamState* st) {
  int rc = SM_state_lock_add(server->shared, st->state_id, SM_STATE_LOCK_AUTO_SHARED_STATE);
  if (rc == TZE_LOCK_CONFLICT) return TZE_STATE_INUSE;
  if (rc == 0) st->lock_held = 1;
  return rc;
}

void unlock_state(srvr_info* server, SV_StreamState* st) {
  if (!st->lock_held) return;
  SM_state_lock_delete(server->shared, st->state_id, 1);
  st->lock_held = 0;
}

// With STATECACHING off a state is read again before every use: -2 resolved to the default version's state.
int reread(srvr_info* server, SV_StreamState* st) {
  if (st->refresh_mode != 2) st->state_id = default_state(server);
  ReadState now;
  int rc = read_state(server, st->state_id, &now);
  if (rc != 0) {
    st->in_use = 0;
    return rc;
  }
  now.move_into(st);
  return 0;
}

}  // namespace

extern "C" {

int set_state(_SV_StreamRecord* s, int64_t a, int64_t b, int32_t d) {
  if (d < 0 || d > SV_MAX_DIFFERENCE_TYPE) return TZE_INVALID_PARAM_VALUE;
  stream_default_state_ready(s);
  srvr_info* server = s->owner;
  const bool explicit_a = a != SV_DEFAULT_STATE;
  const bool explicit_b = b != SV_DEFAULT_STATE && d != 0;
  // Every read and check comes first, so a refusal leaves the stream as it was.
  ReadState read_a, read_b;
  bool a_changed = false, b_changed = false, swap = false;
  int rc = 0;
  if (explicit_a) {
    bool held = false;
    rc = holds_current(server, s->filter_state, a, &held);
    if (rc == 0 && !held && d != 0) {
      rc = holds_current(server, s->second_state, a, &held);
      swap = held;
    }
    if (rc == 0 && !held) {
      rc = read_for_reading(server, a, &read_a);
      a_changed = true;
    }
    if (rc != 0) return rc;
  }
  if (explicit_b) {
    bool held = false;
    rc = holds_current(server, swap ? s->filter_state : s->second_state, b, &held);
    if (rc == 0 && !held) {
      rc = read_for_reading(server, b, &read_b);
      b_changed = true;
    }
    if (rc != 0) return rc;
  }
  stream_unlock_filter_state(s);
  if (swap) std::swap(s->filter_state, s->second_state);
  if (!explicit_b) {
    drop_record(&s->second_state);
    s->second_state.in_use = 0;
  }
  s->difference_type = 0;
  SV_StreamState* blocks[2] = {&s->filter_state, &s->second_state};
  const bool follows[2] = {!explicit_a, b == SV_DEFAULT_STATE && d != 0};
  const bool chosen[2] = {explicit_a, explicit_b};
  ReadState* reads[2] = {a_changed ? &read_a : nullptr, b_changed ? &read_b : nullptr};
  for (int i = 0; i < 2; ++i) {
    SV_StreamState* st = blocks[i];
    if (follows[i]) {
      st->in_use = 1;
      st->refresh_mode = 1;
      st->state_id = default_state(server);
    } else if (chosen[i]) {
      if (reads[i] != nullptr) reads[i]->move_into(st);
      st->in_use = 1;
      st->refresh_mode = 2;
    }
  }
  s->difference_type = d;
  return 0;
}

int stream_lock_filter_state(_SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  stream_default_state_ready(s);
  // A state that follows the default version may move: a lock on the state it left goes.
  auto refresh = [server](SV_StreamState* st) {
    const int64_t before = st->state_id;
    int rc = refresh_default(server, st);
    if (st->lock_held && (st->state_id != before || !st->in_use)) {
      SM_state_lock_delete(server->shared, before, 1);
      st->lock_held = 0;
    }
    return rc;
  };
  SV_StreamState* first = &s->filter_state;
  if (!first->in_use) return 0;
  int rc = refresh(first);
  if (rc != 0 || !first->in_use) return rc;
  if (server->state_autolocking && !first->lock_held && (rc = lock_state(server, first)) != 0) return rc;
  SV_StreamState* second = &s->second_state;
  if (!second->in_use) return 0;
  rc = refresh(second);
  if (rc == 0 && second->in_use && server->state_autolocking && !second->lock_held) rc = lock_state(server, second);
  if (rc != 0) unlock_state(server, first);
  return rc;
}

void stream_unlock_filter_state(_SV_StreamRecord* s) {
  if (s->owner == nullptr || s->owner->shared == nullptr) return;
  unlock_state(s->owner, &s->filter_state);
  unlock_state(s->owner, &s->second_state);
}

int user_state_read_access(_SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  stream_default_state_ready(s);
  if (!s->filter_state.in_use) return 0;
  SV_StreamState* blocks[2] = {&s->filter_state, &s->second_state};
  for (SV_StreamState* st : blocks) {
    if (!st->in_use) continue;
    if (!server->state_caching) {
      int rc = reread(server, st);
      if (rc != 0) return rc;
    }
    if (!state_user_has_access(server, &st->record, SV_STATE_ACCESS_READ)) return TZE_NO_PERMISSIONS;
  }
  return 0;
}

int user_state_write_access(_SV_StreamRecord* s, int may_skip) {
  srvr_info* server = s->owner;
  stream_default_state_ready(s);
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  SV_StreamState* st = &s->filter_state;
  // Empty delta tables let a write without a state go to the table itself; a state that is set is still checked,
  // so that nobody writes into another user's state.
  if (may_skip && (reg.object_flags & TZ_REG_MV_EMPTY_DELTAS) != 0 && (!st->in_use || st->state_id == 0)) return 0;
  if (!st->in_use || st->state_id == 0) return TZE_NO_DIFFERENCE_STATES;
  int64_t now = 0;
  int rc = record_read(*st) ? current_stamp(server, *st, &now) : 0;
  if (rc != 0) return rc;
  if (!record_read(*st) || now != st->last_modified || !server->state_caching) {
    if ((rc = reread(server, st)) != 0) return rc;
  }
  if (!state_user_has_access(server, &st->record, SV_STATE_ACCESS_WRITE)) return TZE_NO_PERMISSIONS;
  if (st->record.closing_time != 0) {
    return server->client_release > kClosedStateCodeRelease ? TZE_STATE_CLOSED : TZE_NO_PERMISSIONS;
  }
  return 0;
}

void stream_follow_default_state(_SV_StreamRecord* s) {
  stream_default_state_ready(s);
  SV_StreamState& first = s->filter_state;
  if (first.in_use || first.refresh_mode != 1 || first.state_id != 0) return;
  const int64_t current = default_state(s->owner);
  if (current != 0) {
    first.state_id = current;
    first.in_use = 1;
  }
}

void stream_state_release(_SV_StreamRecord* s) {
  stream_unlock_filter_state(s);
  for (SV_StreamState* st : {&s->filter_state, &s->second_state}) {
    drop_record(st);
    st->in_use = 0;
  }
}
}
