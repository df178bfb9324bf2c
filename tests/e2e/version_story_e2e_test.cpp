// version_story_e2e_test.cpp: two users edit one multiversioned layer through the listener, their sessions and
// the client calls: user A makes the layer and versions it, A edits in a chain of states under version "a" while
// user B edits the same features under version "b" (inserts, updates and deletes by row id, id list, where clause
// and area), each sees only its own edits and the default version neither; A saves to base, B reconciles by
// merging its state onto the new base; A trims its chain and the administrator compresses the tree, and every
// version reads row by row as before while the tree shrinks. A second login's edited versioned layer dropped by its
// owner and by the administrator leaves nothing of it in the catalogue, also when a clean-up step fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_catalog.h"
#include "test_client_layers.h"
#include "test_deadline.h"
#include "test_version_client.h"
#include "tze/tze_client_layers.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"

using namespace pelmar::testing;

namespace {

class VersionStory : public VersionClients {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VersionClients::SetUp());
    ASSERT_NO_FATAL_FAILURE(owner_and_second(&a, &b));
    // The layer "parcels" (code, val and a point column) with its base rows, made versioned through the
    // registration request, and open to B for every edit.
    ASSERT_NO_FATAL_FAILURE(make_code_val_table(a, "parcels", base, true));
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(a, "parcels", &reg), 0);
    reg.object_flags |= TZ_REG_MULTIVERSION | TZ_REG_MV_UNIQUE_INDEXES;
    ASSERT_EQ(TZ_registration_alter(a, &reg), 0) << inst.session_log();
    ASSERT_EQ(TZ_table_grant_access(a, "parcels", 0x2 | 0x4 | 0x8 | 0x10, 0, second_name().c_str()), 0)
        << inst.session_log();
  }

  // What each version reads now, through a client that may read it.
  std::map<std::string, Rows> versions(VersionClient& ra, VersionClient& rb) {
    std::map<std::string, Rows> out;
    for (auto [name, c, r] : {std::tuple{"a", a, &ra}, std::tuple{"DEFAULT", a, &ra}, std::tuple{"b", b, &rb}}) {
      const int64_t s = name == std::string("DEFAULT") ? TZ_STATE_CURRENT : version_state(c, name);
      EXPECT_EQ(r->at(s), 0) << name << ": " << r->error();
      out[name] = r->read();
    }
    return out;
  }

  TZ_CONNECTION* a = nullptr;
  TZ_CONNECTION* b = nullptr;
  const Rows base = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}, {7, 70}, {8, 80}};
};

TEST_F(VersionStory, TwoUsersEditSaveReconcileTrimAndCompress) {
  make_version(a, "a", 0, 1);
  make_version(b, "b", 0, 1);
  VersionClient ea(a, "parcels", "code", "val", "shape");
  auto eb = std::make_unique<VersionClient>(b, user + ".parcels", "code", "val", "shape");

  // A: inserts in a first state, then in a child of it updates and deletes of every kind.
  const int64_t a1 = make_state(a, 0, true);
  ASSERT_EQ(ea.at(a1), 0) << ea.error();
  ASSERT_EQ(ea.insert({{20, 200}, {21, 210}}, true), 0) << ea.error();
  EXPECT_EQ(ea.read(), (Rows{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}, {7, 70}, {8, 80}, {20, 200},
                             {21, 210}}));
  ASSERT_EQ(TZ_state_close(a, a1), 0) << inst.session_log();
  const int64_t a2 = make_state(a, a1, true);
  ASSERT_EQ(ea.at(a2), 0) << ea.error();
  Rows id = ea.ids("objectid");
  EXPECT_EQ(ea.update_where("code = 1", 101), 0) << ea.error();
  EXPECT_EQ(ea.update_rows({{id[2], 102}}), 0) << ea.error();
  EXPECT_EQ(ea.delete_row(id[3]), 0) << ea.error();
  EXPECT_EQ(ea.delete_ids({id[4], id[21]}), 0) << ea.error();
  EXPECT_EQ(ea.delete_where("code = 5"), 0) << ea.error();
  EXPECT_EQ(ea.delete_where("ST_Intersects(shape, ST_MakeEnvelope(5.5, 5.5, 6.5, 6.5, 4326))"), 0) << ea.error();
  ASSERT_EQ(move_version(a, "a", a2), 0) << inst.session_log();
  const Rows seen_by_a = {{1, 101}, {2, 102}, {7, 70}, {8, 80}, {20, 200}};

  // B, at the same time, under version "b": the same features changed otherwise.
  const int64_t b1 = make_state(b, 0, true);
  ASSERT_EQ(eb->at(b1), 0) << eb->error();
  id = eb->ids("objectid");
  EXPECT_EQ(eb->update_where("code = 1", 201), 0) << eb->error();
  EXPECT_EQ(eb->update_rows({{id[3], 203}}), 0) << eb->error();
  EXPECT_EQ(eb->delete_where("code = 2"), 0) << eb->error();
  EXPECT_EQ(eb->delete_row(id[7]), 0) << eb->error();
  EXPECT_EQ(eb->insert({{30, 300}}, false), 0) << eb->error();
  ASSERT_EQ(move_version(b, "b", b1), 0) << inst.session_log();
  const Rows seen_by_b = {{1, 201}, {3, 203}, {4, 40}, {5, 50}, {6, 60}, {8, 80}, {30, 300}};

  // Each sees its own edits only; the default version sees neither.
  auto now = versions(ea, *eb);
  EXPECT_EQ(now["a"], seen_by_a) << show(now["a"]);
  EXPECT_EQ(now["b"], seen_by_b) << show(now["b"]);
  EXPECT_EQ(now["DEFAULT"], base) << show(now["DEFAULT"]);

  // A saves to base: the base and the default version read as A's version. B's state keeps B's edits over the
  // new base: where both changed a row B's edit stands (1, 2 and 3), elsewhere B sees A's (4, 5, 6 gone, 20 new).
  ASSERT_EQ(TZ_state_save_to_base(a, a2, 1), 0) << inst.session_log();
  const Rows reconciled = {{1, 201}, {3, 203}, {8, 80}, {20, 200}, {30, 300}};
  now = versions(ea, *eb);
  EXPECT_EQ(now["a"], seen_by_a) << show(now["a"]);
  EXPECT_EQ(now["DEFAULT"], seen_by_a) << show(now["DEFAULT"]);
  EXPECT_EQ(now["b"], reconciled) << show(now["b"]);

  // B reconciles: its branch merged onto the new base. The merge answers no conflict: the merge state takes the
  // source's edit of each row both changed, so B's edits win.
  _TZ_StateInfo merged{};
  ASSERT_EQ(TZ_state_merge(b, 0, b1, &merged), 0) << inst.session_log();
  TZ_state_free_lineage(&merged);
  ASSERT_EQ(move_version(b, "b", merged.state_id), 0) << inst.session_log();
  now = versions(ea, *eb);
  EXPECT_EQ(now["b"], reconciled) << show(now["b"]);
  EXPECT_EQ(now["a"], seen_by_a) << show(now["a"]);

  // B logs off (the states its session made are no longer marked as in use by it) and comes back.
  eb.reset();
  end(b);
  ASSERT_TRUE(eventually([&] {
    return inst.count("SELECT count(*) FROM tze.state_locks WHERE state_id IN (" + std::to_string(b1) + ", " +
                      std::to_string(merged.state_id) + ")") == 0;
  }));
  b = second();
  ASSERT_NE(b, nullptr);
  eb = std::make_unique<VersionClient>(b, user + ".parcels", "code", "val", "shape");
  // A trims its chain into its last state; the administrator compresses the tree (B's first state goes).
  const int before = count_states(a);
  ASSERT_EQ(TZ_state_trim_tree(a, a1, a2), 0) << inst.session_log();
  EXPECT_EQ(count_states(a), before - 1);
  EXPECT_EQ(versions(ea, *eb), now);
  TZ_CONNECTION* dba = admin();
  ASSERT_NE(dba, nullptr);
  ASSERT_EQ(TZ_state_compress_tree(dba), 0) << inst.session_log();
  EXPECT_EQ(count_states(a), before - 2);
  _TZ_StateInfo gone{};
  EXPECT_EQ(TZ_state_get(a, b1, 0, &gone), TZE_STATE_NOEXIST);
  EXPECT_EQ(versions(ea, *eb), now);
}

// A versioned layer of a second login, edited in a state of its own, dropped through the table request by its owner
// and then by the administrator: each answers 0 and leaves nothing of the table in the catalogue, and the table
// and its layer are made again under the same name.
class VersionedLayerDrop : public VersionClients {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VersionClients::SetUp());
    o = second();
    ASSERT_NE(o, nullptr);
    owner_name = second_name();
    inst.db.exec("CREATE SCHEMA \"" + owner_name + "\" AUTHORIZATION \"" + owner_name + "\"");
  }

  // What is left of owner_name's table `table` and of registration reg_id: one line per kind of row still there.
  std::string left_of(const std::string& table, int reg_id) {
    const std::string t = "'" + table + "'", o_ = "'" + owner_name + "'", id = std::to_string(reg_id);
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"registration", "SELECT count(*) FROM tze.table_registry WHERE registration_id = " + id +
                             " OR (owner = " + o_ + " AND table_name = " + t + ")"},
        {"registered columns", "SELECT count(*) FROM tze.column_registry WHERE owner = " + o_ + " AND table_name = " + t},
        {"modification marks", "SELECT count(*) FROM tze.mvtables_modified WHERE registration_id = " + id},
        {"layer", "SELECT count(*) FROM tze.layers WHERE owner = " + o_ + " AND table_name = " + t},
        {"geometry column", "SELECT count(*) FROM tze.geometry_columns WHERE f_table_schema = " + o_ +
                                " AND f_table_name = " + t},
        {"tables", "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = " +
                       o_ + " AND c.relname IN (" + t + ", 'a" + id + "', 'd" + id + "')"},
    };
    std::string out;
    for (const auto& [what, sql] : kinds)
      if (one(sql) != "0") out += what + ": " + one(sql) + "\n";
    return out;
  }

  TZ_CONNECTION* o = nullptr;
  std::string owner_name;
};

TEST_F(VersionedLayerDrop, TheOwnerAndTheAdministratorDropAnEditedVersionedLayerWhole) {
  const Rows rows = {{1, 10}, {2, 20}};
  ASSERT_NO_FATAL_FAILURE(make_code_val_table(o, "plots", rows, true));
  TZ_CONNECTION* dba = admin();
  ASSERT_NE(dba, nullptr);
  const std::string qualified = owner_name + ".plots";
  // PostgreSQL lets only the owner, or a member of its role, drop a table: before that, the administrator is refused
  // in words and nothing goes.
  {
    // A session of its own: its caches keep this table, not the one made again below.
    TZ_CONNECTION* refused_dba = admin_client({user});
    ASSERT_NE(refused_dba, nullptr);
    EXPECT_EQ(TZ_table_delete(refused_dba, qualified.c_str(), 1), TZE_NO_PERMISSIONS);
    TZ_EXTENDED_ERROR refused{};
    TZ_connection_get_ext_error(refused_dba, &refused);
    TZ_connection_free(refused_dba);
    EXPECT_EQ(std::string(refused.err_msg1), "The database refused this login the drop of " + qualified + ".");
    EXPECT_EQ(one("SELECT count(*) FROM tze.layers WHERE table_name = 'plots'"), "1");
  }
  inst.db.exec("GRANT \"" + owner_name + "\" TO tze");
  for (auto [who, c] : {std::pair{"the owner", o}, std::pair{"the administrator", dba}}) {
    SCOPED_TRACE(who);
    _TZ_Registration reg{};
    ASSERT_EQ(TZ_registration_get_by_name(o, "plots", &reg), 0) << why(o);
    reg.object_flags |= TZ_REG_MULTIVERSION;
    ASSERT_EQ(TZ_registration_alter(o, &reg), 0) << why(o);
    {
      // An edit in a state marks the table modified.
      VersionClient edit(o, "plots", "code", "val", "shape");
      ASSERT_EQ(edit.at(make_state(o, 0, true)), 0) << edit.error();
      ASSERT_EQ(edit.insert({{3, 30}}, false), 0) << edit.error();
    }
    ASSERT_NE(one("SELECT count(*) FROM tze.mvtables_modified WHERE registration_id = " +
                  std::to_string(reg.registration_id)),
              "0");
    ASSERT_EQ(TZ_table_delete(c, qualified.c_str(), 1), 0) << why(c);
    EXPECT_EQ(left_of("plots", reg.registration_id), "");
    ASSERT_NO_FATAL_FAILURE(make_code_val_table(o, "plots", rows, true));
  }
}

// A step of the registration's clean-up that fails after the table went is answered with its words, and the
// layer still goes with its table: the table and its layer are made again.
TEST_F(VersionedLayerDrop, AFailedCleanUpStepIsAnsweredAndTheLayerStillGoes) {
  const Rows rows = {{1, 10}};
  ASSERT_NO_FATAL_FAILURE(make_code_val_table(o, "plots", rows, true));
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(o, "plots", &reg), 0) << why(o);
  reg.object_flags |= TZ_REG_MULTIVERSION;
  ASSERT_EQ(TZ_registration_alter(o, &reg), 0) << why(o);
  // The marks' clearing refuses, as it would for a caller without the right.
  inst.db.exec("ALTER FUNCTION tze.clear_registration_modified(integer) RENAME TO clear_registration_modified_kept; "
               "CREATE FUNCTION tze.clear_registration_modified(reg_id integer) RETURNS integer LANGUAGE sql "
               "AS 'SELECT -20025'; GRANT EXECUTE ON FUNCTION tze.clear_registration_modified(integer) TO PUBLIC");
  const int answer = TZ_table_delete(o, "plots", 1);
  inst.db.exec("DROP FUNCTION tze.clear_registration_modified(integer); "
               "ALTER FUNCTION tze.clear_registration_modified_kept(integer) RENAME TO clear_registration_modified");
  EXPECT_EQ(answer, TZE_NO_PERMISSIONS);
  TZ_EXTENDED_ERROR x{};
  TZ_connection_get_ext_error(o, &x);
  EXPECT_NE(std::string(x.err_msg1).find("clear_registration_modified"), std::string::npos) << x.err_msg1;
  EXPECT_EQ(left_of("plots", reg.registration_id), "");
  ASSERT_NO_FATAL_FAILURE(make_code_val_table(o, "plots", rows, true));
}

}  // namespace
