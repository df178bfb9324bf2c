// sql_string.h: growable UTF-16 SQL text buffers from the connection's pool, and UUID texts.
// Buffers grow in steps of 2048 bytes; a buffer may also wrap a fixed area that its caller owns.
#pragma once

#include "core/db_records.h"
#include "tze/tze_uuid.h"

#include <climits>

extern "C" {
// Hands out a free buffer of the connection's pool (a new node when all are in use). 0 or -12.
int db_get_SQLstring(_DB_InstanceRecord* conn, _DB_SQLString** out);
// Gives a buffer back: emptied, its text kept for the next user. Buffers of no pool node are ignored.
void db_release_SQLstring(_DB_InstanceRecord* conn, _DB_SQLString* str);
// Frees every node and text of the pool (connection close).
void db_free_SQLstring_pool(_DB_InstanceRecord* conn);

// A fresh growable buffer (text null) or a wrapper of the caller's fixed area of `bytes` bytes
// (INT_MAX: size not given, appends unchecked). The area holds bytes / 2 units, terminator included: an odd
// last byte stays unused, and an area below two bytes takes no text (not even the terminator).
// Pretty is read from TZEPRETTYSQL now.
void db_SQLstring_init(_DB_SQLString* str);
void db_SQLstring_wrap(_DB_SQLString* str, char16_t* area, int bytes);

// Appends 8-bit (each byte one unit) or UTF-16 text. 0, -12 (no memory) or -250 (fixed area full);
// on failure the text is unchanged.
int db_SQLstring_concat(_DB_SQLString* str, const char* text);
int db_SQLstring_concatW(_DB_SQLString* str, const char16_t* text);
// Appends "\n" when pretty is set.
int db_SQLstring_eol(_DB_SQLString* str);
// Appends each text of the null-ended list, then ends the line; stops at the first failure.
int db_SQLstring_addline(_DB_SQLString* str, ...);
int db_SQLstring_addlineW(_DB_SQLString* str, ...);

// The text form of one new UUID, widened into `out` (at least 44 units). 0, -13 or the generator's code.
int db_get_uuid(TZ_UUID_GENERATOR* generator, int count, void* work, char16_t* out);
}

#include <string>
#include <string_view>

// UTF-8 (ASCII constants included) as UTF-16: the one widening of the layer's own narrow texts.
std::u16string db_widen(std::string_view utf8);
