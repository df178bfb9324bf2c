// db_stream.h: the database layer's side of one client stream (_DB_StreamRecord): its statements, names,
// parameters, edit envelope, stream specification and extended error; created, closed and freed here.
//
// The record is allocated zero-filled by DB_stream_init and owned by the caller, who frees it after
// DB_stream_free. It borrows the user name, the current layer, the state-select info and the connection.
#pragma once

#include "core/cli_record.h"
#include "core/db_records.h"

struct _DB_LayerRecord;
struct _SV_StateSelectInfo;
struct _TZ_Registration;

// Ten ints: minimum and maximum buffer size, objects per buffer, array size, attribute buffer size,
// shape-points buffer size, two obsolete words, stream pool size, raster buffer size.
constexpr int DB_STREAM_SPEC_LEN = 10;
constexpr int DB_STREAM_MAX_ARRAY = 250;

// What the caller hands to DB_stream_init.
struct _DB_StreamCaller {
  const char16_t* user;  // borrowed
  const char* tag;       // "%d_%d" of connection and stream number; at most 15 characters kept
};

// Parameter description of a stream's statement: (type, size) pairs given by the caller.
struct _DB_ParamPair {
  int type;
  int size;
};

// The main statement pair of a query or edit and what it described.
struct _DB_AttrHandle {
  SQLHSTMT stmt[2];
  short column_count;
  struct _DB_ColumnDefinition* columns;
  int shape_flag;
  char16_t* select_text;
  char16_t table[160];
  char16_t owner[32];
  char16_t database[32];
  char16_t spatial_column[32];
  int param_count;
  _DB_ParamPair* params;  // the caller's pairs, borrowed
  int param_word;
  unsigned char (*date_buffers)[16];  // one 16-byte buffer per parameter slot
  int date_slots;
  int* param_lengths;
  int length_slots;
  int reset_word;
  int column_pos[2];
  int unnamed_column_flag;
  int unnamed_column;
};

struct _DB_StreamRecord {
  int status[2];
  const char16_t* user;
  char tag[16];
  _DB_LayerRecord* current_layer;  // borrowed from the layer cache
  void* coordref;                  // owned coordinate reference of the shape library
  _DB_AttrHandle attr;
  int shape_ownership;
  int64_t search_envelope[4];
  int64_t saved_envelope[4];
  void* scratch;
  int rastercolumn_id;
  int raster_position;
  _DB_CliRecord raster_stmts[6];
  int filter_count;
  unsigned char registration[1048];  // the stream table's registration record
  char16_t qualified_names[4][226];
  char16_t short_name[64];
  int lock_flags;
  int lock_bounds[2];
  int spec[DB_STREAM_SPEC_LEN];
  _SV_StateSelectInfo* state_select;  // owned by the session server
  int operation_word;
  int operation_mode;  // 0 none, 1 insert, 2 update, 3 query
  int xerr_word;
  _DB_ExtendedError xerr;
  double edit_envelope[8];
  int connection_flags[2];
  _DB_InstanceRecord* conn;
  void* describe_entry;
  int describe_mode;
  int keyset_id;
  int keyset_position;
  void* keyset;
  int invalidshape_mode;
};

extern "C" {
// Allocates and fills a stream record (array size capped at 250). 0, or -12 with *out null.
int DB_stream_init(_DB_StreamRecord** out, _DB_InstanceRecord* conn, const _DB_StreamCaller* caller,
                   const int spec[DB_STREAM_SPEC_LEN]);
// Makes the stream reusable; release_filters drops its filters, release_all also its coordinate
// reference and every buffer. Returns the stream.
_DB_StreamRecord* DB_stream_close(_DB_StreamRecord* stream, int release_filters, int release_all);
// DB_stream_close with both flags; the caller then frees the record.
_DB_StreamRecord* DB_stream_free(_DB_StreamRecord* stream);
_DB_AttrHandle* db_free_attr_handle(_DB_AttrHandle* handle, int release_all, int keep_mode);
// 0..3 stored, else -66 and the mode is kept.
int DB_stream_set_operation_mode(_DB_StreamRecord* stream, int mode);
int DB_stream_get_rastercolumn_id(_DB_StreamRecord* stream, int* id);
int DB_stream_set_rastercolumn_id(_DB_StreamRecord* stream, int id);
// The layer row-id range callback of the connection, or -1 when the server gave none.
int db_layer_get_fid_range(_DB_StreamRecord* stream, int count);
// Stores n (type, size) pairs and sets each size from its column type (1 → 2; 2, 3 → 4; 4, 11 → 8;
// 7 → 16 with a zeroed date buffer). -12 when the per-parameter arrays cannot grow.
int DB_stream_set_parameter_info(_DB_StreamRecord* stream, int n, _DB_ParamPair* pairs, int word);
int DB_stream_set_invalidshape_mode(_DB_StreamRecord* stream, int mode);

// The stream forms of error reporting.
void db_stream_err(_DB_StreamRecord* stream, _DB_OdbcErrorRecord err);
void DB_stream_clear_xerr(_DB_StreamRecord* stream);
_DB_ExtendedError* DB_stream_get_xerr(_DB_StreamRecord* stream, _DB_ExtendedError* out);
void DB_stream_set_xerr(_DB_StreamRecord* stream, const _DB_ExtendedError* xerr);
void db_copy_dberrno_to_stream(_DB_InstanceRecord* conn, _DB_StreamRecord* stream);
void db_cli_set_stream_err(_DB_CliRecord* rec, _DB_StreamRecord* stream);
}
