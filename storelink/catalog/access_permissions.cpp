// access_permissions.cpp: privilege masks from PostgreSQL's own privilege tests (has_table_privilege and
// has_any_column_privilege), which count PUBLIC, role membership and grant options as the server does. The
// table query is held on the connection between questions; names are always bound.
#include "catalog/access_permissions.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// The held table-privilege statement and the buffers it is bound to.
struct _DB_AccessQuery {
  // The handle sits inside the struct and holds the addresses of the fields below it, so the
  // record must stay at one address while the statement is held. A new question only rewrites
  // their contents.
  _DB_CliRecord rec;
  char16_t user[DB_NAME_OWNER_LEN];
  char16_t owner[DB_NAME_OWNER_LEN];
  char16_t table[DB_NAME_TABLE_LEN];
  SQLINTEGER mask;
  SQLINTEGER column_grants;
};

namespace {

// One row when the table exists and the grantee is a role: the table-level mask, and 1 when some column
// carries grants of its own.
const char16_t* const kTableQuery =
    u"SELECT (CASE WHEN has_table_privilege(g.oid, c.oid, 'SELECT') THEN 2 ELSE 0 END "
    u"| CASE WHEN has_table_privilege(g.oid, c.oid, 'UPDATE') THEN 4 ELSE 0 END "
    u"| CASE WHEN has_table_privilege(g.oid, c.oid, 'INSERT') THEN 8 ELSE 0 END "
    u"| CASE WHEN has_table_privilege(g.oid, c.oid, 'DELETE') THEN 16 ELSE 0 END)::int, "
    u"(EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    u"AND a.attacl IS NOT NULL))::int "
    u"FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_roles g ON g.rolname = ? "
    u"WHERE n.nspname = ? AND c.relname = ?";

// Asks about SELECT and UPDATE alone, so this query can add no bits but 2 and 4 to a mask.
const char16_t* const kColumnQuery =
    u"SELECT (CASE WHEN has_any_column_privilege(g.oid, c.oid, 'SELECT') THEN 2 ELSE 0 END "
    u"| CASE WHEN has_any_column_privilege(g.oid, c.oid, 'UPDATE') THEN 4 ELSE 0 END)::int "
    u"FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_roles g ON g.rolname = ? "
    u"WHERE n.nspname = ? AND c.relname = ?";

// A client-form name's exact form into a field of `cap` units (cut to fit).
void copy_exact(_DB_InstanceRecord* conn, char16_t* dst, const char16_t* src, size_t cap) {
  // The temporary string lives until the end of this statement, long enough for the copy. The last
  // unit is then zeroed, so a name cut at cap - 1 units still ends.
  TZS_wstrncpy(dst, db_name_exact(conn, src != nullptr ? src : u"").c_str(), cap - 1);
  dst[cap - 1] = 0;
}

// Prepares the held statement when it is not. 0 or the CLI code.
int prepare_held(_DB_InstanceRecord* conn, _DB_AccessQuery** out) {
  // A statement already held may still have an open cursor from a question that returned early, so
  // it is closed before it is executed again.
  if (conn->access_query != nullptr) {
    *out = conn->access_query;
    return db_cli_close(&(*out)->rec);
  }
  auto* q = static_cast<_DB_AccessQuery*>(std::calloc(1, sizeof(_DB_AccessQuery)));
  if (q == nullptr) return TZE_OUT_OF_SVMEM;
  // Stored on the connection before anything is prepared, so that db_get_access_info_clear can
  // release a half-built record when a later step fails.
  conn->access_query = q;
  *out = q;
  db_cli_init(conn, &q->rec);
  int status = db_cli_prepare_stmt(&q->rec, kTableQuery);
  // The binds follow the order of the question marks in kTableQuery: role, schema, table. Each
  // step runs only while status is 0, so the first failure is the one returned.
  if (status == 0) status = db_cli_bind_by_pos(&q->rec, SQL_C_WCHAR, SQL_WVARCHAR, 64, q->user, sizeof q->user, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(&q->rec, SQL_C_WCHAR, SQL_WVARCHAR, 64, q->owner, sizeof q->owner, nullptr);
  if (status == 0) status = db_cli_bind_by_pos(&q->rec, SQL_C_WCHAR, SQL_WVARCHAR, 160, q->table, sizeof q->table, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&q->rec, SQL_C_SLONG, &q->mask, sizeof q->mask, nullptr);
  if (status == 0) status = db_cli_define_by_pos(&q->rec, SQL_C_SLONG, &q->column_grants, sizeof q->column_grants, nullptr);
  // Set only once the prepare, the three binds and the two defines have all succeeded.
  if (status == 0) conn->access_query_initialized = 1;
  return status;
}

}  // namespace

extern "C" {

// Drops the held statement, and the next question prepares a new one. Calling it again, or with
// nothing held, does nothing.
void db_get_access_info_clear(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->access_query == nullptr) return;
  // The handle is freed first because it lives inside the record that the next line releases.
  db_cli_free(&conn->access_query->rec);
  std::free(conn->access_query);
  conn->access_query = nullptr;
  conn->access_query_initialized = 0;
}

// Binds the names as they are given, so they must already be exact. The result is added to *mask,
// which the caller must have set beforehand.
int db_execute_columns_permission_query(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table,
                                        const char16_t* user, int* mask) {
  if (conn == nullptr || owner == nullptr || table == nullptr || user == nullptr || mask == nullptr)
    return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.few_rows().prepare(kColumnQuery);
  st.bind(user).bind(owner).bind(table);
  int status = st.fetch_one();
  // With SELECT on the table and UPDATE on one column, the table query gives 2 and this query
  // gives 6, and 2 | 6 leaves 6.
  if (status == 0) *mask |= st.int32(1);
  // No row counts as success and leaves *mask as it was.
  return status == TZE_FINISHED ? 0 : status;
}

// Fills *mask for one table, with a null user meaning the session user. A missing table or an
// unknown role gives 0 with an empty mask, so callers must look at the mask to tell that no
// privilege is held.
int S_execute_permission_query(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t*,
                               const char16_t* owner, const char16_t* table, const char16_t* user, int* mask) {
  if (conn == nullptr || owner == nullptr || table == nullptr || mask == nullptr) return TZE_INVALID_POINTER;
  _DB_AccessQuery* q = nullptr;
  int status = prepare_held(conn, &q);
  if (status == 0) {
    // The bound buffers are filled before the execute, which reads them. They hold exact names,
    // which is also the form the column query needs further down.
    copy_exact(conn, q->user, user != nullptr ? user : conn->current_user, DB_NAME_OWNER_LEN);
    copy_exact(conn, q->owner, owner, DB_NAME_OWNER_LEN);
    copy_exact(conn, q->table, table, DB_NAME_TABLE_LEN);
    *mask = 0;
    q->mask = 0;
    q->column_grants = 0;
    status = db_cli_execute_stmt(&q->rec, 1);
    if (status == 0) status = db_cli_fetch(&q->rec);
    if (status == 0) {
      *mask = q->mask;
      if (q->column_grants != 0)
        status = db_execute_columns_permission_query(conn, q->owner, q->table, q->user, mask);
      // This return leaves the held cursor open; prepare_held closes it at the next question.
      if (status != 0) return TZE_DBMS_ERROR;  // the column query filled the extended error
    }
    if (status == TZE_FINISHED || status == TZE_NO_DATA) status = 0;
    if (status == 0) {
      db_cli_close(&q->rec);
      return 0;
    }
  }
  // When the record could not be allocated there is no handle to read an error from and nothing to
  // release.
  if (status == TZE_OUT_OF_SVMEM) return status;
  // The error goes to the stream if there is one, else to the connection. It must be taken from
  // the handle before the clear below frees it.
  if (stream != nullptr && q != nullptr)
    db_cli_set_stream_err(&q->rec, stream);
  else if (q != nullptr)
    db_cli_set_xerr(conn, &q->rec);
  // A failed statement is not kept, so the next question starts from a fresh prepare.
  db_get_access_info_clear(conn);
  TZS_print_tzeerr(conn->errlog, 0, "Error in S_execute_permission_query (%U)\n", table);
  return TZE_DBMS_ERROR;
}

namespace {

int access_for(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* user, const char16_t* table,
               int* mask) {
  if (conn == nullptr || user == nullptr || table == nullptr || mask == nullptr) return TZE_INVALID_POINTER;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], tab[DB_NAME_TABLE_LEN];
  // The user is the default owner, so a bare table name is looked up in that user's own schema.
  int status = db_parse_table_name(conn, table, user, database, owner, tab);
  if (status != 0) return status;
  // An owner gets the full mask, 30 (2 + 4 + 8 + 16), without a query, so this path does not test
  // whether the table exists.
  if (db_name_equal(conn, owner, user)) {
    *mask = DB_PRIV_OWNER;
    return 0;
  }
  *mask = 0;
  // Always from the catalogue, also while a layer iteration runs: its masks cover only its own layers'
  // tables, and any other table would read as no privilege at all.
  status = S_execute_permission_query(conn, stream, database, owner, tab, user, mask);
  if (status != 0) return status;
  // An empty mask becomes an error code here, for a missing table as well as for one without
  // grants.
  return *mask == 0 ? TZE_NO_PERMISSIONS : 0;
}

}  // namespace

int db_get_access_info_table(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table, int* mask) {
  // Checked here because current_user is read from conn before access_for can test it.
  if (conn == nullptr) return TZE_INVALID_POINTER;
  return access_for(conn, stream, conn->current_user, table, mask);
}

int db_get_user_access_info_table(_DB_InstanceRecord* conn, const char16_t* user, const char16_t* table, int* mask) {
  return access_for(conn, nullptr, user, table, mask);
}

// Answers for the session user. The first failing question ends the loop, and the masks after it
// are not written.
int S_get_bulk_permissions(_DB_InstanceRecord* conn, int count, const char16_t* const* owners,
                           const char16_t* const* tables, int* masks) {
  if (conn == nullptr || (count > 0 && (owners == nullptr || tables == nullptr || masks == nullptr)))
    return TZE_INVALID_POINTER;
  for (int i = 0; i < count; ++i) {
    masks[i] = 0;
    int first = i;
    // Looks back for the same owner and table, so a repeated pair costs no query. For s.sel,
    // u.mine, s.none, s.sel, entry 3 matches entry 0 and takes its mask.
    for (int k = 0; k < i && first == i; ++k)
      if (db_name_equal(conn, owners[k], owners[i]) && db_name_equal(conn, tables[k], tables[i])) first = k;
    if (first != i) {
      masks[i] = masks[first];
      continue;
    }
    if (db_name_equal(conn, owners[i], conn->current_user)) {
      masks[i] = DB_PRIV_OWNER;
      continue;
    }
    // A mask of 0 stays in the array as a plain answer; unlike access_for, no error is made of it.
    int status = S_execute_permission_query(conn, nullptr, nullptr, owners[i], tables[i], nullptr, &masks[i]);
    if (status != 0) return status;
  }
  return 0;
}
}
