// instance_test.cpp: the parts of the instance open that need no server: trace levels, constants, the
// database choice and the installer's table of steps.
#include <gtest/gtest.h>

#include "core/large_objects.h"
#include "instance/instance.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "instance/instance_install.h"
#include "instance/instance_misc.h"
#include "schema/sql_templates.h"
#include "tze/tze_string.h"

#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

TEST(InstanceOpen, TraceLevelFromEnvironmentValue) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"5", 2}, {"-1", 1}, {"word", 1}, {"", 1}};
  for (const Case& c : cases) EXPECT_EQ(S_parse_trace_level(c.value), c.level) << c.value;
}

TEST(InstanceOpen, ConstantsHoldTheirTexts) {
  S_fill_instance_constants();
  EXPECT_EQ(TZS_wa_strcmp(DEFAULT_DATABASE_NAME_W, "tze"), 0);
  EXPECT_EQ(TZS_wa_strcmp(PUBLIC_W, "PUBLIC"), 0);
  EXPECT_EQ(TZS_wa_strcmp(DB_DEFAULT_VERSION_W, "DEFAULT"), 0);
  EXPECT_EQ(TZS_wa_strcmp(TZE_PDQ_MAX_TO_DATE_W, "MAX_TO_DATE"), 0);
  EXPECT_EQ(TZS_wa_strcmp(TZE_PDQ_TZE_DELETES_ROW_ID_W, "TZE_DELETES_ROW_ID"), 0);
}

TEST(InstanceOpen, SessionAsksForAnotherDatabaseWithoutConnecting) {
  unsetenv("KDS_TZE");
  setenv("TZE_DATABASE", "admin_db", 1);
  SV_CallbackRecord cb{};
  int server = 0;
  cb.server = &server;
  _DB_InstanceRecord* conn = nullptr;
  EXPECT_EQ(DB_instance_open(0, 0, u"other;opt=1", u"u", u"p", &cb, 0, &conn, nullptr), -162);
  ASSERT_NE(conn, nullptr);  // handed out even though the open failed
  DB_instance_close(conn);
  unsetenv("TZE_DATABASE");
}

// A session names its database before the first ';'; any other than the administration one, or one too long
// for the record, is refused before anything connects.
TEST(InstanceOpen, SessionDatabaseChoiceRefusesOtherAndOverlongNames) {
  unsetenv("KDS_TZE");
  setenv("TZE_DATABASE", "admin_db", 1);
  const std::u16string overlong(DB_DATABASE_LEN, u'a');
  for (const std::u16string& requested : {std::u16string(u"other;opt=1"), std::u16string(u"admin_dbx"), overlong,
                                          overlong + u";admin_db", u"admin_db" + overlong}) {
    SV_CallbackRecord cb{};
    int server = 0;
    cb.server = &server;
    _DB_InstanceRecord* conn = nullptr;
    EXPECT_EQ(DB_instance_open(0, 0, requested.c_str(), u"u", u"p", &cb, 0, &conn, nullptr), -162)
        << std::string(requested.begin(), requested.end());
    DB_instance_close(conn);
  }
  unsetenv("TZE_DATABASE");
}

// The installer's tables: the system tables first and the routines after the tables they read; every step
// and family named once; every template of the schema installed by exactly one family, and every template a
// family names exists.
TEST(InstanceInstall, StepAndFamilyTablesAreCompleteAndNameEachOnce) {
  auto steps = db_instance_install_steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(std::string(steps.front().name), "system tables");
  std::set<std::string> names;
  for (const DB_InstallStep& step : steps) {
    EXPECT_NE(step.run, nullptr) << step.name;
    EXPECT_TRUE(names.insert(step.name).second) << step.name << " twice";
  }
  std::map<std::string, std::string> family_of;
  names.clear();
  for (const DB_RoutineFamily& f : db_instance_routine_families()) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name << " twice";
    EXPECT_NE(f.templates.empty(), f.step == nullptr) << f.name << ": templates or a step, not both";
    for (const char* t : f.templates) {
      EXPECT_NE(db_sql_template_text(t), nullptr) << f.name << " names " << t;
      EXPECT_TRUE(family_of.emplace(t, f.name).second) << t << " in " << f.name << " and " << family_of[t];
    }
  }
  for (const char* const* t = db_sql_template_manifest; *t != nullptr; ++t)
    EXPECT_EQ(family_of.count(*t), 1u) << *t << " is installed by no family";
}

TEST(InstanceChecks, AdminNameAndQuotingRules) {
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u"TZE"), 1);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u"tze"), 1);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u""), 0);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, nullptr), 0);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u"tzex"), 0);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u"\"tze\""), 1);
  EXPECT_EQ(DB_instance_user_is_tze_admin(nullptr, u"\"TZE\""), 0);  // another role
  EXPECT_EQ(db_instance_user_needs_quotes(u"alice_1"), 0);
  EXPECT_EQ(db_instance_user_needs_quotes(u"Alice"), 1);
  EXPECT_EQ(db_instance_user_needs_quotes(u"1abc"), 1);
  EXPECT_EQ(db_instance_user_needs_quotes(u"a-b"), 1);
}

TEST(InstanceChecks, ExtendedErrorSetGetClear) {
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  _DB_ExtendedError e{};
  e.code = -51;
  e.native_code = -206;
  TZS_wstrcpy(e.message, u"missing");
  TZS_wstrcpy(e.detail, u"S0002");
  db_instance_set_xerr(conn, &e);
  db_instance_set_xerr(conn, nullptr);  // no change
  _DB_ExtendedError got = DB_instance_get_xerr(conn);
  EXPECT_EQ(got.code, -51);
  EXPECT_EQ(got.native_code, -206);
  EXPECT_EQ(TZS_wa_strcmp(got.detail, "S0002"), 0);
  DB_instance_clear_xerr(conn);
  got = DB_instance_get_xerr(conn);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.native_code, 0);
  EXPECT_EQ(got.message[0], 0);
  EXPECT_EQ(got.detail[0], 0);
  // Not opened as administrator: the check answers -1 without asking the server.
  EXPECT_EQ(DB_instance_check_dba_password(conn, u"x"), -1);
  // The instance lock is off after initialisation: no SQL runs (there is no connection here).
  conn->instance_lock_off = 1;
  EXPECT_EQ(DB_instance_lock(conn), 0);
  std::free(conn);
}

TEST(InstanceMisc, IdentityReleaseAndProperties) {
  EXPECT_EQ(DB_dbms_get_id(), 2);
  char rel[DB_REV_TEXT_LEN], date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  DB_dbms_get_rev(rel, date, build);
  EXPECT_STREQ(rel, " for PostgreSQL");
  EXPECT_NE(date[0], 0);
  EXPECT_EQ(std::strncmp(build, "Build ", 6), 0);

  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  DB_instance_set_property(conn, u"tz_unicode_string_type_only", u"true");
  EXPECT_EQ(conn->string_type_flag, 1);
  DB_instance_set_property(conn, u"SOMETHING_ELSE", u"FALSE");
  EXPECT_EQ(conn->string_type_flag, 1);
  DB_instance_set_property(conn, u"TZ_GENERIC_DDL_STRING_TYPE", u"FALSE");
  EXPECT_EQ(conn->string_type_flag, 0);
  char16_t name[8];
  EXPECT_EQ(DB_instance_get_schema_name(conn, name), 0);
  EXPECT_EQ(TZS_wa_strcmp(name, "TZE"), 0);
  int count = 7;
  EXPECT_EQ(DB_instance_get_instances_count(conn, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DB_instance_scan(conn), -4);
  EXPECT_EQ(DB_instance_instancename_exists(conn, u"x"), 1);
  std::free(conn);
}

TEST(LargeObjects, InfoItemsAnsweredByTheLayer) {
  int16_t size = 0;
  EXPECT_EQ(db_cli_lo_get_info(DB_LO_INFO_SPEC_SIZE, &size), 0);
  EXPECT_GT(size, 0);
  EXPECT_EQ(db_cli_lo_get_info(DB_LO_INFO_POINTER_SIZE, &size), 0);
  EXPECT_GT(size, 0);
  EXPECT_EQ(db_cli_lo_get_info(DB_LO_INFO_STATUS_SIZE, &size), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(db_cli_lo_get_info(2253, &size), -66);
}

TEST(LargeObjects, ReadNullAndShorterValuesLeaveCleanBuffers) {
  auto* lo = static_cast<_DB_CliLoRecord*>(std::calloc(1, sizeof(_DB_CliLoRecord)));
  // A NULL column value: empty, terminated data, size 0.
  lo->pointer_len = -1;
  ASSERT_EQ(db_cli_lo_create(lo, DB_LO_READ), 0);
  EXPECT_EQ(lo->object_size, 0);
  EXPECT_EQ(lo->data_len, 0);
  EXPECT_EQ(lo->data[0], 0);
  // 200 bytes grow the data buffer to 201; then 10 bytes clear the old 200.
  lo->lo_pointer = static_cast<unsigned char*>(std::malloc(200));
  lo->pointer_size = 200;
  std::memset(lo->lo_pointer, 'x', 200);
  lo->pointer_len = 200;
  ASSERT_EQ(db_cli_lo_create(lo, DB_LO_READ), 0);
  EXPECT_EQ(lo->object_size, 200);
  EXPECT_GE(lo->data_capacity, 201);
  EXPECT_EQ(lo->data[200], 0);
  std::memset(lo->lo_pointer, 'y', 10);
  lo->pointer_len = 10;
  ASSERT_EQ(db_cli_lo_create(lo, DB_LO_READ), 0);
  EXPECT_EQ(lo->data_len, 10);
  EXPECT_EQ(std::string(lo->data), std::string(10, 'y'));
  EXPECT_EQ(lo->data[150], 0);
  EXPECT_EQ(db_cli_lo_close(lo), 0);
  EXPECT_EQ(lo->open_flag, 0);
  // Detach the data: the caller keeps it.
  char* kept = lo->data;
  EXPECT_EQ(db_cli_lo_free(lo, 0), 0);
  EXPECT_EQ(kept[0], 'y');
  std::free(kept);
}

// Entry points given a null record or a null out-pointer answer -65 before they touch either. The record
// here is zero-filled and has no connection, so anything past the check would fail otherwise.
TEST(InstanceNullArguments, AnswerInvalidPointer) {
  auto* rec = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  char16_t name[DB_USER_LEN] = {0};
  int out = 0;
  struct Case {
    const char* call;
    std::function<int()> run;
  } cases[] = {
      {"get_real_user(null, name)", [&] { return DB_instance_get_real_user(nullptr, name); }},
      {"get_real_user(conn, null)", [&] { return DB_instance_get_real_user(rec, nullptr); }},
      {"get_status(null, out)", [&] { return DB_instance_get_status(nullptr, &out); }},
      {"get_status(conn, null)", [&] { return DB_instance_get_status(rec, nullptr); }},
      {"set_status(null, 1)", [&] { return DB_instance_set_status(nullptr, 1); }},
      {"get_state_count(null, out)", [&] { return DB_instance_get_state_count(nullptr, &out); }},
      {"get_state_count(conn, null)", [&] { return DB_instance_get_state_count(rec, nullptr); }},
      {"get_layer_count(null, out)", [&] { return DB_instance_get_layer_count(nullptr, &out); }},
      {"get_rascol_count(conn, null)", [&] { return DB_instance_get_rascol_count(rec, nullptr); }},
      {"get_metadata_count(conn, clause, null)",
       [&] { return DB_instance_get_metadata_count(rec, u"owner = 'x'", nullptr); }},
      {"get_metadata_count_by_table(null, name, out)",
       [&] { return DB_instance_get_metadata_count_by_table(nullptr, u"parcels", &out); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), -65) << c.call;
  // Nothing was written through the pointers that were given.
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(out, 0);
  std::free(rec);
}
