// le_row.h: Row, the engine's typed row (the only class of libplacecore): column definitions, one 8-byte aligned
// value slot per column in one zero-filled block, an indicator per column, and LE_SHAPE / LE_BLOB handles that the
// row owns in shape and blob slots. It answers IRow (neutral access) and ITzeRow (built from definitions,
// descriptions or a stream, bound to a client stream's fetches or writes, raw buffers, conversions).
//
// A row is made empty (NewRow, or this library's create_instance for IID_IRow), built once by one of the init
// operations (a second build is refused with -1), and destroyed when its last reference goes. Pointers into it stay
// valid until then. One thread uses a row at a time.
#pragma once

#include "placecore/le_com.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_objects.h"

extern "C" {

typedef int (*ROW_TO_STRING_FUNC)(const void* value, char* buffer, int size, const TZ_COLUMN_DEF* definition,
                                  char decimal_point);
typedef int (*ROW_CONVERT_FUNC)(const void* value, void* destination, const TZ_COLUMN_DEF* definition,
                                char decimal_point);

typedef struct ROW_COLUMN_CONTROL {
  void* buf_ptr;           // the column's slot
  int16_t stream_column;   // 0 after building; the 1-based stream column after binding
  int32_t buf_size;        // storage size of the slot
  void (*get_func)(void);  // the client library's typed getter and setter of the type (kept, not called)
  void (*set_func)(void);
  ROW_TO_STRING_FUNC to_string_func;
} ROW_COLUMN_CONTROL;

typedef struct Row {
  CO_OBJECT_HEADER header;
  const IRowVtbl* irow_vtbl;
  const ITzeRowVtbl* itzerow_vtbl;
  TZ_COLUMN_DEF* columns;
  int16_t num_columns;
  unsigned char* buffer;
  ROW_COLUMN_CONTROL* column_controls;
  int16_t* indicators;
  char decimal_point;
  int32_t num_blobs;
  int32_t* blob_inds;
  int built;  // an init operation ran
} Row;

// The conversion table [source type - 1][destination type - 1] over codes 1..15.
extern const ROW_CONVERT_FUNC g_ConversionFunctions[15][15];

Row* Row_Make(void);
int QuickCreate_Row_as_IRow(IRow** out);
int QuickCreate_Row_as_ITzeRow(ITzeRow** out);
int Row_from_IRow(IRow* irow, Row** row);
int Row_from_ITzeRow(ITzeRow* itzerow, Row** row);
// Storage size of a column type (-1 for a type a row cannot hold).
int calc_column_size(int32_t type, int32_t size);

// This library's live references to rows (its g_LibraryRefCount; the variable itself is not exported, so that
// every component library keeps its own).
int32_t LE_row_library_ref_count(void);

}  // extern "C"
