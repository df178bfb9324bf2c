// preprocess_input.cpp: "ProcessInput" entries of a locator: a match-key field set from an expression of the template
// language over the key's other fields, with the plug-in functions of the locator's "RD.Func" properties.
#include "locator/preprocess_input.h"

#include <cstdlib>

#include "tableacg/expr_eval.h"

struct PreprocessInput {
  char mkey_field[12];  // at most 11 characters
  ExprEvalBase expr_eval;
};

extern "C" int PreprocessInput_create(PreprocessInput** item) {
  if (item == nullptr) return LE_FAIL(LE_INVALID_POINTER, "item != NULL");
  *item = static_cast<PreprocessInput*>(std::calloc(1, sizeof(PreprocessInput)));
  if (*item == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "PreprocessInput");
  return 0;
}

extern "C" int PreprocessInput_init(PreprocessInput* item, int count, LE_PROPERTY** properties, const char* field,
                                    const char* expression) {
  if (item == nullptr || field == nullptr || expression == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "item, field, expression != NULL");
  return addrfind::guarded("PreprocessInput_init", [&]() -> int {
    int rc = _ExprEvalBase_init(&item->expr_eval, count, properties);
    if (rc != 0) return LE_FAIL_CALL(rc, "_ExprEvalBase_init(expr_eval, count, properties)");
    rc = Expr_init_from_string(item->expr_eval.expr, item->expr_eval.vars, nullptr, expression);
    if (rc != 0) return LE_FAIL_CALL(rc, "Expr_init_from_string(expr, vars, NULL, expression)");
    estrncpy(item->mkey_field, field, sizeof item->mkey_field);
    return 0;
  });
}

extern "C" int PreprocessInput_evaluate_mkey(PreprocessInput* item, MKey* mkey) {
  if (item == nullptr || mkey == nullptr) return LE_FAIL(LE_INVALID_VALUE, "item, mkey != NULL");
  Expr_new_address(item->expr_eval.expr);
  // A match-key value holds at most 255 characters.
  char text[256];
  int rc = Expr_get_mkey_string_value_buf(item->expr_eval.expr, mkey, text, sizeof text);
  if (rc != 0) return LE_FAIL_CALL(rc, "GetFunc(entry, mkey) of every entry");
  rc = MKey_set_field_value(mkey, item->mkey_field, text);
  if (rc != 0) return LE_FAIL_CALL(rc, "MKey_set_field_value(mkey, mkey_field, text)");
  return 0;
}

extern "C" void PreprocessInput_free(PreprocessInput* item) {
  if (item == nullptr) return;
  _ExprEvalBase_done(&item->expr_eval);
  std::free(item);
}

extern "C" void PreprocessInputList_free_item(void* item, int) { PreprocessInput_free(static_cast<PreprocessInput*>(item)); }
