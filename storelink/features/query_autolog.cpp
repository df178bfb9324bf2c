// query_autolog.cpp: a stream's auto-log, the log file that records the id of each row the stream delivers or
// edits: attached (checked against the stream's tables and layer, or as it stands for an edit stream), the
// stream's column that names the log's row id recognised, and the log's key column added to a query's
// select list when it is missing.
#include <string>

#include "core/layer_record.h"
#include "core/object_naming.h"
#include "features/logfile_interface.h"
#include "features/query_stream.h"
#include "query_internal.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// Two client-form names by the one name rule.
bool same_text(const char16_t* a, const char16_t* b) { return db_name_equal(nullptr, a, b); }

// The log's table as the stream names it: its version alias when a state-select entry reads it, else
// "owner"."table".
int log_table_sql(_DB_StreamRecord* s, U16* out) {
  const _TZ_LogInfo& log = s->auto_log;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
  int status = db_parse_table_name(s->conn, log.target, s->conn->current_user, database, owner, table);
  if (status != 0) return status;
  // Entries are matched by registration id, and an id of 0 never matches, so an unregistered log
  // table is not taken for an unregistered entry. Without a match the plain table name below is
  // used.
  if (db_is_versioned_read(s->state_select))
    for (int i = 0; i < s->state_select->table_count; ++i)
      if (s->state_select->tables[i].registration_id == log.registration.registration_id &&
          log.registration.registration_id != 0) {
        *out = s->state_select->tables[i].alias;
        return 0;
      }
  char16_t sql[DB_SQL_NAME_LEN];
  status = db_sql_table_name(s->conn, database, owner, table, sql, DB_SQL_NAME_LEN);
  if (status == 0) *out = sql;
  return status;
}

}  // namespace

// Attaches the log without comparing it with the stream's tables or layer. The log is read into a
// local first, so a failed lookup leaves the stream's earlier log and descriptor as they were.
int S_db_stream_reset_auto_log(_DB_StreamRecord* s, int descriptor) {
  _TZ_LogInfo info{};
  int status = DB_log_get_by_fdes(s->conn, descriptor, &info);
  if (status != 0) return status;
  s->auto_log = info;
  s->auto_log_flags = descriptor;
  return 0;
}

// Answers 1 or 0 and reports no error: a reference the parser cannot read is simply not the row-id
// column. The parts the client wrote decide how much is compared. With row-id column objectid and
// stream table gis.roads, objectid matches on the column alone, roads.objectid also needs the
// table, and gis.roads.objectid needs the owner too.
int db_is_row_id_column(_DB_StreamRecord* s, const _TZ_Registration* reg, const char16_t* reference) {
  if (reg == nullptr || reference == nullptr || reg->rowid_column[0] == 0) return 0;
  char16_t database[DB_NAME_DATABASE_LEN] = {0}, owner[DB_NAME_OWNER_LEN] = {0}, table[DB_NAME_TABLE_LEN] = {0},
           column[DB_NAME_COLUMN_LEN] = {0};
  // The default owner is empty here, not the current user, so that an unwritten owner can be told
  // from a written one below.
  if (db_parse_column_name(s->conn, reference, u"", database, owner, table, column) != 0) return 0;
  if (!same_text(column, reg->rowid_column)) return 0;
  if (table[0] == 0) return 1;
  if (owner[0] == 0) return same_text(table, s->attr.table) ? 1 : 0;
  // The database is compared only if the reference has a colon and the stream has a database name
  // to compare with.
  if (TZS_wstrchr(reference, u':') != nullptr && s->attr.database[0] != 0 && !same_text(database, s->attr.database))
    return 0;
  return same_text(owner, s->attr.owner) && same_text(table, s->attr.table) ? 1 : 0;
}

// Needs the select and FROM texts to be set already, otherwise it returns -1. When the column is
// already selected it returns 0 with *changed at 0 and the statement stays as prepared.
int S_maybe_add_autolog_column(_DB_StreamRecord* s, int* changed) {
  *changed = 0;
  _DB_QueryBlock& q = s->query;
  const _TZ_LogInfo& log = s->auto_log;
  const bool named = (log.flags & TZ_LOG_NAMED_COLUMN) != 0;
  // Already selected: the log column (kind 0x80) or the row-id column among the described integers.
  if (named ? q.log_column >= 0 : q.rowid_column >= 0) return 0;
  if (q.select_list == nullptr || q.from_text == nullptr || q.select_list[0] == 0 || q.from_text[0] == 0) return -1;
  U16 table;
  int status = log_table_sql(s, &table);
  if (status != 0) return status;
  U16 column = db_query_ident(s->conn, named ? log.column_name : log.registration.rowid_column);
  if (column.empty()) return named ? TZE_ATTR_NOEXIST : TZE_NO_ROWID_COLUMN;
  // The column goes at the end, so the positions of the client's columns do not move: "select a"
  // becomes "select a, T.c" for table T and key column c.
  U16 select = U16(q.select_list) + u", " + table + u"." + column;
  status = db_query_set_text(&q.select_list, select);
  if (status != 0) return status;
  U16 sql = select + u" " + q.from_text;
  if (q.where_text != nullptr && q.where_text[0] != 0) sql += u" " + U16(q.where_text);
  if (q.trailing_text != nullptr && q.trailing_text[0] != 0) sql += u" " + U16(q.trailing_text);
  status = db_query_prepare(s, sql);
  if (status != 0) return status;
  *changed = 1;
  int position = db_query_next_position(q, select);
  if (named) {
    q.log_column = int16_t(position);
    // Set only for a column appended here; one that was already in the select list returns earlier
    // without this mark.
    q.log_added = 1;
  } else {
    q.rowid_column = int16_t(position);
    q.rowid_added = 1;
  }
  db_query_append_column(&q, position, 2);
  // Must come before the binding: client_markers counts the select list and trailing clause only
  // when built is set. With three stream values, one marker in each of those two texts leaves one
  // for the where clause; with built at 0 all three would be bound as where values.
  q.built = 1;
  int next = 1;
  // Preparing the statement cleared params_bound, so every parameter is bound again from marker 1.
  return db_bind_all_params(s, &next);
}

extern "C" {

// The checks run from the most specific to the least: the log's layer if one is found, else the
// stream's table list, else its single table name. On success the stream's table names are those
// of the log's layer or table, except for a stream over the adds table, which keeps its own.
int DB_stream_set_auto_log(_DB_StreamRecord* s, int descriptor) {
  if (s == nullptr || s->conn == nullptr) return TZE_INVALID_POINTER;
  // Cleared before any check, so a failed call leaves the descriptor at 0 and not at that of an
  // earlier log.
  s->auto_log_flags = 0;
  _TZ_LogInfo info{};
  int status = DB_log_get_by_fdes(s->conn, descriptor, &info);
  if (status != 0) return status;
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], table[DB_NAME_TABLE_LEN];
  status = db_parse_table_name(s->conn, info.target, s->conn->current_user, database, owner, table);
  if (status != 0) return status;
  _DB_LayerRecord* layer = nullptr;
  // A log with the layer flag must find its layer. For the other two flags a table without a layer
  // is accepted, and the check then goes by table name.
  if (info.flags & TZ_LOG_LAYER) {
    status = DB_layer_get_info(s->conn, s, info.layer_id, &layer);
    if (status != 0) return status;
  } else if (info.flags & (TZ_LOG_NEEDS_ROWID | TZ_LOG_NAMED_COLUMN)) {
    U16 name = U16(owner) + u"." + table;
    status = DB_layer_get_info_by_table_name(s->conn, s, name.c_str(), nullptr, s->conn->current_user, &layer);
    if (status == TZE_NO_LAYERS) layer = nullptr;
    else if (status != 0) return status;
  }
  // The multiversion case: a stream over the table's adds table a<registration id>.
  U16 adds = u"a" + [&] {
    std::string n = std::to_string(info.registration.registration_id);
    // Decimal digits are ASCII, so widening them one by one is exact: id 42 gives a42.
    return U16(n.begin(), n.end());
  }();
  bool adds_stream = (info.registration.object_flags & TZ_REG_MULTIVERSION) != 0 && s->attr.table_count == 0 &&
                     same_text(s->attr.table, adds.c_str()) && same_text(s->attr.owner, owner);
  if (layer != nullptr) {
    // A mismatch is tolerated only for the adds table; current_layer and the stream's names then
    // stay unchanged.
    status = db_verify_layer_compatibility(s, layer);
    if (status == 0) {
      s->current_layer = layer;
      TZS_wstrncpy(s->attr.database, layer->database_name, std::size(s->attr.database) - 1);
      TZS_wstrncpy(s->attr.owner, layer->owner, std::size(s->attr.owner) - 1);
      TZS_wstrncpy(s->attr.table, layer->table_name, std::size(s->attr.table) - 1);
      TZS_wstrncpy(s->attr.spatial_column, layer->spatial_column, std::size(s->attr.spatial_column) - 1);
    } else if (!adds_stream) {
      return status;
    }
  } else if (s->attr.table_count > 0) {
    // One listed table equal to the log's target is enough. Its names are then copied to the
    // stream, where db_is_row_id_column compares qualified references with them.
    bool listed = false;
    for (int i = 0; i < s->attr.table_count; ++i)
      listed = listed || db_equal_table_names(s->conn, s->attr.table_names[i], database, owner, table) != 0;
    if (!listed) return TZE_LAYER_MISMATCH;
    TZS_wstrncpy(s->attr.owner, owner, std::size(s->attr.owner) - 1);
    TZS_wstrncpy(s->attr.table, table, std::size(s->attr.table) - 1);
    TZS_wstrncpy(s->attr.database, database, std::size(s->attr.database) - 1);
  } else if (s->attr.table[0] == 0) {
    TZS_wstrncpy(s->attr.owner, owner, std::size(s->attr.owner) - 1);
    TZS_wstrncpy(s->attr.table, table, std::size(s->attr.table) - 1);
    TZS_wstrncpy(s->attr.database, database, std::size(s->attr.database) - 1);
  } else if (!(same_text(s->attr.table, table) && same_text(s->attr.owner, owner)) && !adds_stream) {
    return TZE_LAYER_MISMATCH;
  }
  // Stored only after every check has passed, so a refused log never replaces the one held.
  s->auto_log = info;
  s->auto_log_flags = descriptor;
  return 0;
}

}  // extern "C"
