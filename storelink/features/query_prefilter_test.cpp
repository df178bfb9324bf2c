// query_prefilter_test.cpp: the search shape of a search envelope without a database: a point, a two-point
// line or the rectangle, as the exchange value (whose WKB the prefilter binds), read back into system units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hx/hx.h"
#include "query_internal.h"
#include "tze/tze_shape.h"
#include "tze/tze_varint.h"

namespace {

TEST(SearchShape, PointLineOrRectangleOfTheEnvelope) {
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  ASSERT_EQ(HxCoordRefSetXY(cr, -100, -100, 1000), 0);
  struct Case {
    int64_t env[4];
    int points;
    int entity;
    double first[2], last[2];
  } cases[] = {
      {{101000, 102000, 101000, 102000}, 1, HX_ENTITY_POINT, {1, 2}, {1, 2}},
      {{101000, 102000, 101000, 105000}, 2, HX_ENTITY_SIMPLE_LINE, {1, 2}, {1, 5}},
      {{101000, 102000, 104000, 102000}, 2, HX_ENTITY_SIMPLE_LINE, {1, 2}, {4, 2}},
      {{101000, 102000, 104000, 105000}, 5, HX_ENTITY_AREA, {1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::string value;
    ASSERT_EQ(db_make_search_shape(cr, c.env, &value), 0);
    ASSERT_GT(value.size(), size_t(TZS_EXCHANGE_HEADER_BYTES));
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    int32_t points = 0, entity = 0;
    const unsigned char* after = TZS_decode_varLONG(TZS_decode_varLONG(bytes, &points), &entity);
    // The rest of the header is zero, never what the memory held before.
    for (const unsigned char* p = after; p < bytes + TZS_EXCHANGE_HEADER_BYTES; ++p) EXPECT_EQ(*p, 0);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(entity, c.entity);
    // The body reads back as the shape, in the reference's system units.
    HxShape shape{};
    ASSERT_EQ(HxsShapeInit(&shape, cr), 0);
    ASSERT_EQ(TZS_comp_feature_alloc_by_size(&shape, 0, int32_t(value.size()) - TZS_EXCHANGE_HEADER_BYTES), 0);
    std::memcpy(shape.comp.data, bytes + TZS_EXCHANGE_HEADER_BYTES, value.size() - TZS_EXCHANGE_HEADER_BYTES);
    ASSERT_EQ(TZS_feature_uncompress(1, &shape, cr), 0);
    ASSERT_EQ(shape.numofpts, c.points);
    EXPECT_EQ(shape.points[0].x, int64_t(c.first[0] * 1000 + 100000));
    EXPECT_EQ(shape.points[0].y, int64_t(c.first[1] * 1000 + 100000));
    EXPECT_EQ(shape.points[c.points - 1].x, int64_t(c.last[0] * 1000 + 100000));
    EXPECT_EQ(shape.points[c.points - 1].y, int64_t(c.last[1] * 1000 + 100000));
    HxsShapeClear(&shape);
  }
  HxCoordRefFree(cr);
}

}  // namespace
