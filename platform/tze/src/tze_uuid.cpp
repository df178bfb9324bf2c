// tze_uuid.cpp: version-4 UUID generation from the kernel's random source, and the braced text form.
// The generator keeps no state of its own: getrandom() is thread-safe, so one generator may be shared.
#include "tze/tze_uuid.h"

#include <cerrno>
#include <cstddef>
#include <new>
#include <sys/random.h>

#include "tze/tze_errors.h"

struct TZ_UUID_GENERATOR {
  int unused = 0;  // kept so that callers hold a real, freeable handle
};

namespace {

// getrandom() may return fewer bytes than asked for large requests or on a signal.
bool fill_random(unsigned char* out, size_t bytes) {
  while (bytes > 0) {
    ssize_t got = getrandom(out, bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

extern "C" {

int TZS_UUID_create_generator(TZ_UUID_GENERATOR** gen) {
  if (gen == nullptr) return TZE_INVALID_POINTER;
  *gen = new (std::nothrow) TZ_UUID_GENERATOR;
  return *gen == nullptr ? TZE_NO_MEMORY : 0;
}

int TZS_UUID_generate(TZ_UUID_GENERATOR* gen, int count, unsigned char* array, void* /*work*/) {
  if (gen == nullptr || array == nullptr) return TZE_INVALID_POINTER;
  if (count < 1) return TZE_INVALID_PARAM_VALUE;
  if (!fill_random(array, static_cast<size_t>(count) * 16)) return TZE_FAILURE;
  for (int i = 0; i < count; ++i) {
    unsigned char* u = array + static_cast<size_t>(i) * 16;
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  return 0;
}

int TZS_UUID_to_string(const unsigned char uuid[16], char* out) {
  if (uuid == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  static const char kHex[] = "0123456789ABCDEF";
  char* p = out;
  *p++ = '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[uuid[i] >> 4];
    *p++ = kHex[uuid[i] & 0x0F];
  }
  *p++ = '}';
  *p = 0;
  return 0;
}

void TZS_UUID_free_generator(TZ_UUID_GENERATOR* gen) { delete gen; }

}  // extern "C"
