// tze_channel_catalog.cpp: record codecs of the registration, column and index requests: lists of
// registrations, registered columns one at a time and as lists, and index definitions; and the call that frees
// what the index reader allocated.
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66 or -999, the first failure is the result, a transport failure (-10) ends the read at once, and
// counts are checked before anything is allocated.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::read_records;
using tze_channel::tag_word;

// Only registered columns carry this tag. Index definitions start directly with their column
// count.
constexpr char kColumnTag[4] = {'C', 'o', 'L', 0};
// Most registrations one list may carry (a list travels whole in one reply).
constexpr int kMaxRegistrations = CH_MAX_VALUE_BYTES / int(sizeof(_TZ_Registration));
// Most key columns of one index (PostgreSQL's own limit).
constexpr int16_t kMaxIndexColumns = 32;

// Reads the column count, the column names, the index name, the unique flag and last the sort
// flags. After a failure *d may hold part of the definition, so the caller has to pass it to
// free_index in either case.
int read_index(TZ_CHANNEL* ch, TZ_INDEX_DEF* d) {
  memset(d, 0, sizeof *d);
  int16_t n = 0;
  int rc = CH_read_short(ch, &n);
  // Without a count there is no telling how many names follow, so any failure here ends the read,
  // not just a transport failure.
  if (rc != 0) return rc;
  // A negative count has no names and no flags, but the index name and the unique flag still follow it.
  if (n < 0) {
    rc = TZE_INVALID_PARAM_VALUE;
    n = 0;
  }
  // Too many columns are read but not kept: for a count of 40, all 40 names and 40 flags are taken
  // off the channel, nothing is allocated, and the result is TZE_INVALID_PARAM_VALUE.
  const bool keep = rc == 0 && n <= kMaxIndexColumns;
  if (n > kMaxIndexColumns) rc = TZE_INVALID_PARAM_VALUE;
  if (keep && n > 0) {
    d->column_names = static_cast<char16_t**>(calloc(size_t(n), sizeof(char16_t*)));
    d->ascending = static_cast<int32_t*>(calloc(size_t(n), sizeof(int32_t)));
    if (d->column_names == nullptr || d->ascending == nullptr) keep_first(rc, TZE_NO_MEMORY);
  }
  // The full count is set before any name is read. This is sound because calloc left the entries
  // null, so free_index can walk all of them after a read that stopped halfway.
  if (d->column_names != nullptr) d->column_count = n;
  char16_t name[TZ_INDEX_COLUMN_LEN];
  for (int16_t i = 0; i < n && !broken(rc); ++i) {
    keep_first(rc, CH_read_string(ch, name, TZ_INDEX_COLUMN_LEN));
    if (d->column_names == nullptr) continue;
    // Each name gets a block of the full TZ_INDEX_COLUMN_LEN units, since sizeof name is the size
    // of the whole array, whatever the length of the text.
    d->column_names[i] = static_cast<char16_t*>(malloc(sizeof name));
    if (d->column_names[i] == nullptr) {
      keep_first(rc, TZE_NO_MEMORY);
    } else {
      memcpy(d->column_names[i], name, sizeof name);
    }
  }
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, d->index_name, TZ_INDEX_NAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &d->unique));
  for (int16_t i = 0; i < n && !broken(rc); ++i) {
    int32_t ascending = 0;
    keep_first(rc, CH_read_long(ch, &ascending));
    // A flag is consumed even when there is no array for it, which keeps the next definition
    // aligned.
    if (d->ascending != nullptr) d->ascending[i] = ascending;
  }
  return rc;
}

// Frees what the definition points to, not the definition itself, which may be an array element or
// a local. Clearing it afterwards makes a second call harmless.
void free_index(TZ_INDEX_DEF* d) {
  for (int16_t i = 0; d->column_names != nullptr && i < d->column_count; ++i) free(d->column_names[i]);
  free(d->column_names);
  free(d->ascending);
  memset(d, 0, sizeof *d);
}

}  // namespace

extern "C" {

int CH_write_registration_list(TZ_CHANNEL* ch, const _TZ_Registration* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_registration);
}

// The count is not read here: the caller must already have it, and it must match the number of
// records the peer wrote.
int CH_read_registration_list(TZ_CHANNEL* ch, int count, _TZ_Registration** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return read_records(ch, count, kMaxRegistrations, list, CH_read_registration);
}

int CH_write_registered_column(TZ_CHANNEL* ch, const _TZ_RegisteredColumn* c) {
  if (c == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kColumnTag))) return rc;
  if (int rc = CH_write_string_n(ch, c->database_name, TZ_REG_DATABASE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, c->owner, TZ_REG_OWNER_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, c->table_name, TZ_REG_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, c->column_name, TZ_REG_COLUMN_LEN)) return rc;
  for (int32_t v : {c->column_type, c->column_size, c->decimal_digits, c->object_flags}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  if (int rc = CH_write_string_n(ch, c->description, TZ_REG_DESCRIPTION_LEN)) return rc;
  return CH_write_long(ch, c->object_id);
}

int CH_read_registered_column(TZ_CHANNEL* ch, _TZ_RegisteredColumn* c) {
  // A failure at the tag returns before any field is read, unlike a failure in a field, after
  // which the others are still read.
  int rc = tze_channel::read_record_tag(ch, c, kColumnTag);
  if (rc != 0) return rc;
  keep_first(rc, CH_read_string(ch, c->database_name, TZ_REG_DATABASE_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->owner, TZ_REG_OWNER_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->table_name, TZ_REG_TABLE_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->column_name, TZ_REG_COLUMN_LEN));
  // These four integers must keep the order used by CH_write_registered_column, as nothing on the
  // wire names them.
  for (int32_t* v : {&c->column_type, &c->column_size, &c->decimal_digits, &c->object_flags}) {
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  }
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, c->description, TZ_REG_DESCRIPTION_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &c->object_id));
  return rc;
}

int CH_write_registered_column_list(TZ_CHANNEL* ch, const _TZ_RegisteredColumn* list, int16_t count) {
  return tze_channel::write_records(ch, list, count, CH_write_registered_column);
}

int CH_read_registered_column_list(TZ_CHANNEL* ch, int16_t count, _TZ_RegisteredColumn** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  // INT16_MAX is the largest value the count's own type can hold, so this limit turns no count
  // away.
  return read_records(ch, count, INT16_MAX, list, CH_read_registered_column);
}

int CH_write_index_def(TZ_CHANNEL* ch, int16_t count, const TZ_INDEX_DEF* defs) {
  if (count < 0 || (count > 0 && defs == nullptr)) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_short(ch, count)) return rc;
  for (int16_t i = 0; i < count; ++i) {
    const TZ_INDEX_DEF& d = defs[i];
    // Both arrays are needed as soon as there is a column, while an index without columns may
    // leave them null.
    if (d.column_count < 0 || (d.column_count > 0 && (d.column_names == nullptr || d.ascending == nullptr)))
      return TZE_INVALID_PARAM_VALUE;
    if (int rc = CH_write_short(ch, d.column_count)) return rc;
    for (int16_t k = 0; k < d.column_count; ++k) {
      if (int rc = CH_write_string_n(ch, d.column_names[k], TZ_INDEX_COLUMN_LEN)) return rc;
    }
    if (int rc = CH_write_string_n(ch, d.index_name, TZ_INDEX_NAME_LEN)) return rc;
    if (int rc = CH_write_long(ch, d.unique)) return rc;
    // The sort flags go in a loop of their own after the unique flag, not next to their names,
    // because read_index expects them there.
    for (int16_t k = 0; k < d.column_count; ++k) {
      if (int rc = CH_write_long(ch, d.ascending[k])) return rc;
    }
  }
  return 0;
}

int CH_read_index_def(TZ_CHANNEL* ch, int16_t* count, TZ_INDEX_DEF** defs) {
  if (count == nullptr || defs == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  *defs = nullptr;
  int16_t n = 0;
  if (int rc = CH_read_short(ch, &n)) return rc;
  // Unlike a negative column count inside a definition, a negative list count has nothing after it
  // to read through.
  if (n < 0) return TZE_INVALID_PARAM_VALUE;
  // The array is allocated only for an acceptable count, and zeroed so that definitions never
  // reached can be freed like the others.
  TZ_INDEX_DEF* out =
      n > 0 && n <= CH_MAX_LIST_ITEMS ? static_cast<TZ_INDEX_DEF*>(calloc(size_t(n), sizeof(TZ_INDEX_DEF))) : nullptr;
  int rc = n > CH_MAX_LIST_ITEMS ? TZE_INVALID_PARAM_VALUE : (n > 0 && out == nullptr ? TZE_NO_MEMORY : 0);
  for (int16_t i = 0; i < n && !broken(rc); ++i) {
    TZ_INDEX_DEF scratch;
    TZ_INDEX_DEF* d = out != nullptr ? &out[i] : &scratch;
    keep_first(rc, read_index(ch, d));
    // A scratch definition may own names and flags of its own, so it is released before the next
    // round reuses it.
    if (out == nullptr) free_index(d);
  }
  if (rc != 0) {
    // Any failure drops the complete list. The outputs were cleared at the start, so the caller
    // sees 0 and null.
    TZS_free_index_defs(out != nullptr ? n : 0, out);
    return rc;
  }
  *count = n;
  *defs = out;
  return 0;
}

// Releases a list from CH_read_index_def: first the names and flags of each definition, then the
// array. The count must be the one returned with the list, since a smaller one would leak the
// rest.
void TZS_free_index_defs(int16_t count, TZ_INDEX_DEF* defs) {
  if (defs == nullptr) return;
  for (int16_t i = 0; i < count; ++i) free_index(&defs[i]);
  free(defs);
}
}
