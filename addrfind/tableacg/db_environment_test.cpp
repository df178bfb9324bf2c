// db_environment_test.cpp: what the database environment takes from the engine instance without a database: the
// connection and the stream information (both required), the configuration keyword, the storage names and modes it
// refuses before any call reaches the client library, and the storage classes a locator's properties may choose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "tableacg/db_environment.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::Ref;

class DBEnvironment : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(create(CLSID_TzeDBEnv, IID_IDBEnv, &env), 0);
    ASSERT_EQ(TzeDBEnv_from_IDBEnv(env.get(), &object), 0);
  }
  void TearDown() override {
    env.reset();
    EngineTest::TearDown();
  }
  Ref<IDBEnv> env;
  TzeDBEnv* object = nullptr;
  int connection = 0;  // stands for a client connection: the environment only keeps its address
  SV_SSAStreamInfo info{};
};

TEST_F(DBEnvironment, InitNeedsTheConnectionAndTheStreamInformation) {
  EXPECT_EQ(IDBEnv_init(env.get(), inst, 0, nullptr, ""), -1);
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CONNECTION, &connection), 0);
  EXPECT_EQ(IDBEnv_init(env.get(), inst, 0, nullptr, ""), -1);  // the connection alone is not enough
  info.state_id = 42;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &info), 0);
  ASSERT_EQ(IDBEnv_init(env.get(), inst, 0, nullptr, "workspace"), 0);
  EXPECT_EQ(static_cast<void*>(object->Connection), static_cast<void*>(&connection));
  EXPECT_EQ(object->stream_info.state_id, 42);
  info.state_id = 7;  // a copy was kept
  EXPECT_EQ(object->stream_info.state_id, 42);
  ASSERT_EQ(IDBEnv_update_connection(env.get(), inst), 0);
  EXPECT_EQ(object->stream_info.state_id, 7);
}

TEST_F(DBEnvironment, KeywordIsTheSinglePropertyOrDefaults) {
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CONNECTION, &connection), 0);
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &info), 0);
  struct Case {
    std::vector<std::pair<std::string, std::string>> props;
    const char* keyword;
  } cases[] = {
      {{}, "DEFAULTS"},
      {{{"configkeyword", "LOCATORS"}}, "LOCATORS"},
      {{{"ConfigKeyword", "A"}, {"ConfigKeyword", "B"}}, "DEFAULTS"},  // repeated
      {{{"Other", "X"}}, "DEFAULTS"},
  };
  for (const Case& c : cases) {
    Props p;
    make_props(inst, c.props, &p);
    ASSERT_EQ(IDBEnv_init(env.get(), inst, p.count, p.list, ""), 0);
    EXPECT_STREQ(object->Keyword, c.keyword);
  }
}

TEST_F(DBEnvironment, StorageNamesModesAndClassesRefusedBeforeTheDatabase) {
  Ref<IStorageManager> manager(addrfind::query<IStorageManager>(env.get(), &IID_IStorageManager));
  ASSERT_NE(manager.get(), nullptr);
  Ref<IStorage> storage;
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), nullptr, 1, storage.out()), LE_INVALID_VALUE);
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "", 1, storage.out()), LE_INVALID_VALUE);
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "loc", 0, storage.out()), -1);
  EXPECT_EQ(IStorageManager_open_storage(manager.get(), "loc", 4, storage.out()), -1);
  EXPECT_EQ(storage.get(), nullptr);
  EXPECT_EQ(IStorageManager_grant_permission(manager.get(), "loc", 1, 4, "someone"), LE_INVALID_VALUE);
  EXPECT_EQ(IStorageManager_delete_storage(manager.get(), ""), LE_INVALID_VALUE);
  EXPECT_EQ(IStorageManager_rename_storage(manager.get(), "loc", ""), LE_INVALID_VALUE);

  // A locator's properties may not make a storage a file of the server's.
  char clsid[64];
  CO_convert_guid_to_string(clsid, &CLSID_FileStorage);
  Props p;
  make_props(inst, {{"Lox.StorageLibrary", "addrfind"}, {"Lox.StorageCLSID", clsid}}, &p);
  IStorage* made = reinterpret_cast<IStorage*>(1);
  EXPECT_EQ(_IDBEnv_return_storage_default_impl(env.get(), p.count, p.list, "/tmp/anything", 2, &CLSID_TableStorage,
                                                &made),
            LE_INVALID_PROPERTY_VALUE);
  EXPECT_EQ(made, nullptr);
}

TEST_F(DBEnvironment, QualifiedNamesNeedTheirBuffers) {
  char db[64], owner[64], table[64], column[64];
  EXPECT_EQ(IDBEnv_table_parse_qualified_name(env.get(), "a.b.c", db, owner, nullptr, column, 0), LE_INVALID_POINTER);
  ASSERT_EQ(IDBEnv_table_parse_qualified_name(env.get(), "owner.streets", db, owner, table, column, 0), 0);
  EXPECT_STREQ(owner, "owner");
  EXPECT_STREQ(table, "streets");
  EXPECT_STREQ(db, "");
}

}  // namespace
