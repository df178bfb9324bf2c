// properties_test.cpp: LocatorInfo texts parsed and built (round trip, quoting, repeated names, malformed texts),
// the property readers (missing, repeated, boolean and number forms, prefixes, value lists), the enumeration of a
// property set against expected rows, built lists, locator definition files, and the default property package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "le_test_support.h"
#include "placecore/le_properties.h"

using placecore_test::EngineTest;
using placecore_test::make_props;
using placecore_test::name_of;
using placecore_test::Props;
using placecore_test::value_of;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies names and values in list order, so a single comparison checks count, order and repeated
// names at once. The strings are the test's own, so the result stays usable after
// LE_free_property.
Pairs pairs_of(int count, LE_PROPERTY** list) {
  Pairs out;
  for (int i = 0; i < count; ++i) out.emplace_back(name_of(list[i]), value_of(list[i]));
  return out;
}

// One text and the return code it must give. The pairs matter just for rc 0, since the loop leaves
// a refused case before comparing them.
struct ParseCase {
  std::string text;
  int rc;
  Pairs expected;  // without the appended UseRuleTables
};

TEST_F(EngineTest, LocatorInfoParseCases) {
  // 255 is FF, the largest length that the two hexadecimal digits in front of a value can state.
  const std::string v255(255, 'v');
  const ParseCase cases[] = {
      {"Mode=01\"1\";", 0, {{"Mode", "1"}}},
      {"", 0, {}},
      {"a=00\"\";b=03\"x;y\";", 0, {{"a", ""}, {"b", "x;y"}}},
      {"Q=08\"\"a=\"1\";\"\";", 0, {{"Q", "\"a=\"1\";\""}}},  // quotes, '=' and ';' inside: the length decides
      {"Fields=06\"Street\";Fields=04\"City\";", 0, {{"Fields", "Street"}, {"Fields", "City"}}},
      {"Long=FF\"" + v255 + "\";", 0, {{"Long", v255}}},
      {"=01\"x\";", 0, {{"", "x"}}},
      {"Mode=0a\"1234567890\";", LE_INVALID_LOCATORINFO_STRING, {}},  // lower-case length digits
      {"Mode=01\"1\"", LE_INVALID_LOCATORINFO_STRING, {}},            // no terminator
      {"Mode=01\"1\"X", LE_INVALID_LOCATORINFO_STRING, {}},
      {std::string(32, 'n') + "=01\"1\";", LE_INVALID_LOCATORINFO_STRING, {}},  // a name of 32 characters
      {"Mode=05\"12\";", LE_INVALID_LOCATORINFO_STRING, {}},                    // ends before its length
      {"Mode=01'1';", LE_INVALID_LOCATORINFO_STRING, {}},
      {"Mode", LE_INVALID_LOCATORINFO_STRING, {}},
      {"Mode=0", LE_INVALID_LOCATORINFO_STRING, {}},
      {"Mode=01\"1\";junk", LE_INVALID_LOCATORINFO_STRING, {}},
      {"Mode=G1\"1\";", LE_INVALID_LOCATORINFO_STRING, {}},
  };
  for (const ParseCase& c : cases) {
    // Neither start value is one the call may leave behind, so the later checks for 0 and null
    // prove that a refused text resets both outputs.
    int count = -1;
    LE_PROPERTY** list = reinterpret_cast<LE_PROPERTY**>(1);
    // Cleared for each text, so that errors[0] below belongs to this case and not to an earlier
    // one.
    LE_instance_clean_errors(inst);
    int rc = _LE_property_create_from_init_string(inst, c.text.c_str(), &count, &list);
    ASSERT_EQ(rc, c.rc) << c.text;
    if (rc != 0) {
      EXPECT_EQ(list, nullptr) << c.text;
      EXPECT_EQ(count, 0) << c.text;
      // An assertion rather than an expectation, because the next check reads errors[0].
      ASSERT_GE(inst->error_count, 1) << c.text;
      EXPECT_EQ(inst->errors[0].code, LE_INVALID_LOCATORINFO_STRING);
      continue;
    }
    // The parser puts UseRuleTables after the text's own properties, so even the empty text gives
    // a list of one.
    Pairs expected = c.expected;
    expected.emplace_back("UseRuleTables", "TRUE");
    EXPECT_EQ(pairs_of(count, list), expected) << c.text;
    LE_free_property(count, list);
  }
  int count = 0;
  LE_PROPERTY** list = nullptr;
  // Without a text the value is refused, without a count the pointer is; the two mistakes have
  // different codes.
  EXPECT_EQ(_LE_property_create_from_init_string(inst, nullptr, &count, &list), LE_INVALID_VALUE);
  EXPECT_EQ(_LE_property_create_from_init_string(inst, "", nullptr, &list), LE_INVALID_POINTER);
}

TEST_F(EngineTest, LocatorInfoKeepsItsOwnUseRuleTables) {
  int count = 0;
  LE_PROPERTY** list = nullptr;
  // The odd casing shows that the parser ignores case when it looks for an existing UseRuleTables,
  // and that it keeps the name as written. 05 is the length of FALSE.
  ASSERT_EQ(_LE_property_create_from_init_string(inst, "usERuleTables=05\"FALSE\";", &count, &list), 0);
  // One UseRuleTables, the text's: a second would make the single reader fall back to its default.
  EXPECT_EQ(pairs_of(count, list), (Pairs{{"usERuleTables", "FALSE"}}));
  // Starts at 1, so the 0 expected below must have been written by the reader.
  int flag = 1;
  EXPECT_EQ(_LE_get_single_bool_property(count, list, "UseRuleTables", &flag), 0);
  EXPECT_EQ(flag, 0);
  LE_free_property(count, list);
}

TEST_F(EngineTest, LocatorInfoBuildAndRoundTrip) {
  const std::string v255(255, 'w');
  // Values that hold the format's own quotes, semicolons and equals signs, a repeated name whose
  // second value is empty, and the longest value the format carries.
  const Pairs sets[] = {
      {{"Mode", "1"}},
      {{"Q", "say \"hi\"; a=b"}, {"Q", ""}, {"Empty", ""}},
      {{"Long", v255}, {"Fields", "Street"}, {"Fields", "City"}},
  };
  for (const Pairs& set : sets) {
    Props p;
    make_props(inst, set, &p);
    char* text = nullptr;
    ASSERT_EQ(_LE_property_build_init_string(p.count, p.list, &text), 0);
    int count = 0;
    LE_PROPERTY** list = nullptr;
    ASSERT_EQ(_LE_property_create_from_init_string(inst, text, &count, &list), 0) << text;
    // No set names UseRuleTables, so the parser adds it at the end of each list.
    Pairs expected = set;
    expected.emplace_back("UseRuleTables", "TRUE");
    EXPECT_EQ(pairs_of(count, list), expected) << text;
    LE_free_property(count, list);
    _LE_property_free_init_string(text);
  }
  Props one;
  // Pins the exact text. The round trip above would still pass if builder and parser changed their
  // format in the same way.
  make_props(inst, {{"Mode", "1"}}, &one);
  char* text = nullptr;
  ASSERT_EQ(_LE_property_build_init_string(one.count, one.list, &text), 0);
  EXPECT_STREQ(text, "Mode=01\"1\";");
  _LE_property_free_init_string(text);
  _LE_property_free_init_string(nullptr);
  // A value over 255 characters cannot be carried: a package that gives one (the client library's never does).
  LE_PROPERTY_PACKAGE longer = g_DEFAULTPropertyPackage;
  // The override reads the start of the native record as the name, so it depends on the default
  // record beginning with it. For B it writes 256 characters and a terminator, one character more
  // than FF can state, so the caller's buffer must hold 257 bytes.
  longer.get_value = [](void* native, char* value) {
    const char* name = static_cast<const char*>(native);
    if (std::strcmp(name, "B") == 0) {
      std::memset(value, 'z', 256);
      value[256] = 0;
    } else {
      std::strcpy(value, "x");
    }
    return 0;
  };
  // Set before the properties are made, because a handle takes the package its instance has when
  // it is created.
  ASSERT_EQ(LE_instance_set_package(inst, LE_PACKAGE_PROPERTY, &longer), 0);
  Props def;
  make_props(inst, {{"A", "x"}, {"B", "y"}}, &def);
  // The call fails at B but still hands out the text built for A, so the text has to be freed
  // after a failure too.
  ASSERT_EQ(_LE_property_build_init_string(def.count, def.list, &text), LE_PROPERTY_VALUE_TOO_LONG);
  EXPECT_STREQ(text, "A=01\"x\";");  // what was built before it stays
  _LE_property_free_init_string(text);
}

TEST_F(EngineTest, SingleReadersMissingRepeatedBooleanAndNumbers) {
  Props p;
  // The checks below pick handles by position: 0 is Mode, 3 Flag, 5 Zero, 6 Word and 8 Real. A
  // property added in the middle shifts them.
  make_props(inst,
             {{"Mode", "12abc"},
              {"Twice", "1"},
              {"twice", "2"},
              {"Flag", "  \"true\" "},
              {"Bad", "maybe"},
              {"Zero", "0"},
              {"Word", "abc"},
              {"Id", "{DAF80DA7-78C2-11D2-AAC6-00C04FA379E3}"},
              {"Real", "2.5e1x"}},
             &p);
  char value[256];
  EXPECT_EQ(_LE_get_single_property(p.count, p.list, "MODE", value), 0);
  EXPECT_STREQ(value, "12abc");
  // Twice and twice are one name to the reader. A repeated name gives the same -1 as a missing
  // one, and the value buffer is emptied.
  EXPECT_EQ(_LE_get_single_property(p.count, p.list, "Twice", value), -1);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(_LE_get_single_property(p.count, p.list, "Absent", value), -1);
  const int before = inst->error_count;
  // 7 is neither boolean result, so the 0 checked below shows that the reader clears the flag even
  // when the property is missing.
  int flag = 7;
  EXPECT_EQ(_LE_get_single_bool_property(p.count, p.list, "Absent", &flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(inst->error_count, before);                                        // missing: nothing recorded
  EXPECT_EQ(_LE_get_single_bool_property(p.count, p.list, "Flag", &flag), 0);  // trimmed and unquoted
  EXPECT_EQ(flag, 1);
  // Unlike a missing property, a value that is no boolean is recorded, with the name and value in
  // the error text.
  EXPECT_EQ(_LE_get_single_bool_property(p.count, p.list, "Bad", &flag), LE_INVALID_PROPERTY_VALUE);
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "Bad = maybe");
  EXPECT_EQ(_LE_property_get_bool(p.list[3], &flag), LE_CANNOT_CONVERT_PROPERTY);  // the handle is not trimmed
  int n = 99;
  EXPECT_EQ(_LE_property_get_long(p.list[0], &n), LE_CANNOT_CONVERT_PROPERTY);  // "12abc" is no number
  // A real zero is told from a failure by the return code alone, since n is 0 here as a proper
  // result.
  EXPECT_EQ(_LE_property_get_long(p.list[5], &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(_LE_property_get_long(p.list[6], &n), LE_CANNOT_CONVERT_PROPERTY);
  // A missing property succeeds and leaves n alone, so a caller can put its default there first.
  // This differs from the boolean reader, which returns -1 and writes 0.
  n = 5;
  EXPECT_EQ(LE_get_single_long_property(p.count, p.list, "Absent", &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(LE_get_single_long_property(p.count, p.list, "Twice", &n), 0);  // the first of the name
  EXPECT_EQ(n, 1);
  EXPECT_EQ(LE_get_single_long_property(p.count, p.list, "Word", &n), LE_CANNOT_CONVERT_PROPERTY);
  double d = 0;
  EXPECT_EQ(_LE_property_get_double(p.list[8], &d), LE_CANNOT_CONVERT_PROPERTY);  // "2.5e1x" neither
  EXPECT_EQ(_LE_property_get_double(p.list[6], &d), LE_CANNOT_CONVERT_PROPERTY);
  GUID g{};
  // The braces around the identifier are accepted, and the parsed value must be the same 16 bytes
  // as IID_ILocate.
  EXPECT_EQ(LE_get_guid_property(p.count, p.list, "Id", &g), 0);
  EXPECT_EQ(CO_guid_equal(&g, &IID_ILocate), 1);
  // g still holds the identifier read above, so comparing it with zero proves that a failed read
  // clears it.
  EXPECT_EQ(LE_get_guid_property(p.count, p.list, "Twice", &g), -1);
  GUID zero{};
  EXPECT_EQ(CO_guid_equal(&g, &zero), 1);
}

// A number property converts only when its whole value is the number, so that a value a define accepted is read as
// that number at every start; the refusal names the property and its value as given.
TEST_F(EngineTest, NumbersConvertOnlyWhole) {
  // In these rows whatever reads as a long also reads as a double, so one number serves both. 85.5
  // and 1e2 are doubles only, and 99999999999 is too, being above the 32-bit limit of 2147483647.
  struct Case {
    const char* value;
    bool is_long, is_double;
    double number;  // what both read, when they do
  } cases[] = {
      {"85", true, true, 85},     {"-1", true, true, -1},        {"+7", true, true, 7},
      {"0", true, true, 0},       {"85.5", false, true, 85.5},   {"1e2", false, true, 100},
      {".5", false, true, 0.5},   {" 85", false, false, 0},      {"85 ", false, false, 0},
      {"0x50", false, false, 0},  {"85abc", false, false, 0},    {"", false, false, 0},
      {"abc", false, false, 0},   {"+-5", false, false, 0},      {"99999999999", false, true, 99999999999.0},
      {"1,5", false, false, 0},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing spaces visible in a failure message, as in " 85" and
    // "85 ".
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    Props p;
    make_props(inst, {{"MinimumMatchScore", c.value}}, &p);
    // -99 is in no row, so a matching result must have been written by the conversion.
    int n = -99;
    double d = -99;
    EXPECT_EQ(_LE_property_get_long(p.list[0], &n), c.is_long ? 0 : LE_CANNOT_CONVERT_PROPERTY);
    if (c.is_long) {
      EXPECT_EQ(n, c.number);
    }
    EXPECT_EQ(_LE_property_get_double(p.list[0], &d), c.is_double ? 0 : LE_CANNOT_CONVERT_PROPERTY);
    if (c.is_double) {
      EXPECT_EQ(d, c.number);
    }
    // Both readers refuse these rows, so the last recorded error names the property. For the empty
    // value the text ends right after the equals sign and its space.
    if (!c.is_double) {
      EXPECT_STREQ(inst->errors[inst->error_count - 1].text, (std::string("MinimumMatchScore = ") + c.value).c_str());
    }
  }
}

TEST_F(EngineTest, PrefixesListsAndConcatenation) {
  Props p;
  make_props(
      inst,
      {{"RD.Table", "t"}, {"rd.Column", "c"}, {"Other", "o"}, {"WS", "a"}, {"Ws", "b"}, {"Sel", "3"}, {"Sel", "1"}},
      &p);
  int n = 0;
  LE_PROPERTY** list = nullptr;
  // The prefix is matched without regard to case, and the matches keep the order of the source
  // list.
  ASSERT_EQ(_LE_get_property(p.count, p.list, "RD.", 0, &n, &list), 0);
  EXPECT_EQ(pairs_of(n, list), (Pairs{{"RD.Table", "t"}, {"rd.Column", "c"}}));
  EXPECT_NE(list[0], p.list[0]);  // copies
  LE_free_property(n, list);
  // An empty prefix matches every property, so this yields a copy of the whole list.
  ASSERT_EQ(_LE_get_property(p.count, p.list, "", 0, &n, &list), 0);
  EXPECT_EQ(n, p.count);
  LE_free_property(n, list);
  // With 1 as the fourth argument the same text finds nothing, as no property is named exactly
  // "RD.". The list pointer is cleared on that failure.
  EXPECT_EQ(_LE_get_property(p.count, p.list, "RD.", 1, &n, &list), LE_PROPERTY_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
  char* joined = nullptr;
  // WS and Ws count as one name, and their values are joined in list order with nothing between
  // them.
  ASSERT_EQ(_LE_property_get_concatenated(p.count, p.list, "ws", &joined), 0);
  EXPECT_STREQ(joined, "ab");
  _LE_property_free_concatenated(joined);
  EXPECT_EQ(_LE_property_get_concatenated(p.count, p.list, "none", &joined), LE_PROPERTY_NOT_FOUND);
  EXPECT_EQ(joined, nullptr);
  char** values = nullptr;
  ASSERT_EQ(_LE_property_get_property_values(p.count, p.list, "ws", &n, &values), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(values[1], "b");
  _LE_property_free_property_values(n, values);
  EXPECT_EQ(_LE_property_get_property_values(p.count, p.list, "none", &n, &values), LE_PROPERTY_NOT_FOUND);
  EXPECT_EQ(n, 0);
  int* indexes = nullptr;
  // The stored numbers 3 and 1 come back as 2 and 0: the array holds each value less one.
  ASSERT_EQ(_LE_property_get_long_array(p.count, p.list, "Sel", &n, &indexes), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(indexes[0], 2);
  EXPECT_EQ(indexes[1], 0);
  _LE_property_free_long_array(indexes);
}

// Global because the tests pass a null context to the enumeration, which leaves the callback no
// other place to count. It has to be reset before a run that checks it.
int g_processed = 0;
// Adds the size of the group it is handed, so the total tells a group passed whole from one passed
// in part.
int process(int count, LE_PROPERTY** group, const char* name, int, void*) {
  g_processed += count;
  return std::strcmp(name, "Fail") == 0 ? -42 : (group != nullptr ? 0 : -1);
}

TEST_F(EngineTest, EnumerationConvertsGroupsAndRefusesUnexpected) {
  Props p;
  // Mode stands at three places: 7 and 9 side by side under different casing, and 11 further down.
  // The first two form one group that yields 7, then the later group overwrites it with 11.
  make_props(inst,
             {{"Mode", "7"},
              {"MODE", "9"},
              {"Ratio", "0.5"},
              {"Flag", "TRUE"},
              {"Name", "x"},
              {"Mode", "11"},
              {"Short", "70000"},
              {"F", "1.5"},
              {"List", "a"},
              {"List", "b"}},
             &p);
  int mode = 0, flag = 0;
  double ratio = 0;
  int16_t shorty = 0;
  float f = 0;
  char name[256] = "";
  g_processed = 0;
  // Each row is a name, a number, a target pointer and a conversion code, and a null name ends the
  // rows. The casts fix the type of each pointer argument. List has no target, so its group goes
  // to the callback.
  int rc = _LE_enumerate_properties(p.count, p.list, process, 0, nullptr, PROPERTY_LONG("mode", &mode),
                                    PROPERTY_DOUBLE("Ratio", &ratio), PROPERTY_BOOL("Flag", &flag), "Name", -1,
                                    static_cast<void*>(name), 5, "Short", -1, static_cast<void*>(&shorty), 2, "F", -1,
                                    static_cast<void*>(&f), 4, "List", -1, static_cast<void*>(nullptr), 0,
                                    static_cast<const char*>(nullptr));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mode, 11);  // the later group of the name (not adjacent) converts last; in a group, the first
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(name, "x");
  // 70000 - 65536 = 4464: the high bits are dropped and no error is given.
  EXPECT_EQ(shorty, static_cast<int16_t>(70000 & 0xffff));
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(g_processed, 2);  // the List group went to the process function whole
  Props two;
  make_props(inst, {{"Mode", "3"}, {"Mode", "4"}}, &two);
  ASSERT_EQ(_LE_enumerate_properties(two.count, two.list, nullptr, 0, nullptr, PROPERTY_LONG("Mode", &mode),
                                     static_cast<const char*>(nullptr)),
            0);
  EXPECT_EQ(mode, 3);
  Props unknown;
  // Stray matches no row. With 0 as the fourth argument that is an error, with 1 the same list
  // passes.
  make_props(inst, {{"Mode", "3"}, {"Stray", "4"}}, &unknown);
  EXPECT_EQ(_LE_enumerate_properties(unknown.count, unknown.list, nullptr, 0, nullptr, PROPERTY_LONG("Mode", &mode),
                                     static_cast<const char*>(nullptr)),
            LE_UNEXPECTED_PROPERTY);
  EXPECT_EQ(_LE_enumerate_properties(unknown.count, unknown.list, nullptr, 1, nullptr, PROPERTY_LONG("Mode", &mode),
                                     static_cast<const char*>(nullptr)),
            0);
  Props bad;
  make_props(inst, {{"Mode", "x"}}, &bad);
  EXPECT_EQ(_LE_enumerate_properties(bad.count, bad.list, nullptr, 0, nullptr, PROPERTY_LONG("Mode", &mode),
                                     static_cast<const char*>(nullptr)),
            LE_CANNOT_CONVERT_PROPERTY);
  // There is no property to enumerate and unexpected ones are allowed, so the refusal can come
  // only from the 129 rows.
  std::vector<LE_PROPERTY_LOOKUP> rows(129, LE_PROPERTY_LOOKUP{"X", -1, nullptr, 0});
  EXPECT_EQ(_LE_enumerate_properties_table(0, nullptr, nullptr, 1, nullptr, rows.data(), 129), -1);
}

TEST_F(EngineTest, BuiltListsCutNamesAndBoundTheirSize) {
  int n = 0;
  LE_PROPERTY** list = nullptr;
  const std::string long_name(40, 'N');
  // A null ends the values of one name and a second null ends the list. Two values after Fields
  // become two properties of that name, and the 40-character name is cut to 32.
  ASSERT_EQ(LE_build_property_list(inst, &n, &list, "Fields", "Street", "City", nullptr, long_name.c_str(), "v",
                                   nullptr, nullptr),
            0);
  EXPECT_EQ(pairs_of(n, list), (Pairs{{"Fields", "Street"}, {"Fields", "City"}, {std::string(32, 'N'), "v"}}));
  LE_free_property(n, list);
  EXPECT_EQ(LE_build_property_list(inst, nullptr, &list, nullptr), LE_INVALID_POINTER);
}

TEST_F(EngineTest, LocatorFileLines) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from writing each other's file.
  fs::path file = fs::temp_directory_path() / ("placecore_locator_" + std::to_string(getpid()) + ".loc");
  {
    // The inner block destroys the stream, which flushes and closes the file before the reader
    // opens it.
    std::ofstream out(file);
    out << "; a comment\n"
        << "name = mine\n"
        << "Fields = \"Street\"\n"
        << "\n"
        << "   \t \n"
        << "\"Quoted Name\" = value with = sign\n"
        << "Description = skipped\n"
        << "Fields=City\r\n";
  }
  int n = 0;
  LE_PROPERTY** list = nullptr;
  ASSERT_EQ(LE_read_locator_from_file(inst, file.c_str(), &n, &list), 0);
  // The name and Description lines are dropped, quotes around a name or value go, only the first
  // equals sign splits a line, and the carriage return before a line end is removed.
  EXPECT_EQ(pairs_of(n, list), (Pairs{{"Fields", "Street"}, {"Quoted Name", "value with = sign"}, {"Fields", "City"}}));
  LE_free_property(n, list);
  {
    std::ofstream out(file);
    out << "a=1\n\n;c\nb=2\nc=3\nd=4\nno equals sign here\n";
  }
  EXPECT_EQ(LE_read_locator_from_file(inst, file.c_str(), &n, &list), LE_LOCATOR_FILE_INVALID_PROPERTY);
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "7");
  char message[700];
  LE_instance_get_error_message(inst, LE_LOCATOR_FILE_INVALID_PROPERTY, "7", message, sizeof message);
  EXPECT_STREQ(message, "Invalid property specification in locator file, line 7");
  // Four valid lines came before the bad one, yet no partial list is handed out.
  EXPECT_EQ(list, nullptr);
  {
    std::ofstream out(file);
    out << "k=" << std::string(600, 'v') << "\n";  // read on as a second line, which has no '='
  }
  EXPECT_EQ(LE_read_locator_from_file(inst, file.c_str(), &n, &list), LE_LOCATOR_FILE_INVALID_PROPERTY);
  EXPECT_STREQ(inst->errors[inst->error_count - 1].text, "2");
  // Removed first, so that the next read meets a missing file and must give the open error, not a
  // line error.
  fs::remove(file);
  EXPECT_EQ(LE_read_locator_from_file(inst, file.c_str(), &n, &list), LE_CANNOT_OPEN_LOCATOR_FILE);
  EXPECT_EQ(LE_read_locator_from_file(inst, nullptr, &n, &list), LE_INVALID_VALUE);
  EXPECT_EQ(LE_read_locator_from_file(inst, "x", nullptr, &list), LE_INVALID_POINTER);
}

TEST_F(EngineTest, DefaultPropertyPackageCutsToItsRecord) {
  ASSERT_EQ(LE_instance_set_package_property_default(inst), 0);
  LE_PROPERTY* p = nullptr;
  ASSERT_EQ(LE_property_create(inst, &p), 0);
  EXPECT_EQ(p->pkg, &g_DEFAULTPropertyPackage);
  // 40 characters come back as 31 and, for the value below, 300 as 254: overlong text is cut
  // without an error.
  ASSERT_EQ(LE_property_set_property(p, std::string(40, 'n').c_str()), 0);
  ASSERT_EQ(LE_property_set_value(p, std::string(300, 'v').c_str()), 0);
  char name[64], value[300];
  ASSERT_EQ(LE_property_get_property(p, name), 0);
  EXPECT_EQ(std::strlen(name), 31u);
  ASSERT_EQ(LE_property_get_value(p, value), 0);
  EXPECT_EQ(std::strlen(value), 254u);
  // Handles of two packages do not mix.
  ASSERT_EQ(LE_instance_set_package_property_TZE(inst), 0);
  LE_PROPERTY* q = nullptr;
  ASSERT_EQ(LE_property_create(inst, &q), 0);
  // p was created under the default package and q under the other, and each handle keeps its own,
  // so the copy is refused.
  EXPECT_EQ(LE_property_duplicate(p, q), -1);
  LE_property_free(p);
  LE_property_free(q);
  EXPECT_EQ(LE_instance_set_package(inst, LE_PACKAGE_PROPERTY, nullptr), 0);
  // A start value that is not null, so the check below proves that a failed create clears the
  // pointer.
  LE_PROPERTY* none = reinterpret_cast<LE_PROPERTY*>(1);
  EXPECT_EQ(LE_property_create(inst, &none), LE_PACKAGE_NOT_CONNECTED);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
