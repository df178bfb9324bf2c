// tze_client_info.h: the client calls the table candidate generator and the location server functions use beside
// the request calls: the transaction's autocommit, a query from columns and a construct, constructs, copies of a
// description's parts, parameters bound to buffers, qualified names, and the registration, version and layer
// records made, read and freed here (their requests are in tze_client_registration.h, tze_client_versions.h and
// tze_client_layers.h). The rules of tze_client.h hold: texts are UTF-8, results 0 or a negative code.
#pragma once

#include <stdint.h>

#include "tze/tze_client.h"
#include "tze/tze_layer.h"
#include "tze/tze_records.h"

struct HxCoordRef;

extern "C" {

// Request 37 for the user transaction: autocommit 0 commits only at the transaction's commit (interval 0), any
// other value after every counted edit (interval 1). The session's code.
int TZ_connection_set_transaction_autocommit(TZ_CONNECTION* conn, int32_t autocommit);

// A construct of table_count tables (each null until set) and no where clause into *construct; -65, -66 (count
// below 1 or above 4096), -13. Free with TZ_sql_construct_free (null allowed).
int TZ_sql_construct_alloc(int32_t table_count, _TZ_Construct** construct);
void TZ_sql_construct_free(_TZ_Construct* construct);
// Table `index` (from 0) and the where clause (null or "" for none) of a construct. -65, -66, -13.
int TZ_sql_construct_set_table(_TZ_Construct* construct, int32_t index, const char* table);
int TZ_sql_construct_set_where(_TZ_Construct* construct, const char* where);

// Request 53 for the select items and the construct's tables and where clause. The session's code.
int TZ_stream_query(TZ_STREAM* stream, int16_t count, const char* const* columns, const _TZ_Construct* construct);
// Request 122: deletes the rows the where clause selects (-1002 when none went).
int TZ_stream_delete_from_table(TZ_STREAM* stream, const char* table, const char* where);

// Copies (UTF-8) of a description's tables and select items: *texts and each text malloc'ed, freed with
// TZ_queryinfo_free_tables / TZ_queryinfo_free_columns (null allowed). -65, -13.
int TZ_queryinfo_get_tables(const _TZ_QueryInfo* query, int32_t* count, char*** tables);
int TZ_queryinfo_get_columns(const _TZ_QueryInfo* query, int32_t* count, char*** columns);
void TZ_queryinfo_free_tables(int32_t count, char** tables);
void TZ_queryinfo_free_columns(int32_t count, char** columns);
// Replaces dst's contents with a deep copy of src (parameters and their bound buffers included). -65, -13 (dst
// then empty).
int TZ_queryinfo_duplicate(const _TZ_QueryInfo* src, _TZ_QueryInfo* dst);
// Parameter `position` (from 1) takes type and size (a text's size counts characters) and is read at each
// TZ_stream_execute of a query set up from this description, from buffer in the bound form of tze_location.h
// (indicator 2; a null indicator fails that execute with -66: parameters have no null form). Positions below it
// that have no description yet are described as integers. -65, -66 (position outside 1..4096), -13.
int TZ_queryinfo_set_dynamic_bind(_TZ_QueryInfo* query, int position, int32_t type, int32_t size, void* buffer,
                                  int16_t* indicator);

// ---- Tables ----

// Frees what TZ_table_describe gave; null allowed.
void TZ_table_free_descriptions(_DB_ColumnDefinition* defs);

// Parts of a client-form name "[database:][owner.]table" (with is_column non-zero: "[database:][owner.]table.column"),
// each into its buffer (TZ_NAME_PART_LEN bytes; the table TZ_NAME_TABLE_LEN), "" for an absent part. A part between
// double quotes may hold '.' and ':' and keeps its quotes. conn may be null (the form does not depend on it).
// -65 for a null argument; -66 for an empty or over-long part, a column missing, or too many parts.
constexpr int TZ_NAME_PART_LEN = 66;
constexpr int TZ_NAME_TABLE_LEN = 160;
constexpr int TZ_QUALIFIED_NAME_LEN = 400;
int TZ_table_parse_qualified_name(TZ_CONNECTION* conn, const char* name, char* database, char* owner, char* table,
                                  char* column, int32_t is_column);
// The client form of the parts into out (TZ_QUALIFIED_NAME_LEN bytes); empty parts are left out; a database needs
// an owner and an owner a table (-66); a column alone is itself. -65.
int TZ_table_make_qualified_name(TZ_CONNECTION* conn, const char* database, const char* owner, const char* table,
                                 const char* column, char* out);

// ---- Registrations ----

// A zero-filled registration record ("ReG" tag, minimum id 1, no row-id column) into *reg; -65, -13.
int TZ_reginfo_create(_TZ_Registration** reg);
void TZ_reginfo_free(_TZ_Registration* reg);
// Request 80 (the registration by name) into *reg: 0 when the table is registered, else the session's code (non-zero).
int TZ_registration_get_info(TZ_CONNECTION* conn, const char* table, _TZ_Registration* reg);
int TZ_reginfo_set_creation_keyword(_TZ_Registration* reg, const char* keyword);
// The row-id column and how its values are kept: TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_NONE (no column), _USER (the
// application fills it), _SDE (the system does).
enum {
  TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_SDE = 1,
  TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_USER = 2,
  TZ_REGISTRATION_ROW_ID_COLUMN_TYPE_NONE = 3
};
int TZ_reginfo_set_rowid_column(_TZ_Registration* reg, const char* column, int32_t type);
// "[owner.]table": the owner part, when given, goes to the owner field.
int TZ_reginfo_set_table_name(_TZ_Registration* reg, const char* table);
// 1 when the registration is multiversioned, else 0 (also for null).
int TZ_reginfo_is_multiversion(const _TZ_Registration* reg);

// ---- Versions ----

int TZ_versioninfo_create(_TZ_VersionInfo** version);
void TZ_versioninfo_free(_TZ_VersionInfo* version);
int TZ_versioninfo_get_state_id64(const _TZ_VersionInfo* version, int64_t* state_id);

// ---- Layers ----

// A layer record with its two coordinate references allocated (so that TZ_layer_get_info fills them) into *layer.
int TZ_layerinfo_create(_DB_LayerRecord** layer);
void TZ_layerinfo_free(_DB_LayerRecord* layer);
// A copy of the layer's coordinate reference into coordref (the caller's). -65; -66 when the record has none.
int TZ_layerinfo_get_coordref(const _DB_LayerRecord* layer, HxCoordRef* coordref);
// The layer's entity flags (kinds of shape and storage bits).
int TZ_layerinfo_get_shape_types(const _DB_LayerRecord* layer, int32_t* types);
// 1 when the layer's shapes carry z (measures), else 0 (also for null).
int TZ_layerinfo_is_3D(const _DB_LayerRecord* layer);
int TZ_layerinfo_is_measured(const _DB_LayerRecord* layer);

}  // extern "C"
