// match_pref.h: the matching preferences (MatchPref) the geocoder fills from its properties, a record of its own so
// that the polyline walks (geometry.cpp) read it without depending on the Matcher.
#pragma once

#include <stdint.h>

extern "C" {

// Matching preferences the geocoder fills from its properties; passed to the Matchers, to IACG query and to
// IReverseACG reverse_query.
typedef struct MatchPref {
  double Offset;          // "SideOffset"
  double OffsetRefUnits;  // Offset in reference-data units
  double Squeeze;         // "EndOffset": percent of the line cut off each end
  double MinMatchScore;
  double MinCandScore;
  double SpellSens;
  int32_t Interpolate;
  int32_t OutputXY;
  int32_t OutputStanAddress;
  int32_t OutputPercentAlong;
  int32_t OutputFID;
  int32_t MatchIfScoreTie;
  int32_t UseFallback;
  int32_t UseGeoOffset;  // the reference data is in geographic coordinates
  double UnitFactor;     // size of one coordinate unit (meters, or radians for geographic data)
  int32_t OutputMatchAddr;
} MatchPref;

}  // extern "C"
