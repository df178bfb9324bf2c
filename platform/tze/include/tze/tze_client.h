// tze_client.h: the client calls (TZ_) that connect to a session through the listener and send requests.
// Used by tests, the demo, benchmarks and the location packages; one function per request, named for it.
//
// Shared rules:
// - Results: 0 = success, a negative TZ_ERROR_CODES value, or the code the listener or the session
//   answered. -10: the link broke (the connection is then unusable; free it). -65: a null argument.
// - Handles are opaque and owned by the caller: a connection is freed by TZ_connection_free, a
//   stream by TZ_stream_free. A connection and its streams are used by one thread at a time.
// - Texts are UTF-8 (8-bit) on this side; the channel carries them as the protocol wants.
// - Requires (for every request call): a connection made by TZ_connection_create that was not
//   ended; a call on an ended connection answers -14.
#pragma once

#include <stdint.h>

#include "tze/tze_records.h"
#include "tze/tze_release.h"

extern "C" {

struct TZ_CONNECTION;  // opaque; TZ_connection_create / TZ_connection_free
struct TZ_STREAM;      // opaque; TZ_stream_create / TZ_stream_free

// The client's extended error: layer code, DBMS code and two UTF-8 texts (terminated).
struct TZ_EXTENDED_ERROR {
  int32_t tze_error;
  int32_t dbms_error;
  char err_msg1[1024];
  char err_msg2[8192];
};

enum {
  TZ_CLIENT_RELEASE = TZE_RELEASE_NUMBER,  // release this client tells the session (request 218)
  TZ_CONNECT_MAGIC = 0x545A4331,   // "TZC1": first word of the connect record
  TZ_IO_MODE_DEFAULT = 0,          // let the listener choose (its IO_MODE setting)
  TZ_IO_MODE_INHERITED = 1,        // the listener hands this very socket to the session
  TZ_IO_MODE_UNIX = 2,             // the session listens on a private UNIX socket
  TZ_IO_MODE_TCP = 3,              // the session listens on a TCP port
  TZ_ERROR_TEXT_BYTES = 512,       // buffer size of TZ_connection_get_error_string
};

// Connect record (client -> listener), in order: long TZ_CONNECT_MAGIC, long release, astrings
// (int32 byte count + UTF-8 bytes): instance, NLS text "db;charset;lang;locale", user, scrambled
// password (TZS_string_pack form, or "null=password" for none), system name, node name; then the
// wanted I/O mode as a long.
// Listener answer: long status; on 0: long I/O mode granted, long session pid, then mode 2:
// astring socket path, astring token; TCP: long port, astring token; mode 1: nothing (the greeting
// of the session follows on the same socket). On -51: long DBMS code, astring, astring (the
// session's extended error).

// Connects to the listener at server (host name or address; null or "" = loopback) and service (a
// port number as text), asks for a session of instance for user/password with the NLS text, and
// completes the greeting: release record, MAXBLOBSIZE and STREAMPOOLSIZE, then request 218.
// *conn receives the connection (null on failure); *xerr, when given, receives the extended error
// of a failure (zero-filled otherwise). Returns 0, the listener's or the session's code (-9 bad
// user or password, -15 no session could be started, -51 with *xerr filled, ...), -10 on a broken
// link, -11 when the session's socket could not be reached, -13 on no memory.
int TZ_connection_create(const char* server, const char* service, const char* instance,
                         const char* nls, const char* user, const char* password,
                         TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr);

// As TZ_connection_create with the link mode asked for (TZ_IO_MODE_*).
int TZ_connection_create_mode(const char* server, const char* service, const char* instance,
                              const char* nls, const char* user, const char* password, int io_mode,
                              TZ_CONNECTION** conn, TZ_EXTENDED_ERROR* xerr);

// Ends the session (request 23) when that was not done, closes the socket and frees the handle.
// Streams of the connection must be freed before. Null is allowed.
void TZ_connection_free(TZ_CONNECTION* conn);

// Request 23: ends the session; nothing is answered. The socket stays open until
// TZ_connection_free; later requests answer -14. 0 or -10.
int TZ_connection_end(TZ_CONNECTION* conn);

// Session facts learnt while connecting: release record of the greeting, the two limits, the
// session's process id (0 when the listener did not tell it) and the link mode granted.
int TZ_connection_get_release(TZ_CONNECTION* conn, _TZ_ReleaseInfo* release);
int TZ_connection_get_limits(TZ_CONNECTION* conn, int32_t* max_blob_size, int32_t* stream_pool_size);
int TZ_connection_get_session_pid(TZ_CONNECTION* conn);
int TZ_connection_get_io_mode(TZ_CONNECTION* conn);

// Request 0: the session's kept extended error into *err. Returns the error's code (0 when none was
// kept; *err is then zero-filled), or -10.
int TZ_connection_get_ext_error(TZ_CONNECTION* conn, TZ_EXTENDED_ERROR* err);

// Text of code into buf[TZ_ERROR_TEXT_BYTES], terminated. With a live connection the session's
// message catalogue is asked first (request 1); when it has no text (or conn is null) the
// library's own text is used. Returns 0, or -65 for a null buf.
int TZ_connection_get_error_string(TZ_CONNECTION* conn, int code, char* buf);

// Requests 20, 21, 22: user transaction start, commit, rollback. The session's code.
int TZ_connection_start_transaction(TZ_CONNECTION* conn);
int TZ_connection_commit_transaction(TZ_CONNECTION* conn);
int TZ_connection_rollback_transaction(TZ_CONNECTION* conn);

// Request 47: sets the connection's stream specification (ten entries, see CH_write_stream_spec).
int TZ_connection_set_stream_spec(TZ_CONNECTION* conn, const int32_t spec[10]);
// Request 48: the current stream specification into spec[10]. 0 or -10.
int TZ_connection_get_stream_spec(TZ_CONNECTION* conn, int32_t spec[10]);

// Request 44: makes a stream on the session. *stream receives the handle (null on failure).
// Returns 0 or the session's code.
int TZ_stream_create(TZ_CONNECTION* conn, TZ_STREAM** stream);

// Stream facts from request 44: the session's stream id, minimum and maximum buffer size,
// maximum objects per buffer and raster buffer size.
int TZ_stream_get_id(TZ_STREAM* stream);
int TZ_stream_get_buffer_sizes(TZ_STREAM* stream, int32_t* min_size, int32_t* max_size,
                               int32_t* max_objects, int32_t* raster_size);

// Request 45: frees the stream on the session and the handle here (always, whatever the answer).
// Null is allowed (answers 0). Returns the session's code.
int TZ_stream_free(TZ_STREAM* stream);

// Request 46: closes the stream's current operation; reset non-zero also resets its state.
int TZ_stream_close(TZ_STREAM* stream, int reset);

// Request 2: the stream's kept extended error, as TZ_connection_get_ext_error (-107 for a stream
// the session does not know).
int TZ_stream_get_ext_error(TZ_STREAM* stream, TZ_EXTENDED_ERROR* err);

// ---- Building further request calls ------------------------------------------------------------

struct TZ_CHANNEL;

// Sends request code with its arguments (write_args may be null) and reads the return code; only
// on 0 is read_reply (may be null) called to read the result records. ctx is passed to both.
// Returns the session's code, -10 on a broken link (the connection is then marked broken), or the
// first failure of write_args / read_reply.
typedef int (*TZ_WriteArgs)(TZ_CHANNEL* ch, void* ctx);
typedef int (*TZ_ReadReply)(TZ_CHANNEL* ch, void* ctx);
int TZ_request(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, TZ_ReadReply read_reply,
               void* ctx);

}  // extern "C"
