// le_test_support.h: the engine started for a test with an instance for the test's thread, property arrays made
// from name/value pairs, and the error stack read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_properties.h"
#include "testcomp.h"

namespace placecore_test {

// A property array owned by the test.
struct Props {
  int count = 0;
  LE_PROPERTY** list = nullptr;
  Props() = default;
  Props(const Props&) = delete;
  Props& operator=(const Props&) = delete;
  ~Props() { LE_free_property(count, list); }
};

inline void make_props(LE_INSTANCE* inst, const std::vector<std::pair<std::string, std::string>>& pairs, Props* p) {
  p->list = static_cast<LE_PROPERTY**>(calloc(pairs.size() + 1, sizeof(LE_PROPERTY*)));
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(LE_property_create(inst, &p->list[i]), 0);
    ASSERT_EQ(LE_property_set_property(p->list[i], pairs[i].first.c_str()), 0);
    ASSERT_EQ(LE_property_set_value(p->list[i], pairs[i].second.c_str()), 0);
    p->count = static_cast<int>(i + 1);
  }
}

inline std::string name_of(LE_PROPERTY* p) {
  char b[64] = "";
  LE_property_get_property(p, b);
  return b;
}
inline std::string value_of(LE_PROPERTY* p) {
  char b[300] = "";
  LE_property_get_value(p, b);
  return b;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LE_init(), 0);
    ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0);
    ASSERT_EQ(LE_instance_init(&inst), 0);
  }
  void TearDown() override {
    EXPECT_EQ(LE_instance_done(inst), 0);
    EXPECT_EQ(LE_done(), 0);
  }
  std::vector<int> error_codes() const {
    std::vector<int> codes;
    for (int i = 0; i < inst->error_count; ++i) codes.push_back(inst->errors[i].code);
    return codes;
  }
  static TestCompStats* stats() {
    CO_LIBRARY* lib = nullptr;
    if (CO_load_library("placecore_testcomp", &lib) != 0) return nullptr;
    auto fn = reinterpret_cast<TestCompStatsFunc>(_dyn_library_get_func(lib->handle, "testcomp_stats"));
    return fn != nullptr ? fn() : nullptr;
  }
  LE_INSTANCE* inst = nullptr;
};

}  // namespace placecore_test
