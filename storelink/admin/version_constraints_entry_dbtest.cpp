// version_constraints_entry_dbtest.cpp: the administration entry that enforces or disables the version tables'
// constraints over its own connection, read back from the catalogue after each call, in one instance's order.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/state_tree_repair.h"
#include "test_connection.h"
#include "test_instance.h"
#include "tze/tze_errors.h"

namespace pelmar::testing {
namespace {

const char kAll[] = "states_fk,states_lineage_fk+cascade,states_mvtables_fk+cascade,states_versions_fk";

struct Step {
  const char* what;
  const char* before;  // SQL run first as the test's owner, or ""
  bool dba;            // the instance's owner, else a login without rights
  int enable, recovery;
  int expected;
  const char* logged;       // must be in the caller's log, or ""
  const char* constraints;  // present afterwards
  const char* references;   // PUBLIC's REFERENCES right on states.state_id afterwards
};

const Step kSteps[] = {
    {"enabled by the instance's owner", "", true, 1, 0, 0, "", kAll, "true"},
    {"a login that is no DBA may not disable them", "", false, 0, 0, TZE_NO_PERMISSIONS,
     "(-25).\nError: Error disabling versioning referential integrity.\n", kAll, "true"},
    {"disabled by the owner", "", true, 0, 0, 0, "", "", "true"},
    {"a login that is no DBA may not enable them", "", false, 1, 0, TZE_NO_PERMISSIONS,
     "(-25).\nError: Error in enabling referential integrity constraints\n", "", "true"},
    {"a version of a missing state stops the enable after the first three",
     "INSERT INTO tze.versions VALUES ('lost', 'tze', 77, 1, 4242, NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0)); "
     "REVOKE REFERENCES (state_id) ON tze.states FROM PUBLIC",
     true, 1, 1, TZE_FAILURE,
     "Versions referencing nonexistent states found.", "states_fk,states_lineage_fk+cascade,states_mvtables_fk+cascade",
     "false"},
    {"without DBTUNE, from a file without the keyword, the enable warns and goes on; recovery skips the grant",
     "DELETE FROM tze.versions WHERE name = 'lost'; DROP TABLE tze.dbtune", true, 1, 1, 0,
     "Error: Warning: Unable to read system storage parameters from dbtune\n", kAll, "false"},
};

TEST(VersionConstraintsEntry, EnableAndDisableReadBackFromTheCatalogue) {
  InstanceDatabase db;
  {
    LayerConnection owner{db};
    ASSERT_EQ(install_instance(owner.get()), 0) << owner.log();
  }
  TestRole stranger("stranger");
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("constraints_entry_" + std::to_string(getpid()));
  // Read only once the DBTUNE table is gone; a home without the file would give the default storage silently.
  std::filesystem::create_directories(home / "etc");
  std::ofstream(home / "etc" / "dbtune.tze") << "[OTHER]\nB_STORAGE \"\"\n";
  const std::u16string name = u16(db.name()), dir = u16(home.string());
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    if (s.before[0] != 0) db.exec(s.before);
    const std::u16string user = u16(s.dba ? pg_settings().user : stranger.name()),
                         password = u16(s.dba ? pg_settings().password : stranger.password());
    LogCapture log;
    EXPECT_EQ(DB_version_constraints_enforce(nullptr, nullptr, "postgresql", name.c_str(), u"tze", user.c_str(),
                                             password.c_str(), dir.c_str(), &log.log, s.enable, s.recovery),
              s.expected)
        << log.text;
    EXPECT_NE(log.text.find(s.logged), std::string::npos) << log.text;
    if (s.expected == 0) { EXPECT_EQ(log.text.find("Error in"), std::string::npos) << log.text; }
    EXPECT_EQ(db.query("SELECT coalesce(string_agg(conname || CASE confdeltype WHEN 'c' THEN '+cascade' ELSE '' "
                       "END, ',' ORDER BY conname), '') FROM pg_constraint WHERE conname LIKE 'states%fk'")[0],
              s.constraints);
    EXPECT_EQ(db.query("SELECT has_column_privilege('public', 'tze.states', 'state_id', 'REFERENCES')::text")[0],
              s.references);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pelmar::testing
