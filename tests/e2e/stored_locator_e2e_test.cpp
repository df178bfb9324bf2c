// stored_locator_e2e_test.cpp: stored locators as their users work with them, through the listener, sessions and
// the client calls: a definition stored in the catalogue and built (TZ_locator_create, TZ_locator_manage), then read
// by its name and located with. A street-file locator and a table locator reading a locator index are each built
// once by a session and kept across its calls and streams; what another session does to a stored locator (refresh,
// revoke, rename, redefinition with other properties, delete) shows at this session's next call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "test_town.h"
#include "town_layer.h"
#include "town_locator.h"
#include "tze/tze_channel.h"
#include "tze/tze_client_catalog.h"
#include "tze/tze_client_location.h"

namespace {

namespace fs = std::filesystem;
using addrfind_test::Town;
using addrfind_test::TownSegment;
using placesvc_test::locator_info;
using placesvc_test::Pairs;
using placesvc_test::with;

// One field of /proc/<pid>/io, as a number; -1 when absent.
long long bytes_read(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "rchar:") == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(char(*s));
  return out;
}

// The first candidate of a locate: its status and reference id, or the call's failure.
struct Found {
  int rc = 0;
  std::string status;
  int32_t ref_id = -1;
};

class StoredLocators : public town_layer::TownLayerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TownLayerTest::SetUp());
    fs::create_directories(inst.home + "/ssa");
    fs::copy_file(PLACESVC_PLUGIN, inst.home + "/ssa/libplacesvc.so", fs::copy_options::overwrite_existing);
    ASSERT_EQ(placesvc_test::lay_town_home(inst.home, town, ADDRFIND_GEOCODE_DIR), "");
  }

  // A table locator's properties as a client gives them: rules in the home's geocode/ folder, the factory named.
  static Pairs client_props(Pairs pairs) {
    pairs = with(pairs, "GeocodePath", "geocode");
    pairs.insert(pairs.begin() + 2, {{"Locator.FactoryLibrary", "addrfind"},
                                     {"Locator.FactoryCLSID", "{68F5E953-06FF-11D3-AAFD-00C04FA379E3}"},
                                     {"UseRuleTables", "FALSE"}});
    return pairs;
  }
  // The stored street-file locator and the stored table locator over the layer "town" with its index in "<name>".
  static Pairs street_locator(const std::string& name) {
    return with(placesvc_test::town_locator(), "SafeLocatorName", name);
  }
  static Pairs index_locator(const std::string& name, const std::string& part = "townidx") {
    Pairs pairs;
    for (auto [n, v] : client_props(town_layer::index_props("town", name))) {
      // The index's part under another name: every property that names it follows.
      for (const char* key : {"RD.LocatorIndex", "RD.Addr.Lox", "RD.Left.Lox", "RD.Right.Lox"})
        if (n == key) v = part;
      if (n.rfind("RD.townidx.", 0) == 0) n = "RD." + part + "." + n.substr(11);
      pairs.emplace_back(n, v);
    }
    return pairs;
  }

  // The definition stored in the catalogue under `name` and built; its catalogue id.
  int32_t store(TZ_STREAM* s, const std::string& name, const Pairs& pairs) {
    std::vector<std::u16string> names, values;
    for (const auto& [n, v] : pairs) {
      names.push_back(wide(n));
      values.push_back(wide(v));
    }
    std::vector<char16_t*> pn, pv;
    for (size_t i = 0; i < names.size(); ++i) {
      pn.push_back(names[i].data());
      pv.push_back(values[i].data());
    }
    _TZ_LocatorRecord rec{};
    const std::u16string n = wide(name), category = u"Address", description = u"the test town";
    std::copy(n.begin(), n.end(), rec.name);
    std::copy(category.begin(), category.end(), rec.category);
    std::copy(description.begin(), description.end(), rec.description);
    rec.property_count = int32_t(pairs.size());
    rec.property_names = pn.data();
    rec.property_values = pv.data();
    EXPECT_EQ(TZ_locator_create(conn, &rec), 0) << name;
    EXPECT_EQ(TZ_locator_manage(s, locator_info(pairs).c_str(), TZ_LOCATOR_DEFINE, nullptr), 0) << stream_error();
    _TZ_LocatorRecord got{};
    EXPECT_EQ(TZ_locator_get_info(conn, name.c_str(), &got), 0);
    const int32_t id = got.locator_id;
    CH_free_locator(&got);
    return id;
  }

  // What a client locates with once it has read the definition of `name` ("[owner.]name"): its properties, the
  // storage named with its owner.
  static std::string by_name(TZ_CONNECTION* c, const std::string& name) {
    _TZ_LocatorRecord rec{};
    const int rc = TZ_locator_get_info(c, name.c_str(), &rec);
    EXPECT_EQ(rc, 0) << name;
    if (rc != 0) return "";
    Pairs pairs;
    for (int32_t i = 0; i < rec.property_count; ++i) {
      std::string n = narrow(rec.property_names[i]), v = narrow(rec.property_values[i]);
      if (n == "SafeLocatorName" && v.find('.') == std::string::npos) v = narrow(rec.owner) + "." + v;
      pairs.emplace_back(n, v);
    }
    CH_free_locator(&rec);
    return locator_info(pairs);
  }

  // The first candidate of the address on the stream, located with the locator `info`.
  static Found locate(TZ_STREAM* s, const std::string& info, const std::string& address, const std::string& city) {
    Found f;
    const char* fields[] = {address.c_str(), city.c_str(), "", "IL"};
    f.rc = TZ_locate_address(s, info.c_str(), 4, fields);
    if (f.rc == 0) f.rc = TZ_stream_execute_ssa(s);
    if (f.rc != 0) return f;
    int rc = 0;
    bool first = true;
    while ((rc = TZ_stream_fetch(s)) == 0) {
      for (int c = 1; first && c <= TZ_stream_num_result_columns(s); ++c) {
        _DB_ColumnDefinition d{};
        TZ_stream_describe_column(s, c, &d);
        const std::string column = narrow(d.name);
        if (column == "Status") {
          char buf[16] = "";
          TZ_stream_get_string(s, c, buf, sizeof buf);
          f.status = buf;
        } else if (column == "Ref_ID") {
          TZ_stream_get_integer(s, c, &f.ref_id);
        }
      }
      first = false;
    }
    if (rc != TZE_FINISHED) f.rc = rc;
    return f;
  }

  static std::string said(TZ_STREAM* s) {
    TZ_EXTENDED_ERROR xe{};
    TZ_stream_get_ext_error(s, &xe);
    return std::to_string(xe.dbms_error) + ": " + xe.err_msg1 + " | " + xe.err_msg2;
  }

  static std::string address_of(const TownSegment& s, const std::string& street = "") {
    TownSegment named = s;
    if (!street.empty()) named.sn = street;
    return std::to_string(s.left_low + 10) + " " + Town::street_text(named);
  }
};

// Both stored locators are built at their first call and kept by the session: later calls, on the same stream and
// on new ones, read none of their files again (fewer bytes than one reading of the rule files over 60 calls), and
// they answer with their rule files gone, which any new build would need.
TEST_F(StoredLocators, AStoredStreetFileAndTableLocatorAreBuiltOnce) {
  store(stream, "townstreets", street_locator("townstreets"));
  store(stream, "townloc", index_locator("townloc"));
  const std::string streets = by_name(conn, "townstreets"), indexed = by_name(conn, "townloc");
  const int pid = TZ_connection_get_session_pid(conn);
  for (const std::string* info : {&streets, &indexed}) {
    const TownSegment& s = town.segments[3];
    const Found f = locate(stream, *info, address_of(s), s.city);
    ASSERT_EQ(f.rc, 0) << said(stream);
    EXPECT_EQ(f.ref_id, s.fid);
  }
  long long rules = 0;
  for (const auto& entry : fs::directory_iterator(inst.home + "/geocode")) rules += (long long)entry.file_size();
  const long long before = bytes_read(pid);
  ASSERT_GE(before, 0);
  for (int i = 0; i < 30; ++i) {
    const TownSegment& s = town.segments[size_t(i * 7 + 1) % town.segments.size()];
    TZ_STREAM* fresh = nullptr;
    if (i % 2 == 1) {
      ASSERT_EQ(TZ_stream_create(conn, &fresh), 0);
    }
    TZ_STREAM* on = fresh != nullptr ? fresh : stream;
    for (const std::string* info : {&streets, &indexed}) {
      const Found f = locate(on, *info, address_of(s), s.city);
      EXPECT_EQ(f.rc, 0) << said(on);
      EXPECT_EQ(f.ref_id, s.fid) << address_of(s);
    }
    if (fresh != nullptr) TZ_stream_free(fresh);
  }
  const long long read = bytes_read(pid) - before;
  EXPECT_LT(read, rules) << "60 calls read " << read << " bytes; the rule files have " << rules;
  // Without the rule files no locator can be built; the kept ones still answer.
  fs::rename(inst.home + "/geocode", inst.home + "/geocode.away");
  for (const std::string* info : {&streets, &indexed}) {
    const TownSegment& s = town.segments[40];
    const Found f = locate(stream, *info, address_of(s), s.city);
    EXPECT_EQ(f.rc, 0) << said(stream);
    EXPECT_EQ(f.ref_id, s.fid);
  }
  fs::rename(inst.home + "/geocode.away", inst.home + "/geocode");
}

// A second user locates with the owner's stored table locator, read by its name. What the owner's session does to
// it shows at the user's next call: a revoke, a refresh (the index built again from changed streets) and a new
// grant, a rename, a redefinition under the old name with other properties (its index part named otherwise), and a
// delete. The user's session keeps its locator between these calls.
TEST_F(StoredLocators, WhatAnotherSessionDoesShowsAtTheNextCall) {
  pelmar::testing::TestRole reader("stored_loc_reader");
  struct Ungrant {
    pelmar::testing::Instance& inst;
    std::string schema, role;
    ~Ungrant() {
      inst.db.exec("DROP TABLE IF EXISTS " + schema + ".townloc_lox, " + schema + ".townloc2_lox");
      inst.db.exec("REVOKE ALL ON ALL TABLES IN SCHEMA " + schema + " FROM \"" + role + "\"");
      inst.db.exec("REVOKE USAGE ON SCHEMA " + schema + " FROM \"" + role + "\"");
    }
  } ungrant{inst, schema, reader.name()};
  inst.db.exec("GRANT USAGE ON SCHEMA " + schema + " TO \"" + reader.name() + "\"");
  const int32_t id = store(stream, "townloc", index_locator("townloc"));
  auto grant = [&](const std::string& name, int32_t operation) {
    ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator(name)).c_str(), operation, reader.name().c_str()),
              0)
        << stream_error();
  };
  grant("townloc", TZ_LOCATOR_GRANT);
  // The layer readable too, as its table locator's grant gives it.
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(client_props(town_layer::table_props("town"))).c_str(),
                              TZ_LOCATOR_GRANT, reader.name().c_str()),
            0)
      << stream_error();

  TZ_CONNECTION* other = client(reader.name(), reader.password());
  ASSERT_NE(other, nullptr);
  TZ_STREAM* s = nullptr;
  ASSERT_EQ(TZ_stream_create(other, &s), 0);
  struct Close {
    TZ_CONNECTION* c;
    TZ_STREAM* s;
    ~Close() {
      TZ_stream_free(s);
      TZ_connection_free(c);
    }
  } close{other, s};
  const TownSegment& seg = town.segments[12];
  const std::string old_name = seg.sn;
  const std::string first = by_name(other, user + ".townloc");
  for (int i = 0; i < 3; ++i) {
    const Found f = locate(s, first, address_of(seg), seg.city);
    ASSERT_EQ(f.rc, 0) << said(s);
    EXPECT_EQ(f.status, "M");
    EXPECT_EQ(f.ref_id, seg.fid);
  }
  // The user's session keeps the read transaction of its last call open until a commit, and the storage table read
  // in it stays share-locked: the owner's rebuild, rename or delete of that table would wait for it. The user ends
  // it before each of the owner's changes.
  auto user_done = [&] { ASSERT_EQ(TZ_connection_commit_transaction(other), 0); };
  auto rename_street = [&](const std::string& from, const std::string& to) {
    inst.db.exec("UPDATE " + schema + ".town SET name = '" + to + "' WHERE name = '" + from + "'");
  };
  auto matched = [&](const std::string& info, const std::string& street) {
    const Found f = locate(s, info, address_of(seg, street), seg.city);
    EXPECT_EQ(f.rc, 0) << street << ": " << said(s);
    return f.status == "M" && f.ref_id == seg.fid;
  };

  // Revoked: refused at the next call. Refreshed meanwhile from changed streets and granted again: served, the new
  // name found and the old one no longer.
  user_done();
  grant("townloc", TZ_LOCATOR_REVOKE);
  EXPECT_EQ(locate(s, first, address_of(seg), seg.city).rc, -188);
  EXPECT_NE(said(s).find("townloc"), std::string::npos) << said(s);
  user_done();
  rename_street(old_name, "QUINCE");
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator("townloc")).c_str(), TZ_LOCATOR_REFRESH, "townloc"),
            0)
      << stream_error();
  grant("townloc", TZ_LOCATOR_GRANT);
  EXPECT_TRUE(matched(first, "QUINCE"));
  EXPECT_FALSE(matched(first, old_name));

  // Renamed, in the catalogue too: the old name is refused, the new one read by name serves.
  user_done();
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator("townloc")).c_str(), TZ_LOCATOR_RENAME, "townloc2"),
            0)
      << stream_error();
  {
    _TZ_LocatorRecord rec{};
    ASSERT_EQ(TZ_locator_get_info_by_id(conn, id, &rec), 0);
    const std::u16string n = u"townloc2";
    std::fill(std::begin(rec.name), std::end(rec.name), u'\0');
    std::copy(n.begin(), n.end(), rec.name);
    for (int32_t i = 0; i < rec.property_count; ++i) {
      if (narrow(rec.property_names[i]) != "SafeLocatorName") continue;
      std::free(rec.property_values[i]);
      rec.property_values[i] = static_cast<char16_t*>(std::calloc(n.size() + 1, sizeof(char16_t)));
      std::copy(n.begin(), n.end(), rec.property_values[i]);
    }
    EXPECT_EQ(TZ_locator_alter(conn, &rec), 0);
    CH_free_locator(&rec);
  }
  EXPECT_EQ(locate(s, first, address_of(seg, "QUINCE"), seg.city).rc, -188);
  const std::string renamed = by_name(other, user + ".townloc2");
  EXPECT_TRUE(matched(renamed, "QUINCE"));

  // Deleted, and defined again under the first name with its index part named otherwise, built from streets changed
  // again: the old definition is refused (its part is not in the new storage), the new one read by name serves from
  // the new streets.
  user_done();
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator("townloc2")).c_str(), TZ_LOCATOR_DELETE, nullptr),
            0)
      << stream_error();
  EXPECT_EQ(TZ_locator_delete(conn, id), 0);
  EXPECT_EQ(locate(s, renamed, address_of(seg, "QUINCE"), seg.city).rc, -188);
  rename_street("QUINCE", "ROWAN");
  const int32_t again = store(stream, "townloc", index_locator("townloc", "streetidx"));
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator("townloc", "streetidx")).c_str(), TZ_LOCATOR_GRANT,
                              reader.name().c_str()),
            0)
      << stream_error();
  user_done();
  EXPECT_EQ(locate(s, first, address_of(seg, "QUINCE"), seg.city).rc, -188) << "the old definition answered";
  const std::string redefined = by_name(other, user + ".townloc");
  EXPECT_TRUE(matched(redefined, "ROWAN"));
  EXPECT_FALSE(matched(redefined, "QUINCE"));

  // Deleted: refused at the next call.
  user_done();
  ASSERT_EQ(TZ_locator_manage(stream, locator_info(index_locator("townloc", "streetidx")).c_str(), TZ_LOCATOR_DELETE,
                              nullptr),
            0)
      << stream_error();
  EXPECT_EQ(TZ_locator_delete(conn, again), 0);
  EXPECT_EQ(locate(s, redefined, address_of(seg, "ROWAN"), seg.city).rc, -188);
}

}  // namespace
