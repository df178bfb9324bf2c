// tze_client_internal.h: the connection and stream records behind the opaque client handles.
// Shared by the client sources only; nothing outside libtze sees these layouts.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_records.h"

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
};

struct TZ_STREAM {
  TZ_CONNECTION* conn = nullptr;  // not owned
  int32_t id = 0;
  int32_t min_size = 0;
  int32_t max_size = 0;
  int32_t max_objects = 0;
  int32_t raster_size = 0;
};

// Sends code and its arguments and flushes. 0, -14 on an ended connection, -10 (marks it broken).
int tz_client_send(TZ_CONNECTION* conn, int code, TZ_WriteArgs write_args, void* ctx);
// Reads one long; -10 marks the connection broken.
int tz_client_read_long(TZ_CONNECTION* conn, int32_t* v);
// Reads the DBMS code and the two texts that follow a non-zero error code into *err.
int tz_client_read_error_tail(TZ_CONNECTION* conn, int32_t code, TZ_EXTENDED_ERROR* err);
