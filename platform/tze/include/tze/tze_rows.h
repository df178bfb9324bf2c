// tze_rows.h: the value arrays of one row of a stream's column set, as the database layer fills them on fetch,
// the session puts them into stream buffers and out-of-band rows, and the client reads them back.
//
// A row is an array of value pointers (one per column) beside an array of int16 indicators (1 null, 2 a value
// present). What values[i] points to depends on the column's type (TZ_COLUMN_TYPES):
//   1 small integer int16;  2 integer int32;  3 float;  4 double;  11 64-bit integer int64;
//   5 string and 14 wide string: terminated UTF-16 of at most size characters (a character outside the BMP
//     is two units: an area of 2 x size units, +1);
//   7 date: TZ_DATE;  12 UUID: 39 chars (38 and the terminator);  9 raster and 10 XML: int32 id;
//   8 shape and 20..31: HxShape (the feature record, its compressed body in `comp`);
//   6 blob, 13 and 15 character large objects: _TZ_LargeObject, whose area holds one segment of at most
//     TZ_LOB_SEGMENT bytes; a negative length means the value has not been fetched yet.
#pragma once

#include <cstdint>

#include "tze/tze_records.h"

struct TZ_CHANNEL;

extern "C" {

constexpr int TZ_LOB_SEGMENT = 60000;   // largest large-object segment a row value holds
constexpr int16_t TZ_IND_NULL = 1;
constexpr int16_t TZ_IND_VALUE = 2;

// A large-object value of a row: the length of the segment held (or of the whole value when it fits), and the
// segment's bytes.
struct _TZ_LargeObject {
  int32_t length;          // bytes in data; < 0: not fetched yet
  int32_t capacity;        // bytes the area can hold
  unsigned char* data;     // owned by the row (TZS_free_row_pointers)
};

// The value and indicator arrays of one row.
struct _TZ_RowPointers {
  int16_t column_count;
  const _DB_ColumnDefinition* columns;  // borrowed: the column set the row follows
  void** values;                        // column_count entries, each its type's value area
  int16_t* indicators;                  // column_count entries
};

// An encoded row, growable; free the bytes with TZS_free_row_bytes.
struct _TZ_RowBytes {
  unsigned char* data;
  int32_t length;    // bytes in use
  int32_t capacity;
};

// ---- Value areas (tze_rows.cpp) ----
//
// Results: 0; -65 null pointers; -66 a column type this system does not know, a count below 0, or a text size
// below 0 or beyond what a channel carries; -999 no memory (callers answer -12 or -13). After a failure
// nothing stays allocated.

// Allocates row->values and row->indicators for the row->column_count columns of row->columns: one zero-filled
// area per column by its type (texts of twice size units plus the terminator; shapes nil HxShape records without a
// reference; large objects with an area of lob_segment bytes and length -1), every indicator 1 (null).
int TZS_allocate_row_pointers(_TZ_RowPointers* row, int32_t lob_segment);
// Frees every area (a shape with what it owns, a large object with its bytes) and both arrays; the column
// count and definitions stay. Null is allowed.
void TZS_free_row_pointers(_TZ_RowPointers* row);

// One area per parameter description (a text parameter's size counts characters; a large object's area grows to the
// value it receives) into *values (count entries). Free with TZS_free_parameter_pointers.
int TZS_allocate_parameter_pointers(int16_t count, const _TZ_ParamInfo* params, void*** values);
void TZS_free_parameter_pointers(int16_t count, const _TZ_ParamInfo* params, void** values);

// ---- The byte form of a row (tze_rows.cpp) ----
//
// One form serves stream buffers and out-of-band rows, written by the session and read by the client (or the
// other way for rows a client writes). All integers big-endian. Per column an int16 indicator (1 null, 2 a
// value); after a value indicator the value by type: 1 int16; 2, 9, 10 int32; 3 float and 4 double as their
// IEEE bits; 11 int64; 5 and 14 int32 unit count and UTF-16 units (at most the column's size in characters); 7
// the nine int32 of TZ_DATE; 12 int32 byte count and at most 38 characters; 8 and 20..31 int32 shape flag word,
// int32 entity type, int32 length and the compressed body; 6, 13, 15 int32 length and the bytes, or -1 when the
// value follows separately (large-object chunks in the stream's buffers, or on the channel). After the values,
// one int32 per spatial filter (its relation result for the row) and then their count as int16.

// Encodes a row into *out (growing it). A large object goes inline when its area holds all of it (length below
// lob_segment; lob_segment 0: always) and it is at most inline_max bytes; otherwise it is written as -1 and
// counted in *lobs_pending (may be null). A shape whose body is empty but which has points is compressed first.
// 0; -65; -66 for an indicator other than 1 or 2, an unknown type or a row beyond what a channel carries; the
// compression's code; -999.
int TZS_encode_row(const _TZ_RowPointers* row, const int32_t* filter_results, int16_t filter_count,
                   int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* out, int32_t* lobs_pending);
// The same with a hook asked first for each column that holds a value: it answers 1 when it wrote the value
// itself through the writer (its bytes exactly as the encoder would write them from the area), 0 to let the
// encoder write the area (which must then hold the value), or a negative code that ends the encoding. With a
// window (may be null: memory the caller lends, window->data and window->capacity bytes, such as the free end of a
// stream buffer) the row is written there while what is written fits (room a hook asks for counts until it gives
// it back): window->length then receives its bytes and out->length is 0; otherwise what the window holds moves
// into *out, the row ends there, and window->length is 0.
typedef struct _TZ_RowWriter TZ_RowWriter;
typedef int (*TZ_RowValueHook)(void* context, int16_t column, void* area, TZ_RowWriter* writer);
int TZS_encode_row_with(const _TZ_RowPointers* row, TZ_RowValueHook hook, void* context, const int32_t* filter_results,
                        int16_t filter_count, int32_t lob_segment, int32_t inline_max, _TZ_RowBytes* window,
                        _TZ_RowBytes* out, int32_t* lobs_pending);
// The next n bytes of the row image for the hook to fill, or null when the image cannot grow (the encoder then
// answers -999, or -66 past what a channel carries); the hook then answers 1 and the encoder reports it.
unsigned char* TZS_row_writer_room(TZ_RowWriter* writer, int32_t n);
// Gives back the last n bytes the room handed out and the hook left unwritten.
void TZS_row_writer_give_back(TZ_RowWriter* writer, int32_t n);
// Decodes len bytes into the row's areas (made by TZS_allocate_row_pointers for the same columns). A large
// object sent inline replaces the area's bytes (growing it); one that follows separately gets length -1 and is
// counted in *lobs_pending. The first filter_cap results go to filter_results and *filter_count receives the
// count the row carries. Every count and length is checked against the bytes left: a row that is cut, longer
// than it says, or holds a text longer than its column answers -66 (the areas may then hold part of it).
int TZS_decode_row(const void* bytes, int32_t len, _TZ_RowPointers* row, int32_t* filter_results,
                   int16_t filter_cap, int16_t* filter_count, int32_t* lobs_pending);
void TZS_free_row_bytes(_TZ_RowBytes* bytes);

// Out-of-band row: the encoded row as one channel block. The writer answers the encoder's or the channel's
// code; the reader the channel's (-10) or the decoder's.
int TZS_write_out_of_band_row(TZ_CHANNEL* ch, const _TZ_RowPointers* row, const int32_t* filter_results,
                              int16_t filter_count, int32_t lob_segment, int32_t inline_max, int32_t* lobs_pending);
int TZS_read_out_of_band_row(TZ_CHANNEL* ch, _TZ_RowPointers* row, int32_t* filter_results, int16_t filter_cap,
                             int16_t* filter_count, int32_t* lobs_pending);

// Parameter values of one execution: one channel block holding each value in the row form without indicators,
// large objects inline. The reader answers -66 when the block does not hold exactly the described values.
int TZS_write_parameter_data(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params, void* const* values);
int TZS_read_parameter_data(TZ_CHANNEL* ch, int16_t count, const _TZ_ParamInfo* params, void** values);

// The bytes of a large object written directly on the channel after its int32 length, which the caller read:
// `length` bytes into value->data (its capacity must hold them; value->length := length), or, with fd >= 0,
// through value->data as a transfer area of value->capacity bytes into the open file fd (value->length := 0).
// With `failed` set the bytes are read and dropped. A length below 0 or above max_length (0: CH_MAX_VALUE_BYTES)
// cannot be skipped: the channel's input is broken and -66 answered. 0; -10 (the channel); -79 when a write to
// the file failed (errno kept; the rest of the bytes are still read); -66 for a value area too small (the bytes
// are dropped).
int TZS_read_direct_blob(TZ_CHANNEL* ch, int32_t length, int32_t max_length, int failed, int fd,
                         _TZ_LargeObject* value);

}  // extern "C"
