// table_acg_test.cpp: what the table candidate generator does without a database: property values split into
// tokens, the "RD." properties read into variables and requests (with their errors and info texts), the reuse test
// of a new property set, the candidate layout and candidates read back, prepared clauses and their ids, the tables
// of the where parts, templates expanded without a row, the batch brackets, the join of intersection end nodes, and
// the generator's answers to an intersection asked of a configuration without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "af_test_support.h"
#include "build_paths.h"
#include "memory_source.h"
#include "tableacg/table_acg.h"

namespace {

using addrfind_test::EngineTest;
using addrfind_test::make_props;
using addrfind_test::Props;
using addrfind_test::Ref;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A coordinate reference in degrees, as the reference data's.
LE_COORDREF* degrees(LE_INSTANCE* inst) {
  LE_COORDREF* c = nullptr;
  LE_coordref_create(inst, &c);
  LE_coordref_set_by_id(c, 4326);
  LE_ENVELOPE env{-200, -100, 200, 100};
  LE_coordref_set_xy_by_envelope(c, &env);
  return c;
}

TEST(TableAcgTokens, ListValuesSplitAsTheirSyntaxSays) {
  struct Case {
    const char* value;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,,b", {"a", "b"}},                    // a run of commas is one separator
      {",a", {"a"}},
      {"a,b,c,d,e", {"a", "b", "c", "d,e"}},  // the fourth token is the rest
      {"a,b;c,d", {"a", "b"}},                 // a comment after ';'
      {"a, \"b c\"\r\n", {"a", " \"b c\""}},  // trailing line ends go; blanks stay
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(std::strlen(c.value) + 1);
    char* tokens[4];
    int n = -1;
    ASSERT_EQ(TableACGCfg_tokenize(c.value, buffer.data(), static_cast<int>(buffer.size()), tokens, &n), 0);
    std::vector<std::string> got(tokens, tokens + n);
    EXPECT_EQ(got, c.tokens) << c.value;
    for (int i = n; i < 4; ++i) EXPECT_STREQ(tokens[i], "") << c.value;
  }
}

// A configuration over the shipped address rules, read without a database.
class TableConfig : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(init_zolk_with_props_and_gcd_path(&lib, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr), 0);
  }
  void TearDown() override {
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    if (lib != nullptr) ZOLK_LibExit(lib);
    EngineTest::TearDown();
  }
  static Pairs base() {
    return {{"FileMAT", "us_addr.mat"},
            {"RD.Table", "Streets,\"Street segments\""},
            {"RD.Streets.Column", "Name,\"Street name\",y,TRUE"},
            {"RD.Streets.Column", "Zip,\"ZIP\",,1"},
            {"RD.Streets.Column", "Alias,\"Alias\",,maybe"},
            {"RD.VAL.Streets", "town"},
            {"RD.VAL.Streets.Name", "name"},
            {"rd.val.streets.zip", "zip"},
            {"RD.Query", "Addr"},
            {"RD.Addr.Where", "$Streets.Zip = '%ZP%'"},
            {"RD.Addr.ConditionalWhere", "SN, AND $Streets.Name = '%SN%'"},
            {"RD.Addr.MF", "STNAME,Streets.Name"},
            {"RD.Addr.MF", "LEFTZIP,Streets.Zip"}};
  }
  // Reads base() and extra; the first failure's code.
  int read(const Pairs& extra) {
    Pairs all = base();
    all.insert(all.end(), extra.begin(), extra.end());
    make_props(inst, all, &props);
    TableACGCfg_delete(cfg);
    cfg = nullptr;
    int rc = TableACGCfg_create(inst, lib, &cfg);
    if (rc == 0) rc = TableACGCfg_read_properties(cfg, props.count, props.list);
    if (rc == 0) rc = TableACGCfg_set_variable_values(cfg);
    return rc;
  }
  std::string last_info() const { return inst->error_count > 0 ? inst->errors[inst->error_count - 1].text : ""; }
  CfgVar* var(const char* name) { return TableACGCfg_find_variable(cfg, name, 0); }

  ZOLK_LIB* lib = nullptr;
  TableACGCfg* cfg = nullptr;
  Props props;
};

TEST_F(TableConfig, DeclarationsValuesAndLayout) {
  ASSERT_EQ(read({}), 0) << last_info();
  CfgVar* t = var("Streets");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kind, CFG_VARTYPE_TABLE);
  EXPECT_STREQ(t->ExData1, "Street segments");  // the description unquoted
  EXPECT_STREQ(t->Value, "town");
  // Column values qualified with the actual table; the lower-case RD.VAL. key counts.
  EXPECT_STREQ(var("Streets.Name")->Value, "town.name");
  EXPECT_STREQ(var("Streets.Name")->ExData2, "y");
  EXPECT_STREQ(var("Streets.Zip")->Value, "town.zip");
  // An optional column without a value stays empty (no locator index).
  EXPECT_EQ(var("Streets.Alias")->IsUnset, 1);
  EXPECT_STREQ(var("Streets.Alias")->Value, "");
  // Candidate layout of the address rules: 200 characters of match fields, then Shape, ID and the flag.
  Request* r = cfg->NormalRequest;
  EXPECT_EQ(r->ShapeValueOffset, 200);
  EXPECT_EQ(r->IdValueOffset, 210);
  EXPECT_EQ(r->CandBufferSize, 223);
  EXPECT_EQ(std::string(r->CandBuffer), std::string(223, ' '));
  ASSERT_EQ(ListGetCount(r->Queries), 1);
  auto* q = static_cast<Query*>(ListGet(r->Queries, 0));
  EXPECT_STREQ(q->QueryName, "Addr");
  EXPECT_EQ(ListGetCount(q->MFields), 2);
  ASSERT_EQ(ListGetCount(q->WhereExprs), 2);
  EXPECT_EQ(static_cast<WhereExpr*>(ListGet(q->WhereExprs, 1))->Type, WHERE_EXPR_TYPE_COND);
  EXPECT_STREQ(static_cast<WhereExpr*>(ListGet(q->WhereExprs, 1))->MKeyField, "SN");
  EXPECT_EQ(cfg->SupportIntersections, 0);
  // Reading twice is refused.
  EXPECT_EQ(TableACGCfg_read_properties(cfg, props.count, props.list), -1);

  // A table variable longer than 27 characters has its column keys under its first 27; the fourth token keeps its
  // commas. (Its "RD.VAL." key would be longer than a property name holds: it stays without a value.)
  Pairs all = base();
  all.push_back({"RD.Table", "AVeryLongTableVariableNameOf,\"x\""});
  all.push_back({"RD.AVeryLongTableVariableNameO.Column", "C,\"c\",,FALSE,with,commas"});
  make_props(inst, all, &props);
  TableACGCfg_delete(cfg);
  ASSERT_EQ(TableACGCfg_create(inst, lib, &cfg), 0);
  ASSERT_EQ(TableACGCfg_read_properties(cfg, props.count, props.list), 0) << last_info();
  CfgVar* c = var("AVeryLongTableVariableNameOf.C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Kind, CFG_VARTYPE_COLUMN);
  EXPECT_STREQ(c->ExData2, "FALSE");  // the empty field between the commas is skipped
  EXPECT_STREQ(c->ExData1, "with,commas");
  EXPECT_EQ(TableACGCfg_set_variable_values(cfg), LE_TZEACG_MISSING_VARIABLE_VALUE);
  EXPECT_EQ(last_info(), "AVeryLongTableVariableNameOf");
}

TEST_F(TableConfig, ReadingErrorsAndTheirInfo) {
  struct Case {
    Pairs extra;
    int rc;
    const char* info;  // null: not checked
  } cases[] = {
      {{{"RD.Table", "Solo"}}, -1, nullptr},
      {{{"RD.Table", "Other,\"o\""}}, LE_PROPERTY_NOT_FOUND, "RD.Other.Column"},
      {{{"RD.VAL.Nope", "x"}}, LE_TZEACG_UNDEFINED_VARIABLE, "RD.VAL.Nope"},
      {{{"RD.Streets.Column", "City,\"c\",n,TRUE"}}, LE_TZEACG_MISSING_VARIABLE_VALUE, "Streets.City"},
      {{{"RD.Addr.MF", "STNAME,Streets"}}, LE_TZEACG_NON_COLUMN_VARIABLE, "RD.Addr.MF = STNAME,Streets"},
      {{{"RD.Addr.MF", "NOPE,Streets.Name"}}, LE_TZEACG_UNDEFINED_MFIELD_VARIABLE, "NOPE"},
      {{{"RD.Addr.MF", "STNAME,Nothing"}}, LE_TZEACG_UNDEFINED_VARIABLE, "Nothing"},
      {{{"RD.Addr.MF", "STNAME"}}, -1, nullptr},
      {{{"RD.Addr.ConditionalWhere", "CT"}}, LE_INVALID_PROPERTY_VALUE, "RD.Addr.ConditionalWhere"},
      {{{"RD.Addr.FallbackWhere", "CT,a,b,c"}}, -1, nullptr},
      {{{"RD.Query", "Bare"}}, LE_PROPERTY_NOT_FOUND, "RD.Bare.Where"},
      {{{"RD.Addr.Where", " AND $Nope = 1"}}, LE_TZEACG_INVALID_EXPR, nullptr},
      {{{"RD.Func", "F,Builtin"}}, -1, nullptr},
      {{{"SupportIntersections", "TRUE"}}, -1, nullptr},  // without IntFileMAT
      {{{"SupportIntersections", "YES"}}, 0, nullptr},    // counts as FALSE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[0].first + " = " + c.extra[0].second);
    LE_instance_clean_errors(inst);
    EXPECT_EQ(read(c.extra), c.rc);
    if (c.info != nullptr) {
      EXPECT_EQ(last_info(), c.info);
    }
  }
  EXPECT_EQ(cfg->SupportIntersections, 0);
  EXPECT_TRUE(has_error(LE_INVALID_PROPERTY_VALUE));
}

TEST_F(TableConfig, ReuseComparesTheRDProperties) {
  ASSERT_EQ(read({}), 0) << last_info();
  Pairs same = base();
  std::swap(same[0], same[5]);
  same.push_back({"SpellingSensitivity", "80"});  // not an RD. property
  Pairs named = base();
  named[5].first = "rd.val.STREETS";  // a name differing in case only
  Pairs extra = base();
  extra.push_back({"RD.Extra", "1"});
  Pairs value_case = base();
  value_case[5].second = "TOWN";
  Pairs none = {{"FileMAT", "us_addr.mat"}};
  struct Case {
    const char* what;
    Pairs* pairs;
    int rc;
  } cases[] = {{"reordered", &same, 0},
               {"name case", &named, 0},
               {"extra RD.", &extra, -1},
               {"value case", &value_case, -1},
               {"no RD.", &none, -1}};
  for (const Case& c : cases) {
    Props p;
    make_props(inst, *c.pairs, &p);
    EXPECT_EQ(TableACGCfg_reusable(cfg, p.count, p.list), c.rc) << c.what;
  }
}

TEST_F(TableConfig, CandidatesReadBack) {
  ASSERT_EQ(read({}), 0) << last_info();
  Request* r = cfg->NormalRequest;
  cfg->Coordref = degrees(inst);
  LE_SHAPE* kept = nullptr;
  ASSERT_EQ(LE_shape_create(inst, cfg->Coordref, &kept), 0);
  LE_POINT p{3, 4};
  ASSERT_EQ(LE_shape_generate_point(1, &p, nullptr, nullptr, kept), 0);
  uint32_t handle = 0;
  ASSERT_EQ(TableACGCfg_keep_shape(cfg, kept, &handle), 0);
  ASSERT_NE(handle, 0u);
  std::string text(static_cast<size_t>(r->CandBufferSize), ' ');
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", handle);
  text.replace(static_cast<size_t>(r->ShapeValueOffset), 8, hex);
  text.replace(static_cast<size_t>(r->IdValueOffset), 6, "  1234");
  LE_SHAPE* out = nullptr;
  ASSERT_EQ(LE_shape_create(inst, cfg->Coordref, &out), 0);
  int32_t fid = 0, at_end = 1;
  ASSERT_EQ(Request_get_candidate_parameters(r, text.c_str(), out, &fid, &at_end), 0);
  EXPECT_EQ(fid, 1234);
  EXPECT_EQ(at_end, 0);
  LE_POINT q{};
  int32_t one = 1;
  ASSERT_EQ(LE_shape_get_points(out, 0, 0, &one, &q, nullptr, nullptr), 0);
  EXPECT_EQ(q.x, 3);
  EXPECT_EQ(q.y, 4);
  // A candidate whose shape field is "0" or blank has no shape: reading it fails, freeing it frees nothing.
  for (const char* field : {"0         ", "          "}) {
    std::string none = text;
    none.replace(static_cast<size_t>(r->ShapeValueOffset), 10, field);
    none.back() = '1';
    EXPECT_EQ(Request_get_candidate_parameters(r, none.c_str(), out, &fid, &at_end), -1) << field;
    EXPECT_EQ(at_end, 1);
  }
  ASSERT_EQ(StrListAdd(r->CandList, text.c_str()), 0);
  EXPECT_EQ(cfg->LiveShapes, 1);
  EXPECT_EQ(Request_free_candidates(r), 0);
  EXPECT_EQ(cfg->LiveShapes, 0);
  EXPECT_EQ(ListGetCount(r->CandList), 0);
  EXPECT_EQ(TableACGCfg_shape_of(cfg, handle), nullptr);
  LE_shape_free(out);
}

// A query run over rows in memory (an engine without prepared clauses, so the where text is plain): the parts an
// address selects, its values quoted safely, and the rows written into the candidate layout.
// The first query of the address request run over an engine the test holds (and its prepared clauses, when
// given), with a match key of the shipped rules and the reference data in degrees; the engine and the key are the
// test's and are taken back from the query when it goes.
struct AddressQuery {
  AddressQuery(TableACGCfg* cfg, LE_INSTANCE* inst, ZOLK_LIB* lib, IQueryEngine* engine, IDynamicQE* dynamic = nullptr)
      : r(cfg->NormalRequest), q(static_cast<Query*>(ListGet(r->Queries, 0))) {
    q->QueryEngine = engine;
    q->DynQE = dynamic;
    EXPECT_EQ(Query_choose_columns(q, nullptr), 0);
    cfg->Coordref = degrees(inst);
    ready = MKey_create(lib, "us_addr.stn", &mkey) == 0 && Stan_init(lib, &stan, mkey, "us_addr.stn") == 0;
    r->MKey = mkey;
  }
  ~AddressQuery() {
    if (q->ColumnDefs != nullptr) IQueryEngine_free_descriptions(q->QueryEngine, q->ColumnDefs);
    q->ColumnDefs = nullptr;
    q->QueryEngine = nullptr;
    q->DynQE = nullptr;
    r->MKey = nullptr;
    Stan_close(&stan);
    MKey_free(mkey);
  }
  Request* r;
  Query* q;
  MKey* mkey = nullptr;
  ZOLK_STAN* stan = nullptr;
  bool ready = false;
};

TEST_F(TableConfig, QueryRunsOverAnEngine) {
  ASSERT_EQ(read({{"RD.Streets.Column", "Shape,\"s\",n,TRUE"},
                  {"RD.VAL.Streets.Shape", "shape"},
                  {"RD.Addr.MF", "RIGHTZIP,Streets.Zip"},
                  {"RD.Addr.MF", "Shape,Streets.Shape"},
                  {"RD.Addr.ConditionalWhere", "SD, \"N,S\", AND $Streets.Name <> '%SD%'"}}),
            0)
      << last_info();
  addrfind_test::MemorySource src(inst, {"name", "zip"}, true);
  src.rows = {{{" main st", "62701"}, {{0, 0}, {10, 0}}},
              {{"a very long street name that does not fit", "62701"}, {{10, 0}, {10, 5}}},
              {{"oak", "62701"}, {}}};  // a nil shape: a candidate, but no segment ends
  AddressQuery query(cfg, inst, lib, src.engine());
  ASSERT_TRUE(query.ready);
  Request* r = query.r;
  Query* q = query.q;
  MKey* mkey = query.mkey;
  // The column both ZIP fields read is selected once: the engine's columns are the name, the ZIP and the shape.
  ASSERT_EQ(ListGetCount(q->ColumnNames), 3);
  EXPECT_STREQ(static_cast<const char*>(ListGet(q->ColumnNames, 1)), "town.zip");
  const MField* right_zip = MFieldList_find_by_name(r->MFields, "RIGHTZIP");
  ASSERT_NE(right_zip, nullptr);
  struct Case {
    const char* sn;
    const char* sd;
    const char* where;
  } cases[] = {
      // (A conditional template is a token of its value: the blanks around it go.)
      {"MAIN", "", "town.zip = '62701'AND town.name = 'MAIN'"},
      {"O'BRIEN", "", "town.zip = '62701'AND town.name = 'O''BRIEN'"},  // a quote stays inside the literal
      {"", "", "town.zip = '62701'"},                                   // an empty field leaves its part out
      {"MAIN", "n,s", "town.zip = '62701'AND town.name = 'MAIN'"},       // so does a listed value, in any case
      {"MAIN", "E", "town.zip = '62701'AND town.name = 'MAIN'AND town.name <> 'E'"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "62701"), 0);
    ASSERT_EQ(MKey_set_field_value(mkey, "SN", c.sn), 0);
    ASSERT_EQ(MKey_set_field_value(mkey, "SD", c.sd), 0);
    EXPECT_EQ(Query_run(q, inst, 0, WHERE_EXPR_TYPE_NORMAL | WHERE_EXPR_TYPE_INVARIANT | WHERE_EXPR_TYPE_COND), 0);
    EXPECT_EQ(src.last_where, c.where) << c.sn << " / " << c.sd;
  }
  // A candidate per row and run, its name upper-cased without the leading blank, cut to the field, and a shape of
  // its own.
  ASSERT_EQ(ListGetCount(r->CandList), 15);
  const std::string first = static_cast<const char*>(ListGet(r->CandList, 0));
  const std::string second = static_cast<const char*>(ListGet(r->CandList, 1));
  EXPECT_EQ(first.substr(60, 32), "MAIN ST" + std::string(25, ' '));
  EXPECT_EQ(second.substr(60, 32), "A VERY LONG STREET NAME THAT DOE");
  EXPECT_EQ(first.substr(160, 12), "62701       ");
  EXPECT_EQ(first.substr(size_t(right_zip->Offset), 12), "62701       ");
  EXPECT_NE(TableACGCfg_shape_of(cfg, cand_shape_handle(first.c_str(), r->ShapeValueOffset)), nullptr);
  EXPECT_EQ(Request_free_candidates(r), 0);
  EXPECT_EQ(cfg->LiveShapes, 0);
  // A fallback run of a query without fallback parts selects nothing.
  const int selects = src.selects;
  EXPECT_EQ(Query_run(q, inst, 0, WHERE_EXPR_TYPE_FALLBACK | WHERE_EXPR_TYPE_INVARIANT), 0);
  EXPECT_EQ(src.selects, selects);
  EXPECT_EQ(ListGetCount(r->CandList), 0);
  // An intersection run leaves the two end nodes of each segment and no shape; the row whose shape has no points
  // is passed over, with no end node naming it.
  EXPECT_EQ(Query_run(q, inst, 1, WHERE_EXPR_TYPE_NORMAL), 0);
  ASSERT_EQ(ListGetCount(r->CandList), 2);
  ASSERT_EQ(ListGetCount(r->IntNodes), 4);
  auto* end = static_cast<IntNode*>(ListGet(r->IntNodes, 3));
  EXPECT_EQ(end->Pt.x, 10);
  EXPECT_EQ(end->Pt.y, 5);
  EXPECT_EQ(end->SegIndex[0][0], 1);
  EXPECT_EQ(end->SegAtEnd[0][0], '1');
  EXPECT_EQ(std::string(static_cast<const char*>(ListGet(r->CandList, 0))).substr(r->ShapeValueOffset, 10),
            "0         ");
  Request_free_candidates(r);
}

// A '?' the template writes inside a literal is the literal's text, not a marker: only the markers of match-key
// values lose their quotes, and the clause binds exactly their values.
TEST_F(TableConfig, QuestionMarksInsideTemplateLiteralsStayText) {
  ASSERT_EQ(read({{"RD.Addr.InvariantWhere", " AND $Streets.Name <> '?' AND $Streets.Zip <> 'a?''b'"}}), 0)
      << last_info();
  addrfind_test::MemorySource src(inst, {"name", "zip"}, true);
  src.rows = {{{"main", "62701"}, {{0, 0}, {10, 0}}}};
  AddressQuery query(cfg, inst, lib, src.engine(), src.dynamic());
  ASSERT_TRUE(query.ready);
  ASSERT_EQ(MKey_set_field_value(query.mkey, "ZP", "62701"), 0);
  ASSERT_EQ(MKey_set_field_value(query.mkey, "SN", "MAIN"), 0);
  constexpr int32_t kAddress = WHERE_EXPR_TYPE_NORMAL | WHERE_EXPR_TYPE_INVARIANT | WHERE_EXPR_TYPE_COND;
  ASSERT_EQ(Query_run(query.q, inst, 0, kAddress), 0) << last_info();
  ASSERT_EQ(src.clauses.size(), 1u);
  const std::string& where = src.clauses[0].where;
  EXPECT_NE(where.find("town.name <> '?'"), std::string::npos) << where;
  EXPECT_NE(where.find("town.zip <> 'a?''b'"), std::string::npos) << where;
  EXPECT_NE(where.find("town.zip =  ? "), std::string::npos) << where;
  EXPECT_EQ(src.selected_values.back(), (std::vector<std::string>{"62701", "MAIN"}));
  Request_free_candidates(query.r);
}

// Prepared clauses over an engine that has them: the clause id names the parts taken ("%d;" each), the quotes
// around each marker are blanked, match-key values travel as bound parameters read at each select, and a clause is
// registered once per combination of parts. Also the tables the where parts read, templates expanded without a
// row, and the batch brackets reaching every query's engine.
TEST_F(TableConfig, PreparedClausesTablesTemplatesAndBatches) {
  // Parts: 0 the where, 1 the fallback, 2 the invariant, 3 the conditional part of base().
  ASSERT_EQ(read({{"RD.Addr.FallbackWhere", "CT, $Streets.Name = '%CT%'"},
                  {"RD.Addr.InvariantWhere", " AND $Streets.Zip <> '00000'"}}),
            0)
      << last_info();
  addrfind_test::MemorySource src(inst, {"name", "zip"}, true);
  src.rows = {{{"main", "62701"}, {{0, 0}, {10, 0}}}};
  AddressQuery query(cfg, inst, lib, src.engine(), src.dynamic());
  ASSERT_TRUE(query.ready);
  Request* r = query.r;
  Query* q = query.q;
  MKey* mkey = query.mkey;

  constexpr int32_t kAddress = WHERE_EXPR_TYPE_NORMAL | WHERE_EXPR_TYPE_INVARIANT | WHERE_EXPR_TYPE_COND;
  constexpr int32_t kFallback = WHERE_EXPR_TYPE_FALLBACK | WHERE_EXPR_TYPE_INVARIANT;
  struct Case {
    int32_t mask;
    const char* sn;
    const char* ct;
    const char* id;
    size_t registered;  // clauses registered after the run
    std::vector<std::string> values;
  } cases[] = {
      {kAddress, "MAIN", "", "0;2;3;", 1, {"62701", "MAIN"}},
      {kAddress, "O'BRIEN", "", "0;2;3;", 1, {"62701", "O'BRIEN"}},  // the same clause, other values
      {kAddress, "", "", "0;2;", 2, {"62701"}},                       // an empty field leaves its part out
      {kFallback, "MAIN", "SPRINGFIELD", "1;2;", 3, {"SPRINGFIELD"}},
      {kAddress, "OAK", "", "0;2;3;", 3, {"62701", "OAK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + std::string(" ") + c.sn);
    ASSERT_EQ(MKey_set_field_value(mkey, "ZP", "62701"), 0);
    ASSERT_EQ(MKey_set_field_value(mkey, "SN", c.sn), 0);
    ASSERT_EQ(MKey_set_field_value(mkey, "CT", c.ct), 0);
    ASSERT_EQ(Query_run(q, inst, 0, c.mask), 0) << last_info();
    EXPECT_EQ(src.clauses.size(), c.registered);
    ASSERT_FALSE(src.selected_ids.empty());
    EXPECT_EQ(src.selected_ids.back(), c.id);
    EXPECT_EQ(src.selected_values.back(), c.values);
    Request_free_candidates(r);
  }
  EXPECT_EQ(src.selected_ids.size(), std::size(cases));
  ASSERT_EQ(src.clauses.size(), 3u);
  for (const auto& clause : src.clauses) {
    SCOPED_TRACE(clause.where);
    EXPECT_EQ(clause.where.find("'?"), std::string::npos);  // the markers' quotes blanked
    EXPECT_EQ(clause.where.find("?'"), std::string::npos);
    EXPECT_EQ(static_cast<size_t>(std::count(clause.where.begin(), clause.where.end(), '?')), clause.descs.size());
    EXPECT_NE(clause.where.find("town.zip <> '00000'"), std::string::npos);  // the template's own literal stays
    EXPECT_EQ(clause.where.find("62701"), std::string::npos);               // values are never in the text
    for (const LE_INPUT_DESC& d : clause.descs) {
      EXPECT_EQ(d.tze_type, 5);
      EXPECT_GT(d.size, 0);
    }
  }
  EXPECT_NE(src.clauses[0].where.find("town.zip =  ? "), std::string::npos);
  EXPECT_NE(src.clauses[0].where.find("town.name =  ? "), std::string::npos);

  // The tables of every column the where parts name, in order (one per column named).
  List* tables = StrListNew(0);
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(Query_get_list_of_where_clause_tables(q, tables), 0);
  std::vector<std::string> named;
  for (int i = 0; i < ListGetCount(tables); ++i) named.push_back(static_cast<const char*>(ListGet(tables, i)));
  EXPECT_EQ(named, (std::vector<std::string>{"town", "town", "town", "town"}));
  ListDelete(tables);

  // Templates expanded without a row: a variable gives its value, other text stays, the output is cut to its size.
  struct Expand {
    const char* text;
    int size;
    int rc;
    const char* out;
    std::vector<std::string> tables;
  } expands[] = {
      {"$Streets.Name", 64, 0, "town.name", {"town"}},
      {"$Streets.Zip = $Streets.Name", 64, 0, "town.zip = town.name", {"town", "town"}},
      {"name", 64, 0, "name", {}},
      {"$Streets.Name", 5, 0, "town", {"town"}},
      {"$Nowhere.Name", 64, LE_TZEACG_INVALID_EXPR, "", {}},  // a template naming no variable does not parse
  };
  for (const Expand& e : expands) {
    SCOPED_TRACE(e.text);
    List* found = StrListNew(0);
    char out[64] = "";
    EXPECT_EQ(TableACGCfg_expand_string(cfg, e.text, found, out, e.size), e.rc) << last_info();
    if (e.rc == 0) {
      EXPECT_STREQ(out, e.out);
    }
    std::vector<std::string> got;
    for (int i = 0; i < ListGetCount(found); ++i) got.push_back(static_cast<const char*>(ListGet(found, i)));
    EXPECT_EQ(got, e.tables);
    ListDelete(found);
  }
  char out[64] = "";
  EXPECT_EQ(TableACGCfg_expand_string(cfg, "$Streets.Zip", nullptr, out, sizeof out), 0);  // no table list
  EXPECT_STREQ(out, "town.zip");

  // The generator's batch brackets reach the engine of every query of its requests; not before it is set up.
  Ref<IACG> acg;
  ASSERT_EQ(create(CLSID_TableACG, IID_IACG, &acg), 0);
  EXPECT_EQ(acg->vtbl->batch_start(acg.get()), -1);
  TableACG* generator = nullptr;
  ASSERT_EQ(TableACG_from_IACG(acg.get(), &generator), 0);
  generator->Cfg = cfg;  // borrowed for the calls below
  generator->LeInstance = inst;
  EXPECT_EQ(acg->vtbl->batch_start(acg.get()), 0);
  EXPECT_EQ(src.batch_starts, 1);
  EXPECT_EQ(src.batch_finishes, 0);
  EXPECT_EQ(acg->vtbl->batch_finish(acg.get()), 0);
  EXPECT_EQ(src.batch_finishes, 1);
  generator->Cfg = nullptr;
}

// The join of the end nodes of two intersection requests, laid out by hand: match fields of 8 characters, the
// shape field at 8, the reference id at 18, the flag at 30.
class IntersectionJoin : public EngineTest {
 protected:
  static constexpr int kS = 8, kD = 18, kN = 31;
  void SetUp() override {
    EngineTest::SetUp();
    make_cfg();
  }
  void make_cfg() {
    ASSERT_EQ(TableACGCfg_create(inst, nullptr, &cfg), 0);
    cfg->Coordref = degrees(inst);
    for (Request* r : cfg->IntsecRequest) {
      r->ShapeValueOffset = kS;
      r->IdValueOffset = kD;
      r->CandBufferSize = kN;
    }
  }
  void TearDown() override {
    if (!handed) TableACGCfg_delete(cfg);
    EngineTest::TearDown();
  }
  // A segment of street `text` (8 characters) with reference id `id` from (x0, y0) to (x1, y1).
  void segment(int side, const char* text, int id, double x0, double y0, double x1, double y1) {
    Request* r = cfg->IntsecRequest[side];
    char buffer[kN + 1];
    std::snprintf(buffer, sizeof buffer, "%-8.8s0         %-12d ", text, id);
    const int index = ListGetCount(r->CandList);
    ASSERT_EQ(StrListAdd(r->CandList, buffer), 0);
    for (int end = 0; end < 2; ++end) {
      auto* n = static_cast<IntNode*>(std::calloc(1, sizeof(IntNode)));
      n->Pt = end == 0 ? LE_POINT{x0, y0} : LE_POINT{x1, y1};
      n->SegCount[0] = 1;
      n->SegIndex[0][0] = index;
      n->SegAtEnd[0][0] = end == 0 ? '0' : '1';
      ListAdd(r->IntNodes, n);
    }
  }
  struct Got {
    std::string fields;
    int id;
    char at_end;
    double x, y;
  };
  std::vector<Got> candidates() {
    std::vector<Got> out;
    for (int i = 0; i < ListGetCount(cfg->IntersectionCandidates); ++i) {
      const char* t = static_cast<const char*>(ListGet(cfg->IntersectionCandidates, i));
      LE_SHAPE* s = TableACGCfg_shape_of(cfg, cand_shape_handle(t, kS));
      LE_POINT p{};
      int32_t one = 1;
      if (s != nullptr) LE_shape_get_points(s, 0, 0, &one, &p, nullptr, nullptr);
      out.push_back({std::string(t, kS), std::atoi(t + kD), t[kN - 1], p.x, p.y});
    }
    return out;
  }
  TableACGCfg* cfg = nullptr;
  bool handed = false;  // the generator owns cfg
};

TEST_F(IntersectionJoin, OnlySharedEndPointsJoin) {
  segment(0, "A", 1, 0, 0, 1, 0);
  segment(0, "B", 2, 1, 0, 2, 0);
  segment(1, "C", 3, 2, 0, 2, 1);
  ASSERT_EQ(TableACGCfg_find_intersections(cfg), 0);
  auto got = candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields, "B       ");
  EXPECT_EQ(got[0].id, 3);         // the right segment's reference id
  EXPECT_EQ(got[0].at_end, '0');   // the node is the right segment's first point
  EXPECT_EQ(got[0].x, 2);
  EXPECT_EQ(got[0].y, 0);
}

TEST_F(IntersectionJoin, StreetsCountOncePerNode) {
  // Two segments of one street end at (1, 0); the other street meets it there and, at (3, 0), two streets.
  segment(0, "MAIN", 1, 0, 0, 1, 0);
  segment(0, "MAIN", 2, 2, 0, 1, 0);
  segment(1, "OAK", 3, 1, 0, 1, 1);
  segment(0, "MAIN", 4, 2, 0, 3, 0);
  segment(1, "PINE", 5, 3, 1, 3, 0);
  segment(1, "ELM", 6, 3, 0, 3, -1);
  // A node that differs by the smallest amount does not join, nor do points that are not numbers.
  segment(0, "MAIN", 7, 9, 0, 10, 0);
  segment(1, "ASH", 8, std::nextafter(10.0, 11.0), 0, 10, 1);
  segment(0, "MAIN", 9, NAN, 0, 20, NAN);
  segment(1, "ASH", 10, NAN, 0, 20, NAN);
  ASSERT_EQ(TableACGCfg_find_intersections(cfg), 0);
  auto got = candidates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].fields, "MAIN    ");
  EXPECT_EQ(got[0].id, 3);
  EXPECT_EQ(got[0].x, 1);
  // By node, then by the right street's text.
  EXPECT_EQ(got[1].id, 6);
  EXPECT_EQ(got[1].at_end, '0');
  EXPECT_EQ(got[2].id, 5);
  EXPECT_EQ(got[2].at_end, '1');
  EXPECT_EQ(got[2].x, 3);
}

TEST_F(IntersectionJoin, BlankLeftCharactersComeFromTheRight) {
  segment(0, "AB  ", 1, 0, 0, 1, 0);
  segment(1, "XYZW  Q", 2, 1, 0, 1, 1);
  ASSERT_EQ(TableACGCfg_find_intersections(cfg), 0);
  auto got = candidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields, "ABZW  Q ");
}

TEST_F(IntersectionJoin, SixteenSegmentsAtOneNodeAndNoMore) {
  for (int count : {16, 17}) {
    TableACGCfg_delete(cfg);
    make_cfg();
    for (int i = 0; i < count; ++i) segment(0, "MAIN", i + 1, 0, 0, 1 + i, 1);
    segment(1, "OAK", 99, 0, 0, -1, 0);
    EXPECT_EQ(TableACGCfg_find_intersections(cfg), count == 16 ? 0 : LE_TZEACG_TOO_MANY_INTSEC_SEGMENTS) << count;
  }
}

TEST_F(IntersectionJoin, GeneratorAnswers) {
  Ref<IACG> acg;
  ASSERT_EQ(create(CLSID_TableACG, IID_IACG, &acg), 0);
  TableACG* object = nullptr;
  ASSERT_EQ(TableACG_from_IACG(acg.get(), &object), 0);
  Ref<IReverseACG> reverse(addrfind::query<IReverseACG>(acg.get(), &IID_IReverseACG));
  TableACG* same = nullptr;
  ASSERT_EQ(TableACG_from_IReverseACG(reverse.get(), &same), 0);
  EXPECT_EQ(same, object);
  object->Cfg = cfg;
  handed = true;
  object->LeInstance = inst;
  cfg->NormalRequest->CandBufferSize = 50;
  int16_t length = 0;
  ASSERT_EQ(IACG_return_candidate_len(acg.get(), 7, &length), 0);
  EXPECT_EQ(length, kN);
  ASSERT_EQ(IACG_return_candidate_len(acg.get(), 0, &length), 0);
  EXPECT_EQ(length, 50);
  int key = 0;  // the match key is not read when intersections are refused or no query runs
  EXPECT_EQ(IACG_query(acg.get(), 1, &key, nullptr), LE_TZEACG_INTSEC_NOT_SUPPORTED);
  char* text = nullptr;
  EXPECT_EQ(IACG_get_next_candidate(acg.get(), &text), LE_FINISHED);
  EXPECT_EQ(text, nullptr);
  // Seventeen segments at one node: no match, the reason on the error stack.
  cfg->SupportIntersections = 1;
  for (int i = 0; i < 17; ++i) segment(0, "MAIN", i + 1, 0, 0, 1 + i, 1);
  segment(1, "OAK", 99, 0, 0, -1, 0);
  EXPECT_EQ(IACG_query(acg.get(), 1, &key, nullptr), LE_NO_MATCH);
  EXPECT_TRUE(has_error(LE_TZEACG_TOO_MANY_INTSEC_SEGMENTS));
  EXPECT_EQ(IACG_close_query_result(acg.get()), 0);
  EXPECT_EQ(ListGetCount(cfg->IntsecRequest[0]->IntNodes), 0);
}

}  // namespace
