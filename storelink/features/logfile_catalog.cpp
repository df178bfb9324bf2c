// logfile_catalog.cpp: each user's log-file catalogue table, id sequence and shared data table: made on
// demand, read, written, granted, and purged of data rows that no catalogue row names.
// Every statement runs on the secondary connection and is committed there; names and values are bound.
#include <cstdint>
#include <memory>

#include "catalog/own_schema.h"
#include "core/connect.h"
#include "core/error_report.h"
#include "core/maker_lock.h"
#include "core/stmt_api.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

const char16_t* kColumns =
    u"SELECT logfile_name, logfile_id, logfile_data_id, registration_id, flags, session_tag, column_name,"
    u" logfile_data_db, logfile_data_owner, logfile_data_table FROM ";

// A failed step of the catalogue's creation (its own line already logged): the DBMS detail, one code.
int creation_failed(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn->errlog, 1, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                   conn->xerr.detail);
  return TZE_LOG_SYSTABLES_CREATE;
}

// `alone`: the test is the whole of its transaction (nothing is pending on the secondary), so it commits in
// its own round trip; work pending before it stays with what follows (a failed read rolls it back).
int table_exists(_DB_InstanceRecord* conn, const std::u16string& qualified, bool alone = false) {
  db::Statement st(conn, db::On::Secondary);
  if (alone) st.ends_transaction();
  st.prepare(u"SELECT CASE WHEN to_regclass(?) IS NULL THEN 0 ELSE 1 END");
  st.bind(qualified);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_TABLE_NOEXIST : status;
  return st.int32(1) == 1 ? 0 : TZE_TABLE_NOEXIST;
}

// 1 when the failure recorded in the connection is an undefined column (42703, S0022 through the driver).
bool missing_column(_DB_InstanceRecord* conn) {
  std::u16string state(conn->xerr.detail, std::min<size_t>(5, std::char_traits<char16_t>::length(conn->xerr.detail)));
  return state == u"42703" || state == u"S0022";
}

// Catalogues made before column_name existed get it on first use; another reader's failure stays.
int add_column_name(_DB_InstanceRecord* conn, const std::u16string& cat) {
  lf_rollback(conn, true);
  return lf_run(conn, u"ALTER TABLE " + cat + u" ADD COLUMN IF NOT EXISTS column_name VARCHAR(32)");
}

// Key class of the lock under which a connection makes an owner's log-file objects ('TLLC'; core/maker_lock.h),
// keyed by the owner's exact name. Two sessions of a new user making their first log files at once would both find
// the objects missing and make them at once: CREATE TABLE IF NOT EXISTS of one then fails on the other's row type,
// and concurrent grants on one object fail. The makers of one owner take it in turn.
constexpr int32_t kCatalogLock = 1414286403;

// Runs `attempt` once more after adding column_name when it failed on a catalogue made before that column.
template <typename Attempt>
int with_column_name(_DB_InstanceRecord* conn, const std::u16string& cat, Attempt attempt) {
  int st = attempt();
  if (st != 0 && missing_column(conn) && add_column_name(conn, cat) == 0) st = attempt();
  return st;
}

// Executes a grant or revoke text of ours; the names in it are quoted identifiers.
int run_rights(_DB_InstanceRecord* conn, const std::u16string& sql) {
  int st = lf_run(conn, sql);
  return st == TZE_NO_PERMISSIONS ? TZE_NOT_READY : st;
}

int rights(_DB_InstanceRecord* conn, const char16_t* owner_in, const char16_t* grantee_in, bool grant) {
  db_clear_tze_error(conn);
  if (owner_in == nullptr || grantee_in == nullptr) return TZE_INVALID_PARAM_VALUE;
  std::u16string owner = lf_owner_from_client(owner_in), grantee = lf_owner_from_client(grantee_in);
  if (owner.empty() || grantee.empty()) return TZE_INVALID_PARAM_VALUE;
  if (!lf_owner_rule(conn, owner)) return TZE_NOT_READY;
  std::u16string to = grantee == u"public" ? u"PUBLIC" : db_sql_quote(grantee);
  std::u16string verb = grant ? u"GRANT SELECT ON " : u"REVOKE SELECT ON ";
  std::u16string prep = grant ? u" TO " : u" FROM ";
  int st = run_rights(conn, verb + lf_catalog_table(owner) + prep + to);
  if (st == 0) st = run_rights(conn, verb + u"SEQUENCE " + lf_sequence(owner) + prep + to);
  if (st != 0) return st;
  if (conn->logfile_state == nullptr) return 0;
  bool session_done = false, shared_done = false;
  for (auto* e = conn->logfile_state->cache; e != nullptr; e = e->next) {
    const _TZ_LogInfo& r = e->record;
    if (!e->open || e->deleted || r.pool_table_id > 0) continue;
    if (lf_record_owner(conn, r) != owner) continue;
    if (lf_session_log(r)) {
      if (session_done) continue;
      session_done = true;
    } else if (!(r.flags & TZ_LOG_STANDALONE)) {
      if (shared_done) continue;
      shared_done = true;
    }
    std::u16string table = lf_data_table(conn, r);
    if (table.empty()) return TZE_INVALID_PARAM_VALUE;
    st = run_rights(conn, verb + table + prep + to);
    if (st != 0) return st;
  }
  return 0;
}

}  // namespace

int lf_catalog_exists(_DB_InstanceRecord* conn, const std::u16string& owner) {
  int st = table_exists(conn, lf_catalog_table(owner));
  if (st == 0) st = table_exists(conn, lf_shared_table(owner));
  if (st == 0) st = table_exists(conn, lf_sequence(owner));
  lf_commit(conn, true);
  return st;
}

int lf_catalog_create(_DB_InstanceRecord* conn) {
  std::u16string user = lf_current_user(conn);
  if (user.empty()) return TZE_INVALID_PARAM_VALUE;
  std::u16string cat = lf_catalog_table(user);
  DbMakerLock lock(conn, kCatalogLock);
  int st = lock.take(user);
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Unable to lock the making of the %U log-file tables, error = %d.\n",
                     user.c_str(), st);
    return creation_failed(conn);
  }
  // Another session of the user may have made them while this one waited.
  st = lf_catalog_exists(conn, user);
  if (st == 0) {
    if (conn->logfile_state != nullptr) conn->logfile_state->catalog_known = 1;
    return 0;
  }
  if (st != TZE_TABLE_NOEXIST) return st;
  auto cfg = std::make_unique<_DB_LogfileConfigRecord>();
  st = lf_read_config(conn, user, cfg.get());
  if (st != 0) return st;
  // A new login's first log files (a reader's first selection set, before any table of its own): its schema is
  // made first, when the login may; else the refusal says what the administrator does.
  st = db_own_schema_wanted(conn, db::On::Secondary, user.c_str(), "Log files");
  if (st == 1) {
    st = lf_run(conn, u"CREATE SCHEMA " + db_sql_quote(user));
    if (st != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "Unable to create schema %U, error = %d.\n", user.c_str(), st);
      return creation_failed(conn);
    }
  } else if (st != 0) {
    const _DB_ExtendedError refusal = conn->xerr;
    lf_rollback(conn, true);
    conn->xerr = refusal;
    return st;
  }
  std::u16string sql = u"CREATE TABLE IF NOT EXISTS " + cat +
                       u" (logfile_name VARCHAR(64) NOT NULL, logfile_id INTEGER NOT NULL,"
                       u" logfile_data_id INTEGER NOT NULL, registration_id INTEGER NOT NULL,"
                       u" flags INTEGER NOT NULL, session_tag INTEGER NOT NULL, logfile_data_db VARCHAR(63),"
                       u" logfile_data_owner VARCHAR(63), logfile_data_table VARCHAR(255), column_name VARCHAR(32),"
                       u" CONSTRAINT " + db_sql_quote(db_derived_name(user, u"_tze_logfiles_pk")) + u" PRIMARY KEY (logfile_id),"
                       u" CONSTRAINT " + db_sql_quote(db_derived_name(user, u"_tze_logfiles_uk")) + u" UNIQUE (logfile_name),"
                       u" CONSTRAINT " + db_sql_quote(db_derived_name(user, u"_tze_logfiles_uk2")) +
                       u" UNIQUE (logfile_data_id))";
  // Checked by the keyword reader: a storage clause, nothing else.
  if (cfg->LF_STORAGE[0] != 0) sql += u" " + std::u16string(cfg->LF_STORAGE);
  {
    // The table and its grant commit together.
    db::Statement create(conn, db::On::Secondary);
    create.prepare(sql);
    st = create.execute();
  }
  if (st != 0) {
    lf_rollback(conn, true);
    TZS_print_tzeerr(conn->errlog, 1, "Unable to create the %U table, error = %d.\n", cat.c_str(), st);
    return creation_failed(conn);
  }
  st = lf_run(conn, u"GRANT SELECT ON " + cat + u" TO PUBLIC");
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Unable to GRANT SELECT ON %U TO PUBLIC, error = %d.\n", cat.c_str(), st);
    return creation_failed(conn);
  }
  st = lf_make_data_table(conn, LF_KIND_SHARED, user, 0, 0, *cfg);
  if (st != 0) return st;
  std::u16string seq = lf_sequence(user);
  st = lf_run(conn, u"CREATE SEQUENCE IF NOT EXISTS " + seq);
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Unable to create the %U.%U_TZE_LOGFILE_LID_GEN sequence, error = %d.\n",
                     user.c_str(), user.c_str(), st);
    return creation_failed(conn);
  }
  st = lf_run(conn, u"GRANT USAGE, SELECT ON SEQUENCE " + seq + u" TO PUBLIC");
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "GRANT USAGE ON SEQUENCE tze_logfile_lid_gen TO PUBLIC, error = %d.\n", st);
    return creation_failed(conn);
  }
  if (conn->logfile_state != nullptr) conn->logfile_state->catalog_known = 1;
  return 0;
}

int lf_ensure_catalog(_DB_InstanceRecord* conn, const std::u16string& owner) {
  _DB_LogfileState* s = conn->logfile_state;
  bool own = owner == lf_current_user(conn);
  if (own && s != nullptr && s->catalog_known) return 0;
  int st = lf_catalog_exists(conn, owner);
  // Only the user makes the user's own objects; another owner's missing catalogue stays an error.
  if (st == TZE_TABLE_NOEXIST && own) st = lf_catalog_create(conn);
  if (st == 0 && own && s != nullptr) s->catalog_known = 1;
  return st;
}

int lf_catalog_query(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& cond,
                     const std::vector<LfParam>& params, std::vector<_TZ_LogInfo>* out) {
  out->clear();
  std::u16string cat = lf_catalog_table(owner);
  int st = table_exists(conn, cat, db_conn_in_transaction(db_secondary_hdbc(conn)) == 0);
  if (st != 0) {
    lf_commit(conn, true);
    return st;
  }
  std::u16string sql = kColumns + cat;
  if (!cond.empty()) sql += u" WHERE " + cond;
  sql += u" ORDER BY logfile_id";
  st = with_column_name(conn, cat, [&] {
    out->clear();
    db::Statement q(conn, db::On::Secondary);
    q.prepare(sql);
    lf_bind(q, params);
    return q.for_each_row([&] {
      _TZ_LogInfo rec{};
      lf_copy(rec.name, TZ_LOGNAME_LEN, lf_owner_part(owner, q.text(1)));
      rec.logfile_id = q.int32(2);
      rec.logfile_data_id = q.int32(3);
      rec.registration_id = q.int32(4);
      rec.flags = q.int32(5);
      rec.session_tag = q.int32(6);
      lf_copy(rec.column_name, TZ_LOGCOLUMN_LEN, q.text(7));
      lf_copy(rec.logfile_data_db, TZ_LOGDB_LEN, q.text(8));
      lf_copy(rec.logfile_data_owner, TZ_LOGDB_LEN, q.text(9));
      lf_copy(rec.logfile_data_table, TZ_LOGNAME_LEN, q.text(10));
      out->push_back(rec);
      return 0;
    });
  });
  if (st != 0) {
    out->clear();
    TZS_print_tzeerr(conn->errlog, 1, "S_query_logfile: %d, %U\nS_query_logfile: %U\n", conn->xerr.native_code,
                     conn->xerr.detail, conn->xerr.message);
    lf_rollback(conn, true);
    return st;
  }
  st = lf_commit(conn, true);
  if (st != 0) return st;
  // The target table is not kept in the catalogue: it follows the registration.
  for (_TZ_LogInfo& rec : *out) lf_fill_registration(conn, &rec);
  return 0;
}

int lf_next_logfile_id(_DB_InstanceRecord* conn, const std::u16string& owner, int* id) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT nextval(CAST(? AS regclass))");
  st.bind(lf_sequence(owner));
  int status = st.fetch_one();
  if (status != 0) {
    lf_rollback(conn, true);
    return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  }
  *id = st.int32(1);
  return 0;
}

int lf_catalog_register(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name,
                        _TZ_LogInfo* rec) {
  int id = 0;
  int st = lf_next_logfile_id(conn, owner, &id);
  if (st != 0) return st;
  int tag = (rec->flags & TZ_LOG_PERSISTENT) ? 0 : lf_state(conn)->session_id;
  std::u16string col = db_name_exact(conn, lf_str(rec->column_name));
  bool with_data = rec->logfile_data_db[0] != 0;
  std::vector<LfParam> p = {lf_text(name), lf_int(id), lf_int(id), lf_int(rec->registration_id), lf_int(rec->flags),
                            lf_int(tag)};
  std::u16string sql = u"INSERT INTO " + lf_catalog_table(owner) +
                       u" (logfile_name, logfile_id, logfile_data_id, registration_id, flags, session_tag,"
                       u" column_name, logfile_data_db, logfile_data_owner, logfile_data_table) VALUES (?,?,?,?,?,?,";
  sql += col.empty() ? u"NULL," : u"?,";
  if (!col.empty()) p.push_back(lf_text(col));
  if (with_data) {
    sql += u"?,?,?)";
    p.push_back(lf_text(lf_lower(lf_str(rec->logfile_data_db))));
    // The owner and its table as made: the exact name (already folded when the owner was given unquoted).
    p.push_back(lf_text(lf_str(rec->logfile_data_owner)));
    p.push_back(lf_text(lf_str(rec->logfile_data_table)));
  } else {
    sql += u"NULL,NULL,NULL)";
  }
  st = with_column_name(conn, lf_catalog_table(owner), [&] {
    db::Statement insert(conn, db::On::Secondary);
    insert.prepare(sql);
    lf_bind(insert, p);
    return insert.execute();
  });
  if (st != 0) {
    // A name taken already is refused: accepting it would hand out ids that no row names.
    bool duplicate = conn->xerr.detail[0] == u'2' && conn->xerr.detail[1] == u'3';
    lf_rollback(conn, true);
    if (duplicate) return TZE_LOG_EXISTS;
    TZS_print_tzeerr(conn->errlog, 1, "S_register_logfile: %d, %U\nS_register_logfile: %U\n", conn->xerr.native_code,
                     conn->xerr.detail, conn->xerr.message);
    return st;
  }
  rec->logfile_id = id;
  rec->logfile_data_id = id;
  rec->session_tag = tag;
  return lf_commit(conn, true);
}

int lf_catalog_rename(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name, int logfile_id) {
  return lf_run(conn, u"UPDATE " + lf_catalog_table(owner) + u" SET logfile_name = ? WHERE logfile_id = ?",
                {lf_text(name), lf_int(logfile_id)});
}

int lf_catalog_delete(_DB_InstanceRecord* conn, const std::u16string& owner, const std::u16string& name) {
  long n = 0;
  int st = 0;
  {
    db::Statement del(conn, db::On::Secondary);
    del.prepare(u"DELETE FROM " + lf_catalog_table(owner) + u" WHERE logfile_name = ?");
    del.bind(lf_lower(name));
    st = del.execute();
    if (st == 0) n = del.row_count();
  }
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_cached_delete_logfile: %d, %U\nS_cached_delete_logfile: %U\n",
                     conn->xerr.native_code, conn->xerr.detail, conn->xerr.message);
    lf_rollback(conn, true);
    return st;
  }
  st = lf_commit(conn, true);
  if (st == 0 && n == 0) st = TZE_LOG_NOEXIST;
  return st;
}

extern "C" {

int DB_log_system_tables_exist(_DB_InstanceRecord* conn) {
  db_clear_tze_error(conn);
  return 0;
}

int DB_log_system_tables_create(_DB_InstanceRecord* conn) {
  db_clear_tze_error(conn);
  return lf_catalog_create(conn);
}

int DB_log_grant_access(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* grantee) {
  return rights(conn, owner, grantee, true);
}

int DB_log_revoke_access(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* grantee) {
  return rights(conn, owner, grantee, false);
}

int db_log_purge_deleted_data(_DB_InstanceRecord* conn, const char16_t* owner_in) {
  db_clear_tze_error(conn);
  std::u16string owner = owner_in != nullptr && owner_in[0] != 0 ? lf_owner_from_client(owner_in) : lf_current_user(conn);
  if (owner.empty()) return TZE_INVALID_PARAM_VALUE;
  std::u16string d = lf_shared_table(owner), c = lf_catalog_table(owner);
  std::u16string orphans = u" WHERE logfile_data_id NOT IN (SELECT logfile_data_id FROM " + c + u")";
  long count = 0;
  int st = 0;
  {
    db::Statement q(conn, db::On::Secondary);
    q.prepare(u"SELECT COUNT(*) FROM " + d + orphans);
    st = q.fetch_one();
    if (st == 0) count = q.int32(1);
  }
  if (st == TZE_FINISHED) st = 0;
  if (st != 0) {
    lf_rollback(conn, true);
    return st;
  }
  if (count <= 50000) {
    db::Statement del(conn, db::On::Secondary);
    del.prepare(u"DELETE FROM " + d + u" WHERE NOT EXISTS (SELECT * FROM " + c + u" a WHERE a.logfile_data_id = " +
                d + u".logfile_data_id)");
    st = del.execute();
  } else {
    // Many orphans go in slices of 50000 ids, each committed, so no transaction grows without bound.
    struct Slice {
      int data_id, low, high;
    };
    std::vector<Slice> slices;
    {
      db::Statement q(conn, db::On::Secondary);
      q.prepare(u"SELECT logfile_data_id, MIN(tze_row_id), MAX(tze_row_id) FROM " + d + orphans +
                u" GROUP BY logfile_data_id");
      st = q.for_each_row([&] {
        slices.push_back({q.int32(1), q.int32(2), q.int32(3)});
        return 0;
      });
    }
    for (size_t i = 0; st == 0 && i < slices.size(); ++i) {
      const Slice& sl = slices[i];
      for (long from = sl.low; st == 0 && from <= sl.high; from += 50000)
        st = lf_run(conn, u"DELETE FROM " + d + u" WHERE logfile_data_id = ? AND tze_row_id >= ? AND tze_row_id < ?",
                    {lf_int(sl.data_id), lf_int(int(from)), lf_int(int(std::min(from + 50000, 2147483647L)))});
    }
  }
  if (st != 0) {
    lf_rollback(conn, true);
    return st;
  }
  return lf_commit(conn, true);
}

}  // extern "C"
