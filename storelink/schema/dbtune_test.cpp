// dbtune_test.cpp: the compiled default keywords: their parameter lists, the lookup by name and the
// parameter arrays that carry a default keyword's own texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "schema/dbtune.h"
#include "tze/tze_errors.h"

namespace {

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s);
  return out;
}

// A connection record without a server: the parameter arrays need only its defaults cache.
struct Conn {
  _DB_InstanceRecord* c = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  ~Conn() {
    db_dbtune_release_caches(c);
    std::free(c);
  }
};

}  // namespace

TEST(DbtuneDefaultKeywords, ListsNameKnownParametersOnceEach) {
  struct Expected {
    const char* keyword;
    int count;
  };
  const Expected expected[DB_DBTUNE_DEFAULT_KEYWORD_COUNT] = {
      {"DEFAULTS", 28},          {"LOGFILE_DEFAULTS", 7},           {"DATA_DICTIONARY", 12},
      {"NETWORK_DEFAULTS", 16},  {"NETWORK_DEFAULTS::NETWORK", 12}, {"NETWORK_DEFAULTS::DESC", 12},
      {"SURVEY_MULTI_BINARY", 2}, {"TOPOLOGY_DEFAULTS", 15},        {"TOPOLOGY_DEFAULTS::DIRTYAREAS", 14},
      {"TERRAIN_DEFAULTS", 13},  {"TERRAIN_DEFAULTS::EMBEDDED", 12},
  };
  for (int i = 0; i < DB_DBTUNE_DEFAULT_KEYWORD_COUNT; ++i) {
    const _DB_DbtuneDefaultKeyword* k = db_dbtune_default_keyword(i);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->keyword, expected[i].keyword);
    EXPECT_EQ(k->count, expected[i].count) << k->keyword;
    std::set<int> ids;
    for (int j = 0; j < k->count; ++j) {
      EXPECT_NE(db_dbtune_param_name(k->params[j].id), nullptr) << k->keyword << " " << k->params[j].id;
      EXPECT_TRUE(ids.insert(k->params[j].id).second) << k->keyword << " repeats " << k->params[j].id;
    }
  }
  EXPECT_EQ(db_dbtune_default_keyword(-1), nullptr);
  EXPECT_EQ(db_dbtune_default_keyword(DB_DBTUNE_DEFAULT_KEYWORD_COUNT), nullptr);
  // The log-file keyword sets exactly the seven parameters of the log-file configuration.
  const _DB_DbtuneDefaultKeyword* logfile = db_dbtune_default_keyword(1);
  std::set<std::string> names;
  for (int j = 0; j < logfile->count; ++j) names.insert(db_dbtune_param_name(logfile->params[j].id));
  EXPECT_EQ(names, (std::set<std::string>{"LF_STORAGE", "LD_STORAGE", "LD_INDEX_DATA_ID", "LD_INDEX_ROWID",
                                          "SESSION_TEMP_TABLE", "SESSION_STORAGE", "SESSION_INDEX"}));
}

TEST(DbtuneDefaultKeywords, PositionIsFoundWithoutRegardToCase) {
  struct Case {
    const char16_t* keyword;
    int position;
  };
  for (const Case& k : {Case{u"DEFAULTS", 0}, Case{u"defaults", 0}, Case{u"Topology_Defaults::DirtyAreas", 8},
                        Case{u"TERRAIN_DEFAULTS::EMBEDDED", 10}, Case{u"DEFAULTS2", -1}, Case{u"", -1},
                        Case{nullptr, -1}})
    EXPECT_EQ(db_dbtune_default_keyword_position(k.keyword), k.position) << narrow(k.keyword);
}

// A default keyword's array carries its own texts where its list has them; every other keyword, and every
// parameter the keyword does not override, carries the compiled default. No value counts as set.
TEST(DbtuneDefaultKeywords, ParameterArraysTakeTheKeywordsOwnTexts) {
  Conn k;
  struct Case {
    const char16_t* keyword;
    const char* comment;
    const char* network_text;
    const char* topology_text;
  };
  const char* compiled_comment = db_dbtune_param_default(34);
  const char* compiled_network = db_dbtune_param_default(36);
  const char* compiled_topology = db_dbtune_param_default(37);
  for (const Case& c : {Case{u"network_defaults", compiled_network, compiled_comment, compiled_topology},
                        Case{u"TOPOLOGY_DEFAULTS", compiled_comment, compiled_network, compiled_topology},
                        Case{u"DEFAULTS", compiled_comment, compiled_network, compiled_topology},
                        Case{u"MY_OWN_KEYWORD", compiled_comment, compiled_network, compiled_topology}}) {
    _DB_DbtuneParam* arr = nullptr;
    int* idx = nullptr;
    ASSERT_EQ(db_dbtune_keyword_params(k.c, c.keyword, &arr, &idx), 0) << narrow(c.keyword);
    EXPECT_EQ(narrow(arr[idx[34]].default_value), c.comment) << narrow(c.keyword);
    EXPECT_EQ(narrow(arr[idx[36]].default_value), c.network_text) << narrow(c.keyword);
    EXPECT_EQ(narrow(arr[idx[37]].default_value), c.topology_text) << narrow(c.keyword);
    EXPECT_EQ(narrow(arr[idx[24]].default_value), db_dbtune_param_default(24));
    for (int i = 0; i < DB_DBTUNE_PARAM_COUNT; ++i) {
      EXPECT_EQ(arr[i].value_set, 0);
      EXPECT_EQ(arr[i].default_set, 0);
    }
    db_dbtune_free(&arr);
    std::free(idx);
  }
  // The connection's cached compiled defaults are not changed by an override.
  _DB_DbtuneParam* arr = nullptr;
  int* idx = nullptr;
  ASSERT_EQ(db_dbtune_keyword_params(k.c, u"NETWORK_DEFAULTS", &arr, &idx), 0);
  db_dbtune_free(&arr);
  std::free(idx);
  EXPECT_EQ(narrow(k.c->dbtune_defaults[k.c->dbtune_defaults_index[34]].default_value), compiled_comment);
  EXPECT_EQ(db_dbtune_keyword_params(k.c, nullptr, &arr, &idx), TZE_INVALID_POINTER);
}
