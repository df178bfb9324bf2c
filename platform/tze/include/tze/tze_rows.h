// tze_rows.h: the value arrays of one row of a stream's column set, as the database layer fills them on fetch,
// the session puts them into stream buffers and out-of-band rows, and the client reads them back.
//
// A row is an array of value pointers (one per column) beside an array of int16 indicators (1 null, 2 a value
// present). What values[i] points to depends on the column's type (TZ_COLUMN_TYPES):
//   1 small integer int16;  2 integer int32;  3 float;  4 double;  11 64-bit integer int64;
//   5 string and 14 wide string: terminated UTF-16 of at most size units (+1);
//   7 date: TZ_DATE;  12 UUID: 39 chars (38 and the terminator);  9 raster and 10 XML: int32 id;
//   8 shape and 20..31: HxShape (the feature record, its compressed body in `comp`);
//   6 blob, 13 and 15 character large objects: _TZ_LargeObject, whose area holds one segment of at most
//     TZ_LOB_SEGMENT bytes; a negative length means the value has not been fetched yet.
#pragma once

#include <cstdint>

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

struct _DB_ColumnDefinition;

// The value and indicator arrays of one row.
struct _TZ_RowPointers {
  int16_t column_count;
  const _DB_ColumnDefinition* columns;  // borrowed: the column set the row follows
  void** values;                        // column_count entries, each its type's value area
  int16_t* indicators;                  // column_count entries
};

}  // extern "C"
