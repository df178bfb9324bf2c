// table_locator_bench.cpp: single locates per second over the test town through the table candidate generator
// reading the town's street layer through a session (the reference table itself, and a locator index built from
// it into a storage table), beside the street-network candidate generator over the same town written as a
// street-network file. Prints the three rates (medians of at least three rounds, in which the side that goes first
// turns), the ratios, and how many addresses each matched.
//
//   table_locator_bench <port> <database> [repetitions]
#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "build_paths.h"
#include "client_bench_support.h"
#include "locator_outputs_bench.h"
#include "locator/match_keys.h"
#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_objects.h"
#include "placecore/le_properties.h"
#include "server/plugin_api.h"
#include "tableacg/locator_index_parts.h"
#include "tableacg/table_acg.h"
#include "test_town.h"
#include "town_layer_bench.h"
#include "town_locators.h"

namespace {

using addrfind_test::Town;
using addrfind_test::TownSegment;
using Clock = std::chrono::steady_clock;
using addrfind_test::edge_props;
using addrfind_test::index_props;
using addrfind_test::Pairs;
using addrfind_test::table_props;

// The reference table as make_town_layer creates it; the plain table locator reads it and the
// locator index is built from it.
constexpr const char* kTable = "bench_town";
// Base name of the index storage. The table the build leaves carries the suffix _lox, which is why
// main adds that suffix when it lists what to drop.
constexpr const char* kStorage = "bench_town_loc";
// Serves as both layer id and registration id: make_town_layer deletes the rows holding it before
// inserting its own, so it must not belong to another layer in the database.
constexpr int kLayerId = 9121;

struct Address {
  std::string street, city, zip;
};

// Joins the errors the instance holds as " code text;" and returns an empty string when there are
// none. The list is left as it was; run clears it separately.
std::string errors(LE_INSTANCE* inst) {
  std::string out;
  for (int i = 0; i < inst->error_count; ++i)
    out += " " + std::to_string(inst->errors[i].code) + " " + inst->errors[i].text + ";";
  return out;
}

// Owns a property list in the count-and-array form the locator calls take, from construction to
// the end of the scope.
struct Props {
  int count = 0;
  LE_PROPERTY** list = nullptr;
  Props(LE_INSTANCE* inst, const Pairs& pairs) {
    // Zeroed, so each slot is null until its property is created; the extra element keeps the
    // request above zero bytes when pairs is empty.
    list = static_cast<LE_PROPERTY**>(std::calloc(pairs.size() + 1, sizeof(LE_PROPERTY*)));
    for (const auto& [name, value] : pairs) {
      if (LE_property_create(inst, &list[count]) != 0) bench::fail("property");
      LE_property_set_property(list[count], name.c_str());
      LE_property_set_value(list[count], value.c_str());
      ++count;
    }
  }
  ~Props() { LE_free_property(count, list); }
};

// The locator index of the table locator, built through the configuration as a locator definition builds it, into
// the storage table kStorage_lox.
void build_locator_index(LE_INSTANCE* inst) {
  ZOLK_LIB* zolk = nullptr;
  if (init_zolk_with_props_and_gcd_path(&zolk, ADDRFIND_GEOCODE_DIR, nullptr, 0, nullptr) != 0) bench::fail("rules");
  Props props(inst, index_props(kTable, kStorage));
  TableACGCfg* cfg = nullptr;
  int rc = TableACGCfg_create(inst, zolk, &cfg);
  if (rc == 0) rc = TableACGCfg_init(cfg, nullptr, props.count, props.list, 1);
  if (rc == 0) rc = TableACGCfg_validate_tables(cfg);
  IStorage* storage = nullptr;
  if (rc == 0) rc = TableACGCfg_build_boosters(cfg, "", &storage);
  // The storage is closed and released even after a failed build. The close result counts only
  // when nothing failed earlier, so rc keeps the first failure.
  if (storage != nullptr) {
    int closed = storage->vtbl->close(storage);
    if (rc == 0) rc = closed;
    storage->vtbl->release(storage);
  }
  // Copied before the configuration and rules are torn down, so the message does not depend on
  // what the cleanup does to the instance's errors.
  const std::string why = errors(inst);
  TableACGCfg_delete(cfg);
  ZOLK_LibExit(zolk);
  if (rc != 0) bench::fail("locator index build: " + std::to_string(rc) + why);
}

// The property list is freed on return while the handle lives on; the caller releases the handle
// with LE_free_locator.
LE_LOCATOR_HANDLE* make_locator(LE_INSTANCE* inst, const Pairs& pairs, const char* what) {
  Props props(inst, pairs);
  LE_LOCATOR_HANDLE* h = nullptr;
  int rc = LE_return_locator_no_caching(inst, props.count, props.list, &h);
  if (rc != 0) bench::fail(std::string(what) + " locator: " + std::to_string(rc) + errors(inst));
  return h;
}

// Locates every address once: the seconds it took; *matched = addresses located with a candidate.
double run(LE_INSTANCE* inst, LE_LOCATOR_HANDLE* h, std::vector<Address>& addresses, int* matched) {
  // Set up before the clock starts, so its cost stays out of the measured time; one object serves
  // the whole pass.
  LocatorOutputs out(inst, h);
  *matched = 0;
  const auto t0 = Clock::now();
  for (Address& a : addresses) {
    // Descriptors and value pointers pair up by position: street, city, ZIP, state.
    LE_INPUT_DESC d[4] = {{5, 100}, {5, 40}, {5, 10}, {5, 4}};
    std::string state = "IL";
    void* v[4] = {a.street.data(), a.city.data(), a.zip.data(), state.data()};
    int rc = LE_locate(h, 4, d, v);
    // These three codes are ordinary outcomes for an address: it goes uncounted and the pass
    // continues. Any other non-zero code ends the benchmark.
    if (rc != 0 && rc != LE_NO_MATCH && rc != LE_CAND_LOW_SCORE && rc != LE_TOO_MANY_CANDIDATES)
      bench::fail("locate " + a.street + ": " + std::to_string(rc) + errors(inst));
    // Cleared after each address, so a later failure reports its own errors and not those left by
    // earlier unmatched addresses.
    LE_instance_clean_errors(inst);
    // Only the first candidate is fetched, and that fetch is part of the timed work for all three
    // locators.
    if (rc == 0 && out.next(h) == 0) ++*matched;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  client_bench::Args args{argc, argv};
  if (!args.read("table_locator_bench <port> <database> [repetitions]")) return 2;
  const std::string &port = args.port, &database = args.database;
  const int reps = int(args.whole(3, 5, 3));
  try {
    const Town town;
    std::vector<Address> addresses;
    for (const TownSegment& s : town.segments) {
      // Two addresses per segment, one on each side where both exist. With left_low 100 and
      // right_low 101 they are 130 and 141; when right_high is 0 there is no right side, and the
      // second is 150, also on the left.
      for (int n : {s.left_low + 30, s.right_high != 0 ? s.right_low + 40 : s.left_low + 50})
        addresses.push_back({std::to_string(n) + " " + Town::street_text(s), s.city, std::to_string(s.zip)});
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/table_locator_bench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string ref_file = dir + "/town.via";
    const std::string werr = town.write(ref_file);
    if (!werr.empty()) bench::fail("town: " + werr);

    const std::string schema = client_bench::env("PGUSER");
    bench::PgConn pg = bench::pq_connect(database);
    // Must come before the index build and the table locators, which read this layer. Naming the
    // _lox table also removes the index of an earlier run.
    town_bench::make_town_layer(pg.get(), database, schema, town, kTable, kLayerId, {std::string(kStorage) + "_lox"});

    // A session through the listener: the table locators read the layer through it, as a server function would.
    const int32_t spec[10] = {};
    TZ_CONNECTION* conn = client_bench::open_session(port, database, spec);
    if (LE_init() != 0) bench::fail("LE_init");
    LE_INSTANCE* inst = nullptr;
    if (LE_instance_init(&inst) != 0) bench::fail("LE_instance_init");
    SV_SSAStreamInfo info{};
    // Set before the index build and the locators, which reach the layer through this session.
    LE_set_instance_attr(inst, &LE_ENV_CONNECTION, conn);
    LE_set_instance_attr(inst, &LE_ENV_SSA_STREAM_INFO, &info);

    // The build is timed by itself and reported apart from the locate rates.
    const auto t_build = Clock::now();
    build_locator_index(inst);
    const double build_s = std::chrono::duration<double>(Clock::now() - t_build).count();

    LE_LOCATOR_HANDLE* edge = make_locator(inst, edge_props(ref_file), "street-network");
    LE_LOCATOR_HANDLE* table = make_locator(inst, table_props(kTable), "table");
    LE_LOCATOR_HANDLE* indexed = make_locator(inst, index_props(kTable, kStorage), "table with locator index");
    std::printf("table_locator_bench: %zu addresses of the test town (%zu street segments), medians of %d rounds "
                "(the side that goes first turns); locator index built in %.2f s\n",
                addresses.size(), town.segments.size(), reps, build_s);
    // Each run resets its counter, so the printed counts are those of the last round, not sums.
    int m_edge = 0, m_table = 0, m_index = 0;
    // One pass per locator with its time discarded, keeping first-use costs out of the medians.
    run(inst, edge, addresses, &m_edge);  // warm-up
    run(inst, table, addresses, &m_table);
    run(inst, indexed, addresses, &m_index);
    std::vector<double> t_edge, t_table, t_index;
    const std::function<void()> sides[] = {[&] { t_edge.push_back(run(inst, edge, addresses, &m_edge)); },
                                           [&] { t_table.push_back(run(inst, table, addresses, &m_table)); },
                                           [&] { t_index.push_back(run(inst, indexed, addresses, &m_index)); }};
    // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so
    // no side always gains or loses by its position.
    for (int r = 0; r < reps; ++r)
      for (int k = 0; k < 3; ++k) sides[(r + k) % 3]();
    const double med_edge = bench::median(t_edge), med_table = bench::median(t_table),
                 med_index = bench::median(t_index);
    const double n = static_cast<double>(addresses.size());
    std::printf("  street-network generator:                %10.0f locates/s  (%d of %zu matched)\n", n / med_edge,
                m_edge, addresses.size());
    std::printf("  table generator, reference table:        %10.0f locates/s  (%d matched)\n", n / med_table, m_table);
    std::printf("  table generator, locator index:          %10.0f locates/s  (%d matched)\n", n / med_index, m_index);
    // Rates are n over time, so n cancels and the times appear inverted: 0.5 s for street-network
    // and 1.0 s for table print 0.500x, half the speed.
    std::printf("  ratio table / street-network:  %.3fx\n", med_edge / med_table);
    std::printf("  ratio index / street-network:  %.3fx\n", med_edge / med_index);
    std::printf("  ratio index / table:           %.3fx\n", med_table / med_index);
    // Teardown runs opposite to setup: locators, then their instance, then the library, and last
    // the session that the instance was given.
    LE_free_locator(edge);
    LE_free_locator(table);
    LE_free_locator(indexed);
    LE_instance_done(inst);
    LE_done();
    TZ_connection_free(conn);
    std::system(("rm -rf " + dir).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_locator_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
