// raster_internal.h: what the raster storage files share: the names of a raster column's four tables, the
// cursors the connection keeps for raster scans, and small helpers over the statement type.
#pragma once

#include <memory>
#include <string>

#include "core/db_records.h"
#include "core/statement.h"
#include "tze/tze_raster_records.h"

// The raster-column scan cursor, the band cursor and the kept tile query of a connection (conn->raster_cursors).
struct _DB_RasterCursors {
  std::unique_ptr<db::Statement> scan;
  std::unique_ptr<db::Statement> band;
  int band_rastercolumn_id = 0;  // the raster column the band cursor was prepared for
  bool band_filtered = false;    // prepared with the raster-id parameter
  int band_raster_id = 0;        // the raster-id filter of the current scan
  std::unique_ptr<db::Statement> tile_query;  // the last tile query a stream let go (db_raster_keep_tile_query)
  std::u16string tile_query_text;             // ... and its text
};

// The four tables of raster column n in SQL form ("owner"."tze_ras_<n>", ...), their client form
// ("database:owner.tze_ras_<n>") for the privilege calls, and the bare names (constraint prefixes).
struct RasterTableNames {
  enum { RAS, BND, AUX, BLK, COUNT };
  std::u16string sql[COUNT];
  std::u16string client[COUNT];
  std::u16string bare[COUNT];
};

// The cursors record of the connection, made on first use; null when it cannot be made.
_DB_RasterCursors* db_raster_cursors(_DB_InstanceRecord* conn);
// The names of raster column n's tables: qualified by the owner of its catalogue row, or bare when the raster
// column is not found. 0 or -322.
int db_raster_table_names(_DB_InstanceRecord* conn, int rastercolumn_id, RasterTableNames* names);
// The same from a record already read.
int db_raster_table_names_of(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, RasterTableNames* names);
// The business table of a raster column record in SQL form. 0 or -322, -162.
int db_raster_business_table(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord& rec, std::u16string* out);
// The business table, the adds table of a multiversioned one (else empty) and the raster column, in SQL form.
int db_raster_column_tables(_DB_InstanceRecord* conn, const _TZ_RasterColumnRecord* rec, const _TZ_Registration* reg,
                            std::u16string* table, std::u16string* adds, std::u16string* column);
// "database:owner.table" of the record's business table.
std::u16string db_raster_business_client(const _TZ_RasterColumnRecord& rec);
// True when the statement's last failure has this SQLSTATE (as the layer reports it: 23505, S0021, S0022, ...).
bool db_raster_sqlstate_is(db::Statement& st, const char* sqlstate);
// The reads that take a stream: clears its extended error first (begin), and hands it the connection's
// diagnostics when the read failed in the DBMS (end, which returns status).
void db_raster_stream_begin(struct _DB_StreamRecord* stream);
int db_raster_stream_end(_DB_InstanceRecord* conn, struct _DB_StreamRecord* stream, int status);
// The decimal text of n.
std::u16string db_raster_num(long long n);
