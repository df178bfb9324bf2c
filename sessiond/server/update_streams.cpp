// update_streams.cpp: updates by where clause and by row of the session's update streams, with the automatic
// layer lock over the rows' old and new shapes, the write mode and the flush of buffered writes.
#include "server/update_streams.h"

#include <cstdlib>
#include <cstring>

#include "catalog/transactions.h"
#include "features/edit_streams.h"
#include "features/row_locks.h"
#include "instance/instance_checks.h"
#include "raster/raster_bridges.h"
#include "schema/process_info.h"
#include "server/insert_streams.h"
#include "server/plugin_host.h"
#include "server/plugin_requests.h"
#include "server/stream_states.h"
#include "server/versioned_edits.h"
#include "server/write_intake.h"
#include "services/registration_cache.h"
#include "tze/tze_channel.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"

namespace {

// The common start of every update set-up: the transaction, the registration into the stream (an unregistered
// table is refused unless allowed), the checks (the stream's state locked for a versioned table), and the rights
// an edit in a state needs besides: new versions are inserted, replaced ones recorded as deleted.
int start_update(_SV_StreamRecord* s, const char16_t* table, bool unregistered_ok, int rights, int state_rights,
                 int refuse_view) {
  srvr_info* server = s->owner;
  if (int rc = DB_trans_defwr_start(server->conn)) {
    DB_stream_get_xerr(s->db_stream, &s->xerr);
    s->xerr.code = rc;
    return rc;
  }
  _TZ_Registration reg{};
  std::memset(s->registration, 0, sizeof s->registration);
  int rc = registration_get_by_name(server->registry, table, &reg);
  if (rc == TZE_TABLE_NOREGISTERED && unregistered_ok) return 0;
  if (rc != 0) return rc;
  std::memcpy(s->registration, &reg, sizeof reg);
  if ((rc = sv_write_checks(s, rights, refuse_view)) != 0) return rc;
  if (sv_edit_state_id(s, reg) != 0 && (reg.permissions & state_rights) != state_rights) {
    stream_unlock_filter_state(s);
    return TZE_NO_PERMISSIONS;
  }
  return 0;
}

void publish(_SV_StreamRecord* s) {
  if (s->owner->shared != nullptr && s->owner->pinfo != nullptr) SM_pinfo_update(s->owner->shared, s->owner->pinfo);
}

// The autocommit step after a written row; its failure leaves the connection's error in the stream.
int autocommit(_SV_StreamRecord* s) {
  int rc = DB_trans_auto_commit_control(s->owner->conn);
  if (rc != 0) {
    s->xerr = DB_instance_get_xerr(s->owner->conn);
    s->xerr.code = rc;
  }
  return rc;
}

// The update of the row in hand: in the stream's state for a versioned table written in one (the table then marked
// modified there; a failed mark keeps the connection's error), else plain().
template <typename Plain>
int update_in_state_or_table(_SV_StreamRecord* s, const _TZ_Registration& reg, Plain plain) {
  const int64_t state = sv_edit_state_id(s, reg);
  if (state == 0) return plain();
  SvEditState edit;
  sv_edit_state_info(reg, state, &edit);
  int rc = DB_stream_execute_update_state(s->db_stream, &reg, &edit.info, s->indicators, s->values, s->auto_log_file);
  if (rc == 0 && (rc = S_mark_mvtable_modified(s->owner, &reg, state)) != 0) sv_keep_connection_failure(s, rc);
  return rc;
}

// An ordered update in a state takes the next of its rows: a row that names another answers -301 (logged), one
// after the last -1005 (the state sees no further row of the list). Either way that row of the list is used up.
int next_ordered_row(_SV_StreamRecord* s, const _TZ_Registration& reg, int32_t row_id) {
  if (s->ordered_next >= s->ordered_count) return TZE_NO_UPDATE;
  const int32_t expected = s->ordered_ids[s->ordered_next++];
  if (row_id == expected) return 0;
  TZS_print_tzeerr(&s->owner->errlog, 1,
                   "In DB_stream_execute_update_state(), performing an ordered update on %U\n*** Expected row id %d, "
                   "received row id %d ***\n",
                   reg.table_name, expected, row_id);
  return TZE_ORDERED_ROW_MISMATCH;
}

// One row of a row stream, already in the column set: the automatic lock over its stored shape widened by the
// new one, the update, the release, the write counted. Keeps the failure in the stream and rolls back. The
// autocommit step is the caller's: a row of a buffer that came on its own (out of band) has none.
int update_one_row(_SV_StreamRecord* s) {
  const _TZ_Registration reg = sv_stream_registration(s);
  _DB_StreamRecord* db = s->db_stream;
  srvr_info* server = s->owner;
  const int n = s->column_count;
  int32_t row_id = s->set_row_id;
  // A row stream carries its row id as its last value; a set-row stream was given it at set-up.
  if (s->operation_mode == 2 && s->set_row_id == -1 && n > 0) row_id = *static_cast<int32_t*>(s->values[n - 1]);
  int layer_id = 0, taken = 0, rc = 0;
  if (s->ordered_ids != nullptr && (rc = next_ordered_row(s, reg, row_id)) != 0) {
    S_free_long_columns(0, s);
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(server->conn);
    return rc;
  }
  if (sv_autolock_applies(s)) {
    double stored[4] = {1, 1, 0, 0};
    HxSystemEnvelope area{INT64_MAX, INT64_MAX, 0, 0};
    rc = DB_envelope_get_rows_update(db, s->indicators, stored, 1, &row_id, reg.rowid_column, &layer_id);
    if (rc == 0) rc = DB_envelope_readjust(db, s->indicators, s->values, stored, &area);
    if (rc == 0) rc = sv_autolock_take(server, layer_id, &area, &taken);
    if (rc != 0) {
      if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
      DB_trans_updt_rollback(server->conn);
      return rc;
    }
  }
  rc = update_in_state_or_table(s, reg, [&] {
    return DB_stream_execute_update_row(db, s->indicators, s->values, reg.rowid_column[0] != 0 ? 1 : 0,
                                        reg.rowid_column, s->auto_log_file);
  });
  S_free_long_columns(0, s);
  sv_autolock_release(server, layer_id, taken);
  if (rc != 0) {
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(server->conn);
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  sv_count_write(s);
  return 0;
}

int row_stream_setup(_SV_StreamRecord* s, const char16_t* table, int32_t row_id, int16_t count, char16_t** names,
                     bool id_last) {
  int rc = start_update(s, table, false, SV_RIGHT_UPDATE | SV_RIGHT_SELECT, SV_RIGHT_INSERT | SV_RIGHT_DELETE, 0);
  if (rc != 0) return rc;
  const SvStateLockRelease unlock{s, &rc};
  const _TZ_Registration reg = sv_stream_registration(s);
  // The slot for the row id names the registration's row-id column, so that the columns can be described.
  if (id_last) std::memcpy(names[count - 1], reg.rowid_column, sizeof reg.rowid_column);
  rc = DB_stream_init_set_row(s->db_stream, &reg, row_id, count, names, 0);
  if (rc == 0) rc = S_init_insert_update(s, table, count, names, id_last ? 1 : 0);
  if (rc == 0) rc = DB_stream_init_update_buffer(s->db_stream, count, s->columns);
  if (rc == 0) {
    s->set_row_id = row_id;
    s->operation_mode = 2;
    rc = DB_stream_set_operation_mode(s->db_stream, 2);
  }
  // Rows addressed by their last value keep their row-lock bookkeeping for the stream's life.
  if (rc == 0 && id_last) rc = DB_row_lock_init(s->db_stream, &reg, 1, 2, 150, 0);
  if (rc != 0) {
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(s->owner->conn);
  }
  return rc;
}

// One row of new values of an update by table, through the database layer. The autocommit step is the caller's
// (update_by_table's): a raster's update commits the row with what it replaced first.
int update_table_rows(_SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  _DB_StreamRecord* db = s->db_stream;
  const _TZ_Registration reg = sv_stream_registration(s);
  int layer_id = 0, taken = 0, rc = 0;
  if (sv_autolock_applies(s)) {
    HxSystemEnvelope area{INT64_MAX, INT64_MAX, 0, 0};
    rc = DB_envelope_get_update(db, s->indicators, s->values, &area, &layer_id);
    if (rc == 0) rc = sv_autolock_take(server, layer_id, &area, &taken);
    if (rc != 0) {
      S_free_long_columns(0, s);
      if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
      DB_trans_updt_rollback(server->conn);
      return rc;
    }
  }
  rc = update_in_state_or_table(s, reg, [&] {
    return DB_stream_execute_update_table(db, s->indicators, s->values, s->auto_log_file);
  });
  S_free_long_columns(0, s);
  s->first_execute_done = 1;
  sv_autolock_release(server, layer_id, taken);
  if (rc != 0) {
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    // No row updated is a warning: the transaction and what it holds stay.
    if (rc != TZE_NO_UPDATE) DB_trans_updt_rollback(server->conn);
    return rc == TZE_NO_MEMORY ? TZE_OUT_OF_SVMEM : rc;
  }
  sv_count_write(s);
  return 0;
}

int update_by_table(_SV_StreamRecord* s) {
  int rc = update_table_rows(s);
  if (rc != 0) return rc;
  rc = autocommit(s);
  publish(s);
  return rc;
}

// A row of a row stream, through the stream's plug-in when it has one: the plug-in's first row is the update,
// and when it gives none nothing is updated. packed: the row reached the plug-in with its shapes as the client
// packed them (in-band), so the shapes of the row it gives are unpacked first.
int plugin_or_update(_SV_StreamRecord* s, int packed = 0) {
  if (!s->ssa_active) return update_one_row(s);
  int (*write)(_SV_StreamRecord*, void*) = +[](_SV_StreamRecord* st, void*) { return update_one_row(st); };
  if (packed) {
    write = +[](_SV_StreamRecord* st, void*) {
      const int rc = sv_unpack_row_shapes(st);
      return rc != 0 ? rc : update_one_row(st);
    };
  }
  int rc = SSA_stream_write_rows(s, 1, write, nullptr);
  S_free_long_columns(0, s);
  return rc;
}

// New values that give the raster column a value: the raster's update first (its tiles come on the raster
// exchange), then the row unless only the raster's pyramid changed (a versioned table written in a state gets its
// row whatever changed), then the update's commit, which commits the row with the update; the caller's autocommit
// step comes after it. A failure rolls back the transaction first (the raster's undo needs a connection that can
// work), then the raster's update.
int update_with_raster(_SV_StreamRecord* s, bool row_update, int (*write_row)(_SV_StreamRecord*)) {
  if (s->ssa_active) {
    // A plug-in writes the rows it makes of the row read; a raster's tiles do not pass through it.
    RasterUpdate_refuse(s, TZE_UNSUPPORTED);
    S_free_long_columns(0, s);
    return s->xerr.code = TZE_UNSUPPORTED;
  }
  RasterOperation* op = nullptr;
  int pyramid_only = 0;
  int rc = row_update ? RasterUpdateRow_run(s, &op, &pyramid_only) : RasterUpdateTable_run(s, &op, &pyramid_only);
  if (rc == 0) {
    const _TZ_Registration reg = sv_stream_registration(s);
    if (pyramid_only && sv_edit_state_id(s, reg) == 0) {
      S_free_long_columns(0, s);
    } else {
      rc = write_row(s);
    }
  } else {
    S_free_long_columns(0, s);
    DB_trans_updt_rollback(s->owner->conn);
  }
  if (rc == 0) {
    // The row is written; a commit that could not finish is not answered as a success.
    rc = RasterUpdate_commit(op);
  } else {
    RasterUpdate_rollback(op);  // the failure answered is the one that caused the rollback
  }
  if (rc != 0) s->xerr.code = rc;
  return rc;
}

}  // namespace

extern "C" {

int init_update_table(_SV_StreamRecord* s, const char16_t* table, int16_t count, char16_t** names, char16_t* where) {
  int rc = start_update(s, table, true, SV_RIGHT_UPDATE, SV_RIGHT_INSERT, 1);
  if (rc != 0) {
    std::free(where);
    return rc;
  }
  const SvStateLockRelease unlock{s, &rc};
  const _TZ_Registration reg = sv_stream_registration(s);
  if (reg.registration_id != 0) DB_row_lock_set_reginfo(s->db_stream, &reg);
  // The database stream takes the clause (and frees it) from here on.
  rc = DB_stream_init_update_table(s->db_stream, reg.registration_id != 0 ? &reg : nullptr, table, count, names, where);
  if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
  if (rc == 0) rc = S_init_insert_update(s, table, count, names, 0);
  if (rc == 0) {
    rc = DB_stream_init_update_buffer(s->db_stream, count, s->columns);
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
  }
  if (rc == 0) s->operation_mode = 4;
  if (rc != 0 && s->xerr.code == 0) sv_keep_stream_failure(s, rc);
  return rc;
}

int init_set_row(_SV_StreamRecord* s, const char16_t* table, int32_t row_id, int16_t count, char16_t** names) {
  return row_stream_setup(s, table, row_id, count, names, false);
}

int init_update_row(_SV_StreamRecord* s, const char16_t* table, int16_t count, char16_t** names) {
  return row_stream_setup(s, table, -1, count, names, true);
}

int init_update_ordered(_SV_StreamRecord* s, const char16_t* table, const int32_t* ids, int32_t id_count,
                        int16_t count, char16_t** names) {
  int rc = row_stream_setup(s, table, -1, count, names, true);
  if (rc != 0) return rc;
  // Outside a version state the rows are taken in the order they arrive in: the ids are not needed. In a state
  // each row must be the next of the listed rows the state sees, in ascending order.
  const _TZ_Registration reg = sv_stream_registration(s);
  const int64_t state = sv_edit_state_id(s, reg);
  if (state == 0) return 0;
  SvEditState edit;
  sv_edit_state_info(reg, state, &edit);
  rc = DB_stream_state_rows_seen(s->db_stream, &reg, ids, id_count, &edit.info, &s->ordered_ids, &s->ordered_count);
  if (rc != 0) {
    if (rc == TZE_NO_MEMORY) rc = TZE_OUT_OF_SVMEM;
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    stream_unlock_filter_state(s);
    s->operation_mode = 0;
    return rc;
  }
  // A state that sees none of the rows still refuses every row sent.
  s->ordered_next = 0;
  if (s->ordered_ids == nullptr) s->ordered_ids = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  return s->ordered_ids != nullptr ? 0 : TZE_OUT_OF_SVMEM;
}

int execute_update_table(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->operation_mode != 4) return TZE_OUT_OF_CONTEXT;
  int rc = receive_parameter_info(ch, s);
  if (rc != 0) return s->xerr.code = rc;
  int lobs = 0, xml = 0, raster = 0;
  rc = S_execute_insert_update(ch, s, &lobs, &xml, &raster);
  if (rc != 0) {
    // New values refused after they were read still have their raster's record behind them on the channel.
    if (rc != TZE_NET_FAILURE && s->indicators != nullptr && RasterInsert_row_has_raster(s)) RasterUpdate_refuse(s, rc);
    return s->xerr.code = rc;
  }
  if (raster && RasterInsert_row_has_raster(s)) {
    rc = update_with_raster(s, false, update_table_rows);
    if (rc == 0) rc = autocommit(s);
    publish(s);
    return rc;
  }
  if (s->ssa_active) {
    // The plug-in gives the new values; when it gives none, nothing is updated.
    rc = SSA_stream_write_rows(s, 1, [](_SV_StreamRecord* st, void*) { return update_by_table(st); }, nullptr);
    S_free_long_columns(0, s);
    return rc;
  }
  return update_by_table(s);
}

int execute_update_row(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->operation_mode != 2) return TZE_OUT_OF_CONTEXT;
  int lobs = 0, xml = 0, raster = 0;
  int rc = S_execute_insert_update(ch, s, &lobs, &xml, &raster);
  if (rc != 0) {
    if (rc != TZE_NET_FAILURE && s->indicators != nullptr && RasterInsert_row_has_raster(s)) RasterUpdate_refuse(s, rc);
    return s->xerr.code = rc;
  }
  // A raster id other than 0 is written as the row's value; 0 announces the raster's exchange.
  rc = raster && RasterInsert_row_has_raster(s) ? update_with_raster(s, true, update_one_row) : plugin_or_update(s);
  if (rc == 0) rc = autocommit(s);
  publish(s);
  return rc;
}

int execute_buffered_update_row(TZ_CHANNEL* ch, _SV_StreamRecord* s, int) {
  const int pending = s->xerr.code;
  if (CH_write_long(ch, pending) != 0 || CH_flush(ch) != 0) return s->xerr.code = TZE_NET_FAILURE;
  if (pending != 0) return 0;
  if (s->operation_mode != 2 || s->transfer_buffer == nullptr) return s->xerr.code = TZE_OUT_OF_CONTEXT;
  SB_BUFFER* sb = s->transfer_buffer->buffer;
  SB_reset(sb);
  if (SB_receive_buffer(sb) != 0) return s->xerr.code = TZE_NET_FAILURE;
  update_buffer_stats(s);
  int result = 0;
  if (SB_is_out_of_band(sb)) {
    // A row on its own is written without the autocommit step: it stays in the transaction.
    int lobs = 0, xml = 0;
    result = S_execute_insert_update(ch, s, &lobs, &xml, nullptr);
    if (result == 0) result = plugin_or_update(s);
  } else {
    // A failed autocommit marks the buffer failed (its code pending); the next row then ends the buffer.
    bool failed = false;
    for (;;) {
      int lobs = 0, xml = 0;
      // The plug-in gets the row's shapes as the client packed them.
      int rc = sv_take_buffered_row(ch, s, s->ssa_active ? SV_ROW_TEXTS : SV_ROW_SHAPES | SV_ROW_TEXTS, &lobs, &xml);
      if (rc == TZE_FINISHED) break;
      if (rc == 0 && !failed) {
        // A row that fails keeps its error and rolls back itself.
        rc = plugin_or_update(s, 1);
        if (rc == 0) {
          if (autocommit(s) != 0) failed = true;
          continue;
        }
      } else {
        // A row that could not be taken (its bytes, a large object, a shape that fails its check), or the row
        // after a failed autocommit: the buffer ends as failed, keeping the first failure it met.
        if (rc == 0) S_free_long_columns(0, s);
        if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
        DB_trans_updt_rollback(s->owner->conn);
      }
      result = failed ? s->xerr.code : rc;
      // The large objects of the rows after the failing one still come: read them, write nothing.
      if (rc != TZE_NET_FAILURE) S_read_unrequired_blobs(ch, s);
      break;
    }
  }
  publish(s);
  if (result != 0) s->xerr.code = result;
  if (result == 0) result = s->xerr.code;
  return result;
}

int set_write_mode(_SV_StreamRecord* s, int32_t mode) {
  s->write_mode = mode == 1 ? 1 : 0;
  return 0;
}

int flush_buffered_writes(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  int rc = 0;
  if (s->operation_mode == 2) {
    rc = execute_buffered_update_row(ch, s, 1);
  } else if (s->operation_mode == 1) {
    rc = execute_buffered_insert_table(ch, s, 1);
  } else if (s->ssa_active && s->ssa_direction == 2) {
    rc = execute_buffered_insert_ssa(ch, s, 1);
  }
  if (rc == 0) return s->xerr.code;
  if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
  // Both runs serve streams set up by a write request: no rollback here. Where a row failed the run rolled back
  // itself; a failure before any row (a row that could not be read, a broken link) leaves what earlier
  // requests wrote in the transaction.
  return rc;
}

}  // extern "C"
