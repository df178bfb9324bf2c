// db_stream_test.cpp: the stream record's life cycle (what close and free release or keep), its shape
// release rules, the copies it takes of the connection's statement-building state, parameter descriptions and
// error forms.
#include "core/db_stream.h"
#include "core/xml_columns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/layer_record.h"
#include "core/sql_string.h"
#include "hx/hx.h"
#include "test_stream.h"
#include "tze/tze_errors.h"

using pelmar::testing::OfflineConnection;
using pelmar::testing::TestStream;

namespace {

// Wrapping the array in a struct lets spec_with_array return it by value and Fixture keep it as a
// member, neither of which a bare array allows.
struct Spec {
  int v[DB_STREAM_SPEC_LEN];
};
// Only element 3, the array size, varies between tests; it is the element DB_stream_init caps.
Spec spec_with_array(int rows) { return {{16384, 32768, 200, rows, 50000, 400000, 0, 0, 3, 102400}}; }
const _DB_StreamCaller kCaller{u"me", "7_1"};

// Members are initialised in the order they are declared, so offline, conn and spec must stay
// above owned, whose constructor uses conn and spec. Destruction runs the other way, so the stream
// goes before the connection it was made on.
struct Fixture {
  OfflineConnection offline;
  _DB_InstanceRecord* conn = offline.get();
  Spec spec;
  TestStream owned;
  _DB_StreamRecord* stream = owned.get();
  explicit Fixture(int array_size = 100) : spec(spec_with_array(array_size)), owned(conn, spec.v, &kCaller) {}
};

}  // namespace

// An array size of 500 comes back as 250, while 100 is under the cap and stays 100.
TEST(DbStream, InitCapsTheArraySizeAndSetsInitialValues) {
  Fixture big(500), small(100);
  EXPECT_EQ(big.stream->spec[3], 250);
  EXPECT_EQ(small.stream->spec[3], 100);
  EXPECT_STREQ(small.stream->tag, "7_1");
  EXPECT_EQ(small.stream->keyset_id, -1);
  EXPECT_EQ(small.stream->raster_position, -1);
  EXPECT_EQ(small.stream->attr.column_pos[0], -1);
  // Init and close leave different values in the same field: 2^63 after init, 2^31 - 1 after
  // close. Both are pinned here.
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
  // The two refused calls, with 4 and -1, came after the accepted 3, so this shows that a refused
  // mode is not stored.
  EXPECT_EQ(f.stream->operation_mode, 3);
  EXPECT_EQ(DB_stream_get_rastercolumn_id(f.stream, nullptr), TZE_INVALID_POINTER);
  DB_stream_set_rastercolumn_id(f.stream, 9);
  int id = 0;
  EXPECT_EQ(DB_stream_get_rastercolumn_id(f.stream, &id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(db_layer_get_fid_range(f.stream, 10), -1);  // no callback from the server
}

// The sizes are written back into the caller's pairs. Types 1, 2, 4 and 7 get theirs from the type
// although 0 was passed, while type 5 keeps the 77 the caller gave.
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
  // The first call described five parameters, one of them of type 7; this one has nine, all of
  // type 7, so both arrays must have grown. The check is "at least", which leaves room for growth
  // in larger steps.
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
  // The connection gets a detail text so that the check after the copy can tell that this text
  // does not reach the stream.
  f.conn->xerr.detail[0] = u'X';
  db_copy_dberrno_to_stream(f.conn, f.stream);
  EXPECT_EQ(f.stream->xerr.detail[0], 0);
  DB_stream_clear_xerr(f.stream);
  // A null stream has to be accepted quietly; a crash here would fail the test.
  DB_stream_clear_xerr(nullptr);
  EXPECT_EQ(f.stream->xerr.code, 0);
  TZS_errlog_close(&log);
}

namespace {

// The shape is two allocations, the record and its points, so a release that frees the record
// alone still shows up as a leak.
_DB_CompFeature* new_shape() {
  auto* shape = static_cast<_DB_CompFeature*>(std::calloc(1, sizeof(_DB_CompFeature)));
  shape->points = std::malloc(64);
  shape->point_bytes = 64;
  return shape;
}

// The contents are left unset because the tests look only at whether the block is released.
void* block() { return std::malloc(16); }

}  // namespace

// Whether the current shape is freed, only forgotten or kept decides between a leak and a double free:
// AddressSanitizer fails the test on either.
TEST(DbStream, FeatureHandleFreesForgetsOrKeepsTheShapeByWhoOwnsIt) {
  // Freed means the shape is released and the handle's pointer cleared. Forgotten means the
  // pointer is cleared but the shape still exists. Kept means the pointer still refers to it.
  enum Outcome { Freed, Forgotten, Kept };
  struct Case {
    const char* what;
    int owns_shape, attr_shape_flag, shape_column, ownership_word, mode, borrowed, keep;
    Outcome outcome;
  };
  // The rows also fix which condition wins. Owning the shape counts only with both flags set. A
  // shape column of 0 or more beats the ownership word, and an insert (mode 1) beats the shape
  // column. A borrowed handle released with keep set frees nothing in these rows, but with keep 0
  // an owned shape is freed.
  const Case cases[] = {
      {"owned by the handle", 1, 1, -1, 0, 3, 0, 1, Freed},
      {"handle flag without the attribute flag", 1, 0, -1, 0, 3, 0, 1, Kept},
      {"no shape column, ownership word set", 0, 0, -1, 1, 3, 0, 1, Freed},
      {"held by an insert", 0, 0, -1, 0, 1, 0, 1, Freed},
      {"held by an update", 0, 0, -1, 0, 2, 0, 1, Freed},
      {"held by a query, owned by nobody", 0, 0, -1, 0, 3, 0, 1, Kept},
      {"of a fetched row", 0, 0, 2, 0, 3, 0, 1, Forgotten},
      {"of a fetched row, ownership word set", 0, 0, 0, 1, 3, 0, 1, Forgotten},
      {"of a fetched row in an insert", 0, 0, 2, 0, 1, 0, 1, Freed},
      {"owned, handle borrowed from the cursor cache", 1, 1, -1, 0, 3, 1, 1, Forgotten},
      {"fetched row, borrowed handle", 0, 0, 1, 0, 3, 1, 1, Forgotten},
      {"borrowed handle, shape nobody owns", 1, 0, -1, 0, 3, 1, 1, Kept},
      {"owned, borrowed handle released without keep", 1, 1, -1, 0, 3, 1, 0, Freed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _DB_FeatHandle feat{};
    _DB_AttrHandle attr{};
    feat.owns_shape = c.owns_shape;
    feat.shape_column = static_cast<short>(c.shape_column);
    attr.shape_flag = c.attr_shape_flag;
    attr.cache_borrowed = c.borrowed;
    // A second pointer to the shape is needed because the call may clear feat.shape, and the test
    // must still free the shape when it was not freed.
    _DB_CompFeature* shape = new_shape();
    feat.shape = shape;
    // Both handles live on the stack, so the call may release what they hold but not the structs
    // themselves; it returns the same handle it was given.
    EXPECT_EQ(db_free_feat_handle(&feat, &attr, c.ownership_word, c.mode, c.keep), &feat);
    // The column is reset whatever happens to the shape, even when the shape is kept.
    EXPECT_EQ(feat.shape_column, -1);
    switch (c.outcome) {
      case Freed:
        EXPECT_EQ(feat.shape, nullptr);
        break;
      case Forgotten:
        EXPECT_EQ(feat.shape, nullptr);
        std::free(shape->points);  // still the caller's (the row's or the cache's) to free
        std::free(shape);
        break;
      case Kept:
        EXPECT_EQ(feat.shape, shape);
        std::free(shape->points);
        std::free(shape);
        break;
    }
  }
}

// One stream goes through three steps: a close with 0 keeps the filters, a close with 1 releases
// them but keeps the coordinate reference, and DB_stream_free drops that too.
TEST(DbStream, CloseKeepsFiltersAndCoordinateReferenceUnlessAskedAndFreeReleasesBoth) {
  Fixture f(4);
  _DB_StreamRecord* s = f.stream;
  HxCoordRef* cr = nullptr;
  ASSERT_EQ(HxCoordRefCreate(&cr), 0);
  s->coordref = cr;
  s->filters.count = 2;
  s->filters.work[0] = static_cast<int32_t*>(block());
  s->filters.work[1] = static_cast<int32_t*>(block());
  // Each of the four rows has a block of its own, so a full release takes one free per row and one
  // for the array; row_count has to match the rows filled in.
  s->filters.row_results = static_cast<int32_t**>(std::calloc(4, sizeof(int32_t*)));
  s->filters.row_count = 4;
  for (int i = 0; i < 4; ++i) s->filters.row_results[i] = static_cast<int32_t*>(block());
  s->filters.specs = static_cast<HxFeatureSpec*>(std::calloc(2, sizeof(HxFeatureSpec)));
  // The addresses are saved before the close so that the checks show the same objects were kept,
  // not replaced by new ones.
  void* coordref = s->coordref;
  int32_t** rows = s->filters.row_results;

  DB_stream_close(s, 0, 0);
  EXPECT_EQ(s->filters.count, 2);
  EXPECT_EQ(s->filters.row_results, rows);
  EXPECT_NE(s->filters.work[1], nullptr);
  EXPECT_EQ(s->coordref, coordref);

  DB_stream_close(s, 1, 0);
  EXPECT_EQ(s->filters.count, 0);
  EXPECT_EQ(s->filters.row_results, nullptr);
  EXPECT_EQ(s->filters.specs, nullptr);
  EXPECT_EQ(s->filters.work[0], nullptr);
  EXPECT_EQ(s->filters.work[1], nullptr);
  EXPECT_EQ(s->coordref, coordref);

  // DB_stream_free releases what the record holds, not the record, so its fields can still be read
  // afterwards.
  DB_stream_free(s);
  EXPECT_EQ(s->coordref, nullptr);
}

TEST(DbStream, CloseClearsAutoLogStateSelectCopyAndReleasesTheVersionedUpdate) {
  Fixture f;
  _DB_StreamRecord* s = f.stream;
  // The fields start with values other than their cleared ones, since a field that was already
  // zero would prove nothing about the close.
  s->auto_log_flags = 3;
  s->auto_log.logfile_id = 12;
  s->auto_log.name[0] = u'x';
  s->connection_flags[0] = 1;
  s->connection_flags[1] = 44;
  s->state_select_count = 1;
  s->state_select_params = static_cast<_DB_StateSelectParams*>(std::calloc(1, sizeof(_DB_StateSelectParams)));
  s->row_locks.buffered = 2;
  s->row_locks.mode = 0x4;
  s->row_locks.bounds[0] = 5;
  // Slot 0 stays empty on purpose of the check: a release that stopped at the first null slot
  // would leak this block. The gaps in the versioned update's buffers (0 and 3) and streams (0 and
  // 2) test the same thing.
  s->row_locks.buffers[1] = block();
  // A versioned update owns its buffers and its nested streams, which own buffers of their own.
  auto* v = static_cast<_DB_VersionedUpdate*>(std::calloc(1, sizeof(_DB_VersionedUpdate)));
  v->buffers[0] = block();
  v->buffers[3] = block();
  for (int i : {0, 2}) {
    ASSERT_EQ(DB_stream_init(&v->streams[i], f.conn, &kCaller, f.spec.v), 0);
    v->streams[i]->scratch = block();
    v->streams[i]->filters.work[0] = static_cast<int32_t*>(block());
  }
  // The stream owns the versioned update from here on; the close below releases it, so v must not
  // be used or freed after that.
  s->versioned_update = v;
  const int32_t xml_flags[2] = {0x2, 0x10};
  ASSERT_EQ(db_stream_xml_init(s, 2, 0, xml_flags), 0);

  // The argument 0 keeps a stream's own filters, but the nested streams' filter blocks must still
  // go, because nothing could reach them once the versioned update is gone.
  DB_stream_close(s, 0, 0);
  EXPECT_EQ(s->auto_log_flags, 0);
  EXPECT_EQ(s->auto_log.logfile_id, 0);
  EXPECT_EQ(s->auto_log.name[0], 0);
  EXPECT_EQ(s->connection_flags[0], 0);
  EXPECT_EQ(s->connection_flags[1], 0);
  EXPECT_EQ(s->state_select_count, 0);
  EXPECT_EQ(s->state_select_params, nullptr);
  EXPECT_EQ(s->versioned_update, nullptr);
  EXPECT_EQ(s->xml_handle, nullptr);
  EXPECT_EQ(s->row_locks.buffered, 0);
  EXPECT_EQ(s->row_locks.mode, 0);
  // The bounds go back to -1, not to 0 like the other row-lock fields.
  EXPECT_EQ(s->row_locks.bounds[0], -1);
  EXPECT_EQ(s->row_locks.bounds[1], -1);
  EXPECT_EQ(s->row_locks.buffers[1], nullptr);
}

TEST(DbStream, InitAndCloseReinitialiseTheConnectionsLineageClauses) {
  Fixture f;
  char16_t fixed[32];
  // Gives every clause a text, so that a later empty text can only come from re-initialisation,
  // and a distinct value (100, 101 and so on) that must survive it.
  auto fill = [&] {
    for (int i = 0; i < DB_LINEAGE_CLAUSE_COUNT; ++i) {
      _DB_LineageClause& c = f.conn->lineage_clauses[i];
      // One clause wraps a caller's fixed area: never the stream's to free.
      if (i == DB_SUBLINEAGE_PAST) {
        // The text is 21 units plus its terminator, so it fits the 32-unit area without having to
        // grow.
        db_SQLstring_wrap(&c.text, fixed, sizeof fixed);
      } else {
        db_SQLstring_init(&c.text);
      }
      ASSERT_EQ(db_SQLstring_concat(&c.text, " SL.lineage_name = ? "), 0);
      c.values[0] = 100 + i;
    }
  };
  auto expect_fresh = [&](int pretty) {
    for (int i = 0; i < DB_LINEAGE_CLAUSE_COUNT; ++i) {
      const _DB_LineageClause& c = f.conn->lineage_clauses[i];
      EXPECT_EQ(c.text.text, nullptr) << i;
      EXPECT_EQ(c.text.used, 0) << i;
      // This holds for the wrapped clause too: re-initialising detaches it from the fixed area and
      // makes it an ordinary growable string.
      EXPECT_EQ(c.text.growable, 1) << i;
      EXPECT_EQ(c.text.pretty, pretty) << i;
      EXPECT_EQ(c.values[0], 100 + i) << i;  // only the texts are re-initialised
    }
  };
  fill();
  // The variable is set before the init and removed before the close, so the pretty flag must be
  // read anew each time: 1 after the first, 0 after the second.
  setenv("TZEPRETTYSQL", "1", 1);
  // The clauses belong to the connection, so creating a second stream resets them although the
  // fixture's stream already exists.
  TestStream other(f.conn);
  expect_fresh(1);
  // The init has just emptied the texts; without refilling them the check after the close would
  // find them empty anyway.
  fill();
  unsetenv("TZEPRETTYSQL");
  DB_stream_close(other.get(), 0, 0);
  expect_fresh(0);
}

TEST(DbStream, PreparedStatementKeepsItsCopyOfTheConnectionsStateSelectEntries) {
  Fixture f;
  auto* entries = static_cast<_DB_StateSelectParams*>(std::calloc(2, sizeof(_DB_StateSelectParams)));
  entries[0].key = 11;
  entries[0].kind_count = 2;
  entries[0].kinds[0] = 1;
  entries[0].kinds[1] = 3;
  entries[1].key = 12;
  entries[1].kind_count = 1;
  entries[1].kinds[0] = 8;
  // The connection holds the entries from here; db_free_stream_building takes them away further
  // down, so the test does not free them itself.
  f.conn->state_select_params = entries;
  f.conn->state_select_count = 2;
  f.conn->pending_log_bind = 1;
  f.conn->pending_log_data_id = 77;

  EXPECT_EQ(db_stream_save_connection_flags(nullptr), 0);
  ASSERT_EQ(db_stream_save_connection_flags(f.stream), 0);
  ASSERT_EQ(f.stream->state_select_count, 2);
  // A different address with equal contents shows a real copy, which is what lets the prepared
  // statement outlive changes on the connection.
  ASSERT_NE(f.stream->state_select_params, entries);
  EXPECT_EQ(std::memcmp(f.stream->state_select_params, entries, 2 * sizeof(_DB_StateSelectParams)), 0);
  // The pair is the connection's pending_log_bind followed by its pending_log_data_id.
  EXPECT_EQ(f.stream->connection_flags[0], 1);
  EXPECT_EQ(f.stream->connection_flags[1], 77);
  // The next statement built on the connection changes nothing the stream binds.
  entries[0].kinds[1] = 5;
  EXPECT_EQ(f.stream->state_select_params[0].kinds[1], 3);

  // A connection that has no entries any more leaves the stream none either; with no log-file bind pending
  // the stream keeps the one it has (its own statement's).
  db_free_stream_building(f.conn);
  f.conn->pending_log_bind = 0;
  ASSERT_EQ(db_stream_save_connection_flags(f.stream), 0);
  EXPECT_EQ(f.stream->state_select_count, 0);
  EXPECT_EQ(f.stream->state_select_params, nullptr);
  EXPECT_EQ(f.stream->connection_flags[0], 1);
  EXPECT_EQ(f.stream->connection_flags[1], 77);
}

TEST(DbStream, SetLayerAnswersTheLookupsFailureAndLeavesTheStreamAlone) {
  Fixture f;
  // The preset letter differs from the first letter of "shape", so a name written in spite of the
  // failed lookup would be noticed.
  f.stream->attr.spatial_column[0] = u'g';
  EXPECT_EQ(DB_stream_set_layer(nullptr, u"parcels", u"shape"), TZE_INVALID_POINTER);
  EXPECT_EQ(DB_stream_set_layer(f.stream, nullptr, u"shape"), TZE_INVALID_POINTER);
  // Without a server no layer can be looked up: the stream answers the lookup's code, keeps no current
  // layer and its name area stays as it was.
  _DB_LayerRecord* layer = nullptr;
  // The lookup is first made directly to learn its code, so the test need not fix which error an
  // offline connection gives.
  int lookup = DB_layer_get_info_by_table_name(f.stream->conn, f.stream, u"parcels", u"shape", nullptr, &layer);
  EXPECT_NE(lookup, 0);
  EXPECT_EQ(DB_stream_set_layer(f.stream, u"parcels", u"shape"), lookup);
  EXPECT_EQ(f.stream->current_layer, nullptr);
  EXPECT_EQ(f.stream->attr.spatial_column[0], u'g');
}
