// edit_values.h: what the insert and update streams of this folder share: the edit state a stream keeps between
// calls, a row's values converted into column-wise parameter arrays (bound once, run one row or a whole batch at
// a time), a shape turned into the EWKB of its layer's column, the running extent and the auto-log ids.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/db_stream.h"
#include "core/statement.h"
#include "features/edit_streams.h"
#include "hx/hx.h"
#include "tze/tze_unfilled.h"

enum EditOperation { kEditNone = 0, kEditInsert = 1, kEditUpdateWhere = 2, kEditUpdateRow = 3, kEditDelete = 4 };

// One column of an edit stream.
struct EditColumn {
  std::u16string name;     // as the caller gave it
  std::u16string sql;      // its column part, quoted
  int type = 0;            // TZ_COLUMN_TYPES; a spatial kind 20..31 counts as 8
  int size = 0;            // characters of a string column (0: no bound)
  int date_kind = 11;      // 9 date, 10 time, 11 timestamp (as the table describes the column)
};

// Leaves the bytes of a grown array as they are: a batch's arrays run to megabytes, and every slot a row uses is
// written by that row (the indicator says how much of it), so filling them first is wasted work.
template <class T>
using UnfilledAllocator = TzeUnfilledAllocator<T>;

// One column's parameter array: `stride` bytes per row and an indicator per row.
struct EditBuffer {
  SQLSMALLINT c_type = 0;
  SQLSMALLINT sql_type = 0;
  size_t stride = 0;
  std::vector<unsigned char, UnfilledAllocator<unsigned char>> data;
  std::vector<SQLLEN> ind;
};

// A value converted for its parameter: its bytes (character data as UTF-16 or UTF-8 by the C type), or NULL.
struct EditValue {
  std::string bytes;
  bool null = false;
};

// What a written shape adds to the running extent: x/y (minx, miny, maxx, maxy) and z/m (z min, m min, z max,
// m max). A NULL shape adds nothing.
struct EditExtent {
  bool any = false;
  double xy[4] = {0, 0, 0, 0};
  double zm[4] = {0, 0, 0, 0};
};

// The layer behind a stream's shape column.
struct EditLayer {
  int layer_id = 0;
  int eflags = 0;
  int geo_type = 0;                     // DB_GEO_TYPE of the column (0: any kind)
  int postgis_srid = 0;                 // the srid the values carry (0: none)
  const HxCoordRef* coordref = nullptr; // the layer cache's
};

struct _DB_EditState {
  int operation = kEditNone;
  bool ready = false;            // the buffers are sized
  bool buffered = false;         // rows are gathered and written as one array
  int64_t state_id = 0;
  int registration_id = 0;
  int registration_flags = 0;
  std::u16string rowid_column;   // the registration's (empty when none)
  std::u16string table_sql;      // the table the statement writes, quoted
  std::vector<EditColumn> columns;
  int spatial = -1;              // index of the layer's shape column among the columns
  EditLayer layer;
  bool skip_auto_lock = true;
  DB_AutoLockFunc hook = nullptr;
  bool commit_deferred = false;  // set while a versioned update writes its pair of rows
  // The statement and its arrays.
  std::u16string sql;
  std::unique_ptr<db::Statement> stmt;
  std::u16string key_sql;  // the one-row text stmt was prepared with (a raster left alone changes it)
  // What a versioned one-row update runs for every row (the pick of the row and the update of its version), held
  // by text so that the server prepares and plans each once.
  std::vector<std::pair<std::u16string, std::unique_ptr<db::Statement>>> state_held;
  bool bound = false;
  std::vector<EditBuffer> buffers;  // one per column, then the state id's
  int capacity = 0;                 // rows the arrays hold now
  int batch_rows = 0;               // rows at which a buffered batch goes (below capacity while a load starts)
  std::vector<EditValue> row;       // the row being copied
  std::vector<SQLUSMALLINT> statuses;
  // Rows a buffered insert has gathered and not written yet, with what each gives after it is written.
  int pending = 0;
  std::vector<EditExtent> extents;
  std::vector<int32_t> row_ids;
  long rows_seen = 0;            // rows handed to the stream
  long rows_done = 0;            // rows handed on to the statement so far (written or failed)
  long failed_row = 0;           // from 1; 0 none
  // A full batch sent without waiting for the server (its rows no longer in the arrays): the lock over it and
  // what each row gives once it is known to be written. Settled before anything else uses the connection.
  struct Flight {
    int rows = 0;                // 0: none in flight
    HxSystemEnvelope area{};
    bool held = false;
    std::vector<EditExtent> extents;
    std::vector<int32_t> row_ids;
    bool commits = false;        // its flight ends the transaction (the layers' extents, then COMMIT)
    bool writes_extents = false; // ... with the extents' statement before the COMMIT
  } flight;
  // A failure a settle found: the next write, flush or close reports it (with the stream's error as it was).
  int late_status = 0;
  _DB_ExtendedError late_xerr{};
  // What the stream's writer does before its state goes (null: nothing), `closing` at the stream's close: an insert
  // stream reads its batch in flight, and at the close writes the rows it gathered first (insert_stream.cpp sets it,
  // so that this folder's shared part calls no stream).
  void (*before_drop)(_DB_StreamRecord* stream, _DB_EditState* e, bool closing) = nullptr;
  // Auto-log (its descriptor and record are the stream's: auto_log_flags, auto_log).
  int autolog_rowid = -1;        // the column that holds the row id the log file records
  // Updates.
  std::u16string where;          // the clause as kept (left-justified)
  bool executed = false;         // the update has run once
  int32_t row_id = 0;            // of a one-row update (-1: the last value of each row)
};

// The stream's edit state, made (zero state) when it has none. Null only when memory runs out.
_DB_EditState* edit_state(_DB_StreamRecord* stream);
// Frees the state (nothing gathered is written; a batch in flight is read first, through before_drop): for a
// set-up that failed, or one that replaces the stream's state.
void edit_state_drop(_DB_StreamRecord* stream);

// A column type as the edit streams read it (20..31 read as 8).
int edit_column_type(int type);
// Layout of one column's buffer: its C and SQL types and the bytes a row starts with (a raster (9) value is its
// 4-byte raster id). -114 for a type outside 1..15, -83 for XML (10) values, whose storage is not built. Logs
// `who` with the type.
int edit_buffer_layout(_DB_StreamRecord* stream, const EditColumn& column, EditBuffer* buffer, const char* who);

// The table the stream writes: e->table_sql (quoted) and the stream's name fields, from a client-form name (the
// stream's user the default owner) or, when table is null, from the registration's parts. 0 or the naming codes.
int edit_set_table(_DB_StreamRecord* stream, _DB_EditState* e, const char16_t* table, const _TZ_Registration* reg);
// Makes the layer the columns reference the stream's current layer (the stream's spatial column is its
// spatial column; none: empty). A table that does not exist is not an error here. 0 or the lookup's code.
int edit_find_layer(_DB_StreamRecord* stream, const char16_t* table, int count, char16_t** names);
// Describes the columns in the stream's table: whether they exist, and each column's date kind (date, time or
// timestamp). 0; -37 / -38 a missing table / column; -51 with the DBMS error in the stream.
int edit_describe_columns(_DB_StreamRecord* stream, _DB_EditState* e);
// e->spatial := the first (or the last) column that is the stream's spatial column, then edit_layer_info.
int edit_spatial_column(_DB_StreamRecord* stream, _DB_EditState* e, bool last);

// The stream's current layer as the shape conversion needs it (srid and PostGIS srid read once). 0 or the
// srid lookup's code (-1 when the layer's srid cannot be found).
int edit_layer_info(_DB_StreamRecord* stream, _DB_EditState* e);

// Converts the caller's row into e->row (and *extent for the shape column): -114 unknown type, -66 a value the
// column cannot take, -29 a shape of a kind the layer's column does not hold, -210 annotation text, -12.
int edit_convert_row(_DB_StreamRecord* stream, _DB_EditState* e, const int16_t* indicators, void** values,
                     EditExtent* extent);
// The EWKB of a shape for the layer's column and the extent it adds; *why names a refusal.
int edit_shape_ewkb(const HxShape* shape, const EditLayer& layer, std::string* ewkb, EditExtent* extent,
                    std::string* why);
// 1 when e->row fits the arrays' strides and one more row fits their capacity (after `used` rows).
bool edit_row_fits(const _DB_EditState* e, int used);
// Sizes the arrays for e->row (strides doubled until it fits) and `wanted` rows, within the byte budget of a
// batch. Only with no row gathered. 0 or -12.
int edit_size_buffers(_DB_EditState* e, int wanted);
// Copies e->row into row k of the arrays.
void edit_put_row(_DB_EditState* e, int k);
// Binds the arrays on e->stmt, from parameter 1, with the status array of an array execute.
void edit_bind_buffers(_DB_EditState* e);
// Binds the arrays of the columns listed, in that order, on st from parameter 1 (the statement is reset first).
void edit_bind_columns(_DB_EditState* e, db::Statement& st, const std::vector<int>& columns);

// Turns the stream's auto-log on for an open log file (descriptor above 0) when it is off, and finds the
// column its ids come from. With ids_from_columns (inserts): -186 when the log file needs the table's row-id
// column and the stream's columns hold none (auto-log stays off). The log lookup's code.
int edit_autolog_on(_DB_StreamRecord* stream, _DB_EditState* e, int descriptor, bool ids_from_columns);
// The row id of row k's value of column `col` (integers as they are, floats truncated, other types 0).
int32_t edit_row_id_value(const _DB_EditState* e, const int16_t* indicators, void** values, int col);
// Adds ids to the auto-log file: a layer log file takes `first`, any other `second` (count at least 1).
int edit_autolog_ids(_DB_StreamRecord* stream, const int32_t* first, int first_count, const int32_t* second,
                     int second_count);

// Records a refusal found by the layer itself: the stream's extended error gets the code and the text, one
// line goes to the error log. Returns the code.
int edit_refuse(_DB_StreamRecord* stream, int code, const std::string& what);
// Records a failed statement: its diagnostics go to the stream's extended error (and stay in the connection's),
// one line with `who` and the code goes to the error log. Returns the code.
int edit_statement_failed(_DB_StreamRecord* stream, db::Statement& st, const char* who, int code);

// The union of the rows' envelopes, in the layer's system units (empty when nothing): the area the rows are
// written in, which their automatic lock holds.
HxSystemEnvelope edit_lock_area(_DB_StreamRecord* stream, const _DB_EditState* e, const EditExtent* rows, int count);
// Calls the hook (acquire 1 or 0) when the stream takes automatic locks. 0 or the hook's code (then in the
// stream's extended error).
int edit_call_hook(_DB_StreamRecord* stream, _DB_EditState* e, const HxSystemEnvelope& area, int acquire);
