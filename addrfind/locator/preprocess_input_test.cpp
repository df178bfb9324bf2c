// preprocess_input_test.cpp: "ProcessInput" entries setting match-key fields from expressions over the key's other
// fields, and template entries that read a real match key: where texts, prepared clauses and their bound fields.
#include "locator/preprocess_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "af_test_support.h"
#include "bound_parameters.h"
#include "build_paths.h"
#include "locator/match_keys.h"
#include "tableacg/expr.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::Props;

class PreprocessInputTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
    ASSERT_EQ(MKey_create(lib, "us_addr.stn", &mkey), 0);
    ASSERT_EQ(Stan_init(lib, &stan, mkey, "us_addr.stn"), 0);
    addrfind_test::make_props(inst,
                              {{"RD.Func", "SX,Builtin,SX"},
                               {"RD.Func", "Cat,Builtin,Concat"},
                               {"RD.Func", "Sub,Builtin,Substr"}},
                              &props);
  }
  void TearDown() override {
    for (PreprocessInput* item : items) PreprocessInput_free(item);
    Stan_close(&stan);
    MKey_free(mkey);
    ZOLK_LibExit(lib);
    EngineTest::TearDown();
  }
  int add(const char* field, const char* expression) {
    PreprocessInput* item = nullptr;
    int rc = PreprocessInput_create(&item);
    if (rc != 0) return rc;
    items.push_back(item);
    return PreprocessInput_init(item, props.count, props.list, field, expression);
  }
  std::string field(const char* name) {
    char value[256];
    EXPECT_EQ(MKey_get_field_value(mkey, name, value, sizeof value), 0);
    return value;
  }
  ZOLK_LIB* lib = nullptr;
  ZOLK_STAN* stan = nullptr;
  MKey* mkey = nullptr;
  Props props;
  std::vector<PreprocessInput*> items;
};

using addrfind_test::Bound;
using addrfind_test::record_parameter;

}  // namespace

TEST_F(PreprocessInputTest, LaterExpressionsSeeEarlierFields) {
  ASSERT_EQ(add("UN", "@SX(%SN%)"), 0);
  ASSERT_EQ(add("CT", "@Cat(%UN%,-,%ZP%)"), 0);  // reads the field set just before
  ASSERT_EQ(add("SD", "@Sub(%ZP%,0,2)"), 0);
  for (const char* zip : {"62701", "10001"}) {
    ASSERT_EQ(MKey_set_field_value(mkey, "SN", "Robert"), 0);
    ASSERT_EQ(MKey_set_field_value(mkey, "ZP", zip), 0);
    for (PreprocessInput* item : items) ASSERT_EQ(PreprocessInput_evaluate_mkey(item, mkey), 0);
    EXPECT_EQ(field("UN"), "R163");
    EXPECT_EQ(field("CT"), "R163-" + std::string(zip));  // each address reads the key again
    EXPECT_EQ(field("SD"), std::string(zip, 2));
  }
}

// An empty expression is a valid one of no entries: its text is empty, and the entry blanks its field at every
// address (so "SN," leaves no street name to match; "ZP," lets the ZIP count for nothing).
TEST_F(PreprocessInputTest, AnEmptyExpressionBlanksItsField) {
  ASSERT_EQ(add("ZP", ""), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "62701"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "SN", "MAIN"), 0);
  ASSERT_EQ(PreprocessInput_evaluate_mkey(items.back(), mkey), 0);
  EXPECT_EQ(field("ZP"), "");
  EXPECT_EQ(field("SN"), "MAIN");
}

TEST_F(PreprocessInputTest, FailuresArePassedOn) {
  EXPECT_EQ(add("UN", "@Nope(%SN%)"), LE_TZEACG_INVALID_EXPR);
  EXPECT_EQ(add("UN", "%SN"), LE_TZEACG_INVALID_EXPR);
  // A function that fails gives no text; a field the key lacks cannot be set.
  ASSERT_EQ(add("UN", "@Sub(%SN%)"), 0);
  EXPECT_EQ(PreprocessInput_evaluate_mkey(items.back(), mkey), -1);
  ASSERT_EQ(add("NOSUCHFIELDX", "x"), 0);
  EXPECT_EQ(PreprocessInput_evaluate_mkey(items.back(), mkey), LE_MKEY_SET_FAILED);
  EXPECT_EQ(PreprocessInput_evaluate_mkey(nullptr, mkey), LE_INVALID_VALUE);
  EXPECT_EQ(PreprocessInput_create(nullptr), LE_INVALID_POINTER);
  // The functions of the properties must bind.
  Props bad;
  addrfind_test::make_props(inst, {{"RD.Func", "SX,nosuchplugin,SX"}}, &bad);
  PreprocessInput* item = nullptr;
  ASSERT_EQ(PreprocessInput_create(&item), 0);
  EXPECT_EQ(PreprocessInput_init(item, bad.count, bad.list, "UN", "x"), LE_TZEACG_INVALID_LIBRARY);
  PreprocessInput_free(item);
}

TEST_F(PreprocessInputTest, TemplatesReadTheMatchKeyOncePerAddress) {
  List* vars = NewVarList();
  Expr* expr = NewWhereExprList();
  ASSERT_EQ(Expr_init_from_string(expr, vars, nullptr, "NAME = '%SN%' AND ZIP = '%ZP%' AND X = '%NOFIELD%'"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "SN", "O'Hare"), 0);
  ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "62701"), 0);
  // Without a key a field is empty and stays to be read.
  char text[128];
  ASSERT_EQ(Expr_get_string_value_buf(expr, text, sizeof text), 0);
  EXPECT_STREQ(text, "NAME = '' AND ZIP = '' AND X = ''");
  Buffer out;
  Buffer_init(&out);
  ASSERT_EQ(Expr_append_where_text(expr, mkey, &out), 0);
  EXPECT_STREQ(Buffer_get(&out), "NAME = 'O''HARE' AND ZIP = '62701' AND X = ''");
  // Read once per address: a changed key shows only after a new address begins.
  ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "10001"), 0);
  ASSERT_EQ(Expr_get_mkey_string_value_buf(expr, mkey, text, sizeof text), 0);
  EXPECT_STREQ(text, "NAME = 'O'HARE' AND ZIP = '62701' AND X = ''");
  Expr_new_address(expr);
  ASSERT_EQ(Expr_get_mkey_string_value_buf(expr, mkey, text, sizeof text), 0);
  EXPECT_STREQ(text, "NAME = 'O'HARE' AND ZIP = '10001' AND X = ''");
  // A prepared clause binds the fields the key has; a field it lacks is refused.
  Bound bound;
  ExprQuery query{nullptr, mkey, &bound, record_parameter};
  Buffer_reset(&out);
  EXPECT_EQ(Expr_append_dynamic_text(expr, &query, &out), LE_ERROR_GETTING_MKEY_ATTRIBUTES);
  ListRemoveAll(expr);
  ASSERT_EQ(Expr_init_from_string(expr, vars, nullptr, "NAME = %sn% AND ZIP = %ZP%"), 0);
  bound = Bound{};
  Buffer_reset(&out);
  ASSERT_EQ(Expr_append_dynamic_text(expr, &query, &out), 0);
  EXPECT_STREQ(Buffer_get(&out), "NAME = ? AND ZIP = ?");
  ASSERT_EQ(bound.descs.size(), 2u);
  EXPECT_EQ(bound.descs[0].type, 5);
  EXPECT_EQ(bound.descs[0].size, 32);
  EXPECT_EQ(bound.descs[1].size, 12);
  Expr_new_address(expr);
  ASSERT_EQ(Expr_prepare_values(expr, mkey), 0);
  EXPECT_STREQ(bound.values[0], "O'HARE");  // bound values keep their quotes
  EXPECT_STREQ(bound.values[1], "10001");
  Buffer_done(&out);
  ListDelete(expr);
  ListDelete(vars);
}

TEST_F(PreprocessInputTest, FieldNamesAreCutToElevenCharacters) {
  addrfind_test::TempDir dir;
  addrfind_test::write_file(dir.file("long.stn"), "MODE ADDRESS\nFIELD LONGFIELDNA C 8\nFIELD SN C 8\n");
  ZOLK_LIB* long_lib = nullptr;
  ZOLK_STAN* long_stan = nullptr;
  MKey* key = nullptr;
  ASSERT_EQ(init_zolk_with_props_and_gcd_path(&long_lib, dir.path.c_str(), nullptr, 0, nullptr), 0);
  ASSERT_EQ(MKey_create(long_lib, "long.stn", &key), 0);
  ASSERT_EQ(Stan_init(long_lib, &long_stan, key, "long.stn"), 0);
  ASSERT_EQ(MKey_set_field_value(key, "SN", "elm"), 0);
  // The expression's field and the field set are both named by their first 11 characters.
  ASSERT_EQ(add("LONGFIELDNAME", "<%SN%>"), 0);
  ASSERT_EQ(PreprocessInput_evaluate_mkey(items.back(), key), 0);
  char value[16];
  EXPECT_EQ(MKey_get_field_value(key, "LONGFIELDNA", value, sizeof value), 0);
  EXPECT_STREQ(value, "<ELM>");
  ASSERT_EQ(add("SN", "%LONGFIELDNAXYZ%!"), 0);
  ASSERT_EQ(PreprocessInput_evaluate_mkey(items.back(), key), 0);
  EXPECT_EQ(MKey_get_field_value(key, "SN", value, sizeof value), 0);
  EXPECT_STREQ(value, "<ELM>!");
  Stan_close(&long_stan);
  MKey_free(key);
  ZOLK_LibExit(long_lib);
}
