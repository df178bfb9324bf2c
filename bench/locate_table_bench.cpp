// locate_table_bench: a whole table of addresses of the test town located through a session into an output table
// (rows per second) through the street-file locator, and a tenth of it through the table locator (the town as the
// user's street layer), beside PostGIS's TIGER geocoder (geocode() of postgis_tiger_geocoder) over the same town
// loaded into its tables (edges, featnames, addr, faces with places, ZIP lookups), one address at a time through
// libpq. Prints the three rates (medians of rounds, 3 by default, in which the side that goes first alternates),
// their ratios, and the match rates of both locators and TIGER on a table of typed variants (well-formed,
// lower-case, spelt-out, without ZIP, without city, misspelt street names).
//
//   locate_table_bench <listener port> <database> [rows] [peer sample] [rounds]
// Needs TZEHOME (the listener's home: the street file goes into its etc/ folder) and the libpq environment.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "client_bench_support.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "test_town.h"
#include "tiger_bench_support.h"
#include "town_layer_bench.h"
#include "town_locator.h"
#include "town_locators.h"
#include "town_locator_outputs.h"
#include "tze/tze_client_geocode.h"

namespace {

using addrfind_test::Town;
using addrfind_test::TownSegment;
using client_bench::Clock;
using client_bench::env;
using client_bench::ms_since;
using tiger_bench::exec;
using tiger_bench::lit;
using tiger_bench::load_tiger;
using tiger_bench::one;

constexpr double kOffset = 0.00005;
// The town as the user's street layer, for the table locator, with its registration and layer id.
constexpr const char* kTownTable = "bench_town_table";
constexpr int kTownLayerId = 9123;
// A result counts as found when it lies this close to the address's point (degrees; about 30 m): the peer
// offsets its points from the street by a distance of its own.
constexpr double kFoundWithin = 0.0003;

using placesvc_test::Pairs;

struct Address {
  std::string street, city, zip;
  double x, y;
  int kind = 0;  // the variant's kind (kKinds)
};

// The kinds of typed variants, in the order variants() makes them.
const char* const kKinds[] = {"well-formed", "lower-case", "spelt-out type", "without ZIP", "without city",
                              "misspelt name"};
constexpr int kKindCount = 6;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "locate_table_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string file_text(const std::string& name) {
  std::ifstream f(std::string(ADDRFIND_GEOCODE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The table locate's properties over a locator's own (the street file's, or the table locator's without a geocode
// path: both read the rules from the database's rule table).
std::string info_text(const std::vector<TZ_COLUMN_DEF>& outputs, const std::string& table, const Pairs& locator) {
  Pairs pairs;
  for (const auto& p : locator)
    if (p.first != "GeocodePath") pairs.push_back(p);
  for (const char* in : {"address", "city", "zip", "state"}) pairs.push_back({"InColumns", in});
  for (const TZ_COLUMN_DEF& c : outputs) {
    const std::string n = c.column_name;
    pairs.push_back({"OutColumns", n == "Status" || n == "X" || n == "Y" ? n : ""});
  }
  pairs.push_back({"InKeyColumns", "id"});
  pairs.push_back({"OutKeyColumns", "addr_id"});
  pairs.push_back({"OutTable", table});
  pairs.push_back({"OutTableInsertMode", "TRUE"});
  return placesvc_test::locator_info(pairs);
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The variants a person types for an address of segment s: each with the point it means.
std::vector<Address> variants(const Town& town) {
  static const std::vector<std::pair<std::string, std::string>> spelt = {
      {"AVE", "AVENUE"}, {"BLVD", "BOULEVARD"}, {"DR", "DRIVE"}, {"RD", "ROAD"}, {"ST", "STREET"}, {"LN", "LANE"}};
  std::vector<Address> out;
  for (size_t i = 0; i < town.segments.size(); i += 6) {
    const TownSegment& s = town.segments[i];
    const int n = s.left_low + 20 + int(i % 25) * 2;
    const auto a = addrfind_test::town_address(s, n, kOffset);
    const std::string num = std::to_string(n), zip = std::to_string(s.zip), street = Town::street_text(s);
    std::string long_street = street;
    for (const auto& [abbr, word] : spelt) {
      const size_t at = long_street.rfind(" " + abbr);
      if (at != std::string::npos && at + abbr.size() + 1 == long_street.size()) {
        long_street = long_street.substr(0, at + 1) + word;
        break;
      }
    }
    // A misspelt name: two letters of the street name swapped.
    std::string wrong = s.sn;
    if (wrong.size() >= 4 && std::isalpha(static_cast<unsigned char>(wrong[1]))) std::swap(wrong[1], wrong[2]);
    std::string misspelt = street;
    misspelt.replace(misspelt.find(s.sn), s.sn.size(), wrong);
    out.push_back({num + " " + street, s.city, zip, a.x, a.y, 0});
    out.push_back({lower(num + " " + street), lower(s.city), zip, a.x, a.y, 1});
    out.push_back({num + " " + long_street, s.city, zip, a.x, a.y, 2});
    out.push_back({num + " " + street, s.city, "", a.x, a.y, 3});
    out.push_back({num + " " + street, "", zip, a.x, a.y, 4});
    if (wrong != s.sn) out.push_back({num + " " + misspelt, s.city, zip, a.x, a.y, 5});
  }
  return out;
}

void load_table(PGconn* pg, const std::string& table, const std::vector<Address>& rows, size_t count) {
  exec(pg, "DROP TABLE IF EXISTS " + table);
  exec(pg, "CREATE TABLE " + table +
               " (id integer PRIMARY KEY, address varchar(100), city varchar(40), zip varchar(10), state varchar(4))");
  std::string sql;
  for (size_t i = 0; i < count; ++i) {
    const Address& a = rows[i % rows.size()];
    sql += (sql.empty() ? "INSERT INTO " + table + " VALUES " : ",") + std::string("(") + std::to_string(i + 1) + "," +
           lit(pg, a.street) + "," + lit(pg, a.city) + "," + lit(pg, a.zip) + ",'IL')";
    if (sql.size() > (1 << 20) || i + 1 == count) {
      exec(pg, sql);
      sql.clear();
    }
  }
}

// The peer's first result for an address, as a point: found when it lies near the address's point.
bool peer_found(PGconn* pg, const Address& a) {
  std::string text = a.street + (a.city.empty() ? "" : ", " + a.city) + ", IL" + (a.zip.empty() ? "" : " " + a.zip);
  const char* params[] = {text.c_str()};
  PGresult* r = PQexecParams(pg, "SELECT ST_X(geomout), ST_Y(geomout) FROM geocode($1, 1)", 1, nullptr, params,
                             nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) die(std::string("geocode(): ") + PQerrorMessage(pg));
  bool found = false;
  if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) {
    const double x = std::atof(PQgetvalue(r, 0, 0)), y = std::atof(PQgetvalue(r, 0, 1));
    found = std::fabs(x - a.x) < kFoundWithin && std::fabs(y - a.y) < kFoundWithin;
  }
  PQclear(r);
  return found;
}

// Our table locate of `table` into `out`: its time and the rows found (status M, at the address's point).
// `where` (null for all) chooses the input rows.
double our_locate(TZ_STREAM* stream, PGconn* pg, const std::vector<TZ_COLUMN_DEF>& outputs, const Pairs& locator,
                  const std::string& schema, const std::string& table, const char* where, const std::string& out,
                  const std::vector<Address>& rows, size_t* found, std::vector<size_t>* by_kind = nullptr) {
  exec(pg, "DROP TABLE IF EXISTS " + schema + "." + out);
  exec(pg, "CREATE TABLE " + schema + "." + out + " (addr_id integer, status varchar(1), x double precision, y double "
           "precision)");
  const std::string info = info_text(outputs, out, locator);
  const auto t0 = Clock::now();
  const int rc = TZ_locate_table(stream, info.c_str(), table.c_str(), where);
  const double ms = ms_since(t0);
  if (rc != 0) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(stream, &xe);
    die("table locate: " + std::to_string(rc) + " " + xe.err_msg1);
  }
  PGresult* r = PQexec(pg, ("SELECT addr_id, status, x, y FROM " + schema + "." + out).c_str());
  *found = 0;
  for (int i = 0; i < PQntuples(r); ++i) {
    const Address& a = rows[size_t(std::atoi(PQgetvalue(r, i, 0)) - 1) % rows.size()];
    if (std::string(PQgetvalue(r, i, 1)) == "M" && std::fabs(std::atof(PQgetvalue(r, i, 2)) - a.x) < kFoundWithin &&
        std::fabs(std::atof(PQgetvalue(r, i, 3)) - a.y) < kFoundWithin) {
      ++*found;
      if (by_kind != nullptr) ++(*by_kind)[size_t(a.kind)];
    }
  }
  PQclear(r);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("locate_table_bench <listener port> <database> [rows] [peer sample] [rounds]")) return 2;
  const std::string &port = args.port, &database = args.database;
  const size_t rows = size_t(args.whole(3, 100000)), sample = size_t(args.whole(4, 1000, 1));
  const int rounds = int(args.whole(5, 3, 1));
  if (*env("TZEHOME") == 0) die("TZEHOME names the listener's home");
  const Town town;
  const std::string etc = std::string(env("TZEHOME")) + "/etc";
  if (!town.write(etc + "/town.via").empty()) die("cannot write the street file into " + etc);
  PGconn* pg = client_bench::open_libpq(database);
  const std::string schema = "\"" + one(pg, "SELECT current_user") + "\"";
  exec(pg, "CREATE SCHEMA IF NOT EXISTS " + schema);
  exec(pg, "CREATE TABLE IF NOT EXISTS tze.gcdrules (rule_name varchar(255) PRIMARY KEY, rule_data bytea)");
  for (const char* name : {"us_addr.stn", "us_addr.mat", "us_intsec.stn", "us_intsec.mat", "us_tokens.tbl"}) {
    const std::string bytes = file_text(name);
    const char* params[] = {name, bytes.data()};
    const int lengths[] = {0, int(bytes.size())};
    const int formats[] = {0, 1};
    PQclear(PQexecParams(pg, "INSERT INTO tze.gcdrules VALUES ($1, $2) ON CONFLICT DO NOTHING", 2, nullptr, params,
                         lengths, formats, 0));
  }
  const std::vector<TZ_COLUMN_DEF> outputs =
      addrfind_test::town_locator_outputs(etc + "/town.via", ADDRFIND_GEOCODE_DIR);
  if (outputs.empty()) die("locator over the town");

  // The well-formed addresses of the town, both sides of every block.
  std::vector<Address> addresses;
  for (int j = 0; j < 40; ++j) {
    for (const TownSegment& s : town.segments) {
      const bool right = j % 2 == 1 && s.right_high > 0;
      const int n = right ? s.right_low + 10 + 2 * (j / 2) : s.left_low + 10 + 2 * j;
      const auto a = addrfind_test::town_address(s, n, kOffset);
      addresses.push_back({std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip), a.x, a.y});
    }
  }
  const std::vector<Address> typed = variants(town);
  load_table(pg, schema + ".bench_addresses", addresses, rows);
  load_table(pg, schema + ".bench_variants", typed, typed.size());
  load_tiger(pg, town);
  try {
    town_bench::make_town_layer(pg, database, one(pg, "SELECT current_user"), town, kTownTable, kTownLayerId);
  } catch (const std::exception& e) {
    die(std::string("the town's street layer: ") + e.what());
  }
  const Pairs street_file = addrfind_test::town_edge_locator_props("town.via");
  const Pairs table_locator = addrfind_test::table_props(kTownTable, true);
  // The table locator's rows: a tenth of the table (its rate per row does not depend on how many).
  const size_t table_rows = std::max<size_t>(1, rows / 10);
  const std::string table_where = "id <= " + std::to_string(table_rows);

  const int32_t spec[10] = {0};
  TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
  TZ_STREAM* stream = nullptr;
  if (TZ_stream_create(conn, &stream) != 0) die("stream");
  size_t found = 0, table_found = 0, peer_hits = 0;
  std::vector<double> ours_ms, table_ms, peer_ms;
  auto ours = [&] {
    ours_ms.push_back(our_locate(stream, pg, outputs, street_file, schema, "bench_addresses", nullptr, "bench_located",
                                 addresses, &found));
  };
  auto table = [&] {
    table_ms.push_back(our_locate(stream, pg, outputs, table_locator, schema, "bench_addresses", table_where.c_str(),
                                  "bench_table_located", addresses, &table_found));
  };
  // The peer one address at a time: a sample of the same rows (its rate does not depend on how many).
  auto peer = [&] {
    peer_hits = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < sample; ++i) peer_hits += peer_found(pg, addresses[(i * 7919) % addresses.size()]) ? 1 : 0;
    peer_ms.push_back(ms_since(t0));
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      ours();
      table();
      peer();
    } else {
      peer();
      table();
      ours();
    }
  }
  const double ours_rate = double(rows) / (client_bench::median(ours_ms) / 1000.0);
  const double table_rate = double(table_rows) / (client_bench::median(table_ms) / 1000.0);
  const double peer_rate = double(sample) / (client_bench::median(peer_ms) / 1000.0);
  std::printf("medians of %d rounds, the side that goes first alternating (machine load %s):\n", rounds,
              client_bench::load_average().c_str());
  std::printf("table locate through a session, street file:    %zu rows in %.0f ms: %.0f rows/s (%zu found)\n", rows,
              client_bench::median(ours_ms), ours_rate, found);
  std::printf("table locate through a session, table locator: %zu rows in %.0f ms: %.0f rows/s (%zu found)\n",
              table_rows, client_bench::median(table_ms), table_rate, table_found);
  std::printf("TIGER geocode() through libpq: %zu addresses in %.0f ms: %.1f rows/s (%zu found)\n", sample,
              client_bench::median(peer_ms), peer_rate, peer_hits);
  std::printf("ratio (street file / TIGER): %.1fx (goal >= 10x)\n", ours_rate / peer_rate);
  std::printf("ratio (table locator / TIGER): %.1fx; (table locator / street file): %.2fx\n", table_rate / peer_rate,
              table_rate / ours_rate);

  size_t ours_typed = 0, table_typed = 0;
  std::vector<size_t> ours_kind(kKindCount, 0), table_kind(kKindCount, 0), peer_kind(kKindCount, 0),
      all_kind(kKindCount, 0);
  our_locate(stream, pg, outputs, street_file, schema, "bench_variants", nullptr, "bench_variants_located", typed,
             &ours_typed, &ours_kind);
  our_locate(stream, pg, outputs, table_locator, schema, "bench_variants", nullptr, "bench_variants_table_located",
             typed, &table_typed, &table_kind);
  size_t peer_typed = 0;
  for (const Address& a : typed) {
    ++all_kind[size_t(a.kind)];
    if (peer_found(pg, a)) {
      ++peer_typed;
      ++peer_kind[size_t(a.kind)];
    }
  }
  std::printf("variants found: street file %zu, table locator %zu, TIGER %zu of %zu\n", ours_typed, table_typed,
              peer_typed, typed.size());
  for (int k = 0; k < kKindCount; ++k)
    std::printf("  %-15s street file %3zu, table locator %3zu, TIGER %3zu of %3zu\n", kKinds[k], ours_kind[size_t(k)],
                table_kind[size_t(k)], peer_kind[size_t(k)], all_kind[size_t(k)]);
  TZ_stream_free(stream);
  TZ_connection_free(conn);
  PQfinish(pg);
  return 0;
}
