// presort_cache.cpp: the input rows of a table locate read ahead into a cache of row objects, reused from load to
// load, optionally sorted by chosen locator input fields (ascending and descending in turn, so that the rows at the
// seam of two loads are alike too).
#include <cstdlib>
#include <cstring>
#include <string>

#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "placecore/le_row.h"
#include "table_locate.h"

namespace {

void RowListFreeFunc(void* element, int) { BatchRow_free(static_cast<BatchRow*>(element)); }

// The text a presort field compares by: "" for a null value or a field that is not read; a string field's own
// value, any other field's value as text (into buffer).
const char* sort_text(const BatchRow* row, int field, char* buffer, int16_t size) {
  buffer[0] = 0;
  const BatchSortInfo* info = row->sort_info;
  const int column = field < int(info->row_column.size()) ? info->row_column[size_t(field)] : -1;
  if (column < 0) return buffer;
  if (info->input_desc[field].tze_type == 5) {
    void* value = nullptr;
    if (IRow_get_value(row->irow, int16_t(column), &value) != 0 || value == nullptr) return buffer;
    return static_cast<const char*>(value);
  }
  if (IRow_get_string_value(row->irow, int16_t(column), buffer, size) != 0) buffer[0] = 0;
  return buffer;
}

// Copies column `column` of the run's input row into the cached row: a null (or a value the row cannot give,
// -1000 and lower) stays null; a read failure fails the load.
int copy_column(IRow* from, IRow* to, int16_t column) {
  void* value = nullptr;
  int rc = IRow_get_value(from, column, &value);
  if (rc <= -1000) value = nullptr;
  else if (rc != 0) return LE_FAIL_CALL(rc, "IRow_get_value(in_row, column)");
  rc = IRow_set_value(to, column, value);
  if (rc != 0) return LE_FAIL_CALL(rc, "IRow_set_value(cached row, column)");
  return 0;
}

}  // namespace

extern "C" {

int NewRowList(List** list) {
  if (list == nullptr) return LE_INVALID_POINTER;
  *list = ListBasicNew(RowListFreeFunc, RowListCompareFunc);
  return *list == nullptr ? LE_FAIL(LE_OUT_OF_MEMORY, "ListBasicNew(rows)") : 0;
}

int BatchRow_create(LE_INSTANCE* le_instance, int16_t count, const TZ_COLUMN_DEF* columns, BatchSortInfo* sort_info,
                    BatchRow** out) {
  if (out == nullptr) return LE_INVALID_POINTER;
  *out = nullptr;
  auto* row = static_cast<BatchRow*>(std::calloc(1, sizeof(BatchRow)));
  if (row == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "calloc(BatchRow)");
  row->sort_info = sort_info;
  row->irow = NewRow();
  if (row->irow == nullptr) {
    std::free(row);
    return LE_FAIL(LE_OUT_OF_MEMORY, "NewRow()");
  }
  ITzeRow* tze_row = nullptr;
  int rc = IRow_query_interface(row->irow, &IID_ITzeRow, reinterpret_cast<void**>(&tze_row));
  if (rc == 0) {
    const TZ_COLUMN_DEF* sets[] = {columns};
    const int16_t counts[] = {count};
    rc = ITzeRow_init(tze_row, le_instance, 1, counts, sets);
    ITzeRow_release(tze_row);
  }
  if (rc != 0) {
    BatchRow_free(row);
    return LE_FAIL_CALL(rc, "ITzeRow_init(cached row)");
  }
  *out = row;
  return 0;
}

void BatchRow_free(BatchRow* row) {
  if (row == nullptr) return;
  if (row->irow != nullptr) IRow_release(row->irow);
  std::free(row);
}

int TableLocateHandle_new_batch_row(TableLocateHandle* handle, BatchRow** out) {
  int16_t count = 0;
  TZ_COLUMN_DEF* columns = nullptr;
  IRow_get_fields(handle->in_row, &count, &columns);
  return BatchRow_create(handle->le_instance, count, columns, &handle->sort_info, out);
}

int TableLocateHandle_release_batch_row(TableLocateHandle*, BatchRow*) { return 0; }

int _TableLocateHandle_get_sort_info(TableLocateHandle* handle, LE_LOCATOR_HANDLE* locator, int num_inputs,
                                     const LE_INPUT_DESC* input_desc, BatchSortInfo* sort_info) {
  int count = 0;
  char** names = nullptr;
  char** aliases = nullptr;
  int32_t* required = nullptr;
  int32_t* sizes = nullptr;
  int rc = LE_locator_describe_input(locator, &count, &names, &aliases, &required, &sizes);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_locator_describe_input(locator)");
  sort_info->num_sort_columns = 0;
  sort_info->descending = 0;
  sort_info->num_inputs = num_inputs;
  sort_info->input_desc = const_cast<LE_INPUT_DESC*>(input_desc);
  int n = 0;
  LE_PROPERTY** list = nullptr;
  const int found = _LE_get_property(handle->num_properties, handle->properties, "BatchPresortInputs", 1, &n, &list);
  int inds[LE_MAX_PRESORT_COLUMNS] = {};
  if (found == 0 && (n > LE_MAX_PRESORT_COLUMNS || n > count)) {
    rc = LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "presort fields within the locator's inputs", "BatchPresortInputs");
  } else if (found == 0) {
    for (int k = 0; k < n && rc == 0; ++k) {
      char value[256] = "";
      LE_property_get_value(list[k], value);
      int field = -1;
      for (int i = 0; i < count && field < 0; ++i) {
        if ((names[i] != nullptr && STRICMP(names[i], value) == 0) ||
            (aliases[i] != nullptr && STRICMP(aliases[i], value) == 0))
          field = i;
      }
      if (field < 0) {
        const std::string said = std::string("BatchPresortInputs = ") + value;
        rc = LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "presort field is an input field", said.c_str());
      } else {
        inds[k] = field;
      }
    }
    if (rc == 0) {
      std::memcpy(sort_info->sort_column_inds, inds, sizeof inds);
      sort_info->num_sort_columns = int16_t(n);
    }
  }
  LE_free_property(n, list);
  LE_locator_free_input_descriptions(locator, count, names, aliases, required, sizes);
  return rc;
}

int TableLocateHandle_read_cache(TableLocateHandle* handle) {
  List* cache = handle->cache;
  const int held = ListGetCount(cache);
  int loaded = 0;
  int rc = 0;
  while (loaded < handle->presort_cache_size) {
    const int fetched = handle->fetch(handle);
    if (fetched != 0) {
      if (fetched != LE_FINISHED) rc = LE_FAIL_CALL(fetched, "TZ_stream_fetch(in_stream)");
      break;
    }
    BatchRow* row = nullptr;
    if (loaded < held) {
      row = static_cast<BatchRow*>(ListGet(cache, loaded));
    } else {
      if ((rc = TableLocateHandle_new_batch_row(handle, &row)) != 0) break;
      if (ListAdd(cache, row) != 0) {
        BatchRow_free(row);
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "ListAdd(cache, row)");
        break;
      }
    }
    // The present input fields, then the keys (the row's columns are in that order after the keys).
    int present = 0;
    for (int i = 0; i < handle->num_inputs && rc == 0; ++i) {
      if (!handle->input_columns_present[i]) continue;
      rc = copy_column(handle->in_row, row->irow, int16_t(handle->num_keys + present++));
    }
    for (int k = 0; k < handle->num_keys && rc == 0; ++k) rc = copy_column(handle->in_row, row->irow, int16_t(k));
    if (rc != 0) break;
    ++loaded;
  }
  // Rows beyond this load go: the list holds exactly the load.
  while (ListGetCount(cache) > loaded) ListRemove(cache, ListGetCount(cache) - 1, 1);
  if (rc != 0) return rc;
  if (handle->sort_info.num_sort_columns > 0) ListSort(cache);
  ListReset(cache);
  handle->sort_info.descending = !handle->sort_info.descending;
  return 0;
}

int RowListCompareFunc(const void* a, const void* b) {
  const BatchRow* x = *static_cast<BatchRow* const*>(a);
  const BatchRow* y = *static_cast<BatchRow* const*>(b);
  const BatchSortInfo* info = x->sort_info;
  for (int k = 0; k < info->num_sort_columns; ++k) {
    const int field = info->sort_column_inds[k];
    char bx[64], by[64];
    const int c = STRICMP(sort_text(x, field, bx, sizeof bx), sort_text(y, field, by, sizeof by));
    if (c != 0) return info->descending ? -c : c;
  }
  return 0;
}

}  // extern "C"
