// uuid_columns.cpp: a registered table's UUID column filled with new UUIDs, row by row with the connection's
// batch commits; a multiversion table's adds rows take the UUID of their business row, and rows that live in
// the adds table alone one new UUID per row id.
#include "catalog/uuid_columns.h"

#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "catalog_common.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_uuid.h"

namespace {

// The code of a failed statement: a missing table or column keeps its own, anything else is -51.
int dbms_code(int status) {
  if (status == TZE_TABLE_NOEXIST || status == TZE_ATTR_NOEXIST || status == TZE_DBMS_CONNECTION_LOST) return status;
  return TZE_DBMS_ERROR;
}

struct Names {
  std::u16string business, adds, rowid, column;
};

struct Generator {
  TZ_UUID_GENERATOR* gen = nullptr;
  ~Generator() { TZS_UUID_free_generator(gen); }
};

// Commits at the end of a pass; a failed commit keeps its code in the extended error and answers -51.
int commit_pass(_DB_InstanceRecord* conn) {
  int status = db_commit_ddlsql(conn);
  conn->op_counter = 0;
  if (status == 0) return 0;
  conn->xerr.code = status;
  return TZE_DBMS_ERROR;
}

// Gives each row id of `select` a new UUID in `target` (every row of that id), committing at the connection's
// autocommit interval and at the end.
int fill_new(_DB_InstanceRecord* conn, const Names& n, const std::u16string& select, const std::u16string& target) {
  Generator g;
  if (TZS_UUID_create_generator(&g.gen) != 0) return TZE_OUT_OF_CLMEM;
  std::vector<int32_t> ids;
  {
    db::Statement st(conn);
    st.prepare(select);
    int status = st.for_each_row([&] {
      ids.push_back(st.int32(1));
      return 0;
    });
    if (status != 0) return dbms_code(status);
  }
  db::Statement update(conn);
  update.prepare(u"UPDATE " + target + u" SET " + n.column + u" = ? WHERE " + n.rowid + u" = ?");
  char16_t uuid[48];
  for (int32_t id : ids) {
    int status = db_get_uuid(g.gen, 1, nullptr, uuid);
    if (status != 0) return status;
    update.reset();
    update.bind(static_cast<const char16_t*>(uuid)).bind(id);
    if ((status = update.execute()) != 0) return dbms_code(status);
    if (db_auto_commit_buffers(conn) == 1 && (status = db_commit_ddlsql(conn)) != 0) return dbms_code(status);
  }
  return commit_pass(conn);
}

}  // namespace

extern "C" {

int DB_table_populate_uuid_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column) {
  if (conn == nullptr || reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  if (reg->rowid_column[0] == 0) return TZE_ROWID_COLUMN_MISSING;
  char16_t name[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, name);
  DbTableName t;
  Names n;
  int status = db_catalog_table(conn, name, nullptr, &t);
  if (status == 0) status = db_catalog_identifier(conn, reg->rowid_column, &n.rowid);
  if (status == 0) status = db_catalog_identifier(conn, column, &n.column);
  if (status != 0) return status;
  n.business = t.sql;
  status = fill_new(conn, n, u"SELECT " + n.rowid + u" FROM " + n.business, n.business);
  if (status != 0 || (reg->object_flags & TZ_REG_MULTIVERSION) == 0) return status;

  char16_t adds[DB_SQL_NAME_LEN];
  if ((status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds)) != 0)
    return status;
  n.adds = adds;
  // Edits of business rows carry the business row's UUID; one statement, so nothing is left half done.
  db::Statement copy(conn);
  copy.prepare(u"UPDATE " + n.adds + u" a SET " + n.column + u" = b." + n.column + u" FROM " + n.business +
               u" b WHERE a." + n.rowid + u" = b." + n.rowid);
  if ((status = copy.execute()) != 0) return dbms_code(status);
  if ((status = commit_pass(conn)) != 0) return status;
  return fill_new(conn, n,
                  u"SELECT DISTINCT " + n.rowid + u" FROM " + n.adds + u" WHERE " + n.rowid + u" NOT IN (SELECT " +
                      n.rowid + u" FROM " + n.business + u")",
                  n.adds);
}
}
