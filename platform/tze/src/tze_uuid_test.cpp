// tze_uuid_test.cpp: UUID text form, version and variant bits, uniqueness, argument checks.
// Unit tests of tze_uuid.cpp.
#include "tze/tze_uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tze/tze_errors.h"

namespace {

// Multiplying by 17 repeats the hex digit of i in both halves of the byte (3 gives 51, which is
// 0x33), so a misplaced or swapped digit shows in the expected text.
TEST(TzsUuid, TextFormOfKnownBytes) {
  unsigned char u[16];
  for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(i * 17);
  char out[44];
  // Filling with a non-zero byte makes the string checks depend on the terminator that
  // TZS_UUID_to_string writes itself.
  memset(out, 'x', sizeof out);
  ASSERT_EQ(TZS_UUID_to_string(u, out), 0);
  EXPECT_STREQ(out, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // 38 is two braces, 32 hex digits and four dashes; the terminator needs a 39th byte.
  EXPECT_EQ(strlen(out), 38u);
  EXPECT_EQ(TZS_UUID_to_string(nullptr, out), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_UUID_to_string(u, nullptr), TZE_INVALID_POINTER);
}

TEST(TzsUuid, GeneratedUuidsAreVersion4AndUnique) {
  TZ_UUID_GENERATOR* gen = nullptr;
  ASSERT_EQ(TZS_UUID_create_generator(&gen), 0);
  ASSERT_NE(gen, nullptr);
  const int kBatch = 2500;
  std::vector<unsigned char> ids(kBatch * 16);
  std::set<std::string> seen;
  // Each round refills the same buffer while seen keeps growing, so uniqueness is checked within a
  // batch and across calls, 10000 ids in total.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(TZS_UUID_generate(gen, kBatch, ids.data(), nullptr), 0);
    for (int i = 0; i < kBatch; ++i) {
      char text[44];
      ASSERT_EQ(TZS_UUID_to_string(ids.data() + i * 16, text), 0);
      std::string s(text);
      ASSERT_EQ(s.size(), 38u);
      ASSERT_EQ(s.front(), '{');
      ASSERT_EQ(s.back(), '}');
      for (size_t k = 1; k < 37; ++k) {
        if (k == 9 || k == 14 || k == 19 || k == 24) {
          ASSERT_EQ(s[k], '-') << s;
        } else {
          // The casts to unsigned char are needed because the ctype functions are undefined for
          // negative char values.
          ASSERT_TRUE(isxdigit(static_cast<unsigned char>(s[k])) && !islower(static_cast<unsigned char>(s[k])))
              << s;
        }
      }
      ASSERT_EQ(s[15], '4') << s;                                 // version nibble
      ASSERT_NE(std::string("89AB").find(s[20]), std::string::npos) << s;  // RFC 4122 variant
      ASSERT_TRUE(seen.insert(s).second) << "duplicate " << s;
    }
  }
  EXPECT_EQ(TZS_UUID_generate(gen, 0, ids.data(), nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_UUID_generate(gen, -3, ids.data(), nullptr), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZS_UUID_generate(gen, 1, nullptr, nullptr), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_UUID_generate(nullptr, 1, ids.data(), nullptr), TZE_INVALID_POINTER);
  EXPECT_EQ(TZS_UUID_create_generator(nullptr), TZE_INVALID_POINTER);
  TZS_UUID_free_generator(gen);
  // Freeing a null generator must be harmless, as delete on null is.
  TZS_UUID_free_generator(nullptr);
}

}  // namespace
