// logfile_interface.cpp: the log-file names and derived table names, the statement helpers, the
// per-connection state, session start and end, and the lookups by name, data id, owner and descriptor.
// The other logfile_*.cpp files build on these helpers (logfile_internal.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "logfile_internal.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

// ---- names ----

std::u16string lf_str(const char16_t* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

void lf_copy(char16_t* out, int units, const std::u16string& s) {
  TZS_wstrncpy(out, s.c_str(), size_t(units - 1));
  out[units - 1] = 0;
}

std::u16string lf_lower(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return r;
}

bool lf_same(const std::u16string& a, const std::u16string& b) { return lf_lower(a) == lf_lower(b); }

bool lf_is_identifier(const std::u16string& s) {
  if (s.empty() || s.size() > 63) return false;
  if (s[0] >= u'0' && s[0] <= u'9') return false;
  for (char16_t c : s) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'$';
    if (!ok) return false;
  }
  return true;
}

std::u16string lf_owner_from_client(const std::u16string& text) {
  const std::u16string exact = db_name_exact(nullptr, text);
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') {
    // The role's exact name, quoted because it needs quotes: it names a schema, so it must fit one identifier.
    if (exact.empty() || db_name_utf8_bytes(exact.c_str()) > DB_NAME_MAX_BYTES) return u"";
    for (char16_t c : exact)
      if (c < 0x20) return u"";
    return exact;
  }
  return lf_is_identifier(exact) ? exact : std::u16string();
}

std::u16string lf_current_user(_DB_InstanceRecord* conn) { return lf_owner_from_client(lf_str(conn->current_user)); }

std::u16string lf_full_name(_DB_InstanceRecord* conn, const LfName& n) {
  return lf_current_database(conn) + u":" + lf_owner_part(n.owner, n.name);
}

std::u16string lf_owner_part(const std::u16string& owner, const std::u16string& name) {
  return db_name_client(owner) + u"." + name;
}

std::u16string lf_current_database(_DB_InstanceRecord* conn) { return lf_str(conn->database_name); }

int lf_parse_name(_DB_InstanceRecord* conn, const char16_t* text, const std::u16string& default_owner, LfName* out) {
  if (text == nullptr || text[0] == 0) return TZE_INVALID_PARAM_VALUE;
  std::u16string s = text;
  LfName n;
  // An owner between double quotes may hold any separator: it ends at its closing quote (doubled quotes
  // inside), and the unit after it separates it from the name.
  size_t colon = s.find(u':');
  size_t start = colon != std::u16string::npos && s.find(u'"') > colon ? colon + 1 : 0;
  size_t close = std::u16string::npos;
  if (start < s.size() && s[start] == u'"') {
    for (size_t i = start + 1; i < s.size(); ++i) {
      if (s[i] != u'"') continue;
      if (i + 1 < s.size() && s[i + 1] == u'"') {
        ++i;
        continue;
      }
      close = i;
      break;
    }
  }
  if (close != std::u16string::npos && close + 1 < s.size()) {
    s[close + 1] = u'.';
    if (start == 0) colon = std::u16string::npos;
  } else {
    close = std::u16string::npos;
    // The client's separators for owner and name, tried in this order.
    for (char16_t sep : {u'\\', u'|', u',', u';', u'!', u' '}) {
      size_t p = s.rfind(sep);
      if (p != std::u16string::npos) {
        s[p] = u'.';
        break;
      }
    }
    colon = s.find(u':');
  }
  if (colon != std::u16string::npos) {
    n.database = s.substr(0, colon);
    s = s.substr(colon + 1);
    if (close != std::u16string::npos) close -= colon + 1;
    if (!n.database.empty() && !lf_same(n.database, lf_current_database(conn))) return TZE_INVALID_PARAM_VALUE;
  }
  size_t dot = close != std::u16string::npos ? close + 1 : s.rfind(u'.');
  if (dot == std::u16string::npos) {
    n.owner = default_owner.empty() ? lf_current_user(conn) : default_owner;
    n.name = s;
  } else {
    n.owner = lf_owner_from_client(s.substr(0, dot));
    n.name = s.substr(dot + 1);
  }
  n.name = lf_lower(n.name);
  if (n.owner.empty()) return TZE_INVALID_PARAM_VALUE;
  if (n.name.empty() || n.name.size() > 64) return TZE_INVALID_PARAM_VALUE;
  for (char16_t c : n.name)
    if (c < 0x20) return TZE_INVALID_PARAM_VALUE;
  *out = n;
  return 0;
}

std::u16string lf_record_owner(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  LfName n;
  if (lf_parse_name(conn, rec.name, u"", &n) != 0) return u"";
  return n.owner;
}

bool lf_owner_rule(_DB_InstanceRecord* conn, const std::u16string& owner) {
  std::u16string user = lf_current_user(conn);
  return (!user.empty() && user == owner) || user == u"tze";
}

namespace {

std::u16string qualified(const std::u16string& owner, const std::u16string& name) {
  std::u16string o = db_sql_quote(owner), n = db_sql_quote(name);
  return o.empty() || n.empty() ? u"" : o + u"." + n;
}

}  // namespace

// Names derived from an owner cut the owner so that the fixed suffix fits in 63 bytes; the table stays in
// the owner's schema, so a cut owner never meets another owner's table.
std::u16string lf_catalog_table(const std::u16string& owner) {
  return qualified(owner, db_derived_name(owner, u"_tze_logfiles"));
}
std::u16string lf_sequence(const std::u16string& owner) {
  return qualified(owner, db_derived_name(owner, u"_tze_logfile_lid_gen"));
}
std::u16string lf_shared_base(const std::u16string& owner) { return db_derived_name(owner, u"_tze_logfile_data"); }
std::u16string lf_shared_table(const std::u16string& owner) { return qualified(owner, lf_shared_base(owner)); }
std::u16string lf_pool_registry() { return qualified(u"tze", u"tze_tze_logfile_pool"); }
std::u16string lf_pool_table_base(int n) { return u"tze_tze_logpool_" + lf_num(n); }
std::u16string lf_pool_table(int n) { return qualified(u"tze", lf_pool_table_base(n)); }
std::u16string lf_session_base(const std::u16string& owner, int session_id) {
  return db_derived_name(owner, u"_tze_session" + lf_num(session_id));
}
std::u16string lf_standalone_base(const std::u16string& owner, int session_id, int k) {
  return db_derived_name(owner, u"_tze_logdata" + lf_num(session_id) + u"_" + lf_num(k));
}

std::u16string lf_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  std::u16string owner = lf_record_owner(conn, rec);
  if (owner.empty()) return u"";
  if (rec.pool_table_id > 0) return lf_pool_table(rec.pool_table_id);
  if (rec.flags & TZ_LOG_STANDALONE) {
    // The stored name comes from a table the owner may write: only its number is read, and it must give
    // back the very name the naming rules make.
    std::u16string stored = lf_str(rec.logfile_data_table);
    size_t cut = stored.rfind(u'_');
    if (cut == std::u16string::npos || cut + 1 >= stored.size() || stored.size() - cut > 10) return u"";
    for (size_t i = cut + 1; i < stored.size(); ++i)
      if (stored[i] < u'0' || stored[i] > u'9') return u"";
    std::u16string expected = lf_standalone_base(owner, rec.session_tag, lf_to_int(stored.substr(cut + 1)));
    if (lf_lower(stored) != lf_lower(expected)) return u"";
    return qualified(owner, expected);
  }
  if (rec.flags & TZ_LOG_SESSION) return qualified(owner, lf_session_base(owner, rec.session_tag));
  return lf_shared_table(owner);
}

// ---- registrations ----

int lf_registration_by_name(_DB_InstanceRecord* conn, const std::u16string& table, _TZ_Registration* reg) {
  if (conn->callbacks.server != nullptr && conn->callbacks.registration_get_by_name != nullptr)
    return conn->callbacks.registration_get_by_name(conn->callbacks.server, table.c_str(), reg);
  return DBS_registration_get_by_name(conn, table.c_str(), reg);
}

int lf_registration_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg) {
  if (conn->callbacks.server != nullptr && conn->callbacks.registration_get_by_id != nullptr)
    return conn->callbacks.registration_get_by_id(conn->callbacks.server, registration_id, reg);
  return DBS_registration_get_by_id(conn, registration_id, reg);
}

void lf_fill_registration(_DB_InstanceRecord* conn, _TZ_LogInfo* rec) {
  std::memset(&rec->registration, 0, sizeof rec->registration);
  rec->target[0] = 0;
  if (rec->registration_id <= 0) return;
  _TZ_Registration reg{};
  // A log file of a table that was unregistered since stays readable, without its target.
  if (lf_registration_by_id(conn, rec->registration_id, &reg) != 0 || reg.registration_id == 0) {
    db_clear_tze_error(conn);
    return;
  }
  rec->registration = reg;
  lf_copy(rec->target, TZ_LOGNAME_LEN, lf_str(reg.owner) + u"." + lf_str(reg.table_name));
  if ((rec->flags & TZ_LOG_LAYER) == 0) return;
  // The catalogue keeps no layer id: a layer log file takes it, and its spatial column, from the table's layer.
  _DB_LayerRecord* layer = nullptr;
  const char16_t* column = rec->column_name[0] != 0 ? rec->column_name : u"";
  if (DB_layer_get_info_by_table_name(conn, nullptr, rec->target, column, reg.owner, &layer) != 0 || layer == nullptr) {
    db_clear_tze_error(conn);
    return;
  }
  rec->layer_id = layer->layer_id;
  lf_copy(rec->column_name, TZ_LOGCOLUMN_LEN, lf_str(layer->spatial_column));
}

bool lf_same_table(_DB_InstanceRecord* conn, const std::u16string& a, const std::u16string& b) {
  LfName x, y;
  if (lf_parse_name(conn, a.c_str(), u"", &x) != 0 || lf_parse_name(conn, b.c_str(), u"", &y) != 0) return lf_same(a, b);
  // An absent database is the current one (the parse refuses any other).
  return x.owner == y.owner && x.name == y.name;
}

_DB_LogfileState* lf_state(_DB_InstanceRecord* conn) { return conn->logfile_state; }

int lf_ready(_DB_InstanceRecord* conn) {
  return conn->logfile_state != nullptr && conn->logfile_state->ready ? 0 : TZE_NOT_READY;
}

// ---- statements ----

std::u16string lf_num(long v) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld", v);
  return std::u16string(b, b + std::strlen(b));
}

int lf_to_int(const std::u16string& s) {
  std::string a(s.begin(), s.end());
  return a.empty() ? 0 : std::atoi(a.c_str());
}

void lf_bind(db::Statement& st, const std::vector<LfParam>& params) {
  for (const LfParam& p : params) {
    if (p.is_text)
      st.bind(std::u16string_view(p.text));
    else
      st.bind(int32_t(p.value));
  }
}

int lf_run(_DB_InstanceRecord* conn, const std::u16string& sql, const std::vector<LfParam>& params) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(sql);
  lf_bind(st, params);
  int status = st.execute();
  if (status != 0) {
    lf_rollback(conn, true);
    return status;
  }
  return lf_commit(conn, true);
}

int lf_commit(_DB_InstanceRecord* conn, bool secondary) {
  int st = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
  return st == 0 || st == 1 ? 0 : TZE_DBMS_ERROR;
}

void lf_rollback(_DB_InstanceRecord* conn, bool secondary) {
  if (secondary)
    db_rollback_ddlsql2(conn);
  else
    db_rollback_ddlsql(conn);
}

// ---- entry points ----

namespace {

// A lookup's records as the array its caller frees with free() (null when there are none).
int hand_out(const std::vector<_TZ_LogInfo>& recs, _TZ_LogInfo** out, int* count) {
  if (recs.empty()) return 0;
  *out = static_cast<_TZ_LogInfo*>(std::malloc(recs.size() * sizeof(_TZ_LogInfo)));
  if (*out == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*out, recs.data(), recs.size() * sizeof(_TZ_LogInfo));
  *count = int(recs.size());
  return 0;
}

}  // namespace

extern "C" {

int DB_log_init(_DB_InstanceRecord* conn) {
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
  lf_purge_temporary(conn, false);
  db_clear_tze_error(conn);
  s->ready = 1;
  s->uncatalogued_id = 2147483647;
  return 0;
}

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

int db_log_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, char16_t* out, int* by_data_id) {
  if (conn == nullptr || log == nullptr || out == nullptr || by_data_id == nullptr) return TZE_INVALID_POINTER;
  out[0] = 0;
  std::u16string table = lf_data_table(conn, *log);
  if (table.empty() || table.size() >= size_t(DB_SQL_NAME_LEN)) return TZE_INVALID_PARAM_VALUE;
  lf_copy(out, DB_SQL_NAME_LEN, table);
  *by_data_id = lf_own_table(*log) ? 0 : 1;
  return 0;
}

int DB_log_make_name(_DB_InstanceRecord* conn, char16_t* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (out == nullptr) return TZE_INVALID_POINTER;
  _DB_LogfileState* s = lf_state(conn);
  char b[64];
  std::snprintf(b, sizeof b, "XX%.8d_%d", s->session_id, s->name_counter++);
  // A lower-case owner keeps the single quotes it always had; a name that needs them goes double-quoted.
  std::u16string user = lf_current_user(conn);
  std::u16string owner = db_owner_needs_quotes(user.c_str()) ? db_name_client(user) : u"'" + user + u"'";
  std::u16string n = owner + u"." + std::u16string(b, b + std::strlen(b));
  lf_copy(out, TZ_LOGNAME_LEN, n);
  return 0;
}

int DB_log_get_by_name(_DB_InstanceRecord* conn, const char16_t* name, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (name == nullptr || name[0] == 0 || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  LfName n;
  if (lf_parse_name(conn, name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  if (_DB_LogfileCacheRecord* e = lf_cache_by_name(conn, n, false)) {
    *out = e->record;
    return 0;
  }
  // A deleted temporary log file keeps its catalogue row only for reuse by the next one.
  if (lf_cache_by_name(conn, n, true) != nullptr) return TZE_LOG_NOEXIST;
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, n.owner, u"logfile_name = ?", {lf_text(n.name)}, &recs);
  if (st == TZE_TABLE_NOEXIST) return TZE_LOG_NOEXIST;
  if (st != 0) return st;
  if (recs.empty()) return TZE_LOG_NOEXIST;
  *out = recs[0];
  return 0;
}

int db_log_get_by_data_id(_DB_InstanceRecord* conn, int data_id, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (data_id <= 0 || out == nullptr) return TZE_INVALID_PARAM_VALUE;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && e->record.logfile_data_id == data_id) {
      *out = e->record;
      return 0;
    }
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, lf_current_user(conn), u"logfile_data_id = ?", {lf_int(data_id)}, &recs);
  if (st == TZE_TABLE_NOEXIST || (st == 0 && recs.empty())) return TZE_LOG_NOEXIST;
  if (st != 0) return st;
  *out = recs[0];
  return 0;
}

int DB_log_get_by_owner(_DB_InstanceRecord* conn, const char16_t* owner, _TZ_LogInfo** out, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (out == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *count = 0;
  std::u16string o = owner != nullptr && owner[0] != 0 ? lf_owner_from_client(owner) : lf_current_user(conn);
  if (o.empty()) return TZE_INVALID_PARAM_VALUE;
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, o, u"(flags / 16) % 4 = 0", {}, &recs);
  if (st == TZE_TABLE_NOEXIST) st = 0;
  if (st != 0) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && lf_record_owner(conn, e->record) == o) recs.push_back(e->record);
  return hand_out(recs, out, count);
}

int DB_log_get_by_table(_DB_InstanceRecord* conn, const char16_t* owner, const char16_t* table, _TZ_LogInfo** out,
                        int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (table == nullptr || table[0] == 0 || out == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *out = nullptr;
  *count = 0;
  std::u16string o = owner != nullptr && owner[0] != 0 ? lf_owner_from_client(owner) : lf_current_user(conn);
  if (o.empty()) return TZE_INVALID_PARAM_VALUE;
  _TZ_Registration reg{};
  if (int st = lf_registration_by_name(conn, table, &reg)) return st;
  std::vector<_TZ_LogInfo> recs;
  int st = lf_catalog_query(conn, o, u"registration_id = ?", {lf_int(reg.registration_id)}, &recs);
  if (st == TZE_TABLE_NOEXIST) st = 0;
  if (st != 0) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (!e->deleted && e->record.registration_id == reg.registration_id) recs.push_back(e->record);
  return hand_out(recs, out, count);
}

int DB_log_get_by_fdes(_DB_InstanceRecord* conn, int descriptor, _TZ_LogInfo* out) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (descriptor == 0) return TZE_LOG_NOT_OPEN;
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  _DB_LogfileCacheRecord* e = lf_cache_by_descriptor(conn, descriptor);
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  *out = e->record;
  return 0;
}

}  // extern "C"
