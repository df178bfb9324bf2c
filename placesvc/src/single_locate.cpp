// single_locate.cpp: locate one address. Input 0 is the LocatorInfo text, the rest are the address fields in the
// order of the locator's input fields; each result row is one candidate in the locator's output columns.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "placecore/le_row.h"
#include "ssa_plugin.h"

namespace {

// Runs one address through a locator and returns its candidates as rows. init builds everything
// that lasts for the handle: the locator, a shape wrapper and a row holding the address fields.
// describe must run before fetch, because it finds the shape and status columns that fetch relies
// on. exec starts the locate, and fetch then draws one candidate per call until LE_FINISHED. The
// no_candidate flag carries the outcome from exec to fetch, so a missing match ends as an empty
// result instead of an error.
struct SingleLocateSSAHandle {
  LE_INSTANCE* Instance = nullptr;
  LE_SHAPE* Shape = nullptr;  // wraps the session's shape buffer during a fetch
  int shape_column = -1;
  int status_column = -1;  // "Status", when the locator writes it
  LE_LOCATOR_HANDLE* LocatorHandle = nullptr;  // cached in the instance
  int num_inputs = 0;
  // A copy, because exec needs the descriptions after init has returned and the caller's array may
  // be gone by then.
  std::vector<LE_INPUT_DESC> InputDesc;
  IRow* InputRowBuffer = nullptr;
  // Array of pointers obtained from InputRowBuffer, so that row has to live as long as exec can
  // run.
  void** InputPtrs = nullptr;
  int num_columns = 0;
  TZ_COLUMN_DEF* columns = nullptr;
  bool no_candidate = false;  // the last locate found none worth giving
};

// The column descriptions are freed through LocatorHandle, so they must go before LE_locator_done.
// For InputPtrs only the array is freed here, not the values it points at.
void release(SingleLocateSSAHandle* h) {
  if (h == nullptr) return;
  if (h->columns != nullptr) LE_locator_free_output_descriptions(h->LocatorHandle, h->columns);
  free(h->InputPtrs);
  if (h->InputRowBuffer != nullptr) IRow_release(h->InputRowBuffer);
  LE_shape_free(h->Shape);
  LE_locator_done(h->LocatorHandle);
  delete h;
}

int init(void** handle, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
         void** data, int, const TZ_COLUMN_DEF*, HxCoordRef* result_coordref) {
  *handle = nullptr;
  if (num_inputs < 1 || input_desc[0].tze_type != 5 || data[0] == nullptr)
    return LE_FAIL(LE_INVALID_SSA_PARAMETER, "input 0 is the LocatorInfo text");
  auto* h = new (std::nothrow) SingleLocateSSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  h->Instance = instance;
  int count = 0;
  LE_PROPERTY** props = nullptr;
  // From here each step runs only while rc is 0, and the single exit through hand_out receives
  // both the handle and the code.
  int rc = placesvc_kept_locator_info(instance, static_cast<const char*>(data[0]), &count, &props);
  if (rc == 0 && (rc = LE_shape_create(instance, nullptr, &h->Shape)) != 0)
    LE_FAIL_CALL(rc, "LE_shape_create(instance, NULL, &Shape)");
  if (rc == 0 && (rc = LE_return_locator(instance, count, props, &h->LocatorHandle)) != 0)
    LE_FAIL_CALL(rc, "LE_return_locator(instance, count, props, &LocatorHandle)");
  if (rc == 0) rc = placesvc_set_result_coordref(instance, h->LocatorHandle, result_coordref);
  if (rc == 0) {
    // Input 0 is dropped from the count and both arrays: LocatorInfo, address, city, ZIP and state
    // give num_inputs 5, hence 4 fields starting at index 1.
    h->num_inputs = num_inputs - 1;
    rc = prepare_input_row(&h->InputRowBuffer, instance, h->num_inputs, input_desc + 1, data + 1, &h->InputPtrs);
  }
  if (rc == 0) h->InputDesc.assign(input_desc + 1, input_desc + num_inputs);
  return placesvc::hand_out(h, rc, handle, release);
}

int describe(void* handle, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  auto* h = static_cast<SingleLocateSSAHandle*>(handle);
  // The descriptions are requested once and kept, so a repeated describe returns the same array.
  if (h->columns == nullptr) {
    int rc = LE_locator_describe_output(h->LocatorHandle, &h->num_columns, &h->columns);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_locator_describe_output(LocatorHandle, &n, &columns)");
  }
  h->shape_column = -1;
  h->status_column = -1;
  for (int i = 0; i < h->num_columns; ++i)
    if (h->columns[i].tze_type == 5 && STRICMP(h->columns[i].column_name, "Status") == 0) h->status_column = i;
  for (int i = 0; i < h->num_columns; ++i)
    if (h->columns[i].tze_type == 8) {
      // The first shape column wins, whereas the Status search above runs to the end and keeps the
      // last match.
      h->shape_column = i;
      break;
    }
  *num_columns = int16_t(h->num_columns);
  *column_defs = h->columns;
  return 0;
}

int exec(void* handle, TZ_CONNECTION*, void**, int16_t*) {
  auto* h = static_cast<SingleLocateSSAHandle*>(handle);
  // The fields were fixed at init, so the values passed to exec are ignored and a repeated exec
  // locates the same address.
  int rc = LE_locate(h->LocatorHandle, h->num_inputs, h->InputDesc.data(), h->InputPtrs);
  h->no_candidate = rc == LE_NO_MATCH || rc == LE_CAND_LOW_SCORE;
  if (h->no_candidate) {
    // No candidate is an answer, not a failure: no rows (the unmatched record a locator keeps for table output
    // is not a candidate).
    LE_instance_clean_errors(h->Instance);
    return 0;
  }
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_locate(LocatorHandle, n, InputDesc, InputPtrs)");
  return 0;
}

int fetch(void* handle, TZ_CONNECTION*, void** outputs, int16_t* indicators) {
  auto* h = static_cast<SingleLocateSSAHandle*>(handle);
  if (h->no_candidate) return LE_FINISHED;
  void* native = nullptr;
  if (h->shape_column >= 0) {
    // The locator writes through an LE_SHAPE, but the session passes its own shape. The slot is
    // swapped for the wrapper attached to that shape.
    native = outputs[h->shape_column];
    int rc = LE_shape_attach_handle(h->Shape, native);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_attach_handle(Shape, native)");
    outputs[h->shape_column] = h->Shape;
  }
  int rc = LE_locate_get_next_result(h->LocatorHandle, outputs, indicators);
  // Put back before the result code is looked at, so the caller's array is restored on failure and
  // at the end too.
  if (h->shape_column >= 0) outputs[h->shape_column] = native;
  if (rc != 0 && rc != LE_FINISHED) return LE_FAIL_CALL(rc, "LE_locate_get_next_result(LocatorHandle, ...)");
  // A best candidate under the minimum match score comes back as the unmatched record, with no error: it is not a
  // candidate either.
  if (rc == 0 && h->status_column >= 0 && indicators[h->status_column] != LE_IND_NULL &&
      static_cast<const char*>(outputs[h->status_column])[0] == 'U') {
    // Remembered so that later fetches finish at once without asking the locator again.
    h->no_candidate = true;
    return LE_FINISHED;
  }
  return rc;
}

}  // namespace

// Loads the address fields into a new row and returns an array of pointers to its values. On
// success the caller owns both, releasing the row with IRow_release and the array with free; on
// failure both outputs stay null.
extern "C" int prepare_input_row(IRow** row, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
                                 void** inputs, void*** values) {
  *row = nullptr;
  *values = nullptr;
  IRow* irow = NewRow();
  if (irow == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow()");
  ITzeRow* tzerow = nullptr;
  int rc = IRow_query_interface(irow, &IID_ITzeRow, reinterpret_cast<void**>(&tzerow));
  if (rc != 0) LE_FAIL_CALL(rc, "IRow_query_interface(row, &IID_ITzeRow, &tzerow)");
  if (rc == 0 && (rc = ITzeRow_init_on_desc(tzerow, instance, int16_t(num_inputs), input_desc)) != 0)
    LE_FAIL_CALL(rc, "ITzeRow_init_on_desc(tzerow, instance, n, descriptions)");
  for (int i = 0; rc == 0 && i < num_inputs; ++i)
    if ((rc = IRow_set_value(irow, int16_t(i), inputs[i])) != 0) LE_FAIL_CALL(rc, "IRow_set_value(row, i, value)");
  void** ptrs = nullptr;
  if (rc == 0) {
    // At least one element, since calloc of zero elements may return null, which would pass for
    // lack of memory when there are no address fields.
    ptrs = static_cast<void**>(calloc(size_t(num_inputs > 0 ? num_inputs : 1), sizeof(void*)));
    if (ptrs == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "input pointers");
  }
  for (int i = 0; rc == 0 && i < num_inputs; ++i)
    if ((rc = ITzeRow_get_value_direct(tzerow, int16_t(i), &ptrs[i])) != 0)
      LE_FAIL_CALL(rc, "ITzeRow_get_value_direct(tzerow, i, &ptr)");
  // This drops only the reference gained from the query; irow still holds the row for the caller.
  if (tzerow != nullptr) ITzeRow_release(tzerow);
  if (rc != 0) {
    free(ptrs);
    IRow_release(irow);
    return rc;
  }
  *row = irow;
  *values = ptrs;
  return 0;
}

extern "C" const SSAPluginTable SingleLocateSSA_functions =
    placesvc::function_table<SingleLocateSSAHandle, release>(init, describe, exec, fetch);
