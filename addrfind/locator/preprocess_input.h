// preprocess_input.h: one "ProcessInput" entry of a locator: a match-key field computed from other match-key fields
// by an expression of the template language before matching. The Matcher evaluates a list of them after
// standardising; the geocoder makes them from its properties. The expression knows the plug-in functions of the
// locator's "RD.Func" properties (tableacg/expr_eval.h) and match-key fields, no table or column variables.
//
// Results: 0, -65, -66, -12, -533 (an expression that does not parse), -539 / -554 (a function that cannot be
// bound), -1 (an entry without text, a function that fails), the match key's code from setting the field.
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
// The items of every "ProcessInput" value in property order (each "field,expression"), as a List that frees them, or
// null when there is none. A value without ',', without a field name, with a field that one of the num_keys match
// keys lacks (keys may be null when num_keys is 0), or whose expression does not parse or bind answers
// LE_INVALID_PROPERTY_VALUE naming "ProcessInput = " and the value (below it the expression's own code and reason,
// or LE_MKEY_SET_FAILED naming the key and the field); *out stays null on any failure.
int PreprocessInputList_from_properties(int count, LE_PROPERTY** properties, MKey* const* keys, int num_keys,
                                        List** out);

}  // extern "C"
