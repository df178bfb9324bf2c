// states.cpp: reads of tze.states and tze.state_lineages: the state scans, the single-state queries, the
// lineage query and the connection's lineage cache. The statements are held by the connection and executed
// again; a failure drops the one that failed, so the next use prepares it afresh.
#include "versions/states.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/layer_hooks.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "tze/tze_varint.h"

namespace {

using U16 = std::u16string;

// The ascending order is relied on: when the state has a row in the lineage, its own id comes last
// and its ancestors before it, which is the layout cut_and_encode expects.
constexpr char16_t kLineageQuery[] =
    u"SELECT /*+AVOID_FULL(tze.state_lineages)*/  lineage_id FROM   tze.state_lineages "
    u"WHERE  lineage_name = ? AND lineage_id <= ? ORDER BY lineage_id";
// fill_record reads these columns by position and its callers take the parent from column 6, so
// the order here and those indexes must change together.
constexpr char16_t kStateColumns[] = u"SELECT state_id, owner,creation_time,closing_time,lineage_name,parent_state_id";
// A where text equal to this one, character for character, marks a scan of all states; state_scan
// then loads the lineage cache if lineages are wanted.
constexpr char16_t kFullScanWhere[] = u"1 = 1 ORDER BY state_id";
// The layouts of older releases, read only while an upgrade converts them. The lists come as text
// ("1,2,3"): a state row's ancestor list (bigint[]), or the older lineage table's ids of the state, ascending.
constexpr char16_t kOldListsScan[] =
    u"SELECT state_id, owner, creation_time, closing_time, array_to_string(lineage, ',') FROM tze.states";
constexpr char16_t kOldLineagesScan[] =
    u"SELECT s.state_id, s.owner, s.creation_time, s.closing_time, (SELECT string_agg(CAST(l.lineage_id AS text), "
    u"',' ORDER BY l.lineage_id) FROM tze.state_lineages l WHERE l.state_id = s.state_id) FROM tze.states s";

// Row i of the lineage table is names[i] with ids[i], so both vectors grow together. An empty
// table still gives a valid cache, which is why the flag is separate.
struct LineageCache {
  bool valid = false;
  std::vector<int64_t> names, ids;
};

// One scan over tze.states: its statement, the last lineage it handed out, and how far it got.
struct StateScan {
  // The record given to the caller points at the same block as `last`. That lineage therefore
  // lasts only until the next delivered lineage or the end of the scan, and the caller must not
  // free it.
  std::unique_ptr<db::Statement> st;
  bool active = false;
  bool with_lineage = false;
  TZ_LINEAGE_LIST last = nullptr;
  void end() {
    st.reset();
    active = false;
    db_lineage_free(last);
    last = nullptr;
  }
};

struct ParentageScan {
  std::unique_ptr<db::Statement> st;
  bool active = false;
};

}  // namespace

// Both `scan` and `range` take lineages from the one cache, so loading or releasing it for one
// changes where the other gets its next lineage.
struct _DB_StateReads {
  std::unique_ptr<db::Statement> lineage_query;
  LineageCache cache;
  StateScan scan, range, old;
  ParentageScan parentage;
  std::unique_ptr<db::Statement> slots[3];  // by id, by parent, by version
};

namespace {

// Created on first use. Null means the allocation failed, which the callers report as
// TZE_OUT_OF_SVMEM.
_DB_StateReads* reads_of(_DB_InstanceRecord* conn) {
  if (conn->state_reads == nullptr) conn->state_reads = new (std::nothrow) _DB_StateReads;
  return conn->state_reads;
}

int32_t seconds_of(const SQL_TIMESTAMP_STRUCT& ts) { return int32_t(dbs_timestamp_seconds(ts)); }

// The lineage of `state` in lineage `name`, ending at the stop id when it is among the ancestors (-1: no stop).
int cut_and_encode(std::vector<int64_t>& ids, int64_t stop, TZ_LINEAGE_LIST* out, int32_t* count) {
  size_t n = ids.size();
  // The last id is the state itself and is not part of its own ancestor list. A lone id therefore
  // gives an empty list.
  size_t keep = n > 0 ? n - 1 : 0;
  // With ids 0,5,7,9 and stop 7, the id before the last matches and 0,5,7 is kept. With stop 5 the
  // search runs downwards, finds 5 at index 1 and keeps two ids, 0,5. A stop that is not found
  // leaves keep at 0, an empty list.
  if (stop != -1 && n > 1 && ids[n - 2] != stop) {
    keep = 0;
    for (size_t k = n - 2; k-- > 0;)
      if (ids[k] == stop) {
        keep = k + 1;
        break;
      }
  }
  int status = db_lineage_encode(ids.data(), int(keep), out);
  if (status == 0) *count = int32_t(keep);
  return status;
}

int run_lineage_query(_DB_InstanceRecord* conn, int64_t name, int64_t state_id, int64_t stop, TZ_LINEAGE_LIST* out,
                      int32_t* count) {
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  if (r->lineage_query == nullptr) {
    // Prepared in a local and moved over only on success, so a statement that failed to prepare is
    // never held for later calls.
    auto st = std::make_unique<db::Statement>(conn);
    if (int status = st->prepare(kLineageQuery); status != 0) return status;
    r->lineage_query = std::move(st);
  }
  db::Statement& st = *r->lineage_query;
  st.reset();
  st.bind(name).bind(state_id);
  std::vector<int64_t> ids;
  int status = st.for_each_row([&] {
    ids.push_back(st.int64(1));
    return 0;
  });
  st.reset();
  if (status != 0) {
    r->lineage_query.reset();
    return status;
  }
  // No rows at all for this lineage up to the state. DB_state_scan takes this code as a sign to
  // pass on to the next state.
  if (ids.empty()) return TZE_STATE_NOEXIST;
  return cut_and_encode(ids, stop, out, count);
}

// Clearing alone would keep the vectors' capacity; shrink_to_fit asks for the memory back, as the
// cache can hold the whole lineage table.
void release_cache(LineageCache& c) {
  c.valid = false;
  c.names.clear();
  c.names.shrink_to_fit();
  c.ids.clear();
  c.ids.shrink_to_fit();
}

// One query for the whole table replaces a lineage query per state during a full scan. The ORDER
// BY is what makes the binary search in cached_lineage possible.
int load_cache(_DB_InstanceRecord* conn, LineageCache& c) {
  release_cache(c);
  db::Statement st(conn);
  st.prepare(u"SELECT  lineage_name,lineage_id FROM    tze.state_lineages ORDER BY lineage_name,lineage_id");
  int status = st.for_each_row([&] {
    c.names.push_back(st.int64(1));
    c.ids.push_back(st.int64(2));
    return 0;
  });
  if (status != 0) {
    // Rows read before the failure are dropped, so a partly filled cache can't pass for a complete
    // one.
    release_cache(c);
    return TZE_DBMS_ERROR;
  }
  c.valid = true;
  return 0;
}

// The entries are sorted by (name, id): a state's ancestors are the entries of its lineage below it.
int cached_lineage(const LineageCache& c, int64_t name, int64_t state_id, int64_t stop, TZ_LINEAGE_LIST* out,
                   int32_t* count) {
  if (!c.valid) return TZE_FAILURE;
  auto key = [&](size_t i) { return std::pair(c.names[i], c.ids[i]); };
  // A lower-bound search. With the pairs (0,0) (4,0) (4,4) (4,6), name 4 and state 6, it stops at
  // index 1; the walk below then reaches index 3, and the ids taken are 0,4,6. With parent 4 as
  // the stop, the encoded list is 0,4.
  size_t lo = 0, hi = c.names.size();
  while (lo < hi) {  // first entry not below (name, 0)
    size_t mid = (lo + hi) / 2;
    if (key(mid) < std::pair(name, int64_t(0))) lo = mid + 1; else hi = mid;
  }
  size_t start = lo, i = lo;
  while (i < c.names.size() && c.names[i] == name && c.ids[i] < state_id) ++i;
  // The state must have a row of its own in the lineage. One added after the cache was loaded has
  // none here and is answered as missing.
  if (i >= c.names.size() || c.names[i] != name || c.ids[i] != state_id) return TZE_STATE_NOEXIST;
  // The range includes the state's own id, because cut_and_encode drops the last entry.
  std::vector<int64_t> ids(c.ids.begin() + long(start), c.ids.begin() + long(i) + 1);
  return cut_and_encode(ids, stop, out, count);
}

// Clears the record and fills it from the current row's first columns: state_id, owner, creation, closing.
void fill_state_columns(db::Statement& st, _TZ_StateInfo* rec) {
  // This also zeroes the lineage pointer and count without freeing anything. In a scan the old
  // list is still held by `last`, which frees it later.
  std::memset(rec, 0, sizeof *rec);
  std::memcpy(rec->tag, "StA", 4);
  rec->state_id = st.int64(1);
  U16 owner = st.text(2);
  // A longer owner is cut to leave one element free; the clearing above has already made that
  // element the terminator.
  owner.resize(std::min<size_t>(owner.size(), TZ_STATE_OWNER_LEN - 1));
  std::copy(owner.begin(), owner.end(), rec->owner);
  rec->creation_time = seconds_of(st.timestamp(3));
  // A closing time of 0 means the state is open, which is how a NULL column reaches the caller.
  rec->closing_time = st.is_null(4) ? 0 : seconds_of(st.timestamp(4));
}

// Fills the record from the current row: state_id, owner, creation, closing, lineage_name, parent.
void fill_record(db::Statement& st, _TZ_StateInfo* rec) {
  fill_state_columns(st, rec);
  // The parent in column 6 is not stored by this function; deliver and query_states_table read it
  // themselves and use it as the stop id.
  rec->lineage_name = st.int64(5);
}

// The next record of a scan, with its lineage from the cache when valid, else from the lineage query.
int deliver(_DB_InstanceRecord* conn, StateScan& scan, bool keep_prepared, _TZ_StateInfo* rec) {
  // Reached when a next row is asked for before a scan was begun, or after it finished or failed.
  if (!scan.active) return TZE_OUT_OF_CONTEXT;
  _DB_StateReads* r = conn->state_reads;
  int status = scan.st->fetch();
  if (status == TZE_FINISHED) {
    // The range scan keeps its prepared statement, since only its bound values change. The general
    // scan's text depends on the caller's condition, so its statement goes. The cache is not
    // released here and keeps serving later deliveries.
    if (keep_prepared) scan.st->reset(); else scan.st.reset();
    scan.active = false;
    db_lineage_free(scan.last);
    scan.last = nullptr;
    return TZE_FINISHED;
  }
  if (status != 0) {
    scan.end();
    // Along with the scan, whichever lineage source was in use is dropped, so the next scan
    // doesn't build on it.
    if (r->cache.valid) release_cache(r->cache); else r->lineage_query.reset();
    return TZE_DBMS_ERROR;
  }
  fill_record(*scan.st, rec);
  int64_t parent = scan.st->int64(6);
  if (!scan.with_lineage) return 0;
  TZ_LINEAGE_LIST list = nullptr;
  int32_t count = 0;
  status = r->cache.valid ? cached_lineage(r->cache, rec->lineage_name, rec->state_id, parent, &list, &count)
                          : run_lineage_query(conn, rec->lineage_name, rec->state_id, parent, &list, &count);
  // The scan stays active and has already moved past this row, so the caller can ask for the next
  // one. DB_state_scan depends on that to skip a state.
  if (status != 0) return status;
  db_lineage_free(scan.last);  // the record's previous lineage: the scan's
  scan.last = list;
  rec->lineage = list;
  rec->lineage_count = count;
  return 0;
}

// "1,-2,3" into ids; false for anything but signed decimal ids between commas.
bool parse_id_list(const U16& text, std::vector<int64_t>* ids) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(u',', pos);
    if (end == U16::npos) end = text.size();
    std::string digits(text.begin() + long(pos), text.begin() + long(end));
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The pointer check refuses trailing characters, as in "12x", and the error code refuses
    // values outside 64 bits. An empty piece, as in "1,,2", is refused too, while an empty text is
    // simply no ids.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    ids->push_back(value);
    pos = end + 1;
  }
  return true;
}

// Case is ignored for ASCII letters, but the words need exactly one space before, between and
// after them. "closing_time IS NULL order by owner" is recognised, and state_scan then adds no
// order of its own.
bool contains_order_by(const char16_t* where) {
  U16 w(where);
  for (auto& ch : w)
    if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - u'a' + u'A');
  return w.find(u" ORDER BY ") != U16::npos;
}

// Type 1 begins a scan and delivers its first row, 3 ends it, and any other value delivers the
// next row. Ending a scan that is not active is no error.
int state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int with_lineage, _TZ_StateInfo* rec) {
  if (conn == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  StateScan& scan = r->scan;
  if (type == 3) {
    if (scan.active) scan.end();
    return 0;
  }
  if (type != 1) return deliver(conn, scan, false, rec);
  // Beginning again while a scan is still active ends the old one and discards its cache, so a new
  // full scan reads the lineages afresh.
  if (scan.active) {
    scan.end();
    release_cache(r->cache);
  }
  scan.with_lineage = with_lineage != 0;
  bool full = where != nullptr && TZS_wstrcmp(where, kFullScanWhere) == 0;
  if (scan.with_lineage && full) {
    // The cache is loaded before the scan's own query runs, so a failure here leaves no scan
    // active.
    if (int status = load_cache(conn, r->cache); status != 0) return status;
  }
  U16 sql = U16(kStateColumns) + u" FROM tze.states ";
  if (full || where == nullptr || where[0] == 0) {
    sql += u" ORDER BY state_id";
  } else {
    sql += u"WHERE " + U16(where);
    if (!contains_order_by(where)) sql += u" ORDER BY state_id";
  }
  auto st = std::make_unique<db::Statement>(conn);
  int status = st->prepare(sql);
  if (status == 0) status = st->execute();
  if (status != 0) {
    r->lineage_query.reset();
    return status;
  }
  scan.st = std::move(st);
  scan.active = true;
  // If the scan has no rows, deliver returns without touching the record. Clearing the pointer
  // here keeps an earlier lineage from showing through.
  rec->lineage = nullptr;
  return deliver(conn, scan, false, rec);
}

// The single-state query of slot `slot` for `id`: 0 with the record filled, -172 when no row matches.
int query_states_table(_DB_InstanceRecord* conn, int slot, int64_t id, int with_lineage, _TZ_StateInfo* rec) {
  // The index is the slot number and must agree with `slots`: 0 by id, 1 by parent, 2 by version.
  // LIMIT 1 is enough for the last two, which only ask whether a row exists.
  static const char16_t* const kWhere[3] = {
      u"state_id = ?", u"parent_state_id = ?",
      u"state_id IN (SELECT state_id FROM tze.versions WHERE state_id = ?)"};
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  if (r->slots[slot] == nullptr) {
    auto st = std::make_unique<db::Statement>(conn);
    if (int status = st->prepare(U16(kStateColumns) + u" FROM tze.states WHERE " + kWhere[slot] + u" LIMIT 1");
        status != 0)
      return status;
    r->slots[slot] = std::move(st);
  }
  db::Statement& st = *r->slots[slot];
  st.reset();
  st.bind(id);
  int status = st.execute();
  if (status == 0) status = st.fetch();
  // No match is an ordinary answer, so the statement is reset and kept; the failure branch below
  // drops it instead.
  if (status == TZE_FINISHED) {
    st.reset();
    return TZE_STATE_NOEXIST;
  }
  if (status != 0) {
    r->slots[slot].reset();
    // A missing table keeps its own code so that callers can tell it from other database failures,
    // which are all reported as TZE_DBMS_ERROR.
    return status == TZE_TABLE_NOEXIST ? status : TZE_DBMS_ERROR;
  }
  // fill_record zeroes the count, so it is saved here and put back when no lineage was asked for.
  // The lineage pointer is cleared in that case, so the count then describes no list.
  int32_t keep_count = rec->lineage_count;
  fill_record(st, rec);
  int64_t parent = st.int64(6);
  st.reset();
  if (!with_lineage) {
    rec->lineage_count = keep_count;
    rec->lineage = nullptr;
    return 0;
  }
  // No scan holds this list: it belongs to the caller, who frees it with db_lineage_free.
  return run_lineage_query(conn, rec->lineage_name, rec->state_id, parent, &rec->lineage, &rec->lineage_count);
}

}  // namespace

extern "C" {

// The block holds the byte length of the encoded ids, then the ids. The length is not the number
// of ids, so the count travels separately. Without ids, the block is just a length of 0, not a
// null pointer.
int db_lineage_encode(const int64_t* ids, int n, TZ_LINEAGE_LIST* out) {
  *out = nullptr;
  int body = n > 0 ? TZS_size_varINT64_array(ids, n) : 0;
  int prefix = TZS_size_varLONG_array(&body, 1);
  auto* block = static_cast<unsigned char*>(std::malloc(size_t(prefix + body)));
  if (block == nullptr) return TZE_OUT_OF_SVMEM;
  unsigned char* pos = TZS_encode_varLONG(body, block);
  for (int i = 0; i < n; ++i) pos = TZS_encode_varINT64(ids[i], pos);
  *out = block;
  return 0;
}

// Must stay paired with the malloc in db_lineage_encode. A null list is accepted.
void db_lineage_free(TZ_LINEAGE_LIST lineage) { std::free(lineage); }

// Skipping goes on with type 2 because repeating type 1 would begin the scan again at its first
// row.
int DB_state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int with_lineage,
                  _TZ_StateInfo* record) {
  // A state whose lineage is missing (made after the cache was loaded) is skipped.
  int status = state_scan(conn, type, where, with_lineage, record);
  while (status == TZE_STATE_NOEXIST) status = state_scan(conn, 2, where, with_lineage, record);
  return status;
}

// Takes the same type values as state_scan but uses neither the cache nor the lineage query, since
// each row brings its list as text. The lists are encoded whole, without a cut at the parent.
int db_old_state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int new_layout,
                      _TZ_StateInfo* record) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  StateScan& scan = r->old;
  if (type == 3) {
    if (scan.active) scan.end();
    return 0;
  }
  if (type == 1) {
    if (scan.active) scan.end();
    auto st = std::make_unique<db::Statement>(conn);
    int status = st->prepare(U16(new_layout ? kOldLineagesScan : kOldListsScan) +
                             (where != nullptr && where[0] != 0 ? u" WHERE " + U16(where) : U16()));
    if (status == 0) status = st->execute();
    if (status != 0) return status;
    scan.st = std::move(st);
    scan.active = true;
    scan.with_lineage = new_layout != 0;  // here: the lists come from the older lineage table
    record->lineage = nullptr;
  }
  if (!scan.active) return TZE_OUT_OF_CONTEXT;
  int status = scan.st->fetch();
  // The end of the rows and a failure both close the scan; only the returned code tells them
  // apart.
  if (status != 0) {
    scan.end();
    return status == TZE_FINISHED ? status : TZE_DBMS_ERROR;
  }
  fill_state_columns(*scan.st, record);
  std::vector<int64_t> ids;
  // A NULL list counts as empty, which is valid for a state row. For the older lineage table it
  // means no rows for the state, answered below as missing.
  if (!scan.st->is_null(5) && !parse_id_list(scan.st->text(5), &ids)) return TZE_INVALID_PARAM_VALUE;
  // The older lineage table lists the state itself last; the lists of the state rows leave it out.
  if (scan.with_lineage) {
    if (ids.empty()) return TZE_STATE_NOEXIST;
    ids.pop_back();
  }
  TZ_LINEAGE_LIST list = nullptr;
  if (int encoded = db_lineage_encode(ids.data(), int(ids.size()), &list); encoded != 0) return encoded;
  db_lineage_free(scan.last);  // valid until the next call, as the row it came from
  scan.last = list;
  record->lineage = list;
  record->lineage_count = int32_t(ids.size());
  return 0;
}

// The upgrade's scan, through the hook: an ended or failed scan gives the connection's state reads back at once,
// as an administration connection may end without the registry's release.
static int whole_old_state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int new_layout,
                                _TZ_StateInfo* record) {
  const int status = db_old_state_scan(conn, type, where, new_layout, record);
  // This releases everything held for the connection, including other scans, the cache and the
  // prepared queries. The last lineage handed out ends with it, so the caller must be done with
  // that row.
  if (status != 0 || type == 3) db_state_reads_release(conn);
  return status;
}
// The comma expression sets the hook while this variable is being initialised, so no explicit
// registration call is needed; the variable itself is not read.
[[maybe_unused]] static const bool old_scan_hook_set = (db_layer_hooks.old_state_scan = whole_old_state_scan, true);

// Both bounds are exclusive: lower 5 and upper 9 cover states 6 to 8 of the given lineage.
int DB_state_range_scan(_DB_InstanceRecord* conn, int type, int64_t lower, int64_t upper, int64_t lineage_name,
                        int with_lineage, _TZ_StateInfo* record) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  StateScan& scan = r->range;
  if (type == 3) {
    if (scan.active) {
      // Done by hand instead of through end(), which would also drop the prepared statement that
      // the next range reuses.
      scan.st->reset();
      scan.active = false;
      db_lineage_free(scan.last);
      scan.last = nullptr;
    }
    return 0;
  }
  // Unlike DB_state_scan, a state without a lineage is not skipped here; the caller gets
  // TZE_STATE_NOEXIST and may go on with the next row.
  if (type != 1) return deliver(conn, scan, true, record);
  if (scan.active) {
    scan.st->reset();
    scan.active = false;
    db_lineage_free(scan.last);
    scan.last = nullptr;
    release_cache(r->cache);
  }
  scan.with_lineage = with_lineage != 0;
  if (scan.st == nullptr) {
    auto st = std::make_unique<db::Statement>(conn);
    int status = st->prepare(U16(kStateColumns) +
                             u" FROM  tze.states WHERE  state_id > ? AND state_id < ? AND lineage_name = ? "
                             u"ORDER BY state_id");
    if (status != 0) return status;
    scan.st = std::move(st);
  }
  scan.st->reset();
  scan.st->bind(lower).bind(upper).bind(lineage_name);
  if (int status = scan.st->execute(); status != 0) {
    scan.st.reset();
    r->lineage_query.reset();
    return TZE_DBMS_ERROR;
  }
  scan.active = true;
  record->lineage = nullptr;
  return deliver(conn, scan, true, record);
}

// Type 1 runs the query and falls through to deliver the first pair; 3 ends the scan. Either
// output pointer may be null if that id is not wanted.
int DB_state_parentage_scan(_DB_InstanceRecord* conn, int type, int64_t* state_id, int64_t* parent_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  _DB_StateReads* r = reads_of(conn);
  if (r == nullptr) return TZE_OUT_OF_SVMEM;
  ParentageScan& scan = r->parentage;
  if (type == 3) {
    scan.st.reset();
    scan.active = false;
    return 0;
  }
  if (type == 1) {
    auto st = std::make_unique<db::Statement>(conn);
    st->prepare(u"SELECT state_id,parent_state_id FROM tze.states ORDER BY state_id");
    if (int status = st->execute(); status != 0) {
      scan.st.reset();
      scan.active = false;
      return status;
    }
    scan.st = std::move(st);
    scan.active = true;
  }
  if (!scan.active) return TZE_OUT_OF_CONTEXT;
  int status = scan.st->fetch();
  if (status != 0) {
    scan.st.reset();
    scan.active = false;
    return status == TZE_FINISHED ? status : TZE_DBMS_ERROR;
  }
  if (state_id != nullptr) *state_id = scan.st->int64(1);
  if (parent_id != nullptr) *parent_id = scan.st->int64(2);
  return 0;
}

int DB_state_get_by_id(_DB_InstanceRecord* conn, int64_t state_id, int with_lineage, _TZ_StateInfo* record) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  return query_states_table(conn, 0, state_id, with_lineage, record);
}

// No matching row becomes flag 0 with status 0. A failed query also leaves the flag at 0, so the
// status must be checked before the flag is believed.
static int state_flag(_DB_InstanceRecord* conn, int slot, int64_t state_id, int* flag) {
  if (conn == nullptr || flag == nullptr) return TZE_INVALID_POINTER;
  _TZ_StateInfo rec{};
  int status = query_states_table(conn, slot, state_id, 0, &rec);
  *flag = status == 0 ? 1 : 0;
  return status == TZE_STATE_NOEXIST ? 0 : status;
}

int DB_state_has_children(_DB_InstanceRecord* conn, int64_t state_id, int* flag) {
  return state_flag(conn, 1, state_id, flag);
}

int DB_state_has_versions(_DB_InstanceRecord* conn, int64_t state_id, int* flag) {
  return state_flag(conn, 2, state_id, flag);
}

// The record must already carry its state id and lineage name. Its lineage must be null or owned
// by the caller: a list delivered by a scan is still held there and would be freed twice. The stop
// of -1 gives all ancestors in the lineage, not just those up to the parent.
int DB_state_lineage_get(_DB_InstanceRecord* conn, _TZ_StateInfo* record) {
  if (conn == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  db_lineage_free(record->lineage);
  record->lineage = nullptr;
  return run_lineage_query(conn, record->lineage_name, record->state_id, -1, &record->lineage,
                           &record->lineage_count);
}

int DB_state_list_get_modified_mvtables(_DB_InstanceRecord* conn, void*, const char16_t* list, int,
                                        TZS_Bitmap* bitmap) {
  if (conn == nullptr || list == nullptr || bitmap == nullptr) return TZE_INVALID_POINTER;
  std::memset(&conn->xerr, 0, sizeof conn->xerr);
  // The list is bound as one bigint[] value, never spliced: "1,2,3" -> '{1,2,3}'.
  U16 array = u"{";
  // Blanks are dropped, so "1, 2" becomes {1,2}. An empty list becomes {}, which matches no state.
  for (const char16_t* p = list; *p != 0; ++p) {
    if (*p == u' ' || *p == u'\t') continue;
    if ((*p < u'0' || *p > u'9') && *p != u',' && *p != u'-') return TZE_INVALID_PARAM_VALUE;
    array += *p;
  }
  array += u"}";
  db::Statement st(conn);
  st.expect_failure(TZE_TABLE_NOEXIST);
  st.prepare(u"SELECT registration_id FROM tze.mvtables_modified WHERE state_id = ANY (CAST(? AS bigint[]))");
  st.bind(array);
  int status = st.for_each_row([&] {
    int32_t id = st.int32(1);
    // Registration ids count from 1 and bits from 0, so id 7 sets bit 6. Bits are only set here,
    // not cleared, so results of several calls can gather in one bitmap.
    if (id > 0) TZS_Bitmap_Set(bitmap, id - 1);
    return 0;
  });
  // Without the table nothing is recorded as modified, so this is success with the bitmap
  // unchanged.
  if (status == TZE_TABLE_NOEXIST) return 0;
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DB_state_get_modified_mvtables(_DB_InstanceRecord* conn, const _TZ_StateInfo* record, TZS_Bitmap* bitmap) {
  if (record == nullptr) return TZE_INVALID_POINTER;
  U16 id = db_widen(std::to_string(record->state_id));
  return DB_state_list_get_modified_mvtables(conn, nullptr, id.c_str(), 0, bitmap);
}

// State 0 is left out of the search because it would bring in each lineage that lists the base
// state. Ids 0,5,7 become {5,7}; with no other id, the names stay empty and no query runs.
int db_state_lineages_holding(_DB_InstanceRecord* conn, const int64_t* ids, int count, std::vector<int64_t>* names) {
  if (conn == nullptr || names == nullptr || (count > 0 && ids == nullptr)) return TZE_INVALID_POINTER;
  names->clear();
  std::string list = "{";
  for (int i = 0; i < count; ++i)
    if (ids[i] != 0) list += (list.size() > 1 ? "," : "") + std::to_string(ids[i]);
  if (list.size() == 1) return 0;
  list += "}";
  db::Statement st(conn);
  st.prepare(u"SELECT DISTINCT lineage_name FROM tze.state_lineages WHERE lineage_id = ANY (CAST(? AS bigint[])) "
             u"ORDER BY 1");
  st.bind(db_widen(list));
  const int status = st.for_each_row([&] {
    names->push_back(st.int64(1));
    return 0;
  });
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DB_state_unflag_modified_mvtables(_DB_InstanceRecord*, const _TZ_StateInfo*) { return 0; }
int DB_state_list_unflag_modified_mvtables(_DB_InstanceRecord*, const char16_t*) { return 0; }

// An active scan may go on after this: deliver checks the cache for each row and falls back to the
// lineage query.
void db_free_lineage_cache(_DB_InstanceRecord* conn) {
  if (conn != nullptr && conn->state_reads != nullptr) release_cache(conn->state_reads->cache);
}

void db_state_reads_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr || conn->state_reads == nullptr) return;
  // The scans hold their last lineage as a plain pointer, which the delete below would not free,
  // so each is ended first. Clearing the connection's pointer lets reads_of start anew on the next
  // use.
  conn->state_reads->scan.end();
  conn->state_reads->range.end();
  conn->state_reads->old.end();
  delete conn->state_reads;
  conn->state_reads = nullptr;
}

}  // extern "C"
