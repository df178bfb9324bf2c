// logfile_common.cpp: what every log-file file builds on: the log-file names and derived table names, the
// registrations, the per-connection state and its list of open log files, and the statement helpers
// (logfile_internal.h). It calls none of the other logfile_*.cpp files.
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

// Cuts s to units - 1 units and ends it with a zero, so out must have room for units and units
// must be at least 1.
void lf_copy(char16_t* out, int units, const std::u16string& s) {
  TZS_wstrncpy(out, s.c_str(), size_t(units - 1));
  out[units - 1] = 0;
}

// Only ASCII A to Z are folded; other letters stay as they are, so two names that differ in the
// case of an accented letter stay different.
std::u16string lf_lower(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return r;
}

bool lf_same(const std::u16string& a, const std::u16string& b) { return lf_lower(a) == lf_lower(b); }

// Accepts 1 to 63 units of ASCII letters, digits, underscore and dollar, not starting with a
// digit. As only ASCII passes, the count of units is also the count of bytes.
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

// Turns an owner as the client writes it into the role's exact name. An empty result means
// refused, and callers test for that. Text in double quotes may hold nearly any character, while
// unquoted text must come out as a plain identifier.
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

// Builds database:owner.name with the owner in its client form, which lf_parse_name can split
// again even when the owner is quoted.
std::u16string lf_full_name(_DB_InstanceRecord* conn, const LfName& n) {
  return lf_current_database(conn) + u":" + lf_owner_part(n.owner, n.name);
}

std::u16string lf_owner_part(const std::u16string& owner, const std::u16string& name) {
  return db_name_client(owner) + u"." + name;
}

std::u16string lf_current_database(_DB_InstanceRecord* conn) { return lf_str(conn->database_name); }

// Splits [database:][owner separator]name. Each failure returns before out is written, so the
// caller's LfName changes only on success. A name without an owner gets default_owner or, if that
// is empty, the current user.
int lf_parse_name(_DB_InstanceRecord* conn, const char16_t* text, const std::u16string& default_owner, LfName* out) {
  if (text == nullptr || text[0] == 0) return TZE_INVALID_PARAM_VALUE;
  std::u16string s = text;
  LfName n;
  // An owner between double quotes may hold any separator: it ends at its closing quote (doubled quotes
  // inside), and the unit after it separates it from the name.
  size_t colon = s.find(u':');
  // A colon ends the database part only if no quote stands before it. In db:"Ab".x the owner
  // starts at 3; in "A:b".x the colon belongs to the owner and start is 0.
  size_t start = colon != std::u16string::npos && s.find(u'"') > colon ? colon + 1 : 0;
  size_t close = std::u16string::npos;
  if (start < s.size() && s[start] == u'"') {
    for (size_t i = start + 1; i < s.size(); ++i) {
      if (s[i] != u'"') continue;
      // Two quotes in a row are one quote inside the owner, so both are passed over and the search
      // for the closing quote goes on.
      if (i + 1 < s.size() && s[i + 1] == u'"') {
        ++i;
        continue;
      }
      close = i;
      break;
    }
  }
  // The quoted form counts only if something follows the closing quote. That unit is taken as the
  // separator whatever it is: in "Ab"|x close is 3 and unit 4 becomes a dot.
  if (close != std::u16string::npos && close + 1 < s.size()) {
    s[close + 1] = u'.';
    // The text began with the quoted owner, so a colon found earlier lies in the owner or the name
    // and must not cut off a database.
    if (start == 0) colon = std::u16string::npos;
  } else {
    close = std::u16string::npos;
    // The client's separators for owner and name, tried in this order.
    for (char16_t sep : {u'\\', u'|', u',', u';', u'!', u' '}) {
      // Only the first kind of separator present is replaced, and only its last occurrence. x;y.a
      // becomes x.y.a, which splits at the last dot into the owner x.y, and that is refused as no
      // identifier.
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
    // close was counted with the database part in place. For db:"Ab".x it goes from 6 to 3 once
    // the three units of db: are removed.
    if (close != std::u16string::npos) close -= colon + 1;
    // An empty database part, as in :x, passes as the current database.
    if (!n.database.empty() && !lf_same(n.database, lf_current_database(conn))) return TZE_INVALID_PARAM_VALUE;
  }
  // After a quoted owner the split is the unit behind its closing quote, so dots later in the name
  // stay in the name. Otherwise the last dot splits.
  size_t dot = close != std::u16string::npos ? close + 1 : s.rfind(u'.');
  if (dot == std::u16string::npos) {
    n.owner = default_owner.empty() ? lf_current_user(conn) : default_owner;
    n.name = s;
  } else {
    n.owner = lf_owner_from_client(s.substr(0, dot));
    n.name = s.substr(dot + 1);
  }
  // Log-file names ignore ASCII case, so BIG finds big. The owner is not folded here, because a
  // quoted role name may differ from another by case alone.
  n.name = lf_lower(n.name);
  if (n.owner.empty()) return TZE_INVALID_PARAM_VALUE;
  if (n.name.empty() || n.name.size() > 64) return TZE_INVALID_PARAM_VALUE;
  for (char16_t c : n.name)
    if (c < 0x20) return TZE_INVALID_PARAM_VALUE;
  *out = n;
  return 0;
}

// Gives an empty string when the record's name cannot be parsed. A name stored without an owner
// counts as the current user's.
std::u16string lf_record_owner(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  LfName n;
  if (lf_parse_name(conn, rec.name, u"", &n) != 0) return u"";
  return n.owner;
}

// True for the owner itself and for the user tze. The comparison is exact, case included, and an
// unusable current user matches no owner, not even an empty one.
bool lf_owner_rule(_DB_InstanceRecord* conn, const std::u16string& owner) {
  std::u16string user = lf_current_user(conn);
  return (!user.empty() && user == owner) || user == u"tze";
}

namespace {

// If either part cannot be quoted the whole result is empty, so that half a name does not get into
// a statement. Callers must check for empty.
std::u16string qualified(const std::u16string& owner, const std::u16string& name) {
  std::u16string o = db_sql_quote(owner), n = db_sql_quote(name);
  return o.empty() || n.empty() ? u"" : o + u"." + n;
}

}  // namespace

// Names derived from an owner cut the owner so that the fixed suffix fits in 63 bytes; the table stays in
// the owner's schema, so a cut owner never meets another owner's table.
std::u16string lf_catalog_table(const std::u16string& owner) {
  // For an owner of 63 bytes the suffix takes 13, so the table name keeps the first 50 bytes of
  // the owner.
  return qualified(owner, db_derived_name(owner, u"_tze_logfiles"));
}
std::u16string lf_sequence(const std::u16string& owner) {
  return qualified(owner, db_derived_name(owner, u"_tze_logfile_lid_gen"));
}
std::u16string lf_shared_base(const std::u16string& owner) { return db_derived_name(owner, u"_tze_logfile_data"); }
std::u16string lf_shared_table(const std::u16string& owner) { return qualified(owner, lf_shared_base(owner)); }
std::u16string lf_pool_registry() { return qualified(u"tze", u"tze_tze_logfile_pool"); }
std::u16string lf_pool_table_base(int n) { return u"tze_tze_logpool_" + lf_num(n); }
// Pool tables live in the schema of tze and carry only a number, as they pass from one holder to
// another.
std::u16string lf_pool_table(int n) { return qualified(u"tze", lf_pool_table_base(n)); }
std::u16string lf_session_base(const std::u16string& owner, int session_id) {
  return db_derived_name(owner, u"_tze_session" + lf_num(session_id));
}
std::u16string lf_standalone_base(const std::u16string& owner, int session_id, int k) {
  return db_derived_name(owner, u"_tze_logdata" + lf_num(session_id) + u"_" + lf_num(k));
}

// Finds the table that holds a log file's ids. The order of the tests matters: a pool table id
// wins over the flags, then standalone, then session, and what is left uses the owner's shared
// table. Empty means that the record names no acceptable table.
std::u16string lf_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec) {
  std::u16string owner = lf_record_owner(conn, rec);
  if (owner.empty()) return u"";
  if (rec.pool_table_id > 0) return lf_pool_table(rec.pool_table_id);
  if (rec.flags & TZ_LOG_STANDALONE) {
    // The stored name comes from a table the owner may write: only its number is read, and it must give
    // back the very name the naming rules make.
    std::u16string stored = lf_str(rec.logfile_data_table);
    size_t cut = stored.rfind(u'_');
    // The length from the underscore on may be 10 at most, so the number has one to nine digits
    // and fits an int. A name with no underscore, such as victim, stops here.
    if (cut == std::u16string::npos || cut + 1 >= stored.size() || stored.size() - cut > 10) return u"";
    for (size_t i = cut + 1; i < stored.size(); ++i)
      if (stored[i] < u'0' || stored[i] > u'9') return u"";
    std::u16string expected = lf_standalone_base(owner, rec.session_tag, lf_to_int(stored.substr(cut + 1)));
    // The comparison also refuses other spellings of the same number: a stored name ending in _03
    // is rebuilt with _3 and does not match. What goes into SQL is the rebuilt name, not the
    // stored text.
    if (lf_lower(stored) != lf_lower(expected)) return u"";
    return qualified(owner, expected);
  }
  if (rec.flags & TZ_LOG_SESSION) return qualified(owner, lf_session_base(owner, rec.session_tag));
  return lf_shared_table(owner);
}

// ---- registrations ----

int lf_registration_by_name(_DB_InstanceRecord* conn, const std::u16string& table, _TZ_Registration* reg) {
  // A connection with a server behind it asks through the server's callback; without one the
  // lookup runs directly on the connection.
  if (conn->callbacks.server != nullptr && conn->callbacks.registration_get_by_name != nullptr)
    return conn->callbacks.registration_get_by_name(conn->callbacks.server, table.c_str(), reg);
  return DBS_registration_get_by_name(conn, table.c_str(), reg);
}

int lf_registration_by_id(_DB_InstanceRecord* conn, int registration_id, _TZ_Registration* reg) {
  if (conn->callbacks.server != nullptr && conn->callbacks.registration_get_by_id != nullptr)
    return conn->callbacks.registration_get_by_id(conn->callbacks.server, registration_id, reg);
  return DBS_registration_get_by_id(conn, registration_id, reg);
}

// Fills the registration, target and layer fields from registration_id. It reports no failure: the
// registration and target are emptied first, and stay so if the lookup finds nothing.
void lf_fill_registration(_DB_InstanceRecord* conn, _TZ_LogInfo* rec) {
  std::memset(&rec->registration, 0, sizeof rec->registration);
  rec->target[0] = 0;
  if (rec->registration_id <= 0) return;
  _TZ_Registration reg{};
  // A log file of a table that was unregistered since stays readable, without its target.
  if (lf_registration_by_id(conn, rec->registration_id, &reg) != 0 || reg.registration_id == 0) {
    // A missing registration is an accepted outcome, so its error must not stay on the connection
    // for a later caller to find.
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
    // The record keeps the registration and target found above; only the layer id and column are
    // left as they were.
    db_clear_tze_error(conn);
    return;
  }
  rec->layer_id = layer->layer_id;
  lf_copy(rec->column_name, TZ_LOGCOLUMN_LEN, lf_str(layer->spatial_column));
}

// Compares tables by owner and name rather than by text, so for user u the names parcels and
// u.PARCELS are the same table. If either cannot be parsed, the texts are compared without regard
// to ASCII case.
bool lf_same_table(_DB_InstanceRecord* conn, const std::u16string& a, const std::u16string& b) {
  LfName x, y;
  if (lf_parse_name(conn, a.c_str(), u"", &x) != 0 || lf_parse_name(conn, b.c_str(), u"", &y) != 0) return lf_same(a, b);
  // An absent database is the current one (the parse refuses any other).
  return x.owner == y.owner && x.name == y.name;
}

// May be null before log files are started. The list functions below use the result unchecked, so
// lf_ready must have succeeded first.
_DB_LogfileState* lf_state(_DB_InstanceRecord* conn) { return conn->logfile_state; }

// Checks that log files are started and runs a purge left over from a lazy start, once.
int lf_ready(_DB_InstanceRecord* conn) {
  _DB_LogfileState* s = conn->logfile_state;
  if (s == nullptr || !s->ready) return TZE_NOT_READY;
  // purge_pending is 1 while the purge is due, 2 while it runs and 0 when done. Setting 2 before
  // the call keeps an lf_ready reached from inside the purge from starting it again.
  if (s->purge_pending == 1) {
    // Before the session's first own log-file work, so that tables bearing its id are still leftovers.
    s->purge_pending = 2;
    if (s->pending_purge != nullptr) s->pending_purge(conn, false);
    s->purge_pending = 0;
    // A failed purge does not stop the caller's own work, so any error it left is dropped.
    db_clear_tze_error(conn);
  }
  return 0;
}

// ---- statements ----

std::u16string lf_num(long v) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld", v);
  return std::u16string(b, b + std::strlen(b));
}

// Empty text gives 0. atoi has no defined result for a number too large for int, so callers must
// limit the digits first, as lf_data_table does.
int lf_to_int(const std::u16string& s) {
  std::string a(s.begin(), s.end());
  return a.empty() ? 0 : std::atoi(a.c_str());
}

// Binds in list order, so params must follow the order of the markers in the SQL.
void lf_bind(db::Statement& st, const std::vector<LfParam>& params) {
  for (const LfParam& p : params) {
    if (p.is_text)
      st.bind(std::u16string_view(p.text));
    else
      st.bind(int32_t(p.value));
  }
}

// Runs one statement on the secondary connection and ends the transaction there, leaving work open
// on the primary alone. Anything already open on the secondary is committed or rolled back with
// it.
int lf_run(_DB_InstanceRecord* conn, const std::u16string& sql, const std::vector<LfParam>& params) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(sql);
  lf_bind(st, params);
  int status = st.execute();
  if (status != 0) {
    // The caller gets the status of the statement that failed, not that of the rollback.
    lf_rollback(conn, true);
    return status;
  }
  return lf_commit(conn, true);
}

int lf_commit(_DB_InstanceRecord* conn, bool secondary) {
  int st = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
  // Both 0 and 1 from the commit count as success; any other status becomes TZE_DBMS_ERROR.
  return st == 0 || st == 1 ? 0 : TZE_DBMS_ERROR;
}

void lf_rollback(_DB_InstanceRecord* conn, bool secondary) {
  if (secondary)
    db_rollback_ddlsql2(conn);
  else
    db_rollback_ddlsql(conn);
}

// ---- the open-log list ----

_DB_LogfileCacheRecord* lf_cache_add(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec, int mode, int open) {
  _DB_LogfileState* s = lf_state(conn);
  // The zeroed memory makes the entry start as not deleted and with null statement pointers. It
  // must be released through lf_cache_unlink_free, which pairs free with this calloc.
  auto* e = static_cast<_DB_LogfileCacheRecord*>(std::calloc(1, sizeof(_DB_LogfileCacheRecord)));
  if (e == nullptr) return nullptr;
  e->descriptor = ++s->descriptor_counter;
  e->record = rec;
  e->mode = mode;
  e->open = open;
  // New entries go to the front, so the searches below meet the newest first.
  e->next = s->cache;
  s->cache = e;
  return e;
}

// Finds only entries that are open and not deleted, so a descriptor stops working once its log
// file is closed.
_DB_LogfileCacheRecord* lf_cache_by_descriptor(_DB_InstanceRecord* conn, int descriptor) {
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next)
    if (e->descriptor == descriptor && e->open && !e->deleted) return e;
  return nullptr;
}

// Returns the newest entry of that name, open or not; want_deleted chooses between deleted entries
// and the others.
_DB_LogfileCacheRecord* lf_cache_by_name(_DB_InstanceRecord* conn, const LfName& n, bool want_deleted) {
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    if ((e->deleted != 0) != want_deleted) continue;
    LfName en;
    if (lf_parse_name(conn, e->record.name, u"", &en) == 0 && en.owner == n.owner && en.name == n.name) return e;
  }
  return nullptr;
}

bool lf_cache_is_open(_DB_InstanceRecord* conn, const LfName& n) {
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    // A closed entry does not settle the answer, since an open one of the same name may come later
    // in the list.
    if (e->deleted || !e->open) continue;
    LfName en;
    if (lf_parse_name(conn, e->record.name, u"", &en) == 0 && en.owner == n.owner && en.name == n.name)
      return true;
  }
  return false;
}

// Counting stops at two, so the result is 0, 1 or 2, where 2 means two or more.
int lf_cache_session_count(_DB_InstanceRecord* conn) {
  int n = 0;
  for (auto* e = lf_state(conn)->cache; e != nullptr && n < 2; e = e->next)
    if (!e->deleted && lf_session_log(e->record)) ++n;
  return n;
}

void lf_cache_unlink_free(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e) {
  // p points at the link that leads to the entry, so the head of the list and a middle entry are
  // unlinked alike. e must not be null.
  _DB_LogfileCacheRecord** p = &lf_state(conn)->cache;
  while (*p != nullptr && *p != e) p = &(*p)->next;
  if (*p == e) *p = e->next;
  // free runs no destructors, so the statements are deleted first; deleting a null pointer does
  // nothing.
  delete e->insert_stmt;
  delete e->delete_stmt;
  delete e->read_ids;
  std::free(e);
}

// ---- the data table others read ----

extern "C" int db_log_data_table(_DB_InstanceRecord* conn, const _TZ_LogInfo* log, char16_t* out, int* by_data_id) {
  // by_data_id is set to 1 when the log file has no table of its own, so the reader must pick its
  // rows by data id, and to 0 otherwise. On failure it is left unset.
  if (conn == nullptr || log == nullptr || out == nullptr || by_data_id == nullptr) return TZE_INVALID_POINTER;
  out[0] = 0;
  std::u16string table = lf_data_table(conn, *log);
  // A name too long for the buffer is refused here, because lf_copy would cut it and the result
  // would name another table or none.
  if (table.empty() || table.size() >= size_t(DB_SQL_NAME_LEN)) return TZE_INVALID_PARAM_VALUE;
  lf_copy(out, DB_SQL_NAME_LEN, table);
  *by_data_id = lf_own_table(*log) ? 0 : 1;
  return 0;
}
