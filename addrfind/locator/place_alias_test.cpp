// place_alias_test.cpp: place-name alias tables loaded through a database environment of the test component
// library: lookups narrowed by the other inputs, ambiguous and unknown names, names as identifiers, and reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "af_test_support.h"
#include "locator/place_alias.h"
#include "testcomp.h"

namespace {

using addrfind_test::Props;

// Exercises the place-name alias functions against an in-memory table served by the test component
// library. SetUp loads that library, installs the PLACES table and keeps a pointer to its
// counters; props_for then builds the properties that a test hands to PAT_create or PAT_reusable.
// The lookup test runs create, read and lookup in that order, while the reuse and failure tests
// never read a row. The PAT under test sits in the fixture's pat member, which TearDown frees, so
// a test must leave there either null or a PAT it owns.
class PlaceAliasTest : public addrfind_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(LE_library_allow("placecore_testcomp"), 0);
    ASSERT_EQ(CO_load_library("placecore_testcomp", &testcomp), 0);
    auto set_table =
        reinterpret_cast<TestCompSetTableFunc>(_dyn_library_get_func(testcomp->handle, "testcomp_set_table"));
    // The pointer is fetched once and kept: tests read the counters through it before and after a
    // call to see what that call did.
    stats = reinterpret_cast<TestCompStatsFunc>(_dyn_library_get_func(testcomp->handle, "testcomp_stats"))();
    ASSERT_NE(set_table, nullptr);
    const char* columns[] = {"ALIAS", "CITY_NAME", "STATE_CODE", "ZIP"};
    // Cells run row by row, four to a row in the order of the columns array, so the 20 entries
    // make the 5 rows passed to set_table. A new row needs that count raised as well.
    const char* cells[] = {
        "NYC",       "NEW YORK",   "NY", "10001",  //
        "Big Apple", "NEW YORK",   "NY", "10001",  //
        "nyc",       "NEWARK",     "NJ", "07102",  // the same name in other letter case: one group with NYC
        "HUB",       "",           "MA", nullptr,  // an empty value, not a null one
        "Motown",    nullptr,      "MI", "48201",  // a null cell reads as an empty value
    };
    set_table("PLACES", 4, columns, 5, cells);
  }
  void TearDown() override {
    // A refused or absent table leaves pat null, which PAT_free accepts.
    PAT_free(pat);
    EngineTest::TearDown();
  }
  // Builds the default property list with changes applied. A pair in extra overwrites the first
  // default of the same name, or is appended when there is none, as happens with WorkspaceString.
  void props_for(Props* props, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // Address columns line up with the lookup keys by position: the empty first one stands at the
    // place name's own slot, CITY_NAME at keys[1] and STATE_CODE at keys[2].
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"PlacenameAlias.Table", "PLACES"},
        {"PlacenameAlias.AliasColumn", "ALIAS"},
        {"PlacenameAlias.AddressColumns", ""},
        {"PlacenameAlias.AddressColumns", "CITY_NAME"},
        {"PlacenameAlias.AddressColumns", "STATE_CODE"},
        {"DBEnv.Library", "placecore_testcomp"},
        {"DBEnv.CLSID", kTestDBEnvClsid},
    };
    for (auto& p : extra) {
      bool replaced = false;
      // Only the first match changes, which matters for the repeated AddressColumns: replacing
      // with "ZIP" gives ZIP, CITY_NAME, STATE_CODE and leaves the other two alone.
      for (auto& q : pairs)
        if (q.first == p.first && !replaced) {
          q.second = p.second;
          replaced = true;
        }
      if (!replaced) pairs.push_back(p);
    }
    addrfind_test::make_props(inst, pairs, props);
  }
  CO_LIBRARY* testcomp = nullptr;
  TestCompStats* stats = nullptr;
  PAT* pat = nullptr;
};

TEST_F(PlaceAliasTest, LooksUpTheSingleAliasOfAName) {
  Props props;
  props_for(&props, {{"PlacenameAlias.WorkspaceString", "db=test"}});
  ASSERT_EQ(PAT_create(inst, props.count, props.list, &pat), 0);
  EXPECT_STREQ(stats->workspace, "db=test");
  EXPECT_STREQ(stats->qe_query, "PLACES: ALIAS, CITY_NAME, STATE_CODE");  // the input without a column is not asked
  // Taken after PAT_create, so that the check below counts only the close made by PAT_read.
  int closes = stats->qe_closes;
  ASSERT_EQ(PAT_read(pat), 0);
  EXPECT_EQ(stats->qe_closes, closes + 1);
  struct Case {
    std::vector<const char*> keys;  // place name, then the inputs the address columns describe
    int code;
    const char* city;
    const char* state;
  } cases[] = {
      {{"NYC", "", "NY"}, 0, "NEW YORK", "NY"},
      {{"nyc", nullptr, "nj"}, 0, "NEWARK", "NJ"},
      {{"NYC", "", ""}, -1, nullptr, nullptr},            // both match: ambiguous
      {{"NYC"}, -1, nullptr, nullptr},                    // no other input given: ambiguous
      {{"Big Apple"}, 0, "NEW YORK", "NY"},
      {{"BIG APPLE", "NEW YORK", "NY", "extra"}, 0, "NEW YORK", "NY"},  // keys past the columns are not used
      {{"Big Apple", "BROOKLYN", ""}, -1, nullptr, nullptr},
      {{"HUB", "", "MA"}, 0, "", "MA"},
      {{"HUB", "BOSTON", "MA"}, -1, nullptr, nullptr},    // an empty alias value must equal a given key
      {{"Motown", "DETROIT", ""}, -1, nullptr, nullptr},  // a null cell was read as an empty value
      {{"Gotham"}, -1, nullptr, nullptr},
      {{"Mo"}, -1, nullptr, nullptr},
  };
  // For {"NYC", "", "NY"} the name selects two aliases, NEW YORK/NY and NEWARK/NJ; the empty key
  // is skipped and "NY" leaves one, so the answer is 0. Without the state both remain and the
  // answer is -1.
  for (const Case& c : cases) {
    std::vector<char*> keys;
    for (const char* k : c.keys) keys.push_back(const_cast<char*>(k));
    char** values = nullptr;
    int count = 0;
    EXPECT_EQ(PAT_get_alias(pat, static_cast<int>(keys.size()), keys.data(), &values, &count), c.code) << c.keys[0];
    // Values and count are checked only after a successful lookup.
    if (c.code != 0) continue;
    ASSERT_EQ(count, 3);
    EXPECT_EQ(values[0], nullptr);
    EXPECT_STREQ(values[1], c.city) << c.keys[0];
    EXPECT_STREQ(values[2], c.state) << c.keys[0];
  }
  char* none[] = {nullptr};
  char** values = nullptr;
  int count = 0;
  EXPECT_EQ(PAT_get_alias(pat, 0, none, &values, &count), -1);
  EXPECT_EQ(PAT_get_alias(pat, 1, none, nullptr, &count), LE_INVALID_POINTER);
  // A second read replaces the first.
  ASSERT_EQ(PAT_read(pat), 0);
  // Had the second read added to the first, the list would hold 10 aliases.
  EXPECT_EQ(ListGetCount(pat->Aliases), 5);
}

// The PAT is never read here, as reuse is decided from the properties alone.
TEST_F(PlaceAliasTest, ReusedOnlyForTheSameTableColumnsAndWorkspace) {
  Props props;
  props_for(&props);
  ASSERT_EQ(PAT_create(inst, props.count, props.list, &pat), 0);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> change;
    // The expected return code: 0 means reusable, -1 not.
    int reusable;
  } cases[] = {
      {"the same", {}, 0},
      {"names in other letter case", {{"PlacenameAlias.Table", "places"}, {"PlacenameAlias.AliasColumn", "alias"}}, 0},
      {"an empty workspace", {{"PlacenameAlias.WorkspaceString", ""}}, 0},
      {"another workspace", {{"PlacenameAlias.WorkspaceString", "db=other"}}, -1},
      {"another table", {{"PlacenameAlias.Table", "TOWNS"}}, -1},
      {"another alias column", {{"PlacenameAlias.AliasColumn", "NICK"}}, -1},
      {"other address columns", {{"PlacenameAlias.AddressColumns", "ZIP"}}, -1},
  };
  // The PAT was created without a workspace property, so an empty one counts as equal and
  // "db=other" as a change.
  for (const Case& c : cases) {
    Props other;
    props_for(&other, c.change);
    EXPECT_EQ(PAT_reusable(pat, inst, other.count, other.list), c.reusable) << c.what;
  }
}

TEST_F(PlaceAliasTest, TablesThatCannotBeMade) {
  Props none;
  addrfind_test::make_props(inst, {{"DBEnv.Library", "placecore_testcomp"}}, &none);
  // A non-null marker that is never dereferenced: it shows that PAT_create itself sets the output
  // to null. It must be gone before TearDown, which would otherwise free the fixture.
  pat = reinterpret_cast<PAT*>(this);
  EXPECT_EQ(PAT_create(inst, none.count, none.list, &pat), 1);  // no alias table: not an error
  EXPECT_EQ(pat, nullptr);
  EXPECT_EQ(PAT_create(inst, none.count, none.list, nullptr), LE_INVALID_POINTER);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> change;
    int code;
  } cases[] = {
      {"a table name that is no identifier", {{"PlacenameAlias.Table", "PLACES; DROP TABLE x"}},
       LE_INVALID_PROPERTY_VALUE},
      {"a quoted column", {{"PlacenameAlias.AliasColumn", "\"ALIAS\""}}, LE_INVALID_PROPERTY_VALUE},
      {"an address column that is no identifier", {{"PlacenameAlias.AddressColumns", "CITY NAME"}},
       LE_INVALID_PROPERTY_VALUE},
      {"a table the database lacks", {{"PlacenameAlias.Table", "owner.TOWNS"}}, -37},
      {"no alias column", {{"PlacenameAlias.AliasColumn", ""}}, LE_INVALID_PROPERTY_VALUE},
  };
  for (const Case& c : cases) {
    Props props;
    props_for(&props, c.change);
    // Several cases expect the same code, so the count is cleared to keep an earlier case's error
    // from satisfying has_error.
    inst->error_count = 0;
    EXPECT_EQ(PAT_create(inst, props.count, props.list, &pat), c.code) << c.what;
    EXPECT_EQ(pat, nullptr) << c.what;
    EXPECT_TRUE(has_error(c.code)) << c.what;
  }
}

}  // namespace
