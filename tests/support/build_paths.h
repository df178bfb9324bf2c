// build_paths.h: where a test or a benchmark finds the programs, libraries and folders of its build. They are
// read at run time from the build's paths file (NAME=path lines, written by CMake: pelmar_build_path), which the
// environment names (PELMAR_BUILD_PATHS; CTest gives it to every test, scripts/bench to every benchmark), so that
// no compile definition holds a path of the tree and a compiler cache serves a clone at any path whole. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace pelmar::testing {

// The paths file as NAME -> path; empty when PELMAR_BUILD_PATHS is not set. A file it names that cannot be read
// stops the process with a message naming it.
inline const std::map<std::string, std::string>& build_paths() {
  static const std::map<std::string, std::string> paths = [] {
    std::map<std::string, std::string> m;
    const char* file = std::getenv("PELMAR_BUILD_PATHS");
    if (file == nullptr || *file == 0) return m;
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "PELMAR_BUILD_PATHS names %s, which cannot be read\n", file);
      std::abort();
    }
    for (std::string line; std::getline(in, line);)
      if (size_t eq = line.find('='); eq != std::string::npos && eq > 0) m[line.substr(0, eq)] = line.substr(eq + 1);
    return m;
  }();
  return paths;
}

// The path of `name`, or null when the paths file has none (or no file is named).
inline const char* find_build_path(const char* name) {
  auto it = build_paths().find(name);
  return it != build_paths().end() ? it->second.c_str() : nullptr;
}

// The path of `name`. A test run without it (outside CTest, without PELMAR_BUILD_PATHS) stops with a message that
// says what to set, rather than running a program of an empty name.
inline const char* build_path(const char* name) {
  if (const char* path = find_build_path(name)) return path;
  const char* file = std::getenv("PELMAR_BUILD_PATHS");
  std::fprintf(stderr, "no path of %s in %s: run it through ctest, or set PELMAR_BUILD_PATHS to <build>/build_paths\n",
               name, file != nullptr && *file != 0 ? file : "PELMAR_BUILD_PATHS (not set)");
  std::abort();
}

}  // namespace pelmar::testing

// The names the tests and benchmarks use.
#define NODHUB_PROGRAM (::pelmar::testing::build_path("NODHUB_PROGRAM"))
#define SESSIOND_PROGRAM (::pelmar::testing::build_path("SESSIOND_PROGRAM"))
#define SESSIOND_LIBRARY (::pelmar::testing::build_path("SESSIOND_LIBRARY"))
#define FAKE_SESSION_PROGRAM (::pelmar::testing::build_path("FAKE_SESSION_PROGRAM"))
#define SPARE_PROBE_PROGRAM (::pelmar::testing::build_path("SPARE_PROBE_PROGRAM"))
#define TZESETUP_PROGRAM (::pelmar::testing::build_path("TZESETUP_PROGRAM"))
#define DEMO_PROGRAM (::pelmar::testing::build_path("DEMO_PROGRAM"))
#define GEOCODE_EXAMPLE_PROGRAM (::pelmar::testing::build_path("GEOCODE_EXAMPLE_PROGRAM"))
#define VIABUILD_PROGRAM (::pelmar::testing::build_path("VIABUILD_PROGRAM"))
#define PLACESVC_PLUGIN (::pelmar::testing::build_path("PLACESVC_PLUGIN"))
#define PLACESVC_MODULE PLACESVC_PLUGIN
#define TESTSSA_PLUGIN (::pelmar::testing::build_path("TESTSSA_PLUGIN"))
#define TESTSSA_PARTIAL_PLUGIN (::pelmar::testing::build_path("TESTSSA_PARTIAL_PLUGIN"))
#define ADDRFIND_GEOCODE_DIR (::pelmar::testing::build_path("ADDRFIND_GEOCODE_DIR"))
#define PELMAR_SOURCE_DIR (::pelmar::testing::build_path("PELMAR_SOURCE_DIR"))
