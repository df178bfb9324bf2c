// plugin_host.h: the session's host for server-side-function plug-ins: loading a library by its plain file name
// from the instance's plug-in folder (the home path's ssa/), binding its seven entries, preparing a stream for
// the plug-in (init_SSA), handing rows to it and taking rows from it, and letting it go with its stream.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. -183: the library is not there, its name
// is not a plain file name, or an entry is missing; -188: a plug-in entry failed (the stream keeps the
// plug-in's own code as DBMS code and its text); -12: no memory. Libraries are never looked for anywhere but the
// plug-in folder: the name is checked, and the resolved path must lie inside the folder. A plug-in runs on the
// session's thread, inside the request that called it; one that crashes ends its session only.
#pragma once

#include <cstdint>

#include "server/plugin_api.h"
#include "server/streams.h"

// Shape-flag word of a plug-in's rows: the row's shapes came on a reference of their own (sent with the row).
constexpr int32_t SV_SSA_OWN_REFERENCE = 0x10000000;
// Column types that hold shapes.
inline bool sv_is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

extern "C" {

// Turns the last component of path into a library file name in place: "lib" in front unless it starts so, a
// trailing ".dll" (any case), ".so" or ".sl" cut, ".so" appended. path has room for cap bytes; -66 when the
// result does not fit (path unchanged).
int S_make_lib_name(char* path, int cap);

// Loads the plug-in library `name` (a plain file name, without folder) for the stream: 0, -12, -183 (the
// stream's message says why). The stream keeps the name and a new coordinate reference.
int TZS_load_ssa(_SV_StreamRecord* stream, const char16_t* name);
// Lets the stream's library go (function table, reference, name). 0, or -1 when the library could not be closed
// (the loader's text in the stream's second text). Nothing when none is loaded.
int TZS_unload_ssa(_SV_StreamRecord* stream);
// Binds the count entries of names in the stream's library into its function table. 0, -12, -183 (logged).
int locate_ssa_functions(_SV_StreamRecord* stream, int count, const char (*names)[32]);
// The address of `name` in the library: 0, or -1 when it has none.
int TZS_get_ssa_func_ptr(void* library, const char* name, void** address);
// Returns code unchanged (kept for plug-ins that call it by name).
int TZS_set_ssa_stream_error(int code);

// Prepares the stream for the plug-in `name` with count inputs (descriptions and value areas; shape inputs are
// not taken): loads or keeps the library, starts the plug-in with the stream's information and its current
// column set, and, when the stream has no columns yet, takes the plug-in's columns as its column set (with row
// areas). coordref may be null. 0, -12, -183, -188.
int init_SSA(srvr_info* server, _SV_StreamRecord* stream, const _TZ_ParamInfo* inputs, void** values,
             const char16_t* name, int16_t count, HxCoordRef* coordref);

// Hands the stream's current row to the plug-in (end != 0: the end of the input rows, no row). 0, -4, -12, -188.
int SSA_stream_execute(_SV_StreamRecord* stream, int end);
// Takes the plug-in's next row into the stream's row areas. 0 (a row), -4 (no more), -12, -188.
int SSA_stream_fetch(_SV_StreamRecord* stream);

// A write through the plug-in: the row just read goes to it, and write(stream, ctx) runs on each row it gives
// back (only the first with once). -4 from either plug-in step ends with 0; the first failure is returned (-188 and
// the plug-in's code and text in the stream's error when the plug-in failed).
int SSA_stream_write_rows(_SV_StreamRecord* stream, int once, int (*write)(_SV_StreamRecord*, void*), void* ctx);

// The stream's release of its plug-in: its handle let go while active (the first of its library the session lets
// go stays open until the session ends, any other is closed finally), then the stream's reference of the library.
// Always safe.
void sv_ssa_release(_SV_StreamRecord* stream);
// A new set-up of the stream ends what a function left on it, as a fresh stream has none: a function whose rows
// came from it (direction 1), and a filter, which belonged to the set-up before. A function whose rows go to it
// (direction 2) stays for a write set-up (write_setup != 0), which hands it the rows. The library stays the
// session's.
void sv_ssa_end_for_setup(_SV_StreamRecord* stream, int write_setup);
// At the session's end, once its streams are gone: each kept library's parked handle closed finally (the plug-in's
// per-thread state ends with it), its loop-back ended, the session's reference let go.
void sv_ssa_release_kept(srvr_info* server);

}  // extern "C"
