// process_info.cpp: process rows of live connections through the pinfo routines of schema tze, row reads
// and scans, the refresh interval, the connection-id sequence and the live-connection count.
// All of it runs on the secondary connection, so it commits apart from the user's transaction.
#include "schema/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "schema/id_generators.h"
#include "schema/shared_state.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

struct _SM_PinfoScan {
  std::vector<_SM_PinfoRecord> rows;
  size_t next = 0;
};

namespace {

constexpr const char16_t* kSelect =
    u"SELECT tze_id, server_id, start_time, rcount, wcount, opcount, numlocks, fb_partial, fb_count, fb_fcount, "
    u"fb_kbytes, owner, direct_connect, sysname, nodename, xdr_needed FROM tze.process_information";

// Output buffers of one row, converted into the record after the fetch.
struct RowBuffer {
  _SM_PinfoRecord rec{};
  SQL_TIMESTAMP_STRUCT start{};
  char16_t owner[SM_PINFO_OWNER_LEN * 2]{};
  char16_t direct[4]{}, xdr[4]{};
  char16_t sysname[SM_PINFO_NAME_LEN * 2]{}, nodename[SM_PINFO_NAME_LEN * 2]{};
  SQLLEN ind[16]{};
};

int define_row(_DB_CliRecord* cli, RowBuffer* b) {
  int* ints[] = {&b->rec.tze_id, &b->rec.server_id};
  int* counters[] = {&b->rec.rcount,     &b->rec.wcount,   &b->rec.opcount,  &b->rec.numlocks,
                     &b->rec.fb_partial, &b->rec.fb_count, &b->rec.fb_fcount, &b->rec.fb_kbytes};
  int status = 0;
  int col = 0;
  for (int* p : ints)
    if (status == 0) status = db_cli_define_by_pos(cli, SQL_C_SLONG, p, 4, &b->ind[col++]);
  if (status == 0) status = db_cli_define_by_pos(cli, SQL_C_TYPE_TIMESTAMP, &b->start, sizeof(b->start), &b->ind[col++]);
  for (int* p : counters)
    if (status == 0) status = db_cli_define_by_pos(cli, SQL_C_SLONG, p, 4, &b->ind[col++]);
  struct Text {
    char16_t* buf;
    SQLLEN units;
  } texts[] = {{b->owner, SM_PINFO_OWNER_LEN * 2}, {b->direct, 4},      {b->sysname, SM_PINFO_NAME_LEN * 2},
               {b->nodename, SM_PINFO_NAME_LEN * 2}, {b->xdr, 4}};
  for (const Text& t : texts)
    if (status == 0) status = db_cli_define_by_pos(cli, SQL_C_WCHAR, t.buf, t.units, &b->ind[col++]);
  return status;
}

bool yes(const char16_t* flag) { return flag[0] == u'Y' || flag[0] == u'y'; }

void convert_row(RowBuffer* b, _SM_PinfoRecord* out) {
  *out = b->rec;
  out->start_time = dbs_timestamp_seconds(b->start);
  TZS_wstrncpy(out->owner, b->owner, SM_PINFO_OWNER_LEN - 1);
  out->owner[SM_PINFO_OWNER_LEN - 1] = 0;
  out->direct_connect = yes(b->direct);
  out->xdr_needed = yes(b->xdr);
  TZS_wstr_to_utf8(out->sysname, SM_PINFO_NAME_LEN, b->sysname);
  TZS_wstr_to_utf8(out->nodename, SM_PINFO_NAME_LEN, b->nodename);
}

// Reads the rows of `condition` ("" for all): each fetched row goes to `sink`. 0, or the failing code
// with the secondary connection rolled back.
template <typename Sink>
int read_rows(_DB_InstanceRecord* conn, const std::u16string& condition, int32_t key, Sink sink) {
  _DB_CliRecord cli;
  db_cli_init2(conn, &cli);
  RowBuffer buf;
  int32_t bound_key = key;
  int status = db_cli_prepare_stmt(&cli, (kSelect + condition).c_str());
  if (status == 0 && !condition.empty())
    status = db_cli_bind_by_pos(&cli, SQL_C_SLONG, SQL_INTEGER, 0, &bound_key, 0, nullptr);
  if (status == 0) status = define_row(&cli, &buf);
  if (status == 0) status = db_cli_execute_stmt(&cli, 1);
  if (status == TZE_NO_DATA) status = 0;
  while (status == 0) {
    std::memset(buf.owner, 0, sizeof(buf.owner));
    status = db_cli_fetch(&cli);
    if (status != 0) break;
    _SM_PinfoRecord rec{};
    convert_row(&buf, &rec);
    if (!sink(rec)) break;
  }
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    db_cli_set_xerr(conn, &cli);
    db_cli_free(&cli);
    db_rollback_ddlsql2(conn);
    return status;
  }
  db_cli_free(&cli);
  return db_commit_ddlsql2(conn);
}

int read_one(_DB_InstanceRecord* conn, const char16_t* condition, int key, _SM_PinfoRecord* record) {
  if (record == nullptr) return TZE_INVALID_POINTER;
  bool found = false;
  int status = read_rows(conn, condition, key, [&](const _SM_PinfoRecord& r) {
    *record = r;
    found = true;
    return false;
  });
  if (status != 0) return status;
  return found ? 0 : TZE_PROCESS_NOT_FOUND;
}

const char16_t* flag_text(int flag) { return flag ? u"Y" : u"F"; }

}  // namespace

void sm_pinfo_scan_free(_SM_PinfoScan** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  delete *slot;
  *slot = nullptr;
}

extern "C" {

int DBS_pinfo_add(_DB_InstanceRecord* conn, int tze_id, int process_id, int direct_connect, const char16_t* sysname,
                  const char16_t* nodename, int xdr_needed) {
  return dbs_run(conn, true, u"SELECT * FROM tze.insert_pinfo(?, ?, ?, ?, ?, ?)",
                 {DbsArg::int32(tze_id), DbsArg::int32(process_id), DbsArg::wide(flag_text(direct_connect)),
                  DbsArg::wide(sysname), DbsArg::wide(nodename), DbsArg::wide(flag_text(xdr_needed))});
}

int DBS_pinfo_update(_DB_InstanceRecord* conn, const _SM_PinfoRecord* r) {
  if (r == nullptr) return TZE_INVALID_POINTER;
  return dbs_run(conn, true, u"SELECT * FROM tze.update_pinfo(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {DbsArg::int32(r->tze_id), DbsArg::int32(r->rcount), DbsArg::int32(r->wcount),
                  DbsArg::int32(r->opcount), DbsArg::int32(r->numlocks), DbsArg::int32(r->fb_partial),
                  DbsArg::int32(r->fb_count), DbsArg::int32(r->fb_fcount), DbsArg::int32(r->fb_kbytes)});
}

int DBS_pinfo_delete(_DB_InstanceRecord* conn, int tze_id) {
  return dbs_run(conn, true, u"SELECT * FROM tze.delete_pinfo(?)", {DbsArg::int32(tze_id)});
}

int DBS_pinfo_get(_DB_InstanceRecord* conn, int tze_id, _SM_PinfoRecord* record) {
  return read_one(conn, u" WHERE tze_id = ?", tze_id, record);
}

int DBS_pinfo_get_by_server(_DB_InstanceRecord* conn, int server_id, _SM_PinfoRecord* record) {
  return read_one(conn, u" WHERE server_id = ? ORDER BY tze_id LIMIT 1", server_id, record);
}

int DBS_pinfo_scan(_DB_InstanceRecord* conn, int mode, _SM_PinfoRecord* record, _SM_PinfoScan** slot) {
  if (slot == nullptr) return TZE_INVALID_POINTER;
  if (mode == 3) {
    sm_pinfo_scan_free(slot);
    return 0;
  }
  if (mode == 1) {
    sm_pinfo_scan_free(slot);
    _SM_PinfoScan* scan = new (std::nothrow) _SM_PinfoScan;
    if (scan == nullptr) return TZE_OUT_OF_SVMEM;
    int status = read_rows(conn, u" ORDER BY tze_id", 0, [&](const _SM_PinfoRecord& r) {
      scan->rows.push_back(r);
      return true;
    });
    if (status != 0) {
      delete scan;
      return status;
    }
    *slot = scan;
  } else if (mode != 2 || *slot == nullptr) {
    return TZE_OUT_OF_CONTEXT;
  }
  _SM_PinfoScan* scan = *slot;
  if (scan->next >= scan->rows.size()) {
    sm_pinfo_scan_free(slot);
    return TZE_FINISHED;
  }
  if (record != nullptr) *record = scan->rows[scan->next];
  ++scan->next;
  return 0;
}

int DBS_tze_id_get(_DB_InstanceRecord* conn) {
  int64_t id = 0;
  int status = DBS_sequence_get_nextval(conn, "tze.connection_id_generator", &id);
  return status != 0 ? status : int(id);
}

int DB_instance_get_process_count(_DB_InstanceRecord* conn, void* /*unused*/, int* count) {
  int status = DBS_table_get_row_count_with_where_clause(
      conn, u"tze.process_information", u"spid IN (SELECT pid FROM pg_catalog.pg_stat_get_activity(NULL))", count);
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 0, "DBMS error code: %d\n%U\n%U\n", conn->xerr.native_code, conn->xerr.message,
                     conn->xerr.detail);
  return status;
}

// ---- Handle layer ----

int SM_pinfo_add(_SM_ServerHandle* handle, int tze_id, const char* sysname, const char* nodename, int xdr_needed,
                 int direct_connect) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  char16_t sys[SM_PINFO_NAME_LEN] = {0}, node[SM_PINFO_NAME_LEN] = {0};
  if (sysname != nullptr) TZS_utf8_to_wstr(sys, SM_PINFO_NAME_LEN, sysname);
  if (nodename != nullptr) TZS_utf8_to_wstr(node, SM_PINFO_NAME_LEN, nodename);
  return DBS_pinfo_add(handle->connection, tze_id, int(getpid()), direct_connect, sys, node, xdr_needed);
}

_SM_PinfoRecord* SM_pinfo_find(_SM_ServerHandle* handle, int tze_id) {
  if (handle == nullptr) return nullptr;
  _SM_PinfoRecord* record = tze_id == handle->tze_id ? &handle->own_process_record : &handle->other_process_record;
  return DBS_pinfo_get(handle->connection, tze_id, record) == 0 ? record : nullptr;
}

_SM_PinfoRecord* SM_pinfo_find_by_server(_SM_ServerHandle* handle, int server_id) {
  if (handle == nullptr) return nullptr;
  return DBS_pinfo_get_by_server(handle->connection, server_id, &handle->other_process_record) == 0
             ? &handle->other_process_record
             : nullptr;
}

int SM_pinfo_scan(_SM_ServerHandle* handle, int mode, _SM_PinfoRecord* record) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  return DBS_pinfo_scan(handle->connection, mode, record, &handle->process_scan);
}

int SM_pinfo_update(_SM_ServerHandle* handle, _SM_PinfoRecord* record) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  if (handle->process_record_interval == -1) return 0;
  time_t now = time(nullptr);
  if (now - handle->process_record_updated < handle->process_record_interval) return 0;
  handle->process_record_updated = now;
  return DBS_pinfo_update(handle->connection, record);
}

int SM_pinfo_delete(_SM_ServerHandle* handle, int tze_id) {
  if (handle == nullptr) return TZE_INVALID_POINTER;
  return DBS_pinfo_delete(handle->connection, tze_id);
}
}
