// preprocess_input.cpp: "ProcessInput" entries of a locator: a match-key field set from an expression of the template
// language over the key's other fields, with the plug-in functions of the locator's "RD.Func" properties.
#include "locator/preprocess_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

// One "ProcessInput" value into a new item: the text before its first ',' is the field (trimmed), the rest the
// expression (trimmed, one pair of surrounding double quotes taken off). A value the item cannot be made from is
// refused as an invalid property value naming the property and the value as given (above the parser's or binder's
// own reason, when it is theirs).
int item_from_value(int count, LE_PROPERTY** properties, MKey* const* keys, int num_keys, const char* value,
                    PreprocessInput** out) {
  *out = nullptr;
  const std::string info = std::string("ProcessInput = ") + value;
  const char* comma = std::strchr(value, ',');
  if (comma == nullptr)
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "ProcessInput holds field,expression", info.c_str());
  char field[255], expression[255];
  estrncpy(field, value, static_cast<int>(std::min<size_t>(static_cast<size_t>(comma - value) + 1, sizeof field)));
  estrncpy(expression, comma + 1, sizeof expression);
  Trim(field);
  Trim(expression);
  // A key without a name could be set at no locate: every address would fail.
  if (field[0] == '\0')
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "ProcessInput names a match-key field", info.c_str());
  size_t length = std::strlen(expression);
  if (length >= 2 && expression[0] == '"' && expression[length - 1] == '"') {
    expression[length - 1] = '\0';
    std::memmove(expression, expression + 1, length - 1);
  }
  PreprocessInput* item = nullptr;
  int rc = PreprocessInput_create(&item);
  if (rc == 0) rc = PreprocessInput_init(item, count, properties, field, expression);
  if (rc != 0) {
    PreprocessInput_free(item);
    if (rc == LE_OUT_OF_MEMORY) return LE_FAIL_CALL(rc, "PreprocessInput_init(item, count, properties, field, expression)");
    // The parser's or binder's reason stays below as the root cause.
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "ProcessInput's expression parses and binds", info.c_str());
  }
  // The field is set in the key of every address the locator standardises: one a key lacks would fail each locate
  // that key serves. An entry keeps the name's first 11 characters.
  for (int k = 0; k < num_keys; ++k) {
    char ignored[256];
    if (keys[k] == nullptr || MKey_get_field_value(keys[k], item->mkey_field, ignored, sizeof ignored) == 0) continue;
    const std::string missing = std::string(keys[k]->KeyName) + " has no field " + item->mkey_field;
    PreprocessInput_free(item);
    LE_FAIL_INFO(LE_MKEY_SET_FAILED, "a field of the rules' match key", missing.c_str());
    return LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "ProcessInput names a field of the rules' match keys", info.c_str());
  }
  *out = item;
  return 0;
}

}  // namespace

extern "C" int PreprocessInputList_from_properties(int count, LE_PROPERTY** properties, MKey* const* keys,
                                                  int num_keys, List** out) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "out != NULL");
  *out = nullptr;
  return addrfind::guarded("PreprocessInputList_from_properties", [&]() -> int {
    int n = 0;
    char** values = nullptr;
    if (_LE_property_get_property_values(count, properties, "ProcessInput", &n, &values) != 0 || n == 0) return 0;
    List* list = ListBasicNew(PreprocessInputList_free_item, nullptr);
    int rc = list == nullptr ? LE_FAIL(LE_OUT_OF_MEMORY, "ProcessInput list") : 0;
    for (int i = 0; rc == 0 && i < n; ++i) {
      PreprocessInput* item = nullptr;
      rc = item_from_value(count, properties, keys, num_keys, values[i], &item);
      if (rc == 0 && ListAdd(list, item) != 0) {
        PreprocessInput_free(item);
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "ProcessInput item");
      }
    }
    _LE_property_free_property_values(n, values);
    if (rc != 0) {
      ListDelete(list);
      return rc;
    }
    *out = list;
    return 0;
  });
}
