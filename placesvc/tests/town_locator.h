// town_locator.h: what the server functions' tests give a session: the test town laid into a home path (its street
// file in etc/, the shipped rule files in geocode/), the town's street locator as a client describes it, and the
// LocatorInfo text of a property list.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hx/hx.h"
#include "test_town.h"

namespace placesvc_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr double kOffset = 0.00005;  // "SideOffset", degrees

// name=HH"value"; per property, HH the value's byte length in upper-case hexadecimal.
inline std::string locator_info(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(value.size()));
    out += name + "=" + digits + "\"" + value + "\";";
  }
  return out;
}

// A locator of the town as a client gives it: rules from the home path's geocode/ folder (a "GeocodePath" of the
// pairs left out), the locator factory named.
inline Pairs as_client(const Pairs& pairs) {
  Pairs props;
  for (const auto& p : pairs)
    if (p.first != "GeocodePath") props.push_back(p);
  props.insert(props.begin() + 2, {{"Locator.FactoryLibrary", "addrfind"},
                                   {"Locator.FactoryCLSID", "{68F5E953-06FF-11D3-AAFD-00C04FA379E3}"},
                                   {"UseRuleTables", "FALSE"}});
  return props;
}

// The town's street locator: its file named inside the home path's etc/ folder, rules from its geocode/ folder.
inline Pairs town_locator(const std::string& ref_file = "town.via") {
  return as_client(addrfind_test::town_edge_locator_props(ref_file));
}

// The pairs with one property's value replaced (added when absent).
inline Pairs with(Pairs pairs, const std::string& name, const std::string& value) {
  for (auto& p : pairs)
    if (p.first == name) {
      p.second = value;
      return pairs;
    }
  pairs.emplace_back(name, value);
  return pairs;
}

// An empty shape on a reference in degrees, as the town's points are given (HxShapeFree); null on a failure.
inline HxShape* degree_shape() {
  HxCoordRef* degrees = nullptr;
  HxShape* shape = nullptr;
  HxShapeEnvelope env{-200, -100, 200, 100};
  if (HxCoordRefCreate(&degrees) == 0 && HxCoordRefSetById(degrees, 4326) == 0 &&
      HxCoordRefSetXYByEnvelope(degrees, &env) == 0 && HxShapeCreate(degrees, &shape) != 0)
    shape = nullptr;
  HxCoordRefFree(degrees);
  return shape;
}

// Copies the shipped rule files into home/geocode (and makes home/etc). An error text, or "".
inline std::string lay_rules(const std::string& home, const std::string& geocode_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(home + "/etc", ec);
  fs::create_directories(home + "/geocode", ec);
  if (ec) return "cannot make " + home + ": " + ec.message();
  for (const auto& entry : fs::directory_iterator(geocode_dir, ec)) {
    fs::copy_file(entry.path(), home + "/geocode/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy " + entry.path().string() + ": " + ec.message();
  }
  if (ec) return "cannot read " + geocode_dir + ": " + ec.message();
  return "";
}

// Writes home/etc/<file> and copies the shipped rule files into home/geocode. An error text, or "".
inline std::string lay_town_home(const std::string& home, const addrfind_test::Town& town,
                                 const std::string& geocode_dir, const std::string& file = "town.via") {
  const std::string error = lay_rules(home, geocode_dir);
  return error.empty() ? town.write(home + "/etc/" + file) : error;
}

}  // namespace placesvc_test
