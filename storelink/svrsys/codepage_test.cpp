// codepage_test.cpp: unit tests of the code-page converters, character classes, case mapping and NLS parsing.
// Runs on ICU alone; no database or session is needed.
#include "svrsys/codepage.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Treats a two-dimensional table as one flat run of cells and looks only at the first cell of each
// row; stride is the number of columns. The table must end with a row whose first cell is null, or
// the loop reads past its end.
size_t rows_before_null(const char* const* first_cells, size_t stride) {
  size_t rows = 0;
  while (first_cells[rows * stride] != nullptr) ++rows;
  return rows;
}

// Lets the unique_ptr release converters through the library's own close call, so one is also
// freed when an ASSERT leaves a test early.
struct ConverterCloser {
  void operator()(UConverter* converter) const { TZS_svr_ucnvClose(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. After
// a failed open the caller therefore goes on with a null converter.
Converter open_converter(const char* name) {
  // Starts at a value the open call does not return, so a status left unwritten fails the check.
  int32_t status = 99;
  Converter converter(TZS_svr_ucnvOpen(name, &status));
  EXPECT_EQ(status, 0) << name;
  EXPECT_NE(converter, nullptr) << name;
  return converter;
}

}  // namespace

TEST(Codepage, TablesHoldAllRowsEndedByNulls) {
  EXPECT_EQ(rows_before_null(&DBCharsetToTZECharset[0][0], 6), 58u);
  EXPECT_EQ(rows_before_null(&LanguageToLocaleMap[0][0], 2), 83u);
  // The row count above proves only the first column non-null. Absent DBMS names must be the text
  // "none", since a null here fails.
  for (size_t row = 0; row < 58; ++row)
    for (int col = 0; col < 6; ++col) EXPECT_NE(DBCharsetToTZECharset[row][col], nullptr) << row << "," << col;
  // Column 0 is already covered by the count, which stops at the first null there.
  for (size_t row = 0; row < 83; ++row) EXPECT_NE(LanguageToLocaleMap[row][1], nullptr) << row;
}

// Every code page of the table (but the "none" marker) must open without any ICU warning, and where ICU
// itself also knows the name, the converter must be the one ICU picks for it.
TEST(Codepage, EveryTableCodePageOpens) {
  for (size_t row = 0; DBCharsetToTZECharset[row][0] != nullptr; ++row) {
    const char* name = DBCharsetToTZECharset[row][0];
    int32_t status = 99;
    Converter converter(TZS_svr_ucnvOpen(name, &status));
    // ASSERT rather than EXPECT, because the converter's name is read further down and needs an
    // open converter.
    ASSERT_EQ(status, 0) << name;
    ASSERT_NE(converter, nullptr) << name;

    UErrorCode err = U_ZERO_ERROR;
    UConverter* plain = ucnv_open(name, &err);
    // ICU returns null for a name it refuses, and then there is nothing to compare. With a mere
    // ambiguity warning it still returns a converter, so those names are compared too.
    if (plain != nullptr) {
      UErrorCode name_err = U_ZERO_ERROR;
      // Held as a std::string so that EXPECT_EQ compares characters; two plain char pointers would
      // be compared by address.
      const std::string picked = ucnv_getName(plain, &name_err);
      EXPECT_EQ(picked, ucnv_getName(converter.get(), &name_err)) << name;
      ucnv_close(plain);
    }
  }
}

TEST(Codepage, OpenDefaultAndFailure) {
  Converter fallback = open_converter(nullptr);

  testing::internal::CaptureStderr();
  // Starts at the success value, so the -1 expected below must have been written by the call.
  int32_t status = 0;
  UConverter* none = TZS_svr_ucnvOpen("none", &status);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(printed, " TZS_conv_open():ucnv_open() uErrorCode(4) = U_FILE_ACCESS_ERROR\n");

  TZS_svr_ucnvClose(nullptr);  // must be harmless
}

// ICU answers an ambiguous-alias warning for such a name; a warning counts as a failure to open.
TEST(Codepage, OpenWarningIsFailureAndLeavesNothingOpen) {
  testing::internal::CaptureStderr();
  int32_t status = 0;
  Converter converter(TZS_svr_ucnvOpen("ibm-943", &status));
  const std::string printed = testing::internal::GetCapturedStderr();
  // Opens the same name directly in ICU to learn its warning code. The expected message is built
  // from that code, not from a fixed number.
  UErrorCode err = U_ZERO_ERROR;
  UConverter* plain = ucnv_open("ibm-943", &err);
  // ICU hands out a usable converter along with the warning, so this one has to be closed here.
  ucnv_close(plain);
  // The precondition of the test: if ICU did not find the name ambiguous, the checks below would
  // prove nothing about warnings.
  ASSERT_EQ(err, U_AMBIGUOUS_ALIAS_WARNING);
  EXPECT_EQ(converter, nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_NE(printed.find("uErrorCode(" + std::to_string(err) + ") = " + u_errorName(err)), std::string::npos);
}

TEST(Codepage, FromWCharsLengthsAndCodes) {
  Converter latin = open_converter("windows-1252");
  // One call on "abc": a src_length of -1 means terminated, and written is compared only when
  // expected is 0. With -1, needed is 3 bytes plus 1 for the terminator, so 4; with a count of 3
  // it is 3.
  struct Case {
    int32_t src_length;
    int32_t capacity;
    int expected;
    int32_t needed;
    const char* written;
  } cases[] = {
      {-1, 4, 0, 4, "abc"},                       // room for the terminator
      {-1, 3, -394, 4, ""},                       // exact fit without terminator, terminated source
      {-1, 2, -393, 4, ""}, {3, 3, 0, 3, "abc"},  // an exact fit is fine for a counted source
      {3, 2, -393, 3, ""},  {2, 8, 0, 2, "ab"},  {0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    char dst[8];
    // The filler keeps leftovers of an earlier case from passing as output. The array must be at
    // least as large as the largest capacity in the table, 8.
    std::memset(dst, 'x', sizeof dst);
    int32_t needed = -7;
    // Failing cases print on standard error; capturing keeps the test output quiet. The wording is
    // checked in ConversionFailuresPrintTheirMessages.
    testing::internal::CaptureStderr();
    const int rc = TZS_svr_ucnvFromWChars(latin.get(), dst, c.capacity, u"abc", c.src_length, &needed);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.expected) << c.src_length << "/" << c.capacity;
    EXPECT_EQ(needed, c.needed) << c.src_length << "/" << c.capacity;
    if (rc == 0) {
      // Compares by length, since a counted source that fills dst exactly, such as {3, 3}, leaves
      // no terminator to stop at.
      EXPECT_EQ(std::string(dst, std::strlen(c.written)), c.written) << c.src_length << "/" << c.capacity;
    }
  }
  // A null needed pointer is allowed.
  char dst[4];
  EXPECT_EQ(TZS_svr_ucnvFromWChars(latin.get(), dst, 4, u"abc", -1, nullptr), 0);
  EXPECT_STREQ(dst, "abc");
}

TEST(Codepage, ConversionFailuresPrintTheirMessages) {
  Converter latin = open_converter("windows-1252");
  char dst[4];
  int32_t needed = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TZS_svr_ucnvFromWChars(latin.get(), dst, 2, u"abc", -1, &needed), -393);
  // The message gives the converted length without terminator, 3, although the same call reports 4
  // through its needed pointer.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " TZS_ucnv_fromWChars().ucnv_fromUChars() uErrorCode(15) = U_BUFFER_OVERFLOW_ERROR\n"
            " TZS_ucnv_fromWChars(): dstStrCapacity 2 too small, need 3\n");

  char16_t wide[4];
  testing::internal::CaptureStderr();
  // Three units fit the capacity of 3 but the terminator does not. ICU only warns, yet the result
  // is -394, and no "too small" line follows because the text itself fits.
  EXPECT_EQ(TZS_svr_ucnvToWChars(latin.get(), wide, 3, "abc", -1, &needed), -394);
  EXPECT_EQ(needed, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " TZS_ucnv_toWChars().ucnv_toUChars() uErrorCode(-124) = U_STRING_NOT_TERMINATED_WARNING\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(TZS_svr_ucnvToWChars(latin.get(), wide, 2, "abc", 3, &needed), -393);
  EXPECT_EQ(needed, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " TZS_ucnv_toWChars().ucnv_toUChars() uErrorCode(15) = U_BUFFER_OVERFLOW_ERROR\n"
            " TZS_ucnv_toWChars(): wDstStrCapacity 2 too small, need 3\n");

  testing::internal::CaptureStderr();
  // The capacity is ample, so the null converter is the only cause of the error.
  EXPECT_EQ(TZS_svr_ucnvToWChars(nullptr, wide, 4, "abc", 3, &needed), -394);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("U_ILLEGAL_ARGUMENT_ERROR"), std::string::npos);
}

TEST(Codepage, RoundTripThroughWindows1252AndUtf8) {
  // The windows-1252 literal is split after \xdf and \x80 because a hex escape takes in every hex
  // digit that follows; "\xdfe" would be read as one escape.
  struct Case {
    const char* code_page;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {"windows-1252", u"Gr\u00fc\u00dfe \u20ac5",
       "Gr\xfc\xdf"
       "e \x80"
       "5"},
      {"UTF-8", u"\u00e9\u4e2d\U0001F600", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    Converter converter = open_converter(c.code_page);
    char bytes[32];
    int32_t needed = 0;
    ASSERT_EQ(TZS_svr_ucnvFromWChars(converter.get(), bytes, sizeof bytes, c.text.c_str(), -1, &needed), 0);
    // The source is terminated, so one byte is added: the UTF-8 text takes 2 + 3 + 4 = 9 bytes and
    // needed is 10.
    EXPECT_EQ(needed, static_cast<int32_t>(c.bytes.size()) + 1) << c.code_page;
    EXPECT_EQ(std::string(bytes), c.bytes) << c.code_page;

    char16_t back[32];
    // Passing needed - 1 drops the terminator and makes this a counted source, so needed comes
    // back as plain units. The UTF-8 text gives 4, as U+1F600 takes a surrogate pair.
    ASSERT_EQ(TZS_svr_ucnvToWChars(converter.get(), back, 32, bytes, needed - 1, &needed), 0);
    EXPECT_EQ(needed, static_cast<int32_t>(c.text.size())) << c.code_page;
    EXPECT_EQ(std::u16string(back, static_cast<size_t>(needed)), c.text) << c.code_page;
  }
}

// The Nordic code page must use the ISO 8859-10 table: byte 0xBF is eng there, ae in ISO 8859-13.
TEST(Codepage, Iso885910ClientGetsNordicTable) {
  // The name is replaced in place, so the buffer is given room beyond the text it starts with.
  char charset[32] = "ne8iso8859p10";
  ASSERT_EQ(TZS_map_dbms_charset_to_tze_charset(charset, sizeof charset), 0);
  Converter nordic = open_converter(charset);
  char16_t wide[4];
  int32_t needed = 0;
  ASSERT_EQ(TZS_svr_ucnvToWChars(nordic.get(), wide, 4, "\xbf", -1, &needed), 0);
  EXPECT_EQ(wide[0], u'\u014b');
}

TEST(Codepage, CharacterClasses) {
  // The rows probe both ends of the private-use range, U+E000 and U+F8FF, and its neighbour
  // U+DFFF. U+F0000, private use in a higher plane, is no letter here. U+0663 shows that digits
  // are not limited to ASCII.
  struct Case {
    int32_t code_point;
    int alpha, alnum, digit;
  } cases[] = {
      {'a', 1, 1, 0},    {'Z', 1, 1, 0},    {'5', 0, 1, 1},     {'_', 0, 0, 0},    {' ', 0, 0, 0},
      {0xE000, 1, 1, 0}, {0xE123, 1, 1, 0}, {0xF8FF, 1, 1, 0},  {0xDFFF, 0, 0, 0}, {0x0663, 0, 1, 1},
      {0x00E9, 1, 1, 0}, {0x4E2D, 1, 1, 0}, {0xF0000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TZS_wisalpha(c.code_point), c.alpha) << std::hex << c.code_point;
    EXPECT_EQ(TZS_wisalnum(c.code_point), c.alnum) << std::hex << c.code_point;
    EXPECT_EQ(TZS_wisdigit(c.code_point), c.digit) << std::hex << c.code_point;
  }
}

TEST(Codepage, CaseMappingFollowsLocale) {
  // The same letters map differently by language: in Turkish and Azerbaijani, dotted and dotless i
  // are separate pairs. The sharp s row shows a result longer than its source, 6 units becoming 7.
  struct Case {
    bool upper;
    const char* locale;
    std::u16string text;
    std::u16string expected;
  } cases[] = {
      {true, "tr", u"istanbul", u"\u0130STANBUL"},
      {true, "en_US", u"istanbul", u"ISTANBUL"},
      {false, "tr_TR", u"I\u0130", u"\u0131i"},
      {false, "en_US", u"I", u"i"},
      {false, "az", u"DIYAR", u"d\u0131yar"},
      {true, "en_US", u"stra\u00dfe", u"STRASSE"},
      {true, "en_US", u"", u""},
  };
  for (const Case& c : cases) {
    // Zero-filled because std::copy brings no terminator, and the mapping functions read
    // terminated text.
    char16_t text[16] = {};
    std::copy(c.text.begin(), c.text.end(), text);
    int32_t needed = -1;
    const int rc =
        c.upper ? TZS_wstrToUpper(text, 16, c.locale, &needed) : TZS_wstrToLower(text, 16, c.locale, &needed);
    EXPECT_EQ(rc, 0) << c.locale;
    // Unlike the converters, case mapping leaves the terminator out of needed, even for terminated
    // text.
    EXPECT_EQ(needed, static_cast<int32_t>(c.expected.size())) << c.locale;
    EXPECT_EQ(std::u16string(text), c.expected) << c.locale;
  }
}

// "straße" grows to seven units in upper case.
TEST(Codepage, CaseMappingCapacity) {
  // Six letters and a terminator occupy 7 units; the mapped text takes all 7 and overwrites the
  // terminator, hence the comparison by length below.
  char16_t exact[7] = {u's', u't', u'r', u'a', u'\u00df', u'e', 0};
  int32_t needed = 0;
  EXPECT_EQ(TZS_wstrToUpper(exact, 7, "en_US", &needed), 0);  // fills the buffer, no terminator
  EXPECT_EQ(needed, 7);
  EXPECT_EQ(std::u16string(exact, 7), u"STRASSE");

  // A fresh copy, since the call above changed its text in place. The array has 7 units but only 6
  // are announced, one fewer than the result needs.
  char16_t small[7] = {u's', u't', u'r', u'a', u'\u00df', u'e', 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(TZS_wstrToUpper(small, 6, "en_US", &needed), -393);
  // A too small buffer is reported by the return code alone here, whereas the converters also
  // print a message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(needed, 7);

  testing::internal::CaptureStderr();
  EXPECT_EQ(TZS_wstrToLower(nullptr, 4, "en_US", nullptr), -394);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TZS_wtolower conversion error U_ILLEGAL_ARGUMENT_ERROR\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(TZS_wstrToUpper(nullptr, 4, "en_US", nullptr), -394);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TZS_wtoupper conversion error U_ILLEGAL_ARGUMENT_ERROR\n");
}

TEST(Codepage, CharsetMapping) {
  // Only the part after the last '.' is looked up: "a.b.utf8" keeps "a.b.", and "x." looks up an
  // empty name and gets "none". An unknown name is not an error; the call still returns 0.
  struct Case {
    const char* dbms;
    const char* expected;
  } cases[] = {
      {"ZHS16GBK", "GBK"},
      {"zhs16gbk", "GBK"},
      {"gBk", "GBK"},
      {"WE8MSWIN1252", "windows-1252"},
      {"1252", "windows-1252"},
      {"UTF8", "UTF-8"},
      {"al16utf16", "UTF-16"},
      {"big5", "Big5"},  // the first of the rows naming it wins
      {"zht16hkscs", "big5-hkscs"},
      {"ko", "cp949"},
      {"zh_tw,EUC", "euc-hkscs"},
      {"ne8iso8859p10", "ISO-8859-10"},
      {"885910", "ISO-8859-10"},
      {"BLT8ISO8859P13", "8859-13"},
      {"iso_1", "8859-1"},
      {"unknown", "none"},
      {"none", "none"},  // the marker for a missing DBMS name is not a name
      {"", "none"},
      {"AMERICAN_AMERICA.WE8ISO8859P1", "AMERICAN_AMERICA.8859-1"},
      {"a.b.utf8", "a.b.UTF-8"},
      {"x.", "x.none"},
  };
  for (const Case& c : cases) {
    char charset[40];
    std::strcpy(charset, c.dbms);
    EXPECT_EQ(TZS_map_dbms_charset_to_tze_charset(charset, sizeof charset), 0) << c.dbms;
    EXPECT_STREQ(charset, c.expected) << c.dbms;
  }

  // "windows-1252" needs 12 characters and a terminator, 13 bytes in all. Five bytes must fail
  // with the text untouched, and 13 below is the smallest size that works.
  char tight[5] = "1252";
  EXPECT_EQ(TZS_map_dbms_charset_to_tze_charset(tight, sizeof tight), -393);
  EXPECT_STREQ(tight, "1252");
  char fits[13] = "1252";
  EXPECT_EQ(TZS_map_dbms_charset_to_tze_charset(fits, sizeof fits), 0);
  EXPECT_STREQ(fits, "windows-1252");
}

TEST(Codepage, LanguageToLocale) {
  // A row matches by its locale id or by its language name, whatever the case, and the output is
  // the id as the table spells it: "zh_tw" gives "zh_TW".
  struct Case {
    const char* language;
    const char* expected;
  } cases[] = {
      {"HEBREW", "he"},      {"hebrew", "he"},   {"iw", "iw"},       {"GERMAN", "de"},
      {"german din", "de"},  {"AMERICAN", "en"}, {"zh_tw", "zh_TW"}, {"latin serbian", "sr"},
      {"LATIN UZBEK", "uz"}, {"TR", "tr"},
  };
  for (const Case& c : cases) {
    char locale[8] = "xx";
    EXPECT_EQ(TZS_map_lang_to_iculocale(c.language, locale, sizeof locale), 0) << c.language;
    EXPECT_STREQ(locale, c.expected) << c.language;
  }

  char locale[8] = "xx";
  // 100 means no row matched, which is kept apart from the negative error codes; the "xx" set
  // above must survive it.
  EXPECT_EQ(TZS_map_lang_to_iculocale("KLINGON", locale, sizeof locale), 100);
  EXPECT_EQ(TZS_map_lang_to_iculocale("", locale, sizeof locale), 100);
  EXPECT_STREQ(locale, "xx");
  char tiny[5] = "xx";
  EXPECT_EQ(TZS_map_lang_to_iculocale("SIMPLIFIED CHINESE", tiny, sizeof tiny), -393);
  EXPECT_STREQ(tiny, "xx");
}

TEST(Codepage, ClientNlsDescription) {
  // Asked from the library because ICU's default depends on the machine running the test.
  const std::string fallback = TZS_icu_getDefaultLocaleID();
  // The locale comes from the fourth field, else from charset, else from language, else from the
  // default. In "gis;ko_KR;GERMAN" the "ko" before '_' wins over GERMAN, although the charset
  // itself maps to "none". In "gis;;;" the fourth field is empty but present, so four_fields is 1
  // and the default locale is used.
  struct Case {
    const char* text;
    const char* database;
    const char* charset;
    const char* language;
    std::string locale;
    int four_fields;
  } cases[] = {
      {"gis;WE8MSWIN1252;AMERICAN;en_US", "gis", "windows-1252", "AMERICAN", "en_US", 1},
      {"gis;WE8ISO8859P1", "gis", "8859-1", "", fallback, 0},
      {"gis;AL32UTF8;GERMAN", "gis", "UTF-8", "GERMAN", "de", 0},
      {"gis;;;", "gis", "", "", fallback, 1},
      {";;", "", "", "", fallback, 0},
      {"gis;ZHS16GBK;hebrew.AL32UTF8;", "gis", "GBK", "hebrew.AL32UTF8", "he", 1},
      {"gis;AMERICAN_AMERICA.WE8MSWIN1252", "gis", "AMERICAN_AMERICA.windows-1252", "", "en", 0},
      {"gis;ko_KR;GERMAN", "gis", "none", "GERMAN", "ko", 0},
      {"gis;mystery;KLINGON", "gis", "none", "KLINGON", fallback, 0},
      {"db;zht32euc;;tr_TR;extra", "db", "euc-hkscs", "", "tr_TR", 1},
      {"gis", "gis", "", "", "", 0},
  };
  for (const Case& c : cases) {
    // The function cuts its input at the first ';', so it gets a copy; c.text stays whole for the
    // failure messages.
    char text[64];
    std::strcpy(text, c.text);
    // The outputs must hold terminated text on entry, because fields the description leaves empty
    // keep what was there.
    char charset[40] = "";
    char language[40] = "";
    char locale[40] = "";
    int four_fields = 7;
    EXPECT_EQ(TZS_get_client_nls_info(text, charset, sizeof charset, language, sizeof language, locale, sizeof locale,
                                      &four_fields),
              0)
        << c.text;
    EXPECT_STREQ(text, c.database) << c.text;
    EXPECT_STREQ(charset, c.charset) << c.text;
    EXPECT_STREQ(language, c.language) << c.text;
    EXPECT_EQ(std::string(locale), c.locale) << c.text;
    // Starting from 7 shows that the flag is written in every case, even for "gis", which has no
    // ';' and leaves locale empty.
    EXPECT_EQ(four_fields, c.four_fields) << c.text;
  }
}

TEST(Codepage, ClientNlsDescriptionNeverOverrunsOutputs) {
  char charset[8] = "";
  char language[16] = "";
  char locale[16] = "";
  char text[] = "gis;WE8MSWIN1252;AMERICAN";
  EXPECT_EQ(
      TZS_get_client_nls_info(text, charset, sizeof charset, language, sizeof language, locale, sizeof locale, nullptr),
      -393);
  EXPECT_STREQ(charset, "");
  // The database name is already cut off when the charset field fails to fit, so a failed call
  // still changes client_text.
  EXPECT_STREQ(text, "gis");

  // The field fits, the code page it maps to does not.
  char grow_text[] = "gis;1252;AMERICAN";
  EXPECT_EQ(TZS_get_client_nls_info(grow_text, charset, sizeof charset, language, sizeof language, locale,
                                    sizeof locale, nullptr),
            -393);
  // Mapping the charset is the last step and leaves the text unchanged on failure, so the raw
  // field remains.
  EXPECT_STREQ(charset, "1252");

  char small_locale[2] = "";
  char default_text[] = "gis;UTF8";
  // Clears the "1252" left by the call above, as outputs are expected to be empty on entry.
  // language is not cleared and still holds "AMERICAN", whose id "en" needs 3 bytes where
  // small_locale has 2.
  charset[0] = '\0';
  EXPECT_EQ(TZS_get_client_nls_info(default_text, charset, sizeof charset, language, sizeof language, small_locale,
                                    sizeof small_locale, nullptr),
            -393);
  EXPECT_STREQ(small_locale, "");
}
