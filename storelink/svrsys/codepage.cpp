// codepage.cpp: ICU converters, character classes, case mapping and the client NLS description.
// Part of libstorelink; the session server and the loop-back channels of plug-in streams call into it.
#include "svrsys/codepage.h"

#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "tze/tze_errors.h"

// Every routine here is plain C-style code over ICU's C interface and allocates nothing, so no exception
// can leave it; the entry points need no catch-all wrapper.

extern "C" {

// Column 0 holds the converter name, columns 1 to 5 the names clients may send for it. The first
// matching row wins, so order matters: "950" and "big5" stand in several rows but give "Big5" from
// the first. The null row ends the search and must stay last.
const char* const DBCharsetToTZECharset[59][6] = {
    {"Big5", "zht16big5", "big5", "950", "big5", "BIG5"},
    {"big5-hkscs", "zht16hkscs", "big5", "950", "big5", "BIG5"},
    {"Big5", "zht16mswin950", "big5", "950", "big5", "BIG5"},
    {"euc-hkscs", "zht32euc", "EUCXtwn", "964", "euccns", "zh_tw,EUC"},
    {"GB_2312-80", "ZHS16CGB231280", "gb", "1383", "eucgb", "zh,EUC"},
    {"GB_2312-80", "ZHS16CGB231280", "gb", "1383", "eucgb", "zh"},
    {"GBK", "ZHS16GBK", "gbk", "1386", "gbk", "gbk"},
    {"gb18030", "ZHS32GB18030", "gb18030", "1392", "gb18030", "gb18030"},
    {"Shift_JIS", "ja16sjis", "sjis-s", "932", "sjis", "SJIS"},
    {"EUC-JP", "ja16euc", "ujis", "954", "eucjis", "ja,EUC"},
    {"cp949", "ko16ksc5601", "ksc", "949", "eucksc", "ko,EUC"},
    {"cp949", "ko16ksc5601", "ksc", "949", "eucksc", "ko"},
    {"cp949", "KO16MSWIN949", "ksc", "949", "eucksc", "ko"},
    {"TIS-620", "TH8TISASCII", "tis", "874", "tis620", "tis620"},
    {"8859-1", "we8iso8859p1", "8859-1", "819", "iso_1", "88591"},
    {"8859-2", "ee8iso8859p2", "8859-2", "912", "iso_2", "88592"},
    {"8859-3", "se8iso8859p3", "8859-3", "none", "iso_3", "88593"},
    {"8859-4", "nee8iso8859p4", "8859-4", "none", "iso_4", "88594"},
    {"8859-5", "cl8iso8859p5", "8859-5", "915", "iso_5", "88595"},
    {"8859-6", "ar8iso8859p6", "8859-6", "1089", "iso_6", "88596"},
    {"8859-7", "el8iso8859p7", "8859-7", "813", "iso_7", "88597"},
    {"8859-8", "iw8iso8859p8", "8859-8", "916", "iso_8", "88598"},
    {"8859-9", "we8iso8859p9", "8859-9", "920", "iso_9", "88599"},
    // Nordic clients need the ISO 8859-10 table; ISO 8859-13 (Baltic) garbles their letters.
    {"ISO-8859-10", "ne8iso8859p10", "8859-10", "none", "iso_10", "885910"},
    {"8859-13", "blt8iso8859p13", "8859-13", "none", "iso_13", "885913"},
    {"8859-15", "we8iso8859p15", "8859-15", "none", "iso_15", "885915"},
    {"roman8", "we8roman8", "none", "none", "roman8", "none"},
    {"cp437", "us8pc437", "437", "437", "cp437", "437"},
    {"cp850", "we8pc850", "PC-Latin-1", "850", "cp850", "850"},
    {"cp851", "el8pc851", "851", "851", "cp851", "851"},
    {"cp852", "ee8pc852", "PC-Latin-2", "852", "cp852", "852"},
    {"cp855", "ru8pc855", "855", "855", "cp855", "855"},
    {"cp857", "tr8pc857", "857", "857", "cp857", "857"},
    {"cp858", "we8pc858", "858", "858", "cp858", "858"},
    {"cp860", "we8pc860", "860", "860", "cp860", "860"},
    {"cp861", "is8pc861", "861", "861", "cp861", "861"},
    {"cp862", "iw8pc1507", "862", "862", "cp862", "862"},
    {"cp863", "cdn8pc863", "863", "863", "cp863", "863"},
    {"cp864", "none", "864", "864", "cp864", "864"},
    {"cp865", "n8pc865", "865", "865", "cp865", "865"},
    {"cp866", "ru8pc866", "866", "866", "cp866", "866"},
    {"cp869", "el8pc869", "869", "869", "cp869", "869"},
    {"cp708", "AR8ASMO708PLUS", "708", "708", "cp708", "708"},
    {"oem720", "AR8ADOS720", "720", "720", "cp720", "720"},
    {"oem737", "el8pc737", "737", "737", "cp737", "737"},
    {"oem775", "blt8pc775", "775", "775", "cp775", "775"},
    {"windows-1250", "ee8mswin1250", "CP1250", "1250", "cp1250", "1250"},
    {"windows-1251", "cl8mswin1251", "CP1251", "1251", "cp1251", "1251"},
    {"windows-1252", "we8mswin1252", "CP1252", "1252", "cp1252", "1252"},
    {"windows-1253", "el8mswin1253", "CP1253", "1253", "cp1253", "1253"},
    {"windows-1254", "tr8mswin1254", "CP1254", "1254", "cp1254", "1254"},
    {"windows-1255", "iw8mswin1255", "CP1255", "1255", "cp1255", "1255"},
    {"windows-1256", "ar8mswin1256", "CP1256", "1256", "cp1256", "1256"},
    {"windows-1257", "blt8mswin1257", "CP1257", "1257", "cp1257", "1257"},
    {"windows-1258", "vn8mswin1258", "CP1258", "1258", "cp1258", "1258"},
    {"UTF-16", "AL16UTF16", "UTF16", "UTF16", "UTF16", "UTF16"},
    {"UTF-8", "AL32UTF8", "UTF8", "UTF8", "UTF8", "UTF8"},
    {"UTF-8", "UTF8", "UTF8", "UTF8", "UTF8", "UTF8"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each row pairs a locale with a language name, and a client may send either. A locale can appear
// twice, as "de" does for GERMAN and GERMAN DIN. The first match wins, so HEBREW gives "he", not
// the later "iw". The null row must stay last.
const char* const LanguageToLocaleMap[84][2] = {
    {"zh_CN", "SIMPLIFIED CHINESE"},
    {"zh_TW", "TRADITIONAL CHINESE"},
    {"af", "AFRIKAANS"},
    {"ar", "ARABIC"},
    {"ar_EG", "EGYPTIAN"},
    {"as", "ASSAMESE"},
    {"az", "AZERBAIJANI"},
    {"bn", "BANGLA"},
    {"be", "BYELORUSSIAN"},
    {"bg", "BULGARIAN"},
    {"fr_CA", "CANADIAN FRENCH"},
    {"ca", "CATALAN"},
    {"kk", "CYRILLIC KAZAKH"},
    {"sr", "CYRILLIC SERBIAN"},
    {"uz", "CYRILLIC UZBEK"},
    {"cs", "CZECH"},
    {"da", "DANISH"},
    {"de", "GERMAN DIN"},
    {"de", "GERMAN"},
    {"el", "GREEK"},
    {"en", "AMERICAN"},
    {"en", "ENGLISH"},
    {"eo", "ESPERANTO"},
    {"es", "SPANISH"},
    {"es", "LATIN AMERICAN SPANISH"},
    {"es_MX", "MEXICAN SPANISH"},
    {"et", "ESTONIAN"},
    {"eu", "BASQUE"},
    {"fi", "FINNISH"},
    {"fo", "FAROESE"},
    {"fr", "FRENCH"},
    {"ga", "IRISH"},
    {"gd", "SCOTTISH"},
    {"gu", "GUJARATI"},
    {"he", "HEBREW"},
    {"hi", "HINDI"},
    {"hr", "CROATIAN"},
    {"hu", "HUNGARIAN"},
    {"in", "INDONESIAN"},
    {"is", "ICELANDIC"},
    {"it", "ITALIAN"},
    {"iw", "HEBREW"},
    {"ja", "JAPANESE"},
    {"ji", "YIDDISH"},
    {"kl", "GREENLANDIC"},
    {"ko", "KOREAN"},
    {"lt", "LITHUANIAN"},
    {"lv", "LATVIAN"},
    {"mk", "MACEDONIAN"},
    {"ml", "MALAYALAM"},
    {"mr", "MARATHI"},
    {"ms", "MALAY"},
    {"mt", "MALTESE"},
    {"nb", "NORWEGIAN BOKMAL"},
    {"nl", "DUTCH"},
    {"no", "NORWEGIAN"},
    {"nn", "NORWEGIAN NYNORSK"},
    {"or_IN", "ORIYA"},
    {"pa", "PUNJABI"},
    {"pl", "POLISH"},
    {"pt", "PORTUGUESE"},
    {"pt_BR", "BRAZILIAN PORTUGUESE"},
    {"ro", "ROMANIAN"},
    {"ru", "RUSSIAN"},
    {"sk", "SLOVAK"},
    {"sl", "SLOVENIAN"},
    {"sq", "ALBANIAN"},
    {"sr", "LATIN SERBIAN"},
    {"sv", "SWEDISH"},
    {"sw", "SWAHILI"},
    {"th", "THAI"},
    {"tr", "TURKISH"},
    {"uk", "UKRAINIAN"},
    {"vi", "VIETNAMESE"},
    {"kn", "KANNADA"},
    {"mn", "MONGOLIAN"},
    {"sa", "SANSKRIT"},
    {"sd", "SINDHI"},
    {"ta", "TAMIL"},
    {"te", "TELUGU"},
    {"tt", "TATAR"},
    {"ur", "URDU"},
    {"uz", "LATIN UZBEK"},
    {nullptr, nullptr},
};
}

namespace {

// Names of the code-page table that ICU 72 refuses, or opens only with an ambiguous-alias warning (which
// counts as a failure to open), and the ICU converter to open instead. For the ambiguous ones this is the
// converter ICU itself picks for the name.
struct IcuName {
  // Compared without regard to ASCII case.
  const char* table_name;
  // Handed to ucnv_open exactly as written here.
  const char* icu_name;
};

// Only exceptions are listed; a name without a row, such as "cp850", goes to ICU unchanged. A new
// code page whose name makes ICU warn needs a row here, because the open routine rejects warnings.
constexpr IcuName kIcuNames[] = {
    {"big5-hkscs", "ibm-1375_P100-2008"},
    // The rows naming this code page (zht32euc, EUCXtwn, 964, euccns) all mean CNS 11643 EUC, IBM 964.
    {"euc-hkscs", "ibm-964_P110-1999"},
    {"Shift_JIS", "ibm-943_P15A-2003"},
    {"TIS-620", "windows-874-2000"},
    {"cp708", "ASMO-708"},
    {"oem720", "ibm-720_P100-1997"},
    {"oem737", "ibm-737_P100-1997"},
    {"oem775", "ibm-775_P100-1996"},
    {"windows-1250", "ibm-5346_P100-1998"},
    {"windows-1251", "ibm-5347_P100-1998"},
    {"windows-1252", "ibm-5348_P100-1997"},
    {"windows-1253", "ibm-5349_P100-1998"},
    {"windows-1254", "ibm-5350_P100-1998"},
    {"windows-1255", "ibm-9447_P100-2002"},
    {"windows-1256", "ibm-9448_X100-2005"},
    {"windows-1257", "ibm-9449_P100-2002"},
    {"windows-1258", "ibm-5354_P100-1998"},
};

// Client names are matched in ASCII only, independent of the process locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check comes first, so the loop can index both texts by the length of one. Bytes outside
// A to Z must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Returns either a static name or the caller's own pointer, so the result lives no longer than
// code_page does. A null stays null, which ucnv_open takes as a request for its default converter.
const char* icu_name_of(const char* code_page) {
  if (code_page == nullptr) return nullptr;
  for (const IcuName& row : kIcuNames)
    if (ascii_iequal(code_page, row.table_name)) return row.icu_name;
  return code_page;
}

// Copies text into dst as a terminated text; -393 and dst untouched when it does not fit.
int copy_text(char* dst, size_t cap, std::string_view text) {
  // The extra 1 is for the terminator: "UTF-8" needs a cap of 6.
  if (dst == nullptr || text.size() + 1 > cap) return TZE_BUFFER_TOO_SMALL;
  std::memcpy(dst, text.data(), text.size());
  dst[text.size()] = '\0';
  return 0;
}

// Writes the table's spelling of the locale, not the client's: "ZH_cn" gives "zh_CN", and "french"
// gives "fr". An empty or unknown language matches no row and leaves locale untouched.
int map_language(std::string_view language, char* locale, size_t locale_cap) {
  for (const auto& row : LanguageToLocaleMap) {
    // Must precede the comparisons, which would otherwise build a string_view from a null pointer.
    if (row[0] == nullptr) break;
    if (ascii_iequal(language, row[0]) || ascii_iequal(language, row[1])) return copy_text(locale, locale_cap, row[0]);
  }
  return TZE_NO_DATA;
}

// Finds the converter name for a client's character set name, so "JA16SJIS" gives "Shift_JIS". The
// result is a static string, never null; an unmatched name gives the text "none".
const char* code_page_of(std::string_view dbms_name) {
  for (const auto& row : DBCharsetToTZECharset) {
    if (row[0] == nullptr) break;
    // Starts at 1 because column 0 is the answer, not a name to match.
    for (int col = 1; col < 6; ++col) {
      // "none" marks a DBMS without a name for the row; it is not a name a client can match.
      if (std::strcmp(row[col], "none") == 0) continue;
      if (ascii_iequal(dbms_name, row[col])) return row[0];
    }
  }
  return "none";
}

// A string_view must not be built from a null pointer, so null is read as empty text.
std::string_view text_of(const char* s) { return s == nullptr ? std::string_view() : std::string_view(s); }

// Turns the outcome of an ICU conversion in either direction into a status. A src_length of -1
// means the source was terminated, and the result is then expected to be terminated too.
int convert_result(UErrorCode err, int32_t src_length, int32_t dst_capacity, int32_t length, int32_t* needed,
                   const char* func, const char* icu_call, const char* capacity_name) {
  int rc = 0;
  // Filling the destination exactly is fine for a counted source, but a terminated source wants its terminator.
  if (err != U_ZERO_ERROR && !(err == U_STRING_NOT_TERMINATED_WARNING && src_length != -1)) {
    std::fprintf(stderr, " %s().%s() uErrorCode(%d) = %s\n", func, icu_call, static_cast<int>(err), u_errorName(err));
    rc = TZE_CODEPAGE_CONVERSION;
  }
  // Comes after the general check so that its status replaces the conversion error ICU also
  // reports on overflow. ICU still returns the full length then, so a caller can allocate needed
  // units and try again.
  if (dst_capacity < length) {
    std::fprintf(stderr, " %s(): %s %d too small, need %d\n", func, capacity_name, static_cast<int>(dst_capacity),
                 static_cast<int>(length));
    rc = TZE_BUFFER_TOO_SMALL;
  }
  if (needed != nullptr) *needed = length + (src_length == -1 ? 1 : 0);
  return rc;
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps a terminated text in place, with capacity counted in UTF-16 units. Here needed leaves out
// the terminator, unlike in convert_result.
int map_case(CaseMapper mapper, const char* failure_format, char16_t* text, int32_t capacity, const char* locale,
             int32_t* needed) {
  UErrorCode err = U_ZERO_ERROR;
  // ICU copies an overlapping source aside first, so mapping the text onto itself is allowed.
  UChar* units = reinterpret_cast<UChar*>(text);
  // The result can be longer than the source, as when a German sharp s becomes SS in upper case,
  // so capacity must cover the result and not just the text.
  const int32_t length = mapper(units, capacity, units, -1, locale, &err);
  if (needed != nullptr) *needed = length;
  // ICU's warnings are negative and its errors positive, so a warning passes as success here.
  if (err <= U_ZERO_ERROR) return 0;
  // Overflow gets its own status and is not logged; needed already holds the full length.
  if (capacity < length) return TZE_BUFFER_TOO_SMALL;
  std::fprintf(stderr, failure_format, u_errorName(err));
  return TZE_CODEPAGE_CONVERSION;
}

// Covers only the private use area of the basic plane, U+E000 to U+F8FF, not the supplementary
// private use planes.
bool is_private_use(int32_t code_point) { return code_point >= 0xE000 && code_point <= 0xF8FF; }

}  // namespace

extern "C" {

// The caller owns the returned converter and gives it back through TZS_svr_ucnvClose. On failure
// the result is null and status is -1; status itself may be null.
UConverter* TZS_svr_ucnvOpen(const char* code_page, int32_t* status) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(icu_name_of(code_page), &err);
  // Tests for anything but zero, so a warning such as an ambiguous alias fails as well.
  if (err != U_ZERO_ERROR) {
    std::fprintf(stderr, " TZS_conv_open():ucnv_open() uErrorCode(%d) = %s\n", static_cast<int>(err), u_errorName(err));
    // A warning still hands out a converter; the caller treats -1 as "nothing opened", so close it here.
    ucnv_close(converter);
    converter = nullptr;
  }
  if (status != nullptr) *status = converter != nullptr ? 0 : -1;
  return converter;
}

// Accepts null, so the result of a failed open can be passed on without a check.
void TZS_svr_ucnvClose(UConverter* converter) {
  if (converter != nullptr) ucnv_close(converter);
}

// src_length counts UTF-16 units, or is -1 for a terminated source, while dst_capacity and needed
// count bytes. Each call converts a whole text; ICU carries nothing over to the next one.
int TZS_svr_ucnvFromWChars(UConverter* converter, char* dst, int32_t dst_capacity, const char16_t* src,
                           int32_t src_length, int32_t* needed) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t length =
      ucnv_fromUChars(converter, dst, dst_capacity, reinterpret_cast<const UChar*>(src), src_length, &err);
  return convert_result(err, src_length, dst_capacity, length, needed, "TZS_ucnv_fromWChars", "ucnv_fromUChars",
                        "dstStrCapacity");
}

// The opposite direction, with the units swapped: src_length counts bytes, dst_capacity and needed
// count UTF-16 units. A multibyte character split between two calls is not joined.
int TZS_svr_ucnvToWChars(UConverter* converter, char16_t* dst, int32_t dst_capacity, const char* src,
                         int32_t src_length, int32_t* needed) {
  UErrorCode err = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(dst), dst_capacity, src, src_length, &err);
  return convert_result(err, src_length, dst_capacity, length, needed, "TZS_ucnv_toWChars", "ucnv_toUChars",
                        "wDstStrCapacity");
}

// ICU does not class private use characters as letters, so they are added here; user-defined
// characters then pass as alphabetic.
int TZS_wisalpha(int32_t code_point) { return is_private_use(code_point) || u_isalpha(code_point) ? 1 : 0; }

// Adds the private use range as TZS_wisalpha does, so that what is alphabetic there is
// alphanumeric here.
int TZS_wisalnum(int32_t code_point) { return is_private_use(code_point) || u_isalnum(code_point) ? 1 : 0; }

// Private use is left out. ICU accepts the decimal digits of every script, so a 1 does not mean
// the character lies between '0' and '9'.
int TZS_wisdigit(int32_t code_point) { return u_isdigit(code_point) ? 1 : 0; }

// The locale affects the result: under "tr" a small i becomes a dotted capital I.
int TZS_wstrToUpper(char16_t* text, int32_t capacity, const char* locale, int32_t* needed) {
  return map_case(u_strToUpper, "TZS_wtoupper conversion error %s\n", text, capacity, locale, needed);
}

int TZS_wstrToLower(char16_t* text, int32_t capacity, const char* locale, int32_t* needed) {
  return map_case(u_strToLower, "TZS_wtolower conversion error %s\n", text, capacity, locale, needed);
}

// The string belongs to ICU and must not be freed.
const char* TZS_icu_getDefaultLocaleID(void) { return uloc_getDefault(); }

// Splits "database;charset;language;locale", cutting client_text down to the database name. The
// outputs must hold terminated text on entry, since an empty field keeps the value already there.
// For "db;AMERICAN_AMERICA.WE8ISO8859P1" the locale becomes "en" and the charset
// "AMERICAN_AMERICA.8859-1".
int TZS_get_client_nls_info(char* client_text, char* charset, size_t charset_cap, char* language, size_t language_cap,
                            char* locale, size_t locale_cap, int* four_fields) {
  if (four_fields != nullptr) *four_fields = 0;
  char* first = client_text == nullptr ? nullptr : std::strchr(client_text, ';');
  // Without a semicolon nothing is cut or derived, and the outputs keep their values.
  if (first == nullptr) return 0;

  // Character set, language and locale, as they follow the database name.
  std::string_view fields[3];
  int count = 0;
  std::string_view rest(first + 1);
  // The fields are views into client_text behind the first semicolon, so ending the database name
  // there leaves them intact. Text after a fourth semicolon is ignored.
  while (count < 3) {
    const size_t semi = rest.find(';');
    fields[count++] = rest.substr(0, semi);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  *first = '\0';

  int rc = 0;
  if (!fields[0].empty() && (rc = copy_text(charset, charset_cap, fields[0])) != 0) return rc;
  if (count >= 2 && !fields[1].empty() && (rc = copy_text(language, language_cap, fields[1])) != 0) return rc;
  const bool carried_locale = count == 3 && !fields[2].empty();
  // Set as soon as a third field is present, even an empty one, in which case the locale is still
  // derived below.
  if (count == 3 && four_fields != nullptr) *four_fields = 1;
  if (carried_locale && (rc = copy_text(locale, locale_cap, fields[2])) != 0) return rc;

  if (!carried_locale) {
    const std::string_view charset_text = text_of(charset);
    // A charset of the form language_territory.charset names the language before its underscore,
    // and this takes precedence over the language field.
    const size_t underscore = charset_text.find('_');
    std::string_view derived;
    if (underscore != std::string_view::npos) {
      derived = charset_text.substr(0, underscore);
    } else {
      const std::string_view language_text = text_of(language);
      // Cuts at the first dot; without one, find gives npos and the whole text is kept.
      derived = language_text.substr(0, language_text.find('.'));
    }
    // Only a negative status ends the call here, where the copies stop on anything but 0.
    if (!derived.empty() && (rc = map_language(derived, locale, locale_cap)) < 0) return rc;
    // Falls back to ICU's default only when locale is still empty, so a value preset by the caller
    // survives when nothing could be derived.
    if (text_of(locale).empty() && (rc = copy_text(locale, locale_cap, TZS_icu_getDefaultLocaleID())) != 0) return rc;
  }

  // Comes last, because the mapping rewrites the charset text from which the locale was derived.
  if (!text_of(charset).empty()) return TZS_map_dbms_charset_to_tze_charset(charset, charset_cap);
  return 0;
}

// A null language is read as empty and gives TZE_NO_DATA.
int TZS_map_lang_to_iculocale(const char* language, char* locale, size_t locale_cap) {
  return map_language(text_of(language), locale, locale_cap);
}

// Rewrites the charset in place, replacing only what follows the last dot and keeping the language
// prefix. A name that matches no row is replaced by "none", and the call still returns 0.
int TZS_map_dbms_charset_to_tze_charset(char* charset, size_t charset_cap) {
  if (charset == nullptr) return TZE_BUFFER_TOO_SMALL;
  const std::string_view text(charset);
  const size_t dot = text.rfind('.');
  const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
  // The result points to static text and not into charset, so it can be copied over the name it
  // was looked up from.
  const char* code_page = code_page_of(text.substr(start));
  // Counts the kept prefix, the new name and the terminator: "american_america.ja16sjis" needs 17
  // + 9 + 1 = 27 for "Shift_JIS". If that does not fit, charset is left as it was.
  if (start + std::strlen(code_page) + 1 > charset_cap) return TZE_BUFFER_TOO_SMALL;
  std::strcpy(charset + start, code_page);
  return 0;
}
}
