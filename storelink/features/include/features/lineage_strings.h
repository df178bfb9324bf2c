// lineage_strings.h: the SQL texts that select the state ids of a lineage, of the part of one state's
// lineage another does not share (sublineage), of the part they share (past sublineage) and of the part
// above an ancestor; the same as subquery records with the values of their markers; state lists; and the
// connection's lineage filters (conn->lineage_clauses), which the state-select clauses splice and bind: each a
// condition on a state-id column whose one marker binds the filter's states as a bigint[] value.
//
// Shared rules: 0 = success, otherwise a negative TZ_ERROR_CODES value. Texts are heap UTF-16 that the caller
// frees (std::free); a line end is added only with TZEPRETTYSQL. Values are 64-bit state ids and lineage
// names printed as decimals, or "?" markers: a subquery record's bound in the order lineage name, state id,
// lower id; the bound lineage string's one marker takes the ids of its filter (kind 4 or 5) as one array.
#pragma once

#include <cstdint>
#include <vector>

#include "core/db_records.h"
#include "versions/states.h"

// A SELECT of lineage ids with the values its markers take.
struct _DB_LineageSubquery {
  int32_t kind;  // the caller's
  char16_t* text;
  int64_t lower_state_id;
  int64_t state_id;
  int64_t lineage_name;
  int32_t bind;  // 1: "?" markers, 0: values in the text
};

// The caller's list builder: writes an SQL list of the ids into *out (heap, the caller of the builder frees it).
typedef int (*DB_StateListBuilder)(const int64_t* ids, int count, char16_t** out);

extern "C" {
// The lineage of the state up to and including it. Filter kind 4 / 5 rebuilds the first / second lineage
// filter; other kinds leave the filters alone.
int DB_state_lineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, void* callback, void* value,
                            char16_t** out, int bind, int unused, int filter_kind);
// The states of A's branch that B's path does not hold, above their last common state (*ancestor). A null text
// when A is B or one of its ancestors. Filter kind 0 or 1 rebuilds the first sublineage filter, 2 the second.
// -66 without an ancestor output.
int DB_state_sublineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* a, const _TZ_StateInfo* b,
                               void* callback, void* value, int64_t* ancestor, char16_t** out, int unused,
                               int filter_kind);
// A's lineage up to the last state it shares with B's path (rebuilds the past-sublineage filter), or a null
// text when A lies on B's path at the root.
int DB_state_past_sublineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* a, const _TZ_StateInfo* b,
                                    void* callback, void* value1, void* value2, char16_t** out);
// The lineage from the ancestor (included) up to the state; -190 with a null text when the ancestor is not in it.
int DB_state_partial_lineage_string(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t ancestor,
                                    void* callback, char16_t** out);
// A text that yields the ids: the caller's builder for short lists, else one bound-free array literal of the
// 64-bit ids ("SELECT unnest(CAST('{...}' AS bigint[]))"). The threshold is TZETHRESHOLD (0..999), read once.
int DB_state_list_string(_DB_InstanceRecord* conn, const int64_t* ids, int count, DB_StateListBuilder builder,
                         char16_t** out, void* unused);
int DB_state_list_string_free(_DB_InstanceRecord* conn, char16_t* text);

int DB_state_lineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, _DB_LineageSubquery* sq);
int DB_state_partial_lineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t ancestor,
                                      _DB_LineageSubquery* sq, void* unused);
int DB_state_list_subquery(_DB_InstanceRecord* conn, const int64_t* ids, int count, int64_t lineage_name,
                           _DB_LineageSubquery* sq);
int DB_state_partial_sublineage_subquery(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, int64_t lower,
                                         _DB_LineageSubquery* sq);
}

// The list threshold as read from the environment now (for tests; the process keeps its first reading).
int db_state_list_threshold_from_env();
// The ids from the root down to the state, the state included (its record's lineage, or its row's when the
// record has none; state 0 alone for the base). 0, or the state read's code.
int db_state_path_ids(_DB_InstanceRecord* conn, const _TZ_StateInfo* state, std::vector<int64_t>* ids);
// Replaces lineage filter `which` (DB_LINEAGE_FIRST ...): its condition on a state-id column the clause writes
// before it, " = ANY (CAST(? AS bigint[])) " with `bind`, else the ids written in; the ids its marker binds;
// and the values it was built from. 0 or -12.
int db_set_lineage_filter(_DB_InstanceRecord* conn, int which, const std::vector<int64_t>& ids, bool bind,
                          int64_t v0, int64_t v1, int64_t v2);
