// schema_dbtest.h: what this folder's database tests share beyond tests/support: the first value a query
// answers, a whole instance installed on a connection, a few routine families on schema tze alone, and the
// writers' tests' routine call and instance with a second login.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "core/statement.h"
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

// Runs one statement on the connection and rolls back: the statement's status, else its first column (or 0).
inline int call_and_roll_back(_DB_InstanceRecord* conn, const std::string& sql) {
  int status, result = 0;
  {
    db::Statement st(conn);
    st.prepare(u16(sql));
    status = st.fetch_one();
    if (status == 0 && !st.is_null(1)) result = st.int32(1);
  }
  db_rollback_ddlsql(conn);
  return status != 0 ? status : result;
}

// An installed instance, a login role that owns nothing in it, and the table_registry rows 1 to 3 of "gis".
struct WriterFixture {
  WriterFixture() : other("writer_user", "nosuperuser") {
    EXPECT_EQ(install_instance(conn.get()), 0) << conn.log();
    db.exec("GRANT CONNECT ON DATABASE \"" + db.name() + "\" TO \"" + other.name() + "\"");
    db.exec("INSERT INTO tze.spatial_references (srid, falsex, falsey, xyunits, falsez, zunits, falsem, munits, "
            "srtext, object_flags) VALUES (7, 0, 0, 1, 0, 1, 0, 1, 'OLD', 0)");
    for (int id : {1, 2, 3})
      db.exec("INSERT INTO tze.table_registry (registration_id, database_name, owner, table_name, object_flags, "
              "registration_date) VALUES (" + std::to_string(id) + ", '', 'gis', 't" + std::to_string(id) + "', 0, 0)");
  }
  TestRole other;  // dropped after the database that grants it rights
  InstanceDatabase db;
  LayerConnection conn{db};
};

}  // namespace pelmar::testing
