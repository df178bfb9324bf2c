// le_fixture.h: what the tests of the location engine and of the libraries it loads share: property arrays made
// from name/value pairs and read back, and the engine started with an instance for the test's thread, whose error
// stack the test reads. The engine's own tests and the address locator's tests each add their part to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_properties.h"

namespace le_test {

// A property array owned by the test.
struct Props {
  int count = 0;
  LE_PROPERTY** list = nullptr;
  Props() = default;
  Props(const Props&) = delete;
  Props& operator=(const Props&) = delete;
  ~Props() { LE_free_property(count, list); }
};

// Fills p (freeing what it held) with one property a pair, in order.
inline void make_props(LE_INSTANCE* inst, const std::vector<std::pair<std::string, std::string>>& pairs, Props* p) {
  LE_free_property(p->count, p->list);
  p->count = 0;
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

// The engine and an instance of the test's thread; allow_libraries runs between the two starts, for the component
// libraries a suite loads beyond the engine's own list.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LE_init(), 0);
    allow_libraries();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LE_instance_init(&inst), 0);
  }
  void TearDown() override {
    EXPECT_EQ(LE_instance_done(inst), 0);
    EXPECT_EQ(LE_done(), 0);
  }
  virtual void allow_libraries() {}
  // Codes on the instance's error stack, oldest first.
  std::vector<int> error_codes() const {
    std::vector<int> codes;
    for (int i = 0; i < inst->error_count; ++i) codes.push_back(inst->errors[i].code);
    return codes;
  }
  bool has_error(int code) const {
    for (int c : error_codes())
      if (c == code) return true;
    return false;
  }
  LE_INSTANCE* inst = nullptr;
};

}  // namespace le_test
