// raster_views_archives_e2e_test.cpp: raster columns beside the tables that show them, through the listener, a session
// and the client calls: a view (and a view of that view) over a raster table gets a raster column over the base
// column's tables, which follows the base column's alterations (which end on views that loop back) and which queries
// read as a raster column; grants on a raster table reach its raster tables; a versioned raster table made archiving
// gives its history table a raster column of its own, filled with the rasters of the rows archived, at its start and
// when a state's edits are archived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_listener.h"
#include "test_raster_client.h"
#include "test_version_client.h"
#include "testdb.h"
#include "tze/tze_client.h"
#include "tze/tze_client_archives.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_states.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

// The login user's tables "scenes" (id, img) with a raster column on img, and one raster of one band.
class RasterLinks : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ListenerBase::SetUp();
    schema = "\"" + pg_settings().user + "\"";
    inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', ''), "
                 "('DEFAULTS', 'BND_STORAGE', ''), ('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string; "
                 "CREATE SCHEMA IF NOT EXISTS " + schema);
    ASSERT_EQ(connect(&conn), 0);
  }
  void TearDown() override {
    TZ_connection_free(conn);
    ListenerBase::TearDown();
  }

  // A raster column `column` on table, its id; a raster of one band with a tile, its id in *raster.
  int32_t raster_column(const char16_t* table, const char16_t* column, int32_t* raster) {
    _TZ_RasterColumnRecord made{};
    TZS_wstrcpy(made.table_name, table);
    TZS_wstrcpy(made.raster_column, column);
    made.minimum_id = 1;
    EXPECT_EQ(TZ_rastercolumn_create(conn, &made), 0) << why(conn);
    const int32_t id = read(table, column).rastercolumn_id;
    *raster = add_raster(id);
    return id;
  }

  // A raster of one band with a 3-byte tile in raster column `column`; its id.
  int32_t add_raster(int32_t column) {
    int32_t raster = 0, band_id = 0;
    EXPECT_EQ(client_raster_with_band(conn, column, 16, u"one", &raster, &band_id), 0) << why(conn);
    inst.db.exec("INSERT INTO " + table_of(column, "blk") + " VALUES (" + std::to_string(band_id) +
                 ", 0, 0, 0, '\\x03000000616263')");
    return raster;
  }

  _TZ_RasterColumnRecord read(const char16_t* table, const char16_t* column) {
    _TZ_RasterColumnRecord c{};
    std::string t(table, table + std::char_traits<char16_t>::length(table));
    std::string n(column, column + std::char_traits<char16_t>::length(column));
    EXPECT_EQ(TZ_rastercolumn_get_by_name(conn, t.c_str(), n.c_str(), &c), 0) << why(conn);
    TZ_rastercolumn_free(&c);  // the fields stay; the reference goes
    return c;
  }

  std::string table_of(int32_t id, const char* kind) { return schema + ".tze_" + kind + "_" + std::to_string(id); }
  std::string one(const std::string& sql) { return inst.db.query(sql).at(0); }
  int32_t flags(const char* table) {
    _TZ_Registration reg{};
    EXPECT_EQ(TZ_registration_get_by_name(conn, table, &reg), 0) << why(conn);
    return reg.object_flags;
  }

  std::string schema;
  TZ_CONNECTION* conn = nullptr;
};

// A view showing a raster column gets one of its own over the base column's tables (a view of the view over the
// view's), registered as a raster view; an alteration of the base column's minimum id reaches both, while the
// view's own column refuses one.
TEST_F(RasterLinks, ViewsShowTheBaseRastersAndFollowItsAlterations) {
  inst.db.exec("CREATE TABLE " + schema + ".scenes (id integer NOT NULL, img integer)");
  int32_t raster = 0;
  const int32_t base = raster_column(u"scenes", u"img", &raster);
  inst.db.exec("INSERT INTO " + schema + ".scenes VALUES (1, " + std::to_string(raster) + "), (2, NULL)");

  struct View {
    const char *name, *from, *id, *img;
  } views[] = {{"scenes_v", "scenes", "scenes.id", "scenes.img"}, {"scenes_vv", "scenes_v", "scenes_v.id",
                                                                   "scenes_v.img"}};
  int32_t shown = base;
  std::vector<int32_t> ids;
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    std::u16string from = u16(v.from);
    char16_t* tables[] = {from.data()};
    _TZ_Construct construct{1, tables, nullptr};
    const char* sources[] = {v.id, v.img};
    ASSERT_EQ(TZ_table_create_view(conn, v.name, 0, nullptr, 2, sources, &construct), 0) << why(conn);
    const std::u16string name = u16(v.name);
    const _TZ_RasterColumnRecord c = read(name.c_str(), u"img");
    EXPECT_EQ(c.base_rastercolumn_id, shown);
    EXPECT_NE(c.rastercolumn_mask & RASTER_MASK_VIEW, 0);
    EXPECT_EQ(flags(v.name) & (TZ_REG_RASTER | TZ_REG_VIEW), TZ_REG_RASTER | TZ_REG_VIEW);
    // Its tables show the base column's rows.
    EXPECT_EQ(one("SELECT string_agg(raster_id::text, ',') FROM " + table_of(c.rastercolumn_id, "ras")),
              std::to_string(raster));
    EXPECT_EQ(one("SELECT count(*) FROM " + table_of(c.rastercolumn_id, "blk")), "1");
    ids.push_back(c.rastercolumn_id);
    shown = c.rastercolumn_id;
  }

  // A query of the view of the view reads its raster column as one (type 9), the raster's id in each row.
  TZ_STREAM* stream = nullptr;
  _TZ_QueryInfo* q = nullptr;
  ASSERT_EQ(TZ_stream_create(conn, &stream), 0);
  ASSERT_EQ(TZ_queryinfo_create(&q), 0);
  const char* tables[] = {"scenes_vv"};
  const char* columns[] = {"id", "img"};
  EXPECT_EQ(TZ_queryinfo_set_tables(q, 1, tables), 0);
  EXPECT_EQ(TZ_queryinfo_set_columns(q, 2, columns), 0);
  EXPECT_EQ(TZ_queryinfo_set_where_clause(q, "id = 1"), 0);
  ASSERT_EQ(TZ_stream_query_with_info(stream, q), 0) << why(conn);
  _DB_ColumnDefinition def{};
  ASSERT_EQ(TZ_stream_describe_column(stream, 2, &def), 0);
  EXPECT_EQ(def.type, 9);
  ASSERT_EQ(TZ_stream_execute(stream), 0) << why(conn);
  ASSERT_EQ(TZ_stream_fetch(stream), 0) << why(conn);
  int32_t got = 0;
  EXPECT_EQ(TZ_stream_get_integer(stream, 2, &got), 0);
  EXPECT_EQ(got, raster);
  EXPECT_EQ(TZ_stream_fetch(stream), TZE_FINISHED);
  TZ_queryinfo_free(q);
  TZ_stream_free(stream);

  _TZ_RasterColumnRecord altered = read(u"scenes", u"img");
  altered.coordref = nullptr;
  altered.minimum_id = 50;
  TZS_wstrcpy(altered.description, u"renumbered");
  ASSERT_EQ(TZ_rastercolumn_alter(conn, &altered), 0) << why(conn);
  for (const char16_t* view : {u"scenes_v", u"scenes_vv"}) {
    const _TZ_RasterColumnRecord c = read(view, u"img");
    EXPECT_EQ(c.minimum_id, 50u);
    EXPECT_NE(c.rastercolumn_mask & RASTER_MASK_VIEW, 0);
  }
  _TZ_RasterColumnRecord view = read(u"scenes_v", u"img");
  view.coordref = nullptr;
  view.minimum_id = 7;
  EXPECT_EQ(TZ_rastercolumn_alter(conn, &view), TZE_OPERATION_ON_VIEW);
  EXPECT_EQ(read(u"scenes_v", u"img").minimum_id, 50u);
}

// An alteration of a column ends and reaches each view column over it once on a catalogue whose views loop back
// to it (written here by hand): the column (t) made the base of its view t_v (a loop of two, with the view of
// the view t_vv hanging on it) or of t_vv (a loop of three), and its new definition carrying the view bit, so
// that it reads as a view over the last view of the loop while the alteration walks the views.
TEST_F(RasterLinks, AnAlterationEndsOnViewsThatLoopBack) {
  // The note is written with its maker's rights: the raster-column writers change the row as its owner, the
  // administrator.
  inst.db.exec("CREATE TABLE public.altered (id integer); CREATE FUNCTION public.note_altered() RETURNS trigger "
               "LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN INSERT INTO public.altered VALUES (NEW.rastercolumn_id); "
               "RETURN NEW; END $$; CREATE TRIGGER note_altered AFTER UPDATE ON tze.raster_columns FOR EACH ROW EXECUTE "
               "FUNCTION public.note_altered()");
  const struct {
    std::string table;
    size_t base_of;  // ids index of the view the column is made the base of
  } cases[] = {{"scenes", 1}, {"shots", 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.table);
    inst.db.exec("CREATE TABLE " + schema + "." + k.table + " (id integer NOT NULL, img integer)");
    const std::u16string table = u16(k.table);
    int32_t raster = 0;
    std::vector<int32_t> ids = {raster_column(table.c_str(), u"img", &raster)};
    for (const std::string& from : {k.table, k.table + "_v"}) {
      std::u16string source = u16(from);
      char16_t* tables[] = {source.data()};
      _TZ_Construct construct{1, tables, nullptr};
      const std::string id = from + ".id", img = from + ".img", view = from + "_v";
      const char* sources[] = {id.c_str(), img.c_str()};
      ASSERT_EQ(TZ_table_create_view(conn, view.c_str(), 0, nullptr, 2, sources, &construct), 0) << why(conn);
      ids.push_back(read(u16(view).c_str(), u"img").rastercolumn_id);
    }
    inst.db.exec("UPDATE tze.raster_columns SET base_rastercolumn_id = " + std::to_string(ids[k.base_of]) +
                 " WHERE rastercolumn_id = " + std::to_string(ids[0]) + "; DELETE FROM public.altered");
    std::sort(ids.begin(), ids.end());
    const std::string listed = std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(ids[2]);

    _TZ_RasterColumnRecord altered = read(table.c_str(), u"img");
    altered.coordref = nullptr;
    altered.minimum_id = 50;
    altered.rastercolumn_mask |= RASTER_MASK_VIEW;
    // A walk without end would hold the call: its session's database work is ended, so that the test fails.
    std::atomic<int> code{INT_MIN};
    std::thread call([&] { code = TZ_rastercolumn_alter(conn, &altered); });
    const bool ended = eventually([&] { return code != INT_MIN; }, 30000);
    if (!ended)
      inst.db.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + inst.db.name() +
                   "' AND pid <> pg_backend_pid() AND pid NOT IN (" + inst.listener_backends + ")");
    call.join();
    ASSERT_TRUE(ended) << "the alteration did not end";
    ASSERT_EQ(code.load(), 0) << why(conn);
    EXPECT_EQ(one("SELECT string_agg(id::text, ',' ORDER BY id) FROM public.altered"), listed);
    EXPECT_EQ(one("SELECT string_agg(minimum_id::text, ',') FROM tze.raster_columns WHERE rastercolumn_id IN (" +
                  listed + ")"),
              "50,50,50");
  }
}

// A grant on a raster table reaches its raster column's tables, and a revoke takes it back from them.
TEST_F(RasterLinks, GrantsOnARasterTableReachItsRasterTables) {
  inst.db.exec("CREATE TABLE " + schema + ".scenes (id integer NOT NULL, img integer)");
  int32_t raster = 0;
  const int32_t column = raster_column(u"scenes", u"img", &raster);
  TestRole other{"viewer"};
  auto may_read = [&](const char* kind) {
    return one("SELECT has_table_privilege('" + other.name() + "', '" + table_of(column, kind) + "', 'SELECT')::int");
  };
  ASSERT_EQ(TZ_table_grant_access(conn, "scenes", 0x2, 0, other.name().c_str()), 0) << why(conn);
  for (const char* kind : {"ras", "bnd", "aux", "blk"}) EXPECT_EQ(may_read(kind), "1") << kind;
  ASSERT_EQ(TZ_table_revoke_access(conn, "scenes", 0x2, other.name().c_str()), 0) << why(conn);
  for (const char* kind : {"ras", "bnd", "aux", "blk"}) EXPECT_EQ(may_read(kind), "0") << kind;
  inst.db.exec("DROP OWNED BY \"" + other.name() + "\"");
}

// Archiving a versioned table with a raster column makes its history table's raster column, whose tables take the
// rasters of the rows archived.
TEST_F(RasterLinks, AnArchivedRasterTableGivesItsHistoryItsRasters) {
  inst.db.exec("CREATE TABLE " + schema + ".photos (id integer NOT NULL)");
  _TZ_Registration reg{};
  std::memcpy(reg.tag, "ReG", 4);
  TZS_wstrcpy(reg.table_name, u"photos");
  TZS_wstrcpy(reg.rowid_column, u"objectid");
  reg.object_flags = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  reg.minimum_id = 1;
  ASSERT_EQ(TZ_registration_create(conn, &reg), 0) << why(conn);
  ASSERT_EQ(TZ_registration_get_by_name(conn, "photos", &reg), 0) << why(conn);
  reg.object_flags |= TZ_REG_MULTIVERSION;
  ASSERT_EQ(TZ_registration_alter(conn, &reg), 0) << why(conn);
  int32_t raster = 0;
  const int32_t column = raster_column(u"photos", u"img", &raster);
  inst.db.exec("INSERT INTO " + schema + ".photos (objectid, id, img) VALUES (1, 1, " + std::to_string(raster) +
               "), (2, 2, NULL)");

  _TZ_ArchiveInfo archive{};
  TZS_wstrcpy(archive.archiving_table, u"photos");
  TZS_wstrcpy(archive.history_table, u"photos_h");
  TZS_wstrcpy(archive.from_date_column, u"valid_from");
  TZS_wstrcpy(archive.to_date_column, u"valid_to");
  TZS_wstrcpy(archive.rowid_column, u"hist_id");
  // While another session holds the base state, the creation fails after the history's raster column was made:
  // it goes with the history table, and the table stays unarchived.
  TZ_CONNECTION* other = client();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(TZ_state_lock(other, 0, 3), 0) << why(other);
  EXPECT_EQ(TZ_archive_create(conn, &archive), TZE_STATE_INUSE) << why(conn);
  TZ_connection_free(other);
  EXPECT_EQ(one("SELECT count(*) FROM tze.raster_columns"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'photos_h' OR tablename LIKE 'tze_ras_%'"),
            "1");
  EXPECT_EQ(flags("photos") & TZ_REG_ARCHIVING, 0);

  ASSERT_EQ(TZ_archive_create(conn, &archive), 0) << why(conn) << inst.session_log();

  const _TZ_RasterColumnRecord history = read(u"photos_h", u"img");
  EXPECT_NE(history.rastercolumn_id, column);
  EXPECT_NE(history.rastercolumn_mask & RASTER_MASK_HISTORY, 0);
  EXPECT_EQ(flags("photos_h") & (TZ_REG_RASTER | TZ_REG_HISTORY), TZ_REG_RASTER | TZ_REG_HISTORY);
  EXPECT_EQ(one("SELECT string_agg(id || ':' || coalesce(img::text, '-'), ',' ORDER BY id) FROM " + schema +
                ".photos_h"), "1:" + std::to_string(raster) + ",2:-");
  for (const char* kind : {"ras", "bnd", "blk"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(one("SELECT count(*) FROM " + table_of(history.rastercolumn_id, kind)), "1");
  }
  EXPECT_EQ(one("SELECT encode(block_data, 'hex') FROM " + table_of(history.rastercolumn_id, "blk")),
            "03000000616263");

  // A row added in a state with a new raster: archiving the state adds the row's version and its raster.
  const int32_t second = add_raster(column);
  VersionClient edits(conn, "photos", "id", "img");
  const int64_t state = make_state(conn, 0, true);
  ASSERT_EQ(edits.at(state), 0) << edits.error();
  ASSERT_EQ(edits.insert({{3, second}}, false), 0) << edits.error();
  int64_t when = 0;
  ASSERT_EQ(TZ_state_archive_tables(conn, 0, state, &when), 0) << why(conn);
  EXPECT_EQ(one("SELECT string_agg(id || ':' || coalesce(img::text, '-'), ',' ORDER BY id) FROM " + schema +
                ".photos_h"), "1:" + std::to_string(raster) + ",2:-,3:" + std::to_string(second));
  for (const char* kind : {"ras", "bnd", "blk"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(one("SELECT count(*) FROM " + table_of(history.rastercolumn_id, kind)), "2");
  }
}

}  // namespace
}  // namespace pelmar::testing
