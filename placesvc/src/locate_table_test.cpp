// locate_table_test.cpp: what the locate-table function takes from its inputs and its LocatorInfo text, and what
// it refuses, before any table is read; its one column and its rows (none).
#include <gtest/gtest.h>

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

// The tests call the plugin table directly, with a null connection. info_text turns name and value
// pairs into LocatorInfo text and init passes that text in as input 0, so a case is given as text,
// just as a client gives it.
class LocateTableInit : public EngineTest {
 protected:
  std::string info_text(const Pairs& pairs) {
    Props p;
    placecore_test::make_props(inst, pairs, &p);
    char* text = nullptr;
    // The library allocates the text, so it is copied into out before
    // _LE_property_free_init_string releases it.
    EXPECT_EQ(_LE_property_build_init_string(p.count, p.list, &text), 0);
    std::string out = text != nullptr ? text : "";
    _LE_property_free_init_string(text);
    return out;
  }
  // init with the LocatorInfo text, the input table and a where clause; the handle is closed again at once.
  int init(const std::vector<std::string>& texts) {
    std::vector<LE_INPUT_DESC> desc;
    std::vector<void*> values;
    // The inputs are passed as void*, which the const texts cannot supply. The values point into
    // these strings, so copies must not grow or change between the loop and the init call.
    std::vector<std::string> copies = texts;
    for (std::string& t : copies) {
      desc.push_back({5, int32_t(t.size())});
      values.push_back(t.data());
    }
    void* handle = nullptr;
    const int rc = LocateTableSSA_functions.init(&handle, nullptr, inst, int(desc.size()), desc.data(), values.data(),
                                                 0, nullptr, nullptr);
    if (rc == 0) {
      EXPECT_NE(handle, nullptr);
      int16_t n = 0;
      TZ_COLUMN_DEF* defs = nullptr;
      EXPECT_EQ(LocateTableSSA_functions.describe(handle, nullptr, &n, &defs), 0);
      EXPECT_EQ(n, 1);
      EXPECT_STREQ(defs[0].column_name, "Dummy");
      EXPECT_EQ(defs[0].tze_type, 5);
      // Fetch runs here with no exec before it and with null outputs and indicators, so it has to
      // report the end without writing to either.
      EXPECT_EQ(LocateTableSSA_functions.fetch(handle, nullptr, nullptr, nullptr), LE_FINISHED);
      EXPECT_EQ(LocateTableSSA_functions.close(handle, nullptr, 0), 0);
    } else {
      EXPECT_EQ(handle, nullptr) << "a refused call gives out no handle";
    }
    return rc;
  }
};

TEST_F(LocateTableInit, PropertiesTakenAndRefused) {
  // The second InColumns has an empty value, so the accepted base case also shows that an empty
  // input column is no reason to refuse.
  const Pairs base = {{"InColumns", "addr"}, {"InColumns", ""}, {"OutColumns", "score"}, {"OutTable", "results"}};
  // Pairs are appended and replace nothing, so adding OutTable "other" leaves two OutTable
  // properties, which is the repeat that case needs.
  auto with = [&](Pairs extra) {
    Pairs p = base;
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  };
  struct Case {
    const char* what;
    Pairs pairs;
    int rc;
  };
  // Input and output keys must match in number: 1 and 1 pass, while 0 and 1 or 2 and 1 end in
  // LE_KEY_COLUMNS_MISMATCH.
  const Case cases[] = {
      {"whole", base, 0},
      {"keys and insert mode", with({{"InKeyColumns", "id"}, {"OutKeyColumns", "id"}, {"OutTableInsertMode", "true"}}),
       0},
      {"no InColumns", {{"OutColumns", "score"}, {"OutTable", "results"}}, LE_PROPERTY_NOT_FOUND},
      {"no OutColumns", {{"InColumns", "addr"}, {"OutTable", "results"}}, LE_PROPERTY_NOT_FOUND},
      {"output keys alone", with({{"OutKeyColumns", "id"}}), LE_KEY_COLUMNS_MISMATCH},
      {"two input keys, one output key",
       with({{"InKeyColumns", "a"}, {"InKeyColumns", "b"}, {"OutKeyColumns", "a"}}), LE_KEY_COLUMNS_MISMATCH},
      {"OutTable twice", with({{"OutTable", "other"}}), -1},
      {"no OutTable", {{"InColumns", "addr"}, {"OutColumns", "score"}}, -1},
  };
  for (const Case& c : cases) {
    // Errors recorded for one refused case are cleared before the next case starts on the shared
    // instance.
    LE_instance_clean_errors(inst);
    EXPECT_EQ(init({info_text(c.pairs), "addresses", "id < 10"}), c.rc) << c.what;
  }
  // Without a where clause every row is meant; without a LocatorInfo there is nothing to locate with.
  EXPECT_EQ(init({info_text(base), "addresses"}), 0);
  EXPECT_EQ(init({}), LE_INVALID_SSA_PARAMETER);
}

TEST_F(LocateTableInit, NonTextInputIsRefused) {
  int32_t number = 3;
  std::string text = info_text({{"InColumns", "a"}, {"OutColumns", "b"}, {"OutTable", "t"}});
  // The LocatorInfo text is complete, with each needed property given once, so the refusal comes
  // from input 1, whose type is 2 instead of 5.
  LE_INPUT_DESC desc[] = {{5, int32_t(text.size())}, {2, 4}};
  void* values[] = {text.data(), &number};
  void* handle = nullptr;
  EXPECT_EQ(LocateTableSSA_functions.init(&handle, nullptr, inst, 2, desc, values, 0, nullptr, nullptr), -1);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
