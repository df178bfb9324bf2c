// tze_channel_queries_test.cpp: the records of the query road written and read back over an in-process pair,
// and readers that meet counts, lengths, flags, tags and shapes that lie: each answers its code and the value
// sent after the record still reads (or, where nothing can be read in step, the input is broken).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "test_channel_pair.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_shape.h"

namespace {

using Pair = pelmar::testing::ChannelPair;

// Allocates one unit more than the text, since std::u16string::copy adds no terminator; a text of
// 3 units takes 4. The memory comes from malloc, so std::free releases it.
char16_t* dup16(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  s.copy(p, s.size());
  p[s.size()] = 0;
  return p;
}

// Null becomes a visible marker, because building a string from a null pointer is undefined. It
// also keeps null apart from an empty text in comparisons.
std::u16string str(const char16_t* s) { return s != nullptr ? std::u16string(s) : u"<null>"; }

// A coordinate reference with units 1000 and a shape built on it; freed at the end.
struct Shape {
  HxCoordRef* cr = nullptr;
  HxShape* shape = nullptr;
  Shape() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    EXPECT_EQ(HxCoordRefSetXY(cr, -100, -100, 1000), 0);
    EXPECT_EQ(HxShapeCreate(cr, &shape), 0);
  }
  ~Shape() {
    // The shape was built on the reference, so it goes first.
    HxShapeFree(shape);
    HxCoordRefFree(cr);
  }
  HxShape* release() {
    HxShape* s = shape;
    shape = nullptr;
    return s;
  }
};

// The description sent borrows local arrays, a local construct and a local keyset, so just its
// strings are freed by hand at the end. The descriptions read back own their memory and go through
// the TZS_free calls.
TEST(QueryRecords, ConstructsAndQueryDescriptionsRoundTrip) {
  Pair p;
  _TZ_Construct c{};
  // Quotes here and the Ä in the where text check that names and non-ASCII letters arrive
  // unchanged.
  char16_t* tables[] = {dup16(u"parcels"), dup16(u"\"Owner\".roads")};
  c.table_count = 2;
  c.tables = tables;
  c.where = dup16(u"parcels.id = roads.id AND name = 'Ä'");

  _TZ_KeysetRef keyset{7, u"key", u"parcels", u"id"};
  _TZ_ParamInfo params[] = {{2, 4}, {5, 40}};
  char16_t* columns[] = {dup16(u"id"), dup16(u"shape")};
  char16_t* clauses[] = {dup16(u"ORDER BY id")};
  _TZ_QueryInfo q{};
  q.column_count = 2;
  q.columns = columns;
  q.construct = &c;
  q.query_type = 4;
  q.logfile_name = dup16(u"me.log1");
  q.clause_count = 1;
  q.clauses = clauses;
  q.query_option = 3;
  q.keyset = &keyset;
  q.param_count = 2;
  q.params = params;
  // Has none of the optional parts, to show that zero counts and absent flags also make a complete
  // record.
  _TZ_QueryInfo minimal{};

  ASSERT_EQ(CH_write_construct(p.w, &c), 0);
  ASSERT_EQ(CH_write_query_info(p.w, &q), 0);
  ASSERT_EQ(CH_write_query_info(p.w, &minimal), 0);
  p.send();

  _TZ_Construct c2;
  ASSERT_EQ(CH_read_construct(p.r, &c2), 0);
  ASSERT_EQ(c2.table_count, 2);
  EXPECT_EQ(str(c2.tables[1]), u"\"Owner\".roads");
  EXPECT_EQ(str(c2.where), str(c.where));
  TZS_free_construct_parts(&c2);

  _TZ_QueryInfo q2;
  ASSERT_EQ(CH_read_query_info(p.r, &q2), 0);
  ASSERT_EQ(q2.column_count, 2);
  EXPECT_EQ(str(q2.columns[1]), u"shape");
  ASSERT_NE(q2.construct, nullptr);
  EXPECT_EQ(str(q2.construct->tables[0]), u"parcels");
  EXPECT_EQ(q2.query_type, 4);
  EXPECT_EQ(str(q2.logfile_name), u"me.log1");
  // The hint was left null on the sending side and must arrive as null, not as an empty text.
  EXPECT_EQ(q2.hint, nullptr);
  ASSERT_EQ(q2.clause_count, 1);
  EXPECT_EQ(str(q2.clauses[0]), u"ORDER BY id");
  EXPECT_EQ(q2.query_option, 3);
  ASSERT_NE(q2.keyset, nullptr);
  EXPECT_EQ(q2.keyset->keyset_id, 7);
  EXPECT_EQ(str(q2.keyset->key_column), u"id");
  ASSERT_EQ(q2.param_count, 2);
  EXPECT_EQ(q2.params[1].type, 5);
  EXPECT_EQ(q2.params[1].size, 40);
  TZS_free_queryinfo_parts(&q2);
  // The free call also clears the description, so no dangling pointers remain in it.
  EXPECT_EQ(q2.columns, nullptr);

  _TZ_QueryInfo m2;
  ASSERT_EQ(CH_read_query_info(p.r, &m2), 0);
  EXPECT_EQ(m2.column_count, 0);
  EXPECT_EQ(m2.construct, nullptr);
  EXPECT_EQ(m2.keyset, nullptr);
  EXPECT_EQ(m2.param_count, 0);
  TZS_free_queryinfo_parts(&m2);
  EXPECT_TRUE(p.in_step());

  for (char16_t* t : {columns[0], columns[1], clauses[0], q.logfile_name, tables[0], tables[1], c.where}) std::free(t);
}

TEST(QueryRecords, FiltersRoundTripWithTheirShapesInSystemUnits) {
  Pair p;
  Shape rect, point;
  const HxShapeEnvelope env{1.0, 2.0, 3.5, 4.25};
  ASSERT_EQ(HxShapeGenerateRectangle(&env, rect.shape), 0);
  // The rectangle carries the flag and the point does not, so the checks below show both that it
  // arrives and that it is not set on its own.
  rect.shape->flags |= HX_SHAPE_UNVERIFIED;
  // With the origin at -100 and 1000 units, these values fall on whole steps: (10.001 + 100) *
  // 1000 = 110001 and (-20.002 + 100) * 1000 = 79998. Rounding to the grid therefore does not move
  // the point.
  const HxPoint pt{10.001, -20.002};
  ASSERT_EQ(HxShapeGeneratePoint(1, &pt, nullptr, nullptr, point.shape), 0);

  _TZ_SpatialFilter f[3] = {};
  // copy writes just the 7 letters; the terminator is there because the array of filters was
  // zeroed.
  std::u16string(u"parcels").copy(f[0].table, 7);
  std::u16string(u"shape").copy(f[0].column, 5);
  f[0].filter_type = TZ_FILTER_SHAPE;
  f[0].shape = rect.shape;
  f[0].method = HX_SM_RELATION;
  f[0].truth = 1;
  f[0].relation = dup16(u"T*F**F***");
  f[1].filter_type = TZ_FILTER_SHAPE;
  f[1].shape = point.shape;
  f[1].method = HX_SM_INTERSECTS;
  f[2].filter_type = TZ_FILTER_ROW_ID;
  std::u16string(u"roads").copy(f[2].table, 5);
  f[2].method = HX_SM_TOUCHES;
  f[2].row_id = 42;

  ASSERT_EQ(CH_write_filter_array(p.w, 3, f), 0);
  p.send();
  // The bytes are already sent, so the relation can go. The two shapes must live on, as the loop
  // below compares against them.
  std::free(f[0].relation);

  int16_t n = 0;
  _TZ_SpatialFilter* got = nullptr;
  ASSERT_EQ(CH_read_filter_array(p.r, &n, &got), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(str(got[0].table), u"parcels");
  EXPECT_EQ(got[0].method, HX_SM_RELATION);
  EXPECT_EQ(got[0].truth, 1);
  EXPECT_EQ(str(got[0].relation), u"T*F**F***");
  for (int i : {0, 1}) {
    const HxShape* sent = i == 0 ? rect.shape : point.shape;
    const HxShape* s = got[i].shape;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->entity, sent->entity);
    ASSERT_EQ(s->numofpts, sent->numofpts);
    for (int32_t k = 0; k < s->numofpts; ++k) {
      EXPECT_EQ(s->points[k].x, sent->points[k].x);
      EXPECT_EQ(s->points[k].y, sent->points[k].y);
    }
    ASSERT_NE(s->coordref, nullptr);
    // Both shapes are compared with the rectangle's reference, which works because Shape gives
    // each object the same origin and units.
    EXPECT_TRUE(HxCoordRefIsEqual(s->coordref, rect.cr));
  }
  EXPECT_NE(got[0].shape->flags & HX_SHAPE_UNVERIFIED, 0);
  EXPECT_EQ(got[1].shape->flags & HX_SHAPE_UNVERIFIED, 0);
  EXPECT_EQ(got[2].filter_type, TZ_FILTER_ROW_ID);
  EXPECT_EQ(got[2].row_id, 42);
  EXPECT_EQ(got[2].shape, nullptr);
  EXPECT_EQ(got[2].relation, nullptr);
  TZS_free_filter_array(n, got);
  EXPECT_TRUE(p.in_step());
}

TEST(QueryRecords, CatalogueRecordsRoundTrip) {
  Pair p;
  _TZ_LogInfo log{};
  std::u16string(u"tze.XX00000012_3").copy(log.name, 16);
  std::u16string(u"tze.parcels").copy(log.target, 11);
  log.registration_id = 5;
  log.logfile_id = 9;
  log.flags = 0x24;
  log.layer_id = 3;
  log.registration.registration_id = 5;
  std::u16string(u"parcels").copy(log.registration.table_name, 7);
  log.registration.object_flags = 0x7;
  log.registration.minimum_id = 1;
  // Fills the view name to its last usable unit, so the longest text that fits beside its
  // terminator is tested too.
  for (int i = 0; i < TZ_REG_VIEW_LEN - 1; ++i) log.registration.imv_view_name[i] = u'v';
  log.pool_table_id = 2;
  std::u16string(u"tze_logpool_2").copy(log.logfile_data_table, 13);

  _TZ_LayerStats stats{};
  stats.layer_id = 4;
  stats.area_count = 10;
  stats.total_count = 12;
  stats.minx = -1.5;
  // Far beyond the range of a 4-byte float, so the value survives only if it travels as a double.
  stats.maxy = 1e300;
  stats.maximum_id = 99;
  stats.mean_length = 0.125;

  ASSERT_EQ(CH_write_logfile(p.w, &log), 0);
  ASSERT_EQ(CH_write_tz_layer_stats(p.w, &stats), 0);
  p.send();

  // The writer sends the tag without looking at this field, while the reader stores it in the
  // record. The expected record gets it here, after sending, so that the byte comparison can
  // match.
  std::memcpy(log.registration.tag, "ReG", 4);
  _TZ_LogInfo l2;
  ASSERT_EQ(CH_read_logfile(p.r, &l2), 0);
  // Comparing whole structs works because both sides start zeroed: sent records through their
  // initialisers, read ones through the reader's memset. Stray units after a text's terminator
  // would also show up.
  EXPECT_EQ(std::memcmp(&l2, &log, sizeof log), 0);
  _TZ_LayerStats s2;
  ASSERT_EQ(CH_read_tz_layer_stats(p.r, &s2), 0);
  EXPECT_EQ(std::memcmp(&s2, &stats, sizeof stats), 0);
  EXPECT_TRUE(p.in_step());
}

// What each reader reads; every failure leaves nothing allocated.
int read_construct(TZ_CHANNEL* ch) {
  // Left uninitialised on purpose: the null checks below hold only if the reader clears the record
  // before it can fail.
  _TZ_Construct c;
  int rc = CH_read_construct(ch, &c);
  EXPECT_EQ(c.tables, nullptr);
  EXPECT_EQ(c.where, nullptr);
  return rc;
}
int read_query(TZ_CHANNEL* ch) {
  _TZ_QueryInfo q;
  int rc = CH_read_query_info(ch, &q);
  EXPECT_EQ(q.clauses, nullptr);
  EXPECT_EQ(q.params, nullptr);
  return rc;
}
int read_filters(TZ_CHANNEL* ch) {
  int16_t n = 0;
  _TZ_SpatialFilter* f = nullptr;
  int rc = CH_read_filter_array(ch, &n, &f);
  // A refused array must be gone completely, even when some of its filters were good.
  EXPECT_EQ(f, nullptr);
  return rc;
}

// A record that lies, followed by the sentinel: the reader answers `code` and the sentinel still reads.
struct LyingCase {
  const char* name;
  // Writes the raw record without the sentinel; the loop at the end of the test sends it and
  // checks both the code and the channel's position.
  std::function<void(TZ_CHANNEL*)> write;
  std::function<int(TZ_CHANNEL*)> read;
  int code;
};

TEST(QueryRecords, LyingCountsAndValuesAreRefusedInStep) {
  Shape shape;
  const HxShapeEnvelope env{0, 0, 1, 1};
  ASSERT_EQ(HxShapeGenerateRectangle(&env, shape.shape), 0);
  // Compressing up front gives the cases below a genuine body whose bytes they can send under a
  // wrong type.
  ASSERT_EQ(TZS_feature_compress(shape.shape, 0), 0);
  // Writes a filter up to its relation: table, column, the given type, method 2, truth 1, row id 0
  // and a null relation. The presence flag is left to the case, which sends 0 itself or calls
  // shape_of.
  auto filter_head = [](TZ_CHANNEL* ch, int32_t type) {
    CH_write_string(ch, u"t");
    CH_write_string(ch, u"c");
    for (int32_t v : {type, int32_t{2}, int32_t{1}, int32_t{0}}) CH_write_long(ch, v);
    CH_write_dynamic_string(ch, nullptr);
  };
  // Starts with the presence flag of 1, so it has to follow filter_head directly. Entity type and
  // body are separate arguments, so that a case can make them disagree.
  auto shape_of = [&](TZ_CHANNEL* ch, int32_t entity, const void* body, int len) {
    CH_write_long(ch, 1);
    CH_write_coordref(ch, shape.cr);
    CH_write_long(ch, 0);
    CH_write_long(ch, entity);
    CH_write_block(ch, body, len);
  };
  const unsigned char junk[12] = {4, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};
  const std::vector<LyingCase> cases = {
      {"negative table count", [](TZ_CHANNEL* ch) {
         CH_write_long(ch, -1);
         // No table names follow the negative count, but the where text does, and the reader must
         // still take it.
         CH_write_dynamic_string(ch, u"where");
       }, read_construct, TZE_INVALID_PARAM_VALUE},
      {"table count above the limit, its names sent", [](TZ_CHANNEL* ch) {
         CH_write_long(ch, CH_MAX_LIST_ITEMS + 1);
         // The loop includes the limit itself and so sends CH_MAX_LIST_ITEMS + 1 names, exactly as
         // many as the count announces.
         for (int i = 0; i <= CH_MAX_LIST_ITEMS; ++i) CH_write_dynamic_string(ch, u"t");
         CH_write_dynamic_string(ch, nullptr);
       }, read_construct, TZE_INVALID_PARAM_VALUE},
      {"clause of 1025 units", [](TZ_CHANNEL* ch) {
         _TZ_QueryInfo q{};
         // One unit over the 1024 that the reader accepts. It can go through the regular writer,
         // because the limit is enforced on reading.
         std::u16string clause(1025, u'x');
         char16_t* clauses[] = {clause.data()};
         q.clause_count = 1;
         q.clauses = clauses;
         CH_write_query_info(ch, &q);
       }, read_query, TZE_INVALID_PARAM_VALUE},
      {"negative parameter count", [](TZ_CHANNEL* ch) {
         for (int32_t v : {0, 0, 4}) CH_write_long(ch, v);  // no columns, no construct, query type
         CH_write_dynamic_string(ch, nullptr);
         CH_write_dynamic_string(ch, nullptr);
         for (int32_t v : {0, 0, 0}) CH_write_long(ch, v);  // no clauses, option, no keyset
         // The parameter count is the last field of the description, so after a refusal nothing is
         // left to consume.
         CH_write_short(ch, -1);
       }, read_query, TZE_INVALID_PARAM_VALUE},
      {"negative filter count", [](TZ_CHANNEL* ch) { CH_write_short(ch, -3); }, read_filters,
       TZE_INVALID_PARAM_VALUE},
      {"unknown filter type", [&](TZ_CHANNEL* ch) {
         CH_write_short(ch, 1);
         filter_head(ch, 7);
         CH_write_long(ch, 0);
       }, read_filters, TZE_INVALID_PARAM_VALUE},
      {"shape filter without a shape", [&](TZ_CHANNEL* ch) {
         CH_write_short(ch, 1);
         filter_head(ch, TZ_FILTER_SHAPE);
         // The filter itself is complete and well formed; what is refused is the combination of
         // type TZ_FILTER_SHAPE with an absent shape.
         CH_write_long(ch, 0);
       }, read_filters, TZE_INVALID_PARAM_VALUE},
      {"a body that does not decode before a good filter", [&](TZ_CHANNEL* ch) {
         CH_write_short(ch, 2);
         filter_head(ch, TZ_FILTER_SHAPE);
         shape_of(ch, HX_ENTITY_AREA, junk, sizeof junk);
         // The reader has to go on to this second filter after refusing the first, and then free
         // the shape it made for it, since the array is refused as a whole.
         filter_head(ch, TZ_FILTER_SHAPE);
         shape_of(ch, HX_ENTITY_AREA, shape.shape->comp.data, shape.shape->comp.size);
       }, read_filters, TZE_INVALID_PARAM_VALUE},
      {"unknown entity type", [&](TZ_CHANNEL* ch) {
         CH_write_short(ch, 1);
         filter_head(ch, TZ_FILTER_SHAPE);
         // The body is genuine, so the refusal can only come from the type 3.
         shape_of(ch, 3, shape.shape->comp.data, shape.shape->comp.size);
       }, read_filters, TZE_INVALID_PARAM_VALUE},
      {"an entity type the body does not have", [&](TZ_CHANNEL* ch) {
         CH_write_short(ch, 1);
         filter_head(ch, TZ_FILTER_SHAPE);
         // The type is a valid one, so it passes the first check and the mismatch has to be found
         // while the rectangle's body is decoded.
         shape_of(ch, HX_ENTITY_POINT, shape.shape->comp.data, shape.shape->comp.size);
       }, read_filters, TZE_INVALID_PARAM_VALUE},
  };
  for (const LyingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case keeps a reader that lost its place from failing the cases after
    // it.
    Pair p;
    c.write(p.w);
    p.send();
    EXPECT_EQ(c.read(p.r), c.code);
    EXPECT_TRUE(p.in_step());
  }
}

// A wrong presence flag or tag leaves the reader unable to tell what follows, so unlike the
// refusals above it must end the input for good.
TEST(QueryRecords, BadFlagsAndTagsBreakTheInput) {
  for (int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    Pair p;
    if (which == 0) {
      CH_write_long(p.w, 0);  // no columns
      CH_write_long(p.w, 2);  // construct presence flag neither 0 nor 1
    } else if (which == 1) {
      CH_write_short(p.w, 1);
      CH_write_string(p.w, u"t");
      CH_write_string(p.w, u"c");
      for (int32_t v : {1, 2, 1, 0}) CH_write_long(p.w, v);
      CH_write_dynamic_string(p.w, nullptr);
      CH_write_long(p.w, 9);  // shape presence flag
    } else {
      // The word holds the tag's four characters with the first one highest: R, e and G are 0x52,
      // 0x65 and 0x47, followed by a zero. Adding 1 changes just that last byte, so a check of the
      // three letters alone would miss it.
      CH_write_long(p.w, 0x52654700 + 1);  // not "ReG"
    }
    p.send();
    int rc = 0;
    if (which == 0) {
      _TZ_QueryInfo q;
      rc = CH_read_query_info(p.r, &q);
    } else if (which == 1) {
      int16_t n;
      _TZ_SpatialFilter* f;
      rc = CH_read_filter_array(p.r, &n, &f);
    } else {
      _TZ_Registration reg;
      rc = CH_read_registration(p.r, &reg);
    }
    EXPECT_EQ(rc, TZE_NET_FAILURE);
    int32_t v;
    // A later plain read fails as well, which shows that the channel stays broken and the first
    // failure was not limited to the record.
    EXPECT_EQ(CH_read_long(p.r, &v), TZE_NET_FAILURE);
  }
}

}  // namespace
