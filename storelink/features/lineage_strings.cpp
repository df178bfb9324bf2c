// lineage_strings.cpp: SELECT texts of lineage ids over tze.state_lineages, the subquery records, state lists
// and the connection's lineage filters. Values are 64-bit ids from state records, printed as decimals, or
// "?" markers that the statement's user binds.
#include "features/lineage_strings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/object_naming.h"
#include "core/sql_string.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using U16 = std::u16string;

// Yields only digits and perhaps a minus sign, so ids can be joined into SQL text without quoting.
U16 num(int64_t v) { return db_widen(std::to_string(v)); }

// Empty unless the variable is set, so the text pieces around it must bring their own spaces. Its
// mere presence counts, whatever its value.
const char16_t* eol() { return std::getenv("TZEPRETTYSQL") != nullptr ? u"\n" : u""; }

int lineages_table(_DB_InstanceRecord* conn, U16* out) {
  char16_t buf[DB_SQL_NAME_LEN];
  int status = db_make_state_lineages_table_name(conn, buf);
  if (status == 0) *out = buf;
  return status;
}

// The copy belongs to the caller, who releases it with free, as DB_state_list_string_free does.
int hand_out(const U16& text, char16_t** out) {
  *out = TZS_wstrdup(text.c_str());
  return *out == nullptr ? TZE_OUT_OF_SVMEM : 0;
}

}  // namespace

// Gives the path from the top down with the state itself last: a lineage of 3, 7 and state 9 give
// 3, 7, 9. State 0 gives just 0, without a look at its lineage.
int db_state_path_ids(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, std::vector<int64_t>* ids) {
  ids->clear();
  // A negative id names no state; the empty list counts as success.
  if (state->state_id < 0) return 0;
  if (state->state_id == 0) {
    ids->push_back(0);
    return 0;
  }
  if (state->lineage != nullptr) {
    *ids = db_lineage_ids(state->lineage);
  } else {
    // A record without its lineage: the state's row says which states lie above it.
    _TZ_StateInfo rec{};
    if (int status = DB_state_get_by_id(conn, state->state_id, 1, &rec); status != 0) return status;
    *ids = db_lineage_ids(rec.lineage);
    // The fetched lineage is owned here and can go once its ids are copied out.
    db_lineage_free(rec.lineage);
  }
  ids->push_back(state->state_id);
  return 0;
}

// Replaces one of the connection's filters: the condition text, the ids as an array literal and
// three values that go with them. Ids 3, 7, 9 are kept as {3,7,9}; no ids give {}, which matches
// no row. In the marker form the text holds a question mark, and the literal is kept beside it for
// binding.
int db_set_lineage_filter(_DB_InstanceRecord* conn, int which, const std::vector<int64_t>& ids, bool bind,
                          int64_t v0, int64_t v1, int64_t v2) {
  std::string array = "{";
  for (size_t i = 0; i < ids.size(); ++i) array += (i ? "," : "") + std::to_string(ids[i]);
  array += "}";
  // Allocated before the old filter is touched, so running out of memory here leaves that filter
  // whole.
  char* kept = static_cast<char*>(std::malloc(array.size() + 1));
  if (kept == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(kept, array.c_str(), array.size() + 1);
  _DB_LineageClause& c = conn->lineage_clauses[which];
  // Only a growable text owns a heap buffer; it must be freed before the string is set up anew.
  if (c.text.growable) std::free(c.text.text);
  db_SQLstring_init(&c.text);
  std::free(c.ids);
  // The filter now owns this buffer, and the next call for the same slot frees it, hence malloc
  // and not new.
  c.ids = kept;
  c.values[0] = v0;
  c.values[1] = v1;
  c.values[2] = v2;
  // The ids come from state records, never from a client's text.
  const U16 text = bind ? U16(u" = ANY (CAST(? AS bigint[])) ")
                        : u" = ANY (CAST('" + db_widen(array) + u"' AS bigint[])) " + eol();
  // The text begins with the operator, so it becomes a condition only after a column name.
  return db_SQLstring_concatW(&c.text, text.c_str());
}

namespace {

// Where the paths of A and B part: the last common id (0 at the root) and whether they differ; B's path is
// its lineage, then B itself, then nothing.
struct Walk {
  // The two lists are not alike: A's own id is missing from a, while b ends with B's.
  std::vector<int64_t> a, b;
  int64_t common = 0;
  bool differ = false;
  size_t next = 0;  // position after the shared part
};

// Compares the two paths from the top. For A = 9 with lineage 3, 7 and B = 8 with lineage 3, 5, b
// is 3, 5, 8; the walk stops at 7 against 5 with common 3, next 1 and differ set. For A = 7 with
// lineage 3 and B = 9 with lineage 3, 7, it runs to the end of a: common 3, next 1, differ not
// set.
Walk walk(const _TZ_StateInfo* a, const _TZ_StateInfo* b) {
  Walk w;
  w.a = db_lineage_ids(a->lineage);
  w.b = db_lineage_ids(b->lineage);
  w.b.push_back(b->state_id);
  size_t i = 0;
  for (; i < w.a.size(); ++i) {
    // Past the end of B's path, -1 stands in as an id no state has, so a longer lineage of A
    // counts as differing.
    int64_t bi = i < w.b.size() ? w.b[i] : -1;
    if (w.a[i] != bi) {
      w.differ = true;
      break;
    }
    w.common = w.a[i];
  }
  w.next = i;
  return w;
}

// Means something only while differ is false: next is then the length of A's lineage, which is the
// place A itself would take on B's path.
bool a_on_b_path(const Walk& w, const _TZ_StateInfo* a) {
  int64_t bn = w.next < w.b.size() ? w.b[w.next] : -1;
  return a->state_id == bn;
}

// Searches the lineage alone; the state's own id is not added, unlike in db_state_path_ids.
bool in_lineage(const _TZ_StateInfo* s, int64_t id) {
  std::vector<int64_t> ids = db_lineage_ids(s->lineage);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids of a lineage between a lower id (included when written as a value; `bound_lower` is the marker
// form) and an upper id, as a subquery record.
int range_subquery(_DB_InstanceRecord* conn, _DB_LineageSubquery* sq, int64_t name, int64_t upper, int64_t lower,
                   const char16_t* bound_lower) {
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 text = u"SELECT l.lineage_id " + U16(eol()) + u"FROM " + tbl + u" l " + eol();
  // The caller sets sq->bind beforehand. The marker form expects lineage name, upper id and lower
  // id, in that order.
  if (sq->bind)
    text += u"WHERE l.lineage_name = ? AND " + U16(eol()) + u"l.lineage_id <= ? AND " + eol() + bound_lower + eol();
  else
    text += u"WHERE l.lineage_name = " + num(name) + u" AND " + eol() + u"l.lineage_id <= " + num(upper) + u" AND " +
            eol() + u"l.lineage_id >= " + num(lower) + eol();
  // Filled in both forms, so the values for the markers can be read from the record.
  sq->lower_state_id = lower;
  sq->state_id = upper;
  sq->lineage_name = name;
  return hand_out(text, &sq->text);
}

// The hint refers to the alias l, so a FROM clause added to this must call its table l. PostgreSQL
// itself reads the hint as an ordinary comment.
constexpr char16_t kHint[] = u" SELECT /*+AVOID_INDEX(l lineage_id_idx), AVOID_FULL(l)*/ l.lineage_id ";

// Here -1 means not read yet; the environment reader never returns a negative number, so a stored
// 0 is a real value.
std::atomic<int> g_threshold{-1};

}  // namespace

// Anything but a plain non-negative number counts as 0, and large ones are capped: "200" gives
// 200, "5000" gives 999, "20x" gives 0.
int db_state_list_threshold_from_env() {
  const char* v = std::getenv("TZETHRESHOLD");
  if (v == nullptr || *v == 0) return 0;
  char* end = nullptr;
  // strtol reports a number out of range through errno and does not reset it on success, so an old
  // value would spoil the test below.
  errno = 0;
  long n = std::strtol(v, &end, 10);
  if (*end != 0 || errno != 0 || n < 0) return 0;
  return n > 999 ? 999 : int(n);
}

extern "C" {

// Selects the state and what lies above it. Written in, that is every id of the lineage name up to
// the state's own; with bind, the caller supplies the ids as one array. The output is null
// whenever a later step fails.
int DB_state_lineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, void*, void*, char16_t** out,
                            int bind, int, int filter_kind) {
  if (conn == nullptr || state == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 name = num(state->lineage_name), id = num(state->state_id);
  U16 text;
  if (bind)
    // One marker binds the lineage's ids as an array; the text ends in a condition, as the written-in form
    // does, for the callers that add " AND ..." to it.
    text = u" SELECT l.lineage_id FROM unnest(CAST(? AS bigint[])) AS l (lineage_id) WHERE true ";
  else
    text = U16(kHint) + u" FROM " + tbl + u" l " + eol() + u" WHERE l.lineage_name = " + name + u" AND " + eol() +
           u" l.lineage_id <= " + id + eol();
  // Kinds 4 and 5 also store the state's path in the first or second lineage filter of the
  // connection, in the same form as the text; other kinds leave the filters alone.
  if (filter_kind == 4 || filter_kind == 5) {
    std::vector<int64_t> ids;
    int status = db_state_path_ids(conn, state, &ids);
    if (status == 0)
      status = db_set_lineage_filter(conn, filter_kind == 4 ? DB_LINEAGE_FIRST : DB_LINEAGE_SECOND, ids, bind != 0,
                                     state->lineage_name, state->state_id, 0);
    if (status != 0) return status;
  }
  return hand_out(text, out);
}

// Selects the part of A's path below the point where it leaves B's. For A = 9 with lineage 3, 7
// and B = 8 with lineage 3, 5, the ancestor is 3, the text asks for ids above 3 and up to 9, and
// the filter holds 7, 9. This relies on ids growing along a lineage.
int DB_state_sublineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* a, const _TZ_StateInfo* b, void*,
                               void*, int64_t* ancestor, char16_t** out, int, int filter_kind) {
  // Tested before the other pointers, so a missing ancestor gets its own code even when they are
  // null as well.
  if (ancestor == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (conn == nullptr || a == nullptr || b == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  Walk w = walk(a, b);
  // A lies on B's path, so it has no branch of its own. The call succeeds with a null text and
  // leaves the ancestor unwritten; callers must check the text and not only the status.
  if (!w.differ && a_on_b_path(w, a)) return 0;
  *ancestor = w.common;
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 name = num(a->lineage_name), id = num(a->state_id), v = num(w.common);
  U16 text = U16(kHint) + u" FROM " + tbl + u" l " + eol() + u" WHERE l.lineage_name = " + name + u" AND " + eol() +
             u" l.lineage_id <= " + id + u" AND " + eol() + u" l.lineage_id > " + v + eol();
  // Kinds 0 and 1 share the first sublineage filter and 2 takes the second. The ids are always
  // written in here, never bound.
  if (filter_kind >= 0 && filter_kind <= 2) {
    std::vector<int64_t> ids;
    for (int64_t x : w.a)
      if (x > w.common) ids.push_back(x);
    // The walk's list stops short of A itself, so its id is added to match the upper bound in the
    // text.
    ids.push_back(a->state_id);
    int status = db_set_lineage_filter(conn, filter_kind == 2 ? DB_SUBLINEAGE_SECOND : DB_SUBLINEAGE_FIRST, ids, false,
                                       a->lineage_name, a->state_id, w.common);
    if (status != 0) return status;
  }
  return hand_out(text, out);
}

// The counterpart of DB_state_sublineage_string: selects what A shares with B, from the top down
// to and including the last common id.
int DB_state_past_sublineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* a, const _TZ_StateInfo* b,
                                    void*, void*, void*, char16_t** out) {
  if (conn == nullptr || a == nullptr || b == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  Walk w = walk(a, b);
  int64_t v = w.common;
  bool differ = w.differ;
  // A value of 0 means that nothing above the two is shared except perhaps state 0. If A is on B's
  // path, v stays 0 and the call ends below with a null text. If it is not, the paths are taken to
  // part at the root, and a text with the bound 0 is made: so it is for A = 5 and B = 6, both with
  // empty lineages.
  if (!differ && v == 0) {
    if (a_on_b_path(w, a))
      v = w.a.empty() ? 0 : w.a.back();
    else
      differ = true;
  }
  if (!differ && v == 0) return 0;
  U16 name = num(a->lineage_name), vt = num(v);
  U16 text = u" SELECT  /*+AVOID_INDEX(l lineage_id_idx), AVOID_FULL(l)*/ l.lineage_id  FROM tze.state_lineages l " +
             U16(eol()) + u" WHERE l.lineage_name = " + name + u" AND " + eol() + u" l.lineage_id <= " + vt + eol();
  std::vector<int64_t> ids;
  for (int64_t x : w.a)
    if (x <= v) ids.push_back(x);
  // The same bound as in the text decides whether A's own id belongs in the filter, which keeps
  // the two in step.
  if (a->state_id <= v) ids.push_back(a->state_id);
  if (int status = db_set_lineage_filter(conn, DB_SUBLINEAGE_PAST, ids, false, a->lineage_name, a->state_id, v);
      status != 0)
    return status;
  return hand_out(text, out);
}

// Includes both ends: state 9 with lineage 3, 7 and ancestor 7 gives 7 and 9. An id outside the
// lineage is refused before any text is built.
int DB_state_partial_lineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t ancestor, void*,
                                    char16_t** out) {
  if (conn == nullptr || state == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  if (!in_lineage(state, ancestor)) return TZE_STATE_NOT_IN_LINEAGE;
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 text = U16(kHint) + u" FROM " + tbl + u" l " + eol() + u" WHERE l.lineage_name = " + num(state->lineage_name) +
             u" AND " + eol() + u" l.lineage_id <= " + num(state->state_id) + u" AND " + eol() +
             u" l.lineage_id >= " + num(ancestor) + eol();
  return hand_out(text, out);
}

// Leaves short lists to the caller's builder and writes long ones as one array. The threshold can
// only raise the limit of 150: with 0, 149 ids go to the builder and 150 become an array; with
// 200, the array starts at 200 ids.
int DB_state_list_string(_DB_InstanceRecord* conn, const int64_t* ids, int count, DB_StateListBuilder builder,
                         char16_t** out, void*) {
  if (conn == nullptr || out == nullptr || (ids == nullptr && count > 0)) return TZE_INVALID_POINTER;
  // The environment is read on the first call and kept for the process, so later changes to the
  // variable have no effect. Threads that meet here at the start may each read it, then store what
  // they found.
  int threshold = g_threshold.load();
  if (threshold < 0) {
    threshold = db_state_list_threshold_from_env();
    g_threshold.store(threshold);
  }
  if (count < threshold || count < 150) {
    // A builder is needed only on this branch; a long list works without one.
    if (builder == nullptr) return TZE_INVALID_POINTER;
    return builder(ids, count, out);
  }
  // A long list is one array value rather than an IN list of literals.
  U16 text = u" SELECT unnest(CAST('{";
  for (int i = 0; i < count; ++i) text += (i ? u"," : u"") + num(ids[i]);
  text += u"}' AS bigint[])) ";
  text += eol();
  return hand_out(text, out);
}

// A null text is fine, as free ignores it.
int DB_state_list_string_free(_DB_InstanceRecord*, char16_t* text) {
  std::free(text);
  return 0;
}

// Covers the lineage name up to and including the state. The text has no lower bound, so
// lower_state_id stays as the caller left it. The bind flag must be set before the call, as it
// picks the form.
int DB_state_lineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, _DB_LineageSubquery* sq) {
  if (conn == nullptr || state == nullptr || sq == nullptr) return TZE_INVALID_POINTER;
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 text = u"SELECT l.lineage_id " + U16(eol()) + u"FROM " + tbl + u" l " + eol();
  if (sq->bind)
    text += u"WHERE l.lineage_name = ? AND " + U16(eol()) + u"l.lineage_id <= ? " + eol();
  else
    text += u"WHERE l.lineage_name = " + num(state->lineage_name) + u" AND " + eol() + u"l.lineage_id <= " +
            num(state->state_id) + u" " + eol();
  sq->state_id = state->state_id;
  sq->lineage_name = state->lineage_name;
  return hand_out(text, &sq->text);
}

int DB_state_partial_lineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t ancestor,
                                      _DB_LineageSubquery* sq, void*) {
  if (conn == nullptr || state == nullptr || sq == nullptr) return TZE_INVALID_POINTER;
  // Cleared first, so a refused ancestor leaves no stale text. Nothing is freed here; an earlier
  // text has to be released by its owner beforehand.
  sq->text = nullptr;
  if (!in_lineage(state, ancestor)) return TZE_STATE_NOT_IN_LINEAGE;
  // Bound, the ancestor itself is left out; written as a value, it is included.
  return range_subquery(conn, sq, state->lineage_name, state->state_id, ancestor, u"l.lineage_id > ?");
}

// The ids must be in ascending order, because only the first and last are used, as bounds. For 3,
// 7, 12 the text asks for 3 to 12 and also returns 5 if the lineage holds it. An empty list is
// refused, since it has no ends to read.
int DB_state_list_subquery(_DB_InstanceRecord* conn, const int64_t* ids, int count, int64_t lineage_name,
                           _DB_LineageSubquery* sq) {
  if (conn == nullptr || ids == nullptr || count < 1 || sq == nullptr) return TZE_INVALID_POINTER;
  return range_subquery(conn, sq, lineage_name, ids[count - 1], ids[0], u"l.lineage_id >= ?");
}

// Leaves the lower id out in both forms, unlike DB_state_partial_lineage_subquery, whose
// written-in form includes it. For state 9 with lineage 3, 7 and lower 3, the result is 7 and 9.
int DB_state_partial_sublineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t lower,
                                         _DB_LineageSubquery* sq) {
  if (conn == nullptr || state == nullptr || sq == nullptr) return TZE_INVALID_POINTER;
  sq->text = nullptr;
  if (!in_lineage(state, lower)) return TZE_STATE_NOT_IN_LINEAGE;
  U16 tbl;
  if (int status = lineages_table(conn, &tbl); status != 0) return status;
  U16 text = u" SELECT l.lineage_id  FROM " + tbl + u" l " + eol();
  if (sq->bind)
    text += u" WHERE l.lineage_name = ? AND  l.lineage_id <= ? AND  l.lineage_id > ? ";
  else
    text += u" WHERE l.lineage_name = " + num(state->lineage_name) + u" AND " + eol() + u" l.lineage_id <= " +
            num(state->state_id) + u" AND " + eol() + u" l.lineage_id > " + num(lower) + eol();
  sq->lower_state_id = lower;
  sq->state_id = state->state_id;
  sq->lineage_name = state->lineage_name;
  return hand_out(text, &sq->text);
}

}  // extern "C"
