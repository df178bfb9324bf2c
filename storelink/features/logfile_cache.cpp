// logfile_cache.cpp: opening and closing log files on the open-log list (logfile_common.cpp) and the buffered
// id writes: id lists in and out (100 ids per array statement), counts and ids chosen by a query.
// Each entry writes through its own statement on its own table, so buffers never mix log files.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/error_report.h"
#include "logfile_internal.h"
#include "tze/tze_errors.h"

namespace {

// Clearing the pointer matters as much as freeing the statement: writer() and flush_add() read a
// null insert_stmt as a log file that is not open for writing. Calling it again is harmless,
// because deleting null does nothing.
void drop_insert(_DB_LogfileCacheRecord* e) {
  delete e->insert_stmt;
  e->insert_stmt = nullptr;
}

// A failed flush: the failing statement goes with the insert, the entry keeps the error.
int fail_flush(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e, db::Statement** failed) {
  // The error record belongs to the statement, so it is copied to the connection before the
  // statement is deleted.
  db_cli_set_xerr(conn, (*failed)->record());
  delete *failed;
  *failed = nullptr;
  e->last_error = TZE_DBMS_ERROR;
  // When the failed statement was the insert, it is already null here and this does nothing. When
  // it was the delete, this drops the insert too, so later writes through the descriptor get
  // TZE_LOG_NOT_OPEN until the log file is opened again.
  drop_insert(e);
  lf_rollback(conn, true);
  return TZE_DBMS_ERROR;
}

// Prepares a held array statement on the secondary connection over the entry's id buffers: the data ids
// (unless the table is the log file's own) and the row ids, bound in that order. 0, -12, or -51 with the
// extended error filled (the caller rolls back).
int prepare_array(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e, const std::u16string& sql,
                  db::Statement** out) {
  // The unique_ptr frees the statement on the early returns; `out` is set only on success, so the
  // entry never holds a half-prepared statement.
  auto st = std::unique_ptr<db::Statement>(new (std::nothrow) db::Statement(conn, db::On::Secondary));
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  st->prepare(sql);
  // The order must match the markers in both texts that use it: VALUES (logfile_data_id,
  // tze_row_id) in the insert, and logfile_data_id before tze_row_id in the update's WHERE. A log
  // file with its own table has a single marker, the row id.
  if (!lf_own_table(e->record)) st->bind_buffer(SQL_C_SLONG, SQL_INTEGER, 0, e->data_ids, 0, e->data_indicators);
  st->bind_buffer(SQL_C_SLONG, SQL_INTEGER, 0, e->row_ids, 0, e->indicators);
  if (st->status() != 0) return TZE_DBMS_ERROR;
  *out = st.release();
  return 0;
}

// Builds the entry's insert, replacing one it may still hold. The table name is resolved before
// the old insert is dropped, so an empty name leaves the entry as it was. Only TZE_DBMS_ERROR is
// logged and rolled back here; running out of memory is returned as it is.
int prepare_insert(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e) {
  std::u16string table = lf_data_table(conn, e->record);
  if (table.empty()) return TZE_INVALID_PARAM_VALUE;
  drop_insert(e);
  bool own = lf_own_table(e->record);
  std::u16string sql = u"INSERT INTO " + table +
                       (own ? u" (tze_row_id) VALUES (?)" : u" (logfile_data_id, tze_row_id) VALUES (?, ?)");
  int st = prepare_array(conn, e, sql, &e->insert_stmt);
  if (st == TZE_DBMS_ERROR) {
    TZS_print_tzeerr(conn->errlog, 1, "S_set_logdata_insert_9x: %d, %U\nS_set_logdata_insert_9x: %U\n",
                     conn->xerr.native_code, conn->xerr.detail, conn->xerr.message);
    lf_rollback(conn, true);
  }
  return st;
}

// Runs the held statement once for the first `buffered` slots of the id arrays and commits on the
// secondary connection. Each batch is therefore its own transaction: when a later batch fails, the
// earlier ones stay written. `buffered` is left for the caller to reset.
int run_array(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e, db::Statement* st) {
  // An indicator of 0 marks the slot's integer as a value, not NULL.
  for (int i = 0; i < e->buffered; ++i) e->indicators[i] = e->data_indicators[i] = 0;
  int status = st->execute_array(size_t(e->buffered));
  if (status == 0) status = lf_commit(conn, true);
  return status;
}

// Writes pending added ids. The one buffer serves both adds and deletes, with buffer_holds_deletes
// telling which; when it holds deletes this returns 0 and leaves them to flush_delete().
int flush_add(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e) {
  if (e == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (e->mode == TZ_LOG_READ) return TZE_NOT_READY;
  if (e->insert_stmt == nullptr) return TZE_LOG_NOT_OPEN;
  if (e->buffer_holds_deletes) return 0;
  if (e->buffered > 0) {
    if (run_array(conn, e, e->insert_stmt) != 0) return fail_flush(conn, e, &e->insert_stmt);
    e->buffered = 0;
  }
  e->last_error = 0;
  return 0;
}

// The counterpart of flush_add(): it returns 0 unless the buffer holds deletes. After success the
// flag is cleared as well as the count, so the empty buffer is ready for adds.
int flush_delete(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e) {
  if (e == nullptr) return TZE_INVALID_PARAM_VALUE;
  if (e->mode == TZ_LOG_READ) return TZE_NOT_READY;
  if (!e->buffer_holds_deletes) return 0;
  if (e->delete_stmt == nullptr) return TZE_LOG_NOT_OPEN;
  if (e->buffered > 0) {
    if (run_array(conn, e, e->delete_stmt) != 0) {
      // Cleared before the failure is handled, so the entry no longer says that its buffer holds
      // deletes once the statement for them is gone.
      e->buffer_holds_deletes = 0;
      return fail_flush(conn, e, &e->delete_stmt);
    }
  }
  e->buffered = 0;
  e->last_error = 0;
  e->buffer_holds_deletes = 0;
  return 0;
}

// The writer's checks shared by the id-list entry points.
int writer(_DB_InstanceRecord* conn, int descriptor, _DB_LogfileCacheRecord** out) {
  if (int st = lf_ready(conn)) return st;
  _DB_LogfileCacheRecord* e = descriptor > 0 ? lf_cache_by_descriptor(conn, descriptor) : nullptr;
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  if (e->mode == TZ_LOG_READ) return TZE_NOT_READY;
  // An entry open for writing loses its insert when a flush fails, so this check also stops writes
  // after such a failure.
  if (e->insert_stmt == nullptr) return TZE_LOG_NOT_OPEN;
  *out = e;
  return 0;
}

// The checks of the id-list entry points: log files started, an id array, a descriptor open for writing.
int id_list_writer(_DB_InstanceRecord* conn, int descriptor, const int32_t* ids, int n,
                   _DB_LogfileCacheRecord** out) {
  db_clear_tze_error(conn);
  // writer() makes this check again; doing it here first lets a connection without started log
  // files report that before any fault in the arguments.
  if (int st = lf_ready(conn)) return st;
  if (ids == nullptr || n < 0) return TZE_INVALID_PARAM_VALUE;
  return writer(conn, descriptor, out);
}

// Pending deletes go out first, because the buffer may hold only one kind. Full buffers are
// written at once and the rest waits for a later flush: with 100 slots and an empty buffer, 250
// positive ids cause two flushes and leave 50 pending. The entry must have passed writer().
int add_ids(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e, const int32_t* ids, size_t n) {
  if (int st = flush_delete(conn, e)) return st;
  for (size_t i = 0; i < n; ++i) {
    // Ids of zero or less are skipped without an error. Counting and reading select tze_row_id >
    // 0, and -1 marks a removed row in a log file's own table.
    if (ids[i] <= 0) continue;
    e->row_ids[e->buffered] = ids[i];
    e->data_ids[e->buffered] = e->record.logfile_data_id;
    e->buffered++;
    e->ids_handled++;
    if (e->buffered == LF_BUFFER_IDS)
      if (int st = flush_add(conn, e)) return st;
  }
  e->last_error = 0;
  return 0;
}

}  // namespace

// At most one of the two calls writes, since the buffer holds either adds or deletes; the other
// finds nothing of its kind and returns 0.
int lf_flush(_DB_InstanceRecord* conn, _DB_LogfileCacheRecord* e) {
  if (int st = flush_add(conn, e)) return st;
  return flush_delete(conn, e);
}

// Counts what the table holds, so ids still in a buffer are missed unless the caller flushes
// first, as DB_log_count() does. An id stored twice counts once. Removed ids drop out either way:
// their row id is -1 in an own table, and their data id no longer matches in a shared one.
int lf_count_record(_DB_InstanceRecord* conn, const _TZ_LogInfo& rec, int* count) {
  *count = 0;
  std::u16string table = lf_data_table(conn, rec);
  if (table.empty()) return TZE_INVALID_PARAM_VALUE;
  {
    db::Statement st(conn, db::On::Secondary);
    std::u16string sql = u"SELECT count(DISTINCT tze_row_id) FROM " + table + u" WHERE tze_row_id > 0";
    if (!lf_own_table(rec)) sql += u" AND logfile_data_id = ?";
    st.prepare(sql);
    if (!lf_own_table(rec)) st.bind(int32_t(rec.logfile_data_id));
    int status = st.fetch_one();
    if (status != 0 && status != TZE_FINISHED) {
      lf_rollback(conn, true);
      return status;
    }
    *count = status == 0 ? st.int32(1) : 0;
  }
  return lf_commit(conn, true);
}

extern "C" {

// Looks the name up in the catalogue, applies the rules of the mode, then reuses a closed cache
// entry or adds one, and prepares the insert unless the mode is read. On success `info` holds the
// stored record and `descriptor` the entry's number; on failure the descriptor stays 0.
int DB_log_open(_DB_InstanceRecord* conn, _TZ_LogInfo* info, int mode, int* descriptor) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (descriptor == nullptr) return TZE_INVALID_POINTER;
  *descriptor = 0;
  if (info == nullptr) return TZE_INVALID_POINTER;
  if (mode < TZ_LOG_READ || mode > TZ_LOG_CREATE) return TZE_INVALID_PARAM_VALUE;
  LfName n;
  if (lf_parse_name(conn, info->name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  bool owner_ok = lf_owner_rule(conn, n.owner);
  _TZ_LogInfo stored{};
  int found = DB_log_get_by_name(conn, info->name, &stored);
  // A missing log file is not yet an error here: write and create modes make it, while read and
  // append return this code below.
  if (found != 0 && found != TZE_LOG_NOEXIST) return found;
  if (found == 0) {
    if (info->target[0] != 0 && stored.target[0] != 0 && !lf_same_table(conn, info->target, stored.target))
      return TZE_LOG_EXISTS;
  }
  auto registration_check = [&]() {
    // A record that names neither a table nor a registration reopens the log file for its own table.
    if (info->registration_id == 0 && info->target[0] == 0) return 0;
    if (info->registration_id == 0) {
      _TZ_Registration reg{};
      int st = lf_registration_by_name(conn, lf_str(info->target), &reg);
      if (st != 0) return st;
      if (reg.registration_id == 0) return int(TZE_TABLE_NOEXIST);
      // The id found by table name is put in the caller's record, so a target given only by name
      // is compared with the stored registration in the same way as one given by id.
      info->registration_id = reg.registration_id;
    }
    if (info->registration_id != stored.registration_id) return int(TZE_LAYER_MISMATCH);
    return 0;
  };
  int st = 0;
  switch (mode) {
    case TZ_LOG_READ:
      if (found != 0) return found;
      break;
    // Write mode creates a missing log file and empties an existing one. The registration check
    // comes before lf_truncate(), so a mismatch leaves the stored ids untouched.
    case TZ_LOG_WRITE:
      if (!owner_ok) return TZE_NOT_READY;
      if (found != 0) {
        st = DB_log_create(conn, info);
        if (st != 0) return st;
        found = DB_log_get_by_name(conn, info->name, &stored);
        if (found != 0) return found;
      } else {
        if ((st = registration_check()) != 0) return st;
        if ((st = lf_truncate(conn, n.owner, &stored)) != 0) return st;
      }
      break;
    case TZ_LOG_APPEND:
      if (found != 0) return found;
      if (!owner_ok) return TZE_NOT_READY;
      if ((st = registration_check()) != 0) return st;
      break;
    default:
      if (found == 0) return TZE_LOG_EXISTS;
      if (!owner_ok) return TZE_NOT_READY;
      if ((st = DB_log_create(conn, info)) != 0) return st;
      found = DB_log_get_by_name(conn, info->name, &stored);
      if (found != 0) return found;
      break;
  }
  // The caller's target is saved before the stored record overwrites `info`, and put back only
  // when the stored record has none.
  std::u16string target = lf_str(info->target);
  *info = stored;
  if (info->target[0] == 0) lf_copy(info->target, TZ_LOGNAME_LEN, target);
  _DB_LogfileCacheRecord* reopened = nullptr;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    if (e->deleted) continue;
    LfName en;
    if (lf_parse_name(conn, e->record.name, u"", &en) != 0 || en.owner != n.owner || en.name != n.name) continue;
    // An entry still open under this name refuses a second opening in any writing mode. For a
    // reader, a writer's buffer is flushed first, so that the ids added so far are in the table
    // when the reader selects them.
    if (e->open) {
      if (mode != TZ_LOG_READ) return TZE_LOG_IO_ERROR;
      if (e->mode != TZ_LOG_READ)
        if ((st = lf_flush(conn, e)) != 0) return st;
    } else if (reopened == nullptr) {
      reopened = e;
    }
  }
  _DB_LogfileCacheRecord* e = reopened;
  if (e != nullptr) {
    e->mode = mode;
    e->open = 1;
    const int kept = TZ_LOG_NEEDS_ROWID | TZ_LOG_LAYER | TZ_LOG_NAMED_COLUMN;
    // The three bits in `kept` come from the stored record and the rest stay as the entry had
    // them. For example, TZ_LOG_LAYER set in the entry but not in the catalogue is cleared, while
    // the entry's TZ_LOG_SESSION is not affected.
    e->record.flags = (e->record.flags & ~kept) | (info->flags & kept);
    if (info->target[0] != 0) lf_copy(e->record.target, TZ_LOGNAME_LEN, lf_str(info->target));
    *info = e->record;
  } else {
    e = lf_cache_add(conn, *info, mode, 1);
    if (e == nullptr) return TZE_OUT_OF_SVMEM;
  }
  if (mode != TZ_LOG_READ) {
    st = prepare_insert(conn, e);
    if (st != 0) {
      e->open = 0;
      // Only an entry added by this call is freed. A reused one was in the list before and stays
      // there, closed.
      if (e != reopened) lf_cache_unlink_free(conn, e);
      return st;
    }
  }
  *descriptor = e->descriptor;
  return 0;
}

// Flushes, then releases the entry's statements, buffers and read ids whether or not the flush
// worked; the flush's status is returned at the end. The descriptor is closed even when an error
// comes back.
int DB_log_close(_DB_InstanceRecord* conn, int descriptor) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  _DB_LogfileCacheRecord* e = lf_cache_by_descriptor(conn, descriptor);
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  int st = e->mode != TZ_LOG_READ && e->insert_stmt != nullptr ? lf_flush(conn, e) : 0;
  drop_insert(e);
  delete e->delete_stmt;
  e->delete_stmt = nullptr;
  // A reader keeps its last page size in this field, so it must be zero before the entry can be
  // reused for writing.
  e->buffered = 0;
  e->buffer_holds_deletes = 0;
  e->open = 0;
  delete e->read_ids;
  e->read_ids = nullptr;
  e->read_pos = 0;
  e->last_error = 0;
  bool other = false;
  for (auto* o = lf_state(conn)->cache; o != nullptr; o = o->next)
    if (o != e && o->record.logfile_id == e->record.logfile_id) other = true;
  bool kept_storage = (e->record.flags & (TZ_LOG_STANDALONE | TZ_LOG_SESSION)) != 0;
  // A standalone or session log file keeps its closed entry for DB_log_open() to reuse, unless
  // another entry has the same logfile_id. In the other cases the entry is freed here and must not
  // be touched afterwards.
  if (other || !kept_storage) lf_cache_unlink_free(conn, e);
  return st;
}

int DB_log_add_id_list(_DB_InstanceRecord* conn, int descriptor, const int32_t* ids, int n) {
  _DB_LogfileCacheRecord* e = nullptr;
  if (int st = id_list_writer(conn, descriptor, ids, n, &e)) return st;
  if (n == 0) return 0;
  return add_ids(conn, e, ids, size_t(n));
}

int DB_log_delete_id_list(_DB_InstanceRecord* conn, int descriptor, const int32_t* ids, int n) {
  _DB_LogfileCacheRecord* e = nullptr;
  if (int st = id_list_writer(conn, descriptor, ids, n, &e)) return st;
  if (n == 0) return 0;
  // Pending adds must reach the table first: an id added and then removed would otherwise not be
  // there for the update to mark. It also empties the buffer for the deletes.
  if (int st = flush_add(conn, e)) return st;
  // Prepared at the first removal and held for later calls, until a failed flush or the close
  // drops it.
  if (e->delete_stmt == nullptr) {
    std::u16string table = lf_data_table(conn, e->record);
    if (table.empty()) return TZE_INVALID_PARAM_VALUE;
    // Removed ids are marked, not deleted; the orphan purge or the next emptying takes them.
    const char16_t* mark = lf_own_table(e->record)
                               ? u" SET tze_row_id = -1 WHERE tze_row_id = ?"
                               : u" SET logfile_data_id = -1 WHERE logfile_data_id = ? AND tze_row_id = ?";
    std::u16string sql = u"UPDATE " + table + mark;
    if (int st = prepare_array(conn, e, sql, &e->delete_stmt); st != 0) {
      if (st == TZE_OUT_OF_SVMEM) return st;
      e->last_error = TZE_DBMS_ERROR;
      lf_rollback(conn, true);
      return TZE_DBMS_ERROR;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (ids[i] <= 0) continue;
    // Set for each id and not once before the loop, because flush_delete() clears it whenever a
    // full buffer is written. A list without positive ids leaves the flag alone.
    e->buffer_holds_deletes = 1;
    e->data_ids[e->buffered] = e->record.logfile_data_id;
    e->row_ids[e->buffered++] = ids[i];
    e->ids_handled++;
    if (e->buffered == LF_BUFFER_IDS)
      if (int st = flush_delete(conn, e)) return st;
  }
  e->last_error = 0;
  return lf_commit(conn, true);
}

int DB_log_get_id_list(_DB_InstanceRecord* conn, int descriptor, int n, int32_t* ids, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (ids == nullptr || count == nullptr || n < 1) return TZE_INVALID_PARAM_VALUE;
  _DB_LogfileCacheRecord* e = descriptor > 0 ? lf_cache_by_descriptor(conn, descriptor) : nullptr;
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  if (e->mode != TZ_LOG_READ) return TZE_NOT_READY;
  *count = 0;
  // Both a failure and the end of the list stay with the entry: later calls return the same code
  // with a count of 0 until the log file is closed and opened again.
  if (e->last_error != 0) return e->last_error;
  if (e->read_ids == nullptr) {
    // The secondary connection reads whole results at execute, so the ids are taken at once and served
    // from here: no cursor has to live across the commits of other log files.
    std::u16string table = lf_data_table(conn, e->record);
    if (table.empty()) return TZE_INVALID_PARAM_VALUE;
    auto ids_read = std::unique_ptr<std::vector<int32_t>>(new (std::nothrow) std::vector<int32_t>());
    if (ids_read == nullptr) return TZE_OUT_OF_SVMEM;
    int st = 0;
    {
      db::Statement q(conn, db::On::Secondary);
      std::u16string sql = u"SELECT DISTINCT tze_row_id FROM " + table + u" WHERE tze_row_id > 0";
      if (!lf_own_table(e->record)) sql += u" AND logfile_data_id = ?";
      q.prepare(sql + u" ORDER BY tze_row_id");
      if (!lf_own_table(e->record)) q.bind(int32_t(e->record.logfile_data_id));
      st = q.for_each_row([&] {
        ids_read->push_back(q.int32(1));
        return 0;
      });
    }
    if (st != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_log_get_id_list: %d, %U\nDB_log_get_id_list: %U\n",
                       conn->xerr.native_code, conn->xerr.detail, conn->xerr.message);
      lf_rollback(conn, true);
      e->last_error = TZE_DBMS_ERROR;
      return TZE_DBMS_ERROR;
    }
    lf_commit(conn, true);
    // Kept only after a complete read, so a failed query leaves no partial list behind. Ids
    // written after this point are not seen through this descriptor.
    e->read_ids = ids_read.release();
    e->read_pos = 0;
  }
  while (*count < n && e->read_pos < e->read_ids->size()) ids[(*count)++] = (*e->read_ids)[e->read_pos++];
  e->ids_handled += *count;
  // For a reader this is the size of the last page, not a number of pending writes.
  e->buffered = *count;
  // The end is reported only with a page that is not full, and that page may still carry ids. Five
  // ids read two at a time give 2, 2, then 1 with TZE_FINISHED; four give 2, 2, then 0 with
  // TZE_FINISHED. Callers must use `count` even then.
  e->last_error = e->read_pos >= e->read_ids->size() && *count < n ? TZE_FINISHED : 0;
  return e->last_error;
}

int DB_log_count(_DB_InstanceRecord* conn, _TZ_LogInfo* info, int* count) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  if (info == nullptr || count == nullptr) return TZE_INVALID_PARAM_VALUE;
  *count = 0;
  LfName n;
  if (lf_parse_name(conn, info->name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  const _TZ_LogInfo* rec = info;
  // Open writers of this log file are flushed so that their buffered ids are counted. A cached
  // record takes the place of the caller's in building the query.
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    if (e->deleted || e->record.logfile_id != info->logfile_id) continue;
    if (e->open && e->mode != TZ_LOG_READ && e->insert_stmt != nullptr)
      if (int st = lf_flush(conn, e)) return st;
    rec = &e->record;
  }
  return lf_count_record(conn, *rec, count);
}

// Runs the client's query, collects the ids and adds them through the same buffer as the id lists.
// Without a column the registration's row id column is used; without a table list the entry's
// target table. The two unnamed pointers are not used.
int db_log_add_user_ids_by_query(_DB_InstanceRecord* conn, int descriptor, const char16_t* column, const void*,
                                 const char16_t* tables, const char16_t* where, const void*) {
  db_clear_tze_error(conn);
  _DB_LogfileCacheRecord* e = nullptr;
  if (int st = writer(conn, descriptor, &e)) return st;
  // The column and the target table become quoted identifiers; the table list and the where clause are
  // the client's query text, as in a query stream.
  std::u16string col = lf_str(column);
  if (col.empty()) col = lf_str(e->record.registration.rowid_column);
  if (col.empty()) return TZE_NO_ROWID_COLUMN;
  std::u16string qcol;
  size_t start = 0;
  while (true) {
    // A dotted column is checked and quoted part by part: roads.objectid becomes two quoted
    // identifiers joined by a dot, not one name containing a dot.
    size_t dot = col.find(u'.', start);
    std::u16string part = col.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start);
    if (!lf_is_identifier(part)) return TZE_INVALID_PARAM_VALUE;
    qcol += (qcol.empty() ? u"" : u".") + db_sql_quote(db_name_exact(conn, part));
    if (dot == std::u16string::npos) break;
    start = dot + 1;
  }
  LfName t;
  bool have_target = lf_parse_name(conn, e->record.target, u"", &t) == 0 && lf_is_identifier(t.name);
  std::u16string target = have_target ? db_sql_quote(t.owner) + u"." + db_sql_quote(t.name) : std::u16string();
  std::u16string from;
  if (tables != nullptr && tables[0] != 0) {
    from = tables;
    // Among several tables the column is the target table's.
    if (col.find(u'.') == std::u16string::npos && have_target) qcol = target + u"." + qcol;
  } else {
    if (!have_target) return TZE_INVALID_PARAM_VALUE;
    from = target;
  }
  std::u16string sql = u"SELECT DISTINCT " + qcol + u" FROM " + from;
  if (where != nullptr && where[0] != 0) sql += u" WHERE " + std::u16string(where);
  std::vector<int32_t> ids;
  int st = 0;
  {
    // The primary connection sees the user's uncommitted rows. The column is the client's, of any type: its
    // text is read as a number.
    db::Statement q(conn);
    q.prepare(sql);
    st = q.for_each_row([&] {
      ids.push_back(lf_to_int(q.text(1)));
      return 0;
    });
  }
  if (st != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_log_execute_bound_stmt: (\"%U\")\nS_log_execute_bound_stmt: Execute error (%d, %U)\nS_log_execute_bound_stmt: %U\n",
                     sql.c_str(), conn->xerr.native_code, conn->xerr.detail, conn->xerr.message);
    // No rollback is done here: the query ran on the primary connection, in the user's own
    // transaction.
    return st;
  }
  if (ids.empty()) return 0;
  if ((st = add_ids(conn, e, ids.data(), ids.size())) != 0) return st;
  // Unlike DB_log_add_id_list(), nothing stays buffered: the last partial batch is written before
  // returning.
  return flush_add(conn, e);
}

int db_log_delete_ids(_DB_InstanceRecord* conn, int descriptor) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  _DB_LogfileCacheRecord* e = descriptor > 0 ? lf_cache_by_descriptor(conn, descriptor) : nullptr;
  if (e == nullptr) return TZE_LOG_NOT_OPEN;
  if (e->mode == TZ_LOG_READ) return TZE_NOT_READY;
  LfName n;
  if (lf_parse_name(conn, e->record.name, u"", &n) != 0) return TZE_INVALID_PARAM_VALUE;
  // Pending ids are dropped, not flushed. Left in the buffer, they would be written by the next
  // flush into the log file just emptied.
  e->buffered = 0;
  e->buffer_holds_deletes = 0;
  int st = lf_truncate(conn, n.owner, &e->record);
  return st;
}

int db_log_flush_buffers(_DB_InstanceRecord* conn) {
  db_clear_tze_error(conn);
  if (int st = lf_ready(conn)) return st;
  for (auto* e = lf_state(conn)->cache; e != nullptr; e = e->next) {
    if (!e->open || e->deleted) continue;
    if (e->mode == TZ_LOG_READ) return TZE_NOT_READY;
    if (int st = lf_flush(conn, e)) return st;
  }
  return 0;
}

}  // extern "C"
