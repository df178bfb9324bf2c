// pelmar_demo.cpp: shows the system at work, in three steps the demo script runs in turn:
//   pelmar_demo layer <db>           the database layer's connect step, statements and error codes
//   pelmar_demo open <db>            opens the instance (set up by tzesetup) as a session would
//   pelmar_demo client <port> <db>   a client through the listener: greeting, core requests, end
//   pelmar_demo make-layer <db> <table> points|polygons|rings <count> <registration id> <layer id>
//                                    a layer of generated features (also for the benchmarks)
//   pelmar_demo edit <port> <db> <table>  points loaded, updated and deleted through a session (an empty layer)
//   pelmar_demo query <port> <db> <table>   a spatial query through a session beside PostGIS's count
//   pelmar_demo versions <port> <db> <table>  two sessions edit two versions, reconciled, posted and saved
//   pelmar_demo raster <port> <db> <table> <folder>  a GeoTIFF made by GDAL loaded, read back and its statistics
// Each step that has a reference prints one line with its answer beside the reference's and ends 0 only when they
// agree.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/connect.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "demo_layers.h"
#include "instance/instance.h"
#include "schema/server_config.h"
#include "tze/tze_client.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += char(*s < 128 ? *s : '?');
  return out;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

int backend_pid(_DB_InstanceRecord* conn, db::On which) {
  db::Statement st(conn, which);
  st.prepare(u"SELECT pg_backend_pid()");
  return st.fetch_one() == 0 ? st.int32(1) : 0;
}

// A connection record opened through the layer's connect step (both connections).
_DB_InstanceRecord* layer_connect(const char* database, TZ_ERRLOG* log) {
  auto* conn = static_cast<_DB_InstanceRecord*>(std::calloc(1, sizeof(_DB_InstanceRecord)));
  conn->errlog = log;
  conn->brokered = 1;
  std::u16string db = db_widen(database);
  TZS_wstrncpy(conn->database_name, db.c_str(), DB_DATABASE_LEN - 1);  // the record is zero-filled
  char16_t name[DB_DATABASE_LEN] = {0};
  TZS_wstrncpy(name, db.c_str(), DB_DATABASE_LEN - 1);
  std::u16string u = db_widen(env("PGUSER")), p = db_widen(env("PGPASSWORD"));
  _DB_OdbcErrorRecord r = db_connect(conn, u.c_str(), p.c_str(), name);
  if (r.code != 0 && r.code != 1) {
    int code = db_connect_failure_code(&r, log);
    std::printf("connect failed: %d (%s): %s\n", code, TZ_error_get_string(code), narrow(r.message).c_str());
    db_release_handles(conn);
    std::free(conn);
    return nullptr;
  }
  return conn;
}

void layer_close(_DB_InstanceRecord* conn) {
  db_disconnect(conn);
  db_release_handles(conn);
  std::free(conn);
}

int show_layer(const char* database) {
  TZ_ERRLOG log{};
  std::printf("Database layer: connecting to \"%s\" as \"%s\" (primary and secondary connection)\n", database,
              env("PGUSER"));
  _DB_InstanceRecord* conn = layer_connect(database, &log);
  if (conn == nullptr) return 1;
  int primary = backend_pid(conn, db::On::Primary);
  int secondary = backend_pid(conn, db::On::Secondary);
  std::printf("  primary connection: backend %d; secondary connection: backend %d\n", primary, secondary);
  auto run = [&](const char16_t* sql) {
    int status = db_execute_ddlsql(conn, sql, 1, DB_DDL_COMMIT);
    std::printf("  %-66s -> %d%s%s\n", narrow(sql).c_str(), status, status < 0 ? ": " : "",
                status < 0 ? TZ_error_get_string(status) : "");
  };
  run(u"DROP TABLE IF EXISTS demo_parcels");
  run(u"CREATE TABLE demo_parcels (id integer PRIMARY KEY, name varchar(32))");
  run(u"INSERT INTO demo_parcels VALUES (1, 'north'), (2, 'south')");
  run(u"CREATE TABLE demo_parcels (id integer)");
  run(u"SELECT * FROM no_such_table");

  {
    db::Statement st(conn);
    st.prepare(u"SELECT id, name FROM demo_parcels ORDER BY id");
    std::printf("  rows of demo_parcels:");
    st.for_each_row([&] {
      std::printf("  %d %s", st.int32(1), narrow(st.text(2).c_str()).c_str());
      return 0;
    });
    std::printf("\n");
  }
  layer_close(conn);
  TZS_errlog_close(&log);
  return 0;
}

int open_instance(const char* database) {
  TZ_ERRLOG log{};
  std::printf("\nInstance: opening \"%s\" as a session would\n", database);
  int status = 0;
  std::u16string db = db_widen(database), user = db_widen(env("PGUSER")), password = db_widen(env("PGPASSWORD"));
  SV_CallbackRecord callbacks{};
  _DB_InstanceRecord* inst = nullptr;
  status = DB_instance_open(0, 0, db.c_str(), user.c_str(), password.c_str(), &callbacks, 0, &inst, &log);
  if (status != 0) {
    std::printf("  instance open failed: %d (%s)\n", status, TZ_error_get_string(status));
    DB_instance_close(inst);
    return 1;
  }
  _DB_ServerConfigRecord config{};
  int read = DB_server_config_read(inst, 1, &config);
  std::printf("  opened as %s on %s %s; server configuration read -> %d\n", narrow(inst->current_user).c_str(),
              narrow(inst->dbms_name).c_str(), narrow(inst->dbms_version).c_str(), read);
  DB_instance_close(inst);
  TZS_errlog_close(&log);
  return 0;
}

int client(const char* port, const char* database) {
  std::printf("\nClient: connecting through the listener on port %s\n", port);
  TZ_CONNECTION* conn = demo_connect(port, database);
  if (conn == nullptr) return 1;
  _TZ_ReleaseInfo rel{};
  TZ_connection_get_release(conn, &rel);
  int32_t blob = 0, pool = 0;
  TZ_connection_get_limits(conn, &blob, &pool);
  std::printf("  greeting from session %d: release %d (%d.%d) \"%s\", MAXBLOBSIZE %d, STREAMPOOLSIZE %d\n",
              TZ_connection_get_session_pid(conn), rel.release, rel.major, rel.minor,
              narrow(rel.description).c_str(), blob, pool);
  auto show = [](const char* what, int code) {
    std::printf("  %-44s -> %d%s%s\n", what, code, code < 0 ? ": " : "", code < 0 ? TZ_error_get_string(code) : "");
  };
  show("start transaction (request 20)", TZ_connection_start_transaction(conn));
  show("start it again (request 20)", TZ_connection_start_transaction(conn));
  TZ_EXTENDED_ERROR err{};
  show("connection error (request 0)", TZ_connection_get_ext_error(conn, &err));
  show("commit (request 21)", TZ_connection_commit_transaction(conn));
  TZ_STREAM* stream = nullptr;
  show("create stream (request 44)", TZ_stream_create(conn, &stream));
  if (stream != nullptr) {
    int32_t min_size = 0, max_size = 0, objects = 0, raster = 0;
    TZ_stream_get_buffer_sizes(stream, &min_size, &max_size, &objects, &raster);
    std::printf("    stream %d: buffers %d..%d bytes, %d objects, raster %d bytes\n", TZ_stream_get_id(stream),
                min_size, max_size, objects, raster);
    show("close stream (request 46)", TZ_stream_close(stream, 1));
    show("free stream (request 45)", TZ_stream_free(stream));
  }
  int32_t spec[10] = {0};
  show("stream specification (request 48)", TZ_connection_get_stream_spec(conn, spec));
  std::printf("    %d %d %d %d %d %d %d %d %d %d\n", spec[0], spec[1], spec[2], spec[3], spec[4], spec[5], spec[6],
              spec[7], spec[8], spec[9]);
  show("end session (request 23)", TZ_connection_end(conn));
  TZ_connection_free(conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string step = argc > 1 ? argv[1] : "";
  if (step == "layer" && argc == 3) return show_layer(argv[2]);
  if (step == "open" && argc == 3) return open_instance(argv[2]);
  if (step == "client" && argc == 4) return client(argv[2], argv[3]);
  if (step == "make-layer" && argc == 8) {
    return demo_make_layer(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
  }
  if (step == "query" && argc == 5) return demo_spatial_query(argv[2], argv[3], argv[4]);
  if (step == "edit" && argc == 5) return demo_edit_layer(argv[2], argv[3], argv[4]);
  if (step == "versions" && argc == 5) return demo_versions(argv[2], argv[3], argv[4]);
  if (step == "raster" && argc == 6) return demo_raster(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: pelmar_demo layer <db> | open <db> | client <port> <db> | make-layer <db> <table> "
               "points|polygons|rings <count> <registration id> <layer id> | query <port> <db> <table> | edit <port> <db> "
               "<table> | versions <port> <db> <table> | raster <port> <db> <table> <folder>\n");
  return 2;
}
