// pelmar_demo.cpp: opens a database-layer connection (both CLI connections) on the demo database, runs a
// few statements through the layer and prints what happened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/connect.h"
#include "core/raw_statements.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

namespace {

std::u16string widen(const char* s) {
  std::u16string out;
  for (; s != nullptr && *s != 0; ++s) out += char16_t(static_cast<unsigned char>(*s));
  return out;
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

int backend_pid(_DB_InstanceRecord* conn) {
  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLINTEGER pid = 0;
  if (db_cli_prepare_stmt(&rec, u"SELECT pg_backend_pid()") == 0 && db_cli_define_by_pos(&rec, SQL_C_SLONG, &pid, 0, nullptr) == 0 &&
      db_cli_execute_stmt(&rec, 1) == 0)
    db_cli_fetch(&rec);
  db_cli_free(&rec);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const char* database = argc > 1 ? argv[1] : "pelmar_demo";
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  TZ_ERRLOG log{};
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = &log;
  conn->brokered = 1;
  std::u16string db = widen(database);
  std::memcpy(conn->database_name, db.c_str(), (db.size() + 1) * 2);
  char16_t name[DB_DATABASE_LEN] = {0};
  std::memcpy(name, db.c_str(), (db.size() + 1) * 2);

  std::printf("Connecting to database \"%s\" as \"%s\" (primary and secondary connection)...\n", database,
              user != nullptr ? user : "");
  std::u16string u = widen(user), p = widen(password);
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  if (r.code != 0 && r.code != 1) {
    int code = db_connect_failure_code(&r, &log);
    std::printf("connect failed: %d (%s): %s\n", code, TZ_error_get_string(code), narrow(r.message).c_str());
    db_release_handles(conn);
    std::free(conn);
    return 1;
  }
  int primary = backend_pid(conn);
  conn->current = conn->secondary;
  int secondary = backend_pid(conn);
  conn->current = conn->primary;
  std::printf("  primary connection: backend %d; secondary connection: backend %d\n", primary, secondary);

  auto run = [&](const char16_t* sql) {
    int status = db_execute_ddlsql(conn, sql, 1, DB_DDL_COMMIT);
    std::printf("  %-62s -> %d%s%s\n", narrow(sql).c_str(), status, status < 0 ? ": " : "",
                status < 0 ? TZ_error_get_string(status) : "");
    return status;
  };
  run(u"DROP TABLE IF EXISTS demo_parcels");
  run(u"CREATE TABLE demo_parcels (id integer PRIMARY KEY, name varchar(32))");
  run(u"INSERT INTO demo_parcels VALUES (1, 'north'), (2, 'south')");
  run(u"CREATE TABLE demo_parcels (id integer)");  // already exists: -62
  run(u"SELECT * FROM no_such_table");             // -37

  _DB_CliRecord rec;
  db_cli_init(conn, &rec);
  SQLINTEGER id = 0;
  char16_t pname[33] = {0};
  db_cli_prepare_stmt(&rec, u"SELECT id, name FROM demo_parcels ORDER BY id");
  db_cli_define_by_pos(&rec, SQL_C_SLONG, &id, 0, nullptr);
  db_cli_define_by_pos(&rec, SQL_C_WCHAR, pname, sizeof pname, nullptr);
  db_cli_execute_stmt(&rec, 1);
  std::printf("  rows of demo_parcels:\n");
  while (db_cli_fetch(&rec) == 0) std::printf("    %d  %s\n", id, narrow(pname).c_str());
  db_cli_free(&rec);

  _DB_OdbcErrorRecord d = db_disconnect(conn);
  std::printf("Disconnected (%d).\n", d.code);
  db_release_handles(conn);
  std::free(conn);
  TZS_errlog_close(&log);
  return 0;
}
