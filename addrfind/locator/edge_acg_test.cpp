// edge_acg_test.cpp: the edge candidate generator by itself: where its data file is found, reuse, validation, the
// candidate lengths, requests that need no library call, and reverse searches that find nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "af_test_support.h"
#include "build_paths.h"
#include "locator/edge_acg.h"
#include "locator/match_keys.h"
#include "test_town.h"
#include "town_file_test.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Ref;

using EdgeAcg = addrfind_test::TownFileTest;

TEST_F(EdgeAcg, DataFileFromRefFileAndDefaultPath) {
  struct Case {
    std::string file, folder;
    int rc;
    std::string path;
  } cases[] = {
      {"town.via", "/data/streets", 0, "/data/streets/town.via"},
      {"town.via", "/data/streets/", 0, "/data/streets/town.via"},
      {"/abs/town.via", "/data/streets", 0, "/abs/town.via"},
      {"town.via", "", 0, "town.via"},
      {"$EDGE_ACG_TEST_DIR/town.via", "", 0, "/from/env/town.via"},
      {std::string(200, 'a'), "/" + std::string(53, 'b'), -1, ""},  // 255 characters with the slash
      {std::string(200, 'a'), "/" + std::string(52, 'b'), 0, "/" + std::string(52, 'b') + "/" + std::string(200, 'a')},
  };
  setenv("EDGE_ACG_TEST_DIR", "/from/env", 1);
  for (const Case& c : cases) {
    Props props;
    std::vector<std::pair<std::string, std::string>> pairs = {{"Ref.File", c.file}};
    if (!c.folder.empty()) pairs.push_back({"DefaultPath", c.folder});
    addrfind_test::make_props(inst, pairs, &props);
    char buffer[EDGE_FILE_SIZE];
    EXPECT_EQ(get_ref_file_from_properties(props.count, props.list, buffer, sizeof buffer), c.rc) << c.file;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buffer), c.path);
    }
  }
  Props none;
  char buffer[EDGE_FILE_SIZE];
  EXPECT_EQ(get_ref_file_from_properties(none.count, none.list, buffer, sizeof buffer), -1);
}

TEST_F(EdgeAcg, InitReuseValidateAndLengths) {
  Ref<IACG> acg;
  ASSERT_EQ(create(CLSID_EdgeACG, IID_IACG, &acg), 0);
  Props props;
  addrfind_test::make_props(inst, {{"Ref.File", "town.via"}, {"DefaultPath", dir}, {"SpellingSensitivity", "80"}},
                            &props);
  ASSERT_EQ(IACG_init(acg.get(), inst, nullptr, nullptr, props.count, props.list), 0);
  ASSERT_EQ(IACG_update_properties(acg.get(), inst, props.count, props.list), 0);
  EXPECT_EQ(IACG_validate(acg.get()), 0);
  int16_t len = 0;
  EXPECT_EQ(IACG_return_candidate_len(acg.get(), 0, &len), 0);
  EXPECT_EQ(len, EDGE_ADDR_CAND_SIZE);
  EXPECT_EQ(IACG_return_candidate_len(acg.get(), 1, &len), 0);
  EXPECT_EQ(len, EDGE_INT_CAND_SIZE);
  EXPECT_EQ(IACG_return_candidate_len(acg.get(), 1, nullptr), 1);
  // The same file under another spelling sensitivity is reusable; another file is not.
  Props same, other;
  addrfind_test::make_props(inst, {{"Ref.File", dir + "/town.via"}, {"SpellingSensitivity", "10"}}, &same);
  addrfind_test::make_props(inst, {{"Ref.File", dir + "/other.via"}}, &other);
  EXPECT_EQ(IACG_reusable(acg.get(), inst, same.count, same.list), 0);
  EXPECT_EQ(IACG_reusable(acg.get(), inst, other.count, other.list), -1);
  // The shape parameters: lines in the file's coordinate system.
  LE_COORDREF* cr = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
  int32_t type = 0, z = 1, m = 1, id = 0;
  ASSERT_EQ(IACG_get_shape_parameters(acg.get(), &type, cr, &z, &m), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(LE_coordref_get_id(cr, &id), 0);
  EXPECT_EQ(id, 4326);
  LE_coordref_free(cr);
  // A file that cannot be read: init refuses it naming the file.
  Ref<IACG> broken;
  ASSERT_EQ(create(CLSID_EdgeACG, IID_IACG, &broken), 0);
  Props missing;
  addrfind_test::make_props(inst, {{"Ref.File", dir + "/missing.via"}}, &missing);
  LE_instance_clean_errors(inst);
  EXPECT_EQ(IACG_init(broken.get(), inst, nullptr, nullptr, missing.count, missing.list),
            LE_EDGEACG_CANNOT_LOAD_EDG_FILE);
  EXPECT_EQ(std::string(inst->errors[0].text), dir + "/missing.via");
}

TEST_F(EdgeAcg, NothingToSearchByAndTheBlankStreet) {
  Ref<IACG> acg;
  ASSERT_EQ(create(CLSID_EdgeACG, IID_IACG, &acg), 0);
  Props props;
  addrfind_test::make_props(inst, {{"Ref.File", dir + "/town.via"}}, &props);
  ASSERT_EQ(IACG_init(acg.get(), inst, nullptr, nullptr, props.count, props.list), 0);
  // A match key with a 4-character ZIP and no city: nothing to search by.
  ZOLK_LIB* lib = nullptr;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
  MKey* mkey = nullptr;
  ASSERT_EQ(MKey_create(lib, "us_addr.stn", &mkey), 0);
  ZOLK_STAN* stan = nullptr;
  ASSERT_EQ(Stan_init(lib, &stan, mkey, "us_addr.stn"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "SN", "MAIN"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "6270"), 0);
  EXPECT_EQ(IACG_query(acg.get(), 0, mkey, nullptr), LE_NO_MATCH);
  // A ZIP that holds nothing, with a city: found by city.
  ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "99999"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "CT", "SPRINGFIELD"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "SN", "OAK"), 0);
  EXPECT_EQ(IACG_query(acg.get(), 0, mkey, nullptr), 0);
  char* text = nullptr;
  int found = 0;
  // Before the spelling sensitivity is read every name compares as the same: every street of the city.
  while (IACG_get_next_candidate(acg.get(), &text) == 0) ++found;
  EXPECT_EQ(found, 138);
  IACG_close_query_result(acg.get());
  Props sens;
  addrfind_test::make_props(inst, {{"SpellingSensitivity", "80"}}, &sens);
  ASSERT_EQ(IACG_update_properties(acg.get(), inst, sens.count, sens.list), 0);
  EXPECT_EQ(IACG_query(acg.get(), 0, mkey, nullptr), 0);
  found = 0;
  while (IACG_get_next_candidate(acg.get(), &text) == 0) ++found;
  EXPECT_EQ(found, 11);  // every block of Oak Blvd
  IACG_close_query_result(acg.get());
  Stan_close(&stan);
  MKey_free(mkey);
  ZOLK_LibExit(lib);
  // A reverse street search with nothing inside its rectangle ends at once: no blank street at no place.
  Ref<IReverseACG> rev;
  ASSERT_EQ(acg->vtbl->query_interface(acg.get(), &IID_IReverseACG, rev.vout()), 0);
  ASSERT_EQ(IReverseACG_reverse_query(rev.get(), 0.0, 0.0, 0.0001, 0, nullptr), 0);
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  int32_t fid = -1;
  EXPECT_EQ(IReverseACG_get_next_reverse_candidate(rev.get(), &text, shape, &fid), LE_FINISHED);
  // A junction search that finds nothing ends at once.
  ASSERT_EQ(IReverseACG_reverse_query(rev.get(), 0.0, 0.0, 0.0001, 1, nullptr), 0);
  EXPECT_EQ(IReverseACG_get_next_reverse_candidate(rev.get(), &text, shape, &fid), LE_FINISHED);
  EXPECT_EQ(IReverseACG_get_next_reverse_candidate(rev.get(), nullptr, shape, &fid), LE_INVALID_POINTER);
  LE_shape_free(shape);
}

}  // namespace
