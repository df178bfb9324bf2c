// tze_channel_locks.cpp: record codecs of the lock requests: a layer's lock list, a table's lock holders, and
// object locks one at a time and as lists.
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66, the first failure is the result, a transport failure (-10) ends the read at once, and counts are
// checked before anything is allocated.
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::read_records;
using tze_channel::tag_word;
using tze_channel::write_records;

constexpr char kObjectLockTag[4] = {'O', 'b', 'L', 0};
// Most locks one list may carry (a list travels whole in one reply).
constexpr int kMaxLocks = CH_MAX_VALUE_BYTES / int(sizeof(LayerLockInfo));

int write_layer_lock(TZ_CHANNEL* ch, const LayerLockInfo* l) {
  if (int rc = CH_write_string_n(ch, l->owner, TZ_LOCK_OWNER_LEN)) return rc;
  if (int rc = CH_write_long(ch, l->lock_type)) return rc;
  for (double v : {l->minx, l->miny, l->maxx, l->maxy}) {
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  }
  return 0;
}

int read_layer_lock(TZ_CHANNEL* ch, LayerLockInfo* l) {
  memset(l, 0, sizeof *l);
  int rc = CH_read_string(ch, l->owner, TZ_LOCK_OWNER_LEN);
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &l->lock_type));
  for (double* v : {&l->minx, &l->miny, &l->maxx, &l->maxy}) {
    if (!broken(rc)) keep_first(rc, CH_read_lfloat(ch, v));
  }
  return rc;
}

int write_holder(TZ_CHANNEL* ch, const _TZ_TableLockHolder* h) {
  if (int rc = CH_write_string_n(ch, h->owner, TZ_LOCK_OWNER_LEN)) return rc;
  return CH_write_long(ch, h->lock_type);
}

int read_holder(TZ_CHANNEL* ch, _TZ_TableLockHolder* h) {
  memset(h, 0, sizeof *h);
  int rc = CH_read_string(ch, h->owner, TZ_LOCK_OWNER_LEN);
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &h->lock_type));
  return rc;
}

}  // namespace

extern "C" {

int CH_write_tz_layer_locks_list(TZ_CHANNEL* ch, const LayerLockInfo* list, int count) {
  return write_records(ch, list, count, write_layer_lock);
}

int CH_read_tz_layer_locks_list(TZ_CHANNEL* ch, int count, LayerLockInfo** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return read_records(ch, count, kMaxLocks, list, read_layer_lock);
}

int CH_write_tz_table_lock_list(TZ_CHANNEL* ch, const _TZ_TableLockHolder* list, int count) {
  return write_records(ch, list, count, write_holder);
}

int CH_read_tz_table_lock_list(TZ_CHANNEL* ch, int count, _TZ_TableLockHolder** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return read_records(ch, count, kMaxLocks, list, read_holder);
}

int CH_write_object_lock(TZ_CHANNEL* ch, const _TZ_ObjectLockInfo* l) {
  if (l == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kObjectLockTag))) return rc;
  if (int rc = CH_write_long(ch, l->tze_id)) return rc;
  if (int rc = CH_write_string_n(ch, l->owner, TZ_OBJECT_LOCK_OWNER_LEN)) return rc;
  for (int32_t v : {l->object_id, l->object_type, l->application_id}) {
    if (int rc = CH_write_long(ch, v)) return rc;
  }
  return CH_write_short(ch, l->lock_type);
}

int CH_read_object_lock(TZ_CHANNEL* ch, _TZ_ObjectLockInfo* l) {
  if (l == nullptr) return TZE_INVALID_PARAM_VALUE;
  memset(l, 0, sizeof *l);
  int32_t tag = 0;
  int rc = CH_read_long(ch, &tag);
  if (broken(rc)) return rc;
  // The tag opens the record; without it the fields after it are not this record's.
  if (tag != tag_word(kObjectLockTag)) return tze_channel::broken_input(ch);
  memcpy(l->tag, kObjectLockTag, sizeof l->tag);
  keep_first(rc, CH_read_long(ch, &l->tze_id));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, l->owner, TZ_OBJECT_LOCK_OWNER_LEN));
  for (int32_t* v : {&l->object_id, &l->object_type, &l->application_id}) {
    if (!broken(rc)) keep_first(rc, CH_read_long(ch, v));
  }
  if (!broken(rc)) keep_first(rc, CH_read_short(ch, &l->lock_type));
  return rc;
}

int CH_write_object_lock_list(TZ_CHANNEL* ch, const _TZ_ObjectLockInfo* list, int count) {
  return write_records(ch, list, count, CH_write_object_lock);
}

int CH_read_object_lock_list(TZ_CHANNEL* ch, int count, _TZ_ObjectLockInfo** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return read_records(ch, count, kMaxLocks, list, CH_read_object_lock);
}

}  // extern "C"
