// index_tables_test.cpp: derived index tables of a locator without a locator index, over a fake database
// environment: index names, index-column look-ups, define (existing tables kept) and refresh (dropped and rebuilt),
// one table chosen by the info text, indexes found already there or already gone, grants gathered into one failure,
// the builder's checks (two reference tables, column types, wide text, empty sources, where clauses), and its
// progress display and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "booster/index_encoding.h"
#include "cfg_fixture.h"
#include "progress_fake.h"
#include "tableacg/idx_table_builder.h"
#include "tableacg/index_tables.h"

namespace {

using addrfind_test::FakeTable;
using addrfind_test::text_column;

// A reference table S (streets: NAME indexed, ZIP) and the index table IDX computed from it.
const std::vector<std::pair<std::string, std::string>> kLocator = {
    {"RD.Table", "S,\"Streets\""},
    {"RD.S.Column", "Name,\"street name\",y,TRUE"},
    {"RD.S.Column", "Zip,\"zip\",n,TRUE"},
    {"RD.IdxTable", "IDX,\"name index\""},
    {"RD.IDX.IdxColumn", "Key,\"key\",Y,$S.Name"},
    {"RD.IDX.IdxColumn", "Zip,\"zip\",n,$S.Zip"},
    {"RD.VAL.S", "streets"},
    {"RD.VAL.S.Name", "name"},
    {"RD.VAL.S.Zip", "zip"},
    {"RD.VAL.IDX", "streets_idx"},
    {"RD.VAL.IDX.Key", "nkey"},
    {"RD.VAL.IDX.Zip", "zip"},
};

std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> all = kLocator;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

class IndexTables : public addrfind_test::CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    FakeTable streets;
    streets.columns = {text_column("NAME"), text_column("ZIP", 10)};
    streets.rows = {{"MAIN", "12345"}, {"OAK", "23456"}};
    fake.tables["STREETS"] = streets;
  }
  std::vector<std::string> idx_rows(const char* table = "STREETS_IDX") {
    std::vector<std::string> out;
    FakeTable* t = fake.table(table);
    if (t == nullptr) return out;
    for (auto& r : t->rows) out.push_back(r[0] + "/" + r[1]);
    return out;
  }
  int count_calls(const std::string& prefix) {
    return static_cast<int>(std::count_if(fake.calls.begin(), fake.calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

TEST(IndexNames, TableAndHexadecimalPositionThenShortened) {
  struct Case {
    const char* table;
    int position;
    const char* name;
  } cases[] = {{"ST", 0, "ST_000"}, {"ST", 10, "ST_00a"}, {"ST", 300, "ST_12c"}, {"ST", 4096, "ST_1000"}};
  for (const Case& c : cases) {
    char name[64];
    format_index_name(c.table, c.position, name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.table << " " << c.position;
  }
  // A long table name is shortened as every index name is: 18 characters at most.
  char name[400];
  format_index_name("a_rather_long_street_table", 5, name, sizeof name);
  mangle_qualified_index_name(nullptr, name);
  EXPECT_EQ(std::string(name).size(), 18u);
  EXPECT_EQ(std::string(name).substr(0, 10), "a_rather_l");
}

TEST_F(IndexTables, IndexColumnsOfOneTableOrAll) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {{nullptr, {"streets_idx.nkey", "streets_idx.zip"}},
               {"IDX", {"streets_idx.nkey", "streets_idx.zip"}},
               {"idx", {"streets_idx.nkey", "streets_idx.zip"}},
               {"S", {}},
               {"OTHER", {}}};
  for (const Case& c : cases) {
    List* list = NewDstColumnList();
    ASSERT_EQ(TableACGCfg_collect_index_columns(cfg, list, c.table), 0);
    std::vector<std::string> got;
    for (int i = 0; i < ListGetCount(list); ++i) {
      auto* d = static_cast<DstColumn*>(ListGet(list, i));
      got.push_back(d->DstColumn->Value);
      EXPECT_EQ(ListGetCount(d->Expr), 1);
    }
    EXPECT_EQ(got, c.columns) << (c.table != nullptr ? c.table : "(all)");
    ListDelete(list);
  }
  List* tables = StrListNew(0);
  ASSERT_EQ(TableACGCfg_get_idx_tables(cfg, tables), 0);
  ASSERT_EQ(ListGetCount(tables), 1);
  EXPECT_STREQ(static_cast<const char*>(ListGet(tables, 0)), "streets_idx");
  ListDelete(tables);
}

TEST_F(IndexTables, DefineKeepsExistingTablesRefreshRebuildsThem) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), 0);
  EXPECT_EQ(idx_rows(), (std::vector<std::string>{"MAIN/12345", "OAK/23456"}));
  EXPECT_EQ(fake.commits, 1);
  EXPECT_EQ(fake.rollbacks, 0);
  // Indexes on the flagged columns: NAME of streets (position 0) and NKEY of the index table (position 0).
  EXPECT_EQ(count_calls("create_index STREETS name streets_000 y"), 1);
  EXPECT_EQ(count_calls("create_index STREETS_IDX nkey streets_idx_000 Y"), 1);
  EXPECT_EQ(count_calls("create_index"), 2);

  // Define again: the table exists and stays as it is.
  fake.calls.clear();
  fake.table("STREETS")->rows.push_back({"ELM", "34567"});
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), 0);
  EXPECT_EQ(count_calls("delete"), 0);
  EXPECT_EQ(count_calls("create STREETS_IDX"), 0);
  EXPECT_EQ(idx_rows().size(), 2u);

  // Refresh: indexes and the table are dropped, then everything is built again from the current rows.
  fake.calls.clear();
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 1, ""), 0);
  EXPECT_EQ(count_calls("delete_index STREETS streets_000"), 1);
  EXPECT_EQ(count_calls("delete STREETS_IDX"), 1);
  EXPECT_EQ(count_calls("create STREETS_IDX"), 1);
  EXPECT_EQ(idx_rows(), (std::vector<std::string>{"MAIN/12345", "OAK/23456", "ELM/34567"}));
  EXPECT_TRUE(error_codes().empty());
}

TEST_F(IndexTables, InfoTextChoosesOneTable) {
  ASSERT_EQ(make_cfg(with({{"RD.IdxTable", "IDX2,\"zip index\""},
                           {"RD.IDX2.IdxColumn", "Zip,\"zip\",n,$S.Zip"},
                           {"RD.IDX2.IdxColumn", "Name,\"name\",n,$S.Name"},
                           {"RD.VAL.IDX2", "streets_idx2"},
                           {"RD.VAL.IDX2.Zip", "zip"},
                           {"RD.VAL.IDX2.Name", "name"}})),
            0);
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 1, "STREETS_IDX2"), 0);
  EXPECT_EQ(fake.table("STREETS_IDX"), nullptr);
  EXPECT_EQ(idx_rows("STREETS_IDX2"), (std::vector<std::string>{"12345/MAIN", "23456/OAK"}));
  // Indexes only on the chosen table (it has no flagged column), none on the others.
  EXPECT_EQ(count_calls("create_index"), 0);
  // A name that is no index table builds nothing.
  fake.calls.clear();
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 1, "nothing"), 0);
  EXPECT_EQ(count_calls("create"), 0);
}

TEST_F(IndexTables, IndexThereAlreadyOrGoneAlreadyIsDone) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TableACGCfg_create_indexes(cfg, "streets"), 0) << round;
    EXPECT_TRUE(error_codes().empty()) << round;
  }
  EXPECT_EQ(count_calls("create_index STREETS name streets_000"), 2);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TableACGCfg_delete_indexes(cfg, "streets"), 0) << round;
    EXPECT_TRUE(error_codes().empty()) << round;
  }
  // An indexed column the table lacks, and a table that cannot be described.
  fake.table("STREETS")->columns.erase(fake.table("STREETS")->columns.begin());
  EXPECT_EQ(TableACGCfg_create_indexes(cfg, "streets"), -1);
  EXPECT_NE(TableACGCfg_create_indexes(cfg, "missing"), 0);
}

TEST_F(IndexTables, GrantFailuresAreGatheredNamingEachTable) {
  ASSERT_EQ(make_cfg(with({{"RD.IdxTable", "IDX2,\"zip index\""},
                           {"RD.IDX2.IdxColumn", "Zip,\"zip\",n,$S.Zip"},
                           {"RD.VAL.IDX2", "streets_idx2"},
                           {"RD.VAL.IDX2.Zip", "zip"}})),
            0);
  ASSERT_EQ(TableACGCfg_grant_or_revoke_permissions(cfg, 1, TZ_SELECT_PRIVILEGE, "ann"), 0);
  EXPECT_EQ(count_calls("grant STREETS 2 ann"), 1);
  EXPECT_EQ(count_calls("grant STREETS_IDX 2 ann"), 1);
  EXPECT_EQ(count_calls("grant STREETS_IDX2 2 ann"), 1);
  fake.grant_fails = {"STREETS", "STREETS_IDX2"};
  for (int grant : {1, 0}) {
    LE_instance_clean_errors(inst);
    ASSERT_EQ(TableACGCfg_grant_or_revoke_permissions(cfg, grant, TZ_SELECT_PRIVILEGE, "ann"),
              LE_TABLE_GRANT_SELECT_FAILED);
    ASSERT_FALSE(error_codes().empty());
    const std::string info = inst->errors[inst->error_count - 1].text;
    EXPECT_NE(info.find("\n  streets - "), std::string::npos) << info;
    EXPECT_NE(info.find(",\n  streets_idx2 - "), std::string::npos) << info;
    EXPECT_EQ(info.find("streets_idx -"), std::string::npos) << info;
    EXPECT_EQ(error_codes(), std::vector<int>{LE_TABLE_GRANT_SELECT_FAILED});  // the single failures are gathered
  }
}

TEST_F(IndexTables, BuilderChecksSourcesAndColumnTypes) {
  // Expressions reading two reference tables.
  ASSERT_EQ(make_cfg(with({{"RD.Table", "T,\"towns\""},
                           {"RD.T.Column", "Town,\"town\",n,TRUE"},
                           {"RD.VAL.T", "towns"},
                           {"RD.VAL.T.Town", "town"},
                           {"RD.IdxTable", "MIX,\"mixed\""},
                           {"RD.MIX.IdxColumn", "A,\"a\",n,$S.Name"},
                           {"RD.MIX.IdxColumn", "B,\"b\",n,$T.Town"},
                           {"RD.VAL.MIX", "mixed"},
                           {"RD.VAL.MIX.A", "a"},
                           {"RD.VAL.MIX.B", "b"}})),
            0);
  EXPECT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), LE_TZEACG_INVALID_EXPR);
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "S") << errors();
}

TEST_F(IndexTables, TextMadeWideIsConvertedOtherTypesFail) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  fake.created_type["NKEY"] = 14;
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), 0);
  EXPECT_EQ(idx_rows(), (std::vector<std::string>{"W:MAIN/12345", "W:OAK/23456"}));

  fake.created_type["NKEY"] = 2;
  EXPECT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 1, ""), -1);
  EXPECT_EQ(fake.rollbacks, 1);
}

TEST_F(IndexTables, EmptySourceAndWhereClauses) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  fake.table("STREETS")->rows.clear();
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), 0);
  ASSERT_NE(fake.table("STREETS_IDX"), nullptr);
  EXPECT_TRUE(idx_rows().empty());

  // Rows added to the reference table are carried over by the where clause that selects them.
  fake.table("STREETS")->rows = {{"MAIN", "12345"}, {"OAK", "23456"}};
  ASSERT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "name = 'OAK'", "streets", 1), 0);
  EXPECT_EQ(idx_rows(), (std::vector<std::string>{"OAK/23456"}));
  ASSERT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "", "streets", 1), 0);
  EXPECT_EQ(idx_rows().size(), 3u);
  // Another table's edits touch nothing; the table must be named; update mode is refused by the engines.
  ASSERT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "", "towns", 1), 0);
  EXPECT_EQ(idx_rows().size(), 3u);
  EXPECT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "", "", 1), LE_INVALID_VALUE);
  EXPECT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "", "streets", 0), LE_NOT_IMPLEMENTED);
}

TEST_F(IndexTables, BuildShowsProgressAndStopsWhenCancelled) {
  ASSERT_EQ(make_cfg(kLocator), 0);
  auto& rows = fake.table("STREETS")->rows;
  rows.clear();
  for (int i = 0; i < 600; ++i) rows.push_back({"S" + std::to_string(i), "12345"});
  addrfind_test::Progress progress;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, progress.tracker()), 0);

  // A whole build: the range is the source's row count, asked to go on after rows 256 and 512.
  ASSERT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 0, ""), 0) << errors();
  EXPECT_EQ(progress.min_range, 0);
  EXPECT_EQ(progress.max_range, 600);
  EXPECT_EQ(progress.step, 256);
  EXPECT_EQ(progress.positions, (std::vector<int32_t>{0, 600}));
  EXPECT_GT(progress.shows, 0);
  EXPECT_EQ(progress.asked, 2);
  EXPECT_EQ(progress.refs, 1);  // every reference the build took is given back
  EXPECT_EQ(idx_rows().size(), 600u);

  // Stop at the first question (row 256): the rebuild ends with the cancel code after 256 rows written, and the
  // caller's transaction is rolled back.
  progress = addrfind_test::Progress();
  progress.stop_at = 1;
  EXPECT_EQ(TableACGCfg_build_pre92_locator(cfg, 1, 1, ""), LE_OPERATION_CANCELLED);
  EXPECT_EQ(progress.asked, 1);
  EXPECT_EQ(progress.positions, (std::vector<int32_t>{0, 256}));
  EXPECT_EQ(idx_rows().size(), 256u);
  EXPECT_EQ(fake.rollbacks, 1);
  EXPECT_EQ(progress.refs, 1);

  // The update mode shows no progress and asks nothing.
  progress = addrfind_test::Progress();
  EXPECT_EQ(TableACGCfg_update_index_tables(cfg, inst, 0, nullptr, "", "streets", 0), LE_NOT_IMPLEMENTED);
  EXPECT_EQ(progress.asked, 0);
  EXPECT_TRUE(progress.positions.empty());
  EXPECT_EQ(progress.refs, 1);
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, nullptr), 0);
}

}  // namespace
