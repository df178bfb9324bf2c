// ssa_entry_test.cpp: libplacesvc loaded by its path and called through its seven entries as a session calls them,
// on the test town: dispatch by subfunction and its refusals, locating single addresses and reverse-locating their
// positions, the locator's inputs and sample shape, the locator manager's operations, files named by a client kept
// inside the home path, and the thread's engine instance kept while a handle still uses it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "build_paths.h"
#include "hx/hx.h"
#include "placecore/le_engine.h"
#include "server/plugin_api.h"
#include "town_locator.h"
#include "town_variant_scores.h"
#include "tze/tze_string.h"

namespace {

using placesvc_test::Pairs;
using placesvc_test::locator_info;
using placesvc_test::town_locator;
using placesvc_test::with;

// A text input typed 14 (national characters), which arrives as UTF-16 like one typed 5.
struct NText {
  std::string text;
};

// One input as a session hands it over.
using Input = std::variant<int32_t, int16_t, std::string, NText, const HxShape*>;

struct Column {
  std::string name;
  int32_t type, size;
};

// One fetched value: its indicator and its text, number or first point.
struct Value {
  int16_t ind = 0;
  std::string text;
  double number = 0;
  double x = 0, y = 0;
  int32_t shape_type = -1;
};

struct Result {
  int init = 0, describe = 0, exec = 0, fetch = 0;  // fetch: the last answer
  std::vector<Column> columns;
  std::vector<std::map<std::string, Value>> rows;
  std::string error;  // SSA_get_last_error after a failure
};

class PlacesvcEntries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/placesvc_entries_XXXXXX";
    home_ = mkdtemp(tmpl);
    ASSERT_EQ(placesvc_test::lay_town_home(home_, town(), ADDRFIND_GEOCODE_DIR), "");
    setenv("TZEHOME", home_.c_str(), 1);
    lib_ = dlopen(PLACESVC_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    // The names in the order of the session's function table.
    static const char* const names[SSA_FUNC_COUNT] = {"SSA_init",  "SSA_describe", "SSA_exec",
                                                      "SSA_fetch", "SSA_close",    "SSA_free_description",
                                                      "SSA_get_last_error"};
    for (int i = 0; i < SSA_FUNC_COUNT; ++i) {
      void* f = dlsym(lib_, names[i]);
      ASSERT_NE(f, nullptr) << names[i];
      reinterpret_cast<void**>(&fn_)[i] = f;
    }
  }
  static void TearDownTestSuite() {
    if (lib_ != nullptr) dlclose(lib_);
    std::filesystem::remove_all(home_);
  }
  static const addrfind_test::Town& town() {
    static const addrfind_test::Town t;
    return t;
  }

  // Inputs in the session's forms: texts as UTF-16, typed 5.
  struct Inputs {
    std::vector<_TZ_ParamInfo> desc;
    std::vector<void*> values;
    std::vector<std::u16string> texts;
    std::vector<int32_t> longs;
    std::vector<int16_t> shorts;
    explicit Inputs(const std::vector<Input>& in) {
      texts.reserve(in.size());
      longs.reserve(in.size());
      shorts.reserve(in.size());
      for (const Input& i : in) {
        if (const auto* l = std::get_if<int32_t>(&i)) {
          longs.push_back(*l);
          desc.push_back({2, 4});
          values.push_back(&longs.back());
        } else if (const auto* s = std::get_if<int16_t>(&i)) {
          shorts.push_back(*s);
          desc.push_back({1, 2});
          values.push_back(&shorts.back());
        } else if (const auto* t = std::get_if<std::string>(&i)) {
          texts.emplace_back(t->begin(), t->end());
          desc.push_back({5, int32_t(t->size())});
          values.push_back(texts.back().data());
        } else if (const auto* n = std::get_if<NText>(&i)) {
          texts.emplace_back(n->text.begin(), n->text.end());
          desc.push_back({14, int32_t(n->text.size())});
          values.push_back(texts.back().data());
        } else {
          desc.push_back({8, 0});
          values.push_back(const_cast<HxShape*>(std::get<const HxShape*>(i)));
        }
      }
    }
  };

  static std::string last_error() {
    std::vector<char16_t> text(SSA_MESSAGE_UNITS, 0);
    if (fn_.get_last_error(text.data()) != 0) return "(no error text)";
    return std::string(text.begin(), text.begin() + int(std::char_traits<char16_t>::length(text.data())));
  }

  // init, describe, exec and fetch until -4 (or a failure), then a close with final.
  static Result run(const std::vector<Input>& in, int final_close = 1) {
    Result r;
    Inputs inputs(in);
    HxCoordRef* cr = nullptr;
    HxCoordRefCreate(&cr);
    SV_SSAStreamInfo info{};
    void* h = nullptr;
    r.init = fn_.init(&h, nullptr, int16_t(inputs.desc.size()), inputs.desc.data(), inputs.values.data(), 0, nullptr,
                      &info, cr);
    if (r.init != 0) {
      r.error = last_error();
      HxCoordRefFree(cr);
      return r;
    }
    int16_t n = 0;
    _DB_ColumnDefinition* defs = nullptr;
    r.describe = fn_.describe(h, nullptr, &n, &defs);
    std::vector<std::vector<char16_t>> texts(size_t(n > 0 ? n : 0));
    std::vector<double> slots(size_t(n > 0 ? n : 0));
    std::vector<HxShape*> shapes(size_t(n > 0 ? n : 0), nullptr);
    std::vector<void*> values(size_t(n > 0 ? n : 0), nullptr);
    for (int i = 0; r.describe == 0 && i < n; ++i) {
      Column c{std::string(defs[i].name, defs[i].name + std::char_traits<char16_t>::length(defs[i].name)),
               defs[i].type, defs[i].size};
      r.columns.push_back(c);
      if (c.type == 5) {
        texts[size_t(i)].assign(size_t(c.size) + 1, 0);
        values[size_t(i)] = texts[size_t(i)].data();
      } else if (c.type == 8) {
        HxShapeCreate(cr, &shapes[size_t(i)]);
        values[size_t(i)] = shapes[size_t(i)];
      } else {
        values[size_t(i)] = &slots[size_t(i)];
      }
    }
    fn_.free_description(defs);
    if (r.describe == 0) r.exec = fn_.exec(h, nullptr, nullptr, nullptr);
    while (r.describe == 0 && r.exec == 0) {
      std::vector<int16_t> ind(size_t(n), 0);
      for (auto& t : texts) std::fill(t.begin(), t.end(), 0);
      r.fetch = fn_.fetch(h, nullptr, values.data(), ind.data());
      if (r.fetch != 0) break;
      std::map<std::string, Value> row;
      for (size_t i = 0; i < r.columns.size(); ++i) {
        Value v;
        v.ind = ind[i];
        switch (r.columns[i].type) {
          case 5: v.text.assign(texts[i].begin(), texts[i].begin() + int(std::char_traits<char16_t>::length(texts[i].data()))); break;
          case 1: v.number = *reinterpret_cast<int16_t*>(&slots[i]); break;
          case 2: v.number = *reinterpret_cast<int32_t*>(&slots[i]); break;
          case 4: v.number = slots[i]; break;
          case 8: {
            HxShapeGetType(shapes[i], &v.shape_type);
            HxShapeEnvelope e{};
            if (HxShapeGetExtent(shapes[i], 0, &e) == 0) {
              v.x = e.minx;
              v.y = e.miny;
            }
            break;
          }
          default: break;
        }
        row[r.columns[i].name] = v;
      }
      r.rows.push_back(row);
    }
    if (r.describe != 0 || r.exec != 0 || (r.fetch != 0 && r.fetch != -4)) r.error = last_error();
    EXPECT_EQ(fn_.close(h, nullptr, final_close), 0);
    for (HxShape* s : shapes) HxShapeFree(s);
    HxCoordRefFree(cr);
    return r;
  }

  static std::string town_info() { return locator_info(town_locator()); }

  static inline std::string home_;
  static inline void* lib_ = nullptr;
  static inline SSA_FuncTable fn_{};
};

TEST_F(PlacesvcEntries, TheFirstInputChoosesTheFunction) {
  struct Case {
    std::vector<Input> inputs;
    int code;
    const char* message;
  } cases[] = {
      {{}, LE_INVALID_SSA_REQUEST, "Invalid parameters for LocationSSA"},
      {{std::string("1")}, LE_INVALID_SSA_REQUEST, "Invalid parameters for LocationSSA"},
      {{int16_t(1)}, LE_INVALID_SSA_REQUEST, "Invalid parameters for LocationSSA"},
      {{int32_t(0)}, LE_INVALID_SSA_SUBFUNCTION, "Invalid LocationSSA subfunction code"},
      {{int32_t(8)}, LE_INVALID_SSA_SUBFUNCTION, "Invalid LocationSSA subfunction code"},
      // The functions get the inputs after the first: each refuses to start without its LocatorInfo text.
      {{int32_t(1)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {{int32_t(3)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {{int32_t(4)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {{int32_t(5)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {{int32_t(6)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {{int32_t(7)}, LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
  };
  for (const Case& c : cases) {
    Result r = run(c.inputs);
    SCOPED_TRACE(::testing::Message() << "inputs " << c.inputs.size() << ", code " << c.code);
    EXPECT_EQ(r.init, c.code);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

TEST_F(PlacesvcEntries, MoreThanSixtyFourInputsAreDispatchedAlike) {
  // The locator manager reads its first three inputs: a validate with 62 more behaves as one with none.
  for (size_t extra : {size_t(0), size_t(61), size_t(62)}) {
    std::vector<Input> in = {int32_t(5), town_info(), int32_t(3), std::string("")};
    for (size_t k = 0; k < extra; ++k) in.push_back(std::string("x"));
    Result r = run(in);
    SCOPED_TRACE(in.size());
    EXPECT_EQ(r.init, 0) << r.error;
    EXPECT_EQ(r.exec, 0) << r.error;
    EXPECT_TRUE(r.rows.empty());
  }
}

TEST_F(PlacesvcEntries, SingleLocateGivesTheKnownAnswers) {
  const std::string info = town_info();
  auto locate = [&](const std::string& address, const std::string& city, const std::string& zip) {
    return run({int32_t(1), info, address, city, zip, std::string("IL")});
  };
  // Addresses drawn from every fifth segment, at their known positions.
  int checked = 0;
  for (size_t k = 0; k < town().segments.size(); k += 5) {
    const addrfind_test::TownSegment& s = town().segments[k];
    const int number = s.left_low + 20 + (s.fid % 25) * 2;
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, number, placesvc_test::kOffset);
    const std::string typed = std::to_string(number) + " " + addrfind_test::Town::street_text(s);
    Result r = locate(typed, s.city, std::to_string(s.zip));
    SCOPED_TRACE(typed + " | " + r.error);
    ASSERT_EQ(r.exec, 0);
    ASSERT_EQ(r.fetch, -4);
    ASSERT_EQ(r.rows.size(), 1u);
    auto& row = r.rows[0];
    EXPECT_EQ(row["Status"].text, "M");
    EXPECT_EQ(row["Score"].number, addrfind_test::full_score(s));
    EXPECT_EQ(row["Ref_ID"].number, s.fid);
    EXPECT_EQ(row["Side"].text, a.left ? "L" : "R");
    EXPECT_NEAR(row["X"].number, a.x, 1e-6);
    EXPECT_NEAR(row["Y"].number, a.y, 1e-6);
    EXPECT_EQ(row["Match_addr"].text, typed + ", " + s.city + ", " + std::to_string(s.zip) + ", IL");
    // The position also lands in the session's own shape.
    EXPECT_EQ(row["Shape"].ind, 2);
    EXPECT_EQ(row["Shape"].shape_type, 1);
    EXPECT_NEAR(row["Shape"].x, a.x, 1e-6);
    EXPECT_NEAR(row["Shape"].y, a.y, 1e-6);
    ++checked;
  }
  EXPECT_GE(checked, 50);
  // The typed variants with the scores the rules give.
  for (const addrfind_test::TownVariant& v : addrfind_test::town_variants(town())) {
    Result r = locate(v.address, v.city, v.with_zip ? std::to_string(v.seg->zip) : "");
    SCOPED_TRACE(std::string(v.address) + " | " + r.error);
    ASSERT_EQ(r.rows.size(), 1u);
    auto& row = r.rows[0];
    addrfind_test::expect_variant(v, row["Ref_ID"].number, row["Score"].number, row["X"].number, row["Y"].number,
                                  placesvc_test::kOffset);
  }
  // No match is an answer with no rows, not a failure.
  Result none = locate("12 Nowhere Ln", "Springfield", "62701");
  EXPECT_EQ(none.exec, 0) << none.error;
  EXPECT_EQ(none.fetch, -4);
  EXPECT_TRUE(none.rows.empty());
  // Texts typed 14 are taken as texts: the LocatorInfo and the address fields alike.
  const addrfind_test::TownSegment& first = town().segments[0];
  const std::string typed = std::to_string(first.left_low) + " " + addrfind_test::Town::street_text(first);
  Result national = run({int32_t(1), NText{info}, NText{typed}, NText{first.city},
                         NText{std::to_string(first.zip)}, NText{"IL"}});
  ASSERT_EQ(national.rows.size(), 1u) << national.error;
  EXPECT_EQ(national.rows[0]["Ref_ID"].number, first.fid);
  // Only the LocatorInfo text: the locator is asked with no address fields, which it refuses as no match.
  Result bare = run({int32_t(1), info});
  EXPECT_EQ(bare.init, 0) << bare.error;
  EXPECT_TRUE(bare.rows.empty());
}

TEST_F(PlacesvcEntries, ReverseLocateGivesTheAddressAtAKnownPoint) {
  HxShape* point = placesvc_test::degree_shape();
  ASSERT_NE(point, nullptr);
  int checked = 0;
  for (size_t k = 0; k < town().segments.size(); k += 7) {
    const addrfind_test::TownSegment& s = town().segments[k];
    const int number = s.left_low + 20 + (s.fid % 25) * 2;
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, number, placesvc_test::kOffset);
    const HxPoint p{a.x, a.y};
    ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, point), 0);
    Result r = run({int32_t(6), town_info(), static_cast<const HxShape*>(point), int16_t(0)});
    SCOPED_TRACE(std::to_string(number) + " " + addrfind_test::Town::street_text(s) + " | " + r.error);
    ASSERT_EQ(r.init, 0);
    ASSERT_EQ(r.columns.size(), 5u);
    EXPECT_EQ(r.columns[0].name, "Shape");
    EXPECT_EQ(r.columns[1].name, "Address");
    EXPECT_EQ(r.columns[4].name, "State");
    ASSERT_EQ(r.rows.size(), 1u);
    auto& row = r.rows[0];
    EXPECT_EQ(row["Address"].text, std::to_string(number) + " " + addrfind_test::Town::street_text(s));
    EXPECT_NEAR(row["Shape"].x, a.x, 1e-6);
    EXPECT_NEAR(row["Shape"].y, a.y, 1e-6);
    ++checked;
  }
  EXPECT_GE(checked, 30);
  // Inputs other than (text, shape, small integer) are refused.
  struct Bad {
    std::vector<Input> inputs;
  } bad[] = {
      {{int32_t(6), town_info(), static_cast<const HxShape*>(point)}},
      {{int32_t(6), town_info(), std::string("POINT (1 2)"), int16_t(0)}},
      {{int32_t(6), town_info(), static_cast<const HxShape*>(point), int32_t(0)}},
  };
  for (const Bad& b : bad) EXPECT_EQ(run(b.inputs).init, LE_INVALID_SSA_PARAMETER);
  HxShapeFree(point);
}

TEST_F(PlacesvcEntries, LocatorInputsAndSampleShape) {
  Result inputs = run({int32_t(3), town_info(), int32_t(17)});
  ASSERT_EQ(inputs.exec, 0) << inputs.error;
  ASSERT_EQ(inputs.columns.size(), 4u);
  EXPECT_EQ(inputs.columns[0].name, "Name");
  EXPECT_EQ(inputs.columns[2].type, 2);
  struct Field {
    const char* name;
    int required, size;
  } fields[] = {{"Address", 1, 100}, {"City", 0, 40}, {"ZIP", 0, 10}, {"State", 0, 4}};
  ASSERT_EQ(inputs.rows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto& row = inputs.rows[i];
    EXPECT_EQ(row["Name"].text, fields[i].name);
    EXPECT_EQ(row["Required"].number, fields[i].required);
    EXPECT_EQ(row["Size"].number, fields[i].size);
    EXPECT_EQ(row["Alias"].ind, 2);
  }
  // A runtime id that is not an integer is refused.
  EXPECT_EQ(run({int32_t(3), town_info(), std::string("17")}).init, -1);

  Result shape = run({int32_t(4), town_info()});
  ASSERT_EQ(shape.exec, 0) << shape.error;
  ASSERT_EQ(shape.columns.size(), 1u);
  EXPECT_EQ(shape.columns[0].name, "SampleShape");
  ASSERT_EQ(shape.rows.size(), 1u);
  // The town's locator gives points: the sample is the lower-left corner of its reference's extent.
  EXPECT_EQ(shape.rows[0]["SampleShape"].shape_type, 1);
}

TEST_F(PlacesvcEntries, LongFieldNamesAreCutToTheirColumns) {
  // The town's first field renamed to 40 characters: a description row keeps 32 of them, a reverse-locate column
  // name 31.
  const std::string long_name(40, 'A');
  Pairs pairs = town_locator();
  for (auto& p : pairs)
    if (p.first == "Fields" && p.second == "Address") p.second = long_name;
  Result inputs = run({int32_t(3), locator_info(pairs)});
  ASSERT_EQ(inputs.rows.size(), 4u) << inputs.error;
  EXPECT_EQ(inputs.rows[0]["Name"].text, long_name.substr(0, 32));
  HxShape* point = placesvc_test::degree_shape();
  ASSERT_NE(point, nullptr);
  const HxPoint p{addrfind_test::Town::kOriginX, addrfind_test::Town::kOriginY};
  ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, point), 0);
  Result reverse = run({int32_t(6), locator_info(pairs), static_cast<const HxShape*>(point), int16_t(0)});
  HxShapeFree(point);
  ASSERT_EQ(reverse.init, 0) << reverse.error;
  ASSERT_EQ(reverse.columns.size(), 5u);
  EXPECT_EQ(reverse.columns[1].name, long_name.substr(0, 31));
}

TEST_F(PlacesvcEntries, ExpressionsGiveOneColumnEachInInputOrder) {
  const std::string funcs = locator_info({{"RD.Func", "SX,Builtin,SX"}});
  Result r = run({int32_t(7), funcs, std::string("@SX(ROBERT)"), std::string("plain text")});
  ASSERT_EQ(r.init, 0) << r.error;
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(r.columns[0].name, "Expr0");
  EXPECT_EQ(r.columns[1].name, "Expr1");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0]["Expr0"].text, "R163");
  EXPECT_EQ(r.rows[0]["Expr1"].text, "plain text");
  // No expressions: one empty row. An expression that is not a text is refused with its text.
  EXPECT_EQ(run({int32_t(7), funcs}).rows.size(), 1u);
  Result number = run({int32_t(7), funcs, int32_t(5)});
  EXPECT_EQ(number.init, -1);
  EXPECT_FALSE(number.error.empty());
}

// Its own suite, which the ThreadSanitizer stage runs too.
class PlacesvcThreads : public PlacesvcEntries {};

TEST_F(PlacesvcThreads, ThreadsLocateAtOnceEachWithItsOwnInstance) {
  // Sessions run on threads of one process in direct connect: each thread starts and ends its own instance, the
  // first start and the last stop of the engine among them.
  const std::string info = town_info();
  const addrfind_test::TownSegment& s = town().segments[7];
  const int number = s.left_low + 2;
  const std::string typed = std::to_string(number) + " " + addrfind_test::Town::street_text(s);
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        Result r = run({int32_t(1), info, typed, s.city, std::to_string(s.zip), std::string("IL")});
        if (r.rows.size() == 1 && r.rows[0]["Ref_ID"].number == s.fid) ++found[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < found.size(); ++t) EXPECT_EQ(found[t], 3) << "thread " << t;
}

TEST_F(PlacesvcEntries, LocatorManagerOperations) {
  const std::string info = town_info();
  struct Case {
    std::vector<Input> inputs;
    int init, exec;
  } cases[] = {
      {{int32_t(5), info}, 0, 0},                                    // one input: define
      {{int32_t(5), info, int32_t(0)}, 0, 0},                        // define
      {{int32_t(5), info, int32_t(2), std::string("town")}, 0, 0},   // refresh
      {{int32_t(5), info, int32_t(3)}, 0, 0},                        // validate
      {{int32_t(5), info, int32_t(4), std::string("town2")}, 0, 0},  // rename: no storage to rename
      {{int32_t(5), info, int32_t(5), std::string("bob")}, 0, 0},    // grant: no storage or tables to grant on
      {{int32_t(5), info, int32_t(6), std::string("bob")}, 0, 0},    // revoke
      {{int32_t(5), info, int32_t(1)}, 0, 0},                        // delete
      {{int32_t(5), info, int32_t(4)}, 0, LE_INVALID_SSA_PARAMETER},  // rename to no name
      {{int32_t(5), info, int32_t(5)}, 0, LE_INVALID_SSA_PARAMETER},  // grant to nobody
      {{int32_t(5), info, int32_t(7)}, 0, LE_INVALID_LOCMGR_SUBFUNCTION},
      {{int32_t(5), info, std::string("0")}, -1, 0},
      {{int32_t(5), locator_info(town_locator("missing.via"))}, 0, LE_EDGEACG_CANNOT_LOAD_EDG_FILE},
      {{int32_t(5), std::string("Ref.File=town.via")}, LE_INVALID_LOCATORINFO_STRING, 0},
  };
  for (const Case& c : cases) {
    Result r = run(c.inputs);
    SCOPED_TRACE(::testing::Message() << "inputs " << c.inputs.size() << " | " << r.error);
    EXPECT_EQ(r.init, c.init);
    if (r.init != 0) continue;
    EXPECT_EQ(r.exec, c.exec);
    EXPECT_TRUE(r.rows.empty());
  }
  Result bad = run({int32_t(5), info, int32_t(7)});
  EXPECT_NE(bad.error.find("Invalid build locator subfunction code"), std::string::npos) << bad.error;
}

TEST_F(PlacesvcEntries, FilesNamedByAClientStayInsideTheHomePath) {
  const Pairs town = town_locator();
  struct Case {
    const char* property;
    const char* value;
    int code;
  } cases[] = {
      {"Ref.File", "/etc/passwd", LE_INVALID_SSA_PARAMETER},
      {"Ref.File", "../town.via", LE_INVALID_SSA_PARAMETER},
      {"Ref.File", "sub/../../etc/town.via", LE_INVALID_SSA_PARAMETER},
      {"Ref.File", "$TZEHOME/etc/town.via", LE_INVALID_SSA_PARAMETER},
      {"Ref.File", "%TZEHOME%/etc/town.via", LE_INVALID_SSA_PARAMETER},
      {"DefaultPath", "/tmp", LE_INVALID_SSA_PARAMETER},
      {"DefaultPath", "..", LE_INVALID_SSA_PARAMETER},
      {"GeocodePath", "/usr/share", LE_INVALID_SSA_PARAMETER},
      {"GeocodePath", "../geocode", LE_INVALID_SSA_PARAMETER},
      // Relative names are taken inside the home path: etc/ for the street file, the home for the rules.
      {"DefaultPath", "", 0},
      {"GeocodePath", "geocode", 0},
  };
  for (const Case& c : cases) {
    Result r = run({int32_t(5), locator_info(with(town, c.property, c.value)), int32_t(3)});
    SCOPED_TRACE(std::string(c.property) + " = " + c.value + " | " + r.error);
    EXPECT_EQ(r.init, c.code);
    // A refusal names the property and its value as the client gave them.
    if (c.code != 0) {
      const std::string named = std::string(c.property) + " = " + c.value + ": outside the " +
                                (std::string(c.property) == "GeocodePath" ? "home path" : "locator's reference folder");
      const std::string said = "Invalid LocationSSA parameter, reason: Invalid property value: \"" + named + "\"";
      EXPECT_NE(r.error.find(said), std::string::npos);
    }
    if (c.code == 0) {
      // The define reads the street file where the relative names lead.
      EXPECT_EQ(run({int32_t(5), locator_info(with(town, c.property, c.value))}).exec, 0);
    }
  }
  // The street file in a folder of etc/.
  std::filesystem::create_directories(home_ + "/etc/streets");
  std::filesystem::copy_file(home_ + "/etc/town.via", home_ + "/etc/streets/town.via",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(run({int32_t(5), locator_info(with(town, "DefaultPath", "streets"))}).exec, 0);
  EXPECT_EQ(run({int32_t(5), locator_info(with(town, "Ref.File", "streets/town.via"))}).exec, 0);
  EXPECT_EQ(run({int32_t(5), locator_info(with(with(town, "DefaultPath", "nowhere"), "Ref.File", "town.via"))}).exec,
            LE_EDGEACG_CANNOT_LOAD_EDG_FILE);
}

// A client sends the same LocatorInfo at every locate; what the text names on disk is still checked at each one, and
// another text is another locator.
TEST_F(PlacesvcEntries, TheSameLocatorInfoAgainSeesItsFilesAndDefinitionChange) {
  namespace fs = std::filesystem;
  const addrfind_test::TownSegment& s = town().segments[3];
  const int number = s.left_low + 20;
  const std::string typed = std::to_string(number) + " " + addrfind_test::Town::street_text(s);
  const std::string link = home_ + "/etc/kept.via";
  fs::remove(link);
  fs::create_symlink("town.via", link);
  const Pairs kept = with(town_locator(), "Ref.File", "kept.via");
  // Closes that are not final keep the thread's instance, and with it what it keeps, as a session does.
  auto locate = [&](const Pairs& pairs, int final_close = 0) {
    return run({int32_t(1), locator_info(pairs), typed, s.city, std::to_string(s.zip), std::string("IL")},
               final_close);
  };
  auto position = [&](const Result& r, double offset) {
    SCOPED_TRACE(r.error);
    ASSERT_EQ(r.rows.size(), 1u);
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, number, offset);
    auto row = r.rows[0];
    EXPECT_EQ(row["Ref_ID"].number, s.fid);
    EXPECT_NEAR(row["X"].number, a.x, 1e-9);
    EXPECT_NEAR(row["Y"].number, a.y, 1e-9);
  };
  auto repoint = [&](const std::string& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
  };
  position(locate(kept), placesvc_test::kOffset);
  LE_INSTANCE* instance = nullptr;
  ASSERT_EQ(LE_find_active_instance(&instance), 0);
  position(locate(kept), placesvc_test::kOffset);
  LE_INSTANCE* still = nullptr;
  ASSERT_EQ(LE_find_active_instance(&still), 0);
  ASSERT_EQ(still, instance);  // the same instance: the second locate was answered from what it kept
  // The link re-pointed at nothing: the locator is told of the file it cannot read.
  repoint("missing.via");
  Result missing = locate(kept);
  EXPECT_EQ(missing.init == 0 ? missing.exec : missing.init, LE_EDGEACG_CANNOT_LOAD_EDG_FILE) << missing.error;
  EXPECT_TRUE(missing.rows.empty());
  repoint("town.via");
  position(locate(kept), placesvc_test::kOffset);
  position(locate(kept), placesvc_test::kOffset);
  // Re-pointed at a copy outside the home path: the same text is refused.
  char tmpl[] = "/tmp/placesvc_outside_XXXXXX";
  const std::string outside = mkdtemp(tmpl);
  fs::copy_file(home_ + "/etc/town.via", outside + "/town.via");
  repoint(outside + "/town.via");
  Result refused = locate(kept);
  EXPECT_EQ(refused.init, LE_INVALID_SSA_PARAMETER) << refused.error;
  EXPECT_TRUE(refused.rows.empty());
  // And back at the town's file: found as before.
  repoint("town.via");
  position(locate(kept), placesvc_test::kOffset);
  // The locator redefined (another side offset), then as it was: each text gives its own positions.
  position(locate(with(kept, "SideOffset", std::to_string(2 * placesvc_test::kOffset))), 2 * placesvc_test::kOffset);
  position(locate(kept, 1), placesvc_test::kOffset);
  fs::remove(link);
  fs::remove_all(outside);
}

TEST_F(PlacesvcEntries, AFinalCloseKeepsTheInstanceWhileAHandleStillUsesIt) {
  // A close that is not final keeps the thread's instance with its cached locators.
  LE_INSTANCE* instance = nullptr;
  ASSERT_EQ(run({int32_t(3), town_info()}, 0).rows.size(), 4u);
  ASSERT_EQ(LE_find_active_instance(&instance), 0);
  LE_INSTANCE* kept = instance;
  ASSERT_EQ(run({int32_t(3), town_info()}, 0).rows.size(), 4u);
  ASSERT_EQ(LE_find_active_instance(&instance), 0);
  EXPECT_EQ(instance, kept);

  Inputs in({int32_t(3), town_info()});
  SV_SSAStreamInfo info{};
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(fn_.init(&first, nullptr, 2, in.desc.data(), in.values.data(), 0, nullptr, &info, nullptr), 0);
  ASSERT_EQ(fn_.init(&second, nullptr, 2, in.desc.data(), in.values.data(), 0, nullptr, &info, nullptr), 0);
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  ASSERT_EQ(fn_.describe(second, nullptr, &n, &defs), 0);
  ASSERT_EQ(n, 4);
  ASSERT_EQ(fn_.close(first, nullptr, 1), 0);
  ASSERT_EQ(LE_find_active_instance(&instance), 0);
  // The second handle still locates through the instance and its cached locator.
  ASSERT_EQ(fn_.exec(second, nullptr, nullptr, nullptr), 0) << last_error();
  std::vector<char16_t> name(33), alias(33);
  int16_t required = 0;
  int32_t size = 0;
  int16_t ind[4] = {};
  void* values[] = {name.data(), &required, &size, alias.data()};
  ASSERT_EQ(fn_.fetch(second, nullptr, values, ind), 0);
  EXPECT_EQ(std::u16string(name.data()), u"Address");
  EXPECT_EQ(ind[0], 2);
  // The last handle's close ends the instance the first close asked to end.
  ASSERT_EQ(fn_.close(second, nullptr, 0), 0);
  EXPECT_NE(LE_find_active_instance(&instance), 0);
  EXPECT_EQ(fn_.free_description(defs), 0);
}

}  // namespace
