// states.h: reads of the state tree: the state record and its encoded lineage, scans of all states, of one
// lineage between two ids and of (state, parent) pairs, single-state queries, and the connection's lineage
// cache, which lets a scan over every state build each lineage without a query per state.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Scans take a type: 1 start (and
// deliver the first record), 2 next, 3 end; -4 after the last record, -14 for a next without a scan. A
// scan's record lineage belongs to the scan (freed by the next call and at the end); the lineage of
// DB_state_get_by_id and DB_state_lineage_get belongs to the caller (db_lineage_free).
#pragma once

#include <cstdint>
#include <vector>

#include "core/db_records.h"
#include "core/lineage_ids.h"
#include "tze/tze_bitmap.h"
#include "tze/tze_records.h"

// The state record _TZ_StateInfo and its encoded lineage are the client's (tze/tze_records.h).
typedef unsigned char* TZ_LINEAGE_LIST;

extern "C" {
// Encodes ids[0..n-1] into a new block (*out; the caller frees it with db_lineage_free). 0 or -12.
int db_lineage_encode(const int64_t* ids, int n, TZ_LINEAGE_LIST* out);
void db_lineage_free(TZ_LINEAGE_LIST lineage);

int DB_state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int with_lineage,
                  _TZ_StateInfo* record);
// The states of one lineage with lower < state_id < upper, in state_id order.
int DB_state_range_scan(_DB_InstanceRecord* conn, int type, int64_t lower, int64_t upper, int64_t lineage_name,
                        int with_lineage, _TZ_StateInfo* record);
// The states of an older release with their ancestor lists (the state itself left out), for the upgrade that
// converts them: new_layout 0 reads the lists each state row carried (lineage, bigint[]); new_layout 1 reads
// the older state_lineages table, which listed every state's ancestors under its own state_id (-172 for a state
// it does not list). The record's lineage is valid until the next call. 0, -4 after the last, -14, -51.
int db_old_state_scan(_DB_InstanceRecord* conn, int type, const char16_t* where, int new_layout,
                      _TZ_StateInfo* record);
int DB_state_parentage_scan(_DB_InstanceRecord* conn, int type, int64_t* state_id, int64_t* parent_id);
// 0; -172 when there is no such state; -37; -51.
int DB_state_get_by_id(_DB_InstanceRecord* conn, int64_t state_id, int with_lineage, _TZ_StateInfo* record);
int DB_state_has_children(_DB_InstanceRecord* conn, int64_t state_id, int* flag);
int DB_state_has_versions(_DB_InstanceRecord* conn, int64_t state_id, int* flag);
// A new lineage (all ancestors of record->state_id in its lineage) in the record; the old one is freed.
int DB_state_lineage_get(_DB_InstanceRecord* conn, _TZ_StateInfo* record);
// Sets bit id-1 of the bitmap for every registration modified in the state (or any state of the list,
// comma-separated decimal ids). 0 also when the instance has no modified-tables table.
int DB_state_get_modified_mvtables(_DB_InstanceRecord* conn, const _TZ_StateInfo* record, TZS_Bitmap* bitmap);
int DB_state_list_get_modified_mvtables(_DB_InstanceRecord* conn, void* unused, const char16_t* list, int unused2,
                                        TZS_Bitmap* bitmap);
// The names of the lineages that hold any of the listed states (the base state left out): the lineage of each,
// and those of every state below it, whose lineages change when it goes. 0, -51.
int db_state_lineages_holding(_DB_InstanceRecord* conn, const int64_t* ids, int count, std::vector<int64_t>* names);
// Nothing is kept per state on this database: 0.
int DB_state_unflag_modified_mvtables(_DB_InstanceRecord* conn, const _TZ_StateInfo* record);
int DB_state_list_unflag_modified_mvtables(_DB_InstanceRecord* conn, const char16_t* list);
void db_free_lineage_cache(_DB_InstanceRecord* conn);
// Ends every state scan and frees the connection's state reads (connection close).
void db_state_reads_release(_DB_InstanceRecord* conn);
}
