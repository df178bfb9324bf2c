// table_copy.cpp: the copy of a table's grants (its access list), B-tree indexes, column defaults and check
// constraints onto another table, each read from the catalogue by the source's owner and name.
#include "catalog/table_copy.h"

#include <string>
#include <vector>

#include "catalog_common.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// The table privileges a grant can carry; an access list holds nothing else for a table.
bool known_privilege(const std::u16string& p) {
  // The match is exact and case-sensitive. A word that passes goes unquoted into the GRANT text,
  // and a row with any other word is dropped without an error.
  static const char16_t* const kWords[] = {u"SELECT", u"INSERT", u"UPDATE", u"DELETE",
                                           u"TRUNCATE", u"REFERENCES", u"TRIGGER"};
  for (const char16_t* w : kWords)
    if (p == w) return true;
  return false;
}

// One grantee's privileges on the source: those it may pass on and the others.
struct Grant {
  // Either a role's exact catalogue name or the word public, which stands for everyone.
  std::u16string grantee;
  // Kept apart because WITH GRANT OPTION applies to a whole GRANT statement, so a grantee with
  // both sorts needs two.
  std::vector<std::u16string> with_option, without_option;
};

// SELECT and UPDATE give "SELECT, UPDATE". An empty list gives empty text, which no GRANT accepts,
// so callers test for that first.
std::u16string joined(const std::vector<std::u16string>& words) {
  std::u16string s;
  for (const std::u16string& w : words) s += (s.empty() ? u"" : u", ") + w;
  return s;
}

// Whether the catalogue's (exact) index name is one of the caller's (client-form) names.
bool listed(_DB_InstanceRecord* conn, const std::u16string& name, const char16_t (*list)[TZ_INDEX_NAME_LEN],
            int count) {
  // A null list or a zero count matches nothing. Each entry is converted before comparing, so
  // PARCELS_ID from the caller finds the index stored as parcels_id.
  for (int i = 0; list != nullptr && i < count; ++i)
    if (db_name_exact(conn, list[i]) == name) return true;
  return false;
}

// The two tables of a copy. 0, -65, or the naming codes.
int source_and_target(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target, DbTableName* from,
                      DbTableName* to) {
  // The source is resolved first and the target only if that succeeds, so callers must not use
  // either result after a nonzero status.
  if (conn == nullptr || source == nullptr || target == nullptr) return TZE_INVALID_POINTER;
  int status = db_catalog_table(conn, source, nullptr, from);
  return status != 0 ? status : db_catalog_table(conn, target, nullptr, to);
}

}  // namespace

extern "C" {

int db_table_duplicate_grants(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target, void*) {
  DbTableName from, to;
  int status = source_and_target(conn, source, target, &from, &to);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(
      u"SELECT CASE WHEN a.grantee = 0 THEN 'public' ELSE pg_get_userbyid(a.grantee) END, a.privilege_type, "
      u"a.is_grantable::int FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"CROSS JOIN LATERAL aclexplode(c.relacl) a "
      u"WHERE n.nspname = ? AND c.relname = ? AND a.grantee <> c.relowner ORDER BY 1, 2");
  // Binding the owner as well as the name keeps out a table of the same name in another schema.
  st.bind(from.owner).bind(from.table);
  std::vector<Grant> grants;
  status = st.for_each_row([&] {
    std::u16string grantee = st.text(1), privilege = st.text(2);
    if (!known_privilege(privilege)) return 0;
    // The query sorts by grantee, so one grantee's rows are adjacent and comparing with the last
    // entry is enough. Without that order a grantee would be split over several entries.
    if (grants.empty() || grants.back().grantee != grantee) grants.push_back({grantee, {}, {}});
    (st.int32(3) != 0 ? grants.back().with_option : grants.back().without_option).push_back(privilege);
    return 0;
  });
  // A lost connection keeps its own code so that the caller can tell it apart; other read failures
  // become the general database error.
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  for (const Grant& g : grants) {
    std::u16string who;
    // A role name read from the catalogue is quoted as it stands; PUBLIC is the keyword.
    if (g.grantee == u"public") {
      who = u"PUBLIC";
    } else {
      who = db_sql_quote(g.grantee);
      // An empty result means the name could not be quoted. The copy stops here, and grants
      // already made to earlier grantees stay.
      if (who.empty()) return TZE_INVALID_IDENTIFIER;
    }
    if (!g.with_option.empty()) {
      status = db_execute_ddlsql(
          conn, (u"GRANT " + joined(g.with_option) + u" ON " + to.sql + u" TO " + who + u" WITH GRANT OPTION").c_str(),
          1, DB_DDL_COMMIT);
      if (status != 0) return status;
    }
    if (!g.without_option.empty()) {
      status = db_execute_ddlsql(conn, (u"GRANT " + joined(g.without_option) + u" ON " + to.sql + u" TO " + who).c_str(),
                                 1, DB_DDL_COMMIT);
      if (status != 0) return status;
    }
  }
  return 0;
}

int db_table_duplicate_indexes(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target,
                               const char16_t (*skip)[TZ_INDEX_NAME_LEN], int skip_count, int unique_allowed,
                               const char16_t (*keep)[TZ_INDEX_NAME_LEN], int keep_count, const char16_t* keyword,
                               int kind) {
  // Kind picks the naming rule below, 1 for adds and 3 for history. It is tested before the
  // pointers, so a bad kind is reported even with a null connection.
  if (kind != 1 && kind != 3) return TZE_INVALID_PARAM_VALUE;
  DbTableName from, to;
  int status = source_and_target(conn, source, target, &from, &to);
  if (status != 0) return status;
  std::vector<DbIndexRows> indexes;
  if ((status = db_catalog_read_indexes(conn, from.owner, from.table, false, &indexes)) != 0) return status;
  for (DbIndexRows& ix : indexes) {
    // Skipping comes before the uniqueness test, so a skipped unique index never causes a refusal.
    if (listed(conn, ix.name, skip, skip_count)) continue;
    // The refusal comes in mid-loop: indexes created in earlier rounds remain, and a later call
    // passes over them as existing.
    if (ix.unique && !unique_allowed && !listed(conn, ix.name, keep, keep_count)) return TZE_MV_UNIQUE_INDEX;
    char16_t derived[DB_SQL_NAME_LEN];
    // For kind 1, parcels_id becomes parcels_id_a. For kind 3,
    // parcels_name_area_index_with_a_long_name is cut to 28 units and becomes
    // parcels_name_area_index_with_h.
    status = kind == 1 ? db_make_adds_index_name(ix.name.c_str(), derived)
                       : db_make_history_index_name(ix.name.c_str(), derived);
    if (status != 0) return status;
    // Saved before the name is overwritten, because the log message below names both indexes.
    const std::u16string source_name = ix.name;
    // The target may hold several versions of a row: its copies never enforce uniqueness.
    ix.name = derived;
    ix.unique = 0;
    for (std::u16string& c : ix.columns) c = db_name_client(c);
    status = db_catalog_create_index(conn, to, ix, false, keyword, kind, target);
    // A taken name is not a failure, which lets the copy be repeated. The existing index's
    // definition is not compared with the source's.
    if (status == TZE_INDEX_EXISTS) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "Unable to duplicate index %U for table %U onto table %U because index %U already exists.\n",
                       source_name.c_str(), source, target, derived);
      continue;
    }
    if (status != 0) return status;
  }
  return 0;
}

int db_table_duplicate_default_values(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target) {
  DbTableName from, to;
  int status = source_and_target(conn, source, target, &from, &to);
  if (status != 0) return status;
  std::vector<DbColumnDefault> defaults;
  if ((status = db_catalog_read_defaults(conn, from.owner, from.table, &defaults)) != 0) return status;
  for (const DbColumnDefault& d : defaults) {
    std::u16string column;
    // The exact column name goes to client form and then to the identifier text that the statement
    // needs.
    if ((status = db_catalog_identifier(conn, db_name_client(d.column).c_str(), &column)) != 0) return status;
    // The expression is the server's own text of the source's default.
    status = db_execute_ddlsql(
        conn, (u"ALTER TABLE " + to.sql + u" ALTER COLUMN " + column + u" SET DEFAULT " + d.expression).c_str(), 1,
        DB_DDL_COMMIT);
    // A target lacking the column ends here; defaults set before it stay.
    if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  return 0;
}

int db_table_duplicate_check_constraints(_DB_InstanceRecord* conn, const char16_t* source, const char16_t* target) {
  DbTableName from, to;
  int status = source_and_target(conn, source, target, &from, &to);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(
      u"SELECT pg_get_constraintdef(k.oid) FROM pg_catalog.pg_constraint k "
      u"JOIN pg_catalog.pg_class c ON c.oid = k.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"WHERE n.nspname = ? AND c.relname = ? AND k.contype = 'c' ORDER BY k.oid");
  st.bind(from.owner).bind(from.table);
  std::vector<std::u16string> checks;
  // All definitions are collected before the first ALTER TABLE, so the query is finished when the
  // target is changed.
  status = st.for_each_row([&] {
    checks.push_back(st.text(1));
    return 0;
  });
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  for (const std::u16string& check : checks) {
    // The definition is the server's own text ("CHECK (…)").
    status = db_execute_ddlsql(conn, (u"ALTER TABLE " + to.sql + u" ADD " + check).c_str(), 0, DB_DDL_COMMIT);
    if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  return 0;
}
}
