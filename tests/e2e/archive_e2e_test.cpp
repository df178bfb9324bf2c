// archive_e2e_test.cpp: archiving through the listener, sessions and the client calls: a multiversioned table made
// archiving, edits in states archived at two later moments, and the history table read "as of" each of the three
// moments (through its own date columns and through the predefined archive query) against the test's model; the
// archive record by either table, the archive ended, and the refusals of the archive requests, after which the
// session still serves.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_version_client.h"
#include "tze/tze_client_archives.h"
#include "tze/tze_client_columns.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"

using namespace pelmar::testing;

namespace {

_TZ_ArchiveInfo archive_record(const std::string& table, const std::string& history, const char* from = "valid_from",
                               const char* to = "valid_to", const char* rowid = "hist_id") {
  _TZ_ArchiveInfo a{};
  TZS_utf8_to_wstr(a.archiving_table, TZ_ARCHIVE_TABLE_LEN, table.c_str());
  TZS_utf8_to_wstr(a.history_table, TZ_ARCHIVE_TABLE_LEN, history.c_str());
  TZS_utf8_to_wstr(a.from_date_column, TZ_ARCHIVE_COLUMN_LEN, from);
  TZS_utf8_to_wstr(a.to_date_column, TZ_ARCHIVE_COLUMN_LEN, to);
  TZS_utf8_to_wstr(a.rowid_column, TZ_ARCHIVE_COLUMN_LEN, rowid);
  return a;
}

std::string text(const char16_t* w) {
  char buf[600];
  TZS_wstr_to_utf8(buf, sizeof buf, w);
  return buf;
}

// The table "parcels" (code, val) of the login user with rows 1..4 (values 10..40), made multiversioned; and
// "plain", a registered table that is not.
class Archives : public VersionClients {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VersionClients::SetUp());
    ASSERT_NO_FATAL_FAILURE(owner_and_second(&a, &b));
    for (const char* t : {"parcels", "roads", "plain"}) {
      ASSERT_NO_FATAL_FAILURE(make_code_val_table(a, t, base, false));
      ASSERT_EQ(TZ_table_grant_access(a, t, 0x2, 0, second_name().c_str()), 0) << inst.session_log();
      if (std::string(t) == "plain") continue;
      _TZ_Registration reg{};
      ASSERT_EQ(TZ_registration_get_by_name(a, t, &reg), 0);
      // Row ids the system keeps, in a new column "objectid", then versioning.
      reg.object_flags |= TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
      TZS_wstrcpy(reg.rowid_column, u"objectid");
      ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
      reg.object_flags |= TZ_REG_MULTIVERSION;
      ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
    }
  }

  // The history rows (code -> val) open at archive time t.
  Rows as_of(int64_t t) {
    VersionClient history(a, "parcels_h", "code", "val");
    // The time as the history's columns hold it: local time of the cluster, as the session writes it.
    const std::string at =
        "'" + inst.db.query("SELECT CAST(to_timestamp(" + std::to_string(t) + ") AS timestamp(0))").at(0) + "'";
    return history.read("valid_from <= " + at + " AND valid_to > " + at);
  }

  // The predefined archive query over the window (lo, hi] of both dates: row id -> whether its last version is
  // still open.
  std::map<int32_t, bool> changed_between(int64_t lo, int64_t hi) {
    TZ_STREAM* st = nullptr;
    EXPECT_EQ(TZ_stream_create(a, &st), 0);
    const char* tables[] = {"parcels_h"};
    std::map<int32_t, bool> out;
    int rc = TZ_stream_query_predefined(st, 1, tables, 3);
    EXPECT_EQ(rc, 0) << inst.session_log();
    const int64_t window[4] = {lo, hi, lo, hi};
    for (int i = 0; rc == 0 && i < 4; ++i) rc = TZ_stream_set_parameter(st, i + 1, &window[i]);
    if (rc == 0) rc = TZ_stream_execute(st);
    while (rc == 0 && (rc = TZ_stream_fetch(st)) == 0) {
      int32_t id = 0;
      TZ_DATE to{};
      EXPECT_EQ(TZ_stream_get_integer(st, 1, &id), 0);
      EXPECT_EQ(TZ_stream_get_date(st, 3, &to), 0);
      out[id] = to.tm_year == 9999 - 1900;
    }
    EXPECT_EQ(rc, TZE_FINISHED) << inst.session_log();
    TZ_stream_free(st);
    return out;
  }

  TZ_CONNECTION* a = nullptr;
  TZ_CONNECTION* b = nullptr;  // a second user, who may read the tables
  const Rows base = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
};

// Edits at two later moments are archived, and the history table answers for each of the three moments with the
// rows as they stood then.
TEST_F(Archives, HistoryAnswersAsOfEachArchivedMoment) {
  _TZ_ArchiveInfo created = archive_record("parcels", "parcels_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  _TZ_ArchiveInfo info{};
  ASSERT_EQ(TZ_archive_get_info_by_archiving_table(a, "parcels", &info), 0);
  const int64_t t0 = info.archive_date;
  EXPECT_GT(t0, 0);

  VersionClient edits(a, "parcels", "code", "val");
  const Rows id = edits.ids("objectid");
  const int64_t s1 = make_state(a, 0, true);
  ASSERT_EQ(edits.at(s1), 0) << edits.error();
  ASSERT_EQ(edits.update_where("code = 1", 11), 0) << edits.error();
  ASSERT_EQ(edits.delete_where("code = 2"), 0) << edits.error();
  ASSERT_EQ(edits.insert({{9, 90}}, false), 0) << edits.error();
  const int32_t id9 = edits.ids("objectid").at(9);
  int64_t t1 = 0;
  ASSERT_EQ(TZ_state_archive_tables(a, 0, s1, &t1), 0) << inst.session_log();
  ASSERT_EQ(TZ_state_close(a, s1), 0) << inst.session_log();
  const int64_t s2 = make_state(a, s1, true);
  ASSERT_EQ(edits.at(s2), 0) << edits.error();
  ASSERT_EQ(edits.update_where("code = 1", 111), 0) << edits.error();
  ASSERT_EQ(edits.update_where("code = 3", 33), 0) << edits.error();
  ASSERT_EQ(edits.delete_where("code = 9"), 0) << edits.error();
  int64_t t2 = 0;
  ASSERT_EQ(TZ_state_archive_tables(a, s1, s2, &t2), 0) << inst.session_log();
  ASSERT_LT(t0, t1);
  ASSERT_LT(t1, t2);

  // The model: the rows at each moment.
  const std::map<int64_t, Rows> model = {{t0, base},
                                         {t1, {{1, 11}, {3, 30}, {4, 40}, {9, 90}}},
                                         {t2, {{1, 111}, {3, 33}, {4, 40}}}};
  for (const auto& [t, rows] : model) EXPECT_EQ(as_of(t), rows) << "as of " << t;
  EXPECT_EQ(as_of(t0 - 1), Rows{}) << "nothing before the archive began";
  // Every version archived, each once: the 4 base rows, 2 new versions at t1 (codes 1 and 9), 2 at t2 (1 and 3).
  VersionClient versions(a, "parcels_h", "hist_id", "code");
  std::multiset<int32_t> codes;
  for (const auto& [hist_id, code] : versions.read()) codes.insert(code);
  EXPECT_EQ(codes, (std::multiset<int32_t>{1, 1, 1, 2, 3, 3, 4, 9}));

  // The archive query: rows that changed after t0 up to t2, and whether each is still open.
  const std::map<int32_t, bool> changed = {{id.at(1), true}, {id.at(2), false}, {id.at(3), true}, {id9, false}};
  EXPECT_EQ(changed_between(t0, t2), changed);
  EXPECT_EQ(changed_between(t2, t2 + 3600), (std::map<int32_t, bool>{}));

  // A range without changes archives nothing and still answers its time.
  int64_t t3 = 0;
  EXPECT_EQ(TZ_state_archive_tables(a, s2, s2, &t3), 0) << inst.session_log();
  EXPECT_GT(t3, t2);
  EXPECT_EQ(as_of(t3), model.at(t2));
}

// The archive record by either of its tables, the refusals of the archive requests with the session serving after
// each, and the archive ended.
TEST_F(Archives, RecordsRefusalsAndEnd) {
  _TZ_ArchiveInfo created = archive_record("parcels", "parcels_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  _TZ_ArchiveInfo by_archiving{}, by_history{};
  ASSERT_EQ(TZ_archive_get_info_by_archiving_table(a, "parcels", &by_archiving), 0);
  ASSERT_EQ(TZ_archive_get_info_by_history_table(a, "parcels_h", &by_history), 0);
  EXPECT_EQ(std::memcmp(&by_archiving, &by_history, sizeof by_history), 0);
  const std::string db_owner = inst.db.name() + ":" + user + ".";
  EXPECT_EQ(text(by_archiving.archiving_table), db_owner + "parcels");
  EXPECT_EQ(text(by_archiving.history_table), db_owner + "parcels_h");
  EXPECT_EQ(text(by_archiving.from_date_column), "valid_from");
  EXPECT_EQ(text(by_archiving.to_date_column), "valid_to");
  EXPECT_EQ(text(by_archiving.rowid_column), "hist_id");
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  EXPECT_NE(reg.object_flags & TZ_REG_ARCHIVING, 0);
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels_h", &reg), 0);
  EXPECT_EQ(reg.object_flags & (TZ_REG_HISTORY | TZ_REG_MULTIVERSION | TZ_REG_ROWID_SYSTEM),
            TZ_REG_HISTORY | TZ_REG_ROWID_SYSTEM);

  const std::string others = user + ".roads";
  struct Case {
    const char* what;
    TZ_CONNECTION* conn;
    std::function<int(TZ_CONNECTION*)> call;
    int want;
  };
  const Case cases[] = {
      {"archiving twice", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("parcels", "parcels_h2");
         return TZ_archive_create(c, &x);
       }, TZE_ALREADY_ARCHIVING},
      {"a table that is not registered", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("nosuch", "nosuch_h");
         return TZ_archive_create(c, &x);
       }, TZE_TABLE_NOREGISTERED},
      {"a table that is not multiversioned", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("plain", "plain_h");
         return TZ_archive_create(c, &x);
       }, TZE_TABLE_NOT_MULTIVERSION},
      {"a history table that exists", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("roads", "plain");
         return TZ_archive_create(c, &x);
       }, TZE_TABLE_EXISTS},
      {"a date column that is no identifier", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("roads", "roads_h", "1from");
         return TZ_archive_create(c, &x);
       }, TZE_INVALID_IDENTIFIER},
      {"a history row-id column the table has", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("roads", "roads_h", "valid_from", "valid_to", "code");
         return TZ_archive_create(c, &x);
       }, TZE_COLUMN_EXISTS},
      {"a history table archived", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record("parcels_h", "parcels_hh");
         return TZ_archive_create(c, &x);
       }, TZE_HISTORY_TABLE_OPERATION},
      {"a second user's archive", b, [&](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x = archive_record(others, "roads_h");
         return TZ_archive_create(c, &x);
       }, TZE_NOT_TABLE_OWNER},
      {"a second user ends the archive", b, [&](TZ_CONNECTION* c) {
         return TZ_archive_delete(c, (user + ".parcels").c_str());
       }, TZE_NOT_TABLE_OWNER},
      {"ending an archive of a table not archiving", a, [](TZ_CONNECTION* c) { return TZ_archive_delete(c, "roads"); },
       TZE_ARCHIVE_NOT_ENABLED},
      {"the record of a table that is no history table", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x{};
         return TZ_archive_get_info_by_history_table(c, "parcels", &x);
       }, TZE_ARCHIVE_NOT_ENABLED},
      {"the record of a table not archiving", a, [](TZ_CONNECTION* c) {
         _TZ_ArchiveInfo x{};
         return TZ_archive_get_info_by_archiving_table(c, "roads", &x);
       }, TZE_ARCHIVE_NOT_ENABLED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(c.conn), c.want) << c.what << "\n" << inst.session_log();
    _TZ_ArchiveInfo again{};
    EXPECT_EQ(TZ_archive_get_info_by_archiving_table(c.conn, (user + ".parcels").c_str(), &again), 0)
        << "the session still serves after: " << c.what;
  }
  // A refused creation leaves no history table behind.
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename IN ('roads_h', 'parcels_h2', "
                          "'nosuch_h', 'plain_h')"),
            std::vector<std::string>{"0"});

  ASSERT_EQ(TZ_archive_delete(a, "parcels"), 0) << inst.session_log();
  _TZ_ArchiveInfo gone{};
  EXPECT_EQ(TZ_archive_get_info_by_archiving_table(a, "parcels", &gone), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(TZ_archive_get_info_by_history_table(a, "parcels_h", &gone), TZE_ARCHIVE_NOT_ENABLED);
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  EXPECT_EQ(reg.object_flags & TZ_REG_ARCHIVING, 0);
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels_h", &reg), 0) << "the history table stays registered";
  EXPECT_EQ(reg.object_flags & TZ_REG_HISTORY, 0);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.tze_archives"), std::vector<std::string>{"0"});
  // Archiving can begin again, into a new history table.
  _TZ_ArchiveInfo again = archive_record("parcels", "parcels_h2");
  EXPECT_EQ(TZ_archive_create(a, &again), 0) << inst.session_log();
}

// Turning an archiving table back into a single-version one ends its archive on the way: the archive record goes,
// the history table stays an ordinary registered table with the rows it had, and the table keeps its rows.
TEST_F(Archives, ASingleVersionTableNoLongerArchives) {
  _TZ_ArchiveInfo created = archive_record("parcels", "parcels_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  const auto history_rows = inst.db.query("SELECT count(*) FROM \"" + user + "\".parcels_h");
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  reg.object_flags &= ~TZ_REG_MULTIVERSION;
  ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
  EXPECT_EQ(reg.object_flags & (TZ_REG_ARCHIVING | TZ_REG_MULTIVERSION), 0);
  _TZ_ArchiveInfo gone{};
  EXPECT_EQ(TZ_archive_get_info_by_archiving_table(a, "parcels", &gone), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(TZ_archive_get_info_by_history_table(a, "parcels_h", &gone), TZE_ARCHIVE_NOT_ENABLED);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM tze.tze_archives"), std::vector<std::string>{"0"});
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels_h", &reg), 0) << "the history table stays registered";
  EXPECT_EQ(reg.object_flags & TZ_REG_HISTORY, 0);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM \"" + user + "\".parcels_h"), history_rows);
  VersionClient rows(a, "parcels", "code", "val");
  EXPECT_EQ(rows.read(""), base);
}

// Changes of the archiving table reach its history table: rights granted and revoked, a column added and dropped,
// an index made and dropped;
// emptying the table closes the history's open rows, and dropping it leaves the history table as an ordinary one.
TEST_F(Archives, TableChangesReachTheHistoryTable) {
  _TZ_ArchiveInfo created = archive_record("parcels", "parcels_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  const std::string schema = "'" + user + "'";
  auto rights = [&](const char* table) {
    return inst.db.query("SELECT string_agg(privilege_type, ',' ORDER BY privilege_type) FROM "
                         "information_schema.role_table_grants WHERE table_schema = " + schema +
                         " AND table_name = '" + table + "' AND grantee = '" + second_name() + "'").at(0);
  };
  auto columns = [&](const char* table) {
    return inst.db.query("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                         "information_schema.columns WHERE table_schema = " + schema + " AND table_name = '" +
                         table + "'").at(0);
  };
  EXPECT_EQ(rights("parcels_h"), "SELECT") << "the history table starts with the table's grants";
  ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x4 | 0x8, 0, second_name().c_str()), 0) << inst.session_log();
  EXPECT_EQ(rights("parcels"), "INSERT,SELECT,UPDATE");
  EXPECT_EQ(rights("parcels_h"), "INSERT,SELECT,UPDATE");
  ASSERT_EQ(TZ_table_revoke_access(a, "parcels", 0x4 | 0x8, second_name().c_str()), 0) << inst.session_log();
  EXPECT_EQ(rights("parcels_h"), "SELECT");

  const _DB_ColumnDefinition note = column_def(u"note", 5, 20);
  ASSERT_EQ(TZ_table_add_column(a, "parcels", &note), 0) << inst.session_log();
  EXPECT_EQ(columns("parcels_h"), "code,val,objectid,valid_from,valid_to,hist_id,note");
  // The history table's own requests stay refused.
  EXPECT_EQ(TZ_table_add_column(a, "parcels_h", &note), TZE_HISTORY_TABLE_OPERATION);
  ASSERT_EQ(TZ_table_drop_column(a, "parcels", "note"), 0) << inst.session_log();
  EXPECT_EQ(columns("parcels_h"), "code,val,objectid,valid_from,valid_to,hist_id");

  // An index is made on the table, its adds table and its history table (never unique there), and dropped from all.
  auto indexes = [&]() {
    return inst.db.query("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_catalog.pg_indexes WHERE "
                         "schemaname = " + schema + " AND indexname LIKE 'val_ix%'").at(0);
  };
  ASSERT_EQ(TZ_table_create_index(a, "parcels", "val", 0, 1, "val_ix", ""), 0) << inst.session_log();
  EXPECT_EQ(indexes(), "val_ix,val_ix_a,val_ix_h");
  ASSERT_EQ(TZ_table_delete_index(a, "parcels", "val_ix"), 0) << inst.session_log();
  EXPECT_EQ(indexes(), "");

  // An archive run after the column changes still copies every column.
  VersionClient edits(a, "parcels", "code", "val");
  const int64_t s1 = make_state(a, 0, true);
  ASSERT_EQ(edits.at(s1), 0) << edits.error();
  ASSERT_EQ(edits.update_where("code = 4", 44), 0) << edits.error();
  int64_t t1 = 0;
  ASSERT_EQ(TZ_state_archive_tables(a, 0, s1, &t1), 0) << inst.session_log();
  EXPECT_EQ(as_of(t1), (Rows{{1, 10}, {2, 20}, {3, 30}, {4, 44}}));

  // Emptying the table ends every open history row; the history keeps the past.
  ASSERT_EQ(TZ_table_delete(a, "parcels", 0), 0) << inst.session_log();
  const std::string open = "SELECT count(*) FROM \"" + user + "\".parcels_h WHERE valid_to = '9999-12-31 23:59:59'";
  EXPECT_EQ(inst.db.query(open).at(0), "0");
  EXPECT_EQ(as_of(t1), (Rows{{1, 10}, {2, 20}, {3, 30}, {4, 44}}));

  // Dropping the table takes the archive with it; the history table stays, registered as an ordinary table.
  ASSERT_EQ(TZ_table_delete(a, "parcels", 1), 0) << inst.session_log();
  _TZ_ArchiveInfo gone{};
  EXPECT_EQ(TZ_archive_get_info_by_history_table(a, "parcels_h", &gone), TZE_ARCHIVE_NOT_ENABLED);
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, "parcels_h", &reg), 0);
  EXPECT_EQ(reg.object_flags & TZ_REG_HISTORY, 0);
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM \"" + user + "\".parcels_h").at(0), "5");
}

// A versioned point layer archives into a history table that is a layer too, its shapes copied with the rows; the
// history's layer follows the layer's changes and its removal.
TEST_F(Archives, ALayersHistoryIsALayer) {
  ASSERT_NO_FATAL_FAILURE(make_code_val_table(a, "sites", base, true));
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(a, "sites", &reg), 0);
  reg.object_flags |= TZ_REG_MULTIVERSION;
  ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
  _TZ_ArchiveInfo created = archive_record("sites", "sites_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  ASSERT_EQ(TZ_registration_get_by_name(a, "sites_h", &reg), 0);
  EXPECT_EQ(reg.object_flags & (TZ_REG_LAYER | TZ_REG_HISTORY), TZ_REG_LAYER | TZ_REG_HISTORY);

  VersionClient edits(a, "sites", "code", "val", "shape");
  const int64_t s1 = make_state(a, 0, true);
  ASSERT_EQ(edits.at(s1), 0) << edits.error();
  ASSERT_EQ(edits.insert({{5, 50}}, false), 0) << edits.error();
  ASSERT_EQ(edits.delete_where("code = 1"), 0) << edits.error();
  int64_t t1 = 0;
  ASSERT_EQ(TZ_state_archive_tables(a, 0, s1, &t1), 0) << inst.session_log();
  // Every history row carries its point (key, key); the open rows are the state's.
  const std::string h = "\"" + user + "\".sites_h";
  EXPECT_EQ(inst.db.query("SELECT count(*) FROM " + h + " WHERE ST_X(shape) = code AND ST_Y(shape) = code").at(0), "5");
  EXPECT_EQ(inst.db.query("SELECT string_agg(code::text, ',' ORDER BY code) FROM " + h +
                          " WHERE valid_to = '9999-12-31 23:59:59'").at(0),
            "2,3,4,5");

  // The history table's layer follows the layer's new definition, and goes with it.
  LayerOut layer, history_layer;
  ASSERT_EQ(TZ_layer_get_info(a, "sites", "shape", &layer.rec), 0);
  layer.rec.minx = -10, layer.rec.miny = -20, layer.rec.maxx = 30, layer.rec.maxy = 40;
  ASSERT_EQ(TZ_layer_alter(a, &layer.rec), 0) << inst.session_log();
  ASSERT_EQ(TZ_layer_get_info(a, "sites_h", "shape", &history_layer.rec), 0) << inst.session_log();
  EXPECT_EQ(history_layer.rec.minx, -10);
  EXPECT_EQ(history_layer.rec.maxy, 40);
  // A row beyond the extent, once archived, widens the history layer's extent too.
  ASSERT_EQ(TZ_state_close(a, s1), 0) << inst.session_log();
  const int64_t s2 = make_state(a, s1, true);
  ASSERT_EQ(edits.at(s2), 0) << edits.error();
  ASSERT_EQ(edits.insert({{50, 500}}, false), 0) << edits.error();
  ASSERT_EQ(TZ_state_archive_tables(a, s1, s2, &t1), 0) << inst.session_log();
  ASSERT_EQ(TZ_layer_get_info(a, "sites_h", "shape", &history_layer.rec), 0) << inst.session_log();
  EXPECT_EQ(history_layer.rec.maxx, 50);
  EXPECT_EQ(history_layer.rec.maxy, 50);
  ASSERT_EQ(TZ_layer_delete(a, "sites", "shape", 1), 0) << inst.session_log();
  EXPECT_EQ(TZ_layer_get_info(a, "sites", "shape", &layer.rec), TZE_NO_LAYERS);
  EXPECT_EQ(TZ_layer_get_info(a, "sites_h", "shape", &history_layer.rec), TZE_NO_LAYERS);
}

// A user who may edit the archiving table but may not update and insert into its history table archives
// nothing: the whole range is refused with -25.
TEST_F(Archives, ARunNeedsRightsOnTheHistoryTable) {
  _TZ_ArchiveInfo created = archive_record("parcels", "parcels_h");
  ASSERT_EQ(TZ_archive_create(a, &created), 0) << inst.session_log();
  ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x4 | 0x8 | 0x10, 0, second_name().c_str()), 0) << inst.session_log();
  inst.db.exec("REVOKE INSERT, UPDATE ON \"" + user + "\".parcels_h FROM \"" + second_name() + "\"");
  VersionClient edits(b, user + ".parcels", "code", "val");
  const int64_t s1 = make_state(b, 0, true);
  ASSERT_EQ(edits.at(s1), 0) << edits.error();
  ASSERT_EQ(edits.update_where("code = 1", 11), 0) << edits.error();
  const std::string history = "SELECT string_agg(code || '=' || val || ':' || (valid_to = '9999-12-31 23:59:59'), "
                              "' ' ORDER BY hist_id) FROM \"" + user + "\".parcels_h";
  const std::string before = inst.db.query(history).at(0);
  int64_t when = 0;
  EXPECT_EQ(TZ_state_archive_tables(b, 0, s1, &when), TZE_NO_PERMISSIONS) << inst.session_log();
  EXPECT_EQ(inst.db.query(history).at(0), before);
  // The owner archives the same range.
  EXPECT_EQ(TZ_state_archive_tables(a, 0, s1, &when), 0) << inst.session_log();
  EXPECT_NE(inst.db.query(history).at(0), before);
}

}  // namespace
