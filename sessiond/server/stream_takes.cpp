// stream_takes.cpp: the default version's state and a table's registration, taken into a stream.
#include "server/stream_takes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "schema/shared_state.h"
#include "server/streams.h"
#include "services/registration_cache.h"
#include "tze/tze_errors.h"

extern "C" {

void stream_take_default_state(_SV_StreamRecord* s) {
  // Cleared whatever the read below yields, so later calls of stream_default_state_ready leave the
  // two states alone.
  s->default_state_unread = 0;
  srvr_info* server = s->owner;
  int64_t default_state = server->shared != nullptr ? SM_shared_info64(server->shared, 21) : 0;
  for (SV_StreamState* st : {&s->filter_state, &s->second_state}) {
    st->state_id = default_state;
    // Only the id is set, not the state's record; a default of 0 leaves both blocks out of use,
    // yet still in refresh mode 1.
    st->in_use = default_state != 0 ? 1 : 0;
    st->refresh_mode = 1;
  }
}

void stream_default_state_ready(_SV_StreamRecord* s) {
  if (s->default_state_unread) stream_take_default_state(s);
}

int stream_take_registration(_SV_StreamRecord* stream, const char16_t* table, _TZ_Registration* reg) {
  std::memset(reg, 0, sizeof *reg);
  if (stream->owner->registry == nullptr) return TZE_TABLE_NOREGISTERED;
  int rc = registration_get_by_name(stream->owner->registry, table, reg);
  // A failed lookup keeps the stream's earlier copy; stream_check_active_table compares this
  // copy's registration_id to find a table in use.
  if (rc == 0) std::memcpy(stream->registration, reg, sizeof *reg);
  return rc;
}

}  // extern "C"
