// builtin_functions_test.cpp: the "Builtin" template functions called as a bound function variable calls them: the
// result column first, then texts in and the typed result out.
#include "tableacg/builtin_functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "locator/proximity.h"
#include "placecore/le_text.h"

namespace {

using Args = std::vector<std::optional<std::string>>;

// Checks the built-in template functions through the same two steps a template uses: call() asks
// for the result column, sizes a buffer from it, passes the texts and decodes the result by the
// column's type. text_of and number_of add the look-up by symbol and expect success, so the tables
// of cases need just a symbol, arguments and an expected value. Failing calls go through call()
// directly, since there the return code is what counts. A std::nullopt argument stands for a null
// pointer, as distinct from an empty text.
struct Call {
  int rc;
  std::string text;  // a string result
  int32_t number;    // an integer result
};

// Calls f as a template entry does: a buffer of the column's size + 1 for a string, 16 bytes otherwise.
Call call(CFG_FUNC f, const Args& args, int32_t* limit = nullptr, int buffer_size = -1) {
  TZ_COLUMN_DEF def{};
  EXPECT_EQ(f(0, nullptr, &def, sizeof def, nullptr), 0);
  // Type 5 is a string column and needs one byte more than its size for the NUL, so SX with size 4
  // gets 5 bytes. An explicit buffer_size of 0 or more overrides this.
  int size = buffer_size >= 0 ? buffer_size : def.tze_type == 5 ? def.size + 1 : 16;
  // The filling with 'x' makes a missing NUL show up in the check below; the extra byte lies past
  // the size that f is told.
  std::vector<char> buffer(static_cast<size_t>(size) + 1, 'x');
  std::vector<std::string> copies;
  std::vector<char*> argv;
  // argv points into the strings of copies. Without the reserve, a growing vector would move them,
  // and pointers into short strings would be left dangling.
  copies.reserve(args.size());
  for (const auto& a : args) {
    copies.push_back(a.value_or(""));
    argv.push_back(a.has_value() ? copies.back().data() : nullptr);
  }
  // f gets the address of this pointer, so a null limit reaches it as a valid prox whose target is
  // null, the state of having no configuration.
  int32_t* prox = limit;
  Call c{};
  c.rc = f(static_cast<int>(argv.size()), argv.data(), buffer.data(), size, &prox);
  if (c.rc == 0 && def.tze_type == 5) {
    EXPECT_NE(std::memchr(buffer.data(), '\0', static_cast<size_t>(size)), nullptr) << "string within its buffer";
    c.text = buffer.data();
  }
  // The bytes are copied out because a char buffer may not be read through an int32_t pointer.
  if (c.rc == 0 && def.tze_type == 2) std::memcpy(&c.number, buffer.data(), sizeof c.number);
  return c;
}

std::string text_of(const char* symbol, const Args& args) {
  CFG_FUNC f = builtin_function_find(symbol);
  EXPECT_NE(f, nullptr) << symbol;
  // EXPECT_NE does not end the function, so this return prevents a call through null; the text
  // matches no expected result.
  if (f == nullptr) return "<none>";
  Call c = call(f, args);
  EXPECT_EQ(c.rc, 0) << symbol;
  return c.text;
}

int32_t number_of(const char* symbol, const Args& args) {
  CFG_FUNC f = builtin_function_find(symbol);
  EXPECT_NE(f, nullptr) << symbol;
  if (f == nullptr) return -999;
  Call c = call(f, args);
  EXPECT_EQ(c.rc, 0) << symbol;
  return c.number;
}

}  // namespace

// Pins the column name, type and size for the 18 symbols. Symbol and column name can differ:
// USRange answers UniRange, and ISX shares the name Soundex with SX but has the integer type 2.
TEST(BuiltinFunctions, ResultColumns) {
  struct Case {
    const char* symbol;
    const char* column;
    int type;
    int size;
  } cases[] = {{"SX", "Soundex", 5, 4},          {"ISX", "Soundex", 2, 0},           {"RSX", "RevSoundex", 5, 4},
               {"LastWordSX", "LastWordSoundex", 5, 4}, {"SpellSens", "SpellSens", 2, 0}, {"ZoneSX", "ZoneSoundex", 5, 5},
               {"NYRange", "NYRange", 5, 12},    {"Concat", "Concat", 5, 256},       {"Substr", "Substr", 5, 256},
               {"Token", "Token", 5, 256},       {"GridRange", "GridRange", 5, 12},  {"StateAbbr", "StateAbbr", 5, 2},
               {"USRange", "UniRange", 5, 12},   {"Metaphone", "Metaphone", 5, 4},   {"IMetaphone", "Metaphone", 2, 0},
               {"Minimum", "Minimum", 2, 0},     {"Maximum", "Maximum", 2, 0},       {"RoundHN", "RoundHN", 5, 10}};
  for (const Case& c : cases) {
    CFG_FUNC f = builtin_function_find(c.symbol);
    ASSERT_NE(f, nullptr) << c.symbol;
    TZ_COLUMN_DEF def;
    // The pattern makes a field that the function fails to write differ from the expected value,
    // which zeroed memory would hide for decimal_digits.
    std::memset(&def, 0x55, sizeof def);
    ASSERT_EQ(f(0, nullptr, &def, sizeof def, nullptr), 0) << c.symbol;
    EXPECT_STREQ(def.column_name, c.column) << c.symbol;
    EXPECT_EQ(def.tze_type, c.type) << c.symbol;
    EXPECT_EQ(def.size, c.size) << c.symbol;
    EXPECT_EQ(def.decimal_digits, 0) << c.symbol;
    EXPECT_EQ(def.nulls_allowed, 1) << c.symbol;
    EXPECT_EQ(def.row_id_type, 3) << c.symbol;
  }
  // Only the table's symbols are found, by their exact names.
  EXPECT_EQ(builtin_function_find("printf"), nullptr);
  // The look-up regards letter case.
  EXPECT_EQ(builtin_function_find("sx"), nullptr);
  // phonetic is exported by the same header but has another calling form, so it must not be found
  // as a template function.
  EXPECT_EQ(builtin_function_find("phonetic"), nullptr);
  EXPECT_EQ(builtin_function_find(nullptr), nullptr);
}

// Runs the string functions over ordinary, empty, null and over-long texts. Null and empty are
// separate cases because they can differ: LastWordSX answers an empty text with 0000 but a null
// one with an empty string.
TEST(BuiltinFunctions, TextResults) {
  struct Case {
    const char* symbol;
    Args args;
    // The full text after the cut to the column. 300 z's joined by Concat leave 256, since the
    // buffer is 257 bytes, and RoundHN of a huge number keeps 10 characters.
    std::string expected;
  } cases[] = {
      // Soundex and its forms.
      {"SX", {"ROBERT"}, "R163"},
      {"SX", {"rupert"}, "R163"},
      {"SX", {"TYMCZAK"}, "T522"},
      {"SX", {"PFISTER"}, "P236"},
      {"SX", {"ASHCRAFT"}, "A226"},
      {"SX", {"LEE"}, "L000"},
      {"SX", {"12 MAIN"}, "12MA"},
      {"SX", {"A1B2"}, "A1B2"},
      {"SX", {""}, "0000"},
      {"SX", {"..."}, "0000"},
      {"SX", {std::nullopt}, "0000"},
      {"SX", {"\xC9MILE"}, "E540"},  // an accented capital folds to its letter
      {"RSX", {"TREBOR"}, "R163"},
      {"RSX", {""}, ""},
      {"RSX", {std::nullopt}, ""},
      {"LastWordSX", {"100 MAIN ST."}, "S300"},
      {"LastWordSX", {""}, "0000"},
      {"LastWordSX", {std::nullopt}, ""},
      {"ZoneSX", {"00000"}, "00000"},
      {"ZoneSX", {"007A"}, "7A000"},
      {"ZoneSX", {"ROBERTSON"}, "R1632"},
      {"ZoneSX", {std::nullopt}, "00000"},
      // Metaphone.
      {"Metaphone", {"THOMAS"}, "0M"},
      {"Metaphone", {"SMITH"}, "SM0"},
      {"Metaphone", {"KNIGHT"}, "NT"},
      {"Metaphone", {"WRIGHT"}, "RT"},
      {"Metaphone", {"GNAT"}, "NT"},
      {"Metaphone", {"AEROSMITH"}, "ERSM"},
      {"Metaphone", {"XAVIER"}, "SFR"},
      {"Metaphone", {"WHITE"}, "WT"},
      {"Metaphone", {"PHILIP"}, "FLP"},
      {"Metaphone", {"CHRIST"}, "KRST"},
      {"Metaphone", {"CHURCH"}, "XRX"},
      {"Metaphone", {"SCHMIDT"}, "SXMT"},
      {"Metaphone", {"ACCOUNT"}, "ACNT"},
      {"Metaphone", {"DODGE"}, "TJ"},
      {"Metaphone", {"SIGNED"}, "SNT"},
      {"Metaphone", {"BOMB"}, "BM"},
      {"Metaphone", {"JOSEPH"}, "JSF"},
      {"Metaphone", {"queen"}, "KN"},
      {"Metaphone", {"TYMCZAK"}, "TMKS"},
      {"Metaphone", {"123"}, ""},
      {"Metaphone", {std::nullopt}, ""},
      // Range splits: selectors 0..3 over a and b.
      {"NYRange", {"12-34", "", "0"}, "12"},
      {"NYRange", {"12-34", "", "2"}, "34"},
      {"NYRange", {" 12 - 34 ", "56-78", "3"}, "78"},
      {"NYRange", {"1234", "56-78", "0"}, "56"},  // a has no low part: b's
      {"NYRange", {"1234", "56-78", "1"}, "56"},
      {"NYRange", {"12-34", "5678", "1"}, "12"},  // b has no low part: a's
      {"NYRange", {"1234", "", "2"}, "1234"},
      {"NYRange", {std::nullopt, "9-10", "0"}, "9"},
      {"NYRange", {"12-34", "", "4"}, ""},
      {"NYRange", {"12-34", "", "x"}, ""},
      {"GridRange", {"N12W34", "", "0"}, "N12W"},
      {"GridRange", {"N12W34", "", "2"}, "34"},
      {"GridRange", {"A12", "", "0"}, "A"},
      {"GridRange", {"A12", "", "2"}, "12"},
      {"GridRange", {"n 12 w 34", "", "0"}, "N12W"},
      {"GridRange", {"1234", "", "2"}, "1234"},
      {"GridRange", {"1234", "", "0"}, ""},
      {"USRange", {"100-198", "", "0"}, "100"},
      {"USRange", {"100-198", "", "2"}, "198"},
      {"USRange", {"N12W34", "", "0"}, "N12W"},
      {"USRange", {"N12W34", "", "2"}, "34"},
      {"USRange", {"A12", "", "0"}, ""},
      {"USRange", {"A12", "", "2"}, "12"},
      // Text.
      {"Concat", {"A", std::nullopt, "B", "C"}, "ABC"},
      {"Concat", {std::string(300, 'z')}, std::string(256, 'z')},
      {"Substr", {"ABCDEF", "2", "3"}, "CDE"},
      {"Substr", {"abcdef", "2", "3", "u"}, "CDE"},
      {"Substr", {"ABCDEF", "2", "3", "Lower"}, "cde"},
      {"Substr", {"ABCDEF", "7", "3"}, ""},
      {"Substr", {"ABCDEF", "6", "3"}, ""},
      {"Substr", {"ABCDEF", "-1", "3"}, ""},
      {"Substr", {"ABCDEF", "1", "-3"}, ""},
      {"Substr", {"ABCDEF", "4", "10"}, "EF"},
      {"Token", {"A,B,C", "1"}, "B"},
      {"Token", {"A;B", "1", ";"}, "B"},
      {"Token", {"A,B,C", "5"}, ""},
      {"Token", {"A,B,C", "-1"}, ""},
      {"Token", {"*A*,**B*,C", "1", "ignored", "*"}, "B"},
      {"StateAbbr", {"new york"}, "NY"},
      {"StateAbbr", {"Alabama"}, "AL"},
      {"StateAbbr", {"WYOMING"}, "WY"},
      {"StateAbbr", {"District of Columbia"}, "DC"},
      {"StateAbbr", {"Puerto Rico"}, ""},
      {"StateAbbr", {"ny"}, "ny"},
      {"StateAbbr", {std::nullopt}, ""},
      // Numbers as text.
      {"RoundHN", {"1234"}, "1300"},
      {"RoundHN", {"1200"}, "1300"},
      {"RoundHN", {"99"}, "100"},
      {"RoundHN", {"50"}, "100"},
      {"RoundHN", {"-50"}, "100"},
      {"RoundHN", {"12B"}, "100"},
      {"RoundHN", {"abc"}, "100"},
      {"RoundHN", {std::nullopt}, "0"},
      {"RoundHN", {"99999999999999999999"}, "9223372036"},  // read as the largest long; cut at the column
      {"RoundHN", {"-99999999999999999999"}, "-922337203"},
  };
  for (const Case& c : cases) {
    // Names the failing row by symbol and first argument; a null is written as a word, since there
    // is no string to print.
    std::string where = std::string(c.symbol) + "(" + (c.args.empty() || !c.args[0] ? "<null>" : *c.args[0]) + ")";
    EXPECT_EQ(text_of(c.symbol, c.args), c.expected) << where;
  }
}

// Covers the integer functions, then calls phonetic() directly to see the key before Metaphone
// cuts it.
TEST(BuiltinFunctions, IntegerResults) {
  struct Case {
    const char* symbol;
    Args args;
    // ISX turns R163 into 18 * 1000 + 163. IMetaphone reads its key in base 36, where S is 28, M
    // is 22, F is 15, R is 27 and the digit 0 is 0, so SM0 is 1030 * 36 = 37080.
    int32_t expected;
  } cases[] = {
      {"ISX", {"ROBERT"}, 18163},
      {"ISX", {""}, 0},
      {"ISX", {std::nullopt}, 0},
      {"IMetaphone", {"SMITH"}, (28 * 36 + 22) * 36 + 0},  // S M 0
      {"IMetaphone", {"XAVIER"}, (28 * 36 + 15) * 36 + 27},
      {"IMetaphone", {""}, 0},
      {"IMetaphone", {std::nullopt}, 0},
      {"Minimum", {"12", "x", "7"}, 7},
      {"Maximum", {"12", "x", "7"}, 12},
      {"Minimum", {"x"}, INT32_MAX},
      {"Maximum", {"x"}, INT32_MIN},
      {"Minimum", {" -3", "+4", ""}, -3},
      {"Maximum", {"-3", "", "5 "}, 0},  // an empty text reads as 0; a trailing blank does not read
      {"Maximum", {"99999999999", "1"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(number_of(c.symbol, c.args), c.expected) << c.symbol;
  // The walk stops once the key has its length, so a key whose last code is KS holds one character more.
  char key[8];
  // T, then K and S from the X, then M make four characters, so the N is not coded.
  phonetic("TAXMAN", key, 4);
  EXPECT_STREQ(key, "TKSM");
  phonetic("MAXIMUM", key, 4);
  EXPECT_STREQ(key, "MKSM");
  // The first X is passed over because the next letter equals it, so the pair gives a single KS
  // and the word ends with the key at three characters.
  phonetic("BOXX", key, 4);  // B, KS: the walk stops once the key has its length
  EXPECT_STREQ(key, "BKS");
  phonetic("LAX", key, 4);
  EXPECT_STREQ(key, "LKS");
  // Here the X is met with two characters in the key, so KS fills it to exactly four.
  phonetic("MIMEX", key, 4);
  EXPECT_STREQ(key, "MMKS");
  // Three M's leave room for one more character when the X is met, but K and S are written
  // together, so the key ends at five.
  phonetic("MIMIMEX", key, 4);
  EXPECT_STREQ(key, "MMMKS");
  // IMetaphone takes the whole five-character key MMMKS, with K as 20, whereas Metaphone on the
  // next line is cut to four.
  EXPECT_EQ(number_of("IMetaphone", {"MIMIMEX"}), (((22 * 36 + 22) * 36 + 22) * 36 + 20) * 36 + 28);
  EXPECT_EQ(text_of("Metaphone", {"MIMIMEX"}), "MMMK");
}

// Shows that the answer depends on the limit handed in through prox: the same pair of names is
// tried with limits above, at and possibly below its own weight.
TEST(BuiltinFunctions, SpellSensComparesWithTheConfigurationsLimit) {
  CFG_FUNC f = builtin_function_find("SpellSens");
  int32_t strict = 900, loose = PROX_MIN_LIMIT;
  EXPECT_EQ(call(f, {"MAIN", "MAIN"}, &strict).number, 1);
  EXPECT_EQ(call(f, {"MAIN", "MAINE"}, &strict).number, 0);
  int32_t weight = PROX_Compare("MAIN", "MAINE");
  // Using the pair's own weight as the limit checks the border: a weight equal to the limit still
  // counts as a match.
  int32_t at = weight;
  EXPECT_EQ(call(f, {"MAIN", "MAINE"}, &at).number, 1);
  // Compares with the computed weight instead of a fixed answer, so the check holds whichever side
  // of PROX_MIN_LIMIT the weight lies.
  EXPECT_EQ(call(f, {"MAIN", "MAINE"}, &loose).number, weight >= loose ? 1 : 0);
  EXPECT_EQ(call(f, {"MAIN", std::nullopt}, &loose).rc, -1);
  EXPECT_EQ(call(f, {"MAIN"}, &loose).rc, -1);
  // Without a configuration there is no limit to compare with.
  EXPECT_EQ(call(f, {"MAIN", "MAIN"}, nullptr).rc, -1);
}

// Separates failure from an empty result. A wrong count, a missing required text or an unknown
// letter case gives -1, while an index or selector out of range, tested in TextResults, succeeds
// with an empty string.
TEST(BuiltinFunctions, WrongArgumentsAnswerMinusOne) {
  struct Case {
    const char* symbol;
    Args args;
  } cases[] = {
      {"NYRange", {"1-2", "3-4"}},
      {"GridRange", {"1-2", "3-4", "0", "1"}},
      {"USRange", {"1"}},
      {"Substr", {"ABCDEF", "2"}},
      {"Substr", {"ABCDEF", "2", "3", "X"}},
      {"Substr", {"ABCDEF", "2", "3", std::nullopt}},
      {"Substr", {std::nullopt, "2", "3"}},
      {"Substr", {"ABCDEF", std::nullopt, "3"}},
      {"Token", {"A,B"}},
      {"Token", {std::nullopt, "1"}},
      {"Token", {"A,B", std::nullopt}},
      {"Token", {"A;B", "1", std::nullopt}},
      {"Token", {"A,B", "1", ",", "*", "x"}},
      {"StateAbbr", {"NY", "NJ"}},
      {"Metaphone", {"A", "B"}},
      {"IMetaphone", {"A", "B"}},
      {"Minimum", {"1", std::nullopt}},
      {"Maximum", {std::nullopt}},
  };
  for (const Case& c : cases) {
    CFG_FUNC f = builtin_function_find(c.symbol);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(call(f, c.args).rc, -1) << c.symbol << " with " << c.args.size() << " arguments";
  }
  // Metaphone needs a buffer of at least 5 bytes.
  EXPECT_EQ(call(builtin_function_find("Metaphone"), {"SMITH"}, nullptr, 4).rc, -1);
  // Five bytes, four characters and the NUL, are the least that Metaphone accepts, even though the
  // key SM0 would fit into four.
  EXPECT_EQ(call(builtin_function_find("Metaphone"), {"SMITH"}, nullptr, 5).text, "SM0");
  // A buffer too small for a column definition.
  char small[8];
  // The column request is refused whole when the definition does not fit, so nothing is written
  // past the 8 bytes.
  EXPECT_EQ(SX(0, nullptr, small, sizeof small, nullptr), -1);
}

// Guards the constant tables the functions rest on. The order of StateNames matters most:
// StateAbbr halves its way through them, and a name out of place could be missed.
TEST(BuiltinFunctions, Tables) {
  // Capitals: letters up, accents off, two signs kept.
  const std::pair<int, int> folds[] = {{'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {138, 'S'}, {156, 'O'},
                                       {158, 'Z'}, {159, 'Y'}, {192, 'A'}, {230, 'A'}, {199, 'C'}, {235, 'E'},
                                       {236, 'I'}, {240, 'D'}, {209, 'N'}, {216, 'O'}, {248, 'O'}, {252, 'U'},
                                       {221, 'Y'}, {255, 'Y'}, {222, 'T'}, {223, 'S'}, {215, 215}, {247, 247},
                                       {200, 'E'}, {128, 128}};
  // Covers bytes inside the letter ranges, several at their edges, and 215 and 247, which lie
  // between ranges and must come back unchanged.
  for (auto [from, to] : folds) EXPECT_EQ(ToRomanCapitals[from], to) << from;
  // The state names are sorted as the look-up compares them, and each has a two-letter abbreviation.
  for (int i = 1; i < 51; ++i) EXPECT_LT(STRICMP(StateNames[i - 1], StateNames[i]), 0) << StateNames[i];
  for (int i = 0; i < 51; ++i) {
    EXPECT_EQ(std::strlen(StateAbbreviations[i]), 2u);
    // Sends each name through the search itself, which proves that it can be reached and that the
    // two arrays pair up by index.
    EXPECT_EQ(text_of("StateAbbr", {StateNames[i]}), StateAbbreviations[i]);
  }
}
