// town_edge_locator.h: a locator over the test town through the edge candidate generator and the shipped US rules: its
// properties, its result columns bound to buffers of the test's own, and one address located and read back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "test_town.h"

namespace addrfind_test {

constexpr double kTownSideOffset = 0.00005;  // "SideOffset", degrees (town_locator_props)

// One located result: the columns the tests read.
struct Located {
  int rc = 0;
  char status = 0;
  int score = -1;
  char side = 0;
  double x = 0, y = 0;
  int32_t ref_id = -1;
  std::string match_addr;
  bool operator==(const Located&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Located& r) {
  return os << "{rc " << r.rc << " status " << (r.status != 0 ? r.status : '-') << " score " << r.score << " side "
            << (r.side != 0 ? r.side : '-') << " x " << r.x << " y " << r.y << " ref " << r.ref_id << " \""
            << r.match_addr << "\"}";
}

// The result columns of a locator bound to buffers (shapes for shape columns), in its column order.
class LocatorColumns {
 public:
  LocatorColumns() = default;
  LocatorColumns(const LocatorColumns&) = delete;
  LocatorColumns& operator=(const LocatorColumns&) = delete;
  ~LocatorColumns() {
    for (LE_SHAPE* s : shapes_) LE_shape_free(s);
  }

  void bind(LE_INSTANCE* inst, LE_LOCATOR_HANDLE* h) {
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    ASSERT_EQ(LE_locator_describe_output(h, &n, &defs), 0);
    columns.assign(defs, defs + n);
    LE_locator_free_output_descriptions(h, defs);
    for (int i = 0; i < n; ++i) {
      index_[columns[i].column_name] = i;
      if (columns[i].tze_type == 8) {
        LE_SHAPE* s = nullptr;
        ASSERT_EQ(LE_shape_create(inst, nullptr, &s), 0);
        shapes_.push_back(s);
        outputs.push_back(s);
      } else {
        buffers_.emplace_back(static_cast<size_t>(columns[i].size) + 16, '\0');
        outputs.push_back(buffers_.back().data());
      }
    }
    indicators.assign(static_cast<size_t>(n), 0);
  }

  void* col(const char* name) { return outputs[static_cast<size_t>(index_.at(name))]; }

  // Whether the record holds a value of the column (a null leaves its buffer as it was).
  bool has(const char* name) const { return indicators[static_cast<size_t>(index_.at(name))] == 2; }

  // The columns of the record the buffers hold; a null keeps the field's default.
  Located read() {
    Located r;
    if (has("Status")) r.status = static_cast<char*>(col("Status"))[0];
    if (has("Score")) r.score = *static_cast<int16_t*>(col("Score"));
    if (has("Side")) r.side = static_cast<char*>(col("Side"))[0];
    if (has("X")) r.x = *static_cast<double*>(col("X"));
    if (has("Y")) r.y = *static_cast<double*>(col("Y"));
    if (has("Ref_ID")) r.ref_id = *static_cast<int32_t*>(col("Ref_ID"));
    if (has("Match_addr")) r.match_addr = static_cast<char*>(col("Match_addr"));
    return r;
  }

  // One address (street, city, ZIP, state) located and its one result read.
  Located locate(LE_LOCATOR_HANDLE* h, const std::string& address, const std::string& city, const std::string& zip,
                 const std::string& state = "IL") {
    std::string a = address, c = city, z = zip, st = state;
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    void* v[4] = {a.data(), c.data(), z.data(), st.data()};
    int rc = LE_locate(h, 4, d, v);
    if (LE_locate_get_next_result(h, outputs.data(), indicators.data()) != 0) {
      Located none;
      none.rc = rc;
      return none;
    }
    Located r = read();
    r.rc = rc;
    EXPECT_EQ(LE_locate_get_next_result(h, outputs.data(), indicators.data()), LE_FINISHED);
    return r;
  }

  std::vector<TZ_COLUMN_DEF> columns;
  std::vector<void*> outputs;
  std::vector<int16_t> indicators;

 private:
  std::map<std::string, int> index_;
  std::vector<std::vector<char>> buffers_;
  std::vector<LE_SHAPE*> shapes_;
};

}  // namespace addrfind_test
