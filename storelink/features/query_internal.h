// query_internal.h: the query road's functions inside the features folder: the statement builder, the
// set-up's binds, execution, the search prefilter and the added columns, the fetch buffers and the row fetch.
// The entry points the session calls are in features/query_stream.h.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Every function works on one stream
// of one connection, used by one thread; nothing here takes a lock. Texts are UTF-16; the statement texts a
// stream keeps are heap buffers of its query block (core/db_stream.h), freed with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/db_stream.h"
#include "features/row_locks.h"
#include "tze/tze_filters.h"

struct _DB_LayerRecord;
struct _DB_CachedQuery;

// Rows of the stream's log-id array.
constexpr int DB_LOG_ID_COUNT = 150;
// Bytes of a large value handed out with its row; the rest goes through DB_stream_get_blob_segment.
constexpr int DB_LOB_FIRST_SEGMENT = 60000;

// ---- Statement builder ----

// Builds the stream's SELECT from its query copy: the select list, FROM and WHERE texts go into the stream's
// query block, *statement receives the whole statement (a new heap text, the caller's), *shape_flag whether
// the select list returns a shape. A log-file query's data id becomes the connection's pending bind.
// -12; -144 / -169 for a row-id item that cannot be had; -186 a log-file query without row-id column; -83 a
// versioned read of a state-select kind without a clause; the codes of the registration, layer and describe
// lookups, of the state-select clauses and of the name parser.
int S_make_sql_stmt(_DB_StreamRecord* stream, _SV_StateSelectInfo* state_select, _TZ_LogInfo* log,
                    char16_t** statement, int* shape_flag, int unused);

// Rewrites, in a client's clause, the table qualifiers of a versioned read's tables into their version
// aliases: "owner.table." and "database:owner.table." first, then a bare "table." (unless two tables share
// it), whole names only and never inside quotes. *clause may be replaced by a longer heap text (the old one
// is freed). 0 or -12; a read that is not versioned leaves the clause alone.
int db_parse_user_clause(_DB_InstanceRecord* conn, char16_t** clause, const _SV_StateSelectInfo* state_select,
                         const char16_t* user);

// 1 when the state-select info describes a versioned read (a kind other than 0 and entries), else 0.
int db_is_versioned_read(const _SV_StateSelectInfo* state_select);

// ---- Set-up and binds ----

// Builds the filter work areas once: the two per-filter arrays, `rows` per-row result arrays and the
// feature specs. 0, -12, or the feature-spec codes (-119).
int db_init_filters(_DB_FilterSet* filters, int rows);
// Binds the version-state parameters (versioned read) or the keyset id, from number 1, and records the
// number of the stream's own first parameter. 0 or the bind's code.
int db_bind_version_state_id(_DB_StreamRecord* stream);
// Checks each filter's layer against the stream and makes the first one current when none is. -24, -17, or
// the layer lookup's code.
int db_verify_filter_layers(_DB_StreamRecord* stream, int count, const _TZ_SpatialFilter* filters);
// 0 when the layer is one of the stream's tables (or the stream names none, or the same one); -24 otherwise.
// The stream reads the layer: its names (none for a null layer) become the stream's table names.
void db_stream_take_layer_names(_DB_StreamRecord* stream, const _DB_LayerRecord* layer);
int db_verify_layer_compatibility(_DB_StreamRecord* stream, const _DB_LayerRecord* layer);

// ---- Execution ----

// Prepares `sql` as the stream's statement (kept in the query block) on its query cursor. -12 or the
// prepare's code (the cursor is dropped on failure; the DBMS error stays in the connection).
int db_query_prepare(_DB_StreamRecord* stream, const std::u16string& sql);
// The same, except that a statement already prepared with the text `sql` is kept (its cursor closed): run again,
// it is a named statement the server parsed and planned once. Its codes as db_query_prepare's.
int db_query_prepare_again(_DB_StreamRecord* stream, const std::u16string& sql);
// Executes the prepared statement, builds and binds the fetch buffers and binds the trailing parameters; a
// search the cursor cache may keep is added to it first.
int db_execute_sql(_DB_StreamRecord* stream, void** values);
// The feature record shapes are fetched into: the caller's value at the shape column, else the stream's own
// (made when the stream has a shape column or a search). 0 or -12.
int db_query_take_feature_record(_DB_StreamRecord* stream, void** values);
// Runs the stream on a held cursor of its query (core/cursor_cache.h) found by db_cache_query_scan: takes the
// entry's statement and buffers in place of its own, makes the filters' work areas, takes the caller's feature
// record, rebuilds the search shape from its own envelope and the state-select binds from the entry, then
// re-binds and re-executes (db_stream_query_reset). The statement is not prepared again. Its result, or -12,
// -65 (the entry is in use), the filters' or the search shape's code.
int db_cache_execute_cached_query(_DB_StreamRecord* stream, _DB_CachedQuery* entry, int log_descriptor, void** values);
// Binds the stream's own parameters from number `first` on. -65, -114, -37, -42, -51.
int db_stream_set_parameter_values(_DB_StreamRecord* stream, int first);
// The same binds on another statement record of the stream (the statement of an update or a delete), from
// parameter `first` on; the indicators live in the stream's query block.
int db_stream_bind_parameter_values(_DB_StreamRecord* stream, _DB_CliRecord* rec, int first);
// The stream's own values [begin, end) only, from parameter `first` on (their markers stand apart in the text).
int db_stream_bind_parameter_range(_DB_StreamRecord* stream, _DB_CliRecord* rec, int begin, int end, int first);
// Re-binds and re-executes an executed query.
int db_stream_query_reset(_DB_StreamRecord* stream, int log_descriptor);
// The trailing binds: the log-file data id the stream took from the connection when its statement was
// prepared (so another statement's pending bind never mixes in), the keyset id; each advances *next only when
// it binds.
int S_bind_logfile_data_id(_DB_StreamRecord* stream, int* next);
int db_bind_keyset_id(_DB_StreamRecord* stream, int* next);
// Binds, from *next on, the version-state parameters of every versioned entry. 0 or the bind's code.
int db_bind_state_select_entries(_DB_StreamRecord* stream, int* next);
// Every parameter from number 1, in the order their markers stand in the statement: the stream's own values
// in the client's select items, the keyset id, the version-state entries, the stream's own in the client's where
// clause, the log-file data id, the search shape, the stream's own in the client's trailing clause; *next is the
// number after the last. 0 or the first failing bind's code.
int db_bind_all_params(_DB_StreamRecord* stream, int* next);
// Maps a failed execution by its SQLSTATE ("S0002"/"42704" -37, "S0001" -62, "37000" -42, else -51) after
// logging `where`, dropping the cursor and keeping the error in the stream.
int db_query_execute_failure(_DB_StreamRecord* stream, const char* where);

// ---- Search prefilter and added columns ----

// The search shape of an envelope in system units, as the exchange value TZ_GeomFromTze takes: an 8-byte
// header (point count, entity type) and the compressed shape. Point when both axes collapse, a two-point
// line when one does, else the rectangle. 0, -12, or the shape library's mapped code.
int db_make_search_shape(const HxCoordRef* cr, const int64_t envelope[4], std::string* value);
// The search shape of the stream's envelope on its layer's reference, as WKB, into the query block's search-shape
// parameter (grown to fit), and *srid the reference's srid. 0, -12, -65 without a layer, the shape library's
// mapped code, or the srid lookup's (-255 for none).
int db_query_search_shape(_DB_StreamRecord* stream, int* srid);
// The database's srid of the stream's reference srid (kept on the stream for the reference db_get_srid last found
// for it). 0 or the lookup's code (-255 for a srid that does not exist).
int db_stream_postgis_srid(_DB_StreamRecord* stream, int srid, int* postgis_srid);
// Rebuilds, prepares and binds the statement of a search (the prefilter, the shape and row-id columns). The
// first fetch executes it.
int S_adjust_query_for_search(_DB_StreamRecord* stream);
// An execution without a search after one with it: the statement the search prepared carries its prefilter
// and the search shape's marker, so the statement is prepared again without them. 0 or the prepare's code.
int db_query_drop_prefilter(_DB_StreamRecord* stream);
// Appends the shape expression (and the row-id column when missing) / only the row-id column.
int db_add_feature_column(_DB_StreamRecord* stream);
int db_add_rowid_column(_DB_StreamRecord* stream, int flag);
// Records the state-select entry of the stream's layer table (0 without entries).
void S_check_version_query(_DB_StreamRecord* stream);

// ---- Fetch buffers and rows ----

// Builds and binds the fetch buffers after an execution. 0, -12, -57, -51.
int db_init_attr_array(_DB_StreamRecord* stream);
// Fetches the next row into the buffers (long values whole). 0, 110 at the end, -42, -51, -409.
int db_array_fetch_attrs(_DB_StreamRecord* stream);
// Moves the row's shape into the feature record: 0, 3 (it already holds this feature), -169, -12.
int db_copy_feature_row(_DB_StreamRecord* stream);
// Records a column the stream appended to its select list at `position` (8 the shape, 2 an integer column).
void db_query_append_column(_DB_QueryBlock* query, int position, int type);
// Releases the fetch buffers (release_all: the statement and its texts too). 0.
int db_free_attribute_buffers(_DB_StreamRecord* stream, int release_all);
// Converts direct column i's field of the current row into its buffer, as a bound column receives it, once per
// row (nothing for another column or a null). 0 or -51 (the statement is dropped).
int db_fetched_value_to_buffer(_DB_StreamRecord* stream, int column);
// The current row's row-id value, 0 when absent or null.
int32_t db_get_current_fid(_DB_StreamRecord* stream);
// The current row's bytes of a fetched column: where the row holds them (the stream's own shape item) or its buffer.
inline const unsigned char* db_fetched_bytes(const _DB_FetchColumn& c) {
  return static_cast<const unsigned char*>(c.in_place != nullptr ? c.in_place : c.buffer);
}
// Fetches and copies one row: 0, 3 (the feature record already holds its feature), -4, or an error.
int db_fetch_attr_row(_DB_StreamRecord* stream, void** values, int16_t* indicators, int32_t* results);
// The row's shape into the feature record and, with filters, the exact test.
int S_copy_feature_column(_DB_StreamRecord* stream, int32_t* results);
// Tests the stream's current feature against its filters: 0 passes, -1 rejects, -12, or a shape error.
int db_get_feature(_DB_StreamRecord* stream, void* unused1, void* unused2);
// The next row that passes the search: 0, -4 at the end, or an error.
int db_fetch_search_row(_DB_StreamRecord* stream, void** values, int16_t* indicators, int32_t* results);
// Attaches an open log file as the stream's auto-log without checks.
int S_db_stream_reset_auto_log(_DB_StreamRecord* stream, int log_descriptor);
// Makes sure the auto-log's key column is selected; *changed = 1 when the statement was changed.
int S_maybe_add_autolog_column(_DB_StreamRecord* stream, int* changed);
// 1 when the reference names the registered row-id column of the log's table (the stream's table), else 0.
int db_is_row_id_column(_DB_StreamRecord* stream, const _TZ_Registration* reg, const char16_t* column);
// Removes trailing blanks, line feeds and tabs in place (null accepted).
void db_rightjust(char16_t* text);

// ---- Text helpers of the query road ----

// The identifier as one double-quoted SQL identifier, folded to lower case unless double-quoted; "" when it
// cannot be one (empty, over 63 bytes).
std::u16string db_query_ident(_DB_InstanceRecord* conn, std::u16string_view name);
// Replaces a heap text of the query block. -12 when it cannot be allocated (the old text stays).
int db_query_set_text(char16_t** slot, std::u16string_view text);
// The select item of a shape column: its values as ISO WKB (little-endian), labelled with the bare column name;
// the layer makes the feature record's compressed form from it (TZS_comp_feature_from_wkb). `column` is the
// column reference in its SQL form, `label` the quoted bare name.
std::u16string db_query_shape_item(std::u16string_view column, std::u16string_view label);
// Number of commas of a select list outside parentheses and quotes.
int db_count_list_commas(std::u16string_view list);
// The position of a column just appended to a select list: behind the described and appended columns once the
// statement was described (an item such as "t".* stands for many), else by the list's commas.
int db_query_next_position(const _DB_QueryBlock& query, std::u16string_view select);
// The stream's statement prepared again with a new select list, its parameters bound again.
int db_query_reselect(_DB_StreamRecord* s, const std::u16string& select);
// The qualifier of the stream table's columns in its statement: its version alias, or "owner"."table".
int db_query_table_qualifier(_DB_StreamRecord* s, std::u16string* out);
// The XML columns among the described columns (defs, n) of a table registered with XML columns: typed 10, and
// for a built statement each one's document appended to the select list (once) and its buffers made, so that
// the fetch delivers documents. 0 or a code.
int db_query_add_xml_values(_DB_StreamRecord* s, const _TZ_Registration* reg, int16_t n, _DB_ColumnDefinition* defs);
// The document of described XML column i (the k-th XML column) of the fetched row into its value record
// (a _DB_XmlValue). 0 or a code.
int db_query_fetch_xml(_DB_StreamRecord* s, int i, int k);
