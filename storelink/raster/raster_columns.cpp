// raster_columns.cpp: the raster column catalogue: writers of tze.raster_columns (direct and through its
// routines), readers by id and name through the connection's cache, the scan and the list, the business-table
// checks and its column set to null, and the privileges of a raster column. Adding the column to the business
// table (which makes the user triggers) is in raster_tables.cpp, which calls this file and not the other way.
#include "raster/raster_columns.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "catalog/table_grants.h"
#include "catalog/transactions.h"
#include "core/db_stream.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/object_naming.h"
#include "core/raster_column_cache.h"
#include "core/raw_statements.h"
#include "hx/hx.h"
#include "raster_internal.h"
#include "schema/spatial_refs.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

// Positions matter here: fill_record reads these columns by number, from 1 (rastercolumn_id) to 25
// (sr.object_flags). A column added in the middle shifts all the later numbers. Both srids are
// selected because 20 is the value stored with the raster column and 24 the key of the joined row.
constexpr char16_t kSelectList[] =
    u"SELECT rastercolumn_id, rc.description, database_name, owner, table_name, raster_column, cdate, "
    u"config_keyword, minimum_id, base_rastercolumn_id, rastercolumn_mask, falsex, falsey, xyunits, falsez, "
    u"zunits, falsem, munits, srtext, rc.srid, xycluster_tol, zcluster_tol, mcluster_tol, sr.srid, "
    u"sr.object_flags";
// The outer join keeps a raster column whose srid is NULL or has no matching reference. Such a row
// comes back with column 24 NULL, which is what fill_record tests.
constexpr char16_t kFrom[] =
    u" FROM tze.raster_columns rc LEFT OUTER JOIN tze.spatial_references sr ON rc.srid = sr.srid";

// The tail is pasted on as it stands, so it must begin with a space. It may be a WHERE with
// question marks or just an ORDER BY; the values themselves are bound later and are not part of
// the text.
std::u16string select_text(const char16_t* where) { return std::u16string(kSelectList) + kFrom + where; }

// Turns an empty field into a null pointer for the optional description and configuration keyword.
// The argument itself must not be null, since its first character is read.
const char16_t* or_null(const char16_t* text) { return text[0] == 0 ? nullptr : text; }

// Fills rec from the current row: the NULL rules, and the spatial reference into rec->coordref when the row has
// one and the caller brought an object (else rec->coordref becomes null). The caller's flag word is kept.
void fill_record(db::Statement& st, _TZ_RasterColumnRecord* rec) {
  // Both values are taken out before the memset, which would otherwise wipe them. From there on
  // rec->coordref is null until the last line puts the pointer back, so a non-null pointer
  // afterwards means the reference was really filled.
  HxCoordRef* cr = rec->coordref;
  int32_t reserved = rec->reserved;
  std::memset(rec, 0, sizeof *rec);
  rec->reserved = reserved;
  rec->rastercolumn_id = st.int32(1);
  db_put_fixed_text(rec->description, st.text(2));
  db_put_fixed_text(rec->database_name, st.text(3));
  // The row holds exact names, the record their client form (a quoted name keeps its quotes).
  db_put_fixed_text(rec->owner, db_name_client(st.text(4)));
  db_put_fixed_text(rec->table_name, db_name_client(st.text(5)));
  db_put_fixed_text(rec->raster_column, db_name_client(st.text(6)));
  rec->cdate = st.int32(7);
  db_put_fixed_text(rec->config_keyword, st.text(8));
  // A NULL becomes 1. The column is a signed integer and bind_row writes the value through the
  // same cast, so 4294967295 is stored as -1 and this cast turns it back into 4294967295.
  rec->minimum_id = st.is_null(9) ? 1u : static_cast<uint32_t>(st.int32(9));
  rec->base_rastercolumn_id = st.int32(10);
  rec->rastercolumn_mask = st.int32(11);
  // The early return leaves rec->coordref null even when the caller had set it, so a caller that
  // owns the object needs its own pointer to it, as read_and_cache has in borrowed.
  if (cr == nullptr || st.is_null(24)) return;  // no reference asked for, or its row is missing
  cr->falsex = st.real(12);
  cr->falsey = st.real(13);
  cr->xyunits = st.real(14);
  cr->falsez = st.real(15);
  cr->zunits = st.real(16);
  cr->falsem = st.real(17);
  cr->munits = st.real(18);
  // Trailing blanks are cut before the conversion to UTF-8, so a text padded by the column ends at
  // its last real character and the padding does not use up room in srtext.
  std::u16string text = st.text(19);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  TZS_wstr_to_utf8(cr->srtext, sizeof cr->srtext, text.c_str());
  cr->srid = st.int32(20);
  cr->xycluster_tol = st.real(21);
  cr->zcluster_tol = st.real(22);
  cr->mcluster_tol = st.real(23);
  cr->object_flags = st.int32(25);
  // Gets nothing but cr, so it has to follow the lines that load the offsets, units and
  // tolerances.
  db_spatial_ref_set_rounding(cr);
  rec->coordref = cr;
}

// Reads one raster column by a prepared text and its keys; one_match: a second row is -247.
int read_one(_DB_InstanceRecord* conn, const std::u16string& sql, const std::u16string* keys, int key_count,
             int id, bool one_match, _TZ_RasterColumnRecord* rec) {
  // With key_count 0 the single question mark takes the id. Otherwise the id is ignored and the
  // keys are bound in array order, which must be the order of the question marks in the text.
  db::Statement st(conn);
  st.few_rows();
  st.prepare(sql);
  if (key_count == 0) st.bind(int32_t(id));
  for (int i = 0; i < key_count; ++i) st.bind(std::u16string_view(keys[i]));
  int status = st.execute();
  if (status == 0) status = st.fetch();
  if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
  // A lost connection keeps its own code so that callers can tell it apart; the other failures of
  // execute or fetch are folded into one general database error.
  if (status != 0) return status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
  fill_record(st, rec);
  // The first row is already in rec when the second fetch runs. TZE_FINISHED is the good outcome
  // here: exactly one row matched. The test comes before the access check, so an ambiguous name is
  // reported as such even to a user who may not read the column.
  if (one_match) {
    status = st.fetch();
    if (status == 0) return TZE_MULTIPLE_RASTER_COLS;
    if (status != TZE_FINISHED) return status;
  }
  // A refusal comes back after rec has been filled, and db_raster_table_names relies on that: it
  // still uses the owner and database of a record it gets with TZE_NO_PERMISSIONS.
  return db_rastercolumn_get_access(conn, conn->current_user, rec);
}

// The read behind the cache: a record without a spatial reference borrows one for the read, so the entry always
// gets one; only a complete read (0) is cached, so a refusal (-25) is never answered from the cache later.
int read_and_cache(_DB_InstanceRecord* conn, time_t stamp, const std::u16string& sql, const std::u16string* keys,
                   int key_count, int id, bool one_match, _TZ_RasterColumnRecord* rec) {
  HxCoordRef* borrowed = nullptr;
  if (rec->coordref == nullptr) {
    if (HxCoordRefCreate(&borrowed) != 0) return TZE_OUT_OF_SVMEM;
    rec->coordref = borrowed;
  }
  int status = read_one(conn, sql, keys, key_count, id, one_match, rec);
  // The add has to run while the borrowed reference is still attached to the record, so it stands
  // before the cleanup. Its status replaces the read's: if the add fails, the caller gets that
  // error although the record is filled.
  if (status == 0) status = db_rastercolumn_cache_add(conn, rec, stamp);
  if (borrowed != nullptr) {
    rec->coordref = nullptr;
    HxCoordRefFree(borrowed);
  }
  return status;
}

// The srid of the record's spatial reference, found or stored (nothing committed); 0 without one.
int srid_of(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int* srid) {
  *srid = 0;
  return rec->coordref != nullptr ? db_find_srid(conn, rec->coordref, srid) : 0;
}

// Binds the twelve values of a catalogue row in the order of the insert; cdate is the current time and the srid
// NULL for a record without a spatial reference.
void bind_row(_DB_InstanceRecord* conn, db::Statement& st, const _TZ_RasterColumnRecord* rec, int srid) {
  // Shared by the direct insert and the insert_rastercolumn routine, so the column list of the one
  // and the parameters of the other must keep the same order. A change of order here affects both
  // writers.
  st.bind(int32_t(rec->rastercolumn_id)).bind(or_null(rec->description)).bind(rec->database_name);
  // The catalogue keeps exact names, as the layers and registrations do.
  st.bind(db_name_exact(conn, rec->owner)).bind(db_name_exact(conn, rec->table_name));
  st.bind(db_name_exact(conn, rec->raster_column)).bind(static_cast<int32_t>(time(nullptr)));
  st.bind(or_null(rec->config_keyword)).bind(int32_t(rec->minimum_id)).bind(int32_t(rec->base_rastercolumn_id));
  st.bind(int32_t(rec->rastercolumn_mask));
  if (rec->coordref != nullptr)
    st.bind(int32_t(srid));
  else
    st.bind_null(SQL_INTEGER);
}

int duplicate_or(_DB_InstanceRecord* conn, db::Statement& st, int status) {
  // 23505 is PostgreSQL's state for a unique violation. The code is also put in the connection's
  // error, so that the record agrees with the returned status; for other states both are left
  // alone.
  if (db_raster_sqlstate_is(st, "23505")) {
    conn->xerr.code = TZE_RASTER_COLUMN_EXISTS;
    return TZE_RASTER_COLUMN_EXISTS;
  }
  return status;
}

// A definition row that another one's key refused: the words name the column (the key's name would tell a user
// nothing). Two sessions making one column at once meet here: the one that comes second is told what exists.
int column_exists(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, int status) {
  if (status != TZE_RASTER_COLUMN_EXISTS) return status;
  const std::u16string words = u"Raster column already exists: " + std::u16string(rec->raster_column) +
                               u" of table " + std::u16string(rec->owner) + u"." + std::u16string(rec->table_name) +
                               u".";
  // The detail is emptied together with the new message, so no text about the key is left beside
  // it. The size passed to the copy is counted in char16_t units, not in bytes.
  conn->xerr.detail[0] = 0;
  TZS_wstrlcpy(conn->xerr.message, words.c_str(), sizeof conn->xerr.message / sizeof(char16_t));
  conn->xerr.code = TZE_RASTER_COLUMN_EXISTS;
  return status;
}

// Runs "SELECT tze.<routine>(?, ...)" with the values bind() gives it.
template <typename Bind>
int call_routine(_DB_InstanceRecord* conn, const char* routine, int args, Bind&& bind, int* failed_status = nullptr) {
  // The args count must equal the number of values that bind() supplies: 2 builds "SELECT name(?,
  // ?)". The routine's result row is not fetched; only the status of the execute counts.
  char16_t name[DB_SQL_NAME_LEN];
  int status = db_make_proc_name(conn, routine, 0, name);
  if (status != 0) return status;
  std::u16string sql = u"SELECT " + std::u16string(name) + u"(";
  for (int i = 0; i < args; ++i) sql += i == 0 ? u"?" : u", ?";
  sql += u")";
  db::Statement st(conn);
  st.few_rows();
  st.prepare(sql);
  bind(st);
  status = st.execute();
  // The state of the failure lives in the statement's own record, and st ends with this function,
  // so the duplicate test has to be made here and handed out through failed_status.
  if (status != 0 && failed_status != nullptr) *failed_status = duplicate_or(conn, st, status);
  return status;
}

// The users of the column's current spatial reference: raster columns and layers.
int count_sref_users(_DB_InstanceRecord* conn, int id, int* count, bool* has_srid) {
  // The column counts itself, so 1 means it is the sole user. If a layer has the same srid as its
  // secondary one, the result is 2. With a NULL srid the comparisons match nothing, so the count
  // is 0 and has_srid is false.
  db::Statement st(conn);
  st.few_rows();
  st.prepare(
      u"SELECT rc.srid, (SELECT count(DISTINCT a.rastercolumn_id) FROM tze.raster_columns a WHERE a.srid = rc.srid)"
      u" + (SELECT count(DISTINCT b.layer_id) FROM tze.layers b WHERE b.srid = rc.srid OR b.secondary_srid = "
      u"rc.srid) FROM tze.raster_columns rc WHERE rc.rastercolumn_id = ?");
  st.bind(int32_t(id));
  int status = st.fetch_one();
  if (status == TZE_FINISHED) return TZE_RASTER_COLUMN_NOEXIST;
  if (status != 0) return status;
  *has_srid = !st.is_null(1);
  *count = static_cast<int>(st.int64(2));
  return 0;
}

// The cursor step of the scan: a text (re)prepares the connection's cursor and executes it.
int db_rastercolumn_next(_DB_InstanceRecord* conn, const char16_t* sql, _TZ_RasterColumnRecord* rec) {
  _DB_RasterCursors* cur = db_raster_cursors(conn);
  if (cur == nullptr) return TZE_OUT_OF_SVMEM;
  int status = 0;
  // A text starts a scan and a null text continues it. A statement left from an earlier scan is
  // only reset and executed again with the text it was prepared with, which works because
  // db_rastercolumn_First passes the same text every time.
  if (sql != nullptr) {
    if (cur->scan != nullptr) {
      cur->scan->reset();
    } else {
      cur->scan = std::make_unique<db::Statement>(conn);
      cur->scan->few_rows();
      if (cur->scan->prepare(sql) != 0) {
        cur->scan.reset();
        return TZE_DBMS_ERROR;
      }
    }
    status = cur->scan->execute();
  } else if (cur->scan == nullptr) {
    // Reached when Next is called without a First, or after an error has discarded the statement:
    // the scan simply counts as ended.
    return TZE_FINISHED;
  }
  if (status == 0) status = cur->scan->fetch();
  if (status == TZE_FINISHED) {
    // At the end the statement is reset but kept, which saves the next First a prepare. After an
    // error, by contrast, it is destroyed, and the next First prepares a fresh one.
    cur->scan->reset();
    return TZE_FINISHED;
  }
  if (status != 0) {
    cur->scan.reset();
    return TZE_DBMS_ERROR;
  }
  fill_record(*cur->scan, rec);
  // The cursor has already moved on when access is refused, so a caller may treat
  // TZE_NO_PERMISSIONS as a row to skip and ask for the next one. DB_rastercolumn_get_info_list
  // does just that.
  return db_rastercolumn_get_access(conn, conn->current_user, rec);
}

bool is_multiversion(const _TZ_Registration* reg) {
  return reg != nullptr && (reg->object_flags & TZ_REG_MULTIVERSION) != 0;
}

}  // namespace

// The business table, the adds table of a multiversioned one (else empty) and the raster column, in SQL form.
int db_raster_column_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, const _TZ_Registration* reg,
                            std::u16string* table, std::u16string* adds, std::u16string* column) {
  // adds is written only for a multiversioned table, so callers must pass an empty string; they
  // take an empty name as "no such table" and skip it.
  int status = db_raster_business_table(conn, *rec, table);
  if (status == 0 && is_multiversion(reg)) {
    char16_t name[DB_SQL_NAME_LEN];
    status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, name);
    if (status == 0) *adds = name;
  }
  if (status != 0) return status;
  *column = db_sql_quote(db_name_exact(conn, rec->raster_column));
  // An empty result of the quoting is taken to mean that the name cannot be used as an identifier.
  // Stopping here keeps it out of the ALTER and UPDATE statements built from it.
  return column->empty() ? TZE_INVALID_IDENTIFIER : 0;
}

extern "C" {

int DB_rastercolumn_def_insert(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  db_clear_tze_error(conn);
  int srid = 0;
  int status = srid_of(conn, rec, &srid);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"INSERT INTO tze.raster_columns   (rastercolumn_id, description, database_name, owner,   table_name, "
             u"raster_column, cdate, config_keyword,   minimum_id, base_rastercolumn_id, rastercolumn_mask, srid) "
             u"VALUES   (?, ?, ?, ?,   ?, ?, ?, ?,   ?, ?, ?, ?)");
  bind_row(conn, st, rec, srid);
  status = st.execute();
  if (status != 0) {
    // The rollback also takes back a spatial reference that srid_of may have stored for this row.
    // The error code and message are set after it, so the rollback cannot overwrite them.
    DB_trans_def_rollback(conn);
    return column_exists(conn, rec, duplicate_or(conn, st, status));
  }
  return DB_trans_def_commit(conn);
}

// Unlike DB_rastercolumn_def_insert, this one issues neither a commit nor a rollback itself. The
// new row and a reference stored by srid_of are left in the caller's transaction.
int DB_sp_rastercolumn_def_insert(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  db_clear_tze_error(conn);
  int srid = 0;
  int status = srid_of(conn, rec, &srid);
  if (status != 0) return status;
  int failed = 0;
  status = call_routine(conn, "insert_rastercolumn", 12, [&](db::Statement& st) { bind_row(conn, st, rec, srid); },
                        &failed);
  return status == 0 ? 0 : column_exists(conn, rec, failed);
}

int DB_sp_rastercolumn_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id) {
  db_clear_tze_error(conn);
  // The entry goes before the catalogue is touched and whether or not the routine succeeds. If the
  // delete fails, the cost is one more read; a stale entry would go on answering for a column that
  // is gone.
  db_rastercolumn_cache_delete(conn, nullptr, rastercolumn_id);
  int status = call_routine(conn, "delete_rastercolumn", 1, [&](db::Statement& st) { st.bind(int32_t(rastercolumn_id)); });
  if (status == 0) status = DB_trans_def_commit(conn);
  return status == 0 ? 0 : TZE_DBMS_ERROR;
}

int DB_sp_rastercolumn_def_update(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  db_clear_tze_error(conn);
  db_rastercolumn_cache_delete(conn, nullptr, rec->rastercolumn_id);
  int status = call_routine(conn, "update_rastercolumn", 5, [&](db::Statement& st) {
    st.bind(int32_t(rec->rastercolumn_id)).bind(or_null(rec->description)).bind(or_null(rec->config_keyword));
    st.bind(int32_t(rec->minimum_id)).bind(int32_t(rec->rastercolumn_mask));
  });
  if (status != 0 || rec->coordref == nullptr) return status;  // no reference given: the stored one stays
  int users = 0;
  bool has_srid = false;
  status = count_sref_users(conn, rec->rastercolumn_id, &users, &has_srid);
  if (status != 0) return status;
  // As the sole user, the column can have the text of its reference changed in place and keep its
  // srid. With 2 or more users that would change the reference of the others too, so the code
  // below gives this column another srid instead.
  if (has_srid && users == 1) {
    std::string text(rec->coordref->srtext);
    return call_routine(conn, "update_rastercolumn_spatial_ref", 2, [&](db::Statement& st) {
      st.bind(int32_t(rec->rastercolumn_id));
      char16_t wide[HX_SRTEXT_SIZE];
      TZS_utf8_to_wstr(wide, HX_SRTEXT_SIZE, text.c_str());
      st.bind(wide);
    });
  }
  // Shared with others, or none yet: the column moves to the srid of the record's reference.
  int srid = 0;
  status = db_find_srid(conn, rec->coordref, &srid);
  if (status != 0) return status;
  return call_routine(conn, "update_rastercolumn_srid", 2, [&](db::Statement& st) {
    st.bind(int32_t(rec->rastercolumn_id)).bind(int32_t(srid));
  });
}

// A null name is refused before the cache or the catalogue is touched. The given name is cut to
// TZ_RASTER_TABLE_LEN - 1 characters and then brought to its exact form, the one the catalogue
// holds.
int DB_sp_rastercolumn_def_rename(_DB_InstanceRecord* conn, int rastercolumn_id, const char16_t* table_name) {
  db_clear_tze_error(conn);
  if (table_name == nullptr) return TZE_INVALID_POINTER;
  db_rastercolumn_cache_delete(conn, nullptr, rastercolumn_id);
  const std::u16string name = db_name_exact(
      conn, std::u16string_view(table_name, std::min<size_t>(TZS_wstrlen(table_name), TZ_RASTER_TABLE_LEN - 1)));
  return call_routine(conn, "rename_rastercolumn", 2, [&](db::Statement& st) {
    st.bind(int32_t(rastercolumn_id)).bind(std::u16string_view(name));
  });
}

int DB_rastercolumn_def_delete(_DB_InstanceRecord*) { return TZE_FAILURE; }
int DB_rastercolumn_def_update(_DB_InstanceRecord*) { return TZE_FAILURE; }

int DB_rastercolumn_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                                   _TZ_RasterColumnRecord* rec) {
  if (rec == nullptr) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  db_raster_stream_begin(stream);
  // The stamp that the cache check leaves is passed on with the row to db_rastercolumn_cache_add.
  // A hit returns at once, without a database read and without a new access check.
  time_t stamp = 0;
  if (db_rastercolumn_cache_check(conn, rastercolumn_id, nullptr, nullptr, nullptr, nullptr, rec, &stamp) == 0)
    return 0;
  return db_raster_stream_end(conn, stream,
                              read_and_cache(conn, stamp, select_text(u" WHERE rastercolumn_id = ?"), nullptr, 0,
                                             rastercolumn_id, false, rec));
}

int DB_rastercolumn_get_info_by_name(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                                     const char16_t* column, const char16_t* default_owner,
                                     _TZ_RasterColumnRecord* rec) {
  db_clear_tze_error(conn);
  db_raster_stream_begin(stream);
  // The table and the default owner are required, but the column may be null or empty. That asks
  // for the table's only raster column, and the lookup then fails if the table has more than one.
  if (table == nullptr || table[0] == 0 || default_owner == nullptr || rec == nullptr) return TZE_INVALID_POINTER;
  char16_t database[DB_NAME_DATABASE_LEN] = {};
  char16_t owner[DB_NAME_OWNER_LEN] = {};
  char16_t name[DB_NAME_TABLE_LEN] = {};
  int status = db_parse_table_name(conn, table, default_owner, database, owner, name);
  if (status != 0) return status;
  std::u16string col;
  // Going to the exact form and back gives the same client form that fill_record writes into
  // records, so the cache compares like with like however the caller wrote the name.
  if (column != nullptr && column[0] != 0) col = db_name_client(db_name_exact(conn, column));
  // Only a name with a colon in it restricts the query by database. Without one, the parsed
  // database is still given to the cache check but is left out of the WHERE.
  const bool with_database = TZS_wstrchr(table, u':') != nullptr;
  time_t stamp = 0;
  if (db_rastercolumn_cache_check(conn, 0, database, owner, name,
                                  col.empty() ? nullptr : col.c_str(), rec, &stamp) == 0)
    return 0;
  std::u16string keys[4];
  // The conditions and the keys must grow in step. A plain table name without a column ends with n
  // = 2 (owner, table); a name with a database and a column uses all four places.
  int n = 0;
  std::u16string where = u" WHERE";
  if (with_database) {
    where += u" database_name = ? AND";
    keys[n++] = database;
  }
  where += u" owner = ? AND table_name = ?";
  keys[n++] = db_name_exact(conn, owner);
  keys[n++] = db_name_exact(conn, name);
  if (!col.empty()) {
    where += u" AND raster_column = ?";
    keys[n++] = db_name_exact(conn, col);
  }
  where += u" ORDER BY rastercolumn_id";
  return db_raster_stream_end(conn, stream,
                              read_and_cache(conn, stamp, select_text(where.c_str()), keys, n, 0, col.empty(), rec));
}

int db_rastercolumn_First(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  // There is one scan per connection. Starting it again, or calling DB_rastercolumn_get_info_list
  // in the middle of a First and Next walk, restarts the cursor that the walk was using.
  db_clear_tze_error(conn);
  return db_rastercolumn_next(conn, select_text(u" ORDER BY rastercolumn_id").c_str(), rec);
}

int db_rastercolumn_Next(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  return db_rastercolumn_next(conn, nullptr, rec);
}

int DB_rastercolumn_get_info_list(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord** list, int* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  db::Statement st(conn);
  st.prepare(u"SELECT count(*) FROM tze.raster_columns");
  int status = st.fetch_one();
  if (status != 0) return status;
  const long long rows = st.int64(1);
  // An empty catalogue is a success with a null list and a count of 0, so callers must not take
  // the null list for an error.
  if (rows == 0) return 0;
  // One block: the records, then their spatial references (each record points at its own).
  const size_t n = static_cast<size_t>(rows) + 1;
  // The one entry above the count gives the step that finds the end of the scan somewhere to work.
  // With 3 rows the block holds 4 records followed by 4 references, and refs starts right after
  // the fourth record.
  void* block = std::calloc(1, n * (sizeof(_TZ_RasterColumnRecord) + sizeof(HxCoordRef)));
  if (block == nullptr) return TZE_OUT_OF_SVMEM;
  auto* recs = static_cast<_TZ_RasterColumnRecord*>(block);
  auto* refs = reinterpret_cast<HxCoordRef*>(recs + n);
  *list = recs;
  int kept = 0;
  for (bool first = true;; first = false) {
    _TZ_RasterColumnRecord* r = &recs[kept];
    // The entry is set up anew on every turn because a refused row leaves its data in it, and a
    // row without a reference leaves its coordref null. Without this, the next row would not get a
    // reference to fill.
    std::memset(r, 0, sizeof *r);
    r->coordref = &refs[kept];
    status = first ? db_rastercolumn_First(conn, r) : db_rastercolumn_Next(conn, r);
    if (status == TZE_NO_PERMISSIONS) continue;  // not readable: the next row takes the entry
    if (status != 0) break;
    // With 3 rows counted and n = 4, a fourth readable row fills the block and the loop ends there
    // as a normal finish. Another turn would write past the records.
    if (static_cast<size_t>(++kept) == n) {  // the catalogue grew since the count: the block is full
      status = TZE_FINISHED;
      break;
    }
  }
  *count = kept;
  // The entry after the last kept one was only working space, so its pointer is cleared. After an
  // error the list and the count of rows kept so far are still handed out with the status, and the
  // caller has to free them.
  if (kept < static_cast<int>(n)) recs[kept].coordref = nullptr;
  return status == TZE_FINISHED ? 0 : status;
}

void DB_rastercolumn_free_info_list(_TZ_RasterColumnRecord* list, int count) {
  if (list == nullptr) return;
  // The references lie inside the same block as the records, so they are only reset here and not
  // freed one by one. The single free releases both, which is why the list must be the pointer
  // that DB_rastercolumn_get_info_list gave.
  for (int i = 0; i < count; ++i)
    if (list[i].coordref != nullptr) HxsCoordRefReset(list[i].coordref);
  std::free(list);
}

int DB_rastercolumn_verify_table(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  db_clear_tze_error(conn);
  // An empty owner is filled in with the current user, so the caller's record is changed. A given
  // owner has to be the current user.
  if (rec->owner[0] != 0) {
    if (TZS_wstrcmp(rec->owner, conn->current_user) != 0) return TZE_NOT_TABLE_OWNER;
  } else {
    db_put_fixed_text(rec->owner, db_fixed_text(conn->current_user));
  }
  if (db_name_equal(conn, rec->raster_column, rec->table_name)) return TZE_RASTER_COLUMN_IS_TABLE;
  std::u16string table;
  int status = db_raster_business_table(conn, *rec, &table);
  if (status != 0) return status;
  std::u16string column = db_sql_quote(db_name_exact(conn, rec->raster_column));
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  db::Statement st(conn);
  // The cast to regclass makes the database resolve the quoted name and raises an error if there
  // is no such table. PostgreSQL keeps dropped columns in pg_attribute and gives system columns
  // numbers below 1, so both conditions are needed to see only real user columns.
  st.prepare(u"SELECT pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull FROM pg_catalog.pg_attribute a "
             u"WHERE a.attrelid = ?::regclass AND a.attname = ? AND a.attnum > 0 AND NOT a.attisdropped");
  st.bind(std::u16string_view(table)).bind(std::u16string_view(db_name_exact(conn, rec->raster_column)));
  status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;  // the column will be made
  if (status != 0) {
    if (db_raster_sqlstate_is(st, "S0002")) return TZE_TABLE_NOEXIST;
    return status;
  }
  // format_type spells the four-byte type "integer", so smallint, bigint and numeric columns are
  // all refused.
  if (st.text(1) != u"integer") return TZE_WRONG_COLUMN_TYPE;
  // DB_rastercolumn_set_null writes NULL into this column, which a NOT NULL column would reject.
  if (st.int32(2) != 0) return TZE_COLUMN_NOT_NULLABLE;
  return 0;
}

// Three kinds of result share one value: 1 for an existing column, 0 for none, and otherwise an
// error code. Callers must compare with 1, as a plain test for non-zero would take an error for a
// yes.
int DB_rastercolumn_user_column_exists(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec) {
  std::u16string table;
  int status = db_raster_business_table(conn, *rec, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT 1 FROM pg_catalog.pg_attribute a "
             u"WHERE a.attrelid = ?::regclass AND a.attname = ? AND a.attnum > 0 AND NOT a.attisdropped");
  st.bind(std::u16string_view(table)).bind(std::u16string_view(db_name_exact(conn, rec->raster_column)));
  status = st.fetch_one();
  if (status == TZE_FINISHED) return 0;
  if (status != 0) return db_raster_sqlstate_is(st, "S0002") ? TZE_TABLE_NOEXIST : status;
  return 1;
}

int DB_rastercolumn_drop_user_column(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                     const _TZ_Registration* reg) {
  std::u16string table, adds, column;
  int status = db_raster_column_tables(conn, rec, reg, &table, &adds, &column);
  if (status != 0) return status;
  int first = 0;
  // The adds table comes first, and a failure does not stop the loop: if it fails and the business
  // table succeeds, the column is gone from the latter and the first error is returned. IF EXISTS
  // lets the call be repeated after such a partial run.
  for (const std::u16string* t : {&adds, &table}) {
    if (t->empty()) continue;
    status = db_execute_ddlsql(conn, (u"ALTER TABLE " + *t + u" DROP COLUMN IF EXISTS " + column).c_str(), 1,
                               DB_DDL_COMMIT);
    if (status != 0 && first == 0) first = status;
  }
  return first;
}

int DB_rastercolumn_set_null(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, const _TZ_Registration* reg) {
  std::u16string table, adds, column;
  int status = db_raster_column_tables(conn, rec, reg, &table, &adds, &column);
  if (status != 0) return status;
  for (const std::u16string* t : {&table, &adds}) {
    if (t->empty()) continue;
    // There is no WHERE, so the column is emptied in all rows. Unlike the drop above, the first
    // failure ends the loop, and the adds table is then left as it was if the business table
    // failed.
    status = db_execute_ddlsql(conn, (u"UPDATE " + *t + u" SET " + column + u" = NULL").c_str(), 1, DB_DDL_COMMIT);
    if (status == TZE_TABLE_NOEXIST || status == TZE_NO_PERMISSIONS) return status;
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_set_null() Error executing SQL (%d).\n", status);
      // The caller gets only the general database error, while the connection's error keeps the
      // original code. A missing table and missing privileges are returned unchanged just above.
      conn->xerr.code = status;
      return TZE_DBMS_ERROR;
    }
  }
  return 0;
}

int DB_rastercolumn_grant_tze_privileges(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int mode) {
  db_clear_tze_error(conn);
  std::u16string table;
  int status = db_raster_business_table(conn, *rec, &table);
  if (status != 0) return status;
  char16_t admin[16];
  TZS_utf8_to_wstr(admin, 16, DB_ADMIN_OWNER);
  // Only mode 1 grants; every other value revokes.
  std::u16string stmt = mode == 1 ? u"GRANT SELECT ON " + table + u" TO " + db_sql_quote(admin)
                                  : u"REVOKE SELECT ON " + table + u" FROM " + db_sql_quote(admin);
  status = db_execute_permission_stmt(conn, stmt.c_str(), 0);
  // Missing privileges also give 0, so a 0 does not prove that the grant or revoke took effect.
  if (status == 0 || status == TZE_NO_PERMISSIONS) return 0;
  TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_grant_tze_privileges Execute Immediate error (%d).\n", status);
  return status;
}

int DB_rastercolumn_grant_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                 int grant_option, const char16_t* grantee) {
  // A request with any of these bits has SELECT added to it, for the business table and the raster
  // tables alike.
  if ((privileges & 0x1c) != 0) privileges |= TZ_RASTER_PERM_SELECT;
  std::u16string business = db_raster_business_client(*rec);
  int status = db_table_grant_access(conn, business.c_str(), privileges, grant_option, grantee);
  if (status != 0) return status;
  // Widened only after the business table has had its grant. UPDATE therefore gives no extra
  // INSERT or DELETE on the business table, but it does on the raster tables behind it. Moving
  // this line up would hand out more than was asked for.
  if ((privileges & TZ_RASTER_PERM_UPDATE) != 0) privileges |= TZ_RASTER_PERM_INSERT | TZ_RASTER_PERM_DELETE;
  RasterTableNames names;
  status = db_raster_table_names_of(conn, *rec, &names);
  for (int t = 0; status == 0 && t < RasterTableNames::COUNT; ++t)
    status = db_table_grant_access(conn, names.client[t].c_str(), privileges, grant_option, grantee);
  return status;
}

int DB_rastercolumn_revoke_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                  const char16_t* grantee) {
  // The privileges the grantee holds now are read before anything is revoked, because the rules
  // that follow depend on the state before the change.
  int current = 0;
  std::u16string business = db_raster_business_client(*rec);
  int status = DB_table_get_grantee_permissions(conn, grantee, business.c_str(), &current);
  if (status != 0) return status;
  return db_rastercolumn_revoke_access(conn, rec, privileges, grantee, current);
}

int db_rastercolumn_revoke_access(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int privileges,
                                  const char16_t* grantee, int current) {
  if (privileges == 0) return 0;
  const int writes = TZ_RASTER_PERM_INSERT | TZ_RASTER_PERM_UPDATE | TZ_RASTER_PERM_DELETE;
  // SELECT cannot go while a write privilege outside this request stays. With SELECT and UPDATE
  // held, a request for SELECT alone becomes empty and is refused. A request for SELECT and INSERT
  // goes on with INSERT only, and SELECT stays without an error.
  if ((privileges & TZ_RASTER_PERM_SELECT) != 0 && (current & writes & ~privileges) != 0) {
    privileges &= ~TZ_RASTER_PERM_SELECT;
    if (privileges == 0) return TZE_REVOKE_WRITE_FIRST;
  }
  std::u16string business = db_raster_business_client(*rec);
  int status = db_table_revoke_access(conn, business.c_str(), privileges, grantee);
  if (status != 0) return status;
  // Undoes the widening of the grant. INSERT and DELETE are taken from the raster tables along
  // with UPDATE unless the grantee held them in their own right: with UPDATE and INSERT held,
  // revoking UPDATE also removes DELETE there but leaves INSERT.
  if ((privileges & TZ_RASTER_PERM_UPDATE) != 0) {
    if ((current & TZ_RASTER_PERM_INSERT) == 0) privileges |= TZ_RASTER_PERM_INSERT;
    if ((current & TZ_RASTER_PERM_DELETE) == 0) privileges |= TZ_RASTER_PERM_DELETE;
  } else if ((current & TZ_RASTER_PERM_UPDATE) != 0) {
    privileges &= ~(TZ_RASTER_PERM_INSERT | TZ_RASTER_PERM_DELETE);  // they go with the UPDATE kept
  }
  // Empty when, for example, INSERT is revoked but UPDATE stays: the business table has lost
  // INSERT by now, and the raster tables need no change.
  if (privileges == 0) return 0;
  RasterTableNames names;
  status = db_raster_table_names_of(conn, *rec, &names);
  for (int t = 0; status == 0 && t < RasterTableNames::COUNT; ++t)
    status = db_table_revoke_access(conn, names.client[t].c_str(), privileges, grantee);
  return status;
}

int db_rastercolumn_get_access(_DB_InstanceRecord* conn, const char16_t* user, _TZ_RasterColumnRecord* rec) {
  // The owner gets all privileges without a query. Both names are compared as they stand, so user
  // must be in the client form that the record holds.
  if (TZS_wstrcmp(user, rec->owner) == 0) {
    rec->permissions = TZ_RASTER_PERM_ALL;
    return 0;
  }
  RasterTableNames names;
  int status = db_raster_table_names_of(conn, *rec, &names);
  if (status != 0) return status;
  int business = 0, block = 0;
  status = S_get_permissions(conn, user, db_raster_business_client(*rec).c_str(), &business);
  if (status == 0) status = S_get_permissions(conn, user, names.client[RasterTableNames::BLK].c_str(), &block);
  if (status != 0) return status;
  // A privilege counts only if the user holds it on both the business table and the block table:
  // SELECT and UPDATE on the one with SELECT on the other gives SELECT. The field is set even when
  // the call then refuses for lack of SELECT.
  rec->permissions = business & block;
  return (rec->permissions & TZ_RASTER_PERM_SELECT) != 0 ? 0 : TZE_NO_PERMISSIONS;
}

int DB_rastercolumn_set_load_mode(_DB_InstanceRecord*) { return 0; }

int DB_view_rastercolumn_get_ids(_DB_InstanceRecord* conn, int32_t rastercolumn_id, int32_t* count, int32_t** ids) {
  if (conn == nullptr || count == nullptr || ids == nullptr) return TZE_INVALID_POINTER;
  *count = 0;
  *ids = nullptr;
  std::vector<int32_t> found;
  db::Statement st(conn);
  // The columns of views show their base column's tables; a column is never its own view.
  st.prepare(u"SELECT rastercolumn_id FROM tze.raster_columns WHERE base_rastercolumn_id = ? AND "
             u"rastercolumn_id <> ? AND (rastercolumn_mask & ?) <> 0 ORDER BY rastercolumn_id");
  st.bind(int64_t(rastercolumn_id)).bind(int64_t(rastercolumn_id)).bind(int64_t(RASTER_MASK_VIEW));
  int status = st.for_each_row([&] {
    found.push_back(st.int32(1));
    return 0;
  });
  // No views is a success with a null array and a count of 0. Otherwise the array comes from
  // malloc and belongs to the caller, who releases it with free.
  if (status != 0 || found.empty()) return status;
  *ids = static_cast<int32_t*>(std::malloc(found.size() * sizeof(int32_t)));
  if (*ids == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*ids, found.data(), found.size() * sizeof(int32_t));
  *count = int32_t(found.size());
  return 0;
}

void db_raster_release(_DB_InstanceRecord* conn) {
  // Destroys the prepared scan statement along with the cursors. The pointer is cleared so that a
  // second call does nothing and a later scan creates new cursors.
  delete conn->raster_cursors;
  conn->raster_cursors = nullptr;
}
}

// ---- Helpers shared by the raster storage files ----

_DB_RasterCursors* db_raster_cursors(_DB_InstanceRecord* conn) {
  // Made at first use. The nothrow form returns null when memory runs out, which
  // db_rastercolumn_next reports as TZE_OUT_OF_SVMEM instead of letting an exception out.
  if (conn->raster_cursors == nullptr) conn->raster_cursors = new (std::nothrow) _DB_RasterCursors();
  return conn->raster_cursors;
}

int db_raster_table_names_of(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, RasterTableNames* names) {
  // Indexed by the constants of RasterTableNames, so the order must follow them. Column 12 gets
  // tze_ras_12, tze_bnd_12, tze_aux_12 and tze_blk_12. Each name is kept bare, in SQL form for
  // statements, and in client form for the privilege calls.
  static const char16_t* const kPrefix[RasterTableNames::COUNT] = {u"tze_ras_", u"tze_bnd_", u"tze_aux_",
                                                                   u"tze_blk_"};
  for (int t = 0; t < RasterTableNames::COUNT; ++t) {
    names->bare[t] = kPrefix[t] + db_raster_num(rec.rastercolumn_id);
    char16_t out[DB_SQL_NAME_LEN];
    int status = db_sql_table_name(conn, nullptr, rec.owner[0] != 0 ? rec.owner : nullptr, names->bare[t].c_str(),
                                   out, DB_SQL_NAME_LEN);
    if (status != 0) return status;
    names->sql[t] = out;
    char16_t client[DB_QUALIFIED_NAME_LEN];
    DB_table_make_name(rec.database_name[0] != 0 ? rec.database_name : nullptr,
                       rec.owner[0] != 0 ? rec.owner : nullptr, names->bare[t].c_str(), client);
    names->client[t] = client;
  }
  return 0;
}

int db_raster_table_names(_DB_InstanceRecord* conn, int rastercolumn_id, RasterTableNames* names) {
  _TZ_RasterColumnRecord rec{};
  // The lookup here is only an aid to find the owner and the database. Its error is put away
  // again, so a caller does not find a failure on the connection that this function has chosen to
  // live with.
  _DB_ExtendedError saved = conn->xerr;
  // A reader without SELECT on the business table still gets the filled record (-25).
  const int status = DB_rastercolumn_get_info_by_id(conn, nullptr, rastercolumn_id, &rec);
  if (status < 0 && status != TZE_NO_PERMISSIONS) {
    std::memset(&rec, 0, sizeof rec);  // not found: the bare names
  }
  conn->xerr = saved;
  // Set again because the memset may have cleared it, and the table names are built from this
  // number.
  rec.rastercolumn_id = rastercolumn_id;
  return db_raster_table_names_of(conn, rec, names);
}

int db_raster_business_table(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* out) {
  char16_t name[DB_SQL_NAME_LEN];
  // An empty owner means the current user here, whereas db_raster_business_client passes a null
  // owner on in that case.
  int status = db_sql_table_name(conn, nullptr, rec.owner[0] != 0 ? rec.owner : conn->current_user, rec.table_name,
                                 name, DB_SQL_NAME_LEN);
  if (status == 0) *out = name;
  return status;
}

std::u16string db_raster_business_client(const _TZ_RasterColumnRecord& rec) {
  char16_t client[DB_QUALIFIED_NAME_LEN];
  DB_table_make_name(rec.database_name[0] != 0 ? rec.database_name : nullptr, rec.owner[0] != 0 ? rec.owner : nullptr,
                     rec.table_name, client);
  return client;
}

bool db_raster_sqlstate_is(db::Statement& st, const char* sqlstate) {
  // The statement's record holds two states, and a match with either one is enough. The question
  // has to be asked while the statement still exists.
  return TZS_wa_strcasecmp(st.record()->sqlstate, sqlstate) == 0 ||
         TZS_wa_strcasecmp(st.record()->original_sqlstate, sqlstate) == 0;
}

void db_raster_stream_begin(_DB_StreamRecord* stream) {
  if (stream != nullptr) DB_stream_clear_xerr(stream);
}

int db_raster_stream_end(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int status) {
  // The stream gets a copy only when the call failed and the connection has an error code to show.
  // The status passes through unchanged, so the function can wrap a return value directly.
  if (stream != nullptr && status != 0 && conn->xerr.code != 0) DB_stream_set_xerr(stream, &conn->xerr);
  return status;
}

std::u16string db_raster_num(long long n) {
  // to_string yields only ASCII digits and perhaps a minus sign, so widening character by
  // character gives correct UTF-16.
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}
