// error_maps.cpp: every map from a failure to a layer code, as one table with a column per map, and the
// translation of PostgreSQL's conditions into the SQLSTATE/native pairs those maps test.
// The maps differ on purpose (each execute path keeps its own answers); a row they share is written once.
#include "core/error_maps.h"

#include <climits>
#include <string>
#include <string_view>

#include "core/cli_record.h"
#include "core/pg_diag.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// ---- Failure -> layer code ---------------------------------------------------------------------------

// The maps, one column each of the table below.
enum Map { kExecute, kPrepared, kRawCursor, kDirect, kConnect, kMapCount };

// What a row tests.
enum class Test { kState, kNative, kCode, kLost, kAny };

struct What {
  Test test;
  const char* state;  // kState
  int value;          // kNative: the native code; kCode: the connect result's code
};
constexpr What state(const char* s) { return {Test::kState, s, 0}; }
constexpr What native(int n) { return {Test::kNative, nullptr, n}; }
constexpr What code(int c) { return {Test::kCode, nullptr, c}; }
constexpr What lost{Test::kLost, nullptr, 0};       // the lost-connection rule
constexpr What anything{Test::kAny, nullptr, 0};    // the last row of every map

// What a map logs for a row before it answers.
enum class Say { kNothing, kTriggerWarning, kTriggerWarningStamped, kStatement, kConnectCode };

constexpr int kNotInMap = INT_MIN;
constexpr int kOwnCode = INT_MIN + 1;

// One map's answer to a row: a layer code, the native code itself, or no answer (the map reads on).
struct Cell {
  constexpr Cell(int c = kNotInMap, Say s = Say::kNothing) : code(c), say(s) {}
  int code;
  Say say;
};
constexpr Cell no;
constexpr Cell own{kOwnCode};
constexpr Cell zero_warned{0, Say::kTriggerWarning};
constexpr Cell zero_warned_stamped{0, Say::kTriggerWarningStamped};
constexpr Cell zero_text_logged{0, Say::kStatement};
constexpr Cell error_text_logged{TZE_DBMS_ERROR, Say::kStatement};
constexpr Cell error_code_logged{TZE_DBMS_ERROR, Say::kConnectCode};

struct Row {
  What what;
  Cell in[kMapCount];
};

// Read top to bottom, first match wins, each map by its own column. The SQLSTATE rows come first, then the
// connect result's codes, then the native codes ("01504" reads after the trigger rows), then the
// lost-connection rule and the row that catches the rest.
constexpr Row kRows[] = {
    // what                                statement record          prepared text
    //                                     raw cursor                direct text               connect
    {state("S0022"),                      {TZE_ATTR_NOEXIST,         TZE_ATTR_NOEXIST,
                                           TZE_ATTR_NOEXIST,         no,                       no}},
    {state("S0002"),                      {TZE_TABLE_NOEXIST,        TZE_TABLE_NOEXIST,
                                           TZE_TABLE_NOEXIST,        TZE_TABLE_NOEXIST,        no}},
    {state("42704"),                      {no,                       TZE_TABLE_NOEXIST,
                                           no,                       no,                       no}},
    {state("42000"),                      {TZE_NO_PERMISSIONS,       TZE_NO_PERMISSIONS,
                                           TZE_NO_PERMISSIONS,       TZE_NO_PERMISSIONS,       no}},
    {state("S0021"),                      {TZE_LAYER_EXISTS,         TZE_LAYER_EXISTS,
                                           no,                       no,                       no}},
    {state("S0012"),                      {TZE_INDEX_NOEXIST,        TZE_INDEX_NOEXIST,
                                           no,                       no,                       no}},
    {state("37000"),                      {TZE_INDEX_NOEXIST,        TZE_INDEX_NOEXIST,
                                           TZE_INVALID_SQL,          no,                       no}},
    {state("S0001"),                      {TZE_TABLE_EXISTS,         TZE_TABLE_EXISTS,
                                           TZE_TABLE_EXISTS,         no,                       no}},
    {state("28000"),                      {TZE_INVALID_USER,         TZE_INVALID_USER,
                                           no,                       no,                       TZE_INVALID_USER}},
    {state("S0011"),                      {TZE_INDEX_EXISTS,         TZE_INDEX_EXISTS,
                                           TZE_INDEX_EXISTS,         no,                       no}},
    {state("23000"),                      {no,                       TZE_TABLE_EXISTS,
                                           no,                       no,                       no}},
    {state("23505"),                      {no,                       TZE_TABLE_EXISTS,
                                           no,                       no,                       no}},
    {state("23520"),                      {no,                       TZE_INVALID_COLUMN_VALUE,
                                           no,                       no,                       no}},
    {state("23503"),                      {no,                       TZE_INVALID_COLUMN_VALUE,
                                           no,                       no,                       no}},
    {state("IM002"),                      {no,                       no,
                                           no,                       no,                       TZE_DSN_NOT_FOUND}},
    {state("08001"),                      {no,                       no,
                                           no,                       no,                       TZE_DSN_NOT_FOUND}},
    {code(TZE_INVALID_DATABASE),          {no,                       no,
                                           no,                       no,                       TZE_INVALID_DATABASE}},
    {code(TZE_INVALID_USER),              {no,                       no,
                                           no,                       no,                       TZE_INVALID_USER}},
    {native(DB_NATIVE_TRIGGER_NOT_FOUND), {zero_warned,              zero_warned_stamped,
                                           no,                       TZE_TABLE_NOEXIST,        no}},
    {native(DB_NATIVE_TRIGGER_EXISTS),    {0,                        0,
                                           no,                       no,                       no}},
    {state("01504"),                      {0,                        zero_text_logged,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_LOCK_CONFLICT),     {TZE_LOCK_CONFLICT,        TZE_LOCK_CONFLICT,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_MISSING_TABLE_523), {TZE_TABLE_NOEXIST,        TZE_TABLE_NOEXIST,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_ROUTINE_NOT_FOUND), {own,                      own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_ROUTINE_EXISTS),    {own,                      own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_CONSTRAINT_EXISTS), {own,                      own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_KEPT_370),          {own,                      own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_KEPT_315),          {own,                      own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_PLAN_OUT_OF_DATE),  {own,                      no,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_UNIQUE_CONSTRAINT), {no,                       own,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_DBMS_ERROR_9992),   {TZE_DBMS_ERROR,           TZE_DBMS_ERROR,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_TABLE_NOT_FOUND),   {no,                       TZE_TABLE_NOEXIST,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_TABLE_EXISTS_8301), {no,                       TZE_TABLE_EXISTS,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_DBMS_ERROR_8318),   {no,                       TZE_DBMS_ERROR,
                                           no,                       no,                       no}},
    {native(DB_NATIVE_LOGIN_REFUSED),     {no,                       no,
                                           no,                       no,                       TZE_INVALID_USER}},
    {native(DB_NATIVE_WRONG_PASSWORD),    {no,                       no,
                                           no,                       no,                       TZE_INVALID_USER}},
    {native(DB_NATIVE_NO_CONNECT),        {no,                       no,
                                           no,                       no,                       TZE_INVALID_USER}},
    {native(DB_NATIVE_LOGIN_INCOMPLETE),  {no,                       no,
                                           no,                       no,                       TZE_INVALID_USER}},
    // A connect refused by a server that is shutting down or starting reads as lost, after 08001's -158 above.
    {lost,                                {TZE_DBMS_CONNECTION_LOST, TZE_DBMS_CONNECTION_LOST,
                                           TZE_DBMS_CONNECTION_LOST, TZE_DBMS_CONNECTION_LOST,
                                           TZE_DBMS_CONNECTION_LOST}},
    {anything,                            {TZE_DBMS_ERROR,           error_text_logged,
                                           TZE_DBMS_ERROR,           TZE_DBMS_ERROR,           error_code_logged}},
};

struct Failure {
  const char16_t* state;
  int native;
  int code;             // the connect result's own code (connect map only)
  TZ_ERRLOG* errlog;
  const char16_t* sql;  // the prepared text's statement (its log lines)
};

bool matches(const What& w, const Failure& f) {
  switch (w.test) {
    case Test::kState: return db_sqlstate_is(f.state, w.state) != 0;
    case Test::kNative: return f.native == w.value;
    case Test::kCode: return f.code == w.value;
    case Test::kLost: return S_cli_connection_failed(f.state, f.native) != 0;
    case Test::kAny: return true;
  }
  return false;
}

void say(Say what, const Failure& f) {
  switch (what) {
    case Say::kNothing: break;
    case Say::kTriggerWarning: TZS_print_tzeerr(f.errlog, 0, "Warning: The trigger does not exist \n"); break;
    case Say::kTriggerWarningStamped: TZS_print_tzeerr(f.errlog, 1, "Warning: The trigger does not exist \n"); break;
    case Say::kStatement: TZS_print_tzeerr(f.errlog, 0, "db_execute_ddlsql SQL Stmt: <%U>\n", f.sql); break;
    case Say::kConnectCode: TZS_print_tzeerr(f.errlog, 0, "DB_open_instance() db_connect error: %d\n", f.code); break;
  }
}

int map_failure(Map map, const Failure& f) {
  for (const Row& row : kRows) {
    const Cell& cell = row.in[map];
    if (cell.code == kNotInMap || !matches(row.what, f)) continue;
    say(cell.say, f);
    return cell.code == kOwnCode ? f.native : cell.code;
  }
  return TZE_DBMS_ERROR;  // not reached: the last row answers in every map
}

// ---- PostgreSQL condition -> SQLSTATE/native pair --------------------------------------------------------

using u16v = std::u16string_view;

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool ieq(u16v a, u16v b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool contains(u16v hay, u16v needle) { return hay.find(needle) != u16v::npos; }

// The quoted name inside a PostgreSQL message, after `lead` (for example: relation "x" already exists).
u16v quoted_after(u16v msg, u16v lead) {
  size_t p = msg.find(lead);
  if (p == u16v::npos) return {};
  size_t a = msg.find(u'"', p + lead.size());
  if (a == u16v::npos) return {};
  size_t b = msg.find(u'"', a + 1);
  if (b == u16v::npos) return {};
  return msg.substr(a + 1, b - a - 1);
}

// What a translation row asks beyond the SQLSTATE.
enum class If {
  kAlways,
  kConnectSays,     // a connect whose message holds `text` (and `also`, when given)
  kSays,            // the message holds `text`
  kKind,            // the statement is of `kind`
  kCreateKind,      // the statement is a CREATE of any kind
  kOtherRelation,   // a CREATE TABLE whose message names a relation other than the new table (a constraint's index)
  kConstraint,      // the violated unique name is a constraint, not a plain index
};

struct When {
  If test;
  int kind;
  const char16_t* text;
  const char16_t* also;
};
constexpr When always{If::kAlways, 0, nullptr, nullptr};
constexpr When connect_says(const char16_t* text, const char16_t* also = nullptr) {
  return {If::kConnectSays, 0, text, also};
}
constexpr When says(const char16_t* text) { return {If::kSays, 0, text, nullptr}; }
constexpr When kind_is(int kind) { return {If::kKind, kind, nullptr, nullptr}; }
constexpr When create_kind{If::kCreateKind, 0, nullptr, nullptr};
constexpr When other_relation{If::kOtherRelation, 0, nullptr, nullptr};
constexpr When constraint{If::kConstraint, 0, nullptr, nullptr};

// The native code of a refused privilege, by what the statement does.
constexpr int kPrivilegeOfKind = INT_MIN;

struct Translation {
  const char16_t* pg;  // PostgreSQL's SQLSTATE, or several separated by blanks
  When when;
  const char16_t* state;
  int native;
};

// First match wins. A condition without a row keeps its SQLSTATE with native 0 (among them 42704 outside
// DROP INDEX/TRIGGER, 3F000 outside CREATE, 23503, 40001, and 08001 that is not a refused login); the
// families TZnnn and HYnnn are read after the table.
constexpr Translation kTranslations[] = {
    {u"08001", connect_says(u"password authentication failed"), u"28000", DB_NATIVE_LOGIN_REFUSED},
    {u"08001", connect_says(u"no pg_hba.conf entry"), u"28000", DB_NATIVE_LOGIN_REFUSED},
    {u"08001", connect_says(u"role \"", u"does not exist"), u"28000", DB_NATIVE_LOGIN_REFUSED},
    // A login without the right to log in is refused as a login: the same answer whether a fresh session or the
    // listener's warm one meets it.
    {u"08001", connect_says(u"is not permitted to log in"), u"28000", DB_NATIVE_LOGIN_REFUSED},
    {u"08001", connect_says(u"permission denied for database"), u"28000", DB_NATIVE_NO_CONNECT},
    {u"08001", connect_says(u"CONNECT privilege"), u"28000", DB_NATIVE_NO_CONNECT},
    {u"08001", connect_says(u"no password supplied"), u"28000", DB_NATIVE_LOGIN_INCOMPLETE},
    {u"42P01", always, u"S0002", DB_NATIVE_TABLE_NOT_FOUND},
    {u"42703", kind_is(DB_PGK_CREATE_INDEX), u"S0002", DB_NATIVE_INDEX_COLUMN_NOT_FOUND},
    {u"42703", always, u"S0022", DB_NATIVE_COLUMN_NOT_FOUND},
    {u"42P07", kind_is(DB_PGK_CREATE_INDEX), u"S0011", DB_NATIVE_INDEX_EXISTS},
    {u"42P07", other_relation, u"S1000", DB_NATIVE_CONSTRAINT_EXISTS},
    {u"42P07", always, u"S0001", DB_NATIVE_TABLE_EXISTS},
    {u"42710", says(u"constraint \""), u"S1000", DB_NATIVE_CONSTRAINT_EXISTS},
    {u"42710", kind_is(DB_PGK_CREATE_TRIGGER), u"S1000", DB_NATIVE_TRIGGER_EXISTS},
    {u"42710", always, u"S0001", DB_NATIVE_TABLE_EXISTS},
    {u"42704", kind_is(DB_PGK_DROP_INDEX), u"S0012", DB_NATIVE_INDEX_NOT_FOUND},
    {u"42704", kind_is(DB_PGK_DROP_TRIGGER), u"S1000", DB_NATIVE_TRIGGER_NOT_FOUND},
    {u"42704", says(u"tablespace"), u"S1000", DB_NATIVE_TABLESPACE},
    {u"42501", says(u"permission denied for tablespace"), u"S1000", DB_NATIVE_TABLESPACE},
    {u"42501", always, u"42000", kPrivilegeOfKind},
    {u"3F000", create_kind, u"42000", kPrivilegeOfKind},
    {u"42701", always, u"S0021", 0},
    {u"42601", always, u"37000", DB_NATIVE_SYNTAX_ERROR},
    {u"23505", constraint, u"23505", DB_NATIVE_UNIQUE_CONSTRAINT},
    {u"23505", always, u"23505", DB_NATIVE_UNIQUE_INDEX},
    {u"23502", always, u"23502", DB_NATIVE_NULL_IN_NOT_NULL},
    {u"55P03", always, u"S1000", DB_NATIVE_LOCK_CONFLICT},
    {u"40P01", always, u"40001", DB_NATIVE_LOCK_CONFLICT},
    {u"55000", says(u"currval of sequence"), u"S1000", DB_NATIVE_NO_CURRENT_VALUE},
    {u"42883", always, u"42884", DB_NATIVE_ROUTINE_NOT_FOUND},
    {u"42723", always, u"S1000", DB_NATIVE_ROUTINE_EXISTS},
    {u"0A000", says(u"cached plan must not change result type"), u"S1000", DB_NATIVE_PLAN_OUT_OF_DATE},
    // The server going down (administrator, crash or shutdown, starting up again, its database dropped, an idle
    // session ended) and every connection failure after the connect: the database is lost to the connection.
    {u"57P01 57P02 57P03 57P04 57P05 08S01 08000 08003 08004 08006 08007 08P01", always, u"08S01",
     DB_NATIVE_CONNECTION_LOST},
    {u"07009", always, u"S1002", 0},
    {u"07005", always, u"24000", 0},
    {u"42S01", always, u"S0001", 0},
    {u"42S02", always, u"S0002", 0},
    {u"42S11", always, u"S0011", 0},
    {u"42S12", always, u"S0012", 0},
    {u"42S21", always, u"S0021", 0},
    {u"42S22", always, u"S0022", 0},
    {u"22018", always, u"22005", 0},
    {u"25P02", always, u"S1000", 0},
};

struct Condition {
  u16v state;
  u16v message;
  const DB_PgStmtClass* cls;
  int kind;
  int connect;
  int is_constraint;
};

// Is `state` one of the blank-separated SQLSTATEs of `list`?
bool listed(u16v list, u16v state) {
  for (size_t at = 0; at < list.size(); at += 6)
    if (list.substr(at, 5) == state) return true;
  return false;
}

bool holds(const When& w, const Condition& c) {
  switch (w.test) {
    case If::kAlways: return true;
    case If::kConnectSays:
      return c.connect && contains(c.message, w.text) && (w.also == nullptr || contains(c.message, w.also));
    case If::kSays: return contains(c.message, w.text);
    case If::kKind: return c.kind == w.kind;
    case If::kCreateKind: return c.kind >= DB_PGK_CREATE_TABLE && c.kind <= DB_PGK_CREATE_OTHER;
    case If::kOtherRelation: {
      if (c.kind != DB_PGK_CREATE_TABLE || c.cls == nullptr || c.cls->target[0] == 0) return false;
      u16v rel = quoted_after(c.message, u"relation");
      return !rel.empty() && !ieq(rel, c.cls->target);
    }
    case If::kConstraint: return c.is_constraint != 0;
  }
  return false;
}

int privilege_native(int kind) {
  switch (kind) {
    case DB_PGK_INSERT: return DB_NATIVE_NO_INSERT_PERMISSION;
    case DB_PGK_DELETE: return DB_NATIVE_NO_DELETE_PERMISSION;
    case DB_PGK_UPDATE: return DB_NATIVE_NO_UPDATE_PERMISSION;
    default: return DB_NATIVE_NO_SELECT_PERMISSION;
  }
}

// Writes at most five units of `from` and the terminator.
void put_state(char16_t* state, const char16_t* from) {
  TZS_wstrncpy(state, from, 5);
  state[5] = 0;
}

}  // namespace

extern "C" {

int S_return_tze_error(const char16_t* sqlstate, int native, TZ_ERRLOG* errlog) {
  return map_failure(kExecute, {sqlstate, native, 0, errlog, nullptr});
}

int S_map_raw_execute_error(const char16_t* sqlstate, int native) {
  return map_failure(kRawCursor, {sqlstate, native, 0, nullptr, nullptr});
}

int S_map_ddlsql_error(const char16_t* sqlstate, int native, TZ_ERRLOG* errlog, const char16_t* sql) {
  return map_failure(kPrepared, {sqlstate, native, 0, errlog, sql});
}

int S_map_odbc_ddlsql_error(const char16_t* sqlstate, int native) {
  return map_failure(kDirect, {sqlstate, native, 0, nullptr, nullptr});
}

int db_connect_failure_code(const _DB_OdbcErrorRecord* r, TZ_ERRLOG* errlog) {
  return map_failure(kConnect, {r->sqlstate, r->native_code, r->code, errlog, nullptr});
}

int S_cli_connection_failed(const char16_t* s, int native) {
  static const char* const lost_states[] = {"08S01", "08001", "08002", "08004", "08007", "08003"};
  for (const char* l : lost_states)
    if (db_sqlstate_is(s, l)) return 1;
  return native == DB_NATIVE_CONNECTION_LOST ? 1 : 0;
}

void db_pg_diag_translate(const char16_t* pg_state, const char16_t* message, const DB_PgStmtClass* cls,
                          int connect, int is_constraint, char16_t* state, int* native) {
  const Condition c{pg_state != nullptr ? u16v(pg_state) : u16v(), message != nullptr ? u16v(message) : u16v(),
                    cls,  cls != nullptr ? cls->kind : DB_PGK_OTHER, connect, is_constraint};
  for (const Translation& t : kTranslations) {
    if (!listed(t.pg, c.state) || !holds(t.when, c)) continue;
    put_state(state, t.state);
    *native = t.native == kPrivilegeOfKind ? privilege_native(c.kind) : t.native;
    return;
  }
  *native = 0;
  // TZnnn: our own RAISE ... USING ERRCODE, read as a user-raised error with native -nnn.
  if (c.state.size() == 5 && c.state.substr(0, 2) == u"TZ") {
    put_state(state, u"S1000");
    for (char16_t d : c.state.substr(2)) {
      if (d < u'0' || d > u'9') {
        *native = 0;
        return;
      }
      *native = *native * 10 - (d - u'0');
    }
    return;
  }
  // HYnnn: the call interface's own states in their older S1nnn spelling.
  if (c.state.size() == 5 && c.state.substr(0, 2) == u"HY") {
    TZS_wstrncpy(state, u"S1", 2);
    TZS_wstrncpy(state + 2, pg_state + 2, 3);
    state[5] = 0;
    return;
  }
  put_state(state, pg_state != nullptr ? pg_state : u"");
}

int db_sqlstate_is(const char16_t* s, const char* want) {
  for (int i = 0; i < 5; ++i) {
    char16_t a = s[i];
    char16_t b = char16_t(static_cast<unsigned char>(want[i]));
    if (a >= u'a' && a <= u'z') a = char16_t(a - 32);
    if (b >= u'a' && b <= u'z') b = char16_t(b - 32);
    if (a != b) return 0;
    if (a == 0) return 1;
  }
  return s[5] == 0;
}
}
