// tze_local.h: local channels (LO_) between the listener and a session, and the password scrambling.
// A local channel is a pair of byte streams: two FIFOs by path, or two inherited descriptors "fd:N".
//
// Values: long = int32 big-endian; string and nstring = int32 byte count + bytes (UTF-8, no
// terminator; an nstring may hold NUL bytes, a string may not). Results: 0 = success, non-zero =
// failure (-10 I/O failure, end of data or time-out, errno kept; -66 a value the caller cannot
// take, consumed so the channel stays in step; -999 no memory). A count above LO_MAX_VALUE_BYTES or
// negative breaks the channel: every later read fails. Writes never raise SIGPIPE (EPIPE instead).
// A handle is used by one thread at a time. A read takes whatever has arrived (up to 4 KiB) and keeps
// what it did not need for the next reads, so nothing else may read the handle's descriptor.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct TZ_LOCAL;  // opaque; LO_open_client / LO_open_server, freed by LO_close

enum {
  LO_MAX_VALUE_BYTES = 1024 * 1024,  // largest string a reader accepts
  LO_OPEN_WAIT_MS = 30000,           // how long opening a FIFO waits for the other side
};

// Opens the session's side: writes go to write_name, reads come from read_name. Each name is a
// FIFO path or "fd:N" (an open descriptor, taken over: LO_close closes it). The read side is opened
// first and without waiting, then the write side waits up to LO_OPEN_WAIT_MS for a reader, so the
// two sides may open in any order. Null on failure (errno kept).
TZ_LOCAL* LO_open_client(const char* write_name, const char* read_name);

// The listener's side; the same contract as LO_open_client (its write_name is the session's
// read_name and the other way round).
TZ_LOCAL* LO_open_server(const char* write_name, const char* read_name);

// Read and write time-out in milliseconds; 0 (the default) waits for ever. A read that times out
// fails with -10 (errno ETIMEDOUT) and breaks the channel, since part of a value may be consumed.
int LO_set_timeout(TZ_LOCAL* lo, int ms);

// Holds the writes that follow in the handle, so that LO_flush sends them in one write (the listener's
// twelve parameters: one write instead of twelve). 0, or -66 for a null handle.
int LO_hold_writes(TZ_LOCAL* lo);
// Sends what LO_hold_writes held, wipes it and writes directly again. 0, -10 (I/O failure or time-out).
int LO_flush(TZ_LOCAL* lo);

int LO_read_long(TZ_LOCAL* lo, int32_t* v);
int LO_write_long(TZ_LOCAL* lo, int32_t v);

// Bounded string into buf[cap] (cap >= 1), terminated; a longer value is consumed, cut to cap-1
// bytes and answers -66; a value holding a NUL byte answers -66.
int LO_read_string(TZ_LOCAL* lo, char* buf, int cap);
// Writes the text up to its terminator; null writes an empty string.
int LO_write_string(TZ_LOCAL* lo, const char* s);

// Counted bytes into buf[cap] (terminated after the bytes, so cap must leave room for it); *len
// receives the count. A longer value is consumed and answers -66.
int LO_read_nstring(TZ_LOCAL* lo, char* buf, int cap, int* len);
// Allocated form, terminated, refused above max_len (<= 0: LO_MAX_VALUE_BYTES) without reading the
// bytes (channel broken). Free with LO_free.
int LO_read_nstring_alloc(TZ_LOCAL* lo, char** out, int* len, int max_len);
int LO_write_nstring(TZ_LOCAL* lo, const void* data, int len);

void LO_free(void* p);

// Closes both descriptors and frees the handle. Null is allowed.
void LO_close(TZ_LOCAL* lo);

// Creates a FIFO readable and writable by its owner only (mode 0600, whatever the umask). An
// existing FIFO owned by the effective user is accepted and set to 0600; any other existing file
// is refused. 0, or -1 with errno (EEXIST for a refused file).
int LO_mkfifo_private(const char* path);

// ---- Password scrambling ----------------------------------------------------------------------
// The listener passes the client's password scrambled so it never sits in a FIFO in the clear. This
// is obfuscation, not secrecy: the key is part of the library, so the FIFO folder must stay private
// to the service account. Form: "TZP1:" + lower-case hex of (4-byte random salt, the UTF-8 bytes
// XOR a keystream from the key and the salt, a 4-byte check of key, salt and text).

// Scrambles plain (UTF-8, no NUL inside) into out[cap]. Length of the text, or -1 when cap is too
// small or plain is null.
int TZS_string_pack(const char* plain, char* out, size_t cap);

// Unscrambles packed into out[cap]. Length of the text, or a negative code: -1 not in the form
// (prefix, hex, length) or tampered (check mismatch, NUL byte), -2 out too small.
int TZS_string_unpack(const char* packed, char* out, size_t cap);

// The administrator password's network form: the same codec under its own names.
int TZS_string_mem2net(const char* plain, char* out, size_t cap);
int TZS_string_net2mem(const char* net, char* out, size_t cap);

}  // extern "C"
