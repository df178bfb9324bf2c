// tze_string.h: UTF-16 string routines, 8-bit/UTF-8/UTF-16 conversions and plain buffers of libtze.
// Used by every subsystem that holds text as char16_t; no state, every routine is re-entrant.
//
// Shared rules of this header:
// - UTF-16 text is char16_t, zero-terminated. Comparisons order by unsigned code unit.
// - Code pages: 0 (the process default) and 1252 are windows-1252, all 256 bytes mapped (the five bytes
//   windows-1252 leaves undefined, 0x81 0x8D 0x8F 0x90 0x9D, map to U+0081 ... so every byte round-trips);
//   28591 is ISO-8859-1; 65001 is UTF-8.
// - Invalid UTF-8 input becomes U+FFFD (one per maximal invalid subsequence); an unpaired surrogate becomes
//   U+FFFD in UTF-8 output; a character the 8-bit target cannot hold becomes '?' (one per code point).
// - Bounded conversions never split a code point: a surrogate pair or a UTF-8 sequence is kept whole or dropped.
// - Result codes: 0 success, -65 (TZE_INVALID_POINTER), -393 (TZE_BUFFER_TOO_SMALL), -999 (TZE_NO_MEMORY).
// - Case mapping is the simple one-to-one mapping for ASCII, Latin-1, Latin Extended-A, basic Greek
//   (U+0386-U+03CE) and Cyrillic (U+0400-U+04FF, U+0500-U+052F pairs). Other units map to themselves.
//   Case-blind comparisons fold each unit with tolower(toupper(c)), so final sigma equals sigma and
//   dotless i equals i.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- UTF-16 strings (C library semantics unless said otherwise) ----

// Number of units before the terminator.
size_t TZS_wstrlen(const char16_t* s);
// Characters of text are what a column's size counts (PostgreSQL counts characters): a surrogate pair is one
// character, any other unit (a lone surrogate included) one. TZS_wstr_char_count: the characters of the first
// `units` units of s. TZS_wstr_char_prefix: the units of the longest prefix of s that holds at most `chars`
// characters, read no further than `units` units or the terminator; a pair is never split. Null gives 0.
size_t TZS_wstr_char_count(const char16_t* s, size_t units);
size_t TZS_wstr_char_prefix(const char16_t* s, size_t units, size_t chars);
// Copies src with its terminator into dst; returns dst.
char16_t* TZS_wstrcpy(char16_t* dst, const char16_t* src);
// strncpy semantics: copies at most n units; pads with zeros to n; dst is NOT terminated when src has >= n units.
char16_t* TZS_wstrncpy(char16_t* dst, const char16_t* src, size_t n);
// Copies at most cap - 1 units of src and terminates dst (cap > 0); a null src copies as empty. Returns dst.
char16_t* TZS_wstrlcpy(char16_t* dst, const char16_t* src, size_t cap);
// Appends src to dst; returns dst.
char16_t* TZS_wstrcat(char16_t* dst, const char16_t* src);
// New malloc'ed copy of src (caller frees with free()); null when src is null or memory fails.
char16_t* TZS_wstrdup(const char16_t* src);
// <0, 0, >0 by unsigned unit order; TZS_wstrncmp looks at most at n units.
int TZS_wstrcmp(const char16_t* a, const char16_t* b);
int TZS_wstrncmp(const char16_t* a, const char16_t* b, size_t n);
// Case-blind forms (see the folding rule above).
int TZS_wstrcasecmp(const char16_t* a, const char16_t* b);
int TZS_wstrncasecmp(const char16_t* a, const char16_t* b, size_t n);
// Simple case mapping of one unit (ranges listed above).
char16_t TZS_wtoupper(char16_t c);
char16_t TZS_wtolower(char16_t c);
// The unit as the case-blind forms compare it: two texts compare equal case-blind exactly when their units,
// each folded, are equal (a key for hashing names case-blind).
char16_t TZS_wfold(char16_t c);
// First / last occurrence of c (c == 0 finds the terminator); null when absent.
const char16_t* TZS_wstrchr(const char16_t* s, char16_t c);
const char16_t* TZS_wstrrchr(const char16_t* s, char16_t c);
// First occurrence of needle in hay; hay itself when needle is empty; null when absent.
const char16_t* TZS_wstrstr(const char16_t* hay, const char16_t* needle);

// ---- UTF-16 against 8-bit (the 8-bit side read as windows-1252, compared unit by unit) ----

int TZS_wa_strcmp(const char16_t* w, const char* a);
int TZS_wa_strcasecmp(const char16_t* w, const char* a);
// Looks at most at n units.
int TZS_wa_strncasecmp(const char16_t* w, const char* a, size_t n);

// Strips leading and trailing blanks and tabs in place; returns s (null stays null).
char16_t* TZS_RemoveSpaces(char16_t* s);
char* TZS_RemoveSpacesA(char* s);

// Last ch of s outside runs opened by open_quote and closed by close_quote (a quote character itself is never
// the answer); null when there is none. An unclosed run lasts to the end of s.
const char16_t* TZS_dstrrchr(const char16_t* s, char16_t ch, char16_t open_quote, char16_t close_quote);

// Writes dir + '/' + name into dst (cap bytes incl. terminator), with exactly one '/' at the joint (trailing
// slashes of dir and leading slashes of name are merged; an empty dir gives name alone). dst may be dir.
// Returns 0, -65 on a null argument, -393 when the result does not fit (then dst is "" unless dst is dir,
// which stays unchanged).
int TZS_pathcat(char* dst, size_t cap, const char* dir, const char* name);

// ---- Conversions ----

// UTF-8 -> UTF-16 into dst (dst_units incl. terminator); always terminated.
// Returns 0, -393 when the text was cut, -65 on a null pointer or dst_units == 0.
int TZS_utf8_to_wstr(char16_t* dst, size_t dst_units, const char* src);
// UTF-16 -> UTF-8 into dst (dst_bytes incl. terminator); always terminated. Returns as above.
int TZS_wstr_to_utf8(char* dst, size_t dst_bytes, const char16_t* src);

// UTF-8 -> new malloc'ed UTF-16 text in *out (caller frees with free()); at most limit_units units of text
// (terminator not counted, 0 = no limit), cut silently at a whole code point.
// Returns 0, -65 on a null argument, -999 when memory fails (*out is then null).
int TZS_utf8_to_wstr_alloc(const char* src, size_t limit_units, char16_t** out);
// UTF-16 -> new malloc'ed UTF-8 text; at most limit_bytes bytes of text (0 = no limit). Returns as above.
int TZS_wstr_to_utf8_alloc(const char16_t* src, size_t limit_bytes, char** out);

// 8-bit text in codepage (0 = default) -> UTF-16, unbounded; returns dst. An unknown code page or a null
// argument gives null (dst, when given, is set to "").
char16_t* TZS_wastrcpy(char16_t* dst, const char* src, int codepage);
// As TZS_wastrcpy with n = capacity of dst in units incl. terminator; always terminated when n > 0.
char16_t* TZS_wastrncpy(char16_t* dst, const char* src, size_t n, int codepage);
// UTF-16 -> default 8-bit code page, unbounded; returns dst (null on a null argument; dst is then "" if given).
char* TZS_awstrcpy(char* dst, const char16_t* src);
// As TZS_awstrcpy with n = capacity of dst in bytes incl. terminator; always terminated when n > 0.
char* TZS_awstrncpy(char* dst, const char16_t* src, size_t n);
// Widens each byte of src to one unit as windows-1252, writing at most n units incl. terminator (terminated
// when n > 0). Returns the units written before the terminator; -65 on a null pointer.
int TZS_WCharsFromAChars(char16_t* dst, const char* src, size_t n);

// ---- Exact UTF-8 (tze_utf8.cpp) ----
// For text that must arrive as it was sent (the location engine's narrow text is UTF-8, the database's code page):
// nothing is replaced, a character is never split. max_chars bounds the characters kept (-1: no limit; a longer text
// is cut at a whole character). Results: 0; -66 (TZE_INVALID_PARAM_VALUE) when the text cannot be carried (an
// unpaired surrogate, bytes that are not UTF-8); -393 when the target cannot hold what is kept; -65 a null target.

// Bytes a UTF-8 buffer needs for a text of `chars` characters, terminator included (4 x chars + 1); -1 when that
// does not fit an int.
int TZS_utf8_bytes_for(int chars);
// UTF-16 src into dst as UTF-8 (dst_bytes with the terminator).
int TZS_wstr_to_utf8_exact(char* dst, size_t dst_bytes, const char16_t* src, int max_chars);
// UTF-8 src into dst as UTF-16 (dst_units with the terminator).
int TZS_utf8_to_wstr_exact(char16_t* dst, size_t dst_units, const char* src, int max_chars);
// UTF-8 src copied into dst (dst_bytes with the terminator): as many whole characters as fit, at most max_chars;
// always terminated. 0, or -66 when src is not UTF-8.
int TZS_utf8_copy_chars(char* dst, size_t dst_bytes, const char* src, int max_chars);
// 1 when src is UTF-8 (null counts as empty), else 0.
int TZS_utf8_valid(const char* src);

// ---- Buffers ----

// Zero-filled block of bytes (at least one byte is reserved for 0); null when memory fails.
// Free with TZS_buffer_free(block, bytes).
void* TZS_buffer_alloc(size_t bytes);
void TZS_buffer_free(void* block, size_t bytes);

// Test hook: after `after` more successful allocations by this library's string and buffer routines
// (TZS_wstrdup, TZS_*_alloc, TZS_buffer_alloc), the next one fails and the hook disarms itself.
// -1 disarms. Process-wide; for unit tests that check the -999 / null paths.
void TZS_test_fail_alloc_after(int after);

}  // extern "C"

// The terminated copy into a fixed array of units: at most N - 1 units of src.
template <size_t N>
inline char16_t* TZS_wstrlcpy(char16_t (&dst)[N], const char16_t* src) {
  return TZS_wstrlcpy(dst, src, N);
}
