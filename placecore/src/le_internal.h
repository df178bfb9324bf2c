// le_internal.h: helpers the engine's sources share and do not export: the release of an interface pointer held
// in a variable, and property arrays made from name/value pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "placecore/le_packages.h"

namespace placecore {

// Releases the interface p points to (any interface: every table has release in the same slot) and clears p.
template <class T>
void release(T*& p) {
  if (p != nullptr) {
    p->vtbl->release(p);
    p = nullptr;
  }
}

// One handle per (name, value) pair, in order, made with the instance's property package: 0, or the package's
// failure (recorded) with nothing kept; -12.
int make_properties(LE_INSTANCE* instance, const std::vector<std::pair<std::string, std::string>>& pairs, int* count,
                    LE_PROPERTY*** properties);

}  // namespace placecore
