// af_test_support.h: what the tests of libaddrfind share: the location engine started with an instance for the
// test's thread, property arrays made from name/value pairs, the error stack read back, and objects of the library
// made by name through the component framework, as every caller makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"

namespace addrfind_test {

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

// An interface pointer released at the end of the scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p != nullptr) p->vtbl->release(p);
    p = nullptr;
  }
  T** out() {
    reset();
    return &p;
  }
  void** vout() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// The engine and an instance of the test's thread.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LE_init(), 0);
    ASSERT_EQ(LE_instance_init(&inst), 0);
  }
  void TearDown() override {
    EXPECT_EQ(LE_instance_done(inst), 0);
    EXPECT_EQ(LE_done(), 0);
  }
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
  // An object of libaddrfind made by class id through the framework, as iid.
  template <class T>
  int create(const GUID& clsid, const GUID& iid, Ref<T>* out) {
    return LE_create_instance_from_lib("addrfind", &clsid, &iid, out->vout());
  }
  LE_INSTANCE* inst = nullptr;
};

}  // namespace addrfind_test
