// town_locator_outputs.h: the output columns of the town's street locator (town_edge_locator_props of test_town.h),
// described by an engine started in the calling process, for tests and benchmarks that map them to table columns.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_town.h"

namespace addrfind_test {

// The locator's output columns in order, described by an engine started in this process over the street file at
// ref_path and the rule files in geocode_dir; empty when the locator cannot be made.
inline std::vector<TZ_COLUMN_DEF> town_locator_outputs(const std::string& ref_path, const std::string& geocode_dir) {
  std::vector<TZ_COLUMN_DEF> out;
  LE_INSTANCE* inst = nullptr;
  if (LE_init() != 0) return out;
  if (LE_instance_init(&inst) != 0) {
    LE_done();
    return out;
  }
  std::vector<std::pair<std::string, std::string>> pairs = town_edge_locator_props(ref_path, geocode_dir);
  std::vector<LE_PROPERTY*> props(pairs.size(), nullptr);
  for (size_t i = 0; i < pairs.size(); ++i) {
    LE_property_create(inst, &props[i]);
    LE_property_set_property(props[i], pairs[i].first.c_str());
    LE_property_set_value(props[i], pairs[i].second.c_str());
  }
  LE_LOCATOR_HANDLE* h = nullptr;
  int n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  if (LE_return_locator(inst, int(props.size()), props.data(), &h) == 0 && LE_locator_describe_output(h, &n, &defs) == 0) {
    out.assign(defs, defs + n);
    LE_locator_free_output_descriptions(h, defs);
  }
  for (LE_PROPERTY* p : props) LE_property_free(p);
  LE_instance_done(inst);
  LE_done();
  return out;
}

}  // namespace addrfind_test
