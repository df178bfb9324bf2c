// logfile_tables.cpp: the four kinds of log-file data table (shared, pool, session, standalone), the pool
// hand-out and release, the storage choice for a new temporary log file and the reuse of a deleted one.
// Pool tables are handed out by tze.tze_logfile_pool_get_id with one conditional UPDATE, so no two holders.
#include <ctime>
#include <memory>

#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

// The format in what must take the name as %U first and the status as %d second. The second
// message reads conn->xerr, so the call must come before anything that clears it.
void log_failure(_DB_InstanceRecord* conn, const char* what, const std::u16string& name, int st) {
  TZS_print_tzeerr(conn->errlog, 1, what, name.c_str(), st);
  TZS_print_tzeerr(conn->errlog, 1, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
}

// PostgreSQL cuts identifiers beyond 63 bytes, which could turn two long names into one.
bool fits(const std::u16string& id) { return !id.empty() && id.size() <= 63; }

// The leading space lets the result be appended straight to a statement, and an empty setting adds
// nothing.
std::u16string clause(const char16_t* text) { return text[0] != 0 ? u" " + std::u16string(text) : std::u16string(); }

}  // namespace

// The user name completes the keyword: for user tze the configuration is read from LOGFILE_tze. A
// failure is logged here, so callers need only pass on a status.
int lf_read_config(_DB_InstanceRecord* conn, const std::u16string& user, _DB_LogfileConfigRecord* cfg) {
  std::u16string keyword = u"LOGFILE_" + user;
  int st = db_read_logfile_config(conn, cfg, keyword.c_str());
  if (st != 0)
    TZS_print_tzeerr(conn->errlog, 1, "Unable to read the DBTUNE keyword %U, error = %d.\n", keyword.c_str(), st);
  return st;
}

// The meaning of n and k depends on kind: a pool table takes its number in n, a session table the
// session id in n, a standalone table the session id in n and a running number in k. A shared
// table uses neither.
int lf_make_data_table(_DB_InstanceRecord* conn, int kind, const std::u16string& owner, int n, int k,
                       const _DB_LogfileConfigRecord& cfg) {
  // Index names are the maker's name and a suffix naming the table: "<user>_tze_session_<n>_idx1" ...
  std::u16string base, index_suffix;
  switch (kind) {
    case LF_KIND_SHARED: base = lf_shared_base(owner), index_suffix = u"_tze_logfile_data_idx"; break;
    case LF_KIND_POOL: base = lf_pool_table_base(n), index_suffix = u"_tze_logpool_" + lf_num(n) + u"_idx"; break;
    case LF_KIND_SESSION: base = lf_session_base(owner, n), index_suffix = u"_tze_session_" + lf_num(n) + u"_idx"; break;
    default:
      base = lf_standalone_base(owner, n, k);
      index_suffix = u"_tze_standalone_" + lf_num(n) + u"_" + lf_num(k) + u"_idx";
      break;
  }
  // Index names come from the connected user, while the table goes into the schema of owner; the
  // two need not be the same.
  std::u16string user = lf_current_user(conn);
  std::u16string idx1 = db_derived_name(user, index_suffix + u"1"), idx2 = db_derived_name(user, index_suffix + u"2");
  if (!fits(base) || !fits(idx1) || user.empty() || owner.empty()) return TZE_LOG_SYSTABLES_CREATE;
  std::u16string table = db_sql_quote(owner) + u"." + db_sql_quote(base);
  // A standalone table holds one log file, so it has no id column, and the step that makes the
  // index on that column is left empty below.
  std::u16string cols = kind == LF_KIND_STANDALONE
                            ? u" (tze_row_id INTEGER NOT NULL)"
                            : u" (logfile_data_id INTEGER NOT NULL, tze_row_id INTEGER NOT NULL)";
  // The clauses were checked by the keyword reader, so only storage words reach the statements.
  bool session_kind = kind == LF_KIND_SESSION || kind == LF_KIND_STANDALONE;
  // Tables made for one connection take the SESSION_ clauses; shared and pool tables take the LD_
  // clauses.
  std::u16string storage = clause(session_kind ? cfg.SESSION_STORAGE : cfg.LD_STORAGE);
  std::u16string index1 = clause(session_kind ? cfg.SESSION_INDEX : cfg.LD_INDEX_DATA_ID);
  std::u16string index2 = clause(session_kind ? cfg.SESSION_INDEX : cfg.LD_INDEX_ROWID);
  // The table and its indexes commit together; a failed step undoes them all.
  struct Step {
    // An empty text means that the step does not apply to this kind and is skipped.
    std::u16string sql;
    const char* what;
    // A reference, so it must name one of the strings declared above, which outlive the array.
    const std::u16string& name;
  };
  // The table must come first because the indexes refer to it. IF NOT EXISTS lets a repeated call
  // succeed, and a shared or pool table that already exists keeps its rows.
  const Step steps[] = {
      {u"CREATE TABLE IF NOT EXISTS " + table + cols + storage, "Unable to create the %U table, error = %d.\n", table},
      {kind == LF_KIND_STANDALONE ? std::u16string()
                                  : u"CREATE INDEX IF NOT EXISTS " + db_sql_quote(idx1) + u" ON " + table +
                                        u" (logfile_data_id, tze_row_id)" + index1,
       "Unable to create the %U index, error = %d.\n", idx1},
      {u"CREATE INDEX IF NOT EXISTS " + db_sql_quote(idx2) + u" ON " + table + u" (tze_row_id)" + index2,
       "Unable to create the %U index, error = %d.\n", idx2},
      // A connection's own tables are named by its session id, which a later connection may get again
      // (backend pids are reused): whatever a table of that name still holds is not this session's.
      {session_kind ? u"DELETE FROM " + table : std::u16string(), "Unable to empty the %U table, error = %d.\n", table},
  };
  for (const Step& step : steps) {
    if (step.sql.empty()) continue;
    db::Statement st(conn, db::On::Secondary);
    st.prepare(step.sql);
    if (int status = st.execute(); status != 0) {
      lf_rollback(conn, true);
      log_failure(conn, step.what, step.name, status);
      return TZE_LOG_SYSTABLES_CREATE;
    }
  }
  if (lf_commit(conn, true) != 0) return TZE_LOG_SYSTABLES_CREATE;
  // Granted only after the commit, so a failed GRANT is logged but neither undoes the table nor
  // changes the result. Others may only read a shared table, while a pool table needs full row
  // access because it passes from user to user.
  if (kind == LF_KIND_SHARED || kind == LF_KIND_POOL) {
    const char* privs = kind == LF_KIND_SHARED ? "SELECT" : "SELECT,INSERT,UPDATE,DELETE";
    std::u16string p(privs, privs + std::char_traits<char>::length(privs));
    if (int st = lf_run(conn, u"GRANT " + p + u" ON " + table + u" TO PUBLIC"); st != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Unable to GRANT %s ON %U TO PUBLIC, error = %d.\n", privs, table.c_str(), st);
  }
  return 0;
}

// Returns 0 with *table at 0 when no pool table is to be had; callers take that as a cue to make a
// table of their own, not as an error.
int lf_pool_get(_DB_InstanceRecord* conn, int* table) {
  _DB_LogfileState* s = lf_state(conn);
  *table = 0;
  time_t now = time(nullptr);
  // After an empty answer the database is not asked again for 10 seconds, so a run of new log
  // files does not repeat a query that has just failed to find a table.
  if (s->pool_empty_time != 0 && now - s->pool_empty_time < 10) return 0;
  // Reclaiming is requested once more than 300 seconds have passed since the recorded time: with
  // 1000 recorded, 1300 still sends 0 and 1301 sends 1.
  int reclaim = now - s->last_reclaim_time > 300 ? 1 : 0;
  {
    db::Statement st(conn, db::On::Secondary);
    st.prepare(u"SELECT tze.tze_logfile_pool_get_id(?, ?)");
    st.bind(int32_t(s->session_id)).bind(int32_t(reclaim));
    int status = st.fetch_one();
    // TZE_FINISHED means that no row came back, which is handled as an empty pool.
    if (status != 0 && status != TZE_FINISHED) {
      lf_rollback(conn, true);
      return status;
    }
    *table = status == 0 ? st.int32(1) : 0;
  }
  if (*table < 1) {
    *table = 0;
    s->pool_empty_time = now;
    // The time moves on only when a reclaiming call came back empty; after one that yielded a
    // table, the next call may ask for reclaiming again.
    if (reclaim) s->last_reclaim_time = now;
  }
  // The hand-out is an UPDATE inside the function, so it must be committed before the table can
  // count as held by this session.
  return lf_commit(conn, true);
}

// Passes the same session id under which lf_pool_get obtained the table.
int lf_pool_release(_DB_InstanceRecord* conn, int table) {
  return lf_run(conn, u"SELECT tze.tze_logfile_pool_release_id(?, ?)",
                {lf_int(table), lf_int(lf_state(conn)->session_id)});
}

int lf_session_alive(_DB_InstanceRecord* conn, int session_tag, bool* alive) {
  *alive = true;  // when in doubt a session counts as alive: its tables are never touched
  // With the callback in place the answer comes from the server's process records, and no
  // statement is run.
  if (conn->callbacks.proc_info_get_by_id != nullptr && conn->callbacks.server != nullptr) {
    _SM_PinfoRecord* rec = nullptr;
    int st = conn->callbacks.proc_info_get_by_id(conn->callbacks.server, session_tag, &rec);
    *alive = st == 0 && rec != nullptr;
    return 0;
  }
  {
    db::Statement st(conn, db::On::Secondary);
    st.prepare(u"SELECT CASE WHEN tze.tze_logfile_session_alive(?) THEN 1 ELSE 0 END");
    st.bind(int32_t(session_tag));
    int status = st.fetch_one();
    // On this path *alive still has its initial true, so a failed query cannot make a session look
    // dead. A missing row or a NULL below has the same effect.
    if (status != 0 && status != TZE_FINISHED) {
      lf_rollback(conn, true);
      return status;
    }
    *alive = status == TZE_FINISHED || st.is_null(1) || st.int32(1) != 0;
  }
  return lf_commit(conn, true);
}

namespace {

// Fills in the table name in rec only when creation succeeded; the storage flags and the in-use
// count are left to lf_choose_storage.
int make_standalone(_DB_InstanceRecord* conn, _TZ_LogInfo* rec, bool* temporary) {
  std::u16string owner = lf_current_user(conn);
  auto cfg = std::make_unique<_DB_LogfileConfigRecord>();
  if (lf_read_config(conn, owner, cfg.get()) != 0) return TZE_LOG_SYSTABLES_CREATE;
  *temporary = lf_config_temporary(*cfg);
  // Raised before the name is built, so each attempt gets a fresh number, even after a failed one.
  // The name and the creation call below must use the same value.
  conn->standalone_log_count++;
  std::u16string base = lf_standalone_base(owner, lf_state(conn)->session_id, conn->standalone_log_count);
  int st = lf_make_data_table(conn, LF_KIND_STANDALONE, owner, lf_state(conn)->session_id, conn->standalone_log_count,
                              *cfg);
  if (st == 0) lf_copy(rec->logfile_data_table, TZ_LOGNAME_LEN, base);
  return st;
}

// The name depends on the session id alone, with k passed as 0, so a connection has one such table
// for all its session log files.
int make_session(_DB_InstanceRecord* conn, bool* temporary) {
  std::u16string owner = lf_current_user(conn);
  auto cfg = std::make_unique<_DB_LogfileConfigRecord>();
  if (lf_read_config(conn, owner, cfg.get()) != 0) return TZE_LOG_SYSTABLES_CREATE;
  *temporary = lf_config_temporary(*cfg);
  return lf_make_data_table(conn, LF_KIND_SESSION, owner, lf_state(conn)->session_id, 0, *cfg);
}

}  // namespace

// Tries a pool table, then a new standalone table, while the standalone limit allows it; after
// that the session table, and last the shared table. On success either rec describes the storage
// or *use_shared is 1 and rec is unchanged.
int lf_choose_storage(_DB_InstanceRecord* conn, _TZ_LogInfo* rec, int* use_shared) {
  _DB_LogfileState* s = lf_state(conn);
  *use_shared = 0;
  if (s->standalone_in_use < s->standalone_limit) {
    int n = 0;
    int st = lf_pool_get(conn, &n);
    if (st != 0) return st;
    if (n > 0) {
      s->standalone_in_use++;
      // The session and standalone flags exclude each other, so setting one clears the other.
      rec->flags = (rec->flags & ~TZ_LOG_SESSION) | TZ_LOG_STANDALONE;
      rec->pool_table_id = n;
      return 0;
    }
    bool temporary = false;
    st = make_standalone(conn, rec, &temporary);
    if (st != 0) {
      // Lowers the limit to what is already in use, so the next calls go on to session or shared
      // storage instead of repeating the failure. With 2 in use and a limit of 5, the limit
      // becomes 2. This call still reports the error.
      s->standalone_limit = s->standalone_in_use;
      return st;
    }
    s->standalone_in_use++;
    rec->flags = (rec->flags & ~TZ_LOG_SESSION) | TZ_LOG_STANDALONE;
    if (temporary) rec->flags |= TZ_LOG_TEMP_TABLE;
    return 0;
  }
  if (!s->session_allowed) {
    *use_shared = 1;
    return 0;
  }
  if (!s->session_table_present) {
    int n = 0;
    // The status is ignored on purpose, since a session table can be made without the pool; the
    // error is cleared so that it does not outlive a call that succeeds.
    lf_pool_get(conn, &n);
    db_clear_tze_error(conn);
    if (n > 0) {
      // The pool table now serves as the session table, and its number is kept so that later
      // session log files get the same one.
      s->session_pool_table_id = n;
      s->session_table_temporary = 0;
    } else {
      bool temporary = false;
      int st = make_session(conn, &temporary);
      if (st != 0) {
        // From here on log files beyond the standalone limit go to the shared table; only this
        // call returns the failure.
        s->session_allowed = 0;
        return st;
      }
      s->session_table_temporary = temporary ? 1 : 0;
    }
    // Set only after success, so the session table is obtained once and then reused by each later
    // call.
    s->session_table_present = 1;
  }
  rec->flags = (rec->flags & ~TZ_LOG_STANDALONE) | TZ_LOG_SESSION;
  if (s->session_table_temporary) rec->flags |= TZ_LOG_TEMP_TABLE;
  rec->pool_table_id = s->session_pool_table_id;
  return 0;
}

// Picks a deleted cache entry of the same owner: the first with the same name, else the last that
// is not a session log, else the first found. With session log A, then pool logs B and C deleted,
// a request for D takes C and a request for A takes A.
int lf_reuse_deleted(_DB_InstanceRecord* conn, _TZ_LogInfo* rec, const LfName& n, int* same_name, int* found) {
  *same_name = 0;
  *found = 0;
  _DB_LogfileCacheRecord *pick = nullptr, *first = nullptr, *last_non_session = nullptr;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    if (!e->deleted) continue;
    LfName en;
    if (lf_parse_name(conn, e->record.name, u"", &en) != 0) continue;
    if (en.owner != n.owner) continue;
    if (first == nullptr) first = e;
    if (en.name == n.name && pick == nullptr) pick = e;
    // Overwritten on each match, so the last one in the list remains.
    if (!lf_session_log(e->record)) last_non_session = e;
  }
  if (pick != nullptr) *same_name = 1;
  if (pick == nullptr) pick = last_non_session != nullptr ? last_non_session : first;
  // Nothing to reuse: rec has not been touched, and both outputs are 0.
  if (pick == nullptr) return 0;
  *found = 1;
  // Takes the entry out of the deleted set, so the next call cannot hand out the same storage
  // twice.
  pick->deleted = 0;
  pick->open = 0;
  rec->logfile_id = pick->record.logfile_id;
  rec->session_tag = pick->record.session_tag;
  lf_copy(rec->logfile_data_db, TZ_LOGDB_LEN, lf_str(pick->record.logfile_data_db));
  lf_copy(rec->logfile_data_owner, TZ_LOGDB_LEN, lf_str(pick->record.logfile_data_owner));
  lf_copy(rec->logfile_data_table, TZ_LOGNAME_LEN, lf_str(pick->record.logfile_data_table));
  rec->pool_table_id = pick->record.pool_table_id;
  // These flags describe what the new log file contains and come from the request; the others
  // describe the storage and come from the old entry. A standalone layer log reused for a
  // named-column request ends up standalone with a named column.
  const int kept = TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER | TZ_LOG_NAMED_COLUMN;
  int storage = pick->record.flags & ~kept;
  rec->flags = storage | (rec->flags & kept);
  // Cleared last, because the old entry's flags may have brought it in.
  rec->flags &= ~TZ_LOG_PERSISTENT;
  return 0;
}

// Brings the pool to tables 1 to n: makes the missing ones, registers each one, then drops higher
// numbers that no live session holds. It stops at the first error, and the steps already committed
// stay, so a later call can carry on from there.
extern "C" int db_update_logfile_pool(_DB_InstanceRecord* conn, int n) {
  db_clear_tze_error(conn);
  std::vector<std::u16string> tables;
  int st = 0;
  {
    db::Statement q(conn, db::On::Secondary);
    // In LIKE a bare underscore matches any character, so each one is escaped to match only
    // itself.
    q.prepare(u"SELECT c.relname FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace"
              u" WHERE s.nspname = 'tze' AND c.relkind = 'r' AND c.relname LIKE 'tze\\_tze\\_logpool\\_%'");
    st = q.for_each_row([&] {
      tables.push_back(q.text(1));
      return 0;
    });
  }
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "db_update_logfile_pool: %d, %U\nS_query_logfile: %U\n", conn->xerr.native_code,
                     conn->xerr.detail, conn->xerr.message);
    lf_rollback(conn, true);
    return TZE_DBMS_ERROR;
  }
  lf_commit(conn, true);
  // Indexed by table number, with slot 0 unused. When n is 0 or less, each valid table number from
  // 1 up counts as surplus.
  std::vector<bool> present(n > 0 ? n + 1 : 1, false);
  std::vector<int> surplus;
  for (const std::u16string& name : tables) {
    // The prefix tze_tze_logpool_ is 16 characters long and guaranteed by the LIKE, so
    // tze_tze_logpool_12 leaves 12.
    std::u16string digits = name.substr(16);
    // Fewer than 9 digits always fit an int; other names are ignored and their tables left alone.
    bool numeric = !digits.empty() && digits.size() < 9;
    for (char16_t c : digits) numeric = numeric && c >= u'0' && c <= u'9';
    if (!numeric) continue;
    int k = lf_to_int(digits);
    // With n = 5, table 3 is marked present, table 7 is surplus, and table 0 is neither.
    if (k >= 1 && k <= n)
      present[k] = true;
    else if (k > n)
      surplus.push_back(k);
  }
  std::unique_ptr<_DB_LogfileConfigRecord> cfg;
  for (int i = 1; i <= n; ++i) {
    if (!present[i]) {
      // The configuration is read at the first missing table and then kept, so a complete pool
      // needs no read at all.
      if (cfg == nullptr) {
        cfg = std::make_unique<_DB_LogfileConfigRecord>();
        if ((st = lf_read_config(conn, u"tze", cfg.get())) != 0) return st;
      }
      st = lf_make_data_table(conn, LF_KIND_POOL, u"tze", i, 0, *cfg);
      if (st != 0) return st;
    }
    // Runs for existing tables too, which restores a lost registry row; ON CONFLICT leaves a
    // present row, and its holder, as it is.
    st = lf_run(conn, u"INSERT INTO " + lf_pool_registry() + u" (table_id) VALUES (?) ON CONFLICT DO NOTHING",
                {lf_int(i)});
    if (st != 0) return st;
  }
  for (int k : surplus) {
    // A surplus table goes only when nobody alive holds it; the row is removed in the same statement
    // that checks, so a holder cannot take it in between.
    bool gone = false;
    {
      db::Statement del(conn, db::On::Secondary);
      del.prepare(u"DELETE FROM " + lf_pool_registry() +
                  u" WHERE table_id = ? AND (tze_id IS NULL OR tze_id = 0"
                  u" OR NOT tze.tze_logfile_session_alive(tze_id)) RETURNING table_id");
      del.bind(int32_t(k));
      // RETURNING yields a row only if the delete took place, which is how gone learns that the
      // table was free.
      st = del.for_each_row([&] {
        gone = true;
        return 0;
      });
    }
    // The DROP follows in the still open transaction. If the table was held, there is nothing to
    // drop and the commit merely ends the transaction.
    if (st == 0 && gone)
      st = lf_run(conn, u"DROP TABLE IF EXISTS " + lf_pool_table(k));  // commits the registry row's delete with it
    else if (st == 0)
      st = lf_commit(conn, true);
    if (st != 0) {
      // Undoes the registry delete when the DROP failed, so a table that still exists keeps its
      // row.
      lf_rollback(conn, true);
      return st;
    }
  }
  return 0;
}

namespace {

// schema makes, tests and sizes the pool table but sits below this folder: it reaches the pool's upkeep
// through core's hook record, set here when the library loads.
[[maybe_unused]] const bool pool_hook_set = (db_layer_hooks.update_logfile_pool = db_update_logfile_pool,
                                             db_layer_hooks.log_data_table = db_log_data_table, true);

}  // namespace
