// logfile_lifecycle.cpp: making, deleting, altering and emptying log files, the session's start and end of
// log-file work, and the purges of temporary log files at the end of a session and at the start of a later one.
// Data-table names always come from the naming rules (lf_data_table), never raw from catalogue rows.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "core/error_report.h"
#include "core/startup_read.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

int check_named_column(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  LfName t;
  if (lf_parse_name(conn, rec.target, u"", &t) != 0) return TZE_INVALID_PARAM_VALUE;
  std::u16string type;
  int st = 0;
  {
    db::Statement q(conn, db::On::Secondary);
    q.prepare(u"SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a JOIN pg_class c ON c.oid ="
              u" a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ? AND c.relname = ?"
              u" AND a.attname = ? AND a.attnum > 0 AND NOT a.attisdropped");
    q.bind(t.owner).bind(t.name).bind(db_name_exact(conn, lf_str(rec.column_name)));
    st = q.fetch_one();
    if (st == 0) type = q.text(1);
  }
  lf_commit(conn, true);
  if (st == TZE_FINISHED) return TZE_ATTR_NOEXIST;
  if (st != 0) return st;
  return type == u"integer" ? 0 : TZE_INVALID_COLUMN_TYPE;
}

// Gives the pool table of a deleted log file back and forgets it in the connection's state.
int give_back_pool_table(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  if (int st = lf_pool_release(conn, rec.pool_table_id)) return st;
  _DB_LogfileState* s = lf_state(conn);
  if (lf_session_log(rec)) {
    s->session_table_present = 0;
    s->session_pool_table_id = 0;
  } else {
    s->standalone_in_use--;
  }
  return 0;
}

// The checks of an entry point that changes a log file: log files started, a record, a name its caller owns.
int owned_record(_DB_InstanceRecord* conn, const _TZ_LogInfo* info, LfName* n) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (info == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (lf_parse_name(conn, info->name, u"", n) != 0) return TZE_INVALID_PARAM_VALUE;
  return lf_owner_rule(conn, n->owner) ? 0 : TZE_NOT_READY;
}

}  // namespace

int lf_delete_by_data_id(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  std::u16string table = lf_data_table(conn, rec);
  if (table.empty()) return TZE_INVALID_PARAM_VALUE;
  int st = lf_run(conn, u"DELETE FROM " + table + u" WHERE logfile_data_id = ?", {lf_int(rec.logfile_data_id)});
  if (st != 0)
    TZS_print_tzeerr(conn->errlog, 1, "S_delete_log_data_by_id: %d, %U\nS_delete_log_data_by_id: %U\n",
                     conn->xerr.native_code, conn->xerr.detail, conn->xerr.message);
  return st;
}

int lf_truncate(_DB_InstanceRecord* conn, const std::u16string& owner, _TZ_LogInfo* rec) {
  std::u16string table = lf_data_table(conn, *rec);
  if (table.empty()) return TZE_INVALID_PARAM_VALUE;
  int st = 0;
  if (lf_own_table(*rec)) {
    st = lf_run(conn, u"DELETE FROM " + table);
  } else if (rec->pool_table_id > 0 || lf_session_log(*rec) || (rec->flags & TZ_LOG_DELETE_BY_ID)) {
    st = lf_delete_by_data_id(conn, *rec);
  } else {
    int id = 0;
    st = lf_next_logfile_id(conn, owner, &id);
    if (st == 0)
      st = lf_run(conn, u"UPDATE " + lf_catalog_table(owner) + u" SET logfile_data_id = ? WHERE logfile_id = ?",
                       {lf_int(id), lf_int(rec->logfile_id)});
    if (st == 0) rec->logfile_data_id = id;
  }
  return st == TZE_LOG_NOEXIST ? 0 : st;
}

int lf_remove_deleted_cached(_DB_InstanceRecord* conn, const LfName& n) {
  _DB_LogfileCacheRecord* e = lf_cache_by_name(conn, n, true);
  if (e == nullptr) return 0;
  _DB_LogfileState* s = lf_state(conn);
  int st = 0;
  if (lf_own_table(e->record)) {
    std::u16string table = lf_data_table(conn, e->record);
    if (!table.empty()) st = lf_run(conn, u"DROP TABLE IF EXISTS " + table);
    if (st != 0) return st;
    s->standalone_in_use--;
  } else if (lf_session_log(e->record) || e->record.pool_table_id > 0) {
    st = lf_delete_by_data_id(conn, e->record);
    if (st != 0) return st;
  }
  if (!(e->record.flags & TZ_LOG_TEMP_TABLE) && e->record.pool_table_id <= 0) {
    st = lf_catalog_delete(conn, n.owner, n.name);
    if (st != 0 && st != TZE_LOG_NOEXIST) return st;
  }
  if (e->record.pool_table_id > 0 && !(lf_session_log(e->record) && lf_cache_session_count(conn) > 0))
    if ((st = give_back_pool_table(conn, e->record)) != 0) return st;
  lf_cache_unlink_free(conn, e);
  return 0;
}

int lf_delete(_DB_InstanceRecord* conn, const LfName& n) {
  _DB_LogfileCacheRecord* e = lf_cache_by_name(conn, n, false);
  if (e != nullptr) {
    e->deleted = 1;
    e->open = 0;
    int st = 0;
    bool session = lf_session_log(e->record);
    if (e->record.flags & TZ_LOG_STANDALONE) {
      st = lf_own_table(e->record) ? lf_run(conn, u"DELETE FROM " + lf_data_table(conn, e->record))
                                   : lf_delete_by_data_id(conn, e->record);
    } else if (session) {
      st = lf_delete_by_data_id(conn, e->record);
    }
    if (st != 0 && st != TZE_LOG_NOEXIST) return st;
    if (e->record.pool_table_id > 0 && conn->hold_logpool_tables == 0 &&
        !(session && lf_cache_session_count(conn) > 0)) {
      if ((st = give_back_pool_table(conn, e->record)) != 0) return st;
      lf_cache_unlink_free(conn, e);
    }
    // Otherwise the entry stays, marked deleted, with its table and catalogue row for the next one.
    return 0;
  }
  _TZ_LogInfo rec{};
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, n.owner, u"logfile_name = ?", {lf_text(n.name)}, &recs);
  if (st == TZE_TABLE_NOEXIST || (st == 0 && recs.empty())) return TZE_LOG_NOEXIST;
  if (st != 0) return st;
  rec = recs[0];
  if ((st = lf_catalog_delete(conn, n.owner, n.name)) != 0) return st;
  if (rec.flags & TZ_LOG_DELETE_BY_ID) {
    st = lf_delete_by_data_id(conn, rec);
    if (st == TZE_LOG_NOEXIST) st = 0;
  }
  return st;
}

namespace {

// Whether the session of a temporary log file has ended, asked once per session id of a purge. At start
// the session's own id is a leftover's: the connection that had it before (backend pids are reused) ended
// without its purge. Once log files are started it is this session's own.
struct SessionLiveness {
  _DB_InstanceRecord* conn;
  bool own_is_left_over;
  std::map<int, bool> known;
  bool alive(int session_id) {
    if (session_id == lf_state(conn)->session_id) return !own_is_left_over;
    auto it = known.find(session_id);
    if (it != known.end()) return it->second;
    bool a = true;
    if (lf_session_alive(conn, session_id, &a) != 0) a = true;  // when in doubt, never touch its tables
    db_clear_tze_error(conn);
    return known[session_id] = a;
  }
};

// The number that ends name after marker ("…_tze_session17": 17), -1 when name does not end so.
long number_after(const std::u16string& name, size_t from) {
  if (from >= name.size() || name.size() - from > 10) return -1;
  long v = 0;
  for (size_t i = from; i < name.size(); ++i) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    v = v * 10 + (name[i] - u'0');
  }
  return v <= 2147483647L ? v : -1;
}

// The names of owner's tables that may be session or standalone tables (purge_dead_session_tables checks them
// exactly), and whether owner's catalogue exists: one read instead of two, as the catalogue's own existence test
// cost a round trip.
int scan_session_tables(_DB_InstanceRecord* conn, const std::u16string& owner, std::vector<std::u16string>* names,
                        bool* catalogue) {
  const std::u16string catalogue_name = db_derived_name(owner, u"_tze_logfiles");
  *catalogue = false;
  int st = 0;
  {
    // The names are all read (they are few), so the read's commit goes with it.
    db::Statement q(conn, db::On::Secondary);
    // Plain patterns: a fresh backend compiles a regular expression first, a cost every session's start paid.
    // The catalogue is matched as its existence test matched it: a relation of that name, of any kind.
    q.prepare(u"SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
              u" WHERE n.nspname = ? AND (c.relname = ? OR c.relkind IN ('r', 'p')"
              u" AND (c.relname LIKE '%\\_tze\\_session%' OR c.relname LIKE '%\\_tze\\_logdata%'))");
    q.ends_transaction();
    q.bind(owner).bind(catalogue_name);
    st = q.for_each_row([&] {
      std::u16string name = q.text(1);
      if (name == catalogue_name) *catalogue = true;
      names->push_back(std::move(name));
      return 0;
    });
  }
  if (st != 0) {
    lf_rollback(conn, true);
    return st;
  }
  lf_commit(conn, true);
  return 0;
}

// Drops the session and standalone tables among names (scan_session_tables) whose sessions have ended, found
// by the names the naming rules give them. Tables made under SESSION_TEMP_TABLE have no catalogue row, so
// the catalogue alone never finds them.
int purge_dead_session_tables(_DB_InstanceRecord* conn, const std::u16string& owner,
                              const std::vector<std::u16string>& names, SessionLiveness* live,
                              std::set<std::u16string>* dropped) {
  for (const std::u16string& name : names) {
    long id = -1;
    std::u16string expected;
    if (size_t p = name.rfind(u"_tze_session"); p != std::u16string::npos && (id = number_after(name, p + 12)) > 0) {
      expected = lf_session_base(owner, int(id));
    } else if (size_t q = name.rfind(u"_tze_logdata"); q != std::u16string::npos) {
      size_t cut = name.find(u'_', q + 12);
      long k = cut == std::u16string::npos ? -1 : number_after(name, cut + 1);
      id = cut == std::u16string::npos ? -1 : number_after(name.substr(0, cut), q + 12);
      if (id > 0 && k > 0) expected = lf_standalone_base(owner, int(id), int(k));
    }
    if (expected != name || live->alive(int(id))) continue;
    std::u16string table = db_sql_quote(owner) + u"." + db_sql_quote(name);
    if (!dropped->insert(table).second) continue;
    if (lf_run(conn, u"DROP TABLE IF EXISTS " + table) != 0)
      TZS_print_tzeerr(conn->errlog, 1, "Error purging logfiles: %U\n", table.c_str());
  }
  return 0;
}

}  // namespace

int lf_purge_temporary(_DB_InstanceRecord* conn, bool at_end) {
  _DB_LogfileState* s = lf_state(conn);
  std::u16string owner = lf_current_user(conn);
  if (owner.empty()) return TZE_INVALID_PARAM_VALUE;
  SessionLiveness live{conn, !at_end && (!s->ready || s->purge_pending != 0), {}};
  std::vector<_TZ_LogInfo> recs;
  std::vector<std::u16string> session_tables;
  bool catalogue = true;
  int st = at_end ? 0 : scan_session_tables(conn, owner, &session_tables, &catalogue);
  if (st != 0) return st;
  if (catalogue)
    st = at_end ? lf_catalog_query(conn, owner, u"session_tag = ? AND flags % 2 = 0", {lf_int(s->session_id)}, &recs)
                : lf_catalog_query(conn, owner, u"flags % 2 = 0", {}, &recs);
  if (st == TZE_TABLE_NOEXIST) st = 0;
  bool session_met = false;
  std::set<std::u16string> dropped;
  for (const _TZ_LogInfo& r : recs) {
    if (st != 0) break;
    if (!at_end) {
      if (live.alive(r.session_tag)) continue;
      if (int d = lf_run(conn, u"DELETE FROM " + lf_catalog_table(owner) + u" WHERE logfile_id = ?",
                         {lf_int(r.logfile_id)}))
        return d;
    }
    std::u16string table = lf_data_table(conn, r);
    if (table.empty()) {
      TZS_print_tzeerr(conn->errlog, 1, "Error purging logfiles: %U\n", r.name);
      continue;
    }
    std::u16string sql;
    if (r.pool_table_id > 0) {
      // Pool tables go back through the pool; a dead holder's table is reclaimed by the next taker.
      continue;
    } else if ((r.flags & TZ_LOG_STANDALONE) || lf_session_log(r)) {
      // Every dead session's table goes, not only the first one met.
      if (lf_session_log(r)) session_met = true;
      if (dropped.count(table)) continue;
      dropped.insert(table);
      sql = u"DROP TABLE IF EXISTS " + table;
    } else if (r.flags & TZ_LOG_DELETE_BY_ID) {
      if (lf_delete_by_data_id(conn, r) != 0) TZS_print_tzeerr(conn->errlog, 1, "Error purging logfiles: %U\n", r.name);
      continue;
    } else {
      continue;
    }
    if (lf_run(conn, sql) != 0) TZS_print_tzeerr(conn->errlog, 1, "Error purging logfiles: %U\n", sql.c_str());
  }
  if (st != 0) return st;
  if (!at_end) return purge_dead_session_tables(conn, owner, session_tables, &live, &dropped);
  // Tables made under SESSION_TEMP_TABLE have no catalogue row, and on this DBMS they outlive the
  // session: the cache is the only record of them.
  for (auto* e = s->cache; e != nullptr; e = e->next) {
    if (!(e->record.flags & TZ_LOG_TEMP_TABLE) || !lf_own_table(e->record)) continue;
    std::u16string table = lf_data_table(conn, e->record);
    if (table.empty() || dropped.count(table)) continue;
    dropped.insert(table);
    std::u16string sql = u"DROP TABLE IF EXISTS " + table;
    if (lf_run(conn, sql) != 0) TZS_print_tzeerr(conn->errlog, 1, "Error purging logfiles: %U\n", sql.c_str());
  }
  if (!session_met && s->session_table_present && s->session_pool_table_id == 0)
    lf_run(conn, u"DROP TABLE IF EXISTS " + db_sql_quote(owner) + u"." + db_sql_quote(lf_session_base(owner, s->session_id)));
  if (!recs.empty()) {
    st = lf_run(conn, u"DELETE FROM " + lf_catalog_table(owner) + u" WHERE session_tag = ? AND flags % 2 = 0",
                     {lf_int(s->session_id)});
    if (st == TZE_LOG_NOEXIST) st = 0;
  }
  return st;
}

namespace {

// Starts log files on the connection; the start-up purge runs now, or with lazy at the first entry point.
int begin_log_files(_DB_InstanceRecord* conn, bool lazy) {
  db_clear_tze_error(conn);
  if (conn->logfile_state == nullptr) {
    conn->logfile_state = static_cast<_DB_LogfileState*>(std::calloc(1, sizeof(_DB_LogfileState)));
    if (conn->logfile_state == nullptr) return TZE_OUT_OF_SVMEM;
  }
  _DB_LogfileState* s = conn->logfile_state;
  s->standalone_limit = conn->max_standalone_logs;
  s->session_allowed = conn->allow_session_logfile;
  if (conn->process_id > 0) {
    s->session_id = conn->process_id;
  } else {
    // The backend of the secondary connection stands for the session: its liveness is what tells a
    // later session's purge and the pool that these log files may go.
    {
      db::Statement st(conn, db::On::Secondary);
      st.prepare(u"SELECT pg_backend_pid()");
      if (st.fetch_one() == 0)
        s->session_id = st.int32(1);
      else
        s->session_id = int((getpid() % 10000) * 10000 + (time(nullptr) % 10000));
    }
    lf_commit(conn, true);
  }
  if (lazy) {
    s->purge_pending = 1;
    s->pending_purge = lf_purge_temporary;
  } else {
    lf_purge_temporary(conn, false);
    db_clear_tze_error(conn);
  }
  s->ready = 1;
  s->uncatalogued_id = 2147483647;
  return 0;
}

}  // namespace

extern "C" {

int DB_log_create(_DB_InstanceRecord* conn, _TZ_LogInfo* info) {
  LfName n;
  if (int st = owned_record(conn, info, &n)) return st;
  _DB_LogfileState* s = lf_state(conn);
  info->pool_table_id = 0;
  info->logfile_data_db[0] = info->logfile_data_owner[0] = info->logfile_data_table[0] = 0;
  info->flags &= ~(TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE);
  if (!(info->flags & TZ_LOG_LAYER)) {
    info->layer_id = 0;
    if (!(info->flags & TZ_LOG_NAMED_COLUMN)) info->column_name[0] = 0;
  }
  bool persistent = (info->flags & TZ_LOG_PERSISTENT) != 0;
  info->session_tag = persistent ? 0 : s->session_id;
  if (info->registration_id == 0 || info->registration.registration_id == 0) {
    _TZ_Registration reg{};
    int st = lf_registration_by_name(conn, lf_str(info->target), &reg);
    if (st != 0) return st;
    if (reg.registration_id == 0) return TZE_TABLE_NOEXIST;
    info->registration = reg;
    info->registration_id = reg.registration_id;
    std::u16string db = lf_str(reg.database_name);
    lf_copy(info->target, TZ_LOGNAME_LEN,
            (db.empty() ? u"" : db + u":") + lf_str(reg.owner) + u"." + lf_str(reg.table_name));
  }
  if ((info->flags & TZ_LOG_NEEDS_ROWID) && info->registration.rowid_column[0] == 0) return TZE_NO_ROWID_COLUMN;
  if (info->flags & TZ_LOG_NAMED_COLUMN)
    if (int st = check_named_column(conn, *info)) return st;
  // A name in use is refused before any storage is taken.
  {
    _TZ_LogInfo existing{};
    int st = DB_log_get_by_name(conn, info->name, &existing);
    if (st == 0) return TZE_LOG_EXISTS;
    if (st != TZE_LOG_NOEXIST) return st;
  }
  bool own = n.owner == lf_current_user(conn);
  bool shared = persistent || !own;
  int reused = 0, same_name = 0;
  if (!shared) {
    int st = lf_reuse_deleted(conn, info, n, &same_name, &reused);
    if (st != 0) return st;
    if (!reused) {
      int use_shared = 0;
      if ((st = lf_choose_storage(conn, info, &use_shared)) != 0) return st;
      shared = use_shared != 0;
    }
  }
  lf_copy(info->logfile_data_db, TZ_LOGDB_LEN, lf_current_database(conn));
  if (info->pool_table_id > 0) {
    lf_copy(info->logfile_data_owner, TZ_LOGDB_LEN, u"tze");
    lf_copy(info->logfile_data_table, TZ_LOGNAME_LEN, lf_pool_table_base(info->pool_table_id));
  } else if (info->flags & TZ_LOG_STANDALONE) {
    lf_copy(info->logfile_data_owner, TZ_LOGDB_LEN, n.owner);  // table name set by the storage choice or reuse
  } else if (info->flags & TZ_LOG_SESSION) {
    lf_copy(info->logfile_data_owner, TZ_LOGDB_LEN, n.owner);
    lf_copy(info->logfile_data_table, TZ_LOGNAME_LEN, lf_session_base(n.owner, s->session_id));
  } else {
    lf_copy(info->logfile_data_owner, TZ_LOGDB_LEN, n.owner);
    lf_copy(info->logfile_data_table, TZ_LOGNAME_LEN, lf_shared_base(n.owner));
  }
  bool catalogued = !(info->flags & TZ_LOG_TEMP_TABLE) && info->pool_table_id <= 0;
  int st = 0;
  if (catalogued && (st = lf_ensure_catalog(conn, n.owner)) != 0) return st;
  std::u16string full = lf_full_name(conn, n);
  if (reused) {
    info->logfile_data_id = info->logfile_id;
    if (catalogued && !same_name) st = lf_catalog_rename(conn, n.owner, n.name, info->logfile_id);
    _DB_LogfileCacheRecord* e = nullptr;
    for (auto* c = s->cache; c != nullptr; c = c->next)
      if (!c->deleted && !c->open && c->record.logfile_id == info->logfile_id) e = c;
    if (e != nullptr) {
      lf_copy(info->name, TZ_LOGNAME_LEN, full);
      e->record = *info;
    }
    if (st != 0) return st;
  } else if (!catalogued) {
    info->logfile_id = info->logfile_data_id = --s->uncatalogued_id;
  } else {
    if ((st = lf_remove_deleted_cached(conn, n)) != 0) return st;
    st = lf_catalog_register(conn, n.owner, n.name, info);
    if (st == TZE_TABLE_NOEXIST) {
      if ((st = lf_catalog_create(conn)) == 0) st = lf_catalog_register(conn, n.owner, n.name, info);
    }
    if (st != 0) return st;
    info->logfile_data_id = info->logfile_id;
  }
  lf_copy(info->name, TZ_LOGNAME_LEN, full);
  if (!reused && !persistent && own && !shared) {
    if (lf_cache_add(conn, *info, TZ_LOG_WRITE, 0) == nullptr) return TZE_OUT_OF_SVMEM;
  }
  return 0;
}

int DB_log_delete(_DB_InstanceRecord* conn, const char16_t* name) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (name == nullptr || name[0] == 0) return TZE_INVALID_PARAM_VALUE;
  LfName n;
  if (lf_parse_name(conn, name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  if (lf_cache_is_open(conn, n)) return TZE_LOG_IS_OPEN;
  if (!lf_owner_rule(conn, n.owner)) return TZE_NOT_READY;
  return lf_delete(conn, n);
}

int DB_log_alter(_DB_InstanceRecord* conn, _TZ_LogInfo* info) {
  LfName n;
  if (int st = owned_record(conn, info, &n)) return st;
  _TZ_LogInfo stored{};
  int st = DB_log_get_by_name(conn, info->name, &stored);
  if (st != 0) return st;
  if ((stored.flags & TZ_LOG_PERSISTENT) == (info->flags & TZ_LOG_PERSISTENT)) return 0;
  int flags = (info->flags & ~(TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE)) |
              (stored.flags & (TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE));
  if ((info->flags & TZ_LOG_PERSISTENT) && (stored.flags & (TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE))) {
    if ((st = lf_ensure_catalog(conn, n.owner)) != 0) return st;
    flags &= ~(TZ_LOG_STANDALONE | TZ_LOG_SESSION | TZ_LOG_TEMP_TABLE);
    _TZ_LogInfo moved = stored;
    moved.flags = flags;
    moved.pool_table_id = 0;
    moved.session_tag = 0;
    lf_copy(moved.logfile_data_db, TZ_LOGDB_LEN, lf_current_database(conn));
    lf_copy(moved.logfile_data_owner, TZ_LOGDB_LEN, n.owner);
    lf_copy(moved.logfile_data_table, TZ_LOGNAME_LEN, lf_shared_base(n.owner));
    bool had_row = !(stored.flags & TZ_LOG_TEMP_TABLE) && stored.pool_table_id <= 0;
    // The row comes first, then the ids under its data id, so ids and row always agree.
    if (had_row) {
      if ((st = lf_catalog_delete(conn, n.owner, n.name)) != 0) return st;
    }
    if ((st = lf_catalog_register(conn, n.owner, n.name, &moved)) != 0) return st;
    std::u16string old_table = lf_data_table(conn, stored);
    std::u16string sql = u"INSERT INTO " + lf_shared_table(n.owner) + u" (logfile_data_id, tze_row_id) SELECT ?, tze_row_id FROM " +
                         old_table + u" WHERE tze_row_id > 0";
    std::vector<LfParam> p = {lf_int(moved.logfile_data_id)};
    if (!lf_own_table(stored)) {
      sql += u" AND logfile_data_id = ?";
      p.push_back(lf_int(stored.logfile_data_id));
    }
    if (old_table.empty() || (st = lf_run(conn, sql, p)) != 0) return old_table.empty() ? TZE_INVALID_PARAM_VALUE : st;
    if (lf_own_table(stored)) {
      lf_run(conn, u"DROP TABLE IF EXISTS " + old_table);
      lf_state(conn)->standalone_in_use--;
    } else {
      lf_delete_by_data_id(conn, stored);
    }
    _DB_LogfileCacheRecord* e = lf_cache_by_name(conn, n, false);
    if (e != nullptr && e->record.pool_table_id > 0 && !(lf_session_log(e->record) && lf_cache_session_count(conn) > 1)) {
      lf_pool_release(conn, e->record.pool_table_id);
      if (!lf_session_log(e->record)) lf_state(conn)->standalone_in_use--;
    }
    if (e != nullptr && !e->open) lf_cache_unlink_free(conn, e);
    else if (e != nullptr) e->record = moved;
    return 0;
  }
  if (stored.flags & TZ_LOG_TEMP_TABLE || stored.pool_table_id > 0) return 0;
  st = lf_run(conn, u"UPDATE " + lf_catalog_table(n.owner) + u" SET flags = ?, session_tag = ? WHERE logfile_id = ?",
                   {lf_int(flags), lf_int((flags & TZ_LOG_PERSISTENT) ? 0 : lf_state(conn)->session_id),
                    lf_int(stored.logfile_id)});
  if (st != 0 && st != TZE_TABLE_NOEXIST) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (e->record.logfile_id == stored.logfile_id) e->record.flags = flags;
  return 0;
}

// ---- session start and end ----

int DB_log_init(_DB_InstanceRecord* conn) { return begin_log_files(conn, false); }

int DB_log_init_lazy(_DB_InstanceRecord* conn) { return begin_log_files(conn, true); }

int DB_log_end(_DB_InstanceRecord* conn) {
  db_clear_tze_error(conn);
  _DB_LogfileState* s = conn->logfile_state;
  if (s == nullptr) return 0;
  if (s->ready) {
    lf_purge_temporary(conn, true);
    if (conn->max_standalone_logs == 0 && conn->allow_session_logfile == 0 &&
        lf_catalog_exists(conn, lf_current_user(conn)) == 0)
      db_log_purge_deleted_data(conn, nullptr);  // the current user's
    bool session_pool_released = false;
    while (s->cache != nullptr) {
      _DB_LogfileCacheRecord* e = s->cache;
      int pool = e->record.pool_table_id;
      bool release = pool > 0 && ((e->record.flags & TZ_LOG_STANDALONE) ||
                                  (lf_session_log(e->record) && !session_pool_released));
      if (release) {
        if (lf_session_log(e->record)) session_pool_released = true;
        int st = lf_pool_release(conn, pool);
        if (st != 0) TZS_print_tzeerr(conn->errlog, 1, "Error release logfile pool table %d (%d).\n", pool, st);
      }
      lf_cache_unlink_free(conn, e);
    }
  }
  std::free(s);
  conn->logfile_state = nullptr;
  db_clear_tze_error(conn);
  return 0;
}

}  // extern "C"
