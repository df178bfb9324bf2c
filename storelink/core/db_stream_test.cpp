// db_stream_test.cpp: the stream record's life cycle, parameter descriptions and error forms.
#include "core/db_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tze/tze_errors.h"

namespace {

struct Fixture {
  _DB_InstanceRecord* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  _DB_StreamRecord* stream = nullptr;
  explicit Fixture(int array_size = 100) {
    int spec[DB_STREAM_SPEC_LEN] = {16384, 32768, 200, array_size, 50000, 400000, 0, 0, 3, 102400};
    _DB_StreamCaller caller{u"me", "7_1"};
    EXPECT_EQ(DB_stream_init(&stream, conn, &caller, spec), 0);
  }
  ~Fixture() {
    DB_stream_free(stream);
    std::free(stream);
    std::free(conn);
  }
};

}  // namespace

TEST(DbStream, InitCapsTheArraySizeAndSetsInitialValues) {
  Fixture big(500), small(100);
  EXPECT_EQ(big.stream->spec[3], 250);
  EXPECT_EQ(small.stream->spec[3], 100);
  EXPECT_STREQ(small.stream->tag, "7_1");
  EXPECT_EQ(small.stream->keyset_id, -1);
  EXPECT_EQ(small.stream->raster_position, -1);
  EXPECT_EQ(small.stream->attr.column_pos[0], -1);
  EXPECT_DOUBLE_EQ(small.stream->edit_envelope[0], 9.223372036854775808e18);
  DB_stream_close(small.stream, 0, 0);
  EXPECT_DOUBLE_EQ(small.stream->edit_envelope[0], 2147483647.0);
  EXPECT_EQ(small.stream->search_envelope[0], 2147483647);
  EXPECT_EQ(small.stream->search_envelope[1], -1);
}

TEST(DbStream, OperationModeAndRasterColumn) {
  Fixture f;
  EXPECT_EQ(DB_stream_set_operation_mode(f.stream, 3), 0);
  EXPECT_EQ(DB_stream_set_operation_mode(f.stream, 4), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_stream_set_operation_mode(f.stream, -1), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(f.stream->operation_mode, 3);
  EXPECT_EQ(DB_stream_get_rastercolumn_id(f.stream, nullptr), TZE_INVALID_POINTER);
  DB_stream_set_rastercolumn_id(f.stream, 9);
  int id = 0;
  EXPECT_EQ(DB_stream_get_rastercolumn_id(f.stream, &id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(db_layer_get_fid_range(f.stream, 10), -1);  // no callback from the server
}

TEST(DbStream, ParameterSizesFollowTheirTypesAndArraysGrow) {
  Fixture f;
  _DB_ParamPair pairs[5] = {{1, 0}, {2, 0}, {4, 0}, {7, 0}, {5, 77}};
  ASSERT_EQ(DB_stream_set_parameter_info(f.stream, 5, pairs, 0), 0);
  EXPECT_EQ(pairs[0].size, 2);
  EXPECT_EQ(pairs[1].size, 4);
  EXPECT_EQ(pairs[2].size, 8);
  EXPECT_EQ(pairs[3].size, 16);
  EXPECT_EQ(pairs[4].size, 77);
  // A later statement with more date parameters must get a slot for each (no write past the array).
  _DB_ParamPair more[9];
  for (auto& p : more) p = {7, 0};
  ASSERT_EQ(DB_stream_set_parameter_info(f.stream, 9, more, 0), 0);
  EXPECT_GE(f.stream->attr.date_slots, 9);
  EXPECT_GE(f.stream->attr.length_slots, 9);
}

TEST(DbStream, ErrorForms) {
  Fixture f;
  _DB_OdbcErrorRecord err{};
  err.native_code = -206;
  err.sqlstate[0] = u'S';
  TZ_ERRLOG log{};
  f.conn->errlog = &log;
  db_stream_err(f.stream, err);
  EXPECT_EQ(f.stream->xerr.code, TZE_DBMS_ERROR);
  EXPECT_EQ(DB_stream_get_xerr(f.stream, nullptr), &f.stream->xerr);
  f.conn->xerr.code = -51;
  f.conn->xerr.detail[0] = u'X';
  db_copy_dberrno_to_stream(f.conn, f.stream);
  EXPECT_EQ(f.stream->xerr.detail[0], 0);
  DB_stream_clear_xerr(f.stream);
  DB_stream_clear_xerr(nullptr);
  EXPECT_EQ(f.stream->xerr.code, 0);
  TZS_errlog_close(&log);
}
