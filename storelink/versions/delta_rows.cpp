// delta_rows.cpp: row-level work on the adds and deletes tables of a versioned table (row state, recorded
// deletes, adds rows removed, the modified mark, states' delta rows removed, truncation, the row query column,
// the delta-rows test).
#include "versions/delta_rows.h"

#include <memory>
#include <string>
#include <vector>

#include "core/column_describe.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raster_version_hooks.h"
#include "tze/tze_raster_records.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "delta_tables.h"
#include "routine_call.h"
#include "schema/id_generators.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "versions/archive_rows.h"

using U16 = std::u16string;

// The connection's held call of the modified-mark routine on the secondary connection.
struct _TZ_MvModifiedCall {
  // 1 while stmt holds the prepared call, 0 while stmt is null. DB_registered_table_mark_modified
  // changes the two together, and a later call trusts this flag before it uses stmt.
  int prepared = 0;
  std::unique_ptr<db::Statement> stmt;
};

namespace dbv {

// Turns a list of state ids into a PostgreSQL array literal that can be bound as one parameter:
// "1, 2,3" becomes "{1,2,3}", and the long form around '{1,2}' becomes "{1,2}". Just digits and
// commas get through, so signs, quotes and letters are refused. The output is written on success
// alone.
int state_list_array(const char16_t* list, U16* array) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  U16 text(list);
  // The long form of the lineage strings: take the array literal inside it.
  const U16 open = u"SELECT unnest(CAST('{", close = u"}' AS bigint[]))";
  size_t first = text.find_first_not_of(u" \t\r\n");
  if (first != U16::npos && text.compare(first, open.size(), open) == 0) {
    // The closing part must follow, with nothing but white space after it. A statement that goes
    // on, for example with a LIMIT, is refused and not cut short.
    size_t end = text.find(close, first + open.size());
    if (end == U16::npos || text.find_first_not_of(u" \t\r\n", end + close.size()) != U16::npos)
      return TZE_INVALID_PARAM_VALUE;
    text = text.substr(first + open.size(), end - first - open.size());
  }
  U16 out = u"{";
  bool digit = false;  // the current id has a digit
  for (char16_t c : text) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') continue;
    // A comma is accepted only after a digit, so ",1" and "1,,2" are refused. The size of a number
    // is not checked here; one too large for bigint fails in the server's cast.
    if (c >= u'0' && c <= u'9') {
      digit = true;
    } else if (c == u',' && digit) {
      digit = false;
    } else {
      return TZE_INVALID_PARAM_VALUE;
    }
    out += c;
  }
  // The length test tells a trailing comma from an empty list. For an empty list out is still "{",
  // the result is "{}", and ANY over it matches no row.
  if (!digit && out.size() > 1) return TZE_INVALID_PARAM_VALUE;  // a trailing comma
  *array = out + u"}";
  return 0;
}

// A null output pointer means that name is not wanted and is not built. The first failure ends the
// work, and names already written stay written, so callers must go by the status.
int delta_table_names(_DB_InstanceRecord* conn, const _TZ_Registration* reg, U16* business, U16* adds,
                      U16* deletes) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = 0;
  if (business != nullptr) {
    if ((status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, buf, DB_SQL_NAME_LEN)) != 0)
      return status;
    *business = buf;
  }
  if (adds != nullptr) {
    if ((status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, buf)) != 0)
      return status;
    *adds = buf;
  }
  if (deletes != nullptr) {
    if ((status = db_make_deletes_table_name(conn, reg->registration_id, reg->database_name, reg->owner, buf)) != 0)
      return status;
    *deletes = buf;
  }
  return 0;
}

// The raster column of a raster registration as one quoted identifier, or empty for another table.
int raster_column_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg, U16* out) {
  out->clear();
  // Success with an empty name means the table has no raster column, and callers test for that
  // with empty(). On a failure the name is empty too, and the hook's code is passed on as it is
  // because DB_registered_table_truncate looks for one of them.
  if ((reg->object_flags & TZ_REG_RASTER) == 0) return 0;
  char16_t column[TZ_RASTER_COLUMN_LEN] = {};
  int id = 0;
  int status = db_hook_raster_column(conn, reg, column, &id);
  if (status != 0) return status;
  char16_t buf[DB_SQL_NAME_LEN];
  if ((status = db_sql_identifier(conn, column, 1, buf, DB_SQL_NAME_LEN)) == 0) *out = buf;
  return status;
}

// Appends the first column of every row to ids, leaving out NULLs. When array is given the SQL
// must hold exactly one placeholder for it. Nothing is committed, so the reading belongs to the
// caller's transaction.
int gather_ids(_DB_InstanceRecord* conn, const U16& sql, const U16* array, std::vector<int32_t>* ids) {
  db::Statement st(conn);
  st.prepare(sql);
  if (array != nullptr) st.bind(*array);
  int status = st.for_each_row([&] {
    if (!st.is_null(1)) ids->push_back(st.int32(1));
    return 0;
  });
  return delta_code(status);
}

// Narrows statement results to the few codes callers act on; anything else becomes TZE_DBMS_ERROR.
// That includes TZE_FINISHED, so code for which "no row" is a normal answer must test for it
// before calling this.
int delta_code(int status) {
  switch (status) {
    case 0:
    case TZE_NO_PERMISSIONS:
    case TZE_TABLE_NOEXIST:
    case TZE_LOCK_CONFLICT:
    case TZE_DBMS_CONNECTION_LOST:
      return status;
    default:
      return TZE_DBMS_ERROR;
  }
}

}  // namespace dbv

namespace {

bool has(const _TZ_Registration* reg, int32_t flag) { return (reg->object_flags & flag) != 0; }

// The registration's row-id column as one quoted identifier.
int rowid_identifier(_DB_InstanceRecord* conn, const _TZ_Registration* reg, U16* out) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_sql_identifier(conn, reg->rowid_column, 1, buf, DB_SQL_NAME_LEN);
  if (status == 0) *out = buf;
  return status;
}

// Runs one delta statement on the primary inside the caller's transaction: 0 (no row touched included) or
// the statement's mapped code, its diagnostics in the extended error.
int run(_DB_InstanceRecord* conn, const U16& sql, const U16* array = nullptr) {
  db::Statement st(conn);
  st.prepare(sql);
  if (array != nullptr) st.bind(*array);
  return dbv::delta_code(st.execute());
}

}  // namespace

extern "C" {

// Looks for the row in the business table first and then in the adds table. A base row reports
// state 0, an adds row its own tze_state_id, and neither gives TZE_NO_FEATURES. With lineage
// {1,3}, base row 7 is hidden by a deletes row for 7 with deleted_at 3; an adds row 7 of state 3
// is then found, unless a deletes row with tze_state_id 3 was also recorded in 1 or 3.
int DB_registered_table_get_row_state(_DB_InstanceRecord* conn, _DB_StreamRecord* stream,
                                      const _TZ_Registration* reg, int64_t, const char16_t* lineage, const void*,
                                      const void*, int32_t row_id, int64_t* state_id, int32_t* rowid_value,
                                      int32_t** xml_slots, int32_t* raster_id) {
  if (conn == nullptr || reg == nullptr || state_id == nullptr) return TZE_INVALID_POINTER;
  if (raster_id != nullptr) *raster_id = 0;
  if (xml_slots != nullptr) *xml_slots = nullptr;
  // XML column storage does not exist on this database.
  if (has(reg, TZ_REG_XML)) return TZE_NOT_IMPLEMENTED;
  U16 business, deletes, adds, rowid, array, raster;
  int status = dbv::delta_table_names(conn, reg, &business, &adds, &deletes);
  if (status == 0) status = rowid_identifier(conn, reg, &rowid);
  if (status == 0) status = dbv::raster_column_sql(conn, reg, &raster);
  if (status == 0) status = dbv::state_list_array(lineage, &array);
  if (status != 0) return status;
  const bool layer = has(reg, TZ_REG_LAYER);
  if (layer) {
    // The record is not read afterwards. The lookup counts for its status: if it fails, the call
    // ends before a query is run.
    _DB_LayerRecord* rec = nullptr;
    char16_t table[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
    if ((status = DB_layer_get_info_by_table_name(conn, stream, table, nullptr, reg->owner, &rec)) != 0) return status;
  }
  // A base row is visible unless a deletes row with its id was deleted in the lineage, whatever state that row
  // names; an adds row when its state is in the lineage and no deletes row of its own state hides it there.
  const U16 extra = (layer ? u", b." + rowid : U16()) + (raster.empty() ? U16() : u", b." + raster);
  // The text stops inside the subquery on purpose. The base query just closes the parenthesis,
  // while the adds query first adds the comparison of the two state ids.
  const U16 not_deleted = u" AND NOT EXISTS (SELECT 1 FROM " + deletes +
                          u" d WHERE d.deleted_at = ANY (CAST(? AS bigint[])) AND b." + rowid +
                          u" = d.tze_deletes_row_id";
  const U16 queries[2] = {
      u"SELECT CAST(0 AS bigint)" + extra + u" FROM " + business + u" b WHERE b." + rowid + u" = ?" + not_deleted +
          u")",
      u"SELECT b.tze_state_id" + extra + u" FROM " + adds + u" b WHERE b." + rowid +
          u" = ? AND b.tze_state_id = ANY (CAST(? AS bigint[]))" + not_deleted +
          u" AND b.tze_state_id = d.tze_state_id) LIMIT 1",
  };
  for (int q = 0; q < 2; ++q) {
    db::Statement st(conn);
    st.few_rows().prepare(queries[q]);
    // The values must be bound in the order of the placeholders: id and lineage for the base
    // query; id, lineage for the row's own state, and lineage again for the deletes test in the
    // adds query.
    st.bind(row_id);
    if (q == 1) st.bind(array);
    st.bind(array);
    status = st.fetch_one();
    // No row in this table is not an error. The loop goes on to the adds table, and after that one
    // falls out to TZE_NO_FEATURES.
    if (status == TZE_FINISHED) continue;
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_get_row_state ODBC oparse error (%d).\n",
                       st.record()->native_code);
      return dbv::delta_code(status);
    }
    *state_id = st.int64(1);
    // Only a layer's query selects the row id, so for other tables the caller's value is left
    // untouched. A NULL id is reported as -1.
    if (layer && rowid_value != nullptr) *rowid_value = st.is_null(2) ? -1 : st.int32(2);
    // Column 1 is the state. A layer puts the row id in column 2 and so pushes the raster to
    // column 3; otherwise the raster is column 2.
    const int raster_col = layer ? 3 : 2;
    if (!raster.empty() && raster_id != nullptr) *raster_id = st.is_null(raster_col) ? 0 : st.int32(raster_col);
    return 0;
  }
  return TZE_NO_FEATURES;
}

// Records a deletion inside the caller's transaction, without a commit. To hide an adds row,
// state_id must be that row's own tze_state_id, because the row-state query compares the two;
// deleted_at is the state in which the deletion is seen.
int DB_registered_table_insert_delete_row(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t row_id,
                                          int64_t state_id, int64_t deleted_at) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  U16 deletes;
  if (int status = dbv::delta_table_names(conn, reg, nullptr, nullptr, &deletes); status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"INSERT INTO " + deletes + u" (tze_state_id,tze_deletes_row_id,deleted_at) VALUES (?,?,?)");
  // The binding follows the column list, state before row, which is not the order of the
  // function's parameters.
  st.bind(state_id).bind(row_id).bind(deleted_at);
  return dbv::delta_code(st.execute());
}

// Removes the row's version of one state and leaves its versions in other states. The raster step
// runs when raster_id is positive and the table has a raster column. If it fails, the row is
// already deleted in the open transaction, so the caller has to roll back. There is no commit
// here.
int DB_registered_table_delete_adds_row(_DB_InstanceRecord* conn, _DB_StreamRecord*, const _TZ_Registration* reg,
                                        int, int32_t row_id, int64_t state_id, int, const int32_t* xml_ids,
                                        int32_t raster_id) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // XML documents cannot be tested for other users on this database: refuse before anything is deleted rather
  // than leave them behind.
  if (has(reg, TZ_REG_XML) && xml_ids != nullptr) return TZE_NOT_IMPLEMENTED;
  U16 adds, rowid, raster;
  int status = dbv::delta_table_names(conn, reg, nullptr, &adds, nullptr);
  if (status == 0) status = rowid_identifier(conn, reg, &rowid);
  // The raster column is found before anything is deleted.
  if (status == 0 && raster_id > 0) status = dbv::raster_column_sql(conn, reg, &raster);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"DELETE FROM " + adds + u" WHERE " + rowid + u" = ? AND tze_state_id = ?");
  st.bind(row_id).bind(state_id);
  if ((status = dbv::delta_code(st.execute())) != 0) return status;
  // The row's raster goes with it unless another row still holds it.
  if (!raster.empty()) return db_hook_raster_release(conn, reg, &raster_id, 1);
  return 0;
}

// Calls the routine with the registration and state ids on the secondary connection and commits
// there, so the mark does not depend on what becomes of the primary's transaction. A null state
// asks for no mark: it drops the held statement.
int DB_registered_table_mark_modified(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                      const _TZ_StateInfo* state) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The holder is made on first use and stays on the connection until db_mv_modified_release. The
  // allocation does not throw, so running out of memory comes back as a code.
  if (conn->mv_modified_call == nullptr) {
    conn->mv_modified_call = new (std::nothrow) _TZ_MvModifiedCall;
    if (conn->mv_modified_call == nullptr) return TZE_OUT_OF_SVMEM;
  }
  _TZ_MvModifiedCall* call = conn->mv_modified_call;
  if (state == nullptr) {
    call->stmt.reset();
    call->prepared = 0;
    return 0;
  }
  // Tested after the release branch because reg may be null when the statement is merely being
  // dropped.
  if (reg == nullptr) return TZE_INVALID_POINTER;
  // The statement is prepared once and kept. Later calls reset it and bind new values, which saves
  // naming and preparing the routine each time.
  if (!call->prepared) {
    char16_t proc[DB_SQL_NAME_LEN];
    if (int status = db_make_proc_name(conn, "flag_mvtable_modified", 0, proc); status != 0) return status;
    call->stmt = std::make_unique<db::Statement>(conn, db::On::Secondary);
    call->stmt->few_rows().prepare(u"SELECT * FROM " + U16(proc) + u"(?,?)");
    call->prepared = 1;
  } else {
    call->stmt->reset();
  }
  db::Statement& st = *call->stmt;
  st.bind(int32_t(reg->registration_id)).bind(state->state_id);
  int status = st.fetch_one();
  // The routine answers with one row, a code and a message. Both are copied out before the commit,
  // while the row is still current.
  int32_t result = status == 0 ? st.int32(1) : 0;
  U16 msg = status == 0 ? st.text(2) : U16();
  if (status == 0) status = dbv::commit(conn, db::On::Secondary);
  if (status != 0) {
    // Reached when the call, the fetch or the commit fails, a missing answer row included. The
    // diagnostics are read through st, which refers to the held statement, so this has to come
    // before that statement is dropped.
    db_odbc_set_xerr(conn);
    TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_mark_modified: %d, %U\nDB_registered_table_mark_modified: %U\n",
                     st.record()->native_code, st.record()->sqlstate, st.record()->message);
    // The rollback can replace the extended error, so the original one is put back for the caller.
    const _DB_ExtendedError saved = conn->xerr;
    dbv::rollback(conn, db::On::Secondary);
    conn->xerr = saved;
    // Dropping the statement and clearing the flag together makes the next call prepare afresh
    // instead of reusing a failed statement.
    call->stmt.reset();
    call->prepared = 0;
    return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  }
  // A refusal by the routine itself is turned into a code here, after the commit, and leaves the
  // statement prepared for the next call.
  return dbv::routine_code(conn, result, "flag_mvtable_modified", &msg);
}

// One state is a list of one: 17 becomes "17" and takes the same path, commit included. A negative
// id is refused there because of its sign.
int DB_registered_table_remove_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id) {
  const U16 list = db_widen(std::to_string(state_id));
  return DB_registered_table_remove_state_list(conn, reg, list.c_str());
}

// Ends the primary's transaction itself, so pending work of the caller is committed or lost with
// it. Success commits and a failure from the XML test onwards rolls back, but bad pointers, names
// or lists return earlier and leave the transaction open.
int DB_registered_table_remove_state_list(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const char16_t* state_list) {
  if (conn == nullptr || reg == nullptr || state_list == nullptr) return TZE_INVALID_POINTER;
  U16 adds, deletes, array;
  int status = dbv::delta_table_names(conn, reg, nullptr, &adds, &deletes);
  if (status == 0) status = dbv::state_list_array(state_list, &array);
  if (status != 0) return status;
  // XML documents of the removed rows cannot be gathered on this database.
  if (has(reg, TZ_REG_XML)) {
    db_rollback_ddlsql(conn);
    return TZE_NOT_IMPLEMENTED;
  }
  // The rasters the removed adds rows hold, gathered first and deleted afterwards when no row holds them.
  std::vector<int32_t> rasters;
  // Once the adds rows are gone nothing here could tell which rasters they held, so the ids must
  // be read before the first DELETE.
  if (has(reg, TZ_REG_RASTER)) {
    U16 raster;
    if ((status = dbv::raster_column_sql(conn, reg, &raster)) == 0)
      status = dbv::gather_ids(conn,
                               u"SELECT " + raster + u" FROM " + adds + u" WHERE tze_state_id = ANY (CAST(? AS "
                               u"bigint[])) AND " + raster + u" IS NOT NULL",
                               &array, &rasters);
    if (status != 0) {
      const _DB_ExtendedError saved = conn->xerr;
      db_rollback_ddlsql(conn);
      conn->xerr = saved;
      return status;
    }
  }
  // The second statement removes deletions of rows that belonged to the states, the third those
  // recorded in them. When state 17 is removed, a deletes row with tze_state_id 17 and deleted_at
  // 20 goes by the second, one with tze_state_id 0 and deleted_at 17 by the third. Each has one
  // placeholder, so the loop binds the same array.
  const U16 statements[3] = {
      u"DELETE FROM " + adds + u" WHERE tze_state_id = ANY (CAST(? AS bigint[]))",
      u"DELETE FROM " + deletes + u" WHERE tze_state_id = ANY (CAST(? AS bigint[]))",
      u"DELETE FROM " + deletes + u" WHERE deleted_at = ANY (CAST(? AS bigint[]))",
  };
  for (const U16& sql : statements) {
    if ((status = run(conn, sql, &array)) != 0) {
      char16_t table[DB_QUALIFIED_NAME_LEN];
      DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
      // The native code is logged before the rollback, which may overwrite the extended error.
      TZS_print_tzeerr(conn->errlog, 1, "DB_registered_table_remove_state (%U,(%U)) Execute Immediate error (%d).\n",
                       table, state_list, conn->xerr.native_code);
      const _DB_ExtendedError saved = conn->xerr;
      db_rollback_ddlsql(conn);
      conn->xerr = saved;
      return status;
    }
  }
  // Released before the commit, so the rows and their rasters go in one transaction; a failure
  // here brings the deleted rows back.
  if ((status = db_hook_raster_release(conn, reg, rasters.data(), int(rasters.size()))) != 0) {
    const _DB_ExtendedError saved = conn->xerr;
    db_rollback_ddlsql(conn);
    conn->xerr = saved;
    return status;
  }
  return db_commit_ddlsql(conn);
}

// Empties the adds and deletes tables of a multiversion table and leaves the business table's rows
// alone. It neither commits nor rolls back, so after a failure part of the work may be pending and
// the caller must end the transaction.
int DB_registered_table_truncate(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // An archiving table's history keeps what it held: its open rows end now.
  int result = has(reg, TZ_REG_ARCHIVING) ? db_archive_close_history(conn, reg) : 0;
  if (result != 0) return result;
  if (has(reg, TZ_REG_MULTIVERSION)) {
    U16 adds, deletes;
    if ((result = dbv::delta_table_names(conn, reg, nullptr, &adds, &deletes)) != 0) return result;
    // The rasters the adds rows hold, gathered first and deleted afterwards when no business row holds them: the
    // business rows may stay (a layer's emptying), and nothing else reaches a raster only adds rows held.
    // A raster flag without its raster column has no rasters to release: the emptying goes on.
    std::vector<int32_t> rasters;
    if (has(reg, TZ_REG_RASTER)) {
      U16 raster;
      if ((result = dbv::raster_column_sql(conn, reg, &raster)) == 0)
        result = dbv::gather_ids(conn,
                                 u"SELECT DISTINCT " + raster + u" FROM " + adds + u" WHERE " + raster +
                                     u" IS NOT NULL",
                                 nullptr, &rasters);
      if (result != 0 && result != TZE_RASTER_COLUMN_NOEXIST) return result;
    }
    result = run(conn, u"DELETE FROM " + adds);
    // The second DELETE runs even when the first failed. In an aborted PostgreSQL transaction it
    // would fail as well, with a message that says nothing of the cause, so the first diagnostics
    // are kept and win. The rasters are released when both statements succeeded.
    const _DB_ExtendedError first = conn->xerr;
    int second = run(conn, u"DELETE FROM " + deletes);
    if (result != 0)
      conn->xerr = first;
    else
      result = second;
    if (result == 0) result = db_hook_raster_release(conn, reg, rasters.data(), int(rasters.size()));
  }
  return result;
}

// Chooses the column in a fixed order: a system-kept row id, an integer row id, a layer's row id,
// then the raster column. The caller's buffer must hold 32 characters, and it is an empty string
// when no column is found.
int DB_registered_table_get_row_query_column(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                             char16_t* column) {
  if (conn == nullptr || reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  column[0] = 0;
  const U16 rowid = reg->rowid_column;
  if (has(reg, TZ_REG_ROWID_SYSTEM)) {
    dbv::copy_text(column, 32, rowid);
    return 0;
  }
  char16_t table[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(reg->database_name, reg->owner, reg->table_name, table);
  if (has(reg, TZ_REG_ROWID_COLUMN)) {
    _DB_ColumnDefinition* defs = nullptr;
    const char16_t* names[1] = {reg->rowid_column};
    int status = DB_table_get_column_defs_from_dbms(conn, nullptr, table, reg, 1, names, &defs, nullptr);
    // Types 1 and 2 count as integers, and so does type 4 when its size is 32. Another type is no
    // error: the search goes on with the layer and raster cases. The definitions are freed before
    // the status is tested, so both paths release them.
    const bool integer = status == 0 && defs != nullptr &&
                         (defs[0].type == 1 || defs[0].type == 2 || (defs[0].type == 4 && defs[0].size == 32));
    std::free(defs);
    if (status != 0) return status;
    if (integer) {
      dbv::copy_text(column, 32, rowid);
      return 0;
    }
  }
  // A layer's row-id column is accepted whatever its type; it just has to be named. Because this
  // stands before the raster test, a table that is both answers with its row id.
  if (has(reg, TZ_REG_LAYER)) {
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, table, nullptr, reg->owner, &layer);
    if (status != 0) return status;
    if (rowid.empty()) return TZE_ROWID_COLUMN_MISSING;
    dbv::copy_text(column, 32, rowid);
    return 0;
  }
  if (has(reg, TZ_REG_RASTER)) {
    int id = 0;
    char16_t raster[TZ_RASTER_COLUMN_LEN] = {};
    int status = db_hook_raster_column(conn, reg, raster, &id);
    if (status == 0) dbv::copy_text(column, 32, raster);
    return status;
  }
  return TZE_NO_ROWID_COLUMN;
}

// The flag is cleared first, so an unversioned table answers 0 without a query. The search ends at
// the first table with a row, adds before deletes.
int DB_registered_table_has_delta_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int32_t* flag) {
  if (conn == nullptr || reg == nullptr || flag == nullptr) return TZE_INVALID_POINTER;
  *flag = 0;
  if (!has(reg, TZ_REG_MULTIVERSION)) return 0;
  U16 tables[2];
  if (int status = dbv::delta_table_names(conn, reg, nullptr, &tables[0], &tables[1]); status != 0) return status;
  for (const U16& t : tables) {
    int count = 0;
    int status = DBS_table_get_row_count(conn, t.c_str(), &count);
    // A delta table that does not exist counts as empty, and the other one is still looked at.
    if (status == TZE_TABLE_NOEXIST) continue;
    if (status != 0) return status;
    if (count > 0) {
      *flag = 1;
      return 0;
    }
  }
  return 0;
}

// Deleting the holder also destroys the statement it owns. The pointer is cleared, so a second
// release does nothing and a later mark would build a new holder.
void db_mv_modified_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->mv_modified_call;
  conn->mv_modified_call = nullptr;
}

}  // extern "C"
