// client_layer_locator_e2e_test.cpp: geocoding through the listener, a session and the client calls alone: the test
// town made a street layer with TZ_ calls (a table made a layer, or a table registered first and then made a layer),
// its street file written from the layer by viabuild, and a street-file locator and a table locator over the layer
// defined and validated, answering alike (and as the town's known answers) on a table of typed addresses through
// single locates, table locates into output tables and reverse locates; the session logs no error on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "client_layer_home.h"
#include "hx/hx.h"
#include "street_layer.h"
#include "test_town.h"
#include "town_locator.h"
#include "town_variant_scores.h"
#include "tze/tze_client_geocode.h"
#include "tze/tze_client_location.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_client_tables.h"
#include "viabuild.h"

namespace {

namespace fs = std::filesystem;
using addrfind_test::Town;
using addrfind_test::TownSegment;
using geocode_example::Address;
using geocode_example::Candidate;
using geocode_example::Located;
using geocode_example::locator_info;

constexpr double kOffset = 0.00005;  // the example locators' "SideOffset"

// The lines of a session's log that tell of a failure: a database error, an error or failure named as such.
std::string error_lines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("db_cli_") != std::string::npos || line.find("rror") != std::string::npos ||
        line.find("does not exist") != std::string::npos || line.find("failed") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

// A typed address and what it must answer: a point of a segment (number on it), a typed variant, an intersection
// of two streets, or nothing.
struct Typed {
  Address address;
  const TownSegment* segment = nullptr;  // the segment it must be found on
  int number = 0;
  const addrfind_test::TownVariant* variant = nullptr;
  bool intersection = false;
};

// How the layer's table comes to be: made and then made a layer (the system numbers its rows), or made with an id
// column of its own that its registration is given (the ids left to the user) before it is made a layer.
struct Way {
  const char* name;
  bool registered_first;
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class ClientLayerLocators : public pelmar::testing::ClientLayerHome, public ::testing::WithParamInterface<Way> {
 protected:

  // The town's segments as the layer holds them.
  std::vector<geocode_example::Segment> segments() const {
    std::vector<geocode_example::Segment> out;
    for (const TownSegment& t : town.segments) {
      geocode_example::Segment s;
      s.from_left = t.left_low, s.to_left = t.left_high, s.from_right = t.right_low, s.to_right = t.right_high;
      s.prefix_dir = t.pd, s.prefix_type = t.pt, s.name = t.sn, s.type = t.st, s.suffix_dir = t.sd;
      s.city = t.city, s.zip = std::to_string(t.zip), s.state = t.state;
      s.line = {{t.x0, t.y0}, {t.x1, t.y1}};
      out.push_back(s);
    }
    return out;
  }

  // The town as the street layer `table`, through the client calls only; then its street file etc/<table>.via.
  void make_layer(const std::string& table) {
    std::string step;
    if (!GetParam().registered_first) {
      ASSERT_EQ(geocode_example::make_street_layer(conn, table, segments(), &step), 0) << step << inst.session_log();
    } else {
      // The table with an id column of its own, its registration given that column with the ids left to the user
      // (the town's segment ids).
      std::vector<_DB_ColumnDefinition> defs = geocode_example::segment_columns();
      _DB_ColumnDefinition id{};
      TZS_wstrcpy(id.name, u"objectid");
      id.type = 2;
      defs.insert(defs.begin(), id);
      ASSERT_EQ(TZ_table_create(conn, table.c_str(), int16_t(defs.size()), defs.data(), ""), 0) << inst.session_log();
      _TZ_Registration reg{};
      ASSERT_EQ(TZ_registration_get_by_name(conn, table.c_str(), &reg), 0) << why(conn);
      TZS_wstrcpy(reg.rowid_column, u"objectid");
      reg.object_flags = (reg.object_flags | TZ_REG_ROWID_COLUMN) & ~TZ_REG_ROWID_SYSTEM;
      ASSERT_EQ(TZ_registration_alter(conn, &reg), 0) << why(conn);
      ASSERT_EQ(geocode_example::make_line_layer(conn, table, segments()), 0) << why(conn);
      std::vector<int32_t> ids;
      for (const TownSegment& t : town.segments) ids.push_back(t.fid);
      ASSERT_EQ(geocode_example::load_segments(conn, table, segments(), &ids, &step), 0) << step;
    }
    const std::string said = write_street_file(table);
    ASSERT_NE(said.find(std::to_string(town.segments.size()) + " segments written"), std::string::npos) << said;
  }

  // The typed addresses: two numbers of every fifth segment, the typed variants of the address rules, junctions,
  // and addresses on no street of the town.
  std::vector<Typed> typed_addresses() const {
    std::vector<Typed> out;
    for (size_t k = 0; k < town.segments.size(); k += 5) {
      const TownSegment& s = town.segments[k];
      for (int number : {s.left_low + 30, s.right_high != 0 ? s.right_low + 46 : 0}) {
        if (number == 0) continue;
        out.push_back({{std::to_string(number) + " " + Town::street_text(s), s.city, std::to_string(s.zip)},
                       &s,
                       number});
      }
    }
    for (const addrfind_test::TownVariant& v : variants)
      out.push_back({{v.address, v.city, v.with_zip ? std::to_string(v.seg->zip) : ""}, v.seg, v.number, &v});
    // (One with a street's name misspelt, which both find at its node by the name's near spelling.)
    const std::pair<const char*, const char*> junctions[] = {{"N MAIN AVE & 5TH ST", "62701"},
                                                             {"CEDAR RD and 3RD ST", "62701"},
                                                             {"WALNUT LN at 8TH ST", "62703"},
                                                             {"N MIAN AVE & 5TH ST", "62701"}};
    for (const auto& [junction, zip] : junctions) {
      Typed t{{junction, "SPRINGFIELD", zip}};
      t.intersection = true;
      out.push_back(t);
    }
    out.push_back({{"12 Nowhere Ln", "Springfield", "62701"}});
    out.push_back({{"Maple Dr & Nowhere Ln", "Springfield", "62701"}});
    return out;
  }

  std::vector<Candidate> locate(const std::string& info, const Address& a) {
    const char* fields[] = {a.address.c_str(), a.city.c_str(), a.zip.c_str(), a.state.c_str()};
    std::vector<Candidate> rows;
    EXPECT_EQ(TZ_locate_address(stream, info.c_str(), 4, fields), 0) << geocode_example::stream_error(stream);
    EXPECT_EQ(geocode_example::read_candidates(stream, &rows), 0) << geocode_example::stream_error(stream);
    return rows;
  }

  std::vector<Candidate> reverse(const std::string& info, double x, double y, int16_t intersections) {
    HxShape* point = placesvc_test::degree_shape();
    const HxPoint p{x, y};
    EXPECT_EQ(HxShapeGeneratePoint(1, &p, nullptr, nullptr, point), 0);
    std::vector<Candidate> rows;
    EXPECT_EQ(TZ_reverse_locate(stream, info.c_str(), point, intersections), 0)
        << geocode_example::stream_error(stream);
    EXPECT_EQ(geocode_example::read_candidates(stream, &rows), 0) << geocode_example::stream_error(stream);
    HxShapeFree(point);
    return rows;
  }

  // What a typed address must answer, checked on the best candidate of either locator.
  void expect_known(const Typed& t, const std::string& status, int score, double x, double y, int32_t ref_id) {
    if (t.segment == nullptr) {
      // A junction matches; an address on no street of the town does not.
      EXPECT_EQ(status == "M", t.intersection) << status;
      return;
    }
    EXPECT_EQ(status, "M");
    // Row ids the system numbered are not the town's segment ids: the position tells the segment then.
    const bool own_ids = GetParam().registered_first;
    if (t.variant != nullptr) {
      addrfind_test::expect_variant(*t.variant, own_ids ? ref_id : t.segment->fid, score, x, y, kOffset);
    } else {
      EXPECT_EQ(score, addrfind_test::full_score(*t.segment));
      const addrfind_test::TownAddress a = addrfind_test::town_address(*t.segment, t.number, kOffset);
      EXPECT_NEAR(x, a.x, 1e-6);
      EXPECT_NEAR(y, a.y, 1e-6);
      if (own_ids) {
        EXPECT_EQ(ref_id, t.segment->fid);
      }
    }
  }

  Town town;
  const std::vector<addrfind_test::TownVariant> variants = addrfind_test::town_variants(town);
};

TEST_P(ClientLayerLocators, StreetFileAndTableLocatorsAnswerAlike) {
  ASSERT_NO_FATAL_FAILURE(make_layer("streets"));
  const std::string by_file = locator_info(geocode_example::street_file_locator("streets.via"));
  const std::string by_table = locator_info(geocode_example::table_locator("streets"));
  for (const std::string* info : {&by_file, &by_table}) {
    for (int32_t op : {TZ_LOCATOR_DEFINE, TZ_LOCATOR_VALIDATE})
      ASSERT_EQ(TZ_locator_manage(stream, info->c_str(), op, nullptr), 0) << op << ": " << stream_error();
  }

  // Single locates.
  ASSERT_FALSE(variants.empty());
  const std::vector<Typed> typed = typed_addresses();
  std::vector<Candidate> first(typed.size());
  int matched = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    const Typed& t = typed[i];
    SCOPED_TRACE(t.address.address + ", " + t.address.city + " " + t.address.zip);
    const std::vector<Candidate> want = locate(by_file, t.address), got = locate(by_table, t.address);
    ASSERT_EQ(got.empty(), want.empty());
    if (got.empty()) {
      EXPECT_EQ(t.segment, nullptr);
      EXPECT_FALSE(t.intersection);
      continue;
    }
    for (const auto& [a, b] : {std::pair{got[0].status, want[0].status}, std::pair{got[0].side, want[0].side},
                               std::pair{got[0].match_addr, want[0].match_addr}})
      EXPECT_EQ(a, b);
    EXPECT_EQ(got[0].score, want[0].score);
    EXPECT_NEAR(got[0].x, want[0].x, 1e-7);
    EXPECT_NEAR(got[0].y, want[0].y, 1e-7);
    // A junction's reference id is a segment of one street or the other; an address's is its segment's.
    if (!t.intersection) {
      EXPECT_EQ(got[0].ref_id, want[0].ref_id);
    }
    expect_known(t, got[0].status, got[0].score, got[0].x, got[0].y, got[0].ref_id);
    first[i] = got[0];
    matched += got[0].status == "M";
  }
  EXPECT_GE(matched, int(typed.size()) - 2);
  // A number beyond every range of its street: only the house number disagrees, which leaves every block of the
  // street of that ZIP above the minimum score with one score: one row of a tie, score 0, without a position or a
  // matched address, from either locator.
  // (N Main Ave lacks a prefix type and a suffix direction.)
  ASSERT_GE(addrfind_test::address_score(addrfind_test::kHnAgree - addrfind_test::kHnDisagree,
                                         addrfind_test::kPt | addrfind_test::kSd),
            60);
  for (const std::string* info : {&by_file, &by_table}) {
    const std::vector<Candidate> tie = locate(*info, {"9558 N Main Ave", "Springfield", "62701"});
    ASSERT_EQ(tie.size(), 1u) << *info;
    EXPECT_EQ(tie[0].status, "T");
    EXPECT_EQ(tie[0].score, 0);
    EXPECT_FALSE(tie[0].placed);
    EXPECT_EQ(tie[0].match_addr, "");
  }

  // The same addresses as a table, located by each locator into an output table of its own: one row each, as the
  // single locate's best candidate.
  std::vector<Address> addresses;
  for (const Typed& t : typed) addresses.push_back(t.address);
  std::string why;
  ASSERT_EQ(geocode_example::make_address_table(conn, "typed", addresses, &why), 0) << why;
  std::vector<Located> rows[2];
  for (int r = 0; r < 2; ++r) {
    const std::string output = r == 0 ? "located_by_file" : "located_by_table";
    const geocode_example::Properties locator =
        r == 0 ? geocode_example::street_file_locator("streets.via") : geocode_example::table_locator("streets");
    ASSERT_EQ(geocode_example::make_output_table(conn, output), 0);
    const std::string info = locator_info(geocode_example::table_locate(locator, output));
    ASSERT_EQ(TZ_locate_table(stream, info.c_str(), "typed", nullptr), 0) << stream_error();
    ASSERT_EQ(geocode_example::read_located(conn, output, &rows[r], &why), 0) << why;
    ASSERT_EQ(rows[r].size(), typed.size()) << output;
  }
  for (size_t i = 0; i < typed.size(); ++i) {
    const Typed& t = typed[i];
    const Located& f = rows[0][i];
    const Located& g = rows[1][i];
    SCOPED_TRACE(t.address.address);
    ASSERT_EQ(g.id, int32_t(i + 1));
    EXPECT_EQ(g.status, f.status);
    EXPECT_EQ(g.score, f.score);
    EXPECT_EQ(g.placed, f.placed);
    EXPECT_NEAR(g.x, f.x, 1e-7);
    EXPECT_NEAR(g.y, f.y, 1e-7);
    EXPECT_EQ(g.match_addr, f.match_addr);
    if (!t.intersection) {
      EXPECT_EQ(g.ref_id, f.ref_id);
    }
    if (first[i].status == "M") {
      EXPECT_EQ(g.status, "M");
      EXPECT_EQ(g.score, first[i].score);
      EXPECT_NEAR(g.x, first[i].x, 1e-7);
      EXPECT_NEAR(g.y, first[i].y, 1e-7);
    }
  }

  // Reverse locates: known points back to their addresses, and a junction to its two streets.
  int reversed = 0;
  for (size_t k = 1; k < town.segments.size(); k += 9) {
    const TownSegment& s = town.segments[k];
    const addrfind_test::TownAddress a = addrfind_test::town_address(s, s.left_low + 20, kOffset);
    const std::vector<Candidate> want = reverse(by_file, a.x, a.y, 0), got = reverse(by_table, a.x, a.y, 0);
    SCOPED_TRACE(Town::street_text(s));
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].match_addr.substr(0, got[0].match_addr.find(',')),
              std::to_string(s.left_low + 20) + " " + Town::street_text(s));
    EXPECT_EQ(got[0].match_addr, want[0].match_addr);
    EXPECT_NEAR(got[0].x, a.x, 1e-6);
    EXPECT_NEAR(got[0].y, a.y, 1e-6);
    EXPECT_NEAR(want[0].x, a.x, 1e-6);
    EXPECT_NEAR(want[0].y, a.y, 1e-6);
    ++reversed;
  }
  EXPECT_GE(reversed, 25);
  const double nx = Town::kOriginX + 2 * Town::kBlock + 0.00001, ny = Town::kOriginY + 3 * Town::kBlock + 0.00001;
  // A point by a junction, asked for intersections: both locators answer the junction of 4th St and Maple Dr at
  // its node (each names the two streets in its own order).
  for (const std::string* info : {&by_file, &by_table}) {
    const std::vector<Candidate> junction = reverse(*info, nx, ny, 1);
    ASSERT_FALSE(junction.empty());
    const std::string& text = junction[0].match_addr;
    EXPECT_NE(text.find(" & "), std::string::npos) << text;
    EXPECT_NE(text.find("4TH ST"), std::string::npos) << text;
    EXPECT_NE(text.find("MAPLE DR"), std::string::npos) << text;
    EXPECT_NEAR(junction[0].x, nx - 0.00001, 1e-6);
    EXPECT_NEAR(junction[0].y, ny - 0.00001, 1e-6);
  }
  // Issue 65: what both locators answer where streets meet or none lies. Far from every street: no row. On a
  // junction: one street. By junctions as near as one another: each row names two streets that meet at its point,
  // each pair once, never one street where two meet.
  auto streets_at = [&](double x, double y) {
    std::vector<std::string> names;
    for (const TownSegment& t : town.segments)
      if ((std::fabs(t.x0 - x) < 1e-6 && std::fabs(t.y0 - y) < 1e-6) ||
          (std::fabs(t.x1 - x) < 1e-6 && std::fabs(t.y1 - y) < 1e-6))
        names.push_back(Town::street_text(t));
    return names;
  };
  auto reaches = [&](const std::vector<std::string>& names, const std::string& street) {
    return std::find(names.begin(), names.end(), street) != names.end();
  };
  const double X = Town::kOriginX, Y = Town::kOriginY, B = Town::kBlock;
  for (const std::string* info : {&by_file, &by_table}) {
    SCOPED_TRACE(info == &by_file ? "street file" : "table");
    EXPECT_TRUE(reverse(*info, 0, 0, 0).empty());
    EXPECT_TRUE(reverse(*info, 179.9, 89.9, 0).empty());
    // On a junction: the street file answers the first street found, the table locator every segment at the
    // smallest distance (each that ends there); each row a street that reaches the junction.
    const std::vector<Candidate> on = reverse(*info, X + 2 * B, Y + 3 * B, 0);
    const std::vector<std::string> at_junction = streets_at(X + 2 * B, Y + 3 * B);
    ASSERT_EQ(on.size(), info == &by_file ? 1u : at_junction.size());
    for (const Candidate& row : on) {
      std::string street = row.match_addr.substr(0, row.match_addr.find(','));
      const size_t digits = street.find_first_not_of("0123456789");
      if (digits > 0 && digits < street.size() && street[digits] == ' ') street.erase(0, digits + 1);  // a number
      EXPECT_TRUE(reaches(at_junction, street)) << row.match_addr;
    }
    for (int i : {1, 4})
      for (int j : {2, 5})
        for (const auto& [x, y] : {std::pair{X + (i + 0.5) * B, Y + j * B + 0.0001},
                                   std::pair{X + (i + 0.5) * B, Y + (j + 0.5) * B}}) {
          const std::vector<Candidate> rows = reverse(*info, x, y, 1);
          EXPECT_FALSE(rows.empty());
          std::vector<std::string> pairs;
          for (const Candidate& r : rows) {
            const std::string text = r.match_addr.substr(0, r.match_addr.find(','));
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y) + ": " + text);
            const size_t at = text.find(" & ");
            ASSERT_NE(at, std::string::npos);
            const std::string a = text.substr(0, at), b = text.substr(at + 3);
            const std::vector<std::string> there = streets_at(r.x, r.y);
            EXPECT_NE(a, b);
            EXPECT_TRUE(reaches(there, a));
            EXPECT_TRUE(reaches(there, b));
            const std::string pair = std::min(a, b) + "|" + std::max(a, b);
            EXPECT_FALSE(reaches(pairs, pair)) << "twice";
            pairs.push_back(pair);
          }
        }
  }
  // Everything went well: the session's log holds no error (no probe's failure, no message file it lacks).
  EXPECT_EQ(error_lines(inst.session_log()), "") << inst.session_log();
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientLayerLocators,
                         ::testing::Values(Way{"TableMadeALayer", false}, Way{"TableWithItsOwnIdsMadeALayer", true}),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
