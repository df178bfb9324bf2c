// reverse_locate.cpp: the addresses at a location. Inputs: the LocatorInfo text, a shape and a small integer that
// asks for intersections instead of addresses; each row holds the position found and one text column per address
// input field of the locator.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "hx/hx.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"

namespace {

// State of one call: build fills it, exec starts the search on the locator, and fetch moves
// through the results, reusing ResultShape and texts for each row.
struct ReverseLocateSSAHandle {
  LE_LOCATOR_HANDLE* LocatorHandle = nullptr;
  LE_INSTANCE* Instance = nullptr;
  LE_SHAPE* Shape = nullptr;
  int32_t intersection = 0;
  LE_SHAPE* ResultShape = nullptr;
  std::vector<TZ_COLUMN_DEF> ColumnDefs;
  // Borrowed from the locator and replaced by each fetch, so release does not free it.
  char** texts = nullptr;  // the current result's address texts, the locator's
};

void release(ReverseLocateSSAHandle* h) {
  if (h == nullptr) return;
  LE_shape_free(h->Shape);
  LE_shape_free(h->ResultShape);
  LE_locator_done(h->LocatorHandle);
  delete h;
}

// Fills the handle step by step and returns at the first failure. What was made so far stays in h,
// which init passes to hand_out together with release, so nothing held by h is freed here.
int build(ReverseLocateSSAHandle* h, LE_INSTANCE* instance, void** data,
          HxCoordRef* result_coordref) {
  int count = 0;
  LE_PROPERTY** props = nullptr;
  // These properties belong to the thread's kept LocatorInfo, not to this call: they must not be
  // freed here, and a later call with another text on this thread frees them.
  int rc = placesvc_kept_locator_info(instance, static_cast<const char*>(data[0]), &count, &props);
  if (rc != 0) return rc;
  if ((rc = LE_return_locator(instance, count, props, &h->LocatorHandle)) != 0)
    LE_FAIL_CALL(rc, "LE_return_locator(instance, count, props, &LocatorHandle)");
  if (rc != 0) return rc;
  if ((rc = placesvc_set_result_coordref(instance, h->LocatorHandle, result_coordref)) != 0) return rc;
  // The input shape is copied with its reference.
  const auto* in = static_cast<const HxShape*>(data[1]);
  if ((rc = LE_shape_create(instance, nullptr, &h->Shape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_create(instance, NULL, &Shape)");
  void* native = nullptr;
  if ((rc = LE_shape_get_native_handle(h->Shape, &native)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_get_native_handle(Shape, &native)");
  if ((rc = TZ_shape_duplicate(in, static_cast<HxShape*>(native))) != 0) return LE_FAIL_CALL(rc, "TZ_shape_duplicate(input, Shape)");
  // Read as 16 bits, matching the small integer type init checked, and then widened; reading 32
  // bits would run past the value.
  h->intersection = *static_cast<const int16_t*>(data[2]);
  if ((rc = LE_shape_create(instance, nullptr, &h->ResultShape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_create(instance, NULL, &ResultShape)");
  int n = 0;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  if ((rc = LE_locator_describe_input(h->LocatorHandle, &n, &names, &aliases, &required, &sizes)) != 0)
    return LE_FAIL_CALL(rc, "LE_locator_describe_input(LocatorHandle, ...)");
  // An allocation failure is caught here so that the descriptions below are still freed and no
  // exception leaves through the plugin table.
  try {
    // The position comes first, then the locator's fields in order, so 3 input fields give 4
    // columns and column j holds text j - 1. Fetch relies on this order.
    h->ColumnDefs.push_back(placesvc_column("Shape", 8, 0));
    for (int i = 0; i < n; ++i) h->ColumnDefs.push_back(placesvc_column(names[i], 5, sizes[i]));
  } catch (const std::bad_alloc&) {
    rc = LE_FAIL(LE_OUT_OF_MEMORY, "result columns");
  }
  // The names can go now, since placesvc_column copied each one into its record.
  LE_locator_free_input_descriptions(h->LocatorHandle, n, names, aliases, required, sizes);
  return rc;
}

int init(void** handle, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
         void** data, int, const TZ_COLUMN_DEF*, HxCoordRef* result_coordref) {
  *handle = nullptr;
  // Checked before anything is allocated, because build reads all three values without testing
  // type or null again. All three inputs are required.
  if (num_inputs != 3 || input_desc[0].tze_type != 5 || input_desc[1].tze_type != 8 || input_desc[2].tze_type != 1 ||
      data[0] == nullptr || data[1] == nullptr || data[2] == nullptr)
    return LE_FAIL(LE_INVALID_SSA_PARAMETER, "inputs: LocatorInfo text, shape, small integer");
  auto* h = new (std::nothrow) ReverseLocateSSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  h->Instance = instance;
  int rc = build(h, instance, data, result_coordref);
  return placesvc::hand_out(h, rc, handle, release);
}

int describe(void* handle, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  // The records stay in the handle's vector, which does not change after build, so the pointer
  // given out is good until the handle is released.
  auto* h = static_cast<ReverseLocateSSAHandle*>(handle);
  *num_columns = int16_t(h->ColumnDefs.size());
  *column_defs = h->ColumnDefs.data();
  return 0;
}

// Starts the search only; the results are taken one at a time by fetch. A locator that cannot
// reverse-locate gets its own error reason.
int exec(void* handle, TZ_CONNECTION*, void**, int16_t*) {
  auto* h = static_cast<ReverseLocateSSAHandle*>(handle);
  int rc = LE_reverse_locate(h->LocatorHandle, h->Shape, h->intersection);
  if (rc == LE_NOT_IMPLEMENTED) return LE_FAIL(rc, "locator reverse-locates");
  if (rc == LE_NO_MATCH) {
    // Nothing at the location is an answer: no rows.
    LE_instance_clean_errors(h->Instance);
    h->texts = nullptr;
    return 0;
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_reverse_locate(LocatorHandle, Shape, intersection)");
  return 0;
}

int fetch(void* handle, TZ_CONNECTION*, void** outputs, int16_t* indicators) {
  auto* h = static_cast<ReverseLocateSSAHandle*>(handle);
  int rc = LE_reverse_locate_get_next_result(h->LocatorHandle, h->ResultShape, &h->texts);
  // After an exec that found nothing, fetch still asks the locator, so both codes mean the end of
  // the rows.
  if (rc == LE_FINISHED || rc == LE_NO_MATCH) return LE_FINISHED;
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_reverse_locate_get_next_result(LocatorHandle, ResultShape, &texts)");
  void* native = nullptr;
  rc = LE_shape_get_native_handle(h->ResultShape, &native);
  // The result is copied into the shape the caller supplies in outputs[0], because ResultShape is
  // overwritten by the next fetch.
  if (rc == 0) rc = TZ_shape_duplicate(static_cast<const HxShape*>(native), static_cast<HxShape*>(outputs[0]));
  if (rc != 0) return LE_FAIL_CALL(rc, "TZ_shape_duplicate(ResultShape, output)");
  indicators[0] = LE_IND_VALUE;
  for (size_t j = 1; j < h->ColumnDefs.size(); ++j) {
    const int size = h->ColumnDefs[j].size > 0 ? h->ColumnDefs[j].size : 0;
    char* dst = static_cast<char*>(outputs[j]);
    const char* text = h->texts != nullptr && h->texts[j - 1] != nullptr ? h->texts[j - 1] : "";
    // The caller's buffer needs size + 1 bytes. With size 4, "Main St" is cut to "Main" and the
    // terminator goes to dst[4], which strncpy leaves out when the text fills the size. A missing
    // text becomes "" and is still marked as a value, not null.
    strncpy(dst, text, size_t(size));
    dst[size] = '\0';
    indicators[j] = LE_IND_VALUE;
  }
  return 0;
}

}  // namespace

extern "C" const SSAPluginTable ReverseLocateSSA_functions =
    placesvc::function_table<ReverseLocateSSAHandle, release>(init, describe, exec, fetch);
