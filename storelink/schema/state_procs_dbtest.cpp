// state_procs_dbtest.cpp: the routines of the state tree and versions that the layer does not call itself,
// called as SQL: tree walks, the current version of a session, modified marks (and who may drop those of a save),
// writability, version names, and the rights checks on a user's table that the writers share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_connection.h"
#include "test_instance.h"

using namespace pelmar::testing;

namespace {

class StateProcs : public InstanceTest {
 protected:
  StateProcs() : InstanceTest(u"") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp());
    // 0 <- 1 <- 2 <- 4, 1 <- 3 (3 closed), on lineages 1 and 3.
    db.exec("INSERT INTO tze.states VALUES (1, 'tze', LOCALTIMESTAMP(0), LOCALTIMESTAMP(0), 0, 1), "
            "(2, 'tze', LOCALTIMESTAMP(0), NULL, 1, 1), (3, 'someone', LOCALTIMESTAMP(0), LOCALTIMESTAMP(0), 1, 3), "
            "(4, 'tze', LOCALTIMESTAMP(0), NULL, 2, 1); "
            "INSERT INTO tze.state_lineages VALUES (1, 0), (1, 1), (1, 2), (1, 4), (3, 0), (3, 1), (3, 3)");
  }
  std::string rows(const std::string& sql) {
    std::string out;
    for (const std::string& r : db.query(sql)) out += (out.empty() ? "" : " ") + r;
    return out;
  }

};

TEST_F(StateProcs, TreeWalks) {
  struct Case {
    const char* call;
    const char* want;
  };
  const Case cases[] = {
      {"0, true", "0 1 2 4 3"},  // the base once, then the tree in pre-order
      {"1, true", "1 2 4 3"},
      {"4, true", "4"},
      {"4, false", "4 2 1"},  // up to, not including, the base
      {"0, false", ""},
      {"99, true", ""},
  };
  for (const Case& k : cases)
    EXPECT_EQ(rows(std::string("SELECT tree_state_id FROM tze.state_tree_cursor(") + k.call + ")"), k.want) << k.call;
  // A damaged tree with a cycle ends the walk.
  db.exec("UPDATE tze.states SET parent_state_id = 4 WHERE state_id = 1");
  EXPECT_EQ(rows("SELECT tree_state_id FROM tze.state_tree_cursor(4, false)"), "4 2 1");
}

TEST_F(StateProcs, CurrentVersionOfASession) {
  AdminSession s(db.name());
  db.exec("INSERT INTO tze.versions VALUES ('mine', 'tze', 5, 1, 4, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  struct Case {
    std::string name;
    const char* want;
  };
  const Case cases[] = {{"tze.mine", "0"}, {"tze.none", "-20126"}, {std::string(64, 'o') + ".mine", "-20170"},
                        {"tze.", "-20171"}, {"tze." + std::string(65, 'n'), "-20171"}};
  for (const Case& k : cases)
    EXPECT_EQ(s.query("SELECT tze.set_current_version('" + k.name + "')")[0], k.want) << k.name;
  // The session's rows are the lineage of the version's state, under the key the routine gave the session: its
  // backend's pid and a time to the microsecond (the backend's start, or its first choice where the routine's
  // owner, the administrator, may not read another login's start), kept in the session's setting.
  EXPECT_EQ(rows("SELECT lineage_id FROM tze.current_state_lineage ORDER BY 1"), "0 1 2 4");
  EXPECT_EQ(s.query("SELECT count(*) FROM tze.current_state_lineage WHERE appid = current_setting('tze.lineage_key') "
                    "AND rtrim(appid) ~ ('^' || pg_backend_pid() || ':[0-9]{20}$') AND lineage_name = 4")[0],
            "4");
  // A second choice keeps the key.
  const std::string key = s.query("SELECT current_setting('tze.lineage_key')")[0];
  EXPECT_EQ(s.query("SELECT tze.set_current_version('tze.mine')")[0], "0");
  EXPECT_EQ(s.query("SELECT current_setting('tze.lineage_key')")[0], key);
  db.exec("UPDATE tze.versions SET state_id = 77 WHERE name = 'mine'");
  EXPECT_EQ(s.query("SELECT tze.set_current_version('tze.mine')")[0], "-20172");
}

TEST_F(StateProcs, WritabilityMarksAndNames) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT code || '/' || coalesce(msg, '') FROM tze.current_version_writable(2)", "1/"},
      {"SELECT code || '/' || coalesce(msg, '') FROM tze.in_current_lineage(3)", "1/State is closed"},
      {"SELECT code || '/' || coalesce(msg, '') FROM tze.current_version_writable(99)", "-20172/State not found"},
      {"SELECT writable || '/' || (info).owner FROM tze.g_state_owner_cursor(3)", "1/someone"},
      {"SELECT writable FROM tze.g_state_owner_cursor(99)", "-20172"},
      {"SELECT tze.current_state()", "0"},
      {"SELECT coalesce(database_part, '') || '|' || owner_part || '|' || name_part "
       "FROM tze.l_version_parse_name('db:ann.v1.x')",
       "db|ann|v1.x"},
      {"SELECT coalesce(owner_part, '') || '|' || name_part FROM tze.parse_owner_version('solo', '.')", "|solo"},
      {"SELECT verdict FROM tze.l_version_user_can_modify('tze.DEFAULT')", "2"},
      {"SELECT found_it::text || (info).state_id FROM tze.g_version_state_cursor('DEFAULT', 'tze')", "true0"},
      {"SELECT (tze.init_version_info()).name || (tze.init_version_info()).version_id", "DEFAULT-1"},
      {"SELECT code FROM tze.flag_mvtable_modified(8, 2)", "0"},
      {"SELECT count(*) FROM tze.mvtables_modified WHERE state_id = 2 AND registration_id = 8", "1"},
      {"SELECT code FROM tze.flag_mvtable_modified(NULL, 2)", "-391"},
      {"SELECT code FROM tze.tze_del_mvmod_base_save('1) OR (1=1', 9, 1)", "-20025"},
      // A version's name may not hold a "." outside double quotes: a qualified name is split there.
      {"SELECT string_agg(tze.version_name_splits(n)::text, ' ' ORDER BY o) FROM unnest(ARRAY['a.b', '\"a.b\"', "
       "'a\"x.y\"', 'a\"x.y', 'ab', '\"a\".b']) WITH ORDINALITY AS t(n, o)",
       "true false false false false true"},
      {"SELECT code || '/' || msg FROM tze.insert_version('a.b', 1, 90, 0, NULL, NULL, NULL, NULL, 2)",
       "-20171/Invalid version name"},
      {"SELECT code FROM tze.insert_version('a', 1, 91, 0, NULL, NULL, NULL, NULL, 2)", "0"},
      {"SELECT code FROM tze.rename_version(session_user::varchar, 'a', 'b.c')", "-20171"},
      {"SELECT code || name_used FROM tze.insert_version('\"a.b\"', 1, 92, 0, NULL, NULL, NULL, NULL, 2)",
       "0\"a.b\""},
      {"SELECT count(*) FROM tze.versions WHERE name IN ('a.b', 'b.c')", "0"},
  };
  for (const Case& k : cases) EXPECT_EQ(rows(k.sql), k.want) << k.sql;
}

// The modified marks a save to base drops may be dropped by whoever may save the table: DELETE, INSERT and UPDATE
// on it (besides its owner and the administrator). Anyone else is refused with every mark kept.
TEST_F(StateProcs, MarksOfASaveAreDroppedByWhoeverMaySaveTheTable) {
  db.exec("CREATE SCHEMA gis; CREATE TABLE gis.parcels (id integer); "
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (8, '" + db.name() + "', 'gis', 'parcels', 'id', 9, 0, "
          "1), (9, '" + db.name() + "', 'gis', 'gone', 'id', 9, 0, 1)");
  struct Case {
    const char* rights;  // granted on gis.parcels
    const char* registrations;
    const char* want;
  };
  const Case cases[] = {
      {"DELETE, INSERT, UPDATE", "8", "0"},
      {"ALL", "8", "0"},
      {"DELETE, INSERT", "8", "-20025"},
      {"INSERT, UPDATE", "8", "-20025"},
      {"SELECT", "8", "-20025"},
      {"ALL", "8,9", "-20025"},  // a registered table that is gone grants nothing
  };
  AdminSession s(db.name());
  for (const Case& k : cases) {
    // Marks of lineage 1 up to state 4, and one of state 3 (another lineage) that no save of lineage 1 drops.
    db.exec("DELETE FROM tze.mvtables_modified; INSERT INTO tze.mvtables_modified (state_id, registration_id) "
            "VALUES (1, 8), (2, 8), (4, 8), (3, 8)");
    TestRole role("saver");
    db.exec(std::string("GRANT ") + k.rights + " ON gis.parcels TO \"" + role.name() + "\"");
    s.query("SET SESSION AUTHORIZATION \"" + role.name() + "\"");
    EXPECT_EQ(s.query(std::string("SELECT code FROM tze.tze_del_mvmod_base_save('") + k.registrations + "', 4, 1)")[0],
              k.want)
        << k.rights << " on " << k.registrations;
    s.query("RESET SESSION AUTHORIZATION");
    EXPECT_EQ(rows("SELECT state_id FROM tze.mvtables_modified ORDER BY 1"),
              std::string(k.want) == "0" ? "3" : "1 2 3 4")
        << k.rights << " on " << k.registrations;
    db.exec("REVOKE ALL ON gis.parcels FROM \"" + role.name() + "\"");
  }
}

// The writers' rights checks find a user's table by its owner's and its own exact names: the edit check (a mark, an
// extent) wants any of INSERT, UPDATE and DELETE, the save check all three; a name of another case is another
// table, and a table that is gone grants nothing.
TEST_F(StateProcs, RightsChecksFindTheTableByItsExactNames) {
  db.exec("CREATE SCHEMA \"Gis\"; CREATE TABLE \"Gis\".\"Parcels\" (id integer); "
          "CREATE SCHEMA gis; CREATE TABLE gis.parcels (id integer); "
          "INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date, minimum_id) VALUES (8, '" + db.name() + "', 'Gis', 'Parcels', 'id', 9, 0, "
          "1), (9, '" + db.name() + "', 'Gis', 'gone', 'id', 9, 0, 1), (10, '" + db.name() + "', 'gis', 'parcels', "
          "'id', 9, 0, 1)");
  struct Case {
    const char* rights;  // granted on "Gis"."Parcels"
    int registration;    // the table asked about
    const char* want;    // may edit, may save, the mark's code
  };
  const Case cases[] = {
      {"SELECT", 8, "0 0 -20025"},
      {"UPDATE", 8, "1 0 0"},
      {"DELETE, INSERT", 8, "1 0 0"},
      {"DELETE, INSERT, UPDATE", 8, "1 1 0"},
      {"ALL", 10, "0 0 -20025"},  // the same names in lower case: another table, no rights
      {"ALL", 9, "0 0 -20025"},
  };
  AdminSession s(db.name());
  for (const Case& k : cases) {
    db.exec("DELETE FROM tze.mvtables_modified");
    TestRole role("editor");
    db.exec(std::string("GRANT ") + k.rights + " ON \"Gis\".\"Parcels\" TO \"" + role.name() + "\"");
    s.query("SET SESSION AUTHORIZATION \"" + role.name() + "\"");
    const std::string id = std::to_string(k.registration);
    const std::vector<std::string> got = s.query(
        "SELECT concat_ws(' ', tze.layer_caller_may_edit(r.owner, r.table_name)::int, "
        "tze.caller_may_save_table(r.owner, r.table_name)::int, (SELECT code FROM tze.flag_mvtable_modified(" + id +
        ", 1))) FROM tze.table_registry r WHERE r.registration_id = " + id);
    s.query("RESET SESSION AUTHORIZATION");
    EXPECT_EQ(got, std::vector<std::string>{k.want}) << k.rights << " asking about " << id;
    EXPECT_EQ(rows("SELECT registration_id FROM tze.mvtables_modified"),
              std::string(k.want).ends_with(" 0") ? id : "")
        << k.rights << " asking about " << id;
    db.exec("REVOKE ALL ON \"Gis\".\"Parcels\" FROM \"" + role.name() + "\"");
  }
}

}  // namespace
