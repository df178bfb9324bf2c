// xml_describe.h: the XML columns among a registered table's described columns. An XML column is stored as
// the integer id of its document (the document itself lives in the column's document table); described, it
// is type 10.
// Results are 0 or a negative TZ_ERROR_CODES value. Requires: the connection's one thread.
#pragma once

#include <cstdint>

#include "core/db_records.h"

struct _DB_XmlColumnCacheEntry;

extern "C" {

// Types each integer column of defs (n entries) that the table's XML-column catalogue names as type 10 (size
// and decimals 0). When entries is given it receives, per column, the column's cache entry (null for columns
// that are not XML). Tables without the XML registration flag are left as they are. 0, or the catalogue
// read's code (the XML-column cache).
int db_type_xml_columns(_DB_InstanceRecord* conn, const _TZ_Registration* reg, int n, _DB_ColumnDefinition* defs,
                        const _DB_XmlColumnCacheEntry** entries);

}  // extern "C"
