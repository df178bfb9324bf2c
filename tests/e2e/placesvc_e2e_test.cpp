// placesvc_e2e_test.cpp: the location server functions through the listener, a session and the client calls alone,
// on the test town laid into the instance's home: a street locator defined, its inputs and shape described, the
// town's addresses and typed variants located with their known answers, known points reverse-located, expressions
// evaluated, the locator validated, refreshed, renamed, granted, revoked and deleted; and the refusals a client
// gets (files outside the home path, a missing street file, an unknown operation); a stored locator's storage
// granted to and revoked from a second user, who cannot grant on it, then renamed and deleted; and the town as the
// user's versioned street layer through a table locator: the same answers, a table located at a version, and a
// second user refused what it may not read or write.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "hx/hx.h"
#include "placecore/le_base.h"
#include "placecore/le_com.h"
#include "placecore/le_engine.h"
#include "placecore/le_objects.h"
#include "server/plugin_api.h"
#include "test_query_session.h"
#include "town_layer.h"
#include "town_locator.h"
#include "town_variant_scores.h"
#include "tze/tze_client_geocode.h"
#include "tze/tze_client_location.h"

using pelmar::testing::QuerySession;

namespace {

namespace fs = std::filesystem;
using placesvc_test::locator_info;
using placesvc_test::town_locator;
using placesvc_test::with;

// A client of the location functions on a session fixture's stream: the rows of a started function and the
// candidates of a located address.
template <class Session>
class FunctionClient : public Session {
 protected:
  TZ_EXTENDED_ERROR ext_error() {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(this->stream, &xe);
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
    if (TZ_stream_execute_ssa(this->stream) != 0) {
      ADD_FAILURE() << this->stream_error();
      return out;
    }
    const int n = TZ_stream_num_result_columns(this->stream);
    std::vector<_DB_ColumnDefinition> defs(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) EXPECT_EQ(TZ_stream_describe_column(this->stream, c + 1, &defs[size_t(c)]), 0);
    int rc = 0;
    while ((rc = TZ_stream_fetch(this->stream)) == 0) {
      std::map<std::string, Value> row;
      for (int c = 0; c < n; ++c) {
        const _DB_ColumnDefinition& d = defs[size_t(c)];
        Value v;
        int got = 0;
        switch (d.type) {
          case 1: {
            int16_t s = 0;
            got = TZ_stream_get_smallint(this->stream, c + 1, &s);
            v.number = s;
            break;
          }
          case 2: {
            int32_t i = 0;
            got = TZ_stream_get_integer(this->stream, c + 1, &i);
            v.number = i;
            break;
          }
          case 4: got = TZ_stream_get_double(this->stream, c + 1, &v.number); break;
          case 5: {
            char buf[512] = "";
            got = TZ_stream_get_string(this->stream, c + 1, buf, sizeof buf);
            v.text = buf;
            break;
          }
          case 8: {
            HxShape* s = this->shape_on(c + 1);
            got = TZ_stream_get_shape(this->stream, c + 1, s);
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
    EXPECT_EQ(rc, TZE_FINISHED) << this->stream_error();
    return out;
  }

  // The candidates of one address located with the locator `info` describes.
  std::vector<std::map<std::string, Value>> locate_with(const std::string& info, const std::string& address,
                                                        const std::string& city, const std::string& zip) {
    const char* fields[] = {address.c_str(), city.c_str(), zip.c_str(), "IL"};
    if (TZ_locate_address(this->stream, info.c_str(), 4, fields) != 0) {
      ADD_FAILURE() << address << ": " << this->stream_error();
      return {};
    }
    return rows();
  }
};

class LocationFunctions : public FunctionClient<QuerySession> {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_town_home(inst.home, town, ADDRFIND_GEOCODE_DIR), "");
    info = locator_info(town_locator());
    open_stream();
  }

  std::vector<std::map<std::string, Value>> locate(const std::string& address, const std::string& city,
                                                   const std::string& zip) {
    return locate_with(info, address, city, zip);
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
    EXPECT_EQ(row["Score"].number, addrfind_test::full_score(s));
    EXPECT_EQ(row["Ref_ID"].number, s.fid);
    EXPECT_EQ(row["Side"].text, a.left ? "L" : "R");
    EXPECT_NEAR(row["X"].number, a.x, 1e-6);
    EXPECT_NEAR(row["Y"].number, a.y, 1e-6);
    EXPECT_NEAR(row["Shape"].x, a.x, 1e-6);
    EXPECT_NEAR(row["Shape"].y, a.y, 1e-6);
    EXPECT_EQ(row["Match_addr"].text, typed + ", " + s.city + ", " + std::to_string(s.zip) + ", IL");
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
  HxShape* point = placesvc_test::degree_shape();
  ASSERT_NE(point, nullptr);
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
    EXPECT_EQ(found[0]["City"].text, s.city);
    EXPECT_EQ(found[0]["ZIP"].text, std::to_string(s.zip));
    EXPECT_EQ(found[0]["State"].text, s.state);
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
  ASSERT_EQ(TZ_stream_num_result_columns(this->stream), 3);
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
      // A file outside the locator's folder is named as the client gave it.
      {locator_info(with(town_locator(), "Ref.File", "/etc/passwd")), TZ_LOCATOR_DEFINE, LE_INVALID_SSA_PARAMETER,
       "Invalid LocationSSA parameter, reason: Invalid property value: \"Ref.File = /etc/passwd: outside the "
       "locator's reference folder\""},
      {locator_info(with(town_locator(), "Ref.File", "../../../etc/passwd")), TZ_LOCATOR_DEFINE,
       LE_INVALID_SSA_PARAMETER,
       "Ref.File = ../../../etc/passwd: outside the locator's reference folder"},
      {locator_info(with(town_locator(), "DefaultPath", "/tmp")), TZ_LOCATOR_DEFINE, LE_INVALID_SSA_PARAMETER,
       "DefaultPath = /tmp: outside the locator's reference folder"},
      // A number read whole or not at all, at define as at every later start.
      {locator_info(with(town_locator(), "MinimumMatchScore", "0x50")), TZ_LOCATOR_DEFINE,
       LE_CANNOT_CONVERT_PROPERTY, "MinimumMatchScore = 0x50"},
      {locator_info(with(town_locator(), "MinimumMatchScore", " 85")), TZ_LOCATOR_DEFINE,
       LE_CANNOT_CONVERT_PROPERTY, "MinimumMatchScore =  85"},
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

// A table located into an output table whose key column has another type or length than the input's: a rerun after
// a run that located half the rows locates the other half, each row once, then nothing more. Keys compare by value
// in the output key column's type, whole: an integer key in a char(8) column, long texts sharing a prefix, numbers
// with decimals, a null key beside an empty one, a text beside the same text and a blank.
TEST_F(LocationFunctions, ARerunLocatesEachRowOnceByItsKeysInTheirTypes) {
  struct Case {
    const char* name;
    const char* in_type;
    const char* out_type;
    std::vector<std::string> keys;  // SQL expressions, one per row
  };
  const std::string prefix = "repeat('k', 300) || ";
  const Case cases[] = {
      {"integer", "integer", "integer", {"1", "2", "3", "4", "5", "6"}},
      {"integer_in_char", "integer", "char(8)", {"1", "2", "3", "40", "500", "6000"}},
      {"char", "char(8)", "char(8)", {"'a'", "'b'", "'c'", "'dd'", "'e e'", "'f'"}},
      {"varchar_in_char", "varchar(8)", "char(12)", {"'a'", "'b'", "'c'", "'dd'", "'e e'", "'f'"}},
      {"long_prefix", "varchar(400)", "varchar(400)",
       {prefix + "'a'", prefix + "'b'", prefix + "'c'", prefix + "'d'", prefix + "'e'", prefix + "'f'"}},
      {"numeric", "numeric(10,2)", "numeric(10,2)", {"1.50", "2.25", "3", "10.10", "0.05", "100.99"}},
      {"null_and_empty", "varchar(20)", "varchar(20)", {"''", "'a'", "'b '", "NULL", "'a '", "'b'"}},
  };
  const addrfind_test::TownSegment& s = town.segments[10];
  const std::string address = std::to_string(s.left_low + 20) + " " + addrfind_test::Town::street_text(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = schema + ".keys_in_" + c.name, out = schema + ".keys_out_" + c.name;
    inst.db.exec("CREATE TABLE " + in + " (seq integer, k " + c.in_type +
                 ", address varchar(100), city varchar(40), zip varchar(10), state varchar(4))");
    for (size_t i = 0; i < c.keys.size(); ++i)
      inst.db.exec("INSERT INTO " + in + " VALUES (" + std::to_string(i + 1) + ", " + c.keys[i] + ", '" + address +
                   "', '" + s.city + "', '" + std::to_string(s.zip) + "', 'IL')");
    inst.db.exec("CREATE TABLE " + out + " (k " + std::string(c.out_type) + ", status varchar(1), score smallint)");
    placesvc_test::Pairs run = town_locator();
    for (const char* column : {"address", "city", "zip", "state"}) run.push_back({"InColumns", column});
    for (const char* column : {"", "status", "score", "", "", "", "", ""}) run.push_back({"OutColumns", column});
    run.insert(run.end(), {{"InKeyColumns", "k"},
                           {"OutKeyColumns", "k"},
                           {"OutTable", std::string("keys_out_") + c.name},
                           {"OutTableInsertMode", "TRUE"}});
    const std::string text = locator_info(run), table = std::string("keys_in_") + c.name;
    // Half the rows, as a run that was stopped; then the whole table, twice.
    ASSERT_EQ(TZ_locate_table(stream, text.c_str(), table.c_str(), "seq <= 3"), 0) << stream_error();
    ASSERT_EQ(inst.count("SELECT count(*) FROM " + out), 3);
    for (int rerun = 0; rerun < 2; ++rerun) {
      ASSERT_EQ(TZ_locate_table(stream, text.c_str(), table.c_str(), nullptr), 0) << stream_error();
      EXPECT_EQ(inst.count("SELECT count(*) FROM " + out), int(c.keys.size()));
      // Each input row's key once in the output, in the output column's type.
      EXPECT_EQ(inst.count("SELECT count(*) FROM " + in + " i WHERE (SELECT count(*) FROM " + out +
                           " o WHERE o.k IS NOT DISTINCT FROM CAST(i.k AS " + c.out_type + ")) = 1"),
                int(c.keys.size()));
    }
  }
}

// A run asked to read its input in loads of no rows is refused with the property named, and writes nothing.
TEST_F(LocationFunctions, ATableLocateRefusesACacheSizeBelowOne) {
  inst.db.exec("CREATE TABLE " + schema + ".one_address (id integer, address varchar(100), city varchar(40), "
               "zip varchar(10), state varchar(4))");
  inst.db.exec("INSERT INTO " + schema + ".one_address VALUES (1, '431 N Main Ave', 'Springfield', '62701', 'IL')");
  inst.db.exec("CREATE TABLE " + schema + ".one_located (id integer, status varchar(1))");
  for (const char* size : {"0", "-1"}) {
    SCOPED_TRACE(size);
    placesvc_test::Pairs run = town_locator();
    for (const char* column : {"address", "city", "zip", "state"}) run.push_back({"InColumns", column});
    for (const char* column : {"", "status", "", "", "", "", "", ""}) run.push_back({"OutColumns", column});
    run.insert(run.end(), {{"InKeyColumns", "id"},
                           {"OutKeyColumns", "id"},
                           {"OutTable", "one_located"},
                           {"OutTableInsertMode", "TRUE"},
                           {"BatchPresortCacheSize", size}});
    EXPECT_EQ(TZ_locate_table(stream, locator_info(run).c_str(), "one_address", nullptr), TZE_SSA_EXEC_ERROR);
    const TZ_EXTENDED_ERROR xe = ext_error();
    EXPECT_EQ(xe.dbms_error, LE_INVALID_PROPERTY_VALUE);
    const std::string said = std::string(xe.err_msg1) + " | " + xe.err_msg2;
    EXPECT_NE(said.find("BatchPresortCacheSize"), std::string::npos) << said;
    EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".one_located"), 0);
  }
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


// The test town as the user's versioned street layer "town", located through a table locator by the same functions.
class TableLocatorFunctions : public FunctionClient<town_layer::TownLayerTest> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FunctionClient::SetUp());
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_town_home(inst.home, town, ADDRFIND_GEOCODE_DIR), "");
  }

  // The locator's properties as a client gives them: its rules in the home path's geocode/ folder.
  static placesvc_test::Pairs client_props(placesvc_test::Pairs pairs) {
    pairs = with(pairs, "GeocodePath", "geocode");
    pairs.insert(pairs.begin() + 2, {{"Locator.FactoryLibrary", "addrfind"},
                                     {"Locator.FactoryCLSID", "{68F5E953-06FF-11D3-AAFD-00C04FA379E3}"},
                                     {"UseRuleTables", "FALSE"}});
    return pairs;
  }
  static std::string table_info() { return locator_info(client_props(addrfind_test::table_props("town"))); }
  static std::string index_info(const std::string& storage) {
    return locator_info(client_props(addrfind_test::index_props("town", storage)));
  }

  // The table locator's output columns, described by the engine of this process on the test's own connection.
  std::vector<TZ_COLUMN_DEF> table_outputs() {
    std::vector<TZ_COLUMN_DEF> out;
    town_layer::Props props;
    addrfind_test::make_props(le, addrfind_test::table_props("town"), &props);
    LE_LOCATOR_HANDLE* h = nullptr;
    EXPECT_EQ(LE_return_locator_no_caching(le, props.count, props.list, &h), 0) << errors();
    if (h == nullptr) return out;
    int n = 0;
    TZ_COLUMN_DEF* defs = nullptr;
    EXPECT_EQ(LE_locator_describe_output(h, &n, &defs), 0) << errors();
    out.assign(defs, defs + n);
    LE_locator_free_output_descriptions(h, defs);
    LE_free_locator(h);
    return out;
  }

  // The addresses table "addresses": one address inside every third segment's left range.
  std::map<int32_t, const addrfind_test::TownSegment*> make_addresses() {
    std::map<int32_t, const addrfind_test::TownSegment*> at;
    std::string values;
    for (size_t k = 0; k < town.segments.size(); k += 3) {
      const addrfind_test::TownSegment& s = town.segments[k];
      const int32_t id = int32_t(at.size() + 1);
      at[id] = &s;
      values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(id) + ", '" +
                std::to_string(s.left_low + 20) + " " + addrfind_test::Town::street_text(s) + "', '" + s.city +
                "', '" + std::to_string(s.zip) + "', 'IL')";
    }
    inst.db.exec("CREATE TABLE " + schema +
                 ".addresses (id integer PRIMARY KEY, address varchar(100), city varchar(40), zip varchar(10), "
                 "state varchar(4))");
    inst.db.exec("INSERT INTO " + schema + ".addresses VALUES " + values);
    return at;
  }

  // The output table `name` (the key and the written outputs) and the locate-table text that fills it.
  // Given a qualified name, the run is another user's: the street layer and the output table are named with the
  // test user's schema.
  std::string make_output(const std::string& name, const std::string& qualified = "") {
    const std::vector<TZ_COLUMN_DEF> outputs = table_outputs();
    placesvc_test::Pairs pairs =
        client_props(addrfind_test::table_props(qualified.empty() ? "town" : user + ".town"));
    for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
    std::string ddl = "CREATE TABLE " + schema + "." + name + " (addr_id integer";
    for (const TZ_COLUMN_DEF& c : outputs) {
      const std::string n = c.column_name;
      const bool written = n == "Status" || n == "Score" || n == "X" || n == "Y" || n == "Ref_ID";
      pairs.push_back({"OutColumns", written ? n : ""});
      if (!written) continue;
      ddl += ", " + n + " " +
             (c.tze_type == 1   ? "smallint"
              : c.tze_type == 2 ? "integer"
              : c.tze_type == 4 ? "double precision"
                                : "varchar(" + std::to_string(c.size) + ")");
    }
    EXPECT_FALSE(outputs.empty());
    inst.db.exec(ddl + ")");
    pairs.insert(pairs.end(), {{"InKeyColumns", "id"},
                               {"OutKeyColumns", "addr_id"},
                               {"OutTable", qualified.empty() ? name : qualified},
                               {"OutTableInsertMode", "TRUE"}});
    return locator_info(pairs);
  }

  // Rows of the output table: key -> (status, score, reference id, x, y).
  struct Out {
    std::string status;
    int score = 0, ref_id = 0;
    double x = 0, y = 0;
  };
  std::map<int32_t, Out> output(const std::string& table) {
    std::map<int32_t, Out> out;
    for (const std::string& r :
         inst.db.query("SELECT addr_id || '|' || status || '|' || coalesce(score, -1) || '|' || coalesce(ref_id, -1) "
                       "|| '|' || coalesce(x, 0) || '|' || coalesce(y, 0) FROM " + schema + "." + table)) {
      const std::vector<std::string> f = pelmar::testing::split_row(r);
      if (f.size() != 6) {
        ADD_FAILURE() << "a row with a null column: " << r;
        continue;
      }
      out[std::stoi(f[0])] = {f[1], std::stoi(f[2]), std::stoi(f[3]), std::stod(f[4]), std::stod(f[5])};
    }
    return out;
  }

  // A client of a second login that may use the test's schema; its stream in *s.
  TZ_CONNECTION* other_client(const pelmar::testing::TestRole& role, TZ_STREAM** s) {
    TZ_CONNECTION* c = client(role.name(), role.password());
    if (c != nullptr) {
      EXPECT_EQ(TZ_stream_create(c, s), 0);
    }
    return c;
  }
};

TEST_F(TableLocatorFunctions, DefinedDescribedAndLocatingAsTheStreetNetworkLocator) {
  const std::string table = table_info();
  const std::string edge = locator_info(town_locator());
  ASSERT_EQ(TZ_locator_manage(stream, table.c_str(), TZ_LOCATOR_DEFINE, nullptr), 0) << stream_error();
  ASSERT_EQ(TZ_locator_manage(stream, table.c_str(), TZ_LOCATOR_VALIDATE, nullptr), 0) << stream_error();
  ASSERT_EQ(TZ_locator_describe_inputs(stream, table.c_str()), 0) << stream_error();
  auto inputs = rows();
  ASSERT_EQ(inputs.size(), 4u);
  const char* names[] = {"Address", "City", "ZIP", "State"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(inputs[i]["Name"].text, names[i]);

  // The same first candidate from both locators, and the known one.
  auto same = [&](const std::string& address, const std::string& city, const std::string& zip) {
    SCOPED_TRACE(address + ", " + city + " " + zip);
    auto want = locate_with(edge, address, city, zip);
    auto got = locate_with(table, address, city, zip);
    EXPECT_EQ(got.size() > 0, want.size() > 0);
    if (got.empty() || want.empty()) return std::map<std::string, Value>{};
    for (const char* c : {"Status", "Side", "Match_addr"}) EXPECT_EQ(got[0][c].text, want[0][c].text) << c;
    for (const char* c : {"Score", "Ref_ID"}) EXPECT_EQ(got[0][c].number, want[0][c].number) << c;
    for (const char* c : {"X", "Y"}) EXPECT_NEAR(got[0][c].number, want[0][c].number, 1e-7) << c;
    EXPECT_NEAR(got[0]["Shape"].x, want[0]["Shape"].x, 1e-7);
    EXPECT_NEAR(got[0]["Shape"].y, want[0]["Shape"].y, 1e-7);
    return got[0];
  };
  int matched = 0;
  for (size_t k = 0; k < town.segments.size(); k += 4) {
    const addrfind_test::TownSegment& s = town.segments[k];
    const int number = s.left_low + 20 + (s.fid % 25) * 2;
    auto row = same(std::to_string(number) + " " + addrfind_test::Town::street_text(s), s.city, std::to_string(s.zip));
    EXPECT_EQ(row["Ref_ID"].number, s.fid);
    matched += row["Status"].text == "M" && row["Score"].number == addrfind_test::full_score(s);
  }
  EXPECT_EQ(matched, int(town.segments.size() + 3) / 4);
  const auto variants = addrfind_test::town_variants(town);
  ASSERT_FALSE(variants.empty());
  for (const addrfind_test::TownVariant& v : variants) {
    auto row = same(v.address, v.city, v.with_zip ? std::to_string(v.seg->zip) : "");
    addrfind_test::expect_variant(v, row["Ref_ID"].number, row["Score"].number, row["X"].number, row["Y"].number,
                                  placesvc_test::kOffset);
  }
  // A street the town lacks: the table locator's best candidate is under the minimum match score; neither gives a
  // row.
  same("12 Nowhere Ln", "Springfield", "62701");
  EXPECT_TRUE(locate_with(table, "12 Nowhere Ln", "Springfield", "62701").empty());
}

// Outside a user transaction a locate of either kind ends its transaction as it answers: after locates in two
// sessions, no backend of ours sits idle in a transaction and another connection's ALTER TABLE of the street layer
// takes its lock at once (the locators the sessions keep between calls hold none).
TEST_F(TableLocatorFunctions, NoTransactionStaysOpenAfterALocateOfEitherKind) {
  const std::string table = table_info();
  const std::string edge = locator_info(town_locator());
  ASSERT_EQ(TZ_locator_manage(stream, table.c_str(), TZ_LOCATOR_DEFINE, nullptr), 0) << stream_error();
  TZ_CONNECTION* other = client();
  ASSERT_NE(other, nullptr);
  TZ_STREAM* others = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &others), 0);
  const addrfind_test::TownSegment& s = town.segments[3];
  const std::string address =
      std::to_string(s.left_low + 20 + (s.fid % 25) * 2) + " " + addrfind_test::Town::street_text(s);
  for (const auto& [kind, info] : {std::pair{"table locator", table}, std::pair{"street-network locator", edge}}) {
    SCOPED_TRACE(kind);
    for (int session = 0; session < 2; ++session) {
      EXPECT_EQ(locate_with(info, address, s.city, std::to_string(s.zip)).size(), 1u);
      std::swap(stream, others);
    }
    EXPECT_TRUE(inst.nothing_held_open(schema + ".town"));
  }
  TZ_stream_free(others);
  TZ_connection_free(other);
}

// A segment deleted in a new state: a table locate at that state leaves its address unmatched there, one at the
// base state finds every address on its segment.
TEST_F(TableLocatorFunctions, ATableLocatedAtAVersionIntoAnOutputTable) {
  const auto at = make_addresses();
  const addrfind_test::TownSegment* gone = at.at(2);
  const int64_t state = edit_in_new_state([&](TZ_STREAM* s) {
    int32_t id = gone->fid;
    EXPECT_EQ(TZ_stream_delete_by_ids(s, "town", 1, &id), 0) << stream_error();
  });
  const std::string at_state = make_output("at_state"), at_base = make_output("at_base");
  ASSERT_EQ(TZ_stream_set_state64(stream, state, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
  ASSERT_EQ(TZ_locate_table(stream, at_state.c_str(), "addresses", nullptr), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_state64(stream, 0, 0, TZ_STATE_DIFF_NOCHECK), 0) << stream_error();
  ASSERT_EQ(TZ_locate_table(stream, at_base.c_str(), "addresses", nullptr), 0) << stream_error();

  const auto base_rows = output("at_base"), state_rows = output("at_state");
  ASSERT_EQ(base_rows.size(), at.size());
  for (const auto& [id, s] : at) {
    SCOPED_TRACE(std::to_string(s->left_low + 20) + " " + addrfind_test::Town::street_text(*s));
    const addrfind_test::TownAddress a = addrfind_test::town_address(*s, s->left_low + 20, placesvc_test::kOffset);
    const Out& b = base_rows.at(id);
    EXPECT_EQ(b.status, "M");
    EXPECT_EQ(b.score, addrfind_test::full_score(*s));
    EXPECT_EQ(b.ref_id, s->fid);
    EXPECT_NEAR(b.x, a.x, 1e-6);
    EXPECT_NEAR(b.y, a.y, 1e-6);
    if (id == 2) {
      // Not on the deleted segment at that state (unmatched, or on another segment of its street).
      if (state_rows.count(id) != 0) {
        EXPECT_NE(state_rows.at(id).ref_id, s->fid);
      }
      continue;
    }
    ASSERT_EQ(state_rows.count(id), 1u);
    EXPECT_EQ(state_rows.at(id).ref_id, s->fid);
    EXPECT_EQ(state_rows.at(id).score, addrfind_test::full_score(*s));
  }
}

// A second user: refused while it may not read the street layer, nor the locator's storage, nor write the output.
TEST_F(TableLocatorFunctions, AUserLocatesOnlyWithWhatItMayReadAndWritesOnlyWhatItMayWrite) {
  make_addresses();
  const std::string into = make_output("guarded", user + ".guarded");
  pelmar::testing::TestRole reader("placesvc_tl_reader");
  struct Ungrant {
    pelmar::testing::Instance& inst;
    std::string schema, role;
    ~Ungrant() {
      inst.db.exec("DROP TABLE IF EXISTS " + schema + ".townloc_lox");
      inst.db.exec("REVOKE ALL ON ALL TABLES IN SCHEMA " + schema + " FROM \"" + role + "\"");
      inst.db.exec("REVOKE USAGE ON SCHEMA " + schema + " FROM \"" + role + "\"");
    }
  } ungrant{inst, schema, reader.name()};
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + reader.name() + "\"");
  inst.db.exec("GRANT SELECT ON " + schema + ".addresses, " + schema + ".guarded TO \"" + reader.name() + "\"");
  TZ_STREAM* s = nullptr;
  TZ_CONNECTION* c = other_client(reader, &s);
  ASSERT_NE(c, nullptr);
  struct Close {
    TZ_CONNECTION* c;
    TZ_STREAM* s;
    ~Close() {
      if (s != nullptr) TZ_stream_free(s);
      TZ_connection_free(c);
    }
  } close{c, s};
  const std::string table = locator_info(client_props(addrfind_test::table_props(user + ".town")));
  const char* fields[] = {"431 N Main Ave", "Springfield", "62701", "IL"};
  auto refusal = [&](TZ_STREAM* on = nullptr) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(on != nullptr ? on : s, &xe);
    return std::to_string(xe.dbms_error) + " " + xe.err_msg1 + " | " + xe.err_msg2;
  };
  // The street layer unreadable.
  EXPECT_EQ(TZ_locate_address(s, table.c_str(), 4, fields), -188);
  std::string said = refusal();
  EXPECT_EQ(said.substr(0, said.find(' ')), std::to_string(LE_INVALID_REFERENCE_DATA_TABLE)) << said;
  EXPECT_NE(said.find("town"), std::string::npos) << said;
  EXPECT_EQ(TZ_locate_table(s, into.c_str(), (user + ".addresses").c_str(), nullptr), -188) << refusal();
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".guarded"), 0);

  // The locator granted to the user by its owner: its street layer readable, the output still not writable:
  // refused, nothing written.
  ASSERT_EQ(TZ_locator_manage(stream, table_info().c_str(), TZ_LOCATOR_GRANT, reader.name().c_str()), 0)
      << stream_error();
  EXPECT_EQ(TZ_locate_address(s, table.c_str(), 4, fields), 0) << refusal();
  EXPECT_EQ(TZ_locate_table(s, into.c_str(), (user + ".addresses").c_str(), nullptr), TZE_SSA_EXEC_ERROR);
  said = refusal();
  EXPECT_NE(said.find("0 output rows written before the failure"), std::string::npos) << said;
  EXPECT_NE(said.find("Insufficient permissions"), std::string::npos) << said;
  EXPECT_EQ(inst.count("SELECT count(*) FROM " + schema + ".guarded"), 0);

  // A locator reading its storage: refused until the owner grants the locator to the user.
  ASSERT_EQ(TZ_locator_manage(stream, index_info("townloc").c_str(), TZ_LOCATOR_DEFINE, nullptr), 0)
      << stream_error();
  const std::string indexed = index_info(user + ".townloc");
  EXPECT_EQ(TZ_locate_address(s, indexed.c_str(), 4, fields), -188);
  EXPECT_NE(refusal().find("townloc"), std::string::npos) << refusal();
  ASSERT_EQ(TZ_locator_manage(stream, index_info("townloc").c_str(), TZ_LOCATOR_GRANT, reader.name().c_str()), 0)
      << stream_error();
  // The grant shows on the next call of the session that was refused.
  EXPECT_EQ(TZ_locate_address(s, indexed.c_str(), 4, fields), 0) << refusal();
  // Revoked: refused again on the next call, though the session was allowed a moment ago (by the server's read of
  // the storage while the session's rights are still those it read before the revoke).
  ASSERT_EQ(TZ_locator_manage(stream, index_info("townloc").c_str(), TZ_LOCATOR_REVOKE, reader.name().c_str()), 0)
      << stream_error();
  EXPECT_EQ(TZ_locate_address(s, indexed.c_str(), 4, fields), -188) << refusal();
}

}  // namespace
