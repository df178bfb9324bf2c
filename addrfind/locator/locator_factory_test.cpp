// locator_factory_test.cpp: the locator factories made by class id: street-network locators checked at define and
// refresh, operations that need no locator storage, the null factory, the rule files a locator draws on, and the
// locator-index step of a refresh over file containers: one that fails (reference table missing, build cancelled,
// process killed half way) leaves the index that was there answering as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "cfg_fixture.h"
#include "locator/locator_factory.h"
#include "progress_fake.h"
#include "tableacg/cfg_access.h"
#include "tableacg/locator_index_parts.h"
#include "test_town.h"
#include "town_file_test.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Ref;

const char* kEdge = "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}";
const char* kDummy = "{0CD74639-E97C-4ABB-B627-AFFF13F2210E}";

class LocatorFactory : public addrfind_test::TownFileTest {
 protected:
  void SetUp() override {
    TownFileTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(create(CLSID_ZOLKLocatorFactory, IID_ILocatorFactory, &factory), 0);
  }
  void TearDown() override {
    factory.reset();
    TownFileTest::TearDown();
  }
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
  // A street file that does not open is named as "Ref.File" gives it, not by the folder it was looked for in; one
  // that opens but is refused adds the library's reason.
  addrfind_test::write_file(dir + "/bad.via", "VIALIB 1 4326\n1|x\n");
  const struct {
    const char* file;
    const char* info;
  } named[] = {{"missing.via", "missing.via"}, {"bad.via", "bad.via (bad.via line 2: expected 16 fields separated by '|', found 2)"}};
  for (const auto& n : named) {
    Props props;
    addrfind_test::make_props(inst, {{"Query.CLSID", kEdge}, {"Ref.File", n.file}, {"DefaultPath", dir}}, &props);
    LE_instance_clean_errors(inst);
    ASSERT_EQ(ILocatorFactory_define_locator(factory.get(), inst, props.count, props.list, ""),
              LE_EDGEACG_CANNOT_LOAD_EDG_FILE);
    ASSERT_GE(inst->error_count, 1);
    EXPECT_STREQ(inst->errors[0].text, n.info);
  }
}

// What the geocoder would refuse at its first locate is refused when the locator is defined or refreshed, with the
// code its start-up answers and words naming the property (and the value the user typed), whatever generates its
// candidates, and before anything is built; the values beside them are usable and define.
TEST_F(LocatorFactory, PropertiesTheGeocoderRefusesAreRefusedAtDefine) {
  const char* kTable = "{1845B140-FC3B-11D2-AAFA-00C04FA379E3}";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs kFunctions = {{"RD.Func", "SX,Builtin,SX"}};
  const struct {
    Pairs props;
    int code;
    const char* info;  // in the words the user reads
  } cases[] = {
      // A unit the locator lacks: the refusal names those it has.
      {{{"SideOffsetUnits", "Degrees"}}, LE_INVALID_PROPERTY_VALUE,
       "\"SideOffsetUnits = Degrees; the unit names are ReferenceDataUnits, Inches, Points, Feet, Yards, Miles, "
       "NauticalMiles, Millimeters, Centimeters, Meters, Kilometers, DecimalDegrees, ProjectedMeters\""},
      {{{"ReverseDistanceUnits", "Furlongs"}}, LE_INVALID_PROPERTY_VALUE,
       "\"ReverseDistanceUnits = Furlongs; the unit names are ReferenceDataUnits,"},
      {{{"MinimumMatchScore", "abc"}}, LE_CANNOT_CONVERT_PROPERTY, "\"MinimumMatchScore = abc\""},
      {{{"MinimumMatchScore", "150"}}, LE_INVALID_PROPERTY_VALUE, "\"MinimumMatchScore = 150\""},
      // A number is read whole or not at all: in part, blank-led or in another base is no number.
      {{{"MinimumMatchScore", "0x50"}}, LE_CANNOT_CONVERT_PROPERTY, "\"MinimumMatchScore = 0x50\""},
      {{{"MinimumMatchScore", " 85"}}, LE_CANNOT_CONVERT_PROPERTY, "\"MinimumMatchScore =  85\""},
      {{{"MinimumMatchScore", "85abc"}}, LE_CANNOT_CONVERT_PROPERTY, "\"MinimumMatchScore = 85abc\""},
      {{{"SideOffset", "5m"}}, LE_CANNOT_CONVERT_PROPERTY, "\"SideOffset = 5m\""},
      {{{"Mode", "1.5"}}, LE_CANNOT_CONVERT_PROPERTY, "\"Mode = 1.5\""},
      {{{"MinimumMatchScore", "-1"}}, LE_INVALID_PROPERTY_VALUE, "\"MinimumMatchScore = -1\""},
      {{{"MinimumCandidateScore", "100.5"}}, LE_INVALID_PROPERTY_VALUE, "\"MinimumCandidateScore = 100.5\""},
      {{{"SideOffset", "nan"}}, LE_INVALID_PROPERTY_VALUE, "\"SideOffset = nan\""},
      {{{"Mode", "3"}}, LE_INVALID_PROPERTY_VALUE, "\"Mode = 3\""},
      // A side offset in a named unit that reaches beyond the earth's circumference (40,075 km).
      {{{"SideOffset", "50000"}, {"SideOffsetUnits", "Kilometers"}}, LE_INVALID_PROPERTY_VALUE,
       "\"SideOffset = 50000 Kilometers\""},
      {{{"SideOffset", "-1e9"}, {"SideOffsetUnits", "Meters"}}, LE_INVALID_PROPERTY_VALUE,
       "\"SideOffset = -1e9 Meters\""},
      {{{"SideOffset", "25000"}, {"SideOffsetUnits", "NauticalMiles"}}, LE_INVALID_PROPERTY_VALUE,
       "\"SideOffset = 25000 NauticalMiles\""},
      // "ProcessInput" is a match-key field, a comma and an expression of the template language.
      {{{"ProcessInput", "UN @SX(%SN%)"}}, LE_INVALID_PROPERTY_VALUE, "\"ProcessInput = UN @SX(%SN%)\""},
      {{{"ProcessInput", ",%SN%"}}, LE_INVALID_PROPERTY_VALUE, "\"ProcessInput = ,%SN%\""},
      {{{"ProcessInput", "UN,@SX(%SN%)"}}, LE_INVALID_PROPERTY_VALUE, "\"ProcessInput = UN,@SX(%SN%)\""},  // no SX
      {{kFunctions[0], {"ProcessInput", "UN,@SX(%SN%"}}, LE_INVALID_PROPERTY_VALUE, "\"ProcessInput = UN,@SX(%SN%\""},
      {{kFunctions[0], {"ProcessInput", "CT,x"}, {"ProcessInput", "UN,$Streets.Name"}}, LE_INVALID_PROPERTY_VALUE,
       "\"ProcessInput = UN,$Streets.Name\""},
  };
  for (const char* kind : {kEdge, kTable}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.info);
      Pairs pairs = {{"Query.CLSID", kind}, {"Ref.File", dir + "/town.via"}};
      pairs.insert(pairs.end(), c.props.begin(), c.props.end());
      Props props;
      addrfind_test::make_props(inst, pairs, &props);
      for (auto op : {ILocatorFactory_define_locator, ILocatorFactory_refresh_locator}) {
        LE_instance_clean_errors(inst);
        EXPECT_EQ(op(factory.get(), inst, props.count, props.list, ""), c.code);
        char said[4 * LE_ERROR_TEXT_SIZE] = "";
        LE_instance_get_last_error(inst, said, sizeof said);
        EXPECT_NE(std::string(said).find(c.info), std::string::npos) << said;
      }
    }
  }
  // A definition kept without a build as well.
  for (const Pairs& kept_props : {Pairs{{"NoRebuild", "TRUE"}, {"MinimumMatchScore", "150"}},
                                  Pairs{{"NoRebuild", "TRUE"}, {"ProcessInput", "no comma"}}}) {
    Props kept;
    addrfind_test::make_props(inst, kept_props, &kept);
    EXPECT_EQ(ILocatorFactory_define_locator(factory.get(), inst, kept.count, kept.list, ""),
              LE_INVALID_PROPERTY_VALUE);
  }
  // The limits themselves, and values inside them, are ones a locate can use.
  const Pairs usable[] = {
      {{"MinimumMatchScore", "100"}, {"MinimumCandidateScore", "0"}, {"SideOffsetUnits", "Feet"}},
      {{"SideOffset", "40075"}, {"SideOffsetUnits", "Kilometers"}},
      {{"SideOffset", "-20"}, {"SideOffsetUnits", "Meters"}},
      {{"SideOffset", "0.0001"}, {"SideOffsetUnits", "ReferenceDataUnits"}},
      {{"SideOffset", "10"}},
      {{kFunctions[0], {"ProcessInput", " UN , \"@SX(%SN%)\" "}, {"ProcessInput", "CT,x"}}},
  };
  for (const Pairs& extra : usable) {
    Pairs pairs = {{"Query.CLSID", kEdge}, {"Ref.File", dir + "/town.via"}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.back().first + " = " + extra.back().second);
    Props props;
    addrfind_test::make_props(inst, pairs, &props);
    EXPECT_EQ(ILocatorFactory_define_locator(factory.get(), inst, props.count, props.list, ""), 0);
  }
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

// A table locator with a locator index "part1" (names, then their ZIPs) over the fake reference table STREETS,
// kept in the file container "<folder>/townloc.lox" of the fake environment.
class LocatorIndexRefresh : public addrfind_test::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    fake.storage_dir = dir.path;
    set_rows("MAIN");
  }
  // 2,500 rows, so that a build asks its tracker after rows 1000 and 2000; every tenth named `main`.
  void set_rows(const std::string& main) {
    addrfind_test::FakeTable streets;
    streets.columns = {addrfind_test::text_column("NAME"), addrfind_test::text_column("ZIP", 10)};
    const char* names[] = {"OAK", "ELM", "PINE", "ASH", "BIRCH", "CEDAR", "MAPLE", "SPRUCE", "WALNUT"};
    for (int i = 0; i < 2500; ++i)
      streets.rows.push_back({i % 10 == 0 ? main : names[i % 10 - 1], std::to_string(10000 + i % 7)});
    fake.tables["STREETS"] = streets;
  }
  // A configuration made for the step (both its environments the fake one), then the step as the factory runs it.
  int refresh() {
    int rc = configure();
    ListOfMemoryFiles* rules = nullptr;
    if (rc == 0) rc = list_of_memory_files_create(&rules);
    if (rc == 0) rc = ZOLKLocatorFactory_build_locator_index(inst, cfg, props.count, props.list, rules);
    list_of_memory_files_free(rules);
    return rc;
  }
  // What the index in the locator's storage answers: "name|zip" of every row each clause selects, or the code.
  std::vector<std::string> answers() {
    int rc = configure();
    if (rc == 0) rc = TableACGCfg_load_boosters(cfg);
    IBooster* part = nullptr;
    if (rc == 0) rc = TableACGCfg_get_booster_by_name(cfg, "part1", &part);
    Ref<IQueryEngine> engine;
    if (rc == 0) rc = create(CLSID_BoosterQE, IID_IQueryEngine, &engine);
    if (rc == 0) {
      Ref<IBoosterQE> binder(addrfind::query<IBoosterQE>(engine.get(), &IID_IBoosterQE));
      rc = IBoosterQE_set_booster(binder.get(), part);
    }
    if (part != nullptr) part->vtbl->release(part);
    char* tables[] = {const_cast<char*>("streets")};
    const char* columns[] = {"streets.name", "streets.zip"};
    if (rc == 0) rc = IQueryEngine_init(engine.get(), inst, 1, tables, 2, const_cast<char**>(columns), 0, nullptr);
    if (rc != 0) return {"<" + std::to_string(rc) + ">"};
    std::vector<std::string> out;
    for (const char* where : {"", "streets.name = 'MAIN'", "streets.name = 'MAINX'", "streets.name <> 'OAK'"}) {
      out.push_back(std::string("[") + where + "]");
      std::vector<std::string> rows;
      rc = IQueryEngine_select(engine.get(), where);
      if (rc == 0) rc = IQueryEngine_execute(engine.get());
      while (rc == 0 && (rc = IQueryEngine_fetch(engine.get())) == 0) {
        char name[32] = "", zip[16] = "";
        IQueryEngine_get_string_value(engine.get(), 0, name, sizeof name);
        IQueryEngine_get_string_value(engine.get(), 1, zip, sizeof zip);
        rows.push_back(std::string(name) + "|" + zip);
      }
      IQueryEngine_close(engine.get());
      if (rc != LE_FINISHED) rows = {"<" + std::to_string(rc) + ">"};
      std::sort(rows.begin(), rows.end());
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
  int configure() {
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    int rc = make_cfg({{"RD.LocatorIndex", "part1"},
                       {"SafeLocatorName", "townloc"},
                       {"RD.Table", "S,\"Streets\""},
                       {"RD.S.Column", "Name,\"street name\",n,TRUE"},
                       {"RD.S.Column", "Zip,\"zip\",n,TRUE"},
                       {"RD.VAL.S", "streets"},
                       {"RD.VAL.S.Name", "name"},
                       {"RD.VAL.S.Zip", "zip"},
                       {"RD.Query", "Q1"},
                       {"RD.Q1.Where", "$S.Name = '%SN%'"},
                       {"RD.Q1.Lox", "part1"},
                       {"RD.part1.SortBy", "$S.Name"},
                       {"RD.part1.Tail", "$S.Zip"}});
    if (cfg != nullptr) {
      if (cfg->BoosterDBEnv != nullptr) cfg->BoosterDBEnv->vtbl->release(cfg->BoosterDBEnv);
      cfg->BoosterDBEnv = fake.env();
    }
    return rc;
  }
  addrfind_test::TempDir dir;
};

TEST_F(LocatorIndexRefresh, ARefreshThatFailsKeepsTheIndexThatWasThere) {
  ASSERT_EQ(refresh(), 0) << errors();
  const std::vector<std::string> before = answers();
  ASSERT_GT(before.size(), 2500u);
  ASSERT_NE(std::find(before.begin(), before.end(), "MAIN|10000"), before.end());
  EXPECT_EQ(dir.files(), std::vector<std::string>{"townloc.lox"});
  set_rows("MAINX");  // what a successful refresh would index instead

  // The reference table gone: the step fails before any build.
  auto streets = fake.tables["STREETS"];
  fake.tables.erase("STREETS");
  EXPECT_EQ(refresh(), LE_INVALID_REFERENCE_DATA_TABLE);
  fake.tables["STREETS"] = streets;
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"townloc.lox"});

  // The build cancelled half way.
  addrfind_test::Progress progress;
  progress.stop_at = 2;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, progress.tracker()), 0);
  EXPECT_EQ(refresh(), LE_OPERATION_CANCELLED);
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, nullptr), 0);
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(dir.files(), std::vector<std::string>{"townloc.lox"});

  // The process killed half way: its new file stays behind, the index reads as before.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    addrfind_test::Progress killer;
    killer.on_question = [](int) { raise(SIGKILL); };
    LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, killer.tracker());
    refresh();
    _exit(0);  // not killed: the parent sees that
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> left = dir.files();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "townloc.lox");
  EXPECT_EQ(left[1].rfind("townloc.lox.new-", 0), 0u) << left[1];
  EXPECT_EQ(answers(), before);

  // The next refresh removes what the killed one left and replaces the index whole.
  ASSERT_EQ(refresh(), 0) << errors();
  EXPECT_EQ(dir.files(), std::vector<std::string>{"townloc.lox"});
  const std::vector<std::string> after = answers();
  EXPECT_NE(after, before);
  EXPECT_NE(std::find(after.begin(), after.end(), "MAINX|10000"), after.end());
}

// A new file another build holds is never taken for a stale one: two builds of one container at once each finish
// whole, and the last close wins.
TEST_F(LocatorIndexRefresh, ABuildInProgressKeepsItsNewFile) {
  ASSERT_EQ(refresh(), 0) << errors();
  Ref<IStorageImpl> open_build;
  ASSERT_EQ(create(CLSID_FileStorage, IID_IStorageImpl, &open_build), 0);
  ASSERT_EQ(IStorageImpl_init(open_build.get(), nullptr, nullptr, nullptr, dir.file("townloc.lox").c_str(), "wb"),
            0);
  ASSERT_EQ(dir.files().size(), 2u);
  set_rows("MAINX");
  ASSERT_EQ(refresh(), 0) << errors();
  EXPECT_EQ(dir.files().size(), 2u);  // the open build's new file is still there
  const std::vector<std::string> after = answers();
  EXPECT_NE(std::find(after.begin(), after.end(), "MAINX|10000"), after.end());
  open_build.reset();  // abandoned: its new file goes, the container stays
  EXPECT_EQ(dir.files(), std::vector<std::string>{"townloc.lox"});
  EXPECT_EQ(answers(), after);
}

}  // namespace
