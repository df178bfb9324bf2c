// cursor_cache_dbtest.cpp: held cursors on a real connection (prepared once and executed again, the maximum
// shedding statements used once, the statistics at close) and the spatial cursor cache's bookkeeping: an
// entry saved by one stream, busy while that stream runs on it, idle again when the stream lets it go.
#include "core/cursor_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/layer_record.h"
#include "test_connection.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// Runs the held slot as its users do and answers the value read.
int run_held(_DB_InstanceRecord* conn, _DB_HeldCursor* slot, int32_t in) {
  static int32_t param;
  param = in;
  EXPECT_EQ(db_held_cursor_prepare(conn, slot, u"SELECT ?::int * 2", sizeof(int32_t)), 0);
  auto* out = static_cast<int32_t*>(slot->output);
  db_cli_reset_bind_params(&slot->stmt);
  EXPECT_EQ(db_cli_bind_by_pos(&slot->stmt, SQL_C_SLONG, SQL_INTEGER, 0, &param, 4, nullptr), 0);
  EXPECT_EQ(db_cli_define_by_pos(&slot->stmt, SQL_C_SLONG, out, 4, nullptr), 0);
  EXPECT_EQ(db_cli_execute_stmt(&slot->stmt, 1), 0);
  EXPECT_EQ(db_cli_fetch(&slot->stmt), 0);
  db_cli_close(&slot->stmt);
  db_cache_check_max_cursors(conn, slot);
  return *out;
}

}  // namespace

class CursorCacheDb : public ConnectedTest {};

TEST_F(CursorCacheDb, HeldCursorsArePreparedOnceAndExecutedAgain) {
  ASSERT_EQ(db_cache_init(conn.get()), 0);
  _DB_CursorCacheState* c = conn->cursor_cache;
  EXPECT_EQ(db_cache_max_cursors(conn.get()), DB_DEFAULT_MAX_CURSORS);  // no DBTUNE value here
  EXPECT_EQ(c->slot_count, DB_CURSOR_CACHE_SLOTS);
  EXPECT_EQ(c->cache_state, 2);
  PrepareCounter counter(conn.get());
  _DB_HeldCursor* slot = &c->held[DB_HC_DBMS_TIME];
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(run_held(conn.get(), slot, i), 2 * i);
  EXPECT_EQ(counter.prepares(), 1);
  EXPECT_EQ(slot->use_count, 5);
  EXPECT_EQ(c->cursors_used, 1);

  // With the maximum 0 a statement used once is released after its use and prepared again at the next; one
  // already used twice stays.
  c->max_cursors = 0;
  _DB_HeldCursor* once = &c->held[DB_HC_SEQUENCE_INCREMENT];
  EXPECT_EQ(run_held(conn.get(), once, 4), 8);
  EXPECT_EQ(once->held, 0);
  EXPECT_EQ(run_held(conn.get(), once, 5), 10);
  EXPECT_EQ(counter.prepares(), 3);
  EXPECT_EQ(once->held, 0);
  EXPECT_EQ(run_held(conn.get(), slot, 6), 12);
  EXPECT_EQ(slot->held, 1);
  EXPECT_EQ(counter.prepares(), 3);

  // The log-cursor switch releases a slot after each use.
  conn->log_cursor_off = 1;
  _DB_HeldCursor* log = &c->held[DB_HC_LOGFILE_QUERY];
  c->max_cursors = 80;
  run_held(conn.get(), log, 1);
  run_held(conn.get(), log, 1);
  db_cache_disable_held_cursor(conn.get(), log);
  EXPECT_EQ(log->held, 0);
  EXPECT_EQ(log->output, nullptr);

  _DB_EditCursor* edit = nullptr;
  ASSERT_EQ(db_cache_edit_get_by_id(conn.get(), 12, &edit), 0);
  _DB_EditCursor* again = nullptr;
  ASSERT_EQ(db_cache_edit_get_by_id(conn.get(), 12, &again), 0);
  EXPECT_EQ(edit, again);
  edit->adds_held = 1;
  edit->adds_uses = 3;

  conn.clear_log();
  db_cache_free(conn.get(), 1);
  EXPECT_EQ(conn->cursor_cache, nullptr);
  const std::string& log_text = conn.log();
  EXPECT_NE(log_text.find("Maximum Number of Cursors         80"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("Cached Select DBMS time Hits: 6"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("Cached Select Sequence Increment Hits"), std::string::npos);  // shed again
  EXPECT_EQ(log_text.find("Cached Logfile Query Hits"), std::string::npos);  // released: not listed
  EXPECT_NE(log_text.find("Table Reg [12]    A12: 3"), std::string::npos) << log_text;
}

TEST_F(CursorCacheDb, ASavedQueryIsBusyWhileItsStreamRunsAndIdleAfter) {
  ASSERT_EQ(db_cache_init(conn.get()), 0);
  _DB_LayerRecord layer{};
  layer.layer_id = 7;
  char16_t table[] = u"parcels";
  char16_t* tables[] = {table};
  _DB_ColumnDefinition cols[2] = {};
  cols[0].name[0] = u'a';
  cols[1].name[0] = u'b';
  auto make = [&](TestStream& s, const char16_t* statement = u"select a, b from \"parcels\"") {
    s->current_layer = &layer;
    s->query.search_set = 1;
    std::free(s->query.base_statement);
    s->query.base_statement = TZS_wstrdup(statement);
    s->attr.column_count = 2;
    std::free(s->attr.columns);
    s->attr.columns = static_cast<_DB_ColumnDefinition*>(std::malloc(sizeof cols));
    std::memcpy(s->attr.columns, cols, sizeof cols);
    s->attr.table_count = 1;
    s->attr.table_names = tables;
  };
  TestStream first(conn.get()), second(conn.get()), other(conn.get());
  make(first);
  make(second);
  ASSERT_EQ(db_cache_query_is_cacheable(first.get()), 1);
  _DB_CachedQuery* entry = nullptr;
  EXPECT_EQ(db_cache_query_scan(first.get(), &entry), -1);
  ASSERT_EQ(db_cache_add_query_to_cache(first.get()), 0);
  _DB_CursorCacheState* c = conn->cursor_cache;
  EXPECT_EQ(c->slots[0].layer_id, 7);
  EXPECT_EQ(c->misses, 1);
  // A second stream asking the same query while the first runs it neither takes nor adds an entry.
  EXPECT_EQ(db_cache_query_scan(second.get(), &entry), -1);
  EXPECT_NE(second->cache_flags & DB_STREAM_NO_CACHE, 0);
  EXPECT_EQ(db_cache_query_is_cacheable(second.get()), 0);
  // The first stream lets its handle go: the entry is idle and serves the next compatible stream.
  first->attr.table_names = nullptr;
  DB_stream_close(first.get(), 0, 0);
  make(other);
  ASSERT_EQ(db_cache_query_scan(other.get(), &entry), 0);
  EXPECT_EQ(entry, c->slots[0].first);
  EXPECT_EQ(entry->hits, 1);
  EXPECT_EQ(c->hits, 1);
  // A where clause the entry was saved without never matches, and a query with one is not cached at all.
  make(other, u"select a, b from \"parcels\" where (a > 1)");
  EXPECT_EQ(S_check_for_compatible_query(other.get(), entry), 0);
  char16_t where[] = u"a > 1";
  other->attr.where = where;
  EXPECT_EQ(db_cache_query_is_cacheable(other.get()), 0);
  other->attr.where = nullptr;
  for (TestStream* s : {&second, &other}) s->get()->attr.table_names = nullptr;
  conn.clear_log();
  db_cache_free(conn.get(), 1);
  EXPECT_NE(conn.log().find("Spatial Cursor Index [0] for Layer_id 7"), std::string::npos) << conn.log();
  EXPECT_NE(conn.log().find("Number of Active Cursors (1)"), std::string::npos);
  EXPECT_NE(conn.log().find("Cursor Hits: 1"), std::string::npos);
}
