// states.h: the session's reads of the state tree (through the connection state cache and the base-state cache),
// the access rule of a state, and the SQL fragments that name a lineage, part of one or a list of states, as the
// database layer builds them for this connection.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. A failed database read keeps the
// connection's extended error in the server record. A record's lineage (TZ_LINEAGE_LIST) and every text handed out
// belong to the caller: the lineage goes with db_lineage_free, texts with state_list_string_free or std::free.
// State ids are signed 64-bit; the base state is 0 with lineage name 0. Requires: the session's thread, its
// connection and shared state open.
#pragma once

#include <cstdint>
#include <ctime>

#include "features/lineage_strings.h"
#include "server/srvr_info.h"
#include "versions/states.h"

// Modes of state_user_has_access.
enum { SV_STATE_ACCESS_WRITE = 0, SV_STATE_ACCESS_READ = 1 };

extern "C" {

// Reads a state into *record (zero-filled first), with its lineage when with_lineage, and the lineage's stamp
// into *last_modified when not null. States this session created or set come from the state cache while their
// lineage's stamp has not moved; the base state is read once per session (later answers carry an empty lineage
// of count 0 when one is asked for). While a compress lends its tree, lineages are built from it.
// 0, -172 (no such state), -12, the database's or the shared state's code.
int state_with_tlm_get(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record,
                       time_t* last_modified);
// state_with_tlm_get without the stamp.
int state_get(srvr_info* server, int64_t state_id, int with_lineage, _TZ_StateInfo* record);
// Every state matching the where clause (on the states table; checked by the database layer), each with its own
// lineage, into *list (malloc'ed; state_free_list) and *count. Nothing matching gives count 0 and a null list.
// 0, -12, or the scan's code (nothing is handed out).
int state_get_list(srvr_info* server, const char16_t* where, _TZ_StateInfo** list, int* count);
// Frees each record's lineage, then the array. A null list does nothing.
void state_free_list(int count, _TZ_StateInfo* list);
// 1 when the session user may use the state: reading (SV_STATE_ACCESS_READ) always; writing
// (SV_STATE_ACCESS_WRITE) as the state's owner or the instance administrator; any other mode never.
int state_user_has_access(srvr_info* server, const _TZ_StateInfo* state, int mode);

// The database layer's lineage texts and subqueries for this connection (features/lineage_strings.h); each
// returns the layer's answer unchanged. registration_id is carried to the layer, which does not read it.
int state_lineage_string(srvr_info* server, const _TZ_StateInfo* state, int registration_id, char16_t** out, int bind,
                         int filter_kind);
// *ancestor receives the last state the two paths share; a null text when state lies on other's path.
int state_sublineage_string(srvr_info* server, const _TZ_StateInfo* state, const _TZ_StateInfo* other,
                            int registration_id, char16_t** out, int64_t* ancestor, int bind, int filter_kind);
int state_past_sublineage_string(srvr_info* server, const _TZ_StateInfo* state, const _TZ_StateInfo* other,
                                 int registration_id, char16_t** out);
// -190 when from_state is not in the state's lineage.
int state_partial_lineage_string(srvr_info* server, const _TZ_StateInfo* state, int64_t from_state, char16_t** out);
// Short lists as an in-list by S_list_to_string, long ones as one array value. -181 for a negative id.
int state_list_string(srvr_info* server, const int64_t* ids, int count, char16_t** out);
// The caller fills subquery->kind ('1' to '4') and subquery->bind; the layer fills the rest.
int state_lineage_subquery(srvr_info* server, const _TZ_StateInfo* state, _DB_LineageSubquery* subquery);
int state_partial_lineage_subquery(srvr_info* server, const _TZ_StateInfo* state, int64_t from_state,
                                   _DB_LineageSubquery* subquery);
int state_list_subquery(srvr_info* server, const int64_t* ids, int count, int64_t lineage_name,
                        _DB_LineageSubquery* subquery);
// Frees a text of the functions above; a null text does nothing.
int state_list_string_free(srvr_info* server, char16_t* text);

// The in-list builders handed to the database layer.
// ids as "0,12,345" into *out (heap). -181 for a negative id, -12.
int S_list_to_string(const int64_t* ids, int count, char16_t** out);
// The state's lineage from the entry equal to from_id to its end, then the state itself when include_self (or
// when the state has no lineage entries: the state alone). -190 when no entry equals from_id.
int S_state_lineage_string(const _TZ_StateInfo* state, int64_t from_id, int include_self, char16_t** out);
// The ids on state's side of the point where its lineage leaves other's, then state itself; a null text when
// state has no lineage entries or lies on other's lineage.
int S_state_sublineage_string(const _TZ_StateInfo* state, const _TZ_StateInfo* other, char16_t** out);
// The lineage of record's state built from a compress's tree (nodes ordered by state id, node 0 the base state)
// into record->lineage and record->lineage_count (the old lineage is freed). 0, -172 (not in the tree), -12.
int S_state_add_lineage_from_tree(const SV_StateTreeNode* nodes, int count, _TZ_StateInfo* record);
}
