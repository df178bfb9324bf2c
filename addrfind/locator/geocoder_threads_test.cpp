// geocoder_threads_test.cpp: geocoders over the edge generator on several engine instances at once, each thread
// with its own instance, locator, matching engine and street-network data (also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_town.h"
#include "town_variant_scores.h"

namespace {

using addrfind_test::Town;
using addrfind_test::TownSegment;

// Writes one street file and then locates addresses from four threads, each running the whole life
// of its own instance: property list, locator, lookups, frees. The threads share the street file,
// the const town and two atomic counters, and what they build is not passed between them. LE_init
// comes before the first thread and LE_done after the last join, so no worker runs outside that
// span. Workers just count; the main thread compares the totals once the counters stand still.
TEST(GeocoderThreads, GeocodersOnSeveralInstancesAtOnce) {
  char tmpl[] = "/tmp/geocoder_threads_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const Town town;
  const std::string ref_file = dir + "/town.via";
  ASSERT_EQ(town.write(ref_file), "");
  ASSERT_EQ(LE_init(), 0);
  constexpr int kThreads = 4;
  std::atomic<int> located{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LE_INSTANCE* inst = nullptr;
      if (LE_instance_init(&inst) != 0) {
        ++failures;
        return;
      }
      int count = 0;
      LE_PROPERTY** props = nullptr;
      // Each property is a name followed by its values and a null; the extra null after the last
      // one ends the list.
      int rc = LE_build_property_list(
          inst, &count, &props, "Locator.Library", "addrfind", nullptr, "Locator.CLSID",
          "{D9052385-AB46-11D2-AADA-00C04FA379E3}", nullptr, "Query.Library", "addrfind", nullptr, "Query.CLSID",
          "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}", nullptr, "Ref.File", ref_file.c_str(), nullptr, "GeocodePath",
          ADDRFIND_GEOCODE_DIR, nullptr, "FileSTN", "us_addr.stn", nullptr, "FileMAT", "us_addr.mat", nullptr,
          "Fields", "Address", "ZIP", nullptr, "FieldsRequired", "TRUE", "FALSE", nullptr, "FieldSizes", "100", "10",
          nullptr, "MKeyField", "XX", "ZP", nullptr, "SpellingSensitivity", "60", nullptr, "WriteReferenceIDField",
          "TRUE", nullptr, nullptr);
      LE_LOCATOR_HANDLE* h = nullptr;
      if (rc == 0) rc = LE_return_locator(inst, count, props, &h);
      // Thread t takes segments t, t + 7, t + 14 and so on, so threads 0 to 3 never look up the
      // same segment. When the set-up failed, rc stops the loop before its first round without
      // raising failures; the shortfall of located against expected then fails the test.
      for (size_t i = static_cast<size_t>(t); rc == 0 && i < town.segments.size(); i += 7) {
        const TownSegment& s = town.segments[i];
        // Adding 10 keeps the number odd or even as left_low is.
        std::string address = std::to_string(s.left_low + 10) + " " + Town::street_text(s);
        std::string zip = std::to_string(s.zip);
        LE_INPUT_DESC d[2] = {{5, 100}, {5, 10}};
        void* v[2] = {address.data(), zip.data()};
        if (LE_locate(h, 2, d, v) != 0) {
          ++failures;
          continue;
        }
        std::vector<char> status(8), match_addr(256);
        int16_t score = 0;
        int32_t ref_id = 0;
        LE_SHAPE* shape = nullptr;
        LE_shape_create(inst, nullptr, &shape);
        // Shape, Status, Score, Ref_ID, Match_addr.
        void* out[5] = {shape, status.data(), &score, &ref_id, match_addr.data()};
        int16_t ind[5] = {0};
        // Without city and state, which the street has: those parts earn nothing.
        const int want = addrfind_test::address_score(addrfind_test::kCityAgree + addrfind_test::kStateAgree,
                                                      addrfind_test::lacks(s));
        if (LE_locate_get_next_result(h, out, ind) == 0 && status[0] == 'M' && score == want && ref_id == s.fid)
          ++located;
        else
          ++failures;
        LE_shape_free(shape);
      }
      // Release runs against the order of creation: locator, property list, instance.
      if (h != nullptr) LE_free_locator(h);
      LE_free_property(count, props);
      LE_instance_done(inst);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // With 30 segments the starts 0 to 3 give 5 + 5 + 4 + 4 = 18 lookups.
  int expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (size_t i = static_cast<size_t>(t); i < town.segments.size(); i += 7) ++expected;
  EXPECT_EQ(located.load(), expected);
  EXPECT_EQ(LE_done(), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
