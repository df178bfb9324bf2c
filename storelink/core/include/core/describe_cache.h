// describe_cache.h: the connection's describe cache: selects described once (from the registered columns of
// their table, or by the server for joins) and found again by their tables and select items, so a repeated
// query costs no describe round trip; and the column properties the cache and the stream describe share.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise; -1 tells a caller that the select
// cannot be described through the cache (it then describes without it). The cache lives inside the
// connection record (conn->describe_cache): made by the instance open (db_describe_cache_init), emptied per
// registration id when a table's registered columns change (db_describe_cache_remove_reg_id), freed with its
// statistics by the instance close (db_describe_cache_free). Entries belong to the cache; a stream borrows
// the one it was given (stream->describe_entry) and copies what it needs. One connection, one thread: no
// locks.
//
// A select as the cache reads it is a _TZ_QueryInfo (tze/tze_records.h): its select items (column_count,
// columns), its tables with the where clause (construct) and the trailing clauses that follow the where
// clause (clauses).
#pragma once

#include <cstdint>

#include "core/db_records.h"
#include "tze/tze_records.h"

struct _DB_StreamRecord;
struct _DB_LayerRecord;

// Slots are allocated in blocks of this many, each with its first entry.
constexpr int DB_DESCRIBE_SLOT_BLOCK = 200;
// owner.table.column of the registered row-id column, UTF-16 units with the terminator.
constexpr int DB_DESCRIBE_ROWID_NAME_LEN = 261;
// The unregistered (keyset) table of a join, as the select names it.
constexpr int DB_DESCRIBE_TABLE_LEN = 160;
// The rewritten TZ_ROW_ID item of db_check_desc_column_name ("owner"."table"."column" "item"), in units.
constexpr int DB_DESCRIBE_ROWID_ITEM_LEN = 1024;

// Mode flag of a lookup (a stream's describe_mode): the select may name the state id column TZE_STATE_ID.
constexpr int DB_DESCRIBE_STATE_ID_MODE = 0x8;

// Flags of an entry.
enum DB_DESCRIBE_ENTRY_FLAGS {
  DB_DESC_ROWID_SELECTED = 0x8,    // the table's registered row-id column is among the columns
  DB_DESC_SELECT_ALL = 0x400,      // the select list was a select-all, expanded from the column registry
  DB_DESC_STATE_ID = 0x800,        // described in state-id mode
  DB_DESC_SHAPE_ALIASED = 0x1000,  // the where clause names the shape column followed by '.'
  DB_DESC_FUNCTION = 0x2000,       // a select item holds a function call ('(' and ')')
  DB_DESC_ROWID_TWICE = 0x4000,    // the row-id column occurs at more than one position
  DB_DESC_SAME_ITEMS = 0x8000,     // two select items are equal without regard to case
  DB_DESC_KEYSET_JOIN = 0x80000,   // one table of the join has no registration (the keyset table)
};

// One described select. Every pointer is the entry's own, freed with the entry.
struct _DB_DescribeEntry {
  int hit;                        // set to 1 each time a lookup returns the entry
  int table_count;
  int* table_ids;                 // registration id per table, in FROM order; -1 the keyset table
  int item_count;
  char16_t** items;               // copies of the select items as the caller gave them
  int column_count;               // definitions allocated
  int described_count;            // definitions filled (above item_count when a '*' was expanded)
  _DB_ColumnDefinition* columns;
  int* buffer_lengths;            // fetch-buffer length per column
  int* c_types;                   // bind C type per column
  int rowid_index;                // -1 none
  char16_t rowid_name[DB_DESCRIBE_ROWID_NAME_LEN];  // owner.table.column of the registered row-id column
  int shape_index;                // -1 none
  int raster_index;               // -1 none
  int unregistered_index;         // position of the keyset table among the tables, -1 none
  char16_t unregistered_table[DB_DESCRIBE_TABLE_LEN];
  int xml_count;
  int* xml_indexes;
  int flags;                      // DB_DESCRIBE_ENTRY_FLAGS
  int joined_typed;               // for the stream describe: the columns of this join entry have been typed
  _DB_DescribeEntry* next;
};

// The entries of one registration id (the select's first table).
struct _DB_DescribeSlot {
  int registration_id;            // the key; 0 marks a free slot
  int hits;                       // lookups answered from this slot
  int statements;                 // entries added to this slot
  _DB_DescribeEntry* first;       // allocated with the slot; further entries hang off it
};

extern "C" {

// ---- The cache (conn->describe_cache) ----

// Makes an empty cache of DB_DESCRIBE_SLOT_BLOCK slots, each with a zeroed first entry. The caller has set
// cache->conn and cache->owner (the instance open does). Returns 0, -65 for a null cache, -12.
int db_describe_cache_init(_DB_DescribeCache* cache);
// Finds the entry for `select` whose tables have the registration ids `table_ids` (one per table of the
// select, in FROM order), or describes the select and adds it. mode: DB_DESCRIBE_STATE_ID_MODE or 0.
// A one-table select is described from its table's registered columns without the server; a join is
// described by the server. *entry stays owned by the cache. Returns 0 with *entry set; -1 when the select
// cannot be described here (a column the registry does not hold, a join whose description does not match
// its items); -12; the registered-column callback's or the server describe's code.
int db_describe_cache_scan(_DB_DescribeCache* cache, const int* table_ids, const _TZ_QueryInfo* select, int mode,
                           _DB_DescribeEntry** entry);
// Whether an unregistered table may still take part in a cached join: 0 with *id -1 for a keyset table (its
// table part begins with "keyset_", any case), else -1 (*id untouched).
int db_desc_cache_verify_tables(_DB_DescribeCache* cache, const char16_t* table, int* id);
// Empties every slot keyed by `registration_id` or holding an entry that joins it (a line per emptied slot on
// the standard error output). Returns 0, -65 for a null cache.
int db_describe_cache_remove_reg_id(_DB_DescribeCache* cache, int registration_id);
// Frees every slot and entry; with `report` first writes the cache's statistics to errlog (the close asks for
// them only for a traced connection). Harmless on a cache never made.
void db_describe_cache_free(_DB_DescribeCache* cache, TZ_ERRLOG* errlog, int report);

// ---- What the cache and the stream describe share ----

// Marks the registered row-id column among the server-described columns of a select: each integer column
// (bind type 4) whose item names a registered row-id column of one of the select's registered tables gets
// row-id type 1 (system-maintained ids) or 2 and becomes entry->rowid_index. Returns 0; -1 when the select's
// item count differs from entry->described_count while an integer column is to be checked; the
// registered-column or registration callback's code.
int db_set_described_column_properties(_DB_InstanceRecord* conn, const _TZ_QueryInfo* select,
                                       _DB_DescribeEntry* entry);
// A select item TZ_ROW_ID (any case) becomes, for the server's describe, the registered row-id column of the
// first layer table of the select under the item's name: "owner"."table"."column" "item" in *out
// (DB_DESCRIBE_ROWID_ITEM_LEN units). Any other item leaves *out untouched and answers 0. Returns 0; -144
// when no table of the select is a layer with a registered row-id column; the lookups' codes.
int db_check_desc_column_name(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, const char16_t* item,
                              char16_t* out);
// *count := the select's table count. Returns 0.
int db_desc_add_feature_table(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, int* count);
// 1 when `entry` may serve `select` as far as the where clause goes (the shape column of the first table
// named with '.' in the where clause, or not, as when the entry was described), else 0. A first table whose
// registered columns cannot be read has no shape column.
int db_check_desc_properties(_DB_DescribeCache* cache, const _TZ_QueryInfo* select, const _DB_DescribeEntry* entry);
// Nothing to release or set on this DBMS: both answer 0.
int db_describe_cache_free_properties(_DB_DescribeCache* cache, _DB_DescribeEntry* entry);
int db_set_dbms_column_properties(_DB_InstanceRecord* conn, const _TZ_QueryInfo* select, _DB_DescribeEntry* entry);
// Where the where clause names the shape column followed by '.' (case-blind): the position in `where`, or
// null when it does not (or either text is null or empty).
const char16_t* db_check_for_aliased_feature_columns(_DB_InstanceRecord* conn, const char16_t* shape_column,
                                                     const char16_t* where);
}
