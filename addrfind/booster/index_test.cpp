// index_test.cpp: the reference index built from memory sources into file containers and searched through the
// index query engine: rows against a predicate per clause, the byte form of a small index, level and page
// configurations, letter case and blanks, record limits, OR across levels, refused clauses, shape records and the
// envelope filter, and builds and searches under memory limits far below the index's size.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "booster/booster.h"
#include "booster/index_encoding.h"
#include "booster/index_query_engine.h"
#include "index_fixture.h"
#include "progress_fake.h"

namespace {

using addrfind_test::IndexLayout;
using addrfind_test::IndexTest;
using addrfind_test::MemorySource;
using addrfind_test::Ref;
using addrfind_test::SourceRow;

// Columns: ZIP, NAME, TYPE (levels), ID, CITY (tail), and a line shape.
const std::vector<std::string> kColumns = {"streets.ZIP", "streets.NAME", "streets.TYPE", "streets.ID", "streets.CITY"};
const IndexLayout kThreeLevels{{"streets.ZIP", "streets.NAME", "streets.TYPE"},
                               "streets.ID, streets.CITY, streets.SHAPE"};

std::vector<SourceRow> street_rows(int n, unsigned seed) {
  std::mt19937 random(seed);
  const char* names[] = {"MAIN", "OAK", "ELM", "PINE", "MAPLE", "CEDAR", "BIRCH", "WALNUT", "ASH", "SPRUCE"};
  const char* types[] = {"ST", "AVE", "RD", "LN"};
  std::vector<SourceRow> rows;
  for (int i = 0; i < n; ++i) {
    SourceRow r;
    const int zip = 10000 + static_cast<int>(random() % 7);
    r.values = {std::to_string(zip), names[random() % 10], types[random() % 4], std::to_string(i),
                "CITY" + std::to_string(zip % 3)};
    const double x = static_cast<double>(random() % 100000) / 10, y = static_cast<double>(random() % 100000) / 10;
    if (i % 17 != 5) r.line = {{x, y}, {x + 3.5, y}, {x + 3.5, y + 2.25}};
    rows.push_back(r);
  }
  return rows;
}

// The ids of the rows a predicate keeps, sorted as text.
std::vector<std::string> expected(const std::vector<SourceRow>& rows,
                                  const std::function<bool(const std::vector<std::string>&)>& keep) {
  std::vector<std::string> out;
  for (const SourceRow& r : rows)
    if (keep(r.values)) out.push_back(r.values[3]);
  std::sort(out.begin(), out.end());
  return out;
}

class IndexSearch : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    source = std::make_unique<MemorySource>(inst, std::vector<std::string>{"ZIP", "NAME", "TYPE", "ID", "CITY"}, true);
    source->rows = street_rows(600, 7);
  }
  std::unique_ptr<MemorySource> source;
};

TEST_F(IndexSearch, ClausesSelectTheRowsTheirPredicatesKeep) {
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  ASSERT_EQ(load({"streets.ID", "streets.ZIP", "streets.NAME", "streets.CITY"}), 0);
  using Row = std::vector<std::string>;
  struct Case {
    std::string where;
    std::function<bool(const Row&)> keep;
  } cases[] = {
      {"", [](const Row&) { return true; }},
      {"streets.ZIP = '10003'", [](const Row& r) { return r[0] == "10003"; }},
      {"streets.zip = 10003", [](const Row& r) { return r[0] == "10003"; }},
      {"streets.ZIP <> '10003'", [](const Row& r) { return r[0] != "10003"; }},
      {"streets.NAME = 'oak'", [](const Row& r) { return r[1] == "OAK"; }},
      {"streets.ZIP = '10001' AND streets.NAME = 'MAIN'",
       [](const Row& r) { return r[0] == "10001" && r[1] == "MAIN"; }},
      {"streets.ZIP = '10001' AND streets.NAME = 'MAIN' AND streets.TYPE = 'ST'",
       [](const Row& r) { return r[0] == "10001" && r[1] == "MAIN" && r[2] == "ST"; }},
      {"streets.ZIP = '10001' OR streets.ZIP = '10006'",
       [](const Row& r) { return r[0] == "10001" || r[0] == "10006"; }},
      // OR across levels: the level-0 node that fails ZIP still holds rows whose NAME holds.
      {"streets.ZIP = '10002' OR streets.NAME = 'ELM'", [](const Row& r) { return r[0] == "10002" || r[1] == "ELM"; }},
      {"streets.NAME = 'ASH' OR streets.TYPE = 'LN'", [](const Row& r) { return r[1] == "ASH" || r[2] == "LN"; }},
      {"(streets.ZIP = '10000' OR streets.NAME = 'PINE') AND streets.TYPE <> 'AVE'",
       [](const Row& r) { return (r[0] == "10000" || r[1] == "PINE") && r[2] != "AVE"; }},
      {"streets.ZIP <> '10000' AND streets.ZIP <> '10001' AND streets.NAME <> 'OAK'",
       [](const Row& r) { return r[0] != "10000" && r[0] != "10001" && r[1] != "OAK"; }},
      {"streets.ZIP = '99999'", [](const Row&) { return false; }},
      {"streets.ZIP = '10004' AND S.ID = T.ID", [](const Row& r) { return r[0] == "10004"; }},  // join dropped
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.where), expected(source->rows, c.keep)) << c.where;
  // Clauses the index cannot evaluate.
  EXPECT_EQ(search("streets.ZIP < '5'"), std::vector<std::string>{"<-504>"});
  EXPECT_EQ(search("streets.CITY = 'CITY1'"), std::vector<std::string>{"<-1>"});  // a tail column
  EXPECT_EQ(search("streets.NOWHERE = 'x'"), std::vector<std::string>{"<-1>"});
  EXPECT_EQ(search("NOT streets.ZIP = '10001'"), std::vector<std::string>{"<-531>"});
  EXPECT_EQ(search("streets.ZIP IS NULL"), std::vector<std::string>{"<-531>"});
  EXPECT_EQ(search("(streets.ZIP = '10001'"), std::vector<std::string>{"<-531>"});
  std::string eight, nine;
  for (int i = 0; i < 9; ++i) {
    const std::string term = (i ? " AND " : "") + std::string("streets.ZIP <> '") + std::to_string(i) + "'";
    if (i < 8) eight += term;
    nine += term;
  }
  EXPECT_EQ(search(eight).size(), source->rows.size());
  EXPECT_EQ(search(nine), std::vector<std::string>{"<-1>"});
}

TEST_F(IndexSearch, RowsComeInLevelOrderNewestFirstWithinALeaf) {
  source->rows = {{{"200", "A", "ST", "1", "X"}, {}},
                  {{"100", "B", "ST", "2", "X"}, {}},
                  {{"100", "A", "ST", "3", "X"}, {}},
                  {{"100", "a", "st", "4", "X"}, {}},
                  {{" 100 ", "A ", " ST", "5", " Y "}, {}}};
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  ASSERT_EQ(load({"streets.ID", "streets.NAME", "streets.CITY"}), 0);
  ASSERT_EQ(IQueryEngine_select(engine.get(), ""), 0);
  ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
  std::vector<std::string> order;
  while (IQueryEngine_fetch(engine.get()) == 0) {
    char id[16], name[16], city[16];
    IQueryEngine_get_string_value(engine.get(), 0, id, sizeof id);
    IQueryEngine_get_string_value(engine.get(), 1, name, sizeof name);
    IQueryEngine_get_string_value(engine.get(), 2, city, sizeof city);
    order.push_back(std::string(id) + name + city);
  }
  EXPECT_EQ(IQueryEngine_fetch(engine.get()), LE_FINISHED);
  // One node per value whatever its case and blanks, keeping the first spelling; a leaf's rows newest first.
  EXPECT_EQ(order, (std::vector<std::string>{"5AY", "4AX", "3AX", "2BX", "1AX"}));
  IQueryEngine_close(engine.get());
  EXPECT_EQ(IQueryEngine_close(engine.get()), 0);
  EXPECT_EQ(IQueryEngine_fetch(engine.get()), LE_FINISHED);
}

// Names of several scripts whose UTF-8 bytes differ only where a single-byte fold would merge them, names in the
// location libraries' 8-bit code page that differ in the case of an accented letter, and key values holding periods,
// quotes and inner blanks: each equality selects exactly the rows whose value is that text, as SQL's "=" over the
// same rows does, and every row reads back its own spelling.
TEST_F(IndexSearch, NamesOfEveryScriptAndPunctuatedKeysSelectAsEqualityDoes) {
  const std::vector<std::string> names = {
      "M\xc3\x9cLLER", "M\xc3\x8cLLER",                  // Latin: U+00DC, U+00CC
      "\xd0\x9a\xd0\x98\xd0\x95\xd0\x92", "\xd0\x8a\xd0\x98\xd0\x95\xd0\x92",  // Cyrillic: KIEV, NJIEV
      "\xce\x9a\xce\xb1", "\xce\x8a\xce\xb1",                // Greek: U+039A, U+038A
      "\xe4\xba\x9a\xe6\x9d\xb1", "\xe4\xba\x8a\xe6\x9d\xb1",    // CJK: U+4E9A, U+4E8A
      "\xc6\x9d\xe6\x9d\xb1",                           // a two-byte lead byte beside a three-byte one
      "\xc9" "COLE", "\xe9" "COLE", "\x8aKODA", "\x9aKODA", "\x9fVES", "\xffVES",  // windows-1252 capitals and small
      "ST. JOHN", "ST JOHN", "O'BRIEN", "O BRIEN", "SAN  JOSE", "MT. VERNON",
  };
  source->rows.clear();
  for (size_t i = 0; i < 3 * names.size(); ++i) {
    const std::string& name = names[i % names.size()];
    source->rows.push_back({{std::to_string(10000 + i % 2), name, i % 3 ? "ST" : "AVE", std::to_string(i), "C"}, {}});
  }
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  ASSERT_EQ(load({"streets.ID", "streets.ZIP", "streets.NAME"}), 0);
  for (const std::string& name : names) {
    std::string literal;
    for (char c : name) literal += c == '\'' ? std::string("''") : std::string(1, c);
    SCOPED_TRACE(name);
    EXPECT_EQ(search("streets.NAME = '" + literal + "'"),
              expected(source->rows, [&](const std::vector<std::string>& r) { return r[1] == name; }));
    EXPECT_EQ(search("streets.ZIP = '10001' AND streets.NAME <> '" + literal + "'"),
              expected(source->rows,
                       [&](const std::vector<std::string>& r) { return r[0] == "10001" && r[1] != name; }));
    // Each row reads back the name it was indexed with.
    EXPECT_EQ(search("streets.NAME = '" + literal + "'", 2),
              std::vector<std::string>(static_cast<size_t>(3), name));
  }
}

TEST_F(IndexSearch, RecordLimitIndexesThatManyRows) {
  ASSERT_EQ(build(*source, kThreeLevels, {{"LoxRecordLimit", "5"}}), 0);
  ASSERT_EQ(load({"streets.ID"}), 0);
  EXPECT_EQ(search("").size(), 5u);
  ASSERT_EQ(build(*source, kThreeLevels, {{"LoxRecordLimit", "0"}}), 0);
  ASSERT_EQ(load({"streets.ID"}), 0);
  EXPECT_TRUE(search("").empty());
}

TEST_F(IndexSearch, PageLevelConfigurations) {
  struct Case {
    IndexLayout layout;
    int page_levels;
  } cases[] = {
      {{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", nullptr}, 2},
      {{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", "0, 1"}, 3},
      {{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", ""}, 1},
      // The split list names the last level: it holds the leaves and is the last page level all the same.
      {{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", "2"}, 1},
      {{{"streets.ZIP, streets.NAME, streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", nullptr}, 1},
      {{{"streets.ZIP", "streets.NAME, streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", "0"}, 2},
  };
  const std::vector<std::string> all = expected(source->rows, [](const std::vector<std::string>&) { return true; });
  const std::vector<std::string> oak =
      expected(source->rows, [](const std::vector<std::string>& r) { return r[1] == "OAK" && r[2] == "RD"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.split != nullptr ? c.layout.split : "(default)");
    ASSERT_EQ(build(*source, c.layout), 0);
    ASSERT_EQ(load({"streets.ID"}), 0);
    Booster* b = nullptr;
    ASSERT_EQ(Booster_from_IBooster(index.get(), &b), 0);
    EXPECT_EQ(b->NumPageLevels, c.page_levels);
    EXPECT_EQ(b->PageLevels[b->NumPageLevels - 1].is_last, 1);
    EXPECT_EQ(search(""), all);
    EXPECT_EQ(search("streets.NAME = 'OAK' AND streets.TYPE = 'RD'"), oak);
  }
  // Split lists that name no level, one twice, or not a number.
  for (const char* bad : {"3", "0, 0", "x", "1,", "-1"}) {
    IndexLayout layout{{"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", bad};
    EXPECT_EQ(build(*source, layout), LE_INVALID_PROPERTY_VALUE) << bad;
  }
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += (i ? "," : "") + std::string("streets.C") + std::to_string(i);
  EXPECT_EQ(build(*source, IndexLayout{{wide}, "streets.ID"}), -1);
}

TEST_F(IndexSearch, ShapesReadBackAndFilterByEnvelope) {
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  ASSERT_EQ(load({"streets.ID", "streets.SHAPE"}), 0);
  // Every shape reads back as written (within the 1/1000 of the coordinate system).
  ASSERT_EQ(IQueryEngine_select(engine.get(), ""), 0);
  ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
  int rows = 0;
  while (IQueryEngine_fetch(engine.get()) == 0) {
    char id[16];
    ASSERT_EQ(IQueryEngine_get_string_value(engine.get(), 0, id, sizeof id), 0);
    const SourceRow& r = source->rows[static_cast<size_t>(std::stoi(id))];
    void* value = nullptr;
    ASSERT_EQ(IQueryEngine_get_value(engine.get(), 1, &value), 0);
    auto* shape = static_cast<LE_SHAPE*>(value);
    if (r.line.empty()) {
      EXPECT_TRUE(LE_shape_is_nil(shape)) << id;
      continue;
    }
    LE_POINT points[8];
    int32_t parts[2], subparts[2];
    int32_t n = 0;
    ASSERT_EQ(LE_shape_get_num_points(shape, 0, 0, &n), 0);
    ASSERT_EQ(n, 3);
    ASSERT_EQ(LE_shape_get_all_points(shape, 0, parts, subparts, points, nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(points[i].x, r.line[static_cast<size_t>(i)].x, 1e-9) << id;
      EXPECT_NEAR(points[i].y, r.line[static_cast<size_t>(i)].y, 1e-9) << id;
    }
    ++rows;
  }
  IQueryEngine_close(engine.get());
  EXPECT_GT(rows, 500);
  // Rows whose envelope meets the search shape's (touching counts), nil shapes never.
  std::unique_ptr<LE_COORDREF, void (*)(LE_COORDREF*)> coordref(nullptr, LE_coordref_free);
  std::unique_ptr<LE_SHAPE, void (*)(LE_SHAPE*)> shape(nullptr, LE_shape_free);
  LE_COORDREF* c = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &c), 0);
  coordref.reset(c);
  ASSERT_EQ(LE_coordref_set_xy(c, addrfind_test::kFalseX, addrfind_test::kFalseY, addrfind_test::kUnits), 0);
  LE_SHAPE* window = nullptr;
  ASSERT_EQ(LE_shape_create(inst, c, &window), 0);
  shape.reset(window);
  const LE_ENVELOPE area{2000, 3000, 4500, 5000};
  ASSERT_EQ(LE_shape_generate_rectangle(&area, window), 0);
  auto meets = [&](const std::vector<std::string>& v) {
    const SourceRow& r = source->rows[static_cast<size_t>(std::stoi(v[3]))];
    if (r.line.empty()) return false;
    const double minx = r.line[0].x, maxx = r.line[1].x, miny = r.line[0].y, maxy = r.line[2].y;
    return !(maxx < area.minx || minx > area.maxx || maxy < area.miny || miny > area.maxy);
  };
  EXPECT_EQ(search("", 0, window), expected(source->rows, meets));
  EXPECT_EQ(search("streets.TYPE = 'AVE'", 0, window),
            expected(source->rows, [&](const std::vector<std::string>& v) { return v[2] == "AVE" && meets(v); }));
  // A later plain select is not filtered.
  EXPECT_EQ(search("").size(), source->rows.size());
  Ref<IReverseQE> reverse(addrfind::query<IReverseQE>(engine.get(), &IID_IReverseQE));
  EXPECT_EQ(IReverseQE_select(reverse.get(), window, 1, ""), -119);
}

TEST_F(IndexSearch, MemoryLimitsOfBuildAndSearch) {
  source->rows = street_rows(1000, 11);
  // An index built within a small fraction of its size reads exactly like one built without a limit.
  IndexLayout layout{
      {"streets.ZIP", "streets.NAME", "streets.TYPE"}, "streets.ID, streets.CITY, streets.SHAPE", "0, 1"};
  ASSERT_EQ(build(*source, layout, {}, "free.lox"), 0);
  ASSERT_EQ(build(*source, layout, {{"BuildMemoryLimit", "50000"}}, "small.lox"), 0);
  ASSERT_EQ(load({"streets.ID", "streets.CITY"}, {}, "free.lox"), 0);
  const std::vector<std::string> all = search("");
  const std::vector<std::string> elm = search("streets.NAME = 'ELM'");
  ASSERT_EQ(all.size(), 1000u);
  ASSERT_EQ(load({"streets.ID", "streets.CITY"}, {{"RuntimeMemoryLimit", "20000"}}, "small.lox"), 0);
  Booster* b = nullptr;
  ASSERT_EQ(Booster_from_IBooster(index.get(), &b), 0);
  EXPECT_EQ(b->runtime_memory_limit, 20000);
  // A search over every page keeps what is loaded near the limit: the pages of the path in use may pass it.
  ASSERT_EQ(IQueryEngine_select(engine.get(), ""), 0);
  ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
  int largest = 0, rows = 0;
  while (IQueryEngine_fetch(engine.get()) == 0) {
    ++rows;
    largest = std::max(largest, b->RootRTPage->SubLRU.Context.Size);
  }
  IQueryEngine_close(engine.get());
  EXPECT_EQ(rows, 1000);
  EXPECT_LT(largest, 20000 + 3 * 16384);
  // Pages unloaded along the way are read again with the same content.
  EXPECT_EQ(search(""), all);
  EXPECT_EQ(search("streets.NAME = 'ELM'"), elm);
  // Without a limit (0 or below) nothing is unloaded.
  ASSERT_EQ(load({"streets.ID"}, {{"RuntimeMemoryLimit", "0"}}, "small.lox"), 0);
  ASSERT_EQ(Booster_from_IBooster(index.get(), &b), 0);
  EXPECT_EQ(b->runtime_memory_limit, INT32_MAX);
}

TEST_F(IndexSearch, EngineContract) {
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  Ref<IQueryEngine> unbound;
  ASSERT_EQ(create(CLSID_BoosterQE, IID_IQueryEngine, &unbound), 0);
  char* cols[] = {const_cast<char*>("streets.ID")};
  EXPECT_EQ(IQueryEngine_init(unbound.get(), inst, 0, nullptr, 1, cols, 0, nullptr), -1);
  Ref<IBoosterQE> binder(addrfind::query<IBoosterQE>(unbound.get(), &IID_IBoosterQE));
  EXPECT_EQ(IBoosterQE_set_booster(binder.get(), nullptr), LE_INVALID_VALUE);
  EXPECT_EQ(IQueryEngine_fetch(unbound.get()), LE_FINISHED);

  EXPECT_EQ(load({"streets.ID", "streets.NOPE"}), -1);
  ASSERT_EQ(load({"streets.NAME", "streets.ZIP"}), 0);
  int16_t n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  ASSERT_EQ(IQueryEngine_describe(engine.get(), &n, &defs), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(defs[0].column_name, "NAME");
  EXPECT_STREQ(defs[1].column_name, "ZIP");
  IQueryEngine_free_descriptions(engine.get(), defs);
  EXPECT_EQ(IQueryEngine_insert(engine.get()), LE_NOT_IMPLEMENTED);
  EXPECT_EQ(IQueryEngine_set_value(engine.get(), 0, nullptr), LE_NOT_IMPLEMENTED);
  ASSERT_EQ(IQueryEngine_select(engine.get(), "streets.ZIP = '10001'"), 0);
  ASSERT_EQ(IQueryEngine_execute(engine.get()), 0);
  ASSERT_EQ(IQueryEngine_fetch(engine.get()), 0);
  char text[8];
  EXPECT_EQ(IQueryEngine_get_string_value(engine.get(), 2, text, sizeof text), LE_INVALID_VALUE);
  void* value = nullptr;
  EXPECT_EQ(IQueryEngine_get_value(engine.get(), -1, &value), LE_INVALID_VALUE);
  ASSERT_EQ(IQueryEngine_get_string_value(engine.get(), 1, text, 4), 0);
  EXPECT_STREQ(text, "100");  // cut to size - 1
  IQueryEngine_close(engine.get());
  // The index object's own answers.
  char name[4];
  ASSERT_EQ(IBooster_get_name(index.get(), name, 1), 0);
  EXPECT_STREQ(name, "");
  ASSERT_EQ(IBooster_get_name(index.get(), name, sizeof name), 0);
  EXPECT_STREQ(name, "Idx");
  int32_t usable = 0;
  ASSERT_EQ(IBooster_is_usable(index.get(), "SIGNATURE 1", &usable), 0);
  EXPECT_EQ(usable, 1);
  ASSERT_EQ(IBooster_is_usable(index.get(), "signature 2", &usable), 0);
  EXPECT_EQ(usable, 0);
  void* mappings = nullptr;
  char* some[] = {const_cast<char*>("streets.city"), const_cast<char*>("x.y")};
  EXPECT_EQ(IBooster_get_mappings(index.get(), 2, some, &mappings), -1);
  ASSERT_NE(mappings, nullptr);
  EXPECT_EQ(static_cast<int32_t*>(mappings)[0], 4);
  IBooster_free_mappings(index.get(), mappings);
}

TEST_F(IndexSearch, BuildRefusals) {
  // A fetch that fails ends the build with its code.
  source->fetch_fails_at = 10;
  EXPECT_EQ(build(*source, kThreeLevels), -51);
  source->fetch_fails_at = -1;
  Ref<IBoosterCreate> creator;
  ASSERT_EQ(create(CLSID_Booster, IID_IBoosterCreate, &creator), 0);
  char* levels[] = {const_cast<char*>("streets.ZIP")};
  char* tables[] = {const_cast<char*>("streets")};
  EXPECT_EQ(IBoosterCreate_init(creator.get(), inst, "", "s", 1, levels, 1, tables, "streets.ID", "", nullptr), -1);
  EXPECT_EQ(IBoosterCreate_init(creator.get(), inst, std::string(255, 'n').c_str(), "s", 1, levels, 1, tables,
                                "streets.ID", "", nullptr),
            -1);
  // An empty source builds a complete index without rows.
  source->rows.clear();
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  ASSERT_EQ(load({"streets.ID"}), 0);
  EXPECT_TRUE(search("").empty());
}

}  // namespace

namespace {

using addrfind_test::Progress;

TEST_F(IndexSearch, BuildAsksToGoOnEveryThousandRows) {
  source->rows = street_rows(2500, 11);
  Progress progress;
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, progress.tracker()), 0);
  ASSERT_EQ(build(*source, kThreeLevels), 0);
  EXPECT_EQ(progress.asked, 2);  // after rows 1000 and 2000
  EXPECT_GT(progress.shows, 0);
  EXPECT_EQ(progress.refs, 1);  // every reference the build took is given back
  ASSERT_EQ(load({"streets.ID"}), 0);
  EXPECT_EQ(search("").size(), 2500u);

  // Stop at the second question: the build ends with the cancel code.
  progress.asked = 0;
  progress.stop_at = 2;
  EXPECT_EQ(build(*source, kThreeLevels, {}, "cancelled.lox"), LE_OPERATION_CANCELLED);
  EXPECT_EQ(progress.asked, 2);
  EXPECT_EQ(progress.refs, 1);
  ASSERT_EQ(LE_set_instance_attr(inst, &LE_ENV_CANCEL_TRACKER, nullptr), 0);
}

}  // namespace
