// raster_tables.cpp: creation, emptying and removal of a raster column's four tables, its views, the raster
// column added to the business table, and the trigger function and triggers on it (PL/pgSQL).
#include "raster/raster_tables.h"

#include <string>

#include "catalog/table_copy.h"
#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "core/object_naming.h"
#include "core/raw_statements.h"
#include "raster/raster_columns.h"
#include "raster_internal.h"
#include "schema/dbtune.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

using N = RasterTableNames;

// Runs one statement, committed unless `mode` says otherwise; `record` keeps a failure's diagnostics in the
// extended error.
int run(_DB_InstanceRecord* conn, const std::u16string& sql, bool record = true, int mode = DB_DDL_COMMIT) {
  return db_odbc_execute_ddlsql(conn, sql.c_str(), record ? 1 : 0, mode);
}

// Appends an optional clause from the raster configuration, such as a storage clause, after one
// space. A null or empty clause leaves the statement as it was, so an unset configuration entry is
// harmless.
std::u16string with_clause(std::u16string sql, const char16_t* clause) {
  if (clause != nullptr && clause[0] != 0) sql += u" " + std::u16string(clause);
  return sql;
}

// The suffix joins the bare name before quoting, so that both end up inside one quoted identifier.
// Adding it to the quoted form in `sql` would put it outside the quotes.
std::u16string constraint(const N& names, int t, const char16_t* suffix) {
  return db_sql_quote(names.bare[t] + suffix);
}

// Drops tables [0, count) of the list, first failure other than a missing table kept.
int drop_tables(_DB_InstanceRecord* conn, const N& names, const int* order, int count, const char16_t* what) {
  // `what` is the SQL keyword, TABLE or VIEW, that goes with the names. The loop goes on after a
  // failure, so one object that cannot be dropped does not keep the rest from being tried.
  int first = 0;
  for (int i = 0; i < count; ++i) {
    int status = run(conn, u"DROP " + std::u16string(what) + u" " + names.sql[order[i]]);
    // If the second drop fails with one code and the fourth with another, the second's code is
    // returned. A missing object counts as dropped, so a removal that was cut short can be run
    // again.
    if (status != 0 && status != TZE_TABLE_NOEXIST && status != TZE_VIEW_NOEXIST && first == 0) first = status;
  }
  // A drop that met a missing table may have left its diagnostics in the extended error. They are
  // cleared on success, so the caller does not find an error beside a status of 0.
  if (first == 0) db_clear_tze_error(conn);
  return first;
}

// Order in which the tables are created, emptied and dropped. S_create_raster_tables relies on it
// to undo a partial creation: the first i entries are exactly the tables made so far.
constexpr int kTableOrder[] = {N::RAS, N::BND, N::AUX, N::BLK};
// Order for copying grants, and for creating and dropping views. DB_rastercolumn_create_views
// undoes by a prefix of this list, so its creation loop and its cleanup must both use it.
constexpr int kGrantOrder[] = {N::RAS, N::BND, N::BLK, N::AUX};

// Creates the four tables, then sets the tile column's storage, builds the tile index and copies
// the business table's grants. Each statement is committed by itself, so a failure cannot be
// rolled back: the cleanup paths drop what was made instead.
int S_create_raster_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, const N& names,
                           const _DB_RasterConfigRecord& cfg) {
  // Indexed by the table constants, so the initialisers must stand in the order of those
  // constants. raster_flags may be NULL and is filled by the business table's trigger when a row
  // lets go of its raster. The second band constraint allows one band per sequence number within a
  // raster. The tile table has no constraint of its own; its key is the index built further down.
  const std::u16string sql[N::COUNT] = {
      with_clause(u"CREATE TABLE " + names.sql[N::RAS] +
                      u"  (raster_id     INTEGER      NOT NULL,   raster_flags  INTEGER              ,   "
                      u"description   VARCHAR(65)          ,   CONSTRAINT " + constraint(names, N::RAS, u"_uk") +
                      u" UNIQUE (raster_id)) ",
                  cfg.RAS_STORAGE),
      with_clause(u"CREATE TABLE " + names.sql[N::BND] +
                      u"  (rasterband_id  INTEGER          NOT NULL,   sequence_nbr   INTEGER          NOT NULL,   "
                      u"raster_id      INTEGER          NOT NULL,   name           VARCHAR(65)              ,   "
                      u"band_flags     INTEGER          NOT NULL,   band_width     INTEGER          NOT NULL,   "
                      u"band_height    INTEGER          NOT NULL,   band_types     INTEGER          NOT NULL,   "
                      u"block_width    INTEGER          NOT NULL,   block_height   INTEGER          NOT NULL,   "
                      u"block_origin_x DOUBLE PRECISION NOT NULL,   block_origin_y DOUBLE PRECISION NOT NULL,   "
                      u"eminx          DOUBLE PRECISION NOT NULL,   eminy          DOUBLE PRECISION NOT NULL,   "
                      u"emaxx          DOUBLE PRECISION NOT NULL,   emaxy          DOUBLE PRECISION NOT NULL,   "
                      u"cdate          INTEGER          NOT NULL,   mdate          INTEGER          NOT NULL,   "
                      u"CONSTRAINT " + constraint(names, N::BND, u"_uk1") + u" UNIQUE (rasterband_id),   "
                      u"CONSTRAINT " + constraint(names, N::BND, u"_uk2") + u" UNIQUE (raster_id, sequence_nbr)) ",
                  cfg.BND_STORAGE),
      with_clause(u"CREATE TABLE " + names.sql[N::AUX] +
                      u"  (rasterband_id   INTEGER   NOT NULL,   type            INTEGER   NOT NULL,   "
                      u"object          BYTEA     NOT NULL,   CONSTRAINT " + constraint(names, N::AUX, u"_uk") +
                      u" UNIQUE (rasterband_id, type)) ",
                  cfg.AUX_STORAGE),
      with_clause(u"CREATE TABLE " + names.sql[N::BLK] +
                      u"  (rasterband_id   INTEGER   NOT NULL,   rrd_factor      INTEGER   NOT NULL,   "
                      u"row_nbr         INTEGER   NOT NULL,   col_nbr         INTEGER   NOT NULL,   "
                      u"block_data      BYTEA     NOT NULL) ",
                  cfg.BLK_STORAGE),
  };
  for (int i = 0; i < N::COUNT; ++i) {
    int status = run(conn, sql[kTableOrder[i]]);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "S_create_raster_tables Error(%d).\n", status);
      // The drops below run statements of their own and clear the extended error when they
      // succeed, so the diagnostics of the failed CREATE are put aside and restored afterwards.
      _DB_ExtendedError saved = conn->xerr;
      // Only the i tables already made are dropped: a failure at i = 2, the aux table, removes the
      // raster and band tables. The table that failed is left out on purpose, since a CREATE may
      // fail because a table of that name was there before, and that one is not ours to drop.
      drop_tables(conn, names, kTableOrder, i, u"TABLE");
      conn->xerr = saved;
      return status;
    }
  }
  // Tiles come compressed by the tile codec: the server's own compressor would try each again for nothing.
  int status = run(conn, u"ALTER TABLE " + names.sql[N::BLK] + u" ALTER COLUMN block_data SET STORAGE EXTERNAL");
  // The tile statements look tiles up by this key; a history column keeps duplicates, so its index is not unique.
  char16_t index[DB_SQL_NAME_LEN];
  if (status == 0) status = db_make_block_index_name(rec.rastercolumn_id, index);
  if (status == 0) {
    // The history bit decides between a plain and a unique index. For a column without it the
    // unique index is also what keeps a tile position from being stored twice.
    const bool history = (rec.rastercolumn_mask & RASTER_MASK_HISTORY) != 0;
    status = run(conn, with_clause(std::u16string(history ? u"CREATE INDEX " : u"CREATE UNIQUE INDEX ") + index +
                                       u" ON " + names.sql[N::BLK] + u" (rasterband_id, rrd_factor, row_nbr, col_nbr) ",
                                   cfg.BLK_INDEX_COMPOSITE));
    if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "S_create_block_table_index Error(%d).\n", status);
  }
  std::u16string business = db_raster_business_client(rec);
  // The status test in the loop condition skips the grants altogether when the storage or index
  // step failed, and stops at the first table whose grants cannot be copied.
  for (int i = 0; status == 0 && i < N::COUNT; ++i) {
    status = db_table_duplicate_grants(conn, business.c_str(), names.client[kGrantOrder[i]].c_str(), nullptr);
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 1, "S_create_raster_tables Error(%d), unable to duplicate %U's grants.\n",
                       status, business.c_str());
  }
  // All four tables exist and are committed by now, so the whole list is dropped, unlike the
  // partial drop above. The index goes with its table.
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "S_create_raster_tables Error(%d).\n", status);
    _DB_ExtendedError saved = conn->xerr;
    drop_tables(conn, names, kTableOrder, N::COUNT, u"TABLE");
    conn->xerr = saved;
  }
  return status;
}

// The band cursor of raster column n goes with its tables.
void release_band_cursor(_DB_InstanceRecord* conn, int rastercolumn_id) {
  _DB_RasterCursors* cur = conn->raster_cursors;
  // The connection remembers one band cursor and the column it belongs to. A cursor for another
  // column is left alone; for this one the id is zeroed along with the cursor, so that the pair
  // does not claim a cursor that is gone.
  if (cur != nullptr && cur->band_rastercolumn_id == rastercolumn_id) {
    cur->band.reset();
    cur->band_rastercolumn_id = 0;
  }
}

// Builds names such as raster_layer_ins_ followed by the column number; `kind` must be plain
// ASCII, as it is widened character by character. The names are all lower case, so PostgreSQL
// stores them unchanged when they are used unquoted, and drop_user_trigger can find them in the
// catalogue by the same text. Changing the pattern would cut off triggers made earlier.
std::u16string trigger_name(const char* kind, int n) {
  return u"raster_layer_" + std::u16string(kind, kind + std::char_traits<char>::length(kind)) + u"_" +
         db_raster_num(n);
}

// Server-quoted names of what matches (each row: the qualified object, and for triggers its name).
int list_objects(_DB_InstanceRecord* conn, const std::u16string& sql, const std::u16string* keys, int count,
                 std::u16string (*out)[2], int* found) {
  db::Statement st(conn);
  st.few_rows();
  st.prepare(sql);
  // The keys are bound in order to the statement's question marks, so `count` must equal the
  // number of placeholders in `sql`.
  for (int i = 0; i < count; ++i) st.bind(std::u16string_view(keys[i]));
  *found = 0;
  return st.for_each_row([&] {
    // `out` has room for three rows, the size both callers share; rows beyond that are read but
    // not kept.
    if (*found < 3) {
      out[*found][0] = st.text(1);
      out[*found][1] = st.text(2);
      ++*found;
    }
    return 0;
  });
}

// The business table's trigger function and its three triggers (made again when they exist), each statement run in
// `mode`.
int create_user_trigger(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec, int mode) {
  // Resolves and quotes every name first, then drops and creates. A name that cannot be used is
  // thus refused before anything on the business table has changed.
  const int n = rec->rastercolumn_id;
  std::u16string table;
  N names;
  int status = db_raster_business_table(conn, *rec, &table);
  if (status == 0) status = db_raster_table_names_of(conn, *rec, &names);
  if (status != 0) return status;
  std::u16string column = db_sql_quote(db_name_exact(conn, rec->raster_column));
  if (column.empty()) return TZE_INVALID_IDENTIFIER;
  // The function lives beside the business table, in its owner's schema.
  const std::u16string schema = db_sql_quote(db_name_exact(conn, rec->owner[0] != 0 ? rec->owner : conn->current_user));
  if (schema.empty()) return TZE_INVALID_IDENTIFIER;
  const std::u16string function = schema + u"." + trigger_name("sp", n);
  const std::u16string& ras = names.sql[N::RAS];
  // The rules the trigger keeps, for a raster column going from NULL to 5: raster 5 must exist, or
  // the statement fails with TZ746. From 5 to NULL, or when the row is deleted, raster 5 gets
  // raster_flags = 5 as a mark that its row let it go. From 5 to 6 is refused, so a raster is
  // replaced by way of NULL. From 5 to 5 nothing happens. The final RETURN NULL is fine because
  // the result of an AFTER row trigger is ignored.
  const std::u16string body =
      u"DECLARE\n  new_id INTEGER;\n  old_id INTEGER;\n  id INTEGER;\nBEGIN\n"
      u"  IF TG_OP <> 'INSERT' THEN old_id := OLD." + column + u"; END IF;\n"
      u"  IF TG_OP <> 'DELETE' THEN new_id := NEW." + column + u"; END IF;\n"
      u"  IF TG_OP = 'INSERT' AND new_id IS NOT NULL OR\n"
      u"     TG_OP = 'UPDATE' AND new_id IS NOT NULL AND old_id IS NULL THEN\n"
      u"    SELECT raster_id INTO id FROM " + ras + u" WHERE raster_id = new_id;\n"
      u"    IF id IS NULL THEN\n"
      u"      RAISE EXCEPTION USING ERRCODE = 'TZ746', MESSAGE = 'Invalid raster ID';\n"
      u"    END IF;\n"
      u"  ELSIF TG_OP = 'DELETE' OR TG_OP = 'UPDATE' AND new_id IS NULL AND old_id IS NOT NULL THEN\n"
      u"    UPDATE " + ras + u" SET raster_flags = raster_id WHERE raster_id = old_id;\n"
      u"  ELSIF TG_OP = 'UPDATE' AND new_id IS NOT NULL AND old_id IS NOT NULL AND new_id <> old_id THEN\n"
      u"    RAISE EXCEPTION USING ERRCODE = 'TZ746', MESSAGE = 'Invalid raster ID';\n"
      u"  END IF;\n  RETURN NULL;\nEND\n";
  // The body is one dollar-quoted literal: names that could close it are refused.
  if (body.find(u"$tze$") != std::u16string::npos) return TZE_INVALID_IDENTIFIER;

  // The triggers go before the function, because PostgreSQL refuses to drop a function that a
  // trigger still uses. IF EXISTS keeps a missing trigger from being an error, which would
  // otherwise abort the caller's open transaction in DB_DDL_NO_COMMIT mode.
  for (const char* kind : {"ins", "del", "upd"})
    run(conn, u"DROP TRIGGER IF EXISTS " + trigger_name(kind, n) + u" ON " + table, false, mode);
  run(conn, u"DROP FUNCTION IF EXISTS " + function + u"()", false, mode);
  // The drops are only preparation and their statuses are not looked at; whatever they left in the
  // extended error must not be taken for a failure of the creation.
  db_clear_tze_error(conn);

  // The function comes first since the triggers name it. The update trigger is limited to the
  // raster column, so updates that do not set that column pay nothing for it.
  const std::u16string create[] = {
      u"CREATE FUNCTION " + function + u"() RETURNS trigger LANGUAGE plpgsql AS $tze$" + body + u"$tze$",
      u"CREATE TRIGGER " + trigger_name("upd", n) + u" AFTER UPDATE OF " + column + u" ON " + table +
          u" FOR EACH ROW EXECUTE FUNCTION " + function + u"()",
      u"CREATE TRIGGER " + trigger_name("ins", n) + u" AFTER INSERT ON " + table +
          u" FOR EACH ROW EXECUTE FUNCTION " + function + u"()",
      u"CREATE TRIGGER " + trigger_name("del", n) + u" AFTER DELETE ON " + table +
          u" FOR EACH ROW EXECUTE FUNCTION " + function + u"()",
  };
  // The first failure ends the work without undoing earlier statements. That is up to the caller:
  // DB_rastercolumn_alter_user_table, for one, rolls back its whole transaction.
  for (const std::u16string& sql : create)
    if ((status = run(conn, sql, true, mode)) != 0) return status;
  return 0;
}

// Needs only the column id: the triggers and then the function are looked up in the catalogue by
// their names, and the tables and schemas they stand in come from there. It therefore does not
// depend on what a column record says about the business table.
int drop_user_trigger(_DB_InstanceRecord* conn, int rastercolumn_id, int mode) {
  const std::u16string triggers[3] = {trigger_name("ins", rastercolumn_id), trigger_name("del", rastercolumn_id),
                                      trigger_name("upd", rastercolumn_id)};
  std::u16string found[3][2];
  int count = 0;
  int status = list_objects(conn,
                            u"SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname), "
                            u"pg_catalog.quote_ident(t.tgname) FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c "
                            u"ON c.oid = t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                            u"WHERE t.tgname IN (?, ?, ?)",
                            triggers, 3, found, &count);
  for (int i = 0; status == 0 && i < count; ++i)
    status = run(conn, u"DROP TRIGGER IF EXISTS " + found[i][1] + u" ON " + found[i][0], false, mode);
  if (status == 0) {
    // Looked up only after the triggers are dropped without error, as the function cannot go while
    // they use it. The query returns a filler second column because list_objects reads two from
    // each row.
    const std::u16string function = trigger_name("sp", rastercolumn_id);
    status = list_objects(conn,
                          u"SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(p.proname), '' "
                          u"FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
                          u"WHERE p.proname = ?",
                          &function, 1, found, &count);
    for (int i = 0; status == 0 && i < count; ++i)
      status = run(conn, u"DROP FUNCTION IF EXISTS " + found[i][0] + u"()", false, mode);
  }
  // A table that vanished between the lookup and the drop took its triggers with it, so this is
  // not reported as a failure.
  if (status == TZE_TABLE_NOEXIST) return 0;
  if (status != 0)
    TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_drop_user_trigger Execute Error (%d).\n", status);
  return status;
}

}  // namespace

extern "C" {

// Only the id is taken from `rec`; the names, mask and configuration keyword come from the
// column's stored record, so a half-filled record from the caller is enough.
int DB_rastercolumn_create_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  _TZ_RasterColumnRecord stored{};
  int status = DB_rastercolumn_get_info_by_id(conn, nullptr, rec->rastercolumn_id, &stored);
  if (status != 0 && status != TZE_NO_PERMISSIONS) return status;
  _DB_RasterConfigRecord cfg{};
  // A column stored without a keyword takes its storage clauses from DEFAULTS.
  status = db_read_raster_config(conn, &cfg, stored.config_keyword[0] != 0 ? stored.config_keyword : u"DEFAULTS");
  N names;
  if (status == 0) status = db_raster_table_names_of(conn, stored, &names);
  if (status == 0) status = S_create_raster_tables(conn, stored, names, cfg);
  // Some steps can fail without recording anything. This makes sure a failure never leaves the
  // extended error at 0, while a code already recorded is kept.
  if (status != 0 && conn->xerr.code == 0) conn->xerr.code = TZE_DBMS_ERROR;
  return status;
}

int DB_rastercolumn_drop_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  _TZ_RasterColumnRecord stored{};
  int status = DB_rastercolumn_get_info_by_id(conn, nullptr, rec->rastercolumn_id, &stored);
  if (status != 0 && status != TZE_NO_PERMISSIONS) return status;
  N names;
  status = db_raster_table_names_of(conn, stored, &names);
  if (status != 0) return status;
  // The cursor reads the band table, so it is let go before that table is dropped.
  release_band_cursor(conn, stored.rastercolumn_id);
  return drop_tables(conn, names, kTableOrder, N::COUNT, u"TABLE");
}

// Empties the tables with DELETE, sets the business column to NULL and puts the triggers back.
// Unlike creation and removal, it uses `rec` as given, so its names, id and mask must be filled
// in.
int DB_rastercolumn_truncate_tables(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                    const _TZ_Registration* reg) {
  db_clear_tze_error(conn);
  N names;
  int status = db_raster_table_names_of(conn, *rec, &names);
  if (status != 0) return status;
  release_band_cursor(conn, rec->rastercolumn_id);
  for (int t : kTableOrder) {
    int s = db_odbc_execute_ddlsql(conn, (u"DELETE FROM " + names.sql[t]).c_str(), 1, DB_DDL_NO_COMMIT);
    if (s != 0 && s != TZE_TABLE_NOEXIST && status == 0) status = s;
  }
  // The business column is touched only once all four tables are emptied or found missing;
  // otherwise rows there would lose their ids while their rasters remain.
  if (status != 0) return status;
  const bool versioned = reg != nullptr && (reg->object_flags & TZ_REG_MULTIVERSION) != 0;
  // The triggers come off before the column is set to NULL. Left on, each row changed from an id
  // to NULL would run an UPDATE against the raster table that was just emptied.
  if (!versioned && (status = DB_rastercolumn_drop_user_trigger(conn, rec->rastercolumn_id)) != 0) return status;
  if ((status = DB_rastercolumn_set_null(conn, rec, reg)) != 0) return status;
  // Versioned tables and history columns do not get the triggers back.
  if (!versioned && (rec->rastercolumn_mask & RASTER_MASK_HISTORY) == 0 &&
      (status = DB_rastercolumn_create_user_trigger(conn, rec)) != 0)
    return status;
  return DB_trans_def_commit(conn);
}

int DB_rastercolumn_alter_user_table(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec,
                                     const _TZ_Registration* reg) {
  db_clear_tze_error(conn);
  std::u16string table, adds, column;
  // `adds` is empty when the table is not versioned. The loops below skip it then, and the same
  // test decides at the end whether triggers are made.
  int status = db_raster_column_tables(conn, rec, reg, &table, &adds, &column);
  if (status != 0) return status;
  // One transaction from the check of the column's values to the triggers that check every later one, the
  // business table locked throughout (the column is added under the same lock): a row written in between would
  // hold a value that no raster backs. A writer waits for the commit and then meets the triggers.
  auto fail = [&](int code) {
    // Gives back the table locks and undoes a column or trigger already added, then passes the
    // code through so that callers can write it in one return.
    db_rollback_ddlsql(conn);
    return code;
  };
  for (const std::u16string* t : {&table, &adds}) {
    if (t->empty()) continue;
    status = db_execute_ddlsql(conn, (u"LOCK TABLE " + *t + u" IN ACCESS EXCLUSIVE MODE").c_str(), 1,
                               DB_DDL_NO_COMMIT);
    if (status != 0) return fail(status == TZE_TABLE_NOEXIST ? TZE_NO_PERMISSIONS : status);
  }

  // Values already in the column would escape the raster table's checks. A column yet to be made holds none: the
  // catalogue says so (under the lock, so it stays so), rather than a count failing in the server's log.
  const int exists = DB_rastercolumn_user_column_exists(conn, rec);
  // Three outcomes: negative is an error code, 0 means the column is not there yet, 1 means it is
  // and its values must be counted.
  if (exists < 0) return fail(exists);
  // With an adds table this yields two rows, which the loop below sums: 0 in the business table
  // and 2 in the adds table give 2, and the column is refused.
  std::u16string count = u"SELECT COUNT(*) FROM " + table + u" WHERE " + column + u" IS NOT NULL";
  if (!adds.empty()) count += u" UNION ALL SELECT COUNT(*) FROM " + adds + u" WHERE " + column + u" IS NOT NULL";
  if (exists == 1) {
    db::Statement st(conn);
    st.expect_failure(TZE_ATTR_NOEXIST);  // the column is yet to be made
    st.prepare(count);
    long long values = 0;
    status = st.for_each_row([&] {
      values += st.int64(1);
      return 0;
    });
    if (status != 0 && !db_raster_sqlstate_is(st, "S0022")) return fail(TZE_DBMS_ERROR);
    if (status == 0 && values > 0) {
      TZS_print_tzeerr(conn->errlog, 1,
                       "DB_rastercolumn_alter_user_table() Invalid raster column (%U.%U).\nColumn must be NULL "
                       "before spatially enabling it.\n",
                       rec->table_name, rec->raster_column);
      return fail(TZE_INVALID_RASTER_COLUMN);
    }
  }
  for (const std::u16string* t : {&table, &adds}) {
    if (t->empty()) continue;
    // IF NOT EXISTS lets a column that is already there, and was found to hold only NULLs, pass
    // unchanged. A new one starts as NULL in every existing row, so no row begins with an id that
    // lacks a raster.
    status = db_execute_ddlsql(conn, (u"ALTER TABLE " + *t + u" ADD COLUMN IF NOT EXISTS " + column +
                                      u" INTEGER DEFAULT NULL").c_str(), 1, DB_DDL_NO_COMMIT);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_alter_user_table() Error executing SQL (%d).\n", status);
      return fail(status == TZE_TABLE_NOEXIST ? TZE_NO_PERMISSIONS : status);
    }
  }
  // Versioned tables get no user triggers.
  if (adds.empty() && (status = create_user_trigger(conn, rec, DB_DDL_NO_COMMIT)) != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_alter_user_table() Error creating trigger (%d).\n", status);
    return fail(status);
  }
  // Nothing done above is visible to other connections until this commit. If it fails, the
  // rollback runs as for any other failure.
  return db_commit_ddlsql(conn) == 0 ? 0 : fail(TZE_DBMS_ERROR);
}

// Commits each statement by itself, for callers that have no transaction to keep together.
int DB_rastercolumn_create_user_trigger(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  return create_user_trigger(conn, rec, DB_DDL_COMMIT);
}

int DB_rastercolumn_drop_user_trigger(_DB_InstanceRecord* conn, int rastercolumn_id) {
  return drop_user_trigger(conn, rastercolumn_id, DB_DDL_COMMIT);
}

// Drops and creates without committing, so the caller must commit or roll back. Within one
// transaction other connections never see the table without its triggers. The separate drop is
// needed besides the one inside create_user_trigger, which looks only at the present table and the
// present owner's schema, while this one finds the old triggers and function wherever the
// catalogue has them.
int db_rastercolumn_renew_user_trigger(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  int status = drop_user_trigger(conn, rec->rastercolumn_id, DB_DDL_NO_COMMIT);
  return status != 0 ? status : create_user_trigger(conn, rec, DB_DDL_NO_COMMIT);
}

// Gives a column four views over the tables of its base column instead of tables of its own.
// PostgreSQL will not drop a table that a view depends on without CASCADE, so the views must go
// before the base column's tables.
int DB_rastercolumn_create_views(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  N views, base;
  int status = db_raster_table_names_of(conn, *rec, &views);
  if (status == 0) status = db_raster_table_names(conn, rec->base_rastercolumn_id, &base);
  if (status != 0) return status;
  // Counts the views that exist. If the third CREATE fails, `made` is 2 and the cleanup drops just
  // those two, not an object that was there before under the third name.
  int made = 0;
  for (; made < N::COUNT; ++made) {
    int t = kGrantOrder[made];
    // PostgreSQL expands the star when the view is created, so a column added to a base table
    // later does not show up until the view is made again.
    status = run(conn, u"CREATE VIEW " + views.sql[t] + u" as select * from " + base.sql[t]);
    if (status != 0) {
      TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_create_views Error(%d).\n", status);
      break;
    }
  }
  std::u16string business = db_raster_business_client(*rec);
  for (int i = 0; status == 0 && i < N::COUNT; ++i) {
    status = db_table_duplicate_grants(conn, business.c_str(), views.client[kGrantOrder[i]].c_str(), nullptr);
    if (status != 0)
      TZS_print_tzeerr(conn->errlog, 1, "DB_rastercolumn_create_views Error(%d), unable to duplicate %U's grants.\n",
                       status, business.c_str());
  }
  if (status != 0) {
    // As in S_create_raster_tables, the drops would overwrite or clear the diagnostics of the real
    // failure.
    _DB_ExtendedError saved = conn->xerr;
    drop_tables(conn, views, kGrantOrder, made, u"VIEW");
    conn->xerr = saved;
  }
  return status;
}

// Removes only the views; the base column's tables and their rasters stay.
int DB_rastercolumn_drop_views(_DB_InstanceRecord* conn, _TZ_RasterColumnRecord* rec) {
  N views;
  int status = db_raster_table_names_of(conn, *rec, &views);
  if (status != 0) return status;
  return drop_tables(conn, views, kGrantOrder, N::COUNT, u"VIEW");
}

// No column keeps its rasters in a raster type of the database (PostgreSQL has none): nothing was built, and
// that is not answered as done.
int DB_geor_update_pyramid(void) { return TZE_RASTER_STORAGE_UNSUPPORTED; }
}

// Serves callers that need only bands and tiles; the other two names are fetched and discarded. On
// failure neither output is changed.
int db_raster_band_block_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* band,
                                std::u16string* block) {
  std::u16string raster, aux;
  return db_raster_storage_tables(conn, rec, &raster, band, &aux, block);
}

// Returns the names in the form that goes straight into SQL text. The outputs are written only
// after the lookup succeeds, and all four pointers must be valid, since none is tested.
int db_raster_storage_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* raster,
                             std::u16string* band, std::u16string* aux, std::u16string* block) {
  RasterTableNames names;
  int status = db_raster_table_names_of(conn, rec, &names);
  if (status != 0) return status;
  *raster = names.sql[RasterTableNames::RAS];
  *band = names.sql[RasterTableNames::BND];
  *aux = names.sql[RasterTableNames::AUX];
  *block = names.sql[RasterTableNames::BLK];
  return 0;
}
