// process_info.cpp: process rows of live connections through the pinfo routines of schema tze, row reads
// and scans, the refresh interval, the connection-id sequence and the live-connection count.
// All of it runs on the secondary connection, so it commits apart from the user's transaction (on the primary
// while no transaction of the user's can be open and the secondary is not open: a session's start and end).
#include "schema/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/connect.h"
#include "core/error_report.h"
#include "core/statement.h"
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

bool yes(const std::u16string& flag) { return !flag.empty() && (flag[0] == u'Y' || flag[0] == u'y'); }

// The current row of kSelect as a record.
_SM_PinfoRecord read_row(db::Statement& st) {
  _SM_PinfoRecord r{};
  r.tze_id = st.int32(1);
  r.server_id = st.int32(2);
  r.start_time = dbs_timestamp_seconds(st.timestamp(3));
  int* counters[] = {&r.rcount,     &r.wcount,   &r.opcount,   &r.numlocks,
                     &r.fb_partial, &r.fb_count, &r.fb_fcount, &r.fb_kbytes};
  int col = 4;
  for (int* p : counters) *p = st.int32(col++);
  TZS_wstrncpy(r.owner, st.text(12).c_str(), SM_PINFO_OWNER_LEN - 1);
  r.direct_connect = yes(st.text(13));
  TZS_wstr_to_utf8(r.sysname, SM_PINFO_NAME_LEN, st.text(14).c_str());
  TZS_wstr_to_utf8(r.nodename, SM_PINFO_NAME_LEN, st.text(15).c_str());
  r.xdr_needed = yes(st.text(16));
  return r;
}

// Reads the rows of `condition` ("" for all; `key` is its parameter when it takes one): each row goes to
// `sink` until it answers false. `one`: the condition picks at most one row, read whole and committed in the
// same round trip. 0, or the failing code with the secondary connection rolled back.
template <typename Sink>
int read_rows(_DB_InstanceRecord* conn, const std::u16string& condition, int32_t key, bool one, Sink sink) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(kSelect + condition);
  if (one) st.few_rows().ends_transaction();
  if (condition.find(u'?') != std::u16string::npos) st.bind(key);
  int status = st.for_each_row([&] { return sink(read_row(st)) ? 0 : 1; });
  return dbs_end_secondary(conn, status == 1 ? 0 : status);
}

int read_one(_DB_InstanceRecord* conn, const char16_t* condition, int key, _SM_PinfoRecord* record) {
  if (record == nullptr) return TZE_INVALID_POINTER;
  bool found = false;
  int status = read_rows(conn, condition, key, true, [&](const _SM_PinfoRecord& r) {
    *record = r;
    found = true;
    return false;
  });
  if (status != 0) return status;
  return found ? 0 : TZE_PROCESS_NOT_FOUND;
}

const char16_t* flag_text(int flag) { return flag ? u"Y" : u"F"; }

// The connection's row, registered on the primary while the secondary was not open, moves to the secondary as
// it opens: the row then names the backend the connection's locks and pooled log-file tables are taken on, as
// a row registered there would. A failed move is logged and leaves the row on the primary, whose backend lives
// as long as the connection.
int move_own_row(_DB_InstanceRecord* conn) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT tze.move_pinfo(?)");
  st.few_rows().ends_transaction();
  st.bind(int32_t(conn->process_id));
  int status = dbs_end_secondary(conn, st.fetch_one());
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 1, "The process row %d stays with the first connection (%d).\n", conn->process_id,
                     status);
  return 0;
}

// Inserts the connection's row. With `added`, the row as stored is also read into it in the same round trip: the
// insert runs in the statement's own transaction, whose LOCALTIMESTAMP(0) is the row's start time.
int pinfo_insert(_DB_InstanceRecord* conn, int tze_id, int process_id, int direct_connect, const char16_t* sysname,
                 const char16_t* nodename, int xdr_needed, _SM_PinfoRecord* added) {
  if (sysname == nullptr) sysname = u"";
  if (nodename == nullptr) nodename = u"";
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT LOCALTIMESTAMP(0), session_user::varchar, left(?, 32), left(?, 32) "
             u"FROM tze.insert_pinfo(?, ?, ?, ?, ?, ?)");
  st.few_rows().ends_transaction();
  st.bind(sysname).bind(nodename);
  st.bind(int32_t(tze_id)).bind(int32_t(process_id)).bind(flag_text(direct_connect));
  st.bind(sysname).bind(nodename).bind(flag_text(xdr_needed));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) status = TZE_DBMS_ERROR;  // the routine's one row is missing
  if (status == 0 && added != nullptr) {
    _SM_PinfoRecord r{};
    r.tze_id = tze_id;
    r.server_id = process_id;
    r.start_time = dbs_timestamp_seconds(st.timestamp(1));
    TZS_wstrncpy(r.owner, st.text(2).c_str(), SM_PINFO_OWNER_LEN - 1);
    r.direct_connect = direct_connect ? 1 : 0;
    r.xdr_needed = xdr_needed ? 1 : 0;
    TZS_wstr_to_utf8(r.sysname, SM_PINFO_NAME_LEN, st.text(3).c_str());
    TZS_wstr_to_utf8(r.nodename, SM_PINFO_NAME_LEN, st.text(4).c_str());
    *added = r;
  }
  status = dbs_end_secondary(conn, status);
  // Inserted on the primary standing in for the secondary: the row follows the secondary once it opens.
  if (status == 0 && tze_id == conn->process_id && db_secondary_hdbc(conn) == conn->primary.hdbc)
    conn->secondary_opened = move_own_row;
  return status;
}

}  // namespace

void sm_pinfo_scan_free(_SM_PinfoScan** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  delete *slot;
  *slot = nullptr;
}

extern "C" {

int DBS_pinfo_add(_DB_InstanceRecord* conn, int tze_id, int process_id, int direct_connect, const char16_t* sysname,
                  const char16_t* nodename, int xdr_needed) {
  return pinfo_insert(conn, tze_id, process_id, direct_connect, sysname, nodename, xdr_needed, nullptr);
}

int DBS_pinfo_update(_DB_InstanceRecord* conn, const _SM_PinfoRecord* r) {
  if (r == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT * FROM tze.update_pinfo(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (int v : {r->tze_id, r->rcount, r->wcount, r->opcount, r->numlocks, r->fb_partial, r->fb_count, r->fb_fcount,
                r->fb_kbytes})
    st.bind(int32_t(v));
  return dbs_end_secondary(conn, st.execute());
}

int DBS_pinfo_delete(_DB_InstanceRecord* conn, int tze_id) {
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT * FROM tze.delete_pinfo(?)");
  st.bind(int32_t(tze_id));
  return dbs_end_secondary(conn, st.execute());
}

int DBS_end_connection(_DB_InstanceRecord* conn, int tze_id, const _SM_PinfoRecord* r, int refresh, int remove_row) {
  if (r == nullptr) return TZE_INVALID_POINTER;
  db::Statement st(conn, db::On::Secondary);
  st.prepare(u"SELECT 0 FROM tze.end_connection(?, ?, ?, ?, ?, ?, ?, ?, ?, ? <> 0, ? <> 0)");
  st.few_rows().ends_transaction();
  st.bind(int32_t(tze_id));
  for (int v : {r->rcount, r->wcount, r->opcount, r->numlocks, r->fb_partial, r->fb_count, r->fb_fcount,
                r->fb_kbytes})
    st.bind(int32_t(v));
  st.bind(int32_t(refresh != 0)).bind(int32_t(remove_row != 0));
  return dbs_end_secondary(conn, st.execute());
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
    int status = read_rows(conn, u" ORDER BY tze_id", 0, false, [&](const _SM_PinfoRecord& r) {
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
  // The connection's own row is kept in the handle as it was stored: the start-up's find that follows needs no
  // read of its own.
  const bool own = tze_id == handle->tze_id;
  _SM_PinfoRecord added{};
  int status = pinfo_insert(handle->connection, tze_id, int(getpid()), direct_connect, sys, node, xdr_needed,
                            own ? &added : nullptr);
  if (status == 0 && own) {
    handle->own_process_record = added;
    handle->own_record_stored = 1;
  }
  return status;
}

_SM_PinfoRecord* SM_pinfo_find(_SM_ServerHandle* handle, int tze_id) {
  if (handle == nullptr) return nullptr;
  const bool own = tze_id == handle->tze_id;
  _SM_PinfoRecord* record = own ? &handle->own_process_record : &handle->other_process_record;
  // Only this connection writes its own row, from this record; the record is read again once the row went.
  if (own && handle->own_record_stored) return record;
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
  if (tze_id == handle->tze_id) handle->own_record_stored = 0;
  return DBS_pinfo_delete(handle->connection, tze_id);
}
}
