// test_instance.cpp: the installer behind test_instance.h, with no storage clauses and no progress report.
#include "test_instance.h"

#include "instance/instance_install.h"

namespace pelmar::testing {

int install_instance(_DB_InstanceRecord* conn) { return db_instance_install(conn, nullptr, nullptr, nullptr); }

}  // namespace pelmar::testing
