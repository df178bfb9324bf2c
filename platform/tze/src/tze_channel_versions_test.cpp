// tze_channel_versions_test.cpp: version records written and read back over an in-process pair, one at a time and
// as lists, and readers that meet a foreign tag or a negative count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

_TZ_VersionInfo version(const char16_t* name, int32_t id, int64_t state) {
  _TZ_VersionInfo v{};
  std::memcpy(v.tag, "VeR", 4);
  TZS_wstrncpy(v.name, name, TZ_VERSION_NAME_LEN - 1);
  TZS_wstrncpy(v.owner, u"alice", TZ_VERSION_OWNER_LEN - 1);
  v.version_id = id;
  v.status = 0x80000002u;  // passed through whole
  v.state_id = state;
  TZS_wstrncpy(v.description, u"a version", TZ_VERSION_DESCRIPTION_LEN - 1);
  TZS_wstrncpy(v.parent_name, u"DEFAULT", TZ_VERSION_NAME_LEN - 1);
  TZS_wstrncpy(v.parent_owner, u"tze", TZ_VERSION_OWNER_LEN - 1);
  v.parent_version_id = 1;
  v.creation_time = 1700000000;
  return v;
}

TEST(VersionRecords, OneAndListsRoundTrip) {
  Pair p;
  // A name of the full 63 units and a state id past 32 bits.
  const _TZ_VersionInfo one = version(std::u16string(63, u'v').c_str(), 7, int64_t(1) << 40);
  const _TZ_VersionInfo two[2] = {version(u"a", 8, 0), version(u"b", 9, -5)};
  ASSERT_EQ(CH_write_version(p.w, &one), 0);
  ASSERT_EQ(CH_write_version_list(p.w, two, 2), 0);
  ASSERT_EQ(CH_write_version_list(p.w, nullptr, 0), 0);
  p.send();
  _TZ_VersionInfo back{};
  ASSERT_EQ(CH_read_version(p.r, &back), 0);
  EXPECT_EQ(std::memcmp(&back, &one, sizeof one), 0);
  ASSERT_NO_FATAL_FAILURE(pelmar::testing::expect_list_read_back(CH_read_version_list, p.r, two));
  _TZ_VersionInfo* list = nullptr;
  ASSERT_EQ(CH_read_version_list(p.r, 0, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(p.in_step());
}

TEST(VersionRecords, LyingReadersAnswerTheirCodes) {
  pelmar::testing::expect_foreign_tag_breaks<_TZ_VersionInfo>(CH_read_version);
  pelmar::testing::expect_negative_count_refused(CH_read_version_list);
}

}  // namespace
