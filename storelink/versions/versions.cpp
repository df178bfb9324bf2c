// versions.cpp: the version scan and reads, the version routine calls, the direct insert with its unique-name
// rule, and the removal of modified marks after a save to the base tables.
#include "versions/versions.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "core/error_report.h"
#include "core/object_naming.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "routine_call.h"
#include "schema/id_generators.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"

// The scan a connection has open, at most one at a time. The statement stays here between calls so
// that each next call can fetch from it; active tells whether there is one to fetch from, and
// total counts the rows delivered since the scan started.
struct _DB_VersionScanState {
  int active = 0;
  int total = 0;
  std::unique_ptr<db::Statement> statement;
};

namespace {

// read_version fetches these columns by position, so a change of order or number here must be made
// there too. The text ends in a space because callers append their WHERE directly.
constexpr char16_t kSelectList[] =
    u"SELECT name,owner,version_id,status,state_id,description,       parent_name,parent_owner,parent_version_id,"
    u"       creation_time FROM   tze.versions ";
constexpr int kMarksChunk = 200;
// Matches the 256 different suffixes name_suffix can give, for k from 1 to 256; a higher limit
// would try "00" again.
constexpr int kSuffixTries = 256;

// The current row of a version select (the ten columns in select order) into the record; NULL texts empty,
// a NULL parent version id 0.
void read_version(db::Statement& st, _TZ_VersionInfo* v) {
  *v = _TZ_VersionInfo{};
  v->tag[0] = 'V';
  v->tag[1] = 'e';
  v->tag[2] = 'R';
  dbv::copy_text(v->name, TZ_VERSION_NAME_LEN, st.text(1));
  dbv::copy_text(v->owner, TZ_VERSION_OWNER_LEN, st.text(2));
  v->version_id = st.int32(3);
  // The status bits are unsigned in the record but travel as a signed 32-bit integer; the inserts
  // and the update cast them back the same way.
  v->status = uint32_t(st.int32(4));
  v->state_id = st.int64(5);
  dbv::copy_text(v->description, TZ_VERSION_DESCRIPTION_LEN, st.text(6));
  dbv::copy_text(v->parent_name, TZ_VERSION_NAME_LEN, st.text(7));
  dbv::copy_text(v->parent_owner, TZ_VERSION_OWNER_LEN, st.text(8));
  v->parent_version_id = st.int32(9);
  const SQL_TIMESTAMP_STRUCT created = st.timestamp(10);
  // A timestamp with year 0 is taken as no time and gives 0 instead of being converted to seconds.
  v->creation_time = created.year == 0 ? 0 : int32_t(dbs_timestamp_seconds(created));
}

// An owner as the catalogue rows hold it.
std::u16string exact_owner(_DB_InstanceRecord* conn, const char16_t* owner) {
  return owner == nullptr ? std::u16string() : db_name_exact(conn, owner);
}

// "owner.name", the full name the version routines parse.
std::u16string full_name(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name) {
  return exact_owner(conn, owner) + u"." + (name == nullptr ? std::u16string() : std::u16string(name));
}

// Null and empty text are both stored as NULL, and read_version turns NULL back into empty text,
// so the two cannot be told apart after a round trip.
void bind_text_or_null(db::Statement& st, const char16_t* text) {
  if (text == nullptr || text[0] == 0)
    st.bind_null(SQL_WVARCHAR);
  else
    st.bind(text);
}

// The description and the parent's name and owner, each NULL when empty.
void bind_description_and_parent(db::Statement& st, const _TZ_VersionInfo* version) {
  // Binding goes by position, so each statement using this helper must have its three markers for
  // description, parent name and parent owner side by side in this order.
  bind_text_or_null(st, version->description);
  bind_text_or_null(st, version->parent_name);
  bind_text_or_null(st, version->parent_owner);
}

// The parent's version id, NULL for none (0).
void bind_parent_id(db::Statement& st, const _TZ_VersionInfo* version) {
  if (version->parent_version_id == 0)
    st.bind_null(SQL_INTEGER);
  else
    st.bind(version->parent_version_id);
}

// Closes whatever scan is open and can be called with none. The state object itself stays for the
// next scan, and total keeps its last value until then.
int scan_end(_DB_VersionScanState* s) {
  s->statement.reset();
  s->active = 0;
  return 0;
}

// Runs a select the caller has prepared and bound, and fills the record from its first row. No row
// becomes TZE_VERSION_NOEXIST, and a missing versions table is passed on under its own code
// without a log line; other failures are logged and become TZE_DBMS_ERROR. The record is written
// on success alone.
int single_query(_DB_InstanceRecord* conn, db::Statement& st, _TZ_VersionInfo* version) {
  st.expect_failure(TZE_TABLE_NOEXIST);
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_VERSION_NOEXIST;
  if (status == TZE_TABLE_NOEXIST) return status;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_query_versions_table: %d, %U\nS_query_versions_table: %U\n",
                     st.record()->native_code, st.record()->sqlstate, st.record()->message);
    return TZE_DBMS_ERROR;
  }
  read_version(st, version);
  return 0;
}

// The suffix of the k-th retry of a taken name: 01..99, then 0a..0f, 1a..1f, ..., 9a..9f, then a0..ff, then 00:
// every pair of 0-9 and a-f once.
std::u16string name_suffix(int k) {
  // From k = 100 the pairs of a digit and a letter come in groups of six: 100 gives 0a, 105 gives
  // 0f, 106 gives 16 * 1 + 0 + 10 = 26, which is 1a, and 159 gives 9f. From 160 on k printed in
  // hex is the suffix itself, a0 to ff, and 256 gives 00. The ranges do not overlap, so no suffix
  // repeats.
  char buf[16];
  if (k <= 99)
    std::snprintf(buf, sizeof buf, "%02d", k);
  else if (k <= 159)
    std::snprintf(buf, sizeof buf, "%02x", 16 * ((k - 100) / 6) + (k - 100) % 6 + 10);
  else if (k <= 255)
    std::snprintf(buf, sizeof buf, "%02x", k);
  else
    std::snprintf(buf, sizeof buf, "00");
  return db_widen(buf);
}

// A routine call's end: its code mapped (with the routine's message) and the connection's transaction ended
// where the call owns it.
int finish_call(_DB_InstanceRecord* conn, db::On on, bool owns_transaction, int32_t r, const char* label,
                const std::u16string* msg) {
  // Without ownership neither commit nor rollback happens here, and the caller must end the
  // transaction, also after a failure.
  if (r != 0) {
    int code = dbv::routine_code(conn, r, label, msg);
    if (owns_transaction) dbv::rollback(conn, on);
    return code;
  }
  // The commit's own status is returned, so a call whose routine succeeded still fails if its work
  // could not be committed.
  return owns_transaction ? dbv::commit(conn, on) : 0;
}

}  // namespace

extern "C" {

// Type 1 starts a scan and delivers its first row in the same call, type 3 ends the scan, and
// other values continue it. The record may be null for type 3 alone. After the last row or a fetch
// error the scan is closed, so a further next call gives TZE_OUT_OF_CONTEXT.
int DB_version_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, _TZ_VersionInfo* version) {
  if (conn == nullptr || (type != 3 && version == nullptr)) return TZE_INVALID_POINTER;
  // The state is made at the first scan call and kept on the connection until db_versions_release.
  if (conn->version_scan == nullptr) {
    conn->version_scan = new (std::nothrow) _DB_VersionScanState;
    if (conn->version_scan == nullptr) return TZE_OUT_OF_SVMEM;
  }
  _DB_VersionScanState* s = conn->version_scan;
  if (type == 3) return scan_end(s);
  if (type == 1) {
    // A scan still open is dropped before the new clause is looked at, so a refused clause leaves
    // no scan open, not the old one.
    scan_end(s);
    std::u16string condition;
    // The clause is used as written, so it may order the versions itself.
    if (where != nullptr && db_sql_client_condition(where, &condition, DbClientSql::OrderedCondition) != 0)
      return TZE_INVALID_SQL;
    std::u16string sql = kSelectList;
    // A null clause leaves the condition empty and the select without WHERE, which reads all the
    // versions.
    if (!condition.empty()) sql += u"WHERE " + condition;
    s->statement.reset(new (std::nothrow) db::Statement(conn));
    if (s->statement == nullptr) return TZE_OUT_OF_SVMEM;
    s->statement->prepare(sql);
    int status = s->statement->execute();
    if (status != 0) {
      scan_end(s);
      return status;
    }
    // Set after the statement has executed; each earlier return leaves the scan inactive, so a
    // next call cannot fetch from a statement that never ran.
    s->active = 1;
    s->total = 0;
  } else if (!s->active) {
    return TZE_OUT_OF_CONTEXT;
  }
  // Reached by a fresh start as well as by a next call.
  int status = s->statement->fetch();
  if (status == TZE_FINISHED) {
    scan_end(s);
    return TZE_FINISHED;
  }
  // A failed fetch is reported as TZE_DBMS_ERROR whatever its cause, while a failed execute above
  // hands its own status to the caller.
  if (status != 0) {
    scan_end(s);
    return TZE_DBMS_ERROR;
  }
  read_version(*s->statement, version);
  s->total++;
  return 0;
}

// The owner is first converted to the form the rows hold, but the name is compared exactly as
// given.
int DB_version_get_by_name(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name,
                           _TZ_VersionInfo* version) {
  if (conn == nullptr || owner == nullptr || name == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(std::u16string(kSelectList) + u"WHERE owner = ? AND name = ?");
  st.bind(exact_owner(conn, owner)).bind(name);
  return single_query(conn, st, version);
}

int DB_version_get_by_id(_DB_InstanceRecord* conn, int32_t version_id, _TZ_VersionInfo* version) {
  if (conn == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn);
  st.prepare(std::u16string(kSelectList) + u"WHERE version_id = ?");
  st.bind(version_id);
  return single_query(conn, st, version);
}

// Tries the plain name first and, when unique_name is set, goes on with suffixed names while the
// name is taken. On the secondary connection the insert is committed or rolled back here; on the
// primary it stays in the caller's transaction. The name is written to name_out before each
// attempt, so after a failure it holds the last one tried, not an inserted one.
int DB_versions_def_insert(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int unique_name,
                           char16_t* name_out, int on_primary) {
  if (conn == nullptr || version == nullptr || name_out == nullptr) return TZE_INVALID_POINTER;
  const db::On on = on_primary ? db::On::Primary : db::On::Secondary;
  const std::u16string given(version->name);
  std::u16string tried = given;
  for (int k = 0;; ++k) {
    // k = 0 is the plain name and 1 to 256 are the suffixes, so at most 257 inserts are tried
    // before giving up.
    if (k > kSuffixTries) return TZE_VERSION_EXISTS;
    // The suffix goes on the given name, not on the last one tried: "edit" is followed by "edit01"
    // and then "edit02", not "edit0102".
    if (k > 0) tried = given + name_suffix(k);
    // The suffix adds two characters, so the caller's buffer must be that much longer than an
    // ordinary version name.
    dbv::copy_text(name_out, TZ_VERSION_NAME_LEN + 2, tried);
    db::Statement st(conn, on);
    st.prepare(
        u"INSERT INTO tze.versions     (name,                    owner,                    version_id,"
        u"                    status,                    state_id,                    description,"
        u"                    parent_name,                    parent_owner,                    "
        u"parent_version_id,                    creation_time)        "
        u"VALUES (?,?,?,?,?,?,?,?,?,LOCALTIMESTAMP(0))");
    // The version id comes from the caller's record and is not generated here. The creation time
    // is set by the database in the statement, so the record's own is ignored.
    st.bind(tried).bind(exact_owner(conn, version->owner)).bind(version->version_id);
    st.bind(int32_t(version->status)).bind(version->state_id);
    bind_description_and_parent(st, version);
    bind_parent_id(st, version);
    st.expect_failure(TZE_DBMS_ERROR);
    if (st.execute() == 0) return on == db::On::Secondary ? dbv::commit(conn, on) : 0;
    const _DB_CliRecord* rec = st.record();
    // SQLSTATE class 23 covers integrity constraint violations as a group and does not say which
    // key was hit, so the message text is searched for the constraint's name.
    const std::u16string message(rec->message);
    // Only a taken (name, owner) is cured by another name; a taken version id is not.
    const bool name_taken = rec->original_sqlstate[0] == u'2' && rec->original_sqlstate[1] == u'3' &&
                            message.find(u"versions_uk2") == std::u16string::npos;
    // A taken name ends the call here too when the caller did not ask for a unique one; the loop
    // repeats just when both conditions hold.
    if (!unique_name || !name_taken) {
      const std::string state = std::to_string(version->state_id);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", version->status);
      TZS_print_tzeerr(conn->errlog, 1, "DB_version_def_insert() ODBC Exec error (%d).\n", rec->native_code);
      TZS_print_tzeerr(conn->errlog, 1, "name = %U\nowner = %U\nstatus = %s\nstate_id = %s\ndescription = %U\n",
                       tried.c_str(), version->owner, hex, state.c_str(), version->description);
      // Kept on the connection for the caller, since the statement and its record are gone once
      // this returns.
      db_cli_set_xerr(conn, st.record());
      if (on == db::On::Secondary) dbv::rollback(conn, on);
      return TZE_DBMS_ERROR;
    }
  }
}

// Inserts through the database routine, which reports the name it used, so there is no retry loop
// here. The record's owner is not passed. The parameters are in the routine's order, with status
// ahead of the version id, unlike the direct insert.
int DB_sp_versions_def_insert(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int unique_name,
                              char16_t* name_out, int on_primary) {
  if (conn == nullptr || version == nullptr || name_out == nullptr) return TZE_INVALID_POINTER;
  const db::On on = on_primary ? db::On::Primary : db::On::Secondary;
  db::Statement st(conn, on);
  st.prepare(u"SELECT * FROM tze.insert_version(?,?,?,?,?,?,?,?,?)");
  st.bind(version->name).bind(int32_t(version->status)).bind(version->version_id).bind(version->state_id);
  bind_description_and_parent(st, version);
  bind_parent_id(st, version);
  // The flag is 1 for a unique name and 2 for the name as given; 0 is not sent.
  st.bind(int32_t(unique_name ? 1 : 2));
  if (st.fetch_one() != 0) return dbv::call_failed(conn, on, on == db::On::Secondary);
  const int32_t r = st.int32(1);
  const std::u16string msg = st.text(2);
  // name_out is written on success alone, so it keeps its old content after a failure, unlike in
  // the direct insert.
  if (r == 0) dbv::copy_text(name_out, TZ_VERSION_NAME_LEN, st.text(3));
  return finish_call(conn, on, on == db::On::Secondary, r, "tze.insert_version", &msg);
}

// Sends the state the caller's record holds along with the new one. The record is const and keeps
// the old state id, so a caller that goes on using it has to set the new one itself.
int DB_sp_versions_def_change_state(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version, int64_t new_state_id,
                                    int in_transaction) {
  if (conn == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  // Inside a user transaction the move is part of it, on the primary connection.
  const db::On on = in_transaction ? db::On::Primary : db::On::Secondary;
  db::Statement st(conn, on);
  st.prepare(u"SELECT * FROM tze.change_version_state(?,?,?)");
  st.bind(full_name(conn, version->owner, version->name)).bind(version->state_id).bind(new_state_id);
  if (st.fetch_one() != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_sp_versions_def_change_state: %d, %U\nDB_sp_versions_def_change_state: %U\n",
                     st.record()->native_code, st.record()->sqlstate, st.record()->message);
    // A transaction the user has open is left for its owner to end; the call ends the one on the
    // secondary connection itself.
    return dbv::call_failed(conn, on, !in_transaction);
  }
  return finish_call(conn, on, !in_transaction, st.int32(1), "tze.change_version_state", nullptr);
}

// Passes the version as one composite value. The ROW fields go by position and the casts give each
// marker its type, so the binds below must keep this order: the status comes third here and the
// version id ninth, unlike in the select list.
int DB_sp_versions_def_update(_DB_InstanceRecord* conn, const _TZ_VersionInfo* version) {
  if (conn == nullptr || version == nullptr) return TZE_INVALID_POINTER;
  const db::On on = db::On::Secondary;
  db::Statement st(conn, on);
  st.prepare(
      u"SELECT * FROM tze.update_version(ROW(CAST(? AS varchar), CAST(? AS varchar), CAST(? AS integer), "
      u"CAST(? AS bigint), CAST(? AS varchar), CAST(? AS varchar), CAST(? AS varchar), CAST(? AS timestamp), "
      u"CAST(? AS integer), CAST(? AS integer))::tze.version_info)");
  st.bind(version->name).bind(exact_owner(conn, version->owner)).bind(int32_t(version->status));
  st.bind(version->state_id);
  bind_description_and_parent(st, version);
  // The record holds the creation time in seconds; it is turned back into a timestamp here, the
  // reverse of what read_version does.
  st.bind(dbs_local_timestamp(version->creation_time)).bind(version->version_id).bind(version->parent_version_id);
  if (st.fetch_one() != 0) return dbv::call_failed(conn, on, true);
  return finish_call(conn, on, true, st.int32(1), "tze.update_version", nullptr);
}

// Null names are not refused here: an owner or name that is null or empty is sent as NULL and the
// answer is left to the routine. The owner goes as a parameter of its own, not joined to the name
// as for a delete or a state change.
int DB_sp_versions_def_rename(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* old_name,
                              const char16_t* new_name) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  const db::On on = db::On::Secondary;
  const std::u16string exact = exact_owner(conn, owner);
  db::Statement st(conn, on);
  st.prepare(u"SELECT * FROM tze.rename_version(?,?,?)");
  bind_text_or_null(st, exact.c_str());
  bind_text_or_null(st, old_name);
  bind_text_or_null(st, new_name);
  if (st.fetch_one() != 0) return dbv::call_failed(conn, on, true);
  return finish_call(conn, on, true, st.int32(1), "tze.version_util.rename_version", nullptr);
}

// Owner and name are joined into one parameter, so both are required: full_name would turn a null
// owner into ".name".
int DB_sp_versions_def_delete(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* name) {
  if (conn == nullptr || owner == nullptr || name == nullptr) return TZE_INVALID_POINTER;
  const db::On on = db::On::Secondary;
  db::Statement st(conn, on);
  st.prepare(u"SELECT * FROM tze.delete_version(?)");
  st.bind(full_name(conn, owner, name));
  if (st.fetch_one() != 0) return dbv::call_failed(conn, on, true);
  return finish_call(conn, on, true, st.int32(1), "tze.delete_version", nullptr);
}

// Sends the registration ids in lists of up to 200 and commits once after the last. With 450 ids
// there are three calls, for the indexes 0 to 199, 200 to 399 and 400 to 449. A count of 0 calls
// no routine and goes straight to the commit.
int DB_sp_del_mvtables_mod_base_save(_DB_InstanceRecord* conn, const int32_t* registration_ids, int count,
                                     int64_t highest_state_id, int64_t lineage_name) {
  if (conn == nullptr || (count > 0 && registration_ids == nullptr)) return TZE_INVALID_POINTER;
  const db::On on = db::On::Secondary;
  // Every chunk belongs to one transaction: a refused chunk undoes the ones before it.
  for (int first = 0; first < count; first += kMarksChunk) {
    const int last = std::min(count, first + kMarksChunk);
    std::string list;
    // A comma goes before each id except the first of its chunk, so the ids 3, 17 and 42 give
    // "3,17,42".
    for (int i = first; i < last; ++i) list += (i > first ? "," : "") + std::to_string(registration_ids[i]);
    db::Statement st(conn, on);
    st.prepare(u"SELECT * FROM tze.tze_del_mvmod_base_save(?,?,?)");
    st.bind(db_widen(list)).bind(highest_state_id).bind(lineage_name);
    if (st.fetch_one() != 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "DB_sp_del_mvtables_mod_base_save: %d, %U\nDB_sp_del_mvtables_mod_base_save: %U\n",
                       st.record()->native_code, st.record()->sqlstate, st.record()->message);
      return dbv::call_failed(conn, on, true);
    }
    const int32_t r = st.int32(1);
    if (r != 0) {
      const std::u16string msg = st.text(2);
      // Leaves the loop at the first refusal; the later chunks are not sent.
      return finish_call(conn, on, true, r, "tze.tze_del_mvmod_base", &msg);
    }
  }
  // A failed commit gives TZE_DBMS_ERROR whatever status it returned.
  return dbv::commit(conn, on) == 0 ? 0 : TZE_DBMS_ERROR;
}

// This entry and the three after it do no work on versions: each hands its own name to
// obsolete_entry and returns the result. Changes go through the DB_sp_ calls above.
int DB_versions_def_change_state(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_versions_def_change_state"); }

int DB_versions_def_delete(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_versions_def_delete"); }

int DB_versions_def_rename(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_versions_def_rename"); }

int DB_versions_def_update(_DB_InstanceRecord* conn) { return dbv::obsolete_entry(conn, "DB_versions_def_update"); }

// Deleting the state also destroys the statement of a scan still open. The pointer is cleared so
// that a second release does nothing and a later scan makes a new state.
void db_versions_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->version_scan;
  conn->version_scan = nullptr;
}

}  // extern "C"
