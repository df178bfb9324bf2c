// stamps_dbtest.cpp: catalogue and lineage stamps between two real connections: a touch by one makes the
// other's cached data stale at its next poll; stamps always grow; names are bound; TZENOFLAGGING.
#include "schema/stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "schema_dbtest.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

using namespace pelmar::testing;

namespace {

// Opens a shared-state handle on a test connection with the given poll interval and closes it at
// scope end. Declare it after its connection, so that it is destroyed first. The constructor uses
// EXPECT because a fatal gtest assertion returns from the function, which a constructor does not
// allow.
struct Handle {
  _SM_ServerHandle* h = nullptr;
  Handle(LayerConnection& c, int interval) {
    EXPECT_EQ(SM_server_open(c.get(), "i", nullptr, 1, 0, interval, nullptr, &h, c->errlog), 0) << c.log();
  }
  ~Handle() { SM_server_close(h); }
};

}  // namespace

TEST(Stamps, ChangeByOneConnectionIsSeenByTheOther) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  // Interval 0 makes each poll read the table, so no waiting is needed.
  Handle ha(a, 0), hb(b, 0);
  // Putting the stamps an hour back leaves a clear gap between the old value and the touch that
  // follows.
  db.exec("UPDATE tze.tables_modified SET time_last_modified = LOCALTIMESTAMP(0) - interval '1 hour'");
  time_t before = SM_layer_get_time_last_modified(hb.h, 0);
  ASSERT_GT(before, 0);
  EXPECT_EQ(SM_layer_get_time_last_modified(hb.h, 0), before);
  ASSERT_EQ(SM_layer_touch(ha.h, 0), 0) << a.log();
  time_t after = SM_layer_get_time_last_modified(hb.h, 0);
  EXPECT_GT(after, before);
  // The toucher reads the stored stamp as well, so both handles must agree on it.
  EXPECT_EQ(SM_layer_get_time_last_modified(ha.h, 0), after);

  // A registration change by A makes B give its cached row-id range back at its next poll.
  db.exec("CREATE SCHEMA o; CREATE TABLE o.t (id int)");
  _TZ_Registration reg{};
  reg.registration_id = 5;
  std::memcpy(reg.owner, u"o", 4);
  std::memcpy(reg.table_name, u"t", 4);
  ASSERT_EQ(DBS_generator_create(a.get(), 2, &reg, 1), 0) << a.log();
  char16_t get[DBS_GENERATOR_NAME_LEN];
  db_make_generator_get_range_name(nullptr, u"o", 5, get);
  int first = 0, number = 0;
  ASSERT_EQ(DBS_generator_get_range(b.get(), 2, get, 100, &first, &number), 0);
  // This poll takes in the current stamps before the entry is attached. Otherwise the first
  // difference it meets could release the entry before A has touched anything.
  SM_registration_time_last_modified(hb.h, 0);
  auto* entry = static_cast<_SM_RegistrationCacheEntry*>(std::calloc(1, sizeof(_SM_RegistrationCacheEntry)));
  entry->registration = reg;
  entry->has_range = 1;
  // Simulates ten ids used out of the hundred fetched: ids 1 to 10 are gone, 11 is next and 90
  // remain.
  entry->next_id = first + 10;
  entry->remaining = 90;
  hb.h->registrations = entry;
  // A poll without a change in between must leave the cached entry in place.
  EXPECT_NE(SM_registration_time_last_modified(hb.h, 0), 0);
  ASSERT_NE(hb.h->registrations, nullptr) << "nothing moved yet";
  ASSERT_EQ(SM_shared_registration_touch(ha.h, 0), 0);
  SM_registration_time_last_modified(hb.h, 0);
  EXPECT_EQ(hb.h->registrations, nullptr);
  // Asking for 0 ids shows where the generator stands. Had B kept its tail, the next id would lie
  // beyond 100 instead of being 11.
  ASSERT_EQ(DBS_generator_get_range(a.get(), 2, get, 0, &first, &number), 0);
  EXPECT_EQ(first, 11) << "the unused tail went back to the generator";
}

TEST(Stamps, PollIntervalAndSwitches) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  // Interval -1 never reads the table, so the handle still shows the unset value it was opened
  // with.
  Handle ha(a, 0), never(b, -1);
  EXPECT_EQ(SM_rastercolumn_get_time_last_modified(never.h, 0), SM_TLM_UNSET);
  // A second handle on the same connection: stamps and poll times belong to the handle, not to the
  // connection.
  Handle slow(b, 3600);
  time_t first = SM_xml_get_time_last_modified(slow.h);
  ASSERT_EQ(SM_xml_touch(ha.h), 0);
  EXPECT_EQ(SM_xml_get_time_last_modified(slow.h), first) << "within the interval the cache is trusted";
  // The handle's own touch clears its poll time, so the next poll reads despite the 3600-second
  // interval.
  ASSERT_EQ(SM_xml_touch(slow.h), 0);
  EXPECT_GT(SM_xml_get_time_last_modified(slow.h), first) << "its own touch is seen at once";

  time_t seen = SM_archive_time_last_modified(ha.h, 0);
  Handle other(b, 0);
  EXPECT_EQ(SM_disable_tlm_check(other.h), 0);
  // Disabling has already polled once, so this is the value that later polls must repeat although
  // the interval is 0.
  time_t frozen = SM_archive_time_last_modified(other.h, 0);
  ASSERT_EQ(SM_archive_touch(ha.h, 0), 0);
  EXPECT_EQ(SM_archive_time_last_modified(other.h, 0), frozen);
  EXPECT_EQ(SM_enable_tlm_check(other.h), 0);
  // Enabling polls by itself and brings in the touch made while checks were off.
  EXPECT_GT(SM_archive_time_last_modified(other.h, 0), seen);

  // The variable acts on the whole process and so on each open handle; it has to be unset before
  // ordinary stamps are used again.
  setenv("TZENOFLAGGING", "1", 1);
  std::string stored = first_value(db, "SELECT time_last_modified FROM tze.tables_modified WHERE table_name = 'layers'");
  EXPECT_EQ(SM_layer_touch(ha.h, 0), 0);
  time_t now = time(nullptr);
  // With flagging off the poll answers the local clock. One second of tolerance covers a second
  // that turns between the two readings.
  EXPECT_LE(std::labs(long(SM_layer_get_time_last_modified(ha.h, 0) - now)), 1L);
  unsetenv("TZENOFLAGGING");
  // The touch reported success, yet the stored row must be the same as before.
  EXPECT_EQ(first_value(db, "SELECT time_last_modified FROM tze.tables_modified WHERE table_name = 'layers'"), stored);
}

TEST(Stamps, StampsGrowAndNamesAreBound) {
  InstanceDatabase db;
  LayerConnection a{db};
  install_whole_instance(a.get());
  // A time well ahead of the clock is later than the stamps the installation left, so the first
  // call can store exactly t.
  time_t t = time(nullptr) + 1000;
  time_t first = t, second = t;
  ASSERT_EQ(DBS_table_time_last_modified_set(a.get(), u"tze.layers", &first), 0) << a.log();
  ASSERT_EQ(DBS_table_time_last_modified_set(a.get(), u"TZE.LAYERS", &second), 0);
  EXPECT_EQ(first, t);
  // The same time asked again must still move the stamp, by one second. The upper-case name
  // reaches the same row because unquoted names are folded.
  EXPECT_EQ(second, t + 1);
  // Five slots, one for each name in kStampRows; the read fills them all.
  time_t stamps[5];
  ASSERT_EQ(DBS_table_time_last_modified_get(a.get(), stamps), 0);
  EXPECT_EQ(stamps[SM_TLM_LAYERS], t + 1);

  time_t x = t;
  EXPECT_EQ(DBS_table_time_last_modified_set(a.get(), u"public.layers", &x), TZE_TABLE_NOEXIST);
  // The quoted text is one table name, passed as a bound value. It matches no stamp row, and the
  // call still succeeds.
  EXPECT_EQ(DBS_table_time_last_modified_set(a.get(), u"tze.\"x'); DELETE FROM y; --\"", &x), 0);
  // The count shows that the odd name neither added nor removed a row.
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.tables_modified"), "7");

  // The archive clock answers strictly increasing times.
  time_t c1 = 0, c2 = 0;
  ASSERT_EQ(db_archive_get_time(a.get(), &c1), 0);
  ASSERT_EQ(db_archive_get_time(a.get(), &c2), 0);
  // Both calls can fall within one second, so the order must come from the stored stamp and not
  // from the clock.
  EXPECT_GT(c2, c1);
}

TEST(Stamps, LineageStampsAndDefaultState) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  Handle ha(a, 0), hb(b, 0);
  time_t t = time(nullptr);
  time_t got = 0, def = 0;
  ASSERT_EQ(DBS_lineage_time_last_modified_get(a.get(), 1, 2, &got, &def), 0);
  // A lineage never stamped is no error: the status is 0 and so is the time.
  EXPECT_EQ(got, 0);
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 1, 2, t), 0) << a.log();
  // Setting t a second time stores t + 1, which the other handle reads below.
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 1, 2, t), 0);
  // The two halves 1 and 2 are stored as one number, 4294967298.
  EXPECT_EQ(first_value(db, "SELECT lineage_name FROM tze.lineages_modified"), std::to_string((int64_t(1) << 32) | 2));
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 1, 2, &got), 0);
  EXPECT_EQ(got, t + 1);

  // Moving the DEFAULT version stamps lineage -1; the other connection then sees its cache is stale.
  ASSERT_EQ(SM_default_state_id_set(ha.h, 0, 42), 0);
  EXPECT_EQ(SM_shared_info64(ha.h, 21), 42);
  ASSERT_EQ(DBS_lineage_time_last_modified_get(b.get(), -1, -1, &got, &def), 0);
  // Asked for lineage -1, the read finds one row and must fill both outputs from it.
  EXPECT_EQ(got, def);
  EXPECT_NE(def, 0);
  db.exec("INSERT INTO tze.lineages_modified VALUES (7, LOCALTIMESTAMP(0) - interval '3 days')");
  // Stamping lineage 8 also clears away the three-day-old row of lineage 7, which the count below
  // confirms.
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 0, 8, t), 0);
  EXPECT_EQ(first_value(db, "SELECT count(*) FROM tze.lineages_modified WHERE lineage_name = 7"), "0");
}

// A lineage stamp another connection moved is seen at once, in the same second too: a handle that starts no rounds
// reads the table at every use; a session's handle trusts a read only within the round (request) that made it.
TEST(Stamps, ALineageStampIsReadAgainInEveryRound) {
  InstanceDatabase db;
  LayerConnection a{db}, b{db};
  install_whole_instance(a.get());
  Handle ha(a, 0), hb(b, 0);
  const time_t t = time(nullptr) + 100;  // each later stamp of the lineage is one second past the one stored
  time_t got = 0;
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 0, 9, t), 0);
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 0, 9, &got), 0);
  EXPECT_EQ(got, t);
  // The same t moves the stored stamp to t + 1, so a handle that trusted its earlier read would
  // still answer t.
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 0, 9, t), 0);
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 0, 9, &got), 0);
  EXPECT_EQ(got, t + 1) << "a handle without rounds trusted the stamp it read a moment before";

  // From here on B's handle uses rounds: the next get reads t + 1 once, and later gets in the
  // round reuse it.
  SM_lineage_stamps_new_round(hb.h);
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 0, 9, &got), 0);
  EXPECT_EQ(got, t + 1);
  // The table now holds t + 2, but B's round is still open.
  ASSERT_EQ(SM_lineage_set_last_modified(ha.h, 0, 9, t), 0);
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 0, 9, &got), 0);
  EXPECT_EQ(got, t + 1) << "within a round the stamp read first serves";
  SM_lineage_stamps_new_round(hb.h);
  ASSERT_EQ(SM_lineage_get_last_modified(hb.h, 0, 9, &got), 0);
  EXPECT_EQ(got, t + 2);

  // The DEFAULT version's state: moved by one connection, the other's next round reads where it went.
  db.exec("UPDATE tze.versions SET state_id = 42 WHERE name = 'DEFAULT' AND owner = 'tze'");
  // The call stamps lineage -1 and sets A's own handle, but it does not write tze.versions, so the
  // test updates that row itself beforehand.
  ASSERT_EQ(SM_default_state_id_set(ha.h, 0, 42), 0);
  SM_lineage_stamps_new_round(hb.h);
  EXPECT_EQ(SM_shared_info64(hb.h, 21), 42);
  db.exec("UPDATE tze.versions SET state_id = 43 WHERE name = 'DEFAULT' AND owner = 'tze'");
  ASSERT_EQ(SM_default_state_id_set(ha.h, 0, 43), 0);
  EXPECT_EQ(SM_shared_info64(hb.h, 21), 42) << "within a round the DEFAULT stamp read first serves";
  SM_lineage_stamps_new_round(hb.h);
  // The new round finds the DEFAULT stamp moved and fetches the state again.
  EXPECT_EQ(SM_shared_info64(hb.h, 21), 43);
}
