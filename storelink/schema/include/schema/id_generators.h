// id_generators.h: id sources of an instance: the administrator's DBMS sequences, the per-registration
// generator tables "i<n>" with their get/return routines, and the row-count and maximum reads they need.
//
// Shared rules: 0 = success, negative TZ_ERROR_CODES otherwise; texts are UTF-16 unless named 8-bit.
// Names handed in are split at points outside double quotes and emitted double-quoted (unquoted parts
// lower-cased, a "db:" prefix must name the connection's database); values are always bound. Failures of
// a statement are recorded in the connection's extended error. Routine calls run on the secondary
// connection and commit there; one-value reads run on the current (primary) connection without commit.
// Requires (all): an open connection.
#pragma once

#include "core/sql_codes.h"

#include <cstdint>
#include <ctime>
#include <string>

#include "core/db_records.h"

// Kinds of a registered table's id generator.
enum DBS_GENERATOR_KIND {
  DBS_GENERATOR_ROWID_OLD = 1,  // read as DBS_GENERATOR_ROWID
  DBS_GENERATOR_ROWID = 2,
  DBS_GENERATOR_RASTER = 3,
  DBS_GENERATOR_RASTERBAND = 4,
  DBS_GENERATOR_XML_BASE = 1000,  // 1000 + n: document ids of XML index n (n >= 1)
};

// Answers of the sequence functions: no such sequence, and a sequence of that name already there.
constexpr int DBS_SEQUENCE_MISSING = -400;
constexpr int DBS_SEQUENCE_EXISTS = -401;
// The largest id a sequence hands out.
constexpr int64_t DBS_SEQUENCE_MAX = 2147483647;

// Room for a generated generator table or routine name, terminator included.
constexpr int DBS_GENERATOR_NAME_LEN = 160;

extern "C" {

// ---- Names ----

// The generator table of a registration: "owner"."i<id>" (or "i<id>" without an owner). The database,
// when given, is dropped (objects of one instance live in one database). out: DBS_GENERATOR_NAME_LEN units.
void db_make_id_table_name(int registration_id, const char16_t* database, const char16_t* owner, char16_t* out);
// The get and return routines of that generator: "owner"."i<id>_get_ids" / "owner"."i<id>_return_ids".
void db_make_generator_get_range_name(const char16_t* database, const char16_t* owner, int registration_id,
                                      char16_t* out);
void db_make_generator_return_range_name(const char16_t* database, const char16_t* owner, int registration_id,
                                         char16_t* out);

// ---- Generators ----

// Creates the generator of `kind` for the registered table `reg` (its id, owner and table), first id
// `start`: the table "owner"."i<id>" (an existing one must have the four columns), its two routines (run
// with the owner's rights; PUBLIC gets no rights on the table or the routines, the registered table's
// grantees get EXECUTE on the routines), and the kind's main row (an existing one is kept).
// Returns 0, -1 (unknown kind), -66 (no record, owner or table), -38 (existing table lacks a column) or
// the failing statement's code. Requires: the current user may create objects in the owner's schema.
int DBS_generator_create(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start);
// Gives EXECUTE on the generator's routines of `reg` (its id, owner and table) to every role that now holds a
// privilege on the registered table (the creation grants the roles holding one then): for a role given rights
// later. Committed on the current connection, as every grant is. 0 also when the registration has no generator;
// -66, or the statement's (or the commit's) code.
int DBS_generator_grant(_DB_InstanceRecord* conn, const _TZ_Registration* reg);
// Takes EXECUTE on the generator's routines of `reg` from `grantee` (a client's name, folded as names are;
// "public" for PUBLIC) once it holds no INSERT, UPDATE or DELETE on the registered table: called after a revoke.
// Committed as DBS_generator_grant. 0 also when the registration has no generator or the role is unknown; -66, or
// the statement's (or the commit's) code.
int DBS_generator_revoke(_DB_InstanceRecord* conn, const _TZ_Registration* reg, const char16_t* grantee);
// Takes `count` ids of `kind` through the get routine: *first_id, *number (both 0 first). count 0 peeks
// at the next id without taking it; count < 0 moves the main row back and drops returned ranges.
// A returned range may be handed out whole, so *number may differ from count.
// Returns 0, -1 (unknown kind), -66 (null argument), -37 (no routine, or no main row for count >= 0).
int DBS_generator_get_range(_DB_InstanceRecord* conn, int kind, const char16_t* get_routine, int count,
                            int* first_id, int* number);
// Gives `count` ids starting at first_id back through the return routine. 0 or the call's code.
int DBS_generator_return_range(_DB_InstanceRecord* conn, int kind, const char16_t* return_routine, int count,
                               int first_id);
// 1 when the generator's get routine is there (asked of the catalogue, nothing called), 0 when not, else the
// statement's code.
int DBS_generator_routine_exists(_DB_InstanceRecord* conn, const char16_t* get_routine);
// 1 when a peek through the get routine succeeds, else 0.
int DBS_generator_exists(_DB_InstanceRecord* conn, int kind, const char16_t* get_routine);
// The three below find the generator table by registration id: in the owner's schema that table_registry
// names for the id, else (registration already gone) in the current user's schema.
// Deletes the kind's rows; when no row is left (or there was no table) drops the table and both routines.
// Returns 0 or the first failing drop's code.
int DBS_generator_delete(_DB_InstanceRecord* conn, int kind, int registration_id);
// Drops the whole generator of a registration whose row goes: the table "owner"."i<id>" (owner empty: the
// current user's schema) and both routines, each when it is there, on the primary connection without commit,
// so the caller commits or rolls it back with the registration's row. 0 or the first failing drop's code
// (-25 when the user may not drop objects in the owner's schema).
int dbs_generator_drop(_DB_InstanceRecord* conn, const char16_t* owner, int registration_id);
// Drops the kind's returned ranges and sets its next id. 0 or the failing statement's code.
int DBS_generator_set_nextval(_DB_InstanceRecord* conn, int kind, int registration_id, int next_id);
// Drops the kind's returned ranges and restarts it at `start` (next id and last range). 0 or the code.
int DBS_generator_reset(_DB_InstanceRecord* conn, int kind, const _TZ_Registration* reg, int start);

// ---- Sequences (8-bit names such as "TZE.STATE_ID_GENERATOR") ----

// CREATE SEQUENCE with the given clauses (maxvalue -1: none; cycle 1: CYCLE; cache 1 or -1: no cache,
// else that many), then USAGE and SELECT for PUBLIC. 0, -401 (exists), -66 (bad name), -51 (statement
// logged), or the grant's code.
int DBS_sequence_create(_DB_InstanceRecord* conn, const char* name, int64_t start, int increment, int64_t maxvalue,
                        int cycle, int cache);
// DROP SEQUENCE. 0 or -51.
int DBS_sequence_delete(_DB_InstanceRecord* conn, const char* name);
// 0 when the sequence exists, -400 when not, -66 for a null name, else the query's code.
int DBS_sequence_exists(_DB_InstanceRecord* conn, const char* name);
// Takes the next value into *value. 0, -400 (no such sequence), -66 (null argument), -51.
int DBS_sequence_get_nextval(_DB_InstanceRecord* conn, const char* name, int64_t* value);
// The session's current value, or the next one when the session has drawn none. Codes as above.
int DBS_sequence_get_currval(_DB_InstanceRecord* conn, const char16_t* name, int64_t* value);
// The increment into *value: 0; -400 with *value 0 when there is no such sequence; -51.
int DBS_sequence_get_increment(_DB_InstanceRecord* conn, const char* name, int* value);
// Sets the increment when it differs (no cache for an increment of 1). 0 or the code.
int DBS_sequence_set_increment(_DB_InstanceRecord* conn, const char16_t* name, int increment);

// ---- Table reads (current connection) ----

// MAX(column) of the table into *value (0 for an empty table). 0, -37 (no table), -66, else the code.
int DBS_table_get_max_id(_DB_InstanceRecord* conn, const char16_t* table, const char* column, int64_t* value);
// COUNT(*) of the table, under `condition` when it is not empty. The condition is SQL written by the
// layer itself, never text from a client. Codes as above.
int DBS_table_get_row_count_with_where_clause(_DB_InstanceRecord* conn, const char16_t* table,
                                              const char16_t* condition, int* count);
int DBS_table_get_row_count(_DB_InstanceRecord* conn, const char16_t* table, int* count);
}

// ---- Helpers shared by the shared-state files ----

// Splits a name ([db:]a.b or a) at points outside double quotes (unquoted parts lower-cased, 'a' loses its
// quotes) and writes each part through dbs_quote_identifier into *out.
// Returns 0, -66 (empty name or part, unbalanced quote, more than two parts), -162 (another database),
// -322 (a part over 63 bytes).
int dbs_quote_qualified_name(_DB_InstanceRecord* conn, const char16_t* name, std::u16string* out);

// Ends the secondary connection's transaction after a statement that answered `status` there: commits on
// 0 (the commit's failure is then the answer), rolls back on anything else. Returns the answer.
int dbs_end_secondary(_DB_InstanceRecord* conn, int status);

// Local broken-down time <-> seconds since 1970.
SQL_TIMESTAMP_STRUCT dbs_local_timestamp(time_t seconds);
time_t dbs_timestamp_seconds(const SQL_TIMESTAMP_STRUCT& ts);
