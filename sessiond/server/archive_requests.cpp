// archive_requests.cpp: the archive request handlers (see archive_requests.h). Each reads its whole record
// before it refuses anything, runs its worker and answers.
#include "server/archive_requests.h"

#include <cstring>

#include "core/db_services.h"
#include "server/core_requests.h"
#include "server/request_args.h"
#include "services/archive_links.h"
#include "services/archive_workers.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"

namespace {

// The checks of a new archive, in their order: the history table's name, the three column names, and the
// archiving table, which may not be a history table itself.
int check_archive_record(srvr_info* server, const _TZ_ArchiveInfo& info) {
  int rc = S_check_table_name(server, info.history_table);
  for (const char16_t* column : {info.from_date_column, info.to_date_column, info.rowid_column})
    if (rc == 0) rc = DB_check_identifier(server->conn, column);
  if (rc == 0) rc = S_check_history(server, info.archiving_table);
  return rc;
}

// 281 and 282: a table name. Reply: code; the archive record.
int info_request(srvr_info* server, bool by_archiving_table) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int rc = args.refusal();
  _TZ_ArchiveInfo info;
  std::memset(&info, 0, sizeof info);
  if (rc == 0)
    rc = by_archiving_table ? archive_get_info(server, table, nullptr, &info)
                            : archive_get_info(server, nullptr, table, &info);
  return sv_reply(server, rc, [&] { return CH_write_archive(server->channel, &info); });
}

}  // namespace

// 266: archive record. Reply: code.
int SV_archive_create(srvr_info* server) {
  SvArgs args(server);
  _TZ_ArchiveInfo info;
  std::memset(&info, 0, sizeof info);
  args.record(CH_read_archive(server->channel, &info));
  int rc = args.refusal();
  if (rc == 0) rc = sv_read_only(server);
  if (rc == 0) rc = check_archive_record(server, info);
  if (rc == 0) rc = archive_create(server, &info);
  return sv_answer(server, rc);
}

// 267: archiving table name. Reply: code.
int SV_archive_delete(srvr_info* server) {
  SvArgs args(server);
  char16_t table[SV_NAME_ARG_LEN];
  args.name(table);
  int rc = args.refusal();
  if (rc == 0) rc = sv_read_only(server);
  if (rc == 0) rc = S_check_history(server, table);
  if (rc == 0) rc = archive_delete(server, table);
  return sv_answer(server, rc);
}

int SV_archive_get_info_by_archiving_table(srvr_info* server) { return info_request(server, true); }

int SV_archive_get_info_by_history_table(srvr_info* server) { return info_request(server, false); }
