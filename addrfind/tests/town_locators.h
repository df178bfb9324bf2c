// town_locators.h: the properties of the locators over the test town: a street-network locator over the town's
// street-network file, and table locators over the town stored as a street layer, reading the table itself or a
// locator index built from it. The shipped US rules are read from ADDRFIND_GEOCODE_DIR.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "placecore/le_com.h"
#include "test_town.h"

namespace addrfind_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What every locator of the town shares (test_town.h).
inline Pairs common_props() { return town_locator_props(ADDRFIND_GEOCODE_DIR); }

inline Pairs edge_props(const std::string& ref_file) {
  return town_edge_locator_props(ref_file, ADDRFIND_GEOCODE_DIR);
}

// The table locator over the street layer `table`: a ZIP search, by city when the ZIP finds nothing; intersections
// by street name within the ZIP (or city). With `spelling_filter`, the address query and both street queries of an
// intersection keep the rows of the ZIP (or city) whose street name is near the typed one, as the locator's spelling
// sensitivity has it (and the street-network generator finds them); without it a street query asks for the name
// typed.
inline Pairs table_props(const std::string& table = "town", bool spelling_filter = false) {
  char env_clsid[64];
  CO_convert_guid_to_string(env_clsid, &CLSID_TzeDBEnv);
  Pairs p = common_props();
  p.insert(p.end(), {{"Query.CLSID", "{1845B140-FC3B-11D2-AAFA-00C04FA379E3}"},
                     {"DBEnv.Library", "addrfind"},
                     {"DBEnv.CLSID", env_clsid},
                     {"Fallback", "TRUE"},
                     {"RD.Table", "Streets,\"Street segments\""}});
  const char* columns[] = {"ID", "FromLeft", "ToLeft", "FromRight", "ToRight", "PreDir", "PreType", "Name",
                           "Type", "SufDir", "City", "Zip", "State", "Shape"};
  const char* actual[] = {"objectid", "fromleft", "toleft", "fromright", "toright", "predir", "pretype", "name",
                          "type", "sufdir", "city", "zip", "state", "shape"};
  for (const char* c : columns) p.push_back({"RD.Streets.Column", std::string(c) + ",\"" + c + "\",,TRUE"});
  p.push_back({"RD.VAL.Streets", table});
  for (size_t i = 0; i < std::size(columns); ++i) p.push_back({std::string("RD.VAL.Streets.") + columns[i], actual[i]});
  // Addresses.
  if (spelling_filter) p.push_back({"RD.Func", "SpellSens,Builtin,SpellSens"});
  p.insert(p.end(), {{"RD.Query", "Addr"},
                     {"RD.Addr.Where", "$Streets.Zip = '%ZP%'"},
                     {"RD.Addr.FallbackWhere", "CT, $Streets.City = '%CT%'"}});
  if (spelling_filter) p.push_back({"RD.Addr.Filter", "@SpellSens($Streets.Name, %SN%)"});
  const std::pair<const char*, const char*> addr_fields[] = {
      {"FROMLEFT", "FromLeft"}, {"TOLEFT", "ToLeft"},   {"FROMRIGHT", "FromRight"}, {"TORIGHT", "ToRight"},
      {"PREDIR", "PreDir"},     {"PRETYPE", "PreType"}, {"STNAME", "Name"},         {"STTYPE", "Type"},
      {"SUFDIR", "SufDir"},     {"LEFTCITY", "City"},   {"RIGHTCITY", "City"},      {"LEFTZIP", "Zip"},
      {"RIGHTZIP", "Zip"},      {"STATE", "State"},     {"REFID", "ID"},            {"Shape", "Shape"},
      {"ID", "ID"}};
  for (auto& [f, c] : addr_fields) p.push_back({"RD.Addr.MF", std::string(f) + ",Streets." + c});
  // Intersections: the first street on the left, the second on the right; segments of one street meeting at a
  // node read the same (no reference id among their match fields), so each street pair counts once.
  for (const char* side : {"Left", "Right"}) {
    const std::string q = side;
    const std::string n = q == "Left" ? "1" : "2";
    p.push_back({"RD." + q + "IntsecQuery", q});
    const std::string name = spelling_filter ? "" : " AND $Streets.Name = '%S" + n + "%'";
    p.push_back({"RD." + q + ".Where", "$Streets.Zip = '%ZP%'" + name});
    p.push_back({"RD." + q + ".FallbackWhere", "CT, $Streets.City = '%CT%'" + name});
    if (spelling_filter) p.push_back({"RD." + q + ".Filter", "@SpellSens($Streets.Name, %S" + n + "%)"});
    const std::pair<std::string, const char*> fields[] = {{"PREDIR" + n, "PreDir"}, {"PRETYPE" + n, "PreType"},
                                                          {"STNAME" + n, "Name"},   {"STTYPE" + n, "Type"},
                                                          {"SUFDIR" + n, "SufDir"}, {"Shape", "Shape"},
                                                          {"ID", "ID"}};
    for (auto& [f, c] : fields) p.push_back({"RD." + q + ".MF", f + ",Streets." + c});
    if (q == "Left") {
      for (const char* f : {"CITY,Streets.City", "ZIP,Streets.Zip", "STATE,Streets.State"})
        p.push_back({"RD.Left.MF", f});
    }
  }
  return p;
}

// The table locator reading every query from the part "townidx" (levels ZIP, city, street name) of the locator
// storage `storage`, built from the street layer `table`.
inline Pairs index_props(const std::string& table, const std::string& storage) {
  Pairs p = table_props(table);
  p.insert(p.end(), {{"RD.LocatorIndex", "townidx"},
                     {"SafeLocatorName", storage},
                     {"RD.Addr.Lox", "townidx"},
                     {"RD.Left.Lox", "townidx"},
                     {"RD.Right.Lox", "townidx"},
                     {"RD.townidx.SortBy", "$Streets.Zip"},
                     {"RD.townidx.SortBy", "$Streets.City"},
                     {"RD.townidx.SortBy", "$Streets.Name"},
                     {"RD.townidx.Tail",
                      "$Streets.ID,$Streets.FromLeft,$Streets.ToLeft,$Streets.FromRight,$Streets.ToRight,"
                      "$Streets.PreDir,$Streets.PreType,$Streets.Type,$Streets.SufDir,$Streets.State,"
                      "$Streets.Shape"}});
  return p;
}

}  // namespace addrfind_test
