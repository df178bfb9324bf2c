// standardized_qe_test.cpp: the standardizing engine over a fake reference table and the shipped address rules:
// mapped columns answer the matching engine's standardization of the row's address (house-number placeholder at
// the house-number field), unmapped and input-key fields stay raw, surrogate columns read empty (or, mapped to a
// field, its standardized value), a row that does not standardize answers raw values, and the set-up and mapping
// failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booster/standardized_qe.h"
#include "cfg_fixture.h"

namespace {

using addrfind_test::FakeTable;
using addrfind_test::Ref;
using addrfind_test::text_column;

std::vector<std::pair<std::string, std::string>> locator(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"RD.Table", "S,\"Streets\""},
      {"RD.S.Column", "Dir,\"prefix direction\",n,TRUE"},
      {"RD.S.Column", "Name,\"street name\",n,TRUE"},
      {"RD.S.Column", "Type,\"street type\",n,TRUE"},
      {"RD.S.Column", "Zip,\"zip\",n,TRUE"},
      {"RD.VAL.S", "streets"},
      {"RD.VAL.S.Dir", "dir"},
      {"RD.VAL.S.Name", "name"},
      {"RD.VAL.S.Type", "type"},
      {"RD.VAL.S.Zip", "zip"},
      {"RD.Query", "Q1"},
      {"RD.Q1.Where", "$S.Name = '%SN%'"},
      {"RD.Q1.Lox", "part1"},
  };
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}
const std::vector<std::pair<std::string, std::string>> kMapped = {
    {"RD.Q1.MF", "PREDIR,S.Dir"}, {"RD.Q1.MF", "STNAME,S.Name"}, {"RD.Q1.MF", "STTYPE,S.Type"}};

std::vector<std::pair<std::string, std::string>> plus(std::vector<std::pair<std::string, std::string>> a,
                                                      const std::vector<std::pair<std::string, std::string>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class StandardizedEngine : public addrfind_test::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    FakeTable streets;
    streets.columns = {text_column("DIR", 4), text_column("NAME"), text_column("TYPE", 10), text_column("ZIP", 10)};
    streets.rows = {{"N", "main", "Street", "12345"}};
    fake.tables["STREETS"] = streets;
  }
  void TearDown() override {
    engine.reset();
    CfgTest::TearDown();
  }
  // The engine set up over the fake table for the part; the result of setup.
  int make_engine(const char* part = "part1") {
    if (create(CLSID_StandardizedQE, IID_IQueryEngine, &engine) != 0) return -100;
    if (StandardizedQE_from_IQueryEngine(engine.get(), &object) != 0) return -101;
    IQueryEngine* inner = nullptr;
    fake.env()->vtbl->return_query_engine(fake.env(), 0, nullptr, &inner);
    int rc = _StandardizedQE_setup(object, inner, cfg, zolk, part);
    inner->vtbl->release(inner);
    return rc;
  }
  int init(std::vector<const char*> columns) {
    const char* tables[] = {"streets"};
    return engine->vtbl->init(engine.get(), inst, 1, const_cast<char**>(tables), static_cast<int>(columns.size()),
                              const_cast<char**>(columns.data()), 0, nullptr);
  }
  std::string text(int column) {
    char buffer[64] = "?";
    EXPECT_EQ(engine->vtbl->get_string_value(engine.get(), static_cast<int16_t>(column), buffer, sizeof buffer), 0);
    return buffer;
  }
  // What the matching engine makes of an address, field by field.
  std::vector<std::string> standardized(const char* address, std::vector<const char*> fields) {
    MKey* mkey = nullptr;
    ZOLK_STAN* stan = nullptr;
    EXPECT_EQ(MKey_create(zolk, "us_addr.stn", &mkey), 0);
    EXPECT_EQ(Stan_init(zolk, &stan, mkey, "us_addr.stn"), 0);
    EXPECT_EQ(Stan_standardize(stan, mkey, address), 0);
    std::vector<std::string> out;
    for (const char* f : fields) {
      char value[64] = "";
      MKey_get_field_value(mkey, f, value, sizeof value);
      out.push_back(value);
    }
    Stan_close(&stan);
    MKey_free(mkey);
    return out;
  }
  Ref<IQueryEngine> engine;
  StandardizedQE* object = nullptr;
};

TEST_F(StandardizedEngine, MappedColumnsAnswerTheStandardizedAddress) {
  ASSERT_EQ(make_cfg(locator(kMapped)), 0);
  ASSERT_EQ(make_engine(), 0);
  ASSERT_EQ(init({"streets.dir", "streets.name", "streets.type", "_SurrogateTable_.S_Suffix", "streets.zip"}), 0);
  // The surrogate column does not reach the table.
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.dir, streets.name, streets.type, streets.zip");
  EXPECT_EQ(object->hn_position, 0);  // the first field of the rules is matched by HN
  ASSERT_EQ(engine->vtbl->select(engine.get(), ""), 0);
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  ASSERT_EQ(engine->vtbl->fetch(engine.get()), 0);
  const auto expected = standardized("1234 N main Street", {"PD", "SN", "ST"});
  ASSERT_NE(expected[2], "Street");  // the rules do change the text
  EXPECT_EQ(text(0), expected[0]);
  EXPECT_EQ(text(1), expected[1]);
  EXPECT_EQ(text(2), expected[2]);
  EXPECT_EQ(text(3), "");
  EXPECT_EQ(text(4), "12345");
  void* value = nullptr;
  ASSERT_EQ(engine->vtbl->get_value(engine.get(), 2, &value), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(value)), expected[2]);
  EXPECT_EQ(engine->vtbl->get_value(engine.get(), 5, &value), LE_INVALID_VALUE);

  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(engine->vtbl->describe(engine.get(), &count, &defs), 0);
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(defs[3].column_name, "surrogate_3");
  EXPECT_EQ(defs[3].tze_type, 5);
  EXPECT_EQ(defs[3].size, 1);
  EXPECT_EQ(defs[1].tze_type, 5);
  EXPECT_EQ(defs[1].size, 32);  // the STNAME field's length
  EXPECT_EQ(defs[4].size, 10);  // the table's column
  engine->vtbl->free_descriptions(engine.get(), defs);
  EXPECT_EQ(engine->vtbl->fetch(engine.get()), LE_FINISHED);
}

TEST_F(StandardizedEngine, InputKeyFieldsAndExcludedFieldsStayRaw) {
  ASSERT_EQ(make_cfg(locator(plus(kMapped, {{"MKeyField", "SN"}, {"StanRefDataExcludeField", "ST"}}))), 0);
  ASSERT_EQ(make_engine(), 0);
  ASSERT_EQ(init({"streets.dir", "streets.name", "streets.type"}), 0);
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  ASSERT_EQ(engine->vtbl->fetch(engine.get()), 0);
  EXPECT_EQ(text(1), "main");
  EXPECT_EQ(text(2), "Street");
  // The remaining field is standardized from a text without the raw-kept fields.
  EXPECT_EQ(text(0), standardized("1234 N", {"PD"})[0]);
}

TEST_F(StandardizedEngine, WithoutAHouseNumberFieldNoPlaceholder) {
  ASSERT_EQ(make_cfg(locator(plus(kMapped, {{"StanRefDataHouseNumField", "QQ"}}))), 0);
  ASSERT_EQ(make_engine(), 0);
  ASSERT_EQ(init({"streets.dir", "streets.name", "streets.type"}), 0);
  EXPECT_EQ(object->hn_position, -1);
  EXPECT_STREQ(object->hn_field, "QQ");
}

TEST_F(StandardizedEngine, SetupAndMappingFailures) {
  // The configuration refuses malformed mappings when it reads them; the engine checks the values it reads again
  // itself, so they are changed in the configuration's copy here.
  struct Case {
    const char* what;
    const char* mapping;  // the first RD.Q1.MF value
    const char* part;
  } cases[] = {
      {"a mapping of one part", "STNAME", "part1"},
      {"a mapping of three parts", "STNAME,S.Name,S.Zip", "part1"},
      {"a field the rules lack", "NOSUCH,S.Name", "part1"},
      {"a column not requested", "STNAME,S.Zip", "part1"},
      {"no query of the part", "STNAME,S.Name", "other"},
  };
  for (const Case& c : cases) {
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    ASSERT_EQ(make_cfg(locator(kMapped)), 0) << c.what;
    for (int i = 0; i < cfg->NumProperties; ++i) {
      char name[64] = "";  // property names hold 32 characters at most
      LE_property_get_property(cfg->Properties[i], name);
      if (STRICMP(name, "RD.Q1.MF") == 0) {
        ASSERT_EQ(LE_property_set_value(cfg->Properties[i], c.mapping), 0);
        break;
      }
    }
    ASSERT_EQ(make_engine(c.part), 0) << c.what;
    EXPECT_EQ(init({"streets.dir", "streets.name", "streets.type"}), -1) << c.what;
  }
  // Set up once, and only with the matching engine.
  IQueryEngine* inner = nullptr;
  fake.env()->vtbl->return_query_engine(fake.env(), 0, nullptr, &inner);
  EXPECT_EQ(_StandardizedQE_setup(object, inner, cfg, zolk, "part1"), -1);
  Ref<IQueryEngine> fresh;
  ASSERT_EQ(create(CLSID_StandardizedQE, IID_IQueryEngine, &fresh), 0);
  StandardizedQE* fresh_object = nullptr;
  ASSERT_EQ(StandardizedQE_from_IQueryEngine(fresh.get(), &fresh_object), 0);
  EXPECT_EQ(fresh_object->hn_position, -1);
  EXPECT_EQ(_StandardizedQE_setup(fresh_object, inner, cfg, nullptr, "part1"), LE_INVALID_VALUE);
  EXPECT_EQ(fresh->vtbl->update(fresh.get(), ""), LE_NOT_IMPLEMENTED);
  inner->vtbl->release(inner);
}

TEST_F(StandardizedEngine, RowThatDoesNotStandardizeAnswersRawValues) {
  ASSERT_EQ(make_cfg(locator(kMapped)), 0);
  fake.table("STREETS")->rows.push_back({"S", "oak", "Avenue", "23456"});
  ASSERT_EQ(make_engine(), 0);
  ASSERT_EQ(init({"streets.dir", "streets.name", "streets.type", "_SurrogateTable_.S_Suffix", "streets.zip"}), 0);
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  ASSERT_EQ(engine->vtbl->fetch(engine.get()), 0);
  const auto first = standardized("1234 N main Street", {"SN", "ST"});
  ASSERT_EQ(text(1), first[0]);
  ASSERT_EQ(text(2), first[1]);

  // The standardizer refuses the second row (a handle it does not know stands for a refusal): the fetch still
  // succeeds, every column answers the row's raw value (not what the first row left in the match key), the
  // surrogate column reads empty, and the failure is recorded with the address text.
  ZOLK_STAN* kept = object->stan_handle;
  object->stan_handle = nullptr;
  LE_instance_clean_errors(inst);
  const int fetched = engine->vtbl->fetch(engine.get());
  object->stan_handle = kept;
  ASSERT_EQ(fetched, 0) << errors();
  EXPECT_NE(object->stan_result, 0);
  const std::vector<std::string> raw = {"S", "oak", "Avenue", "", "23456"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(text(i), raw[static_cast<size_t>(i)]) << i;
    void* value = nullptr;
    ASSERT_EQ(engine->vtbl->get_value(engine.get(), static_cast<int16_t>(i), &value), 0) << i;
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(std::string(static_cast<const char*>(value)), raw[static_cast<size_t>(i)]) << i;
  }
  bool recorded = false;
  for (int i = 0; i < inst->error_count; ++i)
    recorded |= inst->errors[i].code == LE_STAN_PROC_FAILED && std::string(inst->errors[i].text) == "1234 S oak Avenue";
  EXPECT_TRUE(recorded) << errors();
  EXPECT_EQ(engine->vtbl->fetch(engine.get()), LE_FINISHED);
}

TEST_F(StandardizedEngine, SurrogateColumnMappedToAFieldAnswersItsStandardizedValue) {
  // With a locator index an optional column left unset stands in as a column of the surrogate table; mapped to the
  // suffix direction it answers what the rules read there from the other columns' text.
  ASSERT_EQ(make_cfg(locator(plus(kMapped, {{"RD.LocatorIndex", "part1"},
                                            {"RD.S.Column", "Suffix,\"suffix direction\",n,FALSE"},
                                            {"RD.Q1.MF", "SUFDIR,S.Suffix"}}))),
            0)
      << errors();
  fake.table("STREETS")->rows = {{"", "main", "Street SW", "12345"}};
  ASSERT_EQ(make_engine(), 0);
  ASSERT_EQ(init({"streets.dir", "streets.name", "streets.type", "_SurrogateTable_.S_Suffix"}), 0) << errors();
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.dir, streets.name, streets.type");
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  ASSERT_EQ(engine->vtbl->fetch(engine.get()), 0);
  const auto expected = standardized("1234 main Street SW", {"ST", "SD"});
  ASSERT_NE(expected[1], "");  // the rules do read a suffix direction there
  EXPECT_EQ(text(2), expected[0]);
  EXPECT_EQ(text(3), expected[1]);
  void* value = nullptr;
  ASSERT_EQ(engine->vtbl->get_value(engine.get(), 3, &value), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(value)), expected[1]);
  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(engine->vtbl->describe(engine.get(), &count, &defs), 0);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(defs[3].tze_type, 5);
  EXPECT_GT(defs[3].size, 1);  // the field's length, not the surrogate's one character
  engine->vtbl->free_descriptions(engine.get(), defs);
}

}  // namespace
