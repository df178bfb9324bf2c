// insert_stream_dbtest.cpp: insert streams into layers made by the layer definition rows: values compared field
// by field and shapes by ST_Equals and their WKB bytes, one row at a time and buffered; a failing third row (the
// rows before it kept, its position reported); the kinds the layer's column takes; the running extent against
// ST_Extent; the automatic lock around the rows against a second connection (none for rows without a shape), and
// a batch refused only where its own rows meet another lock; the commit points of a buffered load and the
// layer's extent in each commit; rows of a state; auto-log ids and the refusals found before any row is written;
// a row refused in a batch sent without waiting (one that commits nothing, one that carries its commit),
// reported where its outcome is read, and a commit sent with its batch that fails; a closing stream writes what it
// gathered; a boolean column written with 0 and 1.
#include "features/edit_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/layer_rows.h"
#include "schema/layer_locks.h"
#include "schema/process_info.h"
#include "test_edit_layer.h"
#include "test_stream.h"

using namespace pelmar::testing;

namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char ch : bytes) out += "0123456789abcdef"[ch >> 4], out += "0123456789abcdef"[ch & 15];
  return out;
}

class InsertStreams : public EditLayers {
 protected:
  void SetUp() override {
    EditLayers::SetUp();
    add_layer(1, "parcels",
              "objectid integer PRIMARY KEY, name varchar(40) NOT NULL, shape geometry, payload bytea, born date, "
              "seen timestamp",
              0x2,
              {{u"objectid", 2, 0, 1}, {u"name", 5, 40, 0}, {u"shape", 8, 0, 0}, {u"payload", 6, 0, 4},
               {u"born", 7, 0, 4}, {u"seen", 7, 0, 4}});
  }
  // An insert stream on `table` over the columns; buffered or not.
  int open(TestStream& s, const std::string& table, TestColumns& cols, int buffered, DB_AutoLockFunc hook = nullptr,
           int64_t state = 0) {
    _TZ_Registration reg = registration(table);
    std::u16string t = u"pelmar." + u16(table);
    int status = DB_stream_init_insert_table(s.get(), t.c_str(), &reg, int32_t(state >> 32),
                                             int32_t(state & 0xFFFFFFFF), cols.count(), cols.names(), hook);
    return status != 0 ? status : DB_stream_init_array_insert(s.get(), cols.count(), cols.defs(), buffered);
  }
  int insert(TestStream& s, TestRow& row, int commit_now = 0, int autolog = 0) {
    return DB_stream_execute_insert_table(s.get(), row.indicators(), row.values(), commit_now, autolog);
  }
  // A point row of (objectid, name, shape).
  int insert_point(TestStream& s, int id, double x, double y, int commit_now = 0) {
    TestShape shape(coordref());
    shape.point(x, y);
    TestRow row(3);
    row.i32(0, id).text(1, u"p").shape(2, shape.get());
    return insert(s, row, commit_now);
  }
  // The ids (less `first`) of the rows stored between first and first + 100, in order: "1,2,4".
  std::string kept_ids(int first) {
    return one("SELECT string_agg((objectid - " + std::to_string(first) + ")::text, ',' ORDER BY objectid) FROM "
               "pelmar.parcels WHERE objectid > " + std::to_string(first) + " AND objectid < " +
               std::to_string(first + 100));
  }
  std::vector<std::u16string> all_ = {u"objectid", u"name", u"shape", u"payload", u"born", u"seen"};
};

TEST_F(InsertStreams, RowsArriveFieldByFieldAndShapeByShapeInBothModes) {
  for (int buffered : {0, 1}) {
    SCOPED_TRACE(buffered ? "buffered" : "one row at a time");
    TestStream s(c.get());
    TestColumns cols = columns("parcels", all_);
    ASSERT_EQ(open(s, "parcels", cols, buffered), 0) << c.log();
    EXPECT_EQ(DB_stream_init_array_insert(s.get(), cols.count(), cols.defs(), buffered), 0) << "ready";
    std::vector<std::string> sent;
    for (int i = 1; i <= 3; ++i) {
      int id = buffered * 10 + i;
      TestShape shape(coordref());
      shape.point(-122.25 + i, 37.5 - i / 4.0);
      sent.push_back(shape.wkb());
      TestRow row(6);
      row.i32(0, id).text(1, u"p\u00e9" + u16(std::to_string(id)) + u"\U0001F600").shape(2, shape.get());
      row.bytes(3, std::string("\0\1\2\xff", 4) + std::to_string(id)).date(4, 2020, 2, 29).date(5, 1999, 12, 31, 23, 59, 58);
      if (i == 2) row.null(3).null(4);
      ASSERT_EQ(insert(s, row), 0) << c.log();
    }
    ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
    for (int i = 1; i <= 3; ++i) {
      std::string id = std::to_string(buffered * 10 + i);
      std::string where = " FROM pelmar.parcels WHERE objectid = " + id;
      EXPECT_EQ(one("SELECT name" + where), "p\xc3\xa9" + id + "\xf0\x9f\x98\x80");
      EXPECT_EQ(one("SELECT coalesce(encode(payload, 'hex'), 'null') || ' ' || coalesce(born::text, 'null') || ' ' "
                    "|| seen" + where),
                i == 2 ? "null null 1999-12-31 23:59:58"
                       : "000102ff" + hex(id) + " 2020-02-29 1999-12-31 23:59:58");
      // The stored shape is the one sent: equal as geometry and byte for byte, with the layer's srid.
      std::string wkb = hex(sent[size_t(i - 1)]);
      EXPECT_EQ(one("SELECT ST_Equals(shape, ST_GeomFromWKB(decode('" + wkb + "', 'hex'), 4326))::text || ' ' || "
                    "encode(ST_AsBinary(shape, 'NDR'), 'hex') || ' ' || ST_SRID(shape)" + where),
                "true " + wkb + " 4326");
    }
  }
}

TEST_F(InsertStreams, AFailingThirdRowKeepsTheRowsBeforeItAndIsLocated) {
  struct Case {
    const char* what;
    int buffered;
    bool layer_refuses;  // the layer itself refuses the row (a line into a point layer), else the server does
  };
  const Case cases[] = {{"one row at a time, server", 0, false},
                        {"buffered, server", 1, false},
                        {"buffered, layer", 1, true}};
  int first = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    first += 100;
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
    ASSERT_EQ(open(s, "parcels", cols, cs.buffered), 0) << c.log();
    std::vector<int> answers;
    int third_code = 0;
    for (int i = 1; i <= 5; ++i) {
      TestShape shape(coordref());
      if (i == 3 && cs.layer_refuses) shape.line({{0, 0}, {1, 1}});
      else shape.point(i, i);
      TestRow row(3);
      row.i32(0, first + i).text(1, u"row").shape(2, shape.get());
      if (i == 3 && !cs.layer_refuses) row.null(1);  // NOT NULL
      answers.push_back(insert(s, row));
      if (i == 3) third_code = s->xerr.code;
    }
    int flushed = DB_stream_flush_buffered_inserts(s.get());
    int position = -1;
    ASSERT_EQ(DB_stream_insert_failed_row(s.get(), &position), 0);
    if (cs.buffered && !cs.layer_refuses) {
      // The rows go as one array at the flush: its answer is the failure.
      EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, 0}));
      EXPECT_EQ(flushed, TZE_DBMS_ERROR);
      EXPECT_NE(narrow(s->xerr.message).find("null value in column"), std::string::npos) << narrow(s->xerr.message);
    } else {
      EXPECT_EQ(answers[2], cs.layer_refuses ? TZE_INVALID_ENTITY_TYPE : TZE_DBMS_ERROR);
      EXPECT_EQ(third_code, answers[2]);
    }
    EXPECT_EQ(position, 3);
    commit();
    // Rows 1 and 2 stay; row 3 and, in a failed array, the rows after it are not written.
    EXPECT_EQ(kept_ids(first), cs.buffered && !cs.layer_refuses ? "1,2" : "1,2,4,5");
  }
}

TEST_F(InsertStreams, ShapesTakeTheKindOfTheLayersColumn) {
  add_layer(2, "zones", "objectid integer, shape geometry", 0x10 | 0x40000, {{u"objectid", 2, 0, 1}, {u"shape", 30, 0, 0}});
  struct Case {
    const char* what;
    int kind;  // 0 nil, 1 rectangle, 2 point
    int want;
    const char* stored;
  };
  const Case cases[] = {
      {"a polygon becomes a one-member multipolygon", 1, 0, "MULTIPOLYGON(((1 2,3 2,3 4,1 4,1 2)))"},
      {"a nil shape is the empty multipolygon", 0, 0, "MULTIPOLYGON EMPTY"},
      {"a point has no place in an area layer", 2, TZE_INVALID_ENTITY_TYPE, nullptr},
  };
  int id = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    TestStream s(c.get());
    TestColumns cols = columns("zones", {u"objectid", u"shape"});  // the shape described as a spatial kind (30)
    ASSERT_EQ(open(s, "zones", cols, 0), 0) << c.log();
    TestShape shape(coordref());
    if (cs.kind == 1) shape.rectangle(1, 2, 3, 4);
    else if (cs.kind == 2) shape.point(1, 1);
    else shape.nil();
    TestRow row(2);
    row.i32(0, ++id).shape(1, shape.get());
    EXPECT_EQ(insert(s, row), cs.want) << c.log();
    commit();
    if (cs.stored != nullptr) {
      EXPECT_EQ(one("SELECT GeometryType(shape) || ' ' || (ST_AsText(shape) = 'MULTIPOLYGON EMPTY' OR ST_Equals(shape, "
                    "ST_GeomFromText('" + std::string(cs.stored) + "', 4326)))::text FROM pelmar.zones WHERE objectid = " +
                    std::to_string(id)),
                "MULTIPOLYGON true");
    }
  }
}

TEST_F(InsertStreams, TheExtentOfTheInsertedShapesBecomesTheLayersExtent) {
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
  const double points[][2] = {{10.5, -3.25}, {-7.75, 20}, {0, 0}, {3.5, 44.5}};
  int id = 0;
  for (const auto& p : points) ASSERT_EQ(insert_point(s, ++id, p[0], p[1]), 0) << c.log();
  TestRow nothing(3);
  nothing.i32(0, ++id).text(1, u"no shape");  // a NULL shape widens nothing
  ASSERT_EQ(insert(s, nothing), 0);
  ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  const double* run = s->edit_envelope;
  EXPECT_EQ(std::vector<double>(run, run + 4), (std::vector<double>{-7.75, -3.25, 10.5, 44.5}));
  // The session merges the stream's extent into the layer when it closes the stream.
  _DB_LayerRecord merged{};
  ASSERT_EQ(DB_layer_update_extent(s.get(), &merged), 0);
  ASSERT_EQ(DB_sp_layers_def_update_extent(c.get(), 1, merged.minx, merged.miny, merged.maxx, merged.maxy, merged.minz,
                                           merged.minm, merged.maxz, merged.maxm),
            0);
  EXPECT_EQ(stored_extent(1), table_extent("parcels"));
  EXPECT_EQ(stored_extent(1), "-7.75 -3.25 10.5 44.5");
}

// Shared-state handles of the test's connection (the writer) and of a second connection, each with its process
// record, as two sessions have them.
struct TwoSessions {
  LayerConnection other_conn;  // outlives the handles
  struct Handle {
    _SM_ServerHandle* h = nullptr;
    ~Handle() { SM_server_close(h); }
  } writer, other;
  TwoSessions(LayerConnection& c, const TestDatabase& db) : other_conn(db) {
    for (auto [conn, handle] : {std::pair{&c, &writer}, std::pair{&other_conn, &other}}) {
      EXPECT_EQ(SM_server_open(conn->get(), "inst", nullptr, 1, 0, 1, nullptr, &handle->h, (*conn)->errlog), 0);
      EXPECT_EQ(SM_pinfo_add(handle->h, handle->h->tze_id, "sys", "node", 0, 1), 0) << conn->log();
    }
  }
};

// The test's automatic-lock hook: takes and releases the lock as the session does, and while it holds it a second
// connection asks for a conflicting and a non-conflicting area.
struct LockProbe {
  _SM_ServerHandle* writer = nullptr;
  _SM_ServerHandle* other = nullptr;
  HxSystemEnvelope held{};
  int calls = 0, conflicting = 1, elsewhere = 1, answer = 0;
};
LockProbe* g_probe = nullptr;

int probe_hook(void*, int layer_id, const HxSystemEnvelope* area, int acquire) {
  LockProbe& p = *g_probe;
  ++p.calls;
  if (p.answer != 0) return p.answer;
  if (acquire == 0) return SM_autolock_delete(p.writer, layer_id);
  int status = SM_autolock_add(p.writer, layer_id, area);
  if (status != 0) return status;
  p.held = *area;
  HxSystemEnvelope inside{area->maxx, area->maxy, area->maxx + 10, area->maxy + 10};
  HxSystemEnvelope outside{area->maxx + 1, area->maxy + 1, area->maxx + 10, area->maxy + 10};
  p.conflicting = SM_lock_add(p.other, layer_id, SM_LAYER_LOCK_UPDATE_AREA, &inside);
  p.elsewhere = SM_lock_add(p.other, layer_id, SM_LAYER_LOCK_UPDATE_AREA, &outside);
  SM_lock_delete(p.other, layer_id);
  return 0;
}

TEST_F(InsertStreams, TheAutomaticLockCoversTheWrittenRowsAndGoesAfterThem) {
  TwoSessions two(c, db);
  LockProbe probe;
  probe.writer = two.writer.h;
  probe.other = two.other.h;
  g_probe = &probe;
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  ASSERT_EQ(open(s, "parcels", cols, 1, probe_hook), 0) << c.log();
  ASSERT_EQ(insert_point(s, 1, 1.5, 2.5), 0);
  ASSERT_EQ(insert_point(s, 2, 30.25, -8), 0);
  EXPECT_EQ(probe.calls, 0) << "nothing written yet";
  ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  EXPECT_EQ(probe.calls, 2);
  // The lock held the rows' envelope (the layer's extent was empty) in system units: millionths from -400.
  EXPECT_EQ(std::vector<int64_t>({probe.held.minx, probe.held.miny, probe.held.maxx, probe.held.maxy}),
            std::vector<int64_t>({401500000, 392000000, 430250000, 402500000}));
  EXPECT_EQ(probe.conflicting, TZE_LOCK_CONFLICT);
  EXPECT_EQ(probe.elsewhere, 0);
  EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks"), "0") << "released after the rows";

  // A refused lock writes nothing; rows of a state take no automatic lock.
  probe.answer = TZE_LOCK_CONFLICT;
  ASSERT_EQ(insert_point(s, 3, 5, 5), 0);
  EXPECT_EQ(DB_stream_flush_buffered_inserts(s.get()), TZE_LOCK_CONFLICT);
  commit();
  EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels"), "2");
  g_probe = nullptr;
}

// The hook as the session has it: the writer's automatic lock in the shared state.
_SM_ServerHandle* g_writer = nullptr;
int writer_hook(void*, int layer_id, const HxSystemEnvelope* area, int acquire) {
  return acquire == 1 ? SM_autolock_add(g_writer, layer_id, area) : SM_autolock_delete(g_writer, layer_id);
}

// Another session holds an Update Area lock from (10, 10) to (12, 12). A batch is refused only where a row's own
// area meets it: two points either side of it go in, though the box of the two covers it; a point inside it is
// refused and located, the rows before it are kept and those after it are not written.
TEST_F(InsertStreams, ABatchMeetsAnotherSessionsLockOnlyWhereItsOwnRowsDo) {
  TwoSessions two(c, db);
  g_writer = two.writer.h;
  // System units: millionths from -400.
  const HxSystemEnvelope held{410000000, 410000000, 412000000, 412000000};
  ASSERT_EQ(SM_lock_add(two.other.h, 1, SM_LAYER_LOCK_UPDATE_AREA, &held), 0) << two.other_conn.log();
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> points;
    int answer;
    int failed_row;
    const char* stored;  // the ids kept
  };
  const Case cases[] = {
      {"either side of the lock", {{5, 5}, {15, 15}, {16, 9}}, 0, 0, "1,2,3"},
      {"the third inside it", {{5, 5}, {6, 16}, {11, 11}, {15, 15}}, TZE_LOCK_CONFLICT, 3, "1,2"},
  };
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  for (int n = 0; n < int(std::size(cases)); ++n) {
    const Case& k = cases[n];
    SCOPED_TRACE(k.what);
    const int first = 1000 * (n + 1);
    TestStream s(c.get());
    ASSERT_EQ(open(s, "parcels", cols, 1, writer_hook), 0) << c.log();
    int id = first;
    for (auto [x, y] : k.points) ASSERT_EQ(insert_point(s, ++id, x, y), 0) << c.log();
    EXPECT_EQ(DB_stream_flush_buffered_inserts(s.get()), k.answer) << c.log();
    int position = -1;
    ASSERT_EQ(DB_stream_insert_failed_row(s.get(), &position), 0);
    EXPECT_EQ(position, k.failed_row);
    db_rollback_ddlsql(c.get());  // what the session does after a failure: the rows before it stay
    EXPECT_EQ(kept_ids(first), k.stored);
    EXPECT_EQ(one("SELECT count(*) FROM tze.layer_locks WHERE autolock = 'Y'"), "0");
  }
  g_writer = nullptr;
}

// Rows without a shape (the shape column not named, or NULL) cover no area: they ask for no automatic lock, so a
// lock held elsewhere on the whole layer does not refuse them.
TEST_F(InsertStreams, RowsWithoutAShapeAskForNoAutomaticLock) {
  LockProbe probe;
  probe.answer = TZE_LOCK_CONFLICT;  // every lock asked for is refused
  g_probe = &probe;
  struct Case {
    std::vector<std::u16string> names;
    int buffered;
  } cases[] = {{{u"objectid", u"name"}, 0}, {{u"objectid", u"name"}, 1}, {{u"objectid", u"name", u"shape"}, 1}};
  int id = 0;
  for (const Case& k : cases) {
    TestStream s(c.get());
    TestColumns cols = columns("parcels", k.names);
    ASSERT_EQ(open(s, "parcels", cols, k.buffered, probe_hook), 0) << c.log();
    TestRow row(int(k.names.size()));
    row.i32(0, ++id).text(1, u"no shape");
    EXPECT_EQ(insert(s, row), 0) << c.log();
    EXPECT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  }
  EXPECT_EQ(probe.calls, 0);
  commit();
  EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels WHERE shape IS NULL"), "3");
  g_probe = nullptr;
}

TEST_F(InsertStreams, RowsOfAStateGoIntoTheAddsTableWithTheStateId) {
  // The adds table of registration 1 (as the version subsystem would make it).
  db.exec("CREATE TABLE pelmar.a1 (objectid integer, name varchar(40), shape geometry, tze_state_id bigint)");
  LockProbe probe;
  probe.answer = TZE_LOCK_CONFLICT;  // would refuse every row: a state's rows must not ask
  g_probe = &probe;
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  const int64_t state = (int64_t(1) << 33) + 5;  // both words of the id matter
  ASSERT_EQ(open(s, "parcels", cols, 1, probe_hook, state), 0) << c.log();
  ASSERT_EQ(insert_point(s, 7, 1, 1), 0);
  ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(one("SELECT objectid || ' ' || tze_state_id FROM pelmar.a1"), "7 " + std::to_string(state));
  EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels"), "0");
  g_probe = nullptr;
}

TEST_F(InsertStreams, AutoLogTakesTheNewIdsAndNeedsTheRowIdColumn) {
  int fd = 0;
  _TZ_LogInfo log = open_log("inserted", "parcels", TZ_LOG_NEEDS_ROWID, &fd);

  // A stream without the row-id column is refused before its first row is written.
  {
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"name", u"shape"});
    ASSERT_EQ(open(s, "parcels", cols, 0), 0) << c.log();
    TestShape shape(coordref());
    shape.point(1, 1);
    TestRow row(2);
    row.text(0, u"x").shape(1, shape.get());
    EXPECT_EQ(insert(s, row, 0, fd), TZE_NO_ROWID_COLUMN);
    commit();
    EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels"), "0");
  }
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
  for (int id : {11, 12, 13}) {
    TestShape shape(coordref());
    shape.point(id, id);
    TestRow row(3);
    row.i32(0, id).text(1, u"p").shape(2, shape.get());
    ASSERT_EQ(insert(s, row, 0, fd), 0) << c.log();
  }
  ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  EXPECT_EQ(log_count(log), 3);
  EXPECT_EQ(DB_log_close(c.get(), fd), 0);
}

// The rows of a buffered load without an autocommit interval that are written as batches when `rows` rows were
// taken in (the rest are still gathered): a first batch of 1,000 rows, each next one twice as long, up to 10,000.
int rows_in_batches(int rows) {
  int written = 0;
  for (int batch = 1000; written + batch <= rows; batch = std::min(2 * batch, 10000)) written += batch;
  return written;
}

// A buffered load commits where its client can know it: at the connection's autocommit interval (rows counted
// from the last commit) and at the flush, never where a batch merely fills up. Each commit carries the layer's
// stored extent over its rows; rows rolled back widen nothing.
TEST_F(InsertStreams, ABufferedLoadCommitsAtTheIntervalAndTheFlushWithItsExtent) {
  struct Case {
    const char* what;
    int interval;
    int rows;
    int committed;  // before the flush
    bool rollback;  // before the flush: the written rows not committed go, with their extent
  };
  const Case cases[] = {
      {"no interval: a full batch is written, not committed", 0, 10005, 0, false},
      {"an interval of 4", 4, 10, 8, false},
      {"an interval of 1,000: each batch carries its commit", 1000, 2500, 2000, false},
      {"a full batch rolled back", 0, 10003, 0, true},
  };
  int first = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    first += 20000;
    c->autocommit_interval = k.interval;
    commit();  // the count starts again
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
    ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
    const std::string before = stored_extent(1);
    // Each case's points lie beyond the last case's, so the extent shows which rows it covers. Every row asks
    // for the commit control, as the session's rows do: a buffered row has its load's commit points instead.
    for (int i = 1; i <= k.rows; ++i)
      ASSERT_EQ(insert_point(s, first + i, first / 100 + i * 0.001, 10 + i * 0.01, 1), 0) << i << c.log();
    // A batch still in flight is read by the next use of the connection.
    ASSERT_EQ(db_execute_ddlsql(c.get(), u"SELECT 1", 0, 0), 0) << c.log();
    const std::string mine = "objectid > " + std::to_string(first);
    EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels WHERE " + mine), std::to_string(k.committed));
    EXPECT_EQ(stored_extent(1), k.committed > 0 ? table_extent("parcels") : before);
    if (k.rollback) { ASSERT_EQ(db_rollback_ddlsql(c.get()), 0); }
    ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
    EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels WHERE " + mine),
              std::to_string(k.rollback ? k.rows - rows_in_batches(k.rows) : k.rows));
    EXPECT_EQ(stored_extent(1), table_extent("parcels"));
  }
}

// Batch after batch, each one's COPY data made while the one before is still with the server, stores every row
// as it was sent: with batches that commit nothing (growing to 10,000 rows) and with batches that commit.
TEST_F(InsertStreams, RowsOfBatchesSentBackToBackAreStoredAsSent) {
  int first = 0;
  for (int interval : {0, 1000}) {
    SCOPED_TRACE("autocommit interval " + std::to_string(interval));
    c->autocommit_interval = interval;
    first += 100000;
    commit();
    constexpr int kRows = 24500;
    {
      TestStream s(c.get());
      TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
      ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
      for (int i = 1; i <= kRows; ++i) {
        TestShape shape(coordref());
        shape.point(i * 0.001, 10);
        TestRow row(3);
        row.i32(0, first + i).text(1, u"n" + u16(std::to_string(i))).shape(2, shape.get());
        ASSERT_EQ(insert(s, row), 0) << i << c.log();
      }
      ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
    }
    const std::string f = std::to_string(first);
    EXPECT_EQ(one("SELECT count(*) || ' ' || count(*) FILTER (WHERE name = 'n' || (objectid - " + f +
                  ") AND abs(ST_X(shape) - (objectid - " + f + ") * 0.001) < 1e-9) FROM pelmar.parcels WHERE objectid > " + f),
              std::to_string(kRows) + " " + std::to_string(kRows));
  }
}

// A batch goes to the server without waiting for its outcome: a full one that commits nothing, and one that ends
// at the autocommit interval with its commit in the same flight. A row the server refuses in it is reported where
// that outcome is read (the next batch, the flush, the close, a commit, or the next row after another statement
// used the connection), placed on its own row, with exactly the rows before it stored, committed and covered by
// the layer's extent: the commit in the flight never ran.
TEST_F(InsertStreams, ARowRefusedInABatchInFlightIsReportedWhereItsOutcomeIsRead) {
  enum Read { kNextBatch, kFlush, kClose, kCommit, kOtherStatement };
  struct Case {
    const char* what;
    Read read;
  };
  const Case cases[] = {{"at the next batch", kNextBatch},
                        {"at the flush", kFlush},
                        {"at the close", kClose},
                        {"at a commit", kCommit},
                        {"at the next row, after another statement", kOtherStatement}};
  struct Load {
    const char* what;
    int interval;  // the batches end at its multiples; without one, at 1,000, 3,000, 7,000, 15,000 rows ...
  };
  const Load loads[] = {{"a full batch", 0}, {"a batch that commits", 1000}};
  int first = 0;
  for (const Load& load : loads)
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(load.what) + ", " + k.what);
    // The batch that holds the refused row ends at kBatch, the next one at kNext.
    const int kBatch = load.interval > 0 ? load.interval : 7000, kRefused = kBatch - 2;
    const int kNext = load.interval > 0 ? 2 * kBatch : 15000;
    c->autocommit_interval = load.interval;
    first += 100000;
    commit();
    c.clear_log();
    int failure = 0, position = -1;
    std::string message;
    {
      TestStream s(c.get());
      TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
      ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
      auto row = [&](int i) {
        TestShape shape(coordref());
        shape.point(first / 1000 + i * 0.001, 10);
        TestRow r(3);
        r.i32(0, first + i).text(1, u"p").shape(2, shape.get());
        if (i == kRefused) r.null(1);  // NOT NULL
        return insert(s, r);
      };
      // The batch that holds the refused row is answered row by row as taken in.
      for (int i = 1; i <= kBatch + 3; ++i) ASSERT_EQ(row(i), 0) << i << c.log();
      switch (k.read) {
        case kNextBatch: {
          int i = kBatch + 4;
          while (i <= kNext && (failure = row(i)) == 0) ++i;
          EXPECT_EQ(i, kNext) << "the row that fills the next batch reads the outcome";
          break;
        }
        case kFlush: failure = DB_stream_flush_buffered_inserts(s.get()); break;
        case kClose: break;
        case kCommit:
          commit();
          failure = row(kBatch + 4);
          break;
        case kOtherStatement:
          ASSERT_EQ(db_execute_ddlsql(c.get(), u"SELECT 1", 0, 0), 0) << c.log();
          failure = row(kBatch + 4);
          break;
      }
      if (k.read != kClose) {
        ASSERT_EQ(DB_stream_insert_failed_row(s.get(), &position), 0);
        message = narrow(s->xerr.message);
      }
    }
    if (k.read == kClose) {
      EXPECT_NE(c.log().find("the gathered rows were not written (" + std::to_string(TZE_DBMS_ERROR) + ")"),
                std::string::npos) << c.log();
    } else {
      EXPECT_EQ(failure, TZE_DBMS_ERROR);
      EXPECT_EQ(position, kRefused);
      EXPECT_NE(message.find("null value in column"), std::string::npos) << message;
    }
    // The rows before the refused one were committed with the failure; the later ones were not written.
    db_rollback_ddlsql(c.get());
    const std::string mine = " FROM pelmar.parcels WHERE objectid > " + std::to_string(first);
    EXPECT_EQ(one("SELECT count(*) || ' ' || max(objectid) - " + std::to_string(first) + mine),
              std::to_string(kRefused - 1) + " " + std::to_string(kRefused - 1));
    EXPECT_EQ(stored_extent(1), table_extent("parcels"));
  }
}

// A commit that goes in the flight of its batch and fails (a deferred check refuses a row at the COMMIT) is
// the failure of the next call, as a commit the stream waited for would have been of the row that ends the
// batch: nothing of the transaction stays, the layer's extent is not widened, and the connection serves on.
TEST_F(InsertStreams, ACommitThatFailsInTheFlightOfItsBatchIsReportedByTheNextCall) {
  db.exec("CREATE TABLE pelmar.known_names (name varchar(40) PRIMARY KEY); INSERT INTO pelmar.known_names VALUES ('p'); "
          "ALTER TABLE pelmar.parcels ADD FOREIGN KEY (name) REFERENCES pelmar.known_names "
          "DEFERRABLE INITIALLY DEFERRED");
  c->autocommit_interval = 100;
  commit();
  const std::string before = stored_extent(1);
  TestStream s(c.get());
  TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
  ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
  auto row = [&](int i, const char16_t* name) {
    TestShape shape(coordref());
    shape.point(1000 + i, 10);
    TestRow r(3);
    r.i32(0, i).text(1, name).shape(2, shape.get());
    return insert(s, r);
  };
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(row(i, i == 50 ? u"q" : u"p"), 0) << i << c.log();
  ASSERT_EQ(row(101, u"p"), 0) << c.log();
  EXPECT_EQ(DB_stream_flush_buffered_inserts(s.get()), TZE_DBMS_ERROR);
  EXPECT_NE(narrow(s->xerr.message).find("foreign key"), std::string::npos) << narrow(s->xerr.message);
  EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels"), "0");
  EXPECT_EQ(stored_extent(1), before);
  // The rows the client sends next go in.
  for (int i = 201; i <= 300; ++i) ASSERT_EQ(row(i, u"p"), 0) << i << c.log();
  ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  EXPECT_EQ(one("SELECT count(*) || ' ' || min(objectid) FROM pelmar.parcels"), "100 201");
  EXPECT_EQ(stored_extent(1), table_extent("parcels"));
}

TEST_F(InsertStreams, AClosingStreamWritesTheRowsItGathered) {
  {
    TestStream s(c.get());
    TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
    ASSERT_EQ(open(s, "parcels", cols, 1), 0) << c.log();
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(insert_point(s, id, id, id), 0);
  }
  commit();
  EXPECT_EQ(one("SELECT count(*) FROM pelmar.parcels"), "3");
}

TEST_F(InsertStreams, SetUpRefusals) {
  struct Case {
    const char* what;
    std::string table;
    std::vector<std::u16string> columns;
    int want;
  };
  const Case cases[] = {
      {"a column the table has not", "parcels", {u"objectid", u"nosuch"}, TZE_ATTR_NOEXIST},
      {"a name over 63 bytes", "parcels", {u"objectid", std::u16string(70, u'n')}, TZE_INVALID_IDENTIFIER},
      {"a table that does not exist", "nosuch", {u"objectid"}, TZE_TABLE_NOEXIST},
  };
  registry.add(u"pelmar.nosuch", 9, 0, {{u"objectid", 2, 0, 1}});
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    TestStream s(c.get());
    TestColumns cols(std::vector<TestRegistry::Column>{{u"objectid", 2, 0, 1}}, cs.columns);
    EXPECT_EQ(open(s, cs.table, cols, 0), cs.want) << c.log();
  }
  // Without the insert right the layer refuses.
  db_rollback_ddlsql(c.get());
  TestRole reader("reader");
  db.exec("GRANT USAGE ON SCHEMA pelmar TO " + reader.name() + "; GRANT SELECT ON pelmar.parcels TO " + reader.name() +
          "; GRANT USAGE ON SCHEMA tze TO " + reader.name());
  LayerConnection rc{db, reader.name(), reader.password()};
  ASSERT_TRUE(rc.connected());
  TZS_wstrncpy(rc->current_user, u16(reader.name()).c_str(), DB_USER_LEN - 1);
  registry.Attach(rc.get());
  ASSERT_EQ(db_layers_cache_create(rc.get(), 0), 0);
  {
    TestStream s(rc.get());
    TestColumns cols = columns("parcels", {u"objectid", u"name", u"shape"});
    _TZ_Registration reg = registration("parcels");
    EXPECT_EQ(DB_stream_init_insert_table(s.get(), u"pelmar.parcels", &reg, 0, 0, cols.count(), cols.names(), nullptr),
              TZE_NO_PERMISSIONS)
        << rc.log();
  }
  db_layer_loader_release(rc.get());
  db_free_layers_cache(rc.get());
  db.exec("REVOKE ALL ON pelmar.parcels FROM " + reader.name() + "; REVOKE ALL ON SCHEMA pelmar FROM " + reader.name() +
          "; REVOKE ALL ON SCHEMA tze FROM " + reader.name());
}

}  // namespace

// A boolean column, which describes as a small integer, takes 0 and 1 one row at a time and buffered (a buffer of
// 40 rows goes through COPY).
TEST_F(InsertStreams, ABooleanColumnTakesSmallIntegersZeroAndOne) {
  add_layer(2, "flags", "objectid integer PRIMARY KEY, ok boolean, shape geometry", 0x2,
            {{u"objectid", 2, 0, 1}, {u"ok", 1, 1, 4}, {u"shape", 8, 0, 0}});
  for (int buffered : {0, 1}) {
    SCOPED_TRACE(buffered ? "buffered" : "one row at a time");
    TestStream s(c.get());
    TestColumns cols = columns("flags", {u"objectid", u"ok"});
    ASSERT_EQ(open(s, "flags", cols, buffered), 0) << c.log();
    for (int i = 1; i <= 40; ++i) {
      TestRow row(2);
      row.i32(0, buffered * 100 + i).i16(1, int16_t(i % 2));
      ASSERT_EQ(insert(s, row), 0) << c.log();
    }
    ASSERT_EQ(DB_stream_flush_buffered_inserts(s.get()), 0) << c.log();
  }
  EXPECT_EQ(one("SELECT count(*) FILTER (WHERE ok) || ' ' || count(*) FILTER (WHERE objectid % 2 = 1 AND ok) || ' ' "
                "|| count(*) FROM pelmar.flags"),
            "40 40 80");
}
