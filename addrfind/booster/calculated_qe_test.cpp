// calculated_qe_test.cpp: the calculated-column engine over a fake reference table: real columns asked of the inner
// engine, requested index columns computed from source columns it adds (once), index columns not requested left
// out, join conditions on index tables dropped from the select, descriptions, column ranges, and version control
// handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booster/calculated_qe.h"
#include "tableacg/table_query_engine.h"
#include "cfg_fixture.h"

namespace {

using addrfind_test::FakeTable;
using addrfind_test::Ref;
using addrfind_test::text_column;

const std::vector<std::pair<std::string, std::string>> kLocator = {
    {"RD.Table", "S,\"Streets\""},
    {"RD.S.Column", "Zip,\"zip\",n,TRUE"},
    {"RD.S.Column", "Name,\"street name\",n,TRUE"},
    {"RD.IdxTable", "IDX,\"name index\""},
    {"RD.IDX.IdxColumn", "Key,\"key\",n,$S.Name"},
    {"RD.IDX.IdxColumn", "Tag,\"tag\",n,$S.Zip"},
    {"RD.VAL.S", "streets"},
    {"RD.VAL.S.Zip", "zip"},
    {"RD.VAL.S.Name", "name"},
    {"RD.VAL.IDX", "streets_idx"},
    {"RD.VAL.IDX.Key", "nkey"},
    {"RD.VAL.IDX.Tag", "tag"},
};

class CalculatedEngine : public addrfind_test::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    FakeTable streets;
    streets.columns = {text_column("ZIP", 10), text_column("NAME", 40)};
    streets.rows = {{"12345", "MAIN"}, {"23456", "OAK"}};
    fake.tables["STREETS"] = streets;
    ASSERT_EQ(make_cfg(kLocator), 0);
    ASSERT_EQ(create(CLSID_CalculatedQE, IID_IQueryEngine, &engine), 0);
    ASSERT_EQ(CalculatedQE_from_IQueryEngine(engine.get(), &object), 0);
    IQueryEngine* inner = nullptr;
    ASSERT_EQ(fake.env()->vtbl->return_query_engine(fake.env(), 0, nullptr, &inner), 0);
    ASSERT_EQ(_CalculatedQE_setup(object, cfg, inner), 0);
    inner->vtbl->release(inner);  // the engine holds its own reference
  }
  void TearDown() override {
    engine.reset();
    CfgTest::TearDown();
  }
  int init(std::vector<const char*> tables, std::vector<const char*> columns) {
    return engine->vtbl->init(engine.get(), inst, static_cast<int>(tables.size()), const_cast<char**>(tables.data()),
                              static_cast<int>(columns.size()), const_cast<char**>(columns.data()), 0, nullptr);
  }
  std::string text(int column) {
    char buffer[64] = "?";
    EXPECT_EQ(engine->vtbl->get_string_value(engine.get(), static_cast<int16_t>(column), buffer, sizeof buffer), 0);
    return buffer;
  }
  Ref<IQueryEngine> engine;
  CalculatedQE* object = nullptr;
};

TEST_F(CalculatedEngine, RealColumnsAskedIndexColumnsComputed) {
  ASSERT_EQ(init({"streets", "streets_idx"}, {"streets.zip", "streets_idx.nkey"}), 0);
  // Only the reference table and its columns reach the inner engine; the expression's source column is added.
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.zip, streets.name");
  EXPECT_EQ(object->num_plain_columns, 1);
  ASSERT_EQ(engine->vtbl->select(engine.get(), ""), 0);
  EXPECT_EQ(fake.last_where, "");
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  std::vector<std::string> rows;
  while (engine->vtbl->fetch(engine.get()) == 0) {
    void* value = nullptr;
    ASSERT_EQ(engine->vtbl->get_value(engine.get(), 1, &value), 0);
    rows.push_back(text(0) + "/" + text(1) + "/" + static_cast<const char*>(value));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"12345/MAIN/MAIN", "23456/OAK/OAK"}));

  int16_t count = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(engine->vtbl->describe(engine.get(), &count, &defs), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(defs[0].column_name, "ZIP");
  EXPECT_EQ(defs[1].size, 40);  // the source column's definition
  engine->vtbl->free_descriptions(engine.get(), defs);

  void* value = nullptr;
  EXPECT_EQ(engine->vtbl->get_value(engine.get(), 2, &value), LE_INVALID_VALUE);
  EXPECT_EQ(engine->vtbl->get_value(engine.get(), -1, &value), LE_INVALID_VALUE);
  EXPECT_EQ(engine->vtbl->insert(engine.get()), LE_NOT_IMPLEMENTED);
  EXPECT_EQ(engine->vtbl->set_value(engine.get(), 0, nullptr), LE_NOT_IMPLEMENTED);
}

TEST_F(CalculatedEngine, SharedSourceColumnsAndUnrequestedIndexColumns) {
  // NAME is requested itself and read by the index column: the inner row holds it once.
  ASSERT_EQ(init({"streets", "streets_idx"}, {"streets_idx.nkey", "streets.name"}), 0);
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.name");
  ASSERT_EQ(engine->vtbl->select(engine.get(), ""), 0);
  ASSERT_EQ(engine->vtbl->execute(engine.get()), 0);
  ASSERT_EQ(engine->vtbl->fetch(engine.get()), 0);
  EXPECT_EQ(text(0), "MAIN");
  EXPECT_EQ(text(1), "MAIN");
  // Without index columns asked for, nothing is computed or added; a column the configuration does not declare
  // goes to the inner engine as it is.
  ASSERT_EQ(init({"streets"}, {"streets.zip"}), 0);
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.zip");
  ASSERT_EQ(init({"streets"}, {"streets.ZIP", "streets.name"}), 0);
  EXPECT_EQ(fake.inits.back(), "STREETS: streets.ZIP, streets.name");
}

TEST_F(CalculatedEngine, JoinConditionsOnIndexTablesAreDropped) {
  ASSERT_EQ(init({"streets", "streets_idx"}, {"streets.zip", "streets_idx.nkey"}), 0);
  ASSERT_EQ(engine->vtbl->select(engine.get(), "streets.name = streets_idx.nkey AND streets.name = 'MAIN'"), 0);
  EXPECT_EQ(fake.last_where.find("streets_idx"), std::string::npos) << fake.last_where;
  EXPECT_NE(fake.last_where.find("streets.name = 'MAIN'"), std::string::npos) << fake.last_where;
  // A condition on an index column against a literal stays.
  ASSERT_EQ(engine->vtbl->select(engine.get(), "streets_idx.nkey = 'MAIN'"), 0);
  EXPECT_NE(fake.last_where.find("streets_idx.nkey = 'MAIN'"), std::string::npos) << fake.last_where;
  // A clause that does not parse is refused.
  EXPECT_EQ(engine->vtbl->select(engine.get(), "streets.name = "), -1);
}

TEST_F(CalculatedEngine, VersionsGoToTheInnerEngineWhenItHasThem) {
  Ref<IVersionCtl> versions(addrfind::query<IVersionCtl>(engine.get(), &IID_IVersionCtl));
  ASSERT_NE(versions.get(), nullptr);
  // The fake inner engine has no IVersionCtl: nothing to do.
  EXPECT_EQ(versions->vtbl->set_state_by_id(versions.get(), 42), 0);
  EXPECT_EQ(versions->vtbl->set_state_by_version_name(versions.get(), "v1"), 0);
  // An inner engine with versions is given the state.
  Ref<IQueryEngine> tables;
  ASSERT_EQ(create(CLSID_TzeQueryEngine, IID_IQueryEngine, &tables), 0);
  Ref<IQueryEngine> outer;
  ASSERT_EQ(create(CLSID_CalculatedQE, IID_IQueryEngine, &outer), 0);
  CalculatedQE* outer_object = nullptr;
  ASSERT_EQ(CalculatedQE_from_IQueryEngine(outer.get(), &outer_object), 0);
  ASSERT_EQ(_CalculatedQE_setup(outer_object, cfg, tables.get()), 0);
  Ref<IVersionCtl> outer_versions(addrfind::query<IVersionCtl>(outer.get(), &IID_IVersionCtl));
  ASSERT_EQ(outer_versions->vtbl->set_state_by_id(outer_versions.get(), 42), 0);
  TzeQueryEngine* table_object = nullptr;
  ASSERT_EQ(TzeQueryEngine_from_IQueryEngine(tables.get(), &table_object), 0);
  EXPECT_EQ(table_object->state_id, 42);
  // Another class's engine is not this class's object.
  CalculatedQE* other = nullptr;
  IQueryEngine* inner = nullptr;
  ASSERT_EQ(fake.env()->vtbl->return_query_engine(fake.env(), 0, nullptr, &inner), 0);
  EXPECT_EQ(CalculatedQE_from_IQueryEngine(inner, &other), -1);
  EXPECT_EQ(CalculatedQE_from_IQueryEngine(engine.get(), nullptr), LE_INVALID_POINTER);
  inner->vtbl->release(inner);
}

}  // namespace
