// locator_index_parts_test.cpp: the locator-index parts of a table locator: trie levels, tails and signatures from
// the part's properties (unset optional columns left out unless standardized data is stored), the join clause of
// the queries the part answers, missing keys, and a part built from a fake reference table into an in-memory
// locator storage, then loaded once whatever the letter case or repetition of its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "tableacg/cfg_access.h"
#include "tableacg/locator_index_parts.h"

namespace {

using addrfind_test::FakeTable;
using addrfind_test::Ref;
using addrfind_test::text_column;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs locator(const Pairs& extra) {
  Pairs all = {
      {"RD.LocatorIndex", "part1"},
      {"SafeLocatorName", "townloc"},
      {"RD.Table", "S,\"Streets\""},
      {"RD.S.Column", "Name,\"street name\",n,TRUE"},
      {"RD.S.Column", "Zip,\"zip\",n,TRUE"},
      {"RD.S.Column", "Type,\"street type\",n,FALSE"},  // optional, left unset
      {"RD.VAL.S", "streets"},
      {"RD.VAL.S.Name", "name"},
      {"RD.VAL.S.Zip", "zip"},
      {"RD.Query", "Q1"},
      {"RD.Q1.Where", "$S.Name = '%SN%'"},
      {"RD.Q1.InvariantWhere", "$S.Zip <> '0'"},
      {"RD.Q1.Lox", "part1"},
      {"RD.part1.Tail", "$S.Zip"},
  };
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

class LocatorIndexParts : public addrfind_test::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    FakeTable streets;
    streets.columns = {text_column("NAME"), text_column("ZIP", 10)};
    streets.rows = {{"MAIN", "12345"}, {"OAK", "23456"}, {"ELM", "12345"}};
    fake.tables["STREETS"] = streets;
  }
  std::vector<std::string> levels(int strip) {
    List* list = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(TableACGCfg_return_booster_sort_by_list(cfg, "part1", strip, nullptr, &list), 0);
    for (int i = 0; i < ListGetCount(list); ++i) out.push_back(static_cast<const char*>(ListGet(list, i)));
    ListDelete(list);
    return out;
  }
  std::string signature(int strip) {
    char* text = nullptr;
    EXPECT_EQ(TableACGCfg_generate_booster_signature(cfg, "part1", strip, &text), 0);
    std::string out = text != nullptr ? text : "";
    TableACGCfg_free_booster_signature(cfg, text);
    return out;
  }
};

TEST_F(LocatorIndexParts, LevelsTailAndSignature) {
  ASSERT_EQ(make_cfg(locator({{"RD.part1.SortBy", "$S.Name"},
                              {"RD.part1.SortBy", "$S.Zip, $S.Type"},
                              {"RD.part1.SortBy", "$S.Type"},
                              {"RD.part1.Restrict", "$S.Name <> 'X'"}})),
            0);
  // Two levels in property order; the level of the unset column alone expands to nothing and is dropped.
  EXPECT_EQ(levels(1), (std::vector<std::string>{"streets.name", "streets.zip"}));
  const std::vector<std::string> kept = levels(0);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "streets.name");
  EXPECT_NE(kept[1].find("_SurrogateTable_"), std::string::npos);  // the unset column's stand-in stays
  char* tail = nullptr;
  ASSERT_EQ(TableACGCfg_return_booster_tail_string(cfg, "part1", 1, nullptr, &tail), 0);
  EXPECT_STREQ(tail, "streets.zip");
  std::free(tail);
  // No workspace: the signature begins with a line feed.
  EXPECT_EQ(signature(1), "\nstreets.name|streets.zip|\nstreets.zip <> '0' AND streets.name <> 'X'");
  Buffer join;
  Buffer_init(&join);
  List* tables = StrListNew(0);
  ASSERT_EQ(TableACGCfg_get_booster_join_clause(cfg, "part1", tables, &join), 0);
  EXPECT_STREQ(Buffer_get(&join), "streets.zip <> '0' AND streets.name <> 'X'");
  ASSERT_GE(ListGetCount(tables), 1);
  EXPECT_STREQ(static_cast<const char*>(ListGet(tables, 0)), "streets");
  ListDelete(tables);
  Buffer_done(&join);
}

TEST_F(LocatorIndexParts, WorkspaceLeadsTheSignature) {
  ASSERT_EQ(make_cfg(locator({{"RD.part1.SortBy", "$S.Name"}, {"RD.WorkspaceString", "host="}, {"RD.WorkspaceString", "db"}})), 0);
  EXPECT_EQ(signature(1), "host=db\nstreets.name|\nstreets.zip <> '0'");
}

TEST_F(LocatorIndexParts, MissingKeysAndBadColumnLists) {
  struct Case {
    const char* what;
    Pairs extra;
    int result;
  } cases[] = {
      {"no sort-by", {}, LE_PROPERTY_NOT_FOUND},
      {"an undeclared column", {{"RD.part1.SortBy", "$S.Nothing"}}, -1},
      {"a table, not a column", {{"RD.part1.SortBy", "$S"}}, -1},
  };
  for (const Case& c : cases) {
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    ASSERT_EQ(make_cfg(locator(c.extra)), 0) << c.what;
    char* text = nullptr;
    EXPECT_EQ(TableACGCfg_generate_booster_signature(cfg, "part1", 1, &text), c.result) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
  }
  // More than 128 names in one list.
  std::string many;
  for (int i = 0; i < 130; ++i) many += (i > 0 ? "," : "") + std::string("$S.Name");
  char out[64];
  EXPECT_EQ(_TableACG_expand_column_list(cfg, many.c_str(), 1, nullptr, out, sizeof out), -1);
  // No tail.
  TableACGCfg_delete(cfg);
  cfg = nullptr;
  Pairs no_tail = locator({{"RD.part1.SortBy", "$S.Name"}});
  no_tail.erase(std::remove_if(no_tail.begin(), no_tail.end(), [](auto& p) { return p.first == "RD.part1.Tail"; }),
                no_tail.end());
  ASSERT_EQ(make_cfg(no_tail), 0);
  char* tail = nullptr;
  EXPECT_EQ(TableACGCfg_return_booster_tail_string(cfg, "part1", 1, nullptr, &tail), LE_PROPERTY_NOT_FOUND);
  // A query of the locator without RD.<query>.Lox.
  TableACGCfg_delete(cfg);
  cfg = nullptr;
  ASSERT_EQ(make_cfg(locator({{"RD.part1.SortBy", "$S.Name"}, {"RD.Query", "Q2"}, {"RD.Q2.Where", "$S.Zip = '%ZP%'"}})), 0);
  Buffer join;
  Buffer_init(&join);
  EXPECT_EQ(TableACGCfg_get_booster_join_clause(cfg, "part1", nullptr, &join), -1);
  Buffer_done(&join);
}

TEST_F(LocatorIndexParts, BuiltIntoTheStorageThenLoadedOnce) {
  ASSERT_EQ(make_cfg(locator({{"RD.part1.SortBy", "$S.Name"}, {"RD.LocatorIndex", "PART1"}})), 0);
  // The locator storage: a file container in a folder of the test's own, through the fake environment.
  addrfind_test::TempDir dir;
  fake.storage_dir = dir.path;
  IDBEnv** slot = &cfg->BoosterDBEnv;
  if (*slot != nullptr) (*slot)->vtbl->release(*slot);
  *slot = fake.env();

  IStorage* storage = nullptr;
  ASSERT_EQ(TableACGCfg_build_boosters(cfg, "", &storage), 0) << errors();
  ASSERT_NE(storage, nullptr);
  // Each "RD.LocatorIndex" value is built, each in one transaction of the environment.
  EXPECT_EQ(fake.starts, 2);
  EXPECT_EQ(fake.commits, 2);
  ASSERT_EQ(storage->vtbl->close(storage), 0);
  storage->vtbl->release(storage);

  // "part1" and "PART1" name one part: it is loaded once, and found whatever the case.
  ASSERT_EQ(TableACGCfg_load_boosters(cfg), 0) << errors();
  ASSERT_EQ(TableACGCfg_load_boosters(cfg), 0) << errors();
  EXPECT_EQ(ListGetCount(cfg->Boosters), 1);
  IBooster* booster = nullptr;
  ASSERT_EQ(TableACGCfg_get_booster_by_name(cfg, "Part1", &booster), 0);
  char name[64] = "";
  booster->vtbl->get_name(booster, name, sizeof name);
  EXPECT_STREQ(name, "part1");
  int32_t usable = 0;
  ASSERT_EQ(booster->vtbl->is_usable(booster, "\nstreets.name|\nstreets.zip <> '0'", &usable), 0);
  EXPECT_EQ(usable, 1);
  booster->vtbl->release(booster);
  EXPECT_EQ(TableACGCfg_get_booster_by_name(cfg, "other", &booster), -1);
  EXPECT_EQ(TableACGCfg_get_booster_by_name(cfg, "other", nullptr), LE_INVALID_POINTER);
}

TEST_F(LocatorIndexParts, StorageNeedsOneSafeLocatorName) {
  Pairs twice = locator({{"RD.part1.SortBy", "$S.Name"}, {"SafeLocatorName", "again"}});
  ASSERT_EQ(make_cfg(twice), 0);
  IStorage* storage = nullptr;
  EXPECT_EQ(TableACGCfg_open_booster_storage(cfg, STORAGE_READ, &storage), -1);
  EXPECT_EQ(storage, nullptr);
}

}  // namespace
