// tze_client_states.cpp: the client side of the state requests (see tze_client_states.h).
#include <cstdlib>
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client_states.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Turns state operations into numbered requests on a connection. One lambda writes the arguments
// in a fixed order and, where a reply carries data, a second reads it straight into the caller's
// storage; tz_call joins the two and refuses a null connection. Requests that differ only in their
// code share a helper, so a change to a helper's layout changes several requests at once. Records
// that come back can own a lineage array from the C heap, which the two free functions at the end
// release.
constexpr char kStateTag[4] = {'S', 't', 'I', 0};

// A request of state ids alone, answered with its code.
int ids_call(TZ_CONNECTION* conn, int code, std::initializer_list<int64_t> ids) {
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                                // Ids go out in the order of the braces at the call, so {low_id,
                                // high_id} sends the low one first; the first failed write ends
                                // the loop and becomes the result.
                                for (int64_t id : ids)
                                  if (int rc = tz_write_state_id(ch, id)) return rc;
                                return 0;
                              },
                              nullptr});
}

// A state id and a state record (its tag set), answered with the new record.
int state_record_call(TZ_CONNECTION* conn, int code, int64_t parent_id, _TZ_StateInfo* state) {
  if (state == nullptr) return TZE_INVALID_POINTER;
  // Tagging and clearing happen on a copy, because the caller's record is also where the reply is
  // read: it keeps its own values until then.
  _TZ_StateInfo sent = *state;
  // Copies all four bytes, the closing zero included; this is a fixed-size tag, not a string copy.
  std::memcpy(sent.tag, kStateTag, sizeof sent.tag);
  sent.lineage = nullptr;  // the session makes the lineage
  sent.lineage_count = 0;
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) {
                                int rc = tz_write_state_id(ch, parent_id);
                                return rc != 0 ? rc : CH_write_state(ch, &sent);
                              },
                              [&](TZ_CHANNEL* ch) { return CH_read_state(ch, state); }});
}

}  // namespace

extern "C" {

int TZ_state_create(TZ_CONNECTION* conn, int64_t parent_id, _TZ_StateInfo* state) {
  return state_record_call(conn, 108, parent_id, state);
}
// Same layout as TZ_state_create, a parent id and then the record; only the request code tells the
// session which of the two is wanted.
int TZ_state_new_edit(TZ_CONNECTION* conn, int64_t parent_id, _TZ_StateInfo* state) {
  return state_record_call(conn, 254, parent_id, state);
}
int TZ_state_open(TZ_CONNECTION* conn, int64_t state_id) { return ids_call(conn, 113, {state_id}); }
int TZ_state_close(TZ_CONNECTION* conn, int64_t state_id) { return ids_call(conn, 106, {state_id}); }
int TZ_state_lock(TZ_CONNECTION* conn, int64_t state_id, int32_t lock_type) {
  return tz_call(conn, 111, {[&](TZ_CHANNEL* ch) {
                               int rc = tz_write_state_id(ch, state_id);
                               return rc != 0 ? rc : CH_write_long(ch, lock_type);
                             },
                             nullptr});
}
int TZ_state_unlock(TZ_CONNECTION* conn, int64_t state_id) { return ids_call(conn, 115, {state_id}); }
int TZ_state_delete(TZ_CONNECTION* conn, int64_t state_id) { return ids_call(conn, 109, {state_id}); }
// Both bounds are sent as given, with no check here of their order.
int TZ_state_delete_range(TZ_CONNECTION* conn, int64_t low_id, int64_t high_id) {
  return ids_call(conn, 110, {low_id, high_id});
}
// The target goes first and the source second. Both are plain 64-bit integers, so the compiler
// would not notice them swapped.
int TZ_state_merge(TZ_CONNECTION* conn, int64_t target_id, int64_t source_id, _TZ_StateInfo* merged) {
  if (merged == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 112, {[&](TZ_CHANNEL* ch) {
                               int rc = tz_write_state_id(ch, target_id);
                               return rc != 0 ? rc : tz_write_state_id(ch, source_id);
                             },
                             [&](TZ_CHANNEL* ch) { return CH_read_state(ch, merged); }});
}
int TZ_state_trim_tree(TZ_CONNECTION* conn, int64_t low_id, int64_t high_id) {
  return ids_call(conn, 114, {low_id, high_id});
}
int TZ_state_save_to_base(TZ_CONNECTION* conn, int64_t state_id, int32_t commit_each) {
  return tz_call(conn, 260, {[&](TZ_CHANNEL* ch) {
                               int rc = tz_write_state_id(ch, state_id);
                               return rc != 0 ? rc : CH_write_long(ch, commit_each);
                             },
                             nullptr});
}
// Complementing keeps the id recoverable and marks even zero: without the lineage, 5 is sent as -6
// and 0 as -1, where a plain minus sign would leave 0 unchanged.
int TZ_state_get(TZ_CONNECTION* conn, int64_t state_id, int with_lineage, _TZ_StateInfo* state) {
  if (state == nullptr) return TZE_INVALID_POINTER;
  // The session reads a complemented id as "without the lineage".
  const int64_t sent = with_lineage ? state_id : ~state_id;
  return tz_call(conn, 116, {[&](TZ_CHANNEL* ch) { return tz_write_state_id(ch, sent); },
                             [&](TZ_CHANNEL* ch) { return CH_read_state(ch, state); }});
}
// A null where is sent as an empty text, since tz_u16 turns null into an empty string. Free the
// result with TZ_state_free_list, passing the count returned here.
int TZ_state_get_list(TZ_CONNECTION* conn, const char* where, int32_t* count, _TZ_StateInfo** list) {
  if (count == nullptr || list == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *list = nullptr;
  return tz_call(conn, 117, {[&](TZ_CHANNEL* ch) { return CH_write_dynamic_string(ch, tz_u16(where).c_str()); },
                             [&](TZ_CHANNEL* ch) {
                               int32_t n = 0;
                               int rc = tz_read_list_count(ch, &n);
                               if (rc != 0) return rc;
                               // No records is a success: the list stays null and the count 0, as
                               // set before the request.
                               if (n == 0) return 0;
                               // The count is stored only after the whole list was read, so a
                               // failed read still reports 0 records.
                               if ((rc = CH_read_state_list(ch, n, list)) == 0) *count = n;
                               return rc;
                             }});
}
// Both functions are empty, which tz_call_write and tz_call_read take as nothing to do: the
// request has no arguments beyond its code.
int TZ_state_compress_tree(TZ_CONNECTION* conn) { return tz_call(conn, 107, {nullptr, nullptr}); }
int TZ_statetree_get_compress_info(TZ_CONNECTION* conn, int32_t selector, _TZ_StateCompressInfo* info) {
  if (info == nullptr) return TZE_INVALID_POINTER;
  // Cleared before sending, so a request that fails before its reply is read leaves zeros and not
  // the caller's old contents.
  std::memset(info, 0, sizeof *info);
  return tz_call(conn, 277, {[&](TZ_CHANNEL* ch) { return CH_write_long(ch, selector); },
                             [&](TZ_CHANNEL* ch) { return CH_read_statecompressinfo(ch, info); }});
}
int TZ_state_archive_tables(TZ_CONNECTION* conn, int64_t first_id, int64_t second_id, int64_t* archive_time) {
  if (archive_time == nullptr) return TZE_INVALID_POINTER;
  *archive_time = 0;
  return tz_call(conn, 271, {[&](TZ_CHANNEL* ch) {
                               // These ids are written as 64 bits directly, not through
                               // tz_write_state_id, so their width does not follow the client
                               // release.
                               int rc = CH_write_int64(ch, first_id);
                               return rc != 0 ? rc : CH_write_int64(ch, second_id);
                             },
                             [&](TZ_CHANNEL* ch) { return CH_read_int64(ch, archive_time); }});
}

void TZ_state_free_lineage(_TZ_StateInfo* state) {
  if (state == nullptr) return;
  std::free(state->lineage);
  // Resetting the pointer makes a second call on the same record harmless, as free accepts null.
  state->lineage = nullptr;
}
void TZ_state_free_list(int32_t count, _TZ_StateInfo* list) {
  if (list == nullptr) return;
  // The lineage arrays must go before the block of records that holds the pointers to them. The
  // count has to match the list, or arrays are leaked or memory past the end is read.
  for (int32_t i = 0; i < count; ++i) std::free(list[i].lineage);
  std::free(list);
}

}  // extern "C"
