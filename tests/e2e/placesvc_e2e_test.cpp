// placesvc_e2e_test.cpp: the location server functions through the listener, a session and the client calls alone,
// on the test town laid into the instance's home: a street locator defined, its inputs and shape described, the
// town's addresses and typed variants located with their known answers, known points reverse-located, expressions
// evaluated, the locator validated, refreshed, renamed, granted, revoked and deleted; and the refusals a client
// gets (files outside the home path, a missing street file, an unknown operation); a stored locator's storage
// granted to and revoked from a second user, who cannot grant on it, then renamed and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "placecore/le_base.h"
#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "server/plugin_api.h"
#include "test_query_session.h"
#include "town_locator.h"
#include "town_variant_scores.h"
#include "tze/tze_client_location.h"

using pelmar::testing::QuerySession;

namespace {

namespace fs = std::filesystem;
using placesvc_test::locator_info;
using placesvc_test::town_locator;
using placesvc_test::with;

class LocationFunctions : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_town_home(inst.home, town, ADDRFIND_GEOCODE_DIR), "");
    info = locator_info(town_locator());
    open_stream();
  }

  TZ_EXTENDED_ERROR ext_error() {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    return xe;
  }

  // Every row of the function started on the stream: each column's text, number or first point by its name.
  struct Value {
    std::string text;
    double number = 0;
    double x = 0, y = 0;
    bool null = false;
  };
  std::vector<std::map<std::string, Value>> rows(int* end = nullptr) {
    std::vector<std::map<std::string, Value>> out;
    if (TZ_stream_execute_ssa(stream) != 0) {
      ADD_FAILURE() << stream_error();
      return out;
    }
    const int n = TZ_stream_num_result_columns(stream);
    std::vector<_DB_ColumnDefinition> defs(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) EXPECT_EQ(TZ_stream_describe_column(stream, c + 1, &defs[size_t(c)]), 0);
    int rc = 0;
    while ((rc = TZ_stream_fetch(stream)) == 0) {
      std::map<std::string, Value> row;
      for (int c = 0; c < n; ++c) {
        const _DB_ColumnDefinition& d = defs[size_t(c)];
        Value v;
        int got = 0;
        switch (d.type) {
          case 1: {
            int16_t s = 0;
            got = TZ_stream_get_smallint(stream, c + 1, &s);
            v.number = s;
            break;
          }
          case 2: {
            int32_t i = 0;
            got = TZ_stream_get_integer(stream, c + 1, &i);
            v.number = i;
            break;
          }
          case 4: got = TZ_stream_get_double(stream, c + 1, &v.number); break;
          case 5: {
            char buf[512] = "";
            got = TZ_stream_get_string(stream, c + 1, buf, sizeof buf);
            v.text = buf;
            break;
          }
          case 8: {
            HxShape* s = shape_on(c + 1);
            got = TZ_stream_get_shape(stream, c + 1, s);
            HxShapeEnvelope e{};
            if (got == 0 && HxShapeGetExtent(s, 0, &e) == 0) {
              v.x = e.minx;
              v.y = e.miny;
            }
            break;
          }
          default: break;
        }
        v.null = got == -1004;
        if (got != 0 && !v.null) ADD_FAILURE() << "column " << c + 1 << ": " << got;
        row[pelmar::testing::narrow(d.name)] = v;
      }
      out.push_back(row);
    }
    if (end != nullptr) *end = rc;
    EXPECT_EQ(rc, TZE_FINISHED) << stream_error();
    return out;
  }

  std::vector<std::map<std::string, Value>> locate(const std::string& address, const std::string& city,
                                                   const std::string& zip) {
    const char* fields[] = {address.c_str(), city.c_str(), zip.c_str(), "IL"};
    if (TZ_locate_address(stream, info.c_str(), 4, fields) != 0) {
      ADD_FAILURE() << address << ": " << stream_error();
      return {};
    }
    return rows();
  }

  addrfind_test::Town town;
  std::string info;
};

TEST_F(LocationFunctions, ALocatorDefinedDescribedUsedAndManagedThroughASession) {
  ASSERT_EQ(TZ_locator_manage(stream, info.c_str(), TZ_LOCATOR_DEFINE, nullptr), 0) << stream_error();
  ASSERT_EQ(TZ_locator_manage(stream, info.c_str(), TZ_LOCATOR_VALIDATE, nullptr), 0) << stream_error();

  // Its inputs and its shape.
  ASSERT_EQ(TZ_locator_describe_inputs(stream, info.c_str()), 0) << stream_error();
  auto inputs = rows();
  ASSERT_EQ(inputs.size(), 4u);
  const char* names[] = {"Address", "City", "ZIP", "State"};
  const int sizes[] = {100, 40, 10, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inputs[i]["Name"].text, names[i]);
    EXPECT_EQ(inputs[i]["Required"].number, i == 0 ? 1 : 0);
    EXPECT_EQ(inputs[i]["Size"].number, sizes[i]);
  }
  ASSERT_EQ(TZ_locator_describe_shape(stream, info.c_str()), 0) << stream_error();
  auto sample = rows();
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_FALSE(sample[0]["SampleShape"].null);

  // Every other segment's addresses at their known positions, through the one stream.
  int checked = 0;
  for (size_t k = 0; k < town.segments.size(); k += 2) {
    const addrfind_test::TownSegment& s = town.segments[k];
    const int number = s.left_low + 20 + (s.fid % 25) * 2;
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, number, placesvc_test::kOffset);
    const std::string typed = std::to_string(number) + " " + addrfind_test::Town::street_text(s);
    auto found = locate(typed, s.city, std::to_string(s.zip));
    SCOPED_TRACE(typed);
    ASSERT_EQ(found.size(), 1u);
    auto& row = found[0];
    EXPECT_EQ(row["Status"].text, "M");
    EXPECT_EQ(row["Score"].number, 100);
    EXPECT_EQ(row["Ref_ID"].number, s.fid);
    EXPECT_EQ(row["Side"].text, a.left ? "L" : "R");
    EXPECT_NEAR(row["X"].number, a.x, 1e-6);
    EXPECT_NEAR(row["Y"].number, a.y, 1e-6);
    EXPECT_NEAR(row["Shape"].x, a.x, 1e-6);
    EXPECT_NEAR(row["Shape"].y, a.y, 1e-6);
    EXPECT_EQ(row["Match_addr"].text.substr(0, typed.size()), typed);
    ++checked;
  }
  EXPECT_EQ(checked, int(town.segments.size() + 1) / 2);
  // The address locator's table of variants, with the same scores and positions.
  const auto variants = addrfind_test::town_variants(town);
  ASSERT_FALSE(variants.empty());
  for (const addrfind_test::TownVariant& v : variants) {
    auto found = locate(v.address, v.city, v.with_zip ? std::to_string(v.seg->zip) : "");
    SCOPED_TRACE(v.address);
    ASSERT_EQ(found.size(), 1u);
    auto& row = found[0];
    addrfind_test::expect_variant(v, row["Ref_ID"].number, row["Score"].number, row["X"].number, row["Y"].number,
                                  placesvc_test::kOffset);
  }
  // An address on no street: no rows and no error.
  EXPECT_TRUE(locate("12 Nowhere Ln", "Springfield", "62701").empty());

  // Known points back to their addresses.
  HxCoordRef* degrees = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&degrees), 0);
  ASSERT_EQ(HxCoordRefSetById(degrees, 4326), 0);
  HxShapeEnvelope env{-200, -100, 200, 100};
  ASSERT_EQ(HxCoordRefSetXYByEnvelope(degrees, &env), 0);
  HxShape* point = nullptr;
  ASSERT_EQ(HxShapeCreate(degrees, &point), 0);
  HxCoordRefFree(degrees);
  int reversed = 0;
  for (size_t k = 1; k < town.segments.size(); k += 5) {
    const addrfind_test::TownSegment& s = town.segments[k];
    const int number = s.left_low + 20 + (s.fid % 25) * 2;
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, number, placesvc_test::kOffset);
    const HxPoint p{a.x, a.y};
    ASSERT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, point), 0);
    ASSERT_EQ(TZ_reverse_locate(stream, info.c_str(), point, 0), 0) << stream_error();
    auto found = rows();
    SCOPED_TRACE(std::to_string(number) + " " + addrfind_test::Town::street_text(s));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["Address"].text, std::to_string(number) + " " + addrfind_test::Town::street_text(s));
    EXPECT_NEAR(found[0]["Shape"].x, a.x, 1e-6);
    EXPECT_NEAR(found[0]["Shape"].y, a.y, 1e-6);
    ++reversed;
  }
  HxShapeFree(point);
  EXPECT_GE(reversed, 50);

  // The stored locator's operations.
  for (int op : {TZ_LOCATOR_REFRESH, TZ_LOCATOR_RENAME, TZ_LOCATOR_GRANT, TZ_LOCATOR_REVOKE, TZ_LOCATOR_DELETE}) {
    const char* arg = op == TZ_LOCATOR_REFRESH ? "town" : op == TZ_LOCATOR_RENAME ? "town2" : "reader";
    EXPECT_EQ(TZ_locator_manage(stream, info.c_str(), op, arg), 0) << op << ": " << stream_error();
  }
}

TEST_F(LocationFunctions, ExpressionsAreEvaluatedIntoOneRow) {
  const std::string funcs = locator_info({{"RD.Func", "SX,Builtin,SX"}, {"RD.Func", "Min,Builtin,Minimum"}});
  const char* expressions[] = {"@SX(ROBERT)", "@Min(12,x,7)", "plain text"};
  ASSERT_EQ(TZ_evaluate_expressions(stream, funcs.c_str(), 3, expressions), 0) << stream_error();
  ASSERT_EQ(TZ_stream_num_result_columns(stream), 3);
  _DB_ColumnDefinition def{};
  ASSERT_EQ(TZ_stream_describe_column(stream, 2, &def), 0);
  EXPECT_EQ(pelmar::testing::narrow(def.name), "Expr1");
  EXPECT_EQ(def.type, 2);
  auto found = rows();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["Expr0"].text, "R163");
  EXPECT_EQ(found[0]["Expr1"].number, 7);
  EXPECT_EQ(found[0]["Expr2"].text, "plain text");
  // A function the properties do not bind is the evaluator's refusal, with its code.
  const char* unknown[] = {"@Nope(x)"};
  EXPECT_EQ(TZ_evaluate_expressions(stream, funcs.c_str(), 1, unknown), -188);
  EXPECT_EQ(ext_error().dbms_error, LE_TZEACG_INVALID_EXPR);
}

TEST_F(LocationFunctions, RefusalsReachTheClientWithTheirCodes) {
  struct Case {
    std::string info;
    int32_t operation;
    int code;
    const char* text;  // part of the function's error text
  } cases[] = {
      {locator_info(with(town_locator(), "Ref.File", "/etc/passwd")), TZ_LOCATOR_DEFINE, LE_INVALID_SSA_PARAMETER,
       "Invalid LocationSSA parameter"},
      {locator_info(with(town_locator(), "Ref.File", "../etc/town.via")), TZ_LOCATOR_DEFINE,
       LE_INVALID_SSA_PARAMETER, "Invalid LocationSSA parameter"},
      {locator_info(with(town_locator(), "DefaultPath", "/tmp")), TZ_LOCATOR_DEFINE, LE_INVALID_SSA_PARAMETER,
       "Invalid LocationSSA parameter"},
      {locator_info(with(town_locator(), "Ref.File", "missing.via")), TZ_LOCATOR_DEFINE,
       LE_EDGEACG_CANNOT_LOAD_EDG_FILE, "missing.via"},
      {info, 7, LE_INVALID_LOCMGR_SUBFUNCTION, "Invalid build locator subfunction code"},
      {"Ref.File=town.via", TZ_LOCATOR_DEFINE, LE_INVALID_LOCATORINFO_STRING, "LocatorInfo string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TZ_locator_manage(stream, c.info.c_str(), c.operation, nullptr), -188);
    TZ_EXTENDED_ERROR xe = ext_error();
    EXPECT_EQ(xe.dbms_error, c.code);
    // A refused start has the session's message first and the function's text after it.
    const std::string text = std::string(xe.err_msg1) + " | " + xe.err_msg2;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  // The stream serves the next function after each refusal.
  ASSERT_EQ(TZ_locator_describe_inputs(stream, info.c_str()), 0) << stream_error();
  EXPECT_EQ(rows().size(), 4u);
  // A client call checks its own arguments.
  EXPECT_EQ(TZ_locate_address(stream, nullptr, 0, nullptr), TZE_INVALID_POINTER);
  EXPECT_EQ(TZ_reverse_locate(stream, info.c_str(), nullptr, 0), TZE_INVALID_POINTER);
  EXPECT_EQ(TZ_evaluate_expressions(stream, info.c_str(), -1, nullptr), TZE_INVALID_PARAM_VALUE);
}

// An empty locator storage "<name>_lox" made through the engine's database environment on the client's own
// connection, as a locator's build makes it.
int make_locator_storage(TZ_CONNECTION* conn, const char* name) {
  int rc = LE_init();
  if (rc != 0) return rc;
  LE_INSTANCE* le = nullptr;
  rc = LE_instance_init(&le);
  if (rc == 0) rc = LE_set_instance_attr(le, &LE_ENV_CONNECTION, conn);
  SV_SSAStreamInfo info{};  // the base state
  if (rc == 0) rc = LE_set_instance_attr(le, &LE_ENV_SSA_STREAM_INFO, &info);
  IDBEnv* env = nullptr;
  IStorageManager* manager = nullptr;
  IStorage* storage = nullptr;
  if (rc == 0)
    rc = LE_create_instance_from_lib("addrfind", &CLSID_TzeDBEnv, &IID_IDBEnv, reinterpret_cast<void**>(&env));
  if (rc == 0) rc = IDBEnv_init(env, le, 0, nullptr, "");
  if (rc == 0) rc = IDBEnv_query_interface(env, &IID_IStorageManager, reinterpret_cast<void**>(&manager));
  if (rc == 0) rc = IStorageManager_open_storage(manager, name, 2, &storage);
  if (rc == 0) rc = IStorage_close(storage);
  if (storage != nullptr) IStorage_release(storage);
  if (manager != nullptr) IStorageManager_release(manager);
  if (env != nullptr) IDBEnv_release(env);
  if (le != nullptr) LE_instance_done(le);
  LE_done();
  return rc;
}

TEST_F(LocationFunctions, AStoredLocatorsStorageIsGrantedRevokedRenamedAndDeleted) {
  ASSERT_EQ(make_locator_storage(conn, "townloc"), 0);
  auto stored = [&](const std::string& name) {
    return locator_info(with(with(with(with(town_locator(), "RD.LocatorIndex", ""), "SafeLocatorName", name),
                                  "DBEnv.Library", "addrfind"),
                             "DBEnv.CLSID", "{78E9FDDC-001A-11D4-AB58-00C04FA379E3}"));
  };
  pelmar::testing::TestRole reader("placesvc_reader");
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + reader.name() + "\"");
  // The role goes before the database: whatever the test left granted to it goes first.
  struct Ungrant {
    pelmar::testing::Instance& inst;
    std::string schema, role;
    ~Ungrant() {
      inst.db.exec("DROP TABLE IF EXISTS " + schema + ".townloc_lox, " + schema + ".townloc2_lox");
      inst.db.exec("REVOKE USAGE ON SCHEMA " + schema + " FROM \"" + role + "\"");
    }
  } ungrant{inst, schema, reader.name()};
  auto may_read = [&](const std::string& table) {
    return one("SELECT has_table_privilege('" + reader.name() + "', '" + schema + "." + table + "', 'SELECT')::int");
  };
  ASSERT_EQ(may_read("townloc_lox"), "0");
  ASSERT_EQ(TZ_locator_manage(stream, stored("townloc").c_str(), TZ_LOCATOR_GRANT, reader.name().c_str()), 0)
      << stream_error();
  EXPECT_EQ(may_read("townloc_lox"), "1");

  // The reader may read the storage but not hand it on, nor take the grant back.
  TZ_CONNECTION* other = client(reader.name(), reader.password());
  ASSERT_NE(other, nullptr);
  TZ_STREAM* other_stream = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &other_stream), 0);
  const std::string owned = stored(user + ".townloc");
  EXPECT_EQ(TZ_locator_manage(other_stream, owned.c_str(), TZ_LOCATOR_GRANT, "public"), -188);
  TZ_EXTENDED_ERROR refused{};
  TZ_stream_get_ext_error(other_stream, &refused);
  EXPECT_EQ(refused.dbms_error, TZE_INVALID_GRANT_REVOKE) << refused.err_msg1 << " | " << refused.err_msg2;
  EXPECT_EQ(TZ_locator_manage(other_stream, owned.c_str(), TZ_LOCATOR_REVOKE, reader.name().c_str()), -188);
  EXPECT_EQ(may_read("townloc_lox"), "1");
  EXPECT_EQ(one("SELECT has_table_privilege('public', '" + schema + ".townloc_lox', 'SELECT')::int"), "0");
  TZ_stream_free(other_stream);
  TZ_connection_free(other);

  ASSERT_EQ(TZ_locator_manage(stream, stored("townloc").c_str(), TZ_LOCATOR_REVOKE, reader.name().c_str()), 0)
      << stream_error();
  EXPECT_EQ(may_read("townloc_lox"), "0");
  ASSERT_EQ(TZ_locator_manage(stream, stored("townloc").c_str(), TZ_LOCATOR_RENAME, "townloc2"), 0) << stream_error();
  EXPECT_EQ(one("SELECT string_agg(tablename, ',') FROM pg_tables WHERE tablename LIKE 'townloc%'"), "townloc2_lox");
  ASSERT_EQ(TZ_locator_manage(stream, stored("townloc2").c_str(), TZ_LOCATOR_DELETE, nullptr), 0) << stream_error();
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'townloc%'"), "0");
}

}  // namespace
