// table_grants.cpp: the table list of a user, privilege masks by grantee, and GRANT / REVOKE of table
// privileges. Grants are read from the tables' access lists (aclexplode) and PostgreSQL's privilege tests,
// which count PUBLIC and role membership as the server does; every name is bound or quoted.
#include "catalog/table_grants.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/access_permissions.h"
#include "catalog_common.h"
#include "core/error_report.h"
#include "core/name_compare.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kWritePrivileges = DB_PRIV_UPDATE | DB_PRIV_INSERT | DB_PRIV_DELETE;
constexpr int kAllPrivileges = DB_PRIV_SELECT | kWritePrivileges;

// The user's own tables (those of its schema) and the tables granted to it, to PUBLIC or to one of its roles,
// without the server's schemas, extension members (PostGIS's tables and views), the instance's system tables
// and the work tables of the instance's users. Parameters: user, filter mask, user.
const char16_t* const kListQuery =
    u"SELECT n.nspname, c.relname FROM pg_catalog.pg_class c "
    u"JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    u"LEFT JOIN pg_catalog.pg_roles r ON r.rolname = ? "
    u"CROSS JOIN LATERAL (SELECT count(*) AS k, "
    u"  coalesce(bool_or(a.privilege_type = 'SELECT'), false) AS s, "
    u"  coalesce(bool_or(a.privilege_type = 'UPDATE'), false) AS u, "
    u"  coalesce(bool_or(a.privilege_type = 'INSERT'), false) AS i, "
    u"  coalesce(bool_or(a.privilege_type = 'DELETE'), false) AS d "
    u"  FROM aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a "
    u"  WHERE CASE WHEN a.grantee = 0 THEN true WHEN r.oid IS NULL THEN false "
    u"  ELSE pg_has_role(r.oid, a.grantee, 'MEMBER') END) g "
    u"CROSS JOIN (SELECT ?::int AS f) p "
    u"WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') "
    u"AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    u"AND n.nspname NOT LIKE 'pg\\_temp\\_%' "
    u"AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = 'pg_catalog.pg_class'::regclass "
    u"  AND e.objid = c.oid AND e.deptype = 'e') "
    u"AND c.relname NOT IN ('bld_registered', 'bldi_provided', 'bldi_required', 'tz_views') "
    u"AND c.relname NOT LIKE 'tze\\_%' AND c.relname NOT LIKE '%\\_tze\\_logfiles' "
    u"AND c.relname NOT LIKE '%\\_tze\\_logfile\\_data' AND c.relname NOT LIKE '%\\_tze\\_logfile\\_id\\_generator' "
    u"AND c.relname NOT LIKE '%tze\\_logdata%' AND c.relname NOT LIKE '%tze\\_logfile\\_lid\\_gen' "
    u"AND c.relname NOT LIKE '%keyset\\_%' "
    u"AND NOT (n.nspname = 'tze' AND c.relname IN ('column_registry', 'compress_log', 'current_state_lineage', "
    u"  'dbtune', 'gcdrules', 'geometry_columns', 'kds_tables_last_modified', 'layers', 'layer_locks', "
    u"  'lineages_modified', 'locators', "
    u"  'metadata', 'mvtables_modified', 'object_locks', 'process_information', 'raster_columns', "
    u"  'server_config', 'spatial_references', 'spatial_ref_sys', 'states', 'state_lineages', 'state_locks', "
    u"  'tables_modified', 'table_locks', 'table_registry', 'version', 'versions')) "
    u"AND (n.nspname = ? OR (g.k > 0 AND (p.f & 2 = 0 OR g.s) AND (p.f & 4 = 0 OR g.u) AND (p.f & 8 = 0 OR g.i) "
    u"  AND (p.f & 16 = 0 OR g.d))) "
    u"ORDER BY 1, 2";

// The mask PUBLIC holds on owner.table: its table grants and its column-level select and update grants.
const char16_t* const kPublicQuery =
    u"SELECT (CASE WHEN has_table_privilege('public', c.oid, 'SELECT') THEN 2 ELSE 0 END "
    u"| CASE WHEN has_table_privilege('public', c.oid, 'UPDATE') THEN 4 ELSE 0 END "
    u"| CASE WHEN has_table_privilege('public', c.oid, 'INSERT') THEN 8 ELSE 0 END "
    u"| CASE WHEN has_table_privilege('public', c.oid, 'DELETE') THEN 16 ELSE 0 END "
    u"| CASE WHEN has_any_column_privilege('public', c.oid, 'SELECT') THEN 2 ELSE 0 END "
    u"| CASE WHEN has_any_column_privilege('public', c.oid, 'UPDATE') THEN 4 ELSE 0 END)::int "
    u"FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    u"WHERE n.nspname = ? AND c.relname = ?";


// 0 when owner.table is a table or view, -37 when not, -51.
int table_exists(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      u"WHERE n.nspname = ? AND c.relname = ? AND c.relkind IN ('r', 'p', 'v', 'm', 'f')");
  st.bind(owner).bind(table);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_TABLE_NOEXIST;
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

// The privilege list of a GRANT or REVOKE in the given order of the mask's bits.
std::u16string privilege_list(int mask, const int (&order)[4]) {
  std::u16string list;
  for (int bit : order) {
    if ((mask & bit) == 0) continue;
    if (!list.empty()) list += u", ";
    list += bit == DB_PRIV_SELECT ? u"SELECT" : bit == DB_PRIV_UPDATE ? u"UPDATE" : bit == DB_PRIV_INSERT ? u"INSERT"
                                                                                                         : u"DELETE";
  }
  return list;
}

// The privileges the session user may grant or revoke on the table: all for a superuser or the owner (or a
// member of the owner role), else those granted to it (or to a role whose privileges it has) with grant option.
// The access list is read from pg_class itself, so a grant committed by another session counts at once. 0 with
// *grantable, -37 when there is no such table, -51.
int grantable_mask(_DB_InstanceRecord* conn, const std::u16string& table, int* grantable) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT CASE WHEN r.rolsuper OR pg_has_role(c.relowner, 'USAGE') THEN 30 ELSE coalesce((SELECT "
      u"bit_or(CASE a.privilege_type WHEN 'SELECT' THEN 2 WHEN 'UPDATE' THEN 4 WHEN 'INSERT' THEN 8 "
      u"WHEN 'DELETE' THEN 16 ELSE 0 END) FROM aclexplode(c.relacl) a WHERE a.is_grantable AND a.grantee <> 0 "
      u"AND pg_has_role(a.grantee, 'USAGE')), 0) END "
      u"FROM pg_catalog.pg_class c, pg_catalog.pg_roles r WHERE c.oid = to_regclass(?) AND r.rolname = current_user");
  st.bind(table);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_TABLE_NOEXIST;
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  *grantable = st.int32(1);
  return 0;
}

// The privileges the table's access list gives `who` itself (a quoted role name, or PUBLIC), whoever granted
// them. 0 with *held, or -51.
int held_directly(_DB_InstanceRecord* conn, const std::u16string& table, const std::u16string& who, int* held) {
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT coalesce(bit_or(CASE a.privilege_type WHEN 'SELECT' THEN 2 WHEN 'UPDATE' THEN 4 WHEN 'INSERT' THEN 8 "
      u"WHEN 'DELETE' THEN 16 ELSE 0 END), 0)::int FROM pg_catalog.pg_class c "
      u"CROSS JOIN LATERAL aclexplode(c.relacl) a "
      u"WHERE c.oid = to_regclass(?) AND a.grantee = coalesce(to_regrole(?)::oid, 0::oid)");
  st.bind(table).bind(who);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  *held = st.int32(1);
  return 0;
}

// 1 in *wanted when the table's schema has the form a session gives a login's own schema (named for the login and
// owned by it) and the session user acts for that login, so that a table grant may give USAGE on it as well; else
// 0. 0, or -51.
int own_schema_usage_wanted(_DB_InstanceRecord* conn, const DbTableName& t, int* wanted) {
  *wanted = 0;
  db::Statement st(conn);
  st.few_rows().prepare(
      u"SELECT (r.rolname = n.nspname AND pg_has_role(n.nspowner, 'USAGE'))::int FROM pg_catalog.pg_namespace n "
      u"JOIN pg_catalog.pg_roles r ON r.oid = n.nspowner WHERE n.nspname = ?");
  st.bind(t.owner);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  *wanted = st.int32(1);
  return 0;
}

// GRANT (grant 1) or REVOKE of exactly the mask's privileges.
int alter_privileges(_DB_InstanceRecord* conn, const char16_t* table, int mask, int grant_option,
                     const char16_t* grantee, bool grant) {
  if (conn == nullptr || table == nullptr || grantee == nullptr) return TZE_INVALID_POINTER;
  if ((mask & kAllPrivileges) == 0) return TZE_INVALID_PARAM_VALUE;
  DbTableName t;
  std::u16string who;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status == 0) status = db_catalog_grantee(conn, grantee, &who);
  if (status != 0) return status;
  // The server answers a grant or revoke the session user may not make with a warning and changes nothing:
  // ask first, so the refusal is not reported as done.
  int grantable = 0;
  if ((status = grantable_mask(conn, t.sql, &grantable)) != 0) return status;
  if ((mask & kAllPrivileges & ~grantable) != 0) return TZE_INVALID_GRANT_REVOKE;
  static const int kGrantOrder[4] = {DB_PRIV_UPDATE, DB_PRIV_INSERT, DB_PRIV_DELETE, DB_PRIV_SELECT};
  static const int kRevokeOrder[4] = {DB_PRIV_SELECT, DB_PRIV_UPDATE, DB_PRIV_INSERT, DB_PRIV_DELETE};
  if (grant) {
    std::u16string sql = u"GRANT " + privilege_list(mask, kGrantOrder) + u" ON " + t.sql + u" TO " + who;
    if (grant_option) sql += u" WITH GRANT OPTION";
    int usage = 0;
    if ((status = own_schema_usage_wanted(conn, t, &usage)) != 0) return status;
    if (usage == 0) {
      status = db_execute_permission_stmt(conn, sql.c_str(), 0);
      return status == TZE_NO_PERMISSIONS ? TZE_INVALID_GRANT_REVOKE : status;
    }
    // A right on a table of a login's own schema gives nothing without USAGE on the schema, which that schema
    // gives nobody: both grants go in one transaction. A revoke leaves USAGE, which reaches nothing alone.
    if ((status = db_commit_ddlsql(conn)) != 0) return status;
    status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
    if (status == 0) {
      const std::u16string schema_grant = u"GRANT USAGE ON SCHEMA " + t.schema_sql + u" TO " + who;
      status = db_execute_ddlsql(conn, schema_grant.c_str(), 1, DB_DDL_NO_COMMIT);
    }
    if (status == 0) return db_commit_ddlsql(conn);
    db_rollback_ddlsql(conn);
    return status == TZE_NO_PERMISSIONS ? TZE_INVALID_GRANT_REVOKE : status;
  }
  // The server revokes only what the revoking side granted: a privilege another grantor gave stays, without an
  // error. The REVOKE and the look after it are one transaction, undone when a privilege stays; work pending
  // before is committed first, as the statement's own commit always did.
  if ((status = db_commit_ddlsql(conn)) != 0) return status;
  const std::u16string sql = u"REVOKE " + privilege_list(mask, kRevokeOrder) + u" ON " + t.sql + u" FROM " + who;
  status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_NO_COMMIT);
  int held = 0;
  if (status == 0) status = held_directly(conn, t.sql, who, &held);
  if (status == 0 && (held & mask) != 0) status = TZE_NO_PERMISSIONS;
  if (status == 0) return db_commit_ddlsql(conn);
  db_rollback_ddlsql(conn);
  return status == TZE_NO_PERMISSIONS ? TZE_INVALID_GRANT_REVOKE : status;
}

// The mask `user` holds on the table (see S_get_permissions).
int permissions_of(_DB_InstanceRecord* conn, const char16_t* user, const DbTableName& t, int* mask) {
  *mask = 0;
  const std::u16string who = db_name_exact(conn, user != nullptr ? user : u"");
  if (who == t.owner) {
    *mask = DB_PRIV_OWNER;
    return table_exists(conn, t.owner, t.table);
  }
  if (who != u"public")
    return S_execute_permission_query(conn, nullptr, t.database, db_name_client(t.owner).c_str(),
                                      db_name_client(t.table).c_str(), user, mask);
  db::Statement st(conn);
  st.few_rows().prepare(kPublicQuery);
  st.bind(t.owner).bind(t.table);
  int status = st.fetch_one();
  if (status == 0) *mask = st.int32(1);
  if (status == TZE_FINISHED) status = 0;
  return status == 0 || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

}  // namespace

int db_catalog_revoke(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee, int held) {
  if (mask == 0) return 0;
  // Select goes last: a grantee that keeps a write privilege keeps reading.
  if ((mask & DB_PRIV_SELECT) != 0 && (held & kWritePrivileges & ~mask) != 0) mask &= ~DB_PRIV_SELECT;
  if ((mask & kAllPrivileges) == 0) return TZE_REVOKE_WRITE_FIRST;
  return db_table_revoke_access(conn, table, mask, grantee);
}

extern "C" {

int S_is_support_table(const char16_t* name) {
  if (name == nullptr) return 0;
  switch (name[0]) {
    case u'a': case u'b': case u'd': case u'i': case u'l':
    case u'A': case u'B': case u'D': case u'I': case u'L': {
      const char16_t* p = name + 1;
      while (*p >= u'0' && *p <= u'9') ++p;
      if (*p == 0) return 1;
      break;
    }
    default: break;
  }
  static const char* const kPrefixes[] = {"tze_xml_doc", "tze_xml_idx", "tze_tze_logfile_pool", "tze_tze_logpool_"};
  for (const char* prefix : kPrefixes)
    if (TZS_wa_strncasecmp(name, prefix, std::strlen(prefix)) == 0) return 1;
  return 0;
}

int DB_table_list(_DB_InstanceRecord* conn, int filter, const char16_t* user, int* count, char16_t*** names) {
  if (conn == nullptr || user == nullptr || count == nullptr || names == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *names = nullptr;
  db_clear_tze_error(conn);
  const std::u16string who = db_name_exact(conn, user);
  db::Statement st(conn);
  st.prepare(kListQuery);
  st.bind(who).bind(int32_t(filter & kAllPrivileges)).bind(who);
  std::vector<char16_t*> list;
  bool out_of_memory = false;
  int status = st.for_each_row([&] {
    std::u16string owner = st.text(1), table = st.text(2);
    if (S_is_support_table(table.c_str())) return 0;
    auto* name = static_cast<char16_t*>(std::calloc(DB_QUALIFIED_NAME_LEN, sizeof(char16_t)));
    if (name == nullptr) {
      out_of_memory = true;
      return 1;
    }
    // The names a client reads back in its next request: their client form.
    DB_table_make_name(conn->database_name, db_name_client(owner).c_str(), db_name_client(table).c_str(), name);
    list.push_back(name);
    return 0;
  });
  if (out_of_memory || status != 0) {
    for (char16_t* n : list) std::free(n);
    if (out_of_memory) return TZE_OUT_OF_SVMEM;
    TZS_print_tzeerr(conn->errlog, 1, "DB_table_list: %d, %U\nDB_table_list: %U\n", int(conn->xerr.native_code),
                     st.record()->sqlstate, conn->xerr.message);
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  if (list.empty()) return 0;
  *names = static_cast<char16_t**>(std::malloc(list.size() * sizeof(char16_t*)));
  if (*names == nullptr) {
    for (char16_t* n : list) std::free(n);
    return TZE_OUT_OF_SVMEM;
  }
  std::copy(list.begin(), list.end(), *names);
  *count = int(list.size());
  return 0;
}

int S_get_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask) {
  if (conn == nullptr || user == nullptr || table == nullptr || mask == nullptr) return TZE_INVALID_POINTER;
  *mask = 0;
  DbTableName t;
  int status = db_catalog_table(conn, table, user, &t);
  return status != 0 ? status : permissions_of(conn, user, t, mask);
}

int DB_table_get_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask) {
  return S_get_permissions(conn, user, table, mask);
}

int DB_table_get_grantee_permissions(_DB_InstanceRecord* conn, const char16_t* grantee, const char16_t* table,
                                     int* mask) {
  return S_get_permissions(conn, grantee, table, mask);
}

int db_table_get_granted_permissions(_DB_InstanceRecord* conn, const char16_t* grantee, const char16_t* table,
                                     int* mask) {
  return S_get_permissions(conn, grantee, table, mask);
}

int DB_table_get_user_permissions(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table,
                                  int* mask) {
  if (conn == nullptr || user == nullptr || table == nullptr || mask == nullptr) return TZE_INVALID_POINTER;
  *mask = 0;
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  const std::u16string owner = db_name_client(t.owner);
  if (db_name_exact(conn, user) == t.owner) {
    status = table_exists(conn, t.owner, t.table);
    if (status == 0) *mask = DB_PRIV_OWNER;
    return status;
  }
  status = S_execute_permission_query(conn, nullptr, t.database, owner.c_str(), db_name_client(t.table).c_str(), user,
                                      mask);
  if (status != 0 || *mask == 0) {
    *mask = 0;
    return status;
  }
  int raster_id = 0;
  status = db_catalog_raster_column(conn, t.owner, t.table, nullptr, &raster_id, nullptr);
  if (status == TZE_RASTER_COLUMN_NOEXIST) return 0;
  if (status != 0) return status;
  // The raster's pixels live in its block table: what the user may do there narrows the mask. Nothing held
  // there (or no block table) leaves the mask as it is.
  std::string block = "tze_blk_" + std::to_string(raster_id);
  int block_mask = 0;
  status = S_execute_permission_query(conn, nullptr, t.database, owner.c_str(),
                                      std::u16string(block.begin(), block.end()).c_str(), user, &block_mask);
  if (status != 0) {
    *mask = 0;
    return status;
  }
  if (block_mask != 0) *mask &= block_mask;
  return 0;
}

int db_execute_permission_stmt(_DB_InstanceRecord* conn, const char16_t* stmt, int ignore_failure) {
  if (conn == nullptr || stmt == nullptr) return TZE_INVALID_POINTER;
  int status = db_execute_ddlsql(conn, stmt, 1, DB_DDL_COMMIT);
  return ignore_failure ? 0 : status;
}

int DB_table_grant_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, int grant_option,
                          const char16_t* grantee) {
  if ((mask & kWritePrivileges) != 0) mask |= DB_PRIV_SELECT;
  return db_table_grant_access(conn, table, mask, grant_option, grantee);
}

int db_table_grant_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, int grant_option,
                          const char16_t* grantee) {
  return alter_privileges(conn, table, mask, grant_option, grantee, true);
}

int DB_table_revoke_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee) {
  if (conn == nullptr || table == nullptr || grantee == nullptr) return TZE_INVALID_POINTER;
  if (mask == 0) return 0;
  DbTableName t;
  int status = db_catalog_table(conn, table, nullptr, &t);
  if (status != 0) return status;
  int held = 0;
  if ((status = permissions_of(conn, grantee, t, &held)) != 0) return status;
  return db_catalog_revoke(conn, table, mask, grantee, held);
}

int db_table_revoke_access(_DB_InstanceRecord* conn, const char16_t* table, int mask, const char16_t* grantee) {
  return alter_privileges(conn, table, mask, 0, grantee, false);
}
}
