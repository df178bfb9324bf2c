// delete_rows.cpp: the session's deletes by row id, by id list, by where clause and by a prepared where clause run
// per execute: the checks every delete runs, the automatic layer lock over the area of the rows removed, the delete
// itself and the commit control; and the checks of copies and restores of a version state's rows.
#include "server/delete_rows.h"

#include <cstring>
#include <string>

#include "catalog/transactions.h"
#include "core/layer_record.h"
#include "features/edit_streams.h"
#include "features/layer_envelope.h"
#include "features/row_locks.h"
#include "instance/instance_checks.h"
#include "server/insert_streams.h"
#include "server/plugin_host.h"
#include "server/query_setup.h"
#include "server/stream_states.h"
#include "server/versioned_edits.h"
#include "server/write_intake.h"
#include "services/registration_cache.h"
#include "services/rowid_ranges.h"
#include "services/worker_common.h"
#include "features/lineage_strings.h"
#include "services/states.h"
#include "features/state_copy.h"
#include "versions/states.h"
#include "tze/tze_errors.h"
#include "tze/tze_shape.h"

namespace {

enum class Kind { kRow, kIds, kWhere };

struct Delete {
  _SV_StreamRecord* s;
  _TZ_Registration reg{};
  _DB_LayerRecord* layer = nullptr;  // the table's layer when its deletes take automatic locks
};

// The layer whose automatic locks a delete of the registered table takes (none: d->layer null). A failed layer
// lookup keeps the connection's error in the stream and rolls back.
int find_lock_layer(Delete* d) {
  _SV_StreamRecord* s = d->s;
  srvr_info* server = s->owner;
  d->layer = nullptr;
  const int flags = d->reg.object_flags;
  if (!server->layer_autolocking || d->reg.registration_id == 0 || (flags & SV_REG_LAYER) == 0 ||
      (flags & (SV_REG_ROW_LOCKING | SV_REG_MULTIVERSION)) != 0)
    return 0;
  std::u16string name = std::u16string(d->reg.owner) + u"." + d->reg.table_name;
  int rc =
      DB_layer_get_info_by_table_name(server->conn, s->db_stream, name.c_str(), nullptr, server->user_name, &d->layer);
  if (rc != 0) {
    d->layer = nullptr;
    sv_keep_connection_failure(s, rc);
    DB_trans_updt_rollback(server->conn);
    return rc;
  }
  if ((d->layer->eflags & (0x20000 | 0x100000)) != 0) d->layer = nullptr;
  return 0;
}

// The common checks, in order; then the layer whose automatic locks the delete takes (none: d->layer null).
int start_delete(Delete* d, const char16_t* table, bool unregistered_ok) {
  _SV_StreamRecord* s = d->s;
  srvr_info* server = s->owner;
  if (int rc = DB_trans_defwr_start(server->conn)) return sv_keep_connection_failure(s, rc);
  std::memset(s->registration, 0, sizeof s->registration);
  int rc = registration_get_by_name(server->registry, table, &d->reg);
  if (rc == TZE_TABLE_NOREGISTERED && unregistered_ok) {
    d->reg = _TZ_Registration{};
    return 0;
  }
  if (rc != 0) return rc;
  std::memcpy(s->registration, &d->reg, sizeof d->reg);
  if ((rc = sv_write_checks(s, SV_RIGHT_DELETE, 1)) != 0) return rc;
  const SvStateLockRelease unlock{s, &rc};
  // A delete in a state writes deletes rows: it needs INSERT as well.
  if (sv_edit_state_id(s, d->reg) != 0 && (d->reg.permissions & SV_RIGHT_INSERT) == 0)
    return rc = TZE_NO_PERMISSIONS;
  // XML documents of deleted rows would go with them; their storage is not built. Rasters go in the database
  // layer's delete.
  if ((d->reg.object_flags & SV_REG_XML) != 0) return rc = TZE_NOT_IMPLEMENTED;
  if ((d->reg.object_flags & TZ_REG_ROWID_SYSTEM) != 0 &&
      (rc = registration_initialize_rowids(server->registry, d->reg.registration_id)) != 0)
    return rc;
  return rc = find_lock_layer(d);
}

// The area of the rows the delete removes, in system units (empty when none).
int delete_area(Delete* d, Kind kind, int32_t row_id, const int32_t* ids, int32_t count, const char16_t* table,
                const char16_t* where, HxSystemEnvelope* area, int* layer_id) {
  _SV_StreamRecord* s = d->s;
  *area = HxSystemEnvelope{INT64_MAX, INT64_MAX, 0, 0};
  *layer_id = d->layer->layer_id;
  if (kind == Kind::kRow) {
    int rc = DB_envelope_get_delete_by_id(s->db_stream, &d->reg, row_id, area, layer_id);
    if (rc == TZE_NO_FEATURES) *area = HxSystemEnvelope{INT64_MAX, INT64_MAX, 0, 0};  // no shape, no lock
    return rc == TZE_NO_FEATURES ? 0 : rc;
  }
  if (kind == Kind::kIds) return DB_envelope_get_id_list(s->db_stream, &d->reg, d->layer, ids, count, area);
  double env[4] = {9.999e35, 9.999e35, -9.999e35, -9.999e35};
  double zmin = 0, zmax = 0;
  char16_t* tables[1] = {const_cast<char16_t*>(table)};
  _TZ_Construct construct{1, tables, const_cast<char16_t*>(where)};
  int rc = DB_layer_calculate_envelope(s->owner->conn, d->layer, &construct, nullptr, 0, env, &zmin, &zmax);
  if (rc != 0 || env[0] > env[2] || env[1] > env[3]) return rc;
  HxShapeEnvelope plane{env[0], env[1], env[2], env[3]};
  rc = HxsEnvelopeToSystem(static_cast<const HxCoordRef*>(d->layer->coordref), &plane, area);
  return rc != 0 ? TZS_map_shape_error_to_tze(rc) : 0;
}

// A delete in the stream's state of a versioned table: the rows the state sees go from it, the table is marked
// modified there. A failure keeps its error in the stream and rolls back; -1002 (-22 for one row) is a warning.
int delete_in_state(Delete* d, int64_t state, Kind kind, int32_t row_id, const int32_t* ids, int32_t count,
                    const char16_t* where) {
  _SV_StreamRecord* s = d->s;
  SvEditState edit;
  sv_edit_state_info(d->reg, state, &edit);
  int rc;
  if (kind == Kind::kWhere) {
    rc = DB_stream_delete_state_where(s->db_stream, &d->reg, where, &edit.info);
  } else {
    rc = DB_stream_delete_state_by_ids(s->db_stream, &d->reg, kind == Kind::kRow ? &row_id : ids,
                                       kind == Kind::kRow ? 1 : count, &edit.info);
    // One row that the state does not see is a missing row, as in the plain delete.
    if (kind == Kind::kRow && rc == TZE_NO_DELETE) rc = TZE_NO_FEATURES;
  }
  if (rc == 0 && (rc = S_mark_mvtable_modified(s->owner, &d->reg, state)) != 0) sv_keep_connection_failure(s, rc);
  if (rc == TZE_NO_DELETE) return sv_keep_stream_failure(s, rc);
  if (rc != 0) {
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(s->owner->conn);
  }
  return rc;
}

// The autocommit step that ends every edit of a delete or a restore (commit now outside a user transaction, count
// inside one); rc is answered unless the step fails.
int autocommit_after(_SV_StreamRecord* s, int rc) {
  int committed = DB_trans_auto_commit_control(s->owner->conn);
  return committed != 0 ? sv_keep_connection_failure(s, committed) : rc;
}

int run_delete(_SV_StreamRecord* s, Kind kind, const char16_t* table, int32_t row_id, const int32_t* ids,
               int32_t count, const char16_t* where) {
  Delete d{s};
  int rc = start_delete(&d, table, kind == Kind::kWhere);
  if (rc != 0) return rc;
  // The state lock of a versioned table's checks lasts for this delete; another stream use keeps its own.
  const SvStateLockRelease unlock{s, nullptr, (d.reg.object_flags & SV_REG_MULTIVERSION) != 0};
  srvr_info* server = s->owner;
  int layer_id = 0, taken = 0;
  if (d.layer != nullptr) {
    HxSystemEnvelope area;
    rc = delete_area(&d, kind, row_id, ids, count, table, where, &area, &layer_id);
    if (rc == 0) rc = sv_autolock_take(server, layer_id, &area, &taken);
    if (rc != 0) {
      if (s->xerr.code == 0) sv_keep_connection_failure(s, rc);
      DB_trans_updt_rollback(server->conn);
      return rc;
    }
  }
  _DB_StreamRecord* db = s->db_stream;
  if (const int64_t state = sv_edit_state_id(s, d.reg); state != 0) {
    rc = delete_in_state(&d, state, kind, row_id, ids, count, where);
    // Every delete ends with the autocommit step, in a state as outside one: one answered 0 is stored at a point
    // the client knows of.
    if (rc != 0 && rc != TZE_NO_DELETE) return rc;
    return autocommit_after(s, rc);
  }
  if (kind == Kind::kRow) {
    rc = DB_stream_delete_row(db, &d.reg, row_id);
  } else if (kind == Kind::kIds) {
    rc = DB_stream_delete_by_ids(db, &d.reg, ids, count);
  } else {
    rc = DB_stream_delete_where(db, table, where);
  }
  sv_autolock_release(server, layer_id, taken);
  if (rc != 0 && rc != TZE_NO_DELETE) {
    sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(server->conn);
    return rc;
  }
  if ((rc = autocommit_after(s, rc)) == TZE_NO_DELETE) sv_keep_stream_failure(s, rc);
  return rc;
}

// The checks of a copy or restore of a version state's rows: the transaction, a registered table (-220), the
// DELETE right, the application's reservation, a multiversion table (-178), a row-id block for restores; then the
// stream's state, locked and written (sv_edit_state_check: -191, -25, -395; -187 without one or for the base
// state). *reg and *state for the operation. The caller lets the state lock go when the operation ends.
int state_rows_start(_SV_StreamRecord* s, const char16_t* table, bool copy, _TZ_Registration* reg,
                     _TZ_StateInfo* state) {
  srvr_info* server = s->owner;
  if (int rc = DB_trans_defwr_start(server->conn)) return sv_keep_connection_failure(s, rc);
  std::memset(s->registration, 0, sizeof s->registration);
  *reg = _TZ_Registration{};
  int rc = registration_get_by_name(server->registry, table, reg);
  if (rc != 0) return rc;
  std::memcpy(s->registration, reg, sizeof *reg);
  if ((reg->permissions & SV_RIGHT_DELETE) != SV_RIGHT_DELETE) return TZE_NO_PERMISSIONS;
  if (operation_restricted(server, reg, SV_OPERATION_WRITE)) return TZE_OPERATION_RESTRICTED;
  if ((reg->object_flags & SV_REG_MULTIVERSION) == 0) return TZE_TABLE_NOT_MULTIVERSION;
  if (!copy && (reg->object_flags & TZ_REG_ROWID_SYSTEM) != 0 &&
      (rc = registration_initialize_rowids(server->registry, reg->registration_id)) != 0)
    return rc;
  // Rows copied into or restored in the base state would be adds rows of state 0, which no reading expects:
  // no table is written without a state here.
  if ((rc = sv_edit_state_check(s, *reg, 0)) != 0) return rc;
  if ((rc = state_get(server, sv_edit_state_id(s, *reg), 0, state)) != 0) return sv_keep_connection_failure(s, rc);
  return 0;
}

// The end of a restore, as of the other edits: a failure keeps the connection's error and is undone outside a
// user transaction (its statements may have changed part of the rows), a success takes the autocommit step.
int end_restore(_SV_StreamRecord* s, int rc) {
  if (rc == 0) return autocommit_after(s, 0);
  sv_keep_connection_failure(s, rc);
  DB_trans_updt_rollback(s->owner->conn);
  return rc;
}

// The state list of a state's lineage (the copy's form). *list is the caller's to free.
int lineage_list(srvr_info* server, const _TZ_Registration& reg, int64_t state_id, _TZ_StateInfo* rec,
                 char16_t** list) {
  *list = nullptr;
  int rc = state_get(server, state_id, 1, rec);
  if (rc == 0) rc = state_lineage_string(server, rec, reg.registration_id, list, 0, 6);
  db_lineage_free(rec->lineage);
  rec->lineage = nullptr;
  return rc;
}

}  // namespace

extern "C" {

int delete_row(_SV_StreamRecord* s, const char16_t* table, int32_t row_id) {
  return run_delete(s, Kind::kRow, table, row_id, nullptr, 0, nullptr);
}

int delete_from_table_by_ids(_SV_StreamRecord* s, const char16_t* table, const int32_t* ids, int32_t count) {
  return run_delete(s, Kind::kIds, table, 0, ids, count, nullptr);
}

int delete_from_table_where(_SV_StreamRecord* s, const char16_t* table, const char16_t* where) {
  return run_delete(s, Kind::kWhere, table, 0, nullptr, 0, where);
}

int init_delete_table(_SV_StreamRecord* s, const char16_t* table, const char16_t* where) {
  // What an earlier set-up left (columns, parameters, a function's finished run) goes: this stream's parameters are
  // read on its first execute.
  sv_ssa_end_for_setup(s, 1);
  stream_release_setup(s);
  sv_release_write_setup(s);
  s->operation_mode = 0;
  Delete d{s};
  int rc = start_delete(&d, table, true);
  if (rc != 0) return rc;
  // The stream keeps its state lock for its executes until it closes.
  const SvStateLockRelease unlock{s, &rc};
  _DB_StreamRecord* db = s->db_stream;
  if (d.reg.registration_id != 0 && (rc = DB_row_lock_init(db, &d.reg, 1, 0, 0, 16)) != 0) {
    sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(s->owner->conn);
    return rc;
  }
  rc = DB_stream_init_delete_table(db, table, where);
  if (rc == TZE_NO_MEMORY) return TZE_OUT_OF_SVMEM;
  if (rc != 0) return sv_keep_stream_failure(s, rc);
  s->operation_mode = 5;
  return 0;
}

int execute_delete_table(TZ_CHANNEL* ch, _SV_StreamRecord* s) {
  if (s->operation_mode != 5) return TZE_OUT_OF_CONTEXT;
  int rc = receive_parameter_info(ch, s);
  if (rc != 0) return s->xerr.code = rc;
  srvr_info* server = s->owner;
  Delete d{s};
  std::memcpy(&d.reg, s->registration, sizeof d.reg);
  if ((rc = find_lock_layer(&d)) != 0) return rc;
  int layer_id = 0, taken = 0;
  if (d.layer != nullptr) {
    // The area of the rows the prepared delete selects now, with this execute's parameters; none, no lock.
    HxSystemEnvelope area{INT64_MAX, INT64_MAX, 0, 0};
    rc = DB_envelope_get_delete(s->db_stream, &d.reg, &area, &layer_id);
    if (rc == TZE_NO_FEATURES) rc = 0;
    if (rc == 0) rc = sv_autolock_take(server, layer_id, &area, &taken);
    if (rc != 0) {
      if (s->xerr.code == 0) sv_keep_connection_failure(s, rc);
      DB_trans_updt_rollback(server->conn);
      return rc;
    }
  }
  if (const int64_t state = sv_edit_state_id(s, d.reg); state != 0) {
    SvEditState edit;
    sv_edit_state_info(d.reg, state, &edit);
    rc = DB_stream_execute_delete_state(s->db_stream, &d.reg, &edit.info);
    if (rc == 0 && (rc = S_mark_mvtable_modified(server, &d.reg, state)) != 0) sv_keep_connection_failure(s, rc);
  } else {
    rc = DB_stream_execute_delete_table(s->db_stream, d.reg.registration_id != 0 ? &d.reg : nullptr);
  }
  sv_autolock_release(server, layer_id, taken);
  s->first_execute_done = 1;
  // No row deleted is a warning: the transaction and what it holds stay.
  if (rc != 0 && rc != TZE_NO_DELETE) {
    if (s->xerr.code == 0) sv_keep_stream_failure(s, rc);
    DB_trans_updt_rollback(server->conn);
    return rc;
  }
  return autocommit_after(s, rc);
}

int copy_state_rows(_SV_StreamRecord* s, const char16_t* table, const int32_t* ids, int32_t count) {
  _TZ_Registration reg{};
  _TZ_StateInfo target{};
  const SvStateLockRelease unlock{s};
  int rc = state_rows_start(s, table, true, &reg, &target);
  if (rc != 0) return rc;
  stream_default_state_ready(s);
  if (!s->second_state.in_use) return TZE_NO_DIFFERENCE_STATES;
  // The rows come from the second state: the user must be able to read it.
  if ((rc = user_state_read_access(s)) != 0) return rc;
  _DB_InstanceRecord* conn = s->owner->conn;
  _TZ_StateInfo source{};
  char16_t *source_list = nullptr, *target_list = nullptr;
  rc = lineage_list(s->owner, reg, s->second_state.state_id, &source, &source_list);
  if (rc == 0) rc = lineage_list(s->owner, reg, target.state_id, &target, &target_list);
  if (rc == 0)
    rc = DB_registered_table_copy_state_rows(conn, &reg, source.state_id, source_list, source.lineage_name,
                                             target.state_id, target_list, target.lineage_name, ids, count);
  std::free(source_list);
  std::free(target_list);
  if (rc == 0) rc = S_mark_mvtable_modified(s->owner, &reg, target.state_id);
  if (rc != 0) {
    sv_keep_connection_failure(s, rc);
    DB_trans_updt_rollback(conn);
  }
  return rc;
}

int restore_rows(_SV_StreamRecord* s, const char16_t* table, const int32_t* ids, int32_t count) {
  _TZ_Registration reg{};
  _TZ_StateInfo state{};
  const SvStateLockRelease unlock{s};
  int rc = state_rows_start(s, table, false, &reg, &state);
  if (rc != 0) return rc;
  return end_restore(s, DB_registered_table_restore_rows(s->owner->conn, &reg, state.state_id, ids, count));
}

int restore_rows_from_lineage_by_rowid(_SV_StreamRecord* s, const char16_t* table, const int32_t* ids, int32_t count) {
  _TZ_Registration reg{};
  _TZ_StateInfo state{};
  const SvStateLockRelease unlock{s};
  int rc = state_rows_start(s, table, false, &reg, &state);
  if (rc != 0) return rc;
  return end_restore(s, DB_registered_table_restore_rows_from_lineage_by_rowid(s->owner->conn, &reg, state.state_id,
                                                                               state.lineage_name, ids, count));
}

}  // extern "C"
