// admin_e2e_test.cpp: the administration and monitoring requests through the listener, sessions of the instance's
// administrator and of a second user, and the client calls of tze/tze_client_admin.h: the server configuration read
// and changed, the instance's status and control, the instance's lists naming the second session, DBTUNE keywords
// listed, changed, deleted, exported to and imported from the etc folder, the change stamps and the connection
// queries, and the second user's refusals of every administrator-only request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_listener.h"
#include "tze/tze_client.h"
#include "tze/tze_client_admin.h"
#include "tze/tze_client_locks.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_dbtune.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Gives each test two sessions on one listener, admin for the instance's administrator and user
// for an ordinary role, so that a change made by one can be read, or refused, through the other.
class Admin : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    prepare_catalog();
    // The export and import requests use this folder under the instance's home. It is made before
    // the base SetUp runs, and mkdir must succeed, so it may not exist yet.
    ASSERT_EQ(mkdir((inst.home + "/etc").c_str(), 0700), 0);
    ListenerBase::SetUp();
    admin = admin_client();
    ASSERT_NE(admin, nullptr);
    user = client(other.name(), other.password());
    ASSERT_NE(user, nullptr);
  }
  void TearDown() override {
    // Either client may still be null when an assertion ended SetUp early. Both sessions are
    // closed before the base class tears down.
    if (user != nullptr) TZ_connection_free(user);
    if (admin != nullptr) TZ_connection_free(admin);
    ListenerBase::TearDown();
  }

  // The rows as the session lists them, "KEYWORD.PARAMETER=value", for a keyword and parameter filter.
  std::vector<std::string> dbtune(TZ_CONNECTION* c, const char* keyword = nullptr, const char* parameter = nullptr) {
    // Starts at -1 so that, if a failed call leaves it alone, the loop below reads nothing from
    // the null list.
    int32_t n = -1;
    _TZ_DbtuneKeywordInfo** list = nullptr;
    EXPECT_EQ(TZ_dbtune_get_list(c, keyword, parameter, &n, &list), 0) << inst.session_log();
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < list[i]->param_count; ++j)
        out.push_back(narrow(list[i]->keyword) + "." + narrow(list[i]->params[j].parameter_name) + "=" +
                      narrow(list[i]->params[j].config_string));
    // The list is released by the library's own function, which needs the same count; out holds
    // copies, so nothing points into it afterwards.
    TZS_dbtunekeywordinfo_free_list(list, n);
    return out;
  }

  TestRole other{"admin_other"};
  TZ_CONNECTION* admin = nullptr;
  TZ_CONNECTION* user = nullptr;
};

// A keyword record with its parameters, as the client sends a keyword list.
struct KeywordList {
  // The record points into params, pointers points at the record, and the parameters point into
  // texts. A copy of this struct would still point into the original, so it is built once and used
  // in place.
  std::vector<_TZ_DbtuneKeywordInfo> records;
  std::vector<std::vector<_TZ_DbtuneParamInfo>> params;
  std::vector<std::u16string> texts;
  std::vector<_TZ_DbtuneKeywordInfo*> pointers;
  KeywordList(const char16_t* keyword, std::vector<std::pair<const char16_t*, const char16_t*>> given)
      : records(1), params(1) {
    TZS_wstrlcpy(records[0].keyword, keyword, TZ_DBTUNE_NAME_LEN);
    // Without the reserve, a growing vector would move its strings, and the config_string pointers
    // taken from earlier ones would dangle; short strings keep their characters inside the string
    // object.
    texts.reserve(given.size());
    for (auto& [name, value] : given) {
      _TZ_DbtuneParamInfo p{};
      TZS_wstrlcpy(p.parameter_name, name, TZ_DBTUNE_NAME_LEN);
      texts.emplace_back(value);
      p.config_string = texts.back().data();
      params[0].push_back(p);
    }
    records[0].param_count = int32_t(params[0].size());
    // Taken only after the loop, because push_back may move the parameters while the vector grows.
    records[0].params = params[0].data();
    pointers.push_back(&records[0]);
  }
  // The array of record pointers the client calls expect; it is valid as long as this object
  // lives.
  _TZ_DbtuneKeywordInfo* const* list() const { return pointers.data(); }
};

}  // namespace

TEST_F(Admin, ServerConfigurationReadByAnyoneChangedByTheAdministrator) {
  _DB_ServerConfigRecord config{}, seen{};
  ASSERT_EQ(TZ_serverconfig_get_info(admin, &config), 0) << inst.session_log();
  ASSERT_EQ(TZ_serverconfig_get_info(user, &seen), 0);
  EXPECT_EQ(seen.TLMINTERVAL, config.TLMINTERVAL);
  EXPECT_GT(config.MAXBLOBSIZE, 0);
  EXPECT_NE(narrow(config.TEMP), "");

  // Derived from the value just read, so it differs from the stored one and the check below can't
  // pass without a write.
  const int32_t changed = config.MAXDISTINCT + 7;
  config.MAXDISTINCT = changed;
  TZ_SERVERCONFIG_FAILURE failed{};
  ASSERT_EQ(TZ_serverconfig_alter(admin, &config, &failed), 0) << inst.session_log();
  // Reads the catalog table directly, so the change is seen to be stored and not just echoed by
  // the call.
  EXPECT_EQ(inst.count("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'MAXDISTINCT'"), changed);
  // The other session read the old value earlier; it must now see the new one without
  // reconnecting.
  ASSERT_EQ(TZ_serverconfig_get_info(user, &seen), 0);
  EXPECT_EQ(seen.MAXDISTINCT, changed);

  // Anyone else is refused before anything is written, with the failure record of a numeric parameter.
  config.MAXDISTINCT = changed + 1;
  // The value sent is one higher than the stored one, so a write that slipped through before the
  // refusal would show in the count below.
  EXPECT_EQ(TZ_serverconfig_alter(user, &config, &failed), TZE_NO_PERMISSIONS);
  // The record comes back with an empty name, since no single parameter was at fault.
  EXPECT_EQ(std::string(failed.name), "");
  EXPECT_EQ(std::string(failed.char_value), "Numeric type data");
  EXPECT_EQ(failed.num_value, 0);
  EXPECT_EQ(inst.count("SELECT num_prop_value FROM tze.server_config WHERE prop_name = 'MAXDISTINCT'"), changed);
}

TEST_F(Admin, StatusControlAndTheInstanceLists) {
  _TZ_InstanceStatus status{};
  ASSERT_EQ(TZ_connection_get_instance_status(user, &status), 0) << inst.session_log();
  EXPECT_EQ(status.major, 9);
  EXPECT_EQ(status.minor, 2);
  EXPECT_EQ(status.patch, 0);
  EXPECT_EQ(status.release, 92011);
  EXPECT_GE(status.process_count, 2);  // the two sessions
  // The count reported to the client must equal the process rows that the test instance itself
  // counts.
  EXPECT_EQ(status.process_count, inst.process_rows());
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(narrow(status.description).find("PostgreSQL"), std::string::npos) << narrow(status.description);

  // The refused request comes first, and then the same request from the administrator succeeds, so
  // only the session's user makes the difference.
  EXPECT_EQ(TZ_connection_instance_control(user, 2), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_connection_instance_control(admin, 2), 0) << inst.session_log();
  ASSERT_EQ(TZ_connection_get_instance_status(user, &status), 0);
  // The value set through instance control is read back as the status, here 2. It is put back to 1
  // before the lists are read.
  EXPECT_EQ(status.status, 2);
  ASSERT_EQ(TZ_connection_instance_control(admin, 1), 0);

  // The second session's object lock and both users appear in the instance's lists, read by the administrator.
  _TZ_ObjectLockInfo key{};
  key.object_id = 11, key.object_type = 3, key.application_id = 5;
  ASSERT_EQ(TZ_object_lock(user, &key, 1), 0) << inst.session_log();
  int32_t n = 0;
  _TZ_ObjectLockInfo* locks = nullptr;
  ASSERT_EQ(TZ_connection_get_instance_objectlocks(admin, &n, &locks), 0);
  ASSERT_EQ(n, 1);
  // The lock was taken by the second session but is listed for the administrator, so the list
  // spans sessions and names the holder.
  EXPECT_EQ(narrow(locks[0].owner), other.name());
  EXPECT_EQ(locks[0].object_id, 11);
  std::free(locks);
  _TZ_InstanceUser* users = nullptr;
  ASSERT_EQ(TZ_connection_get_instance_users(admin, &n, &users), 0);
  std::vector<std::string> owners;
  for (int32_t i = 0; i < n; ++i) owners.push_back(narrow(users[i].owner));
  std::sort(owners.begin(), owners.end());
  std::vector<std::string> expected{other.name(), "tze"};
  // The role's name may sort before or after "tze", so both lists are sorted before they are
  // compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owners, expected);
  std::free(users);
  EXPECT_EQ(TZ_instance_get_list(user, &n), 0);
  // n still held 2 from the user list, so a 0 here was written by the call.
  EXPECT_EQ(n, 0);
}

TEST_F(Admin, DbtuneListedByAnyoneChangedAndDeletedByTheAdministrator) {
  // Taken before any change and compared again at the end, so the test must leave the rows exactly
  // as it found them.
  const std::vector<std::string> before = dbtune(user);
  ASSERT_FALSE(before.empty());  // the installation's DEFAULTS rows

  KeywordList mine(u"MYKW", {{u"B_STORAGE", u"WITH (fillfactor=50)"}, {u"UI_TEXT", u"mine"}});
  TZ_DBTUNE_FAILURE failed{};
  ASSERT_EQ(TZ_dbtune_alter(admin, mine.list(), 1, &failed), 0) << inst.session_log();
  // The filter is given in lower case and still finds the rows stored in upper case.
  EXPECT_EQ(dbtune(user, "mykw"), (std::vector<std::string>{"MYKW.B_STORAGE=WITH (fillfactor=50)", "MYKW.UI_TEXT=mine"}));
  EXPECT_EQ(dbtune(user, "MYKW", "ui_text"), std::vector<std::string>{"MYKW.UI_TEXT=mine"});
  // Exactly two rows more: the new keyword adds its own parameters and leaves the others in place.
  EXPECT_EQ(dbtune(user).size(), before.size() + 2);
  int32_t n = 0;
  char** names = nullptr;
  ASSERT_EQ(TZ_dbtune_get_keyword_list(user, &n, &names), 0);
  EXPECT_NE(std::find_if(names, names + n, [](const char* s) { return std::string(s) == "MYKW"; }), names + n);
  TZ_free_names(n, names);
  ASSERT_EQ(TZ_dbtune_get_parameter_list(user, &n, &names), 0);
  // The number of parameter names and the place of one of them are both fixed here, so adding,
  // removing or reordering a parameter means changing this test.
  ASSERT_EQ(n, 46);
  EXPECT_EQ(std::string(names[23]), "MAX_CACHED_CURSORS");
  TZ_free_names(n, names);

  // A storage clause this DBMS does not take is refused and named; nothing of the list is kept.
  KeywordList bad(u"MYKW", {{u"A_STORAGE", u"WITH (fillfactor=40)"}, {u"B_INDEX_USER", u"FILLFACTOR 90"}});
  // The first parameter of the list is acceptable and the second is not, so the refusal must undo
  // or hold back the first as well.
  EXPECT_EQ(TZ_dbtune_alter(admin, bad.list(), 1, &failed), TZE_DBTUNE_INVALID_STORAGE);
  EXPECT_EQ(std::string(failed.keyword) + "/" + failed.parameter_name + "/" + failed.config_string,
            "MYKW/B_INDEX_USER/FILLFACTOR 90");
  // Two rows are those from before; a kept A_STORAGE would make three.
  EXPECT_EQ(dbtune(user, "MYKW").size(), 2u);
  // An empty list changes nothing and answers 0.
  EXPECT_EQ(TZ_dbtune_alter(admin, nullptr, 0, &failed), 0);

  // Keyword and parameter are given in lower case and match the upper-case rows. With a parameter,
  // one row goes; with null, as below, the whole keyword goes.
  ASSERT_EQ(TZ_dbtune_delete_data(admin, "mykw", "ui_text"), 0);
  EXPECT_EQ(dbtune(user, "MYKW"), std::vector<std::string>{"MYKW.B_STORAGE=WITH (fillfactor=50)"});
  ASSERT_EQ(TZ_dbtune_delete_data(admin, "MYKW", nullptr), 0);
  EXPECT_EQ(dbtune(user), before);
}

TEST_F(Admin, DbtuneFileRoundTripThroughTheEtcFolder) {
  // The quotes inside the comment test that the file format can carry them: the value must return
  // from the import unchanged.
  KeywordList mine(u"FILEKW", {{u"B_STORAGE", u"TABLESPACE pg_default"}, {u"COMMENT", u"two \"words\""}});
  // The failure record is optional, so null is passed here.
  ASSERT_EQ(TZ_dbtune_alter(admin, mine.list(), 1, nullptr), 0) << inst.session_log();
  const std::vector<std::string> before = dbtune(admin);
  ASSERT_EQ(TZ_connection_export_dbtune(admin, "saved.tze"), 0) << inst.session_log();
  std::ifstream file(inst.home + "/etc/saved.tze");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[FILEKW]"), std::string::npos) << text;

  // Removes the keyword first, so its rows can only come back from the file.
  ASSERT_EQ(TZ_dbtune_delete_data(admin, "FILEKW", nullptr), 0);
  TZ_DBTUNE_FAILURE failed{};
  ASSERT_EQ(TZ_connection_import_dbtune(admin, "saved.tze", &failed), 0) << inst.session_log();
  // The import completes the default keywords as a load does; every row exported is back as it was.
  std::vector<std::string> after = dbtune(admin);
  // Looks for each earlier row instead of comparing whole lists, because the import may add
  // default rows.
  for (const std::string& row : before) EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row;

  // Names that would lead out of the etc folder: a parent step, an absolute path, a home directory
  // and the parent itself. Export and import must both refuse them before touching a file.
  for (const char* name : {"../saved.tze", "/etc/passwd", "~tze", ".."}) {
    EXPECT_EQ(TZ_connection_export_dbtune(admin, name), TZE_INVALID_PARAM_VALUE) << name;
    EXPECT_EQ(TZ_connection_import_dbtune(admin, name, &failed), TZE_INVALID_PARAM_VALUE) << name;
  }
  // A well-formed name without a file gets an error of its own, distinct from a bad name.
  EXPECT_EQ(TZ_connection_import_dbtune(admin, "missing.tze", &failed), TZE_CONFIG_FILE_NOEXIST);
  // None of the refused imports may have altered a row.
  EXPECT_EQ(dbtune(admin), after);
}

// Every administrator-only request answers -25 to another user and changes nothing; the session stays in step.
TEST_F(Admin, SecondUserIsRefusedEveryAdministratorRequest) {
  const std::vector<std::string> rows = dbtune(admin);
  _DB_ServerConfigRecord config{};
  // The second user sends back the configuration it just read, so the later refusal can't be
  // blamed on a bad value.
  ASSERT_EQ(TZ_serverconfig_get_info(user, &config), 0);
  KeywordList mine(u"DEFAULTS", {{u"B_STORAGE", u"WITH (fillfactor=30)"}});
  TZ_DBTUNE_FAILURE failed{};
  struct Case {
    const char* what;
    // The calls capture failed, config and mine by reference, so each one sees the record as the
    // loop has just prepared it.
    std::function<int()> call;
    bool failed_row;  // the reply carries the DBTUNE row that failed: none here
  } cases[] = {
      {"215 import", [&] { return TZ_connection_import_dbtune(user, "saved.tze", &failed); }, true},
      {"216 export", [&] { return TZ_connection_export_dbtune(user, "stolen.tze"); }, false},
      {"233 configuration", [&] { return TZ_serverconfig_alter(user, &config, nullptr); }, false},
      {"244 instance control", [&] { return TZ_connection_instance_control(user, 0); }, false},
      {"262 dbtune alter", [&] { return TZ_dbtune_alter(user, mine.list(), 1, &failed); }, true},
      {"265 dbtune delete", [&] { return TZ_dbtune_delete_data(user, "DEFAULTS", nullptr); }, false},
  };
  // The file must exist, or the refused import could fail for want of it instead of for want of
  // permission.
  ASSERT_EQ(TZ_connection_export_dbtune(admin, "saved.tze"), 0) << inst.session_log();
  for (const Case& c : cases) {
    // Filled with x so that empty texts afterwards prove the reply was written into the record; a
    // zeroed record would look the same if it were left untouched.
    std::memset(&failed, 'x', sizeof failed);
    // Ends the run of x characters, so that reading config_string stops inside the record even if
    // the call wrote nothing.
    failed.config_string[sizeof failed.config_string - 1] = 0;
    EXPECT_EQ(c.call(), TZE_NO_PERMISSIONS) << c.what;
    if (c.failed_row) {
      EXPECT_EQ(std::string(failed.keyword) + failed.parameter_name + failed.config_string, "") << c.what;
    }
  }
  EXPECT_EQ(dbtune(admin), rows);
  struct stat st;
  // A refused export must not leave even an empty file behind.
  EXPECT_NE(stat((inst.home + "/etc/stolen.tze").c_str(), &st), 0);
  _TZ_InstanceStatus status{};
  ASSERT_EQ(TZ_connection_get_instance_status(admin, &status), 0);
  // The refused control request asked for 0; the instance must still report 1.
  EXPECT_EQ(status.status, 1);

  // Starts as neither 0 nor 1, so the 0 expected for the second user has to come from the call.
  int32_t is_admin = -1;
  ASSERT_EQ(TZ_connection_is_admin(user, &is_admin), 0);
  EXPECT_EQ(is_admin, 0);
  ASSERT_EQ(TZ_connection_is_admin(admin, &is_admin), 0);
  EXPECT_EQ(is_admin, 1);
}

TEST_F(Admin, StampsAndConnectionQueries) {
  int32_t n = 0;
  char** names = nullptr;
  uint32_t* stamps = nullptr;
  uint32_t none = 0;
  // The installer makes the data-model counter table empty: an empty list, and no counter of a table.
  EXPECT_EQ(TZ_kdstable_get_timestamp_list(user, &n, &names, &stamps), 0) << inst.session_log();
  EXPECT_EQ(n, 0);
  // An empty answer is released in the same way as a full one.
  TZ_free_names(n, names);
  std::free(stamps);
  EXPECT_EQ(TZ_kdstable_get_timestamp(user, "PARCELS", &none), TZE_TABLE_NOEXIST);
  // The second value is the largest signed 32-bit number, so the counter must pass through to the
  // unsigned result without loss.
  inst.db.exec("INSERT INTO tze.kds_tables_last_modified VALUES ('PARCELS', 4), ('ROADS', 2147483647)");
  ASSERT_EQ(TZ_kdstable_get_timestamp_list(user, &n, &names, &stamps), 0) << inst.session_log();
  ASSERT_EQ(n, 2);
  for (int32_t i = 0; i < n; ++i) {
    uint32_t one = 0;
    // Asks for each listed table by name; the single query and the list must give the same stamp.
    EXPECT_EQ(TZ_kdstable_get_timestamp(user, names[i], &one), 0) << names[i];
    EXPECT_EQ(one, stamps[i]) << names[i];
  }
  std::vector<std::string> got;
  for (int32_t i = 0; i < n; ++i) got.push_back(std::string(names[i]) + " " + std::to_string(stamps[i]));
  // The names and stamps are joined into one text first, so sorting can't separate a table from
  // its counter.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"PARCELS 4", "ROADS 2147483647"}));
  TZ_free_names(n, names);
  std::free(stamps);
  EXPECT_EQ(TZ_kdstable_get_timestamp(user, "roads", &none), 0);  // upper-cased by the layer
  EXPECT_EQ(none, 2147483647u);
  EXPECT_EQ(TZ_kdstable_get_timestamp(user, "NO_SUCH_TABLE", &none), TZE_TABLE_NOEXIST);

  EXPECT_EQ(TZ_connection_disable_tlm_check(user), 0);
  EXPECT_EQ(TZ_connection_enable_tlm_check(user), 0);
  EXPECT_EQ(TZ_connection_test_server(user), 0);
  int64_t now = 0;
  ASSERT_EQ(TZ_connection_get_database_time(user, &now), 0);
  // Allows five minutes between the database's clock and this machine's, so the test checks that a
  // real current time arrives, not that the clocks agree.
  EXPECT_LT(std::llabs(now - int64_t(std::time(nullptr))), 300);
  // The request is answered with a plain refusal, and the name given does not matter.
  EXPECT_EQ(TZ_connection_update_table_stats(user, "anything"), TZE_NOT_IMPLEMENTED);
  // Request 276 answers nothing: the next request follows directly.
  ASSERT_EQ(TZ_connection_set_property(user, "TZ_UNICODE_STRING_TYPE_ONLY", "TRUE"), 0);
  // Were a reply expected or left over for the property request, this round trip would go out of
  // step.
  EXPECT_EQ(TZ_connection_test_server(user), 0);
}
