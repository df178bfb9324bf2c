// geocode_bench: single locates per second through the geocoder over the test town (the edge candidate generator
// and the shipped US rules), beside PostGIS's own address standardizer (standardize_address of the
// address_standardizer extension) standardizing the same addresses through libpq, one statement per address.
// Prints the standardization ratio (ours / PostGIS's, under each reference setting) and the full locate rate.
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
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "reference_settings.h"
#include "test_town.h"

namespace {

using addrfind_test::Town;
using Clock = std::chrono::steady_clock;

struct Address {
  std::string street, city, zip, state;
};

LE_LOCATOR_HANDLE* make_locator(LE_INSTANCE* inst, const std::string& ref_file, const char* mode) {
  int count = 0;
  LE_PROPERTY** props = nullptr;
  int rc = LE_build_property_list(
      inst, &count, &props, "Locator.Library", "addrfind", nullptr, "Locator.CLSID",
      "{D9052385-AB46-11D2-AADA-00C04FA379E3}", nullptr, "Query.Library", "addrfind", nullptr, "Query.CLSID",
      "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}", nullptr, "Ref.File", ref_file.c_str(), nullptr, "GeocodePath",
      ADDRFIND_GEOCODE_DIR, nullptr, "FileSTN", "us_addr.stn", nullptr, "FileMAT", "us_addr.mat", nullptr, "Fields",
      "Address", "City", "ZIP", "State", nullptr, "FieldsRequired", "TRUE", "FALSE", "FALSE", "FALSE", nullptr,
      "FieldSizes", "100", "40", "10", "4", nullptr, "MKeyField", "XX", "CT", "ZP", "SA", nullptr, "Interpolate",
      "TRUE", nullptr, "SpellingSensitivity", "60", nullptr, "Mode", mode, nullptr, nullptr);
  LE_LOCATOR_HANDLE* h = nullptr;
  if (rc == 0) rc = LE_return_locator_no_caching(inst, count, props, &h);
  LE_free_property(count, props);
  if (rc != 0)
    bench::fail("locator: " + std::to_string(rc) + " " + (inst->error_count > 0 ? inst->errors[0].text : ""));
  return h;
}

// Locates (or standardizes) every address once; the seconds it took. Every address must give a record.
double run_locator(LE_INSTANCE* inst, LE_LOCATOR_HANDLE* h, std::vector<Address>& addresses, bool check_match) {
  int n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  if (LE_locator_describe_output(h, &n, &defs) != 0) bench::fail("describe_output");
  std::vector<std::vector<char>> buffers;
  std::vector<void*> outputs;
  std::vector<LE_SHAPE*> shapes;
  int status_col = -1;
  for (int i = 0; i < n; ++i) {
    if (defs[i].tze_type == 8) {
      LE_SHAPE* s = nullptr;
      LE_shape_create(inst, nullptr, &s);
      shapes.push_back(s);
      outputs.push_back(s);
    } else {
      buffers.emplace_back(static_cast<size_t>(defs[i].size) + 16, '\0');
      outputs.push_back(buffers.back().data());
    }
    if (std::string(defs[i].column_name) == "Status") status_col = i;
  }
  LE_locator_free_output_descriptions(h, defs);
  std::vector<int16_t> ind(static_cast<size_t>(n));
  LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
  auto t0 = Clock::now();
  for (Address& a : addresses) {
    void* v[4] = {a.street.data(), a.city.data(), a.zip.data(), a.state.data()};
    int rc = LE_locate(h, 4, d, v);
    if (rc != 0) bench::fail("locate " + a.street + ": " + std::to_string(rc));
    if (LE_locate_get_next_result(h, outputs.data(), ind.data()) != 0) bench::fail("result " + a.street);
    if (check_match && status_col >= 0 && *static_cast<char*>(outputs[static_cast<size_t>(status_col)]) != 'M')
      bench::fail("not matched: " + a.street);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (LE_SHAPE* s : shapes) LE_shape_free(s);
  return secs;
}

// All addresses in one statement: the extension loads its lexicon, gazetteer and rules once per statement, so this
// is its rate with them loaded.
double run_reference_batch(PGconn* pg, const std::vector<Address>& addresses) {
  auto array = [](const std::vector<std::string>& v) {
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
  };
  std::vector<std::string> micro, macro;
  for (const Address& a : addresses) {
    micro.push_back(a.street);
    macro.push_back(a.city + ", " + a.state + " " + a.zip);
  }
  std::string m1 = array(micro), m2 = array(macro);
  const char* params[2] = {m1.c_str(), m2.c_str()};
  auto t0 = Clock::now();
  PGresult* r = PQexecPrepared(pg, "std_all", 2, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != static_cast<int>(addresses.size())) {
    std::string m = PQerrorMessage(pg);
    PQclear(r);
    bench::fail("standardize_address over all: " + m);
  }
  PQclear(r);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One statement per address, as a caller locating single addresses sends them (a sample: each statement loads the
// extension's tables again, some 0.1 s).
constexpr size_t kPerStatementSample = 40;
double run_reference(PGconn* pg, const std::vector<Address>& all) {
  const long sample = static_cast<long>(std::min(all.size(), kPerStatementSample));
  std::vector<Address> addresses(all.begin(), all.begin() + sample);
  auto t0 = Clock::now();
  for (const Address& a : addresses) {
    std::string macro = a.city + ", " + a.state + " " + a.zip;
    const char* params[2] = {a.street.c_str(), macro.c_str()};
    PGresult* r = PQexecPrepared(pg, "std", 2, params, nullptr, nullptr, 0);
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
        addresses.push_back({std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip), "IL"});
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
                    PQprepare(pg.get(), "std", "SELECT (standardize_address('us_lex', 'us_gaz', 'us_rules', $1, $2)).*",
                              2, nullptr),
                    PGRES_COMMAND_OK);
    bench::pq_check(pg.get(),
                    PQprepare(pg.get(), "std_all",
                              "SELECT (standardize_address('us_lex', 'us_gaz', 'us_rules', m, a)).* "
                              "FROM unnest($1::text[], $2::text[]) AS t(m, a)",
                              2, nullptr),
                    PGRES_COMMAND_OK);
    std::printf("geocode_bench: %zu addresses of the test town (%zu street segments), %d repetitions, best of each\n",
                addresses.size(), town.segments.size(), reps);
    // Warm-up: every side once.
    run_locator(inst, stan, addresses, false);
    run_locator(inst, full, addresses, true);
    run_reference_batch(pg.get(), addresses);
    std::fflush(stdout);
    double best_stan = 1e30, best_full = 1e30;
    double best_ref[bench_settings::kCount], best_batch[bench_settings::kCount];
    for (double& b : best_ref) b = 1e30;
    for (double& b : best_batch) b = 1e30;
    for (int r = 0; r < reps; ++r) {
      best_stan = std::min(best_stan, run_locator(inst, stan, addresses, false));
      best_full = std::min(best_full, run_locator(inst, full, addresses, true));
      for (int s = 0; s < bench_settings::kCount; ++s) {
        if (!bench_settings::apply(pg.get(), s)) bench::fail("reference settings");
        best_ref[s] = std::min(best_ref[s], run_reference(pg.get(), addresses));
        best_batch[s] = std::min(best_batch[s], run_reference_batch(pg.get(), addresses));
      }
    }
    const double n = static_cast<double>(addresses.size());
    const double n_sample = static_cast<double>(std::min(addresses.size(), kPerStatementSample));
    std::printf("  standardization, geocoder (Mode 1): %10.0f addresses/s\n", n / best_stan);
    for (int s = 0; s < bench_settings::kCount; ++s) {
      std::printf("  standardize_address through libpq, one statement per address (%zu of them; %s): "
                  "%10.1f addresses/s   ratio %.2fx (goal >= 1.0x)\n",
                  static_cast<size_t>(n_sample), bench_settings::kSettings[s].name, n_sample / best_ref[s],
                  (best_ref[s] / n_sample) / (best_stan / n));
      std::printf("  standardize_address through libpq, all in one statement (%s): %10.0f addresses/s   "
                  "ratio %.2fx (goal >= 1.0x)\n",
                  bench_settings::kSettings[s].name, n / best_batch[s], best_batch[s] / best_stan);
    }
    std::printf("  full locate (standardize, candidates, match, position): %10.0f locates/s\n", n / best_full);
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
