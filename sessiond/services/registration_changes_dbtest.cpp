// registration_changes_dbtest.cpp: registering, altering and unregistering tables on a real instance: the rows
// and row-id columns that result, every refusal code, the undo of a change that fails part-way, another
// session's cache seeing each change at once, and a create that meets another session's row answered -218.
#include "services/registration_changes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalog/transactions.h"
#include "core/raw_statements.h"
#include "schema/id_ranges.h"
#include "schema/layer_locks.h"
#include "schema/shared_state.h"
#include "schema/table_locks.h"
#include "services/definition_writers.h"
#include "services/registration_hooks.h"
#include "test_catalog.h"
#include "test_deadline.h"
#include "test_worker_session.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

class RegistrationChanges : public WorkerDb {
 protected:
  void SetUp() override {
    WorkerDb::SetUp();
    db.exec("CREATE TABLE " + schema() + ".roads (id integer, name varchar(20) NOT NULL, code text);"
            "INSERT INTO " + schema() + ".roads SELECT g, 'r' || g, NULL FROM generate_series(1, 5) g");
  }

  // A registration record as a client sends it.
  static _TZ_Registration record(const char16_t* table, int32_t flags, const char16_t* rowid = u"",
                                 const char16_t* description = u"") {
    _TZ_Registration r{};
    std::memcpy(r.tag, "ReG", 4);
    TZS_wstrncpy(r.table_name, table, TZ_REG_TABLE_LEN - 1);
    TZS_wstrncpy(r.rowid_column, rowid, TZ_REG_COLUMN_LEN - 1);
    TZS_wstrncpy(r.description, description, TZ_REG_DESCRIPTION_LEN - 1);
    r.object_flags = flags;
    r.minimum_id = 1;
    return r;
  }
  // Registers roads with system row ids in objectid; its registration.
  _TZ_Registration register_roads() {
    _TZ_Registration r = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"objectid");
    EXPECT_EQ(registration_create(s->cache(), &r), 0) << s->why();
    _TZ_Registration stored{};
    EXPECT_EQ(registration_get_by_name(s->cache(), u"roads", &stored), 0);
    return stored;
  }
  std::string columns(const std::string& table) const {
    auto names = db.query("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" +
                          schema() + "." + table + "'::regclass AND attnum > 0 AND NOT attisdropped");
    return names.empty() ? "" : names[0];
  }
  std::string registered_flags() const { return one("SELECT object_flags FROM tze.table_registry"); }
};

TEST_F(RegistrationChanges, CreateRegistersTheTableItsRowIdsAndColumnsAndAnotherSessionSeesIt) {
  WorkerSession other(db);
  ASSERT_TRUE(other.open());
  _TZ_Registration probe{};
  ASSERT_EQ(registration_get_by_name(other.cache(), u"roads", &probe), TZE_TABLE_NOREGISTERED);

  _TZ_Registration r = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"ObjectId", u"main roads");
  ASSERT_EQ(registration_create(s->cache(), &r), 0) << s->why();
  EXPECT_EQ(one("SELECT owner || '.' || table_name || ':' || rowid_column || ':' || object_flags || ':' || "
                "config_keyword || ':' || description FROM tze.table_registry"),
            user() + ".roads:objectid:3:DEFAULTS:main roads");
  // The system's row ids: a new column, numbered from 1 and guarded; every column registered, NOT NULL as
  // the table says.
  EXPECT_EQ(columns("roads"), "id,name,code,objectid");
  EXPECT_EQ(one("SELECT string_agg(objectid::text, ',' ORDER BY objectid) FROM " + schema() + ".roads"),
            "1,2,3,4,5");
  EXPECT_EQ(one("SELECT string_agg(column_name || ':' || tze_type || ':' || (object_flags & 7), ',' "
                "ORDER BY column_name) FROM tze.column_registry"),
            "code:13:4,id:2:4,name:5:0,objectid:2:3");
  ASSERT_EQ(registration_get_by_name(other.cache(), u"roads", &probe), 0) << other.why();
  EXPECT_EQ(narrow(probe.rowid_column), "objectid");
  EXPECT_NE(S_entry_ref(s->cache(), probe.registration_id), nullptr);
}

// Every refusal of a create, each before anything is written.
TEST_F(RegistrationChanges, CreateRefusesWhatItMustNot) {
  db.exec("CREATE SCHEMA other_owner; CREATE TABLE other_owner.roads (id integer); "
          "CREATE TABLE " + schema() + ".done (id integer)");
  _TZ_Registration done = record(u"done", 0);
  ASSERT_EQ(registration_create(s->cache(), &done), 0) << s->why();
  struct Case {
    const char* what;
    _TZ_Registration rec;
    int code;
  };
  auto owned_by = [](const char16_t* owner) {
    _TZ_Registration r = record(u"roads", 0);
    TZS_wstrncpy(r.owner, owner, TZ_REG_OWNER_LEN - 1);
    return r;
  };
  auto in_database = [](const char16_t* database) {
    _TZ_Registration r = record(u"roads", 0);
    TZS_wstrncpy(r.database_name, database, TZ_REG_DATABASE_LEN - 1);
    return r;
  };
  const std::vector<Case> cases = {
      {"registered already", record(u"done", 0), TZE_TABLE_REGISTERED},
      {"another owner's table", record(u"other_owner.roads", 0), TZE_NOT_TABLE_OWNER},
      {"another owner in the record", owned_by(u"other_owner"), TZE_NOT_TABLE_OWNER},
      {"multiversion view without multiversion", record(u"roads", TZ_REG_MV_UNIQUE_INDEXES), TZE_TABLE_NOT_MULTIVERSION},
      {"archiving", record(u"roads", TZ_REG_ARCHIVING), TZE_ARCHIVE_FLAG_RESERVED},
      {"a history table", record(u"roads", TZ_REG_HISTORY), TZE_ARCHIVE_FLAG_RESERVED},
      {"an XML column", record(u"roads", TZ_REG_XML), TZE_NOT_IMPLEMENTED},
      {"multiversion without system row ids", record(u"roads", TZ_REG_MULTIVERSION | TZ_REG_ROWID_COLUMN, u"id"),
       TZE_ROWID_COLUMN_MISSING},
      {"row locking without system row ids", record(u"roads", TZ_REG_ROW_LOCKING), TZE_ROWID_COLUMN_MISSING},
      {"no such table", record(u"nowhere", 0), TZE_TABLE_NOEXIST},
      {"another database", in_database(u" elsewhere"), TZE_OTHER_DATABASE},
      {"a user row-id column that is not there", record(u"roads", TZ_REG_ROWID_COLUMN, u"nope"), TZE_ATTR_NOEXIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registration_create(s->cache(), &c.rec), c.code) << c.what << "\n" << s->why();
  }
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry"), "1");
  EXPECT_EQ(columns("roads"), "id,name,code");
}

// A create that fails after it began its work leaves no registration, no row-id column it added, no delta tables
// and no cache entry: the delta tables' keyword is unknown, found only once the row-id column is there.
TEST_F(RegistrationChanges, CreateThatFailsMidwayLeavesNothingBehind) {
  _TZ_Registration r = record(u"roads", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION, u"objectid");
  TZS_wstrncpy(r.config_keyword, u"NO_SUCH_KEYWORD", TZ_REG_KEYWORD_LEN - 1);
  auto delta_tables = [&] { return one("SELECT count(*) FROM pg_tables WHERE tablename ~ '^[ad][0-9]+$'"); };
  EXPECT_EQ(registration_create(s->cache(), &r), TZE_INVALID_LAYER_KEYWORD) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry"), "0");
  EXPECT_EQ(columns("roads"), "id,name,code");
  EXPECT_EQ(delta_tables(), "0");
  EXPECT_EQ(s->cache()->entries, nullptr);
  // A row-id column that was there before stays.
  db.exec("ALTER TABLE " + schema() + ".roads ADD COLUMN objectid integer; UPDATE " + schema() + ".roads SET objectid = id");
  EXPECT_EQ(registration_create(s->cache(), &r), TZE_INVALID_LAYER_KEYWORD) << s->why();
  EXPECT_EQ(delta_tables(), "0");
  EXPECT_EQ(columns("roads"), "id,name,code,objectid");
}

// The instance-wide locks a change takes are the shared state's; none outlives the request, whatever its end:
// row locking set up on a layer (created and altered), a conflict with another session's layer lock, versioning
// on and off, and another session's table lock refusing a change and a single-version fold.
TEST_F(RegistrationChanges, LocksOfAChangeAreReleasedOnEveryExit) {
  db.exec("CREATE TABLE " + schema() + ".parcels (id integer, shape geometry)");
  srvr_info* srv = s->server;
  TestLayer layer(Hubctl_Layer_Obtain_Number(srv), user(), "parcels", 0x4 | 0x8, 0, u"shape");
  layer.rec.minimum_id = 1;
  TZS_wstrncpy(layer.rec.database_name, u16(db.name()).c_str(), TZ_REG_DATABASE_LEN - 1);
  ASSERT_EQ(Hubctl_Layer_Insert_Def(srv, &layer.rec), 0) << s->why();
  ASSERT_EQ(DB_trans_updt_commit(srv->conn), 0);
  auto locks = [&] {
    return one("SELECT (SELECT count(*) FROM tze.layer_locks) || '/' || (SELECT count(*) FROM tze.table_locks)");
  };
  const int32_t rows = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  _TZ_Registration r = record(u"parcels", rows | TZ_REG_LAYER | TZ_REG_ROW_LOCKING, u"objectid");
  ASSERT_EQ(registration_create(s->cache(), &r), 0) << s->why();
  EXPECT_EQ(locks(), "0/0");
  _TZ_Registration reg{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"parcels", &reg), 0);

  WorkerSession other(db);
  ASSERT_TRUE(other.open());
  struct Step {
    const char* what;
    int32_t flags;
    bool other_holds_layer;
    int code;
  };
  const std::vector<Step> steps = {
      {"row locking off", rows | TZ_REG_LAYER, false, 0},
      {"row locking on while another session holds the layer", rows | TZ_REG_LAYER | TZ_REG_ROW_LOCKING, true,
       TZE_LAYER_INUSE},
      {"row locking on", rows | TZ_REG_LAYER | TZ_REG_ROW_LOCKING, false, 0},
      {"multiversion on, row locking off", rows | TZ_REG_LAYER | TZ_REG_MULTIVERSION, false, 0},
  };
  for (const Step& st : steps) {
    if (st.other_holds_layer) { ASSERT_EQ(SM_lock_add(other.info.shared, layer.rec.layer_id, 1, nullptr), 0); }
    _TZ_Registration change = reg;
    change.object_flags = st.flags;
    EXPECT_EQ(registration_alter(s->cache(), &change), st.code) << st.what << "\n" << s->why();
    if (st.other_holds_layer) { ASSERT_EQ(SM_lock_delete(other.info.shared, layer.rec.layer_id), 0); }
    EXPECT_EQ(locks(), "0/0") << st.what;
  }
  const int32_t versioned = rows | TZ_REG_LAYER | TZ_REG_MULTIVERSION;
  EXPECT_EQ(one("SELECT object_flags FROM tze.table_registry"), std::to_string(versioned));
  const std::string delta_tables = "SELECT count(*) FROM pg_tables WHERE tablename IN ('a" +
                                   std::to_string(reg.registration_id) + "', 'd" +
                                   std::to_string(reg.registration_id) + "')";
  EXPECT_EQ(one(delta_tables), "2");

  // Another session's table lock refuses the change; a single-version fold gives its own lock back.
  ASSERT_EQ(SM_table_lock_add(other.info.shared, reg.registration_id, SM_TABLE_LOCK_SHARED), 0);
  ASSERT_EQ(registration_get_by_name(s->cache(), u"parcels", &reg), 0);
  _TZ_Registration change = reg;
  change.object_flags = rows | TZ_REG_LAYER;
  EXPECT_EQ(registration_alter(s->cache(), &change), TZE_TABLE_LOCKED);
  EXPECT_EQ(registration_make_single_version(s->cache(), u"tze.DEFAULT", &reg), TZE_TABLE_LOCKED);
  ASSERT_EQ(SM_table_lock_delete(other.info.shared, reg.registration_id), 0);
  EXPECT_EQ(registration_make_single_version(s->cache(), u"tze.DEFAULT", &reg), 0) << s->why();
  EXPECT_EQ(registration_make_single_version(s->cache(), u"tze.nosuch", &reg), TZE_VERSION_NOEXIST);
  EXPECT_EQ(locks(), "0/0");
  // Versioning off drops the delta tables, under the same locks.
  EXPECT_EQ(registration_alter(s->cache(), &change), 0) << s->why();
  EXPECT_EQ(one(delta_tables), "0");
  EXPECT_EQ(locks(), "0/0");
}

// The row-id column kinds one after another: system row ids dropped, the user's own column named, system row
// ids in a new column (numbered, the generator past the highest id). Each change reaches another session.
TEST_F(RegistrationChanges, AlterMovesBetweenRowIdKinds) {
  _TZ_Registration reg = register_roads();
  WorkerSession other(db);
  ASSERT_TRUE(other.open());
  struct Step {
    const char* what;
    int32_t flags;
    const char16_t* rowid;
    const char* stored;  // rowid_column:object_flags
    const char* table_columns;
  };
  const std::vector<Step> steps = {
      {"no row ids", 0, u"", ":0", "id,name,code,objectid"},
      {"the user's own column", TZ_REG_ROWID_COLUMN, u"Id", "id:1", "id,name,code,objectid"},
      {"system row ids in a new column", TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM, u"gid", "gid:3",
       "id,name,code,objectid,gid"},
  };
  for (const Step& st : steps) {
    _TZ_Registration change = reg;
    change.object_flags = st.flags;
    TZS_wstrncpy(change.rowid_column, st.rowid, TZ_REG_COLUMN_LEN - 1);
    ASSERT_EQ(registration_alter(s->cache(), &change), 0) << st.what << "\n" << s->why();
    EXPECT_EQ(one("SELECT coalesce(rowid_column, '') || ':' || object_flags FROM tze.table_registry"), st.stored)
        << st.what;
    EXPECT_EQ(columns("roads"), st.table_columns) << st.what;
    _TZ_Registration seen{};
    ASSERT_EQ(registration_get_by_id(other.cache(), reg.registration_id, &seen), 0);
    EXPECT_EQ(seen.object_flags, st.flags) << st.what;
  }
  EXPECT_EQ(one("SELECT string_agg(gid::text, ',' ORDER BY gid) FROM " + schema() + ".roads"), "1,2,3,4,5");
  int first = 0, number = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(s->server->shared, reg.registration_id, 1, 0, 0, &first, &number), 0);
  EXPECT_EQ(first, 6);
  // The registered columns follow: the new column is the row-id column the system keeps.
  EXPECT_EQ(one("SELECT object_flags & 3 FROM tze.column_registry WHERE column_name = 'gid'"), "3");
}

// The raster flag is the raster column's: an alteration neither sets nor clears it, whatever the record asks.
TEST_F(RegistrationChanges, AlterKeepsTheRasterFlagAsStored) {
  _TZ_Registration reg = register_roads();
  const int32_t sys = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  _TZ_Registration change = reg;
  change.object_flags = sys | TZ_REG_RASTER;
  ASSERT_EQ(registration_alter(s->cache(), &change), 0) << s->why();
  EXPECT_EQ(registered_flags(), std::to_string(sys));
  // As a raster column's creation leaves it: the catalogue row and the flag.
  db.exec("INSERT INTO tze.raster_columns (rastercolumn_id, database_name, owner, table_name, raster_column, cdate, "
          "base_rastercolumn_id, rastercolumn_mask) VALUES (3, '" + db.name() + "', '" + user() + "', 'roads', 'id', "
          "0, 0, 0); UPDATE tze.table_registry SET object_flags = object_flags | " + std::to_string(TZ_REG_RASTER));
  ASSERT_EQ(registration_touch(s->cache(), reg.registration_id), 0);
  change.object_flags = sys;
  ASSERT_EQ(registration_alter(s->cache(), &change), 0) << s->why();
  EXPECT_EQ(registered_flags(), std::to_string(sys | TZ_REG_RASTER));
}

// A raised minimum id realigns the row-id generator; a lowered one leaves it where it is.
TEST_F(RegistrationChanges, AlterOfTheMinimumIdRealignsTheGeneratorOnlyUpwards) {
  _TZ_Registration reg = register_roads();
  auto next_id = [&] {
    int first = 0, number = 0;
    EXPECT_EQ(SM_registration_get_rowid_range(s->server->shared, reg.registration_id, 1, 0, 0, &first, &number),
              0);
    return first;
  };
  reg.minimum_id = 100;
  ASSERT_EQ(registration_alter(s->cache(), &reg), 0) << s->why();
  EXPECT_GE(next_id(), 100);  // the ids 6 .. 99 are skipped
  reg.minimum_id = 10;
  ASSERT_EQ(registration_alter(s->cache(), &reg), 0) << s->why();
  EXPECT_GT(next_id(), 100);
  EXPECT_EQ(one("SELECT minimum_id FROM tze.table_registry"), "10");
}

// Every refusal of an alter leaves the registration and the table as they were.
TEST_F(RegistrationChanges, AlterRefusesWhatItMustNot) {
  _TZ_Registration reg = register_roads();
  db.exec("CREATE VIEW " + schema() + ".roads_v AS SELECT id, name FROM " + schema() + ".roads");
  _TZ_Registration view_rec = record(u"roads_v", 0);
  ASSERT_EQ(registration_create(s->cache(), &view_rec), 0) << s->why();
  _TZ_Registration view{};
  ASSERT_EQ(registration_get_by_name(s->cache(), u"roads_v", &view), 0);
  ASSERT_EQ(view.object_flags & TZ_REG_VIEW, TZ_REG_VIEW);
  struct Case {
    const char* what;
    const _TZ_Registration& base;
    int32_t flags;
    const char16_t* rowid;
    int code;
  };
  const int32_t sys = TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM;
  const std::vector<Case> cases = {
      {"multiversion without system row ids", reg, TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION, u"objectid",
       TZE_ROWID_COLUMN_MISSING},
      {"archiving", reg, sys | TZ_REG_ARCHIVING, u"objectid", TZE_ARCHIVE_FLAG_RESERVED},
      {"multiversion view without multiversion", reg, sys | TZ_REG_MV_UNIQUE_INDEXES, u"objectid",
       TZE_TABLE_NOT_MULTIVERSION},
      {"empty delta tables without multiversion", reg, sys | TZ_REG_MV_EMPTY_DELTAS, u"objectid",
       TZE_TABLE_NOT_MULTIVERSION},
      {"system row ids on a view", view, TZ_REG_VIEW | sys, u"id", TZE_OPERATION_ON_VIEW},
      {"a row-id column that is not there", reg, TZ_REG_ROWID_COLUMN, u"nope", TZE_ATTR_NOEXIST},
      // The history flag is the archive requests' own; XML columns are not kept yet.
      {"history table", reg, sys | TZ_REG_HISTORY, u"objectid", TZE_ARCHIVE_FLAG_RESERVED},
      {"an XML column", reg, sys | TZ_REG_XML, u"objectid", TZE_NOT_IMPLEMENTED},
  };
  const std::string before = one("SELECT string_agg(rowid_column || ':' || object_flags, ',' ORDER BY "
                                 "registration_id) FROM tze.table_registry");
  for (const Case& c : cases) {
    _TZ_Registration change = c.base;
    change.object_flags = c.flags;
    TZS_wstrncpy(change.rowid_column, c.rowid, TZ_REG_COLUMN_LEN - 1);
    EXPECT_EQ(registration_alter(s->cache(), &change), c.code) << c.what << "\n" << s->why();
  }
  _TZ_Registration unknown = reg;
  unknown.registration_id = 999;
  EXPECT_EQ(registration_alter(s->cache(), &unknown), TZE_TABLE_NOREGISTERED);
  unknown.registration_id = 0;
  EXPECT_EQ(registration_alter(s->cache(), &unknown), TZE_INVALID_REGISTRATION_ID);
  EXPECT_EQ(one("SELECT string_agg(rowid_column || ':' || object_flags, ',' ORDER BY registration_id) FROM "
                "tze.table_registry"),
            before);
  EXPECT_EQ(columns("roads"), "id,name,code,objectid");

  // Changes reserved to the table's application, and another user's table.
  db.exec("UPDATE tze.table_registry SET object_flags = object_flags | 512 WHERE table_name = 'roads_v'");
  ASSERT_EQ(registration_touch(s->cache(), view.registration_id), 0);
  EXPECT_EQ(registration_alter(s->cache(), &view), TZE_OPERATION_RESTRICTED);
  const TestRole& reader = role("reader");
  db.exec("GRANT SELECT, UPDATE ON " + schema() + ".roads TO " + reader.name());
  WorkerSession someone(db, reader.name(), reader.password());
  ASSERT_TRUE(someone.open()) << someone.why();
  EXPECT_EQ(registration_alter(someone.cache(), &reg), TZE_NO_PERMISSIONS);
}

// The registry writer commits its row: an alter whose later step fails (here the registered columns cannot be
// written) writes the row back and drops the row-id column it added.
TEST_F(RegistrationChanges, AlterThatFailsAfterItsRowIsWrittenPutsTheRowBack) {
  _TZ_Registration reg = register_roads();
  db.exec("CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'column registry refused'; END $$;"
          "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE OR DELETE ON tze.column_registry "
          "FOR EACH ROW EXECUTE FUNCTION public.refuse()");
  _TZ_Registration change = reg;
  TZS_wstrncpy(change.rowid_column, u"gid", TZ_REG_COLUMN_LEN - 1);
  TZS_wstrncpy(change.description, u"renumbered", TZ_REG_DESCRIPTION_LEN - 1);
  EXPECT_NE(registration_alter(s->cache(), &change), 0);
  EXPECT_EQ(one("SELECT rowid_column || ':' || object_flags || ':' || coalesce(description, '') "
                "FROM tze.table_registry"),
            "objectid:3:");
  EXPECT_EQ(columns("roads"), "id,name,code,objectid");
  WorkerSession other(db);
  _TZ_Registration seen{};
  ASSERT_EQ(registration_get_by_id(other.cache(), reg.registration_id, &seen), 0);
  EXPECT_EQ(narrow(seen.rowid_column), "objectid");
}

// A registration whose row meets another session's row of the same table, written after this one looked (here a
// table registered by another session's hook, committed while this one's insert waits on its key), is answered
// -218 in its own words, as the look would have answered, not -51 with the registry writer's text.
TEST_F(RegistrationChanges, ACreateThatMeetsAnotherSessionsRowIsAnsweredAlreadyRegistered) {
  WorkerSession other(db);
  ASSERT_TRUE(other.open()) << other.why();
  ASSERT_EQ(db_one_transaction_begin(other.get()->conn), 0);
  ASSERT_EQ(register_table_creation(other.cache(), u"roads", u""), 0) << other.why();
  int answer = 0;
  std::thread create([&] {
    _TZ_Registration r = record(u"roads", 0);
    answer = registration_create(s->cache(), &r);
  });
  const bool waited = eventually([&] {
    return one("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"
               " AND query LIKE '%insert_registration%'") == "1";
  });
  EXPECT_EQ(db_one_transaction_end(other.get()->conn, 0), 0);
  create.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(answer, TZE_TABLE_REGISTERED) << s->why();
  EXPECT_EQ(s->get()->xerr.code, TZE_TABLE_REGISTERED);
  EXPECT_EQ(narrow(s->get()->xerr.message), "Table already registered: roads.");
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry WHERE table_name = 'roads'"), "1");
}

TEST_F(RegistrationChanges, DeleteUnregistersOnlyWhatNothingDependsOn) {
  _TZ_Registration reg = register_roads();
  db.exec("CREATE SCHEMA other_owner; CREATE TABLE other_owner.roads (id integer)");
  struct Case {
    const char* what;
    int32_t flags;
    int code;
  };
  const std::vector<Case> cases = {
      {"a layer", TZ_REG_LAYER, TZE_REGISTRATION_IN_USE},
      {"multiversion", TZ_REG_MULTIVERSION, TZE_REGISTRATION_IN_USE},
      {"row locking", TZ_REG_ROW_LOCKING, TZE_REGISTRATION_IN_USE},
      {"an XML column", TZ_REG_XML, TZE_REGISTRATION_IN_USE},
      {"flagged not to be unregistered", TZ_REG_NO_UNREGISTER, TZE_REGISTRATION_IN_USE},
      {"reserved to its application", TZ_REG_APP_RESTRICTED, TZE_OPERATION_RESTRICTED},
  };
  for (const Case& c : cases) {
    db.exec("UPDATE tze.table_registry SET object_flags = " + std::to_string(3 | c.flags));
    ASSERT_EQ(registration_touch(s->cache(), reg.registration_id), 0);
    EXPECT_EQ(registration_delete(s->cache(), u"roads"), c.code) << c.what;
  }
  db.exec("UPDATE tze.table_registry SET object_flags = 3");
  ASSERT_EQ(registration_touch(s->cache(), reg.registration_id), 0);
  EXPECT_EQ(registration_delete(s->cache(), u"other_owner.roads"), TZE_NOT_TABLE_OWNER);
  EXPECT_EQ(registration_delete(s->cache(), u"nowhere"), TZE_TABLE_NOREGISTERED);

  WorkerSession other(db);
  ASSERT_TRUE(other.open());
  _TZ_Registration seen{};
  ASSERT_EQ(registration_get_by_name(other.cache(), u"roads", &seen), 0);
  ASSERT_EQ(registration_delete(s->cache(), u"roads"), 0) << s->why();
  EXPECT_EQ(one("SELECT count(*) FROM tze.table_registry") + "/" + one("SELECT count(*) FROM tze.column_registry"),
            "0/0");
  EXPECT_EQ(registration_get_by_name(other.cache(), u"roads", &seen), TZE_TABLE_NOREGISTERED);
  EXPECT_EQ(S_entry_ref(s->cache(), reg.registration_id), nullptr);
  EXPECT_EQ(columns("roads"), "id,name,code,objectid");  // the table keeps its column
}

TEST_F(RegistrationChanges, DependentTablesAreAppendedAndSingleVersionFoldStopsAfterItsChecks) {
  _TZ_Registration reg = register_roads();
  char16_t** names = static_cast<char16_t**>(std::malloc(sizeof(char16_t*)));
  names[0] = TZS_wstrdup(u"kept");
  int count = 1;
  EXPECT_EQ(registration_get_dependent_tables(s->cache(), u"nowhere", &names, &count),
            TZE_TABLE_NOREGISTERED);
  ASSERT_EQ(registration_get_dependent_tables(s->cache(), u"roads", &names, &count), 0) << s->why();
  ASSERT_EQ(count, 1);  // a plain table has none
  EXPECT_EQ(narrow(names[0]), "kept");
  registration_free_dependent_tables(names, count);
  registration_free_dependent_tables(nullptr, 0);

  EXPECT_EQ(registration_make_single_version(s->cache(), u"tze.nosuch", &reg), TZE_VERSION_NOEXIST);
  const TestRole& reader = role("reader");
  db.exec("GRANT SELECT ON " + schema() + ".roads TO " + reader.name());
  WorkerSession someone(db, reader.name(), reader.password());
  ASSERT_TRUE(someone.open()) << someone.why();
  EXPECT_EQ(registration_make_single_version(someone.cache(), u"default", &reg), TZE_NO_PERMISSIONS);
}

}  // namespace
