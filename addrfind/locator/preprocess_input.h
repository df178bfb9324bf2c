// preprocess_input.h: one "ProcessInput" entry of a locator: a match-key field computed from other match-key fields
// by an expression of the template language before matching. The Matcher evaluates a list of them after
// standardising; the geocoder makes them from its properties.
//
// The template-language evaluation comes with the table candidate generator: until it is built every function here
// answers LE_NOT_IMPLEMENTED (-523, recorded), except PreprocessInput_free.
#pragma once

#include "locator/match_keys.h"

extern "C" {

typedef struct PreprocessInput PreprocessInput;

int PreprocessInput_create(PreprocessInput** item);
int PreprocessInput_init(PreprocessInput* item, int count, LE_PROPERTY** properties, const char* field,
                         const char* expression);
// Sets the item's field of mkey from its expression over mkey's current values.
int PreprocessInput_evaluate_mkey(PreprocessInput* item, MKey* mkey);
void PreprocessInput_free(PreprocessInput* item);
// PreprocessInput_free as a List free callback.
void PreprocessInputList_free_item(void* item, int index);

}  // extern "C"
