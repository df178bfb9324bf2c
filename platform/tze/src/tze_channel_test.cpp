// tze_channel_test.cpp: channel codec over a socket pair and an in-process pair: round trips, wire
// bytes, bounded and malformed values, truncated input, broken peers, code pages, the failure hook, and the
// TCP option that lets each flush leave at once.
#include "tze/tze_channel.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hx/hx.h"
#include "test_deadline.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

namespace {

// Two connected channel ends; for sockets also the raw descriptors.
struct Link {
  TZ_CHANNEL* a = nullptr;
  TZ_CHANNEL* b = nullptr;
  int fd[2] = {-1, -1};

  explicit Link(bool cmem) {
    if (cmem) {
      EXPECT_EQ(CH_create_pair(nullptr, &a, &b), 0);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
      a = CH_create(1, 0, &fd[0], nullptr);
      b = CH_create(1, 0, &fd[1], nullptr);
    }
  }
  ~Link() {
    CH_destroy(a);
    CH_destroy(b);
    close_fd(0);
    close_fd(1);
  }
  void close_fd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  // Closes b's side: the socket, or the whole in-process end.
  void close_b() {
    if (fd[1] >= 0) {
      close_fd(1);
    } else {
      CH_destroy(b);
      b = nullptr;
    }
  }
};

std::vector<uint8_t> drain(int fd) {
  std::vector<uint8_t> out(4096);
  ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void send_raw(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

class ChannelTransport : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cmem" : "Socket"; });

TEST_P(ChannelTransport, EveryPrimitiveRoundTrips) {
  Link l(GetParam());
  const double doubles[] = {0.0, -0.0, 1.5, -1e308, std::numeric_limits<double>::infinity()};
  const int32_t ids[] = {1, -7, INT32_MAX};
  const char16_t wide[] = u"Stra\u00dfe \U0001F600";
  const char16_t with_nul[] = {u'a', 0, u'b'};
  TZ_DATE date{59, 58, 23, 31, 11, 125, 3, 364, 0};
  const uint8_t seg[] = {9, 8, 7};

  ASSERT_EQ(CH_write_long(l.a, INT32_MIN), 0);
  ASSERT_EQ(CH_write_ulong(l.a, 0xFFFFFFF0u), 0);
  ASSERT_EQ(CH_write_short(l.a, -32768), 0);
  ASSERT_EQ(CH_write_int64(l.a, INT64_MIN + 5), 0);
  ASSERT_EQ(CH_write_float(l.a, -2.5f), 0);
  ASSERT_EQ(CH_write_lfloat(l.a, 3.141592653589793), 0);
  ASSERT_EQ(CH_write_lfloat_array(l.a, doubles, 5), 0);
  ASSERT_EQ(CH_write_string(l.a, wide), 0);
  ASSERT_EQ(CH_write_string(l.a, u""), 0);
  ASSERT_EQ(CH_write_string(l.a, nullptr), 0);
  ASSERT_EQ(CH_write_dynamic_string(l.a, wide), 0);
  ASSERT_EQ(CH_write_dynamic_string(l.a, nullptr), 0);
  ASSERT_EQ(CH_write_nstring(l.a, with_nul, 3), 0);
  ASSERT_EQ(CH_write_astring(l.a, "gr\xc3\xbc\xc3\x9f"), 0);
  ASSERT_EQ(CH_write_astring(l.a, nullptr), 0);
  ASSERT_EQ(CH_write_block(l.a, "xyz", 3), 0);
  ASSERT_EQ(CH_write_block(l.a, nullptr, 0), 0);
  ASSERT_EQ(CH_write_fid_array(l.a, ids, 3), 0);
  ASSERT_EQ(CH_write_date(l.a, &date), 0);
  ASSERT_EQ(CH_write_blob_seg(l.a, seg, 3, 1), 0);
  ASSERT_EQ(CH_write_blob_end(l.a, 60003, 1), 0);
  ASSERT_EQ(CH_write_long(l.a, 218), 0);
  ASSERT_EQ(CH_flush(l.a), 0);

  int32_t i32;
  ASSERT_EQ(CH_read_long(l.b, &i32), 0);
  EXPECT_EQ(i32, INT32_MIN);
  uint32_t u32;
  ASSERT_EQ(CH_read_ulong(l.b, &u32), 0);
  EXPECT_EQ(u32, 0xFFFFFFF0u);
  int16_t i16;
  ASSERT_EQ(CH_read_short(l.b, &i16), 0);
  EXPECT_EQ(i16, -32768);
  int64_t i64;
  ASSERT_EQ(CH_read_int64(l.b, &i64), 0);
  EXPECT_EQ(i64, INT64_MIN + 5);
  float f;
  ASSERT_EQ(CH_read_float(l.b, &f), 0);
  EXPECT_EQ(f, -2.5f);
  double d;
  ASSERT_EQ(CH_read_lfloat(l.b, &d), 0);
  EXPECT_EQ(d, 3.141592653589793);
  double darr[5];
  ASSERT_EQ(CH_read_lfloat_array(l.b, darr, 5), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(memcmp(&darr[i], &doubles[i], 8), 0) << i;

  char16_t buf[64];
  int is_null = -1;
  ASSERT_EQ(CH_read_string_null(l.b, buf, 64, &is_null), 0);
  EXPECT_EQ(std::u16string(buf), std::u16string(wide));
  EXPECT_EQ(is_null, 0);
  ASSERT_EQ(CH_read_string_null(l.b, buf, 64, &is_null), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(is_null, 0);
  ASSERT_EQ(CH_read_string_null(l.b, buf, 64, &is_null), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(is_null, 1);

  char16_t* dyn = nullptr;
  ASSERT_EQ(CH_read_dynamic_string(l.b, &dyn), 0);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(std::u16string(dyn), std::u16string(wide));
  CH_free(dyn);
  ASSERT_EQ(CH_read_dynamic_string(l.b, &dyn), 0);
  EXPECT_EQ(dyn, nullptr);

  char16_t* ns = nullptr;
  int ns_len = 0;
  ASSERT_EQ(CH_read_nstring(l.b, &ns, &ns_len), 0);
  ASSERT_EQ(ns_len, 3);
  EXPECT_EQ(memcmp(ns, with_nul, sizeof with_nul), 0);
  CH_free(ns);

  char abuf[32];
  ASSERT_EQ(CH_read_astring(l.b, abuf, sizeof abuf), 0);
  EXPECT_STREQ(abuf, "gr\xc3\xbc\xc3\x9f");
  char* adyn = reinterpret_cast<char*>(1);
  ASSERT_EQ(CH_read_dynamic_astring(l.b, &adyn), 0);
  EXPECT_EQ(adyn, nullptr);

  char block[8];
  int len = -1;
  ASSERT_EQ(CH_read_block(l.b, block, sizeof block, &len), 0);
  EXPECT_EQ(std::string(block, static_cast<size_t>(len)), "xyz");
  void* empty = nullptr;
  ASSERT_EQ(CH_read_block_alloc(l.b, &empty, &len, 0), 0);
  EXPECT_EQ(len, 0);
  EXPECT_NE(empty, nullptr);
  CH_free(empty);

  int32_t rids[3];
  ASSERT_EQ(CH_read_fid_array(l.b, rids, 3), 0);
  EXPECT_EQ(memcmp(rids, ids, sizeof ids), 0);
  TZ_DATE back{};
  ASSERT_EQ(CH_read_date(l.b, &back), 0);
  EXPECT_EQ(memcmp(&back, &date, sizeof date), 0);
  uint8_t sbuf[8];
  int last = 0;
  ASSERT_EQ(CH_read_blob_seg(l.b, sbuf, sizeof sbuf, &len, &last), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(memcmp(sbuf, seg, 3), 0);
  int total = 0, flag = 0;
  ASSERT_EQ(CH_read_blob_end(l.b, &total, &flag), 0);
  EXPECT_EQ(total, 60003);
  EXPECT_EQ(flag, 1);
  int code = 0;
  ASSERT_EQ(CH_read_command(l.b, &code), 0);
  EXPECT_EQ(code, 218);
  EXPECT_EQ(CH_data_waiting(l.b), 0);
}

TEST_P(ChannelTransport, RecordsRoundTrip) {
  Link l(GetParam());
  _TZ_ReleaseInfo rel{9, 2, 0, {}, 92011, 92005};
  std::u16string desc = u"9.2 build(PostgreSQL) date";
  desc.copy(rel.description, desc.size());
  _TZ_ReleaseInfo full = rel;
  for (int i = 0; i < 96; ++i) full.description[i] = u'x';  // no terminator: all 96 units used

  _DB_ExtendedError xerr{};
  xerr.code = -51;
  xerr.native_code = 23505;
  for (int i = 0; i < 511; ++i) xerr.message[i] = static_cast<char16_t>(u'A' + i % 26);
  std::u16string detail = u"duplicate key";
  detail.copy(xerr.detail, detail.size());

  _DB_ColumnDefinition col{};
  std::u16string name = u"SHAPE";
  name.copy(col.name, name.size());
  col.type = 8;
  col.size = 4;
  col.digits = -3;
  col.nulls = 1;
  col.rowid_type = 3;
  const int32_t spec[10] = {16384, 32768, 200, 100, 50000, 400000, 0, 0, 3, 102400};

  ASSERT_EQ(CH_write_release_83(l.a, &rel), 0);
  ASSERT_EQ(CH_write_release(l.a, &full), 0);
  ASSERT_EQ(CH_write_ext_error(l.a, &xerr), 0);
  ASSERT_EQ(CH_write_column_def(l.a, &col), 0);
  ASSERT_EQ(CH_write_stream_spec(l.a, spec), 0);
  ASSERT_EQ(CH_flush(l.a), 0);

  _TZ_ReleaseInfo r1, r2;
  ASSERT_EQ(CH_read_release_83(l.b, &r1), 0);
  // The wire carries the first five fields; the instance's lowest server release stays home.
  EXPECT_EQ(r1.tzesvr_rel_low, 0);
  r1.tzesvr_rel_low = rel.tzesvr_rel_low;
  EXPECT_EQ(memcmp(&r1, &rel, sizeof rel), 0);
  // A full description arrives as its first 95 units: the record keeps a terminator, and the
  // reader still takes the release number that follows.
  EXPECT_EQ(CH_read_release(l.b, &r2), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(std::u16string(r2.description), std::u16string(95, u'x'));
  EXPECT_EQ(r2.release, 92011);

  _DB_ExtendedError x2;
  ASSERT_EQ(CH_read_ext_error(l.b, &x2), 0);
  EXPECT_EQ(memcmp(&x2, &xerr, sizeof xerr), 0);
  _DB_ColumnDefinition c2;
  ASSERT_EQ(CH_read_column_def(l.b, &c2), 0);
  EXPECT_EQ(std::u16string(c2.name), u"SHAPE");
  EXPECT_EQ(c2.type, 8);
  EXPECT_EQ(c2.size, 4);
  EXPECT_EQ(c2.digits, -3);
  EXPECT_EQ(c2.nulls, 1);
  EXPECT_EQ(c2.rowid_type, 3);
  int32_t s2[10];
  ASSERT_EQ(CH_read_stream_spec(l.b, s2), 0);
  EXPECT_EQ(memcmp(s2, spec, sizeof spec), 0);
}

TEST_P(ChannelTransport, CoordinateReferencesRoundTripAndGetTheirDerivedValues) {
  Link l(GetParam());
  HxCoordRef* sent = nullptr;
  HxCoordRef* got = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&sent), 0);
  ASSERT_EQ(HxCoordRefCreate(&got), 0);
  ASSERT_EQ(HxCoordRefSetXY(sent, -400, -300.5, 1e9), 0);
  ASSERT_EQ(HxCoordRefSetZ(sent, -10000, 1000), 0);
  ASSERT_EQ(HxCoordRefSetM(sent, -1e6, 0.5), 0);
  sent->xycluster_tol = 1e-9;
  sent->zcluster_tol = 0.001;
  sent->mcluster_tol = -1;
  sent->srid = 12;
  sent->object_flags = 0x3;
  sent->flags = HX_COORDREF_NO_SECONDARY;
  sent->precision = 32;
  std::string wkt(HX_SRTEXT_SIZE - 1, 'w');  // a full 2048-byte CHAR column
  std::memcpy(sent->srtext, wkt.data(), wkt.size());
  ASSERT_EQ(CH_write_coordref(l.a, sent), 0);

  // A text longer than the record takes is consumed whole, cut, refused; the next value still reads.
  HxCoordRef* longer = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&longer), 0);
  std::string text3000(3000, 't');
  ASSERT_EQ(CH_write_long(l.a, 3000), 0);
  ASSERT_EQ(CH_write_lfloat_array(l.a, std::vector<double>(10, 1.0).data(), 10), 0);
  ASSERT_EQ(CH_write_long(l.a, 7), 0);
  ASSERT_EQ(CH_write_long(l.a, 0), 0);
  ASSERT_EQ(CH_write_long(l.a, 0), 0);
  ASSERT_EQ(CH_write_long(l.a, 64), 0);
  ASSERT_EQ(CH_write_astring(l.a, text3000.c_str()), 0);
  ASSERT_EQ(CH_write_long(l.a, 42), 0);
  ASSERT_EQ(CH_flush(l.a), 0);

  std::strcpy(got->srtext, "EPSG:4326");
  RqCoordSys* cs = nullptr;
  ASSERT_EQ(HxCoordRefGetCoordSys(got, &cs), 0);  // a cached system the read must not keep serving
  ASSERT_EQ(CH_read_coordref(l.b, got), 0);
  EXPECT_EQ(HxCoordRefIsEqual(got, sent), 1);
  EXPECT_EQ(got->srid, 12);
  EXPECT_EQ(got->flags, HX_COORDREF_NO_SECONDARY);
  EXPECT_EQ(got->precision, 32);
  EXPECT_EQ(got->mcluster_tol, -1);
  EXPECT_EQ(std::string(got->srtext), wkt);
  EXPECT_EQ(got->xyround, sent->xyround);
  EXPECT_EQ(got->xyhalfsu, sent->xyhalfsu);
  EXPECT_EQ(got->zround, HxsCalcCRound(1000));
  EXPECT_EQ(got->mhalfsu, HxsCalcHalfSU(HxsCalcCRound(0.5)));
  EXPECT_NE(TZS_rebuild_transmitted_coordsys(got), 0) << "the text read is no coordinate system";

  int32_t before = 0;
  ASSERT_EQ(CH_read_long(l.b, &before), 0);
  EXPECT_EQ(before, 3000);
  EXPECT_EQ(CH_read_coordref(l.b, longer), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(longer->srid, 7);
  EXPECT_EQ(longer->precision, 64);
  EXPECT_EQ(std::strlen(longer->srtext), size_t(HX_SRTEXT_SIZE - 1));
  int32_t after = 0;
  ASSERT_EQ(CH_read_long(l.b, &after), 0);
  EXPECT_EQ(after, 42);
  EXPECT_EQ(CH_write_coordref(l.a, nullptr), TZE_INVALID_PARAM_VALUE);
  HxCoordRefFree(sent);
  HxCoordRefFree(got);
  HxCoordRefFree(longer);
}

TEST(ChannelWire, ValuesAreBigEndianWhateverTheHost) {
  struct Case {
    const char* what;
    std::function<int(TZ_CHANNEL*)> write;
    std::vector<uint8_t> bytes;
  };
  const TZ_DATE date{1, 2, 3, 4, 5, 6, 7, 8, -1};
  const Case cases[] = {
      {"long", [](TZ_CHANNEL* c) { return CH_write_long(c, 0x01020304); }, {1, 2, 3, 4}},
      {"short", [](TZ_CHANNEL* c) { return CH_write_short(c, -2); }, {0xFF, 0xFE}},
      {"int64", [](TZ_CHANNEL* c) { return CH_write_int64(c, 0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"float", [](TZ_CHANNEL* c) { return CH_write_float(c, 1.0f); }, {0x3F, 0x80, 0, 0}},
      {"lfloat", [](TZ_CHANNEL* c) { return CH_write_lfloat(c, -2.0); }, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"string", [](TZ_CHANNEL* c) { return CH_write_string(c, u"A\u00e9"); }, {0, 0, 0, 2, 0, 0x41, 0, 0xE9}},
      {"null string", [](TZ_CHANNEL* c) { return CH_write_string(c, nullptr); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"astring utf-8", [](TZ_CHANNEL* c) { return CH_write_astring(c, "\xc3\xa9"); }, {0, 0, 0, 2, 0xC3, 0xA9}},
      {"block", [](TZ_CHANNEL* c) { return CH_write_block(c, "\x01\x02", 2); }, {0, 0, 0, 2, 1, 2}},
      {"blob segment", [](TZ_CHANNEL* c) { return CH_write_blob_seg(c, "\x07", 1, 1); },
       {0, 0, 0, 1, 0, 0, 0, 1, 7}},
      {"blob end", [](TZ_CHANNEL* c) { return CH_write_blob_end(c, 256, 1); }, {0, 0, 1, 0, 0, 0, 0, 1}},
      {"date", [&date](TZ_CHANNEL* c) { return CH_write_date(c, &date); },
       {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8,
        0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Link l(false);
    ASSERT_EQ(c.write(l.a), 0) << c.what;
    ASSERT_EQ(CH_flush(l.a), 0) << c.what;
    EXPECT_EQ(drain(l.fd[1]), c.bytes) << c.what;
  }
}

TEST_P(ChannelTransport, ValuesLargerThanTheCallerTakesAreConsumedAndTheStreamStaysInStep) {
  Link l(GetParam());
  ASSERT_EQ(CH_write_string(l.a, u"abcdefghij"), 0);
  ASSERT_EQ(CH_write_astring(l.a, "\xc3\xa9\xc3\xa9\xc3\xa9"), 0);
  ASSERT_EQ(CH_write_block(l.a, "0123456789", 10), 0);
  ASSERT_EQ(CH_write_blob_seg(l.a, "0123456789", 10, 0), 0);
  ASSERT_EQ(CH_write_long(l.a, 42), 0);
  ASSERT_EQ(CH_flush(l.a), 0);

  char16_t w[4];
  EXPECT_EQ(CH_read_string(l.b, w, 4), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(std::u16string(w), u"abc");
  char a[4];
  EXPECT_EQ(CH_read_astring(l.b, a, 4), TZE_INVALID_PARAM_VALUE);
  EXPECT_STREQ(a, "\xc3\xa9");  // cut at a character boundary, never inside one
  char blk[4];
  int len = 0, last = -1;
  EXPECT_EQ(CH_read_block(l.b, blk, 4, &len), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(CH_read_blob_seg(l.b, blk, 4, &len, &last), TZE_INVALID_PARAM_VALUE);
  int32_t v = 0;
  ASSERT_EQ(CH_read_long(l.b, &v), 0);
  EXPECT_EQ(v, 42);
}

// Each case feeds raw bytes to a reader; all must fail, and none may read past what is there.
TEST(ChannelMalformed, BadCountsAreRefusedAndBreakTheInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<int(TZ_CHANNEL*)> read;
  };
  char16_t w[8];
  char a[8];
  char blk[8];
  int len, last;
  const Case cases[] = {
      {"string count -2", {0xFF, 0xFF, 0xFF, 0xFE}, [&](TZ_CHANNEL* c) { return CH_read_string(c, w, 8); }},
      {"string count huge", {0x7F, 0xFF, 0xFF, 0xFF}, [&](TZ_CHANNEL* c) { return CH_read_string(c, w, 8); }},
      {"dynamic string huge", {0x40, 0, 0, 0},
       [&](TZ_CHANNEL* c) {
         char16_t* s = nullptr;
         int rc = CH_read_dynamic_string(c, &s);
         EXPECT_EQ(s, nullptr);
         return rc;
       }},
      {"astring count -5", {0xFF, 0xFF, 0xFF, 0xFB}, [&](TZ_CHANNEL* c) { return CH_read_astring(c, a, 8); }},
      {"block length -1", {0xFF, 0xFF, 0xFF, 0xFF}, [&](TZ_CHANNEL* c) { return CH_read_block(c, blk, 8, &len); }},
      {"block beyond the allocation cap", {0, 0, 0, 17, 1, 2, 3},
       [&](TZ_CHANNEL* c) {
         void* p = nullptr;
         int rc = CH_read_block_alloc(c, &p, &len, 16);
         EXPECT_EQ(p, nullptr);
         return rc;
       }},
      {"blob segment length -8", {0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 1},
       [&](TZ_CHANNEL* c) { return CH_read_blob_seg(c, blk, 8, &len, &last); }},
  };
  for (const Case& c : cases) {
    Link l(false);
    send_raw(l.fd[0], c.bytes);
    send_raw(l.fd[0], {0, 0, 0, 7});
    EXPECT_EQ(c.read(l.b), TZE_NET_FAILURE) << c.what;
    int32_t v = 0;
    EXPECT_NE(CH_read_long(l.b, &v), 0) << c.what << ": input must stay broken";
  }
}

TEST_P(ChannelTransport, TruncatedValuesFailWhenThePeerCloses) {
  struct Case {
    const char* what;
    std::function<void(TZ_CHANNEL*)> write_prefix;
    std::function<int(TZ_CHANNEL*)> read;
  };
  char16_t w[16];
  char blk[16];
  int len;
  // The writer sends a value, then the prefix of a second one is cut by the peer closing.
  const Case cases[] = {
      {"long", [](TZ_CHANNEL* c) { CH_write_short(c, 1); },
       [](TZ_CHANNEL* c) {
         int32_t v;
         return CH_read_long(c, &v);
       }},
      {"string", [](TZ_CHANNEL* c) {
         CH_write_long(c, 5);
         CH_write_short(c, 0x41);
       },
       [&](TZ_CHANNEL* c) { return CH_read_string(c, w, 16); }},
      {"block", [](TZ_CHANNEL* c) {
         CH_write_long(c, 10);
         CH_write_long(c, 0);
       },
       [&](TZ_CHANNEL* c) { return CH_read_block(c, blk, 16, &len); }},
      {"date", [](TZ_CHANNEL* c) {
         CH_write_long(c, 1);
         CH_write_long(c, 2);
       },
       [](TZ_CHANNEL* c) {
         TZ_DATE d;
         return CH_read_date(c, &d);
       }},
      {"nothing at all", [](TZ_CHANNEL*) {},
       [](TZ_CHANNEL* c) {
         int code;
         return CH_read_command(c, &code);
       }},
  };
  for (const Case& c : cases) {
    Link l(GetParam());
    // a is the writer here and b its peer: write on b, read on a.
    c.write_prefix(l.b);
    ASSERT_EQ(CH_flush(l.b), 0);
    l.close_b();
    EXPECT_EQ(c.read(l.a), TZE_NET_FAILURE) << c.what;
  }
}

TEST_P(ChannelTransport, WritesToAClosedPeerFailWithEpipeAndNoSignal) {
  Link l(GetParam());
  l.close_b();
  ASSERT_EQ(CH_write_long(l.a, 1), 0);  // buffered: the failure shows at the flush
  errno = 0;
  EXPECT_EQ(CH_flush(l.a), TZE_NET_FAILURE);
  EXPECT_EQ(errno, EPIPE);
  errno = 0;
  EXPECT_NE(CH_write_long(l.a, 2), 0);  // the failure sticks
  EXPECT_EQ(errno, EPIPE);

  // A block too large to hold, sent at once with the output pending before it.
  Link m(GetParam());
  m.close_b();
  ASSERT_EQ(CH_write_long(m.a, 1), 0);
  std::vector<char> big(CH_FLUSH_BYTES + 1, 'x');
  errno = 0;
  EXPECT_EQ(CH_write_block(m.a, big.data(), static_cast<int>(big.size())), TZE_NET_FAILURE);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_NE(CH_flush(m.a), 0);
}

TEST_P(ChannelTransport, OutputIsHeldUntilFlushOrTheNextRead) {
  Link l(GetParam());
  ASSERT_EQ(CH_write_long(l.a, 5), 0);
  EXPECT_EQ(CH_data_waiting(l.b), 0);
  ASSERT_EQ(CH_flush(l.a), 0);
  EXPECT_EQ(CH_data_waiting(l.b), 1);
  int32_t five = 0;
  ASSERT_EQ(CH_read_long(l.b, &five), 0);
  EXPECT_EQ(five, 5);

  // A request-reply loop with no explicit flush: each read sends the pending reply first.
  std::thread server([&] {
    int code;
    while (CH_read_command(l.b, &code) == 0 && code != 23) {
      std::vector<int32_t> big(static_cast<size_t>(code));
      for (int i = 0; i < code; ++i) big[static_cast<size_t>(i)] = i;
      CH_write_long(l.b, code + 1);
      CH_write_block(l.b, big.data(), code * 4);  // up to 1 MiB: more than any pipe holds
    }
  });
  for (int code : {1, 1000, 262144}) {
    EXPECT_EQ(CH_write_long(l.a, code), 0);
    int32_t reply = 0;
    EXPECT_EQ(CH_read_long(l.a, &reply), 0);
    EXPECT_EQ(reply, code + 1);
    void* data = nullptr;
    int len = 0;
    EXPECT_EQ(CH_read_block_alloc(l.a, &data, &len, 0), 0);
    EXPECT_EQ(len, code * 4);
    // Every value in its place: the reply's code and the block leave together, and a block the socket takes in
    // pieces goes on where the last piece ended.
    int misplaced = 0;
    for (int i = 0; len == code * 4 && i < code; ++i) misplaced += static_cast<int32_t*>(data)[i] != i;
    EXPECT_EQ(misplaced, 0);
    CH_free(data);
  }
  CH_write_long(l.a, 23);
  CH_flush(l.a);
  server.join();
}

// A TCP connection over the loopback: the client's and the accepted server's descriptors.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST(ChannelWire, ATcpChannelSendsEachFlushAtOnce) {
  // A reply's return code and its records are two flushes; with the kernel's small-packet delay on, the second
  // would wait for the peer's delayed acknowledgement.
  TcpPair tcp;
  int& server = tcp.server;
  ASSERT_GE(server, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_EQ(nodelay, 0) << "accepted sockets start with the delay on";
  TZ_CHANNEL* ch = CH_create(1, 0, &server, nullptr);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
  CH_destroy(ch);
}

// The session asks, while it works, whether its client has gone: a peer's close is seen without reading, and what
// it sent before stays to be read; a peer that is there, with or without bytes waiting, has not gone.
TEST_P(ChannelTransport, APeerThatClosedIsSeenGoneWithoutReading) {
  Link l(GetParam());
  EXPECT_EQ(CH_peer_gone(l.a), 0);
  ASSERT_EQ(CH_write_long(l.b, 5), 0);
  ASSERT_EQ(CH_flush(l.b), 0);
  EXPECT_EQ(CH_peer_gone(l.a), 0);
  l.close_b();
  EXPECT_EQ(CH_peer_gone(l.a), 1);
  int32_t five = 0;
  ASSERT_EQ(CH_read_long(l.a, &five), 0);
  EXPECT_EQ(five, 5);
  EXPECT_EQ(CH_peer_gone(nullptr), 0);
}

TEST(ChannelWire, ATcpPeerThatClosedIsSeenGone) {
  TcpPair tcp;
  ASSERT_GE(tcp.server, 0);
  TZ_CHANNEL* ch = CH_create(1, 0, &tcp.server, nullptr);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(CH_peer_gone(ch), 0);
  ASSERT_EQ(send(tcp.client, "x", 1, 0), 1);
  EXPECT_EQ(CH_peer_gone(ch), 0);
  close(tcp.client);
  tcp.client = -1;
  // The end of the client's data crosses the loopback as a packet of its own.
  EXPECT_TRUE(pelmar::testing::eventually([&] { return CH_peer_gone(ch) == 1; }, 5000));
  CH_destroy(ch);
}

// A stand-in converter: one byte per unit (low byte), counts opens and closes.
struct FakeConverter {
  static inline int opens = 0;
  static inline int closes = 0;
  static inline std::string last_codepage;
  static void* open(const char* cp, int* status) {
    ++opens;
    last_codepage = cp;
    *status = 0;
    return &opens;
  }
  static void close(void*) { ++closes; }
  static int from(void*, char* dst, int cap, const char16_t* src, int n, int* needed) {
    *needed = n;
    if (n > cap) return -1;
    for (int i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
    return 0;
  }
  static int to(void*, char16_t* dst, int cap, const char* src, int n, int* needed) {
    *needed = n;
    if (n > cap) return -1;
    for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
    return 0;
  }
};

TEST(ChannelCodePage, AstringsOfOtherClientsGoThroughTheCodePage) {
  Link l(false);
  ASSERT_EQ(CH_set_clntcharset(l.a, "windows-1252"), 0);
  ASSERT_EQ(CH_set_clntcharset(l.b, "windows-1252"), 0);
  ASSERT_EQ(CH_write_astring(l.a, "\xe2\x82\xac\xc3\xa9\xe4\xb8\xad"), 0);  // euro, e-acute, a CJK unit
  ASSERT_EQ(CH_flush(l.a), 0);
  EXPECT_EQ(drain(l.fd[1]), (std::vector<uint8_t>{0, 0, 0, 3, 0x80, 0xE9, '?'}));

  ASSERT_EQ(CH_write_astring(l.a, "\xe2\x82\xac\xc3\xa9"), 0);
  ASSERT_EQ(CH_flush(l.a), 0);
  char back[16];
  ASSERT_EQ(CH_read_astring(l.b, back, sizeof back), 0);
  EXPECT_STREQ(back, "\xe2\x82\xac\xc3\xa9");

  // An installed converter is opened for the client character set on first use, closed at the end.
  FakeConverter::opens = FakeConverter::closes = 0;
  EXPECT_EQ(CH_set_converter(l.a, FakeConverter::open, nullptr, nullptr, nullptr), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(CH_set_converter(l.a, FakeConverter::open, FakeConverter::close, FakeConverter::from,
                             FakeConverter::to),
            0);
  ASSERT_EQ(CH_write_astring(l.a, "\xc3\xa9z"), 0);
  ASSERT_EQ(CH_write_astring(l.a, "y"), 0);
  ASSERT_EQ(CH_flush(l.a), 0);
  EXPECT_EQ(drain(l.fd[1]), (std::vector<uint8_t>{0, 0, 0, 2, 0xE9, 'z', 0, 0, 0, 1, 'y'}));
  EXPECT_EQ(FakeConverter::opens, 1);
  EXPECT_EQ(FakeConverter::last_codepage, "windows-1252");
  CH_destroy(l.a);
  l.a = nullptr;
  EXPECT_EQ(FakeConverter::closes, 1);
}

TEST(ChannelCodePage, InvalidTextIsRefusedBeforeAnythingIsWritten) {
  Link l(false);
  EXPECT_EQ(CH_write_astring(l.a, "bad \xc3("), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(CH_write_astring(l.a, "\xed\xa0\x80"), TZE_INVALID_PARAM_VALUE);  // encoded surrogate
  ASSERT_EQ(CH_flush(l.a), 0);
  EXPECT_TRUE(drain(l.fd[1]).empty());
  // A UTF-8 client sending broken UTF-8: refused, consumed, stream in step.
  send_raw(l.fd[0], {0, 0, 0, 2, 0xC3, 0x28, 0, 0, 0, 9});
  char a[8];
  EXPECT_EQ(CH_read_astring(l.b, a, 8), TZE_INVALID_PARAM_VALUE);
  int32_t v;
  ASSERT_EQ(CH_read_long(l.b, &v), 0);
  EXPECT_EQ(v, 9);
}

TEST_P(ChannelTransport, FailureHookBreaksTheNthOperation) {
  Link l(GetParam());
  ASSERT_EQ(CH_test_fail_after(l.a, 2, ECONNRESET), 0);
  EXPECT_EQ(CH_write_long(l.a, 1), 0);
  errno = 0;
  EXPECT_EQ(CH_write_long(l.a, 2), TZE_NET_FAILURE);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_NE(CH_write_long(l.a, 3), 0);

  ASSERT_EQ(CH_write_long(l.b, 7), 0);
  ASSERT_EQ(CH_write_long(l.b, 8), 0);
  ASSERT_EQ(CH_flush(l.b), 0);
  ASSERT_EQ(CH_test_fail_after(l.a, 1, 0), 0);
  int32_t v;
  errno = 0;
  EXPECT_EQ(CH_read_long(l.a, &v), TZE_NET_FAILURE);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_NE(CH_read_long(l.a, &v), 0);  // input stays broken although data is there
}

TEST(ChannelCmem, AttachRulesAndEndOfPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TZ_CHANNEL* sock = CH_create(1, 0, &fds[0], nullptr);
  TZ_CHANNEL* shm_end = CH_create(CH_KIND_SHM, 0, nullptr, nullptr);  // a shared-memory slot attaches it
  ASSERT_NE(shm_end, nullptr);
  EXPECT_EQ(CH_create(1, 0, nullptr, nullptr), nullptr);

  TZ_CMEM_SYSTEM* sys = CH_CMEM_system_create();
  ASSERT_NE(sys, nullptr);
  TZ_CHANNEL* server = CH_create(CH_KIND_CMEM, 0, nullptr, nullptr);
  TZ_CHANNEL* other = CH_create(CH_KIND_CMEM, 0, nullptr, nullptr);
  EXPECT_EQ(CH_CMEM_readjust_chanlsys(sock, sys), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(CH_CMEM_readjust_chanlsys(shm_end, sys), TZE_OUT_OF_CONTEXT);
  CH_destroy(shm_end);
  ASSERT_EQ(CH_CMEM_readjust_chanlsys(server, sys), 0);
  EXPECT_EQ(CH_CMEM_readjust_chanlsys(server, sys), TZE_OUT_OF_CONTEXT);
  EXPECT_EQ(CH_CMEM_readjust_chanlsys(other, sys), TZE_INVALID_PARAM_VALUE);
  TZ_CHANNEL* client = CH_CMEM_create_client(sys, nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(CH_CMEM_create_client(sys, nullptr), nullptr);
  CH_CMEM_system_release(sys);  // the two ends keep it alive
  EXPECT_EQ(CH_get_fd(client), -1);

  ASSERT_EQ(CH_write_long(client, 23), 0);
  ASSERT_EQ(CH_flush(client), 0);
  ASSERT_EQ(CH_write_long(client, 24), 0);
  CH_destroy(client);  // sent data stays readable; unflushed output is discarded
  int code = 0;
  ASSERT_EQ(CH_read_command(server, &code), 0);
  EXPECT_EQ(code, 23);
  EXPECT_EQ(CH_read_command(server, &code), TZE_NET_FAILURE);
  ASSERT_EQ(CH_write_long(server, 1), 0);
  EXPECT_EQ(CH_flush(server), TZE_NET_FAILURE);  // the client end is gone

  CH_destroy(server);
  CH_destroy(other);
  CH_destroy(sock);
  close(fds[0]);
  close(fds[1]);
}

TEST(ChannelCmem, ShutdownWakesABlockedReader) {
  TZ_CHANNEL* c = nullptr;
  TZ_CHANNEL* s = nullptr;
  ASSERT_EQ(CH_create_pair(nullptr, &c, &s), 0);
  ASSERT_EQ(CH_write_long(c, 44), 0);
  ASSERT_EQ(CH_flush(c), 0);
  int rc = 0;
  std::thread reader([&] {
    int code;
    CH_read_command(s, &code);
    rc = CH_read_command(s, &code);  // blocks until the shutdown
  });
  usleep(20000);
  CH_shutdown(s);
  reader.join();
  EXPECT_EQ(rc, TZE_NET_FAILURE);
  CH_destroy(c);
  CH_destroy(s);
}

// Two threads that take turns as the two ends of a system on one thread would: only one runs at a time, and each
// hand-over gives the other its turn.
struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  bool server_turn = false;
  bool server_ended = false;
  int hand_overs = 0;

  static void run_server(void* arg) {
    auto* t = static_cast<Turns*>(arg);
    std::unique_lock<std::mutex> lock(t->mu);
    if (t->server_ended) return;
    t->server_turn = true;
    ++t->hand_overs;
    t->cv.notify_all();
    t->cv.wait(lock, [t] { return !t->server_turn; });
  }
  static void yield_to_client(void* arg) {
    auto* t = static_cast<Turns*>(arg);
    std::unique_lock<std::mutex> lock(t->mu);
    t->server_turn = false;
    t->cv.notify_all();
    t->cv.wait(lock, [t] { return t->server_turn; });
  }
  void wait_first_turn() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return server_turn; });
  }
  void end_server() {
    std::lock_guard<std::mutex> lock(mu);
    server_ended = true;
    server_turn = false;
    cv.notify_all();
  }
};

// Ends that take turns hand the thread over where they would wait: values larger than a pipe holds pass both ways
// in several turns, and a read for an answer the other end will never give (it waits for a request) ends at once
// rather than waiting for ever. The other end sees the channel's close at its next turn.
TEST(ChannelCmem, EndsTakingTurnsHandOverWhereTheyWouldWait) {
  TZ_CMEM_SYSTEM* sys = CH_CMEM_system_create();
  ASSERT_NE(sys, nullptr);
  TZ_CHANNEL* server = CH_create(CH_KIND_CMEM, 0, nullptr, nullptr);
  ASSERT_EQ(CH_CMEM_readjust_chanlsys(server, sys), 0);
  TZ_CHANNEL* client = CH_CMEM_create_client(sys, nullptr);
  ASSERT_NE(client, nullptr);
  Turns turns;
  const CH_CMEM_Turns hooks{Turns::run_server, Turns::yield_to_client, &turns};
  const CH_CMEM_Turns half{Turns::run_server, nullptr, &turns};
  EXPECT_EQ(CH_CMEM_set_turns(sys, &half), TZE_INVALID_PARAM_VALUE);
  ASSERT_EQ(CH_CMEM_set_turns(sys, &hooks), 0);
  CH_CMEM_system_release(sys);

  constexpr int kOut = 600000, kIn = 700000;  // each more than a pipe's 256 KiB
  int32_t last_read = 0;
  std::vector<uint8_t> received;
  std::thread server_end([&] {
    turns.wait_first_turn();
    int32_t wanted = 0;
    if (CH_read_long(server, &wanted) == 0) {
      const std::vector<uint8_t> out(size_t(wanted), 7);
      CH_write_block(server, out.data(), wanted);
      CH_flush(server);
      received.resize(kIn + 1);
      int len = 0;
      if (CH_read_block(server, received.data(), int(received.size()), &len) == 0) received.resize(size_t(len));
      CH_write_long(server, len);
      CH_flush(server);
      last_read = CH_read_long(server, &wanted);  // no request comes: ends with the client's close
    }
    CH_destroy(server);
    turns.end_server();
  });

  ASSERT_EQ(CH_write_long(client, kOut), 0);
  std::vector<uint8_t> got(kOut + 1);
  int len = 0;
  ASSERT_EQ(CH_read_block(client, got.data(), int(got.size()), &len), 0);
  ASSERT_EQ(len, kOut);
  EXPECT_EQ(std::count(got.begin(), got.begin() + len, uint8_t(7)), kOut);
  const std::vector<uint8_t> in(kIn, 9);
  ASSERT_EQ(CH_write_block(client, in.data(), kIn), 0);
  int32_t answer = 0;
  ASSERT_EQ(CH_read_long(client, &answer), 0);
  EXPECT_EQ(answer, kIn);
  EXPECT_EQ(received, in);
  EXPECT_GT(turns.hand_overs, 3) << "the values passed in several turns";
  // Both ends would wait: the client's read ends.
  EXPECT_EQ(CH_read_long(client, &answer), TZE_NET_FAILURE);
  CH_destroy(client);
  Turns::run_server(&turns);  // the server end's turn: it finds the channel closed and ends
  server_end.join();
  EXPECT_EQ(last_read, TZE_NET_FAILURE);
}

}  // namespace
