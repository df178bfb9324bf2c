// tze_client_archives.cpp: the client side of the archive requests (see tze_client_archives.h).
#include <cstring>

#include "tze/tze_channel.h"
#include "tze/tze_client_archives.h"
#include "tze/tze_errors.h"
#include "tze_client_internal.h"
#include "tze_client_text.h"

namespace {

// Shared body of the two lookups below, which differ only in their request code: the table name
// goes out and one archive record comes back.
int info_call(TZ_CONNECTION* conn, int code, const char* table, _TZ_ArchiveInfo* archive) {
  if (archive == nullptr) return TZE_INVALID_POINTER;
  // Cleared before the call, so a request that fails early leaves zeros and not stale data.
  // Whatever the struct held before is overwritten without being released.
  std::memset(archive, 0, sizeof *archive);
  return tz_call(conn, code, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, table); },
                              [&](TZ_CHANNEL* ch) { return CH_read_archive(ch, archive); }});
}

}  // namespace

extern "C" {

// With no reader given, nothing but the return code comes back to the caller.
int TZ_archive_create(TZ_CONNECTION* conn, const _TZ_ArchiveInfo* archive) {
  if (archive == nullptr) return TZE_INVALID_POINTER;
  return tz_call(conn, 266, {[&](TZ_CHANNEL* ch) { return CH_write_archive(ch, archive); }, nullptr});
}

int TZ_archive_delete(TZ_CONNECTION* conn, const char* archiving_table) {
  return tz_call(conn, 267, {[&](TZ_CHANNEL* ch) { return tz_write_name(ch, archiving_table); }, nullptr});
}

int TZ_archive_get_info_by_archiving_table(TZ_CONNECTION* conn, const char* table, _TZ_ArchiveInfo* archive) {
  return info_call(conn, 281, table, archive);
}

int TZ_archive_get_info_by_history_table(TZ_CONNECTION* conn, const char* table, _TZ_ArchiveInfo* archive) {
  return info_call(conn, 282, table, archive);
}

}  // extern "C"
