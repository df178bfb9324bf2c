// default_packages.cpp: the engine's second shape and coordinate-reference packages, whose slots call libhx directly
// with their arguments unchanged and map its results to client codes (LE_hx_to_tze); installed only by an
// application that asks for them on its own instances.
#include "hx/hx.h"
#include "placecore/le_packages.h"

namespace {

// Natives of these packages are libhx records.
HxShape* S(void* p) { return static_cast<HxShape*>(p); }
// Like S, this is an unchecked cast: it compiles for whatever pointer it is given, so a slot that
// receives a record of another kind fails inside libhx and not here. Null stays null and is passed
// on.
HxCoordRef* C(void* p) { return static_cast<HxCoordRef*>(p); }
// Nothing is copied: libhx reads the caller's array in place and steps through it by
// sizeof(HxPoint). The two records must therefore agree in size as well as in layout. With 16
// bytes against 24, for instance, the second point would be read from the middle of the first.
const HxPoint* P(const LE_POINT* p) { return reinterpret_cast<const HxPoint*>(p); }
// Serves envelopes that are only read. The result is const, so slots that let libhx fill an
// envelope spell out their own cast.
const HxShapeEnvelope* E(const LE_ENVELOPE* e) { return reinterpret_cast<const HxShapeEnvelope*>(e); }
// Stops the build when a size differs, but compares sizes alone. Two members of one type that
// change places in either record would still pass, so the member order has to be kept equal by
// hand.
static_assert(sizeof(LE_POINT) == sizeof(HxPoint) && sizeof(LE_ENVELOPE) == sizeof(HxShapeEnvelope));

// libhx writes the new record straight into the caller's pointer through the cast of native. The
// coordref is taken to be an HxCoordRef, such as DEFAULT_coordref_create yields, so a record from
// a package with other natives must not be passed.
int DEFAULT_shape_create(void* coordref, void** native) {
  return LE_hx_to_tze(HxShapeCreate(static_cast<const HxCoordRef*>(coordref), reinterpret_cast<HxShape**>(native)));
}
// The destination is a record and not the address of a pointer, so no new handle can come back.
// The caller makes the destination with the create slot first.
int DEFAULT_shape_duplicate(void* source, void* destination) {
  return LE_hx_to_tze(HxShapeDuplicate(S(source), S(destination)));
}
// Returns nothing, so a caller learns of no failure here.
void DEFAULT_shape_free(void* shape) { HxShapeFree(S(shape)); }
// A null array is skipped whatever the count. With an array present, the count and its entries go
// on unexamined, so the count must match the number of handles in the array.
void DEFAULT_shape_free_array(int32_t count, void** shapes) {
  if (shapes != nullptr) HxShapeFreeArray(count, reinterpret_cast<HxShape**>(shapes));
}
// Counts are not compared with the arrays here, and null z or m is passed on as null. The result
// goes into shape, which must exist already because only its pointer is handed over.
int DEFAULT_shape_generate_line(int32_t n, int32_t parts, const int32_t* offsets, const LE_POINT* points,
                                const double* z, const double* m, void* shape) {
  return LE_hx_to_tze(HxShapeGenerateLine(n, parts, offsets, P(points), z, m, S(shape)));
}
// The only multi-point generator here without parts and offsets; the points are read in place
// through P.
int DEFAULT_shape_generate_point(int32_t n, const LE_POINT* points, const double* z, const double* m, void* shape) {
  return LE_hx_to_tze(HxShapeGeneratePoint(n, P(points), z, m, S(shape)));
}
// Has the same signature as the line and simple line generators, so the compiler can't tell them
// apart. The libhx function called and the position in the package table are all that make this
// slot the polygon one.
int DEFAULT_shape_generate_polygon(int32_t n, int32_t parts, const int32_t* offsets, const LE_POINT* points,
                                   const double* z, const double* m, void* shape) {
  return LE_hx_to_tze(HxShapeGeneratePolygon(n, parts, offsets, P(points), z, m, S(shape)));
}
// The envelope is read in place through E, and the shape must have been made beforehand.
int DEFAULT_shape_generate_rectangle(const LE_ENVELOPE* envelope, void* shape) {
  return LE_hx_to_tze(HxShapeGenerateRectangle(E(envelope), S(shape)));
}
int DEFAULT_shape_generate_simple_line(int32_t n, int32_t parts, const int32_t* offsets, const LE_POINT* points,
                                       const double* z, const double* m, void* shape) {
  return LE_hx_to_tze(HxShapeGenerateSimpleLine(n, parts, offsets, P(points), z, m, S(shape)));
}
// Both handles are void pointers, so exchanging them compiles. The polygon is the source and comes
// first, the record that takes the point second.
int DEFAULT_shape_generate_label_point(void* polygon, void* point) {
  return LE_hx_to_tze(HxShapeGenerateLabelPoint(S(polygon), S(point)));
}
// The transformation is the one handle passed without a cast. C++ does not turn a void pointer
// into a typed one by itself, so the libhx parameter has to be a void pointer too. The result goes
// to output, a record the caller supplies.
int DEFAULT_shape_change_coordref(void* shape, void* coordref, void* transformation, void* output) {
  return LE_hx_to_tze(HxShapeChangeCoordRef(S(shape), C(coordref), transformation, S(output)));
}
// The coordref is a record supplied by the caller, not the address of a pointer, so it must be
// made before this call.
int DEFAULT_shape_get_coordref(void* shape, void* coordref) {
  return LE_hx_to_tze(HxShapeGetCoordRef(S(shape), C(coordref)));
}
// Takes the same argument types as the get slot above while data flows the other way, so
// exchanging the two in the table would compile.
int DEFAULT_shape_set_coordref(void* shape, void* coordref) {
  return LE_hx_to_tze(HxShapeSetCoordRef(S(shape), C(coordref)));
}
// No array capacity is passed, so the caller must provide enough room beforehand, sized from the
// part, subpart and point counts that other slots of this package report.
int DEFAULT_shape_get_all_points(void* shape, int32_t order, int32_t* parts, int32_t* subparts, LE_POINT* points,
                                 double* z, double* m) {
  // P can't be used here because it yields a pointer to const, and libhx has to write the points.
  // They land directly in the caller's array.
  return LE_hx_to_tze(HxShapeGetAllPoints(S(shape), order, parts, subparts, reinterpret_cast<HxPoint*>(points), z, m));
}
int DEFAULT_shape_get_area(void* shape, double* area, double* length) {
  return LE_hx_to_tze(HxShapeGetArea(S(shape), area, length));
}
// The part number goes to libhx as it is, with no shift of its base, and the envelope is filled in
// place.
int DEFAULT_shape_get_extent(void* shape, int32_t part, LE_ENVELOPE* envelope) {
  return LE_hx_to_tze(HxShapeGetExtent(S(shape), part, reinterpret_cast<HxShapeEnvelope*>(envelope)));
}
// The minimum comes before the maximum. Both are plain double pointers, so a swap would go
// unnoticed by the compiler.
int DEFAULT_shape_get_Mrange(void* shape, int32_t part, double* minm, double* maxm) {
  return LE_hx_to_tze(HxShapeGetMRange(S(shape), part, minm, maxm));
}
int DEFAULT_shape_get_num_parts(void* shape, int32_t* parts, int32_t* subparts) {
  return LE_hx_to_tze(HxShapeGetNumParts(S(shape), parts, subparts));
}
// Gives one count for the chosen part and subpart. The caller can use it to size the arrays for
// DEFAULT_shape_get_points.
int DEFAULT_shape_get_num_points(void* shape, int32_t part, int32_t subpart, int32_t* n) {
  return LE_hx_to_tze(HxShapeGetNumPoints(S(shape), part, subpart, n));
}
int DEFAULT_shape_get_num_subparts(void* shape, int32_t part, int32_t* n) {
  return LE_hx_to_tze(HxShapeGetNumSubParts(S(shape), part, n));
}
// Here n goes by address, while the generate slots take it by value, so libhx can write to it. The
// arrays come without any other capacity.
int DEFAULT_shape_get_points(void* shape, int32_t part, int32_t subpart, int32_t* n, LE_POINT* points, double* z,
                             double* m) {
  return LE_hx_to_tze(HxShapeGetPoints(S(shape), part, subpart, n, reinterpret_cast<HxPoint*>(points), z, m));
}
// Only the return code is mapped. The type itself reaches the client as the number libhx wrote,
// and the same holds for the other values that come back through pointers.
int DEFAULT_shape_get_type(void* shape, int32_t* type) { return LE_hx_to_tze(HxShapeGetType(S(shape), type)); }
int DEFAULT_shape_get_Zrange(void* shape, int32_t part, double* minz, double* maxz) {
  return LE_hx_to_tze(HxShapeGetZRange(S(shape), part, minz, maxz));
}
// The predicates have no out parameter: their answer is the return value, and it passes through
// LE_hx_to_tze like an error code. A change to that mapping therefore affects these answers too.
int DEFAULT_shape_is_3D(void* shape) { return LE_hx_to_tze(HxShapeIs3D(S(shape))); }
int DEFAULT_shape_is_line(void* shape) { return LE_hx_to_tze(HxShapeIsLine(S(shape))); }
int DEFAULT_shape_is_measured(void* shape) { return LE_hx_to_tze(HxShapeIsMeasured(S(shape))); }
int DEFAULT_shape_is_multipart(void* shape) { return LE_hx_to_tze(HxShapeIsMultipart(S(shape))); }
int DEFAULT_shape_is_nil(void* shape) { return LE_hx_to_tze(HxShapeIsNil(S(shape))); }
int DEFAULT_shape_is_point(void* shape) { return LE_hx_to_tze(HxShapeIsPoint(S(shape))); }
int DEFAULT_shape_is_polygon(void* shape) { return LE_hx_to_tze(HxShapeIsPolygon(S(shape))); }
int DEFAULT_shape_is_simple_line(void* shape) { return LE_hx_to_tze(HxShapeIsSimpleLine(S(shape))); }
// Works on the record in place, so the handle the client holds stays the same.
int DEFAULT_shape_make_nil(void* shape) { return LE_hx_to_tze(HxShapeMakeNil(S(shape))); }
// Takes the address of the caller's pointer, which libhx fills. The record is released through
// DEFAULT_coordref_free.
int DEFAULT_coordref_create(void** native) {
  return LE_hx_to_tze(HxCoordRefCreate(reinterpret_cast<HxCoordRef**>(native)));
}
void DEFAULT_coordref_free(void* coordref) { HxCoordRefFree(C(coordref)); }
int DEFAULT_coordref_duplicate(void* source, void* destination) {
  return LE_hx_to_tze(HxCoordRefDuplicate(C(source), C(destination)));
}
// The coordinate system is an RqCoordSys and not an Hx record, so it must not be given to the free
// or duplicate slots of this package.
int DEFAULT_coordref_get_coordsys(void* coordref, void** coordsys) {
  return LE_hx_to_tze(HxCoordRefGetCoordSys(C(coordref), reinterpret_cast<RqCoordSys**>(coordsys)));
}
// The buffer's size is not passed, so neither this function nor libhx can learn it from the call.
// The caller must supply room for the longest description it may get.
int DEFAULT_coordref_get_description(void* coordref, char* description) {
  return LE_hx_to_tze(HxCoordRefGetDescription(C(coordref), description));
}
int DEFAULT_coordref_get_id(void* coordref, int32_t* id) { return LE_hx_to_tze(HxCoordRefGetId(C(coordref), id)); }
// Shares its signature with the m range, z and z range getters. These four can be mixed up in the
// table without a compile error.
int DEFAULT_coordref_get_m(void* coordref, double* a, double* b) {
  return LE_hx_to_tze(HxCoordRefGetM(C(coordref), a, b));
}
int DEFAULT_coordref_get_m_range(void* coordref, double* a, double* b) {
  return LE_hx_to_tze(HxCoordRefGetMRange(C(coordref), a, b));
}
int DEFAULT_coordref_get_xy(void* coordref, double* a, double* b, double* c) {
  return LE_hx_to_tze(HxCoordRefGetXY(C(coordref), a, b, c));
}
int DEFAULT_coordref_get_xy_envelope(void* coordref, LE_ENVELOPE* envelope) {
  return LE_hx_to_tze(HxCoordRefGetXYEnvelope(C(coordref), reinterpret_cast<HxShapeEnvelope*>(envelope)));
}
int DEFAULT_coordref_get_z(void* coordref, double* a, double* b) {
  return LE_hx_to_tze(HxCoordRefGetZ(C(coordref), a, b));
}
int DEFAULT_coordref_get_z_range(void* coordref, double* a, double* b) {
  return LE_hx_to_tze(HxCoordRefGetZRange(C(coordref), a, b));
}
int DEFAULT_coordref_get_precision(void* coordref, int32_t* precision) {
  return LE_hx_to_tze(HxCoordRefGetPrecision(C(coordref), precision));
}
// The cast adds const, so libhx gets the coordinate system for reading only. It must be an
// RqCoordSys, the kind DEFAULT_coordref_get_coordsys hands out.
int DEFAULT_coordref_set_coordsys(void* coordref, void* coordsys) {
  return LE_hx_to_tze(HxCoordRefSetCoordSys(C(coordref), static_cast<const RqCoordSys*>(coordsys)));
}
int DEFAULT_coordref_set_by_description(void* coordref, const char* description) {
  return LE_hx_to_tze(HxCoordRefSetByDescription(C(coordref), description));
}
int DEFAULT_coordref_set_by_id(void* coordref, int32_t id) { return LE_hx_to_tze(HxCoordRefSetById(C(coordref), id)); }
// Takes the values in the order in which DEFAULT_coordref_get_m returns them. The by-range slot
// below has the same signature but calls another libhx function, so the two are not
// interchangeable.
int DEFAULT_coordref_set_m(void* coordref, double a, double b) {
  return LE_hx_to_tze(HxCoordRefSetM(C(coordref), a, b));
}
int DEFAULT_coordref_set_m_by_range(void* coordref, double a, double b) {
  return LE_hx_to_tze(HxCoordRefSetMByRange(C(coordref), a, b));
}
int DEFAULT_coordref_set_xy(void* coordref, double a, double b, double c) {
  return LE_hx_to_tze(HxCoordRefSetXY(C(coordref), a, b, c));
}
// Reads the limits from one envelope, where DEFAULT_coordref_set_xy takes three separate numbers.
int DEFAULT_coordref_set_xy_by_envelope(void* coordref, const LE_ENVELOPE* envelope) {
  return LE_hx_to_tze(HxCoordRefSetXYByEnvelope(C(coordref), E(envelope)));
}
int DEFAULT_coordref_set_z(void* coordref, double a, double b) {
  return LE_hx_to_tze(HxCoordRefSetZ(C(coordref), a, b));
}
int DEFAULT_coordref_set_z_by_range(void* coordref, double a, double b) {
  return LE_hx_to_tze(HxCoordRefSetZByRange(C(coordref), a, b));
}
int DEFAULT_coordref_set_precision(void* coordref, int32_t precision) {
  return LE_hx_to_tze(HxCoordRefSetPrecision(C(coordref), precision));
}

}  // namespace

extern "C" {

// The slots are filled by position, so this order must follow the members of LE_SHAPE_PACKAGE
// exactly. A wrong signature stops the build, but neighbours of equal signature, such as the
// predicates, can change places silently. A list that is too short leaves its last slots null.
const LE_SHAPE_PACKAGE g_DEFAULTShapeBasicPackage = {DEFAULT_shape_create,
                                                     DEFAULT_shape_duplicate,
                                                     DEFAULT_shape_free,
                                                     DEFAULT_shape_free_array,
                                                     DEFAULT_shape_generate_line,
                                                     DEFAULT_shape_generate_point,
                                                     DEFAULT_shape_generate_polygon,
                                                     DEFAULT_shape_generate_rectangle,
                                                     DEFAULT_shape_generate_simple_line,
                                                     DEFAULT_shape_generate_label_point,
                                                     DEFAULT_shape_change_coordref,
                                                     DEFAULT_shape_get_coordref,
                                                     DEFAULT_shape_set_coordref,
                                                     DEFAULT_shape_get_all_points,
                                                     DEFAULT_shape_get_area,
                                                     DEFAULT_shape_get_extent,
                                                     DEFAULT_shape_get_Mrange,
                                                     DEFAULT_shape_get_num_parts,
                                                     DEFAULT_shape_get_num_points,
                                                     DEFAULT_shape_get_num_subparts,
                                                     DEFAULT_shape_get_points,
                                                     DEFAULT_shape_get_type,
                                                     DEFAULT_shape_get_Zrange,
                                                     DEFAULT_shape_is_3D,
                                                     DEFAULT_shape_is_line,
                                                     DEFAULT_shape_is_measured,
                                                     DEFAULT_shape_is_multipart,
                                                     DEFAULT_shape_is_nil,
                                                     DEFAULT_shape_is_point,
                                                     DEFAULT_shape_is_polygon,
                                                     DEFAULT_shape_is_simple_line,
                                                     DEFAULT_shape_make_nil};

// Filled by position as well, but in this record free comes before duplicate, whereas the shape
// package has duplicate first. An entry must not be placed by analogy with the other table.
const LE_COORDREF_PACKAGE g_HxCoordRefPackageImpl = {DEFAULT_coordref_create,
                                                     DEFAULT_coordref_free,
                                                     DEFAULT_coordref_duplicate,
                                                     DEFAULT_coordref_get_coordsys,
                                                     DEFAULT_coordref_get_description,
                                                     DEFAULT_coordref_get_id,
                                                     DEFAULT_coordref_get_m,
                                                     DEFAULT_coordref_get_m_range,
                                                     DEFAULT_coordref_get_xy,
                                                     DEFAULT_coordref_get_xy_envelope,
                                                     DEFAULT_coordref_get_z,
                                                     DEFAULT_coordref_get_z_range,
                                                     DEFAULT_coordref_get_precision,
                                                     DEFAULT_coordref_set_coordsys,
                                                     DEFAULT_coordref_set_by_description,
                                                     DEFAULT_coordref_set_by_id,
                                                     DEFAULT_coordref_set_m,
                                                     DEFAULT_coordref_set_m_by_range,
                                                     DEFAULT_coordref_set_xy,
                                                     DEFAULT_coordref_set_xy_by_envelope,
                                                     DEFAULT_coordref_set_z,
                                                     DEFAULT_coordref_set_z_by_range,
                                                     DEFAULT_coordref_set_precision};

// Call it after LE_instance_init, which installs the TZE packages, and before shapes are made on
// the instance. The slots cast each native to HxShape, so one made through a package with other
// natives would be misread.
int LE_instance_set_package_shape_basic_default(LE_INSTANCE* instance) {
  // A null instance is refused here, before LE_instance_set_package is reached.
  if (instance == nullptr) return LE_INVALID_VALUE;
  return LE_instance_set_package(instance, LE_PACKAGE_SHAPE, &g_DEFAULTShapeBasicPackage);
}

// Independent of the shape setter: neither installs the other's package. An application that wants
// the shape package here normally needs both, because the shape slots cast coordrefs to
// HxCoordRef.
int LE_instance_set_package_coordref_default(LE_INSTANCE* instance) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  return LE_instance_set_package(instance, LE_PACKAGE_COORDREF, &g_HxCoordRefPackageImpl);
}

}  // extern "C"
