// multiversion_common.cpp: what the versioning, view and delta-index code share (multiversion_internal.h): a
// registration's table names, its layer and keyword's storage clauses, one committed DDL statement, grantees and
// the list of registrations. It calls none of the other multiversion_*.cpp files.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "catalog/table_drop.h"
#include "core/common_records.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "multiversion_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

namespace dbmv {

U16 num(long long v) {
  std::string s = std::to_string(v);
  // Copying char by char is enough, because the text of a number holds only ASCII digits and
  // perhaps a minus sign.
  return U16(s.begin(), s.end());
}

U16 ascii_lower(U16 s) {
  // Only A to Z change, whatever the locale; an accented capital stays as it is.
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

int grantee_of(_DB_InstanceRecord* conn, const char16_t* user, U16* out) {
  if (TZS_wstrcasecmp(user, u"public") == 0) {
    *out = u"PUBLIC";
    return 0;
  }
  char16_t buf[DB_SQL_NAME_LEN];
  // A name that cannot be made an identifier leaves *out untouched and hands its status back.
  int status = db_sql_identifier(conn, user, 1, buf, DB_SQL_NAME_LEN);
  if (status == 0) *out = buf;
  return status;
}

// Rows are appended to whatever *out already holds, and those read before a failing scan step stay
// in it.
int all_registrations(_DB_InstanceRecord* conn, std::vector<_TZ_Registration>* out) {
  _TZ_Registration reg;
  // start is 1 for the first call and 0 afterwards, so one scan carries on instead of beginning
  // again.
  for (int start = 1;; start = 0) {
    int status = DB_registration_scan(conn, start, &reg);
    if (status == TZE_FINISHED) return 0;
    if (status != 0) return status;
    out->push_back(reg);
  }
}

// Registration 7 gives a7 and d7. Each table gets two spellings: one to put into SQL text, one for
// the catalog calls that take a table name. After a failure n may be partly filled.
int names_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Names* n) {
  n->id = num(reg->registration_id);
  char16_t buf[DB_SQL_NAME_LEN];
  // These strings must outlive the loop, since parts keeps pointers into them.
  const U16 adds = u"a" + n->id, deletes = u"d" + n->id;
  struct {
    const char16_t* table;
    U16* client;
    U16* sql;
  } parts[] = {{reg->table_name, &n->business, &n->business_sql},
               {adds.c_str(), &n->adds, &n->adds_sql},
               {deletes.c_str(), &n->deletes, &n->deletes_sql}};
  for (auto& p : parts) {
    int status = db_sql_table_name(conn, reg->database_name, reg->owner, p.table, buf, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    *p.sql = buf;
    char16_t client[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg->database_name, reg->owner, p.table, client);
    *p.client = client;
  }
  int status = db_sql_identifier(conn, reg->owner, 1, buf, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  n->owner_sql = buf;
  return 0;
}

int ddl(_DB_InstanceRecord* conn, const U16& sql, int report) {
  return db_execute_ddlsql(conn, sql.c_str(), report, DB_DDL_COMMIT);
}

void drop_quietly(_DB_InstanceRecord* conn, const U16& table) {
  // Holds the connection's error record across the drop, whose own status is ignored, so a cleanup
  // does not hide the error that led to it.
  KeepXerr keep(conn);
  DB_table_drop(conn, table.c_str());
}

int layer_config(_DB_InstanceRecord* conn, const _TZ_Registration* reg, std::unique_ptr<_DB_LayerConfigRecord>* out) {
  *out = std::make_unique<_DB_LayerConfigRecord>();
  std::memset(out->get(), 0, sizeof(_DB_LayerConfigRecord));
  // No keyword is a success with an all-zero record.
  if (reg->config_keyword[0] == 0) return 0;
  int status = db_read_layer_config(conn, out->get(), reg->config_keyword);
  if (status != 0) return status;
  // A keyword can be read and still be refused: marker 99 fails, 100 passes.
  return (*out)->marker < 100 ? TZE_INVALID_LAYER_KEYWORD : 0;
}

// The store lets only clauses this server takes through its check, so they may be appended.
U16 storage(const char16_t* clause) { return clause != nullptr && clause[0] != 0 ? u" " + U16(clause) : U16(); }

// names_of must have filled n first, as the lookup goes by its unquoted business name.
int layer_of(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const Names& n, _DB_LayerRecord** layer) {
  *layer = nullptr;
  return DB_layer_get_info_by_table_name(conn, nullptr, n.business.c_str(), u"", reg->owner, layer);
}

}  // namespace dbmv
