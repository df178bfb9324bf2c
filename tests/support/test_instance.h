// test_instance.h: a whole instance (system tables, sequences, shared-state tables, stored routines) laid out
// in a test's database. The installer sits at the top of storelink; tests of the folders below it reach it
// only through here, so they still see no header above their own folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/db_records.h"
#include "core/fixed_text.h"
#include "test_connection.h"
#include "testdb.h"

namespace pelmar::testing {

// Runs the set-up's installation sequence on the connection (opened as the database's owner); 0 or the failing
// step's code.
// On an InstanceDatabase the instance is there already: the first call there only sets the stamps the
// installer wrote (state 0, the default version, the tables' modification times) to the present, as a run now
// would have left them; a later call runs the installer for real.
int install_instance(_DB_InstanceRecord* conn);

// Texts of spatial references for an instance's tests. EPSG:3857 as another tool would write it, with no
// authority anywhere in it (PROJ identifies it as 3857):
inline constexpr const char* kMercatorWkt =
    "PROJCS[\"WGS 84 / Pseudo-Mercator\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Mercator_1SP\"],PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
    "AXIS[\"Easting\",EAST],AXIS[\"Northing\",NORTH],"
    "EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m "
    "+nadgrids=@null +wktext +no_defs\"]]";
// Two transverse Mercator systems PROJ names no EPSG code for (their PostGIS srid is 0).
inline constexpr const char* kLocalTmercA =
    "+proj=tmerc +lat_0=0 +lon_0=7.3 +k=1 +x_0=100000 +y_0=0 +ellps=GRS80 +units=m +no_defs +type=crs";
inline constexpr const char* kLocalTmercB =
    "+proj=tmerc +lat_0=0 +lon_0=9.1 +k=0.9996 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs +type=crs";

// A database of the test's own holding what the installer lays out in a new database: a copy of a template
// database that the first test to need one makes with the installer and that later tests copy, which costs a
// file copy instead of an installation. The template is named by a hash of the installer's libraries, so a
// changed installer makes a new one. Tests still call install_instance on it before anything else.
class InstanceDatabase : public TestDatabase {
 public:
  explicit InstanceDatabase(const std::string& prefix = "t");
  ~InstanceDatabase();
};

// Three registrations of the database's tables, ids 1 to 3: alice's roads and bob's parcels as layers (0x4, the
// parcels multipart too), and alice's "o'brien", whose name holds a quote.
inline void add_three_registrations(TestDatabase& db) {
  struct Row {
    int id;
    const char* owner;
    const char* table;  // as an SQL literal's text
    int flags;
  };
  for (const Row& r : {Row{1, "alice", "roads", 0x4}, Row{2, "alice", "o''brien", 0},
                       Row{3, "bob", "parcels", 0x4 | 0x40000}})
    db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
            "registration_date, description) VALUES (" + std::to_string(r.id) + ", '" + db.name() + "', '" +
            r.owner + "', '" + r.table + "', " + std::to_string(r.flags) + ", 0, 'd')");
}

// A test on an instance of its own: `db`, and `c`, a layer connection on it with the instance installed and
// `user` as the connection's user (the owner of tables named without one; empty: the user the connect left). A
// fixture that sets up more calls ASSERT_NO_FATAL_FAILURE(InstanceTest::SetUp()) first.
class InstanceTest : public ::testing::Test {
 protected:
  explicit InstanceTest(std::u16string user = u"gis") : user_(std::move(user)) {}
  void SetUp() override {
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(install_instance(c.get()), 0) << narrow(c->xerr.message);
    if (!user_.empty()) db_put_fixed_text(c->current_user, user_);
  }

  InstanceDatabase db;
  LayerConnection c{db};

 private:
  std::u16string user_;
};

}  // namespace pelmar::testing
