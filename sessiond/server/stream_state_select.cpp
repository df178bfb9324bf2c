// stream_state_select.cpp: the state select of a stream's query: which of its tables are read as of the filter
// state, each one's entry (alias, row-id column, the columns its derived table selects), the lineage texts the
// clause builder splices and the kind of the read (a state, a difference between two states, or no rows).
// The lineage values are bound from the connection's lineage filters, which the texts' builders set: the texts
// are made again right before every execution, so streams in other states cannot leave theirs in place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/table_describe.h"
#include "core/object_naming.h"
#include "features/lineage_strings.h"
#include "schema/shared_state.h"
#include "server/query_setup.h"
#include "server/stream_states.h"
#include "services/registration_cache.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"
#include "versions/states.h"

namespace {

constexpr int32_t kLargeObjectType = 6;
constexpr char16_t kAnnotationColumn[] = u"TZ_ANNO_CAD_DATA";

// Difference types 1 to 11 map to the values between 2 and 17, so a test against kKindState tells
// a plain state read from a difference. Type 0 maps to kKindState itself.
enum {
  kKindNone = 0,
  kKindNoState = 1,
  kKindState = 2,
  kKindNoRows = 17,
};
// State-select kind of each difference type 0..11.
constexpr int32_t kKindOfDifference[SV_MAX_DIFFERENCE_TYPE + 1] = {2, 6, 7, 8, 9, 10, 11, 14, 15, 12, 13, 16};

// Whether a requested column brings the table's large-object column into the derived table.
bool requested(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const char16_t* column, int count,
               char16_t* const* columns) {
  // An entry of the client's list matches as "*", as "table.*" for this table, or as a column name
  // that resolves to the given column. The first match ends the search.
  for (int i = 0; i < count; ++i) {
    const std::u16string ref = columns[i] != nullptr ? columns[i] : u"";
    if (ref == u"*") return true;
    // The size test keeps size() - 2 from wrapping below zero and demands a table part: "T.*" has
    // size 3 and leaves "T", while ".*" alone falls through to the column comparison.
    if (ref.size() > 2 && ref.compare(ref.size() - 2, 2, u".*") == 0) {
      const std::u16string table = ref.substr(0, ref.size() - 2);
      if (db_equal_table_names(conn, table.c_str(), reg.database_name, reg.owner, reg.table_name)) return true;
      // A "table.*" that names another table is settled here and is not tried as a column name.
      continue;
    }
    if (db_equal_column_names(conn, ref.c_str(), conn->current_user, reg.database_name, reg.owner, reg.table_name,
                              column)) {
      return true;
    }
  }
  return false;
}

// Frees the names but not the entry, which lies in a vector or in the info's array. Resetting the
// pointer and the count makes a second call harmless, and a partly filled entry works too, since
// column_count covers just the names stored.
void free_entry(_SV_StateSelectTable* e) {
  for (int32_t i = 0; i < e->column_count; ++i) std::free(e->column_names[i]);
  std::free(e->column_names);
  e->column_names = nullptr;
  e->column_count = 0;
}

// The columns the table's derived table selects, in table order: all but large objects, which come when
// requested (the annotation column always).
int column_list(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const char16_t* table, int count,
                char16_t* const* columns, _SV_StateSelectTable* e) {
  // On an error the names copied so far stay in the entry, and the caller releases them through
  // free_entry.
  int16_t n = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int rc = DB_table_describe(conn, table, &reg, &n, &defs);
  if (rc != 0) return rc;
  // The array has room for all n columns, though skipped large objects may leave its end unused.
  // At least one slot is asked for, because calloc of zero elements may return null and would then
  // pass for a lack of memory.
  e->column_names = static_cast<char16_t**>(std::calloc(size_t(n > 0 ? n : 1), sizeof(char16_t*)));
  if (e->column_names == nullptr) rc = TZE_OUT_OF_SVMEM;
  for (int16_t i = 0; rc == 0 && i < n; ++i) {
    const char16_t* name = defs[i].name;
    if (defs[i].type == kLargeObjectType) {
      if (TZS_wstrcasecmp(name, kAnnotationColumn) != 0 && !requested(conn, reg, name, count, columns)) continue;
      // Set only for a large object that is kept, so a table whose large objects were all skipped
      // leaves the flag at 0.
      e->has_large_object = 1;
    }
    // The name belongs to defs, which is freed below, so the entry needs its own copy.
    char16_t* copy = TZS_wstrdup(name);
    if (copy == nullptr) {
      rc = TZE_OUT_OF_SVMEM;
      break;
    }
    e->column_names[e->column_count++] = copy;
  }
  std::free(defs);
  return rc;
}

int fill_entry(_DB_InstanceRecord* conn, const _TZ_Registration& reg, const char16_t* table, int count,
               char16_t* const* columns, _SV_StateSelectTable* e) {
  TZS_wstrlcpy(e->table_name, table, TZ_REG_TABLE_LEN);
  e->registration_id = reg.registration_id;
  TZS_wstrlcpy(e->rowid_column, reg.rowid_column, TZ_REG_COLUMN_LEN);
  // Sixteen characters hold the longest alias: "V__", up to 11 characters for a negative 32-bit
  // id, and the terminator make 15. Registration 42 gives "V__42".
  char alias[16];
  std::snprintf(alias, sizeof alias, "V__%d", int(reg.registration_id));
  TZS_utf8_to_wstr(e->alias, 16, alias);
  return column_list(conn, reg, table, count, columns, e);
}

// The pointers must become null, not just be freed: difference_kind and the parameter count read a
// null sublineage text as a part that is absent.
void free_texts(_SV_StateSelectInfo* i) {
  for (char16_t** t : {&i->lineage_text, &i->second_lineage_text, &i->sublineage_text[0], &i->sublineage_text[1],
                       &i->sublineage_text[2]}) {
    std::free(*t);
    *t = nullptr;
  }
  i->param_count = 0;
}

int ensure_lineage(_DB_InstanceRecord* conn, SV_StreamState* st) {
  return st->record.lineage != nullptr ? 0 : DB_state_lineage_get(conn, &st->record);
}

// The lineage texts of the read, which also set the connection's lineage filters the statement binds from.
int build_texts(_SV_StreamRecord* s, _SV_StateSelectInfo* i) {
  _DB_InstanceRecord* conn = s->owner->conn;
  // The old texts go first, so a refresh neither leaks them nor adds to an old param_count. If a
  // builder fails, the texts made so far stay in the info, and each caller then frees the whole
  // info.
  free_texts(i);
  SV_StreamState& first = s->filter_state;
  int rc = DB_state_lineage_string(conn, &first.record, nullptr, nullptr, &i->lineage_text, 1, 0, 4);
  // A plain state read needs just this one text and keeps param_count at 0; the rest is for
  // differences.
  if (rc != 0 || i->kind == kKindState) return rc;
  SV_StreamState& second = s->second_state;
  // Both records get their lineage loaded here, before the sublineage builders compare the two
  // states.
  if ((rc = ensure_lineage(conn, &first)) != 0 || (rc = ensure_lineage(conn, &second)) != 0) return rc;
  rc = DB_state_lineage_string(conn, &second.record, nullptr, nullptr, &i->second_lineage_text, 1, 0, 5);
  int64_t ancestor = 0;
  if (rc == 0) {
    // Slot 0 takes the first state against the second, slot 1 the same with the states exchanged,
    // and slot 2 the past sublineage. A builder may succeed and still leave its slot null, which
    // difference_kind relies on.
    rc = DB_state_sublineage_string(conn, &first.record, &second.record, nullptr, nullptr, &ancestor,
                                    &i->sublineage_text[0], 0, 0);
  }
  if (rc == 0) {
    rc = DB_state_sublineage_string(conn, &second.record, &first.record, nullptr, nullptr, &ancestor,
                                    &i->sublineage_text[1], 0, 2);
  }
  if (rc == 0) {
    rc = DB_state_past_sublineage_string(conn, &first.record, &second.record, nullptr, nullptr, nullptr,
                                         &i->sublineage_text[2]);
  }
  // Each sublineage text present counts two parameters: with slots 0 and 2 set and slot 1 null,
  // param_count is 4.
  for (char16_t* t : i->sublineage_text) i->param_count += t != nullptr ? 2 : 0;
  return rc;
}

// A difference whose states have no part the kind reads gives no rows.
int32_t difference_kind(const _SV_StateSelectInfo& i, int32_t kind) {
  // Example: difference type 7 is kind 14, which needs slots 0 and 2, so a null in either gives no
  // rows. Type 1 is kind 6 and needs slot 1 alone; kinds 9 and 10 need both slot 0 and slot 1.
  const bool a = i.sublineage_text[0] != nullptr, b = i.sublineage_text[1] != nullptr,
             c = i.sublineage_text[2] != nullptr;
  if (!a && kind >= 8 && kind <= 16) return kKindNoRows;
  if (!b && (kind == 6 || kind == 7 || kind == 9 || kind == 10)) return kKindNoRows;
  if (!c && kind == 14) return kKindNoRows;
  return kind;
}

// On success the info takes over the entries' column names and the vector is emptied. On null the
// vector is untouched, so the caller must still free its entries.
_SV_StateSelectInfo* new_info(std::vector<_SV_StateSelectTable>& entries) {
  auto* i = static_cast<_SV_StateSelectInfo*>(std::calloc(1, sizeof(_SV_StateSelectInfo)));
  if (i == nullptr) return nullptr;
  if (!entries.empty()) {
    i->tables = static_cast<_SV_StateSelectTable*>(std::calloc(entries.size(), sizeof(_SV_StateSelectTable)));
    if (i->tables == nullptr) {
      std::free(i);
      return nullptr;
    }
    // This copies the name pointers, not the names. Clearing the vector afterwards leaves one
    // owner, so a later failure path cannot free them twice.
    std::memcpy(i->tables, entries.data(), entries.size() * sizeof(_SV_StateSelectTable));
    i->table_count = int32_t(entries.size());
    entries.clear();
  }
  i->marker = -1;
  return i;
}

}  // namespace

extern "C" {

int state_select_initialize(_SV_StreamRecord* s, int32_t table_count, char16_t* const* tables, int column_count,
                            char16_t* const* columns, int no_difference) {
  // Any earlier select and its state locks go first, so a stream can be initialized again for a
  // new query.
  state_select_free(s);
  std::memset(s->registration, 0, sizeof s->registration);
  srvr_info* server = s->owner;
  // The states are read (stream_follow_default_state) only once a versioned table is met.
  SV_StreamState& first = s->filter_state;
  std::vector<_SV_StateSelectTable> entries;
  // Serves the exits before the info exists: it frees the entries still in the vector and releases
  // the state locks.
  auto fail = [&](int rc) {
    for (_SV_StateSelectTable& e : entries) free_entry(&e);
    stream_unlock_filter_state(s);
    return rc;
  };
  bool versioned = false, checked = false;
  // Once a versioned table has been met with no filter state in use, the remaining tables cannot
  // change the outcome, and the loop stops.
  for (int32_t t = 0; t < table_count && (!versioned || first.in_use); ++t) {
    _TZ_Registration reg;
    int rc = stream_take_registration(s, tables[t], &reg);
    if (rc == TZE_TABLE_NOREGISTERED) continue;
    if (rc != 0) return fail(rc);
    if ((reg.object_flags & TZ_REG_MULTIVERSION) == 0) continue;
    stream_follow_default_state(s);
    versioned = true;
    if (!first.in_use) continue;
    // The lock and the access check concern the stream's states, not the table, so they run once,
    // before the first entry is made.
    if (!checked) {
      rc = stream_lock_filter_state(s);
      if (rc == 0) rc = user_state_read_access(s);
      if (rc != 0) return fail(rc);
      checked = true;
      // The refresh may find the default version back at the base state.
      if (!first.in_use) continue;
    }
    // The entry joins the vector before it is filled, so that fail also frees one that was only
    // partly filled.
    entries.push_back(_SV_StateSelectTable{});
    rc = fill_entry(server->conn, reg, tables[t], column_count, columns, &entries.back());
    if (rc != 0) return fail(rc);
  }
  // Without a versioned table this is a success that leaves state_select null.
  if (!versioned) return fail(0);
  // Must be worked out before new_info, which empties the vector on success.
  const bool state_read = first.in_use && !entries.empty();
  _SV_StateSelectInfo* i = new_info(entries);
  if (i == nullptr) return fail(TZE_OUT_OF_SVMEM);
  // From here the stream owns the info, so errors go through state_select_free, which also
  // releases the locks, instead of fail.
  s->state_select = i;
  if (!state_read) {
    i->kind = kKindNoState;
    return 0;
  }
  const int32_t difference = no_difference ? 0 : s->difference_type;
  // The second state can be out of use even with a difference type set, for instance when it
  // follows the default version and that is at the base state.
  if (difference != 0 && !s->second_state.in_use) {
    state_select_free(s);
    return TZE_NO_DIFFERENCE_STATES;
  }
  i->kind = kKindOfDifference[difference];
  i->state_id = first.record.state_id;
  i->lineage_name = first.record.lineage_name;
  if (difference != 0) {
    i->second_state_id = s->second_state.record.state_id;
    i->second_lineage_name = s->second_state.record.lineage_name;
  }
  int rc = build_texts(s, i);
  if (rc != 0) {
    state_select_free(s);
    return rc;
  }
  // Only now is it known which sublineage texts came out null, so the kind is settled after
  // build_texts.
  if (i->kind != kKindState) i->kind = difference_kind(*i, i->kind);
  if (i->kind == kKindNoRows) free_texts(i);
  return 0;
}

int state_select_refresh(_SV_StreamRecord* s) {
  _SV_StateSelectInfo* i = s->state_select;
  // No select, no state and no rows have no texts to renew, so they need neither lock nor check.
  if (i == nullptr || i->kind < kKindState || i->kind == kKindNoRows) return 0;
  int rc = stream_lock_filter_state(s);
  if (rc == 0) rc = user_state_read_access(s);
  // The select was built to read a state; if the refresh finds the default version at the base
  // state, the operation is refused. The info itself is kept on this path, while a failure of
  // build_texts below frees it.
  if (rc == 0 && !s->filter_state.in_use) rc = TZE_NO_DIFFERENCE_STATES;
  if (rc != 0) {
    stream_unlock_filter_state(s);
    return rc;
  }
  // The lock step may have moved a stream that follows the default version to a newer state, so
  // ids and lineage names are copied again before the texts are built.
  i->state_id = s->filter_state.record.state_id;
  i->lineage_name = s->filter_state.record.lineage_name;
  if (i->kind != kKindState) {
    i->second_state_id = s->second_state.record.state_id;
    i->second_lineage_name = s->second_state.record.lineage_name;
  }
  rc = build_texts(s, i);
  if (rc != 0) state_select_free(s);
  return rc;
}

void state_select_free(_SV_StreamRecord* s) {
  _SV_StateSelectInfo* i = s->state_select;
  s->state_select = nullptr;
  // The database stream borrowed it for the statement it built: free SQL prepared later must not read it.
  if (i != nullptr && s->db_stream != nullptr && s->db_stream->state_select == i) s->db_stream->state_select = nullptr;
  // Runs even when there was no select, so calling this also serves to drop the stream's state
  // locks.
  stream_unlock_filter_state(s);
  state_select_info_free(i);
}
}

int state_select_of_table(_SV_StreamRecord* s, const _TZ_Registration& reg, const char16_t* table, int column_count,
                          char16_t* const* columns, _SV_StateSelectInfo** out) {
  *out = nullptr;
  // Builds a separate info for one table, always as a plain state read whatever the stream's
  // difference type. It is not stored in the stream: on success the caller owns it and releases it
  // with state_select_info_free.
  stream_default_state_ready(s);
  std::vector<_SV_StateSelectTable> entries(1, _SV_StateSelectTable{});
  int rc = fill_entry(s->owner->conn, reg, table, column_count, columns, &entries[0]);
  _SV_StateSelectInfo* i = rc == 0 ? new_info(entries) : nullptr;
  // Reached when fill_entry failed or new_info found no memory; in both cases the entry is still
  // in the vector. An rc of 0 here can only mean the lack of memory.
  if (i == nullptr) {
    free_entry(&entries[0]);
    return rc != 0 ? rc : TZE_OUT_OF_SVMEM;
  }
  i->kind = kKindState;
  i->state_id = s->filter_state.record.state_id;
  i->lineage_name = s->filter_state.record.lineage_name;
  rc = build_texts(s, i);
  if (rc != 0) {
    state_select_info_free(i);
    return rc;
  }
  *out = i;
  return 0;
}

// Accepts null and an info that is only partly built, since new_info starts from zeroed memory and
// free ignores null pointers.
void state_select_info_free(_SV_StateSelectInfo* i) {
  if (i == nullptr) return;
  free_texts(i);
  for (int32_t t = 0; t < i->table_count; ++t) free_entry(&i->tables[t]);
  std::free(i->tables);
  std::free(i->logfile);
  std::free(i);
}
