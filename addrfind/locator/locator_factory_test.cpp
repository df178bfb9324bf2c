// locator_factory_test.cpp: the locator factories made by class id: street-network locators checked at define and
// refresh, operations that need no locator storage, the null factory, and the rule files a locator draws on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "af_test_support.h"
#include "locator/locator_factory.h"
#include "test_town.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Ref;

const char* kEdge = "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}";
const char* kDummy = "{0CD74639-E97C-4ABB-B627-AFFF13F2210E}";

class LocatorFactory : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    char tmpl[] = "/tmp/locator_factory_XXXXXX";
    dir = mkdtemp(tmpl);
    ASSERT_EQ(addrfind_test::Town().write(dir + "/town.via"), "");
    ASSERT_EQ(create(CLSID_ZOLKLocatorFactory, IID_ILocatorFactory, &factory), 0);
  }
  void TearDown() override {
    factory.reset();
    std::system(("rm -rf " + dir).c_str());
    EngineTest::TearDown();
  }
  std::string dir;
  Ref<ILocatorFactory> factory;
};

TEST_F(LocatorFactory, DefineAndRefreshByTheKindOfGenerator) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> props;
    int define, refresh;
  } cases[] = {
      {{{"Query.CLSID", kEdge}, {"Ref.File", "town.via"}, {"DefaultPath", ""}}, LE_EDGEACG_CANNOT_LOAD_EDG_FILE,
       LE_EDGEACG_CANNOT_LOAD_EDG_FILE},
      {{{"Query.CLSID", kEdge}, {"Ref.File", "town.via"}, {"DefaultPath", "DIR"}}, 0, 0},
      {{{"Query.CLSID", kEdge}, {"Ref.File", "DIR/town.via"}}, 0, 0},
      {{{"Query.CLSID", kEdge}, {"Ref.File", "DIR/missing.via"}}, LE_EDGEACG_CANNOT_LOAD_EDG_FILE,
       LE_EDGEACG_CANNOT_LOAD_EDG_FILE},
      {{{"Query.CLSID", kEdge}}, -1, -1},                                 // no "Ref.File"
      {{{"Query.CLSID", kDummy}}, -1, -1},                                // nothing a factory prepares
      {{{"Query.CLSID", kDummy}, {"NoRebuild", "TRUE"}}, 0, -1},          // define leaves it alone
      {{{"NoRebuild", "TRUE"}}, 0, -1},                                   // ... without reading the class id
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto p : c.props) {
      size_t at = p.second.find("DIR");
      if (at != std::string::npos) p.second.replace(at, 3, dir);
      pairs.push_back(p);
    }
    Props props;
    addrfind_test::make_props(inst, pairs, &props);
    SCOPED_TRACE(pairs.size() > 1 ? pairs[1].second : pairs[0].second);
    EXPECT_EQ(ILocatorFactory_define_locator(factory.get(), inst, props.count, props.list, "info"), c.define);
    EXPECT_EQ(ILocatorFactory_refresh_locator(factory.get(), inst, props.count, props.list, "info"), c.refresh);
  }
  // A missing street file is reported with the library's message.
  Props props;
  addrfind_test::make_props(inst, {{"Query.CLSID", kEdge}, {"Ref.File", dir + "/missing.via"}}, &props);
  LE_instance_clean_errors(inst);
  ASSERT_EQ(ILocatorFactory_define_locator(factory.get(), inst, props.count, props.list, ""),
            LE_EDGEACG_CANNOT_LOAD_EDG_FILE);
  ASSERT_GE(inst->error_count, 1);
  EXPECT_NE(std::string(inst->errors[0].text).find("missing.via"), std::string::npos) << inst->errors[0].text;
}

TEST_F(LocatorFactory, OperationsWithoutALocatorStorageChangeNothing) {
  Props props;
  addrfind_test::make_props(inst, {{"Query.CLSID", kEdge}, {"Ref.File", dir + "/town.via"}}, &props);
  EXPECT_EQ(ILocatorFactory_delete_locator(factory.get(), inst, props.count, props.list, ""), 0);
  Ref<ILocatorFactory2> f2;
  ASSERT_EQ(factory->vtbl->query_interface(factory.get(), &IID_ILocatorFactory2, f2.vout()), 0);
  EXPECT_EQ(ILocatorFactory2_rename_locator(f2.get(), inst, props.count, props.list, "other"), 0);
  EXPECT_EQ(ILocatorFactory2_grant_or_revoke_locator_permissions(f2.get(), inst, props.count, props.list, 1, "u"), 0);
  EXPECT_EQ(ILocatorFactory2_copy_locator(f2.get(), inst, props.count, props.list, props.count, props.list), 0);
}

TEST_F(LocatorFactory, NullFactoryDoesNothing) {
  Ref<ILocatorFactory> null_factory;
  ASSERT_EQ(create(CLSID_NullLocatorFactory, IID_ILocatorFactory, &null_factory), 0);
  Props props;
  addrfind_test::make_props(inst, {{"Query.CLSID", kDummy}, {"RD.LocatorIndex", ""}}, &props);
  EXPECT_EQ(ILocatorFactory_define_locator(null_factory.get(), inst, props.count, props.list, ""), 0);
  EXPECT_EQ(ILocatorFactory_delete_locator(null_factory.get(), inst, props.count, props.list, ""), 0);
  EXPECT_EQ(ILocatorFactory_refresh_locator(null_factory.get(), inst, 0, nullptr, ""), 0);
  Ref<ILocatorFactory2> f2;
  EXPECT_EQ(null_factory->vtbl->query_interface(null_factory.get(), &IID_ILocatorFactory2, f2.vout()), -1);
}

TEST_F(LocatorFactory, RuleFilesDrawnOnAreListedOnce) {
  ZOLK_LIB* lib = nullptr;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
  Props props;
  addrfind_test::make_props(inst,
                            {{"FileSTN", "us_addr.stn"},
                             {"FileMAT", "us_addr.mat"},
                             {"SupportIntersections", "TRUE"},
                             {"IntFileSTN", "us_intsec.stn"},
                             {"IntFileMAT", "us_intsec.mat"}},
                            &props);
  void* client = ZOLK_LibGetClientData(lib);
  void* fopen_cb = ZOLK_cbGet(lib, ZOLK_CB_FOPEN);
  List* names = nullptr;
  ASSERT_EQ(get_geocoding_rule_file_list(lib, props.count, props.list, &names), 0);
  std::vector<std::string> got;
  for (int i = 0; i < ListGetCount(names); ++i) got.emplace_back(static_cast<const char*>(ListGet(names, i)));
  ListDelete(names);
  // Both standardisation files include the one token table: it is listed once.
  EXPECT_EQ(got, (std::vector<std::string>{"us_addr.mat", "us_addr.stn", "us_intsec.mat", "us_intsec.stn",
                                           "us_tokens.tbl"}));
  // The engine's own callback and client data are back.
  EXPECT_EQ(ZOLK_LibGetClientData(lib), client);
  EXPECT_EQ(ZOLK_cbGet(lib, ZOLK_CB_FOPEN), fopen_cb);
  EXPECT_EQ(get_geocoding_rule_file_list(lib, props.count, props.list, nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(preserve_geocoding_rules(lib, props.count, props.list, nullptr), LE_INVALID_VALUE);
  EXPECT_EQ(write_geocoding_rules(inst, nullptr, nullptr), LE_INVALID_VALUE);
  ZOLK_LibExit(lib);
}

}  // namespace
