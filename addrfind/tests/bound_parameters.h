// bound_parameters.h: what a prepared where clause of a template hands its query, recorded for tests: each bound
// parameter's description and the buffer its value is read from when the clause runs.
#pragma once

#include <vector>

#include "tableacg/expr.h"

namespace addrfind_test {

struct Bound {
  std::vector<DynParamDesc> descs;
  std::vector<const char*> values;
};

// ExprQuery's add_dynamic_parameter over a Bound.
inline int record_parameter(void* query, const DynParamDesc* desc, void* value) {
  Bound* b = static_cast<Bound*>(query);
  b->descs.push_back(*desc);
  b->values.push_back(static_cast<const char*>(value));
  return 0;
}

}  // namespace addrfind_test
