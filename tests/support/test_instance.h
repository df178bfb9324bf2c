// test_instance.h: a whole instance (system tables, sequences, shared-state tables, stored routines) laid out
// in a test's database. The installer sits at the top of storelink; tests of the folders below it reach it
// only through here, so they still see no header above their own folder.
#pragma once

#include "core/db_records.h"

namespace pelmar::testing {

// Runs the instance installer on the connection (opened as the database's owner); 0 or the failing step's code.
int install_instance(_DB_InstanceRecord* conn);

}  // namespace pelmar::testing
