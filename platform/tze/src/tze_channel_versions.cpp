// tze_channel_versions.cpp: the record codec of the version requests: a version record, one at a time and as lists.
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
using tze_channel::tag_word;

constexpr char kVersionTag[4] = {'V', 'e', 'R', 0};
// Most versions one list may carry (a list travels whole in one reply).
constexpr int kMaxVersions = CH_MAX_VALUE_BYTES / int(sizeof(_TZ_VersionInfo));

}  // namespace

extern "C" {

int CH_write_version(TZ_CHANNEL* ch, const _TZ_VersionInfo* v) {
  if (v == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kVersionTag))) return rc;
  if (int rc = CH_write_string_n(ch, v->name, TZ_VERSION_NAME_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, v->owner, TZ_VERSION_OWNER_LEN)) return rc;
  if (int rc = CH_write_long(ch, v->version_id)) return rc;
  if (int rc = CH_write_long(ch, int32_t(v->status))) return rc;
  if (int rc = CH_write_int64(ch, v->state_id)) return rc;
  if (int rc = CH_write_string_n(ch, v->description, TZ_VERSION_DESCRIPTION_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, v->parent_name, TZ_VERSION_NAME_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, v->parent_owner, TZ_VERSION_OWNER_LEN)) return rc;
  if (int rc = CH_write_long(ch, v->parent_version_id)) return rc;
  return CH_write_long(ch, v->creation_time);
}

int CH_read_version(TZ_CHANNEL* ch, _TZ_VersionInfo* v) {
  int rc = tze_channel::read_record_tag(ch, v, kVersionTag);
  if (rc != 0) return rc;
  keep_first(rc, CH_read_string(ch, v->name, TZ_VERSION_NAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, v->owner, TZ_VERSION_OWNER_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &v->version_id));
  int32_t status = 0;
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &status));
  v->status = uint32_t(status);
  if (!broken(rc)) keep_first(rc, CH_read_int64(ch, &v->state_id));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, v->description, TZ_VERSION_DESCRIPTION_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, v->parent_name, TZ_VERSION_NAME_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_string(ch, v->parent_owner, TZ_VERSION_OWNER_LEN));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &v->parent_version_id));
  if (!broken(rc)) keep_first(rc, CH_read_long(ch, &v->creation_time));
  return rc;
}

int CH_write_version_list(TZ_CHANNEL* ch, const _TZ_VersionInfo* list, int count) {
  return tze_channel::write_records(ch, list, count, CH_write_version);
}

int CH_read_version_list(TZ_CHANNEL* ch, int count, _TZ_VersionInfo** list) {
  if (list == nullptr) return TZE_INVALID_PARAM_VALUE;
  return tze_channel::read_records(ch, count, kMaxVersions, list, CH_read_version);
}

}  // extern "C"
