// threads_test.cpp: engine instances of several threads at once, each with its own error stack and its own
// finding; rows made and freed while other threads load, use and unload component libraries, the message table
// read and changed, and the error log written: the framework mutex, the libraries' mutexes, the thread list and the
// master lock taken in their one order. Run under ThreadSanitizer by scripts/test (its TSan stage).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_row.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 60;

class PlacecoreThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LE_init(), 0);
    ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0);
  }
  void TearDown() override { EXPECT_EQ(LE_done(), 0); }
  // work(t, instance, failures) on kThreads threads at once, each with an engine instance of its own, which work
  // ends; an instance that does not start counts as a failure. The failures counted.
  template <class Work>
  static int on_threads(Work work) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&work, &failures, t] {
        LE_INSTANCE* inst = nullptr;
        if (LE_instance_init(&inst) != 0) {
          ++failures;
          return;
        }
        work(t, inst, failures);
      });
    for (auto& th : threads) th.join();
    return failures.load();
  }
};

TEST_F(PlacecoreThreads, EachThreadKeepsItsOwnInstanceAndErrors) {
  const int failures = on_threads([](int t, LE_INSTANCE* inst, std::atomic<int>& failures) {
    const std::string mine = "thread " + std::to_string(t);
    for (int r = 0; r < kRounds; ++r) {
      LE_set_error(-503 - t % 3, mine.c_str());
      LE_set_error(-522, "");
      LE_INSTANCE* found = nullptr;
      if (LE_find_active_instance(&found) != 0 || found != inst) ++failures;
      if (inst->errors[0].code != -503 - t % 3 || std::strcmp(inst->errors[0].text, mine.c_str()) != 0) ++failures;
      char last[2048];
      LE_instance_get_last_error(inst, last, sizeof last);
      if (std::string(last).find("Initialization of the locator failed") != 0) ++failures;
      // Read once: thread 0 changes the text between rounds, so two reads may each see another one.
      const std::string text = LE_get_res_str(-531);
      if (text != "No match found" && text != "x") ++failures;
      if (t == 0) LE_set_res_str(-531, r % 2 ? "x" : nullptr);
      LE_instance_clean_errors(inst);
      IRow* row = NewRow();  // the engine's own library, loaded and unloaded by other threads meanwhile
      if (row == nullptr) {
        ++failures;
      } else {
        IRow_release(row);
      }
      if (r % 7 == 0) CO_library_list_unload_unused();
    }
    LE_instance_done(inst);
    LE_INSTANCE* gone = nullptr;
    if (LE_find_active_instance(&gone) != -1 || gone != nullptr) ++failures;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(LE_row_library_ref_count(), 0);
}

TEST_F(PlacecoreThreads, LibrariesLoadCreateAndUnloadUnderTheirMutexes) {
  const int failures = on_threads([](int t, LE_INSTANCE* inst, std::atomic<int>& failures) {
    placecore_test::Props props;
    placecore_test::make_props(inst, {{"Locator.Library", "placecore_testcomp"}, {"Locator.CLSID", kTestLocatorClsid}},
                               &props);
    for (int r = 0; r < kRounds; ++r) {
      LE_LOCATOR_HANDLE* h = nullptr;
      // Uncached: each locator is made (the member maps filled under the library's mutex) and freed, and each free
      // unloads what may go while the other threads create.
      if (LE_return_locator_no_caching(inst, props.count, props.list, &h) != 0) {
        ++failures;
        continue;
      }
      IReverseLocate* reverse = nullptr;
      if (ILocate_query_interface(h->locator, &IID_IReverseLocate, reinterpret_cast<void**>(&reverse)) != 0)
        ++failures;
      else
        IReverseLocate_release(reverse);
      if (LE_free_locator(h) != 0) ++failures;
      if ((r + t) % 5 == 0) CO_library_list_unload_unused();
    }
    LE_instance_done(inst);
  });
  EXPECT_EQ(failures, 0);
  CO_library_list_unload_unused();
  EXPECT_EQ(CO_library_count(), 0);  // every object went, so every library could go
}

}  // namespace
