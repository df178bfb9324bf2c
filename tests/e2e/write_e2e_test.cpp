// write_e2e_test.cpp: the write road through the listener, a session and the client, against PostGIS as the
// oracle: a buffered load read back through a query stream field by field and shape by shape, failing rows in
// direct and buffered inserts, updates and deletes by row id, where clause and area, the layer's extent, row ids
// of two sessions inserting at once, the automatic layer lock against a second session, the commit points of a
// buffered load (the interval, the flush, a session the client ends, one it vanishes from, one killed mid-load) with
// the layer's extent over what they stored, a grant of write rights whole once answered (a second login inserts at
// once), a NULL shape written by every kind of update, and a read-only instance.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schema/id_generators.h"
#include "test_deadline.h"
#include "test_query_session.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"

using pelmar::testing::eventually;
using pelmar::testing::QuerySession;

namespace {

constexpr int kLayer = 1;
constexpr int kRegistration = 10;

// The point the generator gives a row: what the tests send and what PostGIS must then hold.
double px(int i) { return 10 + (i % 1000) * 0.5; }
double py(int i) { return 10 + (i / 1000) * 0.25; }

class WriteRoad : public QuerySession {
 protected:
  void SetUp() override {
    QuerySession::SetUp();
    inst.db.exec("CREATE TABLE " + schema + ".parcels (objectid integer PRIMARY KEY, name varchar(40) NOT NULL, "
                 "rank integer, payload bytea, shape geometry(Point, 3857))");
    inst.db.exec("CREATE UNIQUE INDEX parcels_name ON " + schema + ".parcels (name)");
    register_table(kRegistration, "parcels", "shape", kLayer);
    make_rowid_generator();
    empty_stored_extent();
    set_config("LAYERAUTOLOCKING", 1);
  }

  // The stored extent starts empty, so that what the writes give can be compared with ST_Extent.
  void empty_stored_extent() {
    inst.db.exec("UPDATE tze.layers SET minx = 9.999e35, miny = 9.999e35, maxx = -9.999e35, maxy = -9.999e35 "
                 "WHERE layer_id = " + std::to_string(kLayer));
  }

  // The row-id generator of the registration, from which the row ids of the tests' inserts come.
  void make_rowid_generator() { QuerySession::make_rowid_generator(kRegistration, "parcels", true); }

  void set_config(const std::string& name, int value) {
    inst.db.exec("DELETE FROM tze.server_config WHERE prop_name = '" + name + "'");
    inst.db.exec("INSERT INTO tze.server_config (prop_name, num_prop_value) VALUES ('" + name + "', " +
                 std::to_string(value) + ")");
  }

  int rows(const std::string& where = "true") {
    return inst.count("SELECT count(*) FROM " + schema + ".parcels WHERE " + where);
  }

  // A stream of its own on connection c set up to insert name, rank, payload and shape.
  static int open_insert(TZ_CONNECTION* c, TZ_STREAM** s, int32_t write_mode) {
    int rc = TZ_stream_create(c, s);
    const char* cols[] = {"name", "rank", "payload", "shape"};
    if (rc == 0) rc = TZ_stream_insert_table(*s, "parcels", 4, cols);
    if (rc == 0 && write_mode == 1) rc = TZ_stream_set_write_mode(*s, 1);
    return rc;
  }

  // Sets row i's values on an insert stream (name "p<i>", rank i, a payload of i's bytes, the point of i);
  // null_name leaves the name NULL. The shape is built on the stream's column reference.
  static void set_row(TZ_STREAM* s, int i, bool null_name = false, double dx = 0) {
    std::u16string name;
    for (char c : "p" + std::to_string(i)) name += char16_t(c);
    if (null_name) {
      ASSERT_EQ(TZ_stream_set_null(s, 1), 0);
    } else {
      ASSERT_EQ(TZ_stream_set_value(s, 1, name.c_str()), 0);
    }
    int32_t rank = i;
    ASSERT_EQ(TZ_stream_set_value(s, 2, &rank), 0);
    std::string bytes(size_t(i % 7 + 1), char('a' + i % 26));
    _TZ_LargeObject lob{int32_t(bytes.size()), int32_t(bytes.size()), reinterpret_cast<unsigned char*>(bytes.data())};
    ASSERT_EQ(TZ_stream_set_value(s, 3, &lob), 0);
    ASSERT_EQ(TZ_stream_set_value(s, 4, point(s, 4, px(i) + dx, py(i)).get()), 0);
  }

  struct Shape {
    HxShape s{};
    ~Shape() { HxsShapeClear(&s); }
    HxShape* get() { return &s; }
  };
  static std::unique_ptr<Shape> point(TZ_STREAM* stream, int column, double x, double y) {
    auto out = std::make_unique<Shape>();
    HxCoordRef* cr = nullptr;
    EXPECT_EQ(HxCoordRefCreate(&cr), 0);
    EXPECT_EQ(TZ_stream_get_coordref(stream, column, cr), 0);
    EXPECT_EQ(HxsShapeInit(&out->s, cr), 0);
    HxCoordRefFree(cr);
    HxPoint p{x, y};
    EXPECT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, &out->s), 0);
    EXPECT_EQ(TZS_feature_compress(&out->s, 0), 0);
    return out;
  }

  // The layer's stored extent and PostGIS's ST_Extent of the table, as text.
  std::string stored_extent() {
    auto r = inst.db.query("SELECT concat_ws(',', minx, miny, maxx, maxy) FROM tze.layers WHERE layer_id = " +
                           std::to_string(kLayer));
    return r.empty() ? "" : r[0];
  }
  std::string table_extent() {
    auto r = inst.db.query("SELECT concat_ws(',', ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e)) FROM (SELECT "
                           "ST_Extent(shape) e FROM " + schema + ".parcels) x");
    return r.empty() ? "" : r[0];
  }

  std::string error(TZ_STREAM* s) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(s, &xe);
    return std::string(xe.err_msg1) + " | " + xe.err_msg2;
  }
};

// 100,000 features through a buffered stream, read back through a query stream and compared value by value; each
// shape's WKB bytes against the point sent, and ST_Equals over the table against the generator's points.
TEST_F(WriteRoad, ABufferedLoadReadsBackFieldByFieldAndShapeByShape) {
  constexpr int kCount = 100000;
  open_stream();
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, std::vector<const char*>{"name", "rank", "payload", "shape"}.data()), 0)
      << stream_error();
  EXPECT_EQ(TZ_stream_get_registration_id(stream), kRegistration);
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  for (int i = 1; i <= kCount; ++i) {
    set_row(stream, i);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << i << " " << stream_error();
  }
  ASSERT_EQ(TZ_stream_flush_buffered_writes(stream), 0) << stream_error();
  ASSERT_EQ(TZ_stream_close(stream, 1), 0) << stream_error();
  ASSERT_EQ(rows(), kCount);
  EXPECT_EQ(inst.count("SELECT count(DISTINCT objectid) FROM " + schema + ".parcels"), kCount);
  EXPECT_EQ(rows("NOT ST_Equals(shape, ST_SetSRID(ST_MakePoint(10 + (rank % 1000) * 0.5, 10 + (rank / 1000) * "
                 "0.25), 3857))"),
            0);
  EXPECT_EQ(stored_extent(), table_extent());

  ASSERT_EQ(TZ_stream_query_with_info(stream, query({"parcels"}, {"rank", "name", "payload", "shape"})), 0);
  ASSERT_EQ(TZ_stream_execute(stream), 0) << stream_error();
  HxShape got{};
  std::vector<bool> seen(kCount + 1, false);
  int n = 0, rc = 0;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    int32_t rank = 0;
    ASSERT_EQ(TZ_stream_get_integer(stream, 1, &rank), 0);
    ASSERT_TRUE(rank >= 1 && rank <= kCount && !seen[size_t(rank)]) << rank;
    seen[size_t(rank)] = true;
    char name[64];
    ASSERT_EQ(TZ_stream_get_string(stream, 2, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "p" + std::to_string(rank));
    const void* data = nullptr;
    int32_t len = 0;
    ASSERT_EQ(TZ_stream_get_blob(stream, 3, &data, &len), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size_t(len)),
              std::string(size_t(rank % 7 + 1), char('a' + rank % 26)));
    ASSERT_EQ(TZ_stream_get_shape(stream, 4, &got), 0);
    auto sent = point(stream, 4, px(rank), py(rank));
    TZS_ShapeSummary a, b;
    ASSERT_EQ(TZS_feature_summary(&got, &a), 0);
    ASSERT_EQ(TZS_feature_summary(sent->get(), &b), 0);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(a.wkb), size_t(a.wkb_bytes)),
              std::string(reinterpret_cast<const char*>(b.wkb), size_t(b.wkb_bytes)))
        << rank;
    ++n;
  }
  HxsShapeClear(&got);
  EXPECT_EQ(rc, TZE_FINISHED);
  EXPECT_EQ(n, kCount);
}

// The third of five rows fails (its name is NULL): one row per request answers it at once and goes on; a buffered
// load answers it at the flush, keeps the two rows before it, writes none after it, tells where it failed and
// answers the same code until the stream is set up again.
TEST_F(WriteRoad, AFailingThirdRowIsAnsweredLocatedAndTheRowsBeforeItKept) {
  open_stream();
  const char* cols[] = {"name", "rank", "payload", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  std::vector<int> answers;
  for (int i = 1; i <= 5; ++i) {
    set_row(stream, i, i == 3);
    answers.push_back(TZ_stream_execute_insert(stream));
  }
  EXPECT_EQ(answers, (std::vector<int>{0, 0, TZE_DBMS_ERROR, 0, 0}));
  EXPECT_EQ(sql_ids("SELECT rank FROM " + schema + ".parcels ORDER BY rank"), (std::vector<int32_t>{1, 2, 4, 5}));

  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_write_mode(stream, 1), 0);
  for (int i = 11; i <= 15; ++i) {
    set_row(stream, i, i == 13);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0);
  }
  EXPECT_EQ(TZ_stream_flush_buffered_writes(stream), TZE_DBMS_ERROR);
  std::string why = error(stream);
  EXPECT_NE(why.find("failed row: 3"), std::string::npos) << why;
  EXPECT_EQ(sql_ids("SELECT rank FROM " + schema + ".parcels WHERE rank > 10 ORDER BY rank"),
            (std::vector<int32_t>{11, 12}));
  // The failure stays the stream's answer: a later buffer is refused with it and nothing more is written.
  set_row(stream, 16);
  ASSERT_EQ(TZ_stream_execute_insert(stream), 0);
  EXPECT_EQ(TZ_stream_flush_buffered_writes(stream), TZE_DBMS_ERROR);
  EXPECT_EQ(rows("rank = 16"), 0);
}

// Updates by row id (set row and update by row) and by where clause, with -1005 when no row changes; deletes by
// row id (-22 for none), by id list, by where clause (-1002 for none) and by area; the layer's extent follows.
TEST_F(WriteRoad, UpdatesAndDeletesByIdWhereClauseAndArea) {
  open_stream();
  const char* cols[] = {"name", "rank", "payload", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  for (int i = 1; i <= 20; ++i) {
    set_row(stream, i);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);
  EXPECT_EQ(stored_extent(), table_extent());
  auto id_of = [&](int rank) {
    return inst.count("SELECT objectid FROM " + schema + ".parcels WHERE rank = " + std::to_string(rank));
  };

  // Set row: row 5 moves east beyond the extent, which grows with it.
  const char* move[] = {"shape", "name"};
  ASSERT_EQ(TZ_stream_set_row(stream, "parcels", id_of(5), 2, move), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_value(stream, 1, point(stream, 1, 900, 20).get()), 0);
  ASSERT_EQ(TZ_stream_set_value(stream, 2, u"moved"), 0);
  ASSERT_EQ(TZ_stream_execute_update_row(stream), 0) << stream_error();
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);
  EXPECT_EQ(rows("name = 'moved' AND ST_Equals(shape, ST_SetSRID(ST_MakePoint(900, 20), 3857))"), 1);
  EXPECT_EQ(stored_extent(), table_extent());

  // Update by row: the row id is each row's last value; a row id that does not exist answers -1005.
  const char* rank_col[] = {"rank"};
  ASSERT_EQ(TZ_stream_update_row(stream, "parcels", 1, rank_col), 0) << stream_error();
  for (auto [rank, target] : {std::pair{6, 106}, std::pair{7, 107}}) {
    int32_t id = id_of(rank), value = target;
    ASSERT_EQ(TZ_stream_set_value(stream, 1, &value), 0);
    ASSERT_EQ(TZ_stream_set_value(stream, 2, &id), 0);
    ASSERT_EQ(TZ_stream_execute_update_row(stream), 0) << stream_error();
  }
  int32_t missing = 999999, value = 1;
  ASSERT_EQ(TZ_stream_set_value(stream, 1, &value), 0);
  ASSERT_EQ(TZ_stream_set_value(stream, 2, &missing), 0);
  EXPECT_EQ(TZ_stream_execute_update_row(stream), TZE_NO_UPDATE);
  EXPECT_EQ(rows("rank IN (106, 107)"), 2);

  // Update by where clause; one that selects nothing answers -1005.
  ASSERT_EQ(TZ_stream_update_table(stream, "parcels", 1, rank_col, "rank BETWEEN 8 AND 10"), 0) << stream_error();
  value = 500;
  ASSERT_EQ(TZ_stream_set_value(stream, 1, &value), 0);
  ASSERT_EQ(TZ_stream_execute_update(stream), 0) << stream_error();
  EXPECT_EQ(rows("rank = 500"), 3);
  ASSERT_EQ(TZ_stream_update_table(stream, "parcels", 1, rank_col, "rank > 100000"), 0) << stream_error();
  ASSERT_EQ(TZ_stream_set_value(stream, 1, &value), 0);
  EXPECT_EQ(TZ_stream_execute_update(stream), TZE_NO_UPDATE);

  // Deletes.
  EXPECT_EQ(TZ_stream_delete_row(stream, "parcels", id_of(11)), 0) << stream_error();
  EXPECT_EQ(TZ_stream_delete_row(stream, "parcels", 999999), TZE_NO_FEATURES);
  int32_t ids[] = {id_of(12), id_of(13), 999998};
  EXPECT_EQ(TZ_stream_delete_by_ids(stream, "parcels", 3, ids), 0) << stream_error();
  EXPECT_EQ(TZ_stream_delete_where(stream, "parcels", "rank = 500"), 0) << stream_error();
  EXPECT_EQ(TZ_stream_delete_where(stream, "parcels", "rank = 500"), TZE_NO_DELETE);
  // By area: the rows whose points lie in a box (ranks 14 and 15).
  EXPECT_EQ(TZ_stream_delete_where(stream, "parcels",
                                   "ST_Intersects(shape, ST_MakeEnvelope(16.8, 9, 17.6, 11, 3857))"),
            0)
      << stream_error();
  EXPECT_EQ(sql_ids("SELECT rank FROM " + schema + ".parcels ORDER BY rank"),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 16, 17, 18, 19, 20, 106, 107}));
  // Deletes of inner rows leave the extent of the rows that stay (an extent only ever widens).
  EXPECT_EQ(stored_extent(), table_extent());
  EXPECT_EQ(inst.count("SELECT count(*) FROM tze.layer_locks"), 0);
}

// Two sessions load disjoint areas of one layer at once; the row ids both draw from the table's registered
// ranges never collide.
TEST_F(WriteRoad, RowIdsOfTwoSessionsInsertingAtOnceNeverCollide) {
  constexpr int kEach = 3000;
  auto load = [&](int offset, int* result) {
    TZ_CONNECTION* c = nullptr;
    TZ_STREAM* s = nullptr;
    *result = connect(&c);
    if (*result == 0) *result = open_insert(c, &s, 1);
    for (int i = 1; *result == 0 && i <= kEach; ++i) {
      set_row(s, offset + i, false, offset);  // each session's points lie apart
      *result = TZ_stream_execute_insert(s);
    }
    if (*result == 0) *result = TZ_stream_flush_buffered_writes(s);
    TZ_stream_free(s);
    TZ_connection_free(c);
  };
  int a = -1, b = -1;
  std::thread ta(load, 0, &a), tb(load, 100000, &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a, 0) << inst.session_log();
  ASSERT_EQ(b, 0) << inst.session_log();
  EXPECT_EQ(rows(), 2 * kEach);
  EXPECT_EQ(inst.count("SELECT count(DISTINCT objectid) FROM " + schema + ".parcels"), 2 * kEach);
}

// While a session's insert waits inside the database (a test transaction holds its name), its automatic lock
// covers the row's area: a second session's insert there gets the lock code, its insert elsewhere goes through.
// The lock goes with the row.
TEST_F(WriteRoad, AnAutomaticLockCoversTheEditedAreaAgainstAnotherSession) {
  open_stream();
  const char* cols[] = {"name", "rank", "payload", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  TZ_CONNECTION* other = nullptr;
  TZ_STREAM* os = nullptr;
  ASSERT_EQ(connect(&other), 0);
  ASSERT_EQ(open_insert(other, &os, 0), 0);

  // A transaction of the test's own holds the name row 1 is about to take.
  pelmar::testing::LayerConnection holder(inst.db);
  ASSERT_TRUE(holder.connected());
  std::u16string take = pelmar::testing::u16("INSERT INTO " + schema + ".parcels (objectid, name) VALUES (-1, 'p1')");
  ASSERT_EQ(db_execute_ddlsql(holder.get(), take.c_str(), 1, 0), 0) << holder.log();

  int first = -1;
  std::thread writer([&] {
    set_row(stream, 1);  // name p1: waits for the holder's row
    first = TZ_stream_execute_insert(stream);
  });
  ASSERT_TRUE(eventually([&] { return inst.count("SELECT count(*) FROM tze.layer_locks WHERE autolock = 'Y'") == 1; }))
      << inst.session_log();
  // The lock's area is the row's point in system units (millimetres from -1000).
  EXPECT_EQ(inst.db.query("SELECT concat_ws(',', minx, miny, maxx, maxy) FROM tze.layer_locks")[0],
            "1010500,1010000,1010500,1010000");
  set_row(os, 3);
  ASSERT_EQ(TZ_stream_set_value(os, 4, point(os, 4, px(1), py(1)).get()), 0);  // row 1's very point
  EXPECT_EQ(TZ_stream_execute_insert(os), TZE_LOCK_CONFLICT);
  set_row(os, 4);  // its own point, away from row 1's
  EXPECT_EQ(TZ_stream_execute_insert(os), 0) << error(os);
  ASSERT_EQ(db_rollback_ddlsql(holder.get()), 0);
  writer.join();
  EXPECT_EQ(first, 0) << stream_error();
  EXPECT_EQ(sql_ids("SELECT rank FROM " + schema + ".parcels ORDER BY rank"), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(inst.count("SELECT count(*) FROM tze.layer_locks"), 0);
  TZ_stream_free(os);
  TZ_connection_free(other);
}

// A buffered load is stored at the commit points its client knows: the autocommit interval (rows counted from the
// last commit), the flush, and the end of a session the client ends (request 23, as a freed connection sends). A
// client that vanishes or a session killed mid-load leave the last such point and nothing after it. The layer's
// stored extent covers every stored row though the stream was never closed; no lock and no process record stay.
TEST_F(WriteRoad, ABufferedLoadIsStoredAtTheCommitPointsItsClientKnows) {
  enum class End { kEnded, kVanished, kKilled };
  struct Case {
    const char* what;
    int autocommit;
    int rows;
    int flush_at;  // 0: no flush
    End end;
    int stored;  // 0: every row the session took
  };
  const Case cases[] = {
      {"the client ends the session without a flush", 0, 5000, 0, End::kEnded, 0},  // every row taken
      {"the client vanishes", 1000, 3500, 2000, End::kVanished, 3000},
      {"the session is killed, no interval", 0, 14500, 2000, End::kKilled, 2000},
      {"the session is killed, an interval of 3,000", 3000, 14500, 2000, End::kKilled, 14000},
  };
  set_config("PROCSTATS", 0);  // the process record follows every request: it tells what the session took
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    inst.db.exec("DELETE FROM " + schema + ".parcels");
    empty_stored_extent();
    set_config("AUTOCOMMIT", k.autocommit);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
      // The client: its rows in buffers, the flush where asked; one more request, so that the session has taken
      // the last buffer sent; it reports its session and, when told, ends it, vanishes (the socket closes with
      // the process, mid-stream) or waits to be killed.
      close(report[0]);
      close(go[1]);
      TZ_CONNECTION* c = nullptr;
      TZ_STREAM* s = nullptr;
      int rc = connect(&c);
      if (rc == 0) rc = open_insert(c, &s, 1);
      for (int i = 1; rc == 0 && i <= k.rows; ++i) {
        set_row(s, i);
        rc = TZ_stream_execute_insert(s);
        if (rc == 0 && i == k.flush_at) rc = TZ_stream_flush_buffered_writes(s);
      }
      int32_t seconds = 0;
      if (rc == 0) rc = TZ_connection_get_server_time(c, &seconds);
      int32_t pid = rc == 0 ? TZ_connection_get_session_pid(c) : -rc;
      char told = 0;
      if (write(report[1], &pid, sizeof pid) != sizeof pid || read(go[0], &told, 1) != 1) _exit(3);
      if (k.end == End::kEnded && TZ_connection_end(c) != 0) _exit(4);
      if (k.end != End::kKilled) _exit(0);
      pause();
      _exit(0);
    }
    close(report[1]);
    close(go[0]);
    int32_t session = 0;
    ASSERT_EQ(read(report[0], &session, sizeof session), ssize_t(sizeof session));
    close(report[0]);
    ASSERT_GT(session, 0) << "client failed: " << -session << inst.session_log();
    // The rows the session took (the client library keeps the rows of a buffer it has not sent yet).
    const int taken = inst.count("SELECT wcount FROM tze.process_information");
    EXPECT_GT(taken, k.rows - 1000);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    if (k.end == End::kKilled) {
      ASSERT_EQ(kill(session, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return kill(session, 0) != 0; }));
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (k.end == End::kEnded) { EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status; }
    ASSERT_TRUE(eventually([&] { return inst.process_rows() == 0; })) << listener_log();
    const int stored = k.stored > 0 ? k.stored : taken;
    EXPECT_EQ(rows(), stored) << inst.session_log();
    EXPECT_EQ(rows("rank > " + std::to_string(stored)), 0);
    EXPECT_EQ(stored_extent(), table_extent());
    EXPECT_EQ(inst.count("SELECT count(*) FROM tze.layer_locks"), 0);
  }
}

// A grant of write rights is answered once all of it is committed, the generator's routines that hand out the
// table's row ids included: a second login inserts at once, the grant outlives the owner's session, and a revoke
// is as whole (the routines go, and nothing of it stays open to hold back dropping the login's role).
TEST_F(WriteRoad, AGrantOfWriteRightsIsCommittedWholeBeforeItIsAnswered) {
  pelmar::testing::TestRole writer("writer");
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + writer.name() + "\"");
  const std::string table = user + ".parcels";
  const std::string may_take_ids = "SELECT has_function_privilege('" + writer.name() + "', '" + schema + ".i" +
                                   std::to_string(kRegistration) + "_get_ids(integer, integer)', 'EXECUTE')::int";
  auto insert_as_writer = [&](int i) {
    TZ_CONNECTION* w = client(writer.name(), writer.password());
    TZ_STREAM* s = nullptr;
    const char* cols[] = {"name", "rank", "payload", "shape"};
    int rc = w != nullptr ? TZ_stream_create(w, &s) : TZE_NET_FAILURE;
    if (rc == 0) rc = TZ_stream_insert_table(s, table.c_str(), 4, cols);
    if (rc == 0) {
      set_row(s, i);
      rc = TZ_stream_execute_insert(s);
    }
    if (s != nullptr) TZ_stream_free(s);
    if (w != nullptr) TZ_connection_free(w);
    return rc;
  };

  TZ_CONNECTION* owner = client();
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(TZ_table_grant_access(owner, "parcels", 0x2 | 0x8, 0, writer.name().c_str()), 0) << why(owner);
  // Seen from outside while the owner's session lives on.
  EXPECT_EQ(one(may_take_ids), "1");
  EXPECT_EQ(insert_as_writer(1), 0) << inst.session_log();
  ASSERT_TRUE(kill_session(owner));
  TZ_connection_free(owner);
  EXPECT_EQ(one(may_take_ids), "1") << "the grant outlives the session that made it";
  EXPECT_EQ(insert_as_writer(2), 0) << inst.session_log();

  owner = client();
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(TZ_table_revoke_access(owner, "parcels", 0x8, writer.name().c_str()), 0) << why(owner);
  EXPECT_EQ(one(may_take_ids), "0");
  EXPECT_EQ(insert_as_writer(3), TZE_NO_PERMISSIONS);
  EXPECT_EQ(sql_ids("SELECT rank FROM " + schema + ".parcels ORDER BY rank"), (std::vector<int32_t>{1, 2}));
  // With the owner's session still there, its grants and the role go without waiting for it.
  inst.db.exec("SET lock_timeout = " + std::to_string(pelmar::testing::scaled_ms(10000)) + "; DROP OWNED BY \"" +
               writer.name() + "\"; DROP ROLE \"" + writer.name() + "\"");
  EXPECT_EQ(one("SELECT count(*) FROM pg_roles WHERE rolname = '" + writer.name() + "'"), "0");
  TZ_connection_free(owner);
}

// A NULL shape sent by every kind of update is written: by row id (set row, update by row) as by where clause. A
// caller that keeps a row's shape leaves the shape column out of the update.
TEST_F(WriteRoad, ANullShapeIsWrittenByEveryKindOfUpdate) {
  open_stream();
  const char* cols[] = {"name", "rank", "payload", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  for (int i = 1; i <= 3; ++i) {
    set_row(stream, i);
    ASSERT_EQ(TZ_stream_execute_insert(stream), 0) << stream_error();
  }
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);
  int rank = 0;
  for (const ShapeUpdate& k : null_shape_updates(stream, "parcels", "rank", "objectid")) {
    ++rank;
    const int32_t id = inst.count("SELECT objectid FROM " + schema + ".parcels WHERE rank = " + std::to_string(rank));
    EXPECT_EQ(k.run(id, 100 + rank), 0) << k.what << ": " << stream_error();
    TZ_stream_close(stream, 1);
    EXPECT_EQ(rows("objectid = " + std::to_string(id) + " AND rank = " + std::to_string(100 + rank) +
                   " AND shape IS NULL"),
              1)
        << k.what;
  }
  EXPECT_EQ(rows("shape IS NULL"), 3);
}

// A read-only instance answers every write request with the refusal once all its arguments are read, so the
// session stays in step (the next request is served) and nothing is written.
TEST_F(WriteRoad, AReadOnlyInstanceRefusesEveryWriteAfterReadingItsArguments) {
  open_stream();
  const char* cols[] = {"name", "rank", "payload", "shape"};
  ASSERT_EQ(TZ_stream_insert_table(stream, "parcels", 4, cols), 0) << stream_error();
  set_row(stream, 1);
  ASSERT_EQ(TZ_stream_execute_insert(stream), 0);
  ASSERT_EQ(TZ_stream_close(stream, 1), 0);
  TZ_stream_free(stream);
  stream = nullptr;
  TZ_connection_free(conn);
  conn = nullptr;
  set_config("READONLY", 1);
  open_stream();
  const int32_t id = inst.count("SELECT objectid FROM " + schema + ".parcels");
  const char* rank_col[] = {"rank"};
  int32_t ids[] = {id};
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"insert set-up", [&] { return TZ_stream_insert_table(stream, "parcels", 4, cols); }},
      {"update set-up", [&] { return TZ_stream_update_table(stream, "parcels", 1, rank_col, "rank = 1"); }},
      {"set row", [&] { return TZ_stream_set_row(stream, "parcels", id, 1, rank_col); }},
      {"update by row", [&] { return TZ_stream_update_row(stream, "parcels", 1, rank_col); }},
      {"delete row", [&] { return TZ_stream_delete_row(stream, "parcels", id); }},
      {"delete ids", [&] { return TZ_stream_delete_by_ids(stream, "parcels", 1, ids); }},
      {"delete where", [&] { return TZ_stream_delete_where(stream, "parcels", "true"); }},
      {"write mode", [&] { return TZ_stream_set_write_mode(stream, 1); }},
      {"flush", [&] { return TZ_stream_flush_buffered_writes(stream); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), TZE_NO_PERMISSIONS);
    int32_t seconds = 0;
    EXPECT_EQ(TZ_connection_get_server_time(conn, &seconds), 0);
    EXPECT_GT(seconds, 0);
  }
  EXPECT_EQ(rows(), 1);
}

}  // namespace
