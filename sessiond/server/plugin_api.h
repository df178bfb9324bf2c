// plugin_api.h: what a server-side-function plug-in and the session's host agree on: the seven entry points
// (C linkage, found by name), their argument lists and the stream information handed to SSA_init.
//
// Shared rules: every entry answers 0 on success; SSA_exec and SSA_fetch answer -4 at the end of the rows; any
// other answer is the plug-in's own code, whose text SSA_get_last_error gives (UTF-16, at most
// SSA_MESSAGE_UNITS - 1 units and a terminator). Rows are the value and indicator arrays of tze/tze_rows.h
// (indicator 1 null, 2 a value), in the areas the host allocated for the stream's columns.
// - SSA_exec with null values and indicators is the end of the input rows: the plug-in gives what it still holds
//   through SSA_fetch.
// - Column definitions SSA_describe gives stay the plug-in's: the host copies them and hands the array back at
//   once through SSA_free_description.
// - The connection argument is the plug-in's client connection back into the same session (the same database
//   connection and transaction); it stays the same for every function of the library on the stream. Its requests
//   are served while the session waits inside the entry that makes them. The connection is the host's: a plug-in
//   may end it (TZ_connection_end) but never frees it.
#pragma once

#include <cstdint>

#include "tze/tze_records.h"

struct TZ_CONNECTION;
struct HxCoordRef;
struct _TZ_SpatialFilter;

// Filled from the stream at each SSA_init.
struct SV_SSAStreamInfo {
  int32_t stream_spec[10];        // the connection's stream specification
  int32_t auto_log_file;          // -1 none
  int32_t auto_log_mode;
  int32_t row_locking;            // of the database stream
  _TZ_SpatialFilter* filters;     // the stream's spatial filters (in-process)
  int16_t filter_count;
  int16_t zero;
  int32_t write_mode;
  int64_t state_id;               // 0 when no state is set
  int64_t second_state_id;
  int32_t difference_type;
  int32_t reserved;
};
static_assert(sizeof(SV_SSAStreamInfo) == 96, "SV_SSAStreamInfo keeps its 64-bit layout");

constexpr int SSA_FUNC_COUNT = 7;
constexpr int SSA_MESSAGE_UNITS = 1921;  // the longest error text a plug-in gives, with its terminator

extern "C" {

typedef int (*SSA_init_fn)(void** handle, TZ_CONNECTION* conn, int16_t input_count, const _TZ_ParamInfo* inputs,
                           void** values, int16_t column_count, const _DB_ColumnDefinition* columns,
                           const SV_SSAStreamInfo* info, HxCoordRef* coordref);
typedef int (*SSA_describe_fn)(void* handle, TZ_CONNECTION* conn, int16_t* column_count,
                               _DB_ColumnDefinition** columns);
typedef int (*SSA_exec_fn)(void* handle, TZ_CONNECTION* conn, void** values, int16_t* indicators);
typedef int (*SSA_fetch_fn)(void* handle, TZ_CONNECTION* conn, void** values, int16_t* indicators);
typedef int (*SSA_close_fn)(void* handle, TZ_CONNECTION* conn, int final_close);
typedef int (*SSA_free_description_fn)(_DB_ColumnDefinition* columns);
typedef int (*SSA_get_last_error_fn)(char16_t* message);

// The entry names in the order of the host's function table: "SSA_init", "SSA_describe", "SSA_exec",
// "SSA_fetch", "SSA_close", "SSA_free_description", "SSA_get_last_error".
extern const char SSA_FUNC_NAMES[SSA_FUNC_COUNT][32];

// What the host offers a plug-in while one of the plug-in's entries runs on the session's thread, found by name
// (dlsym with RTLD_DEFAULT; absent where the host does not offer it). SSA_host_log writes one line (time-stamped)
// into the calling session's log, for the progress of long work; SSA_host_client_gone answers 1 once the session's
// client has closed its end or its process ended, so that nobody will read the answer, else 0. Outside an entry
// the log line goes to stderr and the client counts as there.
void SSA_host_log(const char* text);
int SSA_host_client_gone(void);
// SSA_host_progress tells how far the work of the running entry is: units done of units selected (-1 while not
// known). When the client asked to follow the execute it gets these as progress messages, at most a few a second
// while the work goes and always the one marked last (last != 0: the work has ended). Answers 1 once the client
// asked the work to stop (or broke the exchange), else 0; a plug-in calls it where it can stop cleanly.
int SSA_host_progress(int64_t done, int64_t selected, int last);

}  // extern "C"

// The host's function table of one loaded library, in the order of SSA_FUNC_NAMES.
struct SSA_FuncTable {
  SSA_init_fn init;
  SSA_describe_fn describe;
  SSA_exec_fn exec;
  SSA_fetch_fn fetch;
  SSA_close_fn close;
  SSA_free_description_fn free_description;
  SSA_get_last_error_fn get_last_error;
};
