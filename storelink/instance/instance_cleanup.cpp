// instance_cleanup.cpp: what the routine installation removes or completes in an instance of an older release:
// the per-table views and lineage routines of multiversioned tables, and the row-id column of old layers.
#include "instance/instance_cleanup.h"

#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "schema/release_table.h"
#include "tze/tze_errors.h"

namespace {

// The view families of older releases; a view is named by its prefix, '_' and the registration id.
constexpr const char* kViewPrefixes[] = {
    "TZE_std_log_view", "TZE_std_log_sublineage_view", "TZE_std_view", "TZE_std_sublineage_view",
    "TZE_std_log_equiv_view", "TZE_std_log_sublineage_equiv_view", "TZE_std_equiv_view",
    "TZE_std_sublineage_equiv_view", "TZE_nch_update_view", "TZE_nch_sublineage_update_view",
    "TZE_nch_log_update_view", "TZE_nch_log_sublineage_update_view", "TZE_nch_update_equiv_view",
    "TZE_nch_sublineage_update_equiv_view", "TZE_nch_log_update_equiv_view",
    "TZE_nch_log_sublineage_update_equiv_view", "TZE_nch_delete_view", "TZE_nch_sublineage_delete_view",
    "TZE_nch_log_delete_view", "TZE_nch_log_sublineage_delete_view", "TZE_nch_delete_equiv_view",
    "TZE_nch_sublineage_delete_equiv_view", "TZE_nch_log_delete_equiv_view",
    "TZE_nch_log_sublineage_delete_equiv_view", "TZE_update_nch_view", "TZE_update_sublineage_nch_view",
    "TZE_update_log_nch_view", "TZE_update_log_sublineage_nch_view", "TZE_update_nch_equiv_view",
    "TZE_update_sublineage_nch_equiv_view", "TZE_update_log_nch_equiv_view",
    "TZE_update_log_sublineage_nch_equiv_view"};

// The stored release number; 0 when the row cannot be read (the steps then run).
int stored_release(_DB_InstanceRecord* conn) {
  _TZ_ReleaseInfo r{};
  if (DB_instance_get_release(conn, &r) != 0) {
    db_clear_tze_error(conn);
    return 0;
  }
  return r.release;
}

// The prefixes as a PostgreSQL array of lower-case names (how the catalogue keeps unquoted names).
std::u16string prefix_array() {
  std::u16string out = u"ARRAY[";
  for (const char* p : kViewPrefixes) {
    if (out.size() > 6) out += u",";
    out += u"'";
    for (const char* c = p; *c != 0; ++c) out += static_cast<char16_t>(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
    out += u"'";
  }
  return out + u"]";
}

// The multiversioned registrations the steps touch, as a FROM item "t" (registration_id, owner).
constexpr const char16_t* kVersioned =
    u"(SELECT registration_id, owner FROM tze.table_registry WHERE table_name NOT LIKE 'kds\\_%' "
    u"AND object_flags & 8 <> 0) t";

// Runs a step's statement in the caller's transaction; its failure is the step's only error.
int run(_DB_InstanceRecord* conn, const std::u16string& sql) {
  return db_odbc_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
}

// The views of multiversioned registrations whose names `match` (an SQL condition on c.relname, p.prefix and
// t.registration_id), in the owner's schema or tze, as column o.
std::u16string versioned_views(const char16_t* match) {
  return u"SELECT c.oid::regclass AS o FROM " + std::u16string(kVersioned) + u" CROSS JOIN unnest(" + prefix_array() +
         u") p(prefix) JOIN pg_catalog.pg_class c ON c.relkind = 'v' AND " + match +
         u" JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace AND n.nspname IN (t.owner, 'tze')";
}

// Drops each object the query names (column o: a regclass for views, a regprocedure for routines); a drop that
// fails is ignored, so the loop goes on.
std::u16string drop_each(const char16_t* kind, const std::u16string& query) {
  return std::u16string(u"FOR r IN ") + query + u" LOOP BEGIN EXECUTE 'DROP " + kind +
         u" ' || r.o::text; EXCEPTION WHEN OTHERS THEN NULL; END; END LOOP; ";
}

}  // namespace

extern "C" {

int S_drop_view_update_procedures(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (stored_release(conn) >= 81300) return 0;
  return run(conn,
             u"DO $$DECLARE r record; BEGIN " +
                 drop_each(u"VIEW", versioned_views(u"c.relname = p.prefix || '_' || t.registration_id")) +
                 drop_each(u"FUNCTION",
                           u"SELECT f.oid::regprocedure AS o FROM " + std::u16string(kVersioned) +
                               u" JOIN pg_catalog.pg_proc f ON f.proname IN ('tze_lineageid_set' || "
                               u"t.registration_id, 'tze_lineagename_get' || t.registration_id) JOIN "
                               u"pg_catalog.pg_namespace n ON n.oid = f.pronamespace AND n.nspname IN (t.owner, "
                               u"'tze')") +
                 u"END $$");
}

int S_drop_all_filter_views(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (stored_release(conn) > 89999) return 0;
  return run(conn,
             u"DO $$DECLARE r record; BEGIN " +
                 drop_each(u"VIEW",
                           versioned_views(u"starts_with(c.relname, p.prefix || '_' || t.registration_id)")) +
                 // The deletes table's unique index; where it exists, or the rows refuse it, nothing changes.
                 u"FOR r IN SELECT format('CREATE UNIQUE INDEX IF NOT EXISTS %I ON %I.%I (tze_deletes_row_id, "
                 u"deleted_at)', 'd' || t.registration_id || '_idx4', t.owner, 'd' || t.registration_id) AS o FROM " +
                 kVersioned +
                 u" WHERE to_regclass(format('%I.%I', t.owner, 'd' || t.registration_id)) IS NOT NULL LOOP "
                 u"BEGIN EXECUTE r.o; EXCEPTION WHEN OTHERS THEN NULL; END; END LOOP; END $$");
}

int S_auto_add_objectid_column_for_layers(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  if (stored_release(conn) >= 81200) return 0;
  struct Layer {
    int id;
    std::u16string quoted, name;
  };
  std::vector<Layer> layers;
  {
    // Layers without a row-id column whose table has TZ_ROW_ID; a table without it is left as it is.
    db::Statement st(conn);
    st.prepare(u"SELECT t.registration_id, format('%I.%I', t.owner, t.table_name), t.owner || '.' || t.table_name "
               u"FROM tze.table_registry t WHERE upper(t.table_name) NOT LIKE 'KDS\\_%' AND t.rowid_column IS NULL "
               u"AND t.object_flags & 4 <> 0 AND EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
               u"to_regclass(format('%I.%I', t.owner, t.table_name)) AND a.attname = 'tz_row_id' "
               u"AND NOT a.attisdropped) ORDER BY t.registration_id");
    int status = st.for_each_row([&] {
      layers.push_back({st.int32(1), st.text(2), st.text(3)});
      return 0;
    });
    if (status != 0) return status;
  }
  for (const Layer& l : layers) {
    if (run(conn, u"ALTER TABLE " + l.quoted +
                      u" ALTER COLUMN tz_row_id TYPE integer, ALTER COLUMN tz_row_id SET NOT NULL") != 0) {
      db_clear_tze_error(conn);
      TZS_print_tzeerr(conn->errlog, 0,
                       "TZE user can't change TZ_ROW_ID column of %U from NULL to NOT NULL.\n The table owner can "
                       "change it manually later.\n",
                       l.name.c_str());
      continue;
    }
    // Through the registry's writer, everything but the row-id column and the two flags as it is.
    db::Statement st(conn);
    st.prepare(u"SELECT tze.update_registration(registration_id, 'tz_row_id', description, object_flags | 3, "
               u"config_keyword, minimum_id, imv_view_name) FROM tze.table_registry WHERE registration_id = ?");
    st.bind(static_cast<int32_t>(l.id));
    int status = st.fetch_one();
    if (status != 0 || st.int32(1) != 0) {
      db_clear_tze_error(conn);
      TZS_print_tzeerr(conn->errlog, 0, "Can't alter the registration entry for %U.\n", l.name.c_str());
    }
  }
  return 0;
}
}
