// geocode_bench: single locates per second through the geocoder over the test town (the edge candidate generator
// and the shipped US rules), beside PostGIS's own address standardizer (standardize_address of the
// address_standardizer extension) standardizing the same addresses through libpq. Both sides take each address as
// the same one-line text ("123 N MAIN ST, SPRINGFIELD, IL 62701"), which each parses whole. The reference runs in
// its best form: the function called once per address (in FROM, or through LATERAL over the array of all of them;
// "(f(...)).*" in a select list would call it once per output column), one statement per address and all in one
// statement. Medians of rounds in which the side that goes first alternates. Prints the standardization ratios
// (PostGIS's time / ours, under each reference setting) and the full locate rate.
//
//   geocode_bench <database> [repetitions]
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "build_paths.h"
#include "locator_outputs_bench.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "reference_settings.h"
#include "test_town.h"

namespace {

using addrfind_test::Town;
using Clock = std::chrono::steady_clock;

// One address as one line: "<number> <street>, <city>, <state> <ZIP>".
using Address = std::string;

// The locator over the town: its one input field holds the whole address, which the rules parse (match key "XX").
LE_LOCATOR_HANDLE* make_locator(LE_INSTANCE* inst, const std::string& ref_file, const char* mode) {
  int count = 0;
  LE_PROPERTY** props = nullptr;
  int rc = LE_build_property_list(
      inst, &count, &props, "Locator.Library", "addrfind", nullptr, "Locator.CLSID",
      "{D9052385-AB46-11D2-AADA-00C04FA379E3}", nullptr, "Query.Library", "addrfind", nullptr, "Query.CLSID",
      "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}", nullptr, "Ref.File", ref_file.c_str(), nullptr, "GeocodePath",
      ADDRFIND_GEOCODE_DIR, nullptr, "FileSTN", "us_addr.stn", nullptr, "FileMAT", "us_addr.mat", nullptr, "Fields",
      "Address", nullptr, "FieldsRequired", "TRUE", nullptr, "FieldSizes", "160", nullptr, "MKeyField", "XX", nullptr,
      "Interpolate", "TRUE", nullptr, "SpellingSensitivity", "60", nullptr, "Mode", mode, nullptr, nullptr);
  LE_LOCATOR_HANDLE* h = nullptr;
  if (rc == 0) rc = LE_return_locator_no_caching(inst, count, props, &h);
  LE_free_property(count, props);
  if (rc != 0)
    bench::fail("locator: " + std::to_string(rc) + " " + (inst->error_count > 0 ? inst->errors[0].text : ""));
  return h;
}

// Locates (or standardizes) every address once; the seconds it took. Every address must give a record.
double run_locator(LE_INSTANCE* inst, LE_LOCATOR_HANDLE* h, std::vector<Address>& addresses, bool check_match) {
  LocatorOutputs out(inst, h);
  LE_INPUT_DESC d[1] = {{5, 160}};
  auto t0 = Clock::now();
  for (Address& a : addresses) {
    void* v[1] = {a.data()};
    int rc = LE_locate(h, 1, d, v);
    if (rc != 0) bench::fail("locate " + a + ": " + std::to_string(rc));
    if (out.next(h) != 0) bench::fail("result " + a);
    if (check_match && out.statusColumn >= 0 && *static_cast<char*>(out.outputs[size_t(out.statusColumn)]) != 'M')
      bench::fail("not matched: " + a);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// All addresses in one statement: the extension loads its lexicon, gazetteer and rules once per statement, so this
// is its rate with them loaded.
double run_reference_batch(PGconn* pg, const std::string& array, size_t count) {
  const char* params[1] = {array.c_str()};
  auto t0 = Clock::now();
  PGresult* r = PQexecPrepared(pg, "std_all", 1, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != static_cast<int>(count)) {
    std::string m = PQerrorMessage(pg);
    PQclear(r);
    bench::fail("standardize_address over all: " + m);
  }
  PQclear(r);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The addresses as one text array literal.
std::string text_array(const std::vector<Address>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    out += i ? ",\"" : "\"";
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "}";
}

// One statement per address, as a caller locating single addresses sends them (a sample: each statement loads the
// extension's tables again).
size_t per_statement_sample() { return size_t(bench_size::pick(100, 5)); }
double run_reference(PGconn* pg, const std::vector<Address>& all) {
  const long sample = static_cast<long>(std::min(all.size(), per_statement_sample()));
  auto t0 = Clock::now();
  for (long i = 0; i < sample; ++i) {
    const char* params[1] = {all[size_t(i)].c_str()};
    PGresult* r = PQexecPrepared(pg, "std", 1, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      std::string m = PQerrorMessage(pg);
      PQclear(r);
      bench::fail("standardize_address: " + m);
    }
    PQclear(r);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  int reps = 5;
  if (!bench::start(argc, argv, "geocode_bench", &database, &reps)) return 2;
  try {
    const Town town;
    std::vector<Address> addresses;
    for (const auto& s : town.segments) {
      for (int n : {s.left_low + 30, s.right_high != 0 ? s.right_low + 40 : s.left_low + 50})
        addresses.push_back(std::to_string(n) + " " + Town::street_text(s) + ", " + s.city + ", IL " +
                            std::to_string(s.zip));
    }
    char tmpl[] = "/tmp/geocode_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ref_file = dir + "/town.via";
    std::string werr = town.write(ref_file);
    if (!werr.empty()) bench::fail("town: " + werr);

    if (LE_init() != 0) bench::fail("LE_init");
    LE_INSTANCE* inst = nullptr;
    if (LE_instance_init(&inst) != 0) bench::fail("LE_instance_init");
    LE_LOCATOR_HANDLE* stan = make_locator(inst, ref_file, "1");
    LE_LOCATOR_HANDLE* full = make_locator(inst, ref_file, "0");

    bench::PgConn pg = bench::pq_connect(database);
    bench::pq_exec(pg.get(), "CREATE EXTENSION IF NOT EXISTS address_standardizer");
    bench::pq_exec(pg.get(), "CREATE EXTENSION IF NOT EXISTS address_standardizer_data_us");
    bench::pq_check(pg.get(),
                    PQprepare(pg.get(), "std",
                              "SELECT s.* FROM standardize_address('us_lex', 'us_gaz', 'us_rules', $1) AS s", 1,
                              nullptr),
                    PGRES_COMMAND_OK);
    bench::pq_check(pg.get(),
                    PQprepare(pg.get(), "std_all",
                              "SELECT s.* FROM unnest($1::text[]) AS t(a), "
                              "LATERAL standardize_address('us_lex', 'us_gaz', 'us_rules', t.a) AS s",
                              1, nullptr),
                    PGRES_COMMAND_OK);
    const std::string array = text_array(addresses);
    const double n = static_cast<double>(addresses.size());
    const double n_sample = static_cast<double>(std::min(addresses.size(), per_statement_sample()));
    std::printf("geocode_bench: %zu addresses of the test town (%zu street segments) as one-line texts, medians of "
                "%d rounds, the side that goes first alternating\n",
                addresses.size(), town.segments.size(), reps);
    // Warm-up: every side once.
    run_locator(inst, stan, addresses, false);
    run_locator(inst, full, addresses, true);
    run_reference_batch(pg.get(), array, addresses.size());
    run_reference(pg.get(), addresses);
    std::fflush(stdout);
    std::vector<double> stan_s, full_s, ref_s[bench_settings::kCount], batch_s[bench_settings::kCount];
    for (int r = 0; r < reps; ++r) {
      auto ours = [&] {
        stan_s.push_back(run_locator(inst, stan, addresses, false));
        full_s.push_back(run_locator(inst, full, addresses, true));
      };
      if (r % 2 == 0) ours();
      for (int s = 0; s < bench_settings::kCount; ++s) {
        if (!bench_settings::apply(pg.get(), s)) bench::fail("reference settings");
        batch_s[s].push_back(run_reference_batch(pg.get(), array, addresses.size()));
        ref_s[s].push_back(run_reference(pg.get(), addresses));
      }
      if (r % 2 == 1) ours();
    }
    const double stan_t = bench::median(stan_s), full_t = bench::median(full_s);
    std::printf("  standardization, geocoder (Mode 1): %10.0f addresses/s (%.2f ms for all)\n", n / stan_t,
                stan_t * 1000);
    for (int s = 0; s < bench_settings::kCount; ++s) {
      const double ref_t = bench::median(ref_s[s]), batch_t = bench::median(batch_s[s]);
      std::printf("  standardize_address through libpq, one statement per address (%zu of them; %s): "
                  "%10.1f addresses/s   ratio %.2fx (goal >= 1.0x)\n",
                  static_cast<size_t>(n_sample), bench_settings::kSettings[s].name, n_sample / ref_t,
                  (ref_t / n_sample) / (stan_t / n));
      std::printf("  standardize_address through libpq, all in one statement (%s): %10.0f addresses/s (%.2f ms for "
                  "all)   ratio %.2fx (goal >= 1.0x)\n",
                  bench_settings::kSettings[s].name, n / batch_t, batch_t * 1000, batch_t / stan_t);
    }
    std::printf("  full locate (standardize, candidates, match, position): %10.0f locates/s\n", n / full_t);
    LE_free_locator(stan);
    LE_free_locator(full);
    LE_instance_done(inst);
    LE_done();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "geocode_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
