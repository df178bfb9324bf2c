// index_encoding.h: IndexScalarEncoding, the byte form of every scalar in the index files, container headers and
// directories (little-endian whatever the host, strings NUL-terminated without a length, no padding), each item
// written with one write call of a file object and read back with read / read_byte; the integers of stored trie
// nodes, read in place; the varINT64 encoder of the shape record; the shortening of index names too long for the
// database; the comma tokenizer of column lists; and the opening of a locator's index storage through its database
// environment.
//
// Single-item readers and writers return the file's status unchanged and record nothing; a reader converts even
// after a failed read, so callers test the status first. The string, string-array, column-definition, envelope and
// storage functions record and trace their failures (-1 a string without its NUL in the room given, -12, -65, -66).
#pragma once

#include <stdint.h>

#include "placecore/le_interfaces.h"
#include "placecore/le_packages.h"
#include "placecore/le_text.h"

enum { INDEX_STRING_MAX = 8192 };  // a stored string holds at most 8191 characters before its NUL

int _write_long(ISequentialFile* file, int32_t value);
int _write_short(ISequentialFile* file, int16_t value);
// Any non-zero value is stored FF FF FF FF.
int _write_bool(ISequentialFile* file, int value);
int _write_int64(ISequentialFile* file, int64_t value);
int _write_lfloat(ISequentialFile* file, double value);
int _write_string(ISequentialFile* file, const char* text);
// The list's count, then each text in order.
int _write_string_array(ISequentialFile* file, List* list);
// Name as a string, then type, size, decimal digits, nulls allowed, row-id type as 32-bit integers.
int _write_column_def(ISequentialFile* file, const TZ_COLUMN_DEF* definition);
int _write_envelope(ISequentialFile* file, const LE_ENVELOPE* envelope);

int _read_long(ISequentialFile* file, int32_t* value);
int _read_short(ISequentialFile* file, int16_t* value);
// Any non-zero stored bytes read as 1.
int _read_bool(ISequentialFile* file, int* value);
int _read_int64(ISequentialFile* file, int64_t* value);
int _read_lfloat(ISequentialFile* file, double* value);
// One string into buffer[size]: -66 for a null buffer or a size below 1; -1 when no NUL arrives within size bytes
// (what was read stays); the read's failure.
int _read_string_buf(ISequentialFile* file, char* buffer, int size);
// One string of at most 8191 characters as a new malloc'ed text in *text (null on failure). -65, -12, -1.
int _read_string(ISequentialFile* file, char** text);
// A count, then that many strings appended to list as owned copies (a count of 0 or less reads none).
int _read_string_array(ISequentialFile* file, List* list);
// A longer stored name is cut to 31 characters; decimal digits and row-id type keep their low 16 bits.
int _read_column_def(ISequentialFile* file, TZ_COLUMN_DEF* definition);
int _read_envelope(ISequentialFile* file, LE_ENVELOPE* envelope);

// A 32-bit integer of a stored trie node or trie file (little-endian), read where it stands.
int32_t trie_int(const unsigned char* bytes);

// The variable-length signed 64-bit form of the shape record (1 to 10 bytes, room for 10 is the caller's); returns
// the position after it. The client library's TZS_decode_varINT64 reads it back.
unsigned char* _TZS_encode_varINT64(int64_t value, unsigned char* position);

// Shortens a name over 18 characters in place to its first 10 characters and 8 hexadecimal digits of a checksum of
// the rest.
void mangle_index_name(char* name);
// Shortens the table part of a possibly qualified index name in place: through the environment's parse and compose
// when one is given (buffer of 400 bytes at least then), else the part after the last '.'.
void mangle_qualified_index_name(IDBEnv* environment, char* name);
// Splits a writable text in place at ',' into at most max_tokens tokens with the blanks around each removed; the
// empty text is one empty token. -1 for more tokens than max_tokens.
int comma_tokenize(char* text, char** tokens, int max_tokens, int* count);
// The storage of a locator's indexes: open_storage(locator name, mode) of the environment's IStorageManager. -65
// without out; the failures of query_interface and open_storage.
int _IDBEnv_open_booster_storage(IDBEnv* environment, int count, LE_PROPERTY** properties, const char* locator_name,
                                 int mode, IStorage** storage);
