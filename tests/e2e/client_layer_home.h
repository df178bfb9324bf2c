// client_layer_home.h: what the tests of geocoding through the client calls alone share: a session whose home holds
// the location functions (ssa/) and the shipped rules (geocode/), with the login viabuild reads a layer with, and a
// street layer's street file written into the home's etc/ by viabuild.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_query_session.h"
#include "town_locator.h"
#include "viabuild.h"

namespace pelmar::testing {

class ClientLayerHome : public QuerySession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuerySession::SetUp());
    prepare_catalog(user);
    namespace fs = std::filesystem;
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_rules(inst.home, ADDRFIND_GEOCODE_DIR), "");
    // viabuild reads the layer through libpq as the same login.
    const auto& pg = pg_settings();
    setenv("PGUSER", pg.user.c_str(), 1);
    setenv("PGPASSWORD", pg.password.c_str(), 1);
    open_stream();
  }

  // The street file etc/<table>.via of the street layer `table` (one city and ZIP column for both sides), written by
  // viabuild as a user runs it; what it said.
  std::string write_street_file(const std::string& table) {
    std::vector<std::string> args = {"viabuild",     "--dbname",   inst.db.name(), "--table",     table,
                                     "--output",     inst.home + "/etc/" + table + ".via", "--city-left", "city",
                                     "--city-right", "city",       "--zip-left",   "zip",         "--zip-right",
                                     "zip"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::string said;
    EXPECT_EQ(viabuild::run(int(argv.size()), argv.data(), &said), 0) << said;
    return said;
  }
};

}  // namespace pelmar::testing
