// stream_states.h: the version states a stream reads or writes: the client's choice (filter state, second state,
// difference type), the refresh of a stream that follows the default version, read and write access, and the
// automatic state locks held while an operation runs.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. State id -2 given by a client stands for
// the default version's current state. A state block owns its record's lineage (freed by stream_state_release).
// Codes: -25 no access, -187 no usable state for a write, -191 a state lock of another connection conflicts,
// -395 a write into a closed state; the state reads' codes (-172 no such state, -51) pass unchanged.
// Requires: the stream's session has an open connection and shared-state handle, used by the calling thread.
#pragma once

#include <cstdint>

#include "server/streams.h"
#include "services/state_cache.h"  // do_we_have_this_state_locked

// The client's id for "the default version's current state".
constexpr int64_t SV_DEFAULT_STATE = -2;
// Highest difference type a client may ask for.
constexpr int32_t SV_MAX_DIFFERENCE_TYPE = 11;

extern "C" {

// Request 119's worker: the filter state a (or -2), the second state b (or -2; read only when d is not 0) and the
// difference type d (0..11; -66 otherwise, nothing changed). A state that is the one already held and whose
// lineage has not been stamped since is not read again; a = the held second state exchanges the two blocks. A
// state the user may not read answers -25 and leaves the stream as it was.
int set_state(_SV_StreamRecord* stream, int64_t a, int64_t b, int32_t d);

// Before a read: the state records made current (re-read when STATECACHING is off) and read access on the filter
// state and, in use, on the second state. 0 when no filter state is in use; -25; the reads' codes (the state is
// then out of use, so the next operation reads it again).
int user_state_read_access(_SV_StreamRecord* stream);

// Before a write: 0 at once when may_skip is set and the registration copy carries flag 0x8000; -187 without a
// filter state or for state 0; the record re-read when its lineage was stamped since or STATECACHING is off; -25
// without write access; -395 for a closed state (-25 for clients up to release 89001).
int user_state_write_access(_SV_StreamRecord* stream, int may_skip);

// Refreshes the states that follow the default version and, with STATEAUTOLOCKING, takes an automatic shared lock
// on the filter state and the second state. -191 for a conflict (no lock of the stream is left then).
int stream_lock_filter_state(_SV_StreamRecord* stream);
// Releases the automatic locks stream_lock_filter_state took. Never fails.
void stream_unlock_filter_state(_SV_StreamRecord* stream);

// A stream that follows the default version while it stands at the base state (its filter state out of use: made
// then, or the version went back there) follows the version once it has moved: the filter state takes the
// version's current state. Nothing for a stream that holds a state or was given one.
void stream_follow_default_state(_SV_StreamRecord* stream);

// Frees both blocks' lineages and takes them out of use (stream freed).
void stream_state_release(_SV_StreamRecord* stream);
}
