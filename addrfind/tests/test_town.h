// test_town.h: a town made by the tests: a grid of named and numbered streets (prefix and suffix directions, street
// types), each street cut into one segment per block with left (odd) and right (even) address ranges, two cities
// and four ZIPs; written as a street-network data file; addresses drawn from it with the position each must locate
// to (interpolated along its segment, offset to its side), and their junctions.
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

// The town's street locator: the geocoder over the edge generator reading ref_file, the shipped US address and
// intersection rules, and the town's four input fields.
inline std::vector<std::pair<std::string, std::string>> town_locator_props(const std::string& ref_file) {
  return {{"Locator.Library", "addrfind"},
          {"Locator.CLSID", "{D9052385-AB46-11D2-AADA-00C04FA379E3}"},
          {"Query.Library", "addrfind"},
          {"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"},
          {"Ref.File", ref_file},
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

// The typed variants of town addresses and the scores the shipped address rules give them: block 3 of N Main Ave
// (numbers 401..499 / 402..498), block 2 of Oak Blvd SW, block 4 of 5th St, and the last block of Maple Dr, whose
// right side has no range.
enum class VariantScore { kFull, kNoZip, kNoCity, kWrongParity, kPartial };

struct TownVariant {
  const TownSegment* seg;
  int number;
  const char* address;
  const char* city;
  bool with_zip;
  VariantScore score;  // kPartial: between the minimum score and 99 (partial credit of a near spelling)
};

// Empty when the town lacks one of the blocks.
inline std::vector<TownVariant> town_variants(const Town& town) {
  const TownSegment* main = nullptr;
  const TownSegment* oak = nullptr;
  const TownSegment* fifth = nullptr;
  const TownSegment* maple_end = nullptr;
  for (const TownSegment& s : town.segments) {
    if (s.sn == "MAPLE" && s.right_high == 0) maple_end = &s;
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
    if (s.sn == "OAK" && s.left_low == 301) oak = &s;
    if (s.sn == "5TH" && s.left_low == 501) fifth = &s;
  }
  if (main == nullptr || oak == nullptr || fifth == nullptr || maple_end == nullptr) return {};
  using V = VariantScore;
  return {
      {main, 431, "431 N Main Ave", "Springfield", true, V::kFull},
      {main, 431, "431 north main avenue", "springfield", true, V::kFull},
      {main, 431, "431 N. MAIN AV.", "SPRINGFIELD", true, V::kFull},
      {main, 431, "431 N Main Ave", "Springfield", false, V::kNoZip},
      {main, 431, "431 N Mian Ave", "Springfield", true, V::kPartial},
      {oak, 357, "357 Oak Boulevard Southwest", "Springfield", true, V::kFull},
      {oak, 357, "357 oak blvd sw", "springfield", true, V::kFull},
      {oak, 357, "357 Oak Blvd SW", "", true, V::kNoCity},
      {fifth, 555, "555 Fifth Street", "Springfield", true, V::kFull},
      {fifth, 555, "555 5th St", "Springfield", true, V::kFull},
      // 556 is even: the right side holds it; an odd number of the even side is the wrong parity only where the
      // other side has no range, so both land on the block.
      {fifth, 556, "556 5TH ST", "SPRINGFIELD", true, V::kFull},
      // An even number where only the odd side has houses: the house number earns half its weight, and the
      // position is taken on the odd side.
      {maple_end, 1150, "1150 Maple Dr", "Springfield", true, V::kWrongParity},
  };
}

// Where a variant must locate: its own address, or for the wrong parity the odd side at the number's own fraction
// of that side's range.
inline TownAddress variant_position(const TownVariant& v, double offset) {
  const TownSegment& s = *v.seg;
  if (s.right_high != 0 || v.number % 2 == 1) return town_address(s, v.number, offset);
  TownAddress a = town_address(s, v.number + 1, offset);
  double f = static_cast<double>(v.number - s.left_low) / (s.left_high - s.left_low);
  a.x = s.x0 - offset / std::cos((s.y0 + s.y1) * 0.5 * M_PI / 180.0);
  a.y = s.y0 + f * (s.y1 - s.y0);
  return a;
}

}  // namespace addrfind_test
