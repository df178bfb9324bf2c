// layer_cache_test.cpp: the layer cache without a database: creation and growth by blocks, insertion and the
// matching rules, update by id and date, removal and slot reuse, table equality, the derived rounding values.
#include "core/layer_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/layer_coordref.h"
#include "hx/hx.h"
#include "test_stream.h"
#include "tze/tze_string.h"

using pelmar::testing::OfflineConnection;

namespace {

// A loaded record of the connection's own user (its privileges need no query).
struct Loaded {
  _DB_LayerRecord rec{};
  Loaded(int id, const char16_t* table, const char16_t* owner = u"pelmar") {
    EXPECT_EQ(db_coordref_create(&rec.coordref), 0);
    rec.layer_id = id;
    rec.cdate = 100 + id;
    TZS_wstrncpy(rec.database_name, u"db", 31);
    TZS_wstrncpy(rec.owner, owner, 31);
    TZS_wstrncpy(rec.table_name, table, 159);
    TZS_wstrncpy(rec.spatial_column, u"shape", 31);
    rec.minimum_id = 5;
  }
  ~Loaded() { db_layer_record_free_coordrefs(&rec); }
};

std::u16string name(int id) {
  std::u16string s = u"t";
  for (char c : std::to_string(id)) s += char16_t(c);
  return s;
}

struct Cache {
  OfflineConnection offline;
  _DB_InstanceRecord* conn = offline.get();
  explicit Cache(int n) {
    TZS_wstrncpy(conn->current_user, u"pelmar", 7);
    EXPECT_EQ(db_layers_cache_create(conn, n), 0);
  }
  ~Cache() { db_free_layers_cache(conn); }
  _DB_LayerCache* c() { return conn->layer_cache; }
  int records() {
    int n = 0;
    for (int i = 0; i < c()->capacity; ++i) n += c()->records[i] != nullptr;
    return n;
  }
  _DB_LayerRecord* insert(Loaded& l) {
    _DB_LayerRecord* out = nullptr;
    EXPECT_EQ(db_layer_cache_copy(conn, nullptr, &l.rec, &out, 1), 0);
    return out;
  }
};

TEST(LayerCache, CreationAndGrowthByBlocksOfFive) {
  Cache small(3);
  EXPECT_EQ(small.c()->capacity, 5);
  EXPECT_EQ(small.records(), 5);
  EXPECT_EQ(small.c()->used, 0);
  for (int id = 1; id <= 6; ++id) {
    Loaded l(id, name(id).c_str());
    ASSERT_NE(small.insert(l), nullptr);
  }
  EXPECT_EQ(small.c()->used, 6);
  EXPECT_EQ(small.c()->capacity, 10);
  EXPECT_EQ(small.records(), 10);
  EXPECT_EQ(small.c()->blocks, 2);

  Cache big(37);
  EXPECT_EQ(big.c()->capacity, 37);
  EXPECT_EQ(big.records(), 5);
  for (int id = 1; id <= 36; ++id) {
    Loaded l(id, name(id).c_str());
    ASSERT_NE(big.insert(l), nullptr);
  }
  // The 36th record needs an eighth block, which passes the array of 37: it grows to 40.
  EXPECT_EQ(big.c()->blocks, 8);
  EXPECT_EQ(big.c()->capacity, 40);
}

TEST(LayerCache, CapacityAboveTheBlocksIsUsedBeforeReallocating) {
  Cache big(37);
  _DB_LayerRecord** array = big.c()->records;
  for (int id = 1; id <= 35; ++id) {
    Loaded l(id, name(id).c_str());
    ASSERT_NE(big.insert(l), nullptr);
  }
  EXPECT_EQ(big.c()->blocks, 7);
  EXPECT_EQ(big.c()->capacity, 37);
  EXPECT_EQ(big.c()->records, array);  // no reallocation yet
}

TEST(LayerCache, InsertMatchesByNamesOrIdAndUpdateByIdAndDate) {
  Cache cache(0);
  Loaded a(1, u"roads");
  _DB_LayerRecord* slot = cache.insert(a);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->privileges, 30);
  EXPECT_NE(slot->coordref, a.rec.coordref);  // the slot keeps its own references
  // The same names (owner in another case) or the same id: the cached slot, not a second one.
  Loaded same_names(2, u"roads", u"PELMAR");
  EXPECT_EQ(cache.insert(same_names), slot);
  Loaded same_id(1, u"other");
  EXPECT_EQ(cache.insert(same_id), slot);
  EXPECT_EQ(cache.c()->used, 1);
  // db_are_tables_equal compares owner and table by the name rule, the databases exactly.
  EXPECT_EQ(db_are_tables_equal(u"pelmar", u"roads", u"db", u"PELMAR", u"roads", u"db"), 1);
  EXPECT_EQ(db_are_tables_equal(u"pelmar", u"roads", u"db", u"\"PELMAR\"", u"roads", u"db"), 0);
  EXPECT_EQ(db_are_tables_equal(u"pelmar", u"\"Roads\"", u"db", u"pelmar", u"roads", u"db"), 0);
  EXPECT_EQ(db_are_tables_equal(u"pelmar", u"roads", nullptr, u"pelmar", u"roads", u""), 1);
  EXPECT_EQ(db_are_tables_equal(u"pelmar", u"roads", u"db", u"pelmar", u"roads", u""), 0);

  // A renamed table with the same id and date updates the slot in place.
  Loaded renamed(1, u"streets");
  renamed.rec.cdate = a.rec.cdate;
  _DB_LayerRecord* out = nullptr;
  ASSERT_EQ(db_layer_cache_copy(cache.conn, nullptr, &renamed.rec, &out, 0), 0);
  EXPECT_EQ(out, slot);
  EXPECT_EQ(std::u16string(slot->table_name), u"streets");
  // Another date and names: no match, nothing changed.
  Loaded stranger(1, u"lanes");
  stranger.rec.cdate = 999;
  ASSERT_EQ(db_layer_cache_copy(cache.conn, nullptr, &stranger.rec, &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(db_is_table_cached(cache.conn, u"", u"pelmar", u"streets", u"SHAPE"), 1);
  EXPECT_EQ(db_is_table_cached(cache.conn, u"db2", u"pelmar", u"streets", u"shape"), 0);
}

TEST(LayerCache, RemovalFreesTheSlotForReuse) {
  Cache cache(0);
  Loaded l1(1, u"a"), l2(2, u"b"), l3(3, u"c"), l4(4, u"d"), l5(5, u"e");
  for (Loaded* l : {&l1, &l2, &l3, &l4}) cache.insert(*l);
  _DB_LayerRecord* third = cache.c()->records[2];
  EXPECT_EQ(db_remove_cached_layer(cache.conn, 3), 0);
  EXPECT_EQ(cache.c()->used, 4);
  EXPECT_EQ(third->layer_id, -1);
  EXPECT_EQ(third->minimum_id, 1);
  EXPECT_EQ(cache.c()->stamps[2], 0);
  EXPECT_EQ(cache.insert(l5), third);  // the free slot is taken first
  EXPECT_EQ(db_remove_cached_layer(cache.conn, 4), 0);
  EXPECT_EQ(cache.c()->used, 3);
  EXPECT_EQ(db_remove_cached_layer(cache.conn, 99), 0);
  EXPECT_EQ(cache.c()->used, 3);
}

TEST(LayerCache, DerivedValuesFollowTheUnits) {
  struct Case {
    double units;
    double rounding;
  } cases[] = {{1000, HxsCalcCRound(1000)}, {1, HxsCalcCRound(1)}, {0.5, 0.0}, {0, 0.0}, {NAN, 0.0}};
  void* cr = nullptr;
  ASSERT_EQ(db_coordref_create(&cr), 0);
  for (const Case& k : cases) {
    DB_LayerSref v{0, 0, k.units, 0, k.units, 0, k.units, 0, 0, 0, 1, 0};
    db_coordref_set_values(cr, &v);
    DB_CoordrefDerived d{};
    db_coordref_get_derived(cr, &d);
    EXPECT_EQ(d.xy_round, k.rounding) << k.units;
    EXPECT_EQ(d.xy_half, k.rounding == 0.0 ? 0.0 : HxsCalcHalfSU(k.rounding)) << k.units;
    EXPECT_EQ(d.z_round, d.xy_round);
    EXPECT_EQ(d.m_half, d.xy_half);
  }
  // A text longer than srtext is refused, never cut.
  std::string text(DB_SRTEXT_LEN, 'x');
  EXPECT_EQ(db_coordref_set_text(cr, text.c_str()), -66);
  text.resize(DB_SRTEXT_LEN - 1);
  EXPECT_EQ(db_coordref_set_text(cr, text.c_str()), 0);
  EXPECT_EQ(std::string(db_coordref_text(cr)).size(), size_t(DB_SRTEXT_LEN - 1));
  db_coordref_free(&cr);
  EXPECT_EQ(cr, nullptr);
}

}  // namespace
