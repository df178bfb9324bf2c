// test_channel_pair.h: unit tests of the channel's record codecs: an in-process channel pair, one end written
// and the other read, with a sentinel value after a record to tell whether the reader stayed in step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "tze/tze_channel.h"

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

}  // namespace pelmar::testing
