// us_locator_properties.h: the properties of an address locator of this library over the shipped US rules (the
// geocode folder's us_addr and us_intsec files): its inputs, match key, outputs and scoring. Header-only and plain
// C++, so that a client program that defines such a locator and the tests that locate with one send the same list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace addrfind {

// A locator's properties, in order; a name may repeat (one value each).
using LocatorProperties = std::vector<std::pair<std::string, std::string>>;

// What follows a locator's library and class properties for the shipped US rules: the rule files (addresses and
// intersections of two streets joined by "&", "AND" or "AT"), the inputs Address (required), City, ZIP and State
// with their sizes and match-key fields, candidates interpolated along their segment and put side_offset degrees to
// their side, the X/Y and Ref_ID outputs, a near spelling still matching ("SpellingSensitivity" 60), 60 the lowest
// score that counts as a match, and 0.001 degrees the reach of a reverse locate.
inline LocatorProperties us_address_rules(const std::string& side_offset) {
  return {
      {"FileSTN", "us_addr.stn"},
      {"FileMAT", "us_addr.mat"},
      {"SupportIntersections", "TRUE"},
      {"IntFileSTN", "us_intsec.stn"},
      {"IntFileMAT", "us_intsec.mat"},
      {"IntersectionConnectors", "& AND AT"},
      // The inputs, in the order a locate passes them, and which of them must be given.
      {"Fields", "Address"},
      {"Fields", "City"},
      {"Fields", "ZIP"},
      {"Fields", "State"},
      {"FieldsRequired", "TRUE"},
      {"FieldsRequired", "FALSE"},
      {"FieldsRequired", "FALSE"},
      {"FieldsRequired", "FALSE"},
      {"FieldSizes", "100"},
      {"FieldSizes", "40"},
      {"FieldSizes", "10"},
      {"FieldSizes", "4"},
      {"MKeyField", "XX"},
      {"MKeyField", "CT"},
      {"MKeyField", "ZP"},
      {"MKeyField", "SA"},
      // What a candidate answers and how.
      {"Interpolate", "TRUE"},
      {"SideOffset", side_offset},
      {"WriteXYCoordFields", "TRUE"},
      {"WriteReferenceIDField", "TRUE"},
      {"SpellingSensitivity", "60"},
      {"MinimumMatchScore", "60"},
      // How far from a point a reverse locate looks, in degrees.
      {"ReverseDistance", "0.001"},
  };
}

}  // namespace addrfind
