// test_town.h: a town made by the tests: a grid of named and numbered streets (prefix and suffix directions, street
// types), each street cut into one segment per block with left (odd) and right (even) address ranges, two cities
// and four ZIPs; written as a street-network data file; addresses drawn from it with the position each must locate
// to (interpolated along its segment, offset to its side), and their junctions; the properties every locator of the
// town shares.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vialib/vialib.h"

namespace addrfind_test {

struct TownSegment {
  int fid;
  int left_low, left_high, right_low, right_high;
  std::string pd, pt, sn, st, sd, city, state;
  int zip;
  double x0, y0, x1, y1;  // degrees, from (x0, y0) to (x1, y1)
};

struct TownStreet {
  std::string pd, sn, st, sd;
  bool east_west;
};

struct Town {
  static constexpr int kStreets = 12;           // each way
  static constexpr double kOriginX = -89.66;    // degrees
  static constexpr double kOriginY = 39.77;
  static constexpr double kBlock = 0.002;       // degrees between junctions
  std::vector<TownStreet> streets;
  std::vector<TownSegment> segments;

  // The ZIP and city of the block whose lower-left junction is (i, j) (i east, j north).
  static int zip_of(int i, int j) { return 62701 + (i >= kStreets / 2 ? 1 : 0) + (j >= kStreets / 2 ? 2 : 0); }
  static std::string city_of(int i) { return i >= kStreets / 2 ? "CHATHAM" : "SPRINGFIELD"; }

  Town() {
    // East-west: numbered streets, west of the middle "W", east "E" as the prefix; the rest named, with types.
    static const char* ordinals[kStreets] = {"1ST", "2ND", "3RD", "4TH", "5TH", "6TH",
                                             "7TH", "8TH", "9TH", "10TH", "11TH", "12TH"};
    static const char* names[kStreets] = {"MAIN",    "OAK",    "MAPLE",   "CEDAR",  "ELM",     "WALNUT",
                                          "LINCOLN", "GRAND",  "JEFFERSON", "ADAMS", "MADISON", "MONROE"};
    static const char* types[] = {"AVE", "BLVD", "DR", "RD", "ST", "LN"};
    for (int j = 0; j < kStreets; ++j) streets.push_back({"", ordinals[j], "ST", "", true});
    for (int i = 0; i < kStreets; ++i) {
      // Every third north-south street carries a prefix direction, every fourth a suffix direction.
      std::string pd = i % 3 == 0 ? "N" : "";
      std::string sd = i % 4 == 1 ? "SW" : "";
      streets.push_back({pd, names[i], types[i % 6], sd, false});
    }
    int fid = 1000;
    for (size_t s = 0; s < streets.size(); ++s) {
      const TownStreet& st = streets[s];
      int line = static_cast<int>(st.east_west ? s : s - kStreets);
      for (int k = 0; k + 1 < kStreets; ++k) {
        TownSegment seg;
        seg.fid = ++fid;
        seg.pd = st.pd;
        seg.pt = "";
        seg.sn = st.sn;
        seg.st = st.st;
        seg.sd = st.sd;
        seg.state = "IL";
        // Block k: numbers k*100 + 1 .. k*100 + 99 on the left (odd), k*100 + 2 .. k*100 + 98 on the right (even).
        int base = (k + 1) * 100;
        seg.left_low = base + 1;
        seg.left_high = base + 99;
        seg.right_low = base + 2;
        seg.right_high = base + 98;
        // The last block of a north-south street has houses on its left side only.
        if (!st.east_west && k == kStreets - 2) seg.right_low = seg.right_high = 0;
        int i = st.east_west ? k : line, j = st.east_west ? line : k;
        seg.zip = zip_of(i, j);
        seg.city = city_of(i);
        if (st.east_west) {
          // West to east: the left side is north.
          seg.x0 = kOriginX + k * kBlock;
          seg.x1 = kOriginX + (k + 1) * kBlock;
          seg.y0 = seg.y1 = kOriginY + line * kBlock;
        } else {
          // South to north: the left side is west.
          seg.x0 = seg.x1 = kOriginX + line * kBlock;
          seg.y0 = kOriginY + k * kBlock;
          seg.y1 = kOriginY + (k + 1) * kBlock;
        }
        segments.push_back(seg);
      }
    }
  }

  // The street-network data file, through the library's writer. Empty text when it fails.
  std::string write(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot create " + path;
    std::string error;
    if (VIA_write_header(f, 4326) != 0) error = "header";
    for (const TownSegment& s : segments) {
      if (!error.empty()) break;
      auto micro = [](double v) { return static_cast<int32_t>(std::lround(v * 1e6)); };
      EdgeIntPoint pts[2] = {{micro(s.x0), micro(s.y0)}, {micro(s.x1), micro(s.y1)}};
      ViaSegment v{s.fid,         s.left_low,   s.left_high, s.right_low, s.right_high, s.pd.c_str(),
                   s.pt.c_str(),  s.sn.c_str(), s.st.c_str(), s.sd.c_str(), s.city.c_str(), s.city.c_str(),
                   s.zip,         s.zip,        s.state.c_str(), 2,          pts};
      char message[VIA_MESSAGE_SIZE];
      if (VIA_write_segment(f, &v, message) != 0) error = message;
    }
    if (std::fclose(f) != 0 && error.empty()) error = "close";
    return error;
  }

  // The street part of an address as the data spells it ("N MAIN AVE SW").
  static std::string street_text(const TownSegment& s) {
    std::string out;
    for (const std::string* p : {&s.pd, &s.pt, &s.sn, &s.st, &s.sd})
      if (!p->empty()) out += (out.empty() ? "" : " ") + *p;
    return out;
  }
};

// An address drawn from a segment and the point it must locate to: number n on side left (odd) or right (even),
// interpolated at (n - low) / (high - low) of the segment, moved offset degrees (scaled east-west by the cosine of
// the latitude) to its side.
struct TownAddress {
  const TownSegment* segment;
  int number;
  bool left;
  double x, y;
};

inline TownAddress town_address(const TownSegment& s, int number, double offset) {
  bool left = number % 2 == 1;
  int low = left ? s.left_low : s.right_low, high = left ? s.left_high : s.right_high;
  double f = static_cast<double>(number - low) / (high - low);
  double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  double x = s.x0 + f * dx, y = s.y0 + f * dy;
  double k = std::cos((s.y0 + s.y1) * 0.5 * M_PI / 180.0);
  double len = std::sqrt(dx * k * dx * k + dy * dy);
  double o = left ? offset : -offset;
  return {&s, number, left, x - o * dy / len / k, y + o * dx * k / len};
}

// The properties of a locator of the town whatever its candidate generator: the geocoder, the shipped US rules of
// the geocode path `geocode_dir`, four inputs (address, city, ZIP, state), positions offset to their side, and the
// output columns the tests read.
inline std::vector<std::pair<std::string, std::string>> town_locator_props(const std::string& geocode_dir) {
  return {{"Locator.Library", "addrfind"},
          {"Locator.CLSID", "{D9052385-AB46-11D2-AADA-00C04FA379E3}"},
          {"Query.Library", "addrfind"},
          {"GeocodePath", geocode_dir},
          {"FileSTN", "us_addr.stn"},
          {"FileMAT", "us_addr.mat"},
          {"SupportIntersections", "TRUE"},
          {"IntFileSTN", "us_intsec.stn"},
          {"IntFileMAT", "us_intsec.mat"},
          {"IntersectionConnectors", "& AND AT"},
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
          {"Interpolate", "TRUE"},
          {"SideOffset", "0.00005"},
          {"WriteXYCoordFields", "TRUE"},
          {"WriteReferenceIDField", "TRUE"},
          {"SpellingSensitivity", "60"},
          {"MinimumMatchScore", "60"},
          {"ReverseDistance", "0.001"}};
}

}  // namespace addrfind_test
