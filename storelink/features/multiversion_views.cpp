// multiversion_views.cpp: the multiversion view, which reads a versioned table as it stands in the lineage the
// session chose (its rows of tze.current_state_lineage, under the key tze.set_current_version gave the
// connection: backend pid and start); stored routines made with
// a replace-on-exists rule; GRANT and REVOKE statements on one object.
#include <cstdlib>
#include <cstring>

#include "catalog/table_describe.h"
#include "core/common_records.h"
#include "core/db_stream.h"
#include "core/error_maps.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "features/clause_helpers.h"
#include "features/multiversion.h"
#include "multiversion_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_format.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/registry.h"

using namespace dbmv;

namespace {

// A lineage test: the state `column` holds is one of the session's lineage (only positive ids count). The
// session's key is the one tze.set_current_version set; a connection that chose no version has none and reads
// the base table, whatever rows another backend of its pid left behind.
U16 in_lineage(const U16& column) {
  return u" EXISTS (SELECT 1 FROM tze.current_state_lineage l WHERE l.lineage_id = " + column +
         u" AND l.lineage_id > 0 AND l.appid = current_setting('tze.lineage_key', true)) ";
}

int append(_DB_SQLString* sql, const U16& piece) { return db_SQLstring_concatW(sql, piece.c_str()); }

int view_statement(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t** names, int count,
                   _DB_SQLString* sql) {
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  char16_t view[DB_SQL_NAME_LEN];
  status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->imv_view_name, view, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  const U16 rowid = db_sql_quote(reg->rowid_column);
  if (rowid.empty()) return TZE_NO_ROWID_COLUMN;
  _SV_StateSelectTable entry;
  std::memset(&entry, 0, sizeof entry);
  entry.column_names = names;
  entry.column_count = count;
  status = append(sql, u" CREATE VIEW " + U16(view) + u" ( ");
  if (status == 0) status = S_add_column_list(conn, nullptr, &entry, u" ", sql);
  // A business row is visible unless the session's lineage deleted it from the base state.
  if (status == 0) status = append(sql, u" ) AS  SELECT ");
  if (status == 0) status = S_add_column_list(conn, nullptr, &entry, u"b", sql);
  if (status == 0)
    status = append(sql, u" FROM " + n.business_sql + u" b WHERE NOT EXISTS ( SELECT 1 FROM " + n.deletes_sql +
                             u" d WHERE d.tze_state_id = 0 AND " + in_lineage(u"d.deleted_at") + u" AND b." + rowid +
                             u" = d.tze_deletes_row_id) ");
  // An adds row is visible when its state is in the lineage and the lineage did not delete it.
  if (status == 0) status = append(sql, u" UNION ALL  SELECT ");
  if (status == 0) status = S_add_column_list(conn, nullptr, &entry, u"a", sql);
  if (status == 0)
    status = append(sql, u" FROM " + n.adds_sql + u" a WHERE NOT EXISTS ( SELECT 1 FROM " + n.deletes_sql +
                             u" d WHERE " + in_lineage(u"d.deleted_at") + u" AND a." + rowid +
                             u" = d.tze_deletes_row_id AND a.tze_state_id = d.tze_state_id ) AND " +
                             in_lineage(u"a.tze_state_id"));
  return status;
}

// The statement's answer; the text goes to the caller's buffer (capacity >= 1) or a new text.
template <class Build>
int build_text(int capacity, char16_t** text, Build&& build) {
  if (text == nullptr) return TZE_INVALID_POINTER;
  _DB_SQLString sql;
  if (capacity >= 1) {
    if (*text == nullptr) return TZE_INVALID_POINTER;
    (*text)[0] = 0;
    db_SQLstring_wrap(&sql, *text, capacity);
  } else {
    *text = nullptr;
    db_SQLstring_init(&sql);
  }
  int status = build(&sql);
  if (capacity < 1) *text = sql.text;
  return status;
}

}  // namespace

extern "C" {

int db_make_imv_view_create_statement(_DB_InstanceRecord* conn, const _TZ_Registration* reg, char16_t** names,
                                      int count, int capacity, char16_t** text) {
  if (conn == nullptr || reg == nullptr || (names == nullptr && count > 0)) return TZE_INVALID_POINTER;
  return build_text(capacity, text, [&](_DB_SQLString* sql) { return view_statement(conn, reg, names, count, sql); });
}

int db_make_imv_trigger_create_statement(_DB_InstanceRecord*, const _TZ_Registration*, const _DB_LayerRecord*, int,
                                         int, int, int capacity, char16_t** text) {
  if (text == nullptr) return 0;
  if (capacity >= 1) {
    if (*text != nullptr) (*text)[0] = 0;
  } else {
    *text = nullptr;
  }
  return 0;
}

int DB_registered_table_create_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if ((reg->object_flags & TZ_REG_MULTIVERSION) == 0) return TZE_TABLE_NOT_MULTIVERSION;
  Names n;
  int status = names_of(conn, reg, &n);
  if (status != 0) return status;
  if ((reg->object_flags & TZ_REG_LAYER) != 0) {
    _DB_LayerRecord* layer = nullptr;
    status = layer_of(conn, reg, n, &layer);
    if (status != 0) return status;
  }
  int16_t count = 0;
  _DB_ColumnDefinition* defs = nullptr;
  SQLSMALLINT* c_types = nullptr;
  int* lengths = nullptr;
  status = db_table_describe_from_dbms(conn, n.adds.c_str(), reg, &count, &defs, &c_types, &lengths);
  char16_t** names = nullptr;
  if (status == 0) {
    names = static_cast<char16_t**>(std::calloc(count > 0 ? count : 1, sizeof(char16_t*)));
    if (names == nullptr) status = TZE_OUT_OF_SVMEM;
  }
  char16_t* text = nullptr;
  if (status == 0) {
    for (int i = 0; i < count; ++i) names[i] = defs[i].name;
    status = db_make_imv_view_create_statement(conn, reg, names, count, 0, &text);
  }
  if (status == 0) {
    char16_t context[1024];
    TZS_wsprintf(context, u"Unable to create IMV view %U for table %U.%U", reg->imv_view_name, reg->owner,
                 reg->table_name);
    status = S_execute_dmlsql(conn, text, 3, context);
  }
  std::free(text);
  std::free(names);
  std::free(defs);
  std::free(c_types);
  std::free(lengths);
  return status;
}

int DB_registered_table_delete_imv_view(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if ((reg->object_flags & TZ_REG_MULTIVERSION) == 0) return TZE_TABLE_NOT_MULTIVERSION;
  char16_t view[DB_SQL_NAME_LEN];
  int status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->imv_view_name, view, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  char16_t context[1024];
  TZS_wsprintf(context, u"Unable to drop IMV view %U on table %U.%U", reg->imv_view_name, reg->owner,
               reg->table_name);
  const int dropped = S_execute_dmlsql(conn, (u"DROP VIEW " + U16(view)).c_str(), 3, context);
  // A view that is already gone is no failure; the triggers it held went with it.
  const bool failed = dropped != 0 && dropped != TZE_TABLE_NOEXIST;
  static const char16_t* const kinds[3] = {u"INSERT", u"UPDATE", u"DELETE"};
  for (const char16_t* k : kinds) {
    const U16 trigger = u"v" + num(reg->registration_id) + u"_" + k;
    const U16 lower = ascii_lower(trigger);
    TZS_wsprintf(context, u"Unable to drop %U TRIGGER %U.V%d_%U", k, reg->owner, reg->registration_id, k);
    if (failed) {
      KeepXerr keep(conn);
      S_execute_dmlsql(conn, (u"DROP TRIGGER IF EXISTS " + db_sql_quote(lower) + u" ON " + U16(view)).c_str(), 3,
                       context);
    } else {
      status = S_execute_dmlsql(conn, (u"DROP TRIGGER IF EXISTS " + db_sql_quote(lower) + u" ON " + U16(view)).c_str(),
                                3, context);
    }
  }
  return failed ? dropped : status;
}

int db_create_procedure(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* text,
                        const char16_t* name) {
  if (conn == nullptr || text == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  int status = db_execute_ddlsql(conn, text, 1, DB_DDL_COMMIT);
  if (status != 0 && conn->xerr.native_code == DB_NATIVE_ROUTINE_EXISTS) {
    status = ddl(conn, u"DROP FUNCTION " + U16(name));
    if (status == 0) status = db_execute_ddlsql(conn, text, 1, DB_DDL_COMMIT);
  }
  if (status != 0 && stream != nullptr) stream->xerr = conn->xerr;
  return status;
}

int db_alter_privileges(_DB_InstanceRecord* conn, void*, const char* privileges, const char16_t* object,
                        const char16_t* user, int grant, int grant_option) {
  if (conn == nullptr || privileges == nullptr || object == nullptr || user == nullptr) return TZE_INVALID_POINTER;
  // Privilege words only: the text goes into the statement as it stands.
  U16 words;
  for (const char* p = privileges; *p != 0; ++p) {
    const char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ',' || c == ' ')) return TZE_INVALID_PARAM_VALUE;
    words.push_back(char16_t(c));
  }
  if (words.find_first_not_of(u" ,") == U16::npos) return TZE_INVALID_PARAM_VALUE;
  char16_t target[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, object, target, DB_SQL_NAME_LEN);
  if (status != 0) return status;
  U16 grantee;
  if ((status = grantee_of(conn, user, &grantee)) != 0) return status;
  U16 sql = grant != 0 ? u"GRANT " + words + u" ON " + target + u" TO " + grantee
                       : u"REVOKE " + words + u" ON " + target + u" FROM " + grantee;
  if (grant != 0 && grant_option != 0) sql += u" WITH GRANT OPTION";
  return ddl(conn, sql);
}

}  // extern "C"
