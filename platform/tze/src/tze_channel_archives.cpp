// tze_channel_archives.cpp: the record codec of the archive requests.
//
// Readers follow the rules of the query records (tze_channel_queries.cpp): every field is read even after one
// failed with -66, the first failure is the result, a transport failure (-10) ends the read at once.
#include <string.h>

#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze_channel_internal.h"

namespace {

using tze_channel::broken;
using tze_channel::keep_first;
using tze_channel::tag_word;

constexpr char kArchiveTag[4] = {'A', 'r', 'C', 0};

}  // namespace

extern "C" {

int CH_write_archive(TZ_CHANNEL* ch, const _TZ_ArchiveInfo* a) {
  if (a == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (int rc = CH_write_long(ch, tag_word(kArchiveTag))) return rc;
  if (int rc = CH_write_string_n(ch, a->archiving_table, TZ_ARCHIVE_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, a->history_table, TZ_ARCHIVE_TABLE_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, a->from_date_column, TZ_ARCHIVE_COLUMN_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, a->to_date_column, TZ_ARCHIVE_COLUMN_LEN)) return rc;
  if (int rc = CH_write_string_n(ch, a->rowid_column, TZ_ARCHIVE_COLUMN_LEN)) return rc;
  if (int rc = CH_write_int64(ch, a->archive_date)) return rc;
  return CH_write_int64(ch, a->archive_flags);
}

int CH_read_archive(TZ_CHANNEL* ch, _TZ_ArchiveInfo* a) {
  int rc = tze_channel::read_record_tag(ch, a, kArchiveTag);
  if (rc != 0) return rc;
  struct {
    char16_t* buf;
    int cap;
  } texts[] = {{a->archiving_table, TZ_ARCHIVE_TABLE_LEN},  {a->history_table, TZ_ARCHIVE_TABLE_LEN},
               {a->from_date_column, TZ_ARCHIVE_COLUMN_LEN}, {a->to_date_column, TZ_ARCHIVE_COLUMN_LEN},
               {a->rowid_column, TZ_ARCHIVE_COLUMN_LEN}};
  for (auto& t : texts)
    if (!broken(rc)) keep_first(rc, CH_read_string(ch, t.buf, t.cap));
  if (!broken(rc)) keep_first(rc, CH_read_int64(ch, &a->archive_date));
  if (!broken(rc)) keep_first(rc, CH_read_int64(ch, &a->archive_flags));
  return rc;
}

}  // extern "C"
