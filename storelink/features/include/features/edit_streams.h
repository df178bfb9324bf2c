// edit_streams.h: the write road of the database layer, as the session's insert, update and delete paths call
// it: insert streams (one row at a time, or buffered loads sent as parameter arrays), updates by where clause and
// by row id, deletes by row id and by where clause, the envelopes of edited rows that the automatic layer locks
// cover, and the running extent that a writing stream hands to its layer.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -1002 (a delete removed no row) and -1005
// (an update changed no row) are warnings. A DBMS failure leaves its diagnostics in the stream's extended error
// (-51). Row values arrive as in tze/tze_rows.h: one value pointer and one int16 indicator per column (1 = NULL).
// Shapes (column type 8, or a spatial kind 20..31) are HxShape records whose compressed body is written as the
// EWKB of the layer's column: the column's kind (a single shape goes into a multi column as a one-member multi,
// any kind into a collection, a nil shape as the column kind's empty value), the layer's PostGIS srid; shapes
// that carry annotation text are refused (-210). Where clauses are the client's own SQL and must stay one
// condition (-42 otherwise). Statements run on the primary connection in the caller's transaction.
// Requires: the stream's connection, used by one thread.
#pragma once

#include <cstdint>

#include "core/db_stream.h"
#include "hx/hx.h"

struct _DB_LayerRecord;

// The session's automatic-lock hook: called with the server context of the connection's callbacks, the layer,
// the area being written (system units of the layer) and 1 before the rows are written, 0 after.
typedef int (*DB_AutoLockFunc)(void* server, int layer_id, const HxSystemEnvelope* area, int acquire);

extern "C" {

// Stores the hook process-wide (every insert preparation stores the one it was given).
void db_set_auto_lock_func(DB_AutoLockFunc hook);
DB_AutoLockFunc db_get_auto_lock_func(void);

// ---- Insert streams ----

// Prepares an INSERT of the named columns into `table` ([database:][owner.]table; the stream's user is the
// default owner), or, with a state id (high and low words) of 1 or more, into the registration's adds table with
// TZE_STATE_ID. For a layer's table the layer of the columns becomes the stream's current layer (-25 without the
// insert right); the hook is called around the rows unless the rows go into a state, the registration locks
// rows, the layer is in load-only mode or no hook is given. A raster column named becomes the stream's (its tiles
// go in through DB_execute_insert_tile; -25 without insert access, -247 two of them). -37 / -38 missing table /
// column, -322 a name that is no identifier, -12, -51.
int DB_stream_init_insert_table(_DB_StreamRecord* stream, const char16_t* table, const _TZ_Registration* reg,
                                int32_t state_id_high, int32_t state_id_low, int16_t count, char16_t** names,
                                DB_AutoLockFunc hook);
// Sizes and binds the value buffers for the caller's column definitions (kept by reference until the stream is
// closed). buffered 1: rows are gathered and written as one parameter array (COPY underneath) when the array is
// full, at DB_stream_flush_buffered_inserts and when the stream closes; 0: each row is written at once. A ready
// stream answers 0 at once. -114 a column type outside 1..15, -83 an XML column, -12.
int DB_stream_init_array_insert(_DB_StreamRecord* stream, int16_t count, _DB_ColumnDefinition* defs, int buffered);
// One row. commit_now runs the connection's autocommit control after the row is written; autolog above 0 names
// an open log file that receives the row's id (-186 when that log file needs the row-id column and the stream has
// none, found before any row is written). A buffered stream answers the failure of the rows it wrote now (rows
// gathered earlier): the rows before the failing one are written, the failing one and those after it are not, and
// DB_stream_insert_failed_row tells which row failed.
int DB_stream_execute_insert_table(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                                   int commit_now, int autolog);
// Writes the rows a buffered stream still holds, then runs the connection's autocommit control.
int DB_stream_flush_buffered_inserts(_DB_StreamRecord* stream);
// Drops the rows a buffered stream has gathered and not written, without writing them: for a session that ends
// without its client, whose unflushed rows must not reach the table. 0; -65 for a null stream.
int DB_stream_discard_buffered_inserts(_DB_StreamRecord* stream);
// *position := the row (from 1, counted over every row handed to the stream) whose write failed last; 0 when
// none did. -65 for null arguments.
int DB_stream_insert_failed_row(_DB_StreamRecord* stream, int* position);

// ---- Update streams ----

// Prepares an update of the named columns of the rows the where clause selects (the stream keeps a copy of the
// clause and frees the caller's buffer, which must come from malloc). -25 without the update right on the
// layer or the raster column named, -12.
int DB_stream_init_update_table(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* table,
                                int16_t count, char16_t** names, char16_t* where);
// Sizes the value buffers for the caller's column definitions. -114, -83 (XML), -12.
int DB_stream_init_update_buffer(_DB_StreamRecord* stream, int16_t count, _DB_ColumnDefinition* defs);
// Updates the selected rows with the row's values; the stream's client parameters are bound after the values.
// -1005 when no row was updated; -42 a where clause that is not one condition; -37, -38, -51.
int DB_stream_execute_update_table(_DB_StreamRecord* stream, const int16_t* indicators, void** values, int autolog);
// Prepares the update of one row of a registered table by its row id (row_id -1: the id is the last value of
// each row, and the last column name becomes the row-id column). -186 without a row-id column, -25, -20.
int DB_stream_init_set_row(_DB_StreamRecord* stream, const _TZ_Registration* reg, int32_t row_id, int16_t count,
                           char16_t** names, int32_t unused);
// Updates one row: by_row_id 1 by the key column (the row id is the last value), else by the layer's spatial
// column (the last value is the shape's feature id). Every other column is written as sent, a NULL shape too (as
// the update by where clause writes it). -1005 when no row was updated.
int DB_stream_execute_update_row(_DB_StreamRecord* stream, const int16_t* indicators, void** values, int by_row_id,
                                 const char16_t* key_column, int autolog);

// ---- Delete streams ----

// Deletes the row of a registered table whose row id is row_id. -22 when there is none, -186 without a row-id
// column, -83 for tables with XML columns (their storage is not built). The row's raster is deleted with it.
int DB_stream_delete_row(_DB_StreamRecord* stream, const _TZ_Registration* reg, int32_t row_id);
// Prepares a delete of the rows the where clause selects (null or empty: every row); the caller keeps its buffer.
int DB_stream_init_delete_table(_DB_StreamRecord* stream, const char16_t* table, const char16_t* where);
// Runs the prepared delete with the stream's client parameters. -1002 when no row went; -37 missing table, -42
// a clause that is not one condition or has a syntax error, -83 XML columns, -51. With a raster column the
// rasters no row holds any more are deleted after the rows.
int DB_stream_execute_delete_table(_DB_StreamRecord* stream, const _TZ_Registration* reg);
// Deletes the rows of `table` ([database:][owner.]table) that the where clause selects (null or empty: every
// row), at once. -1002 when no row went; -42 a clause that is not one condition or has a syntax error, -37, -38,
// -25, -51. For a registered table with a raster column the rasters no row holds any more go after the rows (the
// registration's or the raster column's lookup code then); XML documents are the caller's to refuse (not built).
int DB_stream_delete_where(_DB_StreamRecord* stream, const char16_t* table, const char16_t* where);
// Deletes the rows of a registered table whose row ids are listed, 150 ids per statement. 0 when any row went
// (also for no ids), -1002 when none did, -186 without a row-id column, the codes of DB_stream_delete_where;
// rasters no row holds any more go after the last statement, as there.
int DB_stream_delete_by_ids(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids, int count);

// ---- Edits in a state of a versioned table ----
// The edit state is state_select->state_id (1 or more); its first entry's alias (default "V__<id>") stands for
// the table in the client's clauses, whose table qualifiers are rewritten to it. Rows are read as the state sees
// them: a version the state inherited is copied into the adds table under the state's id and hidden by a deletes
// row made in the state; a version the state made itself is updated or removed in the adds table. Nothing is
// committed. In a raster table a raster value above 0 replaces the row's raster (an old one of the state's own
// version goes when no row holds it), another keeps it; a removed own version takes its raster unless another row
// holds it. -66 without an edit state or for a table without versioning, -83 XML tables, -226 a raster table
// without its raster column (both before any row is read), -37, -42, -25, -51 (the DBMS error in the stream).

// Runs the update the stream was set up for (DB_stream_init_update_table, or DB_stream_init_set_row for one row,
// its id given or the row's last value) in the state, after DB_stream_init_update_buffer; the stream's client
// parameters are bound to the where clause. The columns are written as sent, a NULL shape too. -1005 when the
// state sees no such row.
int DB_stream_execute_update_state(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                   const _SV_StateSelectInfo* state_select, const int16_t* indicators, void** values,
                                   int autolog);
// The listed row ids whose rows the state sees, ascending and each once: *seen (malloc'ed, free() it; null when
// none) and *seen_count. An ordered update in a state takes its rows in this order.
int DB_stream_state_rows_seen(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids, int count,
                              const _SV_StateSelectInfo* state_select, int32_t** seen, int* seen_count);
// Deletes, in the state, the rows the where clause selects (null or empty: every row) or the listed rows (any
// number, one statement; no ids: 0), or those of the stream's prepared delete (DB_stream_init_delete_table, with
// its client parameters). -1002 when the state sees none of them.
int DB_stream_delete_state_where(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* where,
                                 const _SV_StateSelectInfo* state_select);
int DB_stream_delete_state_by_ids(_DB_StreamRecord* stream, const _TZ_Registration* reg, const int32_t* ids,
                                  int count, const _SV_StateSelectInfo* state_select);
int DB_stream_execute_delete_state(_DB_StreamRecord* stream, const _TZ_Registration* reg,
                                   const _SV_StateSelectInfo* state_select);

// Entry points of an earlier storage form; each answers 0 and does nothing.
int db_init_insert_feature(...);
int db_execute_insert_feature(...);
int db_execute_insert_spix(...);
int db_bind_insert_update_feature(...);
int db_init_update_one_feature(...);
int db_execute_update_features(...);

// Appends the summary bytes of a shape of the stream's layer at *cursor and advances it: '1'/'0' z, '1'/'0' m,
// '0', the reference's srid (int32), the extent (four doubles), the z and m ranges when the layer has them (a NaN
// bound as -1.0), the area of an area shape, the length of a line or area shape (numbers little-endian). The
// shape takes the layer's coordinate reference. Requires room for 3 + 4 + 8 * 10 bytes. -65 null arguments or no
// current layer; shape-library codes mapped.
int db_add_non_point_fields(_DB_StreamRecord* stream, int unused, HxShape* shape, char** cursor);

// ---- Envelopes of edited rows and the running extent ----

// The system envelope of the row's shape and the stream's layer, when the stream has a shape column and the
// row's shape is not NULL; else nothing is written. Always 0 (a shape whose body cannot be read: its code).
int DB_envelope_get_insert(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                           HxSystemEnvelope* envelope, int* layer_id);
// The old extent of the rows the stream's update selects (by SQL, with the stream's parameters), widened by the
// row's new shape, when the stream has a shape column; an update that writes no shape where the rows had none
// gives nothing (0, nothing written); rows without a shape give the new shape's envelope. -42, -51 (the DBMS
// error in the stream), mapped shape-library codes.
int DB_envelope_get_update(_DB_StreamRecord* stream, const int16_t* indicators, void** values,
                           HxSystemEnvelope* envelope, int* layer_id);
// The old extent (plane) of the row whose row-id column holds *row_id_value; nothing when the stream has no shape
// column. The count is not read. Then DB_envelope_readjust widens it by the row's new shape, as above.
int DB_envelope_get_rows_update(_DB_StreamRecord* stream, const int16_t* indicators, double envelope[4], int count,
                                const void* row_id_value, const char16_t* rowid_column, int* layer_id);
int DB_envelope_readjust(_DB_StreamRecord* stream, const int16_t* indicators, void** values, const double envelope[4],
                         HxSystemEnvelope* out);
// The extent of the row a delete by id removes (-22 when the row does not exist or has no shape), and of the rows
// the stream's prepared delete selects (with the stream's parameters; -22 when none).
int DB_envelope_get_delete_by_id(_DB_StreamRecord* stream, const _TZ_Registration* reg, int row_id,
                                 HxSystemEnvelope* envelope, int* layer_id);
int DB_envelope_get_delete(_DB_StreamRecord* stream, const _TZ_Registration* reg, HxSystemEnvelope* envelope,
                           int* layer_id);
// The union of the extents of the rows whose ids are listed, 150 ids per statement; empty for no ids or when the
// row-query column is the spatial column. -186 without a row-id column.
int DB_envelope_get_id_list(_DB_StreamRecord* stream, const _TZ_Registration* reg, _DB_LayerRecord* layer,
                            const int* ids, int count, HxSystemEnvelope* envelope);
// The extent (plane, z) of one row: the table list's where clause holds one "?" for *row_id. use_spatial_index:
// the spatial index's box of the whole layer.
int DB_layer_calculate_row_envelope(_DB_StreamRecord* stream, _DB_LayerRecord* layer, const _TZ_Construct* tables,
                                    int use_spatial_index, double envelope[4], double* zmin, double* zmax,
                                    const int32_t* row_id);
// The extent of the rows of the listed ids (and the table list's where clause). -186, the registration's code.
int DB_get_envelope_by_fids(_DB_InstanceRecord* conn, _DB_LayerRecord* layer, int count, const int* ids,
                            const _TZ_Construct* tables, double envelope[4], double* zmin, double* zmax);
// Leaves its outputs untouched. 0.
int DB_envelope_get_by_fids(...);

// Widens the stream's running extent by a shape's x/y envelope and its z/m envelope (z min, m min, z max, m max),
// and the extent of the stream's layer that the connection writes when it next commits (core/pending_extents.h).
// An empty x/y envelope (min > max) leaves x/y alone; an empty or NaN z or m range leaves that range alone (a z
// range of exactly 0.0 is a range). 0, or -12 when memory runs out.
int db_layer_update_extent(_DB_StreamRecord* stream, const double xy[4], const double zm[4]);
// Does nothing on this DBMS. 0.
int DB_sqltype_create_index(...);
}
