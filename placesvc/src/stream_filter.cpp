// stream_filter.cpp: the filter on an insert stream: each row's address columns are located and every candidate
// is given back as the row with the locator's results in its mapped columns; the session inserts each one.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "placecore/le_files.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "placecore/le_row.h"
#include "ssa_plugin.h"

namespace {

// Turns one row of an insert stream into as many rows as the locator has candidates for it. Init
// parses the filter text, builds one row with the stream's columns, and maps locator inputs and
// outputs to column positions in it. Exec copies the incoming row into that buffer and starts the
// locate from the values there. Each fetch then has the locator write its next candidate over the
// mapped columns and copies the whole buffer out, so unmapped columns repeat unchanged. The single
// row buffer is shared state: a row's candidates must be fetched before the next exec overwrites
// it.
struct SSAFilterHandle {
  LE_LOCATOR_HANDLE* LocatorHandle = nullptr;
  int NumLocateInputs = 0;
  std::vector<LE_INPUT_DESC> LocateInputDesc;
  std::vector<void*> LocateInputs;
  char** LocateInputColumns = nullptr;
  // Stream column position for each locator input, -1 where the input is unmapped.
  std::vector<int> LocateInputIndexes;
  int NumLocateOutputs = 0;
  // Pointers into RowBuffer's own storage, valid only while that row lives; an unmapped output
  // keeps a null pointer.
  std::vector<void*> LocateOutputs;
  char** LocateOutputColumns = nullptr;
  std::vector<int> LocateOutputIndexes;
  IRow* RowBuffer = nullptr;
  ITzeRow* TzeRowBuffer = nullptr;
  int16_t NumColumns = 0;
  // Set from RowBuffer's fields and not released separately in free_handle.
  TZ_COLUMN_DEF* ColumnDefs = nullptr;
  LE_INSTANCE* Instance = nullptr;
  // Set by an exec that located a row; an exec without a row (the end of the input) gives nothing.
  bool located = false;
};

// Also takes a handle whose set-up stopped halfway, which is why the row pointers are tested
// before their release.
void free_handle(SSAFilterHandle* h) {
  if (h == nullptr) return;
  _LE_property_free_property_values(h->NumLocateInputs, h->LocateInputColumns);
  _LE_property_free_property_values(h->NumLocateOutputs, h->LocateOutputColumns);
  if (h->TzeRowBuffer != nullptr) ITzeRow_release(h->TzeRowBuffer);
  if (h->RowBuffer != nullptr) IRow_release(h->RowBuffer);
  LE_locator_done(h->LocatorHandle);
  delete h;
}

int column_index(const SSAFilterHandle* h, const char* name) {
  for (int i = 0; i < h->NumColumns; ++i) {
    // Names compare without regard to case, and the first match wins if a name occurs twice.
    if (STRICMP(h->ColumnDefs[i].column_name, name) == 0) return i;
  }
  return -1;
}

// *column := the stream column a name of InColumns/OutColumns gives (-1 for an empty name: nothing asked). -1
// (recorded with check, info: the name) for a name the stream lacks.
int stream_column(SSAFilterHandle* h, const char* name, const char* check, int* column) {
  *column = -1;
  if (name == nullptr || name[0] == 0) return 0;
  *column = column_index(h, name);
  return *column < 0 ? LE_FAIL_INFO(-1, check, name) : 0;
}

int read_init(SSAFilterHandle* h, int num_inputs, const LE_INPUT_DESC* desc, void** data, int stream_num_columns,
              const TZ_COLUMN_DEF* stream_columns) {
  // The filter text is read as a C string below, so only a non-null value of type 5 is accepted.
  if (num_inputs < 1 || desc[0].tze_type != 5 || data[0] == nullptr)
    return LE_FAIL(LE_INVALID_SSA_PARAMETER, "a filter text");
  int count = 0;
  LE_PROPERTY** properties = nullptr;
  int rc = placesvc_parse_locator_info(h->Instance, static_cast<const char*>(data[0]), &count, &properties);
  if (rc != 0) return rc;
  TZ_COLUMN_DEF* outs = nullptr;
  int num_outs = 0;
  // Everything below releases the properties and the output records at the end.
  [&] {
    rc = _LE_property_get_property_values(count, properties, "InColumns", &h->NumLocateInputs,
                                          &h->LocateInputColumns);
    if (rc != 0) {
      rc = LE_FAIL_INFO(rc, "InColumns given", "InColumns");
      return;
    }
    rc = _LE_property_get_property_values(count, properties, "OutColumns", &h->NumLocateOutputs,
                                          &h->LocateOutputColumns);
    if (rc != 0) {
      rc = LE_FAIL_INFO(rc, "OutColumns given", "OutColumns");
      return;
    }
    if ((h->RowBuffer = NewRow()) == nullptr) {
      rc = LE_FAIL(LE_OUT_OF_MEMORY, "NewRow()");
      return;
    }
    rc = IRow_query_interface(h->RowBuffer, &IID_ITzeRow, reinterpret_cast<void**>(&h->TzeRowBuffer));
    if (rc == 0) {
      // One column set, the stream's own, so position i in the row is also position i in the
      // caller's value arrays.
      const TZ_COLUMN_DEF* sets[] = {stream_columns};
      const int16_t counts[] = {int16_t(stream_num_columns)};
      rc = ITzeRow_init(h->TzeRowBuffer, h->Instance, 1, counts, sets);
    }
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "ITzeRow_init(row, stream columns)");
      return;
    }
    // Has to come before the first stream_column call, which searches these definitions.
    IRow_get_fields(h->RowBuffer, &h->NumColumns, &h->ColumnDefs);
    // Unmapped inputs keep these defaults (type 0, null value, index -1), so the locator still
    // gets one entry per InColumns value.
    h->LocateInputDesc.assign(size_t(h->NumLocateInputs), LE_INPUT_DESC{0, 0});
    h->LocateInputs.assign(size_t(h->NumLocateInputs), nullptr);
    h->LocateInputIndexes.assign(size_t(h->NumLocateInputs), -1);
    for (int i = 0; i < h->NumLocateInputs; ++i) {
      int c = -1;
      if ((rc = stream_column(h, h->LocateInputColumns[i], "InColumns name a stream column", &c)) != 0) return;
      if (c < 0) continue;
      h->LocateInputIndexes[size_t(i)] = c;
      h->LocateInputDesc[size_t(i)] = {h->ColumnDefs[c].tze_type, h->ColumnDefs[c].size};
    }
    rc = LE_return_locator(h->Instance, count, properties, &h->LocatorHandle);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "LE_return_locator(properties)");
      return;
    }
    rc = LE_locator_describe_output(h->LocatorHandle, &num_outs, &outs);
    if (rc != 0) {
      rc = LE_FAIL_CALL(rc, "LE_locator_describe_output(locator)");
      return;
    }
    // The outputs are matched to OutColumns by position, so an output nobody wants still needs its
    // empty value in the list.
    if (num_outs != h->NumLocateOutputs) {
      rc = LE_FAIL(-1, "one OutColumns value per locator output");
      return;
    }
    h->LocateOutputs.assign(size_t(num_outs), nullptr);
    h->LocateOutputIndexes.assign(size_t(num_outs), -1);
    for (int i = 0; i < num_outs; ++i) {
      const char* name = h->LocateOutputColumns[i];
      int c = -1;
      if ((rc = stream_column(h, name, "OutColumns name a stream column", &c)) != 0) return;
      if (c < 0) continue;
      const TZ_COLUMN_DEF& col = h->ColumnDefs[c];
      // Types must be equal because the locator writes straight into the column's storage; text
      // must also fit. The test's match column passes at size 20 and is refused at 10.
      if (col.tze_type != outs[i].tze_type || (col.tze_type == 5 && col.size < outs[i].size)) {
        rc = LE_FAIL_INFO(LE_LOCATOR_OUTPUT_MISMATCH, "stream column holds the locator output", name);
        return;
      }
      h->LocateOutputIndexes[size_t(i)] = c;
      // Fetched once here and reused for every candidate, so results land in the row without a
      // further copy.
      rc = ITzeRow_get_value_direct(h->TzeRowBuffer, int16_t(c), &h->LocateOutputs[size_t(i)]);
      if (rc != 0) {
        rc = LE_FAIL_CALL(rc, "ITzeRow_get_value_direct(row, output column)");
        return;
      }
    }
  }();
  // Every early return in the lambda arrives here. The descriptions are freed through the locator,
  // so this must happen before the handle is freed.
  if (outs != nullptr) LE_locator_free_output_descriptions(h->LocatorHandle, outs);
  LE_free_property(count, properties);
  return rc;
}

int f_init(void** out, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* desc, void** data,
           int stream_num_columns, const TZ_COLUMN_DEF* stream_columns, HxCoordRef*) {
  auto* h = new (std::nothrow) SSAFilterHandle;
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "new SSAFilterHandle");
  h->Instance = instance;
  return placesvc::hand_out(h, read_init(h, num_inputs, desc, data, stream_num_columns, stream_columns), out,
                            free_handle);
}

// The filter changes values, never the shape of the row: the columns given back are those of the
// row buffer, lent and not copied.
int f_describe(void* handle, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  auto* h = static_cast<SSAFilterHandle*>(handle);
  *num_columns = h->NumColumns;
  *column_defs = h->ColumnDefs;
  return 0;
}

int f_exec(void* handle, TZ_CONNECTION*, void** values, int16_t* indicators) {
  auto* h = static_cast<SSAFilterHandle*>(handle);
  // Cleared first, so that a fetch after a failed exec ends at once instead of continuing with the
  // previous row's candidates.
  h->located = false;
  if (values == nullptr) return 0;  // the end of the rows: nothing held back
  for (int i = 0; i < h->NumColumns; ++i) {
    // An indicator of 1 marks a null; without an indicator array, the value pointer alone decides.
    const bool null = (indicators != nullptr && indicators[i] == 1) || values[i] == nullptr;
    // Setting every column also replaces what the previous row's candidates left in the mapped
    // output columns.
    const int rc = IRow_set_value(h->RowBuffer, int16_t(i), null ? nullptr : values[i]);
    if (rc != 0) return LE_FAIL_CALL(rc, "IRow_set_value(row, column)");
  }
  for (int i = 0; i < h->NumLocateInputs; ++i) {
    const int c = h->LocateInputIndexes[size_t(i)];
    h->LocateInputs[size_t(i)] = nullptr;
    if (c < 0 || (indicators != nullptr && indicators[c] == 1)) continue;
    void* value = nullptr;
    // The locator is given the row buffer's value, not the caller's. With InColumns "addr" in the
    // test, input 0 reads column 1.
    if (IRow_get_value(h->RowBuffer, int16_t(c), &value) == 0) h->LocateInputs[size_t(i)] = value;
  }
  const int rc = LE_locate(h->LocatorHandle, h->NumLocateInputs, h->LocateInputDesc.data(), h->LocateInputs.data());
  if (rc == 0) h->located = true;
  return rc;
}

int f_fetch(void* handle, TZ_CONNECTION*, void** values, int16_t* indicators) {
  auto* h = static_cast<SSAFilterHandle*>(handle);
  if (!h->located) return LE_FINISHED;
  int16_t* row_indicators = nullptr;
  ITzeRow_get_indicators_direct(h->TzeRowBuffer, &row_indicators);
  // The extra element keeps data() pointing at real storage when the locator has no outputs.
  std::vector<int16_t> out_ind(h->LocateOutputs.size() + 1, 0);
  int rc = LE_locate_get_next_result(h->LocatorHandle, h->LocateOutputs.data(), out_ind.data());
  // LE_FINISHED and real errors both end the row here; fetches after that give LE_FINISHED until
  // another exec succeeds.
  if (rc != 0) {
    h->located = false;
    return rc;
  }
  for (size_t i = 0; i < h->LocateOutputIndexes.size(); ++i) {
    const int c = h->LocateOutputIndexes[i];
    // The value is already in the row, but its indicator still describes the incoming one. In the
    // test, match (column 2) arrives null, and out_ind[0] must replace that mark for "1.1" to be
    // seen.
    if (c >= 0) row_indicators[c] = out_ind[i];
  }
  for (int i = 0; i < h->NumColumns; ++i) {
    void* value = nullptr;
    if (IRow_get_value(h->RowBuffer, int16_t(i), &value) != 0) value = nullptr;
    // The length limit is the column's declared size, so each caller buffer must have room for its
    // described column.
    rc = _LE_copy_value(value, values[i], &indicators[i], h->ColumnDefs[i].tze_type, h->ColumnDefs[i].size);
    if (rc != 0) {
      // Said as a failure: the row's candidates would otherwise be dropped without a word.
      h->located = false;
      return LE_FAIL_CALL(rc, "_LE_copy_value(row column, caller's buffer)");
    }
  }
  return 0;
}

}  // namespace

// The one name here with external linkage; the session reaches the functions above through this
// table.
extern "C" const SSAPluginTable SSAFilter_functions =
    placesvc::function_table<SSAFilterHandle, free_handle>(f_init, f_describe, f_exec, f_fetch);
