// registry.cpp: scans of table_registry and the registry writers that call the registration routines.
// Scans run on the secondary connection, so a reader never joins the user's open transaction.
#include "versions/registry.h"
#include "versions/states.h"
#include "versions/delta_rows.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/layer_hooks.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/sql_string.h"
#include "core/statement.h"
#include "schema/id_generators.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kBitmapBatch = 150;

const char16_t kSelectList[] =
    u"SELECT registration_id,database_name,table_name,owner,rowid_column,       "
    u"description,object_flags,registration_date,       config_keyword,minimum_id,imv_view_name ";

}  // namespace

namespace registry_scan {

// A scan on the secondary connection: its held statement (prepared once per text, reset between scans,
// dropped after a failure) and the row it fetches into.
struct Cursor {
  int active = 0;
  int ended = 0;
  int total = 0;
  _DB_RegistryRow row{};
  std::unique_ptr<db::Statement> statement;
  int statement_kind = 0;  // the text it holds: 0 none, 1 all registrations, 2 id list, 3 modified tables
};

}  // namespace registry_scan

// The scan over all registrations, an id list or a bitmap of ids.
struct _DB_RegistrationScanState : registry_scan::Cursor {
  int bitmap_count = 0;
  int bitmap_position = 0;
  int batch_count = 0;
  int batches_started = 0;
  int last_result = 0;
};

// The scan over the registrations a lineage window modified.
struct _DB_ModifiedRegistrationScanState : registry_scan::Cursor {};

namespace {

using registry_scan::Cursor;

// The scan schema's version constraints run to find the versioned tables: a finished or failed scan gives its
// state back at once, as an administration connection may end without the registry's release.
int whole_registration_scan(_DB_InstanceRecord* conn, int start, _TZ_Registration* reg) {
  const int status = DB_registration_scan(conn, start, reg);
  if (status != 0) {
    delete conn->registration_scan;
    conn->registration_scan = nullptr;
  }
  return status;
}
[[maybe_unused]] const bool scan_hook_set = (db_layer_hooks.registration_scan = whole_registration_scan, true);

_DB_RegistrationScanState* scan_state(_DB_InstanceRecord* conn) {
  if (conn->registration_scan == nullptr) conn->registration_scan = new (std::nothrow) _DB_RegistrationScanState;
  return conn->registration_scan;
}

// A failed scan statement: the transaction on the secondary connection is rolled back, the failure (already
// in the extended error) logged, the statement dropped. -51.
int scan_fail(_DB_InstanceRecord* conn, Cursor* st) {
  db_rollback_ddlsql2(conn);
  if (st->statement != nullptr) {
    const _DB_CliRecord* failed = st->statement->record();
    TZS_print_tzeerr(conn->errlog, 1, "S_registration_scan: %d, %U\nS_registration_scan: %U\n", failed->native_code,
                     failed->sqlstate, failed->message);
  }
  st->statement.reset();
  st->statement_kind = 0;
  st->active = 0;
  return TZE_DBMS_ERROR;
}

// Hands out the next row of an active scan; the end closes the result and commits the secondary connection.
int scan_fetch(_DB_InstanceRecord* conn, Cursor* st, _TZ_Registration* reg) {
  if (st == nullptr || !st->active) return TZE_OUT_OF_CONTEXT;
  int status = st->ended ? TZE_FINISHED : st->statement->fetch();
  if (status == TZE_FINISHED) {
    st->ended = 1;
    st->statement->reset();
    st->active = 0;
    db_commit_ddlsql2(conn);
    return TZE_FINISHED;
  }
  if (status != 0) return scan_fail(conn, st);
  db_registry_row_copy(&st->row, reg);
  st->total++;
  return 0;
}

// Readies a scan's statement for new parameters: the held one when it holds text `kind`, else a new one
// prepared with `sql`; its columns go to the cursor's row. Null when memory runs out or the prepare fails
// (the scan is then failed: -51 in *status).
db::Statement* scan_statement(_DB_InstanceRecord* conn, Cursor* st, int kind, const std::u16string& sql, int* status) {
  st->active = 0;
  st->row = _DB_RegistryRow{};
  if (st->statement_kind == kind && st->statement != nullptr) {
    st->statement->reset();
  } else {
    st->statement_kind = 0;
    st->statement.reset(new (std::nothrow) db::Statement(conn, db::On::Secondary));
    if (st->statement == nullptr) {
      *status = TZE_OUT_OF_SVMEM;
      return nullptr;
    }
    if (st->statement->prepare(sql) != 0) {
      *status = scan_fail(conn, st);
      return nullptr;
    }
    st->statement_kind = kind;
  }
  db_registry_row_define(*st->statement, &st->row);
  return st->statement.get();
}

// Executes a scan whose parameters are bound and hands out its first row.
int scan_open(_DB_InstanceRecord* conn, Cursor* st, _TZ_Registration* reg) {
  if (st->statement->execute() != 0) return scan_fail(conn, st);
  st->ended = 0;
  st->total = 0;
  st->active = 1;
  return scan_fetch(conn, st, reg);
}

int scan_start(_DB_InstanceRecord* conn, int id_count, const int* ids, _TZ_Registration* reg) {
  _DB_RegistrationScanState* st = scan_state(conn);
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  // Both texts are fixed, so each stays prepared between scans; an id list travels as one array value.
  int kind = id_count > 0 ? 2 : 1;
  std::u16string sql = kSelectList;
  sql += kind == 2 ? u"FROM  tze.table_registry WHERE registration_id = ANY (CAST(? AS integer[])) "
                     u"ORDER BY registration_id"
                   : u"FROM tze.table_registry ORDER BY registration_id";
  int status = 0;
  db::Statement* q = scan_statement(conn, st, kind, sql, &status);
  if (q == nullptr) return status;
  if (kind == 2) {
    std::string list = "{";
    for (int i = 0; i < id_count; ++i) list += (i > 0 ? "," : "") + std::to_string(ids[i]);
    q->bind(db_widen(list + "}"));
  }
  return scan_open(conn, st, reg);
}

// Maps the first result of a registry routine and ends the transaction of the connection it ran on.
int finish_routine(_DB_InstanceRecord* conn, int result, const char* name, bool secondary) {
  if (result == 0) {
    int status = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
    return status == 0 ? 0 : TZE_DBMS_ERROR;
  }
  int code = db_routine_result_code(conn, result, name);
  if (secondary)
    db_rollback_ddlsql2(conn);
  else
    db_rollback_ddlsql(conn);
  return code;
}

// A parameter of a routine call: an integer or a UTF-16 text, either possibly NULL.
struct Param {
  bool is_text;
  int32_t number;
  const char16_t* text;
  bool null;
};

Param int_param(int v, bool null = false) { return Param{false, v, nullptr, null}; }
Param text_param(const char16_t* t, bool null_when_empty) {
  return Param{true, 0, t, t == nullptr || (null_when_empty && t[0] == 0)};
}

// Runs "SELECT * FROM tze.<name>(…)" on the statement and reads its integer result (NULL: 0) into *result.
// Returns 0 when the routine ran, else the failing step's code (recorded; the statement keeps the
// diagnostics). *executed tells whether the call reached the DBMS.
int call_routine(db::Statement& st, const char16_t* sql, const Param* params, int count, int32_t* result,
                 bool* executed = nullptr) {
  st.prepare(sql);
  for (int i = 0; i < count; ++i) {
    const Param& p = params[i];
    if (p.null)
      st.bind_null(p.is_text ? SQL_WVARCHAR : SQL_INTEGER);
    else if (p.is_text)
      st.bind(p.text);
    else
      st.bind(p.number);
  }
  if (executed != nullptr) *executed = st.status() == 0;
  int status = st.fetch_one();
  *result = st.int32(1);
  return status;
}

// A routine call that failed before it answered: rolled back when it ran (its error is recorded). -51.
int routine_failed(_DB_InstanceRecord* conn, bool secondary, bool rollback) {
  db_odbc_set_xerr(conn);
  if (rollback) {
    if (secondary)
      db_rollback_ddlsql2(conn);
    else
      db_rollback_ddlsql(conn);
  }
  return TZE_DBMS_ERROR;
}

}  // namespace

extern "C" {

int DB_registration_scan(_DB_InstanceRecord* conn, int start, _TZ_Registration* reg) {
  return S_registration_scan(conn, start, 0, nullptr, reg);
}

int S_registration_scan(_DB_InstanceRecord* conn, int start, int id_count, const int* ids, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if (start) return scan_start(conn, id_count, ids, reg);
  return scan_fetch(conn, conn->registration_scan, reg);
}

int db_registration_scan_by_bitmap(_DB_InstanceRecord* conn, int start, const DB_RegistrationBitmap* bitmap,
                                   _TZ_Registration* reg) {
  if (bitmap == nullptr) return DB_registration_scan(conn, start, reg);
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  int nbits = bitmap->word_count * 64;
  auto next_set = [&](int from) {
    for (int i = from; i < nbits; ++i)
      if ((bitmap->words[i / 64] >> (i % 64)) & 1u) return i;
    return -1;
  };
  _DB_RegistrationScanState* st = nullptr;
  if (start) {
    st = scan_state(conn);
    if (st == nullptr) return TZE_OUT_OF_SVMEM;
    int count = 0;
    for (int i = next_set(0); i >= 0; i = next_set(i + 1)) ++count;
    if (count == 0) return TZE_FINISHED;
    st->bitmap_count = count;
    st->batch_count = (count + kBitmapBatch - 1) / kBitmapBatch;
    st->bitmap_position = 0;
    st->batches_started = 0;
    st->last_result = TZE_FINISHED;
  } else {
    st = conn->registration_scan;
    if (st == nullptr) return TZE_OUT_OF_CONTEXT;
  }
  for (;;) {
    if (st->last_result == TZE_FINISHED && st->batches_started < st->batch_count) {
      int ids[kBitmapBatch];
      int n = std::min(kBitmapBatch, st->bitmap_count - kBitmapBatch * st->batches_started);
      for (int k = 0; k < n; ++k) {
        int bit = next_set(st->bitmap_position);
        ids[k] = bit + 1;
        st->bitmap_position = bit + 1;
      }
      st->last_result = S_registration_scan(conn, 1, n, ids, reg);
      st->batches_started++;
      if (st->last_result == TZE_FINISHED) {
        if (st->batches_started == st->batch_count) return TZE_FINISHED;
        continue;
      }
      return st->last_result;
    }
    if (st->batches_started == 0) return TZE_OUT_OF_CONTEXT;
    int status = S_registration_scan(conn, 0, 0, nullptr, reg);
    st->last_result = status;
    if (status == TZE_FINISHED) {
      if (st->batches_started >= st->batch_count) return TZE_FINISHED;
      continue;
    }
    return status;
  }
}

int db_registration_modified_scan(_DB_InstanceRecord* conn, int start, int64_t lower_state_id,
                                  int64_t upper_state_id, int64_t lineage_name, _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  if (!start) return scan_fetch(conn, conn->modified_registration_scan, reg);
  if (conn->modified_registration_scan == nullptr)
    conn->modified_registration_scan = new (std::nothrow) _DB_ModifiedRegistrationScanState;
  _DB_ModifiedRegistrationScanState* st = conn->modified_registration_scan;
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  int status = 0;
  db::Statement* q = scan_statement(
      conn, st, 3,
      u"SELECT r.registration_id,r.database_name,r.table_name,r.owner,r.rowid_column,r.description,"
      u"r.object_flags,r.registration_date,r.config_keyword,r.minimum_id,r.imv_view_name "
      u"FROM   tze.table_registry r WHERE  r.registration_id IN (SELECT m.registration_id "
      u"FROM   tze.mvtables_modified m WHERE  m.state_id IN (SELECT l.lineage_id "
      u"FROM   tze.state_lineages l WHERE  l.lineage_name = ? AND l.lineage_id >= ? AND l.lineage_id < ?)) "
      u"ORDER BY r.registration_id",
      &status);
  if (q == nullptr) return status;
  q->bind(lineage_name).bind(lower_state_id).bind(upper_state_id);
  return scan_open(conn, st, reg);
}

int DB_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  return db_sp_registry_def_insert(conn, reg, 0);
}

int db_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg, int auto_registration) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  // The caller's record keeps the names' canonical client form; the row takes their exact form.
  LOWERCASE(conn, reg->database_name, TZ_REG_DATABASE_LEN);
  for (auto [field, units] : {std::pair<char16_t*, size_t>{reg->table_name, TZ_REG_TABLE_LEN},
                              {reg->rowid_column, TZ_REG_COLUMN_LEN}, {reg->imv_view_name, TZ_REG_VIEW_LEN}})
    if (int status = db_name_normalize(conn, field, units); status != 0) return status;
  bool has_rowid = (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0;
  const std::u16string owner = db_name_exact(conn, reg->owner), table = db_name_exact(conn, reg->table_name),
                       rowid = db_name_exact(conn, reg->rowid_column), view = db_name_exact(conn, reg->imv_view_name);
  const Param p[] = {
      int_param(reg->registration_id),
      text_param(reg->database_name, false),
      text_param(table.c_str(), false),
      text_param(owner.c_str(), false),
      text_param(has_rowid ? rowid.c_str() : nullptr, false),
      text_param(reg->description, true),
      int_param(reg->object_flags),
      text_param(reg->config_keyword, true),
      int_param(reg->minimum_id, !has_rowid),
      text_param(view.c_str(), true),
  };
  // The registration date is the DBMS clock, taken inside the call itself.
  db::Statement st(conn);
  int32_t result = 0;
  int status =
      call_routine(st, u"SELECT * FROM tze.insert_registration(?,?,?,?,?,?,?,extract(epoch from now())::integer,?,?,?)",
                   p, 10, &result);
  if (status != 0) {
    _DB_CliRecord* failed = st.record();
    if (auto_registration &&
        (db_cli_current_error(failed, "23505") || TZS_wa_strcmp(failed->original_sqlstate, "23505") == 0)) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "Warning Auto-Registering %U.%U (%d,%U) Table registration entry already exists.\n", reg->owner,
                       reg->table_name, -218, failed->sqlstate);
      db_rollback_ddlsql(conn);
      db_clear_tze_error(conn);
      conn->xerr.code = TZE_TABLE_REGISTERED;
      return TZE_TABLE_REGISTERED;
    }
    return routine_failed(conn, false, true);
  }
  if (result == -268 && auto_registration) {
    TZS_print_tzeerr(conn->errlog, 1,
                     "Warning Auto-Registering %U.%U (%d,%d) Table registration entry already exists.\n",
                     reg->owner, reg->table_name, -218, -268);
    db_clear_tze_error(conn);
    conn->xerr.code = TZE_TABLE_REGISTERED;
    conn->xerr.native_code = -268;
    db_commit_ddlsql(conn);
    return TZE_TABLE_REGISTERED;
  }
  if (result != 0 && auto_registration) {
    int code = (result >= -20998 && result < -20000) ? result + 20000 : TZE_DBMS_ERROR;
    TZS_print_tzeerr(conn->errlog, 1, "Error Auto-Registering %U.%U (%d,%d)\n", reg->owner, reg->table_name,
                     code, int(result));
  }
  return finish_routine(conn, result, "insert_registration", false);
}

int DB_sp_registry_def_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  const std::u16string rowid = db_name_exact(conn, reg->rowid_column), view = db_name_exact(conn, reg->imv_view_name);
  const Param p[] = {
      int_param(reg->registration_id),
      text_param((reg->object_flags & TZ_REG_ROWID_COLUMN) ? rowid.c_str() : nullptr, false),
      text_param(reg->description, true),
      int_param(reg->object_flags),
      text_param(reg->config_keyword, true),
      int_param(reg->minimum_id, (reg->object_flags & TZ_REG_ROWID_SYSTEM) == 0),
      text_param(view.c_str(), true),
  };
  db::Statement st(conn);
  int32_t result = 0;
  if (call_routine(st, u"SELECT * FROM tze.update_registration(?,?,?,?,?,?,?)", p, 7, &result) != 0)
    return routine_failed(conn, false, true);
  return finish_routine(conn, result, "update_registration", false);
}

int DB_sp_registry_def_delete(_DB_InstanceRecord* conn, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  // The owner is read before the row goes: the registration's id generator lives in its schema.
  _TZ_Registration reg{};
  const bool known = DBS_registration_get_by_id(conn, registration_id, &reg) == 0;
  const Param p[] = {int_param(registration_id)};
  db::Statement st(conn);
  int32_t result = 0;
  if (call_routine(st, u"SELECT * FROM tze.delete_registration(?)", p, 1, &result) != 0)
    return routine_failed(conn, false, true);
  if (result == 0 && known) {
    // The generator goes in the same transaction, so a later registration of the id starts afresh; one in a
    // schema the user may not change (an administrator's delete) stays.
    int status = dbs_generator_drop(conn, reg.owner, registration_id);
    if (status != 0 && status != TZE_NO_PERMISSIONS) {
      db_rollback_ddlsql(conn);
      return status;
    }
  }
  return finish_routine(conn, result, "delete_registration", false);
}

int DB_sp_registry_def_change_table_name(_DB_InstanceRecord* conn, int registration_id,
                                         const char16_t* new_table_name) {
  if (conn == nullptr || new_table_name == nullptr) return TZE_INVALID_POINTER;
  const std::u16string table = db_name_exact(conn, new_table_name);
  const Param p[] = {text_param(table.c_str(), false), int_param(registration_id)};
  db::Statement st(conn, db::On::Secondary);
  int32_t result = 0;
  bool executed = false;
  // A rename that failed before it ran leaves nothing to undo on the secondary connection.
  if (call_routine(st, u"SELECT * FROM tze.change_registration_table_name(?,?)", p, 2, &result, &executed) != 0)
    return routine_failed(conn, true, executed);
  return finish_routine(conn, result, "change_registration_table_name", true);
}

int db_sp_registry_def_change_table_name_held(_DB_InstanceRecord* conn, int registration_id,
                                              const char16_t* new_table_name) {
  if (conn == nullptr || new_table_name == nullptr) return TZE_INVALID_POINTER;
  const std::u16string table = db_name_exact(conn, new_table_name);
  const Param p[] = {text_param(table.c_str(), false), int_param(registration_id)};
  db::Statement st(conn);
  int32_t result = 0;
  if (call_routine(st, u"SELECT * FROM tze.change_registration_table_name(?,?)", p, 2, &result) != 0)
    return routine_failed(conn, false, false);
  return result == 0 ? 0 : db_routine_result_code(conn, result, "change_registration_table_name");
}

int DB_registry_def_delete(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn ? conn->errlog : nullptr, 0, "Obsolete function DB_registry_def_delete() called!");
  return TZE_FAILURE;
}
int DB_registry_def_insert(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn ? conn->errlog : nullptr, 0, "Obsolete function DB_registry_def_insert() called!");
  return TZE_FAILURE;
}
int DB_registry_def_update(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn ? conn->errlog : nullptr, 1, "Obsolete function DB_registry_def_update() called!");
  return TZE_FAILURE;
}
int DB_registry_def_change_table_name(_DB_InstanceRecord* conn) {
  TZS_print_tzeerr(conn ? conn->errlog : nullptr, 1,
                   "Obsolete function DB_registry_def_change_table_name() called!");
  return TZE_FAILURE;
}

int S_execute_dmlsql(_DB_InstanceRecord* conn, const char16_t* sql, int mode, const char16_t* context) {
  int status = db_execute_ddlsql(conn, sql, 0, mode);
  if (status == 0 || status == TZE_NO_DATA) return 0;
  TZS_print_tzeerr(conn->errlog, 1, "S_execute_and_commit_dml (\"%U\") Execute Immediate error (%d).\n", sql,
                   status);
  TZS_print_tzeerr(conn->errlog, 1, "%U\n", context != nullptr ? context : u"");
  if (status == TZE_TABLE_NOEXIST || status == TZE_NO_PERMISSIONS) return status;
  return TZE_DBMS_ERROR;
}

int S_make_next_serialid_spl_name(_DB_InstanceRecord* conn, const char16_t* table, char* out) {
  if (out == nullptr) return TZE_INVALID_PARAM_VALUE;
  // Both are derived names: each base is cut so that its suffix still fits in 63 bytes.
  std::u16string name = table != nullptr && table[0] != 0 ? std::u16string(table)
                        : conn != nullptr ? db_derived_name(conn->current_user, u"_tze_logfiles")
                                          : std::u16string();
  if (name.empty()) return TZE_INVALID_PARAM_VALUE;
  name = db_derived_name(name, u"_nextval");
  if (TZS_wstr_to_utf8(out, 256, name.c_str()) < 0) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

void db_registry_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  delete conn->registration_scan;
  conn->registration_scan = nullptr;
  delete conn->modified_registration_scan;
  conn->modified_registration_scan = nullptr;
  db_registration_lookup_release(conn);
  db_state_reads_release(conn);
  db_mv_modified_release(conn);
}

}  // extern "C"
