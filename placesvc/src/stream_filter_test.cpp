// stream_filter_test.cpp: the locate filter of an insert stream over the engine's test locator: every candidate
// given back as the whole row with the result in its mapped column, unmapped columns kept, and the mappings it
// refuses at its start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_properties.h"
#include "ssa_plugin.h"

namespace {

using placecore_test::EngineTest;
using placecore_test::Props;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TZ_COLUMN_DEF column(const char* name, int32_t type, int32_t size) { return placesvc_column(name, type, size); }

class LocateFilter : public EngineTest {
 protected:
  void TearDown() override {
    if (handle != nullptr) SSAFilter_functions.close(handle, nullptr, 1);
    EngineTest::TearDown();
  }
  // The filter started on the stream columns (id, addr, match, note) with the locator's results per row, the
  // input and output mapping, and the size of the match column.
  int start(const std::string& in, const std::string& out, int results = 1, int match_size = 20) {
    columns = {column("id", 2, 4), column("addr", 5, 40), column("match", 5, match_size), column("note", 5, 10)};
    Pairs pairs = {{"Locator.Library", "placecore_testcomp"},
                   {"Locator.CLSID", kTestLocatorClsid},
                   {"Test.Results", std::to_string(results)},
                   {"InColumns", in},
                   {"OutColumns", out}};
    Props p;
    placecore_test::make_props(inst, pairs, &p);
    char* text = nullptr;
    EXPECT_EQ(_LE_property_build_init_string(p.count, p.list, &text), 0);
    info = text;
    _LE_property_free_init_string(text);
    LE_INPUT_DESC desc[] = {{5, int32_t(info.size())}};
    void* values[] = {info.data()};
    return SSAFilter_functions.init(&handle, nullptr, inst, 1, desc, values, int(columns.size()), columns.data(),
                                    nullptr);
  }
  // One row through exec, then every row fetch gives: (id, match or "<null>", note) each.
  std::vector<std::string> pass(int32_t id, const char* addr, const char* match, const char* note) {
    std::string a = addr, m = match != nullptr ? match : "", n = note;
    void* in[] = {&id, a.data(), m.data(), n.data()};
    int16_t in_ind[] = {2, 2, int16_t(match != nullptr ? 2 : 1), 2};
    EXPECT_EQ(SSAFilter_functions.exec(handle, nullptr, in, in_ind), 0);
    std::vector<std::string> rows;
    for (;;) {
      int32_t out_id = 0;
      char out_addr[41] = "", out_match[64] = "", out_note[11] = "";
      void* out[] = {&out_id, out_addr, out_match, out_note};
      int16_t ind[4] = {0, 0, 0, 0};
      const int rc = SSAFilter_functions.fetch(handle, nullptr, out, ind);
      if (rc != 0) {
        EXPECT_EQ(rc, LE_FINISHED);
        break;
      }
      rows.push_back(std::to_string(out_id) + "|" + (ind[2] == 2 ? out_match : "<null>") + "|" + out_note);
    }
    return rows;
  }

  void* handle = nullptr;
  std::vector<TZ_COLUMN_DEF> columns;
  std::string info;
};

TEST_F(LocateFilter, EveryCandidateIsTheWholeRowWithItsResult) {
  ASSERT_EQ(start("addr", "match", 2), 0);
  EXPECT_EQ(pass(7, "1 Main St", nullptr, "keep"), (std::vector<std::string>{"7|1.1|keep", "7|1.2|keep"}));
  EXPECT_EQ(pass(8, "2 Oak Ave", "old", "also"), (std::vector<std::string>{"8|2.1|also", "8|2.2|also"}));
  // The end of the rows (no row handed over) gives nothing.
  EXPECT_EQ(SSAFilter_functions.exec(handle, nullptr, nullptr, nullptr), 0);
  int16_t ind[4] = {};
  EXPECT_EQ(SSAFilter_functions.fetch(handle, nullptr, nullptr, ind), LE_FINISHED);
}

TEST_F(LocateFilter, AnOutputWithoutAColumnLeavesTheRowAsItCame) {
  ASSERT_EQ(start("addr", ""), 0);
  EXPECT_EQ(pass(3, "9 Elm St", "mine", "n"), (std::vector<std::string>{"3|mine|n"}));
}

TEST_F(LocateFilter, MappingsRefusedAtTheStart) {
  struct Case {
    const char* what;
    std::string in, out;
    int match_size, rc;
  };
  const Case cases[] = {
      {"an input column the stream lacks", "street", "match", 20, -1},
      {"an output column the stream lacks", "addr", "result", 20, -1},
      {"a column shorter than the locator's output", "addr", "match", 10, LE_LOCATOR_OUTPUT_MISMATCH},
  };
  for (const Case& c : cases) {
    handle = nullptr;
    EXPECT_EQ(start(c.in, c.out, 1, c.match_size), c.rc) << c.what;
    EXPECT_EQ(handle, nullptr) << c.what << ": a refused start gives out no handle";
  }
}

}  // namespace
