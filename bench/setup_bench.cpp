// setup_bench.cpp: a fresh instance set-up (DB_pelmar_setup into a new PostGIS database) beside restoring the
// same schema with pg_restore from a dump (pg_dump -Fc) of a set-up instance into a new database, in one run.
//   setup_bench <template database> [repetitions]
// Prints the medians and their ratio (set-up time / restore time; the goal is at most 2). The databases are
// made from the template (PostGIS installed) before each timed run and dropped after it.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/admin_connection.h"
#include "admin/instance_setup.h"
#include "bench_support.h"
#include "core/sql_string.h"

namespace {

using bench::Clock;

// The PostgreSQL programs of the cluster's release (PELMAR_PG_BIN, else Debian's folder, else the PATH).
std::string pg_program(const char* name) {
  const char* bin = std::getenv("PELMAR_PG_BIN");
  std::string folder = bin != nullptr ? bin : "/usr/lib/postgresql/15/bin";
  std::string path = folder + "/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : name;
}

// Runs a program with the cluster's environment; fails the benchmark unless it exits 0.
void run_program(const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    bench::fail(args[0] + " failed");
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Bench {
  std::string template_db;
  bench::PgConn admin = bench::pq_connect("postgres");
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("setup_bench_" + std::to_string(getpid()));
  TZ_ERRLOG log{};

  Bench(std::string t) : template_db(std::move(t)) {
    std::filesystem::create_directories(home / "etc");
    std::filesystem::create_directories(home / "tmp");
    if (TZS_errlog_open_io(&log, (home / "tmp").c_str(), "setup.log", "w") != 0) bench::fail("no log file");
  }
  ~Bench() {
    TZS_errlog_close(&log);
    std::filesystem::remove_all(home);
  }

  void fresh(const std::string& db) {
    bench::pq_exec(admin.get(), ("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)").c_str());
    bench::pq_exec(admin.get(), ("CREATE DATABASE \"" + db + "\" TEMPLATE \"" + template_db + "\"").c_str());
  }
  void drop(const std::string& db) {
    bench::pq_exec(admin.get(), ("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)").c_str());
  }

  // One set-up into a new database; its wall time in ms.
  double setup(const std::string& db) {
    fresh(db);
    const std::u16string service = db_widen(db), database = db_widen(db), user = db_widen(std::getenv("PGUSER")),
                         password = db_widen(std::getenv("PGPASSWORD")), h = db_widen(home.string());
    auto t0 = Clock::now();
    int status = DB_pelmar_setup(service.c_str(), nullptr, "postgresql", database.c_str(), u"tze", user.c_str(),
                                 password.c_str(), h.c_str(), 1, &log);
    double ms = ms_since(t0);
    if (status != 0) bench::fail("set-up failed: " + std::to_string(status) + " (see " + (home / "tmp").string() + ")");
    return ms;
  }

  // One restore of the dump into a new database; its wall time in ms.
  double restore(const std::string& db, const std::string& dump) {
    fresh(db);
    auto t0 = Clock::now();
    run_program({pg_program("pg_restore"), "--no-owner", "-d", db, dump});
    return ms_since(t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string template_db;
  int reps = 0;
  if (!bench::start(argc, argv, "setup_bench", &template_db, &reps)) return 2;
  quiet = 1;
  try {
    Bench b(template_db);
    const std::string made = "setup_bench_made", restored = "setup_bench_restored";
    const std::string dump = (b.home / "tmp" / "instance.dump").string();
    // The dump of a set-up instance: its schema tze, rows included (the release, DBTUNE, configuration rows).
    b.setup(made);
    run_program({pg_program("pg_dump"), "-Fc", "-n", "tze", "-f", dump, made});
    b.restore(restored, dump);  // a warm-up of each side
    std::vector<double> setups, restores;
    for (int i = 0; i < reps; ++i) {
      // The side that goes first alternates, so neither always meets a cache the other warmed.
      if (i % 2 == 0) setups.push_back(b.setup(made));
      restores.push_back(b.restore(restored, dump));
      if (i % 2 == 1) setups.push_back(b.setup(made));
    }
    b.drop(made);
    b.drop(restored);
    const double s = bench::median(setups), r = bench::median(restores);
    std::printf("instance set-up: %.1f ms (median of %d); pg_restore of its dump: %.1f ms; ratio %.2f (goal <= 2)\n", s,
                reps, r, s / r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "setup_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
