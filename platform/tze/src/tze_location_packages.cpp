// tze_location_packages.cpp: the entries the location engine looks up by name: metadata-info properties, and the
// shape and coordinate-reference calls over libhx with the client library's codes; the narrow column definition.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tze/tze_errors.h"
#include "tze/tze_location.h"
#include "tze/tze_shape.h"
#include "tze/tze_string.h"

namespace {

// Gives the location engine C entries for shapes, coordinate references, metadata-info records and
// column definitions. The shape and coordinate-reference entries pass their arguments on unchanged
// to a libhx call; a status comes back through map as a client code, while a yes-or-no answer goes
// through yes_no. The metadata-info entries work on one flat, zeroed record and copy texts in and
// out with a bound. Column definitions are converted field by field between a record with a wide
// name and one with a UTF-8 name.
int map(int hx_result) { return TZS_map_shape_error_to_tze(hx_result); }
// Any non-zero answer becomes exactly 1, so callers may compare with 1. Answers must not go
// through map, which would treat them as error codes.
int yes_no(int answer) { return answer != 0 ? 1 : 0; }

}  // namespace

extern "C" {

void TZS_column_def_to_narrow(const _DB_ColumnDefinition* wide, TZ_COLUMN_DEF* narrow) {
  // Clearing the whole record first leaves no stale bytes behind a short name or in a field that
  // is not set below. Neither pointer is checked, so both must be valid.
  std::memset(narrow, 0, sizeof *narrow);
  // Names are UTF-8 on the engine's side, cut at a whole character when they outgrow the record.
  TZS_wstr_to_utf8(narrow->column_name, sizeof narrow->column_name, wide->name);
  narrow->tze_type = wide->type;
  narrow->size = wide->size;
  narrow->decimal_digits = wide->digits;
  narrow->nulls_allowed = wide->nulls;
  narrow->row_id_type = wide->rowid_type;
  // A session describes a spatial column by its kind of storage (20-31): the location engine holds every one of
  // them as its one shape type.
  if (TZ_is_shape_type(narrow->tze_type)) narrow->tze_type = 8;
}

void TZS_column_def_to_wide(const TZ_COLUMN_DEF* narrow, _DB_ColumnDefinition* wide) {
  std::memset(wide, 0, sizeof *wide);
  // The name is converted from a local copy whose last byte is forced to NUL, so a name that fills
  // the whole field without a terminator cannot be read past its end. Such a name loses its last
  // byte, and the const record stays untouched.
  char name[sizeof narrow->column_name];
  std::memcpy(name, narrow->column_name, sizeof name);
  name[sizeof name - 1] = 0;
  // The capacity is written as a number, so it has to change together with the size of the wide
  // record's name.
  TZS_utf8_to_wstr(wide->name, 32, name);
  wide->type = narrow->tze_type;
  wide->size = narrow->size;
  wide->digits = narrow->decimal_digits;
  wide->nulls = narrow->nulls_allowed;
  wide->rowid_type = narrow->row_id_type;
}

// Releases the buffer but not the record, which stays with the caller. The buffer must come from
// the malloc family. Resetting the pointer and length lets the call be repeated, since free does
// nothing with null.
void TZ_blob_free(TZ_BLOB_INFO* blob) {
  if (blob == nullptr) return;
  std::free(blob->blob_buffer);
  blob->blob_buffer = nullptr;
  blob->blob_length = 0;
}

// ---- Properties ----

int TZ_metadatainfo_create(TZ_METADATAINFO** info) {
  // The caller's pointer is overwritten without freeing what it held, and it is null when memory
  // runs out. The zeroed record reads as two empty texts, so the getters work before anything has
  // been set.
  if (info == nullptr) return TZE_INVALID_POINTER;
  *info = static_cast<TZ_METADATAINFO*>(std::calloc(1, sizeof(TZ_METADATAINFO)));
  return *info != nullptr ? 0 : TZE_OUT_OF_CLMEM;
}

// A single free is enough because both texts are arrays inside the record. Null is allowed, as
// free ignores it.
void TZ_metadatainfo_free(TZ_METADATAINFO* info) { std::free(info); }

namespace {

// A text of at most size - 1 bytes and its terminator. A locator's properties are read many times at each locate,
// so this is a plain copy rather than a formatted print.
void copy_text(char* out, const char* in, size_t size) {
  // strnlen never looks past size - 1 bytes, so the source needs no terminator within that range.
  // With size 4, "abcdef" gives n = 3 and out becomes "abc". A size of 0 would wrap around in the
  // subtraction, so callers must pass at least 1, and the memcpy needs buffers that do not
  // overlap.
  const size_t n = strnlen(in, size - 1);
  std::memcpy(out, in, n);
  out[n] = '\0';
}

}  // namespace

int TZ_metadatainfo_get_property(const TZ_METADATAINFO* info, char* name) {
  if (info == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  // The caller's buffer length is not passed in: it must have room for TZ_METADATAINFO_NAME_LEN
  // bytes, the most that can be written, terminator included.
  copy_text(name, info->property, TZ_METADATAINFO_NAME_LEN);
  return 0;
}

int TZ_metadatainfo_get_value(const TZ_METADATAINFO* info, char* value) {
  if (info == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  // The same rule holds with the larger or smaller limit of this field: the caller provides
  // TZ_METADATAINFO_VALUE_LEN bytes.
  copy_text(value, info->value, TZ_METADATAINFO_VALUE_LEN);
  return 0;
}

int TZ_metadatainfo_duplicate(const TZ_METADATAINFO* src, TZ_METADATAINFO* dst) {
  if (src == nullptr || dst == nullptr) return TZE_INVALID_POINTER;
  // Copying a record onto itself is skipped, because memcpy is undefined for overlapping memory,
  // and still counts as success. The texts lie inside the record, so the copy shares nothing with
  // its source.
  if (src != dst) std::memcpy(dst, src, sizeof *dst);
  return 0;
}

int TZ_metadatainfo_set_property(TZ_METADATAINFO* info, const char* name) {
  if (info == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  // The bound comes from the field itself. A longer name is cut without notice and the call still
  // returns 0.
  copy_text(info->property, name, sizeof info->property);
  return 0;
}

int TZ_metadatainfo_set_value(TZ_METADATAINFO* info, const char* value) {
  if (info == nullptr || value == nullptr) return TZE_INVALID_POINTER;
  // The new value must not point into this record's own value, since copy_text does not allow
  // overlap.
  copy_text(info->value, value, sizeof info->value);
  return 0;
}

// ---- Shapes ----

int TZ_shape_create(const HxCoordRef* coordref, HxShape** shape) { return map(HxShapeCreate(coordref, shape)); }
// Here dst is a shape that already exists, whereas TZ_shape_create takes the address of a pointer
// and fills it. The generate calls below also write into an existing shape.
int TZ_shape_duplicate(const HxShape* src, HxShape* dst) { return map(HxShapeDuplicate(src, dst)); }
void TZ_shape_free(HxShape* shape) { HxShapeFree(shape); }
void TZ_shape_free_array(int32_t count, HxShape** shapes) {
  // A null array ends here and never reaches the library; the count is passed on unchecked.
  if (shapes != nullptr) HxShapeFreeArray(count, shapes);
}
// The z and m values travel in arrays of their own beside the points. They are handed on as given,
// null included, and no count or offset is checked at this level.
int TZ_shape_generate_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
                           const double* z, const double* m, HxShape* shape) {
  return map(HxShapeGenerateLine(num_points, num_parts, part_offsets, points, z, m, shape));
}
int TZ_shape_generate_point(int32_t num_points, const HxPoint* points, const double* z, const double* m,
                            HxShape* shape) {
  return map(HxShapeGeneratePoint(num_points, points, z, m, shape));
}
int TZ_shape_generate_polygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const HxPoint* points,
                              const double* z, const double* m, HxShape* shape) {
  return map(HxShapeGeneratePolygon(num_points, num_parts, part_offsets, points, z, m, shape));
}
int TZ_shape_generate_rectangle(const HxShapeEnvelope* env, HxShape* shape) {
  return map(HxShapeGenerateRectangle(env, shape));
}
int TZ_shape_generate_simple_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                                  const HxPoint* points, const double* z, const double* m, HxShape* shape) {
  return map(HxShapeGenerateSimpleLine(num_points, num_parts, part_offsets, points, z, m, shape));
}
int TZ_shape_generate_label_point(const HxShape* polygon, HxShape* point) {
  return map(HxShapeGenerateLabelPoint(polygon, point));
}
// The source is const and the result goes to out, while TZ_shape_set_coordref works on the shape
// it is given. The transformation is an untyped pointer, so the compiler cannot catch a wrong one.
int TZ_shape_change_coordref(const HxShape* shape, const HxCoordRef* coordref, void* transformation, HxShape* out) {
  return map(HxShapeChangeCoordRef(shape, coordref, transformation, out));
}
int TZ_shape_get_coordref(const HxShape* shape, HxCoordRef* coordref) {
  return map(HxShapeGetCoordRef(shape, coordref));
}
int TZ_shape_set_coordref(HxShape* shape, const HxCoordRef* coordref) {
  return map(HxShapeSetCoordRef(shape, coordref));
}
// None of the five output arrays comes with a capacity, so the caller has to size them before the
// call, for which the part and point counts can be asked for first.
int TZ_shape_get_all_points(const HxShape* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                            HxPoint* points, double* z, double* m) {
  return map(HxShapeGetAllPoints(shape, order, part_offsets, subpart_offsets, points, z, m));
}
int TZ_shape_get_area(const HxShape* shape, double* area, double* length) {
  return map(HxShapeGetArea(shape, area, length));
}
int TZ_shape_get_extent(const HxShape* shape, int32_t part, HxShapeEnvelope* env) {
  return map(HxShapeGetExtent(shape, part, env));
}
// The engine finds these entries by name, so the spelling Mrange must stay even though the libhx
// call writes MRange; the same goes for Zrange.
int TZ_shape_get_Mrange(const HxShape* shape, int32_t part, double* minm, double* maxm) {
  return map(HxShapeGetMRange(shape, part, minm, maxm));
}
int TZ_shape_get_num_parts(const HxShape* shape, int32_t* num_parts, int32_t* num_subparts) {
  return map(HxShapeGetNumParts(shape, num_parts, num_subparts));
}
int TZ_shape_get_num_points(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points) {
  return map(HxShapeGetNumPoints(shape, part, subpart, num_points));
}
int TZ_shape_get_num_subparts(const HxShape* shape, int32_t part, int32_t* num_subparts) {
  return map(HxShapeGetNumSubParts(shape, part, num_subparts));
}
int TZ_shape_get_points(const HxShape* shape, int32_t part, int32_t subpart, int32_t* num_points, HxPoint* points,
                        double* z, double* m) {
  return map(HxShapeGetPoints(shape, part, subpart, num_points, points, z, m));
}
int TZ_shape_get_type(const HxShape* shape, int32_t* type) { return map(HxShapeGetType(shape, type)); }
int TZ_shape_get_Zrange(const HxShape* shape, int32_t part, double* minz, double* maxz) {
  return map(HxShapeGetZRange(shape, part, minz, maxz));
}
// In this group the return value is the answer itself: 0 means no, not success, and there is no
// separate way to report an error.
int TZ_shape_is_3D(const HxShape* shape) { return yes_no(HxShapeIs3D(shape)); }
int TZ_shape_is_line(const HxShape* shape) { return yes_no(HxShapeIsLine(shape)); }
int TZ_shape_is_measured(const HxShape* shape) { return yes_no(HxShapeIsMeasured(shape)); }
int TZ_shape_is_multipart(const HxShape* shape) { return yes_no(HxShapeIsMultipart(shape)); }
int TZ_shape_is_nil(const HxShape* shape) { return yes_no(HxShapeIsNil(shape)); }
int TZ_shape_is_point(const HxShape* shape) { return yes_no(HxShapeIsPoint(shape)); }
int TZ_shape_is_polygon(const HxShape* shape) { return yes_no(HxShapeIsPolygon(shape)); }
int TZ_shape_is_simple_line(const HxShape* shape) { return yes_no(HxShapeIsSimpleLine(shape)); }
// This one changes the shape and returns a status, so it goes through map although it stands
// beside the questions.
int TZ_shape_make_nil(HxShape* shape) { return map(HxShapeMakeNil(shape)); }

// ---- Coordinate references ----

int TZ_coordref_create(HxCoordRef** coordref) { return map(HxCoordRefCreate(coordref)); }
void TZ_coordref_free(HxCoordRef* coordref) { HxCoordRefFree(coordref); }
int TZ_coordref_duplicate(const HxCoordRef* src, HxCoordRef* dst) { return map(HxCoordRefDuplicate(src, dst)); }
int TZ_coordref_get_coordsys(HxCoordRef* coordref, RqCoordSys** coordsys) {
  return map(HxCoordRefGetCoordSys(coordref, coordsys));
}
// No buffer size is passed, so the caller must provide enough room for the longest description the
// library can write.
int TZ_coordref_get_description(const HxCoordRef* coordref, char* description) {
  return map(HxCoordRefGetDescription(coordref, description));
}
int TZ_coordref_get_id(HxCoordRef* coordref, int32_t* id) { return map(HxCoordRefGetId(coordref, id)); }
int TZ_coordref_get_m(const HxCoordRef* coordref, double* falsem, double* munits) {
  return map(HxCoordRefGetM(coordref, falsem, munits));
}
int TZ_coordref_get_m_range(const HxCoordRef* coordref, double* minm, double* maxm) {
  return map(HxCoordRefGetMRange(coordref, minm, maxm));
}
int TZ_coordref_get_xy(const HxCoordRef* coordref, double* falsex, double* falsey, double* xyunits) {
  return map(HxCoordRefGetXY(coordref, falsex, falsey, xyunits));
}
int TZ_coordref_get_xy_envelope(const HxCoordRef* coordref, HxShapeEnvelope* env) {
  return map(HxCoordRefGetXYEnvelope(coordref, env));
}
int TZ_coordref_get_z(const HxCoordRef* coordref, double* falsez, double* zunits) {
  return map(HxCoordRefGetZ(coordref, falsez, zunits));
}
int TZ_coordref_get_z_range(const HxCoordRef* coordref, double* minz, double* maxz) {
  return map(HxCoordRefGetZRange(coordref, minz, maxz));
}
int TZ_coordref_get_precision(const HxCoordRef* coordref, int32_t* precision) {
  return map(HxCoordRefGetPrecision(coordref, precision));
}
int TZ_coordref_set_coordsys(HxCoordRef* coordref, const RqCoordSys* coordsys) {
  return map(HxCoordRefSetCoordSys(coordref, coordsys));
}
int TZ_coordref_set_by_description(HxCoordRef* coordref, const char* description) {
  return map(HxCoordRefSetByDescription(coordref, description));
}
// The id is not checked here; a refusal by the library reaches the caller as a mapped code.
int TZ_coordref_set_by_id(HxCoordRef* coordref, int32_t id) { return map(HxCoordRefSetById(coordref, id)); }
int TZ_coordref_set_m(HxCoordRef* coordref, double falsem, double munits) {
  return map(HxCoordRefSetM(coordref, falsem, munits));
}
// The minimum comes first, then the maximum. Both are doubles, as are the two values of
// TZ_coordref_set_m, so swapping them or calling the wrong setter compiles without a warning.
int TZ_coordref_set_m_by_range(HxCoordRef* coordref, double minm, double maxm) {
  return map(HxCoordRefSetMByRange(coordref, minm, maxm));
}
int TZ_coordref_set_xy(HxCoordRef* coordref, double falsex, double falsey, double xyunits) {
  return map(HxCoordRefSetXY(coordref, falsex, falsey, xyunits));
}
int TZ_coordref_set_xy_by_envelope(HxCoordRef* coordref, const HxShapeEnvelope* env) {
  return map(HxCoordRefSetXYByEnvelope(coordref, env));
}
int TZ_coordref_set_z(HxCoordRef* coordref, double falsez, double zunits) {
  return map(HxCoordRefSetZ(coordref, falsez, zunits));
}
int TZ_coordref_set_z_by_range(HxCoordRef* coordref, double minz, double maxz) {
  return map(HxCoordRefSetZByRange(coordref, minz, maxz));
}
int TZ_coordref_set_precision(HxCoordRef* coordref, int32_t precision) {
  return map(HxCoordRefSetPrecision(coordref, precision));
}

}  // extern "C"
