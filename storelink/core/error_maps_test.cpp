// error_maps_test.cpp: every row of the layer's error maps, as pure functions of SQLSTATE and native code.
#include <gtest/gtest.h>

#include <string>

#include "core/cli_record.h"
#include "core/connect.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

struct Row {
  const char16_t* state;
  int native;
  int code;
};

struct Capture {
  TZ_ERRLOG log{};
  std::string text;
  Capture() {
    TZS_errlog_set_capture(&log, [](void* c, const char* t) { static_cast<Capture*>(c)->text += t; }, this);
  }
  ~Capture() {
    TZS_errlog_set_capture(&log, nullptr, nullptr);
    TZS_errlog_close(&log);
  }
};

std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

}  // namespace

TEST(ErrorMaps, ExecuteMap) {
  const Row rows[] = {
      {u"S0022", 0, -38},     {u"S0002", 0, -37},   {u"42000", -272, -25}, {u"S0021", 0, -19},
      {u"S0012", -319, -64},  {u"37000", -201, -64}, {u"S0001", -310, -62}, {u"28000", -951, -9},
      {u"S0011", -316, -63},  {u"s0002", 0, -37},   // case-blind
      {u"S1000", -634, 0},    {u"S1000", -741, 0},  {u"01504", 0, 0},      {u"S1000", -289, -49},
      {u"40001", -289, -49},  {u"S1000", -523, -37}, {u"S1000", -674, -674}, {u"S1000", -673, -673},
      {u"S1000", -625, -625}, {u"S1000", -370, -370}, {u"S1000", -315, -315}, {u"S1000", -710, -710},
      {u"S1000", -9992, -51}, {u"08S01", 0, -409},   {u"08001", 0, -409},  {u"08003", 0, -409},
      {u"S1000", -25580, -409}, {u"23505", -268, -51}, {u"S1000", 0, -51},
      {u"S0022", -25580, -38},  // SQLSTATE rows come before the lost-connection rule
  };
  Capture c;
  for (const Row& r : rows) EXPECT_EQ(S_return_tze_error(r.state, r.native, &c.log), r.code) << narrow(r.state) << " " << r.native;
  EXPECT_NE(c.text.find("Warning: The trigger does not exist \n"), std::string::npos);
}

TEST(ErrorMaps, RawCursorMap) {
  const Row rows[] = {{u"S0022", 0, -38}, {u"37000", -201, -42}, {u"42000", -272, -25}, {u"S0002", -206, -37},
                      {u"S0001", -310, -62}, {u"S0011", -316, -63}, {u"S0012", -319, -51}, {u"08S01", -25580, -409},
                      {u"S1000", -289, -51}, {u"S1000", 0, -51}};
  for (const Row& r : rows) EXPECT_EQ(S_map_raw_execute_error(r.state, r.native), r.code) << narrow(r.state);
}

TEST(ErrorMaps, OneShotPreparedMap) {
  const Row rows[] = {
      {u"S0022", 0, -38},    {u"S0002", 0, -37},    {u"42704", 0, -37},     {u"42000", -272, -25},
      {u"S0021", 0, -19},    {u"S0012", -319, -64}, {u"37000", -201, -64},  {u"S0001", -310, -62},
      {u"28000", -951, -9},  {u"S0011", -316, -63}, {u"23000", 0, -62},     {u"23505", -268, -62},
      {u"23520", 0, -41},    {u"23503", 0, -41},    {u"S1000", -634, 0},    {u"S1000", -741, 0},
      {u"01504", 0, 0},      {u"S1000", -289, -49}, {u"S1000", -523, -37},  {u"S1000", -674, -674},
      {u"S1000", -673, -673}, {u"S1000", -625, -625}, {u"S1000", -370, -370}, {u"S1000", -315, -315},
      {u"S1000", -268, -268}, {u"S1000", -9992, -51}, {u"S1000", -206, -37}, {u"S1000", -8301, -62},
      {u"S1000", -8318, -51}, {u"08S01", -25580, -409}, {u"S1000", 0, -51},
  };
  Capture c;
  for (const Row& r : rows)
    EXPECT_EQ(S_map_ddlsql_error(r.state, r.native, &c.log, u"SELECT 1"), r.code) << narrow(r.state) << " " << r.native;
  EXPECT_NE(c.text.find("db_execute_ddlsql SQL Stmt: <SELECT 1>"), std::string::npos);
}

TEST(ErrorMaps, OneShotDirectMap) {
  const Row rows[] = {{u"42000", -272, -25}, {u"S0002", -206, -37}, {u"S1000", -634, -37},
                      {u"08S01", -25580, -409}, {u"S0001", -310, -51}, {u"S1000", 0, -51}};
  for (const Row& r : rows) EXPECT_EQ(S_map_odbc_ddlsql_error(r.state, r.native), r.code) << narrow(r.state);
}

TEST(ErrorMaps, ConnectFailureMap) {
  struct ConnectRow {
    const char16_t* state;
    int code;
    int native;
    int expected;
  } rows[] = {
      {u"28000", -51, -951, -9},  {u"IM002", -51, 0, -158}, {u"08001", -51, 0, -158}, {u"", -162, 0, -162},
      {u"", -9, 0, -9},           {u"S1000", -51, -951, -9}, {u"S1000", -51, -952, -9}, {u"S1000", -51, -387, -9},
      {u"S1000", -51, -11302, -9}, {u"S1000", -51, 0, -51},
  };
  Capture c;
  for (const ConnectRow& r : rows) {
    _DB_OdbcErrorRecord rec{};
    rec.code = r.code;
    rec.native_code = r.native;
    for (int i = 0; r.state[i] != 0; ++i) rec.sqlstate[i] = r.state[i];
    EXPECT_EQ(db_connect_failure_code(&rec, &c.log), r.expected) << narrow(r.state) << " " << r.code;
  }
  EXPECT_NE(c.text.find("DB_open_instance() db_connect error: -51"), std::string::npos);
}
