// insert_streams.cpp: insert streams of the session: the set-up, one row per request, buffers of rows with the
// pending-code protocol, the automatic-lock hook the database layer calls around the rows it writes, and the
// checks, locks and failure keeping the update and delete workers share.
#include "server/insert_streams.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "features/edit_streams.h"
#include "instance/instance_checks.h"
#include "raster/raster_bridges.h"
#include "schema/layer_locks.h"
#include "schema/process_info.h"
#include "server/plugin_host.h"
#include "server/versioned_edits.h"
#include "server/write_intake.h"
#include "services/worker_common.h"
#include "tze/tze_channel.h"
#include "tze/tze_errors.h"
#include "tze/tze_streambuf.h"

namespace {

void publish_counts(_SV_StreamRecord* s) {
  srvr_info* server = s->owner;
  if (server->shared != nullptr && server->pinfo != nullptr) SM_pinfo_update(server->shared, server->pinfo);
}

int rollback(_SV_StreamRecord* s) { return DB_trans_updt_rollback(s->owner->conn); }

// A versioned table written in a state is marked modified there; a failed mark keeps the connection's error.
// Called for every row: the flags alone say whether the table is versioned, without copying its registration.
int mark_modified(_SV_StreamRecord* s) {
  int32_t flags = 0;
  std::memcpy(&flags, s->registration + offsetof(_TZ_Registration, object_flags), sizeof flags);
  if ((flags & SV_REG_MULTIVERSION) == 0) return 0;
  const _TZ_Registration reg = sv_stream_registration(s);
  int rc = S_mark_mvtable_modified(s->owner, &reg, sv_edit_state_id(s, reg));
  return rc != 0 ? sv_keep_connection_failure(s, rc) : 0;
}

// One row of an insert stream through the database layer; the automatic lock is the hook's, taken around the
// row as the layer writes it.
int S_execute_insert_row(_SV_StreamRecord* s, int lobs) {
  _DB_StreamRecord* db = s->db_stream;
  int rc = DB_stream_init_array_insert(db, s->column_count, s->columns, 0);
  if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
  if (rc == 0) rc = DB_stream_execute_insert_table(db, s->indicators, s->values, 0, s->auto_log_file);
  if (lobs) S_free_long_columns(0, s);
  if (rc == 0) rc = mark_modified(s);
  if (rc != 0) {
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    rollback(s);
    return rc;
  }
  sv_count_write(s);
  publish_counts(s);
  if ((rc = DB_trans_auto_commit_control(s->owner->conn)) != 0) sv_keep_connection_failure(s, rc);
  return rc;
}

// One row of a buffered stream: executed while the buffer has not failed (ok), released, counted.
int S_execute_out_of_band_row(_SV_StreamRecord* s, int lobs, int* ok, int commit_control, int flush) {
  _DB_StreamRecord* db = s->db_stream;
  int rc = *ok ? DB_stream_execute_insert_table(db, s->indicators, s->values, commit_control, s->auto_log_file) : 0;
  if (lobs) S_free_long_columns(0, s);
  if (rc == 0 && *ok) rc = mark_modified(s);
  if (rc != 0) {
    *ok = 0;
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    rollback(s);
    return rc;
  }
  if (flush && (rc = DB_stream_flush_buffered_inserts(db)) != 0) {
    *ok = 0;
    sv_keep_stream_failure(s, rc);
    rollback(s);
    return rc;
  }
  if (*ok) sv_count_write(s);
  return 0;
}

// The rest of an in-band buffer after its first failure: rows read (their large objects consumed), not written.
void drain(TZ_CHANNEL* ch, _SV_StreamRecord* s) { S_read_unrequired_blobs(ch, s); }

}  // namespace

extern "C" {

int sv_write_checks(_SV_StreamRecord* s, int rights, int refuse_view) {
  const _TZ_Registration reg = sv_stream_registration(s);
  s->edit_state_id = 0;
  if (reg.registration_id == 0) return 0;
  if (refuse_view && (reg.object_flags & SV_REG_VIEW) != 0) return TZE_OPERATION_ON_VIEW;
  if ((reg.permissions & rights) != rights) return TZE_NO_PERMISSIONS;
  if (operation_restricted(s->owner, &reg, SV_OPERATION_WRITE)) return TZE_OPERATION_RESTRICTED;
  return sv_edit_state_check(s, reg, 1);
}

int sv_keep_connection_failure(_SV_StreamRecord* s, int code) {
  s->xerr = DB_instance_get_xerr(s->owner->conn);
  s->xerr.code = code;
  return code;
}

_TZ_Registration sv_stream_registration(const _SV_StreamRecord* s) {
  _TZ_Registration reg;
  std::memcpy(&reg, s->registration, sizeof reg);
  return reg;
}

int sv_keep_stream_failure(_SV_StreamRecord* s, int code) {
  DB_stream_get_xerr(s->db_stream, &s->xerr);
  s->xerr.code = code;
  // The stream's error is what request 2 reports: the database stream's copy says the same.
  struct Mirror {
    _SV_StreamRecord* s;
    ~Mirror() { DB_stream_set_xerr(s->db_stream, &s->xerr); }
  } mirror{s};
  int position = 0;
  if (s->operation_mode == 1 && DB_stream_insert_failed_row(s->db_stream, &position) == 0 && position > 0) {
    // Where a buffered load failed: the rows before it are written, it and those after it are not.
    std::u16string detail(s->xerr.detail);
    if (!detail.empty()) detail += u"\n";
    detail += u"failed row: ";
    for (char c : std::to_string(position)) detail += char16_t(c);
    const size_t n = std::min(detail.size(), std::size(s->xerr.detail) - 1);
    std::memcpy(s->xerr.detail, detail.data(), n * sizeof(char16_t));
    s->xerr.detail[n] = 0;
  }
  return code;
}

void sv_count_write(_SV_StreamRecord* s) {
  if (s->owner->pinfo != nullptr) s->owner->pinfo->wcount++;
}

int sv_autolock_applies(const _SV_StreamRecord* s) {
  const _TZ_Registration reg = sv_stream_registration(s);
  if (!s->owner->layer_autolocking || reg.registration_id == 0) return 0;
  if ((reg.object_flags & SV_REG_LAYER) == 0 || (reg.object_flags & (SV_REG_MULTIVERSION | SV_REG_ROW_LOCKING)) != 0)
    return 0;
  for (int i = 0; i < s->column_count; ++i) {
    if (s->column_layers != nullptr && s->column_layers[i] != nullptr) {
      return (s->column_layers[i]->eflags & (0x20000 | 0x100000)) == 0;
    }
  }
  return 0;
}

int set_auto_lock(void* server_v, int layer_id, const HxSystemEnvelope* area, int mode) {
  auto* server = static_cast<srvr_info*>(server_v);
  if (server == nullptr || !server->layer_autolocking || server->shared == nullptr) return 0;
  // A refusal is answered, not rolled back here: the writer keeps the rows written before the refused one and
  // rolls back the rest itself.
  if (mode == 1) return SM_autolock_add(server->shared, layer_id, area);
  int rc = SM_autolock_delete(server->shared, layer_id);
  return rc == TZE_NO_LOCKS ? 0 : rc;
}

int sv_autolock_take(srvr_info* server, int layer_id, const HxSystemEnvelope* area, int* taken) {
  *taken = 0;
  if (layer_id == 0 || area->minx > area->maxx || area->miny > area->maxy) return 0;
  int rc = set_auto_lock(server, layer_id, area, 1);
  if (rc == 0) *taken = 1;
  return rc;
}

void sv_autolock_release(srvr_info* server, int layer_id, int taken) {
  if (taken) set_auto_lock(server, layer_id, nullptr, 0);
}

int init_insert_table(_SV_StreamRecord* s, const char16_t* table, int16_t count, char16_t** names) {
  const _TZ_Registration reg = sv_stream_registration(s);
  int rc = sv_write_checks(s, SV_RIGHT_INSERT, 1);
  if (rc != 0) return rc;
  // A stream set up keeps its state lock until it closes; a failure from here lets it go.
  const SvStateLockRelease unlock{s, &rc};
  _DB_InstanceRecord* conn = s->owner->conn;
  if ((rc = DB_trans_defwr_start(conn)) != 0) return sv_keep_connection_failure(s, rc);
  // One automatic lock per write: the database layer takes it through the hook around the rows it writes (the
  // area they cover), so the rows of a buffered load stay covered until they are in the table.
  // The rows of a versioned table written in a state go into its adds table under the state's id.
  const uint64_t state = uint64_t(sv_edit_state_id(s, reg));
  rc = DB_stream_init_insert_table(s->db_stream, table, reg.registration_id != 0 ? &reg : nullptr,
                                   int32_t(uint32_t(state >> 32)), int32_t(uint32_t(state)), count, names,
                                   &set_auto_lock);
  if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
  if (rc == 0) rc = S_init_insert_update(s, table, count, names, 0);
  if (rc == 0) {
    s->operation_mode = 1;
    rc = DB_stream_set_operation_mode(s->db_stream, 1);
  }
  if (rc != 0 && s->xerr.code == 0) sv_keep_stream_failure(s, rc);
  return rc;
}

int execute_insert_table(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->operation_mode != 1) return TZE_OUT_OF_CONTEXT;
  int lobs = 0, xml = 0, raster = 0;
  int rc = S_execute_insert_update(ch, s, &lobs, &xml, &raster);
  if (rc != 0) {
    // A row refused after it was read still has its raster's record behind it on the channel.
    if (rc != TZE_NET_FAILURE && s->indicators != nullptr && RasterInsert_row_has_raster(s)) RasterInsert_refuse(s, rc);
    s->xerr.code = rc;
    return rc;
  }
  // A raster id other than 0 is written as the row's value; 0 announces the raster's exchange.
  if (raster) raster = RasterInsert_row_has_raster(s);
  if (raster && s->ssa_active) {
    // A plug-in writes the rows it makes of the row read; a raster's tiles do not pass through it.
    RasterInsert_refuse(s, TZE_UNSUPPORTED);
    S_free_long_columns(0, s);
    return s->xerr.code = TZE_UNSUPPORTED;
  }
  if (raster) {
    // The raster is stored (tiles and pyramid) before the row that names it; the row's failure deletes it.
    RasterOperation* op = nullptr;
    rc = RasterInsert_run(s, &op);
    if (rc == 0) rc = S_execute_insert_row(s, lobs);
    else S_free_long_columns(0, s);
    if (rc == 0) {
      RasterInsert_commit(op);
    } else {
      RasterInsert_rollback(op);
      s->xerr.code = rc;
    }
    return rc;
  }
  if (!s->ssa_active) return S_execute_insert_row(s, lobs);
  // The plug-in turns the row into the rows written; the row read keeps its large objects until it is done.
  rc = SSA_stream_write_rows(s, 0, [](_SV_StreamRecord* st, void*) { return S_execute_insert_row(st, 0); }, nullptr);
  S_free_long_columns(0, s);
  return rc;
}

int sv_receive_write_buffer(_SV_StreamRecord* s) {
  SB_BUFFER* sb = s->transfer_buffer != nullptr ? s->transfer_buffer->buffer : nullptr;
  if (sb == nullptr) return s->xerr.code = TZE_OUT_OF_CONTEXT;
  SB_reset(sb);
  if (SB_receive_buffer(sb) != 0) {
    s->xerr.code = TZE_NET_FAILURE;
    return TZE_NET_FAILURE;
  }
  update_buffer_stats(s);
  return 0;
}

// A row of a buffer, through the stream's plug-in when it has one (each row the plug-in gives is written). A row
// that reached the plug-in with its shapes packed (in-band) has the shapes of the rows it gives unpacked first.
static int plugin_or_row(_SV_StreamRecord* s, int lobs, int* ok, int commit_control, int flush, int packed) {
  if (!s->ssa_active) return S_execute_out_of_band_row(s, lobs, ok, commit_control, flush);
  struct Row {
    int* ok;
    int commit_control, flush, packed;
  } row{ok, commit_control, flush, packed};
  int rc = SSA_stream_write_rows(
      s, 0,
      [](_SV_StreamRecord* st, void* ctx) {
        auto* r = static_cast<Row*>(ctx);
        if (r->packed) {
          if (int u = sv_unpack_row_shapes(st)) return u;
        }
        return S_execute_out_of_band_row(st, 0, r->ok, r->commit_control, r->flush);
      },
      &row);
  S_free_long_columns(0, s);
  if (rc != 0 && s->xerr.code == 0) s->xerr.code = rc;
  return rc;
}

int execute_buffered_insert_table(TZ_CHANNEL* ch, _SV_StreamRecord* s, int flush) {
  const int pending = s->xerr.code;
  if (CH_write_long(ch, pending) != 0 || CH_flush(ch) != 0) {
    s->xerr.code = TZE_NET_FAILURE;
    return TZE_NET_FAILURE;
  }
  // The client sends no buffer after a non-zero answer; the code stays until a set-up or request 67 clears it.
  if (pending != 0) return 0;
  if (s->operation_mode != 1) return s->xerr.code = TZE_OUT_OF_CONTEXT;
  _DB_StreamRecord* db = s->db_stream;
  int rc = DB_stream_init_array_insert(db, s->column_count, s->columns, 1);
  if (rc == TZE_NO_MEMORY) return s->xerr.code = TZE_OUT_OF_SVMEM;
  if (rc != 0) sv_keep_stream_failure(s, rc);
  if (int r = sv_receive_write_buffer(s)) return r;
  SB_BUFFER* sb = s->transfer_buffer->buffer;
  int ok = rc == 0;
  int result = rc;
  if (SB_is_out_of_band(sb)) {
    // What earlier buffers left goes first; the row is read whatever that gives, so the channel stays in step.
    if (ok && (rc = DB_stream_flush_buffered_inserts(db)) != 0) {
      ok = 0;
      result = sv_keep_stream_failure(s, rc);
      rollback(s);
    }
    int lobs = 0, xml = 0;
    rc = S_execute_insert_update(ch, s, &lobs, &xml, nullptr);
    if (rc != 0) {
      result = result != 0 ? result : rc;
    } else {
      rc = plugin_or_row(s, lobs, &ok, 1, 1, 0);
      if (result == 0) result = rc;
    }
  } else {
    // Rows are gathered and written as one array by the database layer, which commits them at the connection's
    // autocommit interval, at the flush and at the close: no row of a buffer commits on its own, large objects or
    // not, so the client always knows what is stored.
    for (;;) {
      int lobs = 0, xml = 0;
      // The plug-in gets the row's shapes as the client packed them.
      rc = sv_take_buffered_row(ch, s, s->ssa_active ? SV_ROW_TEXTS : SV_ROW_SHAPES | SV_ROW_TEXTS, &lobs, &xml);
      if (rc == TZE_FINISHED) break;
      if (rc != 0) {
        if (result == 0) result = rc;
        if (rc == TZE_NET_FAILURE) break;
        S_free_long_columns(0, s);
        drain(ch, s);
        break;
      }
      rc = plugin_or_row(s, lobs, &ok, 0, 0, 1);
      if (rc != 0) {
        if (result == 0) result = rc;
        drain(ch, s);
        break;
      }
    }
  }
  if (flush && result == 0 && ok && (rc = DB_stream_flush_buffered_inserts(db)) != 0) {
    result = sv_keep_stream_failure(s, rc);
    rollback(s);
  }
  publish_counts(s);
  if (result != 0 && s->xerr.code == 0) s->xerr.code = result;
  if (result == 0 && s->xerr.code != 0) result = s->xerr.code;
  return result;
}

}  // extern "C"
