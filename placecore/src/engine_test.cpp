// engine_test.cpp: the counted start, instances per thread, the 32-entry error stack and its newest distinct entry,
// composed messages, the message table with replacements, error infos, and the error log: written only when
// LOCATION_VERBOSE asks, one banner per instance, one trace line per failing step in its form, no secret in it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "le_test_support.h"
#include "placecore/le_engine.h"
#include "placecore/le_properties.h"

using placecore_test::EngineTest;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Engine, StartIsCountedAndAStopTooManyChangesNothing) {
  EXPECT_EQ(LE_is_started(), 0);
  EXPECT_EQ(LE_done(), 0);  // stopped: nothing happens
  ASSERT_EQ(LE_init(), 0);
  ASSERT_EQ(LE_init(), 0);
  EXPECT_EQ(LE_done(), 0);
  EXPECT_EQ(LE_is_started(), 1);
  EXPECT_STREQ(LE_get_res_str(-531), "No match found");
  EXPECT_EQ(LE_done(), 0);
  EXPECT_EQ(LE_is_started(), 0);
  EXPECT_STREQ(LE_get_res_str(-531), "");  // no table while stopped
  EXPECT_EQ(LE_done(), 0);
  ASSERT_EQ(LE_init(), 0);  // starts again from scratch after the extra stop
  EXPECT_STREQ(LE_get_res_str(1), "No error");
  EXPECT_EQ(LE_done(), 0);
}

TEST(Engine, MessageTableHasEveryCodeOnce) {
  int n = 0;
  for (const LE_ERROR_MESSAGE* m = g_ErrorMessages; m->message != nullptr; ++m, ++n) {
    EXPECT_LE(m->code, -501);
    EXPECT_GE(m->code, -570);
    EXPECT_NE(m->code, -552);
    EXPECT_NE(m->message[0], 0);
    for (const LE_ERROR_MESSAGE* k = m + 1; k->message != nullptr; ++k) EXPECT_NE(k->code, m->code);
  }
  EXPECT_EQ(n, 69);
  int texts = 0;
  for (const LE_ERROR_MESSAGE* m = g_LENonErrorStringResources; m->message != nullptr; ++m) ++texts;
  EXPECT_EQ(texts, 7);
  EXPECT_EQ(LE_INVALID_LOCATOR_HANDLE, -508);
  EXPECT_EQ(LE_TABLE_GRANT_SELECT_FAILED, -570);
}

TEST_F(EngineTest, InstanceIsFoundForItsThreadOnly) {
  LE_INSTANCE* found = nullptr;
  ASSERT_EQ(LE_find_active_instance(&found), 0);
  EXPECT_EQ(found, inst);
  EXPECT_STREQ(inst->tag, "8-)");
  EXPECT_EQ(LE_find_active_instance(nullptr), LE_INVALID_POINTER);
  EXPECT_EQ(LE_instance_done(nullptr), LE_INVALID_VALUE);
  EXPECT_EQ(LE_instance_init(nullptr), LE_INVALID_POINTER);
  LE_INSTANCE* second = nullptr;
  ASSERT_EQ(LE_instance_init(&second), 0);
  ASSERT_EQ(LE_find_active_instance(&found), 0);
  EXPECT_EQ(found, second);  // the most recently registered
  ASSERT_EQ(LE_instance_done(second), 0);
  ASSERT_EQ(LE_find_active_instance(&found), 0);
  EXPECT_EQ(found, inst);
}

TEST_F(EngineTest, FullStackKeepsTheFirst31AndTheNewest) {
  for (int i = 1; i <= 40; ++i) ASSERT_EQ(LE_set_error(-500 - i, std::to_string(i).c_str()), 0);
  EXPECT_EQ(inst->error_count, 32);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(inst->errors[i].code, -501 - i);
  EXPECT_EQ(inst->errors[31].code, -540);
  int code = 0;
  char text[LE_ERROR_TEXT_SIZE];
  EXPECT_EQ(LE_instance_get_error(inst, 31, &code, text), 0);
  EXPECT_STREQ(text, "40");
  EXPECT_EQ(LE_instance_get_error(inst, 32, &code, text), -1);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(LE_clean_errors(), 0);
  EXPECT_EQ(inst->error_count, 0);
  EXPECT_EQ(LE_instance_get_error(inst, -1, &code, text), -1);  // empty stack
  EXPECT_EQ(code, -1);
  EXPECT_STREQ(text, "");
  // Info texts are cut at 639 characters.
  std::string long_info(1000, 'i');
  LE_set_error(-503, long_info.c_str());
  EXPECT_EQ(std::strlen(inst->errors[0].text), 639u);
  EXPECT_EQ(LE_instance_get_error(nullptr, 0, &code, text), LE_INVALID_VALUE);
  EXPECT_EQ(LE_instance_get_error(inst, 0, nullptr, text), LE_INVALID_POINTER);
}

TEST_F(EngineTest, LastErrorComposesFirstAndNewestDistinct) {
  char buffer[2048];
  // -508 with its info, then the same code pushed twice on the way up: the newest distinct entry is the first.
  LE_set_error(-508, "handle 7");
  LE_set_error(-508, "");
  LE_set_error(-508, "");
  int code = 0;
  char text[LE_ERROR_TEXT_SIZE];
  ASSERT_EQ(LE_instance_get_error(inst, -1, &code, text), 0);
  EXPECT_STREQ(text, "handle 7");
  ASSERT_EQ(LE_instance_get_last_error(inst, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Invalid locator handle");
  LE_instance_clean_errors(inst);
  // -504 with its info, then -522: the newest message first, then the root cause.
  LE_set_error(-504, "Mode = x");
  LE_set_error(-522, "");
  ASSERT_EQ(LE_instance_get_last_error(inst, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Initialization of the locator failed, reason: Invalid property value: \"Mode = x\"");
  ASSERT_EQ(LE_instance_get_last_error(inst, buffer, 10), 0);
  EXPECT_STREQ(buffer, "Initializ");
  LE_instance_clean_errors(inst);
  // An empty stack reads as code -1: the client library's text of it.
  ASSERT_EQ(LE_instance_get_last_error(inst, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "General error");
}

// A code that no table has a text for is given by its number, never as an unknown error.
TEST_F(EngineTest, ACodeWithoutATextIsGivenByItsNumber) {
  char buffer[2048];
  LE_set_error(-9999, "");
  LE_set_error(-522, "");
  ASSERT_EQ(LE_instance_get_last_error(inst, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer).find("Unknown error"), std::string::npos) << buffer;
  EXPECT_NE(std::string(buffer).find("-9999"), std::string::npos) << buffer;
}

TEST_F(EngineTest, MessagesOfCodes) {
  char buffer[700];
  ASSERT_EQ(LE_instance_get_error_message(inst, -515, "addrfind", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Cannot load dynamic library \"addrfind\"");
  ASSERT_EQ(LE_instance_get_error_message(inst, -531, "anything", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "No match found");
  ASSERT_EQ(LE_instance_get_error_message(inst, -552, "", buffer, sizeof buffer), 0);  // no row
  EXPECT_STREQ(buffer, "");
  ASSERT_EQ(LE_instance_get_error_message(inst, -37, "streets", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "DBMS table not found, Info: streets");
  ASSERT_EQ(LE_instance_get_error_message(nullptr, -37, "", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");  // a client code without an instance or info: logged as unknown, no message
  ASSERT_EQ(LE_instance_get_error_message(nullptr, -800, "told", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "told");
  EXPECT_EQ(LE_instance_get_error_message(inst, -515, nullptr, buffer, sizeof buffer), LE_INVALID_VALUE);
  EXPECT_EQ(LE_instance_get_error_message(inst, -515, "", nullptr, 10), LE_INVALID_POINTER);
  // "%s" in an info text is copied, never read as a format.
  ASSERT_EQ(LE_instance_get_error_message(inst, -504, "%s%n%s", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "Invalid property value: \"%s%n%s\"");
}

TEST_F(EngineTest, ResourceReplacements) {
  EXPECT_STREQ(LE_get_res_str(-9999), "");
  EXPECT_EQ(LE_set_res_str(-9999, "x"), -1);
  ASSERT_EQ(LE_set_res_str(-531, "Nothing found"), 0);
  EXPECT_STREQ(LE_get_res_str(-531), "Nothing found");
  ASSERT_EQ(LE_set_res_str(-531, nullptr), 0);
  EXPECT_STREQ(LE_get_res_str(-531), "No match found");
  EXPECT_STREQ(LE_get_res_str(7), "Creating index : %d records processed");
  ASSERT_EQ(LE_set_res_str(4, "%s; %s"), 0);  // freed by LE_done
}

TEST_F(EngineTest, ErrorInfoJoinsUpTo32PiecesIntoTheInstanceBuffer) {
  std::string long_text(1000, 'L');
  char* info = LE_instance_make_error_info(inst, long_text.c_str(), nullptr);
  EXPECT_EQ(info, inst->error_info);
  EXPECT_EQ(std::strlen(info), 638u);
  info = LE_instance_make_error_info(nullptr, "Mode", " = ", "x", nullptr);
  EXPECT_STREQ(info, "Mode = x");  // nothing of the long text after it
  std::vector<const char*> many(40, "a");
  many.push_back(nullptr);
  info = LE_instance_make_error_info(inst, many[0], many[1], many[2], many[3], many[4], many[5], many[6], many[7],
                                     many[8], many[9], many[10], many[11], many[12], many[13], many[14], many[15],
                                     many[16], many[17], many[18], many[19], many[20], many[21], many[22], many[23],
                                     many[24], many[25], many[26], many[27], many[28], many[29], many[30], many[31],
                                     many[32], many[33], nullptr);
  EXPECT_EQ(std::strlen(info), 32u);
}

class ErrorLog : public EngineTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("placecore_log_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "location.errlog").string();
    unsetenv("LOCATION_VERBOSE");
    unsetenv("LOCATION_ERRLOG");
    unsetenv("TZEHOME");
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("LOCATION_VERBOSE");
    unsetenv("LOCATION_ERRLOG");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string log_;
};

TEST_F(ErrorLog, NothingIsWrittenUnlessTheEnvironmentAsks) {
  setenv("LOCATION_ERRLOG", log_.c_str(), 1);
  for (const char* value : {"", "yes", "0", "true1"}) {
    if (*value != 0) setenv("LOCATION_VERBOSE", value, 1);
    LE_INSTANCE* other = nullptr;
    ASSERT_EQ(LE_instance_init(&other), 0);
    CO_LIBRARY* lib = nullptr;
    EXPECT_EQ(CO_load_library("not_allowed", &lib), LE_LIBRARY_LOAD_FAILED);
    EXPECT_EQ(LE_check_error(nullptr, nullptr, -515, "x"), -515);
    EXPECT_EQ(other->verbose, 0) << value;
    LE_instance_done(other);
    EXPECT_FALSE(std::filesystem::exists(log_)) << value;
  }
}

TEST_F(ErrorLog, OneBannerPerInstanceAndOneTraceLinePerFailingStep) {
  setenv("LOCATION_VERBOSE", "true", 1);
  setenv("LOCATION_ERRLOG", log_.c_str(), 1);
  LE_INSTANCE* verbose = nullptr;
  ASSERT_EQ(LE_instance_init(&verbose), 0);
  EXPECT_EQ(LE_instance_check_verbose(verbose), 1);
  EXPECT_STREQ(LE_instance_get_error_file_name(verbose), log_.c_str());
  CO_LIBRARY* lib = nullptr;
  ASSERT_EQ(CO_load_library("not_allowed", &lib), LE_LIBRARY_LOAD_FAILED);
  GUID zero{};
  void* out = nullptr;
  ASSERT_EQ(CO_create_instance_from_lib("not_allowed", &zero, &IID_IRow, &out), LE_LIBRARY_LOAD_FAILED);
  const std::string text = read_file(log_);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::string(66, '#'));
  EXPECT_EQ(lines[2], std::string(66, '#'));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(66, '#')), 2);  // one banner
  const std::regex info_form(
      R"(^.*component_library\.cpp\(\d+\) : \[0x[0-9a-f]{8}\] TRY__\(_CO_library_load\(name\)\) failed\. Error code: -515\. Info: "not_allowed"$)");
  const std::regex call_form(
      R"(^.*component_library\.cpp\(\d+\) : \[0x[0-9a-f]{8}\] TRY_TZE\(CO_load_library\(name, &lib\)\) failed\. Error code: -515$)");
  int info_lines = 0, call_lines = 0;
  for (const std::string& line : lines) {
    info_lines += std::regex_match(line, info_form);
    call_lines += std::regex_match(line, call_form);
  }
  EXPECT_EQ(info_lines, 2);  // each load that failed
  EXPECT_EQ(call_lines, 1);  // the creation that passed the failure on
  // A second instance (another thread's would do the same) writes its own banner before its first message.
  LE_INSTANCE* another = nullptr;
  ASSERT_EQ(LE_instance_init(&another), 0);
  ASSERT_EQ(CO_load_library("not_allowed_either", &lib), LE_LIBRARY_LOAD_FAILED);
  const std::string after = read_file(log_);
  size_t banners = 0;
  for (size_t at = after.find(std::string(66, '#')); at != std::string::npos;
       at = after.find(std::string(66, '#'), at + 1))
    ++banners;
  EXPECT_EQ(banners, 4u);
  LE_instance_done(another);
  LE_instance_done(verbose);
}

TEST_F(ErrorLog, FileNameFromTzeHomeAndLogLinesOfCheckError) {
  setenv("LOCATION_VERBOSE", "1", 1);
  setenv("TZEHOME", dir_.c_str(), 1);
  std::filesystem::create_directories(dir_ / "etc");
  LE_INSTANCE* verbose = nullptr;
  ASSERT_EQ(LE_instance_init(&verbose), 0);
  const std::string expected = (dir_ / "etc" / "location.errlog").string();
  EXPECT_EQ(LE_instance_check_verbose(verbose), 1);  // read before the name is fixed, as a first failure does
  EXPECT_STREQ(LE_instance_get_error_file_name(verbose), expected.c_str());
  EXPECT_EQ(LE_check_error(nullptr, nullptr, 0, "nothing"), 0);
  EXPECT_FALSE(std::filesystem::exists(expected));
  EXPECT_EQ(LE_check_error(nullptr, nullptr, -515, "ignored"), -515);
  EXPECT_EQ(LE_check_error(nullptr, nullptr, -37, "select from streets"), -37);
  EXPECT_EQ(LE_check_error(nullptr, nullptr, -4711, "custom"), -4711);
  const std::string text = read_file(expected);
  EXPECT_NE(text.find("Cannot load dynamic library \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("Error: DBMS table not found (-37).\nselect from streets\n"), std::string::npos);
  EXPECT_NE(text.find("Error: invalid or custom error (-4711).\ncustom\n"), std::string::npos);
  LE_instance_done(verbose);
  unsetenv("TZEHOME");
}

// Texts of a log message come from outside (names, values, a database's messages): a line break, carriage return
// or any other control character in them is written escaped, so one message is one line and no text forges
// another line.
TEST_F(ErrorLog, ControlCharactersInLoggedTextsAreEscaped) {
  setenv("LOCATION_VERBOSE", "TRUE", 1);
  setenv("LOCATION_ERRLOG", log_.c_str(), 1);
  LE_INSTANCE* verbose = nullptr;
  ASSERT_EQ(LE_instance_init(&verbose), 0);
  const char forged[] = "streets\n/src/x.cpp(1) : [0x00000001] TRY_(forged) failed. Error code: 0";
  EXPECT_EQ(LE_FAIL_INFO(-1, "name is a column", forged), -1);
  EXPECT_EQ(LE_check_error(nullptr, nullptr, -4711, "a\rb\tc\x1b[2Jd\\n\x7f"), -4711);
  const std::string text = read_file(log_);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  // The banner (3 lines), the trace line, and the two lines of the check.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_NE(lines[3].find(R"(Info: "streets\n/src/x.cpp(1) : [0x00000001] TRY_(forged) failed. Error code: 0")"),
            std::string::npos)
      << lines[3];
  EXPECT_EQ(lines[4], "Error: invalid or custom error (-4711).");
  EXPECT_EQ(lines[5], R"(a\rb\tc\x1b[2Jd\\n\x7f)");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  LE_instance_done(verbose);
}

TEST_F(ErrorLog, ASecretInALocatorInfoTextNeverReachesTheLog) {
  setenv("LOCATION_VERBOSE", "TRUE", 1);
  setenv("LOCATION_ERRLOG", log_.c_str(), 1);
  LE_INSTANCE* verbose = nullptr;
  ASSERT_EQ(LE_instance_init(&verbose), 0);
  // A malformed text holding a connection string and a password: the failure is logged, its text is not.
  const char* texts[] = {"DBEnv.Connection=2A\"host=db user=gis password=S3cr3tPw\";Mode=01\"1\"",
                         "Password=0A\"S3cr3tPw!!\";Bad", "Password=08\"S3cr3tPw\";x=zz\"y\";"};
  for (const char* text : texts) {
    int count = 0;
    LE_PROPERTY** props = nullptr;
    EXPECT_EQ(_LE_property_create_from_init_string(verbose, text, &count, &props), LE_INVALID_LOCATORINFO_STRING);
  }
  const std::string log = read_file(log_);
  EXPECT_NE(log.find("TRY_("), std::string::npos);
  EXPECT_EQ(log.find("S3cr3tPw"), std::string::npos);
  EXPECT_EQ(log.find("password"), std::string::npos);
  LE_instance_done(verbose);
}

}  // namespace
