// test_town.h: a town made by the tests: a grid of named and numbered streets (prefix and suffix directions, street
// test_town.h: a town made by the tests: a grid of named and numbered streets (prefix and suffix directions, street
// types) and three roads of prefix types beside it (CO RD 5, ST HWY 12, US HWY 101 N), each street cut into one
// segment per block with left (odd) and right (even) address ranges, two cities and four ZIPs; written as a
// street-network data file; addresses drawn from it with the position each must locate to (interpolated along its
// segment, offset to its side), and their junctions; the properties every locator of the town shares.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// By a path from here: the benchmarks and programs that include the town reach this folder alone.
#include "../locator/us_locator_properties.h"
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
  static constexpr int kHighways = 3;           // roads of prefix types east of the grid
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
        TownSegment seg = block(++fid, k, st.pd, "", st.sn, st.st, st.sd);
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
    // East of the grid, beyond a block of fields: three roads of prefix types (as the data spells them), north from
    // the grid's first east-west line, four blocks each, in the town's north-east quarter.
    static const char* const highways[][4] = {
        {"CO RD", "5", "", ""}, {"ST HWY", "12", "", ""}, {"US HWY", "101", "", "N"}};
    for (int r = 0; r < kHighways; ++r) {
      for (int k = 0; k < 4; ++k) {
        TownSegment seg = block(++fid, k, "", highways[r][0], highways[r][1], highways[r][2], highways[r][3]);
        seg.zip = zip_of(kStreets - 1, k);
        seg.city = city_of(kStreets - 1);
        seg.x0 = seg.x1 = kOriginX + (kStreets + 1 + r) * kBlock;
        seg.y0 = kOriginY + k * kBlock;
        seg.y1 = kOriginY + (k + 1) * kBlock;
        segments.push_back(seg);
      }
    }
  }

  // Block k of a street in Illinois: numbers (k+1)*100 + 1 .. + 99 on the left (odd), (k+1)*100 + 2 .. + 98 on the
  // right (even); its place is the caller's.
  static TownSegment block(int fid, int k, const std::string& pd, const std::string& pt, const std::string& sn,
                           const std::string& st, const std::string& sd) {
    TownSegment seg{};
    seg.fid = fid;
    seg.pd = pd;
    seg.pt = pt;
    seg.sn = sn;
    seg.st = st;
    seg.sd = sd;
    seg.state = "IL";
    int base = (k + 1) * 100;
    seg.left_low = base + 1;
    seg.left_high = base + 99;
    seg.right_low = base + 2;
    seg.right_high = base + 98;
    return seg;
  }

  // The street-network data file, through the library's writer. Empty text when it fails.
  std::string write(const std::string& path) const;

  // The street part of an address as the data spells it ("N MAIN AVE SW").
  static std::string street_text(const TownSegment& s) {
    std::string out;
    for (const std::string* p : {&s.pd, &s.pt, &s.sn, &s.st, &s.sd})
      if (!p->empty()) out += (out.empty() ? "" : " ") + *p;
    return out;
  }
};

// Segments written as a street-network data file through the library's writer. Empty text, or what failed.
inline std::string write_town_file(const std::string& path, const std::vector<TownSegment>& segments) {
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

inline std::string Town::write(const std::string& path) const { return write_town_file(path, segments); }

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
// the geocode path `geocode_dir` (the installation's own geocode folder when empty), four inputs (address, city,
// ZIP, state), positions offset to their side, and the output columns the tests read.
inline std::vector<std::pair<std::string, std::string>> town_locator_props(const std::string& geocode_dir) {
  std::vector<std::pair<std::string, std::string>> props = {{"Locator.Library", "addrfind"},
                                                            {"Locator.CLSID", "{D9052385-AB46-11D2-AADA-00C04FA379E3}"},
                                                            {"Query.Library", "addrfind"}};
  if (!geocode_dir.empty()) props.push_back({"GeocodePath", geocode_dir});
  const auto rules = addrfind::us_address_rules("0.00005");
  props.insert(props.end(), rules.begin(), rules.end());
  return props;
}

// The town's street locator: the geocoder over the edge generator reading the street-network file ref_file.
inline std::vector<std::pair<std::string, std::string>> town_edge_locator_props(const std::string& ref_file,
                                                                               const std::string& geocode_dir = "") {
  auto props = town_locator_props(geocode_dir);
  props.push_back({"Query.CLSID", "{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}"});
  props.push_back({"Ref.File", ref_file});
  return props;
}

// The typed variants of town addresses and the scores the shipped address rules give them: block 3 of N Main Ave
// (numbers 401..499 / 402..498), block 2 of Oak Blvd SW, block 4 of 5th St, the last block of Maple Dr, whose
// right side has no range, and the roads of prefix types of several words (CO RD 5 block 2, ST HWY 12 block 1,
// US HWY 101 N block 3).
// kFull: every part of the address agrees, typed in full, abbreviated or in words; kNoDirection: the street's prefix
// or suffix direction left out; kOtherPretype: another prefix type on the same route number (found by the name, the
// type disagreeing); kMisspelt: MIAN for MAIN.
enum class VariantScore { kFull, kNoZip, kNoCity, kWrongParity, kNoDirection, kOtherPretype, kMisspelt };

struct TownVariant {
  const TownSegment* seg;
  int number;
  const char* address;
  const char* city;
  bool with_zip;
  VariantScore score;
};

// Empty when the town lacks one of the blocks.
inline std::vector<TownVariant> town_variants(const Town& town) {
  const TownSegment* main = nullptr;
  const TownSegment* oak = nullptr;
  const TownSegment* fifth = nullptr;
  const TownSegment* maple_end = nullptr;
  const TownSegment* county = nullptr;
  const TownSegment* state_hwy = nullptr;
  const TownSegment* us = nullptr;
  for (const TownSegment& s : town.segments) {
    if (s.pt == "CO RD" && s.left_low == 201) county = &s;
    if (s.pt == "ST HWY" && s.left_low == 101) state_hwy = &s;
    if (s.pt == "US HWY" && s.left_low == 301) us = &s;
    if (s.sn == "MAPLE" && s.right_high == 0) maple_end = &s;
    if (s.sn == "MAIN" && s.left_low == 401) main = &s;
    if (s.sn == "OAK" && s.left_low == 301) oak = &s;
    if (s.sn == "5TH" && s.left_low == 501) fifth = &s;
  }
  if (main == nullptr || oak == nullptr || fifth == nullptr || maple_end == nullptr || county == nullptr ||
      state_hwy == nullptr || us == nullptr) {
    return {};
  }
  using V = VariantScore;
  return {
      {main, 431, "431 N Main Ave", "Springfield", true, V::kFull},
      {main, 431, "431 north main avenue", "springfield", true, V::kFull},
      {main, 431, "431 N. MAIN AV.", "SPRINGFIELD", true, V::kFull},
      {main, 431, "431 N Main Ave", "Springfield", false, V::kNoZip},
      {main, 431, "431 Main Ave", "Springfield", true, V::kNoDirection},
      {main, 431, "431 N Mian Ave", "Springfield", true, V::kMisspelt},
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
      // Prefix types of several words, typed in full, abbreviated or short.
      {county, 231, "231 County Road 5", "Chatham", true, V::kFull},
      {county, 231, "231 county rd 5", "chatham", true, V::kFull},
      {county, 232, "232 CR 5", "CHATHAM", true, V::kFull},
      {state_hwy, 157, "157 State Highway 12", "Chatham", true, V::kFull},
      {state_hwy, 158, "158 SH 12", "Chatham", true, V::kFull},
      {us, 377, "377 US Highway 101 North", "Chatham", true, V::kFull},
      {us, 377, "377 us 101 n", "chatham", true, V::kFull},
      {us, 377, "377 US Highway 101", "Chatham", true, V::kNoDirection},
      {us, 377, "377 Highway 101 N", "Chatham", true, V::kOtherPretype},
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
