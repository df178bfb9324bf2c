// xml_column_cache.h: the connection's XML-column cache: the XML columns of the tables an operation touches (ids,
// index definition, minimum id, keyword, flags), read from the registry and the XML-columns table and kept per
// connection in a singly linked list whose head is conn->xml_cache (db_get_xml_cache_handle gives its address).
//
// Entries are C-allocated, zero-filled, and belong to the list; result arrays belong to the caller, who frees the
// array (not the entries). On this DBMS no table carries XML columns: requests over tables without the XML
// registration flag (0x2000) answer an empty result without a query.
// Results are 0 or a negative TZ_ERROR_CODES value. Requires: the connection's one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_xml.h"

struct _DB_StreamRecord;

struct _DB_XmlColumnCacheEntry {
  char16_t database[32];  // may be empty
  char16_t owner[DB_USER_LEN];
  char16_t table[160];
  char16_t column[32];
  char16_t config_keyword[32];
  int column_id;
  int registration_id;
  int minimum_id;
  _TZ_XmlIndexInfo index_info;  // index_id 0 and no tags when the column has no index
  int stamp;                    // the XML last-modified stamp at the last refresh
  int xflags;
  _DB_XmlColumnCacheEntry* next;
};

extern "C" {

// The cached XML columns that column_refs (each "[[db:]owner.]table.]column" or "*") name among tables, filled
// from the catalogue when the cache does not cover every table. *count and *entries (C-allocated array of
// pointers into the list, null when empty) are the caller's. stream (optional) receives a catalogue failure's
// extended error, else the connection keeps it. 0, -12, -65, or the catalogue query's code.
int db_construct_xml_cache(_DB_InstanceRecord* conn, _DB_StreamRecord* stream, int column_count,
                           const char16_t* const* column_refs, int table_count, const char16_t* const* tables,
                           int* count, _DB_XmlColumnCacheEntry*** entries);
// The same for one registered table (its database, owner and table) and one column reference ("*": every XML
// column of it).
int db_construct_xml_cache_for(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* column_ref,
                               int* count, _DB_XmlColumnCacheEntry*** entries);
// Adds the column's entry, or updates the entry of the same owner, table and column (and database when the
// record names one). 0, -12, -65, or the index definition's read code (db_xmlindex_get_info_by_id).
int db_xml_cache_add(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column, int registration_id);
// Removes the first entry of the record's table (current user as default owner) and column. 0, -65.
int db_xml_cache_delete(_DB_InstanceRecord* conn, const _TZ_XmlColumnInfo* column);
// Frees every entry with its index definition and empties the list.
void db_xml_cache_free(_DB_InstanceRecord* conn);

}  // extern "C"
