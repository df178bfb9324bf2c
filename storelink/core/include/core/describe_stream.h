// describe_stream.h: the entry points through which a stream asks the connection's describe cache
// (describe_cache.h) for its select: found, copied out, or added for the stream describe's named columns;
// and the describe of a table's named columns that asks the registry, then the cache, then the server.
#pragma once

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_StreamRecord;
struct _DB_DescribeEntry;
struct _DB_LayerRecord;
struct _DB_ColumnDefinition;

extern "C" {
// Asks the cache for the stream's select: turns its tables into registration ids (through the connection's
// registration callback; the keyset table of a join gets -1), looks it up with stream->describe_mode (cleared
// afterwards) and leaves the entry found in stream->describe_entry (null otherwise). Counts the lookup and a
// hit in the session trace. Returns 0; -1 when the select is not cached (a table is not registered, no
// registration callback, or the scan's -1); -12; the scan's codes.
int db_describe_cache_get_select_info(_DB_StreamRecord* stream, const _TZ_QueryInfo* select);
// The describe of a stream whose select came from the cache: *count columns copied from `entry` into *defs
// (allocated here, the caller's, free with std::free), the buffer lengths and C types handed to the stream's
// attribute handle, and when `layers` is not null one pointer per column in *layers (the caller's array;
// the stream's current layer at a shape column). A one-table entry's shape and raster positions become the
// stream's (feat.shape_column, raster_position). Returns 0, -65, -12 (nothing handed out).
int db_describe_cache_copy_entry(_DB_StreamRecord* stream, const _DB_DescribeEntry* entry, int16_t* count,
                                 _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers);
// Describes `count` named columns of one table for a stream through the cache: the stream's select becomes
// "names FROM table", is looked up (or added), and its definitions are copied out as by
// db_describe_cache_copy_entry. defs and layers may be null (then nothing is handed out). Returns 0; -1 when
// the cache cannot describe these columns (the caller describes through the server); -12; the registration
// callback's code; the lookup's codes.
int db_desc_cache_add_select(_DB_StreamRecord* stream, const char16_t* table, int count,
                             const char16_t* const* names, _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers);
// Definitions of the named columns of a table, as DB_table_get_column_defs_from_dbms (column_describe.h) gives
// them, from the server's registered-column list when it has the table and every name, else from the server.
// With a stream, names the list does not hold go to the describe cache first (db_desc_cache_add_select), which
// describes the pseudo columns (TZ_ROW_ID, shape attributes, '*') without the server; what it cannot
// describe, the server does. -65 without connection and stream; otherwise the codes of
// DB_table_get_column_defs_from_dbms.
int DB_table_get_column_defs(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, const char16_t* table,
                             const _TZ_Registration* reg, int count, const char16_t* const* names,
                             _DB_ColumnDefinition** defs, _DB_LayerRecord*** layers);
}
