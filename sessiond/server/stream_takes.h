// stream_takes.h: what a stream takes from its session's caches, kept apart from the stream's life (streams.h) so
// that the readers of a stream's states and registration call down to it and never back into the stream's end.
#pragma once

struct _SV_StreamRecord;
struct _TZ_Registration;

extern "C" {

// Sets the stream's filter and second state to the default version's state (in use when it is not 0, refresh mode
// 1), which may read the DEFAULT lineage's stamp on the secondary connection (a failure there leaves the states out
// of use, as stream_create does), and clears default_state_unread.
void stream_take_default_state(_SV_StreamRecord* stream);
// stream_take_default_state when the stream's states have not taken the default version's state yet; every reader
// of filter_state or second_state calls it (or one of the stream_states.h calls that do) first.
void stream_default_state_ready(_SV_StreamRecord* stream);

// The table's registration into *reg, kept as the stream's registration copy. -220 when it is not registered.
int stream_take_registration(_SV_StreamRecord* stream, const char16_t* table, struct _TZ_Registration* reg);

}  // extern "C"
