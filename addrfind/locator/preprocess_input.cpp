// preprocess_input.cpp: "ProcessInput" entries of a locator. Their template-language evaluation comes with the table
// candidate generator; until then making or evaluating one answers LE_NOT_IMPLEMENTED.
#include "locator/preprocess_input.h"

#include <cstdlib>

struct PreprocessInput {
  int unused;
};

extern "C" int PreprocessInput_create(PreprocessInput** item) {
  if (item != nullptr) *item = nullptr;
  return LE_FAIL(LE_NOT_IMPLEMENTED, "PreprocessInput_create");
}

extern "C" int PreprocessInput_init(PreprocessInput*, int, LE_PROPERTY**, const char*, const char*) {
  return LE_FAIL(LE_NOT_IMPLEMENTED, "PreprocessInput_init");
}

extern "C" int PreprocessInput_evaluate_mkey(PreprocessInput*, MKey*) {
  return LE_FAIL(LE_NOT_IMPLEMENTED, "PreprocessInput_evaluate_mkey");
}

extern "C" void PreprocessInput_free(PreprocessInput* item) { std::free(item); }

extern "C" void PreprocessInputList_free_item(void* item, int) { PreprocessInput_free(static_cast<PreprocessInput*>(item)); }
