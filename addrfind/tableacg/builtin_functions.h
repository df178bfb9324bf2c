// builtin_functions.h: the functions a template can call through a function variable whose library is "Builtin":
// phonetic keys (Soundex forms, Metaphone), house-number range splits, text functions, state abbreviations and
// numbers. All have the calling form of CFG_FUNC (cfg_var.h): count 0 writes the result column into the buffer;
// otherwise texts in, one typed result out (a NUL-terminated string of at most size - 1 characters, or one 32-bit
// integer). 0, or -1 for a wrong argument count or a missing required text. No state: any thread may call them.
#pragma once

#include <stdint.h>

#include "tableacg/cfg_var.h"

extern "C" {

int SX(int count, char** args, void* buffer, int size, int32_t** prox);
int ISX(int count, char** args, void* buffer, int size, int32_t** prox);
int RSX(int count, char** args, void* buffer, int size, int32_t** prox);
int LastWordSX(int count, char** args, void* buffer, int size, int32_t** prox);
int SpellSens(int count, char** args, void* buffer, int size, int32_t** prox);
int ZoneSX(int count, char** args, void* buffer, int size, int32_t** prox);
int NYRange(int count, char** args, void* buffer, int size, int32_t** prox);
int Concat(int count, char** args, void* buffer, int size, int32_t** prox);
int Substr(int count, char** args, void* buffer, int size, int32_t** prox);
int Token(int count, char** args, void* buffer, int size, int32_t** prox);
int GridRange(int count, char** args, void* buffer, int size, int32_t** prox);
int StateAbbr(int count, char** args, void* buffer, int size, int32_t** prox);
int USRange(int count, char** args, void* buffer, int size, int32_t** prox);
int Metaphone(int count, char** args, void* buffer, int size, int32_t** prox);
int IMetaphone(int count, char** args, void* buffer, int size, int32_t** prox);
int Minimum(int count, char** args, void* buffer, int size, int32_t** prox);
int Maximum(int count, char** args, void* buffer, int size, int32_t** prox);
int RoundHN(int count, char** args, void* buffer, int size, int32_t** prox);

// The Metaphone key of text into key, stopping once it holds at least max characters (it may end one longer when
// the last code is "KS"); key needs max + 2 bytes.
void phonetic(const char* text, char* key, int max);

// Byte value (code page 1252) to its unaccented capital.
extern const int32_t ToRomanCapitals[256];
// The 50 states and the District of Columbia, sorted by name without regard to case, and their abbreviations.
extern const char* const StateNames[51];
extern const char* const StateAbbreviations[51];

// The built-in of that symbol (exact name), or null: "Builtin" binds only these.
CFG_FUNC builtin_function_find(const char* symbol);

}  // extern "C"
