// xml_workers.h: the XML workers: index definitions (create, alter, delete, describe, list, text index), XML
// columns (create, alter, delete, describe, all of a table's), the two document services (a definition derived
// from a sample document, a document's tags that conflict with a definition), the document ids of an insert row
// and the XML callbacks of the database layer.
//
// Shared rules: the worker contract (worker_common.h): 0 or a negative TZ_ERROR_CODES value, a database failure
// kept as the session's extended error. Writing workers answer the read-only code first and run in the default
// transaction, rolled back on failure. XML storage is not kept by the database layer here (core/xml_columns.h):
// once a worker's own checks pass, its storage step answers -83, which it passes on after the roll back. The
// document services parse with the XML parser and work. Requires: the session's connection, shared state and
// registration cache.
#pragma once

#include <cstdint>
#include <ctime>

#include "server/srvr_info.h"
#include "tze/tze_records.h"
#include "tze/tze_rows.h"
#include "tze/tze_xml.h"

struct _SM_ServerHandle;

extern "C" {

// Stores a new definition (its tag paths checked first: the path check's code). 0, the read-only code, -345.
int xmlindex_create(srvr_info* server, _TZ_XmlIndexInfo* info);
// Replaces a stored definition of the same name and type (-335 for another type).
int xmlindex_alter(srvr_info* server, _TZ_XmlIndexInfo* info);
int xmlindex_delete(srvr_info* server, const char16_t* name);
// The stored definition (its tags the caller's: DB_xmlindex_free_tags).
int xmlindex_get_info(srvr_info* server, const char16_t* name, _TZ_XmlIndexInfo* info);
// The stored definitions (*list C-allocated, each definition's tags too).
int xmlindex_get_list(srvr_info* server, const char16_t* filter, int32_t* count, _TZ_XmlIndexInfo** list);
int xmlindex_update_text_index(srvr_info* server, const char16_t* table, const char16_t* column);
// Parses the document without a definition and merges the tags found into *info (new ones appended with their
// type). 0, -340 (the parse; extended error kept), -12, -66 when *info would pass TZ_XML_MAX_INDEX_TAGS tags (the
// most an answer carries; *info unchanged).
int generate_xmlindex_from_doc(srvr_info* server, const TZ_XMLDOC* doc, _TZ_XmlIndexInfo* info);
// Parses the document against info; *count conflicting tags go to *tags (C-allocated 660-byte entries with path
// and type, in document order; null when none). 0, -340, -12, -66 when there are more than TZ_XML_MAX_INDEX_TAGS
// (the most an answer carries).
int xmldoc_get_tag_conflicts(srvr_info* server, const TZ_XMLDOC* doc, const _TZ_XmlIndexInfo* info,
                             int32_t* count, _TZ_XmlIndexTag** tags);
// A new XML column (and on the history table of an archiving table). -96, -162, -53 (the row-id or a layer's
// column), -331, -333, the read-only code.
int xmlcolumn_create(srvr_info* server, _TZ_XmlColumnInfo* column);
// -96, -162, -415, the read-only code.
int xmlcolumn_alter(srvr_info* server, _TZ_XmlColumnInfo* column);
int xmlcolumn_delete(srvr_info* server, const char16_t* table, const char16_t* column);
int xmlcolumn_get_info(srvr_info* server, const char16_t* table, const char16_t* column, _TZ_XmlColumnInfo* info);
// Puts every XML column of the registered table into load mode (mode 1) or back to normal (mode 2), storing each
// column's flags. 0, or the first failure (its extended error kept).
int xml_columns_set_mode(srvr_info* server, const _TZ_Registration* reg, int mode);
// Every XML column of the table dropped (all non-zero) or truncated.
int xml_columns_delete(srvr_info* server, int all, _TZ_Registration* reg);
// The document ids of an insert row: each XML column (type 10) with a value gets the next id of its column
// (indicator 2), any other indicator 0. 0, or the last id failure (the other columns are still served).
int xml_get_new_id(srvr_info* server, int registration_id, int column_count, const _DB_ColumnDefinition* columns,
                   void** values, const int16_t* indicators);

// The registration change that sets and clears a table's XML bit (registration_alter). The registration workers
// sit above the table workers that call into this file, so they set it when the library loads; unset, the XML
// workers answer -83 where they would change the bit.
extern int (*sv_xml_registration_alter)(srvr_registry* cache, const _TZ_Registration* reg);

// The database layer's XML callbacks (SV_CallbackRecord).
time_t xml_get_time_of_last_DDL(void* server);
int xml_set_time_of_last_DDL(void* server);
// The next document id of the registration's XML column (SM_xml_get_id_range), or a negative code.
int table_get_xml_id_range(void* server, int registration_id, const char16_t* column, int count);

}  // extern "C"
