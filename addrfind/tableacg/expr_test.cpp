// expr_test.cpp: templates parsed into entries and evaluated as text templates, as row expressions over a query
// engine's current row, as row filters and as prepared clauses; configuration variables and their binding; and
// the expression evaluator made by name, with a table of expressions and their values.
#include "tableacg/expr.h"

#include <cstring>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "bound_parameters.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "tableacg/builtin_functions.h"
#include "tableacg/expr_eval.h"

using addrfind_test::EngineTest;
using addrfind_test::Props;
using addrfind_test::Ref;

namespace {

// A row source of one row in memory: the columns an expression reads through the engine interface.
struct FakeColumn {
  const char* name;
  int type;
  int size;
  std::string text;
  bool null;
};
struct FakeEngine {
  IQueryEngine iface;
  std::vector<FakeColumn> columns;
  int32_t int_value = 0;
  int describes = 0, frees = 0;
};
FakeEngine* fake(IQueryEngine* e) { return reinterpret_cast<FakeEngine*>(e); }
int fake_describe(IQueryEngine* e, int16_t* count, TZ_COLUMN_DEF** defs) {
  FakeEngine* f = fake(e);
  ++f->describes;
  *count = static_cast<int16_t>(f->columns.size());
  *defs = new TZ_COLUMN_DEF[f->columns.size()]();
  for (size_t i = 0; i < f->columns.size(); ++i) {
    estrncpy((*defs)[i].column_name, f->columns[i].name, 32);
    (*defs)[i].tze_type = f->columns[i].type;
    (*defs)[i].size = f->columns[i].size;
    (*defs)[i].nulls_allowed = 0;
    (*defs)[i].row_id_type = 1;
  }
  return 0;
}
int fake_free(IQueryEngine* e, TZ_COLUMN_DEF* defs) {
  ++fake(e)->frees;
  delete[] defs;
  return 0;
}
int fake_get_value(IQueryEngine* e, int16_t column, void** value) {
  FakeEngine* f = fake(e);
  if (column < 0 || column >= static_cast<int16_t>(f->columns.size())) return -1;
  if (f->columns[column].null) return LE_NULL_VALUE;
  *value = f->columns[column].text.data();
  return 0;
}
int fake_get_string_value(IQueryEngine* e, int16_t column, char* buffer, int size) {
  FakeEngine* f = fake(e);
  if (column < 0 || column >= static_cast<int16_t>(f->columns.size())) return -1;
  if (f->columns[column].null) return LE_NULL_VALUE;
  estrncpy(buffer, f->columns[column].text.c_str(), size);
  return 0;
}
IQueryEngineVtbl make_fake_vtbl() {
  IQueryEngineVtbl v{};
  v.describe = fake_describe;
  v.free_descriptions = fake_free;
  v.get_value = fake_get_value;
  v.get_string_value = fake_get_string_value;
  return v;
}
const IQueryEngineVtbl kFakeVtbl = make_fake_vtbl();

using addrfind_test::Bound;
using addrfind_test::record_parameter;

class ExprTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    vars = NewVarList();
    add("Streets", "streets_tbl", "reference streets", "", CFG_VARTYPE_TABLE);
    add("Streets.Name", "streets_tbl.name", "1", "y", CFG_VARTYPE_COLUMN);
    add("Streets.Zip", "streets_tbl.zip", "", "", CFG_VARTYPE_COLUMN);
    add("Streets.Fromleft", "streets_tbl.fromleft", "", "", CFG_VARTYPE_COLUMN);
    add("Idx", "streets_idx", "", "", CFG_VARTYPE_IDXTABLE);
    add("Idx.Key", "streets_idx.key", "@SX($Streets.Name)", "y", CFG_VARTYPE_IDXCOLUMN);
    add("Streets.ABCDEFGHIJKLMNOPQRSTUVW", "streets_tbl.long_name", "", "", CFG_VARTYPE_COLUMN);  // 31 characters
    func("F", "Concat");
    func("SX", "SX");
    func("ISX", "ISX");
    func("Sens", "SpellSens");
    func("Sub", "Substr");
    cfg.vars = vars;
    cfg.proximity_limit = 900;
    expr = NewWhereExprList();
    refs = NewSrcColumnRefList();
    engine.iface.vtbl = &kFakeVtbl;
    engine.columns = {{"id", 2, 4, "7", false},
                      {"name", 5, 40, "MAIN", false},
                      {"zip", 5, 5, "62701", false},
                      {"fromleft", 2, 4, "", true}};
  }
  void TearDown() override {
    ListDelete(refs);
    ListDelete(expr);
    ListDelete(vars);
    EngineTest::TearDown();
  }
  void add(const char* name, const char* value, const char* x1, const char* x2, int kind) {
    CfgVar* v = nullptr;
    ASSERT_EQ(CfgVar_create(name, value, x1, x2, kind, &v), 0);
    ListAdd(vars, v);
  }
  void func(const char* name, const char* symbol) {
    CfgVar* v = nullptr;
    ASSERT_EQ(CfgVar_create(name, symbol, "Builtin", "", CFG_VARTYPE_FUNCTION, &v), 0);
    ASSERT_EQ(func_var_set_variable_values(v), 0) << symbol;
    ListAdd(vars, v);
  }
  int parse(const char* text) {
    ListRemoveAll(expr);
    LE_instance_clean_errors(inst);
    return Expr_init_from_string(expr, vars, &cfg, text);
  }
  std::string text() {
    char buf[512];
    EXPECT_EQ(Expr_get_string_value_buf(expr, buf, sizeof buf), 0);
    return buf;
  }
  // The info text of the last -533 recorded (an argument that fails records its own first).
  std::string invalid_info() {
    for (int i = inst->error_count - 1; i >= 0; --i)
      if (inst->errors[i].code == LE_TZEACG_INVALID_EXPR) return inst->errors[i].text;
    return "<none>";
  }
  // Resolves the expression's columns to the fake row's positions.
  void resolve() {
    ASSERT_EQ(Expr_get_src_columns(expr, refs, &cfg), 0);
    for (int i = 0; i < ListGetCount(refs); ++i) {
      SrcColumnRef* r = static_cast<SrcColumnRef*>(ListGet(refs, i));
      const char* dot = std::strrchr(r->Column->Value, '.');
      for (size_t c = 0; c < engine.columns.size(); ++c)
        if (std::strcmp(engine.columns[c].name, dot + 1) == 0) r->ColumnInd = static_cast<int16_t>(c);
    }
  }
  IQueryEngine* qe() { return &engine.iface; }

  List* vars = nullptr;
  ExprCfg cfg{};
  Expr* expr = nullptr;
  List* refs = nullptr;
  FakeEngine engine;
};

}  // namespace

TEST_F(ExprTest, TemplatesParseIntoEntries) {
  struct Case {
    const char* text;
    int entries;
    const char* value;  // the text without a match key; null: the evaluation fails
  } cases[] = {
      {"NAME = '%ST%'", 3, "NAME = ''"},  // literal with its quote, field, closing quote
      {"$Streets.Name = 1", 2, "streets_tbl.name = 1"},
      {"@F.x", 2, nullptr},  // '.' ends a function name
      {"%%", 1, ""},
      {"@F", 1, nullptr},  // a call without parameters is refused when it runs
      {"@F()", 1, nullptr},
      {"@F(a, \"b,c\")", 1, "ab,c"},
      {"@F( a , b )", 1, "ab"},
      {"@F(x$Streets.Name,-,%ZP%)", 1, "xstreets_tbl.name-"},
      {"@SX(Robert) and @ISX(ROBERT)", 3, "R163 and 18163"},
      {"it's \"quoted\"", 1, "it's \"quoted\""},
      {"", 0, ""},
      {"$Streets.ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, "streets_tbl.long_name"},  // looked up by its first 31
      {"$Streets$Streets.Zip", 2, "streets_tblstreets_tbl.zip"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.text), 0) << c.text;
    EXPECT_EQ(ListGetCount(expr), c.entries) << c.text;
    if (c.value != nullptr) {
      EXPECT_EQ(text(), c.value) << c.text;
    } else {
      char buf[64];
      EXPECT_EQ(Expr_get_string_value_buf(expr, buf, sizeof buf), -1) << c.text;
    }
  }
  ASSERT_EQ(parse("$Streets.Name = %SN%"), 0);
  EXPECT_TRUE(ExprEntry_IsFieldEntry(static_cast<ExprEntry*>(ListGet(expr, 0))));
  EXPECT_FALSE(ExprEntry_IsFieldEntry(static_cast<ExprEntry*>(ListGet(expr, 1))));
  EXPECT_STREQ(ExprEntry_get_variable(static_cast<ExprEntry*>(ListGet(expr, 0)))->Name, "Streets.Name");
  EXPECT_EQ(ExprEntry_get_variable(static_cast<ExprEntry*>(ListGet(expr, 1))), nullptr);
}

TEST_F(ExprTest, TemplatesThatDoNotParseAnswerTheirPosition) {
  struct Case {
    const char* text;
    size_t position;
    int entries_kept;
  } cases[] = {
      {"ab%CD", 5, 1},            // unclosed field: the text's length
      {"@F(a", 4, 0},             // no ')': the text's length
      {"x @F(@G(x))", 5, 1},      // the inner argument "@G(x" has no ')'
      {"$NoSuch = 1", 1, 0},      // undefined variable: after the '$'
      {"a $ b", 3, 1},            // an empty name is no variable
      {"@Nope(x)", 6, 0},         // no function of that name: after the '('
      {"@Nope", 5, 0},            // without parentheses: after the name
      {"@Streets(x)", 9, 0},      // a variable of another kind is no function
      {"@F(%open)", 3, 0},        // an argument that does not parse
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text), LE_TZEACG_INVALID_EXPR) << c.text;
    EXPECT_EQ(invalid_info(), "\"" + std::string(c.text) + "\", at pos. " + std::to_string(c.position)) << c.text;
    EXPECT_EQ(ListGetCount(expr), c.entries_kept) << c.text;
  }
  // More than 256 arguments.
  std::string many = "@F(" + std::string(256, ',') + ")";
  EXPECT_EQ(parse(many.c_str()), LE_TZEACG_INVALID_EXPR);
  std::string most = "@F(" + std::string(255, ',') + "x)";
  EXPECT_EQ(parse(most.c_str()), 0);
  EXPECT_EQ(text(), "x");
}

TEST_F(ExprTest, FunctionsThatFailGiveNoText) {
  ASSERT_EQ(parse("a@Sub(x)"), 0);  // Substr wants three or four arguments
  char buf[16];
  EXPECT_EQ(Expr_get_string_value_buf(expr, buf, sizeof buf), -1);
  EXPECT_EQ(Expr_get_string_value_buf(expr, nullptr, 4), LE_INVALID_POINTER);
  // The text is cut to the buffer.
  ASSERT_EQ(parse("ABCDEFGH"), 0);
  EXPECT_EQ(Expr_get_string_value_buf(expr, buf, 4), 0);
  EXPECT_STREQ(buf, "ABC");
}

TEST_F(ExprTest, WhereTextDoublesTheQuotesOfValues) {
  ASSERT_EQ(parse("NAME = '@F(O'HARE)' AND X = 'it''s'"), 0);
  Buffer out;
  Buffer_init(&out);
  ASSERT_EQ(Expr_append_where_text(expr, nullptr, &out), 0);
  EXPECT_STREQ(Buffer_get(&out), "NAME = 'O''HARE' AND X = 'it''s'");
  Buffer_done(&out);
}

TEST_F(ExprTest, PreparedClausesBindFunctionResults) {
  ASSERT_EQ(parse("$Streets.Name = @SX(%SN%) AND ZIP = '%ZP%'"), 0);
  Bound bound;
  ExprQuery query{nullptr, nullptr, &bound, record_parameter};
  Buffer out;
  Buffer_init(&out);
  // Without a match key the field cannot be bound.
  EXPECT_EQ(Expr_append_dynamic_text(expr, &query, &out), LE_ERROR_GETTING_MKEY_ATTRIBUTES);
  ListRemove(expr, ListGetCount(expr) - 2, 1);
  ListRemove(expr, ListGetCount(expr) - 2, 1);  // the field and the literal before it are gone: "... = '" "'"
  Buffer_reset(&out);
  bound = Bound{};
  ASSERT_EQ(Expr_append_dynamic_text(expr, &query, &out), 0);
  EXPECT_STREQ(Buffer_get(&out), "streets_tbl.name = ?'");
  ASSERT_EQ(bound.descs.size(), 1u);
  EXPECT_EQ(bound.descs[0].type, 5);
  EXPECT_EQ(bound.descs[0].size, 4);
  // The bound value is the entry's result, filled when the values are prepared for an address.
  ASSERT_EQ(Expr_prepare_values(expr, nullptr), 0);
  EXPECT_STREQ(bound.values[0], "0000");
  EXPECT_EQ(Expr_append_dynamic_text(expr, &query, nullptr), LE_INVALID_POINTER);
  ExprQuery no_parameters{nullptr, nullptr, &bound, nullptr};
  EXPECT_EQ(Expr_append_dynamic_text(expr, &no_parameters, &out), LE_INVALID_VALUE);
  Buffer_done(&out);
  // An integer function is bound as its text.
  ASSERT_EQ(parse("K = @ISX(ROBERT)"), 0);
  bound = Bound{};
  Buffer_init(&out);
  ASSERT_EQ(Expr_append_dynamic_text(expr, &query, &out), 0);
  ASSERT_EQ(Expr_prepare_values(expr, nullptr), 0);
  ASSERT_EQ(bound.descs.size(), 1u);
  EXPECT_EQ(bound.descs[0].type, 5);
  EXPECT_STREQ(bound.values[0], "18163");
  Buffer_done(&out);
}

TEST_F(ExprTest, TablesOfVariables) {
  ASSERT_EQ(parse("$Streets.Name = @F($Streets.Zip) AND $Idx.Key = 1 AND $Streets"), 0);
  List* tables = StrListNew(0);
  ASSERT_EQ(Expr_get_tables(expr, &cfg, tables), 0);
  ASSERT_EQ(ListGetCount(tables), 3);
  EXPECT_STREQ(static_cast<char*>(ListGet(tables, 0)), "streets_tbl");
  EXPECT_STREQ(static_cast<char*>(ListGet(tables, 1)), "streets_tbl");
  EXPECT_STREQ(static_cast<char*>(ListGet(tables, 2)), "streets_idx");
  ListDelete(tables);
}

TEST_F(ExprTest, RowExpressionsReadTheCurrentRow) {
  // A column: the engine's definition at its position, made nullable and plain.
  ASSERT_EQ(parse("$Streets.Name"), 0);
  resolve();
  ASSERT_EQ(ListGetCount(refs), 1);
  TZ_COLUMN_DEF def{};
  ASSERT_EQ(Expr_get_column_def(expr, qe(), &def), 0);
  EXPECT_STREQ(def.column_name, "name");
  EXPECT_EQ(def.tze_type, 5);
  EXPECT_EQ(def.size, 40);
  EXPECT_EQ(def.nulls_allowed, 1);
  EXPECT_EQ(def.row_id_type, 3);
  EXPECT_EQ(engine.describes, engine.frees);
  void* value = nullptr;
  ASSERT_EQ(Expr_get_value(expr, qe(), &value), 0);
  EXPECT_STREQ(static_cast<char*>(value), "MAIN");
  // An integer column has size 0; a null value is a value.
  ListRemoveAll(refs);
  ASSERT_EQ(parse("$Streets.Fromleft"), 0);
  resolve();
  ASSERT_EQ(Expr_get_column_def(expr, qe(), &def), 0);
  EXPECT_EQ(def.tze_type, 2);
  EXPECT_EQ(def.size, 0);
  char buf[64] = "stale";
  EXPECT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // A function over two columns: one reference per column, shared by the entries naming it.
  ListRemoveAll(refs);
  ASSERT_EQ(parse("@F($Streets.Name,-,$Streets.Zip,/,$streets.name)"), 0);
  resolve();
  EXPECT_EQ(ListGetCount(refs), 2);
  ASSERT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "MAIN-62701/MAIN");
  ASSERT_EQ(Expr_get_column_def(expr, qe(), &def), 0);
  EXPECT_STREQ(def.column_name, "Concat");
  EXPECT_EQ(def.size, 256);
  ASSERT_EQ(Expr_get_value(expr, qe(), &value), 0);
  EXPECT_STREQ(static_cast<char*>(value), "MAIN-62701/MAIN");
  engine.columns[1].text = "ELM";
  ASSERT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, 8), 0);
  EXPECT_STREQ(buf, "ELM-627");  // cut to the buffer
  // Literal text around columns.
  ListRemoveAll(refs);
  ASSERT_EQ(parse("<$Streets.Zip>"), 0);
  resolve();
  ASSERT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "<62701>");
  EXPECT_EQ(Expr_get_column_def(expr, qe(), &def), -1);  // three entries
  ASSERT_EQ(parse("literal"), 0);
  ASSERT_EQ(Expr_get_column_def(expr, nullptr, &def), 0);
  EXPECT_STREQ(def.column_name, "Literal");
  EXPECT_EQ(def.tze_type, 5);
  EXPECT_EQ(def.size, 7);
  // Match-key fields have no row value.
  ASSERT_EQ(parse("%SN%"), 0);
  EXPECT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, sizeof buf), -1);
  EXPECT_EQ(Expr_get_value(expr, qe(), &value), -1);
  EXPECT_EQ(Expr_get_column_def(expr, qe(), &def), -1);
}

TEST_F(ExprTest, RowExpressionsNameColumnVariablesOnly) {
  struct Case {
    const char* text;
    const char* info;
  } cases[] = {{"$Streets", "Streets"}, {"$Idx.Key", "Idx.Key"}, {"@F(a,$Idx)", "Idx"}};
  for (const Case& c : cases) {
    ASSERT_EQ(parse(c.text), 0);
    ListRemoveAll(refs);
    LE_instance_clean_errors(inst);
    EXPECT_EQ(Expr_get_src_columns(expr, refs, &cfg), LE_TZEACG_UNDEFINED_VARIABLE) << c.text;
    EXPECT_STREQ(inst->errors[0].text, c.info);
  }
  // A position outside the row.
  ListRemoveAll(refs);
  ASSERT_EQ(parse("$Streets.Zip"), 0);
  ASSERT_EQ(Expr_get_src_columns(expr, refs, &cfg), 0);
  static_cast<SrcColumnRef*>(ListGet(refs, 0))->ColumnInd = 4;
  TZ_COLUMN_DEF def{};
  EXPECT_EQ(Expr_get_column_def(expr, qe(), &def), -1);
  EXPECT_EQ(engine.describes, engine.frees);
  // Unresolved: no row to read.
  ASSERT_EQ(parse("$Streets.Zip"), 0);
  char buf[8];
  EXPECT_EQ(Expr_get_row_value_string_buf(expr, qe(), buf, sizeof buf), -1);
}

TEST_F(ExprTest, FiltersDecideByTheFunctionsInteger) {
  ExprQuery query{qe(), nullptr, nullptr, nullptr};
  int32_t result = -7;
  ASSERT_EQ(parse("@Sens($Streets.Name,MAIN)"), 0);
  resolve();
  ASSERT_EQ(Expr_get_filter_value(expr, &query, &result, 1), 0);
  EXPECT_EQ(result, 1);
  engine.columns[1].text = "ELM";
  ASSERT_EQ(Expr_get_filter_value(expr, &query, &result, 1), 0);
  EXPECT_EQ(result, 0);
  // Parentheses do not nest: a function call inside the arguments ends at the first ')'.
  EXPECT_EQ(parse("@Sens(@SX($Streets.Name),E450)"), LE_TZEACG_INVALID_EXPR);
  // A literal counts as true; more entries than slots is refused.
  ASSERT_EQ(parse("x"), 0);
  result = 0;
  ASSERT_EQ(Expr_get_filter_value(expr, &query, &result, 1), 0);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(parse("x@Sens(a,a)"), 0);
  EXPECT_EQ(Expr_get_filter_value(expr, &query, &result, 1), -1);
  int32_t two[2] = {0, 0};
  ASSERT_EQ(Expr_get_filter_value(expr, &query, two, 2), 0);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 1);
  // SpellSens without a configuration has no limit: the filter fails rather than decide.
  ListRemoveAll(expr);
  ASSERT_EQ(Expr_init_from_string(expr, vars, nullptr, "@Sens(a,a)"), 0);
  EXPECT_EQ(Expr_get_filter_value(expr, &query, &result, 1), -1);
}

TEST_F(ExprTest, VariablesAreFoundByNameAndKind) {
  CfgVar* v = nullptr;
  ASSERT_EQ(CfgVar_create("  Trimmed  ", std::string(200, 'v').c_str(), " true ", "", CFG_VARTYPE_COLUMN, &v), 0);
  EXPECT_STREQ(v->Name, "Trimmed");
  EXPECT_EQ(std::strlen(v->Value), 127u);
  EXPECT_EQ(v->IsRequired, 1);
  CfgVar_free(v);
  struct Req {
    const char* flag;
    int required;
  } reqs[] = {{"1", 1}, {"TRUE", 1}, {"True", 1}, {"yes", 0}, {"", 0}, {"0", 0}};
  for (const Req& r : reqs) {
    ASSERT_EQ(CfgVar_create("c", "t.c", r.flag, "", CFG_VARTYPE_COLUMN, &v), 0);
    EXPECT_EQ(v->IsRequired, r.required) << r.flag;
    CfgVar_free(v);
  }
  EXPECT_EQ(CfgVar_create("a", "b", "", "", 1, nullptr), LE_INVALID_POINTER);
  // The first variable of a name decides, whatever its kind.
  add("Twice", "first", "", "", CFG_VARTYPE_TABLE);
  add("Twice", "second", "", "", CFG_VARTYPE_COLUMN);
  EXPECT_STREQ(VarList_find_variable(vars, "twice", 0)->Value, "first");
  EXPECT_STREQ(VarList_find_variable(vars, "TWICE", CFG_VARTYPE_TABLE)->Value, "first");
  EXPECT_EQ(VarList_find_variable(vars, "Twice", CFG_VARTYPE_COLUMN), nullptr);
  EXPECT_EQ(VarList_find_variable(vars, "none", 0), nullptr);
  EXPECT_EQ(_FindObjByName(vars, "streets.NAME"), VarList_find_variable(vars, "Streets.Name", 0));
  int index = -1;
  const char* key = "sx";
  EXPECT_NE(ListFind(vars, key, 1, &index), nullptr);
}

TEST_F(ExprTest, FunctionVariablesBindToAllowedCode) {
  struct Case {
    const char* library;
    const char* symbol;
    int rc;
    int buffer_size;
  } cases[] = {
      {"Builtin", "SX", 0, 5},         {"BUILTIN", "RoundHN", 0, 11},  // a string of 10: 11 bytes
      {"builtin", "ISX", 0, 16},       {"Builtin", "Concat", 0, 257},
      {"Builtin", "printf", LE_TZEACG_INVALID_LIBRARY_FUNC, 0},  // only the table of template functions
      {"Builtin", "phonetic", LE_TZEACG_INVALID_LIBRARY_FUNC, 0},
      {"templateplugin", "Twice", 0, 65},  // an allowed plug-in
      {"TemplatePlugin.dll", "Twice", LE_TZEACG_INVALID_LIBRARY, 0},  // file names are exact
      {"templateplugin", "NoSuchSymbol", LE_TZEACG_INVALID_LIBRARY_FUNC, 0},
      {"templateplugin", "malloc", LE_TZEACG_INVALID_LIBRARY_FUNC, 0},  // found only in a library it depends on
      {"addrfind", "SX", LE_TZEACG_INVALID_LIBRARY, 0},  // the engine's own libraries are no plug-ins
      {"libtze.so", "TZ_blob_free", LE_TZEACG_INVALID_LIBRARY, 0},
      {"nosuchplugin", "SX", LE_TZEACG_INVALID_LIBRARY, 0},
      {"/tmp/libevil.so", "SX", LE_TZEACG_INVALID_LIBRARY, 0},  // never a path
      {"../lib/libaddrfind.so", "SX", LE_TZEACG_INVALID_LIBRARY, 0},
  };
  ASSERT_EQ(LE_library_allow("templateplugin"), 0);
  for (const Case& c : cases) {
    CfgVar* v = nullptr;
    ASSERT_EQ(CfgVar_create("f", c.symbol, c.library, "", CFG_VARTYPE_FUNCTION, &v), 0);
    LE_instance_clean_errors(inst);
    EXPECT_EQ(func_var_set_variable_values(v), c.rc) << c.library << " " << c.symbol;
    if (c.rc == 0) {
      ASSERT_NE(v->FuncInfo, nullptr);
      EXPECT_EQ(v->FuncInfo->BufferSize, c.buffer_size) << c.symbol;
      EXPECT_NE(v->FuncInfo->Buffer, nullptr);
    } else {
      EXPECT_EQ(v->FuncInfo, nullptr);
      EXPECT_STREQ(inst->errors[0].text, c.rc == LE_TZEACG_INVALID_LIBRARY ? c.library : c.symbol);
    }
    CfgVar_free(v);
  }
  // A plug-in's function called from a template.
  CfgVar* v = nullptr;
  ASSERT_EQ(CfgVar_create("Twice", "Twice", "templateplugin", "", CFG_VARTYPE_FUNCTION, &v), 0);
  ASSERT_EQ(func_var_set_variable_values(v), 0);
  ListAdd(vars, v);
  ASSERT_EQ(parse("<@Twice(ab)>"), 0);
  EXPECT_EQ(text(), "<abab>");
  // A text result is read within the result buffer, ended or not.
  ASSERT_EQ(CfgVar_create("Unended", "Unended", "templateplugin", "", CFG_VARTYPE_FUNCTION, &v), 0);
  ASSERT_EQ(func_var_set_variable_values(v), 0);
  ListAdd(vars, v);
  ASSERT_EQ(parse("@Unended(a)"), 0);
  EXPECT_EQ(text(), "xxxxxxxx");
}

// ---- The expression evaluator ----

class ExprEvalTest : public EngineTest {
 protected:
  int make(const std::vector<std::pair<std::string, std::string>>& pairs) {
    addrfind_test::make_props(inst, pairs, &props);
    int rc = create(CLSID_ExprEval, IID_IExprEval, &eval);
    if (rc != 0) return rc;
    return IExprEval_init(eval.get(), props.count, props.list);
  }
  Props props;
  Ref<IExprEval> eval;
};

TEST_F(ExprEvalTest, ExpressionsAndTheirValues) {
  ASSERT_EQ(make({{"RD.Func", "SX,Builtin,SX"},
                  {"rd.func", "ISX, Builtin, ISX ; integer Soundex"},
                  {"RD.Func", "Rev,Builtin,RSX"},
                  {"RD.Func", "Last,Builtin,LastWordSX"},
                  {"RD.Func", "Zone,,,Builtin,,ZoneSX"},  // runs of commas are one separator
                  {"RD.Func", "Meta,Builtin,Metaphone"},
                  {"RD.Func", "IMeta,builtin,IMetaphone"},
                  {"RD.Func", "NY,Builtin,NYRange"},
                  {"RD.Func", "Grid,Builtin,GridRange"},
                  {"RD.Func", "US,Builtin,USRange"},
                  {"RD.Func", "Cat,Builtin,Concat"},
                  {"RD.Func", "Sub,Builtin,Substr"},
                  {"RD.Func", "Tok,Builtin,Token"},
                  {"RD.Func", "State,Builtin,StateAbbr"},
                  {"RD.Func", "Min,Builtin,Minimum"},
                  {"RD.Func", "Max,Builtin,Maximum"},
                  {"RD.Func", "Round,Builtin,RoundHN"}}),
            0);
  struct Case {
    const char* expression;
    int rc;
    int type;           // of the result column
    const char* text;   // a string result
    int32_t number;     // an integer result
  } cases[] = {
      // Phonetic.
      {"@SX(ROBERT)", 0, 5, "R163", 0},
      {"@SX(\"  tymczak\")", 0, 5, "T522", 0},
      {"@ISX(ROBERT)", 0, 2, nullptr, 18163},
      {"@Rev(TREBOR)", 0, 5, "R163", 0},
      {"@Last(100 MAIN ST.)", 0, 5, "S300", 0},
      {"@Zone(007A)", 0, 5, "7A000", 0},
      {"@Meta(KNIGHT)", 0, 5, "NT", 0},
      {"@Meta(SCHMIDT)", 0, 5, "SXMT", 0},
      {"@IMeta(SMITH)", 0, 2, nullptr, (28 * 36 + 22) * 36},
      // Ranges.
      {"@NY(12-34,56-78,0)", 0, 5, "12", 0},
      {"@NY(12-34,56-78,3)", 0, 5, "78", 0},
      {"@Grid(N12W34,1,0)", 0, 5, "N12W", 0},
      {"@US(100-198,1,2)", 0, 5, "198", 0},
      {"@NY(12-34,,2)", -1, 0, nullptr, 0},  // an empty argument is no parameter: two arguments
      // Text.
      {"@Cat(A,\"B,C\",D)", 0, 5, "AB,CD", 0},
      {"@Sub(ABCDEF,2,3)", 0, 5, "CDE", 0},
      {"@Sub(abcdef,2,3,u)", 0, 5, "CDE", 0},
      {"@Sub(ABCDEF,2,3,X)", -1, 0, nullptr, 0},
      {"@Tok(A;B,1,;)", 0, 5, "B", 0},
      {"@Tok(\"A,B,C\",2)", 0, 5, "C", 0},
      {"@State(new york)", 0, 5, "NY", 0},
      {"@State(Puerto Rico)", 0, 5, "", 0},
      // Numbers.
      {"@Min(12,x,7)", 0, 2, nullptr, 7},
      {"@Max(12,x,7)", 0, 2, nullptr, 12},
      {"@Min(x)", 0, 2, nullptr, 2147483647},
      {"@Round(1234)", 0, 5, "1300", 0},
      {"@Round(99)", 0, 5, "100", 0},
      // Literal text.
      {"plain text", 0, 5, "plain text", 0},
      // Errors.
      {"A@SX(B)", -1, 0, nullptr, 0},  // two entries have no one column
      {"%ZP%", -1, 0, nullptr, 0},     // a match-key field has no column
      {"@Nope(x)", LE_TZEACG_INVALID_EXPR, 0, nullptr, 0},
      {"$Streets.Name", LE_TZEACG_INVALID_EXPR, 0, nullptr, 0},  // no table or column variables here
      {"@SX(ROB", LE_TZEACG_INVALID_EXPR, 0, nullptr, 0},
      {"ab%CD", LE_TZEACG_INVALID_EXPR, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    TZ_COLUMN_DEF def{};
    void* value = nullptr;
    EXPECT_EQ(IExprEval_evaluate(eval.get(), c.expression, &def, &value), c.rc) << c.expression;
    if (c.rc != 0) continue;
    EXPECT_EQ(def.tze_type, c.type) << c.expression;
    ASSERT_NE(value, nullptr) << c.expression;
    if (c.type == 5)
      EXPECT_STREQ(static_cast<const char*>(value), c.text) << c.expression;
    else
      EXPECT_EQ(*static_cast<int32_t*>(value), c.number) << c.expression;
  }
  // Each evaluation replaces the expression.
  TZ_COLUMN_DEF def{};
  void* value = nullptr;
  ASSERT_EQ(IExprEval_evaluate(eval.get(), "X", &def, &value), 0);
  EXPECT_STREQ(static_cast<const char*>(value), "X");
  EXPECT_STREQ(def.column_name, "Literal");
  EXPECT_EQ(def.size, 1);
  EXPECT_EQ(IExprEval_evaluate(eval.get(), "X", nullptr, &value), LE_INVALID_POINTER);
}

TEST_F(ExprEvalTest, WithoutFunctionsOnlyLiteralsAndFields) {
  ASSERT_EQ(make({{"Other", "x"}}), 0);
  TZ_COLUMN_DEF def{};
  void* value = nullptr;
  EXPECT_EQ(IExprEval_evaluate(eval.get(), "@SX(A)", &def, &value), LE_TZEACG_INVALID_EXPR);
  EXPECT_EQ(IExprEval_evaluate(eval.get(), "text", &def, &value), 0);
  EXPECT_STREQ(static_cast<const char*>(value), "text");
}

TEST_F(ExprEvalTest, FunctionsThatCannotBeBoundFailTheInit) {
  EXPECT_EQ(make({{"RD.Func", "SX,nosuchplugin,SX"}}), LE_TZEACG_INVALID_LIBRARY);
  EXPECT_EQ(make({{"RD.Func", "SX,Builtin,system"}}), LE_TZEACG_INVALID_LIBRARY_FUNC);
  EXPECT_EQ(make({{"RD.Func", "SX,Builtin"}}), LE_TZEACG_INVALID_LIBRARY_FUNC);  // no symbol
  // Made and released through the framework; the interface is recognised.
  ASSERT_EQ(make({}), 0);
  ExprEval* object = nullptr;
  EXPECT_EQ(ExprEval_from_IExprEval(eval.get(), &object), 0);
  EXPECT_NE(object, nullptr);
}
