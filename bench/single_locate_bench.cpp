// single_locate_bench: single addresses located one at a time through one session (a locate, its execute and the
// fetch of its candidates, on one stream) beside PostGIS's TIGER geocoder over the same town, one geocode() at a
// time through libpq (one prepared statement per address), in rounds whose sides alternate; then the same single
// locates over a street file 30 times larger (the town's grid copied 30 times, each copy's streets named apart).
// Prints the median time of a locate on each side, the ratio against TIGER (goal >= 10x) and the cost of a locate
// over the large file against the small one's (goal <= 1.5x), with the session's processor time per locate.
//
//   single_locate_bench <listener port> <database> [addresses per round] [rounds]
// Needs TZEHOME (the listener's home: the street files go into its etc/ folder, the rule files into geocode/) and
// the libpq environment; the plug-in must be in the home's ssa/ folder.
#include <libpq-fe.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_paths.h"
#include "client_bench_support.h"
#include "test_town.h"
#include "tiger_bench_support.h"
#include "town_locator.h"
#include "tze/tze_client_location.h"
#include "tze/tze_errors.h"

namespace {

using addrfind_test::Town;
using addrfind_test::TownSegment;
using client_bench::Clock;
using client_bench::median;
using client_bench::ms_since;
using tiger_bench::die;

constexpr int kCopies = 30;
constexpr double kCopyShift = 0.05;  // degrees between copies of the grid

struct Address {
  std::string street, city, zip;
  int fid;
};

// Letters for a name: digits become letters, so that a copy's name is a word.
std::string letters(const std::string& s) {
  std::string out;
  for (char c : s) out.push_back(c >= '0' && c <= '9' ? char('A' + (c - '0')) : c);
  return out;
}

// The town's grid 30 times, side by side: copy k > 0 names its streets apart ("Z" + two letters of k + the name's
// letters) and numbers its segments apart, so every copy's streets are found by their own names.
Town large_town(const Town& town) {
  Town big = town;
  big.segments.clear();
  int fid = 100000;
  for (int k = 0; k < kCopies; ++k) {
    for (TownSegment s : town.segments) {
      if (!s.pt.empty()) continue;  // the roads of prefix types stay in the first copy only
      if (k > 0) {
        s.sn = std::string("Z") + char('A' + k / 26) + char('A' + k % 26) + letters(s.sn);
        s.fid = ++fid;
        s.x0 += k * kCopyShift;
        s.x1 += k * kCopyShift;
      }
      big.segments.push_back(s);
    }
  }
  return big;
}

// Well-formed addresses of the town's grid, both sides of its blocks, in a scattered order.
std::vector<Address> addresses_of(const Town& town, size_t count) {
  std::vector<Address> out;
  for (size_t i = 0; out.size() < count && i < 40 * town.segments.size(); ++i) {
    const TownSegment& s = town.segments[(i * 7919) % town.segments.size()];
    if (!s.pt.empty()) continue;
    const int n = s.left_low + 10 + 2 * int(i % 40);
    out.push_back({std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip), s.fid});
  }
  return out;
}

// One address through the session: the locate, its execute, every candidate fetched. The first candidate's
// reference id, or -1 when none.
int locate(TZ_STREAM* stream, const std::string& info, const Address& a) {
  const char* fields[] = {a.street.c_str(), a.city.c_str(), a.zip.c_str(), "IL"};
  int rc = TZ_locate_address(stream, info.c_str(), 4, fields);
  if (rc == 0) rc = TZ_stream_execute_ssa(stream);
  if (rc != 0) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    die("locate " + a.street + ": " + std::to_string(rc) + " " + xe.err_msg1 + " | " + xe.err_msg2);
  }
  static int ref_column = 0;
  if (ref_column == 0) {
    for (int c = 1; c <= TZ_stream_num_result_columns(stream); ++c) {
      _DB_ColumnDefinition d{};
      TZ_stream_describe_column(stream, c, &d);
      if (d.name[0] == u'R' && d.name[1] == u'e' && d.name[2] == u'f' && d.name[3] == u'_') ref_column = c;
    }
  }
  int first = -1;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    int32_t ref = 0;
    if (first == -1 && ref_column > 0 && TZ_stream_get_integer(stream, ref_column, &ref) == 0) first = ref;
  }
  if (rc != TZE_FINISHED) die("fetch: " + std::to_string(rc));
  return first;
}

// One address through TIGER's geocode(): found when it answers a result.
bool geocode(PGconn* pg, const Address& a) {
  const std::string text = a.street + ", " + a.city + ", IL " + a.zip;
  const char* params[] = {text.c_str()};
  PGresult* r = PQexecPrepared(pg, "geocode_one", 1, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) die(std::string("geocode(): ") + PQerrorMessage(pg));
  const bool found = PQntuples(r) > 0;
  PQclear(r);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: single_locate_bench <listener port> <database> [addresses per round] [rounds]\n");
    return 2;
  }
  const std::string port = argv[1], database = argv[2];
  const size_t per_round = argc > 3 ? size_t(std::atol(argv[3])) : 200;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string home = client_bench::env("TZEHOME");
  if (home.empty()) die("TZEHOME names the listener's home");
  const Town town;
  const Town big = large_town(town);
  if (std::string e = placesvc_test::lay_town_home(home, town, ADDRFIND_GEOCODE_DIR, "town.via"); !e.empty()) die(e);
  if (std::string e = big.write(home + "/etc/town30.via"); !e.empty()) die(e);
  std::printf("street files: %zu segments, and %zu (%d copies of the grid)\n", town.segments.size(),
              big.segments.size(), kCopies);
  const std::string small_info = placesvc_test::locator_info(placesvc_test::town_locator("town.via"));
  const std::string large_info = placesvc_test::locator_info(placesvc_test::town_locator("town30.via"));
  // The 30x file as a stored locator: its properties name the definition ("SafeLocatorName"), which the session
  // checks at each call instead of building it again.
  placesvc_test::Pairs stored_pairs = placesvc_test::town_locator("town30.via");
  stored_pairs.emplace_back("SafeLocatorName", "town30streets");
  const std::string stored_info = placesvc_test::locator_info(stored_pairs);

  PGconn* pg = client_bench::open_libpq(database);
  tiger_bench::load_tiger(pg, town);
  PGresult* prepared = PQprepare(pg, "geocode_one", "SELECT ST_X(geomout), ST_Y(geomout) FROM geocode($1, 1)", 1,
                                 nullptr);
  if (PQresultStatus(prepared) != PGRES_COMMAND_OK) die(std::string("prepare: ") + PQerrorMessage(pg));
  PQclear(prepared);

  const int32_t spec[10] = {0};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  TZ_STREAM* stream = nullptr;
  if (TZ_stream_create(conn, &stream) != 0) die("stream");
  const long session = TZ_connection_get_session_pid(conn);
  const std::vector<Address> addresses = addresses_of(town, per_round);

  // Each side once before the rounds: the session builds its locators, TIGER's tables are read into memory.
  size_t ours_found = 0, large_found = 0, stored_found = 0, tiger_found = 0;
  for (const Address& a : addresses) {
    ours_found += locate(stream, small_info, a) == a.fid ? 1 : 0;
    large_found += locate(stream, large_info, a) == a.fid ? 1 : 0;
    stored_found += locate(stream, stored_info, a) == a.fid ? 1 : 0;
    tiger_found += geocode(pg, a) ? 1 : 0;
  }
  std::printf("found: %zu of %zu over the town, %zu over the large file, %zu stored, TIGER %zu\n", ours_found,
              addresses.size(), large_found, stored_found, tiger_found);

  std::vector<double> ours, large, stored, tiger, ours_cpu, large_cpu, stored_cpu;
  const double n = double(addresses.size());
  for (int r = 0; r < rounds; ++r) {
    // The sides take turns leading a round.
    auto run_ours = [&](const std::string& info, std::vector<double>* ms, std::vector<double>* cpu) {
      const double cpu0 = client_bench::process_ms(session);
      const auto t0 = Clock::now();
      for (const Address& a : addresses) locate(stream, info, a);
      ms->push_back(ms_since(t0) / n);
      cpu->push_back((client_bench::process_ms(session) - cpu0) / n);
    };
    auto run_tiger = [&] {
      const auto t0 = Clock::now();
      for (const Address& a : addresses) geocode(pg, a);
      tiger.push_back(ms_since(t0) / n);
    };
    if (r % 2 == 0) {
      run_ours(small_info, &ours, &ours_cpu);
      run_tiger();
      run_ours(large_info, &large, &large_cpu);
      run_ours(stored_info, &stored, &stored_cpu);
    } else {
      run_ours(stored_info, &stored, &stored_cpu);
      run_ours(large_info, &large, &large_cpu);
      run_tiger();
      run_ours(small_info, &ours, &ours_cpu);
    }
  }
  const double o = median(ours), l = median(large), st = median(stored), t = median(tiger);
  std::printf("single locate through a session, town:        %.3f ms a locate (%.0f/s; session processor %.3f ms)\n", o,
              1000.0 / o, median(ours_cpu));
  std::printf("single locate through a session, 30x file:    %.3f ms a locate (%.0f/s; session processor %.3f ms)\n", l,
              1000.0 / l, median(large_cpu));
  std::printf("stored locator over the 30x file:           %.3f ms a locate (%.0f/s; session processor %.3f ms)\n", st,
              1000.0 / st, median(stored_cpu));
  std::printf("TIGER geocode() through libpq, prepared:      %.3f ms a locate (%.1f/s)\n", t, 1000.0 / t);
  std::printf("ratio (TIGER / ours): %.1fx (goal >= 10x)\n", t / o);
  std::printf("ratio (30x file / town): %.2fx (goal <= 1.5x)\n", l / o);
  std::printf("ratio (TIGER / stored locator): %.1fx; (stored / town): %.2fx (goal <= 1.5x)\n", t / st, st / o);
  TZ_stream_free(stream);
  TZ_connection_free(conn);
  PQfinish(pg);
  return 0;
}
