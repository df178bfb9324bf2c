// version_constraints_dbtest.cpp: the foreign keys of the version tables enforced and disabled: orphan rows
// recovered where allowed, orphan versions stopping enforcement, bad rows refused afterwards, repeated runs,
// and a caller who is no DBA.
#include "schema/version_constraints.h"

#include <gtest/gtest.h>

#include <string>

#include "core/db_services.h"
#include "core/object_naming.h"
#include "schema/registration_lookup.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class VersionConstraints : public InstanceTest {
 protected:
  VersionConstraints() : InstanceTest(u"") {}
  // The version constraints present, by name.
  std::string constraints() {
    return db.query("SELECT coalesce(string_agg(conname || CASE confdeltype WHEN 'c' THEN '+cascade' ELSE '' END, "
                    "',' ORDER BY conname), '') FROM pg_constraint WHERE conname LIKE 'states%fk'")[0];
  }
  std::string index() {
    return db.query("SELECT count(*) FROM pg_indexes WHERE schemaname = 'tze' AND indexname = "
                    "'versions_stateid_ix'")[0];
  }

};

const char kAll[] = "states_fk,states_lineage_fk+cascade,states_mvtables_fk+cascade,states_versions_fk";

TEST_F(VersionConstraints, EnforceTwiceThenDisable) {
  ASSERT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 0), 0) << c.log();
  EXPECT_EQ(constraints(), kAll);
  EXPECT_EQ(index(), "1");
  EXPECT_EQ(db.query("SELECT has_column_privilege('public', 'tze.states', 'state_id', 'REFERENCES')::text")[0],
            "true");
  ASSERT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 0), 0) << c.log();
  EXPECT_EQ(constraints(), kAll);

  // Enforced, they refuse rows that point at no state, and a deleted state takes its lineage rows along.
  AdminSession admin(db.name());
  EXPECT_FALSE(admin.attempt("INSERT INTO tze.states VALUES (9, 'tze', LOCALTIMESTAMP(0), NULL, 777, 9)"));
  EXPECT_FALSE(admin.attempt("INSERT INTO tze.versions VALUES ('x', 'tze', 9, 1, 777, NULL, NULL, NULL, NULL, "
                             "LOCALTIMESTAMP(0))"));
  EXPECT_FALSE(admin.attempt("INSERT INTO tze.mvtables_modified VALUES (777, 1)"));
  db.exec("INSERT INTO tze.states VALUES (9, 'tze', LOCALTIMESTAMP(0), NULL, 0, 9); "
          "INSERT INTO tze.state_lineages VALUES (9, 0), (9, 9); DELETE FROM tze.states WHERE state_id = 9");
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.state_lineages WHERE lineage_id = 9")[0], "0");

  ASSERT_EQ(DB_instance_disable_version_constraints(c.get()), 0) << c.log();
  EXPECT_EQ(constraints(), "");
  EXPECT_EQ(index(), "1");
  EXPECT_EQ(DB_instance_disable_version_constraints(c.get()), 0);
}

TEST_F(VersionConstraints, OrphansAreRecoveredOrStopEnforcement) {
  // Lineage rows and modified marks of a missing state are removed; a version on one stops enforcement after
  // the first three constraints.
  db.exec("INSERT INTO tze.state_lineages VALUES (0, 4242); INSERT INTO tze.mvtables_modified VALUES (4242, 3)");
  db.exec("INSERT INTO tze.versions VALUES ('lost', 'tze', 77, 1, 4242, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  EXPECT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 1), TZE_FAILURE);
  EXPECT_NE(c.log().find("Versions referencing nonexistent states found."), std::string::npos) << c.log();
  EXPECT_EQ(constraints(), "states_fk,states_lineage_fk+cascade,states_mvtables_fk+cascade");
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.state_lineages WHERE lineage_id = 4242")[0], "0");
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.mvtables_modified")[0], "0");
  EXPECT_EQ(db.query("SELECT count(*) FROM tze.versions")[0], "2");  // never deleted
  db.exec("DELETE FROM tze.versions WHERE name = 'lost'");
  EXPECT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 1), 0) << c.log();
  EXPECT_EQ(constraints(), kAll);
}

TEST_F(VersionConstraints, OnlyADbaMayChangeThem) {
  TestRole mallory("mallory");
  LayerConnection other(db, mallory.name(), mallory.password());
  ASSERT_TRUE(other.connected()) << narrow(other.result().message);
  EXPECT_EQ(DB_instance_enforce_version_constraints(other.get(), nullptr, 0), TZE_NO_PERMISSIONS);
  EXPECT_NE(other.log().find("requires DBA privilege"), std::string::npos);
  EXPECT_EQ(constraints(), "");
  ASSERT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 0), 0);
  EXPECT_EQ(DB_instance_disable_version_constraints(other.get()), TZE_NO_PERMISSIONS);
  EXPECT_EQ(constraints(), kAll);
}

// An administration connection answers registrations itself once enforcement has run: the per-table names
// then find their owner through it. A session's callbacks are left alone.
TEST_F(VersionConstraints, AnAdministrationConnectionAnswersRegistrationsItself) {
  db.exec("CREATE TABLE public.parcels (id integer)");
  db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, rowid_column, "
          "object_flags, registration_date) VALUES (31, lower(current_database()), 'public', 'parcels', 'id', 11, 0)");
  _TZ_Registration reg{};
  ASSERT_EQ(c->callbacks.server, nullptr);
  EXPECT_EQ(db_registration_get_by_name(c.get(), u"public.parcels", &reg), TZE_TABLE_NOREGISTERED);
  ASSERT_EQ(DB_instance_enforce_version_constraints(c.get(), nullptr, 0), 0) << c.log();
  ASSERT_EQ(db_registration_get_by_name(c.get(), u"public.parcels", &reg), 0);
  EXPECT_EQ(reg.registration_id, 31);
  char16_t name[DB_SQL_NAME_LEN];
  ASSERT_EQ(db_make_adds_table_name(c.get(), 31, nullptr, nullptr, name), 0);
  EXPECT_EQ(narrow(name), "\"public\".\"a31\"");

  LayerConnection b{db};
  auto session_lookup = [](void*, int, _TZ_Registration*) -> int { return TZE_TABLE_NOREGISTERED; };
  b->callbacks.registration_get_by_id = session_lookup;
  ASSERT_EQ(DB_instance_enforce_version_constraints(b.get(), nullptr, 0), 0) << b.log();
  EXPECT_EQ(b->callbacks.server, nullptr);
  EXPECT_EQ(b->callbacks.registration_get_by_id, +session_lookup);
  EXPECT_EQ(b->callbacks.registration_get_by_name, nullptr);
  db_registration_lookup_release(c.get());
}

// The extended error goes to the log with its message and detail; an empty one writes nothing.
TEST_F(VersionConstraints, ExtendedErrorPrinting) {
  c.clear_log();
  c->xerr.message[0] = 0;
  S_connection_print_extended_error(c.get());
  EXPECT_EQ(c.log(), "");
  TZS_wstrcpy(c->xerr.message, u"first");
  S_connection_print_extended_error(c.get());
  EXPECT_NE(c.log().find("EXTENDED ERROR:\n  first\n"), std::string::npos) << c.log();
  TZS_wstrcpy(c->xerr.detail, u"second");
  c.clear_log();
  S_connection_print_extended_error(c.get());
  EXPECT_NE(c.log().find("EXTENDED ERROR:\n  first\n"), std::string::npos) << c.log();
  EXPECT_NE(c.log().find("]   second\n"), std::string::npos) << c.log();
}

}  // namespace
