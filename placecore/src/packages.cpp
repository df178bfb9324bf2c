// packages.cpp: engine handles of shapes, coordinate references and properties that forward each call through the
// package table they were made with; the client library's tables, filled by name once per process; the default
// property package; the mapping of libhx codes to client codes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_packages.h"

extern "C" {
// These tables stay zeroed until _LE_load_TZE_library fills them. Instances and handles keep their
// addresses rather than copies, so the tables must stay in place for as long as any handle uses
// them.
LE_PROPERTY_PACKAGE g_TZEPropertyPackage = {};
LE_SHAPE_PACKAGE g_TZEShapeBasicPackage = {};
LE_COORDREF_PACKAGE g_TZECoordrefPackage = {};
}

namespace {

// Doubles as the mark that the tables are filled. It is set once under the master lock and then
// kept for the life of the process, because the slots point into that library.
void* g_tze_library = nullptr;

// The order must match the fields of LE_PROPERTY_PACKAGE, because fill stores by index and knows
// nothing of field names. A new entry goes in at the same place in both.
const char* const kPropertyEntries[] = {"create",    "free",         "get_property", "get_value",
                                        "duplicate", "set_property", "set_value"};
// Follows the field order of LE_SHAPE_PACKAGE. Two names swapped here would still compile, and
// calls would then reach a function with other parameters.
const char* const kShapeEntries[] = {"create",
                                     "duplicate",
                                     "free",
                                     "free_array",
                                     "generate_line",
                                     "generate_point",
                                     "generate_polygon",
                                     "generate_rectangle",
                                     "generate_simple_line",
                                     "generate_label_point",
                                     "change_coordref",
                                     "get_coordref",
                                     "set_coordref",
                                     "get_all_points",
                                     "get_area",
                                     "get_extent",
                                     "get_Mrange",
                                     "get_num_parts",
                                     "get_num_points",
                                     "get_num_subparts",
                                     "get_points",
                                     "get_type",
                                     "get_Zrange",
                                     "is_3D",
                                     "is_line",
                                     "is_measured",
                                     "is_multipart",
                                     "is_nil",
                                     "is_point",
                                     "is_polygon",
                                     "is_simple_line",
                                     "make_nil"};
// Follows the field order of LE_COORDREF_PACKAGE, which lists the getters before the setters.
const char* const kCoordrefEntries[] = {
    "create",    "free",           "duplicate",      "get_coordsys", "get_description",
    "get_id",    "get_m",          "get_m_range",    "get_xy",       "get_xy_envelope",
    "get_z",     "get_z_range",    "get_precision",  "set_coordsys", "set_by_description",
    "set_by_id", "set_m",          "set_m_by_range", "set_xy",       "set_xy_by_envelope",
    "set_z",     "set_z_by_range", "set_precision"};
// Compares the number of names with the number of pointer-sized slots, so a name or field added on
// one side only stops the build. It cannot detect a different order.
static_assert(sizeof(kPropertyEntries) / sizeof(char*) * sizeof(void*) == sizeof(LE_PROPERTY_PACKAGE));
static_assert(sizeof(kShapeEntries) / sizeof(char*) * sizeof(void*) == sizeof(LE_SHAPE_PACKAGE));
static_assert(sizeof(kCoordrefEntries) / sizeof(char*) * sizeof(void*) == sizeof(LE_COORDREF_PACKAGE));

// Fills a table of function slots in order from "<prefix><entry>"; a missing entry leaves its slot empty.
template <size_t N>
void fill(void* table, const char* prefix, const char* const (&entries)[N]) {
  // Treats the package struct as a plain array of pointers. This works only while each field is a
  // single function pointer of the size of void*.
  auto* slots = static_cast<void**>(table);
  for (size_t i = 0; i < N; ++i) {
    // The longest names, such as "TZ_coordref_set_by_description", have 30 characters, so 64 bytes
    // leave room. A longer name would be cut by snprintf and then looked up in its cut form.
    char symbol[64];
    std::snprintf(symbol, sizeof symbol, "%s%s", prefix, entries[i]);
    // An entry that is not found does not stop the loading. The empty slot is noticed at the first
    // call through it, which returns LE_PACKAGE_NOT_CONNECTED.
    slots[i] = _dyn_library_get_func(g_tze_library, symbol);
  }
}

// ---- Default property package: a 32-byte name and a 260-byte value ----

struct DefaultProperty {
  // Holds no pointers, so a zeroed record is a valid property with empty name and value, and a
  // byte copy is a full duplicate.
  char name[32];
  char value[260];
};

int default_create(void** native) {
  if (native == nullptr) return LE_INVALID_POINTER;
  *native = std::calloc(1, sizeof(DefaultProperty));
  return *native != nullptr ? 0 : -1;
}
// Takes exactly what default_create made with calloc. The record owns nothing further.
void default_free(void* native) { std::free(native); }
// The limit of 32 is that of the record, since the caller's buffer size is not passed. The caller
// must provide a buffer of at least 32 bytes.
int default_get_property(void* native, char* name) {
  if (native == nullptr || name == nullptr) return LE_INVALID_POINTER;
  estrncpy(name, static_cast<DefaultProperty*>(native)->name, 32);
  return 0;
}
// The limit is 255 here, the same as in default_set_value, although the field has 260 bytes. The
// caller's buffer must have room for that much.
int default_get_value(void* native, char* value) {
  if (native == nullptr || value == nullptr) return LE_INVALID_POINTER;
  estrncpy(value, static_cast<DefaultProperty*>(native)->value, 255);
  return 0;
}
// Overwrites an existing record and allocates nothing, so the destination must have come from
// default_create before.
int default_duplicate(void* source, void* destination) {
  if (source == nullptr || destination == nullptr) return LE_INVALID_POINTER;
  std::memcpy(destination, source, sizeof(DefaultProperty));
  return 0;
}
// The name is copied into the record, so the caller's string may go away after the call.
int default_set_property(void* native, const char* name) {
  if (native == nullptr || name == nullptr) return LE_INVALID_POINTER;
  estrncpy(static_cast<DefaultProperty*>(native)->name, name, 32);
  return 0;
}
// The value is copied as well, up to the limit of 255, which stays inside the 260-byte field.
int default_set_value(void* native, const char* value) {
  if (native == nullptr || value == nullptr) return LE_INVALID_POINTER;
  estrncpy(static_cast<DefaultProperty*>(native)->value, value, 255);
  return 0;
}

// The package a handle forwards through (a shape names its own basic_pkg).
const LE_SHAPE_PACKAGE*& package_of(LE_SHAPE* h) { return h->basic_pkg; }
// The overloads hide that the kinds name their package member differently, so one template can
// serve all of them. They return a reference because create_handle also assigns through it.
const LE_COORDREF_PACKAGE*& package_of(LE_COORDREF* h) { return h->pkg; }
const LE_PROPERTY_PACKAGE*& package_of(LE_PROPERTY* h) { return h->pkg; }

}  // namespace

// Forwarding checks: -66 null handle, -545 no package or an empty slot.
#define PACKAGE_CALL(h, slot, ...)                                                                   \
  do {                                                                                               \
    if ((h) == nullptr) return LE_INVALID_VALUE;                                                     \
    if (package_of(h) == nullptr || package_of(h)->slot == nullptr) return LE_PACKAGE_NOT_CONNECTED; \
    return package_of(h)->slot(__VA_ARGS__);                                                         \
  } while (0)

namespace {

// Creation shared by the three kinds, from the package of the instance or the example: the package's create of the
// native object (given native first, for a shape its reference's). The handle stays in *out when that create fails.
template <class Handle, class Package, class... Native>
int create_handle(const Package* package, Handle** out, Native... native) {
  *out = nullptr;
  // The output has been cleared by now, so a caller that ignores the code finds null and not an
  // old pointer.
  if (package == nullptr) return LE_FAIL(LE_PACKAGE_NOT_CONNECTED, "package != NULL");
  // Zeroed memory gives a null native and an attached flag of 0. free_handle relies on both when
  // creation stops halfway.
  auto* made = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
  if (made == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(handle)");
  *out = made;
  // Set before the native create runs, so a handle left behind by a failed create can still be
  // passed to free_handle.
  package_of(made) = package;
  // The caller already holds the handle at this point and has to free it, even though the code
  // reports a failure.
  if (package->create == nullptr) return LE_PACKAGE_NOT_CONNECTED;
  // For references and properties the pack is empty and the call is create(&native). For a shape
  // it becomes create(reference, &native).
  return package->create(native..., &made->native);
}

// The native object is freed with the handle unless it was attached (the caller's).
template <class Handle>
void free_handle(Handle* h) {
  // Null is accepted, so cleanup code may free handles that were never made.
  if (h == nullptr) return;
  // The native is released by the package that made it, because another library may use another
  // allocator. A missing package, native or free function skips this step, and the handle itself
  // is still freed below.
  if (package_of(h) != nullptr && !h->attached && h->native != nullptr && package_of(h)->free != nullptr)
    package_of(h)->free(h->native);
  std::free(h);
}

// Puts the caller's native object in place of the handle's own. The handle frees its own first and
// from then on only borrows, so the caller must keep the object alive while the handle is in use.
template <class Handle>
int attach_handle(Handle* h, void* native) {
  if (h == nullptr) return LE_INVALID_VALUE;
  // Only an object the handle made itself is released. On a second attach the flag is already 1,
  // so the first attached object is left to its owner.
  if (!h->attached && h->native != nullptr && package_of(h) != nullptr && package_of(h)->free != nullptr)
    package_of(h)->free(h->native);
  h->native = native;
  // The flag is not cleared again by this code, so a handle that was attached once does not free a
  // native object later on.
  h->attached = 1;
  return 0;
}

// Lends the native pointer without giving up ownership. It must not be freed by the caller, and
// for an object the handle made it ends with LE_shape_free or its counterpart.
template <class Handle>
int native_handle(Handle* h, void** native) {
  // The output is checked first, so with both arguments null the result is LE_INVALID_POINTER.
  if (native == nullptr) return LE_INVALID_POINTER;
  if (h == nullptr) return LE_INVALID_VALUE;
  *native = h->native;
  return 0;
}

// -1 for a destination of another package.
template <class Handle>
int duplicate_handle(Handle* source, Handle* destination) {
  // Both handles must exist beforehand, because the package copies into the destination's native
  // object and no new handle is made.
  if (source == nullptr || destination == nullptr) return LE_INVALID_VALUE;
  if (package_of(source) == nullptr) return LE_PACKAGE_NOT_CONNECTED;
  // Packages are compared by address. Native objects of different packages have nothing in common,
  // so handing one to the other's duplicate function would misread its memory.
  if (package_of(destination) != package_of(source)) return -1;
  PACKAGE_CALL(source, duplicate, source->native, destination->native);
}

// Lets a shape be made or changed without a reference: a null handle is passed on as a null native
// object, and the package decides what that means.
void* native_of(LE_COORDREF* c) { return c != nullptr ? c->native : nullptr; }

}  // namespace

extern "C" {

// Positions follow the struct, in the same order as kPropertyEntries. A function in the wrong
// place could still compile where the signatures agree, as with the name and value getters.
const LE_PROPERTY_PACKAGE g_DEFAULTPropertyPackage = {default_create,    default_free,      default_get_property,
                                                      default_get_value, default_duplicate, default_set_property,
                                                      default_set_value};

// The table is expanded into one case per line of hx_errors.def, so a new code needs only a line
// there. Two lines with the same libhx code would not compile, as case labels must differ.
int LE_hx_to_tze(int code) {
  if (code == 0) return 0;
  switch (code) {
#define HX_ERR(symbol, hx_code, client_code) \
  case hx_code:                              \
    return client_code;
#include "hx/hx_errors.def"
#undef HX_ERR
    default:
      // A code that the table does not know still comes back as an error, so a failure cannot turn
      // into 0.
      return -1;
  }
}

// May be called any number of times. The master lock is held from the first check to the last
// filled slot, so a second thread waits and then finds complete tables. Each return after the lock
// is taken must release it.
int _LE_load_TZE_library(void) {
  if (LE_get_master_lock() != 0) return -1;
  // A loaded library means filled tables. Filling them again would change slots that existing
  // handles may be calling through.
  if (g_tze_library != nullptr) {
    LE_release_master_lock();
    return 0;
  }
  g_TZEPropertyPackage = LE_PROPERTY_PACKAGE{};
  g_TZEShapeBasicPackage = LE_SHAPE_PACKAGE{};
  g_TZECoordrefPackage = LE_COORDREF_PACKAGE{};
  void* library = LE_portable_lib_load("tze");
  // The handle variable stays null on this path, so the next call tries to load again. The tables
  // remain empty until then.
  if (library == nullptr) {
    LE_release_master_lock();
    return -1;
  }
  // Must come before the three fills, because fill looks its symbols up through this variable and
  // not through an argument.
  g_tze_library = library;
  fill(&g_TZEShapeBasicPackage, "TZ_shape_", kShapeEntries);
  fill(&g_TZECoordrefPackage, "TZ_coordref_", kCoordrefEntries);
  fill(&g_TZEPropertyPackage, "TZ_metadatainfo_", kPropertyEntries);
  LE_release_master_lock();
  return 0;
}

// Stores the address only, so the table must outlive the instance and the handles made from it.
// Handles that already exist keep their old package, and only later creations use the new one.
int LE_instance_set_package(LE_INSTANCE* instance, int slot, const void* table) {
  if (instance == nullptr) return LE_INVALID_VALUE;
  // The slot number decides how the untyped pointer is cast, and nothing can check that the table
  // is of that kind. A null table is stored as well, and later creations then fail with
  // LE_PACKAGE_NOT_CONNECTED.
  switch (slot) {
    case LE_PACKAGE_PROPERTY:
      instance->PropertyPkg = static_cast<const LE_PROPERTY_PACKAGE*>(table);
      return 0;
    case LE_PACKAGE_SHAPE:
      instance->ShapeBasicPkg = static_cast<const LE_SHAPE_PACKAGE*>(table);
      return 0;
    case LE_PACKAGE_COORDREF:
      instance->CoordrefPkg = static_cast<const LE_COORDREF_PACKAGE*>(table);
      return 0;
    default:
      return -1;
  }
}

int LE_instance_set_package_property_TZE(LE_INSTANCE* instance) {
  // A failed load returns here and leaves the instance with the package it had. The library is
  // loaded before the instance is checked, so a null instance also triggers the load.
  if (int rc = _LE_load_TZE_library()) return rc;
  return LE_instance_set_package(instance, LE_PACKAGE_PROPERTY, &g_TZEPropertyPackage);
}
int LE_instance_set_package_shape_basic_TZE(LE_INSTANCE* instance) {
  // Costs little after the first success, as the loader then only takes the lock and returns 0.
  if (int rc = _LE_load_TZE_library()) return rc;
  return LE_instance_set_package(instance, LE_PACKAGE_SHAPE, &g_TZEShapeBasicPackage);
}
// Should be chosen together with the shape package of the same library, because shapes hand the
// native reference straight to their own package.
int LE_instance_set_package_coordref_TZE(LE_INSTANCE* instance) {
  if (int rc = _LE_load_TZE_library()) return rc;
  return LE_instance_set_package(instance, LE_PACKAGE_COORDREF, &g_TZECoordrefPackage);
}
// Needs no library, since the table and its functions are part of this program. It therefore works
// where the client library cannot be loaded.
int LE_instance_set_package_property_default(LE_INSTANCE* instance) {
  return LE_instance_set_package(instance, LE_PACKAGE_PROPERTY, &g_DEFAULTPropertyPackage);
}

// ---- Shapes ----

int LE_shape_create(LE_INSTANCE* instance, LE_COORDREF* coordref, LE_SHAPE** shape) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  if (shape == nullptr) return LE_FAIL(LE_INVALID_POINTER, "shape != NULL");
  // The reference may be null. If it is given, its native object goes to the shape package
  // unconverted, so it has to be one that this package understands.
  return create_handle(instance->ShapeBasicPkg, shape, native_of(coordref));
}

int LE_shape_create_by_example(LE_SHAPE* example, LE_COORDREF* coordref, LE_SHAPE** shape) {
  if (example == nullptr) return LE_FAIL(LE_INVALID_VALUE, "example != NULL");
  if (shape == nullptr) return LE_FAIL(LE_INVALID_POINTER, "shape != NULL");
  // Only the package is taken from the example, not its geometry. Sharing the package is what
  // later allows LE_shape_duplicate between the two.
  return create_handle(example->basic_pkg, shape, native_of(coordref));
}

void LE_shape_free(LE_SHAPE* shape) { free_handle(shape); }

// The caller keeps ownership of the native shape, and freeing the handle later leaves it alone.
int LE_shape_attach_handle(LE_SHAPE* shape, void* native) { return attach_handle(shape, native); }

int LE_shape_get_native_handle(LE_SHAPE* shape, void** native) { return native_handle(shape, native); }

int LE_shape_duplicate(LE_SHAPE* source, LE_SHAPE* destination) { return duplicate_handle(source, destination); }

int LE_shape_generate_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets, const LE_POINT* points,
                           const double* z, const double* m, LE_SHAPE* shape) {
  // The macro places its arguments after the null checks, so shape->native is not read for a null
  // shape. A function in place of the macro would evaluate it first and crash.
  PACKAGE_CALL(shape, generate_line, num_points, num_parts, part_offsets, points, z, m, shape->native);
}
int LE_shape_generate_point(int32_t num_points, const LE_POINT* points, const double* z, const double* m,
                            LE_SHAPE* shape) {
  // In the generating calls the native shape comes last, as the target, while the reading calls
  // below pass it first. The package functions expect this order.
  PACKAGE_CALL(shape, generate_point, num_points, points, z, m, shape->native);
}
int LE_shape_generate_polygon(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                              const LE_POINT* points, const double* z, const double* m, LE_SHAPE* shape) {
  PACKAGE_CALL(shape, generate_polygon, num_points, num_parts, part_offsets, points, z, m, shape->native);
}
int LE_shape_generate_rectangle(const LE_ENVELOPE* envelope, LE_SHAPE* shape) {
  PACKAGE_CALL(shape, generate_rectangle, envelope, shape->native);
}
int LE_shape_generate_simple_line(int32_t num_points, int32_t num_parts, const int32_t* part_offsets,
                                  const LE_POINT* points, const double* z, const double* m, LE_SHAPE* shape) {
  PACKAGE_CALL(shape, generate_simple_line, num_points, num_parts, part_offsets, points, z, m, shape->native);
}
int LE_shape_generate_label_point(LE_SHAPE* polygon, LE_SHAPE* point) {
  // The macro below checks only the polygon, so the handle that receives the point needs its own
  // null check.
  if (point == nullptr) return LE_INVALID_VALUE;
  // A null polygon passes this line on purpose, and the macro then returns LE_INVALID_VALUE for
  // it. Both shapes must share a package, because one function works on both native objects.
  if (polygon != nullptr && point->basic_pkg != polygon->basic_pkg) return -1;
  PACKAGE_CALL(polygon, generate_label_point, polygon->native, point->native);
}
int LE_shape_change_coordref(LE_SHAPE* shape, LE_COORDREF* coordref, void* transformation, LE_SHAPE* output) {
  if (shape == nullptr || output == nullptr) return LE_INVALID_VALUE;
  // Comes before the comparison so that a shape without a package gives LE_PACKAGE_NOT_CONNECTED
  // and not the -1 for different packages.
  if (shape->basic_pkg == nullptr) return LE_PACKAGE_NOT_CONNECTED;
  if (output->basic_pkg != shape->basic_pkg) return -1;
  // The transformation is handed through untouched. The output may be compared by package only, so
  // its native object must already exist.
  PACKAGE_CALL(shape, change_coordref, shape->native, native_of(coordref), transformation, output->native);
}
int LE_shape_get_coordref(LE_SHAPE* shape, LE_COORDREF* coordref) {
  // The reference is filled through its native object, so the caller creates it beforehand. The
  // packages of shape and reference are not compared here.
  PACKAGE_CALL(shape, get_coordref, shape->native, native_of(coordref));
}
int LE_shape_set_coordref(LE_SHAPE* shape, LE_COORDREF* coordref) {
  PACKAGE_CALL(shape, set_coordref, shape->native, native_of(coordref));
}
int LE_shape_get_all_points(LE_SHAPE* shape, int32_t order, int32_t* part_offsets, int32_t* subpart_offsets,
                            LE_POINT* points, double* z, double* m) {
  // No array lengths are passed, so the caller must size the arrays first, for instance from
  // LE_shape_get_num_points and LE_shape_get_num_parts.
  PACKAGE_CALL(shape, get_all_points, shape->native, order, part_offsets, subpart_offsets, points, z, m);
}
int LE_shape_get_area(LE_SHAPE* shape, double* area, double* length) {
  PACKAGE_CALL(shape, get_area, shape->native, area, length);
}
int LE_shape_get_extent(LE_SHAPE* shape, int32_t part, LE_ENVELOPE* envelope) {
  PACKAGE_CALL(shape, get_extent, shape->native, part, envelope);
}
int LE_shape_get_Mrange(LE_SHAPE* shape, int32_t part, double* minm, double* maxm) {
  PACKAGE_CALL(shape, get_Mrange, shape->native, part, minm, maxm);
}
int LE_shape_get_num_parts(LE_SHAPE* shape, int32_t* num_parts, int32_t* num_subparts) {
  PACKAGE_CALL(shape, get_num_parts, shape->native, num_parts, num_subparts);
}
int LE_shape_get_num_points(LE_SHAPE* shape, int32_t part, int32_t subpart, int32_t* num_points) {
  PACKAGE_CALL(shape, get_num_points, shape->native, part, subpart, num_points);
}
int LE_shape_get_num_subparts(LE_SHAPE* shape, int32_t part, int32_t* num_subparts) {
  PACKAGE_CALL(shape, get_num_subparts, shape->native, part, num_subparts);
}
int LE_shape_get_points(LE_SHAPE* shape, int32_t part, int32_t subpart, int32_t* num_points, LE_POINT* points,
                        double* z, double* m) {
  // Here too the arrays belong to the caller and must be large enough for the requested part
  // before the call.
  PACKAGE_CALL(shape, get_points, shape->native, part, subpart, num_points, points, z, m);
}
int LE_shape_get_type(LE_SHAPE* shape, int32_t* type) { PACKAGE_CALL(shape, get_type, shape->native, type); }
int LE_shape_get_Zrange(LE_SHAPE* shape, int32_t part, double* minz, double* maxz) {
  PACKAGE_CALL(shape, get_Zrange, shape->native, part, minz, maxz);
}
// The answer and the forwarding errors share one return value. A null shape gives -66, which
// counts as true in a plain condition, so callers that may hold such a handle should check it
// first. The same holds for the tests that follow.
int LE_shape_is_3D(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_3D, shape->native); }
int LE_shape_is_line(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_line, shape->native); }
int LE_shape_is_measured(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_measured, shape->native); }
int LE_shape_is_multipart(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_multipart, shape->native); }
int LE_shape_is_nil(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_nil, shape->native); }
int LE_shape_is_point(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_point, shape->native); }
int LE_shape_is_polygon(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_polygon, shape->native); }
int LE_shape_is_simple_line(LE_SHAPE* shape) { PACKAGE_CALL(shape, is_simple_line, shape->native); }
int LE_shape_make_nil(LE_SHAPE* shape) { PACKAGE_CALL(shape, make_nil, shape->native); }

// ---- Coordinate references ----

int LE_coordref_create(LE_INSTANCE* instance, LE_COORDREF** coordref) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  if (coordref == nullptr) return LE_FAIL(LE_INVALID_POINTER, "coordref != NULL");
  // No further arguments are given, so the package's create receives only the address for the new
  // native object.
  return create_handle(instance->CoordrefPkg, coordref);
}

int LE_coordref_create_by_example(LE_COORDREF* example, LE_COORDREF** coordref) {
  if (example == nullptr) return LE_FAIL(LE_INVALID_VALUE, "example != NULL");
  if (coordref == nullptr) return LE_FAIL(LE_INVALID_POINTER, "coordref != NULL");
  // Takes the package of the example and none of its settings. LE_coordref_duplicate copies those
  // afterwards.
  return create_handle(example->pkg, coordref);
}

void LE_coordref_free(LE_COORDREF* coordref) { free_handle(coordref); }

// Frees the reference the handle had made, then borrows the given one, so the caller remains
// responsible for it.
int LE_coordref_attach_handle(LE_COORDREF* coordref, void* native) { return attach_handle(coordref, native); }

int LE_coordref_get_native_handle(LE_COORDREF* coordref, void** native) { return native_handle(coordref, native); }

int LE_coordref_duplicate(LE_COORDREF* source, LE_COORDREF* destination) {
  return duplicate_handle(source, destination);
}
int LE_coordref_get_coordsys(LE_COORDREF* c, void** coordsys) { PACKAGE_CALL(c, get_coordsys, c->native, coordsys); }
int LE_coordref_get_description(LE_COORDREF* c, char* description) {
  // The text length is not passed on, so the buffer must be large enough for whatever the package
  // writes.
  PACKAGE_CALL(c, get_description, c->native, description);
}
int LE_coordref_get_id(LE_COORDREF* c, int32_t* id) { PACKAGE_CALL(c, get_id, c->native, id); }
int LE_coordref_get_m(LE_COORDREF* c, double* falsem, double* munits) {
  PACKAGE_CALL(c, get_m, c->native, falsem, munits);
}
int LE_coordref_get_m_range(LE_COORDREF* c, double* minm, double* maxm) {
  PACKAGE_CALL(c, get_m_range, c->native, minm, maxm);
}
int LE_coordref_get_xy(LE_COORDREF* c, double* falsex, double* falsey, double* xyunits) {
  PACKAGE_CALL(c, get_xy, c->native, falsex, falsey, xyunits);
}
int LE_coordref_get_xy_envelope(LE_COORDREF* c, LE_ENVELOPE* envelope) {
  PACKAGE_CALL(c, get_xy_envelope, c->native, envelope);
}
int LE_coordref_get_z(LE_COORDREF* c, double* falsez, double* zunits) {
  PACKAGE_CALL(c, get_z, c->native, falsez, zunits);
}
int LE_coordref_get_z_range(LE_COORDREF* c, double* minz, double* maxz) {
  PACKAGE_CALL(c, get_z_range, c->native, minz, maxz);
}
int LE_coordref_get_precision(LE_COORDREF* c, int32_t* precision) {
  PACKAGE_CALL(c, get_precision, c->native, precision);
}
int LE_coordref_set_coordsys(LE_COORDREF* c, void* coordsys) { PACKAGE_CALL(c, set_coordsys, c->native, coordsys); }
int LE_coordref_set_by_description(LE_COORDREF* c, const char* description) {
  // The text is forwarded as it is, without a check for null or for its form. The package's return
  // code is the only sign of a bad description.
  PACKAGE_CALL(c, set_by_description, c->native, description);
}
int LE_coordref_set_by_id(LE_COORDREF* c, int32_t id) { PACKAGE_CALL(c, set_by_id, c->native, id); }
int LE_coordref_set_m(LE_COORDREF* c, double falsem, double munits) {
  PACKAGE_CALL(c, set_m, c->native, falsem, munits);
}
int LE_coordref_set_m_by_range(LE_COORDREF* c, double minm, double maxm) {
  PACKAGE_CALL(c, set_m_by_range, c->native, minm, maxm);
}
int LE_coordref_set_xy(LE_COORDREF* c, double falsex, double falsey, double xyunits) {
  PACKAGE_CALL(c, set_xy, c->native, falsex, falsey, xyunits);
}
int LE_coordref_set_xy_by_envelope(LE_COORDREF* c, const LE_ENVELOPE* envelope) {
  PACKAGE_CALL(c, set_xy_by_envelope, c->native, envelope);
}
int LE_coordref_set_z(LE_COORDREF* c, double falsez, double zunits) {
  PACKAGE_CALL(c, set_z, c->native, falsez, zunits);
}
int LE_coordref_set_z_by_range(LE_COORDREF* c, double minz, double maxz) {
  PACKAGE_CALL(c, set_z_by_range, c->native, minz, maxz);
}
int LE_coordref_set_precision(LE_COORDREF* c, int32_t precision) {
  PACKAGE_CALL(c, set_precision, c->native, precision);
}

// ---- Properties ----

int LE_property_create(LE_INSTANCE* instance, LE_PROPERTY** property) {
  if (instance == nullptr) return LE_FAIL(LE_INVALID_VALUE, "instance != NULL");
  if (property == nullptr) return LE_FAIL(LE_INVALID_POINTER, "property != NULL");
  // Uses whichever property package the instance was given, either the client library's or the
  // default one. Callers see the same functions in both cases.
  return create_handle(instance->PropertyPkg, property);
}

int LE_property_create_by_example(LE_PROPERTY* example, LE_PROPERTY** property) {
  if (example == nullptr) return LE_FAIL(LE_INVALID_VALUE, "example != NULL");
  if (property == nullptr) return LE_FAIL(LE_INVALID_POINTER, "property != NULL");
  // Keeps new properties in the example's package even if the instance has been switched to
  // another one since.
  return create_handle(example->pkg, property);
}

void LE_property_free(LE_PROPERTY* property) { free_handle(property); }

int LE_property_attach_handle(LE_PROPERTY* property, void* native) { return attach_handle(property, native); }

// The buffer must suit the package behind the handle. The default package copies names with a
// limit of 32 and values with a limit of 255.
int LE_property_get_property(LE_PROPERTY* p, char* name) { PACKAGE_CALL(p, get_property, p->native, name); }
int LE_property_get_value(LE_PROPERTY* p, char* value) { PACKAGE_CALL(p, get_value, p->native, value); }
// Needs a destination made from the same package, for instance by LE_property_create_by_example.
// Otherwise the result is -1.
int LE_property_duplicate(LE_PROPERTY* source, LE_PROPERTY* destination) {
  return duplicate_handle(source, destination);
}
int LE_property_set_property(LE_PROPERTY* p, const char* name) { PACKAGE_CALL(p, set_property, p->native, name); }
int LE_property_set_value(LE_PROPERTY* p, const char* value) { PACKAGE_CALL(p, set_value, p->native, value); }

}  // extern "C"
