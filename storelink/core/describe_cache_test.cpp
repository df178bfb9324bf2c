// describe_cache_test.cpp: the describe cache without a server: one-table selects described from the registered
// columns (select-all, pseudo columns, roles), lookups that hit or add, the where-clause test, growth, removal,
// the report and the session trace's figures, memory failures, and a stream's column definitions through the
// cache.
#include "core/describe_cache.h"
#include "core/describe_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/column_describe.h"
#include "core/db_stream.h"
#include "core/session_trace.h"
#include "test_connection.h"
#include "test_registry.h"
#include "test_stream.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// parcels (7): row ids kept by the system, a layer with a raster column.
const std::vector<TestRegistry::Column> kParcels = {
    {u"objectid", 2, 10, 0x1 | 0x2}, {u"name", 5, 20, 0x4}, {u"shape", 8, 0, 0x4}, {u"img", 9, 0, 0x4},
    {u"area", 4, 15, 0x4}};

// Drives the cache embedded in an offline connection, with column lists coming from a test
// registry instead of a server. SetUp wires connection, registry and cache together, the tests
// call the cache mostly through lookup(), and TearDown releases its memory. Tables added to the
// registry after Attach are visible to later lookups, so a test can register its own extra tables.
class DescribeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    TZS_wstrcpy(conn->current_user, u"pelmar");
    registry.add(u"parcels", 7, TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_LAYER | TZ_REG_RASTER, kParcels);
    registry.Attach(conn.get());
    cache().conn = conn.get();
    // owner points at the connection's own buffer rather than holding a copy, so a later change of
    // current_user would show through here.
    cache().owner = conn->current_user;
    ASSERT_EQ(db_describe_cache_init(&cache()), 0);
  }
  // Runs before the members are destroyed, so the connection and the log that receives the report
  // still exist. The report test has already freed the cache by then, so freeing again with slots
  // null has to work.
  void TearDown() override { db_describe_cache_free(&cache(), &log.log, 1); }

  _DB_DescribeCache& cache() { return conn->describe_cache; }
  // Looks a select up with the given ids (the first table's id alone by default).
  int lookup(const TestSelect& q, _DB_DescribeEntry** e, int mode = 0, std::vector<int> ids = {7}) {
    // ids runs parallel to the select's tables, so a join would need one id per table. A result of
    // 0 means *e is the serving entry, found or just added; -1 means the cache cannot describe the
    // select.
    return db_describe_cache_scan(&cache(), ids.data(), q.get(), mode, e);
  }
  // Searches the used slots and returns null when none holds the id. The result points into
  // cache().slots, so a test that keeps it must not make the cache grow meanwhile.
  const _DB_DescribeSlot* slot_of(int id) {
    for (int i = 0; i < cache().slots_used; ++i)
      if (cache().slots[i].registration_id == id) return &cache().slots[i];
    return nullptr;
  }
  // Counts the slot's first entry even when it holds no select, so an emptied slot would still
  // give 1.
  static int chain(const _DB_DescribeSlot* s) {
    int n = 0;
    for (const _DB_DescribeEntry* e = s->first; e != nullptr; e = e->next) ++n;
    return n;
  }

  // Declared before registry and log, so it is destroyed after them; the registry is attached to
  // it and the cache is part of its record.
  OfflineConnection conn;
  TestRegistry registry;
  LogCapture log;
};

TEST_F(DescribeCache, TheSameSelectIsFoundAgainAndOtherListsAddEntriesToTheSlot) {
  _DB_DescribeEntry* first = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"objectid", u"name"}, {u"parcels"}), &first), 0);
  EXPECT_EQ(first->hit, 0);
  _DB_DescribeEntry* again = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"OBJECTID", u"Name"}, {u"parcels"}), &again), 0);  // names compare case-blind
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->hit, 1);
  const _DB_DescribeSlot* slot = slot_of(7);
  ASSERT_NE(slot, nullptr);
  // Two lookups so far: the first made the entry and counted as a statement, the second found it
  // and counted as a hit.
  EXPECT_EQ(slot->hits, 1);
  EXPECT_EQ(slot->statements, 1);

  _DB_DescribeEntry* reordered = nullptr;
  _DB_DescribeEntry* longer = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name", u"objectid"}, {u"parcels"}), &reordered), 0);
  ASSERT_EQ(lookup(TestSelect({u"objectid", u"name", u"area"}, {u"parcels"}), &longer), 0);
  // Order and length both take part in the match: (objectid, name), (name, objectid) and
  // (objectid, name, area) make three entries. They share one slot because they select from the
  // same registration.
  EXPECT_NE(reordered, first);
  EXPECT_NE(longer, first);
  EXPECT_NE(longer, reordered);
  EXPECT_EQ(cache().slots_used, 1);
  EXPECT_EQ(slot->statements, 3);
  EXPECT_EQ(chain(slot), 3);
  EXPECT_EQ(cache().selects, 3);
  EXPECT_EQ(cache().joins, 0);
  // Each described from the registry in the item order.
  EXPECT_EQ(narrow(reordered->columns[0].name), "name");
  EXPECT_EQ(longer->described_count, 3);
  // The third item is area, registered with type 4. It comes fifth in kParcels, so the entry
  // follows the select's order and not the registry's.
  EXPECT_EQ(longer->columns[2].type, 4);
}

TEST_F(DescribeCache, SelectAllYieldsTheRegisteredColumnsInRegistryOrder) {
  // The spellings differ just in qualification, and pelmar is the connection's user, so they must
  // give the same five columns.
  for (const char16_t* item : {u"*", u"parcels.*", u"pelmar.parcels.*"}) {
    _DB_DescribeEntry* e = nullptr;
    ASSERT_EQ(lookup(TestSelect({item}, {u"parcels"}), &e), 0) << narrow(item);
    ASSERT_EQ(e->described_count, 5) << narrow(item);
    EXPECT_TRUE(e->flags & DB_DESC_SELECT_ALL);
    EXPECT_TRUE(e->flags & DB_DESC_ROWID_SELECTED);
    const char* names[] = {"objectid", "name", "shape", "img", "area"};
    // The lengths are fetch-buffer bytes or characters, not registered sizes: name is registered
    // with 20 and needs 21 for the terminator, while objectid is registered with 10 and is fetched
    // as a 4-byte integer. The C types are ODBC's: 4 long, -8 wide character, -2 binary, 8 double.
    // nulls follows flag 0x4, which objectid lacks.
    const int lengths[] = {4, 21, 4, 4, 8}, c_types[] = {4, -8, -2, 4, 8}, nulls[] = {0, 1, 1, 1, 1};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(narrow(e->columns[i].name), names[i]);
      EXPECT_EQ(e->buffer_lengths[i], lengths[i]) << names[i];
      EXPECT_EQ(e->c_types[i], c_types[i]) << names[i];
      EXPECT_EQ(e->columns[i].nulls, nulls[i]) << names[i];
      // objectid carries flags 0x1 and 0x2 and the table's row ids are kept by the system, which
      // gives 1; 3 marks a column that is no row id.
      EXPECT_EQ(e->columns[i].rowid_type, i == 0 ? 1 : 3) << names[i];
    }
    EXPECT_EQ(e->rowid_index, 0);
    EXPECT_EQ(narrow(e->rowid_name), "pelmar.parcels.objectid");
    EXPECT_EQ(e->shape_index, 2);
    EXPECT_EQ(e->raster_index, 3);
  }
  // A '*' inside a function call is no select-all; the registry cannot describe the call.
  _DB_DescribeEntry* e = nullptr;
  EXPECT_EQ(lookup(TestSelect({u"count(*)"}, {u"parcels"}), &e), -1);
}

TEST_F(DescribeCache, NamedItemsGetPseudoColumnsAndTheirRoles) {
  _DB_DescribeEntry* e = nullptr;
  // tz_row_id and the TZ_Area call are not in kParcels and need descriptions of their own.
  // objectid appears twice in different case, so the select also has a repeated item.
  ASSERT_EQ(lookup(TestSelect({u"tz_row_id", u"TZ_Area(shape)", u"name", u"shape", u"objectid", u"OBJECTID"},
                              {u"parcels"}),
                   &e),
            0);
  ASSERT_EQ(e->described_count, 6);
  EXPECT_EQ(e->columns[0].type, 2);  // the synthetic row id
  EXPECT_EQ(e->columns[0].size, 10);
  EXPECT_EQ(e->c_types[0], 4);
  EXPECT_EQ(e->columns[1].type, 4);  // an area: a nullable double
  EXPECT_EQ(e->columns[1].size, 19);
  EXPECT_EQ(e->columns[1].nulls, 1);
  EXPECT_EQ(e->shape_index, 3);
  EXPECT_EQ(e->rowid_index, 5);  // the later of the two positions
  // Compared as a whole value, so a stray DB_DESC_SELECT_ALL, DB_DESC_STATE_ID or
  // DB_DESC_SHAPE_ALIASED would fail the test too.
  const int expected = DB_DESC_FUNCTION | DB_DESC_SAME_ITEMS | DB_DESC_ROWID_TWICE | DB_DESC_ROWID_SELECTED;
  EXPECT_EQ(e->flags, expected);

  // The state id is a column only in state-id mode, and an entry made without that mode does not serve it.
  EXPECT_EQ(lookup(TestSelect({u"name", u"tze_state_id"}, {u"parcels"}), &e), -1);
  // The same text is asked in two modes: plain is made first, and the state-id lookup must add a
  // second entry instead of returning it.
  _DB_DescribeEntry* plain = nullptr;
  _DB_DescribeEntry* state = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &plain), 0);
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &state, DB_DESCRIBE_STATE_ID_MODE), 0);
  EXPECT_NE(state, plain);
  EXPECT_TRUE(state->flags & DB_DESC_STATE_ID);
  for (int int64_types : {0, 1}) {
    conn->int64_types = int64_types;
    std::vector<std::u16string> items = {u"TZE_STATE_ID"};
    if (int64_types) items.push_back(u"name");  // another select: the first is cached as it was described
    ASSERT_EQ(lookup(TestSelect(items, {u"parcels"}), &e, DB_DESCRIBE_STATE_ID_MODE), 0);
    // The reported type follows int64_types, 11 with it and 4 without, while the fetch form stays
    // the same: 8 bytes as SQL_C_SBIGINT (-25).
    EXPECT_EQ(e->columns[0].type, int64_types ? 11 : 4);
    EXPECT_EQ(e->buffer_lengths[0], 8);
    EXPECT_EQ(e->c_types[0], -25);
  }
}

TEST_F(DescribeCache, WhatTheRegistryCannotDescribeIsLeftToTheServer) {
  // id could be described, so body alone makes the notes selects fail; * fails as well because it
  // expands to both columns.
  registry.add(u"notes", 9, 0, {{u"body", 15, 0, 0x4}, {u"id", 2, 10, 0}});  // 15: no fetch form here
  struct Case {
    std::vector<std::u16string> items;
    std::u16string table;
    int id;
  };
  // name is registered, yet one unknown item beside it refuses the whole select.
  const Case cases[] = {{{u"name", u"nope"}, u"parcels", 7},
                        {{u"name || 'x'"}, u"parcels", 7},
                        {{u"body"}, u"notes", 9},
                        {{u"*"}, u"notes", 9}};
  for (const Case& c : cases) {
    _DB_DescribeEntry* e = nullptr;
    EXPECT_EQ(lookup(TestSelect(c.items, {c.table}), &e, 0, {c.id}), -1) << narrow(c.items[0].c_str());
    EXPECT_EQ(e, nullptr);
  }
  // A refused select must not claim a slot for its table, or the report would count tables that
  // hold nothing.
  EXPECT_EQ(cache().slots_used, 0);
  EXPECT_EQ(cache().selects, 0);
  // In a slot that exists the chain stays as it was.
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  EXPECT_EQ(lookup(TestSelect({u"nope"}, {u"parcels"}), &e), -1);
  EXPECT_EQ(chain(slot_of(7)), 1);
  EXPECT_EQ(slot_of(7)->statements, 1);
}

TEST_F(DescribeCache, TheShapeColumnInTheWhereClauseDecidesWhichEntryServes) {
  // Each select asked twice is served by one entry: the mark is set from the same reading the match uses,
  // also when the shape column itself is not selected.
  struct Case {
    std::u16string where;
    bool aliased;
  };
  // The clauses alternate between plain and aliased, so the third and fourth must go back to
  // entries made by the first and second. SHAPE.len matches the registered name shape because the
  // comparison ignores case.
  const Case cases[] = {{u"", false}, {u"shape.area > 5", true}, {u"name = 'x'", false}, {u"SHAPE.len < 3", true}};
  std::vector<_DB_DescribeEntry*> seen;
  for (const Case& c : cases) {
    _DB_DescribeEntry* e = nullptr;
    _DB_DescribeEntry* again = nullptr;
    ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}, c.where), &e), 0);
    ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}, c.where), &again), 0);
    EXPECT_EQ(again, e) << narrow(c.where.c_str());
    EXPECT_EQ((e->flags & DB_DESC_SHAPE_ALIASED) != 0, c.aliased) << narrow(c.where.c_str());
    seen.push_back(e);
  }
  // No where clause and a plain where clause share the unmarked entry; both aliased wheres the marked one.
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(seen[3], seen[1]);
  EXPECT_NE(seen[1], seen[0]);
  EXPECT_EQ(chain(slot_of(7)), 2);

  // The test itself: S = a registered shape column, W = a where clause, F = the entry's mark, A = the shape
  // column named with '.' in the where clause.
  registry.add(u"plain", 8, 0, {{u"name", 5, 20, 0x4}});
  struct Check {
    const char16_t* table;
    const char16_t* where;
    int flags;
    int fits;
  };
  // The answer is (no S, or no W, or A equals F) and (W, or not F). For parcels with shape.x > 1
  // and no mark, A is 1 and F is 0, so the first part fails and the entry does not fit; with the
  // mark both parts hold. For plain, S is 0, so a where clause alone is enough.
  const Check checks[] = {{u"parcels", u"", 0, 1},           {u"parcels", u"", DB_DESC_SHAPE_ALIASED, 0},
                          {u"parcels", u"shape.x > 1", 0, 0}, {u"parcels", u"shape.x > 1", DB_DESC_SHAPE_ALIASED, 1},
                          {u"parcels", u"name = 1", 0, 1},    {u"parcels", u"name = 1", DB_DESC_SHAPE_ALIASED, 0},
                          {u"plain", u"shape.x > 1", 0, 1},   {u"plain", u"", DB_DESC_SHAPE_ALIASED, 0},
                          {u"plain", u"x = 1", DB_DESC_SHAPE_ALIASED, 1}, {u"unknown", u"", 0, 1},
                          {u"unknown", u"shape.x > 1", 0, 1}, {u"unknown", u"", DB_DESC_SHAPE_ALIASED, 0}};
  for (const Check& c : checks) {
    // Zeroed apart from flags, the one field of the entry that db_check_desc_properties reads.
    _DB_DescribeEntry entry{};
    entry.flags = c.flags;
    TestSelect q({u"name"}, {c.table}, c.where);
    EXPECT_EQ(db_check_desc_properties(&cache(), q.get(), &entry), c.fits)
        << narrow(c.table) << " / " << narrow(c.where) << " / " << c.flags;
  }
}

TEST_F(DescribeCache, OnlyKeysetTablesMayJoinUnregistered) {
  struct Case {
    const char16_t* table;
    int result;
  };
  // The accepted names begin with keyset_ in either case, also behind an owner. keyset and keysets
  // lack the underscore, and parcels is refused although it is registered.
  const Case cases[] = {{u"keyset_12", 0}, {u"KEYSET_3", 0},  {u"bob.Keyset_9", 0},
                        {u"keysets", -1},  {u"parcels", -1}, {u"keyset", -1}};
  for (const Case& c : cases) {
    // Starts at 5 so that an id left alone can be told from the -1 stored for an accepted table.
    int id = 5;
    EXPECT_EQ(db_desc_cache_verify_tables(&cache(), c.table, &id), c.result) << narrow(c.table);
    EXPECT_EQ(id, c.result == 0 ? -1 : 5) << narrow(c.table);
  }
}

TEST_F(DescribeCache, The201stTableGrowsTheCacheTo400Slots) {
  for (int id = 100; id < 301; ++id) registry.add(u"t" + u16(std::to_string(id)), id, 0, {{u"x", 2, 10, 0}});
  for (int id = 100; id < 301; ++id) {
    _DB_DescribeEntry* e = nullptr;
    ASSERT_EQ(lookup(TestSelect({u"x"}, {u"t" + u16(std::to_string(id))}), &e, 0, {id}), 0) << id;
    // Ids 100 to 299 fill the first 200 slots, so the capacity is still 200 after id 299. Id 300
    // is the 201st table and finds no room, which doubles the capacity.
    EXPECT_EQ(cache().capacity, id < 300 ? 200 : 400) << id;
  }
  EXPECT_EQ(cache().slots_used, 201);
  EXPECT_EQ(cache().slots[200].registration_id, 300);
  _DB_DescribeEntry* e = nullptr;
  // Slots filled before the growth must keep their place and their entries: t100 is still in slot
  // 0, and its second lookup is a hit.
  ASSERT_EQ(lookup(TestSelect({u"x"}, {u"t100"}), &e, 0, {100}), 0);
  EXPECT_EQ(cache().slots[0].hits, 1);
}

TEST_F(DescribeCache, RemovingARegistrationEmptiesItsSlotForReuse) {
  registry.add(u"roads", 8, 0, {{u"id", 2, 10, 0}});
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"area"}, {u"parcels"}), &e), 0);
  _DB_DescribeEntry* road = nullptr;
  // roads takes slot 1, so removing parcels from slot 0 has a neighbour that it must not disturb.
  ASSERT_EQ(lookup(TestSelect({u"id"}, {u"roads"}), &road, 0, {8}), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(db_describe_cache_remove_reg_id(&cache(), 7), 0);
  EXPECT_EQ(db_describe_cache_remove_reg_id(&cache(), 99), 0);  // nothing holds it: nothing printed
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Selects[2] counts the name and area entries that the slot held when it was emptied.
  EXPECT_EQ(printed, "\nDescribe Cache Remove Table Reg [7]   \t   Selects[2]\n");
  const _DB_DescribeSlot& freed = cache().slots[0];
  EXPECT_EQ(freed.registration_id, 0);
  EXPECT_EQ(freed.hits, 0);
  EXPECT_EQ(freed.statements, 0);
  // The first entry stays allocated as an empty shell while the chained area entry is gone, so
  // code that reads slot.first needs no null check for a freed slot.
  EXPECT_EQ(freed.first->next, nullptr);
  EXPECT_EQ(freed.first->item_count, 0);
  EXPECT_EQ(freed.first->columns, nullptr);
  // The other table's entry still answers; the table comes back into the lowest free slot.
  ASSERT_EQ(lookup(TestSelect({u"id"}, {u"roads"}), &e, 0, {8}), 0);
  EXPECT_EQ(e, road);
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  // parcels is filled into the emptied entry of slot 0, so two slots are in use afterwards and not
  // three.
  EXPECT_EQ(e, cache().slots[0].first);
  EXPECT_EQ(cache().slots_used, 2);
}

TEST_F(DescribeCache, TheReportAtCloseCountsSlotsSelectsAndHits) {
  const std::string head =
      "\nDescribe Cache...\n\n\tCache Size............................. 200\n"
      "\n\tNumber of Table Objects Cached          (%d)\n\n\tNumber of Selects Cached                (%d)\n"
      "\n\tNumber of Joins Cached (DBMS-described) (0)\n"
      "\n\t\t\t\tCached     Cached\n\t\t\t\t Hits    Statements\n\t\t\t       ---------------------\n";
  const std::string tail = "\n    SELECT's DBMS Described: [0][0]\n\n";
  auto expected = [&](int tables, int selects, const std::string& lines) {
    char buf[512];
    // head serves as the format and holds exactly two %d; the slot lines and the tail are appended
    // after formatting, so they are not read as a format.
    std::snprintf(buf, sizeof buf, head.c_str(), tables, selects);
    return buf + lines + tail;
  };
  // Frees the cache that SetUp made. The init below is not preceded by new conn and owner values,
  // so freeing must leave both in place for the lookups that follow.
  db_describe_cache_free(&cache(), &log.log, 1);
  EXPECT_EQ(log.text, expected(0, 0, ""));  // an empty cache: zeros and no slot lines

  log.text.clear();
  ASSERT_EQ(db_describe_cache_init(&cache()), 0);
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"area"}, {u"parcels"}), &e), 0);
  db_describe_cache_free(&cache(), &log.log, 1);
  // Of three lookups, name is added, name is found, and area is added: one hit and two statements
  // for table 7.
  EXPECT_EQ(log.text, expected(1, 2, "\n\tTable Reg [7]   \t   1         2\n"));
  EXPECT_EQ(cache().slots, nullptr);
}

TEST_F(DescribeCache, TheSessionTraceTakesTheCachesFiguresAtClose) {
  registry.add(u"roads", 8, 0, {{u"id", 2, 10, 0}});
  _DB_DescribeEntry* e = nullptr;
  ASSERT_EQ(lookup(TestSelect({u"name", u"area"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"name", u"area"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"*"}, {u"parcels"}), &e), 0);
  ASSERT_EQ(lookup(TestSelect({u"id"}, {u"roads"}), &e, 0, {8}), 0);
  ASSERT_EQ(lookup(TestSelect({u"id"}, {u"roads"}), &e, 0, {8}), 0);
  auto* trace = static_cast<_DB_SessionTrace*>(std::calloc(1, sizeof(_DB_SessionTrace)));
  // Set by hand because the lookups above ran without a trace; for a stream,
  // db_describe_cache_get_select_info does the counting.
  trace->desc_hits = 2;  // as the lookups counted them
  conn->trace = trace;
  S_set_session_trace_info(conn.get());
  EXPECT_EQ(trace->desc_tables, 2);
  EXPECT_EQ(trace->total_desc_misses, 2);
  EXPECT_EQ(trace->desc_hits, 2);
  // Sums the described columns of the three entries: name and area give 2, * expands to 5, id
  // gives 1. The two repeated lookups add nothing.
  EXPECT_EQ(trace->desc_columns, 2 + 5 + 1);
  // The connection outlives this block, so the pointer is cleared before the memory goes; TearDown
  // would otherwise run with a dangling trace.
  conn->trace = nullptr;
  std::free(trace);
}

TEST_F(DescribeCache, MemoryRunningOutWhileFillingLeavesNothingBehind) {
  _DB_DescribeEntry* e = nullptr;
  // The argument is the number of allocations that still succeed before one fails, so 1 lets the
  // copy of name through and stops at area.
  TZS_test_fail_alloc_after(1);  // the second item copy fails
  EXPECT_EQ(lookup(TestSelect({u"name", u"area"}, {u"parcels"}), &e), TZE_OUT_OF_SVMEM);
  EXPECT_EQ(cache().slots_used, 0);
  // The half-filled entry must be emptied again, because the next lookup for a new table fills
  // this same slot.
  EXPECT_EQ(cache().slots[0].first->item_count, 0);
  // The injected failure is not switched off first, so this lookup relies on it striking once.
  ASSERT_EQ(lookup(TestSelect({u"name"}, {u"parcels"}), &e), 0);
  TZS_test_fail_alloc_after(0);  // an entry appended to the slot
  EXPECT_EQ(lookup(TestSelect({u"area"}, {u"parcels"}), &e), TZE_OUT_OF_SVMEM);
  // The failed entry must be neither linked nor counted; the one for name stays alone in the
  // chain.
  EXPECT_EQ(chain(slot_of(7)), 1);
  EXPECT_EQ(slot_of(7)->statements, 1);
  // Leaves no failure pending for tests that run later in the same process.
  TZS_test_fail_alloc_after(-1);
}

TEST_F(DescribeCache, AStreamLooksItsSelectUpByRegistrationIds) {
  TestStream s(conn.get());
  registry.add(u"owners", 8, 0, {{u"who", 5, 20, 0x4}});
  auto* trace = static_cast<_DB_SessionTrace*>(std::calloc(1, sizeof(_DB_SessionTrace)));
  conn->trace = trace;
  s->describe_mode = DB_DESCRIBE_STATE_ID_MODE;
  TestSelect q({u"name"}, {u"parcels"});
  ASSERT_EQ(db_describe_cache_get_select_info(s.get(), q.get()), 0);
  auto* entry = static_cast<_DB_DescribeEntry*>(s->describe_entry);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->flags & DB_DESC_STATE_ID);
  EXPECT_EQ(s->describe_mode, 0);  // the mode serves one lookup
  EXPECT_EQ(entry->table_ids[0], 7);
  // The mode is 0 again by now, yet the state-id entry serves the plain select. The reverse does
  // not hold: an entry made without the mode is passed over by a state-id lookup.
  ASSERT_EQ(db_describe_cache_get_select_info(s.get(), q.get()), 0);
  EXPECT_EQ(s->describe_entry, entry);
  // Not cached: an unregistered table alone, or joined when it is no keyset table.
  const TestSelect alone({u"x"}, {u"nothere"});
  // nothere has no registration and its name does not begin with keyset_, so resolving the ids
  // fails before the cache is scanned.
  const TestSelect joined({u"name"}, {u"parcels", u"nothere"});
  for (const TestSelect* q2 : {&alone, &joined}) {
    EXPECT_EQ(db_describe_cache_get_select_info(s.get(), q2->get()), -1);
    EXPECT_EQ(s->describe_entry, nullptr);
  }
  EXPECT_EQ(cache().slots_used, 1);
  // Two served and two refused lookups make four describes. desc_hits counts the two that ended
  // with an entry, including the first, which had to make it.
  EXPECT_EQ(trace->describes, 4);
  EXPECT_EQ(trace->desc_hits, 2);
  conn->trace = nullptr;
  std::free(trace);
}

TEST_F(DescribeCache, ColumnDefinitionsOfAStreamComeThroughTheCacheForPseudoColumns) {
  TestStream s(conn.get());
  _DB_LayerRecord* layer = reinterpret_cast<_DB_LayerRecord*>(0x1000);  // only its address is handed on
  s->current_layer = layer;
  _TZ_Registration reg{};
  // reg is handed on just to the server describe, which this path does not reach.
  reg.object_flags = TZ_REG_LAYER;
  const char16_t* names[] = {u"name", u"tz_row_id", u"shape"};  // tz_row_id is in no registered list
  // The first round makes the cache entry and the second finds it, which the closing checks see as
  // one statement and one hit.
  for (int round = 0; round < 2; ++round) {
    _DB_ColumnDefinition* defs = nullptr;
    _DB_LayerRecord** layers = nullptr;
    ASSERT_EQ(DB_table_get_column_defs(conn.get(), s.get(), u"parcels", &reg, 3, names, &defs, &layers), 0);
    EXPECT_EQ(defs[0].type, 5);
    EXPECT_EQ(defs[1].type, 2);
    EXPECT_EQ(defs[2].type, 8);
    EXPECT_EQ(layers[2], layer);
    EXPECT_EQ(layers[0], nullptr);
    ASSERT_NE(s->attr.buffer_lengths, nullptr);
    // 21 is the cache's length, 20 characters of name plus a terminator. The registry branch would
    // have stored the registered size 20, so this also shows which source answered.
    EXPECT_EQ(s->attr.buffer_lengths[0], 21);
    EXPECT_EQ(s->attr.c_types[1], 4);
    EXPECT_EQ(s->attr.c_types[2], -2);
    EXPECT_EQ(s->feat.shape_column, 2);
    EXPECT_EQ(s->attr.table_count, 0);  // the stream keeps no select of the caller's names
    // The two arrays belong to the caller, so each round frees its own pair; the length and type
    // buffers stay with the stream.
    std::free(defs);
    std::free(layers);
  }
  EXPECT_EQ(slot_of(7)->statements, 1);
  EXPECT_EQ(slot_of(7)->hits, 1);
  // Removes the made-up address before s is destroyed, so nothing in its teardown can follow it.
  s->current_layer = nullptr;
}

}  // namespace
