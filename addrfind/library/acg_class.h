// acg_class.h: what the candidate generator classes that answer forward and reverse queries (EdgeACG, TableACG)
// share: the member map (IUnknown, IACG, IReverseACG), their two tables, the functions made by name, and the limit
// their "SpellingSensitivity" property sets.
#pragma once

#include <cstdlib>

#include "library/af_component.h"
#include "locator/proximity.h"
#include "placecore/le_properties.h"

namespace addrfind {

// A generator class C: a component record whose words after the header are `iacg` (further interface 0) and
// `ireverse` (1). The file of C's operations makes its tables with AF_ACG_CLASS, which defines the two below.
template <class C>
struct AcgClass : Members<C, &IID_IACG, &IID_IReverseACG> {
  static const IACGVtbl* const acg_table;
  static const IReverseACGVtbl* const reverse_table;
  static void set_tables(C* c) {
    c->iacg = acg_table;
    c->ireverse = reverse_table;
  }
  static const void* table(int k) { return k == 0 ? static_cast<const void*>(acg_table) : reverse_table; }
};

// The comparison limit of the properties' "SpellingSensitivity" (0 when absent), also stored for strprox.
inline int32_t acg_spelling_limit(int count, LE_PROPERTY** properties) {
  char value[LE_MAX_PROP_VALUE + 1] = "";
  if (_LE_get_single_property(count, properties, "SpellingSensitivity", value) != 0) value[0] = '\0';
  const double s = value[0] != '\0' ? std::strtod(value, nullptr) : 0.0;
  return PROX_SetMaxCompareWeight(static_cast<int32_t>(s));
}

}  // namespace addrfind

// The tables of generator class C from its operations, named C_init ... C_validate (IACG, in the table's order:
// init, get_shape_parameters, return_candidate_len, query, get_next_candidate, get_candidate_parameters,
// close_query_result, reusable, update_properties, batch_start, batch_finish, validate) and C_reverse_query,
// C_get_next_reverse_candidate, C_close_reverse_query_result (IReverseACG); with them the factory's create function,
// C_Make, QuickCreate_C_as_IACG/_as_IReverseACG and C_from_IACG/_from_IReverseACG. At file scope, after the
// operations.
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
  }                                                                                                           \
  template <>                                                                                                 \
  const IACGVtbl* const addrfind::AcgClass<C>::acg_table = &C##_acg_table;                                    \
  template <>                                                                                                 \
  const IReverseACGVtbl* const addrfind::AcgClass<C>::reverse_table = &C##_reverse_table;                     \
  AF_CLASS_CREATE(C)                                                                                          \
  extern "C" {                                                                                                \
  AF_CLASS_ENTRIES_2(C, IACG, IReverseACG)                                                                    \
  }
