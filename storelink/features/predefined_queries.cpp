// predefined_queries.cpp: the texts of the predefined summary queries over a versioned table's delta tables
// and over a history table. Every name is quoted; the lineage range and the time windows are markers.
#include "features/predefined_queries.h"

#include <cstdlib>
#include <string>

#include "core/db_services.h"
#include "core/db_stream.h"
#include "core/object_naming.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// The environment is read on every call, and a variable that is set but empty still counts as set.
// When it is unset the breaks vanish, so the pieces around each call must carry their own spaces
// or two words would run together.
const char16_t* eol() { return std::getenv("TZEPRETTYSQL") != nullptr ? u"\n" : u""; }

// On failure the status is returned and `out` keeps its old value, so callers must test the status
// before they use the name.
int ident(_DB_InstanceRecord* conn, const char16_t* name, U16* out) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, name, 1, buf, DB_SQL_NAME_LEN);
  if (status == 0) *out = buf;
  return status;
}

// " , COUNT ( x ) " or, with INT64TYPES off, " , CAST (COUNT ( x ) AS INTEGER) ", then the alias.
U16 aggregate(bool int64_types, const char16_t* fn, const U16& arg, const char16_t* alias) {
  if (int64_types) return U16(u" , ") + fn + u" ( " + arg + u" ) " + alias;
  // COUNT gives a bigint in PostgreSQL; the cast narrows it to 32 bits, and a value above
  // 2147483647 makes the query fail rather than wrap.
  return U16(u" , CAST (") + fn + u" ( " + arg + u" ) AS INTEGER) " + alias;
}

// The lineage ids of one lineage between a lower id (excluded) and an upper one (included); kept on one line.
constexpr char16_t kLineageRange[] =
    u" ( SELECT l.lineage_id  FROM TZE.state_lineages l  WHERE l.lineage_name = ? AND  l.lineage_id > ? AND "
    u" l.lineage_id <= ? ) ";

// Kind 1 reads the adds table, any other kind the deletes table. The caller binds three markers in
// this order: lineage name, lower id, upper id. With bounds 1 and 3, states 2 and 3 are counted
// and state 1 is not.
int delta_query(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int kind, U16* sql) {
  char16_t table[DB_SQL_NAME_LEN];
  int status = kind == 1
                   ? db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, table)
                   : db_make_deletes_table_name(conn, reg->registration_id, reg->database_name, reg->owner, table);
  if (status != 0) return status;
  const bool wide = conn->int64_types != 0;
  U16 key, state;
  if (kind == 1) {
    if ((status = ident(conn, reg->rowid_column, &key)) != 0) return status;
    state = u"TZE_STATE_ID";
    *sql = u" SELECT " + key + u" TZE_ADDS_ROW_ID" + aggregate(wide, u"COUNT", key, u"COUNT_ROW_ID") +
           aggregate(wide, u"MIN", state, u"MIN_TZE_STATE_ID") + aggregate(wide, u"MAX", state, u"MAX_TZE_STATE_ID");
  } else {
    // The deletes table has fixed column names, so the registration's row id column is not needed
    // here. Rows are ranged by the state that deleted them, not by the one that added them.
    key = u"TZE_DELETES_ROW_ID";
    state = u"DELETED_AT";
    *sql = u" SELECT " + key + aggregate(wide, u"COUNT", key, u"COUNT_ROW_ID") +
           aggregate(wide, u"MIN", state, u"MIN_DELETED_AT") + aggregate(wide, u"MAX", state, u"MAX_DELETED_AT");
  }
  *sql += eol();
  *sql += u" FROM " + U16(table) + eol() + u" WHERE " + state + u" IN " + eol() + kLineageRange;
  *sql += u" GROUP BY " + key + eol() + u" ORDER BY " + key + eol();
  return 0;
}

// A window bound: the caller's 64-bit time in seconds since 1970 as the column's local timestamp.
constexpr char16_t kTime[] = u"CAST (pg_catalog.to_timestamp(?) AS timestamp(0))";

// Four markers are bound in order: from-date lower and upper, then to-date lower and upper. The
// inner SELECT only picks ids; the outer one aggregates all their versions. If an id has versions
// starting at 1000 and 2000, the window 1500 to 2500 finds it through the second, yet
// MIN_FROM_DATE is 1000.
int history_query(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _TZ_ArchiveInfo* archive, U16* sql) {
  _TZ_Registration archiving{};
  int status = db_registration_get_by_name(conn, archive->archiving_table, &archiving);
  if (status != 0) return status;
  char16_t table[DB_SQL_NAME_LEN];
  if ((status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, DB_SQL_NAME_LEN)) != 0)
    return status;
  U16 key, from, to, h = table;
  // The row id column comes from the archiving table's registration, while `reg` names the history
  // table that is read; the history registration may have no row id column.
  if ((status = ident(conn, archiving.rowid_column, &key)) != 0) return status;
  if ((status = ident(conn, archive->from_date_column, &from)) != 0) return status;
  if ((status = ident(conn, archive->to_date_column, &to)) != 0) return status;
  // AND binds tighter than OR, so each window stands alone without parentheses. Equal bounds such
  // as 0 and 0 match nothing, which switches that window off.
  const U16 t = kTime;
  *sql = u"SELECT " + key + u" TZE_ROW_ID, MIN (" + from + u") MIN_FROM_DATE,MAX (" + to + u") MAX_TO_DATE " + eol();
  *sql += u"FROM " + h + u" " + eol() + u"WHERE " + key + u" IN " + eol() + u"(SELECT " + key + eol() + u" FROM " + h +
          u" " + eol();
  *sql += u"WHERE " + from + u" > " + t + u" AND " + from + u" <= " + t + u" OR " + to + u" > " + t + u" AND " + to +
          u" <= " + t + u") " + eol();
  *sql += u"GROUP BY " + key + u" " + eol() + u"ORDER BY " + key + u" " + eol();
  return 0;
}

}  // namespace

extern "C" {

int DB_registered_table_make_predefined_query(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                              const _TZ_ArchiveInfo* archive, int kind, char16_t** out) {
  if (out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  // The kind is tested before the other pointers, so an unknown kind answers TZE_UNSUPPORTED even
  // with a null stream. `*out` is already null by then and stays null on every failure.
  if (kind < 1 || kind > 3) return TZE_UNSUPPORTED;
  if (stream == nullptr || stream->conn == nullptr || reg == nullptr || (kind == 3 && archive == nullptr))
    return TZE_INVALID_POINTER;
  U16 sql;
  int status = kind == 3 ? history_query(stream->conn, reg, archive, &sql) : delta_query(stream->conn, reg, kind, &sql);
  if (status != 0) return status;
  *out = TZS_wstrdup(sql.c_str());
  return *out == nullptr ? TZE_OUT_OF_SVMEM : 0;
}

}  // extern "C"
