// tze_uuid.h: random (version 4) UUIDs and their braced upper-case text form.
// Used for global ids of rows and objects; the generator is thread-safe and holds no key material.
#pragma once

#include <cstdint>

extern "C" {

struct TZ_UUID_GENERATOR;

// Creates a generator in *gen (free with TZS_UUID_free_generator).
// Returns 0, -65 when gen is null, -999 (TZE_NO_MEMORY).
int TZS_UUID_create_generator(TZ_UUID_GENERATOR** gen);

// Fills array (count * 16 bytes) with count version-4, RFC 4122 variant UUIDs drawn from getrandom().
// work is not needed and may be null. Returns 0, -65 on a null gen or array, -66 when count < 1,
// -1 (TZE_FAILURE) when the system gives no random bytes.
int TZS_UUID_generate(TZ_UUID_GENERATOR* gen, int count, unsigned char* array, void* work);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 chars, upper-case hex of the 16 bytes in order, then a
// terminator) to out, which must hold at least 44 bytes. Returns 0, -65 on a null argument.
int TZS_UUID_to_string(const unsigned char uuid[16], char* out);

// Frees a generator; null is accepted.
void TZS_UUID_free_generator(TZ_UUID_GENERATOR* gen);

}  // extern "C"
