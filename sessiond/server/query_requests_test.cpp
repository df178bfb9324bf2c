// query_requests_test.cpp: the query road's handlers on a session without a database: the requests that answer
// without a return code or with nothing, the codes of requests on streams that were not set up, and requests
// that lie about counts, methods and shapes: each is answered and the next request is still read in step.
#include "server/query_requests.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "test_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_channel_raster.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_rasterbuf.h"

using sessiond_test::TestSession;

namespace {

// A running session of a client of this release with one stream (id 1).
class QueryRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Start();
    s.Send(218, {92011});
    s.Send(44);
    ASSERT_EQ(s.ReadLong(), 1);
    for (int i = 0; i < 4; ++i) s.ReadLong();
  }
  void TearDown() override {
    s.Send(23);
    EXPECT_EQ(s.Join(), 0);
  }
  // The clock answers alone: reading it proves the channel is in step.
  void ExpectInStep() {
    s.Send(43);
    int32_t now = s.ReadLong();
    EXPECT_LE(std::abs(int64_t(now) - int64_t(time(nullptr))), 5);
  }
  TestSession s;
};

TEST_F(QueryRequests, AnswersWithoutACodeOrWithNothing) {
  // 148 reads nothing and answers nothing: the first word after it is request 42's release record.
  s.Send(148);
  s.Send(42);
  _TZ_ReleaseInfo rel{};
  ASSERT_EQ(CH_read_release(s.client, &rel), 0);
  EXPECT_EQ(rel.release, s.server->release.release);
  // 248: the code, then the interval.
  s.Send(248);
  EXPECT_EQ(s.ReadLong(), 0);
  s.ReadLong();
  ExpectInStep();
}

TEST_F(QueryRequests, StreamsThatWereNotSetUpOrDoNotExist) {
  struct Case {
    const char* name;
    int code;
    std::vector<int32_t> longs;
    int answer;
  };
  const Case cases[] = {
      {"execute before any set-up", 50, {1}, TZE_OUT_OF_CONTEXT},
      {"execute, unknown stream", 54, {9}, TZE_INVALID_STREAM},
      {"buffer before any execution", 52, {1}, TZE_OUT_OF_CONTEXT},
      {"buffer, unknown stream", 52, {9}, TZE_INVALID_STREAM},
      {"predefined difference query without the states", 270, {1, 1}, TZE_NO_DIFFERENCE_STATES},
      {"predefined query of an unknown type", 270, {1, 1}, TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CH_write_long(s.client, c.code), 0);
    for (int32_t v : c.longs) ASSERT_EQ(CH_write_long(s.client, v), 0);
    if (c.code == 270) {
      ASSERT_EQ(CH_write_string(s.client, u"docs"), 0);
      ASSERT_EQ(CH_write_long(s.client, c.answer == TZE_NO_DIFFERENCE_STATES ? 1 : 7), 0);
    }
    ASSERT_EQ(CH_flush(s.client), 0);
    EXPECT_EQ(s.ReadLong(), c.answer);
    ExpectInStep();
  }
  // Raster tile queries: the whole request is read before the stream is looked up; a stream without a raster
  // column refuses the query, and a load asked of it afterwards (or of an unknown stream) comes back last and
  // empty, carrying the code.
  for (int32_t id : {1, 9}) {
    SCOPED_TRACE(id);
    const _TZ_RasConstraint c{0, 1, &id, 1, 0, 0, 3, 3, 1};
    ASSERT_EQ(CH_write_long(s.client, 149), 0);
    ASSERT_EQ(CH_write_long(s.client, id), 0);
    ASSERT_EQ(CH_write_long(s.client, 5), 0);
    ASSERT_EQ(CH_write_rasconstraint(s.client, &c), 0);
    for (int32_t v : {0, 0, 4096}) ASSERT_EQ(CH_write_long(s.client, v), 0);
    ASSERT_EQ(CH_flush(s.client), 0);
    const int expected = id == 1 ? TZE_RASTER_COLUMN_NOEXIST : TZE_INVALID_STREAM;
    EXPECT_EQ(s.ReadLong(), expected);
    ExpectInStep();
    s.Send(147, {id});
    RB_BUFFER* rb = nullptr;
    ASSERT_EQ(RB_init(1024, nullptr, &rb), 0);
    EXPECT_EQ(RB_receive_buffer(rb, s.client), 0);
    EXPECT_TRUE(RB_is_last(rb));
    EXPECT_TRUE(RB_is_empty(rb));
    EXPECT_EQ(RB_get_error(rb), expected);
    RB_free(rb);
    ExpectInStep();
  }
  // Request 51 before any row: the code alone.
  s.Send(51, {1});
  ASSERT_EQ(CH_write_short(s.client, 0), 0);
  ASSERT_EQ(CH_flush(s.client), 0);
  EXPECT_EQ(s.ReadLong(), TZE_OUT_OF_CONTEXT);
  ExpectInStep();
}

TEST_F(QueryRequests, RequestsThatLieAreAnsweredInStep) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(HxCoordRefSetXY(cr, 0, 0, 1000), 0);
  HxShape* shape = nullptr;
  ASSERT_EQ(HxShapeCreate(cr, &shape), 0);
  const HxShapeEnvelope env{0, 0, 1, 1};
  ASSERT_EQ(HxShapeGenerateRectangle(&env, shape), 0);
  auto filters = [&](int16_t search_method, int32_t method) {
    CH_write_short(s.client, search_method);
    CH_write_long(s.client, 0);
    _TZ_SpatialFilter f{};
    f.filter_type = TZ_FILTER_SHAPE;
    f.shape = shape;
    f.method = method;
    f.truth = 1;
    CH_write_filter_array(s.client, 1, &f);
  };
  struct Case {
    const char* name;
    int code;
    std::function<void()> write;
    int answer;
  };
  const Case cases[] = {
      {"unknown search method", 55, [&] { filters(4, HX_SM_INTERSECTS); }, TZE_INVALID_SEARCH_METHOD},
      {"filter method the relations do not know", 55, [&] { filters(3, 11); }, TZE_INVALID_SEARCH_METHOD},
      {"negative filter count", 55,
       [&] {
         CH_write_short(s.client, 3);
         CH_write_long(s.client, 0);
         CH_write_short(s.client, -1);
       },
       TZE_INVALID_PARAM_VALUE},
      {"query description with a negative column count", 53,
       [&] {
         for (int32_t v : {-1, 0, 4}) CH_write_long(s.client, v);
         CH_write_dynamic_string(s.client, nullptr);
         CH_write_dynamic_string(s.client, nullptr);
         for (int32_t v : {0, 0, 0}) CH_write_long(s.client, v);
         CH_write_short(s.client, 0);
       },
       TZE_INVALID_PARAM_VALUE},
      {"row fetch with more names than a request may carry", 57,
       [&] {
         CH_write_string(s.client, u"docs");
         CH_write_long(s.client, 1);
         CH_write_short(s.client, CH_MAX_LIST_ITEMS + 1);
         for (int i = 0; i <= CH_MAX_LIST_ITEMS; ++i) CH_write_dynamic_string(s.client, u"objectid");
       },
       TZE_INVALID_PARAM_VALUE},
      {"negative UUID count", 256,
       [&] {
         CH_write_string(s.client, u"docs");
         CH_write_string(s.client, u"uid");
         CH_write_long(s.client, -3);
       },
       TZE_INVALID_PARAM_VALUE},
      {"UUID longer than 38 characters", 256,
       [&] {
         CH_write_string(s.client, u"docs");
         CH_write_string(s.client, u"uid");
         CH_write_long(s.client, 2);
         CH_write_string(s.client, u"{00000000-0000-0000-0000-000000000001}");
         CH_write_string(s.client, u"{00000000-0000-0000-0000-0000000000001}");
       },
       TZE_INVALID_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Send(c.code, {1});
    c.write();
    ASSERT_EQ(CH_flush(s.client), 0);
    EXPECT_EQ(s.ReadLong(), c.answer);
    ExpectInStep();
  }
  HxShapeFree(shape);
  HxCoordRefFree(cr);
}

}  // namespace
