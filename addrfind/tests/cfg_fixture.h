// cfg_fixture.h: a locator configuration made from properties for unit tests of what is built on it (derived index
// tables, locator-index parts, the calculated-column and standardizing engines): the engine instance with no client
// connection and stream information (the database environment names tables without a connection), the
// matching engine over the shipped rule files, and the configuration's reference-data environment replaced by a
// fake one the test fills.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "fake_db_env.h"
#include "locator/match_keys.h"
#include "server/plugin_api.h"
#include "tableacg/table_acg.h"

namespace addrfind_test {

class CfgTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The attribute is there and names no connection: error texts are the client library's own.
    ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CONNECTION, nullptr), 0);
    ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &info_), 0);
    ASSERT_EQ(init_zolk_with_props_and_gcd_path(&zolk, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
  }
  void TearDown() override {
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    if (zolk != nullptr) ZOLK_LibExit(zolk);
    EngineTest::TearDown();
  }
  // The properties every configuration here shares, then extra ones; the configuration's environment becomes the
  // fake one. The result of init.
  int make_cfg(const std::vector<std::pair<std::string, std::string>>& extra) {
    char clsid[64];
    CO_convert_guid_to_string(clsid, &CLSID_TzeDBEnv);
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"DBEnv.Library", "addrfind"}, {"DBEnv.CLSID", clsid}, {"FileMAT", "us_addr.mat"}, {"FileSTN", "us_addr.stn"}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    make_props(inst, pairs, &props);
    if (TableACGCfg_create(inst, zolk, &cfg) != 0) return -1;
    int rc = TableACGCfg_init(cfg, nullptr, props.count, props.list, 1);
    use_fake_env();
    return rc;
  }
  void use_fake_env() {
    if (cfg->DBEnv != nullptr) cfg->DBEnv->vtbl->release(cfg->DBEnv);
    cfg->DBEnv = fake.env();
    fake.env()->vtbl->add_ref(fake.env());
  }

  // The error stack as text, for failure messages.
  std::string errors() const {
    std::string out;
    for (int i = 0; i < inst->error_count; ++i) out += std::to_string(inst->errors[i].code) + " " + inst->errors[i].text + "\n";
    return out;
  }

  FakeDBEnv fake;
  Props props;
  TableACGCfg* cfg = nullptr;
  ZOLK_LIB* zolk = nullptr;

 private:
  SV_SSAStreamInfo info_{};
};

}  // namespace addrfind_test
