// state_rows.cpp: the calls of the state routines (insert_state, new_edit_state, open_state, close_state,
// delete_state, trim_state_lineage, range_delete_ok) and the direct insert of a state row.
#include "versions/state_rows.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error_report.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "routine_call.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_varint.h"

namespace {

// Limits how many ids one routine call carries; 450 ids go out as 200, 200 and 50.
constexpr int kDeleteChunk = 200;

// The parent of a state to be made: the last id of the record's lineage, 0 when the list is empty.
int64_t lineage_parent(const _TZ_StateInfo* info) {
  // A null list or a count below 1 also gives parent 0, without reading the buffer.
  if (info->lineage == nullptr || info->lineage_count < 1) return 0;
  int32_t bytes = 0;
  // The buffer starts with the byte length of the ids that follow; end is worked out from it, so
  // decoding stops there even if lineage_count promises more.
  const unsigned char* pos = TZS_decode_varLONG(info->lineage, &bytes);
  const unsigned char* end = pos + bytes;
  int64_t id = 0;
  for (int i = 0; i < info->lineage_count && pos != nullptr && pos < end; ++i) {
    int64_t v = 0;
    pos = TZS_decode_varINT64_n(pos, end, &v);
    // Each id replaces the one before and nothing is summed, so a list of 0, 4, 9 gives 9. When an
    // id cannot be decoded, the last good one stands and the loop ends.
    if (pos != nullptr) id = v;
  }
  return id;
}

// Deletes the states in chunks of 200, highest ids first so children go before their parents. On the
// primary connection the chunks commit together at the end, so a refused chunk leaves no state deleted; on
// the secondary (inside a trim) nothing is committed here.
int S_sp_states_def_delete(_DB_InstanceRecord* conn, const int64_t* state_ids, int count, db::On on) {
  // Nothing to delete counts as success, and no commit is made.
  if (count <= 0) return 0;
  // Sorting a copy leaves the caller's array in its own order.
  std::vector<int64_t> ids(state_ids, state_ids + count);
  std::sort(ids.begin(), ids.end(), std::greater<int64_t>());
  for (size_t first = 0; first < ids.size(); first += kDeleteChunk) {
    const size_t last = std::min(ids.size(), first + kDeleteChunk);
    std::string list = "{";
    // Builds a PostgreSQL array literal such as {9,7,4}, bound as one text and cast to bigint[] by
    // the server.
    for (size_t i = first; i < last; ++i) list += (i > first ? "," : "") + std::to_string(ids[i]);
    list += "}";
    db::Statement st(conn, on);
    st.prepare(u"SELECT * FROM tze.delete_state(CAST(? AS bigint[]))");
    st.bind(db_widen(list));
    if (st.fetch_one() != 0) return dbv::call_failed(conn, on, true);
    const int32_t r = st.int32(1);
    const std::u16string msg = st.text(2);
    if (r != 0) {
      int code = dbv::routine_code(conn, r, "tze.delete_states", &msg);
      // Undoes the earlier chunks too, since none has been committed. Inside a trim it also undoes
      // the first lineage call.
      dbv::rollback(conn, on);
      return code;
    }
  }
  // A trim goes on using this transaction after the deletion, so on the secondary connection the
  // commit is left to the caller.
  return on == db::On::Primary ? dbv::commit(conn, on) : 0;
}

// One routine call on the secondary connection that answers (code, time text) in columns code_col and
// time_col: the code mapped, the connection committed on success and rolled back on any failure.
int call_with_time(_DB_InstanceRecord* conn, db::Statement& st, const char* label, int code_col, int msg_col,
                   int time_col, std::u16string* time_text) {
  // No row fetched means the call itself failed, as opposed to a routine that ran and answered a
  // code of its own.
  if (st.fetch_one() != 0) return dbv::call_failed(conn, db::On::Secondary, true);
  const int32_t r = st.int32(code_col);
  // Column numbers count from 1, so a msg_col of 0 says the routine returns no message;
  // routine_code then gets a null pointer instead of an empty text.
  const std::u16string msg = msg_col > 0 ? st.text(msg_col) : std::u16string();
  *time_text = st.text(time_col);
  if (r != 0) {
    int code = dbv::routine_code(conn, r, label, msg_col > 0 ? &msg : nullptr);
    dbv::rollback(conn, db::On::Secondary);
    return code;
  }
  // Any commit failure is answered as TZE_DBMS_ERROR, whatever code the commit gave.
  return dbv::commit(conn, db::On::Secondary) == 0 ? 0 : TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

// Makes a state under the last id of the record's lineage. The three results are set to 0 first
// and filled only after the commit, so a failed call never hands out the id of a state that was
// rolled back.
int DB_sp_states_def_insert(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int64_t* new_state_id,
                            int64_t* new_lineage_name, int32_t* creation_time) {
  if (conn == nullptr || info == nullptr || new_state_id == nullptr || new_lineage_name == nullptr ||
      creation_time == nullptr)
    return TZE_INVALID_POINTER;
  *new_state_id = 0;
  *new_lineage_name = 0;
  *creation_time = 0;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT * FROM tze.insert_state(?,?,?,?)");
  // The third argument tells the routine whether the record has a closing time: 2 when it has one,
  // 1 when it is 0. The time itself is not sent.
  st.bind(lineage_parent(info)).bind(info->lineage_name).bind(int32_t(info->closing_time != 0 ? 2 : 1));
  st.bind(int32_t(conn->process_id));
  std::u16string time_text;
  // insert_state answers code, message, state id, lineage name and time in columns 1 to 5;
  // new_edit_state below orders them differently.
  int status = call_with_time(conn, st, "tze.insert_state", 1, 2, 5, &time_text);
  if (status != 0) return status;
  *new_state_id = st.int64(3);
  *new_lineage_name = st.int64(4);
  *creation_time = dbv::time_text_seconds(time_text);
  return 0;
}

// Like the insert above, but the owner is sent and there is no closing flag. The results are
// zeroed before the process check, so that refusal leaves zeros as well.
int DB_sp_states_new_edit(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int64_t* new_state_id,
                          int64_t* new_lineage_name, int32_t* creation_time) {
  if (conn == nullptr || info == nullptr || new_state_id == nullptr || new_lineage_name == nullptr ||
      creation_time == nullptr)
    return TZE_INVALID_POINTER;
  *new_state_id = 0;
  *new_lineage_name = 0;
  *creation_time = 0;
  // The edit lock is the session's: without a process record there is no one to hold it.
  if (conn->process_id <= 0) return TZE_FAILURE;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT * FROM tze.new_edit_state(?,?,?,?)");
  st.bind(info->owner).bind(lineage_parent(info)).bind(info->lineage_name).bind(int32_t(conn->process_id));
  std::u16string time_text;
  // Here the ids come first: state id 1, lineage name 2, time 3, code 4, message 5.
  int status = call_with_time(conn, st, "new_edit_state", 4, 5, 3, &time_text);
  if (status != 0) return status;
  // Cleared only once the new state is committed; a failed call leaves it as it was.
  conn->user_trans = 0;
  *new_state_id = st.int64(1);
  *new_lineage_name = st.int64(2);
  *creation_time = dbv::time_text_seconds(time_text);
  return 0;
}

// Closes or opens a state. closing_time serves only as a switch: nonzero closes, 0 opens, and its
// value is not sent. The time handed back is the routine's own, and *time is left untouched on
// failure.
int DB_sp_states_def_update(_DB_InstanceRecord* conn, const _TZ_StateInfo* info, int32_t* time) {
  if (conn == nullptr || info == nullptr || time == nullptr) return TZE_INVALID_POINTER;
  const bool closing = info->closing_time != 0;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(closing ? u"SELECT * FROM tze.close_state(?)" : u"SELECT * FROM tze.open_state(?)");
  st.bind(info->state_id);
  std::u16string time_text;
  int status =
      call_with_time(conn, st, closing ? "tze.close_state" : "tze.open_state", 1, 0, 2, &time_text);
  if (status != 0) return status;
  *time = dbv::time_text_seconds(time_text);
  return 0;
}

int DB_sp_states_def_delete(_DB_InstanceRecord* conn, const int64_t* state_ids, int count) {
  if (conn == nullptr || (count > 0 && state_ids == nullptr)) return TZE_INVALID_POINTER;
  // Only a single id is checked for children here. In a longer list the children may be listed
  // too, and they are deleted before their parents.
  if (count == 1) {
    db::Statement st(conn);
    // A state that is its own parent would otherwise count as its own child, so that row is left
    // out.
    st.prepare(u"SELECT count(state_id) FROM tze.states WHERE parent_state_id = ? AND state_id <> parent_state_id");
    st.bind(state_ids[0]);
    int status = st.fetch_one();
    if (status != 0) return status;
    if (st.int64(1) > 0) {
      // Clearing first leaves no earlier message standing beside the new code.
      db_clear_tze_error(conn);
      conn->xerr.code = TZE_STATE_HAS_CHILDREN;
      return TZE_STATE_HAS_CHILDREN;
    }
  }
  return S_sp_states_def_delete(conn, state_ids, count, db::On::Primary);
}

// Calls the lineage routine, deletes the states, then calls the routine again with both ids
// negated. With low_id 4 and high_id 9 that is (9, 4), the deletion, then (-9, -4); the high id
// goes first both times.
int DB_sp_states_def_trim_lineage(_DB_InstanceRecord* conn, const int64_t* state_ids, int count, int64_t low_id,
                                  int64_t high_id) {
  if (conn == nullptr || (count > 0 && state_ids == nullptr)) return TZE_INVALID_POINTER;
  const db::On on = db::On::Secondary;
  // Both calls and the deletion between them are one transaction: a trim is made whole or not at all.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // With a count of 0 this deletes nothing, and the second lineage call still runs.
      int status = S_sp_states_def_delete(conn, state_ids, count, on);
      if (status != 0) {
        dbv::rollback(conn, on);
        return status;
      }
    }
    db::Statement st(conn, on);
    st.prepare(u"SELECT * FROM tze.trim_state_lineage(?,?)");
    st.bind(pass == 0 ? high_id : -high_id).bind(pass == 0 ? low_id : -low_id);
    if (st.fetch_one() != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_sp_states_def_trim_lineage: %d, %U\nDB_sp_states_def_trim_lineage: %U\n",
                       st.record()->native_code, st.record()->sqlstate, st.record()->message);
      return dbv::call_failed(conn, on, true);
    }
    const int32_t r = st.int32(1);
    if (r != 0) {
      int code = dbv::routine_code(conn, r, "tze.trim_state_lineage");
      // In the second pass this also takes back the first call and the deletion.
      dbv::rollback(conn, on);
      return code;
    }
  }
  return dbv::commit(conn, on) == 0 ? 0 : TZE_DBMS_ERROR;
}

// Asks the routine whether the range may be deleted and answers its mapped code, 0 for yes.
// Nothing is deleted here.
int DB_state_range_delete_ok(_DB_InstanceRecord* conn, int64_t start_id, int64_t end_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(u"SELECT * FROM tze.range_delete_ok(?,?)");
  st.bind(start_id).bind(end_id);
  if (st.fetch_one() != 0) return dbv::call_failed(conn, db::On::Primary, false);
  return dbv::routine_code(conn, st.int32(1), "tze.range_delete_ok");
}

// Writes a state row directly, without a routine. Only the id, owner and lineage name come from
// the record: the parent is always 0 and both times are the server's clock, so the row has a
// closing time from the start.
int DB_states_def_insert(_DB_InstanceRecord* conn, const _TZ_StateInfo* info) {
  if (conn == nullptr || info == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(
      u"INSERT INTO tze.states  (state_id,                 owner,                 creation_time,                 "
      u"closing_time,                 parent_state_id,                 lineage_name)      "
      u"VALUES (?, ?, LOCALTIMESTAMP(0), LOCALTIMESTAMP(0), 0, ?)");
  st.bind(info->state_id);
  // An empty owner is stored as NULL and not as an empty text.
  if (info->owner[0] == 0)
    st.bind_null(SQL_WVARCHAR);
  else
    st.bind(info->owner);
  st.bind(info->lineage_name);
  if (st.execute() != 0) {
    // The texts need names of their own because the log call below takes their c_str() pointers.
    const std::string id = std::to_string(info->state_id), lineage = std::to_string(info->lineage_name);
    TZS_print_tzeerr(conn->errlog, 1, "DB_state_def_insert() ODBC Exec error (%d).\n", st.record()->native_code);
    TZS_print_tzeerr(conn->errlog, 1,
                     "state_id       = %s\nowner          = \"%U\"\ncreation_time  = %sclosing_time   = %s"
                     "parent_state   = %s\nlineage_name   = %s\n",
                     id.c_str(), info->owner, "the DBMS clock\n", "the DBMS clock\n", "0", lineage.c_str());
    return dbv::call_failed(conn, db::On::Secondary, true);
  }
  // The commit's own code is answered here, not turned into TZE_DBMS_ERROR as in the routine calls
  // above.
  return dbv::commit(conn, db::On::Secondary);
}

// This entry and the two after it run no SQL of their own; each answers what obsolete_entry
// returns for its name.
int DB_states_def_delete(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_states_def_delete"); }

int DB_states_def_trim_lineage(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_states_def_trim_lineage"); }

int DB_states_def_update(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_states_def_update"); }

}  // extern "C"
