// town_locator.h: the address locator over the test town as the whole-system tests and benchmarks define it: its
// properties (the street file named relative to the home's etc/ folder, or by its full path in-process), the
// LocatorInfo text a client sends for a property set, and the locator's output columns described in-process.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "placecore/le_engine.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"

namespace addrfind_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs town_locator_pairs(const std::string& ref_file) {
  Pairs p = {{"Locator.Library", "addrfind"},
             {"Locator.CLSID", "{D9052385-AB46-11D2-AADA-00C04FA379E3}"},
             {"Query.Library", "addrfind"},
             {"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"},
             {"Ref.File", ref_file},
             {"FileSTN", "us_addr.stn"},
             {"FileMAT", "us_addr.mat"}};
  for (const char* f : {"Address", "City", "ZIP", "State"}) p.push_back({"Fields", f});
  for (const char* r : {"TRUE", "FALSE", "FALSE", "FALSE"}) p.push_back({"FieldsRequired", r});
  for (const char* s : {"100", "40", "10", "4"}) p.push_back({"FieldSizes", s});
  for (const char* k : {"XX", "CT", "ZP", "SA"}) p.push_back({"MKeyField", k});
  Pairs rest = {{"Interpolate", "TRUE"},           {"SideOffset", "0.00005"},     {"WriteXYCoordFields", "TRUE"},
                {"WriteReferenceIDField", "TRUE"}, {"SpellingSensitivity", "60"}, {"MinimumMatchScore", "60"}};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// The LocatorInfo text of the pairs: name=HH"value"; with HH the value's length in upper-case hexadecimal.
inline std::string locator_info_text(const Pairs& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    char length[8];
    std::snprintf(length, sizeof length, "%02X", unsigned(value.size()));
    text += name + "=" + length + "\"" + value + "\";";
  }
  return text;
}

// The locator's output columns in order, described by an engine started in this process over the street file at
// ref_path and the rule files in geocode_dir; empty when the locator cannot be made.
inline std::vector<TZ_COLUMN_DEF> town_locator_outputs(const std::string& ref_path, const std::string& geocode_dir) {
  std::vector<TZ_COLUMN_DEF> out;
  LE_INSTANCE* inst = nullptr;
  if (LE_init() != 0) return out;
  if (LE_instance_init(&inst) != 0) {
    LE_done();
    return out;
  }
  Pairs pairs = town_locator_pairs(ref_path);
  pairs.push_back({"GeocodePath", geocode_dir});
  std::vector<LE_PROPERTY*> props(pairs.size(), nullptr);
  for (size_t i = 0; i < pairs.size(); ++i) {
    LE_property_create(inst, &props[i]);
    LE_property_set_property(props[i], pairs[i].first.c_str());
    LE_property_set_value(props[i], pairs[i].second.c_str());
  }
  LE_LOCATOR_HANDLE* h = nullptr;
  int n = 0;
  TZ_COLUMN_DEF* defs = nullptr;
  if (LE_return_locator(inst, int(props.size()), props.data(), &h) == 0 && LE_locator_describe_output(h, &n, &defs) == 0) {
    out.assign(defs, defs + n);
    LE_locator_free_output_descriptions(h, defs);
  }
  for (LE_PROPERTY* p : props) LE_property_free(p);
  LE_instance_done(inst);
  LE_done();
  return out;
}

}  // namespace addrfind_test
