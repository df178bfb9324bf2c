// tze_text_internal.h: the text primitives libtze's own sources share: the windows-1252 table and the UTF-8 encoder
// (tze_string.cpp) and the UTF-8 decoder (tze_utf8.cpp). Private to src/; the public conversions are in
// tze/tze_string.h.
#pragma once

#include <cstddef>

namespace tze_text {

// windows-1252 byte -> UTF-16 unit; the five undefined bytes keep their C1 code point, so every byte
// round-trips.
char16_t cp1252_to_unit(unsigned char b);
// Code point -> windows-1252 byte, or '?' when the code page has none.
char cp1252_from(char32_t cp);
// Writes the UTF-8 form of cp (at most 4 bytes) to out; returns the bytes written.
size_t utf8_encode(char32_t cp, char* out);
// The length of the UTF-8 sequence a lead byte announces (1-4), or 0 for a byte no sequence starts with.
size_t utf8_announced_length(unsigned char lead);
// Decodes the UTF-8 sequence at the start of s[0..n) into *cp; returns its length (1-4), or 0 when it is not a
// well-formed one (overlong, a surrogate, beyond U+10FFFF, cut short by n) (tze_utf8.cpp).
size_t utf8_decode(const unsigned char* s, size_t n, char32_t* cp);

}  // namespace tze_text
