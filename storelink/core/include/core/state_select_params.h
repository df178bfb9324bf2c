// state_select_params.h: which state-select parameters a versioned select needs, per table of the statement in
// the order of its markers (_DB_StateSelectParams, db_records.h), and their binding when the statement runs.
//
// Shared rules: 0 = success, a negative TZ_ERROR_CODES value otherwise. Entries live in the connection while a
// statement is built (conn->state_select_params); a stream binds from the copy it took when its statement was
// prepared (db_stream_save_connection_flags), so later statements cannot change what it binds. Kinds: 1, 2
// the first and second lineage clause, 3, 4 the first and second sublineage clause, 5 the past sublineage
// clause (each one bigint[] value: the ids of the clause's states), 6 the state log file's data id (32-bit),
// 8 the stream's keyset id (32-bit); any other kind binds nothing.
#pragma once

#include "core/db_records.h"

struct _DB_StreamRecord;

enum {
  DB_SSP_LINEAGE_1 = 1,
  DB_SSP_LINEAGE_2 = 2,
  DB_SSP_SUBLINEAGE_1 = 3,
  DB_SSP_SUBLINEAGE_2 = 4,
  DB_SSP_PAST_SUBLINEAGE = 5,
  DB_SSP_LOGFILE = 6,
  DB_SSP_KEYSET = 8,
};

extern "C" {
// Creates the key's entry (appended, zeroed) or clears the existing one. 0, -65, -12.
int db_init_state_select_params(_DB_InstanceRecord* conn, int key);
// Appends a kind to the key's entry, creating it first. 0, -65, -12, -66 when the entry is full (100 kinds).
int db_add_state_select_param(_DB_InstanceRecord* conn, int key, int kind);
// Adds the parameter kind of clause kind 0..4 (first lineage, second lineage, second sublineage, first
// sublineage, past sublineage) when the info has that text and it holds a "?". 0 otherwise, or the
// addition's code.
int db_add_state_select_lineage_params(_DB_InstanceRecord* conn, int key, const _SV_StateSelectInfo* info,
                                       int clause_kind);
// *count := 0. 0.
int db_get_num_state_select_params(_DB_InstanceRecord* conn, int key, int* count);
// Replaces *to (freed; *to_count entries) by its own copy of the count entries at `from` (null for none). 0,
// or -12 with *to null and *to_count 0.
int db_copy_state_select_params(_DB_StateSelectParams** to, int* to_count, const _DB_StateSelectParams* from,
                                int count);
// Binds the kinds of the stream's entry for the key to its main statement, from parameter *next on (a
// number below 1 counts as 1); *next then points after the last value bound. No entry: nothing, 0.
// 0; -65 (kind 6 without a state log file, or a null argument); -51 with the extended error set and the
// stream's main statement closed.
int db_bind_state_select_params(_DB_StreamRecord* stream, int key, int* next);
// The same from the connection's entries onto `stmt`; kind 8 is skipped (it needs a stream).
int db_bind_state_select_params_no_stream(_DB_InstanceRecord* conn, int key, SQLHSTMT stmt,
                                          const _SV_StateSelectInfo* info, int unused1, int unused2, int* next);
// Binds the entries of `keys` (registration ids, in the order their clauses stand in the text) onto the
// statement record after the parameters it has bound so far, and moves its position past them. 0, -65, or
// -51 with the extended error set.
int db_bind_state_select_keys(_DB_InstanceRecord* conn, _DB_CliRecord* rec, const int* keys, int count,
                              const _SV_StateSelectInfo* info);
// 1 when a table of the versioned read is the log file's table: its clause restricts itself to the log file.
int db_state_select_takes_log(const _SV_StateSelectInfo* info, const _TZ_LogInfo* log);
// Bind one lineage-clause record: the ids of its states as one bigint[] value ("{}" when it was never filled).
// 0, or the failed binding's CLI code.
int S_bind_state_lineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams* entry, int* next);
int S_bind_state_sublineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams* entry,
                                   int* next);
int S_bind_state_past_sublineage_params(SQLHSTMT stmt, _DB_LineageClause* clause, _DB_StateSelectParams* entry,
                                        int* next);
// Copies the connection's pending log-file bind (when one is pending) and its state-select entries into the
// stream (a null stream: nothing). 0, or -12 when the copy cannot be allocated (the stream then holds no entries).
int db_stream_save_connection_flags(_DB_StreamRecord* stream);
}
