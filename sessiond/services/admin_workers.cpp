// admin_workers.cpp: the administration and monitoring workers: each checks who may call it, forwards to the
// database layer and keeps the layer's error for the client.
#include "services/admin_workers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/layer_cache.h"
#include "instance/instance_checks.h"
#include "instance/instance_init.h"
#include "instance/instance_misc.h"
#include "schema/process_info.h"
#include "schema/server_config.h"
#include "schema/stamps.h"
#include "services/worker_common.h"
#include "tze/tze_errors.h"
#include "tze/tze_release.h"
#include "tze/tze_string.h"

namespace {

// -25 unless the session user is the administrator.
int admin_only(srvr_info* server) { return sv_user_is_admin(server) ? 0 : TZE_NO_PERMISSIONS; }

// The DBTUNE writers: the read-only code first, then the administrator.
int dbtune_writer_check(srvr_info* server) {
  if (int rc = sv_read_only(server)) return rc;
  return admin_only(server);
}

// Keeps a failing layer call's error; logs text (one %U for name, one %d for the code) when given.
int failed(srvr_info* server, int rc, const char* text = nullptr, const char16_t* name = nullptr) {
  // Success returns before the kept error is touched, so a code kept by an earlier failure stays
  // in the server record until clear_connection_error or the next kept error.
  if (rc == 0) return 0;
  sv_keep_xerr(server, rc);
  // The arguments go in the order name, then code, so a text that takes a name must have its %U
  // before its %d.
  if (text != nullptr && name != nullptr) TZS_print_tzeerr(&server->errlog, 1, text, name, rc);
  else if (text != nullptr) TZS_print_tzeerr(&server->errlog, 1, text, rc);
  // The code comes back unchanged, which lets a worker end with one return that wraps the layer
  // call: 0 stays 0 and -255 stays -255.
  return rc;
}

}  // namespace

extern "C" {

int server_config_get_info(srvr_info* server, _DB_ServerConfigRecord* rec) {
  // Zeroed first, so a field the read does not fill holds 0 and not the caller's old bytes.
  std::memset(rec, 0, sizeof *rec);
  return failed(server, DB_server_config_read(server->conn, server->threaded, rec),
                "Error: Reading data from \"SERVER_CONFIG\" table (%d).\n");
}

int server_config_alter(srvr_info* server, _DB_ServerConfigRecord* rec, _DB_ServerConfigError* err) {
  // Cleared ahead of the permission check, so that a refused caller does not find an old parameter
  // name in *err.
  std::memset(err, 0, sizeof *err);
  if (int rc = admin_only(server)) return rc;
  // The record a client sends does not carry the listener's pool settings: they keep their stored values.
  _DB_ServerConfigRecord stored{};
  // A failed read has to end the call here: going on would write the zeros of the fresh `stored`
  // over the listener's settings.
  if (int rc = DB_server_config_read(server->conn, server->threaded, &stored))
    return failed(server, rc, "Error: Reading data from \"SERVER_CONFIG\" table (%d).\n");
  // The caller's record is changed in place. With 3 and 20 stored and 0 and 0 sent by the client,
  // rec holds 3 and 20 from here on, and those are what the write below stores.
  rec->WARMSESSIONS = stored.WARMSESSIONS;
  rec->WARMIDLESECONDS = stored.WARMIDLESECONDS;
  return failed(server, DB_instance_load_svr_config_table(server->conn, rec, err),
                "Error: Inserting data to SERVER_CONFIG Table (%d).\n");
}

int get_status(srvr_info* server, _TZ_InstanceStatus* status) {
  // The steps below fill the record one by one, so after a failure the fields not yet reached read
  // 0.
  std::memset(status, 0, sizeof *status);
  int count = 0;
  if (int rc = DB_instance_get_process_count(server->conn, nullptr, &count)) return failed(server, rc);
  status->process_count = count;
  // Starts as 1, accepting connections, the value reported if the call succeeds without writing
  // one.
  int instance_status = 1;
  if (int rc = DB_instance_get_status(server->conn, &instance_status)) return failed(server, rc);
  status->status = instance_status;
  // Splits the release text into its three numbers, "9.2.0" giving 9, 2 and 0. A part that does
  // not parse keeps the 0 of the memset.
  std::sscanf(TZE_RELEASE_TEXT, "%d.%d.%d", &status->major, &status->minor, &status->patch);
  status->release = TZE_RELEASE_NUMBER;
  char release[DB_REV_TEXT_LEN], build_date[DB_REV_TEXT_LEN], build[DB_REV_TEXT_LEN];
  // The call returns the build date before the build, while the description below puts the build
  // first. Keep the two orders apart when changing either.
  DB_dbms_get_rev(release, build_date, build);
  // Three texts of at most DB_REV_TEXT_LEN - 1 characters, two spaces and the terminator need 3 *
  // DB_REV_TEXT_LEN characters, so the joined text is not cut.
  char text[3 * DB_REV_TEXT_LEN + 3];
  std::snprintf(text, sizeof text, "%s %s %s", release, build, build_date);
  // The size passed is the number of elements of the description array, not its bytes.
  TZS_utf8_to_wstr(status->description, std::size(status->description), text);
  return 0;
}

int alter_instance_status(srvr_info* server, int status) {
  if (int rc = admin_only(server)) return rc;
  return failed(server, DB_instance_set_status(server->conn, status));
}

int instance_get_list(srvr_info* server, int* count) {
  *count = 0;
  int rc = DB_instance_scan(server->conn);
  // TZE_FINISHED is the normal end of a scan, so it becomes 0 and is not kept as an error. Any
  // other nonzero code goes through failed.
  return rc == TZE_FINISHED ? 0 : failed(server, rc);
}

int dbtune_get_list(srvr_info* server, const char16_t* keyword, const char16_t* parameter, int* count,
                    _TZ_DbtuneKeywordInfo*** list) {
  // The layer takes the list before the count, the reverse of this worker's parameters. The
  // keyword and parameter listings below swap them in the same way.
  return failed(server, DB_dbtune_get_list(server->conn, keyword, parameter, list, count));
}

int dbtune_get_keywords(srvr_info* server, int* count, char16_t*** list) {
  return failed(server, DB_dbtune_get_keywords(server->conn, list, count));
}

int dbtune_get_parameters(srvr_info* server, int* count, char16_t*** list) {
  return failed(server, DB_dbtune_get_parameters(server->conn, list, count));
}

int dbtune_alter(srvr_info* server, _TZ_DbtuneKeywordInfo** list, int count, _DB_DbtuneFailedRow* failed_row) {
  // Cleared before the checks, so a refusal does not leave the row of an earlier call named as the
  // failing one.
  std::memset(failed_row, 0, sizeof *failed_row);
  if (int rc = dbtune_writer_check(server)) return rc;
  // list is read only when count is above 0, so an empty change may pass a null list. Only its
  // first pointer goes to the layer, together with the count.
  return failed(server, DB_dbtune_insert(server->conn, count > 0 ? list[0] : nullptr, count, 1, failed_row));
}

int dbtune_delete_data(srvr_info* server, const char16_t* keyword, const char16_t* parameter) {
  if (int rc = dbtune_writer_check(server)) return rc;
  return failed(server, DB_dbtune_delete_data(server->conn, keyword, parameter));
}

int import_dbtune(srvr_info* server, const char16_t* file_name, _DB_DbtuneFailedRow* failed_row) {
  std::memset(failed_row, 0, sizeof *failed_row);
  if (int rc = dbtune_writer_check(server)) return rc;
  return failed(server, DB_instance_import_dbtune(server->conn, file_name, failed_row),
                "Error: Importing data from \"%U\" file to DBTUNE Table (%d)\n", file_name);
}

int export_dbtune(srvr_info* server, const char16_t* file_name) {
  // Writing a file of the home path is the administrator's, like importing one.
  if (int rc = dbtune_writer_check(server)) return rc;
  return failed(server, DB_instance_export_dbtune(server->conn, file_name),
                "Error: Exporting data from DBTUNE Table to \"%U\" file (%d)\n", file_name);
}

int kdstable_get_timestamp(srvr_info* server, char16_t* table_name, uint32_t* stamp) {
  // The layer writes a signed int and the caller gets it as uint32_t. After a failure the stamp is
  // 0, whatever count holds.
  int count = 0;
  int rc = DB_kdstable_get_timestamp(server->conn, table_name, &count);
  *stamp = rc == 0 ? uint32_t(count) : 0;
  return failed(server, rc);
}

int kdstable_get_timestamp_list(srvr_info* server, int* count, _DB_TableStampEntry** list) {
  *list = nullptr;
  *count = 0;
  int rc = DB_kdstable_get_timestamp_list(server->conn, list, count);
  if (rc != 0) {
    // The caller owns a list only when the result is 0. A list left by a failed call is freed
    // here, and because *list was set to null first, free is harmless when nothing was allocated.
    std::free(*list);
    *list = nullptr;
    *count = 0;
  }
  return failed(server, rc);
}

int spatial_ref_create(srvr_info* server, _TZ_SpatialRefInfo* info) {
  if (int rc = sv_read_only(server)) return rc;
  return failed(server, DB_spatial_ref_create(server->conn, info));
}

int spatial_ref_alter(srvr_info* server, const _TZ_SpatialRefInfo* info) {
  if (int rc = sv_read_only(server)) return rc;
  int rc = DB_spatial_ref_alter(server->conn, info);
  // The stamps follow only a successful alteration, and the raster columns only a successful stamp
  // of the layers. The -1 addresses all of them instead of a single id.
  if (rc == 0) rc = SM_layer_touch(server->shared, -1);
  if (rc == 0) rc = SM_rastercolumn_touch(server->shared, -1);
  return failed(server, rc);
}

int spatial_ref_delete(srvr_info* server, int srid) {
  if (int rc = sv_read_only(server)) return rc;
  return failed(server, DB_spatial_ref_delete(server->conn, srid));
}

int spatial_ref_get_info(srvr_info* server, int srid, _TZ_SpatialRefInfo* info) {
  // An srid that is not there, such as one just deleted, answers -255, and that code is also kept
  // as the session's error.
  return failed(server, DB_spatial_ref_get_info(server->conn, srid, info));
}

int spatial_ref_get_info_list(srvr_info* server, _TZ_SpatialRefInfo** list, int* count) {
  return failed(server, DB_spatial_ref_get_info_list(server->conn, list, count));
}

void clear_connection_error(srvr_info* server) {
  std::memset(&server->xerr, 0, sizeof server->xerr);
  // A refusal that keeps the layer's record (sv_keep_xerr) without any database work would copy an earlier
  // request's words from it.
  if (server->conn != nullptr) DB_instance_clear_xerr(server->conn);
}

int application_ids_set(srvr_info* server, int32_t* ids, int count) {
  // The server record owns one array at a time. After {7}, declaring {1, 2} frees the first array
  // and holds the second with a count of 2. The array passed in must not be the one already held,
  // since that one is freed here.
  std::free(server->application_ids);
  server->application_ids = ids;
  // A null array forces the count to 0, so the count never promises ids that are not there.
  server->application_id_count = ids != nullptr ? count : 0;
  return 0;
}

int set_invalidshape_mode(_SV_StreamRecord* stream, int mode) {
  // The log is reached through the stream's owner, so both must be set, even for a stream without
  // a database stream.
  TZS_print_tzeerr(&stream->owner->errlog, 0, "in set_invalidshape_mode \n");
  // Stored before the database stream is checked, so a call that answers -65 has still changed the
  // mode on the stream.
  stream->invalidshape_mode = mode;
  if (stream->db_stream == nullptr) return TZE_INVALID_POINTER;
  // Returned without failed(): this worker does not put the answer in the session's kept error.
  return DB_stream_set_invalidshape_mode(stream->db_stream, mode);
}

}  // extern "C"
