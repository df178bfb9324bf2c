// states.cpp: state reads through the connection state cache and the base-state cache, the state access rule,
// the lineage texts forwarded to the database layer, and the in-list builders the layer calls back.
#include "services/states.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schema/stamps.h"
#include "services/state_cache.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"

namespace {

// An id list as "a,b,c" into a heap text of exactly the units it needs.
int list_text(const std::vector<int64_t>& ids, char16_t** out) {
  *out = nullptr;
  size_t units = 0;
  for (int64_t id : ids) {
    // Negative ids are refused before anything is allocated, so a failure leaves *out null.
    if (id < 0) return TZE_INVALID_STATE_ID;
    int digits = 1;
    for (int64_t rest = id / 10; rest != 0; rest /= 10) ++digits;
    // For {0, 3, 12} the units are 2 + 2 + 3 = 7: the six characters of "0,3,12" and the
    // terminator.
    units += size_t(digits) + 1;  // the comma, or the terminator after the last
  }
  // An empty list still gets one unit, so it yields an empty text and not a null one.
  auto* text = static_cast<char16_t*>(std::malloc(std::max<size_t>(units, 1) * sizeof(char16_t)));
  if (text == nullptr) return TZE_OUT_OF_SVMEM;
  size_t at = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // An int64_t that is not negative has at most 19 digits; with the comma and the terminator
    // that makes 21 bytes.
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, i + 1 < ids.size() ? "%" PRId64 "," : "%" PRId64, ids[i]);
    for (int k = 0; k < n; ++k) text[at++] = char16_t(digits[k]);
  }
  text[at] = 0;
  *out = text;
  return 0;
}

// The one zero byte is a heap block of the caller's own, so a base state answered from the cache
// is released like any other record.
int base_lineage(_TZ_StateInfo* record) {
  // An empty lineage: its varLONG length 0.
  record->lineage = static_cast<unsigned char*>(std::calloc(1, 1));
  record->lineage_count = 0;
  return record->lineage == nullptr ? TZE_OUT_OF_SVMEM : 0;
}

// Only a failure of the database read is kept in the server record; a failure to build the lineage
// from the tree is returned as it is, with the record's other fields already filled.
int read_state(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record) {
  // A compress lends its tree: the lineage comes from there, not from the database.
  bool from_tree = server->state_tree != nullptr && with_lineage;
  int status = DB_state_get_by_id(server->conn, state_id, from_tree ? 0 : with_lineage, record);
  if (status != 0) return sv_keep_xerr(server, status);
  if (from_tree) status = S_state_add_lineage_from_tree(server->state_tree, server->state_tree_count, record);
  return status;
}

}  // namespace

extern "C" {

// Tries the base-state copy, then the state cache, then the database. The record is zeroed first,
// so any lineage it still holds must have been freed by the caller.
int state_with_tlm_get(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record,
                       time_t* last_modified) {
  if (server == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  std::memset(record, 0, sizeof *record);
  if (state_id == 0 && server->base_state_valid) {
    *record = server->base_state;
    record->lineage = nullptr;
    if (last_modified != nullptr) *last_modified = time_t(server->base_state_last_modified);
    return with_lineage ? base_lineage(record) : 0;
  }
  // A nonzero answer counts as a hit and ends the call; zero falls through to the database.
  if (S_get_state_from_stream(server, state_id, with_lineage, record, last_modified)) return 0;
  if (int status = read_state(server, state_id, with_lineage, record); status != 0) return status;
  time_t stamp = 0;
  if (last_modified != nullptr) {
    // The stamp vouches only for a record read after it: a change committed (and stamped) between a record read
    // and a later stamp read would leave the old record looking current. The first read names the lineage; the
    // record is read again after its stamp, and once more should its lineage have been renamed meanwhile.
    for (int attempt = 0;; ++attempt) {
      // The 64-bit name goes to the shared state as two 32-bit halves, high first: 5 becomes 0 and
      // 5, 4294967301 becomes 1 and 5.
      const int64_t name = record->lineage_name;
      int status = SM_lineage_get_last_modified(server->shared, int(name >> 32), int(uint32_t(uint64_t(name))),
                                                &stamp);
      _TZ_StateInfo again{};
      if (status == 0) status = read_state(server, state_id, with_lineage, &again);
      // The earlier record is released whether or not the second read worked, so on failure the
      // caller gets a zeroed record with no lineage to free.
      db_lineage_free(record->lineage);
      std::memset(record, 0, sizeof *record);
      if (status != 0) return status;
      *record = again;
      // If the first read names lineage 5 and the second names 9, the loop runs once more with the
      // stamp of 9, and ends there if the third read still names 9.
      if (again.lineage_name == name) break;
      // A stamp of no lineage the record names: nothing vouches for it, and its next use reads it again.
      if (attempt == 1) {
        stamp = 0;
        break;
      }
    }
    *last_modified = stamp;
  }
  if (state_id == 0) {
    // The kept copy must not share the lineage block, because the caller owns that block and will
    // free it.
    server->base_state = *record;
    server->base_state.lineage = nullptr;
    // When no stamp was asked for, none was read, and the current time is kept in its place for
    // later callers.
    server->base_state_last_modified = int64_t(last_modified != nullptr ? stamp : ::time(nullptr));
    server->base_state_valid = 1;
  }
  return 0;
}

// Passing no stamp pointer also skips the second read, so a cache miss costs a single database
// read.
int state_get(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record) {
  return state_with_tlm_get(server, state_id, with_lineage, record, nullptr);
}

// Rows are gathered in a vector first because their number is unknown until the scan ends; the
// outputs are set only once everything has succeeded.
int state_get_list(srvr_info* server, const char16_t* where, _TZ_StateInfo** list, int* count) {
  if (server == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  std::vector<_TZ_StateInfo> rows;
  auto drop = [&rows] {
    for (_TZ_StateInfo& r : rows) db_lineage_free(r.lineage);
  };
  _TZ_StateInfo scanned{};
  // Operation 1 starts the scan and gives the first row, 2 gives each further one, and 3 ends a
  // scan abandoned midway.
  int status = DB_state_scan(server->conn, 1, where, 1, &scanned);
  for (; status == 0; status = DB_state_scan(server->conn, 2, where, 1, &scanned)) {
    _TZ_StateInfo row = scanned;
    // The same scanned record is handed back for the next row, so each kept row needs a lineage
    // block of its own.
    row.lineage = sv_lineage_copy(scanned.lineage);
    if (scanned.lineage != nullptr && row.lineage == nullptr) {
      // The failed row is not in the vector yet, so only the earlier rows' lineages are freed
      // here.
      drop();
      DB_state_scan(server->conn, 3, where, 1, &scanned);
      return TZE_OUT_OF_SVMEM;
    }
    rows.push_back(row);
  }
  // TZE_FINISHED is the normal end, also when no row matched; any other code discards the rows
  // gathered so far.
  if (status != TZE_FINISHED) {
    drop();
    return sv_keep_xerr(server, status);
  }
  if (rows.empty()) return 0;
  auto* array = static_cast<_TZ_StateInfo*>(std::malloc(rows.size() * sizeof(_TZ_StateInfo)));
  if (array == nullptr) {
    drop();
    return TZE_OUT_OF_SVMEM;
  }
  // The copy is shallow: the lineage blocks now belong to the array, and the vector's end does not
  // free them.
  std::copy(rows.begin(), rows.end(), array);
  *list = array;
  *count = int(rows.size());
  return 0;
}

void state_free_list(int count, _TZ_StateInfo* list) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) db_lineage_free(list[i].lineage);
  std::free(list);
}

int state_user_has_access(srvr_info* server, const _TZ_StateInfo* state, int mode) {
  // Reading is granted before the pointers are looked at, so it needs neither a server nor a
  // state.
  if (mode == SV_STATE_ACCESS_READ) return 1;
  if (mode != SV_STATE_ACCESS_WRITE || server == nullptr || state == nullptr) return 0;
  return sv_user_is(server, state->owner) || sv_user_is_admin(server) ? 1 : 0;
}

int state_lineage_string(srvr_info* server, const _TZ_StateInfo* state, int registration_id, char16_t** out, int bind,
                         int filter_kind) {
  return DB_state_lineage_string(server->conn, state, reinterpret_cast<void*>(&S_state_lineage_string),
                                 &registration_id, out, bind, 0, filter_kind);
}

// The unnamed parameter is the header's bind; it has no effect on the text.
int state_sublineage_string(srvr_info* server, const _TZ_StateInfo* state, const _TZ_StateInfo* other,
                            int registration_id, char16_t** out, int64_t* ancestor, int, int filter_kind) {
  return DB_state_sublineage_string(server->conn, state, other, reinterpret_cast<void*>(&S_state_sublineage_string),
                                    &registration_id, ancestor, out, 0, filter_kind);
}

// Uses the same builder as state_sublineage_string but asks for no ancestor.
int state_past_sublineage_string(srvr_info* server, const _TZ_StateInfo* state, const _TZ_StateInfo* other,
                                 int registration_id, char16_t** out) {
  return DB_state_past_sublineage_string(server->conn, state, other,
                                         reinterpret_cast<void*>(&S_state_sublineage_string), &registration_id,
                                         nullptr, out);
}

int state_partial_lineage_string(srvr_info* server, const _TZ_StateInfo* state, int64_t from_state, char16_t** out) {
  return DB_state_partial_lineage_string(server->conn, state, from_state,
                                         reinterpret_cast<void*>(&S_state_lineage_string), out);
}

int state_list_string(srvr_info* server, const int64_t* ids, int count, char16_t** out) {
  return DB_state_list_string(server->conn, ids, count, S_list_to_string, out, nullptr);
}

int state_lineage_subquery(srvr_info* server, const _TZ_StateInfo* state, _DB_LineageSubquery* subquery) {
  return DB_state_lineage_subquery(server->conn, state, subquery);
}

int state_partial_lineage_subquery(srvr_info* server, const _TZ_StateInfo* state, int64_t from_state,
                                   _DB_LineageSubquery* subquery) {
  return DB_state_partial_lineage_subquery(server->conn, state, from_state, subquery, nullptr);
}

int state_list_subquery(srvr_info* server, const int64_t* ids, int count, int64_t lineage_name,
                        _DB_LineageSubquery* subquery) {
  return DB_state_list_subquery(server->conn, ids, count, lineage_name, subquery);
}

int state_list_string_free(srvr_info* server, char16_t* text) {
  if (text == nullptr) return 0;
  // A null server is accepted; the layer then gets a null connection.
  return DB_state_list_string_free(server != nullptr ? server->conn : nullptr, text);
}

int S_list_to_string(const int64_t* ids, int count, char16_t** out) {
  if (out == nullptr || (ids == nullptr && count > 0)) return TZE_INVALID_POINTER;
  // A negative count is treated as 0, which gives an empty text.
  return list_text(std::vector<int64_t>(ids, ids + std::max(count, 0)), out);
}

int S_state_lineage_string(const _TZ_StateInfo* state, int64_t from_id, int include_self, char16_t** out) {
  if (state == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  std::vector<int64_t> entries = db_lineage_ids(state->lineage);
  std::vector<int64_t> ids;
  // Without entries from_id is not checked at all, and the text is the state alone.
  if (!entries.empty()) {
    auto from = std::find(entries.begin(), entries.end(), from_id);
    if (from == entries.end()) return TZE_STATE_NOT_IN_LINEAGE;
    // With lineage {0, 3}, state 10 and from_id 3 this keeps {3}; include_self then makes the text
    // "3,10".
    ids.assign(from, entries.end());
  }
  if (include_self || entries.empty()) ids.push_back(state->state_id);
  return list_text(ids, out);
}

int S_state_sublineage_string(const _TZ_StateInfo* state, const _TZ_StateInfo* other, char16_t** out) {
  if (state == nullptr || other == nullptr || out == nullptr) return TZE_INVALID_POINTER;
  *out = nullptr;
  std::vector<int64_t> mine = db_lineage_ids(state->lineage);
  if (mine.empty()) return 0;
  std::vector<int64_t> theirs = db_lineage_ids(other->lineage);
  // The other state ends its own path, so a descendant of it shares that entry too: state 10 with
  // {0, 3} against state 3 with {0} gives just "10".
  theirs.push_back(other->state_id);
  // Past the end this answers -1, which no valid id equals, so the comparison stops there without
  // a bounds check of its own.
  auto at = [&theirs](size_t j) { return j < theirs.size() ? theirs[j] : int64_t(-1); };
  size_t j = 0;
  while (j < mine.size() && mine[j] == at(j)) ++j;
  // State 3 with {0} against state 10 with {0, 3} stops at position 1, where the other path holds
  // 3 itself. Comparing a state with itself ends here as well.
  if (j == mine.size() && at(j) == state->state_id) return 0;  // state lies on other's lineage
  // State 10 with {0, 3} against state 12 with {0, 5} parts after 0, which gives "3,10".
  std::vector<int64_t> ids(mine.begin() + long(j), mine.end());
  ids.push_back(state->state_id);
  return list_text(ids, out);
}

int S_state_add_lineage_from_tree(const SV_StateTreeNode* nodes, int count, _TZ_StateInfo* record) {
  if (nodes == nullptr || record == nullptr) return TZE_INVALID_POINTER;
  int at = count - 1;
  while (at >= 0 && nodes[at].state_id != record->state_id) --at;
  if (at < 0) return TZE_STATE_NOEXIST;
  std::vector<int64_t> ids;
  // Each step goes to a parent; more steps than nodes would mean a broken tree.
  for (int n = at, steps = 0; n != 0 && steps < count; ++steps) {
    // Parents are node positions, not state ids. The walk ends at node 0, whose id is added as the
    // last ancestor; for the base state itself no step is taken and the lineage is empty.
    n = nodes[n].parent_node;
    if (n < 0 || n >= count) return TZE_STATE_NOEXIST;
    ids.push_back(nodes[n].state_id);
  }
  // The walk collected the nearest parent first, while a lineage lists the root first: 2, 0
  // becomes 0, 2.
  std::reverse(ids.begin(), ids.end());
  TZ_LINEAGE_LIST lineage = nullptr;
  // Encoding comes before the old lineage is freed, so a failure leaves the record as it was.
  if (int status = db_lineage_encode(ids.data(), int(ids.size()), &lineage); status != 0) return status;
  db_lineage_free(record->lineage);
  record->lineage = lineage;
  record->lineage_count = int32_t(ids.size());
  return 0;
}

}  // extern "C"
