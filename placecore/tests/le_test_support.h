// le_test_support.h: the engine's own tests: le_fixture.h's engine with the test component library allowed, and
// that library's counters read back.
#pragma once

#include "le_fixture.h"
#include "testcomp.h"

namespace placecore_test {

using le_test::make_props;
using le_test::name_of;
using le_test::Props;
using le_test::value_of;

// The engine with the test component library allowed, and that library's counters.
class EngineTest : public le_test::EngineFixture {
 protected:
  void allow_libraries() override { ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0); }
  static TestCompStats* stats() {
    CO_LIBRARY* lib = nullptr;
    if (CO_load_library("placecore_testcomp", &lib) != 0) return nullptr;
    auto fn = reinterpret_cast<TestCompStatsFunc>(_dyn_library_get_func(lib->handle, "testcomp_stats"));
    return fn != nullptr ? fn() : nullptr;
  }
};

}  // namespace placecore_test
