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
// `ireverse` (1). The file that defines C's tables names them with AF_ACG_CLASS, which defines the two below.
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

// Binds generator class C to its tables (objects of the file) and defines its factory create function, C_Make,
// QuickCreate_C_as_IACG/_as_IReverseACG and C_from_IACG/_from_IReverseACG. At file scope, after the tables.
#define AF_ACG_CLASS(C, acg, reverse)                                                  \
  template <>                                                                          \
  const IACGVtbl* const addrfind::AcgClass<C>::acg_table = &(acg);                     \
  template <>                                                                          \
  const IReverseACGVtbl* const addrfind::AcgClass<C>::reverse_table = &(reverse);      \
  AF_CLASS_CREATE(C)                                                                   \
  extern "C" {                                                                         \
  AF_CLASS_ENTRIES_2(C, IACG, IReverseACG)                                             \
  }
