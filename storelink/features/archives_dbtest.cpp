// archives_dbtest.cpp: a history table made beside a versioned table, filled as a state shows the table, the
// edits of state ranges archived into it (rows closed and new versions added), and the tze_archives row read and
// deleted; the refusals of another database and an unknown keyword.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/raster_column_cache.h"
#include "core/xml_column_cache.h"
#include "features/archives.h"
#include "features/lineage_strings.h"
#include "schema/dbtune.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "test_deadline.h"
#include "test_raster.h"
#include "test_versioned_table.h"
#include "tze/tze_errors.h"
#include "versions/registry.h"

using namespace pelmar::testing;

namespace {

constexpr int kHistory = 8;

// The versioned "parcels" (rows 1..4, values 10..40) and its history table "parcels_h" (with its own row ids
// "hist_id", registration 8) made by the layer, not yet filled.
struct Fixture {
  // raster: the table and its adds table get a raster column "img" first, which the history table copies.
  explicit Fixture(bool raster = false) {
    for (int r = 1; r <= 4; ++r) v.insert_base(r, r * 10);
    if (raster) {
      v.exec(u"ALTER TABLE " + v.B + u" ADD COLUMN img integer");
      v.exec(u"ALTER TABLE " + v.A + u" ADD COLUMN img integer");
    }
    history_name = v.user + u".parcels_h";
    EXPECT_EQ(DB_archive_create_history(v.conn.get(), &v.reg, history_name.c_str(), u"valid_from", u"valid_to"), 0)
        << narrow(v.conn->xerr.message);
    v.exec(u"ALTER TABLE \"" + v.user + u"\".parcels_h ADD COLUMN hist_id integer NOT NULL");
    hist = v.reg;
    hist.registration_id = kHistory;
    TZS_wstrcpy(hist.table_name, u"parcels_h");
    TZS_wstrcpy(hist.rowid_column, u"hist_id");
    hist.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_HISTORY;
    EXPECT_EQ(DB_sp_registry_def_insert(v.conn.get(), &hist), 0) << narrow(v.conn->xerr.message);
    EXPECT_EQ(DBS_generator_create(v.conn.get(), DBS_GENERATOR_ROWID, &hist, 1), 0) << narrow(v.conn->xerr.message);
    TZS_wstrcpy(info.archiving_table, (v.user + u".parcels").c_str());
    TZS_wstrcpy(info.history_table, history_name.c_str());
    TZS_wstrcpy(info.from_date_column, u"valid_from");
    TZS_wstrcpy(info.to_date_column, u"valid_to");
    TZS_wstrcpy(info.rowid_column, u"hist_id");
  }

  // The registration reads, keyword reads and raster reads keep their statements and caches in the connection.
  ~Fixture() {
    db_registration_lookup_release(v.conn.get());
    db_dbtune_release_caches(v.conn.get());
    db_rastercolumn_cache_free(v.conn.get());
    db_raster_release(v.conn.get());
  }

  // The history started at state `state`: its archive time.
  int64_t start_history(int64_t state) {
    EXPECT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &hist, &info, state), 0)
        << narrow(v.conn->xerr.message);
    EXPECT_EQ(db_commit_ddlsql(v.conn.get()), 0);
    _TZ_ArchiveInfo got{};
    EXPECT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), 0);
    return got.archive_date;
  }

  // The history rows open at time t: id -> val.
  Rows open_at(int64_t t) {
    Rows out;
    db::Statement st(v.conn.get());
    const U16 at = u"CAST(to_timestamp(?) AS timestamp(0))";
    st.prepare(u"SELECT id, val FROM \"" + v.user + u"\".parcels_h WHERE valid_from <= " + at + u" AND valid_to > " +
               at);
    st.bind(t).bind(t);
    EXPECT_EQ(st.for_each_row([&] {
      EXPECT_EQ(out.count(st.int32(1)), 0u) << "two open versions of row " << st.int32(1) << " at " << t;
      out[st.int32(1)] = st.int32(2);
      return 0;
    }), 0) << narrow(v.conn->xerr.message);
    return out;
  }
  std::string count(const std::string& where = "true") {
    return v.db.query("SELECT count(*) FROM \"" + narrow(v.user.c_str()) + "\".parcels_h WHERE " + where).at(0);
  }

  // The three subqueries of an archive run of the edits between two states, freed with the record.
  struct Run {
    _DB_LineageSubquery sq[3] = {};
    int status = 0;
    ~Run() {
      for (auto& q : sq) std::free(q.text);
    }
  };
  void prepare(int64_t earlier, int64_t later, Run* run) {
    _TZ_StateInfo state = v.state(later);
    for (auto& q : run->sq) {
      q.bind = 1;
      if (run->status == 0) run->status = DB_state_partial_sublineage_subquery(v.conn.get(), &state, earlier, &q);
    }
    db_lineage_free(state.lineage);
  }
  // The run on connection `conn` at time `when`, committed there.
  int archive(const Run& run, time_t when, _DB_InstanceRecord* conn) {
    int status = run.status;
    if (status == 0) status = DB_registered_table_archive_table(conn, &v.reg, when, run.sq);
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return status;
  }
  // Archives the edits between two states at time `when`.
  int archive(int64_t earlier, int64_t later, time_t when) {
    Run run;
    prepare(earlier, later, &run);
    return archive(run, when, v.conn.get());
  }

  VersionedDb v;
  U16 history_name;
  _TZ_Registration hist;
  _TZ_ArchiveInfo info{};
};

TEST(Archives, HistoryFollowsTheStatesItArchives) {
  Fixture f;
  VersionedDb& v = f.v;
  // The history starts from state p, which already updated row 1; its child c is archived later.
  const int64_t p = v.create_state(0);
  v.update(p, 1, 11);
  const int64_t c = v.create_state(p);
  v.update(c, 2, 22);      // a base row updated
  v.remove(c, 3);          // a base row deleted
  v.insert(c, 9, 90);      // a new row
  v.update(c, 1, 111);     // a row of p updated
  const int64_t d = v.create_state(c);
  v.insert(d, 7, 70);      // added and deleted again within the range: never archived
  v.remove(d, 7);
  v.update(d, 9, 99);      // the new row updated in a later state of the range
  v.update(d, 4, 41);      // updated twice in one state: one new version
  v.update(d, 4, 42);

  ASSERT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, p), 0)
      << narrow(v.conn->xerr.message);
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  _TZ_ArchiveInfo got{};
  ASSERT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), 0);
  const int64_t t0 = got.archive_date;
  EXPECT_EQ(f.open_at(t0), v.rows[p]);
  EXPECT_EQ(f.count("hist_id IS NULL"), "0");
  // A second initialisation finds the to-date index there and goes on (the archive row is refused: one per table).
  EXPECT_NE(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, p), 0);
  db_rollback_ddlsql(v.conn.get());

  const time_t t1 = time_t(t0 + 10), t2 = time_t(t0 + 20);
  ASSERT_EQ(f.archive(p, c, t1), 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(f.open_at(t0), v.rows[p]) << "the past stays as it was";
  EXPECT_EQ(f.open_at(t1), v.rows[c]);
  ASSERT_EQ(f.archive(c, d, t2), 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(f.open_at(t1), v.rows[c]);
  EXPECT_EQ(f.open_at(t2), v.rows[d]);
  // Versions: 4 at t0; 1, 2 and 9 new at t1; 9 and 4 new at t2; row 7 never.
  EXPECT_EQ(f.count(), "9");
  EXPECT_EQ(f.count("id = 7"), "0");
  // Ids of history rows are the history table's own, each once.
  EXPECT_EQ(v.db.query("SELECT count(DISTINCT hist_id) FROM \"" + narrow(v.user.c_str()) + "\".parcels_h").at(0), "9");
}

// Two runs of one state range on two connections at once: the later one waits for the earlier and closes the
// versions it added, so each row has one open version at any time. A third session holds the history table
// until both runs are under way (each waits on a lock), so neither can finish before the other starts.
TEST(Archives, TwoRunsOfOneRangeAtOnceLeaveOneOpenVersionPerRow) {
  Fixture f;
  VersionedDb& v = f.v;
  const int64_t p = v.create_state(0);
  const int64_t t0 = f.start_history(p);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int64_t c = v.create_state(p);
  v.update(c, 1, 11);  // a row the history holds open
  v.remove(c, 3);
  v.insert(c, 9, 90);  // a row new to the history

  LayerConnection other(v.db);
  ASSERT_TRUE(other.connected());
  TZS_wstrcpy(other->current_user, v.user.c_str());
  auto pid = [](_DB_InstanceRecord* conn) {
    db::Statement st(conn);
    st.prepare(u"SELECT pg_backend_pid()");
    EXPECT_EQ(st.fetch_one(), 0);
    std::string out = std::to_string(st.int32(1));
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return out;
  };
  const std::string pids = pid(v.conn.get()) + ", " + pid(other.get());
  Fixture::Run first, second;
  f.prepare(p, c, &first);
  f.prepare(p, c, &second);
  const time_t t1 = time_t(t0 + 10);

  AdminSession holder(v.db.name());
  holder.query("BEGIN");
  holder.query("LOCK TABLE \"" + narrow(v.user.c_str()) + "\".parcels_h IN ACCESS EXCLUSIVE MODE");
  int rc[2] = {-1, -1};
  std::thread a([&] { rc[0] = f.archive(first, t1, v.conn.get()); });
  std::thread b([&] { rc[1] = f.archive(second, t1, other.get()); });
  const bool both_waiting = eventually([&] {
    return v.db.query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid IN (" + pids +
                      ")").at(0) == "2";
  });
  holder.query("COMMIT");
  a.join();
  b.join();
  EXPECT_TRUE(both_waiting) << "both runs were under way together";
  EXPECT_EQ(rc[0], 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(rc[1], 0) << narrow(other->xerr.message);
  EXPECT_EQ(f.open_at(t0), v.rows[p]);
  EXPECT_EQ(f.open_at(t1), v.rows[c]);
  EXPECT_EQ(f.count("valid_to = '9999-12-31 23:59:59'"), std::to_string(v.rows[c].size()));
  db_registration_lookup_release(other.get());
  db_dbtune_release_caches(other.get());
  db_rastercolumn_cache_free(other.get());
  db_raster_release(other.get());
}

// Raster columns: the archiving table's (1) and the history table's (2), with their tables; rasters 1..3 of two
// bands each, the base rows 1 and 2 showing rasters 1 and 2.
struct RasterFixture : Fixture {
  RasterFixture() : Fixture(true) {
    int id = 1;
    for (const char16_t* table : {u"parcels", u"parcels_h"}) {
      _TZ_RasterColumnRecord r{};
      r.rastercolumn_id = id;
      TZS_wstrcpy(r.database_name, v.database.c_str());
      TZS_wstrcpy(r.owner, v.user.c_str());
      TZS_wstrcpy(r.table_name, table);
      TZS_wstrcpy(r.raster_column, u"img");
      r.minimum_id = 1;
      r.rastercolumn_mask = id == 2 ? RASTER_MASK_HISTORY : 0;
      EXPECT_EQ(DB_rastercolumn_def_insert(v.conn.get(), &r), 0) << narrow(v.conn->xerr.message);
      EXPECT_EQ(DB_rastercolumn_create_tables(v.conn.get(), &r), 0) << narrow(v.conn->xerr.message);
      ++id;
    }
    for (int raster = 1; raster <= 3; ++raster) add_test_raster(v.conn.get(), 1, raster, 2);
    v.exec(u"UPDATE " + v.B + u" SET img = id WHERE id IN (1, 2)");
    v.reg.object_flags |= TZ_REG_RASTER;
    hist.object_flags |= TZ_REG_RASTER;
    v.exec(u"UPDATE tze.table_registry SET object_flags = object_flags | " + num(TZ_REG_RASTER) +
           u" WHERE registration_id IN (" + num(VersionedDb::kReg) + u", " + num(kHistory) + u")");
  }
  // Rows of the history column's table `kind` (ras, bnd, aux, blk), and of them those of distinct keys.
  std::string rows(const char* kind, const char* key = "*") {
    return v.db.query("SELECT count(" + std::string(key) + ") FROM \"" + narrow(v.user.c_str()) + "\".tze_" + kind +
                      "_2").at(0);
  }
};

// The rasters of the rows a history holds are copied into the history column's tables: at its start those the
// state shows, at each archive run those of new versions that the history does not hold yet.
TEST(Archives, RastersOfArchivedRowsAreCopiedOnce) {
  RasterFixture f;
  VersionedDb& v = f.v;
  const int64_t p = v.create_state(0);
  ASSERT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, p), 0)
      << narrow(v.conn->xerr.message);
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  // Rasters 1 and 2 (two bands, each with a tile and an object); raster 3 belongs to no row yet.
  const std::vector<std::string> at_start = {f.rows("ras"), f.rows("bnd"), f.rows("aux"), f.rows("blk")};
  EXPECT_EQ(at_start, (std::vector<std::string>{"2", "4", "4", "4"}));
  EXPECT_EQ(v.db.query("SELECT string_agg(img::text, ',' ORDER BY id) FROM \"" + narrow(v.user.c_str()) +
                       "\".parcels_h").at(0), "1,2");

  // State c gives row 3 raster 3 and changes row 1, which keeps raster 1.
  const int64_t c = v.create_state(p);
  v.update(c, 3, 33);
  v.update(c, 1, 11);
  v.exec(u"UPDATE " + v.A + u" SET img = id WHERE tze_state_id = " + num(c));
  _TZ_ArchiveInfo got{};
  ASSERT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), 0);
  ASSERT_EQ(f.archive(p, c, time_t(got.archive_date + 10)), 0) << narrow(v.conn->xerr.message);
  const std::vector<std::string> after = {f.rows("ras"), f.rows("bnd"), f.rows("aux"), f.rows("blk")};
  EXPECT_EQ(after, (std::vector<std::string>{"3", "6", "6", "6"}));
  EXPECT_EQ(f.rows("ras", "DISTINCT raster_id"), "3");
  EXPECT_EQ(f.rows("bnd", "DISTINCT rasterband_id"), "6");
  // The tile and object of raster 3's bands came along byte for byte.
  EXPECT_EQ(v.db.query("SELECT count(*) FROM \"" + narrow(v.user.c_str()) + "\".tze_blk_2 h JOIN \"" +
                       narrow(v.user.c_str()) + "\".tze_blk_1 a USING (rasterband_id, rrd_factor, row_nbr, col_nbr) "
                       "WHERE h.block_data = a.block_data AND rasterband_id / 10 = 3").at(0), "2");
  EXPECT_EQ(f.open_at(got.archive_date + 10), v.rows[c]);
}

// A history registration that names a raster column the catalogue lacks fills nothing.
TEST(Archives, AHistoryWithoutItsRasterColumnIsRefused) {
  RasterFixture f;
  VersionedDb& v = f.v;
  v.exec(u"DELETE FROM tze.raster_columns WHERE rastercolumn_id = 2");
  db_rastercolumn_cache_free(v.conn.get());
  EXPECT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, 0),
            TZE_RASTER_COLUMN_NOEXIST);
  db_rollback_ddlsql(v.conn.get());
  EXPECT_EQ(f.count(), "0");
  EXPECT_EQ(f.rows("ras"), "0");
  EXPECT_EQ(v.db.query("SELECT count(*) FROM tze.tze_archives").at(0), "0");
}

TEST(Archives, RecordsAreReadByEitherTableAndDeleted) {
  Fixture f;
  VersionedDb& v = f.v;
  _TZ_ArchiveInfo got{};
  EXPECT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), TZE_ARCHIVE_NOT_ENABLED);
  ASSERT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, 0), 0)
      << narrow(v.conn->xerr.message);
  ASSERT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), 0);
  _TZ_ArchiveInfo by_history{};
  ASSERT_EQ(DB_archive_get_info(v.conn.get(), 0, kHistory, &by_history), 0);
  EXPECT_EQ(std::memcmp(&got, &by_history, sizeof got), 0);
  const std::string prefix = narrow(v.database.c_str()) + ":" + narrow(v.user.c_str()) + ".";
  EXPECT_EQ(narrow(got.archiving_table), prefix + "parcels");
  EXPECT_EQ(narrow(got.history_table), prefix + "parcels_h");
  EXPECT_EQ(narrow(got.from_date_column), "valid_from");
  EXPECT_EQ(narrow(got.to_date_column), "valid_to");
  EXPECT_EQ(narrow(got.rowid_column), "hist_id");
  EXPECT_EQ(DB_archive_get_info(v.conn.get(), 0, VersionedDb::kReg, &got), TZE_ARCHIVE_NOT_ENABLED);

  ASSERT_EQ(DB_archive_delete(v.conn.get(), VersionedDb::kReg), 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(DB_archive_get_info(v.conn.get(), VersionedDb::kReg, 0, &got), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(DB_archive_delete(v.conn.get(), VersionedDb::kReg), 0) << "nothing to delete is no failure";
}

int registration_by_name(void* server, const char16_t* table, _TZ_Registration* reg) {
  return DBS_registration_get_by_name(static_cast<_DB_InstanceRecord*>(server), table, reg);
}

// The history table of an XML table gets the table's indexes except the XML-id index of each XML column, which
// the XML column makes itself.
TEST(Archives, AHistoryTableOfAnXmlTableLeavesOutTheXmlIdIndexes) {
  VersionedDb v;
  v.conn->callbacks.server = v.conn.get();
  v.conn->callbacks.registration_get_by_name = registration_by_name;
  v.exec(u"CREATE INDEX tze_xmlid_ix5 ON " + v.B + u" (val)");
  v.exec(u"CREATE INDEX parcels_val ON " + v.B + u" (val)");
  v.exec(u"CREATE TABLE tze.tze_xml_columns (column_id integer, registration_id integer, column_name varchar(32), "
         u"index_id integer, minimum_id integer, config_keyword varchar(32), xflags integer)");
  v.exec(u"INSERT INTO tze.tze_xml_columns VALUES (5, 7, 'val', NULL, 1, 'DEFAULTS', 0)");
  v.exec(u"UPDATE tze.table_registry SET object_flags = object_flags | 8192, config_keyword = 'DEFAULTS' "
         u"WHERE registration_id = 7");
  _TZ_Registration xml = v.reg;
  xml.object_flags |= TZ_REG_XML;
  TZS_wstrcpy(xml.config_keyword, u"DEFAULTS");
  ASSERT_EQ(DB_archive_create_history(v.conn.get(), &xml, (v.user + u".parcels_h").c_str(), u"f", u"t"), 0)
      << narrow(v.conn->xerr.message);
  // parcels_val is copied; tze_xmlid_ix5 over the same column is not.
  EXPECT_EQ(v.db.query("SELECT count(*) FROM pg_catalog.pg_indexes WHERE tablename = 'parcels_h' AND "
                       "indexdef LIKE '%(val)%'"),
            std::vector<std::string>{"1"});
  db_registration_lookup_release(v.conn.get());
  db_xml_cache_free(v.conn.get());
  db_dbtune_release_caches(v.conn.get());
}

TEST(Archives, RefusalsComeBeforeAnyChange) {
  Fixture f;
  VersionedDb& v = f.v;
  _TZ_Registration elsewhere = v.reg;
  TZS_wstrcpy(elsewhere.database_name, u"someotherdb");
  EXPECT_EQ(DB_archive_create_history(v.conn.get(), &elsewhere, (v.user + u".other_h").c_str(), u"f", u"t"),
            TZE_INVALID_DATABASE);
  _TZ_Registration unknown = f.hist;
  TZS_wstrcpy(unknown.config_keyword, u"NO_SUCH_KEYWORD");
  EXPECT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &unknown, &f.info, 0), TZE_INVALID_LAYER_KEYWORD);
  EXPECT_EQ(DB_archive_init_history(v.conn.get(), 0, nullptr, &v.reg, &f.hist, &f.info, 12345), TZE_STATE_NOEXIST);
  EXPECT_EQ(f.count(), "0");
  EXPECT_EQ(v.db.query("SELECT count(*) FROM tze.tze_archives").at(0), "0");
  EXPECT_EQ(v.db.query("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = 'other_h'").at(0), "0");
}

}  // namespace
