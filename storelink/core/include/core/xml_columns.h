// xml_columns.h: the database layer's interface to XML columns (document and index tables, index definitions,
// tag rows, text indexes, document ids, grants, log files of deleted documents).
//
// Shared rules of this header:
// - XML column storage is not kept on this DBMS: the entries of the first section answer -83
//   (TZE_NOT_IMPLEMENTED) whatever their arguments, touch no argument and run nothing, so that callers' error
//   paths run and XML-typed columns are refused where callers check.
// - What is real: the delivery of a fetched XML value with its encoding converted (db_extract_xml_column), the
//   column-row update entry (which forwards to an unsupported step), the connection's XML-column cache root and
//   the migration of the index-tags table.
// - Results are 0 or a negative TZ_ERROR_CODES value. Requires: one thread per connection.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/db_records.h"
#include "tze/tze_records.h"
#include "tze/tze_xml.h"

struct _DB_StreamRecord;
struct _DB_XmlColumnCacheEntry;

// Column flags a query stream's XML column carries (beside those of tze_xml.h).
constexpr int32_t DB_XML_DELIVER_VALUE = 0x2;   // the document itself travels, not only its id
constexpr int32_t DB_XML_TO_ENCODING = 0x8;     // converted to the encoding the document declares
constexpr int32_t DB_XML_WIDE_VALUE = 0x10;     // fetched as UTF-16 (also converted)

// A fetched XML value as db_extract_xml_column hands it out: its bytes (or -1 for NULL) and where they are.
// The data stays the stream's (until the next fetch or the stream's close).
struct _DB_XmlValue {
  int32_t length;
  const unsigned char* data;
};

// One XML column of a query stream: its flags, the last fetched document id, the value buffer (bytes, length
// -1 for NULL) and the output buffer (the value behind its varLONG length, from byte 8).
struct _DB_StreamXmlColumn {
  int32_t flags;
  int32_t doc_id;
  unsigned char* value;
  int32_t value_length;
  int32_t value_capacity;
  unsigned char* out;
  int32_t out_capacity;
  char16_t* wide;  // the fetched UTF-8 document as UTF-16, for columns whose documents travel as UTF-16
  _DB_XmlValue delivered;  // the last fetched row's document as extracted (length -1 for none)
};

// The XML buffers of a query stream (the stream's xml_handle): count columns, whose values are fetched at
// first_fetch_position + n among the stream's fetched columns.
struct _DB_StreamXml {
  int32_t count;
  int32_t first_fetch_position;
  _DB_StreamXmlColumn* columns;
};

constexpr int32_t DB_XML_VALUE_INITIAL_BYTES = 60000;

extern "C" {

// ---- Entries that answer -83 on this DBMS ----

int DB_xmlindex_alter(_DB_InstanceRecord* conn, const _TZ_XmlIndexInfo* info);
int DB_xmlindex_create(_DB_InstanceRecord* conn, _TZ_XmlIndexInfo* info);
int DB_xmlindex_delete(_DB_InstanceRecord* conn, const char16_t* name);
int DB_xmlindex_get_info(_DB_InstanceRecord* conn, const char16_t* name, _TZ_XmlIndexInfo* info);
int DB_xmlindex_get_list(_DB_InstanceRecord* conn, const char16_t* filter, int32_t* count, _TZ_XmlIndexInfo** list);
int DB_xmlcolumn_alter(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* stored, const _TZ_XmlColumnInfo* column);
int DB_xmlcolumn_create(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, const _TZ_Registration* reg);
int DB_xmlcolumn_delete(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column);
int DB_xml_columns_delete_all(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int DB_xmlcolumn_get_info(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column,
                          _TZ_XmlColumnInfo* info);
int DB_xml_column_truncate(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xml_create_index_table(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xmlindex_update_text_index(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xml_delete_index_table(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xml_index_values(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xml_redo_alter_index(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
// *rebuild_values: 1 when the stored documents must be indexed again.
int DB_xml_alter_index(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* stored, const _TZ_XmlColumnInfo* column,
                       int redone, int* rebuild_values);
int DB_xml_set_load_mode(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int DB_xml_set_normal_mode(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
int db_xmlindex_get_info_by_id(_DB_InstanceRecord* conn, int index_id, _TZ_XmlIndexInfo* info);
int db_find_xml_column(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int* column_id);
int db_is_xml_column(_DB_InstanceRecord* conn, const char16_t* table, const char16_t* column, int* is_xml);
int db_xml_insert_init(_DB_StreamRecord* stream, int column_count, const _DB_ColumnDefinition* columns);
int db_execute_insert_xml(_DB_StreamRecord* stream, void** values, const int16_t* indicators);
int db_init_update_xml(_DB_StreamRecord* stream, int column_count, const _DB_ColumnDefinition* columns);
int db_execute_update_xml(_DB_StreamRecord* stream, void** values, const int16_t* indicators);
int db_table_get_xml_id_range(_DB_InstanceRecord* conn, int registration_id, int column_id, int count,
                              int64_t* first_id);
int db_xml_grant_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int privileges, int grant_option,
                        const char16_t* user);
int db_xml_revoke_access(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int privileges,
                         const char16_t* user);
int db_init_insert_update_xml_handle(_DB_StreamRecord* stream, int mode);
int db_xml_update_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id);
int db_xml_delete_orphan_docs(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
int db_xml_delete_orphan_docs_by_log(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* logfile);
int db_state_delete_xml(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id);
int db_state_delete_xmldocs(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id);
int db_xml_fetch_ids(_DB_StreamRecord* stream, int column, int32_t* ids, int* count);
// The log files of the documents that deleted rows leave (names C-allocated into *names, *count of them).
int db_xml_create_deleted_logfiles_by_query(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                            const char16_t* where, char16_t*** names, int* count);
int db_xml_create_deleted_logfiles_by_state(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int64_t state_id,
                                            char16_t*** names, int* count);
int db_xml_create_deleted_logfiles(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const int32_t* row_ids,
                                   int row_count, char16_t*** names, int* count);
int db_xml_create_deleted_logfiles_by_sql(_DB_InstanceRecord* conn, const _TZ_Registration* reg,
                                          const char16_t* sql, char16_t*** names, int* count);
int db_is_xml_multiply_used(_DB_InstanceRecord* conn, int index_id, int* used);
// The steps the entries above are built from; unsupported on this DBMS as well.
int S_create_deleted_logfiles(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* select,
                              char16_t*** names, int* count);
int S_insert_column_rec(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, int registration_id);
int S_delete_column_rec(_DB_InstanceRecord* conn, int column_id);
int S_update_column_rec(_DB_InstanceRecord* conn, int column_id, int index_id, int minimum_id,
                        const char16_t* config_keyword, int flags);
int S_insert_indexed_tags(_DB_InstanceRecord* conn, _TZ_XmlIndexInfo* info);
int S_update_indexed_tags(_DB_InstanceRecord* conn, const _TZ_XmlIndexInfo* stored, _TZ_XmlIndexInfo* info);
int S_delete_indexed_tags(_DB_InstanceRecord* conn, int index_id);
int S_is_index_multiply_used(_DB_InstanceRecord* conn, int index_id, int* used);
int S_fetch_xml_index(_DB_InstanceRecord* conn, const char16_t* name, int index_id, _TZ_XmlIndexInfo* info);
int S_fetch_index_tags(_DB_InstanceRecord* conn, _TZ_XmlIndexInfo* info);
int S_insert_index_rec(_DB_InstanceRecord* conn, _TZ_XmlIndexInfo* info);
int S_delete_unused_tags(_DB_InstanceRecord* conn);
int S_insert_tag_index_pairs(_DB_InstanceRecord* conn, const _TZ_XmlIndexInfo* info);
int S_duplicate_xml_index(_DB_InstanceRecord* conn, const _TZ_XmlIndexInfo* from, _TZ_XmlIndexInfo* to);
int S_generate_xpath_logfiles(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, const char16_t* xpath,
                              char16_t* logfile);
int S_create_user_xml_column(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, const _TZ_Registration* reg);
int S_set_doc_property(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, int32_t doc_id, int property);

// ---- Entries that succeed without database work ----

// Releases the definition's tag array (the channel codec fills it) and empties it. Null: nothing.
void DB_xmlindex_free_tags(_TZ_XmlIndexInfo* info);
// The insert/update handle of XML values is never made here: nothing to release.
void db_free_xml_handle(_DB_StreamRecord* stream);
// No XML definition changes are kept: *tlm (when given) becomes 0. 0.
int db_xml_get_TLM(_DB_InstanceRecord* conn, time_t* tlm);
int db_xml_column_init(_DB_InstanceRecord* conn);
int db_update_xml_index_tables(_DB_InstanceRecord* conn);
// *handle becomes the address of the connection's XML-column cache root (xml_column_cache.h walks it).
// 0; -65 for a null connection or handle.
int db_get_xml_cache_handle(_DB_InstanceRecord* conn, _DB_XmlColumnCacheEntry*** handle);

// ---- Real entries ----

// Stores the column's row (column id, index id of its definition or 0, minimum id, keyword, flags): the row
// update is not supported here, so -83.
int DB_xmlcolumn_update(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);

// Hands out the XML value of column number xml_column of the stream's XML buffers for the fetched row: the
// document id is read from the fetched column at id_position; the value from its fetched column. NULL gives
// length -1; with DB_XML_DELIVER_VALUE and a non-empty value, the value (converted to its declared encoding
// under DB_XML_TO_ENCODING or DB_XML_WIDE_VALUE) goes into the output buffer behind its varLONG byte length
// (value from byte 8), else *out points at the value itself. Lengths are bytes.
// Returns 0; -65 (no stream XML buffers or a position out of range); -12; the conversion's code (-393, -394,
// -1 for a code page the converters refuse).
int db_extract_xml_column(_DB_StreamRecord* stream, int id_position, int xml_column, _DB_XmlValue* out);

// *out (C allocator, *out_length bytes) = the UTF-16 value (length bytes) converted to the encoding its XML
// declaration names ("UTF-8" without one). 0, -12, -393, -394, or -1 when no converter opens for the name.
int S_convert_xml_to_encoding(const char16_t* value, int32_t length, unsigned char** out, int32_t* out_length);
// *out (C allocator, *out_length bytes) = the value (length bytes) in code page `encoding` as UTF-16; without a
// name "UTF_8" for wide values (flag DB_XML_WIDE_VALUE) and "UTF-8" otherwise. Same codes.
int S_convert_xml_to_UTF16(const unsigned char* value, int32_t length, const char* encoding, int32_t flags,
                           char16_t** out, int32_t* out_length);

// Rebuilds the index-tags table from the old tags table: create_sql (UTF-16) is the new table's CREATE TABLE as a
// format of %U (the work table), %d (number), %d (64) and %U (the XML indexes table), storage (optional) is
// appended to it. Every step runs as its own statement; warnings and failures go to the connection's log.
// 0, -12, or the first failing step's code.
int db_migrate_xml_tags(_DB_InstanceRecord* conn, const char16_t* create_sql, int number, const char16_t* storage);

// The stream's XML buffers for count columns (zero-filled, flags from flags[]), replacing any it had; fetched
// values at first_fetch_position + n. 0, -65, -12.
int db_stream_xml_init(_DB_StreamRecord* stream, int32_t count, int32_t first_fetch_position, const int32_t* flags);
// Releases the XML buffers a stream's xml_handle holds (null: nothing).
void db_stream_xml_free(void* handle);
// The document a query stream's last fetched row holds in its XML column xml_column (counted among the stream's
// XML columns), as db_extract_xml_column handed it out; null without XML buffers or for a column out of range.
const _DB_XmlValue* db_stream_xml_value(const _DB_StreamRecord* stream, int xml_column);

}  // extern "C"
