// le_files.h: checked 64-bit file calls (LE_FILE), typed values converted to double and text and copied with null
// handling, the input-field descriptions of a locator read from its properties, and LE_PROGRESSBAR, which maps a
// 64-bit amount of work onto a caller's IStepProgressor. Column types: 1 small integer, 2 integer, 3 float, 4 double,
// 5 string (8-bit), 6 blob, 7 date, 8 shape (LE_SHAPE), 11 64-bit integer, 14 wide string (UTF-16).
#pragma once

#include <stdio.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_packages.h"

extern "C" {

typedef FILE LE_FILE;

// Failures are recorded and traced: -65 null out, -66 null handle, -1 any failure of the C library.
int LE_file_open(const char* name, const char* mode, LE_FILE** file);
int LE_file_write(LE_FILE* file, const void* buffer, int size, int count);
int LE_file_read(LE_FILE* file, void* buffer, int size, int count);
int LE_file_seek(LE_FILE* file, FSIZE position, int origin);
int LE_file_get_size(LE_FILE* file, FSIZE* size);
int LE_file_get_pos(LE_FILE* file, FSIZE* position);
int LE_file_close(LE_FILE* file);

// Types 1, 2, 3, 4, 11 and text (5, 14) read as a decimal number. 0 or LE_ROW_INVALID_COLUMN_TYPE.
int _LE_convert_to_double(int type, const void* value, double* out);
// The text of a typed value, at most size - 1 characters (size below 1: -1; null value: ""). -525 other types.
int _LE_convert_to_string(int type, const void* value, int16_t precision, int16_t size, char* dst);
int _LE_convert_to_string_uppercase(int type, const void* value, int16_t precision, int upper, int16_t size, char* dst);
// Copies one value by type (indicator 2, or 1 for a null source or a float/double holding the null value; shapes
// always 2 and a null source makes the destination nil). 0, the shape copy's code, -53 other types.
int _LE_copy_value(const void* source, void* destination, int16_t* indicator, int type, int size);
// Projects source into destination on destination's coordinate reference (coordref: a work handle).
int _LE_output_shape(LE_SHAPE* source, LE_SHAPE* destination, LE_COORDREF* coordref);
// "Fields", "FieldsRequired", "FieldSizes", "FieldAliases" of a locator. -65, -12, LE_INCONSISTENT_PROPERTY,
// LE_PROPERTY_NOT_FOUND, a property read's failure. Free with _LE_free_input_desc_from_properties.
int _LE_get_input_desc_from_properties(int count, LE_PROPERTY** properties, int* n, char*** names, char*** aliases,
                                       int32_t** required, int32_t** sizes);
void _LE_free_input_desc_from_properties(int n, char** names, char** aliases, int32_t* required, int32_t* sizes);

typedef struct LE_PROGRESSBAR {
  ITrackCancel* itrack_cancel;        // one reference held, or null
  IStepProgressor* istep_progressor;  // one reference held, or null
  int64_t pos, min, max, step;
  double scale;  // display units per unit of work
  int64_t offset;
} LE_PROGRESSBAR;

int LE_progressbar_create(ITrackCancel* tracker, LE_PROGRESSBAR** bar);
// -66 null bar; -1 min >= max or step >= max - min; the display's code.
int LE_progressbar_set(LE_PROGRESSBAR* bar, int64_t min, int64_t max, int64_t step);
int LE_progressbar_set_pos(LE_PROGRESSBAR* bar, int64_t position);
int LE_progressbar_move_pos(LE_PROGRESSBAR* bar, int64_t delta);
void LE_progressbar_free(LE_PROGRESSBAR* bar);

}  // extern "C"
