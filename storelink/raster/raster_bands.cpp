// raster_bands.cpp: band rows and band objects of a raster column, and the band scan on the connection's band
// cursor.
#include "raster/raster_bands.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "catalog/transactions.h"
#include "core/error_report.h"
#include "core/fixed_text.h"
#include "raster/raster_tiles.h"
#include "raster_internal.h"
#include "tze/tze_errlog.h"
#include "tze/tze_errors.h"
#include "tze/tze_raster.h"

namespace {

using N = RasterTableNames;

// Reads and writes the band rows of a raster column, and the serialized objects in its auxiliary
// table, through SQL built on table names looked up per column id. Inserts and updates share
// write_band, which stamps the time, maps a duplicate key to the caller's code and commits. Scans
// go through one cursor kept on the connection: db_rasterband_First sets the filter and starts it,
// and db_rasterband_Next continues whatever scan was started last, so two scans on one connection
// cannot be interleaved. Objects carry their own length in front, and it is checked both when
// storing and when reading.
constexpr char16_t kBandList[] =
    u"rasterband_id, sequence_nbr, raster_id, band_flags, eminx, eminy, emaxx, emaxy, cdate, mdate, band_width, "
    u"band_height, block_width, block_height, block_origin_x, block_origin_y, band_types, name";

// An empty name is bound as a null pointer and so stored as SQL NULL; fill_band turns it back into
// an empty text on reading.
const char16_t* or_null(const char16_t* text) { return text[0] == 0 ? nullptr : text; }

// t is an index of RasterTableNames such as N::BND or N::AUX. On failure *out is left as it was,
// so callers must test the status before building SQL from it.
int table_of(_DB_InstanceRecord* conn, int rastercolumn_id, int t, std::u16string* out) {
  N names;
  int status = db_raster_table_names(conn, rastercolumn_id, &names);
  if (status == 0) *out = names.sql[t];
  return status;
}

// Fills the band from the current row (select list order); the name NULL becomes empty.
void fill_band(db::Statement& st, _TZ_RasterBandRecord* b) {
  // The column numbers are positions in kBandList, so a column added or moved there has to be
  // changed here too. rastercolumn_id is not a column of the table and is left alone: the callers
  // set it themselves.
  b->rasterband_id = st.int32(1);
  b->sequence_nbr = st.int32(2);
  b->raster_id = st.int32(3);
  b->band_flags = st.int32(4);
  b->eminx = st.real(5);
  b->eminy = st.real(6);
  b->emaxx = st.real(7);
  b->emaxy = st.real(8);
  b->cdate = st.int32(9);
  b->mdate = st.int32(10);
  b->band_width = st.int32(11);
  b->band_height = st.int32(12);
  b->block_width = st.int32(13);
  b->block_height = st.int32(14);
  b->block_origin_x = st.real(15);
  b->block_origin_y = st.real(16);
  b->band_types = st.int32(17);
  db_put_fixed_text(b->name, st.text(18));
}

// The row holds nothing for these pointers, and a caller's record may still carry old ones. Just
// entries 0, 1, 4 and 5 are reset; the others keep what the caller put there.
void clear_references(_TZ_RasterBandRecord* b) {
  for (int i : {0, 1, 4, 5}) b->references[i] = nullptr;
}

// Both ends are included. The kind is also the value of the type column, so a number outside the
// range is refused before any SQL runs.
bool valid_kind(int kind) { return kind >= RASTER_OBJECT_STATISTICS && kind <= RASTER_OBJECT_COMPRESSION; }

// SQLSTATE 23505 is a unique violation. The code replaces both the returned status and xerr.code,
// so that a caller reading either one sees the same answer; any other failure passes through
// unchanged.
int duplicate_or(_DB_InstanceRecord* conn, db::Statement& st, int status, int code) {
  if (db_raster_sqlstate_is(st, "23505")) {
    conn->xerr.code = code;
    return code;
  }
  return status;
}

// Writes the band row with the statement `prepare` makes and binds (mdate the current time), then commits; a
// duplicate key answers `duplicate`.
template <typename Prepare>
int write_band(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band, int duplicate, Prepare&& prepare) {
  // Clears what an earlier call left behind, so that the extended error afterwards belongs to this
  // write.
  db_clear_tze_error(conn);
  std::u16string table;
  int status = table_of(conn, band->rastercolumn_id, N::BND, &table);
  if (status != 0) return status;
  // One reading of the clock serves both the bound value and the record, so the caller's mdate
  // equals the one stored.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  db::Statement st(conn);
  prepare(st, table, now);
  status = st.execute();
  if (status != 0) return duplicate_or(conn, st, status, duplicate);
  // Reached after the statement has succeeded, so a refused write leaves the caller's mdate as it
  // was.
  band->mdate = now;
  return DB_trans_def_commit(conn);
}

// One step of the band scan; a text (re)prepares the cursor when it served another column or query kind.
int db_rasterband_next(_DB_InstanceRecord* conn, const char16_t* sql, _TZ_RasterBandRecord* band) {
  // The cursor belongs to the connection, not to the record passed in. A non-null sql starts a
  // scan; null fetches the next row of the running one.
  _DB_RasterCursors* cur = db_raster_cursors(conn);
  if (cur == nullptr) return TZE_OUT_OF_SVMEM;
  int status = 0;
  if (sql != nullptr) {
    // The two query texts differ by their WHERE clause, and this flag tells them apart. Raster id
    // 10 gives the filtered form with one parameter, 0 the form over the whole column with none.
    const bool filtered = cur->band_raster_id > 0;
    // Column and form together determine the text, so sql need not be compared. Scanning raster 10
    // and then raster 11 of column 3 reuses the prepared statement with a new value; going on to
    // raster 0 prepares again.
    if (cur->band != nullptr && cur->band_rastercolumn_id == band->rastercolumn_id && cur->band_filtered == filtered) {
      cur->band->reset();
    } else {
      // Read whole: the raster deletion commits between the bands it walks.
      cur->band = std::make_unique<db::Statement>(conn);
      cur->band->few_rows();
      if ((status = cur->band->prepare(sql)) != 0) {
        // A statement that failed to prepare must not stay behind, or the next start for the same
        // column and form could take it for a usable one.
        cur->band.reset();
        return status;
      }
      cur->band_rastercolumn_id = band->rastercolumn_id;
      cur->band_filtered = filtered;
    }
    // The unfiltered text has no parameter marker, so binding is tied to the same flag that chose
    // the text.
    if (filtered) cur->band->bind(int32_t(cur->band_raster_id));
    status = cur->band->execute();
  } else if (cur->band == nullptr) {
    // No scan has been started, or the last one failed and dropped its cursor: the caller sees a
    // normal end.
    return TZE_FINISHED;
  }
  // A failed execute skips the fetch and ends in the last branch below, which handles both kinds
  // of failure.
  if (status == 0) status = cur->band->fetch();
  if (status == 0) {
    fill_band(*cur->band, band);
  } else if (status == TZE_FINISHED) {
    // The end of the scan only resets the statement. It stays prepared, so the next scan of the
    // same column and form can start without preparing.
    cur->band->reset();
  } else {
    // After a failure the statement is dropped and the column forgotten, which makes the next
    // start prepare a new one.
    cur->band.reset();
    cur->band_rastercolumn_id = 0;
    return status;
  }
  clear_references(band);
  return status;
}

}  // namespace

extern "C" {

// Any unique violation on the band table comes back as TZE_RASTER_COLUMN_EXISTS, for instance a
// second band with id 2.
int DB_rasterband_def_insert(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band) {
  return write_band(conn, band, TZE_RASTER_COLUMN_EXISTS, [&](db::Statement& st, const std::u16string& table,
                                                              int32_t now) {
    st.prepare(u"INSERT INTO " + table +
               u"   (rasterband_id, sequence_nbr, raster_id, band_flags,   eminx, eminy, emaxx, emaxy,   cdate, "
               u"mdate, name, band_width,   band_height, band_types, block_width, block_height,   block_origin_x, "
               u"block_origin_y) VALUES   (?, ?, ?, ?,   ?, ?, ?, ?,   ?, ?, ?, ?,   ?, ?, ?, ?,   ?, ?)");
    // The binds follow the column list of this INSERT, which is not the order of kBandList: here
    // name comes before band_width, and band_types before block_width.
    st.bind(int32_t(band->rasterband_id)).bind(int32_t(band->sequence_nbr)).bind(int32_t(band->raster_id));
    st.bind(int32_t(band->band_flags)).bind(band->eminx).bind(band->eminy).bind(band->emaxx).bind(band->emaxy);
    st.bind(now).bind(now).bind(or_null(band->name)).bind(int32_t(band->band_width));
    st.bind(int32_t(band->band_height)).bind(int32_t(band->band_types)).bind(int32_t(band->block_width));
    st.bind(int32_t(band->block_height)).bind(band->block_origin_x).bind(band->block_origin_y);
    band->cdate = now;
  });
}

// Finds the row by rasterband_id and rewrites the other columns except cdate, which keeps the
// creation time. A sequence number that another band of the raster already has gives
// TZE_RASTERBAND_SEQUENCE_EXISTS.
int DB_rasterband_def_update(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band) {
  return write_band(conn, band, TZE_RASTERBAND_SEQUENCE_EXISTS, [&](db::Statement& st, const std::u16string& table,
                                                                    int32_t now) {
    st.prepare(u"UPDATE /*+AVOID_FULL(" + table + u")*/ " + table +
               u" SET sequence_nbr = ?, raster_id = ?, band_flags = ?,    eminx = ?, eminy = ?, emaxx = ?, emaxy = ?,"
               u"    mdate = ?, name = ?, band_width = ?, band_height = ?,    band_types = ?, block_width = ?, "
               u"block_height = ?,    block_origin_x = ?, block_origin_y = ? WHERE rasterband_id = ?");
    st.bind(int32_t(band->sequence_nbr)).bind(int32_t(band->raster_id)).bind(int32_t(band->band_flags));
    st.bind(band->eminx).bind(band->eminy).bind(band->emaxx).bind(band->emaxy).bind(now).bind(or_null(band->name));
    st.bind(int32_t(band->band_width)).bind(int32_t(band->band_height)).bind(int32_t(band->band_types));
    st.bind(int32_t(band->block_width)).bind(int32_t(band->block_height)).bind(band->block_origin_x);
    st.bind(band->block_origin_y).bind(int32_t(band->rasterband_id));
  });
}

// Deletes tiles first, then objects, then the band row. Outside a user transaction the tile
// batches commit as they go, so a later failure cannot bring them back; the band row goes last and
// still exists then, so the deletion can be called again.
int DB_rasterband_def_delete(_DB_InstanceRecord* conn, _TZ_RasterBandRecord* band) {
  db_clear_tze_error(conn);
  int status = db_rasterband_delete_data(conn, band);
  if (status == 0) {
    N names;
    status = db_raster_table_names(conn, band->rastercolumn_id, &names);
    for (int t : {N::AUX, N::BND}) {
      if (status != 0) break;
      db::Statement st(conn);
      st.prepare(u"DELETE FROM " + names.sql[t] + u" WHERE rasterband_id = ?");
      st.bind(int32_t(band->rasterband_id));
      if (st.execute() != 0) {
        TZS_print_tzeerr(conn->errlog, 1, "Error: DB_rasterband_def_delete (%d)\n", st.status());
        status = TZE_DBMS_ERROR;
      }
    }
    if (status == 0) return DB_trans_def_commit(conn);
  }
  // The rollback talks to the server too and may overwrite the extended error, so the diagnostics
  // of the real failure are kept across it.
  _DB_ExtendedError saved = conn->xerr;
  DB_trans_def_rollback(conn);
  conn->xerr = saved;
  return status;
}

int DB_rasterband_get_info_by_id(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int rastercolumn_id,
                                 int rasterband_id, _TZ_RasterBandRecord* band) {
  db_clear_tze_error(conn);
  db_raster_stream_begin(stream);
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::BND, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.few_rows();
  st.prepare(u"SELECT /*+AVOID_FULL(" + table + u")*/ " + kBandList + u" FROM " + table + u" WHERE rasterband_id = ?");
  st.bind(int32_t(rasterband_id));
  status = st.fetch_one();
  // A missing row is an answer, not a DBMS failure, so it returns without handing the stream any
  // diagnostics.
  if (status == TZE_FINISHED) return TZE_RASTERBAND_NOEXIST;
  if (status != 0) return db_raster_stream_end(conn, stream, status);
  fill_band(st, band);
  band->rastercolumn_id = rastercolumn_id;
  clear_references(band);
  return 0;
}

// A raster_id below 1 scans all bands of the column, otherwise those of that raster; both run in
// order of rasterband_id. The first band is returned at once, or TZE_FINISHED when there is none.
int db_rasterband_First(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id, _TZ_RasterBandRecord* band) {
  db_clear_tze_error(conn);
  // Must be set before db_rasterband_next, which compares it with the cursor's column to decide
  // whether the statement can be reused.
  band->rastercolumn_id = rastercolumn_id;
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::BND, &table);
  if (status != 0) return status;
  _DB_RasterCursors* cur = db_raster_cursors(conn);
  if (cur == nullptr) return TZE_OUT_OF_SVMEM;
  cur->band_raster_id = raster_id;
  std::u16string sql = raster_id < 1 ? u"SELECT " + std::u16string(kBandList) + u" FROM " + table +
                                           u" ORDER BY rasterband_id"
                                     : u"SELECT /*+AVOID_FULL(" + table + u")*/ " + kBandList + u" FROM " + table +
                                           u" WHERE raster_id = ? ORDER BY rasterband_id";
  return db_rasterband_next(conn, sql.c_str(), band);
}

// The column id is only written into the record. Which table is read was settled by the last
// db_rasterband_First on this connection.
int db_rasterband_Next(_DB_InstanceRecord* conn, int rastercolumn_id, _TZ_RasterBandRecord* band) {
  band->rastercolumn_id = rastercolumn_id;
  return db_rasterband_next(conn, nullptr, band);
}

// Builds the list with one scan of the connection's cursor, ending any scan in progress there. The
// caller frees the list with free(). An empty result is 0 with a null list; after a failure the
// bands gathered so far stay in *list and *count and still have to be freed.
int DB_rasterband_get_info_list(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                _TZ_RasterBandRecord** list, int* count) {
  if (list == nullptr || count == nullptr) return TZE_INVALID_POINTER;
  *list = nullptr;
  *count = 0;
  _TZ_RasterBandRecord band{};
  for (int status = db_rasterband_First(conn, rastercolumn_id, raster_id, &band);;
       status = db_rasterband_Next(conn, rastercolumn_id, &band)) {
    if (status == TZE_FINISHED) return 0;
    if (status != 0) return status;
    // The old block stays valid when realloc fails, so *list is replaced only after the check.
    auto* grown = static_cast<_TZ_RasterBandRecord*>(std::realloc(*list, (*count + 1) * sizeof band));
    if (grown == nullptr) return TZE_OUT_OF_SVMEM;
    *list = grown;
    grown[(*count)++] = band;
  }
}

// MAX over an empty table still yields one row, holding NULL, which is reported as 0.
int DB_rasterband_get_max_id(_DB_InstanceRecord* conn, int rastercolumn_id, uint32_t* value) {
  if (value == nullptr) return TZE_INVALID_POINTER;
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::BND, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT MAX(rasterband_id) FROM " + table);
  status = st.fetch_one();
  if (status != 0) return status;
  *value = st.is_null(1) ? 0u : static_cast<uint32_t>(st.int32(1));
  return 0;
}

int DB_rasterband_get_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                        int rasterband_id, int kind, char** data, int32_t* length) {
  (void)raster_id;
  if (!valid_kind(kind)) return TZE_INVALID_PARAM_VALUE;
  if (data == nullptr || length == nullptr) return TZE_INVALID_POINTER;
  *data = nullptr;
  *length = 0;
  db_clear_tze_error(conn);
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::AUX, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"SELECT object FROM " + table + u" WHERE rasterband_id = ? AND type = ?");
  st.bind(int32_t(rasterband_id)).bind(int32_t(kind));
  status = st.fetch_one();
  // No object of that kind is a success: *data stays null and *length 0.
  if (status == TZE_FINISHED) return 0;
  if (status != 0) {
    TZS_print_tzeerr(conn->errlog, 1, "Error: DB_rasterband_get_serialized_object (%d)\n", status);
    return status;
  }
  // The object is outside input: its own length must lie within the bytes stored.
  std::string bytes = st.bytes(1);
  // The size is capped at INT32_MAX before the cast, since a larger one would not fit the int32_t
  // parameter.
  const int32_t own =
      TZS_rasterband_get_serialized_length(bytes.data(), int32_t(std::min<size_t>(bytes.size(), INT32_MAX)));
  // The length counts its own 4 bytes, so less than 4 is impossible. Eight stored bytes claiming
  // 10 are refused, while nine bytes claiming 5 are accepted and only the first 5 handed out.
  if (own < 4 || static_cast<size_t>(own) > bytes.size()) {
    TZS_print_tzeerr(conn->errlog, 1, "Error: DB_rasterband_get_serialized_object (%d)\n", TZE_INVALID_RASTER_DATA);
    return TZE_INVALID_RASTER_DATA;
  }
  *data = static_cast<char*>(std::malloc(static_cast<size_t>(own)));
  if (*data == nullptr) return TZE_OUT_OF_SVMEM;
  std::memcpy(*data, bytes.data(), static_cast<size_t>(own));
  *length = own;
  return 0;
}

// Inserts the object, or replaces the one the band already has of that kind. With commit 0 the
// change stays in the open transaction for the caller to finish.
int DB_rasterband_set_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int raster_id,
                                        int rasterband_id, int kind, const char* data, int32_t length,
                                        int commit) {
  (void)raster_id;
  if (!valid_kind(kind)) return TZE_INVALID_PARAM_VALUE;
  if (data == nullptr) return TZE_INVALID_POINTER;
  // Stricter than reading: the leading length must equal the given length exactly, so trailing
  // bytes are refused here. The test for 4 comes first because fewer bytes cannot hold the length
  // word.
  if (length < 4 || TZS_rasterband_get_serialized_length(data, length) != length)
    return TZE_INVALID_RASTER_DATA;
  db_clear_tze_error(conn);
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::AUX, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"INSERT INTO " + table + u" (rasterband_id, type, object) VALUES (?, ?, ?) "
             u"ON CONFLICT (rasterband_id, type) DO UPDATE SET object = EXCLUDED.object");
  st.bind(int32_t(rasterband_id)).bind(int32_t(kind)).bind_bytes(data, static_cast<size_t>(length));
  status = st.execute();
  if (status == 0 && commit) status = DB_trans_def_commit(conn);
  if (status != 0) {
    status = duplicate_or(conn, st, status, TZE_RASTERBAND_EXISTS);
    TZS_print_tzeerr(conn->errlog, 1, "Error: DB_rasterband_set_serialized_object (%d)\n", status);
  }
  return status;
}

// Removes one kind of object from one band and does not commit; that is left to the caller.
// Deleting an object that is not there succeeds.
int DB_rasterband_delete_serialized_object(_DB_InstanceRecord* conn, int rastercolumn_id, int rasterband_id,
                                           int kind) {
  if (!valid_kind(kind)) return TZE_INVALID_PARAM_VALUE;
  db_clear_tze_error(conn);
  std::u16string table;
  int status = table_of(conn, rastercolumn_id, N::AUX, &table);
  if (status != 0) return status;
  db::Statement st(conn);
  st.prepare(u"DELETE FROM " + table + u" WHERE rasterband_id = ? AND type = ?");
  st.bind(int32_t(rasterband_id)).bind(int32_t(kind));
  status = st.execute();
  if (status != 0) TZS_print_tzeerr(conn->errlog, 1, "Error: DB_rasterband_delete_serialized_object (%d)\n", status);
  return status;
}
}

// Meant to be prepared once and then run for each raster by db_rasterband_read_row_bands, which
// binds the single marker. Bands come in sequence order here, not in id order as in the band scan.
int db_rasterband_prepare_row_query(db::Statement& st, const std::u16string& band_table) {
  st.few_rows();
  return st.prepare(u"SELECT " + std::u16string(kBandList) + u" FROM " + band_table +
                    u" WHERE raster_id IN (?) ORDER BY raster_id, sequence_nbr");
}

int db_rasterband_read_row_bands(db::Statement& st, int rastercolumn_id, int raster_id,
                                 std::vector<_TZ_RasterBandRecord>* bands) {
  // The vector is emptied before the query runs, so a failure never leaves the bands of the
  // previous raster in it.
  bands->clear();
  // Ends the previous run of the shared statement, so that it can take a new raster id.
  st.reset();
  st.bind(int32_t(raster_id));
  return st.for_each_row([&] {
    _TZ_RasterBandRecord& b = bands->emplace_back();
    fill_band(st, &b);
    b.rastercolumn_id = rastercolumn_id;
    return 0;
  });
}
