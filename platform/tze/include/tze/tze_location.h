// tze_location.h: what the location engine takes from this library beside the client calls: the narrow column
// definition, the blob record, the metadata-info property record, the shape, coordinate-reference and property
// entries it looks up by name ("TZ_shape_*", "TZ_coordref_*", "TZ_metadatainfo_*", slot order fixed by the
// engine's package tables), and a stream's columns bound to a caller's value areas.
//
// Shared rules:
// - Shapes are libhx's HxShape records and coordinate references its HxCoordRef records; the shape and
//   coordinate-reference entries answer libhx's results through TZS_map_shape_error_to_tze (0, or a negative
//   TZ_ERROR_CODES value); the TZ_shape_is_* entries answer yes (1) or no (0); the three free entries return
//   nothing and accept null.
// - 8-bit text here is the process default code page (windows-1252, TZS_awstrcpy / TZS_wastrcpy), as the
//   location libraries keep it; the rest of the client calls speak UTF-8.
#pragma once

#include <stdint.h>

#include "hx/hx.h"
#include "tze/tze_client.h"
#include "tze/tze_records.h"

extern "C" {

// The narrow column definition (52 bytes): name, TZ_COLUMN_TYPES code, size (characters of a text column),
// decimal digits, nulls allowed (0/1), row-id type (1 or 2 registered row-id column, 3 any other column).
struct TZ_COLUMN_DEF {
  char column_name[32];  // terminated, default code page
  int32_t tze_type;
  int32_t size;
  int16_t decimal_digits;
  int32_t nulls_allowed;
  int16_t row_id_type;
};
static_assert(sizeof(TZ_COLUMN_DEF) == 52, "narrow column definition layout");

// Whether a column type is a shape: 8, or a spatial column a session describes by its kind of storage (20 point ..
// 31 geometry).
constexpr bool TZ_is_shape_type(int32_t type) { return type == 8 || (type >= 20 && type <= 31); }

// The narrow form of a wide column definition (name through the default code page, cut to 31 bytes; a shape
// column of any kind of storage as type 8) and back.
void TZS_column_def_to_narrow(const _DB_ColumnDefinition* wide, TZ_COLUMN_DEF* narrow);
void TZS_column_def_to_wide(const TZ_COLUMN_DEF* narrow, _DB_ColumnDefinition* wide);

// A blob value as the location engine holds it: its length and its bytes (malloc'ed when this library filled it).
struct TZ_BLOB_INFO {
  int32_t blob_length;
  char* blob_buffer;
};
// Frees the bytes a fetch put into the record and empties it; nothing for null.
void TZ_blob_free(TZ_BLOB_INFO* blob);

// ---- Properties (metadata-info records) ----
//
// One named text value: a name of up to 32 characters and a value of up to 255 (longer texts are cut).
constexpr int TZ_METADATAINFO_NAME_LEN = 33;
constexpr int TZ_METADATAINFO_VALUE_LEN = 256;
struct TZ_METADATAINFO {
  char property[TZ_METADATAINFO_NAME_LEN];
  char value[TZ_METADATAINFO_VALUE_LEN];
};
// An empty record into *info; -65, -13.
int TZ_metadatainfo_create(TZ_METADATAINFO** info);
void TZ_metadatainfo_free(TZ_METADATAINFO* info);
// The name into name[TZ_METADATAINFO_NAME_LEN] and the value into value[TZ_METADATAINFO_VALUE_LEN]. -65.
int TZ_metadatainfo_get_property(const TZ_METADATAINFO* info, char* name);
int TZ_metadatainfo_get_value(const TZ_METADATAINFO* info, char* value);
int TZ_metadatainfo_duplicate(const TZ_METADATAINFO* src, TZ_METADATAINFO* dst);
int TZ_metadatainfo_set_property(TZ_METADATAINFO* info, const char* name);
int TZ_metadatainfo_set_value(TZ_METADATAINFO* info, const char* value);

// ---- Shapes (32 entries in package slot order) ----
int TZ_shape_create(const HxCoordRef* coordref, HxShape** shape);
int TZ_shape_duplicate(const HxShape* src, HxShape* dst);
void TZ_shape_free(HxShape* shape);
void TZ_shape_free_array(int32_t count, HxShape** shapes);
int TZ_shape_generate_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
                           const double* z, const double* m, HxShape* shape);
int TZ_shape_generate_point(int32_t num_points, const HxPoint* points, const double* z, const double* m,
                            HxShape* shape);
int TZ_shape_generate_polygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
                              const double* z, const double* m, HxShape* shape);
int TZ_shape_generate_rectangle(const HxShapeEnvelope* env, HxShape* shape);
int TZ_shape_generate_simple_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                                  const HxPoint* points, const double* z, const double* m, HxShape* shape);
int TZ_shape_generate_label_point(const HxShape* polygon, HxShape* point);
int TZ_shape_change_coordref(const HxShape* shape, const HxCoordRef* coordref, void* transformation, HxShape* out);
int TZ_shape_get_coordref(const HxShape* shape, HxCoordRef* coordref);
int TZ_shape_set_coordref(HxShape* shape, const HxCoordRef* coordref);
int TZ_shape_get_all_points(const HxShape* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                            HxPoint* points, double* z, double* m);
int TZ_shape_get_area(const HxShape* shape, double* area, double* length);
int TZ_shape_get_extent(const HxShape* shape, int32_t part, HxShapeEnvelope* env);
int TZ_shape_get_Mrange(const HxShape* shape, int32_t part, double* minm, double* maxm);
int TZ_shape_get_num_parts(const HxShape* shape, int32_t* num_parts, int32_t* num_subparts);
int TZ_shape_get_num_points(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points);
int TZ_shape_get_num_subparts(const HxShape* shape, int32_t part, int32_t* num_subparts);
int TZ_shape_get_points(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points, HxPoint* points,
                        double* z, double* m);
int TZ_shape_get_type(const HxShape* shape, int32_t* type);
int TZ_shape_get_Zrange(const HxShape* shape, int32_t part, double* minz, double* maxz);
int TZ_shape_is_3D(const HxShape* shape);
int TZ_shape_is_line(const HxShape* shape);
int TZ_shape_is_measured(const HxShape* shape);
int TZ_shape_is_multipart(const HxShape* shape);
int TZ_shape_is_nil(const HxShape* shape);
int TZ_shape_is_point(const HxShape* shape);
int TZ_shape_is_polygon(const HxShape* shape);
int TZ_shape_is_simple_line(const HxShape* shape);
int TZ_shape_make_nil(HxShape* shape);

// ---- Coordinate references (23 entries in package slot order) ----
int TZ_coordref_create(HxCoordRef** coordref);
void TZ_coordref_free(HxCoordRef* coordref);
int TZ_coordref_duplicate(const HxCoordRef* src, HxCoordRef* dst);
int TZ_coordref_get_coordsys(HxCoordRef* coordref, RqCoordSys** coordsys);
// description: a buffer of HX_DESCRIPTION_SIZE bytes.
int TZ_coordref_get_description(const HxCoordRef* coordref, char* description);
int TZ_coordref_get_id(HxCoordRef* coordref, int32_t* id);
int TZ_coordref_get_m(const HxCoordRef* coordref, double* falsem, double* munits);
int TZ_coordref_get_m_range(const HxCoordRef* coordref, double* minm, double* maxm);
int TZ_coordref_get_xy(const HxCoordRef* coordref, double* falsex, double* falsey, double* xyunits);
int TZ_coordref_get_xy_envelope(const HxCoordRef* coordref, HxShapeEnvelope* env);
int TZ_coordref_get_z(const HxCoordRef* coordref, double* falsez, double* zunits);
int TZ_coordref_get_z_range(const HxCoordRef* coordref, double* minz, double* maxz);
int TZ_coordref_get_precision(const HxCoordRef* coordref, int32_t* precision);
int TZ_coordref_set_coordsys(HxCoordRef* coordref, const RqCoordSys* coordsys);
int TZ_coordref_set_by_description(HxCoordRef* coordref, const char* description);
int TZ_coordref_set_by_id(HxCoordRef* coordref, int32_t id);
int TZ_coordref_set_m(HxCoordRef* coordref, double falsem, double munits);
int TZ_coordref_set_m_by_range(HxCoordRef* coordref, double minm, double maxm);
int TZ_coordref_set_xy(HxCoordRef* coordref, double falsex, double falsey, double xyunits);
int TZ_coordref_set_xy_by_envelope(HxCoordRef* coordref, const HxShapeEnvelope* env);
int TZ_coordref_set_z(HxCoordRef* coordref, double falsez, double zunits);
int TZ_coordref_set_z_by_range(HxCoordRef* coordref, double minz, double maxz);
int TZ_coordref_set_precision(HxCoordRef* coordref, int32_t precision);

// ---- Columns bound to value areas (tze_client_bind.cpp) ----
//
// The bound area of a column holds its value in the location engine's form: 1 int16; 2 int32; 3 float; 4 double;
// 11 int64; 7 TZ_DATE; 5 UTF-8 text of at most the column's size characters and a terminator (4 x size + 1 bytes);
// 14 UTF-16 of at most size characters and a terminator (2 x size + 1 units); 6 TZ_BLOB_INFO; 8 an HxShape (the
// caller's record). Text that cannot be carried whole (an unpaired surrogate, bytes that are not UTF-8) is refused
// (-66), never replaced. The
// indicator is 1 (null) or 2 (a value). Bindings last until the stream is set up again; areas must outlive them.
// Results: 0; -65 null stream, area or indicator; -66 a position that is not a column of the set-up; -114 a
// column type without an area form.

// Output of a query: each TZ_stream_fetch that gives a row writes the bound columns' values and indicators (a
// blob's bytes are a new malloc'ed block the record then holds: TZ_blob_free). A conversion failure of a fetch
// is its result (-13 no memory).
int TZ_stream_bind_output_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator);
// Input of a write set-up: each TZ_stream_execute_insert, TZ_stream_execute_update_row or
// TZ_stream_execute_update first takes the bound columns' values from their areas (indicator 1: null).
int TZ_stream_bind_input_column(TZ_STREAM* stream, int column, void* area, int16_t* indicator);

// Typed values of the row to write (TZ_stream_set_value by type): text as UTF-8 (set_string) or UTF-16
// (set_nstring); a blob from its record; a shape from an HxShape with its reference.
int TZ_stream_set_smallint(TZ_STREAM* stream, int column, const int16_t* value);
int TZ_stream_set_integer(TZ_STREAM* stream, int column, const int32_t* value);
int TZ_stream_set_float(TZ_STREAM* stream, int column, const float* value);
int TZ_stream_set_double(TZ_STREAM* stream, int column, const double* value);
int TZ_stream_set_int64(TZ_STREAM* stream, int column, const int64_t* value);
int TZ_stream_set_date(TZ_STREAM* stream, int column, const TZ_DATE* value);
int TZ_stream_set_string(TZ_STREAM* stream, int column, const char* value);
int TZ_stream_set_nstring(TZ_STREAM* stream, int column, const char16_t* value);
int TZ_stream_set_blob(TZ_STREAM* stream, int column, const TZ_BLOB_INFO* value);
int TZ_stream_set_shape(TZ_STREAM* stream, int column, const HxShape* value);

// ---- Geocoding rule files ----
//
// The write callback of an export: C stdio's fwrite (bytes, element size, count, file), answering count.
typedef size_t (*TZ_GCDRULE_WRITE_FN)(const void* bytes, size_t size, size_t count, void* file);
// Passes the bytes of the rule file name (UTF-16) from the instance's geocoding rule table
// tze.gcdrules(rule_name varchar(255) primary key, rule_data bytea), in order and in pieces of at most 60000 bytes,
// to write(bytes, 1, n, file), through a query stream of the connection. 0, or TZE_INVALID_POINTER (null
// connection, name or callback), TZE_INVALID_PARAM_VALUE (a name that is empty, longer than 255 characters or holds
// other characters than letters, digits, '.', '_' and '-'), TZE_GCDRULE_NOT_FOUND (a name the table does not hold),
// -13 when the callback takes fewer bytes than given, or the stream's code (TZE_TABLE_NOEXIST for an instance
// without the table). A null rule_data is an empty file.
int TZS_connection_export_gcdrule_file_proc(TZ_CONNECTION* connection, const char16_t* name, TZ_GCDRULE_WRITE_FN write,
                                            void* file);

}  // extern "C"
