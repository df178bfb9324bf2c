// describe_locator.cpp: a locator described without locating anything: its address input fields (one row each:
// name, required, size, alias), or one sample shape of its output shape type spanning its reference's extent.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "hx/hx.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"

namespace {

// Two table functions share this handle and most of the code around it: one streams a locator's
// input fields, the other a single sample shape. init only turns the inputs into properties;
// locator_of opens the locator on first need, from shape_init when the caller wants a result
// reference, otherwise from exec. exec then fills the handle with the description arrays or the
// shape, and fetch only reads them, so a fetch before exec yields no rows. What the handle owns is
// given back in release.
struct DescribeLocatorSSAHandle {
  int num_properties = 0;
  LE_PROPERTY** properties = nullptr;
  // Rows handed out so far: the next index into the description arrays, or 0 and then 1 for the
  // single sample.
  int rows = 0;
  int num_inputs = 0;
  char** input_columns = nullptr;
  char** input_aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  LE_SHAPE* shape = nullptr;
  LE_LOCATOR_HANDLE* locator = nullptr;
  // Borrowed from the caller of init; release leaves it alone.
  LE_INSTANCE* instance = nullptr;
  // Set only once LE_locator_describe_input has succeeded; before that, the arrays and num_inputs
  // are neither fetched nor freed.
  bool described = false;
};

// Made once when the library loads and only read after.
TZ_COLUMN_DEF g_input_columns[4] = {placesvc_column("Name", 5, 32), placesvc_column("Required", 1, 4),
                                    placesvc_column("Size", 2, 9), placesvc_column("Alias", 5, 32)};
TZ_COLUMN_DEF g_shape_column[1] = {placesvc_column("SampleShape", 8, 0)};

void release(DescribeLocatorSSAHandle* h) {
  if (h == nullptr) return;
  LE_free_property(h->num_properties, h->properties);
  LE_shape_free(h->shape);
  // The description arrays are freed through the locator, so this has to come before
  // LE_locator_done.
  if (h->described)
    LE_locator_free_input_descriptions(h->locator, h->num_inputs, h->input_columns, h->input_aliases, h->required,
                                       h->sizes);
  LE_locator_done(h->locator);
  delete h;
}

int init(void** handle, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
         void** data, int, const TZ_COLUMN_DEF*, HxCoordRef*) {
  *handle = nullptr;
  auto* h = new (std::nothrow) DescribeLocatorSSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  h->instance = instance;
  // The locator's runtime id, when given, must be an integer; nothing reads it.
  int32_t runtime_id = 0;
  // A failure is not handled here: rc goes to hand_out together with the handle and the function
  // that frees it.
  const int rc =
      placesvc_locator_inputs(instance, num_inputs, input_desc, data, &runtime_id, &h->num_properties, &h->properties);
  return placesvc::hand_out(h, rc, handle, release);
}

// Opens the locator once and keeps it in the handle. Later calls return 0 at once, so shape_init
// and shape_exec work on the same locator.
int locator_of(DescribeLocatorSSAHandle* h) {
  if (h->locator != nullptr) return 0;
  int rc = LE_return_locator(h->instance, h->num_properties, h->properties, &h->locator);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_return_locator(instance, count, properties, &locator)");
  return 0;
}

int inputs_describe(void*, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  *num_columns = 4;
  *column_defs = g_input_columns;
  return 0;
}

int inputs_exec(void* handle, TZ_CONNECTION*, void**, int16_t*) {
  auto* h = static_cast<DescribeLocatorSSAHandle*>(handle);
  int rc = locator_of(h);
  // A repeated exec keeps the arrays it already has; describing again would overwrite their
  // pointers and leak the first set.
  if (rc != 0 || h->described) return rc;
  rc = LE_locator_describe_input(h->locator, &h->num_inputs, &h->input_columns, &h->input_aliases, &h->required,
                                 &h->sizes);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_locator_describe_input(locator, ...)");
  h->described = true;
  return 0;
}

// The output must hold 33 bytes: strncpy writes 32, padding a short text with zeros, but leaves a
// text of 32 or more characters unterminated, hence the zero put at index 32. A 40-character name
// is cut to its first 32; a null text becomes an empty one.
void copy_text(void* out, const char* text) {
  char* dst = static_cast<char*>(out);
  strncpy(dst, text != nullptr ? text : "", 32);
  dst[32] = '\0';
}

// Gives field number rows and moves on, until num_inputs fields are out. The outputs follow the
// order and types of g_input_columns, so a change to that table needs the same change to the casts
// here.
int inputs_fetch(void* handle, TZ_CONNECTION*, void** outputs, int16_t* indicators) {
  auto* h = static_cast<DescribeLocatorSSAHandle*>(handle);
  if (!h->described || h->rows >= h->num_inputs) return LE_FINISHED;
  const int i = h->rows;
  for (int k = 0; k < 4; ++k) indicators[k] = LE_IND_VALUE;
  copy_text(outputs[0], h->input_columns[i]);
  *static_cast<int16_t*>(outputs[1]) = int16_t(h->required[i]);
  *static_cast<int32_t*>(outputs[2]) = h->sizes[i];
  // The alias array as a whole may be null, and so may a single entry, which copy_text takes care
  // of; both give an empty alias, not a null value.
  copy_text(outputs[3], h->input_aliases != nullptr ? h->input_aliases[i] : "");
  ++h->rows;
  return 0;
}

int shape_describe(void*, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  *num_columns = 1;
  *column_defs = g_shape_column;
  return 0;
}

// The sample: six points over the reference's extent (P1 carries the top of the Z and measure ranges), one part,
// or two for a multipart type, of the type's kind.
int build_sample(DescribeLocatorSSAHandle* h, LE_COORDREF* work) {
  int32_t type = 0, is_3d = 0, is_measured = 0;
  // This call comes first because it receives work: the shape, the envelope and the ranges below
  // are all taken from that reference.
  int rc = LE_locator_describe_shape_parameters(h->locator, &type, work, &is_3d, &is_measured);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_locator_describe_shape_parameters(locator, ...)");
  if ((rc = LE_shape_create(h->instance, work, &h->shape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_create(instance, coordref, &shape)");
  LE_ENVELOPE e{};
  if ((rc = LE_coordref_get_xy_envelope(work, &e)) != 0)
    return LE_FAIL_CALL(rc, "LE_coordref_get_xy_envelope(coordref, &envelope)");
  double zmin = 0, zmax = 0, mmin = 0, mmax = 0;
  // Z and measure ranges are asked for only when the type has them. Otherwise they stay 0 and the
  // generate calls get a null array instead.
  if (is_3d && (rc = LE_coordref_get_z_range(work, &zmin, &zmax)) != 0)
    return LE_FAIL_CALL(rc, "LE_coordref_get_z_range(coordref, ...)");
  if (is_measured && (rc = LE_coordref_get_m_range(work, &mmin, &mmax)) != 0)
    return LE_FAIL_CALL(rc, "LE_coordref_get_m_range(coordref, ...)");
  // Two triangles that share a diagonal and together fill the extent. For x 0 to 10 and y 0 to 5
  // they are (0,0) (0,5) (10,5) and (0,0) (10,5) (10,0). The first alone touches all four limits,
  // so a one-part line or polygon already spans the extent.
  const LE_POINT p[6] = {{e.minx, e.miny}, {e.minx, e.maxy}, {e.maxx, e.maxy},
                         {e.minx, e.miny}, {e.maxx, e.maxy}, {e.maxx, e.miny}};
  const double z[6] = {zmin, zmax, zmin, zmin, zmin, zmin};
  const double m[6] = {mmin, mmax, mmin, mmin, mmin, mmin};
  const double* zs = is_3d ? z : nullptr;
  const double* ms = is_measured ? m : nullptr;
  // The low byte of type is the kind, and a value above 255 means multipart. Type 264, for
  // instance, is 256 + 8: kind 8 with two parts, so a polygon of 6 points with parts starting at 0
  // and 3.
  const int parts = type > 255 ? 2 : 1;
  switch (type & 0xff) {
    // One point is just the minimum corner P0; two points add P1, so they cover the y range and
    // carry both ends of the Z and measure ranges.
    case 1:
      if (parts == 1) {
        rc = LE_shape_generate_point(1, p, zs, ms, h->shape);
      } else {
        rc = LE_shape_generate_point(2, p, zs, ms, h->shape);
      }
      break;
    case 2: {
      const int32_t offsets[2] = {0, 3};
      rc = LE_shape_generate_line(3 * parts, parts, offsets, p, zs, ms, h->shape);
      break;
    }
    // Here a part has two points, not three, so the second starts at 2: P0 to P1 is the left edge,
    // P2 to P3 the diagonal.
    case 4: {
      const int32_t offsets[2] = {0, 2};
      rc = LE_shape_generate_simple_line(2 * parts, parts, offsets, p, zs, ms, h->shape);
      break;
    }
    case 8: {
      const int32_t offsets[2] = {0, 3};
      rc = LE_shape_generate_polygon(3 * parts, parts, offsets, p, zs, ms, h->shape);
      break;
    }
    default: break;  // no kind: the sample stays empty
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_generate_...(sample)");
  return 0;
}

int shape_exec(void* handle, TZ_CONNECTION*, void**, int16_t*) {
  auto* h = static_cast<DescribeLocatorSSAHandle*>(handle);
  int rc = locator_of(h);
  if (rc != 0 || h->shape != nullptr) return rc;
  LE_COORDREF* work = nullptr;
  if ((rc = LE_coordref_create(h->instance, &work)) != 0)
    return LE_FAIL_CALL(rc, "LE_coordref_create(instance, &coordref)");
  rc = build_sample(h, work);
  // Freed whether or not the sample could be built.
  LE_coordref_free(work);
  return rc;
}

int shape_fetch(void* handle, TZ_CONNECTION*, void** outputs, int16_t* indicators) {
  auto* h = static_cast<DescribeLocatorSSAHandle*>(handle);
  if (h->rows > 0 || h->shape == nullptr) return LE_FINISHED;
  indicators[0] = LE_IND_VALUE;
  // Counted before the copy, so a failed copy is not tried again: the next fetch reports the end.
  ++h->rows;
  void* native = nullptr;
  int rc = LE_shape_get_native_handle(h->shape, &native);
  // The caller's output shape receives a duplicate; the handle's own shape stays with release.
  if (rc == 0) rc = TZ_shape_duplicate(static_cast<const HxShape*>(native), static_cast<HxShape*>(outputs[0]));
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_shape_duplicate(sample, output)");
  return 0;
}

int get_last_error(char* buffer) {
  if (buffer != nullptr) strcpy(buffer, "LocatorInputsSSA error!");
  return 0;
}

// The shape function's stream gives its sample on the locator's reference.
int shape_init(void** handle, TZ_CONNECTION* connection, LE_INSTANCE* instance, int num_inputs,
               const LE_INPUT_DESC* input_desc, void** data, int n, const TZ_COLUMN_DEF* c, HxCoordRef* coordref) {
  int rc = init(handle, connection, instance, num_inputs, input_desc, data, n, c, coordref);
  // Without a coordref to fill there is nothing more to do, and the locator stays unopened until
  // exec.
  if (rc != 0 || coordref == nullptr) return rc;
  auto* h = static_cast<DescribeLocatorSSAHandle*>(*handle);
  if ((rc = locator_of(h)) == 0) rc = placesvc_set_result_coordref(instance, h->locator, coordref);
  if (rc != 0) {
    // init has already handed the handle out, so a later failure must take it back: free it and
    // clear the caller's pointer, which would otherwise dangle.
    release(h);
    *handle = nullptr;
  }
  return rc;
}

}  // namespace

extern "C" const SSAPluginTable LocatorInputsSSA_functions =
    placesvc::function_table<DescribeLocatorSSAHandle, release>(init, inputs_describe, inputs_exec, inputs_fetch,
                                                                get_last_error);
extern "C" const SSAPluginTable LocatorShapeSSA_functions = placesvc::function_table<DescribeLocatorSSAHandle, release>(
    shape_init, shape_describe, shape_exec, shape_fetch, get_last_error);
