// tze_streambuf.h: stream buffers (SB_): rows and large-object chunks sent to a client as one block.
// The session fills a send buffer ahead of the client's next request; the client receives and walks it.
//
// Wire image of a buffer, sent as one channel block: header = uint32 "TZSB", int32 flags (1 last,
// 2 out-of-band, 4 error), int32 error code, int32 object count, int32 payload bytes; then the
// objects, each int8 kind + int32 length + payload (1 row; 2 coordinate reference; 3 large-object
// chunk = int16 column, int8 mark 2/3, int32 length, bytes; 4 "the row's remaining large objects come
// on the channel", empty); then, with flag 4, the error trailer: int32 DBMS code and two strings.
// All integers big-endian. Results: 0 = success, negative codes below or of TZ_ERROR_CODES.
// A buffer is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "tze/tze_channel.h"
#include "tze/tze_records.h"

extern "C" {

struct SB_BUFFER;  // opaque; SB_init / SB_free

enum {
  SB_TYPE_RECEIVE = 1,
  SB_TYPE_SEND = 2,
  SB_BUFFER_FULL = -3001,       // the row or chunk in hand does not fit: send what is there first
  SB_TOO_MANY_OBJECTS = -3003,  // the buffer holds its maximum object count
  SB_BLOBS_IN_CHUNKS = -3004,   // the row is in; its large objects must follow with SB_put_blob
  SB_BLOBS_ON_CHANNEL = -3005,  // receiver: this and the row's following large objects come on the channel
  SB_MARK_MORE = 2,             // chunk mark: more chunks of this value follow
  SB_MARK_LAST = 3,             // chunk mark: last chunk of this value
  SB_CHUNK_MAX = 60000,         // largest large-object chunk
  SB_HEADER_BYTES = 20,
};

// Creates a buffer. type SB_TYPE_RECEIVE or SB_TYPE_SEND; min_size <= max_size are payload bytes
// (the buffer starts at min_size and grows up to max_size); max_objects >= 1; channel_type is kept
// and changes nothing; ch is the channel the buffer is sent on or received from (not owned).
// Returns 0 and *out (free with SB_free), -999 on no memory, -66 for invalid sizes or type.
int SB_init(int type, int min_size, int max_size, int max_objects, int channel_type, TZ_CHANNEL* ch,
            SB_BUFFER** out);

// Type, sizes and object limit given to SB_init (any out pointer may be null).
int SB_info(SB_BUFFER* sb, int* type, int* min_size, int* max_size, int* max_objects);

// Changes the type (SB_TYPE_RECEIVE or SB_TYPE_SEND) and empties the buffer. -66 for another type.
int SB_set_type(SB_BUFFER* sb, int type);

// Empties the buffer: no objects, no flags, no error. The memory is kept for reuse.
void SB_reset(SB_BUFFER* sb);

// Frees the buffer. Null is allowed.
void SB_free(SB_BUFFER* sb);

// Adds an encoded row (len bytes) to a send buffer. lob_count is the number of the row's large-
// object values that must follow; data_waiting non-zero says the client is already waiting, so the
// buffer counts as full once it holds min_size bytes. Returns 0; SB_BLOBS_IN_CHUNKS when the row is
// in and lob_count > 0; SB_TOO_MANY_OBJECTS or SB_BUFFER_FULL when the row was not put (it waits for
// the next buffer). A row larger than max_size put into an empty buffer marks it out-of-band and
// answers SB_BUFFER_FULL: the caller sends the buffer, then writes the row on the channel.
// -14 on a receive buffer, -66 for len < 0, -999 on no memory.
int SB_put_row(SB_BUFFER* sb, const void* row, int len, int lob_count, int data_waiting);

// A row encoded straight into a send buffer, not copied in: SB_row_window gives the free bytes after the objects
// (*room of them, up to the memory the buffer has and to max_size), or null and *room 0 when the buffer would
// take no row now (as SB_put_row would answer with the same data_waiting, or a receive or out-of-band buffer).
// The window is good until the buffer changes. SB_put_row_in_window then adds the row encoded at its start (len
// bytes, at most *room): 0, or SB_BLOBS_IN_CHUNKS when lob_count > 0, as SB_put_row; -66 for a len the window
// does not hold or without a window. A row that does not fit the window goes by SB_put_row.
unsigned char* SB_row_window(SB_BUFFER* sb, int data_waiting, int* room);
int SB_put_row_in_window(SB_BUFFER* sb, int len, int lob_count, int data_waiting);

// Adds a large-object chunk (0 <= len <= SB_CHUNK_MAX, mark SB_MARK_MORE or SB_MARK_LAST, column
// >= 0). 0, SB_TOO_MANY_OBJECTS or SB_BUFFER_FULL (chunk not put). A chunk always fits an empty
// buffer, even beyond max_size, so a value larger than the buffer still moves. -14, -66, -999 as
// for SB_put_row.
int SB_put_blob(SB_BUFFER* sb, int len, const void* data, int column, int mark);

// Adds the marker "the row's remaining large objects come on the channel". 0 or as SB_put_blob.
int SB_put_blob_marker(SB_BUFFER* sb);

// Adds a coordinate-reference object: the int32 shape-flag word of the row that follows and, when cr is given,
// the reference (its description text). 0, or as SB_put_blob (not put).
int SB_put_coordref(SB_BUFFER* sb, int32_t flags, const struct HxCoordRef* cr);
// Takes the next object of a received buffer when it is a coordinate reference: its flag word, and the reference
// into cr when it carries one (*has_cr 1; cr may be null to skip it). 0; -4 when the next object is something
// else or none is left (nothing consumed); -66 for a reference that does not read back (consumed).
int SB_get_coordref(SB_BUFFER* sb, int32_t* flags, struct HxCoordRef* cr, int* has_cr);

// Marks the buffer as the stream's last one / asks whether it is.
int SB_set_last(SB_BUFFER* sb);
int SB_is_last(SB_BUFFER* sb);

// Marks the buffer out-of-band (its row follows on the channel) / asks whether it is.
int SB_set_out_of_band(SB_BUFFER* sb);
int SB_is_out_of_band(SB_BUFFER* sb);

// Sets the buffer's error (code != 0; xerr may be null) so the client receives it with the rows
// put so far; code 0 clears it. The texts are cut to 511 and 4095 units.
int SB_set_error(SB_BUFFER* sb, int code, const _DB_ExtendedError* xerr);

// The error carried by the buffer: *code 0 when none; xerr (may be null) gets the DBMS code and
// texts.
int SB_get_error(SB_BUFFER* sb, int* code, _DB_ExtendedError* xerr);

// Objects in the buffer and payload bytes used.
int SB_get_object_count(SB_BUFFER* sb);
int SB_get_bytes_used(SB_BUFFER* sb);

// Sends a send buffer on its channel as one block and flushes the channel. 0, -14 for a receive
// buffer, the channel's code (-10, errno kept) or -999.
int SB_send_buffer(SB_BUFFER* sb);

// Receives one buffer from the channel into a receive buffer and checks it whole: magic, flags,
// every object's kind and length, the object count and the trailer. 0; -14 for a send buffer;
// -66 when the block is larger than this buffer can hold (consumed); -10 for a channel failure or a
// malformed buffer (then the buffer is left empty).
int SB_receive_buffer(SB_BUFFER* sb);

// Next row of a received buffer (chunks and markers before it are skipped). *row points into the
// buffer and stays valid until the next receive or reset. 0, or -4 when no row is left.
int SB_get_row(SB_BUFFER* sb, const void** row, int* len);

// Next large-object chunk of a received buffer, if the next object is one. 0 with the chunk;
// SB_BLOBS_ON_CHANNEL for the marker (consumed); -4 when the next object is a row or none is left
// (nothing consumed).
int SB_get_blob(SB_BUFFER* sb, int* column, const void** data, int* len, int* mark);

}  // extern "C"
