// registry.cpp: scans of table_registry and the registry writers that call the registration routines.
// Scans run on the secondary connection, so a reader never joins the user's open transaction.
#include "versions/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cli_record.h"
#include "core/error_report.h"
#include "core/raw_statements.h"
#include "schema/registration_lookup.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

constexpr int kBitmapBatch = 150;

const char16_t kSelectList[] =
    u"SELECT registration_id,database_name,table_name,owner,rowid_column,       "
    u"description,object_flags,registration_date,       config_keyword,minimum_id,imv_view_name ";

}  // namespace

struct _DB_RegistrationScanState {
  int active;
  _DB_RegistryRow* rows;
  int ended;
  int total;
  _DB_CliRecord statement;
  int statement_kind;  // 0 none, 1 all registrations, 2 id list (kept prepared between scans)
  char16_t id_list[kBitmapBatch * 12 + 3];
  SQLLEN id_list_ind;
  int bitmap_count;
  int bitmap_position;
  int batch_count;
  int batches_started;
  int last_result;
};

struct _DB_ModifiedRegistrationScanState {
  int active;
  int prepared;
  int ended;
  int total;
  _DB_RegistryRow* rows;
  _DB_CliRecord statement;
  int64_t params[3];  // lineage name, lower state id, upper state id
};

namespace {

_DB_RegistrationScanState* scan_state(_DB_InstanceRecord* conn) {
  if (conn->registration_scan == nullptr)
    conn->registration_scan =
        static_cast<_DB_RegistrationScanState*>(std::calloc(1, sizeof(_DB_RegistrationScanState)));
  return conn->registration_scan;
}

void scan_fail(_DB_InstanceRecord* conn, _DB_RegistrationScanState* st) {
  db_rollback_ddlsql2(conn);
  db_cli_set_xerr(conn, &st->statement);
  TZS_print_tzeerr(conn->errlog, 1, "S_registration_scan: %d, %U\nS_registration_scan: %U\n",
                   st->statement.native_code, st->statement.sqlstate, st->statement.message);
  db_cli_free(&st->statement);
  st->statement_kind = 0;
  std::free(st->rows);
  st->rows = nullptr;
  st->active = 0;
}

// Hands out the next row of the active scan (shared by the full scan and the id-list scan).
int scan_next(_DB_InstanceRecord* conn, _DB_RegistrationScanState* st, _TZ_Registration* reg) {
  if (!st->active) return TZE_OUT_OF_CONTEXT;
  int status = st->ended ? TZE_FINISHED : db_cli_fetch(&st->statement);
  if (status == TZE_FINISHED) {
    st->ended = 1;
    db_cli_close(&st->statement);
    std::free(st->rows);
    st->rows = nullptr;
    st->active = 0;
    db_commit_ddlsql2(conn);
    return TZE_FINISHED;
  }
  if (status != 0) {
    scan_fail(conn, st);
    return TZE_DBMS_ERROR;
  }
  db_registry_row_copy(st->rows, reg);
  st->total++;
  return 0;
}

int scan_start(_DB_InstanceRecord* conn, int id_count, const int* ids, _TZ_Registration* reg) {
  _DB_RegistrationScanState* st = scan_state(conn);
  if (st == nullptr) return TZE_OUT_OF_SVMEM;
  if (st->active) {
    db_cli_close(&st->statement);
    st->active = 0;
  }
  std::free(st->rows);
  st->rows = static_cast<_DB_RegistryRow*>(std::calloc(1, sizeof(_DB_RegistryRow)));
  if (st->rows == nullptr) return TZE_OUT_OF_SVMEM;

  // Both texts are fixed, so each stays prepared between scans; an id list travels as one array value.
  int kind = id_count > 0 ? 2 : 1;
  if (st->statement_kind != kind) {
    db_cli_free(&st->statement);
    st->statement_kind = 0;
    db_cli_init2(conn, &st->statement);
    std::u16string sql = kSelectList;
    sql += kind == 2 ? u"FROM  tze.table_registry WHERE registration_id = ANY (?::integer[]) "
                       u"ORDER BY registration_id"
                     : u"FROM tze.table_registry ORDER BY registration_id";
    if (db_cli_prepare_stmt(&st->statement, sql.c_str()) != 0) {
      scan_fail(conn, st);
      return TZE_DBMS_ERROR;
    }
    st->statement_kind = kind;
  } else {
    db_cli_reset_bind_params(&st->statement);
  }
  int status = db_registry_row_define(&st->statement, st->rows);
  if (status == 0 && kind == 2) {
    std::u16string list = u"{";
    for (int i = 0; i < id_count; ++i) {
      if (i > 0) list += u',';
      for (char c : std::to_string(ids[i])) list += char16_t(c);
    }
    list += u'}';
    if (list.size() >= sizeof st->id_list / sizeof(char16_t)) return TZE_INVALID_PARAM_VALUE;
    TZS_wstrcpy(st->id_list, list.c_str());
    st->id_list_ind = SQL_NTS;
    status = db_cli_bind_by_pos(&st->statement, SQL_C_WCHAR, SQL_WVARCHAR, list.size() + 1, st->id_list,
                                SQLLEN(list.size() + 1), &st->id_list_ind);
  }
  if (status == 0) {
    status = db_cli_execute_stmt(&st->statement, 1);
    if (status == TZE_NO_DATA) status = 0;
  }
  if (status != 0) {
    scan_fail(conn, st);
    return TZE_DBMS_ERROR;
  }
  st->ended = 0;
  st->total = 0;
  st->active = 1;
  return scan_next(conn, st, reg);
}

// Maps the first result of a registry routine and ends the transaction of the connection it ran on.
int finish_routine(_DB_InstanceRecord* conn, int result, const char* name, bool secondary) {
  if (result == 0) {
    int status = secondary ? db_commit_ddlsql2(conn) : db_commit_ddlsql(conn);
    return status == 0 ? 0 : TZE_DBMS_ERROR;
  }
  int code = (result >= -20998 && result < -20000) ? result + 20000 : TZE_DBMS_ERROR;
  db_clear_tze_error(conn);
  conn->xerr.code = code;
  conn->xerr.native_code = code == TZE_DBMS_ERROR ? result : 0;
  std::string text = std::string("Error executing stored procedure ") + name;
  TZS_utf8_to_wstr(conn->xerr.message, DB_MESSAGE_LEN, text.c_str());
  if (secondary)
    db_rollback_ddlsql2(conn);
  else
    db_rollback_ddlsql(conn);
  return code;
}

// A parameter of a routine call: an integer or a UTF-16 text, either possibly NULL.
struct Param {
  bool is_text;
  SQLINTEGER number;
  const char16_t* text;
  int size;  // column size in units for texts
  bool null;
  SQLLEN ind;
};

Param int_param(int v, bool null = false) { return Param{false, v, nullptr, 0, null, 0}; }
Param text_param(const char16_t* t, int size, bool null_when_empty) {
  bool null = t == nullptr || (null_when_empty && t[0] == 0);
  return Param{true, 0, t, size, null, 0};
}

// Runs "SELECT * FROM tze.<name>(…)" and reads its integer result into *result.
// Returns 0 when the routine ran, else the failing step's code (statement kept in *rec for diagnostics).
int call_routine(_DB_InstanceRecord* conn, _DB_CliRecord* rec, const std::u16string& sql, Param* params,
                 int count, SQLINTEGER* result, bool secondary, bool* executed = nullptr) {
  if (secondary)
    db_cli_init2(conn, rec);
  else
    db_cli_init(conn, rec);
  int status = db_cli_prepare_stmt(rec, sql.c_str());
  for (int i = 0; status == 0 && i < count; ++i) {
    Param& p = params[i];
    p.ind = p.null ? SQL_NULL_DATA : (p.is_text ? SQL_NTS : 0);
    if (p.is_text)
      status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, p.size + 1,
                                  const_cast<char16_t*>(p.null ? u"" : p.text), p.size + 1, &p.ind);
    else
      status = db_cli_bind_by_pos(rec, SQL_C_SLONG, SQL_INTEGER, 0, &p.number, 0, &p.ind);
  }
  if (status == 0) {
    if (executed != nullptr) *executed = true;
    status = db_cli_execute_stmt(rec, 1);
    if (status == TZE_NO_DATA) status = TZE_DBMS_ERROR;
  }
  SQLLEN result_ind = 0;
  if (status == 0) status = db_cli_define_by_pos(rec, SQL_C_SLONG, result, 0, &result_ind);
  if (status == 0) status = db_cli_fetch(rec);
  if (status == 0 && result_ind == SQL_NULL_DATA) *result = 0;
  return status;
}

int routine_failed(_DB_InstanceRecord* conn, _DB_CliRecord* rec, bool secondary, bool rollback) {
  db_cli_set_xerr(conn, rec);
  db_cli_free(rec);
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
  if (conn->registration_scan == nullptr) return TZE_OUT_OF_CONTEXT;
  return scan_next(conn, conn->registration_scan, reg);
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
  _DB_ModifiedRegistrationScanState* st = conn->modified_registration_scan;
  auto fail = [&]() {
    db_rollback_ddlsql2(conn);
    db_cli_set_xerr(conn, &st->statement);
    TZS_print_tzeerr(conn->errlog, 1, "S_registration_scan: %d, %U\nS_registration_scan: %U\n",
                     st->statement.native_code, st->statement.sqlstate, st->statement.message);
    db_cli_free(&st->statement);
    std::free(st->rows);
    st->rows = nullptr;
    st->active = 0;
    st->prepared = 0;
    return TZE_DBMS_ERROR;
  };
  if (start) {
    if (st == nullptr) {
      st = static_cast<_DB_ModifiedRegistrationScanState*>(std::calloc(1, sizeof *st));
      if (st == nullptr) return TZE_OUT_OF_SVMEM;
      conn->modified_registration_scan = st;
    }
    bool new_rows = false;
    if (st->active) {
      db_cli_close(&st->statement);
      st->active = 0;
      std::memset(st->rows, 0, sizeof(_DB_RegistryRow));
    } else {
      st->rows = static_cast<_DB_RegistryRow*>(std::calloc(1, sizeof(_DB_RegistryRow)));
      if (st->rows == nullptr) return TZE_OUT_OF_SVMEM;
      new_rows = true;
    }
    if (!st->prepared) {
      db_cli_init2(conn, &st->statement);
      const char16_t* sql =
          u"SELECT r.registration_id,r.database_name,r.table_name,r.owner,r.rowid_column,r.description,"
          u"r.object_flags,r.registration_date,r.config_keyword,r.minimum_id,r.imv_view_name "
          u"FROM   tze.table_registry r WHERE  r.registration_id IN (SELECT m.registration_id "
          u"FROM   tze.mvtables_modified m WHERE  m.state_id IN (SELECT l.lineage_id "
          u"FROM   tze.state_lineages l WHERE  l.lineage_name = ? AND l.lineage_id >= ? AND l.lineage_id < ?)) "
          u"ORDER BY r.registration_id";
      if (db_cli_prepare_stmt(&st->statement, sql) != 0) return fail();
      st->prepared = 1;
      new_rows = true;
    }
    if (new_rows) {
      db_cli_reset_bind_params(&st->statement);
      int status = 0;
      for (int i = 0; status == 0 && i < 3; ++i)
        status = db_cli_bind_by_pos(&st->statement, SQL_C_SBIGINT, SQL_BIGINT, 0, &st->params[i], 8, nullptr);
      if (status == 0) status = db_registry_row_define(&st->statement, st->rows);
      if (status != 0) return fail();
    }
    st->params[0] = lineage_name;
    st->params[1] = lower_state_id;
    st->params[2] = upper_state_id;
    st->total = 0;
    st->ended = 0;
    int status = db_cli_execute_stmt(&st->statement, 1);
    if (status != 0 && status != TZE_NO_DATA) return fail();
    st->active = 1;
  }
  if (st == nullptr || !st->active) return TZE_OUT_OF_CONTEXT;
  int status = db_cli_fetch(&st->statement);
  if (status == TZE_FINISHED) {
    db_cli_close(&st->statement);
    std::free(st->rows);
    st->rows = nullptr;
    st->active = 0;
    db_commit_ddlsql2(conn);
    return TZE_FINISHED;
  }
  if (status != 0) return fail();
  db_registry_row_copy(st->rows, reg);
  st->total++;
  return 0;
}

int DB_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg) {
  return db_sp_registry_def_insert(conn, reg, 0);
}

int db_sp_registry_def_insert(_DB_InstanceRecord* conn, _TZ_Registration* reg, int auto_registration) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  LOWERCASE(conn, reg->database_name, TZ_REG_DATABASE_LEN);
  LOWERCASE(conn, reg->table_name, TZ_REG_TABLE_LEN);
  bool has_rowid = (reg->object_flags & TZ_REG_ROWID_COLUMN) != 0;
  Param p[] = {
      int_param(reg->registration_id),
      text_param(reg->database_name, TZ_REG_DATABASE_LEN, false),
      text_param(reg->table_name, TZ_REG_TABLE_LEN, false),
      text_param(reg->owner, TZ_REG_OWNER_LEN, false),
      has_rowid ? text_param(reg->rowid_column, TZ_REG_COLUMN_LEN, false) : text_param(nullptr, 1, true),
      text_param(reg->description, TZ_REG_DESCRIPTION_LEN, true),
      int_param(reg->object_flags),
      text_param(reg->config_keyword, TZ_REG_KEYWORD_LEN, true),
      int_param(reg->minimum_id, !has_rowid),
      text_param(reg->imv_view_name, TZ_REG_VIEW_LEN, true),
  };
  // The registration date is the DBMS clock, taken inside the call itself.
  std::u16string sql =
      u"SELECT * FROM tze.insert_registration(?,?,?,?,?,?,?,extract(epoch from now())::integer,?,?,?)";
  _DB_CliRecord rec;
  SQLINTEGER result = 0;
  int status = call_routine(conn, &rec, sql, p, 10, &result, false);
  if (status != 0) {
    if (auto_registration && (db_cli_current_error(&rec, "23505") ||
                              TZS_wa_strcmp(rec.original_sqlstate, "23505") == 0)) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "Warning Auto-Registering %U.%U (%d,%U) Table registration entry already exists.\n",
                       reg->owner, reg->table_name, -218, rec.sqlstate);
      db_cli_free(&rec);
      db_rollback_ddlsql(conn);
      db_clear_tze_error(conn);
      conn->xerr.code = TZE_TABLE_REGISTERED;
      return TZE_TABLE_REGISTERED;
    }
    return routine_failed(conn, &rec, false, true);
  }
  db_cli_free(&rec);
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
  Param p[] = {
      int_param(reg->registration_id),
      (reg->object_flags & TZ_REG_ROWID_COLUMN) ? text_param(reg->rowid_column, TZ_REG_COLUMN_LEN, false)
                                                 : text_param(nullptr, 1, true),
      text_param(reg->description, TZ_REG_DESCRIPTION_LEN, true),
      int_param(reg->object_flags),
      text_param(reg->config_keyword, TZ_REG_KEYWORD_LEN, true),
      int_param(reg->minimum_id, (reg->object_flags & TZ_REG_ROWID_SYSTEM) == 0),
      text_param(reg->imv_view_name, TZ_REG_VIEW_LEN, true),
  };
  _DB_CliRecord rec;
  SQLINTEGER result = 0;
  int status = call_routine(conn, &rec, u"SELECT * FROM tze.update_registration(?,?,?,?,?,?,?)", p, 7, &result,
                            false);
  if (status != 0) return routine_failed(conn, &rec, false, true);
  db_cli_free(&rec);
  return finish_routine(conn, result, "update_registration", false);
}

int DB_sp_registry_def_delete(_DB_InstanceRecord* conn, int registration_id) {
  if (conn == nullptr) return TZE_INVALID_POINTER;
  Param p[] = {int_param(registration_id)};
  _DB_CliRecord rec;
  SQLINTEGER result = 0;
  int status = call_routine(conn, &rec, u"SELECT * FROM tze.delete_registration(?)", p, 1, &result, false);
  if (status != 0) return routine_failed(conn, &rec, false, true);
  db_cli_free(&rec);
  return finish_routine(conn, result, "delete_registration", false);
}

int DB_sp_registry_def_change_table_name(_DB_InstanceRecord* conn, int registration_id,
                                         const char16_t* new_table_name) {
  if (conn == nullptr || new_table_name == nullptr) return TZE_INVALID_POINTER;
  Param p[] = {text_param(new_table_name, TZ_REG_TABLE_LEN, false), int_param(registration_id)};
  _DB_CliRecord rec;
  SQLINTEGER result = 0;
  bool executed = false;
  int status = call_routine(conn, &rec, u"SELECT * FROM tze.change_registration_table_name(?,?)", p, 2,
                            &result, true, &executed);
  // A rename that failed before it ran leaves nothing to undo on the secondary connection.
  if (status != 0) return routine_failed(conn, &rec, true, executed);
  db_cli_free(&rec);
  return finish_routine(conn, result, "change_registration_table_name", true);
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
  std::u16string name;
  if (table == nullptr || table[0] == 0) {
    name = conn->current_user;
    name += u"_tze_logfiles";
  } else {
    name = table;
  }
  name += u"_nextval";
  if (TZS_wstr_to_utf8(out, 256, name.c_str()) < 0) return TZE_INVALID_PARAM_VALUE;
  return 0;
}

void db_registry_release(_DB_InstanceRecord* conn) {
  if (conn == nullptr) return;
  if (_DB_RegistrationScanState* st = conn->registration_scan) {
    db_cli_free(&st->statement);
    std::free(st->rows);
    std::free(st);
    conn->registration_scan = nullptr;
  }
  if (_DB_ModifiedRegistrationScanState* st = conn->modified_registration_scan) {
    db_cli_free(&st->statement);
    std::free(st->rows);
    std::free(st);
    conn->modified_registration_scan = nullptr;
  }
  db_registration_lookup_release(conn);
}

}  // extern "C"
