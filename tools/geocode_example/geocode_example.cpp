// geocode_example: geocoding through a session with the client calls alone, one line per step: a layer of street
// segments made with TZ_ calls, a street file written from it by tools/viabuild, a street-file locator and a table
// locator over the layer defined, five addresses located (one misspelt, one an intersection), a table of addresses
// located into an output table, and a point reverse-located. See --help and the README's geocoding section.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "street_layer.h"
#include "tze/tze_client.h"
#include "tze/tze_client_geocode.h"
#include "tze/tze_client_location.h"
#include "tze/tze_client_tables.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

extern char** environ;

namespace {

using geocode_example::Address;
using geocode_example::Candidate;
using geocode_example::Located;
using geocode_example::locator_info;
using geocode_example::Segment;

const char* const kUsage =
    "usage: geocode_example --port PORT --instance NAME --database DATABASE --home TZEHOME --viabuild PATH\n"
    "                       [--host HOST]\n"
    "Geocodes through a session of the listener at HOST (127.0.0.1) and PORT serving instance NAME, whose home\n"
    "TZEHOME holds ssa/libplacesvc.so and the rule files in geocode/. Logs in as PGUSER with PGPASSWORD; viabuild\n"
    "(PATH) reads the layer through libpq with the same PG* settings. Makes the tables example_streets,\n"
    "example_addresses and example_located (those of an earlier run are dropped first) and the street file\n"
    "TZEHOME/etc/example_streets.via. Prints one line per step; exit status 0 done, 1 a step failed, 2 a command\n"
    "line it cannot read.\n";

constexpr const char* kStreets = "example_streets";
constexpr const char* kAddresses = "example_addresses";
constexpr const char* kLocated = "example_located";
constexpr const char* kStreetFile = "example_streets.via";

// A small town: Main St and Elm St running east, N Lincoln Ave and Oak Ave running north, two blocks each. Odd
// numbers are on the left of a segment as it runs from its first point to its last, even ones on the right.
std::vector<Segment> town() {
  auto block = [](int first, const char* pd, const char* name, const char* type, double x0, double y0, double x1,
                  double y1) {
    Segment s;
    s.from_left = first + 1, s.to_left = first + 99, s.from_right = first, s.to_right = first + 98;
    s.prefix_dir = pd, s.name = name, s.type = type, s.city = "MILLBROOK", s.zip = "62701", s.state = "IL";
    s.line = {{x0, y0}, {x1, y1}};
    return s;
  };
  return {block(100, "", "MAIN", "ST", -89.650, 39.780, -89.648, 39.780),
          block(200, "", "MAIN", "ST", -89.648, 39.780, -89.646, 39.780),
          block(100, "", "ELM", "ST", -89.650, 39.782, -89.648, 39.782),
          block(200, "", "ELM", "ST", -89.648, 39.782, -89.646, 39.782),
          block(100, "N", "LINCOLN", "AVE", -89.650, 39.778, -89.650, 39.780),
          block(200, "N", "LINCOLN", "AVE", -89.650, 39.780, -89.650, 39.782),
          block(100, "", "OAK", "AVE", -89.648, 39.778, -89.648, 39.780),
          block(200, "", "OAK", "AVE", -89.648, 39.780, -89.648, 39.782)};
}

// Well-formed, typed in words, misspelt, an intersection, without its ZIP (found by its city).
const Address kAddressesToLocate[] = {{"150 Main St", "Millbrook", "62701"},
                                      {"250 Oak Avenue", "Millbrook", "62701"},
                                      {"125 N Lincon Ave", "Millbrook", "62701"},
                                      {"Main St & Oak Ave", "Millbrook", "62701"},
                                      {"213 Elm St", "Millbrook", ""}};

struct Options {
  std::string host = "127.0.0.1", port, instance, database, home, viabuild;
};

bool read_options(int argc, char** argv, Options* o) {
  std::map<std::string, std::string*> known = {{"--host", &o->host},         {"--port", &o->port},
                                               {"--instance", &o->instance}, {"--database", &o->database},
                                               {"--home", &o->home},         {"--viabuild", &o->viabuild}};
  for (int i = 1; i < argc; ++i) {
    auto it = known.find(argv[i]);
    if (it == known.end() || i + 1 >= argc) {
      std::fprintf(stderr, "%s %s\n%s", it == known.end() ? "unknown option" : "missing value of", argv[i], kUsage);
      return false;
    }
    *it->second = argv[++i];
  }
  for (const auto& [name, value] : known) {
    if (value->empty()) {
      std::fprintf(stderr, "%s is needed\n%s", name.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A failed step: what failed, its code and the words that say why (what the step gathered, the session's among them).
int fail(const std::string& step, int rc, const std::string& said) {
  std::printf("FAILED %s: %d (%s)%s%s\n", step.c_str(), rc, TZ_error_get_string(rc), said.empty() ? "" : ": ",
              said.c_str());
  return 1;
}

// A failed request: the session's words for it are the extended error of the stream it ran on, else of the
// connection (what the administrator is to do, for a refusal of rights).
int fail(const std::string& step, int rc, TZ_CONNECTION* conn, TZ_STREAM* stream = nullptr) {
  return fail(step, rc, geocode_example::session_words(conn, stream));
}

std::string point(double x, double y) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.6f, %.6f)", x, y);
  return text;
}

// What a locate answered: its best candidate (status, score, position, matched address), or that it found none.
std::string answer(const std::vector<Candidate>& rows) {
  if (rows.empty()) return "no candidate";
  const Candidate& c = rows[0];
  return c.status + " score " + std::to_string(c.score) + (c.placed ? " at " + point(c.x, c.y) : ", no position") +
         (c.match_addr.empty() ? "" : " \"" + c.match_addr + "\"");
}

bool same(const std::vector<Candidate>& a, const std::vector<Candidate>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return a[0].status == b[0].status && a[0].score == b[0].score && a[0].match_addr == b[0].match_addr &&
         a[0].placed == b[0].placed && std::abs(a[0].x - b[0].x) < 1e-7 && std::abs(a[0].y - b[0].y) < 1e-7;
}

// Drops a table an earlier run made (with its layer and registration); a table that is not there is no failure.
int drop(TZ_CONNECTION* conn, const char* table) {
  const int rc = TZ_table_delete(conn, table, 1);
  return rc == TZE_TABLE_NOEXIST ? 0 : rc;
}

// Runs viabuild on the street layer into the home's etc/; its exit status (-1 when it did not run).
int run_viabuild(const Options& o, std::string* said) {
  const std::string output = o.home + "/etc/" + kStreetFile;
  // The layer's city and ZIP columns serve both sides of the street.
  std::vector<std::string> args = {o.viabuild, "--table", kStreets,    "--output",  output,  "--dbname", o.database,
                                   "--city-left", "city", "--city-right", "city", "--zip-left", "zip",
                                   "--zip-right", "zip"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its report goes to a pipe, read back for the step's line.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *said = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, o.viabuild.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) said->append(buffer, size_t(n));
  close(pipe_fds[0]);
  while (!said->empty() && said->back() == '\n') said->pop_back();
  if (spawned != 0) {
    *said = std::string("cannot run ") + o.viabuild + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const Options& o) {
  // 0. What the session needs in the instance's home.
  for (const std::string& needed : {o.home + "/ssa/libplacesvc.so", o.home + "/geocode/us_addr.stn"}) {
    if (!exists(needed)) {
      std::printf("FAILED the instance's home: %s is missing (see the README's geocoding section)\n", needed.c_str());
      return 1;
    }
  }
  // 1. A session.
  const std::string nls = o.database + ";UTF-8;en_US.UTF-8;en_US";
  TZ_CONNECTION* conn = nullptr;
  TZ_EXTENDED_ERROR xe{};
  int rc = TZ_connection_create(o.host.c_str(), o.port.c_str(), o.instance.c_str(), nls.c_str(), env("PGUSER"),
                                env("PGPASSWORD"), &conn, &xe);
  if (rc != 0) return fail("connect", rc, geocode_example::error_words(xe));
  struct Held {
    TZ_CONNECTION* c;
    TZ_STREAM* s = nullptr;
    ~Held() {
      TZ_stream_free(s);
      TZ_connection_free(c);
    }
  } held{conn};
  std::printf("connected to instance %s at %s:%s, database %s, as %s\n", o.instance.c_str(), o.host.c_str(),
              o.port.c_str(), o.database.c_str(), env("PGUSER"));

  // 2. The street layer, made anew.
  for (const char* table : {kLocated, kAddresses, kStreets})
    if ((rc = drop(conn, table)) != 0) return fail(std::string("dropping ") + table + " of an earlier run", rc, conn);
  const std::vector<Segment> segments = town();
  std::string why;
  if ((rc = geocode_example::make_street_layer(conn, kStreets, segments, &why)) != 0)
    return fail("the street layer " + std::string(kStreets), rc, why);
  std::printf("street layer %s: %zu segments, made with TZ_table_create, TZ_layer_create and an insert stream\n",
              kStreets, segments.size());

  // 3. Its street file, in the home's etc/.
  std::string said;
  const int built = run_viabuild(o, &said);
  if (built != 0) return fail("viabuild", built, said);
  std::printf("street file by viabuild: %s\n", said.c_str());

  // 4. The two locators, defined and validated.
  rc = TZ_stream_create(conn, &held.s);
  if (rc != 0) return fail("TZ_stream_create", rc, conn);
  TZ_STREAM* s = held.s;
  const std::string street_file = locator_info(geocode_example::street_file_locator(kStreetFile));
  const std::string table = locator_info(geocode_example::table_locator(kStreets));
  const std::pair<const char*, const std::string*> locators[] = {{"street-file locator", &street_file},
                                                                 {"table locator", &table}};
  for (const auto& [name, info] : locators) {
    for (int32_t op : {TZ_LOCATOR_DEFINE, TZ_LOCATOR_VALIDATE}) {
      if ((rc = TZ_locator_manage(s, info->c_str(), op, nullptr)) != 0)
        return fail(std::string(op == TZ_LOCATOR_DEFINE ? "defining the " : "validating the ") + name, rc, conn, s);
    }
  }
  std::printf("locators defined and validated: the street-file locator over %s, the table locator over %s\n",
              kStreetFile, kStreets);

  // 5. Five addresses, through both locators.
  using Pass = std::pair<const std::string*, std::vector<Candidate>*>;
  std::vector<Candidate> first_found;
  for (const Address& a : kAddressesToLocate) {
    const char* fields[] = {a.address.c_str(), a.city.c_str(), a.zip.c_str(), a.state.c_str()};
    std::vector<Candidate> by_file, by_table;
    for (auto [info, rows] : {Pass{&street_file, &by_file}, Pass{&table, &by_table}}) {
      rc = TZ_locate_address(s, info->c_str(), 4, fields);
      if (rc == 0) rc = geocode_example::read_candidates(s, rows);
      if (rc != 0) return fail("locating \"" + a.address + "\"", rc, conn, s);
    }
    const std::string where = "\"" + a.address + ", " + a.city + (a.zip.empty() ? "" : " ") + a.zip + "\"";
    std::printf("locate %s: %s%s\n", where.c_str(), answer(by_file).c_str(),
                same(by_file, by_table) ? " (the table locator: the same)"
                                        : (" (the table locator: " + answer(by_table) + ")").c_str());
    if (first_found.empty() && !by_file.empty() && by_file[0].placed) first_found = by_file;
  }

  // 6. A table of addresses located by the table locator into an output table; besides the five, an address on no
  // street (no match) and one beyond every range of its street (a tie of its blocks).
  std::vector<Address> table_rows(std::begin(kAddressesToLocate), std::end(kAddressesToLocate));
  table_rows.push_back({"12 Nowhere Ln", "Millbrook", "62701"});
  table_rows.push_back({"958 Main St", "Millbrook", "62701"});
  if ((rc = geocode_example::make_address_table(conn, kAddresses, table_rows, &why)) != 0)
    return fail("the address table", rc, why);
  if ((rc = geocode_example::make_output_table(conn, kLocated)) != 0) return fail("the output table", rc, conn);
  const std::string locate_run =
      locator_info(geocode_example::table_locate(geocode_example::table_locator(kStreets), kLocated));
  if ((rc = TZ_locate_table(s, locate_run.c_str(), kAddresses, nullptr)) != 0)
    return fail("the table locate", rc, conn, s);
  std::vector<Located> located;
  if ((rc = geocode_example::read_located(conn, kLocated, &located, &why)) != 0)
    return fail("reading " + std::string(kLocated), rc, why);
  const long matched = std::count_if(located.begin(), located.end(), [](const Located& r) { return r.status == "M"; });
  std::printf("table locate of %s into %s: %zu rows, %ld matched\n", kAddresses, kLocated, located.size(), matched);
  for (const Located& r : located) {
    const std::string typed = r.id >= 1 && size_t(r.id) <= table_rows.size() ? table_rows[size_t(r.id) - 1].address : "?";
    std::printf("  row %d \"%s\": %s score %d%s%s\n", r.id, typed.c_str(), r.status.c_str(), r.score,
                r.placed ? (" at " + point(r.x, r.y)).c_str() : ", no position",
                r.match_addr.empty() ? "" : (" \"" + r.match_addr + "\"").c_str());
  }

  // 7. The first address's position reverse-located back to its address, through both locators.
  if (first_found.empty()) return fail("reverse locate: no located address to start from", TZE_FAILURE, "");
  HxCoordRef* degrees = nullptr;
  HxShape* at = nullptr;
  const HxShapeEnvelope world{-180, -90, 180, 90};
  const HxPoint p{first_found[0].x, first_found[0].y};
  rc = HxCoordRefCreate(&degrees);
  if (rc == 0) rc = HxCoordRefSetById(degrees, 4326);
  if (rc == 0) rc = HxCoordRefSetXYByEnvelope(degrees, &world);
  if (rc == 0) rc = HxShapeCreate(degrees, &at);
  if (rc == 0) rc = HxShapeGeneratePoint(1, &p, nullptr, nullptr, at);
  std::vector<Candidate> by_file, by_table;
  for (auto [info, rows] : {Pass{&street_file, &by_file}, Pass{&table, &by_table}}) {
    if (rc == 0) rc = TZ_reverse_locate(s, info->c_str(), at, 0);
    if (rc == 0) rc = geocode_example::read_candidates(s, rows);
  }
  HxShapeFree(at);
  HxCoordRefFree(degrees);
  if (rc != 0) return fail("reverse locate", rc, conn, s);
  auto reversed = [](const std::vector<Candidate>& rows) {
    return rows.empty() ? std::string("no address")
                        : "\"" + rows[0].match_addr + "\" at " + point(rows[0].x, rows[0].y);
  };
  std::printf("reverse locate %s: %s%s\n", point(p.x, p.y).c_str(), reversed(by_file).c_str(),
              reversed(by_file) == reversed(by_table) ? " (the table locator: the same)"
                                                      : (" (the table locator: " + reversed(by_table) + ")").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options o;
  if (!read_options(argc, argv, &o)) return 2;
  return run(o);
}
