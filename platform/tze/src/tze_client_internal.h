// tze_client_internal.h: the connection and stream records behind the opaque client handles.
// Shared by the client sources only; nothing outside libtze sees these layouts.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_records.h"
#include "tze/tze_shm.h"
#include "tze/tze_rows.h"
#include "tze/tze_streambuf.h"

// Direct connect (tze_client_direct.cpp starts the session; the connection's release ends it).
// The session's entry record: argument count, argument vector, in-process channel system.
struct TZ_NodaxArgs {
  int argc;
  char** argv;
  TZ_CMEM_SYSTEM* chanlsys;
};
using TZ_NodaxMain = int (*)(TZ_NodaxArgs*);

// What the session's thread runs on and is given; owned by the connection, freed once the thread is joined.
struct TZ_DirectSession {
  TZ_NodaxMain entry = nullptr;
  pthread_t thread{};
  bool started = false;
  std::string args[9];
  char* argv[10] = {};
  TZ_NodaxArgs nodax{};
};
struct TZ_WindowDecoders;  // tze_client_raster_window.cpp

// A call that asked the session for progress messages (CH_MSG_PROGRESS) ahead of an answer: told each one with
// rows done and rows selected; a non-zero answer of `tell` sends one cancel (CH_MSG_CANCEL) for the stream.
struct TZ_ProgressWatch {
  int (*tell)(int64_t done, int64_t selected, void* context) = nullptr;
  void* context = nullptr;
  int32_t stream_id = 0;
  int cancel_sent = 0;
};

struct TZ_CONNECTION {
  int fd = -1;                  // socket to the session (owned; closed by TZ_connection_free)
  TZ_CHANNEL* channel = nullptr;  // codec over fd (owned)
  int ended = 0;                // request 23 was sent
  int broken = 0;               // a read or write failed; the stream of values is out of step
  int io_mode = 0;
  int session_pid = 0;
  _TZ_ReleaseInfo release{};    // from the greeting
  int32_t max_blob_size = 0;
  int32_t stream_pool_size = 0;
  TZ_CMEM_SYSTEM* chanlsys = nullptr;  // loop-back connections: the in-process system (one reference held)
  TZ_SHM* shm = nullptr;        // mode 4 while connecting: the object this client made (owned; SHM_free)
  TZ_DirectSession* direct = nullptr;  // direct connect: the session's thread (owned; joined at the release)
  TZ_ProgressWatch* progress = nullptr;  // set by a call for the answer it waits for (not owned), else null
  // The window reads' decoder threads and received loads, made by the first window read and kept for the next
  // ones (owned; ended by the release).
  TZ_WindowDecoders* window_decoders = nullptr;
  // The stream whose raster loads are being sent (from the band list of TZ_stream_execute_insert_raster or
  // _update_raster to the answer of its last load), null when none (not owned). The session reads whatever comes
  // next as a load: anything else sent on the connection ends that exchange first (tz_end_raster_load).
  TZ_STREAM* raster_load = nullptr;
  // Requests sent on the connection other than the error reads (0, 1, 2): a stream's refusal made here before
  // anything was sent is its extended error until the next one goes (TZ_STREAM's refusal).
  uint64_t requests_sent = 0;
  // A request this library refused before any of it left (a text argument that is not UTF-8): its code and words,
  // answered by TZ_connection_get_ext_error and TZ_stream_get_ext_error while requests_sent is still refusal_at.
  TZ_EXTENDED_ERROR refusal{};
  uint64_t refusal_at = 0;
};

// What the session said about one result column of a stream's query.
struct TZ_ResultColumn {
  int32_t entity_flags = 0;       // shape columns: the layer's entity flags
  int32_t layer_mask = 0;         // shape columns: the layer's second flag word
  HxCoordRef* coordref = nullptr;       // shape columns: the layer's reference (owned)
  HxCoordRef* sec_coordref = nullptr;   // shape columns with a secondary reference (owned)
  int32_t raster_column_id = 0;   // raster columns of request 53
};

// Where the large objects of the current row that did not come inline are.
enum { TZ_LOB_HERE = 0, TZ_LOB_IN_CHUNKS = 1, TZ_LOB_ON_REQUEST = 2 };

// A column (from 1) bound to a caller's value area and indicator (tze_location.h), or a parameter's buffer
// (TZ_queryinfo_set_dynamic_bind).
struct TZ_Binding {
  int column = 0;
  void* area = nullptr;
  int16_t* indicator = nullptr;
};

struct TZ_STREAM {
  TZ_CONNECTION* conn = nullptr;  // not owned
  int32_t id = 0;
  // A call this library refused before sending anything (tz_stream_refuse): its code and words, answered by
  // TZ_stream_get_ext_error while the connection's requests_sent is still refusal_at.
  TZ_EXTENDED_ERROR refusal{};
  uint64_t refusal_at = 0;
  int32_t min_size = 0;
  int32_t max_size = 0;
  int32_t max_objects = 0;
  int32_t raster_size = 0;

  // The current set-up (tze_client_query.cpp): result columns, the row areas they read into, the
  // parameters the query was described with.
  std::vector<_DB_ColumnDefinition> columns;
  std::vector<TZ_ResultColumn> extras;
  _TZ_RowPointers row{};
  std::vector<int32_t> lob_fill;     // per column: TZ_LOB_* state; bytes gathered so far in lob_bytes
  std::vector<int32_t> lob_state;
  int32_t lobs_pending = 0;
  std::vector<int32_t> filter_results;
  int16_t filter_count = 0;          // filters set on the stream (results per row)
  int16_t row_filter_count = 0;      // results the current row carried
  std::vector<_TZ_ParamInfo> params;
  void** param_values = nullptr;
  // Execution: the receive buffer and where reading stands.
  SB_BUFFER* buffer = nullptr;  // owned
  int executed = 0;
  int have_row = 0;
  int last_received = 0;        // the session sent its last buffer
  int ssa_rows = 0;             // rows run through a plug-in: each comes with its shape columns' flag words
  int buffer_error = 0;         // code the last buffer carried, answered once its rows are read
  _DB_ExtendedError buffer_xerr{};

  // Write set-ups (tze_client_edit.cpp): what the stream was set up for (0 none, 1 insert, 2 row update, 4
  // update by where clause, 8 a prepared delete: tze_client_maintenance.cpp), its write mode, the table's registration id, the columns the caller named (a row-id
  // column the system keeps follows them and is filled here from the blocks of request 83), the statement's
  // parameter descriptors sent, and the buffer rows are gathered in (write mode 1).
  int32_t write_kind = 0;
  int32_t write_mode = 0;
  int32_t registration_id = 0;
  int16_t named_columns = 0;
  int32_t next_row_id = 0;
  int32_t row_ids_left = 0;
  int params_sent = 0;
  SB_BUFFER* send_buffer = nullptr;  // owned
  // The encoded form of the row being buffered: its room is kept from row to row (one allocation per load, not
  // several per row).
  struct RowBytes : _TZ_RowBytes {
    RowBytes() : _TZ_RowBytes{} {}
    RowBytes(const RowBytes&) = delete;
    RowBytes& operator=(const RowBytes&) = delete;
    ~RowBytes() { TZS_free_row_bytes(this); }
  } row_bytes;

  // Bindings of the current set-up (tze_client_bind.cpp): columns written by each fetch, columns read before each
  // row written, and the parameter buffers of the description the query was set up with (read at each execute).
  std::vector<TZ_Binding> output_binds;
  std::vector<TZ_Binding> input_binds;
  std::vector<TZ_Binding> parameter_binds;

  ~TZ_STREAM();
};

// tze_client.cpp: the greeting (release record and limits) read and request 218 sent. 0 or -10.
int tz_client_read_greeting(TZ_CONNECTION* c);
// Closes the channel, ends a direct connection's session thread (waits for it), releases the in-process system
// and the socket, and frees c.
void tz_release_connection(TZ_CONNECTION* c);
// Ends and joins a connection's window decoders and frees their loads (tze_client_raster_window.cpp); null: nothing.
void tz_window_decoders_free(TZ_WindowDecoders* d);

// tze_client_io.cpp: the exchange on an open connection.
// Sends code and its arguments and flushes. 0, -14 on an ended connection, -10 (marks it broken).
int tz_client_send(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, void* ctx);
// A stream call refused here, before anything went to the session: code and words (UTF-8) are kept as the stream's
// extended error until the connection's next request. Returns code.
int tz_stream_refuse(TZ_STREAM* stream, int code, const std::string& words);
// A caller's text that is not UTF-8, met by tz_u16 while a call converts its arguments (this thread's, until the
// call's request takes it). Such a text is never sent altered: the request is refused -66 with these words before
// any of it leaves (tz_client_send, TZ_stream_invoke_ssa).
struct TzBadText {
  bool pending = false;
  std::string words;
};
TzBadText& tz_bad_text();
// Words naming a text that is not UTF-8 as the caller gave it, each byte that is not part of a character as \xHH.
std::string tz_bad_text_words(const char* s);
// Takes this thread's pending bad text as the connection's (or the stream's) refusal; returns -66.
int tz_refuse_bad_text(TZ_CONNECTION* conn);
int tz_stream_refuse_bad_text(TZ_STREAM* stream);
// Reads one long; -10 marks the connection broken.
int tz_client_read_long(TZ_CONNECTION* conn, int32_t* v);
// A request's answer code. While conn->progress is set, progress messages that come first are read and told to
// it (a stop it asks for sends one cancel); without it the first long is the answer, as for any request.
int tz_client_read_answer(TZ_CONNECTION* conn, int32_t* answer);
// Sends a request without arguments whose reply is its code, then after any code a count and that many names
// (strings of at most 63 units), as UTF-8 texts (*names and each malloc'ed; TZ_free_names). The code, or -10.
int tz_client_read_name_list(TZ_CONNECTION* conn, int code, int32_t* count, char*** names);
// Most entries a reply may announce before the client allocates for them.
constexpr int32_t kTzMaxListItems = 1 << 20;
// Reads the count that opens a list in a reply into *n. 0; the channel's code; -10 for a count below 0 or above
// kTzMaxListItems (what follows cannot be read in step).
inline int tz_read_list_count(TZ_CHANNEL* ch, int32_t* n) {
  *n = 0;
  if (int rc = CH_read_long(ch, n)) return rc;
  return *n < 0 || *n > kTzMaxListItems ? TZE_NET_FAILURE : 0;
}
// A count (tz_read_list_count), then that many records through read_list(ch, n, list); *count is set once they
// are all read. 0; the codes of both; -13 where read_list ran out of memory.
template <typename Record, typename ReadList>
int tz_read_counted_list(TZ_CHANNEL* ch, Record** list, int32_t* count, ReadList read_list) {
  int32_t n = 0;
  int rc = tz_read_list_count(ch, &n);
  if (rc != 0 || n == 0) return rc;
  rc = read_list(ch, n, list);
  if (rc == 0) *count = n;
  return rc == TZE_NO_MEMORY ? TZE_OUT_OF_CLMEM : rc;
}

// Reads a count and that many texts into a new array of UTF-8 names (*names and each malloc'ed; TZ_free_names).
// 0; -10 for a count out of range; -13; the channel's code.
int tz_read_name_list(TZ_CHANNEL* ch, int32_t* count, char*** names);
// Reads the DBMS code and the two texts that follow a non-zero error code into *err (tze_client_io.cpp); a failed
// read marks the connection broken. tz_read_error_tail reads them from a bare channel (a connection being made):
// 0 or -10.
int tz_client_read_error_tail(TZ_CONNECTION* conn, int32_t code, TZ_EXTENDED_ERROR* err);
int tz_read_error_tail(TZ_CHANNEL* ch, int32_t code, TZ_EXTENDED_ERROR* err);
// Reads the column statistics a mask selects (requests 14 and 189) into *st; its distinct values are the
// caller's (TZ_column_stats_free).
int tz_read_column_stats(TZ_CHANNEL* ch, int32_t mask, TZ_COLUMN_STATS* st);

// tze_client_query.cpp: the stream's set-up emptied (columns, row areas, parameters, buffer state), and row areas
// made for the columns just described.
void tz_stream_clear_setup(TZ_STREAM* s);
int tz_stream_make_row(TZ_STREAM* s);
// Sends an execute request (50, 54, 128) for the stream's set-up and readies the reading of its buffers.
int tz_stream_execute(TZ_STREAM* s, int code);
// Copies a caller's value (the area form of tze/tze_rows.h for the type; a text as terminated UTF-16 of at most
// size units when size > 0; a shape's compressed body) into a row or parameter area. 0, -66, -114, -13.
int tz_copy_value(int32_t type, int32_t size, void* area, const void* value);
// tze_client_edit.cpp: before a close, rows a buffered write gathers are flushed to the session (0 when none);
// after it, the stream forgets its write set-up (reset: its write mode too, as the session does).
int tz_stream_send_gathered(TZ_STREAM* s);
void tz_stream_write_closed(TZ_STREAM* s, int reset);
// Bound columns and parameters (tze_client_bind.cpp): a fetched row's values into the bound areas and the bound
// parameter buffers into the parameters of the next execute (tze_client_query.cpp); the bound areas' values into
// the row to write (tze_client_edit.cpp). 0 or the first failure.
int tz_stream_fill_outputs(TZ_STREAM* s);
int tz_stream_take_inputs(TZ_STREAM* s);
int tz_stream_take_parameter_binds(TZ_STREAM* s);
// tze_client_bound.cpp: column types whose values are shapes, and those that have a bound form at all.
bool tz_bound_shape_type(int32_t type);
bool tz_bound_type(int32_t type);
// A value in bound form of `type` (a text of at most `size` characters) handed to put(ctx, value) in the form of
// tze/tze_rows.h, a shape to put_shape. -66 for a text that is not UTF-8 or a large object that lies; else what
// the call answers.
int tz_take_bound(int32_t type, int32_t size, const void* area, int (*put)(void*, const void*), void* ctx,
                  int (*put_shape)(void*, const HxShape*));
// tze_client_edit.cpp: the stream's columns (a plug-in's) take rows that go to the plug-in with request 128.
void tz_stream_ssa_insert_ready(TZ_STREAM* s);
// tze_client.cpp (before anything else is sent): ends the raster exchange left open on the connection (conn->raster_load), if any, as the
// session takes a failed load: a last load carrying TZE_OUT_OF_CONTEXT, whose answer (the insert's or update's,
// after the session undid what it stored) is read and dropped. 0; -13 (nothing sent, the exchange stays open);
// -10 when the link broke.
int tz_end_raster_load(TZ_CONNECTION* conn);
