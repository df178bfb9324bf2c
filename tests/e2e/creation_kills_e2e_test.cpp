// creation_kills_e2e_test.cpp: a session killed (kill -9) at each step of a layer's or a raster column's creation
// on an unregistered table: the catalogue, the table and the storage keep nothing of it, and the next client makes
// it whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_client_layers.h"
#include "test_listener.h"
#include "test_phase_kill.h"
#include "tze/tze_client.h"
#include "tze/tze_client_raster.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace pelmar::testing {
namespace {

// Sessions that stop where the test asks (test_phase_kill.h).
class CreationKills : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    ASSERT_TRUE(pauses.open());
    prepare_catalog();
    inst.db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', ''), ('DEFAULTS', 'RAS_STORAGE', ''), "
                 "('DEFAULTS', 'BND_STORAGE', ''), ('DEFAULTS', 'AUX_STORAGE', ''), ('DEFAULTS', 'BLK_STORAGE', '')"
                 " ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
    ListenerBase::SetUp();
  }

  static std::string schema() { return "\"" + pg_settings().user + "\""; }

  // What the catalogue and the database hold of table t: its registration, layer, geometry column and raster column
  // rows, its columns, triggers and indexes, the administrator's read access, and the schema's tables and indexes
  // (but the registrations' row-id generators, which are made apart, on the secondary connection, and may outlive a
  // registration rolled back: named by an id never drawn again, they serve nobody).
  std::string held(const std::string& t) {
    const std::string name = "'" + t + "'", rel = "'" + schema() + "." + t + "'::regclass";
    return one("SELECT (SELECT count(*) FROM tze.table_registry WHERE table_name = " + name + ") || ' reg, ' || "
               "(SELECT count(*) FROM tze.layers WHERE table_name = " + name + ") || ' layer, ' || "
               "(SELECT count(*) FROM tze.geometry_columns WHERE f_table_name = " + name + ") || ' geometry, ' || "
               "(SELECT count(*) FROM tze.raster_columns WHERE table_name = " + name + ") || ' raster; columns ' || "
               "(SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = " + rel +
               " AND attnum > 0 AND NOT attisdropped) || '; triggers ' || "
               "(SELECT count(*) FROM pg_trigger WHERE tgrelid = " + rel + ") || ', indexes ' || "
               "(SELECT count(*) FROM pg_index WHERE indrelid = " + rel + ") || ', read by tze ' || "
               "has_table_privilege('tze', " + rel + ", 'SELECT') || '; tables of the schema ' || "
               "(SELECT coalesce(string_agg(relname, ',' ORDER BY relname), '') FROM pg_class c JOIN pg_namespace n "
               "ON n.oid = c.relnamespace WHERE n.nspname = '" + pg_settings().user +
               "' AND relname !~ '^i[0-9]+(_pk)?$')");
  }

  PhasePauses pauses;
};

int create_raster_column(TZ_CONNECTION* c, const std::string& table) {
  _TZ_RasterColumnRecord rec{};
  TZS_utf8_to_wstr(rec.table_name, TZ_RASTER_TABLE_LEN, table.c_str());
  TZS_utf8_to_wstr(rec.raster_column, TZ_RASTER_COLUMN_LEN, "img");
  rec.minimum_id = 1;
  return TZ_rastercolumn_create(c, &rec);
}

int create_layer(TZ_CONNECTION* c, const std::string& table) { return create_point_layer(c, table.c_str(), "shape"); }

constexpr const char* kLayer = "1 reg, 1 layer, 1 geometry, 0 raster";
constexpr const char* kRaster = "1 reg, 0 layer, 0 geometry, 1 raster";

// Issue 63 (the session's edges): each creation commits whole or not at all. Killed at each step (its row written,
// its storage made, the table's column added and what the steps used to commit, its registration written) the
// session leaves the table as it was and nothing in the catalogue; once its backend has ended no lock is left either:
// the next client makes the layer or raster column of every table whole, where before it met "already exists" (-194
// for a raster column, -19 for a layer).
TEST_F(CreationKills, ASessionKilledAtAnyStepOfACreationLeavesNothingAndTheNextClientMakesItWhole) {
  const struct {
    const char* phase;
    std::function<int(TZ_CONNECTION*, const std::string&)> create;
    const char* whole;   // the counts of the catalogue rows once the next client made it
    const char* column;  // the column the creation adds to the table
    int32_t flag;        // the registration's flag for it
  } cases[] = {
      {"layer-row", create_layer, kLayer, "shape", TZ_REG_LAYER},
      {"layer-tables", create_layer, kLayer, "shape", TZ_REG_LAYER},
      {"layer-column", create_layer, kLayer, "shape", TZ_REG_LAYER},
      {"layer-registered", create_layer, kLayer, "shape", TZ_REG_LAYER},
      {"rastercolumn-row", create_raster_column, kRaster, "img", TZ_REG_RASTER},
      {"rastercolumn-tables", create_raster_column, kRaster, "img", TZ_REG_RASTER},
      {"rastercolumn-column", create_raster_column, kRaster, "img", TZ_REG_RASTER},
      {"rastercolumn-registered", create_raster_column, kRaster, "img", TZ_REG_RASTER},
  };
  const int baseline = inst.backends();
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("the session killed at ") + k.phase);
    const std::string t = "t" + std::to_string(++n);
    inst.db.exec("CREATE TABLE " + schema() + "." + t + " (id integer NOT NULL, note varchar(20))");
    const std::string before = held(t);
    TZ_CONNECTION* c = nullptr;
    ASSERT_EQ(connect(&c), 0);
    const pid_t session = TZ_connection_get_session_pid(c);
    ASSERT_GT(session, 0);
    int rc = 0;
    const bool reached = pauses.kill_at(k.phase, session, [&] { rc = k.create(c, t); });
    TZ_connection_free(c);
    ASSERT_TRUE(reached) << "the session never reached the step";
    EXPECT_NE(rc, 0);
    ASSERT_TRUE(eventually([&] { return inst.backends() <= baseline; }))
        << "the killed session's backend did not end\n" << inst.backend_list();
    EXPECT_EQ(held(t), before);
  }
  TZ_CONNECTION* next = nullptr;
  ASSERT_EQ(connect(&next), 0);
  n = 0;
  for (const auto& k : cases) {
    const std::string t = "t" + std::to_string(++n);
    SCOPED_TRACE(std::string("the next client's creation on the table of ") + k.phase);
    ASSERT_EQ(k.create(next, t), 0) << why(next);
    const std::string now = held(t);
    EXPECT_EQ(now.substr(0, std::string(k.whole).size()), k.whole) << now;
    EXPECT_NE(now.find(std::string("columns id,note,") + k.column), std::string::npos) << now;
    EXPECT_NE(now.find("read by tze true"), std::string::npos) << now;
    const std::string flag = std::to_string(k.flag);
    EXPECT_EQ(one("SELECT (object_flags & " + flag + ") / " + flag + " FROM tze.table_registry WHERE table_name = '" +
                  t + "'"), "1");
    if (k.flag == TZ_REG_RASTER) {
      EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename ~ ('^tze_(ras|bnd|aux|blk)_' || (SELECT "
                    "rastercolumn_id FROM tze.raster_columns WHERE table_name = '" + t + "') || '$')"), "4");
    }
  }
  TZ_connection_free(next);
}

// Inside a user transaction the creation is the user's: no step of it commits on its own (another connection sees
// nothing until the user commits), the user's rollback takes all of it, and so does the session's death; the user's
// commit keeps it whole.
TEST_F(CreationKills, InsideAUserTransactionTheCreationCommitsAndRollsBackWithIt) {
  const struct {
    const char* what;
    std::function<int(TZ_CONNECTION*, const std::string&)> create;
    const char* whole;
    const char* last_step;
  } cases[] = {{"a layer", create_layer, kLayer, "layer-registered"},
               {"a raster column", create_raster_column, kRaster, "rastercolumn-registered"}};
  const int baseline = inst.backends();
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string t = "u" + std::to_string(++n);
    inst.db.exec("CREATE TABLE " + schema() + "." + t + " (id integer NOT NULL, note varchar(20))");
    const std::string before = held(t);
    TZ_CONNECTION* c = nullptr;
    ASSERT_EQ(connect(&c), 0);
    ASSERT_EQ(TZ_connection_start_transaction(c), 0) << why(c);
    ASSERT_EQ(k.create(c, t), 0) << why(c);
    EXPECT_EQ(held(t), before) << "seen before the user's commit";
    ASSERT_EQ(TZ_connection_rollback_transaction(c), 0) << why(c);
    EXPECT_EQ(held(t), before) << "kept after the user's rollback";

    ASSERT_EQ(TZ_connection_start_transaction(c), 0) << why(c);
    const pid_t session = TZ_connection_get_session_pid(c);
    int rc = 0;
    ASSERT_TRUE(pauses.kill_at(k.last_step, session, [&] { rc = k.create(c, t); }));
    TZ_connection_free(c);
    EXPECT_NE(rc, 0);
    ASSERT_TRUE(eventually([&] { return inst.backends() <= baseline; })) << inst.backend_list();
    EXPECT_EQ(held(t), before) << "kept after the session's death";

    ASSERT_EQ(connect(&c), 0);
    ASSERT_EQ(TZ_connection_start_transaction(c), 0) << why(c);
    ASSERT_EQ(k.create(c, t), 0) << why(c);
    ASSERT_EQ(TZ_connection_commit_transaction(c), 0) << why(c);
    const std::string now = held(t);
    EXPECT_EQ(now.substr(0, std::string(k.whole).size()), k.whole) << now;
    TZ_connection_free(c);
  }
}

}  // namespace
}  // namespace pelmar::testing
