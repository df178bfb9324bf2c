// tze_varint_test.cpp: the varLONG / varINT64 byte form: fixed examples, boundaries, and refusal of bad input.
// Unit tests of tze_varint.cpp.
#include "tze/tze_varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes one value and returns just the bytes written, taking the returned pointer as the end.
// The longest form is 10 bytes, so 16 leave room.
Bytes enc64(int64_t v) {
  unsigned char buf[16];
  unsigned char* end = TZS_encode_varINT64(v, buf);
  return Bytes(buf, end);
}

// The same for the 32-bit encoder, whose longest form is 5 bytes.
Bytes enc32(int32_t v) {
  unsigned char buf[16];
  unsigned char* end = TZS_encode_varLONG(v, buf);
  return Bytes(buf, end);
}

// The first byte holds six magnitude bits, the sign at 0x40 and the more bit at 0x80; later bytes
// hold seven bits each, lowest first. For 300 the low six bits are 0x2C, with the more bit 0xAC,
// and 300 >> 6 leaves 0x04.
TEST(TzsVarint, FixedByteExamples) {
  struct Case {
    int64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x41}},
      {63, {0x3F}},
      {-63, {0x7F}},
      {64, {0x80, 0x01}},
      {300, {0xAC, 0x04}},
      {8192, {0x80, 0x80, 0x01}},
      {INT32_MIN, {0xC0, 0x80, 0x80, 0x80, 0x10}},
      {INT64_MIN, {0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
      {INT64_MAX, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc64(c.v), c.bytes) << c.v;
    // Values within int32 must give identical bytes from both encoders, as the two widths share
    // one form.
    if (c.v >= INT32_MIN && c.v <= INT32_MAX) {
      EXPECT_EQ(enc32(static_cast<int32_t>(c.v)), c.bytes) << c.v;
    }
  }
}

// The values sit on both sides of the length steps: 63 still fits the first byte, 64 needs a
// second, 8191 is the last two-byte magnitude and 8192 needs a third.
TEST(TzsVarint, BoundariesRoundTripThroughEveryDecoder) {
  const int64_t values[] = {0,     1,     -1,     63,        -63,       64,        -64,       8191,
                            -8191, 8192,  -8192,  INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, int64_t{1} << 32,
                            -(int64_t{1} << 62)};
  for (int64_t v : values) {
    Bytes b = enc64(v);
    ASSERT_EQ(static_cast<int>(b.size()), TZS_size_varINT64(v)) << v;
    int64_t out = 0;
    // The unbounded decoder gets no end, so the returned pointer proves that it stopped exactly
    // after the last byte.
    EXPECT_EQ(TZS_decode_varINT64(b.data(), &out), b.data() + b.size()) << v;
    EXPECT_EQ(out, v);
    // Cleared so that the value left by the previous decoder cannot satisfy the next check.
    out = 0;
    EXPECT_EQ(TZS_decode_varINT64_n(b.data(), b.data() + b.size(), &out), b.data() + b.size()) << v;
    EXPECT_EQ(out, v);
    if (v < INT32_MIN || v > INT32_MAX) continue;
    auto v32 = static_cast<int32_t>(v);
    Bytes b32 = enc32(v32);
    ASSERT_EQ(static_cast<int>(b32.size()), TZS_size_varLONG(v32)) << v;
    int32_t o32 = 0;
    EXPECT_EQ(TZS_decode_varLONG(b32.data(), &o32), b32.data() + b32.size()) << v;
    EXPECT_EQ(o32, v32);
    o32 = 0;
    EXPECT_EQ(TZS_decode_varLONG_n(b32.data(), b32.data() + b32.size(), &o32), b32.data() + b32.size()) << v;
    EXPECT_EQ(o32, v32);
  }
  EXPECT_EQ(TZS_size_varLONG(INT32_MIN), 5);
  EXPECT_EQ(TZS_size_varINT64(INT64_MIN), 10);
}

TEST(TzsVarint, RandomValuesRoundTripInOneStream) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937_64 rng(12345);
  std::vector<int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // Shifting by 0 to 63 bits spreads the magnitudes, so short and long encodings are mixed in
    // the stream; unshifted 64-bit values would nearly all take 9 or 10 bytes.
    int shift = static_cast<int>(rng() % 64);
    values.push_back(static_cast<int64_t>(rng()) >> shift);
  }
  // Ten bytes per value is the worst case, so the encoder cannot run past the buffer.
  Bytes stream(values.size() * 10);
  unsigned char* pos = stream.data();
  for (int64_t v : values) pos = TZS_encode_varINT64(v, pos);
  EXPECT_EQ(pos - stream.data(), TZS_size_varINT64_array(values.data(), static_cast<int>(values.size())));
  const unsigned char* in = stream.data();
  for (int64_t v : values) {
    int64_t out;
    in = TZS_decode_varINT64_n(in, pos, &out);
    // Has to stop the test here, because the next round would decode from a null pointer.
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(out, v);
  }
  EXPECT_EQ(in, pos);
}

TEST(TzsVarint, BoundedDecodersRefuseTruncatedOverlongAndOutOfRange) {
  struct Case {
    Bytes bytes;
    bool ok32, ok64;
  } cases[] = {
      {{}, false, false},
      {{0x80}, false, false},                                    // more bit, nothing follows
      {{0xAC, 0x84}, false, false},                              // truncated in the middle
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, true},      // 6 bytes: over-long for varLONG only
      {{0x80, 0x80, 0x80, 0x80, 0x10}, false, true},             // 2^31 does not fit int32
      {{0xC0, 0x80, 0x80, 0x80, 0x20}, false, true},             // -2^32 does not fit int32
      {{0xC0, 0x80, 0x80, 0x80, 0x10}, true, true},              // INT32_MIN fits
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, false},  // 11 bytes
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, false},  // +2^63
      {{0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x04}, false, false},  // -2^64: bits past 64
  };
  for (const Case& c : cases) {
    const unsigned char* begin = c.bytes.data();
    const unsigned char* end = begin + c.bytes.size();
    // 77 is a marker: a refused decode must leave the caller's variable as it was.
    int32_t v32 = 77;
    int64_t v64 = 77;
    const unsigned char* r32 = TZS_decode_varLONG_n(begin, end, &v32);
    const unsigned char* r64 = TZS_decode_varINT64_n(begin, end, &v64);
    EXPECT_EQ(r32 != nullptr, c.ok32) << c.bytes.size();
    EXPECT_EQ(r64 != nullptr, c.ok64) << c.bytes.size();
    if (!c.ok32) {
      EXPECT_EQ(v32, 77);
    }
    if (c.ok64) {
      // Every accepted input in the table is one whole value, so decoding must consume all of it.
      EXPECT_EQ(r64, end);
    } else {
      EXPECT_EQ(v64, 77);
    }
  }
  int32_t v;
  EXPECT_EQ(TZS_decode_varLONG_n(nullptr, nullptr, &v), nullptr);
}

TEST(TzsVarint, ArraySizesSumTheValues) {
  const int32_t longs[] = {0, 64, -8192, INT32_MAX};
  // INT32_MAX has 31 magnitude bits: six in the first byte and the other 25 in four more, hence 5.
  EXPECT_EQ(TZS_size_varLONG_array(longs, 4), 1 + 2 + 3 + 5);
  EXPECT_EQ(TZS_size_varLONG_array(longs, 0), 0);
  EXPECT_EQ(TZS_size_varLONG_array(nullptr, 3), 0);
  const int64_t bigs[] = {-1, INT64_MIN, 300};
  EXPECT_EQ(TZS_size_varINT64_array(bigs, 3), 1 + 10 + 2);
}

}  // namespace
