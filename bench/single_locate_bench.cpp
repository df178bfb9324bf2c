// single_locate_bench: single addresses located one at a time through one session (a locate, its execute and the
// fetch of its candidates, on one stream) beside PostGIS's TIGER geocoder over the same town, one geocode() at a
// time through libpq (one prepared statement per address), in rounds whose sides alternate: through the street-file
// locator, through the table locator (the town as the user's street layer), over a street file 30 times larger
// (the town's grid copied 30 times, each copy's streets named apart) and through a stored locator over it; then
// points reverse-located through both locator kinds beside TIGER's reverse_geocode() of the same points. Prints the
// median time of each, the processor time per call of the session, its backends and the client (TIGER's: its
// backend and the client), the ratios against TIGER (goal >= 10x) and the cost
// of a locate over the large file against the small one's (goal <= 1.5x).
//
//   single_locate_bench <listener port> <database> [addresses per round] [rounds]
// Needs TZEHOME (the listener's home: the street files go into its etc/ folder, the rule files into geocode/) and
// the libpq environment; the plug-in must be in the home's ssa/ folder.
#include <libpq-fe.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "client_bench_support.h"
#include "hx/hx.h"
#include "test_town.h"
#include "tiger_bench_support.h"
#include "town_layer_bench.h"
#include "town_locator.h"
#include "town_locators.h"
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
// The town as the user's street layer, for the table locator, with its registration and layer id.
constexpr const char* kTable = "bench_town_single";
constexpr int kLayerId = 9122;

struct Address {
  std::string street, city, zip;
  int fid;
  double x, y;  // the address's point, offset to its side: where a reverse locate starts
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
    const addrfind_test::TownAddress p = addrfind_test::town_address(s, n, placesvc_test::kOffset);
    out.push_back({std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip), s.fid, p.x, p.y});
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
  int ref_column = 0;
  for (int c = 1; c <= TZ_stream_num_result_columns(stream) && ref_column == 0; ++c) {
    _DB_ColumnDefinition d{};
    TZ_stream_describe_column(stream, c, &d);
    if (d.name[0] == u'R' && d.name[1] == u'e' && d.name[2] == u'f' && d.name[3] == u'_') ref_column = c;
  }
  int first = -1;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    int32_t ref = 0;
    if (first == -1 && ref_column > 0 && TZ_stream_get_integer(stream, ref_column, &ref) == 0) first = ref;
  }
  if (rc != TZE_FINISHED) die("fetch: " + std::to_string(rc));
  return first;
}

// The address's point reverse-located through the session: the first row's address text ("" when none).
std::string reverse(TZ_STREAM* stream, const std::string& info, HxShape* point, const Address& a) {
  const HxPoint p{a.x, a.y};
  if (HxShapeGeneratePoint(1, &p, nullptr, nullptr, point) != 0) die("point");
  int rc = TZ_reverse_locate(stream, info.c_str(), point, 0);
  if (rc == 0) rc = TZ_stream_execute_ssa(stream);
  if (rc != 0) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    die("reverse locate " + a.street + ": " + std::to_string(rc) + " " + xe.err_msg1 + " | " + xe.err_msg2);
  }
  // The shape, then one text column per input field: "Address" the first of them.
  int address_column = 0;
  for (int c = 1; c <= TZ_stream_num_result_columns(stream) && address_column == 0; ++c) {
    _DB_ColumnDefinition d{};
    TZ_stream_describe_column(stream, c, &d);
    if (std::u16string_view(d.name) == u"Address") address_column = c;
  }
  std::string first;
  bool have = false;
  while ((rc = TZ_stream_fetch(stream)) == 0) {
    if (have || address_column == 0) continue;
    have = true;
    char text[256] = "";
    if (TZ_stream_get_string(stream, address_column, text, sizeof text) == 0) first = text;
  }
  if (rc != TZE_FINISHED) die("fetch: " + std::to_string(rc));
  return first;
}

// The address's point through TIGER's reverse_geocode(): found when its first address holds the house number.
bool reverse_geocode(PGconn* pg, const Address& a) {
  const std::string x = std::to_string(a.x), y = std::to_string(a.y);
  const char* params[] = {x.c_str(), y.c_str()};
  PGresult* r = PQexecPrepared(pg, "reverse_one", 2, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) die(std::string("reverse_geocode(): ") + PQerrorMessage(pg));
  const bool found = PQntuples(r) > 0 && !PQgetisnull(r, 0, 0) &&
                     a.street.rfind(std::string(PQgetvalue(r, 0, 0)) + " ", 0) == 0;
  PQclear(r);
  return found;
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
  client_bench::Args args{argc, argv};
  if (!args.read("single_locate_bench <listener port> <database> [addresses per round] [rounds]")) return 2;
  try {
    const std::string &port = args.port, &database = args.database;
    const size_t per_round = size_t(args.whole(3, 200));
    const int rounds = int(args.whole(4, 5));
    const std::string home = client_bench::env("TZEHOME");
    if (home.empty()) die("TZEHOME names the listener's home");
    const Town town;
    const Town big = large_town(town);
    if (std::string e = placesvc_test::lay_town_home(home, town, ADDRFIND_GEOCODE_DIR, "town.via"); !e.empty()) die(e);
    if (std::string e = big.write(home + "/etc/town30.via"); !e.empty()) die(e);
    std::printf("street files: %zu segments, and %zu (%d copies of the grid); the town as the street layer %s\n",
                town.segments.size(), big.segments.size(), kCopies, kTable);
    const std::string small_info = placesvc_test::locator_info(placesvc_test::town_locator("town.via"));
    const std::string large_info = placesvc_test::locator_info(placesvc_test::town_locator("town30.via"));
    const std::string table_info =
        placesvc_test::locator_info(placesvc_test::as_client(addrfind_test::table_props(kTable, true)));
    // The 30x file as a stored locator: its properties name the definition ("SafeLocatorName"), which the session
    // checks at each call instead of building it again.
    placesvc_test::Pairs stored_pairs = placesvc_test::town_locator("town30.via");
    stored_pairs.emplace_back("SafeLocatorName", "town30streets");
    const std::string stored_info = placesvc_test::locator_info(stored_pairs);

    PGconn* pg = client_bench::open_libpq(database);
    tiger_bench::load_tiger(pg, town);
    town_bench::make_town_layer(pg, database, client_bench::env("PGUSER"), town, kTable, kLayerId);
    for (const auto& [name, sql] :
         {std::pair{"geocode_one", "SELECT ST_X(geomout), ST_Y(geomout) FROM geocode($1, 1)"},
          std::pair{"reverse_one",
                    "SELECT (addy[1]).address FROM reverse_geocode(ST_SetSRID(ST_MakePoint($1::float8, $2::float8), "
                    "4269), false)"}}) {
      PGresult* prepared = PQprepare(pg, name, sql, 0, nullptr);
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) die(std::string("prepare: ") + PQerrorMessage(pg));
      PQclear(prepared);
    }

    const int32_t spec[10] = {0};
    TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
    TZ_STREAM* stream = nullptr;
    if (TZ_stream_create(conn, &stream) != 0) die("stream");
    const long session = TZ_connection_get_session_pid(conn);
    const std::vector<Address> addresses = addresses_of(town, per_round);
    HxShape* point = placesvc_test::degree_shape();
    if (point == nullptr) die("point shape");

    // Each side once before the rounds: the session builds its locators, TIGER's tables are read into memory.
    size_t ours_found = 0, table_found = 0, large_found = 0, stored_found = 0, tiger_found = 0;
    size_t rev_found = 0, rev_table_found = 0, rev_tiger_found = 0;
    for (const Address& a : addresses) {
      ours_found += locate(stream, small_info, a) == a.fid ? 1 : 0;
      table_found += locate(stream, table_info, a) == a.fid ? 1 : 0;
      large_found += locate(stream, large_info, a) == a.fid ? 1 : 0;
      stored_found += locate(stream, stored_info, a) == a.fid ? 1 : 0;
      tiger_found += geocode(pg, a) ? 1 : 0;
      rev_found += reverse(stream, small_info, point, a) == a.street ? 1 : 0;
      rev_table_found += reverse(stream, table_info, point, a) == a.street ? 1 : 0;
      rev_tiger_found += reverse_geocode(pg, a) ? 1 : 0;
    }
    std::printf("found: %zu of %zu over the town, %zu through the table locator, %zu over the large file, %zu stored, "
                "TIGER %zu\n",
                ours_found, addresses.size(), table_found, large_found, stored_found, tiger_found);
    std::printf("reverse-located to their address: %zu of %zu through the street file, %zu through the table locator, "
                "TIGER %zu (its house number)\n",
                rev_found, addresses.size(), rev_table_found, rev_tiger_found);

    // The processes a call runs in, beside the client: the session and its backends (the sessions' connections,
    // by their application name), or TIGER's backend.
    std::vector<long> session_backends;
    {
      PGresult* r = PQexec(pg,
                           "SELECT pid FROM pg_stat_activity WHERE application_name = 'sessiond' AND "
                           "datname = current_database()");
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
        session_backends.push_back(std::atol(PQgetvalue(r, i, 0)));
      PQclear(r);
    }
    const long tiger_backend = PQbackendPID(pg);
    auto client_ms = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    auto backends_ms = [&](bool ours) {
      if (!ours) return client_bench::running_ms(tiger_backend);
      double sum = 0;
      for (long pid : session_backends) sum += client_bench::running_ms(pid);
      return sum;
    };

    // One series per side: times and the processor time per call of the session, the backends and the client,
    // medians over the rounds.
    struct Series {
      Series(const char* w, std::function<void(const Address&)> c, bool o) : what(w), call(std::move(c)), ours(o) {}
      const char* what;
      std::function<void(const Address&)> call;
      bool ours;  // through the session: its processor time is measured too
      std::vector<double> ms, cpu, backend, client;
    };
    std::vector<Series> series = {
        {"single locate, street file over the town", [&](const Address& a) { locate(stream, small_info, a); }, true},
        {"single locate, table locator", [&](const Address& a) { locate(stream, table_info, a); }, true},
        {"single locate, street file 30x", [&](const Address& a) { locate(stream, large_info, a); }, true},
        {"single locate, stored locator 30x", [&](const Address& a) { locate(stream, stored_info, a); }, true},
        {"TIGER geocode(), prepared", [&](const Address& a) { geocode(pg, a); }, false},
        {"reverse locate, street file", [&](const Address& a) { reverse(stream, small_info, point, a); }, true},
        {"reverse locate, table locator", [&](const Address& a) { reverse(stream, table_info, point, a); }, true},
        {"TIGER reverse_geocode(), prepared", [&](const Address& a) { reverse_geocode(pg, a); }, false},
    };
    const double n = double(addresses.size());
    for (int r = 0; r < rounds; ++r) {
      // The sides take turns leading a round: forwards, then backwards.
      for (size_t k = 0; k < series.size(); ++k) {
        Series& s = series[r % 2 == 0 ? k : series.size() - 1 - k];
        const double cpu0 = s.ours ? client_bench::running_ms(session) : 0.0;
        const double backend0 = backends_ms(s.ours), client0 = client_ms();
        const auto t0 = Clock::now();
        for (const Address& a : addresses) s.call(a);
        s.ms.push_back(ms_since(t0) / n);
        s.client.push_back((client_ms() - client0) / n);
        s.backend.push_back((backends_ms(s.ours) - backend0) / n);
        if (s.ours) s.cpu.push_back((client_bench::running_ms(session) - cpu0) / n);
      }
    }
    std::printf("medians of %d rounds of %zu calls a side, the order of the sides turning (machine load %s)\n", rounds,
                addresses.size(), client_bench::load_average().c_str());
    for (const Series& s : series) {
      const double m = median(s.ms);
      if (s.ours)
        std::printf("%-42s %7.3f ms a call (%6.0f/s; processor: session %.3f ms, backends %.3f, client %.3f)\n",
                    s.what, m, 1000.0 / m, median(s.cpu), median(s.backend), median(s.client));
      else
        std::printf("%-42s %7.3f ms a call (%6.1f/s; processor: backend %.3f ms, client %.3f)\n", s.what, m,
                    1000.0 / m, median(s.backend), median(s.client));
    }
    auto med = [&](size_t k) { return median(series[k].ms); };
    std::printf("ratio TIGER geocode() / street file: %.1fx (goal >= 10x)\n", med(4) / med(0));
    std::printf("ratio TIGER geocode() / table locator: %.1fx (goal >= 10x)\n", med(4) / med(1));
    std::printf("ratio TIGER reverse_geocode() / street file reverse: %.1fx (goal >= 10x)\n", med(7) / med(5));
    std::printf("ratio TIGER reverse_geocode() / table locator reverse: %.1fx (goal >= 10x)\n", med(7) / med(6));
    std::printf("ratio (30x file / town): %.2fx (goal <= 1.5x)\n", med(2) / med(0));
    std::printf("ratio (TIGER / stored locator): %.1fx; (stored / town): %.2fx (goal <= 1.5x)\n", med(4) / med(3),
                med(3) / med(0));
    HxShapeFree(point);
    TZ_stream_free(stream);
    TZ_connection_free(conn);
    PQfinish(pg);
  } catch (const std::exception& e) {
    die(std::string("single_locate_bench: ") + e.what());
  }
  return 0;
}
