// metadata_e2e_test.cpp: spatial references, metadata rows and locator definitions through the listener, sessions of
// a table's owner, the instance's administrator and a second user, and the client calls of tze/tze_client_catalog.h:
// each family created, read, listed, altered and deleted; the second user's refusals, bad input answering its codes,
// and every session serving on after a refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hx/hx.h"
#include "test_listener.h"
#include "test_query_session.h"
#include "tze/tze_channel.h"
#include "tze/tze_client.h"
#include "tze/tze_client_catalog.h"
#include "tze/tze_client_registration.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

// A spatial reference owning its coordinate reference.
struct Ref {
  // The record starts zeroed, so srid is 0 and coordref is null until HxCoordRefCreate fills it
  // in.
  _TZ_SpatialRefInfo info{};
  // The result is checked with EXPECT_EQ because gtest's fatal ASSERT macros return from the
  // function and cannot be used in a constructor. Tests that pass 1e6 get a reference that differs
  // from the default in xyunits alone.
  explicit Ref(double xyunits = 1000) {
    EXPECT_EQ(HxCoordRefCreate(&info.coordref), 0);
    HxCoordRef* cr = info.coordref;
    cr->falsex = -1000;
    cr->falsey = -2000;
    cr->xyunits = xyunits;
    cr->zunits = 1;
    cr->munits = 1;
    cr->xycluster_tol = 0.001;
    cr->object_flags = 1;
    // Tests read this authority code back as auth_srid 4326, a field that Ref itself never sets.
    std::strncpy(cr->srtext, "EPSG:4326", sizeof cr->srtext - 1);
    TZS_wstrcpy(info.description, u"lat/long");
  }
  // The handle belongs to this object alone. Copying a Ref would free the same coordinate
  // reference twice, so hand out &info and do not pass a Ref by value.
  ~Ref() { HxCoordRefFree(info.coordref); }
};

// Builds a record holding its own copies of the texts. The record id and object type stay 0: the
// server assigns the id, and the add call that receives the row decides the type, 1 for a table
// and 4 for the instance.
_TZ_MetadataRecord row(const char16_t* object, const char16_t* property, const char16_t* value) {
  _TZ_MetadataRecord r{};
  TZS_wstrcpy(r.object_name, object);
  TZS_wstrcpy(r.class_name, u"Survey");
  TZS_wstrcpy(r.property, property);
  TZS_wstrcpy(r.value, value);
  return r;
}

// A locator definition whose property texts the record owns.
struct Loc {
  _TZ_LocatorRecord rec{};
  // The strings live here, np and vp point into them, and rec points into np and vp. A copied Loc
  // would still have a rec that points at the source's vectors, so use each one where it was
  // built.
  std::vector<std::u16string> names, values;
  std::vector<char16_t*> np, vp;
  Loc(const std::u16string& name, std::vector<std::pair<std::u16string, std::u16string>> props, int32_t id = 0) {
    rec.locator_id = id;
    // The copy stops one short of the array, and since rec was zeroed the last element stays a
    // terminator even for a name that fills the field.
    TZS_wstrncpy(rec.name, name.c_str(), TZ_LOCATOR_TEXT_LEN - 1);
    TZS_wstrcpy(rec.category, u"Address");
    rec.type = 1;
    TZS_wstrcpy(rec.description, u"streets of the town");
    for (auto& [n, v] : props) {
      names.push_back(n);
      values.push_back(v);
    }
    // Pointers are taken in a second loop, once both vectors have stopped growing. A push_back may
    // reallocate and move the strings, and a short string keeps its characters inside the object,
    // so a pointer taken earlier could dangle.
    for (size_t i = 0; i < names.size(); ++i) {
      np.push_back(names[i].data());
      vp.push_back(values[i].data());
    }
    // With no properties the count is 0 and both arrays are null, the form used to name an
    // existing locator by id alone. Two pairs give a count of 2 and two parallel arrays, with name
    // i belonging to value i.
    rec.property_count = int32_t(names.size());
    rec.property_names = np.empty() ? nullptr : np.data();
    rec.property_values = vp.empty() ? nullptr : vp.data();
  }
};

std::string text(const char16_t* s) { return narrow(s); }

class Catalogue : public ListenerBase {
 protected:
  bool spares() const override { return false; }

  void SetUp() override {
    prepare_catalog();
    ListenerBase::SetUp();
    // Sessions read the registrations stamp on every lookup, so that another session's locator flag is seen at once.
    inst.db.exec(
        "DELETE FROM tze.server_config WHERE prop_name = 'TLMINTERVAL'; "
        "INSERT INTO tze.server_config VALUES ('TLMINTERVAL', NULL, 0); CREATE "
        "SCHEMA IF NOT EXISTS " +
        schema + "; CREATE TABLE " + schema + ".roads (id integer); CREATE TABLE " + schema +
        ".parcels (id integer); GRANT USAGE ON SCHEMA " + schema + " TO \"" + second.name() + "\"; GRANT SELECT ON " +
        schema + ".roads TO \"" + second.name() + "\"");
    // A fatal failure here skips the test body, but gtest still runs TearDown, which is why the
    // connection members start as null and are checked there.
    ASSERT_EQ(connect(&owner), 0);
    admin = admin_client();
    ASSERT_NE(admin, nullptr);
    other = client(second.name(), second.password());
    ASSERT_NE(other, nullptr);
    // Both tables are registered by the owner's session, after the SQL above has created them.
    // Metadata calls on a table without a registration answer TZE_TABLE_NOREGISTERED.
    for (const char16_t* table : {u"roads", u"parcels"}) {
      _TZ_Registration reg{};
      // Four bytes are the three letters and their terminator.
      std::memcpy(reg.tag, "ReG", 4);
      TZS_wstrcpy(reg.table_name, table);
      reg.minimum_id = 1;
      ASSERT_EQ(TZ_registration_create(owner, &reg), 0) << why(owner);
    }
  }
  void TearDown() override {
    // Sessions are closed before the base class tears down. A pointer is still null if SetUp
    // stopped before opening that session.
    for (TZ_CONNECTION* c : {owner, admin, other})
      if (c != nullptr) TZ_connection_free(c);
    ListenerBase::TearDown();
    // The second role outlives the database only without rights in it.
    inst.db.exec("REVOKE ALL ON SCHEMA " + schema + " FROM \"" + second.name() + "\"; REVOKE ALL ON " + schema +
                 ".roads FROM \"" + second.name() + "\"");
  }

  // "property=value" of the rows a call lists, in record-id order.
  std::vector<std::string> listed(int rc_expected, int32_t count, _TZ_MetadataRecord* list, int rc) {
    // Takes over the list and releases it with free, so callers must not touch it afterwards. A
    // count of 0, or the callers' starting value of -1, skips the loop and gives an empty vector;
    // freeing a null list does nothing.
    EXPECT_EQ(rc, rc_expected);
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(text(list[i].property) + "=" + text(list[i].value));
    std::free(list);
    return out;
  }
  // Expects the listing to succeed, so a refused read fails the test here and is not mistaken for
  // an empty table.
  std::vector<std::string> table_rows(TZ_CONNECTION* c, const char* table) {
    int32_t n = -1;
    _TZ_MetadataRecord* list = nullptr;
    int rc = TZ_table_metadata_get_list(c, table, &n, &list);
    return listed(0, n, list, rc);
  }
  // Passes the clause on as it stands. For a clause that should be refused, give the code in
  // expected: it is checked inside listed, and the caller then sees an empty vector.
  std::vector<std::string> rows_where(TZ_CONNECTION* c, const char* where, int expected = 0) {
    int32_t n = -1;
    _TZ_MetadataRecord* list = nullptr;
    int rc = TZ_metadata_get_list(c, where, &n, &list);
    return listed(expected, n, list, rc);
  }
  // Answers the id on success and the call's error code otherwise, so callers must test for a
  // value above 0 before using it as an id. The record is zeroed first because it is freed on both
  // paths, and the id is read after that.
  int locator_id(TZ_CONNECTION* c, const char* name) {
    _TZ_LocatorRecord l{};
    int rc = TZ_locator_get_info(c, name, &l);
    CH_free_locator(&l);
    return rc == 0 ? l.locator_id : rc;
  }
  std::vector<int32_t> table_locators(TZ_CONNECTION* c, const char* table, int expected = 0) {
    int32_t n = -1;
    int32_t* ids = nullptr;
    EXPECT_EQ(TZ_table_get_locator(c, table, &n, &ids), expected) << table;
    // A count of -1 or 0 is turned into an empty range; without that, -1 would put the end of the
    // range before its start.
    std::vector<int32_t> out(ids, ids + (n > 0 ? n : 0));
    std::free(ids);
    return out;
  }

  // Quoted for use inside SQL text. The client calls take the bare user name instead, as in
  // theirs.
  const std::string schema = "\"" + pg_settings().user + "\"";
  TestRole second{"meta_other"};
  const std::string theirs = pg_settings().user + ".roads";  // the table as the second user names it
  TZ_CONNECTION* owner = nullptr;
  TZ_CONNECTION* admin = nullptr;
  TZ_CONNECTION* other = nullptr;
};

TEST_F(Catalogue, SpatialReferencesAreCreatedReadListedAlteredAndDeleted) {
  // The catalog may already hold references, so the test compares against this starting count and
  // not against a fixed number.
  int32_t before = -1;
  _TZ_SpatialRefInfo* list = nullptr;
  ASSERT_EQ(TZ_spatialref_get_info_list(owner, &before, &list), 0) << why(owner);
  CH_free_spatialref_list(list, before);

  Ref a(1e6);
  ASSERT_EQ(TZ_spatialref_create(owner, &a.info), 0) << why(owner);
  // The create call writes the new srid back into the caller's record, and the rest of the test
  // works with that value.
  ASSERT_GT(a.info.srid, 0);
  // The same reference again: -254, and the stored one comes back.
  Ref again(1e6);
  // The differing description shows that it plays no part in the match: the coordinate references
  // are equal, so the call refuses and overwrites this text with the stored one.
  TZS_wstrcpy(again.info.description, u"another text");
  EXPECT_EQ(TZ_spatialref_create(owner, &again.info), TZE_SREF_EXISTS);
  EXPECT_EQ(again.info.srid, a.info.srid);
  EXPECT_EQ(std::u16string(again.info.description), u"lat/long");

  _TZ_SpatialRefInfo got{};
  ASSERT_EQ(TZ_spatialref_get_info(other, a.info.srid, &got), 0) << why(other);
  EXPECT_DOUBLE_EQ(got.coordref->falsey, -2000);
  EXPECT_DOUBLE_EQ(got.coordref->xyunits, 1e6);
  EXPECT_EQ(got.auth_srid, 4326);

  int32_t n = -1;
  ASSERT_EQ(TZ_spatialref_get_info_list(other, &n, &list), 0);
  // Only one was added, because the second create was refused.
  EXPECT_EQ(n, before + 1);
  std::set<int32_t> srids;
  for (int32_t i = 0; i < n; ++i) srids.insert(list[i].srid);
  EXPECT_EQ(srids.count(a.info.srid), 1u);
  CH_free_spatialref_list(list, n);

  // Only the administrator alters and deletes; the second user's refusals leave the session serving.
  TZS_wstrcpy(a.info.description, u"WGS 84");
  EXPECT_EQ(TZ_spatialref_alter(other, &a.info), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_spatialref_delete(other, a.info.srid), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_spatialref_alter(admin, &a.info), 0) << why(admin);
  // Read through another session, so the administrator's change is shown to be stored and not
  // merely kept in the session that made it.
  ASSERT_EQ(TZ_spatialref_get_info(other, a.info.srid, &got), 0) << why(other);
  EXPECT_EQ(std::u16string(got.description), u"WGS 84");
  ASSERT_EQ(TZ_spatialref_delete(admin, a.info.srid), 0) << why(admin);

  // Unknown srids.
  EXPECT_EQ(TZ_spatialref_get_info(other, a.info.srid, &got), TZE_SREF_NOEXIST);
  EXPECT_EQ(TZ_spatialref_delete(admin, a.info.srid), TZE_SREF_NOEXIST);
  // Changes the local record only, to give the alter an srid the catalog does not hold.
  a.info.srid = 99999;
  EXPECT_EQ(TZ_spatialref_alter(admin, &a.info), TZE_SREF_NOEXIST);
  // The same record served several reads, and since it is not a Ref its coordinate reference has
  // to be freed by hand.
  HxCoordRefFree(got.coordref);
}

TEST_F(Catalogue, TableMetadataIsWrittenListedAlteredAndDeletedByItsOwner) {
  _TZ_MetadataRecord rows[3] = {row(u"roads", u"Source", u"survey"), row(u"roads", u"Scale", u"1:5000"),
                                row(u"roads", u"Year", u"2020")};
  ASSERT_EQ(TZ_table_metadata_add(owner, "roads", 3, rows), 0) << why(owner);
  // Sends only the first row, whose object_name says roads. The table argument decides where an
  // added row goes, so it is stored under parcels, as the query below confirms.
  ASSERT_EQ(TZ_table_metadata_add(owner, "parcels", 1, rows), 0) << why(owner);
  EXPECT_EQ(TZ_table_metadata_add(owner, "roads", 0, rows),
            0);  // nothing to add
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Source=survey", "Scale=1:5000", "Year=2020"}));
  EXPECT_EQ(one("SELECT string_agg(DISTINCT object_type::text || ':' || "
                "object_name, ',') FROM tze.metadata"),
            "1:parcels,1:roads");
  // Only one row matches because parcels received the Source row alone.
  EXPECT_EQ(rows_where(other, "property = 'Scale'"), (std::vector<std::string>{"Scale=1:5000"}));
  // The clause may begin with the word where. Results follow record id, not the order of the IN
  // list, so Scale comes before Year.
  EXPECT_EQ(rows_where(other, "where property IN ('Year', 'Scale') AND object_name = 'roads'"),
            (std::vector<std::string>{"Scale=1:5000", "Year=2020"}));

  int32_t n = 0;
  _TZ_MetadataRecord* list = nullptr;
  ASSERT_EQ(TZ_table_metadata_get_list(owner, "roads", &n, &list), 0);
  ASSERT_EQ(n, 3);
  // The rows are copied before the list is freed, because their server-assigned record ids are
  // needed for the alter and delete calls below.
  std::vector<_TZ_MetadataRecord> stored(list, list + n);
  std::free(list);
  _TZ_MetadataRecord one_row{};
  ASSERT_EQ(TZ_metadata_get_by_id(other, stored[1].record_id, &one_row), 0);
  EXPECT_EQ(std::u16string(one_row.value), u"1:5000");
  EXPECT_EQ(one_row.object_type, 1);

  // Alter: rows named for another table are skipped.
  _TZ_MetadataRecord changes[2] = {stored[1], stored[2]};
  // Both changes go in one call. The Scale row still names roads and becomes 1:2500; the Year row
  // is renamed to parcels below, so it is passed over and keeps 2020, and the call still answers
  // 0.
  TZS_wstrcpy(changes[0].value, u"1:2500");
  TZS_wstrcpy(changes[1].value, u"1999");
  TZS_wstrcpy(changes[1].object_name, u"parcels");
  ASSERT_EQ(TZ_table_metadata_alter(owner, "roads", 2, changes), 0) << why(owner);
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Source=survey", "Scale=1:2500", "Year=2020"}));

  // The second user may read but not change them.
  EXPECT_EQ(TZ_table_metadata_add(other, theirs.c_str(), 1, rows), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_table_metadata_alter(other, theirs.c_str(), 1, changes), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_table_metadata_delete(other, theirs.c_str(), 1, &stored[0].record_id), TZE_NO_PERMISSIONS);
  EXPECT_EQ(TZ_table_metadata_delete_where(other, theirs.c_str(), "property = 'Year'"), TZE_NO_PERMISSIONS);
  EXPECT_EQ(table_rows(other, theirs.c_str()).size(), 3u);

  // Deleting by id reaches only the named table's rows: the parcels row stays.
  int32_t parcels_id = std::atoi(one("SELECT record_id FROM tze.metadata WHERE object_name = 'parcels'").c_str());
  const int32_t ids[2] = {stored[0].record_id, parcels_id};
  // An id belonging to another table does not fail the call: it answers 0, removes Source from
  // roads and leaves the parcels row.
  ASSERT_EQ(TZ_table_metadata_delete(owner, "roads", 2, ids), 0) << why(owner);
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Scale=1:2500", "Year=2020"}));
  EXPECT_EQ(table_rows(owner, "parcels").size(), 1u);
  ASSERT_EQ(TZ_table_metadata_delete_where(owner, "roads", "property = 'Year'"), 0) << why(owner);
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Scale=1:2500"}));

  // Bad input answers its code, and the session serves on.
  struct Bad {
    const char* what;
    int got;
    int expected;
  };
  const std::string long_name(300, 't');
  // The calls run while this array is being built, in the order written, and the loop below only
  // compares results. The two clause cases have their code checked inside rows_where, so here they
  // compare a row count with 0.
  const Bad cases[] = {
      {"a clause with an open quote", int(rows_where(owner, "property = 'x", TZE_INVALID_SQL).size()), 0},
      {"a clause leaving its parentheses", int(rows_where(owner, "1=1) OR (1=1", TZE_INVALID_SQL).size()), 0},
      {"two statements", TZ_table_metadata_delete_where(owner, "roads", "true; DELETE FROM tze.metadata"),
       TZE_INVALID_SQL},
      {"an unregistered table", TZ_table_metadata_add(owner, "nowhere", 1, rows), TZE_TABLE_NOREGISTERED},
      {"an over-long table name", TZ_table_metadata_add(owner, long_name.c_str(), 1, rows), -322},
      {"an unknown record id", TZ_metadata_get_by_id(owner, 987654, &one_row), TZE_DBMS_ERROR},
  };
  for (const Bad& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // The two rows left are Source for parcels and Scale for roads, so the DELETE in the second
  // statement never ran and no refused add stored a row.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata"), "2");
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Scale=1:2500"}));
}

TEST_F(Catalogue, InstanceMetadataIsTheAdministrators) {
  _TZ_MetadataRecord rows[2] = {row(u"", u"Contact", u"gis desk"), row(u"", u"Purpose", u"streets")};
  EXPECT_EQ(TZ_instance_metadata_add(other, 1, rows), TZE_NO_PERMISSIONS);
  // Owning tables gives no right over instance metadata; the owner is refused just like the second
  // user.
  EXPECT_EQ(TZ_instance_metadata_add(owner, 1, rows), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_instance_metadata_add(admin, 2, rows), 0) << why(admin);
  // An empty object name becomes the instance's name; the type is the instance's.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata WHERE object_type = 4 AND "
                "object_name <> ''"),
            "2");
  EXPECT_EQ(rows_where(other, "object_type = 4"), (std::vector<std::string>{"Contact=gis desk", "Purpose=streets"}));

  int32_t n = 0;
  _TZ_MetadataRecord* list = nullptr;
  ASSERT_EQ(TZ_metadata_get_list(admin, "object_type = 4", &n, &list), 0);
  ASSERT_EQ(n, 2);
  std::vector<_TZ_MetadataRecord> stored(list, list + n);
  std::free(list);
  TZS_wstrcpy(stored[0].value, u"map room");
  EXPECT_EQ(TZ_instance_metadata_alter(other, 1, stored.data()), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_instance_metadata_alter(admin, 1, stored.data()), 0) << why(admin);
  EXPECT_EQ(rows_where(other, "object_type = 4"), (std::vector<std::string>{"Contact=map room", "Purpose=streets"}));

  // A table's row is not the instance's: deleting it as instance metadata leaves it.
  _TZ_MetadataRecord table_row = row(u"roads", u"Scale", u"1:5000");
  ASSERT_EQ(TZ_table_metadata_add(owner, "roads", 1, &table_row), 0) << why(owner);
  // Only one table row exists at this point, so the query yields a single id.
  const int32_t table_id = std::atoi(one("SELECT record_id FROM tze.metadata WHERE object_type = 1").c_str());
  const int32_t ids[2] = {stored[0].record_id, table_id};
  EXPECT_EQ(TZ_instance_metadata_delete(other, 2, ids), TZE_NO_PERMISSIONS);
  // The mixed list answers 0 and removes only the Contact row, as with table deletes that include
  // a foreign id.
  ASSERT_EQ(TZ_instance_metadata_delete(admin, 2, ids), 0) << why(admin);
  EXPECT_EQ(rows_where(other, "object_type = 4"), (std::vector<std::string>{"Purpose=streets"}));
  EXPECT_EQ(table_rows(owner, "roads"), (std::vector<std::string>{"Scale=1:5000"}));
  EXPECT_EQ(rows_where(other, ""), (std::vector<std::string>{"Purpose=streets", "Scale=1:5000"}));
}

TEST_F(Catalogue, LocatorsAreCreatedReadAlteredLinkedToTablesAndDeleted) {
  Loc streets(u"streets", {{u"Locator.Style", u"US Streets"}, {u"Rank", u"2"}});
  ASSERT_EQ(TZ_locator_create(owner, &streets.rec), 0) << why(owner);
  EXPECT_EQ(TZ_locator_create(owner, &streets.rec), TZE_LOCATOR_EXISTS);
  // The test looks the new id up by name and does not rely on the create call to report it.
  const int id = locator_id(owner, "streets");
  ASSERT_GT(id, 0);

  _TZ_LocatorRecord got{};
  ASSERT_EQ(TZ_locator_get_info_by_id(other, id, &got), 0) << why(other);
  EXPECT_EQ(text(got.name), "streets");
  EXPECT_EQ(text(got.owner), pg_settings().user);
  EXPECT_EQ(text(got.description), "streets of the town");
  // Fatal on purpose: the lines below index the property arrays, which must hold two entries.
  ASSERT_EQ(got.property_count, 2);
  EXPECT_EQ(text(got.property_names[0]), "Locator.Style");
  EXPECT_EQ(text(got.property_values[1]), "2");
  CH_free_locator(&got);
  // A name may be qualified by its owner, which is how another user reaches it.
  EXPECT_EQ(locator_id(other, (pg_settings().user + ".streets").c_str()), id);

  // Altered by its owner: a new property set, the same id and owner.
  Loc changed(u"streets", {{u"Locator.Style", u"EU Streets"}, {u"Rank", u"3"}, {u"Side", u"left"}}, id);
  EXPECT_EQ(TZ_locator_alter(other, &changed.rec), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_locator_alter(owner, &changed.rec), 0) << why(owner);
  int32_t n = 0;
  _TZ_LocatorRecord* list = nullptr;
  ASSERT_EQ(TZ_locator_get_info_list(other, "name = 'streets'", &n, &list), 0) << why(other);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(list[0].locator_id, id);
  ASSERT_EQ(list[0].property_count, 3);
  EXPECT_EQ(text(list[0].property_values[0]), "EU Streets");
  EXPECT_EQ(text(list[0].property_names[2]), "Side");
  CH_free_locator_list(list, n);
  // Properties are stored as metadata rows of type 2. Three remain, not five, so the alter
  // replaced the old pair and did not add to it.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata WHERE object_type = 2"), "3");

  // Linked to a table: by id, and by a definition that makes a new locator.
  EXPECT_EQ(table_locators(owner, "roads", TZE_NO_LOCATOR), std::vector<int32_t>{});
  // An id with no properties links an existing locator. The definition further down has id 0 and a
  // name, so the call creates that locator before linking it.
  Loc by_id(u"", {}, id);
  EXPECT_EQ(TZ_table_add_locator(other, theirs.c_str(), &by_id.rec), TZE_NO_PERMISSIONS);
  ASSERT_EQ(TZ_table_add_locator(owner, "roads", &by_id.rec), 0) << why(owner);
  Loc fresh(u"parcels_loc", {{u"Locator.Style", u"Parcels"}});
  ASSERT_EQ(TZ_table_add_locator(owner, "roads", &fresh.rec), 0) << why(owner);
  const int fresh_id = locator_id(owner, "parcels_loc");
  ASSERT_GT(fresh_id, 0);
  EXPECT_EQ(table_locators(other, theirs.c_str()), (std::vector<int32_t>{id, fresh_id}));
  // An unknown locator id changes nothing.
  Loc unknown(u"", {}, 987654);
  EXPECT_EQ(TZ_table_add_locator(owner, "parcels", &unknown.rec), TZE_LOCATOR_NOEXIST);
  EXPECT_EQ(table_locators(owner, "parcels", TZE_NO_LOCATOR), std::vector<int32_t>{});

  // Unlinked, then the last locator deleted: the table is left without one.
  EXPECT_EQ(TZ_table_delete_locator(other, theirs.c_str(), id), TZE_NO_PERMISSIONS);
  // Unlinking removes only the tie to the table; the locator itself survives and is deleted later
  // by the same id.
  ASSERT_EQ(TZ_table_delete_locator(owner, "roads", id), 0) << why(owner);
  EXPECT_EQ(table_locators(owner, "roads"), (std::vector<int32_t>{fresh_id}));
  EXPECT_EQ(TZ_locator_delete(other, fresh_id), TZE_NO_PERMISSIONS);
  // Deleting a locator that is still linked also drops the link, and since it was the table's last
  // one the registration's locator flag is cleared too.
  ASSERT_EQ(TZ_locator_delete(owner, fresh_id), 0) << why(owner);
  EXPECT_EQ(table_locators(owner, "roads", TZE_NO_LOCATOR), std::vector<int32_t>{});
  _TZ_Registration reg{};
  ASSERT_EQ(TZ_registration_get_by_name(owner, "roads", &reg), 0);
  EXPECT_EQ(reg.object_flags & TZ_REG_LOCATOR, 0);
  ASSERT_EQ(TZ_locator_delete(owner, id), 0) << why(owner);
  EXPECT_EQ(one("SELECT count(*) FROM tze.locators"), "0");
  // The property rows went with their locators, leaving nothing behind in the metadata table.
  EXPECT_EQ(one("SELECT count(*) FROM tze.metadata"), "0");

  // Bad input answers its code, and the session serves on.
  Loc overlong(u"", {{u"Locator.Style", std::u16string(300, u'v')}});
  EXPECT_EQ(TZ_locator_create(owner, &overlong.rec), TZE_INVALID_PARAM_VALUE);
  // Files a stored locator names stay inside the server's home path.
  for (const char16_t* file : {u"/etc/passwd", u"../etc/town.via"}) {
    Loc outside(u"outside", {{u"Locator.Style", u"US Streets"}, {u"Ref.File", file}});
    EXPECT_EQ(TZ_locator_create(owner, &outside.rec), TZE_INVALID_PARAM_VALUE);
    EXPECT_EQ(TZ_table_add_locator(owner, "roads", &outside.rec), TZE_INVALID_PARAM_VALUE);
  }
  Loc outside(u"outside", {{u"GeocodePath", u"/tmp"}});
  EXPECT_EQ(TZ_locator_create(owner, &outside.rec), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(TZ_locator_get_info(owner, "outside", &got), TZE_LOCATOR_NOEXIST);
  EXPECT_EQ(TZ_locator_get_info_by_id(owner, id, &got), TZE_LOCATOR_NOEXIST);
  EXPECT_EQ(TZ_locator_get_info(owner, "nothing", &got), TZE_LOCATOR_NOEXIST);
  EXPECT_EQ(TZ_locator_delete(owner, 987654), TZE_LOCATOR_NOEXIST);
  // The pointer still holds the list freed earlier, so it is reset to make the null check after
  // the refused call meaningful.
  list = nullptr;
  EXPECT_EQ(TZ_locator_get_info_list(owner, "name = 'x", &n, &list), TZE_INVALID_SQL);
  EXPECT_EQ(list, nullptr);
  TZ_STREAM* stream = nullptr;
  ASSERT_EQ(TZ_stream_create(owner, &stream), 0);
  EXPECT_EQ(TZ_stream_update_sdodim_table(stream, "anything"), TZE_UNSUPPORTED);
  TZ_stream_free(stream);
  // The name is free again after the delete, so the very record refused as a duplicate earlier is
  // now accepted, on a session that has been through all the refusals above.
  ASSERT_EQ(TZ_locator_create(owner, &streets.rec), 0) << why(owner);
  EXPECT_GT(locator_id(owner, "streets"), 0);
}

// The session checks the files a locator definition names whatever the client checked: the requests that store one
// (create 184, alter 183, link to a table 96), written past the client calls' own check, are refused and store
// nothing.
TEST_F(Catalogue, LocatorFilesOutsideTheHomePathAreRefusedByTheSessionItself) {
  Loc streets(u"streets", {{u"Locator.Style", u"US Streets"}, {u"Ref.File", u"town.via"}});
  ASSERT_EQ(TZ_locator_create(owner, &streets.rec), 0) << why(owner);
  const int id = locator_id(owner, "streets");
  ASSERT_GT(id, 0);
  // Sums up everything stored as one string, so a single comparison catches any change. With only
  // this locator it reads "1 streets:Locator.Style=US Streets,streets:Ref.File=town.via". The
  // count is DISTINCT because the join repeats a locator for each property, and the LEFT JOIN
  // still counts a locator that has none.
  auto stored = [&] {
    return one("SELECT count(DISTINCT l.locator_id) || ' ' || string_agg(l.name || ':' || m.property || '=' || "
               "m.prop_value, ',' ORDER BY m.property) FROM tze.locators l LEFT JOIN tze.metadata m ON m.object_type = "
               "2 AND m.object_name = l.name AND m.object_owner = l.owner");
  };
  const std::string before = stored();
  // Makes sure the snapshot really shows file properties; otherwise the comparisons below could
  // pass without proving anything.
  ASSERT_NE(before.find("Ref.File=town.via"), std::string::npos) << before;
  struct Request {
    int code;
    const char* what;
  } requests[] = {{184, "create"}, {183, "alter"}, {96, "link to a table"}};
  // Three requests, three properties and seven values make 63 cases. The values cover absolute
  // paths, parent steps, variables, a drive letter and a home shorthand. In etc/../../x the path
  // goes down one level and up two, ending one above its start.
  const char16_t* properties[] = {u"Ref.File", u"DefaultPath", u"GeocodePath"};
  const char16_t* outside[] = {u"/etc/passwd", u"../etc/town.via", u"etc/../../x", u"$HOME/x",
                               u"%TEMP%/x",    u"c:x",             u"~/x"};
  for (const Request& r : requests) {
    for (const char16_t* property : properties) {
      for (const char16_t* file : outside) {
        SCOPED_TRACE(std::string(r.what) + " " + narrow(property) + "=" + narrow(file));
        // The alter names the stored locator; the others a new one.
        Loc bad(r.code == 183 ? u"streets" : u"outside", {{u"Locator.Style", u"US Streets"}, {property, file}},
                r.code == 183 ? id : 0);
        EXPECT_EQ(raw_request(owner, r.code, [&](TZ_CHANNEL* ch) {
                    // The link request carries the table name ahead of the definition; the other
                    // two send the definition alone.
                    if (r.code == 96) CH_write_string(ch, u"roads");
                    CH_write_locator(ch, &bad.rec);
                  }),
                  TZE_INVALID_PARAM_VALUE);
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(table_locators(owner, "roads", TZE_NO_LOCATOR), std::vector<int32_t>{});
      }
    }
  }
  // The same requests with a file inside the home path go through.
  Loc inside(u"streets", {{u"Locator.Style", u"US Streets"}, {u"Ref.File", u"etc/other.via"}}, id);
  // The counterpart to the refusals: the same hand-written alter succeeds once the path is
  // acceptable, so it was the file values that were refused and not the way the request was
  // written.
  EXPECT_EQ(raw_request(owner, 183, [&](TZ_CHANNEL* ch) { CH_write_locator(ch, &inside.rec); }), 0) << why(owner);
  EXPECT_NE(stored().find("Ref.File=etc/other.via"), std::string::npos) << stored();
}

}  // namespace
