// tze_varint.h: variable-length integer codec (varLONG for int32, varINT64 for int64) of libtze.
// The byte form is stored in shape values and lineage lists, so it never changes.
//
// Form: first byte = 0x80 (more bytes follow) | 0x40 (negative) | low 6 bits of the magnitude; then 7-bit
// groups of the magnitude, least significant first, 0x80 on every byte but the last. varINT64 takes 1-10
// bytes (INT64_MIN has magnitude 2^63), varLONG 1-5. Examples: 0 -> 00, -1 -> 41, 64 -> 80 01,
// 300 -> AC 04, 8192 -> 80 80 01.
#pragma once

#include <cstdint>

extern "C" {

// Writes v at pos; returns the position after it. Requires: room for TZS_size_var*(v) bytes.
unsigned char* TZS_encode_varLONG(int32_t v, unsigned char* pos);
unsigned char* TZS_encode_varINT64(int64_t v, unsigned char* pos);

// Reads one value at pos into *v; returns the position after it. These trust their input: they read at most
// 5 / 10 bytes and never fail. Use the _n forms for anything that comes from outside.
const unsigned char* TZS_decode_varLONG(const unsigned char* pos, int32_t* v);
const unsigned char* TZS_decode_varINT64(const unsigned char* pos, int64_t* v);

// Bounded decoders: read within [pos, end). Return the position after the value, or null (leaving *v
// untouched) when the input is truncated, longer than 5 / 10 bytes, or its value does not fit the type.
const unsigned char* TZS_decode_varLONG_n(const unsigned char* pos, const unsigned char* end, int32_t* v);
const unsigned char* TZS_decode_varINT64_n(const unsigned char* pos, const unsigned char* end, int64_t* v);

// Encoded size of one value in bytes.
int TZS_size_varLONG(int32_t v);
int TZS_size_varINT64(int64_t v);
// Total encoded size of values[0..n-1]; 0 when values is null or n < 1.
int TZS_size_varLONG_array(const int32_t* values, int n);
int TZS_size_varINT64_array(const int64_t* values, int n);

}  // extern "C"
