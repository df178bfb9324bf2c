// raster_rows.h: rasters, the rows of a raster column's raster table (tze_ras_<n>): insert, read, delete with
// their bands, band objects and tiles, the highest id, the multiversion test of a raster id used twice, and the
// removal of rasters no row references (the deleted-raster log files are features/raster_logfiles.h).
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise (-234 raster exists, -235 no such raster,
// -51 with the diagnostics in the connection's extended error). Commits are DB_trans_def_commit's and rollbacks
// DB_trans_def_rollback's (none inside a user transaction). Requires: an open connection used by one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_raster_records.h"

struct _DB_StreamRecord;
struct _TZ_Registration;

extern "C" {

// Inserts the raster row (an empty description NULL) and commits. 0, -234, or the statement's code.
int DB_raster_def_insert(_DB_InstanceRecord* conn, _TZ_RasterRecord* raster);
// Deletes the raster's tiles, band objects, bands and row; commits with the commit flag. A raster id that does
// not exist deletes nothing. 0, a tile deletion's code, -51.
int DB_raster_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int commit);
// The raster of that id (a NULL description reads empty). 0, -235, -51.
int DB_raster_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                             int raster_id, _TZ_RasterRecord* raster);
// Highest raster_id of the raster table; 0 when it is empty.
int DB_raster_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value);
// *flag = 1 when two or more rows of the business and adds tables (client-form names) hold the raster id in
// their raster column, else 0.
int db_is_raster_multiply_used(_DB_InstanceRecord* conn, const char16_t* business_table, const char16_t* adds_table,
                               const char16_t* rowid_column, const char16_t* raster_column, int raster_id,
                               int* flag);

// A copy of raster from_id as raster to_id (its row, with the description), and, when band_count is above 0, of its
// bands from_bands[i] as to_bands[i] (ids the caller drew) with their band objects and every live tile, all
// committed together (DB_trans_def_commit). -235 when from_id does not exist, -233 when its bands are not those
// listed; -234 when to_id exists; -51 (the diagnostics in the extended error); the transaction rolled back on a
// failure (DB_trans_def_rollback).
int DB_raster_def_copy(_DB_InstanceRecord* conn, int rastercolumn_id, int from_id, int to_id, const int32_t* from_bands,
                       const int32_t* to_bands, int band_count);

// Updates of one raster follow one another: waits, at most db_lock_wait_seconds(), for the advisory lock of the
// raster (keyed by the raster column and raster id) and holds it. Inside a user transaction it is held until that
// transaction ends (nothing an update writes there is committed before it); outside one, where an update commits
// as it goes, until DB_raster_update_unlock. *held: 1 a lock to let go with DB_raster_update_unlock, 2 one the
// transaction's end lets go, 0 none. 0; -49 when the wait ran out or would deadlock; -409; -51 (the diagnostics in
// the extended error).
int DB_raster_update_lock(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int* held);
// Lets go a lock DB_raster_update_lock left held (held 1). 0, -409, -51.
int DB_raster_update_unlock(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id);

// Deletes, committing each, every raster that no business row (and with adds_too no adds-table row) holds.
int db_rastercolumn_delete_orphan_rasters(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const _TZ_RasterColumnRecord* rc, int adds_too);
}

#include <string>
#include <vector>

// The ids the first column of a query gives (one integer parameter when bind is not null), read whole so that
// work after it may commit. 0, -409, -51.
int db_raster_collect_ids(_DB_InstanceRecord* conn, const std::u16string& sql, const int* bind,
                          std::vector<int32_t>* ids);
// While it lives, raster deletions on the connection commit nothing of their own (they commit each raster and
// each batch of tiles outside a user transaction): they join the caller's transaction, so that rows and the
// rasters they held are committed or rolled back together, by the caller.
class DbRasterDeletesInCallerTransaction {
 public:
  explicit DbRasterDeletesInCallerTransaction(_DB_InstanceRecord* conn) : conn_(conn), saved_(conn->user_trans) {
    conn->user_trans = 1;
  }
  ~DbRasterDeletesInCallerTransaction() { conn_->user_trans = saved_; }
  DbRasterDeletesInCallerTransaction(const DbRasterDeletesInCallerTransaction&) = delete;
  DbRasterDeletesInCallerTransaction& operator=(const DbRasterDeletesInCallerTransaction&) = delete;

 private:
  _DB_InstanceRecord* conn_;
  int saved_;
};

// While it lives, outside a user transaction, nothing written on the connection commits on its own: neither the
// tile writer's periodic commits nor the batches of the range operations and tile deletions (they act as inside a
// user transaction, without its autocommit interval). An update's work then stands or falls whole: readers see the
// raster as it was until its caller commits, and a session killed on the way leaves nothing of it. Inside a user
// transaction it changes nothing: the user's rules stand.
class DbRasterWorkInOneTransaction {
 public:
  explicit DbRasterWorkInOneTransaction(_DB_InstanceRecord* conn)
      : conn_(conn), user_(conn->user_trans), interval_(conn->autocommit_interval) {
    if (user_ != 0) return;
    conn->user_trans = 1;
    conn->autocommit_interval = 0;
  }
  ~DbRasterWorkInOneTransaction() {
    conn_->user_trans = user_;
    conn_->autocommit_interval = interval_;
  }
  DbRasterWorkInOneTransaction(const DbRasterWorkInOneTransaction&) = delete;
  DbRasterWorkInOneTransaction& operator=(const DbRasterWorkInOneTransaction&) = delete;

 private:
  _DB_InstanceRecord* conn_;
  int user_, interval_;
};

// Outside a user transaction: commits what is open and starts the transaction of a piece of work, whose id goes
// to *xid (empty inside a user transaction, where there is none of the work's own). 0, -409, -51.
int db_raster_work_begin(_DB_InstanceRecord* conn, std::u16string* xid);
// Where that transaction stands: *state 1 committed (also when the server no longer knows it), 0 still open on
// this connection, -1 rolled back (or ended by the session's end). 0, -409, -51.
int db_raster_work_state(_DB_InstanceRecord* conn, const std::u16string& xid, int* state);

// Deletes, committing each, the rasters of the column that satisfy `filter` (a condition on the raster table's
// raster_id, with at most one integer parameter) and that no business row (adds_too: nor adds-table row) holds.
int db_raster_delete_unreferenced(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                  const _TZ_RasterColumnRecord* rc, bool adds_too, const std::u16string& filter,
                                  const int* bind);
