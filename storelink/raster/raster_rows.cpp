// raster_rows.cpp: raster rows, their deletion with bands, objects and tiles, and the multiversion helpers:
// the raster id used twice and the removal of orphan rasters.
#include "raster/raster_rows.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/transactions.h"
#include "core/connect.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/object_naming.h"
#include "raster/raster_bands.h"
#include "raster/raster_columns.h"
#include "raster/raster_tiles.h"
#include "raster_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using N = RasterTableNames;

// The rollback is another call on the same connection and could replace the error record, so the
// first failure is saved and put back around it. Returning the given status lets callers fail in
// one line.
int rollback_keeping_error(_DB_InstanceRecord* conn, int status) {
  _DB_ExtendedError saved = conn->xerr;
  DB_trans_def_rollback(conn);
  conn->xerr = saved;
  return status;
}


// The name is taken exactly as stored and quoted for SQL. Callers treat an empty result as an
// invalid name and must test for it before building a statement.
std::u16string column_of(_DB_InstanceRecord* conn, const char16_t* name) { return db_sql_quote(db_name_exact(conn, name)); }

// Key class of the advisory lock an update holds on one raster ('TLRU'), beside the lock routines' classes; the
// second key is a hash of the raster column and raster id (two rasters sharing one only wait for each other).
constexpr int32_t kRasterUpdateLock = 1414287957;
// The two-key advisory locks take integers, so both ids are packed into one bigint and hashed down
// to an integer. Raster 5 of column 3 packs to 3 * 4294967296 + 5 = 12884901893. Lock and unlock
// share this text, so they agree on the key.
constexpr const char16_t* kRasterKey = u"CAST(? AS integer), hashint8((CAST(? AS bigint) << 32) | CAST(? AS bigint))";

// "{a,b,c}" for a bound integer[] parameter.
std::u16string int_array(const int32_t* ids, int count) {
  // Ids 4, 7 and 9 give "{4,7,9}". A count of 0 gives "{}" without touching the pointer, which may
  // then be null.
  std::u16string out = u"{";
  for (int i = 0; i < count; ++i) out += (i ? u"," : u"") + db_raster_num(ids[i]);
  return out + u"}";
}

// One statement of the lock (its key bound after the given values), read whole.
int lock_call(_DB_InstanceRecord* conn, const std::u16string& function, int rastercolumn_id, int raster_id) {
  db::Statement st(conn);
  // The function stands in the FROM clause, so the row read is a plain 1 whatever it returns. The
  // answer of pg_advisory_unlock, whether the lock was held, is therefore not looked at.
  st.few_rows().prepare(u"SELECT 1 FROM " + function + u"(" + kRasterKey + u")");
  st.bind(kRasterUpdateLock).bind(int64_t(rastercolumn_id)).bind(int64_t(raster_id));
  const int status = st.fetch_one();
  return status == TZE_FINISHED ? 0 : status;
}

// Sets lock_timeout for the rest of the transaction (a text PostgreSQL reads: "60s", or a value read back).
int lock_timeout(_DB_InstanceRecord* conn, const std::u16string& value) {
  db::Statement st(conn);
  // set_config accepts the value as a bound parameter, which a SET statement does not. Its last
  // argument, true, limits the setting to the current transaction.
  st.few_rows().prepare(u"SELECT set_config('lock_timeout', ?, true)");
  st.bind(value);
  return st.fetch_one();
}

}  // namespace

// Inside a user transaction nothing is started and xid stays empty, which is how the caller learns
// that the transaction is not its own. Otherwise a transaction is begun and its id returned, for
// db_raster_work_state to ask about later.
int db_raster_work_begin(_DB_InstanceRecord* conn, std::u16string* xid) {
  xid->clear();
  if (db_is_user_trans(conn)) return 0;
  int status = DB_trans_updt_start(conn);
  if (status != 0) return status;
  // The id is given now, so that the transaction can be asked about after its end.
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT pg_current_xact_id()::text");
  if ((status = st.fetch_one()) != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  *xid = st.text(1);
  return 0;
}

// The answer is 0 while the transaction runs, -1 when it aborted and 1 when it committed. State is
// set to 1 before the query, so a failed query leaves the same careful answer as a transaction the
// server has forgotten.
int db_raster_work_state(_DB_InstanceRecord* conn, const std::u16string& xid, int* state) {
  *state = 1;
  db::Statement st(conn);
  st.few_rows().prepare(u"SELECT pg_xact_status(?::xid8)");
  st.bind(xid);
  int status = st.fetch_one();
  if (status != 0) return status == TZE_FINISHED ? TZE_DBMS_ERROR : status;
  // NULL: a transaction too old for the server to know, long since ended; taken as committed, so that the
  // caller undoes what it did rather than trust that nothing stayed.
  const std::u16string said = st.is_null(1) ? u"committed" : st.text(1);
  *state = said == u"in progress" ? 0 : said == u"aborted" ? -1 : 1;
  return 0;
}

// The ids are appended to the list, which is not cleared first. A null bind means the text has no
// parameter; otherwise it has exactly one, an integer.
int db_raster_collect_ids(_DB_InstanceRecord* conn, const std::u16string& sql, const int* bind,
                          std::vector<int32_t>* ids) {
  db::Statement st(conn);
  st.few_rows();
  st.prepare(sql);
  if (bind != nullptr) st.bind(int32_t(*bind));
  int status = st.for_each_row([&] {
    ids->push_back(st.int32(1));
    return 0;
  });
  // A lost connection keeps its own code so that callers can tell it apart; other failures become
  // TZE_DBMS_ERROR.
  return status == 0 || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

namespace {

// Each raster is deleted and committed by itself. When one fails, those before it stay deleted and
// the rest are untouched, so a later run picks up what remains.
int delete_each(_DB_InstanceRecord* conn, int rastercolumn_id, const std::vector<int32_t>& ids) {
  for (int32_t id : ids)
    if (int status = DB_raster_def_delete(conn, rastercolumn_id, id, 1); status != 0) return status;
  return 0;
}

// " AND NOT EXISTS (SELECT col FROM t WHERE t.col = ras.raster_id)" for the business table and, when given, the
// adds table.
int not_referenced(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const _TZ_RasterColumnRecord* rc,
                   bool adds_too, const std::u16string& ras, std::u16string* out) {
  std::u16string business;
  int status = db_raster_business_table(conn, *rc, &business);
  if (status != 0) return status;
  const std::u16string col = column_of(conn, rc->raster_column);
  if (col.empty()) return TZE_INVALID_IDENTIFIER;
  std::vector<std::u16string> tables{business};
  if (adds_too) {
    // The registration is read only on this path, so it may be null when the adds table is not
    // asked for.
    char16_t adds[DB_SQL_NAME_LEN];
    if ((status = db_make_adds_table_name(conn, reg->registration_id, reg->database_name, reg->owner, adds)) != 0)
      return status;
    tables.push_back(adds);
  }
  // The clauses are joined by AND, so a raster counts as unreferenced only when no listed table
  // holds its id. A NULL in the raster column equals no id and so does not disturb NOT EXISTS, as
  // it would NOT IN.
  for (const std::u16string& t : tables)
    *out += u" AND NOT EXISTS (SELECT " + col + u" FROM " + t + u" WHERE " + t + u"." + col + u" = " + ras +
            u".raster_id)";
  return 0;
}

}  // namespace

// The filter goes straight after WHERE and the reference conditions follow with AND, so it must be
// a complete condition; "true" selects all rasters. If it has a parameter marker, bind supplies
// the value.
int db_raster_delete_unreferenced(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                  const _TZ_RasterColumnRecord* rc, bool adds_too, const std::u16string& filter,
                                  const int* bind) {
  N names;
  int status = db_raster_table_names_of(conn, *rc, &names);
  std::u16string conditions;
  if (status == 0) status = not_referenced(conn, reg, rc, adds_too, names.sql[N::RAS], &conditions);
  if (status != 0) return status;
  std::vector<int32_t> ids;
  // The ids are read whole before the first deletion, because every deletion commits and must not
  // do so under an open scan.
  status = db_raster_collect_ids(conn, u"SELECT raster_id FROM " + names.sql[N::RAS] + u" WHERE " + filter + conditions, bind,
                       &ids);
  return status != 0 ? status : delete_each(conn, rc->rastercolumn_id, ids);
}

extern "C" {

int DB_raster_def_insert(_DB_InstanceRecord* conn, _TZ_RasterRecord* raster) {
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names(conn, raster->rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"INSERT INTO " + names.sql[N::RAS] + u" (raster_id, description) VALUES (?, ?)");
  // An empty description is stored as NULL.
  st.bind(int32_t(raster->raster_id)).bind(raster->description[0] != 0 ? raster->description : nullptr);
  status = st.execute();
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_raster_def_insert error (%d)\n", status);
    // 23505 is the SQLSTATE of a unique violation: the raster id is already taken. The code is
    // also put into the error record, so both ways of asking agree.
    if (db_raster_sqlstate_is(st, "23505")) {
      conn->xerr.code = TZE_RASTER_EXISTS;
      return TZE_RASTER_EXISTS;
    }
    return status;
  }
  return DB_trans_def_commit(conn);
}

// Works in two parts: first the data of each band, then the rows of the three remaining tables in
// one go. The commit argument governs only the second part; with 0 the caller must end the
// transaction.
int DB_raster_def_delete(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int commit) {
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  // The bands are read whole first: the tile deletions commit between them.
  _TZ_RasterBandRecord* bands = nullptr;
  int count = 0;
  status = DB_rasterband_get_info_list(conn, rastercolumn_id, raster_id, &bands, &count);
  // The first failing band ends the loop, and the list is freed after it on success and failure
  // alike.
  for (int i = 0; status == 0 && i < count; ++i) {
    status = db_rasterband_delete_data(conn, &bands[i]);
    if (status != 0) status = rollback_keeping_error(conn, status);
  }
  std::free(bands);
  if (status != 0) return status;
  // The order matters: the objects are found through the band rows, so they must go while those
  // rows still exist. The raster row goes last.
  const std::u16string texts[] = {
      u"DELETE FROM " + names.sql[N::AUX] + u" WHERE rasterband_id IN (SELECT rasterband_id FROM " +
          names.sql[N::BND] + u" WHERE raster_id = ?)",
      u"DELETE FROM " + names.sql[N::BND] + u" WHERE raster_id = ?",
      u"DELETE FROM " + names.sql[N::RAS] + u" WHERE raster_id = ?",
  };
  for (const std::u16string& text : texts) {
    db::Statement st(conn);
    st.prepare(text);
    st.bind(int32_t(raster_id));
    if ((status = st.execute()) != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_raster_def_delete Execute error (%d)\n", status);
      return rollback_keeping_error(conn, TZE_DBMS_ERROR);
    }
  }
  return commit ? DB_trans_def_commit(conn) : 0;
}

int DB_raster_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                             int raster_id, _TZ_RasterRecord* raster) {
  db_clear_tze_error(conn);
  db_raster_stream_begin(stream);
  raster->raster_id = raster_id;
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u"SELECT raster_id, description FROM " + names.sql[N::RAS] + u" WHERE raster_id = ?");
  st.bind(int32_t(raster_id));
  status = st.fetch_one();
  // A raster that does not exist is an ordinary answer, so it returns before the stream is handed
  // any diagnostics of the DBMS.
  if (status == TZE_FINISHED) return TZE_RASTER_NOEXIST;
  if (status != 0) return db_raster_stream_end(conn, stream, status);
  db_put_fixed_text(raster->description, st.text(2));
  raster->rastercolumn_id = rastercolumn_id;
  return 0;
}

int DB_raster_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  db::Statement st(conn);
  // MAX over an empty table still returns one row, holding NULL, which is reported as 0.
  st.prepare(u"SELECT MAX(raster_id) FROM " + names.sql[N::RAS]);
  if ((status = st.fetch_one()) != 0) return status;
  *value = st.is_null(1) ? 0u : static_cast<uint32_t>(st.int32(1));
  return 0;
}

int db_is_raster_multiply_used(_DB_InstanceRecord* conn, const char16_t* business_table, const char16_t* adds_table,
                               const char16_t* rowid_column, const char16_t* raster_column, int raster_id,
                               int* flag) {
  if (flag == nullptr || business_table == nullptr || adds_table == nullptr || rowid_column == nullptr ||
      raster_column == nullptr)
    return TZE_INVALID_POINTER;
  *flag = 0;
  char16_t business[DB_SQL_NAME_LEN], adds[DB_SQL_NAME_LEN];
  int status = db_sql_table_name_from_reference(conn, business_table, business, DB_SQL_NAME_LEN);
  if (status == 0) status = db_sql_table_name_from_reference(conn, adds_table, adds, DB_SQL_NAME_LEN);
  const std::u16string rowid = column_of(conn, rowid_column), col = column_of(conn, raster_column);
  if (status == 0 && (rowid.empty() || col.empty())) status = TZE_INVALID_IDENTIFIER;
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows();
  // UNION ALL keeps equal rows apart. A business row and an adds row with the same row id and
  // state 0 count as two uses, where UNION would merge them into one.
  st.prepare(u" SELECT " + rowid + u" , 0 tze_state_id FROM " + std::u16string(business) + u" WHERE " + col +
             u" = ? UNION ALL SELECT " + rowid + u" , tze_state_id FROM " + adds + u" WHERE " + col + u" = ? ");
  st.bind(int32_t(raster_id)).bind(int32_t(raster_id));
  status = st.execute();
  // Two fetches settle the question without counting: the flag is set only if a second row exists.
  // Running out of rows at either fetch is a success that leaves it 0.
  if (status == 0 && (status = st.fetch()) == 0) {
    status = st.fetch();
    if (status == 0) *flag = 1;
  }
  return status == 0 || status == TZE_FINISHED ? 0 : TZE_DBMS_ERROR;
}

// Copies a raster under a new id, with from_bands[i] becoming to_bands[i]. All steps share one
// transaction, so a failure at any of them rolls back the earlier ones, and the commit comes only
// at the end.
int DB_raster_def_copy(_DB_InstanceRecord* conn, int rastercolumn_id, int from_id, int to_id, const int32_t* from_bands,
                       const int32_t* to_bands, int band_count) {
  if (band_count > 0 && (from_bands == nullptr || to_bands == nullptr)) return TZE_INVALID_POINTER;
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status != 0) return status;
  // One statement each, every id bound: the raster row, then the bands by a map of old to new ids (a band of
  // another raster does not match), their objects and their live tiles (hidden copies have negative ids).
  const std::u16string map = u"unnest(CAST(? AS integer[]), CAST(? AS integer[])) AS m (old_id, new_id)";
  // The same list builds both the insert columns and the select columns, so their order cannot
  // drift apart. The band id and raster id are left out because the copy gets new ones.
  static const char16_t* const kBandColumns[] = {
      u"sequence_nbr", u"name",   u"band_flags", u"band_width",     u"band_height",    u"band_types",
      u"block_width",  u"block_height", u"block_origin_x", u"block_origin_y", u"eminx", u"eminy",
      u"emaxx",        u"emaxy",  u"cdate",      u"mdate"};
  std::u16string band_columns, band_select;
  for (const char16_t* c : kBandColumns) {
    band_columns += u", " + std::u16string(c);
    band_select += u", b." + std::u16string(c);
  }
  struct Step {
    std::u16string sql;
    bool bands;     // binds the id map
    long expected;  // rows it must write (-1: any)
  };
  // From bands 11 and 12 to 21 and 22, the map yields (11, 21) and (12, 22), and the band step
  // must write 2 rows. If 12 belongs to another raster only 1 is written and the copy fails.
  // Objects and tiles may be absent, so their counts are free.
  const Step steps[] = {
      {u"INSERT INTO " + names.sql[N::RAS] + u" (raster_id, description) SELECT CAST(? AS integer), description FROM " +
           names.sql[N::RAS] + u" WHERE raster_id = ?",
       false, 1},
      {u"INSERT INTO " + names.sql[N::BND] + u" (rasterband_id, raster_id" + band_columns +
           u") SELECT m.new_id, CAST(? AS integer)" + band_select + u" FROM " + names.sql[N::BND] + u" b JOIN " + map +
           u" ON b.rasterband_id = m.old_id WHERE b.raster_id = ?",
       true, long(band_count)},
      {u"INSERT INTO " + names.sql[N::AUX] + u" (rasterband_id, type, object) SELECT m.new_id, a.type, a.object FROM " +
           names.sql[N::AUX] + u" a JOIN " + map + u" ON a.rasterband_id = m.old_id",
       true, -1},
      {u"INSERT INTO " + names.sql[N::BLK] + u" (rasterband_id, rrd_factor, row_nbr, col_nbr, block_data) SELECT "
           u"m.new_id, k.rrd_factor, k.row_nbr, k.col_nbr, k.block_data FROM " + names.sql[N::BLK] + u" k JOIN " + map +
           u" ON k.rasterband_id = m.old_id",
       true, -1},
  };
  const std::u16string from_list = int_array(from_bands, band_count), to_list = int_array(to_bands, band_count);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    // Without bands only the raster row is copied, and the commit below still follows.
    if (step.bands && band_count <= 0) break;
    db::Statement st(conn);
    st.prepare(step.sql);
    // The map's markers come where the text has them: before the raster ids in the band copy, alone elsewhere.
    if (i == 0) st.bind(int32_t(to_id)).bind(int32_t(from_id));
    if (i == 1) st.bind(int32_t(to_id)).bind(from_list).bind(to_list).bind(int32_t(from_id));
    if (i >= 2) st.bind(from_list).bind(to_list);
    if ((status = st.execute()) != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_raster_def_copy Execute error (%d)\n", status);
      // Only the raster step turns a duplicate key into TZE_RASTER_EXISTS; a new band id already
      // in use comes back as TZE_DBMS_ERROR.
      if (i == 0 && db_raster_sqlstate_is(st, "23505")) status = TZE_RASTER_EXISTS;
      else if (status != TZE_DBMS_CONNECTION_LOST) status = TZE_DBMS_ERROR;
      return rollback_keeping_error(conn, status);
    }
    // An insert from a select that finds nothing succeeds with 0 rows, so a missing source shows
    // only in the row count.
    if (step.expected >= 0 && st.row_count() != step.expected) {
      conn->xerr.code = i == 0 ? TZE_RASTER_NOEXIST : TZE_RASTERBAND_NOEXIST;
      return rollback_keeping_error(conn, conn->xerr.code);
    }
  }
  return DB_trans_def_commit(conn);
}

// On return held says how the lock ends: 2 is released by the end of the user's transaction, 1
// belongs to the session and needs DB_raster_update_unlock, and 0 means none was taken.
int DB_raster_update_lock(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, int* held) {
  if (held == nullptr) return TZE_INVALID_POINTER;
  *held = 0;
  db_clear_tze_error(conn);
  const bool in_user_transaction = db_is_user_trans(conn) != 0;
  // The wait is bounded as the session's other waits on other sessions are; the transaction's own setting comes
  // back after it.
  db::Statement was(conn);
  was.few_rows().prepare(u"SELECT current_setting('lock_timeout')");
  int status = was.fetch_one();
  const std::u16string kept = status == 0 ? was.text(1) : std::u16string();
  // A wait of 60 seconds becomes "60s"; the unit is needed because PostgreSQL reads a bare number
  // here as milliseconds.
  if (status == 0) status = lock_timeout(conn, db_raster_num(db_lock_wait_seconds()) + u"s");
  if (status == 0)
    status = lock_call(conn, in_user_transaction ? u"pg_advisory_xact_lock" : u"pg_advisory_lock", rastercolumn_id,
                       raster_id);
  if (status == 0) *held = in_user_transaction ? 2 : 1;
  // The old setting is put back whether or not the lock was gained. The first failure stays the
  // one reported; a failed restore counts only when all before it went well.
  if (!kept.empty()) {
    _DB_ExtendedError saved = conn->xerr;
    const int restored = lock_timeout(conn, kept);
    if (status == 0) status = restored;
    else conn->xerr = saved;
  }
  // Reached when the lock was gained but the old setting could not be restored. The session lock
  // is given back, so that a caller told of a failure is not left holding it.
  if (status != 0 && *held == 1) {
    _DB_ExtendedError saved = conn->xerr;
    DB_raster_update_unlock(conn, rastercolumn_id, raster_id);
    conn->xerr = saved;
    *held = 0;
  }
  // A lock conflict passes through unchanged, so the caller can tell a raster busy in another
  // session from a failure of the DBMS.
  if (status != 0 && status != TZE_LOCK_CONFLICT && status != TZE_DBMS_CONNECTION_LOST) status = TZE_DBMS_ERROR;
  if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "DB_raster_update_lock (%d, %d) error (%d)\n", rastercolumn_id,
                                    raster_id, status);
  return status;
}

// Releases the session form of the lock only, the one reported as held = 1. PostgreSQL has no call
// to release a transaction's advisory lock early.
int DB_raster_update_unlock(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id) {
  const int status = lock_call(conn, u"pg_advisory_unlock", rastercolumn_id, raster_id);
  return status == 0 || status == TZE_DBMS_CONNECTION_LOST ? status : TZE_DBMS_ERROR;
}

int db_rastercolumn_delete_orphan_rasters(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const _TZ_RasterColumnRecord* rc, int adds_too) {
  // The condition "true" with no parameter considers every raster of the column.
  return db_raster_delete_unreferenced(conn, reg, rc, adds_too != 0, u"true", nullptr);
}
}
