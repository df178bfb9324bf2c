// ssa_inputs.cpp: the input accessors of the server functions: a text, an integer or a small integer out of an
// input's descriptor and value. They sit apart from the entry layer so that the LocatorInfo reader, which the entry
// layer calls, never calls back into it.
#include <stdlib.h>
#include <string.h>

#include "ssa_plugin.h"

extern "C" int get_string(char** out, const LE_INPUT_DESC* desc, const void* value) {
  if (out == nullptr || desc == nullptr) return LE_INVALID_POINTER;
  *out = nullptr;
  if (desc->tze_type != 5) return LE_FAIL(LE_FAILURE, "input is a text");
  if (value == nullptr) return 0;
  const char* text = desc->size == 0 ? "" : static_cast<const char*>(value);
  *out = strdup(text);
  if (*out == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "text input");
  return 0;
}

extern "C" int get_long(int32_t* out, const LE_INPUT_DESC* desc, const void* value) {
  if (out == nullptr || desc == nullptr) return LE_INVALID_POINTER;
  if (desc->tze_type != 2) return LE_FAILURE;
  if (value == nullptr) return LE_NULL_VALUE;
  *out = *static_cast<const int32_t*>(value);
  return 0;
}

extern "C" int get_short(int16_t* out, const LE_INPUT_DESC* desc, const void* value) {
  if (out == nullptr || desc == nullptr) return LE_INVALID_POINTER;
  if (desc->tze_type != 1) return LE_FAILURE;
  if (value == nullptr) return LE_NULL_VALUE;
  *out = *static_cast<const int16_t*>(value);
  return 0;
}
