// multiversion_dbtest.cpp: versioning on and off (delta tables, indexes, defaults, checks, grants; nothing left of
// an attempt that fails part way), a second login's rights after grants and revokes, the multiversion view against
// the model of a state tree, indexes and columns kept in step, the upgrade of an older layout, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/raw_statements.h"
#include "core/statement.h"
#include "features/multiversion.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "test_catalog.h"
#include "test_deadline.h"
#include "test_feature_data.h"
#include "test_versioned_table.h"
#include "versions/registry.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

using namespace pelmar::testing;

namespace {

class Multiversion : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    ensure_admin_role();
    s = "\"" + user() + "\".";
  }
  void TearDown() override {
    db_registry_release(conn.get());  // the registration scans' held statements
    CatalogDb::TearDown();
  }
  // The business table "parcels" (registration 7, row-id column id): a real column, a default, a check, a
  // serial column and an attribute index beside the unique row-id index.
  void make_parcels() {
    db.exec("CREATE TABLE " + s + "parcels (id integer, val real, note varchar(20) DEFAULT 'none' "
            "CHECK (note <> 'bad'), code serial); CREATE UNIQUE INDEX r7_tze_rowid_uk ON " + s + "parcels (id); "
            "CREATE INDEX parcels_val ON " + s + "parcels (val)");
  }
  _TZ_Registration reg_of(int flags, const std::string& keyword = "", const std::string& table = "parcels") {
    register_table(7, user(), table, flags, "id");
    if (!keyword.empty()) db.exec("UPDATE tze.table_registry SET config_keyword = '" + keyword + "'");
    _TZ_Registration reg{};
    EXPECT_EQ(DBS_registration_get_by_id(conn.get(), 7, &reg), 0);
    return reg;
  }
  std::string exists(const std::string& table) { return one("SELECT to_regclass('" + s + table + "') IS NOT NULL"); }
  std::string columns(const std::string& table) {
    return one("SELECT string_agg(attname || ':' || format_type(atttypid, atttypmod) || ':' || attnotnull, ',' "
               "ORDER BY attnum) FROM pg_attribute WHERE attrelid = '" + s + table + "'::regclass AND attnum > 0 "
               "AND NOT attisdropped");
  }
  std::string indexes(const std::string& table, bool unique_only = false) {
    return one("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_index i JOIN pg_class c ON c.oid = "
               "i.indexrelid WHERE i.indrelid = '" + s + table + "'::regclass" +
               (unique_only ? " AND i.indisunique" : ""));
  }
  std::string can(const std::string& who, const std::string& table, const std::string& priv) {
    return one("SELECT has_table_privilege('" + who + "', '" + s + table + "', '" + priv + "')");
  }
  std::string s;
};

TEST_F(Multiversion, OnMakesTheDeltaTablesAndOffRemovesThem) {
  make_parcels();
  const TestRole& reader = role("mvread");
  db.exec("GRANT SELECT ON " + s + "parcels TO \"" + reader.name() + "\"");
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << narrow(conn->xerr.message) << conn.log();

  // The business columns with their exact types, the row id NOT NULL, the state id last.
  EXPECT_EQ(columns("a7"), "id:integer:true,val:real:false,note:character varying(20):false,code:integer:true,"
                           "tze_state_id:bigint:true");
  EXPECT_EQ(columns("d7"), "tze_state_id:bigint:true,tze_deletes_row_id:integer:true,deleted_at:bigint:true");
  // Its own indexes and the copied attribute index; not the unique row-id index.
  EXPECT_EQ(indexes("a7"), "a7_pk_ix3,a7_rowid_ix1,a7_state_ix2,parcels_val_a");
  EXPECT_EQ(indexes("a7", true), "a7_pk_ix3");
  EXPECT_EQ(indexes("d7"), "d7_idx1,d7_idx2,d7_idx3,d7_idx4,d7_idx5");
  EXPECT_EQ(indexes("d7", true), "d7_idx3");
  EXPECT_EQ(one("SELECT pg_get_indexdef('" + s + "d7_idx4'::regclass) LIKE '%(deleted_at, tze_state_id)'"), "1");
  // Defaults and checks; the serial's default stays with the business table, whose sequence it draws.
  EXPECT_EQ(one("SELECT string_agg(a.attname || '=' || pg_get_expr(d.adbin, d.adrelid), ',') FROM pg_attrdef d JOIN "
                "pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = '" + s +
                "a7'::regclass"),
            "note='none'::character varying");
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE conrelid = '" + s + "a7'::regclass AND contype = 'c'"), "1");
  // The administration user may do everything; the business table's reader may read the delta tables.
  for (const char* t : {"parcels", "a7", "d7"})
    for (const char* p : {"SELECT", "INSERT", "UPDATE", "DELETE"}) EXPECT_EQ(can("tze", t, p), "1") << t << " " << p;
  for (const char* t : {"a7", "d7"}) {
    EXPECT_EQ(can(reader.name(), t, "SELECT"), "1") << t;
    EXPECT_EQ(can(reader.name(), t, "INSERT"), "0") << t;
  }

  db.exec("INSERT INTO tze.mvtables_modified VALUES (3, 7), (3, 8)");
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 0), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(exists("a7"), "0");
  EXPECT_EQ(exists("d7"), "0");
  EXPECT_EQ(one("SELECT string_agg(registration_id::text, ',') FROM tze.mvtables_modified"), "8");
  db.exec("DROP TABLE " + s + "parcels");  // nothing of the delta tables held on to its sequence
}

TEST_F(Multiversion, ALayersAddsTableGetsItsSpatialIndexAndTheOldCascadeTriggerGoes) {
  add_reference(1, 4326);
  add_defaults_keyword();
  db.exec("CREATE TABLE " + s + "parks (id integer NOT NULL, shape public.geometry(Polygon, 4326)); "
          "CREATE UNIQUE INDEX r7_tze_rowid_uk ON " + s + "parks (id); "
          "CREATE INDEX a9_ix1 ON " + s + "parks USING gist (shape); "
          "CREATE FUNCTION " + s + "noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'; "
          "CREATE TRIGGER sc_upd_casc_9 AFTER UPDATE ON " + s + "parks FOR EACH ROW EXECUTE FUNCTION " + s + "noop()");
  add_layer(9, user(), "parks", "shape", 0x10, 5, 1);
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_LAYER | TZ_REG_MULTIVERSION, "", "parks");
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << narrow(conn->xerr.message) << conn.log();
  EXPECT_EQ(indexes("a7"), "a7_pk_ix3,a7_rowid_ix1,a7_state_ix2,a9_ix1_a");
  EXPECT_EQ(one("SELECT am.amname FROM pg_class c JOIN pg_am am ON am.oid = c.relam WHERE c.relname = 'a9_ix1_a'"),
            "gist");
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname = 'sc_upd_casc_9'"), "0");
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 0), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(exists("a7"), "0");
  EXPECT_EQ(exists("d7"), "0");
}

TEST_F(Multiversion, AFailedDeletesIndexDropsBothTablesAndKeepsTheFirstError) {
  make_parcels();
  db.exec("CREATE TABLE " + s + "other (x integer); CREATE INDEX d7_idx3 ON " + s + "other (x)");
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  EXPECT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), TZE_INDEX_EXISTS);
  EXPECT_NE(narrow(conn->xerr.message).find("d7_idx3"), std::string::npos) << narrow(conn->xerr.message);
  EXPECT_NE(conn.log().find("S_create_deletes_table Execute Error (-63) creating index d7_idx3"), std::string::npos)
      << conn.log();
  EXPECT_EQ(exists("a7"), "0");
  EXPECT_EQ(exists("d7"), "0");
}

// Turning versioning on is one transaction: a step refused part way, or the connection lost part way (the server
// ends the session's backend while it makes the deletes table's last index), leaves no delta table, no grant to
// the administration user and the layer's old trigger where it was; a second attempt then makes it all.
TEST_F(Multiversion, OnThatFailsPartWayLeavesNothing) {
  add_reference(1, 4326);
  add_defaults_keyword();
  db.exec("CREATE TABLE " + s + "parks (id integer NOT NULL, shape public.geometry(Polygon, 4326)); "
          "CREATE UNIQUE INDEX r7_tze_rowid_uk ON " + s + "parks (id); "
          "CREATE FUNCTION " + s + "noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'; "
          "CREATE TRIGGER sc_upd_casc_9 AFTER UPDATE ON " + s + "parks FOR EACH ROW EXECUTE FUNCTION " + s + "noop()");
  add_layer(9, user(), "parks", "shape", 0x10, 5, 1);
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_LAYER | TZ_REG_MULTIVERSION, "", "parks");
  auto untouched = [&](const char* what) {
    EXPECT_EQ(exists("a7"), "0") << what;
    EXPECT_EQ(exists("d7"), "0") << what;
    EXPECT_EQ(can("tze", "parks", "INSERT"), "0") << what;
    EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname = 'sc_upd_casc_9'"), "1") << what;
  };
  untouched("before");
  // Event triggers (the superuser's) make a step fail: the layer's trigger drop refused, then the session's own
  // backend ended once the deletes table's last index is made.
  AdminSession admin(db.name());
  admin.query("CREATE FUNCTION public.refuse_drop() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
              "RAISE EXCEPTION 'refused'; END $$; "
              "CREATE EVENT TRIGGER refuse_drop ON ddl_command_start WHEN TAG IN ('DROP TRIGGER') "
              "EXECUTE FUNCTION public.refuse_drop()");
  {
    SCOPED_TRACE("a step refused");
    EXPECT_NE(DB_registered_table_multiversion(conn.get(), &reg, 1), 0);
    untouched("a step refused");
  }
  admin.query("DROP EVENT TRIGGER refuse_drop; "
              "CREATE FUNCTION public.end_session() RETURNS event_trigger LANGUAGE plpgsql AS $$ DECLARE o record; "
              "BEGIN FOR o IN SELECT * FROM pg_event_trigger_ddl_commands() LOOP "
              "IF o.object_identity LIKE '%.d7\\_idx5' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
              "END LOOP; END $$; "
              "CREATE EVENT TRIGGER end_session ON ddl_command_end WHEN TAG IN ('CREATE INDEX') "
              "EXECUTE FUNCTION public.end_session()");
  {
    SCOPED_TRACE("the connection lost");
    LayerConnection lost(db);
    ASSERT_TRUE(lost.connected());
    set_user(lost.get(), user());
    EXPECT_NE(DB_registered_table_multiversion(lost.get(), &reg, 1), 0);
    release(lost.get());
    untouched("the connection lost");
  }
  admin.query("DROP EVENT TRIGGER end_session");
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0) << narrow(conn->xerr.message) << conn.log();
  EXPECT_EQ(exists("a7"), "1");
  EXPECT_EQ(indexes("d7"), "d7_idx1,d7_idx2,d7_idx3,d7_idx4,d7_idx5");
  EXPECT_EQ(can("tze", "parks", "INSERT"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM pg_trigger WHERE tgname = 'sc_upd_casc_9'"), "0");
}

TEST_F(Multiversion, OffDropsWhatIsLeftAndAnswersAFailedDrop) {
  make_parcels();
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0);
  db.exec("DROP TABLE " + s + "a7");
  EXPECT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 0), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(exists("d7"), "0");
  // A drop that fails for another reason is answered: the flag must not go while the table stays.
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0);
  db.exec("CREATE VIEW " + s + "holds_a7 AS SELECT * FROM " + s + "a7");
  EXPECT_NE(DB_registered_table_multiversion(conn.get(), &reg, 0), 0);
  EXPECT_EQ(exists("a7"), "1");
}

TEST_F(Multiversion, RefusalsAnswerTheirCodesAndMakeNothing) {
  make_parcels();
  db.exec("INSERT INTO tze.dbtune VALUES ('DEFAULTS', 'B_STORAGE', '') ON CONFLICT (keyword, parameter_name) DO UPDATE SET config_string = EXCLUDED.config_string");
  const _TZ_Registration plain = reg_of(TZ_REG_ROWID_COLUMN);
  _TZ_Registration versioned = plain;
  versioned.object_flags |= TZ_REG_MULTIVERSION;
  char16_t other_user[] = u"somebody_else";
  struct Case {
    const char* what;
    int code;
    std::function<int(_TZ_Registration)> call;
    int flags = 0;
  } cases[] = {
      {"view of an unversioned table", TZE_TABLE_NOT_MULTIVERSION,
       [&](_TZ_Registration r) { return DB_registered_table_create_imv_view(conn.get(), &r); }},
      {"view drop of an unversioned table", TZE_TABLE_NOT_MULTIVERSION,
       [&](_TZ_Registration r) { return DB_registered_table_delete_imv_view(conn.get(), &r); }},
      {"a raster flag without its raster column", TZE_RASTER_COLUMN_NOEXIST,
       [&](_TZ_Registration r) { return DB_registered_table_multiversion(conn.get(), &r, 1); },
       TZ_REG_MULTIVERSION | TZ_REG_RASTER},
      {"an unknown keyword", TZE_INVALID_LAYER_KEYWORD,
       [&](_TZ_Registration r) {
         TZS_wstrcpy(r.config_keyword, u"NO_SUCH_KEYWORD");
         return DB_registered_table_multiversion(conn.get(), &r, 1);
       },
       TZ_REG_MULTIVERSION},
      {"a unique index without the unique-index flag", TZE_MV_UNIQUE_INDEX,
       [&](_TZ_Registration r) {
         return DB_registered_table_create_index(conn.get(), &r, u"val", 1, 1, u"parcels_u", u"");
       },
       TZ_REG_MULTIVERSION},
      {"an index by another user", TZE_NO_PERMISSIONS,
       [&](_TZ_Registration r) {
         TZS_wstrcpy(r.owner, other_user);
         return DB_registered_table_create_index(conn.get(), &r, u"val", 0, 1, u"parcels_v", u"");
       }},
      {"a grant on an XML table", TZE_NOT_IMPLEMENTED,
       [&](_TZ_Registration r) { return DB_registered_table_grant_access(conn.get(), &r, 0x2, 0, u"public"); },
       TZ_REG_MULTIVERSION | TZ_REG_XML},
      {"privileges that are not privilege words", TZE_INVALID_PARAM_VALUE,
       [&](_TZ_Registration) {
         return db_alter_privileges(conn.get(), nullptr, "SELECT ON parcels TO x; DROP TABLE parcels; --", u"parcels",
                                    u"public", 1, 0);
       }},
      {"a grantee that is no identifier", TZE_INVALID_IDENTIFIER,
       [&](_TZ_Registration) { return db_alter_privileges(conn.get(), nullptr, "SELECT", u"parcels", u"", 1, 0); }},
  };
  for (Case& c : cases) {
    _TZ_Registration r = plain;
    r.object_flags |= c.flags;
    EXPECT_EQ(c.call(r), c.code) << c.what;
    EXPECT_EQ(exists("a7"), "0") << c.what;
    EXPECT_EQ(exists("d7"), "0") << c.what;
    EXPECT_EQ(indexes("parcels"), "parcels_val,r7_tze_rowid_uk") << c.what;
  }
}

TEST_F(Multiversion, ASecondLoginsRightsFollowTheGrants) {
  make_parcels();
  // A parameterized view of the registration, and one of registration 17 that its grants must not reach.
  db.exec("CREATE VIEW " + s + "tze_std_view_7 AS SELECT 1 AS x; "
          "CREATE VIEW " + s + "tze_std_view_17 AS SELECT 1 AS x");
  const TestRole& other = role("mvuser");
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_ROWID_SYSTEM | TZ_REG_MULTIVERSION);
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0);
  ASSERT_EQ(DBS_generator_create(conn.get(), DBS_GENERATOR_ROWID, &reg, 1), 0) << conn.log();  // id table i7
  LayerConnection login(db, other.name(), other.password());
  ASSERT_TRUE(login.connected());
  auto runs = [&](const std::string& sql) {
    db::Statement st(login.get());
    st.prepare(u16(sql));
    return st.execute() == 0 ? "yes" : "no";
  };
  struct Step {
    const char* what;
    bool grant;
    int mask;
    const char *read_adds, *write_deletes, *write_ids, *takes_ids;
  } steps[] = {
      {"SELECT alone reaches the delta tables, not the id table", true, 0x2, "yes", "no", "no", "0"},
      {"INSERT and UPDATE bring all four on the delta tables, the id table and its routines", true, 0xC, "yes",
       "yes", "yes", "1"},
      {"revoking INSERT leaves what UPDATE needs", false, 0x8, "yes", "yes", "yes", "1"},
      {"revoking every write takes them from the delta and id tables and the routines", false, 0x1C, "yes", "no",
       "no", "0"},
      {"revoking SELECT ends reading", false, 0x2, "no", "no", "no", "0"},
  };
  for (const Step& st : steps) {
    int rc = st.grant ? DB_registered_table_grant_access(conn.get(), &reg, st.mask, 0, u16(other.name()).c_str())
                      : DB_registered_table_revoke_access(conn.get(), &reg, st.mask, u16(other.name()).c_str());
    ASSERT_EQ(rc, 0) << st.what << ": " << narrow(conn->xerr.message);
    // Nothing more commits: what the other login meets is what the grant or revoke committed itself.
    EXPECT_EQ(std::string(runs("SELECT count(*) FROM " + s + "a7")), st.read_adds) << st.what;
    // A row of its own per step: the unique key would refuse a second one.
    const std::string probe = std::to_string(&st - steps + 1);
    EXPECT_EQ(std::string(runs("INSERT INTO " + s + "d7 VALUES (" + probe + ", 1, 1)")), st.write_deletes) << st.what;
    EXPECT_EQ(can(other.name(), "i7", "INSERT"), std::string(st.write_ids) == "yes" ? "1" : "0") << st.what;
    EXPECT_EQ(one("SELECT has_function_privilege('" + other.name() + "', '" + s + "i7_get_ids(integer, integer)', "
                  "'EXECUTE')"),
              st.takes_ids)
        << st.what;
    EXPECT_EQ(can(other.name(), "parcels", "SELECT"), can(other.name(), "d7", "SELECT")) << st.what;
    EXPECT_EQ(can(other.name(), "tze_std_view_7", "SELECT"), std::string(st.read_adds) == "yes" ? "1" : "0")
        << st.what;
    EXPECT_EQ(can(other.name(), "tze_std_view_17", "SELECT"), "0") << st.what;
  }
}

TEST_F(Multiversion, IndexesAndColumnsFollowOntoTheAddsTable) {
  make_parcels();
  _TZ_Registration reg = reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  TZS_wstrcpy(reg.imv_view_name, u"parcels_mv");
  ASSERT_EQ(DB_registered_table_multiversion(conn.get(), &reg, 1), 0);
  ASSERT_EQ(DB_registered_table_create_imv_view(conn.get(), &reg), 0) << narrow(conn->xerr.message);

  ASSERT_EQ(DB_registered_table_create_index(conn.get(), &reg, u"note", 0, 1, u"parcels_note", u""), 0)
      << narrow(conn->xerr.message);
  EXPECT_EQ(indexes("parcels"), "parcels_note,parcels_val,r7_tze_rowid_uk");
  EXPECT_EQ(indexes("a7"), "a7_pk_ix3,a7_rowid_ix1,a7_state_ix2,parcels_note_a,parcels_val_a");
  db.exec("DROP INDEX " + s + "parcels_note_a");  // an adds index already gone is no failure
  EXPECT_EQ(DB_registered_table_drop_index(conn.get(), &reg, u"parcels_note"), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(indexes("parcels"), "parcels_val,r7_tze_rowid_uk");

  // An adds index that cannot be made takes its business index with it.
  db.exec("CREATE INDEX parcels_code_a ON " + s + "parcels (code)");
  EXPECT_EQ(DB_registered_table_create_index(conn.get(), &reg, u"code", 0, 1, u"parcels_code", u""), TZE_INDEX_EXISTS);
  EXPECT_EQ(indexes("parcels"), "parcels_code_a,parcels_val,r7_tze_rowid_uk");

  // Several at once: the adds copies are never unique, and a unique one needs the registration's leave.
  char16_t val[] = u"val", note[] = u"note";
  char16_t* cols1[] = {val};
  char16_t* cols2[] = {note, val};
  int32_t up[] = {1, 0};
  TZ_INDEX_DEF defs[2] = {{1, cols1, u"parcels_m1", 0, up}, {2, cols2, u"parcels_m2", 1, up}};
  EXPECT_EQ(DB_registered_table_create_indexes(conn.get(), &reg, 2, defs, u""), TZE_MV_UNIQUE_INDEX);
  _TZ_Registration leave = reg;
  leave.object_flags |= TZ_REG_MV_UNIQUE_INDEXES;
  ASSERT_EQ(DB_registered_table_create_indexes(conn.get(), &leave, 2, defs, u""), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(indexes("a7"), "a7_pk_ix3,a7_rowid_ix1,a7_state_ix2,parcels_m1_a,parcels_m2_a,parcels_val_a");
  EXPECT_EQ(indexes("a7", true), "a7_pk_ix3");
  EXPECT_EQ(indexes("parcels", true), "parcels_m2,r7_tze_rowid_uk");

  _DB_ColumnDefinition extra = column_def(u"extra", 2);
  ASSERT_EQ(DB_registered_table_add_column(conn.get(), &reg, &extra), 0) << narrow(conn->xerr.message);
  EXPECT_NE(columns("a7").find("extra:integer"), std::string::npos);
  EXPECT_EQ(columns("parcels_mv"), "id:integer:false,val:real:false,note:character varying(20):false,"
                                   "code:integer:false,tze_state_id:bigint:false,extra:integer:false");
  ASSERT_EQ(DB_registered_table_drop_column(conn.get(), &reg, u"extra"), 0) << narrow(conn->xerr.message);
  EXPECT_EQ(columns("a7").find("extra"), std::string::npos);
  EXPECT_EQ(columns("parcels").find("extra"), std::string::npos);
  EXPECT_EQ(columns("parcels_mv").find("extra"), std::string::npos);
}

TEST_F(Multiversion, UpgradeBringsAnOlderLayoutUpToDate) {
  make_parcels();
  reg_of(TZ_REG_ROWID_COLUMN | TZ_REG_MULTIVERSION);
  // The older layout: 32-bit state ids and three deletes-table indexes.
  db.exec("CREATE TABLE " + s + "a7 (id integer NOT NULL, val real, tze_state_id integer NOT NULL); "
          "CREATE TABLE " + s + "d7 (tze_state_id integer NOT NULL, tze_deletes_row_id integer NOT NULL, "
          "deleted_at integer NOT NULL); CREATE INDEX d7_idx1 ON " + s + "d7 (tze_state_id, tze_deletes_row_id); "
          "CREATE INDEX d7_idx2 ON " + s + "d7 (deleted_at); CREATE UNIQUE INDEX d7_idx3 ON " + s +
          "d7 (tze_state_id, tze_deletes_row_id, deleted_at)");
  for (const char* v : {"tze_std_view_7", "tze_std_view_7_x", "tze_std_view_72", "tze_std_log_view_7",
                        "tze_std_log_view_7x", "tze_nch_delete_view_7", "tze_std_view_17"})
    db.exec("CREATE VIEW " + s + v + " AS SELECT 1 AS x");
  // A user's log-file tables of an older release, and another user's of this one.
  db.exec("CREATE TABLE " + s + "\"" + user() + "_tze_logfiles\" (logfile_name varchar(64), session_pool_id integer); "
          "CREATE TABLE " + s + "\"" + user() + "_tze_logfile_data\" (logfile_data_id integer); "
          "CREATE SCHEMA keeper; CREATE TABLE keeper.keeper_tze_logfiles (logfile_data_db varchar(63)); "
          "CREATE TABLE keeper.keeper_tze_logfile_data (logfile_data_id integer)");

  ASSERT_EQ(db_upgrade_mvtables_64bit(conn.get()), 0) << narrow(conn->xerr.message) << conn.log();
  EXPECT_EQ(columns("a7"), "id:integer:true,val:real:false,tze_state_id:bigint:true");
  EXPECT_EQ(columns("d7"), "tze_state_id:bigint:true,tze_deletes_row_id:integer:true,deleted_at:bigint:true");
  for (int pass = 0; pass < 2; ++pass) {
    conn.clear_log();
    ASSERT_EQ(DB_registered_tables_upgrade(conn.get()), 0) << narrow(conn->xerr.message) << conn.log();
    EXPECT_EQ(indexes("d7"), "d7_idx1,d7_idx2,d7_idx3,d7_idx4,d7_idx5") << pass;
    // A second run (a set-up run again over a current instance) finds the indexes and says nothing of them.
    if (pass == 1) {
      EXPECT_EQ(conn.log().find("already exists"), std::string::npos) << conn.log();
    }
    // Only registration 7's views go, matched whole.
    EXPECT_EQ(one("SELECT string_agg(viewname, ',' ORDER BY viewname) FROM pg_views WHERE schemaname = '" + user() +
                  "'"),
              "tze_std_log_view_7x,tze_std_view_17,tze_std_view_72") << pass;
    EXPECT_EQ(exists(user() + "_tze_logfiles"), "0");
    EXPECT_EQ(one("SELECT to_regclass('keeper.keeper_tze_logfiles') IS NOT NULL"), "1");
  }
}

TEST_F(Multiversion, ProceduresAndPrivilegeStatements) {
  make_parcels();
  const std::u16string f = u16(s) + u"mv_probe";
  for (const char* body : {"1", "2"}) {
    std::u16string text = u"CREATE FUNCTION " + f + u"() RETURNS integer LANGUAGE sql AS 'SELECT " + u16(body) + u"'";
    EXPECT_EQ(db_create_procedure(conn.get(), nullptr, text.c_str(), f.c_str()), 0) << narrow(conn->xerr.message);
    EXPECT_EQ(one("SELECT " + s + "mv_probe()"), body);
  }
  const TestRole& other = role("mvpriv");
  const std::u16string who = u16(other.name()), table = u16(s) + u"parcels";
  ASSERT_EQ(db_alter_privileges(conn.get(), nullptr, "SELECT", table.c_str(), who.c_str(), 1, 1), 0);
  EXPECT_EQ(can(other.name(), "parcels", "SELECT WITH GRANT OPTION"), "1");
  // The grant option without the grant flag is a plain REVOKE.
  ASSERT_EQ(db_alter_privileges(conn.get(), nullptr, "SELECT", table.c_str(), who.c_str(), 0, 1), 0);
  EXPECT_EQ(can(other.name(), "parcels", "SELECT"), "0");
  for (int kind : {0, 1, 2, 7}) {
    char16_t buf[8] = u"x";
    char16_t* text = buf;
    EXPECT_EQ(db_make_imv_trigger_create_statement(conn.get(), nullptr, nullptr, 0, 0, kind, 16, &text), 0);
    EXPECT_EQ(buf[0], 0) << kind;
    text = buf;
    EXPECT_EQ(db_make_imv_trigger_create_statement(conn.get(), nullptr, nullptr, 0, 0, kind, 0, &text), 0);
    EXPECT_EQ(text, nullptr) << kind;
  }
}

TEST(MultiversionRowLog, HoldsTheIdsOrIsDeletedAgain) {
  FeatureData f;
  f.exec("CREATE TABLE " + f.schema() + "parcels (id integer)");
  f.register_table(7, "parcels", "id");
  _TZ_Registration reg{};
  ASSERT_EQ(DBS_registration_get_by_id(f.conn(), 7, &reg), 0);
  const int32_t ids[] = {5, 6, 7, 7};
  _TZ_LogInfo log{};
  ASSERT_EQ(S_create_row_logfile(f.conn(), &reg, ids, 4, &log), 0) << f.connection().log();
  _TZ_LogInfo found{};
  ASSERT_EQ(DB_log_get_by_name(f.conn(), log.name, &found), 0);
  int count = 0;
  EXPECT_EQ(DB_log_count(f.conn(), &found, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(found.registration_id, 7);
  // Ids that cannot be added leave no log file behind.
  _TZ_LogInfo failed{};
  EXPECT_EQ(S_create_row_logfile(f.conn(), &reg, ids, -1, &failed), TZE_INVALID_PARAM_VALUE);
  EXPECT_EQ(DB_log_get_by_name(f.conn(), failed.name, &found), TZE_LOG_NOEXIST);
}

// The view against the model: after random edits, each state's lineage chosen as the session's shows the rows
// the model holds for that state.
TEST(MultiversionView, ReadsTheTableAsItStandsInTheSessionsState) {
  VersionedDb v;
  TZS_wstrcpy(v.reg.imv_view_name, u"parcels_mv");
  ASSERT_EQ(DB_registered_table_create_imv_view(v.conn.get(), &v.reg), 0) << narrow(v.conn->xerr.message);
  const unsigned seed = 2311;
  std::mt19937 rng(seed);
  for (int r = 1; r <= 12; ++r) v.insert_base(r, r);
  std::vector<int64_t> states = {0};
  for (int step = 0; step < 60; ++step) {
    int64_t s = states[rng() % states.size()];
    if (s == 0 || rng() % 5 == 0) {
      states.push_back(v.create_state(s));
      continue;
    }
    if (v.has_children(s)) continue;  // edits go to leaves, as sessions make them
    int32_t r = int32_t(rng() % 16) + 1;
    if (v.rows[s].count(r) == 0)
      v.insert(s, r, int32_t(rng() % 1000));
    else if (rng() % 2 == 0)
      v.update(s, r, int32_t(rng() % 1000));
    else
      v.remove(s, r);
  }
  // The session's lineage rows are written here under a key of the test's, as tze.set_current_version would.
  v.exec(u"SELECT set_config('tze.lineage_key', 'model:' || pg_backend_pid(), false)");
  for (int64_t s : states) {
    v.exec(u"DELETE FROM tze.current_state_lineage WHERE appid = current_setting('tze.lineage_key')");
    for (int64_t x : v.path(s))
      v.exec(u"INSERT INTO tze.current_state_lineage VALUES (" + num(s) + u"," + num(x) +
             u", current_setting('tze.lineage_key'))");
    Rows got;
    db::Statement st(v.conn.get());
    st.prepare(u"SELECT id, val FROM \"" + v.user + u"\".parcels_mv");
    EXPECT_EQ(st.for_each_row([&] {
      EXPECT_EQ(got.count(st.int32(1)), 0u) << "row " << st.int32(1) << " twice, state " << s << ", seed " << seed;
      got[st.int32(1)] = st.int32(2);
      return 0;
    }), 0) << narrow(v.conn->xerr.message);
    EXPECT_EQ(show(got), show(v.rows[s])) << "state " << s << ", seed " << seed;
  }
  // A drop the server refuses is answered, and the view stays.
  v.exec(u"CREATE VIEW \"" + v.user + u"\".reads_mv AS SELECT * FROM \"" + v.user + u"\".parcels_mv");
  EXPECT_NE(DB_registered_table_delete_imv_view(v.conn.get(), &v.reg), 0);
  v.exec(u"DROP VIEW \"" + v.user + u"\".reads_mv");
  // Dropped twice: the second time the view is missing, which the trigger drops do not mind.
  EXPECT_EQ(DB_registered_table_delete_imv_view(v.conn.get(), &v.reg), 0) << narrow(v.conn->xerr.message);
  EXPECT_EQ(DB_registered_table_delete_imv_view(v.conn.get(), &v.reg), 0) << narrow(v.conn->xerr.message);
}

// A connection reads the version it chose and no other: a new connection that chose nothing reads the base
// table, even where an ended backend of its pid left lineage rows (written here as that backend would have:
// another connection's rows under the new one's pid). A choice removes such rows and those of backends that are
// gone, never a live connection's.
TEST(MultiversionView, AConnectionReadsOnlyTheVersionItChose) {
  VersionedDb v;
  TZS_wstrcpy(v.reg.imv_view_name, u"parcels_mv");
  ASSERT_EQ(DB_registered_table_create_imv_view(v.conn.get(), &v.reg), 0) << narrow(v.conn->xerr.message);
  for (int r = 1; r <= 4; ++r) v.insert_base(r, r * 10);
  const int64_t s = v.create_state(0);
  v.update(s, 1, 11);
  v.remove(s, 2);
  v.insert(s, 9, 90);
  v.exec(u"INSERT INTO tze.versions VALUES ('edits', '" + v.user + u"', 77, 1, " + num(s) +
         u", NULL, NULL, NULL, NULL, LOCALTIMESTAMP(0))");
  ASSERT_EQ(db_commit_ddlsql(v.conn.get()), 0);
  const U16 edits = v.user + u".edits";

  auto pid = [](_DB_InstanceRecord* conn) {
    db::Statement st(conn);
    st.prepare(u"SELECT pg_backend_pid()");
    EXPECT_EQ(st.fetch_one(), 0);
    const std::string out = std::to_string(st.int32(1));
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return out;
  };
  auto choose = [](_DB_InstanceRecord* conn, const U16& version) {
    db::Statement st(conn);
    st.prepare(u"SELECT tze.set_current_version(?)");
    st.bind(version);
    EXPECT_EQ(st.fetch_one(), 0) << narrow(conn->xerr.message);
    const int32_t code = st.int32(1);
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return code;
  };
  auto view = [&v](_DB_InstanceRecord* conn) {
    Rows got;
    db::Statement st(conn);
    st.prepare(u"SELECT id, val FROM \"" + v.user + u"\".parcels_mv");
    EXPECT_EQ(st.for_each_row([&] {
      got[st.int32(1)] = st.int32(2);
      return 0;
    }), 0) << narrow(conn->xerr.message);
    EXPECT_EQ(db_commit_ddlsql(conn), 0);
    return show(got);
  };
  auto rows_of = [&v](const std::string& pid) {
    return v.db.query("SELECT count(*) FROM tze.current_state_lineage WHERE split_part(appid, ':', 1) = '" + pid +
                      "'").at(0);
  };

  ASSERT_EQ(choose(v.conn.get(), edits), 0);
  EXPECT_EQ(view(v.conn.get()), show(v.rows[s]));
  const std::string first = pid(v.conn.get());
  LayerConnection second(v.db);
  ASSERT_TRUE(second.connected());
  const std::string other = pid(second.get());
  EXPECT_EQ(view(second.get()), show(v.rows[0]));
  // The first connection's rows copied under the second's pid, the key otherwise kept.
  v.db.exec("INSERT INTO tze.current_state_lineage SELECT lineage_name, lineage_id, '" + other +
            "' || substr(rtrim(appid), " + std::to_string(first.size() + 1) +
            ") FROM tze.current_state_lineage WHERE split_part(appid, ':', 1) = '" + first + "'");
  EXPECT_EQ(view(second.get()), show(v.rows[0])) << "rows left under this connection's pid";
  EXPECT_EQ(view(v.conn.get()), show(v.rows[s]));

  // A third connection chooses and ends without a word.
  std::string third_pid;
  {
    LayerConnection third(v.db);
    ASSERT_TRUE(third.connected());
    third_pid = pid(third.get());
    ASSERT_EQ(choose(third.get(), edits), 0);
  }
  ASSERT_TRUE(eventually([&] {
    return v.db.query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + third_pid).at(0) == "0";
  }));
  EXPECT_EQ(rows_of(third_pid), "2");
  // The second connection's choice of the base version: its rows are the base state's one row, the rows left
  // under its pid and the ended connection's are gone, the first connection's stay.
  ASSERT_EQ(choose(second.get(), u"DEFAULT"), 0);
  EXPECT_EQ(view(second.get()), show(v.rows[0]));
  EXPECT_EQ(rows_of(other), "1");
  EXPECT_EQ(rows_of(third_pid), "0");
  EXPECT_EQ(rows_of(first), "2");
  EXPECT_EQ(view(v.conn.get()), show(v.rows[s]));
  ASSERT_EQ(choose(second.get(), edits), 0);
  EXPECT_EQ(view(second.get()), show(v.rows[s]));
}

}  // namespace
