// column_registry.cpp: the column registry's writers (routines or a plain INSERT), its read through the held
// column-registry cursor, and the reconciliation that keeps a table's rows in line with the server: listing,
// registering, updating after DDL and altering one column. Every change drops the registration's described
// selects from the connection's describe cache.
#include "versions/column_registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/column_describe.h"
#include "core/cursor_cache.h"
#include "core/db_services.h"
#include "core/describe_cache.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/layer_hooks.h"
#include "core/layer_record.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "core/statement.h"
#include "core/stmt_api.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using Rows = std::vector<_TZ_RegisteredColumn>;

// Sizes the arrays of HeldRows and is also the row count given to the execute call. A larger count
// there than in the arrays would let a fetch write past them.
constexpr int kFetchRows = 100;
constexpr int kNameUnits = 33;         // column_name VARCHAR(32) and its terminator
constexpr int kDescriptionUnits = 66;  // description VARCHAR(65) and its terminator

// The select list's order is the order of the seven column definitions and of the first index of
// ind. The parameters go database, owner, table, whereas the routines take the table before the
// owner.
const char16_t kReadSql[] =
    u"SELECT column_name,tze_type,column_size,decimal_digits,object_flags,object_id,description FROM   "
    u"tze.column_registry WHERE  database_name = ? AND owner = ? AND table_name = ? ";

// The held cursor's row array: its seven columns for kFetchRows rows, column by column.
struct HeldRows {
  // Rows lie at a fixed stride of 33 two-byte units, 66 bytes, so row 2 starts at byte 132. The
  // define call for this column passes the same element size.
  char16_t name[kFetchRows][kNameUnits];
  int32_t type[kFetchRows];
  int32_t size[kFetchRows];
  int32_t digits[kFetchRows];
  int32_t flags[kFetchRows];
  int32_t object_id[kFetchRows];
  char16_t description[kFetchRows][kDescriptionUnits];
  SQLLEN ind[7][kFetchRows];
};

// What a row stores of size, decimal digits and object id, by column type; the rest is NULL.
struct Stored {
  bool size, digits, object_id;
};
// Unused fields are stored as NULL even if the record holds a number. A type 3 column with size
// 10, digits 2 and object id 7 stores 10, 2 and NULL; a type 8 column stores NULL, NULL and its
// object id. Unlisted types store the three values as they are.
Stored stored_fields(int type) {
  switch (type) {
    case 1: case 2: case 5: case 7: case 11: case 12: case 14: return {true, false, false};
    case 3: case 4: return {true, true, false};
    case 6: case 10: return {false, false, false};
    case 8: case 9: case 13: case 15: return {false, false, true};
    default: return {true, true, true};
  }
}

// Changes within this group are treated as a choice of representation: reconciliation leaves them
// mostly alone, and altering a column's type is possible only inside it.
bool numeric_type(int type) { return type == 1 || type == 2 || type == 3 || type == 4 || type == 11; }

// Binds a row's ten values in the routines' order with the NULL rules of its type.
// Table, owner and column go in their exact forms.
void bind_row(_DB_InstanceRecord* conn, db::Statement& st, const _TZ_RegisteredColumn& c) {
  // Each NULL still takes up its own parameter position. Skipping a bind instead would shift the
  // later values into the wrong columns. An empty description is stored as NULL.
  Stored s = stored_fields(c.column_type);
  std::u16string description = db_fixed_text(c.description);
  st.bind(db_fixed_text(c.database_name))
      .bind(db_name_exact(conn, db_fixed_text(c.table_name)))
      .bind(db_name_exact(conn, db_fixed_text(c.owner)))
      .bind(db_name_exact(conn, db_fixed_text(c.column_name)))
      .bind(c.column_type);
  if (s.size) st.bind(c.column_size); else st.bind_null(SQL_INTEGER);
  if (s.digits) st.bind(c.decimal_digits); else st.bind_null(SQL_INTEGER);
  if (description.empty()) st.bind_null(SQL_WVARCHAR); else st.bind(std::u16string_view(description));
  st.bind(c.object_flags);
  if (s.object_id) st.bind(c.object_id); else st.bind_null(SQL_INTEGER);
}

// The failed statement's diagnostics as the extended error, logged as "<who>: native, SQLSTATE / message".
int record_failure(_DB_InstanceRecord* conn, db::Statement& st, const char* who, int code) {
  _DB_CliRecord* rec = st.record();
  // The extended error is replaced only when the statement left a native code or an SQLSTATE, so a
  // failure without diagnostics does not overwrite it with blanks.
  if (rec->native_code != 0 || rec->sqlstate[0] != 0) db_cli_set_xerr(conn, rec);
  // The caller's name becomes part of the format string and so must not contain a percent sign.
  std::string format = std::string(who) + ": %d, %U\n" + who + ": %U\n";
  TZS_print_tzeerr(conn->errlog, 1, format.c_str(), rec->native_code, rec->sqlstate, rec->message);
  return code;
}

// A routine's non-zero result: -51 with the result as DBMS code (the writers do not translate it).
int routine_refused(_DB_InstanceRecord* conn, int32_t result, const char* routine) {
  // The statement itself succeeded here, so there are no diagnostics to copy. The error is built
  // by hand, with the routine's own result as the native code.
  db_clear_tze_error(conn);
  conn->xerr.code = TZE_DBMS_ERROR;
  conn->xerr.native_code = result;
  std::string text = std::string("Error executing stored procedure tze.") + routine;
  TZS_utf8_to_wstr(conn->xerr.message, DB_MESSAGE_LEN, text.c_str());
  return TZE_DBMS_ERROR;
}

void log_record(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn& c, bool with_database) {
  if (with_database) TZS_print_tzeerr(conn->errlog, 1, "database_name    = \"%U\"\n", db_fixed_text(c.database_name).c_str());
  TZS_print_tzeerr(conn->errlog, 1,
                   "table_name       = \"%U\"\nowner            = \"%U\"\ncolumn_name      = \"%U\"\n"
                   "tze_type         = %d\nsize             = %d\ndecimal_digits   = %d\n"
                   "description      = \"%U\"\nobject_flags     = %x\nobject_id        = %d\n",
                   db_fixed_text(c.table_name).c_str(), db_fixed_text(c.owner).c_str(),
                   db_fixed_text(c.column_name).c_str(), c.column_type, c.column_size, c.decimal_digits,
                   db_fixed_text(c.description).c_str(), c.object_flags, c.object_id);
}

// The insert loop of both inserts: through the routine (direct false) or a plain INSERT.
int insert_rows(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* columns, int16_t count, bool direct) {
  // A count of 0 is accepted even with a null array; no row is written, yet the commit below still
  // runs.
  if (conn == nullptr || (count > 0 && columns == nullptr)) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  const char* who = direct ? "DB_column_registry_def_direct_insert" : "DB_column_registry_def_insert";
  db::Statement st(conn);
  st.prepare(direct ? u"INSERT INTO tze.column_registry   (database_name, table_name, owner, column_name,   "
                      u"tze_type, column_size, decimal_digits, description,   object_flags, object_id)  "
                      u"VALUES (?,?,?,?,?,?,?,?,?,?)"
                    : u"SELECT * FROM tze.tze_insert_colreg(?,?,?,?,?,?,?,?,?,?)");
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    // One prepared statement serves all rows, so the previous row's execution and values are
    // cleared before the next ten are bound.
    st.reset();
    bind_row(conn, st, columns[i]);
    // The routine form is a SELECT that returns a result row, so it has to be fetched. A fetch
    // that works is not yet success: column 1 must also be 0.
    status = direct ? st.execute() : st.fetch_one();
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, (std::string(who) + "() Exec error (%d).\n").c_str(), status);
      log_record(conn, columns[i], !direct);
      status = record_failure(conn, st, who, status);
    } else if (!direct && st.int32(1) != 0) {
      status = routine_refused(conn, st.int32(1), "tze_insert_colreg");
    }
  }
  // There is one commit for the whole batch, after the last row. With three rows and a failure on
  // the second, the third is not tried and nothing is committed here.
  if (status == 0) status = db_commit_ddlsql(conn);
  // Rows written before the failure would otherwise wait in the transaction for someone else's commit.
  if (status != 0 && !conn->user_trans) db_rollback_ddlsql(conn);
  // The first failure is what the caller sees; the rollback's own result is dropped.
  return status;
}

// One update or delete routine call on a row; 0 commits.
int change_row(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* c, bool remove) {
  if (conn == nullptr || c == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db::Statement st(conn);
  // Deleting needs only the four key values, while updating sends the full row. Both bind the
  // table before the owner and use exact names, because that is how the rows are stored.
  if (remove) {
    st.prepare(u"SELECT * FROM tze.tze_delete_colreg(?,?,?,?)");
    st.bind(db_fixed_text(c->database_name))
        .bind(db_name_exact(conn, db_fixed_text(c->table_name)))
        .bind(db_name_exact(conn, db_fixed_text(c->owner)))
        .bind(db_name_exact(conn, db_fixed_text(c->column_name)));
  } else {
    st.prepare(u"SELECT * FROM tze.tze_update_colreg(?,?,?,?,?,?,?,?,?,?)");
    bind_row(conn, st, *c);
  }
  int status = st.fetch_one();
  if (status != 0) {
    // A failed delete is reported through the extended error only; a failed update is written to
    // the error log as well.
    if (remove) {
      db_cli_set_xerr(conn, st.record());
      return status;
    }
    return record_failure(conn, st, "DB_column_registry_def_update", status);
  }
  if (int32_t result = st.int32(1); result != 0)
    return routine_refused(conn, result, remove ? "tze_delete_colreg" : "tze_update_colreg");
  // The commit's result is the call's result, so a refused commit is reported as a failed change.
  return db_commit_ddlsql(conn);
}

// Reads the registry rows of a table through the held column-registry cursor. 0; -220 when there is none;
// -12; -51; the naming codes.
int fetch_registered_columns(_DB_InstanceRecord* conn, const char16_t* table, Rows* rows) {
  char16_t database[DB_NAME_DATABASE_LEN], owner[DB_NAME_OWNER_LEN], name[DB_NAME_TABLE_LEN];
  int status = DB_table_parse_name(conn, table, database, owner, name);
  if (status != 0) return status;
  // The rows hold exact names; the records keep their client form.
  const std::u16string exact_owner = db_name_exact(conn, owner), exact_name = db_name_exact(conn, name);
  // The read needs the connection's cursor cache, as the row array lives in the held cursor's
  // output buffer.
  if (conn->cursor_cache == nullptr) return TZE_INVALID_POINTER;
  _DB_HeldCursor* slot = &conn->cursor_cache->held[DB_HC_COLUMN_REGISTRY_BY_NAME];
  status = db_held_cursor_prepare(conn, slot, kReadSql, sizeof(HeldRows));
  if (status != 0) return status;
  auto* out = static_cast<HeldRows*>(slot->output);
  _DB_CliRecord* rec = &slot->stmt;
  // The cursor may still carry the state of an earlier read, so its result and old parameters are
  // dropped before new ones are bound.
  db_cli_close(rec);
  db_cli_reset_bind_params(rec);
  db_stmt_reset_params(rec->hstmt);

  SQLLEN param_ind[3];
  const char16_t* params[3] = {database, exact_owner.c_str(), exact_name.c_str()};
  for (int i = 0; i < 3; ++i) {
    size_t units = TZS_wstrlen(params[i]);
    // The indicator is a length in bytes: a table name of 5 units gives 10. The indicators and
    // strings are locals that must outlive the execute call, since binding passes their addresses.
    param_ind[i] = SQLLEN(units * 2);
    if (status == 0)
      status = db_cli_bind_by_pos(rec, SQL_C_WCHAR, SQL_WVARCHAR, units + 1, const_cast<char16_t*>(params[i]),
                                  SQLLEN(units + 1), &param_ind[i]);
  }
  // Each entry gives the size of one element, not of the whole array; the driver steps by it from
  // row to row.
  struct Column {
    SQLSMALLINT type;
    void* buffer;
    SQLLEN size;
  } const columns[7] = {
      {SQL_C_WCHAR, out->name, sizeof out->name[0]}, {SQL_C_SLONG, out->type, 4},
      {SQL_C_SLONG, out->size, 4},                   {SQL_C_SLONG, out->digits, 4},
      {SQL_C_SLONG, out->flags, 4},                  {SQL_C_SLONG, out->object_id, 4},
      {SQL_C_WCHAR, out->description, sizeof out->description[0]},
  };
  for (int i = 0; i < 7 && status == 0; ++i)
    status = db_cli_define_by_pos(rec, columns[i].type, columns[i].buffer, columns[i].size, out->ind[i]);
  if (status == 0) status = db_cli_execute_stmt(rec, kFetchRows);
  // "No data" from the execute call is not an error; the fetch loop then finds out that there are
  // no rows.
  if (status == TZE_NO_DATA) status = 0;
  while (status == 0) {
    status = db_cli_fetch(rec);
    if (status != 0) break;
    int n = db_cli_get_num_rows(rec);
    for (int r = 0; r < n; ++r) {
      _TZ_RegisteredColumn c{};
      std::memcpy(c.tag, "CoL", 4);
      db_put_fixed_text(c.database_name, database);
      db_put_fixed_text(c.owner, owner);
      db_put_fixed_text(c.table_name, name);
      db_put_fixed_text(c.column_name, out->ind[0][r] == SQL_NULL_DATA ? u"" : db_name_client(out->name[r]));
      // A NULL number becomes 0. Sizes, digits and object ids that the writers stored as NULL
      // therefore read back as 0, whatever the record held when it was written.
      auto value = [&](int col, const int32_t* v) { return out->ind[col][r] == SQL_NULL_DATA ? 0 : v[r]; };
      c.column_type = value(1, out->type);
      c.column_size = value(2, out->size);
      c.decimal_digits = value(3, out->digits);
      c.object_flags = value(4, out->flags);
      c.object_id = value(5, out->object_id);
      db_put_fixed_text(c.description, out->ind[6][r] == SQL_NULL_DATA ? u"" : out->description[r]);
      rows->push_back(c);
    }
    // A batch that is not full is the last one, which saves a fetch. With 250 rows the batches are
    // 100, 100 and 50; with exactly 200, a third fetch reports the end.
    if (n < kFetchRows) break;
  }
  if (status == TZE_FINISHED) status = 0;
  if (status != 0) {
    // Out of memory keeps its code and leaves the extended error alone. Otherwise the diagnostics
    // are recorded, and codes other than a lost connection are reduced to the general DBMS error.
    if (status != TZE_OUT_OF_SVMEM) {
      db_cli_set_xerr(conn, rec);
      TZS_print_tzeerr(conn->errlog, 1, "DB_registered_columns_get_list: %d, %U\nDB_registered_columns_get_list: %U\n",
                       rec->native_code, rec->sqlstate, rec->message);
      status = status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
    }
    db_cli_close(rec);
    // Rows gathered before a failed fetch are discarded, so a caller never takes part of a table's
    // columns for the full list.
    rows->clear();
    return status;
  }
  db_cli_close(rec);
  // The cursor limit is checked only after the rows were copied out and the cursor closed, so
  // nothing here still needs the slot's buffer.
  db_cache_check_max_cursors(conn, slot);
  return rows->empty() ? TZE_TABLE_NOREGISTERED : 0;
}

std::u16string client_name(const _TZ_Registration* reg) {
  return db_fixed_text(reg->owner) + u"." + db_fixed_text(reg->table_name);
}

// The object id of a spatial column (its layer id, flag 0x20000, the layer's description when the row has
// none) or of a raster column (its raster column id, flag 0x80000, its description likewise); any other column 0.
int set_object_id(_DB_InstanceRecord* conn, const _TZ_Registration* reg, _TZ_RegisteredColumn* c) {
  // The type decides, so it must be final before this call: a type 8 column looks up its layer by
  // table and column name. A description already in the row is kept, and the layer's is used only
  // to fill an empty one.
  if (c->column_type == 8) {
    _DB_LayerRecord* layer = nullptr;
    int status = DB_layer_get_info_by_table_name(conn, nullptr, client_name(reg).c_str(), c->column_name,
                                                 reg->owner, &layer);
    if (status != 0) return status;
    c->object_id = layer->layer_id;
    if (c->description[0] == 0) db_put_fixed_text(c->description, db_fixed_text(layer->description));
    c->object_flags |= TZ_COL_SPATIAL;
    return 0;
  }
  if (c->column_type == 9) {
    // The raster catalogue is read directly: its own layer lies above this one.
    db::Statement st(conn);
    st.few_rows();
    st.prepare(u"SELECT rastercolumn_id, description FROM tze.raster_columns "
               u"WHERE owner = ? AND table_name = ? AND raster_column = ?");
    // The catalogue holds exact names; the registration's record their client form.
    st.bind(db_name_exact(conn, reg->owner))
        .bind(db_name_exact(conn, reg->table_name))
        .bind(db_name_exact(conn, db_fixed_text(c->column_name)));
    int status = st.fetch_one();
    // A type 9 column needs its raster catalogue entry. Without one the caller's insert or update
    // stops instead of storing a row with no object id.
    if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
    if (status != 0) return status;
    c->object_id = st.int32(1);
    if (c->description[0] == 0 && !st.is_null(2)) db_put_fixed_text(c->description, st.text(2));
    c->object_flags |= TZ_COL_RASTER;
    return 0;
  }
  c->object_id = 0;
  return 0;
}

// Called after a successful registry write. Without it, a later describe could be answered from
// cached selects that still show the old column data.
void forget_described(_DB_InstanceRecord* conn, const _TZ_Registration* reg) {
  db_describe_cache_remove_reg_id(&conn->describe_cache, reg->registration_id);
}

// The server's description of the registration's table, read from the catalogue (a described SELECT cannot
// tell NOT NULL); the caller frees *defs. -37 when the table has no columns (it does not exist).
int describe_table(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int16_t* count,
                   _DB_ColumnDefinition** defs) {
  SQLSMALLINT* c_types = nullptr;
  int* lengths = nullptr;
  // Only the definitions are wanted; the two side arrays are freed whatever the result. The
  // callers free the definitions on failure too, so their pointer must start as null.
  int status = db_describe_table(conn, nullptr, reg, client_name(reg).c_str(), count, defs, &lengths, &c_types);
  std::free(c_types);
  std::free(lengths);
  return status == 0 && *count == 0 ? TZE_TABLE_NOEXIST : status;
}

// Brings one described column's registered row in line; *changed when it was written.
int reconcile_row(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _DB_ColumnDefinition& d,
                  const _DB_ColumnDefinition* type_override, _TZ_RegisteredColumn* r) {
  // The old row is kept so that the end of the function can tell whether anything really changed.
  _TZ_RegisteredColumn before = *r;
  // The server's type replaces the registered one unless both are numeric or the registered type
  // is 12. A column registered as 4 and described as 2 stays 4; one registered as 5 and described
  // as 2 becomes 2, and its object id is worked out anew.
  if (d.type != r->column_type && r->column_type != 12 && !(numeric_type(d.type) && numeric_type(r->column_type))) {
    r->column_type = d.type;
    int status = set_object_id(conn, reg, r);
    if (status != 0) return status;
  }
  // Types 1 and 2 pass the numeric exception above, so they get a rule of their own: if the sizes
  // differ as well, both type and size follow the server. Equal sizes leave the registered type in
  // place.
  bool small_ints = (d.type == 1 && r->column_type == 2) || (d.type == 2 && r->column_type == 1);
  if (small_ints && d.size != r->column_size) {
    r->column_type = d.type;
    r->column_size = d.size;
  }
  // On the registration's row id column, kind 1 sets both row id flags, kind 2 keeps only the
  // general one, and kind 3 clears both. The test after this block also clears the general flag on
  // other columns described as kind 3.
  if (db_name_equal(conn, d.name, reg->rowid_column)) {
    if (d.rowid_type == 1) r->object_flags |= TZ_COL_ROWID | TZ_COL_ROWID_SYSTEM;
    if (d.rowid_type == 2) r->object_flags = (r->object_flags | TZ_COL_ROWID) & ~TZ_COL_ROWID_SYSTEM;
    if (d.rowid_type == 3) r->object_flags &= ~(TZ_COL_ROWID | TZ_COL_ROWID_SYSTEM);
  }
  if ((r->object_flags & TZ_COL_ROWID) != 0 && d.rowid_type == 3) r->object_flags &= ~TZ_COL_ROWID;
  r->object_flags = d.nulls != 0 ? r->object_flags | TZ_COL_NULLABLE : r->object_flags & ~TZ_COL_NULLABLE;
  // For types 5 and 14 the size follows the server, so a column widened from 20 to 40 is
  // registered as 40. It does not change the type.
  if ((d.type == 5 || d.type == 14) && d.size != r->column_size) r->column_size = d.size;
  // The override comes last so that the type asked for wins over what the steps above derived from
  // the server.
  if (type_override != nullptr && db_name_equal(conn, type_override->name, d.name) &&
      type_override->type != r->column_type)
    r->column_type = type_override->type;
  // An unchanged row costs no write and leaves the cached selects in place, which matters because
  // this runs for every registered column each time a list is read.
  if (std::memcmp(&before, r, sizeof before) == 0) return 0;
  int status = DB_column_registry_def_update(conn, r);
  if (status == 0) forget_described(conn, reg);
  return status;
}

// A new row for a described column the registry lacks.
int add_row(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _DB_ColumnDefinition& d,
            const _DB_ColumnDefinition* type_override) {
  _TZ_RegisteredColumn c{};
  std::memcpy(c.tag, "CoL", 4);
  db_put_fixed_text(c.database_name, db_fixed_text(reg->database_name));
  db_put_fixed_text(c.owner, db_fixed_text(reg->owner));
  db_put_fixed_text(c.table_name, db_fixed_text(reg->table_name));
  db_put_fixed_text(c.column_name, db_fixed_text(d.name));
  // The override replaces only the type; size and digits stay as the server describes them. It
  // must be settled before set_object_id, which looks at the type.
  bool overridden = type_override != nullptr && db_name_equal(conn, type_override->name, d.name);
  c.column_type = overridden ? type_override->type : d.type;
  c.column_size = d.size;
  c.decimal_digits = d.digits;
  // The registration holds the row id flags with the same bit values, so masking copies just those
  // two to its row id column.
  if (db_name_equal(conn, d.name, reg->rowid_column)) c.object_flags = reg->object_flags & (TZ_COL_ROWID | TZ_COL_ROWID_SYSTEM);
  if (d.nulls != 0) c.object_flags |= TZ_COL_NULLABLE;
  int status = set_object_id(conn, reg, &c);
  if (status == 0) status = DB_column_registry_def_insert(conn, &c, 1);
  if (status == 0) forget_described(conn, reg);
  return status;
}

// Brings the registered rows in line with the server's description (handed out through *defs; the caller
// frees it). *changed when a row was added or deleted, so the caller reads the rows again.
int reconcile(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _DB_ColumnDefinition* type_override,
              Rows* rows, bool* changed, int16_t* count, _DB_ColumnDefinition** defs) {
  *changed = false;
  int status = describe_table(conn, reg, count, defs);
  if (status != 0) return status;
  // One mark for each registered row, set when a described column claims it. Rows still unmarked
  // at the end belong to columns the table no longer has.
  std::vector<bool> described(rows->size(), false);
  for (int i = 0; i < *count; ++i) {
    const _DB_ColumnDefinition& d = (*defs)[i];
    size_t k = 0;
    while (k < rows->size() && !db_name_equal(conn, (*rows)[k].column_name, d.name)) ++k;
    if (k < rows->size()) {
      described[k] = true;
      // The row is changed in place, so the caller's list already holds the new values. Added rows
      // go only to the registry, which is why the caller has to read again after them.
      status = reconcile_row(conn, reg, d, type_override, &(*rows)[k]);
    } else {
      *changed = true;
      status = add_row(conn, reg, d, type_override);
    }
    if (status != 0) return status;
  }
  // Deletion waits until the whole description has been compared. A renamed column thus appears as
  // a new row followed by the removal of the old one.
  for (size_t k = 0; k < rows->size(); ++k) {
    if (described[k]) continue;
    *changed = true;
    status = DB_column_registry_def_delete(conn, &(*rows)[k]);
    if (status != 0) return status;
    forget_described(conn, reg);
  }
  return 0;
}

// The session's registered rows of the registration's table, copied; given back at once.
int session_rows(_DB_InstanceRecord* conn, const _TZ_Registration* reg, Rows* rows) {
  const SV_CallbackRecord& cb = conn->callbacks;
  // Without a server callback the table is treated as not registered, so updating and altering
  // columns need a connection that belongs to a session.
  if (cb.server == nullptr || cb.registered_column_get_list == nullptr) return TZE_TABLE_NOREGISTERED;
  _TZ_RegisteredColumn* list = nullptr;
  int16_t count = 0;
  int status = cb.registered_column_get_list(cb.server, client_name(reg).c_str(), &list, &count);
  if (status != 0) return status;
  // The copy has to be made before the list is given back, since the list is the session's to
  // release.
  rows->assign(list, list + count);
  if (cb.registered_column_free_list != nullptr) cb.registered_column_free_list(count, list);
  return 0;
}

// Whether the server's column (precision `size`, `digits` decimals) can be registered as type `wanted`
// instead of `registered`.
bool type_change_allowed(int wanted, int registered, int size, int digits) {
  // Restricts only requests for the type `to`; a request for another type passes this test.
  auto only_from = [&](int to, int from) { return wanted != to || registered == from; };
  if (digits != 0)
    return size == 7 && only_from(4, 3) && only_from(3, 4);
  // Without decimals the precision decides. At 5, types 1 and 2 may replace each other; at 10,
  // types 2, 4 and 11 are interchangeable; at 15, going from 4 to 11 or back is allowed.
  // Precisions not covered, such as 8, refuse the change.
  switch (size) {
    case 5: return only_from(1, 2) && only_from(2, 1);
    case 10: {
      auto wide = [](int t) { return t == 2 || t == 4 || t == 11; };
      return wide(wanted) && wide(registered);
    }
    case 38: return only_from(11, 2) && only_from(2, 11);
    default:
      if (size >= 11 && size <= 19) return only_from(11, 4) && only_from(4, 11);
      return false;
  }
}

}  // namespace

extern "C" {

// Writes through the routine, so the database's own checks can refuse a row with a result code;
// the direct form below skips the routine and has only the table's constraints.
int DB_column_registry_def_insert(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* columns, int16_t count) {
  return insert_rows(conn, columns, count, false);
}

int DB_column_registry_def_direct_insert(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* columns,
                                         int16_t count) {
  return insert_rows(conn, columns, count, true);
}

int DB_column_registry_def_update(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* column) {
  return change_row(conn, column, false);
}

int DB_column_registry_def_delete(_DB_InstanceRecord* conn, const _TZ_RegisteredColumn* column) {
  return change_row(conn, column, true);
}

int DB_registered_columns_get_list(_DB_InstanceRecord* conn, const char16_t* table, _TZ_RegisteredColumn** list,
                                   int16_t* count) {
  if (conn == nullptr || table == nullptr || list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  Rows rows;
  // A table with no registered rows ends here with -220. Reading a list repairs an existing
  // registration but does not create the first rows.
  int status = fetch_registered_columns(conn, table, &rows);
  if (status != 0) return status;
  _TZ_Registration reg{};
  status = db_registration_get_by_name(conn, table, &reg);
  if (status != 0) return status;
  bool changed = false;
  int16_t described = 0;
  _DB_ColumnDefinition* defs = nullptr;
  status = reconcile(conn, &reg, nullptr, &rows, &changed, &described, &defs);
  // Only added or deleted rows call for a second read; updated ones were already changed in the
  // list.
  if (status == 0 && changed) {
    rows.clear();
    status = fetch_registered_columns(conn, table, &rows);
  }
  // The rows in the table's column order: every row must match a column of the description.
  _TZ_RegisteredColumn* ordered = nullptr;
  // Bounds the loop below: it indexes the definitions by row number, so there may not be more rows
  // than described columns.
  if (status == 0 && rows.size() > size_t(described)) status = TZE_FAILURE;
  if (status == 0) {
    // The extra element keeps the request above zero bytes. The array passes to the caller, who
    // must free it; on failure it is freed here and the outputs stay null and 0.
    ordered = static_cast<_TZ_RegisteredColumn*>(std::calloc(rows.size() + 1, sizeof(_TZ_RegisteredColumn)));
    if (ordered == nullptr) status = TZE_OUT_OF_SVMEM;
  }
  for (size_t i = 0; status == 0 && i < rows.size(); ++i) {
    // Position i takes the row named like the table's i-th column. For columns A, B, C and rows
    // read as C, A, B, the result is A, B, C.
    auto same = [&](const _TZ_RegisteredColumn& r) { return db_name_equal(conn, r.column_name, defs[i].name); };
    auto found = std::find_if(rows.begin(), rows.end(), same);
    if (found == rows.end())
      status = TZE_FAILURE;
    else
      ordered[i] = *found;
  }
  std::free(defs);
  if (status != 0) {
    std::free(ordered);
    return status;
  }
  *list = ordered;
  *count = int16_t(rows.size());
  return 0;
}

// Builds one row for each column the server describes, then inserts them as one batch with one
// commit. The given types replace the server's where the names match, and if a name occurs twice
// the later entry wins.
int DB_registered_column_metadata_create(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const _DB_ColumnDefinition* types, int count) {
  if (conn == nullptr || reg == nullptr || (count > 0 && types == nullptr)) return TZE_INVALID_POINTER;
  int16_t described = 0;
  _DB_ColumnDefinition* defs = nullptr;
  int status = describe_table(conn, reg, &described, &defs);
  if (status != 0) {
    std::free(defs);
    return status;
  }
  Rows rows(size_t(described), _TZ_RegisteredColumn{});
  for (int i = 0; i < described && status == 0; ++i) {
    const _DB_ColumnDefinition& d = defs[i];
    _TZ_RegisteredColumn& c = rows[size_t(i)];
    db_put_fixed_text(c.database_name, db_fixed_text(reg->database_name));
    db_put_fixed_text(c.owner, db_fixed_text(reg->owner));
    db_put_fixed_text(c.table_name, db_fixed_text(reg->table_name));
    db_put_fixed_text(c.column_name, db_fixed_text(d.name));
    db_put_fixed_text(c.description, db_fixed_text(reg->description));
    c.column_type = d.type;
    c.column_size = d.size;
    c.decimal_digits = d.digits;
    for (int k = 0; k < count; ++k)
      if (db_name_equal(conn, types[k].name, d.name)) {
        c.column_type = types[k].type;
        // A requested type 11 without a size is registered with 18. In other cases the server's
        // size stays, even if the entry names one.
        if (types[k].type == 11 && types[k].size == 0) c.column_size = 18;
      }
    if (db_name_equal(conn, d.name, reg->rowid_column))
      c.object_flags = reg->object_flags & (TZ_COL_ROWID | TZ_COL_ROWID_SYSTEM);
    if (d.nulls != 0) c.object_flags |= TZ_COL_NULLABLE;
    // Comes after the type replacement because the object id depends on the registered type, not
    // on the server's. A failure ends the loop before anything is inserted.
    status = set_object_id(conn, reg, &c);
  }
  std::free(defs);
  if (status == 0) status = DB_column_registry_def_insert(conn, rows.data(), int16_t(rows.size()));
  if (status == 0) forget_described(conn, reg);
  return status;
}

int DB_registered_column_metadata_update(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                         const _DB_ColumnDefinition* type_override) {
  if (conn == nullptr || reg == nullptr) return TZE_INVALID_POINTER;
  Rows rows;
  int status = session_rows(conn, reg, &rows);
  if (status != 0) return status;
  bool changed = false;
  int16_t described = 0;
  _DB_ColumnDefinition* defs = nullptr;
  // The changed mark and the count are not needed here: the registry itself has been written and
  // no list is handed out.
  status = reconcile(conn, reg, type_override, &rows, &changed, &described, &defs);
  std::free(defs);
  return status;
}

// Compares the wanted row with the session's registered one and refuses changes that the server's
// column cannot carry. If nullability differs, the table is altered before the registry row is
// written.
int DB_registered_column_metadata_alter(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                        const _TZ_RegisteredColumn* column) {
  if (conn == nullptr || reg == nullptr || column == nullptr) return TZE_INVALID_POINTER;
  Rows rows;
  int status = session_rows(conn, reg, &rows);
  if (status != 0) return status;
  const char16_t* name = column->column_name;
  _DB_ColumnDefinition* defs = nullptr;
  // Asks the server for this one column only. The type check needs its real precision and
  // decimals, which may differ from what is registered.
  status = DB_table_get_column_defs_from_dbms(conn, nullptr, client_name(reg).c_str(), reg, 1, &name, &defs, nullptr);
  if (status != 0) {
    std::free(defs);
    return status;
  }
  _DB_ColumnDefinition server_column = defs[0];
  std::free(defs);

  const _TZ_RegisteredColumn* registered = nullptr;
  for (const _TZ_RegisteredColumn& r : rows)
    if (db_name_equal(conn, r.column_name, name)) registered = &r;
  if (registered == nullptr) return TZE_ATTR_NOEXIST;
  int wanted = column->column_type, had = registered->column_type;
  // A column can be turned into type 11 only on a connection with 64-bit integers enabled; one
  // that already has that type passes.
  if (!conn->int64_types && wanted == 11 && had != 11) return TZE_INVALID_COLUMN_TYPE;
  // Size and digits have to match the registered row exactly; this call does not resize a column.
  if (column->column_size != registered->column_size || column->decimal_digits != registered->decimal_digits)
    return TZE_INVALID_COLUMN_TYPE;
  // A type change must stay among the numeric types and also fit the server's precision. Going
  // from 2 to 1 passes for a precision of 5 but not for 10.
  if (wanted != had &&
      (!numeric_type(wanted) || !numeric_type(had) ||
       !type_change_allowed(wanted, had, server_column.size, server_column.digits)))
    return TZE_INVALID_COLUMN_TYPE;
  constexpr int32_t kFree = TZ_COL_NULLABLE | TZ_COL_ALTERABLE;
  if (((column->object_flags ^ registered->object_flags) & ~kFree) != 0) return 0;
  if (column->object_id != registered->object_id) return TZE_INVALID_COLUMN_TYPE;

  // The exclusive-or leaves the bits that differ, so the table is altered only when nullability
  // changes. Doing this first keeps the registry row untouched if the server refuses, for example
  // SET NOT NULL on a column that holds nulls.
  if (((column->object_flags ^ registered->object_flags) & TZ_COL_NULLABLE) != 0) {
    char16_t table[DB_SQL_NAME_LEN], quoted[DB_SQL_NAME_LEN];
    status = db_sql_table_name(conn, reg->database_name, reg->owner, reg->table_name, table, DB_SQL_NAME_LEN);
    if (status == 0) status = db_sql_identifier(conn, name, 1, quoted, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    std::u16string sql = u"ALTER TABLE " + std::u16string(table) + u" ALTER COLUMN " + quoted +
                         ((column->object_flags & TZ_COL_NULLABLE) != 0 ? u" DROP NOT NULL" : u" SET NOT NULL");
    status = db_execute_ddlsql(conn, sql.c_str(), 1, DB_DDL_COMMIT);
    if (status != 0) {
      // The caller gets the general DBMS error, while the precise code is kept in the extended
      // error and the statement goes to the log.
      conn->xerr.code = status;
      TZS_print_tzeerr(conn->errlog, 1, "'%U' failed.\n", sql.c_str());
      return TZE_DBMS_ERROR;
    }
  }
  // The caller's record is written whole, including its names and description, so its key fields
  // must be filled in and not just the changed ones.
  status = DB_column_registry_def_update(conn, column);
  if (status == 0) forget_described(conn, reg);
  return status;
}

// The caller supplies finished rows, which are inserted as given: the server is not asked for a
// description, and types, flags and object ids are not derived. The unnamed argument is ignored.
int DB_registered_column_metadata_view(_DB_InstanceRecord* conn, void*, const _TZ_RegisteredColumn* columns,
                                       int16_t count) {
  return DB_column_registry_def_insert(conn, columns, count);
}

}  // extern "C"
