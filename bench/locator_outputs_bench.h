// locator_outputs_bench.h: the record a location benchmark receives a locator's results in: a buffer for each
// output column and a shape for each shape column, as the locator describes its outputs, and their indicators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_packages.h"

struct LocatorOutputs {
  std::vector<std::vector<char>> buffers;
  std::vector<void*> outputs;  // one a column, as LE_locate_get_next_result takes them
  std::vector<LE_SHAPE*> shapes;
  std::vector<int16_t> indicators;
  int statusColumn = -1;  // the "Status" column, or -1

  LocatorOutputs(LE_INSTANCE* inst, LE_LOCATOR_HANDLE* h) {
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    if (LE_locator_describe_output(h, &n, &defs) != 0) bench::fail("describe_output");
    buffers.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      if (defs[i].tze_type == 8) {
        LE_SHAPE* s = nullptr;
        LE_shape_create(inst, nullptr, &s);
        shapes.push_back(s);
        outputs.push_back(s);
      } else {
        buffers.emplace_back(static_cast<size_t>(defs[i].size) + 16, '\0');
        outputs.push_back(buffers.back().data());
      }
      if (std::string(defs[i].column_name) == "Status") statusColumn = i;
    }
    LE_locator_free_output_descriptions(h, defs);
    indicators.assign(size_t(n), 0);
  }
  ~LocatorOutputs() {
    for (LE_SHAPE* s : shapes) LE_shape_free(s);
  }
  LocatorOutputs(const LocatorOutputs&) = delete;
  LocatorOutputs& operator=(const LocatorOutputs&) = delete;
  // The next result into the record (LE_locate_get_next_result's code).
  int next(LE_LOCATOR_HANDLE* h) { return LE_locate_get_next_result(h, outputs.data(), indicators.data()); }
};
