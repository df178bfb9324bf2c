// tze_local_scramble.cpp: the scrambled form of passwords handed from the listener to a session.
// Obfuscation only (see tze_local.h): it keeps passwords out of FIFOs and process listings in clear.
#include <stdint.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

#include "tze/tze_local.h"

namespace {

// Packs a NUL-terminated text into a printable form and back: the prefix, then in hex a 4-byte
// salt, the text XORed with a keystream, and a 4-byte check. The salt and the fixed key give one
// seed, and both the keystream and the check come from it, so unpacking can rebuild them from the
// salt it reads. Unpacking gives a text out only when the check agrees. The mem2net and net2mem
// entries are the same two operations under other names.
constexpr char kPrefix[] = "TZP1:";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr size_t kSaltBytes = 4;
constexpr size_t kCheckBytes = 4;

// The scrambling key. It ships with every copy of the library, so it hides nothing from anyone who
// can read the FIFO; the FIFO folder's permissions are what protect the password.
constexpr uint8_t kScrambleKey[32] = {0x5a, 0x17, 0xc3, 0x88, 0x21, 0x9e, 0x4b, 0xf0, 0x36, 0xd2, 0x7c,
                                      0x05, 0xe9, 0x61, 0xaa, 0x13, 0x8f, 0x44, 0xbd, 0x2e, 0x70, 0xc8,
                                      0x19, 0xf5, 0x03, 0x6d, 0xb1, 0x58, 0xe6, 0x9a, 0x2c, 0x47};

uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The hash of the key is carried on over the salt, so the seed depends on both. Packing and
// unpacking agree only while this order stays.
uint64_t seed_of(const uint8_t salt[kSaltBytes]) {
  uint64_t h = fnv1a(0xcbf29ce484222325ULL, kScrambleKey, sizeof kScrambleKey);
  return fnv1a(h, salt, kSaltBytes);
}

// XORs data (which starts at byte offset of the text) with the salt's keystream, in place.
void apply_keystream(const uint8_t salt[kSaltBytes], size_t offset, uint8_t* data, size_t n) {
  uint64_t seed = seed_of(salt);
  for (size_t i = 0; i < n; ++i) {
    size_t pos = offset + i;
    // Each 8 bytes of text share one mixed word, used low byte first: position 10 is in block 1,
    // so it takes the word for counter 2 shifted right by 16. Counting from the absolute position
    // lets packing work in 64-byte pieces and unpacking in one call.
    uint64_t block = mix64(seed + 0x9e3779b97f4a7c15ULL * (pos / 8 + 1));
    data[i] ^= static_cast<uint8_t>(block >> (8 * (pos % 8)));
  }
}

void check_of(const uint8_t salt[kSaltBytes], const uint8_t* plain, size_t n, uint8_t out[kCheckBytes]) {
  // The length goes into the starting state as well as the bytes. The hash runs over plain text,
  // so unpacking must undo the keystream first.
  uint64_t h = mix64(fnv1a(seed_of(salt) ^ n, plain, n));
  for (size_t k = 0; k < kCheckBytes; ++k) out[k] = static_cast<uint8_t>(h >> (8 * k));
}

bool random_salt(uint8_t salt[kSaltBytes]) {
  size_t got = 0;
  while (got < kSaltBytes) {
    ssize_t r = getrandom(salt + got, kSaltBytes - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int TZS_string_pack(const char* plain, char* out, size_t cap) {
  if (plain == nullptr || out == nullptr) return -1;
  size_t n = strlen(plain);
  size_t total = kSaltBytes + n + kCheckBytes;
  // Room is needed for the prefix, two digits a byte and the terminator: "hunter2" takes 5 + 2 *
  // 15 + 1 = 36.
  if (n > 65536 || cap < kPrefixLen + 2 * total + 1) return -1;
  uint8_t salt[kSaltBytes];
  if (!random_salt(salt)) return -1;
  uint8_t check[kCheckBytes];
  check_of(salt, reinterpret_cast<const uint8_t*>(plain), n, check);

  static constexpr char kHex[] = "0123456789abcdef";
  char* w = out;
  memcpy(w, kPrefix, kPrefixLen);
  w += kPrefixLen;
  auto put = [&w](uint8_t b) {
    *w++ = kHex[b >> 4];
    *w++ = kHex[b & 15];
  };
  for (uint8_t b : salt) put(b);
  // The text is scrambled in a small scratch block because the caller's input is const.
  uint8_t block[64];
  for (size_t i = 0; i < n; i += sizeof block) {
    size_t run = std::min(sizeof block, n - i);
    memcpy(block, plain + i, run);
    apply_keystream(salt, i, block, run);
    for (size_t k = 0; k < run; ++k) put(block[k]);
  }
  for (uint8_t b : check) put(b);
  *w = 0;
  // This is the length of the plain text, not of the packed form.
  return static_cast<int>(n);
}

int TZS_string_unpack(const char* packed, char* out, size_t cap) {
  if (packed == nullptr || out == nullptr || cap == 0) return -1;
  // From here on a failing call leaves an empty string in out.
  out[0] = 0;
  size_t len = strlen(packed);
  if (len < kPrefixLen || memcmp(packed, kPrefix, kPrefixLen) != 0) return -1;
  const char* hex = packed + kPrefixLen;
  size_t hex_len = len - kPrefixLen;
  if (hex_len % 2 != 0 || hex_len / 2 < kSaltBytes + kCheckBytes) return -1;
  size_t total = hex_len / 2;
  size_t n = total - kSaltBytes - kCheckBytes;
  // A separate code tells a buffer that is too small from a malformed text.
  if (n + 1 > cap) return -2;

  uint8_t salt[kSaltBytes];
  uint8_t check[kCheckBytes];
  for (size_t i = 0; i < total; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      memset(out, 0, n + 1);
      return -1;
    }
    auto b = static_cast<uint8_t>(hi << 4 | lo);
    if (i < kSaltBytes) {
      salt[i] = b;
    } else if (i < kSaltBytes + n) {
      out[i - kSaltBytes] = static_cast<char>(b);
    } else {
      check[i - kSaltBytes - n] = b;
    }
  }
  auto* text = reinterpret_cast<uint8_t*>(out);
  apply_keystream(salt, 0, text, n);
  uint8_t expect[kCheckBytes];
  check_of(salt, text, n, expect);
  // A NUL inside the text would make the C string shorter than the returned length, so it is
  // refused even when the check matches.
  if (memcmp(check, expect, kCheckBytes) != 0 || memchr(out, 0, n) != nullptr) {
    memset(out, 0, n + 1);  // never leave a partly recovered password behind
    return -1;
  }
  out[n] = 0;
  return static_cast<int>(n);
}

int TZS_string_mem2net(const char* plain, char* out, size_t cap) { return TZS_string_pack(plain, out, cap); }

int TZS_string_net2mem(const char* net, char* out, size_t cap) { return TZS_string_unpack(net, out, cap); }

}  // extern "C"
