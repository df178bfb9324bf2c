// test_instance.h: a whole instance (system tables, sequences, shared-state tables, stored routines) laid out
// in a test's database. The installer sits at the top of storelink; tests of the folders below it reach it
// only through here, so they still see no header above their own folder.
#pragma once

#include <string>

#include "core/db_records.h"
#include "testdb.h"

namespace pelmar::testing {

// Runs the instance installer on the connection (opened as the database's owner); 0 or the failing step's code.
// On an InstanceDatabase the instance is there already: the first call there only sets the stamps the
// installer wrote (state 0, the default version, the tables' modification times) to the present, as a run now
// would have left them; a later call runs the installer for real.
int install_instance(_DB_InstanceRecord* conn);

// A database of the test's own holding what the installer lays out in a new database: a copy of a template
// database that the first test to need one makes with the installer and that later tests copy, which costs a
// file copy instead of an installation. The template is named by a hash of the installer's libraries, so a
// changed installer makes a new one. Tests still call install_instance on it before anything else.
class InstanceDatabase : public TestDatabase {
 public:
  explicit InstanceDatabase(const std::string& prefix = "t");
  ~InstanceDatabase();
};

}  // namespace pelmar::testing
