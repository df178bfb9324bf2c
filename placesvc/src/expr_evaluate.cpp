// expr_evaluate.cpp: expressions of the locators' template language evaluated by the engine's expression evaluator,
// configured by the LocatorInfo text's properties; one row whose column i ("Expr<i>") holds expression i's value.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "placecore/le_files.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"

namespace {

// All the work happens in init: evaluate_all creates the evaluator, runs each expression and
// stores a column definition and a copy of the value under the same index in ColumnDefs and
// Results. describe then hands out the definitions, exec has nothing left to do, and fetch copies
// the stored values into one row. A bad expression therefore fails the function at init, before
// any column is described. An empty entry in Results stands for a null value.
struct ExprEvaluateSSAHandle {
  IExprEval* Evaluator = nullptr;
  int16_t NumColumns = 0;
  std::vector<TZ_COLUMN_DEF> ColumnDefs;
  std::vector<std::vector<char>> Results;  // each value's own copy: the evaluator reuses its storage
  int rows = 0;
};

void release(ExprEvaluateSSAHandle* h) {
  if (h == nullptr) return;
  LE_evaluator_free(h->Evaluator);
  delete h;
}

// Bytes a value of the column takes (a text: its characters and the terminator).
size_t value_size(const TZ_COLUMN_DEF& c, const void* value) {
  switch (c.tze_type) {
    case 1: return sizeof(int16_t);
    case 2: return sizeof(int32_t);
    case 3: return sizeof(float);
    case 4: return sizeof(double);
    // Measured by its terminator, not by the column size: "abc" takes 4 bytes. An empty text still
    // takes 1, so its entry in Results is not empty and it stays distinct from null.
    case 5: return strlen(static_cast<const char*>(value)) + 1;
    // A type without a positive size gives 0 bytes, so its entry stays empty and is fetched as
    // null.
    default: return c.size > 0 ? size_t(c.size) : 0;
  }
}

// Input 0 configures the evaluator and input i + 1 becomes column i, so three inputs give Expr0
// and Expr1. The first failure ends the loop. The caller must ensure num_inputs is at least 1,
// since a count of -1 would turn into a huge size_t below.
int evaluate_all(ExprEvaluateSSAHandle* h, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
                 void** data) {
  int count = 0;
  LE_PROPERTY** props = nullptr;
  int rc = placesvc_locator_info_input(instance, &input_desc[0], data[0], &count, &props);
  if (rc != 0) return rc;
  rc = LE_evaluator_create(instance, count, props, &h->Evaluator);
  // Freed before rc is looked at, so that success and failure both release the list.
  LE_free_property(count, props);
  if (rc != 0) return LE_FAIL_CALL(rc, "LE_evaluator_create(instance, count, props, &Evaluator)");
  const int n = num_inputs - 1;
  // Allocation failures become error codes here, so the exception does not travel out through the
  // plugin function.
  try {
    // Sized once, before the loop: c refers into this vector, and describe later hands out its
    // data pointer, so it must not grow afterwards.
    h->ColumnDefs.assign(size_t(n), TZ_COLUMN_DEF{});
    h->Results.assign(size_t(n), {});
  } catch (const std::bad_alloc&) {
    return LE_FAIL(LE_OUT_OF_MEMORY, "expression results");
  }
  for (int i = 0; i < n; ++i) {
    const LE_INPUT_DESC& d = input_desc[i + 1];
    if (d.tze_type != 5 || data[i + 1] == nullptr) return LE_FAIL(LE_FAILURE, "expression is a text");
    TZ_COLUMN_DEF& c = h->ColumnDefs[size_t(i)];
    void* value = nullptr;
    rc = LE_evaluator_evaluate_expr(h->Evaluator, static_cast<const char*>(data[i + 1]), &c, &value);
    if (rc != 0) return LE_FAIL_CALL(rc, "LE_evaluator_evaluate_expr(Evaluator, text, &column, &value)");
    // A shape result is refused before its bytes are copied.
    if (c.tze_type == 8) return LE_FAIL(LE_FAILURE, "expression yields no shape");
    if (value != nullptr) {
      const char* bytes = static_cast<const char*>(value);
      try {
        h->Results[size_t(i)].assign(bytes, bytes + value_size(c, value));
      } catch (const std::bad_alloc&) {
        return LE_FAIL(LE_OUT_OF_MEMORY, "expression value");
      }
    }
    // Set after the evaluation, so these values replace anything the evaluator put there, while
    // the type and size remain its own.
    snprintf(c.column_name, sizeof c.column_name, "Expr%d", i);
    c.decimal_digits = 0;
    c.nulls_allowed = 1;
    c.row_id_type = 3;
  }
  h->NumColumns = int16_t(n);
  return 0;
}

int init(void** handle, TZ_CONNECTION*, LE_INSTANCE* instance, int num_inputs, const LE_INPUT_DESC* input_desc,
         void** data, int, const TZ_COLUMN_DEF*, HxCoordRef*) {
  *handle = nullptr;
  // Guards both the reading of input 0 and the column count in evaluate_all.
  if (num_inputs < 1) return LE_FAIL(LE_INVALID_SSA_PARAMETER, "input 0 is the LocatorInfo text");
  auto* h = new (std::nothrow) ExprEvaluateSSAHandle();
  if (h == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "handle");
  int rc = evaluate_all(h, instance, num_inputs, input_desc, data);
  return placesvc::hand_out(h, rc, handle, release);
}

int describe(void* handle, TZ_CONNECTION*, int16_t* num_columns, TZ_COLUMN_DEF** column_defs) {
  auto* h = static_cast<ExprEvaluateSSAHandle*>(handle);
  *num_columns = h->NumColumns;
  *column_defs = h->ColumnDefs.data();
  return 0;
}

int exec(void*, TZ_CONNECTION*, void**, int16_t*) { return 0; }

int fetch(void* handle, TZ_CONNECTION*, void** outputs, int16_t* indicators) {
  auto* h = static_cast<ExprEvaluateSSAHandle*>(handle);
  // There is exactly one row, even when no expressions were given and it has no columns.
  if (h->rows > 0) return LE_FINISHED;
  ++h->rows;
  for (size_t i = 0; i < h->ColumnDefs.size(); ++i) {
    const TZ_COLUMN_DEF& c = h->ColumnDefs[i];
    const void* value = h->Results[i].empty() ? nullptr : h->Results[i].data();
    int rc = _LE_copy_value(value, outputs[i], &indicators[i], c.tze_type, c.size);
    if (rc != 0) return LE_FAIL_CALL(rc, "_LE_copy_value(result, output, indicator, type, size)");
  }
  return 0;
}

}  // namespace

extern "C" const SSAPluginTable ExprEvaluateSSA_functions =
    placesvc::function_table<ExprEvaluateSSAHandle, release>(init, describe, exec, fetch);
