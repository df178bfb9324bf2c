// tze_channel_locks.cpp: record codecs of the lock requests: a layer's lock list, a table's lock holders, object
// locks one at a time and as lists, and the instance's lists of every lock, connection and user.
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

// Turns lock records into channel fields and back, each reader taking the fields in the order its
// writer sent them. Lists go through write_records and read_records, which are handed the function
// for a single record. Layer locks, table holders and object locks have handwritten functions; the
// instance lists instead share write_fields and read_fields, which both walk a form string with
// for_each_field to find each field's type and offset. Writers stop at the first failure, while
// readers carry on to stay in step.
constexpr char kObjectLockTag[4] = {'O', 'b', 'L', 0};
// Most locks one list may carry (a list travels whole in one reply).
constexpr int kMaxLocks = CH_MAX_VALUE_BYTES / int(sizeof(LayerLockInfo));

int write_layer_lock(TZ_CHANNEL* ch, const LayerLockInfo* l) {
  if (int rc = CH_write_string_n(ch, l->owner, TZ_LOCK_OWNER_LEN)) return rc;
  if (int rc = CH_write_long(ch, l->lock_type)) return rc;
  // The order minx, miny, maxx, maxy is part of the wire format and must match the loop in
  // read_layer_lock.
  for (double v : {l->minx, l->miny, l->maxx, l->maxy}) {
    if (int rc = CH_write_lfloat(ch, v)) return rc;
  }
  return 0;
}

int read_layer_lock(TZ_CHANNEL* ch, LayerLockInfo* l) {
  // Cleared first, so that fields not reached after a transport failure hold zeros and not old
  // contents.
  memset(l, 0, sizeof *l);
  int rc = CH_read_string(ch, l->owner, TZ_LOCK_OWNER_LEN);
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &l->lock_type));
  // There is no early exit: once the channel is broken the remaining rounds simply do nothing.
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

// Calls visit(kind, offset, units) for each field of a record's form (tze_channel.h) until it answers false;
// each field sits at its natural alignment.
template <typename Visit>
void for_each_field(const char* form, Visit visit) {
  // Offsets are computed as a compiler lays out a plain struct, so the form must name the fields
  // in declaration order. For "lw33l" the first l sits at 0, w at 4 and takes 66 bytes up to 70,
  // and the last l is rounded up to (70 + 3) / 4 * 4 = 72.
  size_t offset = 0;
  for (const char* p = form; *p != 0;) {
    const char kind = *p++;
    int units = 0;
    while (*p >= '0' && *p <= '9') units = units * 10 + (*p++ - '0');
    // Any letter other than q, s and w counts as 4 bytes, so a field that is not sent still holds
    // its place in the offsets.
    const size_t size = kind == 'q' ? 8 : kind == 's' || kind == 'w' ? 2 : 4;
    offset = (offset + size - 1) / size * size;
    if (!visit(kind, offset, units)) return;
    // Only w uses the number after its letter, as its length in 16-bit units; a w without digits
    // would take no room.
    offset += kind == 'w' ? size * size_t(units) : size;
  }
}

int write_fields(TZ_CHANNEL* ch, const void* record, const char* form) {
  const char* base = static_cast<const char*>(record);
  int rc = 0;
  for_each_field(form, [&](char kind, size_t offset, int units) {
    const char* at = base + offset;
    switch (kind) {
      case 'l': rc = CH_write_long(ch, *reinterpret_cast<const int32_t*>(at)); break;
      case 's': rc = CH_write_short(ch, *reinterpret_cast<const int16_t*>(at)); break;
      case 'q': rc = CH_write_int64(ch, *reinterpret_cast<const int64_t*>(at)); break;
      case 'w': rc = CH_write_string_n(ch, reinterpret_cast<const char16_t*>(at), units); break;
      default: break;  // not sent
    }
    // A writer stops at any failure, unlike read_fields, which goes on unless the transport itself
    // failed.
    return rc == 0;
  });
  return rc;
}

int read_fields(TZ_CHANNEL* ch, void* record, size_t size, const char* form) {
  // Clears padding and the fields that are not sent as well, so those read back as 0 whatever the
  // memory held before.
  memset(record, 0, size);
  char* base = static_cast<char*>(record);
  int rc = 0;
  for_each_field(form, [&](char kind, size_t offset, int units) {
    char* at = base + offset;
    switch (kind) {
      case 'l': keep_first(rc, CH_read_long(ch, reinterpret_cast<int32_t*>(at))); break;
      case 's': keep_first(rc, CH_read_short(ch, reinterpret_cast<int16_t*>(at))); break;
      case 'q': keep_first(rc, CH_read_int64(ch, reinterpret_cast<int64_t*>(at))); break;
      case 'w': keep_first(rc, CH_read_string(ch, reinterpret_cast<char16_t*>(at), units)); break;
      default: break;  // not sent
    }
    // A refused field, such as an owner that is too long, does not end the walk: the fields behind
    // it are still on the wire and must be consumed.
    return !broken(rc);
  });
  return rc;
}

template <typename Record>
int write_instance_list(TZ_CHANNEL* ch, const Record* list, int count, const char* form) {
  return write_records(ch, list, count, [form](TZ_CHANNEL* c, const Record* r) { return write_fields(c, r, form); });
}

template <typename Record>
int read_instance_list(TZ_CHANNEL* ch, int count, Record** list, const char* form) {
  // Refused before anything is read, so the records are still waiting on the channel.
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  // The lambda adds the form and the record size, giving read_records the two-argument reader it
  // calls.
  return read_records(ch, count, kMaxLocks, list,
                      [form](TZ_CHANNEL* c, Record* r) { return read_fields(c, r, sizeof *r, form); });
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
  // kMaxLocks comes from the size of LayerLockInfo but bounds the lists of the other lock kinds
  // too.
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
  // The lock type travels as a short, unlike the 32-bit one of layer locks and table holders; the
  // reader must use the same width.
  return CH_write_short(ch, l->lock_type);
}

int CH_read_object_lock(TZ_CHANNEL* ch, _TZ_ObjectLockInfo* l) {
  // Any failure here returns at once, not just a transport failure: without the right tag, the
  // bytes that follow cannot be taken for this record's fields.
  int rc = tze_channel::read_record_tag(ch, l, kObjectLockTag);
  if (rc != 0) return rc;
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
  // Reuses the single-record reader, so each object lock in a list carries its own tag.
  return read_records(ch, count, kMaxLocks, list, CH_read_object_lock);
}

// Defines the writer and reader of one instance list from the same form string, so the two
// directions cannot drift apart. The name is pasted into both function names: for user they become
// CH_write_tz_instance_user_list and CH_read_tz_instance_user_list.
#define CH_INSTANCE_LIST_DEFINE(name, Record, form)                                      \
  int CH_write_tz_instance_##name##_list(TZ_CHANNEL* ch, const Record* list, int count) { \
    return write_instance_list(ch, list, count, form);                                    \
  }                                                                                       \
  int CH_read_tz_instance_##name##_list(TZ_CHANNEL* ch, int count, Record** list) {      \
    return read_instance_list(ch, count, list, form);                                     \
  }
CH_INSTANCE_LISTS(CH_INSTANCE_LIST_DEFINE)
#undef CH_INSTANCE_LIST_DEFINE

}  // extern "C"
