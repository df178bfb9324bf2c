// acg_class.h: what the candidate generator classes that answer forward and reverse queries (EdgeACG, TableACG)
// share: their two tables made from their operations, their interfaces named once (af_class_tables.h), and the
// limit their "SpellingSensitivity" property sets.
#pragma once

#include <cstdlib>

#include "library/af_class_tables.h"
#include "locator/proximity.h"
#include "placecore/le_properties.h"

namespace addrfind {

// The comparison limit of the properties' "SpellingSensitivity" (0 when absent), also stored for strprox.
inline int32_t acg_spelling_limit(int count, LE_PROPERTY** properties) {
  char value[LE_MAX_PROP_VALUE + 1] = "";
  if (_LE_get_single_property(count, properties, "SpellingSensitivity", value) != 0) value[0] = '\0';
  const double s = value[0] != '\0' ? std::strtod(value, nullptr) : 0.0;
  return PROX_SetMaxCompareWeight(static_cast<int32_t>(s));
}

}  // namespace addrfind

// A generator class C is a record that begins with AF_CLASS_HEAD(C, IACG, IReverseACG), then its fields, with
// AF_CLASS_HEAD_DECLARATIONS(C, IACG, IReverseACG) in its header. AF_ACG_CLASS makes its
// tables from its operations, named C_init ... C_validate (IACG, in the table's order: init, get_shape_parameters,
// return_candidate_len, query, get_next_candidate, get_candidate_parameters, close_query_result, reusable,
// update_properties, batch_start, batch_finish, validate) and C_reverse_query, C_get_next_reverse_candidate,
// C_close_reverse_query_result (IReverseACG), names both interfaces once, and defines the library's functions of C.
// At file scope, after the operations.
#define AF_ACG_CLASS(C)                                                                                       \
  namespace {                                                                                                 \
  const IACGVtbl C##_acg_table = {AF_FORWARDERS(C, IACG, 0),                                                  \
                                  C##_init,                                                                   \
                                  C##_get_shape_parameters,                                                   \
                                  C##_return_candidate_len,                                                   \
                                  C##_query,                                                                  \
                                  C##_get_next_candidate,                                                     \
                                  C##_get_candidate_parameters,                                               \
                                  C##_close_query_result,                                                     \
                                  C##_reusable,                                                               \
                                  C##_update_properties,                                                      \
                                  C##_batch_start,                                                            \
                                  C##_batch_finish,                                                           \
                                  C##_validate};                                                              \
  const IReverseACGVtbl C##_reverse_table = {AF_FORWARDERS(C, IReverseACG, 1), C##_reverse_query,             \
                                             C##_get_next_reverse_candidate, C##_close_reverse_query_result}; \
  const addrfind::ClassInterfaces<2> C##_interfaces = {{&IID_IACG, &IID_IReverseACG},                         \
                                                       {&C##_acg_table, &C##_reverse_table}};                 \
  }                                                                                                           \
  AF_CLASS_INTERFACES(C, C##_interfaces)                                                                      \
  AF_CLASS_FUNCTIONS(C, IACG, IReverseACG)
