// codepage.h: client code pages, character classes and case mapping of identifiers, over ICU.
// The session server opens one converter per session from the client's NLS description; channels get the converters.
//
// Shared rules: 0 is success, negative values are TZ_ERROR_CODES (-393 TZE_BUFFER_TOO_SMALL, -394
// TZE_CODEPAGE_CONVERSION). UTF-16 text is char16_t; 8-bit texts are terminated. No routine keeps state of
// its own; a converter must not be used by two threads at once, so each session thread uses its own.
#pragma once

#include <unicode/ucnv.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Code-page rows: {code-page name handed to ICU, five names DBMS clients use ("none" where absent)}.
// 58 rows searched in order (first match wins), then one row of nulls.
extern const char* const DBCharsetToTZECharset[59][6];

// Language rows: {ICU locale id, language name in capitals}. 83 rows searched in order, then one row of nulls.
extern const char* const LanguageToLocaleMap[84][2];

// Opens an ICU converter for the code page named code_page (null: ICU's default converter).
// *status is 0, or -1 when ICU answered anything but 0 (warnings included); the ICU code and name are then
// printed on standard error and the result is null. A few names of DBCharsetToTZECharset that ICU refuses or
// finds ambiguous are opened under the ICU name of the same table, so every row but "none" opens cleanly.
// The caller owns the converter and frees it with TZS_svr_ucnvClose.
UConverter* TZS_svr_ucnvOpen(const char* code_page, int32_t* status);

// Closes a converter opened by TZS_svr_ucnvOpen; does nothing for null.
void TZS_svr_ucnvClose(UConverter* converter);

// Converts UTF-16 src (src_length units, or -1 when terminated) into dst (dst_capacity bytes) in the
// converter's code page. *needed (when not null) receives the bytes the whole result needs, plus one for
// the terminator when src was terminated.
// Returns 0; -394 on an ICU error, which for a terminated source includes a result that fills dst exactly
// with no room for the terminator; -393 when dst_capacity is below the converted length. dst then holds
// whatever ICU wrote. Requires: converter is not used by another thread meanwhile.
int TZS_svr_ucnvFromWChars(UConverter* converter, char* dst, int32_t dst_capacity, const char16_t* src,
                           int32_t src_length, int32_t* needed);

// The mirror of TZS_svr_ucnvFromWChars: code-page bytes src (src_length bytes, or -1 when terminated) into
// UTF-16 dst of dst_capacity units; *needed counts units. Same codes and rules.
int TZS_svr_ucnvToWChars(UConverter* converter, char16_t* dst, int32_t dst_capacity, const char* src,
                         int32_t src_length, int32_t* needed);

// Character classes of identifiers: 1 or 0. Private-use code points U+E000..U+F8FF count as letters.
int TZS_wisalpha(int32_t code_point);
int TZS_wisalnum(int32_t code_point);
int TZS_wisdigit(int32_t code_point);

// Maps the terminated text to upper (lower) case in place under the ICU locale id locale (null: ICU's
// default locale); capacity is the size of text in units. *needed (when not null) receives the length of
// the mapped text in units, without terminator.
// Returns 0 (a result that fills capacity exactly is left unterminated), -393 when capacity is below the
// mapped length, or -394 on any other ICU error (printed on standard error). text then holds whatever ICU wrote.
int TZS_wstrToUpper(char16_t* text, int32_t capacity, const char* locale, int32_t* needed);
int TZS_wstrToLower(char16_t* text, int32_t capacity, const char* locale, int32_t* needed);

// ICU's default locale id, such as "en_US". Owned by ICU; never null.
const char* TZS_icu_getDefaultLocaleID(void);

// Reads the client's NLS description "database;character set;language;ICU locale" (fields two to four
// optional, any may be empty, anything after a fifth ';' is ignored).
// Without a ';' nothing is done. Otherwise client_text is cut at its first ';', leaving the database name;
// each non-empty field is copied to charset, language and locale; *four_fields (when not null) becomes 1
// when a fourth field is present, else 0. When the text carried no locale, one is derived from the
// language before the first '_' of charset, else from language before its first '.', through
// TZS_map_lang_to_iculocale; when locale is still empty it becomes TZS_icu_getDefaultLocaleID().
// Finally a non-empty charset is mapped with TZS_map_dbms_charset_to_tze_charset.
// Returns 0, or -393 when a text does not fit its output (outputs are never overrun; those filled before
// the failure stay filled).
// Requires: charset, language and locale hold terminated texts on entry (normally empty); fields that the
// text leaves empty keep them.
int TZS_get_client_nls_info(char* client_text, char* charset, size_t charset_cap, char* language, size_t language_cap,
                            char* locale, size_t locale_cap, int* four_fields);

// Copies to locale the ICU locale id of the first LanguageToLocaleMap row whose locale id or language name
// equals language without regard to case (so "hebrew" gives "he").
// Returns 0, 100 when no row matches (locale unchanged), or -393 when the id does not fit locale_cap.
int TZS_map_lang_to_iculocale(const char* language, char* locale, size_t locale_cap);

// Replaces, in place, the part of charset after its last '.' (the whole text without one) by the code-page
// name of the first DBCharsetToTZECharset row with a DBMS name equal to it without regard to case, or by
// "none" when no row names it. Returns 0, or -393 when the result does not fit charset_cap (charset unchanged).
int TZS_map_dbms_charset_to_tze_charset(char* charset, size_t charset_cap);
}
