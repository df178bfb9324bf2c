// insert_stream.cpp: insert streams: the INSERT of a stream's columns into a table (or, for the rows of a state,
// into the registration's adds table), rows written one at a time or gathered into a parameter array that goes to
// the server as one COPY, the automatic-lock hook around the rows written, and after them the running extent,
// the auto-log ids and the commit rules.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "catalog/layer_rows.h"
#include "catalog/transactions.h"
#include "core/cli_record.h"
#include "core/column_describe.h"
#include "core/db_services.h"
#include "core/error_report.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/pending_extents.h"
#include "core/raw_statements.h"
#include "core/stmt_api.h"
#include "edit_values.h"
#include "features/edit_streams.h"
#include "features/raster_streams.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster_records.h"
#include "tze/tze_string.h"

namespace {

// The hook every insert preparation stores (process-wide; direct-connect sessions are threads).
std::atomic<DB_AutoLockFunc> g_feature_auto_lock{nullptr};

// Rows a buffered insert gathers before it writes them (fewer when they are large: see edit_size_buffers).
constexpr int kBatchRows = 10000;
// The first batch of a buffered load goes at this many rows and each next one at twice as many, up to the
// arrays' capacity: the server starts on the rows soon after they start coming, and later batches are few.
constexpr int kFirstBatchRows = 1000;

// The three columns of a deletes-table row, which need no describe.
bool is_deletes_insert(int registration_id, int count, char16_t** names) {
  static const char16_t* const kColumns[] = {u"tze_deletes_row_id", u"tze_state_id", u"deleted_at"};
  if (registration_id != 0 || count != 3) return false;
  for (int i = 0; i < 3; ++i)
    if (names[i] == nullptr || !db_name_equal(nullptr, names[i], kColumns[i])) return false;
  return true;
}

// Every buffered row carries the same state id.
void fill_state_ids(_DB_EditState* e) {
  if (e->state_id <= 0) return;
  EditBuffer& b = e->buffers.back();
  for (int r = 0; r < e->capacity; ++r) {
    std::memcpy(b.data.data() + b.stride * size_t(r), &e->state_id, 8);
    b.ind[size_t(r)] = 8;
  }
}

int size_arrays(_DB_EditState* e) {
  int status = edit_size_buffers(e, e->buffered ? kBatchRows : 1);
  if (status == 0) fill_state_ids(e);
  return status;
}

int prepare(_DB_StreamRecord* stream, _DB_EditState* e, const char16_t* table, const _TZ_Registration* reg,
            int count, char16_t** names, DB_AutoLockFunc hook) {
  _DB_InstanceRecord* conn = stream->conn;
  int status;
  if (e->state_id <= 0) {
    status = edit_set_table(stream, e, table, nullptr);
  } else {
    // The rows of a state go into the registration's adds table.
    char16_t adds[DB_SQL_NAME_LEN];
    status = edit_set_table(stream, e, nullptr, reg);
    if (status == 0) status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds);
    if (status == 0) e->table_sql = adds;
  }
  if (status != 0) return status;

  // The layer of the columns, its rights and whether the rows take automatic locks.
  stream->current_layer = nullptr;
  stream->attr.spatial_column[0] = 0;
  if (reg != nullptr && (reg->object_flags & TZ_REG_LAYER) != 0) {
    if ((status = edit_find_layer(stream, table, count, names)) != 0) return status;
    if (_DB_LayerRecord* layer = stream->current_layer) {
      if ((layer->privileges & 0x8) == 0) return TZE_NO_PERMISSIONS;
      e->skip_auto_lock = e->state_id > 0 || (reg->object_flags & TZ_REG_ROW_LOCKING) != 0 ||
                          (layer->eflags & (0x20000 | 0x100000)) != 0 || hook == nullptr;
    }
    db_set_auto_lock_func(hook);
  }
  e->hook = hook;
  // The raster column the rows name: its tiles go in through the stream's tile insert.
  if ((status = edit_raster_column(stream, table, reg, count, names, TZ_RASTER_PERM_INSERT)) != 0) return status;

  e->columns.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    EditColumn& c = e->columns[size_t(i)];
    if (names[i] == nullptr) return TZE_INVALID_POINTER;
    c.name = names[i];
    char16_t cdb[DB_NAME_DATABASE_LEN], cowner[DB_NAME_OWNER_LEN], ctable[DB_NAME_TABLE_LEN], column[DB_NAME_COLUMN_LEN];
    if ((status = db_parse_column_name(conn, names[i], stream->user, cdb, cowner, ctable, column)) != 0) return status;
    char16_t quoted[DB_SQL_NAME_LEN];
    if ((status = db_sql_identifier(conn, column, 1, quoted, std::size(quoted))) != 0) return status;
    c.sql = quoted;
  }
  if (!is_deletes_insert(e->registration_id, count, names) && (status = edit_describe_columns(stream, e)) != 0)
    return status;
  if ((status = edit_spatial_column(stream, e, false)) != 0) return status;

  e->sql = u"INSERT INTO " + e->table_sql + u" (";
  for (size_t i = 0; i < e->columns.size(); ++i) e->sql += (i ? u", " : u"") + e->columns[i].sql;
  if (e->state_id > 0) e->sql += u", tze_state_id";
  e->sql += u") VALUES (";
  const size_t markers = e->columns.size() + (e->state_id > 0 ? 1 : 0);
  for (size_t i = 0; i < markers; ++i) e->sql += i ? u", ?" : u"?";
  e->sql += u")";
  e->stmt.reset(new (std::nothrow) db::Statement(conn));
  if (e->stmt == nullptr) return TZE_OUT_OF_SVMEM;
  if ((status = e->stmt->prepare(e->sql)) != 0)
    return edit_statement_failed(stream, *e->stmt, "DB_stream_init_insert_table Prepare Error (%d).\n", status);
  stream->attr.column_count = int16_t(count);
  return 0;
}

_DB_EditState* insert_state(_DB_StreamRecord* stream) {
  _DB_EditState* e = stream != nullptr ? stream->edit : nullptr;
  return e != nullptr && e->operation == kEditInsert ? e : nullptr;
}

// Drops the first k gathered rows, which are written: the rows after them move to the front of the arrays, where
// the statement's bindings read them.
void drop_written(_DB_EditState* e, int k) {
  const int rest = e->pending - k;
  if (rest > 0) {
    for (EditBuffer& b : e->buffers) {
      std::memmove(b.data.data(), b.data.data() + b.stride * size_t(k), b.stride * size_t(rest));
      std::memmove(b.ind.data(), b.ind.data() + k, sizeof(SQLLEN) * size_t(rest));
    }
    std::move(e->extents.begin() + k, e->extents.begin() + e->pending, e->extents.begin());
    std::move(e->row_ids.begin() + k, e->row_ids.begin() + e->pending, e->row_ids.begin());
  }
  e->pending = rest;
}

// A row's failure keeps the rows before it: outside a user transaction they are committed with the failure,
// whose position tells the client where its load stopped; inside one they stay in it.
void keep_rows_before_failure(_DB_StreamRecord* stream) {
  if (int status = DB_trans_updt_commit(stream->conn))
    TZS_print_tzeerr(stream->conn->errlog, 1, "The rows before the failing row were not committed (%d).\n", status);
}

// The first n gathered rows under the automatic lock: the union of their areas when no other session's lock
// meets it; else the first half, and so on, so that a lock is refused only to a row whose own area meets another
// session's lock (the common load pays one lock call, and one lock row stands for the rows being written).
// *n becomes the rows the lock covers; *held whether a lock was taken. 0 or the refusal of the first row.
int lock_rows(_DB_StreamRecord* stream, _DB_EditState* e, int* n, HxSystemEnvelope* area, bool* held) {
  const _DB_ExtendedError before = stream->xerr;
  for (;;) {
    *area = edit_lock_area(stream, e, e->extents.data(), *n);
    // Rows without a shape cover no area: they take no automatic lock (an empty one would still meet another
    // session's lock on the whole layer).
    *held = area->minx <= area->maxx && area->miny <= area->maxy;
    int status = *held ? edit_call_hook(stream, e, *area, 1) : 0;
    if (status != TZE_LOCK_CONFLICT || *n == 1) {
      if (status != 0) *held = false;
      return status;
    }
    stream->xerr = before;
    *n /= 2;
  }
}

// The outcome of writing the first n rows of a batch (status: the statement's, its row statuses set): the lock
// over them goes, the rows written give their extents (the running one, and the layer's at the commit) and
// auto-log ids, and a failing row is placed and keeps the rows before it. Counts the n rows as handed on.
int settle_rows(_DB_StreamRecord* stream, _DB_EditState* e, int status, int n, const HxSystemEnvelope& area,
                bool held, const EditExtent* extents, const int32_t* row_ids) {
  int written = n;
  if (status != 0) {
    written = 0;
    while (n > 1 && written < n && e->statuses[size_t(written)] == SQL_PARAM_SUCCESS) ++written;
    edit_statement_failed(stream, *e->stmt, "DB_stream_execute_insert_table Execute Error (%d).\n", status);
    e->bound = false;  // the statement keeps its failure until it is bound again
  }
  // The lock goes after a failure too: the rows it covered are written or undone.
  int released = held ? edit_call_hook(stream, e, area, 0) : 0;
  if (status == 0) status = released;
  const bool row_failed = status != 0;
  if (row_failed) e->failed_row = e->rows_done + written + 1;
  int after = 0;
  const int32_t no_id = 0;
  for (int r = 0; r < written && after == 0; ++r) {
    const EditExtent& x = extents[size_t(r)];
    if (x.any) after = db_layer_update_extent(stream, x.xy, x.zm);
    if (after == 0) after = edit_autolog_ids(stream, &no_id, 1, &row_ids[size_t(r)], 1);
  }
  if (status == 0 && after != 0) {
    db_copy_dberrno_to_stream(stream->conn, stream);
    stream->xerr.code = after;
    status = after;
  }
  e->rows_done += n;
  if (row_failed) keep_rows_before_failure(stream);
  return status;
}

// The gathered rows after a failure are not written.
void discard_gathered(_DB_EditState* e) {
  e->rows_done += e->pending;
  e->pending = 0;
}

// The statement that writes the layers' extents in the commit of a batch of the first n gathered rows: the
// connection's pending extents and the rows' own.
std::string batch_extents_statement(_DB_StreamRecord* stream, const _DB_EditState* e, int n) {
  double rows[8];
  db_extent_reset(rows, 9.223372036854775808e18);
  for (int r = 0; r < n; ++r)
    if (const EditExtent& x = e->extents[size_t(r)]; x.any) db_extent_widen(rows, x.xy, x.zm);
  return db_pending_extents_statement(stream->conn, e->layer.layer_id, rows);
}

// A failure a settle kept: it is reported now, with the stream's error as the settle left it, and the rows
// gathered since (after the failing row) go.
int take_late_failure(_DB_StreamRecord* stream, _DB_EditState* e) {
  const int status = e->late_status;
  if (status == 0) return 0;
  e->late_status = 0;
  stream->xerr = e->late_xerr;
  discard_gathered(e);
  return status;
}

void edit_settle(_DB_StreamRecord* stream, _DB_EditState* e);

void settle_hook(void* stream) {
  auto* s = static_cast<_DB_StreamRecord*>(stream);
  if (s->edit != nullptr) edit_settle(s, s->edit);
}

// The failure of a commit sent with a batch's rows (its statement's diagnostics in `rec`), as the commit of
// db_transaction_commit answers it: the extents' statement refused (the routine's code), else -51 (or the lost
// connection's code), the connection's and the stream's extended error set.
int commit_failed(_DB_StreamRecord* stream, _DB_CliRecord* rec, int status, bool at_extents) {
  _DB_InstanceRecord* conn = stream->conn;
  if (at_extents && db_sqlstate_is(rec->original_sqlstate, kPendingExtentRefused)) {
    status = db_routine_result_code(conn, kLayerEditRefused, "tze.update_layer_extent");
    TZS_print_tzeerr(conn->errlog, 0, "the layers' extents could not be widened (%d): rolled back\n", status);
  } else if (status != TZE_DBMS_CONNECTION_LOST) {
    status = TZE_DBMS_ERROR;
  }
  db_copy_dberrno_to_stream(conn, stream);
  stream->xerr.code = status;
  return status;
}

// Rows gathered between two pumps of a batch in flight: its queued data reaches the server in step with the
// intake, at one system call per this many rows.
constexpr int kPumpRows = 32;

// Reads the outcome of the batch in flight, if any, and does what follows its rows; a failure is kept for the
// next write (late_status). The connection calls it through its settle hook.
void edit_settle(_DB_StreamRecord* stream, _DB_EditState* e) {
  if (e->flight.rows == 0) return;
  _DB_EditState::Flight f = std::move(e->flight);
  e->flight = {};
  const _DB_ExtendedError before = stream->xerr;
  int status = e->stmt->finish_array();
  const int tail = f.commits ? e->stmt->commit_tail_outcome() : -1;
  if (tail > 0) {
    // The rows went in and the transaction that held them was rolled back: what follows them is done as it is
    // before a commit that fails, and the failure is the commit's.
    status = commit_failed(stream, e->stmt->record(), status, f.writes_extents && tail == 1);
    e->bound = false;  // the statement keeps its failure until it is bound again
    settle_rows(stream, e, 0, f.rows, f.area, f.held, f.extents.data(), f.row_ids.data());
  } else {
    status = settle_rows(stream, e, status, f.rows, f.area, f.held, f.extents.data(), f.row_ids.data());
  }
  // The extents the rows gave went into the flight's commit, or went with its rollback.
  if (tail >= 0) db_pending_extents_drop(stream->conn);
  if (tail == 0) db_trace_count_commit(stream->conn);
  // Their room serves the next batch in flight.
  e->flight.extents.swap(f.extents);
  e->flight.row_ids.swap(f.row_ids);
  if (status != 0 && e->late_status == 0) {
    e->late_status = status;
    e->late_xerr = stream->xerr;
  }
  if (status != 0) stream->xerr = before;
}

// Writes the rows a buffered insert has gathered, under the automatic lock, and does what follows them (extent,
// auto-log ids); it commits nothing. A row that fails (refused by the server, or whose own area meets another
// session's lock) stops it: the rows before it are written and committed with the failure (outside a user
// transaction), it and those after it are not. 0 or the failure, which DB_stream_insert_failed_row then locates.
// The batch in flight is settled first, and its failure, if any, returned instead. With `defer`, the gathered rows,
// when they go through COPY, are sent without waiting for the server: the batch is then in flight, and its outcome
// is read when the stream or anything else next needs the connection (edit_settle). With `commits` too, a batch
// sent so carries the transaction's commit in its flight (the layers' pending extents and this batch's, then
// COMMIT: flight.commits); the caller commits when it was not.
int edit_write_gathered(_DB_StreamRecord* stream, _DB_EditState* e, bool defer = false, bool commits = false) {
  // The batch's data is made while the server still takes the one in flight, so that the next goes as soon as
  // that one's outcome is read.
  if (defer && e->flight.rows > 0 && e->pending > 1 && e->bound) e->stmt->encode_ahead(size_t(e->pending));
  edit_settle(stream, e);
  int status = take_late_failure(stream, e);
  while (status == 0 && e->pending > 0) {
    if (!e->bound) edit_bind_buffers(e);
    int n = e->pending;
    HxSystemEnvelope area;
    bool held = false;
    status = lock_rows(stream, e, &n, &area, &held);
    if (status != 0) {
      // The first row's own area meets another session's lock: the rows before it are kept.
      e->failed_row = e->rows_done + 1;
      keep_rows_before_failure(stream);
      discard_gathered(e);
      break;
    }
    if (defer && n == e->pending && n > 1) {
      bool sent = false;
      std::string tail;
      if (commits) tail = batch_extents_statement(stream, e, n);
      status = e->stmt->execute_array_deferred(size_t(n), settle_hook, stream, &sent, commits ? tail.c_str() : nullptr);
      if (sent) {
        // The batch's rows leave the arrays; what they give waits for the outcome.
        e->flight.rows = n;
        e->flight.area = area;
        e->flight.held = held;
        e->flight.commits = commits;
        e->flight.writes_extents = !tail.empty();
        e->flight.extents.swap(e->extents);
        e->flight.row_ids.swap(e->row_ids);
        e->extents.resize(e->flight.extents.size());
        e->row_ids.resize(e->flight.row_ids.size());
        e->pending = 0;
        if (!commits) db_conn_keep_transaction(stream->conn->primary.hdbc);
        return 0;
      }
    } else {
      status = n == 1 ? e->stmt->execute() : e->stmt->execute_array(size_t(n));
    }
    status = settle_rows(stream, e, status, n, area, held, e->extents.data(), e->row_ids.data());
    if (status != 0) {
      e->pending -= n;
      discard_gathered(e);
      break;
    }
    drop_written(e, n);
    // Written rows wait for their commit point: a request's end leaves their transaction open.
    db_conn_keep_transaction(stream->conn->primary.hdbc);
  }
  // Rows encoded ahead and not written (discarded after a failure) must not be sent.
  if (e->stmt != nullptr) e->stmt->encode_ahead(0);
  return status;
}

// The insert stream's part before its state goes (the state's before_drop): a batch in flight is read, and at
// the stream's close the gathered rows are written first.
void before_drop(_DB_StreamRecord* stream, _DB_EditState* e, bool closing) {
  if (closing && (e->pending > 0 || e->flight.rows > 0 || e->late_status != 0)) {
    int status = edit_write_gathered(stream, e);
    if (status != 0 && stream->conn != nullptr)
      TZS_print_tzeerr(stream->conn->errlog, 1, "DB_stream_close: the gathered rows were not written (%d).\n", status);
  }
  edit_settle(stream, e);
}

}  // namespace

extern "C" {

void db_set_auto_lock_func(DB_AutoLockFunc hook) { g_feature_auto_lock.store(hook); }
DB_AutoLockFunc db_get_auto_lock_func(void) { return g_feature_auto_lock.load(); }

int DB_stream_init_insert_table(_DB_StreamRecord* stream, const char16_t* table, const _TZ_Registration* reg,
                                int32_t state_id_high, int32_t state_id_low, int16_t count, char16_t** names,
                                DB_AutoLockFunc hook) {
  if (stream == nullptr || stream->conn == nullptr || table == nullptr || names == nullptr || count <= 0)
    return TZE_INVALID_POINTER;
  DB_stream_clear_xerr(stream);
  edit_state_drop(stream);
  _DB_EditState* e = edit_state(stream);
  if (e == nullptr) return TZE_OUT_OF_SVMEM;
  e->operation = kEditInsert;
  e->before_drop = before_drop;
  e->state_id = int64_t(uint64_t(uint32_t(state_id_high)) << 32 | uint32_t(state_id_low));
  if (reg != nullptr) {
    e->registration_id = reg->registration_id;
    e->registration_flags = reg->object_flags;
    e->rowid_column = reg->rowid_column;
  }
  int status = prepare(stream, e, table, reg, count, names, hook);
  if (status != 0) edit_state_drop(stream);
  return status;
}

int DB_stream_init_array_insert(_DB_StreamRecord* stream, int16_t count, _DB_ColumnDefinition* defs, int buffered) {
  _DB_EditState* e = insert_state(stream);
  if (e == nullptr) return TZE_OUT_OF_CONTEXT;
  if (e->ready) return 0;
  if (defs == nullptr || size_t(count) != e->columns.size()) return TZE_INVALID_PARAM_VALUE;
  e->buffers.assign(e->columns.size() + (e->state_id > 0 ? 1 : 0), EditBuffer{});
  for (size_t i = 0; i < e->columns.size(); ++i) {
    EditColumn& c = e->columns[i];
    c.type = edit_column_type(defs[i].type);
    c.size = defs[i].size;
    if (int status = edit_buffer_layout(stream, c, &e->buffers[i], "DB_stream_init_array_insert")) return status;
  }
  if (e->state_id > 0) {
    EditBuffer& b = e->buffers.back();
    b.c_type = SQL_C_SBIGINT, b.sql_type = SQL_BIGINT, b.stride = 8;
  }
  e->buffered = buffered != 0;
  e->batch_rows = kFirstBatchRows;
  e->row.clear();
  if (int status = size_arrays(e)) return status;
  e->ready = true;
  return 0;
}

int DB_stream_execute_insert_table(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                                   int commit_now, int autolog) {
  _DB_EditState* e = insert_state(stream);
  if (e == nullptr || !e->ready) return TZE_OUT_OF_CONTEXT;
  DB_stream_clear_xerr(stream);
  ++e->rows_seen;
  int status = edit_autolog_on(stream, e, autolog, true);
  EditExtent extent;
  if (status == 0) status = edit_convert_row(stream, e, indicators, values, &extent);
  if (status != 0) {
    // The rows gathered before this one come first; then this one fails.
    _DB_ExtendedError refusal = stream->xerr;
    if (int earlier = edit_write_gathered(stream, e)) return earlier;
    stream->xerr = refusal;
    e->failed_row = e->rows_seen;
    e->rows_done = e->rows_seen;
    keep_rows_before_failure(stream);
    return status;
  }
  if (!edit_row_fits(e, e->pending)) {
    if ((status = edit_write_gathered(stream, e)) != 0) return status;
    if (!edit_row_fits(e, 0) && (status = size_arrays(e)) != 0) return status;
  }
  // A batch in flight that failed meanwhile (settled by another use of the connection) stops the load here.
  if ((status = take_late_failure(stream, e)) != 0) return status;
  const int k = e->pending++;
  edit_put_row(e, k);
  e->extents[size_t(k)] = extent;
  e->row_ids[size_t(k)] = edit_row_id_value(e, indicators, values, e->autolog_rowid);
  if (e->flight.rows > 0 && e->pending % kPumpRows == 0) e->stmt->pump();
  // A row that completes the connection's autocommit interval ends the batch and commits with it. So a buffered
  // load commits there, at the flush and at the close, never where a batch merely fills up (a full batch is
  // written inside the open transaction).
  _DB_InstanceRecord* conn = stream->conn;
  const bool due = !e->commit_deferred && db_auto_commit_buffers(conn) == 1;
  const int batch = e->batch_rows > 0 ? std::min(e->batch_rows, e->capacity) : e->capacity;
  if (e->buffered && !due && e->pending < batch) return 0;
  e->batch_rows = std::min(e->batch_rows, kBatchRows / 2) * 2;
  // A batch goes without waiting for the server: the next rows are taken in while it writes this one, and its
  // outcome is read at the next batch, the flush, the close, a commit or another use of the connection. One that
  // ends at a commit point carries the commit in its flight, except on an auto-log stream (its ids are written
  // when the rows' outcome is known, so its commit waits for them).
  const bool commit_in_flight = e->buffered && due && stream->auto_log_flags <= 0;
  if ((status = edit_write_gathered(stream, e, e->buffered && (!due || commit_in_flight), commit_in_flight)) != 0)
    return status;
  if (!e->buffered && commit_now) status = DB_trans_auto_commit_control(conn);
  if (status == 0 && due && !e->flight.commits) status = db_transaction_commit(conn);
  if (status != 0) {
    db_copy_dberrno_to_stream(conn, stream);
    stream->xerr.code = status;
  }
  return status;
}

int DB_stream_flush_buffered_inserts(_DB_StreamRecord* stream) {
  if (stream == nullptr || stream->conn == nullptr) return TZE_INVALID_POINTER;
  if (_DB_EditState* e = insert_state(stream)) {
    if (int status = edit_write_gathered(stream, e)) return status;
  }
  return DB_trans_auto_commit_control(stream->conn);
}

int DB_stream_discard_buffered_inserts(_DB_StreamRecord* stream) {
  if (stream == nullptr) return TZE_INVALID_POINTER;
  if (_DB_EditState* e = insert_state(stream)) {
    edit_settle(stream, e);
    e->late_status = 0;
    discard_gathered(e);
  }
  return 0;
}

int DB_stream_insert_failed_row(_DB_StreamRecord* stream, int* position) {
  if (stream == nullptr || position == nullptr) return TZE_INVALID_POINTER;
  _DB_EditState* e = insert_state(stream);
  *position = e != nullptr ? int(e->failed_row) : 0;
  return 0;
}

}  // extern "C"
