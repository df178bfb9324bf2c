// large_objects.h: the staging record of one large-object column of a stream. Values are bytea (BLOB)
// or text (CLOB) columns: writing stages the bytes in the record's value buffer, which the caller binds as
// the column value; reading takes the fetched column value into the record's data buffer.
//
// Shared rules: the CLI functions answer the CLI code (0 or 1) on success, the failing CLI code (with
// the statement record's diagnostics set) or -12. Records belong to one stream and one thread.
#pragma once

#include "core/db_records.h"

// Information items that the layer answers itself (sizes in bytes of the large-object create record, the value
// handle's initial buffer and the status).
enum { DB_LO_INFO_SPEC_SIZE = 2250, DB_LO_INFO_POINTER_SIZE = 2251, DB_LO_INFO_STATUS_SIZE = 2252 };
// Modes: 1 and 2 write (create); any other reads (open).
enum { DB_LO_CREATE = 1, DB_LO_CREATE_APPEND = 2, DB_LO_READ = 4 };

// Allocated zero-filled by the caller, set up by db_cli_lo_allocate, released by db_cli_lo_free.
struct _DB_CliLoRecord {
  _DB_CliRecord stmt;          // diagnostics of every failure
  SQLHDBC hdbc;
  SQLHSTMT hstmt;
  int descriptor;              // 1 while a value is staged or taken
  SQLLEN descriptor_ind;
  unsigned char* create_spec;  // write modes: the mode and the column the value is meant for
  int16_t spec_size;
  SQLLEN spec_len;
  unsigned char* lo_pointer;   // the value as bound to the column (bytes); grown, never shrunk
  SQLLEN pointer_size;         // capacity of lo_pointer in bytes
  SQLLEN pointer_len;          // bytes in lo_pointer, SQL_NULL_DATA (-1) for a NULL column value
  unsigned char* status;       // the size of the last value taken (8 bytes)
  int16_t status_size;
  SQLLEN status_len;
  char* data;                  // the value's bytes; owned by the record unless detached at free
  SQLLEN data_len;             // bytes in data (-1: none)
  int object_size;             // bytes of the last value read or written
  SQLLEN* size_ind;
  int mode;
  int open_flag;
  char16_t column_name[129];
  int column_name_len;
  SQLLEN data_capacity;        // bytes allocated for data
};

extern "C" {
// The layer's own answer for items 2250-2252 into *size. 0, or -66 for another item.
int db_cli_lo_get_info(int item, int16_t* size);
// Ties the record to the connection's current pair (statement allocated); write modes also allocate the
// specification and the value buffer at its initial size. 0, a CLI code, or -12.
int db_cli_lo_allocate(_DB_InstanceRecord* conn, _DB_CliLoRecord* lo, int mode);
// Write modes: stages data[0..data_len) as the column value (no data: a NULL value, pointer_len -1).
// Bind lo_pointer / pointer_len after this call: the buffer may move when it grows.
// Other modes: takes the value fetched into lo_pointer (db_cli_lo_get_value) into data, terminated by a
// 0 byte; a NULL value gives object size 0 and an empty, terminated data buffer.
int db_cli_lo_create(_DB_CliLoRecord* lo, int mode);
// Reads column `column` of the current row of `rec` whole into lo_pointer (piecewise; NULL sets
// pointer_len -1). 0, the failing CLI code (diagnostics in rec), or -12.
int db_cli_lo_get_value(_DB_CliLoRecord* lo, _DB_CliRecord* rec, SQLUSMALLINT column);
// Ends the current value: open flag 0. 0.
int db_cli_lo_close(_DB_CliLoRecord* lo);
// Frees the statement and the buffers (data only when free_data is set; otherwise the caller keeps it),
// then the record itself (which must come from malloc/calloc). 0.
int db_cli_lo_free(_DB_CliLoRecord* lo, int free_data);
}
