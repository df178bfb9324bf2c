// query_engine_dbtest.cpp: rows on their way to a client, over a real instance. Text large objects: a client
// below release 89103 reads them in its code page, in buffers and through request 51, a character cut between two
// of the database layer's segments arriving whole; a newer client reads the database's UTF-8 as it is. Shapes: a
// join that repeats a feature sends it in every row it belongs to; a row the exact test cannot decide ends the
// rows with its code.
#include "server/query_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "server/query_setup.h"
#include "services/layers.h"
#include "services/tables.h"
#include "svrsys/codepage.h"
#include "test_registry.h"
#include "test_worker_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_filters.h"
#include "tze/tze_rows.h"
#include "tze/tze_shape.h"
#include "tze/tze_streambuf.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Row 1: 59999 bytes of 'a', then "é" (two bytes, the first the last of the database layer's first 60000-byte
// segment), 70000 of 'b' and "€"; row 2: "café", short enough to go inside its row when it is not converted.
const std::string kLongUtf8 = std::string(59999, 'a') + "\xc3\xa9" + std::string(70000, 'b') + "\xe2\x82\xac";
const std::string kLong1252 = std::string(59999, 'a') + "\xe9" + std::string(70000, 'b') + "\x80";

class TextToClients : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    db.exec("CREATE TABLE \"" + user() + "\".notes (id integer, note text); INSERT INTO \"" + user() +
            "\".notes VALUES (1, repeat('a', 59999) || 'é' || repeat('b', 70000) || '€'), (2, 'café')");
    add_registration(1, "notes", 0x1, "id");
    int32_t status = 0;
    cp1252_ = TZS_svr_ucnvOpen("windows-1252", &status);
    ASSERT_NE(cp1252_, nullptr);
  }
  void TearDown() override {
    s->info.converter = nullptr;
    TZS_svr_ucnvClose(cp1252_);
    WorkerStreamDb::TearDown();
  }
  void client(int release) {
    s->info.client_release = release;
    s->info.converter = cp1252_;
  }

  // Runs the query of both rows and reads every buffer as a client does: each row's note, from inside the row or
  // from the chunks that follow it.
  std::map<int32_t, std::string> read_notes(WorkerStream& ws) {
    std::map<int32_t, std::string> notes;
    TestSelect q({u"id", u"note"}, {u"notes"});
    EXPECT_EQ(init_query(ws.s, q.get()), 0) << s->log;
    EXPECT_EQ(execute_stream(ws.channel(), ws.s), 0) << s->log;
    EXPECT_EQ(ws.reply(), 0);
    SB_BUFFER* rb = nullptr;
    EXPECT_EQ(SB_init(SB_TYPE_RECEIVE, 0, 32768, 1, 0, ws.client, &rb), 0);
    _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    int32_t current = -1;
    for (bool last = false; !last;) {
      EXPECT_EQ(next_buffer(ws.channel(), ws.s), 0) << s->log;
      EXPECT_EQ(ws.reply(), 0);
      if (SB_receive_buffer(rb) != 0) {
        ADD_FAILURE() << "no buffer";
        break;
      }
      for (;;) {
        int column = 0, len = 0, mark = 0;
        const void* data = nullptr;
        if (SB_get_blob(rb, &column, &data, &len, &mark) == 0) {
          EXPECT_EQ(column, 1);
          notes[current].append(static_cast<const char*>(data), size_t(len));
          continue;
        }
        int n = 0;
        if (SB_get_row(rb, &data, &n) != 0) break;
        int16_t filters = 0;
        int32_t pending = 0;
        EXPECT_EQ(TZS_decode_row(data, n, &row, nullptr, 0, &filters, &pending), 0);
        current = *static_cast<int32_t*>(row.values[0]);
        const auto* lob = static_cast<const _TZ_LargeObject*>(row.values[1]);
        if (lob->length >= 0) notes[current].assign(reinterpret_cast<const char*>(lob->data), size_t(lob->length));
      }
      last = SB_is_last(rb) != 0;
    }
    TZS_free_row_pointers(&row);
    SB_free(rb);
    return notes;
  }

  // Request 57 for row `id`, then request 51 for its note: the segments' bytes, after checking the total sent.
  std::string fetch_note(WorkerStream& ws, int32_t id) {
    char16_t* columns[] = {const_cast<char16_t*>(u"id"), const_cast<char16_t*>(u"note")};
    EXPECT_EQ(init_fetch_row(ws.channel(), ws.s, u"notes", id, 2, columns), 0) << s->log;
    EXPECT_EQ(send_fetch_row_data(ws.channel(), ws.s), 0);
    _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
    EXPECT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
    int16_t filters = 0;
    int32_t pending = 0;
    EXPECT_EQ(TZS_read_out_of_band_row(ws.client, &row, nullptr, 0, &filters, &pending), 0);
    // Text the client reads in its code page never comes inside the row: it is asked for.
    EXPECT_LT(static_cast<const _TZ_LargeObject*>(row.values[1])->length, 0);
    TZS_free_row_pointers(&row);
    EXPECT_EQ(send_blob_on_socket(ws.s, ws.channel(), 1), 0);
    EXPECT_EQ(ws.reply(), 0);
    std::string bytes;
    std::string segment(SB_CHUNK_MAX, '\0');
    for (int last = 0; !last;) {
      int len = 0;
      if (CH_read_blob_seg(ws.client, segment.data(), int(segment.size()), &len, &last) != 0) {
        ADD_FAILURE() << "no segment";
        break;
      }
      bytes.append(segment, 0, size_t(len));
    }
    int total = 0, flag = 0;
    EXPECT_EQ(CH_read_blob_end(ws.client, &total, &flag), 0);
    EXPECT_EQ(total, int(bytes.size()));
    EXPECT_EQ(flag, 1);
    return bytes;
  }

  UConverter* cp1252_ = nullptr;
};

TEST_F(TextToClients, AnOlderClientReadsTextInItsCodePage) {
  client(89102);
  WorkerStream ws(s->get());
  std::map<int32_t, std::string> notes = read_notes(ws);
  EXPECT_TRUE(notes[1] == kLong1252) << notes[1].size() << " bytes";
  EXPECT_EQ(notes[2], "caf\xe9");
  const std::string fetched = fetch_note(ws, 1);
  EXPECT_TRUE(fetched == kLong1252) << fetched.size() << " bytes";
  EXPECT_EQ(fetch_note(ws, 2), "caf\xe9");
}

TEST_F(TextToClients, ANewerClientReadsTheDatabasesText) {
  client(89103);
  WorkerStream ws(s->get());
  std::map<int32_t, std::string> notes = read_notes(ws);
  EXPECT_TRUE(notes[1] == kLongUtf8) << notes[1].size() << " bytes";
  EXPECT_EQ(notes[2], "caf\xc3\xa9");
}

// Executes the stream's query as a client does and decodes every row of every buffer (no large objects in
// chunks); each row to `take`. The code the last buffer carries in *end, its extended error in *xerr.
void read_rows(WorkerStream& ws, const std::function<void(const _TZ_RowPointers&)>& take, int* end,
               _DB_ExtendedError* xerr = nullptr) {
  *end = 0;
  SB_BUFFER* rb = nullptr;
  ASSERT_EQ(SB_init(SB_TYPE_RECEIVE, 0, 32768, 1, 0, ws.client, &rb), 0);
  _TZ_RowPointers row{ws.s->column_count, ws.s->columns, nullptr, nullptr};
  ASSERT_EQ(TZS_allocate_row_pointers(&row, 0), 0);
  for (bool last = false; !last;) {
    next_buffer(ws.channel(), ws.s);
    EXPECT_EQ(ws.reply(), 0);
    if (SB_receive_buffer(rb) != 0) {
      ADD_FAILURE() << "no buffer";
      break;
    }
    const void* data = nullptr;
    int n = 0;
    while (SB_get_row(rb, &data, &n) == 0) {
      int16_t filters = 0;
      int32_t pending = 0;
      int32_t results[4] = {0};
      EXPECT_EQ(TZS_decode_row(data, n, &row, results, 4, &filters, &pending), 0);
      take(row);
    }
    last = SB_is_last(rb) != 0;
    if (last) {
      _DB_ExtendedError kept{};
      EXPECT_EQ(SB_get_error(rb, end, &kept), 0);
      if (xerr != nullptr) *xerr = kept;
    }
  }
  TZS_free_row_pointers(&row);
  SB_free(rb);
}

// The west edge of a decoded shape, "-" for a null one.
std::string west(const _TZ_RowPointers& row, int column) {
  if (row.indicators[column] != TZ_IND_VALUE) return "-";
  TZS_ShapeSummary sum{};
  EXPECT_EQ(TZS_feature_summary(static_cast<const HxShape*>(row.values[column]), &sum), 0);
  return std::to_string(int(sum.extent[0]));
}

class ShapesToClients : public WorkerStreamDb {
 protected:
  void SetUp() override {
    WorkerStreamDb::SetUp();
    const _DB_ColumnDefinition cols[] = {worker_column(u"id", 2), worker_column(u"name", 5, 20)};
    ASSERT_EQ(table_create(s->get(), u"parcels", 2, cols, u""), 0) << s->log;
    ASSERT_EQ(layer_create(s->get(), &def.rec, 0, 0), 0) << s->log;
    // Parcels 4 and 5 have no row id (0, the row-id column's default), as rows another tool wrote into a table
    // without the key the layer gives its row ids.
    db.exec("ALTER TABLE " + schema() + ".parcels DROP CONSTRAINT parcels_pkey;"
            "INSERT INTO " + schema() + ".parcels (objectid, id, name, shape) SELECT CASE WHEN g < 4 THEN g ELSE 0 END,"
            " g, 'p' || g, ST_SetSRID(ST_MakePoint(g, g), 4326) FROM generate_series(1, 5) g");
    db.exec("CREATE TABLE " + schema() + ".owners (owner varchar(20), parcel integer);"
            "INSERT INTO " + schema() + ".owners VALUES ('ann', 1), ('bob', 2), ('cid', 2), ('dan', 2), ('eve', 3),"
            " ('fay', 4), ('gus', 5)");
  }
  WorkerLayerDef def{u"parcels", 0x2 | 0x10};
};

// A join repeats parcel 2 for three owners; parcels 4 and 5 follow each other without row ids.
TEST_F(ShapesToClients, AJoinThatRepeatsAFeatureSendsItWithEveryRow) {
  WorkerStream ws(s->get());
  TestSelect q({u"owners.owner", u"parcels.shape"}, {u"parcels", u"owners"}, u"parcels.id = owners.parcel",
               {u"ORDER BY owners.owner"});
  ASSERT_EQ(init_query(ws.s, q.get()), 0) << s->log;
  ASSERT_EQ(execute_stream(ws.channel(), ws.s), 0) << s->log;
  ASSERT_EQ(ws.reply(), 0);
  std::vector<std::string> got;
  int end = 0;
  read_rows(ws, [&](const _TZ_RowPointers& row) {
    got.push_back(narrow(static_cast<const char16_t*>(row.values[0])) + " " + west(row, 1));
  }, &end);
  EXPECT_EQ(end, 0) << s->log;
  EXPECT_EQ(got, (std::vector<std::string>{"ann 1", "bob 2", "cid 2", "dan 2", "eve 3", "fay 4", "gus 5"}));
}

// A row the shape library cannot test (GEOS refuses to relate an invalid stored polygon) ends the rows with its
// code in the last buffer, the row named in the extended error the client receives.
TEST_F(ShapesToClients, ARowTheExactTestCannotDecideReachesTheClientAsItsCode) {
  db.exec("INSERT INTO " + schema() + ".parcels (objectid, id, name, shape) VALUES (6, 6, 'p6', ST_GeomFromText("
          "'MULTIPOLYGON(((3 3, 6 3, 6 6, 3 6, 3 3)), ((5 5, 8 5, 8 8, 5 8, 5 5)))', 4326))");
  WorkerStream ws(s->get());
  TestSelect q({u"id", u"shape"}, {u"parcels"}, u"", {u"ORDER BY id"});
  ASSERT_EQ(init_query(ws.s, q.get()), 0) << s->log;
  auto* filters = static_cast<_TZ_SpatialFilter*>(std::calloc(1, sizeof(_TZ_SpatialFilter)));
  TZS_wstrncpy(filters->table, u"parcels", TZ_FILTER_TABLE_LEN - 1);
  TZS_wstrncpy(filters->column, u"shape", TZ_FILTER_COLUMN_LEN - 1);
  filters->filter_type = TZ_FILTER_SHAPE;
  filters->method = HX_SM_RELATION;
  filters->truth = 1;
  filters->relation = TZS_wstrdup(u"T********");
  ASSERT_EQ(HxShapeCreate(static_cast<const HxCoordRef*>(def.rec.coordref), &filters->shape), 0);
  const HxShapeEnvelope world{-100, -80, 100, 80};
  ASSERT_EQ(HxShapeGenerateRectangle(&world, filters->shape), 0);
  ASSERT_EQ(set_spatial_constraints(ws.s, 2, 1, filters), 0) << s->log;
  // The execution is answered 0; the first buffer, filled ahead, carries the failure.
  execute_stream(ws.channel(), ws.s);
  ASSERT_EQ(ws.reply(), 0);
  std::vector<int32_t> ids;
  int end = 0;
  _DB_ExtendedError xerr{};
  read_rows(ws, [&](const _TZ_RowPointers& row) { ids.push_back(*static_cast<const int32_t*>(row.values[0])); },
            &end, &xerr);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(end, TZS_map_shape_error_to_tze(HX_GEOS_FAILURE));
  EXPECT_NE(narrow(xerr.message).find("row 6"), std::string::npos) << narrow(xerr.message);
}

}  // namespace
