// schema_dbtest.h: what this folder's database tests share beyond tests/support: the first value a query
// answers, a whole instance installed on a connection, and a few routine families on schema tze alone.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "schema/sql_templates.h"
#include "schema/system_tables.h"
#include "test_connection.h"
#include "test_instance.h"

namespace pelmar::testing {

// The first column of the first row, or "<none>" when the query answers no row.
inline std::string first_value(const TestDatabase& db, const std::string& sql) {
  std::vector<std::string> rows = db.query(sql);
  return rows.empty() ? "<none>" : rows[0];
}

// A whole instance on the connection's database; the test fails with the installer's message otherwise.
inline void install_whole_instance(_DB_InstanceRecord* c) {
  ASSERT_EQ(install_instance(c), 0) << narrow(c->xerr.message);
}

// Schema tze and the named template families, in the order given.
inline void install_templates(_DB_InstanceRecord* c, std::initializer_list<const char*> names) {
  ASSERT_EQ(db_schema_ensure_tze(c), 0);
  for (const char* t : names) ASSERT_EQ(db_sql_template_run(c, t, nullptr), 0) << t << ": " << narrow(c->xerr.message);
}

}  // namespace pelmar::testing
