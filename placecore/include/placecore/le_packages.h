// le_packages.h: shape, coordinate-reference and property handles and the package tables they forward through.
// Every instance gets the client library's packages (libtze, loaded by name once per process); the engine also
// carries a default property package and the default shape and coordinate-reference packages over libhx, which an
// embedding application may install on its own instances.
//
// Handle operations: -66 for a null first handle, LE_PACKAGE_NOT_CONNECTED (-545) for a handle without package (or
// a package that lacks the slot), -1 for two handles of different packages, -65 for a null out parameter; otherwise
// the package's result passed on unchanged and nothing recorded. is_ operations answer the package's yes (non-zero)
// or no (0). Handles are owned by whoever created them; an attached handle never frees its native object.
#pragma once

#include "placecore/le_base.h"

extern "C" {

// The slots take points as a plain array of this struct, x before y, with z and m in separate
// arrays. Adding or reordering a member would shift every point a package reads or writes.
typedef struct LE_POINT {
  double x, y;
} LE_POINT;
// Used in both directions: an input of the rectangle and set-by-envelope operations, and filled in
// by the get operations. The two minimums come before the two maximums, so a positional
// initialiser must not alternate min and max.
typedef struct LE_ENVELOPE {
  double minx, miny, maxx, maxy;
} LE_ENVELOPE;

// Slot order fixed: the client library's entries "TZ_metadatainfo_<op>" are looked up into these slots.
typedef struct LE_PROPERTY_PACKAGE {
  int (*create)(void** native);
  void (*free)(void* native);
  // No buffer size travels with the call, so the package cannot stop at the end of a short buffer;
  // the caller has to supply the full length. The same holds for get_value.
  int (*get_property)(void* native, char* name);  // name: 32 bytes at least
  int (*get_value)(void* native, char* value);    // value: 256 bytes at least
  // The destination is passed as an object, not as an out pointer, so it must already have been
  // made by create of the same package.
  int (*duplicate)(void* source, void* destination);
  int (*set_property)(void* native, const char* name);
  int (*set_value)(void* native, const char* value);
} LE_PROPERTY_PACKAGE;

// Slot order fixed ("TZ_shape_<op>").
typedef struct LE_SHAPE_PACKAGE {
  // Takes the package's native coordinate reference, not an LE_COORDREF. Since it is a void
  // pointer, the compiler cannot notice an object of another package, which this package would
  // then read as its own.
  int (*create)(void* coordref, void** native);
  // Here duplicate stands before free, while in LE_COORDREF_PACKAGE free comes first. The tables
  // are filled by position, so an initialiser copied from one to the other would swap the two
  // operations.
  int (*duplicate)(void* source, void* destination);
  void (*free)(void* native);
  void (*free_array)(int32_t count, void** natives);
  // The points of all parts lie one after another in a single array, and part_offsets tells where
  // the parts divide it. The shape comes last and must exist already, as it is filled and not
  // created.
  int (*generate_line)(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const LE_POINT* points,
                       const double* z, const double* m, void* shape);
  int (*generate_point)(int32_t num_points, const LE_POINT* points, const double* z, const double* m, void* shape);
  int (*generate_polygon)(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const LE_POINT* points,
                          const double* z, const double* m, void* shape);
  int (*generate_rectangle)(const LE_ENVELOPE* envelope, void* shape);
  int (*generate_simple_line)(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                              const LE_POINT* points, const double* z, const double* m, void* shape);
  int (*generate_label_point)(void* polygon, void* point);
  // The result goes to a separate shape, which the caller creates beforehand; the signature has no
  // out pointer for a new one.
  int (*change_coordref)(void* shape, void* coordref, void* transformation, void* output);
  // Fills a coordinate reference the caller has created, unlike get_coordsys in the next table,
  // which hands back a pointer.
  int (*get_coordref)(void* shape, void* coordref);
  int (*set_coordref)(void* shape, void* coordref);
  // The signature carries no capacities. The caller must size the offset arrays from get_num_parts
  // and the coordinate arrays from get_num_points before calling.
  int (*get_all_points)(void* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets, LE_POINT* points,
                        double* z, double* m);
  int (*get_area)(void* shape, double* area, double* length);
  int (*get_extent)(void* shape, int32_t part, LE_ENVELOPE* envelope);
  int (*get_Mrange)(void* shape, int32_t part, double* minm, double* maxm);
  int (*get_num_parts)(void* shape, int32_t* num_parts, int32_t* num_subparts);
  int (*get_num_points)(void* shape, int32_t part, int32_t subpart, int32_t* num_points);
  int (*get_num_subparts)(void* shape, int32_t part, int32_t* num_subparts);
  int (*get_points)(void* shape, int32_t part, int32_t subpart, int32_t* num_points, LE_POINT* points, double* z,
                    double* m);
  int (*get_type)(void* shape, int32_t* type);
  int (*get_Zrange)(void* shape, int32_t part, double* minz, double* maxz);
  // From here to is_simple_line the result is the answer itself and not a status, so the usual
  // test for 0 as success would turn it round.
  int (*is_3D)(void* shape);
  int (*is_line)(void* shape);
  int (*is_measured)(void* shape);
  int (*is_multipart)(void* shape);
  int (*is_nil)(void* shape);
  int (*is_point)(void* shape);
  int (*is_polygon)(void* shape);
  int (*is_simple_line)(void* shape);
  // A status code again, 0 for success, although it follows the yes-or-no slots.
  int (*make_nil)(void* shape);
} LE_SHAPE_PACKAGE;

// Slot order fixed ("TZ_coordref_<op>").
typedef struct LE_COORDREF_PACKAGE {
  int (*create)(void** native);
  void (*free)(void* native);
  int (*duplicate)(void* source, void* destination);
  int (*get_coordsys)(void* coordref, void** coordsys);
  int (*get_description)(void* coordref, char* description);  // description: 8192 bytes
  int (*get_id)(void* coordref, int32_t* id);
  int (*get_m)(void* coordref, double* falsem, double* munits);
  // Describes the same dimension as get_m, by its limits instead of the falsem and munits pair.
  // The z slots come in the same two forms, and each form has its own setter.
  int (*get_m_range)(void* coordref, double* minm, double* maxm);
  int (*get_xy)(void* coordref, double* falsex, double* falsey, double* xyunits);
  int (*get_xy_envelope)(void* coordref, LE_ENVELOPE* envelope);
  int (*get_z)(void* coordref, double* falsez, double* zunits);
  int (*get_z_range)(void* coordref, double* minz, double* maxz);
  int (*get_precision)(void* coordref, int32_t* precision);
  int (*set_coordsys)(void* coordref, void* coordsys);
  int (*set_by_description)(void* coordref, const char* description);
  int (*set_by_id)(void* coordref, int32_t id);
  int (*set_m)(void* coordref, double falsem, double munits);
  int (*set_m_by_range)(void* coordref, double minm, double maxm);
  int (*set_xy)(void* coordref, double falsex, double falsey, double xyunits);
  int (*set_xy_by_envelope)(void* coordref, const LE_ENVELOPE* envelope);
  int (*set_z)(void* coordref, double falsez, double zunits);
  int (*set_z_by_range)(void* coordref, double minz, double maxz);
  int (*set_precision)(void* coordref, int32_t precision);
} LE_COORDREF_PACKAGE;

// Engine handles: the package's native object, the package, and whether the native object belongs to someone
// else (1 after an attach).
struct LE_SHAPE {
  void* native;
  // A pointer to the table, not a copy, so the table must outlive every handle that refers to it.
  // The field is called pkg in the other two handle types.
  const LE_SHAPE_PACKAGE* basic_pkg;
  // Must stay in step with native: a 0 beside a borrowed object would free what its owner still
  // uses, and a 1 beside an owned one would leak it.
  int32_t attached;
};
struct LE_COORDREF {
  void* native;
  const LE_COORDREF_PACKAGE* pkg;
  int32_t attached;
};
struct LE_PROPERTY {
  void* native;
  const LE_PROPERTY_PACKAGE* pkg;
  int32_t attached;
};

// The value limit counts characters without the terminator: 255 characters and one null make the
// 256 bytes that get_value requires.
enum { LE_MAX_PROP_NAME = 32, LE_MAX_PROP_VALUE = 255 };
// These are identifiers, not consecutive indexes. The value 4 is not among them, so
// LE_instance_set_package answers -1 for it.
enum { LE_PACKAGE_PROPERTY = 1, LE_PACKAGE_SHAPE = 2, LE_PACKAGE_COORDREF = 8 };

// The three client tables are not const because _LE_load_TZE_library fills them at run time; they
// are of use after that load has succeeded.
extern LE_PROPERTY_PACKAGE g_TZEPropertyPackage;
extern LE_SHAPE_PACKAGE g_TZEShapeBasicPackage;
extern LE_COORDREF_PACKAGE g_TZECoordrefPackage;
// The default tables are const, so their slots are set at initialisation and need no loading step
// to fill them.
extern const LE_PROPERTY_PACKAGE g_DEFAULTPropertyPackage;
extern const LE_SHAPE_PACKAGE g_DEFAULTShapeBasicPackage;
extern const LE_COORDREF_PACKAGE g_HxCoordRefPackageImpl;

// ---- Packages ----

// Slot 1 property, 2 shape, 8 coordinate reference: 0; -66 null instance; -1 any other slot.
int LE_instance_set_package(LE_INSTANCE* instance, int slot, const void* table);
// A handle carries its own package pointer, so installing another package on the instance does not
// redirect handles that already exist.
int LE_instance_set_package_property_TZE(LE_INSTANCE* instance);
int LE_instance_set_package_shape_basic_TZE(LE_INSTANCE* instance);
int LE_instance_set_package_coordref_TZE(LE_INSTANCE* instance);
int LE_instance_set_package_property_default(LE_INSTANCE* instance);
// Shapes are created with a native coordinate reference, so the shape and coordinate-reference
// packages of an instance need to belong together. Changing one usually means changing the other.
int LE_instance_set_package_shape_basic_default(LE_INSTANCE* instance);
int LE_instance_set_package_coordref_default(LE_INSTANCE* instance);
// Loads the client library "tze" once per process under the master lock and fills its three tables. 0, -1.
int _LE_load_TZE_library(void);
// The client code of a libhx result (0 stays 0; unmapped codes -1).
int LE_hx_to_tze(int code);

// ---- Shapes ----
int LE_shape_create(LE_INSTANCE* instance, LE_COORDREF* coordref, LE_SHAPE** shape);
// There is no instance argument; the example supplies the package, which lets code holding just a
// handle make a compatible one.
int LE_shape_create_by_example(LE_SHAPE* example, LE_COORDREF* coordref, LE_SHAPE** shape);
void LE_shape_free(LE_SHAPE* shape);
// The native object must come from the handle's own package and stay alive while the handle is in
// use, since the handle does not keep it alive.
int LE_shape_attach_handle(LE_SHAPE* shape, void* native);
// The pointer is borrowed. When the handle owns the object, the pointer is dead once LE_shape_free
// has run.
int LE_shape_get_native_handle(LE_SHAPE* shape, void** native);
int LE_shape_duplicate(LE_SHAPE* source, LE_SHAPE* destination);
int LE_shape_generate_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const LE_POINT* points,
                           const double* z, const double* m, LE_SHAPE* shape);
int LE_shape_generate_point(int32_t num_points, const LE_POINT* points, const double* z, const double* m,
                            LE_SHAPE* shape);
int LE_shape_generate_polygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                              const LE_POINT* points, const double* z, const double* m, LE_SHAPE* shape);
int LE_shape_generate_rectangle(const LE_ENVELOPE* envelope, LE_SHAPE* shape);
int LE_shape_generate_simple_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                                  const LE_POINT* points, const double* z, const double* m, LE_SHAPE* shape);
int LE_shape_generate_label_point(LE_SHAPE* polygon, LE_SHAPE* point);
// The transformation has no engine handle type and is given as a native pointer, so the package
// check on handles cannot cover it.
int LE_shape_change_coordref(LE_SHAPE* shape, LE_COORDREF* coordref, void* transformation, LE_SHAPE* output);
int LE_shape_get_coordref(LE_SHAPE* shape, LE_COORDREF* coordref);
int LE_shape_set_coordref(LE_SHAPE* shape, LE_COORDREF* coordref);
int LE_shape_get_all_points(LE_SHAPE* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                            LE_POINT* points, double* z, double* m);
int LE_shape_get_area(LE_SHAPE* shape, double* area, double* length);
int LE_shape_get_extent(LE_SHAPE* shape, int32_t part, LE_ENVELOPE* envelope);
int LE_shape_get_Mrange(LE_SHAPE* shape, int32_t part, double* minm, double* maxm);
int LE_shape_get_num_parts(LE_SHAPE* shape, int32_t* num_parts, int32_t* num_subparts);
int LE_shape_get_num_points(LE_SHAPE* shape, int32_t part, int32_t subpart, int32_t* num_points);
int LE_shape_get_num_subparts(LE_SHAPE* shape, int32_t part, int32_t* num_subparts);
int LE_shape_get_points(LE_SHAPE* shape, int32_t part, int32_t subpart, int32_t* num_points, LE_POINT* points,
                        double* z, double* m);
int LE_shape_get_type(LE_SHAPE* shape, int32_t* type);
int LE_shape_get_Zrange(LE_SHAPE* shape, int32_t part, double* minz, double* maxz);
int LE_shape_is_3D(LE_SHAPE* shape);
int LE_shape_is_line(LE_SHAPE* shape);
int LE_shape_is_measured(LE_SHAPE* shape);
int LE_shape_is_multipart(LE_SHAPE* shape);
int LE_shape_is_nil(LE_SHAPE* shape);
int LE_shape_is_point(LE_SHAPE* shape);
int LE_shape_is_polygon(LE_SHAPE* shape);
int LE_shape_is_simple_line(LE_SHAPE* shape);
int LE_shape_make_nil(LE_SHAPE* shape);

// ---- Coordinate references ----
int LE_coordref_create(LE_INSTANCE* instance, LE_COORDREF** coordref);
int LE_coordref_create_by_example(LE_COORDREF* example, LE_COORDREF** coordref);
void LE_coordref_free(LE_COORDREF* coordref);
int LE_coordref_attach_handle(LE_COORDREF* coordref, void* native);
int LE_coordref_get_native_handle(LE_COORDREF* coordref, void** native);
int LE_coordref_duplicate(LE_COORDREF* source, LE_COORDREF* destination);
// Returns a native pointer that has meaning to this handle's package alone; pass it to
// LE_coordref_set_coordsys just for handles of that same package.
int LE_coordref_get_coordsys(LE_COORDREF* coordref, void** coordsys);
// The buffer needs the 8192 bytes named at the package slot, as its length is not passed.
int LE_coordref_get_description(LE_COORDREF* coordref, char* description);
int LE_coordref_get_id(LE_COORDREF* coordref, int32_t* id);
int LE_coordref_get_m(LE_COORDREF* coordref, double* falsem, double* munits);
int LE_coordref_get_m_range(LE_COORDREF* coordref, double* minm, double* maxm);
int LE_coordref_get_xy(LE_COORDREF* coordref, double* falsex, double* falsey, double* xyunits);
int LE_coordref_get_xy_envelope(LE_COORDREF* coordref, LE_ENVELOPE* envelope);
int LE_coordref_get_z(LE_COORDREF* coordref, double* falsez, double* zunits);
int LE_coordref_get_z_range(LE_COORDREF* coordref, double* minz, double* maxz);
int LE_coordref_get_precision(LE_COORDREF* coordref, int32_t* precision);
int LE_coordref_set_coordsys(LE_COORDREF* coordref, void* coordsys);
int LE_coordref_set_by_description(LE_COORDREF* coordref, const char* description);
int LE_coordref_set_by_id(LE_COORDREF* coordref, int32_t id);
int LE_coordref_set_m(LE_COORDREF* coordref, double falsem, double munits);
int LE_coordref_set_m_by_range(LE_COORDREF* coordref, double minm, double maxm);
int LE_coordref_set_xy(LE_COORDREF* coordref, double falsex, double falsey, double xyunits);
int LE_coordref_set_xy_by_envelope(LE_COORDREF* coordref, const LE_ENVELOPE* envelope);
int LE_coordref_set_z(LE_COORDREF* coordref, double falsez, double zunits);
int LE_coordref_set_z_by_range(LE_COORDREF* coordref, double minz, double maxz);
int LE_coordref_set_precision(LE_COORDREF* coordref, int32_t precision);

// ---- Properties ----
int LE_property_create(LE_INSTANCE* instance, LE_PROPERTY** property);
int LE_property_create_by_example(LE_PROPERTY* example, LE_PROPERTY** property);
void LE_property_free(LE_PROPERTY* property);
int LE_property_attach_handle(LE_PROPERTY* property, void* native);
// Needs a buffer of at least 32 bytes, and LE_property_get_value one of at least 256; neither
// length is checked against an argument.
int LE_property_get_property(LE_PROPERTY* property, char* name);
int LE_property_get_value(LE_PROPERTY* property, char* value);
int LE_property_duplicate(LE_PROPERTY* source, LE_PROPERTY* destination);
int LE_property_set_property(LE_PROPERTY* property, const char* name);
int LE_property_set_value(LE_PROPERTY* property, const char* value);

}  // extern "C"
