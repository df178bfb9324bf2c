// test_channel_pair.h: unit tests of the channel's record codecs: an in-process channel pair, one end written
// and the other read, with a sentinel value after a record to tell whether the reader stayed in step; the checks
// every tagged record and every list reader must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace pelmar::testing {

class ChannelPair {
 public:
  static constexpr int32_t kSentinel = 0x5EA1;
  TZ_CHANNEL* w = nullptr;
  TZ_CHANNEL* r = nullptr;

  ChannelPair() { EXPECT_EQ(CH_create_pair(nullptr, &w, &r), 0); }
  ~ChannelPair() {
    CH_destroy(w);
    CH_destroy(r);
  }
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  // Ends what was written with the sentinel and sends it.
  void send() {
    ASSERT_EQ(CH_write_long(w, kSentinel), 0);
    ASSERT_EQ(CH_flush(w), 0);
  }
  // As send, then closes the writing end: a reader that reads past the sentinel fails instead of waiting.
  void send_last() {
    send();
    CH_destroy(w);
    w = nullptr;
  }
  // The reader is still in step when the sentinel comes next.
  bool in_step() {
    int32_t v = 0;
    return CH_read_long(r, &v) == 0 && v == kSentinel;
  }
};

// A tagged record's reader that meets another record's tag where its own belongs breaks the input (-10): the
// fields after it are not its record's.
template <typename Record>
void expect_foreign_tag_breaks(int (*read)(TZ_CHANNEL*, Record*)) {
  ChannelPair p;
  ASSERT_EQ(CH_write_long(p.w, 0x52654700), 0);  // a registration's tag
  p.send();
  Record rec{};
  EXPECT_EQ(read(p.r, &rec), TZE_NET_FAILURE);
  EXPECT_FALSE(p.in_step());
}

// A list reader of plain records reads back the N records written, byte for byte, in one array it allocates.
template <typename Count, typename Record, size_t N>
void expect_list_read_back(int (*read_list)(TZ_CHANNEL*, Count, Record**), TZ_CHANNEL* r, const Record (&written)[N]) {
  Record* got = nullptr;
  ASSERT_EQ(read_list(r, Count(N), &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::memcmp(got, written, sizeof written), 0);
  std::free(got);
}

// A list reader given a negative count reads nothing, allocates nothing and answers -66.
template <typename Count, typename Record>
void expect_negative_count_refused(int (*read_list)(TZ_CHANNEL*, Count, Record**)) {
  ChannelPair p;
  Record* list = reinterpret_cast<Record*>(&p);  // must come back null
  EXPECT_EQ(read_list(p.r, Count(-1), &list), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(list, nullptr);
}

}  // namespace pelmar::testing
